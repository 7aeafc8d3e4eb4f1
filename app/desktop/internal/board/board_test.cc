// The board's reading and writing rules over a scripted clipboard, then the
// real thing: GTK and the native X11 board on an Xvfb of this test's own,
// against xclip and another owner of the selection.
#include "app/desktop/internal/board/board.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "internal/clipboardintegration/image_error.h"
#include "internal/clipboardintegration/nativeboard/x11_board.h"
#include "internal/displaytest/x11_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::desktop::board {
namespace {

// Goes byte by byte, so text with multi-byte UTF-8 or embedded NULs passes through unchanged;
// TextOf is the way back.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string TextOf(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// A clipboard that offers what the test says and records what was written.
class ScriptedPort final : public Port {
 public:
  // What Formats() offers, in the offering program's order. The rules tests shuffle it to show
  // that a read has an order of its own.
  std::vector<std::string> formats;
  std::map<std::string, std::string> contents;
  std::optional<std::vector<std::string>> files;  // none: the file list cannot be read
  // Equal numbers mean that nobody else copied during a read. A test sets the second to 8 against
  // the default 7 to make the read fail.
  uint32_t owner_before = 7, owner_after = 7;
  std::optional<sourceapp::Application> app;
  std::optional<clip::Snapshot> native;  // none: the native board cannot be opened
  // Grows with each Contents() call and is never cleared, so a test that looks at it needs a fresh
  // port.
  std::vector<std::string> requested;
  std::vector<std::string> wrote_files;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> wrote_item;

  std::vector<std::string> Formats() override { return formats; }
  Result<std::vector<std::string>> FileList() override {
    if (!files) return Fail(Error::New("no file list"));
    return *files;
  }
  Result<std::vector<std::vector<uint8_t>>> Contents(const std::vector<std::string>& fs) override {
    std::vector<std::vector<uint8_t>> out;
    for (const std::string& f : fs) {
      requested.push_back(f);
      // The answer has one entry per requested format, in the same order. A format the test did
      // not script gets empty bytes, because operator[] adds an empty string for it.
      out.push_back(Bytes(contents[f]));
    }
    return out;
  }
  // The release callback is dropped here and in WriteItem; that it runs is tested on the real
  // clipboard further down.
  Status WriteFiles(const std::vector<std::string>& paths, std::function<void()>) override {
    wrote_files = paths;
    return Ok();
  }
  Status WriteItem(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& reps,
                   std::function<void()>) override {
    wrote_item = reps;
    return Ok();
  }
  std::function<void()> Watch(std::function<void()>) override { return [] {}; }
  std::pair<uint32_t, std::optional<sourceapp::Application>> NativeSource() override { return {owner_before, app}; }
  uint32_t NativeVersion() override { return owner_after; }
  Result<std::unique_ptr<clipboardintegration::Board>> OpenNative() override {
    if (!native) return Fail(Error::New("no display"));
    // Answers each read with the same scripted snapshot and accepts a write without keeping it.
    struct Fixed final : clipboardintegration::Board {
      clip::Snapshot s;
      Result<clip::Snapshot> Read() override { return s; }
      Status Write(const clip::Snapshot&) override { return Ok(); }
    };
    auto b = std::make_unique<Fixed>();
    b->s = *native;
    return std::unique_ptr<clipboardintegration::Board>(std::move(b));
  }
};

// Keeps the order of the parts, so one comparison checks both which formats came back and in what
// sequence.
std::vector<std::string> Formats(const clip::Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& p : s.parts) out.push_back(p.format);
  return out;
}

