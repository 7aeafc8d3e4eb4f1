/*
 * Loads the configured plug-in instances, starts them and publishes what they offer as lists of
 * processors, actions, observers, enrichers and sync backends. Load gathers its results in a
 * LoadState through LoadOne and swaps them in only once the whole list has succeeded; a failure
 * closes what was started. Lua scripts are the exception: one that cannot run is recorded as
 * unavailable, and ReloadLua can later start those kept as pending. mu_ guards the lists and maps
 * and is released before plug-in code is called, while start_mu_ is taken first and keeps
 * restarts, late starts and Close apart. Readers work on copies or shared snapshots, so a
 * published processor or action list is replaced, not edited.
 */
#include "engine/registry/registry.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/data_dir_lock.h"
#include "engine/registry/process_plugin.h"
#include "engine/registry/refusal.h"
#include "engine/registry/declaration_check.h"
#include "engine/registry/views.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/pluginproc/proxy.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine::registry {
namespace {

// Passes a plug-in's notices on to the host, at most one a second, cut to
// 256 bytes of valid UTF-8.
class PluginHost final : public plugin::Host {
 public:
  // The clock is held by reference and has to outlive the host; notify may be empty, in which case
  // Notify does nothing.
  PluginHost(std::string id, std::function<void(std::string_view, std::string_view)> notify, runtime::Clock& clock)
      : id_(std::move(id)), notify_(std::move(notify)), clock_(clock) {}

  void Notify(const runtime::Context&, const std::string& message) override {
    if (!notify_) return;
    {
      // The lock covers only the rate check. The callback at the end runs without it, so a slow or
      // re-entrant callback cannot block another notice on this mutex.
      base::MutexLock l(mu_);
      auto now = clock_.Now();
      // A notice inside the second is dropped, not queued, and does not move last_. With notices
      // at 0 ms, 600 ms and 1100 ms, the first and third go out, because the third is measured
      // from 0 ms.
      if (has_last_ && now - last_ < std::chrono::seconds(1)) return;
      last_ = now;
      has_last_ = true;
    }
    std::string text = message.substr(0, std::min<size_t>(message.size(), 256));
    // Drop whatever the cut left of a broken character (and any invalid byte).
    std::string clean;
    // The cut above counts bytes and may split a character. With 255 ASCII bytes followed by a
    // two-byte character, byte 256 is a lone lead byte; it fails to decode, is skipped, and 255
    // bytes are passed on.
    for (size_t i = 0; i < text.size();) {
      char32_t cp;
      size_t n = textutil::DecodeCodePoint(text, i, cp);
      if (n == 0) {
        ++i;
        continue;
      }
      clean.append(text, i, n);
      i += n;
    }
    notify_(id_, clean);
  }

 private:
  const std::string id_;
  const std::function<void(std::string_view, std::string_view)> notify_;
  runtime::Clock& clock_;
  base::Mutex mu_;
  // Needed because last_ starts at the clock's epoch: without the flag, a clock that begins near
  // zero would swallow the first notice.
  bool has_last_ GUARDED_BY(mu_) = false;
  runtime::TimePoint last_ GUARDED_BY(mu_){};
};

bool Has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Looks for NaN and infinities at any depth. The JSON library writes those as null without an
// error, so a configuration holding one would otherwise get the same hash as one holding null.
bool FiniteJson(const nlohmann::json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured())
    for (const auto& e : j) if (!FiniteJson(e)) return false;
  return true;
}

// Guard processors screen for what must not leave the device (secrets);
// when one fails or runs out of time the clip must not sync unless its
// instance says so explicitly.
bool BlocksSync(const PluginInstance& inst, const std::string& stage) {
  if (inst.on_error == kOnErrorBlockSync) return true;
  // Only an unset policy falls back to the stage. An explicit "continue" reaches the last line and
  // lets even a failed guard's clip sync.
  if (inst.on_error.empty()) return stage == "guard";
  return false;
}

}  // namespace

// What one Load has built so far, kept apart from the registry so that a failed load publishes
// none of its lists. StartPendingLua uses a fresh one to collect the registrations of a single
// script.
struct Registry::LoadState {
  // Instance IDs met so far, disabled instances included, so an ID cannot be listed twice even
  // when one of the two is switched off.
  std::set<std::string> seen;
  // In start order; Load closes them in reverse when a later instance fails.
  std::vector<std::shared_ptr<plugin::Plugin>> started;
  // Handed to the registry even when the load fails, because plug-ins may still hold references to
  // them.
  std::vector<std::unique_ptr<plugin::Host>> hosts;
  int sync_count = 0;
  // Remembered instead of returned at once, so the remaining instances are still checked and a
  // more specific error from one of them wins.
  bool unsupported = false;
  std::vector<SyncBackendRecord> new_backends;
  std::vector<std::shared_ptr<const PipelineProcessor>> processors;
  std::vector<PipelineAction> actions;
  std::vector<std::shared_ptr<PipelineObserver>> observers;
  std::vector<std::shared_ptr<PipelineEnricher>> enrichers;
};

Registry::Registry(Deps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : runtime::SystemClock()),
      sched_([this](const runtime::Context& ctx, const EnrichTask& t) {
        // The task carries only an ID, so the enricher is looked up when the task runs; a task
        // whose enricher is not registered is dropped.
        auto en = FindEnricher(t.plugin_id);
        if (!en) return;
        // A run_enrichment hook replaces the built-in runner entirely; with neither a hook nor an
        // enrichment store the task ends without effect.
        if (deps_.run_enrichment) {
          deps_.run_enrichment(ctx, t, en);
        } else if (deps_.enrichment) {
          EnrichmentEnv env{&clock_, deps_.diagnostic, deps_.record_exec, deps_.audit_enrichment};
          RunEnrichment(ctx, env, *deps_.enrichment, en, t);
        }
      }) {
  base::MutexLock l(mu_);
  // Both snapshots start as empty lists, never null, because Processors, ProcessContent and
  // MatchCueActions dereference them unchecked even before the first Load.
  processors_ = std::make_shared<const std::vector<std::shared_ptr<const PipelineProcessor>>>();
  actions_ = std::make_shared<const std::vector<PipelineAction>>();
}

Registry::~Registry() {
  // The scheduler goes first, since its tasks call enrichers whose plug-ins Close is about to shut
  // down. Close returns early if the owner has already called it.
  sched_.Stop();
  Close(runtime::Context::Background());
}

