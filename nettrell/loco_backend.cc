/*
 * Runs one end of the overlay, server or client, on top of a WireGuard node and an optional DERP
 * relay. A client sends meows until the server acknowledges one, and only then adds the server as
 * a peer; the server adds a peer for each client it admits. Datagrams that reach OnDatagram are
 * sorted into STUN, disco and meow handling, while a discovery thread pings endpoints and moves
 * the client between relay and direct path. Clients, discovery, STUN, relay and acknowledgement
 * state each have their own mutex, and sends are mostly made after those locks are released.
 */
#include "nettrell/loco_backend.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "nettrell/wg_device.h"

namespace kivo::nettrell {

namespace {

// 41 bytes, no terminator; fixed for as long as addresses made with it live.
constexpr std::string_view kDiscoLabel = "kivo nettrell disco key from node key v1\n";
static_assert(kDiscoLabel.size() == 41);

// Compares address and port only; scope and flow label are ignored, so two sockaddr_in6 values
// that differ just there count as the same endpoint.
bool SameEndpoint(const sockaddr_in6& a, const sockaddr_in6& b) {
  return std::memcmp(&a.sin6_addr, &b.sin6_addr, 16) == 0 && a.sin6_port == b.sin6_port;
}

Prefix6 Host128(const Ip6& ip) {
  Prefix6 p;
  p.addr = ip;
  p.bits = 128;
  return p;
}

}  // namespace

// The disco key is HMAC-SHA256 of the label, keyed with the node's private key, then clamped. The
// same node key thus gives the same disco key after a restart, and nothing more has to be stored.
// A changed label would change the disco key, and clients holding an older address would no longer
// match it.
NodePrivate DiscoPrivateForNode(const NodePrivate& node) {
  auto mac = cryptoutil::HmacSha256(std::span<const uint8_t>(node.Raw32()),
                                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kDiscoLabel.data()),
                                                             kDiscoLabel.size()));
  Key32 k;
  std::memcpy(k.data(), mac.data(), 32);
  // The digest is the disco private key but for the clamping, so it is wiped like a key.
  sodium_memzero(mac.data(), mac.size());
  return NodePrivate::FromClamped(k);
}

DiscoPublic DiscoPublicForNode(const NodePrivate& node) {
  return DiscoPublic::FromRaw32(DiscoPrivateForNode(node).Public().Raw32());
}

Prefix6 PfxOf(const Ip6& ip) { return Host128(ip); }

// The first allowed_ips is empty and replaced below: the server takes its own /128 plus AllIPv6(),
// the same pair OnAck gives the WireGuard peer. The two must stay in step.
NodeRecord ServerNodeRecord(const NodePublic& key, const DiscoPublic& disco, int64_t home_derp) {
  NodeRecord r{1, "1", "server.nettrell.", 100, key, disco, {Host128(OverlayIPOf(key))}, {}, home_derp};
  r.allowed_ips = {Host128(OverlayIPOf(key)), AllIPv6()};
  return r;
}

NodeRecord ClientSelfNodeRecord(const NodePublic& key, const DiscoPublic& disco, int64_t home_derp) {
  return NodeRecord{2, "2", "client.nettrell.", 100, key, disco, {Host128(OverlayIPOf(key))}, {}, home_derp};
}

// The id also forms the text id and the name: 7 gives "7" and "client7.nettrell.". Unlike the
// server, a client is allowed its own /128 and nothing else, so it cannot send from another
// client's overlay address.
NodeRecord KnownClientNodeRecord(int64_t id, const NodePublic& key, const DiscoPublic& disco, int64_t home_derp) {
  Prefix6 a = Host128(OverlayIPOf(key));
  return NodeRecord{id, std::to_string(id), fmt::format("client{}.nettrell.", id), 100, key, disco, {a}, {a},
                    home_derp};
}

// Sorting has to come first, as std::unique drops only neighbouring duplicates. It also makes the
// result independent of the order in which interfaces were listed. Pairs sort by address bytes,
// then port, so IPv4-mapped addresses, which start with zero bytes, come before global IPv6 ones.
std::vector<std::string> NormaliseEndpoints(std::vector<std::pair<Ip6, uint16_t>> eps) {
  std::sort(eps.begin(), eps.end());
  eps.erase(std::unique(eps.begin(), eps.end()), eps.end());
  std::vector<std::string> out;
  out.reserve(eps.size());
  for (const auto& [ip, port] : eps) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, ip.data(), 16);
    a.sin6_port = htons(port);
    out.push_back(wg::EndpointString(a));
  }
  return out;
}

// Collects the addresses of interfaces that are up, each with the given port. Loopback addresses
// are kept apart and returned only when there is nothing else, so a machine without a network can
// still be reached from itself. If getifaddrs fails the result is empty.
std::vector<std::string> LocalEndpoints(uint16_t port) {
  std::vector<std::pair<Ip6, uint16_t>> found, loopback;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
      Ip6 ip{};
      if (i->ifa_addr->sa_family == AF_INET) {
        // IPv4 is kept in mapped form, ::ffff:a.b.c.d: bytes 10 and 11 are 0xff and the address
        // fills bytes 12 to 15. One sockaddr_in6 type then serves both families.
        ip[10] = ip[11] = 0xff;
        std::memcpy(ip.data() + 12, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;  // needs a zone no peer can use
        std::memcpy(ip.data(), &a6->sin6_addr, 16);
      } else {
        continue;
      }
      ((i->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : found).emplace_back(ip, port);
    }
    freeifaddrs(ifs);
  }
  return NormaliseEndpoints(found.empty() ? loopback : found);
}

