// Adapter replies come from the service's socket and method values from
// any client of it: every decoder must take any JSON without crashing,
// and a record it accepts must come back the same when written again and
// read once more.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/content/records.h"
#include "internal/clipboardintegration/adapter_wire.h"
#include "internal/clipboardintegration/panel_apply.h"

namespace w = kivo::clipboardintegration::adapterwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (v.is_discarded()) return 0;
  // Panel apply requests: the members, and the same bytes as the snapshot.
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)kivo::clipboardintegration::DecodePanelBegin(v, raw);
  (void)kivo::clipboardintegration::DecodePanelComplete(v, raw);
  (void)kivo::clipboardintegration::DecodePanelRelease(v);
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
  // The host's side: each method's value as a client sent it.
  (void)w::DecodeRegistration(v);
  (void)w::DecodeCapabilities(v);
  (void)w::DecodeApplyRequest(v);
  (void)w::DecodeApplyHistoryRequest(v);
  (void)w::DecodeSubmitRequest(v);
  (void)w::DecodePartRef(v);
  (void)w::DecodeRestoreRef(v);
  (void)w::DecodeEvent(v);
  (void)w::DecodeImport(v);
  if (auto o = w::DecodeObservation(v)) {
    auto again = w::DecodeObservation(nlohmann::json::parse(w::Encode(*o).dump()));
    if (!again || again->epoch != o->epoch || again->sequence != o->sequence || again->mode != o->mode ||
        again->lease_id != o->lease_id || again->copy_id != o->copy_id || again->local_only != o->local_only ||
        again->applied_token != o->applied_token) {
      std::abort();
    }
  }
  (void)w::DecodeExternalObservation(v);
  if (auto a = w::DecodeApplyResult(v)) {
    auto again = w::DecodeApplyResult(nlohmann::json::parse(w::Encode(*a).dump()));
    if (!again || again->token != a->token || again->sequence != a->sequence || again->epoch != a->epoch) {
      std::abort();
    }
  }
  if (auto r = w::DecodeDesktopResult(v)) {
    auto again = w::DecodeDesktopResult(nlohmann::json::parse(
        w::Encode(*r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
    if (!again || again->id != r->id || again->sequence != r->sequence || again->error.has_value() != r->error.has_value()) {
      std::abort();
    }
  }
  return 0;
}