std::unique_ptr<Registry> NewPluginSlot(Deps deps) { return std::make_unique<Registry>(std::move(deps)); }

// The explicit ID wins, then the in-process plug-in's declared ID, then the process's declared
// one. An instance with neither object yields an empty ID, which LoadOne later rejects as a nil
// plugin.
std::string Registry::InstanceID(const PluginInstance& inst) {
  if (!inst.id.empty()) return inst.id;
  if (auto p = Unwrap(inst.plugin)) return p->GetSpec().id;
  if (inst.process) return inst.process->spec.id;
  return "";
}

// Reads declarations only: nothing is started and neither the backend limit nor validity is
// checked, so the result can name backends that Load would refuse.
std::vector<std::string> Registry::SyncBackendIDs(const std::vector<PluginInstance>& instances) {
  std::vector<std::string> out;
  for (const auto& inst : instances) {
    if (inst.disabled) continue;
    plugin::Spec spec;
    if (auto p = Unwrap(inst.plugin)) spec = p->GetSpec();
    else if (inst.process) spec = inst.process->spec;
    else continue;
    if (spec.Has("sync_backend")) out.push_back(InstanceID(inst));
  }
  return out;
}

// Turns script descriptions into instances for Load. It has to run before Load, because LoadOne
// consults the unavailable_ entries written here to decide which scripts not to start. One script
// claiming to be a sync backend fails the whole list; one that merely does not compile does not.
Result<std::vector<PluginInstance>> Registry::FromLua(const std::vector<LuaPluginSpec>& specs) {
  std::vector<PluginInstance> out;
  for (const auto& s : specs) {
    if (Has(s.capabilities, "sync_backend")) return Fail(Refuse(s.id, "Lua cannot be a sync backend"));
    luaplugin::Spec decl{s.id, s.version, 0, s.capabilities, s.processor_stage, s.source};
    // Only the exact text "1" counts as version 1; anything else, such as "1.0" or an empty value,
    // becomes 0.
    decl.api_version = s.api_version == "1" ? 1 : 0;
    std::shared_ptr<luaplugin::LuaPlugin> lp;
    if (s.disabled) {
      // Never started, so never compiled: its source cannot stop the service.
      lp = luaplugin::NewUnloaded(decl, deps_.lua_limits);
    } else if (auto r = luaplugin::New(decl, deps_.lua_limits)) {
      lp = *r;
    } else {
      // Running out of resources keeps its own code, so a caller can tell a script that hit its
      // limits from one that is wrong.
      std::string_view code = r.error().Is(luaplugin::ErrResourceExhausted) ? kResourceExhausted : kInvalidArgument;
      Error e = NewErr(code, "Lua plugin " + s.id + " could not be loaded").WithCause(r.error());
      // An uncompiled object takes the script's place, so the instance still passes through Load
      // and can be kept in pending_lua_ for a later reload.
      lp = luaplugin::NewUnloaded(decl, deps_.lua_limits);
      base::MutexLock l(mu_);
      unavailable_.insert_or_assign(s.id, e);
    }
    PluginInstance inst;
    inst.plugin = WrapPlugin(lp);
    inst.config = s.config;
    inst.disabled = s.disabled;
    inst.events = s.events;
    inst.on_error = s.on_error;
    out.push_back(std::move(inst));
  }
  return out;
}

// The new_process hook takes the place of the real process host when it is set. Either way the
// result is only constructed here; LoadOne or StartSyncBackend initialises it.
std::shared_ptr<plugin::Plugin> Registry::NewProcess(pluginproc::ProcSpec spec, const pluginproc::Options& opts) {
  if (deps_.new_process) return deps_.new_process(std::move(spec), opts);
  return NewProxyPlugin(std::move(spec), opts);
}

std::unique_ptr<plugin::Host> Registry::NewHost(std::string id) {
  return std::make_unique<PluginHost>(std::move(id), deps_.plugin_notify, clock_);
}

// Opens the instance's own directory and takes its lock. The ID is checked first because it
// selects the directory. The lock is stored in inst_locks_ and held until Close, even if the
// backend fails to start afterwards.
Result<std::string> Registry::BackendDir(const std::string& id) {
  if (!ValidPluginIDForm(id)) return Fail(Refuse(id, "invalid ID"));
  auto d = OpenInstanceDir(deps_.data_dir, id);
  if (!d) {
    // A held lock means another process is using this instance, which gets a code of its own; any
    // other failure counts as the directory being unavailable.
    if (d.error().Is(kDataDirLocked))
      return Fail(NewErr(kInUse, "the backend instance is used by another process").WithCause(d.error()));
    return Fail(NewErr(kUnavailable, "cannot prepare the backend directory").WithCause(d.error()));
  }
  base::MutexLock l(mu_);
  inst_locks_.insert_or_assign(id, std::move(d->lock));
  return d->path;
}

// Ties an instance ID to its implementation and to a SHA-256 of the serialised configuration, so a
// change of either can be noticed without storing the configuration itself.
Result<store::BackendInstance> Registry::BackendInstanceBinding(const std::string& id, const std::string& impl,
                                                                const plugin::Config& config) const {
  std::string bytes;
  try {
    // Thrown into the handler below so that non-finite numbers and strings that dump() rejects as
    // invalid UTF-8 end in the same refusal.
    if (!FiniteJson(config)) throw std::runtime_error("not finite");
    bytes = config.dump();
  } catch (const std::exception&) {
    return Fail(Refuse(id, "configuration must contain JSON values"));
  }
  return store::BackendInstance{id, impl, cryptoutil::Sha256Hex(std::string_view(bytes))};
}

// An empty list succeeds even without a binding hook, but a non-empty one needs it: a backend must
// not run with its binding unrecorded.
Status Registry::BindBackendInstances(const std::vector<store::BackendInstance>& recs) {
  if (recs.empty()) return Ok();
  if (!deps_.bind_backend_instances) return Fail(NewErr(kUnavailable, "cannot bind backend configuration"));
  auto s = deps_.bind_backend_instances(recs);
  if (s) return Ok();
  // The conflict is recognised by this phrase in the error's text, so the hook's wording is part
  // of the contract; if it changes, a conflict turns into a plain kUnavailable.
  if (s.error().Text().find("device revision mismatch") != std::string::npos)
    return Fail(NewErr(kConflict, "backend implementation changed; create a new instance").WithCause(s.error()));
  return Fail(NewErr(kUnavailable, "cannot bind backend configuration").WithCause(s.error()));
}