// Gives up to kMaxStunTargets addresses to ask for our reflexive address. Literal IPs of a node
// are preferred, and its host name is looked up only if it has none. That look-up blocks, so call
// this without holding a lock.
std::vector<sockaddr_in6> StunTargets(const DERPRegion& region) {
  std::vector<sockaddr_in6> out;
  auto add = [&](const sockaddr_in6& a) {
    if (out.size() < kMaxStunTargets) out.push_back(a);
  };
  for (const auto& node : region.Nodes) {
    // A negative port leaves the node out, 0 means the default STUN port, and values above 65535
    // would not survive the cast to 16 bits.
    if (node.STUNPort < 0 || node.STUNPort > 65535) continue;
    const auto port = static_cast<uint16_t>(node.STUNPort == 0 ? stun::kDefaultPort : node.STUNPort);
    bool literal = false;
    for (const std::string* ip : {&node.IPv4, &node.IPv6}) {
      if (ip->empty() || *ip == "none") continue;  // "none" disables a family for a node
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      auto* b = reinterpret_cast<uint8_t*>(&a.sin6_addr);
      if (inet_pton(AF_INET6, ip->c_str(), b) == 1) {
        add(a);
        literal = true;
      } else if (inet_pton(AF_INET, ip->c_str(), b + 12) == 1) {
        b[10] = b[11] = 0xff;
        add(a);
        literal = true;
      }
    }
    if (literal || node.HostName.empty()) continue;
    addrinfo hints{};
    // With one socket type asked for, getaddrinfo does not repeat each address for stream,
    // datagram and raw sockets.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(node.HostName.c_str(), nullptr, &hints, &res) != 0) continue;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      auto* b = reinterpret_cast<uint8_t*>(&a.sin6_addr);
      if (ai->ai_family == AF_INET) {
        b[10] = b[11] = 0xff;
        std::memcpy(b + 12, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      } else if (ai->ai_family == AF_INET6) {
        a.sin6_addr = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      } else {
        continue;
      }
      add(a);
      break;  // one address of a name is enough
    }
    freeaddrinfo(res);
  }
  return out;
}

// The clock is read from opts_, since opts has already been moved from; opts_ must therefore be
// declared before clock_.
LocoBackend::LocoBackend(LocoOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock != nullptr ? *opts_.clock : runtime::SystemClock()) {}

// Builds the object in an order its callbacks depend on: keys first, then the node, then the
// relay, and node_ready_ last. Datagrams may arrive as soon as the node is open, and handlers drop
// them until node_ready_ is set. On an early error return the destructor takes down whatever was
// already started.
Result<std::unique_ptr<LocoBackend>> LocoBackend::Open(LocoOptions opts) {
  std::unique_ptr<LocoBackend> b(new LocoBackend(std::move(opts)));
  b->pub_ = b->opts_.key.Public();
  b->disco_ = DiscoPublicForNode(b->opts_.key);
  b->disco_priv_ = DiscoPrivateForNode(b->opts_.key);
  // A client talks disco with one peer, so its shared key is computed once here. A server computes
  // one for each client in OnMeow.
  if (!b->opts_.is_server) b->server_shared_ = disco::Shared(b->disco_priv_, b->opts_.server_disco);
  if (!b->opts_.is_server) {
    // Drawn once per backend and sent in each meow. A server that sees a new value under a known
    // node key knows the client was restarted.
    cryptoutil::RandomBytes(std::span<uint8_t>(b->instance_));
    for (const auto& e : b->opts_.server_endpoints) {
      // The address came from elsewhere: a bad endpoint is skipped, not fatal.
      if (auto a = wg::ParseEndpoint(e)) b->server_eps_.push_back(*a);
      if (b->server_eps_.size() == 16) break;  // bounds the meows one dial sends
    }
  }
  {
    base::MutexLock l(b->mu_);
    b->allowed_ = b->opts_.allowed_clients;
    b->nm_.node_key = b->pub_;
    b->nm_.self = b->opts_.is_server ? ServerNodeRecord(b->pub_, b->disco_)
                                     : ClientSelfNodeRecord(b->pub_, b->disco_);
    if (!b->opts_.is_server) b->nm_.peers = {ServerNodeRecord(b->opts_.server_pub, b->opts_.server_disco)};
  }
  // The callbacks hold the bare pointer, because b itself moves to the caller while the object
  // stays where it is. This needs the destructor to stop the node and the relay before the members
  // are gone.
  LocoBackend* raw = b.get();
  NodeOptions no{b->opts_.key, b->opts_.listen_address, b->opts_.listen_port, 1420, b->opts_.clock,
                 [raw](std::span<const uint8_t> d, const sockaddr_in6& from) { raw->OnDatagram(d, from); },
                 b->opts_.filter,
                 [raw](std::span<const uint8_t> d, size_t segment, const sockaddr_in6& to) {
                   raw->RelaySend(d, segment, to);
                 },
                 b->opts_.drop_for_tests, b->opts_.drop_inbound_for_tests};
  auto node = Node::Open(std::move(no));
  if (!node) return std::unexpected(node.error());
  b->node_ = std::move(*node);
  if (b->opts_.relay) {
    DERPClientOptions dopts{b->opts_.key, *b->opts_.relay, b->opts_.logf,
                            [raw](const NodePublic& from, std::span<const uint8_t> d) { raw->OnRelayed(from, d); }};
    auto derp = DERPClient::Open(std::move(dopts));
    // relay_region_ is set only along with a working client. After a failure both stay empty, so
    // SetRelay may still add a relay later, and StunRound has no region to ask until then.
    if (derp) {
      base::MutexLock l(b->derp_mu_);
      b->derp_ = std::move(*derp);
      b->relay_region_ = b->opts_.relay;
    } else if (!b->opts_.is_server && b->server_eps_.empty()) {
      return std::unexpected(derp.error());  // nothing else would reach the server
    } else {
      // Direct paths still work; the region stays in the address.
      b->Log(derp.error().Text() + "; direct paths only");
    }
  }
  {
    base::MutexLock l(b->disco_mu_);
    b->candidates_ = b->server_eps_;
  }
  // From here on the datagram handlers do their work, so what they read, such as server_eps_ and
  // candidates_, must be filled in before this store.
  b->node_ready_.store(b->node_.get());
  b->Log(fmt::format("disco pub key: {}", b->disco_.ShortString()));
  // Only a node on a relay has another path to move to and back from, and
  // a way to tell its peers about its endpoints.
  if (b->Relay() != nullptr) b->disco_thread_ = std::thread([raw] { base::NameThread("loco-discovery"); raw->DiscoLoop(); });
  return b;
}