TEST(ToolkitBoardRules, WhatAReadTakesFromTheOffer) {
  fsutil::testing::TestDir dir;
  fsutil::testing::WriteFile(dir / "a.txt", "hello");
  std::filesystem::create_directory(dir / "sub");
  clip::Snapshot native;
  // The native board holds text as well, which must not leak into a read: the "html alone" case
  // expects text/html and nothing else.
  native.parts = {{.format = "text/plain", .data = Bytes("native text")}, {.format = "image/png", .data = Bytes("png")}};
  struct Case {
    const char* name;
    std::vector<std::string> formats;
    // nullopt makes FileList() fail, while an empty vector is a list that was read and named
    // nothing. Both must end in the text being taken.
    std::optional<std::vector<std::string>> files;
    std::vector<std::string> want_parts;
    size_t want_files;
  };
  const Case cases[] = {
      // A file manager's copy offers its names as text too: only the files.
      {"files beside text", {"text/uri-list", "text/plain"}, std::vector<std::string>{dir / "a.txt", dir / "sub"}, {}, 2},
      {"gnome file list", {std::string(kGnomeFilesFormat)}, std::vector<std::string>{dir / "a.txt"}, {}, 1},
      {"unreadable file list falls back to text", {"text/uri-list", "text/plain"}, std::nullopt, {"text/plain"}, 0},
      {"empty file list falls back to text", {"text/uri-list", "text/plain"}, std::vector<std::string>{}, {"text/plain"}, 0},
      {"text, html and an image in that order", {"image/png", "text/html", "text/plain"}, std::nullopt,
       {"text/plain", "text/html", "image/png"}, 0},
      {"html alone", {"text/html"}, std::nullopt, {"text/html"}, 0},
      {"an image named without the image/ prefix", {"public.png"}, std::nullopt, {"image/png"}, 0},
      {"nothing we know", {"application/x-thing"}, std::nullopt, {}, 0},
  };
  for (const Case& c : cases) {
    // A port per case keeps `requested` from carrying formats over from the case before.
    ScriptedPort port;
    port.formats = c.formats;
    port.files = c.files;
    port.contents = {{"text/plain", "hi"}, {"text/html", "<b>hi</b>"}};
    port.native = native;
    auto s = ToolkitBoard(port).Read();
    // A read must succeed even for the "nothing we know" case: an offer without a usable format
    // gives an empty snapshot, not an error.
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Text();
    EXPECT_EQ(Formats(*s), c.want_parts) << c.name;
    EXPECT_EQ(s->files.size(), c.want_files) << c.name;
    // The PNG is never asked of the toolkit: images come from the native board.
    for (const std::string& f : port.requested) EXPECT_NE(f, "image/png") << c.name;
  }
}

TEST(ToolkitBoardRules, FilesCarryCleanPathsNamesSizesAndKinds) {
  fsutil::testing::TestDir dir;
  fsutil::testing::WriteFile(dir / "a.txt", "hello");
  std::filesystem::create_directory(dir / "sub");
  ScriptedPort port;
  port.formats = {"text/uri-list"};
  // The three paths need different treatment: a doubled slash with a "." step, a trailing slash on
  // a directory, and a name that does not exist.
  port.files = std::vector<std::string>{dir.path() + "//./a.txt", dir / "sub/", dir / "gone"};
  auto s = ToolkitBoard(port).Read();
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->files.size(), 3u);
  // The list carries paths alone, so the size 5 must come from the disk, where the file holds
  // "hello".
  EXPECT_EQ(s->files[0], (clip::File{"a.txt", dir / "a.txt", 5, false}));
  EXPECT_EQ(s->files[1].name, "sub");
  EXPECT_EQ(s->files[1].path, dir / "sub");
  EXPECT_TRUE(s->files[1].directory);
  // A missing file stays in the list with size 0 and as a non-directory; it neither drops out nor
  // fails the whole read.
  EXPECT_EQ(s->files[2], (clip::File{"gone", dir / "gone", 0, false}));
  // Backslashes separate too, so a Windows path gives its last name even on this platform.
  EXPECT_EQ(BaseName("C:\\x\\y.txt"), "y.txt");
  EXPECT_EQ(BaseName("plain"), "plain");
}

