#include "internal/audit/recorder.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <deque>
#include <map>
#include <thread>
#include <variant>

#include "internal/audit/segmented_store.h"
#include "internal/audit/write_op.h"
#include "internal/base/mutex.h"
#include "internal/runtime/bounded_queue.h"
#include "internal/runtime/signal.h"

namespace kivo::audit {

namespace {

constexpr int64_t kDefaultQueueLen = 1024;
constexpr int64_t kDefaultMetaBytes = 2048;
constexpr int64_t kDefaultSteps = 128;
constexpr int64_t kDefaultDiskCap = 536870912;
constexpr size_t kBatchMax = 64;
constexpr size_t kMaxIncomplete = 256;
constexpr int64_t kPruneEvery = 256;
constexpr auto kPruneInterval = std::chrono::minutes(5);
constexpr auto kLinger = std::chrono::milliseconds(2);

const std::vector<std::string_view> kSampleKinds = {"tick", "start", "stop", "boundary"};
const std::vector<std::string_view> kRuntimes = {"core", "proc", "lua", "builtin"};
const std::vector<std::string_view> kMemoryBases = {"private_working_set", "phys_footprint", "pss"};
const std::vector<std::string_view> kSessionStatuses = {"active", "completed", "interrupted"};

// The two id patterns, checked by hand rather than with std::regex:
//   entry id: ^[a-z][a-z0-9]*(\.[a-z][a-z0-9_-]*)+$
//   run, session and background session id: ^[A-Za-z0-9._-]{1,64}$
bool MatchesEntryID(std::string_view s) {
  size_t parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = s.find('.', i);
    std::string_view part = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (part.empty() || part[0] < 'a' || part[0] > 'z') return false;
    for (char c : part.substr(1)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                (parts > 0 && (c == '_' || c == '-'));
      if (!ok) return false;
    }
    ++parts;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return parts >= 2;
}

bool MatchesRunID(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string sanitizePerfID(const std::string& id) {
  std::string s = SanitizeToken(id, 128);
  return MatchesEntryID(s) ? s : std::string();
}

// The generation of a trace reference, as parseTraceRef reads it, without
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

bool IsPerf(opKind k) { return k == opKind::kPerfSample || k == opKind::kPerfSession; }

// A management request handed to the writer task.
struct manageReq {
  std::function<Status()> fn;
  runtime::Context ctx = runtime::Context::Background();
  base::Mutex mu;
  base::CondVar cv;
  bool taken GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;
  bool done GUARDED_BY(mu) = false;
  std::optional<Error> result GUARDED_BY(mu);
};

struct tickItem {};

// Operations travel by pointer: the queue moves a few words per record,
// not the whole operation.
using queueItem = std::variant<std::unique_ptr<writeOp>, std::shared_ptr<manageReq>, tickItem>;

}  // namespace

struct Recorder::State {
  std::shared_ptr<segmentedStore> st;
  runtime::BoundedQueue<queueItem> ch;
  int64_t queueCap = 0;
  int64_t maxDiskByte = 0;
  std::function<void()> onChange;
  BeforeWriteHook beforeWrite;
  runtime::Clock* clock = nullptr;
  std::chrono::milliseconds closeWait{3000};

  std::atomic<int64_t> generation{0};
  std::atomic<bool> closed{false};
  runtime::Context stopCtx = runtime::Context::Background();
  runtime::CancelFunc stop;
  runtime::Signal doneCh;
  std::thread writer;
  std::shared_ptr<runtime::Timer> ticker;
  std::atomic<bool> tickDue{false};
  std::weak_ptr<State> self;

  // Who closes the store when the writer outlives Close.
  base::Mutex closeMu;
  bool writerEnded GUARDED_BY(closeMu) = false;
  bool writerClosesStore GUARDED_BY(closeMu) = false;
  // When the wait for the writer ends, set by the first Close: every later
  // Close (the destructor's among them) waits until the same moment, never
  // for a bound of its own.
  std::optional<std::chrono::steady_clock::time_point> closeDeadline GUARDED_BY(closeMu);

  mutable base::Mutex stateMu;
  Millis retention GUARDED_BY(stateMu){0};
  bool degraded GUARDED_BY(stateMu) = false;
  std::string lastErrorReason GUARDED_BY(stateMu);
  int64_t droppedTotal GUARDED_BY(stateMu) = 0;
  std::optional<GapWindow> pendingGap GUARDED_BY(stateMu);
  std::map<std::string, std::string> pendingIncomplete GUARDED_BY(stateMu);
  int64_t writesSincePrune GUARDED_BY(stateMu) = 0;

  // Spent operations, reset and kept for reuse: an operation is a few KiB,
  // too large for the allocator's per-thread caches, and allocating one
  // afresh for every record (freed on another thread) costs producers more
  // than everything else they do.
  base::Mutex freeMu;
  std::vector<std::unique_ptr<writeOp>> freeOps GUARDED_BY(freeMu);
  size_t freeCap = 0;

