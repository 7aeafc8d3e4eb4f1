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
//   relay.netns_tcp_stream (--only netns) the relayed stream between two
//                        network namespaces, each linked to a third that
//                        holds the relay in a process of its own: MB/s, the
//                        relay process's CPU ms per MB ("relay_cpu_ms_per_mb")
//                        and the rest's; the floor beside it is the
//                        direct path between the same namespaces
//                        (direct.netns_tcp_stream). Needs root and `ip`;
//                        prints the reason it skipped otherwise.
// Usage: derp_bench [--mib N] [--conns N] [--only stream|rss|relay|netns]
// (rss alone in a fresh process gives the relay's figure without the
// streams' freed heap in the baseline)
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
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

// Where the nodes of a stream run: by default both on loopback here, with
// a relay of their own.
struct Placement {
  std::optional<DERPRegion> region;  // a relay already running elsewhere
  std::string server_ns, client_ns;  // network namespaces, or empty: this one
  std::string server_listen = "127.0.0.1", client_listen = "127.0.0.1";
};

// Runs fn on a thread inside the network namespace `ns` (the threads it
// starts stay there), or here when `ns` is empty; false when it cannot enter.
bool RunIn(const std::string& ns, const std::function<void()>& fn) {
  if (ns.empty()) {
    fn();
    return true;
  }
  bool entered = false;
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

// One stream of `bytes` from a client to the server's listener; false on failure.
bool Stream(bool relayed, size_t bytes, double* secs, double* cpu, const Placement& where = {}) {
  std::unique_ptr<DERPServer> own_relay;
  if (!where.region) {
    auto relay = DERPServer::Start({});
    if (!relay) return false;
    own_relay = std::move(*relay);
  }
  Server srv;
  srv.ListenAddress = where.server_listen;
  srv.Logf = [](const std::string&) {};
  srv.Region = where.region ? *where.region : own_relay->Region(1, "bench");
  bool started = false;
  if (!RunIn(where.server_ns, [&] { started = srv.Start().has_value(); }) || !started ||
      !srv.Backend()->Relay()->WaitConnected(10s)) {
    return false;
  }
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
  cl.ListenAddress = where.client_listen;
  cl.Logf = [](const std::string&) {};
  // The server tells the client its endpoints through the relay: keep
  // them out of reach, or the stream would move onto the direct path.
  if (relayed) cl.DropForTests = [](const sockaddr_in6&) { return true; };
  std::optional<Result<std::shared_ptr<TcpConn>>> dialed;
  RunIn(where.client_ns, [&] {
    auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 15s);
    dialed = cl.DialTCPPort(ctx, 7777);
    cancel();
  });
  if (!dialed) {
    (void)(*ln)->Close();
    reader.join();
    return false;
  }
  auto& conn = *dialed;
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

// ---- between namespaces ----

int Quiet(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A client namespace (10.201.1.2) and a server namespace (10.201.2.2), each
// linked by a veth pair to the relay's namespace, which routes between them;
// removed again whatever happened.
struct Namespaces {
  std::string tag = std::to_string(getpid() % 100000);
  std::string client = "kivo-bc-" + tag, relay = "kivo-br-" + tag, server = "kivo-bs-" + tag;
  std::string error;  // the step that failed, or empty

  Namespaces() {
    for (const auto& ns : {client, relay, server}) {
      Run("ip netns add " + ns);
      Run("ip -n " + ns + " link set lo up");
    }
    Link(client, "kbc" + tag, "10.201.1.2/24", "kbrc" + tag, "10.201.1.1/24");
    Link(server, "kbs" + tag, "10.201.2.2/24", "kbrs" + tag, "10.201.2.1/24");
    Run("ip -n " + client + " route add default via 10.201.1.1");
    Run("ip -n " + server + " route add default via 10.201.2.1");
    Run("ip netns exec " + relay + " sysctl -qw net.ipv4.ip_forward=1");
  }
  ~Namespaces() {
    for (const auto& ns : {client, relay, server}) Quiet("ip netns del " + ns);
  }
  void Run(const std::string& cmd) {
    if (error.empty() && Quiet(cmd) != 0) error = "failed: " + cmd;
  }
  void Link(const std::string& ns, const std::string& inner, const std::string& inner_addr, const std::string& outer,
            const std::string& outer_addr) {
    Run("ip link add " + inner + " type veth peer name " + outer + " netns " + relay);
    Run("ip link set " + inner + " netns " + ns);
    Run("ip -n " + ns + " addr add " + inner_addr + " dev " + inner);
    Run("ip -n " + relay + " addr add " + outer_addr + " dev " + outer);
    Run("ip -n " + ns + " link set " + inner + " up");
    Run("ip -n " + relay + " link set " + outer + " up");
  }
};

// Why namespaces cannot be made here, or empty.
std::string CannotMakeNamespaces() {
  if (geteuid() != 0) return "needs root to create network namespaces";
  if (Quiet("command -v ip") != 0) return "ip is not installed";
  const std::string probe = "kivo-bprobe-" + std::to_string(getpid());
  if (Quiet("ip netns add " + probe) != 0) return "cannot create network namespaces here";
  Quiet("ip netns del " + probe);
  return "";
}

// The CPU seconds a child process has used so far (all its threads).
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close_paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields 3.. of proc(5): utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Skipped(const char* name, const std::string& why) {
  std::printf("{\"name\":\"%s\",\"skipped\":\"%s\"}\n", name, why.c_str());
  std::fflush(stdout);
}

// The relayed stream between the namespaces, with the direct path between
// the same namespaces as its floor. The relay runs in a child process
// forked before this process starts any thread, so its CPU is read apart.
int NetnsStreams(size_t bytes) {
  if (auto why = CannotMakeNamespaces(); !why.empty()) {
    Skipped("relay.netns_tcp_stream", why);
    return 0;
  }
  Namespaces ns;
  if (!ns.error.empty()) {
    Skipped("relay.netns_tcp_stream", ns.error);
    return 0;
  }
  int port_pipe[2], stop_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(port_pipe[0]);
    close(stop_pipe[1]);
    int fd = open(("/var/run/netns/" + ns.relay).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(1);
    close(fd);
    DERPServerOptions o;
    o.listen_address = "10.201.1.1";
    auto relay = DERPServer::Start(std::move(o));
    if (!relay) _exit(1);
    const uint16_t port = (*relay)->Port();
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (read(stop_pipe[0], &c, 1) > 0) {
    }
    relay->reset();
    _exit(0);
  }
  close(port_pipe[1]);
  close(stop_pipe[0]);
  uint16_t port = 0;
  const bool up = read(port_pipe[0], &port, sizeof port) == sizeof port;
  close(port_pipe[0]);
  int rc = 1;
  if (up) {
    DERPRegion region;
    region.RegionID = 1;
    region.RegionCode = region.RegionName = "bench";
    DERPNode node;
    node.Name = "1a";
    node.RegionID = 1;
    node.HostName = node.IPv4 = "10.201.1.1";
    node.DERPPort = port;
    node.STUNPort = -1;
    node.InsecureForTests = true;
    region.Nodes.push_back(node);
    Placement where{.region = region, .server_ns = ns.server, .client_ns = ns.client,
                    .server_listen = "10.201.2.2", .client_listen = "10.201.1.2"};
    double ds = 0, dc = 0, rs = 0, rcpu = 0;
    if (Stream(false, bytes, &ds, &dc, where)) {
      StreamLine("direct.netns_tcp_stream", bytes, ds, dc);
      const double relay0 = ProcessCpuSeconds(child);
      if (Stream(true, bytes, &rs, &rcpu, where)) {
        const double relay_cpu = ProcessCpuSeconds(child) - relay0;
        const double mb = static_cast<double>(bytes) / 1e6;
        std::printf(
            "{\"name\":\"relay.netns_tcp_stream\",\"bytes\":%zu,\"seconds\":%.3f,\"mb_per_s\":%.1f,"
            "\"relay_cpu_ms_per_mb\":%.3f,\"nodes_cpu_ms_per_mb\":%.3f}\n",
            bytes, rs, mb / rs, relay_cpu * 1000 / mb, rcpu * 1000 / mb);
        std::printf("{\"name\":\"relay.netns_vs_direct\",\"ratio\":%.3f}\n", ds / rs);
        rc = 0;
      }
    }
  }
  close(stop_pipe[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return rc;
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
  if (only == "netns") return NetnsStreams(mib << 20);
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
