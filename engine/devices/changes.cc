// The changes users make to the roster. Every change quotes the revision
// the caller last read; after the store change the device's change event,
// one "trust.*" audit trace and the transports' follow-ups (peer state
// push, LAN direct and relay stops) never fail the call.
#include <map>

#include "engine/device_info.h"
#include "engine/devices/devices.h"
#include "engine/sync_direction.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine::devices {
namespace {

// Carries out the changes to devices and their bindings in one fixed pattern. Arguments are
// checked first, then the store applies the change against the quoted revision, and only when that
// succeeds do the audit trace, transport stops, peer state push and change event follow. Where a
// change is audited, the audit generation is read before the store write and handed to the trace
// afterwards. Binding edits share bindingOp, while removing a binding has its own path because no
// row is left to return.
Error IDAndRevision() { return NewErr(kInvalidArgument, "ID and a non-zero ExpectedRevision are required"); }

// Filled by position, so the store's struct must keep the order text, images, files. It checks
// nothing: callers run PolicyValid first.
store::BindingPolicy StorePolicy(const BindingSyncPolicy& p) { return store::BindingPolicy{p.text, p.images, p.files}; }

}  // namespace

// With b null the trace names the device alone. A negative target_count leaves the count out,
// while 0 would be recorded.
void Devices::audit(int64_t generation, std::string_view type, std::string_view device_id, const store::Binding* b,
                    int64_t target_count) {
  audit::StepMeta meta;
  meta.TargetID = std::string(device_id);
  meta.TargetKind = "device";
  if (b != nullptr) {
    meta.BindingID = b->ID;
    meta.BackendID = b->InstanceID;
  }
  if (target_count >= 0) meta.TargetCount = target_count;
  host().AuditSystem(generation, type, std::move(meta));
}

// The fingerprint is computed from our own key together with the device's stored key, so it
// belongs to the pair and not to the device alone. Both sides are normalised before the
// comparison.
Status Devices::checkFingerprint(std::string_view id, std::string_view expected, store::Device* row) {
  auto d = db().devices().Device(id);
  if (!d) return Fail(DeviceStoreErr(d.error()));
  const std::string actual = identity::Fingerprint(own_key_, d->PublicKey);
  if (NormFingerprint(expected) != NormFingerprint(actual)) {
    return Fail(NewErr(kIdentityMismatch, "the fingerprint does not match this device"));
  }
  // Filled only on a match. Callers use it as the state before their change.
  if (row != nullptr) *row = std::move(*d);
  return Ok();
}

Result<Device> Devices::RenameDevice(std::string_view id, int64_t expected_revision, std::string_view name) {
  // A revision of 0 means that the caller quoted none.
  if (id.empty() || expected_revision == 0 || !ValidDeviceName(name)) {
    return Fail(NewErr(kInvalidArgument,
                       "ID, a non-zero ExpectedRevision and a valid name (at most 64 bytes, no control characters) "
                       "are required"));
  }
  auto d = db().devices().SetDeviceName(id, expected_revision, name);
  if (!d) return Fail(DeviceStoreErr(d.error()));
  deviceChanged(id);
  // Read again after the write, so the caller gets the new revision for its next change.
  return loadDevice(id);
}

Result<Device> Devices::TrustDevice(std::string_view id, int64_t expected_revision,
                                    std::string_view expected_fingerprint) {
  if (id.empty() || expected_revision == 0 || expected_fingerprint.empty()) {
    return Fail(NewErr(kInvalidArgument, "ID, a non-zero ExpectedRevision and ExpectedFingerprint are required"));
  }
  // Keeps the trust state from before the write; afterwards a new trust could not be told from a
  // repeated one.
  store::Device before;
  if (auto s = checkFingerprint(id, expected_fingerprint, &before); !s) return Fail(s.error());
  const int64_t gen = host().AuditGeneration();
  auto d = db().devices().TrustDevice(id, expected_revision);
  if (!d) return Fail(DeviceStoreErr(d.error()));
  // Trusting a trusted device again leaves no trace, but the push and the change event below still
  // happen.
  if (before.Trust != "trusted") audit(gen, "trust.device_trusted", id, nullptr);
  host().SyncPeerStates();
  deviceChanged(id);
  return loadDevice(id);
}

Result<Device> Devices::ApproveDevice(const ApproveDeviceRequest& req) {
  // The fingerprint is trimmed first, so one made only of spaces counts as missing.
  if (req.id.empty() || req.expected_revision <= 0 || textutil::TrimSpace(req.expected_fingerprint).empty() ||
      req.bindings.empty()) {
    return Fail(NewErr(kInvalidArgument, "device revision, fingerprint and pending binding revisions are required"));
  }
  std::map<std::string, int64_t> revisions;
  for (const auto& b : req.bindings) {
    // emplace refuses an ID it already holds, so the same binding quoted at revisions 3 and 4
    // fails the request instead of one of them silently winning.
    if (b.id.empty() || b.expected_revision <= 0 || !revisions.emplace(b.id, b.expected_revision).second) {
      return Fail(NewErr(kInvalidArgument, "invalid binding revisions"));
    }
  }
  store::Device before;
  if (auto s = checkFingerprint(req.id, req.expected_fingerprint, &before); !s) return Fail(s.error());
  const int64_t gen = host().AuditGeneration();
  if (auto s = db().devices().ApproveDevice(req.id, req.expected_revision, revisions); !s) {
    return Fail(DeviceStoreErr(s.error()));
  }
  // One trace covers the whole approval, so it carries the number of bindings instead of a single
  // binding.
  audit(gen, "trust.device_approved", req.id, nullptr, static_cast<int64_t>(revisions.size()));
  host().SyncPeerStates();
  deviceChanged(req.id);
  // Approving more bindings on a device that was already trusted is audited above but does not
  // count as a completed pairing.
  if (before.Trust != "trusted") {
    ProductEvent ev;
    ev.name = std::string(kProductPairingCompleted);
    ev.result = "succeeded";
    host().Product(ev);
  }
  return loadDevice(req.id);
}

