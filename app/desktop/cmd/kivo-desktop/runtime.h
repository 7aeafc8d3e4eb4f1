// The helper's runtime: its hold on the profile's service (acquired, or
// started desktop-owned, with the service's clipboard adapter turned on),
// the state its "status" command reports, and the order in which it lets
// everything go when it ends.
//
// Locks, always taken in this order when nested: `opening` (window
// openings and the commands that change the runtime for the user), then
// `panel_launch` (Quick Panel launches), then `runtime_mu` (held across a
// whole service acquisition or stop), then `bg_start_mu` (the pending
// background start), then `mu` (the reported state; held only to read or
// write fields, never across a call that waits). So "status" and the
// retiring check answer while a start runs, and `IsReadyFast` waits for it.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"
#include "internal/runtime/signal.h"

namespace kivo::desktop {

// A service this helper started and owns.
class OwnedService {
 public:
  virtual ~OwnedService() = default;
  virtual bool Exited() = 0;
  // Runs `fn` once the process has exited (at once when it has); `fn`
  // must not wait.
  virtual void OnExit(std::function<void()> fn) = 0;
  virtual Status Stop() = 0;
  // At the helper's end: detached where the service's own login start wants
  // it, else stopped.
  virtual Status StopOnExit(const runtime::Context& ctx) = 0;
  virtual Status Detach(const runtime::Context& ctx) = 0;
};

// How the runtime reaches the service.
class ServicePort {
 public:
  virtual ~ServicePort() = default;
  // An owned service, or none when a standalone one was reused; `ready`
  // learns which (reused or not) once the service answers. A service it
  // starts may first rebuild an older history's search index, for minutes:
  // `rebuild` is told its first report and each whole percent after it,
  // on the acquiring thread, and the wait goes on while it moves.
  virtual Result<std::unique_ptr<OwnedService>> Acquire(const runtime::Context& ctx,
                                                        std::function<void(bool reused)> ready,
                                                        std::function<void(int percent)> rebuild) = 0;
  virtual Status EnableClipboard(const runtime::Context& ctx) = 0;
  // The record of GET /v1/service.
  virtual Result<nlohmann::json> Service(const runtime::Context& ctx) = 0;
  // Follows the service's event stream (GET /v1/events) until it ends or
  // `ctx` does; `opened` runs once the service has accepted it. A service
  // that goes away ends the stream, so an open stream shows it is there
  // without a request of its own.
  virtual kivo::Status Follow(const runtime::Context& ctx, std::function<void()> opened) = 0;
  // Whether the user stopped the service on purpose (`kivo daemon stop`);
  // supervision then leaves it down.
  virtual bool UserStopped() = 0;
  // The user starts the desktop's runtime: a stop recorded before is over.
  virtual void ClearUserStop() = 0;
};

// The real service of a profile: kivod beside this executable.
std::unique_ptr<ServicePort> NewServicePort(const std::string& profile, const std::string& socket);

// POST /v1/desktop/clipboard/enable on `socket`. A service that has no
// clipboard in this desktop session ("clipboard_unsupported") counts as
// success: the desktop runs without clipboard capture.
kivo::Status EnableDesktopClipboard(const runtime::Context& ctx, const std::string& socket);

// Reports a fault a desktop role caught (a handled "runtime.Panic" of
// `process_role`, product "desktop") to the service on `socket`; when the
// service does not take it, the report waits in the profile's crash files
// for the service's next analytics start. The reason is never included: it
// may carry the program's data.
void ReportCaughtFault(const runtime::Context& ctx, const std::string& socket, const std::string& profile,
                       std::string_view process_role);

inline constexpr std::string_view kIntegrationPaused = "desktop integration is paused";
inline constexpr std::string_view kBlocksOffline = "independent service blocks offline migration";

class TrayRuntime {
 public:
  struct Hooks {
    // Pre-starts the Quick Panel role (called under `panel_launch`).
    std::function<void(const runtime::Context&)> prewarm_panel;
    // The configuration's desktop.mode as it is now.
    std::function<std::string()> desktop_mode;
    // Where failures that no caller sees are written.
    std::function<void(const std::string&)> log;
    // Whether the service may start on the profile now (first-run setup
    // and a pending v1 import hold it back); unset: always.
    std::function<kivo::Status()> admit;
    // Wakes the supervisor: the runtime came to need its look (a start left
    // it wanted but down or on a reused service, or the owned service
    // exited). Called under the runtime's locks: it must not wait.
    std::function<void()> supervise_soon;
    // The part of the status that the main window follows (FollowedState)
    // may have changed. Called under the runtime's locks: it must not wait.
    std::function<void()> status_changed;
    // How far a start's service has rebuilt its search index, as it moves;
    // none once the start is over. Called under the runtime's locks: it
    // must not wait.
    std::function<void(std::optional<int> percent)> rebuild_changed;
  };

