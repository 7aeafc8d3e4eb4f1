// The audit record of one action run, owned by the run the road carries:
//
//   Source   the run loaded the item it acts on: the record takes that
//            item's trace (made for an item that has none);
//   Invoke   just before the plug-in is called: a "use.action_invoked"
//            step under a new use id, the trace's use stage "pending";
//   Finish   once, when the submission ends: a "use.action_finished" step
//            with the outcome, its reason, whether the run may have had an
//            effect outside, and the trace of the item it made. A run that
//            failed before any trace was found gets a trace of its own.
//
// Nothing is recorded without a recorder or with generation 0; a
// generation that is no longer the recorder's records nothing either
// (the recorder drops what is addressed to it).
//
// Thread-safety: one record is used by one run, one call at a time.
#pragma once

#include <functional>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/audit_content.h"
#include "engine/errors.h"
#include "engine/registry/content_port.h"
#include "internal/runtime/clock.h"

namespace kivo::audit {
class Recorder;
}

namespace kivo::engine::registry {

// What the trail records of a content object.
AuditContentSummary SummarizeForAudit(const ContentObject& c);

class ActionAudit {
 public:
  // Queues one write behind the clipboard road's audit records.
  using After = std::function<void(std::function<void(audit::Recorder&)>)>;
  // `rec` may be null. With `after`, every write queues behind the road's
  // records, so a run's steps never overtake an apply or commit of the same
  // item recorded before them; empty: written to `rec` at once.
  ActionAudit(audit::Recorder* rec, runtime::Clock& clock, int64_t generation, int64_t started_ms,
              std::string plugin_id, std::string action_key, bool host_owned, After after = {});

  void Source(const std::string& history_id, const ContentObject& c);
  void Invoke();
  // `child` is the reference of the trace of the item the run made ("" when
  // none); `failure` the run's error unless an item was committed.
  void Finish(const std::string& child, const std::optional<Error>& failure);
  // The record's trace reference ("" until one is known).
  const std::string& trace_ref() const { return ref_; }

 private:
  bool on() const;
  void write(std::function<void(audit::Recorder&)> fn);

  audit::Recorder* const rec_;
  runtime::Clock& clock_;
  const int64_t gen_;
  const int64_t started_ms_;
  const std::string plugin_, key_;
  const bool host_owned_;
  const After after_;
  std::string ref_, use_id_;
  bool invoked_ = false;
  bool finished_ = false;
};

}  // namespace kivo::engine::registry
