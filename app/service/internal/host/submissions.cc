/*
 * Turns each accepted request into one commit, run by a detached thread and remembered under the
 * request id. Submit digests the request, then under mu_ either joins the record already kept for
 * that id or adds a new one and starts its task. The task picks the engine call, stores the
 * outcome and fires the record's signal, which is what waiting callers and later reads depend on.
 * Finished records also queue up in finished_, from which expiry and eviction work, oldest first.
 * The owner has to call Close before destroying the object, since running tasks use it until they
 * leave wg_.
 */
#include "app/service/internal/host/submissions.h"

#include <algorithm>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "app/service/internal/host/memory_release.h"
#include "engine/errors.h"
#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/localapi/errors.h"

namespace kivo::host {
namespace {

// Each refusal says what went wrong: a client that reports it to a user
// must not have to guess between a shutdown, a clash and a full table.
Error ErrClosed() { return engine::NewErr(engine::kClosed, "the service is shutting down; submit again later"); }
Error ErrConflict() {
  return engine::NewErr(engine::kConflict, "request_id already names a different submission");
}
Error ErrFull() { return engine::NewErr(engine::kResourceExhausted, "too many submissions are kept; try again later"); }
Error ErrTimeout() {
  return engine::NewErr(engine::kTimeout, "stopped waiting for the submission; it goes on and can be read later");
}
Error BadRequest(std::string message) { return api::MakeRefusal(std::move(message), "invalid_argument", 400); }

// Matches the whole name, case included: "image/png" counts, "image/PNG" does not.
bool ImageFormat(std::string_view f) {
  static constexpr std::string_view kTypes[] = {"image/png",  "image/tiff", "image/jpeg", "image/gif",
                                                "image/heic", "image/heif", "image/webp"};
  return std::find(std::begin(kTypes), std::end(kTypes), f) != std::end(kTypes);
}

// Feeds fields into one SHA-256 so that their boundaries count. Strings and byte runs go in behind
// their length; without it, the neighbours "ab", "c" and "a", "bc" would hash alike.
class Writer {
 public:
  void Len(uint64_t n) {
    uint8_t b[8];
    // Lowest byte first whatever the machine's byte order: 300 is written as 44, 1 and six zero
    // bytes.
    for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(n >> (8 * i));
    h_.Update(std::span<const uint8_t>(b, 8));
  }
  void Str(std::string_view s) {
    Len(s.size());
    h_.Update(s);
  }
  void Bytes(std::span<const uint8_t> b) {
    Len(b.size());
    h_.Update(b);
  }
  void Flag(bool v) {
    uint8_t b = v ? 1 : 0;
    h_.Update(std::span<const uint8_t>(&b, 1));
  }
  std::array<uint8_t, 32> Finish() { return h_.Finish(); }

 private:
  cryptoutil::Sha256Stream h_;
};

// What CommitExplicit still needs for its check and its label after the snapshot has been moved
// into the engine.
struct SnapshotView {
  size_t parts = 0, files = 0;
  bool image = false;
};

// Content at least this large is followed by returning freed memory.
constexpr size_t kTrimAfterBytes = 1 << 20;

// Counts a part held in a file by its recorded size and one in memory by its bytes. Entries of
// snap.files add nothing.
size_t HeldBytes(const clip::Snapshot& snap) {
  size_t n = 0;
  for (const auto& p : snap.parts) n += p.file ? static_cast<size_t>(p.size) : p.Bytes().size();
  return n;
}

SnapshotView ViewSnapshot(const clip::Snapshot& snap) {
  SnapshotView v{snap.parts.size(), snap.files.size(), false};
  for (const auto& p : snap.parts)
    if (ImageFormat(p.format)) v.image = true;
  return v;
}

// Stands in when no engine is given. Lookups and cancels answer "not found" rather than
// "unavailable", so an id the table does not hold reads as an unknown submission.
class LeastEngine final : public SubmissionEngine {
  Error Unavailable() const {
    return engine::NewErr(engine::kUnavailable, "the clipboard road is not part of this build");
  }

