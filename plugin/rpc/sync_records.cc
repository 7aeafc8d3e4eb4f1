/*
 * Checks wire records against fixed rules and reports the outcome as a Status, without altering
 * the record. Small predicates for text, tokens, base64url and lists test single fields. The
 * Validate methods combine them, and a record that holds another calls that one's Validate and
 * passes its Status on unchanged. Part sizes are tested before they are added and list lengths
 * before their entries, so totals cannot wrap and an oversized list is refused without a walk
 * through it. The code keeps no state between calls.
 */
#include "plugin/rpc/sync_records.h"

#include <set>

#include "internal/textutil/utf8.h"

namespace kivo::rpc {
namespace {

Status Bad() { return Fail(RpcError("invalid_argument")); }

// Compares whole strings by exact bytes, so case matters. An empty value matches only where the
// caller lists "", which is how optional words such as Clip's send_intent are let through.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}
// The limit is inclusive and counts bytes, not characters. Testing the size first keeps overlong
// input away from the UTF-8 scan.
bool Utf8Max(std::string_view s, size_t max) { return s.size() <= max && textutil::ValidUtf8(s); }
bool Utf8Range(std::string_view s, size_t min, size_t max) { return s.size() >= min && Utf8Max(s, max); }
bool PeerID(std::string_view s) { return s.size() >= 1 && s.size() <= 128 && MatchConnID(s); }
bool ShortID(std::string_view s) { return Utf8Range(s, 1, 128); }
bool Token(std::string_view s) { return MatchHex64(s); }
bool OptToken(const std::optional<std::string>& s) { return !s || Token(*s); }
// The bounds apply to the decoded bytes, not to the text: 66 bytes take 88 base64url characters,
// yet min is given as 66. Text that does not decode gives an empty result and fails.
bool B64(std::string_view s, size_t min, size_t max) {
  auto b = encoding::Base64UrlDecode(s);
  return b && b->size() >= min && b->size() <= max;
}
// An absent value passes; a present one must decode to exactly n bytes, since n serves as both
// bounds.
bool OptB64(const std::optional<std::string>& s, size_t n) { return !s || B64(*s, n, n); }
bool Direction(std::string_view d) { return OneOf(d, {"incoming", "outgoing"}); }
// Accepts 1 to 1024 distinct ids. The insert into the set reports a repeat, so {"a", "a"} fails at
// its second entry.
bool TargetList(const std::vector<std::string>& t) {
  if (t.empty() || t.size() > 1024) return false;
  std::set<std::string> seen;
  for (const auto& s : t)
    if (!ShortID(s) || !seen.insert(s).second) return false;
  return true;
}
// Besides length and lower case, this demands a digit other than '0'. An all-zero string is
// refused, so a caller for which zeros are valid must allow them itself.
bool HexLower(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  bool nonzero = false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (c != '0') nonzero = true;
  }
  return nonzero;
}

// Holds the rule shared by ReceiveOpen::Validate and ValidateOriginalImages; the flag changes
// nothing but the cap of some image types.
Status ReceiveOpenRule(const ReceiveOpen& r, bool originals) {
  if (!Utf8Range(r.connection_id, 1, 128) || !Token(r.session_token)) return Bad();
  // Must come before the loop: it ensures 1 to 4096 parts and limits kind to "representation" or
  // "file", so the default cap below covers representations alone.
  if (auto st = r.clip.Validate(); !st) return st;
  uint64_t total = 0;
  for (const auto& p : r.clip.parts) {
    uint64_t cap = 67108864;
    if (p.kind == "file") {
      // A single file may be 4 GiB, as large as the whole clip may be, while a representation gets
      // 64 MiB. With originals set, the listed image types get 128 MiB: a 100 MiB image/jpeg
      // passes then and fails otherwise. Types off the list, such as image/png, stay at 64 MiB.
      cap = 4294967296ull;
    } else if (originals && OneOf(p.mime, {"image/tiff", "image/jpeg", "image/gif", "image/heic", "image/heif",
                                           "image/webp"})) {
      cap = 134217728;
    }
    if (p.size.v > cap) return Bad();
    // Both the running total and the new size are at most 4294967296 here, so the sum stays far
    // below the 64-bit limit.
    total += p.size.v;
    if (total > 4294967296ull) return Bad();
  }
  return Ok();
}

}  // namespace

