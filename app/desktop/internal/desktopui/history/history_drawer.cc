/*
 * Draws the selected entry as a title bar, a scrolling body and a dock, and moves the selection
 * when the pager is pressed. A frame first compares the shown entry with the one kept in
 * drawerSwitchState; a difference copies the old entry and restarts the channel s1-p, whose
 * progress places an outgoing and an incoming layer for title and body. Bar presses are gathered
 * while drawing and applied at the end, so a step made in one frame is noticed as a switch in the
 * next. A step past the loaded entries is remembered by id and finished once a further entry
 * appears.
 */
#include "app/desktop/internal/desktopui/history/history_drawer.h"

#include <memory>
#include <string_view>

#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/desktopui/history/favorite.h"
#include "app/desktop/internal/desktopui/history/history.h"
#include "app/desktop/internal/desktopui/history/history_detail.h"
#include "app/desktop/internal/desktopui/history/history_dock.h"
#include "app/desktop/internal/desktopui/history/history_view.h"
#include "app/desktop/internal/desktopui/history/history_workspace.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/image.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/bitmap.h"

namespace kivo::desktopui {
namespace {

using desktopkit::Kit;

constexpr ui::CubicBezier kSettle{0.22, 1, 0.36, 1};
// Indexed by kindOf, so the order must follow the numeric values of historyContentKind. The names
// go through v.tr before they are shown.
constexpr std::string_view kKindNames[] = {"文本", "代码", "图片", "文件", "文件夹"};

// Survives between frames through ui.State. lastID and lastIdx describe the entry drawn last,
// prevEntry and prevIdx the one leaving; the outgoing layers are drawn only while prevEntry is
// set.
struct drawerSwitchState {
  bool initialized = false;
  std::string lastID;
  // -1 when the entry was not among the visible ones; without a pager step the slide then runs
  // forward.
  int lastIdx = -1;
  // The outgoing entry while a switch runs: a copy taken when the shown
  // entry changed, shared by the frames of the switch.
  std::shared_ptr<const entry> prevEntry;
  int prevIdx = -1;
  // 1 brings the new body in from the right, -1 from the left.
  float dir = 1;
  // "next" on the last loaded entry asked for the next page: move on from
  // this id once the page is there.
  std::string pageOnFrom;
};

// Clamped to 0..4 so that a kind outside the table cannot index past kKindNames.
int kindOf(const entry& e) { return std::clamp(static_cast<int>(historyContentKind(e.kind)), 0, 4); }

// -1 means the entry is selected but not visible: it is still drawn, but without a counter, and
// the pager does nothing.
int positionOf(const std::vector<entry>& visible, const std::string& id) {
  for (size_t i = 0; i < visible.size(); ++i) {
    if (visible[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

// Without a mirror both ends count as reached, so the visible list is taken as the whole result
// and the pager wraps over it.
bool windowAtFirst(const historyView& v) { return !v.live || v.live->history.windowOffset == 0; }
bool windowAtLast(const historyView& v) { return !v.live || v.live->history.cursor.empty(); }

// The view is const, yet its window and list are changed through it. A pending scroll to the top
// is cancelled because it would compete with the scroll to the chosen entry.
void select(const historyView& v, const std::string& id) {
  v.window.selectEntry(id);
  if (!id.empty()) {
    v.list.pendingScrollTop = false;
    v.list.pendingScrollID = id;
  }
}

// Carries out what drawerPagerStep decides. The direction is stored before the selection changes,
// because followDrawerSelection reads it in a later frame, where a wrap from last to first would
// otherwise look like a step back.
void pagerStep(const historyView& v, drawerSwitchState& st, const std::vector<entry>& visible, int j, int delta) {
  const drawerPagerMove m =
      drawerPagerStep(static_cast<int>(visible.size()), j, delta, windowAtFirst(v), windowAtLast(v));
  if (m.kind == drawerPagerMove::none) return;
  v.state.drawerSwitchDir = delta < 0 ? -1 : 1;
  if (m.kind == drawerPagerMove::loadMore) {
    // The id is kept rather than j, because the entry's position can differ once the page is in.
    st.pageOnFrom = visible[static_cast<size_t>(j)].id;
    if (v.live) v.window.loadMore();
    return;
  }
  select(v, visible[static_cast<size_t>(m.index)].id);
}

// Filled by position in drawerBarActions, so the order of the fields matters.
struct barButton {
  std::string_view key, label, icon;
  float w, h, radius, iconSize;
  ui::Color rest, hoverFill, hoverIcon;
  bool disabled = false;
};

// Returns true in the frame the button is activated. ButtonBase leaves the button open as the
// current element, so the icon becomes its child and the Close here ends it.
bool drawButton(ui::Ui& ui, const Kit& kit, const historyView& v, const barButton& b) {
  ui::Style s;
  s.width = b.w;
  s.height = b.h;
  s.radius = ui::Corners::All(b.radius);
  s.align_items = s.justify = ui::Align::Center;
  s.shrink = 0;
  ui.Key(std::string(b.key));
  ui::ButtonState st = ui::ButtonBase(ui, s, "button", b.disabled);
  ui::Element& el = ui.Current();
  el.label = v.tr(b.label);
  el.tooltip = el.label;
  const bool hot = st.hovered && !b.disabled;
  if (hot) el.style.background = b.hoverFill;
  ui.Key("icon");
  kit.Icon(ui, b.icon, b.iconSize, hot ? b.hoverIcon : b.rest);
  ui.Close();
  return st.activated && !b.disabled;
}

// A layer moved by `ty` at `opacity`; an outgoing one lets the pointer
// through.
struct layerMotion {
  float tx = 0, ty = 0, opacity = 1;
  bool outgoing = false;
};

// Must run right after the layer is opened, as it writes to the current element. From 0.999 up the
// opacity is not written, so a layer at rest keeps the style's default.
void applyMotion(ui::Ui& ui, const layerMotion& m) {
  ui::Element& el = ui.Current();
  el.style.transform.tx = m.tx;
  el.style.transform.ty = m.ty;
  if (m.opacity < 0.999f) el.style.opacity = m.opacity;
  el.pass_through = m.outgoing;
}

// The caller sets the key just before, and this layer's Open takes it. With zero insets on all
// sides the row fills the title stage, so the old and new titles overlap instead of sharing its
// width.
void titleLayer(ui::Ui& ui, const Kit& kit, const historyView& v, const entry& e, const layerMotion& m) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.absolute = true;
  row.left = row.top = row.right = row.bottom = 0;
  row.gap = 8;
  row.align_items = ui::Align::Center;
  ui.Open(ui::Kind::Box, row);
  applyMotion(ui, m);
  ui::TextStyle ts;
  ts.size = 13.5f;
  ts.weight = 600;
  ts.color = kit.Color("text-primary");
  ts.single_line = true;
  ui::Style textBox;
  textBox.min_width = 0;
  textBox.shrink = 1;
  if (!e.sourceAppName.empty()) {
    if (e.sourceAppIcon) {
      ui::Style is;
      is.width = is.height = 22;
      is.radius = ui::Corners::All(5.5f);
      is.shrink = 0;
      ui.Key("app-icon");
      ui.Open(ui::Kind::Image, is);
      ui.Current().image = e.sourceAppIcon->surface();
      ui.Current().image_contain = true;
      ui.Current().label = e.sourceAppName;
      ui.Close();
    } else {
      // An application known by name but without an icon gets a framed glyph of the same 22 by 22
      // size, so the name starts at the same place.
      ui::Style fb;
      fb.width = fb.height = 22;
      fb.radius = ui::Corners::All(5.5f);
      fb.background = kit.Color("background-secondary-default");
      fb.border_width = 1;
      fb.border_color = kit.Color("separator-border");
      fb.align_items = fb.justify = ui::Align::Center;
      fb.shrink = 0;
      ui.Key("app-fallback");
      ui.Open(ui::Kind::Box, fb);
      ui.Key("icon");
      kit.Icon(ui, "package", 13, kit.Color("text-secondary"));
      ui.Close();
    }
    ui.Key("app-name");
    ui.Text(e.sourceAppName, ts, textBox);
  } else {
    ui.Key("entry-title");
    ui.Text(desktopkit::SingleLineText(entryTitle(v, e)), ts, textBox);
  }
  ui.Key("kind");
  desktopkit::KindBadge(kit, ui, kindOf(e), v.tr(kKindNames[kindOf(e)]), 1);
  ui.Current().style.shrink = 0;
  ui.Close();
}

// The outgoing body passes the position it had before the switch, together with the current n.
void subMeta(ui::Ui& ui, const Kit& kit, const historyView& v, const entry& e, const std::string& source, int position,
             int n) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.gap = 8;
  row.shrink = 0;
  row.align_items = ui::Align::Center;
  ui.Key("sub-meta");
  ui.Open(ui::Kind::Box, row);
  sourcePluginIcon(ui, v, e);
  ui::TextStyle sub;
  sub.size = 12;
  sub.color = kit.Color("text-tertiary");
  sub.single_line = true;
  ui::Style grow;
  // The text takes the spare width and pushes the counter to the row's end; the zero minimum width
  // lets it shrink so the counter stays whole.
  grow.grow = 1;
  grow.min_width = 0;
  ui.Key("sub");
  ui.Text(source + " · " + displayDate(v, e.date), sub, grow);
  const std::string counter = drawerCounterText(v, position, n);
  if (!counter.empty()) {
    ui::TextStyle c;
    c.size = 11.5f;
    c.color = kit.Color("text-tertiary");
    c.single_line = true;
    ui::Style fixed;
    fixed.shrink = 0;
    ui.Key("counter");
    ui.Text(counter, c, fixed);
  }
  ui.Close();
}

// Opens three nested elements, the moving layer, the scroller and the padded column, and closes
// them together at the end. `current` tells the selected entry's layer from the outgoing one,
// which gets another scroll key and no tag row.
void bodyLayer(ui::Ui& ui, const Kit& kit, const historyView& v, const entry& e, int position, int n, bool current,
               const layerMotion& m) {
  ui::Style layer;
  layer.absolute = true;
  layer.left = layer.top = layer.right = layer.bottom = 0;
  ui.Open(ui::Kind::Box, layer);
  applyMotion(ui, m);
  ui::Style scroll;
  scroll.grow = 1;
  scroll.min_height = 0;
  ui.Key((current ? "drawer-scroll-" : "drawer-scroll-out-") + e.id);
  desktopkit::Scroll(kit, ui, scroll);
  const bool stale = v.live && v.live->history.showForegroundLoading(v.live->now());
  // The body dims to 0.78 during a foreground load. Reduced motion jumps the channel to the target
  // too, so it holds the right value if animation is switched back on.
  const double a = ui.reduced_motion() ? (ui.JumpChannel("drawer-stale-a", stale ? 0.78 : 1), stale ? 0.78 : 1.0)
                                       : ui.Animate("drawer-stale-a", stale ? 0.78 : 1, 140, ui::CubicBezier{0, 0, 0.58, 1});
  if (a < 0.999) ui.Current().style.opacity = static_cast<float>(a);
  ui::Style column;
  column.padding = {14, 18, 88, 18};
  column.gap = 14;
  ui.Key("drawer-body");
  ui.Open(ui::Kind::Box, column);
  const std::string source = v.historySourceName(e);
  subMeta(ui, kit, v, e, source, position, n);
  detailBodyVariant var;
  var.textInset = 18;
  var.imageStageHeight = 210;
  var.errorPadY = 18;
  var.errorPadX = 20;
  var.skeletonPadY = 18;
  var.skeletonPadX = 20;
  var.current = current;
  var.drawer = true;
  var.factBackground = kit.DrawerInnerSurface();
  var.imageFacts = false;
  var.tagsKey = current ? "drawer-tags" : "";
  var.deliveryKey = "delivery";
  renderDetailContent(ui, kit, v, e, historyHighlightTerms(v.query, e), source, var);
  ui.Close();
  ui.Close();
  ui.Close();
}

}  // namespace

// Only the sign of delta counts, and 0 steps forward. With n = 3 and j = 2 a forward step gives to
// = 3: loadMore when last is false, index 0 when first and last are both true, none when last is
// true but first is not.
drawerPagerMove drawerPagerStep(int n, int j, int delta, bool first, bool last) {
  if (n <= 0 || j < 0 || j >= n) return {};
  const int to = j + (delta < 0 ? -1 : 1);
  if (to >= 0 && to < n) return {drawerPagerMove::select, to};
  if (to >= n && !last) return {drawerPagerMove::loadMore, -1};
  // Wrapping is a step through the whole result only.
  if (!first || !last) return {};
  return {drawerPagerMove::select, to < 0 ? n - 1 : 0};
}

// Turns a window position into a place in the result: with windowOffset 500 and j = 2 the counter
// starts with 503. Each replace takes the first placeholder left, so the place must be filled in
// before the total.
std::string drawerCounterText(const historyView& v, int j, int n) {
  if (j < 0 || n <= 0) return {};
  const int64_t offset = v.live ? v.live->history.windowOffset : 0;
  const std::string total = historyResultCount(v, static_cast<size_t>(n));
  std::string out = v.tr("%d / %d");
  if (size_t at = out.find("%d"); at != std::string::npos) out.replace(at, 2, std::to_string(offset + j + 1));
  if (size_t at = out.find("%d"); at != std::string::npos) out.replace(at, 2, total);
  return out;
}

namespace {

// Follows the selection across frames: moves on to the entry after a page
// asked for by "next" has arrived, and on a switch to another entry keeps
// a copy of the outgoing one for its layer and picks the slide's
// direction (the pager's step when it made the switch, else the order of
// the two in the list).
void followDrawerSelection(ui::Ui& ui, const historyView& v, drawerSwitchState& st, const std::vector<entry>& visible,
                           const entry& e, int j) {
  const int n = static_cast<int>(visible.size());
  // A page asked for by "next" has arrived: move on from where it was asked.
  if (!st.pageOnFrom.empty()) {
    if (st.pageOnFrom != e.id) {
      // Another entry is shown by now, so the waiting step is dropped.
      st.pageOnFrom.clear();
    } else if (j >= 0 && j + 1 < n) {
      st.pageOnFrom.clear();
      // This frame still draws e, so the comparison with lastID below sees no switch yet; the
      // slide starts in the next frame.
      select(v, visible[static_cast<size_t>(j + 1)].id);
    } else if (windowAtLast(v) && !(v.live && v.live->history.loading)) {
      // Nothing follows and no load is running. Ending the wait here keeps a later, unrelated
      // refresh from moving the selection.
      st.pageOnFrom.clear();
    }
  }

  if (!st.initialized) {
    // Opening the drawer is not a switch, so the first entry appears at rest.
    ui.JumpChannel("s1-p", 1);
    st.initialized = true;
    st.lastID = e.id;
    st.lastIdx = j;
  } else if (st.lastID == e.id) {
    st.lastIdx = j;
  } else {
    // When this is false, old stays null and the new entry is shown at once.
    const bool animate = !st.lastID.empty() && v.inspector && !ui.reduced_motion();
    // The outgoing layer pictures the entry as it is now, when it is still
    // held; one copy per switch.
    const entry* old = nullptr;
    if (animate) {
      // The search covers v.entries rather than visible, so an entry the grid has stopped showing
      // can still slide out.
      for (const entry& x : v.entries) {
        if (x.id == st.lastID) {
          old = &x;
          break;
        }
      }
      if (!old && v.live && v.live->history.retained && v.live->history.retained->id == st.lastID)
        old = &*v.live->history.retained;
      if (!old && st.prevEntry && st.prevEntry->id == st.lastID) old = st.prevEntry.get();
    }
    if (old) {
      // The list may be replaced while the slide runs, so a pointer into it would not do.
      st.prevEntry = std::make_shared<const entry>(*old);
      st.prevIdx = st.lastIdx;
      const int d = v.state.drawerSwitchDir;
      // A pager step decides the direction. Otherwise going from index 1 to 4 gives 1, from 4 to 1
      // gives -1, and an unknown index on either side gives 1.
      st.dir = d != 0 ? static_cast<float>(d) : (j < 0 || st.prevIdx < 0 || j >= st.prevIdx) ? 1.f : -1.f;
      ui.JumpChannel("s1-p", 0);
    } else {
      st.prevEntry.reset();
      ui.JumpChannel("s1-p", 1);
    }
    // Cleared on both paths, so that one step's direction does not carry over to a later switch
    // made in the grid.
    v.state.drawerSwitchDir = 0;
    st.lastID = e.id;
    st.lastIdx = j;
  }
}

// What the bar's buttons asked for this frame.
struct drawerBarPress {
  int step = 0;  // -1 previous, 1 next
  bool pin = false, del = false, close = false;
};

// The bar's buttons: the pager, pin, delete and close.
drawerBarPress drawerBarActions(ui::Ui& ui, const Kit& kit, const historyView& v, const entry& e, int n) {
  drawerBarPress press;
  ui::Style actions;
  actions.axis = ui::Axis::Row;
  actions.gap = 3;
  actions.align_items = ui::Align::Center;
  actions.shrink = 0;
  ui.Key("drawer-actions");
  ui.Open(ui::Kind::Box, actions);
  ui::Style pager;
  pager.axis = ui::Axis::Row;
  pager.padding = ui::Edges::All(2);
  pager.gap = 1;
  pager.radius = ui::Corners::All(7);
  pager.margin.right = 3;
  pager.background = kit.Color("background-tertiary-default");
  pager.align_items = ui::Align::Center;
  pager.shrink = 0;
  ui.Key("pager");
  ui.Open(ui::Kind::Box, pager);
  const ui::Color secondary = kit.Color("text-secondary"), primary = kit.Color("text-primary");
  const ui::Color surface = kit.Color("background-primary-default");
  // With one visible entry a wrap would select the same entry again.
  const bool fewer = n < 2;
  if (drawButton(ui, kit, v, {"prev", "上一条", "back", 24, 22, 5, 13, secondary, surface, primary, fewer}))
    press.step = -1;
  if (drawButton(ui, kit, v, {"next", "下一条", "chevronRight", 24, 22, 5, 13, secondary, surface, primary, fewer}))
    press.step = 1;
  ui.Close();
  const ui::Color hover = kit.Color("background-secondary-hover");
  // A pinned entry keeps its orange icon under the pointer as well.
  const ui::Color pinRest = e.pinned ? kit.Color("status-orange-text") : secondary;
  const bool busy = v.live && v.live->showBusy();
  press.pin = drawButton(ui, kit, v,
                         {"drawer-pin", "切换收藏", "pin", 28, 28, 7, 13, pinRest, hover, e.pinned ? pinRest : primary,
                          busy});
  const ui::Color danger = kit.Color("text-error-primary");
  ui::Color dangerFill = danger;
  // A tenth of the danger colour's alpha, so 255 becomes 25 and the icon in full colour stands out
  // against the fill.
  dangerFill.a = static_cast<uint8_t>(danger.a / 10);
  press.del = drawButton(ui, kit, v, {"drawer-del", "删除", "delete", 28, 28, 7, 13, secondary, dangerFill, danger});
  press.close =
      drawButton(ui, kit, v, {"drawer-close", "关闭详情", "dismiss", 28, 28, 7, 14, secondary, hover, primary});
  ui.Close();
  return press;
}

}  // namespace

void gridDetailDrawer(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme,
                      const std::vector<entry>& visible) {
  const Kit kit{dark, theme};
  const entry* found = selectedHistoryEntry(v);
  if (!found) return;
  const entry& e = *found;
  const int n = static_cast<int>(visible.size());
  int j = positionOf(visible, e.id);

  ui::Style root;
  root.grow = 1;
  root.min_height = 0;
  root.align_items = ui::Align::Stretch;
  ui.Key("drawer-root");
  ui.Open(ui::Kind::Box, root);
  // The root must be open here: the state and the channel s1-p belong to the current element, and
  // followDrawerSelection and Animate have to reach the same channel.
  auto& st = ui.State<drawerSwitchState>("drawer-switch-s1");
  followDrawerSelection(ui, v, st, visible, e, j);
  double p = 1;
  if (ui.reduced_motion()) {
    ui.JumpChannel("s1-p", 1);
  } else {
    p = ui.Animate("s1-p", 1, 210, kSettle);
  }
  // Dropped before `switching` is worked out, so the frame that ends the slide already draws the
  // new layers alone.
  if (p >= 0.999) st.prevEntry.reset();
  // The outgoing layers finish early: q is 0.5 at p = 0.335 and 1 from p = 0.67 on, which leaves
  // the rest of the slide to the new ones.
  const double q = std::min(p / 0.67, 1.0);
  const bool switching = st.prevEntry && p < 0.999;

  // --- the bar ---
  ui::Style bar;
  bar.axis = ui::Axis::Row;
  bar.height = 48;
  bar.padding = {0, 12, 0, 16};
  bar.gap = 8;
  bar.align_items = ui::Align::Center;
  bar.shrink = 0;
  bar.background = kit.Color("background-primary-default");
  // Inset, moved up by one and without blur, the shadow shows as a thin line along the bar's lower
  // edge and takes no layout space.
  bar.shadows.push_back(
      ui::Shadow{.x = 0, .y = -1, .blur = 0, .spread = 0, .color = kit.Color("separator-border"), .inset = true});
  ui.Key("drawer-bar");
  ui.Open(ui::Kind::Box, bar);
  ui::Style stage;
  stage.grow = 1;
  stage.min_width = 0;
  stage.height = 28;
  stage.clip = true;
  ui.Key("drawer-title-stage");
  ui.Open(ui::Kind::Box, stage);
  if (switching) {
    ui.Key("title-out-" + st.prevEntry->id);
    titleLayer(ui, kit, v, *st.prevEntry,
               {.ty = static_cast<float>(-4 * q), .opacity = static_cast<float>(1 - q), .outgoing = true});
  }
  ui.Key("title-in-" + e.id);
  layerMotion in;
  // Titles move upward whatever the direction: the new one rises from 4 to 0 while the old one
  // goes from 0 to -4.
  if (p < 0.999) in = {.ty = static_cast<float>(4 * (1 - p)), .opacity = static_cast<float>(p)};
  titleLayer(ui, kit, v, e, in);
  ui.Close();
  const drawerBarPress press = drawerBarActions(ui, kit, v, e, n);
  ui.Close();

  // --- the body ---
  ui::Style body;
  body.grow = 1;
  body.min_height = 0;
  body.clip = true;
  ui.Key("drawer-body-stage");
  ui.Open(ui::Kind::Box, body);
  if (switching) {
    ui.Key("body-out-" + st.prevEntry->id);
    bodyLayer(ui, kit, v, *st.prevEntry, st.prevIdx, n, false,
              {.tx = static_cast<float>(-16 * st.dir * q), .opacity = static_cast<float>(1 - q), .outgoing = true});
  }
  ui.Key("body-in-" + e.id);
  layerMotion bodyIn;
  // With dir 1 the new body starts at 24 and is at 12 when p is 0.5, while the old one ends at
  // -16; dir -1 mirrors both.
  if (p < 0.999) bodyIn = {.tx = static_cast<float>(24 * st.dir * (1 - p)), .opacity = static_cast<float>(p)};
  bodyLayer(ui, kit, v, e, j, n, true, bodyIn);
  ui.Close();

  ui::Style dock;
  dock.shrink = 0;
  ui.Key("drawer-dock");
  ui.Open(ui::Kind::Box, dock);
  // Outside the sliding stage, so the dock stays still and belongs to the new entry from the first
  // frame of a switch.
  renderDetailActionDock(ui, v, dark, theme, &e);
  ui.Close();
  ui.Close();

  // Actions last: they may change the selection the layers were drawn for.
  const std::string id = e.id;
  if (press.step != 0) pagerStep(v, st, visible, j, press.step);
  if (press.pin) {
    // Without a handler the favourite is toggled directly, whereas a delete without a handler does
    // nothing.
    if (v.state.toggleFavorites) {
      v.state.toggleFavorites({id});
    } else {
      toggleFavorites(v, {id});
    }
  }
  if (press.del && v.state.requestDelete) v.state.requestDelete({id});
  if (press.close) v.detailOpen = v.inspector = false;
}

}  // namespace kivo::desktopui
