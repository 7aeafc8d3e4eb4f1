#include "app/desktop/internal/desktopkit/token_search.h"

#include <algorithm>
#include <string>

#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/search_trigger.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/popover.h"

namespace kivo::desktopkit {
namespace {

// The input's caret is a byte offset; its owner counts characters (code
// points), so a caret reported or placed is converted at this boundary.
int charsBefore(std::string_view text, size_t byte) {
  int n = 0;
  for (size_t i = 0; i < text.size() && i < byte; ++i) n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  return n;
}
size_t byteOfChar(std::string_view text, int chars) {
  size_t i = 0;
  for (int n = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == chars) return i;
  }
  return text.size();
}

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

// What one frame of an expanded field (every look but the collapsed
// trigger) carries from step to step. Lives on the stack of one
// TokenSearchField call; the input's key hook refers to it, and runs only
// inside that call.
struct searchFrame {
  searchFrame(const Kit& k, ui::Ui& u, const TokenSearchFieldProps& props)
      : kit(k),
        ui(u),
        p(props),
        unified(props.Unified),
        disclosure(props.Toolbar && !props.Unified),
        query((props.Value && !props.Value->empty()) || !props.Tokens.empty()),
        shown(props.Tokens) {}
  searchFrame(const searchFrame&) = delete;
  searchFrame& operator=(const searchFrame&) = delete;

  bool filterOpen() const { return p.FilterOpen && *p.FilterOpen; }