  explicit State(size_t cap) : ch(cap), freeCap(cap + kBatchMax) {}

  std::unique_ptr<writeOp> newOp() EXCLUDES(freeMu) {
    {
      base::MutexLock l(freeMu);
      if (!freeOps.empty()) {
        auto op = std::move(freeOps.back());
        freeOps.pop_back();
        return op;
      }
    }
    return std::make_unique<writeOp>();
  }
  void recycle(std::unique_ptr<writeOp> op) EXCLUDES(freeMu) {
    *op = writeOp();
    base::MutexLock l(freeMu);
    if (freeOps.size() < freeCap) freeOps.push_back(std::move(op));
  }

  int64_t now() const { return clock->NowMs(); }

  bool enqueue(std::unique_ptr<writeOp> op);
  void recordOverflow(int64_t at, int64_t gen, const std::string& ref) EXCLUDES(stateMu);
  // `refs` holds the trace reference of each lost record (flushes excluded;
  // empty for records without one).
  void recordDroppedLocked(const std::vector<std::string>& refs, int64_t at,
                           const std::string& reason) REQUIRES(stateMu);
  std::vector<writeOp> drainRecoveryOps(int64_t at) EXCLUDES(stateMu);
  void restoreRecoveryOps(const std::vector<writeOp>& ops) REQUIRES(stateMu);
  bool rejectPerfMetadata() EXCLUDES(stateMu);

