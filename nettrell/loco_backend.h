// The overlay node behind one overlay server or one overlay client, run
// without any coordination server: the network map is static and local.
// A client's map holds itself and the server; the server's map holds itself
// and every client that announced itself with a meow (meow.h).
//
// Meows travel as plain datagrams over the node's own UDP socket, to the
// direct endpoints the server's address carries, and, when the node has a
// relay region, through the relay to the server's node key; a meow is not
// a WireGuard message, so the device hands it to this backend instead of
// dropping it. Datagrams through the relay carry the sender's node key as
// the relay proved it; the device sees each relayed key as one relay
// address (RelayRoutes), so WireGuard's roaming moves a peer onto the relay
// and back like onto any other endpoint. Over the relay, a meow counts
// under the relay's key, never the key written inside it. The tunnel itself is authenticated
// by WireGuard (node keys and the address's preshared key): a meow only
// makes the server expect a handshake from that key, it grants nothing.
//
// Because anyone who can send a datagram can meow, the server bounds what
// meows cost: it keeps at most `max_clients` clients, forgets a client that
// never completed a handshake after `pending_idle` and one without traffic
// after `client_idle`, admits at most `new_clients_per_second` new clients
// a second, and handles every meow inline on the receiving thread with one
// table look-up (no task per meow). A meow from a known key never moves
// that client's endpoint: only its authenticated traffic does (WireGuard
// roaming), so a forged meow cannot divert a client's path.
//
// Owns its Node. Thread-safety: every method may be called from any thread;
// the meow handlers run on the device's receiving thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "nettrell/addr.h"
#include "nettrell/derp_client.h"
#include "nettrell/disco.h"
#include "nettrell/keys.h"
#include "nettrell/meow.h"
#include "nettrell/node.h"
#include "nettrell/stun.h"

namespace kivo::nettrell {

using Logf = std::function<void(const std::string& line)>;

// The node's disco key: HMAC-SHA256 keyed with the node private key over a
// fixed 41-byte label, clamped for X25519. Never change the label: the
// disco public key travels inside overlay addresses.
NodePrivate DiscoPrivateForNode(const NodePrivate& node);
DiscoPublic DiscoPublicForNode(const NodePrivate& node);

// One node of the network map.
struct NodeRecord {
  int64_t id = 0;
  std::string stable_id, name;
  int64_t user = 100;
  NodePublic key;
  DiscoPublic disco;
  std::vector<Prefix6> addresses, allowed_ips;
  int64_t home_derp = 0;
};

NodeRecord ServerNodeRecord(const NodePublic& key, const DiscoPublic& disco, int64_t home_derp = 0);
NodeRecord ClientSelfNodeRecord(const NodePublic& key, const DiscoPublic& disco, int64_t home_derp = 0);
// A client as the server knows it: "client<id>.nettrell.".
NodeRecord KnownClientNodeRecord(int64_t id, const NodePublic& key, const DiscoPublic& disco, int64_t home_derp = 0);

struct NetworkMap {
  NodePublic node_key;
  NodeRecord self;
  std::vector<NodeRecord> peers;  // the server's clients by id ascending
};

Prefix6 PfxOf(const Ip6& ip);

// A node's own UDP endpoints: sorted (address, then port), without repeats.
std::vector<std::string> NormaliseEndpoints(std::vector<std::pair<Ip6, uint16_t>> eps);
// The addresses of this host's interfaces that are up, with `port`: every
// address but loopback and IPv6 link-local; only loopback when there is
// nothing else.
std::vector<std::string> LocalEndpoints(uint16_t port);

struct ClientLimits {
  size_t max_clients = 1024;
  runtime::Duration pending_idle = std::chrono::seconds(30);
  runtime::Duration client_idle = std::chrono::minutes(3);
  uint32_t new_clients_per_second = 64;
};

struct LocoOptions {
  NodePrivate key;
  PresharedKey psk;  // all zero: none
  bool is_server = false;
  // Client: the server's keys and where its meows go.
  NodePublic server_pub;
  DiscoPublic server_disco;
  std::vector<std::string> server_endpoints;
  // Server: absent means every client that holds the address may meow.
  std::optional<std::vector<NodePublic>> allowed_clients;
  ClientLimits limits;
  std::string listen_address = "::";
  uint16_t listen_port = 0;
  // The home region whose relay the node connects to; absent: direct only.
  std::optional<DERPRegion> relay;
  runtime::Clock* clock = nullptr;
  Logf logf;  // absent: standard error
  std::function<bool(std::span<const uint8_t>)> filter;  // see NodeOptions
  std::function<bool(const sockaddr_in6&)> drop_for_tests;  // see wg::DeviceOptions
  std::function<bool(const sockaddr_in6&)> drop_inbound_for_tests;
  // Client with a relay: how often disco pings go out (to the direct path
  // in use, or to every candidate while on the relay), and how long the
  // direct path may go unanswered before traffic moves to the relay.
  runtime::Duration disco_interval = std::chrono::milliseconds(500);
  runtime::Duration direct_timeout = std::chrono::seconds(2);
  // Client: once the tunnel has carried nothing for `idle_after`, its path
  // pings go out only every `idle_disco_interval`; a ping that goes
  // unanswered is followed by one every round until the path answers or
  // gives way to the relay, and traffic brings back the full rate.
  runtime::Duration idle_after = std::chrono::seconds(5);
  runtime::Duration idle_disco_interval = std::chrono::seconds(5);
  // How often the node asks its region's STUN servers for its reflexive
  // address once it has one; until then once a second.
  runtime::Duration stun_interval = std::chrono::seconds(30);
};

// Where a node asks for its reflexive address: the STUN-serving nodes of
// its region (their address literals, else their host name resolved), at
// most kMaxStunTargets.
inline constexpr size_t kMaxStunTargets = 4;
std::vector<sockaddr_in6> StunTargets(const DERPRegion& region);

// One peer's status, as the path reports read it.
struct PeerStatus {
  NodePublic key;
  bool active = false;
  std::optional<runtime::TimePoint> last_send;
  std::string cur_addr, relay, peer_relay;
};

class LocoBackend {
 public:
  static Result<std::unique_ptr<LocoBackend>> Open(LocoOptions opts);
  ~LocoBackend();
  LocoBackend(const LocoBackend&) = delete;
  LocoBackend& operator=(const LocoBackend&) = delete;

