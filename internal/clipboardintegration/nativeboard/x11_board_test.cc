#include "internal/clipboardintegration/nativeboard/x11_board.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <xcb/xcb.h>

#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <fstream>
#include <thread>

#include "internal/clipboardintegration/image_error.h"
#include "internal/clipboardintegration/nativeboard/board_loop_testutil_test.h"
#include "internal/clipboardintegration/nativeboard/file_urls.h"
#include "internal/clipboardintegration/nativeboard/x11_source.h"
#include "internal/displaytest/x11_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"

namespace kivo::nativeboard {
namespace {

using base::testing::WaitUntil;
using displaytest::RunTool;
using displaytest::Xvfb;
using displaytest::XclipOwner;

std::string TextOf(const clip::Part& p) { return std::string(p.data.begin(), p.data.end()); }

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A minimal complete PNG: signature, IHDR, IDAT, IEND (CRCs are not checked here).
std::string TinyPng() {
  std::string png = "\x89PNG\r\n\x1a\n";
  png += std::string("\0\0\0\x0dIHDR", 8) + std::string(13, '\1') + std::string(4, '\0');
  png += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return png;
}

class X11BoardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Xvfb(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->ok()) GTEST_SKIP() << server_->reason();
    if (!displaytest::HaveProgram("xclip")) GTEST_SKIP() << "xclip is not installed";
    auto b = X11Board::Open();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    board_ = std::move(*b);
  }
  // Reads until the clipboard shows something (a fresh xclip needs a moment
  // to take the selection).
  clip::Snapshot ReadWhen(const std::function<bool(const clip::Snapshot&)>& ready) {
    // Each read is a new display connection; polling at the loop's own
    // pace, not as fast as possible, leaves the X server room for the
    // other client's connection.
    clip::Snapshot last;
    for (int i = 0; i < 500; ++i) {
      auto s = board_->Read();
      if (s) {
        last = *s;
        if (ready(last)) break;
      } else {
        last_error = s.error().Text();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
  }
  static Xvfb* server_;
  std::unique_ptr<X11Board> board_;
  std::string last_error;
};
Xvfb* X11BoardTest::server_ = nullptr;

TEST_F(X11BoardTest, ReadsWhatXclipCopied) {
  XclipOwner owner("hello from xclip");
  auto s = ReadWhen([](const clip::Snapshot& s) { return !s.parts.empty(); });
  ASSERT_EQ(s.parts.size(), 1u) << last_error;
  EXPECT_EQ(s.parts[0].format, "text/plain");
  EXPECT_EQ(TextOf(s.parts[0]), "hello from xclip");
}

TEST_F(X11BoardTest, WrittenTextIsServedInTableOrder) {
  clip::Snapshot s;
  s.parts.push_back({"text/plain", Bytes("plain words"), "", 0, ""});
  s.parts.push_back({"text/html", Bytes("<b>bold</b>"), "", 0, ""});
  ASSERT_TRUE(board_->Write(s).has_value());
  auto targets = RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(*targets, "TARGETS\nUTF8_STRING\ntext/plain;charset=utf-8\ntext/plain\ntext/html\n");
  EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o"}).value_or("?"), "plain words");
  EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "text/html"}).value_or("?"), "<b>bold</b>");
  // A target that was not offered is refused.
  EXPECT_FALSE(RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}).has_value());
  // And our own reader sees the same content.
  auto back = board_->Read();
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_EQ(back->parts.size(), 2u);
  EXPECT_EQ(TextOf(back->parts[0]), "plain words");
  EXPECT_EQ(TextOf(back->parts[1]), "<b>bold</b>");
}

