// The v1 import wizard: the journey rail beside (or, in a narrow window,
// the strip of steps above) the workspace, which names the step in its
// header, shows the stage's body in a scrolling area and its buttons in a
// footer bar. Everything is drawn again each frame from the model; the
// rail and the strip only display.

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/text_fields.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/setupui/view.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::setupui {
namespace {

using ui::Color;

// One text in a type style of the design at a size of its own.
struct Type {
  std::string_view style = "caption-1-regular";
  float size = 12;
  Color color;  // transparent: "text-primary"
  bool mono = false, one_line = false, grow = false;
  float letter_spacing = 0;
};

void text(const SetupFrame& f, std::string_view key, std::string s, const Type& t) {
  ui::TextStyle ts;
  revorir::dressType(ts, t.style);
  ts.size = t.size;
  ts.color = t.color.a == 0 && t.color.r == 0 && t.color.g == 0 && t.color.b == 0 ? f.kit.Color("text-primary")
                                                                                  : t.color;
  if (t.mono) ts.family = "monospace";
  ts.single_line = t.one_line;
  if (t.letter_spacing != 0) ts.letter_spacing = t.letter_spacing;
  ui::Style box;
  if (t.grow) {
    box.grow = 1;
    box.min_width = 0;
  }
  if (!key.empty()) f.ui.Key(std::string(key));
  f.ui.Text(std::move(s), ts, box);
}

// A 1-unit line in the separator colour: across a column, or down a row.
void line(const SetupFrame& f, bool vertical) {
  ui::Style s;
  if (vertical) {
    s.width = 1;
  } else {
    s.height = 1;
  }
  s.shrink = 0;
  s.background = f.pal.sep;
  f.ui.Open(ui::Kind::Box, s);
  f.ui.Current().role = "presentation";
  f.ui.Close();
}

// A strip the window is moved by (the host finds it by its key).
void dragStrip(const SetupFrame& f, std::string_view key, float height) {
  ui::Style s;
  s.height = height;
  s.shrink = 0;
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, s);
  f.ui.Current().role = "presentation";
  f.ui.Close();
}

void icon(const SetupFrame& f, desktopkit::IconName name, float size, Color color, float top = 0) {
  f.kit.Icon(f.ui, name, size, color);
  f.ui.Current().style.shrink = 0;
  f.ui.Current().style.margin.top = top;
  f.ui.Current().role = "presentation";
}

std::string i18nFill(const SetupFrame& f, std::string_view source, std::initializer_list<int64_t> values) {
  return FillCounts(f.tr(source), values);
}

// A column that takes what its row leaves.
void growColumn(const SetupFrame& f, float gap) {
  ui::Style s;
  s.grow = 1;
  s.min_width = 0;
  s.gap = gap;
  f.ui.Open(ui::Kind::Box, s);
}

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
      bg = f.kit.Dark ? Color::Rgba(0xFF, 0xFF, 0xFF, 26) : f.kit.Color("background-tertiary-default");
      fg = p.textMuted;
      break;
  }
  ui::Style s;
  s.width = s.height = diameter;
  s.radius = ui::Corners::All(diameter / 2);
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.shrink = 0;
  s.background = bg;
  f.ui.Key("num");
  f.ui.Open(ui::Kind::Box, s);
  text(f, "", state == StepDone ? "✓" : std::to_string(number),
       {.style = "caption-1-medium", .size = 10.5f, .color = fg, .one_line = true});
  f.ui.Close();
}

Color stepNameColor(const SetupFrame& f, StepState st) {
  return st == StepActive || st == StepDone ? f.kit.Color("text-primary") : f.pal.textSub;
}

void trustRow(const SetupFrame& f, std::string_view key, desktopkit::IconName name, std::string_view source) {
  // The icon in the row's left padding, so the note wraps at the row's
  // width and the row is as tall as its lines.
  ui::Style r;
  r.padding.left = 13 + 7;
  r.min_height = 14;
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, r);
  icon(f, name, 13, f.pal.textMuted);
  f.ui.Current().style.absolute = true;
  f.ui.Current().style.left = 0;
  f.ui.Current().style.top = 1;
  text(f, "", f.tr(source), {.size = 11, .color = f.pal.textMuted});
  f.ui.Close();
}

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
  f.ui.Close();
  f.ui.Close();
  f.ui.Close();
}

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