// Stops things in the reverse order of their use. The discovery thread uses both node and relay,
// so it is joined first; relayed datagrams go into the node's device, so the node is freed after
// the relay client.
LocoBackend::~LocoBackend() {
  {
    base::MutexLock l(disco_mu_);
    disco_stop_ = true;
    disco_cv_.SignalAll();
  }
  if (disco_thread_.joinable()) disco_thread_.join();
  if (node_) node_->Device().Stop();  // no meow handler runs past here
  // The client is swapped out under the lock but destroyed outside it, so a caller of Relay() is
  // not kept waiting by its shutdown.
  std::shared_ptr<DERPClient> derp;
  {
    base::MutexLock l(derp_mu_);
    derp.swap(derp_);
  }
  derp.reset();  // its reading thread injects nothing more (unless a send still holds it)
  node_.reset();
}

// Hands out a shared reference, so a send can go on without derp_mu_ and the client lives until
// that send is done. Null means there is no relay.
std::shared_ptr<DERPClient> LocoBackend::Relay() {
  base::MutexLock l(derp_mu_);
  return derp_;
}

// Adds a relay to a node that has none, and starts the discovery thread if it is not running. It
// works once: with a relay in place, a further call fails.
base::Status LocoBackend::SetRelay(const DERPRegion& region) {
  {
    base::MutexLock l(derp_mu_);
    if (derp_ != nullptr || relay_region_) return Fail(Error::New("nettrell: node already has a relay region"));
  }
  LocoBackend* raw = this;
  DERPClientOptions dopts{opts_.key, region, opts_.logf,
                          [raw](const NodePublic& from, std::span<const uint8_t> d) { raw->OnRelayed(from, d); }};
  auto derp = DERPClient::Open(std::move(dopts));
  if (!derp) return Fail(derp.error());
  {
    // The relay was opened without the lock, so two callers can both pass the first check. This
    // second one lets the first to finish win; the other returns an error and its own client is
    // dropped.
    base::MutexLock l(derp_mu_);
    if (derp_ != nullptr) return Fail(Error::New("nettrell: node already has a relay region"));
    derp_ = std::move(*derp);
    relay_region_ = region;
  }
  {
    base::MutexLock l(disco_mu_);
    if (disco_stop_ || disco_thread_.joinable()) return Ok();
    disco_thread_ = std::thread([raw] { base::NameThread("loco-discovery"); raw->DiscoLoop(); });
  }
  return Ok();
}

// Passes a relayed datagram to the device as if it had come over the network. routes_ gives the
// sender's key a relay address, and RelaySend turns that address back into the key, so WireGuard
// sees an ordinary endpoint. Senders without a route are dropped.
void LocoBackend::OnRelayed(const NodePublic& from, std::span<const uint8_t> d) {
  Node* n = node_ready_.load();
  if (n == nullptr) return;
  if (auto a = routes_.AddressFor(from)) n->Device().InjectDatagram(d, *a);
}

// The device calls this for relay addresses. The result is thrown away, so to WireGuard a failed
// send looks like a datagram lost on the way.
void LocoBackend::RelaySend(std::span<const uint8_t> d, size_t segment, const sockaddr_in6& to) {
  auto derp = Relay();
  if (derp == nullptr) return;
  if (auto key = routes_.KeyFor(to)) (void)derp->SendRun(*key, d, segment);
}

// Decides whether an acknowledgement may count. A relay address is judged by the key the relay
// vouches for, a UDP address by whether the caller configured that exact address and port.
bool LocoBackend::FromServer(const sockaddr_in6& from) {
  if (wg::IsRelayAddress(from)) {
    auto key = routes_.KeyFor(from);
    return key && *key == opts_.server_pub;
  }
  return std::any_of(server_eps_.begin(), server_eps_.end(), [&](const sockaddr_in6& e) {
    return std::memcmp(&e.sin6_addr, &from.sin6_addr, 16) == 0 && e.sin6_port == from.sin6_port;
  });
}

void LocoBackend::Log(const std::string& line) const {
  if (opts_.logf) {
    opts_.logf(line);
  } else {
    std::fprintf(stderr, "nettrell: %s\n", line.c_str());
  }
}

// Lists where this node might be reached: the one listen address if a specific one was given,
// otherwise the interface addresses, and after them the addresses STUN servers reported. A listen
// address that parses as neither family also falls back to the interfaces.
std::vector<std::string> LocoBackend::Endpoints() const {
  uint16_t port = node_->Port();
  std::vector<std::string> out;
  Ip6 ip{};
  const std::string& la = opts_.listen_address;
  if (la != "::" && la != "0.0.0.0" && !la.empty()) {
    if (inet_pton(AF_INET6, la.c_str(), ip.data()) == 1) {
      out = NormaliseEndpoints({{ip, port}});
    } else {
      ip[10] = ip[11] = 0xff;
      if (inet_pton(AF_INET, la.c_str(), ip.data() + 12) == 1) out = NormaliseEndpoints({{ip, port}});
    }
  }
  if (out.empty()) out = LocalEndpoints(port);
  base::MutexLock l(stun_mu_);
  for (const auto& [target, mapped] : reflexive_) {
    std::string e = wg::EndpointString(mapped);
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  return out;
}

// Builds the text a client needs in order to connect. The preshared key goes into it, so treat the
// result as a secret.
std::string LocoBackend::NettrellAddr(const std::vector<DERPRegion>& regions) const {
  ConnInfo ci;
  ci.ServerPublic = pub_;
  ci.ServerDiscoPublic = disco_;
  ci.PresharedKey = opts_.psk;
  ci.Region = regions;
  ci.Endpoints = Endpoints();
  return ci.Addr();
}

// Sorts datagrams by their looks, STUN first, then disco, then meows. These looks prove nothing
// about the sender; each handler does its own checks. Called on the device's receive path, so slow
// work is left to the discovery thread.
void LocoBackend::OnDatagram(std::span<const uint8_t> d, const sockaddr_in6& from) {
  if (node_ready_.load() == nullptr) return;  // the sender meows again
  if (stun::LooksLikeStun(d)) {
    OnStun(d, from);
    return;
  }
  if (disco::LooksLikeDisco(d)) {
    OnDisco(d, from);
    return;
  }
  MeowPing p;
  switch (ClassifyMeow(d, &p)) {
    case MeowKind::kPing:
      if (wg::IsRelayAddress(from)) {
        // The relay proved who sent it: that key counts, not the one inside.
        auto key = routes_.KeyFor(from);
        if (!key) return;
        p.node = *key;
      }
      // An acknowledgement goes out only for a client that is known or was just admitted. A
      // refused one hears nothing and may simply meow again.
      if (opts_.is_server && OnMeow(p, from)) {
        node_->Device().SendRaw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kMeowAck.data()),
                                                         kMeowAck.size()),
                                from);
        // A client that reaches us only through the relay learns where it
        // might reach us directly, reflexive address included.
        if (wg::IsRelayAddress(from)) QueueAdvertise(p.node);
      }
      return;
    case MeowKind::kAck:
      if (!opts_.is_server) OnAck(from);
      return;
    default:
      return;  // not ours: dropped like any stray datagram
  }
}