TEST_F(X11BoardTest, LargeTextGoesIncrementallyBothWays) {
  std::string big(5 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  clip::Snapshot s;
  s.parts.push_back({"text/plain", Bytes(big), "", 0, ""});
  ASSERT_TRUE(board_->Write(s).has_value());
  auto out = RunTool({"xclip", "-selection", "clipboard", "-o"});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out == big) << "got " << out->size() << " bytes";

  XclipOwner owner(big);
  auto in = ReadWhen([&](const clip::Snapshot& r) { return !r.parts.empty() && r.parts[0].data.size() == big.size(); });
  ASSERT_EQ(in.parts.size(), 1u);
  EXPECT_TRUE(TextOf(in.parts[0]) == big);
}

TEST_F(X11BoardTest, FilesAreWrittenAsUriListsAndReadBack) {
  clip::Snapshot s;
  s.files.push_back({"a b.txt", "/tmp/dir/a b.txt", 0, false});
  s.files.push_back({"c", "/tmp/c", 0, false});
  ASSERT_TRUE(board_->Write(s).has_value());
  EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"}).value_or("?"),
            "file:///tmp/dir/a%20b.txt\r\nfile:///tmp/c\r\n");
  EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "x-special/gnome-copied-files"}).value_or("?"),
            "copy\nfile:///tmp/dir/a%20b.txt\nfile:///tmp/c");
  auto back = board_->Read();
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->files.size(), 2u);
  EXPECT_EQ(back->files[0].path, "/tmp/dir/a b.txt");
  EXPECT_EQ(back->files[0].name, "a b.txt");
  EXPECT_TRUE(back->parts.empty());
}

TEST_F(X11BoardTest, UnacceptedImageBesideTextLeavesOnlyTheImageOut) {
  // An image type that is not accepted must not cost the text beside it.
  ASSERT_TRUE(board_->WriteTargets({{"UTF8_STRING", Bytes("caption")}, {"image/bmp", Bytes("BM....")}}).has_value());
  auto s = board_->Read();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_EQ(s->parts.size(), 1u);
  EXPECT_EQ(TextOf(s->parts[0]), "caption");
  auto refusals = board_->Refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].format, "image/bmp");
  EXPECT_EQ(refusals[0].code, "unsupported");

  // Alone, the image fails the read with its own reason.
  ASSERT_TRUE(board_->WriteTargets({{"image/bmp", Bytes("BM....")}}).has_value());
  auto only = board_->Read();
  ASSERT_FALSE(only.has_value());
  EXPECT_TRUE(clipboardintegration::IsImageCapture(only.error()));
  EXPECT_EQ(only.error().code(), "unsupported");
}

TEST_F(X11BoardTest, ImagesAreReadCompleteOrNotAtAll) {
  ASSERT_TRUE(board_->WriteTargets({{"image/png", Bytes(TinyPng())}}).has_value());
  auto s = board_->Read();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_EQ(s->parts.size(), 1u);
  EXPECT_EQ(s->parts[0].format, "image/png");
  EXPECT_EQ(TextOf(s->parts[0]), TinyPng());

  // A cut-off PNG beside a text: the text is kept, the image refused.
  std::string cut = TinyPng().substr(0, 20);
  ASSERT_TRUE(board_->WriteTargets({{"UTF8_STRING", Bytes("t")}, {"image/png", Bytes(cut)}}).has_value());
  auto partial = board_->Read();
  ASSERT_TRUE(partial.has_value());
  ASSERT_EQ(partial->parts.size(), 1u);
  EXPECT_EQ(partial->parts[0].format, "text/plain");
  ASSERT_EQ(board_->Refusals().size(), 1u);
  EXPECT_EQ(board_->Refusals()[0].code, "invalid_argument");

  // Of PNG and GIF the GIF is taken, and only when its blocks are whole.
  const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13) +
                          std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x4c\x01\x00\x3b", 16);
  ASSERT_TRUE(board_->WriteTargets({{"image/png", Bytes(TinyPng())}, {"image/gif", Bytes(gif)}}).has_value());
  auto both = board_->Read();
  ASSERT_TRUE(both.has_value()) << both.error().Text();
  ASSERT_EQ(both->parts.size(), 1u);
  EXPECT_EQ(both->parts[0].format, "image/gif");
  ASSERT_TRUE(board_->WriteTargets({{"UTF8_STRING", Bytes("t")}, {"image/gif", Bytes(gif.substr(0, gif.size() - 1))}})
                  .has_value());
  auto cut_gif = board_->Read();
  ASSERT_TRUE(cut_gif.has_value());
  ASSERT_EQ(cut_gif->parts.size(), 1u);
  EXPECT_EQ(cut_gif->parts[0].format, "text/plain");
  ASSERT_EQ(board_->Refusals().size(), 1u);
  EXPECT_EQ(board_->Refusals()[0].format, "image/gif");
  EXPECT_EQ(board_->Refusals()[0].code, "invalid_argument");
}

