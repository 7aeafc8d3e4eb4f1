// Devices and pairing: the node's face of the engine's device roster.
#include <chrono>

#include "app/service/internal/host/node.h"
#include "app/service/internal/server/reply.h"
#include "app/service/internal/host/peer_records.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::host {
namespace {

// The pause between two looks at a running pairing. It bounds how late a finished one is noticed,
// at the price of about fifty engine calls a second.
constexpr runtime::Duration kPairingPoll = std::chrono::milliseconds(20);

// A pairing request id: the prefix and 8 random bytes in hex.
std::string RequestID(std::string_view prefix) { return std::string(prefix) + cryptoutil::RandHex(8); }

// An empty id stands for the default pairing backend. Codes and tickets go through this; the
// joining calls pass their id to the engine as given, even when empty.
std::string Backend(const std::string& id) {
  return id.empty() ? std::string(engine::kDefaultPairingBackend) : id;
}

}  // namespace

// Blocks until the pairing operation ends, asking the engine again and again. It has no time limit
// of its own: a phase not named here counts as still running, and only the context, a final phase
// or an engine error ends the wait. Errors are the engine's, so callers wrap the result in
// ApiResult.
Result<api::PairResult> Node::awaitPairing(const runtime::Context& ctx, const std::string& operation_id) {
  // A cancelled context and one past its deadline are reported alike, as a timeout.
  const auto timed_out = [] { return engine::NewErr(engine::kTimeout, "the operation timed out"); };
  while (true) {
    auto op = e_->GetOperation(ctx, operation_id);
    // The caller's end may show first as the engine refusing the call.
    if (!op && ctx.Done()) return Fail(timed_out());
    // With the context still alive, a failed lookup is a real error and ends the wait at once.
    if (!op) return Fail(op.error());
    if (op->phase == "succeeded" || op->phase == "completed") {
      // A finished operation without pairing data is an error, since every field of the result
      // below is read from it.
      if (!op->pairing) return Fail(engine::NewErr(engine::kInternal, "the pairing ended without a result"));
      api::PairResult out;
      out.peer.id = op->pairing->peer_id;
      // The name is a separate lookup that gives an empty string on failure, so a missing name
      // does not spoil a pairing that succeeded.
      out.peer.name = peerName(ctx, op->pairing->peer_id);
      // Success here need not mean connected. While the other side has yet to approve, the result
      // has connected false and awaiting true, with the fingerprint filled in either way.
      out.peer.connected = !op->pairing->awaiting_remote_approval;
      out.awaiting = op->pairing->awaiting_remote_approval;
      out.fingerprint = op->pairing->fingerprint;
      return out;
    }
    if (op->phase == "failed") {
      // The engine's own reason is preferred; the general message serves when it gave none.
      if (op->error) return Fail(*op->error);
      return Fail(engine::NewErr(engine::kInternal, "the pairing failed"));
    }
    // A true result means the context ended during the pause, so the loop stops without another
    // engine call.
    if (ctx.WaitFor(kPairingPoll)) return Fail(timed_out());
  }
}

Result<api::PairResult> Node::Pair(const runtime::Context& ctx, const std::string& ticket) {
  return PairVia(ctx, ticket, "");
}

// JoinByTicket only starts the work and returns an operation id; the call then blocks in
// awaitPairing. Both steps have their errors turned into local API errors.
Result<api::PairResult> Node::PairVia(const runtime::Context& ctx, const std::string& ticket,
                                      const std::string& backend_id) {
  auto op = e_->JoinByTicket(ctx, backend_id, RequestID("pair-"), ticket);
  if (!op) return Fail(server::ApiErr(op.error()));
  return server::ApiResult(awaitPairing(ctx, *op));
}

Result<api::PairResult> Node::Join(const runtime::Context& ctx, const std::string& code) {
  return JoinVia(ctx, code, "");
}

Result<api::PairResult> Node::JoinVia(const runtime::Context& ctx, const std::string& code,
                                      const std::string& backend_id) {
  auto op = e_->JoinByCode(ctx, backend_id, RequestID("join-"), code);
  if (!op) return Fail(server::ApiErr(op.error()));
  return server::ApiResult(awaitPairing(ctx, *op));
}

// The device must be named as the engine lists it among the candidates. Like the other joins, this
// waits for the operation to end.
Result<api::PairResult> Node::PairCandidate(const runtime::Context& ctx, const std::string& device_id,
                                            const std::string& backend_id) {
  auto op = e_->PairCandidate(ctx, RequestID("cand-"), device_id, backend_id);
  if (!op) return Fail(server::ApiErr(op.error()));
  return server::ApiResult(awaitPairing(ctx, *op));
}

// Having no code to show is a success with an empty ShownCode, not an error, so callers must look
// at its flag before using the code.
Result<server::ShownCode> Node::Code(const runtime::Context& ctx) {
  auto c = e_->GetPairingCode(ctx);
  if (!c) return Fail(server::ApiErr(c.error()));
  // The engine clears `shown` once the code expired.
  if (!c->shown || c->code.empty()) return server::ShownCode{};
  return server::ShownCode{api::Code{c->code, c->expires_at_ms}, true};
}

