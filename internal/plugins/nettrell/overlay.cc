#include "internal/plugins/nettrell/overlay.h"

#include "internal/wire/stream.h"

namespace kivo::plugins::nettrell {
namespace {

class OverlayConn final : public session::Conn {
 public:
  explicit OverlayConn(std::unique_ptr<ntlnet::Conn> c) : c_(std::move(c)) {}
  ~OverlayConn() override { (void)c_->Close(); }
  Result<size_t> Read(std::span<uint8_t> buf, std::optional<runtime::TimePoint> deadline) override {
    if (buf.empty()) return 0;
    auto n = c_->Read(buf, deadline);
    if (!n) return Fail(NetError(n.error()));
    if (*n == 0) return Fail(wire::kEOF);
    return n;
  }
  Status Write(std::span<const uint8_t> data, std::optional<runtime::TimePoint> deadline) override {
    auto st = c_->Write(data, deadline);
    if (!st) return Fail(NetError(st.error()));
    return Ok();
  }
  Status Close() override {
    // Closing twice is not an error of the session protocol's.
    (void)c_->Close();
    return Ok();
  }
  const ntlnet::Conn& overlay() const { return *c_; }

 private:
  std::unique_ptr<ntlnet::Conn> c_;
};

class OverlayListener final : public session::Listener {
 public:
  explicit OverlayListener(std::shared_ptr<kivo::nettrell::ServerListener> ln) : ln_(std::move(ln)) {}
  ~OverlayListener() override { (void)ln_->Close(); }
  Result<std::unique_ptr<session::Conn>> Accept() override {
    auto c = ln_->Accept();
    if (!c) return Fail(NetError(c.error()));
    return std::unique_ptr<session::Conn>(
        std::make_unique<OverlayConn>(std::make_unique<ntlnet::TunnelConn>(std::move(*c))));
  }
  Status Close() override {
    (void)ln_->Close();
    return Ok();
  }

 private:
  std::shared_ptr<kivo::nettrell::ServerListener> ln_;
};

const ntlnet::Conn* OverlayOf(const session::Conn& c) {
  auto* oc = dynamic_cast<const OverlayConn*>(&c);
  return oc == nullptr ? nullptr : &oc->overlay();
}

}  // namespace

Error NetError(const Error& overlay) {
  if (overlay.Is(ntlnet::kErrInvalidPeerAddress)) return Error::Of(session::kInvalidPeerAddress).WithCause(overlay);
  const std::string text = overlay.Text();
  if (text.find("i/o timeout") != std::string::npos) return Error::Of(session::kNetTimeout).WithCause(overlay);
  if (overlay.Is(kivo::nettrell::kErrClosedConn) || text.find("use of closed network connection") != std::string::npos) {
    return Error::Of(session::kNetClosed).WithCause(overlay);
  }
  if (overlay.Is(runtime::kCanceled) || overlay.Is(runtime::kDeadlineExceeded)) return overlay;
  return Error::Of(session::kNetError).WithCause(overlay);
}

Result<std::vector<uint8_t>> OverlayTransport::Binding(std::string_view addr) {
  auto b = t_.Binding(addr);
  if (!b) return Fail(NetError(b.error()));
  return std::vector<uint8_t>(b->begin(), b->end());
}

Result<std::vector<uint8_t>> OverlayTransport::NodeKeyOf(std::string_view addr) {
  // The binding is a fixed label followed by the 32 bytes of the key.
  auto b = t_.Binding(addr);
  if (!b) return Fail(NetError(b.error()));
  if (b->size() < 32) return Fail(Error::Of(session::kInvalidPeerAddress));
  return std::vector<uint8_t>(b->end() - 32, b->end());
}

Result<std::unique_ptr<session::Conn>> OverlayTransport::Dial(const runtime::Context& ctx, std::string_view addr) {
  auto c = t_.Dial(ctx, addr);
  if (!c) return Fail(NetError(c.error()));
  return std::unique_ptr<session::Conn>(std::make_unique<OverlayConn>(std::move(*c)));
}

Result<std::unique_ptr<session::Listener>> OverlayTransport::Listen(const runtime::Context& ctx) {
  auto ln = t_.Listen(ctx);
  if (!ln) return Fail(ln.error());
  return std::unique_ptr<session::Listener>(std::make_unique<OverlayListener>(std::move(*ln)));
}

std::string OverlayTransport::Path(const session::Conn& c, bool outgoing) {
  const ntlnet::Conn* oc = OverlayOf(c);
  return oc == nullptr ? "unknown" : std::string(t_.Path(*oc, outgoing));
}

std::string OverlayTransport::ProbePath(const runtime::Context& ctx, const session::Conn& c, bool outgoing) {
  const ntlnet::Conn* oc = OverlayOf(c);
  return oc == nullptr ? "unknown" : std::string(t_.ProbePath(ctx, *oc, outgoing));
}

std::function<std::string(const session::Conn&, bool)> OverlayTransport::PathSnapshot() {
  auto snap = t_.PathSnapshot();
  return [snap](const session::Conn& c, bool outgoing) -> std::string {
    const ntlnet::Conn* oc = OverlayOf(c);
    return oc == nullptr || !snap ? "unknown" : std::string(snap(*oc, outgoing));
  };
}

}  // namespace kivo::plugins::nettrell