// Removes clients that have gone quiet, from clients_ and from the device alike, then rebuilds the
// map. The caller holds mu_. One that never got an authenticated packet through is judged by its
// last meow against pending_idle; the others by the later of last packet and last meow against
// client_idle. With a client_idle of 60 s, a packet at 100 s and a meow at 130 s keep a client
// until 190 s.
void LocoBackend::SweepLocked(runtime::TimePoint now) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    auto act = node_->Device().Activity(it->first);
    std::optional<runtime::TimePoint> heard;
    if (act) heard = act->last_received;
    bool idle;
    if (!heard) {
      idle = now - it->second.seen > opts_.limits.pending_idle;
    } else {
      idle = now - std::max(*heard, it->second.seen) > opts_.limits.client_idle;
    }
    if (!idle) {
      ++it;
      continue;
    }
    Log(fmt::format("forgetting idle client {}", it->first.ShortString()));
    node_->Device().RemovePeer(it->first);
    it = clients_.erase(it);
  }
  RebuildMapLocked();
}

// Must run after each change to clients_, with mu_ held, or Map() and Status() go on showing the
// old peers. Ids rise with admission, so sorting by id lists clients in the order they came,
// whatever order clients_ has.
void LocoBackend::RebuildMapLocked() {
  std::vector<NodeRecord> peers;
  peers.reserve(clients_.size());
  for (const auto& [k, c] : clients_) peers.push_back(c.rec);
  std::sort(peers.begin(), peers.end(), [](const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; });
  nm_.peers = std::move(peers);
}

// Returns true if the sender is, or has just become, a client. The order of checks matters: the
// allow list comes first, known clients are then accepted without touching the admission limits,
// and only new ones are counted. A meow is not authenticated, so accepting it grants no more than
// a WireGuard peer that still has to complete its handshake.
bool LocoBackend::OnMeow(const MeowPing& p, const sockaddr_in6& from) {
  (void)from;
  auto now = clock_.Now();
  base::MutexLock l(mu_);
  // No list at all admits anyone, while an empty list admits nobody.
  if (allowed_ && std::none_of(allowed_->begin(), allowed_->end(), [&](const NodePublic& k) { return k == p.node; })) {
    if (now - last_refusal_log_ >= std::chrono::seconds(1)) {
      last_refusal_log_ = now;
      Log(fmt::format("ignoring meow from {}: not in allowedClients", p.node.ShortString()));
    }
    return false;
  }
  if (auto it = clients_.find(p.node); it != clients_.end()) {
    Client& c = it->second;
    c.seen = now;
    if (c.instance != p.instance) {
      // WireGuard takes the restarted client's fresh handshake by itself;
      // the peer and its endpoint stay until authenticated traffic moves it.
      // Anyone can send such meows: at most one line a second.
      if (now - last_restart_log_ >= std::chrono::seconds(1)) {
        last_restart_log_ = now;
        Log(fmt::format("client {} restarted", p.node.ShortString()));
      }
      c.instance = p.instance;
    }
    return true;
  }
  // Our own key can never be a client: the node would become its own peer.
  if (p.node == pub_) return false;
  if (now - last_sweep_ >= std::chrono::seconds(1) || clients_.size() >= opts_.limits.max_clients) {
    // At most once a second, or when full; each sweep is one pass.
    if (now - last_sweep_ >= std::chrono::seconds(1)) {
      last_sweep_ = now;
      SweepLocked(now);
    }
  }
  // Windows start with a new client's meow, not on the clock's seconds. With a limit of 5 and a
  // window opened at 10.0 s, a sixth client at 10.7 s is refused, and one at 11.0 s opens a new
  // window and is let in.
  if (now - admit_window_ >= std::chrono::seconds(1)) {
    admit_window_ = now;
    admitted_in_window_ = 0;
  }
  if (clients_.size() >= opts_.limits.max_clients || admitted_in_window_ >= opts_.limits.new_clients_per_second) {
    if (now - last_refusal_log_ >= std::chrono::seconds(1)) {
      last_refusal_log_ = now;
      Log(fmt::format("ignoring meow from {}: {} clients known, {} admitted this second", p.node.ShortString(),
                      clients_.size(), admitted_in_window_));
    }
    return false;
  }
  wg::PeerConfig pc;
  pc.public_key = p.node;
  pc.preshared_key = opts_.psk;
  pc.allowed_ips = {Host128(OverlayIPOf(p.node))};
  // The peer is added before anything is recorded. If that fails, no client entry, id or admission
  // count is left behind.
  if (auto st = node_->AddPeer(pc); !st) {
    Log(fmt::format("ignoring meow from {}: {}", p.node.ShortString(), st.error().Text()));
    return false;
  }
  ++admitted_in_window_;
  Log(fmt::format("got meow from {}", p.node.ShortString()));
  // The shared disco key is computed once here and kept with the client, so handling its later
  // disco messages needs no new key agreement.
  Client c{KnownClientNodeRecord(next_id_++, p.node, p.disco), disco::Shared(disco_priv_, p.disco), p.instance, now};
  clients_.emplace(p.node, std::move(c));
  RebuildMapLocked();
  return true;
}

