// The built kivod on a temporary profile: a text clip handed in through
// the headless submission route is committed through the clipboard road,
// then listed, read, found, changed and deleted through the history routes;
// the audit routes answer; an idle service merges its search index; and
// SIGTERM leaves no process behind.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/encoding/encoding.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using nlohmann::json;
using testing::Exists;
using testing::Kivod;
using testing::WaitForFile;

struct Reply {
  int status = 0;
  std::string head;
  std::string body;  // de-chunked
  std::string raw;   // as received (trailers included)
};

// One request on a fresh connection ("Connection: close"), read to the end
// (bounded by 30 s against a hung service).
Reply Call(const std::string& sock, const std::string& method, const std::string& path, const std::string& body = "") {
  Reply out;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: kivo\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  if (!body.empty() || method != "GET") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::string got;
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
  ::close(fd);
  out.raw = got;
  auto at = got.find("\r\n\r\n");
  if (at == std::string::npos || got.size() < 12) return out;
  out.head = got.substr(0, at);
  out.status = std::stoi(got.substr(9, 3));
  out.body = got.substr(at + 4);
  if (out.head.find("chunked") != std::string::npos) {
    std::string plain;
    size_t pos = 0;
    for (;;) {
      size_t eol = out.body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t len = std::stoul(out.body.substr(pos, eol - pos), nullptr, 16);
      if (len == 0) break;
      plain += out.body.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    out.body = plain;
  }
  return out;
}

json JsonOf(const Reply& r) { return json::parse(r.body, nullptr, false); }

// The ids of the processes whose parent is `pid`.
std::set<pid_t> Children(pid_t pid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == pid) {
      out.insert(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

TEST(KivodHistoryTest, ASubmittedClipIsListedReadFoundChangedAndDeleted) {
  TestDir home;
  Kivod k(home, {});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();

  // An empty history first: the exact page shape.
  Reply empty = Call(sock, "GET", "/v1/history");
  ASSERT_EQ(empty.status, 200) << empty.head << empty.body;
  EXPECT_EQ(JsonOf(empty), json::parse(R"({"items":[],"revision":0})")) << empty.body;

  // "meeting notes for friday" through the headless route, committed
  // locally (no devices to send to).
  const std::string text = "meeting notes for friday";
  json submit = {{"request_id", "req-1"},
                 {"local_only", true},
                 {"snapshot", {{"Parts", json::array({{{"Format", "text/plain"},
                                                       {"Data", "bWVldGluZyBub3RlcyBmb3IgZnJpZGF5"}}})}}}};
  Reply sub = Call(sock, "POST", "/v1/submissions", submit.dump());
  ASSERT_EQ(sub.status, 200) << sub.head << sub.body << k.Stderr();
  json sj = JsonOf(sub);
  EXPECT_EQ(sj["request_id"], "req-1") << sub.body;
  EXPECT_EQ(sj["phase"], "committed") << sub.body;
  // The same request again joins the first: still one item.
  Reply again = Call(sock, "POST", "/v1/submissions", submit.dump());
  ASSERT_EQ(again.status, 200) << again.body;
  Reply polled = Call(sock, "GET", "/v1/submissions/req-1");
  ASSERT_EQ(polled.status, 200) << polled.body;
  EXPECT_EQ(JsonOf(polled)["phase"], "committed") << polled.body;
  // The record names what the submission made, in every answer: the item
  // id, and the history id of the committed item.
  const std::string made_item = sj.value("item_id", "");
  EXPECT_FALSE(made_item.empty()) << sub.body;
  EXPECT_EQ(JsonOf(again)["item_id"], made_item) << again.body;
  EXPECT_EQ(JsonOf(polled)["item_id"], made_item) << polled.body;

  // A snapshot key the record does not define is refused, and nothing is
  // committed for it.
  json unknown = submit;
  unknown["request_id"] = "req-unknown";
  unknown["snapshot"]["Parts"][0]["Mime"] = "text/plain";
  Reply refused = Call(sock, "POST", "/v1/submissions", unknown.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(JsonOf(refused), json::parse(R"({"error":"invalid submission","reason":"invalid_argument"})"))
      << refused.body;

  Reply list = Call(sock, "GET", "/v1/history");
  ASSERT_EQ(list.status, 200) << list.body;
  json page = JsonOf(list);
  ASSERT_TRUE(page.is_object()) << list.body;
  ASSERT_EQ(page["items"].size(), 1u) << list.body;
  EXPECT_TRUE(page["revision"].is_number_unsigned()) << list.body;
  EXPECT_FALSE(page.contains("next_cursor")) << list.body;
  json item = page["items"][0];
  const std::string id = item["id"];
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(sj["history_id"], id) << sub.body;
  EXPECT_EQ(JsonOf(polled)["history_id"], id) << polled.body;
  // Every key of the item, exactly (no source application, device or
  // plug-in; no sync targets).
  std::set<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.insert(it.key());
  EXPECT_EQ(keys, (std::set<std::string>{"id", "revision", "kind", "origin", "created_at_ms", "updated_at_ms",
                                         "expires_at_ms", "tags", "parts", "total_bytes", "sync_state",
                                         "backends"}))
      << item;
  EXPECT_TRUE(item["revision"].is_number_unsigned()) << item;
  EXPECT_EQ(item["kind"], "text");
  EXPECT_EQ(item["origin"], "explicit");
  EXPECT_EQ(item["expires_at_ms"], 0);
  EXPECT_EQ(item["tags"], json::array({"builtin:text"}));  // the classifier's kind tag
  EXPECT_EQ(item["parts"], json::parse(R"([{"available":true,"kind":"representation","mime":"text/plain","size":24}])"))
      << item;
  EXPECT_EQ(item["total_bytes"], 24);
  EXPECT_EQ(item["backends"], json::array());
  EXPECT_GT(item["created_at_ms"].get<int64_t>(), 0);

  // The one item, and its part's bytes.
  Reply one = Call(sock, "GET", "/v1/history/" + id);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(JsonOf(one), item);
  Reply part = Call(sock, "GET", "/v1/history/" + id + "/content?part=0");
  ASSERT_EQ(part.status, 200) << part.head << part.body;
  EXPECT_EQ(part.body, text);
  EXPECT_NE(part.head.find("text/plain"), std::string::npos) << part.head;
  Reply past = Call(sock, "GET", "/v1/history/" + id + "/content?part=1");
  EXPECT_EQ(past.status, 404) << past.body;
  EXPECT_EQ(Call(sock, "GET", "/v1/history/nope").status, 404);

  // Search finds it by a word of its text, with a highlighted preview.
  Reply found = Call(sock, "POST", "/v1/history/search", R"({"query":{"text_terms":["friday"]},"limit":10})");
  ASSERT_EQ(found.status, 200) << found.body;
  json fj = JsonOf(found);
  ASSERT_EQ(fj["hits"].size(), 1u) << found.body;
  EXPECT_EQ(fj["hits"][0]["item"], item) << found.body;
  EXPECT_EQ(fj["hits"][0]["preview"]["text"], text) << found.body;
  EXPECT_TRUE(fj["history_revision"].is_string()) << found.body;
  Reply missed = Call(sock, "POST", "/v1/history/search", R"({"query":{"text_terms":["saturday"]}})");
  ASSERT_EQ(missed.status, 200) << missed.body;
  EXPECT_EQ(JsonOf(missed)["hits"], json::array()) << missed.body;
  Reply bad = Call(sock, "POST", "/v1/history/search", R"({"query":{"text_terms":["x"],"nonsense":1}})");
  EXPECT_EQ(bad.status, 400) << bad.body;

  // A text item is no folder reference: the engine's refusal, as a 400.
  Reply folder = Call(sock, "GET", "/v1/history/" + id + "/folder");
  EXPECT_EQ(folder.status, 400) << folder.body;
  EXPECT_NE(folder.body.find("the record is not a folder reference"), std::string::npos) << folder.body;

  // A tag, then a stale revision refused.
  const uint64_t rev = item["revision"];
  Reply patched = Call(sock, "PATCH", "/v1/history/" + id,
                       json{{"revision", rev}, {"tags", json::array({"work"})}}.dump());
  ASSERT_EQ(patched.status, 200) << patched.body;
  json pj = JsonOf(patched);
  EXPECT_EQ(pj["tags"], json::array({"work"})) << patched.body;
  const uint64_t rev2 = pj["revision"];
  EXPECT_GT(rev2, rev);
  Reply stale = Call(sock, "DELETE", "/v1/history/" + id + "?revision=" + std::to_string(rev));
  EXPECT_EQ(stale.status, 409) << stale.body;
  Reply tags = Call(sock, "GET", "/v1/history/tags");
  ASSERT_EQ(tags.status, 200) << tags.body;
  EXPECT_EQ(JsonOf(tags), json::array({"builtin:text", "work"})) << tags.body;

  // Deleted: gone from the list, the item route and search.
  Reply del = Call(sock, "DELETE", "/v1/history/" + id + "?revision=" + std::to_string(rev2));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(JsonOf(Call(sock, "GET", "/v1/history"))["items"], json::array());
  EXPECT_EQ(Call(sock, "GET", "/v1/history/" + id).status, 404);
  Reply after = Call(sock, "POST", "/v1/history/search", R"({"query":{"text_terms":["friday"]}})");
  EXPECT_EQ(JsonOf(after)["hits"], json::array()) << after.body;

  Reply cache = Call(sock, "GET", "/v1/file-cache");
  ASSERT_EQ(cache.status, 200) << cache.body;
  EXPECT_EQ(JsonOf(cache)["custom_destination"], true) << cache.body;

  // The audit trail answers through its routes.
  Reply traces = Call(sock, "GET", "/v1/audit/traces");
  ASSERT_EQ(traces.status, 200) << traces.body;
  json tj = JsonOf(traces);
  EXPECT_TRUE(tj["traces"].is_array()) << traces.body;
  EXPECT_TRUE(tj["availability"]["status"].is_string()) << traces.body;
  Reply retention = Call(sock, "PUT", "/v1/audit/retention", R"({"days":14})");
  EXPECT_EQ(retention.status, 400) << retention.body;
  EXPECT_EQ(JsonOf(retention)["reason"], "invalid_argument") << retention.body;
  Reply kept = Call(sock, "PUT", "/v1/audit/retention", R"({"days":30})");
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(Call(sock, "GET", "/v1/audit/traces/trc_nope").status, 404);
  Reply exported = Call(sock, "POST", "/v1/audit/export", R"({"format":"csv"})");
  ASSERT_EQ(exported.status, 200) << exported.raw;
  EXPECT_TRUE(exported.body.starts_with("trace_id,kind,origin,created_ms,updated_ms,impact,detail_json\n"))
      << exported.raw;
  EXPECT_NE(exported.raw.find("Kivo-Audit-Export-Status: complete"), std::string::npos) << exported.raw;

  // SIGTERM: the service and anything it started are gone, and so is its socket.
  const std::set<pid_t> children = Children(k.pid());
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  EXPECT_FALSE(Exists(sock));
  for (pid_t c : children) EXPECT_NE(::kill(c, 0), 0) << "child " << c << " still runs";
}

// The annotation routes and the desktop's notification switch are served
// by the real service: an item's annotations are a list, an enrichment can
// be asked for, and the refusals carry the engine's reasons.
TEST(KivodHistoryTest, AnnotationRoutesAndTheNotificationSwitchAreServed) {
  TestDir home;
  Kivod k(home, {});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  json submit = {{"request_id", "ann-1"},
                 {"local_only", true},
                 {"snapshot", {{"Parts", json::array({{{"Format", "text/plain"}, {"Data", "bm90ZXM="}}})}}}};
  ASSERT_EQ(Call(sock, "POST", "/v1/submissions", submit.dump()).status, 200) << k.Stderr();
  Reply list = Call(sock, "GET", "/v1/history");
  ASSERT_EQ(list.status, 200) << list.body;
  const std::string id = JsonOf(list)["items"][0]["id"];

  Reply anns = Call(sock, "GET", "/v1/history/" + id + "/annotations");
  EXPECT_EQ(anns.status, 200) << anns.body;
  EXPECT_TRUE(JsonOf(anns).is_array()) << anns.body;
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/v1/history/" + id + "/enrich", "", 200, R"({"queued":true})"},
      {"POST", "/v1/history/" + id + "/enrich", R"({"force":true})", 200, R"({"queued":true})"},
      {"POST", "/v1/history/" + id + "/enrich", R"({"plugin_id":"no.such"})", 404,
       R"({"error":"no such enricher plugin","reason":"not_found"})"},
      {"POST", "/v1/history/" + id + "/enrich", R"({"plugin":"x"})", 400,
       R"({"error":"invalid enrich request","reason":"invalid_argument"})"},
      {"POST", "/v1/history/0123456789abcdef0123456789abcdef/enrich", "", 404,
       R"({"error":"no such history item","reason":"not_found"})"},
      {"GET", "/v1/history/0123456789abcdef0123456789abcdef/annotations", "", 404,
       R"({"error":"no such history item","reason":"not_found"})"},
      {"GET", "/v1/history/" + id + "/annotations/p.x/link_preview.v1/assets/Icon", "", 400,
       R"({"error":"invalid annotation asset parameters","reason":"invalid_argument"})"},
      {"GET", "/v1/history/" + id + "/annotations/p.x/link_preview.v1/assets/icon", "", 404,
       R"({"error":"no such history item","reason":"not_found"})"},
      {"POST", "/v1/desktop/notifications/disable", "", 204, ""},
  };
  for (const auto& c : cases) {
    Reply r = Call(sock, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.body, c.reply.empty() ? "" : c.reply + "\n") << c.method << " " << c.path << " " << c.body;
  }
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// A text of tens of megabytes submitted through the local API (the
// service decodes it into a file as its body arrives) is in history byte
// for byte; the same request again joins it, and a large body whose data
// is no base64 is refused without committing anything.
TEST(KivodHistoryTest, ALargeSubmittedTextIsInHistoryByteForByte) {
  TestDir home;
  Kivod k(home, {});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  std::string text;
  text.reserve(20u << 20);
  for (int line = 0; text.size() < (20u << 20); ++line) {
    text += "line " + std::to_string(line) + ": gro\xc3\x9f\xc3\xa8 Texte, \xe6\x97\xa5\xe6\x9c\xac, \xf0\x9f\x93\x8b\n";
  }
  const std::string data =
      encoding::Base64StdEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  auto submission = [](const std::string& id, const std::string& data) {
    return json{{"request_id", id},
                {"local_only", true},
                {"snapshot", {{"Parts", json::array({{{"Format", "text/plain"}, {"Data", data}}})}}}}
        .dump();
  };
  const std::string body = submission("large-1", data);
  Reply sub = Call(sock, "POST", "/v1/submissions", body);
  ASSERT_EQ(sub.status, 200) << sub.head << sub.body << k.Stderr();
  json sj = JsonOf(sub);
  EXPECT_EQ(sj["phase"], "committed") << sub.body;
  const std::string id = sj.value("history_id", "");
  ASSERT_FALSE(id.empty()) << sub.body;
  Reply content = Call(sock, "GET", "/v1/history/" + id + "/content?part=0");
  ASSERT_EQ(content.status, 200) << content.head;
  EXPECT_EQ(content.body.size(), text.size());
  EXPECT_TRUE(content.body == text) << "the stored text differs from the submitted one";

  Reply again = Call(sock, "POST", "/v1/submissions", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(JsonOf(again)["item_id"], sj["item_id"]) << again.body;

  std::string bad = data;
  bad[bad.size() / 2] = '*';
  Reply refused = Call(sock, "POST", "/v1/submissions", submission("large-2", bad));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(JsonOf(refused), json::parse(R"({"error":"invalid submission","reason":"invalid_argument"})"))
      << refused.body;
  Reply list = Call(sock, "GET", "/v1/history");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(JsonOf(list)["items"].size(), 1u) << list.body;
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// A request refused before its body is read (here a body past the route's
// cap) gets its answer with "Connection: close", and a client that goes on
// sending its whole body is not cut off with a broken pipe.
TEST(KivodHistoryTest, ARefusalBeforeTheBodyAnnouncesTheCloseAndTheClientFinishesSending) {
  TestDir home;
  Kivod k(home, {});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string body(8 << 20, 'x');
  const std::string head = "POST /v1/join HTTP/1.1\r\nHost: kivo\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  bool sent = true;
  std::thread sender([&] {
    for (std::string_view rest : {std::string_view(head), std::string_view(body)}) {
      while (sent && !rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) sent = false;
        else rest.remove_prefix(static_cast<size_t>(n));
      }
    }
  });
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  sender.join();
  ::close(fd);
  EXPECT_TRUE(sent) << "the whole body could be sent";
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"error":"request body exceeds 4096 bytes","reason":"limit_exceeded"})"), std::string::npos)
      << got;
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// A real full disk: the profile on a small tmpfs that a filler file fills
// up. A clip then is refused as a full disk (not a broken database), the
// service says so once in its log however many clips fail, reads still
// answer, and once there is room a clip is taken again.
TEST(KivodHistoryTest, AFullDiskIsReportedAsSuchOnceAndReadsGoOn) {
  TestDir home;
  const std::string mnt = home / ".config";
  std::filesystem::create_directories(mnt);
  if (::geteuid() != 0 || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0) {
    GTEST_SKIP() << "needs a tmpfs mount (root)";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  auto clip = [](const std::string& request_id, size_t size) {
    std::string text(size, 'a' + static_cast<char>(request_id.size() % 26));
    std::string b64;
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i + 2 < text.size(); i += 3) {
      uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
      for (int s = 18; s >= 0; s -= 6) b64 += k[(v >> s) & 63];
    }
    return json{{"request_id", request_id},
                {"local_only", true},
                {"snapshot", {{"Parts", json::array({{{"Format", "text/plain"}, {"Data", b64}}})}}}}
        .dump();
  };
  Kivod k(home, {});
  const std::string sock = mnt + "/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  ASSERT_EQ(Call(sock, "POST", "/v1/submissions", clip("before", 3000)).status, 200) << k.Stderr();

  // Fill the file system to its last byte.
  const std::string filler = mnt + "/filler";
  {
    std::ofstream f(filler, std::ios::binary);
    const std::string block(1 << 16, 'f');
    while (f.write(block.data(), block.size())) {
    }
  }
  {
    std::ofstream f(filler, std::ios::binary | std::ios::app);
    while (f.put('f')) {
    }
  }
  for (const char* id : {"full-1", "full-2", "full-3"}) {
    Reply r = Call(sock, "POST", "/v1/submissions", clip(id, 150000));
    EXPECT_EQ(r.status, 429) << id << " " << r.body;
    json j = JsonOf(r);
    EXPECT_EQ(j.value("reason", ""), "resource_exhausted") << r.body;
    EXPECT_NE(j.value("error", "").find("the disk is full"), std::string::npos) << r.body;
  }
  Reply list = Call(sock, "GET", "/v1/history");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(JsonOf(list)["items"].size(), 1u) << list.body;
  const std::string id = JsonOf(list)["items"][0]["id"];
  EXPECT_EQ(Call(sock, "GET", "/v1/history/" + id).status, 200);
  EXPECT_EQ(Call(sock, "GET", "/v1/history/" + id + "/content?part=0").body.size(), 3000u);

  std::filesystem::remove(filler);
  Reply after = Call(sock, "POST", "/v1/submissions", clip("after", 150000));
  EXPECT_EQ(after.status, 200) << after.body;
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  const std::string err = k.Stderr();
  size_t lines = 0;
  for (size_t p = 0; (p = err.find("history.disk_full", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 1u) << err;
}

// What the file of the service's history holds now, read beside the
// service: the segments of each full-text index and the free pages.
struct IndexState {
  int64_t segments[3] = {-1, -1, -1};
  int64_t free_pages = -1;
};

IndexState ReadIndexState(const std::string& db_path) {
  IndexState out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  auto one = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
  };
  int k = 0;
  for (const char* t : {"history_search_fts", "history_search_words", "history_search_short"}) {
    out.segments[k++] = one(std::string("SELECT count(DISTINCT id >> 37) FROM ") + t + "_data WHERE id >= (1 << 37)");
  }
  out.free_pages = one("PRAGMA freelist_count");
  sqlite3_close(db);
  return out;
}

// Texts committed in a burst leave the index in a segment per queue move;
// once the service has been quiet for a moment it merges them and gives
// the pages the merges freed back, with no request asking it to.
TEST(KivodHistoryTest, AnIdleServiceMergesItsSearchIndexAndGivesFreePagesBack) {
  TestDir home;
  Kivod k(home, {});
  const std::string sock = home / ".config/kivo/kivo.sock";
  const std::string db_path = home / ".config/kivo/kivo.db";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (int j = 0; j < 20; ++j) text += "w" + std::to_string(i * 31 + j * 7) + "x" + std::to_string(j) + " ";
    const json submit = {
        {"request_id", "burst-" + std::to_string(i)},
        {"local_only", true},
        {"snapshot",
         {{"Parts", json::array({{{"Format", "text/plain"},
                                  {"Data", encoding::Base64StdEncode(std::span<const uint8_t>(
                                               reinterpret_cast<const uint8_t*>(text.data()), text.size()))}}})}}}};
    Reply r = Call(sock, "POST", "/v1/submissions", submit.dump());
    ASSERT_EQ(r.status, 200) << r.body << k.Stderr();
  }
  // The 200 texts moved into the index 64 at a time: several segments.
  const IndexState burst = ReadIndexState(db_path);
  EXPECT_GT(burst.segments[0], 1);
  auto hits = [&](const std::string& term) {
    Reply r = Call(sock, "POST", "/v1/history/search",
                   json{{"query", {{"text_terms", json::array({term})}}}, {"limit", 200}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return JsonOf(r)["hits"].size();
  };
  EXPECT_EQ(hits("w3107x1"), 1u);
  EXPECT_EQ(hits("x19"), 200u);

  IndexState idle;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    idle = ReadIndexState(db_path);
    const bool merged = idle.segments[0] == 1 && idle.segments[1] == 1 && idle.segments[2] == 1;
    if ((merged && idle.free_pages == 0) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(idle.segments[0], 1) << k.Stderr();
  EXPECT_EQ(idle.segments[1], 1);
  EXPECT_EQ(idle.segments[2], 1);
  EXPECT_EQ(idle.free_pages, 0);

  // The merged index answers as before: the one text holding a word, and
  // all of them holding another.
  EXPECT_EQ(hits("w3107x1"), 1u);
  EXPECT_EQ(hits("x19"), 200u);
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

}  // namespace
}  // namespace kivo::kivod
