// Registered actions handed to the clipboard road: the host's list of
// actions, and one action run on one history item as the road carries it
// inside a submission (ActionRun). The road calls Produce from the
// submission's own task; Produce runs the action (actions.h) and hands the
// road either the new text's content under a lease, which passes to the
// road, or the effect for the host as JSON.
//
// Thread-safety: a RegistryActionRun is used by one submission at a time;
// the helpers are pure.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/action_records.h"
#include "engine/action_run.h"
#include "engine/registry/action_audit.h"
#include "engine/registry/actions.h"

namespace kivo::engine::registry {

// Starts the road's submission for an action run and waits for it
// (Engine::SubmitAction).
using SubmitActionFn = std::function<Result<RunActionResult>(const runtime::Context&, const SubmitActionRequest&)>;

class RegistryActionRun final : public ActionRun {
 public:
  RegistryActionRun(PipelineAction act, std::string history_id, std::string instance_id,
                    std::shared_ptr<ActionContentPort> content, bool host_owned, ActionAudit audit)
      : act_(std::move(act)),
        history_(std::move(history_id)),
        instance_(std::move(instance_id)),
        content_(std::move(content)),
        host_owned_(host_owned),
        audit_(std::move(audit)) {}

  std::string PluginID() const override { return act_.plugin->id; }
  std::string ActionID() const override { return act_.id; }
  std::string SourceHistoryID() const override { return history_; }
  bool HostOwned() const override { return host_owned_; }
  Result<ActionProduct> Produce(const runtime::Context& ctx) override;
  // The run's audit record: the source item's trace, and its end.
  std::string SourceTraceID() const override { return audit_.trace_ref(); }
  void FinishAudit(const std::string& trace_id, const std::optional<Error>& failure) override {
    audit_.Finish(trace_id, failure);
  }

 private:
  const PipelineAction act_;
  const std::string history_, instance_;
  const std::shared_ptr<ActionContentPort> content_;
  const bool host_owned_;
  ActionAudit audit_;
};

// The effect as the host reads it: "kind", "url" and "notice" (left out
// when empty), "export" {"history_id", "part_index", "suggested_name",
// "mime"} (left out when none).
nlohmann::json EffectJson(const ActionEffect& e);

ActionSummary SummaryOf(const ActionInfo& info);

// The request rule of RunAction and PreparePlainTextHistory: a request id
// that is neither empty nor one of the road's own ("obs:", "recv:"), and a
// history id.
Status CheckActionRequest(std::string_view request_id, std::string_view history_id);

// The one-off action behind PreparePlainTextHistory: "builtin.text/plain",
// made by the host, accepting text items and committing their plain text.
PipelineAction PlainTextAction();

}  // namespace kivo::engine::registry
