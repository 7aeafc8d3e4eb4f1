/*
 * Runs a clip's content through the processors registered for an event, in list order, and gathers
 * the policy and audit records they leave. ProcessContent describes the content as an item, then
 * for each matching processor takes its gate, hands it a ProcessingContext with copies of the item
 * and policy, and collects the outcome through Finish. A run without error passes its policy on to
 * the next processor; a failed one leaves the policy as it found it. The contexts of one run share
 * a StoredTextReader, so a text kept in a file is read on demand.
 */
#include "engine/registry/pipeline.h"

#include <algorithm>
#include <set>

#include "engine/registry/cue.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine::registry {
namespace {

// An exact list, narrower than the "image/" prefix ContentKind tests: an "image/bmp" part alone
// gives the item type "text" but the kind "image".
bool IsImageMIME(std::string_view m) {
  return m == "image/png" || m == "image/tiff" || m == "image/jpeg" || m == "image/gif" || m == "image/heic" ||
         m == "image/heif" || m == "image/webp";
}

// The limit counts bytes, not characters: 21 three-byte characters (63 bytes) pass, 22 (66 bytes)
// are refused.
bool ValidTag(const std::string& t) { return !t.empty() && t.size() <= 64 && textutil::ValidUtf8(t); }

// The engine error of a failed run, for the diagnostic: engine errors keep
// their code, a context end gives "cancelled"/"timeout", anything else
// "internal".
std::pair<std::string, std::string> DiagnosticOutcome(const std::optional<Error>& err) {
  if (!err) return {"succeeded", ""};
  Error e = AsError(*err);
  // Only a cancellation gets a result of its own; a timeout is reported as "failed" and is told
  // apart by its code.
  if (e.code() == kCancelled) return {"cancelled", e.code()};
  return {"failed", e.code()};
}

}  // namespace

SharedText StoredTextReader::Whole() {
  base::MutexLock l(mu_);
  // The lock is held during the read, so callers arriving together share one read. A failed read
  // is kept as an empty text and is not tried again.
  if (!whole_) {
    auto b = ReadBlobText(file_.path, file_.size);
    whole_ = b ? SharedText(std::move(*b)) : SharedText();
  }
  return *whole_;
}

SharedText StoredTextReader::Prefix(size_t max_bytes) {
  {
    base::MutexLock l(mu_);
    // Once the whole text is in memory it is returned uncut, however small `max_bytes` is, so
    // callers must cut for themselves.
    if (whole_) return *whole_;
  }
  // With a size of 10, a `max_bytes` of 4 reads 5 bytes and one of 10 or more reads 10. Comparing
  // first keeps the extra byte from reaching past the end.
  const int64_t want = max_bytes >= static_cast<size_t>(file_.size) ? file_.size : static_cast<int64_t>(max_bytes) + 1;
  auto b = ReadBlobText(file_.path, want);
  return b ? SharedText(std::move(*b)) : SharedText();
}

ProcessingContext::ProcessingContext(std::string event, PipelineItem item, PipelinePolicy policy,
                                     std::shared_ptr<StoredTextReader> stored)
    : event_(std::move(event)), stored_(std::move(stored)) {
  base::MutexLock l(mu_);
  item_ = std::move(item);
  policy_ = std::move(policy);
}

PipelineItem ProcessingContext::Item() const {
  PipelineItem out;
  {
    base::MutexLock l(mu_);
    out = ClonePipelineItem(item_);
  }
  // Read after mu_ is released, so a slow file does not hold up other calls on this context.
  if (stored_) out.text = stored_->Whole();
  return out;
}

PipelineItem ProcessingContext::ItemPrefix(size_t max_bytes) const {
  PipelineItem out;
  {
    base::MutexLock l(mu_);
    out = ClonePipelineItem(item_);
  }
  // A held text longer than `max_bytes` already has the byte past the cut, so the file is left
  // alone; otherwise the reader supplies a longer start.
  if (stored_ && out.text.size() <= max_bytes) out.text = stored_->Prefix(max_bytes);
  return out;
}

