// The history loader of a window: a load's plan taken on the UI thread, its
// reads on a request task (the window through readHistoryWindow, then the
// snapshot), and the page and the snapshot applied when they are still
// current.
#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "app/desktop/internal/desktopui/mirror/history_window.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_browsing.h"
#include "app/desktop/internal/desktopui/mirror/live_details.h"
#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"

namespace kivo::desktopui {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSearchFailed = "无法完成搜索。请稍后重试。";
constexpr std::string_view kSearchInvalid = "搜索条件无效或超过限制。";
constexpr std::string_view kIndexIncomplete = "部分内容的搜索索引不可用。元数据仍可浏览。";

// What the error line says once a load has succeeded without reading a new
// window: nothing, or the notice of the window it kept.
std::string keptWindowNotice(const historyWindowLoader& s) {
  return s.windowIndexIncomplete ? std::string(kIndexIncomplete) : std::string();
}

// Everything a load task needs, captured on the UI thread when it starts.
struct loadPlan {
  bool more = false, previous = false, reset = false, fastFirst = false;
  historySearchRequest request;
  size_t limit = kHistoryPage;
  int64_t offset = 0;
  std::vector<historyCheckpoint> checkpoints;
  std::vector<std::string> anchors;
  std::string selectedID;
  std::optional<entry> selectedEntry;
  api::HistoryItem selectedRecord, beforeCopy;
  uint64_t selectedRevision = 0;
  bool favoriteOnly = false;
  uint64_t historyRevision = 0;
  std::string serviceID;
  bool historyInvalid = false;
  bool hasExpired = false;
  uint64_t generation = 0;
  uint64_t snapshotEpoch = 0;  // the mirror's when the load was planned
  // A revalidation offered to end quietly (LiveCore::quietLoad): what the
  // window shows, to compare what it reads against.
  bool quiet = false;
  std::shared_ptr<const liveSnapshot> shownSnapshot;
  relativeClock shownClock;
  std::string nav;
  bool wasLoaded = false;
  std::string selectionAtStart;
};

struct loadResult {
  std::optional<Error> error;
  bool windowRead = false;
  historyWindow window;
  std::vector<entry> projected;
  std::optional<entry> selectedEntry;
  api::HistoryItem selectedRecord;
  api::DeviceStatus status;
  liveSnapshot snapshot;
};

void projectHit(const api::HistorySearchHit& hit, entry& e) {
  e = projectHistory(hit.item);
  if (!hit.preview.is_object()) return;
  auto t = hit.preview.find("text");
  if (t == hit.preview.end() || !t->is_string() || t->get<std::string>().empty()) return;
  std::string text = t->get<std::string>();
  setContentTitle(e, text);
  e.preview = text;
  if (auto h = hit.preview.find("highlights"); h != hit.preview.end() && h->is_array()) {
    for (const auto& r : *h) {
      if (r.is_object() && r.value("start", nlohmann::json()).is_number_integer() &&
          r.value("end", nlohmann::json()).is_number_integer()) {
        e.highlights.emplace_back(r["start"].get<int64_t>(), r["end"].get<int64_t>());
      }
    }
  }
}

void projectWindow(loadResult& res) {
  res.projected.resize(res.window.page.hits.size());
  for (size_t i = 0; i < res.window.page.hits.size(); ++i) projectHit(res.window.page.hits[i], res.projected[i]);
}

// The load task: reads on the plan's copies only.
void runLoad(const runtime::Context& ctx, LiveCore& core, const loadPlan& plan, loadResult& res) {
  api::Client& client = *core.client;
  if (plan.reset && !plan.fastFirst) {
    // A new result set is read whatever the status says: the status is
    // read beside the search, not before it (a keystroke waits for one
    // round trip, not two). Its failure is still the load's.
    // On a kept thread: a thread started for it cost the key a start.
    std::promise<Result<api::DeviceStatus>> statusRead;
    auto status = statusRead.get_future();
    core.tasks->run([&] { statusRead.set_value(client.GetStatus(ctx)); });
    auto w = readHistoryWindow(ctx, client, false, false, plan.offset, plan.limit, plan.historyRevision, plan.request,
                               plan.anchors, plan.checkpoints);
    Result<api::DeviceStatus> st = status.get();
    if (!st) {
      res.error = st.error();
      return;
    }
    res.status = std::move(*st);
    if (!w) {
      res.error = w.error();
      return;
    }
    res.window = std::move(*w);
    res.windowRead = true;
    projectWindow(res);
    return;
  }
  if (!plan.fastFirst) {
    auto st = client.GetStatus(ctx);
    if (!st) {
      res.error = st.error();
      return;
    }
    res.status = std::move(*st);
  }
  bool reload = plan.historyInvalid || plan.more || plan.previous;
  // The revision probe only decides whether the window is read again; a
  // new query reads it anyway, one round trip sooner without the probe.
  if (!plan.more && !plan.previous && !plan.fastFirst && !plan.reset) {
    api::HistoryQuery one;
    one.limit = 1;
    auto page = client.QueryHistory(ctx, one);
    if (!page) {
      res.error = page.error();
      return;
    }
    if (page->revision != plan.historyRevision || res.status.id != plan.serviceID || plan.hasExpired) reload = true;
  }
  if (reload || plan.reset) {
    auto w = readHistoryWindow(ctx, client, plan.more, plan.previous, plan.offset, plan.limit, plan.historyRevision,
                               plan.request, plan.anchors, plan.checkpoints);
    if (!w) {
      res.error = w.error();
      return;
    }
    res.window = std::move(*w);
    res.windowRead = true;
  }
  res.selectedEntry = plan.selectedEntry;
  res.selectedRecord = plan.selectedRecord;
  if (plan.selectedEntry && !plan.more) {
    auto fresh = client.GetHistory(ctx, plan.selectedID);
    if (!fresh) {
      res.selectedEntry.reset();
      if (api::ReasonOf(fresh.error()) != "not_found") {
        res.error = fresh.error();
        return;
      }
    } else if (plan.favoriteOnly &&
               std::find(fresh->tags.begin(), fresh->tags.end(), "favorite") == fresh->tags.end()) {
      res.selectedEntry.reset();
    } else {
      res.selectedRecord = *fresh;
      if (fresh->revision != plan.selectedRevision) {
        entry e = projectHistory(*fresh);
        if (sameContent(*fresh, plan.beforeCopy)) {
          e.title = plan.selectedEntry->title;
          e.generatedTitle = plan.selectedEntry->generatedTitle;
          e.preview = plan.selectedEntry->preview;
          e.highlights = plan.selectedEntry->highlights;
        }
        res.selectedEntry = std::move(e);
      }
    }
  }
  if (res.windowRead) projectWindow(res);
}

void readSnapshot(const runtime::Context& ctx, LiveCore& core, loadResult& res) {
  api::Client& client = *core.client;
  auto cfg = client.Config(ctx);
  if (!cfg) {
    res.error = cfg.error();
    return;
  }
  res.snapshot.config = std::move(*cfg);
  if (auto a = client.Actions(ctx)) res.snapshot.actions = std::move(*a);
  if (auto p = client.Plugins(ctx)) res.snapshot.plugins = api::LoadedPlugins(std::move(*p));
  if (auto s = client.SyncBackends(ctx)) res.snapshot.syncBackends = std::move(*s);
  auto tags = client.HistoryTags(ctx);
  if (!tags) {
    res.error = tags.error();
    return;
  }
  res.snapshot.tags = std::move(*tags);
  auto cands = client.Candidates(ctx);
  if (!cands) {
    res.error = cands.error();
    return;
  }
  res.snapshot.candidates = std::move(*cands);
  res.snapshot.status = res.status;
}

// A revalidation's reads show nothing the window does not show already:
// the same window, the same service, the same snapshot, and its relative
// times read the same now as when it was applied.
bool showsNothingNew(const loadPlan& plan, const loadResult& res, runtime::TimePoint now) {
  if (res.error || res.windowRead || res.status.id != plan.serviceID || !plan.shownSnapshot) return false;
  if (!(res.snapshot == *plan.shownSnapshot)) return false;
  const relativeClock at{wallTime(std::chrono::milliseconds(runtime::ToUnixMs(now))), plan.shownClock.language};
  return statusTimeTexts(res.snapshot.status, at) == statusTimeTexts(plan.shownSnapshot->status, plan.shownClock);
}

bool hasFavorite(const std::vector<std::string>& tags) {
  return std::find(tags.begin(), tags.end(), "favorite") != tags.end();
}

}  // namespace

