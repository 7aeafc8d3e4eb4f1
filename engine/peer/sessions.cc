// The peer check and the session registry: a proved handshake becomes an
// allowed session (with a token), a pending device or a rejection; the
// plug-in's connection events keep at most one live session per peer; a
// pushed state without the peer, or with another trust revision, ends its
// sessions.
#include <algorithm>

#include "engine/peer/lan_coordinator.h"
#include "engine/peer/peer_backend.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/store/store.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::peer {

namespace {

Error Code(std::string_view code) { return rpc::RpcError(code); }

// Tokens go through ConstantTimeEqual and not ==, whose running time can depend on where two
// strings first differ.
bool SameToken(std::string_view a, std::string_view b) { return cryptoutil::ConstantTimeEqual(a, b); }

// The nonce's raw bytes become the map key. The iterator pair copies the full length, so a zero
// byte inside the nonce does not cut the key short.
std::string NonceKey(const identity::Hello& h) { return std::string(h.Nonce.begin(), h.Nonce.end()); }

}  // namespace

// The trust revision is the sum of the device's revision and the binding's authorisation revision:
// 3 and 2 give 5, and a step in either gives 6, which no longer matches a session granted at 5.
// Not trusted or not authorised is told by the false flag, not by the 0.
std::pair<uint64_t, bool> PeerProcBackend::TrustRevision(std::string_view peer) {
  auto& roster = c_.host->DB().devices();
  auto d = roster.Device(peer);
  if (!d || d->Trust != "trusted") return {0, false};
  auto b = roster.InstanceBinding(peer, c_.id);
  if (!b || b->State != "authorized") return {0, false};
  return {static_cast<uint64_t>(d->Revision) + static_cast<uint64_t>(b->AuthRevision), true};
}

// A missing binding, like an empty stored direction, reads as bidirectional. The answer says
// nothing about trust: an unknown peer gets it too, so admission has to rest on TrustRevision.
PeerProcBackend::Directions PeerProcBackend::BindingPolicy(std::string_view peer) {
  const auto dir = [](const std::string& d) { return d.empty() ? std::string("bidirectional") : d; };
  auto b = c_.host->DB().devices().InstanceBinding(peer, c_.id);
  if (!b) return Directions{"bidirectional", "bidirectional", "bidirectional"};
  return Directions{dir(b->Policy.Text), dir(b->Policy.Images), dir(b->Policy.Files)};
}

// Gives the address to record for the peer, or an empty string when it cannot be tied to that
// peer. An empty result does not fail the check; it merely means that RecordPeer is handed no
// address.
std::string PeerProcBackend::verifiedAddress(const rpc::CheckPeer& req, bool outgoing) {
  if (req.hello.address.empty() || c_.plugin.node_keys == nullptr) return {};
  auto named = c_.plugin.node_keys->NodeKeyOf(req.hello.address);
  if (!named || named->size() != 32) return {};
  if (!outgoing) {
    // An accepted peer's own address, as it announced it inside this
    // connection: the handshake bound the connection to this device's key
    // and the peer proved its identity over it, so the claim is that
    // peer's. It is dialled only once the device is trusted, and every
    // dial checks that the one answering is this device again. Without it
    // the side that was dialled could never reach the other again.
    return req.hello.address;
  }
  // On a connection this side dialled, the node key that arrived must equal the one the address
  // names. An address naming node A while node B answered is dropped, so A's address is not
  // recorded for the device behind B.
  if (!req.remote_node_key) return {};
  auto arrived = encoding::Base64UrlDecode(*req.remote_node_key);
  if (!arrived || arrived->size() != 32) return {};
  if (!cryptoutil::ConstantTimeEqual(*arrived, *named)) return {};
  return req.hello.address;
}

Result<rpc::PeerDecision> PeerProcBackend::CheckPeer(const runtime::Context&, const rpc::CheckPeer& req) {
  auto got = check(req);
  if (!got) return Fail(got.error());
  return std::move(got->decision);
}

Result<plugin::PeerDecisionWithRuntime> PeerProcBackend::CheckPeerWithRuntime(const runtime::Context&,
                                                                               const rpc::CheckPeer& req) {
  return check(req);
}

