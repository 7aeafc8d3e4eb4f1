// The backend record, its wiring at load and the state it pushes.
#include <algorithm>

#include "engine/peer/peer_backend.h"
#include "engine/peer/send_job.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/store/store.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine::peer {

// The limit n counts bytes, not characters. Text over the limit is cut to n bytes and then loses
// bytes from the end until what is left is valid UTF-8, so 255 letters followed by a two-byte
// character give 255 bytes at n = 256. Text within the limit is returned without a validity check.
std::string ClipName(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  std::string_view cut = text.substr(0, n);
  while (!cut.empty() && !textutil::ValidUtf8(cut)) cut.remove_suffix(1);
  return std::string(cut);
}

// The binding id is drawn once per object, so the bind message and the states this backend pushes
// carry the same value.
PeerProcBackend::PeerProcBackend(Config c) : c_(std::move(c)), binding_id_(cryptoutil::RandHex(32)) {}

// Needs an object already owned by a shared_ptr: weak_from_this would otherwise yield an empty
// pointer and shared_from_this would throw, so this cannot run in the constructor. The callbacks
// given to the plug-in hold weak pointers because c_ owns the plug-in object, and strong ones
// would form a cycle that never frees either.
void PeerProcBackend::Wire() {
  plugin::Plugin* obj = c_.plugin.object.get();
  std::weak_ptr<PeerProcBackend> weak = weak_from_this();
  if (c_.builtin) {
    // Each optional ability is found by a cast that gives null when the plug-in lacks the
    // interface, which leaves the matching member at its default.
    if (auto* s = dynamic_cast<plugin::PeerRuntimeGenerationSupport*>(obj)) {
      supports_runtime_generation_ = s->SupportsPeerRuntimeGeneration();
    }
    if (auto* s = dynamic_cast<plugin::PeerSendSequenceSupport*>(obj)) supports_send_sequence_ = s->SupportsSendSequence();
    if (auto* s = dynamic_cast<plugin::PeerSendSessionCheck*>(obj)) {
      send_check_ = s;
      s->SetPeerPongHandler([weak](const std::string& peer, const std::string& conn) {
        if (auto b = weak.lock()) b->ClearP2PSlow(peer, conn);
      });
    }
  }
  if (auto* h = dynamic_cast<plugin::PeerHedgeBridge*>(obj); h != nullptr && c_.builtin && c_.relay) {
    // Both sides of hedged sends: a query of the peer's hedged clip is
    // answered with what this device holds of it; progress, notices and
    // answers go to a send of ours.
    h->SetHedgeHandler([weak, h](const std::string& peer, const std::string& conn, const std::string& json) {
      auto b = weak.lock();
      if (!b) return;
      auto m = wire::HedgeControl::Parse(json);
      if (!m || !m->Valid()) return;
      // A message counts only while its connection is a live target of the same peer and delivery
      // to it is authorized. Matching the connection alone would accept one that belongs to
      // another peer.
      const auto authorized = [&] {
        if (!h->HedgeAvailable(peer, conn)) return false;
        for (const auto& l : b->LiveTargets()) {
          if (l.conn == conn && l.peer_id == peer) return PeerDeliveryAuthorized(*b, l);
        }
        return false;
      };
      if (!authorized()) return;
      if (m->state == "query") {
        wire::HedgeControl a = *m;
        a.state = b->c_.hedge_answer ? b->c_.hedge_answer(peer, m->id, m->view) : "unknown";
        // Asked a second time because the session or its authorization can change while
        // hedge_answer runs.
        if (authorized()) (void)h->SendHedgeControl(peer, conn, a.ToJson().dump());
        return;
      }
      b->hedge_sends().Handle(peer, conn, *m, b->host().Clock().Now());
    });
  }
  if (auto* a = dynamic_cast<plugin::PeerAuthorityAware*>(obj)) a->SetPeerAuthority(NewAuthorityHandle(shared_from_this()));
  if (auto* r = dynamic_cast<plugin::PeerReceiverAware*>(obj)) {
    if (c_.receive_road) {
      r->SetPeerReceiver(NewPeerReceive({weak, c_.id, c_.host, c_.receive_road, c_.receive_memory}));
    } else {
      // Without a receive road the plug-in still gets a receiver, one that refuses, so an open is
      // answered with an error instead of finding nothing set.
      r->SetPeerReceiver(NewUnavailableReceiver());
    }
  }
  PeerHost* host = c_.host;
  if (auto* l = dynamic_cast<plugin::PeerLinkCallbackAware*>(obj)) {
    // The host is captured as a plain pointer, so it must outlive the plug-in's use of this
    // callback.
    l->SetLinkStatusChanged([host](const std::string& peer) {
      if (!peer.empty()) host->DeviceChanged(peer);
    });
  }
  if (c_.builtin) {
    WireLAN();
    if (auto* d = dynamic_cast<plugin::PeerDeviceInfoBridge*>(obj)) {
      d->SetDeviceInfoCallbacks(
          [host] {
            const DeviceInfo info = host->LocalDeviceInfo();
            return plugin::DeviceInfo{info.kind, info.os};
          },
          [weak](const std::string& conn, const std::string& token, const plugin::DeviceInfo& info) {
            if (auto b = weak.lock()) b->ReportPeerDeviceInfo(conn, token, DeviceInfo{info.kind, info.os});
          });
    }
  }
}

