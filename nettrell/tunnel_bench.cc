// Overlay data plane benchmarks. Prints one JSON object per line:
//   tunnel.tcp_stream          one tunnel TCP stream between two of our nodes
//                              on loopback (WireGuard over UDP, the standard
//                              1420-byte tunnel MTU): MB/s and process CPU
//                              milliseconds per MB (both nodes together);
//   tunnel.tcp_stream_mtu65000 the same with a 65000-byte tunnel MTU on both
//                              nodes (one datagram per 64 KiB segment);
//   kernel.tcp_stream_floor    the floor: the kernel's TCP over loopback,
//                              same size, same process;
//   tunnel.vs_kernel           the tunnel's MB/s over the floor's;
//   tunnel.handshake_to_first_byte  fresh nodes each round: from Dial (no
//                              WireGuard session yet) to the server reading
//                              the first byte (median, p99 over the rounds);
//   wg.handshake_crypto        the cryptography of one handshake (both sides)
//                              in memory, median microseconds;
//   tunnel.loss_stream         64 MiB through a relay dropping 3 % and
//                              reordering 2 % of datagrams, checked intact.
// Usage: tunnel_bench [--mib N] [--rounds N] [--only stream|tunnel|mtu|handshake|loss]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "nettrell/node.h"
#include "nettrell/wg_noise.h"
#include "nettrell/testing_lossy_relay.h"

namespace {

using namespace kivo;
using namespace kivo::nettrell;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// User plus system time of the whole process, all threads included, so a tunnel figure also holds
// the benchmark's own copying. 1.5 s user and 0.25 s system give 1.75; callers subtract two
// readings.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The tunnel's calls take a point in time, not a duration, so a loop has to call this anew for
// each wait.
runtime::TimePoint In(runtime::Duration d) { return runtime::SystemClock().Now() + d; }

// Two nodes in this process that hold each other's public key and one preshared key. Only a is
// told an endpoint, so a has to send first, and the benchmarks dial from a. A nonzero a_sees_b
// puts another port, such as a relay's, in place of b's own.
struct Pair {
  std::unique_ptr<Node> a, b;
  explicit Pair(uint16_t a_sees_b = 0, uint16_t mtu = 1420) {
    a = std::move(*Node::Open({NodePrivate::Generate(), "127.0.0.1", 0, mtu}));
    b = std::move(*Node::Open({NodePrivate::Generate(), "127.0.0.1", 0, mtu}));
    auto psk = NewPresharedKey().value();
    (void)a->AddPeer({b->PublicKey(), psk, fmt::format("127.0.0.1:{}", a_sees_b ? a_sees_b : b->Port())});
    (void)b->AddPeer({a->PublicKey(), psk, ""});
  }
};

// MB here means 10^6 bytes, while sizes are given in MiB: 1024 MiB is 1073.7 MB, so 2 s of wall
// time and 3 s of CPU print 536.9 MB/s and 2.794 ms per MB.
void StreamLine(const char* name, size_t bytes, double secs, double cpu) {
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("{\"name\":\"%s\",\"bytes\":%zu,\"seconds\":%.3f,\"mb_per_s\":%.1f,\"cpu_ms_per_mb\":%.3f}\n", name,
              bytes, secs, mb / secs, cpu * 1000 / mb);
  std::fflush(stdout);
}

// Sends `bytes` from a to b through a tunnel stream; returns false when
// something went wrong (printed).
bool TunnelStream(Pair& p, size_t bytes, bool check, double* secs, double* cpu) {
  auto ln = p.b->Tcp().Listen(5001);
  if (!ln) return false;
  std::vector<uint8_t> chunk(1 << 20);
  // The first term repeats every 256 bytes; the second changes every 512, so that blocks swapped
  // or shifted within the stream can be noticed. Bytes 0 and 256 are both 0, byte 512 is 1.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  size_t received = 0;
  bool intact = true;
  // The thread uses this function's locals by reference, so returns after this point have to join
  // it first. `received` and `intact` are plain variables, which is why they are read only after
  // the join.
  std::thread server([&] {
    auto c = (*ln)->Accept(In(30s));
    if (!c) return;
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      // The 300 s limit applies to each read, not to the whole stream. A read of 0 bytes is the
      // end of stream that CloseWrite brings about.
      auto n = (*c)->Read(buf, In(300s));
      if (!n || *n == 0) break;
      // Writes start at chunk[0] and all but the last are 1 MiB, so stream byte k must equal
      // chunk[k % 1 MiB] however the reads split it. The comparison costs CPU time that would
      // count in the speed figures.
      if (check)
        for (size_t i = 0; i < *n; ++i)
          if (buf[i] != chunk[(received + i) % chunk.size()]) intact = false;
      received += *n;
    }
    (void)(*c)->Close();
  });
  auto c = p.a->Tcp().Dial({p.b->Address(), 5001}, In(30s));
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
    (*ln)->Close();
    server.join();
    return false;
  }
  // The clocks start after Dial, which leaves connection setup out of the throughput.
  double cpu0 = CpuSeconds();
  auto t0 = SteadyClock::now();
  // The last piece may be shorter than a chunk. A failed write only ends the loop; the byte count
  // checked at the end turns it into a false return.
  for (size_t sent = 0; sent < bytes; sent += chunk.size())
    if (!(*c)->Write(std::span<const uint8_t>(chunk.data(), std::min(chunk.size(), bytes - sent)))) break;
  (void)(*c)->CloseWrite();
  // Waiting here makes the measured time run until the server has read everything, not just until
  // the sender has handed over its last chunk.
  server.join();
  auto st = (*c)->Stats();
  auto da = p.a->Device().Stats(), db = p.b->Device().Stats();
  std::fprintf(stderr,
               "sender: %llu segments, %llu fast retransmits, %llu timeouts; datagrams dropped a %llu b %llu, "
               "by the kernel a %llu b %llu\n",
               static_cast<unsigned long long>(st.segments_sent), static_cast<unsigned long long>(st.fast_retransmits),
               static_cast<unsigned long long>(st.timeouts), static_cast<unsigned long long>(da.rx_dropped),
               static_cast<unsigned long long>(db.rx_dropped), static_cast<unsigned long long>(da.rx_socket_overflows),
               static_cast<unsigned long long>(db.rx_socket_overflows));
  *secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  *cpu = CpuSeconds() - cpu0;
  (*ln)->Close();
  if (received != bytes || !intact) {
    std::fprintf(stderr, "stream: %zu of %zu bytes arrived, intact=%d\n", received, bytes, intact);
    return false;
  }
  return true;
}