// Stops at the first instance that fails and then undoes the started ones. Scripts reported as
// unavailable count as success, so they do not stop the loop.
Status Registry::Load(const runtime::Context& ctx, const std::vector<PluginInstance>& instances) {
  LoadState ls;
  Status result = Ok();
  {
    base::MutexLock l(mu_);
    // try_emplace keeps the first position an ID was given. StartPendingLua uses these positions
    // to put a late script where it would have stood had it started with the others.
    for (size_t i = 0; i < instances.size(); ++i) load_order_.try_emplace(InstanceID(instances[i]), i);
  }
  for (const auto& inst : instances) {
    if (auto s = LoadOne(ctx, inst, ls); !s) {
      result = s;
      break;
    }
  }
  if (result && ls.unsupported) result = Fail(NewErr(kUnsupported, "sync backend plugins are not supported yet"));
  {
    base::MutexLock l(mu_);
    // Done before the failure branch: the plug-ins closed there, and any whose Init failed, may
    // still use their hosts.
    for (auto& h : ls.hosts) hosts_.push_back(std::move(h));
  }
  if (!result) {
    // A fresh context, because the caller's may be the very thing that was cancelled, and the
    // plug-ins still have to be closed.
    auto [close_ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    for (auto it = ls.started.rbegin(); it != ls.started.rend(); ++it) (void)(*it)->Close(close_ctx);
    cancel();
    // These observers were never published, so NotifyItems has not offered them any event.
    for (auto& o : ls.observers) o->Close();
    return result;
  }
  // Moves guards to the front and keeps load order within each group. Annotate A, guard B,
  // annotate C, guard D become B, D, A, C, so annotators run after the guards have judged the
  // clip.
  std::stable_sort(ls.processors.begin(), ls.processors.end(),
                   [](const auto& a, const auto& b) { return a->stage == "guard" && b->stage != "guard"; });
  base::MutexLock l(mu_);
  // The lists are replaced under one lock, so no reader sees half a load. Sync backends are
  // appended instead, which is why StartSyncBackend checks new ones against those already there.
  plugins_ = std::move(ls.started);
  processors_ = std::make_shared<const std::vector<std::shared_ptr<const PipelineProcessor>>>(std::move(ls.processors));
  actions_ = std::make_shared<const std::vector<PipelineAction>>(std::move(ls.actions));
  observers_ = std::move(ls.observers);
  enrichers_ = std::move(ls.enrichers);
  for (auto& b : ls.new_backends) sync_backends_.push_back(std::move(b));
  return Ok();
}

// Builds the plug-in object, checks the declaration and the IDs, and only then runs plug-in code.
// That order matters: a refused, duplicate or disabled instance is never initialised or started.
Status Registry::LoadOne(const runtime::Context& ctx, const PluginInstance& inst, LoadState& ls) {
  std::string iid = InstanceID(inst);
  std::shared_ptr<plugin::Plugin> p = Unwrap(inst.plugin);
  if (inst.process) {
    if (inst.plugin) return Fail(NewErr(kInvalidArgument, "set Plugin or Process, not both"));
    const PluginProcess& pr = *inst.process;
    std::string dir = pr.dir;
    // A backend's directory has to be known before the process description is built, since the
    // description carries it. A disabled instance skips this, so it neither opens the directory
    // nor takes its lock.
    if (!inst.disabled && pr.spec.Has("sync_backend")) {
      if (!pr.dir.empty()) return Fail(Refuse(pr.spec.id, "the engine owns a backend's directory"));
      auto d = BackendDir(iid);
      if (!d) return Fail(d.error());
      dir = *d;
    }
    pluginproc::ProcSpec ps{pr.path, pr.sha256, pr.args, pr.env, dir, pr.spec, inst.events};
    p = NewProcess(std::move(ps), pr.options);
  }
  if (!p) return Fail(NewErr(kInvalidArgument, "nil plugin"));
  if (!inst.on_error.empty() && inst.on_error != kOnErrorContinue && inst.on_error != kOnErrorBlockSync)
    return Fail(NewErr(kInvalidArgument, "unknown on_error policy"));
  plugin::Spec spec = p->GetSpec();
  InstanceFacts facts{p.get(), inst.process != nullptr, inst.image_files_as_images, inst.events, inst.builtin};
  if (auto s = ValidateSpec(spec, facts); !s) {
    // A bad declaration fails the load for every kind of plug-in except a Lua script, which
    // LuaRefused records on its own.
    if (dynamic_cast<luaplugin::LuaPlugin*>(p.get()) == nullptr) return s;
    return LuaRefused(inst, iid, s.error());
  }
  // An instance may be named differently from its plug-in only if it is an external, non-built-in
  // process declaring sync_backend, so that one backend program can serve several instances. ID
  // "work" over a process declaring "drive" passes; the same over an in-process plug-in is
  // refused.
  if (iid != spec.id && !(inst.process && spec.Has("sync_backend") && !inst.builtin))
    return Fail(Refuse(iid, "distinct instances require an external Go sync backend"));
  // The "builtin." prefix is reserved for plug-ins that declare that very ID, so a renamed
  // instance cannot take it.
  if (!ValidPluginIDForm(iid) || (iid.starts_with("builtin.") && iid != spec.id))
    return Fail(Refuse(iid, "invalid instance ID"));
  // Comes before the disabled check on purpose, so disabled instances take part in duplicate
  // detection.
  if (!ls.seen.insert(iid).second) return Fail(Refuse(spec.id, "listed twice"));
  if (inst.disabled) return Ok();
  {
    base::MutexLock l(mu_);
    if (unavailable_.contains(iid)) {  // reported unavailable, never started
      // The whole instance is kept, with its configuration and events, because ReloadLua needs
      // them to start the script later.
      if (dynamic_cast<luaplugin::LuaPlugin*>(p.get()) != nullptr) pending_lua_.insert_or_assign(iid, inst);
      return Ok();
    }
    // Entered before Init, so RestartPlugin can find the plug-in by instance ID; LuaUnavailable
    // takes a script that fails out again.
    instances_.insert_or_assign(iid, p);
  }
  // Sync backends have their own start sequence and do not reach RegisterPlugin, so other
  // capabilities of such a plug-in are not registered.
  if (spec.Has("sync_backend")) return StartSyncBackend(ctx, inst, iid, p, spec, ls);
  // The host outlives the plug-in whatever happens: a plug-in whose Init
  // failed is not closed by the registry and may still post notices.
  ls.hosts.push_back(NewHost(spec.id));
  // A user's script that fails its init or start is reported unavailable,
  // like one that does not load, rather than failing every other plug-in.
  bool lua = dynamic_cast<luaplugin::LuaPlugin*>(p.get()) != nullptr;
  // A null configuration is handed over as an empty object, so plug-ins can look up keys without a
  // null check.
  if (auto s = p->Init(ctx, *ls.hosts.back(), inst.config.is_null() ? plugin::Config::object() : inst.config); !s) {
    if (lua) return LuaUnavailable(ctx, inst, iid, p, s.error());
    return Fail(Refuse(spec.id, "Init failed"));
  }
  if (auto s = p->Start(ctx); !s) {
    if (lua) return LuaUnavailable(ctx, inst, iid, p, s.error());
    // Added despite the failure: Init succeeded, so Load has to close it along with the others. A
    // plug-in whose Init failed is not added.
    ls.started.push_back(p);
    return Fail(Refuse(spec.id, "Start failed"));
  }
  ls.started.push_back(p);
  RegisterPlugin(inst, p, spec, ls);
  return Ok();
}

// Returns Ok in both cases so that Load goes on. As no pending entry is made, a later ReloadLua
// for this ID answers kNotFound.
Status Registry::LuaRefused(const PluginInstance& inst, const std::string& iid, const Error& why) {
  // A disabled script is never compiled, so its actions are not known yet
  // and it cannot be judged; it never runs either.
  if (inst.disabled) return Ok();
  // A user's script whose declaration is refused (its actions, its events)
  // is reported unavailable, like one that does not load, rather than
  // failing every other plug-in and so the engine's open. It stays so until
  // the engine opens again: the declaration is fixed when the script loads
  // and no reload may change it, so it is not kept for one.
  base::MutexLock l(mu_);
  unavailable_.try_emplace(iid, why);  // a script that did not load keeps that reason
  return Ok();
}

// Undoes a script's failed start and keeps it for a retry. The caller has not added it to
// ls.started, so this Close is the only one it gets from the load.
Status Registry::LuaUnavailable(const runtime::Context& ctx, const PluginInstance& inst, const std::string& iid,
                                const std::shared_ptr<plugin::Plugin>& p, const Error& why) {
  (void)p->Close(ctx);
  std::string_view code = why.Is(luaplugin::ErrResourceExhausted) ? kResourceExhausted : kInvalidArgument;
  base::MutexLock l(mu_);
  instances_.erase(iid);
  // This entry is what lets ReloadLua find the script and try again, with the instance's original
  // events and error policy.
  pending_lua_.insert_or_assign(iid, inst);
  unavailable_.insert_or_assign(iid, NewErr(code, "Lua plugin " + iid + " could not be loaded").WithCause(why));
  return Ok();
}

// Runs in a fixed order: limits and capabilities, directory, Init, peer or receiver wiring, Start,
// and last the stored binding. Each step relies on the one before, and the backend joins
// new_backends only when all have succeeded.
Status Registry::StartSyncBackend(const runtime::Context& ctx, const PluginInstance& inst, const std::string& iid,
                                  const std::shared_ptr<plugin::Plugin>& p, const plugin::Spec& spec,
                                  LoadState& ls) {
  // The binding record is computed now but stored only once the instance
  // has started: storing a changed configuration drops the instance's
  // device bindings and channels, which must survive a start that fails.
  auto binding = BackendInstanceBinding(iid, spec.id, inst.config);
  if (!binding) return Fail(binding.error());
  // Counted before the support check, so unsupported backends use up the limit too. With a limit
  // of 2, the third enabled backend raises the count to 3 and is refused.
  if (++ls.sync_count > deps_.max_sync_backends)
    return Fail(NewErr(kLimitExceeded, "too many sync backends are enabled"));
  // The object must implement PeerBackend and its declaration must agree: peer sessions as
  // transport and no external channels.
  bool peer = dynamic_cast<plugin::PeerBackend*>(p.get()) != nullptr && !spec.external_channels &&
              spec.transport_kind == "peer_sessions";
  bool offers_sync = dynamic_cast<plugin::SyncBackend*>(p.get()) != nullptr;
  // A backend that is not a peer must implement SyncBackend, and one in its own process must also
  // use external channels. Anything else is marked unsupported and left unstarted.
  if (!peer && (!offers_sync || (inst.process && !spec.external_channels))) {
    ls.unsupported = true;
    return Ok();
  }
  if (auto s = plugin::CheckRemoteRevocation(*p, spec); !s)
    return Fail(Refuse(spec.id, "remote revocation needs LeaveChannel"));
  {
    base::MutexLock l(mu_);
    // LoadOne already catches duplicates within one list; this catches an ID left by an earlier
    // Load, since sync_backends_ is appended to.
    for (const auto& b : sync_backends_)
      if (b.id == iid) return Fail(Refuse(spec.id, "a sync backend with this ID already exists"));
  }
  // An external process got its directory from LoadOne as part of its description. An in-process
  // backend gets it here, before Init, so that Init can already use it.
  if (!inst.process) {
    auto dir = BackendDir(iid);
    if (!dir) return Fail(dir.error());
    if (auto* da = dynamic_cast<plugin::DirAware*>(p.get())) da->SetDir(*dir);
  }
  // Named after the instance, not the plug-in, so notices from two instances of one backend can be
  // told apart.
  ls.hosts.push_back(NewHost(iid));
  if (auto s = p->Init(ctx, *ls.hosts.back(), inst.config.is_null() ? plugin::Config::object() : inst.config); !s) {
    std::string reason = "Init failed";
    // Only built-in plug-ins have their error code added to the message; for others the reason
    // stays a bare "Init failed".
    if (inst.builtin) {
      if (const Error* c = s.error().FindCoded()) reason += ": " + c->code();
    }
    return Fail(Refuse(spec.id, reason));
  }
  // Recorded straight after Init, so a failure in any later step, including the peer wiring and
  // the binding, still gets the backend closed by Load.
  ls.started.push_back(p);
  if (peer) {
    // The peer sync backend keeps device authentication, the receive path
    // and the relay hand-off on the engine's side: it binds the plug-in
    // and pushes its first state before the plug-in starts.
    if (!deps_.start_peer_backend) return Fail(NewErr(kUnsupported, "the peer sync backend is not installed"));
    if (auto s = deps_.start_peer_backend(ctx, PeerSlot::PeerBackendStart{iid, spec.id, inst.builtin, WrapPlugin(p)});
        !s)
      return s;
  }
  SyncBackendRecord rec{iid, spec.transport_kind, p, spec, inst.image_files_as_images};
  if (spec.external_channels && deps_.channel_receiver) {
    // Set before Start, because a backend may begin to deliver as soon as it runs.
    if (auto* ra = dynamic_cast<plugin::ReceiverAware*>(p.get())) ra->SetReceiver(deps_.channel_receiver(iid, rec.changing));
  }
  if (!p->Start(ctx)) return Fail(Refuse(spec.id, "Start failed"));
  // Last, once the backend is known to run. If storing fails, Load fails as well and closes the
  // backend again.
  if (auto s = BindBackendInstances({*binding}); !s) return s;
  ls.new_backends.push_back(std::move(rec));
  return Ok();
}

// Tests the object for each capability in turn, so one plug-in can appear as processor, observer,
// actor and enricher at once. Results go into ls only; publishing is left to Load or
// StartPendingLua. It takes mu_ itself, so callers must not hold it.
void Registry::RegisterPlugin(const PluginInstance& inst, const std::shared_ptr<plugin::Plugin>& p,
                              const plugin::Spec& spec, LoadState& ls) {
  auto record = deps_.record_exec;
  runtime::Clock* clock = &clock_;
  if (auto* proc = dynamic_cast<plugin::Processor*>(p.get())) {
    auto pp = std::make_shared<PipelineProcessor>();
    pp->id = spec.id;
    pp->stage = spec.Stage();
    // No configured events means both processor events. A configured list is filtered instead, so
    // one naming only observer events leaves the processor with none.
    if (inst.events.empty()) pp->events = {std::string(kEventCaptured), std::string(kEventReceived)};
    else
      for (const auto& e : inst.events)
        if (IsProcessorEvent(e)) pp->events.push_back(e);
    pp->block_sync = BlocksSync(inst, pp->stage);
    pp->gate = std::make_shared<Gate>();
    // Built-in plug-ins are our own code, Lua plug-ins run under a sandbox
    // that polls the deadline, and the process host bounds each call by
    // its time limit itself (the plug-in's own slowness stays in its
    // process): all return at their deadline and are called in place.
    // Anything else gets a thread of its own so that one ignoring its
    // deadline cannot hold the clip longer than its budget.
    bool lua = dynamic_cast<luaplugin::LuaPlugin*>(p.get()) != nullptr;
    bool proxied = dynamic_cast<pluginproc::ProxyHolder*>(p.get()) != nullptr;
    pp->in_place = inst.builtin || lua || proxied;
    // Sandboxed calls nest on the machine stack; a caller's thread without
    // the room hands the call to the worker, which has it.
    if (lua) pp->min_stack = luavm::kSandboxMinStackBytes + (size_t{256} << 10);
    // Created even for in-place plug-ins, since a Lua call falls back to it when the caller's
    // stack is too small.
    pp->worker = std::make_shared<CallWorker>();
    std::string id = spec.id;
    // proc is a raw pointer into the object p owns; capturing p as well keeps it valid for as long
    // as any snapshot holds this processor.
    pp->process = [p, proc, record, clock, id](const runtime::Context& ctx, ProcessingContext& pc) -> Status {
      ProcessView view(pc);
      auto start = clock->Now();
      Status s = proc->Process(ctx, view);
      // Failed calls are timed and recorded as well, since the status is not looked at until it is
      // returned.
      if (record) record(id, clock->Now() - start);
      return s;
    };
    ls.processors.push_back(std::move(pp));
  }
  if (auto* obs = dynamic_cast<plugin::Observer*>(p.get())) {
    std::vector<std::string> events;
    if (inst.events.empty()) events = ObserverEventKinds();
    else
      for (const auto& e : inst.events)
        if (IsObserverEvent(e)) events.push_back(e);
    // The callback captures p next to the raw obs pointer for the same lifetime reason as the
    // processor above.
    ls.observers.push_back(std::make_shared<PipelineObserver>(
        spec.id, std::move(events),
        [p, obs](const runtime::Context& ctx, const plugin::Event& ev) { return obs->OnEvent(ctx, ev); }, clock_,
        deps_.observer_close_wait));
  }
  if (dynamic_cast<plugin::Actor*>(p.get()) != nullptr) {
    int order = 0;
    {
      base::MutexLock l(mu_);
      // Counts the published actions plus those gathered in this load: with 3 published and 2
      // gathered, the next actor gets order 5. All actions of one plug-in share that number.
      order = static_cast<int>(actions_->size());
    }
    order += static_cast<int>(ls.actions.size());
    for (auto& a : ActionsOf(p, spec, order)) ls.actions.push_back(std::move(a));
  }
  if (auto* en = dynamic_cast<plugin::Enricher*>(p.get()))
    ls.enrichers.push_back(std::make_shared<PipelineEnricher>(p, en, spec));
}

std::vector<PipelineAction> Registry::ActionsOf(const std::shared_ptr<plugin::Plugin>& p, const plugin::Spec& spec,
                                                int order) const {
  std::vector<PipelineAction> out;
  auto* actor = dynamic_cast<plugin::Actor*>(p.get());
  if (!actor) return out;
  auto record = deps_.record_exec;
  runtime::Clock* clock = &clock_;
  // One record shared by all actions of the plug-in, so its gate admits one of them at a time, not
  // one of each.
  auto ap = std::make_shared<ActionPlugin>(ActionPlugin{spec.id, std::make_shared<Gate>()});
  for (const auto& a : spec.actions) {
    PipelineAction pa;
    pa.plugin = ap;
    pa.plugin_order = order;
    // The export plug-in is singled out by ID; every other plug-in's actions have this flag off.
    pa.original_images = spec.id == "builtin.export";
    pa.id = a.id;
    pa.title = a.title;
    pa.icon = a.icon;
    pa.accepts = a.accepts;
    pa.effect = plugin::Effect(a);
    pa.placements = a.placements;
    pa.post_actions = a.post_actions;
    // An action that declares no follow-up gets an explicit "none", except for commit_text, whose
    // empty list is left for its consumers to interpret.
    if (pa.post_actions.empty() && pa.effect != "commit_text") pa.post_actions = {"none"};
    pa.cue = CloneActionCueSpec(a.cue);
    if (a.cue && a.cue->match && !a.cue->match->regex.empty()) {
      RE2::Options o;
      // RE2 logs pattern errors by default; this keeps a plug-in's bad pattern out of the host's
      // log.
      o.set_log_errors(false);
      pa.cue_regex = std::make_shared<const RE2>(a.cue->match->regex, o);
    }
    pa.timeout = std::chrono::milliseconds(a.timeout_ms);
    std::string id = spec.id;
    pa.run = [p, actor, record, clock, id](const runtime::Context& ctx, plugin::ActionContext& ac) -> Status {
      auto start = clock->Now();
      Status s = actor->Run(ctx, ac);
      if (record) record(id, clock->Now() - start);
      return s;
    };
    out.push_back(std::move(pa));
  }
  return out;
}

std::optional<plugin::ActionCueSpec> CloneActionCueSpec(const std::optional<plugin::ActionCueSpec>& c) {
  return c;  // every member is a value; the copy shares nothing
}

// Shuts down once; later calls return at the closed_ check. Taking start_mu_ first makes it wait
// for a restart or late script start in progress, so none can add a plug-in after the lists are
// taken.
void Registry::Close(const runtime::Context& ctx) {
  base::MutexLock start(start_mu_);
  std::vector<std::shared_ptr<PipelineObserver>> observers;
  std::vector<std::shared_ptr<plugin::Plugin>> plugins;
  {
    base::MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    // The lists are moved out so the plug-ins can be closed without mu_, which a plug-in's
    // shutdown may need if it leads back into the registry. clear() then puts the moved-from
    // vector into a definite empty state.
    observers = std::move(observers_);
    observers_.clear();
    plugins = std::move(plugins_);
    plugins_.clear();
  }
  // Observers stop before their plug-ins, so that event delivery ends before the objects receiving
  // it are closed.
  for (auto& o : observers) o->Close();
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) (void)(*it)->Close(ctx);
  base::MutexLock l(mu_);
  // Directory locks go last: another process may take a backend's directory only once the backend
  // here has been closed.
  inst_locks_.clear();
}

