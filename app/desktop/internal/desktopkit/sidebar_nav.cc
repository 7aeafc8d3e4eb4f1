/*
 * Builds the sidebar: scrolling sections of rows, then an optional announcement, the host's own
 * content and a footer, or the compact rail in place of all that. A pass starts by resetting the
 * states; rows, buttons and keys then report picks and commands to them, and at the end any such
 * outcome asks for another frame. Long sections build only the rows near the viewport, placed by
 * where the list lay in the last frame. The fills, status colours and key handling here also serve
 * the rail.
 */
#include "app/desktop/internal/desktopkit/sidebar_nav.h"

#include <algorithm>
#include <string>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/shell_internal.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/menu.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopkit {
namespace {

constexpr NavMetrics kNav;

// A row of its fixed height, or with `wrap` one that grows from it as its
// text takes further lines, `pad` above and below.
ui::Style wrapRow(ui::Style s, bool wrap, float pad) {
  // The height must be set before the call, since it becomes the minimum: a heading of 24 that
  // wraps gets a minimum of 24 and an automatic height.
  if (!wrap) return s;
  s.min_height = s.height;
  s.height = ui::kAuto;
  s.padding.top = s.padding.bottom = pad;
  return s;
}

// A pill with white figures in a tone colour (entry rows and footer
// buttons share it).
void Badge(const Kit& kit, ui::Ui& ui, std::string_view text, int tone, bool absolute) {
  ui::Style s = parts::Pill(18, 5);
  // Tone 0 would give the muted text colour in navStatusColor, so a badge without a tone takes the
  // error colour, 4.
  s.background = navStatusColor(kit, tone == 0 ? 4 : tone);
  if (absolute) {
    // Out of the row's layout, the badge lies over the button's corner and the icon stays centred.
    s.absolute = true;
    s.top = 2;
    s.right = 4;
  }
  ui.Key("badge");
  ui.Open(ui::Kind::Box, s);
  ui.Current().role = "presentation";
  ui.Current().pass_through = absolute;
  ui::TextStyle ts;
  ts.family = std::string(revorir::kFontFamily);
  ts.size = 11;
  ts.weight = 600;
  // Figures of equal width, so the pill keeps its width when one digit replaces another.
  ts.features = "tnum";
  ts.color = ui::Color::Rgba(255, 255, 255);
  ts.single_line = true;
  ui.Key("t");
  ui.Text(std::string(text), ts);
  ui.Close();
}

// A corner radius of 3.5, half the side of 7, makes the box a circle, and shrink 0 keeps it round
// in a tight row. With `absolute` it leaves the layout and sits in the top right corner of its
// button. The caller names the key.
void Dot(const Kit& kit, ui::Ui& ui, int tone, const char* key, bool absolute) {
  ui::Style s;
  s.width = 7;
  s.height = 7;
  s.radius = ui::Corners::All(3.5f);
  s.shrink = 0;
  s.background = navStatusColor(kit, tone);
  if (absolute) {
    s.absolute = true;
    s.top = 6;
    s.right = 6;
  }
  ui.Key(key);
  ui.Open(ui::Kind::Box, s);
  ui.Current().role = "presentation";
  ui.Current().pass_through = absolute;
  ui.Close();
}

// The small icon button of a section heading; returns whether clicked.
bool SectionAction(const Kit& kit, ui::Ui& ui, std::string_view label, std::string_view icon) {
  ui::ButtonState b = ui::ButtonBase(ui, parts::IconButtonBox(24, 6), "button", false);
  ui::Element& e = ui.Current();
  e.label = std::string(label);
  e.tooltip = std::string(label);
  e.focus_ring_color = kit.Color("border-focus-ring");
  e.focus_ring_offset = 2;
  ui::Color ic = kit.Color("foreground-icon-secondary");
  // Settled before kit.Icon runs, since the icon is given its colour as an argument.
  if (b.hovered) {
    e.style.background = navHoverFill(kit);
    ic = kit.Color("foreground-icon-primary");
  }
  kit.Icon(ui, icon, 14, ic);
  ui.Current().role = "presentation";
  ui.Close();
  WithTooltip(kit, ui, b, label);
  return b.activated;
}

// A section of up to this many rows is built whole; a longer one builds
// the rows that meet the sidebar's scroll viewport, this much more above
// and below it, and keeps the others' room (every row has a fixed height).
constexpr size_t kWholeNavSection = 40;
constexpr float kNavOverscan = 160;

// The part of the sections' scroll content in view this frame, and where
// the content lay on the screen last frame.
struct navViewport {
  float from = 0, to = 0;       // content offsets, overscan included
  float screenTop = 0;          // the scroll box's top last frame
  float lastScroll = 0;         // its scroll offset last frame
  // False until the scroll box has bounds; sections then build all their rows.
  bool known = false;
};

// SidebarNavEntry lays a row out with this height and Section adds it up for the rows it leaves
// out. The two must agree, or the content would change its length as rows come and go.
float navRowHeight(const SidebarNavItem& it) { return it.Accent ? 34 : kNav.RowHeight; }
// A short section is built whole; so is one with a row whose label wraps,
// since its height is known only after layout.
bool builtWhole(const SidebarNavSection& sec) {
  // A section of exactly 40 rows is still built whole; 41 is the first size that may leave rows
  // out. The search for a wrapping label runs only for those longer sections.
  return sec.Items.size() <= kWholeNavSection ||
         std::any_of(sec.Items.begin(), sec.Items.end(), [](const SidebarNavItem& it) { return it.Wrap; });
}

// Builds one section inside the open scroll box: divider, heading, then the rows or the
// placeholder, then the More button. Clicks are reported to `st`, which may be the section's own
// state. `fallback` names the list for a section without a title, and `view` decides which rows of
// a long list are built.
void Section(const Kit& kit, ui::Ui& ui, NavState* st, std::string_view fallback, const SidebarNavSection& sec,
             const navViewport& view) {
  ui::Style col;
  col.gap = 2;
  col.shrink = 0;
  ui.Key(sec.ID);
  ui.Open(ui::Kind::Box, col);
  if (sec.Separator) {
    ui::Style sep;
    sep.height = 1;
    sep.shrink = 0;
    sep.background = kit.Color("separator-border");
    sep.margin = {2, kNav.PadX, 6, kNav.PadX};
    ui.Key("sep");
    ui.Open(ui::Kind::Box, sep);
    ui.Close();
  }
  if (!sec.Title.empty() || sec.Action || sec.Collapse) {
    ui::Style head;
    head.axis = ui::Axis::Row;
    head.align_items = ui::Align::Center;
    head.height = 24;
    head.gap = 4;
    head.padding = {0, (sec.Action || sec.Collapse) ? 4.f : kNav.PadX, 0, kNav.PadX};
    ui.Key("head");
    ui.Open(ui::Kind::Box, wrapRow(head, sec.WrapTitle, 0));
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    ui.Key("title");
    // Built even when the title is empty: its grow is what pushes the count and the buttons to the
    // right end of the heading.
    ui.Text(sec.Title, navTextStyle("caption-2-semibold", kit.Color("text-tertiary"), sec.WrapTitle), grow);
    ui.Current().role = "heading";
    ui.Current().value = "2";  // the heading level
    if (!sec.Count.empty()) {
      ui::TextStyle ts = navTextStyle("caption-1-regular", kit.Color("text-tertiary"));
      ts.size = 11;
      ts.weight = 500;
      ts.features = "tnum";
      ui::Style ns;
      ns.shrink = 0;
      ui.Key("count");
      ui.Text(sec.Count, ts, ns);
      ui.Current().role = "presentation";
    }
    if (sec.Collapse) {
      ui.Key("collapse");
      if (SectionAction(kit, ui, sec.Collapse->Label, sec.Collapse->Collapsed ? "chevronRight" : "chevronDown")) {
        // The click is only reported. Whether the section is collapsed comes from the props, so
        // the code below still follows the value passed in for this frame.
        st->command(NavCollapseToggle, sec.ID);
      }
    }
    if (sec.Action) {
      ui.Key("action");
      if (SectionAction(kit, ui, sec.Action->Label, sec.Action->Icon)) st->command(NavSectionAction, sec.ID);
    }
    ui.Close();
  }
  // A collapsed section ends after its heading, without rows, placeholder or More button. The
  // column opened above has to be closed before returning.
  if (sec.Collapse && sec.Collapse->Collapsed) {
    ui.Close();
    return;
  }
  if (!sec.Items.empty()) {
    ui::Style items;
    items.gap = 2;
    ui.Key("items");
    const ui::Interaction list = ui.Open(ui::Kind::Box, items);
    ui.Current().role = "list";
    ui.Current().label = sec.Title.empty() ? std::string(fallback) : sec.Title;
    // A row that has the focus, or will get it by Tab, must exist: while
    // the focus is in the list every row is built.
    if (!view.known || builtWhole(sec) || list.bounds.Empty() || list.focus_within) {
      for (const SidebarNavItem& it : sec.Items) SidebarNavEntry(kit, ui, st, it);
    } else {
      // The list's bounds were measured under last frame's scroll, so that offset is added back
      // and not the current one. With the list at 150 on screen, the scroll box at 100 and a last
      // offset of 400, the list starts at 450 in the content.
      float y = list.bounds.y - view.screenTop + view.lastScroll;  // the list's top in the content
      auto shown = [&](size_t k, float top) {
        const SidebarNavItem& it = sec.Items[k];
        // The selected row is built wherever it lies. Other rows must overlap the view: with
        // `from` at 290, a row of 34 at 250 ends at 284 and is left out; with `from` at 280 it is
        // built.
        return st->Value == it.ID || (top + navRowHeight(it) > view.from && top < view.to);
      };
      size_t k = 0;
      while (k < sec.Items.size()) {
        if (shown(k, y)) {
          SidebarNavEntry(kit, ui, st, sec.Items[k]);
          y += navRowHeight(sec.Items[k]) + items.gap;
          ++k;
          continue;
        }
        // A run of rows left out: one box of their room, the gaps between
        // them included (the column puts its own gap after the box).
        const size_t first = k;
        float room = 0;
        while (k < sec.Items.size() && !shown(k, y + room)) room += navRowHeight(sec.Items[k++]) + items.gap;
        ui::Style gap;
        // Three rows of 34 add up to a room of 108, gaps included. The box is 106 high and the
        // column's own gap of 2 makes up the rest, so the next row starts where it would with all
        // rows built.
        gap.height = room - items.gap;
        gap.shrink = 0;
        // The leading control character keeps this key apart from ordinary row IDs in the same
        // list. The first index tells runs apart: one above the selected row and one below it get
        // different keys.
        parts::Decoration(ui, "\x01" "rows-" + std::to_string(first), gap);
        y += room;
      }
    }
    ui.Close();
  } else if (sec.Placeholder) {
    ui::Style ph;
    ph.gap = 6;
    ph.padding = ui::Edges::XY(8, 4);
    ph.align_items = ui::Align::Start;
    ui.Key("placeholder");
    ui.Open(ui::Kind::Box, ph);
    if (!sec.Placeholder->Text.empty()) {
      kit.Text(ui, sec.Placeholder->Text, TextOptions{.Role = TextCaption, .Tone = ToneSecondary});
    }
    if (const NavAction* a = sec.Placeholder->Action) {
      ui.Key("ph");
      if (Button(kit, ui, a->Label, {.Variant = ButtonQuiet, .Size = SizeSmall, .Icon = a->Icon}).activated) {
        st->command(NavPlaceholderAction, sec.ID);
      }
    }
    ui.Close();
  }
  if (sec.More) {
    ui::Style m;
    m.axis = ui::Axis::Row;
    m.height = 26;
    m.shrink = 0;
    m.justify = ui::Align::Start;
    m.align_items = ui::Align::Center;
    m.gap = 4;
    // The left padding adds up a row's padding, icon and gap, so this label starts in line with
    // the labels of the rows above.
    m.padding = {0, 8, 0, kNav.PadX + kNav.IconSize + kNav.Gap};
    m.radius = ui::Corners::All(kNav.Radius);
    ui.Key("more");
    ui::ButtonState b = ui::ButtonBase(ui, m, "button", false);
    ui::Element& e = ui.Current();
    e.label = sec.More->Label;
    e.focus_ring_color = kit.Color("border-focus-ring");
    e.focus_ring_offset = -3;
    ui::Color c = kit.Color("text-secondary");
    if (b.hovered) {
      e.style.background = navHoverFill(kit);
      c = kit.Color("text-primary");
    }
    ui.Text(sec.More->Label, navTextStyle("caption-1-medium", c));
    ui.Key("chev");
    kit.Icon(ui, "chevronRight", 12, c);
    ui.Current().role = "presentation";
    ui.Close();
    if (b.activated) st->command(NavMore, sec.ID);
  }
  ui.Close();
}

// Draws a footer item in one of two forms. With `row` it is an icon button in a card, and its name
// moves to the tooltip; otherwise it is a full row with its label. For the label "Inbox", badge
// "3" and hint "F2", the name is "Inbox, 3" and the tooltip "Inbox, 3 (F2)".
void FooterButton(const Kit& kit, ui::Ui& ui, NavState* st, bool row, const SidebarNavItem& it) {
  std::string name = it.Badge.empty() ? it.Label : it.Label + ", " + it.Badge;
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Start;
  s.gap = kNav.Gap;
  s.padding = ui::Edges::XY(kNav.PadX, 0);
  s.height = kNav.RowHeight;
  s.shrink = 0;
  s.radius = ui::Corners::All(kNav.Radius);
  float icon_size = kNav.IconSize;
  ui::Color icon_c = kit.Color("foreground-icon-secondary");
  ui::Color text_c = kit.Color("text-secondary");
  ui::Color hover = navHoverFill(kit);
  std::string tip;
  if (row) {
    tip = it.ShortcutHint.empty() ? name : name + " (" + it.ShortcutHint + ")";
    s.justify = ui::Align::Center;
    s.height = 36;
    s.padding = {};
    s.grow = 1;
    s.width = 0;  // basis 0: the card's buttons share its width equally
    s.min_width = 0;
    icon_c = kit.Color("text-secondary");
    hover = kit.Color("background-primary-hover");
    icon_size = 20;
  }
  ui.Key(it.ID);
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui::Element& e = ui.Current();
  e.label = name;
  e.tooltip = tip;
  e.focus_ring_color = kit.Color("border-focus-ring");
  e.focus_ring_offset = -3;
  bool pressed = row && (b.pressed || b.space_held);
  std::string_view type = "body-2-regular";
  // The first match wins. A press shows only in the card form. An Active item in the column form
  // keeps its own colours under the pointer and gains just the background; in the card form Active
  // has no effect, and hover decides.
  if (pressed) {
    e.style.background = scaleAlpha(kit.Color("accent-500"), 0.12);
    icon_c = kit.Color("foreground-icon-primary");
  } else if (it.Active && !row) {
    text_c = kit.Color("text-primary");
    icon_c = kit.Color(kit.Dark ? "accent-400" : "accent-600");
    if (b.hovered) e.style.background = hover;
    type = "body-2-medium";
  } else if (b.hovered) {
    e.style.background = hover;
    icon_c = kit.Color("foreground-icon-primary");
    text_c = kit.Color("text-primary");
  }
  if (!it.Icon.empty()) {
    ui.Key("icon");
    kit.Icon(ui, it.Icon, icon_size, icon_c);
    ui.Current().role = "presentation";
  }
  if (!row) {
    ui::Style grow;
    grow.grow = 1;
    grow.min_width = 0;
    ui.Text(it.Label, navTextStyle(type, text_c), grow);
  }
  if (!it.Badge.empty()) {
    // `row` is passed as `absolute`: in the card the badge lies over the button's corner, in the
    // column it follows the label. A badge takes precedence over an indicator.
    Badge(kit, ui, it.Badge, it.BadgeTone, row);
  } else if (it.Indicator) {
    Dot(kit, ui, *it.Indicator, "ind", row);
  }
  if (!row && !it.ShortcutHint.empty()) {
    ui::Style ns;
    ns.shrink = 0;
    ui.Text(it.ShortcutHint, navTextStyle("caption-1-regular", kit.Color("text-tertiary")), ns);
    ui.Current().role = "presentation";
  }
  ui.Close();
  if (row) WithTooltip(kit, ui, b, tip);
  if (b.activated) st->pick(it.ID);
}

// A section without a State of its own belongs to the main one. navKeyList uses this to keep the
// arrow keys out of sections that hold a separate selection.
bool OnState(const NavState* state, const SidebarNavSection& sec) { return !sec.State || sec.State == state; }

}  // namespace

