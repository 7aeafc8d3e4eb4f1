// The device component: the roster of other devices with their per-backend
// bindings and sync directions, the changes users make to it, and the
// candidates that paired devices introduce. It is the engine's DeviceSlot.
//
// The roster lives in the history database (store::DeviceRoster); this
// component turns its rows into the records clients read (with the live
// link state the peer transports report), admits peers that proved their
// identity (RecordPeer: pending until a user approves them, at most 64
// pending), decides whether a peer may use a backend (AllowedPeerOn), and
// applies every change under the revision the caller last read.
//
//   roster.cc      reads, records, RecordPeer, AllowedPeerOn, store errors
//   changes.cc     rename, trust, approve, unpair, binding changes
//   candidates.cc  introductions, the candidate list, requests and retries
//
//   plugin_backend.cc  a plug-in sync backend and its per-submission host
//   channels.cc    external channels: pairing, adding, changes, removal
//                  with leave
//
//   pairing.cc     the live ticket, pairing codes, exported tickets,
//                  joins as operations, the pairing proof check
//
// Ownership: the engine owns the slot; the host bound by BindHost outlives
// every call. Thread-safety: every method may be called from any thread;
// the candidate retry state is guarded by mu_, the store guards its rows.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/device_host.h"
#include "plugin/plugin.h"
#include "engine/slots.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/store/records.h"

namespace kivo::rendezvous {
class Client;
struct Ticket;
}

namespace kivo::engine::devices {

// At this many pending devices a new (or revoked) device is refused.
inline constexpr int64_t kMaxPendingDevices = 64;
// A reported name longer than this is stored as the empty name.
inline constexpr size_t kMaxReportedNameBytes = 64;

// Candidates.
inline constexpr int64_t kSightingMaxAgeMs = 7LL * 24 * 3600 * 1000;
inline constexpr int64_t kCandidateRequestTTLMs = 24LL * 3600 * 1000;
inline constexpr runtime::Duration kRetryFirstWait = std::chrono::seconds(60);
inline constexpr runtime::Duration kRetryMaxWait = std::chrono::seconds(900);
inline constexpr runtime::Duration kRetryDialLimit = std::chrono::seconds(45);

// A device id as the roster writes them: 26 characters of lower-case base32.
bool ValidDeviceID(std::string_view id);
// Leading and trailing white space and every U+0020 removed, upper-cased.
std::string NormFingerprint(std::string_view text);
// A store failure as an engine error ("not_found", "conflict",
// "identity_mismatch", else "unavailable" and retryable).
Error DeviceStoreErr(const Error& err);

class Devices final : public DeviceSlot {
 public:
  Devices() = default;
  ~Devices() override;

  void BindHost(DeviceHost& host) override;

  // --- roster reads (roster.cc) ---
  Result<std::vector<Device>> ListLocked() override { return deviceList(); }
  Result<Device> Get(std::string_view id) override { return loadDevice(id); }
  void AnnounceChanged(const std::vector<std::string>& ids) override;
  PairingCode PairingCodeLocked(int64_t now_ms) override;
  void StopPairingTimerLocked() override;
  Result<RecordedPeer> RecordPeer(std::string_view instance_id, std::span<const uint8_t> public_key,
                                  std::string_view reported_name, std::string_view address,
                                  std::span<const uint8_t> remote_context, PairMethod pair_method) override;
  Result<bool> AllowedPeerOn(std::string_view instance_id, std::string_view device_id) override;
  Result<std::optional<DeviceBinding>> InstanceBinding(std::string_view device_id,
                                                       std::string_view instance_id) override;