rpc::Bind PeerProcBackend::BindMsg() {
  const PeerEngineView v = c_.host->View();
  std::string name(textutil::TrimSpace(v.settings.device_name));
  // A name that is blank after trimming falls back to the default. Snapshot applies the same rule,
  // so bind and state agree on the name.
  if (name.empty()) name = v.default_name;
  rpc::Bind b;
  b.binding_id = binding_id_;
  b.self_id = c_.host->Identity().DeviceID();
  b.self_name = ClipName(name, kMaxStateName);
  b.wire_version = kWireVersion;
  b.backend_id = c_.id;
  b.transport_kind = std::string(kTransportKind);
  return b;
}

Result<rpc::SyncState> PeerProcBackend::Snapshot() {
  const PeerEngineView v = c_.host->View();
  const Settings& st = v.settings;
  rpc::SyncState s;
  s.backend_id = c_.id;
  s.binding_id = binding_id_;
  s.revision.v = 0;
  s.runtime = v.net_up ? "active" : "suspended";
  std::string name(textutil::TrimSpace(st.device_name));
  if (name.empty()) name = v.default_name;
  s.device_name = ClipName(name, kMaxStateName);
  s.sync_enabled = st.sync.enabled;
  s.introduce = st.sync.introductions;
  auto pol = st.backend_policies.find(c_.id);
  // With no entry for this backend, text and images are on and files follow the global switch.
  if (pol == st.backend_policies.end()) {
    s.policy.text = s.policy.images = true;
    s.policy.files = st.sync.files;
    s.policy.auto_file_max_bytes.v = 0;
  } else {
    s.policy.text = pol->second.text;
    s.policy.images = pol->second.images;
    // The entry can only narrow the global file switch, never widen it.
    s.policy.files = pol->second.files && st.sync.files;
    s.policy.auto_file_max_bytes.v = pol->second.auto_file_max_bytes < 0 ? 0 : pol->second.auto_file_max_bytes;
  }
  // Only a file limit of exactly 0 takes the total: 0 with a total of 777 gives 777. Negative
  // limits become 0 below, since a cast to unsigned would turn them into huge ones.
  const int64_t file_max = st.limits.max_file_bytes == 0 ? st.limits.max_total_bytes : st.limits.max_file_bytes;
  s.limits.max_file_bytes.v = file_max < 0 ? 0 : static_cast<uint64_t>(file_max);
  s.limits.max_total_bytes.v = st.limits.max_total_bytes < 0 ? 0 : static_cast<uint64_t>(st.limits.max_total_bytes);
  s.network_generation.v = v.network_generation;

  auto& roster = c_.host->DB().devices();
  auto devices = roster.Devices();
  if (!devices) return Fail(devices.error());
  std::vector<rpc::StatePeer> peers;
  for (const auto& d : *devices) {
    if (d.Trust != "trusted") continue;
    auto b = roster.InstanceBinding(d.ID, c_.id);
    if (!b) continue;  // unreadable or absent: the device is not a peer here
    // A device with no endpoint here (one that only ever connected to
    // this side) is listed without an address: it is not dialled, but its
    // incoming session is kept and its link shown.
    if (b->State != "authorized" || b->Endpoint.size() > kMaxEndpointBytes) continue;
    rpc::StatePeer p;
    p.id = d.ID;
    p.name = ClipName(d.Name.empty() ? d.ReportedName : d.Name, kMaxStateName);
    p.address.assign(b->Endpoint.begin(), b->Endpoint.end());
    // The sum rises when either revision does: device revision 3 with binding revision 2 gives 5,
    // and a new authorization gives 6.
    p.trust_revision.v = static_cast<uint64_t>(d.Revision) + static_cast<uint64_t>(b->AuthRevision);
    peers.push_back(std::move(p));
  }
  auto revoked = roster.RevokedDevices();
  if (!revoked) return Fail(revoked.error());
  std::vector<rpc::StateRejected> rejected;
  rejected.reserve(std::min(revoked->size(), kMaxRejected));
  for (const auto& d : *revoked) {
    // The cap is applied in roster order, before the sort, so it decides which devices are kept
    // and the sort only how they are listed.
    if (rejected.size() == kMaxRejected) break;
    rpc::StateRejected r;
    r.id = d.ID;
    r.request_revision.v = static_cast<uint64_t>(d.Revision);
    rejected.push_back(std::move(r));
  }
  // Sorted by id so that a different roster order alone does not alter the canonical form that
  // Push compares.
  std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::sort(rejected.begin(), rejected.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  s.peers = std::move(peers);
  s.rejected = std::move(rejected);
  return s;
}

// The lock is held from the snapshot through ApplyState, so concurrent pushes cannot send an older
// snapshot under a later revision.
Status PeerProcBackend::Push(const runtime::Context& ctx) {
  base::MutexLock l(push_mu_);
  auto snap = Snapshot();
  if (!snap) return Fail(snap.error());
  // The comparison is of canonical forms, both with revision 0, so equal
  // worlds compare equal; the last one's form is kept, not made again.
  std::string canon = snap->Canonical();
  if (last_ && canon == last_canon_) return Ok();
  rpc::SyncState send = std::move(*snap);
  send.revision.v = rev_ + 1;
  // A refusal returns before rev_ or the remembered state changes. The next push therefore differs
  // from the last accepted state and offers the same number again.
  if (auto s = c_.plugin.backend->ApplyState(ctx, send); !s) return s;
  ++rev_;
  {
    // A second lock guards this copy, so StateRevision need not wait for push_mu_ while ApplyState
    // runs.
    base::MutexLock a(am_);
    state_rev_ = rev_;
  }
  send.revision.v = 0;
  last_ = std::move(send);
  last_canon_ = std::move(canon);
  PruneSessions(*last_);
  return Ok();
}

uint64_t PeerProcBackend::StateRevision() {
  base::MutexLock a(am_);
  return state_rev_;
}

// An empty result means the plug-in has no link inspector; "unknown" means it has one, but it
// reports no link for the peer or a path outside the known set.
std::string PeerProcBackend::PeerTransportPath(std::string_view peer) {
  if (c_.plugin.links == nullptr) return "";
  auto snaps = c_.plugin.links->LinkSnapshots();
  auto it = snaps.find(std::string(peer));
  if (it == snaps.end()) return "unknown";
  const std::string& p = it->second.path;
  if (p == "direct" || p == "derp" || p == "peer_relay" || p == "unknown") return p;
  return "unknown";
}

// A missing inspector is a successful but unsupported result, which callers can tell from a probe
// that failed.
Result<PeerProcBackend::ProbeResult> PeerProcBackend::ProbePeers(const runtime::Context& ctx,
                                                                 const std::vector<std::string>& peers) {
  if (c_.plugin.links == nullptr) return ProbeResult{};
  auto got = c_.plugin.links->ProbePeers(ctx, peers);
  if (!got) return Fail(got.error());
  return ProbeResult{std::move(*got), true};
}

void PeerProcBackend::ClearP2PSlow(std::string_view peer, std::string_view connection_id) {
  p2p_slow_.Clear(std::string(peer), std::string(connection_id));
}

}  // namespace kivo::engine::peer