void historyLoadPermit::GiveBack() {
  if (held.exchange(false, std::memory_order_acq_rel)) core->searchSlots.Take();
}

// applyPage's steps, in the order it takes them.

// A load that keeps the window where it is: what it is read again from,
// the rows it looks for, and the selection it keeps.
static void planInPlace(const historyWindowLoader& s, const detailsLoader& d, const historyRows& room, loadPlan& plan) {
  plan.offset = s.windowOffset;
  plan.checkpoints = s.checkpoints;
  for (size_t i = 0; i < d.window.size() && plan.anchors.size() < 50; ++i) {
    plan.anchors.push_back(d.window[i]);
  }
  if (plan.anchors.empty() && plan.offset > 0) {
    for (size_t i = 0; i < room.entries.size() && i < 50; ++i) plan.anchors.push_back(room.entries[i].id);
  }
  plan.selectedID = room.selected;
  if (!room.selected.empty()) {
    auto it = std::find_if(room.entries.begin(), room.entries.end(),
                           [&](const entry& e) { return e.id == room.selected; });
    if (it != room.entries.end()) {
      plan.selectedEntry = *it;
    } else if (s.retained && s.retained->id == room.selected) {
      plan.selectedEntry = *s.retained;
    }
  }
  if (auto it = s.items.find(plan.selectedID); it != s.items.end() && !plan.selectedID.empty()) {
    plan.selectedRecord = plan.beforeCopy = it->second;
  }
  plan.selectedRevision = plan.selectedRecord.revision;
}

