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
#include "app/service/internal/host/node_plugins_util.h"
#include "engine/components/real_slots.h"
#include "engine/hooks.h"
#include "engine/relay_auth.h"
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
      hub_(clock_),
      wake_(clock_, [this] { runNetworkChanged(); }),
      submissions_(std::make_unique<Submissions>(nb_.submissions, clock_,
                                                 [this](const std::string& info) { hub_.Emit("sent", "", info); })),
      transfers_(std::make_unique<Transfers>(nb_.transfers, clock_, transferHooks())) {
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

  bool temporary = n->service_info_().mode == servicelifecycle::kModeCLITemporary;
  Node* raw = n.get();
  n->diagnostics_ = std::make_unique<host::Diagnostics>(
      n->opts_.observability, c.logging, c.telemetry, temporary, [raw] { raw->hub_.Emit("diagnostics"); }, n->clock_);
  struct CloseOnFailure {
    host::Diagnostics* d;
    bool armed = true;
    ~CloseOnFailure() {
      if (armed) d->Close();
    }
  } guard{n->diagnostics_.get()};
  if (n->opts_.logf) n->diagnostics_->SetLocalOutput(n->opts_.logf);
  if (!n->opts_.dir.empty()) n->diagnostics_->OpenLocalLog(n->opts_.dir);
  // A temporary service reports no resources of its own.
  if (!temporary)
    n->diagnostics_->SetResourceCollector(
        std::make_shared<ResourceCollector>(procmetrics::ReadOwnSnapshot, n->diagnostics_->metrics_interval()));

  engine::Options eo;
  eo.logger = std::make_shared<EngineLog>(*n->diagnostics_);
  // Pipeline records feed the metrics export (ignored while it is off).
  eo.diagnostics = [d = n->diagnostics_.get()](const runtime::Context&, const engine::DiagnosticRecord& r) {
    d->controller().Record({r.stage, r.result, r.backend, r.content_kind, r.code, r.duration});
  };
  // The engine's spans go to the traces export; each explicit commit is
  // one trace ("kivo.submission") that the engine's spans continue.
  eo.tracer = NewEngineTracer(n->diagnostics_->shared_controller());
  n->submissions_->TraceCommits([c = n->diagnostics_->shared_controller()](const runtime::Context& ctx) {
    auto span = c->StartSubmission(ctx);
    return std::pair{std::move(span.ctx), std::move(span.end)};
  });
  // Product events go to analytics (dropped there unless it is on).
  eo.product_events = [d = n->diagnostics_.get()](const runtime::Context&, const engine::ProductEvent& ev) {
    d->ProductEvent(observability::UsageEvent{ev.name, ev.product, ev.result, ev.code, ev.content_kind,
                                              ev.action_category, ev.source_kind});
  };
  eo.data_dir = n->opts_.dir;
  if (auto ctl = std::dynamic_pointer_cast<CloudRelayController>(n->nb_.relay))
    eo.relay_auth = std::make_shared<EngineRelayAuth>(std::move(ctl));
  eo.cache_dir = n->opts_.dir + "/inbox/file-cache";
  // LAN direct transfers are received into the same folder.
  eo.lan_direct_destination = destination->lan;
  eo.settings = ToSettings(c);
  eo.host_capabilities.observe = "unavailable";
  eo.host_capabilities.apply = "unavailable";
  eo.local_device_info.kind = "computer";
  eo.local_device_info.os = "linux";
  eo.audit = n->opts_.audit;
  eo.cue_enabled = [cfg = n->cfg_] { return cfg->Current().desktop.cue.enabled.value_or(true); };
  eo.on_cue_match = [cue = n->cue_.get()](const engine::CueMatch& m) { cue->OnCueMatch(m); };

  n->nb_.builtins->SetDiagnostics(n->diagnostics_->shared_controller());
  std::set<std::string> loaded;
  for (const auto& b : BuiltinPlugins(c)) {
    auto inst = n->nb_.builtins->Build(b.id, c);
    if (!inst && inst.error().code() != engine::kUnavailable) return Fail(inst.error());
    if (!inst) {
      // Not part of this build: the service runs without it, and says so.
      n->diagnostics_->Log("WARN", "host.plugin_unavailable", {{"plugin_id", b.id}});
      continue;
    }
    loaded.insert(b.id);
    inst->on_error = b.on_error;
    inst->builtin = b.builtin_mark;
    eo.plugins.push_back(std::move(*inst));
  }
  for (auto& p : n->opts_.plugins) eo.plugins.push_back(p);

  // Enabled plug-ins the catalog could not start, by implementation id.
  std::set<std::string> not_started;
  // Why each enabled plug-in that is not started is unavailable, by id.
  std::map<std::string, std::string> unavailable;
  // Installed process plug-ins started after the open, by implementation id.
  std::set<std::string> deferred;
  if (!n->opts_.lua_dir.empty()) {
    // Every exit of the discovery ends its start-up phase with its outcome.
    struct DiscoverPhase {
      observability::PhaseEnd end;
      std::optional<Error> err;
      ~DiscoverPhase() { end(err); }
    } discover{observability::Phase(n->opts_.startup, "host_plugins_discover")};
    auto ids = localconfig::ExternalPlugins(c);
    std::vector<std::string> impls;
    for (const auto& id : ids) {
      std::string impl = localconfig::PluginImplementation(c, id);
      if (impl.empty()) impl = id;
      if (std::find(impls.begin(), impls.end(), impl) == impls.end()) impls.push_back(impl);
    }
    auto specs = n->nb_.catalog->Read(n->opts_.lua_dir, impls, c);
    if (!specs) {
      discover.err = specs.error();
      return Fail(specs.error());
    }
    eo.lua_plugins = specs->lua;
    // Started once the node is open, not with the engine.
    not_started.insert(specs->deferred.begin(), specs->deferred.end());
    deferred = specs->deferred;
    // One unusable plug-in never keeps the service from opening.
    for (const auto& [id, err] : specs->unavailable) {
      n->diagnostics_->Log("WARN", "host.plugin_unavailable", {{"plugin_id", id}, {"reason", err.Text()}});
      not_started.insert(id);
      unavailable[id] = err.Text();
    }
    if (!specs->lua_scripts.empty()) {
      LuaWatchHooks h;
      h.scanner = n->nb_.catalog->Scanner();
      // The engine's registry replaces the script in place (all or
      // nothing); the watch starts only after the engine is open.
      h.reload = [raw](const runtime::Context& c, const std::string& id, const std::string& src) -> kivo::Status {
        if (!raw->e_) return Fail(Error::Coded(std::string(engine::kUnavailable), "the engine is not open"));
        return raw->e_->ReloadLuaPlugin(c, id, src);
      };
      h.mark_restart = [cfg = n->cfg_](const std::string& key) { cfg->MarkRestartRequired(key); };
      // The watch calls back with plugin_mu_ held.
      h.reloaded = [raw](const LuaScript& s) NO_THREAD_SAFETY_ANALYSIS {
        raw->plugin_mu_.AssertHeld();
        raw->adoptRevivedLuaLocked(s.id);
      };
      // The watch's notes carry plug-in ids and error codes only, never a
      // script's text; a successful reload is not a failure.
      h.logf = [raw](const std::string& line) {
        if (raw->diagnostics_) raw->diagnostics_->Log("WARN", "host.lua_watch", {{"detail", line}});
      };
      n->lua_watch_ = std::make_unique<LuaWatch>(n->opts_.lua_dir, specs->lua_scripts, n->plugin_mu_, std::move(h),
                                                 n->clock_);
    }
    for (auto& p : specs->processes) eo.plugins.push_back(std::move(p));
    if (!eo.lua_plugins.empty()) {
      for (const auto& id : c.plugins.lua)
        if (std::find(c.plugins.order.begin(), c.plugins.order.end(), id) == c.plugins.order.end())
          eo.plugin_order.push_back(id);
      for (const auto& id : c.plugins.order) eo.plugin_order.push_back(id);
    }
  }

  // Policies may only name sync backends the engine is given: a configured
  // backend whose plug-in is not part of this process is left out here,
  // and the push after start fills the policies of the backends it has.
  for (const auto& p : eo.plugins)
    if (!p.id.empty()) loaded.insert(p.id);
  for (auto it = eo.settings.backend_policies.begin(); it != eo.settings.backend_policies.end();) {
    if (loaded.contains(it->first)) ++it;
    else it = eo.settings.backend_policies.erase(it);
  }

  // The components built so far get their real slots; the rest stay least.
  engine::NewSeams seams = std::move(n->opts_.engine_seams);
  engine::components::RealSlotOptions so;
  so.inbox_dir = eo.inbox_dir;
  so.data_dir = eo.data_dir;
  so.resources = eo.resources;
  // Imports follow the configuration as it stands, and make pictures of
  // copied files only while the engine wants them.
  so.max_total_bytes = [cfg = n->cfg_] { return localconfig::Settings(cfg->Current()).limits.max_total_bytes; };
  so.wants_file_image = [raw] {
    if (!raw->e_) return false;
    auto w = raw->e_->WantsClipboardFileImage(runtime::Context::Background());
    return w && *w;
  };
  // Files lent by path come back as the local sources they were lent as.
  // One that cannot be reopened (gone, or changed since) reads as gone.
  // A file that cannot be placed says why, in the log and on the receive's
  // operation (the sender hears only that the transfer failed).
  ReceiveDestination placed = ReportingFailures(*destination, [raw](const Error& err) {
    if (raw->diagnostics_) raw->diagnostics_->Log("WARN", "host.receive_placement_failed", {{"reason", err.Text()}});
  });
  so.store_received_file = placed.file;
  so.store_received_directory = placed.directory;
  so.resolve_file_ref = [](std::string_view ref) -> std::shared_ptr<engine::content::PersistentFileSource> {
    if (ref.starts_with(kDesktopReceivedPrefix)) return ResolveDesktopReceived(ref);
    auto src = ResolveFileReference(ref);
    return src ? *src : nullptr;
  };
  engine::components::FillRealSlots(seams, seams.clock != nullptr ? *seams.clock : n->clock_, std::move(so));
  n->content_slot_ = dynamic_cast<engine::components::RealContentSlot*>(seams.slots.content.get());
  if (n->opts_.startup) eo.startup_phases = std::make_shared<StartupPhasesOf>(n->opts_.startup);
  auto e = engine::Engine::New(ctx, std::move(eo), std::move(seams));
  if (!e) return Fail(e.error());
  n->e_ = std::move(*e);
  // A journal that cannot be used is set aside, never a reason not to start.
  for (const auto& p : RecoverDirectoryStages(n->opts_.dir)) {
    n->diagnostics_->Log("WARN", "host.staging_journal_set_aside", {{"journal", p.journal}, {"reason", p.message}});
  }
  if (auto st = n->nb_.bridge->RecoverDirectoryStages(n->opts_.dir); !st) {
    (void)n->e_->Close(runtime::Context::Background());
    return Fail(st.error());
  }
  n->dir_ = NewStateDirectory(*n->e_);
  // --- plug-ins ---
  n->plugin_engine_ = n->opts_.plugin_engine ? n->opts_.plugin_engine : NewEnginePlugins(*n->e_);
  // What the registry reported unavailable instead of starting it (a
  // script that did not load or start, a refused declaration) is not
  // running either; the service opens without it and says why.
  for (const auto& [id, err] : n->e_->UnavailablePlugins()) {
    const std::string reason = plugins::UnavailableReason(err);
    n->diagnostics_->Log("WARN", "host.plugin_unavailable", {{"plugin_id", id}, {"reason", reason}});
    not_started.insert(id);
    unavailable[id] = reason;
  }
  n->adoptOpenedPlugins(c, not_started, std::move(unavailable));
  n->deferred_plugins_ = std::move(deferred);
  guard.armed = false;
  return n;
}

