// The relay copy of a direct-first send: when the direct path stalls or
// breaks, the chunks the receiver has not confirmed go to its relay
// mailbox as one transfer with the same envelope, so the receiver
// completes it from both sources.
//
// The copy creates a presigned transfer and uploads with up to three
// workers: first the unconfirmed chunks that were not in flight on the
// session, then the held ones (in flight when the copy started) once
// Release() lets them go; a chunk the peer confirms meanwhile is skipped.
// Only the newest progress bitmap waits for its reader.
//
// Thread-safety: SetVerified, Release and Committed may be called from any
// thread; Wait and Stop by the owning send.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "engine/relaysend/handoff_port.h"
#include "engine/relaysend/payload.h"
#include "engine/relaysend/relay_log.h"
#include "engine/relaysend/sender_delete.h"
#include "internal/relaycrypto/frames.h"

namespace kivo::engine::relaysend {

inline constexpr size_t kUploadWorkersCopy = 3;

struct RelayCopyResult {
  bool cleanup = false;  // a transfer may exist and is deleted unless kept
  std::optional<Error> err;
};

// A relay refusal as the direct-first send reports it: 413
// "limit_exceeded" "relay refused the encrypted payload size", 429
// "resource_exhausted" "relay quota or rate limit reached" (retryable);
// any other error as an engine error.
Error ContinuationError(const relayclient::Error& e);

class ContinuationRelay {
 public:
  struct Args {
    std::shared_ptr<relayclient::Client> client;
    store::RelayRoute route;
    relaycrypto::Envelope env;
    const RelayBodies* spool = nullptr;
    relayclient::CreatePreparation prep;
    // Checked before the transfer is made and before every chunk.
    std::function<std::optional<Error>()> policy;
    relaycrypto::Bitmap remote_have;  // what the peer confirmed at the start
    std::set<int64_t> held;
    runtime::Clock* clock = nullptr;
    DeleteRetry delete_retry;
    // Posted on new progress and when the upload ends; may be null.
    std::shared_ptr<runtime::Wake> signal;
  };
  static std::unique_ptr<ContinuationRelay> Start(const runtime::Context& ctx, Args a);
  ~ContinuationRelay();
  ContinuationRelay(const ContinuationRelay&) = delete;
  ContinuationRelay& operator=(const ContinuationRelay&) = delete;

  // "relay" when the peer had confirmed nothing at the start, else "hybrid".
  const std::string& route() const { return route_; }
  void Release() { release_->EndSession(); }
  // The peer's confirmed chunks, replaced as a whole.
  void SetVerified(relaycrypto::Bitmap b);
  const std::shared_ptr<AckQueue<relaycrypto::Bitmap>>& progress() const { return progress_; }
  // A chunk was committed on the relay.
  bool Committed() const { return committed_.load(); }
  // The upload has ended (its result is ready for Wait).
  bool Finished() const { return finished_.load(); }
  // Cancels the upload; Wait or Stop still take its end.
  void Cancel() {
    if (cancel_) cancel_();
  }
  // The upload's end; waits for it once.
  RelayCopyResult Wait();
  // Cancels the upload, waits for it, and deletes the transfer (2 s,
  // answer ignored) unless it is kept or there is nothing to delete. With
  // `in_background` (the peer already has the content) the deletion runs
  // on a task of its own counted as peer work, when the retry's start_work
  // grants one; otherwise before Stop returns.
  void Stop(bool keep_stored, bool in_background = false);

 private:
  ContinuationRelay() = default;
  // The upload and its "relay_upload" record.
  RelayCopyResult Upload(const runtime::Context& ctx);
  RelayCopyResult UploadMissing(const runtime::Context& ctx, RelayUploadRecord& rec,
                                std::optional<relayclient::Error>& log_err,
                                std::optional<runtime::TimePoint>& chunks_began);
  bool Eligible(const runtime::Context& ctx, int64_t i);
  bool Verified(int64_t i) const;

  Args a_;
  runtime::Clock* clock_ = nullptr;
  std::string route_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  std::shared_ptr<AckQueue<char>> release_ = std::make_shared<AckQueue<char>>();
  std::shared_ptr<AckQueue<relaycrypto::Bitmap>> progress_ = std::make_shared<AckQueue<relaycrypto::Bitmap>>();
  mutable base::Mutex mu_;
  relaycrypto::Bitmap verified_ GUARDED_BY(mu_);
  std::atomic<bool> committed_{false};
  std::atomic<bool> finished_{false};
  std::thread task_;
  std::optional<RelayCopyResult> result_;
  RelayCopyResult pending_;
};

}  // namespace kivo::engine::relaysend
