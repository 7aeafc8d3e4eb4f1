// An overlay node's data plane: one WireGuard device (one UDP socket) and
// the TCP/IP stack that ends its tunnels, wired together: packets the
// device decrypts go to the stack, the stack's packets go out through the
// device to the peer that owns their destination.
//
// A node's overlay IPv6 address is derived from its public key: the prefix
// fd7a:115c:a1e0::/48 followed by the key's first 10 bytes. Peers added
// with AddPeer get their own derived address as allowed IP unless the
// caller gives other prefixes.
//
// Owns the device and the stack; destroying the node stops the device's
// receiving, then resets the stack's connections, then closes the device.
// Connections and listeners taken from it may outlive it: calls blocked in
// them when it closes return "use of closed network connection", and later
// calls fail the same way (see TcpConn).
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "nettrell/keys.h"
#include "nettrell/tcp_stack.h"
#include "nettrell/udp_flow.h"
#include "nettrell/wg_device.h"

namespace kivo::nettrell {

// The overlay IPv6 address of a node key.
Ip6 OverlayIPOf(const NodePublic& key);

struct NodeOptions {
  NodePrivate private_key;
  std::string listen_address = "::";
  uint16_t listen_port = 0;
  uint16_t mtu = 1420;
  runtime::Clock* clock = nullptr;
  // Datagrams that are no WireGuard message (see wg::DeviceOptions::other).
  std::function<void(std::span<const uint8_t>, const sockaddr_in6&)> other;
  // Decrypted packets that may enter the stack (absent: all), on the
  // device's delivery thread.
  std::function<bool(std::span<const uint8_t>)> filter;
  // Datagrams to relay addresses (see wg::DeviceOptions::relay_send).
  std::function<void(std::span<const uint8_t>, size_t, const sockaddr_in6&)> relay_send;
  std::function<bool(const sockaddr_in6&)> drop_for_tests;  // see wg::DeviceOptions
  std::function<bool(const sockaddr_in6&)> drop_inbound_for_tests;
};

class Node {
 public:
  static Result<std::unique_ptr<Node>> Open(NodeOptions opts);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodePublic PublicKey() const { return device_->PublicKey(); }
  const Ip6& Address() const { return address_; }
  uint16_t Port() const { return device_->Port(); }
  // Adds a peer; no allowed IPs given means the peer's derived address.
  Status AddPeer(wg::PeerConfig cfg);

  TcpStack& Tcp() { return *stack_; }
  UdpMux& Udp() { return *udp_; }
  wg::Device& Device() { return *device_; }

 private:
  Node() = default;
  Ip6 address_{};
  std::unique_ptr<wg::Device> device_;
  std::unique_ptr<TcpStack> stack_;
  std::unique_ptr<UdpMux> udp_;
  std::atomic<TcpStack*> stack_ready_{nullptr};
  std::atomic<UdpMux*> udp_ready_{nullptr};
};

}  // namespace kivo::nettrell