// On a server without a list, the first call creates one, and from then on only listed keys are
// accepted. Clients already admitted keep their peer, but their meows are refused unless they are
// listed too.
void LocoBackend::AddAllowedClient(const NodePublic& key) {
  base::MutexLock l(mu_);
  if (!allowed_) allowed_.emplace();
  allowed_->push_back(key);
}

// Returns a copy made under the lock, so the caller can keep it while clients come and go.
NetworkMap LocoBackend::Map() {
  base::MutexLock l(mu_);
  return nm_;
}

size_t LocoBackend::ClientCount() {
  base::MutexLock l(mu_);
  return clients_.size();
}

// Sends one meow to each configured endpoint and one over the relay; whichever is acknowledged
// first decides the starting path. The caller repeats this until WaitAck succeeds. With direct
// endpoints the result is Ok even if the relay failed, because UDP sends report nothing; without
// them the relay's error is returned.
base::Status LocoBackend::SendMeow() {
  auto ping = BuildMeowPing({pub_, disco_, instance_});
  for (const auto& ep : server_eps_) node_->Device().SendRaw(ping, ep);
  std::optional<Error> relay_err;
  auto derp = Relay();
  if (derp) {
    if (auto st = derp->Send(opts_.server_pub, ping); !st) relay_err = st.error();
  }
  if (!server_eps_.empty()) return Ok();
  if (derp == nullptr) return Fail(Error::New("meow not sent"));
  if (relay_err) return Fail(*relay_err);
  return Ok();
}

// Turns the first valid acknowledgement into the WireGuard peer for the server, with its source as
// the first endpoint. ack_mu_ is held throughout, so two acknowledgements arriving together cannot
// both add the peer.
void LocoBackend::OnAck(const sockaddr_in6& from) {
  // Only an answer from one of the server's own endpoints, or relayed from
  // the server's key, counts; the handshake that follows proves who holds
  // the server key.
  const bool from_server = FromServer(from);
  base::MutexLock l(ack_mu_);
  if (acked_.load()) return;  // later acknowledgements change nothing
  if (!from_server) return;
  wg::PeerConfig pc;
  pc.public_key = opts_.server_pub;
  pc.preshared_key = opts_.psk;
  pc.endpoint = wg::EndpointString(from);
  pc.allowed_ips = {Host128(OverlayIPOf(opts_.server_pub)), AllIPv6()};
  // After a failure acked_ stays false, so the next acknowledgement tries again. It is set only
  // once the peer exists, so a caller back from WaitAck can send at once.
  if (auto st = node_->AddPeer(pc); !st) {
    Log("server peer: " + st.error().Text());
    return;
  }
  acked_.store(true);
  ack_cv_.SignalAll();
}

// Waits for the acknowledgement or the end of ctx. An acknowledgement that came in time wins even
// if ctx has ended too.
bool LocoBackend::WaitAck(const runtime::Context& ctx) {
  // The callback takes ack_mu_ so that its signal cannot slip in between the loop's check and its
  // wait. It is registered before the lock is taken, and so also released after the lock is let
  // go.
  auto reg = ctx.OnDone([this] {
    base::MutexLock l(ack_mu_);
    ack_cv_.SignalAll();
  });
  base::MutexLock l(ack_mu_);
  while (!acked_.load() && !ctx.Done()) ack_cv_.Wait(ack_mu_);
  return acked_.load();
}

// Measures the round trip over the path in use, relay or direct, by sending one disco ping and
// waiting for its pong. It needs an acknowledged server and fails on the server side. A ping sent
// at 5.000 s and answered at 5.030 s gives 30 ms.
Result<LocoBackend::PathProbe> LocoBackend::DiscoProbe(const runtime::Context& ctx) {
  auto cur = node_->Device().Activity(opts_.server_pub);
  if (opts_.is_server || !acked_.load() || !cur || cur->endpoint.empty())
    return Fail(Error::New("no path to the server"));
  auto to = wg::ParseEndpoint(cur->endpoint);
  if (!to) return Fail(to.error());
  disco::Ping ping;
  cryptoutil::RandomBytes(std::span<uint8_t>(ping.tx));
  ping.node = pub_;
  {
    base::MutexLock l(disco_mu_);
    // Recorded before the ping leaves, as the pong may be handled on another thread before SendRaw
    // returns.
    probes_[ping.tx] = Probe{*to, clock_.Now(), std::nullopt};
  }
  node_->Device().SendRaw(disco::Seal(server_shared_, disco_, ping), *to);
  auto reg = ctx.OnDone([this] {
    base::MutexLock l(disco_mu_);
    probe_cv_.SignalAll();
  });
  base::MutexLock l(disco_mu_);
  auto it = probes_.find(ping.tx);
  while (!it->second.answered && !ctx.Done()) probe_cv_.Wait(disco_mu_);
  Probe p = it->second;
  // The entry goes whether or not an answer came; a pong that arrives later finds no probe and
  // changes nothing.
  probes_.erase(it);
  if (!p.answered) return Fail(*ctx.Err());
  PathProbe r;
  // An empty endpoint tells the caller that the path runs through the relay.
  if (!wg::IsRelayAddress(p.to)) r.endpoint = wg::EndpointString(p.to);
  r.latency = *p.answered - p.sent;
  return r;
}

