/*
 * Builds the history workspace for one frame in immediate-mode style. The entry point first
 * repairs the selection, updates the narrow-toolbar flags and handles Escape, and then fills a
 * split-view record whose callbacks draw the sidebar, toolbar controls, content stage, drawer and
 * Quick Look later in the same frame. Those callbacks share one copied view record that borrows
 * the window's fields, so a flag written by one of them is seen by whatever reads it next.
 * Transitions keep their memory in keyed UI state and named animation channels. Selection lookups
 * and result counts go through a memo and the mirror's catalogue, because they are needed
 * repeatedly in a frame.
 */
#include "app/desktop/internal/desktopui/history/history_workspace.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/panes.h"
#include "app/desktop/internal/desktopkit/quick_look.h"
#include "app/desktop/internal/desktopkit/toolbar.h"
#include "app/desktop/internal/desktopui/history/history.h"
#include "app/desktop/internal/desktopui/history/history_detail.h"
#include "app/desktop/internal/desktopui/history/history_drawer.h"
#include "app/desktop/internal/desktopui/history/history_empty.h"
#include "app/desktop/internal/desktopui/history/history_empty_states.h"
#include "app/desktop/internal/desktopui/history/history_view.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/mirror/live_search.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {
namespace {

using desktopkit::Kit;

constexpr ui::CubicBezier kSettle{0.22, 1, 0.36, 1};
constexpr ui::CubicBezier kReveal{0.32, 0.72, 0, 1};
constexpr ui::CubicBezier kEaseOut{0, 0, 0.58, 1};

// Remembers the layout drawn last, so that a change can be noticed whoever made it. `dir` is the
// sign of the horizontal slide: 1 enters from the right (to the grid), -1 from the left (to the
// list).
struct layoutSwitchState {
  bool initialized = false;
  std::string lastLayout;
  float dir = 1;
};

// `scopeShift` is decided when the key changes and then kept, because later frames of the same
// transition must go on with the curve and offsets they began with.
struct resultsTransitionState {
  bool initialized = false;
  std::string lastKey;
  bool wasEmpty = false;
  bool scopeShift = false;
};

// Replaces the first "%d" and leaves a format without one unchanged, so a translation lacking the
// placeholder merely shows no number. "全部标签 · %d" with 12 gives "全部标签 · 12".
std::string fillCount(std::string format, size_t n) {
  if (size_t at = format.find("%d"); at != std::string::npos) format.replace(at, 2, std::to_string(n));
  return format;
}

// True while the first load is still running and there is nothing to draw. Without a mirror it is
// false, so such a view goes straight to its empty state.
bool coldStart(const historyView& v, const std::vector<entry>& visible) {
  return visible.empty() && v.live && v.live->history.foregroundLoading && !v.live->history.loaded;
}

// Differs from `foregroundLoading`: the mirror is asked with the current time, so a load that has
// just begun does not count yet and a quick one shows no indicator.
bool showLoading(const historyView& v) { return v.live && v.live->history.showForegroundLoading(v.live->now()); }

// Selection upkeep: the selection never points at an item that is neither
// loaded nor retained.
void keepSelection(const historyView& v, const std::vector<entry>& visible) {
  if (selectedHistoryEntry(v)) return;
  // Cleared first so that an empty list ends with no selection instead of a stale id. With visible
  // entries the first one takes its place.
  v.window.selectEntry("");
  if (!visible.empty()) v.window.selectEntry(visible.front().id);
}

// The inspector flag alone is not enough: the drawer also needs the grid layout and an entry to
// show, so a flag left set elsewhere opens nothing.
bool drawerOpen(const historyView& v) { return v.layout == "grid" && v.inspector && selectedHistoryEntry(v); }

void escapeShortcut(ui::Ui& ui, const historyView& v, const std::vector<entry>& visible) {
  if (!ui.Shortcut("Escape")) return;
  // An open drawer takes the key and returns, so a single press cannot both close the drawer and
  // clear the filters.
  if (drawerOpen(v)) {
    v.detailOpen = v.inspector = false;
    return;
  }
  // While a sheet, device task, action result, tag sheet, filter panel or narrow search is open,
  // Escape must not also clear the filters behind it.
  const bool blocked = (v.state.sheetOpen && v.state.sheetOpen()) || !v.deviceTask.empty() ||
                       v.actionResult.open || v.tagsOpen || v.filterOpen || v.narrowSearchOpen;
  // Filters are cleared only from a stage with no visible entries, where a search, a filter or an
  // unsearchable type explains the emptiness. With results on screen Escape leaves the search
  // alone.
  if (visible.empty() && (hasActiveSearchOrFilter(v) || isSearchUnavailableState(v)) && !blocked) {
    if (v.state.clearAllHistoryFilters) v.state.clearAllHistoryFilters();
  }
}

void layoutControls(ui::Ui& ui, const Kit& kit, const historyView& v, bool hasEntries, bool compact) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_items = ui::Align::Center;
  row.shrink = 0;
  ui.Key("layout-controls");
  ui.Open(ui::Kind::Box, row);
  {
    const bool shown = v.layout == "grid" && !compact && hasEntries;
    ui::Style reveal;
    reveal.axis = ui::Axis::Row;
    reveal.height = 30;
    reveal.clip = true;
    reveal.align_items = ui::Align::Center;
    ui.Key("card-size-reveal");
    ui.Open(ui::Kind::Box, reveal);
    ui::Element& el = ui.Current();
    // `x` runs from 0 (hidden) to 1 (shown). With reduced motion the channel is still moved to its
    // target, so turning motion back on later does not animate from an old position.
    const double x = ui.reduced_motion() ? (ui.JumpChannel("slider-p", shown ? 1 : 0), shown ? 1.0 : 0.0)
                                          : ui.Animate("slider-p", shown ? 1 : 0, 220, kReveal);
    // Depends on `shown`, not on `x`: a slider on its way out is still painted but is already
    // withdrawn from assistive technology.
    if (!shown) el.role = "presentation";
    if (x > 0.01) {
      // Width, margin and opacity follow the same progress. At x = 0.5 the box is 62 wide with a
      // margin of 3 and opacity 0.5. The group inside keeps its full 124 and does not shrink, so
      // the clip uncovers it instead of squeezing the slider.
      el.style.width = static_cast<float>(124 * x);
      el.style.margin.right = static_cast<float>(6 * x);
      el.style.opacity = static_cast<float>(x);
      ui::Style group;
      group.axis = ui::Axis::Row;
      group.width = 124;
      group.height = 30;
      group.gap = 7;
      group.padding = ui::Edges::XY(4, 0);
      group.align_items = ui::Align::Center;
      group.shrink = 0;
      ui.Key("card-size-group");
      ui.Open(ui::Kind::Box, group);
      ui.Key("small");
      kit.Icon(ui, "grid", 13, kit.Color("text-tertiary"));
      desktopkit::SliderProps sp;
      sp.Label = v.tr("卡片大小");
      sp.Min = 0;
      sp.Max = 1;
      sp.Step = 0.05;
      sp.Compact = true;
      ui.Key("card-size");
      desktopkit::Slider(kit, ui, &v.gridSize, sp);
      ui::Style large;
      large.width = large.height = 13;
      large.shrink = 0;
      large.radius = ui::Corners::All(2.5f);
      large.border_width = 1.4f;
      large.border_color = kit.Color("text-tertiary");
      ui.Key("large");
      ui.Open(ui::Kind::Box, large);
      ui.Current().role = "presentation";
      ui.Close();
      ui.Close();
    } else {
      el.style.width = 0;
    }
    ui.Close();
  }
  // The segmented control writes straight into `v.layout`, so the old value has to be copied
  // before the call for the change to be noticed.
  const std::string before = v.layout;
  ui.Key("layout");
  desktopkit::toolbarSegmentedControl(kit, ui, &v.layout,
                                      {{"list", v.tr("列表"), "list", true}, {"grid", v.tr("网格"), "grid", true}},
                                      v.tr("显示方式"));
  // The list shows details through `detailOpen` and the grid through `inspector`. Both are reset
  // so that details opened in one layout do not reappear on returning to it.
  if (v.layout != before) v.detailOpen = v.inspector = false;
  ui.Close();
}

