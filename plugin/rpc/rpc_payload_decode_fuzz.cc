// Decodes arbitrary bytes as the control records of the RPC; whatever is
// accepted must encode and decode again to an equal value.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <nlohmann/json.hpp>

#include "plugin/rpc/conn.h"
#include "plugin/rpc/handshake.h"
#include "plugin/rpc/records.h"
#include "plugin/rpc/sync_records.h"

using namespace kivo::rpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // What the one-pass reader accepts is exactly what a plain parse reads.
  if (auto j = ScanPayload(in)) {
    Json ref = Json::parse(in.begin(), in.end(), nullptr, false);
    if (ref.is_discarded() || ref != *j) __builtin_trap();
  }
  HelloAck ack;
  if (Decode(in, ack)) {
    HelloAck again;
    if (!Decode(Encode(ack), again)) __builtin_trap();
    if (!Equal(ack.spec, again.spec) || !(ack.limits == again.limits) || ack.nonce != again.nonce)
      __builtin_trap();
  }
  StreamDesc d;
  if (Decode(in, d)) {
    StreamDesc again;
    if (!Decode(Encode(d), again) || !(again == d)) __builtin_trap();
  }
  // Method records: decode, check, and re-read what was accepted.
  auto check = [&](auto rec) {
    if (!Decode(in, rec)) return;
    (void)rec.Validate();
    decltype(rec) again;
    if (!Decode(Encode(rec), again)) __builtin_trap();
    if (Encode(again) != Encode(rec)) __builtin_trap();
  };
  check(Process{});
  check(Patch{});
  check(ActionRun{});
  check(Event{});
  check(Enrich{});
  check(EnrichResult{});
  check(Submit{});
  check(Receive{});
  check(CheckPeer{});
  check(Introduce{});
  check(SyncState{});
  check(Send{});
  check(ReceiveOpen{});
  check(SendProgress{});
  check(ReceiveGrant{});
  Limits l;
  (void)Decode(in, l);
  Empty e;
  (void)Decode(in, e);
  return 0;
}
