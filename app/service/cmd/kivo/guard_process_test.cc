// The sensitive-content guard in the real service: clips handed in with
// `kivo send` are kept out of the history (or out of sync, or given an
// expiry) by the guard, and the audit trail names the reason.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/run_process_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::cli {
namespace {

using fsutil::testing::TestDir;
using nlohmann::json;

const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n";
const std::string kToken = "deploy with ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";

// The body of a request on the service's socket (empty when it cannot be
// read).
std::string Request(const std::string& sock, const std::string& method, const std::string& path,
                    const std::string& body = "") {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: kivo\r\nConnection: close\r\n";
    if (method != "GET") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      char buf[4096];
      while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  auto at = got.find("\r\n\r\n");
  if (at == std::string::npos) return {};
  std::string head = got.substr(0, at), rest = got.substr(at + 4);
  if (head.find("chunked") == std::string::npos) return rest;
  std::string plain;
  for (size_t pos = 0;;) {
    size_t eol = rest.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t len = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
    if (len == 0) break;
    plain += rest.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  return plain;
}

std::string Get(const std::string& sock, const std::string& path) { return Request(sock, "GET", path); }

class GuardService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(profile_);
    fsutil::testing::WriteFile(profile_ + "/cli-migration.json", R"({"status":"complete","outcome":"fresh"})");
  }
  void Start(const std::string& config = "") {
    if (!config.empty()) fsutil::testing::WriteFile(profile_ + "/config.toml", config);
    kivod_ = std::make_unique<kivod::testing::Kivod>(home_, std::vector<std::string>{});
    ASSERT_TRUE(kivod::testing::WaitForFile(profile_ + "/kivo.sock")) << kivod_->Stderr();
  }
  void TearDown() override {
    if (kivod_) {
      kivod_->Signal(SIGTERM);
      EXPECT_EQ(kivod_->Wait(), 0) << kivod_->Stderr();
    }
  }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", home_.path()},           {"XDG_CONFIG_HOME", home_ / ".config"},
            {"XDG_DATA_HOME", home_ / ".local/share"}, {"XDG_STATE_HOME", home_ / ".local/state"},
            {"KIVO_HOME", ""},                {"KIVO_SOCK", ""},
            {"KIVO_PROFILE", ""},             {"NO_COLOR", "1"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
  testing::ProcessResult Kivo(const std::vector<std::string>& args, const std::string& input = "") {
    return testing::RunProgram(KIVO_CLI_BINARY, args, Env(), input);
  }
  void Send(const std::string& text) {
    auto r = Kivo({"send", "--to", "all"}, text);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  json History() { return json::parse(Kivo({"history", "list", "--json", "-n", "50"}).out); }
  // The newest audit trace with its steps.
  json NewestTrace() {
    const std::string sock = profile_ + "/kivo.sock";
    json list = json::parse(Get(sock, "/v1/audit/traces"), nullptr, false);
    if (!list.is_object() || list["traces"].empty()) return {};
    json newest = list["traces"][0];
    for (const auto& t : list["traces"])
      if (t["created_ms"] > newest["created_ms"]) newest = t;
    return json::parse(Get(sock, "/v1/audit/traces/" + newest["trace_id"].get<std::string>()), nullptr, false);
  }
  static json GuardStep(const json& trace) {
    for (const auto& s : trace["steps"])
      if (s.value("actor_id", "") == "builtin.security") return s;
    return {};
  }
  TestDir home_;
  std::string profile_ = home_ / (".config/" + localpaths::BaseDirName());
  std::unique_ptr<kivod::testing::Kivod> kivod_;
};

TEST_F(GuardService, APrivateKeyIsBlockedByDefaultAndTheAuditSaysWhy) {
  Start();
  Send(kKey);
  EXPECT_TRUE(History().empty());
  json trace = NewestTrace();
  ASSERT_TRUE(trace.is_object()) << trace;
  EXPECT_EQ(trace["trace"]["primary_reason"], "private_key") << trace;
  EXPECT_EQ(trace["trace"]["impact"], "blocked") << trace;
  EXPECT_EQ(trace["trace"]["stages"]["commit"], "blocked") << trace;
  json step = GuardStep(trace);
  EXPECT_EQ(step["status"], "blocked") << trace;
  EXPECT_EQ(step["reason_code"], "private_key") << trace;
  EXPECT_EQ(step["type"], "processor.guard") << trace;
  // The guard blocks sync when it fails, whatever the global policy.
  EXPECT_EQ(step["meta"]["on_error_policy"], "block_sync") << trace;

  // An ordinary text passes untouched.
  Send("lunch at noon?");
  json h = History();
  ASSERT_EQ(h.size(), 1u) << h;
  EXPECT_EQ(h[0]["tags"], json::array({"builtin:text"})) << h;
  EXPECT_EQ(h[0]["expires_at_ms"], 0) << h;
  // With the service's own logging, the guard is no longer missing.
  const std::string err = kivod_->Stderr();
  EXPECT_EQ(err.find("\"plugin_id\":\"builtin.security\""), std::string::npos) << err;
}

TEST_F(GuardService, BlockSyncAndExpireKeepTheClipLocallyWithTheTag) {
  struct Case {
    std::string security, text, reason;  // the audit's name of the guard's category
    int64_t expiry_ms;  // 0: none
  };
  const Case cases[] = {
      {"mode = \"block_sync\"\ntag = \"secret\"\n", kToken, "api_token", 0},
      {"mode = \"expire\"\nexpire_seconds = 60\ntag = \"secret\"\ncustom_keywords = [\" Project Falcon \"]\n",
       "minutes of the PROJECT FALCON call", "custom_keyword", 60000},
  };
  size_t kept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security);
    Start("[plugins]\non_error = \"continue\"\n[plugins.instances.\"builtin.security\".security]\n" + c.security);
    Send(c.text);
    json h = History();  // newest first
    ASSERT_EQ(h.size(), ++kept) << h;
    // The guard's tag beside the classifier's, in the history's sorted order.
    EXPECT_EQ(h[0]["tags"], json::array({"builtin:text", "secret"})) << h;
    EXPECT_EQ(h[0]["sync_state"], "not_requested") << h;
    if (c.expiry_ms == 0) {
      EXPECT_EQ(h[0]["expires_at_ms"], 0) << h;
    } else {
      EXPECT_EQ(h[0]["expires_at_ms"].get<int64_t>() - h[0]["created_at_ms"].get<int64_t>(), c.expiry_ms) << h;
    }
    EXPECT_EQ(Kivo({"history", "show"}).out, c.text);
    json step = GuardStep(NewestTrace());
    EXPECT_EQ(step["reason_code"], c.reason) << step;
    EXPECT_EQ(step["meta"]["sync"], false) << step;
    EXPECT_EQ(step["meta"]["on_error_policy"], "block_sync") << step;
    kivod_->Signal(SIGTERM);
    ASSERT_EQ(kivod_->Wait(), 0) << kivod_->Stderr();
    kivod_.reset();
  }
}

