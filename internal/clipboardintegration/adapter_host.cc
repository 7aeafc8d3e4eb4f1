#include "internal/clipboardintegration/adapter_host.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/errors.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::clipboardintegration {
namespace {

using Json = nlohmann::json;
namespace aw = adapterwire;

Error Failed(std::string_view code) { return engine::NewErr(code, std::string(kAdapterRequestFailed)); }

// Engine errors pass through unchanged; anything else is "unavailable".
Error ReplyError(const Error& e) {
  if (const Error* c = e.FindCoded()) return *c;
  return Failed(engine::kUnavailable);
}

// Empty, or 16 characters of A-Z, a-z, 0-9.
bool ValidLaunchID(const std::string& id) {
  if (id.empty()) return true;
  if (id.size() != 16) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// "text", "image", "1 file", or N from 2 to 128 in plain decimal and " files".
bool ValidSentInfo(const std::string& info) {
  if (info == "text" || info == "image" || info == "1 file") return true;
  constexpr std::string_view kFiles = " files";
  if (info.size() <= kFiles.size() || info.compare(info.size() - kFiles.size(), kFiles.size(), kFiles) != 0) {
    return false;
  }
  const std::string n = info.substr(0, info.size() - kFiles.size());
  if (n.size() > 3 || n[0] == '0' || n.find_first_not_of("0123456789") != std::string::npos) return false;
  const int count = std::stoi(n);
  return count >= 2 && count <= 128;
}

// The host's failures of a value that did not decode.
template <typename T>
Result<T> Decoded(Result<T> r) {
  if (!r) return Fail(Failed(engine::kInvalidArgument));
  return r;
}

// The methods that act on content the session holds a lease on.
bool LeaseMethod(std::string_view m) {
  return m == "import" || m == "retain" || m == "release" || m == "submit" || m == "restore-sync" || m == "path" ||
         m == "reference" || m == "read" || m == "tree-paths" || m == "tree-references";
}

}  // namespace

// One command's result slot; it receives at most one result.
struct AdapterHost::Waiter {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<aw::DesktopResult> result GUARDED_BY(mu);
  void Put(aw::DesktopResult r) {
    base::MutexLock l(mu);
    if (!result) result = std::move(r);
    cv.SignalAll();
  }
};

// One open content reader: the engine's reader and the context that ends it.
struct AdapterHost::ReaderEntry {
  std::unique_ptr<wire::Reader> reader;
  Ctx ctx = Ctx::Background();
  runtime::CancelFunc cancel;
};

// The stream handed to the route: it ends early once its reader context
// has ended (8 s, the client gone, a session reset); closing it releases
// the reader.
class AdapterHost::ContentStream final : public wire::Reader {
 public:
  ContentStream(AdapterHost* h, std::shared_ptr<ReaderEntry> e) : h_(h), e_(std::move(e)) {}
  ~ContentStream() override {
    e_->cancel();
    base::MutexLock l(h_->mu_);
    h_->readers_.erase(e_.get());
  }
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (e_->ctx.Done()) return Fail(e_->ctx.Err().value_or(Error::New("context ended")).Wrap("adapter content reader closed"));
    return e_->reader->Read(p);
  }

 private:
  AdapterHost* h_;
  std::shared_ptr<ReaderEntry> e_;
};

AdapterHost::AdapterHost(AdapterHostOptions o) : o_(std::move(o)) {}

AdapterHost::~AdapterHost() { Close(); }

runtime::TimePoint AdapterHost::Now() const { return (o_.clock != nullptr ? *o_.clock : runtime::SystemClock()).Now(); }

void AdapterHost::PokeNext() {
  base::MutexLock n(next_mu_);
  ++next_pokes_;
  next_cv_.SignalAll();
}

