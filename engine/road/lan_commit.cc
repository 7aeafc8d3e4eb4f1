// A LAN direct transfer that arrived whole becomes one received history
// item: the pipeline, then under the commit gate the item with its
// de-duplication row, the audit record, enrichment and the observers.
#include "engine/engine.h"
#include "engine/road/road.h"
#include "engine/road/road_internal.h"

namespace kivo::engine::road {

namespace {

// LANCommittedBefore looks up these same three fields and the stored row carries them. They must
// stay equal, or repeats go unseen and a rollback misses the row.
DedupKey LANKey(const LANReceipt& r) { return DedupKey{r.peer, r.transfer, std::string(kLANDedupView)}; }

// An empty string means ready, and a receipt without the callback counts as ready. CommitLAN asks
// twice, since the answer can change while it works.
std::string NotReady(const LANReceipt& r) { return r.ready ? r.ready() : std::string(); }

// Gives the processed content's reference back on every way out.
class Unref {
 public:
  Unref(ContentPort& port, ContentPtr c) : port_(port), c_(std::move(c)) {}
  ~Unref() { port_.Unref(c_); }
  Unref(const Unref&) = delete;
  Unref& operator=(const Unref&) = delete;

 private:
  ContentPort& port_;
  ContentPtr c_;
};

}  // namespace

Result<bool> Road::LANCommittedBefore(Engine& e, std::string_view peer, std::string_view transfer) {
  if (!deps_.receive_store) return Fail(NewErr(kUnavailable, "the history database failed").WithRetry(true));
  const int64_t ttl = std::chrono::duration_cast<std::chrono::milliseconds>(e.resources().sync_dedup_ttl).count();
  auto row = deps_.receive_store->LookupDedup(
      DedupKey{std::string(peer), std::string(transfer), std::string(kLANDedupView)}, e.clock().NowMs(), ttl);
  if (!row) return Fail(row.error());
  // No row and a row not marked committed both read as false. A failed lookup stays an error, so
  // it cannot pass for a first delivery.
  return row->value_or(false);
}

Status Road::CommitLAN(Engine& e, const runtime::Context& ctx, ContentPtr c, const LANReceipt& r) {
  if (!c) return Fail(NewErr(kInvalidArgument, "no received content"));
  // From here the caller's reference is given back whatever the outcome, success included.
  const Unref given(*deps_.content, c);
  // One commit per transfer: a repeat that got past the receiver's check
  // (or runs beside the first) is refused instead of becoming a second item.
  const DedupKey key = LANKey(r);
  {
    base::MutexLock l(mu_);
    if (!dedup_inflight_.insert(key).second) {
      return Fail(NewErr(kConflict, "the LAN Direct transfer is already being committed"));
    }
  }
  // Declared only after the insert succeeded, so a refused repeat leaves the first commit's key in
  // place. On success the key is let go after the gate, when the row is already stored, so a
  // repeat meets either the key or the row.
  struct Release {
    Road& road;
    const DedupKey& key;
    ~Release() {
      base::MutexLock l(road.mu_);
      road.dedup_inflight_.erase(key);
    }
  } release{*this, key};
  // Looked up after the claim: if it came first, another commit could finish in between and go
  // unseen.
  auto before = LANCommittedBefore(e, r.peer, r.transfer);
  if (!before) return Fail(before.error());
  if (*before) return Fail(NewErr(kConflict, "the LAN Direct transfer was received before"));
  // ProcessContent takes over one reference while `given` still has the caller's to give back, so
  // a second one is needed.
  deps_.content->Ref(c);
  const int64_t started = e.clock().NowMs();
  AuditTrail audit = auditTrail(e);
  auto processed =
      deps_.pipeline->ProcessContent(ctx, "clipboard.received", std::move(c), ClipSource{"remote_device", r.peer, ""});
  if (!processed) return Fail(processed.error());
  const Unref content(*deps_.content, processed->c);
  GateHold gate;
  gate.Take(e.commit_gate());
  // Checked after processing, which may have taken a while. Unlike an ordinary delivery, a clip
  // that the pipeline will not persist is refused, as no received entry is made here.
  if (ctx.Done() || !NotReady(r).empty() || !processed->policy.persist) {
    return Fail(NewErr(kPermissionDenied, "LAN Direct receive was not admitted to local history"));
  }
  const int64_t gen = audit.Generation();
  processed->received_origin = HistoryOrigin{"remote_device", r.peer, ""};
  const int64_t ttl = std::chrono::duration_cast<std::chrono::milliseconds>(e.resources().sync_dedup_ttl).count();
  processed->received_dedup = DedupRecord{r.peer, r.transfer, std::string(kLANDedupView), "", ttl,
                                          static_cast<int>(e.resources().max_sync_dedup_entries)};
  auto h = deps_.history->PersistHistory(ctx, *processed, /*received=*/true);
  if (!h) return Fail(h.error());
  const std::string history = *h;
  // The last check comes after the write. The rollback removes item and row together, so the
  // transfer is not taken for a repeat later; nothing has been audited or announced yet.
  if (ctx.Done() || !NotReady(r).empty()) {
    deps_.history->RollbackReceivedHistory(history, LANKey(r));
    return Fail(NewErr(kPermissionDenied, "LAN Direct receive authorization changed"));
  }
  AuditTrail::ReceiveFacts facts;
  facts.gen = gen;
  facts.device = r.peer;
  facts.backend = r.backend;
  facts.started_ms = started;
  facts.persist = processed->policy.persist;
  facts.sync = processed->policy.sync;
  facts.processors = processed->audit_recs;
  facts.transfer = audit::ReceiveTransfer{"lan_direct", "live", std::nullopt, std::nullopt};
  (void)audit.RecordReceive(facts, processed->c.get(), history, std::nullopt);
  const std::string& type = processed->item_type;
  const bool own_kind = type == "files" || type == "image" || type == "directory" || type == "directory_reference";
  deps_.pipeline->EnqueueCommitEnrichment(gen, history, own_kind ? type : "text", processed->policy.tags);
  deps_.pipeline->NotifyObservers("clipboard.committed", {history});
  return Ok();
}

}  // namespace kivo::engine::road