  Node& node() { return *node_; }
  NodePublic Public() const { return pub_; }
  const DiscoPublic& Disco() const { return disco_; }
  const Ip6& Address() const { return node_->Address(); }
  const MeowInstanceID& Instance() const { return instance_; }

  // The node's own endpoints, as they are now (see LocalEndpoints), or the
  // listening address itself when it is a specific one; then the
  // reflexive addresses its region's STUN servers saw.
  std::vector<std::string> Endpoints() const;
  // The server's overlay address: keys, preshared key, regions, endpoints.
  std::string NettrellAddr(const std::vector<DERPRegion>& regions) const;

  // Server: a meow ping from `from`; true when it is acknowledged.
  bool OnMeow(const MeowPing& p, const sockaddr_in6& from);
  void AddAllowedClient(const NodePublic& key);
  NetworkMap Map();
  size_t ClientCount();

  // Client: sends one meow ping to each server endpoint. Error when none
  // could be sent.
  base::Status SendMeow();
  // Client: raised (for good) by the first acknowledgement from one of the
  // server's endpoints; the server peer then has that endpoint.
  bool Acked() const { return acked_.load(); }
  // Waits for the acknowledgement or the end of `ctx`.
  bool WaitAck(const runtime::Context& ctx);
  // Client: a disco ping to the server over the path the tunnel uses now
  // (a direct endpoint or the relay), answered by the server's pong over
  // the same path. Error when there is no path yet or the context ends
  // first.
  struct PathProbe {
    std::string endpoint;  // "ip:port" of a direct path; empty through the relay
    runtime::Duration latency{};
  };
  Result<PathProbe> DiscoProbe(const runtime::Context& ctx);

  std::vector<PeerStatus> Status();
  // The relay connection, when the node has a region.
  std::shared_ptr<DERPClient> Relay();
  // Homes a node that was opened without a region on `region`: connects to
  // its relay and starts path discovery. An error when the node already has
  // a relay or the relay cannot be reached (the node stays direct-only).
  base::Status SetRelay(const DERPRegion& region);
  // One round of path discovery (the disco thread of a node with a relay
  // runs one every disco_interval). Both sides: a STUN binding request to
  // the region's STUN servers when one is due, and our endpoints to every
  // peer through the relay when the reflexive address changed. Server: our
  // endpoints to each client whose meow came through the relay (at most
  // once a second per client). Client: a ping on the direct path in use
  // (slower while idle), or a fall back to the relay when it went
  // unanswered for direct_timeout; while on the relay, pings to every
  // candidate endpoint and, now and then, our endpoints to the server
  // through the relay (call-me-maybe).
  void DiscoRound();
  // Sends our endpoints to every peer through the relay (call-me-maybe).
  void AdvertiseEndpoints();

 private:
  explicit LocoBackend(LocoOptions opts);
  void OnDatagram(std::span<const uint8_t> d, const sockaddr_in6& from);
  void OnRelayed(const NodePublic& from, std::span<const uint8_t> d);
  void RelaySend(std::span<const uint8_t> d, size_t segment, const sockaddr_in6& to);
  // Whether `from` is the server: one of its endpoints, or its relay address.
  bool FromServer(const sockaddr_in6& from);
  void OnAck(const sockaddr_in6& from);
  void OnDisco(std::span<const uint8_t> d, const sockaddr_in6& from);
  void SendDiscoPing(const disco::SharedKey& k, const sockaddr_in6& to, bool track);
  void AdvertiseTo(const std::vector<std::pair<NodePublic, disco::SharedKey>>& to);
  void QueueAdvertise(const NodePublic& client);
  void OnStun(std::span<const uint8_t> d, const sockaddr_in6& from);
  // Sends the binding requests that are due; true when the reflexive
  // addresses changed since the last call.
  bool StunRound(runtime::TimePoint now);
  void DiscoLoop();
  void SweepLocked(runtime::TimePoint now) REQUIRES(mu_);
  void RebuildMapLocked() REQUIRES(mu_);
  void Log(const std::string& line) const;

