// The built-in plug-ins in the real service: clips handed in with `kivo
// send` are kept out of the history (or out of sync, or given an expiry) by
// the guard, and the audit trail names the reason; the classifier tags
// them and the preview enricher annotates them.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/run_process_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localpaths/localpaths.h"
#include "internal/plugins/builtinpreview/builtinpreview_testutil_test.h"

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
  // The trace of the clip sent last, the one with `count` traces in all:
  // the audit trail is written behind the clip's commit, so a read right
  // after `kivo send` returns may not see it yet.
  json TraceNumber(size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      json list = json::parse(Get(profile_ + "/kivo.sock", "/v1/audit/traces"), nullptr, false);
      const bool all = list.is_object() && list["traces"].is_array() && list["traces"].size() >= count;
      if (all) {
        json trace = NewestTrace();
        if (!GuardStep(trace).is_null() || std::chrono::steady_clock::now() > end) return trace;
      } else if (std::chrono::steady_clock::now() > end) {
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static json GuardStep(const json& trace) {
    if (!trace.is_object() || !trace.contains("steps")) return {};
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
  json trace = TraceNumber(1);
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
    json step = GuardStep(TraceNumber(kept));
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
                          std::string("\0\0\0\x0cIDATx\x9c" "c\xf8\xcf\xc0\0\0\x03\x01\x01\0\xc9\xfe\x92\xef", 24) +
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

namespace kivo::cli {
namespace {

// A 58 x 58 PNG of a QR code holding "kivo: QR in a pasted image".
const std::string kQRPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x3a\x00\x00\x00\x3a"
    "\x08\x00\x00\x00\x00\xc4\xd0\x15\xf4\x00\x00\x00\x01\x73\x52\x47\x42\x00\xae\xce\x1c\xe9\x00\x00"
    "\x01\x21\x49\x44\x41\x54\x48\x89\xd5\x57\xd1\x12\xc2\x30\x08\x0b\x9e\xff\xff\xcb\xf8\xc0\x3a\x02"
    "\xed\xf4\x6e\x8d\xe7\xc9\x8b\x6b\xd7\x2d\x24\x0d\xac\x9a\xe3\x6e\x3c\x6e\x3f\xf9\xa3\x47\x9f\x00"
    "\x60\x65\xca\x61\x18\x0a\x18\x1c\x76\xcc\xd5\x35\xfb\xa8\x40\xea\x6c\xd3\xd5\x40\xec\x6b\xf6\x51"
    "\xd1\xde\x6c\xf0\xc2\x79\xb5\x46\x81\xda\x23\x10\x3b\x4b\x0e\xb5\x25\xbc\xc1\x98\xad\x56\x29\xb8"
    "\x32\x10\xef\xa8\x97\xb1\x16\xb5\x93\x09\x07\x59\xf3\x73\x8d\x0d\x54\xbb\xea\x12\x51\x2f\xef\x76"
    "\x56\x51\xaf\x33\x82\x1f\x4e\xce\x3c\xbc\x68\xbd\xcb\x35\x77\x8f\x7f\x47\x3e\x99\xc9\xe8\x17\x31"
    "\x52\xa0\x32\x93\x8e\x94\x63\xae\xe0\x7d\xd4\xde\x07\x19\x83\xb9\x33\xee\xee\xbe\x72\x75\xc4\x5b"
    "\x73\x26\x34\x58\x79\x4a\xa7\x30\xab\xea\x93\xba\x79\xad\x40\xc5\x89\x35\x23\xf3\x7c\xed\xcb\xaa"
    "\x3e\xdc\x7b\x11\x25\x77\xde\xcf\x55\x0a\x37\x55\x6c\xce\x61\xbe\x1f\xa1\x70\xd3\x22\x21\xf2\xb1"
    "\x9f\x33\x99\x81\x9a\xeb\xdc\x1d\xb2\x9e\x25\xf5\xba\x3c\x4b\x30\x4a\x77\x6e\xba\xec\x1b\x67\x89"
    "\x11\xc1\xbc\x7f\xfb\x20\x42\xe5\x48\x5d\x6b\x9f\xca\x73\x9b\x8a\x6b\x8d\xec\x4b\x75\xc4\x8a\xe8"
    "\xcf\x12\xb5\xd3\x7b\x63\x8a\x5d\xd4\x8b\x7a\xad\x1a\x57\x57\x0b\x14\xbe\x3c\x4b\x7c\x8e\xbf\xfb"
    "\xc7\xf1\x02\x27\x00\x7f\x7e\x5f\x83\x26\x07\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    359);

// Waits for the item's annotations (a bound against a hung enrichment, not
// a timing the test relies on).
json Annotations(const std::string& sock, const std::string& id) {
  json got;
  base::testing::WaitUntil([&] {
    got = json::parse(Get(sock, "/v1/history/" + id + "/annotations"), nullptr, false);
    return got.is_array() && !got.empty();
  }, std::chrono::seconds(30));
  return got;
}

// A pasted image with a QR code gets its text as the annotation; an item
// that an earlier build without the QR preview left "skipped" under its
// older version is enriched again when it is next asked for.
TEST_F(GuardService, AQRCodeInAPastedImageIsReadAndOldSkipsAreRedone) {
  Start();
  fsutil::testing::WriteFile(home_ / "code.png", kQRPng);
  auto sent = Kivo({"send", "--to", "all", "--png", home_ / "code.png"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  const std::string id = History()[0]["id"];
  const std::string sock = profile_ + "/kivo.sock";
  json got = Annotations(sock, id);
  ASSERT_TRUE(got.is_array() && got.size() == 1) << got;
  EXPECT_EQ(got[0]["type"], "qr_preview.v1") << got;
  EXPECT_EQ(got[0]["payload"], "kivo: QR in a pasted image") << got;

  // What the build that declared "1.4.0" left behind: a bare "skipped".
  kivod_->Signal(SIGTERM);
  ASSERT_EQ(kivod_->Wait(), 0) << kivod_->Stderr();
  kivod_.reset();
  const std::string db = profile_ + "/kivo.db";
  ASSERT_TRUE(std::filesystem::exists(db));
  const std::string sql = "sqlite3 '" + db + "' \"DELETE FROM history_annotations WHERE plugin_id = 'builtin.preview'; "
                          "UPDATE history_enrichments SET plugin_version = '1.4.0', status = 'skipped' "
                          "WHERE plugin_id = 'builtin.preview';\"";
  ASSERT_EQ(std::system(sql.c_str()), 0);
  Start();
  ASSERT_EQ(json::parse(Get(sock, "/v1/history/" + id + "/annotations"), nullptr, false), json::array());
  // An ordinary request, not a forced one.
  EXPECT_EQ(json::parse(Request(sock, "POST", "/v1/history/" + id + "/enrich", R"({"plugin_id":"builtin.preview"})"),
                        nullptr, false),
            (json{{"queued", true}}));
  got = Annotations(sock, id);
  ASSERT_TRUE(got.is_array() && got.size() == 1) << got;
  EXPECT_EQ(got[0]["payload"], "kivo: QR in a pasted image") << got;
}

// A workbook and a video, written by the test and sent as files, get their
// table and video previews.
TEST_F(GuardService, AWorkbookAndAVideoGetTheirPreviews) {
  Start();
  using builtinpreview::ZipEntry;
  const std::string book = builtinpreview::Zip(std::vector<ZipEntry>{
      {"xl/workbook.xml", 0, 0100644,
       R"(<workbook xmlns:r="r"><sheets><sheet name="Team" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels", 0, 0100644,
       R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/sharedStrings.xml", 0, 0100644, R"(<sst><si><t>name</t></si><si><t>role</t></si></sst>)"},
      {"xl/worksheets/sheet1.xml", 0, 0100644,
       R"(<worksheet><sheetData><row><c t="s"><v>0</v></c><c t="s"><v>1</v></c></row>)"
       R"(<row><c t="inlineStr"><is><t>ann</t></is></c><c t="inlineStr"><is><t>lead</t></is></c></row>)"
       R"(</sheetData></worksheet>)"}});
  fsutil::testing::WriteFile(home_ / "team.xlsx", book);
  const std::string sock = profile_ + "/kivo.sock";
  auto sent = Kivo({"send", "--to", "all", "-f", home_ / "team.xlsx"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  json got = Annotations(sock, History()[0]["id"]);
  ASSERT_TRUE(got.is_array() && got.size() == 1) << got;
  EXPECT_EQ(got[0]["type"], "table_preview.v1") << got;
  EXPECT_EQ(got[0]["payload"], json::parse(R"({"filename":"team.xlsx","format":"XLSX","sheets":["Team"],
      "active_sheet":"Team","headers":["name","role"],"rows":[["ann","lead"]],"total_rows":1,"total_cols":2,
      "file_count":1})"))
      << got;

  const std::string movie = builtinpreview::Mp4("isom", builtinpreview::VideoTrak(false) + builtinpreview::AudioTrak());
  fsutil::testing::WriteFile(home_ / "clip.mp4", movie);
  sent = Kivo({"send", "--to", "all", "-f", home_ / "clip.mp4"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  got = Annotations(sock, History()[0]["id"]);
  ASSERT_TRUE(got.is_array() && got.size() == 1) << got;
  EXPECT_EQ(got[0]["type"], "video_preview.v1") << got;
  EXPECT_EQ(got[0]["payload"], (json{{"filename", "clip.mp4"}, {"container", "MP4"}, {"duration_ms", 20000},
                                     {"width", 1920}, {"height", 1080}, {"fps", 30}, {"video_codec", "H.264"},
                                     {"audio_codec", "AAC"}, {"has_audio", true},
                                     {"bitrate_bps", movie.size() * 8 / 20}, {"file_count", 1}, {"video_count", 1}}))
      << got;
}

}  // namespace
}  // namespace kivo::cli

namespace kivo::cli {
namespace {

// A link clip gets the page's title from a web site on a public address:
// the service, with loopback refused as always, runs inside its own user
// and network namespace, where the site listens on 203.0.113.10; the
// command line reaches the service's socket through the file system.
TEST_F(GuardService, ALinkGetsThePreviewOfASiteOnAPublicAddress) {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0 ||
      std::system("command -v python3 >/dev/null && command -v ip >/dev/null") != 0)
    GTEST_SKIP() << "no user and network namespaces (or python3, ip) here for the test site";
  std::filesystem::create_directories(home_ / "site");
  fsutil::testing::WriteFile(home_ / "site/page.html",
                             "<html><head><title>Element</title><meta property=\"og:title\" content=\"Kivo &amp; the web\">"
                             "<meta name=\"description\" content=\"A page\n\tabout clips\"></head><body></body></html>");
  const std::string script = home_ / "in-namespace.sh";
  fsutil::testing::WriteFile(script, R"(ip link set lo up && ip addr add 203.0.113.10/32 dev lo || exit 97
python3 -m http.server 8080 --bind 203.0.113.10 --directory "$SITE" >/dev/null 2>&1 &
site=$!
"$KIVOD" "$@" &
k=$!
trap 'kill -TERM $k' TERM INT
wait $k
rc=$?
if [ $rc -gt 128 ]; then wait $k; rc=$?; fi
kill $site
exit $rc
)");
  // The guard keeps clips naming "flagme" out of sync, with its tag.
  fsutil::testing::WriteFile(profile_ + "/config.toml",
                             "[plugins.instances.\"builtin.security\".security]\nmode = \"block_sync\"\n"
                             "tag = \"secret\"\ncustom_keywords = [\"flagme\"]\n");
  kivod_ = std::make_unique<kivod::testing::Kivod>(
      home_, std::vector<std::string>{"-rn", "sh", script},
      std::map<std::string, std::string>{{"SITE", home_ / "site"}, {"KIVOD", KIVOD_PATH}}, false, "/usr/bin/unshare");
  ASSERT_TRUE(kivod::testing::WaitForFile(profile_ + "/kivo.sock")) << kivod_->Stderr();
  const std::string sock = profile_ + "/kivo.sock";
  const std::string url = "http://203.0.113.10:8080/page.html";
  json got;
  // The site may take a moment to listen; the clip is sent again until the
  // page answers (a bound, not a timing the test relies on).
  base::testing::WaitUntil([&] {
    Send(url);
    const std::string id = History()[0]["id"];
    got = Annotations(sock, id);
    return got.is_array() && !got.empty();
  }, std::chrono::seconds(60));
  ASSERT_TRUE(got.is_array() && got.size() == 1) << got << kivod_->Stderr();
  EXPECT_EQ(got[0]["type"], "link_preview.v1") << got;
  EXPECT_EQ(got[0]["payload"], (json{{"canonical_url", url}, {"site_name", "203.0.113.10"},
                                     {"title", "Kivo & the web"}, {"description", "A page about clips"}}))
      << got;

  // A link the guard flagged is never fetched. Enrichments of one enricher
  // run one at a time in order, so once the link sent after it has its
  // preview, the flagged one has had its turn.
  Send(url + "?flagme");
  json flagged = History()[0];
  EXPECT_EQ(flagged["tags"], json::array({"builtin:link", "builtin:text", "secret"})) << flagged;
  Send(url + "?after");
  got = Annotations(sock, History()[0]["id"]);
  ASSERT_TRUE(got.is_array() && got.size() == 1) << got;
  EXPECT_EQ(json::parse(Get(sock, "/v1/history/" + flagged["id"].get<std::string>() + "/annotations"), nullptr, false),
            json::array());
}

}  // namespace
}  // namespace kivo::cli