// Copies the keys under mu_ and asks the device after letting go of it. A peer removed in between
// is still listed, but as inactive.
std::vector<PeerStatus> LocoBackend::Status() {
  std::vector<NodePublic> keys;
  {
    base::MutexLock l(mu_);
    for (const auto& p : nm_.peers) keys.push_back(p.key);
  }
  std::vector<PeerStatus> out;
  for (const auto& k : keys) {
    PeerStatus s{k, false, std::nullopt, {}, {}, {}};
    if (auto a = node_->Device().Activity(k)) {
      s.active = a->has_session;
      s.last_send = a->last_sent;
      s.cur_addr = a->endpoint;
      auto ep = wg::ParseEndpoint(a->endpoint);
      if (ep && wg::IsRelayAddress(*ep)) {
        // Through the relay: no direct endpoint, the relay's region instead.
        s.cur_addr.clear();
        auto derp = Relay();
        // The region's code is preferred, then its number as text. The plain "derp" covers a relay
        // client that is already gone.
        s.relay = derp ? (derp->RegionCode().empty() ? fmt::format("{}", derp->RegionID()) : derp->RegionCode())
                       : "derp";
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Sends one ping with a random transaction id. Tracked pings are recorded before sending, so that
// OnDisco can match their pong. Untracked ones are the server's: it ignores pongs and pings just
// to open the way for the client. Takes disco_mu_, so the caller must not hold it.
void LocoBackend::SendDiscoPing(const disco::SharedKey& k, const sockaddr_in6& to, bool track) {
  disco::Ping ping;
  cryptoutil::RandomBytes(std::span<uint8_t>(ping.tx));
  ping.node = pub_;
  if (track) {
    auto now = clock_.Now();
    base::MutexLock l(disco_mu_);
    pending_[ping.tx] = {to, now};
  }
  node_->Device().SendRaw(disco::Seal(k, disco_, ping), to);
}

// Handles a disco message in three steps: find the peer by its disco key, decrypt with the shared
// key, then act on ping, call or pong. A message that fails a step is dropped without an answer,
// so strangers learn nothing.
void LocoBackend::OnDisco(std::span<const uint8_t> d, const sockaddr_in6& from) {
  const DiscoPublic sender = disco::SenderKey(d);
  const bool via_relay = wg::IsRelayAddress(from);
  std::optional<NodePublic> relayed_by;
  if (via_relay) {
    relayed_by = routes_.KeyFor(from);
    if (!relayed_by) return;
  }
  // Only a peer's own disco key is opened: anyone else costs one look-up.
  disco::SharedKey k;
  NodePublic peer;
  if (!opts_.is_server) {
    if (!(sender == opts_.server_disco)) return;
    k = server_shared_;
    peer = opts_.server_pub;
  } else {
    base::MutexLock l(mu_);
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const auto& kv) { return kv.second.rec.disco == sender; });
    if (it == clients_.end()) return;
    k = it->second.shared;
    peer = it->first;
  }
  if (relayed_by && !(*relayed_by == peer)) return;  // the relay proved someone else sent it
  auto m = disco::Open(d, k);
  if (!m) return;
  if (const auto* ping = std::get_if<disco::Ping>(&*m)) {
    // The node key named inside must belong to the disco key that sealed the message. The pong
    // then carries the address the ping came from, and goes back there.
    if (!(ping->node == peer)) return;
    node_->Device().SendRaw(disco::Seal(k, disco_, disco::Pong{ping->tx, from}), from);
    return;
  }
  if (const auto* cmm = std::get_if<disco::CallMeMaybe>(&*m)) {
    if (opts_.is_server) {
      // The client is trying to reach us directly: our pings open the way
      // back through whatever stands in front of it. Each call makes us
      // send up to kMaxEndpoints datagrams to addresses the client chose,
      // so only calls the relay proved, at most one a second per client.
      if (!via_relay) return;
      {
        auto now = clock_.Now();
        base::MutexLock l(mu_);
        auto it = clients_.find(peer);
        if (it == clients_.end() || now - it->second.last_call < std::chrono::seconds(1)) return;
        it->second.last_call = now;
      }
      for (const auto& ep : cmm->endpoints) SendDiscoPing(k, ep, false);
      return;
    }
    base::MutexLock l(disco_mu_);
    // A client only remembers the endpoints here; the next DiscoRound without a direct path pings
    // them. The list stops at the configured endpoints plus kMaxEndpoints: with 2 configured, two
    // more than kMaxEndpoints at most.
    for (const auto& ep : cmm->endpoints) {
      bool known = std::any_of(candidates_.begin(), candidates_.end(),
                               [&](const sockaddr_in6& c) { return SameEndpoint(c, ep); });
      if (!known && candidates_.size() < server_eps_.size() + disco::kMaxEndpoints) candidates_.push_back(ep);
    }
    return;
  }
  const auto& pong = std::get<disco::Pong>(*m);
  if (opts_.is_server) return;
  {
    // A probe's answer counts only from where the probe went.
    auto now = clock_.Now();
    base::MutexLock l(disco_mu_);
    // Probes are looked up before relayed pongs are dropped below, because a probe may measure the
    // relay path. A second answer to the same probe does not change its time.
    auto it = probes_.find(pong.tx);
    if (it != probes_.end()) {
      if (SameEndpoint(it->second.to, from) && !it->second.answered) {
        it->second.answered = now;
        probe_cv_.SignalAll();
      }
      return;
    }
  }
  if (via_relay) return;  // only answers over UDP show a direct path
  const std::string ep = wg::EndpointString(from);
  {
    auto now = clock_.Now();
    base::MutexLock l(disco_mu_);
    auto it = pending_.find(pong.tx);
    // The pong must come from where its ping went, so an old or misdirected answer cannot point
    // the path somewhere else.
    if (it == pending_.end() || !SameEndpoint(it->second.first, from)) return;
    pending_.erase(it);
    direct_heard_ = now;
    unanswered_since_.reset();
    // Already on this path: refreshing the times above was all there was to do. Otherwise the
    // device is switched below, after disco_mu_ is released.
    if (direct_ep_ == ep) return;
    direct_ep_ = ep;
  }
  if (node_->Device().SetEndpoint(opts_.server_pub, from)) Log(fmt::format("path to server: direct at {}", ep));
}

// Sends our endpoints over the relay, the one path that does not depend on a direct connection.
// The list is built once, cut at kMaxEndpoints, and sealed separately with each peer's shared key.
// Without a relay, receivers or endpoints it does nothing.
void LocoBackend::AdvertiseTo(const std::vector<std::pair<NodePublic, disco::SharedKey>>& to) {
  auto derp = Relay();
  if (derp == nullptr || to.empty()) return;
  disco::CallMeMaybe cmm;
  for (const auto& e : Endpoints()) {
    if (auto a = wg::ParseEndpoint(e)) cmm.endpoints.push_back(*a);
    if (cmm.endpoints.size() == disco::kMaxEndpoints) break;
  }
  if (cmm.endpoints.empty()) return;
  for (const auto& [key, k] : to) {
    if (auto st = derp->Send(key, disco::Seal(k, disco_, cmm)); !st)
      Log(fmt::format("advertiseEndpoints to {}: {}", key.ShortString(), st.error().Text()));
  }
}

// Copies the receivers under mu_ and sends without it, so a slow relay does not hold up the
// admission of clients.
void LocoBackend::AdvertiseEndpoints() {
  std::vector<std::pair<NodePublic, disco::SharedKey>> to;
  if (!opts_.is_server) {
    to.emplace_back(opts_.server_pub, server_shared_);
  } else {
    base::MutexLock l(mu_);
    for (const auto& [key, c] : clients_) to.emplace_back(key, c.shared);
  }
  AdvertiseTo(to);
}

// Called while a meow is being handled, so it just queues the client and wakes the discovery
// thread, which does the sending. The time is noted here, not when the message leaves, and a
// client is queued no more than once.
void LocoBackend::QueueAdvertise(const NodePublic& client) {
  const auto now = clock_.Now();
  {
    base::MutexLock l(mu_);
    auto it = clients_.find(client);
    // Meows are cheap to send: at most one answer of ours a second each.
    if (it == clients_.end() || now - it->second.last_advertised < std::chrono::seconds(1)) return;
    it->second.last_advertised = now;
  }
  base::MutexLock l(disco_mu_);
  if (std::find(advertise_to_.begin(), advertise_to_.end(), client) != advertise_to_.end()) return;
  advertise_to_.push_back(client);
  disco_cv_.SignalAll();
}

// Takes a STUN answer and keeps, for each target, the address that target last saw us under. Only
// a new or different address sets reflexive_changed_ and wakes the discovery thread; the same
// answer again costs nothing.
void LocoBackend::OnStun(std::span<const uint8_t> d, const sockaddr_in6& from) {
  auto r = stun::ParseBindingResponse(d);
  if (!r) return;
  bool changed = false;
  {
    base::MutexLock l(stun_mu_);
    // Only the answer to a request of ours, from where that request went.
    auto it = stun_pending_.find(r->tx);
    if (it == stun_pending_.end() || !SameEndpoint(it->second, from)) return;
    const sockaddr_in6 target = it->second;
    stun_pending_.erase(it);
    auto seen = std::find_if(reflexive_.begin(), reflexive_.end(),
                             [&](const auto& tm) { return SameEndpoint(tm.first, target); });
    if (seen == reflexive_.end()) {
      reflexive_.emplace_back(target, r->mapped);
      changed = true;
    } else if (!SameEndpoint(seen->second, r->mapped)) {
      seen->second = r->mapped;
      changed = true;
    }
    if (changed) reflexive_changed_ = true;
  }
  if (changed) {
    Log(fmt::format("reflexive address: {}", wg::EndpointString(r->mapped)));
    base::MutexLock l(disco_mu_);
    disco_cv_.SignalAll();  // the disco thread tells our peers
  }
}

// Sends STUN requests when they are due, and returns whether a reflexive address has changed since
// the last call. Reading the flag also clears it, so a caller that cannot act on it has to set it
// again, as DiscoRound does.
bool LocoBackend::StunRound(runtime::TimePoint now) {
  std::optional<DERPRegion> region;
  {
    base::MutexLock l(derp_mu_);
    region = relay_region_;
  }
  if (!region) return false;
  bool resolved;
  {
    base::MutexLock l(stun_mu_);
    resolved = stun_targets_.has_value();
  }
  // Only the disco thread resolves (a host name may take a while).
  std::vector<sockaddr_in6> fresh;
  if (!resolved) fresh = StunTargets(*region);
  std::vector<std::pair<stun::TxID, sockaddr_in6>> send;
  bool changed;
  {
    base::MutexLock l(stun_mu_);
    if (!resolved) stun_targets_ = std::move(fresh);
    // Until a first address is known, requests may go out every second; after that, stun_interval
    // applies. A zero stun_sent_ means none has been sent yet.
    const auto every = reflexive_.empty() ? runtime::Duration(std::chrono::seconds(1)) : opts_.stun_interval;
    if (!stun_targets_->empty() && (stun_sent_ == runtime::TimePoint{} || now - stun_sent_ >= every)) {
      stun_sent_ = now;
      stun_pending_.clear();  // unanswered ones are lost: one request per target in flight
      for (const auto& t : *stun_targets_) {
        stun::TxID tx;
        cryptoutil::RandomBytes(std::span<uint8_t>(tx));
        stun_pending_[tx] = t;
        send.emplace_back(tx, t);
      }
    }
    changed = reflexive_changed_;
    reflexive_changed_ = false;
  }
  // The ids were recorded under the lock above, so even an immediate answer finds its request.
  // Sending itself needs no lock.
  for (const auto& [tx, to] : send) node_->Device().SendRaw(stun::BindingRequest(tx), to);
  return changed;
}

// One turn of the discovery thread. A server just passes its endpoints on, to all clients when its
// reflexive address changed, otherwise to those queued. A client checks its direct path, or looks
// for one, and decides under disco_mu_ what to do; switching, pinging and advertising follow after
// the lock is released, since they lock again or send.
void LocoBackend::DiscoRound() {
  const auto now = clock_.Now();
  const bool reflexive_changed = StunRound(now);
  if (opts_.is_server) {
    if (reflexive_changed) {
      AdvertiseEndpoints();
      base::MutexLock l(disco_mu_);
      advertise_to_.clear();  // they all just heard it
      return;
    }
    std::vector<NodePublic> keys;
    {
      base::MutexLock l(disco_mu_);
      keys.swap(advertise_to_);
    }
    if (keys.empty()) return;
    std::vector<std::pair<NodePublic, disco::SharedKey>> to;
    {
      base::MutexLock l(mu_);
      // A client may have been swept since it was queued; it is then skipped.
      for (const auto& k : keys)
        if (auto it = clients_.find(k); it != clients_.end()) to.emplace_back(k, it->second.shared);
    }
    AdvertiseTo(to);
    return;
  }
  if (!acked_.load()) {
    // The acknowledgement's own advertisement will carry it; should that
    // have gone out first, the next round after it tells again.
    if (reflexive_changed) {
      base::MutexLock l(stun_mu_);
      reflexive_changed_ = true;
    }
    return;
  }
  auto act = node_->Device().Activity(opts_.server_pub);
  const std::string cur = act ? act->endpoint : std::string();
  auto at = wg::ParseEndpoint(cur);
  const bool direct = at && !wg::IsRelayAddress(*at);
  // Traffic is the later of last sent and last received. Sent at 50 s and received at 58 s counts
  // from 58 s, and with an idle_after of 30 s the path is idle from just past 88 s.
  std::optional<runtime::TimePoint> traffic;
  if (act) {
    traffic = act->last_sent;
    if (act->last_received && (!traffic || *act->last_received > *traffic)) traffic = act->last_received;
  }
  const bool idle = !traffic || now - *traffic > opts_.idle_after;
  std::vector<sockaddr_in6> to_ping;
  bool fall_back = false, advertise = reflexive_changed;
  {
    base::MutexLock l(disco_mu_);
    // A pong later than five seconds finds its ping forgotten and no longer counts as proof of a
    // path.
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (now - it->second.second > std::chrono::seconds(5)) it = pending_.erase(it);
      else ++it;
    }
    if (pending_.size() > 256) pending_.clear();  // a candidate list gone wild: start over
    // While idle, pings wait for their slower turn, unless one is already
    // unanswered: then the path must prove itself before the timeout.
    const bool due = !idle || unanswered_since_ || now - last_path_ping_ >= opts_.idle_disco_interval;
    if (direct) {
      if (cur != direct_ep_) {
        direct_ep_ = cur;  // roamed there by itself: give it its full time
        direct_heard_ = now;
        unanswered_since_.reset();
      }
      // The path counts from its last pong, or, after a quiet spell, from
      // one round before the ping that first went unanswered.
      runtime::TimePoint since = direct_heard_;
      // Data arriving over the path proves it too: a bulk transfer fills
      // the socket queues that the pings wait in, and their pongs may come
      // late while the path works. (Were only our side's packets lost, the
      // peer would soon have nothing to answer, and its data would stop.)
      if (act->last_direct_received) since = std::max(since, *act->last_direct_received);
      // With a disco_interval of 2 s and a direct_timeout of 6 s, a ping first unanswered at 100 s
      // makes the path count from 98 s, unless something was heard later. The path is given up in
      // the first round after 104 s. Without this line, the first round after a long quiet spell
      // could give up a working path.
      if (unanswered_since_) since = std::max(since, *unanswered_since_ - opts_.disco_interval);
      // Silence alone is not enough: a ping must be outstanding, or an idle path would be dropped
      // merely for having nothing to carry.
      if (unanswered_since_ && now - since > opts_.direct_timeout) {
        fall_back = true;
        direct_ep_.clear();
        unanswered_since_.reset();
      } else if (due) {
        to_ping.push_back(*at);
      }
    } else {
      direct_ep_.clear();
      unanswered_since_.reset();
      if (due) {
        to_ping = candidates_;
        ++rounds_;
        // Holds when the count of rounds is 1, 11, 21 and so on, which keeps the relay from
        // carrying an advertisement each round.
        advertise = advertise || rounds_ % 10 == 1;  // now and then: the server may have restarted
      }
    }
    if (!to_ping.empty()) {
      last_path_ping_ = now;
      // Keeps the time of the first unanswered ping; later pings must not move it, or the timeout
      // would never be reached. A matching pong in OnDisco clears it.
      if (direct && !unanswered_since_) unanswered_since_ = now;
    }
  }
  // Moves WireGuard back to the relay address of the server. From the next round the path is no
  // longer direct, so the candidates are pinged again, and the first pong over UDP can bring a
  // direct path back.
  if (fall_back) {
    if (auto relay = routes_.AddressFor(opts_.server_pub)) {
      node_->Device().SetEndpoint(opts_.server_pub, *relay);
      Log(fmt::format("path to server: {} unanswered; through the relay", cur));
    }
    advertise = true;
  }
  for (const auto& e : to_ping) SendDiscoPing(server_shared_, e, true);
  if (advertise) AdvertiseEndpoints();
}

// Runs a round after each disco_interval, or sooner when signalled. A signal sent while a round is
// running wakes nobody, but the queue and the changed flag keep the work for the next round.
// disco_mu_ is released before DiscoRound, which takes it itself. The second stop check spares the
// destructor a whole extra round.
void LocoBackend::DiscoLoop() {
  for (;;) {
    {
      base::MutexLock l(disco_mu_);
      if (disco_stop_) return;
      disco_cv_.WaitFor(disco_mu_, std::chrono::duration_cast<std::chrono::milliseconds>(opts_.disco_interval));
      if (disco_stop_) return;
    }
    DiscoRound();
  }
}

}  // namespace kivo::nettrell
