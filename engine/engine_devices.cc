// The engine's device, pairing, channel and binding calls: the front-door
// checks of each request, then the device slot. Pairing operations and
// transfer operations share the operation table that the road keeps.
#include <algorithm>

#include "engine/engine.h"
#include "engine/sync_direction.h"
#include "internal/rendezvous/client.h"
#include "internal/rendezvous/rendezvous.h"

namespace kivo::engine {

// The device slot's way back into the engine. Methods that read or publish changing engine state
// take mu_ themselves, unlike the engine's own Locked methods, which expect it to be held already.
// The others forward to the peer and relay slots or read engine members without that lock.
class EngineDeviceHost final : public DeviceHost {
 public:
  explicit EngineDeviceHost(Engine& e) : e_(e) {}
  store::Store& DB() override { return *e_.st_; }
  runtime::Clock& Clock() override { return e_.clock_; }
  std::string InstanceID() override { return e_.instance_; }
  Engine* Owner() override { return &e_; }
  // Fills the whole answer under one hold of mu_, so the fields belong to the same moment. Syncing
  // needs all three: a running engine, an active runtime and sync switched on. The file setting,
  // policy and size limit are filled in even when syncing is false.
  ChannelSyncState SyncStateFor(std::string_view backend_id) override {
    base::MutexLock l(e_.mu_);
    const Settings& st = e_.settings_.value;
    ChannelSyncState out;
    out.syncing = e_.life_ == kLifecycleRunning && e_.runtime_ == kRuntimeActive && st.sync.enabled;
    out.sync_files = st.sync.files;
    // A backend without an entry of its own keeps the policy that ChannelSyncState starts with.
    if (auto it = st.backend_policies.find(std::string(backend_id)); it != st.backend_policies.end()) {
      out.policy = it->second;
    }
    out.max_total_bytes = st.limits.max_total_bytes;
    return out;
  }
  // Runs fn with plugin_start_mu_ held throughout and hands back its status. The engine's mu_ is
  // not taken here, so fn may use the host methods that take it.
  Status UnderPluginStartLock(const std::function<Status()>& fn) override {
    base::MutexLock l(e_.plugin_start_mu_);
    return fn();
  }
  std::vector<uint8_t> OwnPublicKey() override { return e_.ident_->Public(); }
  std::string OwnDeviceID() override { return e_.ident_->DeviceID(); }
  void DevicesChanged(const std::vector<ObjectRef>& objects) override {
    base::MutexLock l(e_.mu_);
    e_.commitLocked(objects, {kEventDevices});
  }
  // Without an audit log the generation is 0.
  int64_t AuditGeneration() override { return e_.audit_.present() ? e_.audit_.Generation() : 0; }
  void AuditSystem(int64_t generation, std::string_view type, audit::StepMeta meta) override {
    // A device's or channel's change names it as the step's actor too.
    const std::string subject = meta.TargetID;
    // The subject is a separate copy because meta is moved in the same call, and C++ does not fix
    // the order in which arguments are evaluated.
    e_.auditRecordSystem(generation, type, subject, "", std::move(meta));
  }
  // Uses the background context, so the hook does not depend on the context of whichever request
  // caused the event.
  void Product(const ProductEvent& ev) override { e_.hooks_.Product(runtime::Context::Background(), ev); }
  bool IntroductionsEnabled() override {
    base::MutexLock l(e_.mu_);
    return e_.settings_.value.sync.introductions;
  }
  // The peer sync backends' link views, session registries and LAN stops.
  PeerLinkSnapshots LinkSnapshots() override { return e_.slots_.peers->LinkSnapshots(); }
  // The first argument is not used: a link to the device through any peer backend counts, just as
  // in AnyConnected.
  bool Connected(std::string_view, std::string_view device_id) override {
    return e_.slots_.peers->AnyConnected(device_id);
  }
  void SyncPeerStates() override { e_.slots_.peers->PushState(); }
  void StopPeerLAN(std::string_view instance_id, std::string_view device_id, bool inbound_only) override {
    e_.slots_.peers->StopPeerLAN(instance_id, device_id, inbound_only);
  }
  bool RelayRouteReady(std::string_view device_id) override { return e_.slots_.relay->RouteReady(device_id); }
  void RevokeRelayPeer(std::string_view device_id, bool forget) override {
    e_.slots_.relay->RevokePeer(device_id, forget);
  }
  void ForgetAutoApplied(std::string_view) override {}
  // Admits work only while the engine is running, active and has a run context. The test and the
  // Add share one hold of mu_, so a state change made under mu_ comes either before the test, and
  // the work is refused, or after the work is counted. An empty result has counted nothing and
  // must not be followed by EndWork.
  std::optional<runtime::Context> BeginWork() override {
    base::MutexLock l(e_.mu_);
    if (e_.life_ != kLifecycleRunning || e_.runtime_ != kRuntimeActive || !e_.run_ctx_) return std::nullopt;
    e_.op_wg_.Add();
    return *e_.run_ctx_;
  }
  // Ends work begun by BeginWork or BeginQuietWork, once for each successful begin; one call too
  // many or too few would leave op_wg_ unbalanced.
  void EndWork() override { e_.op_wg_.Done(); }