  const Kit& kit;
  ui::Ui& ui;
  const TokenSearchFieldProps& p;
  const bool unified, disclosure, query;
  fldPal pal;
  std::string* value = nullptr;  // p.Value, or the row's own string
  int row_index = -1;
  float gap = 6, start_pad = 10, d = 460;
  searchDisclosureState scratch;  // the plain look keeps no state
  searchDisclosureState* ds = &scratch;
  std::vector<SearchFieldToken> shown, hidden;
  ui::ButtonState icon_button;  // disclosure look
  // Set by the key hook.
  bool escape_taken = false, pending_exit = false;
  ui::TextRange selection;  // the input's, kept by its base for the key hook
  TokenSearchFieldResult r;
};

// The field palette (toolbar geometry when in a toolbar) and the outer row.
void openRow(searchFrame& f) {
  f.pal = FieldPalette(f.kit);
  if (f.p.Toolbar) {
    const revorir::Metrics& m = revorir::Geometry("input", "small");
    f.pal.h = m.Height;
    f.pal.radius = m.Radius;
    f.pal.padX = m.PaddingX;
  }
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_items = ui::Align::Center;
  row.gap = 6;
  row.padding = ui::Edges::XY(f.pal.padX, 0);
  row.min_width = 220;
  f.r.Element = f.ui.Open(ui::Kind::Box, row);
  f.row_index = f.ui.CurrentIndex();
  // A null Value still needs a string for the input to edit; the row keeps
  // one so typing shows, and nothing reaches the caller.
  f.value = f.p.Value ? f.p.Value : &f.ui.State<std::string>("desktopkit.text");
}

// Unified: the focus request, Ctrl+F, the pill's geometry, and which
// chips fit in the width the row had last frame.
void unifiedSetup(searchFrame& f) {
  ui::Ui& ui = f.ui;
  const TokenSearchFieldProps& p = f.p;
  f.ds = &ui.State<searchDisclosureState>("unified-focus");
  if (!p.Disabled && !p.ExternalShortcut && ui.Shortcut("Ctrl+F")) {
    f.ds->Request = true;
    if (p.FilterOpen) *p.FilterOpen = false;
  }
  f.gap = p.Compact ? 5 : 6;
  f.start_pad = p.Compact ? 8 : 10;
  ui::Style& s = ui.Current().style;
  s.grow = 1;
  s.height = 32;
  s.min_width = 0;
  s.max_width = 456;
  s.shrink = 1;
  s.padding = ui::Edges{0, 4, 0, f.start_pad};
  s.gap = f.gap;
  s.radius = ui::Corners::All(9);
  s.clip = true;
  if (!p.FilterPanel || p.Tokens.empty()) return;
  float& seen = ui.State<float>("token-viewport", 0);
  if (ui.width() != seen) {
    // The fit reads last frame's layout: one more frame on the new width.
    seen = ui.width();
    ui.RequestRedraw();
  }
  float e = 25;  // the filter button's allowance, its badge included
  if (p.FilterCount > 0) {
    float w = Measure(ui, itoaPos(static_cast<uint64_t>(p.FilterCount)), 9.5f, 700);
    e = 25 + 4 + std::max(15.f, w + 8);
  }
  float available = f.r.Element.bounds.w - (4 * f.gap + e + f.start_pad + 4 + 14 + 20 + 1 + 4) - 120;
  f.shown = fitSearchTokens(f.kit, ui, p.Tokens, available, f.gap);
  if (f.shown.empty()) f.hidden = p.Tokens;
}

// Disclosure: open while a query exists or asked to, and the row's width
// animating between the button and the whole field.
void disclosureSetup(searchFrame& f) {
  ui::Ui& ui = f.ui;
  f.ds = &ui.State<searchDisclosureState>("disclosure", searchDisclosureState{.Open = f.query});
  if (f.query) f.ds->Open = true;
  if (!f.p.Disabled && !f.p.ExternalShortcut && ui.Shortcut("Ctrl+F")) f.ds->Open = f.ds->Request = true;
  f.d = static_cast<float>(ui.Animate("width", f.ds->Open ? 460 : 32, 280, kEaseSearch));
  ui::Style& s = ui.Current().style;
  s.padding = {};
  s.gap = 0;
  s.height = 32;
  s.width = f.d;
  s.min_width = 32;
  s.max_width = f.d;
  s.shrink = 1;
  s.radius = ui::Corners::All(f.pal.radius);
  s.clip = true;
}

// The search glyph, or its spinner while loading.
void searchGlyph(searchFrame& f) {
  if (f.p.Loading) {
    f.ui.Key("glyph-spin");
    ui::Spinner(f.ui, 14, f.kit.Color("accent-500"));
    f.ui.Current().role = "presentation";
  } else {
    f.ui.Key("glyph");
    f.kit.Icon(f.ui, "search", 14, f.pal.fg2);
  }
}

// Disclosure: the search button, then the revealed part and its body,
// left open for the content (closeLead closes them).
void disclosureLead(searchFrame& f) {
  ui::Ui& ui = f.ui;
  ui::Style bs;
  bs.width = bs.height = 32;
  bs.shrink = 0;
  bs.align_items = ui::Align::Center;
  bs.justify = ui::Align::Center;
  ui.Key("search-icon");
  f.icon_button = ui::ButtonBase(ui, bs, "button", f.p.Disabled);
  ui.Current().label = f.p.Label;
  ui.Current().keep_focus = true;
  ui.Current().text_style.color = f.pal.fg2;
  searchGlyph(f);
  ui.Close();
  if (f.icon_button.activated) f.ds->Open = f.ds->Request = true;
  ui::Style rv;
  rv.axis = ui::Axis::Row;
  rv.width = std::max(0.f, f.d - 32);
  rv.height = 32;
  rv.min_width = 0;
  rv.shrink = 1;
  rv.clip = true;
  ui.Key("reveal");
  ui.Open(ui::Kind::Box, rv);
  if (!f.ds->Open) ui.Current().role = "presentation";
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
}

// What leads the content: the disclosure button and reveal, or the glyph.
void lead(searchFrame& f) {
  if (f.disclosure) {
    disclosureLead(f);
    return;
  }
  searchGlyph(f);
  f.ui.Current().style.shrink = 0;
}

void closeLead(searchFrame& f) {
  if (!f.disclosure) return;
  f.ui.Close();  // input-body
  f.ui.Close();  // reveal
}

void chips(searchFrame& f) {
  for (const SearchFieldToken& t : f.shown) {
    f.ui.Key("token:" + t.ID);
    if (SearchToken(f.kit, f.ui, t.Field, t.Value, t.Kind, t.RemoveLabel).Removed) f.r.RemovedID = t.ID;
  }
}

// The input's key hook: the caller's OnKey first, then the Escape cases
// the field takes itself. It runs inside the input's build: the selection
// it hands on is the input's as the key arrives.
ui::TextInputHooks keyHooks(searchFrame& f) {
  ui::TextInputHooks hooks;
  if (f.p.Caret >= 0) hooks.place_caret = byteOfChar(*f.value, f.p.Caret);
  if (!f.p.OnKey && !f.disclosure && !f.unified) return hooks;
  hooks.selection = &f.selection;
  hooks.key = [&f](const ui::InputEvent& ev) -> bool {
    const TokenSearchFieldProps& p = f.p;
    bool consumed = false;
    if (p.OnKey) {
      SearchFieldKey k = searchKeyOf(ev);
      k.Text = *f.value;
      k.Start = charsBefore(*f.value, f.selection.start);
      k.End = charsBefore(*f.value, f.selection.end);
      consumed = p.OnKey(k);
    }
    bool escape = ev.key == "Escape" && ev.mods == 0;
    if (!consumed && escape && f.unified) {
      if (f.filterOpen()) {
        *p.FilterOpen = false;
        consumed = true;
      } else {
        // Settled after the popover: showing suggestions take this
        // Escape first (Cleared); otherwise it goes to OnExit.
        f.pending_exit = true;
        consumed = static_cast<bool>(p.OnExit);
      }
    } else if (!consumed && escape && f.disclosure) {
      f.ds->Open = f.ds->Request = false;
      f.ds->ReturnFocus = true;
      consumed = true;
    }
    if (consumed && escape && !f.pending_exit) f.escape_taken = true;
    f.ui.RequestRedraw();
    return consumed;
  };
  return hooks;
}

struct searchInput {
  ui::TextInputState st;
  int index = -1;
  bool* was_focused = nullptr;  // "desktopkit.focus", only with p.Open
};

// The input, in the field look, and the focus request served once it can
// take focus.
searchInput input(searchFrame& f) {
  ui::Ui& ui = f.ui;
  const TokenSearchFieldProps& p = f.p;
  ui::Style in;
  in.axis = ui::Axis::Row;
  in.align_items = ui::Align::Center;
  ui.Key("input");
  bool disabled = p.Disabled || (f.disclosure && !f.ds->Open);
  searchInput out;
  out.st = ui::TextInputBase(ui, f.value, in, disabled, false, 0, keyHooks(f));
  out.index = ui.CurrentIndex();
  ui::Element& e = ui.Current();
  fldBareInput(e, f.pal);
  e.label = p.Label;
  e.role = "combobox";
  e.focus_ring = false;
  e.style.clip = true;
  e.style.min_width = f.unified ? (p.Compact ? 28 : 44) : 64;
  if (f.unified) e.style.grow = 1;
  if (p.Open) out.was_focused = &ui.State<bool>("desktopkit.focus", false);
  fldInputText(f.kit, ui, out.st, *f.value, p.Tokens.empty() ? p.Placeholder : std::string(), f.pal, disabled);
  ui.Close();  // input
  if ((f.disclosure || f.unified) && f.ds->Request && !p.Disabled) {
    if (out.st.focused) {
      f.ds->Request = false;
    } else {
      ui.Focus(out.st.id);
      ui.RequestRedraw();
    }
  }
  return out;
}

// The shortcut hint while the query is empty: a chip in the unified look
// (none when compact), plain text in the others.
void shortcutHint(searchFrame& f) {
  const TokenSearchFieldProps& p = f.p;
  if (f.query || p.ShortcutHint.empty() || (f.unified && p.Compact)) return;
  ui::Ui& ui = f.ui;
  ui::TextStyle ts;
  ts.family = "RevorIR Inter";
  ts.single_line = true;
  if (!f.unified) {
    ts.size = f.pal.size - 2;
    ts.color = f.pal.hint;
    ui.Key("hint");
    ui.Text(p.ShortcutHint, ts, ui::Style{.shrink = 0});
    return;
  }
  ui::Style hs;
  hs.padding = ui::Edges::XY(5, 1.5f);
  hs.radius = ui::Corners::All(5);
  hs.background = f.kit.workspaceCanvas();
  hs.border_width = 1;
  hs.border_color = f.kit.Color("separator-border");
  hs.shrink = 0;
  ui.Key("hint");
  ui.Open(ui::Kind::Box, hs);
  ui.Current().role = "presentation";
  ts.size = 10;
  ts.weight = 500;
  ts.color = f.kit.Color("text-tertiary");
  ui.Key("t");
  ui.Text(p.ShortcutHint, ts);
  ui.Close();
}

void clearButton(searchFrame& f) {
  if (!f.query || f.p.ClearLabel.empty()) return;
  ui::Ui& ui = f.ui;
  ui::Style cs;
  cs.width = cs.height = 20;
  cs.radius = ui::Corners::All(10);
  cs.shrink = 0;
  cs.align_items = ui::Align::Center;
  cs.justify = ui::Align::Center;
  cs.background = f.pal.fill;
  ui.Key("clear");
  ui::ButtonState b = ui::ButtonBase(ui, cs, "button", f.p.Disabled);
  ui.Current().label = f.p.ClearLabel;
  ui.Current().keep_focus = true;
  ui.Current().text_style.color = f.pal.fg;
  ui.Key("icon");
  f.kit.Icon(ui, "dismiss", 10, f.pal.fg);
  ui.Close();
  if (b.activated) f.r.Cleared = true;
}

// The separator and the filter button (unified look with a filter panel);
// a click toggles the panel. `input` is the input's id, focused again when
// a narrow window's takeover closes the panel.
ui::ButtonState filterButton(searchFrame& f, uint64_t input) {
  const Kit& kit = f.kit;
  ui::Ui& ui = f.ui;
  const TokenSearchFieldProps& p = f.p;
  ui::Style sep;
  sep.width = 1;
  sep.height = 14;
  sep.shrink = 0;
  sep.background = kit.Color("separator-border");
  parts::Decoration(ui, "fsep", sep);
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
  ui::ButtonState filter = ui::ButtonBase(ui, fs, "button", p.Disabled);
  ui::Element& e = ui.Current();
  std::string label = p.FilterLabel.empty() ? std::string("Filters") : p.FilterLabel;
  e.label = label;
  e.tooltip = label;
  e.keep_focus = true;
  bool on = f.filterOpen() || p.FilterCount > 0;
  e.expanded = f.filterOpen();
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
    if (!*p.FilterOpen && p.NarrowTakeover) ui.Focus(input);
    ui.RequestRedraw();
  }
  return filter;
}

