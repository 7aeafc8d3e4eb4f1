// Apply tickets: how received content (or a history item) reaches the
// system clipboard, one ticket at a time, and how the report of the write
// moves the observation baseline so that the written content is not sent
// back. Every ticket yields exactly one "apply" diagnostic.
#include <fmt/format.h>

#include "engine/events.h"
#include "engine/road/content_key.h"
#include "engine/road/road_internal.h"

namespace kivo::engine::road {
namespace {

// Runs a clipboard write as a two-step exchange: a begin call checks the engine, the host and the
// caller's last observation, then hands out a token with a content lease, and a report carrying
// that token closes the ticket. The one slot, ticket_, is guarded by mu_; begin and report calls
// take obs_mu_ first, then the engine's lock through WithRoad, then mu_. What hooks and the audit
// trail must hear is gathered in a Claimed under the locks and sent by publishClaimed afterwards.
// A kill marks the ticket dead but leaves it in the slot until a report or the deadline ends it.
bool IsImageFormat(std::string_view mime) {
  return mime == "image/png" || mime == "image/tiff" || mime == "image/jpeg" || mime == "image/gif" ||
         mime == "image/heic" || mime == "image/heif" || mime == "image/webp";
}

bool Writes(const HostCapabilities& host, std::string_view mime) {
  for (const auto& f : host.write_formats) {
    if (f == mime) return true;
  }
  return false;
}

// Digest that lets a repeated report be told from a different one for the same token. The NUL
// after each field keeps neighbours apart: without it, epoch "1" with sequence 23 and epoch "12"
// with sequence 3 would both read "123".
cryptoutil::Digest ResultParams(const ApplyResult& r) {
  std::string b;
  b.append(r.outcome).push_back('\0');
  b.append(r.baseline_lease_id).push_back('\0');
  b.append(r.epoch).push_back('\0');
  b.append(std::to_string(r.sequence)).push_back('\0');
  b.append(r.error_code).push_back('\0');
  b.append(r.copy_id);
  return cryptoutil::Sha256(b);
}

}  // namespace

// Whether the host can write at least one part of `c` under the permissions.
bool Appliable(const ContentObj& c, bool text, bool images, bool files, const HostCapabilities& host) {
  for (const auto& p : c.parts) {
    // Tested before the image formats, so a PNG carried as a file part needs the file permission
    // and the host's file ability, not the image ones.
    if (p.desc.kind == kKindFile || p.desc.mime == kMimeDirectoryManifest) {
      if (files && host.write_files) return true;
    } else if (IsImageFormat(p.desc.mime)) {
      // An image that fails here does not fall through to the text branch; the loop goes on to the
      // next part.
      if (images && Writes(host, p.desc.mime)) return true;
    } else if (text && Writes(host, p.desc.mime)) {
      // Whatever is neither file nor image counts as text, text/html included, as long as the host
      // lists that exact format.
      return true;
    }
  }
  return false;
}

namespace {

// The checks of the engine's state that every ticket passes, in order; the
// sync switch only for received content.
std::optional<Error> HostGate(const RoadView& v, std::string_view suspended_msg, bool check_sync) {
  if (v.lifecycle != kLifecycleRunning) return NewErr(kInvalidState, std::string(kMsgNotRunning));
  if (v.runtime == kRuntimeSuspended) return NewErr(kSuspended, std::string(suspended_msg));
  // Of the refusals here, this one alone is marked as worth retrying.
  if (v.host->apply == kAbilityUnavailable) {
    return NewErr(kUnavailable, "the host cannot write the clipboard now").WithRetry(true);
  }
  if (v.host->apply == kAbilityPermissionRequired) {
    return NewErr(kPermissionDenied, "the system denies writing the clipboard");
  }
  if (v.host->apply != kAbilityAvailable) return NewErr(kUnsupported, "the host cannot write the clipboard");
  if (check_sync && !v.settings->sync.enabled) return NewErr(kSyncDisabled, "sync is paused");
  return std::nullopt;
}

}  // namespace

// Folds the stored origin into the source name used in product events: "explicit" becomes "local",
// "remote_device" becomes "remote", and an empty or unlisted origin becomes "unknown".
std::string HistorySourceKind(std::string_view origin_kind) {
  if (origin_kind == "action" || origin_kind == "external" || origin_kind == "migration") {
    return std::string(origin_kind);
  }
  if (origin_kind == "explicit" || origin_kind == "local_system") return "local";
  if (origin_kind == "remote_device") return "remote";
  return "unknown";
}

// Must be called with mu_ held. It can end a timed-out ticket and still refuse the new request, so
// the caller has to publish `expired` whatever is returned.
std::optional<Error> Road::ticketFreeHeld(const std::string& expected_epoch, uint64_t expected_seq, int64_t now_ms,
                                          const Publish& publish, Claimed& expired) {
  // A holder that never reported within the ticket's lifetime has gone
  // away: its ticket counts as failed so applies can go on.
  if (ticket_ && now_ms >= ticket_->deadline_ms) {
    endTicketHeld(std::string(kApplyFailed), std::string(kTimeout), {}, now_ms, publish, expired);
  }
  // Also true of a killed ticket: it keeps the slot until its holder reports or its deadline
  // passes.
  if (ticket_) return NewErr(kInUse, "another application is under way");
  // The caller must have seen the current clipboard state: with the road at ("e", 1), a request
  // for ("e", 0) or ("f", 1) is refused. When both epochs are empty the sequence is not compared.
  if (expected_epoch != epoch_ || (!expected_epoch.empty() && expected_seq != seq_)) {
    return NewErr(kConflict, "the clipboard changed since the last observation");
  }
  return std::nullopt;
}

// `c` must not be null; both callers have checked it by the time they get here. The ticket is not
// yet in the slot, so the caller can fill in its own fields first.
std::unique_ptr<Road::Ticket> Road::newTicketHeld(Engine& e, const ContentPtr& c, int64_t now_ms) {
  auto t = std::make_unique<Ticket>();
  t->started_ms = now_ms;
  t->deadline_ms = now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(kApplyTicketLifetime).count();
  t->kind = ContentKind(c.get());
  t->token = NewInstanceID(e);
  t->content = c->id;
  t->lease = NewLease(c);
  return t;
}

void Road::attachApplySpan(Engine& e, const std::string& token, const std::string& kind,
                           const std::optional<runtime::Context>& parent) {
  // The span starts outside the locks; the ticket may already be over.
  auto [span_ctx, end] =
      e.hooks().StartSpan(parent.value_or(runtime::Context::Background()), kSpanApply, {}, {}, {}, kind);
  (void)span_ctx;
  bool attached = false;
  {
    base::MutexLock l(mu_);
    // The token check keeps the span off a later ticket. Once the diagnostic is claimed, trace_end
    // has already been collected, so a span attached after that would not be closed; it is ended
    // below as cancelled instead.
    if (ticket_ && ticket_->token == token && !ticket_->diagnostic_recorded) {
      ticket_->trace_end = end;
      attached = true;
    }
  }
  if (!attached && end) end(TraceSpanFinish{"cancelled", "cancelled", "", kind, ""});
}

Result<ApplyTicket> Road::BeginApply(Engine& e, const runtime::Context& ctx, const ApplyRequest& req) {
  Attach(e);
  Result<ApplyTicket> out = Fail(NewErr(kInternal, "apply not decided"));
  // Filled when this call finds the previous ticket timed out; published below even if the new
  // request is refused.
  Claimed expired;
  AuditBegin begin;
  std::string kind;
  std::optional<runtime::Context> parent;
  {
    base::MutexLock ol(obs_mu_);
    e.WithRoad([&](const RoadView& v) {
      base::MutexLock l(mu_);
      const int64_t now = e.clock().NowMs();
      if (auto err = HostGate(v, kMsgSuspended, /*check_sync=*/true)) {
        out = Fail(*err);
        return;
      }
      if (auto err = ticketFreeHeld(req.expected_epoch, req.expected_sequence, now, v.publish, expired)) {
        out = Fail(*err);
        return;
      }
      std::shared_ptr<RecvEntry> entry;
      for (const auto& r : received_) {
        // An entry whose expiry time has been reached counts as absent, even while it is still in
        // the list.
        if (r->rc.receipt_id == req.receipt_id && r->rc.expires_at_ms > now) entry = r;
      }
      if (!entry) {
        out = Fail(NewErr(kNotFound, "no such received content (it may have expired)"));
        return;
      }
      // Keeps automatic applies from one peer in send order: with 7 as the last one applied, sends
      // 6 and 7 are refused and 8 goes on. An apply that is not automatic may still pick an older
      // entry.
      if (req.automatic && !entry->rc.peer_id.empty()) {
        auto it = last_auto_applied_seq_.find(entry->rc.peer_id);
        if (it != last_auto_applied_seq_.end() && entry->rc.send_seq <= it->second) {
          out = Fail(NewErr(kConflict, "a newer send from this device takes precedence"));
          return;
        }
      }
      bool text = true;
      bool images = true;
      bool files = v.settings->sync.files;
      // A backend's policy replaces the defaults for text and images, but files need both the
      // policy and the general sync setting.
      if (auto it = v.settings->backend_policies.find(entry->backend); it != v.settings->backend_policies.end()) {
        text = it->second.text;
        images = it->second.images;
        files = it->second.files && v.settings->sync.files;
      }
      if (!entry->content || !Appliable(*entry->content, text, images, files, *v.host)) {
        out = Fail(NewErr(kUnsupported, "nothing in this content can be applied here"));
        return;
      }
      auto t = newTicketHeld(e, entry->content, now);
      t->receipt = entry->rc.receipt_id;
      t->rc = entry;
      t->automatic = req.automatic;
      // Holds the entry for the length of the apply; endTicketHeld or killTicketHeld lets go of it
      // again.
      entry->locked = true;
      entry->rc.apply_state = "applying";
      kind = t->kind;
      parent = entry->trace_ctx;
      // Copied while the locks are held, because the audit call and the span start run after they
      // are released.
      begin = AuditBegin{entry->rc.history_id, entry->audit_ref, entry->audit_gen, !entry->rc.channel_id.empty(),
                         entry->content, t->started_ms};
      // Built before the move below, which leaves `t` empty.
      out = ApplyTicket{t->token, t->content, t->lease};
      ticket_ = std::move(t);
      v.publish({kEventApply, kEventReceived});
    });
  }
  // Comes before the return on failure, so that a timed-out ticket's diagnostic is not lost with a
  // refused request.
  publishClaimed(e, ctx, expired);
  if (!out) return out;
  auditBeginApply(e, out->token, begin);
  attachApplySpan(e, out->token, kind, parent);
  return out;
}

Result<ApplyTicket> Road::BeginApplyHistory(Engine& e, const runtime::Context& ctx, const ApplyHistoryRequest& req,
                                            std::string_view origin_kind) {
  Attach(e);
  if (req.history_id.empty()) return Fail(NewErr(kInvalidArgument, "HistoryID is required"));
  // Rebuilt before any lock is taken: reading a stored item may wait on the
  // database. The reference is given back on every way out; the ticket's
  // lease holds its own.
  auto loaded = deps_.history->LoadHistoryContentFor(req.history_id, /*sync_check=*/false);
  if (!loaded) return Fail(loaded.error());
  const ContentPtr c = std::move(*loaded);
  Result<ApplyTicket> out = Fail(NewErr(kInternal, "apply not decided"));
  Claimed expired;
  AuditBegin begin;
  std::string kind;
  {
    base::MutexLock ol(obs_mu_);
    e.WithRoad([&](const RoadView& v) {
      base::MutexLock l(mu_);
      const int64_t now = e.clock().NowMs();
      // Restoring history is the user's own content: neither the sync
      // switch nor a backend's policy limits it.
      if (auto err = HostGate(v, "the host suspended the engine", /*check_sync=*/false)) {
        out = Fail(*err);
        return;
      }
      if (auto err = ticketFreeHeld(req.expected_epoch, req.expected_sequence, now, v.publish, expired)) {
        out = Fail(*err);
        return;
      }
      // All three permissions are granted, so only the host's own abilities can rule the content
      // out.
      if (!c || !Appliable(*c, true, true, true, *v.host)) {
        out = Fail(NewErr(kUnsupported, "nothing in this content can be applied here"));
        return;
      }
      auto t = newTicketHeld(e, c, now);
      t->history = req.history_id;
      t->user_restore = req.user_restore;
      t->source_kind = HistorySourceKind(origin_kind);
      kind = t->kind;
      begin = AuditBegin{req.history_id, "", 0, false, c, t->started_ms};
      out = ApplyTicket{t->token, t->content, t->lease};
      ticket_ = std::move(t);
      v.publish({kEventApply});
    });
  }
  // Runs before Unref, while the reference from loading is still held, since the audit call reads
  // the content.
  if (out) auditBeginApply(e, out->token, begin);
  if (c) deps_.content->Unref(c);
  publishClaimed(e, ctx, expired);
  if (!out) return out;
  attachApplySpan(e, out->token, kind, std::nullopt);
  return out;
}

Status Road::ReportApplyResult(Engine& e, const runtime::Context& ctx, const ApplyResult& res) {
  Attach(e);
  Claimed claimed;
  struct PublishLast {
    Road* r;
    Engine& e;
    const runtime::Context& ctx;
    Claimed& c;
    // Declared ahead of the obs_mu_ lock, so its destructor runs after that lock is released. It
    // covers every return below, and does nothing if nothing was claimed.
    ~PublishLast() { r->publishClaimed(e, ctx, c); }
  } publish_last{this, e, ctx, claimed};

  if (res.outcome != kApplyApplied && res.outcome != kApplyDeferred && res.outcome != kApplyFailed) {
    return Fail(NewErr(kInvalidArgument, "unknown outcome"));
  }
  // Limits are in bytes: 64 for the error code and 128 for the copy id. A copy id is accepted only
  // with an applied outcome.
  if (res.token.empty() || res.error_code.size() > 64 || res.copy_id.size() > 128 ||
      (!res.copy_id.empty() && res.outcome != kApplyApplied)) {
    return Fail(NewErr(kInvalidArgument, "invalid apply result"));
  }
  base::MutexLock ol(obs_mu_);
  const cryptoutil::Digest params = ResultParams(res);
  Status first = Ok();
  bool current = false;
  {
    base::MutexLock l(mu_);
    if (ticket_ && ticket_->token == res.token) {
      current = true;
    } else if (last_apply_token_ == res.token && last_apply_params_ == params) {
      return Ok();  // a repeat of the last report
    } else {
      first = Fail(NewErr(kConflict, "that apply token is not current"));
    }
  }
  if (!current) return first;
  std::string baseline_key;
  // The key is worked out before the engine's lock and mu_ are taken. If the lookup fails, the
  // ticket stays open and the holder can still report.
  if (res.outcome == kApplyApplied) {
    auto c = LookupContent(res.baseline_lease_id, /*retain=*/false);
    if (!c) return Fail(c.error());
    baseline_key = ContentKey(c->get());
  }
  Status out = Ok();
  std::string pasted_history;
  e.WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    const int64_t now = e.clock().NowMs();
    if (!ticket_ || ticket_->token != res.token) {
      // Only a report clears a ticket, and reports run under obs_mu_.
      out = Fail(NewErr(kConflict, "that apply token is not current"));
      return;
    }
    // A failed or deferred write leaves the baseline alone, so its epoch and sequence are not
    // compared.
    if (res.outcome != kApplyApplied) {
      endTicketHeld(res.outcome, res.error_code, params, now, v.publish, claimed);
      return;
    }
    // The write must show up as a newer state of the same epoch: with seq_ at 1, a report of 2 is
    // accepted and one of 1 is a conflict. A killed ticket ends here too, even if the host did
    // write.
    if (ticket_->dirty || ticket_->dead || res.epoch != epoch_ || (!epoch_.empty() && seq_ >= res.sequence)) {
      endTicketHeld(std::string(kApplyFailed), std::string(kConflict), params, now, v.publish, claimed);
      out = Fail(NewErr(kConflict, "the clipboard changed while the content was being applied"));
      return;
    }
    // Without an epoch there is no observation to move. Otherwise these fields change together, so
    // that reading the written content back compares as unchanged.
    if (!epoch_.empty()) {
      seq_ = res.sequence;
      baseline_ = baseline_key;
      baseline_copy_ = res.copy_id;
      last_.reset();
    }
    if (ticket_->automatic && ticket_->rc && !ticket_->rc->rc.peer_id.empty()) {
      uint64_t& mark = last_auto_applied_seq_[ticket_->rc->rc.peer_id];
      // The mark does not go backwards, and it moves only on an applied outcome, so a failed
      // automatic apply can be tried again with the same send.
      mark = std::max(mark, ticket_->rc->rc.send_seq);
    }
    // Taken before endTicketHeld, which destroys the ticket.
    pasted_history = ticket_->history;
    endTicketHeld(std::string(kApplyApplied), "", params, now, v.publish, claimed);
  });
  if (!pasted_history.empty()) deps_.pipeline->NotifyObservers("clipboard.pasted", {pasted_history});
  return out;
}

