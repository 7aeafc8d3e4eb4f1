#include "app/service/internal/host/node.h"
#include "app/service/internal/host/received_placement.h"
#include "app/service/internal/host/staging_journal.h"
#include "app/service/internal/server/reply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "app/service/internal/host/cloud_relay.h"
#include "app/service/internal/host/cloud_session.h"
#include "app/service/internal/host/engine_tracer.h"
#include "app/service/internal/host/local_content.h"
#include "app/service/internal/host/memory_release.h"
#include "app/service/internal/host/node_plugins_util.h"
#include "engine/components/real_slots.h"
#include "engine/hooks.h"
#include "engine/relay_auth.h"
#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/localconfig/derived.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::host {
namespace {

// The engine records the phases of its opening (store, history, identity,
// plug-ins, cache, clean-up) through this, into the service's start-up log.
class StartupPhasesOf final : public engine::StartupPhases {
 public:
  explicit StartupPhasesOf(std::shared_ptr<observability::StartupLog> log) : log_(std::move(log)) {}
  std::function<void(const std::optional<Error>&)> Begin(std::string_view name) override {
    return observability::Phase(log_, name);
  }

 private:
  std::shared_ptr<observability::StartupLog> log_;
};

// The engine's structured records go to the service's log, beside the
// host's own. The diagnostics outlive the engine (the node closes the
// engine first).
class EngineLog final : public engine::Logger {
 public:
  explicit EngineLog(host::Diagnostics& d) : d_(d) {}
  void Log(engine::LogLevel level, std::string_view message, std::span<const engine::LogAttr> attrs) override {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& a : attrs) {
      std::string v;
      if (const auto* s = std::get_if<std::string>(&a.value)) {
        v = *s;
      } else if (const auto* i = std::get_if<int64_t>(&a.value)) {
        v = std::to_string(*i);
      } else {
        v = std::get<bool>(a.value) ? "true" : "false";
      }
      fields.emplace_back(a.key, std::move(v));
    }
    d_.Log(LevelName(level), message, fields);
  }

 private:
  static std::string_view LevelName(engine::LogLevel l) {
    switch (l) {
      case engine::LogLevel::kDebug: return "DEBUG";
      case engine::LogLevel::kInfo: return "INFO";
      case engine::LogLevel::kWarn: return "WARN";
      case engine::LogLevel::kError: return "ERROR";
    }
    return "INFO";
  }
  host::Diagnostics& d_;
};

constexpr const char* kBuiltinIDs[] = {"builtin.nettrell", "builtin.security", "builtin.classify", "builtin.preview",
                                       "builtin.export"};

servicelifecycle::Instance DefaultInstance(const std::string& dir) {
  servicelifecycle::Instance in;
  in.id = cryptoutil::RandHex(12) + cryptoutil::RandHex(12).substr(0, 8);
  in.pid = ::getpid();
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  if (ec) p = dir;
  auto canon = std::filesystem::canonical(p, ec);
  in.directory = ec ? p.string() : canon.string();
  in.mode = std::string(servicelifecycle::kModeStandalone);
  return in;
}


// The cloud relay controller as the engine's official relay provider:
// relay clients take their keys from it, and with no relay URL set the
// engine's relay follows its trusted directory (fleet mode).
class EngineRelayAuth final : public engine::OfficialRelayAuthProvider {
 public:
  explicit EngineRelayAuth(std::shared_ptr<CloudRelayController> c) : c_(std::move(c)) {}
  std::optional<std::string> AccessKey(std::string_view origin) override { return c_->AccessKey(std::string(origin)); }
  bool OnUnauthorized(const runtime::Context& ctx, std::string_view origin, std::string_view rejected) override {
    return c_->OnUnauthorized(ctx, std::string(origin), std::string(rejected));
  }
  void EnsureDrainingRelayOrigin(const runtime::Context& ctx, std::string_view origin) override {
    c_->EnsureDrainingRelayOrigin(ctx, std::string(origin));
  }
  bool EnsureRelayOrigin(const runtime::Context& ctx, std::string_view origin) override {
    return c_->EnsureRelayOrigin(ctx, std::string(origin));
  }
  engine::RelayDirectoryAnswer RelayDirectory(const runtime::Context& ctx, bool refresh) override {
    auto d = c_->RelayDirectory(ctx, refresh);
    return {std::move(d.recommended), std::move(d.trusted), d.ok};
  }

