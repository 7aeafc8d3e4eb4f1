// kivod serving its local API: the running program answers on its Unix
// socket (status, the event stream, the lifecycle routes), the CLI reads
// it, and SIGTERM leaves no socket and no process behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "app/service/cmd/kivod/serve_api.h"
#include "app/service/internal/server/listen.h"
#include "internal/base/base_testutil_test.h"
#include "internal/runtime/clock.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Exists;
using testing::Kivod;
using testing::WaitForFile;

std::string Sock(const TestDir& home) { return home / ".config/kivo/kivo.sock"; }

int Connect(const std::string& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads onto `got` until `enough` says the bytes so far are enough, the
// peer closes, or 30 s pass (a bound against a hung service).
template <typename Enough>
void ReadUntil(int fd, std::string& got, Enough enough) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[4096];
  while (!enough(got) && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Sends one request and reads its answer (see ReadUntil).
template <typename Enough>
std::string Exchange(const std::string& sock, const std::string& request, Enough enough) {
  int fd = Connect(sock);
  if (fd < 0) return "";
  std::string got;
  if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()))
    ReadUntil(fd, got, enough);
  ::close(fd);
  return got;
}

std::string Post(const std::string& method, const std::string& sock, const std::string& path,
                 const std::string& body) {
  return Exchange(sock,
                  method + " " + path + " HTTP/1.1\r\nHost: kivo\r\nConnection: close\r\n"
                  "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body,
                  [](const std::string&) { return false; });
}

std::string Get(const std::string& sock, const std::string& path) {
  return Exchange(sock, "GET " + path + " HTTP/1.1\r\nHost: kivo\r\nConnection: close\r\n\r\n",
                  [](const std::string&) { return false; });
}