// Proofs that cannot be decoded fail before the handshake is touched. Once it has been taken out
// of the table, every refusal costs the peer a new handshake. The order matters from there: the
// signature is verified before the nonce is stored, and both come before the store records the
// device.
Result<plugin::PeerDecisionWithRuntime> PeerProcBackend::check(const rpc::CheckPeer& req) {
  auto proof = encoding::Base64UrlDecode(req.peer_proof);
  if (!proof) return Fail(Code("invalid_argument"));
  std::optional<encoding::Bytes> pair;
  if (req.peer_pair_proof) {
    auto p = encoding::Base64UrlDecode(*req.peer_pair_proof);
    if (!p) return Fail(Code("invalid_argument"));
    pair = std::move(*p);
  }
  Handshake h;
  std::string attempt_id;
  {
    base::MutexLock l(am_);
    auto live = liveLocked(req.connection_id, now());
    if (!live) return Fail(live.error());
    // An unproved handshake is refused but stays in the table, so IdentityProve can still follow
    // on the same connection and the check can be repeated.
    if (!(*live)->proved) return Fail(Code("invalid_state"));
    // The drop removes the table entry, so its content is moved out first. The rest of the check
    // works on this local copy, which leaves am_ free during the signature check and the store
    // writes.
    h = std::move(**live);
    // A proved handshake is consumed now, whatever the answer.
    dropHandshakeLocked(req.connection_id);
  }
  if (req.direction != h.dir) return Fail(Code("binding_mismatch"));
  // The attempt must agree both ways: a handshake begun for an attempt has to name that same
  // attempt, and one begun without must not name any.
  if (!h.attempt.empty()) {
    if (!req.attempt_id || !SameToken(*req.attempt_id, h.attempt)) return Fail(Code("binding_mismatch"));
  } else if (req.attempt_id) {
    return Fail(Code("binding_mismatch"));
  }
  const bool outgoing = h.dir == "outgoing";
  // The peer's role is the opposite of ours: on a connection this side dialled it answered, so its
  // proof is checked as the responder's.
  const auto peer_role = outgoing ? identity::Role::kResponder : identity::Role::kInitiator;
  if (!identity::VerifyProof(h.peer.PK, peer_role, *proof, h.t)) return Fail(Code("bad_proof"));
  uint64_t peer_gen = 0;
  // A version 2 hello must carry a runtime generation. Refusing 0 here lets peer_gen == 0 mean
  // "not version 2" further down, where the generation comparisons skip it.
  if (h.version == 2) {
    peer_gen = h.peer.RuntimeGeneration(2);
    if (peer_gen == 0) return Fail(Code("bad_proof"));
  }
  const std::string peer_id = identity::DeviceID(h.peer.PK);
  {
    base::MutexLock l(am_);
    sweepLocked(now());
    auto it = peer_runtime_generations_.find(peer_id);
    // With 6 remembered for the peer, a hello with 4 is refused while 6 and 7 pass. This check
    // does not raise the remembered number; PeerEvent does that once a session really connects.
    if (peer_gen != 0 && it != peer_runtime_generations_.end() && it->second != 0 && peer_gen < it->second) {
      return Fail(Code("invalid_state"));
    }
    // The nonce counts from here, once its proof verified: a flood of
    // proofs that fail cannot fill the table and lock genuine peers out.
    const std::string nonce = NonceKey(h.peer);
    if (nonces_.contains(nonce)) return Fail(Code("replay"));
    if (nonces_.size() >= kMaxNonces) return Fail(Code("resource_exhausted"));
    nonces_.emplace(nonce, now());
  }
  // If this side's runtime generation moved since the handshake began, the handshake belongs to an
  // earlier run and is refused. A recorded 0 means there is nothing to compare.
  if (h.local_runtime_generation != 0 && c_.host->RuntimeGeneration().generation != h.local_runtime_generation) {
    return Fail(Code("invalid_state"));
  }
  PairMethod pair_method = PairMethod::none;
  if (pair) {
    // A pair proof can match only on an incoming connection and with 32 bytes. One that is present
    // but matches nothing fails the check, rather than letting the peer go on as if it had sent
    // none.
    if (!outgoing && pair->size() == 32) pair_method = c_.host->PairUsedBy(c_.id, *pair, h.t);
    if (pair_method == PairMethod::none) return Fail(Code("bad_pair_proof"));
  }
  auto& roster = c_.host->DB().devices();
  // Read before RecordPeer, because recording can move a revoked device back to waiting;
  // afterwards the old state could no longer be seen and the refresh below would not be asked for.
  bool was_revoked = false;
  if (auto d = roster.Device(peer_id)) was_revoked = d->Trust == "revoked";
  auto rec = c_.host->RecordPeer(c_.id, h.peer.PK, req.hello.name, verifiedAddress(req, outgoing), pair_method);
  if (!rec) {
    // A full waiting list is an answer, not an error: the caller gets a "reject" decision with
    // trust revision 0 and no token. Other recording failures come back as errors.
    if (rec.error().Is(store::kTooManyPending)) {
      rpc::PeerDecision d;
      d.peer_id = peer_id;
      d.decision = "reject";
      d.trust_revision.v = 0;
      return plugin::PeerDecisionWithRuntime{std::move(d), 0};
    }
    if (rec.error().Is(store::kDeviceKeyConflict)) return Fail(Code("identity_mismatch"));
    return Fail(Code("internal"));
  }
  if (was_revoked && c_.refresh) c_.refresh();
  // The records as the recording left them, with their revisions.
  auto dev = roster.Device(peer_id);
  auto bnd = roster.InstanceBinding(peer_id, c_.id);
  if (!dev || !bnd) return Fail(Code("internal"));
  // This must stay the same sum as in TrustRevision. PeerEvent and authorizedLocked compare that
  // function's result with the value stored here, and a different formula would refuse every
  // session.
  const uint64_t trust_rev = static_cast<uint64_t>(dev->Revision) + static_cast<uint64_t>(bnd->AuthRevision);
  rpc::PeerDecision d;
  d.peer_id = peer_id;
  d.trust_revision.v = trust_rev;
  // Trust in the device and authorisation of the binding are both needed. A pending answer creates
  // no session, and the handshake is already used up, so after approval the peer has to go through
  // a new one.
  if (dev->Trust != "trusted" || bnd->State != "authorized") {
    d.decision = "pending";
    return plugin::PeerDecisionWithRuntime{std::move(d), 0};
  }
  std::string token = cryptoutil::RandHex(32);
  // The generations are read before am_ is taken, as in PeerEvent. If the network changes right
  // after this read, the session keeps the old number and PeerEvent refuses its connected event.
  const uint64_t gen = c_.host->NetworkGeneration();
  const uint64_t local_now = h.local_runtime_generation != 0 ? c_.host->RuntimeGeneration().generation : 0;
  {
    base::MutexLock l(am_);
    sweepLocked(now());
    auto it = peer_runtime_generations_.find(peer_id);
    // Checked a second time because am_ was free during the store work: another connection of the
    // same peer may have come up meanwhile with a higher generation.
    if (peer_gen != 0 && it != peer_runtime_generations_.end() && it->second != 0 && peer_gen < it->second) {
      return Fail(Code("invalid_state"));
    }
    if (h.local_runtime_generation != 0 && local_now != h.local_runtime_generation) return Fail(Code("invalid_state"));
    // The limit counts table entries, so sessions that never connected and ended ones that have
    // not been swept yet take up places too.
    if (sess_.size() >= kMaxSessions) return Fail(Code("resource_exhausted"));
    Sess s;
    s.conn = req.connection_id;
    s.peer_id = peer_id;
    s.binding_id = bnd->ID;
    s.binding_auth_rev = bnd->AuthRevision;
    s.token = token;
    s.outgoing = outgoing;
    s.trust_rev = trust_rev;
    s.gen = gen;
    s.local_runtime_generation = h.local_runtime_generation;
    s.peer_runtime_generation = peer_gen;
    sess_[req.connection_id] = std::move(s);
  }
  d.decision = "allow";
  d.session_token = std::move(token);
  return plugin::PeerDecisionWithRuntime{std::move(d), peer_gen};
}

