/*
 * Turns desktop requests into JSON text and reads replies back into structs. Each Encode chains
 * calls on one temporary JsonWriter, so the call order is the member order in the text. The
 * JsonReader templates pick the Decode overload for a nested record's own type and run it on a
 * reader of its own, whose error is passed to the outer reader's status if that holds none yet.
 */
#include "internal/localapi/records_desktop.h"

namespace kivo::api {

std::string Encode(const CaptureBlockReport& v) {
  // Nothing here is written when empty, so a report with nothing set encodes as an empty object.
  return JsonWriter()
      .ValueOmit("source_application", v.source_application)
      .StrOmit("os_marker", v.os_marker)
      .StrOmit("reason_code", v.reason_code)
      .I64Omit("at_ms", v.at_ms)
      .Finish();
}

std::string Encode(const PanelApplyBeginRequest& v) {
  // service_id may be left out here, while the complete and release requests below write theirs
  // even when empty.
  return JsonWriter()
      .Str("profile", v.profile)
      .StrOmit("service_id", v.service_id)
      .Str("request_id", v.request_id)
      .Str("history_id", v.history_id)
      .BoolOmit("plain", v.plain)
      .BoolOmit("local_only", v.local_only)
      .ValueOmit("observed_before", v.observed_before)
      .Finish();
}

std::string Encode(const PanelApplyCompleteRequest& v) {
  return JsonWriter()
      .Str("profile", v.profile)
      .Str("service_id", v.service_id)
      .Str("request_id", v.request_id)
      .Str("token", v.token)
      .Str("outcome", v.outcome)
      .ValueOmit("read_back", v.read_back)
      .StrOmit("error_code", v.error_code)
      .Finish();
}

std::string Encode(const PanelApplyReleaseRequest& v) {
  return JsonWriter()
      .Str("profile", v.profile)
      .Str("service_id", v.service_id)
      .Str("token", v.token)
      .StringsOmit("current_paths", v.current_paths)
      .Finish();
}

Result<DesktopUpdateSelection> DecodeDesktopUpdateSelection(std::string_view text) {
  auto j = ParseFirstValue(text);
  if (!j) return Fail(j.error());
  DesktopUpdateSelection v;
  // A null document passes as an empty selection; any other non-object fails in the reader.
  JsonReader r(*j);
  r.Str("token", v.token);
  if (!r.ok()) return Fail(r.status().error());
  if (j->is_object()) {
    // Taking the bytes from text keeps the manifest's own spacing and member order, which a parsed
    // value loses. If the member is repeated the last one stays, and a null one is kept as the
    // text null.
    if (auto members = RawMembers(text)) {
      for (const auto& [k, raw] : *members) {
        if (k == "manifest") v.manifest.text = std::string(raw);
      }
    } else if (auto it = j->find("manifest"); it != j->end()) {
      // Reached when, for example, bytes follow the object: ParseFirstValue ignores them but
      // RawMembers refuses them. The manifest is then written out anew, and its bytes may differ
      // from those received.
      v.manifest.text = it->dump();
    }
  }
  return v;
}

void Decode(JsonReader& r, CueActionItem& v) {
  r.Str("key", v.key);
  r.Str("kind", v.kind);
  r.Str("plugin_id", v.plugin_id);
  r.Str("title", v.title);
  r.Str("icon", v.icon);
}

void Decode(JsonReader& r, CueSlot& v) {
  r.Str("cue_id", v.cue_id);
  r.Str("history_id", v.history_id);
  r.List("actions", v.actions);
  r.I64("expires_at_ms", v.expires_at_ms);
}

// A missing or null slot leaves the optional unset and is no error.
void Decode(JsonReader& r, CueState& v) { r.Opt("slot", v.slot); }

void Decode(JsonReader& r, CueTriggerResponse& v) {
  r.Bool("triggered", v.triggered);
  r.Opt("result", v.result);
}

void Decode(JsonReader& r, PanelApplyGrant& v) {
  r.Str("service_id", v.service_id);
  r.Str("epoch", v.epoch);
  r.Str("token", v.token);
  r.Value("snapshot", v.snapshot);
  r.Bool("has_files", v.has_files);
  r.Bool("replayed", v.replayed);
  r.OptValue("restore", v.restore);
}

void Decode(JsonReader& r, PanelApplyCompleteReply& v) {
  r.Bool("applied", v.applied);
  r.OptValue("restore", v.restore);
}

void Decode(JsonReader& r, Transfer& v) {
  r.Str("id", v.id);
  r.Str("state", v.state);
  r.Str("reason", v.reason);
  r.Str("link", v.link);
  r.Str("code", v.code);
  r.I64("expires_at_ms", v.expires_at_ms);
  r.Int("items", v.items);
  r.I64("bytes", v.bytes);
}

void Decode(JsonReader& r, ReceivedItem& v) {
  r.Str("kind", v.kind);
  r.Str("name", v.name);
  r.Str("mime", v.mime);
  r.I64("size", v.size);
  r.Str("text", v.text);
}

void Decode(JsonReader& r, ReceiveResult& v) { r.List("items", v.items); }

void Decode(JsonReader& r, DesktopUpdateStatus& v) {
  r.Bool("auto_check_update", v.auto_check_update);
  r.Bool("auto_download_update", v.auto_download_update);
  r.Str("available_version", v.available_version);
}

void Decode(JsonReader& r, AuditBackgroundPerf& v) {
  r.OptValue("summary", v.summary);
  // A missing or null list leaves sessions as it was; a given one replaces it.
  r.List("sessions", v.sessions);
}

}  // namespace kivo::api
