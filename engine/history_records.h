// The records of the engine's public history calls: the stored item as
// clients see it, listing requests and pages, item updates and deletions,
// leases of stored content, and the commit of processed content that the
// clipboard road hands in.
//
// The history component (engine/history) fills and reads them; the core
// only passes them through its facade. They are plain values: copying a
// record copies everything it holds (inline part bytes are shared, read-only).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/road_records.h"  // ApplyTicket
#include "engine/state_records.h"
#include "internal/runtime/context.h"
#include "sourceapp/application.h"

namespace kivo::engine {

// Item kinds and origin kinds.
inline constexpr std::string_view kHistoryKinds[] = {"text", "image", "files", "directory", "directory_reference"};
inline constexpr std::string_view kHistoryOriginKinds[] = {"local_system", "remote_device", "action",
                                                           "explicit",     "external",      "migration"};

struct HistoryOrigin {
  std::string kind;       // "kind"
  std::string device_id;  // "device_id", left out when empty
  std::string plugin_id;  // "plugin_id", left out when empty
  bool operator==(const HistoryOrigin&) const = default;
};

struct HistoryPartSummary {
  bool available = false;  // "available"
  std::string kind;        // "kind": "file" or "representation"
  std::string mime;        // "mime", left out when empty
  int64_t size = 0;        // "size"
  bool operator==(const HistoryPartSummary&) const = default;
};

struct HistoryBackendSyncState {
  std::string backend_id;
  std::string state;
  std::string disposition;
  std::string error_code;  // left out when empty
  bool operator==(const HistoryBackendSyncState&) const = default;
};

struct HistoryTargetSyncState {
  std::string backend_id;
  std::string target_kind;
  std::string target_id;
  std::string peer_id;  // the target id for "device" targets
  std::string state;
  std::string receipt_stage;
  std::string transport_route;
  std::string error_code;
  int64_t updated_at_ms = 0;
  bool operator==(const HistoryTargetSyncState&) const = default;
};

// One history item as every history read returns it. JSON: see
// engine/history/item.h.
struct HistoryItem {
  std::string id;
  uint64_t revision = 0;
  std::string kind;
  HistoryOrigin origin;
  std::optional<sourceapp::Application> source_application;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  int64_t expires_at_ms = 0;
  std::vector<std::string> tags;
  std::vector<HistoryPartSummary> parts;
  int64_t total_bytes = 0;
  std::string sync_state;
  std::vector<HistoryBackendSyncState> backend_sync_states;
  std::vector<HistoryTargetSyncState> sync_targets;
  bool operator==(const HistoryItem&) const = default;
};

struct HistoryFilter {
  std::vector<std::string> kinds;
  std::vector<std::string> tags;
  std::vector<std::string> origin_kinds;
  std::string device_id;
  int64_t created_from_ms = 0;
  int64_t created_before_ms = 0;
  bool operator==(const HistoryFilter&) const = default;
};

struct ListHistoryRequest {
  int limit = 0;  // 0: 50
  std::string cursor;
  HistoryFilter filter;
};

struct HistoryPage {
  std::vector<HistoryItem> items;
  std::string next_cursor;  // empty: no further page
  uint64_t history_revision = 0;
};

struct UpdateItemRequest {
  std::string id;
  uint64_t expected_revision = 0;
  std::optional<std::vector<std::string>> tags;  // absent: leave alone; empty: clear
  std::optional<int64_t> expires_at_ms;          // absent: leave alone; 0: never expires
};

struct DeleteItemRequest {
  std::string id;
  uint64_t expected_revision = 0;
};

// A lease on content rebuilt from a stored item.
struct ContentHandle {
  ContentDescriptor content;
  std::string lease_id;
};

// One entry of a referenced folder's listing (ListHistoryFolder).
struct FolderEntry {
  std::string name;
  bool directory = false;
  int64_t size = 0;
  bool operator==(const FolderEntry&) const = default;
};
// One level of a folder: its entries and whether it holds more than were
// returned.
struct FolderPage {
  std::vector<FolderEntry> entries;
  bool more = false;
};

struct ApplyHistoryRequest {
  bool user_restore = false;
  std::string history_id;
  std::string expected_epoch;
  uint64_t expected_sequence = 0;
};

// ---- Committing processed content ----

// A stream over one part's bytes: Read fills `out` and returns how many
// bytes it gave; 0 means the end.
class PartByteReader {
 public:
  virtual ~PartByteReader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
};

// One part of the processed content as the commit needs it.
struct CommitPart {
  std::string kind;  // "file" or "representation"
  std::string mime;
  std::string name;
  int64_t size = 0;
  // The bytes when the content holds them in memory: the content's own,
  // shared, never a copy (a text may be megabytes).
  std::shared_ptr<const std::string> bytes;
  // Opens the bytes for streaming (used when `bytes` is empty or too large).
  std::function<Result<std::unique_ptr<PartByteReader>>(const runtime::Context&)> open;
  std::string sha256;          // 64 lower-case hex digits, when known
  std::string cache_id;        // the file-cache entry holding this file, if any
  std::string persistent_ref;  // the host's reference to this file, if any
  std::string version;         // the referenced file's version
  std::vector<std::string> roots;  // directory tree roots of a manifest part
};

struct DedupRecord {
  std::string source;
  std::string transfer;
  std::string view;
  std::string relay_signature;
  int64_t ttl_ms = 0;
  int max = 0;
};

struct HistoryCommit {
  std::optional<sourceapp::Application> source_application;
  std::vector<CommitPart> parts;
  int64_t total_bytes = 0;
  // Bytes the content object already reserved in the storage budget.
  int64_t owned_bytes = 0;
  std::string item_type;  // the pipeline item's type
  HistoryOrigin origin;
  bool sync = true;
  // The first summary sync state; empty: "not_requested".
  std::string sync_state;
  std::vector<std::string> tags;
  int64_t expire_after_ms = 0;
  std::optional<DedupRecord> dedup;
  // The content goes on being used after the commit: its large
  // representations are then read from the new blobs.
  bool adopt = false;
};

struct CommitResult {
  std::string history_id;
  std::vector<std::string> tags;  // the normalised tags
  // Adopt mode: per part, the blob file that now holds its bytes (empty for
  // parts that got none); the blobs are held until ReleaseAdopted.
  std::vector<std::string> adopted_paths;
  std::vector<std::string> adopted_blobs;
};

// ---- Import of earlier-version history ----

// One representation or file of an earlier record.
struct ImportInput {
  std::string mime;
  std::string name;  // files only
  int64_t size = 0;
  std::function<Result<std::unique_ptr<PartByteReader>>(const runtime::Context&)> open;
  // Set when the host lends the file instead of a reader (refused for imports).
  bool file_source = false;
};

struct HistoryImportRequest {
  std::string source;     // 1..256 bytes
  std::string record_id;  // 1..256 bytes
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  std::vector<std::string> tags;
  std::vector<ImportInput> representations;
  std::vector<ImportInput> files;
};

struct HistoryImportResult {
  std::string history_id;        // "history_id"
  bool already_imported = false;  // "already_imported"
};

}  // namespace kivo::engine