// Relaunches an external plug-in by instance ID. start_mu_ is held throughout so that Close waits,
// while mu_ covers only the lookup, so a slow relaunch does not block readers.
Status Registry::RestartPlugin(const runtime::Context& ctx, const std::string& id) {
  base::MutexLock start(start_mu_);
  std::shared_ptr<plugin::Plugin> p;
  {
    base::MutexLock l(mu_);
    if (closed_) return Fail(ErrClosed());
    auto it = instances_.find(id);
    if (it == instances_.end()) return Fail(NewErr(kNotFound, "no such plugin"));
    p = it->second;
  }
  // Only objects over the process host implement ProcessControl; built-in and Lua plug-ins fail
  // the cast.
  auto* proxy = dynamic_cast<ProcessControl*>(p.get());
  if (!proxy) return Fail(NewErr(kUnsupported, "this plugin runs inside the host and cannot be restarted"));
  auto s = proxy->Restart(ctx);
  if (s) return Ok();
  if (const Error* c = s.error().FindCoded(); c && c->code() == "invalid_state")
    return Fail(NewErr(kInvalidState, "the plugin is not unavailable"));
  // Checked before the general answer, so a caller that cancelled or timed out is told so and does
  // not see a start failure.
  if (auto e = ctx.Err()) return Fail(CtxErr(*e));
  return Fail(NewErr(kUnavailable, "the plugin did not start").WithCause(s.error()));
}

