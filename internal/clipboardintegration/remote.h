// Remote: the clipboard loop's engine as the service's own clipboard
// adapter reaches it, one adapter protocol call per operation, on one
// adapter session; and RunRemote, the adapter's session cycle (register,
// capabilities, baseline, ready, then the command loop beside a heartbeat
// that beats while a command runs, registering again after every lost
// session). The waiting "next" keeps an idle session alive.
//
// The transport is a seam: in the service it calls the service's adapter
// host directly (HostTransport); an adapter in another process reaches the
// host through the local API client (ClientTransport); tests script it. Every error
// the transport returns (a transport error, an HTTP error with its reason,
// the error inside the adapter reply) reaches the caller unchanged; a reply
// that does not decode is "unavailable" "invalid desktop adapter reply".
//
// Thread-safety: Remote holds no mutable state; the loop task, the command
// loop and the heartbeat use one Remote at once, so the transport must
// serve concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/clipboardintegration/adapter_wire.h"
#include <nlohmann/json_fwd.hpp>

#include "internal/clipboardintegration/board.h"
#include "internal/clipboardintegration/clipboard.h"
#include "internal/clipboardintegration/engine_port.h"
#include "internal/runtime/signal.h"

namespace kivo::api {
class Client;
}

namespace kivo::clipboardintegration {

class AdapterHost;

inline constexpr runtime::Duration kAdapterCallLimit = std::chrono::seconds(10);
inline constexpr runtime::Duration kAdapterHeartbeat = std::chrono::seconds(2);
inline constexpr runtime::Duration kAdapterRegisterRetry = std::chrono::seconds(1);
inline constexpr runtime::Duration kAdapterCloseLimit = std::chrono::seconds(1);
inline constexpr runtime::Duration kCaptureBlockLimit = std::chrono::seconds(5);
inline constexpr int64_t kMaxAdapterRepresentation = 67'108'864;  // 64 MiB

struct AdapterTransport {
  // One call of `method` on `session` ("" for "register"); `reply`, when
  // given, receives the reply's value (null when the reply has none).
  std::function<Status(const Ctx&, const std::string& session, const std::string& method,
                       const nlohmann::json& value, nlohmann::json* reply)>
      call;
  // The bytes of one leased part; the caller destroys the reader.
  std::function<Result<std::unique_ptr<wire::Reader>>(const Ctx&, const std::string& session,
                                                      const std::string& lease, const std::string& part)>
      content;
  // A capture block for the audit trail; none: an empty trace id.
  std::function<Result<std::string>(const Ctx&, const api::CaptureBlockReport&)> capture_block;
  // Every call ends within the limit by itself (the service's own call
  // deadline is shorter) or, "next" of the service's own adapter, waits
  // for a command or the session's end: Remote arms no timer of its own
  // for it, so an idle long poll wakes nothing.
  bool self_limited = false;
};

// The transport over the local API client of the service's own socket.
AdapterTransport ClientTransport(std::shared_ptr<api::Client> client);

// The transport of the service's own adapter: each call goes straight to
// `host` under the same session rules, gate and 8 s call deadline as a
// call over the socket, without the JSON text and HTTP round trip; only
// its "next" waits with no deadline (AdapterHost::AdapterNext). Capture blocks go through
// `capture_block`, which may be empty. The host must outlive the
// transport's calls.
AdapterTransport HostTransport(
    AdapterHost& host, std::function<Result<std::string>(const Ctx&, const api::CaptureBlockReport&)> capture_block);

// The service host's in-process shortcuts (either may be absent).
using ImportLocal = std::function<Result<engine::content::ContentHandle>(
    const Ctx&, const std::string& session, const engine::content::ContentInput&)>;
using ReadResultLocal =
    std::function<Status(const Ctx&, const std::string& session, const adapterwire::DesktopResult&)>;
// Calls `admitted` whenever the engine admits received content, until the
// context ends, and returns at once (the loop's ReceivedChangesEngine).
using ReceivedLocal = std::function<void(const Ctx&, std::function<void()> admitted)>;

class Remote final : public Engine,
                     public CaptureBlockEngine,
                     public FileImageEngine,
                     public DirectoryReferencesEngine,
                     public DirectoryPathsEngine,
                     public ExternalObserveEngine,
                     public ReceivedChangesEngine {
 public:
  Remote(AdapterTransport t, std::string session, ImportLocal import_local = nullptr,
         ReceivedLocal received = nullptr)
      : t_(std::move(t)),
        session_(std::move(session)),
        import_local_(std::move(import_local)),
        received_(std::move(received)) {}
  const std::string& Session() const { return session_; }

  Result<engine::ApplyTicket> BeginApply(const Ctx& ctx, const engine::ApplyRequest& req) override;
  Result<engine::ApplyTicket> BeginApplyHistory(const Ctx& ctx, const engine::ApplyHistoryRequest& req) override;
  Status DismissReceived(const Ctx& ctx, const std::string& receipt_id) override;
  Result<std::string> FileReference(const Ctx& ctx, const std::string& lease_id, const std::string& part_id) override;
  Result<engine::content::ContentHandle> ImportContent(const Ctx& ctx,
                                                       const engine::content::ContentInput& in) override;
  Result<std::vector<engine::ReceivedContent>> ListReceived(const Ctx& ctx) override;
  Result<std::string> LocalFilePath(const Ctx& ctx, const std::string& lease_id, const std::string& part_id) override;
  Result<engine::ObservationResult> ObserveClipboard(const Ctx& ctx, const engine::Observation& obs) override;
  Result<std::unique_ptr<wire::Reader>> ReadContent(const Ctx& ctx, const std::string& lease_id,
                                                    const std::string& part_id) override;
  Status ReconcileClipboardFiles(const Ctx& ctx, const std::vector<std::string>& paths) override;
  Status ReleaseContent(const Ctx& ctx, const std::string& lease_id) override;
  Status ReportApplyResult(const Ctx& ctx, const engine::ApplyResult& res) override;
  Result<engine::content::ContentHandle> RetainContent(const Ctx& ctx, const std::string& content_id) override;
  Result<std::string> SubmitContent(const Ctx& ctx, const engine::SubmitContentRequest& req) override;
  Result<engine::RestoreSyncResult> SyncRestoredHistory(const Ctx& ctx, const std::string& token,
                                                        const std::string& lease_id) override;
  Result<std::string> RecordCaptureBlock(const Ctx& ctx, const api::CaptureBlockReport& report) override;
  Result<bool> WantsClipboardFileImage(const Ctx& ctx) override;
  Result<std::vector<std::string>> DirectoryReferences(const Ctx& ctx, const std::string& lease_id) override;
  Result<std::vector<std::string>> DirectoryPaths(const Ctx& ctx, const std::string& lease_id) override;
  Result<uint64_t> ExternalObserve(const Ctx& ctx, const ExternalClipboardObservation& obs) override;
  // Without the shortcut the loop applies received content on its tick.
  void ReceivedChanges(const Ctx& ctx, std::function<void()> admitted) override;

  // One call under the 10 s limit; the reply value (null when none).
  Result<nlohmann::json> Call(const Ctx& ctx, const std::string& method, const nlohmann::json& value) const;
  // One call of a method that answers no value (the service leaves the
  // reply's value out), under the same limit.
  Status Send(const Ctx& ctx, const std::string& method, const nlohmann::json& value) const;

 private:
  const AdapterTransport t_;
  const std::string session_;
  const ImportLocal import_local_;
  const ReceivedLocal received_;
};

struct RemoteOptions {
  AdapterTransport transport;
  Board* board = nullptr;  // the tracked board
  ImportLocal import_local;
  ReadResultLocal read_result;
  // The service's in-process signal of received content; may be null.
  ReceivedLocal received_changes;
  // Told of each session's loop once it is made, and with null before it
  // goes (for the daemon status's last capture error); may be null.
  std::function<void(Clipboard*)> on_loop;
  // Fired once, when the first session is ready; may be null.
  runtime::Signal* ready = nullptr;
  // The loop's other options (stage, resolve_directory, logf, clock, ...);
  // engine, board, poll and emit are set per session.
  Options loop;
  // Events of the loop; none: "sent" events go out as "activity".
  std::function<void(const api::Event&)> emit;
};

// The host capabilities announced for `board` (originals only with an
// in-process import).
engine::HostCapabilities AdapterCapabilities(Board& board, bool import_local);

// Runs sessions until `ctx` ends.
void RunRemote(const Ctx& ctx, RemoteOptions o);

// One desktop command carried out on the loop; the result to send back.
adapterwire::DesktopResult RunCommand(const Ctx& ctx, Clipboard& loop, const adapterwire::DesktopCommand& c);

}  // namespace kivo::clipboardintegration