 private:
  const std::shared_ptr<CloudRelayController> c_;
};

}  // namespace

std::vector<BuiltinChoice> BuiltinPlugins(const localconfig::Config& c) {
  std::vector<BuiltinChoice> out;
  for (const char* id : kBuiltinIDs) {
    if (!localconfig::PluginEnabled(c, id)) continue;
    BuiltinChoice b{id, {}, true};
    std::string_view sid(id);
    // The guard always keeps a clip from syncing when it fails or runs out
    // of time: a secret it could not check must not leave the device.
    if (sid == "builtin.security" || sid == "builtin.classify")
      b.on_error = localconfig::ProcessorSettings(c, id).on_error;
    if (sid == "builtin.classify") b.builtin_mark = false;
    out.push_back(std::move(b));
  }
  return out;
}

engine::Settings ToSettings(const localconfig::Config& c) {
  engine::Settings s = localconfig::Settings(c);
  auto trimmed = [](const char* name) {
    const char* v = std::getenv(name);
    std::string t = v ? v : "";
    size_t b = t.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return std::string();
    size_t e = t.find_last_not_of(" \t\r\n\v\f");
    return t.substr(b, e - b + 1);
  };
  if (s.rendezvous_url.empty()) {
    const char* v = std::getenv("KIVO_RENDEZVOUS_URL");
    s.rendezvous_url = v ? v : "";
  }
  if (s.sync.relay.url.empty()) s.sync.relay.url = trimmed("KIVO_RELAY_URL");
  if (s.sync.relay.access_key.empty()) s.sync.relay.access_key = trimmed("KIVO_RELAY_ACCESS_KEY");
  return s;
}

Node::Node(Options opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : runtime::SystemClock()),
      cfg_(opts_.settings),
      service_info_(opts_.service_info),
      nb_(WithLeastForms(withEngineSubmissions(opts_.neighbours))),
      pump_events_(std::make_shared<engine::EventFilter>()),
      hub_(clock_, [this](bool listening) { pumpListening(listening); }),
      wake_(clock_, [this] { runNetworkChanged(); }),
      submissions_(std::make_unique<Submissions>(nb_.submissions, clock_,
                                                 [this](const std::string& info) { hub_.Emit("sent", "", info); })),
      transfers_(std::make_unique<Transfers>(nb_.transfers, clock_, transferHooks())) {
  pumpListening(false);
  if (!opts_.neighbours.relay) {
    CloudRelayController::Hooks h;
    h.push_settings = [this] { return pushSettings(runtime::Context::Background()); };
    // Before Open built the engine there is no relay loop to wake.
    h.notify_relay_auth = [this] {
      if (e_) e_->NotifyRelayAuthChanged();
    };
    h.emit_config = [this](const std::string& info) { hub_.Emit("config", "", info); };
    h.warn = [this](std::string_view event) {
      if (diagnostics_) diagnostics_->Log("WARN", event);
    };
    // The revocation hook reaches the controller made with the manager.
    auto target = std::make_shared<std::atomic<CloudRelayController*>>(nullptr);
    auto cloud = cloudauth::NewManager(
        opts_.dir, nullptr, &clock_, [cfg = cfg_] { return cfg->Current().device_name; },
        [target] {
          if (auto* ctl = target->load()) ctl->HandleAuthoritativeRevocation();
        });
    auto ctl = std::make_shared<CloudRelayController>(cfg_, NewCloudSession(std::move(cloud), clock_), std::move(h),
                                                      clock_);
    target->store(ctl.get());
    nb_.relay = std::move(ctl);
  }
}

