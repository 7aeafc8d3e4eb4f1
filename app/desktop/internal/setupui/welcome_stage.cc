// The welcome stage: a showcase of what the product does beside the way
// in (the brand, the greeting, what the desktop found of the earlier
// version's data, and the one button that goes on); and the accessibility
// stage, which shows only where the host installs its hooks.
//
// The showcase steps through its three scenes every 5.2 s until the user
// picks one; it asks for a frame only at its next step, so an idle welcome
// wakes the window about once in five seconds, and never under reduced
// motion.
#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/setupui/view.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::setupui {
namespace {

using ui::Color;

// The colours of the welcome's surfaces, light or dark.
using Palette = SetupColors;

// One line or paragraph of the welcome's type: the kit's caption type at
// the given size and weight.
struct Type {
  float size = 12;
  int weight = 400;
  // An alpha of 0 stands for "not given" and text() then uses the primary text colour, so a fully
  // transparent colour cannot be asked for.
  Color color;
  bool mono = false, one_line = false, grow = false;
  bool centred = false;
};

void text(const SetupFrame& f, std::string s, const Type& t, std::string_view key = {}) {
  ui::TextStyle ts;
  // The kit's type is applied first and its size, weight and colour are overwritten after it; the
  // other way round dressType could undo them. From 500 up the medium face is the base, below it
  // the regular one.
  revorir::dressType(ts, t.weight >= 500 ? "caption-1-medium" : "caption-1-regular");
  ts.size = t.size;
  ts.weight = t.weight;
  ts.color = t.color.a == 0 ? f.kit.Color("text-primary") : t.color;
  if (t.mono) ts.family = "monospace";
  ts.single_line = t.one_line;
  if (t.centred) ts.halign = ui::TextStyle::HAlign::Center;
  ui::Style box;
  // Growing alone would still hold the box at its text's natural width. The zero minimum lets a
  // long name shrink with its row and leaves room for what stands after it.
  if (t.grow) {
    box.grow = 1;
    box.min_width = 0;
  }
  if (!key.empty()) f.ui.Key(std::string(key));
  f.ui.Text(std::move(s), ts, box);
}

// Appends to the list, so a second call on the same style adds another shadow instead of replacing
// the first.
void shadow(ui::Style& s, float y, float blur, Color c) { s.shadows.push_back(ui::Shadow{0, y, blur, 0, c, false}); }

// A query token of the pipeline scene's search bar.
void omniToken(const SetupFrame& f, std::string_view colour, std::string label) {
  auto [bg, fg] = desktopkit::TagTint(f.kit, colour);
  // The same dark greys as tagChip uses for "gray" and no name; its alpha 0x1a is the 26 written
  // here. The test comes after TagTint because it replaces what that returned.
  if (f.kit.Dark && (colour == "gray" || colour.empty())) {
    bg = Color::Rgba(255, 255, 255, 26);
    fg = Color::Rgba(0xBE, 0xC0, 0xCA);
  }
  ui::Style s = rowStyle(0);
  s.padding = ui::Edges::XY(6, 2);
  s.radius = ui::Corners::All(5);
  s.background = bg;
  s.shrink = 0;
  f.ui.Open(ui::Kind::Box, s);
  text(f, std::move(label), {.size = 10.8f, .weight = 500, .color = fg, .one_line = true});
  f.ui.Close();
}

void keyCap(const SetupFrame& f, const Palette& p, std::string keys, float size, bool framed) {
  ui::Style s = rowStyle(0);
  s.shrink = 0;
  // Framed is the boxed key of the search bar, in medium weight. Unframed is plain muted text,
  // used in the action menu's head, where a box would weigh more than the heading beside it.
  if (framed) {
    s.padding = ui::Edges{2, 5, 2, 5};
    bordered(s, p.inset, p.cardBorder, 4.5f);
  }
  f.ui.Open(ui::Kind::Box, s);
  text(f, std::move(keys), {.size = size, .weight = framed ? 500 : 400, .color = framed ? p.textSub : p.textMuted,
                            .mono = true, .one_line = true});
  f.ui.Close();
}

// Two lines beside an icon: a title and its note.
void titled(const SetupFrame& f, const Palette& p, std::string title, float title_size, std::string note,
            float note_size, Color note_color, bool note_mono = false) {
  ui::Style col;
  // The column takes the row's free width, which pushes a pill or chip placed after it to the far
  // end; with no minimum width it gives way before they do.
  col.grow = 1;
  col.min_width = 0;
  col.gap = 1;
  f.ui.Open(ui::Kind::Box, col);
  text(f, std::move(title), {.size = title_size, .weight = 500, .one_line = true});
  text(f, std::move(note), {.size = note_size, .color = note_color, .mono = note_mono, .one_line = true});
  f.ui.Close();
  (void)p;
}

// The shortcuts the scenes show are this desktop's; the Quick Panel's is
// the user's own (the model's).
constexpr const char* kActionKeys = "Ctrl+K";

// A still picture built from plain boxes: nothing in it reacts to input. The compact form keeps
// only the front card and drops the search bar above it and the image card below, as the visual's
// height is fixed there.
void scenePipeline(const SetupFrame& f, bool compact, const Palette& p) {
  ui::Style col;
  col.gap = 9;
  col.align_self = ui::Align::Stretch;
  f.ui.Key("setup-scene-pipeline");
  f.ui.Open(ui::Kind::Box, col);
  if (!compact) {
    ui::Style bar = rowStyle(5);
    bar.height = 33;
    bar.padding = ui::Edges::XY(10, 0);
    bordered(bar, p.card, p.cardBorder, 9);
    shadow(bar, 1, 3, p.shadowCard);
    f.ui.Key("setup-scene-search");
    f.ui.Open(ui::Kind::Box, bar);
    f.kit.Icon(f.ui, "search", 13, p.textMuted);
    omniToken(f, "purple", f.tr("#代码"));
    omniToken(f, "blue", f.tr("#颜色"));
    omniToken(f, "gray", "@MacBook");
    f.ui.Spacer();
    // With no shortcut in the model the key cap is left out altogether, so no empty frame is
    // drawn.
    if (!f.m.PanelChord.empty()) {
      f.ui.Key("setup-scene-keys");
      keyCap(f, p, f.m.PanelChord, 10, true);
    }
    f.ui.Close();
  }
  ui::Style front;
  front.gap = 9;
  front.padding = ui::Edges::XY(14, 12);
  bordered(front, p.card, p.accentEdge, 12);
  shadow(front, 8, 22, p.shadowFloat);
  f.ui.Open(ui::Kind::Box, front);
  f.ui.Open(ui::Kind::Box, rowStyle(8));
  iconTile(f, {}, "code", 26, 7, 13, p.accentSoft, p.accentInk);
  titled(f, p, f.tr("VS Code · 刚刚复制"), 12, f.tr("Capture → Processing 流水线"), 10.5f, p.textMuted);
  statusPill(f, {}, f.tr("已归类"), Tone::Success, true);
  f.ui.Close();
  ui::Style code = rowStyle(8);
  code.padding = ui::Edges::XY(10, 8);
  bordered(code, p.cardSubtle, p.sep, 8);
  f.ui.Open(ui::Kind::Box, code);
  ui::Style tokens = rowStyle(5);
  tokens.grow = 1;
  tokens.min_width = 0;
  // The code tokens may shrink and are cut at this box's edge. The colour swatch after them has
  // shrink 0, so in a narrow card the code gives way and the swatch stays whole.
  tokens.clip = true;
  f.ui.Open(ui::Kind::Box, tokens);
  text(f, "const", {.size = 11.2f, .weight = 500,
                    .color = f.kit.Dark ? Color::Rgba(0xD8, 0xB4, 0xFE) : Color::Rgba(0x7E, 0x22, 0xCE), .mono = true,
                    .one_line = true});
  text(f, "accent", {.size = 11.2f, .mono = true, .one_line = true});
  text(f, "=", {.size = 11.2f, .color = p.textMuted, .mono = true, .one_line = true});
  // The string and its semicolon get a row of their own with no gap, so they touch as in real
  // code, while the other tokens stand 5 px apart.
  f.ui.Open(ui::Kind::Box, rowStyle(0));
  text(f, "\"#2B7FFF\"", {.size = 11.2f, .weight = 500, .color = p.accentInk, .mono = true, .one_line = true});
  text(f, ";", {.size = 11.2f, .color = p.textMuted, .mono = true, .one_line = true});
  f.ui.Close();
  f.ui.Close();
  ui::Style swatch = rowStyle(5);
  swatch.shrink = 0;
  swatch.padding = ui::Edges{3, 7, 3, 4};
  bordered(swatch, p.card, p.cardBorder, 6);
  f.ui.Open(ui::Kind::Box, swatch);
  ui::Style sq;
  sq.width = sq.height = 11;
  sq.radius = ui::Corners::All(3);
  // This is #2B7FFF in decimal, the value spelled out in the code line and in the label next to
  // it. Change all three together.
  sq.background = Color::Rgba(43, 127, 255);
  f.ui.Open(ui::Kind::Box, sq);
  f.ui.Current().role = "presentation";
  f.ui.Close();
  text(f, "#2B7FFF", {.size = 10.5f, .weight = 500, .mono = true, .one_line = true});
  f.ui.Close();
  f.ui.Close();
  ui::Style tags = rowStyle(5);
  tags.wrap = true;
  f.ui.Open(ui::Kind::Box, tags);
  tagChip(f, {}, "purple", f.tr("代码"));
  tagChip(f, {}, "blue", f.tr("颜色"));
  tagChip(f, {}, "gray", f.tr("文本"));
  f.ui.Close();
  f.ui.Close();
  if (!compact) {
    ui::Style pad;
    pad.padding = ui::Edges::XY(10, 0);
    f.ui.Key("setup-scene-back");
    f.ui.Open(ui::Kind::Box, pad);
    ui::Style back = rowStyle(8);
    back.padding = ui::Edges::XY(11, 8);
    Color bg = p.card;
    // Scales the card colour's own alpha instead of setting a fixed one: an opaque 255 becomes 224
    // (224.4 rounded), so the card lies back a little behind the front one.
    bg.a = static_cast<uint8_t>(std::lround(bg.a * 0.88));
    bordered(back, bg, p.cardBorder, 10);
    f.ui.Open(ui::Kind::Box, back);
    f.kit.Icon(f.ui, "image", 13, p.okDot);
    text(f, "revorir-preview@2x.png · 1440×900", {.size = 10.8f, .color = p.textSub, .one_line = true, .grow = true});
    tagChip(f, {}, "lime", f.tr("图片"));
    f.ui.Close();
    f.ui.Close();
  }
  f.ui.Close();
}

void menuRow(const SetupFrame& f, const Palette& p, std::string_view key, std::string_view icon, std::string title,
             std::string note, bool mono_note) {
  ui::Style row = rowStyle(8);
  row.padding = ui::Edges::XY(9, 6);
  row.radius = ui::Corners::All(8);
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, row);
  iconTile(f, {}, icon, 24, 6, 12, p.inset, p.textSub);
  titled(f, p, std::move(title), 11.8f, std::move(note), 10.3f, p.textMuted, mono_note);
  f.ui.Close();
}