// The outer row's look once its state is known: the unified pill's own
// colours, or the shared field look.
void dressRow(searchFrame& f, bool focused) {
  const Kit& kit = f.kit;
  ui::Element& e = f.ui.ElementAt(f.row_index);
  e.role = "search";
  if (!f.unified) {
    fldStyle(kit, e, f.r.Element.hovered, focused, false, f.p.Disabled, f.pal);
    return;
  }
  e.focus_ring = false;
  e.style.border_width = 1;
  if (focused || f.filterOpen()) {
    e.style.background = kit.Color(kit.Dark ? "background-secondary-default" : "background-primary-default");
    e.style.border_width = 1.25f;
    e.style.border_color = kit.Color("accent-500");
  } else if (f.r.Element.hovered) {
    e.style.background = kit.Dark ? ui::MixOklab(kit.Color("background-primary-default"),
                                                 kit.Color("background-quaternary-default"), 0.25)
                                  : kit.Color("background-tertiary-default");
    e.style.border_color = kit.Color("border-button-hover");
  } else {
    e.style.background = kit.Color(kit.Dark ? "background-primary-default" : "background-secondary-default");
    e.style.border_color = kit.Color("separator-border");
  }
}

// After the row: the disclosure's focus bookkeeping, the selection report
// and the caller's popover flags.
void settleFocus(searchFrame& f, const searchInput& in) {
  const TokenSearchFieldProps& p = f.p;
  const bool focused = in.st.focused;
  if (f.disclosure) {
    if (f.ds->WasFocused && !focused && !f.ds->Request && !f.query) f.ds->Open = false;
    f.ds->WasFocused = focused;
  }
  if (focused && p.OnSelectionChange) {
    const ui::TextRange sel = in.st.selection();
    p.OnSelectionChange(charsBefore(*f.value, sel.start), charsBefore(*f.value, sel.end));
  }
  if (!p.Open) return;
  bool gained = focused && !*in.was_focused;
  if (!f.unified) {
    if (gained || (in.st.changed && !p.OnKey)) *p.Open = true;
  } else if (gained && p.FilterOpen) {
    *p.FilterOpen = false;
  }
  if (!focused) *p.Open = false;
  *in.was_focused = focused;
}

