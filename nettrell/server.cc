#include "nettrell/server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/textutil/quote.h"
#include "nettrell/addr.h"
#include "nettrell/hostport.h"

namespace kivo::nettrell {

namespace {

Error ListenError(const std::string& what) { return Error::New("nettrell: Listen: " + what); }

std::string IpText(const Ip6& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

Result<uint16_t> PickUnusedPort(const std::function<bool(uint16_t)>& taken) {
  constexpr uint32_t kSpan = 28232;  // 32768..60999
  uint32_t start = static_cast<uint32_t>(cryptoutil::RandomUint64() % kSpan);
  for (uint32_t i = 0; i < kSpan; ++i) {
    auto p = static_cast<uint16_t>((start + i) % kSpan + 32768);
    if (!taken(p)) return p;
  }
  return Fail(ListenError("no unused ports"));
}

Ip6 ForwardDestination(const Ip6& dst) {
  static constexpr uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(dst.data(), kNat64, 12) != 0) return dst;
  Ip6 v4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, dst[12], dst[13], dst[14], dst[15]};
  return v4;
}

void CloseProxyConnTimeout(const std::shared_ptr<TcpConn>& conn, runtime::Duration limit) {
  if (conn == nullptr) return;
  if (conn->WaitFinAcked(limit)) {
    (void)conn->Close();
  } else {
    conn->Abort();  // the peer never acknowledged our FIN in time
  }
}

Server::~Server() { (void)Close(); }

base::Status Server::Start() {
  base::MutexLock l(start_mu_);
  return StartLocked();
}

base::Status Server::StartLocked() {
  if (lb_ || closed_.load()) return Fail(Error::New("nettrell: Server.Start called twice"));
  if (UDPIdleTimeout < runtime::Duration::zero())
    return Fail(Error::New("nettrell: Server.UDPIdleTimeout must not be negative"));
  if (Region && Region->RegionID == 0)
    return Fail(Error::New(fmt::format("missing RegionID in {{\"RegionID\":0,\"RegionCode\":{}}}",
                                       textutil::Quote(Region->RegionCode))));
  std::optional<DERPRegion> home = Region;
  const bool choose = !Region && !DERPMapURL.empty();
  if (choose && RegionID != 0) {
    // A cached map that names the region: home at once, without the network.
    nettrell::DERPMapCache& cache = DERPMapCache != nullptr ? *DERPMapCache : DefaultDERPMapCache();
    if (auto e = cache.Get(DERPMapURL)) {
      if (auto m = DecodeDERPMap(e->data)) {
        if (auto it = m->Regions.find(RegionID); it != m->Regions.end()) home = it->second;
      }
    }
  }
  LocoOptions o;
  o.key = Key.IsZero() ? NodePrivate::Generate() : Key;
  if (!DisablePresharedKey) {
    if (PresharedKey.IsZero()) {
      auto k = NewPresharedKey();
      if (!k) return Fail(k.error());
      o.psk = *k;
    } else {
      o.psk = PresharedKey;
    }
  }
  o.is_server = true;
  if (!AllowedClients.empty()) o.allowed_clients = AllowedClients;
  o.limits = Limits;
  o.listen_address = ListenAddress;
  o.listen_port = ListenPort;
  o.relay = home;
  o.clock = Clock;
  o.drop_for_tests = DropForTests;
  o.logf = Logf;
  o.filter = [ports = ports_](std::span<const uint8_t> p) { return ports->Admit(p); };
  auto b = LocoBackend::Open(std::move(o));
  if (!b) return Fail(b.error());
  {
    base::MutexLock l(ports_->mu);
    ports_->local = (*b)->Address();
    ports_->served = ServedTCPPorts;
    ports_->served_udp = ServedUDPPorts;
    ports_->on_udp = static_cast<bool>(OnUDP);
    ports_->tcp_forward = static_cast<bool>(OnTCPForward);
    ports_->udp_forward = static_cast<bool>(OnUDPForward);
    ports_->InstallFilterLocked();
  }
  (*b)->node().Udp().SetForwarding(static_cast<bool>(OnUDPForward));
  (*b)->node().Udp().SetOnNew([this](const std::shared_ptr<UdpFlow>& f) { return DispatchUdp(f); });
  if (OnTCP) {
    auto any = (*b)->node().Tcp().ListenAny();
    if (!any) return Fail(any.error());
    any_ = *any;
    any_thread_ = std::thread([this, ln = *any] { base::NameThread("overlay-any"); ServeAny(ln); });
  }
  if (OnTCPForward) {
    auto fwd = (*b)->node().Tcp().ListenForward();
    if (!fwd) return Fail(fwd.error());
    forward_ = *fwd;
    forward_thread_ = std::thread([this, ln = *fwd] { base::NameThread("overlay-forward"); ServeForward(ln); });
  }
  lb_ = std::move(*b);
  if (home && lb_->Relay() != nullptr) {
    base::MutexLock l(home_->mu);
    home_->region = home;
  } else if (choose) {
    home_thread_ = std::thread([this, lb = lb_, url = DERPMapURL] { base::NameThread("derp-homing"); HomeLoop(lb, url); });
  }
  return Ok();
}

std::optional<DERPRegion> Server::HomeRegion() {
  base::MutexLock l(home_->mu);
  return home_->region;
}

base::Status Server::HomeOnce(const runtime::Context& ctx, const std::shared_ptr<LocoBackend>& lb) {
  ConnInfo ci;
  ci.RegionID = RegionID != 0 ? RegionID : -1;  // -1: the best region of the map
  std::vector<ExpandOption> opts{ExpandForServer{}, nettrell::DERPMapURL{DERPMapURL}};
  if (DERPMapCache != nullptr) opts.emplace_back(DERPMapCache);
  if (DERPMapHttp != nullptr) opts.emplace_back(DERPMapHttp);
  if (RegionCheck != nullptr) opts.emplace_back(RegionCheck);
  if (auto st = Expand(ci, ctx, opts); !st) return Fail(st.error());
  if (ci.Region.empty()) return Fail(Error::New("no DERP regions in nettrell address"));
  if (auto st = lb->SetRelay(ci.Region[0]); !st) return Fail(st.error());
  base::MutexLock l(home_->mu);
  home_->region = ci.Region[0];
  return Ok();
}

void Server::HomeLoop(std::shared_ptr<LocoBackend> lb, std::string url) {
  runtime::Clock& clock = Clock != nullptr ? *Clock : runtime::SystemClock();
  runtime::Duration backoff = std::chrono::seconds(1);
  const runtime::Duration max_backoff = std::chrono::minutes(5);
  auto stopped = [this] {
    base::MutexLock l(home_->mu);
    return home_->stop;
  };
  while (!stopped()) {
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    {
      base::MutexLock l(home_->mu);
      if (home_->stop) break;
      home_->cancel = cancel;
    }
    auto st = HomeOnce(ctx, lb);
    std::optional<runtime::Duration> retry_in;
    {
      base::MutexLock l(home_->mu);
      home_->cancel = nullptr;
      if (home_->stop) break;
      if (!st) {
        retry_in = backoff;
        home_->due = false;
        // Weak: the state holds the timer.
        home_->timer = clock.AfterFunc(backoff, [w = std::weak_ptr<HomeState>(home_)] {
          auto h = w.lock();
          if (!h) return;
          base::MutexLock tl(h->mu);
          h->due = true;
          h->cv.SignalAll();
        });
        backoff = std::min(backoff * 2, max_backoff);
      }
    }
    cancel();
    if (!retry_in) {
      if (auto r = HomeRegion(); r && Logf) Logf(fmt::format("homed on DERP region {}", r->RegionID));
      break;
    }
    if (Logf)
      Logf(fmt::format("choosing a DERP region from {}: {}; serving direct paths, next try in {} ms", url,
                       st.error().Text(),
                       std::chrono::duration_cast<std::chrono::milliseconds>(*retry_in).count()));
    if (OnHoming) OnHoming(retry_in);
    base::MutexLock l(home_->mu);
    while (!home_->due && !home_->stop) home_->cv.Wait(home_->mu);
  }
  if (OnHoming) OnHoming(std::nullopt);
}

void Server::StopHoming() {
  std::shared_ptr<runtime::Timer> t;
  std::thread homer;
  {
    base::MutexLock l(start_mu_);
    homer = std::move(home_thread_);
  }
  {
    base::MutexLock l(home_->mu);
    home_->stop = true;
    if (home_->cancel) home_->cancel();
    t = home_->timer;
    home_->cv.SignalAll();
  }
  if (t) t->Stop();
  // Joined without start_mu_: the owner's OnHoming may read the server.
  if (homer.joinable()) homer.join();
  base::MutexLock l(home_->mu);
  home_->timer = nullptr;
}

bool Server::DispatchUdp(const std::shared_ptr<UdpFlow>& flow) {
  runtime::Duration idle = UDPIdleTimeout == runtime::Duration::zero() ? std::chrono::seconds(120) : UDPIdleTimeout;
  runtime::Clock& clock = Clock != nullptr ? *Clock : runtime::SystemClock();
  const TcpEndpoint to = flow->LocalAddr();
  if (to.addr != ports_->local) {
    if (!OnUDPForward) return false;
    PacketConnHandler h = OnUDPForward(ForwardDestination(to.addr), to.port);
    if (!h) return false;
    auto conn = IdlePacketConn::New(flow, idle, clock);
    // Detached: the handler owns the connection and may block on it for long.
    std::thread([h = std::move(h), conn]() mutable { base::NameThread("overlay-conn"); h(std::move(conn)); }).detach();
    return true;
  }
  std::shared_ptr<ServerUdpListener> ln;
  {
    base::MutexLock l(ports_->mu);
    auto it = ports_->udp.find(flow->LocalAddr().port);
    if (it != ports_->udp.end()) ln = it->second;
  }
  if (ln) return ln->Offer(IdlePacketConn::New(flow, idle, clock));
  if (!OnUDP) return false;
  PacketConnHandler h = OnUDP(flow->LocalAddr().port);
  if (!h) return false;
  auto conn = IdlePacketConn::New(flow, idle, clock);
  // Detached: the handler owns the connection and may block on it for long.
  std::thread([h = std::move(h), conn]() mutable { base::NameThread("overlay-conn"); h(std::move(conn)); }).detach();
  return true;
}

bool ServerUdpListener::Offer(std::shared_ptr<PacketConn> c) {
  base::MutexLock l(mu_);
  if (closed_ || ready_.size() >= kBacklog) return false;
  ready_.push_back(std::move(c));
  cv_.SignalAll();
  return true;
}

Result<std::shared_ptr<PacketConn>> ServerUdpListener::Accept() {
  base::MutexLock l(mu_);
  while (!closed_ && ready_.empty()) cv_.Wait(mu_);
  if (closed_) return Fail(kErrClosedConn);
  auto c = std::move(ready_.front());
  ready_.pop_front();
  return c;
}

base::Status ServerUdpListener::Close() {
  std::deque<std::shared_ptr<PacketConn>> drop;
  {
    ServerPorts& ports = *ports_;
    base::MutexLock pl(ports.mu);
    {
      base::MutexLock l(mu_);
      if (closed_) return Fail(kErrClosedConn);
      closed_ = true;
      drop.swap(ready_);
      cv_.SignalAll();
    }
    auto it = ports.udp.find(port_);
    if (it != ports.udp.end() && it->second.get() == this) ports.udp.erase(it);
    ports.InstallFilterLocked();
  }
  for (auto& c : drop) (void)c->Close();
  return Ok();
}

void Server::ServeAny(std::shared_ptr<TcpListener> any) {
  for (;;) {
    auto c = any->Accept();
    if (!c) return;  // closed
    ConnHandler h = OnTCP((*c)->Local().port);
    if (!h) {
      (void)(*c)->Close();
      continue;
    }
    // The handler owns the connection and may block on it for long.
    std::thread([h = std::move(h), conn = std::move(*c)]() mutable { base::NameThread("overlay-conn"); h(std::move(conn)); }).detach();
  }
}

void Server::ServeForward(std::shared_ptr<TcpListener> fwd) {
  for (;;) {
    auto c = fwd->Accept();
    if (!c) return;  // closed
    const TcpEndpoint to = (*c)->Local();
    ConnHandler h = OnTCPForward(ForwardDestination(to.addr), to.port);
    if (!h) {
      (void)(*c)->Close();
      continue;
    }
    // Detached: the handler owns the connection and may block on it for long.
    std::thread([h = std::move(h), conn = std::move(*c)]() mutable { base::NameThread("overlay-conn"); h(std::move(conn)); }).detach();
  }
}

Result<std::pair<std::shared_ptr<LocoBackend>, uint16_t>> Server::PrepareListen(std::string_view network, bool udp,
                                                                                std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().Wrap("nettrell: Listen"));
  auto port = ParsePort(hp->second, udp ? "udp" : "tcp");
  if (!port) return Fail(port.error().Wrap("nettrell: Listen"));
  std::shared_ptr<LocoBackend> lb;
  {
    base::MutexLock l(start_mu_);
    if (!lb_) {
      if (auto st = StartLocked(); !st) return Fail(st.error());
    }
    lb = lb_;
  }
  Ip6 own = lb->Address();
  if (!hp->first.empty()) {
    Ip6 ip{};
    bool v6 = inet_pton(AF_INET6, hp->first.c_str(), ip.data()) == 1;
    in_addr v4{};
    bool is4 = !v6 && inet_pton(AF_INET, hp->first.c_str(), &v4) == 1;
    if (!v6 && !is4)
      return Fail(ListenError(fmt::format("invalid host {} in address {}", textutil::Quote(hp->first),
                                          textutil::Quote(address))));
    bool unspecified = (v6 && ip == Ip6{}) || (is4 && v4.s_addr == 0);
    if (!unspecified && !(v6 && ip == own))
      return Fail(ListenError(fmt::format("host {} is not the server's address {}", hp->first, IpText(own))));
  }
  (void)network;
  return std::pair{lb, *port};
}

