#include "app/service/cmd/kivod/daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/args.h"
#include "app/service/cmd/kivod/crash_output.h"
#include "app/service/cmd/kivod/daemon_log.h"
#include "app/service/cmd/kivod/external_api.h"
#include "app/service/cmd/kivod/external_backend.h"
#include "app/service/cmd/kivod/hang_watchdog.h"
#include "app/service/cmd/kivod/listener.h"
#include "app/service/cmd/kivod/serve_api.h"
#include "app/service/cmd/kivod/service_clipboard.h"
#include "app/service/internal/host/config_watch.h"
#include "app/service/internal/host/memory_release.h"
#include "app/service/internal/host/node.h"
#include "engine/errors.h"
#include "internal/base/thread_name.h"
#include "internal/climigration/state.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/manager.h"
#include "internal/localpaths/localpaths.h"
#include "internal/observability/startup_log.h"
#include "internal/procmetrics/own_code.h"
#include "internal/relayclient/client.h"
#include "internal/releaseinfo/releaseinfo.h"
#include "internal/servicelaunch/rebuild_progress.h"
#include "internal/servicelaunch/servicelaunch.h"
#include "internal/servicelifecycle/service.h"
#include "internal/textutil/number.h"

#ifndef KIVO_TEST_COLLECTOR
#define KIVO_TEST_COLLECTOR 0
#endif
#ifndef KIVO_TEST_RELAY
#define KIVO_TEST_RELAY 0
#endif
#ifndef KIVO_ANALYTICS_KEY
#define KIVO_ANALYTICS_KEY ""
#endif

namespace kivo::kivod {
namespace {

constexpr runtime::Duration kCloseLimit = std::chrono::seconds(10);
constexpr runtime::Duration kLoginWait = std::chrono::seconds(30);
constexpr runtime::Duration kLoginRetry = std::chrono::milliseconds(100);
constexpr runtime::Duration kProbeLimit = std::chrono::seconds(1);
constexpr const char* kLoginInstanceFile = "kivod-login-instance";

// The rebuild of an older history file's search indexes keeps the service
// from answering for minutes over a large history: its start, a line at
// most every two seconds and its end go to standard error, where a
// launcher waiting for the service sees the start move on.
std::function<void(int64_t, int64_t)> RebuildReporter() {
  using Steady = std::chrono::steady_clock;
  auto last = std::make_shared<std::optional<Steady::time_point>>();
  return [last](int64_t done, int64_t total) {
    const auto now = Steady::now();
    if (*last && done < total && now - **last < std::chrono::seconds(2)) return;
    *last = now;
    LogDaemonStderr("{}", servicelaunch::RebuildProgressText({done, total}));
  };
}

// KIVO_TEST_SEARCH_REBUILD_BATCH: documents per batch of that rebuild, so
// that tests see a small history rebuilt in many steps; 0 when unset.
int64_t RebuildBatchForTests() {
  const char* v = std::getenv("KIVO_TEST_SEARCH_REBUILD_BATCH");
  auto n = textutil::ParseInt<int64_t>(v != nullptr ? v : "");
  return n && *n > 0 ? *n : 0;
}

bool InUse(const Error& e) {
  for (const Error* x = &e; x != nullptr; x = x->Cause())
    if (x->code() == engine::kInUse) return true;
  return false;
}

// The service context: ends on the first SIGINT or SIGTERM. The signals are
// blocked in every thread (the mask is set before any thread starts) and
// taken by one waiting thread; after Stop a further signal has its default
// effect again.
class ServiceContext {
 public:
  ServiceContext() {
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { base::NameThread("signal-wait"); Loop(); });
  }
  ~ServiceContext() {
    Stop();
    ::pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }
  const runtime::Context& ctx() const { return ctx_; }
  void Stop() {
    stopped_ = true;
    cancel_();
  }
  std::function<void()> StopFn() {
    return [this] { Stop(); };
  }

 private:
  void Loop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);
    while (true) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR2) return;  // sent only by the destructor
      if (!stopped_) {
        Stop();
        continue;
      }
      // Stopped already: the signal does what it does to any program.
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
    }
  }

  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

void BlockServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// One JSON line at WARN on standard error per configuration message.
void ConfigWarning(const std::string& line) {
  nlohmann::ordered_json j;
  j["time"] = runtime::ToUnixMs(runtime::SystemClock().Now());
  j["level"] = "WARN";
  j["msg"] = line;
  std::string out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  (void)!::write(2, out.data(), out.size());
}

struct ServeResult {
  Status status;
  bool ready = false;
};

// A temporary service leaves no crash files; a failure here only costs
// the report.
struct RestoreAtEnd {
  std::function<void()> f;
  ~RestoreAtEnd() {
    if (f) f();
  }
};

// Closed before the crash output is restored: its last lines are written.
struct CloseLogAtEnd {
  std::shared_ptr<observability::StartupLog> log;
  ~CloseLogAtEnd() {
    if (log) log->Close();
  }
};

// One run of the service, step by step, each start-up phase timed in the
// start-up log when one is asked for. The members are declared in the
// order the run makes them, so that they go in the reverse order.
class Daemon {
 public:
  Daemon(const runtime::Context& ctx, const std::string& mode, const std::function<void()>& stop,
         const std::function<void()>& on_ready)
      : ctx_(ctx), mode_(mode), stop_(stop), on_ready_(on_ready) {}

  ServeResult Serve() {
    if (auto st = prepare(); !st) return fail(st.error());
    begin("daemon_config");
    auto ho = configure();
    if (!ho) return fail(ho.error());
    end(std::nullopt);

    begin("host_open");
    auto node = host::Node::Open(ctx_, std::move(*ho));
    if (!node) return fail(node.error());
    node_ = std::move(*node);
    end(std::nullopt);
    host::Node* n = node_.get();
    cfg_->SetOnChange([n](const localconfig::Config&, const localconfig::Config&, const std::optional<Error>& err) {
      n->ConfigChanged(err);
    });

    begin("engine_start");
    if (auto st = n->Start(ctx_); !st) {
      shutdown();
      return fail(st.error());
    }
    end(std::nullopt);
    watchConfigFile();

    begin("socket_listen");
    auto l = Listener::Listen(socket_path_);
    if (!l) {
      shutdown();
      return fail(l.error());
    }
    listener_ = std::move(*l);
    end(std::nullopt);

    // --- external api ---
    external_->Attach(NewNodeExternalBackend(*n), ctx_);
    // --- end external api ---
    if (auto st = n->neighbours().external->Configure(cfg_->Current().external_api); !st)
      cfg_->SetApplyError("saved settings could not be applied");

    begin("http_ready");
    return serveLocalAPI();
  }

 private:
  // The phases run one after another, and a failure ends the open one.
  void begin(std::string_view name) { phase_ = observability::Phase(slog_.log, name); }
  void end(const std::optional<Error>& err) {
    if (phase_) std::exchange(phase_, nullptr)(err);
  }
  ServeResult fail(Error e) {
    end(e);
    out_.status = Fail(std::move(e));
    return out_;
  }

  // The profile's directory, the crash output and the start-up log.
  Status prepare() {
    auto dir = localpaths::Dir();
    if (!dir) return Fail(dir.error());
    dir_ = *dir;
    if (mode_ != servicelifecycle::kModeCLITemporary) {
      if (auto r = InstallCrashOutput(dir_, "kivod")) crash_output_.f = std::move(*r);
    }
    if (const char* want = std::getenv("KIVO_DESKTOP_STARTUP_LOG"); want != nullptr && std::string_view(want) == "1") {
      slog_.log = observability::StartupLog::Open(dir_, "kivod");
    }
    return Ok();
  }

  // The configuration, the service's own record and the host's options.
  Result<host::Options> configure() {
    auto socket_path = localpaths::Socket();
    if (!socket_path) return Fail(socket_path.error());
    socket_path_ = *socket_path;
    localconfig::ManagerOptions mo;
    mo.log = ConfigWarning;
    auto cfg = localconfig::Manager::Open(dir_ + "/config.toml", mo);
    if (!cfg) return Fail(cfg.error());
    cfg_ = std::move(*cfg);
    auto lua_dir = localpaths::LuaDir();
    if (!lua_dir) return Fail(lua_dir.error());
    startService();
    return hostOptions(*lua_dir);
  }

