#include "internal/audit/recorder_state.h"

#include <algorithm>
#include <charconv>
#include <deque>

namespace kivo::audit {

namespace {

constexpr size_t kMaxIncomplete = 256;
constexpr int64_t kPruneEvery = 256;
constexpr auto kPruneInterval = std::chrono::minutes(5);
constexpr auto kLinger = std::chrono::milliseconds(2);

// The generation of a trace reference, as ParseTraceRef reads it, without
// building its parts (this runs on every producer call).
int64_t RefGeneration(std::string_view ref) {
  size_t c1 = ref.find(':');
  if (c1 == std::string_view::npos) return 0;
  std::string_view prefix = ref.substr(0, c1);
  if (prefix != "@trace" && prefix != "@history") return 0;
  std::string_view rest = ref.substr(c1 + 1);
  size_t c2 = rest.find(':');
  std::string_view gen = c2 == std::string_view::npos ? rest : rest.substr(0, c2);
  int64_t g = 0;
  auto [p, ec] = std::from_chars(gen.data(), gen.data() + gen.size(), g);
  if (ec != std::errc() || p != gen.data() + gen.size() || gen.empty()) return 0;
  return g;
}

bool IsPerf(OpKind k) { return k == OpKind::kPerfSample || k == OpKind::kPerfSession; }

}  // namespace

// ---- queueing and loss bookkeeping ----

bool Recorder::State::Enqueue(std::unique_ptr<WriteOp> op) {
  if (closed.load(std::memory_order_acquire)) return false;
  const std::string& ref = op->TraceRef();
  if (!ref.empty() && ref[0] == '@') {
    if (int64_t g = RefGeneration(ref); g != 0) op->generation = g;
  }
  const int64_t current = generation.load(std::memory_order_acquire);
  if (op->generation == 0) op->generation = current;
  if (op->generation != current) return false;
  // Counted before the writer can see it; a lost one stays counted in its
  // gap window until that is written.
  unwritten->Add(1, *clock);
  if (queue.size() >= queue.capacity()) {
    if (!RecordOverflow(Now(), op->generation, ref)) unwritten->Settle(1);
    return false;
  }
  if (queue.TryPush(QueueItem(std::move(op)))) return true;
  // Filled up since the check: the operation is gone, count it anyway.
  if (!RecordOverflow(Now(), current, "")) unwritten->Settle(1);
  return false;
}

bool Recorder::State::RecordOverflow(int64_t at, int64_t gen, const std::string& ref) {
  base::MutexLock l(state_mu);
  if (gen != generation.load()) return false;
  RecordDroppedLocked({ref}, at, "queue_overflow");
  return true;
}

void Recorder::State::RecordDroppedLocked(const std::vector<std::string>& refs, int64_t at,
                                          const std::string& reason) {
  degraded = true;
  last_error_reason = reason;
  int64_t count = 0;
  for (const std::string& ref : refs) {
    ++count;
    if (!ref.empty() && pending_incomplete.size() < kMaxIncomplete && !pending_incomplete.count(ref)) {
      pending_incomplete.emplace(ref, reason);
    }
  }
  dropped_total += count;
  if (pending_gap) {
    pending_gap->EndedMs = at;
    pending_gap->DroppedCount += count;
  } else {
    pending_gap = GapWindow{at, at, reason, count};
  }
}

std::vector<WriteOp> Recorder::State::DrainRecoveryOps(int64_t at) {
  base::MutexLock l(state_mu);
  std::vector<WriteOp> out;
  if (!pending_gap && pending_incomplete.empty()) return out;
  const int64_t g = generation.load();
  if (pending_gap) {
    WriteOp op;
    op.kind = OpKind::kGapRecord;
    op.generation = g;
    op.gap = *pending_gap;
    out.push_back(std::move(op));
    pending_gap.reset();
  }
  for (auto& [ref, reason] : pending_incomplete) {
    WriteOp op;
    op.kind = OpKind::kIncompleteMark;
    op.generation = g;
    op.trace_id = ref;
    op.reason = reason;
    op.at_ms = at;
    out.push_back(std::move(op));
  }
  pending_incomplete.clear();
  return out;
}

void Recorder::State::RestoreRecoveryOps(const std::vector<WriteOp>& ops) {
  for (const auto& op : ops) {
    if (op.kind == OpKind::kIncompleteMark && !op.trace_id.empty()) {
      if (pending_incomplete.size() < kMaxIncomplete || pending_incomplete.count(op.trace_id)) {
        pending_incomplete[op.trace_id] = op.reason;
      }
    } else if (op.kind == OpKind::kGapRecord) {
      if (pending_gap) {
        pending_gap->StartedMs = std::min(pending_gap->StartedMs, op.gap.StartedMs);
        pending_gap->EndedMs = std::max(pending_gap->EndedMs, op.gap.EndedMs);
        pending_gap->DroppedCount += op.gap.DroppedCount;
      } else {
        pending_gap = op.gap;
      }
    }
  }
}

bool Recorder::State::RejectPerfMetadata() {
  base::MutexLock l(state_mu);
  unwritten->Add(1, *clock);  // until its gap window is written
  RecordDroppedLocked({std::string()}, Now(), "metadata_limit");
  return false;
}

// ---- writer task ----

void Recorder::State::ArmTicker() {
  std::weak_ptr<State> weak = self;
  ticker = clock->AfterFunc(kPruneInterval, [weak] {
    if (auto s = weak.lock()) {
      s->tick_due.store(true);
      (void)s->queue.TryPush(QueueItem(TickItem{}));
    }
  });
}

void Recorder::State::PruneNow(int64_t at) {
  Millis r;
  {
    base::MutexLock l(state_mu);
    r = retention;
  }
  (void)store->Prune(at, r);
}

void Recorder::State::RunManage(const std::shared_ptr<ManageRequest>& req) {
  {
    base::MutexLock l(req->mu);
    if (req->abandoned) return;
    req->taken = true;
  }
  std::optional<Error> result;
  if (auto err = req->ctx.Err()) {
    result = *err;
  } else if (auto s = req->fn(); !s) {
    result = s.error();
  }
  base::MutexLock l(req->mu);
  req->done = true;
  req->result = std::move(result);
  req->cv.SignalAll();
}

void Recorder::State::WriteBatch(std::vector<std::unique_ptr<WriteOp>>& batch,
                                 std::vector<std::shared_ptr<runtime::Signal>>& waiters) {
  auto release = [&] {
    for (auto& w : waiters) w->Fire();
    waiters.clear();
    for (auto& op : batch) Recycle(std::move(op));
    batch.clear();
  };
  const int64_t g = generation.load();
  unwritten->Settle(static_cast<int64_t>(std::erase_if(batch, [&](std::unique_ptr<WriteOp>& op) {
    if (op->generation == g) return false;
    Recycle(std::move(op));
    return true;
  })));
  const int64_t at = Now();
  std::vector<WriteOp> recovery = DrainRecoveryOps(at);
  if (batch.empty() && recovery.empty()) {
    release();
    return;
  }
  const size_t nrecovery = recovery.size();
  const size_t nbatch = batch.size();
  const bool notify = nrecovery > 0 || std::any_of(batch.begin(), batch.end(), [](const auto& op) {
                        return !IsPerf(op->kind);
                      });
  // The recovery records go first, in the same transactions. The store
  // takes the operations where they are: an operation is a few KiB.
  std::vector<WriteOp*> records;
  records.reserve(nrecovery + nbatch);
  for (auto& op : recovery) records.push_back(&op);
  for (auto& op : batch) records.push_back(op.get());

  BatchResult res;
  if (before_write) {
    auto [hook_ctx, cancel] = runtime::Context::WithCancel(stop_ctx);
    Status hs = before_write(hook_ctx);
    cancel();
    if (!hs) res = BatchResult{0, hs.error()};
  }
  if (!res.error) res = store->ApplyBatch(std::span<WriteOp* const>(records));
  // What the store now holds is settled: the batch records it committed and
  // the records a committed gap record counts. Lost ones stay counted in
  // the gap window they join below.
  const size_t committed = res.error ? res.handled : records.size();
  int64_t settled = static_cast<int64_t>(committed > nrecovery ? committed - nrecovery : 0);
  bool gap_written = false;
  for (size_t i = 0; i < std::min(committed, nrecovery); ++i) {
    if (recovery[i].kind != OpKind::kGapRecord) continue;
    settled += recovery[i].gap.DroppedCount;
    gap_written = true;
  }
  unwritten->Settle(settled);
  // A restart gap left pending at the open is the first gap written.
  if (gap_written) unwritten->Claim(at);
  unwritten->Checkpoint(at);

  if (res.error) {
    const size_t n = res.handled;
    base::MutexLock l(state_mu);
    if (n < nrecovery) {
      RestoreRecoveryOps(std::vector<WriteOp>(recovery.begin() + static_cast<long>(n), recovery.end()));
    }
    std::vector<std::string> lost;
    for (size_t i = std::max(n, nrecovery); i < records.size(); ++i) lost.push_back(records[i]->TraceRef());
    if (!lost.empty()) {
      RecordDroppedLocked(lost, at, res.error->Is(kDiskCapacity) ? "disk_cap" : "write_error");
    }
    release();
    return;
  }
  bool prune = false;
  {
    base::MutexLock l(state_mu);
    if (!pending_gap && pending_incomplete.empty()) degraded = false;
    writes_since_prune += static_cast<int64_t>(nbatch);
    if (writes_since_prune >= kPruneEvery) {
      writes_since_prune = 0;
      prune = true;
    }
  }
  if (prune) PruneNow(Now());
  if (on_change && notify) on_change();
  release();
}

void Recorder::State::Run() {
  std::vector<std::unique_ptr<WriteOp>> batch;
  std::vector<std::shared_ptr<runtime::Signal>> waiters;
  std::deque<QueueItem> pending;
  batch.reserve(kBatchMax);
  // Handles one item; returns false when it was not a write (the batch must
  // be written before that item runs).
  auto take_write = [&](QueueItem& it) {
    if (auto* op = std::get_if<std::unique_ptr<WriteOp>>(&it)) {
      if ((*op)->kind == OpKind::kFlush) {
        waiters.push_back((*op)->flush_done);
        Recycle(std::move(*op));
      } else {
        batch.push_back(std::move(*op));
      }
      return true;
    }
    return false;
  };
  auto handle_other = [&](QueueItem& it, bool stopping) {
    if (auto* req = std::get_if<std::shared_ptr<ManageRequest>>(&it)) {
      if (stopping) {
        base::MutexLock l((*req)->mu);
        if (!(*req)->abandoned) {
          (*req)->done = true;
          (*req)->result = Error::Of(kRecorderClosed);
          (*req)->cv.SignalAll();
        }
      } else {
        RunManage(*req);
      }
    }
  };

  while (!stop_ctx.Done()) {
    if (tick_due.exchange(false)) {
      PruneNow(Now());
      ArmTicker();
    }
    QueueItem item = TickItem{};
    if (!pending.empty()) {
      item = std::move(pending.front());
      pending.pop_front();
    } else {
      auto got = queue.Pop(stop_ctx);
      if (!got) break;
      item = std::move(*got);
    }
    if (std::holds_alternative<TickItem>(item)) continue;
    if (!take_write(item)) {
      handle_other(item, false);
      continue;
    }
    // Linger briefly when a burst is under way (more is queued behind this
    // one) and the batch would be small: producers then push without waking
    // a sleeping writer, and the batch amortises more. A lone record is
    // written at once: an idle service sends it no company, and waiting
    // for some costs a wake-up and delays the write.
    const size_t queued = queue.size();
    if (queued > 0 && queued + batch.size() < kBatchMax) (void)stop_ctx.WaitFor(kLinger);
    // Keep taking without waiting until the batch is full or the queue is
    // empty; flushes do not count towards the batch.
    while (batch.size() < kBatchMax && pending.empty()) {
      auto more = queue.Drain(kBatchMax - batch.size());
      if (more.empty()) break;
      for (auto& m : more) {
        if (!pending.empty() || !take_write(m)) pending.push_back(std::move(m));
      }
    }
    WriteBatch(batch, waiters);
  }

  // Stopping: drain what is queued, writing full batches as they form.
  for (;;) {
    if (pending.empty()) {
      auto more = queue.Drain(kBatchMax);
      if (more.empty()) break;
      for (auto& m : more) pending.push_back(std::move(m));
    }
    QueueItem it = std::move(pending.front());
    pending.pop_front();
    if (!take_write(it)) handle_other(it, true);
    if (batch.size() >= kBatchMax) WriteBatch(batch, waiters);
  }
  WriteBatch(batch, waiters);
  if (ticker) ticker->Stop();
  bool close_store = false;
  {
    base::MutexLock l(close_mu);
    writer_ended = true;
    close_store = writer_closes_store;
  }
  if (close_store) (void)store->Close();
  done.Fire();
}

// Puts an item on the queue, waiting for room until the caller's context
// ends or the recorder stops.
Status Recorder::State::PushWait(const runtime::Context& ctx, QueueItem item) {
  auto [both, cancel] = runtime::Context::WithCancel(ctx);
  auto reg = stop_ctx.OnDone([c = cancel] { c(); });
  Status st = queue.Push(both, std::move(item));
  cancel();
  return st;
}

Status Recorder::State::Manage(const runtime::Context& ctx, std::function<Status()> fn) {
  if (closed.load()) return Fail(kRecorderClosed);
  auto req = std::make_shared<ManageRequest>();
  req->fn = std::move(fn);
  req->ctx = ctx;
  auto wake = [req] {
    base::MutexLock l(req->mu);
    req->cv.SignalAll();
  };
  auto r1 = ctx.OnDone(wake);
  auto r2 = stop_ctx.OnDone(wake);
  // Offer it: the queue may be full, so this may wait for room.
  if (auto st = PushWait(ctx, QueueItem(req)); !st) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(kRecorderClosed);
  }
  base::MutexLock l(req->mu);
  for (;;) {
    if (req->done) {
      if (req->result) return Fail(*req->result);
      return Ok();
    }
    if (!req->taken) {
      if (auto err = ctx.Err()) {
        req->abandoned = true;
        return Fail(*err);
      }
      if (stop_ctx.Done()) {
        req->abandoned = true;
        return Fail(kRecorderClosed);
      }
    }
    req->cv.WaitFor(req->mu, std::chrono::milliseconds(50));
  }
}
}  // namespace kivo::audit
