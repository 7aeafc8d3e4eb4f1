/*
 * Drives the clipboard PUT over HTTP against a test server and a fake backend. Each test builds
 * its own pair, sends requests and compares the reply with what the backend recorded and what is
 * left in the staging directory. Idempotency records live in the server, so steps within one test
 * depend on the order in which keys were used and on the backend state set just before.
 */
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/service/internal/extapi/extapi_testutil_test.h"

namespace kivo::extapi {
namespace {

using testing::Do;
using testing::ExtServer;
using testing::TestBackend;

// Each pair is the text after "form-data; " and the part's content. Parts carry no Content-Type,
// so staged files get the fallback type. The boundary must match the one in kForm.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [disposition, content] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

const std::string kForm = "Content-Type: multipart/form-data; boundary=XyZ\r\n";

// Looks for the "upload-" prefix that ReadMultipart gives its directories; changing that prefix
// there would make this check pass for nothing.
bool NoUploadsLeft(const ExtServer& s) {
  for (const auto& e : std::filesystem::directory_iterator(s.staging.path())) {
    if (e.path().filename().string().starts_with("upload-")) return false;
  }
  return true;
}

// One table covers the refusals per body type. The two long texts sit on either side of the limit,
// 4 << 20 = 4194304 bytes, to pin it as inclusive.
TEST(Writes, BodyFormsAndLimits) {
  TestBackend b;
  ExtServer s(b);
  const std::string text = "Content-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    std::string name, headers, body;
    int status;
    std::string reason;
  } cases[] = {
      {"text at the limit", text, std::string(4194304, 'a'), 200, ""},
      {"text past the limit", text, std::string(4194305, 'a'), 413, "limit_exceeded"},
      {"empty text", text, "", 400, "invalid_argument"},
      {"bad utf-8", text, "\xff", 400, "invalid_argument"},
      {"html body", "Content-Type: text/html\r\n", "<b>", 415, "unsupported"},
      {"two types", text + text, "x", 415, "unsupported"},
      {"json png only", "Content-Type: application/json\r\n", R"({"png":"UE5H"})", 200, ""},
      {"json empty", "Content-Type: application/json\r\n", R"({"text":"","html":""})", 400, "invalid_argument"},
      {"json two values", "Content-Type: application/json\r\n", R"({"text":"a"}{"text":"b"})", 400, "invalid_argument"},
      {"json extra key", "Content-Type: application/json\r\n", R"({"text":"a","x":1})", 400, "invalid_argument"},
      {"mode only", kForm, Multipart({{"name=\"mode\"", "sync"}}), 400, "invalid_argument"},
      {"bad file name", kForm, Multipart({{"name=\"file\"; filename=\"..\"", "x"}}), 400, "invalid_argument"},
      {"long file name", kForm, Multipart({{"name=\"file\"; filename=\"" + std::string(256, 'n') + "\"", "x"}}), 400, "invalid_argument"},
  };
  for (const auto& c : cases) {
    auto r = Do(s, "PUT", "/ext/v1/clipboard", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.Reason(), c.reason) << c.name;
    }
    // Can be checked at once, without waiting, because the handler destroys the Upload before it
    // sends the reply. It runs for failures too, where a part may have been half handled.
    EXPECT_TRUE(NoUploadsLeft(s)) << c.name;
  }
  // A declared length past the limit is refused before anything is read.
  auto declared = testing::Raw(s.port, "PUT /ext/v1/clipboard HTTP/1.1\r\nHost: " + s.Host() +
                                           "\r\nAuthorization: Bearer " + testing::kToken +
                                           "\r\n" + text + "Content-Length: 4194305\r\n\r\n");
  // Only the headers are sent, so a server that waited for the body could not give this answer.
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, R"({"error":"Request Entity Too Large","reason":"limit_exceeded"})" "\n");
  auto html = Do(s, "PUT", "/ext/v1/clipboard", "Content-Type: application/json\r\n",
                 R"({"text":"t","html":"<i>h</i>"})");
  ASSERT_EQ(html.status, 200);
  ASSERT_EQ(b.last_content.representations.size(), 2u);
  // Text is added before html, so index 1 must be the html.
  EXPECT_EQ(b.last_content.representations[1].mime, "text/html");
}

TEST(Writes, MultipartFilesAreStagedAndCleanedUp) {
  TestBackend b;
  ExtServer s(b);
  std::vector<std::pair<std::string, std::string>> parts;
  // Twenty files is exactly the maximum. The sync field comes last to show that options may follow
  // the files.
  for (int i = 0; i < 20; ++i) {
    parts.push_back({"name=\"file\"; filename=\"f" + std::to_string(i) + ".txt\"", "body " + std::to_string(i)});
  }
  parts.push_back({"name=\"sync\"", "false"});
  auto ok = Do(s, "PUT", "/ext/v1/clipboard", kForm, Multipart(parts));
  ASSERT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(b.staged.size(), 20u);
  EXPECT_EQ(b.staged[7], "body 7");
  EXPECT_EQ(b.last_content.files[0].mime, "application/octet-stream");
  EXPECT_TRUE(NoUploadsLeft(s));
  // With one file more in front, the file refused is the last, f19. By then twenty are on disk, so
  // the cleanup check that follows covers a directory with content.
  parts.insert(parts.begin(), {"name=\"file\"; filename=\"extra\"", "x"});
  EXPECT_EQ(Do(s, "PUT", "/ext/v1/clipboard", kForm, Multipart(parts)).Reason(), "limit_exceeded");
  EXPECT_TRUE(NoUploadsLeft(s));
  // Both places say "sync", so the refusal is for the duplication and not for a disagreement.
  auto twice = Do(s, "PUT", "/ext/v1/clipboard?mode=sync", kForm,
                  Multipart({{"name=\"mode\"", "sync"}, {"name=\"file\"; filename=\"a\"", "x"}}));
  EXPECT_EQ(twice.Reason(), "invalid_argument") << "mode in the query and the form";
  // The value must be lower case; there is no case folding.
  EXPECT_EQ(Do(s, "PUT", "/ext/v1/clipboard?sync=TRUE", "Content-Type: text/plain\r\n", "x").status, 400);
}