bool Node::Offers(server::OptionalSet set) const {
  using server::OptionalSet;
  switch (set) {
    // --- service ---
    case OptionalSet::kNotifyNetworkChanged:
    case OptionalSet::kRefreshConnections:
    case OptionalSet::kAfterConfigReplace:
    case OptionalSet::kConfigState:
    case OptionalSet::kFileCacheState:
    // --- history ---
    case OptionalSet::kListHistoryTags:
    case OptionalSet::kRestoreHistory:
    case OptionalSet::kHistorySearch:
    case OptionalSet::kHistoryAnnotation:
    // --- devices ---
    case OptionalSet::kPairVia:
    case OptionalSet::kNewCodeVia:
    case OptionalSet::kJoinVia:
    case OptionalSet::kExportTicketVia:
    case OptionalSet::kSyncBackends:
    case OptionalSet::kRenamePeer:
    case OptionalSet::kUnpairAt:
    case OptionalSet::kAddChannel:
    case OptionalSet::kPairChannel:
    case OptionalSet::kBindings:
    // --- headless (history's action runs go with it) ---
    case OptionalSet::kHeadlessBackend:
    case OptionalSet::kOperationsLister:
    case OptionalSet::kCancelSubmission:
    case OptionalSet::kReceiveDiscarder:
    case OptionalSet::kTransferBackend:
    // --- audit ---
    case OptionalSet::kAudit:
    case OptionalSet::kAuditManagement:
    case OptionalSet::kAuditPerf:
    // --- plug-ins ---
    case OptionalSet::kPlugins:
    case OptionalSet::kCreatePluginInstance:
    case OptionalSet::kPluginMarketplace:
    case OptionalSet::kInstallPlugin:
    case OptionalSet::kStartPlugin:
    case OptionalSet::kStopPlugin:
    case OptionalSet::kUninstallPlugin:
    case OptionalSet::kRollbackPlugin:
      return true;
    default:
      // Capture blocks, history restore, and the
      // desktop bridge are not served by this node.
      return false;
  }
}

