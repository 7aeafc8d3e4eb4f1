// The v1 import wizard: the journey rail beside (or, in a narrow window,
// the strip of steps above) the workspace, which names the step in its
// header, shows the stage's body in a scrolling area and its buttons in a
// footer bar (the bodies themselves are migration_bodies.cc's).
// Everything is drawn again each frame from the model; the rail and the
// strip only display.

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/setupui/migration_bodies.h"
#include "app/desktop/internal/setupui/migration_parts.h"
#include "app/desktop/internal/setupui/view.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::setupui {
namespace {

using ui::Color;

// ---- The journey ---------------------------------------------------------

void stepBadge(const SetupFrame& f, int number, StepState state, float diameter) {
  const SetupColors& p = f.pal;
  Color bg, fg;
  switch (state) {
    case StepActive: bg = f.kit.Color("accent-500"), fg = f.kit.Color("text-white"); break;
    case StepDone: bg = p.okBg, fg = p.okFg; break;
    case StepWarning: bg = p.warnPillBg, fg = p.warnFg; break;
    case StepFailed: bg = p.errBg, fg = p.errFg; break;
    case StepUpcoming:
      // In the dark theme this is white at alpha 26 of 255, about a tenth, so the sidebar shows
      // through.
      bg = f.kit.Dark ? Color::Rgba(0xFF, 0xFF, 0xFF, 26) : f.kit.Color("background-tertiary-default");
      fg = p.textMuted;
      break;
  }
  ui::Style s;
  s.width = s.height = diameter;
  // Half the diameter rounds the square into a circle: a badge of 20 gets corners of 10.
  s.radius = ui::Corners::All(diameter / 2);
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.shrink = 0;
  s.background = bg;
  f.ui.Key("num");
  f.ui.Open(ui::Kind::Box, s);
  // A finished step shows a tick in place of its number; all the others, failed ones included,
  // keep the number.
  text(f, "", state == StepDone ? "✓" : std::to_string(number),
       {.style = "caption-1-medium", .size = 10.5f, .color = fg, .one_line = true});
  f.ui.Close();
}

// Only active and done steps get the strong colour. Warning and failed names stay subdued like
// upcoming ones, since the badge beside them already carries the state's colour.
Color stepNameColor(const SetupFrame& f, StepState st) {
  return st == StepActive || st == StepDone ? f.kit.Color("text-primary") : f.pal.textSub;
}

void trustRow(const SetupFrame& f, std::string_view key, desktopkit::IconName name, std::string_view source) {
  // The icon in the row's left padding, so the note wraps at the row's
  // width and the row is as tall as its lines.
  ui::Style r;
  // 20 units: the icon's 13 and a gap of 7. Change it together with the icon size passed below.
  r.padding.left = 13 + 7;
  r.min_height = 14;
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, r);
  icon(f, name, 13, f.pal.textMuted);
  // Taken out of the flow, the icon uses no space of its own and lies in the padding reserved
  // above. This works because icon() leaves its element as the current one.
  f.ui.Current().style.absolute = true;
  f.ui.Current().style.left = 0;
  f.ui.Current().style.top = 1;
  text(f, "", f.tr(source), {.size = 11, .color = f.pal.textMuted});
  f.ui.Close();
}

