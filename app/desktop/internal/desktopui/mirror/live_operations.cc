#include "app/desktop/internal/desktopui/mirror/live_operations.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "internal/localapi/records_operations.h"

namespace kivo::desktopui {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using json = nlohmann::json;

namespace {

// A read under 5 s; a card for a receive of 256 KiB or more, a send target
// of 1 MiB or more, or a transfer that took 300 ms or more.
constexpr runtime::Duration kOpsReadLimit = 5s;
constexpr int64_t kReceiveCardBytes = 256 * 1024;
constexpr int64_t kSendCardBytes = 1024 * 1024;
constexpr int64_t kSlowMs = 300;

// When a transfer ended (now while it runs) minus when it began, at least
// 300 ms.
bool tookLong(int64_t nowMs, const api::Operation& op) {
  int64_t end = operationDone(op) && op.updated_at_ms > 0 ? op.updated_at_ms : nowMs;
  return op.created_at_ms > 0 && end - op.created_at_ms >= kSlowMs;
}

}  // namespace

bool operationDone(const api::Operation& op) {
  return op.phase == "succeeded"sv || op.phase == "failed"sv || op.phase == "completed"sv;
}

bool operationFailed(const api::Operation& op) {
  if (op.error.has_value() || op.phase == "failed"sv) return true;
  if (op.kind == "receive"sv) return op.receive && op.receive->state == "failed"sv;
  return std::any_of(op.targets.begin(), op.targets.end(), [](const api::OperationTarget& t) {
    return t.state == "failed"sv || t.state == "discarded"sv || t.state == "interrupted"sv;
  });
}

std::optional<api::Operation> persistedOperationForEntry(const entry* e) {
  if (!e || e->syncTargets.empty()) return std::nullopt;
  api::Operation op;
  for (const auto& s : e->syncTargets) {
    if (s.backend_id.empty() || s.target_id.empty()) continue;
    api::OperationTarget t{.backend_id = s.backend_id,
                           .target_kind = s.target_kind,
                           .target_id = s.target_id,
                           .peer_id = s.peer_id,
                           .state = s.state,
                           .receipt_stage = s.receipt_stage,
                           .transport_route = s.transport_route};
    if (!s.error_code.empty()) t.error = api::OperationError{.code = s.error_code};
    op.targets.push_back(std::move(t));
  }
  if (op.targets.empty()) return std::nullopt;
  op.kind = "send";
  op.history_id = e->id;
  return op;
}

std::optional<api::Operation> decodeOperation(const json& j) {
  auto op = api::DecodeOperation(j);
  if (!op) return std::nullopt;
  // The service names received file parts "files" (its word for them in
  // diagnostics and the audit trail too); the cards' word is "file".
  if (op->receive && op->receive->content_kind == "files") op->receive->content_kind = "file";
  return std::move(*op);
}

bool operationsLoadDue(bool loading, bool hasClient, const feedSchedule& schedule, runtime::TimePoint now) {
  return !loading && hasClient && schedule.Due(now);
}

bool shouldTrackReceiveOp(int64_t nowMs, const api::Operation& op) {
  if (!op.receive || op.receive->state == "discarded"sv) return false;
  const api::OperationReceive& r = *op.receive;
  if (r.state == "failed"sv) return true;
  if (r.file_count >= 1) return true;
  if (r.content_kind == "file"sv || r.content_kind == "directory"sv || r.content_kind == "mixed"sv ||
      r.content_kind == "image"sv) {
    return true;
  }
  if (r.total_bytes >= kReceiveCardBytes) return true;
  return tookLong(nowMs, op);
}

bool shouldTrackSendOp(const std::string& currentRequestID, int64_t nowMs, const api::Operation& op) {
  if (op.targets.empty()) return false;
  if (!currentRequestID.empty() && currentRequestID == op.request_id) return true;
  // Any one reason is enough; the ones that read no text first.
  for (const auto& t : op.targets) {
    if (t.progress && t.progress->total_bytes >= kSendCardBytes) return true;
  }
  return tookLong(nowMs, op) || operationFailed(op);
}

std::vector<api::OperationTarget> mergeRetryTargets(const std::vector<api::OperationTarget>& base,
                                                    const std::vector<api::OperationTarget>& overlay) {
  std::vector<api::OperationTarget> out = base;
  for (const auto& t : overlay) {
    auto same = std::find_if(out.begin(), out.end(), [&](const api::OperationTarget& o) {
      return o.backend_id == t.backend_id && o.target_id == t.target_id;
    });
    if (same != out.end()) {
      *same = t;
    } else {
      out.push_back(t);
    }
  }
  return out;
}

void liveState::loadOperations() {
  // While the history reads find the service away they are the window's
  // probe (one each 2 s); the operations follow once one gets through.
  if (!core || !history.connected) return;
  if (!ops.loadDue(core->client != nullptr, now())) return;
  ops.started();
  std::shared_ptr<LiveCore> c = core;
  liveState* self = this;
  spawn([c, self] {
    auto [ctx, release] = runtime::Context::WithTimeout(c->ctx, kOpsReadLimit, &c->clock);
    auto got = c->client->Operations(ctx, api::OperationsFilter{});
    release();
    std::optional<std::vector<api::Operation>> list;
    if (got) {
      list.emplace();
      list->reserve(got->size());
      for (const auto& j : *got) {
        if (auto op = decodeOperation(j)) list->push_back(std::move(*op));
      }
    }
    c->Post([self, list = std::move(list)] {
      self->ops.ended();
      if (!list) {
        // On the frame's time: a history read that failed beside it (the
        // service is away) retries at the same moment, so both share one
        // frame instead of asking one each.
        self->ops.failed(self->frameAt);
        return;
      }
      self->applyOperations(*list);
    });
  });
}

void liveState::applyOperations(const std::vector<api::Operation>& list) {
  ops.apply(list, now(), sendRequest, retryTargets);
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
