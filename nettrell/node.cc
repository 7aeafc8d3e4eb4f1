/*
 * Joins a WireGuard device to a TCP stack and a UDP mux under one address taken from the node's
 * key. Decrypted packets pass the optional filter, then go by protocol to the mux or the stack,
 * and both send through the device. The device is opened first and stopped first, so its callbacks
 * reach the other two only through atomic pointers that stay null until each is built.
 */
#include "nettrell/node.h"

#include <cstring>

namespace kivo::nettrell {

Ip6 OverlayIPOf(const NodePublic& key) {
  Ip6 a{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  std::memcpy(a.data() + 6, key.Raw32().data(), 10);
  return a;
}

Result<std::unique_ptr<Node>> Node::Open(NodeOptions opts) {
  std::unique_ptr<Node> n(new Node());
  n->address_ = OverlayIPOf(opts.private_key.Public());
  // The callbacks keep this pointer rather than n: the Node stays at one heap address while its
  // unique_ptr moves to the caller.
  Node* raw = n.get();
  auto dev = wg::Device::Open({opts.private_key, opts.listen_address, opts.listen_port, opts.clock,
                               [raw, filter = std::move(opts.filter)](std::span<const uint8_t> p) {
                                 if (filter && !filter(p)) return;
                                 // Byte 6 of an IPv6 header is the next-header field. UDP that
                                 // comes before the mux is ready is dropped here and does not fall
                                 // through to the stack.
                                 if (p.size() > 6 && p[6] == kProtoUdp) {
                                   if (UdpMux* u = raw->udp_ready_.load()) u->Input(p);
                                   return;
                                 }
                                 // The device thread starts before the stack exists.
                                 if (TcpStack* s = raw->stack_ready_.load()) s->Input(p);
                               },
                               [raw] {
                                 if (TcpStack* s = raw->stack_ready_.load()) s->EndOfBurst();
                               },
                               64, std::move(opts.other), std::move(opts.relay_send),
                               std::move(opts.drop_for_tests), std::move(opts.drop_inbound_for_tests),
                               [raw](const NodePublic& peer) {
                                 if (TcpStack* s = raw->stack_ready_.load()) s->PathChanged(OverlayIPOf(peer));
                               }});
  if (!dev) return std::unexpected(dev.error());
  n->device_ = std::move(*dev);
  wg::Device* device = n->device_.get();
  TcpStackOptions so{n->address_, opts.mtu, opts.clock, [device](std::span<const uint8_t> p) { (void)device->Send(p); }};
  so.begin_batch = [device] { device->BeginBatch(); };
  so.end_batch = [device] { device->EndBatch(); };
  so.input_authenticated = true;  // the device hands over only what opened under a peer's key
  n->stack_ = std::make_unique<TcpStack>(std::move(so));
  // Published only once the stack is complete, since the device thread may use it from this store
  // on.
  n->stack_ready_ = n->stack_.get();
  n->udp_ = std::make_unique<UdpMux>(n->address_, [device](std::span<const uint8_t> p) { (void)device->Send(p); });
  n->udp_ready_ = n->udp_.get();
  return n;
}

Node::~Node() {
  // A node whose device could not be made (its port taken) has neither.
  if (device_) device_->Stop();  // no more packets into the stack
  // The mux object lives on until the members are destroyed, after the device is gone, so it is
  // shut down while the device its send callback points to still exists.
  if (udp_) udp_->Shutdown();
  stack_.reset();   // its resets still go out through the device
  device_.reset();
}

Status Node::AddPeer(wg::PeerConfig cfg) {
  if (cfg.allowed_ips.empty()) {
    Prefix6 p;
    p.addr = OverlayIPOf(cfg.public_key);
    p.bits = 128;
    cfg.allowed_ips.push_back(p);
  }
  return device_->AddPeer(cfg);
}

}  // namespace kivo::nettrell
