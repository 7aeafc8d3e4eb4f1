/*
 * Joins the plug-in registry to the clipboard road by turning an action request into a run that
 * the road executes. RunAction and PreparePlainTextHistory check the ids, choose the action and
 * pass it to SubmitRun, which builds the run with its content port and audit record and hands it
 * to submit_action. The road then calls RegistryActionRun::Produce, which yields either a lease on
 * new content or an effect as JSON.
 */
#include "engine/registry/action_submit.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/registry/registry.h"

namespace kivo::engine::registry {

Result<ActionProduct> RegistryActionRun::Produce(const runtime::Context& ctx) {
  // The qualified name is needed, because a plain Produce would find this member function instead.
  auto out = registry::Produce(ctx, act_, history_, instance_, *content_, &audit_);
  if (!out) return Fail(out.error());
  if (auto* effect = std::get_if<ActionEffect>(&*out)) return ActionProduct{"", EffectJson(*effect)};
  ContentObject* c = std::get<ContentObject*>(*out);
  // The lease is taken while the reference from Produce is still held. After Unref the object must
  // not be touched, and the lease alone carries the result.
  std::string lease = content_->TakeImportLease(*c);
  c->Unref();
  if (lease.empty()) return Fail(NewErr(kInternal, "storing the result failed"));
  return ActionProduct{std::move(lease), std::nullopt};
}

nlohmann::json EffectJson(const ActionEffect& e) {
  nlohmann::json j = nlohmann::json::object();
  j["kind"] = e.kind;
  if (!e.url.empty()) j["url"] = e.url;
  if (!e.notice.empty()) j["notice"] = e.notice;
  if (e.export_file) {
    // part_index counts in the item's full part list, since Produce has already mapped it from the
    // offered one.
    j["export"] = {{"history_id", e.export_file->history_id},
                   {"part_index", e.export_file->part_index},
                   {"suggested_name", e.export_file->suggested_name},
                   {"mime", e.export_file->mime}};
  }
  return j;
}

// The host's list leaves out the id, effect and cue that ActionInfo also holds.
ActionSummary SummaryOf(const ActionInfo& info) {
  return ActionSummary{info.key, info.plugin_id, info.title, info.icon, info.accepts, info.placements, info.post_actions};
}

// Only the start of the request id is compared: "obs:7" is refused, "my-obs:7" passes. The history
// id is just tested for being empty.
Status CheckActionRequest(std::string_view request_id, std::string_view history_id) {
  if (request_id.empty() || request_id.starts_with("obs:") || request_id.starts_with("recv:") || history_id.empty())
    return Fail(NewErr(kInvalidArgument, "RequestID and HistoryID are required"));
  return Ok();
}

// The effect stays unset, which Produce reads as "commit_text". A new gate per call means these
// runs do not wait for one another. An item with empty text fails in SetText.
PipelineAction PlainTextAction() {
  PipelineAction a;
  a.plugin = std::make_shared<ActionPlugin>(ActionPlugin{"builtin.text", std::make_shared<Gate>()});
  a.id = "plain";
  a.accepts = {"text"};
  a.run = [](const runtime::Context&, plugin::ActionContext& ac) { return ac.SetText(ac.GetItem().text); };
  return a;
}

// ---- the registry's action calls ----

namespace {

// The content port of a registry without a content store.
class NoContent final : public ActionContentPort {
 public:
  // Produce calls this before the other port methods, so the run ends here and no lease is ever
  // taken.
  Result<ContentObject*> LoadHistoryContent(const std::string&) override { return Fail(Missing()); }
  Result<RetainedContent> RetainContent(const runtime::Context&, ContentObject&) override { return Fail(Missing()); }
  void ReleaseContent(const std::string&) override {}
  Result<std::unique_ptr<plugin::PartReader>> ReadContent(const runtime::Context&, const std::string&,
                                                          const std::string&) override {
    return Fail(Missing());
  }
  Result<ContentObject*> ImportText(const runtime::Context&, const std::string&) override { return Fail(Missing()); }

 private:
  static Error Missing() { return NewErr(kUnavailable, "the content store is not installed"); }
};

}  // namespace

Result<std::vector<ActionSummary>> Registry::ListActions() {
  std::vector<ActionSummary> out;
  for (const auto& info : registry::ListActions(*Actions())) out.push_back(SummaryOf(info));
  return out;
}

// act is copied into the run, so it need not outlive this call. The audit's start time is read
// here, so the recorded duration includes any wait before Produce. Without an audit_generation
// callback the generation is 0 and nothing is recorded.
Result<RunActionResult> Registry::SubmitRun(const runtime::Context& ctx, const PipelineAction& act,
                                            bool cancel_on_context, const std::string& request_id,
                                            const std::string& history_id, bool host_owned) {
  if (!deps_.submit_action) return Fail(NewErr(kUnavailable, "the clipboard road is not installed"));
  // Without a content port the run itself refuses, inside the submission.
  std::shared_ptr<ActionContentPort> content = deps_.enrichment;
  if (!content) content = std::make_shared<NoContent>();
  // The record belongs to the submission that starts now, in this audit
  // generation.
  ActionAudit audit(deps_.audit_recorder, clock_, deps_.audit_generation ? deps_.audit_generation() : 0,
                    clock_.NowMs(), act.plugin->id, act.Key(), host_owned, deps_.audit_after);
  auto run = std::make_shared<RegistryActionRun>(act, history_id, deps_.instance_id, std::move(content), host_owned,
                                                 std::move(audit));
  return deps_.submit_action(ctx, SubmitActionRequest{request_id, std::move(run), cancel_on_context});
}

Result<RunActionResult> Registry::RunAction(const runtime::Context& ctx, const RunActionRequest& req) {
  if (auto s = CheckActionRequest(req.request_id, req.history_id); !s) return Fail(s.error());
  // The list is replaced, never edited: the action found stays valid.
  auto actions = Actions();
  const PipelineAction* act = FindAction(*actions, req.key);
  if (act == nullptr) return Fail(NewErr(kNotFound, "no such action"));
  return SubmitRun(ctx, *act, req.cancel_on_context, req.request_id, req.history_id, false);
}

Result<std::string> Registry::PreparePlainTextHistory(const runtime::Context& ctx, std::string_view request_id,
                                                      std::string_view history_id) {
  if (auto s = CheckActionRequest(request_id, history_id); !s) return Fail(s.error());
  auto res = SubmitRun(ctx, PlainTextAction(), false, std::string(request_id), std::string(history_id), true);
  if (!res) return Fail(res.error());
  // A submission can return a result and still have failed inside, so both levels are tested
  // before an id is read.
  if (res->submission.error) return Fail(*res->submission.error);
  return !res->history_id.empty() ? res->history_id : res->submission.history_id;
}

}  // namespace kivo::engine::registry
