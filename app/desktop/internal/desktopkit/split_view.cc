/*
 * Builds the window's element tree for one frame: SplitView reads the caller's flags into a
 * SplitFrame, opens the root, steps the animation channels, then builds toolbar, sidebar, content,
 * overlay and drawer from those values. The overlay's progress p moves the overlay panel and,
 * without a rail, the content behind it; the drawer's progress q moves the detail drawer and the
 * content. Toggle and Scrim write the caller's collapsed flag in the middle of the build, but the
 * SplitFrame keeps the value read at the start, so one frame is laid out consistently and the
 * change shows in the next.
 */
#include "app/desktop/internal/desktopkit/split_view.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/shell_internal.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopkit/split_internal.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopkit {
namespace {

// Outlives the open flag: a panel that was closed stays present until its channel has run down,
// which keeps it in the tree while it slides out.
struct drawerPresentation {
  // False until the first step, so the first frame takes over the flag's state as it is instead of
  // animating towards it.
  bool initialized = false;
  bool present = false;
};

// One presentation record and its channel, stepped once a frame; returns
// the channel's value.
double Present(ui::Ui& ui, drawerPresentation& rec, const char* channel, bool open, bool leaves_at_once,
               double open_ms, double close_ms, const ui::CubicBezier& open_ease, const ui::CubicBezier& close_ease) {
  if (!rec.initialized) {
    rec.present = open;
    ui.JumpChannel(channel, open ? 1 : 0);
    rec.initialized = true;
  }
  // Skips the closing animation. The overlay passes true here as soon as overlay mode is off, so
  // no overlay lingers beside the inline sidebar; the detail drawer passes false.
  if (leaves_at_once) {
    rec.present = false;
    ui.JumpChannel(channel, 0);
  }
  // Comes after the first-step block so that a record closed earlier becomes present again in the
  // very frame that opens it, while v may still be 0.
  if (open) rec.present = true;
  double target = open ? 1 : 0;
  double ms = open ? open_ms : close_ms;
  // The jump puts the channel on its target before Animate runs, and the zero duration leaves
  // nothing to interpolate.
  if (ui.reduced_motion()) {
    ui.JumpChannel(channel, target);
    ms = 0;
  }
  double v = ui.Animate(channel, target, ms, open ? open_ease : close_ease);
  // Easing approaches 0 gradually, so 0.001 counts as closed. The callers read present after this
  // step, so the panel is already left out of the frame that gets here.
  if (rec.present && !open && v <= 0.001) {
    rec.present = false;
    ui.RequestRedraw();
  }
  return v;
}

void Toggle(const Kit& kit, ui::Ui& ui, const SplitViewProps& p, bool collapsed, SplitViewResult& res) {
  // Past this guard the flag pointer is not null, which the dereference on activation relies on. A
  // caller of f.toggle may therefore call it without checking the props.
  if (!p.SidebarHidden || p.SidebarToggleLabel.empty()) return;
  // With the label "Toggle sidebar" and the hint "Ctrl+B" the tip reads "Toggle sidebar (Ctrl+B)";
  // without a hint it is the label alone.
  std::string tip = p.SidebarToggleHint.empty() ? p.SidebarToggleLabel
                                                : p.SidebarToggleLabel + " (" + p.SidebarToggleHint + ")";
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.width = s.height = 28;
  s.shrink = 0;
  s.radius = ui::Corners::All(7);
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  ui.Key("split-toggle");
  // ButtonBase leaves the button open, so the lines below style it through Current() and add the
  // icon inside it.
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui::Element& e = ui.Current();
  e.label = p.SidebarToggleLabel;
  e.tooltip = tip;
  e.focus_ring_color = kit.Color("border-focus-ring");
  e.focus_ring_offset = 2;
  ui::Color icon_c = kit.Color("foreground-icon-secondary");
  // Pressed is tested first because a pressed button is normally hovered as well, and the stronger
  // background has to win.
  if (b.pressed) {
    e.style.background = kit.Color("background-tertiary-default");
    icon_c = kit.Color("foreground-icon-primary");
  } else if (b.hovered) {
    e.style.background = kit.Color("background-secondary-hover");
    icon_c = kit.Color("foreground-icon-primary");
  }
  if (p.SidebarBadge && collapsed) {
    ui::Color dot = kit.layStatusColor(*p.SidebarBadge);
    // Red, green and blue fill the low 24 bits; the bit at 40 keeps the key of a black dot
    // different from 0. A dot of 255, 128, 0 gives 0xFF8000 plus that bit.
    e.paint_key = (1ull << 40) | (static_cast<uint64_t>(dot.r) << 16) | (static_cast<uint64_t>(dot.g) << 8) | dot.b;
    e.draw_over = [dot](ui::Painter& pt, const ui::Rect& r) {
      // A radius of half the side makes the square a circle. On the 28-wide button it covers x 20
      // to 26.5 and y 3 to 9.5, the upper trailing corner.
      pt.FillRect({r.x + r.w - 8, r.y + 3, 6.5f, 6.5f}, ui::Corners::All(3.25f), dot);
    };
  }
  kit.Icon(ui, "sidebar", 16, icon_c);
  ui.Current().role = "presentation";
  ui.Close();
  WithTooltip(kit, ui, b, tip);
  if (b.activated) {
    *p.SidebarHidden = !*p.SidebarHidden;
    res.SidebarToggled = true;
  }
}

// The sidebar panel in its inline or overlay form.
void SidebarPanel(const Kit& kit, ui::Ui& ui, const SplitFrame& f, bool overlay, float width, double p,
                  bool overlay_open) {
  // Calls props.Sidebar without a check: SplitView comes here only with a Sidebar set, since
  // overlay mode requires one and the inline branches test for it.
  const SplitViewProps& props = *f.props;
  layTokens t = kit.layTok();
  ui::Style s;
  s.width = width;
  s.shrink = 0;
  s.min_height = 0;
  s.clip = true;
  s.shadows.push_back({-1, 0, 0, 0, t.Border, true});
  if (overlay) {
    s.absolute = true;
    s.left = 0;
    s.top = 0;
    s.bottom = 0;
    // One above the scrim's 20, so the panel receives its own clicks, and below the detail
    // drawer's 25.
    s.z = 21;
    s.shadows.push_back({12, 0, f.has_rail ? 30.f : 32.f, 0, scaleAlpha(kit.Color("drawer-shadow-edge"), p), false});
    // Beside a rail the panel slides by its whole width: with S = 214 and p = 0.5 it stands at
    // -107. Otherwise it travels 120 while growing and fading, so p = 0.5 gives -60, scale 0.99
    // and opacity 0.5.
    if (f.has_rail) {
      s.transform.tx = static_cast<float>(-f.S * (1 - p));
    } else {
      s.transform.tx = static_cast<float>(-120 * (1 - p));
      s.transform.scale = static_cast<float>(0.98 + 0.02 * p);
      s.opacity = static_cast<float>(p);
    }
  }
  ui.Key("split-sidebar");
  kit.Surface(
      ui, SurfaceSidebar,
      [&] {
        ui::Element& e = ui.Current();
        if (overlay) {
          e.role = "dialog";
          e.label = "Sidebar";
          // While it closes, the panel is still drawn but must neither catch the pointer nor be
          // announced as a dialog.
          if (!overlay_open) {
            e.pass_through = true;
            e.role = "presentation";
          }
        }
        ui::Style body;
        // Fixed at the full width while the clipped panel around it shrinks, so rows are cut off
        // during a collapse instead of being laid out again at each width.
        body.width = f.S;
        body.min_width = f.S;
        body.grow = 1;
        body.min_height = 0;
        bool leading_in_sidebar = splitLeadingInSidebar(f);
        if (!f.has_rail) {
          // The first edge drops to 0 when a caption row is built, since that row brings its own
          // height of 52.
          body.padding = {leading_in_sidebar || props.SidebarHeader ? 0.f : 8.f, 0, 8, 8};
        }
        ui.Key("split-sidebar-body");
        ui.Open(ui::Kind::Box, body);
        if (f.collapsed) ui.Current().role = "presentation";
        if (f.has_rail) {
          // With the rail hidden the overlay is built on the root and covers the toolbar row, so
          // it carries a title and a toggle of its own.
          if (overlay && props.ActivityRailHidden) {
            ui::Style h;
            h.axis = ui::Axis::Row;
            h.height = 52;
            h.shrink = 0;
            h.padding = {0, 10, 0, 14};
            h.align_items = ui::Align::Center;
            h.gap = 8;
            h.background = kit.Color("background-secondary-default");
            h.shadows.push_back({0, -1, 0, 0, t.Border, true});
            ui.Key("ultra-drawer-header");
            ui.Open(ui::Kind::Box, h);
            ui::Style ts;
            ts.min_width = 0;
            ts.shrink = 1;
            ui.Key("ut");
            kit.Text(ui, props.Title, TextOptions{.Role = TextHeadline, .Strong = true, .SingleLine = true}, ts);
            ui::Style sp;
            sp.grow = 1;
            sp.min_width = 4;
            ui.Key("usp");
            ui.Open(ui::Kind::Box, sp);
            ui.Close();
            f.toggle();
            ui.Close();
          }
          if (props.SidebarHeader) props.SidebarHeader();
          ui::Style inner;
          inner.grow = 1;
          inner.min_height = 0;
          inner.padding = {8, 0, 8, 8};
          ui.Key("split-sidebar-inner");
          ui.Open(ui::Kind::Box, inner);
          props.Sidebar();
          ui.Close();
        } else {
          if (leading_in_sidebar || props.SidebarHeader) {
            ui::Style cap;
            cap.axis = ui::Axis::Row;
            cap.height = 52;
            cap.shrink = 0;
            cap.align_items = ui::Align::Center;
            // The leading controls take precedence: when they sit here, SidebarHeader is not
            // called in this row.
            if (leading_in_sidebar) {
              cap.padding = ui::Edges::XY(12, 0);
              cap.gap = 6;
            } else {
              cap.justify = ui::Align::Center;
            }
            ui.Key("split-sidebar-caption");
            ui.Open(ui::Kind::Box, cap);
            ui.Current().role = "presentation";
            if (leading_in_sidebar) {
              props.ToolbarLeadingControls();
              ui.Spacer(1);
              f.toggle();
            } else {
              props.SidebarHeader();
            }
            ui.Close();
          }
          props.Sidebar();
        }
        ui.Close();
      },
      s);
}

void Scrim(const Kit& kit, ui::Ui& ui, const SplitViewProps& props, bool shaded, double p, SplitViewResult& res) {
  ui::Style s;
  s.absolute = true;
  s.left = s.top = s.right = s.bottom = 0;
  s.z = 20;
  if (shaded) {
    // The shade deepens with p, up to 16% black in the dark scheme and 6% in the light one.
    s.background = ui::Color::Rgba(0, 0, 0, revorir::AlphaOf(static_cast<float>((kit.Dark ? 0.16 : 0.06) * p)));
  }
  ui.Key("split-scrim");
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui.Current().label = props.SidebarToggleLabel;
  // Kept out of the focus order; the keyboard closes the overlay with Escape, handled below.
  ui.Current().focusable = false;
  ui.Current().focus_ring = false;
  ui.Close();
  bool dismiss = b.clicked || ui.Shortcut("Escape");
  // Without a collapsed flag there is nothing to write, so the click or Escape leaves the overlay
  // open and no toggle is reported.
  if (dismiss && props.SidebarHidden) {
    *props.SidebarHidden = true;
    res.SidebarToggled = true;
  }
}

// The clip cuts the panel off at this layer's edge while it slides in from -S; without it the
// panel would be drawn across the rail. The scrim is built only while open, so a closing overlay
// gives the content back to the pointer at once.
void OverlayLayer(const Kit& kit, ui::Ui& ui, const SplitFrame& f, double p, bool open, SplitViewResult& res) {
  ui::Style s;
  s.absolute = true;
  s.left = 0;
  s.top = 0;
  s.right = 0;
  s.bottom = 0;
  s.clip = true;
  s.z = 20;
  ui.Key("split-overlay-clip");
  ui.Open(ui::Kind::Box, s);
  ui.Current().pass_through = !open;
  if (open) Scrim(kit, ui, *f.props, true, p, res);
  SidebarPanel(kit, ui, f, true, f.S, p, open);
  ui.Close();
}

void ContentArea(const Kit& kit, ui::Ui& ui, const SplitFrame& f, double p, const Builder& content) {
  // Without a rail the content recedes for whichever panel is further open: p = 0.5 and q = 0 give
  // scale 0.994 and opacity 0.92. With a rail the overlay has a shaded scrim instead, so only q
  // counts.
  double d = f.has_rail ? f.q : std::max(p, f.q);
  ui::Style s;
  s.grow = 1;
  s.min_width = 0;
  s.min_height = 0;
  s.clip = true;
  if (d > 0) {
    s.transform.scale = static_cast<float>(1 - 0.012 * d);
    s.opacity = static_cast<float>(1 - 0.16 * d);
  }
  ui.Key("split-content");
  kit.Surface(
      ui, SurfaceContent,
      [&] {
        // Built inside the surface, the toolbar shrinks and fades together with the content. With
        // a rail SplitView builds it above the body instead.
        if (!f.has_rail) splitToolbarRow(kit, ui, f);
        ui::Style panes;
        panes.axis = ui::Axis::Row;
        panes.grow = 1;
        panes.min_height = 0;
        panes.min_width = 0;
        ui.Key("split-panes");
        ui.Open(ui::Kind::Box, panes);
        if (content) content();
        ui.Close();
      },
      s);
}

// Needs props.Drawer to be set, which SplitView checks. It also runs while the drawer closes, when
// drawer_open is already false and the panel lets the pointer through.
void Drawer(const Kit& kit, ui::Ui& ui, const SplitFrame& f, double q) {
  const SplitViewProps& props = *f.props;
  layTokens t = kit.layTok();
  float inset = props.DrawerInset;
  ui::Style s;
  s.absolute = true;
  s.top = s.right = s.bottom = inset;
  s.width = splitDrawerWidth(props, f.W);
  s.z = 25;
  s.background = kit.Color("background-primary-default");
  s.clip = true;
  // An inset makes a floating card with border, radius and a shadow all round; without one the
  // drawer lies flush with the edge and gets a single line and a shadow towards the content.
  if (inset > 0) {
    s.radius = ui::Corners::All(props.DrawerRadius > 0 ? props.DrawerRadius : 12);
    s.border_width = 1;
    s.border_color = kit.Color("border-button-default");
    s.shadows.push_back({0, 18, 48, 0, scaleAlpha(kit.Color("drawer-shadow-inset"), q), false});
  } else {
    s.shadows.push_back({1, 0, 0, 0, t.Border, true});
    s.shadows.push_back({-12, 0, 32, 0, scaleAlpha(kit.Color("drawer-shadow-edge"), q), false});
  }
  s.transform.tx = static_cast<float>(120 * (1 - q));
  s.transform.scale = static_cast<float>(0.98 + 0.02 * q);
  s.opacity = static_cast<float>(q);
  ui.Key("split-drawer");
  ui.Open(ui::Kind::Box, s);
  ui.Current().role = f.drawer_open ? "region" : "presentation";
  ui.Current().label = props.DrawerLabel.empty() ? "Detail" : props.DrawerLabel;
  ui.Current().pass_through = !f.drawer_open;
  props.Drawer();
  ui.Close();
}

}  // namespace

