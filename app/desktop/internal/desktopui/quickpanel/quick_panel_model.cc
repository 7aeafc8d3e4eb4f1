// The Quick Panel's query model: editing and accepting conditions, the
// debounced search, the selection, the preview delay, the action menu and
// the escape ladder. Everything runs on the panel's UI thread; timers are
// deadlines in the state that tick checks once per panel frame.
#include <algorithm>
#include <chrono>

#include "app/desktop/internal/desktopui/mirror/live_quick.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"
#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"

namespace kivo::desktopui {

namespace {

using namespace std::chrono_literals;

// Restarted by every call of queryChanged, so typing at 0 ms and again at 200 ms searches once, at
// 500 ms.
constexpr auto kQueryDebounce = 300ms;
constexpr auto kPreviewFirst = 500ms;
constexpr auto kPreviewFollow = 120ms;

// A default time point stands for "no deadline"; the deadline fields and the glide's start are
// cleared by assigning {}.
bool set(runtime::TimePoint t) { return t != runtime::TimePoint{}; }

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// The order of chips after normalizeFilters. Types and unknown dimensions share rank 0 and come
// first.
int dimensionRank(std::string_view d) {
  if (d == "tag") return 1;
  if (d == "source") return 2;
  if (d == "time") return 3;
  if (d == "extension") return 4;
  return 0;
}

// The order in which Tab steps through the types; the empty string means no type filter. tab
// relies on it being the first value.
constexpr std::string_view kTypeCycle[] = {"", kQuickText, kQuickRichText, kQuickImages, kQuickFiles, kQuickFolders};

}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "中a" has 4 bytes and gives 2.
size_t qpCodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Carets and word ranges are in code points while std::string cuts by bytes, so each cut of the
// query goes through here. In "中a", code point 1 starts at byte 3 and code point 2 gives the size,
// 4.
size_t qpByteOffset(std::string_view s, size_t codePoint) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (n == codePoint) return i;
    ++n;
  }
  return s.size();
}

// The part of the query that is searched as text. With the suggestions open, a prefix word that is
// still blank or has suggestions is cut out: "report #wo" gives "report" while #work is offered,
// and stays whole when nothing matches.
std::string quickPanelState::literalQuery() const {
  if (onLiteralQuery) return onLiteralQuery();
  if (suggestOpen) {
    if (auto w = activePrefixWord()) {
      // While a prefix word can still become a condition it is not text.
      bool offered = w->partial.empty() || !buildSuggestions().empty();
      if (offered) {
        std::string rest = query.substr(0, qpByteOffset(query, static_cast<size_t>(w->start)));
        rest += query.substr(qpByteOffset(query, static_cast<size_t>(w->end)));
        return trimmed(rest);
      }
    }
  }
  return trimmed(query);
}

// False until now has been set, because a deadline cannot be compared with an unset time.
bool quickPanelState::isBlurPending() const {
  if (onBlurPending) return onBlurPending();
  return set(blurDue) && set(now) && now < blurDue;
}

// Starts the wait after which tick shows the active row in the preview. It may be called
// repeatedly for the same row, since a wait that already runs for that row is left alone.
void quickPanelState::schedulePreview() {
  if (onSchedulePreview) {
    onSchedulePreview();
    return;
  }
  const qpEntry* row = activeRow();
  if (!row) {
    previewID.clear();
    previewDue = {};
    return;
  }
  // While the menu is open previewEntry follows the active row by itself, so no wait is needed.
  if (!menu.empty()) return;
  // The second test matters when the selection goes from a to b and back to a within the delay: b
  // is still pending and has to be replaced by a.
  if (row->id == previewID && !set(previewDue)) return;
  if (row->id == pendingPreview && set(previewDue)) return;
  pendingPreview = row->id;
  // The long delay holds until a preview has been opened; after that, moving along the list
  // updates it after 120 ms.
  previewDue = now + (expanded ? kPreviewFollow : kPreviewFirst);
}

