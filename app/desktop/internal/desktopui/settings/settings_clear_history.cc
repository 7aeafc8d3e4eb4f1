#include "app/desktop/internal/desktopui/settings/settings_clear_history.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/printf.h>

#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "internal/localapi/errors.h"
#include "internal/base/thread_name.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

// One request of the run, under its own limit (on the run's clock).
struct requestScope {
  explicit requestScope(const runtime::Context& run)
      : requestScope(runtime::Context::WithTimeout(run, kClearRequestLimit)) {}
  ~requestScope() { done(); }
  requestScope(const requestScope&) = delete;
  requestScope& operator=(const requestScope&) = delete;
  runtime::Context ctx;
  runtime::CancelFunc done;

 private:
  explicit requestScope(std::pair<runtime::Context, runtime::CancelFunc> made)
      : ctx(std::move(made.first)), done(std::move(made.second)) {}
};

// One item: deleted at its revision; after a conflict read again and
// deleted once more; "not_found" means already gone.
Status deleteOne(const runtime::Context& ctx, api::Client& client, const api::HistoryItem& item) {
  Status st = client.DeleteHistory(requestScope(ctx).ctx, item.id, item.revision);
  if (!st && api::ReasonOf(st) == "conflict") {
    auto again = client.GetHistory(requestScope(ctx).ctx, item.id);
    st = again ? client.DeleteHistory(requestScope(ctx).ctx, item.id, again->revision) : Status(Fail(again.error()));
  }
  if (!st && api::ReasonOf(st) == "not_found") return Ok();
  return st;
}

void toast(const settingsView& v, std::string_view status, const std::string& text) {
  revorir::ToastOptions o;
  o.ID = "history-clear";
  settingsToast(v.frame, status, text, std::move(o));
}

}  // namespace

clearHistoryOutcome clearHistoryRun(const runtime::Context& ctx, api::Client& client, int64_t beforeMs,
                                    const std::function<void(int64_t, int64_t)>& progress) {
  // One pipeline for the whole run, not a pause at every page: the first
  // deletion slot to run out of listed items asks for the next page while
  // the others finish theirs, so up to kClearInFlight requests (listing
  // included) stay in flight from the first page to the last. Only the
  // pages still in flight are held: the one being deleted, the one being
  // listed and, for a moment, one whose last deletions are still out.
  struct Page {
    std::vector<api::HistoryItem> items;
    size_t next = 0;         // the next item to hand out
    int64_t unanswered = 0;  // handed out or not, still without an answer
  };
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Page> page;  // the page items are taken from
  std::string cursor;
  bool listed = false;    // at least one page listed
  bool lastPage = false;  // no page after `page`
  bool listing = false;   // a slot is asking for the next page
  Status failure;         // the first failure; the others stop taking more
  Status endAfter;        // the run ends with this once `page` is done (a stuck cursor)
  int64_t deleted = 0, total = 0;

  // Under `mu`: asks for the next page (the lock let go meanwhile). False
  // when the run is over for this slot.
  auto listNext = [&](std::unique_lock<std::mutex>& l) -> bool {
    if (auto err = ctx.Err()) {
      if (failure) failure = Fail(*err);
      return false;
    }
    listing = true;
    api::HistoryQuery q;
    q.limit = kClearPage;
    q.cursor = cursor;
    q.before_ms = beforeMs;
    l.unlock();
    auto got = client.QueryHistory(requestScope(ctx).ctx, q);
    l.lock();
    listing = false;
    cv.notify_all();
    if (!got) {
      if (failure) failure = Fail(got.error());
      return false;
    }
    if (!failure) return false;
    auto p = std::make_shared<Page>();
    p->items = std::move(got->items);
    p->unanswered = static_cast<int64_t>(p->items.size());
    total += p->unanswered;
    listed = true;
    if (got->next_cursor.empty()) {
      lastPage = true;
    } else if (got->next_cursor == q.cursor) {
      lastPage = true;
      endAfter = Fail(Error::New("history cursor did not advance"));
    }
    cursor = std::move(got->next_cursor);
    page = std::move(p);
    if (page->items.empty() && progress) progress(deleted, total);
    return true;
  };

  auto slot = [&] {
    std::unique_lock l(mu);
    for (;;) {
      if (!failure) return;
      if (page && page->next < page->items.size()) {
        std::shared_ptr<Page> mine = page;
        const api::HistoryItem& item = mine->items[mine->next++];  // the page stays as listed
        l.unlock();
        Status st = deleteOne(ctx, client, item);
        l.lock();
        if (st) {
          ++deleted;
        } else if (failure) {
          failure = st;
        }
        if (--mine->unanswered == 0 && progress) progress(deleted, total);
        continue;
      }
      if (listed && lastPage) return;
      if (listing) {
        cv.wait(l);
        continue;
      }
      if (!listNext(l)) return;
    }
  };

  std::vector<std::thread> slots;
  slots.reserve(kClearInFlight - 1);
  for (int i = 1; i < kClearInFlight; ++i) {
    slots.emplace_back([&slot] {
      base::NameThread("history-clear");
      slot();
    });
  }
  slot();
  for (auto& t : slots) t.join();

  clearHistoryOutcome out;
  out.deleted = deleted;
  out.total = total;
  if (!failure) {
    out.error = failure;
  } else if (!endAfter) {
    out.error = endAfter;
  }
  return out;
}