  // The gate is held until fn returns. If the gate refuses, fn does not run and the caller gets
  // the gate's error.
  Status UnderReadGate(const runtime::Context& ctx, const std::function<Status()>& fn) override {
    auto hold = e_.historyGate(ctx, false, false);
    if (!hold) return Fail(hold.error());
    return fn();
  }
  // The answer describes the moment of the call; mu_ is released on return, so the engine may stop
  // or be suspended right after.
  Status PairingChecks() override {
    base::MutexLock l(e_.mu_);
    return e_.pairingChecksLocked();
  }
  // The same check that startJoin and PairCandidate make at the front door, here for the slot to
  // repeat later in its work.
  Status JoinChecks() override {
    base::MutexLock l(e_.mu_);
    return e_.networkChecksLocked();
  }
  // More lenient than BeginWork: only a closing engine refuses. A stopped or suspended one is
  // accepted, so run may come back empty and the caller has to cope with that. On false, run is
  // unchanged and nothing was counted.
  bool BeginQuietWork(std::optional<runtime::Context>& run) override {
    base::MutexLock l(e_.mu_);
    if (e_.closing_) return false;
    run = e_.run_ctx_;
    e_.op_wg_.Add();
    return true;
  }
  std::optional<runtime::Context> RunContext() override {
    base::MutexLock l(e_.mu_);
    return e_.run_ctx_;
  }
  // Works on a copy, so the stored setting keeps its spelling. All trailing slashes go, not just
  // one, and a value made only of slashes becomes empty.
  std::string RendezvousURL() override {
    base::MutexLock l(e_.mu_);
    std::string url = e_.settings_.value.rendezvous_url;
    while (url.ends_with('/')) url.pop_back();
    return url;
  }
  // A client given in the options wins. Otherwise one is built on the first call and shared by
  // later ones. A failed build is not remembered: the caller gets null and the next call tries
  // again. The lock is default_mu_, so building the client does not hold up users of the engine's
  // mu_.
  std::shared_ptr<const rendezvous::Client> DefaultRendezvous() override {
    if (e_.opts_.rendezvous) return e_.opts_.rendezvous;
    base::MutexLock l(default_mu_);
    if (!default_rv_) {
      auto c = rendezvous::Client::NewWithURL(rendezvous::kDefaultURL);
      if (c) default_rv_ = std::make_shared<const rendezvous::Client>(std::move(*c));
    }
    return default_rv_;
  }
  void PairingCodeChanged() override {
    base::MutexLock l(e_.mu_);
    e_.commitLocked({}, {kEventPairingCode});
  }
  // The span passed to commitLocked points at ref, a local, so ref has to live until that call is
  // over.
  void OperationChanged(std::string_view id) override {
    const ObjectRef ref{"operation", std::string(id)};
    base::MutexLock l(e_.mu_);
    e_.commitLocked(std::span<const ObjectRef>(&ref, 1), {kEventOperations});
  }
  int64_t MaxOperations() override { return e_.res_.max_operations; }
  runtime::Duration OperationTTL() override { return e_.res_.operation_ttl; }
  std::vector<PeerSlot::PairingBackend> PairingBackends() override { return e_.slots_.peers->PairingBackends(); }
  Result<std::string> NewPairingAttempt(std::string_view instance_id, std::string_view address,
                                        std::string_view expected_peer, std::span<const uint8_t> secret) override {
    return e_.slots_.peers->NewPairingAttempt(instance_id, address, expected_peer, secret);
  }
  void EndPairingAttempt(std::string_view instance_id, std::string_view attempt_id) override {
    e_.slots_.peers->EndPairingAttempt(instance_id, attempt_id);
  }
  bool AnyConnected(std::string_view device_id) override { return e_.slots_.peers->AnyConnected(device_id); }

