// The writing half of the clipboard loop: automatic apply of received
// content, history use and restore, the desktop's "copy". Every write is
// read back; only a verified write is reported "applied".
#include <fmt/format.h>

#include "engine/errors.h"
#include "internal/clip/snapshot.h"
#include "internal/clipboardintegration/clipboard.h"

namespace kivo::clipboardintegration {

namespace {

// A part with a path answers from its size field, so no file has to be opened here; an in-memory
// part is counted from its bytes.
int64_t SizeOf(const clip::Part& p) { return p.path.empty() ? static_cast<int64_t>(p.data.size()) : p.size; }

// FindCoded may give null for an error that carries no code; such an error matches no code at all.
bool HasCode(const Error& e, std::string_view code) {
  const Error* c = e.FindCoded();
  return c != nullptr && c->code() == code;
}

// Deletes a snapshot's staged images when the scope ends.
struct ReleaseImages {
  // A reference, not a copy: the guard must be declared after its snapshot, so that it is
  // destroyed first.
  const clip::Snapshot& s;
  ~ReleaseImages() { s.ReleaseOriginalImages(); }
};

}  // namespace

// With a path on either side the bytes are not compared directly: sizes first, as the cheap test,
// then digests. Sizes 3 and 4 end it without a digest. Two in-memory parts are compared byte for
// byte.
bool SameRepresentation(const clip::Part& a, const clip::Part& b) {
  if (!a.path.empty() || !b.path.empty()) {
    if (SizeOf(a) != SizeOf(b)) return false;
    return clip::ImageDigest(a.data, a.sha256) == clip::ImageDigest(b.data, b.sha256);
  }
  return a.data == b.data;
}

// Decides whether read-back r still shows what was written as w. Files must match in number, order
// and path, and then parts are not looked at. Otherwise each written part needs an equal part of
// the same format in r, while extra parts in r are ignored: text written, text and HTML read back,
// still passes; the reverse fails.
bool SameWrittenSnapshot(const clip::Snapshot& w, const clip::Snapshot& r) {
  if (!w.files.empty()) {
    if (r.files.size() != w.files.size()) return false;
    for (size_t i = 0; i < w.files.size(); ++i) {
      if (w.files[i].path != r.files[i].path) return false;
    }
    return true;
  }
  for (const clip::Part& wp : w.parts) {
    bool found = false;
    for (const clip::Part& rp : r.parts) {
      if (rp.format == wp.format && SameRepresentation(wp, rp)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Used for the failed and deferred outcomes, which carry no baseline. The engine's answer is
// dropped because the callers give up on the write anyway.
void Clipboard::report(const Ctx& ctx, const std::string& token, std::string_view outcome, std::string code) {
  engine::ApplyResult r;
  r.token = token;
  r.outcome = std::string(outcome);
  r.error_code = std::move(code);
  (void)e_->ReportApplyResult(ctx, r);
}

// Looks at one candidate per call: the first listed entry that is not superseded. If that one was
// tried or is not ready, no later entry takes its place, so older content cannot land instead of
// newer.
void Clipboard::tryApply(const Ctx& ctx) {
  auto listed = e_->ListReceived(ctx);
  // A listing that failed leaves something to retry; one that worked clears the flag, unless the
  // candidate below turns out not to be available yet.
  apply_waiting_ = !listed;
  if (!listed || listed->empty()) return;
  std::set<std::string> live;
  for (const engine::ReceivedContent& r : *listed) live.insert(r.receipt_id);
  // Ids that left the list are forgotten, which keeps the set from growing with each entry ever
  // received.
  std::erase_if(tried_, [&](const std::string& id) { return !live.contains(id); });

  const engine::ReceivedContent* cand = nullptr;
  for (const engine::ReceivedContent& r : *listed) {
    if (!r.auto_apply_superseded) {
      cand = &r;
      break;
    }
  }
  if (cand == nullptr || tried_.contains(cand->receipt_id)) return;
  // Returns before the entry is marked as tried, so it still gets its attempt once its state
  // becomes available.
  if (cand->apply_state != "available") {
    apply_waiting_ = true;
    return;
  }
  // One automatic attempt per entry, whatever happens below.
  tried_.insert(cand->receipt_id);
  // The entry already counts as tried here, so a channel without automatic apply is not looked at
  // again. Entries without a channel ignore the flag.
  if (!cand->channel_id.empty() && !cand->auto_apply) return;

  // The engine must know the current clipboard first; a local copy made in
  // the meantime wins over the received content.
  const std::string epoch = epoch_;
  // Remembered so that the tick's effect can be seen afterwards. If seq_ goes from 5 to 6, the
  // tick reported a local copy and the apply is dropped. An epoch that was empty before is not
  // compared, so a baseline the tick has just made does not count as a change.
  const uint64_t seq = seq_;
  const std::string blocked = blocked_copy_id_;
  tickLocked(ctx);
  if (epoch_.empty() || blocked_copy_id_ != blocked || uncertain_write_ ||
      (!epoch.empty() && (epoch_ != epoch || seq_ != seq))) {
    return;
  }

  engine::ApplyRequest req;
  req.receipt_id = cand->receipt_id;
  // Epoch and sequence tell the engine which clipboard state this apply was decided on.
  req.expected_epoch = epoch_;
  req.expected_sequence = seq_;
  req.automatic = true;
  auto ticket = e_->BeginApply(ctx, req);
  if (!ticket) {
    // With the epoch cleared, the loop has to start again from a new baseline before anything else
    // can be applied.
    if (EndsEpoch(ticket.error())) epoch_.clear();
    // Sync being off and a lost race are ordinary outcomes, so they are not logged.
    if (!HasCode(ticket.error(), engine::kSyncDisabled) && !HasCode(ticket.error(), engine::kConflict)) {
      fail(fmt::format("not applying received content: {}", AsCode(ticket.error())));
    }
    return;
  }
  const std::string receipt = cand->receipt_id;
  const std::string peer_id = cand->peer_id;
  const std::string channel_id = cand->channel_id;
  Written w = writeTicket(ctx, *ticket);
  // writeTicket has reported the failure itself; the entry stays listed and is not dismissed.
  if (!w.applied) return;
  (void)e_->DismissReceived(ctx, receipt);
  std::string peer;
  if (!channel_id.empty()) {
    if (o_.channel_name) peer = o_.channel_name(ctx, channel_id);
  } else if (o_.name) {
    peer = o_.name(ctx, peer_id);
  }
  emit("received", std::move(peer), w.description);
}

// Carries one ticket from stored content to a verified clipboard: read the board, refuse if it
// moved, write, read back, compare, then report the result with a new baseline. Each return path
// either releases the ticket's lease or keeps it in held_ for files the board may still show.
Clipboard::Written Clipboard::writeTicket(const Ctx& ctx, const engine::ApplyTicket& t) {
  auto so = snapshotOf(ctx, t.content_id, t.lease_id);
  if (!so) {
    report(ctx, t.token, engine::kApplyFailed, "write_failed");
    release(t.lease_id);
    return {};
  }
  const clip::Snapshot& w = so->snapshot;
  ReleaseImages release_w{w};

  auto before = ReadForCapture(*board_);
  std::string k;
  // A board that cannot be read counts as changed, so nothing is overwritten blindly and the
  // ticket is deferred.
  bool changed = !before.has_value();
  bool conflict = changed;
  if (before) {
    k = copyIDOf(before->snapshot);
    // Equal content under a new copy id is a change too: the same text seen as quick-a and now
    // marked quick-b is a fresh copy by the user. An empty id proves nothing and is skipped.
    changed = before->snapshot.ObservationHash() != seen_ || (!k.empty() && k != seen_copy_id_);
    // Content under a capture marker may be replaced only when it is the very copy already
    // recorded as blocked; a newer blocked copy defers the apply.
    conflict = changed || ((!before->marker.empty() || !blocked_copy_id_.empty()) &&
                           before->snapshot.copy_id != blocked_copy_id_);
    before->snapshot.ReleaseOriginalImages();
  }
  if (conflict) {
    report(ctx, t.token, engine::kApplyDeferred, "conflict");
    release(t.lease_id);
    // Lets the engine hear of the newer content at once. After a failed read there is nothing to
    // show it.
    if (before) tickLocked(ctx);
    return {};
  }

  WriteOutcome out = WriteBoard(*board_, k, w);
  // An error without a mark is taken as a write that did not land. An error with a mark may have
  // landed, so it goes on to the read-back, which decides.
  if (out.err && out.mark.empty()) {
    fail(fmt::format("write clipboard: {}", AsCode(*out.err)));
    if (!k.empty()) {
      report(ctx, t.token, engine::kApplyDeferred, "write_failed");
    } else {
      report(ctx, t.token, engine::kApplyFailed, "write_failed");
    }
    release(t.lease_id);
    tickLocked(ctx);
    return {};
  }

  // From here on only what the board shows counts, not what the write call answered.
  auto back = ReadForCapture(*board_);
  clip::Snapshot r = back ? back->snapshot : clip::Snapshot{};
  ReleaseImages release_r{r};
  const bool read_failed = !back.has_value();
  const std::string mr = back ? back->marker : "";
  // One doubt is enough to refuse: a write error, a failed read, a capture marker, a foreign copy
  // id or different content. With mark m1 and copy id quick-x read back, another program has taken
  // the clipboard.
  if (out.err || read_failed || !mr.empty() || (!out.mark.empty() && out.mark != r.copy_id) ||
      !SameWrittenSnapshot(w, r)) {
    // The ticket is closed before the new content is observed, so the engine sees the apply end
    // first and the change after it.
    endUnverifiedApply(ctx, t, w, r, read_failed);
    if (mr.empty() || read_failed) {
      observeAfterUnverifiedWrite(ctx, read_failed, out.mark, out.err.has_value(), r);
    } else {
      observeCaptureBlock(ctx, r.copy_id, mr);
    }
    return {};
  }

  reconcileFiles(ctx, r);
  // A verified write settles the doubt left by an earlier unconfirmed one.
  uncertain_write_.reset();
  const std::string old_held = held_;
  bool keep_lease = false;
  // The board holds only paths to these files, so their lease has to outlive this call; it is let
  // go when other content replaces them.
  if (so->held) {
    held_paths_.clear();
    for (const clip::File& f : w.files) held_paths_.push_back(f.path);
    held_ = t.lease_id;
    keep_lease = true;
  } else {
    held_.clear();
    held_paths_.clear();
  }
  // Releases the ticket's lease on the remaining returns. When held_ has taken the lease over, the
  // guard gets an empty id instead.
  struct Release {
    Clipboard* c;
    std::string lease;
    ~Release() { c->release(lease); }
  } release_lease{this, keep_lease ? "" : t.lease_id};
  // The old lease goes only after the new one is in place, and not when both are the same lease.
  if (!old_held.empty() && old_held != held_) release(old_held);

  // Imports what was read back rather than what was written, so the baseline matches what later
  // reads will show.
  auto baseline = importSnap(ctx, r);
  if (!baseline) {
    report(ctx, t.token, engine::kApplyFailed, "unavailable");
    epoch_.clear();
    return {};
  }
  // The loop's own write takes one step in the epoch: after a baseline at 1, the applied report
  // carries 2.
  ++seq_;
  engine::ApplyResult applied;
  applied.token = t.token;
  applied.outcome = std::string(engine::kApplyApplied);
  applied.baseline_lease_id = *baseline;
  applied.epoch = epoch_;
  applied.sequence = seq_;
  applied.copy_id = out.mark;
  auto st = e_->ReportApplyResult(ctx, applied);
  release(*baseline);
  // The board has the content but the engine refused the baseline, so both sides no longer agree;
  // clearing the epoch forces a new start.
  if (!st) {
    report(ctx, t.token, engine::kApplyFailed, "conflict");
    epoch_.clear();
    return {};
  }
  // Set only after the engine accepted the report. Without these the next tick would take the
  // loop's own write for a user's copy and send it back.
  seen_ = r.ObservationHash();
  seen_copy_id_ = r.copy_id;
  blocked_copy_id_.clear();
  return {Describe(w), true};
}

// Closes the ticket as failed and decides about its lease: kept if files were written and the
// board shows them or cannot be read, released otherwise.
void Clipboard::endUnverifiedApply(const Ctx& ctx, const engine::ApplyTicket& t, const clip::Snapshot& w,
                                   const clip::Snapshot& r, bool read_failed) {
  report(ctx, t.token, engine::kApplyFailed, "conflict");
  std::vector<std::string> paths;
  for (const clip::File& f : w.files) paths.push_back(f.path);
  // Keep the files alive while the clipboard may still show them.
  const bool keep = !paths.empty() && (read_failed || SameHeldPaths(paths, r));
  if (!keep) {
    release(t.lease_id);
    return;
  }
  if (!read_failed) reconcileFiles(ctx, r);
  const std::string old = held_;
  held_ = t.lease_id;
  held_paths_ = std::move(paths);
  if (!old.empty() && old != held_) release(old);
}

// Records the doubt first, then observes, since the observation needs to know the content may be
// the loop's own. An empty string in uncertain_write_ means that a write happened but its mark
// cannot be relied on, unlike an unset value, which means no doubt.
void Clipboard::observeAfterUnverifiedWrite(const Ctx& ctx, bool read_failed, const std::string& mark,
                                            bool write_failed, const clip::Snapshot& r) {
  if (!mark.empty()) uncertain_write_ = write_failed ? std::string() : mark;
  if (!read_failed) observeSnapshotLocked(ctx, r);
  // No mark and nothing read leaves no way to recognise the write later, so the epoch ends.
  if (read_failed && !uncertain_write_) epoch_.clear();
}

// A command waits for the loop's mutex; when its caller gave up meanwhile,
// it is dropped, never run late: a write the caller was told failed must
// not land on the clipboard afterwards.
static std::optional<Error> GaveUp(const Ctx& ctx) {
  if (auto err = ctx.Err()) return engine::CtxErr(*err);
  return std::nullopt;
}

Status Clipboard::UseHistory(const Ctx& ctx, const std::string& history_id) {
  base::MutexLock l(mu_);
  if (auto e = GaveUp(ctx)) return Fail(*e);
  auto r = applyHistory(ctx, history_id, false);
  if (!r) return Fail(r.error());
  return Ok();
}

// Makes a restore repeatable: the first call with a request id does the work, and later ones with
// the same item get the recorded answer.
Result<engine::RestoreSyncResult> Clipboard::RestoreHistory(const Ctx& ctx, const std::string& history_id,
                                                            const std::string& request_id) {
  base::MutexLock l(mu_);
  if (auto e = GaveUp(ctx)) return Fail(*e);
  if (request_id.empty() || request_id.size() > 128) {
    return Fail(engine::NewErr(engine::kInvalidArgument, "restore request_id is required (at most 128 bytes)"));
  }
  const runtime::TimePoint now = clock_.Now();
  // Expired records go before the lookup; one whose age equals the limit exactly is already gone.
  std::erase_if(restores_, [&](const auto& kv) { return now - kv.second.at >= kRestoreRecordLife; });
  if (auto it = restores_.find(request_id); it != restores_.end()) {
    // A repeated request is answered from its record, without a new write.
    if (it->second.history == history_id) return it->second.result;
    return Fail(engine::NewErr(engine::kConflict, "restore request_id already names another item"));
  }
  // Checked after the lookup, so repeats are still answered when the cache is full. New requests
  // are refused rather than pushing out a record someone may still ask for.
  if (restores_.size() >= kMaxRestoreRecords) {
    return Fail(engine::NewErr(engine::kResourceExhausted, "restore request cache is full"));
  }
  auto r = applyHistory(ctx, history_id, true);
  // Failures are recorded as well, and the age counts from the end of the write.
  restores_.insert_or_assign(request_id, RestoreRecord{history_id, clock_.Now(), r});
  return r;
}

Result<engine::RestoreSyncResult> Clipboard::applyHistory(const Ctx& ctx, const std::string& history_id,
                                                          bool restore) {
  // Brings the engine up to date first, so the epoch and sequence sent below describe the current
  // board.
  tickLocked(ctx);
  if (epoch_.empty() || uncertain_write_) {
    return Fail(engine::NewErr(engine::kUnavailable, "the clipboard is not available"));
  }
  engine::ApplyHistoryRequest req;
  req.user_restore = restore;
  req.history_id = history_id;
  req.expected_epoch = epoch_;
  req.expected_sequence = seq_;
  auto ticket = e_->BeginApplyHistory(ctx, req);
  if (!ticket) {
    if (EndsEpoch(ticket.error())) epoch_.clear();
    return Fail(ticket.error());
  }
  // A second lease of our own: writeTicket may release the ticket's lease, yet the sync after it
  // still needs the content.
  auto kept = e_->RetainContent(ctx, ticket->content_id);
  if (!kept) {
    report(ctx, ticket->token, engine::kApplyFailed, "");
    release(ticket->lease_id);
    return Fail(kept.error());
  }
  struct Release {
    Clipboard* c;
    std::string lease;
    ~Release() { c->release(lease); }
  } release_kept{this, kept->LeaseID};

  if (!writeTicket(ctx, *ticket).applied) {
    return Fail(engine::NewErr(engine::kUnavailable, "could not write the clipboard"));
  }
  engine::RestoreSyncResult res;
  res.local_applied = true;
  res.sync_disposition = "not_requested";
  if (restore) {
    // The clipboard already holds the item, so a sync that fails to start is noted in the result
    // and does not turn the restore into an error.
    auto synced = e_->SyncRestoredHistory(ctx, ticket->token, kept->LeaseID);
    if (synced) {
      res = *synced;
    } else {
      res.sync_disposition = "failed";
      res.sync_error = engine::NewErr(engine::kUnavailable, "local restore succeeded; sync could not start");
    }
  }
  return res;
}

// Writes without a ticket, for Send and CopyExternal. On success the caller owns the lease and the
// read-back's staged images and must release both; on failure nothing is left to release.
Result<Clipboard::WriteBack> Clipboard::writeSnapshot(const Ctx& ctx, const std::function<void()>& written,
                                                      const clip::Snapshot& s) {
  WriteOutcome out = WriteBoard(*board_, "", s);
  if (out.err && out.mark.empty()) return Fail(*out.err);
  // Runs between write and read-back, so the caller learns that the board was written even if
  // everything after this fails.
  if (written) written();
  auto back = ReadForCapture(*board_);
  if (!back) {
    observeAfterUnverifiedWrite(ctx, true, out.mark, out.err.has_value(), clip::Snapshot{});
    return Fail(engine::NewErr(engine::kUnavailable, "clipboard read-back failed"));
  }
  clip::Snapshot& r = back->snapshot;
  const bool verified = !out.err && back->marker.empty() && (out.mark.empty() || r.copy_id == out.mark) &&
                        SameWrittenSnapshot(s, r);
  if (verified) {
    uncertain_write_.reset();
    auto lease = importSnap(ctx, r);
    if (!lease) {
      if (!out.mark.empty()) epoch_.clear();
      r.ReleaseOriginalImages();
      return Fail(lease.error());
    }
    // The snapshot moves out with its images, so unlike the other returns this one must not
    // release them.
    return WriteBack{*lease, std::move(r)};
  }
  if (!back->marker.empty()) {
    observeCaptureBlock(ctx, r.copy_id, back->marker);
  } else {
    observeAfterUnverifiedWrite(ctx, false, out.mark, out.err.has_value(), r);
  }
  r.ReleaseOriginalImages();
  return Fail(engine::NewErr(engine::kConflict, "clipboard changed during copy"));
}

Status Clipboard::Send(const Ctx& ctx, const clip::Snapshot& s) {
  base::MutexLock l(mu_);
  if (auto e = GaveUp(ctx)) return Fail(*e);
  auto wb = writeSnapshot(ctx, nullptr, s);
  if (!wb) return Fail(wb.error());
  ReleaseImages release_r{wb->read_back};
  struct Release {
    Clipboard* c;
    std::string lease;
    ~Release() { c->release(lease); }
  } release_lease{this, wb->lease};
  const clip::Snapshot& r = wb->read_back;
  reconcileFiles(ctx, r);
  // If the board shows the very content seen before and no block is recorded, held files may still
  // be in use there; otherwise their lease can go.
  if (!(blocked_copy_id_.empty() && r.ObservationHash() == seen_)) releaseHeld();
  // The written content becomes the baseline of a new epoch, so the next
  // tick does not report it again.
  if (auto st = rebase(ctx, wb->lease, true, r); !st) return st;
  // No lease means there is no content to submit; the local write still counts as a success.
  if (wb->lease.empty()) return Ok();
  engine::SubmitContentRequest req;
  req.request_id = "send-" + RandomBase32(16);
  req.lease_id = wb->lease;
  req.origin = "explicit";
  auto op = e_->SubmitContent(ctx, req);
  if (op) {
    emit("sent", "", Describe(r));
    return Ok();
  }
  // The copy itself worked; having nobody to send to is not the caller's error, though no event is
  // emitted.
  if (HasCode(op.error(), engine::kNoTargets) || HasCode(op.error(), engine::kSyncDisabled)) return Ok();
  return Fail(op.error());
}

Result<uint64_t> Clipboard::CopyExternal(const Ctx& ctx, const std::string& content_id,
                                         const std::string& request_id) {
  base::MutexLock l(mu_);
  if (auto e = GaveUp(ctx)) return Fail(*e);
  // Without a way to report the write, the clipboard is not touched.
  auto* ext = dynamic_cast<ExternalObserveEngine*>(e_);
  if (ext == nullptr) return Fail(engine::NewErr(engine::kUnavailable, "external clipboard reports are not installed"));
  auto kept = e_->RetainContent(ctx, content_id);
  if (!kept) return Fail(kept.error());
  struct Release {
    Clipboard* c;
    std::string lease;
    ~Release() { c->release(lease); }
  } release_kept{this, kept->LeaseID};
  auto so = snapshotOf(ctx, content_id, kept->LeaseID);
  if (!so) return Fail(so.error());
  const clip::Snapshot& w = so->snapshot;
  ReleaseImages release_w{w};
  const std::string old_held = held_;
  // Files stay the loop's to keep alive from the moment the board holds
  // them, even when the read-back then fails.
  bool board_written = false;
  std::function<void()> hold;
  // Only content whose files need holding sets the flag; for the rest the lease goes with the
  // guard.
  if (so->held) hold = [&board_written] { board_written = true; };
  auto wb = writeSnapshot(ctx, hold, w);
  if (board_written) {
    held_paths_.clear();
    for (const clip::File& f : w.files) held_paths_.push_back(f.path);
    held_ = release_kept.lease;
    // Emptying the guard hands the lease to held_. This happens before wb is checked, because the
    // files must live on even if the copy is then reported as failed.
    release_kept.lease.clear();
    if (!old_held.empty() && old_held != held_) release(old_held);
  }
  if (!wb) return Fail(wb.error());
  ReleaseImages release_r{wb->read_back};
  Release release_baseline{this, wb->lease};
  const clip::Snapshot& r = wb->read_back;
  reconcileFiles(ctx, r);
  // Content without files has replaced what was there, so the previous files' lease is no longer
  // needed.
  if (!so->held) {
    held_.clear();
    held_paths_.clear();
    release(old_held);
  }
  uint64_t sequence = 0;
  auto st = rebaseWith(
      ctx, wb->lease,
      [&](const engine::Observation& obs) -> Result<engine::ObservationResult> {
        ExternalClipboardObservation ex{obs, request_id};
        auto seq = ext->ExternalObserve(ctx, ex);
        if (!seq) return Fail(seq.error());
        sequence = *seq;
        return engine::ObservationResult{};
      },
      r);
  if (!st) return Fail(st.error());
  return sequence;
}

}  // namespace kivo::clipboardintegration