// A window that replaces the list (not a further page): the details of
// items that left it (but the selected one) or whose content changed are
// dropped, and the list starts empty.
static void clearReplacedWindow(historyWindowLoader& s, detailsLoader& d, const historyRows& room, const loadPlan& plan,
                                const loadResult& res) {
  std::map<std::string, const api::HistoryItem*> inWindow;
  for (const auto& h : res.window.page.hits) inWindow[h.item.id] = &h.item;
  std::vector<std::string> drop;
  for (const auto& [id, old] : s.items) {
    auto it = inWindow.find(id);
    if (it == inWindow.end()) {
      if (id != plan.selectedID) drop.push_back(id);
      continue;
    }
    auto c = d.content.find(id);
    bool contentError = c != d.content.end() && !c->second.contentError.empty();
    if (!sameContent(old, *it->second) || (old.revision != it->second->revision && contentError)) drop.push_back(id);
  }
  for (const auto& id : drop) d.drop(id);
  room.entries.clear();
  s.items.clear();
}

// The window's hits become the list's items and entries (a loaded
// detail's content kept on its entry); details of items no longer listed
// (but the selected one) go.
static void mergeHits(historyWindowLoader& s, detailsLoader& d, const historyRows& room, const loadPlan& plan,
                      loadResult& res) {
  const auto& hits = res.window.page.hits;
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto& item = hits[i].item;
    s.items[item.id] = item;
    entry e = std::move(res.projected[i]);
    if (auto c = d.content.find(item.id); c != d.content.end()) copyEntryContent(e, c->second);
    auto existing = std::find_if(room.entries.begin(), room.entries.end(),
                                 [&](const entry& x) { return x.id == item.id; });
    if (existing != room.entries.end()) {
      *existing = std::move(e);
    } else {
      room.entries.push_back(std::move(e));
    }
  }
  for (auto it = d.content.begin(); it != d.content.end();) {
    if (!s.items.contains(it->first) && it->first != plan.selectedID) {
      it = d.content.erase(it);
      ++d.contentSerial;
    } else {
      ++it;
    }
  }
}

