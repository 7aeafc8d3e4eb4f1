// The overlay client: the dialling side of the overlay. One client reaches
// exactly one overlay server, named by its overlay address. It runs a node
// of its own whose only peer is the server, announces itself with meow
// pings (every second, for at most 10 seconds) until the server
// acknowledges, and then opens TCP connections to the server over a
// WireGuard tunnel that ends in its own TCP stack.
//
// Everything starts lazily: the first dial (or Ping) parses the address,
// builds and starts the node and waits for the acknowledgement; later dials
// go straight to the stack. The server is reached at the direct endpoints
// its address carries and, when the address names a relay region, through
// that region's relay (the first of them to answer the meow carries the
// tunnel; a later move from the relay to a direct path is not built yet).
//
// Thread-safety: every method may be called from any thread once the
// fields are set; concurrent first dials wait for one start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"
#include "nettrell/addr.h"
#include "nettrell/keys.h"
#include "nettrell/loco_backend.h"
#include "nettrell/tcp_conn.h"
#include "nettrell/udp_flow.h"

namespace kivo::nettrell {

struct PingResult {
  runtime::Duration Latency{};
};

// A disco ping's answer as the path reports read it.
struct DiscoPingResult {
  std::string Err;
  std::string Endpoint;  // "ip:port" when the answer came over a direct path
  std::string PeerRelay;
  int64_t DERPRegionID = 0;
  std::string DERPRegionCode;
  runtime::Duration Latency{};  // from the ping to its pong
};

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string Server;  // the server's overlay address
  NodePrivate Key;     // all zero: a fresh key when one is first needed
  std::function<void(const std::string&)> Logf;
  std::string DERPMapURL;
  std::string ListenAddress = "::";  // where the node's UDP socket listens
  runtime::Clock* Clock = nullptr;   // nullptr: the system clock
  // How long one meow exchange may take, and how often it pings.
  runtime::Duration MeowTimeout = std::chrono::seconds(10);
  runtime::Duration MeowInterval = std::chrono::seconds(1);
  // For tests: UDP datagrams to or from an address for which this answers
  // true are dropped, as by a firewall between the client and that address.
  std::function<bool(const sockaddr_in6&)> DropForTests;
  // For tests: only datagrams arriving from such an address are dropped.
  std::function<bool(const sockaddr_in6&)> DropInboundForTests;

  NodePublic PublicKey();
  Result<PingResult> Ping(const runtime::Context& ctx);
  // A disco ping to the server over the path the tunnel uses now, its pong
  // coming back the same way: the direct endpoint that answered (empty
  // through the relay, which then gives its region) and the round trip.
  Result<DiscoPingResult> DiscoPing(const runtime::Context& ctx);
  Result<std::shared_ptr<TcpConn>> DialTCPPort(const runtime::Context& ctx, uint16_t port);
  // TCP to "host:port" through the overlay, for the networks "tcp", "tcp4"
  // and "tcp6" (the last two only with an address of their family). The
  // host is an IP literal: the overlay resolves no names. UDP networks are
  // served by DialUDP and refused here, naming it.
  Result<std::shared_ptr<TcpConn>> Dial(const runtime::Context& ctx, std::string_view network,
                                        std::string_view address);
  // Any IP address through the server; IPv4 travels as 64:ff9b::/96.
  Result<std::shared_ptr<TcpConn>> DialTCP(const runtime::Context& ctx, const Ip6& ip, uint16_t port);
  // A UDP flow to the server's overlay address, or through the server to
  // any IP address (IPv4 as 64:ff9b::/96).
  Result<std::shared_ptr<PacketConn>> DialUDPPort(const runtime::Context& ctx, uint16_t port);
  Result<std::shared_ptr<PacketConn>> DialUDP(const runtime::Context& ctx, const Ip6& ip, uint16_t port);
  // Waits until no TCP connection of the client is still active.
  base::Status DrainTCP(const runtime::Context& ctx);
  // Absent unless started and not closed.
  std::optional<std::vector<PeerStatus>> Status();
  base::Status Close();

  // The address the IPv4 address a.b.c.d travels as.
  static Ip6 MapIPv4(const std::array<uint8_t, 4>& v4);

 private:
  base::Status EnsureStarted(const runtime::Context& ctx);
  base::Status InitLocked() REQUIRES(start_mu_);
  const NodePrivate& NodeKeyLocked() REQUIRES(start_mu_);
  Result<std::shared_ptr<TcpConn>> DialIn(const runtime::Context& ctx, const TcpEndpoint& to);
  Result<std::shared_ptr<PacketConn>> DialUdpIn(const runtime::Context& ctx, const TcpEndpoint& to);
  std::shared_ptr<LocoBackend> Backend();

  base::Mutex start_mu_;
  std::optional<NodePrivate> key_ GUARDED_BY(start_mu_);
  std::optional<ConnInfo> ci_ GUARDED_BY(start_mu_);
  std::shared_ptr<LocoBackend> lb_ GUARDED_BY(start_mu_);
  bool started_ GUARDED_BY(start_mu_) = false;
  bool closed_ GUARDED_BY(start_mu_) = false;
  Ip6 server_ip_{};  // set with lb_
  std::atomic<bool> up_done_{false};
};

}  // namespace kivo::nettrell
