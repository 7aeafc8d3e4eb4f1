// Adapter replies come from the service's socket: every reply decoder
// must take any JSON without crashing, and a record it accepts must come
// back the same when written again and read once more.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/content/records.h"
#include "internal/clipboardintegration/adapter_wire.h"

namespace w = kivo::clipboardintegration::adapterwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (v.is_discarded()) return 0;
  (void)w::DecodeObservationResult(v);
  (void)w::DecodeApplyTicket(v);
  (void)w::DecodeReceivedList(v);
  (void)w::DecodeRestoreSyncResult(v);
  (void)w::DecodeString(v);
  (void)w::DecodeStrings(v);
  (void)w::DecodeBool(v);
  (void)w::DecodeUint(v);
  if (auto h = w::DecodeContentHandle(v)) {
    auto again = w::DecodeContentHandle(nlohmann::json::parse(kivo::engine::content::ToJson(*h).dump()));
    if (!again || again->LeaseID != h->LeaseID || again->Content.ID != h->Content.ID ||
        again->Content.Parts != h->Content.Parts || again->Content.TotalSize != h->Content.TotalSize) {
      std::abort();
    }
  }
  if (auto c = w::DecodeDesktopCommand(v)) {
    // A command's snapshot is written back inside the result of a "copy".
    w::DesktopResult r;
    r.id = c->id;
    r.snapshot = c->snapshot;
    (void)w::Encode(r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return 0;
}
