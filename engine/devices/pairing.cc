// Pairing: the engine's one live ticket, offered as a six-digit code through
// the rendezvous service or exported as ticket text, and joins by code or
// ticket as background operations of kind "pairing".
//
// The code, the ticket text and its secret are secrets: nothing here logs
// them, and no error carries them. The dial and the pairing proof run over
// a peer session of the peer sync backend (PeerSlot); a joining device is
// always recorded pending there, so nothing here trusts anyone.
#include <algorithm>

#include "engine/devices/devices.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/identity/identity.h"
#include "internal/rendezvous/client.h"
#include "internal/store/store.h"
#include "internal/textutil/utf8.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::devices {
namespace {

using std::chrono::milliseconds;

// Applies to exported tickets only; the ticket behind a code takes its expiry from the rendezvous
// service's answer.
constexpr runtime::Duration kExportLifetime = std::chrono::seconds(300);
constexpr runtime::Duration kConsumeLimit = std::chrono::seconds(10);
constexpr size_t kMaxAddress = 1024;

// The failures of a join that are not engine errors yet; mapNetErr turns
// them into the errors shown to people.
const Error& ErrSelf() {
  static const Error e = Error::New("that is this device itself");
  return e;
}
const Error& ErrBadAddress() {
  static const Error e = Error::New("not a valid peer address");
  return e;
}
const Error& ErrProtocol() {
  static const Error e = Error::New("peer speaks another protocol version");
  return e;
}
const Error& ErrOtherDevice() {
  static const Error e = Error::New("address belongs to a different device");
  return e;
}

Error NoBackendForTicket() { return NewErr(kUnsupported, "no installed sync backend can use this ticket"); }

// Drops any part below a millisecond, so an expiry compared through this value can pass slightly
// earlier than the same expiry compared as a TimePoint.
int64_t UnixMs(runtime::TimePoint t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); }

// The caller's context, also ended when the engine's run ends.
struct CallCtx {
  runtime::Context ctx;
  runtime::CancelFunc cancel;
  runtime::Context::Registration run_end;
  CallCtx(const runtime::Context& parent, const std::optional<runtime::Context>& run)
      : ctx(runtime::Context::Background()) {
    auto [c, cancel_fn] = runtime::Context::WithCancel(parent);
    ctx = c;
    cancel = cancel_fn;
    // Without a run there is nothing to register, and only the parent or the destructor ends the
    // context.
    if (run) run_end = run->OnDone(cancel_fn);
  }
  ~CallCtx() {
    // The hook on the run is dropped before the context itself is cancelled. Copying is deleted
    // because each copy's destructor would cancel the shared context.
    run_end = {};
    cancel();
  }
  CallCtx(const CallCtx&) = delete;
  CallCtx& operator=(const CallCtx&) = delete;
};

}  // namespace

// The order matters: an ended context wins over everything, then errors that already have an
// engine code pass through, and only then are the local sentinels translated. Anything left counts
// as a network failure and is marked retryable, so an unrecognised error ends up as kUnavailable.
Error MapNetErr(const Error& err) {
  if (err.Is(runtime::kCanceled) || err.Is(runtime::kDeadlineExceeded)) return CtxErr(err);
  if (auto [mapped, ok] = CodeFailure(err); ok) return *mapped;
  if (const Error* coded = err.FindCoded()) return *coded;
  if (err.Is(ErrSelf())) return NewErr(kInvalidArgument, "that is this device itself");
  if (err.Is(ErrBadAddress())) return NewErr(kInvalidArgument, "that is not a valid pairing ticket");
  if (err.Is(ErrProtocol())) {
    return NewErr(kProtocolMismatch, "the other device uses an incompatible protocol version");
  }
  if (err.Is(ErrOtherDevice())) return NewErr(kIdentityMismatch, "the other device is not the one the ticket names");
  return NewErr(kUnavailable, "could not reach the device").WithRetry(true);
}

// --- the code timer and the live ticket ---

void Devices::clearCodeLocked() {
  if (code_.timer) code_.timer->Stop();
  code_.timer.reset();
  code_.active = false;
  // Stopping a timer cannot recall a callback already waiting for pair_mu_. Raising gen makes that
  // callback stale: one started with gen 4 finds 5 and returns without touching the new code.
  ++code_.gen;
}