  struct Client {
    NodeRecord rec;
    disco::SharedKey shared{};  // with the client's disco key
    MeowInstanceID instance{};
    runtime::TimePoint seen;  // last meow
    runtime::TimePoint last_call{};  // its last call-me-maybe we acted on
    runtime::TimePoint last_advertised{};  // our endpoints sent to it after a meow
  };

  LocoOptions opts_;
  runtime::Clock& clock_;
  NodePublic pub_;
  DiscoPublic disco_;
  MeowInstanceID instance_{};
  std::unique_ptr<Node> node_;
  // node_ once set: the device's thread may receive a datagram before Open
  // has stored the node it belongs to.
  std::atomic<Node*> node_ready_{nullptr};
  std::vector<sockaddr_in6> server_eps_;  // client; fixed after Open
  RelayRoutes routes_;
  // Set in Open before any datagram is handled; the device's sending
  // thread may hold a reference while the backend closes.
  base::Mutex derp_mu_;
  std::shared_ptr<DERPClient> derp_ GUARDED_BY(derp_mu_);
  // The region of derp_ (opts_.relay may be set after Open by SetRelay).
  std::optional<DERPRegion> relay_region_ GUARDED_BY(derp_mu_);

  base::Mutex mu_;
  struct KeyLess {
    bool operator()(const NodePublic& a, const NodePublic& b) const { return a.Less(b); }
  };
  std::map<NodePublic, Client, KeyLess> clients_ GUARDED_BY(mu_);
  std::optional<std::vector<NodePublic>> allowed_ GUARDED_BY(mu_);
  NetworkMap nm_ GUARDED_BY(mu_);
  int64_t next_id_ GUARDED_BY(mu_) = 2;
  runtime::TimePoint last_sweep_ GUARDED_BY(mu_){};
  runtime::TimePoint admit_window_ GUARDED_BY(mu_){};
  uint32_t admitted_in_window_ GUARDED_BY(mu_) = 0;
  runtime::TimePoint last_refusal_log_ GUARDED_BY(mu_){};
  runtime::TimePoint last_restart_log_ GUARDED_BY(mu_){};

  base::Mutex ack_mu_;
  base::CondVar ack_cv_;
  std::atomic<bool> acked_{false};

  NodePrivate disco_priv_;
  disco::SharedKey server_shared_{};  // client: with the server's disco key
  struct TxLess {
    bool operator()(const disco::TxID& a, const disco::TxID& b) const { return a < b; }
  };
  base::Mutex disco_mu_;  // taken alone, or after mu_
  base::CondVar disco_cv_;
  bool disco_stop_ GUARDED_BY(disco_mu_) = false;
  // Pings in flight: where each went and when.
  std::map<disco::TxID, std::pair<sockaddr_in6, runtime::TimePoint>, TxLess> pending_ GUARDED_BY(disco_mu_);
  std::vector<sockaddr_in6> candidates_ GUARDED_BY(disco_mu_);  // the address's endpoints, then the server's
  std::string direct_ep_ GUARDED_BY(disco_mu_);                 // the direct path in use, or empty
  runtime::TimePoint direct_heard_ GUARDED_BY(disco_mu_){};     // its last pong, or when it began
  uint32_t rounds_ GUARDED_BY(disco_mu_) = 0;
  runtime::TimePoint last_path_ping_ GUARDED_BY(disco_mu_){};
  // The first ping since the path last answered, when one went out.
  std::optional<runtime::TimePoint> unanswered_since_ GUARDED_BY(disco_mu_);
  std::vector<NodePublic> advertise_to_ GUARDED_BY(disco_mu_);
  // DiscoProbe's pings in flight: where each went, when, and when answered.
  struct Probe {
    sockaddr_in6 to{};
    runtime::TimePoint sent{};
    std::optional<runtime::TimePoint> answered;
  };
  std::map<disco::TxID, Probe, TxLess> probes_ GUARDED_BY(disco_mu_);
  base::CondVar probe_cv_;  // server: clients to send our endpoints

  // STUN: the targets (resolved by the disco thread), the requests in
  // flight and what each target saw.
  mutable base::Mutex stun_mu_;  // taken alone
  std::optional<std::vector<sockaddr_in6>> stun_targets_ GUARDED_BY(stun_mu_);
  std::map<stun::TxID, sockaddr_in6> stun_pending_ GUARDED_BY(stun_mu_);
  std::vector<std::pair<sockaddr_in6, sockaddr_in6>> reflexive_ GUARDED_BY(stun_mu_);  // target, mapped
  runtime::TimePoint stun_sent_ GUARDED_BY(stun_mu_){};
  bool reflexive_changed_ GUARDED_BY(stun_mu_) = false;
  std::thread disco_thread_;
};

}  // namespace kivo::nettrell
