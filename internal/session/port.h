// EnginePort: what the session protocol asks of the engine's peer
// authority. The engine holds the device key and decides who may connect;
// the session protocol carries the messages and never sees a key.
//
// Per connection the calls come in this order: IdentityHello (this side's
// hello for the connection and its channel binding), IdentityProve (given
// the peer's hello: this side's proof), CheckPeer (given the peer's proof:
// allow with a session token, pending, or reject), then HandshakeEnded, which
// is sent for every connection whose hello was asked for, however its
// handshake ended, so the engine never keeps a handshake record past its
// connection. An allowed connection that becomes a session then reports
// PeerEvent "connected" and, at its end, "disconnected".
//
// Byte strings (bindings, hellos, proofs) are unpadded base64url text.
// Errors are RPC error records that carry only a reason code.
//
// Thread-safety: implementations are called from many session threads at
// once and must be safe for that. No session lock is held during a call.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/runtime/context.h"
#include "plugin/rpc/sync_records.h"

namespace kivo::session {

struct PeerCheck {
  rpc::PeerDecision decision;
  // The peer's runtime generation as its hello carries it; 0 when unknown.
  uint64_t runtime_generation = 0;
};

class EnginePort {
 public:
  virtual ~EnginePort() = default;
  virtual Result<rpc::IdentityHelloResult> IdentityHello(const runtime::Context& ctx,
                                                         const rpc::IdentityHello& req) = 0;
  virtual Result<rpc::IdentityProveResult> IdentityProve(const runtime::Context& ctx,
                                                         const rpc::IdentityProve& req) = 0;
  virtual Result<PeerCheck> CheckPeer(const runtime::Context& ctx, const rpc::CheckPeer& req) = 0;
  // The handshake of this connection is over (a session was made or not);
  // the engine drops whatever it kept for the handshake alone.
  virtual void HandshakeEnded(const std::string& connection_id) = 0;
  virtual Status PeerEvent(const runtime::Context& ctx, const rpc::PeerEvent& ev) = 0;
  virtual Status Introduce(const runtime::Context& ctx, const rpc::Introduce& req) = 0;
};

}  // namespace kivo::session
