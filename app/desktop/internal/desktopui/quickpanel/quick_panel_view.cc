/*
 * Draws the Quick Panel's window frame by frame, with the small colour, text and UTF-8 helpers
 * that the drawing shares. `renderPanel` first brings the session's time and timers up to date,
 * then lays out either the closed view or the search row, results, failure line and footer. After
 * that it tells the hosts of the satellite and the suggestions where their windows belong, and
 * last it asks for a frame at the session's next deadline. A `frame` record carries the session,
 * the palette and the loading flags from one piece to the next, and a `measureScope` lends the
 * session a text measurer for as long as the frame lasts.
 */
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_frame.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_host.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_keys.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

namespace qpview {

using namespace std::chrono_literals;

// Scales the alpha alone. The clamp comes before the narrowing to a byte, so a factor above 1 ends
// at opaque instead of wrapping round: 255 × 0.14 = 35.7 becomes 36.
ui::Color times(ui::Color c, float f) {
  float a = c.a * f;
  c.a = static_cast<uint8_t>(std::clamp(std::lround(a), 0L, 255L));
  return c;
}

// Each zoom step adds a tenth of the base size: 12 at textZoom 2 gives 14.4, and a negative step
// shrinks it.
float scaled(const quickPanelState& p, float size) { return size * (1.0f + static_cast<float>(p.textZoom) / 10.0f); }

// The style is for a single line; callers that let a text wrap clear `single_line` afterwards, as
// the target label and the failure line do.
ui::TextStyle textAt(const quickPanelState& p, float size, ui::Color color, bool scale) {
  ui::TextStyle t;
  t.size = scale ? scaled(p, size) : size;
  t.color = color;
  t.single_line = true;
  return t;
}

// The query is tested as typed, so one of blanks alone counts as a filter here, though
// `renderPanel` trims it for the telemetry.
bool filtered(const quickPanelState& p) {
  return !p.query.empty() || !p.kind.empty() || !p.chips.empty() || p.favoriteOnly;
}

bool searchPending(const quickPanelState& p) {
  const liveState* s = p.live ? p.live->mirror() : nullptr;
  // Pending means that a typed query still waits for its due time (zero: none waits) or that a
  // load runs with nothing loaded yet. A reload over rows already loaded is not pending.
  return p.queryDue != runtime::TimePoint{} || (s && s->history.loading && !s->history.loaded);
}

// The foreground load has run for 120 ms or more.
bool loadingShown(const quickPanelState& p, runtime::TimePoint loadStart) {
  const liveState* s = p.live ? p.live->mirror() : nullptr;
  if (!s || !s->history.loading) return false;
  return busyDelay{loadStart}.shown(p.now);
}

// Decodes UTF-8 without validating it: the lead byte sets the length, a stray continuation byte
// becomes a code point of its own value, and a sequence cut short by the end gives the bits read
// so far. For C3 A9 the length is 2, the lead keeps 3, and 3 × 64 + 0x29 gives 0xE9.
std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c = b;
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len > 1) c = b & (0x7F >> len);
    for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    // May step past the end after a truncated sequence, which simply ends the loop.
    i += len;
  }
  return out;
}

// The inverse of `runes` for well-formed text: 0x20AC falls in the three-byte range and is
// appended as E2 82 AC. The value is not checked, so a surrogate would be encoded like any other
// number.
void appendRune(std::string& s, char32_t c) {
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Folds one code point to one, so positions in a folded text match those in the original. It
// covers ASCII, Latin-1, basic Greek and Cyrillic and the full-width Latin letters, whose small
// forms all lie 32 higher; other characters pass unchanged.
char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no small form.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x391 && c <= 0x3A9) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

std::string trimmed(std::string_view s) {
  // A text of blanks alone finds neither end, so `b` is tested before `e` is used in the length.
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// A button that leaves the keyboard in the search field.
ui::ButtonState fieldButton(ui::Ui& ui, const ui::Style& style, std::string_view label, uint64_t field) {
  // The button's box is still open on return: the caller adds the content and closes it.
  ui::ButtonState b = ui::ButtonBase(ui, style, "button", false);
  ui.Current().label = std::string(label);
  // A click hands the keyboard back to the field; a `field` of 0 means there is none to give it
  // to.
  if (b.activated && field) ui.Focus(field);
  return b;
}

ui::Style fixedRow(ui::Edges padding, float gap) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.shrink = 0;
  row.padding = padding;
  row.gap = gap;
  row.align_items = ui::Align::Center;
  return row;
}