// ---- Stage bodies --------------------------------------------------------

// The stage bodies' card: a padded column in the card colours.
void panel(const SetupFrame& f, std::string_view key) {
  ui::Style s;
  s.padding = ui::Edges::All(18);
  s.gap = 14;
  bordered(s, f.pal.card, f.pal.cardBorder, 12);
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, s);
}

void heading(const SetupFrame& f, std::string_view key, std::string_view source, float size = 14.5f) {
  text(f, key, f.tr(source), {.style = "headline-semibold", .size = size});
}

void hint(const SetupFrame& f, std::string_view key, std::string_view source, float size = 12.2f) {
  text(f, key, f.tr(source), {.size = size, .color = f.kit.Color("text-secondary")});
}

void scopeGrid(const SetupFrame& f, std::string_view key, std::initializer_list<std::string_view> labels,
               bool included) {
  const SetupColors& p = f.pal;
  ui::Style grid;
  grid.gap = 7;
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, grid);
  const std::vector<std::string_view> all(labels);
  for (size_t i = 0; i < all.size(); i += 2) {
    f.ui.Key(std::to_string(i));
    f.ui.Open(ui::Kind::Box, rowStyle(10));
    for (size_t j = i; j < i + 2; ++j) {
      ui::Style cell = rowStyle(6);
      cell.grow = 1;
      cell.min_width = 0;
      if (j >= all.size()) {  // an odd last label: the row's second half stays empty
        f.ui.Open(ui::Kind::Box, cell);
        f.ui.Close();
        break;
      }
      f.ui.Key(std::string(all[j]));
      f.ui.Open(ui::Kind::Box, cell);
      ui::Style mark;
      mark.width = mark.height = 15;
      mark.radius = ui::Corners::All(7.5f);
      mark.align_items = ui::Align::Center;
      mark.justify = ui::Align::Center;
      mark.shrink = 0;
      mark.background = included ? p.okBg : p.inset;
      f.ui.Key("mark");
      f.ui.Open(ui::Kind::Box, mark);
      f.ui.Current().role = "presentation";
      text(f, "", included ? "✓" : "–",
           {.style = "caption-1-medium", .size = 9.5f, .color = included ? p.okFg : p.textMuted, .one_line = true});
      f.ui.Close();
      text(f, "label", f.tr(all[j]),
           {.size = 12.2f, .color = included ? f.kit.Color("text-primary") : p.textSub, .one_line = true});
      f.ui.Close();
    }
    f.ui.Close();
  }
  f.ui.Close();
}

// A tile beside texts: the caller draws the tile first, then the texts;
// the tile sits in the box's left padding, so the texts take the box's
// width and wrap at it (a growing text in a row is measured at its natural
// width, and its wrapped lines would run past the row).
int leadRow(const SetupFrame& f, float tile = 40, float gap = 12) {
  ui::Style s;
  s.padding.left = tile + gap;
  s.min_height = tile;
  f.ui.Open(ui::Kind::Box, s);
  return static_cast<int>(f.ui.elements().size());
}
// Places the tile drawn at `at` in its box's padding.
void pinLead(const SetupFrame& f, int at, float left = 0, float top = 0) {
  ui::Style& st = f.ui.ElementAt(at).style;
  st.absolute = true;
  st.left = left;
  st.top = top;
}

