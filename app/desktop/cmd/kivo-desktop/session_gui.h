// DesktopSession: what the gui window shows and the session with the helper
// role behind it. While setup is required the window shows the setup
// screen; otherwise (and once setup is left) the session asks the helper to
// start the runtime ("start-runtime", with "finish-setup" or
// "skip-migration" when setup just ended), shows the start-up view for at
// least a second, then the main window (Desktop) with its hooks bound, and
// follows the helper's "status": read once, then each time the helper says
// it changed (HostChanged) and, should a word be lost, every
// kFollowHostFallback. From the main window it pauses
// the runtime for a v1 import ("pause-runtime", then the setup screen in
// migration-only mode), restarts the desktop, and stops the service and
// quits.
//
// The window, the helper and the toolkit's loop are reached through
// SessionHost, so the state machine runs in tests without a display.
//
// Threads: every method and every field on the UI thread. Background tasks
// (start, pause, restart, stop-service, dismissals, diagnostics, the status
// loop) hold only the helper call, the context and what they were handed;
// they give their results back by `post`. Close, after the toolkit's loop
// has ended, joins them all before it closes the main window, so no task
// outlives the window it reports to.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/preparing_view.h"
#include "app/desktop/cmd/kivo-desktop/startup_telemetry.h"
#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/setupflow/flow.h"
#include "app/desktop/internal/setupui/screen.h"
#include "app/desktop/revorir/toast.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wake.h"

namespace kivo::desktop {

inline constexpr std::string_view kStartFailedText = "无法启动应用。请检查数据目录和后台服务，然后重试。";
// A start that failed while the service rebuilt the history's search index.
inline constexpr std::string_view kRebuildFailedText =
    "搜索索引重建没有完成，后台服务未能启动。请导出诊断日志后重试。";
inline constexpr std::string_view kPauseFailedText = "无法停止当前后台服务。请退出独立服务后重试迁移。";
inline constexpr std::string_view kSetupUnreadableText = "无法读取引导状态。请重试。";
inline constexpr std::string_view kDiagExportedText = "日志已导出";
inline constexpr std::string_view kDiagCancelledText = "已取消导出。";
inline constexpr std::string_view kDiagFailedText = "诊断操作失败，请重试。";
inline constexpr ErrorKind kErrNotReadyToRestart{"desktop session is not ready to restart"};

// Limits of the helper requests.
inline constexpr std::chrono::seconds kStartRuntimeLimit{30};
inline constexpr std::chrono::seconds kPauseRuntimeLimit{30};
inline constexpr std::chrono::seconds kRestartLimit{12};
inline constexpr std::chrono::seconds kStatusLimit{1};
inline constexpr std::chrono::seconds kStopServiceLimit{8};
// An update check from the About page: the helper resolves the owner
// (within 30 s of its own) and opens the update window.
inline constexpr std::chrono::seconds kCheckUpdatesLimit{45};
inline constexpr std::chrono::seconds kSetUpdatePrefsLimit{45};
inline constexpr std::chrono::seconds kSlowStartAfter{5};
// While a start waits, the helper tells the window when its service's
// search index rebuild moves; this reading only catches up on a word that
// never arrived.
inline constexpr std::chrono::seconds kStartFollowFallback{5};
// The helper tells the window when its status changes; this reading only
// catches up on a word that never arrived. Long, so that an idle window
// does not wake for it.
inline constexpr std::chrono::minutes kFollowHostFallback{5};

// One helper role command: its reply's result goes to `result` when given.
using HelperCall = std::function<Status(const runtime::Context& ctx, const std::string& command,
                                        const std::optional<nlohmann::json>& payload, nlohmann::ordered_json* result)>;

struct SessionHost {
  // Any thread.
  HelperCall helper;
  // Runs `work` on the UI thread at the loop's next turn; never after the
  // loop has ended. Any thread; never waits.
  std::function<void(std::function<void()>)> post;
  // The service's instance record and its stop (GET /v1/service, POST
  // /v1/service/stop); any thread.
  std::function<Result<nlohmann::json>(const runtime::Context&)> service;
  std::function<Status(const runtime::Context&, const std::string& id)> stop_service;
  // The window's redraw service for the main window's mirror.
  desktopui::RedrawHandle redraw_handle;
  // UI thread from here on.
  std::function<void()> redraw;
  std::function<void(double ms)> redraw_after;
  // Asks the application to quit (its before-quit handling included).
  std::function<void()> quit;
  // The setup size (780 x 540) or the main size (1100 x 720), centred on
  // the window's place; a setup window is shown and focused too.
  std::function<void(bool setup)> resize;
  std::function<std::unique_ptr<desktopui::Desktop>(const runtime::Context&)> new_desktop;
  std::function<std::string()> language;
  std::function<bool()> dark;
  // The Quick Panel chord the settings hold, as the setup's welcome names
  // it ("": none bound); empty: the welcome names none.
  std::function<std::string()> panel_chord;
  // The setup screen's hooks (its wake included).
  setupui::ScreenDeps screen_deps;
  // Saves the diagnostic logs (a path; empty when the user cancelled);
  // empty: there is no way to save them here.
  std::function<Result<std::string>(const runtime::Context&)> save_diagnostics;
  // Reports how this start goes to the helper that measures it; none
  // without a start-up token.
  std::shared_ptr<StartupClient> startup;
  // Binds the program's platform actions (dialogs, folders, notifications,
  // the command-line install) into a new main window; unset: none.
  std::function<void(desktopui::Desktop&)> bind_platform;
};

// The window's own frame when it has no system frame: the caption button
// groups and their widths, the root decoration and the corner radius; the
// layout wraps a view that draws no caption area of its own (the start-up
// view) in the window's caption bar. Every member may be empty: with the
// system frame all are, and nothing is drawn for the chrome.
struct WindowChrome {
  std::function<void(ui::Ui&)> leading, trailing;
  float leading_w = 0, trailing_w = 0;
  std::function<void(ui::Ui&, ui::Element& root, bool dark, float scale)> decorate_root;
  std::function<float()> corner_radius;
  std::function<void(ui::Ui&, const std::function<void()>& body)> layout;
  // Whether the window was built with the system's frame: decided once,
  // before the window is built, and never following later configuration
  // changes, so that it always describes the open window. Empty when the
  // host does not say.
  std::optional<bool> system_frame;
};

class DesktopSession {
 public:
  // `ctx` is the start-up context: its end ends every request the session
  // sends. `startup_token` is empty without a start-up token.
  DesktopSession(SessionHost host, runtime::Context ctx, std::shared_ptr<setupflow::Flow> flow, std::string dir,
                 std::string startup_token, runtime::Clock& clock = runtime::SystemClock());
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // One frame of the window.
  void View(ui::Ui& ui);
  void ShowSetup(bool migration_only);
  // Does nothing while a start or pause runs or the main window exists.
  void StartRuntime(const std::string& mode);
  void Start() { StartRuntime(""); }
  void Migrate();
  void Restart(bool full, std::function<void(Status)> done);
  void StopServiceAndQuit(std::function<void(Status)> done);
  void DismissRemoteAnnouncement(std::string id);
  void ConfirmLightweightClose(bool dont_ask_again);
  // Before the application quits: true lets the quit go on; false
  // prevents it, and the quit is asked again when the work ends.
  bool RequestQuit();
  // A route for the main window ("activate", notification clicks): opened
  // when the window exists, else kept for it.
  void OpenAction(std::string action);
  // After the loop has ended: joins the tasks, then closes the main window.
  void Close();
  // The helper's status changed ("host-status"): the status loop, and the
  // follower of a start under way, read it now. From any thread.
  void HostChanged();