// Unlike clearCodeLocked, this takes pair_mu_ itself. The expiry is checked here too, so a code
// reads as inactive from its expiry millisecond on, even if the timer has not run yet.
DeviceSlot::PairingCode Devices::PairingCodeLocked(int64_t now_ms) {
  base::MutexLock l(pair_mu_);
  if (!code_.active || now_ms >= UnixMs(code_.expires)) return {};
  return {true, UnixMs(code_.expires)};
}

// Stops only the timer. The code stays marked active and the ticket stays in place, so from here
// on expiry depends on the time checks in the readers.
void Devices::StopPairingTimerLocked() {
  base::MutexLock l(pair_mu_);
  if (code_.timer) code_.timer->Stop();
  code_.timer.reset();
}

Result<PairingCodeInfo> Devices::GetPairingCode(int64_t now_ms) {
  base::MutexLock l(pair_mu_);
  // An exported ticket is stored with an empty code, so it gives the same empty answer as no
  // ticket or an expired one.
  if (!tix_ || tix_->code.empty() || now_ms >= UnixMs(tix_->expires)) return PairingCodeInfo{};
  return PairingCodeInfo{tix_->code, UnixMs(tix_->expires), true};
}

// Keeps one client per configured URL and rebuilds it when the setting changes. Callers get a
// shared_ptr, so a request under way keeps its old client alive after the cache moves on. A null
// result means the service cannot be used, and callers must check for it.
std::shared_ptr<const rendezvous::Client> Devices::rv() {
  const std::string url = host().RendezvousURL();
  if (url.empty()) return host().DefaultRendezvous();
  base::MutexLock l(pair_mu_);
  if (!rv_cache_ || rv_cache_->URL() != url) {
    auto c = rendezvous::Client::New(url, rendezvous::HTTPClient{}, &host().Clock());
    if (!c) return nullptr;  // the settings check refuses such URLs
    rv_cache_ = std::make_shared<const rendezvous::Client>(std::move(*c));
  }
  return rv_cache_;
}

// Tells the service in the background to forget a code, as a best effort: the result of Consume is
// ignored. An empty code does nothing, so callers can pass whatever the old ticket held. Call it
// without pair_mu_, because rv() takes that lock.
void Devices::consumeCode(std::string code) {
  if (code.empty()) return;
  auto client = rv();
  if (!client) return;
  std::optional<runtime::Context> run;
  // A successful BeginQuietWork is matched by the EndWork at the end of the spawned function. If
  // it refuses, the code is simply left to the service.
  if (!host().BeginQuietWork(run)) return;
  spawn([this, client, code = std::move(code), run] {
    auto [ctx, cancel] =
        runtime::Context::WithTimeout(run ? *run : runtime::Context::Background(), kConsumeLimit, &host().Clock());
    client->Consume(ctx, code);
    cancel();
    host().EndWork();
  });
}

std::optional<PeerSlot::PairingBackend> Devices::pairingBackend(std::string_view id) {
  for (auto& b : host().PairingBackends())
    if (b.instance_id == id && b.pairing) return std::move(b);
  return std::nullopt;
}

// Builds a ticket with a fresh token but does not make it live; the caller stores it in tix_. No
// lock is held while the backend is asked for its address, since that call may block.
Result<rendezvous::Ticket> Devices::newTicket(const runtime::Context& ctx, std::string_view backend_id,
                                              std::string_view purpose) {
  auto b = pairingBackend(backend_id);
  if (!b) return Fail(NewErr(kUnsupported, "that sync backend cannot pair devices"));
  if (auto s = host().PairingChecks(); !s) return Fail(s.error());
  Result<std::string> address = Fail(Error::New("no address"));
  {
    CallCtx call(ctx, host().RunContext());
    address = b->pairing->PairingAddress(call.ctx, std::string(purpose));
  }
  // The backend's own error is replaced with a general retryable one. An address that does arrive
  // must have 1 to 1024 bytes.
  if (!address) return Fail(NewErr(kUnavailable, "the backend has no address to offer yet").WithRetry(true));
  if (address->empty() || address->size() > kMaxAddress) {
    return Fail(NewErr(kInternal, "the backend gave an unusable address"));
  }
  rendezvous::Ticket t;
  t.transport = "peer_sessions";
  // The ticket names the implementation, not the local instance id, because joinTicket on the
  // other device compares this field with its own backend's implementation.
  t.backend = b->implementation;
  t.device = own_key_;
  t.access.assign(address->begin(), address->end());
  t.token = rendezvous::NewToken();
  return t;
}