  void startService() {
    servicelifecycle::Instance base;
    base.id = servicelifecycle::NewGenerationID();
    base.pid = ::getpid();
    base.directory = dir_;
    base.mode = mode_;
    svc_ = servicelifecycle::Service::New(stop_, base);
    auto svc = svc_;
    if (mode_ == servicelifecycle::kModeDesktop) {
      // Detached: it blocks in read(0) until the owner lets go, which nothing here can interrupt; it holds svc.
      std::thread([svc] { base::NameThread("owner-watch"); svc->WatchOwner(0); }).detach();
    } else if (mode_ == servicelifecycle::kModeCLITemporary) {
      // Detached for the same reason as the desktop owner's watcher above.
      std::thread([svc] { base::NameThread("cli-owner-watch"); svc->WatchInitialOwner(0); }).detach();
    }
  }

  host::Options hostOptions(const std::string& lua_dir) {
    const localconfig::Config current = cfg_->Current();
    host::Options ho;
    ho.dir = dir_;
    ho.settings = cfg_.get();
    ho.lua_dir = lua_dir;
    ho.observability = host::MakeReleaseOptions(kVersion, current.telemetry.endpoint, KIVO_ANALYTICS_KEY);
#if KIVO_TEST_COLLECTOR
    // Test builds only: the telemetry client also trusts the test collector's
    // certificate authority named here. The endpoint is still the profile's
    // own setting, so an unconfigured profile sends nothing either way.
    if (const char* ca = std::getenv("KIVO_TEST_COLLECTOR_CA"); ca != nullptr && *ca != '\0') {
      std::string ca_file(ca);
      ho.observability.export_client = [ca_file] { return host::NewTelemetryClient(ca_file); };
    }
#endif
#if KIVO_TEST_RELAY
    // Test builds only: the relay clients trust the test relays' certificate
    // authority named here instead of the system's; certificates and host
    // names are still checked in full.
    if (const char* ca = std::getenv("KIVO_TEST_RELAY_CA"); ca != nullptr && *ca != '\0') {
      ho.engine_seams.relay_client_config = [ca_file = std::string(ca)](relayclient::Config& c) {
        c.ca_file = ca_file;
      };
    }
#endif
    ho.service_info = [svc = svc_] { return svc->Info(); };
    ho.search_rebuild_progress = RebuildReporter();
    ho.search_rebuild_batch = RebuildBatchForTests();
    // --- external api ---
    ExternalAPIRunner::Options eo;
    eo.dir = dir_;
    eo.temporary = mode_ == servicelifecycle::kModeCLITemporary;
    eo.warn = [](std::string_view w) { LogDaemonStderr("{}", w); };
    external_ = std::make_shared<ExternalAPIRunner>(std::move(eo));
    ho.neighbours.external = external_;
    // --- end external api ---
    ho.startup = slog_.log;
    clipboard_bridge_ = std::make_shared<ServiceClipboardBridge>();
    ho.neighbours.clipboard = clipboard_bridge_;
    return ho;
  }

  // The config watch is in place before the socket exists: a client that
  // sees the socket and then edits config.toml must have its edit applied.
  void watchConfigFile() {
    runtime::Context svc_ctx = ctx_;
    localconfig::Manager* m = cfg_.get();
    auto watching = std::make_shared<std::promise<void>>();
    auto placed = watching->get_future();
    config_watch_ = std::thread([svc_ctx, m, watching] {
      base::NameThread("config-watch");
      auto st = host::WatchConfig(svc_ctx, *m, runtime::SystemClock(), [watching] { watching->set_value(); });
      if (!st) ConfigWarning("config: watch error");
    });
    (void)placed.wait_for(std::chrono::seconds(2));
  }