Result<std::shared_ptr<ServerUdpListener>> Server::ListenUDP(const runtime::Context& ctx, std::string_view network,
                                                             std::string_view address) {
  (void)ctx;
  if (network != "udp" && network != "udp6")
    return Fail(ListenError(fmt::format("unsupported network {}", textutil::Quote(network))));
  auto prep = PrepareListen(network, true, address);
  if (!prep) return Fail(prep.error());
  auto [lb, port] = std::move(*prep);
  ServerPorts& ports = *ports_;
  base::MutexLock l(ports.mu);
  uint16_t p = port;
  if (p == 0) {
    auto picked = PickUnusedPort([&ports](uint16_t q) NO_THREAD_SAFETY_ANALYSIS { return ports.udp.contains(q); });
    if (!picked) return Fail(picked.error());
    p = *picked;
  } else if (ports.udp.contains(p)) {
    return Fail(ListenError(fmt::format("{} port {} already in use", network, p)));
  }
  std::shared_ptr<ServerUdpListener> ln(new ServerUdpListener(ports_, lb->Address(), p));
  ports.udp[p] = ln;
  ports.InstallFilterLocked();
  return ln;
}

Result<std::shared_ptr<ServerListener>> Server::Listen(const runtime::Context& ctx, std::string_view network,
                                                       std::string_view address) {
  (void)ctx;
  if (network == "udp" || network == "udp6")
    return Fail(ListenError(fmt::format("network {} is served by ListenUDP", textutil::Quote(network))));
  if (network != "tcp" && network != "tcp6")
    return Fail(ListenError(fmt::format("unsupported network {}", textutil::Quote(network))));
  auto prep = PrepareListen(network, false, address);
  if (!prep) return Fail(prep.error());
  auto [lb, port] = std::move(*prep);
  Ip6 own = lb->Address();
  ServerPorts& ports = *ports_;
  base::MutexLock l(ports.mu);
  uint16_t p = port;
  if (p == 0) {
    auto picked = PickUnusedPort([&ports](uint16_t q) NO_THREAD_SAFETY_ANALYSIS { return ports.tcp.contains(q); });
    if (!picked) return Fail(picked.error());
    p = *picked;
  } else if (ports.tcp.contains(p)) {
    return Fail(ListenError(fmt::format("{} port {} already in use", network, p)));
  }
  auto sl = lb->node().Tcp().Listen(p);
  if (!sl) return Fail(sl.error().Wrap("nettrell: Listen"));
  std::shared_ptr<ServerListener> ln(new ServerListener(ports_, own, p, *sl));
  ports.tcp[p] = ln;
  ports.InstallFilterLocked();
  return ln;
}

