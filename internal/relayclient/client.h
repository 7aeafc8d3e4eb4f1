// Client: the HTTP client of one relay origin.
//
// Every relay operation goes through it: control requests are bound to the
// client's origin on every hop (at most two redirects, never out of the
// origin), carry the relay access key with one refresh-and-retry after a
// 401 (never with the key that was just refused), may be owner-signed, and
// teach the client the relay's inline and direct upload limits. Requests to
// presigned storage URLs take the storage side (storage.cc): https only, no
// private, loopback, link-local, multicast or shared-space address, no
// relay header, at most two redirects and only for downloads.
//
// A relay origin of plain http is accepted only when its host is loopback
// (a relay on the same machine, as in tests): anywhere else the access key,
// owner signatures and delivery tokens would cross the network in clear.
//
// The relay coordinator owns one Client per origin and shares it among its
// tasks. Thread-safety: every method may be called from many threads; the
// upload-mode states are guarded by inline_mu_, everything else is fixed
// after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/relaycrypto/envelope.h"
#include "internal/relaycrypto/signer.h"
#include "internal/relayclient/error.h"
#include "internal/relayclient/http.h"
#include "internal/relayclient/log.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::relayclient {

// The maker's relay service: a build setting.
inline constexpr std::string_view kDefaultOrigin = "https://relay.kivo.app";