Status Devices::UnpairDevice(std::string_view id, int64_t expected_revision) {
  if (id.empty() || expected_revision == 0) return Fail(IDAndRevision());
  const int64_t gen = host().AuditGeneration();
  // Must succeed before anything below runs: a stale revision then leaves links, relay and
  // auto-apply state untouched.
  if (auto s = db().devices().RevokeDevice(id, expected_revision); !s) return Fail(DeviceStoreErr(s.error()));
  host().ForgetAutoApplied(id);
  audit(gen, "trust.device_revoked", id, nullptr);
  (void)db().devices().DropIntroducer(id);
  host().RevokeRelayPeer(id, /*forget=*/true);
  host().SyncPeerStates();
  deviceChanged(id);
  // Dropping the device as an introducer can change the candidate list too, so that list needs its
  // own event.
  candidatesChanged(id);
  return Ok();
}

// Runs change, the store write, at most once and before returning, which is why callers may pass
// lambdas that capture by reference. Everything after it works from the row the store returned,
// not from the request.
Result<DeviceBinding> Devices::bindingOp(std::string_view id, int64_t expected_revision, std::string_view step_type,
                                         bool affects_authorisation, const BindingChange& change) {
  if (id.empty() || expected_revision == 0) return Fail(IDAndRevision());
  const int64_t gen = host().AuditGeneration();
  auto b = change();
  if (!b) return Fail(DeviceStoreErr(b.error()));
  audit(gen, step_type, b->DeviceID, &*b);
  const BindingSyncPolicy now = Normalized(BindingSyncPolicy{b->Policy.Text, b->Policy.Images, b->Policy.Files});
  const bool files_in = DirectionAllowsReceive(now.files);
  // Three cases: a binding that is off has its LAN links stopped both ways, one that is on but may
  // not receive files loses only the inbound side, and one that is on and may receive is left
  // alone.
  if (!b->SyncEnabled || !files_in) host().StopPeerLAN(b->InstanceID, b->DeviceID, /*inbound_only=*/b->SyncEnabled);
  // A change of policy alone skips the peer state push and the relay stop, as it does not alter
  // who may sync.
  if (affects_authorisation) {
    host().SyncPeerStates();
    if (!b->SyncEnabled) host().RevokeRelayPeer(b->DeviceID, /*forget=*/false);
  }
  deviceChanged(b->DeviceID);
  return toBinding(*b);
}

Result<DeviceBinding> Devices::AuthorizeBinding(std::string_view id, int64_t expected_revision) {
  return bindingOp(id, expected_revision, "trust.binding_authorized", true,
                   [&] { return db().devices().AuthorizeBinding(id, expected_revision); });
}

Result<DeviceBinding> Devices::SetBindingSync(std::string_view id, int64_t expected_revision, bool enabled) {
  return bindingOp(id, expected_revision, "trust.binding_updated", true,
                   [&] { return db().devices().SetBindingSync(id, expected_revision, enabled); });
}

// The policy is checked before the ID and revision, so a request wrong in both reports the policy.
Result<DeviceBinding> Devices::SetBindingPolicy(std::string_view id, int64_t expected_revision,
                                                const BindingSyncPolicy& policy) {
  if (!PolicyValid(policy)) {
    return Fail(NewErr(kInvalidArgument, "valid text, images and files sync directions are required"));
  }
  return bindingOp(id, expected_revision, "trust.binding_updated", false,
                   [&] { return db().devices().SetBindingPolicy(id, expected_revision, StorePolicy(policy)); });
}

// Changes the switch, the policy or both in one store call, so a single revision check and a
// single trace cover the pair. At least one must be given.
Result<DeviceBinding> Devices::UpdateBinding(const UpdateBindingRequest& req) {
  if (!req.enabled && !req.policy) return Fail(NewErr(kInvalidArgument, "enabled or policy is required"));
  if (req.policy && !PolicyValid(*req.policy)) {
    return Fail(NewErr(kInvalidArgument, "valid text, images and files sync directions are required"));
  }
  std::optional<store::BindingPolicy> policy;
  if (req.policy) policy = StorePolicy(*req.policy);
  // Only the presence of enabled counts as touching authorisation: a policy-only request pushes no
  // peer state, while enabled=false with a policy also stops the relay.
  return bindingOp(req.id, req.expected_revision, "trust.binding_updated", req.enabled.has_value(), [&] {
    return db().devices().UpdateBinding(req.id, req.expected_revision, req.enabled, policy);
  });
}

Status Devices::RemoveBinding(std::string_view id, int64_t expected_revision) {
  if (id.empty() || expected_revision == 0) return Fail(IDAndRevision());
  // Read before the removal: the trace and the stops below need the device and backend IDs, which
  // are gone from the store afterwards.
  auto row = db().devices().Binding(id);
  if (!row) return Fail(DeviceStoreErr(row.error()));
  const int64_t gen = host().AuditGeneration();
  if (auto s = db().devices().RemoveBinding(id, expected_revision); !s) return Fail(DeviceStoreErr(s.error()));
  audit(gen, "trust.binding_removed", row->DeviceID, &*row);
  host().StopPeerLAN(row->InstanceID, row->DeviceID, /*inbound_only=*/false);
  host().RevokeRelayPeer(row->DeviceID, /*forget=*/true);
  host().SyncPeerStates();
  deviceChanged(row->DeviceID);
  return Ok();
}

}  // namespace kivo::engine::devices