PipelinePolicy ProcessingContext::Policy() const {
  base::MutexLock l(mu_);
  return policy_;
}

// The tag, persist, sync and expiry setters all pass through here. The first refusal sticks: later
// changes return that same error without running `apply`. `apply` runs with mu_ held, so it must
// use policy_ directly and not call methods that lock.
Status ProcessingContext::Change(const std::function<Status()>& apply) {
  base::MutexLock l(mu_);
  if (!active_) return Fail(NewErr(kResourceExpired, "the processing context has ended"));
  if (fault_) return Fail(*fault_);
  Status s = apply();
  if (!s) fault_ = s.error();
  return s;
}

Status ProcessingContext::AddTag(const std::string& tag) {
  return Change([&]() NO_THREAD_SAFETY_ANALYSIS -> Status {
    if (!ValidTag(tag)) return Fail(NewErr(kInvalidArgument, "invalid tag"));
    auto& tags = policy_.tags;
    // Checked before the limit, so adding a tag that is already present succeeds even with 32
    // tags.
    if (std::find(tags.begin(), tags.end(), tag) != tags.end()) return Ok();
    if (tags.size() >= kMaxPipelineTags) return Fail(NewErr(kLimitExceeded, "too many tags"));
    // Inserting at the upper bound keeps the tags sorted whatever order they are added in.
    tags.insert(std::upper_bound(tags.begin(), tags.end(), tag), tag);
    return Ok();
  });
}

Status ProcessingContext::RemoveTag(const std::string& tag) {
  return Change([&]() NO_THREAD_SAFETY_ANALYSIS -> Status {
    if (!ValidTag(tag)) return Fail(NewErr(kInvalidArgument, "invalid tag"));
    std::erase(policy_.tags, tag);
    return Ok();
  });
}

Status ProcessingContext::SetPersist(bool v) {
  return Change([&]() NO_THREAD_SAFETY_ANALYSIS -> Status {
    policy_.persist = v;
    return Ok();
  });
}

Status ProcessingContext::SetSync(bool v) {
  return Change([&]() NO_THREAD_SAFETY_ANALYSIS -> Status {
    policy_.sync = v;
    return Ok();
  });
}

Status ProcessingContext::SetExpire(runtime::Duration d) {
  return Change([&]() NO_THREAD_SAFETY_ANALYSIS -> Status {
    // The count is in nanoseconds: 1500 us is 1,500,000, which leaves 500,000 and is refused.
    if (d <= runtime::Duration::zero() || d.count() % 1'000'000 != 0)
      return Fail(NewErr(kInvalidArgument, "expiry must be positive whole milliseconds"));
    policy_.expire_after = d;
    return Ok();
  });
}

void ProcessingContext::SetAuditReason(const std::string& code) {
  base::MutexLock l(mu_);
  // The first code wins. This bypasses Change, so a reason can still be recorded after a refused
  // change, but not after Finish.
  if (active_ && !code.empty() && audit_reason_.empty()) audit_reason_ = code;
}

ProcessingContext::Outcome ProcessingContext::Finish() {
  base::MutexLock l(mu_);
  active_ = false;
  // The item and policy are copied, not moved out, because a call left running may still read them
  // through this context.
  return Outcome{fault_, ClonePipelineItem(item_), policy_, audit_reason_};
}

PipelineItem DescribePipelineItem(const std::string& item_id, const ContentObject& c, const PipelineOrigin& origin) {
  std::optional<StoredText> stored;
  PipelineItem it = DescribePipelineItem(item_id, c, origin, stored);
  if (stored) {
    if (auto b = ReadBlobText(stored->path, stored->size)) it.text = std::move(*b);
  }
  return it;
}