struct Config {
  std::string base_url;  // empty: kDefaultOrigin
  std::string access_key;
  // Supplies the current access key on every request; ok false: none can
  // be had.
  std::function<std::pair<std::string, bool>()> access_key_provider;
  // Called once after a 401 with the key that was presented; true: the key
  // was refreshed and a retry may succeed.
  std::function<bool(const runtime::Context&, const std::string& presented)> on_auth_failure;
  std::shared_ptr<Transport> transport;  // empty: libcurl
  std::chrono::milliseconds control_timeout{30'000};
  std::chrono::milliseconds storage_timeout{60'000};
  std::shared_ptr<Logger> logger;
  bool allow_loopback_storage = false;
  bool disable_inline = false;
  std::chrono::milliseconds heartbeat_interval{25'000};
  std::chrono::milliseconds heartbeat_timeout{15'000};
  runtime::Clock* clock = nullptr;  // empty: the system clock
  // Test seam: resolver entries ("host:port:addr[,addr]") for storage.
  std::vector<std::string> storage_resolve;
  // Test seam: a PEM file of the certificate authorities trusted instead
  // of the system's, for every request and the event stream (a test relay
  // behind TLS of its own); empty: the system's. Checks stay as strict.
  std::string ca_file;
};

// The durations a caller measured before creating a transfer; logged only.
struct CreatePreparation {
  runtime::Duration queue{0}, checks{0}, open{0}, encrypt{0};
};

struct ChunkUploadGrant {
  int64_t index = 0;
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t expires_at_ms = 0;
};

struct CreateTransferResponse {
  std::string transfer_id;
  int64_t expires_at_ms = 0;
  int64_t max_chunk_bytes = 0;
  std::string upload_mode;
  std::vector<ChunkUploadGrant> upload_urls;
};

struct PresignedDownload {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t expires_at_ms = 0;
  int64_t size = 0;
};

struct TransferSummary {
  std::string transfer_id;
  relaycrypto::Envelope envelope;
  std::string available_bitmap;
  int64_t expires_at_ms = 0;
};

inline constexpr int64_t kDefaultChunkLimit = 4'194'320;  // 4 MiB + 16
inline constexpr int64_t kInlineCap = 65'536;
inline constexpr int64_t kDirectCap = 2'097'168;  // 2 MiB + 16

class Client {
 public:
  // The origin's normalisation error, or kInvalidOrigin for plain http to
  // a host that is not loopback.
  static Result<std::shared_ptr<Client>> New(Config cfg);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Origin() const { return origin_; }
  Status ValidatePeerOrigin(std::string_view origin) const;
  Status ValidateOfficialPeerOrigin(std::string_view origin, std::span<const std::string> trusted) const;
  // (limit, known): advertised limit, (0, true) disabled, (0, false) unknown.
  std::pair<int64_t, bool> InlineMaxBytes() const;
  std::pair<int64_t, bool> DirectMaxBytes() const;

  // --- senders and transfers (transfers.cc) ---
  Status RegisterSender(const runtime::Context& ctx, const relaycrypto::Signer* signer, std::string_view mailbox,
                        std::string_view sender_id, int64_t max_bytes);
  Status RevokeSender(const runtime::Context& ctx, const relaycrypto::Signer* signer, std::string_view mailbox,
                      std::string_view sender_id);
  Result<CreateTransferResponse> CreateTransfer(const runtime::Context& ctx, std::string_view mailbox,
                                                std::string_view token, const CreatePreparation* prep,
                                                const relaycrypto::Envelope& env);
  Result<CreateTransferResponse> CreateReservedTransfer(const runtime::Context& ctx, std::string_view mailbox,
                                                        std::string_view token, const CreatePreparation* prep,
                                                        const relaycrypto::Envelope& env);
  Result<CreateTransferResponse> CreateTransferInline(const runtime::Context& ctx, std::string_view mailbox,
                                                      std::string_view token, const CreatePreparation* prep,
                                                      const relaycrypto::Envelope& env,
                                                      std::span<const uint8_t> payload);
  Result<CreateTransferResponse> CreateTransferDirect(const runtime::Context& ctx, std::string_view mailbox,
                                                      std::string_view token, const CreatePreparation* prep,
                                                      const relaycrypto::Envelope& env,
                                                      std::span<const uint8_t> payload);
  Result<ChunkUploadGrant> RequestChunkUploadURL(const runtime::Context& ctx, std::string_view mailbox,
                                                 std::string_view token, std::string_view transfer_id,
                                                 int64_t index);
  // Successful steps of chunks other than 0 are logged only when
  // `log_success` is set (the context marker of the Go-style API).
  Status PutChunk(const runtime::Context& ctx, std::string_view mailbox, std::string_view token,
                  std::string_view transfer_id, int64_t index, std::span<const uint8_t> chunk,
                  const ChunkUploadGrant* grant, bool log_success = false);
  Status CommitChunk(const runtime::Context& ctx, std::string_view mailbox, std::string_view token,
                     std::string_view transfer_id, int64_t index, bool log_success = false);
  Status UploadChunk(const runtime::Context& ctx, std::string_view mailbox, std::string_view token,
                     std::string_view transfer_id, int64_t index, std::span<const uint8_t> chunk,
                     const ChunkUploadGrant* grant, bool log_success = false);

  // --- downloads, acknowledgements, deletions (download.cc) ---
  Result<std::vector<TransferSummary>> ListTransfers(const runtime::Context& ctx, const relaycrypto::Signer* signer,
                                                     std::string_view mailbox);
  Result<std::vector<uint8_t>> DownloadChunk(const runtime::Context& ctx, const relaycrypto::Signer* signer,
                                             std::string_view mailbox, std::string_view transfer_id, int64_t index,
                                             int64_t limit);
  Result<std::vector<uint8_t>> DownloadGrantedChunk(const runtime::Context& ctx, const PresignedDownload& grant,
                                                    int64_t limit);
  Status AckTransfer(const runtime::Context& ctx, const relaycrypto::Signer* signer, std::string_view mailbox,
                     std::string_view transfer_id);
  Status DeleteTransferAsOwner(const runtime::Context& ctx, const relaycrypto::Signer* signer,
                               std::string_view mailbox, std::string_view transfer_id);
  Status DeleteTransferAsSender(const runtime::Context& ctx, std::string_view mailbox, std::string_view token,
                                std::string_view transfer_id);
  Status CancelReservedTransfer(const runtime::Context& ctx, std::string_view mailbox, std::string_view token,
                                std::string_view transfer_id);
  bool UsableDownloadGrant(const PresignedDownload* g) const;

  // --- the machinery, public for the tests and the event stream ---
  // Adds the four owner headers over method, request URI and `body`.
  Status SignOwnerRequest(Request& req, const relaycrypto::Signer* signer, std::span<const uint8_t> body) const;
  // One control request with the auth retry; `timing` (may be null)
  // collects the attributes of a transfer creation's timing record.
  Result<Response> DoControl(const runtime::Context& ctx, Request req, size_t max_body,
                             std::vector<LogAttr>* timing = nullptr);
  // One control request without retry or timing.
  Result<Response> Do(const runtime::Context& ctx, Request req, size_t max_body);
  // The storage side.
  Result<std::string> ValidateStorageURL(std::string_view text) const;
  Result<Response> DoStorage(const runtime::Context& ctx, Request req, size_t max_body);
  bool SameBoundOrigin(std::string_view url) const;
  void ObserveInlineCapability(const Response& r);
  void SetInlineDisabled();
  void SetDirectDisabled();
  bool allow_loopback() const { return allow_loopback_; }
  bool disable_inline() const { return disable_inline_; }
  runtime::Clock& clock() const { return *clock_; }
  const std::shared_ptr<Logger>& logger() const { return logger_; }
  const std::string& ca_file() const { return ca_file_; }
  std::chrono::milliseconds control_timeout() const { return control_timeout_; }
  std::chrono::milliseconds heartbeat_interval() const { return heartbeat_interval_; }
  std::chrono::milliseconds heartbeat_timeout() const { return heartbeat_timeout_; }
  std::pair<std::string, bool> ResolveAccessKey() const;
  bool HasAuthFailureHook() const { return static_cast<bool>(on_auth_failure_); }
  bool CallAuthFailureHook(const runtime::Context& ctx, const std::string& presented) const {
    return on_auth_failure_ && on_auth_failure_(ctx, presented);
  }
  void LogSendStep(const runtime::Context& ctx, std::string_view step, std::string_view result, const Error* err,
                   std::vector<LogAttr> attrs = {}) const;

 private:
  explicit Client(Config cfg, std::string origin);

  struct Attempt {
    bool has_retry_reject = false;
    std::string retry_reject_key;
    std::string presented;
  };
  Result<Response> SendHop(const runtime::Context& ctx, Request& req, Attempt& a, size_t max_body,
                           ExchangeTiming* timing);
  Result<Response> SendFollowing(const runtime::Context& ctx, Request req, Attempt& a, size_t max_body,
                                 ExchangeTiming* timing);
  Error MapControlSendError(const runtime::Context& ctx, const Error& e) const;
  Result<CreateTransferResponse> CreatePresigned(const runtime::Context& ctx, std::string_view mailbox,
                                                 std::string_view token, const CreatePreparation* prep,
                                                 const relaycrypto::Envelope& env, std::string_view kind);
  Result<CreateTransferResponse> CreateSingle(const runtime::Context& ctx, std::string_view mailbox,
                                              std::string_view token, const CreatePreparation* prep,
                                              const relaycrypto::Envelope& env, std::span<const uint8_t> payload,
                                              bool direct);
  Status UploadToPresignedURL(const runtime::Context& ctx, const ChunkUploadGrant& g, std::span<const uint8_t> chunk,
                              bool log_success);
  Result<std::vector<uint8_t>> DownloadPresigned(const runtime::Context& ctx, const PresignedDownload& g,
                                                 int64_t limit);
  Status DeleteAsSender(const runtime::Context& ctx, std::string_view mailbox, std::string_view token,
                        std::string_view transfer_id, bool cancel);
  bool GrantUsable(const ChunkUploadGrant* g) const;

  const std::string origin_;
  const std::string access_key_;
  const std::function<std::pair<std::string, bool>()> access_key_provider_;
  const std::function<bool(const runtime::Context&, const std::string&)> on_auth_failure_;
  const bool allow_loopback_;
  const bool disable_inline_;
  const std::shared_ptr<Transport> transport_;
  const std::chrono::milliseconds control_timeout_, storage_timeout_;
  const std::shared_ptr<Logger> logger_;
  const std::chrono::milliseconds heartbeat_interval_, heartbeat_timeout_;
  runtime::Clock* const clock_;
  const std::vector<std::string> storage_resolve_;
  const std::string ca_file_;

  enum class Cap : uint8_t { kUnknown = 0, kDisabled = 1, kAdvertised = 2 };
  mutable base::Mutex inline_mu_;
  Cap inline_cap_ GUARDED_BY(inline_mu_) = Cap::kUnknown;
  int64_t inline_max_ GUARDED_BY(inline_mu_) = 0;
  Cap direct_cap_ GUARDED_BY(inline_mu_) = Cap::kUnknown;
  int64_t direct_max_ GUARDED_BY(inline_mu_) = 0;
};

// Whether the text already is a normalised https origin without a path.
bool CanonicalOfficialOrigin(std::string_view origin);

// Storage safety, exposed for the tests.
bool IsAllowedStorageIP(std::string_view ip, bool allow_loopback);
bool IsLoopbackOrigin(std::string_view origin);
// Removes Authorization, X-Kivo-Relay-Key and every X-Kivo- header.
void StripRelayHeaders(Headers& h);
void ApplySafeStorageHeaders(Headers& h, std::span<const std::pair<std::string, std::string>> grant);

}  // namespace kivo::relayclient
