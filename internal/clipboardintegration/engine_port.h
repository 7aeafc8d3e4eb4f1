// Engine: the engine operations the clipboard loop needs.
//
// In the service this is the adapter client, which forwards each call to the
// engine over the service's own local API; tests use an in-memory engine.
// The optional operations are separate interfaces found with dynamic_cast,
// like the board's. Every error that stands for an engine refusal carries
// the engine's reason code.
//
// Thread-safety: the loop calls an Engine from one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/content/records.h"
#include "engine/road_records.h"
#include "engine/history_records.h"
#include "engine/state_records.h"
#include "internal/base/error.h"
#include "internal/localapi/records_desktop.h"
#include "internal/runtime/context.h"
#include "internal/wire/stream.h"

namespace kivo::clipboardintegration {

using Ctx = runtime::Context;

class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<engine::ApplyTicket> BeginApply(const Ctx& ctx, const engine::ApplyRequest& req) = 0;
  virtual Result<engine::ApplyTicket> BeginApplyHistory(const Ctx& ctx, const engine::ApplyHistoryRequest& req) = 0;
  virtual Status DismissReceived(const Ctx& ctx, const std::string& receipt_id) = 0;
  virtual Result<std::string> FileReference(const Ctx& ctx, const std::string& lease_id,
                                            const std::string& part_id) = 0;
  virtual Result<engine::content::ContentHandle> ImportContent(const Ctx& ctx,
                                                               const engine::content::ContentInput& in) = 0;
  virtual Result<std::vector<engine::ReceivedContent>> ListReceived(const Ctx& ctx) = 0;
  virtual Result<std::string> LocalFilePath(const Ctx& ctx, const std::string& lease_id,
                                            const std::string& part_id) = 0;
  virtual Result<engine::ObservationResult> ObserveClipboard(const Ctx& ctx, const engine::Observation& obs) = 0;
  // The reader is closed by destroying it.
  virtual Result<std::unique_ptr<wire::Reader>> ReadContent(const Ctx& ctx, const std::string& lease_id,
                                                            const std::string& part_id) = 0;
  virtual Status ReconcileClipboardFiles(const Ctx& ctx, const std::vector<std::string>& paths) = 0;
  virtual Status ReleaseContent(const Ctx& ctx, const std::string& lease_id) = 0;
  virtual Status ReportApplyResult(const Ctx& ctx, const engine::ApplyResult& res) = 0;
  virtual Result<engine::content::ContentHandle> RetainContent(const Ctx& ctx, const std::string& content_id) = 0;
  virtual Result<std::string> SubmitContent(const Ctx& ctx, const engine::SubmitContentRequest& req) = 0;
  virtual Result<engine::RestoreSyncResult> SyncRestoredHistory(const Ctx& ctx, const std::string& token,
                                                                const std::string& lease_id) = 0;
};

class CaptureBlockEngine {
 public:
  virtual ~CaptureBlockEngine() = default;
  virtual Result<std::string> RecordCaptureBlock(const Ctx& ctx, const api::CaptureBlockReport& report) = 0;
};

class FileImageEngine {
 public:
  virtual ~FileImageEngine() = default;
  virtual Result<bool> WantsClipboardFileImage(const Ctx& ctx) = 0;
};

class DirectoryReferencesEngine {
 public:
  virtual ~DirectoryReferencesEngine() = default;
  virtual Result<std::vector<std::string>> DirectoryReferences(const Ctx& ctx, const std::string& lease_id) = 0;
};

class DirectoryPathsEngine {
 public:
  virtual ~DirectoryPathsEngine() = default;
  virtual Result<std::vector<std::string>> DirectoryPaths(const Ctx& ctx, const std::string& lease_id) = 0;
};

// Calls `admitted` each time the engine admits received content (it may
// call it spuriously), until `ctx` ends; returns at once. The loop then
// tries its automatic apply straight away instead of on its next tick.
class ReceivedChangesEngine {
 public:
  virtual ~ReceivedChangesEngine() = default;
  virtual void ReceivedChanges(const Ctx& ctx, std::function<void()> admitted) = 0;
};

// The baseline observation of a write made for an external clipboard
// client, with that client's write id.
struct ExternalClipboardObservation {
  engine::Observation observation;
  std::string client_write_id;
};

// Reports an external client's write; the answer is the sequence number
// the service gives that write.
class ExternalObserveEngine {
 public:
  virtual ~ExternalObserveEngine() = default;
  virtual Result<uint64_t> ExternalObserve(const Ctx& ctx, const ExternalClipboardObservation& obs) = 0;
};

// True when `e` is an engine refusal whose code makes the loop's numbering
// unusable: "conflict", "suspended", "invalid_state", "invalid_argument".
bool EndsEpoch(const Error& e);

}  // namespace kivo::clipboardintegration
