// Overlay adapter benchmarks, between this process and a child process
// (this program again, with --serve) that owns the accepting Transport on
// loopback. Prints one JSON object per line:
//   ntlnet.first_dial           Dial to a server never dialled before (meow,
//                               handshake) until the echo of the first byte
//                               returns: median and p99 over the rounds
//   ntlnet.known_dial           Dial to a server whose client is up (one
//                               connection held open): the same figure
//   kernel.connect_first_byte   the floor: a kernel TCP connect on loopback
//                               to the first byte's echo
//   ntlnet.tcp_stream           one stream through Dial/Listen to the child:
//                               MB/s and CPU ms per MB (both processes)
//   kernel.tcp_stream_floor     the kernel's TCP over loopback, same size
//   ntlnet.stream_vs_kernel     the stream's MB/s over the floor's
//   ntlnet.idle_client_rss      RSS per idle client node (each met the
//                               server once), KiB
//   ntlnet.server_rss_clients   the child server's RSS with N clients
//                               connected, MiB, beside its RSS before them
// Usage: transport_bench [--mib N] [--rounds N] [--clients N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/benchstat/stats.h"
#include "internal/ntlnet/transport.h"

namespace {

using namespace kivo;
using namespace kivo::ntlnet;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using runtime::Context;

double CpuSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double RssKiB(pid_t pid = 0) {
  std::ifstream f(pid == 0 ? std::string("/proc/self/status") : fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
  return 0;
}

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
runtime::TimePoint In(runtime::Duration d) { return runtime::SystemClock().Now() + d; }

bool ReadFull(Conn& c, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = c.Read(out.subspan(got), In(30s));
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

// The child: echo the first byte of every connection, count the rest, and
// answer the count and this process's CPU seconds once the writer is done.
int Serve(const std::string& dir) {
  Options o;
  o.ListenAddress = "127.0.0.1";
  auto t = Transport::NewWithOptions(dir, [](const std::string&) {}, o);
  if (!t || !(*t)->Start()) return 2;
  auto ln = (*t)->Listen(Context::Background());
  if (!ln) return 2;
  std::thread([ln = *ln] {
    for (;;) {
      auto c = ln->Accept();
      if (!c) return;
      std::thread([c = *c] {
        TunnelConn conn(c);
        uint8_t b;
        if (!ReadFull(conn, {&b, 1}) || !conn.Write({&b, 1})) return;
        // Uninitialised, so that connections that stay idle keep no
        // resident pages of their buffer.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[1 << 20]);
        size_t total = 0;
        double cpu0 = CpuSeconds();
        for (;;) {
          auto n = conn.Read(std::span<uint8_t>(buf.get(), 1 << 20), In(300s));
          if (!n || *n == 0) break;
          total += *n;
        }
        std::string report = fmt::format("{} {:.6f}\n", total, CpuSeconds() - cpu0);
        (void)conn.Write({reinterpret_cast<const uint8_t*>(report.data()), report.size()});
        (void)conn.Close();
      }).detach();
    }
  }).detach();
  std::string tmp = dir + "/addr.tmp";
  std::ofstream(tmp) << (*t)->Addr();
  std::filesystem::rename(tmp, dir + "/addr.txt");
  char b;
  while (read(0, &b, 1) > 0) {
  }
  return 0;
}

struct Child {
  pid_t pid = -1;
  int in = -1;
  std::string addr;
  explicit Child(const std::string& dir) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string d = dir;
    char serve[] = "--serve";
    char* argv[] = {self.data(), serve, d.data(), nullptr};
    posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    in = p[1];
    for (int i = 0; i < 3000 && !std::filesystem::exists(dir + "/addr.txt"); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream(dir + "/addr.txt") >> addr;
  }
  ~Child() {
    if (in >= 0) close(in);
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st;
      waitpid(pid, &st, 0);
    }
  }
};

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/kivo-ntlnet-bench-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::unique_ptr<Transport> NewTransport(const std::string& dir) {
  Options o;
  o.ListenAddress = "127.0.0.1";
  auto t = Transport::NewWithOptions(dir, [](const std::string&) {}, o);
  if (!t) {
    std::fprintf(stderr, "transport: %s\n", t.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*t);
}

// Dial and the echo of one byte; the connection, or nullptr.
std::unique_ptr<ClientConn> DialEcho(Transport& t, const std::string& addr, double* ms) {
  auto t0 = SteadyClock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
  auto c = t.Dial(ctx, addr);
  cancel();
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
    return nullptr;
  }
  uint8_t b = 42;
  if (!(*c)->Write({&b, 1}) || !ReadFull(**c, {&b, 1})) return nullptr;
  *ms = Ms(SteadyClock::now() - t0);
  return std::move(*c);
}

double KernelConnectFirstByte() {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread echo([&] {
    int c = accept(l, nullptr, nullptr);
    char b;
    if (read(c, &b, 1) == 1) (void)!write(c, &b, 1);
    close(c);
  });
  auto t0 = SteadyClock::now();
  int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char b = 1;
  (void)!write(c, &b, 1);
  (void)!read(c, &b, 1);
  double ms = Ms(SteadyClock::now() - t0);
  close(c);
  echo.join();
  close(l);
  return ms;
}

double KernelStream(size_t bytes, double* cpu) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread sink([&] {
    int c = accept(l, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    while (read(c, buf.data(), buf.size()) > 0) {
    }
    close(c);
  });
  int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> chunk(1 << 20, 'x');
  double cpu0 = CpuSeconds();
  auto t0 = SteadyClock::now();
  for (size_t sent = 0; sent < bytes;) {
    ssize_t n = write(c, chunk.data(), std::min(chunk.size(), bytes - sent));
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(c);
  sink.join();
  close(l);
  *cpu = CpuSeconds() - cpu0;
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 512;
  int rounds = 20, clients = 256;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve" && i + 1 < argc) return Serve(argv[i + 1]);
    if (a == "--mib" && i + 1 < argc) mib = std::strtoul(argv[++i], nullptr, 10);
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (a == "--clients" && i + 1 < argc) clients = std::atoi(argv[++i]);
  }
  TempDir server_dir;
  Child child(server_dir.path);
  if (child.addr.empty()) {
    std::fprintf(stderr, "the serving child published no address\n");
    return 1;
  }
  double server_rss_before = RssKiB(child.pid);

  // First dials: a fresh device each round, so a fresh client key.
  std::vector<double> first, known, floor;
  for (int r = 0; r < rounds; ++r) {
    TempDir d;
    auto t = NewTransport(d.path);
    double ms = 0;
    auto held = DialEcho(*t, child.addr, &ms);
    if (!held) return 1;
    first.push_back(ms);
    auto again = DialEcho(*t, child.addr, &ms);  // the client is up: tunnel TCP only
    if (!again) return 1;
    known.push_back(ms);
    floor.push_back(KernelConnectFirstByte());
  }
  auto f = benchstat::Summarize(first), k = benchstat::Summarize(known), fl = benchstat::Summarize(floor);
  benchstat::PrintLatency("ntlnet.first_dial", rounds, f);
  benchstat::PrintLatency("ntlnet.known_dial", rounds, k);
  benchstat::PrintLatency("kernel.connect_first_byte", rounds, fl);

  // One stream through the adapter to the other process.
  {
    TempDir d;
    auto t = NewTransport(d.path);
    double ms;
    auto c = DialEcho(*t, child.addr, &ms);
    if (!c) return 1;
    size_t bytes = mib << 20;
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 131);
    double cpu0 = CpuSeconds();
    auto t0 = SteadyClock::now();
    for (size_t sent = 0; sent < bytes; sent += chunk.size())
      if (!c->Write(chunk)) {
        std::fprintf(stderr, "stream write failed\n");
        return 1;
      }
    (void)c->CloseWrite();
    std::string report;
    std::vector<uint8_t> buf(256);
    for (;;) {
      auto n = c->Read(buf, In(60s));
      if (!n || *n == 0) break;
      report.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    double cpu = CpuSeconds() - cpu0;
    size_t got = 0;
    double child_cpu = 0;
    std::sscanf(report.c_str(), "%zu %lf", &got, &child_cpu);
    if (got != bytes) {
      std::fprintf(stderr, "stream: %zu of %zu bytes arrived\n", got, bytes);
      return 1;
    }
    double mb = static_cast<double>(bytes) / 1e6;
    std::printf("{\"name\":\"ntlnet.tcp_stream\",\"bytes\":%zu,\"seconds\":%.3f,\"mb_per_s\":%.1f,"
                "\"cpu_ms_per_mb\":%.3f,\"sender_cpu_ms_per_mb\":%.3f,\"receiver_cpu_ms_per_mb\":%.3f}\n",
                bytes, secs, mb / secs, (cpu + child_cpu) * 1000 / mb, cpu * 1000 / mb, child_cpu * 1000 / mb);
    double kcpu;
    double ksecs = KernelStream(bytes, &kcpu);
    std::printf("{\"name\":\"kernel.tcp_stream_floor\",\"bytes\":%zu,\"seconds\":%.3f,\"mb_per_s\":%.1f,"
                "\"cpu_ms_per_mb\":%.3f}\n",
                bytes, ksecs, mb / ksecs, kcpu * 1000 / mb);
    benchstat::PrintValue("ntlnet.stream_vs_kernel", 1, "ratio", ksecs / secs, 3);
    std::fflush(stdout);
  }

  // Idle clients: each met the server once (meow, handshake, one
  // connection, closed again), then holds only its node.
  {
    double rss0 = RssKiB();
    std::vector<std::unique_ptr<nettrell::Client>> idle;
    std::vector<std::shared_ptr<nettrell::TcpConn>> conns;
    for (int i = 0; i < clients; ++i) {
      auto cl = std::make_unique<nettrell::Client>();
      cl->Server = child.addr;
      cl->ListenAddress = "127.0.0.1";
      cl->Logf = [](const std::string&) {};
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
      auto c = cl->DialTCPPort(ctx, kPeerSessionPort);
      cancel();
      if (!c) {
        std::fprintf(stderr, "client %d: %s\n", i, c.error().Text().c_str());
        return 1;
      }
      uint8_t b = 1;
      TunnelConn conn(*c);
      if (!conn.Write({&b, 1}) || !ReadFull(conn, {&b, 1})) return 1;
      conns.push_back(*c);  // held: the server counts it as connected
      idle.push_back(std::move(cl));
    }
    std::this_thread::sleep_for(500ms);
    double rss1 = RssKiB(), server_rss = RssKiB(child.pid);
    benchstat::PrintValue("ntlnet.idle_client_rss", clients, "kib_per_client", (rss1 - rss0) / clients, 1);
    std::printf("{\"name\":\"ntlnet.server_rss_clients\",\"items\":%d,\"rss_mib\":%.1f,\"rss_mib_before\":%.1f}\n",
                clients, server_rss / 1024, server_rss_before / 1024);
    std::fflush(stdout);
  }
  return 0;
}
