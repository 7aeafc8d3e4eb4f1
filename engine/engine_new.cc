// Engine construction: New's ordered steps, and the undo of each.
//
// Before the engine record exists, what has been taken lives in `Taken`,
// whose destructor gives it back in reverse order (close the database, then
// release the lock), so every early return undoes exactly what was done.
// From plug-in loading on, the engine itself exists and a failure closes it
// through Close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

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

Result<int64_t> ResolveHistoryBudget(int64_t max_bytes, int64_t max_stored) {
  if (max_bytes < 0) return Fail(NewErr(kInvalidArgument, "history options must not be negative"));
  if (max_bytes == 0) return max_stored;
  if (max_bytes > max_stored) {
    return Fail(NewErr(kInvalidArgument, "history MaxBytes must not exceed MaxStoredBytes"));
  }
  return max_bytes;
}

}  // namespace

Result<std::unique_ptr<Engine>> Engine::New(const runtime::Context& ctx, Options opts, NewSeams seams) {
  auto inject = [&](std::string_view step) -> Status {
    if (seams.fail_at) return seams.fail_at(step);
    return Ok();
  };
  runtime::Clock& clock = seams.clock ? *seams.clock : runtime::SystemClock();

  // Context and data directory.
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  if (opts.data_dir.empty()) return Fail(NewErr(kInvalidArgument, "DataDir is required"));

  // Settings.
  if (opts.settings.IsZero()) opts.settings = DefaultSettings();
  if (auto s = opts.settings.Validate(); !s) return Fail(s.error());
  if (opts.settings.storage.max_bytes == 0) opts.settings.storage.max_bytes = kDefaultStorageMaxBytes;
  // Only ever an output: the engine derives it from the key it holds.
  opts.settings.sync.relay.has_access_key = false;

  // Plug-in instances: host instances, then Lua ones, in PluginOrder.
  Slots slots = std::move(seams.slots);
  FillLeastSlots(slots, clock);
  auto lua = slots.plugins->FromLua(opts.lua_plugins);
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

  // Backend policies: one entry per known sync backend.
  std::vector<std::string> backend_ids = slots.plugins->SyncBackendIDs(instances);
  auto policies = CompleteBackendPolicies(opts.settings.backend_policies, backend_ids);
  if (!policies) return Fail(policies.error());
  opts.settings.backend_policies = std::move(*policies);

  // Resource policy.
  auto res = opts.resources.WithDefaults();
  if (!res) return Fail(res.error());
  if (res->max_stored_bytes < opts.settings.limits.max_total_bytes) {
    return Fail(NewErr(kInvalidArgument, "MaxStoredBytes must hold limits.max_total_bytes"));
  }

  // Host capabilities.
  auto host = NormalizeHost(opts.host_capabilities);
  if (!host) return Fail(host.error());

  // Inbox.
  if (opts.inbox_dir.empty()) opts.inbox_dir = opts.data_dir + "/inbox";
  {
    std::error_code ec;
    auto abs = std::filesystem::absolute(opts.inbox_dir, ec);
    if (!ec) opts.inbox_dir = abs.string();
  }

  // The data directory. When this call creates it, a failure removes
  // what it created (after the database is closed and the lock released),
  // so a failed New leaves no half-made data directory behind.
  DirUndo dir_undo;
  dir_undo.root = TopmostMissing(opts.data_dir);
  if (auto s = Then(inject("data_dir"), [&] { return PrepareDataDir(opts.data_dir); }); !s) {
    return Fail(Unavailable("cannot create the data directory", s.error()));
  }

  // The lock. From here on `taken` gives back what was taken.
  Taken taken;
  {
    auto lock = Then(inject("lock"), [&] { return LockDataDir(opts.data_dir); });
    if (!lock) {
      if (lock.error().Is(kDataDirLocked)) {
        return Fail(NewErr(kInUse, "the data directory is used by another instance"));
      }
      return Fail(Unavailable("cannot lock the data directory", lock.error()));
    }
    taken.lock = std::move(*lock);
  }

  // Transient inbox content of an earlier process.
  if (auto s = Then(inject("inbox"), [&] { return ClearTransientInbox(opts.inbox_dir); }); !s) {
    return Fail(Unavailable("cannot clear temporary content", s.error()));
  }

  // The database.
  {
    const std::string path = opts.data_dir + "/kivo.db";
    PhaseScope phase(opts.startup_phases, "store_open");
    auto st = Then(Then(inject("store_open"), [&] { return PrecreateDatabase(path); }),
                   [&] { return store::Store::Open(path, clock); });
    if (!st) phase.End(st.error());
    if (!st) return Fail(Unavailable("cannot open the database", st.error()));
    taken.st = std::move(*st);
  }

  // Import limits raise the storage floor.
  int64_t storage_floor = 0;
  store::ImportLimits limits;
  {
    auto lim = Then(inject("capacity"), [&] { return taken.st->history().HistoryImportLimits(); });
    if (!lim) return Fail(Unavailable("cannot read history capacity", lim.error()));
    limits = *lim;
  }
  if (limits.MaxStoredBytes >= 1) {
    res->max_stored_bytes = std::max(res->max_stored_bytes, limits.MaxStoredBytes);
    storage_floor = limits.MaxStoredBytes;
  }

  // History budget.
  auto budget = ResolveHistoryBudget(opts.history.max_bytes, res->max_stored_bytes);
  if (!budget) return Fail(budget.error());
  if (limits.MaxStoredBytes >= 1 && limits.MaxBytes > *budget) {
    budget = ResolveHistoryBudget(limits.MaxBytes, res->max_stored_bytes);
    if (!budget) return Fail(budget.error());
  }
  opts.history.max_bytes = *budget;

  // History: expired items go, interrupted sends are marked.
  std::vector<std::string> swept;
  {
    const int64_t now = clock.NowMs();
    PhaseScope phase(opts.startup_phases, "history_open");
    auto ids = Then(inject("history_open"), [&] {
      return slots.content->OpenHistory(opts.data_dir, *taken.st, *budget, opts.settings.history, now);
    });
    if (ids) {
      auto interrupted = taken.st->history().InterruptPending(now);
      if (!interrupted) ids = Fail(interrupted.error());
    }
    if (!ids) phase.End(ids.error());
    if (!ids) return Fail(Unavailable("cannot prepare the history", ids.error()));
    swept = std::move(*ids);
  }

  // Identity and default name.
  std::optional<PhaseScope> identity_phase;
  identity_phase.emplace(opts.startup_phases, "identity_open");
  auto ident = Then(inject("identity_open"), [&] { return OpenDeviceIdentity(opts.data_dir, *taken.st); });
  if (!ident) {
    if (ident.error().Is(kIdentityKeyMismatch)) {
      Error err = NewErr(kIdentityMismatch, "the device identity does not match this data directory");
      identity_phase->End(err);
      return Fail(err);
    }
    identity_phase->End(ident.error());
    return Fail(Unavailable("cannot open the device identity", ident.error()));
  }
  auto def_name = Then(inject("default_name"), [&] {
    return DefaultName(*taken.st, ident->DeviceID(), seams.host_name);
  });
  if (!def_name) identity_phase->End(def_name.error());
  if (!def_name) return Fail(Unavailable("cannot read the device identity", def_name.error()));
  identity_phase.reset();

  // The engine record.
  Built b;
  b.instance = cryptoutil::RandHex(8);
  b.local_info = NormalizeDeviceInfo(opts.local_device_info);
  b.res = *res;
  b.storage_floor = storage_floor;
  b.clock = &clock;
  b.lock = std::move(taken.lock);
  b.st = std::move(taken.st);
  b.ident = std::move(*ident);
  b.def_name = std::move(*def_name);
  b.backend_ids = std::move(backend_ids);
  b.instances = std::move(instances);
  b.slots = std::move(slots);
  b.host = std::move(*host);
  b.opts = std::move(opts);
  b.fault = seams.fail_at;
  std::unique_ptr<Engine> e(new Engine(std::move(b)));

  // From here on a failure closes the whole engine. Close waits with a
  // context that is never cancelled, so New returns only once it is closed.
  auto fail_closed = [&](Error err) -> Result<std::unique_ptr<Engine>> {
    (void)e->Close(runtime::Context::Background());
    return Fail(std::move(err));
  };

  // Audit trail: never fails New.
  if (!e->opts_.migration_mode && !(e->opts_.audit && e->opts_.audit->disabled)) {
    audit::RecorderOptions ro;
    if (e->opts_.audit) {
      const auto& a = *e->opts_.audit;
      ro.queue_len = a.max_queue_len;
      ro.max_event_meta_bytes = a.max_event_meta_bytes;
      ro.max_steps_per_trace = a.max_steps_per_trace;
      ro.max_disk_bytes = a.max_disk_bytes;
      ro.retention = std::chrono::duration_cast<std::chrono::milliseconds>(a.retention);
      ro.before_write = a.before_write;
    }
    ro.clock = &clock;
    {
      base::MutexLock l(e->audit_notifier_->mu);
      e->audit_notifier_->engine = e.get();
    }
    ro.on_change = [n = e->audit_notifier_] {
      base::MutexLock l(n->mu);
      if (n->engine == nullptr) return;
      // At most one "audit" event per 150 ms; later notices in that time go.
      const int64_t now = n->engine->clock_.NowMs();
      if (n->last_ms != 0 && now - n->last_ms < 150) return;
      n->last_ms = now;
      n->engine->notifyAuditChanged();
    };
    // The trail keeps its catalog and its segment directory in the data
    // directory itself.
    const std::string dir = seams.audit_dir.empty() ? e->opts_.data_dir : seams.audit_dir;
    auto rec = Then(inject("audit_open"), [&] { return audit::Recorder::Open(dir, ro); });
    if (rec) {
      e->audit_ = std::move(*rec);
      // The items the sweep at open removed are recorded as expired.
      e->auditExpiredHistory(ctx, e->audit_.Generation(), swept);
    } else {
      e->hooks_.LogNamed(LogLevel::kWarn, "audit store unavailable; continuing without local audit log");
    }
  }

  // Plug-ins.
  {
    PhaseScope phase(e->opts_.startup_phases, "plugins_load");
    if (auto s = Then(inject("plugins_load"), [&] { return e->slots_.plugins->Load(ctx, e->plugin_instances_); });
        !s) {
      phase.End(s.error());
      return fail_closed(s.error());
    }
  }
  e->perf_->Start(e->instance_, e->audit_.present() ? e->audit_.Generation() : 0);

  // File cache (under the data directory even when the inbox is elsewhere).
  {
    const std::string dir = e->opts_.cache_dir.empty() ? e->opts_.data_dir + "/inbox/file-cache" : e->opts_.cache_dir;
    PhaseScope phase(e->opts_.startup_phases, "cache_open");
    auto s = Then(inject("cache_open"), [&] { return e->slots_.content->OpenFileCache(dir, *e->st_); });
    if (!s) phase.End(s.error());
    if (!s) return fail_closed(NewErr(kUnavailable, "cannot open default file cache").WithCause(s.error()));
    phase.End(std::nullopt);
    e->sweepLANResume();
  }

  // Start-up clean-up, unless the host defers it.
  if (e->opts_.defer_file_cleanup || e->opts_.migration_mode) {
    e->slots_.content->DeferStartupCleanup();
  } else {
    PhaseScope phase(e->opts_.startup_phases, "startup_cleanup");
    e->slots_.content->StartupCleanup();
  }

  dir_undo.armed = false;
  e->hooks_.Logf(LogLevel::kInfo, "engine created");
  return e;
}

Engine::Engine(Built&& b)
    : instance_(std::move(b.instance)),
      opts_(std::move(b.opts)),
      res_(b.res),
      storage_limit_(opts_.settings.storage.max_bytes),
      storage_floor_(b.storage_floor),
      clock_(*b.clock),
      hooks_(Hooks::Outlets{opts_.logger, opts_.tracer, opts_.diagnostics, opts_.product_events}),
      perf_(opts_.perf_tracker ? opts_.perf_tracker : NewLeastPerfTracker()),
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
  base::MutexLock l(mu_);
  life_ = std::string(kLifecycleCreated);
  runtime_ = std::string(kRuntimeActive);
  settings_ = SettingsState{1, opts_.settings};
  backend_ids_ = std::move(b.backend_ids);
  host_ = std::move(b.host);
}

}  // namespace kivo::engine
