/*
 * Lists and finds actions, and runs one of them on one history item. Produce loads the item, waits
 * for the plug-in's gate, leases the content and calls the plug-in with an ActionView; what it
 * hands back gathers in an ActionContext, and Finish returns that for judging. Small guard objects
 * undo the acquired steps whichever way Produce is left, in reverse order: lease, gate, timer,
 * item reference.
 */
#include "engine/registry/actions.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/registry/action_audit.h"
#include "engine/registry/pipeline.h"
#include "engine/registry/views.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::registry {

nlohmann::ordered_json ActionInfo::ToJson() const {
  nlohmann::ordered_json j;
  j["key"] = key;
  j["plugin_id"] = plugin_id;
  j["id"] = id;
  j["title"] = title;
  if (!icon.empty()) j["icon"] = icon;
  j["accepts"] = accepts;
  if (!effect.empty()) j["effect"] = effect;
  j["placements"] = placements;
  j["post_actions"] = post_actions;
  if (cue) j["cue"] = cue->ToJson();
  return j;
}

// "commit_text" replaces an empty effect, as it does in Produce. The two defaults must stay the
// same, or the list would announce another effect than the run applies.
ActionInfo InfoOf(const PipelineAction& a) {
  return ActionInfo{a.Key(),      a.plugin->id,  a.id,           a.title,
                    a.icon,       a.accepts,     a.effect.empty() ? "commit_text" : a.effect,
                    a.placements, a.post_actions, CloneActionCueSpec(a.cue)};
}

std::vector<ActionInfo> ListActions(const std::vector<PipelineAction>& actions) {
  std::vector<ActionInfo> out;
  for (const auto& a : actions) out.push_back(InfoOf(a));
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.key < y.key; });
  return out;
}

// The pointer leads into the vector, so it is valid only as long as the caller keeps that list.
// Null means no match.
const PipelineAction* FindAction(const std::vector<PipelineAction>& actions, std::string_view key) {
  for (const auto& a : actions)
    if (a.Key() == key) return &a;
  return nullptr;
}

namespace {

// The code may sit below the outer error, so the causes are walked too.
bool HasRPCCode(const Error& e, std::string_view code) {
  for (const Error* c = &e; c != nullptr; c = c->Cause())
    if (rpc::CodeOf(*c) == code) return true;
  return false;
}

}  // namespace

