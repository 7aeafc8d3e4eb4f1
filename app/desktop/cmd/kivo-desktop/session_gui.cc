/*
 * Moves the window from setup through start-up to the main view: View draws what the fields
 * select, and the setup screen's exit, a start's answer or a migration changes them. Slow work
 * runs on threads made by Spawn, which call the helper and post their result to the UI thread,
 * where alive_ is checked before the session is touched. A start is two such tasks, the request
 * and its follower, sharing a StartWatch; the answer reaches HandleStartAnswer, which builds the
 * Desktop, binds its hooks and starts the status loop. The loop and the hooks share host_state_
 * under mu_. Close has to come after the toolkit's loop has ended, as it joins the threads.
 */
#include "app/desktop/cmd/kivo-desktop/session_gui.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

#include "app/desktop/cmd/kivo-desktop/native_role.h"
#include "app/desktop/cmd/kivo-desktop/resident_trim.h"
#include "app/desktop/internal/announcements/announcements.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/quick_panel_opener.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_about.h"
#include "app/desktop/internal/desktopui/sidebar_announcement.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "internal/localapi/errors.h"
#include "internal/releaseinfo/releaseinfo.h"
#include "internal/base/thread_name.h"

namespace kivo::desktop {
namespace {

using nlohmann::json;
using runtime::Context;

// Migration is tested before setup: a pending one counts even when setup is not required, and a
// required setup with a Source already chosen counts as one too. Required with an empty Source
// gives "setup".
std::string StartupKind(const setupflow::Flow& f) {
  const bool required = f.Required();
  if (f.MigrationPending() || (required && !f.State().Source.empty())) return "migration";
  return required ? "setup" : "normal";
}

// The update status as the helper reports it (the "updates" of its status,
// or the reply of a check). A missing owner stays empty: not decided yet.
desktopui::UpdateStatus UpdateStatusOf(const json& j) {
  desktopui::UpdateStatus s;
  // Cleared before the early return, so a reply that is no object also yields an empty owner,
  // which the About page's updateRead takes as its cue to use the checked owner.
  s.Owner.clear();
  if (!j.is_object()) return s;
  // A value of the wrong type reads as false, and in `text` as empty, because get<>() would throw
  // on it.
  auto flag = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.Supported = flag("supported");
  s.Owner = text("owner");
  s.AutoCheckUpdate = flag("auto_check_update");
  s.AutoDownloadUpdate = flag("auto_download_update");
  s.AvailableVersion = text("available_version");
  return s;
}

// Files under /proc report no size, so the text is read to its end rather than by length. If the
// file does not open, the text is empty.
std::vector<std::string> LibrariesMappedNow() {
  std::ifstream in("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return MappedLibraries(text);
}

// A feed fetch loads libcurl and what it links (TLS, Kerberos, LDAP, SSH)
// into the window, and libcurl's set-up runs the crypto library's start-up
// code: about 4 MB resident for a request of a few hundred milliseconds
// every 300 s. Their pages go back to the system after each fetch (the
// libraries stay loaded; the next fetch maps their pages again from the
// page cache). `before` holds the libraries the window mapped before its
// first fetch.
void GiveBackFetchLibraries(const std::vector<std::string>& before) {
  (void)TrimFilePages([&before](std::string_view path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    // The crypto libraries are given back even when the window had mapped them before its first
    // fetch. Another library goes only if it is missing from `before`: a libcurl.so.4 that came
    // with the fetch is trimmed, one listed there is kept.
    if (name.starts_with("libcrypto.so") || name.starts_with("libssl.so")) return true;
    return path.find(".so") != std::string_view::npos && std::find(before.begin(), before.end(), path) == before.end();
  });
}

// The feed's records as the sidebar holds them; the feed's own address
// (KIVO_ANNOUNCEMENTS_URL or the release server's).
Result<std::vector<desktopui::announcement>> FetchAnnouncements(const Context& ctx, const std::string& version,
                                                                const std::string& channel,
                                                                const std::string& locale) {
  // Initialised once, by the first call and ahead of its fetch. A list taken on a later call would
  // already hold libcurl and what it links, and GiveBackFetchLibraries would then leave their
  // pages in place.
  static const std::vector<std::string> before = LibrariesMappedNow();
  auto feed = announcements::Fetch(ctx, nullptr, "", version, channel, locale);
  // Done before the error check, so a failed fetch gives its pages back too.
  GiveBackFetchLibraries(before);
  if (!feed) return Fail(feed.error());
  std::vector<desktopui::announcement> out;
  out.reserve(feed->size());
  for (announcements::Announcement& a : *feed) {
    out.push_back({.ID = std::move(a.id),
                   .Severity = std::move(a.severity),
                   .Title = std::move(a.title),
                   .Content = std::move(a.content),
                   .ActionURL = std::move(a.action_url),
                   .RequireAcknowledgement = a.require_acknowledgement,
                   .PublishedAt = std::move(a.published_at),
                   .EndsAt = a.ends_at.value_or("")});
  }
  return out;
}

}  // namespace

// Starts nothing by itself: the caller goes on with ShowSetup or Start. The clock is kept by
// reference and has to outlive the session.
DesktopSession::DesktopSession(SessionHost host, Context ctx, std::shared_ptr<setupflow::Flow> flow, std::string dir,
                               std::string startup_token, runtime::Clock& clock)
    : host_(std::move(host)),
      ctx_(std::move(ctx)),
      clock_(clock),
      flow_(std::move(flow)),
      dir_(std::move(dir)),
      startup_token_(std::move(startup_token)) {}

// Close may have run already; a second pass finds no tasks, setup screen or runtime left to end.
DesktopSession::~DesktopSession() { Close(); }

// The thread stays in tasks_ after its work is done, until Close joins it. A task may therefore
// use `this`, but what it does to UI-thread fields has to go through post.
void DesktopSession::Spawn(std::function<void()> task) {
  base::MutexLock l(tasks_mu_);
  tasks_.emplace_back([task = std::move(task)] {
    base::NameThread("session-task");
    task();
  });
}

DesktopSession::HostState DesktopSession::host_state() {
  base::MutexLock l(mu_);
  return host_state_;
}

// Mirrors the conditions under which View draws the main window, so the two have to change
// together. A zero preparing_shown_at_ means that the start-up view has not had its first frame,
// so its minimum has not begun.
bool DesktopSession::main_window_shown(runtime::TimePoint now) const {
  return runtime_ && message_.empty() && !setup_ && preparing_shown_at_ != runtime::TimePoint{} &&
         preparingRemaining(preparing_shown_at_, now) <= std::chrono::nanoseconds::zero();
}

preparingViewProps DesktopSession::PreparingProps() const {
  preparingViewProps p;
  p.Lang = Language();
  p.Phase = startup_phase_;
  p.Ready = runtime_.has_value();
  // A rebuild that moves is a slow start's reason, not a warning.
  p.Slow = startup_slow_ && !startup_rebuild_;
  // -1 stands for no rebuild, since 0 is a real percentage.
  p.RebuildPercent = startup_rebuild_.value_or(-1);
  p.ErrorMessage = message_;
  p.Starting = starting_;
  p.Exporting = exporting_logs_;
  p.StartedAt = startup_started_;
  p.ShownAt = preparing_shown_at_;
  p.ExportPulseAt = export_pulse_at_;
  // Building the props changes nothing, but the two callbacks call methods that are not const.
  auto* self = const_cast<DesktopSession*>(this);
  p.OnRetry = [self] { self->Start(); };
  p.OnExport = [self] { self->ExportStartupDiagnostics(); };
  return p;
}

void DesktopSession::View(ui::Ui& ui) {
  if (ui.Shortcut("Ctrl+Q") && host_.quit) host_.quit();
  const bool dark = host_.dark && host_.dark();
  // The setup screen goes before the rest: it stays in view while the start it asked for is under
  // way, until HandleStartAnswer removes it.
  if (setup_) {
    setup_->SetDark(dark);
    setup_->View(ui, chrome_.trailing);
    return;
  }
  const runtime::TimePoint now = clock_.Now();
  // The minimum counts from the first frame drawn, not from StartRuntime, so time spent before the
  // window draws is not taken off it. A failed start has a message and sets no time.
  if (preparing_shown_at_ == runtime::TimePoint{} && message_.empty()) preparing_shown_at_ = now;
  if (runtime_ && message_.empty()) {
    auto remaining = preparingRemaining(preparing_shown_at_, now);
    if (remaining <= std::chrono::nanoseconds::zero()) {
      // The main window's frame is drawn by its root view; another engineer
      // installs it (installMainWindow) where the Desktop is made.
      runtime_->screen->View(ui, host_.redraw_handle);
      return;
    }
    // The main window keeps loading behind the start-up view.
    pollMirror(runtime_->screen->live(), runtime_->screen->d());
    // Asks for the frame that makes the switch, as nothing else need cause one. With the
    // one-second minimum, a first frame at 10.0 s and a runtime ready at 10.3 s ask for a redraw
    // in 700 ms.
    if (host_.redraw_after) host_.redraw_after(std::chrono::duration<double, std::milli>(remaining).count());
  }
  const desktopkit::Kit kit = desktopkit::For(dark);
  const preparingViewProps props = PreparingProps();
  // Captures this frame's locals by reference, so a layout has to call it before returning and
  // must not keep it.
  auto body = [&] {
    renderPreparingView(ui, kit, &preparing_, props, now);
    revorir::ToasterOptions o;
    o.Position = "top-center";
    o.Label = i18n::TranslateText(props.Lang, "通知");
    o.CloseLabel = i18n::TranslateText(props.Lang, "关闭提示");
    revorir::Toaster(kit.rv(), ui, &toasts_, o);
  };
  if (chrome_.layout) {
    // The window layout takes its scheme from the theme, as the kit's
    // root would set it.
    ui::Theme theme = ui.theme();
    theme.dark = dark;
    ui.SetTheme(std::move(theme));
    chrome_.layout(ui, body);
    return;
  }
  kit.ScaledUiRoot(ui, body, 1);
}

void DesktopSession::SetWindowChrome(WindowChrome chrome) {
  chrome_ = std::move(chrome);
  ApplyChrome();
  if (host_.redraw) host_.redraw();
}

// Hands chrome_ to whichever of the two screens exists. It runs after a chrome change and again
// after each screen is made, since a new screen knows nothing of the chrome. The setup screen's
// trailing controls are not set here: View passes them with each frame.
void DesktopSession::ApplyChrome() {
  if (setup_) {
    setup_->SetLeadingControls(chrome_.leading);
    setupui::DecorateFn decorate;
    if (chrome_.decorate_root) {
      // The setup screen's hook carries neither scheme nor scale, so the scheme is read at each
      // call and the scale is 1.
      decorate = [this, f = chrome_.decorate_root](ui::Ui& ui, ui::Element& root) {
        f(ui, root, host_.dark && host_.dark(), 1);
      };
    }
    setup_->SetDecorateRoot(std::move(decorate));
  }
  if (runtime_ && runtime_->screen) {
    desktopui::viewState& v = runtime_->screen->d();
    v.toolbarLeading = chrome_.leading;
    v.toolbarTrailing = chrome_.trailing;
    v.hostLeadingW = chrome_.leading_w;
    v.hostTrailingW = chrome_.trailing_w;
    // Reset first, so that a new chrome without a root decoration removes the one set earlier.
    v.decorateRoot = nullptr;
    if (chrome_.decorate_root) {
      v.decorateRoot = [f = chrome_.decorate_root](ui::Ui& ui, int root, bool dark, float scale) {
        f(ui, ui.ElementAt(root), dark, scale);
      };
    }
    v.windowCornerRadius = chrome_.corner_radius;
    // The appearance page's "reopen window" pill compares the saved frame
    // setting with this one.
    v.windowFrame = chrome_.system_frame;
  }
}

void DesktopSession::ShowSetup(bool migration_only) {
  // The mode tells the helper how the user left setup. Leaving does not drop setup_: it stays
  // until the start succeeds, so that a failure can be shown on it.
  setup_ = setupui::Screen::New(
      flow_, Language(), migration_only, [this](bool skip) { StartRuntime(skip ? "skip-migration" : "finish-setup"); },
      host_.screen_deps);
  // This and ApplyChrome do nothing without setup_, so they come after the screen is made.
  PanelChordChanged();
  ApplyChrome();
  if (host_.resize) host_.resize(true);
  if (host_.redraw) host_.redraw();
}

void DesktopSession::StartRuntime(const std::string& mode) {
  // starting_ also covers the pause in Migrate, so a start cannot overlap it.
  if (starting_ || runtime_) return;
  starting_ = true;
  message_.clear();
  startup_phase_ = "tray_request";
  startup_slow_ = false;
  startup_rebuild_.reset();
  startup_started_ = clock_.Now();
  // Zero makes the next frame of the start-up view begin its minimum anew, for a retry as well.
  preparing_shown_at_ = {};
  toasts_.Dismiss("startup-error");
  // Without a token the payload is the bare string, such as "finish-setup"; with one it is an
  // object with that mode, the token and the kind. flow_ is read here, on the UI thread, and the
  // task gets the finished value.
  json payload = mode;
  if (!startup_token_.empty()) payload = json{{"mode", mode}, {"token", startup_token_}, {"kind", StartupKind(*flow_)}};
  const uint64_t gen = ++start_gen_;
  // After 5 s without an answer the start-up view says the start is slow.
  slow_timer_ = clock_.AfterFunc(kSlowStartAfter, [post = host_.post, alive = alive_, this, gen] {
    // The timer's callback touches no field itself: it posts, and the UI thread compares the
    // generation. A timer of start 1 that is handled after start 2 began finds gen 1 against 2 and
    // does nothing.
    post([alive, this, gen] {
      if (!*alive || gen != start_gen_) return;
      if (starting_ && !runtime_ && !closing_ && !ctx_.Done()) {
        startup_slow_ = true;
        if (host_.redraw) host_.redraw();
      }
    });
  });
  // While the helper starts the service, its status says how far a search
  // index rebuild the service makes first has got; the request waits as
  // long as the rebuild moves (the helper's own start ends once it stops).
  auto watch = std::make_shared<StartWatch>(clock_.Now());
  {
    // In place before the tasks run, so that a HostChanged arriving right after the request is
    // sent already reaches this start's follower.
    base::MutexLock l(watch_mu_);
    watch_ = watch;
  }
  // The request's context carries a cause, which tells the follower's deadline from the end of the
  // session. The follower has a context of its own, so the answer can stop it.
  auto request = Context::WithCancelCause(ctx_);
  auto follow = Context::WithCancel(ctx_);
  Spawn([this, watch, gen, fctx = follow.first, end_request = request.second] {
    FollowStart(fctx, watch, gen, end_request);
  });
  Spawn([this, payload, mode, gen, alive = alive_, watch, rctx = request.first, end_request = request.second,
         stop_follow = follow.second] {
    Status st = host_.helper(rctx, "start-runtime", payload, nullptr);
    // Ended by the follower at its limit: a deadline, as it always was.
    if (!st && rctx.Done() && !ctx_.Done()) st = Fail(*rctx.Cause());
    // Comes after the cause has been read, since this call gives a cause too. It releases the
    // request's context once the answer is in.
    end_request(Error::Of(runtime::kCanceled));
    {
      base::MutexLock l(watch_mu_);
      // Clears the slot only while it still holds this start's watch.
      if (watch_ == watch) watch_.reset();
    }
    // Wakes the follower from its wait; otherwise it would go on asking for the status after the
    // answer.
    stop_follow();
    const bool rebuild_seen = watch->Seen();
    host_.post([this, alive, mode, gen, st, rebuild_seen] {
      if (!*alive || gen != start_gen_) return;
      HandleStartAnswer(mode, st, rebuild_seen);
    });
  });
  if (host_.redraw) host_.redraw();
}

void DesktopSession::HostChanged() {
  (void)host_changed_->Post("helper");
  // The lock guards the pointer, which the start's tasks set and drop on other threads. The status
  // loop's wake lives as long as the session and needs none.
  base::MutexLock l(watch_mu_);
  if (watch_) (void)watch_->changed.Post("helper");
}

// Only a change to an actual percent renews the limit. From none to 40 returns true and sets
// moved_at; 40 again returns false and leaves it, so a stalled rebuild runs out; from 40 to none
// returns true, for the view to drop the figure, but leaves moved_at alone.
bool DesktopSession::StartWatch::Take(std::optional<int> p, runtime::TimePoint now) {
  base::MutexLock l(mu);
  if (p == percent) return false;
  percent = p;
  if (p) moved_at = now;
  return true;
}

// moved_at is not cleared when the percent goes away, so a rebuild that ended before the start
// failed still counts as seen.
bool DesktopSession::StartWatch::Seen() {
  base::MutexLock l(mu);
  return moved_at.has_value();
}

// Asked at 0 s with no rebuild, the limit is 30 s; if the percent last moved at 25 s, it is 55 s.
runtime::TimePoint DesktopSession::StartWatch::Limit() {
  base::MutexLock l(mu);
  return std::max(asked, moved_at.value_or(asked)) + kStartRuntimeLimit;
}

// Each round waits for the helper's word, the fallback or the limit, reads the status once, and
// then decides whether the limit has passed. Deciding after the reading lets progress found at the
// last moment keep the request alive: at 30 s a move from 40 to 41 makes the limit about 60 s,
// while an unchanged 40 ends the request.
void DesktopSession::FollowStart(const Context& ctx, const std::shared_ptr<StartWatch>& watch, uint64_t gen,
                                 const runtime::CancelCauseFunc& end_request) {
  for (;;) {
    // A look at least every few seconds, and one at the limit itself, which
    // a step the helper told of only then still renews.
    if (const runtime::TimePoint limit = watch->Limit(); clock_.Now() < limit) {
      // With 3 s left the wait is 3 s, not the fallback's 5.
      const runtime::TimePoint next = std::min(clock_.Now() + kStartFollowFallback, limit);
      if (watch->changed.Wait({&ctx}, clock_, next).by == runtime::Wake::Ended::kDone) return;
    } else if (ctx.Done()) {
      return;
    }
    auto [c, cancel] = Context::WithTimeout(ctx, kStatusLimit, &clock_);
    nlohmann::ordered_json reply;
    Status st = host_.helper(c, "status", std::nullopt, &reply);
    cancel();
    std::optional<int> percent;
    // find runs only on a successful reply that is an object; otherwise p is end() and the percent
    // stays empty.
    if (auto p = st && reply.is_object() ? reply.find("search_rebuild_percent") : reply.end();
        p != reply.end() && p->is_number_integer()) {
      percent = p->get<int>();
    }
    // A failed reading does not reach Take, or it would pass for a rebuild that had vanished and
    // blank the percent on screen.
    if (st && reply.is_object() && watch->Take(percent, clock_.Now())) {
      host_.post([this, alive = alive_, gen, percent] {
        if (!*alive || gen != start_gen_ || !starting_) return;
        startup_rebuild_ = percent;
        if (host_.redraw) host_.redraw();
      });
    }
    if (clock_.Now() >= watch->Limit()) {
      end_request(Error::Of(runtime::kDeadlineExceeded));
      return;
    }
  }
}

// Runs on the UI thread, for the newest start only. The waiting state is cleared first, so each
// way out, the return to setup and the failure included, leaves the session ready for another
// start.
void DesktopSession::HandleStartAnswer(const std::string& mode, Status st, bool rebuild_seen) {
  starting_ = false;
  startup_slow_ = false;
  startup_rebuild_.reset();
  if (slow_timer_) slow_timer_->Stop();
  // RequestQuit held a quit back while the start ran; it is asked again now, whether or not the
  // start succeeded.
  if (closing_ || ctx_.Done()) {
    if (host_.quit) host_.quit();
    return;
  }
  if (!st) {
    if (mode == "finish-setup") {
      // The import may still be pending (a helper that refused to finish
      // setup over it): back to setup rather than an error.
      if (auto again = setupflow::Flow::Open(dir_); again && (*again)->Required() && (*again)->MigrationPending()) {
        flow_ = std::move(*again);
        ShowSetup(false);
        return;
      }
    }
    if (host_.startup) host_.startup->Failed(st.error());
    return StartFailed(rebuild_seen ? kRebuildFailedText : kStartFailedText);
  }
  startup_phase_ = "gui_profile";
  // Read again so that flow_ holds what is saved after the helper's work; BindHooks takes the
  // dismissed prompts and announcements from it.
  auto again = setupflow::Flow::Open(dir_);
  if (!again) {
    if (host_.startup) host_.startup->Failed(again.error());
    return StartFailed();
  }
  flow_ = std::move(*again);
  // Noted before setup_ goes, as only a window that showed setup is resized to the main size.
  const bool had_setup = setup_ != nullptr;
  setup_.reset();
  startup_phase_ = "history";
  // A child of ctx_, so Migrate can end this runtime's work without ending the session's other
  // requests.
  auto [rctx, rcancel] = Context::WithCancel(ctx_);
  if (host_.startup) host_.startup->Stage("history");
  Runtime rt;
  rt.screen = host_.new_desktop(rctx);
  if (host_.startup) rt.screen->firstHistoryFrame = [c = host_.startup] { c->Result("ready"); };
  rt.cancel = rcancel;
  BindHooks(*rt.screen);
  // Kept in Runtime and not in tasks_, because Migrate has to join this thread alone while the
  // session goes on.
  rt.follower = std::thread([this, rctx = rctx] {
    base::NameThread("host-follow");
    FollowHost(rctx);
  });
  // Has to precede the calls below: ApplyChrome skips a missing runtime, and OpenAction would only
  // store the action again.
  runtime_ = std::move(rt);
  ApplyChrome();
  pollMirror(runtime_->screen->live(), runtime_->screen->d());
  if (!pending_action_.empty()) OpenAction(std::exchange(pending_action_, std::string()));
  if (had_setup && host_.resize) host_.resize(false);
  if (host_.redraw) host_.redraw();
}

void DesktopSession::StartFailed(std::string_view text) {
  // Kept untranslated. While it is not empty, View keeps to the start-up view and starts no
  // minimum; StartRuntime clears it.
  message_ = std::string(text);
  if (setup_) {
    setup_->EnterFailed(message_);
  } else {
    revorir::ToastOptions o;
    // The fixed ID lets StartRuntime dismiss this toast when the user tries again.
    o.ID = "startup-error";
    o.Duration = revorir::Millis(-1);
    toasts_.Error(i18n::TranslateText(Language(), message_), o);
  }
  if (host_.redraw) host_.redraw();
}

// The hooks hold `this`, which works because the session closes and destroys the Desktop before
// its own fields go. Those that read helper state take mu_, as the status loop writes it from
// another thread.
void DesktopSession::BindHooks(desktopui::Desktop& d) {
  desktopui::liveState& live = d.live();
  d.d().language = Language();
  live.openMigration = [this] { Migrate(); };
  live.restartApp = [this](bool full, desktopui::liveState::Completion done) { Restart(full, std::move(done)); };
  live.stopServiceAndQuit = [this](desktopui::liveState::Completion done) { StopServiceAndQuit(std::move(done)); };
  live.loginStatus = [this]() -> std::pair<bool, std::string> {
    base::MutexLock l(mu_);
    return {host_state_.login_enabled, host_state_.login_error};
  };
  // A 45 s request whose failure is dropped: nothing waits for it.
  live.retryLogin = [helper = host_.helper] {
    // Works on a copy of the helper call and does not touch the session, since Close does not join
    // this request.
    NativeAsync([helper](const Context& c) { return helper(c, "retry-login", std::nullopt, nullptr); });
  };
  live.clipboardUnavailable = [this] {
    base::MutexLock l(mu_);
    return host_state_.clipboard_unavailable;
  };

  desktopui::viewState& v = d.d();
  v.quit = host_.quit;
  const setupflow::State saved = flow_->State();
  v.settingsPages.lightweightClose.dismissed = saved.DismissedLightweightClosePrompt;
  v.settingsPages.lightweightClose.onConfirm = [this](bool dont_ask_again) { ConfirmLightweightClose(dont_ask_again); };
  desktopui::setDismissedAnnouncements(v.announcement, saved.DismissedAnnouncements,
                                       [this](const std::string& id) { DismissRemoteAnnouncement(id); });
  v.appVersion = releaseinfo::Current().version;
  v.announcement.fetchRemote = FetchAnnouncements;
  // The Quick Panel shortcut as the helper registered it: the rail and the
  // settings pages both warn from it.
  auto shortcut = [this]() -> std::pair<std::string, std::string> {
    base::MutexLock l(mu_);
    return {host_state_.shortcut_effective, host_state_.shortcut_error};
  };
  v.quickShortcutStatus = shortcut;
  // 45 s requests whose failure is dropped: nothing waits for them.
  auto send = [helper = host_.helper](const char* command) {
    return [helper, command] {
      NativeAsync([helper, command](const Context& c) { return helper(c, command, std::nullopt, nullptr); });
    };
  };
  v.settingsPages.retryQuickShortcut = send("retry-shortcut");
  // The About page: the status the status loop follows, with the owner a
  // check learnt, checks and preference changes through the helper.
  v.about.updateRead = [this] {
    base::MutexLock l(mu_);
    desktopui::UpdateStatus s = UpdateStatusOf(host_state_.updates);
    // An owner in the helper's own status wins. The one a check learnt fills in only while that is
    // empty, and brings its Supported flag along so that the two match.
    if (s.Owner.empty() && !checked_owner_.empty()) {
      s.Owner = checked_owner_;
      s.Supported = checked_supported_;
    }
    return s;
  };
  v.about.updateCheck = [this] { CheckUpdates(); };
  v.about.updateSetPrefs = [this](std::optional<bool> auto_check, std::optional<bool> auto_download) {
    SetUpdatePrefs(auto_check, auto_download);
  };
  desktopui::SetQuickPanelOpener(v, [open = send("open-quick-panel")](const std::string&) { open(); });
  if (host_.bind_platform) host_.bind_platform(d);
}

void DesktopSession::CheckUpdates() {
  Spawn([this, alive = alive_] {
    auto [c, cancel] = Context::WithTimeout(ctx_, kCheckUpdatesLimit, &clock_);
    nlohmann::ordered_json reply;
    Status st = host_.helper(c, "check-updates", std::nullopt, &reply);
    cancel();
    // A failed call gives an empty status, so the owner is empty and the one learnt earlier stays.
    desktopui::UpdateStatus got = UpdateStatusOf(st ? json(reply) : json());
    host_.post([this, alive, st = std::move(st), got = std::move(got)] {
      if (!*alive || ctx_.Done() || !runtime_) return;
      if (!got.Owner.empty()) {
        base::MutexLock l(mu_);
        checked_owner_ = got.Owner;
        checked_supported_ = got.Supported;
      }
      // Called on failure too, so that the page learns its check has ended. The lock is released
      // before this, because the page's updateRead hook takes mu_.
      desktopui::CompleteUpdateCheck(runtime_->screen->d(), got.Owner, got.Supported, st);
      if (host_.redraw) host_.redraw();
    });
  });
}

void DesktopSession::SetUpdatePrefs(std::optional<bool> auto_check, std::optional<bool> auto_download) {
  json request = json::object();
  {
    // Shown at once: the switch follows the hand, the helper's answer (or
    // the next status) corrects it.
    base::MutexLock l(mu_);
    if (!host_state_.updates.is_object()) host_state_.updates = json::object();
    // Writes one value to both the held status and the request, and sends only what changed:
    // auto_check false without auto_download sends {"auto_check_update": false}.
    if (auto_check) request["auto_check_update"] = host_state_.updates["auto_check_update"] = *auto_check;
    if (auto_download) request["auto_download_update"] = host_state_.updates["auto_download_update"] = *auto_download;
  }
  Spawn([this, alive = alive_, request = std::move(request)] {
    auto [c, cancel] = Context::WithTimeout(ctx_, kSetUpdatePrefsLimit, &clock_);
    nlohmann::ordered_json reply;
    Status st = host_.helper(c, "set-update-prefs", request, &reply);
    cancel();
    // After a failure the switch keeps the user's value until the status loop reads the helper's,
    // finds that it differs from the held one and replaces it.
    if (!st || !reply.is_object()) return;
    {
      base::MutexLock l(mu_);
      host_state_.updates = json(reply);
    }
    host_.post([this, alive] {
      if (*alive && host_.redraw) host_.redraw();
    });
  });
  if (host_.redraw) host_.redraw();
}

// Reads before it waits, so the main window gets the helper's state without waiting for a first
// word of change.
void DesktopSession::FollowHost(const Context& ctx) {
  do {
    auto [c, cancel] = Context::WithTimeout(ctx, kStatusLimit, &clock_);
    nlohmann::ordered_json reply;
    Status st = host_.helper(c, "status", std::nullopt, &reply);
    cancel();
    // In a do-while, continue goes to the condition, so a failed reading still waits for the next
    // word or the fallback and does not spin.
    if (!st || !reply.is_object()) continue;
    // Starts from the defaults, so a field the reply lacks falls back to false or empty and does
    // not keep its old value.
    HostState now;
    now.login_enabled = reply.value("login_enabled", false);
    now.login_error = reply.value("login_error", "");
    now.clipboard_unavailable = reply.value("clipboard_unavailable", false);
    if (auto s = reply.find("shortcut"); s != reply.end() && s->is_object()) {
      now.shortcut_effective = s->value("effective", "");
      now.shortcut_error = s->value("error", "");
    }
    if (auto u = reply.find("updates"); u != reply.end()) now.updates = json(*u);
    bool changed = false;
    {
      base::MutexLock l(mu_);
      const HostState& was = host_state_;
      changed = was.login_enabled != now.login_enabled || was.login_error != now.login_error ||
                was.clipboard_unavailable != now.clipboard_unavailable ||
                was.shortcut_effective != now.shortcut_effective || was.shortcut_error != now.shortcut_error ||
                was.updates != now.updates;
      // Compared and stored under one lock, so an update from SetUpdatePrefs cannot slip in
      // between. Without a change there is no redraw, which lets an idle window sleep.
      if (changed) host_state_ = now;
    }
    if (changed) {
      host_.post([this, alive = alive_] {
        if (*alive && host_.redraw) host_.redraw();
      });
    }
  } while (host_changed_->Wait(ctx, clock_, kFollowHostFallback).by != runtime::Wake::Ended::kDone);
}

void DesktopSession::ExportStartupDiagnostics() {
  exporting_logs_ = true;
  export_pulse_at_ = clock_.Now();
  // Taken here because the host's language may be asked only on the UI thread.
  const std::string lang = Language();
  Spawn([this, lang, alive = alive_] {
    auto [c, cancel] = Context::WithTimeout(ctx_, std::chrono::minutes(5), &clock_);
    Result<std::string> saved = host_.save_diagnostics ? host_.save_diagnostics(c)
                                                       : Result<std::string>(Fail(Error::New("unsupported operation")));
    cancel();
    host_.post([this, alive, lang, saved = std::move(saved)] {
      if (!*alive || ctx_.Done() || closing_) return;
      exporting_logs_ = false;
      revorir::ToastOptions o;
      o.ID = "diagnostics-feedback";
      // An error means failed, an empty path means the user cancelled, and a path means saved and
      // is shown as the description.
      std::string_view title = kDiagCancelledText;
      if (!saved) {
        title = kDiagFailedText;
      } else if (!saved->empty()) {
        title = kDiagExportedText;
        o.Description = *saved;
      }
      const std::string text = i18n::TranslateText(lang, title);
      // The main window may have come while the export ran. It does not draw toasts_, so the
      // feedback goes to its own toasts then.
      if (runtime_) {
        runtime_->screen->ShowToast(!saved ? "error" : saved->empty() ? "information" : "success", text, o);
      } else if (!saved) {
        toasts_.Error(text, o);
      } else if (saved->empty()) {
        toasts_.Info(text, o);
      } else {
        toasts_.Success(text, o);
      }
      if (host_.redraw) host_.redraw();
    });
  });
  if (host_.redraw) host_.redraw();
}

// `done` runs at once on the caller's thread when the session is not ready, otherwise on the
// task's thread, not through post. It is not called once the session's context has ended.
void DesktopSession::Restart(bool full, std::function<void(Status)> done) {
  if (starting_ || !runtime_) {
    if (done) done(Fail(kErrNotReadyToRestart));
    return;
  }
  Spawn([this, full, done = std::move(done)] {
    auto [c, cancel] = Context::WithTimeout(ctx_, kRestartLimit, &clock_);
    Status st = host_.helper(c, full ? "restart" : "restart-gui", std::nullopt, nullptr);
    cancel();
    if (done && !ctx_.Done()) done(st);
  });
}

void DesktopSession::Migrate() {
  if (starting_ || !runtime_) return;
  // Shared with starts: it blocks a second Migrate, a start and a restart, and makes RequestQuit
  // wait until the pause is answered.
  starting_ = true;
  Spawn([this, alive = alive_] {
    auto [c, cancel] = Context::WithTimeout(ctx_, kPauseRuntimeLimit, &clock_);
    Status st = host_.helper(c, "pause-runtime", std::nullopt, nullptr);
    cancel();
    host_.post([this, alive, st] {
      if (!*alive) return;
      starting_ = false;
      if (closing_) {
        if (host_.quit) host_.quit();
        return;
      }
      if (!runtime_) return;
      if (!st) {
        runtime_->screen->ShowToast("error", i18n::TranslateText(Language(), kPauseFailedText));
        return;
      }
      auto again = setupflow::Flow::Open(dir_);
      if (!again) {
        runtime_->screen->ShowToast("error", i18n::TranslateText(Language(), kSetupUnreadableText));
        return;
      }
      // Replaced only once the new state is readable; a failure before this leaves the main window
      // and flow_ as they were.
      flow_ = std::move(*again);
      // The main window goes with its runtime: its tasks end before it.
      runtime_->cancel();
      // The cancel above wakes the follower, which could otherwise sleep for the whole fallback
      // while the UI thread waits here. Destroying a thread that is still joinable would end the
      // process.
      if (runtime_->follower.joinable()) runtime_->follower.join();
      runtime_->screen->Close();
      // Has to be gone before setup is left, since StartRuntime returns early while a runtime
      // exists.
      runtime_.reset();
      ShowSetup(true);
    });
  });
}

void DesktopSession::StopServiceAndQuit(std::function<void(Status)> done) {
  Spawn([this, done = std::move(done), alive = alive_] {
    auto [c, cancel] = Context::WithTimeout(ctx_, kStopServiceLimit, &clock_);
    Status st = Ok();
    auto rec = host_.service ? host_.service(c) : Result<json>(Fail(Error::New("unsupported operation")));
    if (!rec) {
      // No running service already is the wanted state, so it counts as success and the quit goes
      // on.
      if (!rec.error().Is(api::kServiceNotRunning)) st = Fail(rec.error());
    } else {
      // The id comes from the record just read, so the stop names that instance.
      st = host_.stop_service(c, rec->value("id", ""));
    }
    cancel();
    if (!st) {
      // `done` hears only of failures, on the task's thread; success ends in the quit.
      if (done && !ctx_.Done()) done(st);
      return;
    }
    host_.post([this, alive] {
      if (*alive && host_.quit) host_.quit();
    });
  });
}

void DesktopSession::DismissRemoteAnnouncement(std::string id) {
  // Opens the saved state afresh from a copied path, because flow_ belongs to the UI thread.
  Spawn([dir = dir_, id = std::move(id)] {
    if (auto f = setupflow::Flow::Open(dir)) (void)(*f)->DismissAnnouncement(id);  // dropped when it fails
  });
}

void DesktopSession::ConfirmLightweightClose(bool dont_ask_again) {
  if (dont_ask_again) {
    // Saved on the calling thread before the window closes, unlike an announcement's dismissal,
    // which goes to a task.
    if (auto f = setupflow::Flow::Open(dir_)) (void)(*f)->DismissLightweightClosePrompt();
  }
  if (close_window_) close_window_();
}

// A quit goes through when nothing is starting and there is no setup screen, or that screen agrees
// to close. During a start or pause it is refused, and closing_ makes the answer ask again. A
// setup screen that refuses calls back later, which clears closing_ and asks again.
bool DesktopSession::RequestQuit() {
  if (!starting_) {
    if (!setup_) return true;
    if (setup_->RequestClose([this] {
          closing_ = false;
          if (host_.quit) host_.quit();
        })) {
      return true;
    }
  }
  closing_ = true;
  return false;
}

void DesktopSession::OpenAction(std::string action) {
  // "main" is recorded as the empty default route, but the action itself is passed on as "main".
  last_route_ = action == "main" ? std::string() : action;
  if (!runtime_) {
    // Only the latest route is kept: a second one before the window exists replaces the first.
    pending_action_ = std::move(action);
    return;
  }
  pending_action_.clear();
  desktopui::OpenFromPanel(runtime_->screen->d(), action);
  if (host_.redraw) host_.redraw();
}

void DesktopSession::Close() {
  *alive_ = false;
  if (slow_timer_) slow_timer_->Stop();
  std::vector<std::thread> tasks;
  {
    base::MutexLock l(tasks_mu_);
    // Taken out under the lock and joined without it, so tasks_mu_ is not held during a long wait.
    tasks.swap(tasks_);
  }
  // Close does not end ctx_ itself, so each join lasts until the task's call returns; ending the
  // start-up context beforehand cuts that short.
  for (std::thread& t : tasks) t.join();
  setup_.reset();
  if (runtime_) {
    // The same order as in Migrate: cancel, join the follower, close the window, destroy it.
    runtime_->cancel();
    if (runtime_->follower.joinable()) runtime_->follower.join();
    runtime_->screen->Close();
    runtime_.reset();
  }
}

}  // namespace kivo::desktop
