/*
 * Pages through search results by cursor and assembles consecutive hits into one window, either
 * extending it, moving it up or rebuilding it where it stands. readHistoryWindow picks the mode
 * and a starting checkpoint; rebuilding is delegated to reloadFrom, which may run a second time
 * from offset 0 if the first cursor is refused. Multi-page reads record each page start through
 * rememberHistoryCheckpoint, so the returned window carries the checkpoints for the next call. The
 * pages of one window must share a history revision; a mismatch fails the read instead of mixing
 * two states.
 */
#include "app/desktop/internal/desktopui/mirror/live_browsing.h"

#include <algorithm>
#include <set>

#include "app/desktop/internal/desktopui/mirror/live_details.h"

namespace kivo::desktopui {

using namespace std::chrono_literals;

// Expects cps in ascending offset order and keeps it so, with one entry per offset: a known offset
// only gets its cursor replaced.
std::vector<historyCheckpoint> rememberHistoryCheckpoint(std::vector<historyCheckpoint> cps, int64_t offset,
                                                         std::string cursor) {
  auto it = std::find_if(cps.begin(), cps.end(), [&](const historyCheckpoint& c) { return c.offset >= offset; });
  if (it != cps.end() && it->offset == offset) {
    it->cursor = std::move(cursor);
  } else {
    cps.insert(it, historyCheckpoint{offset, std::move(cursor)});
  }
  // Thinning keeps the first entry, every second one after it and the last. With 129 entries that
  // is index 0, the 63 even indexes 2 to 126, and 128, so 65 remain. Dropped offsets only cost
  // extra page reads later, because a read can start from an earlier checkpoint.
  if (cps.size() > kMaxCheckpoints) {
    std::vector<historyCheckpoint> thin;
    thin.push_back(cps.front());
    for (size_t i = 2; i < cps.size() - 1; i += 2) thin.push_back(cps[i]);
    thin.push_back(cps.back());
    cps = std::move(thin);
  }
  return cps;
}

nlohmann::json historySearchRequest::toJson() const {
  nlohmann::ordered_json j;
  j["query"] = api::SearchQueryToJson(query);
  if (!cursor.empty()) j["cursor"] = cursor;
  j["limit"] = limit;
  // The replace handler substitutes invalid UTF-8 in the query; the default strict handler would
  // throw from dump.
  return nlohmann::json::parse(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

namespace {

Result<api::HistorySearchPage> readPage(const runtime::Context& ctx, api::Client& client,
                                        const historySearchRequest& base, const std::string& cursor) {
  historySearchRequest r = base;
  r.cursor = cursor;
  return client.SearchHistory(ctx, r.toJson());
}

// A refusal of the cursor itself: the service restarted (its cursors belong
// to another instance) or no longer reads this one.
bool cursorRefused(const Error& e) {
  std::string reason = api::ReasonOf(e);
  return reason == "resource_expired" || reason == "invalid_argument" || reason == "conflict" ||
         reason == "failed_precondition";
}

// When firstRefused is set, window is left empty, so test the flag before using it.
struct reloadOutcome {
  historyWindow window;
  bool firstRefused = false;  // the very first request was refused for its cursor
};

// Reload in place from (start, cursor): looks for the first page holding an
// anchor (or, without anchors, the page at `offset`) within `pageBound`
// pages, then collects `limit` hits from there.
Result<reloadOutcome> reloadFrom(const runtime::Context& ctx, api::Client& client, const historySearchRequest& req,
                                 int64_t offset, size_t limit, const std::vector<std::string>& anchors,
                                 std::vector<historyCheckpoint> cps, int64_t start, std::string cursor,
                                 int pageBound) {
  const std::set<std::string> anchorSet(anchors.begin(), anchors.end());
  // Without anchors the search counts as finished at once, so pageBound has no effect and pages
  // before offset are read only to reach it. Starting at 0 for offset 100, the pages at 0 and 50
  // yield checkpoints and collecting starts at 100.
  bool found = anchorSet.empty();
  int64_t target = found ? offset : -1;
  int64_t cur = start;
  std::optional<uint64_t> revision;
  bool incomplete = false;
  int pages = 0;
  api::HistorySearchPage out;
  std::optional<api::HistorySearchPage> firstPage;
  api::HistorySearchPage last;
  int64_t lastOffset = start;
  bool ended = false;
  for (;;) {
    cps = rememberHistoryCheckpoint(std::move(cps), cur, cursor);
    auto page = readPage(ctx, client, req, cursor);
    if (!page) {
      // Only a refusal of the initial, non-empty cursor is reported as an outcome the caller can
      // recover from; a refusal on a later page is an ordinary failure.
      if (pages == 0 && !cursor.empty() && cursorRefused(page.error())) {
        reloadOutcome o;
        o.firstRefused = true;
        return o;
      }
      return Fail(page.error());
    }
    if (!revision) {
      revision = page->history_revision;
    } else if (page->history_revision != *revision) {
      return Fail(Error::Of(kChangedDuringReconciliation));
    }
    incomplete = incomplete || page->index_incomplete;
    ++pages;
    // This runs before collecting so that the page holding the anchor is itself included. The
    // target is the start of that page, not the row of the anchor.
    if (!found) {
      for (const auto& h : page->hits) {
        if (anchorSet.contains(h.item.id)) {
          found = true;
          target = cur;
          break;
        }
      }
    }
    if (found && cur >= target) {
      for (auto& h : page->hits) out.hits.push_back(std::move(h));
    }
    lastOffset = cur;
    // Moving the hits out one by one leaves the vector's size unchanged, so this still counts the
    // whole page and cur advances correctly.
    int64_t n = static_cast<int64_t>(page->hits.size());
    // Copied, because the next statement moves the page away; it is needed only if the search
    // gives up at its bound.
    if (!firstPage && !found) firstPage = *page;
    last = std::move(*page);
    if (last.next_cursor.empty()) {
      ended = true;
      break;
    }
    // Whole pages are collected, so the window can hold more than limit hits.
    if (found && out.hits.size() >= limit) break;
    if (!found && pages >= pageBound) break;
    cur += n;
    cursor = last.next_cursor;
  }
  reloadOutcome o;
  historyWindow& w = o.window;
  w.checkpoints = std::move(cps);
  if (found) {
    w.offset = target;
    w.page.hits = std::move(out.hits);
    w.page.next_cursor = last.next_cursor;
  } else if (ended) {
    // The rows looked at are gone: the last page of the result alone.
    w.offset = std::max<int64_t>(lastOffset, 0);
    w.page.hits = std::move(last.hits);
    w.page.next_cursor = "";
  } else {
    // Not within the bound: settle where the read started.
    w.offset = start;
    // The first page goes with its own next_cursor, so paging down continues right after it and
    // not after the last page searched.
    if (firstPage) {
      w.page.hits = std::move(firstPage->hits);
      w.page.next_cursor = firstPage->next_cursor;
    }
  }
  w.page.history_revision = last.history_revision;
  w.page.evaluated_at_ms = last.evaluated_at_ms;
  w.page.index_incomplete = incomplete;
  return o;
}

}  // namespace

Result<historyWindow> readHistoryWindow(const runtime::Context& ctx, api::Client& client, bool more, bool previous,
                                        int64_t offset, size_t limit, uint64_t revision,
                                        const historySearchRequest& request, const std::vector<std::string>& anchors,
                                        std::vector<historyCheckpoint> checkpoints) {
  // The request already carries the cursor to continue from. The result holds just the new page,
  // with offset and checkpoints passed through unchanged.
  if (more) {
    auto page = client.SearchHistory(ctx, request.toJson());
    if (!page) return Fail(page.error());
    if (page->history_revision != revision) return Fail(Error::Of(kChangedDuringPagination));
    return historyWindow{std::move(*page), offset, std::move(checkpoints)};
  }
  if (previous) {
    // Rounds down to a page boundary: offset 120 gives 70 / 50 * 50 = 50, and 150 gives 100.
    // Offset 0 would give -50, hence the clamp.
    int64_t target = ((offset - kHistoryPage) / kHistoryPage) * kHistoryPage;
    if (target < 0) target = 0;
    int64_t cur = 0;
    std::string cursor;
    // Ascending order makes the last match the nearest one. With target 50 and only a checkpoint
    // at 0, two pages are read and the first is not collected.
    for (const auto& c : checkpoints) {
      if (c.offset <= target) {
        cur = c.offset;
        cursor = c.cursor;
      }
    }
    historyWindow w;
    bool incomplete = false;
    for (;;) {
      checkpoints = rememberHistoryCheckpoint(std::move(checkpoints), cur, cursor);
      auto page = readPage(ctx, client, request, cursor);
      if (!page) return Fail(page.error());
      if (page->history_revision != revision) return Fail(Error::Of(kChangedDuringPagination));
      incomplete = incomplete || page->index_incomplete;
      int64_t n = static_cast<int64_t>(page->hits.size());
      if (cur >= target) {
        for (auto& h : page->hits) w.page.hits.push_back(std::move(h));
      }
      w.page.next_cursor = page->next_cursor;
      w.page.history_revision = page->history_revision;
      w.page.evaluated_at_ms = page->evaluated_at_ms;
      if (w.page.hits.size() >= limit || page->next_cursor.empty()) break;
      cur += n;
      cursor = page->next_cursor;
    }
    w.page.index_incomplete = incomplete;
    w.offset = target;
    w.checkpoints = std::move(checkpoints);
    return w;
  }
  // Reload in place. Start at the nearest checkpoint at or above the window
  // (the rows above it are not re-read); the checkpoints above that one stay.
  historyCheckpoint start{0, ""};
  for (const auto& c : checkpoints) {
    // Checkpoints at offset 0 or without a cursor are passed over, since the default start already
    // means the top.
    if (c.offset <= offset && c.offset > 0 && !c.cursor.empty()) start = c;
  }
  if (start.offset > 0) {
    std::vector<historyCheckpoint> kept;
    for (const auto& c : checkpoints) {
      // The starting checkpoint is left out because reloadFrom records it again; later ones are
      // dropped and rebuilt from the pages actually read.
      if (c.offset < start.offset) kept.push_back(c);
    }
    // For a window at 10,000 and a checkpoint at 9,900 this allows 2 + 20 = 22 pages while the
    // anchors are still being looked for.
    int bound = static_cast<int>((offset - start.offset) / kHistoryPage) + kReloadSearchPages;
    auto got = reloadFrom(ctx, client, request, offset, limit, anchors, std::move(kept), start.offset, start.cursor,
                          bound);
    if (!got) return Fail(got.error());
    if (!got->firstRefused) return std::move(got->window);
    // The cursor is of another instance: look from the top, a bounded read,
    // and otherwise show the top (the selection is kept by the loader).
    auto top = reloadFrom(ctx, client, request, offset, limit, anchors, {}, 0, "", kRecoverySearchPages);
    if (!top) return Fail(top.error());
    return std::move(top->window);
  }
  int bound = static_cast<int>(offset / kHistoryPage) + kReloadSearchPages;
  auto got = reloadFrom(ctx, client, request, offset, limit, anchors, {}, 0, "", bound);
  if (!got) return Fail(got.error());
  return std::move(got->window);
}

}  // namespace kivo::desktopui
