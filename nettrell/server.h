// The overlay server: the accepting side of the overlay. It runs one node
// (LocoBackend) that learns its clients from their meows and ends their
// WireGuard tunnels in its own TCP stack, so every TCP connection to the
// server's overlay address is served inside the process: by a listener
// opened with Listen, or by the owner's OnTCP hook for ports without one.
//
// Traffic a client sends through the server to other addresses (Client's
// DialTCP, DialUDP and Dial) reaches the forward hooks, OnTCPForward and
// OnUDPForward; without them it is dropped by the packet filter.
//
// The owner fills the exported fields before Start (or the first Listen).
// A server started without a relay region serves direct paths only; its
// address then carries its UDP endpoints (addr.h). With a DERP map URL and
// no Region, the server chooses its region from the map: at once from a
// cached map when RegionID names one of its regions, else in the
// background, while it already serves direct paths. A fetch or choice that
// fails is retried with back-off (1 s doubling to 5 min) until a region is
// known; the node then connects to its relay and the address names it. So a
// device offline or on its first start without internet still starts its
// overlay, and homes on a region once the map can be had.
//
// Thread-safety: every method may be called from any thread once the
// fields are set; AddAllowedClient before Start must not race Start.
// Locks: start_mu_ before the ports' mutex, never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"
#include "nettrell/derp_map.h"
#include "nettrell/keys.h"
#include "nettrell/loco_backend.h"
#include "nettrell/packet_filter.h"
#include "nettrell/tcp_stack.h"
#include "nettrell/udp_flow.h"

namespace kivo::nettrell {

class Server;

// A handler owns the connection it is given.
using ConnHandler = std::function<void(std::shared_ptr<TcpConn>)>;
using PacketConnHandler = std::function<void(std::shared_ptr<PacketConn>)>;

inline constexpr ErrorKind kErrClosedConn{"use of closed network connection"};

class ServerListener;
class ServerUdpListener;

// The server's open ports and the filter built from them; shared with the
// listeners, which may be closed after their server is gone.
struct ServerPorts {
  base::Mutex mu;
  std::map<uint16_t, std::shared_ptr<ServerListener>> tcp GUARDED_BY(mu);
  std::map<uint16_t, std::shared_ptr<ServerUdpListener>> udp GUARDED_BY(mu);
  Ip6 local{};                                      // set at start
  std::optional<std::vector<PortRange>> served;     // ServedTCPPorts at start
  std::optional<std::vector<PortRange>> served_udp;  // ServedUDPPorts at start
  bool on_udp = false;                               // OnUDP set at start
  bool tcp_forward = false, udp_forward = false;     // the forward hooks set at start
  void InstallFilterLocked() REQUIRES(mu);
  // The filter in force.
  std::shared_ptr<const PacketFilter> Filter() {
    base::MutexLock l(filter_mu);
    return filter;
  }
  // Per packet, on the delivery thread: no reference counting on the way.
  bool Admit(std::span<const uint8_t> p) {
    base::MutexLock l(filter_mu);
    return filter != nullptr && filter->Admit(p);
  }
  base::Mutex filter_mu;  // taken after mu, alone on the packet path
  std::shared_ptr<const PacketFilter> filter GUARDED_BY(filter_mu);
};

// An open TCP port of the server.
class ServerListener {
 public:
  // The next connection; after Close "use of closed network connection".
  Result<std::shared_ptr<TcpConn>> Accept();
  // The server's overlay IP and the port.
  TcpEndpoint Addr() const { return {ip_, port_}; }
  // A second Close fails with "use of closed network connection".
  base::Status Close();

