// transfer_bench [runs]: a temporary transfer between two built kivod on
// fresh profiles on this machine, with the code service on loopback: the
// time from starting `kivo recv <code>` on the receiving service until it
// exits with the content placed on disk, for a 20 MiB file. Its floor
// beside it: the same route for a one-byte text (process start, code
// resolution, overlay dial and handshake; nothing worth copying). One JSON
// object per line, medians over the runs. Each service has a HOME of its
// own beside its profile, so received files land in its Downloads/Kivo.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/bench_process.h"
#include "internal/benchstat/stats.h"
#include "internal/rendezvous/fake_service_test.h"

namespace {

using kivo::kivod::bench::SelfDir;
using Clock = std::chrono::steady_clock;

// Starts `exe` with KIVO_HOME=home (and the code service's URL), its
// standard output into `out` (or discarded).
pid_t Start(const std::string& exe, const std::vector<std::string>& args, const std::string& home,
            const std::string& rv_url, const std::string& out = "/dev/null") {
  kivo::kivod::bench::SpawnOptions o;
  o.drop = {"KIVO_", "HOME=", "XDG_"};
  // Received files land in "Kivo" of this home's Downloads.
  o.env = {"HOME=" + home + "-home", "KIVO_RENDEZVOUS_URL=" + rv_url, "KIVO_RELEASE_SERVER_URL=http://127.0.0.1:9"};
  o.out = out;
  return kivo::kivod::bench::Spawn(exe, args, home, o);
}

int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Connects(const std::string& path) {
  const int fd = kivo::kivod::bench::Dial(path);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One transfer of `what` (a path or a text): the receive's milliseconds,
// or a negative number when it failed.
double Once(const std::string& kivo, const std::string& a, const std::string& b, const std::string& rv_url,
            const std::string& what, const std::string& scratch) {
  const std::string out = scratch + "/send.out";
  const bool file = what.starts_with("/");
  const pid_t send = Start(kivo, {"send", "--json", file ? "--file" : "--text", what}, a, rv_url, out);
  std::string code;
  for (int i = 0; i < 3000 && code.empty(); ++i) {
    const std::string text = ReadAll(out);
    if (auto nl = text.find('\n'); nl != std::string::npos) {
      auto j = nlohmann::json::parse(text.substr(0, nl), nullptr, false);
      code = j.is_object() ? j.value("code", "") : "";
      if (code.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (code.empty()) {
    std::fprintf(stderr, "no code: %s\n", ReadAll(out).c_str());
    ::kill(send, SIGINT);
    WaitExit(send);
    return -1;
  }
  const auto t0 = Clock::now();
  const pid_t recv = Start(kivo, {"recv", code}, b, rv_url, scratch + "/recv.out");
  const int rc = WaitExit(recv);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  WaitExit(send);
  if (rc != 0) std::fprintf(stderr, "receive failed: %s\n", ReadAll(scratch + "/recv.out.err").c_str());
  return rc == 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string dir = SelfDir();
  const std::string kivod = dir + "/kivod";
  const std::string kivo = dir + "/../kivo/kivo";
  char tmpl[] = "/tmp/kivo-transfer-bench-XXXXXX";
  const std::string scratch = ::mkdtemp(tmpl);
  const std::string a = scratch + "/a", b = scratch + "/b";
  std::filesystem::create_directories(a + "-home/Downloads");
  std::filesystem::create_directories(b + "-home/Downloads");
  const std::string file = scratch + "/payload.bin";
  {
    std::ofstream f(file, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int i = 0; i < 20; ++i) f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  kivo::rendezvous::testing::FakeRendezvous rv(kivo::runtime::SystemClock());
  for (const auto& home : {a, b}) WaitExit(Start(dir + "/kivod-init", {}, home, rv.URL()));
  const pid_t pa = Start(kivod, {}, a, rv.URL()), pb = Start(kivod, {}, b, rv.URL());
  for (int i = 0; i < 30000 && !(Connects(a + "/kivo.sock") && Connects(b + "/kivo.sock")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<double> floor, big;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    const double f = Once(kivo, a, b, rv.URL(), "x", scratch);
    const double m = Once(kivo, a, b, rv.URL(), file, scratch);
    if (f < 0 || m < 0) {
      ++failed;
      continue;
    }
    floor.push_back(f);
    big.push_back(m);
  }
  ::kill(pa, SIGTERM);
  ::kill(pb, SIGTERM);
  WaitExit(pa);
  WaitExit(pb);
  std::filesystem::remove_all(scratch);
  if (big.empty()) {
    std::printf("{\"name\":\"transfer_recv_20mib\",\"error\":\"no transfer completed\",\"failed\":%d}\n", failed);
    return 1;
  }
  const double fm = kivo::benchstat::Percentile(floor, 0.5), bm = kivo::benchstat::Percentile(big, 0.5);
  std::printf("{\"name\":\"transfer_recv_1b_floor\",\"runs\":%zu,\"median_ms\":%.1f}\n", floor.size(), fm);
  std::printf("{\"name\":\"transfer_recv_20mib\",\"runs\":%zu,\"median_ms\":%.1f,\"max_ms\":%.1f,\"floor_ms\":%.1f,"
              "\"ratio\":%.2f,\"limit_ms\":1500,\"failed\":%d}\n",
              big.size(), bm, *std::max_element(big.begin(), big.end()), fm, bm / fm, failed);
  return 0;
}