// In dark mode this is the text colour with its alpha scaled by 0.095, about twice the 0.045 of
// the hover fill, so a selected row stands out more than a hovered one.
ui::Color navSelectedFill(const Kit& kit) {
  return kit.Dark ? scaleAlpha(kit.Color("text-primary"), 0.095) : kit.Color("background-primary-default");
}
ui::Color navHoverFill(const Kit& kit) {
  return kit.Dark ? scaleAlpha(kit.Color("text-primary"), 0.045) : kit.Color("background-secondary-hover");
}
// Tone 0 and any number outside 1 to 4 give the tertiary text colour. Callers that want something
// else for 0, such as Badge, handle it before they call.
ui::Color navStatusColor(const Kit& kit, int tone) {
  switch (tone) {
    case 1:
      return kit.Color("notification-success-foreground");
    case 2:
      return kit.Color("accent-500");
    case 3:
      return kit.Color("status-yellow-text");
    case 4:
      return kit.Color("text-error-primary");
    default:
      return kit.Color("text-tertiary");
  }
}

// Gives the index to move to, or -1 for an empty list or another key. The ends hold and do not
// wrap: with 5 entries, ArrowDown from 4 stays at 4. With nothing selected, given as a negative
// `current`, both arrows go to the first entry.
int navTarget(std::string_view key, int current, int n) {
  if (n <= 0) return -1;
  int last = n - 1;
  if (key == "ArrowDown") return current < 0 ? 0 : std::min(current + 1, last);
  if (key == "ArrowUp") return current < 0 ? 0 : std::max(current - 1, 0);
  if (key == "Home") return 0;
  if (key == "End") return last;
  return -1;
}

