// A stand-in for the engine's peer authority in the session protocol's
// tests. It does the real identity work (hellos, transcripts, proofs,
// proof verification) with its own device key, decides by a table of
// device ids, and records every call, so tests see what the session
// protocol asked of the engine and can check the handshake records it
// leaves behind.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/identity/hello.h"
#include "internal/identity/identity.h"
#include "internal/session/port.h"
#include "plugin/rpc/errors.h"

namespace kivo::session::testing {

// Builds the seed from the low 24 bits of n: all 32 bytes take the low byte, then the first two
// are replaced by the next two bytes. For n = 300 (0x12C) the seed is 01 00 2C 2C and so on. The
// same n gives the same identity each time, so a test can work out a device id without asking the
// device for it.
inline identity::Identity IdentityFor(uint32_t n) {
  std::vector<uint8_t> seed(32, static_cast<uint8_t>(n));
  seed[0] = static_cast<uint8_t>(n >> 8);
  seed[1] = static_cast<uint8_t>(n >> 16);
  return *identity::Identity::FromSeed(seed);
}

// One handshake is a run of calls with the same connection id: IdentityHello opens a record in
// open_, IdentityProve adds the peer's hello and the transcript, CheckPeer verifies against them,
// and HandshakeEnded removes the record. A call whose record is gone gets "not_found". Calls may
// come from several threads, so mu_ guards everything but id_, which does not change after
// construction.
class FakeEngine final : public EnginePort {
 public:
  explicit FakeEngine(identity::Identity id, uint64_t runtime_generation = 1)
      : id_(std::move(id)), gen_(runtime_generation) {}

  std::string DeviceID() const { return id_.DeviceID(); }

  // Decisions by peer device id; "allow" when absent.
  void Decide(const std::string& peer, std::string decision) {
    // CheckPeer looks the decision up when it runs, so a change made here affects later checks and
    // leaves earlier results as they were.
    std::lock_guard<std::mutex> g(mu_);
    decisions_[peer] = std::move(decision);
  }
  void SetTrustRevision(uint64_t rev) {
    std::lock_guard<std::mutex> g(mu_);
    trust_rev_ = rev;
  }
  void SetRuntimeGeneration(uint64_t g) {
    std::lock_guard<std::mutex> l(mu_);
    gen_ = g;
  }
  void FailEvents(bool fail) {
    std::lock_guard<std::mutex> g(mu_);
    fail_events_ = fail;
  }
  // While held, a "connected" event waits in the engine, and with it the
  // publication that sent it.
  void HoldConnected(bool hold) {
    std::lock_guard<std::mutex> g(mu_);
    hold_connected_ = hold;
    // Waiters test the flag again when they wake, so the notification matters only when the hold
    // is lifted; while it is still set they go back to waiting.
    held_cv_.notify_all();
  }
  // The "connected" events waiting now.
  int HeldConnected() {
    std::lock_guard<std::mutex> g(mu_);
    return held_;
  }

  Result<rpc::IdentityHelloResult> IdentityHello(const runtime::Context&, const rpc::IdentityHello& req) override {
    auto binding = encoding::Base64UrlDecode(req.context_binding);
    if (!binding) return Fail(rpc::RpcError("invalid_argument"));
    std::lock_guard<std::mutex> g(mu_);
    // One connection id can have one open handshake; a repeated hello is refused and leaves the
    // existing record untouched.
    if (open_.contains(req.connection_id)) return Fail(rpc::RpcError("conflict"));
    auto h = identity::NewRuntimeHello(id_.Public(), gen_);
    if (!h) return Fail(rpc::RpcError("internal"));
    Hs hs;
    hs.outgoing = req.direction == "outgoing";
    hs.binding = *binding;
    // The encoded bytes are kept because the transcript must cover exactly what was sent to the
    // peer.
    hs.mine = h->Encode();
    hs.versions = h->Versions;
    open_[req.connection_id] = hs;
    hellos_++;
    rpc::IdentityHelloResult res;
    res.hello = encoding::Base64UrlEncode(hs.mine);
    return res;
  }

  Result<rpc::IdentityProveResult> IdentityProve(const runtime::Context&, const rpc::IdentityProve& req) override {
    auto peer = encoding::Base64UrlDecode(req.peer_hello);
    if (!peer) return Fail(rpc::RpcError("invalid_argument"));
    std::lock_guard<std::mutex> g(mu_);
    auto it = open_.find(req.connection_id);
    if (it == open_.end()) return Fail(rpc::RpcError("not_found"));
    auto ph = identity::DecodeHello(*peer);
    if (!ph) {
      // An undecodable hello ends the handshake here, so a later CheckPeer finds no record. Text
      // that is not valid base64 returned earlier and left the record in place.
      open_.erase(it);
      return Fail(rpc::RpcError("invalid_argument"));
    }
    Hs& hs = it->second;
    hs.peer = *ph;
    // The dialling side's hello goes first whichever end is computing. The dialler passes (mine,
    // peer) and the accepting side (peer, mine), which is the same pair of byte strings, so both
    // ends reach the same transcript.
    const auto& first = hs.outgoing ? hs.mine : *peer;
    const auto& second = hs.outgoing ? *peer : hs.mine;
    auto t = identity::Transcript(1, hs.binding, first, second);
    if (!t) return Fail(rpc::RpcError("invalid_argument"));
    hs.transcript = *t;
    const auto sig = id_.Prove(hs.outgoing ? identity::Role::kInitiator : identity::Role::kResponder, *t);
    rpc::IdentityProveResult res;
    res.proof = encoding::Base64UrlEncode(std::span<const uint8_t>(sig.data(), sig.size()));
    return res;
  }

