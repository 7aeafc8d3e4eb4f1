// The history database `kivo.db`: history items, their search index,
// de-duplication rows, the device roster, bindings, channels, candidates,
// relay rows, backend-instance records and enrichment annotations.
//
// A Store owns two SQLite connections to one file: the main connection, on
// which every write and nearly every read runs one at a time, and a
// read-only connection on which searches read consistent snapshots while the
// writer continues (WAL). Every statement is prepared once per connection
// and takes its values as bound parameters.
//
// Thread-safety: every method may be called from any thread. Calls on the
// main connection are serialised by `mu_` (a transaction holds it from BEGIN
// to COMMIT); searches by `search_mu_`; NextSendSequence additionally by
// `send_seq_mu_` (taken before `mu_`). Records returned are plain copies.
// Ownership: the Store owns both connections and closes them in Close() or
// its destructor; it is neither copyable nor movable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"
#include "internal/sqlite/error.h"

namespace kivo::sqlite {
class Conn;
}  // namespace kivo::sqlite

namespace kivo::store {

using sqlite::Conn;
using Bytes = std::vector<uint8_t>;

// ---- Fixed errors callers recognise by identity. ----
inline constexpr ErrorKind kNoSuchHistoryItem{"store: no such history item"};
inline constexpr ErrorKind kHistoryRevisionMismatch{"store: history item revision mismatch"};
inline constexpr ErrorKind kSearchIndexIncomplete{"store: search index incomplete"};
inline constexpr ErrorKind kNoSuchDevice{"store: no such device"};
inline constexpr ErrorKind kDeviceRevisionMismatch{"store: device revision mismatch"};
inline constexpr ErrorKind kDeviceKeyConflict{"store: device id or key already registered with another key"};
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
inline constexpr int kSchemaVersion = 12;

// ---- Search index records. ----
struct SearchDocument {
  std::string Text;       // body shown in previews
  std::string Folded;     // lower-cased text that is matched
  std::string Extension;  // lower-case file extension without the dot, or empty
  std::string Kind;       // document kind; empty means the source's default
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

struct HistoryQuery {
  HistoryFilter Filter;
  int64_t Upper = 0;
  int64_t After = 0;
  int64_t AfterTime = 0;
  int Limit = 0;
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
  bool Ticket = false;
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

struct CountResult {
  std::vector<int64_t> Counts;
  uint64_t Revision = 0;
};

struct CandidateResult {
  std::vector<SearchCandidate> Candidates;
  uint64_t Revision = 0;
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


// Documents written but not yet moved into the full-text index.
struct SearchQueue {
  int64_t docs = 0;
  int64_t bytes = 0;
};

class Store {
 public:
  // Opens or creates the database file at `path` (taken literally, never as
  // a URI), brings its schema to version 12 and opens the search handle.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the search handle, then the main handle; joins both errors.
  Status Close();

  // ---- meta and send sequence ----
  Result<std::optional<Bytes>> Meta(std::string_view key);
  Status SetMeta(std::string_view key, const Bytes& value);
  Status SetMetaDurable(const runtime::Context& ctx, std::string_view key, const Bytes& value);
  Result<uint64_t> NextSendSequence(const runtime::Context& ctx);

  // ---- history items ----
  Result<InsertResult> InsertHistory(const HistoryItem& item);
  Result<InsertResult> InsertHistoryDedup(const HistoryItem& item, const std::optional<Dedup>& dedup);
  Result<HistoryItem> GetHistory(std::string_view id, int64_t now_ms, bool with_inline);
  Result<HistoryPage> ListHistory(const HistoryQuery& q);
  Result<uint64_t> HistoryRevision();

  // ---- sync state ----
  Result<uint64_t> SetSyncState(std::string_view id, std::string_view state,
                                const std::map<std::string, BackendSync>& backends,
                                const std::vector<TargetSync>& targets, int64_t now_ms);
  Result<std::vector<std::string>> InterruptPending(int64_t now_ms);