// Moves the selection by key while the focus is inside `who`. It acts on one key a call, and
// `current` stays -1 when the state's value is not among the IDs.
void navKeys(ui::Ui& ui, const ui::Interaction& who, NavState* state, const std::vector<std::string>& ids) {
  if (ids.empty() || !who.focus_within) return;
  int current = -1;
  // Searched from the end, so a repeated ID counts at its last place: with a, b, a and the value
  // a, `current` is 2 and ArrowUp goes to b.
  for (int i = static_cast<int>(ids.size()) - 1; i >= 0; --i) {
    if (ids[static_cast<size_t>(i)] == state->Value) {
      current = i;
      break;
    }
  }
  for (const char* key : {"ArrowDown", "ArrowUp", "Home", "End"}) {
    if (!ui.Shortcut(key)) continue;
    int target = navTarget(key, current, static_cast<int>(ids.size()));
    // The index is valid here: the list is not empty and the key is one of the four that navTarget
    // knows. At either end the target can be the current entry, which is then picked again.
    state->pick(ids[static_cast<size_t>(target)]);
    return;
  }
}

// Lists the IDs the keys step through, sections first and then the footer. Collapsed sections are
// skipped, so the selection does not move to a hidden row. It reads the props and not the built
// elements, so rows left out of a long list can still be reached.
std::vector<std::string> navKeyList(const NavState* state, const SidebarNavProps& props) {
  std::vector<std::string> ids;
  for (const SidebarNavSection& sec : props.Sections) {
    if (!OnState(state, sec) || (sec.Collapse && sec.Collapse->Collapsed)) continue;
    for (const SidebarNavItem& it : sec.Items) ids.push_back(it.ID);
  }
  for (const SidebarNavItem& it : props.Footer) ids.push_back(it.ID);
  return ids;
}