float splitContentWidth(float window_width, float scale) {
  return scale > 0 ? window_width / scale : window_width;
}

float splitSidebarWidth(const SplitViewProps& p) {
  // Tested before the given width, so a SidebarWidth without a Sidebar still yields 0.
  if (!p.Sidebar) return 0;
  if (p.SidebarWidth > 0) return p.SidebarWidth;
  if (!p.ActivityRail) return 250;
  return p.ActivityRailHidden ? 266 : 214;
}

float splitDrawerWidth(const SplitViewProps& p, float w) {
  float width = p.DrawerWidth > 0 ? p.DrawerWidth : 436;
  if (w > 0) {
    // The floor of 320 is applied to the 54% share first and the inset limit after it, so a
    // floating card keeps both margins even where that makes it narrower than 320.
    width = std::min(width, std::max(320.f, 0.54f * w));
    if (p.DrawerInset > 0) width = std::min(width, w - 2 * p.DrawerInset);
  }
  return width;
}

bool splitLeadingInSidebar(const SplitFrame& f) {
  const SplitViewProps& p = *f.props;
  return !f.has_rail && p.ToolbarLeadingControls && p.Sidebar && !f.collapsed && !f.overlay_mode;
}

void drawWorkspaceFrameBorder(ui::Painter& p, float x, float y, float w, float h, float radius, ui::Color c) {
  if (w <= 0 || h <= 0) return;
  // The stroke runs half a unit inside the edge, so its radius is half a unit smaller: 12 becomes
  // 11.5. Taking the minimum with w and h keeps the arc within a small panel.
  double r = std::max(0.0, static_cast<double>(std::min({w, h, radius})) - 0.5);
  // Control point distance with which one cubic curve approximates a quarter circle; r = 11.5
  // gives about 6.35.
  double k = 0.5522848 * r;
  cairo_t* cr = p.cairo();
  cairo_save(cr);
  // cairo_save does not cover the current path, so a path left by earlier drawing would otherwise
  // be stroked too.
  cairo_new_path(cr);
  cairo_move_to(cr, x + 0.5, y + h);
  cairo_line_to(cr, x + 0.5, y + 0.5 + r);
  if (r > 0) cairo_curve_to(cr, x + 0.5, y + 0.5 + r - k, x + 0.5 + r - k, y + 0.5, x + 0.5 + r, y + 0.5);
  cairo_line_to(cr, x + w, y + 0.5);
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  cairo_restore(cr);
}

