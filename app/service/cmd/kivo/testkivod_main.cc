// A stand-in for kivod in the process tests of kivo (never installed): it
// serves the service routes that the command session and the daemon
// commands use, on KIVO_SOCK for the profile KIVO_HOME, and follows the
// start contract: no argument is a standalone service, "--cli-temporary" a
// temporary one that retires when its last usage lease ends, or when its
// standard input (the owner pipe) ends before any lease was admitted.
//
// KIVO_TEST_KIVOD picks a misbehaviour:
//   exit75=N  exit with 75 (data directory in use) on the first N starts
//   exit1     exit with status 1 at once
//   linger    a temporary service that ignores the end of its last lease
//   release-gone  a service that has already let a lease go when its
//             owner ends it (its hold connection closed first)
//   mode=M    report mode M (e.g. "desktop") instead of the real one
//   rebuild=N report N steps of a search index rebuild on standard error,
//             one each 200 ms, before it listens
//   stall=N   report N such steps and then never listen
// It also answers history pages, part content and submissions with fixed
// records, for the data commands' benchmark.
// Each start appends one line "<pid> <args>" to <KIVO_HOME>/stand-in.log.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

std::string g_home, g_sock, g_mode, g_gen, g_behaviour;
std::atomic<int> g_leases{0};
std::atomic<bool> g_admitted{false}, g_retiring{false};
std::atomic<int> g_next_lease{1};
int64_t g_started_ms = 0;

std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

void Exit(int code) {
  ::unlink(g_sock.c_str());
  std::fflush(nullptr);
  std::_Exit(code);
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string Reply(int status, const nlohmann::json& body) {
  std::string b = body.dump();
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 409 ? "Conflict" : "Service Unavailable";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
}

nlohmann::json InstanceJson() {
  return {{"id", g_gen},           {"pid", static_cast<int64_t>(::getpid())},
          {"directory", g_home},   {"mode", g_mode},
          {"started_at_ms", g_started_ms}, {"leases", g_leases.load()},
          {"retiring", g_retiring.load()}};
}

void LeaseEnded() {
  if (--g_leases == 0 && g_mode == "cli-temporary" && g_behaviour != "linger") {
    g_retiring = true;
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Exit(0);
    }).detach();
  }
}

