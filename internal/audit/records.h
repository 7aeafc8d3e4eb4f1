// Audit records, identifiers, trace references and the normalisers that bound
// every string before it reaches the audit store.
//
// The audit trail never carries clipboard content: free text is cut down to
// a bounded token or a member of a closed set, and request ids, source
// application names and added tags are never stored. Enumerations are plain
// strings with closed value sets (listed with each field).
//
// Thread-safety: records are plain values; every function here is pure
// except NewID, which reads the system's random source and is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace kivo::audit {

using TraceKind = std::string;   // "copy" (default), "system"
using Stage = std::string;       // "capture" ... "end", "system"
using StepType = std::string;    // dotted names, e.g. "commit.stored"
using StepStatus = std::string;  // "ok", "failed", ..., "in_flight", "unknown"
using StageState = std::string;  // "unavailable" (stored default), "ok", ...
using Impact = std::string;      // "local_only" (default), "pending", ...

struct StageSummary {
  StageState Capture;
  StageState Processing;
  StageState Commit;
  StageState Sync;
  StageState Use;
  StageState End;
};

struct TraceSummary {
  int64_t Generation = 0;  // no key
  std::string TraceID;
  std::string Kind;
  std::string Origin;
  std::string EntryType;
  std::string HistoryID;
  std::string ParentTraceID;
  std::string RequestID;  // never stored
  std::string SourceAppID;
  std::string SourceAppName;  // never stored
  std::string SourceAppPlatform;
  std::string OSMarker;
  std::string ContentType;
  int64_t SizeBytes = -1;
  int64_t ItemCount = 0;
  std::string Impact;
  std::string PrimaryReason;
  bool Incomplete = false;
  std::string IncompleteReason;
  int64_t CreatedMs = 0;
  int64_t UpdatedMs = 0;
  StageSummary Stages;
  std::vector<std::string> TargetIDs;
  int64_t AttemptCount = 0;
  int64_t StepCount = 0;
};

struct ReceivePath {
  std::optional<int64_t> Chunks;
  int64_t Bytes = 0;
  std::optional<int64_t> DurationMs;
  std::string TransportPath;
};

struct ReceiveTransfer {
  std::string Route;
  std::string DeliveryMode;
  std::optional<ReceivePath> P2P;
  std::optional<ReceivePath> Relay;

  // A cleaned copy, or nothing when the route is outside the receive set.
  std::optional<ReceiveTransfer> Sanitized() const;
};

struct StepMeta {
  std::string ProcessorStage;
  std::optional<bool> Persist;
  std::optional<bool> Sync;
  std::optional<int64_t> ExpireSeconds;
  std::vector<std::string> AddedTags;  // never stored
  std::string OnErrorPolicy;
  std::optional<bool> Deduplicated;
  std::string TargetID;
  std::string TargetKind;
  std::string BackendID;
  std::string BindingID;
  std::string Route;
  std::string TransportPath;
  std::string RouteOutcome;
  std::string ReceiptStage;
  std::string Disposition;
  std::string Trigger;
  std::optional<bool> Replayed;
  std::string ActionKey;
  std::string ExternalEffect;
  std::string ChildTraceID;
  std::string ParentTraceID;
  std::string OSMarker;
  std::string SourceAppID;
  std::string SourceAppName;  // never stored
  std::string ContentType;
  std::optional<int64_t> SizeBytes;
  std::optional<int64_t> ItemCount;
  std::optional<int64_t> TargetCount;
  std::optional<int64_t> ConfirmedCount;
  std::optional<int64_t> RelayStoredCount;
  std::optional<int64_t> FailedCount;
  std::optional<int64_t> RemovedCount;
  std::optional<kivo::audit::ReceiveTransfer> ReceiveTransfer;

  // The stored form: cleaned field by field, compact JSON, "{}" with the
  // limited flag set when it does not fit in `byte_limit` (0: 2048).
  std::pair<std::string, bool> Encode(int64_t byte_limit) const;
};

// Bounds of the JSON read back from a file. Metadata is written within the
// recorder's metadata limit (2048 bytes by default); a larger configured
// limit raises the read bound with it (see StepMetaFromJson's caller).
inline constexpr size_t kMaxStoredMetaBytes = 64 * 1024;
inline constexpr size_t kMaxPerfEntriesBytes = 128 * 1024;

// JSON of step metadata as the store writes it (keys in declaration order,
// empty fields left out), and its reading back through the strict parser:
// at most `max_bytes`, 8 levels deep, no duplicate keys.
nlohmann::ordered_json StepMetaToJson(const StepMeta& m);
Result<StepMeta> StepMetaFromJson(std::string_view text, size_t max_bytes = kMaxStoredMetaBytes);

struct StepRecord {
  int64_t Seq = 0;
  std::string Stage;
  std::string Type;
  std::string Status;
  int64_t AtMs = 0;
  int64_t DurationMs = 0;
  std::string ActorID;
  std::string AttemptID;
  std::string OperationID;
  std::string ReasonCode;
  std::optional<StepMeta> Meta;
};

struct TargetRecord {
  std::string TargetID;
  std::string TargetKind;
  std::string BackendID;
  std::string Status;
  std::string ReceiptStage;
  std::string P2POutcome;
  std::string RelayOutcome;
  std::string ReasonCode;
  int64_t UpdatedMs = 0;
};