TEST_F(GuardService, BadSecuritySettingsAreRefusedWithTheGuardsMessage) {
  struct Case {
    std::string security, message;
  };
  const Case cases[] = {
      {"mode = \"Block\"\n", "plugins.instances.\"builtin.security\": mode must be block, block_sync or expire"},
      {"expire_seconds = 9\n", "plugins.instances.\"builtin.security\": expire_seconds must be between 10 and 86400"},
      {"custom_patterns = [\"(unclosed\"]\n", "plugins.instances.\"builtin.security\": builtin.security: invalid option"},
  };
  for (const auto& c : cases) {
    fsutil::testing::WriteFile(profile_ + "/config.toml",
                               "[plugins.instances.\"builtin.security\".security]\n" + c.security);
    kivod::testing::Kivod k(home_, {});
    ASSERT_NE(k.Wait(), 0);
    EXPECT_NE(k.Stderr().find(c.message), std::string::npos) << k.Stderr();
  }
}

// The classifier tags what the service keeps: the kind, the shape of a
// whole text, links, and the user's own rules; bad rules stop the service
// with the classifier's message.
TEST_F(GuardService, TheClassifierTagsKeptClips) {
  Start(
      "[plugins.instances.\"builtin.classify\"]\n"
      "enabled_optional_tags = [\"builtin:json\"]\n"
      "[[plugins.instances.\"builtin.classify\".rules]]\n"
      "pattern = \"(?i)kiv-[0-9]+\"\n"
      "tag = \"issue\"\n");
  struct Case {
    std::string text;
    json tags;  // in the history's sorted order
  };
  const Case cases[] = {
      {"#FF8800", {"builtin:color", "builtin:text"}},
      {"see https://example.org about KIV-12", {"builtin:link", "builtin:text", "issue"}},
      {"{\"ok\":true}", {"builtin:json", "builtin:text"}},
      {"v1.2.3", {"builtin:text", "builtin:version"}},
      {"photo.png is not a path", {"builtin:text"}},
  };
  for (const auto& c : cases) {
    Send(c.text);
    EXPECT_EQ(History()[0]["tags"], c.tags) << c.text;
  }
  kivod_->Signal(SIGTERM);
  ASSERT_EQ(kivod_->Wait(), 0) << kivod_->Stderr();
  kivod_.reset();
  fsutil::testing::WriteFile(profile_ + "/config.toml",
                             "[plugins.instances.\"builtin.classify\"]\n"
                             "enabled_optional_tags = [\"builtin:email\"]\n");
  kivod::testing::Kivod k(home_, {});
  ASSERT_NE(k.Wait(), 0);
  EXPECT_NE(k.Stderr().find("plugins.instances.\"builtin.classify\": unknown optional classification tag at position 1"),
            std::string::npos)
      << k.Stderr();
}