// The selected item read beside the window is retained (its detail kept
// while its content is unchanged); without one nothing is.
static void retainSelected(historyWindowLoader& s, detailsLoader& d, const loadPlan& plan, loadResult& res) {
  if (!res.selectedEntry) {
    s.retained.reset();
    return;
  }
  entry sel = std::move(*res.selectedEntry);
  auto c = d.content.find(plan.selectedID);
  bool contentError = c != d.content.end() && !c->second.contentError.empty();
  if (sameContent(res.selectedRecord, plan.beforeCopy) &&
      !(res.selectedRecord.revision != plan.selectedRevision && contentError)) {
    if (c != d.content.end()) copyEntryContent(sel, c->second);
  } else {
    d.drop(plan.selectedID);
  }
  s.retained = std::move(sel);
  s.items[plan.selectedID] = res.selectedRecord;
}

// The window's place in the history: a further page beyond the window's
// bound drops entries from the front; items neither listed nor retained
// go with their details.
static void settleWindow(historyWindowLoader& s, detailsLoader& d, const historyRows& room, const loadPlan& plan,
                         loadResult& res) {
  int64_t offset = res.window.offset;
  if (plan.more && room.entries.size() > kHistoryWindowMax) {
    size_t removed = room.entries.size() - kHistoryWindowMax;
    room.entries.erase(room.entries.begin(), room.entries.begin() + static_cast<std::ptrdiff_t>(removed));
    offset += static_cast<int64_t>(removed);
  }
  s.windowOffset = offset;
  s.checkpoints = std::move(res.window.checkpoints);
  s.historyRevision = res.window.page.history_revision;
  s.historyInvalid = false;
  s.pageRetry = {};
  std::set<std::string> keep;
  for (const auto& e : room.entries) keep.insert(e.id);
  if (s.retained) keep.insert(plan.selectedID);
  std::vector<std::string> gone;
  for (const auto& [id, item] : s.items) {
    if (!keep.contains(id)) gone.push_back(id);
  }
  for (const auto& id : gone) {
    s.items.erase(id);
    d.drop(id);
  }
  s.cursor = res.window.page.next_cursor;
}

// An entry asked to be selected once it is listed: selected, opened and
// scrolled to when this window lists it. True when it was.
static bool selectPending(historyWindowLoader& s, const historyRows& room) {
  if (s.pendingSelectID.empty()) return false;
  bool selected = false;
  const std::string id = s.pendingSelectID;
  if (std::any_of(room.entries.begin(), room.entries.end(), [&](const entry& e) { return e.id == id; })) {
    room.select(id);
    room.detailOpen = true;
    room.inspector = true;
    room.scrollTop = false;
    room.scrollToID = id;
    selected = true;
  }
  s.pendingSelectID.clear();
  return selected;
}

// A new result set is displayed: what kind of result it was, and (unless
// a pending entry was selected) the list back at its top with a selection
// kept on a refinement, else the first entry, else nothing open.
static void showNewResults(historyWindowLoader& s, detailsLoader& d, const historyRows& room, const loadPlan& plan,
                           bool pendingSelected) {
  s.lastResultKind = !plan.wasLoaded ? "cold" : plan.nav == s.displayedScope ? "refine" : "scope";
  s.displayedQuery = plan.request.query;
  s.displayedScope = plan.nav;
  ++s.resultEpoch;
  if (pendingSelected) return;
  room.scrollTop = true;
  room.scrollToID.clear();
  if (!room.entries.empty()) {
    bool keepSelection = s.lastResultKind == "refine" && !plan.selectionAtStart.empty() &&
                         std::any_of(room.entries.begin(), room.entries.end(),
                                     [&](const entry& e) { return e.id == plan.selectionAtStart; });
    room.select(keepSelection ? plan.selectionAtStart : room.entries.front().id);
  } else {
    room.select("");
    d.key.clear();
    d.loadingSince = {};
    room.quickLook = false;
    room.detailOpen = false;
    room.inspector = false;
  }
}