void Serve(int fd) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t length = 0;
    if (auto p = head.find("Content-Length: "); p != std::string::npos) length = std::stoul(head.substr(p + 16));
    while (buf.size() < length) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
    std::string body = buf.substr(0, length);
    buf.erase(0, length);
    std::string method = head.substr(0, head.find(' '));
    std::string target = head.substr(method.size() + 1, head.find(' ', method.size() + 1) - method.size() - 1);
    nlohmann::json in = nlohmann::json::parse(body, nullptr, false);
    std::string id = in.is_object() && in.contains("id") && in["id"].is_string() ? in["id"].get<std::string>() : "";

    if (method == "GET" && target == "/v1/service") {
      WriteAll(fd, Reply(200, InstanceJson()));
    } else if (method == "GET" && target == "/v1/capabilities") {
      WriteAll(fd, Reply(200, {{"effective", {{"observe", "unavailable"}, {"apply", "unavailable"}}}}));
    } else if (method == "GET" && target == "/v1/status") {
      WriteAll(fd, Reply(200, {{"id", "dev1"}, {"name", "Stand-in"}, {"peers", nlohmann::json::array()},
                               {"pending", nlohmann::json::array()}}));
    } else if (method == "GET" && target.rfind("/v1/history?", 0) == 0) {
      // A page of the size asked for (at most 200), for the data commands'
      // benchmark: the CLI's share of a listing, whatever the history holds.
      int limit = 50;
      if (auto at = target.find("limit="); at != std::string::npos) limit = std::atoi(target.c_str() + at + 6);
      limit = std::clamp(limit, 1, 200);
      nlohmann::json items = nlohmann::json::array();
      for (int i = 1; i <= limit; ++i) {
        items.push_back({{"id", "h" + std::to_string(i)}, {"revision", i}, {"kind", "text"}, {"origin", "local_system"},
                         {"created_at_ms", g_started_ms - i * 1000}, {"tags", nlohmann::json::array()},
                         {"parts", {{{"available", true}, {"kind", "text"}, {"mime", "text/plain"}, {"size", 5}}}},
                         {"total_bytes", 5}});
      }
      WriteAll(fd, Reply(200, {{"items", items}, {"next_cursor", "more"}, {"revision", 1}}));
    } else if (method == "GET" && target.rfind("/v1/history/", 0) == 0 && target.find("/content?") != std::string::npos) {
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
    } else if (method == "POST" && target == "/v1/submissions") {
      WriteAll(fd, Reply(200, {{"phase", "committed"}, {"history_id", "h1"}, {"sync_disposition", "local_only"}}));
    } else if (method == "GET" && target == "/v1/diagnostics/log-level") {
      WriteAll(fd, Reply(200, {{"local", {{"level", "info"}}}}));
    } else if (method == "PUT" && target == "/v1/diagnostics/log-level") {
      WriteAll(fd, Reply(200, {{"local", {{"level", in.value("level", "")}, {"duration_seconds", in.value("duration_seconds", 0)}}}}));
    } else if (method == "POST" && target == "/v1/external-api/token/rotate") {
      WriteAll(fd, Reply(200, {{"token", "kivo_ext_rotated_by_service"}}));
    } else if (method == "POST" && target == "/v1/service/leases") {
      if (id != g_gen) {
        WriteAll(fd, Reply(409, {{"error", "service generation changed"}, {"reason", "generation_changed"}}));
      } else if (g_retiring) {
        WriteAll(fd, Reply(503, {{"error", "service is retiring"}, {"reason", "retiring"}}));
      } else {
        ++g_leases;
        g_admitted = true;
        std::string lease = "lease-" + std::to_string(g_next_lease++);
        std::string ack = nlohmann::json{{"lease", lease}}.dump() + "\n";
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", ack.size());
        WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         std::string(size) + ack + "\r\n");
        // The lease lasts while this connection stays open.
        while (::recv(fd, tmp, sizeof tmp, 0) > 0) {
        }
        ::close(fd);
        LeaseEnded();
        return;
      }
    } else if (method == "DELETE" && target.rfind("/v1/service/leases/", 0) == 0 && g_behaviour == "release-gone") {
      // The lease's hold connection was seen closing first, and the lease
      // went with it.
      WriteAll(fd, Reply(404, {{"error", "no such usage"}, {"reason", "not_found"}}));
    } else if (method == "DELETE" && target.rfind("/v1/service/leases/", 0) == 0) {
      bool last = g_leases.load() <= 1 && g_mode == "cli-temporary";
      if (last && g_mode == "cli-temporary" && g_behaviour != "linger") g_retiring = true;
      WriteAll(fd, Reply(200, {{"last", last}}));
    } else if (method == "POST" && target == "/v1/service/stop") {
      if (id != g_gen) {
        WriteAll(fd, Reply(409, {{"error", "service generation changed"}, {"reason", "conflict"}}));
      } else {
        g_retiring = true;
        WriteAll(fd, Reply(200, {{"ok", true}}));
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          Exit(0);
        }).detach();
      }
    } else {
      WriteAll(fd, Reply(404, {{"error", "not found"}, {"reason", "not_found"}}));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_home = Env("KIVO_HOME");
  g_sock = Env("KIVO_SOCK");
  g_behaviour = Env("KIVO_TEST_KIVOD");
  bool temporary = argc > 1 && std::strcmp(argv[1], "--cli-temporary") == 0;
  g_mode = temporary ? "cli-temporary" : "standalone";
  if (g_behaviour.rfind("mode=", 0) == 0) g_mode = g_behaviour.substr(5);
  g_gen = "gen-" + std::to_string(::getpid());
  g_started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();

  std::string log = g_home + "/stand-in.log";
  int starts = 0;
  {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) ++starts;
  }
  std::ofstream(log, std::ios::app) << ::getpid() << " " << (temporary ? "--cli-temporary" : "") << "\n";
  std::printf("stand-in kivod pid=%d mode=%s\n", ::getpid(), g_mode.c_str());
  std::fflush(stdout);
  if (g_behaviour == "exit1") return 1;
  if (g_behaviour.rfind("exit75=", 0) == 0 && starts < std::atoi(g_behaviour.c_str() + 7)) return 75;
  if (g_behaviour.rfind("rebuild=", 0) == 0 || g_behaviour.rfind("stall=", 0) == 0) {
    const bool stalls = g_behaviour[0] == 's';
    const int steps = std::atoi(g_behaviour.c_str() + g_behaviour.find('=') + 1);
    for (int i = 0; i < steps; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::fprintf(stderr, "kivod: search index rebuild: %d of %d documents\n", i * 100, steps * 100);
      std::fflush(stderr);
    }
    while (stalls) ::pause();
  }

  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, g_sock.c_str(), sizeof addr.sun_path - 1);
  ::unlink(g_sock.c_str());
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  if (temporary) {
    // The owner pipe: ending before the first lease means the starter is gone.
    std::thread([] {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      if (!g_admitted) Exit(0);
    }).detach();
  }
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(Serve, fd).detach();
  }
}