// One column of the scope card: its head with a pill, its grid, and a
// foot note pushed to the bottom.
void scopeColumn(const SetupFrame& f, bool included) {
  const SetupColors& p = f.pal;
  ui::Style col;
  col.grow = 1;
  col.min_width = 0;
  col.padding = ui::Edges::XY(15, 13);
  col.gap = 10;
  if (!included) col.background = p.cardSubtle;
  f.ui.Key(included ? "included" : "excluded");
  f.ui.Open(ui::Kind::Box, col);
  f.ui.Open(ui::Kind::Box, rowStyle(0));
  text(f, "", f.tr(included ? "将会导入" : "不会导入"), {.style = "caption-1-medium", .size = 12.5f, .color = p.textSub});
  f.ui.Spacer();
  if (included) {
    statusPill(f, "inc-pill", f.tr("历史与偏好"), Tone::Success, true);
  } else {
    statusPill(f, "exc-pill", f.tr("需重新建立"), Tone::Neutral, false);
  }
  f.ui.Close();
  if (included) {
    scopeGrid(f, "inc-grid", {"文本与 HTML", "图片", "文件", "标签及关联", "收藏", "兼容的设置"}, true);
  } else {
    scopeGrid(f, "exc-grid", {"设备身份", "设备信任", "不兼容设置", "旧版同步配置"}, false);
    f.ui.Spacer();
  }
  line(f, false);
  ui::Style foot;
  foot.padding.left = 13 + 6;
  foot.min_height = 14;
  f.ui.Open(ui::Kind::Box, foot);
  icon(f, included ? "shield" : "devices", 13, p.textMuted);
  pinLead(f, f.ui.CurrentIndex(), 0, 1);
  text(f, "", f.tr(included ? "只读 v1 数据，不修改也不删除旧文件" : "其他设备需升级到 v2 后重新配对"),
       {.size = 11.2f, .color = p.textMuted});
  f.ui.Close();
  f.ui.Close();
}

void confirmBody(const SetupFrame& f, const Actions& a) {
  const SetupColors& p = f.pal;
  const Model& m = f.m;
  const bool invalid = m.Stage == "invalid";
  ui::Style card;
  card.clip = true;
  bordered(card, p.card, invalid ? p.errEdge : p.cardBorder, 12);
  f.ui.Key("source");
  f.ui.Open(ui::Kind::Box, card);
  ui::Style r = rowStyle(12);
  r.padding = ui::Edges::XY(14, 12);
  f.ui.Key("source-row");
  f.ui.Open(ui::Kind::Box, r);
  iconTile(f, "folder-ic", "folder", 34, 8, 16, invalid ? p.errBg : p.inset, invalid ? p.errFg : p.textSub);
  growColumn(f, 3);
  f.ui.Open(ui::Kind::Box, rowStyle(7));
  text(f, "source-label", f.tr("v1 数据目录"), {.style = "caption-1-medium", .size = 13});
  if (invalid) {
    statusPill(f, "src-bad", f.tr("不受支持"), Tone::Danger, true);
  } else {
    statusPill(f, "src-ok", f.tr("结构有效"), Tone::Success, true);
  }
  f.ui.Close();
  text(f, "path", m.Source, {.size = 11.8f, .color = p.textSub, .mono = true, .one_line = true});
  f.ui.Close();
  compactSecondaryButton(f, "pick", f.tr("选择其他目录"), m.Entering, a.Pick);
  f.ui.Close();
  if (!m.Error.empty()) {
    ui::Style e;
    e.padding = ui::Edges{9, 14, 9, 14 + 14 + 7};
    e.background = p.errBg;
    e.border_width = 1;
    e.border_color = p.errEdge;
    f.ui.Key("invalid");
    f.ui.Open(ui::Kind::Box, e);
    icon(f, "info", 14, p.errFg);
    pinLead(f, f.ui.CurrentIndex(), 14, 10);
    text(f, "text", f.tr(m.Error), {.size = 11.8f, .color = p.errFg});
    f.ui.Close();
  }
  f.ui.Close();

  ui::Style scope = rowStyle(0, ui::Align::Stretch);
  scope.clip = true;
  bordered(scope, p.card, p.cardBorder, 12);
  f.ui.Key("scope");
  f.ui.Open(ui::Kind::Box, scope);
  scopeColumn(f, true);
  line(f, true);
  scopeColumn(f, false);
  f.ui.Close();

  setupNoteCard(f, "quit-v1", Tone::Warning, "info", f.tr("开始前，请先退出 Kivo v1。"),
                f.tr("应用不会自动退出旧版进程；若 v1 仍在运行并回收文件，可能导致个别附件缺失。"));
}