 public:
  Result<SubmissionResult> Commit(const runtime::Context&, const api::SubmitInput&, clip::Snapshot) override {
    return Fail(Unavailable());
  }
  Result<SubmissionResult> SendHistory(const runtime::Context&, const api::SubmitInput&) override {
    return Fail(Unavailable());
  }
  Result<SubmissionResult> GetSubmission(const runtime::Context&, const std::string&) override {
    return Fail(engine::NewErr(engine::kNotFound, "no such submission (it may have expired)"));
  }
  Status CancelSubmission(const runtime::Context&, const std::string&) override {
    return Fail(engine::NewErr(engine::kNotFound, "submission not found"));
  }
};

}  // namespace

std::shared_ptr<SubmissionEngine> NewLeastSubmissionEngine() { return std::make_shared<LeastEngine>(); }

// Both sides of a comparison come from here, so fields may be added, but each one that can differ
// between two requests must be written, or the second would silently get the first one's result.
// Optional values and lists are preceded by a flag or a count, so the fields after them cannot be
// mistaken for their content.
std::array<uint8_t, 32> SubmitDigest(const api::SubmitInput& in, const clip::Snapshot& snap) {
  Writer w;
  w.Str(in.request_id);
  w.Str(in.history_id);
  w.Flag(in.local_only);
  w.Flag(in.suppress_cue);
  // An absent list and an empty one both have length 0; this flag alone tells them apart.
  w.Flag(in.device_ids.has_value());
  w.Len(in.device_ids ? in.device_ids->size() : 0);
  if (in.device_ids)
    for (const auto& id : *in.device_ids) w.Str(id);
  w.Flag(snap.source_application.has_value());
  if (const auto& app = snap.source_application) {
    w.Str(app->platform);
    w.Str(app->identifier);
    w.Str(app->name);
    w.Str(app->attribution);
    w.Bytes(app->icon_png);
  }
  w.Str(snap.copy_id);
  w.Len(snap.parts.size());
  for (const auto& p : snap.parts) {
    w.Str(p.format);
    // A part's bytes by their digest, which a part decoded into a file
    // carries, so the same bytes in memory or in a file make one request.
    if (p.file) {
      w.Len(static_cast<uint64_t>(p.size));
      w.Str(p.sha256);
    } else {
      w.Len(p.Bytes().size());
      w.Str(cryptoutil::Sha256Hex(p.Bytes()));
    }
  }
  w.Len(snap.files.size());
  // A listed file counts by its name, path, size and directory flag; its contents are not read
  // here.
  for (const auto& f : snap.files) {
    w.Str(f.name);
    w.Str(f.path);
    w.Len(static_cast<uint64_t>(f.size));
    w.Flag(f.directory);
  }
  w.Str("");  // the file-image PNG never travels in JSON
  return w.Finish();
}

// A null engine is replaced here, so the other methods use engine_ without checking it.
Submissions::Submissions(std::shared_ptr<SubmissionEngine> engine, runtime::Clock& clock,
                         std::function<void(const std::string&)> sent)
    : engine_(engine ? std::move(engine) : NewLeastSubmissionEngine()), clock_(clock), sent_(std::move(sent)) {}

// Runs in the submission's task, so a refusal from here is kept in the record like an engine
// failure, unlike the checks in Submit, which leave no record.
Result<SubmissionResult> Submissions::CommitExplicit(const runtime::Context& ctx, const api::SubmitInput& in,
                                                     clip::Snapshot snapshot) {
  // Has to be taken before the snapshot is moved into Commit below.
  const SnapshotView view = ViewSnapshot(snapshot);
  if (!in.history_id.empty() && (view.parts > 0 || view.files > 0)) return Fail(BadRequest("choose history or snapshot"));
  // A history id with no device list, or with an empty one, goes to Commit, which then takes the
  // stored item instead of a snapshot.
  Result<SubmissionResult> r = (!in.history_id.empty() && in.device_ids && !in.device_ids->empty())
                                   ? engine_->SendHistory(ctx, in)
                                   : engine_->Commit(ctx, in, std::move(snapshot));
  // Only a result that was queued for sync is announced. Files win over an image and an image over
  // text, so a snapshot with two files and a PNG part is "2 files"; a history resend has no
  // snapshot to look at and is "text".
  if (r && r->sync_disposition == "queued" && sent_) {
    std::string label = "text";
    if (view.image) label = "image";
    if (view.files > 0) label = fmt::format("{} files", view.files);
    sent_(label);
  }
  return r;
}

// Stops at the first record still within its time, since those behind it finished later. A record
// aged exactly kSubmissionKeep stays. Only Submit calls this, so an expired record can still be
// read until the next submission comes in.
void Submissions::PruneLocked(runtime::TimePoint now) {
  while (!finished_.empty()) {
    auto it = entries_.find(finished_.front().first);
    // The id may have been evicted and used again since. The queued pointer is only compared,
    // never followed, and a mismatch drops the queue entry but leaves the newer record alone.
    if (it != entries_.end() && it->second.get() == finished_.front().second) {
      if (now - *it->second->at <= kSubmissionKeep) return;
      it->second->cancel();
      entries_.erase(it);
    }
    finished_.pop_front();
  }
}

// Running records are not in finished_, so they cannot be evicted. With 1024 entries of which one
// has finished, that one goes and 1023 remain; with none finished it returns false.
bool Submissions::MakeRoomLocked() {
  while (entries_.size() >= kMaxSubmissions && !finished_.empty()) {
    auto it = entries_.find(finished_.front().first);
    if (it != entries_.end() && it->second.get() == finished_.front().second) {
      it->second->cancel();
      entries_.erase(it);
    }
    finished_.pop_front();
  }
  return entries_.size() < kMaxSubmissions;
}

void Submissions::TraceCommits(CommitTrace trace) {
  base::MutexLock l(mu_);
  trace_ = std::move(trace);
}

Result<SubmissionResult> Submissions::Submit(const runtime::Context& ctx, const runtime::Context& run,
                                             const api::SubmitInput& in, clip::Snapshot snapshot) {
  if (in.request_id.empty() || in.request_id.size() > kMaxRequestID)
    return Fail(BadRequest("request_id is required (at most 128 bytes)"));
  if (in.local_only && in.device_ids) return Fail(BadRequest("local_only commit cannot select sync targets"));
  if (in.local_only && !in.history_id.empty())
    return Fail(BadRequest("local_only commit cannot resend existing history"));
  // Computed before mu_ is taken, so hashing a large snapshot does not hold up other callers, and
  // before the snapshot is moved into the task.
  const auto digest = SubmitDigest(in, snapshot);

  std::shared_ptr<Record> rec;
  {
    base::MutexLock l(mu_);
    // Comes before the lookup: once closed, even a retry of a known id is refused.
    if (closed_) return Fail(ErrClosed());
    PruneLocked(clock_.Now());
    auto it = entries_.find(in.request_id);
    if (it != entries_.end()) {
      // A matching retry joins the record whether it is running, succeeded or failed, and its own
      // snapshot goes unused. A failed request thus gets the same error again until its record is
      // dropped.
      if (it->second->hash != digest) return Fail(ErrConflict());
      rec = it->second;
    } else {
      if (!MakeRoomLocked()) return Fail(ErrFull());
      auto [sctx, cancel] = runtime::Context::WithCancel(run);
      // The commit's span starts in the task, so a request that returns
      // before the commit ends does not end the trace with it.
      CommitTrace trace = trace_;
      rec = std::make_shared<Record>();
      rec->cancel = cancel;
      rec->hash = digest;
      entries_[in.request_id] = rec;
      // Done under the same lock as the closed_ check, so no task can be added once Close has set
      // the flag and begun to wait.
      wg_.Add();
      // The task owns the decoded snapshot and hands it to the engine; the
      // request's copy of the input carries no snapshot bytes.
      // Counted in wg_, which Close waits for.
      std::thread([this, sctx, in, snap = std::move(snapshot), rec, trace = std::move(trace)]() mutable {
        base::NameThread("submit-commit");
        // Measured now because the snapshot is moved away by the commit.
        const bool large = HeldBytes(snap) >= kTrimAfterBytes;
        runtime::Context commit_ctx = sctx;
        std::function<void(std::string_view, std::string_view)> end_span;
        if (trace) std::tie(commit_ctx, end_span) = trace(sctx);
        auto r = CommitExplicit(commit_ctx, in, std::move(snap));
        if (end_span) {
          const std::string code = r ? "" : api::ReasonOf(r.error());
          end_span(r ? "succeeded" : (code == "cancelled" ? "cancelled" : "failed"), code);
        }
        // The content and the engine's buffers for it are freed by now,
        // but the allocator keeps freed heap for reuse: after a large clip
        // give it back, so the service's memory returns from its peak
        // instead of staying there.
        if (large) ReleaseFreeHeap();
        // A failure is kept in two forms: err, the original error that Submit returns, and out, a
        // "failed" record with the same code and a general message that Submission returns as a
        // successful read.
        SubmissionResult out;
        std::optional<Error> err;
        if (r) {
          out = std::move(*r);
        } else {
          err = r.error();
          out.request_id = in.request_id;
          out.phase = "failed";
          out.error = engine::NewErr(api::ReasonOf(r.error()), "explicit submission failed");
        }
        {
          // The outcome is stored before the signal fires, all under mu_, so whoever sees the
          // signal and then takes mu_ finds the complete record. `at` must be set before the
          // record enters finished_, because PruneLocked reads it unchecked.
          base::MutexLock l(mu_);
          rec->out = std::move(out);
          rec->err = std::move(err);
          rec->at = clock_.Now();
          finished_.emplace_back(in.request_id, rec.get());
          rec->done->Fire();
        }
        // Has to be the task's last use of `this`: Close may return right after it and the object
        // may be destroyed.
        wg_.Done();
      }).detach();
    }
  }
  if (!in.async) {
    // `ctx` ends only this caller's wait. The commit runs under the context derived from `run` and
    // goes on.
    if (!rec->done->Wait(ctx)) return Fail(ErrTimeout());
  } else if (!rec->done->Fired()) {
    SubmissionResult processing;
    processing.request_id = in.request_id;
    processing.phase = "processing";
    return processing;
  }
  base::MutexLock l(mu_);
  if (rec->err) return Fail(*rec->err);
  return rec->out;
}

Result<SubmissionResult> Submissions::Submission(const runtime::Context& ctx, const std::string& id) {
  std::shared_ptr<Record> rec;
  {
    base::MutexLock l(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) rec = it->second;
    // Tested under mu_, so `out` is complete when it is copied. The engine is asked only after the
    // lock is released.
    if (rec && rec->done->Fired()) return rec->out;
  }
  // Running, or unknown here: the engine's live view. A running record whose
  // engine submission cannot be read reports why, instead of "processing"
  // for ever when the engine's record is gone.
  return engine_->GetSubmission(ctx, id);
}

// Only asks for the cancel and does not wait for the task, whose record stays in the table. An id
// in the table is enough for success, finished or not, even if the engine does not know it;
// otherwise the engine's answer stands.
Status Submissions::CancelSubmission(const runtime::Context& ctx, const std::string& id) {
  if (auto err = ctx.Err()) return Fail(*err);
  bool had = false;
  {
    base::MutexLock l(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      it->second->cancel();
      had = true;
    }
  }
  auto st = engine_->CancelSubmission(ctx, id);
  if (had || st) return Ok();
  return st;
}

std::vector<engine::Operation> FilterOperations(std::vector<engine::Operation> ops, bool active,
                                                const std::string& history_id, int64_t now_ms) {
  std::vector<engine::Operation> out;
  for (auto& op : ops) {
    if (!history_id.empty() && op.history_id != history_id) continue;
    if (active) {
      // Any other phase counts as unfinished, so an operation in it stays listed however old it
      // is.
      bool final = op.phase == "succeeded" || op.phase == "failed" || op.phase == "completed";
      if (op.kind != "send" && op.kind != "receive") continue;
      if (op.kind == "receive" && final) continue;
      // With now_ms at 1000000, a send that finished at 990000 is still listed and one at 989999
      // is not.
      if (op.kind == "send" && final && now_ms - op.updated_at_ms > 10000) continue;
    }
    out.push_back(std::move(op));
  }
  return out;
}

void Submissions::Close() {
  {
    base::MutexLock l(mu_);
    closed_ = true;
  }
  // Waits without mu_, which each task needs to store its outcome; holding it here would block
  // both for ever. Nothing is cancelled, so this takes as long as the running commits do.
  wg_.Wait();
}

// The request id and phase are written even when empty, so a reader can count on both.
nlohmann::json SubmissionJson(const SubmissionResult& r) {
  nlohmann::json j;
  if (!r.stage.empty()) j["stage"] = r.stage;
  j["request_id"] = r.request_id;
  j["phase"] = r.phase;
  if (!r.item_id.empty()) j["item_id"] = r.item_id;
  if (!r.history_id.empty()) j["history_id"] = r.history_id;
  if (!r.sync_disposition.empty()) j["sync_disposition"] = r.sync_disposition;
  if (!r.operation_id.empty()) j["operation_id"] = r.operation_id;
  if (!r.backend_results.empty()) {
    auto list = nlohmann::json::array();
    for (const auto& b : r.backend_results) {
      nlohmann::json bj{{"backend_id", b.backend_id}, {"disposition", b.disposition}};
      if (b.error) bj["error"] = engine::ErrorToJson(*b.error);
      list.push_back(std::move(bj));
    }
    j["backend_results"] = std::move(list);
  }
  if (r.sync_error) j["sync_error"] = engine::ErrorToJson(*r.sync_error);
  if (r.error) j["error"] = engine::ErrorToJson(*r.error);
  return j;
}

}  // namespace kivo::host