// The decision is made under am_; store stamps, LAN notice and DeviceChanged calls follow after
// its release. The lambda lets a refusal return early while the peers collected in lost are still
// stamped and announced below.
Status PeerProcBackend::PeerEvent(const rpc::PeerEvent& ev) {
  const uint64_t net_gen = c_.host->NetworkGeneration();
  const uint64_t local_gen = c_.host->RuntimeGeneration().generation;
  bool mark_changed = false, became_connected = false;
  std::string peer, binding;
  std::vector<std::string> lost;  // peers of sessions that lost the connected mark on a refusal or a duplicate
  Status out = Ok();
  {
    base::MutexLock l(am_);
    const auto t = now();
    sweepLocked(t);
    out = [&]() -> Status {
      am_.AssertHeld();
      auto it = sess_.find(ev.connection_id);
      if (it == sess_.end()) return Fail(Code("not_found"));
      Sess& s = it->second;
      if (!SameToken(ev.session_token, s.token)) return Fail(Code("permission_denied"));
      // After sequence 3 "connected", a late 2 is acknowledged without effect, a repeated 3
      // "connected" is fine, and 3 "disconnected" is a conflict, because one number cannot stand
      // for two states.
      if (ev.sequence.v < s.seq) return Ok();
      if (ev.sequence.v == s.seq) return ev.state == s.state ? Status(Ok()) : Fail(Code("conflict"));
      peer = s.peer_id;
      binding = s.binding_id;
      // A disconnect is taken before the trust and generation checks, so a session can still be
      // closed after its trust is gone. An earlier end time is kept, and mark_changed is set only
      // if the session was live, so one that never connected stamps and announces nothing.
      if (ev.state == "disconnected") {
        s.seq = ev.sequence.v;
        s.state = ev.state;
        if (!s.ended) s.ended = t;
        mark_changed = s.connected;
        s.connected = false;
        return Ok();
      }
      // An end is final: no later sequence brings the session back, and the peer needs a new
      // handshake.
      if (s.ended) return Fail(Code("invalid_state"));
      // Ends the session and returns the refusal in one step. A repeated "connected" with a newer
      // number runs through these checks again, so a live session can end here too; its peer then
      // goes into lost.
      const auto end = [&](std::string_view code) -> Status {
        s.ended = t;
        if (s.connected) lost.push_back(s.peer_id);
        s.connected = false;
        return Fail(Code(code));
      };
      // One short store read, made under am_ so that no prune slips
      // between the check and the mark.
      auto [trust, ok] = TrustRevision(s.peer_id);
      // The exact revision is compared, not just the flag: a session granted at 5 ends when the
      // sum is now 6, even if the device is trusted.
      if (!ok || trust != s.trust_rev) return end("permission_denied");
      if (s.gen != net_gen) return end("invalid_state");
      if (s.local_runtime_generation != 0 && s.local_runtime_generation != local_gen) return end("invalid_state");
      auto known = peer_runtime_generations_.find(s.peer_id);
      const uint64_t remembered = known == peer_runtime_generations_.end() ? 0 : known->second;
      if (s.peer_runtime_generation != 0 && remembered != 0 && s.peer_runtime_generation < remembered) {
        return end("invalid_state");
      }
      // Duplicates: the higher peer runtime generation wins; on equal ones
      // the connection dialled by the device with the smaller id (and of
      // two dialled by one device, the older one).
      const std::string self = c_.host->Identity().DeviceID();
      const auto dialler = [&](const Sess& x) -> const std::string& { return x.outgoing ? self : x.peer_id; };
      for (auto& [conn, o] : sess_) {
        if (conn == s.conn || o.peer_id != s.peer_id || !o.connected) continue;
        bool this_loses = false;
        // Generations decide only when both are known and differ. If one is 0 or they are equal,
        // the dialler rule below applies.
        if (o.peer_runtime_generation != 0 && s.peer_runtime_generation != 0 &&
            o.peer_runtime_generation != s.peer_runtime_generation) {
          this_loses = s.peer_runtime_generation < o.peer_runtime_generation;
        } else {
          // The smaller dialler id stays. With our id "a1" and the peer's "b2", a live session
          // dialled by the peer gives way to ours, since "b2" <= "a1" is false. Two sessions with
          // the same dialler compare equal, and the <= keeps the one already live.
          this_loses = dialler(o) <= dialler(s);
        }
        if (this_loses) return end("conflict");
        o.connected = false;
        o.ended = t;
        lost.push_back(o.peer_id);
      }
      // A repeated "connected" on a live session leaves this false, so nothing is stamped or
      // announced again, but NoteSessionUp and the LAN notice still run.
      mark_changed = !s.connected;
      became_connected = true;
      // Sequence and state move on only after the checks have passed; a refused connect leaves the
      // old values in place.
      s.seq = ev.sequence.v;
      s.state = ev.state;
      s.connected = true;
      s.was_connected = true;
      // When the remembered generation rises, say from 5 to 6, the peer's sessions at 5 that never
      // connected end as well. Sessions without a generation are left alone, as there is nothing
      // to compare.
      if (remembered < s.peer_runtime_generation) {
        peer_runtime_generations_[s.peer_id] = s.peer_runtime_generation;
        for (auto& [conn, o] : sess_) {
          if (o.peer_id != s.peer_id || o.ended || o.peer_runtime_generation == 0 ||
              o.peer_runtime_generation >= s.peer_runtime_generation) {
            continue;
          }
          o.ended = t;
          if (o.connected) lost.push_back(o.peer_id);
          o.connected = false;
        }
      }
      return Ok();
    }();
  }
  if (mark_changed) {
    if (became_connected) {
      (void)c_.host->DB().devices().ReportBinding(binding, c_.host->Clock().NowMs(), "");
    } else {
      lost.push_back(peer);
    }
  }
  // Stamping comes before the newly connected peer joins the list: ReportBinding above has already
  // stamped it, and it is added only to be announced.
  noteLastContact(lost);
  if (mark_changed && became_connected) lost.push_back(peer);
  if (became_connected) {
    NoteSessionUp();
    if (lan_) lan_->SessionUp(peer);
  }
  announce(lost);
  return out;
}