std::string_view kindIcon(std::string_view kind) {
  if (kind == kQuickCode) return "package";
  if (kind == kQuickFiles) return "file";
  if (kind == kQuickFolders) return "folder";
  return "list";
}

void footer(frame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  ui::Style row = fixedRow({0, 10, 0, 12}, 7);
  // `renderPanel` subtracts the same 34 when it sizes the result area, so the two must change
  // together.
  row.height = 34;
  ui.Key("qp-footer");
  ui.Open(ui::Kind::Box, row);
  {
    ui.Open(ui::Kind::Box, desktopkit::parts::FilledTile(16, 4, f.pal.text));
    ui.Text("T", textAt(p, 9, f.pal.bg));
    ui.Close();
  }
  // The target and its key take the room the buttons leave, in one box
  // rather than beside a spacer: a spacer costs two gaps, and in the
  // longer languages those are the pixels the target's name needs.
  ui::Style target;
  target.axis = ui::Axis::Row;
  target.grow = 1;
  target.min_width = 0;
  target.gap = row.gap;
  target.align_items = ui::Align::Center;
  ui.Key("qp-target-group");
  ui.Open(ui::Kind::Box, target);
  ui::Style label;
  label.min_width = 0;
  label.shrink = 1;
  // Too long for its room (a long name, a longer language) the label takes
  // a second line of the footer before it is cut.
  ui::TextStyle lt = textAt(p, 12, f.pal.text);
  lt.single_line = false;
  lt.max_lines = 2;
  ui.Key("qp-target");
  ui.Text(pasteTargetLabel(p), lt, label);
  // The same test that `pasteTargetLabel` makes, so the key cap agrees with the label: Enter
  // beside a paste, Ctrl+C beside a copy.
  const bool canPaste = p.live && p.live->system && p.live->system->CanPaste();
  qpKeycap(ui, canPaste ? "⏎" : "Ctrl+C", f.pal);
  ui.Close();
  {
    // Read once, before the click is handled, so the label, the colours and the direction of the
    // toggle all follow the state this frame began with.
    const bool active = p.inMultiSelect();
    ui::Style ms;
    ms.axis = ui::Axis::Row;
    ms.gap = 4;
    ms.padding = {2, 5, 2, 5};
    ms.radius = ui::Corners::All(5);
    ms.align_items = ui::Align::Center;
    // The buttons keep their labels whole; the paste target's name, the
    // only text of unbounded length here, is the one that gives way.
    ms.shrink = 0;
    ui.Key("multi-toggle");
    std::string text = p.tr(active ? "退出多选" : "多选");
    auto b = fieldButton(ui, ms, text, f.field);
    // The background is set on the open box because the hover state is known only once the button
    // exists.
    if (active) ui.Current().style.background = times(f.pal.accent, 0.14f);
    else if (b.hovered) ui.Current().style.background = f.pal.raisedBg;
    ui.Text(text, textAt(p, 12, active ? f.pal.accent : f.pal.mutedText));
    ui.Close();
    // Acted on after the box is closed, so the mode does not change halfway through drawing the
    // button.
    if (b.activated) {
      if (active) p.exitMultiSelect();
      else p.enterMultiSelect();
    }
  }
  {
    ui::Style as;
    as.axis = ui::Axis::Row;
    as.gap = 6;
    as.align_items = ui::Align::Center;
    as.shrink = 0;
    ui.Key("actions");
    auto b = fieldButton(ui, as, p.tr("操作"), f.field);
    ui.Text(p.tr("操作"), textAt(p, 12, f.pal.mutedText));
    if (std::string hint = desktopkeys::shortcutHint(f.deps.shortcuts, "quickPanel.actions"); !hint.empty()) {
      qpKeycap(ui, hint, f.pal);
    }
    ui.Close();
    if (b.activated) p.openActions();
  }
  ui.Close();
}

}  // namespace qpview

