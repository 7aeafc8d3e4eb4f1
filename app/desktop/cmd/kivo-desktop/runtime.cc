/*
 * Keeps a service running for the desktop's profile, from the first start to the helper's end. A
 * start waits for the toolkit, acquires the service through the port, turns its clipboard on and
 * notes whether the process is owned or reused. An owned process then reports its exit through a
 * callback and a reused one is followed through its event stream; either end wakes the supervisor,
 * whose tick starts a wanted service again. Starts, stops and ticks run under runtime_mu_ from
 * beginning to end, while the reported fields sit under mu_, so a status reply does not wait for a
 * start.
 */
#include "app/desktop/cmd/kivo-desktop/runtime.h"

#include <cstdio>
#include <utility>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopprocess/errors.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "internal/base/thread_name.h"
#include "internal/localapi/client.h"
#include "internal/localapi/errors.h"
#include "internal/observability/crash_files.h"
#include "internal/observability/exceptions.h"
#include "internal/servicelaunch/servicelaunch.h"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;
using runtime::Context;
namespace dp = desktopprocess;

// The pid in a GET /v1/service record when that service serves `profile`.
int64_t PidServing(const nlohmann::json& svc, const std::string& profile) {
  // value() throws on JSON that is not an object, so the type is tested first. A record of
  // {"directory": "/a", "pid": 41} gives 41 for profile "/a" and 0 for "/b".
  return svc.is_object() && svc.value("directory", "") == profile ? svc.value("pid", int64_t{0}) : int64_t{0};
}

class OwnedProcess final : public OwnedService {
 public:
  explicit OwnedProcess(std::unique_ptr<lifecycle::Process> p) : p_(std::move(p)) {}
  bool Exited() override { return p_->Done().Fired(); }
  void OnExit(std::function<void()> fn) override { p_->OnExit(std::move(fn)); }
  kivo::Status Stop() override { return p_->Stop(); }
  kivo::Status StopOnExit(const Context& ctx) override { return p_->StopOnExit(ctx); }
  kivo::Status Detach(const Context& ctx) override { return p_->Detach(ctx); }

 private:
  std::unique_ptr<lifecycle::Process> p_;
};

class KivodPort final : public ServicePort {
 public:
  KivodPort(std::string profile, std::string socket) : profile_(std::move(profile)), socket_(std::move(socket)) {}
  Result<std::unique_ptr<OwnedService>> Acquire(const Context& ctx, std::function<void(bool)> ready,
                                                std::function<void(int)> rebuild) override {
    auto kivod = servicelaunch::Sibling();
    if (!kivod) return Fail(kivod.error());
    lifecycle::StartProgress progress;
    // Without a `rebuild` callback `progress` stays empty, so nothing calls an empty function
    // later.
    if (rebuild) progress = [rebuild](const servicelaunch::RebuildProgress& p) { rebuild(p.Percent()); };
    auto p = lifecycle::AcquireService(ctx, profile_, socket_, *kivod, nullptr, std::move(ready), std::move(progress));
    if (!p) return Fail(p.error());
    // Success with a null process means that a standalone service was reused. It goes on as a null
    // OwnedService, which the runtime reads as "running, but not ours to stop".
    if (!*p) return std::unique_ptr<OwnedService>();
    return std::unique_ptr<OwnedService>(std::make_unique<OwnedProcess>(std::move(*p)));
  }
  kivo::Status EnableClipboard(const Context& ctx) override { return api::Client(socket_).EnableDesktopClipboard(ctx); }
  // Over the client's kept connection: a look after another costs the
  // service no new connection.
  Result<nlohmann::json> Service(const Context& ctx) override { return client_.Service(ctx); }
  kivo::Status Follow(const Context& ctx, std::function<void()> opened) override {
    // The events themselves are dropped: the caller needs just the opening and the end of the
    // stream. The stream has a client of its own, apart from the kept one that Service() uses.
    return api::Client(socket_).Events(ctx, [](const api::Event&) {}, opened);
  }
  bool UserStopped() override { return servicelaunch::UserStopped(profile_); }
  void ClearUserStop() override {
    // A record that cannot be removed only keeps supervision from
    // restarting the service; the start itself goes ahead.
    if (auto st = servicelaunch::ClearUserStop(profile_); !st) {
      std::fprintf(stderr, "helper: %s\n", st.error().Text().c_str());
    }
  }

