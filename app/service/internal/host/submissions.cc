#include "app/service/internal/host/submissions.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "engine/errors.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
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

bool ImageFormat(std::string_view f) {
  static constexpr std::string_view kTypes[] = {"image/png",  "image/tiff", "image/jpeg", "image/gif",
                                                "image/heic", "image/heif", "image/webp"};
  return std::find(std::begin(kTypes), std::end(kTypes), f) != std::end(kTypes);
}

class Writer {
 public:
  void Len(uint64_t n) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(n >> (8 * i));
    h_.Update(std::span<const uint8_t>(b, 8));
  }
  void Str(std::string_view s) {
    Len(s.size());
    h_.Update(s);
  }
  void Flag(bool v) {
    uint8_t b = v ? 1 : 0;
    h_.Update(std::span<const uint8_t>(&b, 1));
  }
  std::array<uint8_t, 32> Finish() { return h_.Finish(); }

 private:
  cryptoutil::Sha256Stream h_;
};

Result<std::string> Field(const nlohmann::json& j, const char* key, bool base64 = false) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Error::New(fmt::format("snapshot: {} must be a string", key)));
  std::string v = it->get<std::string>();
  if (!base64) return v;
  auto d = encoding::Base64StdDecode(v);
  if (!d) return Fail(Error::New(fmt::format("snapshot: {} is not base64", key)));
  return std::string(d->begin(), d->end());
}

struct SnapshotView {
  size_t parts = 0, files = 0;
  bool image = false;
};

Result<SnapshotView> ViewSnapshot(const nlohmann::json& snap) {
  SnapshotView v;
  if (snap.is_null()) return v;
  if (!snap.is_object()) return Fail(Error::New("snapshot: expected an object"));
  if (auto p = snap.find("Parts"); p != snap.end() && p->is_array()) {
    v.parts = p->size();
    for (const auto& part : *p)
      if (part.is_object() && part.contains("Format") && part["Format"].is_string() &&
          ImageFormat(part["Format"].get<std::string>()))
        v.image = true;
  }
  if (auto f = snap.find("Files"); f != snap.end() && f->is_array()) v.files = f->size();
  return v;
}

class LeastEngine final : public SubmissionEngine {
  Error Unavailable() const {
    return engine::NewErr(engine::kUnavailable, "the clipboard road is not part of this build");
  }

