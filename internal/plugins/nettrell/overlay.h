// The overlay transport as the session protocol's carrier: the adapter that
// lets a ntlnet::Transport serve as a session::Transport, with its path
// reports. Connections keep the overlay connection they wrap, so the
// transport's path operations can look at it.
//
// Error mapping: the overlay's "i/o timeout" becomes kNetTimeout, a closed
// connection kNetClosed, the end of the stream wire::kEOF, an invalid
// address kInvalidPeerAddress and every other failure kNetError, each
// wrapping the overlay's own error.
//
// Ownership: borrows the ntlnet::Transport, which must outlive it.
// Thread-safety: as the overlay transport; any thread.
#pragma once

#include <memory>

#include "internal/ntlnet/transport.h"
#include "internal/session/transport.h"

namespace kivo::plugins::nettrell {

// An overlay failure in the session protocol's terms.
Error NetError(const Error& overlay);

class OverlayTransport final : public session::Transport,
                               public session::PathReporter,
                               public session::AddressNodeKeys {
 public:
  explicit OverlayTransport(ntlnet::Transport& t) : t_(t) {}

  std::string Addr() override { return t_.Addr(); }
  Result<std::vector<uint8_t>> Binding(std::string_view addr) override;
  Status Close() override { return t_.Close(); }
  Result<std::unique_ptr<session::Conn>> Dial(const runtime::Context& ctx, std::string_view addr) override;
  Result<std::unique_ptr<session::Listener>> Listen(const runtime::Context& ctx) override;
  Status Start() override { return t_.Start(); }

  std::string Path(const session::Conn& c, bool outgoing) override;
  std::string ProbePath(const runtime::Context& ctx, const session::Conn& c, bool outgoing) override;
  std::function<std::string(const session::Conn&, bool)> PathSnapshot() override;
  // The server key an overlay address names.
  Result<std::vector<uint8_t>> NodeKeyOf(std::string_view addr) override;

 private:
  ntlnet::Transport& t_;
};

}  // namespace kivo::plugins::nettrell