  void run();
  void writeBatch(std::vector<writeOp>& batch, std::vector<std::shared_ptr<runtime::Signal>>& waiters);
  void pruneNow(int64_t at);
  void runManage(const std::shared_ptr<manageReq>& req);
  void armTicker();
  Status pushWait(const runtime::Context& ctx, queueItem item);
  Status manage(const runtime::Context& ctx, std::function<Status()> fn);
};

// ---- queueing and loss bookkeeping ----

bool Recorder::State::enqueue(std::unique_ptr<writeOp> op) {
  if (closed.load(std::memory_order_acquire)) return false;
  const std::string& ref = op->TraceRef();
  if (!ref.empty() && ref[0] == '@') {
    if (int64_t g = RefGeneration(ref); g != 0) op->generation = g;
  }
  const int64_t current = generation.load(std::memory_order_acquire);
  if (op->generation == 0) op->generation = current;
  if (op->generation != current) return false;
  if (ch.size() >= ch.capacity()) {
    recordOverflow(now(), op->generation, ref);
    return false;
  }
  if (ch.TryPush(queueItem(std::move(op)))) return true;
  // Filled up since the check: the operation is gone, count it anyway.
  recordOverflow(now(), current, "");
  return false;
}

void Recorder::State::recordOverflow(int64_t at, int64_t gen, const std::string& ref) {
  base::MutexLock l(stateMu);
  if (gen != generation.load()) return;
  recordDroppedLocked({ref}, at, "queue_overflow");
}

void Recorder::State::recordDroppedLocked(const std::vector<std::string>& refs, int64_t at,
                                          const std::string& reason) {
  degraded = true;
  lastErrorReason = reason;
  int64_t count = 0;
  for (const std::string& ref : refs) {
    ++count;
    if (!ref.empty() && pendingIncomplete.size() < kMaxIncomplete && !pendingIncomplete.count(ref)) {
      pendingIncomplete.emplace(ref, reason);
    }
  }
  droppedTotal += count;
  if (pendingGap) {
    pendingGap->EndedMs = at;
    pendingGap->DroppedCount += count;
  } else {
    pendingGap = GapWindow{at, at, reason, count};
  }
}

std::vector<writeOp> Recorder::State::drainRecoveryOps(int64_t at) {
  base::MutexLock l(stateMu);
  std::vector<writeOp> out;
  if (!pendingGap && pendingIncomplete.empty()) return out;
  const int64_t g = generation.load();
  if (pendingGap) {
    writeOp op;
    op.kind = opKind::kGapRecord;
    op.generation = g;
    op.gap = *pendingGap;
    out.push_back(std::move(op));
    pendingGap.reset();
  }
  for (auto& [ref, reason] : pendingIncomplete) {
    writeOp op;
    op.kind = opKind::kIncompleteMark;
    op.generation = g;
    op.traceID = ref;
    op.reason = reason;
    op.atMs = at;
    out.push_back(std::move(op));
  }
  pendingIncomplete.clear();
  return out;
}

void Recorder::State::restoreRecoveryOps(const std::vector<writeOp>& ops) {
  for (const auto& op : ops) {
    if (op.kind == opKind::kIncompleteMark && !op.traceID.empty()) {
      if (pendingIncomplete.size() < kMaxIncomplete || pendingIncomplete.count(op.traceID)) {
        pendingIncomplete[op.traceID] = op.reason;
      }
    } else if (op.kind == opKind::kGapRecord) {
      if (pendingGap) {
        pendingGap->StartedMs = std::min(pendingGap->StartedMs, op.gap.StartedMs);
        pendingGap->EndedMs = std::max(pendingGap->EndedMs, op.gap.EndedMs);
        pendingGap->DroppedCount += op.gap.DroppedCount;
      } else {
        pendingGap = op.gap;
      }
    }
  }
}

bool Recorder::State::rejectPerfMetadata() {
  base::MutexLock l(stateMu);
  recordDroppedLocked({std::string()}, now(), "metadata_limit");
  return false;
}

// ---- writer task ----

void Recorder::State::armTicker() {
  std::weak_ptr<State> weak = self;
  ticker = clock->AfterFunc(kPruneInterval, [weak] {
    if (auto s = weak.lock()) {
      s->tickDue.store(true);
      (void)s->ch.TryPush(queueItem(tickItem{}));
    }
  });
}

void Recorder::State::pruneNow(int64_t at) {
  Millis r;
  {
    base::MutexLock l(stateMu);
    r = retention;
  }
  (void)st->prune(at, r);
}

void Recorder::State::runManage(const std::shared_ptr<manageReq>& req) {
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

void Recorder::State::writeBatch(std::vector<writeOp>& batch,
                                 std::vector<std::shared_ptr<runtime::Signal>>& waiters) {
  auto release = [&] {
    for (auto& w : waiters) w->Fire();
    waiters.clear();
    batch.clear();
  };
  const int64_t g = generation.load();
  std::erase_if(batch, [g](const writeOp& op) { return op.generation != g; });
  const int64_t at = now();
  std::vector<writeOp> recovery = drainRecoveryOps(at);
  if (batch.empty() && recovery.empty()) {
    release();
    return;
  }
  const size_t nrecovery = recovery.size();
  const size_t nbatch = batch.size();
  const bool notify = nrecovery > 0 || std::any_of(batch.begin(), batch.end(), [](const writeOp& op) {
                        return !IsPerf(op.kind);
                      });
  std::vector<writeOp> records = std::move(recovery);
  records.reserve(nrecovery + nbatch);
  for (auto& op : batch) records.push_back(std::move(op));
  batch.clear();

  batchResult res;
  if (beforeWrite) {
    auto [hookCtx, cancel] = runtime::Context::WithCancel(stopCtx);
    Status hs = beforeWrite(hookCtx);
    cancel();
    if (!hs) res = batchResult{0, hs.error()};
  }
  if (!res.error) res = st->applyBatch(records);

  if (res.error) {
    const size_t n = res.handled;
    base::MutexLock l(stateMu);
    if (n < nrecovery) {
      restoreRecoveryOps(std::vector<writeOp>(records.begin() + static_cast<long>(n),
                                              records.begin() + static_cast<long>(nrecovery)));
    }
    std::vector<std::string> lost;
    for (size_t i = std::max(n, nrecovery); i < records.size(); ++i) lost.push_back(records[i].TraceRef());
    if (!lost.empty()) {
      recordDroppedLocked(lost, at, res.error->Is(kDiskCapacity) ? "disk_cap" : "write_error");
    }
    release();
    return;
  }
  bool prune = false;
  {
    base::MutexLock l(stateMu);
    if (!pendingGap && pendingIncomplete.empty()) degraded = false;
    writesSincePrune += static_cast<int64_t>(nbatch);
    if (writesSincePrune >= kPruneEvery) {
      writesSincePrune = 0;
      prune = true;
    }
  }
  if (prune) pruneNow(now());
  if (onChange && notify) onChange();
  release();
}

void Recorder::State::run() {
  std::vector<writeOp> batch;
  std::vector<std::shared_ptr<runtime::Signal>> waiters;
  std::deque<queueItem> pending;
  batch.reserve(kBatchMax);
  // Handles one item; returns false when it was not a write (the batch must
  // be written before that item runs).
  auto take_write = [&](queueItem& it) {
    if (auto* op = std::get_if<std::unique_ptr<writeOp>>(&it)) {
      if ((*op)->kind == opKind::kFlush) {
        waiters.push_back((*op)->flushDone);
      } else {
        batch.push_back(std::move(**op));
      }
      recycle(std::move(*op));
      return true;
    }
    return false;
  };
  auto handle_other = [&](queueItem& it, bool stopping) {
    if (auto* req = std::get_if<std::shared_ptr<manageReq>>(&it)) {
      if (stopping) {
        base::MutexLock l((*req)->mu);
        if (!(*req)->abandoned) {
          (*req)->done = true;
          (*req)->result = Error::Of(kRecorderClosed);
          (*req)->cv.SignalAll();
        }
      } else {
        runManage(*req);
      }
    }
  };

  while (!stopCtx.Done()) {
    if (tickDue.exchange(false)) {
      pruneNow(now());
      armTicker();
    }
    queueItem item = tickItem{};
    if (!pending.empty()) {
      item = std::move(pending.front());
      pending.pop_front();
    } else {
      auto got = ch.Pop(stopCtx);
      if (!got) break;
      item = std::move(*got);
    }
    if (std::holds_alternative<tickItem>(item)) continue;
    if (!take_write(item)) {
      handle_other(item, false);
      continue;
    }
    // Linger briefly when the batch would be small: producers then push
    // without waking a sleeping writer, and the batch amortises more.
    if (ch.size() + batch.size() < kBatchMax) (void)stopCtx.WaitFor(kLinger);
    // Keep taking without waiting until the batch is full or the queue is
    // empty; flushes do not count towards the batch.
    while (batch.size() < kBatchMax && pending.empty()) {
      auto more = ch.Drain(kBatchMax - batch.size());
      if (more.empty()) break;
      for (auto& m : more) {
        if (!pending.empty() || !take_write(m)) pending.push_back(std::move(m));
      }
    }
    writeBatch(batch, waiters);
  }

  // Stopping: drain what is queued, writing full batches as they form.
  for (;;) {
    if (pending.empty()) {
      auto more = ch.Drain(kBatchMax);
      if (more.empty()) break;
      for (auto& m : more) pending.push_back(std::move(m));
    }
    queueItem it = std::move(pending.front());
    pending.pop_front();
    if (!take_write(it)) handle_other(it, true);
    if (batch.size() >= kBatchMax) writeBatch(batch, waiters);
  }
  writeBatch(batch, waiters);
  if (ticker) ticker->Stop();
  bool close_store = false;
  {
    base::MutexLock l(closeMu);
    writerEnded = true;
    close_store = writerClosesStore;
  }
  if (close_store) (void)st->Close();
  doneCh.Fire();
}

// Puts an item on the queue, waiting for room until the caller's context
// ends or the recorder stops.
Status Recorder::State::pushWait(const runtime::Context& ctx, queueItem item) {
  auto [both, cancel] = runtime::Context::WithCancel(ctx);
  auto reg = stopCtx.OnDone([c = cancel] { c(); });
  Status st = ch.Push(both, std::move(item));
  cancel();
  return st;
}

Status Recorder::State::manage(const runtime::Context& ctx, std::function<Status()> fn) {
  if (closed.load()) return Fail(kRecorderClosed);
  auto req = std::make_shared<manageReq>();
  req->fn = std::move(fn);
  req->ctx = ctx;
  auto wake = [req] {
    base::MutexLock l(req->mu);
    req->cv.SignalAll();
  };
  auto r1 = ctx.OnDone(wake);
  auto r2 = stopCtx.OnDone(wake);
  // Offer it: the queue may be full, so this may wait for room.
  if (auto st = pushWait(ctx, queueItem(req)); !st) {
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
      if (stopCtx.Done()) {
        req->abandoned = true;
        return Fail(kRecorderClosed);
      }
    }
    req->cv.WaitFor(req->mu, std::chrono::milliseconds(50));
  }
}

// ---- Recorder ----

Recorder::~Recorder() {
  if (!state_) return;
  (void)Close();
  base::MutexLock l(state_->closeMu);
  if (state_->writer.joinable()) {
    if (state_->writerEnded) {
      state_->writer.join();
    } else {
      // The writer outlived Close; it owns a share of the state and closes
      // the store itself when it ends.
      state_->writer.detach();
    }
  }
}

Recorder::Recorder(Recorder&& o) noexcept : state_(std::move(o.state_)) {}

Recorder& Recorder::operator=(Recorder&& o) noexcept {
  if (this != &o) {
    Recorder old(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

Result<Recorder> Recorder::Open(const std::string& directory, const RecorderOptions& opts) {
  const int64_t queueLen = opts.queueLen > 0 ? opts.queueLen : kDefaultQueueLen;
  const int64_t metaBytes = opts.maxEventMetaBytes > 0 ? opts.maxEventMetaBytes : kDefaultMetaBytes;
  const int64_t steps = opts.maxStepsPerTrace > 0 ? opts.maxStepsPerTrace : kDefaultSteps;
  const int64_t disk = opts.maxDiskBytes > 0 ? opts.maxDiskBytes : kDefaultDiskCap;
  const Millis retention = opts.retention.count() > 0 ? opts.retention : Millis(30 * kDayMs);
  runtime::Clock* clock = opts.clock != nullptr ? opts.clock : &runtime::SystemClock();

  auto st = segmentedStore::openSegmentedStore(directory, steps, metaBytes, disk, *clock);
  if (!st) return Fail(st.error());
  auto set = (*st)->settings(retention);
  if (!set) {
    (void)(*st)->Close();
    return Fail(set.error());
  }
  auto s = std::make_shared<State>(static_cast<size_t>(queueLen));
  s->st = std::move(*st);
  s->queueCap = queueLen;
  s->maxDiskByte = disk;
  s->onChange = opts.onChange;
  s->beforeWrite = opts.beforeWrite;
  s->clock = clock;
  s->closeWait = opts.closeWait;
  s->generation.store(set->generation);
  {
    base::MutexLock l(s->stateMu);
    s->retention = set->retention;
  }
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  s->stopCtx = ctx;
  s->stop = cancel;
  s->self = s;
  s->armTicker();
  s->writer = std::thread([s] { s->run(); });
  return Recorder(std::move(s));
}

Status Recorder::Close() {
  if (!state_) return Ok();
  State& s = *state_;
  if (!s.closed.exchange(true)) s.stop();
  std::chrono::steady_clock::time_point deadline;
  {
    base::MutexLock l(s.closeMu);
    if (!s.closeDeadline) s.closeDeadline = std::chrono::steady_clock::now() + s.closeWait;
    deadline = *s.closeDeadline;
  }
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left > left.zero() ? s.doneCh.WaitFor(left) : s.doneCh.Fired()) {
    {
      base::MutexLock l(s.closeMu);
      if (s.writer.joinable()) s.writer.join();
    }
    return s.st->Close();
  }
  // Fault mended: closing the store here while the writer still runs would
  // free handles under it. Refuse its further writes (they count as lost)
  // and let it close the store when it ends.
  s.st->refuseWrites();
  base::MutexLock l(s.closeMu);
  if (s.writerEnded) return s.st->Close();
  s.writerClosesStore = true;
  return Ok();
}

Status Recorder::Flush(const runtime::Context& ctx) {
  if (!state_ || state_->closed.load()) return Ok();
  State& s = *state_;
  auto sig = std::make_shared<runtime::Signal>();
  auto op = state_->newOp();
  op->kind = opKind::kFlush;
  op->generation = s.generation.load();
  op->flushDone = sig;
  if (auto pushed = s.pushWait(ctx, queueItem(std::move(op))); !pushed) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Ok();
  }
  for (;;) {
    if (sig->WaitFor(std::chrono::milliseconds(20))) return Ok();
    if (s.doneCh.Fired()) return Ok();
    if (auto err = ctx.Err()) return Fail(*err);
  }
}

int64_t Recorder::Generation() const { return state_ ? state_->generation.load() : 0; }

namespace {
// Defaults and clean-up shared by every trace summary that enters the queue:
// caller-supplied texts are reduced to known values or bounded tokens, and
// fields that could carry content (request id, app name) are dropped.
void normalizeTrace(TraceSummary& t, int64_t now) {
  if (t.CreatedMs == 0) t.CreatedMs = now;
  if (t.UpdatedMs == 0) t.UpdatedMs = t.CreatedMs;
  if (t.Kind.empty()) t.Kind = "copy";
  t.Origin = NormalizeOrigin(t.Origin);
  t.EntryType = SanitizeToken(t.EntryType, 32);
  t.HistoryID = SanitizeToken(t.HistoryID, 128);
  t.ParentTraceID = sanitizeTraceRef(t.ParentTraceID);
  t.RequestID.clear();
  t.SourceAppID = sourceAppID(t.SourceAppID);
  t.SourceAppName.clear();
  t.SourceAppPlatform = sanitizeEnum(t.SourceAppPlatform, kPlatformSet);
  t.OSMarker = NormalizeOSMarker(t.OSMarker);
  t.ContentType = NormalizeContentType(t.ContentType);
  t.PrimaryReason = NormalizeReason(t.PrimaryReason);
  t.IncompleteReason = NormalizeReason(t.IncompleteReason);
  if (t.Impact.empty()) t.Impact = "local_only";
}
}  // namespace

void Recorder::UpsertTrace(TraceSummary t) {
  if (!state_ || t.TraceID.empty()) return;
  const int64_t now = state_->now();
  t.TraceID = SanitizeToken(t.TraceID, 128);
  normalizeTrace(t, now);
  if (t.TraceID.empty()) return;
  auto op = state_->newOp();
  op->kind = opKind::kUpsertTrace;
  op->generation = t.Generation;
  op->trace = std::move(t);
  state_->enqueue(std::move(op));
}

std::string Recorder::ResolveHistory(int64_t generation, TraceSummary t) {
  if (!state_) return "";
  std::string ref = HistoryRef(generation, t.HistoryID);
  if (ref.empty()) return "";
  t.Generation = generation;
  t.TraceID = NewID("trc_");
  const int64_t now = state_->now();
  normalizeTrace(t, now);
  auto op = state_->newOp();
  op->kind = opKind::kUpsertTrace;
  op->generation = generation;
  op->ensureHistory = true;
  op->trace = std::move(t);
  state_->enqueue(std::move(op));
  return ref;
}

void Recorder::UpdateTrace(const std::string& ref, const std::function<void(TraceUpdate&)>& fill) {
  if (!state_ || ref.empty() || !fill) return;
  TraceUpdate u;
  fill(u);
  if (u.UpdatedMs == 0) u.UpdatedMs = state_->now();
  u.HistoryID = SanitizeToken(u.HistoryID, 128);
  u.ParentTraceID = sanitizeTraceRef(u.ParentTraceID);
  u.PrimaryReason = NormalizeReason(u.PrimaryReason);
  u.IncompleteReason = NormalizeReason(u.IncompleteReason);
  auto op = state_->newOp();
  op->kind = opKind::kUpdateTrace;
  op->traceUpdate.TraceID = sanitizeTraceRef(ref);
  op->traceUpdate.Update = std::move(u);
  state_->enqueue(std::move(op));
}

void Recorder::AppendStep(const std::string& ref, StepRecord s) {
  if (!state_ || ref.empty()) return;
  if (s.AtMs == 0) s.AtMs = state_->now();
  s.ActorID = SanitizeToken(s.ActorID, 128);
  s.AttemptID = SanitizeToken(s.AttemptID, 128);
  s.OperationID = SanitizeToken(s.OperationID, 128);
  s.ReasonCode = NormalizeReason(s.ReasonCode);
  auto op = state_->newOp();
  op->kind = opKind::kAppendStep;
  op->step.TraceID = sanitizeTraceRef(ref);
  op->step.Step = std::move(s);
  state_->enqueue(std::move(op));
}

void Recorder::UpsertAttempt(const std::string& ref, AttemptRecord a) {
  if (!state_ || ref.empty() || a.AttemptID.empty()) return;
  if (a.StartedMs == 0) a.StartedMs = state_->now();
  a.AttemptID = SanitizeToken(a.AttemptID, 128);
  a.RequestID.clear();
  a.OperationID = SanitizeToken(a.OperationID, 128);
  a.Trigger = sanitizeEnum(a.Trigger, kTriggerSet);
  a.Disposition = SanitizeToken(a.Disposition, 32);
  a.ReasonCode = NormalizeReason(a.ReasonCode);
  a.Targets.clear();
  auto op = state_->newOp();
  op->kind = opKind::kUpsertAttempt;
  op->attempt.TraceID = sanitizeTraceRef(ref);
  op->attempt.Attempt = std::move(a);
  state_->enqueue(std::move(op));
}

void Recorder::UpsertTarget(const std::string& ref, const std::string& attemptID, TargetRecord t) {
  if (!state_ || ref.empty() || attemptID.empty() || t.TargetID.empty()) return;
  if (t.UpdatedMs == 0) t.UpdatedMs = state_->now();
  t.TargetID = SanitizeToken(t.TargetID, 128);
  t.TargetKind = sanitizeEnum(t.TargetKind, kTargetRecordKindSet);
  if (t.TargetKind.empty()) t.TargetKind = "device";
  t.BackendID = SanitizeToken(t.BackendID, 128);
  t.Status = SanitizeToken(t.Status, 32);
  t.ReasonCode = NormalizeReason(t.ReasonCode);
  auto op = state_->newOp();
  op->kind = opKind::kUpsertTarget;
  op->target.AttemptID = SanitizeToken(attemptID, 128);
  op->target.TraceID = sanitizeTraceRef(ref);
  op->target.Target = std::move(t);
  state_->enqueue(std::move(op));
}

std::string Recorder::TraceRef(int64_t generation, const std::string& traceID) const {
  if (!state_) return "";
  return BuildTraceRef("@trace", generation, state_->generation.load(), traceID);
}

std::string Recorder::HistoryRef(int64_t generation, const std::string& historyID) const {
  if (!state_) return "";
  return BuildTraceRef("@history", generation, state_->generation.load(), historyID);
}

kivo::audit::Availability Recorder::Availability(const runtime::Context&) const {
  kivo::audit::Availability a;
  if (!state_) {
    a.Status = "unavailable";
    return a;
  }
  State& s = *state_;
  Millis retention;
  std::optional<GapWindow> pending;
  {
    base::MutexLock l(s.stateMu);
    retention = s.retention;
    a.Degraded = s.degraded;
    a.DroppedCount = s.droppedTotal;
    a.LastErrorReason = s.lastErrorReason;
    pending = s.pendingGap;
  }
  auto stored = s.st->gaps(20);
  if (pending) a.Gaps.push_back(*pending);
  if (stored) a.Gaps.insert(a.Gaps.end(), stored->begin(), stored->end());
  a.Status = (a.Degraded || (!a.Gaps.empty() && a.DroppedCount > 0)) ? "degraded" : "healthy";
  a.QueueDepth = static_cast<int64_t>(s.ch.size());
  a.QueueCapacity = s.queueCap;
  a.RetentionDays = retention.count() / kDayMs;
  auto [bytes, err] = s.st->measureDiskBytes();
  a.DiskBytes = err ? std::max(bytes, s.maxDiskByte) : bytes;
  a.DiskLimitBytes = s.maxDiskByte;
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
  auto page = state_->st->list(q);
  if (!page) return {std::move(r), Fail(page.error())};
  r.Traces = std::move(page->traces);
  r.NextCursor = std::move(page->next_cursor);
  return {std::move(r), Ok()};
}

Result<std::optional<TraceDetail>> Recorder::GetTrace(const runtime::Context&,
                                                      const std::string& traceID) const {
  if (!state_ || traceID.empty()) return std::optional<TraceDetail>();
  return state_->st->detail(traceID);
}

std::optional<std::string> Recorder::FindTraceByHistoryID(const runtime::Context&,
                                                          const std::string& historyID) const {
  if (!state_ || historyID.empty()) return std::nullopt;
  const int64_t g = state_->generation.load();
  auto id = state_->st->findHistory(historyID);
  if (state_->generation.load() != g) return std::nullopt;
  return id;
}

std::pair<int64_t, Status> Recorder::PruneNow(runtime::TimePoint at) {
  if (!state_) return {0, Ok()};
  State& s = *state_;
  int64_t removed = 0;
  const int64_t at_ms = runtime::ToUnixMs(at);
  Status st = s.manage(runtime::Context::Background(), [&s, &removed, at_ms]() -> Status {
    Millis r;
    {
      base::MutexLock l(s.stateMu);
      r = s.retention;
    }
    auto pr = s.st->prune(at_ms, r);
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
  Status st = s.manage(ctx, [&s, &receipt, ctx]() -> Status {
    if (s.beforeWrite) {
      if (auto hs = s.beforeWrite(ctx); !hs) return hs;
    }
    const int64_t g = s.generation.load();
    auto r = s.st->clear(g, s.now());
    if (!r) return Fail(r.error());
    {
      base::MutexLock l(s.stateMu);
      s.generation.store(g + 1);
      s.degraded = false;
      s.lastErrorReason.clear();
      s.droppedTotal = 0;
      s.pendingGap.reset();
      s.writesSincePrune = 0;
      s.pendingIncomplete.clear();
    }
    receipt = std::move(*r);
    if (s.onChange) s.onChange();
    return Ok();
  });
  if (!st) return Fail(st.error());
  return receipt;
}

Status Recorder::SetRetention(const runtime::Context& ctx, int64_t days) {
  if (days != 7 && days != 30 && days != 90) return Fail(kInvalidRetention);
  if (!state_) return Fail(kRecorderClosed);
  State& s = *state_;
  return s.manage(ctx, [&s, days]() -> Status {
    const int64_t cutoff = s.now() - days * kDayMs;
    if (auto st = s.st->setRetention(days, cutoff); !st) return st;
    {
      base::MutexLock l(s.stateMu);
      s.retention = Millis(days * kDayMs);
    }
    if (s.onChange) s.onChange();
    return Ok();
  });
}

Result<std::pair<std::vector<TraceDetail>, std::string>> Recorder::ExportBatch(
    const runtime::Context&, int64_t generation, const ListQuery& q) const {
  if (!state_) return Fail(kRecorderClosed);
  if (generation == 0 || generation != state_->generation.load()) return Fail(kGenerationChanged);
  auto page = state_->st->exportPage(generation, q);
  if (state_->generation.load() != generation) return Fail(kGenerationChanged);
  return page;
}

// ---- performance ----

bool Recorder::RecordPerfSample(const PerfSample& in) {
  if (!state_) return false;
  State& s = *state_;
  if (in.AtMs <= 0 || in.RunID.empty() || in.Seq == 0 || in.Entries.size() > 1024) {
    return s.rejectPerfMetadata();
  }
  PerfSample c;
  c.Generation = in.Generation;
  c.RunID = SanitizeToken(in.RunID, 64);
  c.BackgroundSessionID = SanitizeToken(in.BackgroundSessionID, 64);
  if (!MatchesRunID(c.RunID)) return s.rejectPerfMetadata();
  if (!c.BackgroundSessionID.empty() && !MatchesRunID(c.BackgroundSessionID)) {
    return s.rejectPerfMetadata();
  }
  c.Kind = sanitizeEnum(in.Kind, kSampleKinds);
  std::vector<PerfEntry> entries;
  entries.reserve(in.Entries.size());
  for (const auto& e0 : in.Entries) {
    PerfEntry e = e0;
    e.ID = sanitizePerfID(e.ID);
    e.Runtime = sanitizeEnum(e.Runtime, kRuntimes);
    if (!e.MemoryBasis.empty()) e.MemoryBasis = sanitizeEnum(e.MemoryBasis, kMemoryBases);
    e.Name.clear();
    if (e.ID.empty() || e.Runtime.empty()) return s.rejectPerfMetadata();
    if (e.PID < 0) e.PID = 0;
    if (!std::isfinite(e.CPUPercent) || e.CPUPercent < 0) {
      e.CPUPercent = 0;
      e.CPUValid = false;
    }
    entries.push_back(std::move(e));
  }
  auto json = EncodePerfEntries(entries);
  if (!json || json->size() > kMaxPerfEntriesBytes) return s.rejectPerfMetadata();
  auto op = state_->newOp();
  op->kind = opKind::kPerfSample;
  op->generation = in.Generation;
  op->perfSample.Sample = c;
  op->perfSample.Sample.Seq = in.Seq;
  op->perfSample.Sample.AtMs = in.AtMs;
  op->perfSample.Sample.ElapsedNs = std::max<int64_t>(0, in.ElapsedNs);
  op->perfSample.Sample.GoElapsedNs = std::max<int64_t>(0, in.GoElapsedNs);
  if (op->perfSample.Sample.Kind.empty()) op->perfSample.Sample.Kind = "tick";
  op->perfSample.Sample.GUIAbsent = in.GUIAbsent;
  op->perfSample.entriesJSON = std::move(*json);
  return s.enqueue(std::move(op));
}

bool Recorder::RecordPerfSession(const PerfSession& in) {
  if (!state_) return false;
  State& s = *state_;
  if (in.SessionID.empty() || in.RunID.empty() || in.StartedAtMs <= 0) return s.rejectPerfMetadata();
  PerfSession c = in;
  c.SessionID = SanitizeToken(in.SessionID, 64);
  c.RunID = SanitizeToken(in.RunID, 64);
  if (!MatchesRunID(c.SessionID) || !MatchesRunID(c.RunID)) {
    return s.rejectPerfMetadata();
  }
  c.Status = sanitizeEnum(in.Status, kSessionStatuses);
  if (c.Status.empty()) return s.rejectPerfMetadata();
  if (c.Status == "active") {
    c.EndedAtMs = 0;
    c.DurationMs = 0;
    c.EndedElapsedNs = 0;
  } else {
    c.EndedAtMs = std::max(c.EndedAtMs, c.StartedAtMs);
    c.DurationMs = std::max<int64_t>(0, c.DurationMs);
  }
  c.StartedElapsedNs = std::max<int64_t>(0, c.StartedElapsedNs);
  c.EndedElapsedNs = std::max<int64_t>(0, c.EndedElapsedNs);
  auto op = state_->newOp();
  op->kind = opKind::kPerfSession;
  op->generation = in.Generation;
  op->perfSession = std::move(c);
  return s.enqueue(std::move(op));
}

Result<Recorder::PerfSamplesPage> Recorder::QueryPerfSamples(const runtime::Context&,
                                                             int64_t sinceMs, int64_t untilMs,
                                                             const std::string& cursor,
                                                             int64_t limit) const {
  if (!state_) return Fail(kInvalidPerfSampleQuery);
  auto p = state_->st->queryPerfSamples(sinceMs, untilMs, cursor, limit);
  if (!p) return Fail(p.error());
  return PerfSamplesPage{std::move(p->samples), std::move(p->next_cursor)};
}

Result<std::optional<PerfSample>> Recorder::QueryPerfSampleBefore(const runtime::Context&,
                                                                  int64_t beforeMs) const {
  if (!state_) return Fail(kInvalidPerfBaselineQuery);
  return state_->st->queryPerfSampleBefore(beforeMs);
}

Result<std::optional<PerfSample>> Recorder::QueryPerfRunSampleBeforeElapsed(
    const runtime::Context&, const std::string& runID, int64_t elapsedNs, bool bootClock) const {
  if (!state_) return Fail(kInvalidPerfRunBaselineQuery);
  return state_->st->queryPerfRunSampleBeforeElapsed(runID, elapsedNs, bootClock);
}

Result<std::vector<PerfSession>> Recorder::QueryPerfSessions(const runtime::Context&,
                                                             int64_t sinceMs, int64_t untilMs,
                                                             int64_t limit) const {
  if (!state_) return Fail(kInvalidPerfSessionQuery);
  return state_->st->queryPerfSessions(sinceMs, untilMs, limit);
}

// ---- writeOp ----

const std::string& writeOp::TraceRef() const {
  static const std::string empty;
  switch (kind) {
    case opKind::kUpsertTrace: return trace.TraceID;
    case opKind::kUpdateTrace: return traceUpdate.TraceID;
    case opKind::kAppendStep: return step.TraceID;
    case opKind::kUpsertAttempt: return attempt.TraceID;
    case opKind::kUpsertTarget: return target.TraceID;
    case opKind::kIncompleteMark: return traceID;
    default: return empty;
  }
}

}  // namespace kivo::audit