using namespace qpview;

qpPalette qpPaletteFor(const desktopkit::Kit& kit) {
  // Filled by position in the order of `qpPalette`'s fields. All nine are colours, so a swapped
  // pair would still compile.
  return {kit.Color("background-primary-default"), kit.Color("text-primary"),
          kit.Color("background-tertiary-default"), kit.Color("text-secondary"),
          kit.Color("separator-border"),           kit.Color("accent-500"),
          kit.Color("text-white"),                 kit.Color("accent-600"),
          kit.Color("text-on-accent")};
}

void qpKeycap(ui::Ui& ui, std::string_view label, const qpPalette& pal) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  // Equal to the height, so a single narrow glyph still gets a square cap; longer labels widen it.
  s.min_width = 18;
  s.height = 18;
  s.padding = {0, 5, 0, 5};
  s.radius = ui::Corners::All(4);
  s.background = pal.raisedBg;
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.shrink = 0;
  ui.Open(ui::Kind::Box, s);
  ui::TextStyle t;
  t.family = "monospace";
  t.size = 10.5f;
  t.color = pal.mutedText;
  t.single_line = true;
  ui.Text(std::string(label), t);
  ui.Close();
}

// Sets the former measurer aside for the destructor, so scopes can nest. The new one refers to
// `ui` and must not be called after the scope ends. A width of 0 or less means no wrapping, for
// which 10000 stands in as the layout width.
qpview::measureScope::measureScope(ui::Ui& ui, quickPanelState& p) : p_(p), previous_(std::move(p.measureText)) {
  p.measureText = [&ui](std::string_view text, std::string_view font, int weight, float width, float size) {
    ui::TextStyle t;
    t.size = size;
    if (!font.empty()) t.family = std::string(font);
    if (weight > 0) t.weight = weight;
    const auto block = ui.text().Layout(std::string(text), {}, t, width > 0 ? width : 10000);
    return qpTextExtent{block->width(), block->height()};
  };
}

qpview::measureScope::~measureScope() { p_.measureText = std::move(previous_); }

std::string pasteTargetLabel(const quickPanelState& p) {
  if (!p.live || !p.live->system || !p.live->system->CanPaste()) return p.tr("复制到剪贴板");
  // A platform that cannot name the window it will paste into names it
  // "原应用" (the application the panel was opened over): a text of the
  // catalogue, shown in the panel's language like the rest of the label.
  constexpr std::string_view kUnnamedTarget = "原应用";
  const std::string name = p.targetName ? p.targetName() : std::string();
  // The name is compared before translation, so the generic wording replaces it as a whole: an
  // empty or unnamed target takes this text, any other is appended to the prefix.
  if (name.empty() || name == kUnnamedTarget) return p.tr("粘贴到原应用");
  return p.tr("粘贴到 ") + name;
}