  void SetCloseWindow(std::function<void()> f) { close_window_ = std::move(f); }
  // The window's chrome (again after a change of the desktop's button
  // layout or theme): handed to the setup screen and the main window now
  // when they exist, and to each as it comes.
  void SetWindowChrome(WindowChrome chrome);
  // The desktop language changed: the setup screen follows it (the main
  // window follows the configuration itself).
  void SetLanguage(std::string language) {
    if (setup_) setup_->SetLanguage(std::move(language));
  }
  // The settings changed: the setup screen reads the Quick Panel chord
  // again (a new screen reads it as it opens).
  void PanelChordChanged() {
    if (setup_ && host_.panel_chord) setup_->SetPanelChord(host_.panel_chord());
  }

  bool setup_shown() const { return setup_ != nullptr; }
  setupui::Screen* screen() { return setup_.get(); }
  desktopui::Desktop* desktop() { return runtime_ ? runtime_->screen.get() : nullptr; }
  bool starting() const { return starting_; }
  bool closing() const { return closing_; }
  bool slow() const { return startup_slow_; }
  // How far the service has rebuilt an older history's search index while
  // the start waits for it; none when no rebuild was seen.
  std::optional<int> rebuild_percent() const { return startup_rebuild_; }
  const std::string& message() const { return message_; }
  const std::string& phase() const { return startup_phase_; }
  const std::string& pending_action() const { return pending_action_; }
  // The last route the window was asked to open ("" for the default page);
  // the gui's "status" reports it as `route`.
  const std::string& last_route() const { return last_route_; }
  const std::shared_ptr<setupflow::Flow>& flow() const { return flow_; }
  revorir::ToastStore& toasts() { return toasts_; }
  // Whether the main window is drawn now (its minimum passed).
  bool main_window_shown(runtime::TimePoint now) const;
  // The helper's state as the status loop last read it.
  struct HostState {
    bool login_enabled = false;
    std::string login_error;
    bool clipboard_unavailable = false;
    std::string shortcut_effective, shortcut_error;
    nlohmann::json updates;
  };
  HostState host_state();