void conflictBody(const SetupFrame& f) {
  panel(f, "conflict");
  const int tile = leadRow(f);
  iconTile(f, "tile", "lock", 40, 10, 18, f.pal.errBg, f.pal.errFg);
  pinLead(f, tile);
  growColumn(f, 4);
  heading(f, "heading", "另一个 kivo 服务正在使用目标数据目录");
  hint(f, "hint", "离线迁移需要独占目标目录锁。请先手动停止正在运行的独立 kivo 服务，然后重试。应用不会自动终止独立服务。");
  f.ui.Close();
  f.ui.Close();
  setupNoteCard(f, "no-credential", Tone::Accent, "shield", f.tr("安全边界"),
                f.tr("本次预检在读取系统凭据前已中止，没有读取凭据，也没有导入任何记录。"));
  f.ui.Close();
}

void credentialsBody(const SetupFrame& f) {
  const SetupColors& p = f.pal;
  panel(f, "progress-panel");
  const int tile = leadRow(f);
  ui::Style box;
  box.width = box.height = 40;
  box.shrink = 0;
  box.align_items = ui::Align::Center;
  box.justify = ui::Align::Center;
  bordered(box, p.accentSoft, p.accentEdge, 10);
  f.ui.Key("spin");
  f.ui.Open(ui::Kind::Box, box);
  ui::Spinner(f.ui, 18, p.accentInk);
  f.ui.Close();
  pinLead(f, tile);
  growColumn(f, 4);
  heading(f, "credentials", "正在读取系统凭据");
  hint(f, "credential-hint", "系统可能请求访问 Kivo 凭据。请在系统窗口中允许访问。");
  f.ui.Close();
  f.ui.Close();
  if (!f.m.Source.empty()) {
    ui::Style tile;
    tile.padding = ui::Edges::XY(12, 10);
    tile.gap = 2;
    bordered(tile, p.cardSubtle, p.sep, 9);
    f.ui.Key("src-tile");
    f.ui.Open(ui::Kind::Box, tile);
    text(f, "", f.tr("正在解锁源目录"), {.size = 11, .color = f.kit.Color("text-tertiary")});
    text(f, "path", f.m.Source, {.size = 11.8f, .mono = true, .one_line = true});
    f.ui.Close();
  }
  f.ui.Close();
}

void passwordBody(const SetupFrame& f, const Actions& a, Fields& fields) {
  const SetupColors& p = f.pal;
  const Model& m = f.m;
  panel(f, "progress-panel");
  const int tile = leadRow(f);
  iconTile(f, "tile", "lock", 40, 10, 18, p.warnPillBg, p.warnFg);
  pinLead(f, tile);
  growColumn(f, 3);
  f.ui.Open(ui::Kind::Box, rowStyle(8));
  heading(f, "password-heading", "输入 v1 口令以继续");
  f.ui.Spacer();
  actionButton(f, "retry-cred", f.tr("重试系统凭据"), ActionLook{.Variant = desktopkit::ButtonLink, .Size = 1},
               m.Entering, a.Start);
  f.ui.Close();
  hint(f, "password-hint", "系统凭据无法解锁 v1 数据。请输入旧版口令。口令只用于本次解锁，不会保存。", 12);
  f.ui.Close();
  f.ui.Close();
  // The input edits the passphrase in the room Fields reserved: its length
  // is capped so typing never moves it to a new buffer and leaves the old
  // one unwiped.
  const int first = static_cast<int>(f.ui.elements().size());
  f.ui.Key("passphrase");
  auto field = desktopkit::TextField(f.kit, f.ui,
                                     {.Label = f.tr("v1 口令"),
                                      .Value = fields.Passphrase(),
                                      .MaxLength = static_cast<int>(kMaxPassphraseBytes / 4),
                                      .Password = true,
                                      .AutoFocus = true,
                                      .Disabled = m.Entering,
                                      .Error = m.Error.empty() ? std::string() : f.tr(m.Error)});
  // Whatever in the field would show the passphrase itself is a secret to
  // the element dump.
  const std::string& typed = *fields.Passphrase();
  for (size_t i = static_cast<size_t>(first); !typed.empty() && i < f.ui.elements().size(); ++i) {
    ui::Element& e = f.ui.ElementAt(static_cast<int>(i));
    if (e.value.find(typed) != std::string::npos || e.text.find(typed) != std::string::npos) e.secret = true;
  }
  text(f, "passphrase-hint", f.tr("口令仅在内存中用于本次解密，绝不进入命令参数、环境变量、磁盘或日志。"),
       {.size = 11.5f, .color = p.textMuted});
  f.ui.Close();
  if (field.Submitted && !typed.empty() && !m.Entering && a.StartWithPassphrase) a.StartWithPassphrase();
}

