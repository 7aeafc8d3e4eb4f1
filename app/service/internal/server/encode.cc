/*
 * Turns local API records into JSON values for the service's replies and event frames. The ToJson
 * overloads build on each other through ListToJson, so a device status pulls in its peers and
 * pending peers, and PeerFields is shared by the two forms that carry a peer. Members appear in
 * the order they are assigned, which makes statement order part of the output. Plain assignment
 * writes a member even when it is empty, while the PutIf helpers and the guarded assignments leave
 * it out.
 */
#include "app/service/internal/server/encode.h"

#include "internal/jsonutil/jsonutil.h"

namespace kivo::server {
namespace {

// Starting from an explicit array makes an empty vector come out as [], where a default Json would
// stay null.
Json Strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}
// Same for members that are JSON already: each element is converted from the API's JSON type to
// the one used here.
Json Values(const std::vector<api::Json>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(Json(e));
  return a;
}

// Writes into the caller's object rather than returning one, so that a pair result can carry the
// peer's members at its own top level.
void PeerFields(Json& j, const api::PeerStatus& v) {
  if (!v.bindings.empty()) j["bindings"] = Values(v.bindings);
  j["id"] = v.id;
  j["name"] = v.name;
  jsonutil::PutIfNotEmpty(j, "user_name", v.user_name);
  jsonutil::PutIfNotEmpty(j, "reported_name", v.reported_name);
  jsonutil::PutIfNotEmpty(j, "fingerprint", v.fingerprint);
  if (v.device_info) j["device_info"] = Json(*v.device_info);
  j["connected"] = v.connected;
  jsonutil::PutIfNotZero(j, "last_seen", v.last_seen);
  jsonutil::PutIfNotEmpty(j, "kind", v.kind);
  jsonutil::PutIfNotEmpty(j, "backend_id", v.backend_id);
  // A false flag is left out, so a reader has to take a missing flag as false.
  jsonutil::PutIfTrue(j, "enabled", v.enabled);
  jsonutil::PutIfTrue(j, "auto_apply", v.auto_apply);
  jsonutil::PutIfTrue(j, "remote_revocation", v.remote_revocation);
  jsonutil::PutIfNotZero(j, "revision", v.revision);
  jsonutil::PutIfNotEmpty(j, "last_error", v.last_error);
}

}  // namespace

Json ToJson(const api::PeerStatus& v) {
  Json j = Json::object();
  PeerFields(j, v);
  return j;
}

Json ToJson(const api::PendingPeer& v) {
  Json j = Json::object();
  j["paths"] = Values(v.paths);
  j["id"] = v.id;
  j["name"] = v.name;
  jsonutil::PutIfNotEmpty(j, "via", v.via);
  jsonutil::PutIfTrue(j, "by_code", v.by_code);
  jsonutil::PutIfNotEmpty(j, "pair_method", v.pair_method);
  j["fingerprint"] = v.fingerprint;
  j["time"] = v.time;
  j["revision"] = v.revision;
  // Stays [] both when the bindings are unset and when they are set but empty; the two cases look
  // alike in the output.
  Json b = Json::array();
  if (v.bindings) {
    for (const auto& a : *v.bindings) b.push_back(Json{{"id", a.id}, {"revision", a.revision}});
  }
  j["bindings"] = b;
  return j;
}

Json ToJson(const api::DeviceStatus& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["peers"] = ListToJson(v.peers);
  j["pending"] = ListToJson(v.pending);
  return j;
}

Json ToJson(const api::PairResult& v) {
  Json j = Json::object();
  PeerFields(j, v.peer);
  j["awaiting_approval"] = v.awaiting;
  // Replaces the value PeerFields may have put under the same key. With a non-empty peer
  // fingerprint the member keeps its early place, after the names, and takes this value; otherwise
  // it is appended after awaiting_approval.
  j["fingerprint"] = v.fingerprint;
  return j;
}

// A braced list of pairs that each start with a string becomes a JSON object, not an array of
// arrays.
Json ToJson(const api::Code& v) { return Json{{"code", v.code}, {"expires_at_ms", v.expires_at_ms}}; }

Json ToJson(const api::Candidate& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["backend_id"] = v.backend_id;
  j["name"] = v.name;
  j["introduced_by"] = Strings(v.introduced_by);
  j["last_seen"] = v.last_seen;
  jsonutil::PutIfTrue(j, "ignored", v.ignored);
  jsonutil::PutIfTrue(j, "requested", v.requested);
  jsonutil::PutIfNotZero(j, "requested_until_ms", v.requested_until_ms);
  return j;
}

Json ToJson(const api::SyncBackendInfo& v) {
  return Json{{"state", v.state},
              {"id", v.id},
              {"implementation_id", v.implementation_id},
              {"transport_kind", v.transport_kind},
              {"pairing", v.pairing},
              {"external_channels", v.external_channels}};
}

