// The adapter host's panel apply transactions: the desktop program writes
// the clipboard itself while it holds the one apply slot, and reports what
// it wrote, so that the adapter's next observation is known as our own.
#include <filesystem>

#include "engine/errors.h"
#include <nlohmann/json.hpp>

#include "internal/clipboardintegration/adapter_host.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/localapi/errors.h"

namespace kivo::clipboardintegration {

// A user restore under one request id: in flight until its completion
// stores the result; gone once given up.
struct AdapterHost::PanelRestore {
  // Compared on every reuse of the request id, so one id cannot stand for two history items.
  std::string history_id;
  // Set when the id is reserved and again when the result is stored; the keep time therefore runs
  // from completion, since entries in flight are not pruned.
  runtime::TimePoint at;
  // A waiter holds its own shared pointer to the record, so it can still see gone turn true after
  // the entry has left panel_restores_.
  bool in_flight = true, gone = false;
  engine::RestoreSyncResult result;
};

namespace {

constexpr std::string_view kDirectoryMIME = "application/vnd.kivo.directory+json";
// How long a wait sleeps between looks at its context and deadlines: the
// ends of contexts and transactions are not signalled under the host lock.
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

Error Refuse(std::string message, std::string reason, int64_t status) {
  return api::MakeRefusal(std::move(message), std::move(reason), status);
}

Error Failed(std::string_view code) { return engine::NewErr(code, std::string(kAdapterRequestFailed)); }

Error SlotBusy() { return Refuse("another clipboard application is in progress", "in_use", 409); }

// Gives two spellings of one directory the same text. An existing path has its symlinks resolved;
// one that cannot be resolved is only normalized by its text. Trailing slashes are cut, but "/"
// stays "/". Empty input, or a failure to make the path absolute, gives "", which callers must
// treat as no directory.
std::string CanonicalDir(const std::string& p) {
  if (p.empty()) return "";
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return "";
  auto real = std::filesystem::canonical(abs, ec);
  std::string s = (ec ? abs.lexically_normal() : real.lexically_normal()).string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Trailing slashes are cut first, so "/a/b/" gives "b" and not an empty name. The root "/" gives
// "", because nothing follows its only slash.
std::string BaseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Collects the whole stream in memory. A read of zero bytes ends the loop just as end of file
// does, so a reader that makes no progress cannot spin here; any other error discards what was
// read.
Result<std::vector<uint8_t>> ReadAll(wire::Reader& r) {
  std::vector<uint8_t> out;
  uint8_t buf[64 << 10];
  for (;;) {
    auto n = r.Read(buf);
    if (!n && n.error().Is(wire::kEOF)) return out;
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

}  // namespace

// With required false an empty service_id is accepted, which lets a begin learn the id from its
// grant; an id that is given must match in either case. Callers that waited or did slow work check
// again, because the service may have been replaced or begun retiring meanwhile.
Result<PanelService> AdapterHost::CheckPanelService(const std::string& profile, const std::string& service_id,
                                                    bool required) {
  PanelService svc;
  if (o_.service) svc = o_.service();
  if (!o_.service || svc.retiring || svc.mode == "cli-temporary") {
    return Fail(Refuse("service is unavailable for panel clipboard application", "unavailable", 409));
  }
  if (profile.empty()) return Fail(Refuse("profile is required", "invalid_argument", 400));
  const std::string dir = CanonicalDir(svc.directory);
  // The empty case is refused first, since two paths that both canonicalize to "" would otherwise
  // compare equal.
  if (dir.empty() || dir != CanonicalDir(profile)) {
    return Fail(Refuse("profile does not match service directory", "conflict", 409));
  }
  if (required && service_id.empty()) return Fail(Refuse("service_id is required", "invalid_argument", 400));
  if (!service_id.empty() && service_id != svc.id) {
    return Fail(Refuse("service generation changed", "generation_changed", 409));
  }
  return svc;
}

// Opens the one panel transaction: checks the service, prepares plain text if asked, reserves the
// request id for a user restore, waits for the slot, settles which epoch and sequence the
// clipboard is at, takes an engine ticket and returns its content. On success panel_tx_ stays set
// until a completion, an expiry or an abort takes it.
Result<PanelGrant> AdapterHost::PanelApplyBegin(const Ctx& ctx, const PanelBeginRequest& req) {
  auto svc = CheckPanelService(req.profile, req.service_id, false);
  if (!svc) return Fail(svc.error());
  if (req.request_id.empty() || req.request_id.size() > kPanelMaxRequestID || req.history_id.empty()) {
    return Fail(Refuse("request_id (1..128 bytes) and history_id are required", "invalid_argument", 400));
  }
  if (req.plain && req.local_only) {
    return Fail(Refuse("local_only cannot be combined with plain", "invalid_argument", 400));
  }
  std::string item = req.history_id;
  // The plain form is made before mu_ is taken, so the host is not locked during the conversion.
  // From here item names the prepared entry, while the transaction goes on recording the
  // history_id that was asked for.
  if (req.plain) {
    if (!o_.check_plain || !o_.prepare_plain) return Fail(Failed(engine::kUnavailable));
    if (auto st = o_.check_plain(ctx, req.history_id); !st) return Fail(st.error());
    auto plain = o_.prepare_plain(ctx, std::string(kPanelPlainPrefix) + req.request_id, req.history_id);
    if (!plain) return Fail(plain.error());
    item = *plain;
  }

  base::MutexLock l(mu_);
  svc = CheckPanelService(req.profile, req.service_id, false);
  if (!svc) return Fail(svc.error());
  // Only this kind is entered in panel_restores_, can be replayed and is synced after completion;
  // plain and local_only applies skip all three.
  const bool user_restore = !req.plain && !req.local_only;
  if (user_restore) {
    auto replay = ReservePanelRestoreLocked(ctx, req, *svc);
    if (!replay) return Fail(replay.error());
    // A value here is the stored result of a finished request with the same id. It goes back
    // without waiting for the slot or opening a transaction, so a retry does not write the
    // clipboard twice.
    if (*replay) return std::move(**replay);
  }
  if (auto st = WaitApplySlotLocked(ctx); !st) {
    // Every failure after the reservation has to give it up. An entry left in flight is not
    // pruned, so it would fill a place in the cache and make repeats of the id wait until their
    // contexts end.
    if (user_restore) GiveUpRestoreLocked(req.request_id);
    return Fail(st.error());
  }
  // The slot wait lets go of mu_ while it sleeps, so the service is checked a third time before
  // anything is opened.
  svc = CheckPanelService(req.profile, req.service_id, false);
  if (!svc) {
    if (user_restore) GiveUpRestoreLocked(req.request_id);
    return Fail(svc.error());
  }

  auto tx = std::make_shared<PanelTx>();
  tx->service_id = svc->id;
  tx->request_id = req.request_id;
  tx->history_id = req.history_id;
  tx->user_restore = user_restore;
  uint64_t expected = 0;
  // An adapter with a valid session has already given a baseline, so the transaction joins its
  // epoch and expects the clipboard to be at the last sequence the engine accepted.
  if (ValidLocked(session_) && baseline_ && !obs_epoch_.empty()) {
    tx->with_observer = true;
    tx->epoch = obs_epoch_;
    tx->observer_session = session_;
    expected = last_engine_seq_;
  } else {
    // No adapter watches the clipboard: the transaction begins an epoch
    // of its own from the clipboard as the desktop program found it.
    engine::HostCapabilities caps;
    caps.write_formats = {"text/plain", "text/html", "image/png"};
    caps.write_files = true;
    caps.observe = "unavailable";
    caps.apply = "available";
    if (!o_.update_capabilities) {
      if (user_restore) GiveUpRestoreLocked(req.request_id);
      return Fail(Failed(engine::kUnavailable));
    }
    if (auto st = o_.update_capabilities(ctx, caps); !st) {
      if (user_restore) GiveUpRestoreLocked(req.request_id);
      return Fail(st.error());
    }
    // A fresh random epoch lets numbering start at 1 without clashing with sequences of an earlier
    // epoch.
    const std::string epoch = std::string(kPanelEpochPrefix) + cryptoutil::RandHex(12);
    auto imp = ImportPanelSnap(ctx, req.observed_before);
    Status observed = Ok();
    if (!imp) {
      observed = Fail(imp.error());
    } else {
      engine::Observation o;
      o.epoch = epoch;
      o.sequence = 1;
      o.mode = std::string(engine::kObserveBaseline);
      // The lease is empty when the desktop program sent no usable snapshot; the baseline is still
      // reported, just without content.
      o.lease_id = imp->first;
      auto r = o_.engine->ObserveClipboard(ctx, o);
      if (!r) observed = Fail(r.error());
      // The imported lease is needed only for the observation call, so it is released whether that
      // call succeeded or not.
      if (!imp->first.empty()) (void)o_.engine->ReleaseContent(Ctx::Background(), imp->first);
    }
    if (!observed) {
      if (session_.empty()) RestoreUnavailableCapsLocked();
      if (user_restore) GiveUpRestoreLocked(req.request_id);
      return Fail(observed.error());
    }
    // The host's view changes only after the engine accepted the baseline; a refused one leaves
    // the former epoch and sequence as they were. The offset and the due echoes belong to the old
    // epoch and are cleared with it.
    obs_epoch_ = epoch;
    last_engine_seq_ = 1;
    seq_offset_ = 0;
    panel_echoes_due_ = 0;
    last_observed_content_ = imp->second;
    tx->epoch = epoch;
    expected = 1;
  }

  engine::ApplyHistoryRequest ar;
  ar.user_restore = user_restore;
  ar.history_id = item;
  ar.expected_epoch = tx->epoch;
  ar.expected_sequence = expected;
  // A placeholder failure, replaced once the ticket and its leases are in hand.
  Result<std::pair<clip::Snapshot, bool>> snap = Fail(Failed(engine::kUnavailable));
  auto ticket = o_.engine->BeginApplyHistory(ctx, ar);
  Status made = Ok();
  if (!ticket) {
    made = Fail(ticket.error());
  } else {
    tx->token = ticket->token;
    tx->lease = ticket->lease_id;
    tx->content_id = ticket->content_id;
    // A user restore takes a second lease on the content, because the sync runs after the slot is
    // free, when the ticket's own lease may already be released.
    if (user_restore) {
      auto sync = o_.engine->RetainContent(ctx, ticket->content_id);
      if (!sync) made = Fail(sync.error());
      else tx->sync_lease = sync->LeaseID;
    }
    if (made) {
      snap = SnapshotOfTicket(ctx, *ticket);
      if (!snap) made = Fail(snap.error());
    }
  }
  if (!made) {
    const Ctx never = Ctx::Background();
    // Once the engine has issued a ticket it must be told the outcome, and the leases taken so far
    // must be returned. The background context is used so that a cancelled caller does not cut
    // this cleanup short.
    if (ticket) {
      engine::ApplyResult failed;
      failed.token = ticket->token;
      failed.outcome = std::string(engine::kApplyFailed);
      failed.error_code = std::string(engine::kUnavailable);
      (void)o_.engine->ReportApplyResult(never, failed);
      (void)o_.engine->ReleaseContent(never, ticket->lease_id);
      if (!tx->sync_lease.empty()) (void)o_.engine->ReleaseContent(never, tx->sync_lease);
    }
    if (!tx->with_observer && session_.empty()) RestoreUnavailableCapsLocked();
    if (user_restore) GiveUpRestoreLocked(req.request_id);
    return Fail(made.error());
  }
  tx->has_files = snap->second;
  // The paths are kept in the transaction because a later hold compares them with what the
  // clipboard shows.
  if (tx->has_files)
    for (const auto& f : snap->first.files) tx->file_paths.push_back(f.path);
  tx->expires_at = Now() + kPanelTxLife;
  panel_tx_ = tx;
  watch_wake_.Post();

  PanelGrant g;
  g.service_id = svc->id;
  g.epoch = tx->epoch;
  g.token = tx->token;
  g.snapshot = std::move(snap->first);
  g.has_files = tx->has_files;
  return g;
}

// Ends the open transaction with what the desktop program reports. The ticket, the sequence and
// the leases are settled under mu_; a user restore is then synced without the lock, and its result
// is stored for repeats of the same request id.
Result<PanelCompleteReply> AdapterHost::PanelApplyComplete(const Ctx& ctx, const PanelCompleteRequest& req) {
  auto svc = CheckPanelService(req.profile, req.service_id, true);
  if (!svc) return Fail(svc.error());
  if (req.request_id.empty() || req.token.empty() ||
      (req.outcome != engine::kApplyApplied && req.outcome != engine::kApplyFailed)) {
    return Fail(Refuse("invalid panel apply completion request", "invalid_argument", 400));
  }
  std::shared_ptr<PanelTx> tx;
  std::string sync_lease;
  {
    base::MutexLock l(mu_);
    // A completion whose caller gave up while it waited for the lock is
    // not carried out: the transaction runs out and is reported failed.
    if (auto err = ctx.Err()) return Fail(engine::CtxErr(*err));
    // Run before the comparison, so a completion that comes too late finds no transaction; the
    // expiry has already reported it to the engine as a timeout.
    ExpirePanelTxLocked();
    if (panel_tx_ == nullptr) {
      return Fail(Refuse("panel apply transaction expired or not found", "resource_expired", 409));
    }
    // All three must match. A mismatch returns before panel_tx_ is touched, so a stray completion
    // cannot end another caller's transaction.
    if (panel_tx_->service_id != req.service_id || panel_tx_->request_id != req.request_id ||
        panel_tx_->token != req.token) {
      return Fail(Refuse("panel apply transaction mismatch", "conflict", 409));
    }
    // From here the transaction belongs to this call, and each way out has to settle its restore
    // record, its leases and the slot.
    tx = std::move(panel_tx_);
    panel_tx_.reset();
    const Ctx never = Ctx::Background();
    auto fail_ticket = [&](const Ctx& c, std::string code) {
      engine::ApplyResult failed;
      failed.token = tx->token;
      failed.outcome = std::string(engine::kApplyFailed);
      failed.error_code = std::move(code);
      (void)o_.engine->ReportApplyResult(c, failed);
    };
    if (req.outcome == engine::kApplyFailed) {
      if (tx->user_restore) GiveUpRestoreLocked(tx->request_id);
      fail_ticket(ctx, req.error_code.empty() ? "write_failed" : req.error_code);
      // No hold is kept, as the write was reported failed. The later failure paths pass has_files
      // instead: there the write was reported done, so the clipboard may be naming those files.
      EndPanelLeasesLocked(*tx, false);
      if (session_.empty()) RestoreUnavailableCapsLocked();
      SlotChangedLocked();
      return PanelCompleteReply{};
    }
    auto imp = ImportPanelSnap(ctx, req.read_back);
    if (!imp) {
      if (tx->user_restore) GiveUpRestoreLocked(tx->request_id);
      fail_ticket(never, std::string(engine::kUnavailable));
      EndPanelLeasesLocked(*tx, tx->has_files);
      if (session_.empty()) RestoreUnavailableCapsLocked();
      SlotChangedLocked();
      return Fail(imp.error());
    }
    engine::ApplyResult done;
    done.token = tx->token;
    done.outcome = std::string(engine::kApplyApplied);
    done.baseline_lease_id = imp->first;
    done.epoch = tx->epoch;
    // The write counts as the next clipboard change. In an epoch begun by the panel the baseline
    // is 1, so the write becomes 2.
    done.sequence = last_engine_seq_ + 1;
    auto reported = o_.engine->ReportApplyResult(ctx, done);
    if (!imp->first.empty()) (void)o_.engine->ReleaseContent(never, imp->first);
    if (!reported) {
      if (tx->user_restore) GiveUpRestoreLocked(tx->request_id);
      EndPanelLeasesLocked(*tx, tx->has_files);
      if (session_.empty()) RestoreUnavailableCapsLocked();
      SlotChangedLocked();
      return Fail(reported.error());
    }
    // Advanced only after the engine took the result, and before the hold is made below, which
    // copies this value as its own sequence.
    last_engine_seq_ = done.sequence;
    ++panel_commit_seq_;
    // If the read-back gave no content id, the content of the ticket is taken as what the
    // clipboard shows.
    const std::string now_showing = imp->second.empty() ? tx->content_id : imp->second;
    last_panel_pre_ = last_observed_content_;
    last_panel_post_ = now_showing;
    last_observed_content_ = now_showing;
    (void)Publish(ctx, "local", "");
    // The adapter did not count this write: its next numbers are one short.
    if (!tx->observer_session.empty() && tx->observer_session == session_ && tx->epoch == obs_epoch_) {
      ++seq_offset_;
      ++panel_echoes_due_;
    }
    std::vector<std::string> shown;
    if (req.read_back)
      for (const auto& f : req.read_back->files) shown.push_back(f.path);
    (void)o_.engine->ReconcileClipboardFiles(ctx, shown);
    // A clipboard with files refers to them by path, so the lease passes to the hold to keep them
    // available. Anything else has replaced earlier files, so both the old hold and this lease can
    // go.
    if (tx->has_files) {
      RetainPanelHeldLocked(*tx);
    } else {
      ReleasePanelHeldLocked();
      (void)o_.engine->ReleaseContent(never, tx->lease);
    }
    if (session_.empty()) RestoreUnavailableCapsLocked();
      SlotChangedLocked();
    // Copied out so that the lease stays alive past the lock; on this path it is released after
    // the sync.
    sync_lease = tx->sync_lease;
  }
  if (!tx->user_restore) return PanelCompleteReply{true, std::nullopt};

  // The restore is synced without the lock: the slot is free again.
  engine::RestoreSyncResult result;
  // A sync that cannot start does not undo the apply: the reply still says applied, and the
  // failure travels inside the restore result.
  if (auto rs = o_.engine->SyncRestoredHistory(ctx, tx->token, sync_lease)) {
    result = std::move(*rs);
  } else {
    result.local_applied = true;
    result.sync_disposition = "failed";
    result.sync_error = engine::NewErr(engine::kUnavailable, "local restore succeeded; sync could not start");
  }
  if (!sync_lease.empty()) (void)o_.engine->ReleaseContent(Ctx::Background(), sync_lease);
  base::MutexLock l(mu_);
  PrunePanelRestoresLocked();
  auto it = panel_restores_.find(tx->request_id);
  // Requests waiting on this record share it, so filling it in place and signalling lets them
  // return the same result. If no entry is in flight, a new finished record is stored so that
  // later repeats are answered too.
  if (it != panel_restores_.end() && it->second->in_flight) {
    it->second->in_flight = false;
    it->second->at = Now();
    it->second->result = result;
  } else {
    auto rec = std::make_shared<PanelRestore>();
    rec->history_id = tx->history_id;
    rec->at = Now();
    rec->in_flight = false;
    rec->result = result;
    panel_restores_[tx->request_id] = rec;
  }
  SlotChangedLocked();
  return PanelCompleteReply{true, result};
}

// Lets the desktop program end a hold once the clipboard has moved on. A token that matches no
// hold, or paths that are still shown, changes nothing and still returns Ok, so the call can be
// repeated.
Status AdapterHost::PanelApplyRelease(const Ctx& ctx, const PanelReleaseRequest& req) {
  auto svc = CheckPanelService(req.profile, req.service_id, true);
  if (!svc) return Fail(svc.error());
  if (req.token.empty()) return Fail(Refuse("token is required", "invalid_argument", 400));
  base::MutexLock l(mu_);
  if (panel_hold_ && panel_hold_->token == req.token && !HasAnyProtectedPath(req.current_paths, panel_hold_->paths)) {
    (void)o_.engine->ReconcileClipboardFiles(ctx, req.current_paths);
    ReleasePanelHeldLocked();
  }
  return Ok();
}

// An empty optional means the id is now reserved and the caller must either complete it or give it
// up; a value is a replay to return as it is. Another request in flight under the id makes this
// one wait and then look again.
Result<std::optional<PanelGrant>> AdapterHost::ReservePanelRestoreLocked(const Ctx& ctx, const PanelBeginRequest& req,
                                                                         const PanelService& svc) {
  for (;;) {
    PrunePanelRestoresLocked();
    auto it = panel_restores_.find(req.request_id);
    if (it == panel_restores_.end()) {
      // Pruning has just run, so the places counted here are in flight or still within their keep
      // time. An id already in the map is not subject to this limit.
      if (panel_restores_.size() >= kPanelMaxRestores) {
        return Fail(Refuse("restore request cache is full", "resource_exhausted", 429));
      }
      auto rec = std::make_shared<PanelRestore>();
      rec->history_id = req.history_id;
      rec->at = Now();
      panel_restores_[req.request_id] = rec;
      return std::optional<PanelGrant>();
    }
    auto rec = it->second;
    if (rec->history_id != req.history_id) {
      return Fail(Refuse("request_id already names another history item", "conflict", 409));
    }
    if (!rec->in_flight) {
      PanelGrant g;
      g.service_id = svc.id;
      g.replayed = true;
      g.restore = rec->result;
      return std::optional<PanelGrant>(std::move(g));
    }
    // The first request of this id is under way: wait for its end.
    while (rec->in_flight && !rec->gone && !ctx.Done()) slot_changed_.WaitFor(mu_, kWaitSlice);
    // Reached with the record still open only when the caller's own context ended; the first
    // request goes on undisturbed.
    if (rec->in_flight && !rec->gone) {
      return Fail(Refuse("restore request is already in progress", "in_use", 409));
    }
    // Then the loop starts over: a finished record is replayed, while one that was given up is no
    // longer in the map, so the first waiter to get here reserves the id anew.
    auto again = CheckPanelService(req.profile, req.service_id, false);
    if (!again) return Fail(again.error());
  }
}

void AdapterHost::PrunePanelRestoresLocked() {
  const auto now = Now();
  for (auto it = panel_restores_.begin(); it != panel_restores_.end();) {
    if (!it->second->in_flight && now - it->second->at >= kPanelRestoreKeep) it = panel_restores_.erase(it);
    else ++it;
  }
}

// Drops only a reservation in flight; a finished result stays for replay. The flag is set before
// the erase because waiters look at the record, not at the map.
void AdapterHost::GiveUpRestoreLocked(const std::string& request_id) {
  auto it = panel_restores_.find(request_id);
  if (it == panel_restores_.end() || !it->second->in_flight) return;
  it->second->gone = true;
  panel_restores_.erase(it);
  SlotChangedLocked();
}

// Returns Ok with mu_ held and the slot free, so the caller can open its transaction before anyone
// else. A lapsed session and an overdue transaction are cleared on each pass, so that neither
// blocks the slot for good.
Status AdapterHost::WaitApplySlotLocked(const Ctx& ctx) {
  for (;;) {
    if (LapsedLocked()) ResetLocked();
    ExpirePanelTxLocked();
    // Checked before the slot: a caller that gave up never opens one.
    if (ctx.Done()) return Fail(SlotBusy());
    // The slot is shared: a ticket in ticket_ blocks it just as an open panel transaction does.
    if (ticket_.empty() && panel_tx_ == nullptr) return Ok();
    slot_changed_.WaitFor(mu_, kWaitSlice);
  }
}

// Waits only for the panel's transaction, not for ticket_. Here the clear state is tested before
// the context, so a caller whose time is up still gets Ok if nothing is open. The callback runs at
// most once per call, and only if there is something to wait for.
Status AdapterHost::WaitPanelClearLocked(const Ctx& call) {
  bool announced = false;
  for (;;) {
    ExpirePanelTxLocked();
    if (panel_tx_ == nullptr) return Ok();
    if (call.Done()) return Fail(Failed(engine::kTimeout));
    if (!announced && o_.panel_wait_started) o_.panel_wait_started();
    announced = true;
    slot_changed_.WaitFor(mu_, kWaitSlice);
  }
}

void AdapterHost::ExpirePanelTxLocked() {
  // The comparison is strict, so a transaction is still open at the very instant of expires_at.
  if (panel_tx_ != nullptr && panel_tx_->expires_at < Now()) AbortPanelTxLocked(engine::kTimeout);
}

// Does nothing without an open transaction. The files are held as after a success, because the
// desktop program may have written the clipboard without reporting it.
void AdapterHost::AbortPanelTxLocked(std::string_view code) {
  auto tx = std::move(panel_tx_);
  panel_tx_.reset();
  if (tx == nullptr) return;
  if (tx->user_restore) GiveUpRestoreLocked(tx->request_id);
  engine::ApplyResult failed;
  failed.token = tx->token;
  failed.outcome = std::string(engine::kApplyFailed);
  failed.error_code = std::string(code);
  (void)o_.engine->ReportApplyResult(Ctx::Background(), failed);
  EndPanelLeasesLocked(*tx, tx->has_files);
  if (session_.empty()) RestoreUnavailableCapsLocked();
  SlotChangedLocked();
}

// With hold set, ownership of the content lease moves to panel_hold_ and it must not be released
// here. The sync lease is released either way, as these transactions will not be synced.
void AdapterHost::EndPanelLeasesLocked(const PanelTx& tx, bool hold) {
  const Ctx never = Ctx::Background();
  if (hold) RetainPanelHeldLocked(tx);
  else if (!tx.lease.empty()) (void)o_.engine->ReleaseContent(never, tx.lease);
  if (!tx.sync_lease.empty()) (void)o_.engine->ReleaseContent(never, tx.sync_lease);
}

// There is at most one hold, so the lease of an older one is released first, unless it is the same
// lease, which the new hold still needs. The epoch and sequence are copied to tell later whether
// the clipboard has moved on.
void AdapterHost::RetainPanelHeldLocked(const PanelTx& tx) {
  if (panel_hold_ && panel_hold_->lease != tx.lease) {
    (void)o_.engine->ReleaseContent(Ctx::Background(), panel_hold_->lease);
  }
  panel_hold_ = PanelHold{tx.lease, tx.token, obs_epoch_, tx.file_paths, last_engine_seq_, false};
}

void AdapterHost::ReleasePanelHeldLocked() {
  if (!panel_hold_) return;
  (void)o_.engine->ReleaseContent(Ctx::Background(), panel_hold_->lease);
  panel_hold_.reset();
}

// The caller must have checked that panel_hold_ is set. While the clipboard shows a held path the
// hold stays and is marked seen. Otherwise it ends if its paths were seen before or the clipboard
// moved on: a hold made at sequence 7 and not yet seen survives while the last sequence is 7 and
// is released at 8 in the same epoch, or once another epoch has a baseline.
void AdapterHost::PanelHoldRuleLocked(const std::vector<std::string>& paths) {
  if (HasAnyProtectedPath(paths, panel_hold_->paths)) {
    panel_hold_->seen = true;
    return;
  }
  const PanelHold& h = *panel_hold_;
  const bool moved_on = !obs_epoch_.empty() && ((obs_epoch_ == h.epoch && h.seq < last_engine_seq_) ||
                                                (baseline_ && obs_epoch_ != h.epoch));
  if (h.seen || moved_on) ReleasePanelHeldLocked();
}

void AdapterHost::RestoreUnavailableCapsLocked() {
  if (!o_.update_capabilities) return;
  engine::HostCapabilities none;
  none.observe = "unavailable";
  none.apply = "unavailable";
  (void)o_.update_capabilities(Ctx::Background(), none);
}

// Returns a lease id and a content id; the caller must release the lease. Two empty strings mean
// there is nothing to use, which is not an error: no snapshot, an empty one, or input that could
// not be built.
Result<std::pair<std::string, std::string>> AdapterHost::ImportPanelSnap(const Ctx& ctx,
                                                                         const std::optional<clip::Snapshot>& s) {
  std::pair<std::string, std::string> none;
  if (!s || (s->parts.empty() && s->files.empty()) || !o_.input) return none;
  auto in = o_.input(*s);
  if (!in) return none;
  auto h = o_.engine->ImportContent(ctx, *in->input);
  if (!h) {
    const Error* c = h.error().FindCoded();
    const std::string code = c != nullptr ? std::string(c->code()) : "";
    // These codes concern the content itself, so the apply goes on without it. Other errors are
    // passed up and fail the apply.
    if (code == engine::kUnsupported || code == engine::kLimitExceeded || code == engine::kSourceChanged ||
        code == engine::kInvalidArgument) {
      return none;
    }
    return Fail(h.error());
  }
  return std::make_pair(h->LeaseID, h->Content.ID);
}

// Turns the ticket's content into what the desktop program should write; the bool tells whether it
// consists of files. A directory tree comes first, then single files, and only without either are
// the parts read as bytes.
Result<std::pair<clip::Snapshot, bool>> AdapterHost::SnapshotOfTicket(const Ctx& ctx, const engine::ApplyTicket& t) {
  Engine& e = *o_.engine;
  auto held = e.RetainContent(ctx, t.content_id);
  if (!held) return Fail(held.error());
  // Frees the extra lease on every return below, early errors included. Paths are asked for under
  // the ticket's lease instead, since they must stay usable after this function ends.
  struct Release {
    Engine& e;
    std::string lease;
    ~Release() { (void)e.ReleaseContent(Ctx::Background(), lease); }
  } release{e, held->LeaseID};
  auto as_path = [&](const std::string& ref) -> Result<std::string> {
    if (!o_.desktop_file_path) return Fail(Failed(engine::kUnavailable));
    return o_.desktop_file_path(ref);
  };
  clip::Snapshot s;
  const auto& parts = held->Content.Parts;
  // One directory part is enough to treat the whole content as a tree; the other parts are then
  // not looked at.
  const bool tree = std::any_of(parts.begin(), parts.end(), [](const auto& p) { return p.MIME == kDirectoryMIME; });
  if (tree) {
    std::vector<std::string> paths;
    auto* refs = dynamic_cast<DirectoryReferencesEngine*>(&e);
    if (refs == nullptr) return Fail(Failed(engine::kUnavailable));
    auto list = refs->DirectoryReferences(ctx, t.lease_id);
    if (!list) return Fail(list.error());
    for (const auto& r : *list) {
      auto p = as_path(r);
      if (!p) return Fail(p.error());
      paths.push_back(*p);
    }
    // An empty reference list means the tree is not known by reference, so the engine is asked for
    // its own paths.
    if (paths.empty()) {
      auto* dp = dynamic_cast<DirectoryPathsEngine*>(&e);
      if (dp == nullptr) return Fail(Failed(engine::kUnavailable));
      auto got = dp->DirectoryPaths(ctx, t.lease_id);
      if (!got) return Fail(got.error());
      paths = std::move(*got);
    }
    for (const auto& p : paths) s.files.push_back({.name = BaseName(p), .path = p});
    return std::make_pair(std::move(s), true);
  }
  for (const auto& p : parts) {
    if (p.Kind != "file") continue;
    Result<std::string> path = Fail(Failed(engine::kUnavailable));
    if (p.Referenced) {
      auto ref = e.FileReference(ctx, t.lease_id, p.ID);
      if (!ref) return Fail(ref.error());
      path = as_path(*ref);
    } else {
      path = e.LocalFilePath(ctx, t.lease_id, p.ID);
    }
    if (!path) return Fail(path.error());
    s.files.push_back({.name = p.Name, .path = *path, .size = p.Size});
  }
  // Once there is a file, the remaining parts are left out, so a snapshot carries either files or
  // bytes, not both.
  if (!s.files.empty()) return std::make_pair(std::move(s), true);
  for (const auto& p : parts) {
    auto r = e.ReadContent(ctx, held->LeaseID, p.ID);
    if (!r) return Fail(r.error());
    auto bytes = ReadAll(**r);
    if (!bytes) return Fail(bytes.error());
    s.parts.push_back({.format = p.MIME, .data = std::move(*bytes)});
  }
  return std::make_pair(std::move(s), false);
}

// Asking can itself end an overdue transaction, so true means one that is still within its time.
bool AdapterHost::PanelOpen() {
  base::MutexLock l(mu_);
  ExpirePanelTxLocked();
  return panel_tx_ != nullptr;
}

bool AdapterHost::PanelHeld() {
  base::MutexLock l(mu_);
  return panel_hold_.has_value();
}

}  // namespace kivo::clipboardintegration