// Runs what has become due, once per frame. The search comes before the pending action because
// applySearch resets live->seen, the value the pending action waits on.
void quickPanelState::tick(runtime::TimePoint frameTime) {
  now = frameTime;
  if (set(blurDue) && now >= blurDue) {
    blurDue = {};
    // If the window has the focus again at the deadline, the loss is forgotten. Without a
    // nativeFocused callback nothing is dismissed.
    if (nativeFocused && !nativeFocused()) dismissBlur();
  }
  if (live) live->poll(*this);
  if (set(queryDue) && now >= queryDue) {
    queryDue = {};
    applySearch();
    update();
  }
  // An action typed while the search was pending runs on the search's
  // own rows, once they are here.
  if (pendingRestore && live && live->seen != 0) {
    // Taken out of the state before it runs, because openActions can store a new pending action. A
    // row beyond the new result drops the action.
    pendingAction a = *pendingRestore;
    pendingRestore.reset();
    if (a.row >= 0 && static_cast<size_t>(a.row) < rows.size()) {
      selected = a.row;
      // Clearing the hover and setting keyboard makes activeIndex return the row just selected and
      // not the one under the pointer.
      hovered = -1;
      keyboard = true;
      if (a.menu) openActions();
      else restore(a.paste, a.plain, a.keepOpen);
      update();
    }
  }
  advancePreviewScroll();
  if (set(previewDue) && now >= previewDue) {
    previewDue = {};
    // False when the selection came back to the row already shown; then neither the telemetry nor
    // the second poll repeats.
    const bool changed = pendingPreview != previewID;
    previewID = pendingPreview;
    expanded = !previewID.empty();
    if (changed) {
      if (const qpEntry* e = previewEntry()) telemetry.onPreviewStart(e->id, e->kind);
    }
    update();
    if (changed && live) live->poll(*this);
  }
}

// Returns the earliest deadline that is set, or nothing when the panel can rest. A new timer that
// tick checks has to be considered here too, or no frame is asked for when it falls due.
std::optional<runtime::TimePoint> qpNextDeadline(const quickPanelState& p) {
  std::optional<runtime::TimePoint> next;
  auto consider = [&](runtime::TimePoint t) {
    if (set(t) && (!next || t < *next)) next = t;
  };
  consider(p.blurDue);
  consider(p.queryDue);
  consider(p.previewDue);
  // A glide draws every frame until it ends.
  if (p.previewScrollGlide.running) consider(p.now + 16ms);
  if (p.mergeBusy) {
    if (auto due = busyDelay{p.mergeSince}.dueAfter(p.now)) consider(*due);
  }
  return next;
}

runtime::TimePoint qpBlurDeadline(runtime::TimePoint opened, runtime::TimePoint lost) {
  return std::max(lost + 100ms, opened + 300ms);
}

// The common end of an edit to the query or its conditions: reopens the suggestions if there are
// any, closes the menu and restarts the debounce. accept, clear, tab and relax set suggestOpen to
// false after calling it, because it may have just opened the list.
void quickPanelState::queryChanged() {
  listBrowsing = false;
  suggestOpen = true;
  if (!suggestions().empty()) {
    suggestFocused = true;
  } else {
    suggestOpen = false;
    suggestFocused = false;
  }
  suggestCursor = 0;
  hovered = -1;
  keyboard = true;
  menu.clear();
  queryDue = now + kQueryDebounce;
  update();
}

// Finds the prefix word that suggestions are for. A word that holds the whole selection wins, even
// a committed one; otherwise it is the last uncommitted one. A caret at 0 counts as unknown, so it
// goes straight to the second rule.
std::optional<searchWord> quickPanelState::activePrefixWord() const {
  const auto words = searchWords(query);
  if (queryStart > 0 || queryEnd > 0) {
    for (const auto& w : words) {
      if (!w.dimension.empty() && w.start <= queryStart && queryEnd <= w.end) return w;
    }
  }
  std::optional<searchWord> last;
  for (const auto& w : words) {
    if (!w.dimension.empty() && !w.committed) last = w;
  }
  return last;
}

// Brings the conditions into the form that is searched. The stable sort keeps the order of chips
// within a dimension, and a lone type chip moves into kind; two or more type chips stay chips.
void quickPanelState::normalizeFilters() {
  std::stable_sort(chips.begin(), chips.end(), [](const qpFilter& a, const qpFilter& b) {
    return dimensionRank(a.dimension) < dimensionRank(b.dimension);
  });
  if (kind.empty() && std::count_if(chips.begin(), chips.end(), [](const qpFilter& c) { return c.dimension == "type"; }) == 1) {
    auto it = std::find_if(chips.begin(), chips.end(), [](const qpFilter& c) { return c.dimension == "type"; });
    kind = it->value;
    chips.erase(it);
  }
}