// An empty code is valid and means none was given. Otherwise it must be six ASCII digits; the
// count is in bytes, so six full-width digits, at three bytes apiece, fail on length.
Status ChannelPair::Validate() const {
  if (code.empty()) return Ok();
  if (code.size() != 6) return Bad();
  for (char c : code)
    if (c < '0' || c > '9') return Bad();
  return Ok();
}
Status ChannelContext::Validate() const {
  return remote_context.v.empty() || remote_context.v.size() > 256 ? Bad() : Ok();
}
Status ChannelPairResult::Validate() const {
  return remote_context.v.empty() || remote_context.v.size() > 256 ? Bad() : Ok();
}
Status LeaveChannel::Validate() const { return ShortID(channel_id) ? Ok() : Bad(); }

Status Submit::Validate() const {
  if (!sourceapp::Validate(source_application) || !ShortID(transfer_id) || !TargetList(targets)) return Bad();
  if (parts.empty() || parts.size() > 8) return Bad();
  uint64_t total = 0;
  for (const auto& p : parts) {
    // The declared part size must equal the size in its stream descriptor, so the total below
    // holds for both. Two parts of 8388608 reach the limit of 16777216 exactly and pass; one more
    // byte fails.
    if (!Utf8Range(p.mime, 1, 128) || p.stream.purpose != "sync_part" || p.stream.size.v != p.size.v ||
        p.size.v > kMaxSubmitBytes)
      return Bad();
    total += p.size.v;
    if (total > kMaxSubmitBytes) return Bad();
  }
  return Ok();
}
Status Register::Validate() const { return ShortID(transfer_id) && TargetList(targets) ? Ok() : Bad(); }
Status Report::Validate() const {
  if (!OneOf(state, {"queued", "sending", "sent", "failed", "superseded"})) return Bad();
  return ShortID(transfer_id) && ShortID(target) ? Ok() : Bad();
}
Status Receive::Validate() const {
  if (!sourceapp::Validate(source_application) || !ShortID(channel_id) || !ShortID(transfer) || !ShortID(view))
    return Bad();
  if (parts.empty() || parts.size() > 8) return Bad();
  uint64_t total = 0;
  for (const auto& p : parts) {
    // A received part has no size field of its own, so the stream descriptor supplies the number
    // for both the part limit and the total.
    if (!Utf8Range(p.mime, 1, 128) || p.stream.purpose != "receive_part" || p.stream.size.v > kMaxSubmitBytes)
      return Bad();
    total += p.stream.size.v;
    if (total > kMaxSubmitBytes) return Bad();
  }
  return Ok();
}

