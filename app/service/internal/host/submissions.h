// Headless submissions: content a client hands to the service explicitly
// (a send, a resend of a history item to chosen devices, a local-only
// commit), kept in a table keyed by the client's request id so that a
// retried request is never committed twice, can be waited for, polled and
// cancelled. Each submission runs in a task of its own under the node's run
// context, so it outlives the HTTP request that started it; a finished
// record is kept for 30 minutes, or until the table is full and it is the
// oldest finished one.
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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/road_records.h"
#include "engine/state_records.h"
#include "internal/base/mutex.h"
#include "internal/clip/snapshot.h"
#include "internal/localapi/records_service.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/signal.h"
#include "internal/runtime/wait_group.h"

namespace kivo::host {

inline constexpr size_t kMaxSubmissions = 1024;
inline constexpr size_t kMaxRequestID = 128;
inline constexpr runtime::Duration kSubmissionKeep = std::chrono::minutes(30);

// A submission's record is the engine's: what it made (the item id, and
// the history id once committed) and how it was sent.
using SubmissionResult = engine::SubmissionResult;

// What a submission needs of the engine. `in.snapshot` (the wire's JSON
// form) is never read: the request's snapshot arrives decoded, once.
class SubmissionEngine {
 public:
  virtual ~SubmissionEngine() = default;
  // Commits the snapshot (or the stored item `history_id`) as a new
  // submission and returns when it is decided. The snapshot is the
  // engine's: it frees the bytes as soon as the content holds its own, so
  // a large text is not held twice while it is committed.
  virtual Result<SubmissionResult> Commit(const runtime::Context& ctx, const api::SubmitInput& in,
                                          clip::Snapshot snapshot) = 0;
  // Sends a stored item again to the chosen devices.
  virtual Result<SubmissionResult> SendHistory(const runtime::Context& ctx, const api::SubmitInput& in) = 0;
  virtual Result<SubmissionResult> GetSubmission(const runtime::Context& ctx, const std::string& id) = 0;
  virtual Status CancelSubmission(const runtime::Context& ctx, const std::string& id) = 0;
};
std::shared_ptr<SubmissionEngine> NewLeastSubmissionEngine();

// A submission's record as the local API sends it: members left out when
// empty, errors as the engine's error records.
nlohmann::json SubmissionJson(const SubmissionResult& r);

// The request digest: every field that makes two requests the same
// submission (`async` excluded), the snapshot's among them.
std::array<uint8_t, 32> SubmitDigest(const api::SubmitInput& in, const clip::Snapshot& snapshot);

// The engine's operations as a listing shows them, in the engine's order:
// with a history id only that item's; with `active` only sends and
// receives, without finished receives and without sends that finished
// more than 10 s before `now_ms`.
std::vector<engine::Operation> FilterOperations(std::vector<engine::Operation> ops, bool active,
                                                const std::string& history_id, int64_t now_ms);

// Opens the trace span of one explicit commit: the context that carries it
// (the commit runs under it) and the operation that ends it with the
// commit's result and code.
using CommitTrace = std::function<
    std::pair<runtime::Context, std::function<void(std::string_view result, std::string_view code)>>(
        const runtime::Context&)>;

class Submissions {
 public:
  Submissions(std::shared_ptr<SubmissionEngine> engine, runtime::Clock& clock,
              std::function<void(const std::string& info)> sent);
  Submissions(const Submissions&) = delete;
  Submissions& operator=(const Submissions&) = delete;

  // Every later commit runs under a span of `trace` (none: untraced).
  void TraceCommits(CommitTrace trace) EXCLUDES(mu_);

  // `run` is the node's run context; submissions derive from it. The
  // snapshot is the request's, decoded; `in.snapshot` is not read. A full
  // table drops its oldest finished record to make room (a retry of that
  // request is then a new submission) and refuses only when every record
  // is still running.
  Result<SubmissionResult> Submit(const runtime::Context& ctx, const runtime::Context& run, const api::SubmitInput& in,
                                  clip::Snapshot snapshot);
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
  Result<SubmissionResult> CommitExplicit(const runtime::Context& ctx, const api::SubmitInput& in,
                                          clip::Snapshot snapshot);
  void PruneLocked(runtime::TimePoint now) REQUIRES(mu_);
  bool MakeRoomLocked() REQUIRES(mu_);

  const std::shared_ptr<SubmissionEngine> engine_;
  runtime::Clock& clock_;
  const std::function<void(const std::string&)> sent_;
  runtime::WaitGroup wg_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  CommitTrace trace_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Record>> entries_ GUARDED_BY(mu_);
  // Finished records in the order they finished (so oldest first), with
  // the record each one named: a request id may name a newer record since.
  std::deque<std::pair<std::string, const Record*>> finished_ GUARDED_BY(mu_);
};

}  // namespace kivo::host
