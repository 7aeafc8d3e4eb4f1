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

std::optional<TrayCommand> TrayPickCommand(const std::string& id, const TrayMenuState& s) {
  if (id == kTrayOpen) return TrayCommand{"open-gui", ""};
  if (id == kTrayPending) return TrayCommand{"open-gui", TrayPendingTarget(s)};
  if (id == kTrayQuickPanel) return TrayCommand{"open-quick-panel", ""};
  if (id == kTrayCheckUpdates) return TrayCommand{"check-updates", ""};
  return std::nullopt;
}

TrayController::TrayController(Show show, std::vector<std::string> preferred, const localconfig::Desktop& desktop)
    : show_(std::move(show)), preferred_(std::move(preferred)) {
  state_.language = i18n::ResolveLanguage(desktop.language, preferred_);
  Refresh();
}

void TrayController::UpdateConfig(const localconfig::Desktop& desktop) {
  state_.language = i18n::ResolveLanguage(desktop.language, preferred_);
  Refresh();
}

void TrayController::UpdatePending(int count, std::string first_id) {
  state_.pending = count > 0 ? count : 0;
  state_.first_pending = state_.pending > 0 ? std::move(first_id) : std::string();
  Refresh();
}

void TrayController::UpdateUpdateCheck(bool shown) {
  state_.update_check = shown;
  Refresh();
}

void TrayController::Refresh() const {
  if (show_) show_(TrayMenuEntries(state_), TrayTooltip(state_));
}

}  // namespace kivo::desktop
