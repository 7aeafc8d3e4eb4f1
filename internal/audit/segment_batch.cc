// Batch writes: a batch of queued operations becomes SQLite transactions on
// the right audit files. Each operation goes to the file that holds its
// trace; new traces, gap records and performance rows go to the current day
// segment, which is opened anew when the UTC day changes or it fills up.
// Every write connection gets a page ceiling and a disk-space check first.
#include <algorithm>
#include <unordered_map>

#include "internal/audit/files.h"
#include "internal/audit/segmented_store.h"

namespace kivo::audit {

namespace {

int64_t UtcDay(int64_t ms) {
  int64_t d = ms / kDayMs;
  if (ms % kDayMs < 0) --d;
  return d;
}

bool IsFresh(opKind k) {
  return k == opKind::kUpsertTrace || k == opKind::kGapRecord || k == opKind::kPerfSample ||
         k == opKind::kPerfSession;
}

// The routing id of an operation (a trace id or reference), if it has one.
const std::string* RoutingID(const writeOp& op) {
  switch (op.kind) {
    case opKind::kUpsertTrace: return &op.trace.TraceID;
    case opKind::kUpdateTrace: return &op.traceUpdate.TraceID;
    case opKind::kAppendStep: return &op.step.TraceID;
    case opKind::kUpsertAttempt: return &op.attempt.TraceID;
    case opKind::kUpsertTarget: return &op.target.TraceID;
    case opKind::kIncompleteMark: return &op.traceID;
    default: return nullptr;
  }
}

// Rewrites a field that is a trace reference with a non-zero generation.
Status RewriteRef(readerList& readers, int64_t generation, std::string& field) {
  if (field.empty()) return Ok();
  ParsedTraceRef p = parseTraceRef(field);
  if (p.prefix.empty() || p.generation == 0) return Ok();
  auto r = resolveSegmentReference(readers, generation, field);
  if (!r) return Fail(r.error());
  field = r->id;
  return Ok();
}

// The trace id a routing id names directly (a plain id, or a "@trace"
// reference of this generation); empty for history references and others.
std::string_view PlainTraceID(const std::string& rid, int64_t generation) {
  if (rid.empty()) return {};
  if (rid[0] != '@') return rid;
  if (rid.rfind("@trace:", 0) != 0) return {};
  std::string_view rest = std::string_view(rid).substr(7);
  size_t c = rest.find(':');
  if (c == std::string_view::npos || rest.substr(0, c) != std::to_string(generation)) return {};
  return rest.substr(c + 1);
}

Status normalizeSegmentOp(readerList& readers, writeOp& op, const std::string& resolved) {
  switch (op.kind) {
    case opKind::kUpsertTrace:
      return RewriteRef(readers, op.generation, op.trace.ParentTraceID);
    case opKind::kUpdateTrace:
      op.traceUpdate.TraceID = resolved;
      return RewriteRef(readers, op.generation, op.traceUpdate.Update.ParentTraceID);
    case opKind::kAppendStep:
      op.step.TraceID = resolved;
      if (op.step.Step.Meta) {
        if (auto st = RewriteRef(readers, op.generation, op.step.Step.Meta->ParentTraceID); !st) {
          return st;
        }
        return RewriteRef(readers, op.generation, op.step.Step.Meta->ChildTraceID);
      }
      return Ok();
    case opKind::kUpsertAttempt: op.attempt.TraceID = resolved; return Ok();
    case opKind::kUpsertTarget: op.target.TraceID = resolved; return Ok();
    case opKind::kIncompleteMark: op.traceID = resolved; return Ok();
    default: return Ok();
  }
}

}  // namespace

Result<historyHit> historySegment(readerList& readers, int64_t generation,
                                  const std::string& history_id) {
  historyHit best;
  bool found = false;
  for (auto& r : readers) {
    auto c = r.conn();
    if (!c) return Fail(c.error());
    auto st = (*c)->Prepare(
        "SELECT trace_id, created_ms FROM audit_traces WHERE history_id = ?1 AND history_id <> '' "
        "AND generation = ?2 ORDER BY created_ms ASC, trace_id ASC LIMIT 1");
    if (!st) return Fail(st.error());
    st->BindAll(history_id, generation);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) continue;
    segmentTraceKey k{st->Text(0), st->Int(1)};
    if (!found || compareSegmentTraceKeys(k, segmentTraceKey{best.id, best.created}) < 0) {
      best = historyHit{r.file, k.id, k.created};
      found = true;
    }
  }
  return best;
}

Result<resolvedRef> resolveSegmentReference(readerList& readers, int64_t generation,
                                            const std::string& ref) {
  if (ref.empty()) return resolvedRef{};
  ParsedTraceRef p = parseTraceRef(ref);
  if (p.generation != 0 && p.generation != generation) return resolvedRef{};
  if (p.prefix == "@history") {
    auto h = historySegment(readers, generation, p.id);
    if (!h) return Fail(h.error());
    return resolvedRef{h->id, h->file};
  }
  std::string id = p.generation != 0 ? p.id : ref;
  for (auto it = readers.rbegin(); it != readers.rend(); ++it) {
    auto c = it->conn();
    if (!c) return Fail(c.error());
    auto st = (*c)->Prepare(
        "SELECT EXISTS (SELECT 1 FROM audit_traces WHERE trace_id = ?1 AND generation = ?2)");
    if (!st) return Fail(st.error());
    st->BindAll(id, generation);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (*row && st->Int(0) != 0) return resolvedRef{id, it->file};
  }
  return resolvedRef{id, nullptr};
}