namespace {

// The answer of a failed reload, whether the plug-in was running or not.
Status ReloadFailure(const runtime::Context& ctx, const Error& err, const std::optional<Error>& commit_err) {
  // The caller's own commit error comes first and unchanged, then cancellation, then resource
  // limits. The last answer leaves out the script's error.
  if (commit_err) return Fail(*commit_err);
  if (auto e = ctx.Err()) return Fail(CtxErr(*e));
  if (err.Is(luaplugin::ErrResourceExhausted))
    return Fail(NewErr(kResourceExhausted, "the Lua plugin exceeded its limits"));
  return Fail(NewErr(kInvalidArgument, "the Lua plugin could not be reloaded"));
}

// Compares declared IDs, not instance IDs. For Lua plug-ins the two are equal, because LoadOne
// refuses a renamed one.
std::shared_ptr<plugin::Plugin> FindByID(const std::vector<std::shared_ptr<plugin::Plugin>>& plugins,
                                         const std::string& id) {
  for (const auto& q : plugins)
    if (q->GetSpec().id == id) return q;
  return nullptr;
}

// An instance's place in the load order; one not loaded comes after all.
size_t LoadIndex(const std::map<std::string, size_t>& order, const std::string& id) {
  auto it = order.find(id);
  return it == order.end() ? order.size() : it->second;
}

}  // namespace

