/*
 * Brings up a single backend on first use and opens TCP and UDP flows through it. The port dials
 * and Dial go through EnsureStarted, which calls InitLocked under start_mu_; DialIn and DialUdpIn
 * then run Ping unless an acknowledgement has already been seen, and dial on the backend's own
 * stack. Methods take a shared copy of the backend from Backend() and work on it without the lock,
 * so a concurrent Close can't destroy it under them. Once closed, a client can't be started again.
 */
#include "nettrell/client.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "internal/textutil/quote.h"
#include "nettrell/hostport.h"
#include "nettrell/wg_device.h"

namespace kivo::nettrell {

Client::~Client() { (void)Close(); }

Ip6 Client::MapIPv4(const std::array<uint8_t, 4>& v4) {
  Ip6 a = NAT64Prefix().addr;
  std::memcpy(a.data() + 12, v4.data(), 4);
  return a;
}

// The first call fixes the key for the client's lifetime, so the key PublicKey reports is the one
// the node later runs with. Changing Key afterwards has no effect.
const NodePrivate& Client::NodeKeyLocked() {
  if (!key_) key_ = Key.IsZero() ? NodePrivate::Generate() : Key;
  return *key_;
}

NodePublic Client::PublicKey() {
  base::MutexLock l(start_mu_);
  return NodeKeyLocked().Public();
}

// Null before the first successful start and again after Close, so callers check it even when
// EnsureStarted has just succeeded.
std::shared_ptr<LocoBackend> Client::Backend() {
  base::MutexLock l(start_mu_);
  return lb_;
}

// Members are set only after Open has succeeded. A failure leaves lb_ null, and the next call
// parses Server again and retries with the same node key.
base::Status Client::InitLocked() {
  if (lb_) return Ok();
  auto ci = ParseAddr(Server);
  if (!ci) return Fail(ci.error());
  if (ci->ServerDiscoPublic.IsZero())
    return Fail(Error::New(
        "legacy nettrell address lacks a separate disco key; generate a new address with an updated nettrell server"));
  if (ci->Region.empty() && ci->RegionID == 0 && ci->Endpoints.empty())
    return Fail(Error::New("no DERP regions in nettrell address"));
  // The check above has already caught an address with nothing at all, so what arrives here has a
  // nonzero RegionID and no other way to reach the server.
  if (ci->Endpoints.empty() && ci->Region.empty())
    return Fail(Error::New(
        "nettrell: the address names its relay region only by id and no direct endpoint, and the DERP map is not "
        "fetched yet"));
  LocoOptions o;
  o.key = NodeKeyLocked();
  o.psk = ci->PresharedKey;
  o.server_pub = ci->ServerPublic;
  o.server_disco = ci->ServerDiscoPublic;
  o.server_endpoints = ci->Endpoints;
  // The home region is the address's first: in practice it carries one.
  if (!ci->Region.empty()) o.relay = ci->Region.front();
  o.listen_address = ListenAddress;
  o.clock = Clock;
  o.logf = Logf;
  o.drop_for_tests = DropForTests;
  o.drop_inbound_for_tests = DropInboundForTests;
  auto b = LocoBackend::Open(std::move(o));
  if (!b) return Fail(b.error());
  // Must come before ci is moved from. It is written once, under start_mu_, so a caller that has
  // passed EnsureStarted may read it without the lock.
  server_ip_ = OverlayIPOf(ci->ServerPublic);
  ci_ = std::move(*ci);
  lb_ = std::move(*b);
  return Ok();
}

base::Status Client::EnsureStarted(const runtime::Context& ctx) {
  (void)ctx;
  base::MutexLock l(start_mu_);
  // Tested before started_, so a client that was running and then closed fails here instead of
  // reporting success. started_ is set only after a good init, which lets a failed start be
  // retried.
  if (closed_) return Fail(Error::New("nettrell: client closed"));
  if (started_) return Ok();
  if (auto st = InitLocked(); !st) return st;
  started_ = true;
  return Ok();
}

// Sends a meow, waits up to MeowInterval for the acknowledgement and repeats until MeowTimeout or
// ctx ends the exchange. A failed send doesn't stop the loop, since a later one may get through.
Result<PingResult> Client::Ping(const runtime::Context& ctx) {
  if (auto st = EnsureStarted(ctx); !st) return Fail(st.error());
  auto lb = Backend();
  if (!lb) return Fail(Error::New("nettrell: client closed"));
  runtime::Clock& clock = Clock != nullptr ? *Clock : ctx.clock();
  auto start = clock.Now();
  auto [mctx, cancel] = runtime::Context::WithTimeout(ctx, MeowTimeout, Clock);
  std::optional<Error> last_send;
  while (true) {
    if (auto st = lb->SendMeow(); !st) {
      last_send = st.error().Wrap("sending meow");
    } else {
      // A good send clears the earlier failure, so the final error mentions a send problem only if
      // the latest attempt had one.
      last_send.reset();
    }
    auto [tick, cancel_tick] = runtime::Context::WithTimeout(mctx, MeowInterval, Clock);
    bool acked = lb->WaitAck(tick);
    cancel_tick();
    // Checked before the deadline, so an acknowledgement that arrives in the last interval still
    // counts as success.
    if (acked) break;
    if (mctx.Done()) {
      Error e = *mctx.Err();
      cancel();
      if (last_send) return Fail(Error::New(fmt::format("{} (last send error: {})", e.Text(), last_send->Text())));
      return Fail(e);
    }
  }
  cancel();
  // From here on dials skip the exchange. The flag is never cleared, not even by Close, which is
  // why the dial paths still test the backend for null.
  up_done_.store(true);
  return PingResult{clock.Now() - start};
}

Result<DiscoPingResult> Client::DiscoPing(const runtime::Context& ctx) {
  if (!up_done_.load()) {
    if (auto p = Ping(ctx); !p) return Fail(p.error());
  }
  auto lb = Backend();
  if (!lb || lb->Map().peers.empty()) return Fail(Error::New("client network map has no server peer"));
  auto probe = lb->DiscoProbe(ctx);
  if (!probe) return Fail(probe.error());
  DiscoPingResult r;
  r.Latency = probe->latency;
  if (probe->endpoint.empty()) {
    // Answered through the relay: no direct endpoint, the relay's region.
    if (auto derp = lb->Relay()) {
      r.DERPRegionID = derp->RegionID();
      r.DERPRegionCode = derp->RegionCode();
    }
    lb->AdvertiseEndpoints();  // so the server can try the direct way to us (sends only queue)
    return r;
  }
  r.Endpoint = probe->endpoint;
  return r;
}

Result<std::shared_ptr<TcpConn>> Client::DialIn(const runtime::Context& ctx, const TcpEndpoint& to) {
  if (!up_done_.load()) {
    if (auto p = Ping(ctx); !p) return Fail(p.error());
  }
  auto lb = Backend();
  if (!lb) return Fail(Error::New("nettrell: client closed"));
  // With Ping skipped, nothing earlier has looked at ctx, so one that has already ended is caught
  // here before a connection is begun.
  if (ctx.Done()) return Fail(*ctx.Err());
  return lb->node().Tcp().Dial(to, ctx);
}

Result<std::shared_ptr<TcpConn>> Client::DialTCPPort(const runtime::Context& ctx, uint16_t port) {
  // Has to run before the call below, whose arguments read server_ip_; until the start that
  // address is all zero.
  if (auto st = EnsureStarted(ctx); !st) return Fail(st.error());
  return DialIn(ctx, {server_ip_, port});
}

Result<std::shared_ptr<TcpConn>> Client::DialTCP(const runtime::Context& ctx, const Ip6& ip, uint16_t port) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  Ip6 to = ip;
  if (std::memcmp(ip.data(), kMapped, 12) == 0) to = MapIPv4({ip[12], ip[13], ip[14], ip[15]});
  return DialIn(ctx, {to, port});
}

