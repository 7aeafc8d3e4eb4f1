// clipboard_copy_bench [runs] [x11|wayland]: a 1 KB text copied with xclip
// under a private Xvfb (or with wl-copy under a private headless sway)
// until kivod (clipboard enabled, the real engine and history) has
// committed it as a history item, seen through its local API; beside it,
// its floor: the time from the copy until xclip -o (wl-paste) prints it.
// Prints one JSON line per figure (benchstat) and their ratio.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/bench_process.h"
#include "internal/benchstat/stats.h"
#include "internal/displaytest/sway_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::displaytest::RunTool;
using kivo::displaytest::XclipOwner;
using kivo::kivod::bench::Dial;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// One request on a fresh connection (the server closes it after the
// reply); the body, empty on failure.
std::string Request(const std::string& sock, const std::string& method, const std::string& path, int* status) {
  *status = 0;
  int fd = Dial(sock);
  if (fd < 0) return "";
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: kivo\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return "";
  }
  std::string got;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (got.size() < 12) return "";
  *status = std::atoi(got.c_str() + 9);
  auto at = got.find("\r\n\r\n");
  return at == std::string::npos ? "" : got.substr(at + 4);
}

size_t HistoryCount(const std::string& sock) {
  int status = 0;
  auto body = Request(sock, "GET", "/v1/history", &status);
  auto j = nlohmann::json::parse(body, nullptr, false);
  return status == 200 && j.is_object() && j["items"].is_array() ? j["items"].size() : 0;
}

// How the bench copies on the session's clipboard and reads it back.
struct Session {
  std::string name;  // "x11" or "wayland"
  std::string floor_name;
  std::function<bool(const std::string&)> copy;
  std::function<bool(const std::string&)> owned;
};

int Run(int runs, const Session& session) {
  char dir[] = "/tmp/kivo-clipboard-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string home = dir;
  const std::string sock = home + "/kivo.sock";
  const pid_t kivod = kivo::kivod::bench::Spawn(kivo::kivod::bench::SelfDir() + "/kivod", {}, home);
  if (kivod < 0) return 1;
  int rc = 0;
  auto stop = [&] {
    ::kill(kivod, SIGTERM);
    ::waitpid(kivod, nullptr, 0);
    (void)!std::system(("rm -rf " + home).c_str());
  };
  const auto up_by = Clock::now() + std::chrono::seconds(30);
  while (Dial(sock) < 0 && Clock::now() < up_by) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int status = 0;
  Request(sock, "POST", "/v1/desktop/clipboard/enable", &status);
  if (status != 200) {
    std::fprintf(stderr, "enable answered %d\n", status);
    stop();
    return 1;
  }
  std::vector<double> ours, floor;
  size_t count = HistoryCount(sock);
  for (int i = 0; i < runs && rc == 0; ++i) {
    std::string text(1024, static_cast<char>('a' + i % 26));
    text += std::to_string(i);
    const auto t0 = Clock::now();
    if (!session.copy(text)) {
      std::fprintf(stderr, "copy %d failed\n", i);
      rc = 1;
      break;
    }
    while (!session.owned(text)) std::this_thread::yield();
    const auto owned = Clock::now();
    const auto give_up = t0 + std::chrono::seconds(10);
    for (;;) {
      if (HistoryCount(sock) > count) {
        ours.push_back(Ms(t0, Clock::now()));
        break;
      }
      if (Clock::now() > give_up) {
        std::fprintf(stderr, "copy %d never reached the history\n", i);
        rc = 1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    floor.push_back(Ms(t0, owned));
    count = HistoryCount(sock);
    // A random phase against the tick for the next copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 11)));
  }
  stop();
  if (rc != 0) return rc;
  auto a = kivo::benchstat::Summarize(ours), f = kivo::benchstat::Summarize(floor);
  const std::string name = "kivod_" + session.name + "_copy_1kb_to_committed_item";
  kivo::benchstat::PrintLatency(name, 1024, a);
  kivo::benchstat::PrintLatency(session.floor_name, 1024, f);
  kivo::benchstat::PrintValue(name + "_vs_floor", 1, "ratio", f.median_ms > 0 ? a.median_ms / f.median_ms : 0, 2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string mode = argc > 2 ? argv[2] : "x11";
  if (mode == "wayland") {
    kivo::displaytest::Sway sway;
    if (!sway.reason().empty()) {
      std::fprintf(stderr, "skipped: %s\n", sway.reason().c_str());
      return 0;
    }
    // wl-copy serves each copy in the background until the next one takes
    // the selection.
    Session s{"wayland", "floor_wl_copy_pasteable_1kb",
              [](const std::string& t) { return kivo::displaytest::WlCopy(t, "text/plain"); },
              [](const std::string& t) {
                auto out = RunTool({"wl-paste", "-n", "-t", "text/plain"});
                return out && *out == t;
              }};
    return Run(runs, s);
  }
  kivo::displaytest::Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "skipped: %s\n", x.reason().c_str());
    return 0;
  }
  // The owner before is kept until the next copy: it ends by itself once
  // the new one takes the selection, which never stands empty meanwhile.
  std::unique_ptr<XclipOwner> owner, before;
  Session s{"x11", "floor_xclip_owns_selection_1kb",
            [&](const std::string& t) {
              before = std::move(owner);
              owner = std::make_unique<XclipOwner>(t);
              return true;
            },
            [](const std::string& t) {
              auto out = RunTool({"xclip", "-selection", "clipboard", "-o"});
              return out && *out == t;
            }};
  const int rc = Run(runs, s);
  owner.reset();
  before.reset();
  return rc;
}