// Shows one copied file and the menu of actions on it. The compact form leaves out the menu's
// heading and the script row, so the file, the share row and one tool remain in the fixed height.
void sceneActions(const SetupFrame& f, bool compact, const Palette& p) {
  ui::Style col;
  col.gap = 9;
  col.align_self = ui::Align::Stretch;
  f.ui.Key("setup-scene-actions");
  f.ui.Open(ui::Kind::Box, col);
  ui::Style item = rowStyle(9);
  item.padding = ui::Edges::XY(12, 9);
  bordered(item, p.card, p.cardBorder, 11);
  f.ui.Open(ui::Kind::Box, item);
  auto [obg, ofg] = desktopkit::TagTint(f.kit, "orange");
  iconTile(f, {}, "file", 30, 8, 14, obg, ofg);
  titled(f, p, "release-assets-v2.zip", 12, f.tr("12.4 MB · 目录快照"), 10.8f, p.textMuted);
  tagChip(f, {}, "orange", f.tr("文件"));
  f.ui.Close();
  ui::Style menu;
  menu.padding = ui::Edges::All(6);
  menu.gap = 3;
  bordered(menu, p.card, p.cardBorder, 12);
  shadow(menu, 8, 22, p.shadowFloat);
  f.ui.Open(ui::Kind::Box, menu);
  if (!compact) {
    ui::Style head = rowStyle(0);
    head.padding = ui::Edges{3, 8, 4, 8};
    f.ui.Key("setup-scene-menu-head");
    f.ui.Open(ui::Kind::Box, head);
    text(f, f.tr("对当前条目执行动作 · Actions"), {.size = 10.5f, .weight = 500, .color = p.textMuted, .one_line = true});
    f.ui.Spacer();
    f.ui.Key("setup-scene-keys");
    keyCap(f, p, kActionKeys, 10, false);
    f.ui.Close();
  }
  ui::Style share = rowStyle(8);
  share.padding = ui::Edges::XY(9, 7);
  // The accent fill and edge make this row look like the chosen one. It is opened by hand and not
  // through menuRow because it also carries a status pill at its end.
  bordered(share, p.accentSoft, p.accentEdge, 8);
  f.ui.Open(ui::Kind::Box, share);
  iconTile(f, {}, "send", 24, 6, 12, f.kit.Color("accent-500"), f.kit.Color("text-white"));
  titled(f, p, f.tr("临时分享"), 11.8f, f.tr("生成取件链接 · 阅后过期"), 10.3f, p.textSub);
  statusPill(f, {}, f.tr("链接已生成"), Tone::Success, true);
  f.ui.Close();
  menuRow(f, p, "setup-scene-tool", "edit", f.tr("去除首尾空白"), "example.texttools", true);
  if (!compact) menuRow(f, p, "setup-scene-script", "code", f.tr("自定义 Lua 处理脚本"), f.tr("插件市场 · 沙箱运行"), false);
  f.ui.Close();
  f.ui.Close();
}