// Network, port and host are all checked before EnsureStarted, so a malformed request fails
// without building a node or sending anything.
Result<std::shared_ptr<TcpConn>> Client::Dial(const runtime::Context& ctx, std::string_view network,
                                              std::string_view address) {
  auto fail = [](const std::string& why) { return Fail(Error::New("nettrell: Dial: " + why)); };
  if (network == "udp" || network == "udp4" || network == "udp6")
    return fail(fmt::format("network {} is served by DialUDP", textutil::Quote(network)));
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return fail(fmt::format("unsupported network {}", textutil::Quote(network)));
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().Wrap("nettrell: Dial"));
  auto port = ParsePort(hp->second, "tcp");
  if (!port) return Fail(port.error().Wrap("nettrell: Dial"));
  if (hp->first.empty()) return fail(fmt::format("missing host in address {}", textutil::Quote(address)));
  Ip6 ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, hp->first.c_str(), &v4) == 1) {
    if (network == "tcp6") return fail(fmt::format("address {} is not IPv6", textutil::Quote(hp->first)));
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &v4, 4);
    ip = MapIPv4(b);
  } else if (inet_pton(AF_INET6, hp->first.c_str(), ip.data()) == 1) {
    if (network == "tcp4") return fail(fmt::format("address {} is not IPv4", textutil::Quote(hp->first)));
  } else {
    return fail(fmt::format("host {} is not an IP address (the overlay resolves no names)",
                            textutil::Quote(hp->first)));
  }
  if (auto st = EnsureStarted(ctx); !st) return Fail(st.error());
  return DialTCP(ctx, ip, *port);
}