// Reloads a running script in place, or starts one that is pending. The first lookup takes only
// mu_; the start path drops it, takes start_mu_ and looks again, because start_mu_ must be taken
// before mu_.
Status Registry::ReloadLua(const runtime::Context& ctx, const std::string& id, const std::string& source,
                           const plugin::Config& config, const std::function<Status()>& commit) {
  std::shared_ptr<plugin::Plugin> p;
  {
    base::MutexLock l(mu_);
    if (closed_) return Fail(ErrClosed());
    p = FindByID(plugins_, id);
  }
  if (!p) {
    // Not running: a Lua plug-in reported unavailable at load starts now.
    // Under the start lock, so that shutdown and a second reload of the
    // same plug-in wait for it.
    base::MutexLock start(start_mu_);
    PluginInstance inst;
    {
      base::MutexLock l(mu_);
      if (closed_) return Fail(ErrClosed());
      p = FindByID(plugins_, id);  // a reload that ran meanwhile started it
      if (!p) {
        auto it = pending_lua_.find(id);
        if (it == pending_lua_.end()) return Fail(NewErr(kNotFound, "no such plugin"));
        // Copied, not referenced: StartPendingLua runs without mu_ and erases this very entry when
        // it succeeds.
        inst = it->second;
      }
    }
    if (!p) return StartPendingLua(ctx, id, inst, source, config, commit);
  }
  auto* lp = dynamic_cast<luaplugin::LuaPlugin*>(p.get());
  if (!lp) return Fail(NewErr(kUnsupported, "this plugin is not a Lua plugin"));
  std::optional<Error> commit_err;
  std::function<Status()> wrapped;
  if (commit) {
    // Keeps the original commit error, which the reload may return in another form, so that
    // ReloadFailure can pass it on. The lambda refers to locals and must not outlive this call.
    wrapped = [&]() -> Status {
      auto s = commit();
      if (!s) commit_err = s.error();
      return s;
    };
  }
  auto s = lp->Reload(ctx, source, config, wrapped);
  if (s) return Ok();
  return ReloadFailure(ctx, s.error(), commit_err);
}