 private:
  std::string profile_, socket_;
  // Must stay declared after socket_: members are initialized in declaration order and this one
  // reads it.
  api::Client client_{socket_};
};

}  // namespace

kivo::Status EnableDesktopClipboard(const Context& ctx, const std::string& socket) {
  kivo::Status st = api::Client(socket).EnableDesktopClipboard(ctx);
  // StartLocked goes through the port instead of this function, because it has to see this reason
  // to report the clipboard as unavailable.
  if (!st && api::ReasonOf(st.error()) == "clipboard_unsupported") return Ok();
  return st;
}

void ReportCaughtFault(const Context& ctx, const std::string& socket, const std::string& profile,
                       std::string_view process_role) {
  observability::ExceptionReport r;
  r.product = "desktop";
  r.process_role = std::string(process_role);
  r.type = "runtime.Panic";
  r.handled = true;
  r.timestamp = ctx.clock().Now();
  // ToJson reads `r` before the fallback below moves it away, so both paths send the same report.
  if (api::Client(socket).SendException(ctx, observability::ToJson(r))) return;
  // Nothing more can be done for a report that cannot be kept either.
  (void)observability::WritePendingException(profile, std::move(r), ctx.clock());
}

std::unique_ptr<ServicePort> NewServicePort(const std::string& profile, const std::string& socket) {
  return std::make_unique<KivodPort>(profile, socket);
}

TrayRuntime::TrayRuntime(Context ctx, runtime::CancelFunc cancel, std::string profile,
                         std::unique_ptr<ServicePort> port, Hooks hooks)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), profile_(std::move(profile)), port_(std::move(port)),
      hooks_(std::move(hooks)) {}

