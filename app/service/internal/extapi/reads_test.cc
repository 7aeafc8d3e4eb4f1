/*
 * Drives GET requests through a test server and compares status, headers and body with a clipboard
 * snapshot set up in memory. The HTTP tests fill a TestBackend, put an ExtServer over it and may
 * change the backend afterwards, because the next GET reads its current state. A listing gives the
 * index that a later request for one part uses, so the tests pin down both the listing and the
 * numbering. The last test calls the naming helpers directly, without a server.
 */
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "app/service/internal/extapi/naming.h"
#include "app/service/internal/extapi/extapi_testutil_test.h"

namespace kivo::extapi {
namespace {

using testing::Do;
using testing::ExtServer;
using testing::TestBackend;

// The format string comes back as the part's "mime" in the listing. The bytes are copied without a
// terminating zero, so "hello" is listed with size 5.
clip::Part TextPart(std::string format, std::string text) {
  clip::Part p;
  p.format = std::move(format);
  p.data.assign(text.begin(), text.end());
  return p;
}

TEST(Reads, VersionStaysWhileUnchangedAndMovesOnChangeOrWrite) {
  TestBackend b;
  // The id stays "c1" when the parts are replaced below, so the new tag has to come from the
  // changed content.
  b.snapshot.copy_id = "c1";
  b.snapshot.parts = {TextPart("text/plain", "hello")};
  ExtServer s(b);
  auto r1 = Do(s, "GET", "/ext/v1/clipboard");
  auto r2 = Do(s, "GET", "/ext/v1/clipboard");
  ASSERT_EQ(r1.status, 200);
  EXPECT_EQ(r1.Header("ETag"), r2.Header("ETag"));
  EXPECT_NE(r1.body.find(R"("parts":[{"index":0,"kind":"representation","mime":"text/plain","size":5}])"),
            std::string::npos) << r1.body;
  b.snapshot.parts = {TextPart("text/plain", "changed")};
  auto r3 = Do(s, "GET", "/ext/v1/clipboard");
  EXPECT_NE(r3.Header("ETag"), r1.Header("ETag"));
  // A published external write: the next view takes its number.
  uint64_t seq = s.handler->Publish(Change{"system", "", "external", "ext-ABC", {}});
  // The snapshot is the same as for r3, yet the tag moves: it is now the number Publish returned,
  // in double quotes.
  auto r4 = Do(s, "GET", "/ext/v1/clipboard");
  EXPECT_EQ(r4.Header("ETag"), "\"" + std::to_string(seq) + "\"");
}

TEST(Reads, Negotiation) {
  TestBackend b;
  b.snapshot.parts = {TextPart("text/plain", "hi"), TextPart("text/html", "<b>hi</b>"),
                      TextPart("image/png", "PNG")};
  ExtServer s(b);
  struct Case {
    std::string accept;
    int status;
    std::string type, body;
  } cases[] = {
      {"", 200, "application/json", ""},
      {"text/plain", 200, "text/plain", "hi"},
      {"text/html", 406, "application/json", ""},
      {"*/*", 200, "application/json", ""},
      {"application/json;q=0, */*", 200, "text/plain", "hi"},
      {"text/plain;q=0.5, image/*", 200, "image/png", "PNG"},
      {"text/plain;q=2", 406, "application/json", ""},
  };
  for (const auto& c : cases) {
    auto r = Do(s, "GET", "/ext/v1/clipboard", c.accept.empty() ? "" : "Accept: " + c.accept + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.accept;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.accept;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.accept;
    }
    // Parts that came from the snapshot's representations carry no file name, so no attachment
    // header may appear.
    EXPECT_EQ(r.Header("Content-Disposition"), "") << c.accept;
  }
}

// An empty clipboard is a state with its own tag, not an error: 204 plus an ETag. "If-Match: *"
// needs something to exist and so fails here, while the tag just received still matches and gives
// 204 again.
TEST(Reads, EmptyClipboardAndIfMatch) {
  TestBackend b;
  ExtServer s(b);
  auto r = Do(s, "GET", "/ext/v1/clipboard");
  EXPECT_EQ(r.status, 204);
  std::string tag = r.Header("ETag");
  EXPECT_FALSE(tag.empty());
  EXPECT_EQ(Do(s, "GET", "/ext/v1/clipboard/parts/0", "If-Match: *\r\n").Reason(), "clipboard_changed");
  EXPECT_EQ(Do(s, "GET", "/ext/v1/clipboard/parts/0", "If-Match: " + tag + "\r\n").status, 204);
  // Unavailable differs from empty: asking for the system source now gives an error reason instead
  // of 204.
  b.available = false;
  EXPECT_EQ(Do(s, "GET", "/ext/v1/clipboard?source=system").Reason(), "clipboard_unavailable");
}

TEST(Reads, PartIndexesAndFiles) {
  fsutil::testing::TestDir dir;
  fsutil::testing::WriteFile(dir / "a.txt", "file body");
  ASSERT_EQ(::symlink((dir / "a.txt").c_str(), (dir / "link").c_str()), 0);
  TestBackend b;
  b.snapshot.parts = {TextPart("text/plain", "x")};
  // Size 9 is the length of "file body". The link, the directory and the relative path are left
  // out and use up no index, so the list is 0 for the text, 1 for a.txt, 2 for "bad:name" and 3
  // for "ünï.txt".
  b.snapshot.files = {{"a.txt", dir / "a.txt", 9, false},
                      {"link", dir / "link", 9, false},
                      {"dir", dir.path(), 0, true},
                      {"rel", "relative.txt", 1, false},
                      {"bad:name", dir / "a.txt", 9, false},
                      {"ünï.txt", dir / "a.txt", 9, false}};
  ExtServer s(b);
  auto view = Do(s, "GET", "/ext/v1/clipboard");
  EXPECT_NE(view.body.find(R"({"index":1,"kind":"file","name":"a.txt","mime":"application/octet-stream","size":9})"),
            std::string::npos) << view.body;
  EXPECT_EQ(view.body.find("link"), std::string::npos) << "symbolic links are not listed";
  // The colon makes "bad:name" an invalid file name, so the file is still offered but under a
  // substitute name.
  EXPECT_NE(view.body.find(R"("name":"file-3")"), std::string::npos) << view.body;
  // An index must be written in plain decimal form: "01" and "+1" are refused although part 1
  // exists, and 9 lies past the last index, 3.
  for (const char* bad : {"01", "+1", "-1", "9"}) {
    EXPECT_EQ(Do(s, "GET", std::string("/ext/v1/clipboard/parts/") + bad).status, 404) << bad;
  }
  auto part = Do(s, "GET", "/ext/v1/clipboard/parts/1");
  EXPECT_EQ(part.status, 200);
  EXPECT_EQ(part.body, "file body");
  EXPECT_EQ(part.Header("Content-Disposition"), "attachment; filename=a.txt");
  EXPECT_EQ(Do(s, "GET", "/ext/v1/clipboard/parts/2").Header("Content-Disposition"),
            "attachment; filename=file-3");
  // A name outside ASCII uses the extended parameter with percent-encoded UTF-8: ü becomes %C3%BC,
  // ï becomes %C3%AF and the n stays as it is.
  EXPECT_EQ(Do(s, "GET", "/ext/v1/clipboard/parts/3").Header("Content-Disposition"),
            "attachment; filename*=utf-8''%C3%BCn%C3%AF.txt");
}

TEST(Reads, SourceAndRefRules) {
  TestBackend b;
  engine::ReceivedContent dirent;
  dirent.receipt_id = "r-1";
  // The directory entry takes index 0 but is hidden from the listing, and notes.txt keeps index 1.
  // Received parts are thus not renumbered, unlike the skipped local files in the test above.
  dirent.content.parts = {{"representation", "application/vnd.kivo.directory+json", "", 10},
                          {"file", "text/plain", "notes.txt", 4}};
  b.received = {dirent};
  ExtServer s(b);
  EXPECT_EQ(Do(s, "GET", "/ext/v1/clipboard?source=auto&ref=r-1").status, 400);
  EXPECT_EQ(Do(s, "GET", "/ext/v1/clipboard?source=bogus").status, 400);
  // The same request that just gave 400 now succeeds: with the system clipboard unavailable,
  // "auto" resolves to the received content, where a ref has a meaning.
  b.available = false;
  auto r = Do(s, "GET", "/ext/v1/clipboard?source=auto&ref=r-1");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("source":"received","ref":"r-1")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"({"index":1,"kind":"file","name":"notes.txt","mime":"text/plain","size":4})"),
            std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("directory"), std::string::npos);
}

TEST(Naming, FileNamesAndTypes) {
  EXPECT_TRUE(ValidFilename("report.pdf"));
  // "a..b" is refused even though it holds no separator. "\xc2\x85" is the UTF-8 form of the
  // control character U+0085, and "\xff" can't occur in UTF-8 at all.
  for (const char* bad : {"", ".", "..", "a..b", "a/b", "a\\b", "a:b", "a\tb", "\xc2\x85x", "\xff"}) {
    EXPECT_FALSE(ValidFilename(bad)) << bad;
  }
  // Parameters are dropped and the type is lower-cased. The internal directory type and text that
  // is no media type both fall back to octet-stream.
  EXPECT_EQ(SafeFileMime("Text/Plain; charset=utf-8"), "text/plain");
  EXPECT_EQ(SafeFileMime("application/vnd.kivo.directory+json"), "application/octet-stream");
  EXPECT_EQ(SafeFileMime("nonsense"), "application/octet-stream");
  // The space forces quotes, while a plain name such as a.txt goes out bare.
  EXPECT_EQ(AttachmentDisposition("my file.txt"), "attachment; filename=\"my file.txt\"");
}

}  // namespace
}  // namespace kivo::extapi