TEST_F(X11BoardTest, OriginalImagesAreWrittenWithAPngBeside) {
  // Without the PNG, a JPEG copied in a browser elsewhere could be pasted
  // only by the few programs that take JPEG.
  const std::string jpeg = imagepreview::testing::Jpeg(5, 3);
  fsutil::testing::TestDir dir;
  const std::string staged = dir / "kivo-clipboard-apply-1";
  std::ofstream(staged, std::ios::binary) << jpeg;
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file);
    clip::Snapshot s;
    clip::Part p{"image/jpeg", from_file ? std::vector<uint8_t>{} : Bytes(jpeg), "", 0, ""};
    if (from_file) {
      p.path = staged;
      p.size = static_cast<int64_t>(jpeg.size());
    }
    s.parts.push_back(p);
    ASSERT_TRUE(board_->Write(s).has_value());
    EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}).value_or("?"),
              "TARGETS\nimage/png\nimage/jpeg\n");
    EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "image/jpeg"}).value_or("?"), jpeg);
    auto png = RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"});
    ASSERT_TRUE(png.has_value());
    ASSERT_GE(png->size(), 24u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\x05\0\0\0\x03", 8)) << "width and height";
    // Reading it back takes the original, not the PNG made from it.
    auto back = board_->Read();
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    ASSERT_EQ(back->parts.size(), 1u);
    EXPECT_EQ(back->parts[0].format, "image/jpeg");
    EXPECT_EQ(TextOf(back->parts[0]), jpeg);
  }
}

TEST_F(X11BoardTest, AGifIsWrittenWithAPngOfItsFirstFrameBeside) {
  const std::string gif = imagepreview::testing::Gif(5, 3, 0, 2);
  ASSERT_FALSE(gif.empty());
  clip::Snapshot s;
  s.parts.push_back({"image/gif", Bytes(gif), "", 0, ""});
  ASSERT_TRUE(board_->Write(s).has_value());
  EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}).value_or("?"),
            "TARGETS\nimage/png\nimage/gif\n");
  EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "image/gif"}).value_or("?"), gif);
  auto png = RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"});
  ASSERT_TRUE(png.has_value());
  ASSERT_GE(png->size(), 26u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\x05\0\0\0\x03", 8)) << "width and height";
  EXPECT_EQ(static_cast<int>((*png)[25]), 6) << "RGBA: the transparent colour stays clear";
  auto back = board_->Read();
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_EQ(back->parts.size(), 1u);
  EXPECT_EQ(back->parts[0].format, "image/gif");
  EXPECT_EQ(TextOf(back->parts[0]), gif);
}

TEST_F(X11BoardTest, WriteRefusesPartsOutsideTheTargetTable) {
  XclipOwner owner("still here");
  ReadWhen([](const clip::Snapshot& s) { return !s.parts.empty(); });
  clip::Snapshot s;
  s.parts.push_back({"text/plain", Bytes("t"), "", 0, ""});
  s.parts.push_back({"image/bmp", Bytes("BM.."), "", 0, ""});
  auto st = board_->Write(s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), "unsupported");
  // Nothing was offered: xclip still owns the clipboard.
  EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o"}).value_or("?"), "still here");
}