void peerCard(const SetupFrame& f, const Palette& p, std::string name, std::string status, std::string meta) {
  ui::Style card;
  // Both peer cards grow from the same settings and share the row below the bridge, so the
  // bridge's two ends, at a quarter and three quarters of the width, come down near their middles.
  card.grow = 1;
  card.min_width = 0;
  card.gap = 4;
  card.padding = ui::Edges::XY(11, 10);
  bordered(card, p.card, p.cardBorder, 10);
  f.ui.Open(ui::Kind::Box, card);
  f.ui.Open(ui::Kind::Box, rowStyle(6));
  text(f, std::move(name), {.size = 11.8f, .weight = 500, .one_line = true, .grow = true});
  ui::Style dot;
  dot.width = dot.height = 6;
  dot.shrink = 0;
  dot.radius = ui::Corners::All(3);
  dot.background = p.okDot;
  f.ui.Open(ui::Kind::Box, dot);
  f.ui.Current().role = "presentation";
  f.ui.Close();
  f.ui.Close();
  f.ui.Open(ui::Kind::Box, rowStyle(4));
  text(f, std::move(status), {.size = 10.5f, .color = p.textMuted, .one_line = true, .grow = true});
  text(f, std::move(meta), {.size = 10.5f, .color = p.textSub, .mono = true, .one_line = true});
  f.ui.Close();
  f.ui.Close();
}

