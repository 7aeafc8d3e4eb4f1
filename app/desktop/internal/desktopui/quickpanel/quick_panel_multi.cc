// The Quick Panel's multi-selection: the ordered queue of ticked items, the
// merge separators, whether the queue can be merged and what the merge
// would read, and the hand-over to the Floating Stack. The background merge
// is liveMergeAndApply (live_quick_merge.cc). UI thread only.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_quick_merge.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"
#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"

namespace kivo::desktopui {

namespace {

using namespace std::chrono_literals;

// A linear scan of the queue; addMultiEntry relies on it to keep each id in multiIDs at most once.
bool isQueued(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The match is exact, and a kind not listed here makes mergeEligibility refuse the whole queue.
// Rich text passes here but can still be refused there when none of its known parts is plain text.
bool mergeableKind(std::string_view k) {
  return k == kQuickText || k == kQuickCode || k == "链接" || k == kQuickRichText;
}

// The merged preview shows four lines: the texts are joined only that far,
// and never past 4 KiB, however long the queued texts are.
constexpr int kMergePreviewLines = 4;
constexpr size_t kMergePreviewBytes = 4096;

// Appends what the preview still takes of `piece`; false when it ends
// inside it (at the fourth line break or the byte bound, on a character's
// first byte).
bool appendPreview(std::string& out, std::string_view piece, int& breaks) {
  for (const char c : piece) {
    // Continuation bytes (10xxxxxx) skip the size test so that a character already begun is
    // finished. A three-byte character starting at offset 4095 is kept whole and leaves `out` at
    // 4098 bytes, slightly over the bound.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && out.size() >= kMergePreviewBytes) return false;
    // `breaks` is the caller's counter and runs on across pieces and separators. The fourth break
    // is counted but not copied, so `out` holds at most three breaks, which makes four lines.
    if (c == '\n' && ++breaks == kMergePreviewLines) return false;
    out.push_back(c);
  }
  return true;
}

}  // namespace

// The order matters: the first entry is the fallback of qpResolveSeparator, and
// cycleMergeSeparator steps through the entries as listed. The table is a function-local static,
// so references into it stay valid while the program runs.
const std::vector<qpMergeSeparator>& qpMergeSeparatorTable() {
  static const std::vector<qpMergeSeparator> table = {
      {"nl", "换行", "\n"},   {"blank", "空行", "\n\n"}, {"space", "空格", " "},
      {"comma", "逗号", ", "}, {"tab", "制表符", "\t"},  {"none", "无分隔", ""}};
  return table;
}

const qpMergeSeparator& qpResolveSeparator(std::string_view id) {
  for (const auto& s : qpMergeSeparatorTable()) {
    if (s.id == id) return s;
  }
  return qpMergeSeparatorTable().front();
}

std::string qpStackDisplayMode(const quickPanelState& p) {
  const liveState* s = p.live ? p.live->mirror() : nullptr;
  if (s && s->configState.is_object()) {
    const auto* m = s->configState.contains("config") ? &s->configState["config"] : nullptr;
    for (const char* k : {"desktop", "stack", "display_mode"}) {
      // Every level is checked before it is indexed, so a config that lacks a level or holds a
      // non-object there ends in "cursor".
      if (!m || !m->is_object() || !m->contains(k)) return "cursor";
      m = &(*m)[k];
    }
    // The string is returned as it stands, without a check against the known modes;
    // toggleStackDisplayMode treats whatever is not "cue" like "cursor".
    if (m->is_string() && !m->get<std::string>().empty()) return m->get<std::string>();
  }
  return "cursor";
}

// Follows the order of multiIDs and prefers the current row, then the loaded entry, then the copy
// kept when the item was ticked. An id found in none of them is left out, so the result can be
// shorter than multiIDs.
std::vector<qpEntry> quickPanelState::multiSelectedEntries() const {
  std::vector<qpEntry> out;
  for (const auto& id : multiIDs) {
    auto byID = [&](const qpEntry& e) { return e.id == id; };
    if (auto it = std::find_if(rows.begin(), rows.end(), byID); it != rows.end()) {
      out.push_back(*it);
    } else if (auto jt = std::find_if(entries.begin(), entries.end(), byID); jt != entries.end()) {
      out.push_back(*jt);
    } else if (auto kt = multiEntries.find(id); kt != multiEntries.end()) {
      out.push_back(kt->second);
    }
  }
  return out;
}

bool quickPanelState::showMergeBusy() const {
  if (mergeBusy && busyDelay{mergeSince}.shown(now)) return true;
  const liveState* s = live ? live->mirror() : nullptr;
  return s && s->showBusy();
}

// Scrolls the image grid just far enough to show the selected row. With three rows visible and the
// top at 0, selecting row 4 moves the top to 4 - 3 + 1 = 2; in multi-select, with two visible, it
// moves to 3.
void quickPanelState::clampGridTopForSelection() {
  if (kind != kQuickImages || rows.empty()) return;
  const int visibleRows = inMultiSelect() ? 2 : 3;
  const int row = selected / kQuickGridColumns;
  int top = static_cast<int>(gridTop);
  if (row < top) top = row;
  if (row >= top + visibleRows) top = row - visibleRows + 1;
  const int gridRows = (static_cast<int>(rows.size()) + kQuickGridColumns - 1) / kQuickGridColumns;
  // The inner min can go negative when the grid is shorter than the view (1 - 3 = -2), so the max
  // with 0 has to come last.
  top = std::max(0, std::min(top, gridRows - visibleRows));
  gridTop = static_cast<float>(top);
}

void quickPanelState::toggleMultiSelect(const qpEntry& e) {
  invalidateMerge();
  multiMode = listBrowsing = true;
  menu.clear();
  pasteFailure.clear();
  if (auto it = std::find(multiIDs.begin(), multiIDs.end(), e.id); it != multiIDs.end()) {
    multiIDs.erase(it);
    multiEntries.erase(e.id);
  } else {
    multiIDs.push_back(e.id);
    // This copy lets multiSelectedEntries still find the item once it is in neither rows nor
    // entries.
    multiEntries[e.id] = e;
  }
  clampGridTopForSelection();
  update();
}

// Unlike toggleMultiSelect this never unticks: an item already queued keeps its place and leaves
// the merge state alone, and only its stored copy is renewed. It does not call update(), which is
// left to the caller.
void quickPanelState::addMultiEntry(const qpEntry& e) {
  multiMode = listBrowsing = true;
  menu.clear();
  if (!isQueued(multiIDs, e.id)) {
    invalidateMerge();
    pasteFailure.clear();
    multiIDs.push_back(e.id);
  }
  multiEntries[e.id] = e;
  clampGridTopForSelection();
}

void quickPanelState::extendMultiSelect(int step) {
  if (rows.empty() || !menu.empty() || !suggestions().empty()) return;
  const int n = static_cast<int>(rows.size());
  if (selected >= 0 && selected < n) addMultiEntry(qpEntry(rows[static_cast<size_t>(selected)]));
  const int target = std::max(0, std::min(selected + step, n - 1));
  selectRow(target);
  // The bound is tested against the current size again, after selectRow, instead of relying on
  // `n`. At the end of the list the target is the row just added, so this call only renews its
  // copy.
  if (target < static_cast<int>(rows.size())) addMultiEntry(qpEntry(rows[static_cast<size_t>(target)]));
  update();
}

// `to` is the index the item has once the move is done. In a, b, c, d, moving a to 2 erases it
// first and inserts it into b, c, d, giving b, c, a, d.
void quickPanelState::reorderMultiSelect(const std::string& id, int to) {
  auto it = std::find(multiIDs.begin(), multiIDs.end(), id);
  if (it == multiIDs.end()) return;
  const int from = static_cast<int>(it - multiIDs.begin());
  if (to < 0 || to >= static_cast<int>(multiIDs.size()) || to == from) return;
  invalidateMerge();
  multiIDs.erase(it);
  multiIDs.insert(multiIDs.begin() + to, id);
  pasteFailure.clear();
  update();
}

void quickPanelState::removeMultiSelect(const std::string& id) {
  invalidateMerge();
  std::erase(multiIDs, id);
  multiEntries.erase(id);
  pasteFailure.clear();
  update();
}

void quickPanelState::enterMultiSelect() {
  multiMode = listBrowsing = true;
  menu.clear();
  pasteFailure.clear();
  clampGridTopForSelection();
  update();
}

void quickPanelState::exitMultiSelect() {
  invalidateMerge();
  multiMode = listBrowsing = false;
  multiIDs.clear();
  multiEntries.clear();
  pasteFailure.clear();
  schedulePreview();
  update();
}

// Empties the queue but stays in multi-select mode, whereas exitMultiSelect also leaves the mode
// and schedules the preview.
void quickPanelState::clearMultiSelection() {
  invalidateMerge();
  multiIDs.clear();
  multiEntries.clear();
  pasteFailure.clear();
  update();
}

void quickPanelState::reverseMultiSelect() {
  if (multiIDs.size() < 2) return;
  invalidateMerge();
  std::reverse(multiIDs.begin(), multiIDs.end());
  pasteFailure.clear();
  update();
}

void quickPanelState::setMergeSeparator(const std::string& id) {
  const auto& table = qpMergeSeparatorTable();
  if (std::none_of(table.begin(), table.end(), [&](const qpMergeSeparator& s) { return s.id == id; })) return;
  // Choosing the separator already in use returns before invalidateMerge, so it does not disturb a
  // merge.
  if (id == mergeSepID) return;
  invalidateMerge();
  mergeSepID = id;
  pasteFailure.clear();
  update();
}

void quickPanelState::cycleMergeSeparator() {
  const auto& table = qpMergeSeparatorTable();
  // Resolving first turns an unknown stored id into "nl", so the search below always finds a
  // match. From "none", the last of six, (5 + 1) % 6 wraps round to "nl".
  const std::string current = qpResolveSeparator(mergeSepID).id;
  size_t i = 0;
  while (i < table.size() && table[i].id != current) ++i;
  invalidateMerge();
  mergeSepID = table[(i + 1) % table.size()].id;
  pasteFailure.clear();
  update();
}

// Reports the first obstacle in queue order, as an untranslated message that the view passes
// through tr(). The count is of the entries that could be found, not of the ids in multiIDs.
std::pair<bool, std::string> quickPanelState::mergeEligibility() const {
  const auto chosen = multiSelectedEntries();
  if (chosen.size() < 2) return {false, "至少选择 2 条文本条目即可按序合并"};
  const liveState* s = live ? live->mirror() : nullptr;
  for (const auto& e : chosen) {
    if (e.lost) return {false, "所选条目包含不可用内容，无法合并。"};
    if (!mergeableKind(e.kind)) return {false, "所选条目包含图片或文件，不支持文本合并。"};
    if (s) {
      // An item the history does not hold, or holds without parts, is not refused here: only a
      // known list of parts without plain text counts against it.
      if (auto it = s->history.items.find(e.id); it != s->history.items.end() && !it->second.parts.empty()) {
        const auto& parts = it->second.parts;
        if (std::none_of(parts.begin(), parts.end(), [](const auto& part) { return qpIsPlainTextMIME(part.mime); })) {
          return {false, "所选条目缺少纯文本表示，无法合并。"};
        }
      }
    }
  }
  return {true, {}};
}

std::string quickPanelState::mergedPreviewText() const {
  const auto chosen = multiSelectedEntries();
  const std::string& sep = qpResolveSeparator(mergeSepID).value;
  const liveState* s = live ? live->mirror() : nullptr;
  // Prefers the loaded full text, then the entry's own text, then its title. It returns a
  // reference to avoid copying long texts, so `chosen` and the mirror must stay unchanged while
  // the result is in use.
  auto pieceOf = [s](const qpEntry& e) -> const std::string& {
    if (s) {
      if (auto it = s->details.content.find(e.id); it != s->details.content.end() && !it->second.text.empty())
        return it->second.text;
    }
    return !e.text.empty() ? e.text : e.title;
  };
  // The preview is asked for by the view and by the satellite's sizing in
  // every frame: it is built again only when the queue, the separator or
  // the texts changed (each text known by its length and its start).
  std::string key = mergeSelectionKey();
  // Texts of equal length with the same first 64 bytes look alike below; the serials let the key
  // differ even then.
  if (s) key += fmt::format("|{}:{}", s->history.appliedSerial, s->details.contentSerial);
  for (const auto& e : chosen) {
    const std::string& t = pieceOf(e);
    key += fmt::format("|{}:", t.size());
    key.append(t, 0, std::min<size_t>(t.size(), 64));
  }
  if (key == mergePreviewKey) return mergePreview;
  std::string out;
  int breaks = 0;
  bool whole = true;
  // The first cut ends the loop and adds the ellipsis. With the "blank" separator, a, b and c use
  // two breaks between a and b, and the cut falls on the second break after b, so c is not
  // reached.
  for (size_t i = 0; i < chosen.size() && whole; ++i) {
    if (i > 0) whole = appendPreview(out, sep, breaks);
    if (whole) whole = appendPreview(out, pieceOf(chosen[i]), breaks);
  }
  if (!whole) out += "…";
  mergePreviewKey = std::move(key);
  mergePreview = out;
  return out;
}

void quickPanelState::mergeAndApply(bool paste, bool keepOpen) {
  // Nothing happens while a merge runs or a query is still due; a default TimePoint means that
  // none is.
  if (mergeBusy || queryDue != runtime::TimePoint{}) return;
  auto [allowed, reason] = mergeEligibility();
  if (!allowed) {
    pasteFailure = reason;
    update();
    return;
  }
  mergeSeparators = qpMergeSeparatorTable();
  liveMergeAndApply(paste, keepOpen);
}

void quickPanelState::toggleStackDisplayMode() {
  liveState* s = live ? live->mirror() : nullptr;
  if (s && live->view) {
    const std::string next = qpStackDisplayMode(*this) == "cue" ? "cursor" : "cue";
    // Works on a copy of the whole config, so the other settings are saved along with the changed
    // one.
    api::Json c = s->configState.is_object() && s->configState.contains("config") && s->configState["config"].is_object()
                      ? s->configState["config"]
                      : api::Json::object();
    c["desktop"]["stack"]["display_mode"] = next;
    // While the mirror is busy with another mutation nothing is saved, but
    // the mirror holds the new value already.
    if (s->busy) s->configState["config"] = c;
    else live->view->saveConfig(c);
  }
  update();
}

void quickPanelState::startFloatingStack() {
  if (mergeBusy || queryDue != runtime::TimePoint{} || !onStartStack) return;
  // The callback gets its own copy of the ids, in queue order, before the queue is cleared below.
  onStartStack(std::vector<std::string>(multiIDs));
  menu.clear();
  invalidateMerge();
  multiMode = listBrowsing = false;
  multiIDs.clear();
  multiEntries.clear();
  pasteFailure.clear();
  if (dismissEngine) dismissEngine(true);
  visible = false;
  update();
}

}  // namespace kivo::desktopui
