// The region latency check: one STUN binding request (stun.h) to every
// node of every region, over one UDP socket per address family, and the
// fastest answer per region. Regions marked "NoMeasureNoHome" are skipped,
// as are STUN-disabled nodes (negative port).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

#include "internal/cryptoutil/cryptoutil.h"
#include "nettrell/derp_map.h"
#include "nettrell/stun.h"

namespace kivo::nettrell {

namespace {

constexpr int kDefaultStunPort = stun::kDefaultPort;
constexpr auto kReportTimeout = std::chrono::seconds(3);

// A request still waiting for its answer. The transaction id ties an answer to its region and send
// time, and the entry is removed once answered.
struct Probe {
  int64_t region;
  stun::TxID txid;
  std::chrono::steady_clock::time_point sent;
};

// Standalone has to open the sockets before Report can run. Report sends all its requests first
// and then collects answers, so slow nodes are waited for together and not one after another. The
// object owns both descriptors, and -1 means not open.
class StunNetCheck final : public NetCheck {
 public:
  ~StunNetCheck() override {
    if (fd4_ >= 0) close(fd4_);
    if (fd6_ >= 0) close(fd6_);
  }

  Status Standalone(const runtime::Context&) override {
    fd4_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd4_ < 0) return Fail(Error::New(std::string("udp socket: ") + std::strerror(errno)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (bind(fd4_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return Fail(Error::New(std::string("udp bind :0: ") + std::strerror(errno)));
    // IPv6 is optional: a machine without it still measures over IPv4.
    fd6_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd6_ >= 0) {
      int one = 1;
      // Keeps this socket to IPv6; IPv4 answers come in through fd4_.
      setsockopt(fd6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      if (bind(fd6_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
        close(fd6_);
        fd6_ = -1;
      }
    }
    return Ok();
  }

  // A region that does not answer in time is simply absent from the map, and running out of time
  // is no error. A context that ended is one, and then the answers already collected are dropped.
  Result<std::map<int64_t, runtime::Duration>> Report(const runtime::Context& ctx, const DERPMap& m) override {
    if (fd4_ < 0) return Fail(Error::New("not started"));
    std::vector<Probe> probes;
    for (const auto& [id, region] : m.Regions) {
      if (region.NoMeasureNoHome) continue;
      for (const auto& node : region.Nodes) {
        if (node.STUNPort < 0) continue;
        int port = node.STUNPort == 0 ? kDefaultStunPort : static_cast<int>(node.STUNPort);
        for (const auto& ss : Addresses(node, port)) Send(id, ss, probes);
      }
    }
    std::map<int64_t, runtime::Duration> out;
    // The time limit starts after the last send, so slow host name lookups above do not use it up.
    auto until = std::chrono::steady_clock::now() + kReportTimeout;
    while (!probes.empty() && !ctx.Done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p[2] = {{fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}};
      // Waits at most 50 ms at a time, so that the loop looks at ctx again soon even when no
      // datagram comes.
      int n = poll(p, fd6_ >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (n <= 0) continue;
      // Without IPv6 the second entry has fd -1 and was not given to poll, so it is skipped here.
      for (auto& pf : p) {
        if (pf.fd < 0 || !(pf.revents & POLLIN)) continue;
        uint8_t buf[1500];
        // Several answers may be queued behind one wakeup. The socket is non-blocking, so recv
        // fails once the queue is empty and ends the loop.
        ssize_t r;
        while ((r = recv(pf.fd, buf, sizeof buf, 0)) > 0) Answer(buf, static_cast<size_t>(r), probes, out);
      }
    }
    if (auto e = ctx.Err()) return Fail(*e);
    return out;
  }

 private:
  // The host name is looked up only when neither literal gave an address. Text that is no valid
  // address adds nothing, so a node with just that falls back to its name.
  std::vector<sockaddr_storage> Addresses(const DERPNode& node, int port) {
    std::vector<sockaddr_storage> out;
    auto add_literal = [&](const std::string& ip) {
      sockaddr_storage ss{};
      auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
      if (inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        out.push_back(ss);
      } else if (inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        out.push_back(ss);
      }
    };
    // "none" disables a family for a node, as DERP maps write it.
    if (!node.IPv4.empty() && node.IPv4 != "none") add_literal(node.IPv4);
    if (!node.IPv6.empty() && node.IPv6 != "none") add_literal(node.IPv6);
    if (!out.empty() || node.HostName.empty()) return out;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // A failed lookup leaves the list empty, and the node is then not probed.
    if (getaddrinfo(node.HostName.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return out;
    for (addrinfo* ai = res; ai && out.size() < 2; ai = ai->ai_next) {
      sockaddr_storage ss{};
      // Copied because freeaddrinfo below releases the list.
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      out.push_back(ss);
    }
    freeaddrinfo(res);
    return out;
  }

  void Send(int64_t region, const sockaddr_storage& to, std::vector<Probe>& probes) {
    int fd = to.ss_family == AF_INET ? fd4_ : fd6_;
    if (fd < 0) return;
    // The time is taken before sendto, so the measured round trip includes the send itself.
    Probe p{region, {}, std::chrono::steady_clock::now()};
    cryptoutil::RandomBytes(p.txid);
    const auto req = stun::BindingRequest(p.txid);
    socklen_t len = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // Only a request that went out whole is waited for. Otherwise an unreachable address would
    // hold Report until its time limit.
    if (sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), len) ==
        static_cast<ssize_t>(req.size()))
      probes.push_back(p);
  }

  static void Answer(const uint8_t* b, size_t n, std::vector<Probe>& probes,
                     std::map<int64_t, runtime::Duration>& out) {
    // A binding success response with a mapped address and one of our
    // transaction ids. Anything else on the socket is ignored.
    auto resp = stun::ParseBindingResponse(std::span<const uint8_t>(b, n));
    if (!resp) return;
    for (auto it = probes.begin(); it != probes.end(); ++it) {
      if (it->txid != resp->tx) continue;
      runtime::Duration d = std::chrono::steady_clock::now() - it->sent;
      // emplace leaves an existing entry alone, so the minimum is kept by hand: answers after 40
      // ms and then 25 ms leave 25 ms.
      auto [pos, inserted] = out.emplace(it->region, d);
      if (!inserted && d < pos->second) pos->second = d;
      // Erasing makes a repeated answer match nothing. It also invalidates the iterator, hence the
      // return right after.
      probes.erase(it);
      return;
    }
  }

  int fd4_ = -1;
  int fd6_ = -1;
};

}  // namespace

std::unique_ptr<NetCheck> NewStunNetCheck() { return std::make_unique<StunNetCheck>(); }

}  // namespace kivo::nettrell