void sceneSync(const SetupFrame& f, bool compact, const Palette& p) {
  ui::Style col;
  col.align_self = ui::Align::Stretch;
  f.ui.Key("setup-scene-sync");
  f.ui.Open(ui::Kind::Box, col);
  ui::Style hub = rowStyle(10);
  hub.padding = ui::Edges::XY(12, 10);
  bordered(hub, p.card, p.cardBorder, 12);
  shadow(hub, 6, 18, p.shadowFloat);
  f.ui.Open(ui::Kind::Box, hub);
  brandLogo(f, {}, false, 32, 8);
  titled(f, p, f.tr("MacBook Pro（本机）"), 12, f.tr("设备身份已就绪 · 仅本地存储"), 10.8f, p.textMuted);
  statusPill(f, {}, f.tr("直连"), Tone::Success, true);
  f.ui.Close();
  // The bridge: a line down from the hub that forks to the two peers.
  ui::Style bridge = rowStyle(0);
  bridge.height = compact ? 32 : 46;
  bridge.z = 0;
  bridge.justify = ui::Align::Center;
  f.ui.Key("setup-scene-bridge");
  f.ui.Open(ui::Kind::Box, bridge);
  // Must stay equal to bridge.height above: the lines and dots are placed by hand from this
  // number, while the layout uses the other.
  const float h = compact ? 32 : 46;
  // A line down from the hub to half height, across from a quarter to
  // three quarters of the width, and from each end down to a dot.
  auto line = [&](float left_fraction, float width_fraction, float top, float width, float height) {
    ui::Style l;
    l.absolute = true;
    l.left_fraction = left_fraction;
    // A width fraction above 0 makes a horizontal line that starts exactly at left_fraction.
    // Otherwise the line is vertical and is moved left by half its thickness, 0.75 px for 1.5, so
    // that it is centred on the fraction.
    l.left = width_fraction > 0 ? 0 : -width / 2;
    if (width_fraction > 0) {
      l.width_fraction = width_fraction;
    } else {
      l.width = width;
    }
    l.top = top;
    l.height = height;
    l.background = p.accentEdge;
    f.ui.Open(ui::Kind::Box, l);
    f.ui.Current().role = "presentation";
    f.ui.Close();
  };
  // With h = 46 the stem runs from 0 to 23 in the middle. The crossbar covers 25 to 75 percent of
  // the width at 22.25 to 23.75, centred on the stem's end, and the two drops go from 23 to 46.
  line(0.5f, 0, 0, 1.5f, h / 2);
  line(0.25f, 0.5f, h / 2 - 0.75f, 0, 1.5f);
  line(0.25f, 0, h / 2, 1.5f, h / 2);
  line(0.75f, 0, h / 2, 1.5f, h / 2);
  for (float at : {0.25f, 0.75f}) {
    ui::Style d;
    d.absolute = true;
    d.left_fraction = at;
    // Half of the 5 px dot is taken off both ways, so its centre sits on the lower end of the
    // drop. At h = 46 it reaches from 43.5 to 48.5, partly below the bridge.
    d.left = -2.5f;
    d.top = h - 2.5f;
    d.width = d.height = 5;
    d.radius = ui::Corners::All(2.5f);
    d.background = f.kit.Color("accent-500");
    f.ui.Open(ui::Kind::Box, d);
    f.ui.Current().role = "presentation";
    f.ui.Close();
  }
  // The only child of the bridge that stays in its flow, so the row's alignment centres it both
  // ways. At a height of 46 it spans 11.5 to 34.5, where stem and crossbar meet.
  ui::Style pill = rowStyle(5);
  pill.height = 23;
  pill.padding = ui::Edges::XY(10, 0);
  bordered(pill, p.card, p.accentEdge, 11.5f);
  f.ui.Open(ui::Kind::Box, pill);
  ui::Style dot;
  dot.width = dot.height = 6;
  dot.shrink = 0;
  dot.radius = ui::Corners::All(3);
  dot.background = f.kit.Color("accent-500");
  f.ui.Open(ui::Kind::Box, dot);
  f.ui.Current().role = "presentation";
  f.ui.Close();
  text(f, f.tr("Nettrell 端到端加密 · 免云账号"), {.size = 10.8f, .weight = 500, .color = p.accentInk, .one_line = true});
  f.ui.Close();
  f.ui.Close();
  f.ui.Open(ui::Kind::Box, rowStyle(8));
  peerCard(f, p, f.tr("Windows 台式机"), f.tr("指纹已信任"), "4 ms");
  peerCard(f, p, "iPhone", f.tr("已同步最新条目"), f.tr("刚刚"));
  f.ui.Close();
  f.ui.Close();
}

}  // namespace