Node::~Node() {
  wake_.Stop();
  {
    base::MutexLock l(run_mu_);
    if (cancel_) cancel_();
  }
  std::vector<std::thread> tasks;
  {
    base::MutexLock l(run_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

void Node::logf(std::string_view) {
  // The text may name things a log must not keep; the record says only
  // that something failed.
  if (diagnostics_) diagnostics_->Log("ERROR", "host.failed", {{"code", "internal"}});
}

namespace {

// Policies may only name sync backends the engine is given: a configured
// backend whose plug-in is not part of this process is left out here,
// and the push after start fills the policies of the backends it has.
void KeepPoliciesOfLoadedBackends(engine::Options& eo, std::set<std::string> loaded) {
  for (const auto& p : eo.plugins)
    if (!p.id.empty()) loaded.insert(p.id);
  for (auto it = eo.settings.backend_policies.begin(); it != eo.settings.backend_policies.end();) {
    if (loaded.contains(it->first)) ++it;
    else it = eo.settings.backend_policies.erase(it);
  }
}

}  // namespace

Result<std::unique_ptr<Node>> Node::Open(const runtime::Context& ctx, Options opts) {
  if (opts.settings == nullptr) return Fail(Error::New("host: a configuration manager is required"));
  if (!opts.service_info) {
    auto in = DefaultInstance(opts.dir);
    opts.service_info = [in] { return in; };
  }
  std::unique_ptr<Node> n(new Node(std::move(opts)));
  const localconfig::Config c = n->cfg_->Current();
  // Received files go to the user's folder, chosen (and checked) now.
  auto destination = ConfigureReceiveDestination(c.storage.inbox, n->opts_.dir);
  if (!destination) return Fail(destination.error());
  n->receive_inbox_ = destination->path;

  n->openDiagnostics(c);
  struct CloseOnFailure {
    host::Diagnostics* d;
    bool armed = true;
    ~CloseOnFailure() {
      if (armed) d->Close();
    }
  } guard{n->diagnostics_.get()};

  engine::Options eo = n->engineOptions(c, *destination);
  PluginsAtOpen opened;
  if (auto st = n->addBuiltinPlugins(c, eo, opened); !st) return Fail(st.error());
  if (!n->opts_.lua_dir.empty()) {
    if (auto st = n->discoverExternalPlugins(c, eo, opened); !st) return Fail(st.error());
  }
  KeepPoliciesOfLoadedBackends(eo, opened.loaded);
  engine::NewSeams seams = n->realSlots(eo, *destination);
  if (auto st = n->openEngine(ctx, std::move(eo), std::move(seams)); !st) return Fail(st.error());
  n->adoptPluginsAtOpen(c, std::move(opened));
  guard.armed = false;
  return n;
}

void Node::openDiagnostics(const localconfig::Config& c) {
  bool temporary = service_info_().mode == servicelifecycle::kModeCLITemporary;
  diagnostics_ = std::make_unique<host::Diagnostics>(
      opts_.observability, c.logging, c.telemetry, temporary, [this] { hub_.Emit("diagnostics"); }, clock_);
  if (opts_.logf) diagnostics_->SetLocalOutput(opts_.logf);
  if (!opts_.dir.empty()) diagnostics_->OpenLocalLog(opts_.dir);
  // A temporary service reports no resources of its own.
  if (!temporary)
    diagnostics_->SetResourceCollector(
        std::make_shared<ResourceCollector>(procmetrics::ReadOwnSnapshot, diagnostics_->metrics_interval()));
}

engine::Options Node::engineOptions(const localconfig::Config& c, const ReceiveDestination& destination) {
  engine::Options eo;
  eo.logger = std::make_shared<EngineLog>(*diagnostics_);
  eo.search_rebuild_progress = opts_.search_rebuild_progress;
  eo.search_rebuild_batch = opts_.search_rebuild_batch;
  // Pipeline records feed the metrics export (ignored while it is off).
  eo.diagnostics = [d = diagnostics_.get()](const runtime::Context&, const engine::DiagnosticRecord& r) {
    d->controller().Record({r.stage, r.result, r.backend, r.content_kind, r.code, r.duration});
  };
  // The engine's spans go to the traces export; each explicit commit is
  // one trace ("kivo.submission") that the engine's spans continue.
  eo.tracer = NewEngineTracer(diagnostics_->shared_controller());
  submissions_->TraceCommits([c = diagnostics_->shared_controller()](const runtime::Context& ctx) {
    auto span = c->StartSubmission(ctx);
    return std::pair{std::move(span.ctx), std::move(span.end)};
  });
  // Product events go to analytics (dropped there unless it is on).
  eo.product_events = [d = diagnostics_.get()](const runtime::Context&, const engine::ProductEvent& ev) {
    d->ProductEvent(observability::UsageEvent{ev.name, ev.product, ev.result, ev.code, ev.content_kind,
                                              ev.action_category, ev.source_kind});
  };
  eo.data_dir = opts_.dir;
  if (auto ctl = std::dynamic_pointer_cast<CloudRelayController>(nb_.relay))
    eo.relay_auth = std::make_shared<EngineRelayAuth>(std::move(ctl));
  eo.cache_dir = opts_.dir + "/inbox/file-cache";
  // LAN direct transfers are received into the same folder.
  eo.lan_direct_destination = destination.lan;
  eo.settings = ToSettings(c);
  eo.host_capabilities.observe = "unavailable";
  eo.host_capabilities.apply = "unavailable";
  eo.local_device_info.kind = "computer";
  eo.local_device_info.os = "linux";
  eo.audit = opts_.audit;
  eo.cue_enabled = [cfg = cfg_] { return cfg->Current().desktop.cue.enabled.value_or(true); };
  eo.on_cue_match = [cue = cue_.get()](const engine::CueMatch& m) { cue->OnCueMatch(m); };
  return eo;
}

kivo::Status Node::addBuiltinPlugins(const localconfig::Config& c, engine::Options& eo, PluginsAtOpen& opened) {
  nb_.builtins->SetDiagnostics(diagnostics_->shared_controller());
  for (const auto& b : BuiltinPlugins(c)) {
    auto inst = nb_.builtins->Build(b.id, c);
    if (!inst && inst.error().code() != engine::kUnavailable) return Fail(inst.error());
    if (!inst) {
      // Not part of this build: the service runs without it, and says so.
      diagnostics_->Log("WARN", "host.plugin_unavailable", {{"plugin_id", b.id}});
      continue;
    }
    opened.loaded.insert(b.id);
    inst->on_error = b.on_error;
    inst->builtin = b.builtin_mark;
    eo.plugins.push_back(std::move(*inst));
  }
  for (auto& p : opts_.plugins) eo.plugins.push_back(p);
  return Ok();
}

kivo::Status Node::discoverExternalPlugins(const localconfig::Config& c, engine::Options& eo,
                                           PluginsAtOpen& opened) {
  // Every exit of the discovery ends its start-up phase with its outcome.
  struct DiscoverPhase {
    observability::PhaseEnd end;
    std::optional<Error> err;
    ~DiscoverPhase() { end(err); }
  } discover{observability::Phase(opts_.startup, "host_plugins_discover")};
  auto ids = localconfig::ExternalPlugins(c);
  std::vector<std::string> impls;
  for (const auto& id : ids) {
    std::string impl = localconfig::PluginImplementation(c, id);
    if (impl.empty()) impl = id;
    if (std::find(impls.begin(), impls.end(), impl) == impls.end()) impls.push_back(impl);
  }
  auto specs = nb_.catalog->Read(opts_.lua_dir, impls, c);
  if (!specs) {
    discover.err = specs.error();
    return Fail(specs.error());
  }
  eo.lua_plugins = specs->lua;
  // Started once the node is open, not with the engine.
  opened.not_started.insert(specs->deferred.begin(), specs->deferred.end());
  opened.deferred = specs->deferred;
  // One unusable plug-in never keeps the service from opening.
  for (const auto& [id, err] : specs->unavailable) {
    diagnostics_->Log("WARN", "host.plugin_unavailable", {{"plugin_id", id}, {"reason", err.Text()}});
    opened.not_started.insert(id);
    opened.unavailable[id] = err.Text();
  }
  if (!specs->lua_scripts.empty()) watchLuaScripts(specs->lua_scripts);
  for (auto& p : specs->processes) eo.plugins.push_back(std::move(p));
  if (!eo.lua_plugins.empty()) {
    for (const auto& id : c.plugins.lua)
      if (std::find(c.plugins.order.begin(), c.plugins.order.end(), id) == c.plugins.order.end())
        eo.plugin_order.push_back(id);
    for (const auto& id : c.plugins.order) eo.plugin_order.push_back(id);
  }
  return Ok();
}

void Node::watchLuaScripts(const std::map<std::string, LuaScript>& scripts) {
  LuaWatchHooks h;
  h.scanner = nb_.catalog->Scanner();
  // The engine's registry replaces the script in place (all or
  // nothing); the watch starts only after the engine is open.
  h.reload = [this](const runtime::Context& c, const std::string& id, const std::string& src) -> kivo::Status {
    if (!e_) return Fail(Error::Coded(std::string(engine::kUnavailable), "the engine is not open"));
    return e_->ReloadLuaPlugin(c, id, src);
  };
  h.mark_restart = [cfg = cfg_](const std::string& key) { cfg->MarkRestartRequired(key); };
  // The watch calls back with plugin_mu_ held.
  h.reloaded = [this](const LuaScript& s) NO_THREAD_SAFETY_ANALYSIS {
    plugin_mu_.AssertHeld();
    adoptRevivedLuaLocked(s.id);
  };
  // The watch's notes carry plug-in ids and error codes only, never a
  // script's text; a successful reload is not a failure.
  h.logf = [this](const std::string& line) {
    if (diagnostics_) diagnostics_->Log("WARN", "host.lua_watch", {{"detail", line}});
  };
  lua_watch_ = std::make_unique<LuaWatch>(opts_.lua_dir, scripts, plugin_mu_, std::move(h), clock_);
}

// The components built so far get their real slots; the rest stay least.
engine::NewSeams Node::realSlots(const engine::Options& eo, const ReceiveDestination& destination) {
  engine::NewSeams seams = std::move(opts_.engine_seams);
  engine::components::RealSlotOptions so;
  so.inbox_dir = eo.inbox_dir;
  so.data_dir = eo.data_dir;
  so.resources = eo.resources;
  // Imports follow the configuration as it stands, and make pictures of
  // copied files only while the engine wants them.
  so.max_total_bytes = [cfg = cfg_] { return localconfig::Settings(cfg->Current()).limits.max_total_bytes; };
  so.wants_file_image = [this] {
    if (!e_) return false;
    auto w = e_->WantsClipboardFileImage(runtime::Context::Background());
    return w && *w;
  };
  // Files lent by path come back as the local sources they were lent as.
  // One that cannot be reopened (gone, or changed since) reads as gone.
  // A file that cannot be placed says why, in the log and on the receive's
  // operation (the sender hears only that the transfer failed).
  ReceiveDestination placed = ReportingFailures(destination, [this](const Error& err) {
    if (diagnostics_) diagnostics_->Log("WARN", "host.receive_placement_failed", {{"reason", err.Text()}});
  });
  so.store_received_file = placed.file;
  so.store_received_directory = placed.directory;
  so.resolve_file_ref = [](std::string_view ref) -> std::shared_ptr<engine::content::PersistentFileSource> {
    if (ref.starts_with(kDesktopReceivedPrefix)) return ResolveDesktopReceived(ref);
    auto src = ResolveFileReference(ref);
    return src ? *src : nullptr;
  };
  engine::components::FillRealSlots(seams, seams.clock != nullptr ? *seams.clock : clock_, std::move(so));
  content_slot_ = dynamic_cast<engine::components::RealContentSlot*>(seams.slots.content.get());
  return seams;
}

kivo::Status Node::openEngine(const runtime::Context& ctx, engine::Options eo, engine::NewSeams seams) {
  if (opts_.startup) eo.startup_phases = std::make_shared<StartupPhasesOf>(opts_.startup);
  auto e = engine::Engine::New(ctx, std::move(eo), std::move(seams));
  if (!e) return Fail(e.error());
  e_ = std::move(*e);
  // A journal that cannot be used is set aside, never a reason not to start.
  for (const auto& p : RecoverDirectoryStages(opts_.dir)) {
    diagnostics_->Log("WARN", "host.staging_journal_set_aside", {{"journal", p.journal}, {"reason", p.message}});
  }
  if (auto st = nb_.bridge->RecoverDirectoryStages(opts_.dir); !st) {
    (void)e_->Close(runtime::Context::Background());
    return Fail(st.error());
  }
  dir_ = NewStateDirectory(*e_);
  plugin_engine_ = opts_.plugin_engine ? opts_.plugin_engine : NewEnginePlugins(*e_);
  return Ok();
}

// What the registry reported unavailable instead of starting it (a
// script that did not load or start, a refused declaration) is not
// running either; the service opens without it and says why.
void Node::adoptPluginsAtOpen(const localconfig::Config& c, PluginsAtOpen opened) {
  for (const auto& [id, err] : e_->UnavailablePlugins()) {
    const std::string reason = plugins::UnavailableReason(err);
    diagnostics_->Log("WARN", "host.plugin_unavailable", {{"plugin_id", id}, {"reason", reason}});
    opened.not_started.insert(id);
    opened.unavailable[id] = reason;
  }
  adoptOpenedPlugins(c, opened.not_started, std::move(opened.unavailable));
  deferred_plugins_ = std::move(opened.deferred);
}

void Node::startTask(std::function<void(const runtime::Context&)> fn) {
  base::MutexLock l(run_mu_);
  // Once the run context ended no task starts, so Close's wait sees all.
  if (!run_ctx_ || run_ctx_->Done()) return;
  runtime::Context ctx = *run_ctx_;
  wg_.Add();
  tasks_.emplace_back([this, ctx, fn = std::move(fn)] {
    base::NameThread("node-task");
    fn(ctx);
    wg_.Done();
  });
}

kivo::Status Node::Start(const runtime::Context& ctx) {
  nb_.relay->ReconcileSync(true);
  if (auto st = pushSettings(ctx); !st) return st;
  if (auto st = e_->Start(ctx); !st) return st;
  // --- plug-ins ---
  // The installed process plug-ins start with a running engine, before
  // the clean-up below keeps their files.
  startDeferredPlugins(ctx, cfg_->Current(), deferred_plugins_);
  ensureDefaultChannels(ctx);
  {
    base::MutexLock l(apply_mu_);
    applied_revision_ = cfg_->State().revision;
  }
  {
    auto [run, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    base::MutexLock l(run_mu_);
    run_ctx_ = run;
    cancel_ = cancel;
  }
  diagnostics_->StartProduct("cli", true);
  // --- plug-ins ---
  // Installed files no running plug-in uses (left by uninstalls and
  // replacements) go now, while nothing can start one.
  if (!opts_.lua_dir.empty()) {
    if (auto st = nb_.installer->Prune(opts_.lua_dir, runningSnapshot()); !st) {
      logf("plugin installation cleanup failed");
    }
  }
  startTask([this](const runtime::Context& c) { base::NameThread("event-pump"); pumpEvents(c); });
  if (lua_watch_) startTask([this](const runtime::Context& c) { base::NameThread("lua-watch"); lua_watch_->Watch(c); });
  if (!opts_.custom_net) startTask([this](const runtime::Context& c) { base::NameThread("host-wake"); watchHostWake(c); });
  startTask([this](const runtime::Context& c) {
    base::NameThread("memory-release");
    RunMemoryRelease(c, [this, c] {
      // The service is idle: the search index's segments are merged and the
      // file's free pages given back a bounded share at a time (the next
      // quiet period goes on), before the memory the merges used goes too.
      if (auto r = e_->db().search().CompactIndexes(c); !r) logf("history index compaction failed");
      (void)e_->db().ReleaseMemory();
      e_->audit().ReleaseMemory();
    });
  });
  // --- relay rotation ---
  if (auto* relay = dynamic_cast<CloudRelayController*>(nb_.relay.get())) {
    startTask([relay](const runtime::Context& c) { base::NameThread("relay-rotation"); relay->RunRotationLoop(c); });
    startTask([relay, dir = opts_.dir](const runtime::Context& c) { base::NameThread("relay-session"); relay->WatchSessionFile(c, dir); });
  }
  return Ok();
}

kivo::Status Node::Close(const runtime::Context& ctx) {
  nb_.external->Close();
  nb_.peer->ExpectStop();
  wake_.Stop();
  {
    base::MutexLock l(run_mu_);
    if (cancel_) cancel_();
  }
  submissions_->Close();
  cue_->Close();
  transfers_->Close();
  wg_.Wait();
  std::vector<std::thread> tasks;
  {
    base::MutexLock l(run_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
  nb_.bridge->Close();
  kivo::Status result = e_ ? e_->Close(ctx) : kivo::Status{};
  diagnostics_->Close();
  return result;
}

Result<SubmissionResult> Node::SubmitRecord(const runtime::Context& ctx, const api::SubmitInput& in,
                                            clip::Snapshot snapshot) {
  std::optional<runtime::Context> run;
  {
    base::MutexLock l(run_mu_);
    run = run_ctx_;
  }
  if (!run) return Fail(engine::NewErr(engine::kInvalidState, "the service is not running yet"));
  return submissions_->Submit(ctx, *run, in, std::move(snapshot));
}

}  // namespace kivo::host
