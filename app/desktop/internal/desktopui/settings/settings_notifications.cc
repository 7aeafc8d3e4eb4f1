// The notifications page: the two notification switches, and the system
// permission status read through the session's hooks (every 5 s while the
// page is drawn), with the system settings and a test notification.
#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

// Serves both as the pause between reads and as the deadline of one read. The pause starts at the
// first drawing after an outcome, so a read that takes 1 s puts about 6 s between two starts.
constexpr runtime::Duration kReadEvery = 5s;

void toast(const frameContext& v, std::string_view status, std::string_view text, std::string_view id) {
  revorir::ToastOptions o;
  o.ID = std::string(id);
  settingsToast(v, status, v.tr(text), std::move(o));
}

// The match is exact, so "Granted" is not known and ends up as "unknown".
bool knownStatus(std::string_view s) {
  for (std::string_view k : {"denied", "granted", "unknown", "supported", "unsupported", "not_determined"}) {
    if (s == k) return true;
  }
  return false;
}

// Starts at most one read at a time. `manual` is the time of a refresh click, or zero for an
// automatic read, and only decides whether the refresh button may show as busy.
void refreshNotificationPermission(const settingsView& v, runtime::TimePoint now, runtime::TimePoint manual) {
  notificationSettingsState& n = v.state.notifications;
  if (n.loading) {
    // A click during an automatic read starts no second one but takes over the running read, so
    // the button turns busy counted from the click. Further clicks keep the first time.
    if (manual != runtime::TimePoint{} && n.manualReadAt == runtime::TimePoint{}) n.manualReadAt = manual;
    return;
  }
  // Without a hook the answer is final: loaded stops the page from calling again on each frame,
  // and no task is started.
  if (!n.read) {
    n.status = "unsupported";
    n.loaded = true;
    return;
  }
  n.loading = true;
  n.scheduleNextRead = false;
  // Set for the first read only; the page uses it to hold back the status pill for a moment.
  if (!n.loaded && n.firstReadAt == runtime::TimePoint{}) n.firstReadAt = now;
  n.manualReadAt = manual;
  const uint64_t generation = n.generation;
  // The hook can return only a Status, so the text travels in this shared string. The task writes
  // it before the continuation that reads it on the UI thread is created.
  auto status = std::make_shared<std::string>();
  runSettingsHook(
      v, kReadEvery,
      [read = n.read, status](const runtime::Context& ctx) -> Status {
        auto got = read(ctx);
        if (!got) return Fail(got.error());
        *status = *got;
        return Ok();
      },
      [generation, status](settingsView& v, Status st) {
        notificationSettingsState& n = v.state.notifications;
        // Returns before touching loading, because by now that flag describes the reads of the
        // newer hooks.
        if (n.generation != generation) return;  // other hooks meanwhile
        n.loaded = true;
        n.loading = false;
        n.manualReadAt = {};
        // The next time is not computed here; the next drawing turns this flag into now + 5 s.
        n.scheduleNextRead = true;
        // A failed read keeps the status last shown and still counts as loaded, so the pill stays
        // and the next automatic read tries again.
        if (!st) {
          toast(v, "warning", "通知权限状态读取失败，请重试。", "notif-perm");
          return;
        }
        n.status = knownStatus(*status) ? *status : "unknown";
      });
}

using notificationHook = std::function<Status(const runtime::Context&)>;

// Runs one of the page's two system actions under its single-flight flag
// and start time (`running`, `at`): `done` is told the outcome unless other
// hooks were installed meanwhile.
void runNotificationAction(const settingsView& v, runtime::TimePoint now, bool notificationSettingsState::*running,
                           runtime::TimePoint notificationSettingsState::*at, runtime::Duration deadline,
                           const notificationHook& hook,
                           std::function<void(settingsView&, notificationSettingsState&, Status)> done) {
  notificationSettingsState& n = v.state.notifications;
  // Every refusal comes before the flag is set. runSettingsHook does nothing without a mirror, so
  // a flag raised first would never be lowered again.
  if (!v.mirror || v.mirror.closing() || n.*running || !hook) return;
  n.*running = true;
  // The start time lets delayedActionBusy hold back the busy look for the first 120 ms.
  n.*at = now;
  const uint64_t generation = n.generation;
  runSettingsHook(v, deadline, hook, [generation, running, at, done = std::move(done)](settingsView& v, Status st) {
    notificationSettingsState& n = v.state.notifications;
    if (n.generation != generation) return;
    // Both fields are reset before done runs, so the action can be started again whatever the
    // outcome was.
    n.*running = false;
    n.*at = {};
    done(v, n, st);
  });
}

