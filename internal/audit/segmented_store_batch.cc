// Batch writes: a batch of queued operations becomes SQLite transactions on
// the right audit files. Each operation goes to the file that holds its
// trace; new traces, gap records and performance rows go to the current day
// segment, which is opened anew when the UTC day changes or it fills up.
// Every write connection gets a page ceiling and a disk-space check first.
#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <optional>

#include "internal/audit/files.h"
#include "internal/audit/segmented_store.h"
#include "internal/sqlite/txn.h"

namespace kivo::audit {

namespace {

int64_t UtcDay(int64_t ms) {
  int64_t d = ms / kDayMs;
  if (ms % kDayMs < 0) --d;
  return d;
}

bool IsFresh(OpKind k) {
  return k == OpKind::kUpsertTrace || k == OpKind::kGapRecord || k == OpKind::kPerfSample ||
         k == OpKind::kPerfSession;
}

// The routing id of an operation (a trace id or reference), if it has one.
const std::string* RoutingID(const WriteOp& op) {
  switch (op.kind) {
    case OpKind::kUpsertTrace: return &op.trace.TraceID;
    case OpKind::kUpdateTrace: return &op.trace_update.trace_ref;
    case OpKind::kAppendStep: return &op.step.trace_ref;
    case OpKind::kUpsertAttempt: return &op.attempt.trace_ref;
    case OpKind::kUpsertTarget: return &op.target.trace_ref;
    case OpKind::kIncompleteMark: return &op.trace_id;
    default: return nullptr;
  }
}

// Rewrites a field that is a trace reference with a non-zero generation.
Status RewriteRef(ReaderList& readers, int64_t generation, std::string& field) {
  if (field.empty()) return Ok();
  ParsedTraceRef p = ParseTraceRef(field);
  if (p.prefix.empty() || p.generation == 0) return Ok();
  auto r = ResolveReference(readers, generation, field);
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

Status NormalizeSegmentOp(ReaderList& readers, WriteOp& op, const std::string& resolved) {
  switch (op.kind) {
    case OpKind::kUpsertTrace:
      return RewriteRef(readers, op.generation, op.trace.ParentTraceID);
    case OpKind::kUpdateTrace:
      op.trace_update.trace_ref = resolved;
      return RewriteRef(readers, op.generation, op.trace_update.update.ParentTraceID);
    case OpKind::kAppendStep:
      op.step.trace_ref = resolved;
      if (op.step.record.Meta) {
        if (auto st = RewriteRef(readers, op.generation, op.step.record.Meta->ParentTraceID); !st) {
          return st;
        }
        return RewriteRef(readers, op.generation, op.step.record.Meta->ChildTraceID);
      }
      return Ok();
    case OpKind::kUpsertAttempt: op.attempt.trace_ref = resolved; return Ok();
    case OpKind::kUpsertTarget: op.target.trace_ref = resolved; return Ok();
    case OpKind::kIncompleteMark: op.trace_id = resolved; return Ok();
    default: return Ok();
  }
}

bool NamesHistory(const std::string& ref) { return ref.starts_with("@history:"); }

// Whether routing or normalising `op` looks a trace up by its history id:
// a history upsert, or a history reference in one of its trace fields.
bool LooksUpHistory(const WriteOp& op) {
  if (op.kind == OpKind::kUpsertTrace && op.ensure_history) return true;
  if (const std::string* rid = RoutingID(op); rid != nullptr && NamesHistory(*rid)) return true;
  switch (op.kind) {
    case OpKind::kUpsertTrace: return NamesHistory(op.trace.ParentTraceID);
    case OpKind::kUpdateTrace: return NamesHistory(op.trace_update.update.ParentTraceID);
    case OpKind::kAppendStep:
      return op.step.record.Meta &&
             (NamesHistory(op.step.record.Meta->ParentTraceID) || NamesHistory(op.step.record.Meta->ChildTraceID));
    default: return false;
  }
}

using LocatedMap = std::unordered_map<std::string, SegmentFile*, TextHash, std::equal_to<>>;
using IDSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Finds, with one query per file, which file holds each trace named by a
// plain id in `ops`: the latest file first, as ResolveReference looks, so
// the same file wins. Found ids go to `located`; ids no file holds go to
// `absent`. One query per file and batch instead of one per file and
// operation: most operations of a batch name traces that are new or were
// written by the batch before.
Status LocateBatch(ReaderList& readers, int64_t generation, std::span<WriteOp* const> ops,
                   LocatedMap& located, IDSet& absent) {
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> seen;
  for (const WriteOp* p : ops) {
    const WriteOp& op = *p;
    if (op.generation != generation) continue;
    const std::string* rid = RoutingID(op);
    if (rid == nullptr) continue;
    std::string_view plain = PlainTraceID(*rid, generation);
    if (!plain.empty() && seen.insert(plain).second) ids.emplace_back(plain);
  }
  if (ids.empty()) return Ok();
  std::unordered_set<std::string> pending(ids.begin(), ids.end());
  for (auto it = readers.rbegin(); it != readers.rend() && !pending.empty(); ++it) {
    // One query per file for all the ids still unplaced (a batch of new
    // traces asks every file), on the file's write connection: the batch
    // writes through it and nothing else writes the file, so its page cache
    // is still valid, whereas a read connection drops its cache after every
    // commit and reads the index pages again.
    std::string sql = "SELECT trace_id FROM audit_traces WHERE generation = ?1 AND trace_id IN (";
    std::vector<const std::string*> args;
    for (const std::string& id : pending) {
      sql += args.empty() ? "?" : ", ?";
      sql += std::to_string(args.size() + 2);
      args.push_back(&id);
    }
    sql += ")";
    sqlite::Conn* c = it->tx;
    sqlite::Pool::Lease lease;
    if (c == nullptr) {
      auto l = it->file->write_pool().Acquire();
      if (!l) return Fail(l.error());
      lease = std::move(*l);
      c = lease.get();
    }
    auto st = c->Prepare(sql);
    if (!st) return Fail(st.error());
    st->Bind(1, generation);
    for (size_t i = 0; i < args.size(); ++i) st->BindInPlace(static_cast<int>(i + 2), *args[i]);
    std::vector<std::string> found;
    Status rows = st->ForEach([&](const sqlite::Row& row) { found.push_back(row.Text(0)); });
    if (!rows) return Fail(rows.error());
    *st = sqlite::Stmt();  // releases the bound ids before `pending` changes
    for (std::string& id : found) {
      if (pending.erase(id) > 0) located.emplace(std::move(id), it->file);
    }
  }
  absent.insert(pending.begin(), pending.end());
  return Ok();
}

}  // namespace

Result<HistoryHit> FindHistorySegment(ReaderList& readers, int64_t generation,
                                  const std::string& history_id) {
  HistoryHit best;
  bool found = false;
  for (auto& r : readers) {
    auto c = r.Connection();
    if (!c) return Fail(c.error());
    auto st = (*c)->Prepare(
        "SELECT trace_id, created_ms FROM audit_traces WHERE history_id = ?1 AND history_id <> '' "
        "AND generation = ?2 ORDER BY created_ms ASC, trace_id ASC LIMIT 1");
    if (!st) return Fail(st.error());
    st->BindAll(history_id, generation);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) continue;
    TraceKey k{st->Text(0), st->Int(1)};
    if (!found || CompareTraceKeys(k, TraceKey{best.id, best.created}) < 0) {
      best = HistoryHit{r.file, k.id, k.created};
      found = true;
    }
  }
  return best;
}

Result<ResolvedRef> ResolveReference(ReaderList& readers, int64_t generation,
                                            const std::string& ref) {
  if (ref.empty()) return ResolvedRef{};
  ParsedTraceRef p = ParseTraceRef(ref);
  if (p.generation != 0 && p.generation != generation) return ResolvedRef{};
  if (p.prefix == "@history") {
    auto h = FindHistorySegment(readers, generation, p.id);
    if (!h) return Fail(h.error());
    return ResolvedRef{h->id, h->file};
  }
  std::string id = p.generation != 0 ? p.id : ref;
  for (auto it = readers.rbegin(); it != readers.rend(); ++it) {
    auto c = it->Connection();
    if (!c) return Fail(c.error());
    auto held = (*c)->QueryInt(
        "SELECT EXISTS (SELECT 1 FROM audit_traces WHERE trace_id = ?1 AND generation = ?2)",
        {id, generation});
    if (!held) return Fail(held.error());
    if (*held != 0) return ResolvedRef{id, it->file};
  }
  return ResolvedRef{id, nullptr};
}

// The write state of one batch.
struct SegmentBatch {
  SegmentedStore& s;
  ReaderList& readers;
  SegmentFile* fresh = nullptr;
  SegmentFile* current = nullptr;
  sqlite::Pool::Lease conn;
  std::optional<sqlite::Txn> tx;
  PendingTraceRows rows;  // of the open transaction