 private:
  Engine& e_;
  base::Mutex default_mu_;
  std::shared_ptr<const rendezvous::Client> default_rv_ GUARDED_BY(default_mu_);
};

// The host keeps a reference to the engine, not a share in it, so the engine has to outlive the
// host returned here.
std::unique_ptr<DeviceHost> NewEngineDeviceHost(Engine& e) { return std::make_unique<EngineDeviceHost>(e); }

namespace {

Error IDAndRevision() { return NewErr(kInvalidArgument, "ID and a non-zero ExpectedRevision are required"); }

// Finds ASCII control bytes, 0x00 to 0x1f and 0x7f. The cast matters where char is signed: there a
// UTF-8 byte such as 0xc3 would be negative, fall below 0x20 and make accented letters count as
// control characters.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Compares against '0' to '9' directly, so neither locale nor other scripts' digits matter.
// "012345" passes; "12 345" has six characters but fails on the space.
bool SixDigits(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Call with mu_ held. The lifecycle is tested first, so an engine that is both stopped and
// suspended answers kInvalidState, not kSuspended.
Status Engine::pairingChecksLocked() {
  if (life_ != kLifecycleRunning) return Fail(NewErr(kInvalidState, "the engine is not running"));
  if (runtime_ == kRuntimeSuspended) return Fail(NewErr(kSuspended, "the host suspended networking"));
  return Ok();
}

// Holds both the gate and mu_ while the slot builds the list, as ListLocked expects. The other
// device slot calls in these methods run without mu_, which leaves the slot free to call host
// methods that take it.
Result<std::vector<Device>> Engine::ListDevices(const runtime::Context& ctx) {
  auto hold = historyGate(ctx, false, false);
  if (!hold) return Fail(hold.error());
  base::MutexLock l(mu_);
  return slots_.devices->ListLocked();
}

// The gate stays held until the slot has answered. Its first flag is false in calls that read, as
// here, and true in those that change devices, channels or bindings.
Result<Device> Engine::GetDevice(const runtime::Context& ctx, std::string_view id) {
  auto hold = historyGate(ctx, false, false);
  if (!hold) return Fail(hold.error());
  return slots_.devices->Get(id);
}

// Builds the text that identifies what a request asked for, which startJoin uses to recognise a
// repeat. The length 5 is given because a plain C string would end at the zero byte. Zero bytes
// keep the parts apart: backend "a" with "bc" differs from backend "ab" with "c".
std::string JoinCodeRequestText(std::string_view backend_id, std::string_view code) {
  std::string text("join\0", 5);
  text.append(backend_id).push_back('\0');
  text.append(code);
  return text;
}

// Same layout as for codes, with another leading word, so a ticket request can never equal a code
// request. The length 7 is the six letters plus the zero byte.
std::string JoinTicketRequestText(std::string_view backend_id, std::string_view ticket_json) {
  std::string text("ticket\0", 7);
  text.append(backend_id).push_back('\0');
  text.append(ticket_json);
  return text;
}

// Common path of both joins. The checks and the copy of the road's operations are made under one
// hold of mu_; everything after that runs without it. The road's operations are looked at here
// because they carry RequestIDs too; the device slot's own pairings are left to start.
Result<std::string> Engine::startJoin(std::string_view request_id, std::string_view request_text,
                                      const std::function<Result<std::string>()>& start) {
  Status checks = Ok();
  std::vector<Operation> road_ops;
  {
    base::MutexLock l(mu_);
    checks = networkChecksLocked();
    if (checks) road_ops = slots_.road->OperationsLocked(clock_.NowMs(), res_.operation_ttl);
  }
  if (!checks) {
    // A repeated request answers with the operation it started before,
    // even once the engine no longer runs.
    if (auto id = slots_.devices->PairingFor(request_id, request_text)) return *id;
    // No earlier pairing matches this ID and text, so the caller gets the refusal from the checks.
    return Fail(checks.error());
  }
  // A RequestID already carried by one of the road's operations is refused even if that operation
  // has finished, for as long as the road still lists it.
  for (const auto& op : road_ops)
    if (op.request_id == request_id) return Fail(NewErr(kConflict, "this RequestID was used for a different request"));
  return start();
}

// The ticket is parsed before the engine's state is checked, so a malformed one is reported as
// such even when networking is not possible.
Result<std::string> Engine::JoinByTicket(const runtime::Context& ctx, std::string_view backend_id,
                                         std::string_view request_id, std::string_view ticket) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (request_id.empty()) return Fail(NewErr(kInvalidArgument, "RequestID is required"));
  auto parsed = rendezvous::ParseText(ticket);
  if (!parsed) return Fail(NewErr(kInvalidArgument, "that is not a valid pairing ticket"));
  // The text uses the parsed ticket encoded anew, so two spellings that encode alike count as the
  // same request. The slot itself gets the ticket as the caller gave it. The lambda may capture by
  // reference because startJoin runs it before returning.
  return startJoin(request_id, JoinTicketRequestText(backend_id, parsed->Encode()),
                   [&] { return slots_.devices->JoinByTicket(ctx, backend_id, request_id, ticket); });
}

Result<std::string> Engine::JoinByCode(const runtime::Context& ctx, std::string_view backend_id,
                                       std::string_view request_id, std::string_view code) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (request_id.empty()) return Fail(NewErr(kInvalidArgument, "RequestID is required"));
  auto normal = rendezvous::NormalizeCode(code);
  if (!normal) return Fail(NewErr(kIncomplete, "enter all 6 digits of the code"));
  // The normalised code has a separator at index 3, which is left out here: "123", separator,
  // "456" becomes "123456". The request text keeps the normalised form, so different ways of
  // typing the same code still match.
  const std::string digits = normal->substr(0, 3) + normal->substr(4);
  return startJoin(request_id, JoinCodeRequestText(backend_id, *normal),
                   [&] { return slots_.devices->JoinByCode(ctx, backend_id, request_id, digits); });
}

// Does not go through startJoin: when the network checks fail, the request is refused without
// looking for an operation it started before. An empty backend ID is passed on as it is.
Result<std::string> Engine::PairCandidate(const runtime::Context& ctx, std::string_view request_id,
                                          std::string_view device_id, std::string_view backend_id) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (request_id.empty() || device_id.empty()) {
    return Fail(NewErr(kInvalidArgument, "RequestID and a device ID are required"));
  }
  {
    base::MutexLock l(mu_);
    if (auto s = networkChecksLocked(); !s) return Fail(s.error());
  }
  return slots_.devices->PairCandidate(ctx, request_id, device_id, backend_id);
}