PipelineItem DescribePipelineItem(const std::string& item_id, const ContentObject& c, const PipelineOrigin& origin,
                                  std::optional<StoredText>& stored) {
  stored.reset();
  PipelineItem it;
  it.source_application = sourceapp::Clone(c.SourceApplication());
  it.id = item_id;
  it.origin = origin;
  it.type = "text";
  bool image = false, dir = false, dir_ref = false;
  for (const auto& p : c.Parts()) {
    if (p.mime == kDirectoryRef) dir_ref = true;
    if (p.mime == kDirectoryManifest) dir = true;
    // File parts skip the format, image and text handling below, but the directory flags above are
    // already set for them.
    if (p.kind == kPartFile) {
      it.files.push_back(PipelineFile{p.name, p.size});
      continue;
    }
    it.formats.push_back(p.mime);
    if (IsImageMIME(p.mime)) image = true;
    // The last text/plain part with data or a path wins. Each branch clears what the other set, so
    // the item never has both a text in memory and a stored one.
    if (p.mime == "text/plain") {
      if (p.data) {
        it.text = SharedText(p.data);
        stored.reset();
      } else if (!p.path.empty()) {
        it.text = SharedText();
        stored = StoredText{p.path, p.size};
      }
    }
  }
  // Precedence from the top: directory reference, directory, files, image, text.
  if (!it.files.empty()) it.type = "files";
  else if (image) it.type = "image";
  if (dir_ref) it.type = "directory_reference";
  else if (dir) it.type = "directory";
  return it;
}

PipelineItem ClonePipelineItem(const PipelineItem& it) {
  PipelineItem out = it;  // vectors copy deeply; the text is shared
  out.source_application = sourceapp::Clone(it.source_application);
  return out;
}

std::string ContentKind(const ContentObject* c) {
  if (c == nullptr || c->Parts().empty()) return "unknown";
  std::string kind;
  for (const auto& p : c->Parts()) {
    // A directory reference falls through to "text", so together with a manifest ("files") it
    // gives "mixed".
    std::string k = (p.kind == kPartFile || p.mime == kDirectoryManifest) ? "files"
                    : p.mime.starts_with("image/")                         ? "image"
                                                                           : "text";
    if (kind.empty()) kind = k;
    else if (kind != k) return "mixed";
  }
  return kind;
}

