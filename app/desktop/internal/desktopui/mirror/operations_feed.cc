#include "app/desktop/internal/desktopui/mirror/operations_feed.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kivo::desktopui {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

namespace {

// While something is in flight the list is read every 500 ms; a finished
// send stays in the active list (and so in the action dock's progress) for
// 8 s.
constexpr runtime::Duration kInFlightRefresh = 500ms;
constexpr int64_t kRecentMs = 8000;

// A hash of ids that a string view finds in a map keyed by strings.
struct idHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using retryMap = std::map<std::string, historyRetry>;

// A retry shows the targets of its earlier attempts: merges them into each
// listed retry's record, before any view is built. Returns the request ids
// of the retries the list names (views into `ops`).
std::unordered_set<std::string_view> mergeListedRetries(const std::vector<api::Operation>& ops,
                                                        retryMap& retryTargets) {
  std::unordered_set<std::string_view> retriesSeen;
  if (retryTargets.empty()) return retriesSeen;
  std::unordered_map<std::string_view, const api::Operation*> byID;
  byID.reserve(ops.size());
  for (const auto& op : ops) byID.emplace(op.id, &op);
  for (const auto& op : ops) {
    if (op.kind != "send"sv || op.request_id.empty()) continue;
    auto r = retryTargets.find(op.request_id);
    if (r == retryTargets.end()) continue;
    retriesSeen.insert(op.request_id);
    r->second.seen = true;
    for (const auto& src : r->second.sources) {
      if (auto s = byID.find(src); s != byID.end()) {
        r->second.targets = mergeRetryTargets(r->second.targets, s->second->targets);
      }
    }
  }
  return retriesSeen;
}

// Newest start first (the last change for one without a start), equal
// starts by id, the greater first.
bool newerTransfer(const api::Operation& a, const api::Operation& b) {
  const int64_t ka = a.created_at_ms != 0 ? a.created_at_ms : a.updated_at_ms;
  const int64_t kb = b.created_at_ms != 0 ? b.created_at_ms : b.updated_at_ms;
  if (ka != kb) return ka > kb;
  return a.id > b.id;
}

void sortTransfers(const std::vector<api::Operation>& ops, std::vector<size_t>& order) {
  std::stable_sort(order.begin(), order.end(), [&](size_t ia, size_t ib) { return newerTransfer(ops[ia], ops[ib]); });
}

// The newest send of each item (`order`: the sends with an item, newest
// first), written over the nodes of the index `old` held, which a poll
// mostly meets again under their own keys (taken in key order).
std::map<std::string, api::Operation> indexByHistory(const std::vector<api::Operation>& ops, std::vector<size_t> order,
                                                     std::map<std::string, api::Operation>& old,
                                                     const retryMap& retryTargets,
                                                     const std::unordered_set<std::string_view>& retriesSeen) {
  // The newest send of each item is the first of its run once the sends
  // are in key order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t ia, size_t ib) { return ops[ia].history_id < ops[ib].history_id; });
  order.erase(std::unique(order.begin(), order.end(),
                          [&](size_t ia, size_t ib) { return ops[ia].history_id == ops[ib].history_id; }),
              order.end());
  std::map<std::string, api::Operation> byHistory;
  for (size_t i : order) {
    const api::Operation& op = ops[i];
    std::map<std::string, api::Operation>::iterator slot;
    if (!old.empty()) {
      auto node = old.extract(old.begin());
      node.key() = op.history_id;
      node.mapped() = op;
      slot = byHistory.insert(byHistory.end(), std::move(node));
    } else {
      slot = byHistory.emplace_hint(byHistory.end(), op.history_id, op);
    }
    // A retry shows its earlier attempts' targets under this attempt's
    // states.
    if (!op.request_id.empty() && !retriesSeen.empty()) {
      if (auto r = retryTargets.find(op.request_id); r != retryTargets.end()) {
        slot->second.targets = mergeRetryTargets(r->second.targets, op.targets);
      }
    }
  }
  return byHistory;
}

}  // namespace

const api::Operation* operationsFeed::card(const std::string& id) const {
  auto it = std::find_if(shown_.transfers.begin(), shown_.transfers.end(),
                         [&](const api::Operation& op) { return op.id == id; });
  return it == shown_.transfers.end() ? nullptr : &*it;
}

double operationsFeed::speedOf(const std::string& id) const {
  auto it = shown_.speeds.find(id);
  return it == shown_.speeds.end() ? 0 : it->second.speedBps;
}