  // ---- de-duplication ----
  Status PutDedup(const Dedup& d);
  Result<DedupLookup> LookupDedup(const DedupKey& k, int64_t now_ms, int64_t ttl_ms);
  Result<bool> HasDedup(const DedupKey& k, int64_t now_ms, int64_t ttl_ms);
  Status DeleteDedup(const DedupKey& k);
  Result<RelayReceipt> LookupRelayReceipt(std::string_view source, std::string_view transfer,
                                          std::string_view signature, int64_t now_ms, int64_t ttl_ms);
  Result<bool> HasOtherDedupView(const DedupKey& k, std::string_view other_view, int64_t now_ms,
                                 int64_t ttl_ms);
  Result<OrdinaryDedup> LookupOrdinaryReceiveDedup(const DedupKey& k, int64_t now_ms, int64_t ttl_ms);

  // ---- clean-up candidates, imports, file cache ----
  Result<std::vector<HistoryItem>> HistoryCleanupCandidates(const std::vector<std::string>& excluded,
                                                            int64_t skip_seq, int limit,
                                                            std::string_view mode);
  Result<int64_t> CleanupHistoryCount(const std::vector<std::string>& excluded);
  Result<bool> CachedFileReferenced(std::string_view id);
  Result<bool> CachedFileProtected(std::string_view id, const std::vector<std::string>& tags);
  Result<std::optional<std::string>> LookupHistoryImport(std::string_view source, std::string_view record);
  Result<ImportLimits> HistoryImportLimits();
  Status ImportHistoryTags(const std::vector<std::string>& tags);
  Result<std::vector<std::string>> ListHistoryTags();
  Result<std::vector<CachedFile>> CachedFiles();
  Status PutCachedFile(const CachedFile& f);
  Status PublishCachedFile(std::string_view id, int64_t completed_ms);
  Result<bool> RetireUnreferencedCachedFile(std::string_view id);
  Status ForgetCachedFile(std::string_view id);

  // ---- update, deletion, expiry, totals ----
  Result<HistoryUpdate> UpdateHistory(std::string_view id, uint64_t expected_revision,
                                      const std::optional<std::vector<std::string>>& tags,
                                      std::optional<int64_t> expires_ms, int64_t now_ms);
  Result<DeleteResult> DeleteHistory(std::string_view id, uint64_t expected_revision);
  Result<DeleteResult> RollbackHistoryDedup(std::string_view id, const DedupKey& key);
  Result<ExpiryResult> ExpiredHistory(int64_t now_ms);
  Result<HistoryTotalsResult> HistoryTotals();
  Result<bool> BlobInUse(std::string_view blob);
  Result<std::set<std::string>> ReferencedBlobs();

  // ---- devices ----
  Result<store::Device> AddDevice(std::string_view id, const Bytes& public_key, std::string_view reported_name);
  Result<store::Device> Device(std::string_view id);
  Result<std::vector<store::Device>> Devices();
  Result<std::vector<store::Device>> RevokedDevices();
  Result<store::Device> SetDeviceName(std::string_view id, int64_t expected_revision, std::string_view name);
  Result<store::Device> TrustDevice(std::string_view id, int64_t expected_revision);
  Status ApproveDevice(std::string_view id, int64_t expected_revision,
                       const std::map<std::string, int64_t>& binding_revisions);
  Status RevokeDevice(std::string_view id, int64_t expected_revision);
  Result<bool> SetDeviceInfo(std::string_view id, std::string_view binding_id, uint64_t trust_revision,
                             std::string_view kind, std::string_view os);

  // ---- bindings ----
  Result<store::Binding> AddBinding(std::string_view id, std::string_view device_id,
                                    std::string_view instance_id, const Bytes& remote_context);
  Result<store::Binding> Binding(std::string_view id);
  Result<std::vector<store::Binding>> Bindings(std::string_view device_id);
  Result<store::Binding> InstanceBinding(std::string_view device_id, std::string_view instance_id);
  Result<std::vector<store::Binding>> InstanceBindings(std::string_view instance_id);
  Result<store::Binding> AuthorizeBinding(std::string_view id, int64_t expected_revision);
  Result<store::Binding> SetBindingSync(std::string_view id, int64_t expected_revision, bool enabled);
  Result<store::Binding> SetBindingPolicy(std::string_view id, int64_t expected_revision,
                                          const BindingPolicy& policy);
  Result<store::Binding> UpdateBinding(std::string_view id, int64_t expected_revision,
                                       std::optional<bool> sync, const std::optional<BindingPolicy>& policy);
  Status ReportBinding(std::string_view id, int64_t last_active_ms, std::string_view last_error);
  Status RemoveBinding(std::string_view id, int64_t expected_revision);
  Status SetBindingEndpoint(std::string_view id, const Bytes& endpoint, bool ticket);