// Starts the search at once and drops what belonged to the old result. Pointers from activeRow or
// previewEntry are invalid afterwards, since rows and entries are cleared.
void quickPanelState::applySearch() {
  queryDue = {};
  telemetry.onSearchStart("remote_query");
  rows.clear();
  entries.clear();
  if (live) {
    // Zero means that no rows of this search have been seen yet; tick holds a pending action back
    // until this changes.
    live->seen = 0;
    live->resetSelection = true;
  }
  previewID.clear();
  pendingPreview.clear();
  previewDue = {};
  selected = 0;
  hovered = -1;
  gridTop = 0;
  revealSelection = true;
  keyboard = true;
  anchor = {};
  update();
  // Must come before searchQuery, so that the query is built from the sorted chips and the folded
  // type.
  normalizeFilters();
  // Without a mirror the local state is still reset, but nothing is sent.
  if (liveState* s = live ? live->mirror() : nullptr) {
    live->view->setSearch(searchQuery(s->now()));
    live->view->loadPage(false);
  }
}

// Turns a suggestion into a condition and removes its word from the query. Favourites become a
// flag, a single type goes into kind, and everything else becomes a chip.
void quickPanelState::accept(const qpFilter& f) {
  if (f.dimension == "favorite") {
    favoriteOnly = true;
  } else {
    auto dropDimension = [&](std::string_view d) {
      std::erase_if(chips, [&](const qpFilter& c) { return c.dimension == d; });
    };
    if (f.replace) {
      dropDimension(f.dimension);
      if (f.dimension == "type") kind.clear();
    }
    const bool typeChip =
        std::any_of(chips.begin(), chips.end(), [](const qpFilter& c) { return c.dimension == "type"; });
    if (f.dimension == "type" && kind.empty() && !typeChip) {
      kind = f.value;
    } else {
      // A second type turns both into chips: with kind "文本", accepting "图片" leaves the chips 文本
      // and 图片 and an empty kind.
      if (f.dimension == "type" && !kind.empty()) {
        chips.push_back(qpFilter{.dimension = "type", .value = kind, .label = "/" + kind});
        kind.clear();
      }
      // Time and extension hold one value at a time, whether or not the suggestion asks to
      // replace.
      if (f.dimension == "time" || f.dimension == "extension") dropDimension(f.dimension);
      chips.push_back(f);
    }
  }
  // The word the condition came from leaves the query.
  const size_t n = qpCodePoints(query);
  // The range is checked against the query as it is now. If it does not fit, the last occurrence
  // of the matched text is cut instead.
  if (f.start < f.end && f.start >= 0 && static_cast<size_t>(f.end) <= n) {
    size_t b = qpByteOffset(query, static_cast<size_t>(f.start)), e = qpByteOffset(query, static_cast<size_t>(f.end));
    query.erase(b, e - b);
  } else if (!f.matched.empty()) {
    if (size_t at = query.rfind(f.matched); at != std::string::npos) query.erase(at, f.matched.size());
  }
  query = trimmed(query);
  queryStart = queryEnd = static_cast<int>(qpCodePoints(query));
  queryChanged();
  suggestOpen = false;
}

// Resets the query and its filters but leaves multi-select and its marks alone; escape has later
// steps for those.
void quickPanelState::clear() {
  query.clear();
  queryStart = queryEnd = 0;
  kind.clear();
  favoriteOnly = false;
  chips.clear();
  menu.clear();
  queryChanged();
  suggestOpen = false;
}

// With suggestions, Tab accepts the focused one and Shift+Tab moves back without accepting.
// Without them, both step through the types.
void quickPanelState::tab(bool backwards) {
  const auto& list = suggestions();
  if (!list.empty()) {
    const int count = static_cast<int>(list.size());
    if (backwards) {
      // The added count and the second modulo keep the result in range at the start: cursor 0 of 4
      // goes to 3.
      suggestCursor = ((count + suggestCursor - 1) % count + count) % count;
      suggestFocused = true;
      update();
      return;
    }
    int i = suggestFocused ? std::clamp(suggestCursor, 0, count - 1) : 0;
    // Handed over as a copy, so nothing accept does to the panel's state can change the condition
    // it is reading.
    accept(qpFilter(list[static_cast<size_t>(i)]));
    return;
  }
  constexpr int n = std::size(kTypeCycle);
  int at = -1;
  for (int i = 0; i < n; ++i) {
    if (kTypeCycle[i] == kind) at = i;
  }
  int next;
  if (at < 0) {
    next = backwards ? n - 2 : 0;  // an unknown type counts as just before the first value
  } else {
    next = backwards ? (at + n - 1) % n : (at + 1) % n;
  }
  kind = std::string(kTypeCycle[next]);
  // The cycle sets a single type, so type chips from earlier choices would contradict it.
  std::erase_if(chips, [](const qpFilter& c) { return c.dimension == "type"; });
  queryChanged();
  suggestOpen = false;
}