// The service call happens before any state changes, so if it fails, an earlier code or ticket
// stays live.
Result<PairingCodeInfo> Devices::CreatePairingCode(const runtime::Context& ctx, std::string_view backend_id) {
  if (backend_id.empty()) backend_id = kDefaultPairingBackend;
  auto ticket = newTicket(ctx, backend_id, "pairing_code");
  if (!ticket) return Fail(ticket.error());
  auto client = rv();
  if (!client)
    return Fail(NewErr(kUnavailable,
                       "the pairing code service is unavailable; "
                       "pair with the full address instead"));
  Result<rendezvous::Code> code = Fail(Error::New("no code"));
  {
    CallCtx call(ctx, host().RunContext());
    code = client->Create(call.ctx, *ticket);
  }
  if (!code) return Fail(MapNetErr(code.error()));
  std::string replaced;
  {
    base::MutexLock l(pair_mu_);
    if (tix_) replaced = tix_->code;
    // The ticket and the code state are replaced under one lock, so no reader sees the new code
    // with the old ticket.
    tix_ = LiveTicket{std::string(backend_id), ticket->token, code->expires, code->code, ticket->Text()};
    clearCodeLocked();
    code_.active = true;
    code_.expires = code->expires;
    // Read after clearCodeLocked has raised it, so the timer carries the generation of this code.
    const uint64_t gen = code_.gen;
    auto left = code->expires - host().Clock().Now();
    // An expiry already in the past would give a negative delay; it is raised to zero.
    code_.timer = host().Clock().AfterFunc(std::max<runtime::Duration>(left, runtime::Duration::zero()),
                                           [this, gen] { codeTimerFired(gen); });
  }
  host().PairingCodeChanged();
  // Had the service handed out the same code again, consuming the old one would also end the new
  // one.
  if (replaced != code->code) consumeCode(replaced);
  return PairingCodeInfo{code->code, UnixMs(code->expires), true};
}

void Devices::codeTimerFired(uint64_t gen) {
  {
    base::MutexLock l(pair_mu_);
    // A timer from a replaced or cancelled code stops here. A valid one clears only the displayed
    // state: tix_ stays, and its users check the expiry themselves.
    if (code_.gen != gen || !code_.active) return;
    code_.active = false;
    code_.timer.reset();
  }
  host().PairingCodeChanged();
}

// Also drops an exported ticket. In that case no code is active, so the state change is not
// announced and consumeCode gets an empty string.
Status Devices::CancelPairingCode() {
  std::string taken;
  bool was_active = false;
  {
    base::MutexLock l(pair_mu_);
    if (tix_) taken = std::move(tix_->code);
    tix_.reset();
    was_active = code_.active;
    if (was_active) clearCodeLocked();
  }
  if (was_active) host().PairingCodeChanged();
  consumeCode(std::move(taken));
  return Ok();
}

Result<PairingTicket> Devices::ExportPairingTicket(const runtime::Context& ctx, std::string_view backend_id) {
  if (auto s = host().PairingChecks(); !s) return Fail(s.error());
  if (backend_id.empty()) backend_id = kDefaultPairingBackend;
  {
    // A live ticket for the same backend is handed out again with its remaining lifetime, even
    // when it belongs to a code, so code and text share one secret. An export at 0 s is repeated
    // up to, but not at, 300 s; from then on a new ticket is made.
    base::MutexLock l(pair_mu_);
    if (tix_ && tix_->backend == backend_id && host().Clock().Now() < tix_->expires) {
      return PairingTicket{tix_->text, UnixMs(tix_->expires)};
    }
  }
  auto ticket = newTicket(ctx, backend_id, "export");
  if (!ticket) return Fail(ticket.error());
  PairingTicket out;
  std::string ended_code;
  bool was_active = false;
  {
    base::MutexLock l(pair_mu_);
    const auto expires = host().Clock().Now() + kExportLifetime;
    // A live code whose ticket this replaces can no longer complete a
    // pairing: it is ended here, so the state no longer shows it.
    if (tix_) ended_code = tix_->code;
    was_active = code_.active;
    if (was_active) clearCodeLocked();
    tix_ = LiveTicket{std::string(backend_id), ticket->token, expires, "", ticket->Text()};
    out = PairingTicket{tix_->text, UnixMs(expires)};
  }
  if (was_active) host().PairingCodeChanged();
  consumeCode(std::move(ended_code));
  return out;
}

