// Records of the service, configuration, clipboard, file-cache, event,
// submission, operation and adapter routes of the local API.
//
// Engine records that pass through unchanged (the service instance, the
// configuration state, snapshots, submission results, operations, received
// content, capabilities) are kept as JSON values. Every record has a
// Decode(JsonReader&, T&) for replies and, when sent, an Encode(const T&)
// that writes the keys of its wire form in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/localapi/errors.h"
#include "internal/localapi/json_codec.h"

namespace kivo::api {

struct ClipboardView {
  std::string summary;
  std::string text;
  std::vector<std::string> formats;
  std::vector<std::string> files;
};
void Decode(JsonReader& r, ClipboardView& v);

struct SetClipboardRequest {
  std::optional<std::string> text;  // an empty text is still written
  std::vector<std::string> files;
};
std::string Encode(const SetClipboardRequest& v);

// The engine's file-cache state with its keys at the top level, plus
// custom_destination.
struct FileCacheState {
  std::string scope;
  int64_t stored_bytes = 0;
  int64_t reserved_bytes = 0;
  Json files;  // carried unchanged
  bool custom_destination = false;
};
void Decode(JsonReader& r, FileCacheState& v);

struct Event {
  std::string kind;
  std::string peer;
  std::string info;
  int64_t time = 0;  // whole seconds since the Unix epoch
};
void Decode(JsonReader& r, Event& v);

// The body of POST /v1/submissions. device_ids: nullopt leaves the key out,
// an empty list is written as [] (the service tells the two apart).
struct SubmitInput {
  std::string history_id;
  bool async = false;
  bool local_only = false;
  bool suppress_cue = false;
  std::string request_id;
  Json snapshot;
  std::optional<std::vector<std::string>> device_ids;
};
std::string Encode(const SubmitInput& v);
// A snapshot of one plain text (its bytes as the one "text/plain" part), as
// SubmitInput::snapshot carries what was copied.
Json PlainTextSnapshot(std::string_view text);

// What the client reads of a submission result; the whole record is kept.
struct SubmissionResult {
  std::string stage;
  std::string phase;
  std::optional<Error> error;  // present when phase is "failed"
  Json raw;                    // the whole record as received
};
void Decode(JsonReader& r, SubmissionResult& v);

struct OperationsFilter {
  bool active = false;
  std::string history_id;
};

struct ClipboardApplication {
  std::string mark;
  std::string failure;
};
void Decode(JsonReader& r, ClipboardApplication& v);

// Reads an engine error record into an Error (code: message).
void Decode(JsonReader& r, std::optional<Error>& v);
Result<Error> DecodeEngineError(const Json& j);

}  // namespace kivo::api
