// Peer authentication: this side's hellos and proofs, and the tables that
// bound what a flood of connections can hold (16 attempts, 8 handshakes,
// 4096 nonces), each swept by age at every entry.
#include <algorithm>

#include "engine/peer/peer_backend.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::peer {

namespace {

Error Code(std::string_view code) { return rpc::RpcError(code); }

// The raw nonce bytes serve as the key. The string is built from a range, so a zero byte inside
// the nonce does not cut it short.
std::string NonceKey(const identity::Hello& h) { return std::string(h.Nonce.begin(), h.Nonce.end()); }

}  // namespace

// Needs am_. An entry whose age is exactly its limit stays until the next moment. Sessions go only
// after they have ended, however old they are. A handshake that ages out leaves its attempt
// behind, still claimed, until the attempt's own expiry. Erasing makes pointers to the erased
// entries invalid, so the sweep has to come before any lookup whose result is kept.
void PeerProcBackend::sweepLocked(runtime::TimePoint now) {
  std::erase_if(hs_, [&](const auto& kv) { return now - kv.second.started > kHandshakeTTL; });
  std::erase_if(att_, [&](const auto& kv) { return kv.second.expires < now; });
  std::erase_if(sess_, [&](const auto& kv) { return kv.second.ended && now - *kv.second.ended > kEndedSessionTTL; });
  std::erase_if(nonces_, [&](const auto& kv) { return now - kv.second > kNonceTTL; });
}

// The pointer is good only while am_ is held and the entry is not erased. Sweeping first makes an
// expired handshake "not_found".
Result<PeerProcBackend::Handshake*> PeerProcBackend::liveLocked(std::string_view conn, runtime::TimePoint now) {
  sweepLocked(now);
  auto it = hs_.find(conn);
  if (it == hs_.end()) return Fail(Code("not_found"));
  return &it->second;
}

// Takes the claimed attempt along with the handshake, unlike HandshakeEnded, which leaves it to
// its dialler.
void PeerProcBackend::dropHandshakeLocked(std::string_view conn) {
  auto it = hs_.find(conn);
  if (it == hs_.end()) return;
  if (!it->second.attempt.empty()) att_.erase(it->second.attempt);
  hs_.erase(it);
}

// An empty expected admits whichever device answers, and an empty secret means that no pair proof
// will be made. The caller gives the place back with EndAttempt; otherwise it is held until the
// attempt expires.
Result<std::string> PeerProcBackend::NewAttempt(std::string_view address, std::string_view expected,
                                                std::span<const uint8_t> secret) {
  const auto t = now();
  base::MutexLock l(am_);
  sweepLocked(t);
  if (att_.size() >= kMaxAttempts) return Fail(Code("resource_exhausted"));
  Attempt a;
  a.id = cryptoutil::RandHex(32);
  a.address = std::string(address);
  a.expected = std::string(expected);
  a.tok.assign(secret.begin(), secret.end());
  a.expires = t + kAttemptTTL;
  // Copied before the move, which may empty a.id; the id is needed afterwards as the key and as
  // the result.
  std::string id = a.id;
  att_.emplace(id, std::move(a));
  return id;
}

void PeerProcBackend::EndAttempt(std::string_view id) {
  base::MutexLock l(am_);
  att_.erase(std::string(id));
}

Result<rpc::IdentityHelloResult> PeerProcBackend::IdentityHello(const rpc::IdentityHello& req) {
  return hello(req, 0);
}

Result<rpc::IdentityHelloResult> PeerProcBackend::IdentityHelloWithRuntime(const rpc::IdentityHello& req) {
  // A plug-in without runtime generations gets the plain hello with generation 0, and the run is
  // not looked at.
  if (!supports_runtime_generation_) return hello(req, 0);
  // Read under the engine lock, which is released before am_ is taken.
  const auto run = c_.host->RuntimeGeneration();
  if (!run.net_up) return Fail(Code("unavailable"));
  return hello(req, run.generation);
}

Result<rpc::IdentityHelloResult> PeerProcBackend::hello(const rpc::IdentityHello& req, uint64_t generation) {
  auto binding = encoding::Base64UrlDecode(req.context_binding);
  if (!binding) return Fail(Code("invalid_argument"));
  const auto t = now();
  base::MutexLock l(am_);
  sweepLocked(t);
  // A connection id stays taken after its handshake has become a session, and even after that
  // session has ended, until the sweep removes it.
  if (hs_.contains(req.connection_id) || sess_.contains(req.connection_id)) return Fail(Code("conflict"));
  if (hs_.size() >= kMaxHandshakes) return Fail(Code("resource_exhausted"));
  Attempt* claimed = nullptr;
  if (req.attempt_id) {
    auto it = att_.find(*req.attempt_id);
    if (it == att_.end()) return Fail(Code("not_found"));
    if (req.direction != "outgoing") return Fail(Code("invalid_argument"));
    if (!it->second.conn.empty()) return Fail(Code("conflict"));
    claimed = &it->second;
  }
  auto mine = identity::NewRuntimeHello(c_.host->Identity().Public(), generation);
  if (!mine) return Fail(Code("internal"));
  // The attempt is claimed only now, after the last step that can fail, so a refused hello leaves
  // it free for another connection. The pointer is still good because att_ has not been changed
  // since the lookup.
  if (claimed != nullptr) claimed->conn = req.connection_id;
  Handshake h;
  h.conn = req.connection_id;
  h.dir = req.direction;
  h.attempt = claimed != nullptr ? claimed->id : std::string();
  h.binding = std::move(*binding);
  h.mine = *mine;
  h.mine_enc = mine->Encode();
  h.started = t;
  h.local_runtime_generation = generation;
  rpc::IdentityHelloResult out{encoding::Base64UrlEncode(h.mine_enc)};
  hs_.emplace(req.connection_id, std::move(h));
  return out;
}