Json ToJson(const api::HistoryItem& v) {
  Json j = Json::object();
  if (v.source_application) j["source_application"] = Json(*v.source_application);
  j["id"] = v.id;
  j["revision"] = v.revision;
  j["kind"] = v.kind;
  j["origin"] = v.origin;
  jsonutil::PutIfNotEmpty(j, "device_id", v.device_id);
  jsonutil::PutIfNotEmpty(j, "device_name", v.device_name);
  jsonutil::PutIfNotEmpty(j, "plugin_id", v.plugin_id);
  j["created_at_ms"] = v.created_at_ms;
  j["updated_at_ms"] = v.updated_at_ms;
  j["expires_at_ms"] = v.expires_at_ms;
  j["tags"] = Strings(v.tags);
  Json parts = Json::array();
  for (const auto& p : v.parts) {
    Json pj = Json::object();
    pj["available"] = p.available;
    pj["kind"] = p.kind;
    jsonutil::PutIfNotEmpty(pj, "mime", p.mime);
    pj["size"] = p.size;
    parts.push_back(std::move(pj));
  }
  j["parts"] = parts;
  j["total_bytes"] = v.total_bytes;
  j["sync_state"] = v.sync_state;
  Json backends = Json::array();
  for (const auto& b : v.backends) {
    Json bj = Json::object();
    bj["backend_id"] = b.backend_id;
    bj["state"] = b.state;
    bj["disposition"] = b.disposition;
    jsonutil::PutIfNotEmpty(bj, "error_code", b.error_code);
    backends.push_back(std::move(bj));
  }
  j["backends"] = backends;
  // Unlike parts and backends, which come out as [] when empty, this member is missing altogether
  // when there are no targets.
  if (!v.sync_targets.empty()) {
    Json targets = Json::array();
    for (const auto& t : v.sync_targets) {
      Json tj = Json::object();
      tj["backend_id"] = t.backend_id;
      tj["target_kind"] = t.target_kind;
      tj["target_id"] = t.target_id;
      jsonutil::PutIfNotEmpty(tj, "peer_id", t.peer_id);
      tj["state"] = t.state;
      jsonutil::PutIfNotEmpty(tj, "receipt_stage", t.receipt_stage);
      jsonutil::PutIfNotEmpty(tj, "transport_route", t.transport_route);
      jsonutil::PutIfNotEmpty(tj, "error_code", t.error_code);
      jsonutil::PutIfNotZero(tj, "updated_at_ms", t.updated_at_ms);
      targets.push_back(std::move(tj));
    }
    j["sync_targets"] = targets;
  }
  return j;
}

Json ToJson(const api::HistoryPage& v) {
  Json j = Json::object();
  j["items"] = ListToJson(v.items);
  // An empty cursor is left out, so the member's absence is what tells a client there is none.
  jsonutil::PutIfNotEmpty(j, "next_cursor", v.next_cursor);
  j["revision"] = v.revision;
  return j;
}

Json ToJson(const api::FolderListing& v) {
  Json entries = Json::array();
  for (const auto& e : v.entries) {
    entries.push_back(Json{{"name", e.name}, {"directory", e.directory}, {"size", e.size}});
  }
  Json j = Json::object();
  j["entries"] = entries;
  jsonutil::PutIfTrue(j, "truncated", v.truncated);
  return j;
}

Json ToJson(const api::Action& v) {
  Json j = Json::object();
  j["key"] = v.key;
  j["plugin_id"] = v.plugin_id;
  j["title"] = v.title;
  jsonutil::PutIfNotEmpty(j, "icon", v.icon);
  j["accepts"] = Strings(v.accepts);
  j["placements"] = Strings(v.placements);
  j["post_actions"] = Strings(v.post_actions);
  return j;
}

Json ToJson(const api::ClipboardView& v) {
  Json j = Json::object();
  j["summary"] = v.summary;
  jsonutil::PutIfNotEmpty(j, "text", v.text);
  j["formats"] = Strings(v.formats);
  // Left out when empty, whereas formats just above is then written as [].
  if (!v.files.empty()) j["files"] = Strings(v.files);
  return j;
}

Json ToJson(const api::FileCacheState& v) {
  Json j = Json::object();
  j["scope"] = v.scope;
  j["stored_bytes"] = v.stored_bytes;
  j["reserved_bytes"] = v.reserved_bytes;
  j["files"] = Json(v.files);
  j["custom_destination"] = v.custom_destination;
  return j;
}

// An event of kind "history" with no peer, info "h1" and time 100 gives
// {"kind":"history","info":"h1","time":100}; EventFanout puts this text into its data frame.
Json ToJson(const api::Event& v) {
  Json j = Json::object();
  j["kind"] = v.kind;
  jsonutil::PutIfNotEmpty(j, "peer", v.peer);
  jsonutil::PutIfNotEmpty(j, "info", v.info);
  j["time"] = v.time;
  return j;
}

}  // namespace kivo::server