TEST(ToolkitBoardRules, ReadFailures) {
  {
    // Another copy came in while the content was read.
    ScriptedPort port;
    port.formats = {"text/plain"};
    port.contents = {{"text/plain", "hi"}};
    // The first number is still 7, so the owner seen after the read differs from the one seen
    // before it.
    port.owner_after = 8;
    auto s = ToolkitBoard(port).Read();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(kErrChangedDuringRead));
  }
  {
    // An image on offer without a native clipboard loses the text too.
    ScriptedPort port;
    // `native` is left unset, so OpenNative() fails although the text itself could be read.
    port.formats = {"text/plain", "image/jpeg"};
    port.contents = {{"text/plain", "hi"}};
    auto s = ToolkitBoard(port).Read();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(clipboardintegration::IsImageCapture(s.error()));
    // The next check dereferences the coded error, so a null has to end the test here.
    ASSERT_NE(s.error().FindCoded(), nullptr);
    EXPECT_EQ(s.error().FindCoded()->code(), "unavailable");
  }
}

TEST(ToolkitBoardRules, TheCopyingApplicationIsAttachedOnlyToContent) {
  sourceapp::Application app;
  app.name = "Files";
  app.icon_png = Bytes("icon");
  // With no formats on offer the read still succeeds, but the application must be left off
  // although the port reports one.
  for (bool content : {true, false}) {
    ScriptedPort port;
    port.formats = content ? std::vector<std::string>{"text/plain"} : std::vector<std::string>{};
    port.contents = {{"text/plain", "hi"}};
    port.app = app;
    auto s = ToolkitBoard(port).Read();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->source_application.has_value(), content);
    if (content) {
      EXPECT_EQ(s->source_application->icon_png, app.icon_png);
    }
  }
}

TEST(ToolkitBoardRules, WhatAWriteHandsTheToolkit) {
  ScriptedPort port;
  ToolkitBoard board(port);
  // Files win over parts: the snapshot's text must not reach WriteItem at all, as the empty
  // wrote_item shows.
  clip::Snapshot both;
  both.files = {{"a", "/tmp/a", 1, false}, {"b", "/tmp/b", 0, true}};
  both.parts = {{.format = "text/plain", .data = Bytes("a b")}};
  ASSERT_TRUE(board.Write(both).has_value());
  EXPECT_EQ(port.wrote_files, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
  EXPECT_TRUE(port.wrote_item.empty());

  clip::Snapshot parts;
  // HTML stands first on purpose. A write keeps the snapshot's order, whereas a read sorts text
  // before HTML.
  parts.parts = {{.format = "text/html", .data = Bytes("<i>x</i>")}, {.format = "text/plain", .data = Bytes("x")}};
  ASSERT_TRUE(board.Write(parts).has_value());
  ASSERT_EQ(port.wrote_item.size(), 2u);
  EXPECT_EQ(port.wrote_item[0].first, "text/html");
  EXPECT_EQ(port.wrote_item[1].first, "text/plain");

  struct Refused {
    const char* name;
    clip::Snapshot s;
  };
  // `empty` stays as constructed, with neither files nor parts; there is nothing to hand over, so
  // the write has to fail.
  clip::Snapshot twice, unnamed, relative, empty;
  twice.parts = {{.format = "text/plain", .data = Bytes("a")}, {.format = "text/plain", .data = Bytes("b")}};
  unnamed.parts = {{.format = "", .data = Bytes("a")}};
  relative.files = {{"a", "a", 0, false}};
  for (const Refused& r : {Refused{"two parts of one format", twice}, Refused{"a part without a format", unnamed},
                           Refused{"a relative file path", relative}, Refused{"nothing", empty}}) {
    // The successful write above left two representations here, which would make the emptiness
    // check below fail for the first case.
    port.wrote_item.clear();
    EXPECT_FALSE(board.Write(r.s).has_value()) << r.name;
    EXPECT_TRUE(port.wrote_item.empty()) << r.name;
  }
}

TEST(ToolkitBoardRules, GnomeFileListText) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // In the second case the carriage returns go and the piece after the last newline is dropped, so
  // two lines give one URI. In the third the blank line vanishes, but "copy" stays because it is
  // not on the first line.
  const Case cases[] = {
      {"copy\nfile:///a\nfile:///b", {"file:///a", "file:///b"}},
      {"cut\r\nfile:///a\r\n", {"file:///a"}},
      {"file:///a\n\ncopy", {"file:///a", "copy"}},  // only a first line is the verb
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseGnomeFiles(c.text), c.want) << c.text;
  // The written list begins with the verb and has no newline after its last URI.
  EXPECT_EQ(FormatGnomeFiles({"file:///a", "file:///b"}), "copy\nfile:///a\nfile:///b");
}

