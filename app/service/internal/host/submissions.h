// Headless submissions: content a client hands to the service explicitly
// (a send, a resend of a history item to chosen devices, a local-only
// commit), kept in a table keyed by the client's request id so that a
// retried request is never committed twice, can be waited for, polled and
// cancelled. Each submission runs in a task of its own under the node's run
// context, so it outlives the HTTP request that started it; a finished
// record is kept for 30 minutes.
//
// The commit itself belongs to the clipboard road and the content store,
// reached through SubmissionEngine; its least form refuses every commit
// with "unavailable" until those components are wired in.
//
// Thread-safety: every method may be called from any thread; mu_ guards the
// table and each record's finishing fields. Waiters never hold mu_.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/state_records.h"
#include "internal/base/mutex.h"
#include "internal/localapi/records_service.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/signal.h"
#include "internal/runtime/wait_group.h"

namespace kivo::host {

inline constexpr size_t kMaxSubmissions = 1024;
inline constexpr size_t kMaxRequestID = 128;
inline constexpr runtime::Duration kSubmissionKeep = std::chrono::minutes(30);

struct SubmissionResult {
  std::string request_id;
  std::string phase;  // "processing", "committed", "failed"
  std::string sync_disposition;
  std::optional<Error> error;
};

// What a submission needs of the engine.
class SubmissionEngine {
 public:
  virtual ~SubmissionEngine() = default;
  // Commits the snapshot (or the stored item `history_id`) as a new
  // submission and returns when it is decided.
  virtual Result<SubmissionResult> Commit(const runtime::Context& ctx, const api::SubmitInput& in) = 0;
  // Sends a stored item again to the chosen devices.
  virtual Result<SubmissionResult> SendHistory(const runtime::Context& ctx, const api::SubmitInput& in) = 0;
  virtual Result<SubmissionResult> GetSubmission(const runtime::Context& ctx, const std::string& id) = 0;
  virtual Status CancelSubmission(const runtime::Context& ctx, const std::string& id) = 0;
};
std::shared_ptr<SubmissionEngine> NewLeastSubmissionEngine();

// The request digest: every field that makes two requests the same
// submission (`async` excluded). Fails for a snapshot that does not decode.
Result<std::array<uint8_t, 32>> SubmitDigest(const api::SubmitInput& in);

// The engine's operations as a listing shows them, in the engine's order:
// with a history id only that item's; with `active` only sends and
// receives, without finished receives and without sends that finished
// more than 10 s before `now_ms`.
std::vector<engine::Operation> FilterOperations(std::vector<engine::Operation> ops, bool active,
                                                const std::string& history_id, int64_t now_ms);

class Submissions {
 public:
  Submissions(std::shared_ptr<SubmissionEngine> engine, runtime::Clock& clock,
              std::function<void(const std::string& info)> sent);
  Submissions(const Submissions&) = delete;
  Submissions& operator=(const Submissions&) = delete;

  // `run` is the node's run context; submissions derive from it.
  Result<SubmissionResult> Submit(const runtime::Context& ctx, const runtime::Context& run, const api::SubmitInput& in);
  Result<SubmissionResult> Submission(const runtime::Context& ctx, const std::string& id);
  Status CancelSubmission(const runtime::Context& ctx, const std::string& id);
  // Refuses new submissions and waits for the running ones.
  void Close();

 private:
  struct Record {
    runtime::CancelFunc cancel;
    std::array<uint8_t, 32> hash{};
    std::shared_ptr<runtime::Signal> done = std::make_shared<runtime::Signal>();
    std::optional<runtime::TimePoint> at;
    SubmissionResult out;
    std::optional<Error> err;
  };
  Result<SubmissionResult> CommitExplicit(const runtime::Context& ctx, const api::SubmitInput& in);

  const std::shared_ptr<SubmissionEngine> engine_;
  runtime::Clock& clock_;
  const std::function<void(const std::string&)> sent_;
  runtime::WaitGroup wg_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<Record>> entries_ GUARDED_BY(mu_);
};

}  // namespace kivo::host
