// One side's LAN direct endpoint for one transfer, and the bundles of four
// pinned TLS connections between two endpoints.
//
// An Endpoint listens on up to six LAN addresses (ports the system picks)
// with a fresh certificate; the two sides exchange Addrs and Fingerprint
// over the peer session. A bundle is exactly four connections: the dialling
// side (DialFour) races one dial per route, keeps the fastest and opens
// three more on its route; the accepting side (AcceptFour) takes
// connections through every listener, at most ten in authentication at
// once, each with 1.5 s from acceptance to a finished handshake and the
// expected first bytes (the HTTP/2 client preface forward, the 56-byte
// reverse binding in reverse). Connections from outside a listener's prefix,
// past the ten slots, with another pin or other first bytes are closed and
// do not count.
//
// Forward accepts (AcceptForward) end after kForwardAcceptLimit: the
// receiver gives up dialling within 1.5 s and then asks for the reverse
// direction, so an accept still waiting past the offer's lifetime waits for
// nobody and would hold the endpoint for the life of the transfer.
//
// Owner and lifetime: the coordinator owns the Endpoint for one transfer and
// closes it when the transfer ends; Close ends every accept and dial under
// way (their transfer contexts) and shuts every connection of a bundle the
// endpoint built, even one already handed out. Bundles must not outlive the
// Endpoint that made them.
//
// Thread-safety: all methods may be called from any thread; one bundle
// accept runs at a time (acceptMu). The process must ignore SIGPIPE (the
// service does): a peer that hangs up turns a write into a failure.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/landirect/lan_addresses.h"
#include "internal/landirect/pinned_tls.h"
#include "internal/landirect/tls_conn.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::landirect {

inline constexpr size_t kBundleSize = 4;
inline constexpr size_t kMaxListeners = 6;
inline constexpr size_t kMaxPeerAddrs = 16;
inline constexpr size_t kMaxRoutes = 6;
inline constexpr size_t kAuthSlots = 10;
inline constexpr std::chrono::milliseconds kAuthLimit{1500};
inline constexpr std::chrono::milliseconds kDialLimit{1500};
inline constexpr std::chrono::seconds kForwardAcceptLimit{20};
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr size_t kReverseBindingLen = 56;

using ReverseBinding = std::array<uint8_t, kReverseBindingLen>;

// "KIVOLAN1", the 16 bytes of the 32-hex-digit transfer id, the 32 bytes of
// the token; nothing when either does not have its form.
std::optional<ReverseBinding> MakeReverseBinding(std::string_view transfer_id, std::string_view token);

struct EndpointOptions {
  // The local LAN prefixes; LocalLANPrefixes() when unset. Tests pass
  // Prefix::ForTest prefixes on loopback.
  std::function<std::vector<Prefix>()> prefixes;
  // Time of the certificate, of the connection check and of every limit.
  runtime::Clock* clock = nullptr;
};

struct Route {
  Prefix local;  // the listener's address; outgoing connections leave from it
  std::string remote_ip;
  int remote_port = 0;
  bool operator==(const Route& o) const {
    return local.addr == o.local.addr && remote_ip == o.remote_ip && remote_port == o.remote_port;
  }
};

// The four connections of a bundle with the configuration they were made
// with (which they need while they live).
struct Bundle {
  std::shared_ptr<const PinnedTLS> tls;
  std::vector<std::shared_ptr<TLSConn>> conns;
};

class Endpoint {
 public:
  static Result<std::unique_ptr<Endpoint>> New(EndpointOptions opts = {});
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // "ip:port" per listener ("[ip]:port" for IPv6), in listener order.
  std::vector<std::string> Addrs() const;
  const std::string& Fingerprint() const { return cert_->pin(); }
  runtime::Clock* clock() const { return clock_; }
  void Close();

  // At most 6 routes from the first 16 addresses: each address once, through
  // the first listener whose prefix admits it.
  std::vector<Route> Routes(const std::vector<std::string>& peer_addrs) const;

  Result<Bundle> DialFour(const runtime::Context& ctx, const std::vector<std::string>& peer_addrs,
                          std::string_view peer_pin);
  Result<Bundle> AcceptFour(const runtime::Context& ctx, std::string_view peer_pin,
                            std::span<const uint8_t> expected);

  // The bundle steps of the two directions, each under a transfer context.
  // Sender, forward: four connections that start with the HTTP/2 preface.
  Result<Bundle> AcceptForward(const runtime::Context& ctx, std::string_view peer_pin, std::string_view transfer_id,
                               std::string_view token);
  // Receiver, forward: dial within 1.5 s.
  Result<Bundle> DialForward(const runtime::Context& ctx, const std::vector<std::string>& peer_addrs,
                             std::string_view peer_pin);
  // Sender, reverse: dial within 1.5 s and open every connection with the
  // binding.
  Result<Bundle> DialReverse(const runtime::Context& ctx, const std::vector<std::string>& peer_addrs,
                             std::string_view peer_pin, std::string_view transfer_id, std::string_view token);
  // Receiver, reverse: accept within 1.5 s four connections that open with
  // the binding.
  Result<Bundle> AcceptReverse(const runtime::Context& ctx, std::string_view peer_pin, std::string_view transfer_id,
                               std::string_view token);

  // A child of `ctx` that also ends when the endpoint closes; the release
  // detaches it and cancels it.
  std::pair<runtime::Context, std::function<void()>> TransferContext(const runtime::Context& ctx);

 private:
  struct Listener {
    int fd = -1;
    Prefix prefix;
    int port = 0;
  };
  Endpoint() = default;
  void Track(Bundle& b);

  runtime::Clock* clock_ = nullptr;
  std::shared_ptr<const Certificate> cert_;
  std::vector<Listener> listeners_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  base::Mutex accept_mu_;
  base::Mutex close_mu_;
  bool closed_ GUARDED_BY(close_mu_) = false;
  // Every connection of every bundle handed out, shut by Close.
  std::vector<std::weak_ptr<TLSConn>> handed_out_ GUARDED_BY(close_mu_);
};

}  // namespace kivo::landirect