// --- The real clipboard --------------------------------------------------

std::string TinyPng() {
  std::string png = "\x89PNG\r\n\x1a\n";
  // The lengths 8 and 12 are spelled out because the literals hold NUL bytes; a plain conversion
  // would stop at the first and give an empty string. The thirteen filler bytes match the length
  // 0x0d in front of IHDR.
  png += std::string("\0\0\0\x0dIHDR", 8) + std::string(13, '\1') + std::string(4, '\0');
  png += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return png;
}

// One X server and one GTK initialisation serve the whole suite, so the clipboard keeps what an
// earlier test left there. Tests therefore wait for the content they expect before judging it.
class ToolkitBoardOnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new displaytest::Xvfb();
    if (xvfb_->ok()) {
      // The variables must be set before gtk_init_check, since GDK picks its backend when it opens
      // the display. Otherwise a Wayland session of the developer's could be used instead of the
      // Xvfb.
      setenv("GDK_BACKEND", "x11", 1);
      setenv("NO_AT_BRIDGE", "1", 1);
      unsetenv("WAYLAND_DISPLAY");
      // Returns false when the display cannot be opened, where gtk_init would end the process;
      // SetUp turns that into a skip.
      gtk_ok_ = gtk_init_check(nullptr, nullptr);
    }
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  // A machine without Xvfb, a usable display or xclip skips these tests with a reason instead of
  // failing them.
  void SetUp() override {
    if (!xvfb_->ok()) GTEST_SKIP() << xvfb_->reason();
    if (!gtk_ok_) GTEST_SKIP() << "GTK could not open the Xvfb display";
    if (!displaytest::HaveProgram("xclip")) GTEST_SKIP() << "xclip is not installed";
  }
  // Runs GTK's loop until `done` or 10 s.
  template <class Pred>
  static bool Pump(Pred done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested first, so one that already holds returns without running the loop at
    // all.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // FALSE keeps the iteration from blocking, so the condition and the deadline are looked at
      // again. The sleep of 1 ms is taken only when nothing is pending, to avoid a busy loop.
      g_main_context_iteration(nullptr, FALSE);
      if (!g_main_context_pending(nullptr)) g_usleep(1000);
    }
    return true;
  }
  // Reads until `ready` holds for what the clipboard shows (another
  // client's new ownership takes a moment to arrive).
  static clip::Snapshot ReadWhen(ToolkitBoard& b, const std::function<bool(const clip::Snapshot&)>& ready) {
    clip::Snapshot last;
    // A failed read, for instance one that another copy interrupted, is simply tried again. On
    // timeout the last good snapshot is returned, so the caller's own checks show what was there.
    Pump([&] {
      auto s = b.Read();
      if (s) last = *s;
      return s && ready(last);
    });
    return last;
  }
  // What xclip gets for `target` from whoever owns the clipboard, read in
  // another thread while this one serves the selection.
  static std::string XclipOut(const std::string& target) {
    std::optional<std::string> out;
    // Set after `out` is written; this thread reads `out` only after the join.
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = displaytest::RunTool({"xclip", "-selection", "clipboard", "-o", "-t", target});
      done.store(true);
    });
    // Joining straight away would stop the loop that has to answer xclip's request, and xclip
    // would wait for a reply that cannot come.
    Pump([&] { return done.load(); });
    t.join();
    // Marks a failed run, which would otherwise look like an empty clipboard.
    return out.value_or("<failed>");
  }
  static inline displaytest::Xvfb* xvfb_ = nullptr;
  static inline bool gtk_ok_ = false;
};