bool AdapterHost::TakeSlot() {
  int n = slots_.load();
  while (n < kAdapterCallSlots) {
    if (slots_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

Result<Json> AdapterHost::AdapterCall(const Ctx& ctx, const std::string& session, const std::string& method,
                                      const Json& value) {
  if (!TakeSlot()) return Fail(Failed(engine::kResourceExhausted));
  auto [call, cancel] = Ctx::WithTimeout(ctx, kAdapterCallDeadline, o_.clock);
  Result<Json> r = Json();
  {
    base::MutexLock l(mu_);
    // The lock may have been held for seconds by another call (a change
    // observation waits for the engine's decision). A call whose caller
    // gave up meanwhile is not carried out: its effect would land after
    // the caller was told it failed. Ending a session or a lease still
    // runs, since it only gives back what the caller held.
    if (call.Done() && method != "close" && method != "release" && method != "heartbeat") {
      r = Fail(Failed(engine::kTimeout));
    } else {
      r = Run(call, session, method, value);
    }
  }
  FreeSlot();
  cancel();
  if (!r) return Fail(ReplyError(r.error()));
  return r;
}

Result<Json> AdapterHost::AdapterNext(const Ctx& ctx, const std::string& session) {
  if (!TakeSlot()) return Fail(Failed(engine::kResourceExhausted));
  Result<Json> r = Json();
  {
    base::MutexLock l(mu_);
    if (ctx.Done()) r = Fail(Failed(engine::kTimeout));
    else if (!ValidLocked(session)) r = Fail(Failed(engine::kResourceExpired));
    else r = Next(ctx, session, /*open=*/true);
  }
  FreeSlot();
  if (!r) return Fail(ReplyError(r.error()));
  return r;
}

bool AdapterHost::LapsedLocked() const { return !session_.empty() && nexts_waiting_ == 0 && Now() > until_; }

bool AdapterHost::ValidLocked(const std::string& session) {
  if (LapsedLocked()) ResetLocked();
  return !session_.empty() && session_ == session;
}

std::string AdapterHost::ContentOf(const std::string& lease) {
  auto it = lease_content_.find(lease);
  return it == lease_content_.end() ? std::string() : it->second;
}

void AdapterHost::Hold(const std::string& lease, const std::string& content) {
  leases_[lease] = true;
  lease_content_[lease] = content;
}

uint64_t AdapterHost::Publish(const Ctx& ctx, const std::string& origin, const std::string& client_write_id) {
  if (!o_.publish) return 0;
  return o_.publish(ctx, last_observed_content_, origin, client_write_id);
}

void AdapterHost::ResetLocked() {
  if (session_.empty()) return;
  const Ctx never = Ctx::Background();
  // A panel transaction that runs without the adapter keeps its epoch and
  // the capabilities it set; one the adapter observes cannot go on.
  const bool keep = panel_tx_ != nullptr && !panel_tx_->with_observer;
  if (panel_tx_ != nullptr && panel_tx_->with_observer) AbortPanelTxLocked(engine::kUnavailable);
  engine::HostCapabilities none;
  none.observe = "unavailable";
  none.apply = "unavailable";
  if (!keep && o_.update_capabilities) (void)o_.update_capabilities(never, none);
  if (!ticket_.empty()) {
    engine::ApplyResult failed;
    failed.token = ticket_;
    failed.outcome = engine::kApplyFailed;
    failed.error_code = std::string(engine::kUnavailable);
    (void)o_.engine->ReportApplyResult(never, failed);
  }
  // Open readers end at their next read; the streams forget themselves.
  for (auto& [key, r] : readers_) r->cancel();
  readers_.clear();
  for (const auto& [lease, held] : leases_) (void)o_.engine->ReleaseContent(never, lease);
  for (auto& [id, w] : waiting_) {
    aw::DesktopResult r;
    r.id = id;
    r.error = Failed(engine::kUnavailable);
    w->Put(std::move(r));
  }
  session_.clear();
  launch_id_.clear();
  ready_ = false;
  baseline_ = false;
  ticket_.clear();
  if (!keep) {
    obs_epoch_.clear();
    last_engine_seq_ = 0;
    last_observed_content_.clear();
  }
  seq_offset_ = 0;
  panel_echoes_due_ = 0;
  nexts_waiting_ = 0;
  open_nexts_waiting_ = 0;
  ++session_number_;
  leases_.clear();
  lease_content_.clear();
  waiting_.clear();
  // Commands queued but never fetched are dropped.
  commands_.clear();
  ++queue_generation_;
  PokeNext();
  SlotChangedLocked();
  if (o_.emit) o_.emit("capabilities", "");
}

Result<Json> AdapterHost::Run(const Ctx& call, const std::string& session, const std::string& method,
                              const Json& value) {
  if (method == "register") return RegisterLocked(value);
  if (!ValidLocked(session)) return Fail(Failed(engine::kResourceExpired));

  // The clipboard has one writer: these methods wait while a panel
  // transaction is open, and learn whether it committed meanwhile.
  bool saw_commit = false;
  if (method == "apply" || method == "observe" || method == "reconcile" || method == "capabilities" ||
      method == "apply-history" || method == "external-observe") {
    const bool was_open = panel_tx_ != nullptr;
    const uint64_t commits = panel_commit_seq_;
    if (auto st = WaitPanelClearLocked(call); !st) return Fail(st.error());
    saw_commit = was_open && panel_commit_seq_ > commits;
    if (!ValidLocked(session)) return Fail(Failed(engine::kResourceExpired));
  }

  if (method == "apply" || method == "apply-history" || method == "report") return ApplyCallLocked(call, method, value);
  if (LeaseMethod(method)) return LeaseCallLocked(call, method, value);
  return SessionCallLocked(call, session, method, value, saw_commit);
}

Result<Json> AdapterHost::RegisterLocked(const Json& value) {
  auto launch = Decoded(aw::DecodeRegistration(value));
  if (!launch) return Fail(launch.error());
  if (!ValidLaunchID(*launch)) return Fail(Failed(engine::kInvalidArgument));
  if (LapsedLocked()) ResetLocked();
  if (!session_.empty()) return Fail(Failed(engine::kInUse));
  session_ = cryptoutil::RandHex(12);
  launch_id_ = *launch;
  until_ = Now() + kAdapterSessionLife;
  watch_wake_.Post();
  return Json(session_);
}

// The session's own bookkeeping: liveness, capabilities, observations,
// commands and received content.
Result<Json> AdapterHost::SessionCallLocked(const Ctx& call, const std::string& session, const std::string& method,
                                            const Json& value, bool saw_commit) {
  Engine& e = *o_.engine;
  if (method == "heartbeat") {
    until_ = Now() + kAdapterSessionLife;
    return Json();
  }
  if (method == "close") {
    ResetLocked();
    return Json();
  }
  if (method == "capabilities") {
    auto c = Decoded(aw::DecodeCapabilities(value));
    if (!c) return Fail(c.error());
    if (!o_.update_capabilities) return Fail(Failed(engine::kUnavailable));
    if (auto st = o_.update_capabilities(call, *c); !st) return Fail(st.error());
    return Json();
  }
  if (method == "observe" || method == "external-observe") {
    return Observe(call, value, method == "external-observe", saw_commit);
  }
  if (method == "ready") {
    if (!baseline_) return Fail(Failed(engine::kInvalidState));
    auto list = e.ListReceived(call);
    if (!list) return Fail(list.error());
    Json ids = Json::array();
    for (const auto& r : *list) ids.push_back(r.receipt_id);
    // A restarted adapter that registers with the same launch id is the
    // same start of the desktop.
    if (!launch_id_.empty() && launch_id_ != last_startup_) {
      last_startup_ = launch_id_;
      if (o_.app_started) o_.app_started();
    }
    ready_ = true;
    return ids;
  }
  if (method == "next") return Next(call, session, /*open=*/false);
  if (method == "result") {
    auto r = Decoded(aw::DecodeDesktopResult(value));
    if (!r) return Fail(r.error());
    if (auto st = Deliver(*r); !st) return Fail(st.error());
    return Json();
  }
  if (method == "received") {
    auto list = e.ListReceived(call);
    if (!list) return Fail(list.error());
    return Json(aw::Encode(*list));
  }
  if (method == "dismiss") {
    auto id = Decoded(aw::DecodeString(value));
    if (!id) return Fail(id.error());
    if (auto st = e.DismissReceived(call, *id); !st) return Fail(st.error());
    return Json();
  }
  if (method == "reconcile") {
    if (!value.is_array()) return Fail(Failed(engine::kInvalidArgument));
    auto paths = Decoded(aw::DecodeStrings(value));
    if (!paths) return Fail(paths.error());
    if (auto st = e.ReconcileClipboardFiles(call, *paths); !st) return Fail(st.error());
    if (panel_tx_ == nullptr && panel_hold_ && !saw_commit) PanelHoldRuleLocked(*paths);
    return Json();
  }
  if (method == "wants-file-image") {
    auto* f = dynamic_cast<FileImageEngine*>(&e);
    if (f == nullptr) return Json(false);
    auto w = f->WantsClipboardFileImage(call);
    if (!w) return Fail(w.error());
    return Json(*w);
  }
  if (method == "activity") {
    auto ev = Decoded(aw::DecodeEvent(value));
    if (!ev) return Fail(ev.error());
    if (ev->kind != "sent" || !ValidSentInfo(ev->info)) return Fail(Failed(engine::kInvalidArgument));
    if (o_.emit) o_.emit("sent", ev->info);
    return Json();
  }
  return Fail(Failed(engine::kUnsupported));
}

// Content the session holds leases on: imports, retains and releases, and
// what a lease gives access to.
Result<Json> AdapterHost::LeaseCallLocked(const Ctx& call, const std::string& method, const Json& value) {
  Engine& e = *o_.engine;
  if (method == "import") {
    auto s = Decoded(aw::DecodeImport(value));
    if (!s) return Fail(s.error());
    std::shared_ptr<void> keep;
    auto h = ImportLocked(call, [&]() -> Result<const engine::content::ContentInput*> {
      if (!o_.input) return Fail(Failed(engine::kUnavailable));
      auto in = o_.input(*s);
      if (!in) return Fail(in.error());
      keep = in->keep;
      return in->input;
    });
    if (!h) return Fail(h.error());
    return Json(aw::Encode(*h));
  }
  if (method == "retain") {
    auto id = Decoded(aw::DecodeString(value));
    if (!id) return Fail(id.error());
    if (leases_.size() >= kAdapterMaxLeases) return Fail(Failed(engine::kResourceExhausted));
    auto h = e.RetainContent(call, *id);
    if (!h) return Fail(h.error());
    Hold(h->LeaseID, h->Content.ID);
    return Json(aw::Encode(*h));
  }
  if (method == "release") {
    auto lease = Decoded(aw::DecodeString(value));
    if (!lease) return Fail(lease.error());
    if (!Holds(*lease)) return Fail(Failed(engine::kResourceExpired));
    auto st = e.ReleaseContent(call, *lease);
    // Forgotten whatever the engine answers: the session no longer wants it.
    leases_.erase(*lease);
    lease_content_.erase(*lease);
    if (!st) return Fail(st.error());
    return Json();
  }
  if (method == "submit") {
    auto r = Decoded(aw::DecodeSubmitRequest(value));
    if (!r) return Fail(r.error());
    if (!Holds(r->lease_id)) return Fail(Failed(engine::kResourceExpired));
    auto op = e.SubmitContent(call, *r);
    if (!op) return Fail(op.error());
    return Json(*op);
  }
  if (method == "restore-sync") {
    auto r = Decoded(aw::DecodeRestoreRef(value));
    if (!r) return Fail(r.error());
    if (!Holds(r->lease)) return Fail(Failed(engine::kResourceExpired));
    auto rs = e.SyncRestoredHistory(call, r->token, r->lease);
    if (!rs) return Fail(rs.error());
    return Json(aw::Encode(*rs));
  }
  if (method == "path" || method == "reference" || method == "read") {
    auto r = Decoded(aw::DecodePartRef(value));
    if (!r) return Fail(r.error());
    if (!Holds(r->lease)) return Fail(Failed(engine::kResourceExpired));
    // Content bytes travel through the content route, never in a reply.
    if (method == "read") return Fail(Failed(engine::kUnsupported));
    auto s = method == "path" ? e.LocalFilePath(call, r->lease, r->part) : e.FileReference(call, r->lease, r->part);
    if (!s) return Fail(s.error());
    return Json(*s);
  }
  if (method == "tree-paths" || method == "tree-references") {
    auto lease = Decoded(aw::DecodeString(value));
    if (!lease) return Fail(lease.error());
    if (!Holds(*lease)) return Fail(Failed(engine::kResourceExpired));
    Result<std::vector<std::string>> l = Fail(Failed(engine::kUnavailable));
    if (method == "tree-paths") {
      if (auto* d = dynamic_cast<DirectoryPathsEngine*>(&e)) l = d->DirectoryPaths(call, *lease);
    } else if (auto* d = dynamic_cast<DirectoryReferencesEngine*>(&e)) {
      l = d->DirectoryReferences(call, *lease);
    }
    if (!l) return Fail(l.error());
    return Json(*l);
  }
  return Fail(Failed(engine::kUnsupported));
}

// The adapter's own writes: an apply ticket and its report.
Result<Json> AdapterHost::ApplyCallLocked(const Ctx& call, const std::string& method, const Json& value) {
  Engine& e = *o_.engine;
  if (method == "apply" || method == "apply-history") {
    if (leases_.size() >= kAdapterMaxLeases) return Fail(Failed(engine::kResourceExhausted));
    Result<engine::ApplyTicket> t = Fail(Failed(engine::kInvalidArgument));
    if (method == "apply") {
      auto r = Decoded(aw::DecodeApplyRequest(value));
      if (!r) return Fail(r.error());
      if (!obs_epoch_.empty() && r->expected_epoch == obs_epoch_) r->expected_sequence += seq_offset_;
      t = e.BeginApply(call, *r);
    } else {
      auto r = Decoded(aw::DecodeApplyHistoryRequest(value));
      if (!r) return Fail(r.error());
      if (!obs_epoch_.empty() && r->expected_epoch == obs_epoch_) r->expected_sequence += seq_offset_;
      t = e.BeginApplyHistory(call, *r);
    }
    if (!t) return Fail(t.error());
    ticket_ = t->token;
    Hold(t->lease_id, t->content_id);
    return Json(aw::Encode(*t));
  }
  if (method == "report") {
    auto r = Decoded(aw::DecodeApplyResult(value));
    if (!r) return Fail(r.error());
    if (r->token != ticket_ || (!r->baseline_lease_id.empty() && !Holds(r->baseline_lease_id))) {
      return Fail(Failed(engine::kConflict));
    }
    const bool current = r->outcome == engine::kApplyApplied && !obs_epoch_.empty() && r->epoch == obs_epoch_;
    if (current) r->sequence += seq_offset_;
    if (auto st = e.ReportApplyResult(call, *r); !st) return Fail(st.error());
    ticket_.clear();
    if (current) {
      last_engine_seq_ = r->sequence;
      last_observed_content_ = ContentOf(r->baseline_lease_id);
      (void)Publish(call, "local", "");
    }
    SlotChangedLocked();
    return Json();
  }
  return Fail(Failed(engine::kUnsupported));
}

Result<Json> AdapterHost::Observe(const Ctx& call, const Json& value, bool external, bool saw_commit) {
  auto x = Decoded(external ? aw::DecodeExternalObservation(value)
                            : [&]() -> Result<ExternalClipboardObservation> {
                                auto o = aw::DecodeObservation(value);
                                if (!o) return Fail(o.error());
                                return ExternalClipboardObservation{std::move(*o), ""};
                              }());
  if (!x) return Fail(x.error());
  engine::Observation& o = x->observation;
  if (!o.lease_id.empty() && !Holds(o.lease_id)) return Fail(Failed(engine::kResourceExpired));
  if (external && o.mode != engine::kObserveBaseline) return Fail(Failed(engine::kInvalidArgument));
  // The adapter seeing the panel's own write: nothing new for the engine,
  // and one write fewer that its numbering has not counted. The adapter may
  // report that write while the transaction is still open (the call then
  // waits for the commit) or just after the commit; both are the same echo.
  const bool in_epoch = !obs_epoch_.empty() && o.epoch == obs_epoch_;
  if ((saw_commit || panel_echoes_due_ > 0) && o.mode == engine::kObserveChange && in_epoch) {
    const std::string content = ContentOf(o.lease_id);
    if (o.lease_id.empty() || (!content.empty() && (content == last_panel_post_ || content == last_panel_pre_))) {
      if (seq_offset_ > 0) --seq_offset_;
      if (panel_echoes_due_ > 0) --panel_echoes_due_;
      return Json(aw::Encode(engine::ObservationResult{std::string(engine::kDispUnchanged), "", ""}));
    }
  }
  if (o.mode == engine::kObserveChange && in_epoch) {
    // A change of its own: the adapter has moved past the panel's writes.
    panel_echoes_due_ = 0;
    o.sequence += seq_offset_;
  }
  auto r = o_.engine->ObserveClipboard(call, o);
  if (!r) return Fail(r.error());
  if (o.mode == engine::kObserveBaseline) {
    baseline_ = true;
    obs_epoch_ = o.epoch;
    last_engine_seq_ = o.sequence;
    seq_offset_ = 0;
    panel_echoes_due_ = 0;
  } else if (o.mode == engine::kObserveChange && in_epoch) {
    last_engine_seq_ = o.sequence;
  }
  last_observed_content_ = ContentOf(o.lease_id);
  if (!ready_) return Json(aw::Encode(*r));
  if (external) return Json(Publish(call, "external", x->client_write_id));
  (void)Publish(call, o.mode == engine::kObserveBaseline ? "local" : "clipboard", "");
  return Json(aw::Encode(*r));
}

Result<Json> AdapterHost::Next(const Ctx& call, const std::string& session, bool open) {
  std::optional<aw::DesktopCommand> got;
  // While it waits the session cannot lapse; its 10 s start again when the
  // wait ends.
  const uint64_t number = session_number_;
  ++nexts_waiting_;
  if (open) ++open_nexts_waiting_;
  {
    // The context's end is told without the host lock (its callback must
    // not wait for a lock that an observation may hold for seconds), so
    // "next" sleeps on the small lock of the wake-up count instead: one
    // wake-up per command or end, none while nothing happens.
    auto wake = call.OnDone([this] { PokeNext(); });
    for (;;) {
      uint64_t seen;
      {
        base::MutexLock n(next_mu_);
        seen = next_pokes_;
      }
      // Read after `seen`: a command queued or an end after these looks
      // moves the count past it.
      // A reset ends the wait at once: the adapter learns that its session
      // is gone from the "next" it waits in, not from a heartbeat.
      if (!commands_.empty() || call.Done() || number != session_number_) break;
      next_mu_.Lock();
      mu_.Unlock();
      while (next_pokes_ == seen) next_cv_.Wait(next_mu_);
      next_mu_.Unlock();
      mu_.Lock();
    }
    if (!commands_.empty()) {
      got = std::move(commands_.front());
      commands_.pop_front();
    }
    // The registration ends before the lock could be wanted by it.
  }
  if (number == session_number_) {
    --nexts_waiting_;
    until_ = std::max(until_, Now() + kAdapterSessionLife);
    // The watch slept without an end while only open waits held the
    // session; it has one again.
    if (open && --open_nexts_waiting_ == 0) watch_wake_.Post();
  }
  if (!ValidLocked(session)) return Fail(Failed(engine::kResourceExpired));
  // A command nobody awaits any more is never handed to the adapter.
  if (!got || waiting_.count(got->id) == 0) return Json(aw::Encode(aw::DesktopCommand{}));
  return Json(aw::Encode(*got));
}

Status AdapterHost::Deliver(const aw::DesktopResult& r) {
  auto it = waiting_.find(r.id);
  if (r.id.empty() || it == waiting_.end()) return Fail(Failed(engine::kConflict));
  auto w = it->second;
  waiting_.erase(it);
  w->Put(r);
  return Ok();
}

Result<engine::content::ContentHandle> AdapterHost::ImportLocked(
    const Ctx& call, const std::function<Result<const engine::content::ContentInput*>()>& produce) {
  if (leases_.size() >= kAdapterMaxLeases) return Fail(Failed(engine::kResourceExhausted));
  auto in = produce();
  if (!in) return Fail(in.error());
  auto h = o_.engine->ImportContent(call, **in);
  if (!h) return Fail(h.error());
  Hold(h->LeaseID, h->Content.ID);
  return h;
}

Result<engine::content::ContentHandle> AdapterHost::ImportAdapterContent(const Ctx& ctx, const std::string& session,
                                                                         const engine::content::ContentInput& in) {
  if (!TakeSlot()) return Fail(Failed(engine::kResourceExhausted));
  auto [call, cancel] = Ctx::WithTimeout(ctx, kAdapterCallDeadline, o_.clock);
  Result<engine::content::ContentHandle> h = Fail(Failed(engine::kResourceExpired));
  {
    base::MutexLock l(mu_);
    if (ValidLocked(session)) {
      h = ImportLocked(call, [&]() -> Result<const engine::content::ContentInput*> { return &in; });
    }
  }
  FreeSlot();
  cancel();
  if (!h) return Fail(ReplyError(h.error()));
  return h;
}

Status AdapterHost::CompleteAdapterRead(const Ctx& ctx, const std::string& session, const aw::DesktopResult& r) {
  if (!TakeSlot()) return Fail(Failed(engine::kResourceExhausted));
  auto [call, cancel] = Ctx::WithTimeout(ctx, kAdapterCallDeadline, o_.clock);
  Status st = Ok();
  {
    base::MutexLock l(mu_);
    if (!ValidLocked(session)) st = Fail(Failed(engine::kResourceExpired));
    else if (call.Done()) st = Fail(Failed(engine::kTimeout));
    else st = Deliver(r);
  }
  FreeSlot();
  cancel();
  return st;
}

Result<aw::DesktopResult> AdapterHost::Command(const Ctx& ctx, aw::DesktopCommand c) {
  auto w = std::make_shared<Waiter>();
  {
    base::MutexLock l(mu_);
    if (!ValidLocked(session_) || !ready_) return Fail(Failed(engine::kUnavailable));
    if (waiting_.size() >= kAdapterMaxCommands) return Fail(Failed(engine::kResourceExhausted));
    c.id = cryptoutil::RandHex(12);
    if (commands_.size() >= kAdapterMaxCommands) return Fail(Failed(engine::kResourceExhausted));
    waiting_[c.id] = w;
    commands_.push_back(c);
    PokeNext();
  }
  std::optional<aw::DesktopResult> got;
  {
    auto [wait, cancel] = Ctx::WithTimeout(ctx, kAdapterCallDeadline, o_.clock);
    auto wake = wait.OnDone([w] {
      base::MutexLock l(w->mu);
      w->cv.SignalAll();
    });
    {
      base::MutexLock l(w->mu);
      while (!w->result && !wait.Done()) w->cv.Wait(w->mu);
      got = std::move(w->result);
    }
    cancel();
  }
  {
    base::MutexLock l(mu_);
    waiting_.erase(c.id);
  }
  if (!got) return Fail(Failed(engine::kTimeout));
  if (got->error) return Fail(*got->error);
  return *got;
}

Result<std::unique_ptr<wire::Reader>> AdapterHost::AdapterContent(const Ctx& ctx, const std::string& session,
                                                                  const std::string& lease, const std::string& part) {
  base::MutexLock l(mu_);
  if (!ValidLocked(session) || !Holds(lease)) return Fail(Failed(engine::kResourceExpired));
  if (readers_.size() >= kAdapterMaxReaders) return Fail(Failed(engine::kResourceExhausted));
  auto e = std::make_shared<ReaderEntry>();
  auto [rctx, cancel] = Ctx::WithTimeout(ctx, kAdapterCallDeadline, o_.clock);
  e->ctx = rctx;
  e->cancel = cancel;
  auto r = o_.engine->ReadContent(rctx, lease, part);
  if (!r) {
    cancel();
    return Fail(r.error());
  }
  e->reader = std::move(*r);
  readers_[e.get()] = e;
  return std::unique_ptr<wire::Reader>(std::make_unique<ContentStream>(this, std::move(e)));
}

void AdapterHost::ExpireNow() {
  base::MutexLock l(mu_);
  if (LapsedLocked()) ResetLocked();
  ExpirePanelTxLocked();
}

std::optional<runtime::TimePoint> AdapterHost::NextExpiryLocked() const {
  std::optional<runtime::TimePoint> due;
  // A waiting "next" ends within its deadline and the session lives 10 s
  // after that: the watch looks again once both could have passed (a call
  // that comes meanwhile finds a lapse itself), instead of at every end of
  // the long poll.
  // A session held only by waits with no deadline (the service's own
  // adapter, idle) cannot lapse until one ends, which posts the watch.
  if (!session_.empty() && !(nexts_waiting_ > 0 && nexts_waiting_ == open_nexts_waiting_)) {
    due = nexts_waiting_ > 0 ? std::max(until_, Now() + kAdapterCallDeadline + kAdapterSessionLife) : until_;
  }
  if (panel_tx_ != nullptr && (!due || panel_tx_->expires_at < *due)) due = panel_tx_->expires_at;
  // Both lapse strictly after their moment.
  if (due) *due += std::chrono::milliseconds(1);
  return due;
}

void AdapterHost::Watch(const Ctx& ctx) {
  runtime::Clock& clock = o_.clock != nullptr ? *o_.clock : runtime::SystemClock();
  while (!ctx.Done()) {
    std::optional<runtime::TimePoint> due;
    {
      base::MutexLock l(mu_);
      due = NextExpiryLocked();
    }
    // A heartbeat moves the session's end later without a post: the watch
    // then wakes at the old end, finds nothing lapsed and sleeps again.
    if (watch_wake_.Wait({&ctx}, clock, due).by == runtime::Wake::Ended::kDone) return;
    watch_wakes_.fetch_add(1);
    ExpireNow();
  }
}

void AdapterHost::Close() {
  base::MutexLock l(mu_);
  ResetLocked();
  if (panel_tx_ != nullptr) AbortPanelTxLocked(engine::kUnavailable);
  ReleasePanelHeldLocked();
}

bool AdapterHost::SessionReady() {
  base::MutexLock l(mu_);
  return ValidLocked(session_) && ready_;
}

int AdapterHost::NextsWaiting() {
  base::MutexLock l(mu_);
  return nexts_waiting_;
}

size_t AdapterHost::Leases() {
  base::MutexLock l(mu_);
  return leases_.size();
}

size_t AdapterHost::Readers() {
  base::MutexLock l(mu_);
  return readers_.size();
}

Result<clip::Snapshot> RemoteDesktop::Read(const Ctx& ctx) {
  auto r = host_.Command(ctx, aw::DesktopCommand{"", "read", std::nullopt, "", "", ""});
  if (!r) return Fail(r.error());
  if (!r->snapshot) return clip::Snapshot{};
  return std::move(*r->snapshot);
}

Result<engine::RestoreSyncResult> RemoteDesktop::RestoreHistory(const Ctx& ctx, const std::string& history_id,
                                                                const std::string& request_id) {
  auto r = host_.Command(ctx, aw::DesktopCommand{"", "restore", std::nullopt, history_id, request_id, ""});
  if (!r) return Fail(r.error());
  if (!r->restore) return engine::RestoreSyncResult{};
  return *r->restore;
}

Status RemoteDesktop::Send(const Ctx& ctx, const clip::Snapshot& s) {
  clip::Snapshot wire = s;
  wire.file_image_png.clear();
  auto r = host_.Command(ctx, aw::DesktopCommand{"", "copy", std::move(wire), "", "", ""});
  if (!r) return Fail(r.error());
  return Ok();
}

Status RemoteDesktop::UseHistory(const Ctx& ctx, const std::string& history_id) {
  auto r = host_.Command(ctx, aw::DesktopCommand{"", "apply", std::nullopt, history_id, "", ""});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<uint64_t> RemoteDesktop::CopyExternal(const Ctx& ctx, const std::string& content_id,
                                             const std::string& request_id) {
  auto r = host_.Command(ctx, aw::DesktopCommand{"", "external-copy", std::nullopt, "", request_id, content_id});
  if (!r) return Fail(r.error());
  return r->sequence;
}

}  // namespace kivo::clipboardintegration
