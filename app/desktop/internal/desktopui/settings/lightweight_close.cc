/*
 * Holds back a window close until the user answers a notice, then acts on the answer.
 * requestLightweightClose sets the open flag, and lightweightCloseDialog, drawn in a later frame,
 * calls onConfirm or saves normal mode.
 */
#include "app/desktop/internal/desktopui/settings/lightweight_close.h"

#include "app/desktop/internal/desktopkit/sheets.h"
#include "internal/localconfig/config.h"
#include "internal/localconfig/encode.h"

namespace kivo::desktopui {

bool requestLightweightClose(settingsView& v) {
  lightweightCloseState& s = v.state.lightweightClose;
  if (s.dismissed || !s.onConfirm) return true;
  s.open = true;
  s.dontAskAgain = false;
  if (v.mirror.wake) v.mirror.wake();
  return false;
}

void lightweightCloseDialog(settingsView& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  lightweightCloseState& s = v.state.lightweightClose;
  desktopkit::Kit kit{dark, colors};
  // Read before the alert runs, since the alert may clear the flag through Open; an answer counts
  // if the notice was open on entry.
  const bool wasOpen = s.open;
  desktopkit::AlertSuppression keep{v.tr("不再提示"), &s.dontAskAgain};
  auto out = desktopkit::AlertDialog(
      kit, ui, nullptr,
      {.Open = &s.open,
       .Title = v.tr("轻量模式已开启"),
       .Message = v.tr("关闭窗口后仅保留后台同步服务，如需重新打开请点击应用图标。彻底停止服务可在设置中退出或运行 kivo daemon stop。"),
       .ConfirmLabel = v.tr("知道了"),
       .CancelLabel = v.tr("回到正常模式"),
       .Suppression = &keep});
  if (!wasOpen) return;
  if (out.Confirmed) {
    // The tick is cleared as it is read, and dismissed is set before onConfirm, so a close
    // requested from inside that hook is let through.
    const bool dontAsk = std::exchange(s.dontAskAgain, false);
    if (dontAsk) s.dismissed = true;
    if (s.onConfirm) s.onConfirm(dontAsk);
  } else if (out.Cancelled) {
    s.dontAskAgain = false;
    if (!v.mirror.configState || !v.mirror.configState->is_object()) return;
    auto cfg = localconfig::ConfigFromJson(v.mirror.configState->value("config", api::Json::object()));
    if (!cfg) return;
    cfg->desktop.mode = "normal";
    v.mirror.saveConfig(localconfig::ToJson(*cfg));
  } else if (!s.open) {
    s.dontAskAgain = false;
  }
}

}  // namespace kivo::desktopui