TEST_F(ToolkitBoardOnX11, TextAndHtmlAreWrittenForOtherProgramsAndReadBack) {
  ToolkitBoard board;
  clip::Snapshot s;
  s.parts = {{.format = "text/plain", .data = Bytes("grüß")}, {.format = "text/html", .data = Bytes("<b>grüß</b>")}};
  ASSERT_TRUE(board.Write(s).has_value());
  // The part was written as text/plain, yet xclip asks for the X text target. It gets an answer
  // because the board offers plain text under GTK's text targets.
  EXPECT_EQ(XclipOut("UTF8_STRING"), "grüß");
  EXPECT_EQ(XclipOut("text/html"), "<b>grüß</b>");
  // Here the process reads a selection it owns itself, so both sides of the exchange run in this
  // one program.
  auto back = board.Read();
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(Formats(*back), (std::vector<std::string>{"text/plain", "text/html"}));
  EXPECT_EQ(TextOf(back->parts[0].data), "grüß");
  EXPECT_EQ(TextOf(back->parts[1].data), "<b>grüß</b>");
}

TEST_F(ToolkitBoardOnX11, AnotherProgramsCopiesReadByKind) {
  fsutil::testing::TestDir dir;
  fsutil::testing::WriteFile(dir / "a.txt", "hello");
  std::filesystem::create_directory(dir / "sub");
  // Opens the clipboard outside GTK, so that to the toolkit board its copies come from another
  // owner although both live in this process.
  auto native = nativeboard::X11Board::Open();
  ASSERT_TRUE(native.has_value()) << native.error().Text();
  ToolkitBoard board;

  // A browser's copy: HTML, text and a picture.
  ASSERT_TRUE((*native)->WriteTargets({{"text/html", Bytes("<p>x</p>")}, {"UTF8_STRING", Bytes("x")},
                                       {"image/png", Bytes(TinyPng())}}).has_value());
  // Waiting for three parts passes over whatever was on the clipboard before this copy arrived.
  auto web = ReadWhen(board, [](const clip::Snapshot& s) { return s.parts.size() == 3; });
  // HTML was offered first, but the read puts plain text ahead of it and the picture last.
  ASSERT_EQ(Formats(web), (std::vector<std::string>{"text/plain", "text/html", "image/png"}));
  EXPECT_EQ(TextOf(web.parts[0].data), "x");
  EXPECT_EQ(TextOf(web.parts[2].data), TinyPng());

  // A file manager's copy: two files, with their names as text beside.
  std::string uris = "file://" + dir.path() + "/a.txt\r\nfile://" + dir.path() + "/sub/\r\n";
  ASSERT_TRUE((*native)->WriteTargets({{"text/uri-list", Bytes(uris)}, {"UTF8_STRING", Bytes("a.txt sub")}}).has_value());
  auto files = ReadWhen(board, [](const clip::Snapshot& s) { return !s.files.empty(); });
  // The names "a.txt sub" were offered as text and must be left out once the file list has been
  // read.
  EXPECT_TRUE(files.parts.empty());
  ASSERT_EQ(files.files.size(), 2u);
  EXPECT_EQ(files.files[0], (clip::File{"a.txt", dir / "a.txt", 5, false}));
  // The URI ends in a slash; the name must still be "sub" and not empty.
  EXPECT_EQ(files.files[1].name, "sub");
  EXPECT_TRUE(files.files[1].directory);

  // HTML alone.
  auto html = std::make_unique<displaytest::XclipOwner>("<i>only</i>", "text/html");
  // While the file copy is still showing there are no parts, so the emptiness check has to come
  // before parts[0].
  auto only = ReadWhen(board, [](const clip::Snapshot& s) { return !s.parts.empty() && s.parts[0].format == "text/html"; });
  EXPECT_EQ(Formats(only), (std::vector<std::string>{"text/html"}));
}

