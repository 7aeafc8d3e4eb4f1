// submit_bench [submissions] [large MiB]: headless submissions through the
// built kivod on a fresh temporary profile, one JSON object per line.
//   submissions: N local-only 1 KB text submissions over 8 keep-alive
//                connections; submissions per second and the median and
//                99th percentile latency. Its floor beside it: GET
//                /v1/status over the same 8 connections (the server's own
//                cost per request, no commit).
//   large:       one text submission of the given size (8 MiB unless told):
//                the service's peak resident memory (VmHWM) before and
//                after it, the rise over the text's size, and the resident
//                memory (VmRSS) once the request is answered and again a
//                second later, and its anonymous part (RssAnon) before and
//                a second after.
// The road's own commit rate is engine/road's road_bench; run it in the
// same session for the figure beside this one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/service/cmd/kivod/bench_process.h"
#include "internal/encoding/encoding.h"

namespace {

using kivo::kivod::bench::Dial;
using kivo::kivod::bench::Roundtrip;
using kivo::kivod::bench::SelfDir;
using kivo::kivod::bench::Spawn;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long StatusKB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

std::string TextSubmission(const std::string& id, size_t size) {
  std::vector<uint8_t> text(size);
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<uint8_t>("abcdefghij klmnopqrstuvwxyz\n"[(i * 7 + id.size()) % 28]);
  // A distinct text per request, so that no submission is a repeat.
  for (size_t i = 0; i < id.size() && i < size; ++i) text[i] = static_cast<uint8_t>(id[i]);
  return R"({"request_id":")" + id + R"(",)" + std::string(std::getenv("SUBMIT_BENCH_SYNC") ? "" : R"("local_only":true,)") + R"("snapshot":{"Parts":[{"Format":"text/plain","Data":")" +
         kivo::encoding::Base64StdEncode(text) + R"("}]}})";
}

struct Rate {
  double per_second = 0, median_ms = 0, p99_ms = 0;
  int failed = 0;
};

// `n` requests over 8 connections, each connection's share in turn.
Rate Run(const std::string& sock, int n, const std::function<std::string(int)>& body_of, const std::string& method,
         const std::string& path) {
  constexpr int kClients = 8;
  std::vector<std::vector<double>> lat(kClients);
  std::atomic<int> failed{0};
  std::vector<std::string> bodies(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) bodies[static_cast<size_t>(i)] = body_of(i);
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < kClients; ++c) {
    ts.emplace_back([&, c] {
      int fd = Dial(sock);
      for (int i = c; i < n; i += kClients) {
        auto s = Clock::now();
        if (fd < 0 || Roundtrip(fd, method, path, bodies[static_cast<size_t>(i)]) != 200) ++failed;
        lat[static_cast<size_t>(c)].push_back(Ms(Clock::now() - s));
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  double total = Ms(Clock::now() - t0);
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Rate r;
  r.per_second = n / (total / 1000.0);
  r.median_ms = all.empty() ? 0 : all[all.size() / 2];
  r.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.failed = failed;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const size_t large = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8) << 20;
  char tmpl[] = "/tmp/submit-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string home = tmpl;
  const std::string sock = home + "/kivo.sock";
  pid_t pid = Spawn(SelfDir() + "/kivod", {}, home);
  if (pid < 0) return 1;
  int fd = -1;
  for (int i = 0; i < 30000 && (fd = Dial(sock)) < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (fd < 0) {
    std::fprintf(stderr, "kivod did not start\n");
    return 1;
  }
  // Warm the road and the database before measuring.
  for (int i = 0; i < 20; ++i) Roundtrip(fd, "POST", "/v1/submissions", TextSubmission("warm-" + std::to_string(i), 1024));

  Rate floor = Run(sock, n, [](int) { return std::string(); }, "GET", "/v1/status");
  Rate sub = Run(sock, n, [](int i) { return TextSubmission("sub-" + std::to_string(i), 1024); }, "POST",
                 "/v1/submissions");
  std::printf("{\"name\":\"submissions_8_clients\",\"items\":%d,\"per_second\":%.0f,\"median_ms\":%.2f,\"p99_ms\":%.2f,"
              "\"failed\":%d,\"floor_status_per_second\":%.0f,\"floor_median_ms\":%.2f,\"ratio_to_floor\":%.2f}\n",
              n, sub.per_second, sub.median_ms, sub.p99_ms, sub.failed, floor.per_second, floor.median_ms,
              floor.per_second > 0 ? sub.per_second / floor.per_second : 0);

  const std::string big = TextSubmission("large", large);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long hwm0 = StatusKB(pid, "VmHWM:"), rss0 = StatusKB(pid, "VmRSS:"), anon0 = StatusKB(pid, "RssAnon:");
  std::string reply;
  auto t0 = Clock::now();
  int status = Roundtrip(fd, "POST", "/v1/submissions", big, &reply);
  const double ms = Ms(Clock::now() - t0);
  const long hwm1 = StatusKB(pid, "VmHWM:"), rss1 = StatusKB(pid, "VmRSS:");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss2 = StatusKB(pid, "VmRSS:"), anon2 = StatusKB(pid, "RssAnon:");
  const double mib = static_cast<double>(large) / (1 << 20);
  std::printf("{\"name\":\"large_submission\",\"status\":%d,\"text_mib\":%.0f,\"body_mib\":%.1f,\"ms\":%.0f,"
              "\"rss_before_mib\":%.1f,\"peak_before_mib\":%.1f,\"peak_after_mib\":%.1f,"
              "\"peak_over_rss_before_mib\":%.1f,\"peak_rise_per_text_byte\":%.2f,"
              "\"rss_after_mib\":%.1f,\"rss_1s_after_mib\":%.1f,\"anon_before_mib\":%.1f,"
              "\"anon_1s_after_mib\":%.1f}\n",
              status, mib, static_cast<double>(big.size()) / (1 << 20), ms, rss0 / 1024.0, hwm0 / 1024.0,
              hwm1 / 1024.0, (hwm1 - rss0) / 1024.0, (hwm1 - rss0) / 1024.0 / mib, rss1 / 1024.0, rss2 / 1024.0,
              anon0 / 1024.0, anon2 / 1024.0);
  if (status != 200) std::fprintf(stderr, "large submission: %s\n", reply.c_str());
  ::close(fd);
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