void resultsStage(ui::Ui& ui, const Kit& kit, const historyView& v, const std::vector<entry>& visible) {
  ui::Style col;
  col.grow = 1;
  col.min_height = 0;
  col.min_width = 0;
  col.align_items = ui::Align::Stretch;
  ui.Key("results-stage");
  ui.Open(ui::Kind::Box, col);
  auto& st = ui.State<resultsTransitionState>("results-transition");
  const bool empty = visible.empty();
  // Identifies the result being shown, for example "live:7:false". Emptiness is part of the key
  // because choosing an unsearchable type empties the visible list without needing a new result
  // epoch.
  const std::string key = "live:" + std::to_string(v.live ? v.live->history.resultEpoch : 0) + ":" +
                          (empty ? "true" : "false");
  const bool reduced = ui.reduced_motion();
  // The first frame starts with both channels at rest, so opening the workspace does not play a
  // transition.
  if (!st.initialized) {
    st.initialized = true;
    ui.JumpChannel("res-p", 1);
    ui.JumpChannel("stale-a", 1);
    st.lastKey = key;
    st.wasEmpty = empty;
  } else if (key != st.lastKey) {
    const std::string kind = v.live ? v.live->history.lastResultKind : "";
    // A change between empty and filled, a new scope or a cold load gets the stronger transition
    // with a vertical offset. Other new results get a short, faint fade.
    st.scopeShift = empty != st.wasEmpty || kind == "scope" || kind == "cold";
    st.wasEmpty = empty;
    ui.JumpChannel("res-p", reduced ? 1 : 0);
    st.lastKey = key;
  }
  double p = 1;
  if (reduced) {
    ui.JumpChannel("res-p", 1);
  } else if (st.scopeShift) {
    p = ui.Animate("res-p", 1, 165, kSettle);
  } else {
    p = ui.Animate("res-p", 1, 115, kEaseOut, true);
  }
  // Rows from the previous search stay visible while the next one loads, dimmed to 0.78 once the
  // load counts as shown.
  const double stale = ui.Animate("stale-a", showLoading(v) && !empty ? 0.78 : 1, 140, kEaseOut, true);
  ui::Element& el = ui.Current();
  if (st.scopeShift && p < 0.999) el.style.transform.ty = static_cast<float>((1 - p) * 4);
  // A scope shift fades up from 0.68 and other results from 0.88, multiplied by the stale dimming.
  // Halfway through a scope shift (p = 0.5) the factor is 0.84 and the stage sits 2 units low;
  // fully dimmed as well, the opacity is about 0.66.
  const double opacity = stale * (st.scopeShift ? 0.32 * p + 0.68 : 0.88 + 0.12 * p);
  if (opacity < 0.999) el.style.opacity = static_cast<float>(opacity);

  const bool grid = v.layout == "grid";
  // Must be tested before the general loading branch, whose condition a cold start also meets.
  // Both branches draw nothing until the load counts as shown, which keeps the empty state from
  // flashing up while an answer is still on its way.
  if (coldStart(v, visible)) {
    if (showLoading(v)) {
      ui.Key(grid ? "cold-grid" : "cold-list");
      grid ? coldStartGridSkeleton(ui, kit) : coldStartListSkeleton(ui, kit);
    }
  } else if (empty && v.live && v.live->history.foregroundLoading) {
    if (showLoading(v)) {
      ui::Style c;
      c.grow = 1;
      c.gap = 10;
      c.align_items = c.justify = ui::Align::Center;
      ui.Key("history-loading");
      ui.Open(ui::Kind::Box, c);
      ui.Key("spin");
      ui::Spinner(ui, 18, kit.Color("text-tertiary"));
      ui.Key("lbl");
      desktopkit::TextOptions o;
      o.Tone = desktopkit::ToneTertiary;
      kit.Text(ui, v.tr("正在读取历史…"), o);
      ui.Close();
    }
  } else if (empty) {
    // A hook in the window's state replaces the built-in empty state entirely.
    if (v.state.emptyState) {
      v.state.emptyState(ui);
    } else {
      historyEmptyState(ui, v, kit.Dark, kit.Colors);
    }
  } else {
    historyList(ui, kit, v, visible);
  }
  ui.Close();
}

