// A copy made on this device, as the clipboard integration reports it:
// the content imported under a lease, a baseline observation, then the
// change that carries the lease (released after it was observed).
#pragma once

#include <string>

#include "engine/components/real_slots.h"
#include "engine/engine.h"

namespace kivo::engine::components::testing {

// Any failure is returned as an error naming the step.
inline Status ObserveCopy(Engine& e, RealContentSlot& slot, const content::ContentInput& in) {
  const runtime::Context bg = runtime::Context::Background();
  auto h = slot.content_store()->ImportContent(bg, in);
  if (!h) return Fail(h.error().Wrap("import"));
  Observation base;
  base.epoch = "ep";
  base.sequence = 1;
  base.mode = "baseline";
  if (auto r = e.ObserveClipboard(bg, base); !r) return Fail(r.error().Wrap("baseline"));
  Observation obs;
  obs.epoch = "ep";
  obs.sequence = 2;
  obs.mode = "change";
  obs.lease_id = h->LeaseID;
  if (auto r = e.ObserveClipboard(bg, obs); !r) return Fail(r.error().Wrap("observe"));
  if (auto r = slot.content_store()->ReleaseContent(bg, h->LeaseID); !r) return Fail(r.error().Wrap("release"));
  return Ok();
}

}  // namespace kivo::engine::components::testing
