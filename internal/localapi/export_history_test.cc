/*
 * Runs Client::ExportHistory against a scripted service and checks both the files on disk and the
 * returned paths or errors. Each test builds a FakeItem, turns it into a request handler with
 * Serve, and gives that to a Fixture whose client does the export into a fresh TestDir. The
 * failure cases matter as much as the successful ones: they check that an export which stops early
 * leaves none of its own files behind and that a repeated export does not disturb the first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"
#include "internal/directory/manifest.h"
#include "internal/localapi/localapi_testutil_test.h"

namespace kivo::api {
namespace {
using namespace testing;
using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;

struct FakeItem {
  std::string json;                 // the item record
  std::map<int, Reply> parts;       // content replies by part index
};

// The handler holds its own copy of the item, so it stays valid after the caller's FakeItem is
// gone. Content requests are answered by part index; every other request gets the item record.
Handler Serve(FakeItem item) {
  return [item](const RecordedRequest& req) {
    auto q = req.target.find("/content?part=");
    if (q != std::string::npos) {
      // The marker "/content?part=" is 14 characters long, so q + 14 is the first digit of the
      // index.
      int i = std::stoi(req.target.substr(q + 14));
      auto it = item.parts.find(i);
      if (it != item.parts.end()) return it->second;
      return JsonReply(404, R"({"error":"no such part","reason":"not_found"})");
    }
    return JsonReply(200, item.json);
  };
}

// A 200 reply that proposes a file name. The name goes into the quoted string unescaped, so a
// caller must write backslashes already doubled.
Reply Named(const std::string& body, const std::string& name) {
  return JsonReply(200, body, {{"Content-Disposition", "attachment; filename=\"" + name + "\""}});
}

std::string Hex(const std::string& s) { return cryptoutil::Sha256Hex(s); }

// Parts 0 and 1 carry no name and fall back to their MIME types; part 2 brings its own, which wins
// over the part-3.bin it would otherwise get.
TEST(ExportHistory, OrdinaryItemPartsGetFallbackNames) {
  FakeItem item{R"({"id":"h","kind":"text","parts":[{"kind":"text","mime":"text/plain"},{"kind":"image","mime":"image/png"},{"kind":"x","mime":"application/x"}]})",
                {{0, JsonReply(200, "hello")}, {1, JsonReply(200, "PNG")}, {2, Named("data", "report final.pdf")}}};
  Fixture f(Serve(item));
  TestDir dir;
  // None of these nested directories exist yet, so the export has to create them.
  std::string dest = dir / "a/b/out";
  auto r = f.client.ExportHistory(Bg(), "h", dest);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<std::string>{"part-1.txt", "part-2.png", "report final.pdf"}));
  EXPECT_EQ(ReadFile(dest + "/part-1.txt"), "hello");
  EXPECT_EQ(ReadFile(dest + "/report final.pdf"), "data");
  EXPECT_EQ(fsutil::testing::ModeOf(dest) & 0777, 0700u);
  EXPECT_EQ(fsutil::testing::ModeOf(dest + "/part-2.png") & 0777, 0600u);

  // A second export into the same place fails on the first existing name
  // and leaves the first export's files as they were.
  auto again = f.client.ExportHistory(Bg(), "h", dest);
  ASSERT_FALSE(again);
  EXPECT_EQ(ReadFile(dest + "/part-1.txt"), "hello");
  EXPECT_TRUE(std::filesystem::exists(dest + "/part-2.png"));
}

// In both halves part 0 is written before part 1 fails, so an untouched directory at the end shows
// that the undo ran.
TEST(ExportHistory, UnsafeNamesAndRefusalsRemoveWhatWasWritten) {
  // The last name reaches the header with two backslashes, which stand for one inside a quoted
  // string.
  for (std::string bad : {"../notes.txt", "a/b", ".", "a\\\\b"}) {
    FakeItem item{R"({"id":"h","kind":"text","parts":[{"mime":"text/plain"},{"mime":"text/plain"}]})",
                  {{0, JsonReply(200, "first")}, {1, Named("x", bad)}}};
    Fixture f(Serve(item));
    TestDir dir;
    auto r = f.client.ExportHistory(Bg(), "h", dir.path());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid export filename");
    EXPECT_FALSE(std::filesystem::exists(dir / "part-1.txt")) << bad;
  }
  // Part 1 has no reply here, so Serve answers 404 and its error text and reason must come through
  // to the caller.
  FakeItem item{R"({"id":"h","kind":"text","parts":[{"mime":"text/plain"},{"mime":"text/plain"}]})",
                {{0, JsonReply(200, "first")}}};
  Fixture f(Serve(item));
  TestDir dir;
  auto r = f.client.ExportHistory(Bg(), "h", dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no such part");
  EXPECT_EQ(ReasonOf(r.error()), "not_found");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The refusal comes before the destination is created, so not even the directory may appear.
TEST(ExportHistory, DirectoryReferenceWritesNothing) {
  Fixture f(Serve({R"({"id":"h","kind":"directory_reference"})", {}}));
  TestDir dir;
  auto r = f.client.ExportHistory(Bg(), "h", dir / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "send the directory reference before exporting its snapshot");
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// The manifest is part 0 and the files are parts 1 and 2, so file numbers in the manifest are one
// lower than their part indexes.
std::string DirItem() {
  return R"({"id":"d","kind":"directory","parts":[{"kind":"manifest","mime":"application/vnd.kivo.directory+json"},{"kind":"file","size":3},{"kind":"file","size":5}]})";
}

// Declares the digests of a and b but fixed sizes of 3 and 5 bytes, so the arguments must have
// those lengths for the manifest to be consistent. Root 0 is a directory tree; root 1 is a single
// file, hence its empty path.
std::string Manifest2(const std::string& a, const std::string& b) {
  return R"({"roots":[{"name":"Photos","directory":true},{"name":"notes.txt","directory":false}],"entries":[)"
         R"({"root":0,"path":"","directory":true},)"
         R"({"root":0,"path":"sub","directory":true},)"
         R"({"root":0,"path":"sub/a.jpg","file":0,"size":3,"sha256":")" + Hex(a) + R"("},)"
         R"({"root":1,"path":"","file":1,"size":5,"sha256":")" + Hex(b) + R"("}]})";
}

TEST(ExportHistory, DirectorySnapshotTreeAndSecondExportRefused) {
  FakeItem item{DirItem(), {{0, JsonReply(200, Manifest2("abc", "notes"))},
                            {1, JsonReply(200, "abc")}, {2, JsonReply(200, "notes")}}};
  Fixture f(Serve(item));
  TestDir dir;
  auto r = f.client.ExportHistory(Bg(), "d", dir.path());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<std::string>{"r0/Photos", "r1/notes.txt"}));
  EXPECT_EQ(ReadFile(dir / "r0/Photos/sub/a.jpg"), "abc");
  EXPECT_EQ(ReadFile(dir / "r1/notes.txt"), "notes");

  // The second run stops because r0 exists, and its cleanup must leave that directory alone.
  auto again = f.client.ExportHistory(Bg(), "d", dir.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(ReadFile(dir / "r0/Photos/sub/a.jpg"), "abc");
}

TEST(ExportHistory, IntegrityFailuresRemoveEveryRoot) {
  // The bodies differ from the manifest in turn by one byte too many, one too few, and the right
  // length with other content. The last fails in root 1 after root 0 is complete, so both roots
  // must still be removed.
  struct Case {
    std::string a, b;
  } cases[] = {{"abcd", "notes"}, {"ab", "notes"}, {"abc", "NOTES"}};
  for (const auto& c : cases) {
    FakeItem item{DirItem(), {{0, JsonReply(200, Manifest2("abc", "notes"))},
                              {1, JsonReply(200, c.a)}, {2, JsonReply(200, c.b)}}};
    Fixture f(Serve(item));
    TestDir dir;
    auto r = f.client.ExportHistory(Bg(), "d", dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "directory export integrity failed") << c.a << c.b;
    EXPECT_FALSE(std::filesystem::exists(dir / "r0"));
    EXPECT_FALSE(std::filesystem::exists(dir / "r1"));
  }
}

TEST(ExportHistory, ManifestProblemsWriteNothing) {
  // The first two items fail on their part list before any content is requested, so their manifest
  // stays empty. The others fail while the manifest is decoded, which also comes before the
  // destination is made.
  struct Case {
    std::string item, manifest, text;
  } cases[] = {
      {R"({"id":"d","kind":"directory","parts":[{"kind":"file","size":1}]})", "", "missing directory manifest"},
      {R"({"id":"d","kind":"directory","parts":[{"mime":"application/vnd.kivo.directory+json"},{"mime":"application/vnd.kivo.directory+json"}]})", "", "duplicate directory manifest"},
      {DirItem(), R"({"roots":[],"entries":[]})", "invalid directory structure"},
      {DirItem(), R"({"roots":[{"name":"x"}],"bogus":1})", "invalid manifest"},
      {DirItem(), Manifest2("abc", "notes") + " {}", "invalid manifest suffix"},
      {DirItem(), std::string(directory::kMaxManifestBytes + 10, ' '), "invalid manifest size"},
  };
  for (const auto& c : cases) {
    Fixture f(Serve({c.item, {{0, JsonReply(200, c.manifest)}}}));
    TestDir dir;
    auto r = f.client.ExportHistory(Bg(), "d", dir / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
}

// The context is cancelled while the first file is being fetched, when both roots already exist.
// The export must report the cancellation and remove them.
TEST(ExportHistory, CancelledBetweenEntriesRemovesRoots) {
  auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
  FakeItem item{DirItem(), {{0, JsonReply(200, Manifest2("abc", "notes"))},
                            {2, JsonReply(200, "notes")}}};
  Handler inner = Serve(item);
  // The init-capture gives the lambda its own copy of cancel, which is a structured binding. inner
  // is captured by reference, so it is declared before the fixture that calls it.
  Fixture f([&, cancel = cancel](const RecordedRequest& req) {
    if (req.target.find("part=1") != std::string::npos) {
      cancel();
      return JsonReply(200, "abc");
    }
    return inner(req);
  });
  TestDir dir;
  auto r = f.client.ExportHistory(ctx, "d", dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(runtime::kCanceled));
  EXPECT_FALSE(std::filesystem::exists(dir / "r0"));
}

}  // namespace
}  // namespace kivo::api