// Needs mu_ held and a ticket in the slot. The recorded flag gives one diagnostic per ticket,
// whether the kill path or the end path gets here first.
void Road::claimDiagnosticHeld(const std::string& result, const std::string& code, int64_t now_ms, Claimed& out) {
  Ticket& t = *ticket_;
  if (t.diagnostic_recorded) return;
  t.diagnostic_recorded = true;
  out.trace_end = std::exchange(t.trace_end, nullptr);
  // A killed ticket is timed to its kill, not to the late report: started at 1000, killed at 1400
  // and reported at 5000 gives 400 ms.
  const int64_t end = t.ended_ms != 0 ? t.ended_ms : now_ms;
  DiagnosticRecord d;
  d.stage = "apply";
  d.result = result;
  d.code = code;
  d.backend = "none";
  d.content_kind = t.kind;
  d.duration = std::chrono::milliseconds(end - t.started_ms);
  out.rec = d;
}

// The one place that empties the slot; needs mu_ held and a ticket present. It collects what to
// announce into `out`, and the caller publishes that after unlocking.
void Road::endTicketHeld(const std::string& outcome, const std::string& code, const cryptoutil::Digest& params,
                         int64_t now_ms, const Publish& publish, Claimed& out) {
  Ticket& t = *ticket_;
  std::string result = "succeeded";
  std::string dcode;
  if (outcome == kApplyFailed) {
    result = "failed";
    dcode = code.empty() ? std::string(kInternal) : code;
  } else if (outcome == kApplyDeferred) {
    result = "deferred";
    dcode = code;
  }
  // Overrides whatever the holder reported. If ReportKilledApply has already claimed the
  // diagnostic, the call below adds nothing.
  if (t.dead) result = dcode = "cancelled";
  claimDiagnosticHeld(result, dcode, now_ms, out);
  if (Engine* e = engine_.load(); e != nullptr && !t.audit.ref.empty()) {
    // Captures copies, because this runs after the ticket is gone and the locks are released.
    out.audit_finish = [e, lane = audit_lane_, s = t.audit, started = t.started_ms, dead = t.dead, outcome, code] {
      AuditTrail(lane, e->audit(), e->clock()).FinishApply(s, started, dead, outcome, code);
    };
  }
  if (!t.dead && outcome == kApplyApplied) {
    if (t.user_restore) out.history_applied = ProductEvent{std::string(kProductHistoryApplied), "", "succeeded", "", "", "", t.source_kind};
    // Reported for content that came straight from a peer, not through a channel.
    if (t.rc && !t.rc->rc.peer_id.empty() && t.rc->rc.channel_id.empty()) {
      out.remote_applied = ProductEvent{"remote_content_applied", "", "succeeded", "", t.kind, "", "remote"};
    }
  }
  // A kill has already released the entry, and its state must not be overwritten by the dead
  // ticket's outcome.
  if (t.rc && !t.dead) {
    t.rc->locked = false;
    t.rc->rc.apply_state = outcome;
  }
  // Remembered before the reset so that a repeat of this report can be recognised.
  last_apply_token_ = t.token;
  last_apply_params_ = params;
  last_apply_history_ = outcome == kApplyApplied ? t.history : std::string();
  last_apply_resent_ = false;
  ticket_.reset();
  // An entry that expired while the apply held it goes now.
  std::vector<ContentPtr> released;
  expireHeld(now_ms, released);
  for (auto& c : released) deps_.content->Unref(c);
  publish({kEventApply, kEventReceived});
}