 private:
  friend class Server;
  ServerListener(std::shared_ptr<ServerPorts> ports, Ip6 ip, uint16_t port, std::shared_ptr<TcpListener> ln)
      : ports_(std::move(ports)), ip_(ip), port_(port), ln_(std::move(ln)) {}
  std::shared_ptr<ServerPorts> ports_;
  Ip6 ip_;
  uint16_t port_;
  std::shared_ptr<TcpListener> ln_;
  bool closed_ = false;  // guarded by ports_->mu
};

// An open UDP port: each new flow (a remote's first datagram) is one
// Accept; at most kBacklog flows wait, later ones are dropped.
class ServerUdpListener {
 public:
  static constexpr size_t kBacklog = 128;
  Result<std::shared_ptr<PacketConn>> Accept();
  TcpEndpoint Addr() const { return {ip_, port_}; }
  base::Status Close();

 private:
  friend class Server;
  ServerUdpListener(std::shared_ptr<ServerPorts> ports, Ip6 ip, uint16_t port)
      : ports_(std::move(ports)), ip_(ip), port_(port) {}
  bool Offer(std::shared_ptr<PacketConn> c);
  std::shared_ptr<ServerPorts> ports_;
  Ip6 ip_;
  uint16_t port_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::shared_ptr<PacketConn>> ready_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  NodePrivate Key;  // all zero: a fresh key at start, kept only in the node
  nettrell::PresharedKey PresharedKey;  // all zero: a fresh one at start
  bool DisablePresharedKey = false;
  std::function<void(const std::string&)> Logf;
  // The home region: the node keeps a connection to its relay, and the
  // address names it. Absent: direct paths only.
  std::optional<DERPRegion> Region;
  // Used only when Region is absent and DERPMapURL is set: the region of
  // the DERP map to home on; 0: the region with the lowest latency (else
  // one at random).
  int64_t RegionID = 0;
  // Where the DERP map comes from; empty: no region is chosen (direct only).
  std::string DERPMapURL;
  // Cache for that map; null: the process-wide memory cache.
  nettrell::DERPMapCache* DERPMapCache = nullptr;
  // Seams of the region choice: null means libcurl and STUN probes.
  HttpGetter* DERPMapHttp = nullptr;
  NetCheck* RegionCheck = nullptr;
  // Called on the homing thread after each background attempt: the delay
  // before the next one, or none once the server has homed (or stopped).
  // It may call the server's methods other than Start and Close.
  std::function<void(std::optional<runtime::Duration> retry_in)> OnHoming;
  std::vector<NodePublic> AllowedClients;  // empty: any holder of the address
  // Serves TCP connections to ports without a listener; answering no
  // handler refuses the connection.
  std::function<ConnHandler(uint16_t port)> OnTCP;
  // Absent: every TCP port of the server's address passes the filter;
  // present, even empty: only these ranges and open listeners' ports.
  std::optional<std::vector<PortRange>> ServedTCPPorts;
  // Serves UDP flows to ports without a UDP listener.
  std::function<PacketConnHandler(uint16_t port)> OnUDP;
  // Consulted only with OnUDP: absent means every UDP port.
  std::optional<std::vector<PortRange>> ServedUDPPorts;
  // Serve TCP connections and UDP flows that clients send to any address
  // other than the server's own, on every port. The destination is given
  // as IPv6, an IPv4 one as ::ffff:a.b.c.d (it travels inside the tunnel
  // in 64:ff9b::/96). Answering no handler refuses the flow.
  std::function<ConnHandler(const Ip6& dst, uint16_t port)> OnTCPForward;
  std::function<PacketConnHandler(const Ip6& dst, uint16_t port)> OnUDPForward;
  // Idle limit of UDP flows; 0: 120 seconds; negative: refused by Start.
  runtime::Duration UDPIdleTimeout{0};
  // Where the node's UDP socket listens, and what the address advertises
  // ("::": every interface, see LocalEndpoints).
  std::string ListenAddress = "::";
  uint16_t ListenPort = 0;
  ClientLimits Limits;
  runtime::Clock* Clock = nullptr;  // nullptr: the system clock
  // For tests: UDP datagrams to or from an address for which this answers
  // true are dropped, as by a firewall in front of the server.
  std::function<bool(const sockaddr_in6&)> DropForTests;