Status IdentityHello::Validate() const {
  return PeerID(connection_id) && Direction(direction) && OptToken(attempt_id) && B64(context_binding, 1, 256)
             ? Ok()
             : Bad();
}
Status IdentityHelloResult::Validate() const { return B64(hello, 66, 128) ? Ok() : Bad(); }
Status IdentityProve::Validate() const { return PeerID(connection_id) && B64(peer_hello, 66, 128) ? Ok() : Bad(); }
Status IdentityProveResult::Validate() const { return B64(proof, 64, 64) && OptB64(pair_proof, 32) ? Ok() : Bad(); }
// The version must fit a non-negative signed 32-bit integer. Name and address may be empty here,
// unlike the address in Connect.
Status PeerWire::Validate() const {
  return wire_version >= 0 && wire_version <= 2147483647 && Utf8Max(name, 256) && Utf8Max(address, 8192) ? Ok()
                                                                                                          : Bad();
}
Status CheckPeer::Validate() const {
  if (!PeerID(connection_id) || !Direction(direction) || !OptToken(attempt_id)) return Bad();
  if (auto st = hello.Validate(); !st) return st;
  return B64(peer_proof, 64, 64) && OptB64(peer_pair_proof, 32) && OptB64(remote_node_key, 32) ? Ok() : Bad();
}
// Ties the token to the decision: "allow" needs a well-formed one, while "pending" and "reject"
// must carry none. The peer id is required whatever the decision.
Status PeerDecision::Validate() const {
  if (!PeerID(peer_id)) return Bad();
  if (decision == "allow") return session_token && Token(*session_token) ? Ok() : Bad();
  if (OneOf(decision, {"pending", "reject"})) return session_token ? Bad() : Ok();
  return Bad();
}
Status Connect::Validate() const {
  return Token(attempt_id) && Utf8Range(address, 1, 8192) && (expected_peer_id.empty() || PeerID(expected_peer_id))
             ? Ok()
             : Bad();
}
Status ConnectResult::Validate() const { return PeerID(peer_id) ? Ok() : Bad(); }
// The flag has to agree with the state: "connected" goes with remote_accepted true, "disconnected"
// with false. A sequence of 0 is refused, so numbering has to start above it.
Status PeerEvent::Validate() const {
  if (!PeerID(connection_id) || !Token(session_token) || sequence.v == 0) return Bad();
  if (state == "connected" && remote_accepted) return Ok();
  if (state == "disconnected" && !remote_accepted) return Ok();
  return Bad();
}
Status Introduce::Validate() const {
  if (!PeerID(connection_id) || !Token(session_token) || !candidates || candidates->size() > 64) return Bad();
  for (const auto& c : *candidates)
    if (!PeerID(c.id) || !Utf8Max(c.name, 256) || !Utf8Max(c.address, 8192)) return Bad();
  return Ok();
}
Status PairingAddressRequest::Validate() const { return OneOf(purpose, {"export", "pairing_code"}) ? Ok() : Bad(); }
Status PairingAddress::Validate() const { return Utf8Range(address, 1, 8192) ? Ok() : Bad(); }

Status Bind::Validate() const {
  return Token(binding_id) && PeerID(self_id) && PeerID(backend_id) && Utf8Max(self_name, 256) &&
                 wire_version == 1 && transport_kind == "peer_sessions"
             ? Ok()
             : Bad();
}

// The null tests on both lists come first because the later lines dereference them.
Status SyncState::Validate() const {
  if (!PeerID(backend_id) || !Token(binding_id) || !OneOf(runtime, {"active", "suspended"}) ||
      !Utf8Max(device_name, 256) || !peers || !rejected)
    return Bad();
  // Runs before the entries are looked at, so 4097 peers give "resource_exhausted" even if their
  // ids are malformed.
  if (peers->size() > 4096 || rejected->size() > 4096) return Fail(RpcError("resource_exhausted"));
  // One set serves both loops. This refuses a repeated id within a list and also an id that is
  // both a peer and rejected.
  std::set<std::string> ids;
  for (const auto& p : *peers)
    if (!PeerID(p.id) || !ids.insert(p.id).second || !Utf8Max(p.name, 256) || !Utf8Max(p.address, 8192))
      return Bad();
  for (const auto& r : *rejected)
    if (!PeerID(r.id) || !ids.insert(r.id).second) return Bad();
  return Ok();
}
// Compares the encoded text, so a field added to SyncState::Fields takes part without a change
// here.
bool Equal(const SyncState& a, const SyncState& b) { return a.Canonical() == b.Canonical(); }

Status ApplyState::Validate() const {
  return revision.v != 0 && snapshot.purpose == "sync_state" && snapshot.size.v >= 1 &&
                 snapshot.size.v <= kMaxStateBytes
             ? Ok()
             : Bad();
}
Status PeerLinkStatus::Validate() const {
  return peer_id.size() >= 1 && peer_id.size() <= 256 && OneOf(state, {"connected", "connecting", "disconnected"}) &&
                 OneOf(path, {"", "direct", "derp", "peer_relay", "unknown"}) && latency_ms >= 0 &&
                 last_checked_ms >= 0
             ? Ok()
             : Bad();
}

// Offsets in the 55 characters: version 0-1, trace id 3-34, parent id 36-51, flags 53-54, with
// dashes at 2, 35 and 52. The length test must stay first, as the indexing and substr calls rely
// on it.
bool ValidTraceParent(std::string_view s) {
  return s.size() == 55 && s.substr(0, 3) == "00-" && HexLower(s.substr(3, 32), 32) && s[35] == '-' &&
         HexLower(s.substr(36, 16), 16) && s[52] == '-' &&
         (HexLower(s.substr(53, 2), 2) || s.substr(53, 2) == "00");
}