  // Serves the local API until the service stops, then shuts down.
  ServeResult serveLocalAPI() {
    host::Node* n = node_.get();
    // The adapter session carries the node's clipboard operations; the
    // enable route starts the service's own adapter on this socket.
    auto adapter = NewAdapterHost(n);
    clipboard_bridge_->AttachRemote(adapter);
    auto clipboard = std::make_shared<DesktopClipboard>(ctx_, svc_, ServiceBoardFactory(n, adapter, socket_path_));
    stop_clipboard_ = [clipboard] { clipboard->Stop(); };
    ServeParams params{ctx_, &listener_, svc_.get(), n, cfg_.get(), clipboard.get(), adapter, dir_, socket_path_};
    std::unique_ptr<HangWatchdog> watchdog;
    Status served = ServeLocalAPI(params, [&] {
      out_.ready = true;
      on_ready_();
      if (mode_ != servicelifecycle::kModeCLITemporary && LocalAPIServed())
        watchdog = StartHangWatchdog(ctx_, dir_, socket_path_, &n->HostDiagnostics());
      end(std::nullopt);
      // What the start freed (configuration, migrations, recovery) stays in
      // the heap's free lists until returned; an idle service need not hold it.
      host::ReleaseFreeHeap();
      // Nor the code only the start ran: its pages go back to the page
      // cache, and what keeps running faults its own pages in again.
      (void)procmetrics::ReclaimOwnCodePages();
    });
    watchdog.reset();
    shutdown();
    if (!served) end(served.error());
    out_.status = served;
    return out_;
  }

  void shutdown() {
    stop_();
    if (config_watch_.joinable()) config_watch_.join();
    bool opened = listener_.open();
    listener_.Close();
    // The clipboard adapter's last calls ("close") are refused at once by
    // the closed socket instead of waiting out their limit.
    if (stop_clipboard_) stop_clipboard_();
    auto [close_ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kCloseLimit);
    if (auto st = node_->Close(close_ctx); !st) LogDaemonStderr("close: {}", st.error().Text());
    cancel();
    cfg_->SetOnChange(nullptr);
    if (opened) ::unlink(socket_path_.c_str());
  }

  const runtime::Context& ctx_;
  const std::string& mode_;
  const std::function<void()>& stop_;
  const std::function<void()>& on_ready_;
  ServeResult out_;
  observability::PhaseEnd phase_;  // the start-up phase in progress
  std::string dir_;
  RestoreAtEnd crash_output_;
  CloseLogAtEnd slog_;  // the start-up log, when asked for
  std::string socket_path_;
  std::unique_ptr<localconfig::Manager> cfg_;
  std::shared_ptr<servicelifecycle::Service> svc_;
  std::shared_ptr<ExternalAPIRunner> external_;
  std::shared_ptr<ServiceClipboardBridge> clipboard_bridge_;
  std::unique_ptr<host::Node> node_;
  Listener listener_;
  std::function<void()> stop_clipboard_;
  std::thread config_watch_;
};

ServeResult ServeDaemon(const runtime::Context& ctx, const std::string& mode, const std::function<void()>& stop,
                        const std::function<void()>& on_ready) {
  return Daemon(ctx, mode, stop, on_ready).Serve();
}

// Whether a usable service already runs for the profile (then no release
// operation is returned), or the transition lock to start one.
Result<std::optional<servicelaunch::TransitionLock>> AcquireLoginService(const runtime::Context& ctx,
                                                                         const std::string& dir,
                                                                         const std::string& socket_path) {
  if (auto st = climigration::Required(dir); !st) return Fail(st.error());
  auto lock = servicelaunch::LockContext(ctx, dir);
  if (!lock) return Fail(lock.error());
  api::Client client(socket_path);
  bool reuse = false;
  Status waited = servicelaunch::Wait(ctx, [&]() -> Result<bool> {
    auto [pctx, cancel] = runtime::Context::WithTimeout(ctx, kProbeLimit);
    auto info = client.Service(pctx);
    cancel();
    if (!info) {
      if (info.error().Is(api::kServiceNotRunning)) return true;
      return Fail(info.error());
    }
    auto in = servicelifecycle::InstanceFromJson(*info);
    if (!in) return Fail(in.error());
    if (in->directory != dir) return Fail(Error::New("local service belongs to a different profile"));
    if (in->mode == servicelifecycle::kModeStandalone) {
      if (in->retiring) return false;
      reuse = true;
      return true;
    }
    if (in->mode == servicelifecycle::kModeCLITemporary) return false;
    if (in->mode == servicelifecycle::kModeDesktop) {
      if (in->retiring) return false;
      if (auto st = RecordReuse(dir, in->id); !st)
        return Fail(Error::New("cannot record reuse of the desktop-owned service"));
      reuse = true;
      return true;
    }
    return Fail(Error::New("unrecognized local service mode"));
  });
  if (waited && !reuse) return std::optional<servicelaunch::TransitionLock>(std::move(*lock));
  lock->Release();
  if (!waited) return Fail(waited.error().Wrap("inspect kivod for login startup"));
  return std::optional<servicelaunch::TransitionLock>();
}