// The page continuation: applies a load's window when it is still current.
static bool applyPage(liveState& m, const historyRows& room, const loadPlan& plan, loadResult& res,
                      const std::optional<Error>& error, const std::string& serviceID) {
  historyWindowLoader& s = m.history;
  detailsLoader& d = m.details;
  if (plan.generation != s.loadGeneration) return false;
  s.loading = false;
  s.foregroundLoading = false;
  s.loadingSince = {};
  runtime::TimePoint now = m.now();
  if (plan.request.query != room.search(now)) {
    s.nextRefresh = {};
    return false;
  }
  if (error) {
    s.connected = !serviceID.empty();
    s.readError = std::string(api::ReasonOf(*error) == "invalid_argument" ? kSearchInvalid : kSearchFailed);
    s.pageRetry = s.nextRefresh = m.frameAt + 2s;
    if (plan.more || plan.previous) s.historyInvalid = true;
    return false;
  }
  s.serviceID = serviceID;
  // A revalidation that found the same window keeps that window's notice:
  // the indexes it was read without are no more there than before, and the
  // notice went away 30 s after every such read.
  s.readError = keptWindowNotice(s);
  if (!res.windowRead) return true;
  ++s.appliedSerial;
  s.connected = true;
  if (!s.loaded) s.configPending = true;
  s.loaded = true;
  s.windowIndexIncomplete = res.window.page.index_incomplete;
  s.readError = keptWindowNotice(s);
  if (plan.reset) {
    // A new result set: the detail reads of the old one are cancelled and
    // nothing stays retained.
    d.reset();
    s.retained.reset();
    room.quickLook = false;
  }
  if (!plan.more) clearReplacedWindow(s, d, room, plan, res);
  m.catalogue.searchCountsSlot().forget();
  mergeHits(s, d, room, plan, res);
  retainSelected(s, d, plan, res);
  settleWindow(s, d, room, plan, res);
  bool pendingSelected = selectPending(s, room);
  if (plan.reset) showNewResults(s, d, room, plan, pendingSelected);
  return true;
}

// The end of a load, after its snapshot was read: the page when it went
// with the snapshot or failed before it, then the snapshot, while the load
// is still the window's. Returns the snapshot to apply for the other
// screens; none when there is none to apply.
static std::shared_ptr<const liveSnapshot> applyLoadEnd(liveState& m, const historyRows& room, const loadPlan& plan,
                                                        const std::shared_ptr<loadResult>& resp, bool pageFirst,
                                                        bool pageWithSnapshot) {
  historyWindowLoader& s = m.history;
  loadResult& res = *resp;
  // (The page itself was read without an error.)
  if (pageWithSnapshot) (void)applyPage(m, room, plan, res, std::nullopt, res.status.id);
  if (!pageFirst) {
    // The read failed before its page: the failure is the page's.
    (void)applyPage(m, room, plan, res, res.error, res.status.id);
    return nullptr;
  }
  if (plan.generation != s.loadGeneration) return nullptr;
  if (plan.request.query != room.search(m.now()) || plan.request.query != s.displayedQuery) return nullptr;
  if (res.error && plan.fastFirst) return nullptr;
  if (res.error) {
    // A snapshot read failed after the page was shown: the load counts as
    // failed (the error shows, the next waits 2 s), and the other screens
    // keep the last snapshot. A service that went away meanwhile is not
    // there any more.
    s.connected =
        !res.status.id.empty() && !res.error->Is(api::kDialFailed) && !res.error->Is(api::kServiceNotRunning);
    s.readError = std::string(kSearchFailed);
    s.pageRetry = s.nextRefresh = m.frameAt + 2s;
    return nullptr;
  }
  if (plan.fastFirst) {
    ++s.appliedSerial;
    s.serviceID = res.status.id;
  }
  // A change started or landed while this was read: the snapshot may hold
  // what it replaced. The next frame reads again (loads wait while a change
  // runs).
  if (plan.snapshotEpoch != m.snapshot.epoch()) {
    s.nextRefresh = {};
    return nullptr;
  }
  return std::shared_ptr<const liveSnapshot>(resp, &res.snapshot);
}

