// Wire records of sync backends and peer transports: external channels,
// submissions and reports, channel receives, the identity handshake, the
// engine's sync state, links, sends and receives.
//
// Validate applies the record rules before the receiving side acts; every
// failure is the RPC code "invalid_argument" unless the rule names another
// ("resource_exhausted" for oversized peer lists). Rules never name the
// offending value.
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugin/rpc/conn.h"
#include "plugin/rpc/fields.h"

namespace kivo::rpc {

// 16 MiB. Submit and Receive apply it twice, to a single part and to the sum of the parts, so one
// part may use all of it.
inline constexpr uint64_t kMaxSubmitBytes = 16777216;
// 64 MiB, the largest snapshot stream that ApplyState may announce.
inline constexpr uint64_t kMaxStateBytes = 67108864;

// ---- channels ----
struct ChannelPair {
  std::string code;
  // Fields hands the visitor each JSON key together with its member, so renaming a key here
  // changes the wire format. kOmitEmpty leaves the key out when the value is empty.
  template <class V> void Fields(V& v) { v("code", code, kOmitEmpty); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct ChannelContext {
  // Raw bytes in memory, standard base64 text on the wire. The limit of 1 to 256 counts the raw
  // bytes, so "AAEC" counts as three.
  Bytes remote_context;
  template <class V> void Fields(V& v) { v("remote_context", remote_context); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct ChannelPairResult {
  Bytes remote_context;
  std::string reported_name;
  template <class V> void Fields(V& v) { v("remote_context", remote_context); v("reported_name", reported_name); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct ChannelResolution {
  std::string id;
  template <class V> void Fields(V& v) { v("id", id, kOmitEmpty); }
  KIVO_RPC_FIELDS
};
struct AuthorizeChannel {
  std::string channel_id, mime;
  template <class V> void Fields(V& v) { v("channel_id", channel_id); v("mime", mime); }
  KIVO_RPC_FIELDS
};
struct AuthorizeChannelResult {
  // Starts as false, so a result nobody has filled in denies the channel.
  bool allowed = false;
  template <class V> void Fields(V& v) { v("allowed", allowed); }
  KIVO_RPC_FIELDS
};
struct LeaveChannel {
  std::string channel_id;
  template <class V> void Fields(V& v) { v("channel_id", channel_id); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};

// ---- submissions and channel receives ----
struct SubmitPart {
  std::string mime;
  // Stated here and again in the stream descriptor; Submit::Validate refuses the part if the two
  // differ.
  U64 size;
  StreamDesc stream;
  template <class V> void Fields(V& v) { v("mime", mime); v("size", size); v("stream", stream); }
  KIVO_RPC_FIELDS
};
// Announces 1 to 8 parts for 1 to 1024 distinct targets. The record holds descriptors whose
// purpose must be "sync_part", not the content itself.
struct Submit {
  std::optional<sourceapp::Application> source_application;
  std::string transfer_id;
  U64 timestamp_ms;
  std::vector<std::string> targets;
  std::vector<SubmitPart> parts;
  template <class V> void Fields(V& v) {
    v("source_application", source_application, kOmitEmpty);
    v("transfer_id", transfer_id);
    v("timestamp_ms", timestamp_ms);
    v("targets", targets);
    v("parts", parts);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct SubmitResult {
  bool queued = false;
  template <class V> void Fields(V& v) { v("queued", queued); }
  KIVO_RPC_FIELDS
};
// Names a transfer and its targets without parts; the target list follows the same rule as in
// Submit.
struct Register {
  std::string transfer_id;
  std::vector<std::string> targets;
  template <class V> void Fields(V& v) { v("transfer_id", transfer_id); v("targets", targets); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct Report {
  // The state is one of "queued", "sending", "sent", "failed" or "superseded", and a report covers
  // a single target.
  std::string transfer_id, target, state;
  template <class V> void Fields(V& v) { v("transfer_id", transfer_id); v("target", target); v("state", state); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct ReceivePart {
  std::string mime;
  // The only place a received part's size is given. Its purpose must be "receive_part", so a
  // descriptor made for Submit is refused.
  StreamDesc stream;
  template <class V> void Fields(V& v) { v("mime", mime); v("stream", stream); }
  KIVO_RPC_FIELDS
};
struct Receive {
  std::optional<sourceapp::Application> source_application;
  std::string channel_id, transfer, view;
  std::vector<ReceivePart> parts;
  template <class V> void Fields(V& v) {
    v("source_application", source_application, kOmitEmpty);
    v("channel_id", channel_id);
    v("transfer", transfer);
    v("view", view);
    v("parts", parts);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};

// ---- identity ----
struct IdentityHello {
  std::string connection_id, direction;
  // May be absent, but an empty string is not the same as absent and fails the 64-digit hex rule.
  std::optional<std::string> attempt_id;
  // Base64url text that must decode to 1 to 256 bytes.
  std::string context_binding;
  template <class V> void Fields(V& v) {
    v("connection_id", connection_id);
    v("direction", direction);
    v("attempt_id", attempt_id);
    v("context_binding", context_binding);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct IdentityHelloResult {
  // Base64url of 66 to 128 bytes, the same bounds IdentityProve sets for peer_hello, so a hello
  // valid here is also valid there.
  std::string hello;
  template <class V> void Fields(V& v) { v("hello", hello); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct IdentityProve {
  std::string connection_id, peer_hello;
  template <class V> void Fields(V& v) { v("connection_id", connection_id); v("peer_hello", peer_hello); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct IdentityProveResult {
  std::string proof;
  // When present it decodes to exactly 32 bytes, half the length of proof, so the two cannot be
  // swapped unnoticed.
  std::optional<std::string> pair_proof;
  template <class V> void Fields(V& v) { v("proof", proof); v("pair_proof", pair_proof); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct PeerWire {
  int64_t wire_version = 0;
  std::string name, address;
  template <class V> void Fields(V& v) { v("wire_version", wire_version); v("name", name); v("address", address); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct CheckPeer {
  std::string connection_id, direction;
  std::optional<std::string> attempt_id;
  // Checked by PeerWire::Validate before the proofs are decoded. It is a structured record here,
  // while IdentityProve takes its hello as base64url text.
  PeerWire hello;
  std::string peer_proof;
  std::optional<std::string> peer_pair_proof;
  // The node key (32 bytes, base64url) of the overlay node the connection
  // came from, as the transport knows it. The hello's `address` becomes
  // the peer's dial endpoint only when it names this node key.
  std::optional<std::string> remote_node_key;
  template <class V> void Fields(V& v) {
    v("connection_id", connection_id);
    v("direction", direction);
    v("attempt_id", attempt_id);
    v("hello", hello);
    v("peer_proof", peer_proof);
    v("peer_pair_proof", peer_pair_proof);
    v("remote_node_key", remote_node_key);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct PeerDecision {
  std::string peer_id, decision;
  // Present exactly when the decision is "allow".
  std::optional<std::string> session_token;
  U64 trust_revision;
  template <class V> void Fields(V& v) {
    v("peer_id", peer_id);
    v("decision", decision);
    v("session_token", session_token);
    v("trust_revision", trust_revision);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct Connect {
  // An empty expected_peer_id is valid and states no expectation; attempt_id and address must be
  // filled.
  std::string attempt_id, address, expected_peer_id;
  template <class V> void Fields(V& v) {
    v("attempt_id", attempt_id);
    v("address", address);
    v("expected_peer_id", expected_peer_id);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct ConnectResult {
  std::string peer_id;
  bool awaiting_remote_approval = false;
  template <class V> void Fields(V& v) { v("peer_id", peer_id); v("awaiting_remote_approval", awaiting_remote_approval); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct PeerEvent {
  std::string connection_id, session_token;
  // Must not be 0.
  U64 sequence;
  std::string state;
  // True goes with "connected" and false with "disconnected"; Validate refuses the other pairings.
  bool remote_accepted = false;
  template <class V> void Fields(V& v) {
    v("connection_id", connection_id);
    v("session_token", session_token);
    v("sequence", sequence);
    v("state", state);
    v("remote_accepted", remote_accepted);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
// Has no Validate of its own. Introduce::Validate checks its entries, letting name and address be
// empty but not id.
struct Candidate {
  std::string id, name, address;
  template <class V> void Fields(V& v) { v("id", id); v("name", name); v("address", address); }
  KIVO_RPC_FIELDS
};
struct Introduce {
  std::string connection_id, session_token;
  std::optional<std::vector<Candidate>> candidates;  // null or absent is refused
  template <class V> void Fields(V& v) {
    v("connection_id", connection_id);
    v("session_token", session_token);
    v("candidates", candidates);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct PairingAddressRequest {
  // Either "export" or "pairing_code".
  std::string purpose;
  template <class V> void Fields(V& v) { v("purpose", purpose); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct PairingAddress {
  std::string address;
  template <class V> void Fields(V& v) { v("address", address); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};

// ---- engine state ----
struct Bind {
  std::string binding_id, self_id, self_name;
  // The default of 0 does not pass Validate, which accepts exactly 1, so a sender has to set it.
  // PeerWire is looser and takes the whole non-negative 32-bit range.
  int64_t wire_version = 0;
  std::string backend_id, transport_kind;
  template <class V> void Fields(V& v) {
    v("binding_id", binding_id);
    v("self_id", self_id);
    v("self_name", self_name);
    v("wire_version", wire_version);
    v("backend_id", backend_id);
    v("transport_kind", transport_kind);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
// The three kinds start as false, so a policy left at its defaults turns none of them on.
struct BackendPolicy {
  bool text = false, images = false, files = false;
  U64 auto_file_max_bytes;
  template <class V> void Fields(V& v) {
    v("text", text);
    v("images", images);
    v("files", files);
    v("auto_file_max_bytes", auto_file_max_bytes);
  }
  KIVO_RPC_FIELDS
};
struct StateLimits {
  U64 max_file_bytes, max_total_bytes;
  template <class V> void Fields(V& v) { v("max_file_bytes", max_file_bytes); v("max_total_bytes", max_total_bytes); }
  KIVO_RPC_FIELDS
};
// SyncState::Validate checks these entries. The id must be unique across peers and rejected.
struct StatePeer {
  std::string id, name, address;
  U64 trust_revision;
  template <class V> void Fields(V& v) {
    v("id", id);
    v("name", name);
    v("address", address);
    v("trust_revision", trust_revision);
  }
  KIVO_RPC_FIELDS
};
struct StateRejected {
  std::string id;
  U64 request_revision;
  template <class V> void Fields(V& v) { v("id", id); v("request_revision", request_revision); }
  KIVO_RPC_FIELDS
};
struct SyncState {
  std::string backend_id, binding_id;
  U64 revision;
  std::string runtime, device_name;
  bool sync_enabled = false, introduce = false;
  BackendPolicy policy;
  StateLimits limits;
  U64 network_generation;
  // Optional so that a missing list can be told from an empty one. Validate refuses a missing
  // list, so a sender with no peers or no rejections must still send [].
  std::optional<std::vector<StatePeer>> peers;
  std::optional<std::vector<StateRejected>> rejected;
  template <class V> void Fields(V& v) {
    v("backend_id", backend_id);
    v("binding_id", binding_id);
    v("revision", revision);
    v("runtime", runtime);
    v("device_name", device_name);
    v("sync_enabled", sync_enabled);
    // Omitted when false, so an absent key and an explicit false end up with the same canonical
    // text.
    v("introduce", introduce, kOmitEmpty);
    v("policy", policy);
    v("limits", limits);
    v("network_generation", network_generation);
    v("peers", peers);
    v("rejected", rejected);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
  // Encodes the decoded values again, so differences in the incoming JSON, such as a spelled-out
  // default, disappear before Equal compares.
  std::string Canonical() const { return Encode(*this); }
};
bool Equal(const SyncState& a, const SyncState& b);

// Carries only a revision and a stream descriptor. The stream must have the purpose "sync_state"
// and hold 1 to kMaxStateBytes bytes, and revision 0 is refused.
struct ApplyState {
  U64 revision;
  StreamDesc snapshot;
  template <class V> void Fields(V& v) { v("revision", revision); v("snapshot", snapshot); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct Revision {
  U64 revision;
  template <class V> void Fields(V& v) { v("revision", revision); }
  KIVO_RPC_FIELDS
};
struct PeerLinkStatus {
  std::string peer_id, state, path;
  // Negative values are refused. Zero is left out when encoding, so a reader cannot tell a
  // measured 0 from a value not given.
  int64_t latency_ms = 0, last_checked_ms = 0;
  template <class V> void Fields(V& v) {
    v("peer_id", peer_id);
    v("state", state);
    v("path", path, kOmitEmpty);
    v("latency_ms", latency_ms, kOmitEmpty);
    v("last_checked_ms", last_checked_ms, kOmitEmpty);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};

// ---- clips, sends and receives ----
struct ClipPart {
  // Must equal the part's position in Clip::parts, counted from 0. Clips hold at most 4096 parts,
  // which is why the part requests accept 0 to 4095.
  int64_t index = 0;
  std::string kind, mime, name;
  // Clip::Validate sets no limit on it; the size caps are applied by ReceiveOpen.
  U64 size;
  template <class V> void Fields(V& v) {
    v("index", index);
    v("kind", kind);
    v("mime", mime);
    v("name", name);
    v("size", size);
  }
  KIVO_RPC_FIELDS
};
// Describes a clip without its content and is embedded in both Send and ReceiveOpen. A rule added
// to Clip::Validate therefore affects both directions.
struct Clip {
  U64 send_seq;
  // May be "", "automatic" or "explicit". Send's mode uses the same words but cannot be empty.
  std::string send_intent;
  std::optional<sourceapp::Application> source_application;
  // An empty traceparent is skipped by Validate; a filled one must pass ValidTraceParent, or the
  // whole clip is refused.
  std::string traceparent, wire_id, origin;
  U64 at_ms;
  std::string hash;
  std::vector<ClipPart> parts;
  template <class V> void Fields(V& v) {
    v("send_seq", send_seq, kOmitEmpty);
    v("send_intent", send_intent, kOmitEmpty);
    v("source_application", source_application, kOmitEmpty);
    v("traceparent", traceparent, kOmitEmpty);
    v("wire_id", wire_id);
    v("origin", origin);
    v("at_ms", at_ms);
    v("hash", hash);
    v("parts", parts);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
// Accepts version "00" only, with lower-case hex and ids that are not all zeros. An empty string
// gives false, so callers with an optional value test for that first.
bool ValidTraceParent(std::string_view s);

// The clip is checked after the ids, tokens and mode, so its Status is returned only when those
// are valid.
struct Send {
  std::string dispatch_id, operation_id, peer_id, connection_id, session_token, content_handle;
  Clip clip;
  std::string backend_id, mode;
  template <class V> void Fields(V& v) {
    v("dispatch_id", dispatch_id);
    v("operation_id", operation_id);
    v("peer_id", peer_id);
    v("connection_id", connection_id);
    v("session_token", session_token);
    v("content_handle", content_handle);
    v("clip", clip);
    v("backend_id", backend_id);
    v("mode", mode);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
// Repeats four fields of Send under the same keys and with the same rules.
struct Authorize {
  std::string dispatch_id, content_handle, connection_id, session_token;
  template <class V> void Fields(V& v) {
    v("dispatch_id", dispatch_id);
    v("content_handle", content_handle);
    v("connection_id", connection_id);
    v("session_token", session_token);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct SendGrant {
  // OpenSendPart and SendProgress require a grant_id of this same form, 64 hex digits.
  std::string grant_id;
  U64 state_revision;
  template <class V> void Fields(V& v) { v("grant_id", grant_id); v("state_revision", state_revision); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct OpenSendPart {
  std::string grant_id;
  int64_t index = 0;
  template <class V> void Fields(V& v) { v("grant_id", grant_id); v("index", index); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct SendProgress {
  std::string grant_id, stage;
  U64 bytes_sent, total_bytes;
  // Optional because 0 is a real index, that of the first part, and cannot stand for none.
  std::optional<int64_t> part_index;
  template <class V> void Fields(V& v) {
    v("grant_id", grant_id);
    v("stage", stage);
    v("bytes_sent", bytes_sent);
    v("total_bytes", total_bytes);
    v("part_index", part_index, kOmitEmpty);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
// A receiver's reason for discarding a clip as a peer's "discarded"
// acknowledgement carries it to the sender: one of the words below
// (kReceiveReason*), never empty.
bool RefusalReason(std::string_view r);

// Validate accepts no state but "sent". What happened at the receiver is told by receipt_stage,
// and a reason may be given only for "remote_discarded".
struct SendResult {
  std::string state, receipt_stage, reason;
  template <class V> void Fields(V& v) {
    v("state", state);
    v("receipt_stage", receipt_stage, kOmitEmpty);
    v("reason", reason, kOmitEmpty);
  }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
// The two checks differ only in the cap for certain image types; both limit the clip to 4 GiB in
// total.
struct ReceiveOpen {
  std::string connection_id, session_token;
  Clip clip;
  template <class V> void Fields(V& v) { v("connection_id", connection_id); v("session_token", session_token); v("clip", clip); }
  KIVO_RPC_FIELDS
  Status Validate() const;
  // Where the peers agreed to carry original images: larger image parts.
  Status ValidateOriginalImages() const;
};
// Why a receiver discarded a clip, carried in its grant's `reason` and
// from there in the clip_ack's `reason` to the sender ("" for a discard
// that gives no reason): over a limit, a kind the binding does not
// receive, sync paused on the receiver, or a copy it already has.
inline constexpr std::string_view kReceiveReasonLimit = "limit_exceeded";
inline constexpr std::string_view kReceiveReasonDirection = "direction_refused";
inline constexpr std::string_view kReceiveReasonPaused = "sync_paused";
// ValidReceiveReason compares against these constants one by one, so a new word must also be added
// there or it will be refused in both ReceiveGrant and SendResult.
inline constexpr std::string_view kReceiveReasonDuplicate = "duplicate";
// "" or one of the words above.
bool ValidReceiveReason(std::string_view reason);

struct ReceiveGrant {
  std::string decision;
  // Set for "accept" and absent for "discard". PeerReceive and PeerReceivePart require an id of
  // the same form.
  std::optional<std::string> receive_id;
  std::string reason;
  template <class V> void Fields(V& v) { v("decision", decision); v("receive_id", receive_id); v("reason", reason, kOmitEmpty); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct PeerReceive {
  std::string receive_id;
  template <class V> void Fields(V& v) { v("receive_id", receive_id); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct PeerReceivePart {
  std::string receive_id;
  int64_t index = 0;
  // Its purpose must be "receive_part".
  StreamDesc stream;
  template <class V> void Fields(V& v) { v("receive_id", receive_id); v("index", index); v("stream", stream); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};
struct PeerReceiveResult {
  // Either "committed" or "discarded"; no reason travels with it.
  std::string outcome;
  template <class V> void Fields(V& v) { v("outcome", outcome); }
  KIVO_RPC_FIELDS
  Status Validate() const;
};

}  // namespace kivo::rpc