// The order here is the order of the cycle and of the switcher. The ids are matched as text in
// stageVisual and the first is also ShowcaseState's default. Another scene needs the size 3 raised
// here, in the header and in NextShowcaseScene, and a branch in stageVisual, which draws the
// pipeline for ids it doesn't know.
const ShowcaseScene kShowcaseScenes[3] = {
    {"pipeline", "流水线标签", "自动识别代码、色值、图片与文件，支持 #标签 @设备 令牌检索"},
    {"actions", "插件与动作", "通过内置动作与 Go / Lua 插件，把一次复制直接变成工作流"},
    {"sync", "跨端直连", "Nettrell 点对点端到端加密同步，无需云账号即可跨设备流转"},
};

std::string_view NextShowcaseScene(std::string_view id) {
  for (size_t i = 0; i < 3; ++i) {
    // The remainder closes the circle: after index 2 comes (2 + 1) % 3 = 0, so "sync" leads back
    // to "pipeline".
    if (kShowcaseScenes[i].id == id) return kShowcaseScenes[(i + 1) % 3].id;
  }
  // An unknown id is handed back as it came. That view points to the caller's text, not to the
  // table, so it lasts only as long as that text does.
  return id;
}

namespace {

// Kept by the ui between frames under the showcase element, so it survives the rebuilding of the
// tree.
struct ShowcaseState {
  std::string scene = "pipeline";
  // Once manual is set nothing here clears it, so a pick ends the automatic steps for as long as
  // this state lives.
  bool manual = false, hovered = false;
  double last = -1;  // the frame time of the last change; -1 before the first frame
};

// The scene switcher: one focus group of toggles, only the selected one a
// tab stop; true when a click picked another scene (already shown as
// selected in this frame).
bool showcaseSwitcher(const SetupFrame& f, const Palette& p, std::string& scene) {
  const bool dark = f.kit.Dark;
  ui::Style track = rowStyle(2);
  track.padding = ui::Edges::All(3);
  bordered(track, dark ? Color::Rgba(255, 255, 255, 15) : Color::Rgba(0x11, 0x11, 0x16, 14),
           dark ? Color::Rgba(255, 255, 255, 20) : Color::Rgba(0x11, 0x11, 0x16, 15), 9);
  f.ui.Key("setup-showcase-switcher");
  f.ui.Open(ui::Kind::Box, track);
  f.ui.Current().role = "group";
  f.ui.Current().label = f.tr("核心能力预览");
  const std::string before = scene;
  for (const auto& s : kShowcaseScenes) {
    ui::Style seg = rowStyle(0);
    seg.height = 26;
    seg.padding = ui::Edges::XY(11, 0);
    seg.radius = ui::Corners::All(6.5f);
    seg.justify = ui::Align::Center;
    seg.shrink = 0;
    f.ui.Key(std::string(s.id));
    ui::ButtonState b = ui::ButtonBase(f.ui, seg, "toggle", false);
    // The selected scene is changed before on is worked out, so the segment that was clicked is
    // styled as selected at once.
    if (b.activated) scene = std::string(s.id);
    const bool on = scene == s.id;
    ui::Element& e = f.ui.Current();
    e.label = f.tr(s.label);
    e.checked = on;
    // Together with the test of on this keeps the group to a single tab stop that moves with the
    // selection.
    e.focusable = on;
    e.focus_ring_color = f.kit.Color("border-focus-ring");
    e.focus_ring_offset = 1;
    Color fg = p.textSub;
    if (on) {
      fg = f.kit.Color("text-primary");
      e.style.background = dark ? Color::Rgba(0x2C, 0x2D, 0x35) : p.card;
      e.style.border_width = 1;
      e.style.border_color = dark ? Color::Rgba(255, 255, 255, 31) : Color::Rgba(0, 0, 0, 15);
      shadow(e.style, 1, 3, dark ? Color::Rgba(0, 0, 0, 87) : Color::Rgba(0, 0, 0, 18));
    } else if (b.hovered) {
      fg = f.kit.Color("text-primary");
      e.style.background = dark ? Color::Rgba(255, 255, 255, 13) : Color::Rgba(17, 17, 22, 10);
    }
    text(f, f.tr(s.label), {.size = 11.5f, .weight = on ? 500 : 400, .color = fg, .one_line = true});
    f.ui.Close();
  }
  f.ui.Close();
  // Compares with the scene at entry, so a click on the segment already selected returns false and
  // doesn't stop the automatic steps.
  return scene != before;
}

void stageVisual(const SetupFrame& f, bool compact, float inset, const Palette& p) {
  ui::Style v;
  v.min_width = v.min_height = 0;
  v.clip = true;
  if (compact) {
    v.align_self = ui::Align::Stretch;
    // The fixed height makes room for the caption strip: 240 + 40 = 280 with one, 252 without.
    // Less the spacer at the top (40 or 14) that leaves 240 or 238 px, so the scenes have nearly
    // the same room in both windows.
    v.height = inset > 0 ? 240 + inset : 252;
    v.shrink = 0;
    v.padding = ui::Edges{0, 24, 14, 24};
    v.gap = 8;
  } else {
    v.width = 392;
    v.align_self = ui::Align::Stretch;
    v.shrink = 0;
    v.padding = ui::Edges{0, 26, 22, 26};
    v.gap = 10;
  }
  v.gradient = f.kit.Dark ? ui::Gradient{155, Color::Rgba(0x17, 0x18, 0x1E), Color::Rgba(0x10, 0x11, 0x16)}
                          : ui::Gradient{155, Color::Rgba(0xF6, 0xF7, 0xFA), Color::Rgba(0xEF, 0xF1, 0xF6)};
  // Dereferences the gradient assigned just above; without that assignment there would be nothing
  // to set the flag on.
  v.gradient->oklab = true;
  f.ui.Key("setupui.showcase");
  const ui::Interaction in = f.ui.Open(ui::Kind::Box, v);
  ShowcaseState& st = f.ui.State<ShowcaseState>("showcase");
  const double now = f.ui.time_ms();
  // The first frame starts the clock, so the first scene gets its full time however long the
  // window has been running.
  if (st.last < 0) st.last = now;
  if (st.scene.empty()) st.scene = "pipeline";
  // Under reduced motion the scenes change only when the user picks one, and no timed frame is
  // requested below.
  const bool cycling = !st.manual && !f.ui.reduced_motion();
  if (cycling && !st.hovered && now - st.last >= kShowcaseStepMs) {
    // Counts the next 5200 ms from now and not from when the step was due. With last at 1000 a
    // frame at 9000 moves on by one scene, which then shows until 14200, so a window that was
    // asleep doesn't rush through the scenes it missed.
    st.last = now;
    st.scene = std::string(NextShowcaseScene(st.scene));
  }
  // The next step is the only frame the showcase needs; a hovered
  // showcase waits for the pointer to leave, which brings a frame itself.
  if (cycling && !st.hovered) f.ui.RequestFrameAfter(std::max(0.0, st.last + kShowcaseStepMs - now));

  ui::Style top;
  // An empty box that keeps the scene clear of the caption controls, or gives the top margin when
  // there are none; the visual's own top padding is 0 for this reason.
  top.height = inset > 0 ? inset : (compact ? 14 : 26);
  top.shrink = 0;
  f.ui.Open(ui::Kind::Box, top);
  f.ui.Close();
  ui::Style viewport;
  viewport.grow = 1;
  viewport.min_height = 0;
  viewport.justify = ui::Align::Center;
  f.ui.Key("setup-showcase-scene");
  f.ui.Open(ui::Kind::Box, viewport);
  // The untranslated id, so a test can tell which scene is up in any language.
  f.ui.Current().label = st.scene;
  if (st.scene == "actions") {
    sceneActions(f, compact, p);
  } else if (st.scene == "sync") {
    sceneSync(f, compact, p);
  } else {
    scenePipeline(f, compact, p);
  }
  f.ui.Close();
  ui::Style controls;
  controls.align_items = ui::Align::Center;
  controls.gap = 9;
  controls.shrink = 0;
  f.ui.Open(ui::Kind::Box, controls);
  // The scene above has been drawn by now, so a pick changes the switcher and the caption in this
  // frame and the picture in the next one drawn.
  if (showcaseSwitcher(f, p, st.scene)) {
    st.manual = true;
    st.last = now;
  }
  if (!compact) {
    // Looked up after the switcher has run, so it belongs to the scene just picked. The first
    // caption is only the fallback for an id that isn't in the table.
    std::string_view caption = kShowcaseScenes[0].caption;
    for (const auto& s : kShowcaseScenes) {
      if (s.id == st.scene) caption = s.caption;
    }
    text(f, f.tr(caption), {.size = 11.5f, .color = p.textSub, .centred = true}, "setup-showcase-caption");
  }
  f.ui.Close();
  st.hovered = in.hovered;
  f.ui.Close();
}

void detectCard(const SetupFrame& f, bool compact, const Palette& p, const Actions& a) {
  const Model& m = f.m;
  // The states rank in a fixed order: a running check hides everything else, then an error, then a
  // find. This line is for the case where none of the three holds.
  if (!m.Detecting && !m.Found && m.Error.empty()) {
    // Nothing to import: said in one quiet line, so the user knows the
    // desktop looked.
    ui::Style s;
    s.margin.bottom = compact ? 14 : 20;
    f.ui.Key("setup-detect");
    f.ui.Open(ui::Kind::Box, s);
    text(f, f.tr("未发现 v1 数据，可以直接开始使用。"), {.size = 11.5f, .color = p.textSub, .centred = compact});
    f.ui.Close();
    return;
  }
  ui::Style card = rowStyle(10);
  card.align_items = ui::Align::Start;
  card.align_self = compact ? ui::Align::Center : ui::Align::Stretch;
  card.padding = ui::Edges::XY(13, 11);
  card.margin.bottom = compact ? 14 : 20;
  // The 460 is used again for body.width below, where 460 - 26 - 2 - 28 - 10 = 394 takes off the
  // card's side paddings, its borders, the icon tile and the row gap. A change to one of these has
  // to be made there too.
  if (compact) card.max_width = 460;
  // An old error is not shown while a new check runs, and an error wins over data that was found,
  // since the found look below is only reached without one.
  const bool error = !m.Detecting && !m.Error.empty();
  if (error) {
    bordered(card, p.errBg, p.errEdge, 10);
  } else {
    bordered(card, p.cardSubtle, m.Detecting ? p.cardBorder : p.okEdge, 10);
  }
  f.ui.Key("setup-detect");
  f.ui.Open(ui::Kind::Box, card);
  // Fixed words, not translated, that name the card's state to tests; the quiet line of the empty
  // case sets no label.
  f.ui.Current().label = m.Detecting ? "detecting" : error ? "error" : "found";
  ui::Style body;
  body.grow = 1;
  body.min_width = 0;
  // The compact card is 460 wide (the window is never narrower than 600):
  // its text column gets that width up front, so wrapped lines are measured
  // at the width they are drawn at.
  if (compact) body.width = 460 - 2 * 13 - 2 - 28 - 10;
  if (m.Detecting) {
    iconTile(f, {}, "search", 28, 7, 14, p.card, p.textSub);
    body.gap = 2;
    f.ui.Open(ui::Kind::Box, body);
    text(f, f.tr("正在检查这台电脑上的 v1 数据…"), {.size = 12.5f, .weight = 500});
    text(f, f.tr("仅检查默认目录结构，不会读取剪贴板或请求系统凭据。"), {.size = 11.5f, .color = p.textSub});
    f.ui.Close();
  } else if (error) {
    iconTile(f, {}, "info", 28, 7, 15, p.card, p.errFg);
    body.gap = 5;
    f.ui.Open(ui::Kind::Box, body);
    text(f, f.tr(m.Error), {.size = 12.2f, .weight = 500, .color = p.errFg}, "setup-error");
    f.ui.Open(ui::Kind::Box, rowStyle(12));
    // Both ways out of the error are closed while the app is starting, so the data folder can't be
    // changed under it. They don't wait for PendingStart, unlike the begin button.
    actionButton(f, "setup-redetect", f.tr("重试"), false, m.Entering, a.Redetect);
    actionButton(f, "setup-pick", f.tr("手动选择目录"), false, m.Entering, a.Pick);
    f.ui.Close();
    f.ui.Close();
  } else {
    iconTile(f, {}, "package", 28, 7, 14, p.okBg, p.okFg);
    body.gap = 3;
    f.ui.Open(ui::Kind::Box, body);
    f.ui.Open(ui::Kind::Box, rowStyle(6));
    text(f, f.tr("发现 Kivo v1 的数据"), {.size = 12.5f, .weight = 500});
    statusPill(f, {}, f.tr("可导入"), Tone::Success, true);
    f.ui.Close();
    text(f, f.tr("点击「开始使用」后可确认导入旧历史，或选择暂不迁移。"), {.size = 11.5f, .color = p.textSub});
    f.ui.Close();
  }
  f.ui.Close();
}

void actionColumn(const SetupFrame& f, bool compact, const Palette& p, const Actions& a) {
  const Model& m = f.m;
  ui::Style col;
  col.grow = 1;
  col.min_width = col.min_height = 0;
  // Centres the brand, the texts and the button as one block in the height left over, so a taller
  // or shorter detect card moves the block evenly up and down.
  col.justify = ui::Align::Center;
  col.align_items = compact ? ui::Align::Center : ui::Align::Start;
  col.padding = compact ? ui::Edges{18, 36, 22, 36} : ui::Edges{32, 40, 32, 40};
  f.ui.Key("setup-welcome-actions");
  f.ui.Open(ui::Kind::Box, col);
  ui::Style brand = rowStyle(12);
  brand.margin.bottom = 16;
  f.ui.Key("setup-brand");
  f.ui.Open(ui::Kind::Box, brand);
  brandLogo(f, "setup-mark", true, compact ? 36 : 48, compact ? 9 : 12);
  ui::Style version = rowStyle(0);
  version.height = 22;
  version.padding = ui::Edges::XY(8, 0);
  bordered(version, p.cardSubtle, p.cardBorder, 11);
  f.ui.Open(ui::Kind::Box, version);
  text(f, "Kivo v2", {.size = 11, .weight = 500, .color = p.textSub, .one_line = true});  // a product name
  f.ui.Close();
  f.ui.Close();
  {
    ui::TextStyle ts;
    // The title skips text() because that always starts from the caption type. Hence the size,
    // colour and compact centring are set by hand here, after the type.
    revorir::dressType(ts, "title-2-medium");
    ts.size = 24;
    ts.letter_spacing = -0.3f;
    ts.color = f.kit.Color("text-primary");
    if (compact) ts.halign = ui::TextStyle::HAlign::Center;
    f.ui.Key("setup-title");
    f.ui.Text(f.tr("欢迎使用 Kivo"), ts);
  }
  ui::Style slogan;
  slogan.margin.top = compact ? 5 : 6;
  slogan.margin.bottom = compact ? 16 : 22;
  f.ui.Key("setup-note");
  f.ui.Open(ui::Kind::Box, slogan);
  text(f, f.tr("让每一次复制更有用"), {.size = 14.5f, .color = p.textSub, .centred = compact});
  f.ui.Close();
  detectCard(f, compact, p, a);
  f.ui.Open(ui::Kind::Box, rowStyle(12));
  // Either flag makes the button both busy and disabled, so a second click can't run Begin again.
  // The line beside it needs Entering, so a start that is still pending shows only the busy
  // button.
  const bool starting = m.PendingStart || m.Entering;
  actionButton(f, "setup-begin", f.tr("开始使用"), ActionLook{.Variant = desktopkit::ButtonPrimary, .Size = 2, .Busy = starting},
               starting, a.Begin);
  if (m.Entering) {
    text(f, f.tr("正在启动应用…"), {.size = 12, .color = p.textSub}, "setup-entering");
  }
  f.ui.Close();
  f.ui.Close();
}

}  // namespace