void safetyTile(const SetupFrame& f, std::string_view key, std::string label, std::string value, bool mono) {
  ui::Style s;
  s.grow = 1;
  s.min_width = 0;
  s.padding = ui::Edges::XY(11, 9);
  s.gap = 2;
  bordered(s, f.pal.cardSubtle, f.pal.sep, 9);
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, s);
  text(f, "label", std::move(label), {.size = 11, .color = f.pal.textMuted, .one_line = true});
  text(f, "value", std::move(value), {.style = "caption-1-medium", .size = 12.5f, .mono = mono, .one_line = true});
  f.ui.Close();
}

void progressBody(const SetupFrame& f) {
  const SetupColors& p = f.pal;
  const Model& m = f.m;
  const ProgressLook look = ProgressLookFor(m);
  const Color secondary = f.kit.Color("text-secondary"), tertiary = f.kit.Color("text-tertiary");
  const Color primary = f.kit.Color("text-primary");
  ui::Style card;
  card.padding = ui::Edges::All(18);
  card.gap = 13;
  bordered(card, p.card, p.cardBorder, 12);
  f.ui.Key("progress-panel");
  f.ui.Open(ui::Kind::Box, card);

  ui::Style track = rowStyle(8);
  track.padding = ui::Edges::XY(12, 8);
  bordered(track, p.cardSubtle, p.sep, 9);
  f.ui.Key("phase-track");
  f.ui.Open(ui::Kind::Box, track);
  text(f, "one", std::string(look.verifying ? "✓" : "1.") + " " + f.tr("导入记录"),
       {.style = look.verifying ? "caption-1-regular" : "caption-1-medium",
        .size = 11.8f,
        .color = look.verifying ? p.okFg : primary});
  text(f, "arrow", "→", {.size = 11, .color = tertiary});
  const bool second = look.verifying && !look.stopping;
  text(f, "two", "2. " + f.tr("重开校验"),
       {.style = second ? "caption-1-medium" : "caption-1-regular", .size = 11.8f, .color = second ? primary : tertiary});
  f.ui.Close();

  const int tile = leadRow(f);
  if (look.stopping) {
    iconTile(f, "tile", "remove", 40, 10, 18, f.kit.Color("background-tertiary-default"), secondary);
  } else if (look.verifying) {
    iconTile(f, "tile", "shield", 40, 10, 18, p.okBg, p.okFg);
  } else {
    iconTile(f, "tile", "download", 40, 10, 18, p.accentSoft, p.accentInk);
  }
  pinLead(f, tile);
  growColumn(f, 3);
  f.ui.Open(ui::Kind::Box, rowStyle(7));
  ui::Spinner(f.ui, 14, secondary);
  text(f, "phase", f.tr(look.title), {.style = "headline-semibold", .size = 14.5f});
  f.ui.Close();
  text(f, "phase-hint", f.tr(look.hint), {.size = 12, .color = secondary});
  f.ui.Close();
  f.ui.Close();

  ui::Style wrap;
  wrap.gap = 7;
  f.ui.Key("bar-wrap");
  f.ui.Open(ui::Kind::Box, wrap);
  // The kit's bar, in this card's height and fill.
  const int bar = static_cast<int>(f.ui.elements().size());
  double percent = look.fraction * 100;
  f.ui.Key("progress");
  desktopkit::ProgressBar(f.kit, f.ui, f.tr(look.title), look.fraction < 0 ? nullptr : &percent);
  {
    ui::Element& t = f.ui.ElementAt(bar);
    t.style.height = 7;
    t.style.radius = ui::Corners::All(3.5f);
    ui::Element& fill = f.ui.ElementAt(bar + 1);
    fill.style.radius = ui::Corners::All(3.5f);
    fill.style.background = look.stopping    ? tertiary
                            : look.verifying ? p.okDot
                                             : f.kit.Color("accent-500");
  }
  f.ui.Open(ui::Kind::Box, rowStyle(0));
  text(f, "count",
       i18nFill(f, look.verifying ? "已校验 %d / %d 条" : "已处理 %d / %d 条", {m.Progress.processed, m.Progress.total}),
       {.size = 12, .color = secondary, .mono = true});
  f.ui.Spacer();
  if (look.percent >= 0) {
    text(f, "pct", FillCounts("%d%%", {look.percent}),
         {.style = "caption-1-medium", .size = 12, .color = secondary, .mono = true});
  }
  f.ui.Close();
  f.ui.Close();

  f.ui.Key("safety-tiles");
  f.ui.Open(ui::Kind::Box, rowStyle(10));
  safetyTile(f, "tile-commit", f.tr("已安全提交（中断不丢失）"), i18nFill(f, "%d 条", {look.committed}), true);
  safetyTile(f, "tile-bound", f.tr("运行边界"), f.tr("离线独占 · 不写剪贴板"), false);
  f.ui.Close();
  f.ui.Close();
}