  // --- changes (changes.cc) ---
  Result<Device> RenameDevice(std::string_view id, int64_t expected_revision, std::string_view name) override;
  Result<Device> TrustDevice(std::string_view id, int64_t expected_revision,
                             std::string_view expected_fingerprint) override;
  Result<Device> ApproveDevice(const ApproveDeviceRequest& req) override;
  Status UnpairDevice(std::string_view id, int64_t expected_revision) override;
  Result<DeviceBinding> AuthorizeBinding(std::string_view id, int64_t expected_revision) override;
  Result<DeviceBinding> SetBindingSync(std::string_view id, int64_t expected_revision, bool enabled) override;
  Result<DeviceBinding> SetBindingPolicy(std::string_view id, int64_t expected_revision,
                                         const BindingSyncPolicy& policy) override;
  Result<DeviceBinding> UpdateBinding(const UpdateBindingRequest& req) override;
  Status RemoveBinding(std::string_view id, int64_t expected_revision) override;

  // --- candidates (candidates.cc) ---
  // An introduction by a trusted peer over `instance_id`: the devices it
  // vouches for ({id, name, address}). Nothing is stored while the
  // introductions switch is off. Errors are "internal" store failures.
  struct Introduced {
    std::string id, name;
    std::vector<uint8_t> address;
  };
  Status Introduce(std::string_view introducer_id, std::string_view instance_id,
                   const std::vector<Introduced>& devices);
  Result<std::vector<Candidate>> ListCandidates() override;
  Status IgnoreCandidate(std::string_view device_id, bool ignored) override;
  Result<std::string> PairCandidate(const runtime::Context& ctx, std::string_view request_id,
                                    std::string_view device_id, std::string_view backend_id) override;
  void RetryCandidates(const runtime::Context& ctx) override;
  // The dial a due retry makes: by default a pairing dial over the
  // instance's pairing view (an instance without one is not dialled).
  // Tests may set another; it runs on a task of its own with the run's
  // context limited to 45 s.
  using DialFn = std::function<Status(const runtime::Context& ctx, std::string_view instance_id,
                                      std::string_view address, std::string_view expected_peer)>;
  void SetDialer(DialFn dial);
  // Waits for the retry tasks started so far (for tests).
  void WaitRetries();

  // --- pairing (pairing.cc) ---
  Result<PairingCodeInfo> GetPairingCode(int64_t now_ms) override;
  Result<PairingCodeInfo> CreatePairingCode(const runtime::Context& ctx, std::string_view backend_id) override;
  Status CancelPairingCode() override;
  Result<PairingTicket> ExportPairingTicket(const runtime::Context& ctx, std::string_view backend_id) override;
  // `code`: six ASCII digits (the front door normalised what was typed).
  Result<std::string> JoinByCode(const runtime::Context& ctx, std::string_view backend_id,
                                 std::string_view request_id, std::string_view code) override;
  Result<std::string> JoinByTicket(const runtime::Context& ctx, std::string_view backend_id,
                                   std::string_view request_id, std::string_view ticket) override;
  std::optional<std::string> PairingFor(std::string_view request_id, std::string_view request_text) override;
  std::vector<Operation> PairingOperations(int64_t now_ms, runtime::Duration ttl) override;
  PairMethod PairUsedBy(std::string_view instance_id, std::span<const uint8_t> proof,
                        std::span<const uint8_t> transcript) override;

