// Sync backends as dispatch sees them, and the host they report through.
//
// A backend takes a view of one dispatch, registers its targets (one per
// device or channel) on the host before it answers, and reports each
// target's progress later from its own tasks, keeping the host (a shared
// pointer) for as long as it reports. Reports after the operation ended,
// or after the road went away, are ignored; the engine closes its backends
// before its road.
//
// Thread-safety: Submit is called with no engine or road lock held; the
// host accepts calls from any thread, also from inside Submit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/road/content.h"
#include "engine/settings.h"
#include "internal/runtime/context.h"

namespace kivo::engine::road {

struct TargetKey {
  std::string backend;
  std::string kind;  // "device", "group", "repository"
  std::string id;
  bool provider_owned = false;
  bool operator==(const TargetKey&) const = default;
  auto operator<=>(const TargetKey&) const = default;
};

// Target states that end a target: "sent", "discarded", "failed",
// "superseded" and "interrupted"; "succeeded" and "cancelled" are the older
// words for "sent" and "interrupted", still accepted from backends.
inline constexpr std::string_view kTargetSent = "sent";
inline constexpr std::string_view kTargetDiscarded = "discarded";
inline constexpr std::string_view kTargetSuperseded = "superseded";
inline constexpr std::string_view kTargetInterrupted = "interrupted";
inline constexpr std::string_view kTargetSucceeded = "succeeded";
inline constexpr std::string_view kTargetFailed = "failed";
inline constexpr std::string_view kTargetCancelled = "cancelled";

inline bool TerminalTargetState(std::string_view s) {
  return s == kTargetSent || s == kTargetSucceeded || s == kTargetDiscarded || s == kTargetFailed ||
         s == kTargetSuperseded || s == kTargetInterrupted || s == kTargetCancelled;
}
inline bool SentTargetState(std::string_view s) { return s == kTargetSent || s == kTargetSucceeded; }

// How far a send to one target got.
struct TransferProgress {
  int64_t bytes_sent = 0;
  int64_t total_bytes = 0;
  int part_index = 0;
  int part_count = 0;
};

class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // 1 to 1024 targets; the first registration of a dispatch makes its operation.
  virtual Status Register(const std::vector<TargetKey>& keys) = 0;
  // A target's new state ("queued", "sending", "succeeded", "failed", ...).
  virtual void Report(const TargetKey& key, std::string_view state, std::optional<Error> err) = 0;
  virtual void ReportRoute(const TargetKey& key, std::string_view route) = 0;
  // A state with the receipt stage the peer reached ("remote_received", ...).
  virtual void ReportReceipt(const TargetKey& key, std::string_view state, std::string_view stage,
                             std::optional<Error> err) {
    (void)stage;
    Report(key, state, std::move(err));
  }
  // Bytes sent so far (never going back), with the receipt stage when it changed.
  virtual void ReportProgress(const TargetKey& key, std::string_view stage, const TransferProgress& progress) {
    (void)key, (void)stage, (void)progress;
  }
  // Whether the history item the dispatch sends still exists (true when it
  // sends none); a backend asks before it takes a failed send up again.
  virtual bool ItemExists() { return true; }
};

// The plug-in instance behind a backend, as the backend listing shows it.
struct SyncBackendPluginInfo {
  std::string implementation_id;  // the ID of the plug-in's spec
  std::string transport_kind;     // the transport kind the plug-in declares
  bool external_channels = false;
  bool peer_pairing = false;  // the instance implements peer pairing
  // External plug-in processes: "running", "restarting", "unavailable" or
  // "stopped"; absent when the instance cannot tell.
  std::optional<std::string> runtime_status;
};

// What one backend may send of one dispatch.
struct BackendView {
  ContentPtr c;
  std::vector<PartRec> parts;
  std::string hash;
  int64_t total = 0;
  std::string id;  // the dispatch id, shared by every backend of a dispatch
  int64_t ts_ms = 0;
  // This device's send sequence number, shared by every backend of the
  // dispatch; 0 when no peer-session backend takes part.
  uint64_t send_seq = 0;
  std::optional<std::vector<std::string>> devices;
  bool manual = false;
  BackendSyncPolicy policy;
  std::shared_ptr<bool> filtered = std::make_shared<bool>(false);
};

}  // namespace kivo::engine::road

namespace kivo::engine {

// The engine's sync backends (options' extra_backends, the peer-session and
// plug-in backends) implement this.
class SyncBackend {
 public:
  virtual ~SyncBackend() = default;
  virtual std::string ID() const = 0;
  // "peer_sessions" for the peer-session backend; a plug-in's transport kind.
  virtual std::string Kind() const = 0;
  // Offers the view; answers whether at least one send was started.
  virtual Result<bool> Submit(const runtime::Context& ctx, std::shared_ptr<road::BackendHost> host,
                              road::BackendView view) = 0;

  // What plug-in backends add; the defaults describe a backend without
  // external channels or image-file pictures. Answered from memory, without
  // calling back into the engine (asked under the engine's main mutex).
  // The plug-in's spec declares external channels (its targets are the
  // user's channels, not devices).
  virtual bool ExternalChannels() const { return false; }
  // The instance takes a single copied image file as a PNG picture.
  virtual bool ImageFilesAsImages() const { return false; }
  // Set while the plug-in behind the backend is started, replaced or stopped.
  virtual bool Preparing() const { return false; }
  // The ids of the backend's enabled channels in stored order (empty when
  // they cannot be read). Asked with no engine or road lock held.
  virtual std::vector<std::string> EnabledChannels() { return {}; }
  // The plug-in instance registered under the backend's ID; absent (the
  // default) leaves the backend out of the listing.
  virtual std::optional<road::SyncBackendPluginInfo> PluginInfo() const { return std::nullopt; }
};

}  // namespace kivo::engine