// The watcher may hear of a write only after the next one: its own takes
// of the selection, however late, never move the generation again. The
// watcher is held in its callback while two writes go, so both are heard
// after the second.
TEST_F(X11BoardTest, AnOwnWriteHeardLateLeavesTheGeneration) {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int changes = 0;
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  struct EndWatch {
    std::function<void()> end;
    ~EndWatch() { end(); }
  } end_watch{[&, cancel = cancel] {
    {
      std::lock_guard l(mu);
      hold = false;
      cv.notify_all();
    }
    cancel();
  }};
  clip::Snapshot s;
  s.parts.push_back({"text/plain", Bytes("ours"), "", 0, ""});
  ASSERT_TRUE(board_->Write(s).has_value());
  board_->ClipboardChanges(
      ctx,
      [&] {
        std::unique_lock l(mu);
        ++changes;
        cv.notify_all();
        cv.wait(l, [&] { return !hold; });
      },
      [] {});
  ASSERT_TRUE(WaitUntil([&] { return !board_->ClipboardGeneration().empty(); }, std::chrono::seconds(10)));
  {
    std::lock_guard l(mu);
    hold = true;
  }
  ASSERT_TRUE(board_->Write(s).has_value());
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return changes >= 1; }));
  }
  // The watcher waits in its callback: these two are heard only later.
  ASSERT_TRUE(board_->Write(s).has_value());
  ASSERT_TRUE(board_->Write(s).has_value());
  const std::string g = board_->ClipboardGeneration();
  {
    std::unique_lock l(mu);
    hold = false;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return changes >= 3; }));
  }
  EXPECT_EQ(board_->ClipboardGeneration(), g) << "a late event of the board's own write counted as a new owner";
}

TEST_F(X11BoardTest, SignalsEachNewOwner) {
  std::atomic<int> changes{0};
  std::atomic<bool> closed{false};
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  // The board waits for its watchers at its end: a failed assertion must
  // still end this one.
  struct EndWatch {
    std::function<void()> cancel;
    ~EndWatch() { cancel(); }
  } end_watch{cancel};
  // The board owns the clipboard before anything watches, so no earlier
  // owner (an xclip of an earlier test, ended but perhaps not yet gone at
  // the server) can be heard of as a change later in this test: every
  // change the watcher hears of is one this test makes, one at a time.
  clip::Snapshot s;
  s.parts.push_back({"text/plain", Bytes("ours"), "", 0, ""});
  ASSERT_TRUE(board_->Write(s).has_value());
  board_->ClipboardChanges(ctx, [&] { ++changes; }, [&] { closed = true; });
  // The generation shows once the server tells the watcher of every new
  // owner.
  ASSERT_TRUE(WaitUntil([&] { return !board_->ClipboardGeneration().empty(); }, std::chrono::seconds(10)));
  auto owner = std::make_unique<XclipOwner>("signalled");
  EXPECT_TRUE(WaitUntil([&] { return changes.load() > 0; }, std::chrono::seconds(10)));
  const std::string g1 = board_->ClipboardGeneration();
  EXPECT_FALSE(g1.empty());
  const int before = changes.load();
  ASSERT_TRUE(board_->Write(s).has_value());
  // The board's own write moves the generation at once, and hearing of it
  // later does not move it again: a generation taken right after a write
  // names that write.
  const std::string g2 = board_->ClipboardGeneration();
  EXPECT_NE(g2, g1);
  EXPECT_TRUE(WaitUntil([&] { return changes.load() > before; }, std::chrono::seconds(10)));
  EXPECT_EQ(board_->ClipboardGeneration(), g2);
  // The watcher hears of a write at its own pace: repeat so a write heard
  // only after it returned shows.
  for (int i = 0; i < 20; ++i) {
    const int n = changes.load();
    ASSERT_TRUE(board_->Write(s).has_value());
    const std::string g = board_->ClipboardGeneration();
    ASSERT_TRUE(WaitUntil([&] { return changes.load() > n; }, std::chrono::seconds(10)));
    ASSERT_EQ(board_->ClipboardGeneration(), g) << "write " << i;
  }
  auto read = board_->Read();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->copy_id, board_->ClipboardGeneration());
  // Another program's copy moves it.
  const int before_other = changes.load();
  displaytest::ReplaceOwner(owner, "theirs");
  EXPECT_TRUE(WaitUntil([&] { return changes.load() > before_other; }, std::chrono::seconds(10)));
  EXPECT_NE(board_->ClipboardGeneration(), g2);
  cancel();
  EXPECT_TRUE(WaitUntil([&] { return closed.load(); }, std::chrono::seconds(10)));
  // Nothing watches any more: no generation, so no read is skipped.
  EXPECT_EQ(board_->ClipboardGeneration(), "");
}