// Checks a joiner's proof against the live ticket and uses the ticket up on success. Checking and
// clearing share one lock hold, so two joiners with valid proofs cannot both be admitted. A wrong
// proof, backend or transcript size returns none and leaves the ticket live.
PairMethod Devices::PairUsedBy(std::string_view instance_id, std::span<const uint8_t> proof,
                               std::span<const uint8_t> transcript) {
  if (transcript.size() != identity::Digest32{}.size()) return PairMethod::none;
  identity::Digest32 tr{};
  std::copy(transcript.begin(), transcript.end(), tr.begin());
  std::string code;
  bool was_active = false;
  {
    base::MutexLock l(pair_mu_);
    if (!tix_ || tix_->backend != instance_id || host().Clock().Now() >= tix_->expires) return PairMethod::none;
    if (!identity::VerifyPairProof(tix_->tok, proof, tr)) return PairMethod::none;
    code = std::move(tix_->code);
    tix_.reset();
    was_active = code_.active;
    if (was_active) clearCodeLocked();
  }
  if (was_active) host().PairingCodeChanged();
  // Only a code's ticket carries its code; an exported one has none.
  const PairMethod method = code.empty() ? PairMethod::ticket : PairMethod::code;
  // The method is worked out first, because this call moves the code away.
  consumeCode(std::move(code));
  return method;
}

// --- joins ---

Result<std::string> Devices::JoinByCode(const runtime::Context&, std::string_view backend_id,
                                        std::string_view request_id, std::string_view code) {
  std::string normal = std::string(code.substr(0, 3)) + "-" + std::string(code.substr(3));
  std::string backend(backend_id);
  return startPairing(
      request_id, JoinCodeRequestText(backend_id, normal), "resolving",
      [this, backend, normal](const runtime::Context& ctx, const std::string& op_id) -> Result<DialOutcome> {
        auto client = rv();
        if (!client) return Fail(NewErr(kUnavailable, "the pairing code service is unavailable"));
        auto ticket = client->Resolve(ctx, normal);
        if (!ticket) return Fail(ticket.error());
        updateOp(op_id, [](Operation& op) { op.phase = "connecting"; });
        return joinTicket(ctx, backend, *ticket);
      });
}

Result<std::string> Devices::JoinByTicket(const runtime::Context&, std::string_view backend_id,
                                          std::string_view request_id, std::string_view text) {
  // Parsing comes first, so malformed text is refused at once and creates no operation. The
  // request is identified by the ticket's encoded form rather than the text as it was typed.
  auto ticket = rendezvous::ParseText(text);
  if (!ticket) return Fail(NewErr(kInvalidArgument, "that is not a valid pairing ticket"));
  std::string backend(backend_id);
  return startPairing(request_id, JoinTicketRequestText(backend_id, ticket->Encode()), "connecting",
                      [this, backend, t = *ticket](const runtime::Context& ctx, const std::string&) {
                        return joinTicket(ctx, backend, t);
                      });
}

Result<Devices::DialOutcome> Devices::joinTicket(const runtime::Context& ctx, std::string_view backend_id,
                                                 const rendezvous::Ticket& t) {
  if (t.transport != "peer_sessions") return Fail(NoBackendForTicket());
  if (t.device == own_key_) return Fail(ErrSelf());
  // With no backend chosen, the ticket's implementation name is tried as an instance id. A ticket
  // for "builtin.nettrell" thus finds the instance with that id, and the next check still requires
  // the implementation to match.
  auto b = pairingBackend(backend_id.empty() ? std::string_view(t.backend) : backend_id);
  const std::string_view access(reinterpret_cast<const char*>(t.access.data()), t.access.size());
  if (!b || b->implementation != t.backend || !textutil::ValidUtf8(access)) return Fail(NoBackendForTicket());
  return dialPeer(ctx, *b, access, identity::DeviceID(t.device), t.token);
}

