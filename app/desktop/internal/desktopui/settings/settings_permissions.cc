// The quick panel page's system permission group: the accessibility
// permission automatic paste needs, read off the UI thread through the
// session's hooks (status-hook pattern: one read at a time under a 5 s
// deadline, re-read at the first drawing 5 s after the last, results of an
// older hook generation dropped). On Linux the status is "unsupported".
#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/settings/settings_permissions.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

// Bounds the status read and the opening of the system settings alike.
constexpr runtime::Duration kHookDeadline = 5s;
// Counted from the outcome of a read, not from its start.
constexpr runtime::Duration kReread = 5s;
// These are source texts: the state keeps them untranslated, and toast translates them when it
// shows them.
constexpr std::string_view kReadFailed = "权限状态读取失败，请重试。";
constexpr std::string_view kOpenFailed = "无法打开系统设置，请重试。";
constexpr std::string_view kOpened = "已请求打开系统设置。请完成授权后刷新状态。";

void toast(settingsView& s, std::string_view status, std::string_view text, std::string_view id) {
  revorir::ToastOptions o;
  o.ID = std::string(id);
  settingsToast(s.frame, status, s.tr(text), std::move(o));
}

// The status is held in two places that must agree, so changes go through here. The copy comes
// first because the string is moved away by the second assignment.
void setStatus(settingsView& s, std::string status) {
  s.state.shortcutPermission.status = status;
  s.state.shortcutPermissionStatus = std::move(status);
}

// Runs `call` on a task under the deadline and hands its outcome to `done`
// on the UI thread, unless the window closed or the hooks were replaced.
template <class T>
void runPermissionHook(settingsView& s, std::function<T(const runtime::Context&)> call,
                       std::function<void(settingsView&, T)> done) {
  // Taken on the UI thread before the task starts, so it names the hooks that `call` belongs to.
  const uint64_t generation = s.state.shortcutPermission.generation;
  s.mirror.spawn([generation, call = std::move(call), done = std::move(done)](
                     const runtime::Context& window, runtime::Clock& clock) -> settingsContinuation {
    // The deadline hangs below the window's context and runs on the mirror's clock, so the end of
    // the window also reaches the hook.
    auto [ctx, cancel] = runtime::Context::WithTimeout(window, kHookDeadline, &clock);
    T got = call(ctx);
    // A late answer is replaced by the error even if the hook reports success. This is checked
    // before cancel(), so releasing the context is not mistaken for an overrun.
    if (ctx.Err()) got = Fail(*ctx.Err());
    cancel();
    return [generation, done, got = std::move(got)](settingsView& s) {
      // A dropped outcome changes nothing, not even loading or opening: those flags now belong to
      // the state of the newer hooks.
      if (s.mirror.closing() || s.state.shortcutPermission.generation != generation) return;
      done(s, got);
    };
  });
}

// Checked before a flag such as loading is raised, because a closing window drops the outcome that
// would lower it.
bool windowGone(const settingsView& s) { return !s.mirror || s.mirror.closing(); }

}  // namespace

void refreshShortcutPermission(settingsView& view) {
  shortcutSettingsState& s = view.state.shortcutPermission;
  if (windowGone(view) || s.loading) return;
  // Answered at once, without a task and without passing through the loading state.
  if (!s.read) {
    setStatus(view, "unsupported");
    s.loaded = true;
    return;
  }
  s.loading = true;
  runPermissionHook<Result<std::string>>(view, s.read, [](settingsView& view, Result<std::string> got) {
    shortcutSettingsState& s = view.state.shortcutPermission;
    s.loaded = true;
    s.loading = false;
    // A read that starts at 10 s and ends at 12 s is due again after 17 s, so slow hooks are never
    // called back to back.
    s.nextRead = view.now() + kReread;
    s.err.clear();
    // A reported "unknown" is a valid answer and stays quiet. A failed read and an unlisted word
    // such as "maybe" both fall through to "unknown" with an error text and a toast.
    const bool known = got && (*got == "denied" || *got == "granted" || *got == "unknown" || *got == "unsupported");
    if (known) {
      setStatus(view, *got);
      return;
    }
    setStatus(view, "unknown");
    s.err = std::string(kReadFailed);
    toast(view, "warning", kReadFailed, "shortcut-perm");
  });
}