// The image export action answers with an export intent: the part, its
// type and a safe name (the part's own, or a time-stamped one).
TEST_F(GuardService, TheImageExportActionSuggestsATypeAndName) {
  Start();
  // A 1x1 PNG, written as the test's own fixture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde", 33) +
                          std::string("\0\0\0\x0cIDATx\x9cc\xf8\xcf\xc0\0\0\x03\x01\x01\0\xc9\xfe\x92\xef", 24) +
                          std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  fsutil::testing::WriteFile(home_ / "shot.png", png);
  auto sent = Kivo({"send", "--to", "all", "--png", home_ / "shot.png"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  json h = History();
  ASSERT_EQ(h.size(), 1u) << h;
  EXPECT_EQ(h[0]["tags"], json::array({"builtin:image"})) << h;
  const std::string sock = profile_ + "/kivo.sock";
  json actions = json::parse(Get(sock, "/v1/actions"), nullptr, false);
  ASSERT_TRUE(actions.is_object()) << actions;
  bool listed = false;
  for (const auto& a : actions["actions"])
    if (a["key"] == "builtin.export/export_image" && a["title"] == "导出图片") listed = true;
  EXPECT_TRUE(listed) << actions;
  json run = json::parse(Request(sock, "POST",
                                 "/v1/history/" + h[0]["id"].get<std::string>() + "/actions/builtin.export/export_image",
                                 "{}"),
                         nullptr, false);
  ASSERT_TRUE(run.is_object()) << run;
  EXPECT_EQ(run["effect"]["kind"], "export_file") << run;
  const json& ex = run["effect"]["export"];
  EXPECT_EQ(ex["mime"], "image/png") << run;
  EXPECT_EQ(ex["part_index"], 0) << run;
  const std::string name = ex.value("suggested_name", "");
  // The part carries no name of its own: image-YYYYMMDD-HHMMSS.png.
  ASSERT_EQ(name.size(), std::string("image-20260101-000000.png").size()) << name;
  EXPECT_TRUE(name.starts_with("image-") && name.ends_with(".png") && name[14] == '-') << name;
  EXPECT_EQ(name.find_first_not_of("0123456789", 6), 14u) << name;
}

// The preview enricher annotates kept clips in the background: a
// verification code with its place in the text, a colour with its three
// components, a JSON object with its kind and member count, a CSV file
// with its head.
TEST_F(GuardService, ThePreviewEnricherAnnotatesTexts) {
  Start();
  struct Case {
    std::string text, type;
    json payload;
  };
  const Case cases[] = {
      {"Your verification code is 482913.", "otp_preview.v1", {{"end", 32}, {"start", 26}}},
      {"#1af", "color_preview.v1", {17, 170, 255}},
      {R"({"a":[1,2],"b":null})", "json_preview.v1", {{"count", 2}, {"kind", "object"}}},
  };
  const std::string sock = profile_ + "/kivo.sock";
  for (const auto& c : cases) {
    Send(c.text);
    const std::string id = History()[0]["id"];
    json got;
    // A bound against a hung enrichment, not a timing the test relies on.
    base::testing::WaitUntil([&] {
      got = json::parse(Get(sock, "/v1/history/" + id + "/annotations"), nullptr, false);
      return got.is_array() && !got.empty();
    }, std::chrono::seconds(30));
    ASSERT_TRUE(got.is_array() && got.size() == 1) << c.text << ": " << got;
    EXPECT_EQ(got[0]["plugin_id"], "builtin.preview") << got;
    EXPECT_EQ(got[0]["type"], c.type) << got;
    EXPECT_EQ(got[0]["payload"], c.payload) << got;
  }

  // A CSV file, written by the test, gets a table preview.
  fsutil::testing::WriteFile(home_ / "people.csv", "name,email\nann,a@x\nbob,b@x\n");
  auto sent = Kivo({"send", "--to", "all", "-f", home_ / "people.csv"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  const std::string id = History()[0]["id"];
  json got;
  base::testing::WaitUntil([&] {
    got = json::parse(Get(sock, "/v1/history/" + id + "/annotations"), nullptr, false);
    return got.is_array() && !got.empty();
  }, std::chrono::seconds(30));
  ASSERT_TRUE(got.is_array() && got.size() == 1) << got;
  EXPECT_EQ(got[0]["type"], "table_preview.v1") << got;
  EXPECT_EQ(got[0]["payload"], json::parse(R"({"filename":"people.csv","format":"CSV","delimiter":",",
      "headers":["name","email"],"rows":[["ann","a@x"],["bob","b@x"]],"total_rows":2,"total_cols":2,
      "file_count":1})"))
      << got;
}

}  // namespace
}  // namespace kivo::cli

namespace kivo::cli {
namespace {

// A tar archive made by the system's tar, sent as a file, gets a listing of
// its top-level entries read back as the item's annotation.
TEST_F(GuardService, TheArchivePreviewListsASentTar) {
  Start();
  std::filesystem::create_directories(home_ / "docs/sub");
  fsutil::testing::WriteFile(home_ / "docs/a.txt", "hello");
  fsutil::testing::WriteFile(home_ / "docs/sub/b.txt", "hi");
  fsutil::testing::WriteFile(home_ / "readme", "r");
  const std::string cmd = "tar -C '" + home_.path() + "' -cf '" + home_ / "pack.tar" + "' docs readme";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "tar is not available";
  auto sent = Kivo({"send", "--to", "all", "-f", home_ / "pack.tar"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  const std::string id = History()[0]["id"];
  const std::string sock = profile_ + "/kivo.sock";
  json got;
  // A bound against a hung enrichment, not a timing the test relies on.
  base::testing::WaitUntil([&] {
    got = json::parse(Get(sock, "/v1/history/" + id + "/annotations"), nullptr, false);
    return got.is_array() && !got.empty();
  }, std::chrono::seconds(30));
  ASSERT_TRUE(got.is_array() && got.size() == 1) << got;
  EXPECT_EQ(got[0]["type"], "archive_preview.v1") << got;
  json want = {{"filename", "pack.tar"},
               {"format", "TAR"},
               {"total_files", 3},
               {"total_dirs", 1},
               {"compressed_bytes", std::filesystem::file_size(home_ / "pack.tar")},
               {"uncompressed_bytes", 8},
               {"entries",
                {{{"name", "docs"}, {"is_dir", true}, {"size", 7}, {"child_count", 2}},
                 {{"name", "readme"}, {"size", 1}}}},
               {"file_count", 1},
               {"archive_count", 1}};
  EXPECT_EQ(got[0]["payload"], want) << got;
}

}  // namespace
}  // namespace kivo::cli
