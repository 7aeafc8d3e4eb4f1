/*
 * Decides what may travel in each direction by comparing direction texts with four constants. The
 * two Apply functions share Combine and differ only in the predicate they pass to it. Nothing here
 * reports an error: a direction that matches no constant simply permits nothing.
 */
#include "engine/sync_direction.h"

namespace kivo::engine {

bool DirectionValid(std::string_view d) {
  return d == kDirectionDisabled || d == kDirectionSendOnly || d == kDirectionReceiveOnly || d == kDirectionBidirectional;
}

bool DirectionAllowsSend(std::string_view d) { return d == kDirectionSendOnly || d == kDirectionBidirectional; }

bool DirectionAllowsReceive(std::string_view d) { return d == kDirectionReceiveOnly || d == kDirectionBidirectional; }

bool PolicyValid(const BindingSyncPolicy& p) {
  return DirectionValid(p.text) && DirectionValid(p.images) && DirectionValid(p.files);
}

BindingSyncPolicy Normalized(const BindingSyncPolicy& p) {
  // Only emptiness is repaired; a misspelt direction passes through, so PolicyValid can still
  // reject the result.
  auto norm = [](const std::string& d) { return d.empty() ? std::string(kDirectionBidirectional) : d; };
  return BindingSyncPolicy{norm(p.text), norm(p.images), norm(p.files)};
}

namespace {

BackendSyncPolicy Combine(const BackendSyncPolicy& backend, const BindingSyncPolicy& binding,
                          bool (*allows)(std::string_view)) {
  // An empty direction stands for "bidirectional" (what Normalized gives).
  auto dir = [](const std::string& d) -> std::string_view { return d.empty() ? kDirectionBidirectional : d; };
  BackendSyncPolicy out;
  // Both sides must agree: with text on in the backend and "receive_only" in the binding, a send
  // gets false and a receive gets true.
  out.text = backend.text && allows(dir(binding.text));
  out.images = backend.images && allows(dir(binding.images));
  out.files = backend.files && allows(dir(binding.files));
  out.auto_file_max_bytes = backend.auto_file_max_bytes;
  return out;
}

}  // namespace

BackendSyncPolicy ApplyBindingSendPolicy(const BackendSyncPolicy& backend, const BindingSyncPolicy& binding) {
  return Combine(backend, binding, DirectionAllowsSend);
}

BackendSyncPolicy ApplyBindingReceivePolicy(const BackendSyncPolicy& backend, const BindingSyncPolicy& binding) {
  return Combine(backend, binding, DirectionAllowsReceive);
}

}  // namespace kivo::engine
