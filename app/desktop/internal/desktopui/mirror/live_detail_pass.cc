// The detail pass: which entries of the window get their details read,
// and the reads it starts and drops (live_details.h says the policy).
#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "app/desktop/internal/desktopui/mirror/detail_loader.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_details.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/mirror/live_previews.h"

namespace kivo::desktopui {

namespace {

bool inList(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The edge an id is wanted at in this pass.
int wantedEdge(const historyRows& room, const std::string& id, int budget) {
  return (room.page == "history" || room.page.empty()) && id == room.selected ? 0 : budget;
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
void makeRoomForSelection(detailsLoader& s, const std::string& sel) {
  if (s.reads.contains(sel) || s.reads.size() < kDetailReadsMax ||
      std::any_of(s.reads.begin(), s.reads.end(), [](const auto& kv) { return kv.second.obsolete; })) {
    return;
  }
  for (auto& [id, r] : s.reads) {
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
void makeRoomForRowsInView(detailsLoader& s, const historyWindowLoader& h, const historyRows& room, int budget) {
  const std::string& sel = room.selected;
  const std::vector<std::string>& window = s.window;
  const size_t visible = std::min(s.visible, window.size());
  auto inView = [&](const std::string& id) {
    return id == sel || std::find(window.begin(), window.begin() + static_cast<ptrdiff_t>(visible), id) !=
                            window.begin() + static_cast<ptrdiff_t>(visible);
  };
  size_t live = 0;
  for (const auto& [id, r] : s.reads) live += r.obsolete ? 0 : 1;
  size_t needed = 0;
  for (size_t i = 0; i < visible; ++i) {
    const std::string& id = window[i];
    auto item = h.items.find(id);
    if (item == h.items.end() || !pictureKind(item->second.kind) || s.reads.contains(id)) continue;
    auto d = s.content.find(id);
    if (d == s.content.end() ||
        (d->second.picture && !pictureSatisfies(d->second.picture->edge, wantedEdge(room, id, budget)))) {
      ++needed;
    }
  }
  const size_t free = s.reads.size() < kDetailReadsMax ? kDetailReadsMax - s.reads.size() : 0;
  const size_t owed = s.reads.size() - live;  // slots cancelled reads give back
  for (auto& [id, r] : s.reads) {
    if (needed <= free + owed) break;
    if (r.obsolete || r.edge == 0 || !r.decoding || r.decoding->load() || inView(id)) continue;
    r.obsolete = true;
    if (r.cancel) r.cancel();
    --needed;
  }
}

}  // namespace

void detailsLoader::prefetch(liveState& m, const historyRows& room, const std::vector<entry>& rows, int first,
                             int last) {
  window = detailWindowOf(rows, first, last);
  windowRow = window.empty() ? -1 : first;
  visible = window.empty() ? 0
                           : static_cast<size_t>(std::min<int>(last, static_cast<int>(rows.size()) - 1) - first + 1);
  passAgain(m, room);
}

uint64_t detailsLoader::passInputs(const liveState& m, const historyRows& room) const {
  const historyWindowLoader& h = m.history;
  uint64_t x = 0x9e3779b97f4a7c15ull;
  auto mix = [&x](uint64_t y) { x ^= y + 0x9e3779b97f4a7c15ull + (x << 6) + (x >> 2); };
  auto text = [&mix](std::string_view s) { mix(std::hash<std::string_view>{}(s)); };
  mix(window.size());
  for (const std::string& id : window) text(id);
  mix(visible);
  mix(static_cast<uint64_t>(static_cast<int64_t>(windowRow)));
  text(room.selected);
  text(room.page);
  mix(h.query ? hashSearchQuery(*h.query) : 0);
  mix(h.displayedQuery ? hashSearchQuery(*h.displayedQuery) : 0);
  mix(h.foregroundLoading ? 1 : 0);
  mix(room.entries.size());
  mix(reinterpret_cast<uintptr_t>(room.entries.data()));
  mix(h.items.size());
  mix(content.size());
  mix(reads.size());
  for (const auto& [id, r] : reads) mix(r.serial << 1 | (r.obsolete ? 1 : 0));
  mix(h.retained ? std::hash<std::string_view>{}(h.retained->id) : 0);
  mix(contentSerial);
  mix(serial);
  mix(epoch);
  mix(h.appliedSerial);
  return x | 1;  // never 0, which says "none"
}

void detailsLoader::passAgain(liveState& m, const historyRows& room) {
  if (passMark != 0 && passFrame == m.frameAt && m.now() < passQuietUntil && passInputs(m, room) == passMark) {
    return;
  }
  pass(m, room);
}

void detailsLoader::drop(const std::string& id) {
  // The read stays listed until it reports back: it still counts against
  // the limit of reads in flight.
  if (auto it = reads.find(id); it != reads.end()) {
    it->second.obsolete = true;
    if (it->second.cancel) it->second.cancel();
  }
  if (content.erase(id) > 0) ++contentSerial;
}

void detailsLoader::drop(historyWindowLoader& h, const historyRows& room, const std::string& id) {
  const bool had = content.contains(id);
  drop(id);
  if (!had) return;
  entry empty;
  if (h.retained && h.retained->id == id) copyEntryContent(*h.retained, empty);
  for (auto& row : room.entries) {
    if (row.id == id) copyEntryContent(row, empty);
  }
}

void detailsLoader::releaseSelectedOriginal(historyWindowLoader& h, const historyRows& room) {
  for (auto& [id, r] : reads) {
    if (r.edge != 0) continue;
    r.obsolete = true;
    if (r.cancel) r.cancel();
  }
  std::vector<std::string> full;
  for (const auto& [id, d] : content) {
    if (d.picture && d.picture->edge == 0) full.push_back(id);
  }
  for (const auto& id : full) drop(h, room, id);
}

void detailsLoader::reset() {
  ++epoch;
  window.clear();
  for (auto& [id, r] : reads) {
    r.obsolete = true;
    if (r.cancel) r.cancel();
  }
  key.clear();
  busy = false;
}

void detailsLoader::pass(liveState& m, const historyRows& room) {
  passMark = 0;
  if (!m.core || m.core->ctx.Done()) return;
  historyWindowLoader& h = m.history;
  const runtime::TimePoint t = m.now();
  if (room.search(t) != h.query) return;
  if (h.foregroundLoading && h.query != h.displayedQuery) return;

  const int budget = detailBudgetEdge(window.size());
  const std::string& sel = room.selected;
  auto wanted = [&](const std::string& id) { return wantedEdge(room, id, budget); };
  // The window's ids sorted once, as each detail and read is asked about.
  std::vector<std::string_view> windowIDs(window.begin(), window.end());
  std::sort(windowIDs.begin(), windowIDs.end());
  auto wantedByUs = [&](const std::string& id) {
    return (!sel.empty() && id == sel) || std::binary_search(windowIDs.begin(), windowIDs.end(), std::string_view(id));
  };
  // Wanted, or kept for now beside the window (the rows beside it are
  // only listed once an id is about to be dropped).
  nearWindow near(room.entries, window, visible, windowRow);
  auto keptByUs = [&](const std::string& id) { return wantedByUs(id) || near.contains(id); };

  // Reads no longer wanted, or at an edge no longer wanted.
  for (auto& [id, r] : reads) {
    if (r.obsolete) continue;
    auto item = h.items.find(id);
    bool stale = false;
    if (item != h.items.end() && pictureKind(item->second.kind)) {
      const int w = wanted(id);
      stale = (w == 0) != (r.edge == 0) || (w > 0 && r.edge > w);
    }
    if (item == h.items.end() || stale || !keptByUs(id)) {
      r.obsolete = true;
      if (r.cancel) r.cancel();
    }
  }
  // Details no longer wanted, or with a picture of the wrong size.
  std::vector<std::string> drops;
  for (const auto& [id, d] : content) {
    const bool keep = h.items.contains(id) && (!d.picture || pictureSatisfies(d.picture->edge, wanted(id))) &&
                      (wanted(id) == 0 || !wholeLongText(d)) && keptByUs(id);
    if (!keep) drops.push_back(id);
  }
  for (const auto& id : drops) drop(h, room, id);

  // The selection.
  const std::string oldKey = key;
  key = sel;
  const auto selItem = sel.empty() ? h.items.end() : h.items.find(sel);
  const auto selDetail = sel.empty() ? content.end() : content.find(sel);
  busy = selItem != h.items.end() && selDetail == content.end();
  bool selNeedsLoad = false;
  if (selItem != h.items.end()) {
    if (selDetail == content.end()) {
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
    if (loadingSince == runtime::TimePoint{} || oldKey != sel) loadingSince = t;
  } else {
    loadingSince = {};
  }

  if (selNeedsLoad) makeRoomForSelection(*this, sel);
  makeRoomForRowsInView(*this, h, room, budget);

  // New reads: the selection first, then the window in its order.
  std::vector<const std::string*> order;
  order.reserve(window.size() + 1);
  if (!sel.empty()) order.push_back(&sel);
  for (const auto& id : window) {
    if (id != sel) order.push_back(&id);
  }
  for (const std::string* idp : order) {
    const std::string& id = *idp;
    if (reads.size() >= kDetailReadsMax) break;
    auto item = h.items.find(id);
    if (item == h.items.end() || reads.contains(id)) continue;
    const int w = wanted(id);
    auto d = content.find(id);
    const bool full = d == content.end() || (d->second.picture && !pictureSatisfies(d->second.picture->edge, w)) ||
                      (d->second.textCut && w == 0);
    const bool previewsOnly = !full && d->second.previewRevision != item->second.revision &&
                              t >= d->second.previewRetryAt &&
                             (d->second.linkPreview || canLoadPreviews(d->second, item->second));
    if (!full && !previewsOnly) continue;

    auto [rctx, rcancel] = runtime::Context::WithTimeout(m.core->ctx, kDetailReadTimeout, &m.core->clock);
    const uint64_t readSerial = ++serial;
    auto decoding = std::make_shared<std::atomic<bool>>(false);
    reads[id] = detailRead{rcancel, false, w, readSerial, decoding};
    std::shared_ptr<LiveCore> c = m.core;
    liveState* self = &m;
    entry current = d != content.end() ? d->second : entry{};
    m.spawn([c, self, rctx = rctx, rcancel = rcancel, item = item->second, current = std::move(current), id, readSerial,
             readEpoch = epoch, k = h.query, w, full, hadDetail = d != content.end(), decoding,
             reenter = room.reenter]() mutable {
      entry got;
      if (full) {
        got = loadSearchEntry(rctx, *c->client, w, item, decoding.get());
      } else {
        got = current;
        refreshPreviews(rctx, *c->client, w, item, got);
      }
      c->Post([self, id, readSerial, readEpoch, k, revision = item.revision, got = std::move(got),
               older = std::move(current), previewsOnly = !full, hadDetail, reenter]() mutable {
        reenter([&](const historyRows& room) {
          self->details.finishRead(*self, room, id, readSerial, readEpoch, k, revision, std::move(got),
                                   previewsOnly && hadDetail ? std::optional<entry>(older) : std::nullopt);
        });
      });
      rcancel();
    });
  }

  // A pass over the same inputs would do all this again, and nothing more,
  // until a preview left for later comes due for its retry.
  passQuietUntil = runtime::TimePoint::max();
  for (const auto& [id, d] : content) {
    if (d.previewRetryAt > t) passQuietUntil = std::min(passQuietUntil, d.previewRetryAt);
  }
  passFrame = m.frameAt;
  passMark = passInputs(m, room);
}

void detailsLoader::finishRead(liveState& m, const historyRows& room, const std::string& id, uint64_t readSerial,
                               uint64_t readEpoch, const std::optional<HistorySearchQuery>& k, uint64_t revision,
                               entry got, const std::optional<entry>& olderPreviews) {
  historyWindowLoader& h = m.history;
  // A read the loader dropped from the list, or one replaced by a later
  // read of the same id, is as obsolete as one marked so.
  bool obsolete = true;
  if (auto it = reads.find(id); it != reads.end() && it->second.serial == readSerial) {
    obsolete = it->second.obsolete;
    reads.erase(it);
  }
  const int budget = detailBudgetEdge(window.size());
  auto item = h.items.find(id);
  const bool accept = !obsolete && readEpoch == epoch && k == room.search(m.now()) && item != h.items.end() &&
                      item->second.revision == revision &&
                      ((!room.selected.empty() && id == room.selected) || inList(window, id) ||
                       nearWindow(room.entries, window, visible, windowRow).contains(id)) &&
                      (!got.picture || pictureSatisfies(got.picture->edge, wantedEdge(room, id, budget)));
  if (accept) {
    if (h.retained && h.retained->id == id) copyEntryContent(*h.retained, got);
    for (auto& row : room.entries) {
      if (row.id == id) copyEntryContent(row, got);
    }
    const bool unchanged = olderPreviews && samePreviews(*olderPreviews, got);
    content[id] = std::move(got);
    if (!unchanged) ++contentSerial;
  }
  pass(m, room);
}

}  // namespace kivo::desktopui