 private:
  struct Runtime {
    std::unique_ptr<desktopui::Desktop> screen;
    runtime::CancelFunc cancel;
    std::thread follower;
  };

  // What a start's follower learnt of the helper's start while the
  // start-runtime request waits: the rebuild's newest percent and when it
  // last moved. Shared by the request's task and the follower's.
  struct StartWatch {
    explicit StartWatch(runtime::TimePoint at) : asked(at) {}
    const runtime::TimePoint asked;  // when the request was made
    runtime::Wake changed;           // the helper's word
    base::Mutex mu;
    std::optional<int> percent GUARDED_BY(mu);
    std::optional<runtime::TimePoint> moved_at GUARDED_BY(mu);
    // Keeps `p`, read at `now`; whether it differs from the one kept.
    bool Take(std::optional<int> p, runtime::TimePoint now);
    // When the request ends unanswered: kStartRuntimeLimit after it was
    // made or the rebuild last moved.
    runtime::TimePoint Limit();
    // Whether a rebuild was seen.
    bool Seen();
  };
  // Reads the helper's status when it says it changed (or on the fallback)
  // until `ctx` ends, hands the rebuild's percent to the start `gen`, and
  // ends the request (`end_request`, as a deadline) at its limit.
  void FollowStart(const runtime::Context& ctx, const std::shared_ptr<StartWatch>& watch, uint64_t gen,
                   const runtime::CancelCauseFunc& end_request);
  // `rebuild_seen`: the start saw the service rebuild its search index (a
  // failure then says so).
  void HandleStartAnswer(const std::string& mode, Status st, bool rebuild_seen = false);
  void StartFailed(std::string_view text = kStartFailedText);
  void BindHooks(desktopui::Desktop& d);
  // The About page's check: "check-updates" on a task, its end handed to
  // the page on the UI thread.
  void CheckUpdates();
  // The About page's switches: the held status changes at once, then
  // "set-update-prefs" on a task, whose answer replaces it.
  void SetUpdatePrefs(std::optional<bool> auto_check, std::optional<bool> auto_download);
  void ApplyChrome();
  void FollowHost(const runtime::Context& ctx);
  const std::shared_ptr<runtime::Wake> host_changed_ = std::make_shared<runtime::Wake>();
  void ExportStartupDiagnostics();
  preparingViewProps PreparingProps() const;
  // A counted background task, joined by Close.
  void Spawn(std::function<void()> task);
  std::string Language() const { return host_.language ? host_.language() : std::string(); }

  SessionHost host_;
  runtime::Context ctx_;
  runtime::Clock& clock_;
  std::shared_ptr<setupflow::Flow> flow_;
  const std::string dir_;
  const std::string startup_token_;
  std::unique_ptr<setupui::Screen> setup_;
  std::optional<Runtime> runtime_;
  bool starting_ = false;
  bool closing_ = false;
  bool exporting_logs_ = false;
  std::string startup_phase_;
  bool startup_slow_ = false;
  std::optional<int> startup_rebuild_;
  runtime::TimePoint startup_started_{};
  runtime::TimePoint preparing_shown_at_{};
  runtime::TimePoint export_pulse_at_{};
  preparingViewState preparing_;
  std::string message_;
  revorir::ToastStore toasts_;
  std::string pending_action_;
  std::string last_route_;
  std::function<void()> close_window_;
  WindowChrome chrome_;
  // Bumped by every start, so a slow-start timer of an earlier one is void.
  uint64_t start_gen_ = 0;
  std::shared_ptr<runtime::Timer> slow_timer_;
  // The follower of the start under way, told when the helper's status
  // changes; a leaf lock.
  base::Mutex watch_mu_;
  std::shared_ptr<StartWatch> watch_ GUARDED_BY(watch_mu_);
  // Answers posted after the session closed find this false.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  base::Mutex tasks_mu_;
  std::vector<std::thread> tasks_ GUARDED_BY(tasks_mu_);

  // The helper-derived state: written by the status loop, read by the main
  // window's hooks.
  base::Mutex mu_;
  HostState host_state_ GUARDED_BY(mu_);
  // The owner an update check learnt: the status loop's "updates" leaves
  // it empty until the helper reports one itself.
  std::string checked_owner_ GUARDED_BY(mu_);
  bool checked_supported_ GUARDED_BY(mu_) = false;
};

}  // namespace kivo::desktop