// Called by ReloadLua with start_mu_ held and mu_ free. If the script fails again, its pending and
// unavailable entries stay as they are, so another reload can be tried.
Status Registry::StartPendingLua(const runtime::Context& ctx, const std::string& id, const PluginInstance& inst,
                                 const std::string& source, const plugin::Config& config,
                                 const std::function<Status()>& commit) {
  std::shared_ptr<plugin::Plugin> p = Unwrap(inst.plugin);
  auto* lp = dynamic_cast<luaplugin::LuaPlugin*>(p.get());
  if (!lp) return Fail(NewErr(kUnsupported, "this plugin is not a Lua plugin"));
  std::optional<Error> commit_err;
  std::function<Status()> wrapped;
  if (commit) {
    wrapped = [&]() -> Status {
      auto s = commit();
      if (!s) commit_err = s.error();
      return s;
    };
  }
  // The presence of commit tells the two callers apart: configuring uses the new configuration, a
  // plain source reload the one saved with the instance.
  plugin::Config cfg = commit ? config : inst.config;
  if (cfg.is_null()) cfg = plugin::Config::object();
  // The plug-in keeps pointing at its host whether or not it starts, so the
  // registry keeps the host until it closes.
  auto host = NewHost(id);
  plugin::Host& h = *host;
  {
    base::MutexLock l(mu_);
    hosts_.push_back(std::move(host));
  }
  if (auto s = lp->Revive(ctx, h, source, cfg, wrapped); !s) return ReloadFailure(ctx, s.error(), commit_err);

  LoadState ls;
  plugin::Spec spec = p->GetSpec();
  // Must come before the lock below, since RegisterPlugin takes mu_ to number the actions.
  RegisterPlugin(inst, p, spec, ls);
  // Held to the end, so the script leaves the pending state and appears in the lists in one step.
  base::MutexLock l(mu_);
  instances_.insert_or_assign(id, p);
  plugins_.push_back(p);
  pending_lua_.erase(id);
  unavailable_.erase(id);
  if (!ls.processors.empty()) {
    // The processor takes the place its instance's load order gives it,
    // guards still ahead of every other stage.
    auto procs = *processors_;
    // Take guards at load positions 0 and 3, then an annotator at 1. A new guard with position 2
    // goes in front of guard 3; a new annotator with position 2 passes both guards and annotator 1
    // and lands at the end.
    for (auto& np : ls.processors) {
      bool guard = np->stage == "guard";
      size_t mine = LoadIndex(load_order_, np->id);
      auto at = procs.begin();
      while (at != procs.end()) {
        bool g = (*at)->stage == "guard";
        // A new guard never passes the first non-guard, whatever its load position.
        if (guard && !g) break;
        if (g == guard && LoadIndex(load_order_, (*at)->id) > mine) break;
        ++at;
      }
      procs.insert(at, std::move(np));
    }
    processors_ = std::make_shared<const std::vector<std::shared_ptr<const PipelineProcessor>>>(std::move(procs));
  }
  if (!ls.actions.empty()) {
    // Copied and swapped, because callers of Actions() may still be reading the old list. Unlike
    // processors, late actions go to the end, matching the order number they were given.
    auto acts = *actions_;
    for (auto& a : ls.actions) acts.push_back(std::move(a));
    actions_ = std::make_shared<const std::vector<PipelineAction>>(std::move(acts));
  }
  for (auto& o : ls.observers) observers_.push_back(std::move(o));
  for (auto& e : ls.enrichers) enrichers_.push_back(std::move(e));
  return Ok();
}

// Passes no commit, so a pending script starts with the configuration it was loaded with.
Status Registry::ReloadLuaPlugin(const runtime::Context& ctx, const std::string& id, const std::string& source) {
  return ReloadLua(ctx, id, source, plugin::Config(), nullptr);
}

Status Registry::ConfigureLuaPlugin(const runtime::Context& ctx, const std::string& id, const plugin::Config& config,
                                    const std::function<Status()>& commit) {
  // Required because ReloadLua and StartPendingLua tell a configuration change from a source
  // reload by it; without one, a pending script would start with its old configuration.
  if (!commit) return Fail(NewErr(kInvalidArgument, "configuration commit is required"));
  return ReloadLua(ctx, id, "", config, commit);
}

void Registry::NotifyItems(std::string_view kind, const std::vector<std::string>& item_ids) {
  std::vector<std::shared_ptr<PipelineObserver>> observers;
  {
    base::MutexLock l(mu_);
    // Copied so events are offered without mu_; the shared pointers keep the observers alive if
    // Close empties the list meanwhile.
    observers = observers_;
  }
  if (observers.empty() || item_ids.empty()) return;
  // Read once, so all events of one call carry the same time.
  int64_t now = clock_.NowMs();
  for (const auto& o : observers) {
    if (!o->Wants(kind)) continue;
    for (const auto& id : item_ids) (void)o->Offer(plugin::Event{std::string(kind), id, now});
  }
}

Result<ProcessedContent> Registry::ProcessContent(const runtime::Context& ctx, const std::string& event,
                                                  ContentObject* content, const PipelineOrigin& origin) {
  std::shared_ptr<const std::vector<std::shared_ptr<const PipelineProcessor>>> procs;
  {
    base::MutexLock l(mu_);
    // Fixes the processor list for this clip: a script that starts meanwhile takes part from the
    // next call on.
    procs = processors_;
  }
  PipelineEnv env{deps_.instance_id, &clock_, deps_.diagnostic};
  return registry::ProcessContent(ctx, env, event, content, origin, *procs);
}