// The pointer's row counts until a key is used; then the selected one does. Returns -1 when that
// index is outside the rows, as with an empty list.
int quickPanelState::activeIndex() const {
  int i = hovered >= 0 && !keyboard ? hovered : selected;
  return i >= 0 && static_cast<size_t>(i) < rows.size() ? i : -1;
}

const qpEntry* quickPanelState::activeRow() const {
  int i = activeIndex();
  return i < 0 ? nullptr : &rows[static_cast<size_t>(i)];
}

// Indices out of range are clamped, so callers can add a step without checking. Does nothing on an
// empty list.
void quickPanelState::selectRow(int index) {
  if (rows.empty()) return;
  selected = std::clamp(index, 0, static_cast<int>(rows.size()) - 1);
  revealSelection = true;
  hovered = -1;
  keyboard = true;
  suggestFocused = false;
  clampGridTopForSelection();
  schedulePreview();
  update();
}

// Up and Down go to the first of these that has something to show: the menu, the suggestions, the
// rows, then the relaxations offered when there are no rows.
void quickPanelState::navigate(bool down) {
  if (!menu.empty()) {
    // These are the menu's actions and hide the member of the same name.
    const auto rows = actions();
    const int n = static_cast<int>(rows.size());
    // At most one full round, so a menu without an enabled action ends the loop with the cursor
    // back where it was.
    for (int tried = 0; tried < n; ++tried) {
      cursor = ((cursor + (down ? 1 : -1)) % n + n) % n;
      if (rows[static_cast<size_t>(cursor)].enabled) break;
    }
    update();
    return;
  }
  if (const auto& list = suggestions(); !list.empty()) {
    const int n = static_cast<int>(list.size());
    suggestFocused = true;
    // Above the field the list is drawn with index 0 at the bottom, so Down has to lower the
    // index.
    const bool forwards = suggestBelow ? down : !down;
    suggestCursor = ((suggestCursor + (forwards ? 1 : -1)) % n + n) % n;
    update();
    return;
  }
  if (!rows.empty()) {
    listBrowsing = true;
    const int step = kind == kQuickImages ? kQuickGridColumns : 1;
    selectRow(selected + (down ? step : -step));
    return;
  }
  const auto relaxations = liveRelaxations();
  if (relaxations.empty()) return;
  const int n = static_cast<int>(relaxations.size());
  relaxCursor = ((relaxCursor + (down ? 1 : -1)) % n + n) % n;
  update();
}

void quickPanelState::pageNavigate(bool down) {
  if (rows.empty() || !menu.empty() || !suggestions().empty()) return;
  listBrowsing = true;
  // Three rows of the three-column grid, or eight rows of the list.
  const int step = kind == kQuickImages ? 9 : 8;
  selectRow(selected + (down ? step : -step));
}

// With the menu open this is the row the action applies to, whatever was previewed before.
// Otherwise the ID is looked up, and null is returned once it is no longer among the entries.
const qpEntry* quickPanelState::previewEntry() const {
  if (!menu.empty()) return activeRow();
  if (previewID.empty()) return nullptr;
  for (const auto& e : entries) {
    if (e.id == previewID) return &e;
  }
  return nullptr;
}

// Shows or hides the preview without the delay. Setting previewID and pendingPreview together,
// with no deadline, keeps schedulePreview from starting a wait for the same row.
void quickPanelState::togglePreviewNow() {
  if (!menu.empty()) return;
  if (!previewID.empty()) {
    previewID.clear();
    pendingPreview.clear();
    previewDue = {};
    expanded = false;
  } else if (const qpEntry* row = activeRow()) {
    previewID = pendingPreview = row->id;
    previewDue = {};
    expanded = true;
    telemetry.onPreviewStart(row->id, row->kind);
  }
  update();
}