SplitViewResult SplitView(const Kit& kit, ui::Ui& ui, const SplitViewProps& props, const Builder& content) {
  SplitFrame f;
  f.props = &props;
  f.W = splitContentWidth(ui.width(), props.ContentScale);
  // A null flag counts as expanded, so such a sidebar can never collapse.
  f.collapsed = props.SidebarHidden && *props.SidebarHidden;
  f.overlay_mode = props.SidebarOverlay && props.Sidebar;
  bool overlay_open = f.overlay_mode && !f.collapsed;
  f.has_rail = static_cast<bool>(props.ActivityRail);
  f.rail_shown = f.has_rail && !props.ActivityRailHidden;
  f.S = splitSidebarWidth(props);
  // Overlay mode also targets 0, because the overlay takes no layout width. On leaving that mode
  // the inline sidebar therefore grows from 0.
  f.sidebar_target = f.collapsed || f.overlay_mode ? 0 : f.S;
  f.back_needed = props.DetailOpen && f.W < 760 && *props.DetailOpen;
  f.drawer_open = props.Drawer && props.DrawerOpen;
  layTokens t = kit.layTok();

  ui::Style root;
  root.grow = 1;
  root.min_height = 0;
  root.align_self = ui::Align::Stretch;
  root.clip = true;
  root.background = f.rail_shown ? chromeColor(kit) : t.Window;
  ui.Open(ui::Kind::Box, root);
  SplitViewResult res;
  res.Root = ui.CurrentIndex();

  // The width animates under reduced motion too (a layout change, not a
  // presentation), hence the fade flag.
  double H = ui.Animate("sidebar", f.sidebar_target, 280, kEaseOutCubicCurve, true);
  // The records and channels belong to the element that is open, so they are stepped here, before
  // the first child of the root is opened.
  auto& overlay = ui.State<drawerPresentation>("split-overlay-presentation");
  double p = f.has_rail ? Present(ui, overlay, "overlay-visibility", overlay_open, !f.overlay_mode, 230, 170,
                                  kEaseOverlayOpen, kEaseOverlayClose)
                        : Present(ui, overlay, "overlay-visibility", overlay_open, !f.overlay_mode, 280, 210,
                                  kEaseDrawer, kEaseDrawer);
  auto& drawer = ui.State<drawerPresentation>("split-drawer-presentation");
  f.q = Present(ui, drawer, "drawer-visibility", f.drawer_open, false, 280, 210, kEaseDrawer, kEaseDrawer);
  bool overlay_present = overlay.present;
  bool drawer_present = drawer.present;
  // Must be set before the toolbar row and the panels are built, since they call it. It refers to
  // locals of this call and is of no use after it returns.
  f.toggle = [&] { Toggle(kit, ui, props, f.collapsed, res); };

  float inline_width = static_cast<float>(std::max(0.0, H));
  if (f.has_rail) splitToolbarRow(kit, ui, f);
  ui::Style body;
  body.axis = ui::Axis::Row;
  body.grow = 1;
  body.min_height = 0;
  ui.Key("split-body");
  ui.Open(ui::Kind::Box, body);
  if (!f.rail_shown) {
    if (!f.overlay_mode && props.Sidebar) SidebarPanel(kit, ui, f, false, inline_width, 1, false);
    ContentArea(kit, ui, f, p, content);
  } else {
    props.ActivityRail();
    float radius = props.WorkspaceCornerRadius > 0 ? props.WorkspaceCornerRadius : 12;
    ui::Style ws;
    ws.axis = ui::Axis::Row;
    ws.grow = 1;
    ws.min_width = 0;
    ws.min_height = 0;
    ws.background = t.Window;
    ws.radius = ui::Corners{radius, 0, 0, 0};
    ws.clip = true;
    ui.Key("split-workspace");
    ui.Open(ui::Kind::Box, ws);
    ui::Color border = t.Border;
    // The low 32 bits hold the colour, the bits above the radius in quarter units: 12 is stored as
    // 48.
    ui.Current().paint_key = (static_cast<uint64_t>(border.r) << 24) | (static_cast<uint64_t>(border.g) << 16) |
                             (static_cast<uint64_t>(border.b) << 8) | border.a |
                             (static_cast<uint64_t>(radius * 4) << 32);
    ui.Current().draw_over = [radius, border](ui::Painter& pt, const ui::Rect& r) {
      drawWorkspaceFrameBorder(pt, r.x, r.y, r.w, r.h, radius, border);
    };
    if (!f.overlay_mode && props.Sidebar) SidebarPanel(kit, ui, f, false, inline_width, 1, false);
    ContentArea(kit, ui, f, p, content);
    // Inside the workspace, so the overlay covers the content but leaves the rail and the toolbar
    // row reachable.
    if (f.overlay_mode && overlay_present) OverlayLayer(kit, ui, f, p, overlay_open, res);
    ui.Close();
  }
  ui.Close();
  // Built after the body and directly on the root, so the overlay covers the toolbar row as well.
  // Without a rail its scrim has no shade, as ContentArea already dims the content by p.
  if (!f.rail_shown && f.overlay_mode && overlay_present) {
    if (f.has_rail) {
      OverlayLayer(kit, ui, f, p, overlay_open, res);
    } else {
      if (overlay_open) Scrim(kit, ui, props, false, p, res);
      SidebarPanel(kit, ui, f, true, f.S, p, overlay_open);
    }
  }
  if (props.Drawer && drawer_present) Drawer(kit, ui, f, f.q);
  ui.Close();
  // The flags flipped while this frame was built (toggle, scrim, Escape,
  // back): the next frame lays the workspace out for them.
  bool back_taken = f.back_needed && !*props.DetailOpen;
  if (res.SidebarToggled || back_taken) ui.RequestRedraw();
  return res;
}

}  // namespace kivo::desktopkit
