// The frame's side of the history workspace: its record over the window
// and the whole-window entries of view_state.h, each through the record.
#include <memory>
#include <utility>

#include "app/desktop/internal/desktopui/history/favorite.h"
#include "app/desktop/internal/desktopui/history/history.h"
#include "app/desktop/internal/desktopui/history/filter_popover.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/history/history_actions.h"
#include "app/desktop/internal/desktopui/history/history_workspace.h"
#include "app/desktop/internal/desktopui/history/history_empty.h"
#include "app/desktop/internal/desktopui/history/history_empty_states.h"
#include "app/desktop/internal/desktopui/history/history_relax.h"
#include "app/desktop/internal/desktopui/history/history_search.h"
#include "app/desktop/internal/desktopui/history/tag_editor.h"
#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/desktopui/mirror/live_actions.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view.h"

namespace kivo::desktopui {

// The closures copy the window's address and not this record, so a record may be rebuilt freely
// but must not be used after its window is gone. They look at the window when they are called,
// whereas `overridden` is worked out here: once `queryOverride` is set or cleared, an older record
// still gives the former answer. `reenter` serves work that finishes later, as it hands its
// callback rows built at that moment.
historyRows historyRowsOf(viewState& v) {
  viewState* w = &v;
  return historyRows{
      .entries = v.entries,
      .selected = v.selected,
      .quickLook = v.quickLook,
      .detailOpen = v.detailOpen,
      .inspector = v.inspector,
      .scrollTop = v.list.pendingScrollTop,
      .scrollToID = v.list.pendingScrollID,
      .select = [w](const std::string& id) { w->selectEntry(id); },
      .search = [w](runtime::TimePoint now) { return historySearchQuery(*w, now); },
      .nav = v.nav,
      .overridden = v.queryOverride.has_value(),
      .page = v.page,
      .snapshotHolds = [w](const liveState& mirror) { return shownSnapshotHolds(mirror, *w); },
      .showSnapshot = [w](liveState& mirror,
                          std::shared_ptr<const liveSnapshot> snap) { applySnapshot(mirror, *w, std::move(snap)); },
      .reenter = [w](const std::function<void(const historyRows&)>& k) { k(historyRowsOf(*w)); },
  };
}

// Fills the plain fields first and the `window` hooks after them. Several hooks call back here for
// a view of their own, which does not loop because building a view only stores the hooks and runs
// none of them. No hook captures `h`, a local of this call; they reach the window through `w`.
historyView historyViewOf(viewState& v) {
  viewState* w = &v;
  historyView h{
      .frame = frameContextOf(v),
      .state = v.history,
      .tags = v.tags,
      .tagEditor = v.tagEditor,
      .tagManager = v.tagManager,
      .tagsOpen = v.tagsOpen,
      .nav = v.nav,
      .kind = v.kind,
      .source = v.source,
      .tag = v.tag,
      .timeRange = v.timeRange,
      .query = v.query,
      .search = v.search,
      .filterOpen = v.filterOpen,
      .actionResult = v.actionResult,
      .dockPickerOpen = v.dockPickerOpen,
      .dockCopiedID = v.dockCopiedID,
      .dockCopiedUntil = v.dockCopiedUntil,
      .quickLook = v.quickLook,
      .detailOpen = v.detailOpen,
      .inspector = v.inspector,
      .queryOverride = v.queryOverride,
      .entries = v.entries,
      .selected = v.selected,
      .list = v.list,
      .notice = v.notice,
      .layout = v.layout,
      .gridSize = v.gridSize,
      .hostLeadingW = v.hostLeadingW,
      .hostTrailingW = v.hostTrailingW,
      .zoomStep = v.zoomStep,
      .compact = v.compact,
      .sidebarHidden = v.sidebarHidden,
      .page = v.page,
      .pending = v.pending,
      .deviceTask = v.deviceTask,
      .narrowSearchOpen = v.narrowSearchOpen,
      .devices = v.devices,
      .live = v.live,
      .window = {},
  };
  // Three slots are filled conditionally: `shortcutHint` needs the matching window hook, `post`
  // and `configSaved` need a live mirror. Otherwise they stay as the empty `window` above left
  // them, so code that uses them has to test them first.
  historyHooks& hw = h.window;
  hw.mutate = [w](liveOperation op, std::string successText, runtime::Duration timeout,
                  std::function<void()> followUp) {
    // The mirror is tested when the hook runs, not when the view is built, so a view made before
    // the mirror existed works once it does. Without a mirror the call does nothing at all: `op`
    // is not run and `followUp` is not called, so no cleanup may depend on it.
    if (w->live) {
      mutateWithinOnSuccess(*w->live, mutationWindowOf(*w), std::move(op), std::move(successText), timeout,
                            std::move(followUp));
    }
  };
  hw.setEntryTags = [w](const std::string& id, std::vector<std::string> tags) {
    if (w->live) setEntryTags(*w->live, mutationWindowOf(*w), id, std::move(tags));
  };
  hw.saveConfig = [w](api::Json config, std::function<void()> applied) {
    // As with `mutate`, a window without a mirror drops the request, and `applied` is then not
    // called.
    if (w->live) {
      saveLiveConfigTOMLThen(*w->live, mutationWindowOf(*w), configViewOf(*w), false, std::move(applied),
                             std::move(config));
    }
  };
  hw.setSearchCondition = [w](std::string_view field, std::string_view value) { w->setSearchCondition(field, value); };
  // The search model works on a view built for this one call, so it sees the fields as they are
  // now and not as they were when the hook was stored.
  hw.refreshSearch = [w] { w->search.refresh(historyViewOf(*w)); };
  hw.clearSearch = [w] { w->search.clear(historyViewOf(*w)); };
  hw.removeSearchBadge = [w](std::string_view field) { w->search.removeBadge(historyViewOf(*w), field); };
  hw.sourceName = [w](std::string_view source) { return w->sourceName(source); };
  hw.clearAllFilters = [w] { clearAllHistoryFilters(*w); };
  hw.openDevices = [w] { w->page = "devices"; };
  hw.openLink = [w](std::string_view text) { return openExternalURL(*w, text); };
  hw.focusItem = [w](const std::string& id) {
    if (w->live) focusHistoryItem(*w->live, *w, id);
  };
  hw.copySelected = [w] {
    if (w->live) useEntry(*w->live, historyCopyWindowOf(*w));
  };
  hw.runAction = [w](const std::string& id, const std::string& key) {
    if (!w->live) return;
    // The lambda may capture `id` and `key` by reference because withActionWindow runs it before
    // returning. The mirror test comes first since the lambda dereferences `live`.
    withActionWindow(*w, [&](const actionWindow& a) { runHistoryAction(*w->live, a, id, key); });
  };
  hw.copyPreviewText = [w](const std::string& text, const std::string& message) { w->copyPreviewText(text, message); };
  hw.selectEntry = [w](const std::string& id) { w->selectEntry(id); };
  hw.loadMore = [w] {
    if (w->live) w->live->history.load(*w->live, historyRowsOf(*w), true);
  };
  // One rows record serves both calls, so the prefetch and the browse work from the same state of
  // the window. The count given to `browse` is that of the rows passed in, not of `entries`, which
  // can be longer when a filter hides some; `first` and `last` then refer to the same list as the
  // count.
  hw.followListRange = [w](const std::vector<entry>& rows, int first, int last) {
    if (!w->live) return;
    const historyRows room = historyRowsOf(*w);
    w->live->details.prefetch(*w->live, room, rows, first, last);
    w->live->history.browse(*w->live, room, first, last, static_cast<int>(rows.size()));
  };
  hw.loadDetailAgain = [w] {
    if (w->live) w->live->details.passAgain(*w->live, historyRowsOf(*w));
  };
  if (v.hooks.shortcutHint) {
    hw.shortcutHint = [w](std::string_view command) { return w->hooks.shortcutHint(*w, std::string(command)); };
  }
  hw.afterView = [w] {
    if (w->live) mirrorAfterView(*w->live, *w);
  };
  // Offers wider searches for an empty result only when a search or filter is active and search
  // itself is available. With a filter set and search working, the window's relaxation queries
  // come back; with no filter, or with search unavailable, the list is empty.
  hw.emptySearchWidenings = [w]() -> std::vector<HistorySearchQuery> {
    const mainWindowHooks& m = w->hooks;
    // Each window hook is tested before it is called, as it may be unset. The gaps do not count
    // alike: without `hasActiveSearchOrFilter` or `searchRelaxationQueries` the result is empty,
    // while a missing `isSearchUnavailableState` is taken as search being available.
    if (m.hasActiveSearchOrFilter && m.hasActiveSearchOrFilter(*w) &&
        !(m.isSearchUnavailableState && m.isSearchUnavailableState(*w)) && m.searchRelaxationQueries) {
      return m.searchRelaxationQueries(*w);
    }
    return {};
  };
  hw.sidebarAnnouncement = [w](const desktopkit::Kit& kit, ui::Ui& ui) {
    return windowSidebarAnnouncement(kit, ui, *w);
  };
  hw.deliverySection = [w](ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, const entry& e, bool drawer) {
    renderDeliverySection(*w, ui, dark, colors, e, drawer);
  };
  hw.openStorageSettings = [w] {
    // Both fields are written, since `page` alone would open the settings at whichever section was
    // shown last.
    w->page = "settings";
    w->settings = "storage";
  };
  // Both hooks below read `v.live->core` while the view is being built, so they can be made only
  // when there is a mirror.
  if (v.live) {
    // The weak pointer keeps a stored hook from holding the core alive; once the core is gone, `k`
    // is dropped without a call. `k` receives a view built when the posted task runs, so it sees
    // changes made to the window in between.
    hw.post = [w, weak = std::weak_ptr<LiveCore>(v.live->core)](std::function<void(const historyView&)> k) {
      if (auto c = weak.lock()) {
        c->Post([w, k = std::move(k)] { withHistoryView(*w, k); });
      }
    };
    hw.configSaved = [w, weak = std::weak_ptr<LiveCore>(v.live->core)](const runtime::Context& ctx, api::Json state) {
      if (auto c = weak.lock()) {
        (void)postWithin(*c, ctx, [w, state = std::move(state)] {
          // The task runs after the post, and the window may have lost its mirror by then, so
          // `live` is tested again here.
          if (w->live) applyConfigState(*w->live, configViewOf(*w), state);
        });
      }
    };
  }
  return h;
}

// Builds the record for one call of `f` and lets it go on return, so `f` must not keep a reference
// to it. An action that ends later goes through `reenter`, which comes back here for a new record.
// `focusItem` takes the mirror from its caller and so needs no test of `live`.
void withActionWindow(viewState& v, const std::function<void(const actionWindow&)>& f) {
  viewState* w = &v;
  const frameContext frame = frameContextOf(v);
  const actionWindow a{
      .frame = frame,
      .notice = v.notice,
      .selected = v.selected,
      .host = v.actionHost,
      .result = v.actionResult,
      .focusItem = [w](liveState& mirror, const std::string& id) { focusHistoryItem(mirror, *w, id); },
      .reenter = [w](const std::function<void(const actionWindow&)>& k) { withActionWindow(*w, k); },
  };
  f(a);
}

// This and the wrappers below share a name with the function they call. The `historyView` argument
// selects the other overload, so the inner call is not a recursion.
void projectTags(viewState& v, const std::vector<std::string>& names) {
  withHistoryView(v, [&](const historyView& h) { projectTags(h, names); });
}

void tagSheet(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  withHistoryView(v, [&](const historyView& h) { tagSheet(h, ui, dark, colors); });
}

void detailTags(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors, const entry& e) {
  withHistoryView(v, [&](const historyView& h) { detailTags(h, ui, dark, colors, e); });
}

void toggleFavorites(viewState& v, const std::vector<std::string>& ids) {
  withHistoryView(v, [&](const historyView& h) { toggleFavorites(h, ids); });
}

void togglePin(viewState& v) {
  withHistoryView(v, [](const historyView& h) { togglePin(h); });
}

namespace {

// Calls `f(const historyView&)` for a query of a window the caller holds
// read-only. The record binds the window's fields for writing; the
// queries handed it here only read them.
template <class F>
decltype(auto) withHistoryQuery(const viewState& v, F&& f) {
  // Casting const away is well defined while nothing is written through the view to a window
  // declared const. A function that changes the window must therefore take it non-const and use
  // withHistoryView directly. `decltype(auto)` passes the result on with its exact type, such as
  // the pointer from selectedHistoryEntry.
  return withHistoryView(const_cast<viewState&>(v), std::forward<F>(f));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

}  // namespace

bool hasActiveSearchOrFilter(const viewState& v) {
  return withHistoryQuery(v, [](const historyView& h) { return hasActiveSearchOrFilter(h); });
}

bool isSearchUnavailableState(const viewState& v) {
  return withHistoryQuery(v, [](const historyView& h) { return isSearchUnavailableState(h); });
}

std::string historyHeadingTitle(const viewState& v) {
  return withHistoryQuery(v, [](const historyView& h) { return historyHeadingTitle(h); });
}

historyTotal totalHistoryCount(const viewState& v) {
  return withHistoryQuery(v, [](const historyView& h) { return totalHistoryCount(h); });
}

std::vector<HistorySearchQuery> searchRelaxationQueries(const viewState& v) {
  return withHistoryQuery(v, [](const historyView& h) { return searchRelaxationQueries(h); });
}

std::vector<historyRelaxation> activeRelaxations(viewState& v) {
  return withHistoryView(v, [](const historyView& h) { return activeRelaxations(h); });
}

std::vector<emptyConstraintChip> activeConstraintChips(viewState& v) {
  return withHistoryView(v, [](const historyView& h) { return activeConstraintChips(h); });
}

std::vector<HistorySearchQuery> filterPopoverProspectiveQueries(const viewState& v, runtime::TimePoint now) {
  return withHistoryQuery(v, [&](const historyView& h) { return filterPopoverProspectiveQueries(h, now); });
}

// Needs only the host's opener, so no history view is built. The `openLink` hook comes through
// here and returns the same status to the view.
Status openExternalURL(const viewState& v, std::string_view text) {
  return openExternalURL(v.actionHost.openExternalURL, text);
}

void actionResultDialog(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  withHistoryView(v, [&](const historyView& h) { actionResultDialog(h, ui, dark, colors); });
}

void startHistorySend(viewState& v, const std::string& historyID, const std::string& target,
                      const std::string& retryItem, const api::Operation& prior) {
  withHistoryView(v, [&](const historyView& h) { startHistorySend(h, historyID, target, retryItem, prior); });
}

void historyList(ui::Ui& ui, const desktopkit::Kit& kit, viewState& v, const std::vector<entry>& rows) {
  withHistoryView(v, [&](const historyView& h) { historyList(ui, kit, h, rows); });
}

std::string historyCountLabel(const viewState& v) {
  return withHistoryQuery(v, [](const historyView& h) { return historyCountLabel(h); });
}

desktopkit::ItemListItem historyListItem(viewState& v, const entry& e) {
  return withHistoryView(v, [&](const historyView& h) { return historyListItem(h, e); });
}

historyWorkspaceResult historyWorkspace(ui::Ui& ui, viewState& v, bool dark, const desktopkit::ColorTheme* theme,
                                        const desktopkit::Builder& hostLeading,
                                        const desktopkit::Builder& hostTrailing) {
  return withHistoryView(
      v, [&](const historyView& h) { return historyWorkspace(ui, h, dark, theme, hostLeading, hostTrailing); });
}

void historySidebar(ui::Ui& ui, viewState& v, bool dark, const desktopkit::ColorTheme* theme) {
  withHistoryView(v, [&](const historyView& h) { historySidebar(ui, h, dark, theme); });
}

void historySearch(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors,
                   const desktopkit::ToolbarMetrics& metrics) {
  withHistoryView(v, [&](const historyView& h) { historySearch(h, ui, dark, colors, metrics); });
}

const entry* selectedHistoryEntry(const viewState& v) {
  return withHistoryQuery(v, [](const historyView& h) { return selectedHistoryEntry(h); });
}

void trySampleCopy(viewState& v) {
  withHistoryView(v, [](const historyView& h) { trySampleCopy(h); });
}

void filterPopover(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors,
                   const std::vector<desktopkit::SearchFieldToken>& chips) {
  withHistoryView(v, [&](const historyView& h) { filterPopover(h, ui, dark, colors, chips); });
}

// The search model's operations on the whole window.

std::string viewState::historyOriginLabel(std::string_view source, std::string_view fallback) const {
  // These two ids win over whatever fallback is given. For another source the fallback is returned
  // as it stands, untranslated: source "p1" with fallback "Desk" gives "Desk", and an empty
  // fallback gives an empty label.
  if (source == "local") return tr("本机");
  if (source == "migration") return tr("从旧版导入");
  return std::string(fallback);
}

std::string viewState::searchCandidateLabel(const searchCandidate& c) const {
  // The `desktopui::` prefix is required here and in the two members below that use it: inside a
  // member function the bare name finds the member first, which hides the namespace function of
  // the same name.
  return withHistoryQuery(*this, [&](const historyView& h) { return desktopui::searchCandidateLabel(h, c); });
}

std::vector<rankedCandidate> viewState::searchCandidates(std::string_view field, std::string_view typed) const {
  return withHistoryQuery(*this, [&](const historyView& h) { return desktopui::searchCandidates(h, field, typed); });
}

searchConditions viewState::searchConditionsNow() const {
  // Filled by position, so the order must match the declaration of `searchConditions`; two
  // neighbouring text fields swapped by mistake would still compile.
  return {query, kind, source, tag, timeRange, nav, search.extension, search.favorite};
}

// Copies the conditions out, lets applySearchCondition edit the copy, then stores the result, so a
// rule that touches several fields at once takes effect as a whole. Of the eight conditions
// `query` alone is not written back, so this path cannot alter the search text.
void viewState::setSearchCondition(std::string_view field, std::string_view value) {
  searchConditions c = searchConditionsNow();
  applySearchCondition(c, field, value);
  kind = std::move(c.kind);
  source = std::move(c.source);
  tag = std::move(c.tag);
  timeRange = std::move(c.timeRange);
  nav = std::move(c.nav);
  // These two conditions live in the search model and not in the window itself, as in
  // searchConditionsNow; a condition added to one of the two functions belongs in the other as
  // well.
  search.extension = std::move(c.extension);
  search.favorite = c.favorite;
}

int viewState::activeFilterCount() const { return desktopui::activeFilterCount(searchConditionsNow()); }

void visitSearchValues(const viewState& v, const std::function<void(const searchCandidateView&)>& visit) {
  withHistoryQuery(v, [&](const historyView& h) { visitSearchValues(h, visit); });
}

std::vector<searchCandidate> liveSearchValues(const viewState& v) {
  std::vector<searchCandidate> out;
  visitSearchValues(v, [&](const searchCandidateView& c) {
    // The strings are copied so that the list stays valid after the visit has ended. Candidates
    // keep the order of the visit, and duplicates are not removed here.
    out.push_back({std::string(c.dimension), std::string(c.value), std::string(c.label), c.kind});
  });
  return out;
}

void historySearchChange(viewState& v, int start, int end) { v.search.change(historyViewOf(v), start, end); }

// Shows an entry at once if it is loaded, else leaves a request for the mirror. With entries a and
// b, id "b" is selected, opened and scrolled to; id "z" changes nothing in the window and is only
// noted as pending.
void focusHistoryItem(liveState& s, viewState& v, const std::string& id) {
  // An empty id must stop here: it would match no normal entry and then overwrite a selection that
  // is still pending.
  if (id.empty()) return;
  for (const auto& e : v.entries) {
    if (e.id == id) {
      v.selectEntry(id);
      // Both flags are needed to show the entry in either layout, since in the grid it is
      // `inspector` that opens the drawer.
      v.detailOpen = v.inspector = true;
      v.list.pendingScrollID = id;
      // Withdraws an earlier request to go to the top, which would compete with the scroll to this
      // entry.
      v.list.pendingScrollTop = false;
      return;
    }
  }
  // The id waits in the mirror's history until its entry is there, and resetting `nextRefresh`
  // discards the time already set for the next refresh.
  s.history.pendingSelectID = id;
  s.history.nextRefresh = {};
}

}  // namespace kivo::desktopui