void quickPanelState::scrollPreview(float distance) {
  if (!menu.empty() || !previewEntry()) return;
  // From wherever a glide already running has got to.
  const float target = std::clamp(satelliteScroll + distance, 0.0f, std::max(0.0f, satelliteScrollMax));
  if (reducedMotion || target == satelliteScroll) {
    stopPreviewScroll();
    satelliteScroll = target;
  } else {
    // The start stays unset until the next advancePreviewScroll. At a key press now still holds
    // the time of the last tick, and counting from there would skip the beginning of the glide.
    previewScrollGlide = {.running = true, .from = satelliteScroll, .to = target, .start = {}};
  }
  update();
}

void quickPanelState::advancePreviewScroll() {
  previewGlide& g = previewScrollGlide;
  if (!g.running) return;
  if (!set(g.start)) g.start = now;
  const double t = std::chrono::duration<double>(now - g.start) / kPreviewScrollGlide;
  // The end value is taken as it is once the time is up, so rounding in the curve cannot leave the
  // text a fraction short.
  float at = t >= 1 ? g.to : g.from + (g.to - g.from) * static_cast<float>(kQuickEaseOut.At(t));
  if (t >= 1) g.running = false;
  // The text may have got shorter while it glided.
  satelliteScroll = std::clamp(at, 0.0f, std::max(0.0f, satelliteScrollMax));
  update();
}

// Returns whether there is an image preview the key applies to, not whether anything changed: true
// for one that failed or is still loading. With false the caller can use the key for something
// else.
bool quickPanelState::toggleImageActualSize() {
  if (!menu.empty()) return false;
  const qpEntry* e = previewEntry();
  if (!e || !quickHasImagePreview(*e)) return false;
  // A reduced copy has no actual size to show.
  if (!e->previewError.empty() || quickImageLoading(*e)) return true;
  actualSize = !actualSize;
  imageID = e->id;
  imagePanX = imagePanY = 0;
  return true;
}

// Builds the menu from the current state on each call. openActions and navigate keep a plain index
// into it, so the order of the rows is part of their behaviour.
std::vector<qpAction> quickPanelState::actions() const {
  std::vector<qpAction> out;
  const bool mirrorBusy = live && live->mirror() && live->mirror()->busy;
  const bool engineBusy = live && live->system && live->system->Busy();
  const bool enginePaste = live && live->system && live->system->CanPaste();
  const std::string cmd = commandLabel();
  if (inMultiSelect()) {
    const bool busy = showMergeBusy();
    const bool eligible = mergeEligibility().first;
    const std::string mode = qpStackDisplayMode(*this);
    out.push_back({"merge_paste", "合并并粘贴", "⏎", eligible && !busy && enginePaste});
    out.push_back({"merge_copy", "合并并复制", cmd + "C", eligible && !busy});
    out.push_back({"start_stack", "悬浮", "⇧⏎", !busy});
    out.push_back({"toggle_stack_mode",
                   mode == "cue" ? "悬浮形态：切换到跟随光标" : "悬浮形态：切换到底部固定胶囊", "", !busy});
    out.push_back({"reverse_multi", "反转已选顺序", "", multiIDs.size() >= 2 && !busy});
    out.push_back({"clear_multi", "清空已选条目", "Esc", !multiIDs.empty() && !busy});
    out.push_back({"exit_multi", "退出多选模式", "", !busy});
    return out;
  }
  const qpEntry* row = activeRow();
  // Actions on a row need one and wait while the mirror or the engine is busy; pasting also needs
  // CanPaste, so without it copying stays possible.
  const bool ready = row && !mirrorBusy && !engineBusy;
  const bool canPaste = ready && enginePaste;
  const bool plainRow = row && (row->kind == kQuickText || row->kind == kQuickRichText);
  out.push_back({"paste", "粘贴到原应用", "⏎", canPaste});
  out.push_back({"plain", "纯文本粘贴", "⇧⏎", canPaste && plainRow});
  out.push_back({"keep", "粘贴并保持面板", cmd + "⏎", canPaste});
  out.push_back({"copy", "复制到剪贴板", cmd + "C", ready});
  out.push_back({"enter_multi", "进入多选模式", "Space", !mirrorBusy});
  out.push_back({"favorite", row && row->favorite ? "取消收藏" : "收藏", favoriteHint ? favoriteHint() : "", ready});
  out.push_back({"delete", "删除", cmd + "⇧⌫", ready});
  out.push_back({"main", "打开主窗口", cmd + "⇧O", true});
  out.push_back({"settings", "设置…", cmd + ",", true});
  return out;
}