void contentStage(ui::Ui& ui, const Kit& kit, const historyView& v) {
  const std::vector<entry>& visible = visibleHistoryEntries(v);
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.grow = 1;
  row.min_width = row.min_height = 0;
  row.shrink = 1;
  row.clip = true;
  ui.Key("v3-layout-stage");
  ui::Interaction stage = ui.Open(ui::Kind::Box, row);
  ui::Element& el = ui.Current();
  el.role = "region";
  el.label = historyHeadingTitle(v);
  // A one-time request: the flag is cleared as it is served, otherwise the stage would take the
  // focus back in every frame.
  if (v.search.focusHistory) {
    v.search.focusHistory = false;
    ui.Focus(stage.id);
  }
  auto& sw = ui.State<layoutSwitchState>("v3-switch");
  const bool reduced = ui.reduced_motion();
  if (!sw.initialized) {
    sw.initialized = true;
    ui.JumpChannel("v3-p", 1);
    sw.lastLayout = v.layout;
  } else if (v.layout != sw.lastLayout) {
    if (reduced) {
      ui.JumpChannel("v3-p", 1);
    } else {
      // Direction is set before the channel restarts at 0, and the animation below carries it to 1
      // over the following frames. With reduced motion the channel stays at 1 and nothing slides.
      sw.dir = v.layout == "grid" ? 1 : -1;
      ui.JumpChannel("v3-p", 0);
    }
    sw.lastLayout = v.layout;
  }
  double x = 1;
  if (reduced) {
    ui.JumpChannel("v3-p", 1);
  } else {
    x = ui.Animate("v3-p", 1, 230, kSettle);
  }
  if (x < 0.999) {
    // Going to the grid, the stage starts at +28 with opacity 0.55; at x = 0.5 it is at +14 and
    // 0.775. Going to the list mirrors the offset. Near 1 the style is left untouched.
    el.style.transform.tx = static_cast<float>((1 - x) * 28 * sw.dir);
    el.style.opacity = static_cast<float>(0.45 * x + 0.55);
  }

  const bool grid = v.layout == "grid";
  const bool cold = coldStart(v, visible);
  // The skeleton of the details belongs to the list layout of a window that is not compact;
  // elsewhere a cold start uses the full width.
  const bool coldDetail = cold && !grid && !v.compact;
  // The browse pane leaves room for a neighbour exactly when one of the branches below draws a
  // detail pane. Change these conditions together, or the stage gets a gap or an unexpected second
  // pane.
  const int kind = grid || (visible.empty() && !coldDetail) ? desktopkit::PaneFull : desktopkit::PaneList;
  const bool* showDetail = grid ? nullptr : &v.detailOpen;
  ui.Key("browse");
  desktopkit::Pane(kit, ui, kind, v.tr("历史列表"), showDetail, [&] { resultsStage(ui, kit, v, visible); });
  if (coldDetail) {
    ui.Key("detail");
    desktopkit::Pane(kit, ui, desktopkit::PaneDetail, v.tr("历史详情"), showDetail, [&] {
      if (showLoading(v)) {
        ui.Key("cold-detail");
        coldStartDetailSkeleton(ui, kit);
      }
    });
  } else if (!visible.empty() && !grid) {
    // Uses the same key as the cold pane, so the real details take the skeleton's place in the
    // tree.
    ui.Key("detail");
    desktopkit::Pane(kit, ui, desktopkit::PaneDetail, v.tr("历史详情"), showDetail, [&] {
      if (v.state.detailPane) {
        v.state.detailPane(ui);
      } else {
        historyDetailPane(ui, kit, v);
      }
    });
  }
  ui.Close();
}

