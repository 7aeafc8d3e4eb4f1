/*
 * Lets the transfer protocol run over the overlay network by adapting its connections and
 * temporary listeners to the protocol's interfaces. Each wrapper owns the object it is given and
 * forwards calls to it, and a connection accepted through the listener adapter comes back already
 * wrapped as a stream.
 */
#include "internal/webtransfer/overlay.h"

#include <mutex>

namespace kivo::webtransfer {
namespace {

class ConnStream final : public Stream {
 public:
  explicit ConnStream(std::unique_ptr<ntlnet::Conn> c) : c_(std::move(c)) {}
  ~ConnStream() override { Close(); }
  Result<size_t> Read(std::span<uint8_t> buf, std::optional<runtime::TimePoint> deadline) override {
    return c_->Read(buf, deadline);
  }
  Status Write(std::span<const uint8_t> data) override { return c_->Write(data); }
  bool CloseWrite() override { return c_->CloseWrite().has_value(); }
  void Close() override {
    // The destructor calls Close again after an explicit one, and Close may come from another
    // thread, so the flag lets the connection be closed once.
    std::call_once(once_, [this] { (void)c_->Close(); });
  }

 private:
  std::unique_ptr<ntlnet::Conn> c_;
  std::once_flag once_;
};

class EphemeralAdapter final : public Listener {
 public:
  explicit EphemeralAdapter(std::unique_ptr<ntlnet::EphemeralListener> l) : l_(std::move(l)) {}
  Result<std::unique_ptr<Stream>> Accept() override {
    auto c = l_->Accept();
    if (!c) return Fail(c.error());
    return OverlayStream(std::move(*c));
  }
  void Close() override { (void)l_->Close(); }

 private:
  std::unique_ptr<ntlnet::EphemeralListener> l_;
};

}  // namespace

std::unique_ptr<Stream> OverlayStream(std::unique_ptr<ntlnet::Conn> c) {
  return std::make_unique<ConnStream>(std::move(c));
}
std::unique_ptr<Listener> OverlayListener(std::unique_ptr<ntlnet::EphemeralListener> l) {
  return std::make_unique<EphemeralAdapter>(std::move(l));
}

}  // namespace kivo::webtransfer