// Needs no running engine beyond what enter demands. The time is read once, so the slot and the
// expiry test below judge the code by the same moment. A code whose expiry equals now already
// counts as expired.
Result<PairingCodeInfo> Engine::GetPairingCode(const runtime::Context& ctx) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  const int64_t now = clock_.NowMs();
  auto code = slots_.devices->GetPairingCode(now);
  if (!code) return code;
  // An expired code is not being shown, whatever the slot still holds.
  if (code->code.empty() || code->expires_at_ms <= now) code->shown = false;
  return code;
}

Result<PairingCodeInfo> Engine::CreatePairingCodeVia(const runtime::Context& ctx, std::string_view backend_id) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  // Only an empty ID is replaced; an unknown one is left for the slot to judge.
  if (backend_id.empty()) backend_id = kDefaultPairingBackend;
  {
    // The block releases mu_ before the slot is called, since the slot can come back through
    // PairingChecks, which takes it again.
    base::MutexLock l(mu_);
    if (auto s = pairingChecksLocked(); !s) return Fail(s.error());
  }
  return slots_.devices->CreatePairingCode(ctx, backend_id);
}

// Skips the pairing checks, so a code can still be withdrawn after the engine was stopped or
// suspended.
Status Engine::CancelPairingCode(const runtime::Context& ctx) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  return slots_.devices->CancelPairingCode();
}