 public:
  Result<SubmissionResult> Commit(const runtime::Context&, const api::SubmitInput&) override {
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

Result<std::array<uint8_t, 32>> SubmitDigest(const api::SubmitInput& in) {
  Writer w;
  w.Str(in.request_id);
  w.Str(in.history_id);
  w.Flag(in.local_only);
  w.Flag(in.suppress_cue);
  w.Flag(in.device_ids.has_value());
  w.Len(in.device_ids ? in.device_ids->size() : 0);
  if (in.device_ids)
    for (const auto& id : *in.device_ids) w.Str(id);
  const nlohmann::json& snap = in.snapshot;
  if (!snap.is_null() && !snap.is_object()) return Fail(Error::New("snapshot: expected an object"));
  auto app = snap.is_object() ? snap.find("source_application") : snap.end();
  bool has_app = snap.is_object() && app != snap.end() && app->is_object();
  w.Flag(has_app);
  if (has_app) {
    for (const char* k : {"platform", "identifier", "name", "attribution"}) {
      auto v = Field(*app, k);
      if (!v) return Fail(v.error());
      w.Str(*v);
    }
    auto icon = Field(*app, "icon_png", true);
    if (!icon) return Fail(icon.error());
    w.Str(*icon);
  }
  auto copy = snap.is_object() ? Field(snap, "CopyID") : Result<std::string>(std::string());
  if (!copy) return Fail(copy.error());
  w.Str(*copy);
  nlohmann::json parts = snap.is_object() && snap.contains("Parts") ? snap["Parts"] : nlohmann::json::array();
  if (parts.is_null()) parts = nlohmann::json::array();
  if (!parts.is_array()) return Fail(Error::New("snapshot: Parts must be a list"));
  w.Len(parts.size());
  for (const auto& p : parts) {
    if (!p.is_object()) return Fail(Error::New("snapshot: a part must be an object"));
    auto f = Field(p, "Format");
    auto d = Field(p, "Data", true);
    if (!f) return Fail(f.error());
    if (!d) return Fail(d.error());
    w.Str(*f);
    w.Str(*d);
  }
  nlohmann::json files = snap.is_object() && snap.contains("Files") ? snap["Files"] : nlohmann::json::array();
  if (files.is_null()) files = nlohmann::json::array();
  if (!files.is_array()) return Fail(Error::New("snapshot: Files must be a list"));
  w.Len(files.size());
  for (const auto& f : files) {
    if (!f.is_object()) return Fail(Error::New("snapshot: a file must be an object"));
    auto name = Field(f, "Name");
    auto path = Field(f, "Path");
    if (!name) return Fail(name.error());
    if (!path) return Fail(path.error());
    w.Str(*name);
    w.Str(*path);
    int64_t size = f.contains("Size") && f["Size"].is_number_integer() ? f["Size"].get<int64_t>() : 0;
    w.Len(static_cast<uint64_t>(size));
    w.Flag(f.contains("Directory") && f["Directory"].is_boolean() && f["Directory"].get<bool>());
  }
  w.Str("");  // the file-image PNG never travels in JSON
  return w.Finish();
}

Submissions::Submissions(std::shared_ptr<SubmissionEngine> engine, runtime::Clock& clock,
                         std::function<void(const std::string&)> sent)
    : engine_(engine ? std::move(engine) : NewLeastSubmissionEngine()), clock_(clock), sent_(std::move(sent)) {}

Result<SubmissionResult> Submissions::CommitExplicit(const runtime::Context& ctx, const api::SubmitInput& in) {
  auto view = ViewSnapshot(in.snapshot);
  if (!view) return Fail(BadRequest("invalid content"));
  if (!in.history_id.empty() && (view->parts > 0 || view->files > 0)) return Fail(BadRequest("choose history or snapshot"));
  Result<SubmissionResult> r = (!in.history_id.empty() && in.device_ids && !in.device_ids->empty())
                                   ? engine_->SendHistory(ctx, in)
                                   : engine_->Commit(ctx, in);
  if (r && r->sync_disposition == "queued" && sent_) {
    std::string label = "text";
    if (view->image) label = "image";
    if (view->files > 0) label = fmt::format("{} files", view->files);
    sent_(label);
  }
  return r;
}

Result<SubmissionResult> Submissions::Submit(const runtime::Context& ctx, const runtime::Context& run,
                                             const api::SubmitInput& in) {
  if (in.request_id.empty() || in.request_id.size() > kMaxRequestID)
    return Fail(BadRequest("request_id is required (at most 128 bytes)"));
  if (in.local_only && in.device_ids) return Fail(BadRequest("local_only commit cannot select sync targets"));
  if (in.local_only && !in.history_id.empty())
    return Fail(BadRequest("local_only commit cannot resend existing history"));
  auto digest = SubmitDigest(in);
  if (!digest) return Fail(BadRequest("invalid content"));

  std::shared_ptr<Record> rec;
  {
    base::MutexLock l(mu_);
    if (closed_) return Fail(ErrClosed());
    auto now = clock_.Now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second->at && now - *it->second->at > kSubmissionKeep) {
        it->second->cancel();
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    auto it = entries_.find(in.request_id);
    if (it != entries_.end()) {
      if (it->second->hash != *digest) return Fail(ErrConflict());
      rec = it->second;
    } else {
      if (entries_.size() >= kMaxSubmissions) return Fail(ErrFull());
      auto [sctx, cancel] = runtime::Context::WithCancel(run);
      rec = std::make_shared<Record>();
      rec->cancel = cancel;
      rec->hash = *digest;
      entries_[in.request_id] = rec;
      wg_.Add();
      std::thread([this, sctx, in, rec] {
        auto r = CommitExplicit(sctx, in);
        SubmissionResult out;
        std::optional<Error> err;
        if (r) {
          out = *r;
        } else {
          err = r.error();
          out.request_id = in.request_id;
          out.phase = "failed";
          out.error = engine::NewErr(api::ReasonOf(r.error()), "explicit submission failed");
        }
        {
          base::MutexLock l(mu_);
          rec->out = std::move(out);
          rec->err = std::move(err);
          rec->at = clock_.Now();
          rec->done->Fire();
        }
        wg_.Done();
      }).detach();
    }
  }
  if (!in.async) {
    if (!rec->done->Wait(ctx)) return Fail(ErrTimeout());
  } else if (!rec->done->Fired()) {
    return SubmissionResult{in.request_id, "processing", "", std::nullopt};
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
    if (rec && rec->done->Fired()) return rec->out;
  }
  // Running, or unknown here: the engine's live view. A running record whose
  // engine submission cannot be read reports why, instead of "processing"
  // for ever when the engine's record is gone.
  return engine_->GetSubmission(ctx, id);
}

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
      bool final = op.phase == "succeeded" || op.phase == "failed" || op.phase == "completed";
      if (op.kind != "send" && op.kind != "receive") continue;
      if (op.kind == "receive" && final) continue;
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
  wg_.Wait();
}

}  // namespace kivo::host
