// DeviceRoster: the devices this one knows, their bindings (a device as
// reached through one backend instance), channels, the candidates other
// devices vouch for, and the backend-instance records.
//
// Implemented in devices.cc (devices, bindings, backend instances),
// channels.cc and candidates.cc. Trusting, approving and revoking a device
// commit durably (Db::Durably). Writes and the reads that belong to them
// run on the shared main connection under Db::mu; the plain reads of
// devices and bindings lease a read-only connection, so they never hold the
// writer up nor wait behind it, and a ListedRoster is answered from what it
// kept until the next roster write (its rebuild reads under Db::mu, so what
// it keeps is one write's state whole).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/db.h"
#include "internal/store/records.h"
#include <variant>

namespace kivo::store {

class DeviceRoster {
 public:
  explicit DeviceRoster(Db& db) : db_(db) {}
  DeviceRoster(const DeviceRoster&) = delete;
  DeviceRoster& operator=(const DeviceRoster&) = delete;

  // ---- devices ----
  // With `max_pending` above zero, a device that has no row or a revoked
  // one is refused with kTooManyPending while `max_pending` or more devices
  // are pending; the count and the write are one transaction, so devices
  // recorded at the same moment cannot pass the cap together.
  Result<store::Device> AddDevice(std::string_view id, const Bytes& public_key, std::string_view reported_name,
                                  int64_t max_pending = 0);
  Result<store::Device> Device(std::string_view id);
  Result<std::vector<store::Device>> Devices();
  Result<std::vector<store::Device>> RevokedDevices();
  // The devices that are not revoked with their bindings, and the
  // channels, as Devices, ListedBindings and Channels answer them, read
  // together. The answer is kept and shared until one of this roster's
  // writes, so while nothing changed a read takes neither a query nor the
  // store's lock (every status request reads it).
  struct Listed {
    std::vector<store::Device> devices;
    std::vector<store::Binding> bindings;
    std::vector<store::Channel> channels;
  };
  Result<std::shared_ptr<const Listed>> ListedRoster();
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
  // The bindings of every device that is not revoked, in one read: by
  // device id, then oldest first.
  Result<std::vector<store::Binding>> ListedBindings();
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
  // Sets the endpoint; `ticket` raises the binding's ticket mark (it never
  // falls). A `pair_method` of "code" or "ticket" records how this proof
  // was held, replacing an earlier method; empty keeps the stored one.
  Status SetBindingEndpoint(std::string_view id, const Bytes& endpoint, bool ticket,
                            std::string_view pair_method = {});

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

  // ---- backend instances ----
  Status BindBackendInstances(const std::vector<BackendInstance>& instances);

 private:
  using Vals = std::vector<std::variant<int64_t, std::string>>;
  Result<store::Device> bumpDevice(std::string_view id, int64_t expected_revision, std::string_view fragment,
                                   const Vals& vals) REQUIRES(db_.mu);
  Result<store::Device> deviceLocked(std::string_view id) REQUIRES(db_.mu);
  Result<store::Binding> bindingLocked(std::string_view id) REQUIRES(db_.mu);
  Result<std::vector<store::Device>> devicesLocked() REQUIRES(db_.mu);
  Result<std::vector<store::Binding>> listedBindingsLocked() REQUIRES(db_.mu);
  Result<std::vector<store::Channel>> channelsLocked() REQUIRES(db_.mu);
  Result<store::Binding> bumpBinding(std::string_view id, int64_t expected_revision, std::string_view fragment,
                                     const Vals& vals) REQUIRES(db_.mu);
  Result<store::Channel> channelLocked(std::string_view id) REQUIRES(db_.mu);
  Result<store::Channel> channelByContextLocked(std::string_view instance_id, const Bytes& ctx) REQUIRES(db_.mu);
  Result<store::Channel> bumpChannel(std::string_view id, int64_t expected_revision, std::string_view fragment,
                                     const Vals& vals) REQUIRES(db_.mu);
  Status bindBackendInstance(sqlite::Conn& c, const BackendInstance& inst) REQUIRES(db_.mu);
  // Every write of devices, bindings or channels calls it first, under db_.mu: a
  // kept ListedRoster answer is then out of date (a failed write only costs
  // one more read).
  void changedLocked() REQUIRES(db_.mu) { gen_.fetch_add(1, std::memory_order_release); }

  Db& db_;
  std::atomic<uint64_t> gen_{0};
  // Taken under db_.mu or alone; never held while taking another lock.
  base::Mutex listed_mu_;
  std::shared_ptr<const Listed> listed_ GUARDED_BY(listed_mu_);
  uint64_t listed_gen_ GUARDED_BY(listed_mu_) = 0;
};

// The meta key that blocks automatic registration of a channel (channels.cc).
std::string channelAutoregistrationBlock(std::string_view instance_id, const Bytes& remote_context);

}  // namespace kivo::store
