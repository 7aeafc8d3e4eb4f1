// The detail pass: which entries of the window get their details read,
// and the reads it starts and drops (live_details.h says the policy).
#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_details.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/mirror/live_previews.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {

namespace {

bool inList(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The edge an id is wanted at in this pass.
int wantedEdge(const viewState& v, const std::string& id, int budget) {
  return (v.page == "history" || v.page.empty()) && id == v.selected ? 0 : budget;
}

bool pictureKind(const std::string& kind) { return kind == "image" || kind == "files"; }

// A text longer than a row beside the selection may hold: kept only while
// it is the selection, so the window holds one such text at a time.
bool wholeLongText(const entry& d) { return !d.textCut && static_cast<int64_t>(d.text.size()) > kTextContentLimit; }

// Rows this close to the window keep their details and reads.
constexpr int kDetailKeepMargin = 4;

// The rows within kDetailKeepMargin rows of a row of the window. A list
// scrolled by a few pixels moves its visible range by a row, so the row at
// each edge of the window comes and goes: dropped the moment it left, its
// content would be read again every time it came back, a read of the
// service every frame or two. Built once a pass, so the pass asks each id
// in constant time.
class nearWindow {
 public:
  // `visible`: how many of the window's first ids are the rows in view
  // (detailWindowOf's order), or 0 when unknown; `firstRow`: where the
  // window's first id was in the rows it was made from, or -1.
  nearWindow(const std::vector<entry>& rows, const std::vector<std::string>& window, size_t visible = 0,
             int firstRow = -1)
      : rows_(rows), window_(window), visible_(visible), firstRow_(firstRow) {}
  bool contains(const std::string& id) {
    if (!built_) build();
    return ids_.contains(id);
  }

 private:
  void build() {
    built_ = true;
    if (visible_ > 0 && !window_.empty() && buildFromRun()) return;
    std::unordered_set<std::string_view> in(window_.begin(), window_.end());
    const int n = static_cast<int>(rows_.size());
    int done = -1;  // the last row taken
    for (int p = 0; p < n; ++p) {
      if (!in.contains(rows_[static_cast<size_t>(p)].id)) continue;
      const int hi = std::min(n - 1, p + kDetailKeepMargin);
      for (int i = std::max(done + 1, p - kDetailKeepMargin); i <= hi; ++i) ids_.insert(rows_[static_cast<size_t>(i)].id);
      done = std::max(done, hi);
    }
  }

  // The window as detailWindowOf made it from these rows: one run of rows,
  // found at the place of its first id, and the rows near it are the run
  // and a margin on each side. Deep in a long window this asks a few dozen
  // rows rather than every row held, as a pass does several times a frame;
  // the first id is looked for where the window was made, and only when
  // the rows moved since, from the top.
  bool buildFromRun() {
    const int n = static_cast<int>(rows_.size());
    int first = firstRow_;
    if (first < 0 || first >= n || rows_[static_cast<size_t>(first)].id != window_.front()) {
      first = 0;
      while (first < n && rows_[static_cast<size_t>(first)].id != window_.front()) ++first;
    }
    const int last = first + static_cast<int>(visible_) - 1;
    if (first >= n || last >= n) return false;
    const int lo = std::max(0, first - kDetailNeighbours), hi = std::min(last + kDetailNeighbours, n - 1);
    if (window_.size() != static_cast<size_t>(hi - lo + 1)) return false;
    size_t j = 0;
    auto same = [&](int from, int to) {
      for (int i = from; i <= to; ++i) {
        if (rows_[static_cast<size_t>(i)].id != window_[j++]) return false;
      }
      return true;
    };
    if (!same(first, last) || !same(lo, first - 1) || !same(last + 1, hi)) return false;
    for (int i = std::max(0, lo - kDetailKeepMargin); i <= std::min(n - 1, hi + kDetailKeepMargin); ++i) {
      ids_.insert(rows_[static_cast<size_t>(i)].id);
    }
    return true;
  }

  const std::vector<entry>& rows_;
  const std::vector<std::string>& window_;
  size_t visible_;
  int firstRow_;
  bool built_ = false;
  std::unordered_set<std::string_view> ids_;
};

// Room for the selection: with every slot taken by live reads, one
// thumbnail read gives way (it reports back before the selection starts).
void makeRoomForSelection(liveState& s, const std::string& sel) {
  if (s.detailReads.contains(sel) || s.detailReads.size() < kDetailReadsMax ||
      std::any_of(s.detailReads.begin(), s.detailReads.end(), [](const auto& kv) { return kv.second.obsolete; })) {
    return;
  }
  for (auto& [id, r] : s.detailReads) {
    if (r.edge > 0) {
      r.obsolete = true;
      if (r.cancel) r.cancel();
      break;
    }
  }
}

// Room for the rows in view: with every slot taken by live reads, a
// picture read still waiting for the image gate whose row is out of view
// gives way to a row in view that has no read (cancelled while it waits,
// it reports back at once, having read nothing). Scrolled past, its
// decode would take the gate from the rows the user is looking at.
void makeRoomForRowsInView(liveState& s, const viewState& v, int budget) {
  const std::string& sel = v.selected;
  const std::vector<std::string>& window = s.detailWindow;
  const size_t visible = std::min(s.detailVisible, window.size());
  auto inView = [&](const std::string& id) {
    return id == sel || std::find(window.begin(), window.begin() + static_cast<ptrdiff_t>(visible), id) !=
                            window.begin() + static_cast<ptrdiff_t>(visible);
  };
  size_t live = 0;
  for (const auto& [id, r] : s.detailReads) live += r.obsolete ? 0 : 1;
  size_t needed = 0;
  for (size_t i = 0; i < visible; ++i) {
    const std::string& id = window[i];
    auto item = s.items.find(id);
    if (item == s.items.end() || !pictureKind(item->second.kind) || s.detailReads.contains(id)) continue;
    auto d = s.details.find(id);
    if (d == s.details.end() || (d->second.picture && !pictureSatisfies(d->second.picture->edge, wantedEdge(v, id, budget)))) {
      ++needed;
    }
  }
  const size_t free = s.detailReads.size() < kDetailReadsMax ? kDetailReadsMax - s.detailReads.size() : 0;
  const size_t owed = s.detailReads.size() - live;  // slots cancelled reads give back
  for (auto& [id, r] : s.detailReads) {
    if (needed <= free + owed) break;
    if (r.obsolete || r.edge == 0 || !r.decoding || r.decoding->load() || inView(id)) continue;
    r.obsolete = true;
    if (r.cancel) r.cancel();
    --needed;
  }
}

}  // namespace

void liveState::prefetchDetails(viewState& v, const std::vector<entry>& rows, int first, int last) {
  detailWindow = detailWindowOf(rows, first, last);
  detailWindowRow = detailWindow.empty() ? -1 : first;
  detailVisible = detailWindow.empty()
                      ? 0
                      : static_cast<size_t>(std::min<int>(last, static_cast<int>(rows.size()) - 1) - first + 1);
  loadDetailAgain(v);
}

uint64_t liveState::detailPassInputs(const viewState& v) const {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  auto mix = [&h](uint64_t x) {
    h ^= x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  };
  auto text = [&mix](std::string_view s) { mix(std::hash<std::string_view>{}(s)); };
  mix(detailWindow.size());
  for (const std::string& id : detailWindow) text(id);
  mix(detailVisible);
  mix(static_cast<uint64_t>(static_cast<int64_t>(detailWindowRow)));
  text(v.selected);
  text(v.page);
  mix(query ? hashSearchQuery(*query) : 0);
  mix(displayedQuery ? hashSearchQuery(*displayedQuery) : 0);
  mix(foregroundLoading ? 1 : 0);
  mix(v.entries.size());
  mix(reinterpret_cast<uintptr_t>(v.entries.data()));
  mix(items.size());
  mix(details.size());
  mix(detailReads.size());
  for (const auto& [id, r] : detailReads) mix(r.serial << 1 | (r.obsolete ? 1 : 0));
  mix(retained ? std::hash<std::string_view>{}(retained->id) : 0);
  mix(contentSerial);
  mix(detailSerial);
  mix(detailEpoch);
  mix(appliedSerial);
  return h | 1;  // never 0, which says "none"
}

void liveState::loadDetailAgain(viewState& v) {
  if (detailPassMark != 0 && detailPassFrame == frameAt && now() < detailPassQuietUntil &&
      detailPassInputs(v) == detailPassMark) {
    return;
  }
  loadDetail(v);
}

void liveState::dropDetail(const std::string& id) {
  // The read stays listed until it reports back: it still counts against
  // the limit of reads in flight.
  if (auto it = detailReads.find(id); it != detailReads.end()) {
    it->second.obsolete = true;
    if (it->second.cancel) it->second.cancel();
  }
  if (details.erase(id) > 0) ++contentSerial;
}

void liveState::dropDetail(viewState& v, const std::string& id) {
  const bool had = details.contains(id);
  dropDetail(id);
  if (!had) return;
  entry empty;
  if (retained && retained->id == id) copyEntryContent(*retained, empty);
  for (auto& row : v.entries) {
    if (row.id == id) copyEntryContent(row, empty);
  }
}

void liveState::releaseSelectedOriginal(viewState& v) {
  for (auto& [id, r] : detailReads) {
    if (r.edge != 0) continue;
    r.obsolete = true;
    if (r.cancel) r.cancel();
  }
  std::vector<std::string> full;
  for (const auto& [id, d] : details) {
    if (d.picture && d.picture->edge == 0) full.push_back(id);
  }
  for (const auto& id : full) dropDetail(v, id);
}

void liveState::loadDetail(viewState& v) {
  detailPassMark = 0;
  if (!core || core->ctx.Done()) return;
  const runtime::TimePoint t = now();
  if (historySearchQuery(v, t) != query) return;
  if (foregroundLoading && query != displayedQuery) return;

  const int budget = detailBudgetEdge(detailWindow.size());
  const std::string& sel = v.selected;
  auto wanted = [&](const std::string& id) { return wantedEdge(v, id, budget); };
  // The window's ids sorted once, as each detail and read is asked about.
  std::vector<std::string_view> windowIDs(detailWindow.begin(), detailWindow.end());
  std::sort(windowIDs.begin(), windowIDs.end());
  auto wantedByUs = [&](const std::string& id) {
    return (!sel.empty() && id == sel) || std::binary_search(windowIDs.begin(), windowIDs.end(), std::string_view(id));
  };
  // Wanted, or kept for now beside the window (the rows beside it are
  // only listed once an id is about to be dropped).
  nearWindow near(v.entries, detailWindow, detailVisible, detailWindowRow);
  auto keptByUs = [&](const std::string& id) { return wantedByUs(id) || near.contains(id); };

  // Reads no longer wanted, or at an edge no longer wanted.
  for (auto& [id, r] : detailReads) {
    if (r.obsolete) continue;
    auto item = items.find(id);
    bool stale = false;
    if (item != items.end() && pictureKind(item->second.kind)) {
      const int w = wanted(id);
      stale = (w == 0) != (r.edge == 0) || (w > 0 && r.edge > w);
    }
    if (item == items.end() || stale || !keptByUs(id)) {
      r.obsolete = true;
      if (r.cancel) r.cancel();
    }
  }
  // Details no longer wanted, or with a picture of the wrong size.
  std::vector<std::string> drop;
  for (const auto& [id, d] : details) {
    const bool keep = items.contains(id) && (!d.picture || pictureSatisfies(d.picture->edge, wanted(id))) &&
                      (wanted(id) == 0 || !wholeLongText(d)) && keptByUs(id);
    if (!keep) drop.push_back(id);
  }
  for (const auto& id : drop) dropDetail(v, id);

  // The selection.
  const std::string oldKey = detailKey;
  detailKey = sel;
  const auto selItem = sel.empty() ? items.end() : items.find(sel);
  const auto selDetail = sel.empty() ? details.end() : details.find(sel);
  detailBusy = selItem != items.end() && selDetail == details.end();
  bool selNeedsLoad = false;
  if (selItem != items.end()) {
    if (selDetail == details.end()) {
      selNeedsLoad = true;
    } else {
      const entry& d = selDetail->second;
      selNeedsLoad = (d.picture && !pictureSatisfies(d.picture->edge, wanted(sel))) ||
                     (d.textCut && wanted(sel) == 0) ||
                     (selItem->second.revision != d.previewRevision && t >= d.previewRetryAt &&
                      (d.linkPreview || canLoadPreviews(d, selItem->second)));
    }
  }
  if (selNeedsLoad) {
    if (detailLoadingSince == runtime::TimePoint{} || oldKey != sel) detailLoadingSince = t;
  } else {
    detailLoadingSince = {};
  }

  if (selNeedsLoad) makeRoomForSelection(*this, sel);
  makeRoomForRowsInView(*this, v, budget);

  // New reads: the selection first, then the window in its order.
  std::vector<const std::string*> order;
  order.reserve(detailWindow.size() + 1);
  if (!sel.empty()) order.push_back(&sel);
  for (const auto& id : detailWindow) {
    if (id != sel) order.push_back(&id);
  }
  for (const std::string* idp : order) {
    const std::string& id = *idp;
    if (detailReads.size() >= kDetailReadsMax) break;
    auto item = items.find(id);
    if (item == items.end() || detailReads.contains(id)) continue;
    const int w = wanted(id);
    auto d = details.find(id);
    const bool full = d == details.end() || (d->second.picture && !pictureSatisfies(d->second.picture->edge, w)) ||
                      (d->second.textCut && w == 0);
    const bool previewsOnly = !full && d->second.previewRevision != item->second.revision &&
                              t >= d->second.previewRetryAt &&
                             (d->second.linkPreview || canLoadPreviews(d->second, item->second));
    if (!full && !previewsOnly) continue;

    auto [rctx, rcancel] = runtime::Context::WithTimeout(core->ctx, kDetailReadTimeout, &core->clock);
    const uint64_t serial = ++detailSerial;
    auto decoding = std::make_shared<std::atomic<bool>>(false);
    detailReads[id] = detailRead{rcancel, false, w, serial, decoding};
    std::shared_ptr<LiveCore> c = core;
    liveState* self = this;
    entry current = d != details.end() ? d->second : entry{};
    spawn([c, self, rctx = rctx, rcancel = rcancel, item = item->second, current = std::move(current), id, serial,
           epoch = detailEpoch, k = query, w, full, hadDetail = d != details.end(), decoding]() mutable {
      entry got;
      if (full) {
        got = loadSearchEntry(rctx, *c->client, w, item, decoding.get());
      } else {
        got = current;
        refreshPreviews(rctx, *c->client, w, item, got);
      }
      c->Post([self, id, serial, epoch, k, revision = item.revision, got = std::move(got), older = std::move(current),
               previewsOnly = !full, hadDetail](viewState& v) mutable {
        self->finishDetailRead(v, id, serial, epoch, k, revision, std::move(got),
                               previewsOnly && hadDetail ? std::optional<entry>(older) : std::nullopt);
      });
      rcancel();
    });
  }

  // A pass over the same inputs would do all this again, and nothing more,
  // until a preview left for later comes due for its retry.
  detailPassQuietUntil = runtime::TimePoint::max();
  for (const auto& [id, d] : details) {
    if (d.previewRetryAt > t) detailPassQuietUntil = std::min(detailPassQuietUntil, d.previewRetryAt);
  }
  detailPassFrame = frameAt;
  detailPassMark = detailPassInputs(v);
}

void liveState::finishDetailRead(viewState& v, const std::string& id, uint64_t serial, uint64_t epoch,
                                 const std::optional<HistorySearchQuery>& k, uint64_t revision, entry got,
                                 const std::optional<entry>& olderPreviews) {
  // A read the loader dropped from the list, or one replaced by a later
  // read of the same id, is as obsolete as one marked so.
  bool obsolete = true;
  if (auto it = detailReads.find(id); it != detailReads.end() && it->second.serial == serial) {
    obsolete = it->second.obsolete;
    detailReads.erase(it);
  }
  const int budget = detailBudgetEdge(detailWindow.size());
  auto item = items.find(id);
  const bool accept = !obsolete && epoch == detailEpoch && k == historySearchQuery(v, now()) && item != items.end() &&
                      item->second.revision == revision &&
                      ((!v.selected.empty() && id == v.selected) || inList(detailWindow, id) ||
                       nearWindow(v.entries, detailWindow, detailVisible, detailWindowRow).contains(id)) &&
                      (!got.picture || pictureSatisfies(got.picture->edge, wantedEdge(v, id, budget)));
  if (accept) {
    if (retained && retained->id == id) copyEntryContent(*retained, got);
    for (auto& row : v.entries) {
      if (row.id == id) copyEntryContent(row, got);
    }
    const bool unchanged = olderPreviews && samePreviews(*olderPreviews, got);
    details[id] = std::move(got);
    if (!unchanged) ++contentSerial;
  }
  loadDetail(v);
}

}  // namespace kivo::desktopui
