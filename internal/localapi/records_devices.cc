/*
 * Turns device, pairing and channel requests into JSON text and fills the matching reply records
 * from a JsonReader. Encoders return a finished string, while decoders write into a record the
 * caller owns and leave any failure in the reader. The edits carry the revision they are based on,
 * and optional fields separate "not changed" from "set to false or empty". Nested lists are read
 * through the overload for their element type.
 */
#include "internal/localapi/records_devices.h"

namespace kivo::api {

// Counts from the system_clock epoch: 1500 gives the point 1.5 seconds after it, and the default 0
// gives the epoch itself, not "no expiry".
std::chrono::system_clock::time_point Code::Expires() const {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(expires_at_ms));
}

std::string Code::Display() const {
  std::string s = code;
  // Works on a copy, so the stored code keeps its hyphen. "12-34-56" becomes "12 34-56"; without a
  // hyphen, find returns npos, which must not be used as an index.
  if (auto i = s.find('-'); i != std::string::npos) s[i] = ' ';
  return s;
}

namespace {
// Keeps a missing list apart from an empty one: nullopt is written as null, an empty vector as [].
// One entry with id "a" and revision 3 gives [{"id":"a","revision":3}].
void WriteApprovals(JsonWriter& w, const std::optional<std::vector<BindingApproval>>& v) {
  if (!v) {
    w.Raw("bindings", "null");
    return;
  }
  std::string arr = "[";
  for (size_t i = 0; i < v->size(); ++i) {
    // The comma goes before every element but the first, so the array has no trailing comma.
    if (i) arr.push_back(',');
    arr += JsonWriter().Str("id", (*v)[i].id).I64("revision", (*v)[i].revision).Finish();
  }
  arr.push_back(']');
  w.Raw("bindings", arr);
}
}  // namespace

std::string Encode(const Approval& v) {
  JsonWriter w;
  w.Str("fingerprint", v.fingerprint).I64("revision", v.revision);
  WriteApprovals(w, v.bindings);
  return w.Finish();
}

std::string Encode(const BindingEdit& v) {
  JsonWriter w;
  w.I64("revision", v.revision);
  // Tests presence, not value, so an explicit false is still sent.
  if (v.enabled) w.Bool("enabled", *v.enabled);
  w.ValueOmit("policy", v.policy);
  return w.Finish();
}

std::string Encode(const PeerRename& v) {
  return JsonWriter().I64("revision", v.revision).Str("name", v.name).Finish();
}

std::string Encode(const ChannelAdd& v) {
  return JsonWriter().Str("backend_id", v.backend_id).Str("name", v.name).Finish();
}

// Revision 4 with only enabled set to false gives {"revision":4,"enabled":false}; the unset name
// and auto_apply get no key at all.
std::string Encode(const ChannelUpdate& v) {
  JsonWriter w;
  w.I64("revision", v.revision);
  if (v.name) w.Str("name", *v.name);
  if (v.enabled) w.Bool("enabled", *v.enabled);
  if (v.auto_apply) w.Bool("auto_apply", *v.auto_apply);
  return w.Finish();
}

std::string Encode(const ChannelPairRequest& v) {
  return JsonWriter()
      .Str("backend_id", v.backend_id)
      .StrOmit("code", v.code)
      .BoolOmit("resume", v.resume)
      .Finish();
}

void Decode(JsonReader& r, PeerStatus& v) {
  r.List("bindings", v.bindings);
  r.Str("id", v.id);
  r.Str("name", v.name);
  r.Str("user_name", v.user_name);
  r.Str("reported_name", v.reported_name);
  r.Str("fingerprint", v.fingerprint);
  r.OptValue("device_info", v.device_info);
  r.Bool("connected", v.connected);
  r.I64("last_seen", v.last_seen);
  r.Str("kind", v.kind);
  r.Str("backend_id", v.backend_id);
  r.Bool("enabled", v.enabled);
  r.Bool("auto_apply", v.auto_apply);
  r.Bool("remote_revocation", v.remote_revocation);
  r.I64("revision", v.revision);
  r.Str("last_error", v.last_error);
}

void Decode(JsonReader& r, BindingApproval& v) {
  r.Str("id", v.id);
  r.I64("revision", v.revision);
}

void Decode(JsonReader& r, PendingPeer& v) {
  r.List("paths", v.paths);
  r.Str("id", v.id);
  r.Str("name", v.name);
  r.Str("via", v.via);
  r.Bool("by_code", v.by_code);
  r.Str("pair_method", v.pair_method);
  r.Str("fingerprint", v.fingerprint);
  r.I64("time", v.time);
  r.I64("revision", v.revision);
  // Stays optional so that an Approval built from this record can send back null or a list, just
  // as it was received.
  r.OptList("bindings", v.bindings);
}

void Decode(JsonReader& r, DeviceStatus& v) {
  r.Str("id", v.id);
  r.Str("name", v.name);
  r.List("peers", v.peers);
  r.List("pending", v.pending);
}

void Decode(JsonReader& r, PairResult& v) {
  // Reads the peer from the same reader, not from a nested object, because its keys sit beside
  // awaiting_approval.
  Decode(r, v.peer);
  // Has to come after the peer is decoded, since that call has just stored the same key in the
  // peer.
  v.peer.fingerprint.clear();  // the one fingerprint key is the outer field
  r.Bool("awaiting_approval", v.awaiting);
  r.Str("fingerprint", v.fingerprint);
}

void Decode(JsonReader& r, Code& v) {
  r.Str("code", v.code);
  r.I64("expires_at_ms", v.expires_at_ms);
}

void Decode(JsonReader& r, Candidate& v) {
  r.Str("id", v.id);
  r.Str("backend_id", v.backend_id);
  r.Str("name", v.name);
  r.Strings("introduced_by", v.introduced_by);
  r.I64("last_seen", v.last_seen);
  r.Bool("ignored", v.ignored);
  r.Bool("requested", v.requested);
  r.I64("requested_until_ms", v.requested_until_ms);
}

void Decode(JsonReader& r, SyncBackendInfo& v) {
  r.Str("state", v.state);
  r.Str("id", v.id);
  r.Str("implementation_id", v.implementation_id);
  r.Str("transport_kind", v.transport_kind);
  r.Bool("pairing", v.pairing);
  r.Bool("external_channels", v.external_channels);
}

}  // namespace kivo::api
