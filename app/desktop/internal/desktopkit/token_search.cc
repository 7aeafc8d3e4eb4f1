#include "app/desktop/internal/desktopkit/token_search.h"

#include <algorithm>
#include <string>

#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/search_trigger.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/popover.h"

namespace kivo::desktopkit {
namespace {

float Measure(ui::Ui& ui, const std::string& text, float size, int weight) {
  ui::TextStyle ts;
  ts.family = "RevorIR Inter";
  ts.size = size;
  ts.weight = weight;
  ts.single_line = true;
  return ui.text().Layout(text, {}, ts, ui::kNone)->width();
}

float TokensWidth(ui::Ui& ui, const std::vector<SearchFieldToken>& tokens, float size, float gap) {
  float w = 0;
  for (const SearchFieldToken& t : tokens) {
    w += Measure(ui, t.Value, size, 600) + gap + 2;
    if (!t.Field.empty()) w += Measure(ui, t.Field, size, 400) + 4;
    // The chip's paddings, gap and remove button: 9 + 4 + 18 + 3, or 9 + 9.
    w += t.RemoveLabel.empty() ? 18 : 34;
  }
  return w;
}

// The collapsed look: the trigger alone.
TokenSearchFieldResult Collapsed(const Kit& kit, ui::Ui& ui, const TokenSearchFieldProps& p) {
  bool text = p.Value && !p.Value->empty();
  bool query = text || !p.Tokens.empty();
  searchTriggerSpec s;
  s.Label = p.Label;
  s.Count = p.FilterCount + (text ? 1 : 0);
  s.Active = query || s.Count > 0;
  s.Tooltip = s.Active && !p.ActiveTooltip.empty() ? p.ActiveTooltip : p.Label;
  if (!s.Tooltip.empty() && !p.ShortcutHint.empty()) s.Tooltip += " (" + p.ShortcutHint + ")";
  s.Loading = p.Loading;
  s.Disabled = p.Disabled;
  s.ReturnFocus = p.ReturnFocus;
  s.OnExpand = p.OnExpand;
  TokenSearchFieldResult r;
  r.Element = searchTrigger(kit, ui, s);
  return r;
}

}  // namespace

std::vector<SearchFieldToken> fitSearchTokens(const Kit&, ui::Ui& ui, const std::vector<SearchFieldToken>& tokens,
                                              float available, float gap) {
  float size = revorir::Typography("caption-1-medium").Size;
  if (available >= TokensWidth(ui, tokens, size, gap)) return tokens;
  if (available <= 0) return {};
  std::vector<SearchFieldToken> compact = tokens;
  for (SearchFieldToken& t : compact) {
    t.Field.clear();
    if (t.Kind == 2) t.Value = "@" + t.Value;
  }
  if (available >= TokensWidth(ui, compact, size, gap)) return compact;
  return {};
}

TokenSearchFieldResult TokenSearchField(const Kit& kit, ui::Ui& ui, const TokenSearchFieldProps& p) {
  if (p.Unified && p.Collapsed) return Collapsed(kit, ui, p);
  TokenSearchFieldResult r;
  const bool unified = p.Unified;
  const bool disclosure = p.Toolbar && !p.Unified;
  const bool text_present = p.Value && !p.Value->empty();
  const bool query = text_present || !p.Tokens.empty();
  fldPal pal = FieldPalette(kit);
  if (p.Toolbar) {
    const revorir::Metrics& m = revorir::Geometry("input", "small");
    pal.h = m.Height;
    pal.radius = m.Radius;
    pal.padX = m.PaddingX;
  }

  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_items = ui::Align::Center;
  row.gap = 6;
  row.padding = ui::Edges::XY(pal.padX, 0);
  row.min_width = 220;
  r.Element = ui.Open(ui::Kind::Box, row);
  const int row_index = ui.CurrentIndex();
  // A null Value still needs a string for the input to edit; the row keeps
  // one so typing shows, and nothing reaches the caller.
  std::string* value = p.Value ? p.Value : &ui.State<std::string>("desktopkit.text");

  float gap = 6, start_pad = 10, d = 460;
  searchDisclosureState scratch;
  searchDisclosureState* ds = &scratch;
  std::vector<SearchFieldToken> shown = p.Tokens, hidden;
  if (unified) {
    ds = &ui.State<searchDisclosureState>("unified-focus");
    if (!p.Disabled && !p.ExternalShortcut && ui.Shortcut("Ctrl+F")) {
      ds->Request = true;
      if (p.FilterOpen) *p.FilterOpen = false;
    }
    gap = p.Compact ? 5 : 6;
    start_pad = p.Compact ? 8 : 10;
    ui::Style& s = ui.Current().style;
    s.grow = 1;
    s.height = 32;
    s.min_width = 0;
    s.max_width = 456;
    s.shrink = 1;
    s.padding = ui::Edges{0, 4, 0, start_pad};
    s.gap = gap;
    s.radius = ui::Corners::All(9);
    s.clip = true;
    if (p.FilterPanel && !p.Tokens.empty()) {
      float& seen = ui.State<float>("token-viewport", 0);
      if (ui.width() != seen) {
        // The fit reads last frame's layout: one more frame on the new width.
        seen = ui.width();
        ui.RequestRedraw();
      }
      float e = 25;
      if (p.FilterCount > 0) {
        float w = Measure(ui, itoaPos(static_cast<uint64_t>(p.FilterCount)), 9.5f, 700);
        e = 25 + 4 + std::max(15.f, w + 8);
      }
      float available = r.Element.bounds.w - (4 * gap + e + start_pad + 4 + 14 + 20 + 1 + 4) - 120;
      shown = fitSearchTokens(kit, ui, p.Tokens, available, gap);
      if (shown.empty()) hidden = p.Tokens;
    }
  } else if (disclosure) {
    ds = &ui.State<searchDisclosureState>("disclosure", searchDisclosureState{.Open = query});
    if (query) ds->Open = true;
    if (!p.Disabled && !p.ExternalShortcut && ui.Shortcut("Ctrl+F")) ds->Open = ds->Request = true;
    d = static_cast<float>(ui.Animate("width", ds->Open ? 460 : 32, 280, kEaseSearch));
    ui::Style& s = ui.Current().style;
    s.padding = {};
    s.gap = 0;
    s.height = 32;
    s.width = d;
    s.min_width = 32;
    s.max_width = d;
    s.shrink = 1;
    s.radius = ui::Corners::All(pal.radius);
    s.clip = true;
  }

  ui::ButtonState icon_button;
  if (disclosure) {
    ui::Style bs;
    bs.width = bs.height = 32;
    bs.shrink = 0;
    bs.align_items = ui::Align::Center;
    bs.justify = ui::Align::Center;
    ui.Key("search-icon");
    icon_button = ui::ButtonBase(ui, bs, "button", p.Disabled);
    ui.Current().label = p.Label;
    ui.Current().keep_focus = true;
    ui.Current().text_style.color = pal.fg2;
    if (p.Loading) {
      ui.Key("glyph-spin");
      ui::Spinner(ui, 14, kit.Color("accent-500"));
      ui.Current().role = "presentation";
    } else {
      ui.Key("glyph");
      kit.Icon(ui, "search", 14, pal.fg2);
    }
    ui.Close();
    if (icon_button.activated) ds->Open = ds->Request = true;
    ui::Style rv;
    rv.axis = ui::Axis::Row;
    rv.width = std::max(0.f, d - 32);
    rv.height = 32;
    rv.min_width = 0;
    rv.shrink = 1;
    rv.clip = true;
    ui.Key("reveal");
    ui.Open(ui::Kind::Box, rv);
    if (!ds->Open) ui.Current().role = "presentation";
    ui::Style body;
    body.axis = ui::Axis::Row;
    body.width = 428;
    body.min_width = 0;
    body.shrink = 1;
    body.gap = 6;
    body.padding = ui::Edges{0, 10, 0, 0};
    body.align_items = ui::Align::Center;
    ui.Key("input-body");
    ui.Open(ui::Kind::Box, body);
  } else if (p.Loading) {
    ui.Key("glyph-spin");
    ui::Spinner(ui, 14, kit.Color("accent-500"));
    ui.Current().style.shrink = 0;
    ui.Current().role = "presentation";
  } else {
    ui.Key("glyph");
    kit.Icon(ui, "search", 14, pal.fg2);
    ui.Current().style.shrink = 0;
  }

  // Chips.
  for (const SearchFieldToken& t : shown) {
    ui.Key("token:" + t.ID);
    if (SearchToken(kit, ui, t.Field, t.Value, t.Kind, t.RemoveLabel).Removed) r.RemovedID = t.ID;
  }

  // The input and its key hook. The hook runs inside the input's build,
  // while the input is the current element: the selection it hands on is
  // the input's caret as the key arrives (the input has no wider one).
  bool escape_taken = false, pending_exit = false;
  const bool hook = p.OnKey || disclosure || unified;
  ui::TextInputHooks hooks;
  if (hook) {
    hooks.key = [&](const ui::InputEvent& ev) -> bool {
      std::string text = *value;
      bool consumed = false;
      if (p.OnKey) {
        SearchFieldKey k = searchKeyOf(ev);
        k.Text = text;
        k.Start = k.End = static_cast<int>(ui.State<size_t>("caret", 0));
        consumed = p.OnKey(k);
      }
      bool escape = ev.key == "Escape" && ev.mods == 0;
      if (!consumed && escape && unified) {
        if (p.FilterOpen && *p.FilterOpen) {
          *p.FilterOpen = false;
          consumed = true;
        } else {
          // Settled after the popover: showing suggestions take this
          // Escape first (Cleared); otherwise it goes to OnExit.
          pending_exit = true;
          consumed = static_cast<bool>(p.OnExit);
        }
      } else if (!consumed && escape && disclosure) {
        ds->Open = ds->Request = false;
        ds->ReturnFocus = true;
        consumed = true;
      }
      if (consumed && escape && !pending_exit) escape_taken = true;
      ui.RequestRedraw();
      return consumed;
    };
  }
  ui::Style in;
  in.axis = ui::Axis::Row;
  in.align_items = ui::Align::Center;
  ui.Key("input");
  bool input_disabled = p.Disabled || (disclosure && !ds->Open);
  ui::TextInputState st = ui::TextInputBase(ui, value, in, input_disabled, false, 0, hooks);
  const int input_index = ui.CurrentIndex();
  {
    ui::Element& e = ui.Current();
    fldBareInput(e, pal);
    e.label = p.Label;
    e.role = "combobox";
    e.focus_ring = false;
    e.style.clip = true;
    e.style.min_width = unified ? (p.Compact ? 28 : 44) : 64;
    if (unified) e.style.grow = 1;
  }
  bool* was_focused = p.Open ? &ui.State<bool>("desktopkit.focus", false) : nullptr;
  fldInputText(kit, ui, st, *value, p.Tokens.empty() ? p.Placeholder : std::string(), pal, input_disabled);
  ui.Close();  // input
  if ((disclosure || unified) && ds->Request && !p.Disabled) {
    if (st.focused) {
      ds->Request = false;
    } else {
      ui.Focus(st.id);
      ui.RequestRedraw();
    }
  }

  if (!query && !p.ShortcutHint.empty() && !(unified && p.Compact)) {
    if (unified) {
      ui::Style hs;
      hs.padding = ui::Edges::XY(5, 1.5f);
      hs.radius = ui::Corners::All(5);
      hs.background = kit.workspaceCanvas();
      hs.border_width = 1;
      hs.border_color = kit.Color("separator-border");
      hs.shrink = 0;
      ui.Key("hint");
      ui.Open(ui::Kind::Box, hs);
      ui.Current().role = "presentation";
      ui::TextStyle ts;
      ts.family = "RevorIR Inter";
      ts.size = 10;
      ts.weight = 500;
      ts.color = kit.Color("text-tertiary");
      ts.single_line = true;
      ui.Key("t");
      ui.Text(p.ShortcutHint, ts);
      ui.Close();
    } else {
      ui::TextStyle ts;
      ts.family = "RevorIR Inter";
      ts.size = pal.size - 2;
      ts.color = pal.hint;
      ts.single_line = true;
      ui.Key("hint");
      ui.Text(p.ShortcutHint, ts, ui::Style{.shrink = 0});
    }
  }
  if (query && !p.ClearLabel.empty()) {
    ui::Style cs;
    cs.width = cs.height = 20;
    cs.radius = ui::Corners::All(10);
    cs.shrink = 0;
    cs.align_items = ui::Align::Center;
    cs.justify = ui::Align::Center;
    cs.background = pal.fill;
    ui.Key("clear");
    ui::ButtonState b = ui::ButtonBase(ui, cs, "button", p.Disabled);
    ui.Current().label = p.ClearLabel;
    ui.Current().keep_focus = true;
    ui.Current().text_style.color = pal.fg;
    ui.Key("icon");
    kit.Icon(ui, "dismiss", 10, pal.fg);
    ui.Close();
    if (b.activated) r.Cleared = true;
  }
  ui::ButtonState filter;
  bool has_filter = unified && static_cast<bool>(p.FilterPanel);
  if (has_filter) {
    ui::Style sep;
    sep.width = 1;
    sep.height = 14;
    sep.shrink = 0;
    sep.background = kit.Color("separator-border");
    ui.Key("fsep");
    ui.Open(ui::Kind::Box, sep);
    ui.Current().role = "presentation";
    ui.Close();
    ui::Style fs;
    fs.axis = ui::Axis::Row;
    fs.height = 24;
    fs.min_width = 24;
    fs.padding = ui::Edges::XY(6, 0);
    fs.radius = ui::Corners::All(6);
    fs.gap = 4;
    fs.align_items = ui::Align::Center;
    fs.justify = ui::Align::Center;
    fs.shrink = 0;
    ui.Key("filter-btn");
    filter = ui::ButtonBase(ui, fs, "button", p.Disabled);
    ui::Element& e = ui.Current();
    std::string label = p.FilterLabel.empty() ? std::string("Filters") : p.FilterLabel;
    e.label = label;
    e.tooltip = label;
    e.keep_focus = true;
    bool on = (p.FilterOpen && *p.FilterOpen) || p.FilterCount > 0;
    e.expanded = p.FilterOpen && *p.FilterOpen;
    ui::Color ink = kit.Color("text-secondary");
    if (on) {
      e.style.background = kit.Color("accent-500").AtPercent(12);
      ink = kit.Color("accent-500");
    } else if (filter.hovered) {
      e.style.background = kit.Color("background-tertiary-default");
      ink = kit.Color("text-primary");
    }
    e.text_style.color = ink;
    ui.Key("icon");
    kit.Icon(ui, "filter", 13, ink);
    if (p.FilterCount > 0) {
      ui.Key("fcnt");
      searchCountBadge(kit, ui, p.FilterCount);
    }
    ui.Close();
    if (filter.activated && p.FilterOpen) {
      *p.FilterOpen = !*p.FilterOpen;
      if (*p.FilterOpen && p.Open) *p.Open = false;
      if (!*p.FilterOpen && p.NarrowTakeover) ui.Focus(st.id);
      ui.RequestRedraw();
    }
  }
  if (disclosure) {
    ui.Close();  // input-body
    ui.Close();  // reveal
  }
  ui.Close();  // row

  if (disclosure && ds->ReturnFocus) {
    ui.Focus(icon_button.id);
    ds->ReturnFocus = false;
  }
  const bool focused = st.focused;
  {
    ui::Element& e = ui.ElementAt(row_index);
    e.role = "search";
    if (unified) {
      bool lit = focused || (p.FilterOpen && *p.FilterOpen);
      e.focus_ring = false;
      e.style.border_width = 1;
      if (lit) {
        e.style.background = kit.Color(kit.Dark ? "background-secondary-default" : "background-primary-default");
        e.style.border_width = 1.25f;
        e.style.border_color = kit.Color("accent-500");
      } else if (r.Element.hovered) {
        e.style.background = kit.Dark ? ui::MixOklab(kit.Color("background-primary-default"),
                                                     kit.Color("background-quaternary-default"), 0.25)
                                       : kit.Color("background-tertiary-default");
        e.style.border_color = kit.Color("border-button-hover");
      } else {
        e.style.background = kit.Color(kit.Dark ? "background-primary-default" : "background-secondary-default");
        e.style.border_color = kit.Color("separator-border");
      }
    } else {
      fldStyle(kit, e, r.Element.hovered, focused, false, p.Disabled, pal);
    }
  }
  if (disclosure) {
    if (ds->WasFocused && !focused && !ds->Request && !query) ds->Open = false;
    ds->WasFocused = focused;
  }
  if (focused && p.OnSelectionChange) {
    int c = static_cast<int>(st.caret);
    p.OnSelectionChange(c, c);
  }
  if (p.Open) {
    bool gained = focused && !*was_focused;
    if (!unified) {
      if (gained || (st.changed && !p.OnKey)) *p.Open = true;
    } else if (gained && p.FilterOpen) {
      *p.FilterOpen = false;
    }
    if (!focused) *p.Open = false;
    *was_focused = focused;
  }
  const bool suggestions = focused && (!p.Open || *p.Open) && (!p.Suggestions.empty() || !p.Feedback.empty());
  const bool panel = has_filter && p.FilterOpen && *p.FilterOpen && !suggestions;
  ui.ElementAt(input_index).expanded = suggestions;

  ui::PopoverBase pop(ui, r.Element);
  ui::Style ps;
  float w = ui.width();
  float min_w = std::max(r.Element.bounds.w, panel ? 356.f : 280.f);
  if (w > 0) {
    ps.max_width = std::max(240.f, w - 24);
    min_w = std::min(min_w, ps.max_width);
  }
  if (pop.Begin(suggestions || panel, ps, escape_taken)) {
    fldPopup(kit, ui.Current(), min_w, pal);
    if (panel) {
      p.FilterPanel(hidden);
    } else {
      ui::Style sc;
      sc.max_height = 360;
      sc.min_height = 0;
      sc.align_items = ui::Align::Stretch;
      ui.Key("suggestion-scroll");
      Scroll(kit, ui, sc);
      fldSuggestionsOpts o;
      o.Label = p.Label;
      o.Footer = p.SuggestionsFooter;
      o.Feedback = p.Feedback;
      o.Highlighted = p.Highlighted;
      r.Picked = fldSuggestions(kit, ui, p.Suggestions, o);
      ui.Close();
    }
    pop.End();
  }
  if (pop.dismissed()) {
    if (unified && suggestions && !pop.outside()) r.Cleared = true;
    if (p.Open) *p.Open = false;
    if (p.FilterOpen) *p.FilterOpen = false;
  }
  if (pending_exit && !(pop.dismissed() && !pop.outside()) && p.OnExit) p.OnExit();

  r.Input = st;
  r.Active = focused || (has_filter && (filter.focused || filter.pressed));
  r.Changed = st.changed;
  r.Submitted = st.submitted;
  return r;
}

}  // namespace kivo::desktopkit