// Draws three blocks from top to bottom: a head as tall as the workspace's header, the four steps,
// and the notes. `header` already contains `inset`, the height kept free at the top for the
// window's controls.
void journeyRail(const SetupFrame& f, const std::array<JourneyStep, 4>& steps, float header, float inset) {
  const SetupColors& p = f.pal;
  ui::Style rail;
  rail.width = 220;
  rail.shrink = 0;
  rail.background = p.sidebar;
  f.ui.Key("j-rail");
  f.ui.Open(ui::Kind::Box, rail);

  ui::Style top;
  top.height = header;
  top.shrink = 0;
  top.padding = ui::Edges::XY(14, 0);
  f.ui.Key("j-top");
  f.ui.Open(ui::Kind::Box, top);
  // The strip uses up the inset and the head row grows into the rest, so with a header of 74 +
  // inset the logo and title are left 74 units.
  if (inset > 0) dragStrip(f, "j-caption", inset);
  ui::Style head = rowStyle(9);
  head.grow = 1;
  f.ui.Key("j-head");
  f.ui.Open(ui::Kind::Box, head);
  brandLogo(f, "logo", false, 28, 7);
  growColumn(f, 1);
  text(f, "j-title", f.tr("从 v1 迁移历史"), {.style = "body-2-medium", .size = 13, .one_line = true});
  text(f, "j-sub", f.tr(f.m.MigrationOnly ? "设置 › 存储补迁移" : "首次安装引导"),
       {.size = 11, .color = p.textMuted, .one_line = true});
  // Three closes for three open boxes: the title column that growColumn opened, the head row and
  // the top block. One too few would put the separator inside the head.
  f.ui.Close();
  f.ui.Close();
  f.ui.Close();
  line(f, false);

  ui::Style body;
  body.grow = 1;
  body.padding = ui::Edges{12, 14, 14, 14};
  body.gap = 10;
  f.ui.Key("j-body");
  f.ui.Open(ui::Kind::Box, body);
  ui::Style list;
  // The list takes the spare height, which pushes the notes to the bottom of the rail.
  list.grow = 1;
  list.gap = 4;
  f.ui.Key("j-steps");
  f.ui.Open(ui::Kind::Box, list);
  for (size_t i = 0; i < steps.size(); ++i) {
    const JourneyStep& st = steps[i];
    const bool active = st.state == StepActive;
    ui::Style r = rowStyle(9, ui::Align::Start);
    r.padding = ui::Edges::XY(9, 8);
    r.radius = ui::Corners::All(9);
    if (active) bordered(r, p.activeStepBg, p.activeStepBorder, 9);
    // The index can serve as the key because the steps are always the same four in the same order,
    // so a row keeps its key from frame to frame.
    f.ui.Key(std::to_string(i));
    f.ui.Open(ui::Kind::Box, r);
    f.ui.Current().label = std::to_string(st.state);
    stepBadge(f, static_cast<int>(i) + 1, st.state, 20);
    growColumn(f, 2);
    text(f, "name", st.name,
         {.style = active ? "caption-1-medium" : "caption-1-regular",
          .size = 12.5f,
          .color = stepNameColor(f, st.state),
          .one_line = true});
    text(f, "meta", st.meta, {.size = 11, .color = active ? p.textSub : p.textMuted, .one_line = true});
    f.ui.Close();
    f.ui.Close();
  }
  f.ui.Close();
  line(f, false);
  ui::Style trust;
  trust.gap = 7;
  f.ui.Key("j-trust");
  f.ui.Open(ui::Kind::Box, trust);
  trustRow(f, "t-ro", "shield", "只读 v1 源目录，不修改也不删除旧数据。");
  trustRow(f, "t-off", "lock", "迁移期间离线独占，不捕获剪贴板与同步。");
  trustRow(f, "t-later", "info", "跳过后随时可在设置 › 存储中再次迁移。");
  // Closes the notes, the body and the rail, in that order.
  f.ui.Close();
  f.ui.Close();
  f.ui.Close();
}

// The narrow layout's form of the rail: the same steps and badges in one row, without the second
// line of each step and without the notes. The drag strip comes first, so the chips start below
// the inset.
void compactRail(const SetupFrame& f, const std::array<JourneyStep, 4>& steps, float inset) {
  const SetupColors& p = f.pal;
  ui::Style wrap;
  wrap.shrink = 0;
  wrap.background = p.sidebar;
  f.ui.Key("j-rail-compact-wrap");
  f.ui.Open(ui::Kind::Box, wrap);
  if (inset > 0) dragStrip(f, "j-caption-compact", inset);
  ui::Style r = rowStyle(8);
  r.padding = ui::Edges::XY(18, 10);
  f.ui.Key("j-rail-compact");
  f.ui.Open(ui::Kind::Box, r);
  for (size_t i = 0; i < steps.size(); ++i) {
    const JourneyStep& st = steps[i];
    const bool active = st.state == StepActive;
    ui::Style chip = rowStyle(6);
    // All chips grow alike and may shrink below their text's width, so four long names still share
    // one row.
    chip.grow = 1;
    chip.min_width = 0;
    chip.padding = ui::Edges::XY(7, 5);
    chip.radius = ui::Corners::All(7);
    if (active) bordered(chip, p.activeStepBg, p.activeStepBorder, 7);
    f.ui.Key(std::to_string(i));
    f.ui.Open(ui::Kind::Box, chip);
    f.ui.Current().label = std::to_string(st.state);
    stepBadge(f, static_cast<int>(i) + 1, st.state, 18);
    text(f, "name", st.name,
         {.style = active ? "caption-1-medium" : "caption-1-regular",
          .size = 11.5f,
          .color = stepNameColor(f, st.state),
          .one_line = true,
          .grow = true});
    f.ui.Close();
  }
  f.ui.Close();
  f.ui.Close();
}

