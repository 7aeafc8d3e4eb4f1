// The registry's outlets joined to the engine that owns it, once the engine
// exists (Registry::BindEngine, from the engine's constructor, before
// Load). A hook the host or a test filled in Deps stays as it is.
//
// Every hook takes what it needs of the engine when called and holds no
// engine lock across a plug-in call; the registry is closed by the engine
// before the engine goes away, so the engine outlives every call.
#include "engine/engine.h"
#include "engine/registry/registry.h"
#include "internal/store/store.h"

namespace kivo::engine::registry {

namespace {

void AuditEnrichment(Engine& e, int64_t gen, const std::string& history_id, const std::string& plugin_id, int64_t ms,
                     const std::optional<Error>& err) {
  if (gen == 0 || !e.audit().present()) return;
  // A processing step of the item; the enricher shows as its processor stage.
  audit::StepRecord step;
  step.Stage = "processing";
  step.Type = err ? "enrich.failed" : "enrich.completed";
  step.Status = err ? "failed" : "ok";
  step.ReasonCode = err ? "plugin_error" : "";
  step.ActorID = plugin_id;
  step.AtMs = e.clock().NowMs();
  step.DurationMs = ms;
  step.Meta = audit::StepMeta{};
  step.Meta->ProcessorStage = "enricher";
  // The item's trace comes from the road's queued records, which may still be
  // on their way to the recorder: the step follows them.
  e.AuditAfterRoad([gen, history_id, step = std::move(step)](audit::Recorder& a) mutable {
    // An item without a trace resolves to nothing: no step.
    const std::string ref = a.HistoryRef(gen, history_id);
    if (!ref.empty()) a.AppendStep(ref, std::move(step));
  });
}

}  // namespace

void Registry::BindEngine(Engine& e) {
  Deps& d = deps_;
  Engine* eng = &e;
  const Options& o = e.options();
  if (d.instance_id.empty()) d.instance_id = e.instance_id();
  if (!d.plugin_notify) d.plugin_notify = o.plugin_notify;
  if (!d.cue_enabled) d.cue_enabled = o.cue_enabled;
  if (!d.on_cue_match) d.on_cue_match = o.on_cue_match;
  if (!d.diagnostic) {
    d.diagnostic = [eng](const runtime::Context& ctx, const DiagnosticRecord& rec) {
      eng->hooks().Diagnostic(ctx, rec);
    };
  }
  if (!d.engine_running) {
    d.engine_running = [eng] {
      bool running = false;
      eng->WithRoad([&](const RoadView& v) { running = v.lifecycle == kLifecycleRunning && !v.stop_requested; });
      return running;
    };
  }
  if (!d.runtime_suspended) {
    d.runtime_suspended = [eng] {
      bool suspended = false;
      eng->WithRoad([&](const RoadView& v) { suspended = v.runtime == kRuntimeSuspended; });
      return suspended;
    };
  }
  if (!d.audit_generation) {
    d.audit_generation = [eng] { return eng->audit().present() ? eng->audit().Generation() : int64_t{0}; };
  }
  if (!d.record_exec) {
    d.record_exec = [eng](std::string_view plugin_id, runtime::Duration took) {
      eng->perf().RecordExec(plugin_id, took);
    };
  }
  if (d.audit_recorder == nullptr) d.audit_recorder = &e.audit();
  if (!d.audit_after) {
    d.audit_after = [eng](std::function<void(audit::Recorder&)> w) { eng->AuditAfterRoad(std::move(w)); };
  }
  if (d.enrichment) d.enrichment->BindStorageFloor(e.storage_floor());
  if (!d.audit_enrichment) {
    d.audit_enrichment = [eng](int64_t gen, const std::string& history_id, const std::string& plugin_id, int64_t ms,
                               const std::optional<Error>& err) {
      AuditEnrichment(*eng, gen, history_id, plugin_id, ms, err);
    };
  }
  if (!d.publish) {
    d.publish = [eng](const std::vector<std::string>& kinds) {
      eng->WithRoad([&](const RoadView& v) {
        for (const auto& k : kinds) v.publish({k});
      });
    };
  }
  if (!d.set_backend_policy) {
    d.set_backend_policy = [eng](const std::string& id, const std::optional<BackendSyncPolicy>& policy) {
      eng->SetLiveBackendPolicy(id, policy);
    };
  }
  if (!d.bind_backend_instances) {
    d.bind_backend_instances = [eng](const std::vector<store::BackendInstance>& recs) {
      return eng->db().devices().BindBackendInstances(recs);
    };
  }
  if (!d.start_peer_backend) {
    d.start_peer_backend = [eng](const runtime::Context& ctx, const PeerSlot::PeerBackendStart& start) {
      return eng->StartPeerBackend(ctx, start);
    };
  }
  if (!d.submit_action) {
    d.submit_action = [eng](const runtime::Context& ctx, const SubmitActionRequest& req) {
      return eng->SubmitAction(ctx, req);
    };
  }
}

}  // namespace kivo::engine::registry
