// Live start, stop and replacement of external plug-ins (Registry methods).
#include <algorithm>

#include "engine/registry/process_plugin.h"
#include "engine/registry/refusal.h"
#include "engine/registry/registry.h"
#include "engine/registry/declaration_check.h"

namespace kivo::engine::registry {
namespace {

bool LiveChangeable(const plugin::Spec& s) {
  if (s.capabilities == std::vector<std::string>{"sync_backend"})
    return s.external_channels && s.transport_kind == "object_store";
  return !s.capabilities.empty() && std::all_of(s.capabilities.begin(), s.capabilities.end(), [](const auto& c) {
    return c == "action" || c == "enricher";
  });
}

bool LiveInstance(const PluginInstance& inst) {
  return inst.process && !inst.plugin && !inst.builtin && !inst.disabled && LiveChangeable(inst.process->spec);
}

// Closing must finish even when the caller's context has ended.
void CloseQuietly(const std::shared_ptr<plugin::Plugin>& p) {
  if (p) (void)p->Close(runtime::Context::Background());
}

}  // namespace

struct Registry::Replacement {
  std::string id;
  std::shared_ptr<plugin::Plugin> old, next;
  std::optional<SyncBackendRecord> old_backend, next_backend;
  pluginproc::ProcSpec old_spec;
  pluginproc::Options old_options;
  plugin::Config old_config, new_config;
  bool image_files_as_images = false;
  std::optional<store::BackendInstance> binding;
};

Result<std::optional<SyncBackendRecord>> Registry::StartExternalProcess(const runtime::Context& ctx,
                                                                        const std::string& id,
                                                                        const std::shared_ptr<plugin::Plugin>& p,
                                                                        const plugin::Config& config,
                                                                        bool image_files) {
  plugin::Host* host = nullptr;
  {
    // Kept for the registry's life: a plug-in that failed may still post.
    base::MutexLock l(mu_);
    hosts_.push_back(NewHost(id));
    host = hosts_.back().get();
  }
  // The process host's failures carry its own words and the protocol's
  // codes only (never text of the plug-in's), so they go along as the
  // cause, for the service's log; the refusal's text stays the same.
  if (auto st = p->Init(ctx, *host, config.is_null() ? plugin::Config::object() : config); !st)
    return Fail(NewErr(kUnavailable, "plugin initialization failed").WithCause(st.error()));
  plugin::Spec spec = p->GetSpec();
  std::optional<SyncBackendRecord> backend;
  if (spec.external_channels) {
    backend = SyncBackendRecord{id, spec.transport_kind, p, spec, image_files};
    backend->changing->store(true);
  }
  if (auto st = p->Start(ctx); !st) return Fail(NewErr(kUnavailable, "plugin startup failed").WithCause(st.error()));
  return backend;
}

Status Registry::StartExternalPlugin(const runtime::Context& ctx, const BackendSyncPolicy& policy,
                                     const std::function<Status()>& commit, const PluginInstance& in) {
  base::MutexLock start(start_mu_);
  {
    base::MutexLock l(mu_);
    if (closed_) return Fail(ErrClosed());
  }
  if (!LiveInstance(in) || !commit) return Fail(NewErr(kUnsupported, "this plugin cannot be started live"));
  PluginInstance inst = in;
  const plugin::Spec& pspec = inst.process->spec;
  std::string id = InstanceID(inst);
  bool channel = pspec.external_channels;
  if (!ValidPluginIDForm(id) || id.starts_with("builtin.") || (!channel && id != pspec.id))
    return Fail(Refuse(id, "invalid instance ID"));
  bool running = Running(), taken = false, full = false;
  {
    base::MutexLock l(mu_);
    taken = instances_.contains(id) ||
            std::any_of(sync_backends_.begin(), sync_backends_.end(), [&](const auto& b) { return b.id == id; });
    full = channel && static_cast<int>(sync_backends_.size()) >= deps_.max_sync_backends;
  }
  if (!running) return Fail(NewErr(kInvalidState, "the engine is not running"));
  if (taken) return Fail(NewErr(kConflict, "the plugin is already active"));
  if (full) return Fail(NewErr(kLimitExceeded, "too many sync backends are enabled"));
  std::string dir = inst.process->dir;
  std::optional<DirLock> lock;
  if (channel) {
    if (!dir.empty()) return Fail(Refuse(pspec.id, "the engine owns a backend's directory"));
    auto d = OpenInstanceDir(deps_.data_dir, id);
    if (!d) {
      if (d.error().Is(kDataDirLocked))
        return Fail(NewErr(kInUse, "the backend instance is used by another process").WithCause(d.error()));
      return Fail(NewErr(kUnavailable, "cannot prepare the backend directory").WithCause(d.error()));
    }
    dir = d->path;
    lock = std::move(d->lock);
  }
  const PluginProcess& pr = *inst.process;
  auto p = NewProcess(pluginproc::ProcSpec{pr.path, pr.sha256, pr.args, pr.env, dir, pr.spec, inst.events}, pr.options);
  InstanceFacts facts{p.get(), true, inst.image_files_as_images, inst.events, false};
  if (auto s = ValidateSpec(p->GetSpec(), facts); !s) return s;
  // From here every failure closes the plug-in; the lock goes with `lock`.
  auto fail = [&](Error e) -> Status {
    CloseQuietly(p);
    return Fail(std::move(e));
  };
  auto backend = StartExternalProcess(ctx, id, p, inst.config, inst.image_files_as_images);
  if (!backend) return fail(backend.error());
  if (auto e = ctx.Err()) return fail(CtxErr(*e));
  if (auto s = commit(); !s) return fail(s.error());
  plugin::Spec spec = p->GetSpec();
  if (channel) {
    auto b = BackendInstanceBinding(id, spec.id, inst.config);
    if (!b) return fail(b.error());
    if (auto s = BindBackendInstances({*b}); !s) return fail(s.error());
  }
  if (!Running()) return fail(NewErr(kInvalidState, "the engine is stopping"));
  std::vector<PipelineAction> new_actions;
  {
    base::MutexLock l(mu_);
    new_actions = ActionsOf(p, spec, static_cast<int>(actions_->size()));
  }
  {
    base::MutexLock l(mu_);
    plugins_.push_back(p);
    instances_.insert_or_assign(id, p);
    unavailable_.erase(id);
    if (channel) {
      inst_locks_.insert_or_assign(id, std::move(*lock));
      (*backend)->changing->store(false);
      sync_backends_.push_back(**backend);
    } else {
      if (!new_actions.empty()) {
        auto next = std::make_shared<std::vector<PipelineAction>>(*actions_);
        for (auto& a : new_actions) next->push_back(std::move(a));
        actions_ = std::move(next);
      }
      if (auto* en = dynamic_cast<plugin::Enricher*>(p.get()))
        enrichers_.push_back(std::make_shared<PipelineEnricher>(p, en, spec));
    }
  }
  if (channel) {
    if (deps_.set_backend_policy) deps_.set_backend_policy(id, policy);
    Publish({"settings", "capabilities", "devices"});
  } else {
    Publish({"capabilities"});
  }
  return Ok();
}

void Registry::RemovePluginLocked(const std::string& id, const std::shared_ptr<plugin::Plugin>& p) {
  std::erase(plugins_, p);
  if (auto it = instances_.find(id); it != instances_.end() && it->second == p) instances_.erase(it);
  auto next = std::make_shared<std::vector<PipelineAction>>();
  for (const auto& a : *actions_)
    if (a.plugin->id != id) next->push_back(a);
  actions_ = std::move(next);
  std::erase_if(enrichers_, [&](const auto& e) { return e->id() == id; });
}

Status Registry::StopExternalPlugin(const runtime::Context& ctx, const std::string& id,
                                    const std::function<Status()>& commit) {
  base::MutexLock start(start_mu_);
  {
    base::MutexLock l(mu_);
    if (closed_) return Fail(ErrClosed());
  }
  if (!commit) return Fail(NewErr(kInvalidArgument, "a configuration commit is required"));
  std::shared_ptr<plugin::Plugin> p;
  {
    base::MutexLock l(mu_);
    if (auto it = instances_.find(id); it != instances_.end()) p = it->second;
  }
  if (!Running()) return Fail(NewErr(kInvalidState, "the engine is not running"));
  if (!p) return Fail(NewErr(kNotFound, "the plugin is not active"));
  plugin::Spec spec = p->GetSpec();
  if (!dynamic_cast<ProcessControl*>(p.get()) || !LiveChangeable(spec))
    return Fail(NewErr(kUnsupported, "this plugin cannot be stopped live"));
  if (auto e = ctx.Err()) return Fail(CtxErr(*e));
  if (auto s = commit(); !s) return s;
  if (spec.external_channels) {
    base::MutexLock l(mu_);
    for (auto& b : sync_backends_)
      if (b.id == id) b.changing->store(true);
  }
  if (auto en = FindEnricher(id)) en->CancelAll();
  CloseQuietly(p);
  std::optional<DirLock> lock;
  {
    base::MutexLock l(mu_);
    RemovePluginLocked(id, p);
    if (spec.external_channels) {
      std::erase_if(sync_backends_, [&](const auto& b) { return b.id == id; });
      if (auto it = inst_locks_.find(id); it != inst_locks_.end()) {
        lock = std::move(it->second);
        inst_locks_.erase(it);
      }
    }
  }
  if (spec.external_channels) {
    if (deps_.set_backend_policy) deps_.set_backend_policy(id, std::nullopt);
    Publish({"settings", "capabilities", "devices"});
  } else {
    Publish({"capabilities"});
  }
  if (lock) (void)lock->Release();
  return Ok();
}

void Registry::PublishReplacements(std::vector<Replacement>& entries) {
  if (entries.empty()) return;
  {
    base::MutexLock l(mu_);
    for (auto& r : entries) {
      std::replace(plugins_.begin(), plugins_.end(), r.old, r.next);
      instances_.insert_or_assign(r.id, r.next);
      if (r.next_backend) {
        r.next_backend->changing->store(false);
        for (auto& b : sync_backends_)
          if (b.id == r.id) b = *r.next_backend;
        continue;
      }
      plugin::Spec spec = r.next->GetSpec();
      auto next = std::make_shared<std::vector<PipelineAction>>();
      for (const auto& a : *actions_)
        if (a.plugin->id != r.id) next->push_back(a);
      int order = static_cast<int>(next->size());
      for (auto& a : ActionsOf(r.next, spec, order)) next->push_back(std::move(a));
      actions_ = std::move(next);
      std::erase_if(enrichers_, [&](const auto& e) { return e->id() == r.id; });
      if (auto* en = dynamic_cast<plugin::Enricher*>(r.next.get()))
        enrichers_.push_back(std::make_shared<PipelineEnricher>(r.next, en, spec));
    }
  }
  Publish({"capabilities", "devices"});
}

Status Registry::ReplaceExternalPlugins(const runtime::Context& ctx, const std::vector<PluginInstance>& instances,
                                        const std::function<Status()>& commit) {
  base::MutexLock start(start_mu_);
  {
    base::MutexLock l(mu_);
    if (closed_) return Fail(ErrClosed());
  }
  if (instances.empty() || !commit)
    return Fail(NewErr(kInvalidArgument, "plugin replacements and an installation commit are required"));
  if (!Running()) return Fail(NewErr(kInvalidState, "the engine is not running"));
  std::vector<Replacement> entries;
  std::set<std::string> ids;
  for (const auto& inst : instances) {
    if (!LiveInstance(inst) || !inst.process->dir.empty())
      return Fail(NewErr(kUnsupported, "this plugin cannot be updated live"));
    std::string id = InstanceID(inst);
    if (!ids.insert(id).second || inst.process->spec.id != instances[0].process->spec.id)
      return Fail(NewErr(kInvalidArgument, "replacements must name distinct instances of one implementation"));
    std::shared_ptr<plugin::Plugin> old;
    std::optional<SyncBackendRecord> old_backend;
    {
      base::MutexLock l(mu_);
      if (auto it = instances_.find(id); it != instances_.end()) old = it->second;
      for (const auto& b : sync_backends_)
        if (b.id == id) old_backend = b;
    }
    auto* ctl = old ? dynamic_cast<ProcessControl*>(old.get()) : nullptr;
    if (!ctl || old->GetSpec().id != inst.process->spec.id || !LiveChangeable(old->GetSpec()) ||
        old->GetSpec().external_channels != inst.process->spec.external_channels)
      return Fail(NewErr(kConflict, "the running plugin cannot be replaced by this version"));
    Replacement r;
    r.id = id;
    r.old = old;
    r.old_spec = ctl->ReplacementSpec();
    r.old_options = ctl->ReplacementOptions();
    r.old_config = ctl->ReplacementConfig();
    r.new_config = inst.config;
    r.image_files_as_images = inst.image_files_as_images;
    const PluginProcess& pr = *inst.process;
    r.next = NewProcess(pluginproc::ProcSpec{pr.path, pr.sha256, pr.args, pr.env, r.old_spec.dir, pr.spec, inst.events},
                        pr.options);
    InstanceFacts facts{r.next.get(), true, inst.image_files_as_images, inst.events, false};
    if (auto s = ValidateSpec(r.next->GetSpec(), facts); !s) return s;
    if (inst.process->spec.external_channels) {
      if (!old_backend) return Fail(NewErr(kConflict, "the running external backend is missing"));
      r.old_backend = old_backend;
      auto b = BackendInstanceBinding(id, inst.process->spec.id, inst.config);
      if (!b) return Fail(b.error());
      r.binding = *b;
    }
    entries.push_back(std::move(r));
  }
  if (auto e = ctx.Err()) return Fail(CtxErr(*e));
  for (auto& r : entries) {
    if (r.old_backend) r.old_backend->changing->store(true);
    if (auto en = FindEnricher(r.id)) en->CancelAll();
    CloseQuietly(r.old);
  }
  Status result = [&]() -> Status {
    for (auto& r : entries) {
      auto b = StartExternalProcess(ctx, r.id, r.next, r.new_config, r.image_files_as_images);
      if (!b) return Fail(b.error());
      r.next_backend = *b;
    }
    if (auto e = ctx.Err()) return Fail(CtxErr(*e));
    for (auto& r : entries) {
      auto* ctl = dynamic_cast<ProcessControl*>(r.next.get());
      if (!ctl || ctl->RuntimeStatus() != "running")
        return Fail(NewErr(kUnavailable, "the replacement plugin stopped during startup"));
    }
    if (auto s = commit(); !s) return s;
    std::vector<store::BackendInstance> bindings;
    for (auto& r : entries)
      if (r.binding) bindings.push_back(*r.binding);
    return BindBackendInstances(bindings);
  }();
  if (result) {
    PublishReplacements(entries);
    return Ok();
  }
  // Roll back: the previous versions come back as they ran.
  for (auto& r : entries) CloseQuietly(r.next);
  std::vector<Replacement> restarted;
  for (auto& r : entries) {
    auto again = NewProcess(r.old_spec, r.old_options);
    bool image_files = r.old_backend ? r.old_backend->image_files_as_images : false;
    auto b = StartExternalProcess(runtime::Context::Background(), r.id, again, r.old_config, image_files);
    if (!b) {
      CloseQuietly(again);
      Error e = NewErr(kUnavailable, "plugin update failed and the previous process could not restart");
      result = Fail(e);
      // A closed plug-in must not stay registered: nothing could call it
      // and nothing would tell the user. It leaves the registry and is
      // reported unavailable until the next change.
      base::MutexLock l(mu_);
      RemovePluginLocked(r.id, r.old);
      std::erase_if(sync_backends_, [&](const auto& sb) { return sb.id == r.id; });
      unavailable_.insert_or_assign(r.id, e);
      continue;
    }
    r.next = again;
    r.next_backend = *b;
    restarted.push_back(std::move(r));
  }
  PublishReplacements(restarted);
  return result;
}

}  // namespace kivo::engine::registry