  // ---- channels ----
  Result<store::Channel> AddChannel(std::string_view id, std::string_view instance_id,
                                    const Bytes& remote_context, std::string_view reported_name);
  Result<store::Channel> EnsureChannel(std::string_view id, std::string_view instance_id,
                                       const Bytes& remote_context, std::string_view reported_name);
  Result<store::Channel> ChannelByContext(std::string_view instance_id, const Bytes& remote_context);
  Result<store::Channel> Channel(std::string_view id);
  Result<std::vector<store::Channel>> Channels();
  Result<store::Channel> SetChannelName(std::string_view id, int64_t expected_revision, std::string_view name);
  Result<store::Channel> SetChannelEnabled(std::string_view id, int64_t expected_revision, bool enabled);
  Result<store::Channel> SetChannelAutoApply(std::string_view id, int64_t expected_revision, bool auto_apply);
  Status ReportChannel(std::string_view id, int64_t last_active_ms, std::string_view last_error);
  Status RemoveChannel(std::string_view id, int64_t expected_revision);

  // ---- candidates ----
  Status ReplaceVouches(std::string_view introducer_id, std::string_view instance_id,
                        const std::vector<store::Candidate>& vouches, int64_t now_ms, int64_t max_age_ms);
  Status DropIntroducer(std::string_view introducer_id);
  Result<std::vector<store::Candidate>> Candidates(int64_t now_ms, int64_t max_age_ms);
  Status SetCandidateIgnored(std::string_view device_id, bool ignored, int64_t now_ms);
  Result<std::set<std::string>> IgnoredCandidates();
  Status RequestCandidate(std::string_view device_id, std::string_view instance_id, int64_t now_ms);
  Result<std::vector<CandidateRequest>> CandidateRequests(int64_t now_ms, int64_t max_age_ms);
  Status ClearCandidateRequest(std::string_view device_id);

  // ---- relay ----
  Status UpsertRelayRoute(const store::RelayRoute& r);
  Result<store::RelayRoute> RelayRoute(std::string_view device_id);
  Status DeleteRelayRoute(std::string_view device_id);
  Status UpsertRelayToken(const store::RelayToken& t);
  Result<store::RelayToken> RelayToken(std::string_view device_id, std::string_view origin);
  Result<std::vector<store::RelayToken>> DeleteRelayTokens(std::string_view device_id);
  Result<std::vector<store::RelayToken>> RelayTokens();
  Status RememberOfficialRelayMailbox(std::string_view origin);
  // On an unknown origin: the kNoRows error (the stop time is then 0).
  Result<int64_t> RelayMailboxDrain(std::string_view origin, int64_t stop_after_ms);
  Result<std::map<std::string, int64_t>> OfficialRelayMailboxes();

  // ---- backend instances ----
  Status BindBackendInstances(const std::vector<BackendInstance>& instances);

  // ---- search index ----
  Status RepairSearch(int64_t seq, const std::vector<SearchDocument>& docs, bool ready, int64_t budget);
  Result<std::vector<HistoryItem>> SearchUnready(int64_t after_seq);
  // Moves the documents still queued for the full-text index into it. Not
  // needed for correct answers (searches read the queue too); writes do it
  // on their own once the queue is full, and Close does it on the way out.
  Status FlushSearchIndex();

  // ---- search queries ----
  Result<SearchResult> SearchHistory(const runtime::Context& ctx, const SearchRead& r);
  Result<CountResult> CountHistorySearches(const runtime::Context& ctx, const std::vector<SearchFilter>& filters,
                                           int64_t now_ms);
  Result<CandidateResult> SearchCandidates(const runtime::Context& ctx, std::string_view field,
                                           std::string_view query, std::string_view after_key,
                                           std::string_view exclude_tag, int limit, int64_t now_ms);

