/*
 * Runs a Clipboard over fake boards and a fake engine to check what a history item becomes when it
 * is used: a staged image file, a text part or a list of file paths. Each such test seeds the
 * engine's content and history, calls Initialize, then UseHistory, and reads the outcome from the
 * board's recorded writes and the engine's reports. In the image tests a TestDir is the temp
 * directory, so a staged file left behind shows up as a nonzero count. DesktopFilePath is tested
 * on its own, with a small resolver for directory references.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/clipboardintegration/clipboard.h"
#include "internal/clipboardintegration/clipboard_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::clipboardintegration {
namespace {

using testing::FakeEngine;
using testing::MemBoard;
using testing::OriginalsBoard;
using testing::Text;

const Ctx kCtx = Ctx::Background();

// The result holds plain pointers to the board and the engine, so both must outlive the Clipboard
// built from it; the tests declare them before it, and they are therefore destroyed after it.
Options MakeOptions(Board& b, Engine& e, const std::string& temp_dir) {
  Options o;
  o.engine = &e;
  o.board = &b;
  o.stage = testing::MemoryStager();
  o.temp_dir = temp_dir;
  return o;
}

// Directories are walked but not counted, so an empty staging directory that remains under `dir`
// still gives 0.
size_t FilesUnder(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::end(it); ++it) {
    n += it->is_regular_file();
  }
  return n;
}

TEST(ClipboardSnapshots, OriginalImageIsStagedPrivatelyAndRemovedAfterTheWrite) {
  fsutil::testing::TestDir tmp;
  OriginalsBoard board;
  board.content = Text("start");
  FakeEngine eng;
  // The space after the last hex escape also ends it; a hex digit there would be read as part of
  // the escape.
  const std::string jpeg = "\xff\xd8\xff\xe0 not really a jpeg";
  eng.history["h1"] = eng.AddContent("image/jpeg", jpeg);
  std::string staged;
  mode_t file_mode = 0, dir_mode = 0;
  std::string staged_bytes;
  // The staged file is gone by the time UseHistory returns, so its path, modes and bytes have to
  // be taken in this hook.
  board.after_write = [&](clip::Snapshot& s) {
    ASSERT_EQ(s.parts.size(), 1u);
    staged = s.parts[0].path;
    struct stat st{};
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    // st_mode also carries the file type, so the mask is needed before comparing: 0100600 for a
    // regular file becomes 0600.
    file_mode = st.st_mode & 0777;
    ASSERT_EQ(::stat(std::filesystem::path(staged).parent_path().c_str(), &st), 0);
    dir_mode = st.st_mode & 0777;
    std::ifstream in(staged, std::ios::binary);
    staged_bytes.assign(std::istreambuf_iterator<char>(in), {});
  };
  Clipboard c(MakeOptions(board, eng, tmp.path()));
  c.Initialize(kCtx);
  ASSERT_TRUE(c.UseHistory(kCtx, "h1").has_value());
  // A failed ASSERT in the hook leaves only the hook, and a hook that never ran leaves `staged`
  // empty; this stops the test before it checks values that were never filled in.
  ASSERT_FALSE(staged.empty());
  EXPECT_TRUE(std::filesystem::path(staged).filename().string().starts_with("kivo-clipboard-apply-"));
  EXPECT_EQ(file_mode, 0600u);
  EXPECT_EQ(dir_mode, 0700u);
  EXPECT_EQ(staged_bytes, jpeg);
  ASSERT_EQ(board.written.size(), 1u);
  EXPECT_EQ(board.written[0].parts[0].size, static_cast<int64_t>(jpeg.size()));
  EXPECT_EQ(board.written[0].parts[0].sha256, cryptoutil::Sha256Hex(jpeg));
  EXPECT_EQ(eng.reports.back().outcome, "applied");
  // The staged file is gone once the write is done.
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_EQ(FilesUnder(tmp.path()), 0u);
}

TEST(ClipboardSnapshots, ImageStreamsThatDoNotMatchTheirSizeAreRefused) {
  struct Case {
    const char* name;
    int64_t declared;
    std::string stream;
    bool reads;  // whether the content is read at all
  };
  const std::string img(100, 'x');
  // The first two rows stream 99 and 101 bytes against a declared 100, which only reading can
  // show. The last two are refused from the declared size alone, before the content is opened,
  // hence `reads` is false.
  const Case cases[] = {
      {"one byte short", 100, std::string(99, 'x'), true},
      {"one byte long", 100, std::string(101, 'x'), true},
      {"empty image", 0, "", false},
      {"over the limit", kMaxStagedImage + 1, img, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsutil::testing::TestDir tmp;
    OriginalsBoard board;
    board.content = Text("start");
    FakeEngine eng;
    const std::string id = eng.AddContent("image/gif", img);
    // The declared size is changed on the stored part while the stream is replaced separately, so
    // the two can disagree in either direction.
    eng.contents[id].parts[0].Size = c.declared;
    eng.read_override = c.stream;
    eng.history["h1"] = id;
    Clipboard clip(MakeOptions(board, eng, tmp.path()));
    clip.Initialize(kCtx);
    auto st = clip.UseHistory(kCtx, "h1");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "could not write the clipboard");
    EXPECT_EQ(eng.reports.back().outcome, "failed");
    EXPECT_EQ(eng.reports.back().error_code, "write_failed");
    EXPECT_EQ(eng.content_reads, c.reads ? 1 : 0);
    // The refusal comes before the board is touched, so the clipboard keeps what it held.
    EXPECT_EQ(board.writes, 0);
    EXPECT_EQ(FilesUnder(tmp.path()), 0u);
    // A failed use must give its lease back too, not just a successful one.
    EXPECT_TRUE(eng.live_leases.empty());
  }
}

TEST(ClipboardSnapshots, OriginalImagesAreSkippedOnABoardThatCannotWriteThem) {
  fsutil::testing::TestDir tmp;
  MemBoard board;
  board.content = Text("start");
  FakeEngine eng;
  eng.history["jpeg"] = eng.AddContent("image/jpeg", "jpeg bytes");
  Clipboard c(MakeOptions(board, eng, tmp.path()));
  c.Initialize(kCtx);
  // The image is the item's only part, so skipping it leaves nothing to write: the use fails and
  // the board is left alone instead of being emptied.
  ASSERT_FALSE(c.UseHistory(kCtx, "jpeg").has_value());
  EXPECT_EQ(board.writes, 0);
  EXPECT_EQ(eng.reports.back().error_code, "write_failed");

  // Beside a text, only the text is written.
  const std::string id = eng.AddContent("text/plain", "caption");
  // `parts` and `bytes` are filled in step, so the added part needs its own entry in both; the
  // declared 10 is the length of "jpeg bytes".
  eng.contents[id].parts.push_back({"p1", "representation", "image/jpeg", "", 10, false});
  eng.contents[id].bytes.push_back("jpeg bytes");
  eng.history["both"] = id;
  ASSERT_TRUE(c.UseHistory(kCtx, "both").has_value());
  ASSERT_EQ(board.written.size(), 1u);
  ASSERT_EQ(board.written[0].parts.size(), 1u);
  EXPECT_EQ(board.written[0].parts[0].format, "text/plain");
}

TEST(ClipboardSnapshots, DesktopFilePaths) {
  const auto b64 = [](std::string_view s) { return encoding::Base64UrlEncode(s); };
  // Knows a single reference and fails on the rest. Its error text "bad" must not reach the
  // caller, who gets "invalid directory reference" instead.
  DirectoryResolver resolve = [](std::string_view ref) -> Result<std::string> {
    if (ref == "directory-source:good") return std::string("/home/u/Pictures");
    return Fail(Error::New("bad"));
  };
  struct Case {
    std::string ref;
    std::string want;  // empty: the error below
    std::string error;
  };
  // A reference that decodes well is still refused when the path is relative, as with
  // "relative/a.pdf". Padding is refused as well: "/x" is 2 bytes and encodes to 3 characters, and
  // the row with "=" added has to fail.
  const Case cases[] = {
      {"/home/u/file.txt", "/home/u/file.txt", ""},
      {"desktop-received:" + b64("/home/u/Downloads/a.pdf"), "/home/u/Downloads/a.pdf", ""},
      {"desktop-received:" + b64("relative/a.pdf"), "", "invalid desktop file reference"},
      {"desktop-received:***", "", "invalid desktop file reference"},
      {"desktop-received:" + b64("/x") + "=", "", "invalid desktop file reference"},
      {"relative/path", "", "invalid desktop file reference"},
      {"", "", "invalid desktop file reference"},
      {"directory-source:good", "/home/u/Pictures", ""},
      {"directory-source:bad", "", "invalid directory reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto p = DesktopFilePath(c.ref, resolve);
    // An empty `want` marks a row that must fail, so the table cannot express success with an
    // empty path.
    if (c.want.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Text(), c.error);
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().Text();
      EXPECT_EQ(*p, c.want);
    }
  }
}

// A fake engine that can also name directories. With `refs` empty the Clipboard falls back to
// DirectoryPaths, and path_calls tells whether it did.
class DirectoryEngine : public FakeEngine, public DirectoryReferencesEngine, public DirectoryPathsEngine {
 public:
  Result<std::vector<std::string>> DirectoryReferences(const Ctx&, const std::string&) override { return refs; }
  Result<std::vector<std::string>> DirectoryPaths(const Ctx&, const std::string&) override {
    ++path_calls;
    return std::vector<std::string>{"/materialised/tree"};
  }
  std::vector<std::string> refs;
  int path_calls = 0;
};

TEST(ClipboardSnapshots, DirectoryContentIsWrittenAsItsRootPathsAndHeld) {
  for (bool with_refs : {true, false}) {
    SCOPED_TRACE(with_refs);
    MemBoard board;
    board.content = Text("start");
    DirectoryEngine eng;
    // One plain path with a trailing slash and one encoded reference, so both forms pass through
    // the same conversion.
    if (with_refs) eng.refs = {"/home/u/Projects/", "desktop-received:" + encoding::Base64UrlEncode("/home/u/In/b")};
    const std::string id = eng.AddContent(std::string(kDirectoryPayloadMime), "{}");
    eng.history["d"] = id;
    Options o;
    o.engine = &eng;
    o.board = &board;
    o.stage = [](const clip::Snapshot& s) -> Result<StagedInput> {
      // Files are taken by path here: one representation naming them.
      auto in = std::make_shared<engine::content::ContentInput>();
      // The reader is built from a view, and static storage keeps these bytes alive after the
      // lambda has returned.
      static const std::string kPaths = "paths";
      auto r = std::make_shared<wire::MemoryReader>(std::string_view(kPaths));
      in->Representations.push_back({"text/uri-list", static_cast<int64_t>(kPaths.size()), r.get()});
      (void)s;
      // StagedInput gets a raw pointer to the input, which in turn holds a raw pointer to the
      // reader. This pair owns both; without it they would be destroyed on return.
      auto keep = std::make_shared<std::pair<decltype(in), decltype(r)>>(in, r);
      return StagedInput{in.get(), keep};
    };
    Clipboard c(std::move(o));
    c.Initialize(kCtx);
    ASSERT_TRUE(c.UseHistory(kCtx, "d").has_value());
    ASSERT_EQ(board.written.size(), 1u);
    const auto& files = board.written[0].files;
    if (with_refs) {
      ASSERT_EQ(files.size(), 2u);
      EXPECT_EQ(files[0].path, "/home/u/Projects/");
      // The trailing slash stays in the path but must not produce an empty name.
      EXPECT_EQ(files[0].name, "Projects");
      EXPECT_EQ(files[1].path, "/home/u/In/b");
      EXPECT_EQ(eng.path_calls, 0);
    } else {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].path, "/materialised/tree");
      EXPECT_EQ(eng.path_calls, 1);
    }
    // The ticket's lease stays held while the clipboard shows the files...
    EXPECT_EQ(eng.live_leases.size(), 1u);
    // ...and goes once the clipboard shows something else.
    board.content = Text("other");
    // Assigning the content tells the Clipboard nothing; it is Tick that notices the change and
    // lets the lease go, so it has to run after the assignment.
    c.Tick(kCtx);
    EXPECT_TRUE(eng.live_leases.empty());
  }
}

}  // namespace
}  // namespace kivo::clipboardintegration