  base::Status Start();
  // Networks "tcp" and "tcp6"; the address's host empty, unspecified or the
  // server's own overlay IP; port 0 picks an unused one from 32768-60999.
  Result<std::shared_ptr<ServerListener>> Listen(const runtime::Context& ctx, std::string_view network,
                                                 std::string_view address);
  // Networks "udp" and "udp6", the address as for Listen.
  Result<std::shared_ptr<ServerUdpListener>> ListenUDP(const runtime::Context& ctx, std::string_view network,
                                                       std::string_view address);
  // Only on a started server.
  Ip6 Addr();
  std::string NettrellAddr();
  std::string ConnBlob() { return NettrellAddr(); }
  base::Status Close();
  // Waits until every connection registered now has finished.
  base::Status DrainTCP(const runtime::Context& ctx);
  void AddAllowedClient(const NodePublic& key);
  // Absent before the start.
  std::optional<std::vector<PeerStatus>> Status();
  // The region the server is homed on now, if any.
  std::optional<DERPRegion> HomeRegion();
  // The TCP port ranges the filter passes now.
  std::vector<PortRange> FilterTCPPorts();
  std::vector<PortRange> FilterUDPPorts();
  // The node's backend, for the owner's tests and benchmarks.
  std::shared_ptr<LocoBackend> Backend();

 private:
  friend class ServerListener;
  base::Status StartLocked() REQUIRES(start_mu_);
  void ServeAny(std::shared_ptr<TcpListener> any);
  void ServeForward(std::shared_ptr<TcpListener> fwd);
  bool DispatchUdp(const std::shared_ptr<UdpFlow>& flow);
  // Checks network and address and starts the server; the backend and port.
  Result<std::pair<std::shared_ptr<LocoBackend>, uint16_t>> PrepareListen(std::string_view network, bool udp,
                                                                          std::string_view address);

  // One attempt at choosing the region from the DERP map and homing on it.
  base::Status HomeOnce(const runtime::Context& ctx, const std::shared_ptr<LocoBackend>& lb);
  void HomeLoop(std::shared_ptr<LocoBackend> lb, std::string url);
  void StopHoming();

  // Shared with the back-off timer, which may fire after the server is gone.
  struct HomeState {
    base::Mutex mu;
    base::CondVar cv;
    std::optional<DERPRegion> region GUARDED_BY(mu);
    bool stop GUARDED_BY(mu) = false;
    bool due GUARDED_BY(mu) = false;
    runtime::CancelFunc cancel GUARDED_BY(mu);
    std::shared_ptr<runtime::Timer> timer GUARDED_BY(mu);
  };
  const std::shared_ptr<HomeState> home_ = std::make_shared<HomeState>();
  std::thread home_thread_ GUARDED_BY(start_mu_);

  base::Mutex start_mu_;
  std::shared_ptr<LocoBackend> lb_ GUARDED_BY(start_mu_);
  std::atomic<bool> closed_{false};
  std::shared_ptr<TcpListener> any_, forward_;
  std::thread any_thread_, forward_thread_;
  const std::shared_ptr<ServerPorts> ports_ = std::make_shared<ServerPorts>();
};

// A port from 32768 to 60999 that `taken` does not hold, from a random
// start onwards; "nettrell: Listen: no unused ports" when all are.
Result<uint16_t> PickUnusedPort(const std::function<bool(uint16_t)>& taken);

// The address a forward hook is asked for: a destination inside
// 64:ff9b::/96 becomes the IPv4 address of its last 32 bits (as
// ::ffff:a.b.c.d); any other stays as it is.
Ip6 ForwardDestination(const Ip6& dst);

// Closes a connection gently: one of the overlay's TCP connections whose
// own FIN still waits for the peer's acknowledgement after the peer's FIN
// (LAST-ACK or CLOSING) gets up to `limit` to finish before it is torn
// down; any other is closed at once. Returns once it is closed.
void CloseProxyConnTimeout(const std::shared_ptr<TcpConn>& conn, runtime::Duration limit);

}  // namespace kivo::nettrell
