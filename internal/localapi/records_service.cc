/*
 * Maps clipboard, file-cache, event and submission records to and from the JSON of the local API.
 * Each Decode hands its keys to a JsonReader, which keeps any failure for the caller to check, and
 * each Encode builds a request body with a JsonWriter. PlainTextSnapshot makes a value that
 * SubmitInput can carry, and DecodeEngineError reads the error nested in a submission result.
 */
#include "internal/localapi/records_service.h"

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/encoding/encoding.h"

namespace kivo::api {

void Decode(JsonReader& r, ClipboardView& v) {
  r.Str("summary", v.summary);
  r.Str("text", v.text);
  r.Strings("formats", v.formats);
  r.Strings("files", v.files);
}

std::string Encode(const SetClipboardRequest& v) {
  JsonWriter w;
  // Tests for presence, not length: nullopt leaves the key out, while an empty string still goes
  // out as "text":"".
  if (v.text) w.Str("text", *v.text);
  w.StringsOmit("files", v.files);
  return w.Finish();
}

void Decode(JsonReader& r, FileCacheState& v) {
  r.Str("scope", v.scope);
  r.I64("stored_bytes", v.stored_bytes);
  r.I64("reserved_bytes", v.reserved_bytes);
  r.Value("files", v.files);
  r.Bool("custom_destination", v.custom_destination);
}

void Decode(JsonReader& r, Event& v) {
  r.Str("kind", v.kind);
  r.Str("peer", v.peer);
  r.Str("info", v.info);
  r.I64("time", v.time);
}

std::string Encode(const SubmitInput& v) {
  JsonWriter w;
  w.StrOmit("history_id", v.history_id)
      .BoolOmit("async", v.async)
      .BoolOmit("local_only", v.local_only)
      .BoolOmit("suppress_cue", v.suppress_cue)
      .Str("request_id", v.request_id)
      .Value("snapshot", v.snapshot);
  if (v.device_ids) w.Strings("device_ids", v.device_ids);
  return w.Finish();
}

// The bytes travel as base64, so text that is not valid UTF-8 survives the JSON: "hi" gives one
// part with the Data "aGk=". An empty text still gives one part, with empty Data.
Json PlainTextSnapshot(std::string_view text) {
  const std::string data =
      encoding::Base64StdEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return Json{{"Parts", Json::array({Json{{"Format", "text/plain"}, {"Data", data}}})}};
}

// Works on a reader of its own, so a bad field fails this call alone and the caller decides what
// that means for the record around it.
Result<Error> DecodeEngineError(const Json& j) {
  JsonReader r(j);
  std::string code, message;
  bool retryable = false;
  int64_t after = 0;
  r.Str("code", code);
  r.Str("message", message);
  r.Bool("retryable", retryable);
  r.I64("retry_after_ms", after);
  if (!r.ok()) return Fail(r.status().error());
  return EngineError(std::move(code), std::move(message), retryable, after);
}

void Decode(JsonReader& r, SubmissionResult& v) {
  r.Str("stage", v.stage);
  r.Str("phase", v.phase);
  // A missing error and a null one both leave v.error unset; a malformed one fails the whole
  // record.
  if (const Json* e = r.Find("error"); e != nullptr && !e->is_null()) {
    auto err = DecodeEngineError(*e);
    if (!err) {
      r.Fail("error", "an error record");
    } else {
      v.error = *err;
    }
  }
  v.raw = r.json();
}

void Decode(JsonReader& r, ClipboardApplication& v) {
  r.Str("mark", v.mark);
  r.Str("failure", v.failure);
}

}  // namespace kivo::api