// Measured like TunnelStream, with 1 MiB buffers and a clock that runs from after the connect
// until the reader has finished, so that the two times can be compared.
double KernelFloor(size_t bytes, double* cpu) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  socklen_t len = sizeof a;
  // The socket was bound to port 0, so the port the kernel picked is read back into `a` for the
  // connect below.
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread server([&] {
    int c = accept(l, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    while (read(c, buf.data(), buf.size()) > 0) {
    }
    close(c);
  });
  int c = socket(AF_INET, SOCK_STREAM, 0);
  // Can complete before the thread reaches accept, because the socket is already listening and the
  // kernel queues the connection.
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> chunk(1 << 20, 'x');
  double cpu0 = CpuSeconds();
  auto t0 = SteadyClock::now();
  for (size_t sent = 0; sent < bytes;) {
    ssize_t n = write(c, chunk.data(), std::min(chunk.size(), bytes - sent));
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Gives the reader its end of file; joining before this would wait forever.
  close(c);
  server.join();
  close(l);
  *cpu = CpuSeconds() - cpu0;
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

void HandshakeToFirstByte(int rounds) {
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    Pair p;
    auto ln = p.b->Tcp().Listen(80);
    SteadyClock::time_point got;
    bool ok = false;
    std::thread server([&] {
      auto c = (*ln)->Accept(In(10s));
      if (!c) return;
      uint8_t b;
      auto n = (*c)->Read(std::span<uint8_t>(&b, 1), In(10s));
      // Taken in the server thread right after the read, so the time for the join is not counted.
      // `got` and `ok` are read by the main thread only after that join.
      got = SteadyClock::now();
      ok = n && *n == 1;
    });
    auto t0 = SteadyClock::now();
    auto c = p.a->Tcp().Dial({p.b->Address(), 80}, In(10s));
    uint8_t one = 1;
    if (c) (void)(*c)->Write(std::span<const uint8_t>(&one, 1));
    server.join();
    // A failed round is left out of the figures, so "items" can be lower than the number of
    // rounds.
    if (!ok) {
      std::fprintf(stderr, "handshake round %d failed\n", r);
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(got - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  // Both figures are picked by index from the sorted times. For 50 rounds the median is index 25,
  // and p99 is 0.99 * 49 = 48.51, cut to index 48, the second largest.
  std::printf("{\"name\":\"tunnel.handshake_to_first_byte\",\"items\":%zu,\"median_ms\":%.3f,\"p99_ms\":%.3f}\n",
              ms.size(), ms[ms.size() / 2], ms[static_cast<size_t>(0.99 * static_cast<double>(ms.size() - 1))]);
  std::fflush(stdout);
}

// The handshake's cryptography alone: both messages built and checked in memory.
void HandshakeCpu(int rounds) {
  using namespace kivo::nettrell::wg;
  // Keys and per-peer values are set up once, before the clock, so a round times only the four
  // message steps.
  auto a = LocalStatic::From(NodePrivate::Generate().Raw32());
  auto b = LocalStatic::From(NodePrivate::Generate().Raw32());
  Bytes32 psk{};
  auto ab = PeerStatic::From(a, b.pub, psk), ba = PeerStatic::From(b, a.pub, psk);
  std::vector<double> us;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = SteadyClock::now();
    HandshakeState hs;
    uint8_t init[kInitiationSize], resp[kResponseSize];
    CreateInitiation(init, a, ab, hs, 1, MakeTai64n(r + 1));
    auto ci = ConsumeInitiation(b, init);
    // The order is fixed: b's answer needs the state gained from a's initiation, and a checks that
    // answer with the state kept in `hs`. A failing step ends the benchmark without a result line.
    if (!ci || !CreateResponse(resp, b, ba, ci->state, 2) || !ConsumeResponse(a, ab, hs, resp)) return;
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("{\"name\":\"wg.handshake_crypto\",\"items\":%zu,\"median_us\":%.1f}\n", us.size(), us[us.size() / 2]);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 1024;
  int rounds = 50;
  std::string only;
  // Arguments are read as flag and value pairs; a last flag without a value is ignored, and so is
  // an unknown flag together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--mib") mib = std::stoul(argv[i + 1]);
    if (k == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (k == "--only") only = argv[i + 1];
    if (k == "--mtu-only") only = "mtu";
  }
  if (only == "tunnel") {  // the 1420-byte stream alone (for profiling)
    double secs = 0, cpu = 0;
    Pair p;
    if (!TunnelStream(p, mib << 20, false, &secs, &cpu)) return 1;
    StreamLine("tunnel.tcp_stream", mib << 20, secs, cpu);
    return 0;
  }
  if (only.empty() || only == "stream" || only == "mtu") {
    double secs = 0, cpu = 0;
    {
      // Both nodes with a 64 KiB tunnel MTU: what loopback allows when no
      // real network path limits the datagrams.
      Pair p(0, 65000);
      // This pair lives in its own block, so its nodes are gone before the next pair is measured;
      // CPU time is counted per process and would include them.
      if (!TunnelStream(p, mib << 20, false, &secs, &cpu)) return 1;
      StreamLine("tunnel.tcp_stream_mtu65000", mib << 20, secs, cpu);
    }
    if (only == "mtu") return 0;
    Pair p;
    // Overwrites `secs`, so the ratio printed below rests on the 1420-byte run and not on the
    // large-MTU one.
    if (!TunnelStream(p, mib << 20, false, &secs, &cpu)) return 1;
    StreamLine("tunnel.tcp_stream", mib << 20, secs, cpu);
    double kcpu = 0;
    double ksecs = KernelFloor(mib << 20, &kcpu);
    StreamLine("kernel.tcp_stream_floor", mib << 20, ksecs, kcpu);
    // Both runs move the same number of bytes, so the inverse ratio of the times is the ratio of
    // the speeds: 0.5 s for the kernel and 2 s for the tunnel give 0.250.
    std::printf("{\"name\":\"tunnel.vs_kernel\",\"ratio\":%.3f}\n", ksecs / secs);
  }
  if (only.empty() || only == "handshake") {
    HandshakeCpu(200);
    HandshakeToFirstByte(rounds);
  }
  if (only.empty() || only == "loss") {
    // The relay comes first because a needs its port as b's endpoint; it starts only after the
    // pair exists, since the nodes' ports are not known earlier.
    testing::LossyRelay relay(0.03, 0.02);
    Pair p(relay.Port(0));
    relay.Start(p.a->Port(), p.b->Port());
    double secs = 0, cpu = 0;
    // The size is fixed at 64 MiB, whatever --mib says.
    if (!TunnelStream(p, 64u << 20, true, &secs, &cpu)) return 1;
    StreamLine("tunnel.loss_stream", 64u << 20, secs, cpu);
    // The counts cover datagrams in both directions. One that was held back counts as reordered
    // and, once sent, also as forwarded.
    std::printf("{\"name\":\"tunnel.loss_stream_relay\",\"forwarded\":%llu,\"dropped\":%llu,\"reordered\":%llu}\n",
                static_cast<unsigned long long>(relay.forwarded()), static_cast<unsigned long long>(relay.dropped()),
                static_cast<unsigned long long>(relay.reordered()));
  }
  return 0;
}
