/*
 * Writes the bodies of history and action requests and reads history pages, search results, folder
 * listings and action results from a JsonReader. Small records are decoded first and larger ones
 * build on them: a page reads items, and an item reads its parts, backends and sync targets.
 * Decoders return nothing, so the caller has to check the reader before using the record.
 */
#include "internal/localapi/records_history.h"

#include <nlohmann/json.hpp>

namespace kivo::api {

// The revision is written even when nothing else is. Revision 7 with an expiry of 0 and no tags
// gives {"revision":7,"expires_at_ms":0}, while an unset expiry leaves that key out.
std::string Encode(const HistoryUpdate& v) {
  JsonWriter w;
  w.U64("revision", v.revision);
  if (v.tags) w.Strings("tags", v.tags);
  if (v.expires_at_ms) w.I64("expires_at_ms", *v.expires_at_ms);
  return w.Finish();
}

std::string Encode(const HistoryEnrichInput& v) {
  return JsonWriter().StrOmit("plugin_id", v.plugin_id).BoolOmit("force", v.force).Finish();
}

// apply is written even when false, so the body states the choice outright.
std::string Encode(const ActionInput& v) {
  return JsonWriter()
      .BoolOmit("cancel_on_context", v.cancel_on_context)
      .Str("request_id", v.request_id)
      .Bool("apply", v.apply)
      .Finish();
}

void Decode(JsonReader& r, HistoryPart& v) {
  r.Bool("available", v.available);
  r.Str("kind", v.kind);
  r.Str("mime", v.mime);
  r.I64("size", v.size);
}

void Decode(JsonReader& r, HistoryBackendSync& v) {
  r.Str("backend_id", v.backend_id);
  r.Str("state", v.state);
  r.Str("disposition", v.disposition);
  r.Str("error_code", v.error_code);
}

void Decode(JsonReader& r, HistoryTargetSync& v) {
  r.Str("backend_id", v.backend_id);
  r.Str("target_kind", v.target_kind);
  r.Str("target_id", v.target_id);
  r.Str("peer_id", v.peer_id);
  r.Str("state", v.state);
  r.Str("receipt_stage", v.receipt_stage);
  r.Str("transport_route", v.transport_route);
  r.Str("error_code", v.error_code);
  r.I64("updated_at_ms", v.updated_at_ms);
}

void Decode(JsonReader& r, HistoryItem& v) {
  r.OptValue("source_application", v.source_application);
  r.Str("id", v.id);
  r.U64("revision", v.revision);
  r.Str("kind", v.kind);
  r.Str("origin", v.origin);
  r.Str("device_id", v.device_id);
  r.Str("device_name", v.device_name);
  r.Str("plugin_id", v.plugin_id);
  r.I64("created_at_ms", v.created_at_ms);
  r.I64("updated_at_ms", v.updated_at_ms);
  r.I64("expires_at_ms", v.expires_at_ms);
  r.Strings("tags", v.tags);
  r.List("parts", v.parts);
  r.I64("total_bytes", v.total_bytes);
  r.Str("sync_state", v.sync_state);
  r.List("backends", v.backends);
  r.List("sync_targets", v.sync_targets);
}

void Decode(JsonReader& r, HistoryPage& v) {
  r.List("items", v.items);
  r.Str("next_cursor", v.next_cursor);
  // Read as a JSON number. The search pages use U64String for history_revision because there the
  // value is quoted, 42 here against "42" there, so the two readers can't be swapped.
  r.U64("revision", v.revision);
}

void Decode(JsonReader& r, FolderEntry& v) {
  r.Str("name", v.name);
  r.Bool("directory", v.directory);
  r.I64("size", v.size);
}

void Decode(JsonReader& r, FolderListing& v) {
  r.List("entries", v.entries);
  r.Bool("truncated", v.truncated);
}

void Decode(JsonReader& r, HistorySearchHit& v) {
  r.Obj("item", v.item);
  // Kept as a JSON value next to the typed item, so its layout can change without a change here.
  r.Value("preview", v.preview);
}

void Decode(JsonReader& r, HistorySearchPage& v) {
  r.List("hits", v.hits);
  r.Str("next_cursor", v.next_cursor);
  r.U64String("history_revision", v.history_revision);
  r.I64("evaluated_at_ms", v.evaluated_at_ms);
  r.Bool("index_incomplete", v.index_incomplete);
}

void Decode(JsonReader& r, HistorySearchCandidatesPage& v) {
  r.Value("candidates", v.candidates);
  r.Str("next_cursor", v.next_cursor);
  r.U64String("history_revision", v.history_revision);
  r.I64("evaluated_at_ms", v.evaluated_at_ms);
  r.Bool("index_incomplete", v.index_incomplete);
}

void Decode(JsonReader& r, HistorySearchCounts& v) {
  // The counts carry no labels, so only their position tells them apart, and their order must be
  // kept.
  r.U64s("counts", v.counts);
  r.U64String("history_revision", v.history_revision);
  r.I64("evaluated_at_ms", v.evaluated_at_ms);
  r.Bool("index_incomplete", v.index_incomplete);
}

void Decode(JsonReader& r, Action& v) {
  r.Str("key", v.key);
  r.Str("plugin_id", v.plugin_id);
  r.Str("title", v.title);
  r.Str("icon", v.icon);
  r.Strings("accepts", v.accepts);
  r.Strings("placements", v.placements);
  r.Strings("post_actions", v.post_actions);
}

void Decode(JsonReader& r, HostOpenEffect& v) {
  r.Str("target", v.target);
  r.Str("value", v.value);
}

// Reads the item and submission as nested records and the effect as an untyped value. The action's
// own failure, apply_error, is data inside a reply that decodes well; it isn't a failure of the
// reader.
void Decode(JsonReader& r, ActionOutput& v) {
  r.Obj("item", v.item);
  r.Obj("submission", v.submission);
  r.OptValue("effect", v.effect);
  r.Opt("host_open", v.host_open);
  r.Bool("applied", v.applied);
  // A missing key and an explicit null both leave apply_error unset. Testing the pointer first
  // matters, because e is dereferenced right after.
  if (const Json* e = r.Find("apply_error"); e != nullptr && !e->is_null()) {
    auto err = DecodeEngineError(*e);
    if (!err) {
      // An error record that can't be read fails the whole decode; otherwise the caller would see
      // no apply_error and could take the action for one without an error.
      r.Fail("apply_error", "an error record");
    } else {
      v.apply_error = *err;
    }
  }
}

}  // namespace kivo::api
