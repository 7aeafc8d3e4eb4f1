#include "plugin/rpc/handshake.h"

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"
#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::rpc {
namespace {

// The exchange's outcome, handed over through a slot of one so that a late
// exchange never blocks.
struct Slot {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<Result<Limits>> result GUARDED_BY(mu);
};

Result<Limits> Exchange(Duplex& d, const Limits& offered, const Spec& expected, const std::string& nonce) {
  Hello h{kProtocolVersion, nonce, expected, offered};
  std::string payload = Encode(h);
  if (auto st = WriteFrameParts(d, kHello, 0, 0, cryptoutil::AsBytes(payload)); !st) return Fail(st.error());
  auto f = ReadFrame(d, offered);
  if (!f) return Fail(f.error());
  if (f->type != kHelloAck) return Fail(ProtoErr("expected HELLO_ACK"));
  HelloAck ack;
  if (auto st = Decode(f->payload, ack); !st) return Fail(st.error());
  if (ack.protocol != kProtocolVersion) return Fail(RpcError("protocol_mismatch"));
  if (!cryptoutil::ConstantTimeEqual(ack.nonce, nonce)) return Fail(ProtoErr("nonce mismatch"));
  if (!Equal(ack.spec, expected)) return Fail(RpcError("identity_mismatch"));
  const Limits& a = ack.limits;
  if (!a.Validate() || a.control_bytes > offered.control_bytes || a.data_bytes > offered.data_bytes ||
      a.stream_window_bytes > offered.stream_window_bytes || a.max_streams > offered.max_streams ||
      a.max_requests > offered.max_requests)
    return Fail(ProtoErr("limits not acceptable"));
  return a;
}

}  // namespace

bool Hello::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"protocol", "nonce", "expected_spec", "limits"}) && m.Int("protocol", protocol) &&
         m.Str("nonce", nonce) && m.Rec("expected_spec", expected_spec) && m.Rec("limits", limits);
}
OJson Hello::ToJson() const {
  OJson j = OJson::object();
  j["protocol"] = protocol;
  j["nonce"] = nonce;
  j["expected_spec"] = expected_spec.ToJson();
  j["limits"] = limits.ToJson();
  return j;
}

bool HelloAck::FromJson(const Json& j) {
  Members m(j);
  return m.Only({"protocol", "nonce", "spec", "limits"}) && m.Int("protocol", protocol) &&
         m.Str("nonce", nonce) && m.Rec("spec", spec) && m.Rec("limits", limits);
}
OJson HelloAck::ToJson() const {
  OJson j = OJson::object();
  j["protocol"] = protocol;
  j["nonce"] = nonce;
  j["spec"] = spec.ToJson();
  j["limits"] = limits.ToJson();
  return j;
}

Result<Limits> HostHandshake(const runtime::Context& ctx, std::shared_ptr<Duplex> duplex,
                             const Limits& offered, const Spec& expected, runtime::Duration timeout) {
  if (auto st = offered.Validate(); !st) return Fail(st.error());
  std::string nonce = cryptoutil::RandHex(32);
  if (timeout <= runtime::Duration::zero()) timeout = std::chrono::seconds(5);
  auto [hctx, cancel] = runtime::Context::WithTimeout(ctx, timeout);
  auto slot = std::make_shared<Slot>();
  // Detached: it holds the shared slot and duplex; the caller stops waiting at its deadline, the read ends when the duplex closes.
  std::thread([slot, duplex, offered, expected, nonce] {
    base::NameThread("rpc-handshake");
    auto r = Exchange(*duplex, offered, expected, nonce);
    base::MutexLock l(slot->mu);
    slot->result = std::move(r);
    slot->cv.SignalAll();
  }).detach();
  auto wake = hctx.OnDone([slot] {
    base::MutexLock l(slot->mu);
    slot->cv.SignalAll();
  });
  Result<Limits> out = Fail(RpcError("cancelled"));
  {
    base::MutexLock l(slot->mu);
    while (!slot->result && !hctx.Done()) slot->cv.Wait(slot->mu);
    if (slot->result) {
      out = std::move(*slot->result);
    } else {
      auto e = hctx.Err();
      out = Fail(RpcError(e && e->Is(runtime::kDeadlineExceeded) ? "timeout" : "cancelled"));
    }
  }
  cancel();
  return out;
}

Result<Hello> PluginHandshake(Duplex& duplex, const Spec& own,
                              const std::function<void(const Hello&, HelloAck&)>& answer) {
  auto f = ReadFrame(duplex, kDefaultLimits);
  if (!f) return Fail(f.error());
  if (f->type != kHello) return Fail(ProtoErr("expected HELLO"));
  Hello h;
  if (auto st = Decode(f->payload, h); !st) return Fail(st.error());
  HelloAck ack{kProtocolVersion, h.nonce, own, h.limits};
  if (answer) answer(h, ack);
  std::string payload = Encode(ack);
  if (auto st = WriteFrameParts(duplex, kHelloAck, 0, 0, cryptoutil::AsBytes(payload)); !st) return Fail(st.error());
  return h;
}

}  // namespace kivo::rpc