clip::Snapshot TextSnapshot(const std::string& text) {
  clip::Snapshot s;
  s.parts.push_back({"text/plain", Bytes(text), "", 0, ""});
  return s;
}

TEST_F(X11BoardTest, APasswordManagersCopyIsMarkedWithoutBeingRead) {
  const std::string hint(clipboardintegration::kPasswordManagerHint);
  struct Case {
    const char* name;
    std::string value;
    bool secret;
  };
  const Case cases[] = {
      {"secret", "secret", true},
      {"secret and a NUL", std::string("secret\0", 7), true},
      {"another value", "public", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(board_->WriteTargets({{"UTF8_STRING", Bytes("hunter2")}, {hint, Bytes(c.value)}}).has_value());
    auto r = board_->ReadForCapture();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    if (c.secret) {
      EXPECT_EQ(r->marker, "password_manager");
      EXPECT_TRUE(r->snapshot.Empty());
    } else {
      EXPECT_EQ(r->marker, "");
      ASSERT_EQ(r->snapshot.parts.size(), 1u);
      EXPECT_EQ(TextOf(r->snapshot.parts[0]), "hunter2");
    }
  }

  // The board's own secret writes carry the hint, as other programs see it;
  // its plain writes do not.
  ASSERT_TRUE(board_->WriteSecret(TextSnapshot("api token")).has_value());
  EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o", "-t", hint}).value_or("?"), "secret");
  EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o"}).value_or("?"), "api token");
  auto secret = board_->ReadForCapture();
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->marker, "password_manager");
  ASSERT_TRUE(board_->Write(TextSnapshot("api token")).has_value());
  auto plain = board_->ReadForCapture();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->marker, "");
}

TEST_F(X11BoardTest, TheLoopRecordsAPasswordManagersCopyAsABlockAndStoresNothing) {
  auto other = X11Board::Open();  // the password manager
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->Write(TextSnapshot("before")).has_value());
  testing::BoardLoop l(*board_);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  struct EndWatch {
    std::function<void()> cancel;
    ~EndWatch() { cancel(); }
  } end_watch{cancel};
  // The watcher's generation is the copy id that tells one copy from the
  // next, as in the service.
  l.tracked.ClipboardChanges(ctx, [] {}, [] {});
  ASSERT_TRUE(WaitUntil([&] { return !board_->ClipboardGeneration().empty(); }, std::chrono::seconds(10)));
  l.clipboard.Initialize(ctx);
  ASSERT_TRUE(l.clipboard.Ready());
  const auto copy = [&](const std::function<void()>& write) {
    const std::string before = board_->ClipboardGeneration();
    write();
    ASSERT_TRUE(WaitUntil([&] { return board_->ClipboardGeneration() != before; }, std::chrono::seconds(10)));
    l.clipboard.Tick(ctx);
  };

  copy([&] {
    ASSERT_TRUE((*other)->WriteTargets({{"UTF8_STRING", Bytes("hunter2")},
                                        {std::string(clipboardintegration::kPasswordManagerHint), Bytes("secret")}})
                    .has_value());
  });
  EXPECT_EQ(l.engine.capture_blocks, std::vector<std::string>{"password_manager"});
  ASSERT_FALSE(l.engine.observations.empty());
  EXPECT_EQ(l.engine.observations.back().mode, "change");
  EXPECT_EQ(l.engine.observations.back().lease_id, "");
  EXPECT_EQ(l.Stored("text/plain"), std::vector<std::string>{"before"}) << "only the baseline was stored";
  EXPECT_TRUE(l.engine.submitted.empty());

  copy([&] { ASSERT_TRUE((*other)->Write(TextSnapshot("after")).has_value()); });
  ASSERT_EQ(l.engine.submitted.size(), 1u);
  EXPECT_EQ(l.engine.submitted[0], std::vector<std::string>{"after"});
}