  TrayRuntime(runtime::Context ctx, runtime::CancelFunc cancel, std::string profile, std::unique_ptr<ServicePort> port,
              Hooks hooks);
  ~TrayRuntime();

  base::Mutex opening ACQUIRED_BEFORE(panel_launch_);

  // The reply of "status"; never waits for a start. While a start waits for
  // a service that rebuilds its search index, `search_rebuild_percent`
  // says how far the rebuild got.
  nlohmann::ordered_json Status();
  // What of it the main window shows (launch at login, the clipboard's
  // availability and a start's rebuild), read without asking the service.
  nlohmann::ordered_json FollowedState();
  bool IsRetiring();
  void SetRetiring(bool on);
  bool IsPaused();
  // Started, not paused, not retiring; waits while a start or stop runs.
  bool IsReadyFast();
  // Blocks until the service has come up (or is up) or `ctx` ends; true
  // when it is up. What follows the service waits here rather than trying
  // its socket every few seconds while setup or an import keeps it down.
  bool WaitServing(const runtime::Context& ctx);
  // The toolkit is ready: starts waiting for it may proceed.
  void NativeReady() { native_ready_.Fire(); }

  // Starts the runtime; at once when it runs already. `ready` learns
  // whether the service was reused (also when it already ran). Every
  // caller starts it for the user (the desktop starting, a window or a
  // command asking), so a stop the user recorded is cleared.
  kivo::Status Start(const runtime::Context& ctx, const std::string& mode = "",
                     std::function<void(bool)> ready = nullptr);
  // Starts in the background unless the runtime is ready or a background
  // start is pending already; AwaitAsyncStartup waits for it. `ready` is
  // Start's, for the start this call begins.
  void BeginAsyncStartup(const std::string& mode = "", std::function<void(bool)> ready = nullptr);
  // (pending, the start's error)
  std::pair<bool, kivo::Status> AwaitAsyncStartup(const runtime::Context& ctx);
  void ClearAsyncStartup();
  bool PauseAdmission();
  // Clears the pause that PauseAdmission set (a failed update preparation).
  void ResumeAdmission();

  // Stops the runtime: the adapter first, then the owned service through
  // `stop`. A failed stop is logged and shown in the status; the service is
  // let go all the same.
  kivo::Status StopRuntime(bool offline, const std::function<kivo::Status(OwnedService&)>& stop);
  // One supervision tick: a wanted runtime that is not running, or whose
  // service was lost, is started again, unless the user stopped the
  // service (then it stays wanted and each tick looks for the record
  // gone, as `kivo daemon start` leaves it).
  void Supervise();
  // Whether the supervisor must look every 2 s: a wanted runtime that is
  // down, or that reuses a standalone service whose event stream is not
  // open (then its loss shows only in a request that fails). Otherwise
  // nothing can change unseen: the owned service's exit calls
  // `supervise_soon`, and so does the end of the reused service's stream
  // and a start that leaves the runtime needing looks.
  bool NeedsTicks();
  void PrewarmPanel();
  bool OwnsService();

  // The main window closed (`gui_gone` checks it really is gone): in
  // lightweight mode the owned service is handed its own life and the
  // helper is to end (true). A failure is logged and shown in the status.
  Result<bool> GuiClosed(const runtime::Context& ctx, const std::function<Result<bool>()>& gui_gone);

  void SetLogin(bool enabled, std::string error);

  // The helper's end, in order: the update role (3 s) unless a signal ended
  // it, the other view roles (8 s) unless a signal ended it while it owns no
  // service, then the owned service stopped or detached (30 s). `close`
  // closes the given roles within the limit. The stop's failure is returned.
  kivo::Status Shutdown(bool by_signal,
                        const std::function<kivo::Status(const std::vector<std::string>& roles,
                                                         std::chrono::seconds limit)>& close);

