// The run of one plug-in action on a history item, as the clipboard road
// carries it: the plug-in registry makes an ActionRun for the action and
// the item and hands it to Engine::SubmitAction; the road runs it inside a
// submission, commits and dispatches what it produced, or keeps the effect
// it produced instead of content.
//
// Thread-safety: the road calls an ActionRun from the submission's own
// task, one call at a time, with no engine or road lock held.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/errors.h"
#include "internal/runtime/context.h"

namespace kivo::engine {

// What an action produced: new content under a lease that passes to the
// road (which ends it), or an effect for the host instead of content.
struct ActionProduct {
  std::string lease_id;
  std::optional<nlohmann::json> effect;
};

class ActionRun {
 public:
  virtual ~ActionRun() = default;
  virtual std::string PluginID() const = 0;
  virtual std::string ActionID() const = 0;
  // The history item the action runs on.
  virtual std::string SourceHistoryID() const = 0;
  // A host-owned action counts as "builtin" (so does a plug-in id that
  // begins with "builtin.").
  virtual bool HostOwned() const { return false; }
  // Runs the action within `ctx`: exactly one of content or effect, or the
  // action's error.
  virtual Result<ActionProduct> Produce(const runtime::Context& ctx) = 0;
  // The audit trace of the source item as Produce found it (the parent of
  // the trace of the content it made); "" when none.
  virtual std::string SourceTraceID() const { return {}; }
  // Closes the action's audit record: the trace of what it made ("" when
  // none) and its failure, when it failed before anything was committed.
  virtual void FinishAudit(const std::string& trace_id, const std::optional<Error>& failure) {
    (void)trace_id;
    (void)failure;
  }
};

struct SubmitActionRequest {
  std::string request_id;
  std::shared_ptr<ActionRun> run;
  // Cancel the submission when the caller's context ends.
  bool cancel_on_context = false;
};

}  // namespace kivo::engine
