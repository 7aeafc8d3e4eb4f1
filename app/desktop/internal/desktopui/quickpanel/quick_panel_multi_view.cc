// The satellite's multi-select view: the queue of ticked items in merge
// order (numbered, reorderable by dragging, each removable), the merge
// box with its separator chips and the merged text or the reason no merge
// is possible, and the footer with the count, "clear", "actions" and the
// three action buttons, laid out on as many lines as their labels need.
// The view keeps nothing of its own beyond an unfinished drag: everything
// it shows is the panel state's multi-selection.
//
// Thread-safety: the satellite window's UI thread.
#include <algorithm>
#include <cmath>

#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_frame.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_view.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/pointer_shape.h"

namespace kivo::desktopui {

using namespace qpview;

namespace {

// A press that moved this far is a drag, not a click.
constexpr float kDragSlop = 4;

// A queue row being dragged: its id, and the row it would be dropped on.
struct queueDrag {
  std::string id;  // the row pressed
  float pressX = 0, pressY = 0;
  bool moving = false;  // the press moved past the slop
  std::string over;
  int overIndex = -1;
};

// The queue's column: its padding above and below, the gap between rows.
constexpr float kQueuePadding = 10, kQueueGap = 4;

// One queue row's height: its 20-pixel buttons or its scaled title line,
// with the padding and border around them.
float queueRowHeight(const quickPanelState& p) {
  return std::max(32.0f, 12 + 20 * (1.0f + static_cast<float>(p.textZoom) / 10.0f));
}

struct multiFrame {
  ui::Ui& ui;
  quickPanelState& p;
  const qpFrameDeps& deps;
  dk::Kit kit;
  qpPalette pal;
  std::vector<qpEntry> chosen;
};

std::string withNumber(const quickPanelState& p, std::string_view text, size_t n) {
  std::string out = p.tr(text);
  if (size_t at = out.find("%d"); at != std::string::npos) out.replace(at, 2, std::to_string(n));
  return out;
}

std::string pasteLabel(const quickPanelState& p, size_t n) {
  return n >= 1 ? withNumber(p, "合并粘贴 (%d)", n) : p.tr("合并粘贴");
}

std::string oneLine(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  return s;
}

// A one-pixel line across the satellite between two of its parts.
void rule(multiFrame& f) {
  ui::Style s;
  s.height = 1;
  s.align_self = ui::Align::Stretch;
  s.shrink = 0;
  s.background = f.pal.sep;
  f.ui.Open(ui::Kind::Box, s);
  f.ui.Close();
}

bool contains(const ui::Rect& r, float x, float y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

// A small text button with a key cap after its label.
ui::ButtonState textButton(multiFrame& f, std::string_view key, const std::string& label, float size,
                           std::string_view keycap, const ui::Style& base, ui::Color hover) {
  f.ui.Key(std::string(key));
  ui::Style s = base;
  ui::ButtonState b = ui::ButtonBase(f.ui, s, "button", false);
  f.ui.Current().label = label;
  if (b.hovered && hover.a > 0) f.ui.Current().style.background = hover;
  f.ui.Text(label, textAt(f.p, size, f.pal.mutedText));
  if (!keycap.empty()) qpKeycap(f.ui, keycap, f.pal);
  f.ui.Close();
  return b;
}

void header(multiFrame& f) {
  ui::Ui& ui = f.ui;
  ui::Style row = fixedRow({10, 14, 8, 14}, 8);
  row.align_self = ui::Align::Stretch;
  ui.Key("multi-sat-hdr");
  ui.Open(ui::Kind::Box, row);
  ui::TextStyle title = textAt(f.p, 12, f.pal.text);
  title.weight = 600;
  ui::Style grow;
  grow.grow = 1;
  grow.min_width = 0;
  ui.Text(f.p.tr("队列顺序与内置合并预览"), title, grow);
  if (f.chosen.size() > 1) {
    ui::Style b;
    b.axis = ui::Axis::Row;
    b.padding = {2, 7, 2, 7};
    b.radius = ui::Corners::All(5);
    b.border_width = 1;
    b.border_color = f.pal.sep;
    b.background = f.pal.bg;
    b.align_items = ui::Align::Center;
    b.shrink = 0;
    if (textButton(f, "multi-reverse", f.p.tr("反转顺序"), 11, "", b, f.pal.raisedBg).activated) {
      f.p.reverseMultiSelect();
    }
  }
  ui::Style count;
  count.shrink = 0;
  ui.Text(withNumber(f.p, "共 %d 项", f.chosen.size()), textAt(f.p, 11, f.pal.mutedText), count);
  ui.Close();
  rule(f);
}

void emptyQueue(multiFrame& f) {
  ui::Ui& ui = f.ui;
  ui::Style col;
  col.align_self = ui::Align::Stretch;
  col.grow = 1;
  col.min_height = 150;
  col.padding = {10, 14, 12, 14};
  col.gap = 6;
  col.align_items = ui::Align::Center;
  col.justify = ui::Align::Center;
  ui.Key("multi-empty");
  ui.Open(ui::Kind::Box, col);
  ui::TextStyle lead = textAt(f.p, 13.5f, f.pal.text);
  lead.weight = 600;
  ui.Text(f.p.tr("在左侧按顺序勾选记录"), lead);
  ui.Text(f.p.tr("勾选顺序即合并顺序（① → ② → ③）"), textAt(f.p, 12, f.pal.mutedText));
  std::string how = f.p.tr("点击行、%s点击、Shift+↑↓ 或 Space");
  if (size_t at = how.find("%s"); at != std::string::npos) how.replace(at, 2, f.p.commandLabel());
  ui.Text(how, textAt(f.p, 11.5f, f.pal.mutedText));
  ui.Close();
}

// One small icon button of a queue row.
bool queueOp(multiFrame& f, std::string key, const std::string& label, std::string_view glyph, bool disabled) {
  ui::Ui& ui = f.ui;
  ui::Style s;
  s.width = s.height = 20;
  s.radius = ui::Corners::All(4);
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.shrink = 0;
  if (disabled) s.opacity = 0.35f;
  ui.Key(std::move(key));
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", disabled);
  ui.Current().label = label;
  if (b.hovered && !disabled) ui.Current().style.background = f.pal.raisedBg;
  ui.Text(std::string(glyph), textAt(f.p, 11.5f, f.pal.mutedText));
  ui.Close();
  return b.activated && !disabled;
}

// The source application's mark: its icon, a package tile when only its
// name is known, else nothing.
void appMark(multiFrame& f, const qpEntry& e) {
  ui::Ui& ui = f.ui;
  ui::Style box;
  box.width = box.height = 15;
  box.radius = ui::Corners::All(3.5f);
  box.shrink = 0;
  if (e.sourceAppIcon) {
    ui.Key("app-ico");
    bitmapPreview{e.sourceAppIcon, nullptr}.element(ui, box);
    ui::Element& el = ui.ElementAt(static_cast<int>(ui.elements().size()) - 1);
    el.image_contain = true;
    el.role = "presentation";
  } else if (!e.sourceAppName.empty()) {
    box.background = f.pal.bg;
    box.align_items = ui::Align::Center;
    box.justify = ui::Align::Center;
    ui.Key("app-fallback");
    ui.Open(ui::Kind::Box, box);
    ui.Current().role = "presentation";
    f.kit.Icon(ui, "package", 10, f.pal.mutedText);
    ui.Close();
  }
}

// One queue row; sets `draggedHeld` when it is the pressed row, still held,
// and `overAny` when the pointer drags another row over it.
void queueRow(multiFrame& f, const qpEntry& e, int index, queueDrag& drag, bool& draggedHeld, bool& overAny) {
  ui::Ui& ui = f.ui;
  const bool isDragged = drag.moving && drag.id == e.id;
  const bool isTarget = drag.moving && drag.over == e.id;
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_self = ui::Align::Stretch;
  row.padding = {5, 7, 5, 7};
  row.radius = ui::Corners::All(7);
  row.background = times(isTarget ? f.pal.accent : f.pal.raisedBg, isTarget ? 0.14f : 0.55f);
  row.border_width = 1;
  row.border_color = isTarget ? f.pal.accent : f.pal.sep;
  row.align_items = ui::Align::Center;
  row.gap = 7;
  row.shrink = 0;
  // Every row is as tall as the satellite's sizing counts it, so the rows
  // left out of view take a known height.
  row.height = queueRowHeight(f.p);
  if (isDragged) row.opacity = 0.45f;
  ui.Key("q-" + e.id);
  ui::Interaction in = ui.Open(ui::Kind::Box, row);
  ui.Current().hit = true;
  ui.Current().label = oneLine(e.title);

  // A press on the row that moves past the slop starts its drag; the row
  // under the pointer (other than the dragged one) is the drop target.
  if (in.pressed) {
    if (const auto at = ui.pressed_at()) {
      drag = queueDrag{.id = e.id, .pressX = at->first, .pressY = at->second};
    } else if (drag.id == e.id && !drag.moving &&
               std::hypot(ui.pointer_x() - drag.pressX, ui.pointer_y() - drag.pressY) >= kDragSlop) {
      drag.moving = true;
      f.p.update();
    }
    if (drag.id == e.id) draggedHeld = true;
  }
  // The grab pointer over a row; the grabbing one while any row is dragged.
  if (in.hovered && !drag.moving) ui::AskPointerShape(ui, "grab");
  if (drag.moving && drag.id == e.id) ui::AskPointerShape(ui, "grabbing");
  if (drag.moving && drag.id != e.id && contains(in.bounds, ui.pointer_x(), ui.pointer_y())) {
    overAny = true;
    if (drag.over != e.id) {
      drag.over = e.id;
      drag.overIndex = index;
      f.p.update();
    }
  }

  ui::TextStyle handle = textAt(f.p, 11, times(f.pal.mutedText, 0.7f));
  ui::Style fixed;
  fixed.shrink = 0;
  ui.Text("⋮⋮", handle, fixed);

  ui.Open(ui::Kind::Box, desktopkit::parts::FilledTile(18, 9, f.pal.accent));
  ui::TextStyle num = textAt(f.p, 10.5f, f.pal.white);
  num.weight = 700;
  ui.Text(std::to_string(index + 1), num);
  ui.Close();

  appMark(f, e);

  ui::TextStyle title = textAt(f.p, e.kind == kQuickCode ? 11.5f : 12, f.pal.text);
  if (e.kind == kQuickCode) title.family = "monospace";
  ui::Style grow;
  grow.grow = 1;
  grow.min_width = 0;
  ui.Text(oneLine(e.title), title, grow);

  if (queueOp(f, "rm-" + e.id, f.p.tr("移除"), "×", false)) f.p.removeMultiSelect(e.id);
  ui.Close();
}

void queue(multiFrame& f) {
  ui::Ui& ui = f.ui;
  queueDrag& drag = ui.State<queueDrag>("qp-multi-drag", {});
  ui::Style sc;
  sc.grow = 1;
  sc.min_height = 0;
  sc.align_self = ui::Align::Stretch;
  ui.Key("satellite-multi-scroll");
  const ui::Interaction area = dk::Scroll(f.kit, ui, sc);
  ui::Element& scroller = ui.Current();
  float& synced = ui.State<float>("qp-multi-synced", 0.0f);
  if (f.p.satelliteScroll != synced) scroller.scroll_y = f.p.satelliteScroll;
  else f.p.satelliteScroll = scroller.scroll_y;
  synced = f.p.satelliteScroll;
  // Read now: the elements opened below may move the scroller's storage.
  const float scrolled = scroller.scroll_y;

  ui::Style col;
  col.align_self = ui::Align::Stretch;
  col.padding = {kQueuePadding, 14, kQueuePadding, 14};
  col.gap = kQueueGap;
  col.shrink = 0;
  ui.Key("multi-queue");
  ui.Open(ui::Kind::Box, col);
  bool draggedHeld = false, overAny = false;
  // Only the rows in view are built, over the whole queue's height, so a
  // queue of thousands costs what a short one does. While a row is
  // dragged every row is built: the pressed one stays under the pointer.
  const int n = static_cast<int>(f.chosen.size());
  const float pitch = queueRowHeight(f.p) + kQueueGap;
  int first = 0, last = n;
  if (drag.id.empty()) {
    const float view = area.bounds.h > 0 ? area.bounds.h : std::max(480.0f, static_cast<float>(f.p.satelliteHeight));
    const float total = kQueuePadding * 2 + static_cast<float>(n) * pitch - kQueueGap;
    const float offset = std::clamp(scrolled, 0.0f, std::max(0.0f, total - view));
    first = std::clamp(static_cast<int>(std::floor((offset - kQueuePadding) / pitch)), 0, n);
    last = std::clamp(static_cast<int>(std::ceil((offset + view - kQueuePadding) / pitch)) + 1, first, n);
  }
  // A spacer and the gap after it stand for the rows left out.
  auto spacer = [&ui, pitch](const char* key, int rows) {
    if (rows <= 0) return;
    ui::Style gap;
    gap.height = static_cast<float>(rows) * pitch - kQueueGap;
    gap.shrink = 0;
    ui.Key(key);
    ui.Open(ui::Kind::Box, gap);
    ui.Close();
  };
  spacer("queue-above", first);
  for (int i = first; i < last; ++i) queueRow(f, f.chosen[static_cast<size_t>(i)], i, drag, draggedHeld, overAny);
  spacer("queue-below", n - last);
  // Back over the dragged row itself, or off the rows: no drop target.
  if (drag.moving && !overAny && !drag.over.empty()) {
    drag.over.clear();
    drag.overIndex = -1;
    f.p.update();
  }
  ui.Close();
  ui.Close();

  // Let go: a row dropped on another row moves to that row's place.
  if (!drag.id.empty() && !draggedHeld) {
    const queueDrag done = drag;
    drag = {};
    if (done.moving && !done.over.empty() && done.over != done.id) f.p.reorderMultiSelect(done.id, done.overIndex);
    if (done.moving) f.p.update();
  }
}

void mergeBox(multiFrame& f) {
  ui::Ui& ui = f.ui;
  ui::Style box;
  box.align_self = ui::Align::Stretch;
  box.shrink = 0;
  box.padding = {10, 14, 12, 14};
  box.background = f.pal.bg;
  box.gap = 7;
  rule(f);
  ui.Key("multi-merge-box");
  ui.Open(ui::Kind::Box, box);

  ui::Style label;
  label.axis = ui::Axis::Row;
  label.align_self = ui::Align::Stretch;
  label.align_items = ui::Align::Center;
  label.gap = 6;
  ui.Open(ui::Kind::Box, label);
  ui::TextStyle lt = textAt(f.p, 11.5f, f.pal.mutedText);
  lt.weight = 600;
  ui.Text(f.p.tr("合并分隔符"), lt);
  qpKeycap(ui, "⌥S", f.pal);
  ui.Close();

  ui::Style chips;
  chips.axis = ui::Axis::Row;
  chips.align_self = ui::Align::Stretch;
  chips.wrap = true;
  chips.gap = 4;
  ui.Key("sep-chips");
  ui.Open(ui::Kind::Box, chips);
  const std::string chosen = qpResolveSeparator(f.p.mergeSepID).id;
  for (const auto& sep : qpMergeSeparatorTable()) {
    const bool on = sep.id == chosen;
    ui::Style c;
    c.padding = {2, 7, 2, 7};
    c.radius = ui::Corners::All(5);
    c.border_width = 1;
    c.border_color = on ? f.pal.accent : f.pal.sep;
    c.background = on ? times(f.pal.accent, 0.14f) : f.pal.bg;
    ui.Key("sep-" + sep.id);
    ui::ButtonState b = ui::ButtonBase(ui, c, "button", false);
    const std::string text = f.p.tr(sep.label);
    ui.Current().label = text;
    ui.Current().selected = on;
    if (b.hovered && !on) ui.Current().style.background = f.pal.raisedBg;
    ui::TextStyle t = textAt(f.p, 11, on ? f.pal.accent : f.pal.text);
    if (on) t.weight = 600;
    ui.Text(text, t);
    ui.Close();
    if (b.activated) f.p.setMergeSeparator(sep.id);
  }
  ui.Close();

  const auto [allowed, reason] = f.p.mergeEligibility();
  ui::Style panel;
  panel.align_self = ui::Align::Stretch;
  panel.padding = {8, 10, 8, 10};
  panel.radius = ui::Corners::All(8);
  if (allowed) {
    panel.background = times(f.pal.raisedBg, 0.55f);
    panel.border_width = 1;
    panel.border_color = f.pal.sep;
    ui.Key("merge-preview");
    ui.Open(ui::Kind::Box, panel);
    ui::TextStyle t = textAt(f.p, 12, f.pal.text);
    t.single_line = false;
    t.max_lines = 4;
    ui::Style full;
    full.align_self = ui::Align::Stretch;
    ui.Text(f.p.mergedPreviewText(), t, full);
  } else {
    panel.background = f.kit.Color("status-yellow-background");
    ui.Key("merge-warn");
    ui.Open(ui::Kind::Box, panel);
    ui::TextStyle t = textAt(f.p, 12, f.kit.Color("status-yellow-text"));
    t.single_line = false;
    ui::Style full;
    full.align_self = ui::Align::Stretch;
    ui.Text(f.p.tr(reason), t, full);
  }
  ui.Close();
  ui.Close();
}

void footerTop(multiFrame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  const std::string hint = desktopkeys::shortcutHint(f.deps.shortcuts, "quickPanel.actions");
  const float s = 1.0f + static_cast<float>(p.windowZoom) / 10.0f;
  const float z = 1.0f + static_cast<float>(p.textZoom) / 10.0f;
  // Where the count does not fit beside the buttons it takes a line of its
  // own: wrapped or cut, the count would not read.
  const bool ownLine =
      multiFooterTopLines(p, static_cast<int>(f.chosen.size()), std::max(1.0f, 400 * s - 2 - 22), z, hint) > 1;
  ui::TextStyle count = textAt(p, 11.5f, f.pal.text);
  count.weight = 600;
  count.single_line = true;
  if (ownLine) {
    ui::Style line;
    line.align_self = ui::Align::Stretch;
    ui.Key("multi-footer-count");
    ui.Text(withNumber(p, "已选 %d 项（按勾选顺序）", f.chosen.size()), count, line);
  }
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_self = ui::Align::Stretch;
  row.align_items = ui::Align::Center;
  row.gap = 6;
  ui.Open(ui::Kind::Box, row);
  if (!ownLine) {
    ui::Style fixed;
    fixed.shrink = 0;
    ui.Key("multi-footer-count");
    ui.Text(withNumber(p, "已选 %d 项（按勾选顺序）", f.chosen.size()), count, fixed);
  }
  ui::Style space;
  space.grow = 1;
  ui.Open(ui::Kind::Box, space);
  ui.Close();

  ui::Style b;
  b.axis = ui::Axis::Row;
  b.padding = {2, 5, 2, 5};
  b.radius = ui::Corners::All(5);
  b.gap = 4;
  b.align_items = ui::Align::Center;
  b.shrink = 0;
  const bool queued = !p.multiIDs.empty();
  if (textButton(f, "multi-clear", p.tr(f.chosen.empty() ? "退出多选" : "清空"), 11.5f, "Esc", b, f.pal.raisedBg)
          .activated) {
    if (queued) p.clearMultiSelection();
    else p.exitMultiSelect();
  }
  ui::Style a = b;
  const bool menuOpen = !p.menu.empty();
  if (menuOpen) a.background = times(f.pal.accent, 0.14f);
  if (textButton(f, "actions", p.tr("操作"), 11.5f, hint, a, menuOpen ? ui::Color{} : f.pal.raisedBg).activated) {
    p.openActions();
  }
  ui.Close();
}

struct actionButton {
  std::string key, label, keycap;
  bool enabled = false, primary = false;
  float gap = 6;
  bool grow = false, full = false;
  std::string tooltip;
};

bool drawAction(multiFrame& f, const actionButton& a) {
  ui::Ui& ui = f.ui;
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.height = 28;
  s.radius = ui::Corners::All(7);
  s.padding = {0, 8, 0, 8};
  s.align_items = ui::Align::Center;
  s.justify = ui::Align::Center;
  s.gap = a.gap;
  s.shrink = 0;
  if (a.grow) {
    s.grow = 1;
    s.min_width = 0;
  }
  if (a.full) s.align_self = ui::Align::Stretch;
  if (a.primary) {
    s.background = f.pal.accent;
  } else {
    s.background = f.pal.bg;
    s.border_width = 1;
    s.border_color = f.pal.sep;
  }
  if (!a.enabled) s.opacity = 0.45f;
  ui.Key(a.key);
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", !a.enabled);
  ui.Current().label = a.label;
  if (!a.primary && a.enabled && b.hovered && a.key == "multi-start-stack") {
    ui.Current().style.background = f.pal.raisedBg;
  }
  ui::TextStyle t = textAt(f.p, 12, a.primary ? f.pal.white : f.pal.text);
  t.weight = 500;
  ui::Style label;
  label.min_width = 0;
  ui.Text(a.label, t, label);
  if (a.primary) {
    ui::Style cap;
    cap.min_width = 18;
    cap.height = 18;
    cap.padding = {0, 5, 0, 5};
    cap.radius = ui::Corners::All(4);
    cap.background = times(f.pal.white, 0.22f);
    cap.align_items = ui::Align::Center;
    cap.justify = ui::Align::Center;
    cap.shrink = 0;
    ui.Open(ui::Kind::Box, cap);
    ui::TextStyle k;
    k.family = "monospace";
    k.size = 10.5f;
    k.color = f.pal.white;
    k.single_line = true;
    ui.Text(a.keycap, k);
    ui.Close();
  } else {
    qpKeycap(ui, a.keycap, f.pal);
  }
  ui.Close();
  if (!a.tooltip.empty()) dk::WithTooltip(f.kit, ui, b, a.tooltip);
  return b.activated && a.enabled;
}

void footerActions(multiFrame& f) {
  ui::Ui& ui = f.ui;
  quickPanelState& p = f.p;
  const size_t n = f.chosen.size();
  const auto [allowed, reason] = p.mergeEligibility();
  const std::string tip = allowed ? std::string() : p.tr(reason);
  const bool canPaste = p.live && p.live->system && p.live->system->CanPaste();
  actionButton paste{.key = "multi-merge-paste",
                     .label = pasteLabel(p, n),
                     .keycap = "⏎",
                     .enabled = allowed && canPaste,
                     .primary = true,
                     .tooltip = tip};
  actionButton copy{.key = "multi-merge-copy",
                    .label = p.tr("合并复制"),
                    .keycap = p.commandLabel() + "C",
                    .enabled = allowed,
                    .tooltip = tip};
  actionButton stack{
      .key = "multi-start-stack", .label = p.tr("悬浮"), .keycap = "⇧⏎", .enabled = !p.mergeBusy, .gap = 4};

  const float s = 1.0f + static_cast<float>(p.windowZoom) / 10.0f;
  const float z = 1.0f + static_cast<float>(p.textZoom) / 10.0f;
  const int lines = multiFooterActionRows(p, static_cast<int>(n), std::max(1.0f, 400 * s - 2 - 22), z);
  auto run = [&](const actionButton& a) {
    if (!drawAction(f, a)) return;
    if (a.key == "multi-merge-paste") p.mergeAndApply(true, false);
    else if (a.key == "multi-merge-copy") p.mergeAndApply(false, false);
    else p.startFloatingStack();
  };
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_self = ui::Align::Stretch;
  row.gap = 6;
  row.align_items = ui::Align::Center;
  if (lines == 1) {
    paste.grow = copy.grow = true;
    ui.Key("multi-footer-actions");
    ui.Open(ui::Kind::Box, row);
    run(paste);
    run(copy);
    run(stack);
    ui.Close();
    return;
  }
  ui::Style col;
  col.align_self = ui::Align::Stretch;
  col.gap = 6;
  ui.Key("multi-footer-actions-stack");
  ui.Open(ui::Kind::Box, col);
  paste.full = true;
  run(paste);
  if (lines == 2) {
    copy.grow = true;
    ui.Key("multi-footer-actions-secondary");
    ui.Open(ui::Kind::Box, row);
    run(copy);
    run(stack);
    ui.Close();
  } else {
    copy.full = stack.full = true;
    run(copy);
    run(stack);
  }
  ui.Close();
}

void multiFooter(multiFrame& f) {
  ui::Ui& ui = f.ui;
  ui::Style col;
  col.align_self = ui::Align::Stretch;
  col.shrink = 0;
  col.padding = {7, 10, 8, 12};
  col.gap = 6;
  col.background = times(f.pal.raisedBg, 0.45f);
  rule(f);
  ui.Key("multi-footer");
  ui.Open(ui::Kind::Box, col);
  footerTop(f);
  footerActions(f);
  ui.Close();
}

float labelWidth(const quickPanelState& p, std::string_view label, float size, float factor) {
  if (p.measureText) {
    if (float w = p.measureText(label, "", 0, 0, size).width; w > 0) return w;
  }
  // measureSingleLineWidth tries the measurer first; without one it estimates.
  return factor * measureSingleLineWidth(p, label, size);
}

}  // namespace

float multiFooterActionWidth(const quickPanelState& p, std::string_view label, std::string_view keycap, float gap,
                             float scale) {
  const float text = labelWidth(p, label, 12 * scale, 1.06f);
  const float cap = std::max(18.0f, 10 + labelWidth(p, keycap, 10.5f, 1.0f));
  return text + gap + cap + 20;
}

int multiFooterTopLines(const quickPanelState& p, int n, float width, float scale, std::string_view actionsHint) {
  auto keycap = [&](std::string_view text) { return std::max(18.0f, 10 + labelWidth(p, text, 10.5f, 1.0f)); };
  // A text button: its padding, label, gap and key cap.
  auto button = [&](std::string_view label, std::string_view cap) {
    return 10 + labelWidth(p, label, 11.5f * scale, 1.06f) + (cap.empty() ? 0 : 4 + keycap(cap));
  };
  float countWidth = 0;
  const std::string count = withNumber(p, "已选 %d 项（按勾选顺序）", static_cast<size_t>(std::max(0, n)));
  if (p.measureText) countWidth = p.measureText(count, "", 600, 0, 11.5f * scale).width;
  if (countWidth <= 0) countWidth = 1.1f * measureSingleLineWidth(p, count, 11.5f * scale);
  const float clear = button(p.tr(n > 0 ? "清空" : "退出多选"), "Esc");
  const float actions = button(p.tr("操作"), actionsHint);
  // The row's two gaps around its flexible space, and a pixel of rounding
  // for each of its three parts.
  return std::ceil(countWidth) + clear + actions + 12 + 3 <= width ? 1 : 2;
}

int multiFooterActionRows(const quickPanelState& p, int n, float width, float scale) {
  const float paste = multiFooterActionWidth(p, pasteLabel(p, static_cast<size_t>(std::max(0, n))), "⏎", 6, scale);
  const float copy = multiFooterActionWidth(p, p.tr("合并复制"), p.commandLabel() + "C", 6, scale);
  const float stack = multiFooterActionWidth(p, p.tr("悬浮"), "⇧⏎", 4, scale);
  if (width >= paste + copy + stack + 12) return 1;
  if (width >= copy + stack + 6) return 2;
  return 3;
}

void qpview::renderMultiSatellite(ui::Ui& ui, quickPanelState& p, const qpFrameDeps& deps, const dk::Kit& kit) {
  multiFrame f{ui, p, deps, kit, qpPaletteFor(kit), p.multiSelectedEntries()};
  header(f);
  if (f.chosen.empty()) {
    emptyQueue(f);
  } else {
    queue(f);
    mergeBox(f);
  }
  multiFooter(f);
}

}  // namespace kivo::desktopui
