// Receive operations: an incoming transfer shown in the operation table
// while it arrives, with throttled progress, its end, and a user's discard.
//
// An empty operation id (no room in the table) makes every call but
// DiscardReceive do nothing, so a transfer without an operation runs on.
// "discarded" is final: a later finish leaves it as it is.
#include "engine/events.h"
#include "engine/road/road_internal.h"

namespace kivo::engine::road {

namespace {
constexpr int64_t kProgressEventGapMs = 200;
}  // namespace

std::string Road::StartReceiveOp(Engine& e, std::function<void()> discard, ReceiveOperation init) {
  Attach(e);
  std::string id;
  e.WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    const int64_t now = e.clock().NowMs();
    pruneOpsHeld(now, e.resources().operation_ttl);
    const auto max = static_cast<size_t>(e.resources().max_operations);
    // Room: the finished operation updated least recently goes first; with
    // only running ones, the transfer goes on without an operation.
    while (ops_.size() >= max && !completed_order_.empty()) {
      eraseOpHeld(completed_order_.front().second);
      completed_order_.pop_front();
    }
    if (ops_.size() >= max) return;
    auto op = std::make_shared<OpEntry>();
    op->op.id = NewInstanceID(e);
    op->op.kind = "receive";
    op->op.created_at_ms = op->op.updated_at_ms = now;
    op->op.phase = "receiving";
    op->op.receive = std::move(init);
    op->open = false;
    op->discard_receive = std::move(discard);
    id = op->op.id;
    ops_[id] = std::move(op);
    v.publishOperation(id);
  });
  return id;
}

void Road::ReceiveDiscardGuard(Engine& e, const std::string& op_id, std::function<bool()> mark) {
  if (op_id.empty() || !mark) return;
  e.WithRoad([&](const RoadView&) {
    base::MutexLock l(mu_);
    auto it = ops_.find(op_id);
    if (it == ops_.end()) return;
    OpEntry& op = *it->second;
    op.mark_discard = std::move(mark);
    // A discard that came before the guard still reaches the delivery.
    if (op.op.receive && op.op.receive->state == "discarded") (void)op.mark_discard();
  });
}

void Road::UpdateReceiveProgress(Engine& e, const std::string& op_id, int64_t bytes, int part_index) {
  if (op_id.empty()) return;
  e.WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    auto it = ops_.find(op_id);
    if (it == ops_.end()) return;
    OpEntry& op = *it->second;
    if (!op.op.receive || op.op.receive->state != "receiving") return;
    ReceiveProgress& p = op.op.receive->progress;
    if (bytes < p.bytes_received) return;  // progress never goes back
    if (p.total_bytes > 0 && bytes > p.total_bytes) bytes = p.total_bytes;
    p.bytes_received = bytes;
    p.part_index = part_index;
    const int64_t now = e.clock().NowMs();
    op.op.updated_at_ms = now;
    // The gap bounds the change events, not the updates: readers see every
    // value; reaching the known total always publishes.
    const bool reached = p.total_bytes > 0 && bytes == p.total_bytes;
    if (!op.last_progress_event_ms || now - *op.last_progress_event_ms >= kProgressEventGapMs || reached) {
      op.last_progress_event_ms = now;
      v.publishOperation(op_id);
    }
  });
}

void Road::DescribeReceiveOp(Engine& e, const std::string& op_id, std::string_view content_kind, int file_count) {
  if (op_id.empty() || content_kind.empty()) return;
  e.WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    auto it = ops_.find(op_id);
    if (it == ops_.end()) return;
    OpEntry& op = *it->second;
    if (!op.op.receive || op.op.receive->state != "receiving") return;
    ReceiveOperation& r = *op.op.receive;
    if (r.content_kind == content_kind && r.file_count == file_count) return;
    r.content_kind = std::string(content_kind);
    r.file_count = file_count;
    op.op.updated_at_ms = e.clock().NowMs();
    v.publishOperation(op_id);
  });
}

void Road::FinishReceiveOp(Engine& e, const std::string& op_id, std::string_view state,
                           const std::optional<Error>& err) {
  if (op_id.empty()) return;
  std::function<void()> dropped;  // destroyed outside the locks
  e.WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    auto it = ops_.find(op_id);
    if (it == ops_.end() || !it->second->op.receive) return;
    OpEntry& op = *it->second;
    dropped = std::exchange(op.discard_receive, nullptr);
    ReceiveOperation& r = *op.op.receive;
    if (r.state == "discarded") return;
    r.state = std::string(state);
    op.op.phase = "completed";
    if (state == "committed" && r.progress.total_bytes > 0) r.progress.bytes_received = r.progress.total_bytes;
    if (state == "failed" && err) {
      const Error* coded = err->FindCoded();
      op.op.error = coded != nullptr ? *coded : NewErr(kUnavailable, "receive failed");
    }
    op.op.updated_at_ms = e.clock().NowMs();
    completed_order_.emplace_back(op.op.updated_at_ms, op.op.id);
    v.publishOperation(op_id);
  });
}

Status Road::DiscardReceive(Engine& e, std::string_view op_id) {
  Attach(e);
  Status out = Ok();
  std::function<void()> discard;
  e.WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    const int64_t now = e.clock().NowMs();
    pruneOpsHeld(now, e.resources().operation_ttl);
    auto it = ops_.find(std::string(op_id));
    if (it == ops_.end()) {
      out = op_id.starts_with(e.instance_id() + "-")
                ? Fail(NewErr(kNotFound, "no such operation (it may have expired)"))
                : Fail(NewErr(kResourceExpired, "the operation belongs to an earlier instance"));
      return;
    }
    OpEntry& op = *it->second;
    if (op.op.kind != "receive" || !op.op.receive) {
      out = Fail(NewErr(kInvalidArgument, "operation is not a receive transfer"));
      return;
    }
    ReceiveOperation& r = *op.op.receive;
    if (r.state == "failed" || r.state == "committed") {
      out = Fail(NewErr(kConflict, "receive operation already finished"));
      return;
    }
    if (r.state == "discarded") return;
    if (op.mark_discard && !op.mark_discard()) {
      out = Fail(NewErr(kConflict, "delivery already committed"));
      return;
    }
    r.state = "discarded";
    op.op.phase = "completed";
    op.op.updated_at_ms = now;
    completed_order_.emplace_back(now, op.op.id);
    discard = std::exchange(op.discard_receive, nullptr);
    v.publishOperation(op.op.id);
  });
  if (discard) discard();
  return out;
}

}  // namespace kivo::engine::road
