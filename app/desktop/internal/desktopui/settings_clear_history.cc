/*
 * Deletes the history older than a given moment, page by page, and reports how far it got.
 * clearAllHistory, called with the view state, marks the run as started and spawns clearHistoryRun
 * off to the side; that lists one page, deletes its items on several threads, joins them and only
 * then moves to the next page. Progress and the final outcome travel back as posted functions that
 * write into the storage page's state. The clearing flag bars a second run, and the stored cancel
 * function lets cancelClearHistory stop the current one.
 */
#include "app/desktop/internal/desktopui/settings_clear_history.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/printf.h>

#include "app/desktop/internal/desktopui/live_mutations.h"
#include "app/desktop/internal/desktopui/settings_page.h"
#include "app/desktop/internal/desktopui/toasts.h"
#include "internal/localapi/errors.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

// One item: deleted at its revision; after a conflict read again and
// deleted once more; "not_found" means already gone.
Status deleteOne(const runtime::Context& ctx, api::Client& client, const api::HistoryItem& item) {
  Status st = client.DeleteHistory(ctx, item.id, item.revision);
  if (!st && api::ReasonOf(st) == "conflict") {
    auto again = client.GetHistory(ctx, item.id);
    // If the item vanished before this second read, the read's own "not_found" lands in st and the
    // check below turns it into success. A second conflict is not retried: it is returned and ends
    // the run.
    st = again ? client.DeleteHistory(ctx, item.id, again->revision) : Status(Fail(again.error()));
  }
  if (!st && api::ReasonOf(st) == "not_found") return Ok();
  return st;
}

void toast(viewState& v, std::string_view status, const std::string& text) {
  revorir::ToastOptions o;
  o.ID = "history-clear";
  showToast(v, status, text, std::move(o));
}

}  // namespace

// total counts items listed and deleted counts items gone, so after a failure total can be the
// larger. progress may be empty; it is called on the calling thread once per page, after that
// page's workers have joined.
clearHistoryOutcome clearHistoryRun(const runtime::Context& ctx, api::Client& client, int64_t beforeMs,
                                    const std::function<void(int64_t, int64_t)>& progress) {
  clearHistoryOutcome out;
  std::string cursor;
  for (;;) {
    if (auto err = ctx.Err()) {
      out.error = Fail(*err);
      return out;
    }
    api::HistoryQuery q;
    q.limit = kClearPage;
    q.cursor = cursor;
    q.before_ms = beforeMs;
    auto page = client.QueryHistory(ctx, q);
    if (!page) {
      out.error = Fail(page.error());
      return out;
    }
    const std::vector<api::HistoryItem>& items = page->items;
    out.total += static_cast<int64_t>(items.size());
    // Up to kClearInFlight deletions at once, each worker taking the next
    // item; the first failure stops the others taking more.
    std::atomic<size_t> next{0};
    std::atomic<int64_t> deleted{0};
    std::mutex mu;
    Status failure;
    auto worker = [&] {
      for (;;) {
        {
          std::lock_guard l(mu);
          // A Status tests true on success, so this returns once some worker has stored a failure.
          // Deletions already under way still finish and are counted.
          if (!failure) return;
        }
        size_t i = next.fetch_add(1);
        if (i >= items.size()) return;
        Status st = deleteOne(ctx, client, items[i]);
        if (st) {
          deleted.fetch_add(1);
          continue;
        }
        std::lock_guard l(mu);
        if (failure) failure = st;
      }
    };
    const size_t n = std::min<size_t>(kClearInFlight, items.size());
    std::vector<std::thread> workers;
    workers.reserve(n);
    for (size_t i = 1; i < n; ++i) workers.emplace_back(worker);
    // The calling thread is one of the n workers, which is why the loop above starts at 1. An
    // empty page starts none.
    if (n > 0) worker();
    for (auto& t : workers) t.join();
    out.deleted += deleted.load();
    if (progress) progress(out.deleted, out.total);
    if (!failure) {
      out.error = failure;
      return out;
    }
    if (page->next_cursor.empty()) return out;
    // A repeated cursor would list the same page for ever.
    if (page->next_cursor == cursor) {
      out.error = Fail(Error::New("history cursor did not advance"));
      return out;
    }
    cursor = page->next_cursor;
  }
}

void clearAllHistory(viewState& v) {
  storageSettingsState& s = v.settingsPages.storage;
  if (v.live == nullptr || !v.live->core || s.clearing) return;
  std::shared_ptr<LiveCore> core = v.live->core;
  api::Client* client = core->client;
  if (client == nullptr) return;
  s.clearing = true;
  s.clearDeleted = 0;
  s.clearListed = 0;
  auto [ctx, cancel] = runtime::Context::WithTimeout(core->ctx, 600s, &core->clock);
  s.clearCancel = cancel;
  // Fixed once at the start, so items recorded while the run goes on stay out of its queries.
  const int64_t before = runtime::ToUnixMs(core->clock.Now());
  v.live->spawn([core, client, ctx = ctx, before] {
    // Posts use core->ctx rather than the run's ctx: a cancel or the 600 s limit ends ctx, and the
    // outcome must still arrive to reset clearing.
    auto progress = [&](int64_t deleted, int64_t listed) {
      (void)postWithin(*core, core->ctx, [deleted, listed](viewState& v) {
        v.settingsPages.storage.clearDeleted = deleted;
        v.settingsPages.storage.clearListed = listed;
      });
    };
    clearHistoryOutcome out = clearHistoryRun(ctx, *client, before, progress);
    (void)postWithin(*core, core->ctx, [out](viewState& v) {
      storageSettingsState& s = v.settingsPages.storage;
      s.clearing = false;
      if (s.clearCancel) s.clearCancel();
      s.clearCancel = nullptr;
      if (v.live != nullptr) {
        v.live->historyInvalid = true;
        v.live->nextRefresh = {};
      }
      if (out.deleted > 0) refreshStorageUsage(v);
      // An error with nothing listed has no counts worth showing, so it gets the plain message
      // below.
      if (!out.error && out.total > 0) {
        toast(v, "error", fmt::sprintf(v.tr("清空历史失败。已处理 %d/%d 条，请重试。"), out.deleted, out.total));
      } else if (!out.error) {
        toast(v, "error", v.tr("无法清空历史。请重试。"));
      } else if (out.total > 0) {
        toast(v, "success", fmt::sprintf(v.tr("已删除 %d 条历史记录。"), out.deleted));
      } else {
        toast(v, "information", v.tr("没有可清空的历史记录。"));
      }
    });
  });
}

void cancelClearHistory(viewState& v) {
  storageSettingsState& s = v.settingsPages.storage;
  if (s.clearing && s.clearCancel) s.clearCancel();
}

}  // namespace kivo::desktopui
