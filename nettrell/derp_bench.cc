// Relay benchmarks, in one process on loopback. Prints one JSON object per line:
//   relay.tcp_stream     one overlay TCP stream from a client to a server that
//                        it reaches only through our relay (region-only
//                        address, direct UDP dropped at the client): MB/s
//                        and process CPU ms per MB (client,
//                        relay and server together)
//   direct.tcp_stream    the floor: the same stream over the direct path
//                        (the address's endpoints), same run
//   relay.vs_direct      the relay's MB/s over the direct path's
//   relay.server_rss     the process's RSS growth with N registered relay
//                        connections (the relay's state and the test's
//                        sockets; no client threads), KiB per connection
// Usage: derp_bench [--mib N] [--conns N] [--only stream|rss|relay]
// (rss alone in a fresh process gives the relay's figure without the
// streams' freed heap in the baseline)
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nettrell/client.h"
#include "nettrell/derp_frame.h"
#include "nettrell/derp_server.h"
#include "nettrell/server.h"

namespace {

using namespace kivo;
using namespace kivo::nettrell;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

// One stream of `bytes` from a client to the server's listener; false on failure.
bool Stream(bool relayed, size_t bytes, double* secs, double* cpu) {
  auto relay = DERPServer::Start({});
  if (!relay) return false;
  Server srv;
  srv.ListenAddress = "127.0.0.1";
  srv.Logf = [](const std::string&) {};
  srv.Region = (*relay)->Region(1, "bench");
  if (!srv.Start() || !srv.Backend()->Relay()->WaitConnected(10s)) return false;
  auto ln = srv.Listen(runtime::Context::Background(), "tcp", ":7777");
  if (!ln) return false;
  auto ci = ParseAddr(srv.NettrellAddr());
  if (!ci) return false;
  if (relayed) ci->Endpoints.clear();
  size_t received = 0;
  std::thread reader([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    std::vector<uint8_t> buf(256 << 10);
    while (received < bytes) {
      auto n = (*c)->Read(buf, runtime::SystemClock().Now() + 30s);
      if (!n || *n == 0) break;
      received += *n;
    }
  });
  Client cl;
  cl.Server = ci->Addr();
  cl.ListenAddress = "127.0.0.1";
  cl.Logf = [](const std::string&) {};
  // The server tells the client its endpoints through the relay: keep
  // them out of reach, or the stream would move onto the direct path.
  if (relayed) cl.DropForTests = [](const sockaddr_in6&) { return true; };
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 15s);
  auto conn = cl.DialTCPPort(ctx, 7777);
  cancel();
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().Text().c_str());
    (void)(*ln)->Close();
    reader.join();
    return false;
  }
  std::vector<uint8_t> chunk(256 << 10, 0x42);
  double c0 = CpuSeconds();
  auto t0 = SteadyClock::now();
  for (size_t sent = 0; sent < bytes; sent += chunk.size())
    if (!(*conn)->Write(std::span<const uint8_t>(chunk.data(), std::min(chunk.size(), bytes - sent)))) break;
  reader.join();
  *secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  *cpu = CpuSeconds() - c0;
  auto ts = (*conn)->Stats();
  std::fprintf(stderr, "stream: sender fast retransmits %llu, timeouts %llu\n",
               (unsigned long long)ts.fast_retransmits, (unsigned long long)ts.timeouts);
  (void)(*conn)->Close();
  if (received < bytes) std::fprintf(stderr, "stream: %zu of %zu bytes\n", received, bytes);
  return received >= bytes;
}

void StreamLine(const char* name, size_t bytes, double secs, double cpu) {
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("{\"name\":\"%s\",\"bytes\":%zu,\"seconds\":%.3f,\"mb_per_s\":%.1f,\"cpu_ms_per_mb\":%.3f}\n", name,
              bytes, secs, mb / secs, cpu * 1000 / mb);
  std::fflush(stdout);
}

// A connection registered under a fresh key, by hand (no client thread).
int Register(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  std::vector<uint8_t> hello(derp::kFrameHeaderSize + derp::kServerHelloSize);
  if (recv(fd, hello.data(), hello.size(), MSG_WAITALL) != static_cast<ssize_t>(hello.size())) return -1;
  auto h = derp::ParseServerHello(std::span<const uint8_t>(hello).subspan(derp::kFrameHeaderSize));
  if (!h) return -1;
  std::vector<uint8_t> out;
  derp::AppendFrame(out, derp::FrameType::kClientInfo, derp::BuildClientInfo(NodePrivate::Generate(), *h));
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return -1;
  uint8_t ok[derp::kFrameHeaderSize];
  if (recv(fd, ok, sizeof ok, MSG_WAITALL) != static_cast<ssize_t>(sizeof ok)) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  int conns = 1000;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--mib") mib = std::stoul(argv[i + 1]);
    if (k == "--conns") conns = std::stoi(argv[i + 1]);
    if (k == "--only") only = argv[i + 1];
  }
  if (only.empty() || only == "stream") {
    double rs = 0, rc = 0, ds = 0, dc = 0;
    if (!Stream(false, mib << 20, &ds, &dc)) return 1;
    StreamLine("direct.tcp_stream", mib << 20, ds, dc);
    if (!Stream(true, mib << 20, &rs, &rc)) return 1;
    StreamLine("relay.tcp_stream", mib << 20, rs, rc);
    std::printf("{\"name\":\"relay.vs_direct\",\"ratio\":%.3f}\n", ds / rs);
  }
  if (only == "stream") return 0;
  if (only == "relay") {  // the relayed stream alone, for a profiler
    double rs = 0, rc = 0;
    if (!Stream(true, mib << 20, &rs, &rc)) return 1;
    StreamLine("relay.tcp_stream", mib << 20, rs, rc);
    return 0;
  }

  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  auto relay = DERPServer::Start({});
  if (!relay) return 1;
  double before = RssKiB();
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = Register((*relay)->Port());
    if (fd < 0) {
      std::fprintf(stderr, "registering connection %d failed\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);  // the relay's loop settles its buffers
  double after = RssKiB();
  std::printf(
      "{\"name\":\"relay.server_rss\",\"connections\":%llu,\"rss_before_mib\":%.1f,\"rss_after_mib\":%.1f,"
      "\"kib_per_connection\":%.2f}\n",
      static_cast<unsigned long long>((*relay)->Stats().connections), before / 1024, after / 1024,
      (after - before) / conns);
  for (int fd : fds) close(fd);
  return 0;
}
