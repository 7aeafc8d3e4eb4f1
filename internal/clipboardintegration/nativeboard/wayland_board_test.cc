/*
 * Checks the Wayland board's reads, writes and change watching against two compositors: a fake
 * whose offers each test sets, and a private sway driven with wl-copy and wl-paste. The compositor
 * has to be up before a board is opened, since Open probes it at once. In the fake tests selection
 * events are sent by hand with AnnounceSelection; under sway they follow from real copies. Tests
 * that watch for changes wait first for a non-empty generation, then for a signal, and only then
 * compare generations or marks. Writes that need a mark go through a TrackedBoard with
 * ApplyThrough.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>

#include "internal/base/base_testutil_test.h"
#include "internal/clipboardintegration/image_error.h"
#include "internal/clipboardintegration/nativeboard/board.h"
#include "internal/clipboardintegration/nativeboard/board_loop_testutil_test.h"
#include "internal/displaytest/sway_testutil_test.h"
#include "internal/clipboardintegration/nativeboard/wayland_board.h"
#include "internal/clipboardintegration/tracked.h"
#include "internal/clipboardintegration/nativeboard/x11_board.h"
#include "internal/clipboardintegration/remote.h"
#include "internal/clipboardintegration/waylandwire/fake_compositor_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"

namespace kivo::nativeboard {
namespace {

using waylandwire::testing::Bytes;
using waylandwire::testing::FakeCompositor;
using waylandwire::testing::FakeConfig;

// These 33 bytes are enough for a read to accept them as an image. They come back unchanged from a
// read and go out unchanged in a write, so tests compare them whole.
std::vector<uint8_t> Png() {
  return {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
          0,    0,   0,   1,   0,    0,    0,    1,    8, 2, 0, 0,  0,   0,   0,   0,   0};
}

// A whole 1x1 GIF: no decoder here, so it is offered alone.
std::vector<uint8_t> Gif() {
  // The lengths are given because the bytes contain zeros: built from the bare literal, the first
  // string would stop after 7 of its 13 bytes.
  return Bytes(std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13) +
               std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x4c\x01\x00\x3b", 16));
}

// Keeps the order of the parts, so comparing the result with a list checks the order in which the
// board returns them as well as which formats are there.
std::vector<std::string> Formats(const clip::Snapshot& s) {
  std::vector<std::string> f;
  for (const auto& p : s.parts) f.push_back(p.format);
  return f;
}

// Only the prefix is compared, because the rest differs from board to board. Another board's
// private type therefore counts here too.
bool IsOwnType(std::string_view t) { return t.starts_with("application/x-kivo-board-"); }

// What the fake's source offers, but the board's own private type, which
// must come last.
std::vector<std::string> OfferedTypes(FakeCompositor& fake) {
  // Every write carries the private type, so an empty list means that nothing was offered at all
  // and is itself a failure.
  std::vector<std::string> types = fake.SourceTypes();
  EXPECT_FALSE(types.empty());
  // EXPECT does not leave the function, and ASSERT cannot be used where a value is returned, so
  // this test keeps back() and pop_back() off an empty list.
  if (!types.empty()) {
    EXPECT_TRUE(IsOwnType(types.back())) << types.back();
    types.pop_back();
  }
  // With the last type removed, a private type still in the list was offered twice or in the wrong
  // place.
  for (const auto& t : types) EXPECT_FALSE(IsOwnType(t)) << t;
  return types;
}

// wl-paste -l without the board's own type.
std::string PastedTypes() {
  auto list = displaytest::RunTool({"wl-paste", "-l"});
  // A failed tool gives "?", which equals no expected list, so the comparison in the caller fails
  // instead of passing on an empty string.
  if (!list) return "?";
  std::string out;
  size_t at = 0;
  while (at < list->size()) {
    size_t end = list->find('\n', at);
    // A last line without a line end runs to the end of the output; `at` then becomes size + 1 and
    // the loop stops.
    if (end == std::string::npos) end = list->size();
    const std::string line = list->substr(at, end - at);
    if (!IsOwnType(line)) out += line + "\n";
    at = end + 1;
  }
  return out;
}

// Applies `s` through `tracked` as the service does: one write under a
// fresh copy id, and the mark of exactly that write.
Result<std::string> ApplyThrough(clipboardintegration::TrackedBoard& tracked, const clip::Snapshot& s) {
  return tracked.Apply(
      runtime::Context::Background(), "h1", false,
      [&](const runtime::Context&, const std::string& copy_id, const std::string&) -> Status {
        // The copy id comes from Apply and is passed on to the write. A write error is turned into
        // a failed Status, so that Apply does not take the write as done.
        clipboardintegration::WriteOutcome out = tracked.WriteWithCopyID(s, copy_id);
        if (out.err) return Fail(*out.err);
        return Ok();
      },
      nullptr);
}

// Gives null when Open fails, after recording the failure with its message. Callers must assert
// the pointer before using it, since EXPECT lets the test go on.
std::unique_ptr<WaylandBoard> OpenBoard() {
  auto b = WaylandBoard::Open();
  EXPECT_TRUE(b) << b.error().message();
  return b ? std::move(*b) : nullptr;
}

// The ext protocol variant, which the installed sway does not offer, and the
// cases a real source rarely shows.
TEST(WaylandBoardFakeTest, ReadsWhatTheSelectionOffers) {
  struct Case {
    const char* name;
    std::vector<std::string> types;
    std::map<std::string, std::vector<uint8_t>> data;
    std::vector<std::string> want_formats;
    size_t want_files;
    // Empty when the read must succeed. Otherwise the read must fail with an image capture error
    // of this code, and the other expectations are not looked at.
    std::string want_code;
  };
  const std::string abs_list = "file:///tmp/kivo-none/a.txt\r\nfile:///etc/hostname\r\n";
  // The first case offers a file list and text, and the text must not come back. In the second the
  // only entry is a relative path, which gives no file, so the text is read instead. The fourth
  // offers its PNG first but wants text, HTML, PNG: the order of the parts is the board's, not the
  // source's. Empty text gives an empty snapshot without an error, while an image in a format the
  // board does not read is an error.
  std::vector<Case> cases = {
      {"files and text", {"text/uri-list", "text/plain"},
       {{"text/uri-list", Bytes(abs_list)}, {"text/plain", Bytes("x")}}, {}, 2, ""},
      {"only relative files", {"text/uri-list", "text/plain;charset=utf-8"},
       {{"text/uri-list", Bytes("a.txt\r\n")}, {"text/plain;charset=utf-8", Bytes("x")}}, {"text/plain"}, 0, ""},
      {"html alone", {"text/html"}, {{"text/html", Bytes("<b>x</b>")}}, {"text/html"}, 0, ""},
      {"text, html and png", {"image/png", "text/html", "UTF8_STRING"},
       {{"image/png", Png()}, {"text/html", Bytes("<i>y</i>")}, {"UTF8_STRING", Bytes("y")}},
       {"text/plain", "text/html", "image/png"}, 0, ""},
      {"empty text", {"text/plain"}, {{"text/plain", {}}}, {}, 0, ""},
      {"bmp only", {"image/bmp"}, {{"image/bmp", Bytes("BM")}}, {}, 0, "unsupported"},
  };
  for (const Case& c : cases) {
    FakeConfig cfg;
    cfg.types = c.types;
    cfg.data = c.data;
    // Made anew for each case and before the board, which then goes first at the end of the round.
    FakeCompositor fake(cfg);
    auto b = OpenBoard();
    ASSERT_TRUE(b);
    auto s = b->Read();
    if (!c.want_code.empty()) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(clipboardintegration::IsImageCapture(s.error())) << c.name;
      EXPECT_EQ(s.error().code(), c.want_code) << c.name;
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(Formats(*s), c.want_formats) << c.name;
    // ASSERT rather than EXPECT, because files[0] is used below when two files are wanted.
    ASSERT_EQ(s->files.size(), c.want_files) << c.name;
    if (c.want_files == 2) {
      // A path that does not exist stays, with size 0.
      EXPECT_EQ(s->files[0].path, "/tmp/kivo-none/a.txt");
      EXPECT_EQ(s->files[0].name, "a.txt");
      EXPECT_EQ(s->files[0].size, 0);
      EXPECT_FALSE(s->files[0].directory);
    }
    for (const auto& p : s->parts) {
      if (p.format == "image/png") {
        EXPECT_EQ(p.data, Png()) << c.name;
      }
    }
  }
}

// With extra 0 the text is exactly kMaxTextRead bytes and stays; with extra 1 it is one byte over
// and is dropped whole, not cut. The HTML beside it shows that the oversized text does not fail
// the read or take the other parts with it.
TEST(WaylandBoardFakeTest, TextOfExactly64MiBIsKeptOneByteMoreDropped) {
  for (size_t extra : {0, 1}) {
    FakeConfig cfg;
    cfg.types = {"text/plain", "text/html"};
    cfg.data = {{"text/plain", std::vector<uint8_t>(static_cast<size_t>(kMaxTextRead) + extra, 'a')},
                {"text/html", Bytes("<p>h</p>")}};
    FakeCompositor fake(cfg);
    auto b = OpenBoard();
    ASSERT_TRUE(b);
    auto s = b->Read();
    ASSERT_TRUE(s) << s.error().message();
    if (extra == 0) {
      EXPECT_EQ(Formats(*s), (std::vector<std::string>{"text/plain", "text/html"}));
      EXPECT_EQ(s->parts[0].data.size(), static_cast<size_t>(kMaxTextRead));
    } else {
      EXPECT_EQ(Formats(*s), (std::vector<std::string>{"text/html"}));
    }
  }
}

// The same selection as the oversized case above, read for capture: the snapshot again holds only
// the HTML, but the missing text is now named in left_out with its format and a code.
TEST(WaylandBoardFakeTest, ATextLeftOutForItsSizeIsToldBesideTheRest) {
  FakeConfig cfg;
  cfg.types = {"text/plain", "text/html"};
  cfg.data = {{"text/plain", std::vector<uint8_t>(static_cast<size_t>(kMaxTextRead) + 1, 'a')},
              {"text/html", Bytes("<p>h</p>")}};
  FakeCompositor fake(cfg);
  auto b = OpenBoard();
  ASSERT_TRUE(b);
  auto r = b->ReadForCapture();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Formats(r->snapshot), (std::vector<std::string>{"text/html"}));
  ASSERT_EQ(r->left_out.size(), 1u);
  EXPECT_EQ(r->left_out[0].format, "text/plain");
  EXPECT_EQ(r->left_out[0].code, "limit_exceeded");
}

TEST(WaylandBoardFakeTest, WritesOnlyFormatsItCanOffer) {
  FakeCompositor fake(FakeConfig{});
  auto b = OpenBoard();
  ASSERT_TRUE(b);
  clip::Snapshot bad;
  bad.parts = {clip::Part{"text/plain", Bytes("t"), "", 0, ""}, clip::Part{"image/bmp", Bytes("BM"), "", 0, ""}};
  // The text alone could be offered, so this shows that one unsupported part refuses the whole
  // snapshot rather than being skipped. It has to run before the good writes, as HasSource is only
  // telling while nothing has been offered.
  auto st = b->Write(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "unsupported");
  EXPECT_FALSE(fake.HasSource());  // nothing was offered

  clip::Snapshot good;
  good.parts = {clip::Part{"text/plain", Bytes("plain"), "", 0, ""},
                clip::Part{"text/html", Bytes("<b>html</b>"), "", 0, ""}};
  ASSERT_TRUE(b->Write(good));
  auto types = OfferedTypes(fake);
  // One text part is offered under several names, the one with the charset first. Asking for plain
  // "text/plain" must still give the same bytes.
  EXPECT_EQ(types.front(), "text/plain;charset=utf-8");
  EXPECT_EQ(types.back(), "text/html");
  EXPECT_EQ(fake.Paste("text/plain"), Bytes("plain"));
  EXPECT_EQ(fake.Paste("text/html"), Bytes("<b>html</b>"));

  clip::Snapshot files;
  files.files = {clip::File{"a b.txt", "/tmp/a b.txt", 0, false}};
  files.parts = good.parts;  // ignored beside files
  // A further write on the same board takes the place of the last one; the fake then shows the
  // types of the new source.
  ASSERT_TRUE(b->Write(files));
  EXPECT_EQ(OfferedTypes(fake), (std::vector<std::string>{"text/uri-list"}));
  // The path becomes a file URI with the space escaped as %20, and the entry ends in CR LF even
  // when it is the only one.
  EXPECT_EQ(fake.Paste("text/uri-list"), Bytes("file:///tmp/a%20b.txt\r\n"));
}

// Without a PNG beside it, a JPEG copied in a browser on another device
// could be pasted here only by the few programs that take JPEG.
TEST(WaylandBoardFakeTest, OriginalImagesAreOfferedInTheirOwnTypeWithAPngBeside) {
  const std::vector<uint8_t> jpeg = Bytes(imagepreview::testing::Jpeg(5, 3));
  fsutil::testing::TestDir dir;
  const std::string staged = dir / "kivo-clipboard-apply-1";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file, so its bytes are all there when the board reads it.
  std::ofstream(staged, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                static_cast<std::streamsize>(jpeg.size()));
  struct Case {
    const char* name;
    std::vector<clip::Part> parts;
    std::vector<std::string> want_types;  // in order; text's five names folded into "text"
    std::map<std::string, std::vector<uint8_t>> want_bytes;
  };
  const clip::Part jpeg_part{"image/jpeg", jpeg, "", 0, ""};
  // A staged part has no bytes of its own: data is empty, the size is stated and path names the
  // file. The write has to load the content from there.
  clip::Part jpeg_file{"image/jpeg", {}, "", static_cast<int64_t>(jpeg.size()), ""};
  jpeg_file.path = staged;
  // Wherever a PNG is offered it comes before the original image, and text comes before both.
  // Formats with no wanted bytes listed are those the board makes itself, which are checked
  // further down.
  const std::vector<Case> cases = {
      {"jpeg", {jpeg_part}, {"image/png", "image/jpeg"}, {{"image/jpeg", jpeg}}},
      {"staged jpeg", {jpeg_file}, {"image/png", "image/jpeg"}, {{"image/jpeg", jpeg}}},
      {"text and jpeg",
       {clip::Part{"text/plain", Bytes("caption"), "", 0, ""}, jpeg_part},
       {"text", "image/png", "image/jpeg"},
       {{"text/plain", Bytes("caption")}, {"image/jpeg", jpeg}}},
      // The snapshot's own PNG is the one offered; none is made.
      {"png and jpeg",
       {clip::Part{"image/png", Png(), "", 0, ""}, jpeg_part},
       {"image/png", "image/jpeg"},
       {{"image/png", Png()}, {"image/jpeg", jpeg}}},
      {"gif alone", {clip::Part{"image/gif", Gif(), "", 0, ""}}, {"image/gif"}, {{"image/gif", Gif()}}},
      {"heic alone", {clip::Part{"image/heic", Bytes("heic bytes"), "", 0, ""}}, {"image/heic"},
       {{"image/heic", Bytes("heic bytes")}}},
      // Bytes that do not decode still go in their own type.
      {"broken webp", {clip::Part{"image/webp", Bytes("RIFF"), "", 0, ""}}, {"image/webp"},
       {{"image/webp", Bytes("RIFF")}}},
  };
  for (const Case& c : cases) {
    FakeCompositor fake(FakeConfig{});
    auto b = OpenBoard();
    ASSERT_TRUE(b);
    clip::Snapshot s;
    s.parts = c.parts;
    auto st = b->Write(s);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    std::vector<std::string> types;
    for (const std::string& t : OfferedTypes(fake)) {
      const bool text = t.starts_with("text/plain") || t == "UTF8_STRING" || t == "STRING" || t == "TEXT";
      // Text names that follow one another fold into a single "text". Were they split by an image
      // type, "text" would appear twice and the comparison would fail, so this also checks that
      // they stay together.
      if (!text) types.push_back(t);
      else if (types.empty() || types.back() != "text") types.push_back("text");
    }
    EXPECT_EQ(types, c.want_types) << c.name;
    for (const auto& [type, bytes] : c.want_bytes) EXPECT_EQ(fake.Paste(type), bytes) << c.name << " " << type;
    // True only for a PNG the board made: it is wanted, but no exact bytes are listed for it. Only
    // its signature and size are checked, so the test does not depend on how the encoder packs the
    // pixels.
    if (c.want_types.front() == "image/png" && !c.want_bytes.contains("image/png")) {
      const std::vector<uint8_t> png = fake.Paste("image/png");
      // The slices below reach up to byte 24, so a shorter result has to end the test here.
      ASSERT_GE(png.size(), 24u) << c.name;
      const std::vector<uint8_t> signature = Png();
      EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 8),
                std::vector<uint8_t>(signature.begin(), signature.begin() + 8))
          << c.name;
      // Width and height are four bytes each, highest first: 0,0,0,5 is 5 and 0,0,0,3 is 3, the
      // size the JPEG was made with.
      EXPECT_EQ(std::vector<uint8_t>(png.begin() + 16, png.begin() + 24), (std::vector<uint8_t>{0, 0, 0, 5, 0, 0, 0, 3}))
          << c.name << ": width and height";
    }
  }

  // A staged file that is gone fails the write before anything is offered.
  FakeCompositor fake(FakeConfig{});
  auto b = OpenBoard();
  ASSERT_TRUE(b);
  clip::Snapshot gone;
  // The cases above hold their own copies of this part, so changing the path here does not affect
  // them.
  jpeg_file.path = dir / "kivo-clipboard-apply-gone";
  // The text comes first and could be offered by itself. That no source exists afterwards shows
  // that the staged file is loaded before the selection is taken.
  gone.parts = {clip::Part{"text/plain", Bytes("t"), "", 0, ""}, jpeg_file};
  auto st = b->Write(gone);
  ASSERT_FALSE(st);
  EXPECT_TRUE(clipboardintegration::IsImageCapture(st.error()));
  EXPECT_EQ(st.error().code(), "unavailable");
  EXPECT_FALSE(fake.HasSource());
}

TEST(WaylandBoardFakeTest, AGifIsOfferedWithAPngOfItsFirstFrameBeside) {
  // Unlike the bytes of Gif() above, this image decodes, so a PNG is expected beside it.
  const std::vector<uint8_t> gif = Bytes(imagepreview::testing::Gif(5, 3));
  ASSERT_FALSE(gif.empty());
  FakeCompositor fake(FakeConfig{});
  auto b = OpenBoard();
  ASSERT_TRUE(b);
  clip::Snapshot s;
  s.parts = {clip::Part{"image/gif", gif, "", 0, ""}};
  ASSERT_TRUE(b->Write(s));
  EXPECT_EQ(OfferedTypes(fake), (std::vector<std::string>{"image/png", "image/gif"}));
  EXPECT_EQ(fake.Paste("image/gif"), gif);
  const std::vector<uint8_t> png = fake.Paste("image/png");
  ASSERT_GE(png.size(), 24u);
  // Starts at 1 because the first byte of the signature is not a letter.
  EXPECT_EQ(std::vector<uint8_t>(png.begin() + 1, png.begin() + 4), Bytes("PNG"));
  EXPECT_EQ(std::vector<uint8_t>(png.begin() + 16, png.begin() + 24), (std::vector<uint8_t>{0, 0, 0, 5, 0, 0, 0, 3}));
}

// The tracked board's mark must hold while the clipboard holds its write:
// the compositor announcing the board's own selection is no change, any
// other client's (another board's too) is.
TEST(WaylandBoardFakeTest, OwnWritesMoveTheGenerationOnceAndTheMarkHoldsUntilAnotherCopy) {
  FakeCompositor fake(FakeConfig{});
  auto b = OpenBoard();
  ASSERT_TRUE(b);
  // Holds a reference to the board's object, so the board is declared first and goes last.
  clipboardintegration::TrackedBoard tracked(*b);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  // Both are set from the watcher's thread and read from this one, hence atomic.
  std::atomic<int> changes{0};
  std::atomic<bool> closed{false};
  tracked.ClipboardChanges(ctx, [&] { changes++; }, [&] { closed = true; });
  // The generation is empty until the watcher runs. Taking g1 earlier would make the comparison
  // with g2 pass merely because watching had started.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !b->ClipboardGeneration().empty(); }, std::chrono::seconds(5)));
  const std::string g1 = b->ClipboardGeneration();

  clip::Snapshot s;
  s.parts = {clip::Part{"text/plain", Bytes("applied"), "", 0, ""}};
  auto mark = ApplyThrough(tracked, s);
  ASSERT_TRUE(mark) << mark.error().message();
  // Taken before the selection is announced below, so the move can only be put down to the write
  // itself.
  const std::string g2 = b->ClipboardGeneration();
  EXPECT_NE(g2, g1) << "the write moves the generation at once";
  EXPECT_TRUE(tracked.Matches(*mark));

  // The full list, with the private type last. That type is how the watcher knows the announced
  // selection as this board's own.
  const std::vector<std::string> ours = fake.SourceTypes();
  fake.AnnounceSelection(ours);
  // The board's own selection is still signalled, though the generation stays. Waiting for the
  // signal matters: without it the next check could pass simply because the event had not arrived
  // yet.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return changes.load() >= 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(b->ClipboardGeneration(), g2) << "hearing of its own write does not move it again";
  EXPECT_TRUE(tracked.Matches(*mark));

  // Another client offering the same content types, but not the board's own.
  std::vector<std::string> theirs = ours;
  // Drops the private type and nothing else, so the difference seen by the watcher is that one
  // missing name.
  theirs.pop_back();
  fake.AnnounceSelection(theirs);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return changes.load() >= 2; }, std::chrono::seconds(5)));
  const std::string g3 = b->ClipboardGeneration();
  EXPECT_NE(g3, g2);
  EXPECT_FALSE(tracked.Matches(*mark));

  // Another board's write is another client's too.
  auto other = OpenBoard();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Write(s));
  // Two boards must not share a private type, or each would take the other's write for its own and
  // its mark would hold wrongly.
  ASSERT_NE(fake.SourceTypes().back(), ours.back());
  fake.AnnounceSelection(fake.SourceTypes());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return changes.load() >= 3; }, std::chrono::seconds(5)));
  EXPECT_NE(b->ClipboardGeneration(), g3);

  // And an emptied clipboard.
  const std::string g4 = b->ClipboardGeneration();
  // Without types this announces that the clipboard is empty. That is a change as well, and the
  // generation has to move although there is nothing to read.
  fake.AnnounceSelection();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return changes.load() >= 4; }, std::chrono::seconds(5)));
  EXPECT_NE(b->ClipboardGeneration(), g4);
  cancel();
  // The callbacks refer to locals of this test, so watching has to end before they go out of
  // scope.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return closed.load(); }, std::chrono::seconds(5)));
}

clip::Snapshot TextSnapshot(const std::string& text) {
  clip::Snapshot s;
  s.parts = {clip::Part{"text/plain", Bytes(text), "", 0, ""}};
  return s;
}

TEST(WaylandBoardFakeTest, APasswordManagersCopyIsMarkedWithoutBeingRead) {
  const std::string hint(clipboardintegration::kPasswordManagerHint);
  struct Case {
    const char* name;
    std::string value;
    bool secret;
  };
  // The value decides, not the mere presence of the hint: "secret" marks the copy, also with a
  // line end after it, while "public" leaves it an ordinary copy that is read in full.
  const Case cases[] = {
      {"secret", "secret", true},
      {"secret and a line end", "secret\n", true},
      {"another value", "public", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConfig cfg;
    // The hint is listed after the text, so a board that read the types in the order offered would
    // fetch the password before it knew.
    cfg.types = {"text/plain", hint};
    cfg.data = {{"text/plain", Bytes("hunter2")}, {hint, Bytes(c.value)}};
    FakeCompositor fake(cfg);
    auto b = OpenBoard();
    ASSERT_TRUE(b);
    auto r = b->ReadForCapture();
    ASSERT_TRUE(r) << r.error().message();
    if (c.secret) {
      EXPECT_EQ(r->marker, "password_manager");
      EXPECT_TRUE(r->snapshot.Empty());
      EXPECT_EQ(fake.Receives(), 1) << "only the hint is asked for, never the secret";
    } else {
      EXPECT_EQ(r->marker, "");
      EXPECT_EQ(Formats(r->snapshot), std::vector<std::string>{"text/plain"});
    }
  }

  // The board's own secret writes offer the hint; its plain writes do not.
  FakeCompositor fake(FakeConfig{});
  auto b = OpenBoard();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->WriteSecret(TextSnapshot("api token")));
  const std::vector<std::string> secret = OfferedTypes(fake);
  EXPECT_NE(std::find(secret.begin(), secret.end(), hint), secret.end());
  EXPECT_EQ(fake.Paste(hint), Bytes("secret"));
  // Replaces the secret write on the same board with the same text. The hint must belong to one
  // write and not carry over to the next.
  ASSERT_TRUE(b->Write(TextSnapshot("api token")));
  const std::vector<std::string> plain = OfferedTypes(fake);
  EXPECT_EQ(std::find(plain.begin(), plain.end(), hint), plain.end());
}

TEST(WaylandBoardFakeTest, WithoutDataControlTheBoardIsUnavailable) {
  FakeConfig cfg;
  // The manager is announced here, but at version 1, and that is not enough for the board: Open
  // answers as it does where there is no data-control.
  cfg.globals = {{"wl_seat", 1}, {"zwlr_data_control_manager_v1", 1}};
  FakeCompositor fake(cfg);
  auto b = WaylandBoard::Open();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(kErrUnavailable));
  // Nor X11: the session has no clipboard at all.
  const char* d = std::getenv("DISPLAY");
  // Copied because the pointer from getenv need not stay valid once the environment is changed.
  std::string saved = d ? d : "";
  ::unsetenv("DISPLAY");
  // New can fall back to X11 when Wayland offers no board. With DISPLAY unset that way is closed
  // too, whatever desktop the test is run from.
  auto n = New();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "background clipboard is unavailable in this desktop session");
  // Set again only if it was set before, so that an unset DISPLAY does not turn into an empty one.
  if (d) ::setenv("DISPLAY", saved.c_str(), 1);
}

// GoogleTest builds a new fixture for each test, so each has a sway and a clipboard of its own.
// Boards are locals of the test body and go before sway_ does.
class WaylandBoardSwayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can count on a working sway.
    if (!sway_.reason().empty()) GTEST_SKIP() << sway_.reason();
  }
  displaytest::Sway sway_;
};

TEST_F(WaylandBoardSwayTest, NewChoosesWaylandAndReadsACopy) {
  auto n = New();
  ASSERT_TRUE(n) << n.error().message();
  // New returns the general board type; the cast gives null for any other board, such as the X11
  // one.
  EXPECT_NE(dynamic_cast<WaylandBoard*>(n->get()), nullptr);
  ASSERT_TRUE(displaytest::WlCopy("copied on wayland", "text/plain"));
  auto s = (*n)->Read();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(Formats(*s), (std::vector<std::string>{"text/plain"}));
  EXPECT_EQ(s->parts[0].data, Bytes("copied on wayland"));

  const std::string png(reinterpret_cast<const char*>(Png().data()), Png().size());
  ASSERT_TRUE(displaytest::WlCopy(png, "image/png"));
  s = (*n)->Read();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(Formats(*s), (std::vector<std::string>{"image/png"}));
  EXPECT_EQ(s->parts[0].data, Png());
}

TEST_F(WaylandBoardSwayTest, WrittenContentPastesAndLargePayloadsPassThroughPipes) {
  auto b = OpenBoard();
  ASSERT_TRUE(b);
  clip::Snapshot s;
  s.parts = {clip::Part{"text/plain", Bytes("written by kivo"), "", 0, ""},
             clip::Part{"text/html", Bytes("<b>kivo</b>"), "", 0, ""}};
  ASSERT_TRUE(b->Write(s));
  EXPECT_EQ(displaytest::RunTool({"wl-paste", "-n", "-t", "text/plain"}), "written by kivo");
  EXPECT_EQ(displaytest::RunTool({"wl-paste", "-n", "-t", "text/html"}), "<b>kivo</b>");
  auto list = displaytest::RunTool({"wl-paste", "-l"});
  ASSERT_TRUE(list);
  EXPECT_NE(list->find("text/plain;charset=utf-8"), std::string::npos);

  // 24 MiB each way: far more than a pipe holds, so both sides wait on the
  // other many times.
  std::string big(24 << 20, 0);
  // Every 26 bytes the letters repeat. No power of two is a multiple of 26, so a block of such a
  // size that is lost or swapped shifts the letters and shows in the comparison: 4096 is 157 times
  // 26 and 14 over.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  s.parts = {clip::Part{"text/plain", std::vector<uint8_t>(big.begin(), big.end()), "", 0, ""}};
  ASSERT_TRUE(b->Write(s));
  auto pasted = displaytest::RunTool({"wl-paste", "-n", "-t", "text/plain"});
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 24 MiB.
  EXPECT_TRUE(*pasted == big);

  // One byte is changed so that the copy differs from what the board wrote last. Reading back the
  // board's own earlier text would then fail the comparison.
  big[7] = 'Z';
  ASSERT_TRUE(displaytest::WlCopy(big, "text/plain"));
  auto r = b->Read();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->parts.size(), 1u);
  // With both ends of both ranges given, std::equal compares the lengths as well, so a read cut
  // short does not pass.
  EXPECT_TRUE(std::equal(big.begin(), big.end(), r->parts[0].data.begin(), r->parts[0].data.end()));
}

TEST_F(WaylandBoardSwayTest, OriginalImagesPasteByteForByteWithAPngBeside) {
  auto b = OpenBoard();
  ASSERT_TRUE(b);
  const std::string jpeg = imagepreview::testing::Jpeg(5, 3);
  const std::string gif(reinterpret_cast<const char*>(Gif().data()), Gif().size());
  clip::Snapshot s;
  s.parts = {clip::Part{"image/jpeg", Bytes(jpeg), "", 0, ""}};
  ASSERT_TRUE(b->Write(s));
  EXPECT_EQ(PastedTypes(), "image/png\nimage/jpeg\n");
  EXPECT_EQ(displaytest::RunTool({"wl-paste", "-n", "-t", "image/jpeg"}).value_or("?"), jpeg);
  auto png = displaytest::RunTool({"wl-paste", "-n", "-t", "image/png"});
  ASSERT_TRUE(png);
  ASSERT_GE(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\x05\0\0\0\x03", 8)) << "width and height";
  // Reading it back takes the original, not the PNG made from it.
  auto back = b->Read();
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(Formats(*back), (std::vector<std::string>{"image/jpeg"}));
  EXPECT_EQ(back->parts[0].data, Bytes(jpeg));

  s.parts = {clip::Part{"image/gif", Gif(), "", 0, ""}};
  ASSERT_TRUE(b->Write(s));
  // This GIF does not decode, so no PNG can be made and it is offered by itself, without failing
  // the write.
  EXPECT_EQ(PastedTypes(), "image/gif\n");
  EXPECT_EQ(displaytest::RunTool({"wl-paste", "-n", "-t", "image/gif"}).value_or("?"), gif);
}

TEST_F(WaylandBoardSwayTest, AnOriginalImageReadsBackInItsOwnTypeNotAsThePngMadeBeside) {
  auto b = OpenBoard();
  ASSERT_TRUE(b);
  struct Case {
    const char* mime;
    std::string bytes;
  };
  const Case cases[] = {
      {"image/tiff", imagepreview::testing::Tiff(6, 4)},
      {"image/webp", imagepreview::testing::Webp(6, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime);
    clip::Snapshot s;
    s.parts = {clip::Part{c.mime, Bytes(c.bytes), "", 0, ""}};
    ASSERT_TRUE(b->Write(s));
    EXPECT_EQ(PastedTypes(), "image/png\n" + std::string(c.mime) + "\n");
    auto back = b->Read();
    ASSERT_TRUE(back) << back.error().message();
    // Both the PNG and the original are on offer. The board that wrote them knows that it made the
    // PNG and takes the original, so reading back its own write gives what was written.
    ASSERT_EQ(Formats(*back), std::vector<std::string>{c.mime});
    EXPECT_EQ(back->parts[0].data, Bytes(c.bytes));
    // Another board's read is another program's: it may take the PNG.
    auto other = OpenBoard();
    ASSERT_TRUE(other);
    auto theirs = other->Read();
    ASSERT_TRUE(theirs) << theirs.error().message();
    // This board did not make the PNG, so to it both are plain offers, and it takes the PNG.
    EXPECT_EQ(Formats(*theirs), std::vector<std::string>{"image/png"});
  }
}

// ftyp (heic), an empty meta and a small mdat: the least a HEIC read
// accepts as whole.
std::string Heic() {
  // The literal is split after \x18 because a hex escape takes every hex digit that follows, and
  // the f of ftyp would be one. The sizes at the head of the boxes match the lengths given: 0x18
  // is 24 and 0x0c is 12, 48 bytes in all.
  return std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24) + std::string("\0\0\0\x0cmeta\0\0\0\0", 12) +
         std::string("\0\0\0\x0cmdat\x01\x02\x03\x04", 12);
}

TEST_F(WaylandBoardSwayTest, HistoryItemsInOriginalFormatsCanBeUsed) {
  auto b = OpenBoard();
  ASSERT_TRUE(b);
  testing::BoardLoop l(*b);
  // The service announces what it can write from what the board can.
  const engine::HostCapabilities caps = clipboardintegration::AdapterCapabilities(l.tracked, true);
  EXPECT_EQ(caps.write_formats,
            (std::vector<std::string>{"text/plain", "text/html", "image/png", "image/tiff", "image/jpeg", "image/webp",
                                      "image/gif", "image/heic", "image/heif"}));
  struct Case {
    const char* mime;
    std::string bytes;
  };
  const Case cases[] = {
      {"image/jpeg", imagepreview::testing::Jpeg(6, 4)}, {"image/gif", imagepreview::testing::Gif(6, 4)},
      {"image/webp", imagepreview::testing::Webp(6, 4)}, {"image/tiff", imagepreview::testing::Tiff(6, 4)},
      {"image/heic", Heic()},
  };
  const auto ctx = runtime::Context::Background();
  // Copied before Initialize, so the loop starts from a known clipboard and not from an empty one.
  ASSERT_TRUE(displaytest::WlCopy("before", "text/plain"));
  l.clipboard.Initialize(ctx);
  ASSERT_TRUE(l.clipboard.Ready());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime);
    ASSERT_FALSE(c.bytes.empty());
    const std::string id = std::string("h-") + c.mime;
    // The content is put in the fake engine's history under an id of its own, as "h-image/jpeg".
    // UseHistory then has to fetch it by that id and write it through the board.
    l.engine.history[id] = l.engine.AddContent(c.mime, c.bytes);
    auto st = l.clipboard.UseHistory(ctx, id);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_FALSE(l.engine.reports.empty());
    EXPECT_EQ(l.engine.reports.back().outcome, "applied");
    EXPECT_EQ(displaytest::RunTool({"wl-paste", "-n", "-t", c.mime}).value_or("?"), c.bytes);
    // Nothing the service offered comes back as a copy of its own.
    const size_t changes = l.engine.Changes();
    // The tick looks at a clipboard that holds the item just applied. The count taken before it
    // must stand, or each use of a history item would enter the history again as a new copy.
    l.clipboard.Tick(ctx);
    EXPECT_EQ(l.engine.Changes(), changes);
  }
  // The PNG made beside an original is only for other programs to paste; it must not find its way
  // into the store.
  EXPECT_TRUE(l.Stored("image/png").empty());
  EXPECT_TRUE(l.engine.submitted.empty());
}

TEST_F(WaylandBoardSwayTest, TrackedMarkHoldsUntilAnotherClientCopies) {
  auto b = OpenBoard();
  ASSERT_TRUE(b);
  clipboardintegration::TrackedBoard tracked(*b);
  // Nothing watches yet: Matches reads the clipboard back.
  clip::Snapshot s;
  s.parts = {clip::Part{"text/plain", Bytes("applied on wayland"), "", 0, ""},
             clip::Part{"image/jpeg", Bytes(imagepreview::testing::Jpeg(4, 4)), "", 0, ""}};
  auto mark = ApplyThrough(tracked, s);
  ASSERT_TRUE(mark) << mark.error().message();
  EXPECT_TRUE(tracked.Matches(*mark));
  ASSERT_TRUE(displaytest::WlCopy("copied elsewhere", "text/plain"));
  EXPECT_FALSE(tracked.Matches(*mark));

  // Watching: by the generation, which the board's own writes do not move
  // a second time when the compositor announces them.
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::atomic<int> changes{0};
  std::atomic<bool> closed{false};
  tracked.ClipboardChanges(ctx, [&] { changes++; }, [&] { closed = true; });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !b->ClipboardGeneration().empty(); }, std::chrono::seconds(5)));
  // Only the text part is kept for the repeated writes.
  s.parts.resize(1);
  // The write and its selection event meet on different threads, so one round could pass by luck;
  // twenty give a wrong order more chances to show.
  for (int i = 0; i < 20; ++i) {
    // Counted before the write, since the event may arrive before ApplyThrough returns.
    const int n = changes.load();
    mark = ApplyThrough(tracked, s);
    ASSERT_TRUE(mark) << mark.error().message();
    // It does not matter whether the event has come by now: the generation must be the same before
    // and after it.
    const std::string g = b->ClipboardGeneration();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return changes.load() > n; }, std::chrono::seconds(5))) << i;
    ASSERT_EQ(b->ClipboardGeneration(), g) << "write " << i;
    ASSERT_TRUE(tracked.Matches(*mark)) << "write " << i;
  }
  const int n = changes.load();
  ASSERT_TRUE(displaytest::WlCopy("copied elsewhere again", "text/plain"));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return changes.load() > n; }, std::chrono::seconds(5)));
  EXPECT_FALSE(tracked.Matches(*mark));
  cancel();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return closed.load(); }, std::chrono::seconds(5)));
}

TEST_F(WaylandBoardSwayTest, TheLoopRecordsAPasswordManagersCopyAsABlockAndStoresNothing) {
  auto b = OpenBoard();
  ASSERT_TRUE(b);
  auto manager = OpenBoard();  // the password manager, offering the hint beside its text
  ASSERT_TRUE(manager);
  // On the clipboard before the loop is initialized, so it becomes the baseline, the one text
  // expected in the store further down.
  ASSERT_TRUE(displaytest::WlCopy("before", "text/plain"));
  testing::BoardLoop l(*b);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  // Cancels on every way out, including a failed ASSERT. It is declared after the boards and the
  // loop and so is destroyed before them, which ends the watcher's context before its board goes.
  struct EndWatch {
    std::function<void()> cancel;
    ~EndWatch() { cancel(); }
  } end_watch{cancel};
  // The watcher's generation is the copy id that tells one copy from the
  // next, as in the service.
  l.tracked.ClipboardChanges(ctx, [] {}, [] {});
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !b->ClipboardGeneration().empty(); }, std::chrono::seconds(5)));
  l.clipboard.Initialize(ctx);
  ASSERT_TRUE(l.clipboard.Ready());
  // Makes one copy and lets the loop see it. The tick waits until the generation has moved,
  // because a tick before that would find the old copy id and skip the content. An ASSERT in here
  // leaves only the lambda, not the test.
  const auto copy = [&](const std::function<void()>& write) {
    const std::string before = b->ClipboardGeneration();
    write();
    ASSERT_TRUE(base::testing::WaitUntil([&] { return b->ClipboardGeneration() != before; }, std::chrono::seconds(5)));
    l.clipboard.Tick(ctx);
  };

  copy([&] { ASSERT_TRUE(manager->WriteSecret(TextSnapshot("hunter2"))); });
  // The block is recorded by its reason alone; the checks below make sure that the text itself was
  // neither stored nor submitted.
  EXPECT_EQ(l.engine.capture_blocks, std::vector<std::string>{"password_manager"});
  ASSERT_FALSE(l.engine.observations.empty());
  EXPECT_EQ(l.engine.observations.back().mode, "change");
  EXPECT_EQ(l.engine.observations.back().lease_id, "");
  EXPECT_EQ(l.Stored("text/plain"), std::vector<std::string>{"before"}) << "only the baseline was stored";
  EXPECT_TRUE(l.engine.submitted.empty());

  // An ordinary copy after the blocked one must go through as usual, and as the only submission:
  // the block covers one copy and does not stop the loop.
  copy([&] { ASSERT_TRUE(displaytest::WlCopy("after", "text/plain")); });
  ASSERT_EQ(l.engine.submitted.size(), 1u);
  EXPECT_EQ(l.engine.submitted[0], std::vector<std::string>{"after"});
}

TEST_F(WaylandBoardSwayTest, SelectionChangesAreSignalledAndMoveTheGeneration) {
  auto b = OpenBoard();
  ASSERT_TRUE(b);
  // No watcher runs yet, and an empty generation says that there is nothing to tell copies apart
  // by.
  EXPECT_EQ(b->ClipboardGeneration(), "");
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::atomic<int> changes{0};
  std::atomic<bool> closed{false};
  b->ClipboardChanges(ctx, [&] { changes++; }, [&] { closed = true; });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !b->ClipboardGeneration().empty(); }, std::chrono::seconds(5)));
  const std::string before = b->ClipboardGeneration();
  ASSERT_TRUE(displaytest::WlCopy("first", "text/plain"));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return changes.load() >= 1; }, std::chrono::seconds(5)));
  // Read right after the signal, so the generation has to have moved by the time `changed` is
  // called. A loop woken by the signal would otherwise still see the old value.
  const std::string after = b->ClipboardGeneration();
  EXPECT_NE(after, before);
  auto s = b->Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->copy_id, after);  // stamped, so the loop can skip unchanged content
  cancel();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return closed.load(); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kivo::nativeboard