void quickLook(ui::Ui& ui, const Kit& kit, const historyView& v) {
  const entry* e = selectedHistoryEntry(v);
  // The open flag may outlive the selection, so the entry is checked too before anything is read
  // from it.
  if (!v.quickLook || !e) return;
  desktopkit::QuickLookProps p;
  p.Open = &v.quickLook;
  p.Title = desktopkit::flattenLineBreaks(entryTitle(v, *e));
  p.CloseLabel = v.tr("关闭预览");
  // Prefers the picture's own bitmap when it has one and otherwise falls back to the entry's
  // image, which the details may share.
  p.Image = e->picture && e->picture->bitmap ? e->picture->bitmap : e->image;
  p.ImageLabel = e->title;
  if (e->picture && !e->picture->released) {
    // Held weakly so that the paint callback does not keep the picture alive. If the picture is
    // gone by the time of painting, the lock fails and the callback does nothing.
    std::weak_ptr<historyImage> weak = e->picture;
    ui::Ui* owner = &ui;
    const double now = ui.time_ms();
    p.ImageOverlay = [weak, owner, now](ui::Painter& painter, const ui::Rect&) {
      if (auto h = weak.lock()) {
        h->afterAcceleratedPaint(
            {ui::KeepsGpuCopy(painter), now, [owner](double ms) { owner->RequestFrameAfter(ms); }});
      }
    };
  }
  p.ActionLabel = v.tr(historyContentKind(e->kind) == desktopkit::KindFile ? "复制文件" : "复制图片");
  ui.Key("quick-look");
  // Copying acts on the window's selection, which is the entry shown here. Without a mirror the
  // action has no effect.
  if (desktopkit::QuickLook(kit, ui, p, nullptr).Action && v.live) v.window.copySelected();
}

}  // namespace