TEST_F(X11BoardTest, TheLoopTellsOfAPartLeftOutBesideTheRest) {
  auto other = X11Board::Open();
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->Write(TextSnapshot("before")).has_value());
  testing::BoardLoop l(*board_);
  l.clipboard.Initialize(runtime::Context::Background());
  ASSERT_TRUE(l.clipboard.Ready());
  const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13) +
                          std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x4c\x01\x00", 15);
  struct Case {
    const char* text;
    std::string image_type;
    std::string image;
    std::string line;
  };
  const Case cases[] = {
      {"beside a bmp", "image/bmp", "BM....", "left image/bmp out of the clipboard copy: unsupported"},
      {"beside a cut gif", "image/gif", gif, "left image/gif out of the clipboard copy: invalid_argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE((*other)->WriteTargets({{"UTF8_STRING", Bytes(c.text)}, {c.image_type, Bytes(c.image)}}).has_value());
    const size_t sent = l.engine.submitted.size();
    l.clipboard.Tick(runtime::Context::Background());
    l.clipboard.Tick(runtime::Context::Background());
    ASSERT_EQ(l.engine.submitted.size(), sent + 1);
    EXPECT_EQ(l.engine.submitted.back(), std::vector<std::string>{c.text});
    ASSERT_FALSE(l.log.empty());
    EXPECT_EQ(l.log.back(), c.line);
    EXPECT_EQ(std::count(l.log.begin(), l.log.end(), c.line), 1) << "once, not once a tick";
    auto shown = l.clipboard.LastCaptureError();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->message, c.line);
  }
}

TEST_F(X11BoardTest, UsingAnOriginalImageIsVerifiedInItsOwnTypeAndItsPngIsNoContent) {
  struct Case {
    const char* mime;
    std::string bytes;
  };
  const Case cases[] = {
      {"image/tiff", imagepreview::testing::Tiff(6, 4)},
      {"image/webp", imagepreview::testing::Webp(6, 4)},
      {"image/jpeg", imagepreview::testing::Jpeg(6, 4)},
  };
  const auto ctx = runtime::Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime);
    ASSERT_FALSE(c.bytes.empty());
    ASSERT_TRUE(board_->Write(TextSnapshot("before")).has_value());
    testing::BoardLoop l(*board_);
    l.engine.history["h1"] = l.engine.AddContent(c.mime, c.bytes);
    l.clipboard.Initialize(ctx);
    ASSERT_TRUE(l.clipboard.Ready());
    auto st = l.clipboard.UseHistory(ctx, "h1");
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    ASSERT_FALSE(l.engine.reports.empty());
    EXPECT_EQ(l.engine.reports.back().outcome, "applied");
    EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o", "-t", c.mime}).value_or("?"), c.bytes);
    // The PNG made beside pastes in other programs, but is no content of
    // its own: nothing new is observed, stored or sent.
    auto png = RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"});
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const size_t changes = l.engine.Changes();
    l.clipboard.Tick(ctx);
    EXPECT_EQ(l.engine.Changes(), changes);
    EXPECT_TRUE(l.Stored("image/png").empty());
    EXPECT_EQ(l.Stored(c.mime), std::vector<std::string>(2, c.bytes)) << "the item and its verified read-back";
    EXPECT_TRUE(l.engine.submitted.empty());
  }
}