std::vector<CueAction> Registry::MatchCueActions(const CueMatchInput& in) {
  return registry::MatchCueActions(*Actions(), in);
}

// Tells the host which actions fit a stored item. Nothing is sent without a callback, for items
// that came from an action, or while cues are switched off.
void Registry::PublishCue(const std::string& history_id, const ProcessedContent& pc) {
  if (!deps_.on_cue_match) return;
  if (pc.item.origin.kind == "action") return;
  if (deps_.cue_enabled && !deps_.cue_enabled()) return;
  // Uses the first source that gives a size: the sum of the content parts, then the recorded size,
  // then the text length. Parts of 300 and 200 bytes give 500; with no parts and no recorded size,
  // "abc" gives 3.
  int64_t size = 0;
  if (pc.content)
    for (const auto& p : pc.content->Parts()) size += p.size;
  if (size == 0) size = pc.size_bytes;
  if (size == 0) size = static_cast<int64_t>(pc.item.text.size());
  CueMatchInput in{pc.item.origin.kind, pc.item.type, pc.policy.tags, pc.item.text.str(), size, pc.item.formats};
  CueMatch m{history_id, pc.item.origin.kind, pc.item.type, pc.policy.tags, MatchCueActions(in)};
  // Sent even when no action matched, so the host may receive an empty action list.
  deps_.on_cue_match(m);
}

std::vector<std::shared_ptr<const PipelineProcessor>> Registry::Processors() const {
  base::MutexLock l(mu_);
  return *processors_;
}
std::shared_ptr<const std::vector<PipelineAction>> Registry::Actions() const {
  base::MutexLock l(mu_);
  return actions_;
}
std::vector<std::string> Registry::EnricherIDs() const {
  base::MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& e : enrichers_) out.push_back(e->id());
  return out;
}

std::shared_ptr<PipelineEnricher> Registry::FindEnricher(const std::string& id) const {
  base::MutexLock l(mu_);
  for (const auto& e : enrichers_)
    if (e->id() == id) return e;
  return nullptr;
}

// Matching happens under mu_ but queuing after it is released, because the scheduler's own
// callback takes mu_ in FindEnricher.
void Registry::EnqueueCommitEnrichment(int64_t audit_gen, const std::string& history_id, const std::string& item_type,
                                       const std::vector<std::string>& tags) {
  std::vector<EnrichTask> tasks;
  {
    base::MutexLock l(mu_);
    for (const auto& e : enrichers_)
      if (e->Matches(item_type, tags, "on_commit"))
        tasks.push_back(EnrichTask{history_id, e->id(), "on_commit", false, audit_gen});
  }
  for (auto& t : tasks) sched_.Enqueue(std::move(t), false);
}

// Queues enrichment of one stored item, by one enricher or, with an empty plugin_id, by all that
// match. Ok means the request was accepted, not that enrichment has finished.
Status Registry::EnrichHistory(const std::string& history_id, const std::string& plugin_id, bool force) {
  if (history_id.empty()) return Fail(NewErr(kInvalidArgument, "history ID is required"));
  if (!Running()) return Fail(NewErr(kInvalidState, "the engine is not running"));
  if (deps_.runtime_suspended && deps_.runtime_suspended())
    return Fail(NewErr(kSuspended, "the host suspended networking"));
  std::vector<std::shared_ptr<PipelineEnricher>> enrichers;
  {
    base::MutexLock l(mu_);
    enrichers = enrichers_;
  }
  if (!deps_.enrichment) return Fail(NewErr(kUnavailable, "the history database failed").WithRetry(true));
  auto hist = deps_.enrichment->GetHistory(history_id);
  if (!hist) return Fail(hist.error());
  std::string trigger = force ? "manual" : "on_demand";
  int64_t gen = deps_.audit_generation ? deps_.audit_generation() : 0;
  bool found = false;
  for (const auto& e : enrichers) {
    if (!plugin_id.empty() && e->id() != plugin_id) continue;
    // Set before matching, so a registered enricher that does not handle this item gives Ok with
    // nothing queued; only an unknown ID gives kNotFound.
    found = true;
    if (e->Matches(hist->kind, hist->tags, trigger))
      sched_.Enqueue(EnrichTask{history_id, e->id(), trigger, force, gen}, true);
  }
  if (!plugin_id.empty() && !found) return Fail(NewErr(kNotFound, "no such enricher plugin"));
  return Ok();
}

// Returns indices into keys, not the keys, ordered by enricher registration. With enrichers x, y
// and keys (z,a), (y,b), (x,c), the ranks are 2, 1, 0 and the result is 2, 1, 0.
std::vector<size_t> Registry::AnnotationOrder(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::map<std::string, size_t> pos;
  {
    base::MutexLock l(mu_);
    for (size_t i = 0; i < enrichers_.size(); ++i) pos.emplace(enrichers_[i]->id(), i);
  }
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto rank = [&](const std::string& id) {
    auto it = pos.find(id);
    // Plug-ins that are not registered share the rank after the last enricher, so their
    // annotations come at the end, sorted by ID and then by the second part of the key.
    return it == pos.end() ? pos.size() : it->second;
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto& [pa, ta] = keys[a];
    const auto& [pb, tb] = keys[b];
    size_t ra = rank(pa), rb = rank(pb);
    if (ra != rb) return ra < rb;
    if (pa != pb) return pa < pb;  // two unregistered plug-ins
    return ta < tb;
  });
  return order;
}

std::vector<std::string> Registry::ObserverIDs() const {
  base::MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& o : observers_) out.push_back(o->id());
  return out;
}
std::vector<SyncBackendRecord> Registry::SyncBackends() const {
  base::MutexLock l(mu_);
  return sync_backends_;
}
// Lists declared IDs, which for an external backend can differ from the instance ID that
// RestartPlugin expects.
std::vector<std::string> Registry::StartedIDs() const {
  base::MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& p : plugins_) out.push_back(p->GetSpec().id);
  return out;
}
// Returned as a copy, since a successful reload erases entries from the original.
std::map<std::string, Error> Registry::Unavailable() const {
  base::MutexLock l(mu_);
  return unavailable_;
}

}  // namespace kivo::engine::registry