  // --- channels (channels.cc) ---
  // The running sync backend with that id whose spec declares external
  // channels, as the plug-in registry holds it.
  struct ChannelBackendRef {
    std::shared_ptr<plugin::Plugin> plugin;
    bool remote_revocation = false;
    // Set while the backend changes versions (may be null: never).
    std::shared_ptr<std::atomic<bool>> changing;
    bool Changing() const { return changing && changing->load(); }
  };
  using ChannelBackendFn = std::function<std::optional<ChannelBackendRef>(std::string_view id)>;
  // Without one no channel backend runs: channel calls naming a backend
  // are "not_found", stored channels still list.
  void SetChannelBackends(ChannelBackendFn fn);
  Result<Channel> PairChannel(const runtime::Context& ctx, std::string_view backend_id,
                              std::string_view code) override;
  Result<Channel> AddChannel(std::string_view backend_id, const std::vector<uint8_t>& remote_context,
                             std::string_view reported_name) override;
  // As AddChannel, but a pair the user removed stays removed (no channel,
  // no error).
  Status EnsureDefaultChannel(std::string_view backend_id, const std::vector<uint8_t>& remote_context,
                              std::string_view reported_name);
  Result<Channel> GetChannel(std::string_view id) override;
  Result<std::vector<Channel>> ListChannels() override;
  Result<std::vector<Peer>> ListPeers() override;
  Result<Channel> RenameChannel(std::string_view id, int64_t expected_revision, std::string_view name) override;
  Result<Channel> SetChannelEnabled(std::string_view id, int64_t expected_revision, bool enabled) override;
  Result<Channel> SetChannelAutoApply(std::string_view id, int64_t expected_revision, bool auto_apply) override;
  Status RemoveChannel(const runtime::Context& ctx, std::string_view id, int64_t expected_revision) override;
  // The channel exists, is enabled and belongs to the instance.
  Result<bool> ChannelAllowed(std::string_view instance_id, std::string_view channel_id) override;
  // The enabled channels of a backend, in stored order (empty on failure).
  std::vector<std::string> EnabledChannels(std::string_view instance_id);
  // The enabled channel of (instance, remote context), empty when none.
  Result<std::string> ChannelByContext(std::string_view instance_id, std::span<const uint8_t> remote_context);
  ChannelSyncState SyncStateFor(std::string_view backend_id) { return host().SyncStateFor(backend_id); }
  Status UnderReadGate(const runtime::Context& ctx, const std::function<Status()>& fn) {
    return host().UnderReadGate(ctx, fn);
  }

  // --- channel content --- The receive admission of content from a
  // channel: true once it was admitted and handed on to be committed.
  // Without one (the least form) channel content is declined.
  struct ChannelDelivery {
    std::string backend, channel;
    const plugin::Received* content = nullptr;
  };
  using AdmitFn = std::function<bool(Engine& e, const ChannelDelivery& d)>;
  void SetChannelAdmission(AdmitFn fn);
  bool AdmitChannelContent(const ChannelDelivery& d);
  // The receiver a channel backend's plug-in is handed.
  std::shared_ptr<plugin::Receiver> NewChannelReceiver(std::string backend_id,
                                                       std::shared_ptr<std::atomic<bool>> changing);

 private:
  DeviceHost& host() const { return *host_; }
  store::Store& db() const;
  Result<std::vector<Device>> deviceList();
  Result<Device> loadDevice(std::string_view id);
  Device toDevice(const std::vector<store::Binding>& rows, const PeerLinkSnapshots& links,
                  const store::Device& row);
  DeviceBinding toBinding(const store::Binding& row);
  DeviceBinding toBindingWithLinks(const PeerLinkSnapshots& links, const store::Binding& row);
  void deviceChanged(std::string_view id);
  void candidatesChanged(std::string_view id);
  Status checkFingerprint(std::string_view id, std::string_view expected, store::Device* row);
  void audit(int64_t generation, std::string_view type, std::string_view device_id, const store::Binding* b,
             int64_t target_count = -1);
  using BindingChange = std::function<Result<store::Binding>()>;
  Result<DeviceBinding> bindingOp(std::string_view id, int64_t expected_revision, std::string_view step_type,
                                  bool affects_authorisation, const BindingChange& change);

  std::optional<ChannelBackendRef> channelBackend(std::string_view id);
  Channel toChannel(const store::Channel& row);
  void channelChanged(std::string_view id);
  void auditChannel(int64_t generation, std::string_view type, const store::Channel& row);
  Result<Channel> addChannel(int64_t generation, bool ensure, std::string_view backend_id,
                             const std::vector<uint8_t>& remote_context, std::string_view reported_name);
  using ChannelChange = std::function<Result<store::Channel>()>;
  Result<Channel> channelOp(std::string_view id, int64_t expected_revision, std::string_view step_type,
                            const ChannelChange& change);