TEST_F(X11BoardTest, EmptyClipboardReadsEmpty) {
  // Owning with no parts offers TARGETS only.
  ASSERT_TRUE(board_->Write(clip::Snapshot{}).has_value());
  EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}).value_or("?"), "TARGETS\n");
  auto s = board_->Read();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Empty());
}

TEST(X11BoardDisplay, ConfiguredButUnreachableIsUnavailableAndRecovers) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  ::unsetenv("DISPLAY");
  auto none = X11Board::Open();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kErrUnavailable));

  // A display over the network is never this desktop's clipboard.
  ::setenv("DISPLAY", "remotehost:10.0", 1);
  auto remote = X11Board::Open();
  ASSERT_FALSE(remote.has_value());
  EXPECT_TRUE(remote.error().Is(kErrUnavailable));

  // A display that nobody serves (yet).
  ::setenv("DISPLAY", ":4242", 1);
  auto down = X11Board::Open();
  ASSERT_FALSE(down.has_value());
  EXPECT_FALSE(down.error().Is(kErrUnavailable));
  EXPECT_EQ(down.error().code(), "unavailable");
  EXPECT_TRUE(down.error().retryable());
  if (saved.empty()) ::unsetenv("DISPLAY");
  else ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(X11BoardDisplay, ReadsAgainWhenTheServerComesBack) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.reason();
  if (!displaytest::HaveProgram("xclip")) GTEST_SKIP() << "xclip is not installed";
  auto board = X11Board::Open();
  ASSERT_TRUE(board.has_value()) << board.error().Text();
  x.Stop();
  auto down = (*board)->Read();
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().code(), "unavailable");
  EXPECT_FALSE(down.error().Is(kErrUnavailable));
  ASSERT_TRUE(x.Restart());
  XclipOwner owner("after the restart");
  bool seen = WaitUntil(
      [&] {
        auto s = (*board)->Read();
        return s && s->parts.size() == 1 && TextOf(s->parts[0]) == "after the restart";
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(seen);
}

// A "display" that accepts connections (the kernel queues them) and never
// answers their setup, on an abstract socket of a display number of its
// own; DISPLAY names it while it lives.
class SilentDisplay {
 public:
  SilentDisplay() {
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
    for (int i = 0; i < 64 && fd_ < 0; ++i) {
      const int n = 1000 + static_cast<int>((::getpid() + i * 31) % 1000);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      std::memcpy(addr.sun_path + 1, path.data(), path.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 64) == 0) {
        fd_ = fd;
        display_ = ":" + std::to_string(n);
      } else {
        ::close(fd);
      }
    }
    if (fd_ >= 0) ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~SilentDisplay() {
    Close();
    if (saved_) ::setenv("DISPLAY", saved_->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }
  // Refuses what waits: every connection still waiting for its answer ends.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& display() const { return display_; }

 private:
  int fd_ = -1;
  std::string display_;
  std::optional<std::string> saved_;
};

// Every connection to the display is bounded: a display that accepts and
// never answers fails the probe, a read and a source lookup alike with a
// retryable "unavailable" once the setup limit has passed (the callers'
// retries then find a display that answers again), instead of holding the
// caller, and with it the clipboard, for good.
TEST(X11BoardDisplay, ADisplayThatNeverAnswersFailsInTimeAndIsTriedAgain) {
  Xvfb x;
  std::unique_ptr<X11Board> board;
  if (x.ok()) {
    auto b = X11Board::Open();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    board = std::move(*b);
  }
  SilentDisplay silent;
  ASSERT_TRUE(silent.ok());
  struct Attempt {
    const char* what;
    std::function<std::optional<Error>()> run;
  };
  std::vector<Attempt> attempts = {
      {"probe", [] { auto b = X11Board::Open(); return b ? std::nullopt : std::optional<Error>(b.error()); }},
      {"source connection", [] {
         xcb_connection_t* c = LocalX11();
         if (c == nullptr) return std::optional<Error>(Error::Coded("unavailable", "none").WithRetry(true));
         xcb_disconnect(c);
         return std::optional<Error>();
       }},
  };
  if (board) {
    attempts.push_back({"read", [&] {
                          auto s = board->Read();
                          return s ? std::nullopt : std::optional<Error>(s.error());
                        }});
  }
  struct Outcome {
    std::atomic<bool> done{false};
    std::optional<Error> err;
  };
  std::vector<Outcome> outcomes(attempts.size());
  std::vector<std::thread> ts;
  for (size_t i = 0; i < attempts.size(); ++i) {
    ts.emplace_back([&, i] {
      outcomes[i].err = attempts[i].run();
      outcomes[i].done = true;
    });
  }
  for (size_t i = 0; i < attempts.size(); ++i) {
    // Far beyond the setup limit, so a loaded machine still makes it; a
    // connection without a limit never ends.
    EXPECT_TRUE(WaitUntil([&] { return outcomes[i].done.load(); }, std::chrono::seconds(30)))
        << attempts[i].what << " still waits for a display that never answers";
  }
  // Lets a connection without a limit end, so that a failure is reported
  // instead of a hang.
  silent.Close();
  for (auto& t : ts) t.join();
  for (size_t i = 0; i < attempts.size(); ++i) {
    ASSERT_TRUE(outcomes[i].err.has_value()) << attempts[i].what;
    EXPECT_EQ(outcomes[i].err->code(), "unavailable") << attempts[i].what;
    EXPECT_TRUE(outcomes[i].err->retryable()) << attempts[i].what;
    EXPECT_FALSE(outcomes[i].err->Is(kErrUnavailable)) << attempts[i].what;
  }
  if (!board) GTEST_SKIP() << "the read again: " << x.reason();
  ::setenv("DISPLAY", x.display().c_str(), 1);
  auto again = board->Read();
  EXPECT_TRUE(again.has_value()) << again.error().Text();
}

TEST(X11Source, ClassOfWMClassNamesTheApplication) {
  const auto wm = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  auto app = SourceFromWMClass(wm(std::string_view("gnome-terminal-server\0Gnome-terminal\0", 38)));
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->identifier, "Gnome-terminal");
  EXPECT_EQ(app->name, "Gnome-terminal");
  EXPECT_EQ(app->platform, "linux");
  EXPECT_EQ(app->attribution, "clipboard_owner");
  EXPECT_EQ(SourceFromWMClass(wm("onlyclass"))->identifier, "onlyclass");
  for (std::string_view bad : {std::string_view("inst\0a/b\0", 9), std::string_view("\0\0", 2), std::string_view()}) {
    EXPECT_FALSE(SourceFromWMClass(wm(bad)).has_value()) << bad;
  }
  EXPECT_FALSE(SourceFromWMClass(wm(std::string(300, 'x'))).has_value());
}

TEST(X11FileURLs, ParsesOnlyLocalFileURLs) {
  const std::string list =
      "# comment\ncopy\nfile:///home/u/a%20b.txt\r\nfile://localhost/home/u/c\n"
      "file://other-host/etc/passwd\nhttp://example.com/x\nfile:relative\n  file:///trimmed  \n";
  EXPECT_EQ(ParseFileURLs(list),
            (std::vector<std::string>{"/home/u/a b.txt", "/home/u/c", "/trimmed"}));
  EXPECT_EQ(FileURL("/a b/ü%"), "file:///a%20b/%C3%BC%25");
  EXPECT_EQ(ParseFileURLs(FileURL("/a b/ü%")), std::vector<std::string>{"/a b/ü%"});
  auto files = ClipboardFiles({"/tmp//x/../y", "relative", "/no/such/file"});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "/tmp/y");
  EXPECT_EQ(files[1].name, "file");
  EXPECT_EQ(files[1].size, 0);
}

}  // namespace
}  // namespace kivo::nativeboard