std::string BodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// Runs the kivo CLI with the same profile environment as the service.
int RunCli(const TestDir& home, std::vector<std::string> args, std::string* out) {
  std::vector<std::string> envs{"HOME=" + home.path(), "XDG_CONFIG_HOME=" + (home / ".config"),
                                "XDG_DATA_HOME=" + (home / ".local/share"),
                                "XDG_STATE_HOME=" + (home / ".local/state"), "ASAN_OPTIONS=detect_leaks=0",
                                "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), KIVO_CLI_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out_path = home / "cli.out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, out_path.c_str(), O_WRONLY | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  *out = fsutil::testing::ReadFile(out_path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(KivodServeTest, TheRunningServiceAnswersOnItsSocketAndLeavesNothingAfterSigterm) {
  TestDir home;
  Kivod k(home, {});
  ASSERT_TRUE(WaitForFile(Sock(home))) << k.Stderr();

  struct stat st{};
  ASSERT_EQ(::stat(Sock(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The device overview, from the node.
  std::string status = Get(Sock(home), "/v1/status");
  ASSERT_TRUE(status.starts_with("HTTP/1.1 200 ")) << status;
  auto j = nlohmann::json::parse(BodyOf(status), nullptr, false);
  ASSERT_TRUE(j.is_object()) << status;
  EXPECT_TRUE(j["id"].is_string() && !j["id"].get<std::string>().empty()) << j;
  EXPECT_TRUE(j["name"].is_string()) << j;
  EXPECT_TRUE(j["peers"].is_array()) << j;
  EXPECT_TRUE(j["pending"].is_array()) << j;

  // The lifecycle route the program mounts itself names this process.
  std::string service = Get(Sock(home), "/v1/service");
  ASSERT_TRUE(service.starts_with("HTTP/1.1 200 ")) << service;
  auto s = nlohmann::json::parse(BodyOf(service), nullptr, false);
  ASSERT_TRUE(s.is_object()) << service;
  EXPECT_EQ(s["pid"], k.pid());
  EXPECT_EQ(s["directory"], home / ".config/kivo");

  // The event stream opens with its comment line.
  std::string events = Exchange(Sock(home), "GET /v1/events HTTP/1.1\r\nHost: kivo\r\n\r\n",
                                [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos &&
                                                                    got.find(": ok") != std::string::npos; });
  ASSERT_TRUE(events.starts_with("HTTP/1.1 200 ")) << events;
  EXPECT_NE(events.find("text/event-stream"), std::string::npos) << events;
  std::string ev_body = BodyOf(events);
  // Chunked: the first chunk's data begins after its size line.
  auto data = ev_body.find("\r\n");
  ASSERT_NE(data, std::string::npos) << events;
  EXPECT_TRUE(ev_body.substr(data + 2).starts_with(": ok")) << events;

  // A copy the watcher refused is recorded as a blocked trace, with the
  // reason the report named.
  std::string block = Post("POST", Sock(home), "/v1/audit/capture-block", R"({"reason_code":"blocked_app"})");
  ASSERT_TRUE(block.starts_with("HTTP/1.1 200 ")) << block;
  auto blocked = nlohmann::json::parse(BodyOf(block), nullptr, false);
  ASSERT_TRUE(blocked.is_object()) << block;
  EXPECT_TRUE(blocked["trace_id"].get<std::string>().starts_with("trc_")) << block;

  // The configuration state comes from the node.
  std::string config = Get(Sock(home), "/v1/config");
  ASSERT_TRUE(config.starts_with("HTTP/1.1 200 ")) << config;
  auto c = nlohmann::json::parse(BodyOf(config), nullptr, false);
  ASSERT_TRUE(c.is_object()) << config;
  EXPECT_TRUE(c["config"].is_object()) << config;
  EXPECT_EQ(c["path"], home / ".config/kivo/config.toml");

  // The tag listing reaches the engine: its list, or the engine's own
  // "unavailable" while no history store is installed, never the port's 501.
  std::string tags = Get(Sock(home), "/v1/history/tags");
  auto t = nlohmann::json::parse(BodyOf(tags), nullptr, false);
  if (tags.starts_with("HTTP/1.1 200 ")) {
    EXPECT_TRUE(t.is_array()) << tags;
  } else {
    EXPECT_TRUE(tags.starts_with("HTTP/1.1 503 ")) << tags;
    EXPECT_EQ(t["reason"], "unavailable") << tags;
  }

  // A network change is passed on to the node.
  std::string changed = Exchange(Sock(home),
                                 "POST /v1/network/changed HTTP/1.1\r\nHost: kivo\r\nConnection: close\r\n"
                                 "Content-Length: 0\r\n\r\n",
                                 [](const std::string&) { return false; });
  EXPECT_TRUE(changed.starts_with("HTTP/1.1 200 ")) << changed;

  // The CLI sees the running service.
  std::string out;
  EXPECT_EQ(RunCli(home, {"daemon", "status"}, &out), 0) << out;
  EXPECT_NE(out.find("running"), std::string::npos) << out;
  EXPECT_NE(out.find("pid " + std::to_string(k.pid())), std::string::npos) << out;

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  EXPECT_FALSE(Exists(Sock(home)));
  // Nothing is left answering: the CLI now reports the service stopped.
  EXPECT_EQ(RunCli(home, {"daemon", "status"}, &out), 0) << out;
  EXPECT_NE(out.find("stopped"), std::string::npos) << out;
}

// The audit trail through the running service: a refused copy is traced,
// an export in either format holds what was created before it began and
// says in its trailer that it is complete, retention takes 7, 30 or 90
// days, and a clear leaves only its receipt.
TEST(KivodServeTest, TheAuditTrailIsExportedClearedAndKeptForItsRetention) {
  TestDir home;
  Kivod k(home, {});
  ASSERT_TRUE(WaitForFile(Sock(home))) << k.Stderr();
  auto block = [&](const std::string& body) {
    std::string r = Post("POST", Sock(home), "/v1/audit/capture-block", body);
    auto j = nlohmann::json::parse(BodyOf(r), nullptr, false);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 ") && j.is_object()) << r;
    return j.is_object() ? j.value("trace_id", "") : "";
  };
  auto readable = [&](const std::string& id) {
    for (int i = 0; i < 300; ++i) {
      if (Get(Sock(home), "/v1/audit/traces/" + id).starts_with("HTTP/1.1 200 ")) return true;
      ::usleep(10'000);
    }
    return false;
  };
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string now_id = block(R"({"os_marker":"concealed"})");
  // Stamped an hour ahead: created after any export that starts now.
  const std::string later_id = block(R"({"os_marker":"transient","at_ms":)" + std::to_string(now + 3'600'000) + "}");
  ASSERT_TRUE(readable(now_id) && readable(later_id)) << k.Stderr();

  std::string jsonl = Post("POST", Sock(home), "/v1/audit/export", R"({"format":"jsonl"})");
  ASSERT_TRUE(jsonl.starts_with("HTTP/1.1 200 ")) << jsonl;
  EXPECT_NE(jsonl.find("application/x-ndjson"), std::string::npos) << jsonl;
  EXPECT_NE(jsonl.find("{\"parent_trace_available\":false,\"trace\":{\"trace_id\":\"" + now_id), std::string::npos)
      << jsonl;
  EXPECT_NE(jsonl.find("\"primary_reason\":\"concealed_type\""), std::string::npos) << jsonl;
  EXPECT_EQ(jsonl.find(later_id), std::string::npos) << jsonl;
  EXPECT_NE(jsonl.find("Kivo-Audit-Export-Status: complete"), std::string::npos) << jsonl;

  std::string csv = Post("POST", Sock(home), "/v1/audit/export", R"({"format":"csv"})");
  ASSERT_TRUE(csv.starts_with("HTTP/1.1 200 ")) << csv;
  EXPECT_NE(csv.find("trace_id,kind,origin,created_ms,updated_ms,impact,detail_json\n" + now_id + ",copy,host_block,"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find(",blocked,\"{\"\"parent_trace_available\"\":false,"), std::string::npos) << csv;
  EXPECT_EQ(csv.find(later_id), std::string::npos) << csv;
  EXPECT_NE(csv.find("Kivo-Audit-Export-Status: complete"), std::string::npos) << csv;
  EXPECT_TRUE(Post("POST", Sock(home), "/v1/audit/export", R"({"format":"JSONL"})").starts_with("HTTP/1.1 400 "));

  std::string bad = Post("PUT", Sock(home), "/v1/audit/retention", R"({"days":14})");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 ")) << bad;
  EXPECT_NE(bad.find("audit retention must be 7, 30, or 90 days"), std::string::npos) << bad;
  std::string kept = Post("PUT", Sock(home), "/v1/audit/retention", R"({"days":90})");
  EXPECT_TRUE(kept.starts_with("HTTP/1.1 200 ")) << kept;
  auto list = nlohmann::json::parse(BodyOf(Get(Sock(home), "/v1/audit/traces")), nullptr, false);
  ASSERT_TRUE(list.is_object());
  EXPECT_EQ(list["availability"]["retention_days"], 90) << list;

  std::string cleared = Exchange(Sock(home), "POST /v1/audit/clear HTTP/1.1\r\nHost: kivo\r\nConnection: close\r\n\r\n",
                                 [](const std::string&) { return false; });
  ASSERT_TRUE(cleared.starts_with("HTTP/1.1 200 ")) << cleared;
  auto receipt = nlohmann::json::parse(BodyOf(cleared), nullptr, false);
  ASSERT_TRUE(receipt.is_object()) << cleared;
  EXPECT_EQ(receipt["trace"]["kind"], "system") << receipt;
  std::string gone = Get(Sock(home), "/v1/audit/traces/" + now_id);
  EXPECT_TRUE(gone.starts_with("HTTP/1.1 404 ")) << gone;
  EXPECT_NE(gone.find("audit trace not found"), std::string::npos) << gone;

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

TEST(KivodServeTest, AStopRequestEndsTheService) {
  TestDir home;
  Kivod k(home, {});
  ASSERT_TRUE(WaitForFile(Sock(home))) << k.Stderr();
  auto s = nlohmann::json::parse(BodyOf(Get(Sock(home), "/v1/service")), nullptr, false);
  ASSERT_TRUE(s.is_object());
  std::string body = nlohmann::json{{"id", s["id"]}}.dump();
  std::string stop = Post("POST", Sock(home), "/v1/service/stop", body);
  EXPECT_TRUE(stop.starts_with("HTTP/1.1 200 ")) << stop;
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  EXPECT_FALSE(Exists(Sock(home)));
}

TEST(KivodServeTest, ALeaseIsHeldOnItsConnectionUntilItsDeleteRoute) {
  TestDir home;
  Kivod k(home, {});
  ASSERT_TRUE(WaitForFile(Sock(home))) << k.Stderr();
  auto leases = [&] {
    auto s = nlohmann::json::parse(BodyOf(Get(Sock(home), "/v1/service")), nullptr, false);
    return s.is_object() ? s["leases"] : nlohmann::json();
  };
  auto s = nlohmann::json::parse(BodyOf(Get(Sock(home), "/v1/service")), nullptr, false);
  ASSERT_TRUE(s.is_object());
  std::string gen = nlohmann::json{{"id", s["id"]}}.dump();

  // A stale generation is refused.
  std::string stale = Post("POST", Sock(home), "/v1/service/leases", R"({"id":"0123"})");
  EXPECT_TRUE(stale.starts_with("HTTP/1.1 409 ")) << stale;

  int fd = Connect(Sock(home));
  ASSERT_GE(fd, 0);
  std::string req = "POST /v1/service/leases HTTP/1.1\r\nHost: kivo\r\nContent-Length: " +
                    std::to_string(gen.size()) + "\r\n\r\n" + gen;
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string held;
  ReadUntil(fd, held, [](const std::string& got) { return got.find("\n", got.find("\"lease\"")) != std::string::npos; });
  ASSERT_TRUE(held.starts_with("HTTP/1.1 200 ")) << held;
  auto at = held.find("{\"lease\"");
  ASSERT_NE(at, std::string::npos) << held;
  auto lease = nlohmann::json::parse(held.substr(at, held.find('\n', at) - at), nullptr, false);
  ASSERT_TRUE(lease.is_object() && lease["lease"].is_string()) << held;
  EXPECT_EQ(leases(), 1);

  std::string end = Post("DELETE", Sock(home), "/v1/service/leases/" + lease["lease"].get<std::string>(), gen);
  EXPECT_TRUE(end.starts_with("HTTP/1.1 200 ")) << end;
  // The held reply ends (its last chunk) and the lease is gone.
  ReadUntil(fd, held, [](const std::string& got) { return got.ends_with("0\r\n\r\n"); });
  EXPECT_TRUE(held.ends_with("0\r\n\r\n")) << held;
  ::close(fd);
  EXPECT_EQ(leases(), 0);

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// A desktop role's resource reporter sends one sample a minute on the
// connection it keeps: the local server still holds that connection when
// the next sample comes, and closes it once the idle limit has passed
// after the last answer.
TEST(KivodServeTest, AConnectionKeptAMinuteCarriesTheNextRequest) {
  using namespace std::chrono_literals;
  runtime::FakeClock clock;
  TestDir dir;
  const std::string path = dir / "kivo.sock";
  auto lfd = server::Listen(path);
  ASSERT_TRUE(lfd.has_value()) << lfd.error().Text();
  server::HttpServer srv(*lfd, [](server::Request&, server::ResponseWriter& w) { w.Send(204, ""); },
                         LocalServerOptions(runtime::Context::Background(), &clock));
  srv.Start();
  const int fd = Connect(path);
  ASSERT_GE(fd, 0);
  auto sample = [fd] {
    const std::string req =
        "POST /v1/diagnostics/resource-sample HTTP/1.1\r\nHost: kivo\r\nContent-Length: 2\r\n\r\n{}";
    std::string got;
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size()))
      ReadUntil(fd, got, [](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; });
    return got.starts_with("HTTP/1.1 204");
  };
  auto open = [fd] {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  };
  auto armed = [&clock] { return base::testing::WaitUntil([&] { return clock.PendingTimers() > 0; }, 10s); };
  ASSERT_TRUE(armed());
  ASSERT_TRUE(sample());
  // The next sample a minute later, a little late as a loaded machine
  // makes it.
  clock.Advance(65s);
  ASSERT_TRUE(open()) << "closed before the next sample";
  ASSERT_TRUE(sample());
  // The limit counts from that answer: from when the server waits again,
  // which may come only after the advance began.
  clock.Advance(kLocalIdleLimit - 65s);
  ASSERT_TRUE(armed());
  const auto left = clock.UntilNextTimer().value_or(0s);
  EXPECT_GE(left, 65s);
  EXPECT_LE(left, kLocalIdleLimit);
  clock.Advance(left - 1ms);
  EXPECT_TRUE(open());
  clock.Advance(1ms);
  EXPECT_FALSE(open()) << "idle for the whole limit";
  ::close(fd);
  srv.Close();
}

}  // namespace
}  // namespace kivo::kivod
