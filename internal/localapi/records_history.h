// Records of the history, search, action and annotation routes.
//
// HistoryItem.revision and HistoryPage.revision are JSON numbers (all 20
// digits of an unsigned 64-bit value survive); the search pages' history
// revisions are decimal strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/localapi/errors.h"
#include "internal/localapi/json_codec.h"
#include "internal/localapi/records_service.h"

namespace kivo::api {

struct HistoryPart {
  bool available = false;
  std::string kind;
  std::string mime;
  int64_t size = 0;
};

// Sync state for one backend. HistoryTargetSync below is finer, adding the target, peer, receipt
// stage and route, and an item carries a list of each.
struct HistoryBackendSync {
  std::string backend_id, state, disposition, error_code;
};

struct HistoryTargetSync {
  std::string backend_id, target_kind, target_id, peer_id, state, receipt_stage,
      transport_route, error_code;
  int64_t updated_at_ms = 0;
};

struct HistoryItem {
  // An untyped JSON value, unset when the item names no source application.
  std::optional<Json> source_application;
  std::string id;
  // Unsigned, like HistoryUpdate::revision, so a value can pass from an item into an update
  // without a sign conversion.
  uint64_t revision = 0;
  std::string kind;
  std::string origin;
  std::string device_id;
  std::string device_name;
  std::string plugin_id;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  int64_t expires_at_ms = 0;
  std::vector<std::string> tags;
  std::vector<HistoryPart> parts;
  int64_t total_bytes = 0;
  std::string sync_state;
  std::vector<HistoryBackendSync> backends;
  std::vector<HistoryTargetSync> sync_targets;
};

struct HistoryPage {
  std::vector<HistoryItem> items;
  // Kept just as received; nothing in the decoder looks inside it.
  std::string next_cursor;
  uint64_t revision = 0;
};

// Has neither an Encode nor a Decode here, unlike HistoryUpdate. Its fields are plain values, so 0
// and empty can't be told apart from "not set".
struct HistoryQuery {
  int limit = 0;
  std::string cursor;
  std::vector<std::string> kinds, origins, tags;
  std::string device_id;
  int64_t from_ms = 0;
  int64_t before_ms = 0;
};

// Each optional has three cases to keep in mind: unset leaves the key out, an empty or zero value
// is sent, and any other value is sent as it is. Setting expires_at_ms to 0 is therefore not the
// same as leaving it alone.
struct HistoryUpdate {
  uint64_t revision = 0;
  std::optional<std::vector<std::string>> tags;  // written (even empty) when present
  std::optional<int64_t> expires_at_ms;          // written (even 0) when present
};
std::string Encode(const HistoryUpdate& v);

struct FolderEntry {
  std::string name;
  bool directory = false;
  int64_t size = 0;
};
struct FolderListing {
  std::vector<FolderEntry> entries;
  // Has to be checked along with entries, as the list alone doesn't show that it was cut short.
  bool truncated = false;
};

struct HistoryEnrichInput {
  std::string plugin_id;
  bool force = false;
};
std::string Encode(const HistoryEnrichInput& v);

struct HistorySearchHit {
  HistoryItem item;
  Json preview;
};
struct HistorySearchPage {
  std::vector<HistorySearchHit> hits;
  std::string next_cursor;
  uint64_t history_revision = 0;  // decimal string in JSON
  int64_t evaluated_at_ms = 0;
  bool index_incomplete = false;
};

// Carries the same paging and revision fields as HistorySearchPage, but leaves the candidates as
// one JSON value instead of a list of typed hits.
struct HistorySearchCandidatesPage {
  Json candidates;
  std::string next_cursor;
  uint64_t history_revision = 0;
  int64_t evaluated_at_ms = 0;
  bool index_incomplete = false;
};

struct HistorySearchCounts {
  // Matched by position only, so the holder has to remember the order in which it asked.
  std::vector<uint64_t> counts;
  uint64_t history_revision = 0;
  int64_t evaluated_at_ms = 0;
  bool index_incomplete = false;
};

struct Action {
  std::string key, plugin_id, title, icon;
  std::vector<std::string> accepts, placements, post_actions;
  bool operator==(const Action&) const = default;
};

// request_id and apply are written whatever their value, so a default-built input still sends an
// empty request_id and apply as false.
struct ActionInput {
  bool cancel_on_context = false;
  std::string request_id;
  bool apply = false;
};
std::string Encode(const ActionInput& v);

struct HostOpenEffect {
  std::string target, value;
};

// The result of running an action. effect and host_open are separate optionals read from separate
// keys, so either, both or neither can be set.
struct ActionOutput {
  HistoryItem item;
  SubmissionResult submission;
  std::optional<Json> effect;
  std::optional<HostOpenEffect> host_open;
  bool applied = false;
  // Set only when the reply holds a readable, non-null error record. A caller should look at it as
  // well as at applied, since the two are read independently.
  std::optional<Error> apply_error;
};

void Decode(JsonReader& r, HistoryPart& v);
void Decode(JsonReader& r, HistoryBackendSync& v);
void Decode(JsonReader& r, HistoryTargetSync& v);
void Decode(JsonReader& r, HistoryItem& v);
void Decode(JsonReader& r, HistoryPage& v);
void Decode(JsonReader& r, FolderEntry& v);
void Decode(JsonReader& r, FolderListing& v);
void Decode(JsonReader& r, HistorySearchHit& v);
void Decode(JsonReader& r, HistorySearchPage& v);
void Decode(JsonReader& r, HistorySearchCandidatesPage& v);
void Decode(JsonReader& r, HistorySearchCounts& v);
void Decode(JsonReader& r, Action& v);
void Decode(JsonReader& r, HostOpenEffect& v);
void Decode(JsonReader& r, ActionOutput& v);

}  // namespace kivo::api