// The popover under the row: the suggestions, or the filter panel with the
// chips that did not fit. Settles what its dismissal means.
void popover(searchFrame& f, bool suggestions, bool panel) {
  ui::Ui& ui = f.ui;
  const TokenSearchFieldProps& p = f.p;
  ui::PopoverBase pop(ui, f.r.Element);
  ui::Style ps;
  float w = ui.width();
  float min_w = std::max(f.r.Element.bounds.w, panel ? 356.f : 280.f);
  if (w > 0) {
    ps.max_width = std::max(240.f, w - 24);
    min_w = std::min(min_w, ps.max_width);
  }
  if (pop.Begin(suggestions || panel, ps, f.escape_taken)) {
    fldPopup(f.kit, ui.Current(), min_w, f.pal);
    if (panel) {
      p.FilterPanel(f.hidden);
    } else {
      ui::Style sc;
      sc.max_height = 360;
      sc.min_height = 0;
      sc.align_items = ui::Align::Stretch;
      ui.Key("suggestion-scroll");
      const ui::Interaction scroll = Scroll(f.kit, ui, sc);
      fldSuggestionsOpts o;
      o.ViewTop = ui.Current().scroll_y;
      o.ViewHeight = scroll.bounds.h;
      o.Label = p.Label;
      o.Footer = p.SuggestionsFooter;
      o.Feedback = p.Feedback;
      o.Highlighted = p.Highlighted;
      f.r.Picked = fldSuggestions(f.kit, ui, p.Suggestions, o);
      ui.Close();
    }
    pop.End();
  }
  if (pop.dismissed()) {
    if (f.unified && suggestions && !pop.outside()) f.r.Cleared = true;
    if (p.Open) *p.Open = false;
    if (p.FilterOpen) *p.FilterOpen = false;
  }
  if (f.pending_exit && !(pop.dismissed() && !pop.outside()) && p.OnExit) p.OnExit();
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
  searchFrame f(kit, ui, p);
  openRow(f);
  if (f.unified) {
    unifiedSetup(f);
  } else if (f.disclosure) {
    disclosureSetup(f);
  }
  lead(f);
  chips(f);
  searchInput in = input(f);
  shortcutHint(f);
  clearButton(f);
  const bool has_filter = f.unified && static_cast<bool>(p.FilterPanel);
  ui::ButtonState filter;
  if (has_filter) filter = filterButton(f, in.st.id);
  closeLead(f);
  ui.Close();  // row

  if (f.disclosure && f.ds->ReturnFocus) {
    ui.Focus(f.icon_button.id);
    f.ds->ReturnFocus = false;
  }
  const bool focused = in.st.focused;
  dressRow(f, focused);
  settleFocus(f, in);
  const bool suggestions = focused && (!p.Open || *p.Open) && (!p.Suggestions.empty() || !p.Feedback.empty());
  const bool panel = has_filter && f.filterOpen() && !suggestions;
  ui.ElementAt(in.index).expanded = suggestions;
  popover(f, suggestions, panel);

  TokenSearchFieldResult& r = f.r;
  r.Input = in.st;
  r.Active = focused || (has_filter && (filter.focused || filter.pressed));
  r.Changed = in.st.changed;
  r.Submitted = in.st.submitted;
  return r;
}

}  // namespace kivo::desktopkit