// Marks the ticket without removing it, so the holder's later report still finds its token. The
// received entry becomes available at once. Returns false when there is no ticket or it is already
// dead.
bool Road::killTicketHeld(int64_t now_ms, const Publish& publish) {
  if (!ticket_ || ticket_->dead) return false;
  ticket_->dead = true;
  ticket_->ended_ms = now_ms;
  if (ticket_->rc) {
    ticket_->rc->locked = false;
    ticket_->rc->rc.apply_state = "available";
  }
  publish({kEventApply, kEventReceived});
  return true;
}

bool Road::KillApplyTicketLocked(bool keep_history) {
  Engine* e = engine_.load();
  if (e == nullptr) return false;
  bool killed = false;
  std::vector<std::string> kinds;
  {
    base::MutexLock l(mu_);
    // With keep_history, a ticket for a history item survives, as when sync is paused.
    if (keep_history && ticket_ && !ticket_->history.empty()) return false;
    killed = killTicketHeld(e->clock().NowMs(), [&kinds](std::initializer_list<std::string_view> k) {
      kinds.insert(kinds.end(), k.begin(), k.end());
    });
  }
  // Out of the road's lock: the hub is never entered under it.
  for (const std::string& k : kinds) e->RoadPublishHeld({k});
  return killed;
}

