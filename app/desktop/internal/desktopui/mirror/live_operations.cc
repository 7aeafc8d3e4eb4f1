#include "app/desktop/internal/desktopui/mirror/live_operations.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/localapi/records_operations.h"

namespace kivo::desktopui {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using json = nlohmann::json;

namespace {

// A read under 5 s; a failed one is tried again 2 s later; while something
// is in flight the list is read every 500 ms; a finished send stays in the
// active list (and so in the action dock's progress) for 8 s.
constexpr runtime::Duration kOpsReadLimit = 5s;
constexpr runtime::Duration kOpsRetry = 2s;
constexpr runtime::Duration kOpsInFlightRefresh = 500ms;
constexpr int64_t kRecentMs = 8000;
constexpr int64_t kReceiveCardBytes = 256 * 1024;
constexpr int64_t kSendCardBytes = 1024 * 1024;
constexpr int64_t kSlowMs = 300;

// A hash of ids that a string view finds in a map keyed by strings.
struct idHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// When a transfer ended (now while it runs) minus when it began, at least
// 300 ms.
bool tookLong(int64_t nowMs, const Operation& op) {
  int64_t end = op.done() && op.updatedAtMs > 0 ? op.updatedAtMs : nowMs;
  return op.createdAtMs > 0 && end - op.createdAtMs >= kSlowMs;
}

using retryMap = std::map<std::string, historyRetry>;

// A retry shows the targets of its earlier attempts: merges them into each
// listed retry's record, before any view is built. Returns the request ids
// of the retries the list names (views into `ops`).
std::unordered_set<std::string_view> mergeListedRetries(const std::vector<Operation>& ops, retryMap& retryTargets) {
  std::unordered_set<std::string_view> retriesSeen;
  if (retryTargets.empty()) return retriesSeen;
  std::unordered_map<std::string_view, const Operation*> byID;
  byID.reserve(ops.size());
  for (const auto& op : ops) byID.emplace(op.id, &op);
  for (const auto& op : ops) {
    if (op.kind != "send"sv || op.requestID.empty()) continue;
    auto r = retryTargets.find(op.requestID);
    if (r == retryTargets.end()) continue;
    retriesSeen.insert(op.requestID);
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
void sortTransfers(const std::vector<Operation>& ops, std::vector<size_t>& order) {
  std::stable_sort(order.begin(), order.end(), [&](size_t ia, size_t ib) {
    const Operation& a = ops[ia];
    const Operation& b = ops[ib];
    const int64_t ka = a.createdAtMs != 0 ? a.createdAtMs : a.updatedAtMs;
    const int64_t kb = b.createdAtMs != 0 ? b.createdAtMs : b.updatedAtMs;
    if (ka != kb) return ka > kb;
    return a.id > b.id;
  });
}

// The newest send of each item (`order`: the sends with an item, newest
// first), written over the nodes of the index `old` held, which a poll
// mostly meets again under their own keys (taken in key order).
std::map<std::string, Operation> indexByHistory(const std::vector<Operation>& ops, std::vector<size_t> order,
                                                std::map<std::string, Operation>& old, const retryMap& retryTargets,
                                                const std::unordered_set<std::string_view>& retriesSeen) {
  // The newest send of each item is the first of its run once the sends
  // are in key order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t ia, size_t ib) { return ops[ia].historyID < ops[ib].historyID; });
  order.erase(std::unique(order.begin(), order.end(),
                          [&](size_t ia, size_t ib) { return ops[ia].historyID == ops[ib].historyID; }),
              order.end());
  std::map<std::string, Operation> byHistory;
  for (size_t i : order) {
    const Operation& op = ops[i];
    std::map<std::string, Operation>::iterator slot;
    if (!old.empty()) {
      auto node = old.extract(old.begin());
      node.key() = op.historyID;
      node.mapped() = op;
      slot = byHistory.insert(byHistory.end(), std::move(node));
    } else {
      slot = byHistory.emplace_hint(byHistory.end(), op.historyID, op);
    }
    // A retry shows its earlier attempts' targets under this attempt's
    // states.
    if (!op.requestID.empty() && !retriesSeen.empty()) {
      if (auto r = retryTargets.find(op.requestID); r != retryTargets.end()) {
        slot->second.targets = mergeRetryTargets(r->second.targets, op.targets);
      }
    }
  }
  return byHistory;
}

}  // namespace

bool Operation::done() const { return phase == "succeeded"sv || phase == "failed"sv || phase == "completed"sv; }

bool Operation::failed() const {
  if (errorCode.has_value() || phase == "failed"sv) return true;
  if (kind == "receive"sv) return receive && receive->state == "failed"sv;
  return std::any_of(targets.begin(), targets.end(), [](const OperationTarget& t) {
    return t.state == "failed"sv || t.state == "discarded"sv || t.state == "interrupted"sv;
  });
}

std::optional<Operation> persistedOperationForEntry(const entry* e) {
  if (!e || e->syncTargets.empty()) return std::nullopt;
  Operation op;
  for (const auto& s : e->syncTargets) {
    if (s.backend_id.empty() || s.target_id.empty()) continue;
    OperationTarget t{.backendID = s.backend_id,
                      .targetKind = s.target_kind,
                      .targetID = s.target_id,
                      .peerID = s.peer_id,
                      .state = s.state,
                      .receiptStage = s.receipt_stage,
                      .transportRoute = s.transport_route};
    if (!s.error_code.empty()) t.errorCode = s.error_code;
    op.targets.push_back(std::move(t));
  }
  if (op.targets.empty()) return std::nullopt;
  op.kind = "send";
  op.historyID = e->id;
  return op;
}

std::optional<Operation> decodeOperation(const json& j) {
  auto rec = api::DecodeOperation(j);
  if (!rec) return std::nullopt;
  Operation op{.id = std::move(rec->id),
               .requestID = std::move(rec->request_id),
               .kind = std::move(rec->kind),
               .historyID = std::move(rec->history_id),
               .phase = std::move(rec->phase),
               .outcome = std::move(rec->outcome),
               .createdAtMs = rec->created_at_ms,
               .updatedAtMs = rec->updated_at_ms};
  if (rec->error) {
    op.errorCode = std::move(rec->error->code);
    op.errorMessage = std::move(rec->error->message);
  }
  for (auto& t : rec->targets) {
    OperationTarget target{.backendID = std::move(t.backend_id),
                           .targetKind = std::move(t.target_kind),
                           .targetID = std::move(t.target_id),
                           .peerID = std::move(t.peer_id),
                           .state = std::move(t.state),
                           .receiptStage = std::move(t.receipt_stage),
                           .transportRoute = std::move(t.transport_route)};
    if (t.progress) target.progress = OperationProgress{t.progress->bytes_sent, t.progress->total_bytes};
    if (t.error) {
      target.errorCode = std::move(t.error->code);
      target.errorMessage = std::move(t.error->message);
    }
    op.targets.push_back(std::move(target));
  }
  if (rec->receive) {
    api::OperationReceive& r = *rec->receive;
    // The service names received file parts "files" (its word for them in
    // diagnostics and the audit trail too); the cards' word is "file".
    op.receive = OperationReceive{.state = std::move(r.state),
                                  .contentKind = r.content_kind == "files" ? "file" : std::move(r.content_kind),
                                  .backendID = std::move(r.backend_id),
                                  .peerID = std::move(r.peer_id),
                                  .transportRoute = std::move(r.transport_route),
                                  .fileCount = r.file_count,
                                  .bytesReceived = r.bytes_received,
                                  .totalBytes = r.total_bytes};
  }
  return op;
}

bool operationsLoadDue(bool loading, bool hasClient, bool dirty, runtime::TimePoint nextRefresh,
                       runtime::TimePoint now) {
  if (loading || !hasClient) return false;
  if (dirty) return true;
  return nextRefresh != runtime::TimePoint{} && now >= nextRefresh;
}

bool shouldTrackReceiveOp(int64_t nowMs, const Operation& op) {
  if (!op.receive || op.receive->state == "discarded"sv) return false;
  const OperationReceive& r = *op.receive;
  if (r.state == "failed"sv) return true;
  if (r.fileCount >= 1) return true;
  if (r.contentKind == "file"sv || r.contentKind == "directory"sv || r.contentKind == "mixed"sv ||
      r.contentKind == "image"sv) {
    return true;
  }
  if (r.totalBytes >= kReceiveCardBytes) return true;
  return tookLong(nowMs, op);
}

bool shouldTrackSendOp(const std::string& currentRequestID, int64_t nowMs, const Operation& op) {
  if (op.targets.empty()) return false;
  if (!currentRequestID.empty() && currentRequestID == op.requestID) return true;
  // Any one reason is enough; the ones that read no text first.
  for (const auto& t : op.targets) {
    if (t.progress && t.progress->totalBytes >= kSendCardBytes) return true;
  }
  return tookLong(nowMs, op) || op.failed();
}

std::vector<OperationTarget> mergeRetryTargets(const std::vector<OperationTarget>& base,
                                               const std::vector<OperationTarget>& overlay) {
  std::vector<OperationTarget> out = base;
  for (const auto& t : overlay) {
    auto same = std::find_if(out.begin(), out.end(), [&](const OperationTarget& o) {
      return o.backendID == t.backendID && o.targetID == t.targetID;
    });
    if (same != out.end()) {
      *same = t;
    } else {
      out.push_back(t);
    }
  }
  return out;
}

void liveState::loadOperations(viewState&) {
  // While the history reads find the service away they are the window's
  // probe (one each 2 s); the operations follow once one gets through.
  if (!core || !connected) return;
  const runtime::TimePoint t = now();
  if (!operationsLoadDue(opsLoading, core->client != nullptr, opsDirty, opsNextRefresh, t)) return;
  opsLoading = true;
  opsDirty = false;
  std::shared_ptr<LiveCore> c = core;
  liveState* self = this;
  spawn([c, self] {
    auto [ctx, release] = runtime::Context::WithTimeout(c->ctx, kOpsReadLimit, &c->clock);
    auto got = c->client->Operations(ctx, api::OperationsFilter{});
    release();
    std::optional<std::vector<Operation>> ops;
    if (got) {
      ops.emplace();
      ops->reserve(got->size());
      for (const auto& j : *got) {
        if (auto op = decodeOperation(j)) ops->push_back(std::move(*op));
      }
    }
    c->Post([self, ops = std::move(ops)](viewState&) {
      self->opsLoading = false;
      if (!ops) {
        // The lists stay as they were; an earlier retry time still ahead
        // is kept.
        // On the frame's time: a history read that failed beside it (the
        // service is away) retries at the same moment, so both share one
        // frame instead of asking one each.
        const runtime::TimePoint at = self->frameAt;
        // (At the retry time itself the read just failed: wait again, or a
        // clock that stands still would read every frame.)
        if (self->opsNextRefresh == runtime::TimePoint{} || at >= self->opsNextRefresh) {
          self->opsNextRefresh = at + kOpsRetry;
        }
        return;
      }
      self->applyOperations(*ops);
    });
  });
}

void liveState::applyOperations(const std::vector<Operation>& ops) {
  const runtime::TimePoint t = now();
  const int64_t nowMs = runtime::ToUnixMs(t);
  // A poll can list thousands of operations: the list is read once to
  // decide where each operation goes (ids viewed in place, in hash sets
  // built only when something asks them), and each operation is then
  // copied once into each view that takes it, over the record that view
  // held at that place.

  const std::unordered_set<std::string_view> retriesSeen = mergeListedRetries(ops, retryTargets);

  // Membership only, of ids that outlive their use (in `ops`, and in
  // transferOps until it is written over at the end).
  std::unordered_set<std::string_view> shown, receiving;
  shown.reserve(transferOps.size());
  for (const auto& op : transferOps) shown.insert(op.id);
  // The dismissals and speed samples the window holds, each marked once
  // the list names its operation (the few the window holds are looked up,
  // rather than every listed id collected). Copies: a sample may go while
  // the list is read.
  std::unordered_map<std::string, bool, idHash, std::equal_to<>> kept;
  for (const auto& id : dismissedTransfers) kept.emplace(id, false);
  for (const auto& [id, sample] : transferSpeeds) kept.emplace(id, false);

  std::vector<size_t> historyOrder, activeOrder, transferOrder;
  bool inFlight = false;
  std::optional<runtime::TimePoint> nextCandidate;
  // Finished within 8 s; a time in the future is recent here too.
  auto recentForList = [&](const Operation& op) { return nowMs - op.updatedAtMs <= kRecentMs; };
  for (size_t i = 0; i < ops.size(); ++i) {
    const Operation& op = ops[i];
    if (!kept.empty()) {
      if (auto k = kept.find(std::string_view(op.id)); k != kept.end()) k->second = true;
    }
    const bool done = op.done();
    auto keep = [&] { return !done || shown.contains(op.id) || recentForList(op) || op.failed(); };
    const bool dismissed = !dismissedTransfers.empty() && dismissedTransfers.contains(op.id);
    if (op.kind == "send"sv) {
      if (!op.historyID.empty()) historyOrder.push_back(i);
      if (!done) {
        activeOrder.push_back(i);
        inFlight = true;
      } else if (const int64_t age = nowMs - op.updatedAtMs; age >= 0 && age <= kRecentMs) {
        activeOrder.push_back(i);
        // The 8 s bound is inclusive: the send leaves the list a
        // millisecond later, and the next read is then, not at the bound
        // (which would find it still there and read again at once).
        const runtime::TimePoint leaves = runtime::FromUnixMs(op.updatedAtMs + kRecentMs + 1);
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
        sentBytes += target.progress->bytesSent;
      }
      if (measured) updateTransferSpeed(op.id, sentBytes, t, !done);
      transferOrder.push_back(i);
    } else if (op.kind == "receive"sv) {
      if (!done) {
        if (!discardedReceives.empty()) receiving.insert(op.id);
        inFlight = true;
      }
      if (dismissed || (!discardedReceives.empty() && discardedReceives.contains(op.id))) continue;
      if (!shouldTrackReceiveOp(nowMs, op) || !keep()) continue;
      if (op.receive) updateTransferSpeed(op.id, op.receive->bytesReceived, t, !done);
      transferOrder.push_back(i);
    }
  }
  sortTransfers(ops, transferOrder);
  // Each view is written over the one of the last read. A poll mostly
  // lists what the last one did, and a record assigned over one of the same
  // shape keeps its strings' and target lists' storage instead of
  // allocating them again.
  std::map<std::string, Operation> byHistory =
      indexByHistory(ops, std::move(historyOrder), opsByHistory, retryTargets, retriesSeen);
  // (`shown` views the ids of the old list: it is not read from here on.)
  auto writeOver = [&](std::vector<Operation>& view, const std::vector<size_t>& order) {
    view.resize(order.size());
    for (size_t k = 0; k < order.size(); ++k) view[k] = ops[order[k]];
  };
  writeOver(activeOps, activeOrder);
  writeOver(transferOps, transferOrder);

  std::erase_if(retryTargets, [&](const auto& kv) {
    if (retriesSeen.contains(kv.first)) return false;
    // Seen once and no longer listed, or never listed within its time.
    return kv.second.seen || (kv.second.expiresAt != runtime::TimePoint{} && t > kv.second.expiresAt);
  });
  std::erase_if(discardedReceives, [&](const std::string& id) { return !receiving.contains(id); });
  // The service forgets finished operations; what the window kept about
  // them (a dismissal, a last speed sample) goes with them, or both sets
  // would grow for as long as the window lives.
  // (A sample taken during this read is of a listed operation.)
  auto listed = [&](const std::string& id) {
    auto k = kept.find(id);
    return k == kept.end() || k->second;
  };
  std::erase_if(dismissedTransfers, [&](const std::string& id) { return !listed(id); });
  std::erase_if(transferSpeeds, [&](const auto& kv) { return !listed(kv.first); });
  opsByHistory = std::move(byHistory);
  if (inFlight) {
    transferAutoHideAt = {};
    opsNextRefresh = t + kOpsInFlightRefresh;
  } else {
    opsNextRefresh = nextCandidate.value_or(runtime::TimePoint{});
  }
}

double liveState::updateTransferSpeed(const std::string& key, int64_t bytes, runtime::TimePoint at, bool active) {
  if (!active) {
    transferSpeeds.erase(key);
    return 0;
  }
  auto it = transferSpeeds.find(key);
  if (it == transferSpeeds.end()) {
    transferSpeeds.emplace(key, transferSpeedSample{bytes, at, 0});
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

std::optional<pluginInstallTask> liveState::finishPluginInstall(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::optional<pluginInstallTask> task;
  if (auto it = pluginInstalls.find(key); it != pluginInstalls.end()) {
    task = std::move(it->second);
    pluginInstalls.erase(it);
  }
  std::erase(pluginInstallOrder, key);
  return task;
}

}  // namespace kivo::desktopui