 private:
  struct StartAttempt {
    runtime::Signal done;
    kivo::Status err = Ok();
  };
  kivo::Status StartLocked(const runtime::Context& ctx, const std::string& mode, std::function<void(bool)> ready)
      REQUIRES(runtime_mu_);
  void Log(const std::string& line);
  // After wanted_, running_ or service_ changed.
  void NoteSupervisionLocked() REQUIRES(runtime_mu_);
  // The reused service's event stream, followed while the runtime runs on
  // it: open, it stands for the service, and its end wakes the supervisor.
  struct ServiceWatch {
    ServiceWatch(runtime::Context c, runtime::CancelFunc f) : ctx(std::move(c)), cancel(std::move(f)) {}
    runtime::Context ctx;
    runtime::CancelFunc cancel;
    std::atomic<bool> open{false};
    std::atomic<bool> ended{false};
  };
  // Follows the reused service unless a watch of it is still on.
  void WatchServiceLocked() REQUIRES(runtime_mu_);
  void EndWatchLocked() REQUIRES(runtime_mu_);
  bool WatchOpen();

  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  const std::string profile_;
  std::unique_ptr<ServicePort> port_;
  Hooks hooks_;
  runtime::Signal native_ready_;

  base::Mutex panel_launch_ ACQUIRED_BEFORE(runtime_mu_);
  base::Mutex runtime_mu_ ACQUIRED_BEFORE(bg_start_mu_);
  bool wanted_ GUARDED_BY(runtime_mu_) = false;
  bool running_ GUARDED_BY(runtime_mu_) = false;
  std::unique_ptr<OwnedService> service_ GUARDED_BY(runtime_mu_);
  // What NeedsTicks answers (but for the watch), kept beside the fields it
  // follows so the supervisor reads it without waiting for a start that
  // holds them.
  std::atomic<bool> ticking_{false};
  // The current watch; its lock is a leaf, so the supervisor reads it
  // while a start holds runtime_mu_.
  base::Mutex watch_mu_;
  std::shared_ptr<ServiceWatch> watch_ GUARDED_BY(watch_mu_);

  base::Mutex bg_start_mu_ ACQUIRED_BEFORE(mu_);
  std::shared_ptr<StartAttempt> bg_start_ GUARDED_BY(bg_start_mu_);

  base::Mutex mu_;
  bool ready_ GUARDED_BY(mu_) = false;
  base::CondVar serving_cv_;  // signalled when ready_ turns true
  bool paused_ GUARDED_BY(mu_) = false;
  bool retiring_ GUARDED_BY(mu_) = false;
  bool clipboard_unavailable_ GUARDED_BY(mu_) = false;
  bool login_enabled_ GUARDED_BY(mu_) = false;
  // Supervision found the user's stop and leaves the service down.
  bool user_stopped_ GUARDED_BY(mu_) = false;
  // Supervision ticks so far, in the status: how a watcher knows that
  // supervision has looked again since it last asked.
  uint64_t supervision_ticks_ GUARDED_BY(mu_) = 0;
  std::string login_error_ GUARDED_BY(mu_);
  std::string gui_closed_error_ GUARDED_BY(mu_);
  std::string service_stop_error_ GUARDED_BY(mu_);
  // The percent a start's service has rebuilt of its search index, while
  // the start waits for it.
  std::optional<int> search_rebuild_ GUARDED_BY(mu_);

  // The service's pid as "status" reports it, kept while the runtime runs
  // so a window asking every 2 s costs no request to the service: an
  // owned service's until its exit (which forgets it), a reused one's as
  // each supervision tick finds it. Every change of the runtime moves the
  // epoch, so an answer read across one is not kept. Shared with the
  // owned service's exit callback; its lock is a leaf.
  struct ServiceRecord {
    base::Mutex mu;
    bool keep GUARDED_BY(mu) = false;
    uint64_t epoch GUARDED_BY(mu) = 0;
    std::optional<int64_t> pid GUARDED_BY(mu);
    // Forgets the pid; `keep_next`: the next answer read is kept.
    void Reset(bool keep_next);
    // As Reset(false), unless the runtime changed since `at`.
    void ForgetIfAt(uint64_t at);
    // The kept pid, else none and the epoch to store the next answer at.
    std::optional<int64_t> Cached(uint64_t* at);
    void Store(uint64_t at, int64_t pid);
  };
  const std::shared_ptr<ServiceRecord> record_ = std::make_shared<ServiceRecord>();

  // Background tasks of this runtime, named `name`: each new one joins
  // those that ended, the rest are joined when it goes; a leaf lock.
  void Spawn(std::string_view name, std::function<void()> task);
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  base::Mutex tasks_mu_;
  std::vector<Task> tasks_ GUARDED_BY(tasks_mu_);
};

}  // namespace kivo::desktop