// Sends the cancelled diagnostic without waiting for the holder. The audit record is finished
// later, when the ticket itself ends.
void Road::ReportKilledApply(const runtime::Context& ctx) {
  Engine* e = engine_.load();
  if (e == nullptr) return;
  Claimed c;
  {
    base::MutexLock l(mu_);
    if (ticket_ && ticket_->dead) claimDiagnosticHeld("cancelled", "cancelled", e->clock().NowMs(), c);
  }
  publishClaimed(*e, ctx, c);
}

void Road::auditBeginApply(Engine& e, const std::string& token, const AuditBegin& b) {
  const auto s = auditTrail(e)
                     .BeginApply(b.history, b.entry_ref, b.entry_gen, b.channel, b.content.get(), b.started_ms);
  if (s.ref.empty()) return;
  base::MutexLock l(mu_);
  // The audit call ran outside mu_, so the slot may hold another ticket by now; the token check
  // keeps the reference off it.
  if (ticket_ && ticket_->token == token) ticket_->audit = s;
}

// Call it with mu_ and the engine's lock released, since it runs hooks. It clears `c` at the end,
// so a second call does nothing.
void Road::publishClaimed(Engine& e, const runtime::Context& ctx, Claimed& c) {
  if (c.audit_finish) c.audit_finish();
  if (c.history_applied) e.hooks().Product(ctx, *c.history_applied);
  if (c.remote_applied) e.hooks().Product(ctx, *c.remote_applied);
  if (c.rec) {
    if (c.trace_end) c.trace_end(TraceSpanFinish{c.rec->result, c.rec->code, "", c.rec->content_kind, ""});
    e.hooks().Diagnostic(ctx, *c.rec);
    if (e.hooks().has_logger()) {
      e.hooks().LogNamed(LogLevel::kDebug, kLogPipelineCompleted, {{"stage", "apply"}, {"result", c.rec->result}});
    }
  }
  c = Claimed{};
}

// Answers in two passes: settings and policies are checked under the engine's lock, then channels
// are read outside it. One backend that passes both is enough.
bool Road::WantsClipboardFileImage(Engine& e) {
  Attach(e);
  std::vector<std::shared_ptr<SyncBackend>> picked;
  const auto all = syncBackends(e);
  e.WithRoad([&](const RoadView& v) {
    if (v.lifecycle != kLifecycleRunning || v.runtime != kRuntimeActive || v.stop_requested ||
        !v.settings->sync.enabled || !v.settings->sync.automatic) {
      return;
    }
    for (const auto& b : all) {
      if (!b || b->Kind() == kPeerSessionsKind || !b->ImageFilesAsImages() || b->Preparing()) continue;
      const auto& policies = v.settings->backend_policies;
      // A backend without a policy entry counts as allowing images.
      if (auto it = policies.find(b->ID()); it != policies.end() && !it->second.images) continue;
      picked.push_back(b);
    }
  });
  // Channels are read from the store, so outside the engine's lock; a
  // backend that began preparing meanwhile is skipped.
  for (const auto& b : picked) {
    if (!b->Preparing() && !b->EnabledChannels().empty()) return true;
  }
  return false;
}

}  // namespace kivo::engine::road
