/*
 * Keeps the main window's toasts in step with its state. Once per frame toasterOverlay runs
 * syncStateToasts, which derives each condition from viewState and either withdraws the matching
 * toast or updates it under a fixed key, then draws the store. The sync functions share one
 * scheme: a value describing the condition is compared with a record in viewState, and
 * syncWithRecord installs the callback that writes that value when the toast is closed. showToast
 * and toastSuccess bypass this and add one-off messages to the same store.
 */
#include "app/desktop/internal/desktopui/toasts.h"

#include <algorithm>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live_hooks.h"
#include "app/desktop/internal/desktopui/plugins/plugin_form.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using api::Json;

// Returns a pointer into `j`, valid only while `j` is unchanged. Null stands for both a missing
// key and a parent that is not an object, so lookups can be chained level by level.
const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A missing or non-string value reads as empty, which syncConfigMessage takes as "no error".
std::string stringMember(const Json& j, std::string_view key) {
  const Json* m = member(j, key);
  return m && m->is_string() ? m->get<std::string>() : "";
}

void dismiss(viewState& v, std::string_view key) {
  if (v.toasts) v.toasts->Dismiss(key);
}

// The "立即重启" action of the apply-error and restart toasts: kept open
// (the toast follows the state, not the click), busy while a restart runs.
std::vector<revorir::ToastAction> restartAction(viewState& v, bool full) {
  std::vector<revorir::ToastAction> out;
  // Without a way to restart the list is empty, and the toast appears without a button.
  if (!v.live || !v.live->restartApp) return out;
  revorir::ToastAction a;
  a.Label = v.tr("立即重启");
  a.Variant = "primary";
  a.KeepOpen = true;
  a.Disabled = a.Busy = v.live->restarting;
  a.OnClick = [&v, full] {
    // The click comes after this function has returned, so the live state is checked again. The
    // context is likewise obtained through a callable, not captured now.
    if (v.live) requestRestart(*v.live, [w = &v] { return w->context(); }, full);
  };
  out.push_back(std::move(a));
  return out;
}

// A persistent toast whose closing records `value` in `record`.
void syncWithRecord(viewState& v, std::string_view key, std::string_view status, std::string_view title,
                    std::string description, std::vector<revorir::ToastAction> actions, std::string* record,
                    std::string value) {
  if (!v.toasts) return;
  revorir::ToastOptions o;
  o.Status = std::string(status);
  o.Description = std::move(description);
  o.Actions = std::move(actions);
  // The callback holds a raw pointer to the record, so the record has to outlive the toast;
  // callers in this file pass fields of viewState. The value is stored by copy, since the caller's
  // string may be a temporary.
  o.OnDismiss = [record, value = std::move(value)] { *record = value; };
  v.toasts->SyncPersistent(key, title, std::move(o));
}

// One configuration message (the apply error, the file error) as a
// persistent toast, suppressed while its text equals the record.
void syncConfigMessage(viewState& v, const std::string& text, std::string& record, std::string_view key,
                       std::string_view status, std::string_view title, bool withRestart) {
  if (text.empty()) {
    record.clear();
    dismiss(v, key);
    return;
  }
  // The error text serves only as the identity of the message: the user sees the fixed title, and
  // a different error text brings back a toast that was closed.
  if (text == record) return;
  syncWithRecord(v, key, status, v.tr(title), "", withRestart ? restartAction(v, true) : std::vector<revorir::ToastAction>{},
                 &record, text);
}

bool restartKeysNamePlugins(const Json& keys) {
  if (!keys.is_array()) return false;
  for (const Json& k : keys) {
    if (!k.is_string()) continue;
    const std::string& s = k.get_ref<const std::string&>();
    // The dot keeps the match to whole key segments: "plugins.x" counts, "plugins_x" does not.
    if (s == "plugins" || s.starts_with("plugins.")) return true;
  }
  return false;
}

// The selected plug-in of the plug-in workspace asks for a restart.
bool selectedPluginNeedsRestart(const viewState& v) {
  if (!v.live || v.pluginSettings.id.empty()) return false;
  for (const auto& p : v.live->snapshot.parts().externalPlugins) {
    if (p.id == v.pluginSettings.id) return p.restart;
  }
  return false;
}

