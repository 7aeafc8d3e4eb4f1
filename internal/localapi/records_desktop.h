// Records of the audit, Action Cue, panel apply, temporary transfer,
// diagnostics, desktop update and external API token routes. Audit results,
// observability states, snapshots and restore results are other
// subsystems' records, carried as JSON values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/localapi/json_codec.h"
#include "internal/localapi/records_history.h"

namespace kivo::api {

// The audit list filter; turned into a query string, never JSON.
struct AuditListQuery {
  int64_t since_ms = 0, until_ms = 0;
  std::string kind, trace_id, history_id, origin, content_type, target_id, impact, reason_code,
      search, cursor;
  int limit = 0;
};

// summary is optional, so a reply without one differs from a summary that holds an empty value.
struct AuditBackgroundPerf {
  std::optional<Json> summary;
  std::vector<Json> sessions;
};

// Only Encode is declared for this type, as for the three panel apply requests below: these
// records are written here, not read.
struct CaptureBlockReport {
  std::optional<Json> source_application;
  std::string os_marker, reason_code;
  int64_t at_ms = 0;
};
std::string Encode(const CaptureBlockReport& v);

struct CueActionItem {
  std::string key, kind, plugin_id, title, icon;
};
struct CueSlot {
  std::string cue_id, history_id;
  std::vector<CueActionItem> actions;
  int64_t expires_at_ms = 0;
};
struct CueState {
  std::optional<CueSlot> slot;
};
struct CueTriggerResponse {
  bool triggered = false;
  std::optional<ActionOutput> result;
};

struct PanelApplyBeginRequest {
  std::string profile, service_id, request_id, history_id;
  bool plain = false, local_only = false;
  std::optional<Json> observed_before;
};
std::string Encode(const PanelApplyBeginRequest& v);

// The complete and release requests below also have service_id and token fields, so a caller has
// to keep the grant until it has built whichever of them it sends. epoch appears in neither.
struct PanelApplyGrant {
  std::string service_id, epoch, token;
  Json snapshot;
  bool has_files = false, replayed = false;
  std::optional<Json> restore;
};

struct PanelApplyCompleteRequest {
  std::string profile, service_id, request_id, token, outcome;
  std::optional<Json> read_back;
  std::string error_code;
};
std::string Encode(const PanelApplyCompleteRequest& v);

struct PanelApplyCompleteReply {
  bool applied = false;
  std::optional<Json> restore;
};

struct PanelApplyReleaseRequest {
  std::string profile, service_id, token;
  std::vector<std::string> current_paths;
};
std::string Encode(const PanelApplyReleaseRequest& v);

struct Transfer {
  std::string id, state, reason, link, code;
  int64_t expires_at_ms = 0;
  int items = 0;
  int64_t bytes = 0;
};

struct ReceivedItem {
  std::string kind, name, mime;
  int64_t size = 0;
  std::string text;
};
struct ReceiveResult {
  std::vector<ReceivedItem> items;
};

struct DesktopUpdateStatus {
  bool auto_check_update = false, auto_download_update = false;
  std::string available_version;
};

struct DesktopUpdateSelection {
  std::string token;
  // Kept as text because parsing a JSON value and writing it again may change its spacing or
  // number format.
  RawJson manifest;  // exact text received
};
// Takes the whole text rather than a JsonReader, since a parsed value no longer has the original
// bytes that manifest must hold. Failure comes back in the Result, not in a reader.
Result<DesktopUpdateSelection> DecodeDesktopUpdateSelection(std::string_view text);

// The overloads nest through their field types: CueState holds a CueSlot, which holds
// CueActionItems, and ReceiveResult holds ReceivedItems. They return nothing, so a caller learns
// of a bad field by checking the reader afterwards.
void Decode(JsonReader& r, CueActionItem& v);
void Decode(JsonReader& r, CueSlot& v);
void Decode(JsonReader& r, CueState& v);
void Decode(JsonReader& r, CueTriggerResponse& v);
void Decode(JsonReader& r, PanelApplyGrant& v);
void Decode(JsonReader& r, PanelApplyCompleteReply& v);
void Decode(JsonReader& r, Transfer& v);
void Decode(JsonReader& r, ReceivedItem& v);
void Decode(JsonReader& r, ReceiveResult& v);
void Decode(JsonReader& r, DesktopUpdateStatus& v);
void Decode(JsonReader& r, AuditBackgroundPerf& v);

}  // namespace kivo::api