// Takes the same steps as CreatePairingCodeVia: default backend, pairing checks under mu_, then
// the slot without the lock.
Result<PairingTicket> Engine::ExportPairingTicketVia(const runtime::Context& ctx, std::string_view backend_id) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  if (backend_id.empty()) backend_id = kDefaultPairingBackend;
  {
    base::MutexLock l(mu_);
    if (auto s = pairingChecksLocked(); !s) return Fail(s.error());
  }
  return slots_.devices->ExportPairingTicket(ctx, backend_id);
}

// Checks only the form of the request: the device's ID, a positive revision and a fingerprint must
// be there. An empty list of bindings passes. Comparing these values with what is stored is left
// to the slot.
Result<Device> Engine::ApproveDevice(const runtime::Context& ctx, const ApproveDeviceRequest& req) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (req.id.empty() || req.expected_revision <= 0 || req.expected_fingerprint.empty()) {
    return Fail(NewErr(kInvalidArgument, "device revision, fingerprint and pending binding revisions are required"));
  }
  // The views point into req, which outlives this loop. A binding named twice is refused, as its
  // two entries could carry different revisions.
  std::vector<std::string_view> seen;
  for (const auto& b : req.bindings) {
    if (b.id.empty() || b.expected_revision <= 0 || std::find(seen.begin(), seen.end(), b.id) != seen.end()) {
      return Fail(NewErr(kInvalidArgument, "invalid binding revisions"));
    }
    seen.push_back(b.id);
  }
  return slots_.devices->ApproveDevice(req);
}

Result<Device> Engine::RenameDevice(const runtime::Context& ctx, std::string_view id, int64_t expected_revision,
                                    std::string_view name) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  // Only a zero revision is refused here; a negative one goes on to the slot, whereas UnpairDevice
  // stops it at the front door.
  if (id.empty() || expected_revision == 0 || !ValidDeviceName(name)) {
    return Fail(NewErr(kInvalidArgument,
                       "ID, a non-zero ExpectedRevision and a valid name (at most 64 bytes, no control characters) "
                       "are required"));
  }
  return slots_.devices->RenameDevice(id, expected_revision, name);
}

Status Engine::UnpairDevice(const runtime::Context& ctx, std::string_view id, int64_t expected_revision) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (id.empty() || expected_revision <= 0) return Fail(IDAndRevision());
  return slots_.devices->UnpairDevice(id, expected_revision);
}

Result<std::vector<Candidate>> Engine::ListCandidates(const runtime::Context& ctx) {
  auto hold = historyGate(ctx, false, false);
  if (!hold) return Fail(hold.error());
  return slots_.devices->ListCandidates();
}

// Asks for no expected revision, unlike the calls that change paired devices. The ID has to be
// non-empty and free of control characters.
Status Engine::IgnoreCandidate(const runtime::Context& ctx, std::string_view device_id, bool ignored) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (device_id.empty() || HasControl(device_id)) return Fail(NewErr(kInvalidArgument, "that is not a device ID"));
  return slots_.devices->IgnoreCandidate(device_id, ignored);
}