const std::vector<entry>& visibleHistoryEntries(const historyView& v) {
  // Static because the function returns a reference: the shared empty list stays valid after the
  // call. The other result refers to the window's own entries, so it must not be kept across a
  // change to them.
  static const std::vector<entry> kNone;
  return v.kind == "代码" || v.kind == "链接" ? kNone : v.entries;
}

namespace {

// The selection's lookup over the window's pieces: the selected id, the
// loaded entries, the mirror and the workspace's memo of the last lookup.
const entry* selectedEntryOf(const std::string& selected, const std::vector<entry>& entries, const liveState* live,
                             historyWorkspaceState::selectionLookup& memo) {
  if (selected.empty()) return nullptr;
  auto retainedOne = [&]() -> const entry* {
    if (live && live->history.retained && live->history.retained->id == selected) return &*live->history.retained;
    return nullptr;
  };
  // The remembered position is a hint, checked for range and id on each use. If rows have moved,
  // the check fails and the lookup falls through to the scan.
  if (memo.at < entries.size() && entries[memo.at].id == selected) return &entries[memo.at];
  // Not listed when last asked, and the window not changed since: only the
  // mirror's applied windows change which ids it lists.
  if (live && memo.missed == selected && memo.missedApplied == live->history.appliedSerial &&
      memo.missedData == entries.data() && memo.missedSize == entries.size()) {
    return retainedOne();
  }
  // A listed row wins over the retained copy, so the retained entry is consulted only after the
  // scan finds nothing.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id == selected) {
      memo.at = i;
      return &entries[i];
    }
  }
  // An index that fails the range check above, so the next lookup cannot start from an old
  // position.
  memo.at = SIZE_MAX;
  // A miss is remembered only with a mirror, because its applied serial tells when rows changed in
  // place. The data pointer and size catch other changes: after missing "x" among two rows,
  // appending "x" makes the size 3 and forces a new scan. Without a mirror each miss scans again.
  if (live) {
    memo.missed = selected;
    memo.missedApplied = live->history.appliedSerial;
    memo.missedData = entries.data();
    memo.missedSize = entries.size();
  }
  return retainedOne();
}

// The result count over the mirror and the window's search `q`.
std::string resultCountOf(const liveState* live, HistorySearchQuery q, size_t held) {
  if (!live) return std::to_string(held);
  if (auto n = live->catalogue.countFor(q)) return std::to_string(*n);
  // Over one tag "all" and "any" are one condition: the sidebar counts the
  // favourites without a match word.
  if (q.tags.size() == 1 && !q.tag_match.empty()) {
    // `q` is taken by value, so dropping the match word for this second lookup does not touch the
    // caller's query. With two or more tags the word changes the meaning, hence the size check.
    q.tag_match.clear();
    if (auto n = live->catalogue.countFor(q)) return std::to_string(*n);
  }
  // The fallback is a lower bound. An offset of 60000 with 500 held entries gives "60500+" while a
  // cursor remains, and plain "60500" on the last page.
  const int64_t reach = live->history.windowOffset + static_cast<int64_t>(held);
  return std::to_string(reach) + (live->history.cursor.empty() ? "" : "+");
}

}  // namespace

const entry* selectedHistoryEntry(const historyView& v) {
  // The memo lives in the window's state, not in the record, so it survives from frame to frame
  // and is updated even through a const view.
  return selectedEntryOf(v.selected, v.entries, v.live, v.state.selectionMemo);
}

std::string historyResultCount(const historyView& v, size_t held) {
  // Needed here although the helper tests for null too: the arguments below already read the
  // mirror's clock.
  if (!v.live) return std::to_string(held);
  return resultCountOf(v.live, v.searchQuery(v.live->now()), held);
}