// Runs one opening at a time and clears the texts of the previous attempt first, so an old error
// never stands beside a new notice.
void openShortcutPermissionSettings(settingsView& view) {
  shortcutSettingsState& s = view.state.shortcutPermission;
  if (windowGone(view) || s.opening || !s.open) return;
  s.opening = true;
  s.actionErr.clear();
  s.notice.clear();
  runPermissionHook<Status>(view, s.open, [](settingsView& view, Status st) {
    shortcutSettingsState& s = view.state.shortcutPermission;
    s.opening = false;
    // Success says only that the opening was requested. The permission status is left alone until
    // the next read.
    if (!st) {
      s.actionErr = std::string(kOpenFailed);
      toast(view, "error", kOpenFailed, "shortcut-perm-open");
    } else {
      s.notice = std::string(kOpened);
      toast(view, "information", kOpened, "shortcut-perm-open");
    }
  });
}

void shortcutPermissionSettings(settingsFrame& f) {
  shortcutSettingsState& s = f.room->state.shortcutPermission;
  // Reads start from a drawing and no frame is requested for nextRead, so the status may grow
  // older than 5 s while nothing is redrawn. The comparison is strict: at exactly nextRead no read
  // starts yet.
  if (!s.loading && (!s.loaded || f.now() > s.nextRead)) refreshShortcutPermission(*f.room);
  std::string text = "状态未知";
  int tone = desktopkit::StatusNeutral;
  // Tested first because status keeps its previous value during a read; each repeated read
  // therefore shows the reading text in place of the old result.
  if (s.loading) {
    text = "正在读取权限状态…";
  } else if (s.status == "granted") {
    text = "已授权";
    tone = desktopkit::StatusSuccess;
  } else if (s.status == "denied") {
    text = "未授权";
    tone = desktopkit::StatusWarning;
  } else if (s.status == "unsupported") {
    text = "此平台没有此权限开关";
  }
  // Depends on the stored status, not on loading, so the buttons do not change while a read runs.
  const bool unsupported = s.status == "unsupported";
  settingsGroup(f, "shortcut-permissions", "系统权限", [&] {
    f.ui.Key("accessibility-status");
    desktopkit::SettingsRow(
        f.kit, f.ui, f.tr("辅助功能权限（macOS）"),
        f.tr("仅显示当前应用的系统授权状态，读取不会弹出授权框；此状态不代表目标应用一定支持自动粘贴。"), false, nullptr,
        [&] {
          f.ui.Key("status-pill");
          settingsPill(f.ui, f.kit, f.tr(text), tone, true, false);
        });
    f.ui.Key("permission-actions");
    settingsFooterBar(f.ui, f.kit,
                      f.tr(unsupported ? "当前平台无需 macOS 辅助功能权限开关。"
                                       : "授权完成后请手动点击刷新，以读取系统最新状态。"),
                      false, [&] {
                        f.ui.Key("refresh");
                        if (desktopkit::Button(f.kit, f.ui, f.tr("刷新权限状态"),
                                               {.Variant = desktopkit::ButtonSecondary,
                                                .Size = desktopkit::SizeSmall,
                                                .Icon = "retry",
                                                .Disabled = s.loading,
                                                .Busy = s.loading})
                                .clicked) {
                          // Starts a read without waiting for nextRead; refreshShortcutPermission
                          // itself refuses a second one in parallel.
                          refreshShortcutPermission(*f.room);
                        }
                        // Leaves only the refresh button, as there is no system page to open.
                        if (unsupported) return;
                        f.ui.Key("open-settings");
                        if (desktopkit::Button(f.kit, f.ui, f.tr("打开系统设置"),
                                               {.Variant = s.status == "denied" ? desktopkit::ButtonPrimary
                                                                                : desktopkit::ButtonSecondary,
                                                .Size = desktopkit::SizeSmall,
                                                .Disabled = s.opening || !s.open})
                                .clicked) {
                          openShortcutPermissionSettings(*f.room);
                        }
                      });
  });
}

}  // namespace kivo::desktopui