// An empty code is allowed and reaches the slot as it is; otherwise it must be exactly six digits,
// so "12345" is refused. This is tested before the gate, so a bad code is reported first.
Result<Channel> Engine::PairChannel(const runtime::Context& ctx, std::string_view backend_id,
                                    std::string_view code) {
  if (!code.empty() && !SixDigits(code)) {
    return Fail(NewErr(kInvalidArgument, "channel pairing requires six ASCII digits"));
  }
  {
    // Serves as an admission check only: hold ends with this block, so conditions may have changed
    // by the time the slot runs.
    auto hold = historyGate(ctx, true, false);
    if (!hold) return Fail(hold.error());
  }
  // The provider may be slow: the pairing itself runs outside the gate.
  return slots_.devices->PairChannel(ctx, backend_id, code);
}

Result<Channel> Engine::AddChannel(const runtime::Context& ctx, std::string_view backend_id,
                                   const std::vector<uint8_t>& remote_context, std::string_view reported_name) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  return slots_.devices->AddChannel(backend_id, remote_context, reported_name);
}

Result<Channel> Engine::GetChannel(const runtime::Context& ctx, std::string_view id) {
  auto hold = historyGate(ctx, false, false);
  if (!hold) return Fail(hold.error());
  return slots_.devices->GetChannel(id);
}

Result<std::vector<Channel>> Engine::ListChannels(const runtime::Context& ctx) {
  auto hold = historyGate(ctx, false, false);
  if (!hold) return Fail(hold.error());
  return slots_.devices->ListChannels();
}

Result<std::vector<Peer>> Engine::ListPeers(const runtime::Context& ctx) {
  auto hold = historyGate(ctx, false, false);
  if (!hold) return Fail(hold.error());
  return slots_.devices->ListPeers();
}

// The name is checked before the gate and the ID after it, so a request with both wrong hears
// about the name. RenameDevice tests everything behind the gate.
Result<Channel> Engine::RenameChannel(const runtime::Context& ctx, std::string_view id, int64_t expected_revision,
                                      std::string_view name) {
  if (!ValidDeviceName(name)) return Fail(NewErr(kInvalidArgument, "name: at most 64 characters, one line"));
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (id.empty() || expected_revision <= 0) return Fail(IDAndRevision());
  return slots_.devices->RenameChannel(id, expected_revision, name);
}

Result<Channel> Engine::SetChannelEnabled(const runtime::Context& ctx, std::string_view id,
                                          int64_t expected_revision, bool enabled) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (id.empty() || expected_revision <= 0) return Fail(IDAndRevision());
  return slots_.devices->SetChannelEnabled(id, expected_revision, enabled);
}

Result<Channel> Engine::SetChannelAutoApply(const runtime::Context& ctx, std::string_view id,
                                            int64_t expected_revision, bool auto_apply) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (id.empty() || expected_revision <= 0) return Fail(IDAndRevision());
  return slots_.devices->SetChannelAutoApply(id, expected_revision, auto_apply);
}

// The gate stays held for the whole removal, unlike in PairChannel, and the slot also receives the
// caller's context.
Status Engine::RemoveChannel(const runtime::Context& ctx, std::string_view id, int64_t expected_revision) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (id.empty() || expected_revision <= 0) return Fail(IDAndRevision());
  return slots_.devices->RemoveChannel(ctx, id, expected_revision);
}

static Error BadDirections() {
  return NewErr(kInvalidArgument, "valid text, images and files sync directions are required");
}

// A request with neither part has nothing to change and is refused. A policy is validated only
// when present, so one that is absent causes no error about directions.
Result<DeviceBinding> Engine::UpdateBinding(const runtime::Context& ctx, const UpdateBindingRequest& req) {
  // The arguments are checked before the gate.
  if (!req.enabled && !req.policy) return Fail(NewErr(kInvalidArgument, "enabled or policy is required"));
  if (req.policy && !PolicyValid(*req.policy)) return Fail(BadDirections());
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (req.id.empty() || req.expected_revision <= 0) return Fail(IDAndRevision());
  return slots_.devices->UpdateBinding(req);
}