// The same peer can be listed twice, as when its new session displaces its old one. Sorting first
// puts equal ids side by side for std::unique, so the host hears of each peer once.
void PeerProcBackend::announce(const std::vector<std::string>& peers) {
  std::vector<std::string> once = peers;
  std::sort(once.begin(), once.end());
  once.erase(std::unique(once.begin(), once.end()), once.end());
  for (const auto& p : once) c_.host->DeviceChanged(p);
}

// Stamps the present time as the last contact of peers whose live session ended. The clock is read
// once, so peers lost together get the same time.
void PeerProcBackend::noteLastContact(const std::vector<std::string>& peers) {
  if (peers.empty()) return;
  auto& roster = c_.host->DB().devices();
  const int64_t at = c_.host->Clock().NowMs();
  std::vector<std::string> once = peers;
  std::sort(once.begin(), once.end());
  once.erase(std::unique(once.begin(), once.end()), once.end());
  for (const auto& p : once) {
    // A device removed meanwhile has no binding left to stamp; the error
    // the path carries stays as it was.
    auto b = roster.InstanceBinding(p, c_.id);
    if (b) (void)roster.ReportBinding(b->ID, at, b->LastError);
  }
}

// A session survives if the accepted state lists its peer with the very revision it was granted
// at. A state without a peer list counts as an empty one and ends all sessions.
void PeerProcBackend::PruneSessions(const rpc::SyncState& accepted) {
  std::map<std::string, uint64_t, std::less<>> want;
  if (accepted.peers) {
    for (const auto& p : *accepted.peers) want[p.id] = p.trust_revision.v;
  }
  std::vector<std::string> lost;
  {
    base::MutexLock l(am_);
    const auto t = now();
    // The remembered generation of a peer that left the state is forgotten, so if it is added
    // again later its numbers start afresh. A peer that is still listed keeps its number, even
    // with another revision.
    std::erase_if(peer_runtime_generations_, [&](const auto& kv) { return !want.contains(kv.first); });
    for (auto& [conn, s] : sess_) {
      if (s.ended) continue;
      auto it = want.find(s.peer_id);
      if (it != want.end() && it->second == s.trust_rev) continue;
      s.ended = t;
      if (s.connected) lost.push_back(s.peer_id);
      s.connected = false;
    }
  }
  noteLastContact(lost);
  announce(lost);
}