void renderPanel(ui::Ui& ui, quickPanelState& p, const qpFrameDeps& deps) {
  const runtime::Clock& clock = deps.clock ? *deps.clock : runtime::SystemClock();
  frame f{ui, p, deps, desktopkit::For(deps.dark), {}};
  f.pal = qpPaletteFor(f.kit);
  f.kit.Apply(ui);
  measureScope measuring(ui, p);
  // A zero `now` marks a session that has not been drawn yet. The time is set before
  // `schedulePreview`, so the first preview is planned from this frame and not from zero.
  const bool first = p.now == runtime::TimePoint{};
  const runtime::TimePoint now = clock.Now();
  if (first) {
    p.now = now;
    p.previewDue = {};
    p.pendingPreview.clear();
    p.schedulePreview();
  }
  p.reducedMotion = ui.reduced_motion();
  // The timers run before the state below is read, so this frame shows what they changed.
  p.tick(now);
  // The foreground load's start, for the 120 ms before it shows.
  runtime::TimePoint& loadStart = ui.WindowState<runtime::TimePoint>("qp-load-start", {});
  const liveState* s = p.live ? p.live->mirror() : nullptr;
  if (s && s->history.loading) {
    if (loadStart == runtime::TimePoint{}) loadStart = now;
  } else {
    loadStart = {};
  }
  // The trimmed query keeps a few typed spaces from counting as a search.
  p.telemetry.onFrame(deps.focused, !trimmed(p.query).empty(),
                      p.favoriteOnly || !p.kind.empty() || !p.chips.empty());
  f.pending = searchPending(p);
  f.loading = loadingShown(p, loadStart);

  ui::Style root;
  root.width = ui.width();
  root.height = ui.height();
  root.background = f.pal.bg;
  root.border_width = 1;
  root.border_color = f.pal.sep;
  ui.Key("quick-panel");
  ui.Open(ui::Kind::Box, root);
  if (!p.visible) {
    ui::Style col;
    col.grow = 1;
    col.gap = 12;
    col.align_items = ui::Align::Center;
    col.justify = ui::Align::Center;
    ui.Open(ui::Kind::Box, col);
    ui.Text(p.tr("面板已关闭"), textAt(p, 15, f.pal.text));
    ui.Key("reopen");
    auto b = ui::ButtonBase(ui, {}, "button", false);
    ui.Text(p.tr("重新唤起"), textAt(p, 13, f.pal.accent));
    ui.Close();
    ui.Close();
    // The query, type and chips are emptied before `applySearch`, so the reopened panel searches
    // with the cleared values.
    if (b.activated) {
      p.visible = true;
      p.query.clear();
      p.kind.clear();
      p.chips.clear();
      p.applySearch();
      p.update();
    }
  } else {
    searchRow(f);
    std::string failure;
    if (p.live && p.live->system) {
      const Controller& c = *p.live->system;
      // The controller's own message comes first and the session's paste failure fills in when
      // there is none. The message for a cancelled paste is not shown as a failure.
      if (c.CanPaste() && !c.Sent() && c.Message() != "已取消") failure = c.Message();
      if (failure.empty()) failure = p.pasteFailure;
    }
    const float failureHeight = failure.empty() ? 0 : 24;
    // What the fixed rows leave: a window 400 high gives the results 318, or 294 when the failure
    // line takes its 24.
    resultArea(f, ui.height() - 48 - 34 - failureHeight);
    if (!failure.empty()) {
      ui::TextStyle t = textAt(p, 11, f.kit.Color("text-error-primary"));
      t.single_line = false;
      ui::Style fs;
      fs.padding = {5, 12, 5, 12};
      fs.shrink = 0;
      ui.Key("paste-failure");
      ui.Text(p.tr(failure), t, fs);
      ui.Current().role = "alert";
    }
    footer(f);
    // The satellite (the preview, the queue or the action menu) lines up
    // beside the active row (or the whole panel): its window host hears
    // when that band or the satellite's size changed.
    if (p.onUpdate && (!p.menu.empty() || p.inMultiSelect() || p.previewEntry())) {
      const auto [pw, ph] = qpPanelSize(p.windowZoom);
      const ui::Rect band = satelliteAnchorBounds(p, pw, ph);
      const auto [sw, sh] = satelliteSize(p);
      if (sw != p.satelliteWidth || sh != p.satelliteHeight || band != p.satelliteAnchor) {
        // Stored before the host is told, so the next frame compares equal and a steady satellite
        // causes no further calls.
        p.satelliteWidth = sw;
        p.satelliteHeight = sh;
        p.satelliteAnchor = band;
        p.onUpdate();
      }
    }
    // The suggestions have a window of their own beside the search row:
    // it learns its place and height every frame.
    if (p.syncSuggestions) {
      const auto [w, h] = suggestionFlyoutSize(p);
      // With no suggestions the height is 0 and the host gets an empty rectangle.
      const ui::Rect anchor = h > 0 ? suggestionAnchorBounds(p, qpPanelSize(p.windowZoom).first, w) : ui::Rect{};
      p.syncSuggestions(anchor, h);
    }
  }
  ui.Close();
  if (auto next = qpNextDeadline(p)) {
    double ms = std::chrono::duration<double, std::milli>(*next - now).count();
    // A deadline already past gives a negative wait, say -3 ms; it is raised to 1 so that the
    // request stays positive.
    ui.RequestFrameAfter(std::max(1.0, ms));
  }
}

}  // namespace kivo::desktopui
