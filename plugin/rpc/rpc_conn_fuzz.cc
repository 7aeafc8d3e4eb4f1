// A plug-in RPC connection reading the peer's frames: the input's first
// byte picks this side's role, whether a call of its own is waiting for an
// answer (request 1 from the host, 2 from the plug-in) and whether the
// reader thread serves requests itself; the rest is everything the peer
// sends. The frames are routed to the waiting call, to the handler (which
// answers, opens a stream back or reads the one the request names) and to
// streams, until the input ends. Whatever arrives, the connection ends
// cleanly: the call returns, every handler returns, and nothing crashes.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "plugin/rpc/conn.h"
#include "plugin/rpc/duplex.h"
#include "plugin/rpc/errors.h"

using namespace kivo;
using namespace kivo::rpc;

namespace {

// The peer's bytes, then the end of input; what this side writes is taken
// and dropped. With `hold`, reading waits until the first frame has been
// written (the own call's REQUEST), so that the answer meets a call.
class MemoryDuplex final : public Duplex {
 public:
  MemoryDuplex(std::span<const uint8_t> in, bool hold) : in_(in), wrote_(!hold) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return wrote_ || closed_; });
    if (closed_) return Fail(kClosedPipe);
    if (pos_ == in_.size()) return Fail(kEOF);
    size_t n = std::min({p.size(), in_.size() - pos_, size_t{4096}});
    std::memcpy(p.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Write(std::span<const uint8_t>) override {
    std::lock_guard l(mu_);
    if (closed_) return Fail(kClosedPipe);
    wrote_ = true;
    cv_.notify_all();
    return Ok();
  }
  Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }
  Result<size_t> TryWrite(std::span<const uint8_t> p) override {
    if (auto st = Write(p); !st) return Fail(st.error());
    return p.size();
  }
  Result<Ready> Await(bool write, runtime::TimePoint) override {
    std::lock_guard l(mu_);
    if (closed_) return Fail(kClosedPipe);
    return Ready{wrote_, write};
  }
  void Wake() override {}

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wrote_;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t ctl = data[0];
  const bool call = ctl & 2;
  auto duplex = std::make_shared<MemoryDuplex>(std::span<const uint8_t>(data + 1, size - 1), call);
  ConnOptions o;
  o.role = (ctl & 1) ? Role::kPlugin : Role::kHost;
  o.limits = (ctl & 8) ? kMinLimits : kDefaultLimits;
  o.cancel_grace = std::chrono::milliseconds(50);
  o.handler = [](const runtime::Context& ctx, const Call& c) -> Result<std::string> {
    if (c.method == "stream.back") {
      if (auto s = c.conn->NewSend(ctx, c.id, "fuzz", 3)) {
        const uint8_t bytes[3] = {1, 2, 3};
        (void)s->stream->Write(bytes);
      }
      return std::string();
    }
    if (c.method == "stream.read") {
      // The stream the request's parameters describe.
      StreamDesc d;
      if (!d.FromJson(c.params)) return Fail(RpcError("invalid_argument"));
      auto r = c.conn->Expect(ctx, c.id, d, 1 << 16);
      if (r) {
        uint8_t buf[512];
        for (int i = 0; i < 256; ++i)
          if (!(*r)->Read(buf)) break;
      }
      return std::string();
    }
    if (c.method == "fail") return Fail(RpcError("unsupported"));
    return std::string(R"({"echo":true})");
  };
  if (ctl & 4) o.serve_inline = [](const Call& c) { return c.method != "stream.read"; };
  auto conn = Conn::New(duplex, std::move(o));
  if (call) {
    CallOptions co;
    co.method = "plugin.process";
    co.timeout = std::chrono::seconds(5);
    std::string result;
    (void)conn->CallRaw(runtime::Context::Background(), co, &result);
  }
  while (!conn->Done()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  conn.reset();
  return 0;
}