void ServerPorts::InstallFilterLocked() {
  std::vector<uint16_t> open;
  for (const auto& [p, ln] : tcp) open.push_back(p);
  // UDP: no rule without OnUDP and UDP listeners; the listeners' ports
  // without OnUDP; with it every port, or the served ranges and listeners.
  std::vector<PortRange> u;
  if (on_udp) {
    if (!served_udp) {
      u = {{0, 65535}};
    } else {
      u = *served_udp;
    }
  }
  if (!on_udp || served_udp)
    for (const auto& [p, ln] : udp) u.push_back({p, p});
  auto f = std::make_shared<const PacketFilter>(
      PacketFilter::Build(local, served, open, std::move(u), tcp_forward, udp_forward));
  base::MutexLock l(filter_mu);
  filter = std::move(f);
}

std::vector<PortRange> Server::FilterUDPPorts() {
  auto f = ports_->Filter();
  return f ? f->UdpPorts() : std::vector<PortRange>{};
}

std::vector<PortRange> Server::FilterTCPPorts() {
  auto f = ports_->Filter();
  return f ? f->TcpPorts() : std::vector<PortRange>{};
}

Result<std::shared_ptr<TcpConn>> ServerListener::Accept() {
  auto c = ln_->Accept();
  if (!c) return Fail(kErrClosedConn);
  return c;
}

