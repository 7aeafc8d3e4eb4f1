/*
 * Turns a set of history ids into one batch of tag updates that marks or unmarks them together.
 * The toggle reads the mirror twice, first to pick the direction and then to build the batch, and
 * hands the batch to the mutation only once each id has been found. The view overload and the pin
 * action both end in the overload that takes the live state.
 */
#include "app/desktop/internal/desktopui/history/favorite.h"

#include <algorithm>
#include <utility>

#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "internal/localapi/errors.h"

namespace kivo::desktopui {

std::vector<std::string> withFavoriteTag(const std::vector<std::string>& tags, bool on) {
  std::vector<std::string> out;
  out.reserve(tags.size() + 1);
  for (const auto& t : tags) {
    if (t != kFavoriteTag) out.push_back(t);
  }
  if (on) out.emplace_back(kFavoriteTag);
  return out;
}

bool hasFavoriteTag(const std::vector<std::string>& tags) {
  return std::find(tags.begin(), tags.end(), kFavoriteTag) != tags.end();
}

void toggleFavorites(const historyView& v, const std::vector<std::string>& ids) {
  toggleFavorites(v.live, v.frame, v.window.mutate, ids);
}

void toggleFavorites(liveState* s, const frameContext& frame, const decltype(historyHooks::mutate)& mutate,
                     const std::vector<std::string>& ids) {
  if (ids.empty() || !s) return;
  bool allFavorites = true;
  for (const auto& id : ids) {
    auto it = s->history.items.find(id);
    // An id the mirror lacks counts as not yet a favourite, so the direction becomes adding and
    // the second pass is the one that reports it.
    if (it == s->history.items.end() || !hasFavoriteTag(it->second.tags)) {
      allFavorites = false;
      break;
    }
  }
  const bool adding = !allFavorites;
  if (s->busy) return;
  struct change {
    std::string id;
    api::HistoryUpdate update;
  };
  std::vector<change> batch;
  for (const auto& id : ids) {
    auto it = s->history.items.find(id);
    if (it == s->history.items.end()) {
      s->message = std::string(kHistoryChanged);
      if (frame.toasts) {
        revorir::ToastOptions o;
        o.ID = std::string(kLiveMessageToast);
        o.Status = "warning";
        frame.toasts->Show(frame.tr(kHistoryChanged), std::move(o));
      }
      return;
    }
    const api::HistoryItem& item = it->second;
    // Adding without a missing id means at least one item is unmarked, so the batch is not empty.
    // When removing, each item holds the tag and none is skipped.
    if (adding && hasFavoriteTag(item.tags)) continue;
    api::HistoryUpdate u;
    u.revision = item.revision;
    u.tags = withFavoriteTag(item.tags, adding);
    batch.push_back({id, std::move(u)});
  }
  api::Client* client = s->core ? s->core->client : nullptr;
  mutate(
      [client, batch = std::move(batch)](const runtime::Context& ctx) -> Status {
        if (!client) return Fail(Error::Of(api::kServiceNotRunning));
        // Updates already sent are not taken back when a later one fails.
        for (const auto& c : batch) {
          auto r = client->UpdateHistory(ctx, c.id, c.update);
          if (!r) return Fail(r.error());
        }
        return Ok();
      },
      adding ? "已收藏" : "取消收藏", kMutationTimeout, nullptr);
}

void togglePin(const historyView& v) { toggleFavorites(v, v.list.Selection()); }

}  // namespace kivo::desktopui