// Without the plug-in process no connection is left, so sessions end and half-done handshakes go.
// Used nonces and remembered generations stay, so an old hello remains a replay for the next
// process.
void PeerProcBackend::ProcessEnded() {
  std::vector<std::string> lost;
  {
    base::MutexLock l(am_);
    const auto t = now();
    for (auto& [conn, s] : sess_) {
      if (!s.ended) s.ended = t;
      if (s.connected) lost.push_back(s.peer_id);
      s.connected = false;
    }
    hs_.clear();
  }
  noteLastContact(lost);
  announce(lost);
}

// Reports the mark that the last event left, without a sweep or a look at trust. Sessions are
// keyed by connection, hence the walk through the table.
bool PeerProcBackend::Connected(std::string_view peer) {
  base::MutexLock l(am_);
  for (const auto& [conn, s] : sess_)
    if (s.peer_id == peer && s.connected) return true;
  return false;
}

// The caller must hold am_, and the returned pointer points into sess_, so it may be used only
// while the lock is held. Introduce copies the peer id out for that reason.
Result<PeerProcBackend::Sess*> PeerProcBackend::authorizedLocked(std::string_view conn, std::string_view token) {
  sweepLocked(now());
  auto it = sess_.find(conn);
  if (it == sess_.end()) return Fail(Code("not_found"));
  if (!SameToken(token, it->second.token)) return Fail(Code("permission_denied"));
  auto [trust, ok] = TrustRevision(it->second.peer_id);
  // Unlike PeerEvent, a trust mismatch here refuses the call but leaves the session's state as it
  // is.
  if (!ok || trust != it->second.trust_rev) return Fail(Code("permission_denied"));
  if (!it->second.connected || it->second.ended) return Fail(Code("invalid_state"));
  return &it->second;
}