// Success means only that the request was handed over, so the toast asks the user to refresh
// afterwards.
void openNotificationSystemSettings(const settingsView& v, runtime::TimePoint now) {
  const notificationSettingsState& n = v.state.notifications;
  runNotificationAction(v, now, &notificationSettingsState::opening, &notificationSettingsState::openingAt, 5s, n.open,
                        [](settingsView& v, notificationSettingsState&, Status st) {
                          if (!st) {
                            toast(v, "error", "无法打开系统通知设置，请手动在系统设置中查看。", "notif-perm-open");
                          } else {
                            toast(v, "information", "已请求打开系统通知设置。调整后请点击刷新查看最新状态。",
                                  "notif-perm-open");
                          }
                        });
}

void sendTestNotification(const settingsView& v, runtime::TimePoint now) {
  const notificationSettingsState& n = v.state.notifications;
  runNotificationAction(v, now, &notificationSettingsState::testing, &notificationSettingsState::testingAt, 8s,
                        n.sendTest, [](settingsView& v, notificationSettingsState& n, Status st) {
                          // Must come before the general failure branch, which would otherwise
                          // advise checking permissions where notifications do not exist at all.
                          if (!st && st.error().Is(kUnsupportedOperation)) {
                            toast(v, "warning", "当前运行环境不支持系统通知。", "notif-test");
                          } else if (!st) {
                            toast(v, "warning", "测试通知发送失败，请检查系统通知权限后重试。", "notif-test");
                          } else {
                            toast(v, "success", "已发送测试通知。", "notif-test");
                          }
                          // Whatever the outcome, the status is read again at once.
                          n.scheduleNextRead = false;
                          n.nextRead = {};
                        });
}

// pill and footer are source texts that the caller translates. They are views, so they must point
// at literals or other storage that outlives the drawing.
struct statusLook {
  std::string_view pill;
  int tone;
  std::string_view footer;
};

// Accepts any string: whatever is not listed, the empty string included, gets the neutral "状态未知"
// look.
statusLook lookOf(std::string_view status) {
  constexpr std::string_view kDefault = "如在系统设置中更改了通知权限，请点击刷新以更新状态。";
  if (status == "granted") return {"已授权", desktopkit::StatusSuccess, kDefault};
  if (status == "supported") return {"可用", desktopkit::StatusSuccess, kDefault};
  if (status == "denied") {
    return {"未授权", desktopkit::StatusWarning, "系统已关闭本应用通知权限，请在系统设置中重新允许。"};
  }
  if (status == "not_determined") return {"尚未授权", desktopkit::StatusNeutral, kDefault};
  if (status == "unsupported") {
    return {"当前环境不支持", desktopkit::StatusNeutral,
            "仅打包后的桌面应用支持系统通知；应用内红点与弹窗指引仍会正常显示。"};
  }
  return {"状态未知", desktopkit::StatusNeutral, kDefault};
}

}  // namespace

