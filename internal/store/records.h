// The records of the history database `kivo.db`: what the store's
// components take and return, their fixed errors and the store's bounds.
//
// Records are plain values, copied in and out; none refers to the database.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sqlite/error.h"

namespace kivo::store {

using Bytes = std::vector<uint8_t>;

// ---- Fixed errors callers recognise by identity. ----
inline constexpr ErrorKind kNoSuchHistoryItem{"store: no such history item"};
inline constexpr ErrorKind kHistoryRevisionMismatch{"store: history item revision mismatch"};
inline constexpr ErrorKind kSearchIndexIncomplete{"store: search index incomplete"};
inline constexpr ErrorKind kNoSuchDevice{"store: no such device"};
inline constexpr ErrorKind kDeviceRevisionMismatch{"store: device revision mismatch"};
inline constexpr ErrorKind kDeviceKeyConflict{"store: device id or key already registered with another key"};
// A new or revoked device refused while the roster's pending cap is reached.
inline constexpr ErrorKind kTooManyPending{"too many unapproved devices"};
inline constexpr ErrorKind kNoSuchBinding{"store: no such binding"};
inline constexpr ErrorKind kBindingRevisionMismatch{"store: binding revision mismatch"};
inline constexpr ErrorKind kNoSuchChannel{"store: no such channel"};
inline constexpr ErrorKind kChannelRevisionMismatch{"store: channel revision mismatch"};
inline constexpr ErrorKind kNoRelayRoute{"store: no relay route for device"};
inline constexpr ErrorKind kNoRelayToken{"store: no relay token for device"};
// The no-rows result of a single-row read that found nothing (the SQLite
// layer's own, so callers test one kind whichever layer reported it).
inline constexpr const ErrorKind& kNoRows = sqlite::kNoRows;

// Bounds checked where a query enters the store: a page holds at most
// kMaxPageItems items, and each list of a filter (kinds, tags, terms, ...)
// at most kMaxFilterValues values, so that no request can load the whole
// history at once or build a statement of unbounded size.
inline constexpr int kMaxPageItems = 10000;
inline constexpr size_t kMaxFilterValues = 1000;

// The schema version this code reads and writes.
inline constexpr int kSchemaVersion = 21;

// ---- Search index records. ----
struct SearchDocument {
  std::string Text;       // body shown in previews
  std::string Folded;     // lower-cased text that is matched (FoldText of the body); empty: the store folds it
  std::string Extension;  // lower-case file extension without the dot, or empty
  std::string Kind;       // document kind; empty means the source's default
  // The body when it is an immutable buffer its owner shares (a large text
  // held in memory is then not copied to be indexed); Text is then empty.
  std::shared_ptr<const std::string> SharedText;
  // The body when it is read a piece at a time from where it is kept
  // instead of being held whole (a large text its receiver staged to a
  // file): each call gives its StreamedSize bytes, from the first, in
  // pieces to the function it is passed, and fails when they cannot be
  // read or a piece fails. Text, SharedText and Folded are then empty (the
  // store folds it). The store reads it only inside the insert it is given
  // to.
  using BodyPiece = std::function<Status(std::string_view)>;
  std::function<Status(const BodyPiece&)> ReadBody;
  int64_t StreamedSize = 0;

  // The body: SharedText when set, else Text (empty for a streamed body).
  std::string_view Body() const { return SharedText ? std::string_view(*SharedText) : std::string_view(Text); }
  // The body's size, streamed or not.
  int64_t BodySize() const { return ReadBody ? StreamedSize : static_cast<int64_t>(Body().size()); }
};

// ---- History records. ----
struct HistoryPart {
  std::string Kind;  // "rep" or "file"
  std::string MIME;
  std::string Name;
  int64_t Size = 0;
  std::optional<Bytes> Inline;
  std::string Blob;
  std::string Ref;
  std::string Version;
  bool operator==(const HistoryPart&) const = default;
};

struct BackendSync {
  std::string State;
  std::string Disposition;
  std::string ErrorCode;
  bool operator==(const BackendSync&) const = default;
};

struct TargetSync {
  std::string BackendID;
  std::string TargetKind;
  std::string TargetID;
  std::string State;
  std::string ReceiptStage;
  std::string TransportRoute;
  std::string ErrorCode;
  int64_t UpdatedMs = 0;
  bool operator==(const TargetSync&) const = default;
};

struct HistoryItem {
  // Used only at insertion (SyncBlocked is also read back).
  std::vector<SearchDocument> SearchDocs;
  bool SearchReady = false;
  int64_t SearchBudget = 0;
  bool SyncBlocked = false;