runtime::TimePoint operationsFeed::countDownTo(runtime::TimePoint at) {
  if (autoHideAt_ == runtime::TimePoint{}) autoHideAt_ = at;
  return autoHideAt_;
}

void operationsFeed::dismiss(const std::string& id) {
  dismissed_.insert(id);
  std::erase_if(shown_.transfers, [&](const api::Operation& op) { return op.id == id; });
}

void operationsFeed::dismissAll() {
  for (const auto& op : shown_.transfers) dismissed_.insert(op.id);
  shown_.transfers.clear();
  autoHideAt_ = {};
}

void operationsFeed::dismissFinished() {
  std::erase_if(shown_.transfers, [&](const api::Operation& op) {
    if (!operationDone(op)) return false;
    dismissed_.insert(op.id);
    return true;
  });
  autoHideAt_ = {};
}

std::optional<api::Operation> operationsFeed::discard(const std::string& id) {
  std::optional<api::Operation> had;
  if (const api::Operation* c = card(id)) had = *c;
  discarded_.insert(id);
  dismiss(id);
  return had;
}

void operationsFeed::restore(const std::string& id, const std::optional<api::Operation>& had) {
  discarded_.erase(id);
  dismissed_.erase(id);
  if (had && card(id) == nullptr) {
    shown_.transfers.push_back(*had);
    std::stable_sort(shown_.transfers.begin(), shown_.transfers.end(), newerTransfer);
  }
  Invalidate("discard refused");
}

bool operationsFeed::loadDue(bool hasClient, runtime::TimePoint now) const {
  return operationsLoadDue(loading_, hasClient, schedule_, now);
}

void operationsFeed::started() {
  loading_ = true;
  schedule_.Started();
}

void operationsFeed::failed(runtime::TimePoint at) {
  // (At the retry moment itself the read just failed: wait again, or a
  // clock that stands still would read every frame.)
  if (schedule_.At() == runtime::TimePoint{} || at >= schedule_.At()) schedule_.Failed(at);
}