TrayRuntime::~TrayRuntime() {
  // Cancelled before the joins: background starts wait on ctx_ and the service watch on a context
  // made from it, so the joins could otherwise last as long as the service does.
  cancel_();
  std::vector<Task> tasks;
  {
    base::MutexLock l(tasks_mu_);
    // Taken out under the lock but joined without it, since a start that is still running calls
    // Spawn itself and needs tasks_mu_ to finish.
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

void TrayRuntime::Spawn(std::string_view name, std::function<void()> task) {
  std::vector<Task> ended;
  {
    base::MutexLock l(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // The flag is set after task() has returned, so joining such a thread takes hardly any time.
      // A task that calls Spawn from its own thread still has its flag unset and therefore cannot
      // come to join itself.
      if (it->ended->load()) {
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([name = std::string(name), done, task = std::move(task)] {
                            base::NameThread(name);
                            task();
                            done->store(true);
                          }),
                          done});
  }
  for (Task& t : ended) t.thread.join();
}

void TrayRuntime::Log(const std::string& line) {
  if (hooks_.log) {
    hooks_.log(line);
    return;
  }
  std::fprintf(stderr, "helper: %s\n", line.c_str());
}

nlohmann::ordered_json TrayRuntime::Status() {
  nlohmann::ordered_json j;
  bool clipboard_unavailable = false;
  std::string gui_closed_error, stop_error;
  std::optional<int> search_rebuild;
  {
    base::MutexLock l(mu_);
    j["ready"] = ready_;
    // The helper's handler fills in the setup state's answer.
    j["setup_required"] = false;
    if (paused_) j["paused"] = true;
    j["visible"] = false;
    j["service_pid"] = 0;
    j["shortcut"] = {{"requested", ""}, {"effective", ""}, {"error", ""}};
    j["login_enabled"] = login_enabled_;
    j["login_error"] = login_error_;
    if (user_stopped_) j["stopped_by_user"] = true;
    j["supervision_ticks"] = supervision_ticks_;
    clipboard_unavailable = clipboard_unavailable_;
    gui_closed_error = gui_closed_error_;
    stop_error = service_stop_error_;
    search_rebuild = search_rebuild_;
  }
  j["updates"] = {{"supported", false}, {"owner", ""}, {"auto_check_update", false}, {"auto_download_update", false}};
  if (clipboard_unavailable) j["clipboard_unavailable"] = true;
  if (!gui_closed_error.empty()) j["gui_closed_error"] = gui_closed_error;
  if (!stop_error.empty()) j["service_stop_error"] = stop_error;
  if (search_rebuild) j["search_rebuild_percent"] = *search_rebuild;
  uint64_t at = 0;
  // `at` receives the epoch before the service is asked. If it is 4 here and a stop moves it to 5
  // during the request, this reply still carries the pid, but Store(4, pid) drops it, so a later
  // reply cannot repeat it.
  if (std::optional<int64_t> pid = record_->Cached(&at)) {
    j["service_pid"] = *pid;
    return j;
  }
  auto [sctx, cancel] = Context::WithTimeout(ctx_, 1s);
  auto svc = port_->Service(sctx);
  cancel();
  // No answer within the second leaves service_pid at 0 and stores nothing, so the next call asks
  // again.
  if (!svc) return j;
  const int64_t pid = PidServing(*svc, profile_);
  j["service_pid"] = pid;
  record_->Store(at, pid);
  return j;
}

nlohmann::ordered_json TrayRuntime::FollowedState() {
  base::MutexLock l(mu_);
  nlohmann::ordered_json j{{"login_enabled", login_enabled_},
                           {"login_error", login_error_},
                           {"clipboard_unavailable", clipboard_unavailable_}};
  if (search_rebuild_) j["search_rebuild_percent"] = *search_rebuild_;
  return j;
}

void TrayRuntime::ServiceRecord::Reset(bool keep_next) {
  base::MutexLock l(mu);
  ++epoch;
  pid.reset();
  keep = keep_next;
}

void TrayRuntime::ServiceRecord::ForgetIfAt(uint64_t at) {
  base::MutexLock l(mu);
  // An exit callback can arrive late. A service started at epoch 3 and stopped moves it to 4, and
  // the next start to 5; the first one's callback still holds 3 and leaves the new service's pid
  // alone.
  if (epoch != at) return;
  ++epoch;
  pid.reset();
  keep = false;
}

std::optional<int64_t> TrayRuntime::ServiceRecord::Cached(uint64_t* at) {
  base::MutexLock l(mu);
  *at = epoch;
  return pid;
}

void TrayRuntime::ServiceRecord::Store(uint64_t at, int64_t p) {
  base::MutexLock l(mu);
  if (keep && epoch == at) pid = p;
}

bool TrayRuntime::IsRetiring() {
  base::MutexLock l(mu_);
  // A cancelled ctx_ counts as retiring too, so SetRetiring(false) cannot bring the runtime back
  // after that.
  return retiring_ || ctx_.Done();
}

bool TrayRuntime::IsPaused() {
  base::MutexLock l(mu_);
  return paused_;
}

void TrayRuntime::SetRetiring(bool on) {
  base::MutexLock l(mu_);
  retiring_ = on;
}

bool TrayRuntime::IsReadyFast() {
  base::MutexLock r(runtime_mu_);
  base::MutexLock l(mu_);
  return !(retiring_ || ctx_.Done()) && ready_ && !paused_ && running_;
}

bool TrayRuntime::WaitServing(const runtime::Context& ctx) {
  // The callback takes mu_ before it signals. Without that, the signal could fall between the
  // loop's test of ctx.Done() and its Wait, and the waiter would sleep on.
  auto woken = ctx.OnDone([this] {
    base::MutexLock l(mu_);
    serving_cv_.SignalAll();
  });
  base::MutexLock l(mu_);
  while (!ready_ && !ctx.Done()) serving_cv_.Wait(mu_);
  return ready_ && !ctx.Done();
}

bool TrayRuntime::OwnsService() {
  base::MutexLock r(runtime_mu_);
  return service_ != nullptr;
}

void TrayRuntime::SetLogin(bool enabled, std::string error) {
  {
    base::MutexLock l(mu_);
    login_enabled_ = enabled;
    login_error_ = std::move(error);
  }
  if (hooks_.status_changed) hooks_.status_changed();
}

kivo::Status TrayRuntime::Start(const Context& ctx, const std::string& mode, std::function<void(bool)> ready) {
  // Waited for before runtime_mu_ is taken, so stops and ticks are not held up while the toolkit
  // comes up.
  if (kivo::Status st = native_ready_.Wait(ctx); !st) return st;
  base::MutexLock r(runtime_mu_);
  // Getting the lock can take as long as another start or stop, so the caller's context is looked
  // at again.
  if (ctx.Done()) return Fail(*ctx.Err());
  if (IsRetiring()) return Fail(Error::Of(dp::kErrUnavailable));
  {
    base::MutexLock l(mu_);
    // A pause refuses just the callers that name no mode. One that names a mode goes on, and
    // StartLocked clears the pause when it succeeds.
    if (paused_ && mode.empty()) return Fail(Error::New(std::string(kIntegrationPaused)));
  }
  // A profile that may not start yet is not wanted either, so supervision
  // does not keep trying it.
  if (!running_ && hooks_.admit) {
    if (kivo::Status admitted = hooks_.admit(); !admitted) return admitted;
  }
  // Set before the attempt, so that supervision retries a start that fails. The recorded user stop
  // has to go as well, or the next tick would find it and leave the service down.
  wanted_ = true;
  port_->ClearUserStop();
  {
    base::MutexLock l(mu_);
    user_stopped_ = false;
  }
  kivo::Status st = StartLocked(ctx, mode, std::move(ready));
  NoteSupervisionLocked();
  return st;
}

void TrayRuntime::NoteSupervisionLocked() {
  // Ticks are needed while the runtime is wanted and either down or on a reused service. The
  // exchange wakes the supervisor when this turns from false to true: two failed starts in a row
  // wake it once, and a start with an owned service sets the flag back.
  const bool ticking = wanted_ && (!running_ || !service_);
  if (ticking && !ticking_.exchange(true) && hooks_.supervise_soon) hooks_.supervise_soon();
  if (!ticking) ticking_.store(false);
}

bool TrayRuntime::NeedsTicks() { return ticking_.load() && !WatchOpen() && !IsRetiring(); }

bool TrayRuntime::WatchOpen() {
  base::MutexLock w(watch_mu_);
  return watch_ && watch_->open.load() && !watch_->ended.load();
}

void TrayRuntime::WatchServiceLocked() {
  auto [wctx, wcancel] = Context::WithCancel(ctx_);
  auto watch = std::make_shared<ServiceWatch>(wctx, wcancel);
  {
    base::MutexLock w(watch_mu_);
    // One watch at a time: if the present one has not ended, the context just made is cancelled
    // and dropped.
    if (watch_ && !watch_->ended.load()) {
      wcancel();
      return;
    }
    watch_ = watch;
  }
  Spawn("service-watch", [this, watch] {
    (void)port_->Follow(watch->ctx, [watch] { watch->open.store(true); });
    watch->open.store(false);
    // Set before the supervisor is woken, because its tick may call WatchServiceLocked, which
    // starts no new watch until this one has ended. A watch that was cancelled wakes nobody.
    watch->ended.store(true);
    // Whatever ended it, the next tick looks at the service at once.
    if (!watch->ctx.Done() && hooks_.supervise_soon) hooks_.supervise_soon();
  });
}

void TrayRuntime::EndWatchLocked() {
  std::shared_ptr<ServiceWatch> watch;
  {
    base::MutexLock w(watch_mu_);
    // Moving the pointer out lets the next WatchServiceLocked begin a new watch at once, though
    // the old task may still be winding down. That task holds its own reference to the watch.
    watch = std::move(watch_);
  }
  if (watch) watch->cancel();
}

kivo::Status TrayRuntime::StartLocked(const Context& ctx, const std::string&, std::function<void(bool)> ready) {
  if (running_) {
    if (ready) ready(true);
    // Runs on its own thread because PrewarmPanel takes panel_launch_, which comes before
    // runtime_mu_ in the lock order, and its hook would otherwise run with runtime_mu_ held.
    Spawn("panel-prewarm", [this] { PrewarmPanel(); });
    return Ok();
  }
  // Start has asked this already, but Supervise comes here directly and must be held back in the
  // same way.
  if (hooks_.admit) {
    if (kivo::Status admitted = hooks_.admit(); !admitted) return admitted;
  }
  // The rebuild's percent shows only while this start waits for it.
  auto rebuilt = [this](std::optional<int> percent) {
    {
      base::MutexLock l(mu_);
      // An unchanged value tells nobody: reports of 12, 12 and 13 followed by the end give three
      // notifications, and a start without a rebuild gives none.
      if (search_rebuild_ == percent) return;
      search_rebuild_ = percent;
    }
    if (hooks_.status_changed) hooks_.status_changed();
    if (hooks_.rebuild_changed) hooks_.rebuild_changed(percent);
  };
  auto owned = port_->Acquire(ctx, std::move(ready), [&rebuilt](int percent) { rebuilt(percent); });
  // Comes before the error check, so a failed start clears its percent too.
  rebuilt(std::nullopt);
  if (!owned) return Fail(owned.error());
  bool clipboard_unavailable = false;
  if (kivo::Status en = port_->EnableClipboard(ctx); !en) {
    if (api::ReasonOf(en.error()) == "clipboard_unsupported") {
      clipboard_unavailable = true;
    } else {
      // A service this helper started goes again; a reused one is not ours.
      if (*owned) {
        if (kivo::Status st = (*owned)->Stop(); !st) Log("stop service after a failed clipboard enable: " + st.error().Text());
      }
      return Fail(en.error());
    }
  }
  service_ = std::move(*owned);
  running_ = true;
  // Moves the epoch before it is read for the exit callback below, so that callback belongs to
  // this run and no earlier one.
  record_->Reset(true);
  if (!service_) WatchServiceLocked();
  if (service_) {
    uint64_t at = 0;
    (void)record_->Cached(&at);
    // Captures the record and a copy of the hook rather than `this`, so it does not depend on the
    // runtime being alive. If the process has exited already, it runs right here, under
    // runtime_mu_.
    service_->OnExit([record = record_, at, soon = hooks_.supervise_soon] {
      record->ForgetIfAt(at);
      if (soon) soon();
    });
  }
  {
    base::MutexLock l(mu_);
    ready_ = true;
    clipboard_unavailable_ = clipboard_unavailable;
    paused_ = false;
    serving_cv_.SignalAll();
  }
  if (hooks_.status_changed) hooks_.status_changed();
  Spawn("panel-prewarm", [this] { PrewarmPanel(); });
  return Ok();
}

void TrayRuntime::BeginAsyncStartup(const std::string& mode, std::function<void(bool)> ready) {
  // Asked before bg_start_mu_ is taken, since IsReadyFast takes runtime_mu_, which comes earlier
  // in the lock order.
  if (IsReadyFast()) {
    if (ready) ready(true);
    return;
  }
  base::MutexLock l(bg_start_mu_);
  if (bg_start_) return;
  auto attempt = std::make_shared<StartAttempt>();
  bg_start_ = attempt;
  Spawn("runtime-start", [this, attempt, mode, ready = std::move(ready)]() mutable {
    kivo::Status st = Start(ctx_, mode, std::move(ready));
    if (!st) Log("runtime start failed: " + st.error().Text());
    // Written before `done` fires, because AwaitAsyncStartup reads it after that signal without a
    // lock for it.
    attempt->err = st;
    // A failed attempt stays in bg_start_ for AwaitAsyncStartup to return its error. Until it is
    // collected, or dropped by ClearAsyncStartup or PauseAdmission, BeginAsyncStartup begins no
    // other. The comparison spares an attempt that has replaced this one.
    if (st) {
      base::MutexLock b(bg_start_mu_);
      if (bg_start_ == attempt) bg_start_.reset();
    }
    attempt->done.Fire();
  });
}

std::pair<bool, kivo::Status> TrayRuntime::AwaitAsyncStartup(const Context& ctx) {
  std::shared_ptr<StartAttempt> a;
  {
    base::MutexLock l(bg_start_mu_);
    a = bg_start_;
  }
  if (!a) return {false, Ok()};
  // When the caller's own context ends first, the attempt stays pending and a later call can still
  // wait for it.
  if (kivo::Status st = a->done.Wait(ctx); !st) return {true, st};
  base::MutexLock l(bg_start_mu_);
  if (bg_start_ == a) bg_start_.reset();
  return {true, a->err};
}

void TrayRuntime::ClearAsyncStartup() {
  base::MutexLock l(bg_start_mu_);
  bg_start_.reset();
}

bool TrayRuntime::PauseAdmission() {
  // Waits for a start in progress, which would otherwise clear paused_ again on success. A
  // background attempt is forgotten here, not cancelled; if it has yet to pass Start's checks and
  // names no mode, the pause refuses it.
  base::MutexLock r(runtime_mu_);
  {
    base::MutexLock b(bg_start_mu_);
    bg_start_.reset();
  }
  base::MutexLock l(mu_);
  bool was = paused_;
  paused_ = true;
  return was;
}

void TrayRuntime::ResumeAdmission() {
  base::MutexLock l(mu_);
  paused_ = false;
}

kivo::Status TrayRuntime::StopRuntime(bool offline, const std::function<kivo::Status(OwnedService&)>& stop) {
  base::MutexLock r(runtime_mu_);
  // Tested before anything changes, so a refusal leaves the runtime as it was. An owned service
  // does not block, as it is stopped below.
  if (offline && !service_) {
    auto [sctx, cancel] = Context::WithTimeout(ctx_, 1s);
    auto svc = port_->Service(sctx);
    cancel();
    if (svc) return Fail(Error::New(std::string(kBlocksOffline)));
  }
  wanted_ = false;
  running_ = false;
  kivo::Status st = Ok();
  const bool had = service_ != nullptr;
  if (had) st = stop(*service_);
  service_.reset();
  EndWatchLocked();
  record_->Reset(false);
  NoteSupervisionLocked();
  base::MutexLock l(mu_);
  ready_ = false;
  if (!st) {
    // Nobody waits on a stop at the helper's end: the log and the status
    // are where it shows.
    service_stop_error_ = st.error().Text();
    Log("stop service: " + service_stop_error_);
  } else if (had) {
    service_stop_error_.clear();
  }
  return st;
}

void TrayRuntime::Supervise() {
  base::MutexLock r(runtime_mu_);
  {
    base::MutexLock l(mu_);
    ++supervision_ticks_;
  }
  if (!wanted_ || IsRetiring()) return;
  if (running_) {
    bool lost = false;
    if (service_) {
      lost = service_->Exited();
    } else if (!WatchOpen()) {
      // A reused service without its stream: a request looks, and also
      // keeps the pid that "status" reports; a service that answers is
      // followed again. While the stream is open nothing is asked.
      auto [pctx, cancel] = Context::WithTimeout(ctx_, 1s);
      auto svc = port_->Service(pctx);
      cancel();
      lost = !svc.has_value();
      if (svc) {
        // Unlike in Status(), the epoch may be read after the answer: runtime_mu_ keeps starts and
        // stops out, and a reused service has no exit callback.
        uint64_t at = 0;
        (void)record_->Cached(&at);
        record_->Store(at, PidServing(*svc, profile_));
        WatchServiceLocked();
      }
    }
    if (!lost) {
      NoteSupervisionLocked();
      return;
    }
    if (service_) (void)service_->Stop();  // reaps what is left of it
    service_.reset();
    EndWatchLocked();
    record_->Reset(false);
    running_ = false;
    base::MutexLock l(mu_);
    ready_ = false;
  }
  // wanted_ stays true here, so ticks go on until the record is gone. The restart below uses
  // StartLocked because Start would clear the very record that is read here.
  if (port_->UserStopped()) {
    bool first = false;
    {
      base::MutexLock l(mu_);
      first = !std::exchange(user_stopped_, true);
    }
    if (first) Log("the service was stopped by the user; it stays down until it is started again");
    NoteSupervisionLocked();
    return;
  }
  {
    base::MutexLock l(mu_);
    user_stopped_ = false;
  }
  // The acquisition bounds itself: 30 s to find and hold the service, and
  // a new service's own wait, which a search index rebuild that keeps
  // moving renews.
  if (kivo::Status s = StartLocked(ctx_, "", nullptr); !s) Log("runtime restart failed: " + s.error().Text());
  NoteSupervisionLocked();
}

void TrayRuntime::PrewarmPanel() {
  // Gives up instead of waiting: whoever holds the lock is launching or prewarming the panel
  // already.
  if (!panel_launch_.TryLock()) return;
  bool ok;
  {
    base::MutexLock l(mu_);
    ok = ready_ && !paused_ && !retiring_ && !ctx_.Done();
  }
  if (ok && hooks_.desktop_mode && hooks_.desktop_mode() == "normal" && hooks_.prewarm_panel) {
    hooks_.prewarm_panel(ctx_);
  }
  panel_launch_.Unlock();
}

Result<bool> TrayRuntime::GuiClosed(const Context& ctx, const std::function<Result<bool>()>& gui_gone) {
  // Held to the end, so no window can open between the check that the last one is gone and
  // retiring_ being set.
  base::MutexLock o(opening);
  auto fail = [this](const Error& e) -> Result<bool> {
    // The window's process drops the reply: the log and the status are
    // where a failure shows.
    Log("gui-closed: " + e.Text());
    base::MutexLock l(mu_);
    gui_closed_error_ = e.Text();
    return Fail(e);
  };
  std::string mode = hooks_.desktop_mode ? hooks_.desktop_mode() : "";
  bool end = false;
  if (mode == "lightweight") {
    auto gone = gui_gone();
    if (!gone) return fail(gone.error());
    if (*gone) {
      base::MutexLock r(runtime_mu_);
      if (service_) {
        // A failed detach returns with service_, running_ and wanted_ untouched, so the runtime
        // carries on with its service and the helper does not retire.
        if (kivo::Status st = service_->Detach(ctx); !st) return fail(st.error());
        service_.reset();
      }
      EndWatchLocked();
      record_->Reset(false);
      running_ = false;
      wanted_ = false;
      NoteSupervisionLocked();
      end = true;
    }
  }
  base::MutexLock l(mu_);
  gui_closed_error_.clear();
  if (end) retiring_ = true;
  return end;
}

kivo::Status TrayRuntime::Shutdown(
    bool by_signal,
    const std::function<kivo::Status(const std::vector<std::string>&, std::chrono::seconds)>& close) {
  if (!by_signal) {
    if (kivo::Status st = close({dp::kRoleUpdate}, 3s); !st) Log("close update role: " + st.error().Text());
  }
  // After a signal, the view roles are closed here just when the helper owns the service they use.
  // A failed close is logged and does not keep the service from being stopped.
  if (!by_signal || OwnsService()) {
    if (kivo::Status st = close({dp::kRoleGui, dp::kRoleQuickPanel, dp::kRoleCue, dp::kRoleStack}, 8s); !st) {
      Log("close view roles: " + st.error().Text());
    }
  }
  return StopRuntime(false, [](OwnedService& s) {
    // Built on the background context because ctx_ may be cancelled by now, which would cut the 30
    // s short.
    auto [sctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    kivo::Status st = s.StopOnExit(sctx);
    cancel();
    return st;
  });
}

}  // namespace kivo::desktop