// The fingerprint is required along with the revision, so the caller states which key it means to
// trust and not just which device.
Result<Device> Engine::TrustDevice(const runtime::Context& ctx, std::string_view id, int64_t expected_revision,
                                   std::string_view expected_fingerprint) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (id.empty() || expected_revision == 0 || expected_fingerprint.empty()) {
    return Fail(NewErr(kInvalidArgument, "ID, a non-zero ExpectedRevision and ExpectedFingerprint are required"));
  }
  return slots_.devices->TrustDevice(id, expected_revision, expected_fingerprint);
}

Result<DeviceBinding> Engine::AuthorizeBinding(const runtime::Context& ctx, const BindingRequest& req) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (req.id.empty() || req.expected_revision == 0) return Fail(IDAndRevision());
  return slots_.devices->AuthorizeBinding(req.id, req.expected_revision);
}

Result<DeviceBinding> Engine::SetBindingSync(const runtime::Context& ctx, std::string_view id,
                                             int64_t expected_revision, bool enabled) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (id.empty() || expected_revision == 0) return Fail(IDAndRevision());
  return slots_.devices->SetBindingSync(id, expected_revision, enabled);
}

// The policy is always present here, so it is validated without a presence test, and before the
// gate as in UpdateBinding.
Result<DeviceBinding> Engine::SetBindingPolicy(const runtime::Context& ctx, std::string_view id,
                                               int64_t expected_revision, const BindingSyncPolicy& policy) {
  if (!PolicyValid(policy)) return Fail(BadDirections());
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (id.empty() || expected_revision == 0) return Fail(IDAndRevision());
  return slots_.devices->SetBindingPolicy(id, expected_revision, policy);
}

Status Engine::RemoveBinding(const runtime::Context& ctx, std::string_view id, int64_t expected_revision) {
  auto hold = historyGate(ctx, true, false);
  if (!hold) return Fail(hold.error());
  if (id.empty() || expected_revision <= 0) return Fail(IDAndRevision());
  return slots_.devices->RemoveBinding(id, expected_revision);
}

// Joins the road's transfers and the device slot's pairings into one list. Both get the same time
// and TTL, so expiry is judged alike. Only the road is read under mu_, so the two halves may be
// from slightly different moments.
Result<std::vector<Operation>> Engine::ListOperations(const runtime::Context& ctx) {
  auto hold = enter(ctx);
  if (!hold) return Fail(hold.error());
  std::vector<Operation> ops;
  const int64_t now = clock_.NowMs();
  {
    base::MutexLock l(mu_);
    ops = slots_.road->OperationsLocked(now, res_.operation_ttl);
  }
  for (auto& op : slots_.devices->PairingOperations(now, res_.operation_ttl)) ops.push_back(std::move(op));
  // Newest first; equal times fall back to the larger ID, which gives a fixed order. IDs compare
  // as text, so at the same time one ending in "-9" comes before one ending in "-10".
  std::stable_sort(ops.begin(), ops.end(), [](const Operation& a, const Operation& b) {
    if (a.created_at_ms != b.created_at_ms) return a.created_at_ms > b.created_at_ms;
    return a.id > b.id;
  });
  return ops;
}

// Searches the list from ListOperations, so an operation is found here exactly when it would be
// listed, and the same gate and expiry apply.
Result<Operation> Engine::GetOperation(const runtime::Context& ctx, std::string_view id) {
  auto ops = ListOperations(ctx);
  if (!ops) return Fail(ops.error());
  // Here op is a reference into the list, so without std::move the return would copy the
  // operation.
  for (auto& op : *ops)
    if (op.id == id) return std::move(op);
  // The prefix tells why an ID was not found. With instance "ab", "ab-7" gets kNotFound, while
  // "cd-7", or any text without the prefix, gets kResourceExpired.
  const std::string prefix = instance_ + "-";
  if (id.starts_with(prefix)) return Fail(NewErr(kNotFound, "no such operation (it may have expired)"));
  return Fail(NewErr(kResourceExpired, "the operation belongs to an earlier instance"));
}

}  // namespace kivo::engine