void operationsFeed::apply(const std::vector<api::Operation>& ops, runtime::TimePoint t, const std::string& sendRequest,
                           std::map<std::string, historyRetry>& retryTargets) {
  const int64_t nowMs = runtime::ToUnixMs(t);
  // A poll can list thousands of operations: the list is read once to
  // decide where each operation goes (ids viewed in place, in hash sets
  // built only when something asks them), and each operation is then
  // copied once into each view that takes it, over the record that view
  // held at that place.

  const std::unordered_set<std::string_view> retriesSeen = mergeListedRetries(ops, retryTargets);

  // Membership only, of ids that outlive their use (in `ops`, and in
  // shown_.transfers until it is written over at the end).
  std::unordered_set<std::string_view> shown, receiving;
  shown.reserve(shown_.transfers.size());
  for (const auto& op : shown_.transfers) shown.insert(op.id);
  // The dismissals and speed samples the window holds, each marked once
  // the list names its operation (the few the window holds are looked up,
  // rather than every listed id collected). Copies: a sample may go while
  // the list is read.
  std::unordered_map<std::string, bool, idHash, std::equal_to<>> kept;
  for (const auto& id : dismissed_) kept.emplace(id, false);
  for (const auto& [id, sample] : shown_.speeds) kept.emplace(id, false);

  std::vector<size_t> historyOrder, activeOrder, transferOrder;
  bool inFlight = false;
  std::optional<runtime::TimePoint> nextCandidate;
  // Finished within 8 s; a time in the future is recent here too.
  auto recentForList = [&](const api::Operation& op) { return nowMs - op.updated_at_ms <= kRecentMs; };
  for (size_t i = 0; i < ops.size(); ++i) {
    const api::Operation& op = ops[i];
    if (!kept.empty()) {
      if (auto k = kept.find(std::string_view(op.id)); k != kept.end()) k->second = true;
    }
    const bool done = operationDone(op);
    auto keep = [&] { return !done || shown.contains(op.id) || recentForList(op) || operationFailed(op); };
    const bool dismissed = !dismissed_.empty() && dismissed_.contains(op.id);
    if (op.kind == "send"sv) {
      if (!op.history_id.empty()) historyOrder.push_back(i);
      if (!done) {
        activeOrder.push_back(i);
        inFlight = true;
      } else if (const int64_t age = nowMs - op.updated_at_ms; age >= 0 && age <= kRecentMs) {
        activeOrder.push_back(i);
        // The 8 s bound is inclusive: the send leaves the list a
        // millisecond later, and the next read is then, not at the bound
        // (which would find it still there and read again at once).
        const runtime::TimePoint leaves = runtime::FromUnixMs(op.updated_at_ms + kRecentMs + 1);
        if (!nextCandidate || leaves < *nextCandidate) nextCandidate = leaves;
      }
      if (dismissed || !shouldTrackSendOp(sendRequest, nowMs, op) || !keep()) continue;
      // Every route that reports bytes has a speed, not only the local
      // network: a send through a relay or a peer connection is followed in
      // the centre as closely as a direct one.
      int64_t sentBytes = 0;
      bool measured = false;
      for (const auto& target : op.targets) {
        if (!target.progress) continue;
        measured = true;
        sentBytes += target.progress->bytes_sent;
      }
      if (measured) updateTransferSpeed(op.id, sentBytes, t, !done);
      transferOrder.push_back(i);
    } else if (op.kind == "receive"sv) {
      if (!done) {
        if (!discarded_.empty()) receiving.insert(op.id);
        inFlight = true;
      }
      if (dismissed || (!discarded_.empty() && discarded_.contains(op.id))) continue;
      if (!shouldTrackReceiveOp(nowMs, op) || !keep()) continue;
      if (op.receive) updateTransferSpeed(op.id, op.receive->bytes_received, t, !done);
      transferOrder.push_back(i);
    }
  }
  sortTransfers(ops, transferOrder);
  // Each view is written over the one of the last read. A poll mostly
  // lists what the last one did, and a record assigned over one of the same
  // shape keeps its strings' and target lists' storage instead of
  // allocating them again.
  std::map<std::string, api::Operation> byHistory = indexByHistory(ops, std::move(historyOrder), shown_.byHistory,
                                                                   retryTargets, retriesSeen);
  // (`shown` views the ids of the old list: it is not read from here on.)
  auto writeOver = [&](std::vector<api::Operation>& view, const std::vector<size_t>& order) {
    view.resize(order.size());
    for (size_t k = 0; k < order.size(); ++k) view[k] = ops[order[k]];
  };
  writeOver(shown_.active, activeOrder);
  writeOver(shown_.transfers, transferOrder);

  std::erase_if(retryTargets, [&](const auto& kv) {
    if (retriesSeen.contains(kv.first)) return false;
    // Seen once and no longer listed, or never listed within its time.
    return kv.second.seen || (kv.second.expiresAt != runtime::TimePoint{} && t > kv.second.expiresAt);
  });
  std::erase_if(discarded_, [&](const std::string& id) { return !receiving.contains(id); });
  // The service forgets finished operations; what the window kept about
  // them (a dismissal, a last speed sample) goes with them, or both sets
  // would grow for as long as the window lives.
  // (A sample taken during this read is of a listed operation.)
  auto listed = [&](const std::string& id) {
    auto k = kept.find(id);
    return k == kept.end() || k->second;
  };
  std::erase_if(dismissed_, [&](const std::string& id) { return !listed(id); });
  std::erase_if(shown_.speeds, [&](const auto& kv) { return !listed(kv.first); });
  shown_.byHistory = std::move(byHistory);
  if (inFlight) {
    autoHideAt_ = {};
    schedule_.Succeeded(t + kInFlightRefresh);
  } else {
    schedule_.Succeeded(nextCandidate.value_or(runtime::TimePoint{}));
  }
}

double operationsFeed::updateTransferSpeed(const std::string& key, int64_t bytes, runtime::TimePoint at, bool active) {
  if (!active) {
    shown_.speeds.erase(key);
    return 0;
  }
  auto it = shown_.speeds.find(key);
  if (it == shown_.speeds.end()) {
    shown_.speeds.emplace(key, transferSpeedSample{bytes, at, 0});
    return 0;
  }
  transferSpeedSample& s = it->second;
  if (at - s.at < 180ms || bytes < s.bytes) return s.speedBps;
  const double secs = std::chrono::duration<double>(at - s.at).count();
  const double instant = static_cast<double>(bytes - s.bytes) / secs;
  const double speed = s.speedBps > 0 ? 0.35 * instant + 0.65 * s.speedBps : instant;
  s = transferSpeedSample{bytes, at, speed};
  return speed;
}

}  // namespace kivo::desktopui