desktopkit::SidebarNavItem sidebarDeviceItem(const historyView& v, const device& d,
                                             std::deque<desktopkit::NavStatusIcon>& icons) {
  // Values outside these lists stay "unknown", so an unexpected report cannot become an icon name.
  // A computer reporting "beos" therefore keeps the plain "desktop" icon.
  static constexpr std::string_view kKinds[] = {"phone", "tablet", "unknown", "computer"};
  static constexpr std::string_view kSystems[] = {"ios", "linux", "macos", "android", "unknown", "windows"};
  std::string kind = "unknown", os = "unknown";
  if (d.deviceInfo) {
    if (std::find(std::begin(kKinds), std::end(kKinds), d.deviceInfo->kind) != std::end(kKinds)) kind = d.deviceInfo->kind;
    if (std::find(std::begin(kSystems), std::end(kSystems), d.deviceInfo->os) != std::end(kSystems)) os = d.deviceInfo->os;
  } else if (d.id == "local") {
    kind = "computer";
    os = "linux";
  }
  desktopkit::SidebarNavItem item;
  item.ID = "device:" + d.id;
  item.Label = d.name;
  item.Icon = kind == "computer" ? "desktop" : kind;
  item.IconLabel = v.state.deviceCategoryLabel ? v.state.deviceCategoryLabel(v.context(), kind) : std::string();
  // A known system replaces the icon and its label, except on phones and tablets, where the shape
  // of the device says more. A Linux computer gets "osLinux", an iOS phone stays "phone".
  if (os != "unknown" && kind != "phone" && kind != "tablet") {
    static constexpr std::pair<std::string_view, std::string_view> kOSIcons[] = {
        {"ios", "osIOS"}, {"linux", "osLinux"}, {"macos", "osMacOS"}, {"android", "osAndroid"}, {"windows", "osWindows"}};
    for (const auto& [name, icon] : kOSIcons) {
      if (name == os) item.Icon = std::string(icon);
    }
    item.IconLabel = v.state.deviceOSLabel ? v.state.deviceOSLabel(v.context(), os) : std::string();
  } else if (os == "unknown" && kind == "unknown") {
    item.Icon = "devices";
  }
  desktopkit::NavStatusIcon status;
  // One and the same binding has to be authorized, have sync enabled and be connecting. An online
  // device is reported as connected before this is considered.
  const bool connecting = std::any_of(d.bindings.begin(), d.bindings.end(), [](const deviceBinding& b) {
    return b.state == "authorized" && b.syncEnabled && b.connection == "connecting";
  });
  if (d.online) {
    status = {v.tr("已连接"), "check", desktopkit::StatusSuccess};
  } else if (connecting) {
    status = {v.tr("连接中"), "more", desktopkit::StatusWarning};
  } else {
    status = {v.tr("离线"), "remove", desktopkit::StatusNeutral};
  }
  // The row keeps a pointer into `icons`. Appending to a deque leaves references to its elements
  // valid, so earlier rows keep their icons; a vector could move them.
  icons.push_back(std::move(status));
  item.StatusIcon = &icons.back();
  return item;
}