void statTile(const SetupFrame& f, std::string_view label, int64_t value, bool highlight) {
  const SetupColors& p = f.pal;
  ui::Style s;
  s.grow = 1;
  s.min_width = 0;
  s.padding = ui::Edges::XY(14, 12);
  s.gap = 3;
  bordered(s, p.card, highlight ? p.okEdge : p.cardBorder, 10);
  f.ui.Key(std::string(label));
  f.ui.Open(ui::Kind::Box, s);
  f.ui.Current().checked = highlight;
  text(f, "value", std::to_string(value),
       {.style = "title-2-medium", .size = 21, .color = highlight ? p.okFg : f.kit.Color("text-primary"), .mono = true});
  text(f, "label", f.tr(label), {.size = 11.5f, .color = f.kit.Color("text-secondary"), .one_line = true});
  f.ui.Close();
}

void resultBody(const SetupFrame& f) {
  const SetupColors& p = f.pal;
  const Model& m = f.m;
  const v1migration::Report& r = m.Report;
  const Color card = p.card;
  struct Case {
    desktopkit::IconName icon;
    Color tile, glyph, bg, edge;
    std::string_view title, lead;
  } c;
  if (m.Stage == "complete") {
    c = {"shield", p.okBg, p.okFg, ui::MixOklab(p.okBg, card, 0.68), p.okEdge, "迁移完成",
         r.imported == 0 && r.skipped >= 1 ? "没有新的记录需要导入。此前导入的记录均安然保留在历史中。"
                                           : "所有支持的历史记录、标签、收藏与兼容设置都已导入并通过校验。"};
  } else if (m.Stage == "partial") {
    c = {"info", p.warnPillBg, p.warnFg, ui::MixOklab(p.warnBg, card, 0.35), p.warnEdge, "部分数据未能导入",
         "已导入的记录可以正常使用。问题记录可在重试时再次处理。"};
  } else if (m.Stage == "cancelled") {
    c = {"remove", f.kit.Color("background-tertiary-default"), f.kit.Color("text-secondary"), card, p.cardBorder,
         "迁移已停止", "已提交的记录已保留并可在历史中使用。继续迁移时会自动跳过它们。"};
  } else {
    c = {"dismiss", p.errBg, p.errFg, ui::MixOklab(p.errBg, card, 0.45), p.errEdge, "迁移未完成",
         "已提交的记录不会回滚，仍可在历史中使用。重试会跳过它们。"};
  }
  ui::Style head;
  head.padding = ui::Edges{15, 16, 15, 16 + 42 + 13};
  head.min_height = 15 + 42 + 15;
  bordered(head, c.bg, c.edge, 12);
  f.ui.Key("result");
  f.ui.Open(ui::Kind::Box, head);
  const int tile = static_cast<int>(f.ui.elements().size());
  iconTile(f, "tile", c.icon, 42, 11, 20, c.tile, c.glyph);
  pinLead(f, tile, 16, 15);
  growColumn(f, 3);
  heading(f, "title", c.title, 16);
  hint(f, "lead", c.lead);
  f.ui.Close();
  f.ui.Close();

  if (r.shortcuts_imported > 0 || r.shortcuts_skipped > 0) {
    text(f, "shortcut-migration",
         i18nFill(f, "已导入 %d 个快捷键，跳过 %d 个不支持的绑定。", {r.shortcuts_imported, r.shortcuts_skipped}),
         {.color = f.kit.Color("text-secondary")});
  }

  f.ui.Key("primary-stats");
  f.ui.Open(ui::Kind::Box, rowStyle(10, ui::Align::Stretch));
  const bool complete = m.Stage == "complete";
  statTile(f, "本次新导入", r.imported, complete && r.imported > 0);
  statTile(f, "此前已导入", r.skipped, false);
  statTile(f, "已校验", r.verified, complete && r.imported == 0 && r.verified > 0);
  f.ui.Close();

  const std::vector<IssueItem> issues = IssueItemsFor(r);
  if (!issues.empty()) {
    ui::Style strip = rowStyle(8);
    strip.wrap = true;
    f.ui.Key("issue-strip");
    f.ui.Open(ui::Kind::Box, strip);
    for (const IssueItem& it : issues) {
      ui::Style chip = rowStyle(6);
      chip.padding = ui::Edges::XY(11, 6);
      bordered(chip, it.critical ? p.errBg : p.warnBg, it.critical ? p.errEdge : p.warnEdge, 9);
      const Color ink = it.critical ? p.errFg : p.warnFg;
      f.ui.Key(std::string(it.label));
      f.ui.Open(ui::Kind::Box, chip);
      f.ui.Current().invalid = it.critical;
      text(f, "count", std::to_string(it.count), {.style = "caption-1-medium", .size = 13, .color = ink, .mono = true});
      text(f, "label", f.tr(it.label), {.style = "caption-1-medium", .size = 11.8f, .color = ink});
      f.ui.Close();
    }
    f.ui.Close();
  }
  if (r.missing_parts > 0) {
    setupNoteCard(f, "missing-note", Tone::Accent, "info", "",
                  f.tr("缺失内容是记录中丢失的图片或文件附件。它与失败记录分开计数。"));
  }
}

