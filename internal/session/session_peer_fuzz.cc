// Everything a session reads from a peer, from its first frame on: the
// handshake's hello, proof and verdict, then the control frames of a live
// session (ping, pong, device information, introductions and whatever else
// a peer sends). The input is the byte stream the peer sent. Checks: no
// read goes beyond a frame, a handshake message is taken only under its own
// type, and a session takes at most one device information.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include "internal/session/session.h"

using namespace kivo;
using namespace kivo::session;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "session_peer_fuzz: %s\n", what);
  std::abort();
}

// The peer's bytes as a connection; what the session writes is dropped.
class MemoryConn final : public Conn {
 public:
  explicit MemoryConn(std::span<const uint8_t> in) : in_(in) {}
  Result<size_t> Read(std::span<uint8_t> buf, std::optional<runtime::TimePoint>) override {
    if (closed_) return Fail(kNetClosed);
    if (pos_ == in_.size()) return Fail(wire::kEOF);
    const size_t n = std::min(buf.size(), in_.size() - pos_);
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Status Write(std::span<const uint8_t>, std::optional<runtime::TimePoint>) override {
    if (closed_) return Fail(kNetClosed);
    return Ok();
  }
  Status Close() override {
    closed_ = true;
    return Ok();
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int infos = 0;
  static Backend* backend = [] {
    auto* b = new Backend(Config{});
    b->SetDeviceInfoCallbacks([] { return DeviceInfo{"computer", "linux"}; },
                              [](const std::string&, const std::string&, const DeviceInfo&) { infos++; });
    return b;
  }();
  const std::span<const uint8_t> in(data, size);

  // The handshake: hello, proof, verdict, each only under its own type.
  {
    MemoryConn c(in);
    runtime::Clock& clock = runtime::SystemClock();
    BodyConn body(c, clock);
    wire::Conn w(body, body, clock);
    wire::Hello h;
    wire::Proof p;
    wire::Verdict v;
    if (ReadTyped(w, wire::kTypeHello, h) && ReadTyped(w, wire::kTypeProof, p)) (void)ReadTyped(w, wire::kTypeVerdict, v);
  }

  // A live session reading the same stream as control frames.
  auto run = std::make_shared<RunState>(runtime::Context::Background(), [] {});
  auto conn = std::make_shared<MemoryConn>(in);
  auto s = std::make_shared<Session>(backend, run, conn, runtime::SystemClock());
  s->connID = "0123456789abcdef0123456789abcdef";
  s->token = std::string(64, 'a');
  s->peerID = "peer";
  s->deviceInfoCap = true;
  const int before = infos;
  (void)s->ReceiveLoop();
  s->CloseWith("io_failure");
  s->pongWG.Wait();
  if (infos - before > 1) Die("device information taken twice");

  (void)HasDeviceInfoTag(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