  // ---- enrichment ----
  Result<std::optional<EnrichmentRecord>> EnrichmentStatus(std::string_view item_id, std::string_view plugin_id);
  Result<SaveEnrichmentResult> SaveEnrichment(const SaveEnrichmentInput& in);
  Result<std::vector<Annotation>> ListAnnotations(std::string_view item_id, int64_t now_ms);
  Result<AnnotationAsset> GetAnnotationAsset(std::string_view item_id, std::string_view plugin_id,
                                             std::string_view ann_type, std::string_view asset_key,
                                             int64_t now_ms);
  Result<std::vector<std::string>> DeletePluginEnrichments(std::string_view plugin_id);

  // The clock the store reads for "now" where callers pass none (tests may
  // replace it).
  void SetNowForTest(int64_t (*now_ms)()) { now_ms_ = now_ms; }

 private:
  Store(std::unique_ptr<Conn> db, std::unique_ptr<Conn> search);
  int64_t Now() const { return now_ms_(); }

  Status setMetaDurableLocked(const runtime::Context& ctx, std::string_view key, const Bytes& value)
      REQUIRES(mu_);
  // Runs `write` (one or more whole transactions) on the main connection at
  // synchronous=FULL, so its commits survive a power cut, then restores the
  // connection's ordinary level.
  Status durably(const std::function<Status()>& write) REQUIRES(mu_);
  Result<uint64_t> bump(Conn& c) REQUIRES(mu_);
  Status insertSearch(Conn& c, int64_t seq, const std::vector<SearchDocument>& docs, bool ready,
                      int64_t budget) REQUIRES(mu_);
  Result<bool> replaceEnrichmentSearch(Conn& c, int64_t seq, std::string_view plugin_id,
                                       const std::vector<SearchDocument>& docs, int64_t budget) REQUIRES(mu_);
  Status putDedup(Conn& c, bool committed, const Dedup& d) REQUIRES(mu_);
  // Writes search documents and moves the queue into the index when full.
  Status queueDocs(Conn& c, int64_t seq, const std::string& source, const char* default_kind,
                   const std::vector<SearchDocument>& docs) REQUIRES(mu_);
  // FlushSearchIndex in its own transaction, with mu_ held.
  Status flushSearchIndexLocked() REQUIRES(mu_);
  Result<DeleteResult> deleteHistory(std::string_view id, uint64_t expected_revision, const DedupKey* key);
  Result<std::vector<std::string>> deleteSeqs(Conn& c, const std::vector<int64_t>& seqs) REQUIRES(mu_);
  Result<store::Device> bumpDevice(std::string_view id, int64_t expected_revision, std::string_view fragment,
                                   const std::vector<std::variant<int64_t, std::string>>& vals) REQUIRES(mu_);
  Result<store::Device> deviceLocked(std::string_view id) REQUIRES(mu_);
  Result<store::Binding> bindingLocked(std::string_view id) REQUIRES(mu_);
  Result<store::Binding> bumpBinding(std::string_view id, int64_t expected_revision, std::string_view fragment,
                                     const std::vector<std::variant<int64_t, std::string>>& vals) REQUIRES(mu_);
  Result<store::Channel> channelLocked(std::string_view id) REQUIRES(mu_);
  Result<store::Channel> channelByContextLocked(std::string_view instance_id, const Bytes& ctx) REQUIRES(mu_);
  Result<store::Channel> bumpChannel(std::string_view id, int64_t expected_revision, std::string_view fragment,
                                     const std::vector<std::variant<int64_t, std::string>>& vals) REQUIRES(mu_);
  Status bindBackendInstance(Conn& c, const BackendInstance& inst) REQUIRES(mu_);

  base::Mutex send_seq_mu_ ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  std::unique_ptr<Conn> db_ GUARDED_BY(mu_);
  SearchQueue queue_ GUARDED_BY(mu_);
  base::Mutex search_mu_;
  std::unique_ptr<Conn> search_ GUARDED_BY(search_mu_);
  int64_t (*now_ms_)();
};

// The meta key that blocks automatic registration of a channel.
std::string channelAutoregistrationBlock(std::string_view instance_id, const Bytes& remote_context);

}  // namespace kivo::store