  int64_t Seq = 0;
  int64_t OrderMs = 0;
  std::string ID;
  uint64_t Revision = 0;
  std::string Kind;
  std::string OriginKind;
  std::string DeviceID;
  std::string PluginID;
  std::optional<Bytes> SourceApplication;
  int64_t CreatedMs = 0;
  int64_t UpdatedMs = 0;
  int64_t ExpiresMs = 0;
  std::string SyncState;
  int64_t TotalBytes = 0;
  std::vector<std::string> Tags;
  std::vector<HistoryPart> Parts;
  std::map<std::string, BackendSync> BackendStates;
  std::vector<TargetSync> SyncTargets;
  std::string ImportSource;
  std::string ImportRecord;
};

struct HistoryFilter {
  std::vector<std::string> Kinds;
  std::vector<std::string> OriginKinds;
  std::vector<std::string> Tags;
  std::string DeviceID;
  int64_t FromMs = 0;
  int64_t BeforeMs = 0;
  bool operator==(const HistoryFilter&) const = default;
};

// One page of the history list, newest first by (order time, seq).
struct HistoryQuery {
  HistoryFilter Filter;
  // When > 0, no item with a higher seq is returned, whatever its order
  // time: a client paging through the list pins the page set it started
  // with, so items inserted meanwhile do not shift later pages.
  int64_t Upper = 0;
  // When > 0, the seq of the last item of the previous page: the page starts
  // strictly after the list position (AfterTime, After), that is at an
  // earlier order time, or the same order time with a lower seq.
  int64_t After = 0;
  // The order time of the item `After`; when 0 it is looked up (an item that
  // no longer exists then gives an empty page).
  int64_t AfterTime = 0;
  // The most items to return, 0..kMaxPageItems; 0 returns none.
  int Limit = 0;
  // When > 0, items expired at this time are left out.
  int64_t NowMs = 0;
};

struct HistoryPage {
  std::vector<HistoryItem> Items;
  uint64_t Revision = 0;
  int64_t MaxSeq = 0;
};

struct InsertResult {
  int64_t Seq = 0;
  uint64_t Revision = 0;
};

// ---- De-duplication. ----
struct DedupKey {
  std::string Source;
  std::string Transfer;
  std::string View;
};

struct Dedup {
  DedupKey Key;
  std::string RelaySignature;
  int64_t NowMs = 0;
  int64_t TTLMs = 0;
  int Max = 0;
};

enum RelayReceipt : int {
  RelayReceiptNone = 0,
  RelayReceiptOtherSignature = 1,
  RelayReceiptDiscarded = 2,
  RelayReceiptSeen = 3,
  RelayReceiptCommitted = 4,
};

struct DedupLookup {
  bool Found = false;
  bool Committed = false;
};

struct OrdinaryDedup {
  bool Seen = false;
  bool Committed = false;
  bool HedgeOnly = false;
};

// ---- Housekeeping rows. ----
struct CachedFile {
  std::string ID;
  std::string Name;
  int64_t Size = 0;
  int64_t CompletedMs = 0;
  bool Available = false;
  bool operator==(const CachedFile&) const = default;
};

struct ImportLimits {
  int64_t MaxItems = 0;
  int64_t MaxBytes = 0;
  int64_t MaxStoredBytes = 0;
};

struct HistoryUpdate {
  HistoryItem Item;
  bool Changed = false;
  uint64_t Revision = 0;
};

struct DeleteResult {
  std::vector<std::string> Blobs;
  uint64_t Revision = 0;
};

// Items an expiry transaction removes at most: a sweep that finds a large
// backlog (a device asleep for weeks, an import of short-lived items) takes
// it in transactions of this size, each short enough that commits and
// readers on other connections interleave with it.
inline constexpr int kExpiryChunk = 256;

struct ExpiryResult {
  std::vector<std::string> IDs;
  std::vector<std::string> Blobs;
  uint64_t Revision = 0;
};

struct HistoryTotalsResult {
  int64_t Items = 0;
  int64_t Bytes = 0;
};

// ---- Devices, bindings, channels. ----
struct Device {
  std::string ID;
  Bytes PublicKey;
  std::string Name;
  std::string ReportedName;
  std::string DeviceKind;
  std::string DeviceOS;
  std::string Trust;
  int64_t Revision = 0;
  int64_t CreatedMs = 0;
  int64_t UpdatedMs = 0;
};

// Valid and Normalized are implemented with the roster, in devices.cc.
struct BindingPolicy {
  std::string Text;
  std::string Images;
  std::string Files;
  bool Valid() const;
  BindingPolicy Normalized() const;
  bool operator==(const BindingPolicy&) const = default;
};

struct Binding {
  std::string ID;
  std::string DeviceID;
  std::string InstanceID;
  Bytes RemoteContext;
  std::string State;
  bool SyncEnabled = false;
  BindingPolicy Policy;
  int64_t AuthRevision = 0;
  int64_t Revision = 0;
  int64_t CreatedMs = 0;
  int64_t UpdatedMs = 0;
  int64_t LastActiveMs = 0;
  std::string LastError;
  Bytes Endpoint;
  // The device proved a pairing ticket for this path. PairMethod says how
  // it held it: "code" (resolved from a pairing code) or "ticket" (an
  // exported ticket); empty when the mark was written before the method was
  // kept. Both live in the one `ticket` column (0 none, 1 method unknown,
  // 2 code, 3 ticket), so a version that only knows the yes/no mark reads
  // any non-zero value as the mark and its max() update keeps the method.
  bool Ticket = false;
  std::string PairMethod;
};

struct Channel {
  std::string ID;
  std::string InstanceID;
  Bytes RemoteContext;
  std::string Name;
  std::string ReportedName;
  bool Enabled = false;
  bool AutoApply = false;
  int64_t Revision = 0;
  int64_t CreatedMs = 0;
  int64_t UpdatedMs = 0;
  int64_t LastActiveMs = 0;
  std::string LastError;
};

struct Candidate {
  std::string DeviceID;
  std::string InstanceID;
  std::string IntroducerID;
  std::string Name;
  Bytes Address;
  int64_t SeenMs = 0;
};

struct CandidateRequest {
  std::string DeviceID;
  std::string InstanceID;
  int64_t RequestedMs = 0;
};

struct RelayRoute {
  std::string DeviceID;
  std::string RelayOrigin;
  std::string MailboxID;
  std::string DeliveryToken;
  int64_t MaxBytes = 0;
  uint64_t Epoch = 0;
  int64_t UpdatedMs = 0;
  bool OriginalImages = false;
  bool OriginalImagesV2 = false;
  bool MultiOrigin = false;
};

struct RelayToken {
  std::string DeviceID;
  std::string RelayOrigin;
  std::string DeliveryToken;
  std::string TokenHash;
  uint64_t Epoch = 0;
  int64_t CreatedMs = 0;
};

struct BackendInstance {
  std::string ID;
  std::string Implementation;
  std::string ConfigHash;
};

// ---- Search requests. ----
struct SearchSource {
  std::string Kind;
  std::string DeviceID;
  bool operator==(const SearchSource&) const = default;
};

struct SearchFilter : HistoryFilter {
  std::vector<std::string> Terms;
  std::vector<std::string> Types;
  std::vector<std::string> Extensions;
  bool TagAny = false;
  std::vector<SearchSource> Sources;
  bool operator==(const SearchFilter&) const = default;
};

// One page of a search; Upper, After, AfterTime, NowMs and Limit mean what
// they mean in HistoryQuery.
struct SearchRead {
  SearchFilter Filter;
  int64_t Upper = 0;
  int64_t After = 0;
  int64_t AfterTime = 0;
  int64_t NowMs = 0;
  int Limit = 0;
};

struct SearchHit {
  HistoryItem Item;
  std::string Preview;
  std::string MatchKind;
};

struct SearchResult {
  std::vector<SearchHit> Hits;
  uint64_t Revision = 0;
  int64_t MaxSeq = 0;
  bool Ready = false;
};

struct SearchCandidate {
  std::string Key;
  std::string Value;
  std::string Label;
  std::string Kind;
  std::string DeviceID;
};

// Ready, as for a search: false when an item that a filter selects by its
// other conditions is not in the index (its text and extensions are then
// not counted, and its extensions not listed).
struct CountResult {
  std::vector<int64_t> Counts;
  uint64_t Revision = 0;
  bool Ready = false;
};

struct CandidateResult {
  std::vector<SearchCandidate> Candidates;
  uint64_t Revision = 0;
  bool Ready = false;
};

// ---- Enrichment. ----
struct EnrichmentRecord {
  std::string PluginID;
  std::string PluginVersion;
  std::string Status;
  int64_t UpdatedMs = 0;
};

struct AnnotationAsset {
  std::string Key;
  std::string MIME;
  std::string Blob;
  int64_t ByteSize = 0;
  bool operator==(const AnnotationAsset&) const = default;
};

struct Annotation {
  std::string PluginID;
  std::string Type;
  std::string PluginVersion;
  Bytes PayloadJSON;
  std::vector<AnnotationAsset> Assets;
  int64_t UpdatedMs = 0;
};

struct SaveEnrichmentInput {
  std::string ItemID;
  std::string PluginID;
  std::string PluginVersion;
  std::string Status;
  std::vector<std::string> AddTags;
  std::vector<Annotation> Annotations;
  std::vector<SearchDocument> SearchDocs;
  int64_t SearchBudget = 0;
  int MaxTags = 0;
  int64_t NowMs = 0;
};

struct SaveEnrichmentResult {
  uint64_t HistoryRevision = 0;
  uint64_t ItemRevision = 0;
  std::vector<std::string> OldBlobs;
  bool Changed = false;
};


// Documents written but not yet moved into the full-text index (see
// search_index.h).
struct SearchQueue {
  int64_t docs = 0;
  int64_t bytes = 0;
};

}  // namespace kivo::store