TEST_F(ToolkitBoardOnX11, FilesAreWrittenAsAFileListOnly) {
  fsutil::testing::TestDir dir;
  fsutil::testing::WriteFile(dir / "a.txt", "hello");
  ToolkitBoard board;
  clip::Snapshot s;
  s.files = {{"a.txt", dir / "a.txt", 5, false}};
  s.parts = {{.format = "text/plain", .data = Bytes("a.txt")}};
  ASSERT_TRUE(board.Write(s).has_value());
  // In this form each URI ends with CRLF, while the GNOME form below has the verb first and no
  // final newline.
  EXPECT_EQ(XclipOut("text/uri-list"), "file://" + dir.path() + "/a.txt\r\n");
  EXPECT_EQ(XclipOut(std::string(kGnomeFilesFormat)), "copy\nfile://" + dir.path() + "/a.txt");
  std::string targets = XclipOut("TARGETS");
  // The snapshot did hold a text part; offering it beside the files would let a program paste the
  // name instead of the file.
  EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;
  auto back = board.Read();
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->files.size(), 1u);
  // The URI list has no sizes, so 5 shows that the file was looked up again on reading.
  EXPECT_EQ(back->files[0].size, 5);
}

TEST_F(ToolkitBoardOnX11, ReleaseAndChangeCallbacksFollowOtherCopies) {
  ToolkitBoard board;
  // Plain integers are enough, because both callbacks run from the GTK loop that this thread
  // drives.
  int released = 0, changes = 0;
  clip::Snapshot s;
  s.parts = {{.format = "text/plain", .data = Bytes("mine")}};
  auto stop = board.WatchChanges([&] { ++changes; });
  ASSERT_TRUE(board.WriteWithRelease([&] { ++released; }, s).has_value());
  // Taking the clipboard must not count as losing it.
  EXPECT_EQ(released, 0);
  std::unique_ptr<displaytest::XclipOwner> other;
  displaytest::ReplaceOwner(other, "theirs");
  // The board's own write may be reported as a change too, hence "at least one", while the release
  // must come exactly once.
  ASSERT_TRUE(Pump([&] { return released == 1 && changes >= 1; })) << released << " " << changes;
  stop();
  int seen = changes;
  // After the stop our own write changes the owner again, unseen.
  ASSERT_TRUE(board.Write(s).has_value());
  // An xclip owner ends when it loses the selection, so its exit proves that the second write took
  // effect before the counts are compared.
  ASSERT_TRUE(Pump([&] { return other->Exited(); }));
  EXPECT_EQ(changes, seen);
  // The second write carried no release callback, and the first one must not run again.
  EXPECT_EQ(released, 1);
}

TEST_F(ToolkitBoardOnX11, AWorkerThreadReadsAndWritesThroughTheUiThread) {
  ToolkitBoard board;
  std::atomic<bool> done{false};
  // Empty until the worker has read; the optional stands for "no result yet".
  std::optional<Result<clip::Snapshot>> read;
  Status wrote = Ok();
  std::thread worker([&] {
    clip::Snapshot s;
    s.parts = {{.format = "text/plain", .data = Bytes("from a worker")}};
    wrote = board.Write(s);
    read = board.Read();
    done.store(true);
  });
  // Both worker calls are carried out by this thread's loop, so it has to keep running until the
  // worker is finished.
  ASSERT_TRUE(Pump([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Text();
  ASSERT_TRUE(read->has_value()) << read->error().Text();
  ASSERT_EQ((*read)->parts.size(), 1u);
  EXPECT_EQ(TextOf((*read)->parts[0].data), "from a worker");
}

}  // namespace
}  // namespace kivo::desktop::board