// Has no result, so a report that fails a check is dropped silently. The session must be live,
// with the right token and current generations.
void PeerProcBackend::ReportPeerDeviceInfo(std::string_view connection_id, std::string_view token,
                                           const DeviceInfo& info) {
  if (!c_.host->DeviceCallsAdmitted()) return;
  const DeviceInfo normal = NormalizeDeviceInfo(info);
  if (!c_.host->RuntimeGeneration().net_up) return;
  const uint64_t net_gen = c_.host->NetworkGeneration();
  const uint64_t local_gen = c_.host->RuntimeGeneration().generation;
  std::string peer, binding;
  uint64_t trust = 0;
  {
    base::MutexLock l(am_);
    sweepLocked(now());
    auto it = sess_.find(connection_id);
    if (it == sess_.end()) return;
    const Sess& s = it->second;
    if (!SameToken(token, s.token) || !s.connected || s.ended || s.gen != net_gen) return;
    if (s.local_runtime_generation != 0 && s.local_runtime_generation != local_gen) return;
    auto known = peer_runtime_generations_.find(s.peer_id);
    if (known != peer_runtime_generations_.end() && known->second != 0 && s.peer_runtime_generation != 0 &&
        s.peer_runtime_generation < known->second) {
      return;
    }
    // Copied out because s refers into sess_ and must not be used once am_ is released.
    peer = s.peer_id;
    binding = s.binding_id;
    trust = s.trust_rev;
  }
  // The store checks the trust revision itself, so a revocation between
  // the check above and this write leaves the device as it was.
  auto changed = c_.host->DB().devices().SetDeviceInfo(peer, binding, trust, normal.kind, normal.os);
  // The host is told only when the write succeeded and really changed something, so a repeated
  // identical report causes no announcement.
  if (changed && *changed) c_.host->DeviceChanged(peer);
}

// Validate comes first because the candidates are dereferenced below without another check. The
// introducer is taken from the session, not from the request, so a peer can introduce others only
// in its own name.
Status PeerProcBackend::Introduce(const rpc::Introduce& req) {
  if (auto v = req.Validate(); !v) return Fail(Code("invalid_argument"));
  std::string introducer;
  {
    base::MutexLock l(am_);
    auto s = authorizedLocked(req.connection_id, req.session_token);
    if (!s) return Fail(s.error());
    introducer = (*s)->peer_id;
  }
  // Without a callback the introduction is acknowledged and dropped, but the session checks above
  // have still been made.
  if (!c_.introduce) return Ok();
  if (auto s = c_.introduce(introducer, c_.id, *req.candidates); !s) return Fail(Code("internal"));
  return Ok();
}