// ---- The footer ----------------------------------------------------------

// A footer button: the compact size, disabled while the application opens.
void footButton(const SetupFrame& f, std::string_view key, std::string_view label, bool primary,
                const std::function<void()>& action, bool disabled = false, bool busy = false) {
  actionButton(f, key, f.tr(label),
               ActionLook{.Variant = primary ? desktopkit::ButtonPrimary : desktopkit::ButtonSecondary,
                          .Size = 0,
                          .Busy = busy},
               disabled || f.m.Entering, action);
}

void enterButton(const SetupFrame& f, std::string_view label, bool primary, const Actions& a) {
  footButton(f, "enter", label, primary, a.Enter, false, f.m.Entering);
}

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
    footButton(f, "start", "开始迁移", true, a.Start, st == "invalid" || m.Detecting);
  } else if (st == "conflict") {
    footButton(f, "skip", "暂不迁移", false, a.Enter);
    f.ui.Spacer();
    footButton(f, "retry", "重试", true, a.Start);
  } else if (st == "password") {
    footButton(f, "skip", "暂不迁移", false, a.Enter);
    f.ui.Spacer();
    footButton(f, "unlock", "解锁并继续", true, a.StartWithPassphrase, fields.Passphrase()->empty());
  } else if (st == "credentials" || st == "import" || st == "verify" || st == "stopping") {
    text(f, "offline", f.tr("迁移期间不会捕获剪贴板，也不会同步"), {.size = 11.8f, .color = p.textSub, .one_line = true});
    f.ui.Spacer();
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
  if (!h.badge.empty()) statusPill(f, "head-pill", h.badge, h.tone, true);
  f.ui.Close();
  line(f, false);

  ui::Style scroll;
  scroll.grow = 1;
  scroll.min_height = 0;
  f.ui.Key("body-scroll");
  desktopkit::Scroll(f.kit, f.ui, scroll);
  ui::Style body;
  body.padding = ui::Edges{16, side, 18, side};
  body.gap = 14;
  f.ui.Key("body");
  f.ui.Open(ui::Kind::Box, body);
  const std::string& st = m.Stage;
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
  if (m.Entering) setupNoteCard(f, "starting", Tone::Accent, "info", f.tr("正在启动应用…"), "");
  f.ui.Close();
  f.ui.Close();
  line(f, false);
  footer(f, a, fields);
  f.ui.Close();
}

}  // namespace

