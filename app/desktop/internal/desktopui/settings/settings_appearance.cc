// The appearance page: colour mode tiles with a miniature window each, the
// tray icon picker and the system window frame switch.
#include <array>

#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_widgets.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/revorir/toggle.h"

namespace kivo::desktopui {
namespace {

// The id is both the value stored in color_mode and the switch themeMiniPreview reads. Label and
// description are source strings that pass through f.tr at drawing time, so editing one also
// changes what is looked up for translation.
struct modeOption {
  std::string_view id, label, description;
};
// Tiles appear in this order. An id added here without a branch in themeMiniPreview gets the light
// miniature, because only "dark" and "system" are matched by spelling.
constexpr std::array<modeOption, 3> kModes{{
    {"system", "跟随系统", "自动匹配操作系统外观"},
    {"light", "浅色", "始终使用明亮界面"},
    {"dark", "深色", "始终使用低眩光深色"},
}};

// The styles the configuration accepts, the picker's ten first.
constexpr std::array<std::string_view, 11> kValidTrayStyles{
    "cat", "amber-tabby", "tuxedo-one-bit", "pastel-calico", "voxel-siamese", "mint-lcd",
    "violet-arcade", "moon-dither", "tin-robot", "golden-shaded", "glyph"};

// Splits a 0xRRGGBB number into channels; 0x2b7fff gives 43, 127, 255. The top eight bits of the
// number are ignored, so opacity comes only from the second argument.
ui::Color hex(uint32_t rgb, uint8_t a = 255) {
  return ui::Color::Rgba((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff, a);
}

// kLight and kDark fill these fields by position, and all of them share one integer type.
// Reordering the fields without reordering both initialisers still compiles and silently swaps
// colours.
struct palette {
  uint32_t sidebar, separator, main, line, accent, card, cardBorder, dots;
};
constexpr palette kLight{0xf2f2f5, 0xe2e2e7, 0xffffff, 0xd4d4dc, 0x2b7fff, 0xf7f7fa, 0xe5e5ea, 0x888888};
constexpr palette kDark{0x141417, 0x2b2b32, 0x1e1e22, 0x3b3b44, 0x4da0ff, 0x27272d, 0x35353d, 0x787880};

// Draws a childless rectangle and closes it at once, so calls can follow one another as siblings.
// Zero shrink keeps bars of a few pixels from being squeezed in a narrow tile. Either dimension
// may be ui::kAuto instead of a number.
void box(ui::Ui& ui, float w, float h, ui::Color c, float radius = 2) {
  ui::Style s;
  s.width = w;
  s.height = h;
  s.background = c;
  s.radius = ui::Corners::All(radius);
  s.shrink = 0;
  ui.Open(ui::Kind::Box, s);
  ui.Close();
}

// One pane of a miniature window, in a palette of its own (never the
// theme's, so each tile shows its mode whatever the current one is).
void miniPane(ui::Ui& ui, std::string_view key, const palette& p, bool sidebar) {
  ui::Style pane;
  pane.axis = ui::Axis::Row;
  // Growth together with a zero minimum width lets the two panes of the "system" miniature share
  // the window instead of being held apart by their content.
  pane.grow = 1;
  pane.min_width = 0;
  pane.background = hex(p.main);
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, pane);
  // With a sidebar the pane looks like a whole window. The right half of the "system" miniature
  // leaves it out, so that both halves read as one window split between two palettes.
  if (sidebar) {
    ui::Style side;
    side.width = 42;
    side.shrink = 0;
    side.gap = 4;
    side.padding = ui::Edges::All(5);
    side.background = hex(p.sidebar);
    ui.Open(ui::Kind::Box, side);
    ui::Style dots;
    dots.axis = ui::Axis::Row;
    dots.gap = 2;
    ui.Open(ui::Kind::Box, dots);
    // Alpha 115 of 255 draws the dots at about 45 percent opacity over the sidebar colour.
    for (int i = 0; i < 3; ++i) box(ui, 4, 4, hex(p.dots, 115));
    ui.Close();
    box(ui, ui::kAuto, 5, hex(p.accent));
    box(ui, 24, 3, hex(p.line));
    box(ui, 18, 3, hex(p.line));
    ui.Close();
    // Drawn after the sidebar has been closed, which makes it the next child of the pane's row: a
    // vertical line one unit wide between sidebar and main area.
    box(ui, 1, ui::kAuto, hex(p.separator), 0);
  }
  ui::Style main;
  main.grow = 1;
  main.padding = ui::Edges::All(7);
  main.min_width = 0;
  ui.Open(ui::Kind::Box, main);
  ui::Style card;
  card.gap = 4;
  card.padding = ui::Edges::All(6);
  card.background = hex(p.card);
  card.border_width = 1;
  card.border_color = hex(p.cardBorder);
  card.radius = ui::Corners::All(4);
  ui.Open(ui::Kind::Box, card);
  // The accent colour appears once per pane: in the sidebar when there is one, otherwise as the
  // first bar of the card.
  if (sidebar) {
    box(ui, 42, 3, hex(p.line));
    box(ui, ui::kAuto, 3, hex(p.line));
    box(ui, 30, 3, hex(p.line));
  } else {
    box(ui, 36, 5, hex(p.accent));
    box(ui, ui::kAuto, 3, hex(p.line));
  }
  // The three closes end the card, the main area and the pane, in that order. The sidebar was
  // already closed inside its own branch.
  ui.Close();
  ui.Close();
  ui.Close();
}

// Any mode other than "dark" and "system" falls through to the light miniature, so an unknown
// value still draws something.
void themeMiniPreview(ui::Ui& ui, std::string_view mode) {
  ui::Style win;
  win.axis = ui::Axis::Row;
  win.height = 74;
  win.radius = ui::Corners::All(7);
  // The panes have square backgrounds; clipping cuts them to the window's rounded corners.
  win.clip = true;
  win.border_width = 1;
  // A translucent grey taken from neither palette, since the same outline surrounds light, dark
  // and split miniatures.
  win.border_color = ui::Color::Rgba(128, 128, 140, 61);
  ui.Key("preview");
  ui.Open(ui::Kind::Box, win);
  ui.Current().role = "presentation";
  if (mode == "dark") {
    miniPane(ui, "full", kDark, true);
  } else if (mode == "system") {
    miniPane(ui, "left", kLight, true);
    miniPane(ui, "right", kDark, false);
  } else {
    miniPane(ui, "full", kLight, true);
  }
  ui.Close();
}

// A selectable tile: a button with the look of the appearance tiles; true
// when clicked while it may be.
bool tile(settingsFrame& f, std::string key, std::string_view label, bool selected, float basis, float minWidth,
          const std::function<void()>& content) {
  const desktopkit::Kit& kit = f.kit;
  const bool disabled = f.showBusy();
  ui::Style st;
  st.basis = basis;
  st.min_width = minWidth;
  st.grow = 1;
  st.gap = 8;
  st.padding = ui::Edges::All(8);
  st.radius = ui::Corners::All(10);
  st.background = kit.SubtleCardSurface();
  st.border_width = 1;
  st.border_color = kit.Color("border-button-default");
  f.ui.Key(std::move(key));
  // ButtonBase leaves the button open: content() below draws its children, and the Close after it
  // ends the tile. Label, selection and colours are set on the current element before any child is
  // opened.
  ui::ButtonState b = ui::ButtonBase(f.ui, st, "button", disabled);
  ui::Element& e = f.ui.Current();
  e.label = std::string(label);
  e.selected = selected;
  e.focus_ring_color = kit.Color("border-focus-ring");
  // Selection takes precedence over hover, so the chosen tile keeps its accent border under the
  // pointer.
  if (selected) {
    e.style.background = kit.Color("accent-50");
    e.style.border_color = kit.Color("accent-500");
  } else if (b.hovered && !disabled) {
    e.style.border_color = kit.Color("border-button-hover");
  }
  content();
  f.ui.Close();
  // f.busy() is tested apart from the showBusy() state that greys the tile, so a click on a tile
  // that still looks enabled is dropped during a running change. The selected tile reports no
  // click either, which spares callers from writing the value already held.
  return b.activated && !disabled && !f.busy() && !selected;
}

// Draws one tile per entry of kModes and stores the choice in f.copy, raising f.changed. Nothing
// is saved here; the flag is the only signal that the copy was edited.
void colorModeGroup(settingsFrame& f) {
  f.ui.Key("appearance");
  desktopkit::SettingsGroup(
      f.kit, f.ui, f.tr("颜色模式"),
      [&] {
        settingsPill(f.ui, f.kit, f.tr("实时生效 · 同步全角色"), desktopkit::StatusAccent, false, false);
      },
      f.tr("同步应用到主窗口、首次引导与快捷面板，无需重启。"),
      [&] {
        ui::Style grid;
        grid.axis = ui::Axis::Row;
        grid.wrap = true;
        grid.gap = 10;
        grid.padding = ui::Edges::All(12);
        f.ui.Key("theme-grid");
        f.ui.Open(ui::Kind::Box, grid);
        std::string& mode = f.copy.desktop.color_mode;
        for (const auto& m : kModes) {
          const std::string& label = f.tr(m.label);
          // A stored value that matches no id leaves all three tiles unselected, and clicking any
          // of them then replaces it with a known one.
          bool selected = mode == m.id;
          // 170 is the basis and 150 the minimum width, so tiles wrap to another row when space
          // runs out and grow to fill the row they are in.
          if (tile(f, "mode-" + std::string(m.id), label, selected, 170, 150, [&] {
                themeMiniPreview(f.ui, m.id);
                ui::Style row;
                row.axis = ui::Axis::Row;
                row.align_items = ui::Align::Center;
                row.gap = 8;
                f.ui.Open(ui::Kind::Box, row);
                ui::Style texts;
                texts.grow = 1;
                texts.min_width = 0;
                f.ui.Open(ui::Kind::Box, texts);
                f.kit.Text(f.ui, label, {.Strong = true, .SingleLine = true});
                f.kit.Text(f.ui, f.tr(m.description),
                           {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary, .SingleLine = true});
                f.ui.Close();
                f.ui.Key("check");
                settingsCheckCircle(f.ui, f.kit, selected, {.edge = 18, .mark = 11, .ring = "border-button-default"});
                f.ui.Close();
              })) {
            mode = std::string(m.id);
            f.changed = true;
          }
        }
        f.ui.Close();
      });
}

}  // namespace

// The list is built on first use and deliberately never deleted, so the returned reference stays
// valid until the process ends, static destruction included. It holds ten styles; "glyph" is
// accepted by resolvedTrayStyle but has no tile.
const std::vector<trayIconOption>& trayIconOptions() {
  static const auto* options = new std::vector<trayIconOption>{
      {"cat", "白猫"},           {"amber-tabby", "橘猫"},     {"tuxedo-one-bit", "奶牛猫"}, {"pastel-calico", "三花猫"},
      {"voxel-siamese", "暹罗猫"}, {"mint-lcd", "薄荷猫"},      {"violet-arcade", "街机紫猫"}, {"moon-dither", "蓝月睡猫"},
      {"tin-robot", "机甲猫"},     {"golden-shaded", "金渐层"},
  };
  return *options;
}

// Matches exactly, including case. "glyph" comes back unchanged, while an empty or unknown name
// such as "Cat" becomes "cat".
std::string resolvedTrayStyle(std::string_view configured) {
  for (auto s : kValidTrayStyles) {
    if (s == configured) return std::string(s);
  }
  return "cat";
}

// Writes the clicked id into tray and returns true; raising f.changed is left to the caller.
bool trayIconPicker(settingsFrame& f, std::string& tray) {
  // A copy taken before the tiles are drawn. Assigning tray in the loop below therefore does not
  // change which tile counts as selected during this frame.
  const std::string current = resolvedTrayStyle(tray);
  // Survives the loop only for "glyph": each of the other ten styles resolvedTrayStyle can return
  // has an entry that overwrites it.
  std::string activeLabel = "双卡片";
  for (const auto& o : trayIconOptions()) {
    if (o.id == current) activeLabel = o.label;
  }
  bool changed = false;
  f.ui.Key("tray-icon-group");
  desktopkit::SettingsGroup(
      f.kit, f.ui, f.tr("托盘图标"),
      [&] {
        // The tray artwork belongs to the tray service, which is not in
        // this program yet: pill and tiles show their labels alone.
        ui::Style pill;
        pill.axis = ui::Axis::Row;
        pill.align_items = ui::Align::Center;
        pill.padding = ui::Edges::XY(8, 2);
        pill.radius = ui::Corners::All(999);
        pill.background = f.kit.SubtleCardSurface();
        pill.border_width = 1;
        pill.border_color = f.kit.Color("border-button-default");
        f.ui.Key("active-pill");
        f.ui.Open(ui::Kind::Box, pill);
        f.ui.Current().role = "presentation";
        f.ui.Key("label");
        f.kit.Text(f.ui, f.tr(activeLabel), {.Role = desktopkit::TextCaption, .Strong = true});
        f.ui.Close();
      },
      f.tr("更改后立即生效，无需重启。"),
      [&] {
        f.ui.Key("tray-icon");
        f.ui.Open(ui::Kind::Box, {});
        ui::Style grid;
        grid.axis = ui::Axis::Row;
        grid.wrap = true;
        grid.gap = 8;
        grid.padding = ui::Edges::All(12);
        f.ui.Key("grid");
        f.ui.Open(ui::Kind::Box, grid);
        for (const auto& o : trayIconOptions()) {
          const std::string& label = f.tr(o.label);
          bool selected = o.id == current;
          if (tile(f, "opt-" + o.id, label, selected, 116, 104, [&] {
                // tile() runs this callback while its button is still the current element, so
                // these lines replace the "button" role given to ButtonBase and add the checked
                // state. They must stay ahead of the Text call.
                f.ui.Current().role = "switch";
                f.ui.Current().checked = selected;
                f.kit.Text(f.ui, label,
                           {.Role = desktopkit::TextCaption,
                            .Tone = selected ? desktopkit::TonePrimary : desktopkit::ToneSecondary,
                            .Strong = selected,
                            .SingleLine = true});
              })) {
            tray = o.id;
            changed = true;
          }
        }
        f.ui.Close();
        f.ui.Close();
      });
  return changed;
}

void liveAppearanceContent(settingsFrame& f) {
  colorModeGroup(f);
  if (trayIconPicker(f, f.copy.desktop.tray_icon)) f.changed = true;
  f.ui.Key("window-group");
  desktopkit::SettingsGroup(f.kit, f.ui, f.tr("窗口"), nullptr, "", [&] {
    bool& frame = f.copy.desktop.system_window_frame;
    const std::optional<bool>& opened = f.room->host.windowFrame;
    const std::string& label = f.tr("使用系统原生边框");
    f.ui.Key("system-window-frame");
    desktopkit::SettingsRow(
        f.kit, f.ui, label, f.tr("关闭并重新打开主窗口后生效。"), false,
        [&] {
          // Compares the edited value with the frame recorded by the host. If that is false,
          // switching on shows the pill and switching back hides it again. With no recorded value
          // there is nothing to compare and no pill.
          if (opened && *opened != frame) {
            f.ui.Key("restart-pill");
            settingsPill(f.ui, f.kit, f.tr("需重开窗口"), desktopkit::StatusWarning, false, false);
          }
        },
        [&] {
          // The switch edits this local, not the configuration. The value is copied over only if
          // it differs and no change is running, so a toggle during a running change is discarded.
          bool value = frame;
          auto st = revorir::Switch(f.kit.rv(), f.ui, &value, {.Label = label, .HideLabel = true, .Disabled = f.showBusy()});
          if (st.changed && value != frame && !f.busy()) {
            frame = value;
            f.changed = true;
          }
        });
  });
}

}  // namespace kivo::desktopui