void welcomeStage(const SetupFrame& f, const Actions& a, float inset) {
  const Palette& p = f.pal;
  const bool compact = f.compact();
  ui::Style root;
  // The two halves stand side by side in a wide window and one above the other in a compact one;
  // the order of the calls below, visual, rule, actions, is the order on screen.
  root.axis = compact ? ui::Axis::Column : ui::Axis::Row;
  root.grow = 1;
  root.align_self = ui::Align::Stretch;
  root.min_height = 0;
  root.background = p.workspace;
  f.ui.Key("setup-stage");
  f.ui.Open(ui::Kind::Box, root);
  f.ui.Current().label = f.m.Stage;
  stageVisual(f, compact, inset, p);
  ui::Style sep;
  // The 1 px rule lies across the root's axis: flat between stacked halves, upright between halves
  // side by side. Stretch gives it its length and shrink 0 keeps the single pixel.
  if (compact) {
    sep.height = 1;
    sep.align_self = ui::Align::Stretch;
  } else {
    sep.width = 1;
    sep.align_self = ui::Align::Stretch;
  }
  sep.shrink = 0;
  sep.background = p.sep;
  f.ui.Open(ui::Kind::Box, sep);
  f.ui.Current().role = "presentation";
  f.ui.Close();
  actionColumn(f, compact, p, a);
  f.ui.Close();
}

