/*
 * Adapts submission calls to the engine: each call asks for the engine pointer again and answers
 * kUnavailable while it is null. New content goes into the content store first, so the engine's
 * commit request carries a lease id, not bytes. A stored item needs no store and is sent by its
 * history id. Errors from the engine and the store are handed on as they are.
 */
#include "app/service/internal/host/engine_submissions.h"

#include "app/service/internal/host/local_content.h"
#include "internal/clip/snapshot.h"
#include "internal/wire/stream.h"

namespace kivo::host {
namespace {

Error NotOpen() { return engine::NewErr(engine::kUnavailable, "the engine is not open"); }

class EngineSubmissions final : public SubmissionEngine {
 public:
  EngineSubmissions(std::function<engine::Engine*()> e, std::function<engine::content::ContentStore*()> s)
      : e_(std::move(e)), store_(std::move(s)) {}

  Result<SubmissionResult> Commit(const runtime::Context& ctx, const api::SubmitInput& in,
                                  clip::Snapshot snapshot) override {
    engine::Engine* e = e_();
    if (e == nullptr) return Fail(NotOpen());
    // A history id wins over the snapshot, which is then not looked at; this path also works while
    // the content store is still null.
    if (!in.history_id.empty()) return SendHistory(ctx, in);
    engine::content::ContentStore* store = store_();
    if (store == nullptr) return Fail(engine::NewErr(engine::kUnavailable, "the content store is not installed"));
    // Copied files are lent by path (directories as trees), never copied
    // here; the readers borrow the snapshot's bytes for the import only.
    Result<engine::content::ContentHandle> h = Fail(engine::NewErr(engine::kInvalidArgument, "invalid content"));
    // `h` starts out as the invalid-content error and is replaced only when Input accepts the
    // snapshot, so one it turns down never reaches the store.
    if (auto local = Input(snapshot)) h = store->ImportContent(ctx, local->input);
    // The content holds its own copy of the bytes now.
    snapshot = clip::Snapshot{};
    if (!h) return Fail(h.error());
    engine::CommitRequest req;
    req.request_id = in.request_id;
    req.lease_id = h->LeaseID;
    req.local_only = in.local_only;
    req.suppress_cue = in.suppress_cue;
    req.device_ids = in.device_ids;
    // The result is held, not returned at once, so that the lease is released after a failed
    // commit too. The release gets a background context because `ctx` may have ended by then.
    auto r = e->CommitContent(ctx, req);
    // The road holds its own references; the import's lease goes either way.
    (void)store->ReleaseContent(runtime::Context::Background(), h->LeaseID);
    if (!r) return Fail(r.error());
    return r;
  }

  Result<SubmissionResult> SendHistory(const runtime::Context& ctx, const api::SubmitInput& in) override {
    engine::Engine* e = e_();
    if (e == nullptr) return Fail(NotOpen());
    engine::SendHistoryRequest req;
    req.request_id = in.request_id;
    req.history_id = in.history_id;
    // Only a list that was given is copied; otherwise the request keeps its default.
    if (in.device_ids) req.device_ids = *in.device_ids;
    auto r = e->SendHistory(ctx, req);
    if (!r) return Fail(r.error());
    return r;
  }

  Result<SubmissionResult> GetSubmission(const runtime::Context& ctx, const std::string& id) override {
    engine::Engine* e = e_();
    if (e == nullptr) return Fail(NotOpen());
    auto r = e->GetSubmission(ctx, id);
    if (!r) return Fail(r.error());
    return r;
  }

  Status CancelSubmission(const runtime::Context& ctx, const std::string& id) override {
    engine::Engine* e = e_();
    if (e == nullptr) return Fail(NotOpen());
    return e->CancelSubmission(ctx, id);
  }

 private:
  std::function<engine::Engine*()> e_;
  std::function<engine::content::ContentStore*()> store_;
};

}  // namespace

std::shared_ptr<SubmissionEngine> NewEngineSubmissions(std::function<engine::Engine*()> engine,
                                                       std::function<engine::content::ContentStore*()> store) {
  return std::make_shared<EngineSubmissions>(std::move(engine), std::move(store));
}

}  // namespace kivo::host
