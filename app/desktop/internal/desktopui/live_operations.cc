#include "app/desktop/internal/desktopui/live_operations.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "app/desktop/internal/desktopui/live.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {

using namespace std::chrono_literals;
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

std::string str(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t num(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}
std::string errorMessageOf(const json& j) {
  auto it = j.find("error");
  return it != j.end() && it->is_object() ? str(*it, "message") : std::string();
}
std::optional<std::string> errorOf(const json& j) {
  auto it = j.find("error");
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (it->is_object()) return str(*it, "code");
  return it->is_string() ? it->get<std::string>() : std::string();
}

// When a transfer ended (now while it runs) minus when it began, at least
// 300 ms.
bool tookLong(int64_t nowMs, const Operation& op) {
  int64_t end = op.done() && op.updatedAtMs > 0 ? op.updatedAtMs : nowMs;
  return op.createdAtMs > 0 && end - op.createdAtMs >= kSlowMs;
}

}  // namespace

bool Operation::done() const { return phase == "succeeded" || phase == "failed" || phase == "completed"; }

bool Operation::failed() const {
  if (errorCode.has_value() || phase == "failed") return true;
  if (kind == "receive") return receive && receive->state == "failed";
  return std::any_of(targets.begin(), targets.end(), [](const OperationTarget& t) {
    return t.state == "failed" || t.state == "discarded" || t.state == "interrupted";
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

Operation decodeOperation(const json& j) {
  Operation op;
  if (!j.is_object()) return op;
  op.id = str(j, "id");
  op.requestID = str(j, "request_id");
  op.kind = str(j, "kind");
  op.historyID = str(j, "history_id");
  op.phase = str(j, "phase");
  op.outcome = str(j, "outcome");
  op.createdAtMs = num(j, "created_at_ms");
  op.updatedAtMs = num(j, "updated_at_ms");
  op.errorCode = errorOf(j);
  op.errorMessage = errorMessageOf(j);
  if (auto t = j.find("targets"); t != j.end() && t->is_array()) {
    for (const auto& tj : *t) {
      if (!tj.is_object()) continue;
      OperationTarget target;
      target.backendID = str(tj, "backend_id");
      target.targetKind = str(tj, "target_kind");
      target.targetID = str(tj, "target_id");
      target.peerID = str(tj, "peer_id");
      target.state = str(tj, "state");
      target.receiptStage = str(tj, "receipt_stage");
      target.transportRoute = str(tj, "transport_route");
      if (auto p = tj.find("progress"); p != tj.end() && p->is_object()) {
        target.progress = OperationProgress{num(*p, "bytes_sent"), num(*p, "total_bytes")};
      }
      target.errorCode = errorOf(tj);
      target.errorMessage = errorMessageOf(tj);
      op.targets.push_back(std::move(target));
    }
  }
  if (auto r = j.find("receive"); r != j.end() && r->is_object()) {
    OperationReceive rec;
    rec.state = str(*r, "state");
    rec.contentKind = str(*r, "content_kind");
    rec.backendID = str(*r, "backend_id");
    rec.peerID = str(*r, "peer_id");
    rec.transportRoute = str(*r, "transport_route");
    rec.fileCount = num(*r, "file_count");
    if (auto p = r->find("progress"); p != r->end() && p->is_object()) {
      rec.bytesReceived = num(*p, "bytes_received");
      rec.totalBytes = num(*p, "total_bytes");
    }
    op.receive = std::move(rec);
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
  if (!op.receive || op.receive->state == "discarded") return false;
  const OperationReceive& r = *op.receive;
  if (r.state == "failed") return true;
  if (r.fileCount >= 1) return true;
  if (r.contentKind == "file" || r.contentKind == "directory" || r.contentKind == "mixed" || r.contentKind == "image") {
    return true;
  }
  if (r.totalBytes >= kReceiveCardBytes) return true;
  return tookLong(nowMs, op);
}

bool shouldTrackSendOp(const std::string& currentRequestID, int64_t nowMs, const Operation& op) {
  if (op.targets.empty()) return false;
  if (!currentRequestID.empty() && currentRequestID == op.requestID) return true;
  if (op.failed()) return true;
  for (const auto& t : op.targets) {
    if (t.progress && t.progress->totalBytes >= kSendCardBytes) return true;
  }
  return tookLong(nowMs, op);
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
      for (const auto& j : *got) ops->push_back(decodeOperation(j));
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
  std::map<std::string, Operation> byHistory;
  std::vector<Operation> active, transfers;
  // Membership only, of ids that outlive this call (in `ops` and in
  // transferOps until it is replaced at the end): views in hash sets, not
  // copies in ordered ones, keep a poll of thousands of operations cheap.
  std::unordered_set<std::string_view> shown, receiving, retriesSeen;
  shown.reserve(transferOps.size());
  for (const auto& op : transferOps) shown.insert(op.id);
  std::unordered_map<std::string_view, const Operation*> byID;
  if (!retryTargets.empty()) {
    for (const auto& op : ops) byID.emplace(op.id, &op);
  }
  bool inFlight = false;
  std::optional<runtime::TimePoint> nextCandidate;
  // Finished within 8 s; a time in the future is recent here too.
  auto recentForList = [&](const Operation& op) { return nowMs - op.updatedAtMs <= kRecentMs; };
  std::unordered_set<std::string_view> listed;
  listed.reserve(ops.size());
  for (const auto& op : ops) {
    listed.insert(op.id);
    const bool dismissed = dismissedTransfers.contains(op.id);
    const bool wasShown = shown.contains(op.id);
    auto keep = [&] { return !op.done() || wasShown || op.failed() || recentForList(op); };
    if (op.kind == "send") {
      const historyRetry* retry = nullptr;
      if (auto r = retryTargets.find(op.requestID); !op.requestID.empty() && r != retryTargets.end()) {
        retriesSeen.insert(op.requestID);
        r->second.seen = true;
        for (const auto& src : r->second.sources) {
          if (auto s = byID.find(src); s != byID.end()) {
            r->second.targets = mergeRetryTargets(r->second.targets, s->second->targets);
          }
        }
        retry = &r->second;
      }
      if (!op.historyID.empty() && !byHistory.contains(op.historyID)) {
        Operation stored = op;
        if (retry) stored.targets = mergeRetryTargets(retry->targets, op.targets);
        byHistory.emplace(op.historyID, std::move(stored));
      }
      if (!op.done()) {
        active.push_back(op);
        inFlight = true;
      } else if (const int64_t age = nowMs - op.updatedAtMs; age >= 0 && age <= kRecentMs) {
        active.push_back(op);
        // The 8 s bound is inclusive: the send leaves the list a
        // millisecond later, and the next read is then, not at the bound
        // (which would find it still there and read again at once).
        const runtime::TimePoint leaves = runtime::FromUnixMs(op.updatedAtMs + kRecentMs + 1);
        if (!nextCandidate || leaves < *nextCandidate) nextCandidate = leaves;
      }
      if (dismissed || !shouldTrackSendOp(sendRequest, nowMs, op) || !keep()) continue;
      int64_t lanBytes = 0;
      bool lan = false;
      for (const auto& target : op.targets) {
        if (target.transportRoute != "lan_direct") continue;
        lan = true;
        if (target.progress) lanBytes += target.progress->bytesSent;
      }
      if (lan) updateTransferSpeed(op.id, lanBytes, t, !op.done());
      transfers.push_back(op);
    } else if (op.kind == "receive") {
      if (!op.done()) {
        receiving.insert(op.id);
        inFlight = true;
      }
      if (discardedReceives.contains(op.id) || dismissed) continue;
      if (!shouldTrackReceiveOp(nowMs, op) || !keep()) continue;
      if (op.receive) updateTransferSpeed(op.id, op.receive->bytesReceived, t, !op.done());
      transfers.push_back(op);
    }
  }
  std::stable_sort(transfers.begin(), transfers.end(), [](const Operation& a, const Operation& b) {
    const int64_t ka = a.createdAtMs != 0 ? a.createdAtMs : a.updatedAtMs;
    const int64_t kb = b.createdAtMs != 0 ? b.createdAtMs : b.updatedAtMs;
    if (ka != kb) return ka > kb;
    return a.id > b.id;
  });
  std::erase_if(retryTargets, [&](const auto& kv) {
    if (retriesSeen.contains(kv.first)) return false;
    // Seen once and no longer listed, or never listed within its time.
    return kv.second.seen || (kv.second.expiresAt != runtime::TimePoint{} && t > kv.second.expiresAt);
  });
  std::erase_if(discardedReceives, [&](const std::string& id) { return !receiving.contains(id); });
  // The service forgets finished operations; what the window kept about
  // them (a dismissal, a last speed sample) goes with them, or both sets
  // would grow for as long as the window lives.
  std::erase_if(dismissedTransfers, [&](const std::string& id) { return !listed.contains(id); });
  std::erase_if(transferSpeeds, [&](const auto& kv) { return !listed.contains(kv.first); });
  opsByHistory = std::move(byHistory);
  activeOps = std::move(active);
  transferOps = std::move(transfers);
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