// Returns a copy that stays usable after the lock is gone. There is no sweep here, so an ended
// session can still be seen until another call clears it out.
std::optional<PeerProcBackend::SessionView> PeerProcBackend::Session(std::string_view connection_id) {
  base::MutexLock l(am_);
  auto it = sess_.find(connection_id);
  if (it == sess_.end()) return std::nullopt;
  const Sess& s = it->second;
  return SessionView{s.peer_id, s.connected, s.ended.has_value(), s.outgoing, s.trust_rev, s.gen,
                     s.peer_runtime_generation};
}

// ---- the handle the plug-in holds ----

namespace {

// The plug-in may hold this handle longer than the backend lives, so it keeps a weak pointer. Each
// call takes a strong one for its own duration; when the backend is gone, calls with a result
// answer "unavailable" and the two end notices do nothing.
class AuthorityHandle final : public plugin::PeerAuthority,
                              public plugin::PeerRuntimeAuthority,
                              public plugin::PeerHandshakeTracker,
                              public plugin::ProcessEndAware {
 public:
  explicit AuthorityHandle(std::weak_ptr<PeerProcBackend> b) : b_(std::move(b)) {}
  Result<rpc::PeerDecision> CheckPeer(const plugin::Context& ctx, const rpc::CheckPeer& req) override {
    auto b = b_.lock();
    if (!b) return Fail(Code("unavailable"));
    return b->CheckPeer(ctx, req);
  }
  Result<rpc::IdentityHelloResult> IdentityHello(const plugin::Context&, const rpc::IdentityHello& req) override {
    auto b = b_.lock();
    if (!b) return Fail(Code("unavailable"));
    return b->IdentityHello(req);
  }
  Result<rpc::IdentityProveResult> IdentityProve(const plugin::Context&, const rpc::IdentityProve& req) override {
    auto b = b_.lock();
    if (!b) return Fail(Code("unavailable"));
    return b->IdentityProve(req);
  }
  Status Introduce(const plugin::Context&, const rpc::Introduce& req) override {
    auto b = b_.lock();
    if (!b) return Fail(Code("unavailable"));
    return b->Introduce(req);
  }
  Status PeerEvent(const plugin::Context&, const rpc::PeerEvent& ev) override {
    auto b = b_.lock();
    if (!b) return Fail(Code("unavailable"));
    return b->PeerEvent(ev);
  }
  Result<plugin::PeerDecisionWithRuntime> CheckPeerWithRuntime(const plugin::Context& ctx,
                                                               const rpc::CheckPeer& req) override {
    auto b = b_.lock();
    if (!b) return Fail(Code("unavailable"));
    return b->CheckPeerWithRuntime(ctx, req);
  }
  Result<rpc::IdentityHelloResult> IdentityHelloWithRuntime(const plugin::Context&,
                                                            const rpc::IdentityHello& req) override {
    auto b = b_.lock();
    if (!b) return Fail(Code("unavailable"));
    return b->IdentityHelloWithRuntime(req);
  }
  void HandshakeEnded(const std::string& connection_id) override {
    if (auto b = b_.lock()) b->HandshakeEnded(connection_id);
  }
  void ProcessEnded() override {
    if (auto b = b_.lock()) b->ProcessEnded();
  }

 private:
  std::weak_ptr<PeerProcBackend> b_;
};

// The receive side (opening and streaming received clips into history)
// is not built yet: every receive is refused as unavailable, so a peer's
// clip is never taken in without the engine's admission.
class UnavailableReceiver final : public plugin::PeerReceiver {
 public:
  Result<rpc::ReceiveGrant> OpenReceive(const plugin::Context&, const rpc::ReceiveOpen&) override {
    return Fail(Code("unavailable"));
  }
  Result<std::string> Receive(const plugin::Context&, const std::string&, plugin::ReceiveParts&) override {
    return Fail(Code("unavailable"));
  }
};

}  // namespace

std::shared_ptr<plugin::PeerReceiver> NewUnavailableReceiver() { return std::make_shared<UnavailableReceiver>(); }

// Returned as the base interface; the handle's other interfaces are reached by dynamic_cast on the
// same object.
std::shared_ptr<plugin::PeerAuthority> NewAuthorityHandle(const std::shared_ptr<PeerProcBackend>& b) {
  return std::make_shared<AuthorityHandle>(b);
}

}  // namespace kivo::engine::peer