void accessibilityStage(const SetupFrame& f, const Actions& a) {
  const Model& m = f.m;
  f.ui.Key("setup-note");
  f.kit.Text(f.ui, f.tr("Kivo 需要辅助功能权限才能在其他应用中粘贴。"), {.Tone = desktopkit::ToneSecondary});
  // Granted is tested first, so the waiting state disappears as soon as the permission is there
  // even if the guide is still marked as running. With neither flag no state is shown.
  if (m.AccessibilityGranted) {
    statusPill(f, "setup-a11y-state", f.tr("已开启"), Tone::Success, true);
  } else if (m.AccessibilityGuiding) {
    statusPill(f, "setup-a11y-state", f.tr("等待授权…"), Tone::Accent, true);
  }
  ui::Style r;
  r.axis = f.compact() ? ui::Axis::Column : ui::Axis::Row;
  r.gap = 10;
  r.margin.top = 8;
  f.ui.Key("setup-actions");
  f.ui.Open(ui::Kind::Box, r);
  // The grant swaps the pair of buttons for a single one that enters the app. The keys differ, so
  // the new button isn't taken for the one that opened the settings.
  if (m.AccessibilityGranted) {
    actionButton(f, "setup-enter", f.tr("进入 Kivo"), ActionLook{.Variant = desktopkit::ButtonPrimary, .Size = 2, .Busy = m.Entering},
                 m.Entering, a.Enter);
  } else {
    actionButton(f, "setup-a11y-open", f.tr("打开系统设置"), true, m.Entering, a.OpenGuide);
    // Size 2 matches the button above it, which gets that size from the short form of
    // actionButton; the variant stays at the secondary default. While entering, this one shows the
    // busy look and the other is only disabled.
    actionButton(f, "setup-a11y-skip", f.tr("稍后再说"), ActionLook{.Size = 2, .Busy = m.Entering}, m.Entering,
                 a.SkipAccessibility);
  }
  f.ui.Close();
}

}  // namespace kivo::setupui