  // Only ApplyBatch makes a SegmentBatch, with the store's lock held.
  Status begin(SegmentFile& f) {
    s.mu_.AssertHeld();
    auto c = s.ReserveWrite(f);
    if (!c) return Fail(c.error());
    conn = std::move(*c);
    auto t = sqlite::Txn::Begin(*conn, sqlite::Txn::kWrite);
    if (!t) return Fail(t.error());
    tx.emplace(std::move(*t));
    rows.clear();
    current = &f;
    for (auto& r : readers) {
      if (r.file == &f) {
        r.tx = conn.get();
        break;
      }
    }
    return Ok();
  }

  // Writes the trace updates waiting in the open transaction, before a
  // lookup by history id, which reads what they may set.
  Status settleUpdates() {
    if (!tx || rows.empty()) return Ok();
    return current->WritePendingUpdates(*conn, rows);
  }

  Status commit() {
    if (!tx) return Ok();
    for (auto& r : readers) {
      if (r.tx == conn.get()) r.tx = nullptr;
    }
    Status st = current->WritePendingRows(*conn, rows);
    if (st) st = tx->Commit();
    tx.reset();  // rolls back when the commit failed
    conn.Release();
    current = nullptr;
    return st;
  }

  void rollback() {
    for (auto& r : readers) {
      if (conn && r.tx == conn.get()) r.tx = nullptr;
    }
    tx.reset();
    rows.clear();
    conn.Release();
    current = nullptr;
  }
};

BatchResult SegmentedStore::ApplyBatch(std::vector<WriteOp>& ops) {
  std::vector<WriteOp*> p;
  p.reserve(ops.size());
  for (WriteOp& op : ops) p.push_back(&op);
  return ApplyBatch(std::span<WriteOp* const>(p));
}

BatchResult SegmentedStore::ApplyBatch(std::span<WriteOp* const> ops) {
  base::WriterLock l(mu_);
  if (refuse_writes_.load()) return BatchResult{0, Error::Of(kStoreClosed)};
  if (auto st = CheckOpen(); !st) return BatchResult{0, st.error()};
  ReaderList readers = BuildReaders();
  SegmentBatch b{*this, readers};
  size_t handled = 0;
  auto fail = [&](const Error& e) {
    b.rollback();
    return BatchResult{handled, e};
  };
  const int64_t now = clock_.NowMs();
  // Trace ids already located in this batch. A trace never moves between
  // files, so a hit stays true for the rest of the batch (unless a file is
  // retired, which clears it). An id in `absent` was in no file when the
  // batch began and has not been written by it since: an upsert of it
  // enters `located`, which is looked at first.
  LocatedMap located;
  IDSet absent;
  if (auto st = LocateBatch(readers, generation_, ops, located, absent); !st) return fail(st.error());
  for (size_t i = 0; i < ops.size(); ++i) {
    WriteOp& in = *ops[i];
    if (in.generation != generation_ || in.kind == OpKind::kFlush) continue;

    // Routing.
    if (LooksUpHistory(in)) {
      if (auto st = b.settleUpdates(); !st) return fail(st.error());
    }
    if (in.kind == OpKind::kUpsertTrace && in.ensure_history) {
      auto h = FindHistorySegment(readers, in.generation, in.trace.HistoryID);
      if (!h) return fail(h.error());
      if (!h->id.empty()) continue;
    }
    SegmentFile* dest = nullptr;
    std::string resolved;
    if (const std::string* rid = RoutingID(in)) {
      std::string_view plain = PlainTraceID(*rid, in.generation);
      if (auto hit = plain.empty() ? located.end() : located.find(plain); hit != located.end()) {
        dest = hit->second;
        resolved = hit->first;
      } else if (!plain.empty() && absent.contains(plain)) {
        resolved = std::string(plain);
      } else {
        auto r = ResolveReference(readers, in.generation, *rid);
        if (!r) return fail(r.error());
        dest = r->file;
        resolved = r->id;
      }
    }
    if (dest == nullptr && IsFresh(in.kind)) {
      if (b.fresh == nullptr) {
        // Reusing the latest segment has no side effect, so the open
        // transaction need not be committed first (a commit costs a sync).
        auto reuse = ReuseLatestSegment(now);
        if (!reuse) return fail(reuse.error());
        if (*reuse) b.fresh = segments_.back().file.get();
      }
      if (b.fresh == nullptr) {
        if (auto st = b.commit(); !st) return fail(st.error());
        handled = i;
        // Choosing may retire segments: no reader may hold their connections.
        readers.clear();
        auto w = WritableSegment(now);
        readers = BuildReaders();
        // Choosing may also have retired files that entries point at.
        located.clear();
        if (!w) return fail(w.error());
        b.fresh = *w;
      }
      dest = b.fresh;
    }
    if (dest == nullptr) continue;

    if (auto st = NormalizeSegmentOp(readers, in, resolved); !st) return fail(st.error());
    if (dest != b.current) {
      if (auto st = b.commit(); !st) return fail(st.error());
      handled = i;
      if (auto st = b.begin(*dest); !st) return fail(st.error());
    }
    if (auto st = dest->Apply(*b.conn, in, &b.rows); !st) return fail(st.error());
    if (in.kind == OpKind::kUpsertTrace) {
      located.try_emplace(in.trace.TraceID, dest);
    } else if (!resolved.empty()) {
      located.try_emplace(std::move(resolved), dest);
    }
  }
  if (auto st = b.commit(); !st) return fail(st.error());
  return BatchResult{ops.size(), std::nullopt};
}

Result<sqlite::Pool::Lease> SegmentedStore::ReserveWrite(SegmentFile& f) {
  auto leased = f.write_pool().Acquire();
  if (!leased) return Fail(leased.error());
  sqlite::Pool::Lease c = std::move(*leased);
  const bool catalog = IsCatalog(&f);
  // Plain pragma statements stay prepared; their table-valued forms
  // compile a statement of their own on every run.
  int64_t P = 0, N = 0, set = 0;
  for (auto [sql, out] : {std::pair{"PRAGMA page_size", &P}, std::pair{"PRAGMA page_count", &N},
                          std::pair{"PRAGMA max_page_count", &set}}) {
    auto v = c->QueryInt(sql);
    if (!v) return Fail(v.error());
    *out = *v;
  }
  if (P <= 0) P = 4096;
  const int64_t C =
      std::max<int64_t>(N, catalog ? kCatalogReserve / (4 * P) : SegmentCeiling(max_disk_bytes_) / P);
  // The connection keeps its ceiling: it is set again only when it moves.
  if (set != C) {
    auto got = c->QueryInt("PRAGMA max_page_count = " + std::to_string(C));
    if (!got) return Fail(got.error());
    if (*got != C) {
      return Fail(Error::New("could not set audit segment page ceiling to " + std::to_string(C)));
    }
  }
  const int64_t frames = C + 65536 / (P + 24) + 1;
  const int64_t W = frames * (P + 24) + (frames / 4000 + 1) * 32768;
  const int64_t L = max_disk_bytes_ - (catalog ? 0 : kCatalogReserve);
  auto projection = [&](int64_t k) -> Result<int64_t> {
    auto [used, err] = MeasureDiskBytes();
    if (err) return Fail(*err);
    auto own = AuditFileBytes(f.path());
    if (!own) return Fail(own.error());
    return used + std::max<int64_t>(0, P * k - *own);
  };
  auto pc = projection(C);
  if (!pc) return Fail(pc.error());
  if (W + *pc + 32 <= L) return c;
  auto pn = projection(N);
  if (!pn) return Fail(pn.error());
  if (*pn > L) return Fail(kDiskCapacity);
  if (auto st = CheckpointSegment(c); !st) {
    return Fail(JoinErrors(Error::Of(kDiskCapacity), st.error()));
  }
  auto again = projection(C);
  if (!again) return Fail(again.error());
  if (W + *again + 32 <= L) return c;
  return Fail(kDiskCapacity);
}

Result<bool> SegmentedStore::ReuseLatestSegment(int64_t now_ms) {
  if (segments_.empty()) return false;
  AuditSegment& latest = segments_.back();
  if (UtcDay(latest.created_ms) != UtcDay(now_ms)) return false;
  const int64_t threshold = ReuseThreshold(max_disk_bytes_);
  if (latest.file->DiskBytes() < threshold) return true;
  // The files on disk include the write-ahead log, which autocheckpoints
  // keep bounded but never shrink: the size that decides is that of the
  // database itself. Truncating the log here instead would cost two syncs
  // on every batch once a segment nears the threshold; the disk cap counts
  // the log on its own (ReserveWrite checkpoints when the cap needs it).
  auto c = latest.file->read_pool().Acquire();
  if (!c) return Fail(c.error());
  auto bytes = (*c)->QueryInt("SELECT page_size * page_count FROM pragma_page_size(), pragma_page_count()");
  if (!bytes) return Fail(bytes.error());
  return *bytes < threshold;
}

// Making room retires the oldest segments, but never the latest one (the
// writer is filling it), and nothing at all when retiring every other
// segment could not make room: with a cap smaller than one segment,
// retiring "oldest first until it fits" would wipe the whole trail and then
// fail anyway. Instead the write fails with the disk-capacity error and the
// recorder records the loss.
Result<SegmentFile*> SegmentedStore::WritableSegment(int64_t now_ms) {
  auto reuse = ReuseLatestSegment(now_ms);
  if (!reuse) return Fail(reuse.error());
  if (*reuse) return segments_.back().file.get();
  const int64_t need = 2 * SegmentCeiling(max_disk_bytes_) + kCatalogReserve;
  for (;;) {
    auto [used, err] = MeasureDiskBytes();
    if (err) return Fail(*err);
    const bool room = max_disk_bytes_ >= used + need;
    if (segments_.size() < kMaxSegments && room) {
      auto s = CreateSegment(now_ms);
      if (!s) return Fail(s.error());
      return (*s)->file.get();
    }
    if (segments_.size() < 2) return Fail(kDiskCapacity);
    if (!room) {
      int64_t retirable = 0;
      for (size_t i = 0; i + 1 < segments_.size(); ++i) retirable += segments_[i].file->DiskBytes();
      if (max_disk_bytes_ < used - retirable + need) return Fail(kDiskCapacity);
    }
    if (auto st = RetireSegments({segments_.front().id}); !st) return Fail(st.error());
  }
}

}  // namespace kivo::audit
