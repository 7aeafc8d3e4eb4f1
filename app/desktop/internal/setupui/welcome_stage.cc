// The welcome stage: what the desktop found of the earlier version's data,
// and the way on (import it, choose another directory, or start without
// it); and the accessibility stage, which shows only where the host
// installs its hooks.
#include "app/desktop/internal/setupui/view.h"

namespace kivo::setupui {
namespace {

void row(const SetupFrame& f, std::string_view key) {
  ui::Style r;
  r.axis = f.compact() ? ui::Axis::Column : ui::Axis::Row;
  r.gap = 10;
  r.margin.top = 8;
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, r);
}

}  // namespace

void welcomeStage(const SetupFrame& f, const Actions& a) {
  const Model& m = f.m;
  f.ui.Key("setup-note");
  f.kit.Text(f.ui, f.tr("Kivo 会在你自己的设备之间同步剪贴板。"), {.Tone = desktopkit::ToneSecondary});
  if (m.Detecting) {
    statusPill(f, "setup-detect", f.tr("正在查找 v1 数据…"), Tone::Neutral);
  } else if (m.Found) {
    statusPill(f, "setup-detect", f.tr("发现了 v1 数据，可以导入到这台设备。"), Tone::Accent);
    f.ui.Key("setup-source");
    f.kit.Text(f.ui, m.Source, {.Role = desktopkit::TextSmall, .Tone = desktopkit::ToneTertiary, .Mono = true});
  } else {
    statusPill(f, "setup-detect", f.tr("未发现 v1 数据，可以直接开始使用。"), Tone::Neutral);
  }
  if (!m.Error.empty()) setupNoteCard(f, "setup-error", f.tr(m.Error), Tone::Danger);
  row(f, "setup-actions");
  const bool busy = m.Entering;
  if (m.Found && !m.Detecting) {
    actionButton(f, "setup-begin", f.tr("导入 v1 数据"), true, busy, a.Begin);
    actionButton(f, "setup-skip", f.tr("暂不导入"), false, busy, a.Enter);
  } else {
    // While detection runs, begin waits for its answer and goes on by itself.
    actionButton(f, "setup-begin", f.tr("开始使用"), true, busy || m.PendingStart, a.Begin);
    actionButton(f, "setup-pick", f.tr("选择目录"), false, busy || m.Detecting, a.Pick);
  }
  f.ui.Close();
}

void accessibilityStage(const SetupFrame& f, const Actions& a) {
  const Model& m = f.m;
  f.ui.Key("setup-note");
  f.kit.Text(f.ui, f.tr("Kivo 需要辅助功能权限才能在其他应用中粘贴。"), {.Tone = desktopkit::ToneSecondary});
  if (m.AccessibilityGranted) {
    statusPill(f, "setup-a11y-state", f.tr("已开启"), Tone::Success);
  } else if (m.AccessibilityGuiding) {
    statusPill(f, "setup-a11y-state", f.tr("等待授权…"), Tone::Accent);
  }
  row(f, "setup-actions");
  if (m.AccessibilityGranted) {
    actionButton(f, "setup-enter", f.tr("进入 Kivo"), true, m.Entering, a.Enter);
  } else {
    actionButton(f, "setup-a11y-open", f.tr("打开系统设置"), true, m.Entering, a.OpenGuide);
    actionButton(f, "setup-a11y-skip", f.tr("稍后再说"), false, m.Entering, a.SkipAccessibility);
  }
  f.ui.Close();
}

}  // namespace kivo::setupui
