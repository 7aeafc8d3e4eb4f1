// Restored history sync: after a history item was put back on the
// clipboard, its next reading is "unchanged" and never sent. When the
// settings ask for it, the bridge sends the restored item on through this
// call, once per successful history apply, without a submission record.
//
// Only the engine's refusal and the token check are errors; every failure
// of the send itself is reported inside the result.
#include "engine/road/content_key.h"
#include "engine/road/road_internal.h"

namespace kivo::engine::road {

Result<RestoreSyncResult> Road::SyncRestoredHistory(Engine& e, const runtime::Context& ctx, std::string_view token,
                                                    std::string_view lease_id) {
  Attach(e);
  RestoreSyncResult out;
  out.sync_disposition = "not_requested";
  // Stopping waits for a restore sync in flight.
  base::ReaderLock gate(e.commit_gate());
  std::string history;
  bool on_restore = false;
  bool allowed = false;
  e.WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    // Checked and marked in one hold: two calls with one token cannot both pass.
    if (token.empty() || token != last_apply_token_ || last_apply_history_.empty() || last_apply_resent_) return;
    last_apply_resent_ = true;
    allowed = true;
    history = last_apply_history_;
    on_restore = v.settings->sync.on_restore;
  });
  if (!allowed) return Fail(NewErr(kConflict, "no successful unsent history restore for this token"));
  if (!on_restore) return out;
  auto failed = [&](const Error& err) {
    out.sync_disposition = "failed";
    out.sync_error = AsError(err);
    return out;
  };
  auto blocked = deps_.history->HistorySyncBlocked(history);
  if (!blocked) return failed(blocked.error());
  // An empty lease names no content: nothing to send.
  if (lease_id.empty()) return failed(NewErr(kInvalidArgument, "the restored content is required"));
  auto c = LookupContent(lease_id, /*retain=*/true);
  if (!c) return failed(c.error());
  SubmitRequest req;
  req.restored = true;
  req.request_id = "restore-" + std::string(token);
  req.origin = "explicit";
  req.history = history;
  Processed p{*c, ContentKind(c->get()), PipelinePolicy{false, !*blocked, {}}, false, false, std::nullopt};
  AuditTrail audit = auditTrail(e);
  const auto trace = audit.StartSubmission(audit.Generation(), c->get(), req);
  auto d = dispatchProcessed(e, ctx, p, req, cryptoutil::Sha256(req.request_id), trace);
  deps_.content->Unref(*c);  // the operation, when one was made, holds its own
  if (!d) return failed(d.error());
  if (d->op_id.empty()) audit.RecordSyncSkipped(trace.ref, trace.attempt, d->disp, d->sync_err, req, "");
  out.operation_id = d->op_id;
  out.sync_disposition = d->disp;
  out.sync_error = d->sync_err;
  linkHistory(e, history, d->op_id, d->results);
  return out;
}

}  // namespace kivo::engine::road