// Undecodable text and a second prove are refused without touching the handshake, so neither can
// end one that is in progress.
Result<rpc::IdentityProveResult> PeerProcBackend::IdentityProve(const rpc::IdentityProve& req) {
  auto peer_enc = encoding::Base64UrlDecode(req.peer_hello);
  if (!peer_enc) return Fail(Code("invalid_argument"));
  const auto t = now();
  base::MutexLock l(am_);
  auto live = liveLocked(req.connection_id, t);
  if (!live) return Fail(live.error());
  Handshake& h = **live;
  if (h.proved) return Fail(Code("conflict"));
  // From here on every refusal ends the handshake and its attempt.
  const auto refuse = [&](std::string_view code) {
    // Tells the lock analysis that am_ is held, which it does not carry into a lambda. The drop
    // erases the entry behind h, so h must not be used after a refusal.
    am_.AssertHeld();
    dropHandshakeLocked(req.connection_id);
    return Fail(Code(code));
  };
  if (peer_enc->empty() || peer_enc->size() > identity::kMaxEncodedHello) return refuse("invalid_argument");
  auto peer = identity::DecodeHello(*peer_enc);
  if (!peer) return refuse("invalid_argument");
  // Picks the highest version both sides list: 1 and 2 against 1 and 2 gives 2, while a peer with
  // only 3 leaves 0, the mark for no match.
  uint8_t version = 0;
  for (uint8_t v : h.mine.Versions)
    if (std::find(peer->Versions.begin(), peer->Versions.end(), v) != peer->Versions.end()) version = std::max(version, v);
  if (version == 0) return refuse("protocol_mismatch");
  const auto own_key = c_.host->Identity().Public();
  if (peer->PK == own_key) return refuse("identity_mismatch");
  // Two cases count as replay: a nonce whose proof has already verified, and our own nonce sent
  // back to us under another key.
  if (nonces_.contains(NonceKey(*peer)) || peer->Nonce == h.mine.Nonce) return refuse("replay");
  const Attempt* attempt = nullptr;
  if (!h.attempt.empty()) {
    if (auto it = att_.find(h.attempt); it != att_.end()) attempt = &it->second;
  }
  if (attempt != nullptr && !attempt->expected.empty() && identity::DeviceID(peer->PK) != attempt->expected) {
    return refuse("identity_mismatch");
  }
  if (nonces_.size() >= kMaxNonces) return refuse("resource_exhausted");
  const bool outgoing = h.dir == "outgoing";
  // The dialling side's hello goes first on both ends, so the two devices build the same
  // transcript although each calls a different hello its own.
  const auto& first = outgoing ? h.mine_enc : *peer_enc;
  const auto& second = outgoing ? *peer_enc : h.mine_enc;
  // The transcript carries version byte 1 whatever was negotiated.
  auto tr = identity::Transcript(1, h.binding, first, second);
  if (!tr) return refuse("invalid_argument");
  // The peer's nonce is remembered only once its proof verifies (in the
  // check): a proof that never verifies must not use up the nonce table.
  h.peer = std::move(*peer);
  h.version = version;
  h.t = *tr;
  h.proved = true;
  // The role is this side's own, so the peer verifies with the opposite of the role it signs with.
  const auto sig = c_.host->Identity().Prove(outgoing ? identity::Role::kInitiator : identity::Role::kResponder, h.t);
  rpc::IdentityProveResult out;
  out.proof = encoding::Base64UrlEncode(sig);
  if (outgoing && attempt != nullptr && !attempt->tok.empty()) {
    out.pair_proof = encoding::Base64UrlEncode(identity::PairProof(attempt->tok, h.t));
  }
  return out;
}

void PeerProcBackend::HandshakeEnded(std::string_view connection_id) {
  base::MutexLock l(am_);
  auto it = hs_.find(connection_id);
  if (it == hs_.end()) return;
  // The attempt stays claimed: its dialler ends it when the dial returns.
  hs_.erase(it);
}

PeerProcBackend::Counts PeerProcBackend::TableCounts() {
  base::MutexLock l(am_);
  sweepLocked(now());
  return Counts{att_.size(), hs_.size(), nonces_.size(), sess_.size()};
}

}  // namespace kivo::engine::peer
