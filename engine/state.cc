/*
 * Turns a State snapshot and the records inside it into ordered JSON for clients. StateToJson is
 * the root: it walks the lists and hands each record to its own converter, which may call further
 * ones for bindings, targets and errors. The converters only read their argument and return a
 * fresh value, so they share no state and need no order of calls. Keys come out in the order they
 * are assigned, so moving a line changes the output.
 */
#include "engine/state.h"

#include <string>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/jsonutil.h"

namespace kivo::engine {
namespace {

nlohmann::ordered_json DeviceToJson(const Device& d) {
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["reported_name"] = d.reported_name;
  j["fingerprint"] = d.fingerprint;
  j["trust"] = d.trust;
  if (d.info) j["info"] = DeviceInfoToJson(*d.info);
  j["revision"] = d.revision;
  j["updated_ms"] = d.updated_ms;
  auto b = nlohmann::ordered_json::array();
  // An absent list and an empty one both come out as [], although the record keeps them apart.
  if (d.bindings) {
    for (const auto& x : *d.bindings) {
      b.push_back(DeviceBindingToJson(x));
    }
  }
  j["bindings"] = std::move(b);
  return j;
}

}  // namespace

// The switch has no default, so compilers that check enum switches can point out a method added
// later without a name. `none`, and a value outside the enum, reach the empty return.
std::string_view PairMethodName(PairMethod m) {
  switch (m) {
    case PairMethod::code:
      return "code";
    case PairMethod::ticket:
      return "ticket";
    case PairMethod::none:
      break;
  }
  return "";
}

nlohmann::ordered_json DeviceBindingToJson(const DeviceBinding& x) {
  nlohmann::ordered_json j;
  j["id"] = x.id;
  j["instance_id"] = x.instance_id;
  j["state"] = x.state;
  // Written even when false, unlike the marks further down, so a paused binding is stated
  // outright.
  j["sync_enabled"] = x.sync;
  j["policy"] = {{"text", x.policy.text}, {"images", x.policy.images}, {"files", x.policy.files}};
  j["revision"] = x.revision;
  // Zero stands for "not known" here; leaving the key out keeps a client from showing it as a real
  // time.
  if (x.last_active_ms != 0) j["last_active_ms"] = x.last_active_ms;
  if (!x.last_error.empty()) j["last_error"] = x.last_error;
  // The roster always names the link; a record made elsewhere may not.
  if (!x.connection.empty()) j["connection"] = x.connection;
  if (!x.connection_path.empty()) j["connection_path"] = x.connection_path;
  if (x.latency_ms != 0) j["latency_ms"] = x.latency_ms;
  if (x.last_checked_ms != 0) j["last_checked_ms"] = x.last_checked_ms;
  // Governs the next key too. A ticket with method `none` gives "ticket": true alone; without a
  // ticket neither key appears, whatever `pair_method` holds.
  if (x.ticket) j["ticket"] = true;
  // Left out when unknown: a reader of the bare mark reads it as a code.
  if (x.ticket && x.pair_method != PairMethod::none) j["pair_method"] = std::string(PairMethodName(x.pair_method));
  if (x.relay_route_ready) j["relay_route_ready"] = true;
  return j;
}

namespace {

nlohmann::ordered_json TargetToJson(const TargetStatus& t) {
  // Made an object at once because the first keys are conditional; a default-made value would be
  // null until something is assigned.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  jsonutil::PutIfNotEmpty(j, "backend_id", t.backend);
  jsonutil::PutIfNotEmpty(j, "target_kind", t.kind);
  jsonutil::PutIfNotEmpty(j, "target_id", t.id);
  // A device target names its device twice, so that a reader looking for a
  // device needs no knowledge of target kinds.
  if (t.kind == "device") jsonutil::PutIfNotEmpty(j, "peer_id", t.id);
  j["state"] = t.state;
  jsonutil::PutIfNotEmpty(j, "transport_route", t.transport_route);
  jsonutil::PutIfNotEmpty(j, "receipt_stage", t.receipt_stage);
  // Byte counts are always written, part numbers only when nonzero: 512 of 2048 bytes with no
  // parts gives {"bytes_sent": 512, "total_bytes": 2048}.
  if (t.progress) {
    nlohmann::ordered_json pj{{"bytes_sent", t.progress->bytes_sent}, {"total_bytes", t.progress->total_bytes}};
    jsonutil::PutIfNotZero(pj, "part_index", t.progress->part_index);
    jsonutil::PutIfNotZero(pj, "part_count", t.progress->part_count);
    j["progress"] = std::move(pj);
  }
  if (t.error) j["error"] = ErrorToJson(*t.error);
  return j;
}

}  // namespace

nlohmann::ordered_json OperationToJson(const Operation& op) {
  nlohmann::ordered_json j;
  j["id"] = op.id;
  j["request_id"] = op.request_id;
  j["kind"] = op.kind;
  jsonutil::PutIfNotEmpty(j, "history_id", op.history_id);
  j["created_at_ms"] = op.created_at_ms;
  j["updated_at_ms"] = op.updated_at_ms;
  j["phase"] = op.phase;
  if (op.pairing) {
    j["pairing"] = {{"peer_id", op.pairing->peer_id},
                    {"fingerprint", op.pairing->fingerprint},
                    {"awaiting_local_approval", op.pairing->awaiting_local_approval},
                    {"awaiting_remote_approval", op.pairing->awaiting_remote_approval}};
  }
  if (op.error) j["error"] = ErrorToJson(*op.error);
  // Tests for presence before looking inside the list. Unlike a device's bindings, an empty list
  // here drops the key.
  if (op.targets && !op.targets->empty()) {
    auto t = nlohmann::ordered_json::array();
    for (const auto& x : *op.targets) t.push_back(TargetToJson(x));
    j["targets"] = std::move(t);
  }
  if (!op.outcome.empty()) j["outcome"] = op.outcome;
  if (op.receive) {
    const ReceiveOperation& r = *op.receive;
    nlohmann::ordered_json rj{{"backend_id", r.backend_id}, {"peer_id", r.peer_id}, {"state", r.state}};
    if (!r.content_kind.empty()) rj["content_kind"] = r.content_kind;
    if (r.file_count != 0) rj["file_count"] = r.file_count;
    if (!r.transport_route.empty()) rj["transport_route"] = r.transport_route;
    // Progress is written for every receive, even at its start; a total of 0 then tells the client
    // that the size is unknown.
    nlohmann::ordered_json pj{{"bytes_received", r.progress.bytes_received},
                              {"total_bytes", r.progress.total_bytes}};
    if (r.progress.part_index != 0) pj["part_index"] = r.progress.part_index;
    if (r.progress.part_count != 0) pj["part_count"] = r.progress.part_count;
    rj["progress"] = std::move(pj);
    j["receive"] = std::move(rj);
  }
  return j;
}

nlohmann::ordered_json ReceivedToJson(const ReceivedContent& r) {
  // Built first because it is moved whole into "content" below; `parts` must not be used after
  // that. With no parts it stays [], not null.
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const auto& p : r.content.parts) {
    parts.push_back({{"kind", p.kind}, {"mime", p.mime}, {"name", p.name}, {"size", p.size}});
  }
  nlohmann::ordered_json j;
  j["receipt_id"] = r.receipt_id;
  j["content"] = {{"source_application", r.content.source_application},
                  {"id", r.content.id},
                  {"parts", std::move(parts)},
                  {"total_size", r.content.total_size}};
  j["peer_id"] = r.peer_id;
  j["channel_id"] = r.channel_id;
  j["auto_apply"] = r.auto_apply;
  j["received_at_ms"] = r.received_at_ms;
  j["expires_at_ms"] = r.expires_at_ms;
  j["apply_state"] = r.apply_state;
  j["delivery_mode"] = r.delivery_mode;
  // Text, because many JSON readers hold numbers as doubles, which are exact only up to 2^53:
  // 9007199254740993 would arrive as 9007199254740992.
  j["send_seq"] = std::to_string(r.send_seq);
  j["send_intent"] = r.send_intent;
  j["auto_apply_superseded"] = r.auto_apply_superseded;
  if (!r.history_id.empty()) j["history_id"] = r.history_id;
  return j;
}