// Draws a row as a leading visual, the label, at most one of badge, status icon and indicator,
// then the count and the shortcut hint. The selection is read once at the top and the click
// reported after the row is closed, so the whole row has one look even in the frame that picks it.
ui::Interaction SidebarNavEntry(const Kit& kit, ui::Ui& ui, NavState* state, const SidebarNavItem& item) {
  bool selected = state->Value == item.ID;
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.align_items = ui::Align::Center;
  s.gap = kNav.Gap;
  s.padding = ui::Edges::XY(kNav.PadX, 0);
  s.height = navRowHeight(item);
  // Comes after the height is set, since wrapRow turns it into the minimum: a wrapping accent row
  // gets at least 34, with 5 above and below its text.
  s = wrapRow(s, item.Wrap, 5);
  s.shrink = 0;
  s.radius = ui::Corners::All(kNav.Radius);
  ui.Key(item.ID);
  ui::ButtonState b = ui::ButtonBase(ui, s, "listitem", false);
  ui::Element& e = ui.Current();
  e.label = item.Count.empty() ? item.Label : item.Label + ", " + item.Count;
  e.selected = selected;
  e.focus_ring_color = kit.Color("border-focus-ring");
  e.focus_ring_offset = -3;
  // Muted sets only the starting colour; both selected styles below replace it.
  ui::Color text_c = kit.Color(item.Muted ? "text-secondary" : "text-primary");
  ui::Color icon_c = kit.Color("foreground-icon-secondary");
  // Selection is tested before hover, so the pointer does not change a selected row. Accent alone
  // has no colour effect here until the row is selected.
  if (selected && item.Accent) {
    if (kit.Dark) {
      e.style.background = scaleAlpha(kit.Color("accent-500"), 0.14);
      e.style.border_color = scaleAlpha(kit.Color("accent-400"), 0.35);
      text_c = icon_c = kit.Color("accent-400");
    } else {
      e.style.background = kit.Color("accent-50");
      e.style.border_color = kit.Color("accent-200");
      text_c = kit.Color("accent-600");
      icon_c = kit.Color("accent-500");
    }
    e.style.border_width = 1;
  } else if (selected) {
    e.style.background = navSelectedFill(kit);
    text_c = kit.Color("text-primary");
    if (kit.Dark) {
      icon_c = kit.Color("accent-400");
    } else {
      e.style.border_width = 1;
      e.style.border_color = kit.Color("separator-border");
      e.style.shadows.push_back({0, 1, 2, 0, kit.Color("sidebar-selection-shadow"), false});
      icon_c = kit.Color("accent-600");
    }
  } else if (b.hovered) {
    e.style.background = navHoverFill(kit);
    icon_c = kit.Color("foreground-icon-primary");
  }
  ui::Color aside = kit.Color("text-secondary");
  std::string_view aside_type = selected ? "caption-1-medium" : "caption-1-regular";
  // Leading visual: the first that applies.
  if (item.Leading) {
    // The callback builds straight into the open row. It must close what it opens, or the label
    // would end up inside its element.
    item.Leading();
  } else if (item.Status || !item.Swatch.empty()) {
    // The holder is as wide as an icon although the dot is only 7 or 8, so labels line up between
    // rows with dots and rows with icons.
    ui::Style holder;
    holder.axis = ui::Axis::Row;
    holder.width = kNav.IconSize;
    holder.height = kNav.IconSize;
    holder.align_items = ui::Align::Center;
    holder.justify = ui::Align::Center;
    holder.shrink = 0;
    ui.Open(ui::Kind::Box, holder);
    ui::Style dot;
    if (item.Status) {
      dot.width = dot.height = 7;
      dot.radius = ui::Corners::All(3.5f);
      dot.background = navStatusColor(kit, *item.Status);
    } else {
      dot.width = dot.height = 8;
      dot.radius = ui::Corners::All(4);
      dot.background = SwatchColor(kit, item.Swatch);
    }
    ui.Open(ui::Kind::Box, dot);
    ui.Close();
    ui.Close();
  } else if (!item.Icon.empty()) {
    ui.Key("icon");
    kit.Icon(ui, item.Icon, kNav.IconSize, icon_c);
    // An unlabelled icon counts as decoration; one with a label becomes an image with a name and
    // tooltip of its own.
    if (item.IconLabel.empty()) {
      ui.Current().role = "presentation";
    } else {
      ui.Current().role = "img";
      ui.Current().label = item.IconLabel;
      ui.Current().tooltip = item.IconLabel;
    }
  }
  // The label gives way first in a narrow sidebar: its minimum width is 0, while the count and the
  // hint do not shrink.
  ui::Style grow;
  grow.grow = 1;
  grow.min_width = 0;
  ui.Key("label");
  ui.Text(item.Label, navTextStyle(selected ? "body-2-medium" : "body-2-regular", text_c, item.Wrap), grow);
  if (!item.Badge.empty()) {
    Badge(kit, ui, item.Badge, item.BadgeTone, false);
  } else if (item.StatusIcon) {
    ui::Style si;
    si.axis = ui::Axis::Row;
    si.width = 16;
    si.height = 24;
    si.align_items = ui::Align::Center;
    si.justify = ui::Align::Center;
    si.shrink = 0;
    ui.Key("status-icon");
    ui.Open(ui::Kind::Box, si);
    ui.Current().role = "img";
    ui.Current().label = item.StatusIcon->Label;
    ui.Current().tooltip = item.StatusIcon->Label;
    // Tone 0 takes the plain icon colour here, not the tertiary text colour navStatusColor would
    // give.
    kit.Icon(ui, item.StatusIcon->Icon, 12,
             item.StatusIcon->Tone == 0 ? kit.Color("foreground-icon-secondary")
                                        : navStatusColor(kit, item.StatusIcon->Tone));
    ui.Current().role = "presentation";
    ui.Close();
  } else if (item.Indicator) {
    Dot(kit, ui, *item.Indicator, "ind", false);
  }
  ui::Style ns;
  ns.shrink = 0;
  if (!item.Count.empty()) {
    ui.Key("count");
    ui.Text(item.Count, navTextStyle(aside_type, aside), ns);
    ui.Current().role = "presentation";
  }
  if (!item.ShortcutHint.empty()) {
    ui.Key("hint");
    ui.Text(item.ShortcutHint, navTextStyle(aside_type, aside), ns);
    ui.Current().role = "presentation";
  }
  ui.Close();
  if (b.activated) state->pick(item.ID);
  return b;
}