TEST(Writes, ModesAndIdempotency) {
  TestBackend b;
  ExtServer s(b);
  const std::string text = "Content-Type: text/plain\r\n";
  auto sys = Do(s, "PUT", "/ext/v1/clipboard", text, "a");
  // With no mode given, "auto" picks system while the backend reports the clipboard available, and
  // sync once it does not. An explicit system request then fails instead of falling back.
  EXPECT_NE(sys.body.find(R"("mode":"system")"), std::string::npos) << sys.body;
  b.available = false;
  auto sync = Do(s, "PUT", "/ext/v1/clipboard", text, "a");
  EXPECT_NE(sync.body.find(R"("mode":"sync")"), std::string::npos) << sync.body;
  EXPECT_EQ(Do(s, "PUT", "/ext/v1/clipboard?mode=system", text, "a").Reason(), "clipboard_unavailable");

  // A replayed success is the same reply, written once.
  int before = b.writes;
  auto k1 = Do(s, "PUT", "/ext/v1/clipboard", text + "Idempotency-Key: k1\r\n", "same");
  auto k1b = Do(s, "PUT", "/ext/v1/clipboard", text + "Idempotency-Key: k1\r\n", "same");
  EXPECT_EQ(k1.status, 200);
  // The reply contains a random client_write_id, so equal bodies prove that the stored reply was
  // returned and not a second write made. The counter confirms it.
  EXPECT_EQ(k1.body, k1b.body);
  EXPECT_EQ(b.writes, before + 1);
  // The same key with another body has another digest, which gives a conflict instead of the old
  // reply.
  EXPECT_EQ(Do(s, "PUT", "/ext/v1/clipboard", text + "Idempotency-Key: k1\r\n", "other").Reason(), "conflict");
  // c2 85 is U+0085, a control character that is valid UTF-8, so this reaches the control check
  // and not the encoding check.
  EXPECT_EQ(Do(s, "PUT", "/ext/v1/clipboard", text + "Idempotency-Key: a\xc2\x85\r\n", "x").Reason(),
            "invalid_argument");

  // A transient failure is not replayed: the retry the key exists for works.
  b.write = [](const ContentInput&, const std::string&, bool, const std::string&) -> Result<WriteResult> {
    return Fail(Error::Coded("unavailable", "adapter gone"));
  };
  EXPECT_EQ(Do(s, "PUT", "/ext/v1/clipboard", text + "Idempotency-Key: k2\r\n", "t").status, 503);
  b.write = nullptr;
  // The 503 removed the record, so the same key starts a fresh write and reaches the working
  // backend.
  EXPECT_EQ(Do(s, "PUT", "/ext/v1/clipboard", text + "Idempotency-Key: k2\r\n", "t").status, 200);

  // A deterministic refusal of the request is replayed.
  b.write = [](const ContentInput&, const std::string&, bool, const std::string&) -> Result<WriteResult> {
    return Fail(Error::Coded("invalid_argument", "bad content"));
  };
  EXPECT_EQ(Do(s, "PUT", "/ext/v1/clipboard", text + "Idempotency-Key: k3\r\n", "t").status, 400);
  b.write = nullptr;
  before = b.writes;
  // The backend would accept the content by now, so a 400 can only come from the stored outcome.
  // The unchanged write count shows that the backend was not called.
  EXPECT_EQ(Do(s, "PUT", "/ext/v1/clipboard", text + "Idempotency-Key: k3\r\n", "t").status, 400);
  EXPECT_EQ(b.writes, before);

  // A system write whose clip was not stored is not reported as success.
  b.available = true;
  b.write = [](const ContentInput&, const std::string&, bool, const std::string&) -> Result<WriteResult> {
    // The non-zero sequence shows that the disposition alone decides the failure.
    return WriteResult{"failed", 7};
  };
  auto failed = Do(s, "PUT", "/ext/v1/clipboard?mode=system", text, "t");
  EXPECT_EQ(failed.status, 500);
}

// Fills the table with 1024 different keys, key0 to key1023. Completed records count until they
// expire, so the next new key is refused, while key5 is found before the limit is tested and still
// gets its reply.
TEST(Writes, RecordLimit) {
  TestBackend b;
  ExtServer s(b);
  const std::string text = "Content-Type: text/plain\r\n";
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(Do(s, "PUT", "/ext/v1/clipboard", text + "Idempotency-Key: key" + std::to_string(i) + "\r\n", "x").status, 200);
  }
  EXPECT_EQ(Do(s, "PUT", "/ext/v1/clipboard", text + "Idempotency-Key: new\r\n", "x").Reason(), "resource_exhausted");
  EXPECT_EQ(Do(s, "PUT", "/ext/v1/clipboard", text + "Idempotency-Key: key5\r\n", "x").status, 200);
}

}  // namespace
}  // namespace kivo::extapi
