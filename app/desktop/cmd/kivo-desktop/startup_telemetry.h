// How long a desktop start takes as the user sees it: from the launcher's
// start (or the user's request to open the main window) until the main
// window shows its first page of history. The helper holds at most one
// attempt at a time, moves it through its stages ("tray", "service",
// "window", "history") and ends it exactly once: when the main window
// reports back under the attempt's token, when the window's process dies,
// or when the helper gives up. Every failure of the telemetry itself is
// silent; nothing here changes what the user sees.
//
// Thread-safety: StartupTracker's methods may be called from any thread;
// the final action on an attempt runs under its lock, so two enders cannot
// both act.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"
#include "internal/runtime/signal.h"

namespace kivo::desktop {

inline constexpr std::string_view kStartupFailed = "desktop startup failed";

// One measured start, as the observability side journals it.
class StartupAttempt {
 public:
  virtual ~StartupAttempt() = default;
  virtual void Phase(const std::string& stage) = 0;
  virtual void Kind(const std::string& kind) = 0;
  virtual void Service(const std::string& kind) = 0;
  virtual void Finish(const std::optional<Error>& err) = 0;
  virtual void Interrupt() = 0;
  virtual void Discard() = 0;
  // Fired once the attempt's journal task has finished.
  virtual runtime::Signal& Done() = 0;
};

using PermissionCheck = std::function<bool()>;
// Begins an attempt that counts as started `elapsed` ago, or declines.
using BeginStartupFn = std::function<std::unique_ptr<StartupAttempt>(
    const std::string& profile, const std::string& platform, const std::string& version,
    std::chrono::nanoseconds elapsed, PermissionCheck allowed)>;

// An attempt kept in the profile's start-up journal, admitted while
// `allowed` says yes; declined (none) when the journal cannot take it (an
// elapsed time outside its range, an unknown product).
std::unique_ptr<StartupAttempt> BeginStartupJournal(const std::string& profile, const std::string& platform,
                                                    const std::string& version, std::chrono::nanoseconds elapsed,
                                                    PermissionCheck allowed);

// Reads the profile's config.toml afresh on each call: telemetry and its
// metrics both on. A missing, unreadable or invalid file means no.
PermissionCheck DesktopStartupPermission(const std::string& profile);

// "migration", "setup" or "normal" from the setup state.
std::string DesktopStartupKind(bool migration_pending, bool setup_required, const std::string& source);

// The setup state a start is measured against.
struct StartupSetup {
  bool migration_pending = false;
  bool setup_required = false;
  std::string source;  // the migration source chosen, if any
};

// Records a start that failed because the helper could not be launched:
// an attempt of the setup state's kind, ended at once with `err`. Waits up
// to 100 ms for the attempt to reach the journal, since the launcher exits
// right after.
void RecordTrayLaunchFailure(const std::string& profile, const StartupSetup& setup, std::chrono::nanoseconds elapsed,
                             const Error& err, const BeginStartupFn& begin);

// 26 characters of base32 text from 128 secure random bits.
std::string NewStartupToken();

// The "startup" payload's elapsed time: `elapsed_ns`, 0 for a payload
// without one (telemetry off at the launcher).
std::chrono::nanoseconds StartupElapsed(const nlohmann::json& payload);
nlohmann::json StartupRequest(std::chrono::nanoseconds elapsed);

struct DesktopStartup {
  std::string token;
  std::unique_ptr<StartupAttempt> attempt;
  runtime::Signal done;
  std::atomic<bool> service_seen{false};

  // Records the service kind, once: "reused" or "cold".
  void ServiceReady(bool reused);
};

class StartupTracker {
 public:
  StartupTracker(std::string profile, BeginStartupFn begin);

  // A new current attempt, or none: elapsed outside 1 ns..60 s, telemetry
  // off, or an attempt already current (it keeps measuring).
  std::shared_ptr<DesktopStartup> Begin(std::chrono::nanoseconds elapsed, bool telemetry_on);
  std::shared_ptr<DesktopStartup> Current(const std::string& token);
  // Applies `action` and ends `rec`, only while it is the current one.
  void End(const std::shared_ptr<DesktopStartup>& rec, const std::function<void(StartupAttempt&)>& action);
  // A "startup-update" payload from the main window; anything that does
  // not decode or match is ignored.
  void Update(const nlohmann::json& payload);
  // Ends `rec` as interrupted when the window's process exits first:
  // `ctx` must end when it exits (see ExitSignal::OnFire), `exited` says
  // whether it has. Blocks until the attempt ends, the window exits or
  // `ctx` ends, waking for nothing else; run it on a task of its own.
  void Watch(const runtime::Context& ctx, const std::shared_ptr<DesktopStartup>& rec,
             const std::function<bool()>& exited);

 private:
  const std::string profile_;
  BeginStartupFn begin_;
  base::Mutex mu_;
  std::shared_ptr<DesktopStartup> current_ GUARDED_BY(mu_);
};

// The main window's side of an attempt: the stage it reached and how its
// start ended, reported to the helper under the attempt's token, in order,
// by one task. Reports wait in a queue of three; a full queue drops the
// new one, and nothing here ever waits for the helper.
class StartupClient {
 public:
  // Delivers one "startup-update" payload; the client bounds each call.
  using SendFn = std::function<void(const runtime::Context&, const nlohmann::json&)>;

  // None when `token` is empty. A `kind` other than "normal" is reported
  // first. The task ends once a report with a result is delivered, or when
  // `ctx` ends, or with the client.
  static std::unique_ptr<StartupClient> Start(const runtime::Context& ctx, std::string token,
                                              const std::string& kind, SendFn send);
  ~StartupClient();
  StartupClient(const StartupClient&) = delete;
  StartupClient& operator=(const StartupClient&) = delete;

  const std::string& token() const { return token_; }
  // Stage "history" when the history page starts loading; result "ready"
  // once its first page is drawn.
  void Stage(const std::string& stage) { Queue("stage", stage); }
  void Result(const std::string& result) { Queue("result", result); }
  // A failed start: "timeout" for a deadline, "failed" otherwise; nothing
  // for a cancellation.
  void Failed(const Error& err);

 private:
  StartupClient(const runtime::Context& ctx, std::string token, SendFn send);
  void Queue(const char* key, const std::string& value);
  void Run();

  const std::string token_;
  SendFn send_;
  std::pair<runtime::Context, runtime::CancelFunc> ctx_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<nlohmann::json> queue_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  runtime::Context::Registration on_end_;
  std::thread task_;
};

// The start-up token this process was given, taken out of the environment
// so that the processes it starts never see it; empty without one.
std::string TakeStartupToken();

}  // namespace kivo::desktop