Status RunDaemon(const std::string& mode, bool login) {
  ServiceContext sc;
  auto stop = sc.StopFn();
  if (!login) {
    auto r = ServeDaemon(sc.ctx(), mode, stop, [] {});
    stop();
    return r.status;
  }
  auto dir = localpaths::CanonicalDir();
  if (!dir) return Fail(dir.error());
  auto socket_path = localpaths::ResolveSocket();
  if (!socket_path) return Fail(socket_path.error());
  auto [wait_ctx, wait_cancel] = runtime::Context::WithTimeout(sc.ctx(), kLoginWait);
  struct CancelAtEnd {
    runtime::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } end{wait_cancel};
  while (true) {
    auto lock = AcquireLoginService(wait_ctx, *dir, *socket_path);
    if (!lock) return Fail(lock.error());
    if (!lock->has_value()) return Ok();
    servicelaunch::TransitionLock held = std::move(**lock);
    auto r = ServeDaemon(sc.ctx(), std::string(servicelifecycle::kModeStandalone), stop, [&] {
      held.Release();
      wait_cancel();
    });
    if (r.ready) {
      stop();
      return r.status;
    }
    held.Release();
    if (r.status || !InUse(r.status.error())) {
      stop();
      return r.status;
    }
    if (wait_ctx.WaitFor(kLoginRetry)) {
      stop();
      return Fail(wait_ctx.Err()->Wrap("wait for the kivod state directory"));
    }
  }
}

}  // namespace

Status RecordReuse(const std::string& dir, std::string_view id) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::New("cannot create the profile directory"));
  std::string tmpl = dir + "/.kivod-login-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Error::New("cannot write the login instance record"));
  bool ok = ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmpl.c_str(), (dir + "/" + kLoginInstanceFile).c_str()) == 0;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return Fail(Error::New("cannot write the login instance record"));
  }
  return Ok();
}

int DaemonMain(const std::vector<std::string>& args) {
  if (releaseinfo::Print(std::cout, "kivod", "cli", args)) {
    std::cout.flush();
    return 0;
  }
  BlockServiceSignals();
  Args parsed = ParseArgs(args);
  bool login = LoginForm(args);
  std::string mode = parsed.mode;
  if (login) {
    if (::setenv("KIVO_HOME", args[1].c_str(), 1) != 0) {
      LogDaemonStderr("cannot select the registered data directory");
      return 1;
    }
    ::unsetenv("KIVO_SOCK");
    mode = std::string(servicelifecycle::kModeStandalone);
  } else if (!parsed.ok) {
    std::cerr << kUsage << "\n";
    return 2;
  } else if (!parsed.profile.empty()) {
    if (auto st = localpaths::SetProfile(parsed.profile); !st) {
      LogDaemonStderr("{}", st.error().Text());
      return 2;
    }
  }
  std::unique_ptr<DesktopDaemonLog> dlog;
  const char* want_log = std::getenv("KIVO_DESKTOP_DAEMON_LOG");
  if (want_log && std::string_view(want_log) == "1") {
    auto dir = localpaths::Dir();
    auto started = dir ? DesktopDaemonLog::Start(*dir, mode) : Result<std::unique_ptr<DesktopDaemonLog>>(Fail(dir.error()));
    if (!started) {
      std::cerr << "cannot open Desktop service output log\n";
      return 74;
    }
    dlog = std::move(*started);
  }
  Status st = RunDaemon(mode, login);
  int code = 0;
  if (!st) {
    LogDaemonStderr("{}", st.error().Text());
    code = InUse(st.error()) ? 75 : 1;
  }
  if (dlog) dlog->Close();
  return code;
}

}  // namespace kivo::kivod
