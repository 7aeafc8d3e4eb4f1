// The v1 import wizard's stages: confirming the directory, an unusable
// one, unlocking (keyring first, then the passphrase), the run with its
// progress and stop, a profile in use, and the result with its counts.

#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/setupui/view.h"

namespace kivo::setupui {
namespace {

void row(const SetupFrame& f) {
  ui::Style r;
  r.axis = f.compact() ? ui::Axis::Column : ui::Axis::Row;
  r.gap = 10;
  r.margin.top = 8;
  f.ui.Key("setup-actions");
  f.ui.Open(ui::Kind::Box, r);
}

// "%d" texts are translated first and filled afterwards.
std::string Fill(const std::string& translated, std::initializer_list<int64_t> values) {
  std::string out;
  auto it = values.begin();
  for (size_t i = 0; i < translated.size(); ++i) {
    if (translated[i] == '%' && i + 1 < translated.size() && translated[i + 1] == 'd' && it != values.end()) {
      out += std::to_string(*it++);
      ++i;
    } else {
      out += translated[i];
    }
  }
  return out;
}

void source(const SetupFrame& f) {
  if (f.m.Source.empty()) return;
  f.ui.Key("setup-source");
  f.kit.Text(f.ui, f.m.Source, {.Role = desktopkit::TextSmall, .Tone = desktopkit::ToneTertiary, .Mono = true});
}

void error(const SetupFrame& f) {
  if (!f.m.Error.empty()) setupNoteCard(f, "setup-error", f.tr(f.m.Error), Tone::Danger);
}

// Leaving the wizard: "complete" enters as set up, every other stage skips
// the import (the screen decides which).
void enterButton(const SetupFrame& f, const Actions& a, bool primary) {
  const bool done = f.m.Stage == "complete" || f.m.Stage == "partial";
  actionButton(f, done ? "setup-enter" : "setup-skip", f.tr(done ? "进入 Kivo" : "跳过导入"), primary,
               f.m.Entering, a.Enter);
}

void running(const SetupFrame& f, const Actions& a) {
  const Model& m = f.m;
  const bool stopping = m.Stage == "stopping";
  double percent = ProgressFraction(m.Progress) * 100;
  f.ui.Key("setup-progress");
  desktopkit::ProgressBar(f.kit, f.ui, f.tr(StageTitle(m.Stage)),
                          m.Progress.total > 0 && !stopping ? &percent : nullptr);
  if (m.Progress.total > 0) {
    f.ui.Key("setup-progress-count");
    f.kit.Text(f.ui, Fill(f.tr("已处理 %d / %d"), {m.Progress.processed, m.Progress.total}),
               {.Role = desktopkit::TextSmall, .Tone = desktopkit::ToneSecondary});
  }
  row(f);
  actionButton(f, "setup-stop", f.tr("停止"), false, stopping, a.Stop);
  f.ui.Close();
}

void result(const SetupFrame& f, const Actions& a) {
  const Model& m = f.m;
  const v1migration::Report& r = m.Report;
  Tone tone = m.Stage == "complete" ? Tone::Success : m.Stage == "failed" ? Tone::Danger : Tone::Warning;
  statusPill(f, "setup-result", f.tr(StageTitle(m.Stage)), tone);
  setupNoteCard(f, "setup-counts",
                Fill(f.tr("已导入 %d 条记录，跳过 %d 条，失败 %d 条。"), {r.imported, r.skipped, r.failed}),
                Tone::Neutral);
  error(f);
  row(f);
  const bool again = m.Stage == "failed" || m.Stage == "cancelled";
  enterButton(f, a, !again);
  if (again) actionButton(f, "setup-start", f.tr("重试"), true, m.Entering, a.Start);
  f.ui.Close();
}

}  // namespace

void migrationStage(const SetupFrame& f, const Actions& a, Fields& fields) {
  const Model& m = f.m;
  const std::string& st = m.Stage;
  if (st == "confirm") {
    f.ui.Key("setup-note");
    f.kit.Text(f.ui, f.tr("将从这个目录导入剪贴板历史、标签和偏好设置。"), {.Tone = desktopkit::ToneSecondary});
    source(f);
    if (m.Detecting) statusPill(f, "setup-detect", f.tr("正在查找 v1 数据…"), Tone::Neutral);
    error(f);
    row(f);
    actionButton(f, "setup-start", f.tr("开始导入"), true, m.Entering || m.Detecting || !m.Found, a.Start);
    actionButton(f, "setup-pick", f.tr("选择其他目录"), false, m.Entering || m.Detecting, a.Pick);
    enterButton(f, a, false);
    f.ui.Close();
    return;
  }
  if (st == "invalid") {
    source(f);
    error(f);
    row(f);
    actionButton(f, "setup-pick", f.tr("选择其他目录"), true, m.Entering || m.Detecting, a.Pick);
    actionButton(f, "setup-redetect", f.tr("重新检查"), false, m.Detecting, a.Redetect);
    enterButton(f, a, false);
    f.ui.Close();
    return;
  }
  if (st == "password") {
    error(f);
    f.ui.Key("setup-passphrase");
    auto field = desktopkit::TextField(f.kit, f.ui,
                                       {.Label = f.tr("v1 口令"),
                                        .Value = fields.Passphrase(),
                                        .MaxLength = static_cast<int>(kMaxPassphraseBytes / 4),
                                        .Password = true,
                                        .AutoFocus = true,
                                        .Disabled = m.Entering});
    row(f);
    const bool empty = fields.Passphrase()->empty();
    actionButton(f, "setup-unlock", f.tr("解锁并导入"), true, m.Entering || empty, a.StartWithPassphrase);
    enterButton(f, a, false);
    f.ui.Close();
    if (field.Submitted && !empty && !m.Entering && a.StartWithPassphrase) a.StartWithPassphrase();
    return;
  }
  if (st == "conflict") {
    setupNoteCard(f, "setup-note", f.tr("Kivo 服务正在使用这个资料目录。请退出独立服务后重试。"), Tone::Warning);
    row(f);
    actionButton(f, "setup-start", f.tr("重试"), true, m.Entering, a.Start);
    enterButton(f, a, false);
    f.ui.Close();
    return;
  }
  if (st == "complete" || st == "partial" || st == "cancelled" || st == "failed") return result(f, a);
  running(f, a);  // "credentials", "import", "verify", "stopping"
}

}  // namespace kivo::setupui