void historySidebar(ui::Ui& ui, const historyView& v, bool dark, const desktopkit::ColorTheme* theme) {
  const Kit kit{dark, theme};
  desktopkit::NavState& nav = v.state.navState;
  // Reloaded from the window in each frame, so a scope changed elsewhere is highlighted and a
  // click is judged against the current one.
  nav.Value = v.nav;
  nav.reset();
  auto count = [&](const HistorySearchQuery& q) -> std::string {
    if (!v.live) return {};
    auto n = v.live->catalogue.countFor(q);
    // An unknown count becomes empty text, not "0", which would claim that nothing matches.
    return n ? std::to_string(*n) : std::string();
  };
  desktopkit::SidebarNavProps props;
  props.Label = v.tr("资料库");
  desktopkit::SidebarNavSection library;
  library.ID = "library";
  {
    desktopkit::SidebarNavItem all;
    all.ID = "all";
    all.Icon = "history";
    all.Label = v.tr("全部项目");
    all.Count = historyCountLabel(v);
    desktopkit::SidebarNavItem pinned;
    pinned.ID = "pinned";
    pinned.Icon = "pin";
    pinned.Label = v.tr("已收藏");
    HistorySearchQuery fav;
    fav.tags = {"favorite"};
    pinned.Count = count(fav);
    library.Items = {std::move(all), std::move(pinned)};
  }
  // The sections hold pointers to these actions, so they must stay alive until `SidebarNav` has
  // run. The same goes for the device action and the status icons below.
  const desktopkit::NavAction manageTags{v.tr("管理标签"), "add"};
  const desktopkit::NavAction allTags{fillCount(v.tr("全部标签 · %d"), v.tags.size()), ""};
  desktopkit::SidebarNavSection tags;
  tags.ID = "tags";
  tags.Title = v.tr("标签");
  tags.Action = &manageTags;
  tags.More = &allTags;
  // A tag's count query, and so its key among the counts, stays the same
  // for as long as the tag does: made once a tag rather than for every tag
  // in every frame (a sidebar may list a thousand tags).
  auto& tagKeys = ui.State<std::unordered_map<std::string, HistorySearchQuery>>("tag-count-keys");
  // Keeps ids of deleted tags from piling up. With 1000 tags the cache is emptied once it holds
  // more than 2064 keys and is then refilled on demand.
  if (tagKeys.size() > 2 * v.tags.size() + 64) tagKeys.clear();
  auto tagCount = [&](const std::string& id) -> std::string {
    if (!v.live) return {};
    auto [at, fresh] = tagKeys.try_emplace(id);
    if (fresh) {
      at->second.tags = {id};
      at->second.tag_match = "all";
    }
    // As countFor looks: the sidebar's counts, then the search's.
    const HistorySearchQuery& key = at->second;
    const catalogueFeed& feed = v.live->catalogue;
    if (auto c = feed.sidebarCounts().find(key); c != feed.sidebarCounts().end()) return std::to_string(c->second);
    if (auto c = feed.counts().find(key); c != feed.counts().end()) return std::to_string(c->second);
    return {};
  };
  for (const auto& t : v.tags) {
    // Tags kept out of the sidebar are skipped here but still included in the total shown by the
    // "all tags" row.
    if (!t.sidebar) continue;
    desktopkit::SidebarNavItem item;
    item.ID = "tag:" + t.id;
    item.Label = v.tagLabel(t);
    if (v.state.tagLook) {
      if (auto look = v.state.tagLook(t.id)) item.Swatch = look->color;
    }
    item.Count = tagCount(t.id);
    tags.Items.push_back(std::move(item));
  }
  const desktopkit::NavAction manageDevices{v.tr("设备管理"), "chevronRight"};
  std::deque<desktopkit::NavStatusIcon> icons;
  desktopkit::SidebarNavSection devices;
  devices.ID = "devices";
  devices.Title = v.tr("设备");
  devices.Action = &manageDevices;
  for (const auto& d : v.devices) {
    if (d.id != "local") devices.Items.push_back(sidebarDeviceItem(v, d, icons));
  }
  props.Sections = {std::move(library), std::move(tags), std::move(devices)};
  props.Announcement = [&] {
    if (!v.state.announcement) return v.window.sidebarAnnouncement(kit, ui);
    ui.Key("sidebar-announcement");
    return v.state.announcement(ui);
  };
  desktopkit::SidebarNav(kit, ui, &nav, props);

  const auto [cmd, section] = nav.Command();
  // Handled before the early return: opening the tag sheet is not a navigation, so the notice, the
  // scope and the sidebar's visibility stay as they are.
  if (section == "tags" && (cmd == desktopkit::NavSectionAction || cmd == desktopkit::NavMore)) v.tagsOpen = true;
  const bool devicesAction = section == "devices" && cmd == desktopkit::NavSectionAction;
  if (!nav.Changed() && !devicesAction) return;
  v.notice.clear();
  if (devicesAction) {
    // Waiting devices come first: the empty id opens the approval queue instead of one device.
    // Otherwise the devices page opens and the history scope goes back to "all".
    if (!v.pending.empty() && v.state.openPendingDevice) {
      v.state.openPendingDevice("");
    } else {
      v.page = "devices";
      v.nav = "all";
    }
  }
  if (nav.Changed()) {
    v.nav = nav.Value;
    // The item ids built above are taken apart by prefix length: "tag:work" yields "work" and
    // "device:d1" yields "d1". Each scope clears the other, so a tag and a device left from
    // separate choices do not combine.
    if (v.nav.starts_with("tag:")) {
      v.tag = v.nav.substr(4);
      v.source.clear();
    } else if (v.nav.starts_with("device:")) {
      v.source = v.nav.substr(7);
      v.tag.clear();
    } else {
      v.tag.clear();
      v.source.clear();
      // The scope already restricts to favourites, so the search's own favourite condition is
      // dropped.
      if (v.nav == "pinned") v.search.favorite = false;
    }
  }
  if (v.compact) v.sidebarHidden = true;
}

