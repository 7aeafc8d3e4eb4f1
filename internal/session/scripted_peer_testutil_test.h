// A scripted peer for protocol tests: one end of a loopback connection
// driven message by message with the wire and identity libraries, so a test
// can speak the handshake correctly, out of order, with another version, or
// not at all.
#pragma once

#include <string>
#include <vector>

#include "internal/identity/hello.h"
#include "internal/identity/identity.h"
#include "internal/session/body_deadline.h"
#include "internal/wire/conn.h"
#include "internal/wire/records.h"

namespace kivo::session::testing {

class ScriptedPeer {
 public:
  // `initiator`: this peer's end dialled the connection. `binding` is the
  // channel binding of the connection's listening side.
  ScriptedPeer(std::unique_ptr<Conn> c, runtime::Clock& clock, identity::Identity id, bool initiator,
               std::vector<uint8_t> binding, uint64_t generation = 1)
      : conn_(std::move(c)),
        body_(*conn_, clock),
        w_(body_, body_, clock),
        id_(std::move(id)),
        initiator_(initiator),
        binding_(std::move(binding)),
        hello_(*identity::NewRuntimeHello(id_.Public(), generation)) {}

  std::string DeviceID() const { return id_.DeviceID(); }
  Conn& conn() { return *conn_; }
  wire::Conn& w() { return w_; }

  Status Send(const wire::OJson& msg) { return w_.WriteJSON(msg); }
  // The next frame: its type and JSON text.
  Result<std::pair<std::string, std::string>> Read() {
    std::string raw;
    auto t = w_.ReadRaw(raw);
    if (!t) return Fail(t.error());
    return std::pair{*t, raw};
  }

  wire::Hello MyHello(int64_t v = 1, std::vector<std::string> caps = {"original_images", "clip_ack", "device_info"},
                      std::string addr = "") const {
    wire::Hello h;
    h.v = v;
    h.h = hello_.Encode();
    h.name = "scripted";
    h.addr = std::move(addr);
    h.caps = std::move(caps);
    return h;
  }
  // The proof for the handshake whose peer hello was `theirs`.
  wire::Proof ProofFor(const wire::Hello& theirs) const {
    const auto mine = hello_.Encode();
    const auto& first = initiator_ ? mine : theirs.h;
    const auto& second = initiator_ ? theirs.h : mine;
    auto t = *identity::Transcript(1, binding_, first, second);
    const auto sig = id_.Prove(initiator_ ? identity::Role::kInitiator : identity::Role::kResponder, t);
    wire::Proof p;
    p.sig.assign(sig.begin(), sig.end());
    return p;
  }

  // A whole handshake: hello, proof, verdict (ours says `ok`). Returns the
  // other side's hello, or the first failure.
  Result<wire::Hello> Handshake(bool ok = true, wire::Hello mine = {}) {
    if (mine.h.empty()) mine = MyHello();
    if (auto st = Send(mine.ToJson()); !st) return Fail(st.error());
    auto f = Read();
    if (!f) return Fail(f.error());
    auto theirs = wire::Hello::Parse(f->second);
    if (!theirs) return Fail(theirs.error());
    if (auto st = Send(ProofFor(*theirs).ToJson()); !st) return Fail(st.error());
    if (auto p = Read(); !p) return Fail(p.error());
    wire::Verdict v;
    v.ok = ok;
    if (auto st = Send(v.ToJson()); !st) return Fail(st.error());
    auto verdict = Read();
    if (!verdict) return Fail(verdict.error());
    auto vv = wire::Verdict::Parse(verdict->second);
    if (!vv) return Fail(vv.error());
    peer_ok_ = vv->ok;
    return *theirs;
  }
  bool PeerSaidOk() const { return peer_ok_; }

 private:
  std::unique_ptr<Conn> conn_;
  BodyConn body_;
  wire::Conn w_;
  identity::Identity id_;
  bool initiator_;
  std::vector<uint8_t> binding_;
  identity::Hello hello_;
  bool peer_ok_ = false;
};

}  // namespace kivo::session::testing