Result<api::Code> Node::NewCode(const runtime::Context& ctx) { return NewCodeVia(ctx, ""); }

Result<api::Code> Node::NewCodeVia(const runtime::Context& ctx, const std::string& backend_id) {
  auto c = e_->CreatePairingCodeVia(ctx, Backend(backend_id));
  if (!c) return Fail(server::ApiErr(c.error()));
  return api::Code{c->code, c->expires_at_ms};
}

kivo::Status Node::CancelCode(const runtime::Context& ctx) { return server::ApiResult(e_->CancelPairingCode(ctx)); }

Result<std::string> Node::ExportTicket(const runtime::Context& ctx) { return ExportTicketVia(ctx, ""); }

Result<std::string> Node::ExportTicketVia(const runtime::Context& ctx, const std::string& backend_id) {
  auto t = e_->ExportPairingTicketVia(ctx, Backend(backend_id));
  if (!t) return Fail(server::ApiErr(t.error()));
  return t->ticket;
}

// Filters the full device list, using the view's own test for what is pending. With none waiting,
// the result is an empty list.
Result<std::vector<api::PendingPeer>> Node::Pending(const runtime::Context& ctx) {
  auto devices = e_->ListDevices(ctx);
  if (!devices) return Fail(server::ApiErr(devices.error()));
  std::vector<api::PendingPeer> out;
  for (const auto& d : *devices) {
    auto v = ViewOf(d);
    if (v.Pending()) out.push_back(APIPending(v));
  }
  return out;
}

// Sends the engine the revision and fingerprint the approver was shown, and a revision for each
// chosen binding, so the approval is tied to that state. Without a binding list the request
// carries none.
Result<api::PeerStatus> Node::Approve(const runtime::Context& ctx, const std::string& id,
                                      const api::Approval& approval) {
  engine::ApproveDeviceRequest req;
  req.id = id;
  req.expected_revision = approval.revision;
  req.expected_fingerprint = approval.fingerprint;
  if (approval.bindings)
    for (const auto& b : *approval.bindings) req.bindings.push_back({b.id, b.revision});
  auto d = e_->ApproveDevice(ctx, req);
  if (!d) return Fail(server::ApiErr(d.error()));
  return APIPeer(ViewOf(*d));
}

// A pending device is turned down by unpairing it at its current revision.
kivo::Status Node::Reject(const runtime::Context& ctx, const std::string& id) { return Unpair(ctx, id); }

Result<std::vector<api::Candidate>> Node::Candidates(const runtime::Context& ctx) {
  auto list = e_->ListCandidates(ctx);
  if (!list) return Fail(server::ApiErr(list.error()));
  std::vector<api::Candidate> out;
  for (const auto& c : *list) {
    api::Candidate a;
    a.id = c.device_id;
    a.backend_id = c.backend_id;
    a.name = c.name;
    for (const auto& i : c.introducers) a.introduced_by.push_back(i.name);
    // Whole seconds, rounded down: 1999 ms becomes 1. The request's end below stays in
    // milliseconds, so the two fields must not be compared directly.
    a.last_seen = c.last_seen_ms / 1000;
    a.ignored = c.ignored;
    a.requested = c.requested;
    a.requested_until_ms = c.requested_until_ms;
    out.push_back(std::move(a));
  }
  return out;
}

kivo::Status Node::IgnoreCandidate(const runtime::Context& ctx, const std::string& id, bool ignored) {
  return server::ApiResult(e_->IgnoreCandidate(ctx, id, ignored));
}

Result<api::PeerStatus> Node::RenamePeer(const runtime::Context& ctx, const std::string& id,
                                         const api::PeerRename& rename) {
  auto d = e_->RenameDevice(ctx, id, rename.revision, rename.name);
  if (!d) return Fail(server::ApiErr(d.error()));
  return APIPeer(ViewOf(*d));
}

// The caller gives no revision, so the current one is read first and used for the removal. An
// unknown device already fails at the lookup.
kivo::Status Node::Unpair(const runtime::Context& ctx, const std::string& id) {
  auto d = e_->GetDevice(ctx, id);
  if (!d) return Fail(server::ApiErr(d.error()));
  return server::ApiResult(e_->UnpairDevice(ctx, id, d->revision));
}

// Uses the revision the caller saw instead of reading a newer one, which keeps the removal bound
// to what the caller decided on.
kivo::Status Node::UnpairAt(const runtime::Context& ctx, const std::string& id, int64_t revision) {
  return server::ApiResult(e_->UnpairDevice(ctx, id, revision));
}

// The name set for the device wins over the one it reported. A failed lookup gives an empty
// string, which awaitPairing relies on.
std::string Node::peerName(const runtime::Context& ctx, const std::string& id) {
  auto d = e_->GetDevice(ctx, id);
  if (!d) return "";
  return d->name.empty() ? d->reported_name : d->name;
}

}  // namespace kivo::host