// ---- The footer ----------------------------------------------------------

// A footer button: the compact size, disabled while the application opens.
void footButton(const SetupFrame& f, std::string_view key, std::string_view label, bool primary,
                const std::function<void()>& action, bool disabled = false, bool busy = false) {
  // While the application opens, every footer button is disabled, whatever the caller passed. The
  // label is a catalogue source text and is translated here, so callers must not translate it
  // first.
  actionButton(f, key, f.tr(label),
               ActionLook{.Variant = primary ? desktopkit::ButtonPrimary : desktopkit::ButtonSecondary,
                          .Size = 0,
                          .Busy = busy},
               disabled || f.m.Entering, action);
}

// The way into the application from an ended run. Unlike the skip buttons, which run the same
// action, it also shows itself busy while the application opens.
void enterButton(const SetupFrame& f, std::string_view label, bool primary, const Actions& a) {
  footButton(f, "enter", label, primary, a.Enter, false, f.m.Entering);
}

// Picks the buttons by stage, with the secondary ones before the spacer and the main one after it
// in most stages. A stage without a branch gets an empty bar. A new stage needs a branch here as
// well as in workspace, JourneyStepsFor and WorkspaceHeaderFor.
void footer(const SetupFrame& f, const Actions& a, Fields& fields) {
  const SetupColors& p = f.pal;
  const Model& m = f.m;
  const std::string& st = m.Stage;
  ui::Style wrap;
  wrap.shrink = 0;
  wrap.background = ui::MixOklab(p.sidebar, p.workspace, 0.55);
  f.ui.Key("m-foot-wrap");
  f.ui.Open(ui::Kind::Box, wrap);
  ui::Style r = rowStyle(8);
  r.padding = ui::Edges::XY(26, 13);
  f.ui.Key("actions");
  f.ui.Open(ui::Kind::Box, r);
  if (st == "confirm" || st == "invalid") {
    footButton(f, "skip", "暂不迁移", false, a.Enter);
    f.ui.Spacer();
    // The button stays visible for an invalid source but can't be pressed, and it also waits for a
    // running detection, whose result may still replace the source.
    footButton(f, "start", "开始迁移", true, a.Start, st == "invalid" || m.Detecting);
  } else if (st == "conflict") {
    footButton(f, "skip", "暂不迁移", false, a.Enter);
    f.ui.Spacer();
    footButton(f, "retry", "重试", true, a.Start);
  } else if (st == "password") {
    footButton(f, "skip", "暂不迁移", false, a.Enter);
    f.ui.Spacer();
    // Read anew each frame, so the button comes alive with the first typed character and goes dead
    // again when the field is emptied.
    footButton(f, "unlock", "解锁并继续", true, a.StartWithPassphrase, fields.Passphrase()->empty());
  } else if (st == "credentials" || st == "import" || st == "verify" || st == "stopping") {
    text(f, "offline", f.tr("迁移期间不会捕获剪贴板，也不会同步"), {.size = 11.8f, .color = p.textSub, .one_line = true});
    f.ui.Spacer();
    // Once stopping, the same button stays in place under the same key, now disabled, busy and
    // with another label, so a second request can't be made from it.
    const bool stopping = st == "stopping";
    footButton(f, "stop", stopping ? "正在停止…" : "停止迁移", false, a.Stop, stopping, stopping);
  } else if (st == "failed") {
    footButton(f, "pick", "选择其他目录", false, a.Pick);
    enterButton(f, "不再迁移，进入应用", false, a);
    f.ui.Spacer();
    footButton(f, "retry", "重试", true, a.Start);
  } else if (st == "partial") {
    footButton(f, "retry", "重试迁移", false, a.Start);
    f.ui.Spacer();
    enterButton(f, "不再迁移，进入应用", true, a);
  } else if (st == "complete") {
    text(f, "no-clip", f.tr("不会自动应用导入内容到系统剪贴板"), {.size = 11.5f, .color = p.textMuted, .one_line = true});
    f.ui.Spacer();
    enterButton(f, "开始使用", true, a);
  } else if (st == "cancelled") {
    enterButton(f, "不再迁移，进入应用", false, a);
    f.ui.Spacer();
    footButton(f, "retry", "继续迁移", true, a.Start);
  }
  f.ui.Close();
  // The wide layout says this in the rail's notes, which the compact one leaves out, so the hint
  // moves below the buttons for the stages where skipping is offered before a run.
  if (f.compact() && (st == "confirm" || st == "invalid" || st == "password")) {
    ui::TextStyle ts;
    revorir::dressType(ts, "caption-1-regular");
    ts.size = 11.2f;
    ts.color = p.textMuted;
    ui::Style box;
    box.padding = ui::Edges{0, 22, 10, 22};
    f.ui.Key("later");
    f.ui.Text(f.tr("之后可在设置 › 存储 › 从 v1 迁移中导入"), ts, box);
  }
  f.ui.Close();
}