base::Status ServerListener::Close() {
  ServerPorts& ports = *ports_;
  base::MutexLock l(ports.mu);
  if (closed_) return Fail(kErrClosedConn);
  closed_ = true;
  auto it = ports.tcp.find(port_);
  if (it != ports.tcp.end() && it->second.get() == this) ports.tcp.erase(it);
  ln_->Close();
  ports.InstallFilterLocked();
  return Ok();
}

std::shared_ptr<LocoBackend> Server::Backend() {
  base::MutexLock l(start_mu_);
  return lb_;
}

Ip6 Server::Addr() {
  auto lb = Backend();
  return lb != nullptr ? lb->Address() : Ip6{};
}

std::string Server::NettrellAddr() {
  auto lb = Backend();
  if (lb == nullptr) return "";
  std::vector<DERPRegion> regions;
  if (auto r = HomeRegion()) regions.push_back(*r);
  return lb->NettrellAddr(regions);
}

base::Status Server::Close() {
  StopHoming();
  base::MutexLock l(start_mu_);
  if (!lb_) {
    closed_.store(true);
    return Ok();
  }
  {
    ServerPorts& ports = *ports_;
    base::MutexLock ll(ports.mu);
    for (auto& [p, ln] : ports.tcp) {
      ln->closed_ = true;
      ln->ln_->Close();
    }
    ports.tcp.clear();
    for (auto& [p, ln] : ports.udp) {
      base::MutexLock ul(ln->mu_);
      ln->closed_ = true;
      ln->ready_.clear();
      ln->cv_.SignalAll();
    }
    ports.udp.clear();
  }
  lb_->node().Udp().SetOnNew(nullptr);  // no flow dispatch reaches this server any more
  for (auto* ln : {&any_, &forward_})
    if (*ln) (*ln)->Close();
  if (any_thread_.joinable()) any_thread_.join();
  if (forward_thread_.joinable()) forward_thread_.join();
  any_.reset();
  forward_.reset();
  closed_.store(true);
  lb_.reset();  // the node closes once no Listen or status reading still holds it
  return Ok();
}

base::Status Server::DrainTCP(const runtime::Context& ctx) {
  std::vector<std::shared_ptr<TcpConn>> eps;
  {
    base::MutexLock l(start_mu_);
    if (!lb_) return Ok();
    eps = lb_->node().Tcp().Endpoints();
  }
  for (auto& c : eps) {
    while (c->State() != TcpState::kClosed) {
      if (ctx.WaitFor(std::chrono::milliseconds(1))) return Fail(*ctx.Err());
    }
  }
  return Ok();
}

void Server::AddAllowedClient(const NodePublic& key) {
  if (auto lb = Backend()) {
    lb->AddAllowedClient(key);
    return;
  }
  AllowedClients.push_back(key);
}

std::optional<std::vector<PeerStatus>> Server::Status() {
  auto lb = Backend();
  if (lb == nullptr) return std::nullopt;
  return lb->Status();
}

}  // namespace kivo::nettrell