void Node::startTask(std::function<void(const runtime::Context&)> fn) {
  base::MutexLock l(run_mu_);
  // Once the run context ended no task starts, so Close's wait sees all.
  if (!run_ctx_ || run_ctx_->Done()) return;
  runtime::Context ctx = *run_ctx_;
  wg_.Add();
  tasks_.emplace_back([this, ctx, fn = std::move(fn)] {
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
  startTask([this](const runtime::Context& c) { pumpEvents(c); });
  if (lua_watch_) startTask([this](const runtime::Context& c) { lua_watch_->Watch(c); });
  if (!opts_.custom_net) startTask([this](const runtime::Context& c) { watchHostWake(c); });
  // --- relay rotation ---
  if (auto* relay = dynamic_cast<CloudRelayController*>(nb_.relay.get())) {
    startTask([relay](const runtime::Context& c) { relay->RunRotationLoop(c); });
    startTask([relay, dir = opts_.dir](const runtime::Context& c) { relay->WatchSessionFile(c, dir); });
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

Result<nlohmann::json> Node::Submit(const runtime::Context& ctx, const api::SubmitInput& in,
                                    clip::Snapshot snapshot) {
  std::optional<runtime::Context> run;
  {
    base::MutexLock l(run_mu_);
    run = run_ctx_;
  }
  if (!run) return Fail(server::ApiErr(engine::NewErr(engine::kInvalidState, "the service is not running yet")));
  auto r = submissions_->Submit(ctx, *run, in, std::move(snapshot));
  if (!r) return Fail(server::ApiErr(r.error()));
  return SubmissionJson(*r);
}

Result<nlohmann::json> Node::Submission(const runtime::Context& ctx, const std::string& id) {
  auto r = submissions_->Submission(ctx, id);
  if (!r) return Fail(server::ApiErr(r.error()));
  return SubmissionJson(*r);
}

kivo::Status Node::CancelSubmission(const runtime::Context& ctx, const std::string& id) {
  return server::ApiResult(submissions_->CancelSubmission(ctx, id));
}

}  // namespace kivo::host