void historyWindowLoader::load(liveState& m, const historyRows& room, bool more) {
  if (!m.core || loading) return;
  if (!m.core->searchSlots.Post()) return;  // a load task still holds the permit
  std::shared_ptr<LiveCore> c = m.core;
  auto permit = std::make_shared<historyLoadPermit>(c);
  runtime::TimePoint t = m.now();
  auto plan = std::make_shared<loadPlan>();
  plan->more = more;
  plan->previous = std::exchange(previousPage, false);
  plan->request.query = room.search(t);
  plan->nav = std::string(room.nav);
  plan->reset = !loaded || plan->request.query != displayedQuery;
  if (plan->reset) plan->previous = false;
  plan->fastFirst = room.overridden && !loaded && !more && !plan->previous;
  plan->limit = plan->reset ? kHistoryPage
                            : std::min(std::max<size_t>(room.entries.size(), kHistoryPage), kHistoryWindowMax);
  plan->wasLoaded = loaded;
  plan->selectionAtStart = room.selected;
  if (!plan->reset) planInPlace(*this, m.details, room, *plan);
  plan->favoriteOnly = hasFavorite(plan->request.query.tags) && plan->request.query.tag_match != "any";
  plan->historyRevision = historyRevision;
  plan->serviceID = serviceID;
  plan->historyInvalid = historyInvalid;
  const int64_t nowMs = runtime::ToUnixMs(t);
  for (const auto& [id, item] : items) {
    if (item.expires_at_ms > 0 && item.expires_at_ms <= nowMs) plan->hasExpired = true;
  }
  if (more) {
    if (cursor.empty() || plan->request.query != query || plan->reset) {
      permit->GiveBack();
      return;
    }
    plan->request.cursor = cursor;
    plan->checkpoints = rememberHistoryCheckpoint(plan->checkpoints,
                                                  windowOffset + static_cast<int64_t>(room.entries.size()), cursor);
  }
  if (plan->reset && !more) {
    if (!foregroundLoading) loadingSince = t;
    foregroundLoading = true;
  } else {
    foregroundLoading = false;
    loadingSince = {};
  }
  loading = true;
  plan->generation = ++loadGeneration;
  plan->snapshotEpoch = m.snapshot.epoch();
  // A revalidation of what the window shows, with nothing about it that a
  // result would have to clear, may end without waking the window.
  plan->quiet = !more && !plan->previous && !plan->reset && !plan->fastFirst && connected &&
                readError == keptWindowNotice(*this) && room.snapshotHolds && room.snapshotHolds(m);
  quietOffer = 0;
  if (plan->quiet) {
    plan->shownSnapshot = m.snapshot.shown().snapshot;
    plan->shownClock = m.snapshot.shown().clock;
    quietOffer = plan->generation;
  }
  // Any earlier load's offer goes with this one's start: that load was
  // superseded, and its result, posted, is dropped by its generation.
  c->quietLoad.store(quietOffer << 1, std::memory_order_release);
  auto [tctx, tcancel] = runtime::Context::WithTimeout(c->ctx, 10s, &c->clock);
  if (searchCancel) searchCancel();
  searchCancel = tcancel;
  searchPermit = permit;
  query = plan->request.query;
  nextRefresh = t + 30s;
  liveState* self = &m;
  // The results land in the room as it is when they are applied.
  m.spawn([c, self, plan, permit, tctx = tctx, tcancel = tcancel, reenter = room.reenter] {
    auto res = std::make_shared<loadResult>();
    runLoad(tctx, *c, *plan, *res);
    // The page is posted as soon as it is read: the snapshot reads that
    // follow (the history tags among them scan the whole history: tens of
    // milliseconds at a million items) do not hold the rows back. An
    // append or a step back changes nothing the snapshot shows, so it
    // reads none.
    const bool paging = plan->more || plan->previous;
    const bool pageFirst = plan->fastFirst || (!res->error && !paging);
    // A revalidation that found the same window has no rows to show first:
    // it goes with the snapshot, one result and one frame for the two.
    const bool pageWithSnapshot = pageFirst && !plan->fastFirst && !res->windowRead;
    bool posted = true;
    if ((pageFirst && !pageWithSnapshot) || paging) {
      const std::string shownID = plan->fastFirst ? std::string() : res->status.id;
      if (paging) {
        tcancel();
        permit->GiveBack();
      }
      posted = c->Post([self, plan, res, shownID, reenter] {
        reenter([&](const historyRows& room) { (void)applyPage(*self, room, *plan, *res, res->error, shownID); });
      });
      if (paging) return;
      if (posted && !res->error && plan->fastFirst) {
        auto st = c->client->GetStatus(tctx);
        if (st) {
          res->status = std::move(*st);
        } else {
          res->error = st.error();
        }
      }
    }
    if (posted) {
      if (!res->error) readSnapshot(tctx, *c, *res);
      // The permit goes back before the result is posted: the frame that
      // applies it may start the next load at once (loading stays set
      // until then, or the page was applied, so no load starts before it).
      tcancel();
      permit->GiveBack();
      if (plan->quiet && pageWithSnapshot && showsNothingNew(*plan, *res, c->clock.Now())) {
        uint64_t offer = plan->generation << 1;
        if (c->quietLoad.compare_exchange_strong(offer, offer | 1, std::memory_order_acq_rel)) return;
      }
      c->Post([self, plan, res, pageFirst, pageWithSnapshot, reenter] {
        reenter([&](const historyRows& room) {
          if (auto snap = applyLoadEnd(*self, room, *plan, res, pageFirst, pageWithSnapshot)) {
            if (room.showSnapshot) room.showSnapshot(*self, std::move(snap));
          }
        });
      });
      return;
    }
    tcancel();
    permit->GiveBack();
    // The page was not posted (the window is closing): nothing to draw.
  });
}