// The write state of one batch.
struct segmentBatch {
  segmentedStore& s;
  readerList& readers;
  store* fresh = nullptr;
  store* current = nullptr;
  sql::Pool::Lease conn;
  bool in_tx = false;

  // Only applyBatch makes a segmentBatch, with the store's lock held.
  Status begin(store& f) {
    s.mu_.AssertHeld();
    auto c = s.reserveSegmentWrite(f);
    if (!c) return Fail(c.error());
    conn = std::move(*c);
    if (auto st = BeginTx(*conn); !st) return st;
    in_tx = true;
    current = &f;
    for (auto& r : readers) {
      if (r.file == &f) {
        r.tx = conn.get();
        break;
      }
    }
    return Ok();
  }

  Status commit() {
    if (!in_tx) return Ok();
    for (auto& r : readers) {
      if (r.tx == conn.get()) r.tx = nullptr;
    }
    Status st = CommitTx(*conn);
    if (!st) RollbackTx(*conn);
    in_tx = false;
    conn.Release();
    current = nullptr;
    return st;
  }

  void rollback() {
    for (auto& r : readers) {
      if (conn && r.tx == conn.get()) r.tx = nullptr;
    }
    if (in_tx && conn) RollbackTx(*conn);
    in_tx = false;
    conn.Release();
    current = nullptr;
  }
};

batchResult segmentedStore::applyBatch(std::vector<writeOp>& ops) {
  base::WriterLock l(mu_);
  if (refuse_writes_.load()) return batchResult{0, Error::Of(kStoreClosed)};
  if (auto st = checkOpen(); !st) return batchResult{0, st.error()};
  readerList readers = buildReaders();
  segmentBatch b{*this, readers};
  size_t handled = 0;
  auto fail = [&](const Error& e) {
    b.rollback();
    return batchResult{handled, e};
  };
  const int64_t now = clock_.NowMs();
  // Trace ids already located in this batch. A trace never moves between
  // files, so a hit stays true for the rest of the batch; misses are not
  // kept, since a later upsert may create the trace.
  std::unordered_map<std::string, store*> located;
  for (size_t i = 0; i < ops.size(); ++i) {
    writeOp& in = ops[i];
    if (in.generation != generation_ || in.kind == opKind::kFlush) continue;

    // Routing.
    if (in.kind == opKind::kUpsertTrace && in.ensureHistory) {
      auto h = historySegment(readers, in.generation, in.trace.HistoryID);
      if (!h) return fail(h.error());
      if (!h->id.empty()) continue;
    }
    store* dest = nullptr;
    std::string resolved;
    if (const std::string* rid = RoutingID(in)) {
      std::string_view plain = PlainTraceID(*rid, in.generation);
      if (auto hit = plain.empty() ? located.end() : located.find(std::string(plain));
          hit != located.end()) {
        dest = hit->second;
        resolved = hit->first;
      } else {
        auto r = resolveSegmentReference(readers, in.generation, *rid);
        if (!r) return fail(r.error());
        dest = r->file;
        resolved = r->id;
      }
    }
    if (dest == nullptr && IsFresh(in.kind)) {
      if (b.fresh == nullptr && canReuseLatestAsIs(now)) {
        // The latest segment is reused without any side effect, so the open
        // transaction need not be committed first (a commit costs a sync).
        b.fresh = segments_.back().file.get();
      }
      if (b.fresh == nullptr) {
        if (auto st = b.commit(); !st) return fail(st.error());
        handled = i;
        // Choosing may retire segments: no reader may hold their connections.
        readers.clear();
        auto w = writableSegment(now);
        readers = buildReaders();
        if (!w) return fail(w.error());
        b.fresh = *w;
      }
      dest = b.fresh;
    }
    if (dest == nullptr) continue;

    if (auto st = normalizeSegmentOp(readers, in, resolved); !st) return fail(st.error());
    if (dest != b.current) {
      if (auto st = b.commit(); !st) return fail(st.error());
      handled = i;
      if (auto st = b.begin(*dest); !st) return fail(st.error());
    }
    if (auto st = dest->applyOpTx(*b.conn, in); !st) return fail(st.error());
    if (in.kind == opKind::kUpsertTrace) {
      located.emplace(in.trace.TraceID, dest);
    } else if (!resolved.empty()) {
      located.emplace(resolved, dest);
    }
  }
  if (auto st = b.commit(); !st) return fail(st.error());
  return batchResult{ops.size(), std::nullopt};
}