Result<ActionOutput> Produce(const runtime::Context& ctx, const PipelineAction& act, const std::string& history_id,
                             const std::string& instance_id, ActionContentPort& content, ActionAudit* audit) {
  auto loaded = content.LoadHistoryContent(history_id);
  if (!loaded) return Fail(loaded.error());
  ContentObject* src = *loaded;
  struct Unref {
    ContentObject* c;
    ~Unref() { c->Unref(); }
  } unref{src};
  if (audit != nullptr) audit->Source(history_id, *src);
  PipelineItem item =
      DescribePipelineItem(instance_id + "-" + cryptoutil::RandHex(8), *src, PipelineOrigin{"explicit", "", ""});
  if (std::find(act.accepts.begin(), act.accepts.end(), item.type) == act.accepts.end())
    return Fail(NewErr(kUnsupported, "this action does not accept this item"));
  runtime::Duration limit = act.timeout > runtime::Duration::zero() ? act.timeout : kDefaultActionTimeout;
  // The limit includes waiting for the gate: with a limit of 30 s and a wait of 10 s, the plug-in
  // has at most 20 s left.
  auto [rctx, rcancel] = runtime::Context::WithTimeout(ctx, limit);
  struct CancelAtEnd {
    runtime::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } end_r{rcancel};
  if (!act.plugin->gate->Acquire(rctx)) {
    // Tells the end of the caller's context from the action's own time limit; only the latter is
    // reported as a busy plug-in.
    if (auto e = ctx.Err()) return Fail(CtxErr(*e));
    return Fail(NewErr(kTimeout, "the action's plugin is busy"));
  }
  struct GateBack {
    Gate& g;
    ~GateBack() { g.Release(); }
  } gate_back{*act.plugin->gate};
  auto retained = content.RetainContent(rctx, *src);
  if (!retained) return Fail(NewErr(kResourceExpired, "source unavailable").WithCause(retained.error()));
  struct LeaseBack {
    ActionContentPort& port;
    std::string lease;
    ~LeaseBack() { port.ReleaseContent(lease); }
  } lease_back{content, retained->lease_id};
  std::vector<ContentPart> offered =
      act.original_images ? retained->parts : FilterOriginalImageParts(retained->parts);
  std::string effect = act.effect.empty() ? "commit_text" : act.effect;
  auto ac = std::make_shared<ActionContext>(act.Key(), effect, item, offered);
  auto [octx, ocancel] = runtime::Context::WithCancel(rctx);
  // content is captured by reference, although a reader can keep the context alive past this call.
  // OpenPart calls the opener under mu_ and refuses once Finish has cleared active_, so the opener
  // is not called after Produce returns.
  ac->InstallOpener(octx, rctx, retained->lease_id,
                    [&content](const runtime::Context& c, const std::string& lease, const std::string& part) {
                      return content.ReadContent(c, lease, part);
                    });
  if (audit != nullptr) audit->Invoke();
  Status ran = Ok();
  {
    ActionView view(*ac, act.id, act.original_images);
    try {
      ran = act.run(rctx, view);
    } catch (...) {
      ran = Fail(Error::New("action panicked"));
    }
  }
  // Ends the part contexts before Finish, so read failures that follow from the end of the run are
  // not recorded as its fault.
  ocancel();
  auto out = ac->Finish();
  bool timed_out = !ran && (ran.error().Is(runtime::kDeadlineExceeded) || HasRPCCode(ran.error(), "timeout"));
  // The order of these tests decides the outcome: the caller's end, then the fault, then the time
  // limit, then the plug-in's own error. A plug-in that had a SetText refused and still returns Ok
  // fails here with that refusal.
  if (auto e = ctx.Err()) return Fail(CtxErr(*e));
  if (out.fault) return Fail(*out.fault);
  if (rctx.Done() || timed_out) return Fail(NewErr(kTimeout, "the action took too long"));
  if (!ran) {
    if (ran.error().Is(plugin::kInvalidArgument) || HasRPCCode(ran.error(), "invalid_argument"))
      return Fail(NewErr(kInvalidArgument, "the action rejected the input"));
    return Fail(NewErr(kInternal, "the action failed"));
  }
  if (effect == "export_file") {
    if (!out.export_spec || !plugin::ValidateExportFileSpec(*out.export_spec) ||
        out.export_spec->part_index >= static_cast<int64_t>(offered.size()))
      return Fail(NewErr(kInvalidArgument, "the action produced no valid export_file intent"));
    // The plug-in counted in the offered list but the effect counts in the full one, so the index
    // is mapped by part id. If the filter dropped the second of three parts, offered index 1
    // becomes full index 2.
    const std::string& part_id = offered[static_cast<size_t>(out.export_spec->part_index)].id;
    int64_t full_index = 0;
    for (size_t i = 0; i < retained->parts.size(); ++i)
      if (retained->parts[i].id == part_id) full_index = static_cast<int64_t>(i);
    return ActionOutput(ActionEffect{"export_file", "", "",
                                     ActionExportFile{history_id, full_index, out.export_spec->suggested_name,
                                                      out.export_spec->mime}});
  }
  if (effect == "open_url") {
    if (!out.url || !plugin::ValidatePluginOpenURL(*out.url))
      return Fail(NewErr(kInvalidArgument, "the action produced no valid open_url"));
    return ActionOutput(ActionEffect{"open_url", *out.url, "", std::nullopt});
  }
  if (effect == "notify") {
    if (!out.notice || !plugin::ValidateActionNotice(*out.notice))
      return Fail(NewErr(kInvalidArgument, "the action produced no valid notice"));
    return ActionOutput(ActionEffect{"notify", "", *out.notice, std::nullopt});
  }
  if (!out.text) return Fail(NewErr(kInvalidArgument, "the action produced no result"));
  // Uses ctx, not rctx, so the action's time limit does not cut off the storing. The object
  // returned carries a reference that the caller of Produce must give back.
  auto imported = content.ImportText(ctx, *out.text);
  if (!imported) {
    if (imported.error().FindCoded()) return Fail(*imported.error().FindCoded());
    return Fail(NewErr(kInternal, "storing the result failed"));
  }
  return ActionOutput(*imported);
}

}  // namespace kivo::engine::registry