  // --- pairing ---
  struct DialOutcome {
    std::string peer_id;
    bool trusted = false;          // trusted, and its binding authorized
    bool awaiting_remote = false;  // the backend said so
  };
  using PairJob = std::function<Result<DialOutcome>(const runtime::Context& ctx, const std::string& op_id)>;
  std::shared_ptr<const rendezvous::Client> rv();
  void consumeCode(std::string code);
  std::optional<PeerSlot::PairingBackend> pairingBackend(std::string_view id);
  Result<rendezvous::Ticket> newTicket(const runtime::Context& ctx, std::string_view backend_id,
                                       std::string_view purpose);
  void codeTimerFired(uint64_t gen);
  void clearCodeLocked() REQUIRES(pair_mu_);
  Result<std::string> startPairing(std::string_view request_id, const std::string& request_text,
                                   std::string_view phase, PairJob job);
  Result<DialOutcome> joinTicket(const runtime::Context& ctx, std::string_view backend_id,
                                 const rendezvous::Ticket& t);
  Result<DialOutcome> dialPeer(const runtime::Context& ctx, const PeerSlot::PairingBackend& b,
                               std::string_view address, const std::string& expected,
                               std::span<const uint8_t> secret);
  void updateOp(const std::string& id, const std::function<void(Operation&)>& change);
  void pruneOpsLocked(int64_t now_ms, runtime::Duration ttl) REQUIRES(pair_mu_);
  // Runs `fn` on a task of its own, joined by WaitRetries.
  void spawn(std::function<void()> fn);

  DeviceHost* host_ = nullptr;
  std::vector<uint8_t> own_key_;  // read once at BindHost

  struct CandWait {
    int64_t next_ms = 0;
    runtime::Duration wait{};
  };
  base::Mutex mu_;
  std::map<std::string, CandWait, std::less<>> cand_retry_ GUARDED_BY(mu_);
  DialFn dial_ GUARDED_BY(mu_);
  ChannelBackendFn channel_backends_ GUARDED_BY(mu_);
  AdmitFn admit_ GUARDED_BY(mu_);
  std::vector<std::thread> retries_ GUARDED_BY(mu_);

  // The pairing state. Lock order: the engine's main mutex, then pair_mu_;
  // nothing calls the host while holding it.
  struct CodeTimer {
    uint64_t gen = 0;  // raised by every clear: an earlier timer's firing does nothing
    bool active = false;
    runtime::TimePoint expires{};
    std::shared_ptr<runtime::Timer> timer;
  };
  struct LiveTicket {
    std::string backend;       // the peer backend's instance id
    std::vector<uint8_t> tok;  // the pairing secret
    runtime::TimePoint expires{};
    std::string code;  // "NNN-NNN"; empty for an exported ticket
    std::string text;
  };
  struct PairOp {
    Operation op;
    cryptoutil::Digest hash{};
  };
  base::Mutex pair_mu_;
  CodeTimer code_ GUARDED_BY(pair_mu_);
  std::optional<LiveTicket> tix_ GUARDED_BY(pair_mu_);
  std::shared_ptr<const rendezvous::Client> rv_cache_ GUARDED_BY(pair_mu_);
  std::map<std::string, PairOp, std::less<>> ops_ GUARDED_BY(pair_mu_);
  std::map<std::string, std::string, std::less<>> op_by_request_ GUARDED_BY(pair_mu_);
};

// A join's failure as the engine error its operation shows.
Error MapNetErr(const Error& err);
// The time limit of one join.
inline constexpr runtime::Duration kJoinLimit = std::chrono::seconds(45);

std::unique_ptr<Devices> NewDevices();

}  // namespace kivo::engine::devices
