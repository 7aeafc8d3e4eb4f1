/*
 * Draws the workspace switcher as a vertical rail or, with props.Strip, as a horizontal strip, and
 * returns the id of the item activated in this frame, or an empty string. The active item's fill
 * is one box of its own that slides between buttons. Its place is not read from the buttons but
 * worked out by activityRailActiveY and activityRailStripX from the item lists and the container's
 * size, so their numbers must agree with the paddings, gaps and button sizes used for the layout.
 * While that place cannot be worked out, the active button paints the fill itself. Both forms
 * share Button and differ in their ButtonLook.
 */
#include "app/desktop/internal/desktopkit/activity_rail.h"

#include <algorithm>

#include "app/desktop/internal/desktopkit/shell_internal.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopkit {
namespace {

// How long the highlight slides. Further down, a motion of 0 means no animation at all.
constexpr double kMotionMs = 220;

// `dot_inset` runs from the button's right edge to the dot's left edge, so the rail's 11 with a
// dot of 6.5 leaves 4.5 free. `badge_min` is the badge's height and its least width, which keeps a
// short badge round.
struct ButtonLook {
  float width, height;  // width NaN: grows
  float radius, ring_offset, pressed_scale, icon, dot, dot_inset;
  float badge_top, badge_right, badge_min, badge_pad, badge_radius, badge_font;
  bool right_tooltip;
};
// The size of 44 is repeated in activityRailActiveY, and the strip's height of 40 in its highlight
// box; change them together.
constexpr ButtonLook kRail{44, 44, 10, 2, 0.93f, 18, 6.5f, 11, 2, 2, 15, 4, 7.5f, 9.5f, true};
constexpr ButtonLook kStrip{ui::kAuto, 40, 8, 1, 0.94f, 16, 6, 10, 2, 3, 14, 3.5f, 7, 9, false};

// The selected fill's light-scheme border and shadow (the highlight and a
// button's own fill share them).
void SelectionLook(const Kit& kit, ui::Style& s) {
  // Adds a shadow to those `s` already has, so it is applied once to a fresh style.
  s.background = navSelectedFill(kit);
  if (!kit.Dark) {
    s.border_width = 1;
    s.border_color = kit.Color("separator-border");
    s.shadows.push_back({0, 1, 2, 0, kit.Color("sidebar-selection-shadow"), false});
  }
}

// Moves Current() to (x, y): at once for a highlight new this frame or
// without motion, else sliding with the rail's easing.
void Slide(ui::Ui& ui, float x, float y, double motion_ms) {
  // Kept from frame to frame for the highlight. Without the jump on its first frame, the highlight
  // would slide in from the channels' starting value instead of appearing under its button.
  bool& placed = ui.State<bool>("placed", false);
  if (!placed || motion_ms == 0) {
    ui.JumpChannel("tx", x);
    ui.JumpChannel("ty", y);
    placed = true;
  }
  double tx = ui.Animate("tx", x, motion_ms, kEaseRail);
  double ty = ui.Animate("ty", y, motion_ms, kEaseRail);
  ui.Current().style.transform.tx = static_cast<float>(tx);
  ui.Current().style.transform.ty = static_cast<float>(ty);
}

// Draws one button with its dot or badge and its tooltip, and tells whether it was activated in
// this frame. `own_fill` makes an active button paint the selection itself, for when no shared
// highlight is drawn.
bool Button(const Kit& kit, ui::Ui& ui, double motion_ms, bool own_fill, const ActivityRailItem& it,
            const ButtonLook& look) {
  std::string label = it.Badge.empty() ? it.Label : it.Label + ", " + it.Badge;
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.height = look.height;
  // kAuto is NaN, which equals nothing, not even itself, so a comparison with == would miss it.
  if (std::isnan(look.width)) {
    // Growing from a width of 0 gives the buttons equal shares whatever they contain, which
    // activityRailStripX counts on.
    s.grow = 1;
    s.min_width = 0;
    s.width = 0;
  } else {
    s.width = look.width;
    s.shrink = 0;
  }
  s.radius = ui::Corners::All(look.radius);
  ui.Key(it.ID);
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui::Element& e = ui.Current();
  e.label = label;
  e.selected = it.Active;
  e.focus_ring_color = kit.Color("border-focus-ring");
  e.focus_ring_offset = look.ring_offset;
  ui::Color icon_c = kit.Color("foreground-icon-secondary");
  // Being active wins over the hover: the hover fill would otherwise cover the sliding highlight
  // beneath the button.
  if (it.Active) {
    icon_c = kit.Color(kit.Dark ? "accent-400" : "accent-600");
  } else if (b.hovered) {
    e.style.background = navHoverFill(kit);
    icon_c = kit.Color("foreground-icon-primary");
  }
  if (motion_ms != 0) {
    double sc = ui.Animate("press", b.pressed ? look.pressed_scale : 1, 90, kEaseOutCubicCurve);
    if (sc != 1) e.style.transform.scale = static_cast<float>(sc);
  }
  // A badge takes the dot's place; the two are never shown together.
  if (it.Badge.empty() && it.Indicator) {
    ui::Color dot = navStatusColor(kit, *it.Indicator);
    float d = look.dot, inset = look.dot_inset;
    // Carries the dot's colour, so that a new colour gives a new key. Bit 32 keeps the key from
    // being 0 even for black; the colour 1, 2, 3 gives 0x100010203.
    e.paint_key = (static_cast<uint64_t>(dot.r) << 16) | (static_cast<uint64_t>(dot.g) << 8) | dot.b | (1ull << 32);
    e.draw_over = [dot, d, inset](ui::Painter& p, const ui::Rect& r) {
      p.FillRect({r.right() - inset, r.y + 5, d, d}, ui::Corners::All(d / 2), dot);
    };
  }
  // Children may move the tree's storage: `e` is not used below.
  if (it.Active && own_fill) {
    ui::Style f;
    f.absolute = true;
    f.left = f.top = f.right = f.bottom = 0;
    f.radius = ui::Corners::All(look.radius);
    SelectionLook(kit, f);
    ui.Key("selection");
    ui.Open(ui::Kind::Box, f);
    // The fill covers the whole button, so it lets the pointer through to it. The icon's z of 1
    // keeps that above the fill.
    ui.Current().pass_through = true;
    ui.Current().role = "presentation";
    ui.Close();
  }
  ui.Key("icon");
  kit.Icon(ui, it.Icon, look.icon, icon_c);
  ui.Current().style.z = 1;
  ui.Current().role = "presentation";
  if (!it.Badge.empty()) {
    ui::Style bs;
    bs.axis = ui::Axis::Row;
    bs.absolute = true;
    bs.top = look.badge_top;
    bs.right = look.badge_right;
    bs.min_width = look.badge_min;
    bs.min_height = look.badge_min;
    bs.height = look.badge_min;
    bs.padding = ui::Edges::XY(look.badge_pad, 0);
    bs.radius = ui::Corners::All(look.badge_radius);
    bs.z = 2;
    bs.align_items = ui::Align::Center;
    bs.justify = ui::Align::Center;
    // Tone 0 stands for an item that sets none and is drawn as tone 4.
    bs.background = navStatusColor(kit, it.BadgeTone == 0 ? 4 : it.BadgeTone);
    ui.Key("badge");
    ui.Open(ui::Kind::Box, bs);
    ui.Current().role = "presentation";
    ui::TextStyle ts;
    ts.family = std::string(revorir::kFontFamily);
    ts.size = look.badge_font;
    ts.weight = 700;
    ts.features = "tnum";
    ts.color = ui::Color::Rgba(255, 255, 255);
    ts.single_line = true;
    ui.Key("bt");
    ui.Text(it.Badge, ts);
    ui.Close();
  }
  ui.Close();
  // The button is closed by now, so the tooltip is not among its children. Only the rail's tooltip
  // adds the shortcut hint in brackets.
  if (look.right_tooltip) {
    ui.Key("tip");
    WithRightTooltip(kit, ui, b, it.ShortcutHint.empty() ? it.Label : it.Label + " (" + it.ShortcutHint + ")");
  } else {
    WithTooltip(kit, ui, b, it.Label);
  }
  return b.activated;
}

// The first active item wins when several are marked; -1 when none is.
int FirstActive(const std::vector<ActivityRailItem>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].Active) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// Works in steps of 50, a button of 44 and a gap of 6, from the top padding of 8: the third item
// is at 108. An active footer item counts only when no upper item is active, and it needs a
// measured height because the footer hangs from the bottom.
RailHighlight activityRailActiveY(const std::vector<ActivityRailItem>& items,
                                  const std::vector<ActivityRailItem>& footer, bool accessory_counted,
                                  float height) {
  if (int i = FirstActive(items); i >= 0) return {true, 8 + 50.f * static_cast<float>(i)};
  int j = FirstActive(footer);
  if (j < 0 || height <= 0) return {};
  float extra = accessory_counted ? 50 : 0;
  float nf = static_cast<float>(footer.size()), ni = static_cast<float>(items.size());
  float f = 44 * nf + 6 * std::max(nf - 1, 0.f) + extra;
  float u = 44 * ni + 6 * std::max(ni - 1, 0.f);
  // The footer ends 10 above the bottom but never rises into the items: 28 is the top padding 8,
  // the spacer's least 8 and a gap of 6 on either side of it. With height 600, three items, two
  // footer items and an accessory, f is 144 and top is 446, so the second footer item is at 446 +
  // 50 + 50 = 546, just 44 + 10 above the bottom.
  float top = std::max(height - 10 - f, u + 28);
  return {true, top + extra + 50.f * static_cast<float>(j)};
}