Status Clip::Validate() const {
  if (!OneOf(send_intent, {"", "automatic", "explicit"})) return Bad();
  if (!sourceapp::Validate(source_application)) return Bad();
  if (!traceparent.empty() && !ValidTraceParent(traceparent)) return Bad();
  if (!ShortID(wire_id) || !ShortID(origin) || !Token(hash)) return Bad();
  if (parts.empty() || parts.size() > 4096) return Bad();
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    // Requiring index to equal the position rules out gaps, repeats and reordering at once. A
    // representation must name its mime type; a file may leave it empty.
    if (p.index != static_cast<int64_t>(i) || !OneOf(p.kind, {"representation", "file"}) || !Utf8Max(p.mime, 128) ||
        !Utf8Max(p.name, 1024) || (p.kind == "representation" && p.mime.empty()))
      return Bad();
  }
  return Ok();
}

Status Send::Validate() const {
  if (!ShortID(dispatch_id) || !ShortID(operation_id) || !ShortID(peer_id) || !ShortID(connection_id) ||
      !ShortID(backend_id) || !Token(session_token) || !Token(content_handle) ||
      !OneOf(mode, {"automatic", "explicit"}))
    return Bad();
  return clip.Validate();
}
Status Authorize::Validate() const {
  return ShortID(dispatch_id) && ShortID(connection_id) && Token(content_handle) && Token(session_token) ? Ok()
                                                                                                        : Bad();
}
Status SendGrant::Validate() const { return Token(grant_id) ? Ok() : Bad(); }
Status OpenSendPart::Validate() const { return Token(grant_id) && index >= 0 && index <= 4095 ? Ok() : Bad(); }
// Progress can't exceed the total, and "awaiting_receipt" means all bytes are out: 1 of 2 sent is
// valid for "sending" only. An equal count, even 0 of 0, passes for either stage.
Status SendProgress::Validate() const {
  if (!Token(grant_id) || !OneOf(stage, {"sending", "awaiting_receipt"})) return Bad();
  if (bytes_sent.v > total_bytes.v) return Bad();
  if (stage == "awaiting_receipt" && bytes_sent.v != total_bytes.v) return Bad();
  if (part_index && (*part_index < 0 || *part_index > 4095)) return Bad();
  return Ok();
}
bool RefusalReason(std::string_view r) { return !r.empty() && ValidReceiveReason(r); }
// A reason is accepted only beside "remote_discarded", though a discard may also come without one.
Status SendResult::Validate() const {
  if (state != "sent") return Bad();
  if (!OneOf(receipt_stage, {"", "local_written", "remote_received", "remote_discarded"})) return Bad();
  if (reason.empty()) return Ok();
  return ValidReceiveReason(reason) && receipt_stage == "remote_discarded" ? Ok() : Bad();
}
Status ReceiveOpen::Validate() const { return ReceiveOpenRule(*this, false); }
Status ReceiveOpen::ValidateOriginalImages() const { return ReceiveOpenRule(*this, true); }
bool ValidReceiveReason(std::string_view reason) {
  return reason.empty() || reason == kReceiveReasonLimit || reason == kReceiveReasonDirection ||
         reason == kReceiveReasonPaused || reason == kReceiveReasonDuplicate;
}
// An accept needs a receive_id and no reason; a discard must have no receive_id and may give a
// known reason. This lets a reader tell the two apart by either field.
Status ReceiveGrant::Validate() const {
  if (decision == "accept") return receive_id && Token(*receive_id) && reason.empty() ? Ok() : Bad();
  if (decision == "discard") return !receive_id && ValidReceiveReason(reason) ? Ok() : Bad();
  return Bad();
}
Status PeerReceive::Validate() const { return Token(receive_id) ? Ok() : Bad(); }
Status PeerReceivePart::Validate() const {
  return Token(receive_id) && index >= 0 && index <= 4095 && stream.purpose == "receive_part" ? Ok() : Bad();
}
Status PeerReceiveResult::Validate() const { return OneOf(outcome, {"committed", "discarded"}) ? Ok() : Bad(); }

}  // namespace kivo::rpc
