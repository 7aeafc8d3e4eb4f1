// The split view's toolbar row: the 52-high strip at the top of the
// workspace (leading host controls, sidebar toggle, back button, heading,
// search, commands, trailing host controls, loading hairline), or, during
// a search takeover, the search field with its close button alone.
#include <algorithm>
#include <optional>
#include <string>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/shell_internal.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopkit/split_internal.h"
#include "app/desktop/internal/desktopkit/toolbar.h"

namespace kivo::desktopkit {
namespace {

void HostSeparator(const Kit& kit, ui::Ui& ui, const char* key) {
  ui::Style s;
  s.width = 1;
  s.height = 16;
  s.shrink = 0;
  s.background = kit.Color("separator-border");
  parts::Decoration(ui, key, s);
}

// Opens a row keyed `key`; the caller closes it.
void OpenRow(ui::Ui& ui, const char* key, ui::Style s) {
  s.axis = ui::Axis::Row;
  s.align_items = ui::Align::Center;
  ui.Key(key);
  ui.Open(ui::Kind::Box, s);
}

// An empty box keyed `key` that takes the row's free space, never
// narrower than `min_width`.
void Spacer(ui::Ui& ui, const char* key, float min_width) {
  ui::Style sp;
  sp.grow = 1;
  sp.min_width = min_width;
  ui.Key(key);
  ui.Open(ui::Kind::Box, sp);
  ui.Close();
}

// The caller's commands in a row of their own, `gap` apart; nothing
// without commands.
void Commands(ui::Ui& ui, const SplitViewProps& p, float gap) {
  if (!p.Toolbar) return;
  ui::Style c;
  c.gap = gap;
  c.shrink = 0;
  OpenRow(ui, "split-commands", c);
  p.Toolbar();
  ui.Close();
}

void Heading(const Kit& kit, ui::Ui& ui, const SplitViewProps& p, const ToolbarMetrics& m) {
  ui::Style s;
  s.gap = 6;
  s.min_width = 0;
  s.shrink = 1;
  if (p.SearchCentered) {
    if (!m.Compact) {
      s.min_width = 68;
    } else if (!m.Narrow) {
      s.max_width = 132;
    }
  }
  // Baseline alignment: the title's and subtitle's boxes end together.
  s.align_items = ui::Align::End;
  OpenRow(ui, "split-heading", s);
  ui.Current().style.align_items = ui::Align::End;
  ui::Style ts;
  ts.min_width = 0;
  ts.shrink = 1;
  ui.Key("t");
  kit.Text(ui, p.Title, TextOptions{.Role = TextHeadline, .Strong = true, .SingleLine = true}, ts);
  if (!p.Subtitle.empty()) {
    ui::Style ss;
    ss.shrink = 0;
    ss.margin = {0, 0, 2, 0};
    ui.Key("s");
    kit.Text(ui, p.Subtitle, TextOptions{.Role = TextCaption, .Tone = ToneSecondary, .SingleLine = true}, ss);
    double a = ui.Animate("sub-a", p.SubtitleMuted ? 0.42 : 1, 140, kEaseOutCubicCurve, true);
    if (a < 0.999) ui.Current().style.opacity = static_cast<float>(a);
  }
  ui.Close();
}

// The row's parts fade while the sidebar drawer opens over them.
void Faded(ui::Ui& ui, std::optional<float> fade) {
  if (fade) ui.Current().style.opacity = *fade;
}

// A search takeover: the search field alone, sliding in, and its close
// button.
void Takeover(const Kit& kit, ui::Ui& ui, const SplitViewProps& p) {
  ui::Style ss;
  ss.grow = 1;
  ss.min_width = 0;
  ss.max_width = 456;
  ss.shrink = 1;
  OpenRow(ui, "split-search", ss);
  bool& started = ui.State<bool>("takeover-anim", false);
  if (!started) {
    started = true;
    ui.JumpChannel("takeover-p", ui.reduced_motion() ? 1 : 0);
  }
  double v = ui.Animate("takeover-p", 1, ui.reduced_motion() ? 0 : 150, kEaseOutCubicCurve);
  if (v < 0.999) {
    ui.Current().style.opacity = static_cast<float>(0.55 + 0.45 * v);
    ui.Current().style.transform.tx = static_cast<float>((1 - v) * 8);
  }
  p.Search();
  ui.Close();
  std::string close = p.SearchCloseLabel.empty() ? "Close search" : p.SearchCloseLabel;
  ui.Key("split-search-close");
  // The close button leaves the keyboard focus where it was (in the
  // search field, typically).
  uint64_t focus = ui.focused();
  ui::ButtonState b = ToolbarIconButton(kit, ui, {.Icon = "dismiss", .Label = close, .Tooltip = close + " (Esc)"});
  if (b.clicked && focus != 0) ui.Focus(focus);
  if (b.activated && p.OnSearchClose) p.OnSearchClose();
}

// What leads the heading: the sidebar toggle, the back button below 760,
// the sidebar's header (the rail's strip) and the caller's title leading.
void Leading(const Kit& kit, ui::Ui& ui, const SplitFrame& f, const ToolbarMetrics& m, bool leading_in_sidebar) {
  const SplitViewProps& p = *f.props;
  if (f.has_rail) f.toggle();
  if (f.back_needed) {
    ui.Key("split-back");
    bool clicked =
        m.Compact
            ? ToolbarIconButton(kit, ui, {.Icon = "back", .Label = p.BackLabel, .Tooltip = p.BackLabel}).activated
            : Button(kit, ui, p.BackLabel, {.Variant = ButtonQuiet, .Size = SizeSmall, .Icon = "back"}).activated;
    if (clicked) *p.DetailOpen = false;
  }
  if (!f.has_rail) {
    if (!leading_in_sidebar) {
      f.toggle();
    } else if (p.SidebarHeader) {
      p.SidebarHeader();
    }
  }
  if (p.TitleLeading) p.TitleLeading();
}

// A centred search after the heading: narrow, it sits at the end with
// the commands; otherwise it is centred between spacers (compact: it
// grows), the commands after it.
void CentredSearch(ui::Ui& ui, const SplitFrame& f, const ToolbarMetrics& m, std::optional<float> fade) {
  const SplitViewProps& p = *f.props;
  if (f.drawer_open) {
    Spacer(ui, "split-spacer", 0);
  } else if (m.Narrow) {
    Spacer(ui, "split-spacer", 4);
    ui::Style tr;
    tr.gap = 4;
    tr.shrink = 0;
    OpenRow(ui, "split-trailing", tr);
    Faded(ui, fade);
    ui::Style ss;
    ss.shrink = 0;
    OpenRow(ui, "split-search", ss);
    p.Search();
    ui.Close();
    if (p.ToolbarLeading) p.ToolbarLeading();
    Commands(ui, p, 4);
    ui.Close();
  } else {
    if (!m.Compact) {
      Spacer(ui, "split-sp-l", 6);
    }
    ui::Style ss;
    ss.width = 456;
    ss.min_width = 0;
    ss.max_width = 456;
    ss.shrink = 1;
    if (m.Compact) ss.grow = 1;
    OpenRow(ui, "split-search", ss);
    Faded(ui, fade);
    p.Search();
    ui.Close();
    if (!m.Compact) {
      Spacer(ui, "split-sp-r", 6);
    }
    ui::Style tr;
    tr.gap = 6;
    tr.shrink = 0;
    OpenRow(ui, "split-trailing", tr);
    Faded(ui, fade);
    if (p.ToolbarLeading) p.ToolbarLeading();
    Commands(ui, p, 6);
    ui.Close();
  }
}

// Without a centred search: the caller's leading controls, the search and
// the commands together at the row's end (none while the drawer is open).
void TrailingGroup(ui::Ui& ui, const SplitFrame& f, std::optional<float> fade) {
  const SplitViewProps& p = *f.props;
  Spacer(ui, "split-spacer", 0);
  if (f.drawer_open || !(p.ToolbarLeading || p.Search || p.Toolbar)) return;
  // The controls keep their sizes when the row runs short (a longer
  // language, the caption buttons): the heading before them gives way, its
  // title cut short. A group that shrank instead would push its controls
  // over whatever follows it.
  ui::Style tr;
  tr.gap = 8;
  tr.shrink = 0;
  OpenRow(ui, "split-trailing", tr);
  Faded(ui, fade);
  if (p.ToolbarLeading) p.ToolbarLeading();
  if (p.Search) {
    ui::Style ss;
    ss.shrink = 1;
    ss.min_width = 32;
    OpenRow(ui, "split-search", ss);
    p.Search();
    ui.Close();
  }
  Commands(ui, p, 6);
  ui.Close();
}

}  // namespace

void splitToolbarRow(const Kit& kit, ui::Ui& ui, const SplitFrame& f) {
  const SplitViewProps& p = *f.props;
  layTokens t = kit.layTok();
  bool leading_in_sidebar = splitLeadingInSidebar(f);
  float leading_w = 0;
  if (!leading_in_sidebar) leading_w = p.HostLeadingWidth > 0 ? p.HostLeadingWidth : (p.ToolbarLeadingControls ? 144.f : 0.f);
  float trailing_w = p.HostTrailingWidth > 0 ? p.HostTrailingWidth : (p.ToolbarTrailing ? 144.f : 0.f);
  ToolbarMetrics m =
      ToolbarLayoutWithHost(ui, p.ContentScale, f.has_rail ? 0 : f.sidebar_target, leading_w, trailing_w);
  bool takeover = p.SearchCentered && p.Search && p.SearchTakeover && !f.drawer_open;
  bool leading_here = p.ToolbarLeadingControls && !leading_in_sidebar;
  float pad_left = leading_here ? 8 : (takeover ? 12 : 16);
  float pad_right = p.ToolbarTrailing ? 8 : 16;
  std::optional<float> fade;
  if (f.q > 0) fade = static_cast<float>(std::max(0.0, 1 - 1.4 * f.q));

  ui::Style row;
  row.height = 52;
  row.shrink = 0;
  row.gap = m.Compact ? 6 : 8;
  row.padding = {0, pad_right, 0, pad_left};
  row.background = f.has_rail ? chromeColor(kit) : t.View;
  if (!f.rail_shown) row.shadows.push_back({0, -1, 0, 0, t.Border, true});
  OpenRow(ui, "split-toolbar", row);
  ui.Current().role = "toolbar";
  ui.Current().label = p.ToolbarLabel.empty() ? p.Title : p.ToolbarLabel;

  if (leading_here) {
    ui::Style lc;
    lc.shrink = 0;
    OpenRow(ui, "split-host-leading-controls", lc);
    p.ToolbarLeadingControls();
    ui.Close();
    HostSeparator(kit, ui, "split-host-leading-sep");
  }

  if (takeover) {
    Takeover(kit, ui, p);
  } else {
    Leading(kit, ui, f, m, leading_in_sidebar);
    Heading(kit, ui, p, m);
    if (p.SearchCentered && p.Search) {
      CentredSearch(ui, f, m, fade);
    } else {
      TrailingGroup(ui, f, fade);
    }
  }
  if (p.ToolbarTrailing) {
    HostSeparator(kit, ui, "split-host-sep");
    ui::Style hc;
    hc.shrink = 0;
    OpenRow(ui, "split-host-controls", hc);
    p.ToolbarTrailing();
    ui.Close();
  }
  ui.Key("toolbar-progress");
  TopHairlineProgress(kit, ui, p.ToolbarLoading);
  ui.Close();
}

}  // namespace kivo::desktopkit
