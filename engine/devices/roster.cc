// The roster's reads and records: devices and bindings as clients see
// them, the admission of peers that proved their identity, the check that
// a peer may use a backend, and store failures as engine errors.
#include <algorithm>
#include <map>

#include "engine/device_info.h"
#include "engine/devices/devices.h"
#include "engine/sync_direction.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/identity/identity.h"
#include "internal/store/store.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine::devices {

// Checks the form only, not that such a device exists: 26 characters from the lower-case base32
// alphabet. At 5 bits each that is room for 130 bits. Capitals and the digits 0, 1, 8 and 9 are
// refused.
bool ValidDeviceID(std::string_view id) {
  return id.size() == 26 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

// Makes typed fingerprints comparable: " ab cd " becomes "ABCD". Only ASCII letters are raised,
// whatever the locale, and separators other than spaces stay inside the text, so "ab-cd" becomes
// "AB-CD".
std::string NormFingerprint(std::string_view text) {
  std::string out;
  for (char c : textutil::TrimSpace(text)) {
    if (c == ' ') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// Sorts store failures by what the caller can do: look for another id, reload and try with the new
// revision, or stop on an identity conflict. What is left counts as a database failure and is the
// one kind marked for retry. The store's error stays attached as the cause in each case.
Error DeviceStoreErr(const Error& err) {
  if (err.Is(store::kNoSuchDevice) || err.Is(store::kNoSuchBinding)) {
    return NewErr(kNotFound, "no such device or binding").WithCause(err);
  }
  if (err.Is(store::kDeviceRevisionMismatch) || err.Is(store::kBindingRevisionMismatch)) {
    return NewErr(kConflict, "the device changed; reload it").WithCause(err);
  }
  if (err.Is(store::kDeviceKeyConflict)) {
    return NewErr(kIdentityMismatch, "the device identity conflicts with a registered one").WithCause(err);
  }
  return NewErr(kUnavailable, "the device database failed").WithRetry(true).WithCause(err);
}

// The timer is stopped under pair_mu_, and the lock is released before waiting for the retries, so
// a retry that needs pair_mu_ can still finish.
Devices::~Devices() {
  {
    // A code timer must not fire into a component that is gone.
    base::MutexLock l(pair_mu_);
    if (code_.timer) code_.timer->Stop();
    code_.timer.reset();
  }
  WaitRetries();
}

std::unique_ptr<Devices> NewDevices() { return std::make_unique<Devices>(); }

// Keeps a pointer to the host without owning it, so the host must outlive its use here. The
// engine's own public key is read once and kept, because toDevice needs it for each fingerprint.
void Devices::BindHost(DeviceHost& host) {
  host_ = &host;
  own_key_ = host.OwnPublicKey();
}

// Needs a bound host. The public reads and records below test host_ for null before they come
// here.
store::Store& Devices::db() const { return host_->DB(); }

void Devices::deviceChanged(std::string_view id) { host().DevicesChanged({ObjectRef{"device", std::string(id)}}); }

void Devices::candidatesChanged(std::string_view id) {
  host().DevicesChanged({ObjectRef{"candidate", std::string(id)}});
}

// Reports a whole batch in one call to the host. Without a host, or with no ids, there is nothing
// to tell and the call does nothing.
void Devices::AnnounceChanged(const std::vector<std::string>& ids) {
  if (host_ == nullptr || ids.empty()) return;
  std::vector<ObjectRef> refs;
  refs.reserve(ids.size());
  for (const auto& id : ids) refs.push_back({"device", id});
  host().DevicesChanged(refs);
}

Result<std::vector<Device>> Devices::deviceList() {
  if (host_ == nullptr) return std::vector<Device>{};
  // Devices and bindings in one read that the store keeps until the roster
  // changes (no query while nothing changed); the link state is live, one
  // set of link snapshots for the list.
  auto listed = db().devices().ListedRoster();
  if (!listed) return Fail(DeviceStoreErr(listed.error()));
  const auto& rows = (*listed)->devices;
  std::map<std::string_view, std::vector<store::Binding>, std::less<>> by_device;
  // The keys are views into the binding rows, so listed must stay alive and unchanged for as long
  // as by_device is used.
  for (const auto& b : (*listed)->bindings) by_device[b.DeviceID].push_back(b);
  const PeerLinkSnapshots links = host().LinkSnapshots();
  // A shared empty list lets the choice below yield a reference in both cases, so a device's
  // bindings are not copied once more.
  static const std::vector<store::Binding> kNone;
  std::vector<Device> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // A revoked device keeps its row but is hidden from clients; loadDevice reports it as not
    // found for the same reason.
    if (row.Trust == "revoked") continue;
    auto it = by_device.find(row.ID);
    out.push_back(toDevice(it == by_device.end() ? kNone : it->second, links, row));
  }
  return out;
}

Result<Device> Devices::loadDevice(std::string_view id) {
  if (host_ == nullptr) return Fail(NewErr(kNotFound, "no such device or binding"));
  auto row = db().devices().Device(id);
  if (!row) return Fail(DeviceStoreErr(row.error()));
  // Goes through the store's own error so that a revoked device and an unknown one give the same
  // code and message.
  if (row->Trust == "revoked") return Fail(DeviceStoreErr(Error::Of(store::kNoSuchDevice)));
  auto bindings = db().devices().Bindings(id);
  if (!bindings) return Fail(DeviceStoreErr(bindings.error()));
  return toDevice(*bindings, host().LinkSnapshots(), *row);
}

// Joins the stored row with the live link state. The caller passes one set of snapshots for all
// bindings, so a list shows them as of the same moment.
Device Devices::toDevice(const std::vector<store::Binding>& rows, const PeerLinkSnapshots& links,
                         const store::Device& row) {
  Device d;
  d.id = row.ID;
  d.name = row.Name;
  d.reported_name = row.ReportedName;
  d.trust = row.Trust;
  d.revision = row.Revision;
  d.updated_ms = row.UpdatedMs;
  // Made from both public keys, so it belongs to this pair of devices and not to the peer alone.
  d.fingerprint = identity::Fingerprint(own_key_, row.PublicKey);
  // Kind and system are shown for trusted devices only, and info stays unset when neither is
  // known.
  if (row.Trust == "trusted" && (!row.DeviceKind.empty() || !row.DeviceOS.empty())) {
    d.info = NormalizeDeviceInfo(DeviceInfo{row.DeviceKind, row.DeviceOS});
  }
  // A device without bindings leaves the field unset instead of holding an empty list.
  if (!rows.empty()) {
    d.bindings.emplace();
    d.bindings->reserve(rows.size());
    for (const auto& b : rows) d.bindings->push_back(toBindingWithLinks(links, b));
  }
  return d;
}

DeviceBinding Devices::toBinding(const store::Binding& row) { return toBindingWithLinks(host().LinkSnapshots(), row); }

// The host's Connected decides whether the binding is connected; the snapshot only adds detail. If
// the snapshot still says "connected" but the host says no, the result is "disconnected" with the
// snapshot's last check time and without its latency or path.
DeviceBinding Devices::toBindingWithLinks(const PeerLinkSnapshots& links, const store::Binding& row) {
  DeviceBinding b;
  b.connection = "disconnected";
  const PeerLinkStatus* snap = nullptr;
  if (auto inst = links.find(row.InstanceID); inst != links.end()) {
    if (auto it = inst->second.find(row.DeviceID); it != inst->second.end()) {
      const auto& s = it->second;
      // A snapshot counts only with a known state and no negative figures.
      const bool valid = (s.state == "connected" || s.state == "connecting" || s.state == "disconnected") &&
                         s.latency_ms >= 0 && s.last_checked_ms >= 0;
      if (valid) snap = &s;
    }
  }
  if (host().Connected(row.InstanceID, row.DeviceID)) {
    b.connection = "connected";
    if (snap != nullptr) {
      b.latency_ms = snap->latency_ms;
      b.last_checked_ms = snap->last_checked_ms;
      b.connection_path = snap->path;
    }
  } else if (snap != nullptr) {
    b.last_checked_ms = snap->last_checked_ms;
    // An attempt is shown only for an authorized binding; with another state it stays
    // "disconnected".
    if (snap->state == "connecting" && row.State == "authorized") b.connection = "connecting";
  }
  // The conditions short-circuit, so the host is asked about the relay only for an authorized
  // binding that syncs.
  b.relay_route_ready = row.State == "authorized" && row.SyncEnabled && host().RelayRouteReady(row.DeviceID);
  b.id = row.ID;
  b.instance_id = row.InstanceID;
  b.state = row.State;
  b.sync = row.SyncEnabled;
  b.revision = row.Revision;
  b.last_active_ms = row.LastActiveMs;
  // A device with a live session is seen now; the stored time is when its
  // session came up (it would read minutes old right after traffic).
  if (b.connection == "connected") b.last_active_ms = std::max(b.last_active_ms, host().Clock().NowMs());
  b.last_error = row.LastError;
  b.ticket = row.Ticket;
  if (row.PairMethod == "code") b.pair_method = PairMethod::code;
  if (row.PairMethod == "ticket") b.pair_method = PairMethod::ticket;
  b.policy = Normalized(BindingSyncPolicy{row.Policy.Text, row.Policy.Images, row.Policy.Files});
  return b;
}

// Records a peer in three steps: device, binding, then endpoint and pairing mark. Device and
// binding are read before they are added, so that comparing revisions shows whether anything
// really changed. Failures are handed on as the store's own errors, not through DeviceStoreErr.
Result<DeviceSlot::RecordedPeer> Devices::RecordPeer(std::string_view instance_id,
                                                     std::span<const uint8_t> public_key,
                                                     std::string_view reported_name, std::string_view address,
                                                     std::span<const uint8_t> remote_context,
                                                     PairMethod pair_method) {
  if (host_ == nullptr) return Fail(NewErr(kUnavailable, "device pairing is not installed"));
  auto& roster = db().devices();
  const std::string id = identity::DeviceID(public_key);
  auto before = roster.Device(id);
  if (!before && !before.error().Is(store::kNoSuchDevice)) return Fail(before.error());
  // An overlong name is dropped whole, not cut, so no half of a UTF-8 character can be stored.
  const std::string_view name = reported_name.size() > kMaxReportedNameBytes ? std::string_view() : reported_name;
  // The pending count and the insert are one transaction in the store.
  auto dev = roster.AddDevice(id, store::Bytes(public_key.begin(), public_key.end()), name, kMaxPendingDevices);
  if (!dev) return Fail(dev.error());
  const bool device_changed = !before || before->Revision != dev->Revision;

  auto prior = roster.InstanceBinding(id, instance_id);
  if (!prior && !prior.error().Is(store::kNoSuchBinding)) return Fail(prior.error());
  auto bind = roster.AddBinding(cryptoutil::RandHex(16), id, instance_id,
                                store::Bytes(remote_context.begin(), remote_context.end()));
  if (!bind) return Fail(bind.error());
  const bool binding_changed = !prior || prior->Revision != bind->Revision;

  // Without an address the stored endpoint is kept.
  store::Bytes endpoint = bind->Endpoint;
  if (!address.empty()) endpoint.assign(address.begin(), address.end());
  // Once a binding has proved a ticket it keeps the mark; a new proof
  // says how the device came this time.
  const bool ticket = pair_method != PairMethod::none;
  const std::string method(PairMethodName(pair_method));
  // A binding marked with "code" that comes back with PairMethod::none keeps both mark and method;
  // coming back with a ticket keeps the mark and changes the method to "ticket".
  const bool new_ticket = bind->Ticket || ticket;
  const std::string new_method = ticket ? method : bind->PairMethod;
  const bool ticket_changed = new_ticket != bind->Ticket || new_method != bind->PairMethod;
  // A reconnect that brings nothing new writes nothing.
  if (endpoint != bind->Endpoint || ticket_changed) {
    if (auto s = roster.SetBindingEndpoint(bind->ID, endpoint, new_ticket, new_method); !s) return Fail(s.error());
    // The row in memory is brought level with the store, because the result below is built from
    // it.
    bind->Endpoint = endpoint;
    bind->Ticket = new_ticket;
    bind->PairMethod = new_method;
  }
  // A new endpoint alone is stored without an announcement.
  if (device_changed || binding_changed || ticket_changed) deviceChanged(id);
  RecordedPeer out;
  const PeerLinkSnapshots links = host().LinkSnapshots();
  auto all = roster.Bindings(id);
  // The peer is recorded by now, so a failed listing falls back to the binding at hand and does
  // not turn the call into an error.
  out.device = toDevice(all ? *all : std::vector<store::Binding>{*bind}, links, *dev);
  out.binding = toBindingWithLinks(links, *bind);
  return out;
}

// An unknown device or binding is a plain no; an error means the store could not answer, and a
// caller must not read that as a refusal by the user.
Result<bool> Devices::AllowedPeerOn(std::string_view instance_id, std::string_view device_id) {
  if (host_ == nullptr) return false;
  auto d = db().devices().Device(device_id);
  if (!d) return d.error().Is(store::kNoSuchDevice) ? Result<bool>(false) : Fail(d.error());
  auto b = db().devices().InstanceBinding(device_id, instance_id);
  if (!b) return b.error().Is(store::kNoSuchBinding) ? Result<bool>(false) : Fail(b.error());
  // A paused binding admits nothing new on any route: pausing is how a
  // user stops a device without unpairing it.
  return d->Trust == "trusted" && b->State == "authorized" && b->SyncEnabled;
}

// No host, no device and no binding all give an empty optional as a success. Only a real store
// failure is an error, translated by DeviceStoreErr.
Result<std::optional<DeviceBinding>> Devices::InstanceBinding(std::string_view device_id,
                                                              std::string_view instance_id) {
  if (host_ == nullptr) return std::optional<DeviceBinding>();
  auto b = db().devices().InstanceBinding(device_id, instance_id);
  if (!b) {
    if (b.error().Is(store::kNoSuchBinding) || b.error().Is(store::kNoSuchDevice)) {
      return std::optional<DeviceBinding>();
    }
    return Fail(DeviceStoreErr(b.error()));
  }
  return std::optional<DeviceBinding>(toBinding(*b));
}

}  // namespace kivo::engine::devices
