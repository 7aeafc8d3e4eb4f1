/*
 * Runs the search field for one frame: brings the search state up to date, asks for counts, fills
 * the field's props, draws it, then applies what the field reports. The props point into the
 * state's own buffer, open flag and highlight, so the field writes there directly, while its
 * callbacks set flags that a later frame consumes. Results are applied in the order text, pick,
 * removed token, clear. A change is followed up at once through the window's hook and also asks
 * for a redraw.
 */
#include "app/desktop/internal/desktopui/history/history_search.h"

#include "app/desktop/internal/desktopkit/token_search.h"
#include "app/desktop/internal/desktopui/history/filter_popover.h"
#include "app/desktop/internal/desktopui/history/history_view.h"

namespace kivo::desktopui {

// Suggestions take precedence over the popover's queries, but the widenings are added to either.
// Three suggestion queries and two widenings on an empty list give a batch of five, with the
// popover's left out even if it is open.
std::vector<HistorySearchQuery> historySearchCountBatch(const historyView& v, runtime::TimePoint now) {
  std::vector<HistorySearchQuery> batch = searchSuggestionQueries(v, now);
  if (batch.empty() && v.filterOpen) batch = filterPopoverProspectiveQueries(v, now);
  const bool listEmpty = v.entries.empty();
  const bool loading = v.live && v.live->history.foregroundLoading;
  // A list that is empty while a foreground load runs is not yet an empty result, so the widenings
  // wait for the load to end.
  if (listEmpty && !loading && v.window.emptySearchWidenings) {
    for (auto& q : v.window.emptySearchWidenings()) batch.push_back(std::move(q));
  }
  return batch;
}

void historySearch(const historyView& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors,
                   const desktopkit::ToolbarMetrics& metrics) {
  historySearchState& s = v.search;
  const desktopkit::Kit kit{dark, colors};
  const runtime::TimePoint now = v.live ? v.live->now() : runtime::TimePoint{};

  s.refresh(v);
  // Taking the flag here makes a restore last one frame. A callback that sets it again during the
  // draw is asking for the next frame, which is why later checks test both the local value and the
  // field.
  const bool restore = std::exchange(s.restore, false);
  const bool collapsed = metrics.Narrow && !v.narrowSearchOpen;
  const bool takeover = metrics.Narrow && v.narrowSearchOpen;
  bool returnFocus = false;
  // The flag is set when a takeover exits and is left standing until a frame draws the field
  // collapsed, since the button that takes the focus exists only then.
  if (collapsed && s.returnFocus) {
    s.returnFocus = false;
    returnFocus = true;
  }

  std::vector<desktopkit::SearchSuggestion> rows = searchSuggestionRows(v, now);
  if (v.live) {
    std::vector<HistorySearchQuery> batch = historySearchCountBatch(v, now);
    if (!batch.empty()) v.live->requestCounts(batch);
  }

  desktopkit::TokenSearchFieldProps p;
  p.Toolbar = p.Unified = true;
  p.Compact = metrics.Compact;
  p.Collapsed = collapsed;
  p.NarrowTakeover = takeover;
  if (collapsed) p.ActiveTooltip = collapsedSearchTooltip(v);
  p.ReturnFocus = returnFocus;
  p.OnExpand = [&v] {
    v.narrowSearchOpen = true;
    v.search.restore = true;
    // Without this reset, activity left from earlier would let the closing check below end the new
    // takeover before its input has the focus.
    v.search.hadActivity = false;
    if (v.live) v.live->wake();
  };
  // The takeover value is copied from the frame that drew the field, because the callback itself
  // clears narrowSearchOpen and could not tell the two exits apart afterwards.
  p.OnExit = [&v, takeover] {
    v.narrowSearchOpen = false;
    if (takeover) {
      v.search.returnFocus = true;
    } else {
      v.search.focusHistory = true;
    }
    if (v.live) v.live->wake();
  };
  p.Label = v.tr("搜索历史");
  p.Placeholder = v.tr("搜索或筛选…");
  p.ExternalShortcut = true;
  if (v.window.shortcutHint) p.ShortcutHint = v.window.shortcutHint("clipboard.search");
  p.Value = &s.buffer;
  p.Feedback = searchFeedbackLine(v);
  p.Tokens = s.tokens(v);
  p.Suggestions = std::move(rows);
  p.Open = &s.open;
  p.Highlighted = &s.highlight;
  p.OnKey = [&v](const desktopkit::SearchFieldKey& k) { return v.search.key(v, k); };
  // A restore puts the caret back where the model left it: where a word
  // it took out of the text began, or where the text now ends.
  if (restore) p.Caret = s.start;
  p.OnSelectionChange = [&v, restore](int start, int end) {
    historySearchState& st = v.search;
    // While a restore is running or pending, the field's report would overwrite the caret the
    // model has set. An unchanged pair is dropped too, or it would put the highlight back to the
    // first row.
    if (restore || st.restore || (start == st.start && end == st.end)) return;
    st.start = start;
    st.end = end;
    st.refresh(v);
    if (st.active()) {
      st.open = true;
      st.highlight = 0;
    } else {
      st.open = false;
    }
    if (v.live) v.live->wake();
  };
  p.ClearLabel = v.tr("清除搜索");
  p.SuggestionsFooter = v.tr("↑↓ 选择 · Enter 或 Tab 转为筛选条件 · 输入框为空时退格删除最后一个条件");
  p.FilterOpen = &v.filterOpen;
  p.FilterCount = v.activeFilterCount();
  p.FilterLabel = v.tr("筛选条件");
  p.FilterPanel = [&v, &ui, dark, colors](const std::vector<desktopkit::SearchFieldToken>& chips) {
    ui.Key("filter-popover");
    filterPopover(v, ui, dark, colors, chips);
  };
  p.Loading = v.live && v.live->history.showForegroundLoading(v.live->now());
  const desktopkit::TokenSearchFieldResult r = desktopkit::TokenSearchField(kit, ui, p);

  // A collapsed field has no input to report on, so the focus history is reset and the result is
  // not looked at.
  if (collapsed) {
    s.wasFocused = false;
    s.hadActivity = false;
    return;
  }
  bool changed = false;
  if (restore && r.Input.id != 0) {
    // The caret was placed as the input was built; the focus follows.
    ui.Focus(r.Input.id);
    changed = true;
  }
  // The field has already written into the buffer, so a reported change counts only if the text
  // differs from the last one the model took.
  if (r.Changed && s.buffer != s.last) {
    s.change(v, s.start, s.end);
    changed = true;
  }
  if (r.Picked >= 0) {
    s.apply(v, r.Picked);
    changed = true;
  }
  if (!r.RemovedID.empty()) {
    s.removeBadge(v, r.RemovedID);
    changed = true;
  }
  if (r.Cleared) {
    s.clear(v);
    v.filterOpen = false;
    changed = true;
  }
  s.wasFocused = r.Input.focused || r.Input.focus_within;
  if (takeover) {
    const bool activity = s.wasFocused || v.filterOpen;
    // The takeover closes itself only after it has been active once: just expanded, it stays open;
    // focused, it records the activity; with focus and popover both gone, it closes. A restore
    // holds this off because the focus may still be on its way.
    if (s.hadActivity && !activity && !restore && !s.restore) {
      v.narrowSearchOpen = false;
      changed = true;
    }
    if (activity) s.hadActivity = true;
  } else {
    s.hadActivity = false;
  }
  // A query the field changed starts its search now: the rest of the view
  // takes a millisecond or more to build, and the search need not wait
  // for it (the frame's end then finds the query followed already).
  if (changed && v.live) v.window.afterView();
  // The field was drawn before these changes were applied, so it takes another frame to show them.
  if (changed) ui.RequestRedraw();
}

}  // namespace kivo::desktopui