StripHighlight activityRailStripX(const std::vector<ActivityRailItem>& items,
                                  const std::vector<ActivityRailItem>& footer, bool accessory_counted,
                                  float width) {
  int t = FirstActive(items);
  bool in_footer = false;
  if (t < 0) {
    int j = FirstActive(footer);
    if (j >= 0) {
      // Footer buttons go on counting after the items, since the strip lays them all in one row.
      t = static_cast<int>(items.size()) + j;
      in_footer = true;
    }
  }
  float n = static_cast<float>(items.size() + footer.size());
  if (t < 0 || width <= 0 || n < 1) return {};
  // The accessory is taken as 40 wide plus a gap of 4. It stands between items and footer, so it
  // narrows every share but shifts only the footer's buttons.
  float e = accessory_counted ? 44 : 0;
  // What remains after the side paddings and gaps, split evenly and never negative. At width 400
  // with four buttons and no accessory it is (400 - 16 - 12) / 4 = 93, and the third button starts
  // at 8 + 2 x 97 = 202.
  float share = std::max(0.f, width - 16 - e - 4 * std::max(n - 1, 0.f)) / n;
  float x = 8 + static_cast<float>(t) * (share + 4) + (in_footer ? e : 0);
  return {true, x, share};
}

bool activityRailButton(const Kit& kit, ui::Ui& ui, double motion_ms, bool own_fill, const ActivityRailItem& item) {
  return Button(kit, ui, motion_ms, own_fill, item, kRail);
}