struct AttemptRecord {
  std::string AttemptID;
  std::string RequestID;  // never stored
  std::string OperationID;
  std::string Trigger;
  std::string Disposition;
  std::string ReasonCode;
  int64_t StartedMs = 0;
  int64_t FinishedMs = 0;
  bool InFlight = false;
  std::vector<TargetRecord> Targets;
};

struct TraceDetail {
  TraceSummary Trace;
  std::vector<StepRecord> Steps;
  std::vector<AttemptRecord> Attempts;
  std::vector<std::string> ChildTraceIDs;
  bool ParentTraceAvailable = false;
};

// Changes to an existing trace; an empty field leaves the stored value.
struct TraceUpdate {
  std::string HistoryID;
  std::string ParentTraceID;
  std::string Impact;
  std::string PrimaryReason;
  bool Incomplete = false;
  std::string IncompleteReason;
  std::string StageCapture;
  std::string StageProcessing;
  std::string StageCommit;
  std::string StageSync;
  std::string StageUse;
  std::string StageEnd;
  int64_t UpdatedMs = 0;
};

struct GapWindow {
  int64_t StartedMs = 0;
  int64_t EndedMs = 0;
  std::string Reason;
  int64_t DroppedCount = 0;
};

struct Availability {
  std::string Status;  // "healthy", "degraded", "unavailable"
  bool Degraded = false;
  int64_t DroppedCount = 0;
  int64_t QueueDepth = 0;
  int64_t QueueCapacity = 0;
  int64_t RetentionDays = 0;
  int64_t DiskBytes = 0;
  int64_t DiskLimitBytes = 0;
  std::string LastErrorReason;
  std::vector<GapWindow> Gaps;
};

struct ListQuery {
  int64_t SinceMs = 0;
  int64_t UntilMs = 0;
  std::string Kind;
  std::string TraceID;
  std::string HistoryID;
  std::string Origin;
  std::string ContentType;
  std::string TargetID;
  std::string Impact;
  std::string ReasonCode;
  std::string Search;
  std::string Cursor;
  int64_t Limit = 0;
  int64_t ExportBeforeMs = 0;
};

struct ListResult {
  std::vector<TraceSummary> Traces;
  std::string NextCursor;
  kivo::audit::Availability Availability;
};

struct PerfEntry {
  std::string ID;
  std::string Name;  // never stored
  std::string Runtime;
  int64_t PID = 0;
  bool Running = false;
  bool Sampled = false;
  bool CPUValid = false;
  double CPUPercent = 0;
  bool MemorySupported = false;
  uint64_t MemoryBytes = 0;
  std::string MemoryBasis;
  uint64_t Calls = 0;
};

struct PerfSample {
  int64_t Generation = 0;
  std::string RunID;
  uint64_t Seq = 0;
  int64_t AtMs = 0;
  int64_t ElapsedNs = 0;
  int64_t GoElapsedNs = 0;
  std::string Kind;
  bool GUIAbsent = false;
  std::string BackgroundSessionID;
  std::vector<PerfEntry> Entries;
};

struct PerfSession {
  int64_t Generation = 0;
  std::string SessionID;
  std::string RunID;
  std::string Status;
  int64_t StartedAtMs = 0;
  int64_t EndedAtMs = 0;
  int64_t DurationMs = 0;
  int64_t StartedElapsedNs = 0;
  int64_t EndedElapsedNs = 0;
  int64_t RecordedAtMs = 0;  // no key
};

// Perf entries as the stored JSON array, and back.
Result<std::string> EncodePerfEntries(const std::vector<PerfEntry>& entries);
Result<std::vector<PerfEntry>> DecodePerfEntries(std::string_view text);

// ---- identifiers, tokens and closed sets ----

// prefix + 24 lower-case hex digits from 12 random bytes.
std::string NewID(std::string_view prefix);

std::string SanitizeToken(std::string_view text, int64_t byte_limit);
std::string SanitizeEnum(std::string_view text, const std::vector<std::string_view>& allowed);

std::string NormalizeReason(std::string_view text);
std::string NormalizeOSMarker(std::string_view text);
std::string NormalizeOrigin(std::string_view text);
std::string NormalizeContentType(std::string_view text);
std::string NormalizeSourceAppID(std::string_view text);
std::string SafeActionKey(std::string_view text);

// Closed sets used by the recorder and the store.
extern const std::vector<std::string_view> kPlatformSet;
extern const std::vector<std::string_view> kTriggerSet;
extern const std::vector<std::string_view> kTargetRecordKindSet;
extern const std::vector<std::string_view> kReasonVocabulary;

struct ParsedTraceRef {
  int64_t generation = 0;
  std::string id;
  std::string prefix;  // "@trace", "@history" or empty
};
ParsedTraceRef ParseTraceRef(std::string_view text);
std::string SanitizeTraceRef(std::string_view text);
// Builds "@trace:<g>:<id>" / "@history:<g>:<id>" when g is non-zero and
// equals `current`; the empty string otherwise.
std::string BuildTraceRef(std::string_view prefix, int64_t generation, int64_t current,
                          std::string_view id);

// Text helpers shared by the package.
std::string TrimSpace(std::string_view s);
std::string ToLowerAscii(std::string_view s);

}  // namespace kivo::audit