void quickPanelState::openActions() {
  // Asked before the debounced search ran: the search runs now and the menu
  // opens on its first rows.
  if (set(queryDue) && !inMultiSelect() && menu.empty()) {
    pendingRestore = pendingAction{.menu = true};
    applySearch();
    return;
  }
  if (!inMultiSelect() && !activeRow()) return;
  // Still pending here means multi-select or an open menu; the call is ignored, since the rows are
  // about to change.
  if (set(queryDue)) return;
  // A second call closes the menu and starts the preview delay again.
  if (!menu.empty()) {
    menu.clear();
    schedulePreview();
  } else {
    menu = "main";
    expanded = true;
    previewDue = {};
    const auto rows = actions();
    cursor = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].enabled) {
        cursor = static_cast<int>(i);
        break;
      }
    }
  }
  update();
}

// Multi-select actions close the menu before they run; what is not handled here goes to
// liveAction.
void quickPanelState::runAction(const std::string& id) {
  static constexpr std::string_view kMulti[] = {"exit_multi",  "merge_copy",    "merge_paste",      "start_stack",
                                                "clear_multi", "reverse_multi", "toggle_stack_mode"};
  if (std::find(std::begin(kMulti), std::end(kMulti), id) != std::end(kMulti)) {
    menu.clear();
    if (id == "exit_multi") exitMultiSelect();
    else if (id == "merge_copy") mergeAndApply(false, false);
    else if (id == "merge_paste") mergeAndApply(true, false);
    else if (id == "start_stack") startFloatingStack();
    else if (id == "clear_multi") clearMultiSelection();
    else if (id == "reverse_multi") reverseMultiSelect();
    else if (id == "toggle_stack_mode") toggleStackDisplayMode();
    return;
  }
  if (id == "enter_multi") {
    enterMultiSelect();
    return;
  }
  liveAction(id);
}

// Undoes one layer per call, from the innermost out: menu, suggestions, query and filters, marks,
// multi-select, then the panel itself. The order decides what a single Esc can lose.
void quickPanelState::escape() {
  if (!menu.empty()) {
    menu.clear();
    schedulePreview();
  } else if (suggestOpen && !suggestions().empty()) {
    suggestOpen = false;
  } else if (!query.empty() || !kind.empty() || !chips.empty() || favoriteOnly) {
    clear();
  } else if (!multiIDs.empty()) {
    clearMultiSelection();
  } else if (multiMode) {
    exitMultiSelect();
  } else {
    invalidateMerge();
    // A reason recorded earlier is kept, unlike in dismissBlur, which overwrites it. The callback
    // gets true here and false there.
    if (outcome.empty()) outcome = "dismissed_escape";
    if (dismissEngine) dismissEngine(true);
    visible = false;
  }
  update();
}

// Drops one dimension wherever it is held, as a flag, as kind or as chips. The search follows
// through the debounce.
void quickPanelState::relax(const std::string& dimension) {
  if (dimension == "favorite") favoriteOnly = false;
  if (dimension == "type") kind.clear();
  std::erase_if(chips, [&](const qpFilter& c) { return c.dimension == dimension; });
  queryChanged();
  suggestOpen = false;
}

// Searches at once, because a toggle is a finished choice and not typing that may go on.
void quickPanelState::toggleFavoriteFilter() {
  favoriteOnly = !favoriteOnly;
  menu.clear();
  suggestOpen = suggestFocused = false;
  queryDue = {};
  applySearch();
  update();
}

// Changes just the fields; the search and the redraw are left to the caller. Switching on also
// empties the query and the other conditions, switching off leaves them.
void quickPanelState::setFavoriteFilter(bool on) {
  std::erase_if(chips, [](const qpFilter& c) { return c.dimension == "tag" && c.value == "favorite"; });
  favoriteOnly = on;
  if (on) {
    query.clear();
    kind.clear();
    menu.clear();
    queryStart = queryEnd = 0;
    chips.clear();
    queryDue = {};
    suggestOpen = suggestFocused = false;
  }
}

void quickPanelState::dismissBlur() {
  // A hidden panel keeps its outcome, and the callback is not called a second time.
  if (!visible) return;
  blurDue = {};
  invalidateMerge();
  outcome = "dismissed_blur";
  if (dismissEngine) dismissEngine(false);
  visible = false;
  update();
}

}  // namespace kivo::desktopui