bool activityRailStripButton(const Kit& kit, ui::Ui& ui, double motion_ms, bool own_fill,
                             const ActivityRailItem& item) {
  return Button(kit, ui, motion_ms, own_fill, item, kStrip);
}

std::string ActivityRail(const Kit& kit, ui::Ui& ui, const ActivityRailProps& props) {
  double motion = ui.reduced_motion() ? 0 : kMotionMs;
  std::string label = props.Label.empty() ? "Workspace" : props.Label;
  // A hidden accessory is still called below but takes no room in the highlight's arithmetic.
  bool counted = props.Accessory && props.AccessoryVisible;
  std::string clicked;
  // The rail's box in either form: the navigation landmark, named `label`.
  auto openNav = [&](const char* key, const ui::Style& box) {
    ui.Key(key);
    ui::Interaction in = ui.Open(ui::Kind::Box, box);
    ui.Current().role = "navigation";
    ui.Current().label = label;
    return in;
  };
  auto highlight = [&](ui::Style s, float x, float y) {
    SelectionLook(kit, s);
    s.absolute = true;
    ui.Key("selection");
    ui.Open(ui::Kind::Box, s);
    ui.Current().pass_through = true;
    ui.Current().role = "presentation";
    // Needs the highlight's box to be the open one, since Slide keeps its state and sets its
    // transform on Current().
    Slide(ui, x, y, motion);
    ui.Close();
  };

  if (!props.Strip) {
    ui::Style c;
    c.width = 58;
    c.shrink = 0;
    c.min_height = 0;
    c.z = 22;
    c.align_items = ui::Align::Center;
    // The 8 and the 10 are the top and bottom paddings activityRailActiveY assumes, as is the gap
    // of 6.
    c.padding = {8, 0, 10, 0};
    c.gap = 6;
    c.background = chromeColor(kit);
    ui::Interaction in = openNav("activity-rail", c);
    RailHighlight hl = activityRailActiveY(props.Items, props.FooterItems, counted, in.bounds.h);
    if (hl.found) {
      ui::Style s;
      // Centres the 44 wide highlight in the rail's 58. The vertical place comes from the slide
      // alone, so top stays 0.
      s.left = 7;
      s.top = 0;
      s.width = s.height = 44;
      s.radius = ui::Corners::All(10);
      highlight(s, 0, hl.y);
    }
    auto group = [&](const char* key, const std::vector<ActivityRailItem>& items, bool accessory) {
      ui::Style g;
      g.align_items = ui::Align::Center;
      g.gap = 6;
      g.shrink = 0;
      g.z = 1;
      ui.Key(key);
      ui.Open(ui::Kind::Box, g);
      if (accessory && props.Accessory) props.Accessory();
      for (const ActivityRailItem& it : items) {
        // Exactly one of the two paints the selection: the shared highlight when its place was
        // found, else the button.
        if (activityRailButton(kit, ui, motion, !hl.found, it)) clicked = it.ID;
      }
      ui.Close();
    };
    group("rail-top", props.Items, false);
    ui::Style sp;
    // Pushes the footer to the bottom. Its least height of 8 is part of the 28 in
    // activityRailActiveY.
    sp.grow = 1;
    sp.min_height = 8;
    ui.Key("rail-spacer");
    ui.Open(ui::Kind::Box, sp);
    ui.Close();
    if (props.Accessory || !props.FooterItems.empty()) group("rail-bottom", props.FooterItems, true);
    ui.Close();
    // The caller switches workspace on the result: show it without
    // waiting for the next input.
    if (!clicked.empty()) ui.RequestRedraw();
    return clicked;
  }

  ui::Style c;
  c.axis = ui::Axis::Row;
  c.padding = ui::Edges::XY(8, 6);
  c.gap = 4;
  c.align_items = ui::Align::Center;
  c.shrink = 0;
  c.background = chromeColor(kit);
  c.shadows.push_back({0, -1, 0, 0, kit.Color("separator-border"), true});
  ui::Interaction in = openNav("activity-rail-strip", c);
  StripHighlight hl = activityRailStripX(props.Items, props.FooterItems, counted, in.bounds.w);
  if (hl.found) {
    ui::Style s;
    s.left = 0;
    s.top = 6;
    // The width follows the strip at once when it is resized; only the position slides.
    s.width = hl.width;
    s.height = 40;
    s.radius = ui::Corners::All(8);
    highlight(s, hl.x, 0);
  }
  // The strip's width is not known yet. Once it is, a highlight is missing only when no item is
  // active, so no button needs its own fill.
  bool own = in.bounds.w <= 0;
  for (const ActivityRailItem& it : props.Items) {
    if (activityRailStripButton(kit, ui, motion, own, it)) clicked = it.ID;
  }
  // Has to stay between the two loops, where activityRailStripX expects it.
  if (props.Accessory) props.Accessory();
  for (const ActivityRailItem& it : props.FooterItems) {
    if (activityRailStripButton(kit, ui, motion, own, it)) clicked = it.ID;
  }
  ui.Close();
  if (!clicked.empty()) ui.RequestRedraw();
  return clicked;
}

}  // namespace kivo::desktopkit