// The window was built with a frame choice the configuration no longer has.
bool frameMismatch(const viewState& v) {
  // Without a recorded frame choice there is nothing to compare, so no mismatch is reported.
  if (!v.windowFrame || !v.live) return false;
  const Json* cfg = member(v.live->configState, "config");
  const Json* desktop = cfg ? member(*cfg, "desktop") : nullptr;
  const Json* frame = desktop ? member(*desktop, "system_window_frame") : nullptr;
  // An absent or non-boolean setting counts as false, so a window built with true mismatches a
  // configuration that lacks the key.
  const bool configured = frame && frame->is_boolean() && frame->get<bool>();
  return *v.windowFrame != configured;
}

}  // namespace

void showToast(viewState& v, std::string_view status, std::string_view title, revorir::ToastOptions o) {
  if (!v.toasts || title.empty()) return;
  // Overrides any status already set in the options.
  o.Status = std::string(status);
  v.toasts->Show(title, std::move(o));
}

std::string toastSuccess(viewState& v, std::string_view text, revorir::ToastOptions o) {
  if (!v.toasts || text.empty()) return "";
  return v.toasts->Success(text, std::move(o));
}

void syncRestartToast(viewState& v, bool show, bool full, const std::string& reason, std::string_view text) {
  if (!show) {
    v.dismissedRestart.clear();
    dismiss(v, kRestartToast);
    return;
  }
  // The comparison uses the reason, not the text, so a reworded or retranslated message does not
  // reopen a closed toast, while a new reason does.
  if (reason == v.dismissedRestart) return;
  syncWithRecord(v, kRestartToast, "warning", text, "", restartAction(v, full), &v.dismissedRestart, reason);
}

void syncPendingDeviceToast(viewState& v) {
  // Both lists have to be non-empty: v.pending is read with front() further down.
  if (!v.live || v.live->snapshot.parts().pending.empty() || v.pending.empty()) {
    v.dismissedPending.clear();
    dismiss(v, kPendingDevicesToast);
    return;
  }
  // The requests are already in view on this page, so the toast is withdrawn whatever its
  // signature.
  if (v.page == "devices") {
    dismiss(v, kPendingDevicesToast);
    return;
  }
  std::vector<std::string> parts;
  parts.reserve(v.pending.size());
  for (const auto& p : v.pending) parts.push_back(p.id + ":" + std::to_string(p.revision));
  // Sorting makes the signature independent of the order in which requests arrive: a at revision 1
  // and b at revision 3 always give "a:1,b:3". A new device or a higher revision changes it, and
  // the toast shows again.
  std::sort(parts.begin(), parts.end());
  std::string signature;
  for (const auto& p : parts) {
    if (!signature.empty()) signature += ',';
    signature += p;
  }
  if (signature == v.dismissedPending) return;
  std::string title;
  if (v.pending.size() == 1) {
    const pendingDevice& p = v.pending.front();
    // A request from a device already in v.devices asks for another sync path rather than to join
    // the network, and the title says so. An empty id or "local" never counts as paired.
    bool paired = false;
    if (!p.id.empty() && p.id != "local") {
      for (const auto& d : v.devices) paired = paired || d.id == p.id;
    }
    title = p.name + " " + v.tr(paired ? "请求新增同步路径" : "请求加入同步网络");
  } else {
    title = v.tr("%d 台设备正在等待批准");
    if (size_t at = title.find("%d"); at != std::string::npos) title.replace(at, 2, std::to_string(v.pending.size()));
  }
  std::vector<revorir::ToastAction> go(1);
  go[0].Label = v.tr("前往核对");
  go[0].Variant = "primary";
  // Copies the id because v.pending may have changed by the time of the click. With several
  // requests the button opens the first in list order.
  go[0].OnClick = [&v, id = v.pending.front().id] { openPendingDevice(v, id); };
  syncWithRecord(v, kPendingDevicesToast, "information", title, v.tr("请前往设备管理核对双端指纹后批准。"), std::move(go),
                 &v.dismissedPending, signature);
}