  Result<PeerCheck> CheckPeer(const runtime::Context&, const rpc::CheckPeer& req) override {
    std::lock_guard<std::mutex> g(mu_);
    // Recorded before any test, so Checks() also lists the requests that fail.
    checks_.push_back(req);
    auto it = open_.find(req.connection_id);
    if (it == open_.end()) return Fail(rpc::RpcError("not_found"));
    Hs& hs = it->second;
    auto sig = encoding::Base64UrlDecode(req.peer_proof);
    if (!sig) return Fail(rpc::RpcError("invalid_argument"));
    // The peer signed in the role opposite to this side's; using our own role here would make its
    // genuine proof fail.
    const auto role = hs.outgoing ? identity::Role::kResponder : identity::Role::kInitiator;
    if (!identity::VerifyProof(hs.peer.PK, role, *sig, hs.transcript)) {
      open_.erase(it);
      return Fail(rpc::RpcError("bad_proof"));
    }
    PeerCheck out;
    out.decision.peer_id = identity::DeviceID(hs.peer.PK);
    auto d = decisions_.find(out.decision.peer_id);
    out.decision.decision = d == decisions_.end() ? "allow" : d->second;
    out.decision.trust_revision = rpc::U64{trust_rev_};
    // Picks the highest version both hellos list: {1, 2} against {1, 2, 3} gives 2. With nothing
    // in common it stays at 1.
    uint8_t negotiated = 1;
    for (uint8_t v : hs.versions) {
      for (uint8_t p : hs.peer.Versions) {
        if (v == p) negotiated = std::max(negotiated, v);
      }
    }
    out.runtime_generation = hs.peer.RuntimeGeneration(negotiated);
    // A token is made for "allow" alone. It stays in tokens_ after the handshake record is erased,
    // so TokenOf still answers once the session is running.
    if (out.decision.decision == "allow") {
      out.decision.session_token = cryptoutil::RandHex(32);
      tokens_[req.connection_id] = *out.decision.session_token;
    }
    return out;
  }

  void HandshakeEnded(const std::string& connection_id) override {
    std::lock_guard<std::mutex> g(mu_);
    // Erasing an absent id does nothing, so this may follow a failed proof that already dropped
    // the record.
    open_.erase(connection_id);
    ended_++;
  }

  Status PeerEvent(const runtime::Context&, const rpc::PeerEvent& ev) override {
    std::unique_lock<std::mutex> g(mu_);
    // Recorded before the hold and the failure below, so a test sees an event that is still
    // waiting or is about to be refused.
    events_.push_back(ev);
    if (ev.state == "connected" && hold_connected_) {
      held_++;
      // The wait releases mu_, which lets HoldConnected take it to lift the hold and lets other
      // calls proceed meanwhile.
      held_cv_.wait(g, [&] { return !hold_connected_; });
      held_--;
    }
    // Only "connected" can be refused; a "disconnected" event succeeds even while failures are
    // switched on.
    if (fail_events_ && ev.state == "connected") return Fail(rpc::RpcError("permission_denied"));
    return Ok();
  }

  Status Introduce(const runtime::Context&, const rpc::Introduce& req) override {
    std::lock_guard<std::mutex> g(mu_);
    introductions_.push_back(req);
    return Ok();
  }

  // The session token the engine gave the connection.
  std::string TokenOf(const std::string& connection_id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = tokens_.find(connection_id);
    return it == tokens_.end() ? "" : it->second;
  }
  size_t OpenHandshakes() {
    std::lock_guard<std::mutex> g(mu_);
    return open_.size();
  }
  int Hellos() {
    std::lock_guard<std::mutex> g(mu_);
    return hellos_;
  }
  std::vector<rpc::PeerEvent> Events() {
    std::lock_guard<std::mutex> g(mu_);
    // Returned as a copy made under the lock, so the caller can walk it while new events arrive.
    return events_;
  }
  std::vector<rpc::CheckPeer> Checks() {
    std::lock_guard<std::mutex> g(mu_);
    return checks_;
  }
  std::vector<rpc::Introduce> Introductions() {
    std::lock_guard<std::mutex> g(mu_);
    return introductions_;
  }

 private:
  // What one open handshake carries from call to call. IdentityHello fills all but peer and
  // transcript, which hold their defaults until IdentityProve succeeds.
  struct Hs {
    bool outgoing = false;
    std::vector<uint8_t> binding, mine, versions;
    identity::Hello peer;
    identity::Digest32 transcript{};
  };
  identity::Identity id_;
  std::mutex mu_;
  uint64_t gen_;
  uint64_t trust_rev_ = 1;
  bool fail_events_ = false;
  bool hold_connected_ = false;
  int held_ = 0;
  std::condition_variable held_cv_;
  int hellos_ = 0, ended_ = 0;
  std::map<std::string, std::string> decisions_;
  std::map<std::string, Hs> open_;
  std::map<std::string, std::string> tokens_;
  std::vector<rpc::PeerEvent> events_;
  std::vector<rpc::CheckPeer> checks_;
  std::vector<rpc::Introduce> introductions_;
};

}  // namespace kivo::session::testing