// Settles the read schedule first and draws afterwards, so a status decided without a task, such
// as "unsupported", already shows in this frame.
void notificationSettingsContent(settingsFrame& f) {
  const settingsView& v = *f.room;
  notificationSettingsState& n = v.state.notifications;
  const runtime::TimePoint now = f.now();
  if (n.scheduleNextRead) {
    n.scheduleNextRead = false;
    n.nextRead = now + kReadEvery;
  }
  // The first read needs no due time; later ones need a hook and a reached nextRead.
  if (!n.loading && (!n.loaded || (n.read && now >= n.nextRead))) refreshNotificationPermission(v, now, {});
  // Asks for a frame at the due time, since without a drawing nothing would start the read. With
  // nextRead at 12 s and now at 10.5 s that is 1500 ms. A read started just above has set loading,
  // so the wait is never negative here.
  if (n.read && !n.loading && n.nextRead != runtime::TimePoint{}) {
    f.ui.RequestFrameAfter(std::chrono::duration<double, std::milli>(n.nextRead - now).count());
  }

  auto& cfg = f.copy.desktop.notifications;
  settingsGroup(f, "notification-switches", "通知开关", [&] {
    settingsOptionalSwitchRow(f, "notif-enabled", "系统通知",
                              "接收来自 Kivo 的系统级桌面通知。关闭后仍会在应用内保留红点提醒。", cfg.enabled, true,
                              false, false);
    // Taken after the first row, so switching notifications off dims and disables the pairing row
    // at once. The stored pairing value is not changed.
    const bool on = cfg.EnabledOrDefault();
    settingsOptionalSwitchRow(f, "notif-device-pairing", "新设备配对与路径请求",
                              "有新设备请求加入或新增同步路径时发送系统通知。", cfg.device_pairing, true, !on, !on);
  });

  const statusLook look = lookOf(n.status);
  const bool unsupported = n.status == "unsupported";
  // During the first read the pill stays away until the outcome arrives or 120 ms have passed,
  // which spares a quick read a flash of a provisional status. Later reads leave it in place.
  const bool showPill = n.loaded || delayedActionBusy(f.ui, now, n.firstReadAt, n.loading);
  f.ui.Key("notification-permissions");
  desktopkit::SettingsGroup(
      f.kit, f.ui, f.tr("系统通知权限"),
      [&] {
        if (showPill) {
          f.ui.Key("status-pill");
          settingsPill(f.ui, f.kit, f.tr(look.pill), look.tone, true, false);
        }
        f.ui.Key("refresh");
        // Automatic reads have a zero manualReadAt, so they never make the button look busy.
        bool busy = delayedActionBusy(f.ui, now, n.manualReadAt, n.loading && n.manualReadAt != runtime::TimePoint{});
        const std::string& tip = f.tr("刷新权限状态");
        if (desktopkit::Button(f.kit, f.ui, f.tr("刷新"),
                               {.Variant = desktopkit::ButtonQuiet,
                                .Size = desktopkit::SizeSmall,
                                .Icon = "retry",
                                .Label = tip,
                                .Tooltip = tip,
                                .Disabled = !n.read,
                                .Busy = busy})
                .clicked &&
            n.read) {
          // The first time is the frame's, the second marks the read as asked for by the user.
          refreshNotificationPermission(v, now, now);
        }
      },
      f.tr(look.footer),
      [&] {
        settingsButtonRow(
            f.ui, f.kit,
            {.rowKey = "notif-open-settings",
             .label = f.tr("系统通知设置"),
             .description = f.tr("前往系统设置管理本应用的通知权限与提醒方式。"),
             .dimmed = unsupported,
             .buttonKey = "open-settings",
             .buttonText = f.tr("打开系统设置"),
             .button = {.Variant = n.status == "denied" ? desktopkit::ButtonPrimary : desktopkit::ButtonSecondary,
                        .Icon = "settings",
                        .Disabled = unsupported || !n.open,
                        .Busy = delayedActionBusy(f.ui, now, n.openingAt, n.opening)}},
            [&] {
              if (!unsupported) openNotificationSystemSettings(v, now);
            });
        settingsButtonRow(f.ui, f.kit,
                          {.rowKey = "notif-send-test",
                           .label = f.tr("测试通知"),
                           .description = f.tr("发送一条测试通知，验证通知送达或触发首次系统授权。"),
                           .dimmed = unsupported,
                           .buttonKey = "test",
                           .buttonText = f.tr("发送测试通知"),
                           .button = {.Icon = "send",
                                      .Disabled = unsupported || !n.sendTest,
                                      .Busy = delayedActionBusy(f.ui, now, n.testingAt, n.testing)}},
                          [&] {
                            // Only "unsupported" blocks the test. It stays possible under "denied"
                            // and "not_determined", where sending may bring up the system's first
                            // authorization prompt.
                            if (!unsupported) sendTestNotification(v, now);
                          });
      });
}

}  // namespace kivo::desktopui