nlohmann::ordered_json StateToJson(const State& s) {
  nlohmann::ordered_json j;
  j["instance_id"] = s.instance_id;
  // Clients must turn this back into a number before comparing revisions, since as text "10" sorts
  // before "9".
  j["revision"] = std::to_string(s.revision);
  j["lifecycle"] = s.lifecycle;
  j["runtime"] = s.runtime;
  j["self"] = {{"id", s.self.id}, {"name", s.self.name}};
  j["settings"] = SettingsStateToJson(s.settings);
  j["capabilities"] = CapabilitiesToJson(s.capabilities);
  auto devices = nlohmann::ordered_json::array();
  for (const auto& d : s.devices) devices.push_back(DeviceToJson(d));
  j["devices"] = std::move(devices);
  // The double braces make an object with one key. Single braces would make the array ["active",
  // false], on which the string key below would throw.
  nlohmann::ordered_json pc{{"active", s.pairing_code.active}};
  if (s.pairing_code.expires_at_ms != 0) pc["expires_at_ms"] = s.pairing_code.expires_at_ms;
  j["pairing_code"] = std::move(pc);
  auto ops = nlohmann::ordered_json::array();
  for (const auto& op : s.operations) ops.push_back(OperationToJson(op));
  j["operations"] = std::move(ops);
  auto rec = nlohmann::ordered_json::array();
  for (const auto& r : s.received) rec.push_back(ReceivedToJson(r));
  j["received"] = std::move(rec);
  j["history_revision"] = std::to_string(s.history_revision);
  // All four keys are written once a ticket is held, so an id that does not apply to its kind
  // appears as an empty string.
  if (s.active_apply) {
    j["active_apply"] = {{"kind", s.active_apply->kind},
                         {"history_id", s.active_apply->history_id},
                         {"receipt_id", s.active_apply->receipt_id},
                         {"content_id", s.active_apply->content_id}};
  }
  return j;
}

}  // namespace kivo::engine