namespace {

// Picks and commands land while the rows are built, after some of them
// were drawn with the old selection: one more frame shows the new one
// without waiting for the next input.
void RedrawAfterOutcomes(ui::Ui& ui, const NavState* state, const SidebarNavProps& props) {
  // This relies on SidebarNav having reset the states at the start of the pass. An outcome left
  // over from an earlier frame would otherwise ask for one redraw after another.
  bool acted = state->Changed() || state->Command().first != NavNone;
  for (const SidebarNavSection& sec : props.Sections) {
    if (sec.State) acted = acted || sec.State->Changed() || sec.State->Command().first != NavNone;
  }
  if (acted) ui.RequestRedraw();
}

}  // namespace

// Builds the whole sidebar into the element now open and returns the index of its outer element,
// in the compact form that of the rail. Picks and commands made during the call are left in the
// states for the caller to read afterwards.
int SidebarNav(const Kit& kit, ui::Ui& ui, NavState* state, const SidebarNavProps& props) {
  // All resets happen before the first row is built; one made later could wipe a pick that an
  // earlier section had just reported.
  state->reset();
  for (const SidebarNavSection& sec : props.Sections) {
    if (sec.State && sec.State != state) sec.State->reset();
  }
  if (props.Compact) {
    int rail = SidebarNavCompact(kit, ui, state, props);
    RedrawAfterOutcomes(ui, state, props);
    return rail;
  }

  // The navigation fills the column it is put in, so its scrolling rows
  // get that height: a scroll container shorter than its rows draws them
  // but takes no press below its own edge.
  ui::Style nav;
  nav.grow = 1;
  nav.min_height = 0;
  nav.padding = {4, 0, 4, 4};
  ui::Interaction in = ui.Open(ui::Kind::Box, nav);
  int index = ui.CurrentIndex();
  ui.Current().role = "navigation";
  ui.Current().label = props.Label;

  ui::Style scroll;
  scroll.grow = 1;
  scroll.min_height = 0;
  scroll.gap = 14;
  // The outer box has no padding on the right, so the scroll box reaches that edge and keeps the
  // 12 of space inside itself. The parts below repeat the 12 to line up with the rows.
  scroll.padding = {0, 12, 0, 0};
  ui.Key("sections");
  const ui::Interaction scrolled = Scroll(kit, ui, scroll);
  navViewport view;
  {
    // Kept from frame to frame. The measured bounds belong to the last offset while the range to
    // build follows the present one, so both are needed, and `last` is overwritten only after it
    // has been copied into the view.
    float& last = ui.State<float>("nav-scroll-last", 0);
    const float now = ui.Current().scroll_y;
    if (!scrolled.bounds.Empty()) {
      view.known = true;
      view.screenTop = scrolled.bounds.y;
      view.lastScroll = last;
      // With an offset of 300 and a box 500 high, the range runs from 140 to 960. It may start
      // below 0 near the top, which does no harm as it is only compared with row positions.
      view.from = now - kNavOverscan;
      view.to = now + scrolled.bounds.h + kNavOverscan;
    }
    last = now;
  }
  for (const SidebarNavSection& sec : props.Sections) {
    // A section with its own State reports there, so its selection is independent of the main one.
    Section(kit, ui, sec.State ? sec.State : state, props.Label, sec, view);
  }
  ui.Close();

  if (props.Announcement) {
    ui::Style slot;
    slot.shrink = 0;
    slot.padding = {0, 12, 0, 0};
    ui.Key("announcement-slot");
    ui.Open(ui::Kind::Box, slot);
    NavAnnouncement a = props.Announcement();
    // The margin goes on the announcement's own element and only when it is shown. The slot has no
    // padding above or below, so a hidden announcement leaves no gap.
    if (a.shown && a.element >= 0) ui.ElementAt(a.element).style.margin = {8, 0, 4, 0};
    ui.Close();
  }
  // Both lines can appear in the same frame, so each call brings its own key.
  auto hairline = [&](const char* key) {
    ui::Style sep;
    sep.height = 1;
    sep.shrink = 0;
    sep.background = kit.Color("separator-border");
    sep.margin = {6, 12, 6, 0};
    ui.Key(key);
    ui.Open(ui::Kind::Box, sep);
    ui.Close();
  };
  if (props.FooterContent) {
    hairline("footer-sep");
    ui::Style fc;
    fc.shrink = 0;
    fc.padding = {0, 12, 4, 0};
    ui.Key("footer-content");
    ui.Open(ui::Kind::Box, fc);
    // The host builds its elements into the box opened above and has to leave that box open for
    // the Close that follows.
    props.FooterContent();
    ui.Close();
  }
  if (!props.Footer.empty()) {
    ui::Style f;
    f.shrink = 0;
    if (props.FooterRow) {
      f.axis = ui::Axis::Row;
      f.margin = {8, 12, 4, 0};
      f.padding = ui::Edges::All(4);
      f.gap = 4;
      f.radius = ui::Corners::All(12);
      f.background = kit.Color("background-primary-default");
      f.border_width = 1;
      f.border_color = kit.Color("border-button-default");
    } else {
      // Built before the footer box is opened, so the line lies above the footer and not inside
      // it. The card form has a border and needs no line.
      hairline("footer-line");
      f.gap = 2;
      f.padding = {0, 12, 0, 0};
    }
    ui.Key("footer");
    ui.Open(ui::Kind::Box, f);
    for (const SidebarNavItem& it : props.Footer) FooterButton(kit, ui, state, props.FooterRow, it);
    ui.Close();
  }
  // These keys move the main selection and can go on into the footer.
  navKeys(ui, in, state, navKeyList(state, props));
  ui.Close();
  // Comes after navKeys, so a pick made by key also gets its extra frame.
  RedrawAfterOutcomes(ui, state, props);
  return index;
}

}  // namespace kivo::desktopkit