void historyWindowLoader::follow(liveState& m, const historyRows& room, bool changed) {
  runtime::TimePoint t = m.now();
  const HistorySearchQuery q = room.search(t);
  const bool pageShown = !loading;
  if (loading && q != query) m.invalidateSearch();
  // A load whose page is shown may still be reading the snapshot (the
  // permit is held until it ends). When a new load is wanted (a new query,
  // or the service changed) that snapshot is outdated and would only delay
  // it: end it, and take its permit back now rather than when its cancelled
  // reads have unwound, so the next load starts in this frame; it reads the
  // snapshot again.
  if (pageShown && searchCancel && m.core->searchSlots.Full() && (q != query || changed)) {
    ++loadGeneration;  // its snapshot continuation is dropped, not shown as a failure
    searchCancel();
    if (searchPermit) searchPermit->GiveBack();
  }
  if (q != query) {
    if (!foregroundLoading) loadingSince = t;
    foregroundLoading = true;
  }
  if (!loading && !m.busy && (q != query || (t >= nextRefresh && t >= pageRetry))) load(m, room, false);
}

void historyWindowLoader::browse(liveState& m, const historyRows& room, int first, int last, int count) {
  if (loading || m.busy) return;
  runtime::TimePoint t = m.now();
  if (room.search(t) != query || t < pageRetry) return;
  if (first >= 0 && first <= 9 && windowOffset > 0) {
    previousPage = true;
    load(m, room, false);
    return;
  }
  if (last >= 0 && last + 10 >= count && !cursor.empty()) load(m, room, true);
}

void historyWindowLoader::settleQuietOffer(liveState& m) {
  if (quietOffer == 0) return;
  const uint64_t offer = m.core->quietLoad.exchange(0, std::memory_order_acq_rel);
  if (offer == (quietOffer << 1 | 1) && quietOffer == loadGeneration) {
    loading = false;
    loadingSince = {};
    // A change started or landed while it read: what it compared may be
    // what the change replaced, so read again now, as a posted result
    // would have asked.
    if (m.snapshot.shown().epoch != m.snapshot.epoch()) nextRefresh = {};
  }
  quietOffer = 0;
}

bool historyWindowLoader::showForegroundLoading(runtime::TimePoint now) const {
  return foregroundLoading && busyDelay{loadingSince}.shown(now);
}

}  // namespace kivo::desktopui
