// Engine construction: New's ordered steps, and the undo of each.
//
// New checks the options, opens the profile (data directory, lock, inbox),
// the database, the history with its budget and the identity, then builds
// the engine record and runs the engine's start-up work (audit trail,
// plug-ins, file cache, clean-up). Undo is owned by objects: before the
// engine record exists, what has been taken lives in `Taken`, whose
// destructor gives it back in reverse order (close the database, then
// release the lock), and `DirUndo` removes a data directory this call
// created; from plug-in loading on, `CloseUnlessKept` closes the engine
// on every early return.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "engine/audit_content.h"
#include "engine/device_meta.h"
#include "engine/engine.h"
#include "engine/inbox.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/store/store.h"

namespace kivo::engine {

struct Engine::Built {
  std::string instance;
  Options opts;
  ResourcePolicy res;
  int64_t storage_floor = 0;
  runtime::Clock* clock = nullptr;
  DirLock lock;
  std::unique_ptr<store::Store> st;
  std::optional<identity::Identity> ident;
  std::string def_name;
  DeviceInfo local_info;
  std::vector<std::string> backend_ids;
  std::vector<PluginInstance> instances;
  Slots slots;
  HostCapabilities host;
  std::function<Status(std::string_view)> fault;
};

namespace {

// The record of the audit store's one-time rollup build, as it goes.
constexpr std::string_view kLogAuditRollupBuild = "audit.rollup_build";

// How far before the first record a crash lost the received items whose
// trace may be among them are looked for: a receive's trace is handed over
// only after its item is committed, which processing can delay.
constexpr int64_t kLostReceiveLeadMs = 60'000;

// Gives each item received from a device since `since_ms` that has no trace
// (the service was killed, or the machine lost power, after its commit and
// before the trail was written) a receive trace of what the item shows:
// its sender, content and commit, marked incomplete with "service_restart".
// The sender was told the item arrived; the trail says so too.
void RecordLostReceives(const runtime::Context& ctx, audit::Recorder& rec, HistoryOps& history, int64_t gen,
                        int64_t since_ms) {
  ListHistoryRequest req;
  req.limit = 200;
  req.filter.origin_kinds = {"remote_device"};
  req.filter.created_from_ms = std::max<int64_t>(0, since_ms - kLostReceiveLeadMs);
  auto page = history.List(req);
  if (!page) return;
  for (const auto& item : page->items) {
    if (rec.FindTraceByHistoryID(ctx, item.id)) continue;
    std::vector<AuditPart> parts;
    for (const auto& p : item.parts) parts.push_back({p.kind, p.mime, p.size});
    const AuditContentSummary sum = SummarizeContentForAudit(parts);
    audit::TraceSummary t;
    t.Generation = gen;
    t.TraceID = audit::NewID("trc_");
    t.Kind = "copy";
    t.Origin = "remote";
    t.EntryType = "receive";
    t.HistoryID = item.id;
    t.ContentType = sum.content_type;
    t.SizeBytes = sum.size;
    t.ItemCount = sum.items;
    t.Impact = "received";
    t.Incomplete = true;
    t.IncompleteReason = "service_restart";
    t.Stages = {"ok", "unavailable", "ok", "skipped", "unavailable", "active"};
    t.CreatedMs = t.UpdatedMs = item.created_at_ms;
    const std::string ref = rec.TraceRef(gen, t.TraceID);
    rec.UpsertTrace(std::move(t));
    audit::StepRecord admitted;
    admitted.Stage = "capture";
    admitted.Type = "receive.admitted";
    admitted.Status = "ok";
    admitted.AtMs = item.created_at_ms;
    admitted.ActorID = item.origin.device_id;
    audit::StepMeta meta;
    meta.ContentType = sum.content_type;
    meta.SizeBytes = sum.size;
    meta.ItemCount = sum.items;
    admitted.Meta = std::move(meta);
    rec.AppendStep(ref, std::move(admitted));
    audit::StepRecord stored;
    stored.Stage = "commit";
    stored.Type = "commit.stored";
    stored.Status = "ok";
    stored.AtMs = item.created_at_ms;
    rec.AppendStep(ref, std::move(stored));
  }
  (void)rec.Flush(ctx);
}

Error Unavailable(std::string msg, const Error& cause) {
  return NewErr(kUnavailable, std::move(msg)).WithCause(cause);
}

// What construction holds before the engine record exists.
struct Taken {
  DirLock lock;
  std::unique_ptr<store::Store> st;
  ~Taken() {
    if (st) (void)st->Close();
    st.reset();
    if (lock.held()) (void)lock.Release();
  }
};

// The data directory with its parents, and the directory itself forced to
// 0700 whatever it was before or whatever the umask made of it: it holds
// the identity key and the whole history.
Status PrepareDataDir(const std::string& dir) {
  if (auto s = fsutil::EnsurePrivateDir(dir); !s) return s;
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return Fail(fsutil::ErrnoError("data directory", errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New("data directory is not a plain directory"));
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    return Fail(fsutil::ErrnoError("data directory", errno));
  }
  return Ok();
}

// The outermost directory of `path` (itself or a parent) that does not
// exist yet; empty when `path` exists.
std::string TopmostMissing(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return {};
  std::string missing;
  while (!p.empty() && !std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
    missing = p.string();
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return missing;
}

struct DirUndo {
  std::string root;
  bool armed = true;
  ~DirUndo() {
    if (!armed || root.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// Creates the database file 0600 before SQLite does, so the umask cannot
// widen it; SQLite gives its journal files the mode of the database file.
Status PrecreateDatabase(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Ok();
    return Fail(fsutil::ErrnoError("database", errno));
  }
  int rc = fchmod(fd, 0600);
  int err = errno;
  close(fd);
  if (rc != 0) return Fail(fsutil::ErrnoError("database", err));
  return Ok();
}

// The step's own work, unless the seam made it fail first.
template <class F>
auto Then(Status s, F&& f) -> decltype(f()) {
  if (!s) return Fail(s.error());
  return f();
}

// The construction seam: a test makes the step named `step` fail.
struct Faults {
  const std::function<Status(std::string_view)>& fail_at;
  Status At(std::string_view step) const { return fail_at ? fail_at(step) : Ok(); }
};

Result<int64_t> ResolveHistoryBudget(int64_t max_bytes, int64_t max_stored) {
  if (max_bytes < 0) return Fail(NewErr(kInvalidArgument, "history options must not be negative"));
  if (max_bytes == 0) return max_stored;
  if (max_bytes > max_stored) {
    return Fail(NewErr(kInvalidArgument, "history MaxBytes must not exceed MaxStoredBytes"));
  }
  return max_bytes;
}

// ---- the steps before anything is taken: options only ----

// The call's context, the data directory's name and the settings (defaults
// filled in, validated).
Status CheckOptions(const runtime::Context& ctx, Options& opts) {
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  if (opts.data_dir.empty()) return Fail(NewErr(kInvalidArgument, "DataDir is required"));
  if (opts.settings.IsZero()) opts.settings = DefaultSettings();
  if (auto s = opts.settings.Validate(); !s) return Fail(s.error());
  if (opts.settings.storage.max_bytes == 0) opts.settings.storage.max_bytes = kDefaultStorageMaxBytes;
  // Only ever an output: the engine derives it from the key it holds.
  opts.settings.sync.relay.has_access_key = false;
  return Ok();
}

// Plug-in instances: host instances, then Lua ones, in PluginOrder.
Result<std::vector<PluginInstance>> OrderPluginInstances(PluginSlot& plugins, const Options& opts) {
  auto lua = plugins.FromLua(opts.lua_plugins);
  if (!lua) return Fail(lua.error());
  std::vector<PluginInstance> instances = opts.plugins;
  instances.insert(instances.end(), lua->begin(), lua->end());
  if (!opts.plugin_order.empty()) {
    std::map<std::string, int> pos;
    for (size_t i = 0; i < opts.plugin_order.size(); ++i) pos.emplace(opts.plugin_order[i], static_cast<int>(i));
    auto rank = [&](const PluginInstance& p) {
      auto it = pos.find(p.id);
      return it == pos.end() ? -1 : it->second;
    };
    std::stable_sort(instances.begin(), instances.end(),
                     [&](const PluginInstance& a, const PluginInstance& b) { return rank(a) < rank(b); });
  }
  return instances;
}

// Backend policies: one entry per known sync backend; returns their ids.
Result<std::vector<std::string>> CompletePolicies(PluginSlot& plugins, const std::vector<PluginInstance>& instances,
                                                  Options& opts) {
  std::vector<std::string> backend_ids = plugins.SyncBackendIDs(instances);
  auto policies = CompleteBackendPolicies(opts.settings.backend_policies, backend_ids);
  if (!policies) return Fail(policies.error());
  opts.settings.backend_policies = std::move(*policies);
  return backend_ids;
}

// The resource policy with its defaults; it must hold the settings' total limit.
Result<ResourcePolicy> CheckResources(const Options& opts) {
  auto res = opts.resources.WithDefaults();
  if (!res) return Fail(res.error());
  if (res->max_stored_bytes < opts.settings.limits.max_total_bytes) {
    return Fail(NewErr(kInvalidArgument, "MaxStoredBytes must hold limits.max_total_bytes"));
  }
  return res;
}

// The inbox: {data dir}/inbox unless given, made absolute where it can be.
void ResolveInbox(Options& opts) {
  if (opts.inbox_dir.empty()) opts.inbox_dir = opts.data_dir + "/inbox";
  std::error_code ec;
  auto abs = std::filesystem::absolute(opts.inbox_dir, ec);
  if (!ec) opts.inbox_dir = abs.string();
}

// ---- the steps that take the profile: each fills `taken` ----

// The data directory, its lock and the transient inbox content of an
// earlier process. `undo` is armed for the directories this call creates.
Status OpenProfile(const Options& opts, const Faults& faults, DirUndo& undo, Taken& taken) {
  undo.root = TopmostMissing(opts.data_dir);
  if (auto s = Then(faults.At("data_dir"), [&] { return PrepareDataDir(opts.data_dir); }); !s) {
    return Fail(Unavailable("cannot create the data directory", s.error()));
  }
  auto lock = Then(faults.At("lock"), [&] { return LockDataDir(opts.data_dir); });
  if (!lock) {
    if (lock.error().Is(kDataDirLocked)) {
      return Fail(NewErr(kInUse, "the data directory is used by another instance"));
    }
    return Fail(Unavailable("cannot lock the data directory", lock.error()));
  }
  taken.lock = std::move(*lock);
  if (auto s = Then(faults.At("inbox"), [&] { return ClearTransientInbox(opts.inbox_dir); }); !s) {
    return Fail(Unavailable("cannot clear temporary content", s.error()));
  }
  return Ok();
}

// The database, created 0600. An offline migration writes each row once
// and reads it back once, so its reading connections keep small caches and
// no connection maps the file (the writer keeps the ordinary cache, see
// CacheProfile::Lean): the import's memory stays bounded.
Status OpenStore(const Options& opts, runtime::Clock& clock, const Faults& faults, Taken& taken) {
  const std::string path = opts.data_dir + "/kivo.db";
  PhaseScope phase(opts.startup_phases, "store_open");
  const store::CacheProfile cache = opts.migration_mode ? store::CacheProfile::Lean() : store::CacheProfile{};
  auto st = Then(Then(faults.At("store_open"), [&] { return PrecreateDatabase(path); }), [&] {
    return store::Store::Open(path, clock, cache,
                              {.batch_docs = opts.search_rebuild_batch, .progress = opts.search_rebuild_progress});
  });
  if (!st) phase.End(st.error());
  if (!st) return Fail(Unavailable("cannot open the database", st.error()));
  taken.st = std::move(*st);
  return Ok();
}

// The history's byte budget. Limits of an earlier import raise the stored
// bytes in `res` and set `storage_floor`; the budget is also written back
// to the options.
Result<int64_t> HistoryBudget(store::Store& st, const Faults& faults, Options& opts, ResourcePolicy& res,
                              int64_t& storage_floor) {
  auto limits = Then(faults.At("capacity"), [&] { return st.history().HistoryImportLimits(); });
  if (!limits) return Fail(Unavailable("cannot read history capacity", limits.error()));
  if (limits->MaxStoredBytes >= 1) {
    res.max_stored_bytes = std::max(res.max_stored_bytes, limits->MaxStoredBytes);
    storage_floor = limits->MaxStoredBytes;
  }
  auto budget = ResolveHistoryBudget(opts.history.max_bytes, res.max_stored_bytes);
  if (!budget) return Fail(budget.error());
  if (limits->MaxStoredBytes >= 1 && limits->MaxBytes > *budget) {
    budget = ResolveHistoryBudget(limits->MaxBytes, res.max_stored_bytes);
    if (!budget) return Fail(budget.error());
  }
  opts.history.max_bytes = *budget;
  return budget;
}

// The history: expired items go, interrupted sends are marked; returns the
// ids of the expired items.
Result<std::vector<std::string>> OpenHistory(ContentSlot& content, store::Store& st, const Options& opts,
                                             int64_t budget, runtime::Clock& clock, const Faults& faults) {
  const int64_t now = clock.NowMs();
  PhaseScope phase(opts.startup_phases, "history_open");
  auto ids = Then(faults.At("history_open"),
                  [&] { return content.OpenHistory(opts.data_dir, st, budget, opts.settings.history, now); });
  if (ids) {
    auto interrupted = st.history().InterruptPending(now);
    if (!interrupted) ids = Fail(interrupted.error());
  }
  if (!ids) phase.End(ids.error());
  if (!ids) return Fail(Unavailable("cannot prepare the history", ids.error()));
  return ids;
}

struct OpenedIdentity {
  identity::Identity ident;
  std::string def_name;
};

// The device identity and the default device name.
Result<OpenedIdentity> OpenIdentity(store::Store& st, const Options& opts,
                                    const std::function<std::optional<std::string>()>& host_name,
                                    const Faults& faults) {
  PhaseScope phase(opts.startup_phases, "identity_open");
  auto ident = Then(faults.At("identity_open"), [&] { return OpenDeviceIdentity(opts.data_dir, st); });
  if (!ident) {
    if (ident.error().Is(kIdentityKeyMismatch)) {
      Error err = NewErr(kIdentityMismatch, "the device identity does not match this data directory");
      phase.End(err);
      return Fail(err);
    }
    phase.End(ident.error());
    return Fail(Unavailable("cannot open the device identity", ident.error()));
  }
  auto def_name = Then(faults.At("default_name"), [&] { return DefaultName(st, ident->DeviceID(), host_name); });
  if (!def_name) phase.End(def_name.error());
  if (!def_name) return Fail(Unavailable("cannot read the device identity", def_name.error()));
  return OpenedIdentity{std::move(*ident), std::move(*def_name)};
}

// From plug-in loading on, the engine record exists and a failure closes
// it, unless New hands it out. Close waits with a context that is never
// cancelled, so New returns only once the engine is closed.
class CloseUnlessKept {
 public:
  explicit CloseUnlessKept(Engine& e) : e_(&e) {}
  ~CloseUnlessKept() {
    if (e_ != nullptr) (void)e_->Close(runtime::Context::Background());
  }
  CloseUnlessKept(const CloseUnlessKept&) = delete;
  CloseUnlessKept& operator=(const CloseUnlessKept&) = delete;
  void Keep() { e_ = nullptr; }

 private:
  Engine* e_;
};

}  // namespace

Result<std::unique_ptr<Engine>> Engine::New(const runtime::Context& ctx, Options opts, NewSeams seams) {
  const Faults faults{seams.fail_at};
  runtime::Clock& clock = seams.clock ? *seams.clock : runtime::SystemClock();

  // Options: settings, plug-in instances, policies, host capabilities, inbox.
  if (auto s = CheckOptions(ctx, opts); !s) return Fail(s.error());
  Slots slots = std::move(seams.slots);
  FillLeastSlots(slots, clock);
  auto instances = OrderPluginInstances(*slots.plugins, opts);
  if (!instances) return Fail(instances.error());
  auto backend_ids = CompletePolicies(*slots.plugins, *instances, opts);
  if (!backend_ids) return Fail(backend_ids.error());
  auto res = CheckResources(opts);
  if (!res) return Fail(res.error());
  auto host = NormalizeHost(opts.host_capabilities);
  if (!host) return Fail(host.error());
  ResolveInbox(opts);

  // The profile. When this call creates the data directory, a failure
  // removes what it created (after `taken` closed the database and
  // released the lock: declared later, given back first), so a failed New
  // leaves no half-made data directory behind.
  DirUndo dir_undo;
  Taken taken;
  if (auto s = OpenProfile(opts, faults, dir_undo, taken); !s) return Fail(s.error());
  if (auto s = OpenStore(opts, clock, faults, taken); !s) return Fail(s.error());
  int64_t storage_floor = 0;
  auto budget = HistoryBudget(*taken.st, faults, opts, *res, storage_floor);
  if (!budget) return Fail(budget.error());
  auto swept = OpenHistory(*slots.content, *taken.st, opts, *budget, clock, faults);
  if (!swept) return Fail(swept.error());
  auto identity = OpenIdentity(*taken.st, opts, seams.host_name, faults);
  if (!identity) return Fail(identity.error());

  // The engine record.
  Built b;
  b.instance = cryptoutil::RandHex(8);
  b.local_info = NormalizeDeviceInfo(opts.local_device_info);
  b.res = *res;
  b.storage_floor = storage_floor;
  b.clock = &clock;
  b.lock = std::move(taken.lock);
  b.st = std::move(taken.st);
  b.ident = std::move(identity->ident);
  b.def_name = std::move(identity->def_name);
  b.backend_ids = std::move(*backend_ids);
  b.instances = std::move(*instances);
  b.slots = std::move(slots);
  b.host = std::move(*host);
  b.opts = std::move(opts);
  b.fault = seams.fail_at;
  std::unique_ptr<Engine> e(new Engine(std::move(b)));
  CloseUnlessKept close_on_failure(*e);

  // Start-up work of the engine itself.
  e->openAudit(ctx, seams.audit_dir, *swept);
  if (auto s = e->loadPlugins(ctx); !s) return Fail(s.error());
  if (auto s = e->openFileCache(); !s) return Fail(s.error());
  e->startupCleanup();

  close_on_failure.Keep();
  dir_undo.armed = false;
  e->hooks_.Logf(LogLevel::kInfo, "engine created");
  return e;
}

Status Engine::faultAt(std::string_view step) { return Faults{fault_}.At(step); }

void Engine::openAudit(const runtime::Context& ctx, const std::string& audit_dir,
                       const std::vector<std::string>& swept) {
  // Never fails New.
  if (opts_.migration_mode || (opts_.audit && opts_.audit->disabled)) return;
  audit::RecorderOptions ro;
  if (opts_.audit) {
    const auto& a = *opts_.audit;
    ro.queue_len = a.max_queue_len;
    ro.max_event_meta_bytes = a.max_event_meta_bytes;
    ro.max_steps_per_trace = a.max_steps_per_trace;
    ro.max_disk_bytes = a.max_disk_bytes;
    ro.retention = std::chrono::duration_cast<std::chrono::milliseconds>(a.retention);
    ro.before_write = a.before_write;
  }
  ro.clock = &clock_;
  {
    base::MutexLock l(audit_notifier_->mu);
    audit_notifier_->engine = this;
  }
  // The held announcement's timer: read and written only under n->mu. A
  // timer that fires after the engine closed finds no engine and says
  // nothing.
  auto held = std::make_shared<std::shared_ptr<runtime::Timer>>();
  ro.on_change = [n = audit_notifier_, held] {
    base::MutexLock l(n->mu);
    if (n->engine == nullptr) return;
    // At most one "audit" event per 150 ms. A change inside that time is
    // announced once it is over, so the last change is never left unsaid.
    constexpr int64_t kWindowMs = 150;
    const int64_t now = n->engine->clock_.NowMs();
    const int64_t wait = n->last_ms == 0 ? 0 : kWindowMs - (now - n->last_ms);
    if (wait <= 0) {
      n->last_ms = now;
      n->engine->notifyAuditChanged();
      return;
    }
    if (*held) return;  // one announcement already waits
    // The timer holds its callback, so the callback holds the slot weakly.
    *held = n->engine->clock_.AfterFunc(std::chrono::milliseconds(wait), [n, slot = std::weak_ptr(held)] {
      base::MutexLock t(n->mu);
      if (auto h = slot.lock()) h->reset();
      if (n->engine == nullptr) return;
      n->last_ms = n->engine->clock_.NowMs();
      n->engine->notifyAuditChanged();
    });
  };
  // A store from before performance rollups folds every sample it holds
  // once, as it opens, which on months of samples takes a while: the log
  // says what the start-up is doing and how far it has come.
  ro.on_rollup_progress = [this](int64_t folded, int64_t total) {
    hooks_.LogNamed(LogLevel::kInfo, kLogAuditRollupBuild, {{"folded", folded}, {"total", total}});
  };
  // The trail keeps its catalog and its segment directory in the data
  // directory itself.
  const std::string dir = audit_dir.empty() ? opts_.data_dir : audit_dir;
  auto rec = Then(faultAt("audit_open"), [&] { return audit::Recorder::Open(dir, ro); });
  if (rec) {
    audit_ = std::move(*rec);
    // The records lost when the last run ended without writing them, as
    // the gap this open wrote says.
    if (auto since = audit_.LostAtOpenSince()) {
      RecordLostReceives(ctx, audit_, slots_.content->history_ops(), audit_.Generation(), *since);
    }
    // The items the sweep at open removed are recorded as expired.
    auditExpiredHistory(ctx, audit_.Generation(), swept);
  } else {
    hooks_.LogNamed(LogLevel::kWarn, "audit store unavailable; continuing without local audit log");
  }
}

Status Engine::loadPlugins(const runtime::Context& ctx) {
  {
    PhaseScope phase(opts_.startup_phases, "plugins_load");
    if (auto s = Then(faultAt("plugins_load"), [&] { return slots_.plugins->Load(ctx, plugin_instances_); }); !s) {
      phase.End(s.error());
      return s;
    }
  }
  perf_->Start(instance_, audit_.present() ? audit_.Generation() : 0);
  return Ok();
}

Status Engine::openFileCache() {
  // Under the data directory even when the inbox is elsewhere.
  const std::string dir = opts_.cache_dir.empty() ? opts_.data_dir + "/inbox/file-cache" : opts_.cache_dir;
  PhaseScope phase(opts_.startup_phases, "cache_open");
  auto s = Then(faultAt("cache_open"), [&] { return slots_.content->OpenFileCache(dir, *st_); });
  if (!s) phase.End(s.error());
  if (!s) return Fail(NewErr(kUnavailable, "cannot open default file cache").WithCause(s.error()));
  phase.End(std::nullopt);
  sweepLANResume();
  return Ok();
}

void Engine::startupCleanup() {
  // Unless the host defers it.
  if (opts_.defer_file_cleanup || opts_.migration_mode) {
    slots_.content->DeferStartupCleanup();
    return;
  }
  PhaseScope phase(opts_.startup_phases, "startup_cleanup");
  slots_.content->StartupCleanup();
}

Engine::Engine(Built&& b)
    : instance_(std::move(b.instance)),
      opts_(std::move(b.opts)),
      res_(b.res),
      storage_limit_(opts_.settings.storage.max_bytes),
      storage_floor_(b.storage_floor),
      clock_(*b.clock),
      hooks_(Hooks::Outlets{opts_.logger, opts_.tracer, opts_.diagnostics, opts_.product_events}),
      perf_(opts_.perf_tracker ? opts_.perf_tracker
                               : NewProcessPerfTracker(
                                     *b.clock, [this] { return slots_.plugins->PerfProcesses(); },
                                     // Without a trail the samples are taken and dropped.
                                     [this](std::vector<audit::PerfSample>&& samples) {
                                       for (const auto& s : samples) audit_.RecordPerfSample(s);
                                     },
                                     [this](std::vector<audit::PerfSession>&& sessions) {
                                       for (const auto& s : sessions) audit_.RecordPerfSession(s);
                                     })),
      lock_(std::move(b.lock)),
      ident_(std::move(b.ident)),
      st_(std::move(b.st)),
      def_name_(std::move(b.def_name)),
      local_device_info_(b.local_info),
      plugin_instances_(std::move(b.instances)),
      slots_(std::move(b.slots)),
      hub_(std::make_unique<EventHub>(instance_, clock_, res_)),
      fault_(std::move(b.fault)) {
  {
    base::MutexLock h(sweep_hook_->mu);
    sweep_hook_->engine = this;
  }
  history_host_ = NewEngineHistoryHost(*this);
  slots_.content->BindHost(*history_host_);
  slots_.plugins->BindEngine(*this);
  device_host_ = NewEngineDeviceHost(*this);
  slots_.devices->BindHost(*device_host_);
  peer_host_ = NewEnginePeerHost(*this);
  slots_.peers->BindHost(*peer_host_);
  slots_.relay->BindHost(*peer_host_);
  base::MutexLock l(mu_);
  setLifeLocked(kLifecycleCreated);
  runtime_ = std::string(kRuntimeActive);
  settings_ = SettingsState{1, opts_.settings};
  backend_ids_ = std::move(b.backend_ids);
  host_ = std::move(b.host);
}

}  // namespace kivo::engine
