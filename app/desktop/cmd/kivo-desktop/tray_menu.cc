#include "app/desktop/cmd/kivo-desktop/tray_menu.h"

#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::desktop {
namespace {

std::string T(const TrayMenuState& s, std::string_view text) { return std::string(i18n::Translate(s.language, text)); }

// The translated text with its one "%d" replaced by `n`.
std::string WithCount(std::string text, int n) {
  if (auto at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(n));
  return text;
}

uigtk::TrayEntry Item(std::string id, std::string label) {
  uigtk::TrayEntry e;
  e.id = std::move(id);
  e.label = std::move(label);
  return e;
}

uigtk::TrayEntry Separator() {
  uigtk::TrayEntry e;
  e.separator = true;
  return e;
}

}  // namespace

std::vector<uigtk::TrayEntry> TrayMenuEntries(const TrayMenuState& s) {
  std::vector<uigtk::TrayEntry> out;
  if (s.pending > 0) {
    out.push_back(Item(kTrayPending, WithCount(T(s, "待批准设备请求 (%d)…"), s.pending)));
    out.push_back(Separator());
  }
  out.push_back(Item(kTrayOpen, T(s, "打开主窗口")));
  out.push_back(Item(kTrayQuickPanel, T(s, "快捷面板")));
  if (s.update_check) out.push_back(Item(kTrayCheckUpdates, T(s, "检查更新")));
  out.push_back(Separator());
  out.push_back(Item(kTrayQuit, T(s, "退出")));
  return out;
}

std::string TrayTooltip(const TrayMenuState& s) {
  if (s.pending <= 0) return "Kivo";
  return "Kivo · " + WithCount(T(s, "待批准设备请求 (%d)"), s.pending);
}

std::string TrayPendingTarget(const TrayMenuState& s) {
  return s.first_pending.empty() ? "devices" : "devices:" + s.first_pending;
}

}  // namespace kivo::desktop