historyWorkspaceResult historyWorkspace(ui::Ui& ui, const historyView& v, bool dark,
                                        const desktopkit::ColorTheme* theme,
                                        const desktopkit::Builder& hostLeading,
                                        const desktopkit::Builder& hostTrailing) {
  const Kit kit{dark, theme};
  const std::vector<entry>& visible = visibleHistoryEntries(v);
  // Comes first because the Escape handling and the drawer's state below both look up the selected
  // entry.
  keepSelection(v, visible);

  // A measured host width takes precedence. Before there is one, 144 is reserved if the host
  // supplies controls, and nothing otherwise.
  const float trailing = v.hostTrailingW > 0 ? v.hostTrailingW : (hostTrailing ? 144.f : 0.f);
  const float leading = v.hostLeadingW > 0 ? v.hostLeadingW : (hostLeading ? 144.f : 0.f);
  const desktopkit::ToolbarMetrics m = desktopkit::ToolbarLayoutWithHost(ui, zoomScale(v.zoomStep), 0, leading, trailing);
  // Acts on the change to narrow, not in every narrow frame, so the user can still open and close
  // the search afterwards. A search in use at that moment stays open and takes over the toolbar.
  if (m.Narrow && !v.state.wasNarrow) {
    if (v.search.wasFocused || v.filterOpen) {
      v.narrowSearchOpen = true;
      v.search.hadActivity = true;
    } else {
      v.narrowSearchOpen = false;
    }
  } else if (!m.Narrow && v.state.wasNarrow) {
    v.narrowSearchOpen = false;
  }
  v.state.wasNarrow = m.Narrow;
  // Placed after the flags above because it reads `narrowSearchOpen`, and before the record is
  // filled so that a drawer just closed is already reported as closed.
  escapeShortcut(ui, v, visible);

  const bool cold = coldStart(v, visible);
  historyWorkspaceResult r;
  desktopkit::SplitViewProps& p = r.props;
  p.Title = historyHeadingTitle(v);
  // An unsearchable type has no count to give, hence the dash. On a cold start the subtitle is
  // left unset, since a count would look like a finished result.
  if (isSearchUnavailableState(v)) {
    p.Subtitle = "—";
  } else if (!cold) {
    p.Subtitle = historyResultCount(v, visible.size());
  }
  // Muted while the count on screen belongs to the previous query, and only once the load counts
  // as shown, so quick searches do not make it flicker.
  p.SubtitleMuted = !cold && showLoading(v) && v.live && v.searchQuery(v.live->now()) != v.live->history.displayedQuery;
  p.ToolbarLabel = v.tr("工具栏");
  p.ToolbarLoading = showLoading(v);
  // The callbacks share one copy of the record: it borrows the window's
  // fields, which outlive the frame that runs them.
  auto vp = std::make_shared<const historyView>(v);
  ui::Ui* up = &ui;
  p.Sidebar = [vp, up, dark, theme] { historySidebar(*up, *vp, dark, theme); };
  p.Search = [vp, up, m] {
    if (vp->state.searchField) {
      up->Key("search");
      vp->state.searchField(*up, m);
    }
  };
  p.SearchCentered = true;
  p.SearchTakeover = m.Narrow && v.narrowSearchOpen;
  p.SearchCloseLabel = v.tr("收起搜索");
  p.OnSearchClose = [vp, up] {
    vp->filterOpen = false;
    vp->narrowSearchOpen = false;
    vp->search.open = false;
    vp->search.returnFocus = true;
    // Asks for a new frame, because the flags above change nothing on screen until the workspace
    // is built again.
    up->RequestFrameAfter(0);
  };
  const bool hasEntries = !visible.empty();
  p.ToolbarLeading = [vp, up, kit, hasEntries] { layoutControls(*up, kit, *vp, hasEntries, vp->compact); };
  // The grid shows details in the drawer, so the split view gets no detail flag there.
  p.DetailOpen = v.layout == "grid" ? nullptr : &v.detailOpen;
  p.BackLabel = v.tr("返回历史");
  p.Drawer = [vp, up, dark, theme] {
    up->Key("grid-drawer");
    if (vp->state.gridDrawer) {
      // The visible entries are looked up again when the drawer is drawn, so a type chosen earlier
      // in the frame is taken into account.
      vp->state.gridDrawer(*up, visibleHistoryEntries(*vp));
    } else {
      gridDetailDrawer(*up, *vp, dark, theme, visibleHistoryEntries(*vp));
    }
  };
  p.DrawerOpen = drawerOpen(v);
  p.DrawerLabel = v.tr("历史详情");
  p.DrawerWidth = 436;
  p.DrawerInset = 8;
  p.DrawerRadius = 12;
  r.content = [vp, up, kit] { contentStage(*up, kit, *vp); };
  r.overlay = [vp, up, kit] { quickLook(*up, kit, *vp); };
  return r;
}

}  // namespace kivo::desktopui
