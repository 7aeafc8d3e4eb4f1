// A relay ("DERP") server of ours: nodes connect over TCP, prove their node
// key (derp_frame.h) and then send datagrams to other connected keys, which
// the server hands on marked with the sender's proven key. It is what the
// tests run, and what anyone who hosts a relay for their own devices runs.
//
// It holds no state beyond the open connections: a key maps to its newest
// connection (an older one with the same key is closed). Datagrams to a key
// that is not connected are dropped, as UDP drops them; so are datagrams to
// a node whose queue already holds `max_queued_bytes`, and any datagram
// while all queues together hold `max_total_queued_bytes` (slow readers,
// however many, cannot make the server buffer without bound). A connection that has not proved
// a key within 10 s is closed, and at most `max_connections` are open.
//
// One thread serves every connection (poll over non-blocking sockets);
// over TLS, each connection also has a thread of its own that carries its
// bytes (tls_pipe.h). Without TLS, serve it on loopback or a private
// network only, and mark its nodes InsecureForTests in the DERP map
// (RelayTarget).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "nettrell/derp_map.h"
#include "nettrell/keys.h"
#include "nettrell/stun_server.h"
#include "nettrell/tls_pipe.h"

namespace kivo::nettrell {

struct DERPServerOptions {
  std::string listen_address = "127.0.0.1";  // numeric
  uint16_t port = 0;                          // 0: any
  NodePrivate key;                            // all zero: a fresh one
  size_t max_connections = 10000;
  size_t max_queued_bytes = 4 << 20;          // per connection
  size_t max_total_queued_bytes = 256 << 20;  // all connections together
  std::function<void(const std::string&)> logf;
  // Also answer STUN binding requests on this UDP port of the listening
  // address (0: any free one), so nodes homed here learn their reflexive
  // address from their own relay.
  bool serve_stun = false;
  uint16_t stun_port = 0;
  // TLS: the certificate chain and key (PEM files); empty: plain TCP. The
  // name the certificate is for goes into Region's node as its CertName.
  std::string tls_cert_file, tls_key_file, tls_cert_name;
};

struct DERPServerStats {
  uint64_t connections = 0;  // registered now
  uint64_t forwarded = 0, dropped_no_peer = 0, dropped_queue_full = 0, refused = 0;
  uint64_t queued_bytes = 0;  // waiting to be written, all connections
};

class DERPServer {
 public:
  static Result<std::unique_ptr<DERPServer>> Start(DERPServerOptions opts);
  // Closes every connection and stops the thread.
  ~DERPServer();
  DERPServer(const DERPServer&) = delete;
  DERPServer& operator=(const DERPServer&) = delete;

  uint16_t Port() const { return port_; }
  // The STUN port, or 0 when the server serves no STUN.
  uint16_t StunPort() const { return stun_ ? stun_->Port() : 0; }
  NodePublic PublicKey() const { return key_.Public(); }
  DERPServerStats Stats() const;
  // A region whose one node is this server (at the listening address;
  // InsecureForTests unless it serves TLS; its STUN port when it serves
  // STUN, else none), for DERP maps and addresses.
  DERPRegion Region(int64_t id, const std::string& code) const;

 private:
  struct State;
  class Loop;  // the server thread's steps (derp_server.cc)
  DERPServer() = default;
  void Run();
  DERPServerOptions opts_;
  NodePrivate key_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::unique_ptr<State> st_;
  std::unique_ptr<StunServer> stun_;
  std::shared_ptr<TlsServerContext> tls_;
  std::thread thread_;
};

}  // namespace kivo::nettrell