// Stacks the header, the scrolling body and the footer in one pane. `header` and `inset` count
// only in the wide layout; the compact one sizes its header by padding and has its inset taken up
// by the strip above.
void workspace(const SetupFrame& f, const Actions& a, Fields& fields, float header, float inset) {
  const SetupColors& p = f.pal;
  const Model& m = f.m;
  const bool compact = f.compact();
  const float side = compact ? 20 : 26;
  const WorkspaceHeader h = WorkspaceHeaderFor(m);
  ui::Style pane;
  pane.grow = 1;
  pane.min_width = 0;
  pane.min_height = 0;
  pane.background = p.workspace;
  f.ui.Key("m-pane");
  f.ui.Open(ui::Kind::Box, pane);

  ui::Style head = rowStyle(12);
  head.shrink = 0;
  if (compact) {
    head.padding = ui::Edges{14, 20, 12, 20};
  } else {
    head.height = header;
    // The inset becomes top padding inside the fixed height, so the title is centred in the part
    // below the window's controls and the line under the header meets the rail's.
    head.padding = ui::Edges{inset, 26, 0, 26};
  }
  // The wide header under window controls moves the window (the host
  // finds it by its key, in the wide layout only).
  f.ui.Key("m-head");
  f.ui.Open(ui::Kind::Box, head);
  growColumn(f, 3);
  text(f, "head-title", h.title, {.style = "headline-semibold", .size = 17, .letter_spacing = -0.2f});
  text(f, "head-sub", h.subtitle, {.size = 12.5f, .color = p.textSub});
  f.ui.Close();
  // Stages such as confirm have an empty badge and so no pill.
  if (!h.badge.empty()) statusPill(f, "head-pill", h.badge, h.tone, true);
  f.ui.Close();
  line(f, false);

  ui::Style scroll;
  scroll.grow = 1;
  // Lets the area become shorter than its content, which then scrolls instead of pushing the
  // footer out of the window.
  scroll.min_height = 0;
  f.ui.Key("body-scroll");
  // Opens the scrolling element and leaves it open; of the two closes after the body, the second
  // is for it.
  desktopkit::Scroll(f.kit, f.ui, scroll);
  ui::Style body;
  body.padding = ui::Edges{16, side, 18, side};
  body.gap = 14;
  f.ui.Key("body");
  f.ui.Open(ui::Kind::Box, body);
  const std::string& st = m.Stage;
  // The stage names must match those the screen sets. A stage not listed here draws an empty body
  // and no error.
  if (st == "confirm" || st == "invalid") {
    confirmBody(f, a);
  } else if (st == "credentials") {
    credentialsBody(f);
  } else if (st == "password") {
    passwordBody(f, a, fields);
  } else if (st == "conflict") {
    conflictBody(f);
  } else if (st == "import" || st == "verify" || st == "stopping") {
    progressBody(f);
  } else if (st == "complete" || st == "partial" || st == "cancelled" || st == "failed") {
    resultBody(f);
  }
  // Added below whichever body is showing, because entering the application sets a flag and leaves
  // the stage as it was.
  if (m.Entering) setupNoteCard(f, "starting", Tone::Accent, "info", f.tr("正在启动应用…"), "");
  f.ui.Close();
  f.ui.Close();
  line(f, false);
  footer(f, a, fields);
  f.ui.Close();
}

}  // namespace