Result<ProcessedContent> ProcessContent(const runtime::Context& ctx, const PipelineEnv& env, const std::string& event,
                                        ContentObject* content, const PipelineOrigin& origin,
                                        const std::vector<std::shared_ptr<const PipelineProcessor>>& processors) {
  runtime::Clock& clock = env.clock ? *env.clock : ctx.clock();
  auto fail = [&]() -> Result<ProcessedContent> {
    Error e = CtxErr(ctx.Err().value_or(Error::Of(runtime::kCanceled)));
    if (content) content->Unref();
    return Fail(e);
  };
  // Tested before anything is described; there is no reference to release in this case.
  if (content == nullptr) return Fail(NewErr(kInvalidArgument, "no content to process"));
  ProcessedContent out;
  out.content = content;
  std::optional<StoredText> stored;
  out.item = DescribePipelineItem(env.instance_id + "-" + cryptoutil::RandHex(8), *content, origin, stored);
  // A text kept in a file (a large received one) is read only as far as it
  // is asked for: a cue reads its window, a processor that looks at the
  // start of a text reads that much, and only one that asks for the whole
  // text reads it all into memory.
  std::shared_ptr<StoredTextReader> reader;
  if (stored) {
    reader = std::make_shared<StoredTextReader>(*stored);
    out.item.text = reader->Prefix(kCueTextWindow);
    out.size_bytes = stored->size;
  }
  std::string content_kind;
  for (const auto& p : processors) {
    if (std::find(p->events.begin(), p->events.end(), event) == p->events.end()) continue;
    if (ctx.Done()) return fail();
    // One budget covers both the wait for the gate and the call: 150 ms of waiting leaves 50 ms to
    // run.
    auto [pctx, cancel] = runtime::Context::WithTimeout(ctx, kProcessorBudget, &clock);
    if (!p->gate->Acquire(pctx)) {
      cancel();
      if (ctx.Done()) return fail();
      if (p->block_sync) out.blocked = true;
      AuditProcessorRecord r;
      r.plugin_id = p->id;
      r.stage = p->stage;
      // The whole budget is recorded, 200, and not a measured time, since the processor was never
      // called.
      r.duration_ms = kProcessorBudget / std::chrono::milliseconds(1);
      r.timed_out = true;
      r.block_sync = p->block_sync;
      r.persist_after = out.policy.persist;
      r.sync_before = out.policy.sync;
      r.sync_after = out.policy.sync && !p->block_sync;
      out.audit_recs.push_back(std::move(r));
      continue;
    }
    bool sync_before = out.policy.sync;
    auto pc = std::make_shared<ProcessingContext>(event, ClonePipelineItem(out.item), out.policy, reader);
    auto start = clock.Now();
    // The call owns what it touches, so a call left running past its budget
    // stays safe after this run has moved on.
    auto result = std::make_shared<std::optional<Error>>();
    auto proc = std::shared_ptr<const PipelineProcessor>(p);
    auto call = [proc, pc, pctx = pctx, result] {
      try {
        if (auto s = proc->process(pctx, *pc); !s) *result = s.error();
      } catch (...) {
        *result = Error::New("processor failed");
      }
    };
    bool returned = true;
    if (!p->in_place || (p->min_stack > 0 && StackRoomHere() < p->min_stack)) {
      // The release travels with the call and does not follow Run here, so a call left running
      // keeps its gate and the next clip waits at Acquire.
      returned = p->worker->Run(pctx, std::move(call), [gate = p->gate] { gate->Release(); });
    } else {
      call();
      p->gate->Release();
    }
    auto elapsed = clock.Now() - start;
    auto outcome = pc->Finish();
    bool timed_out = false;
    std::optional<Error> err;
    if (auto e = pctx.Err(); e && e->Is(runtime::kDeadlineExceeded)) timed_out = true;
    // A call left running may still write `result`, so it is read only when the call has returned.
    if (!returned) {
      err = pctx.Err().value_or(Error::Of(runtime::kDeadlineExceeded));
    } else {
      // The processor's own error comes first, then a refused change, then the context's end; a
      // call that returns success after its deadline therefore still fails.
      if (*result) err = **result;
      else if (outcome.fault) err = outcome.fault;
      else if (auto e = pctx.Err()) err = *e;
    }
    // Cancelled only after the last look at pctx.Err(), which would otherwise report a
    // cancellation for a run that succeeded.
    cancel();
    int64_t expire_seconds = 0;
    if (err) {
      if (p->block_sync) out.blocked = true;
    } else {
      out.item = std::move(outcome.item);
      out.policy = std::move(outcome.policy);
      // Rounded down for the record: 1500 ms gives 1, while the policy keeps the full duration.
      if (out.policy.expire_after > runtime::Duration::zero())
        expire_seconds = out.policy.expire_after / std::chrono::seconds(1);
    }
    AuditProcessorRecord r;
    r.plugin_id = p->id;
    r.stage = p->stage;
    r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    r.err = err;
    r.timed_out = timed_out;
    r.block_sync = p->block_sync;
    r.persist_after = out.policy.persist;
    r.sync_before = sync_before;
    r.sync_after = out.policy.sync && !out.blocked;
    r.expire_seconds = expire_seconds;
    r.reason_code = outcome.audit_reason;
    out.audit_recs.push_back(std::move(r));
    if (env.diagnostic) {
      // Worked out for the first diagnostic and reused for later ones.
      if (content_kind.empty()) content_kind = ContentKind(content);
      auto [res, code] = DiagnosticOutcome(err);
      env.diagnostic(ctx, DiagnosticRecord{"process", res, "none", content_kind, code, clock.Now() - start});
    }
  }
  // Catches a caller whose context ended during the last processor, or before a run with no
  // matching processor.
  if (ctx.Done()) return fail();
  // Applied last, so a later processor that calls SetSync(true) cannot undo the block.
  if (out.blocked) out.policy.sync = false;
  return out;
}

}  // namespace kivo::engine::registry
