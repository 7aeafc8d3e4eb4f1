// The recorder handle: opening and closing, the producers' record calls
// (normalised here, then queued), reads and management requests.
#include "internal/audit/recorder.h"

#include <algorithm>

#include "internal/audit/recorder_state.h"
#include "internal/base/thread_name.h"

namespace kivo::audit {

namespace {

// Open puts these in place of options that are zero or negative, so a queue_len of 0 or -5 both
// give 1024. The retention fallback is not here: Open spells it out as 30 * kDayMs.
constexpr int64_t kDefaultQueueLen = 1024;
constexpr int64_t kDefaultMetaBytes = 2048;
constexpr int64_t kDefaultSteps = 128;
constexpr int64_t kDefaultDiskCap = 536870912;

}  // namespace

Recorder::~Recorder() {
  // A default-constructed or moved-from handle has no state, so there is nothing to close or join.
  if (!state_) return;
  (void)Close();
  base::MutexLock l(state_->close_mu);
  // A std::thread that is still joinable when it is destroyed ends the process, so the thread must
  // be joined or detached before the handle goes. After a Close that joined it, joinable() is
  // false and nothing is left to do.
  if (state_->writer.joinable()) {
    // Joining only a writer known to have ended keeps the destructor from waiting again on one
    // that has already used up close_wait.
    if (state_->writer_ended) {
      state_->writer.join();
    } else {
      // The writer outlived Close; it owns a share of the state and closes
      // the store itself when it ends.
      state_->writer.detach();
    }
  }
}

// Moving the shared_ptr leaves the source without state, which makes it an absent recorder.
Recorder::Recorder(Recorder&& o) noexcept : state_(std::move(o.state_)) {}

Recorder& Recorder::operator=(Recorder&& o) noexcept {
  // Without this test a self-assignment would move the state into `old` and close the recorder it
  // was meant to keep.
  if (this != &o) {
    // `old` takes the present state and closes it at the end of this block, after the new state is
    // in place. An assignment over an open recorder can therefore take as long as Close does.
    Recorder old(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

Result<Recorder> Recorder::Open(const std::string& directory, const RecorderOptions& opts) {
  const int64_t queue_len = opts.queue_len > 0 ? opts.queue_len : kDefaultQueueLen;
  const int64_t meta_bytes = opts.max_event_meta_bytes > 0 ? opts.max_event_meta_bytes : kDefaultMetaBytes;
  const int64_t steps = opts.max_steps_per_trace > 0 ? opts.max_steps_per_trace : kDefaultSteps;
  const int64_t disk = opts.max_disk_bytes > 0 ? opts.max_disk_bytes : kDefaultDiskCap;
  const Millis retention = opts.retention.count() > 0 ? opts.retention : Millis(30 * kDayMs);
  // Only the pointer is kept in the state, so a clock passed in must outlive the writer task as
  // well as the handle.
  runtime::Clock* clock = opts.clock != nullptr ? opts.clock : &runtime::SystemClock();

  auto st = SegmentedStore::Open(directory, steps, meta_bytes, disk, *clock,
                                 PerfRollupProgress{opts.on_rollup_progress, opts.rollup_progress_every});
  if (!st) return Fail(st.error());
  // The retention option is only handed to Settings; the retention and generation that Settings
  // answers with are the ones put in force below.
  auto set = (*st)->Settings(retention);
  if (!set) {
    (void)(*st)->Close();
    return Fail(set.error());
  }
  // From Settings on, a failure closes the store again before returning. The status of that Close
  // is dropped so that the caller sees the error that stopped the open.
  auto unwritten = UnwrittenCount::Open(directory, *clock, UnwrittenCount::KernelBootID());
  if (!unwritten) {
    (void)(*st)->Close();
    return Fail(unwritten.error());
  }
  auto s = std::make_shared<State>(static_cast<size_t>(queue_len));
  s->store = std::move(*st);
  s->unwritten = std::move(*unwritten);
  s->queue_cap = queue_len;
  s->max_disk_bytes = disk;
  s->on_change = opts.on_change;
  s->before_write = opts.before_write;
  s->clock = clock;
  s->close_wait = opts.close_wait;
  s->generation.store(set->generation);
  {
    base::MutexLock l(s->state_mu);
    s->retention = set->retention;
  }
  // The two conditions are separate: with nothing counted but uncertain() true, a gap with a count
  // of 0 is still recorded.
  if (const int64_t lost = s->unwritten->left(); lost > 0 || s->unwritten->uncertain()) {
    // The last run ended (killed, or its writer stuck past Close) with
    // records it had accepted and never wrote, or the machine stopped under
    // it and how many is not known: the trail says so before anything new
    // is written. Left pending if the store refuses it now.
    const int64_t now = clock->NowMs();
    const int64_t since = s->unwritten->left_since_ms();
    WriteOp op;
    op.kind = OpKind::kGapRecord;
    op.generation = set->generation;
    // The window must not run backwards. With now 5000, a start of 4000 gives 4000 to 5000, while
    // a start of 0 or of 9000 (the clock was set back) gives 5000 to 5000.
    op.gap = GapWindow{since > 0 && since <= now ? since : now, now, "service_restart", lost};
    s->lost_at_open_since = op.gap.StartedMs;
    WriteOp* one[] = {&op};
    // The batch is applied on the opening thread, which is possible because the writer has not
    // been started yet and nothing else uses the store.
    if (s->store->ApplyBatch(std::span<WriteOp* const>(one)).error) {
      base::MutexLock l(s->state_mu);
      s->degraded = true;
      s->last_error_reason = op.gap.Reason;
      s->pending_gap = op.gap;
    } else {
      // The count is settled only once its gap is stored. On the refused path it stays, and Clear
      // settles it if the gap is still pending then.
      s->unwritten->Settle(lost);
      s->unwritten->Claim(now);
    }
  }
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  s->stop_ctx = ctx;
  s->stop = cancel;
  s->self = s;
  s->ArmTicker();
  // The lambda holds its own shared_ptr, which keeps the state alive for a detached writer.
  // Everything set above is visible to the new thread because it is set before the thread starts;
  // a plain field set after this line would need a lock.
  s->writer = std::thread([s] { base::NameThread("audit-writer"); s->Run(); });
  return Recorder(std::move(s));
}

Status Recorder::Close() {
  if (!state_) return Ok();
  State& s = *state_;
  // exchange lets just one caller run stop(), however many threads call Close. From here on the
  // calls that test `closed` turn into no-ops.
  if (!s.closed.exchange(true)) s.stop();
  std::chrono::steady_clock::time_point deadline;
  {
    base::MutexLock l(s.close_mu);
    // The first Close fixes the deadline for all later ones. With a close_wait of 3000 ms, a
    // second call 2000 ms after the first waits at most 1000 ms more.
    if (!s.close_deadline) s.close_deadline = std::chrono::steady_clock::now() + s.close_wait;
    deadline = *s.close_deadline;
  }
  const auto left = deadline - std::chrono::steady_clock::now();
  // Once the deadline has passed, the signal is only looked at, not waited for.
  if (left > left.zero() ? s.done.WaitFor(left) : s.done.Fired()) {
    {
      // close_mu keeps two concurrent Close calls from joining the same thread; the second finds
      // it no longer joinable.
      base::MutexLock l(s.close_mu);
      if (s.writer.joinable()) s.writer.join();
    }
    // The destructor calls Close again after an explicit Close, so the store's Close is reached
    // more than once and has to accept that.
    return s.store->Close();
  }
  // The writer still runs and may be inside a batch: closing the store here
  // would free connections under it. Its further writes are refused (they
  // count as lost) and it closes the store itself when it ends.
  s.store->RefuseWrites();
  base::MutexLock l(s.close_mu);
  // The writer may have ended between the timed-out wait and this lock. Testing writer_ended and
  // setting writer_closes_store under one lock settles which side closes the store. When it is the
  // writer, Ok is returned while the store is still open.
  if (s.writer_ended) return s.store->Close();
  s.writer_closes_store = true;
  return Ok();
}

void Recorder::ReleaseMemory() {
  if (!state_ || state_->closed.load()) return;
  state_->DropSpareOps();
  state_->store->ReleaseMemory();
}

Status Recorder::Flush(const runtime::Context& ctx) {
  if (!state_ || state_->closed.load()) return Ok();
  return FlushWait(ctx, FlushStart(ctx));
}

Recorder::FlushTicket Recorder::FlushStart(const runtime::Context& ctx) {
  if (!state_ || state_->closed.load()) return nullptr;
  State& s = *state_;
  // The signal travels through the same queue as the records, so the writer comes to it after the
  // records queued before it.
  auto sig = std::make_shared<runtime::Signal>();
  auto op = state_->NewOp();
  op->kind = OpKind::kFlush;
  op->generation = s.generation.load();
  op->flush_done = sig;
  // Unlike Enqueue, PushWait may wait for room in the queue until `ctx` ends, so a flush is not
  // dropped just because the queue is full.
  if (auto pushed = s.PushWait(ctx, QueueItem(std::move(op))); !pushed) return nullptr;
  return sig;
}

Status Recorder::FlushWait(const runtime::Context& ctx, const FlushTicket& ticket) {
  // A null ticket does not say why it is null, so the context is asked: if it ended, its error is
  // returned, and otherwise there was no open recorder to flush.
  if (!ticket) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Ok();
  }
  for (;;) {
    // The wait is cut into 20 ms slices because it watches the ticket alone. The end of the writer
    // or of the context is noticed between slices, about 20 ms late at worst.
    if (ticket->WaitFor(std::chrono::milliseconds(20))) return Ok();
    if (state_ && state_->done.Fired()) return Ok();
    if (auto err = ctx.Err()) return Fail(*err);
  }
}

int64_t Recorder::Generation() const { return state_ ? state_->generation.load() : 0; }

namespace {
// Defaults and clean-up shared by every trace summary that enters the queue:
// caller-supplied texts are reduced to known values or bounded tokens, and
// fields that could carry content (request id, app name) are dropped.
void NormalizeTrace(TraceSummary& t, int64_t now) {
  if (t.CreatedMs == 0) t.CreatedMs = now;
  // This must follow the CreatedMs default. With both at 0 and now 5000, both become 5000; with
  // CreatedMs 3000, a missing UpdatedMs becomes 3000 and not the present time.
  if (t.UpdatedMs == 0) t.UpdatedMs = t.CreatedMs;
  if (t.Kind.empty()) t.Kind = "copy";
  t.Origin = NormalizeOrigin(t.Origin);
  t.EntryType = SanitizeToken(t.EntryType, 32);
  t.HistoryID = SanitizeToken(t.HistoryID, 128);
  t.ParentTraceID = SanitizeTraceRef(t.ParentTraceID);
  t.RequestID.clear();
  t.SourceAppID = NormalizeSourceAppID(t.SourceAppID);
  t.SourceAppName.clear();
  t.SourceAppPlatform = SanitizeEnum(t.SourceAppPlatform, kPlatformSet);
  t.OSMarker = NormalizeOSMarker(t.OSMarker);
  t.ContentType = NormalizeContentType(t.ContentType);
  t.PrimaryReason = NormalizeReason(t.PrimaryReason);
  t.IncompleteReason = NormalizeReason(t.IncompleteReason);
  if (t.Impact.empty()) t.Impact = "local_only";
}
}  // namespace

void Recorder::UpsertTrace(TraceSummary t) {
  if (!state_ || t.TraceID.empty()) return;
  const int64_t now = state_->Now();
  t.TraceID = SanitizeToken(t.TraceID, 128);
  NormalizeTrace(t, now);
  // Tested again because cleaning can leave nothing of an id that was not empty before; such a
  // trace is dropped without being queued.
  if (t.TraceID.empty()) return;
  auto op = state_->NewOp();
  op->kind = OpKind::kUpsertTrace;
  // Read before `t` is moved from on the next line.
  op->generation = t.Generation;
  op->trace = std::move(t);
  state_->Enqueue(std::move(op));
}

std::string Recorder::ResolveHistory(int64_t generation, TraceSummary t) {
  if (!state_) return "";
  // The ref names the history id, not the trace id made below, so the caller has it at once and
  // can queue further records behind this upsert without waiting for the writer.
  std::string ref = HistoryRef(generation, t.HistoryID);
  if (ref.empty()) return "";
  t.Generation = generation;
  // A trace id set by the caller is replaced here, which is why NormalizeTrace leaves TraceID
  // alone.
  t.TraceID = NewID("trc_");
  const int64_t now = state_->Now();
  NormalizeTrace(t, now);
  auto op = state_->NewOp();
  op->kind = OpKind::kUpsertTrace;
  op->generation = generation;
  op->ensure_history = true;
  op->trace = std::move(t);
  state_->Enqueue(std::move(op));
  return ref;
}

void Recorder::UpdateTrace(const std::string& ref, const std::function<void(TraceUpdate&)>& fill) {
  if (!state_ || ref.empty() || !fill) return;
  TraceUpdate u;
  // `fill` runs on the caller's thread before anything is queued, so it may refer to the caller's
  // locals. Its values are cleaned afterwards, like those of the other record calls.
  fill(u);
  if (u.UpdatedMs == 0) u.UpdatedMs = state_->Now();
  u.HistoryID = SanitizeToken(u.HistoryID, 128);
  u.ParentTraceID = SanitizeTraceRef(u.ParentTraceID);
  u.PrimaryReason = NormalizeReason(u.PrimaryReason);
  u.IncompleteReason = NormalizeReason(u.IncompleteReason);
  auto op = state_->NewOp();
  op->kind = OpKind::kUpdateTrace;
  op->trace_update.trace_ref = SanitizeTraceRef(ref);
  op->trace_update.update = std::move(u);
  state_->Enqueue(std::move(op));
}

void Recorder::AppendStep(const std::string& ref, StepRecord s) {
  if (!state_ || ref.empty()) return;
  // The time is taken at the call, since the record may sit in the queue for a while before the
  // writer gets to it.
  if (s.AtMs == 0) s.AtMs = state_->Now();
  s.ActorID = SanitizeToken(s.ActorID, 128);
  s.AttemptID = SanitizeToken(s.AttemptID, 128);
  s.OperationID = SanitizeToken(s.OperationID, 128);
  s.ReasonCode = NormalizeReason(s.ReasonCode);
  auto op = state_->NewOp();
  op->kind = OpKind::kAppendStep;
  op->step.trace_ref = SanitizeTraceRef(ref);
  op->step.record = std::move(s);
  state_->Enqueue(std::move(op));
}

void Recorder::UpsertAttempt(const std::string& ref, AttemptRecord a) {
  if (!state_ || ref.empty() || a.AttemptID.empty()) return;
  if (a.StartedMs == 0) a.StartedMs = state_->Now();
  a.AttemptID = SanitizeToken(a.AttemptID, 128);
  a.RequestID.clear();
  a.OperationID = SanitizeToken(a.OperationID, 128);
  a.Trigger = SanitizeEnum(a.Trigger, kTriggerSet);
  a.Disposition = SanitizeToken(a.Disposition, 32);
  a.ReasonCode = NormalizeReason(a.ReasonCode);
  // Targets enter the trail through UpsertTarget, one operation each, so a list nested in the
  // attempt is not carried along.
  a.Targets.clear();
  auto op = state_->NewOp();
  op->kind = OpKind::kUpsertAttempt;
  op->attempt.trace_ref = SanitizeTraceRef(ref);
  op->attempt.record = std::move(a);
  state_->Enqueue(std::move(op));
}

void Recorder::UpsertTarget(const std::string& ref, const std::string& attempt_id, TargetRecord t) {
  if (!state_ || ref.empty() || attempt_id.empty() || t.TargetID.empty()) return;
  if (t.UpdatedMs == 0) t.UpdatedMs = state_->Now();
  t.TargetID = SanitizeToken(t.TargetID, 128);
  t.TargetKind = SanitizeEnum(t.TargetKind, kTargetRecordKindSet);
  if (t.TargetKind.empty()) t.TargetKind = "device";
  t.BackendID = SanitizeToken(t.BackendID, 128);
  t.Status = SanitizeToken(t.Status, 32);
  t.ReasonCode = NormalizeReason(t.ReasonCode);
  auto op = state_->NewOp();
  op->kind = OpKind::kUpsertTarget;
  // The attempt id must be cleaned exactly as in UpsertAttempt, with the same limit of 128; with
  // different limits a long id would name two different attempts.
  op->target.attempt_id = SanitizeToken(attempt_id, 128);
  op->target.trace_ref = SanitizeTraceRef(ref);
  op->target.record = std::move(t);
  state_->Enqueue(std::move(op));
}

void Recorder::Reserve(int64_t n) {
  // Each Reserve needs an Unreserve with the same count, because both work on the one unwritten
  // count that Open reads to find lost records.
  if (state_) state_->unwritten->Add(n, *state_->clock);
}

void Recorder::Unreserve(int64_t n) {
  if (state_) state_->unwritten->Settle(n);
}

std::string Recorder::TraceRef(int64_t generation, const std::string& trace_id) const {
  if (!state_) return "";
  return BuildTraceRef("@trace", generation, state_->generation.load(), trace_id);
}

std::string Recorder::HistoryRef(int64_t generation, const std::string& history_id) const {
  if (!state_) return "";
  return BuildTraceRef("@history", generation, state_->generation.load(), history_id);
}

std::optional<int64_t> Recorder::LostAtOpenSince() const {
  if (!state_) return std::nullopt;
  return state_->lost_at_open_since;
}

int64_t Recorder::QueueCapacity() const { return state_ ? state_->queue_cap : 0; }

kivo::audit::Availability Recorder::Availability(const runtime::Context&) const {
  // The type is written out in full because inside the class the plain name means this method.
  kivo::audit::Availability a;
  if (!state_) {
    a.Status = "unavailable";
    return a;
  }
  State& s = *state_;
  Millis retention;
  std::optional<GapWindow> pending;
  {
    // The fields are copied under one lock so that they belong together, and the lock is released
    // before the store is read, so slow file reads do not hold up other users of state_mu.
    base::MutexLock l(s.state_mu);
    retention = s.retention;
    a.Degraded = s.degraded;
    a.DroppedCount = s.dropped_total;
    a.LastErrorReason = s.last_error_reason;
    pending = s.pending_gap;
  }
  auto stored = s.store->Gaps(20);
  // The pending gap is not in the store yet, so it is added in front of the stored ones and beside
  // the 20 asked for. If reading those fails, it is still reported.
  if (pending) a.Gaps.push_back(*pending);
  if (stored) a.Gaps.insert(a.Gaps.end(), stored->begin(), stored->end());
  // Stored gaps alone do not make the trail degraded. Three old gaps with a dropped count of 0
  // read as "healthy"; the same gaps with a dropped count of 5 read as "degraded".
  a.Status = (a.Degraded || (!a.Gaps.empty() && a.DroppedCount > 0)) ? "degraded" : "healthy";
  a.QueueDepth = static_cast<int64_t>(s.queue.size());
  a.QueueCapacity = s.queue_cap;
  a.RetentionDays = retention.count() / kDayMs;
  auto [bytes, err] = s.store->MeasureDiskBytes();
  // A failed measurement may have missed files, so it is reported as at least the limit: 100 MiB
  // measured with an error under a 512 MiB limit gives 512 MiB.
  a.DiskBytes = err ? std::max(bytes, s.max_disk_bytes) : bytes;
  a.DiskLimitBytes = s.max_disk_bytes;
  return a;
}

std::pair<ListResult, Status> Recorder::ListTraces(const runtime::Context& ctx,
                                                   const ListQuery& q) const {
  ListResult r;
  if (!state_) {
    r.Availability.Status = "unavailable";
    return {std::move(r), Ok()};
  }
  r.Availability = Availability(ctx);
  auto page = state_->store->List(q);
  if (!page) return {std::move(r), Fail(page.error())};
  r.Traces = std::move(page->traces);
  r.NextCursor = std::move(page->next_cursor);
  return {std::move(r), Ok()};
}

Result<std::optional<TraceDetail>> Recorder::GetTrace(const runtime::Context&,
                                                      const std::string& trace_id) const {
  if (!state_ || trace_id.empty()) return std::optional<TraceDetail>();
  return state_->store->Detail(trace_id);
}

std::optional<std::string> Recorder::FindTraceByHistoryID(const runtime::Context&,
                                                          const std::string& history_id) const {
  if (!state_ || history_id.empty()) return std::nullopt;
  const int64_t g = state_->generation.load();
  auto id = state_->store->FindHistory(history_id);
  // A Clear may run during the lookup, and the id found would then belong to the trail just
  // removed. A changed generation therefore counts as not found.
  if (state_->generation.load() != g) return std::nullopt;
  return id;
}

std::pair<int64_t, Status> Recorder::PruneNow(runtime::TimePoint at) {
  if (!state_) return {0, Ok()};
  State& s = *state_;
  int64_t removed = 0;
  const int64_t at_ms = runtime::ToUnixMs(at);
  Status st = s.Manage(runtime::Context::Background(), [&s, &removed, at_ms]() -> Status {
    // The retention is read when the request runs, not when PruneNow is called, so a SetRetention
    // that ran before it is respected.
    Millis r;
    {
      base::MutexLock l(s.state_mu);
      r = s.retention;
    }
    auto pr = s.store->Prune(at_ms, r);
    // Taken before the error is tested, so a prune that fails part of the way still reports what
    // it removed.
    removed = pr.removed;
    if (pr.error) return Fail(*pr.error);
    return Ok();
  });
  return {removed, st};
}

Result<TraceDetail> Recorder::Clear(const runtime::Context& ctx) {
  if (!state_) return Fail(kRecorderClosed);
  State& s = *state_;
  TraceDetail receipt;
  Status st = s.Manage(ctx, [&s, &receipt, ctx]() -> Status {
    if (s.before_write) {
      // The hook runs before anything is touched; if it refuses, the trail and its generation stay
      // as they were.
      if (auto hs = s.before_write(ctx); !hs) return hs;
    }
    const int64_t g = s.generation.load();
    auto r = s.store->Clear(g, s.Now());
    if (!r) return Fail(r.error());
    {
      base::MutexLock l(s.state_mu);
      // The generation moves on only after the store has been cleared, so a failed Clear leaves it
      // unchanged. An export that names the old generation is refused from here on.
      s.generation.store(g + 1);
      s.degraded = false;
      s.last_error_reason.clear();
      s.dropped_total = 0;
      if (s.pending_gap) s.unwritten->Settle(s.pending_gap->DroppedCount);  // the cleared trail's loss
      s.pending_gap.reset();
      s.unwritten->Claim(s.Now());
      s.writes_since_prune = 0;
      s.pending_incomplete.clear();
    }
    receipt = std::move(*r);
    // Called with state_mu released, so a callback that asks for Availability does not block on
    // it.
    if (s.on_change) s.on_change();
    return Ok();
  });
  if (!st) return Fail(st.error());
  return receipt;
}

Status Recorder::SetRetention(const runtime::Context& ctx, int64_t days) {
  // Tested before the state, so an invalid number of days gets the same error from an absent
  // recorder as from an open one.
  if (days != 7 && days != 30 && days != 90) return Fail(kInvalidRetention);
  if (!state_) return Fail(kRecorderClosed);
  State& s = *state_;
  return s.Manage(ctx, [&s, days]() -> Status {
    const int64_t cutoff = s.Now() - days * kDayMs;
    // The store goes first: if it refuses, the retention in memory stays as it was and on_change
    // is not called.
    if (auto st = s.store->SetRetention(days, cutoff); !st) return st;
    {
      base::MutexLock l(s.state_mu);
      s.retention = Millis(days * kDayMs);
    }
    if (s.on_change) s.on_change();
    return Ok();
  });
}

Result<std::pair<std::vector<TraceDetail>, std::string>> Recorder::ExportBatch(
    const runtime::Context&, int64_t generation, const ListQuery& q) const {
  // An absent recorder's generation is 0, which no export can name: its
  // answer is the same as for any generation that no longer holds.
  if (generation == 0 || generation != Generation()) return Fail(kGenerationChanged);
  auto page = state_->store->ExportPage(generation, q);
  // Checked again because a Clear may have run while the page was read. The page, or its error, is
  // then dropped for the one answer that tells the caller to start over.
  if (state_->generation.load() != generation) return Fail(kGenerationChanged);
  return page;
}
}  // namespace kivo::audit