std::string FillCounts(std::string_view translated, std::initializer_list<int64_t> values) {
  std::string out;
  auto it = values.begin();
  for (size_t i = 0; i < translated.size(); ++i) {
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

std::array<JourneyStep, 4> JourneyStepsFor(const Model& m) {
  auto tr = [&](std::string_view s) { return i18n::TranslateText(m.Language, s); };
  auto fill = [&](std::string_view s, std::initializer_list<int64_t> v) { return FillCounts(tr(s), v); };
  const int64_t processed = m.Progress.processed, total = m.Progress.total;
  std::array<JourneyStep, 4> s{{
      {tr("确认目录与范围"), tr("等待确认"), StepUpcoming},
      {tr("解锁旧数据"), tr("系统凭据或口令"), StepUpcoming},
      {tr("导入历史"), total >= 1 ? fill("共 %d 条", {total}) : tr("逐条写入历史"), StepUpcoming},
      {tr("重开校验"), tr("重开库校验"), StepUpcoming},
  }};
  auto set = [&](int i, StepState st, std::string meta = {}) {
    s[i].state = st;
    if (!meta.empty()) s[i].meta = std::move(meta);
  };
  const std::string& st = m.Stage;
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
    const std::string running = total >= 1 ? fill("%d / %d 条", {processed, total}) : std::string();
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

WorkspaceHeader WorkspaceHeaderFor(const Model& m) {
  auto tr = [&](std::string_view s) { return i18n::TranslateText(m.Language, s); };
  const std::string& st = m.Stage;
  auto make = [&](std::string_view title, std::string_view sub, std::string_view badge, Tone tone) {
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

ProgressLook ProgressLookFor(const Model& m) {
  ProgressLook l;
  const v1migration::Progress& p = m.Progress;
  l.stopping = m.Stage == "stopping";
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
  if (p.total > 0) {
    l.fraction = std::clamp(static_cast<double>(p.processed) / static_cast<double>(p.total), 0.0, 1.0);
    l.percent = static_cast<int>(l.fraction * 100 + 0.5);
  }
  l.committed = l.verifying && p.total > 0 ? p.total : p.processed;
  return l;
}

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
    workspace(f, a, fields, 0, 0);
  } else {
    s.axis = ui::Axis::Row;
    s.align_items = ui::Align::Stretch;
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