// Registers an attempt with the host, dials, and then checks the answer against the expected
// device and the local roster. Success does not mean trust; the outcome reports what still waits
// for approval.
Result<Devices::DialOutcome> Devices::dialPeer(const runtime::Context& ctx, const PeerSlot::PairingBackend& b,
                                               std::string_view address, const std::string& expected,
                                               std::span<const uint8_t> secret) {
  auto attempt = host().NewPairingAttempt(b.instance_id, address, expected, secret);
  if (!attempt) {
    if (rpc::CodeOf(attempt.error()) == kResourceExhausted) {
      return Fail(NewErr(kUnavailable, "too many pairing attempts at once").WithRetry(true));
    }
    return Fail(attempt.error());
  }
  // Ends the attempt on every return below. It holds references, so the attempt result and the
  // backend must outlive it; locals are destroyed in reverse order, which ensures this for the
  // attempt.
  struct End {
    DeviceHost& h;
    const std::string& instance;
    const std::string& id;
    ~End() { h.EndPairingAttempt(instance, id); }
  } end{host(), b.instance_id, *attempt};
  rpc::Connect req{*attempt, std::string(address), expected};
  auto res = b.pairing->Connect(ctx, req);
  if (!res) {
    const std::string code = rpc::CodeOf(res.error());
    if (code == "bad_proof" || code == kIdentityMismatch) return Fail(ErrOtherDevice());
    if (code == kInvalidArgument) return Fail(ErrBadAddress());
    if (code == kProtocolMismatch) return Fail(ErrProtocol());
    return Fail(res.error());
  }
  // A successful dial is not enough: the peer must report the expected id, and the roster must
  // hold a record for it. Either failure is reported as a different device.
  if (res->peer_id != expected) return Fail(ErrOtherDevice());
  auto dev = db().devices().Device(expected);
  if (!dev) return Fail(ErrOtherDevice());
  // A missing binding counts as not authorized.
  auto bind = db().devices().InstanceBinding(expected, b.instance_id);
  const bool authorized = bind && bind->State == "authorized";
  // Both parts are needed: a trusted device whose binding is still pending gives false, which
  // startPairing reports as awaiting local approval.
  return DialOutcome{expected, dev->Trust == "trusted" && authorized, res->awaiting_remote_approval};
}

// --- the operation table ---

std::optional<std::string> Devices::PairingFor(std::string_view request_id, std::string_view request_text) {
  const auto hash = cryptoutil::Sha256(request_text);
  base::MutexLock l(pair_mu_);
  auto it = op_by_request_.find(request_id);
  if (it == op_by_request_.end()) return std::nullopt;
  auto op = ops_.find(it->second);
  if (op == ops_.end() || op->second.hash != hash) return std::nullopt;
  return op->first;
}