// Replaces each "%d" with the next value and "%%" with one percent sign. "%d / %d 条" with 40 and
// 200 gives "40 / 200 条". Values left over are ignored, and a "%d" with no value left is copied as
// it stands, so a translation with the wrong number of marks still yields a text.
std::string FillCounts(std::string_view translated, std::initializer_list<int64_t> values) {
  std::string out;
  auto it = values.begin();
  for (size_t i = 0; i < translated.size(); ++i) {
    // Tested before "%d", so "%%d" comes out as a literal "%d" and uses up no value.
    if (translated[i] == '%' && i + 1 < translated.size() && translated[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (translated[i] == '%' && i + 1 < translated.size() && translated[i + 1] == 'd' && it != values.end()) {
      out += std::to_string(*it++);
      ++i;
    } else {
      out += translated[i];
    }
  }
  return out;
}

// Starts with all four steps upcoming and lets the stage overwrite the ones it has reached. Stages
// without a branch keep the starting list. The texts come back translated, ready to draw.
std::array<JourneyStep, 4> JourneyStepsFor(const Model& m) {
  auto tr = [&](std::string_view s) { return i18n::TranslateText(m.Language, s); };
  auto fill = [&](std::string_view s, std::initializer_list<int64_t> v) { return FillCounts(tr(s), v); };
  const int64_t processed = m.Progress.processed, total = m.Progress.total;
  // A total of 0 means the count isn't known yet, so the third step then describes itself in words
  // instead of showing a number.
  std::array<JourneyStep, 4> s{{
      {tr("确认目录与范围"), tr("等待确认"), StepUpcoming},
      {tr("解锁旧数据"), tr("系统凭据或口令"), StepUpcoming},
      {tr("导入历史"), total >= 1 ? fill("共 %d 条", {total}) : tr("逐条写入历史"), StepUpcoming},
      {tr("重开校验"), tr("重开库校验"), StepUpcoming},
  }};
  // An empty `meta` keeps the text the step started with; only the state changes.
  auto set = [&](int i, StepState st, std::string meta = {}) {
    s[i].state = st;
    if (!meta.empty()) s[i].meta = std::move(meta);
  };
  const std::string& st = m.Stage;
  // Skipped records count as kept along with the imported ones: 120 imported and 30 skipped read
  // as 150.
  const int64_t kept = m.Report.imported + m.Report.skipped;
  if (st == "confirm") {
    set(0, StepActive, tr("已就绪"));
  } else if (st == "invalid") {
    set(0, StepFailed, tr("目录不受支持"));
  } else if (st == "conflict") {
    set(0, StepFailed, tr("目标目录被占用"));
  } else if (st == "credentials") {
    set(0, StepDone, tr("已确认"));
    set(1, StepActive, tr("等待系统授权…"));
  } else if (st == "password") {
    set(0, StepDone, tr("已确认"));
    set(1, StepWarning, tr("等待输入 v1 口令"));
  } else if (st == "import" || st == "verify" || st == "stopping" || st == "complete" || st == "partial" ||
             st == "cancelled" || st == "failed") {
    set(0, StepDone, tr("已确认"));
    set(1, StepDone, tr("已解锁"));
    // Stays empty without a total; the two stages that use it then show a fixed text, so "0 / 0"
    // never appears.
    const std::string running = total >= 1 ? fill("%d / %d 条", {processed, total}) : std::string();
    // The stage "stopping" hides which phase was interrupted, so the last progress report's stage
    // decides whether the third or the fourth step carries the warning. The final else is the
    // failed stage, the only one left of those the outer test lets in.
    if (st == "import") {
      set(2, StepActive, total >= 1 ? running : tr("正在导入…"));
    } else if (st == "verify") {
      set(2, StepDone, tr("已全部处理"));
      set(3, StepActive, total >= 1 ? running : tr("正在校验…"));
    } else if (st == "stopping" && m.Progress.stage == "verify") {
      set(2, StepDone, tr("已处理"));
      set(3, StepWarning, tr("正在安全停止…"));
    } else if (st == "stopping") {
      set(2, StepWarning, tr("正在安全停止…"));
    } else if (st == "complete") {
      set(2, StepDone, fill("已保留 %d 条", {kept}));
      set(3, StepDone, tr("校验通过"));
    } else if (st == "partial") {
      set(2, StepWarning, tr("部分记录失败"));
      set(3, StepWarning, tr("存在异常项"));
    } else if (st == "cancelled") {
      set(2, StepWarning, fill("已停止 · 留存 %d 条", {kept}));
      set(3, StepUpcoming, tr("尚未校验"));
    } else {
      set(2, StepFailed, tr("读取异常中断"));
      set(3, StepUpcoming, tr("未完成"));
    }
  }
  return s;
}

// Title, subtitle, badge and tone for the workspace's head, already translated. The last return
// serves the failed stage and also every stage not named above it, so a new stage would read as a
// failure until it gets its own line.
WorkspaceHeader WorkspaceHeaderFor(const Model& m) {
  auto tr = [&](std::string_view s) { return i18n::TranslateText(m.Language, s); };
  const std::string& st = m.Stage;
  auto make = [&](std::string_view title, std::string_view sub, std::string_view badge, Tone tone) {
    // An empty badge skips the translation and stays empty, which is how workspace knows to draw
    // no pill.
    return WorkspaceHeader{tr(title), tr(sub), badge.empty() ? std::string() : tr(badge), tone};
  };
  if (st == "confirm" || st == "invalid") {
    return make("确认导入范围与目录",
                m.MigrationOnly ? "桌面托管的后台服务已安全暂停，确认源目录即可独占导入。"
                                : "导入完成后即可在 v2 历史中直接使用旧记录。",
                "", Tone::Neutral);
  }
  if (st == "credentials") return make("解锁 v1 加密数据", "只读获取解密密钥，不会修改系统凭据。", "等待授权", Tone::Accent);
  if (st == "password") return make("解锁 v1 加密数据", "在当前流程内完成口令兜底解锁。", "需口令", Tone::Warning);
  if (st == "conflict") return make("无法获取目录独占权", "需要释放目标数据目录后才能继续。", "目录被占用", Tone::Danger);
  if (st == "import" || st == "verify") {
    return make("正在迁移 v1 历史", "导入与校验分阶段进行，完成后才会呈现结果。", st == "import" ? "导入阶段" : "校验阶段",
                st == "import" ? Tone::Accent : Tone::Success);
  }
  if (st == "stopping") return make("正在安全停止迁移", "等待当前操作落盘并释放存储锁。", "正在停止", Tone::Neutral);
  if (st == "complete") {
    // A repeated import where everything was there already, say 0 imported and 300 skipped, gets
    // its own wording. With 0 and 0 the ordinary text is used.
    return make("迁移结果",
                m.Report.imported == 0 && m.Report.skipped >= 1 ? "重复迁移复用持久映射，不会产生重复记录。"
                                                                : "导入与校验均已结束，你可以进入应用开始使用。",
                "已校验完成", Tone::Success);
  }
  if (st == "partial") {
    return make("迁移结果", "部分记录或附件未能完整恢复，已导入部分不受影响。", "部分完成", Tone::Warning);
  }
  if (st == "cancelled") return make("迁移结果", "迁移已安全停止并释放存储锁。", "已停止", Tone::Neutral);
  return make("迁移结果", "导入过程因源数据异常中止，已提交记录未回滚。", "未完成", Tone::Danger);
}

// Works out what the progress card shows. Title and hint are set as source texts and not
// translated here, unlike the results of the two functions above.
ProgressLook ProgressLookFor(const Model& m) {
  ProgressLook l;
  const v1migration::Progress& p = m.Progress;
  l.stopping = m.Stage == "stopping";
  // A stop during verification still counts as verifying, which the stage alone no longer tells;
  // the last progress report does.
  l.verifying = m.Stage == "verify" || (l.stopping && p.stage == "verify");
  if (l.stopping) {
    l.title = "正在安全停止";
    l.hint = "正在等待当前记录落盘并释放存储锁。所有已提交的记录都会完整保留。";
  } else if (m.Stage == "verify") {
    l.title = "正在校验导入的内容";
    l.hint = "关闭并重新打开目标库，通过公开接口逐条比对内容摘要、标签、收藏与兼容设置。";
  } else {
    l.title = "正在导入记录";
    l.hint = "按条写入本地历史库，不估算剩余时间；导入 100% 后将自动进入校验阶段。";
  }
  // Without a total the fraction and percentage keep their defaults, which also avoids dividing by
  // zero.
  if (p.total > 0) {
    // The division is done in doubles, since whole numbers would give 0 until the very end, and
    // the clamp holds the bar at full if more is processed than was announced.
    l.fraction = std::clamp(static_cast<double>(p.processed) / static_cast<double>(p.total), 0.0, 1.0);
    // Adding a half rounds to the nearest whole: 2 of 3 is 66.67, which becomes 67.
    l.percent = static_cast<int>(l.fraction * 100 + 0.5);
  }
  // During verification `processed` counts checks, not writes, so the total stands for what is
  // committed. At 40 of 200 the import shows 40 and the verification 200.
  l.committed = l.verifying && p.total > 0 ? p.total : p.processed;
  return l;
}

// Keeps the table's order and drops what didn't happen: 2 failed records and 1 colour failure give
// two items, the records first. An empty list means there is nothing to report.
std::vector<IssueItem> IssueItemsFor(const v1migration::Report& r) {
  const IssueItem all[] = {
      {"失败记录", r.failed, true},           {"缺失内容", r.missing_parts, false},
      {"校验失败", r.verification_failed, true}, {"颜色导入失败", r.color_failures, true},
      {"待补回颜色", r.colors_missing, false},  {"偏好设置导入失败", r.preference_failures, true},
  };
  std::vector<IssueItem> out;
  for (const IssueItem& it : all) {
    if (it.count > 0) out.push_back(it);
  }
  return out;
}

// Entry point of the wizard's layout. The steps are worked out once and handed to whichever rail
// the window's width calls for, so both show the same states.
void migrationStage(const SetupFrame& f, const Actions& a, Fields& fields, float inset) {
  const std::array<JourneyStep, 4> steps = JourneyStepsFor(f.m);
  ui::Style s;
  s.grow = 1;
  s.min_height = 0;
  s.background = f.pal.workspace;
  if (f.compact()) {
    f.ui.Key("mig-compact");
    f.ui.Open(ui::Kind::Box, s);
    compactRail(f, steps, inset);
    line(f, false);
    // The strip above has already taken the inset, so the workspace gets none.
    workspace(f, a, fields, 0, 0);
  } else {
    s.axis = ui::Axis::Row;
    s.align_items = ui::Align::Stretch;
    // Rail and workspace must get the same height, or their separator lines wouldn't meet. With an
    // inset of 28 both are 102 tall.
    const float header = 74 + inset;
    f.ui.Key("mig-split");
    f.ui.Open(ui::Kind::Box, s);
    journeyRail(f, steps, header, inset);
    line(f, true);
    workspace(f, a, fields, header, inset);
  }
  f.ui.Close();
}

}  // namespace kivo::setupui