// ctx governs only the Ping; opening the flow itself doesn't take it.
Result<std::shared_ptr<PacketConn>> Client::DialUdpIn(const runtime::Context& ctx, const TcpEndpoint& to) {
  if (!up_done_.load()) {
    if (auto p = Ping(ctx); !p) return Fail(p.error());
  }
  auto lb = Backend();
  if (!lb) return Fail(Error::New("nettrell: client closed"));
  auto f = lb->node().Udp().Dial(to);
  if (!f) return Fail(f.error());
  return std::shared_ptr<PacketConn>(std::move(*f));
}

Result<std::shared_ptr<PacketConn>> Client::DialUDPPort(const runtime::Context& ctx, uint16_t port) {
  if (auto st = EnsureStarted(ctx); !st) return Fail(st.error());
  return DialUdpIn(ctx, {server_ip_, port});
}

Result<std::shared_ptr<PacketConn>> Client::DialUDP(const runtime::Context& ctx, const Ip6& ip, uint16_t port) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  Ip6 to = ip;
  if (std::memcmp(ip.data(), kMapped, 12) == 0) to = MapIPv4({ip[12], ip[13], ip[14], ip[15]});
  return DialUdpIn(ctx, {to, port});
}

base::Status Client::DrainTCP(const runtime::Context& ctx) {
  auto lb = Backend();
  for (;;) {
    bool active = false;
    if (lb) {
      for (auto& c : lb->node().Tcp().Endpoints()) {
        // Waiting covers connections still open or being set up and those whose FIN is not yet
        // acknowledged. Any state not named here doesn't hold the drain up.
        switch (c->State()) {
          case TcpState::kEstablished:
          case TcpState::kSynSent:
          case TcpState::kSynReceived:
          case TcpState::kFinWait1:
          case TcpState::kCloseWait:
          case TcpState::kLastAck:
          case TcpState::kClosing:
            active = true;
            break;
          default:
            break;
        }
        // The break inside the switch leaves only the switch; this one ends the scan at the first
        // active connection.
        if (active) break;
      }
    }
    if (!active) {
      // Once idle, or with no backend at all, it pauses 50 ms and does not scan again. If ctx ends
      // during that pause, the drain still returns its error.
      if (ctx.WaitFor(std::chrono::milliseconds(50))) return Fail(*ctx.Err());
      return Ok();
    }
    if (ctx.WaitFor(std::chrono::milliseconds(1))) return Fail(*ctx.Err());
  }
}

std::optional<std::vector<PeerStatus>> Client::Status() {
  std::shared_ptr<LocoBackend> lb;
  {
    base::MutexLock l(start_mu_);
    if (!started_ || closed_ || !lb_) return std::nullopt;
    lb = lb_;
  }
  // Called after start_mu_ is released, so a slow report doesn't block dials or Close.
  return lb->Status();
}

base::Status Client::Close() {
  std::shared_ptr<LocoBackend> lb;
  {
    base::MutexLock l(start_mu_);
    closed_ = true;
    // Moved into a local declared outside the lock's scope, so if this is the last reference the
    // backend is torn down after start_mu_ is released. A second Close finds lb_ null and does
    // nothing more.
    lb = std::move(lb_);
  }
  return Ok();  // the node closes with the last holder of `lb`
}

}  // namespace kivo::nettrell