void Devices::pruneOpsLocked(int64_t now_ms, runtime::Duration ttl) {
  const int64_t ttl_ms = std::chrono::duration_cast<milliseconds>(ttl).count();
  for (auto it = ops_.begin(); it != ops_.end();) {
    const Operation& op = it->second.op;
    const bool finished = op.phase == "succeeded" || op.phase == "failed";
    // Running operations are never removed, and a ttl of zero or less turns pruning off. With a
    // ttl of 60000 ms, an operation updated at 1000 is kept at 61000 and removed at 61001.
    if (finished && ttl_ms > 0 && op.updated_at_ms + ttl_ms < now_ms) {
      // The request index goes first, because op refers into the entry that the next line erases.
      op_by_request_.erase(op.request_id);
      it = ops_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<Operation> Devices::PairingOperations(int64_t now_ms, runtime::Duration ttl) {
  base::MutexLock l(pair_mu_);
  pruneOpsLocked(now_ms, ttl);
  std::vector<Operation> out;
  out.reserve(ops_.size());
  for (const auto& [id, e] : ops_) out.push_back(e.op);
  return out;
}

// The change runs under pair_mu_, so it must not call methods that take that lock. The host is
// told after the lock is released, and an id no longer in the table is ignored without notice.
void Devices::updateOp(const std::string& id, const std::function<void(Operation&)>& change) {
  {
    base::MutexLock l(pair_mu_);
    auto it = ops_.find(id);
    if (it == ops_.end()) return;
    change(it->second.op);
    it->second.op.updated_at_ms = host().Clock().NowMs();
  }
  host().OperationChanged(id);
}

// Records an operation and runs the job in the background, or returns the existing id for a
// repeated request. After BeginWork succeeds, each path must call EndWork exactly once: refuse,
// the repeat branch, or the end of the spawned function.
Result<std::string> Devices::startPairing(std::string_view request_id, const std::string& request_text,
                                          std::string_view phase, PairJob job) {
  const auto hash = cryptoutil::Sha256(request_text);
  auto run = host().BeginWork();
  if (!run) {
    // A specific reason from JoinChecks is preferred over the general one.
    if (auto s = host().JoinChecks(); !s) return Fail(s.error());
    return Fail(NewErr(kInvalidState, "the engine is not running"));
  }
  std::string id;
  auto refuse = [this](Error e) -> Result<std::string> {
    host().EndWork();
    return Fail(std::move(e));
  };
  {
    base::MutexLock l(pair_mu_);
    const int64_t now = host().Clock().NowMs();
    // Pruning before the lookup means that a request id whose operation has aged out can be used
    // again.
    pruneOpsLocked(now, host().OperationTTL());
    if (auto it = op_by_request_.find(request_id); it != op_by_request_.end()) {
      auto op = ops_.find(it->second);
      // The same id with the same content joins the earlier operation, finished or not, and starts
      // no second dial.
      if (op != ops_.end() && op->second.hash == hash) {
        host().EndWork();
        return op->first;
      }
      return refuse(NewErr(kConflict, "this RequestID was used for a different request"));
    }
    const auto max = static_cast<size_t>(std::max<int64_t>(host().MaxOperations(), 1));
    // Makes room by dropping the finished operation updated longest ago, even within its ttl. With
    // a limit of 3, two running and one finished, the finished one goes; with three running the
    // request is refused. The loop also handles a table that is over the limit by more than one.
    while (ops_.size() >= max) {
      auto oldest = ops_.end();
      for (auto it = ops_.begin(); it != ops_.end(); ++it) {
        const auto& p = it->second.op.phase;
        if ((p == "succeeded" || p == "failed") &&
            (oldest == ops_.end() || it->second.op.updated_at_ms < oldest->second.op.updated_at_ms))
          oldest = it;
      }
      if (oldest == ops_.end()) {
        return refuse(NewErr(kResourceExhausted, "too many operations in progress").WithRetry(true));
      }
      op_by_request_.erase(oldest->second.op.request_id);
      ops_.erase(oldest);
    }
    // The instance id prefix ties an operation to this engine instance, so reads can tell an
    // unknown id from one of another instance.
    id = host().InstanceID() + "-" + cryptoutil::RandHex(8);
    PairOp e;
    e.op.id = id;
    e.op.request_id = std::string(request_id);
    e.op.kind = "pairing";
    e.op.phase = std::string(phase);
    e.op.created_at_ms = e.op.updated_at_ms = now;
    e.hash = hash;
    ops_[id] = std::move(e);
    op_by_request_[std::string(request_id)] = id;
  }
  // Announced before the job is spawned, so the initial phase is reported ahead of the job's own
  // updates.
  host().OperationChanged(id);
  spawn([this, id, run = *run, job = std::move(job)] {
    // The context comes from the engine's run, so the join continues after the caller's request
    // has returned.
    auto [ctx, cancel] = runtime::Context::WithTimeout(run, kJoinLimit, &host().Clock());
    auto out = job(ctx, id);
    if (!out) {
      // Once the 45 s or the run are over, the failure is that end.
      const Error err = ctx.Done() && ctx.Err() ? CtxErr(*ctx.Err()) : MapNetErr(out.error());
      updateOp(id, [&](Operation& op) {
        op.phase = "failed";
        op.error = err;
      });
    } else {
      host().SyncPeerStates();
      PairingResult pr;
      pr.peer_id = out->peer_id;
      // If the device record cannot be read, the join still succeeds and the fingerprint keeps its
      // default value.
      if (auto dev = db().devices().Device(out->peer_id)) {
        pr.fingerprint = identity::Fingerprint(own_key_, dev->PublicKey);
      }
      pr.awaiting_local_approval = !out->trusted;
      // Without a connection to the peer, remote approval counts as outstanding even if the dial
      // did not report it.
      pr.awaiting_remote_approval = out->awaiting_remote || !host().AnyConnected(out->peer_id);
      updateOp(id, [&](Operation& op) {
        op.phase = "succeeded";
        op.pairing = pr;
      });
    }
    cancel();
    // Comes last, so the host counts this work until the outcome has been recorded.
    host().EndWork();
  });
  return id;
}

// Uses mu_ rather than pair_mu_; callers in this code release pair_mu_ before they get here, so
// the two locks are not nested.
void Devices::spawn(std::function<void()> fn) {
  base::MutexLock l(mu_);
  retries_.emplace_back(std::move(fn));
}

}  // namespace kivo::engine::devices