void syncServiceDownToast(viewState& v) {
  // Waits for the first successful load, so a window still starting up does not report the service
  // as down.
  const bool down = v.live && v.live->history.loaded && !v.live->history.connected;
  if (!down) {
    v.dismissedServiceDown.clear();
    dismiss(v, kServiceDownToast);
    return;
  }
  // This condition has a single value, "down", so a non-empty record is enough to know the user
  // closed it.
  if (!v.dismissedServiceDown.empty()) return;
  syncWithRecord(v, kServiceDownToast, "error", v.tr("Kivo 服务未运行。"), "", {}, &v.dismissedServiceDown, "down");
}

void syncStateToasts(viewState& v) {
  syncServiceDownToast(v);
  // With no live state there is nothing to evaluate, so the toasts that depend on it are withdrawn
  // here one by one.
  if (!v.live) {
    dismiss(v, kApplyErrorToast);
    dismiss(v, kConfigInvalidToast);
    dismiss(v, kPendingDevicesToast);
    syncRestartToast(v, false, false, "", "");
    return;
  }
  const Json& state = v.live->configState;
  syncConfigMessage(v, stringMember(state, "apply_error"), v.dismissedApply, kApplyErrorToast, "error",
                    "设置已保存，但未能生效。请重试或重新启动桌面端。", true);
  syncConfigMessage(v, stringMember(state, "error"), v.dismissedCfgErr, kConfigInvalidToast, "warning",
                    "配置文件无效。当前保留上一份有效设置。", false);

  const Json* keys = member(state, "restart_required");
  const bool anyKeys = keys && keys->is_array() && !keys->empty();
  const bool plugins = (keys && restartKeysNamePlugins(*keys)) || selectedPluginNeedsRestart(v);
  const bool mismatch = frameMismatch(v);
  const bool onPlugins = v.page == "plugins" || (v.page == "settings" && v.settings == "plugins");
  // All restart reasons share one toast key, so this chain picks the one to show, the page's own
  // concern first. On the devices page a pending channel change therefore hides a plug-in or
  // service reason.
  if (v.page == "devices" && v.restartPending) {
    const bool running = std::any_of(v.syncChannels.begin(), v.syncChannels.end(),
                                     [](const syncChannel& c) { return c.state == "running"; });
    // Two reasons for the same page: when a channel starts or stops running, the reason changes,
    // and a toast closed under the other one appears again.
    syncRestartToast(v, true, true, running ? "devices-running" : "devices-zero",
                     v.tr(running ? "同步渠道设置已保存，请退出并重新启动桌面端以生效。"
                                  : "同步渠道配置已更改，请退出并重新启动桌面端以生效。"));
  } else if (plugins && (onPlugins || !mismatch)) {
    // Away from the plug-in pages, a frame mismatch on top of a plug-in change makes this branch
    // fail, and the general message below covers both.
    syncRestartToast(v, true, true, "plugins", v.tr("插件设置已保存。请退出并重新启动桌面端以生效。"));
  } else if (anyKeys || plugins) {
    syncRestartToast(v, true, true, "service", v.tr("部分设置将在下次启动时生效。"));
  } else if (mismatch) {
    // The only case that passes `full` as false to the restart request: just the window frame
    // differs, with no service or plug-in setting waiting.
    syncRestartToast(v, true, false, "window", v.tr("部分设置将在下次启动时生效。"));
  } else {
    syncRestartToast(v, false, false, "", "");
  }
  syncPendingDeviceToast(v);
  syncPluginUnsavedToast(v);
}

void toasterOverlay(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  // Runs before the store check, so the dismissal records follow the state even when there is no
  // store to draw.
  syncStateToasts(v);
  if (!v.toasts) return;
  revorir::Kit kit{dark, colors};
  revorir::ToasterOptions o;
  o.Position = "bottom-center";
  o.Max = kMaxToasts;
  o.Duration = kToastDuration;
  o.Label = v.tr("通知");
  o.CloseLabel = v.tr("关闭提示");
  revorir::Toaster(kit, ui, v.toasts, o);
}

}  // namespace kivo::desktopui