void clearAllHistory(settingsView& view) {
  storageSettingsState& s = view.state.storage;
  const settingsMirror& m = view.mirror;
  if (!m || s.clearing) return;
  api::Client* client = m.client;
  if (client == nullptr) return;
  s.clearing = true;
  s.clearDeleted = 0;
  s.clearListed = 0;
  // No limit on the whole run: a million items take some ten minutes, and
  // a run cut at a fixed time would leave such a history half cleared.
  // Each request has its own limit instead, so a service that stops
  // answering still ends the run.
  auto [ctx, cancel] = m.cancellable();
  s.clearCancel = cancel;
  const int64_t before = runtime::ToUnixMs(view.now());
  m.spawn([client, ctx = ctx, before, tryPost = m.tryPost](const runtime::Context&,
                                                           runtime::Clock&) -> settingsContinuation {
    // Never waits for the window: it runs under the run's lock, and a
    // window that takes no results for a while (a long frame, no frames)
    // must neither stop the deletions nor hold the run past its limit. A
    // count left out while the queue is full comes with the next one, or
    // with the run's end.
    auto progress = [&](int64_t deleted, int64_t listed) {
      tryPost([deleted, listed](settingsView& v) {
        v.state.storage.clearDeleted = deleted;
        v.state.storage.clearListed = listed;
      });
    };
    clearHistoryOutcome out = clearHistoryRun(ctx, *client, before, progress);
    return [out](settingsView& v) {
      storageSettingsState& s = v.state.storage;
      s.clearing = false;
      s.clearDeleted = out.deleted;
      s.clearListed = out.total;
      if (s.clearCancel) s.clearCancel();
      s.clearCancel = nullptr;
      if (v.mirror.invalidateHistory) v.mirror.invalidateHistory();
      if (out.deleted > 0) refreshStorageUsage(v);
      if (!out.error && out.total > 0) {
        toast(v, "error", fmt::sprintf(v.tr("清空历史失败。已处理 %d/%d 条，请重试。"), out.deleted, out.total));
      } else if (!out.error) {
        toast(v, "error", v.tr("无法清空历史。请重试。"));
      } else if (out.total > 0) {
        toast(v, "success", fmt::sprintf(v.tr("已删除 %d 条历史记录。"), out.deleted));
      } else {
        toast(v, "information", v.tr("没有可清空的历史记录。"));
      }
    };
  });
}

void cancelClearHistory(settingsView& v) {
  storageSettingsState& s = v.state.storage;
  if (s.clearing && s.clearCancel) s.clearCancel();
}

}  // namespace kivo::desktopui