Result<sql::Pool::Lease> segmentedStore::reserveSegmentWrite(store& f) {
  auto leased = f.writeDB().Acquire();
  if (!leased) return Fail(leased.error());
  sql::Pool::Lease c = std::move(*leased);
  const bool catalog = isCatalog(&f);
  int64_t P = 0, N = 0;
  {
    auto st = c->Prepare("SELECT page_size, page_count FROM pragma_page_size(), pragma_page_count()");
    if (!st) return Fail(st.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(sql::kNoRows);
    P = st->Int(0);
    N = st->Int(1);
  }
  if (P <= 0) P = 4096;
  const int64_t C =
      std::max<int64_t>(N, catalog ? kCatalogReserve / (4 * P) : segmentCeiling(maxDiskByte_) / P);
  {
    auto got = c->QueryInt("PRAGMA max_page_count = " + std::to_string(C));
    if (!got) return Fail(got.error());
    if (*got != C) {
      return Fail(Error::New("could not set audit segment page ceiling to " + std::to_string(C)));
    }
  }
  if (auto st = c->Exec("PRAGMA cache_spill = OFF"); !st) return Fail(st.error());
  if (auto st = c->Exec("PRAGMA temp_store = MEMORY"); !st) return Fail(st.error());
  const int64_t frames = C + 65536 / (P + 24) + 1;
  const int64_t W = frames * (P + 24) + (frames / 4000 + 1) * 32768;
  const int64_t L = maxDiskByte_ - (catalog ? 0 : kCatalogReserve);
  auto projection = [&](int64_t k) -> Result<int64_t> {
    auto [used, err] = measureDiskBytes();
    if (err) return Fail(*err);
    auto own = auditFileBytes(f.path());
    if (!own) return Fail(own.error());
    return used + std::max<int64_t>(0, P * k - *own);
  };
  auto pc = projection(C);
  if (!pc) return Fail(pc.error());
  if (W + *pc + 32 <= L) return c;
  auto pn = projection(N);
  if (!pn) return Fail(pn.error());
  if (*pn > L) return Fail(kDiskCapacity);
  if (auto st = checkpointSegment(c); !st) {
    return Fail(sql::JoinErrors(Error::Of(kDiskCapacity), st.error()));
  }
  auto again = projection(C);
  if (!again) return Fail(again.error());
  if (W + *again + 32 <= L) return c;
  return Fail(kDiskCapacity);
}

bool segmentedStore::canReuseLatestAsIs(int64_t now_ms) {
  if (segments_.empty()) return false;
  const auditSegment& latest = segments_.back();
  return UtcDay(latest.createdMs) == UtcDay(now_ms) &&
         latest.file->diskBytes() < reuseThreshold(maxDiskByte_);
}

Result<bool> segmentedStore::reuseLatestSegment(int64_t now_ms) {
  if (segments_.empty()) return false;
  auditSegment& latest = segments_.back();
  if (UtcDay(latest.createdMs) != UtcDay(now_ms)) return false;
  const int64_t threshold = reuseThreshold(maxDiskByte_);
  if (latest.file->diskBytes() < threshold) return true;
  {
    auto c = latest.file->readDB().Acquire();
    if (!c) return Fail(c.error());
    auto st = (*c)->Prepare(
        "SELECT page_size * page_count FROM pragma_page_size(), pragma_page_count()");
    if (!st) return Fail(st.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row || st->Int(0) >= threshold) return false;
  }
  auto w = reserveSegmentWrite(*latest.file);
  if (!w) return Fail(w.error());
  if (auto st = checkpointSegment(*w); !st) {
    return Fail(sql::JoinErrors(Error::Of(kDiskCapacity), st.error()));
  }
  return true;
}

// Fault mended here: retiring "oldest first" until a new segment fits would,
// with a cap smaller than one segment, retire every segment (wiping the
// trail) and then fail anyway. The latest segment — the one the writer is
// filling — is never retired to make room, and nothing is retired at all
// when retiring every other segment could not make room: the write fails
// with the disk-capacity error and the recorder records the loss.
Result<store*> segmentedStore::writableSegment(int64_t now_ms) {
  auto reuse = reuseLatestSegment(now_ms);
  if (!reuse) return Fail(reuse.error());
  if (*reuse) return segments_.back().file.get();
  const int64_t need = 2 * segmentCeiling(maxDiskByte_) + kCatalogReserve;
  for (;;) {
    auto [used, err] = measureDiskBytes();
    if (err) return Fail(*err);
    const bool room = maxDiskByte_ >= used + need;
    if (segments_.size() < kMaxSegments && room) {
      auto s = createSegment(now_ms);
      if (!s) return Fail(s.error());
      return (*s)->file.get();
    }
    if (segments_.size() < 2) return Fail(kDiskCapacity);
    if (!room) {
      int64_t retirable = 0;
      for (size_t i = 0; i + 1 < segments_.size(); ++i) retirable += segments_[i].file->diskBytes();
      if (maxDiskByte_ < used - retirable + need) return Fail(kDiskCapacity);
    }
    if (auto st = retireSegments({segments_.front().id}); !st) return Fail(st.error());
  }
}

}  // namespace kivo::audit
