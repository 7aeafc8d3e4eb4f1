// The processor pipeline: every clip about to become a history item runs
// once through the registered processors for its event, each in a
// processing context of its own with a budget of 200 ms (the wait for the
// processor's gate included). A processor changes only the policy (keep,
// sync, tags, expiry), never the content. A processor that fails, throws,
// overruns its budget or makes a refused change loses all of its changes
// and, when its instance blocks sync on error, keeps the clip from being
// synchronised. Only the end of the caller's context fails the pipeline.
//
// A processor is called on the caller's thread when its plug-in returns at
// its deadline by construction (built-in plug-ins, Lua plug-ins whose
// sandbox polls the deadline); any other runs on its own worker thread
// (CallWorker), so one that overruns its budget is left running and costs
// the clip its budget, no more.
//
// Thread-safety: ProcessContent may run on many threads at once; a
// ProcessingContext is safe for calls from the processor's own threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/hooks.h"
#include "engine/registry/content_port.h"
#include "engine/registry/records.h"
#include "internal/base/mutex.h"

namespace kivo::engine::registry {

inline constexpr runtime::Duration kProcessorBudget = std::chrono::milliseconds(200);
inline constexpr size_t kMaxPipelineTags = 32;

// A text kept in a stored file, not read yet.
struct StoredText {
  std::string path;
  int64_t size = 0;
};

// A stored text the processors of one run share, read whole once, on the
// first ask for all of it; before that, a prefix is read from the file.
class StoredTextReader {
 public:
  explicit StoredTextReader(StoredText file) : file_(std::move(file)) {}
  SharedText Whole() EXCLUDES(mu_);
  // At most `max_bytes` + 1 bytes of it (the one past lets a cut find where
  // a character starts as in the whole text).
  SharedText Prefix(size_t max_bytes) EXCLUDES(mu_);

 private:
  const StoredText file_;
  base::Mutex mu_;
  std::optional<SharedText> whole_ GUARDED_BY(mu_);
};

// The context of one processor run. With `stored`, the item's text is read
// from its file only when asked for: whole by Item(), its start alone by
// ItemPrefix.
class ProcessingContext {
 public:
  ProcessingContext(std::string event, PipelineItem item, PipelinePolicy policy,
                    std::shared_ptr<StoredTextReader> stored = nullptr);

  const std::string& Event() const { return event_; }
  PipelineItem Item() const;
  // The item with at least its first `max_bytes` of text (all of it when
  // the text is that short).
  PipelineItem ItemPrefix(size_t max_bytes) const;
  PipelinePolicy Policy() const;
  Status AddTag(const std::string& tag);
  Status RemoveTag(const std::string& tag);
  Status SetPersist(bool v);
  Status SetSync(bool v);
  Status SetExpire(runtime::Duration d);
  void SetAuditReason(const std::string& code);

  // Ends the run: later changes fail "resource_expired". Returns the first
  // refused change (if any) together with the outcome.
  struct Outcome {
    std::optional<Error> fault;
    PipelineItem item;
    PipelinePolicy policy;
    std::string audit_reason;
  };
  Outcome Finish();

 private:
  Status Change(const std::function<Status()>& apply);

  const std::string event_;
  const std::shared_ptr<StoredTextReader> stored_;
  mutable base::Mutex mu_;
  bool active_ GUARDED_BY(mu_) = true;
  PipelineItem item_ GUARDED_BY(mu_);
  PipelinePolicy policy_ GUARDED_BY(mu_);
  std::optional<Error> fault_ GUARDED_BY(mu_);
  std::string audit_reason_ GUARDED_BY(mu_);
};

struct AuditProcessorRecord {
  std::string plugin_id, stage;
  int64_t duration_ms = 0;
  std::optional<Error> err;
  bool timed_out = false;
  bool block_sync = false;
  bool persist_after = false, sync_before = false, sync_after = false;
  int64_t expire_seconds = 0;
  std::string reason_code;
};

struct ProcessedContent {
  ContentObject* content = nullptr;  // the caller's reference, now owned here
  PipelineItem item;
  PipelinePolicy policy;
  bool blocked = false;
  std::vector<AuditProcessorRecord> audit_recs;
  bool cross_network_file_blocked = false;          // filled in by the road
  // The content's size in bytes for a copy kept without `content` (whose
  // item text may be cut to what a cue reads; the pipeline sets it when it
  // read only that much of a stored text); 0: counted from `content`, else
  // the text's size.
  int64_t size_bytes = 0;
  std::optional<Error> directory_preparation_err;  // filled in by the road
};

struct PipelineEnv {
  std::string instance_id;  // prefixes the pipeline item ids
  runtime::Clock* clock = nullptr;
  std::function<void(const runtime::Context&, const DiagnosticRecord&)> diagnostic;  // may be empty
};

PipelineItem DescribePipelineItem(const std::string& item_id, const ContentObject& c, const PipelineOrigin& origin);
// As DescribePipelineItem, except that a text kept in a stored file is left
// unread: the item's text stays empty and `stored` names the file, for a
// caller that reads only as much of it as is asked for.
PipelineItem DescribePipelineItem(const std::string& item_id, const ContentObject& c, const PipelineOrigin& origin,
                                  std::optional<StoredText>& stored);
PipelineItem ClonePipelineItem(const PipelineItem& it);
// "text", "image", "files", "mixed" or "unknown" (diagnostics).
std::string ContentKind(const ContentObject* c);

// Runs the pipeline. On failure the content reference is released here.
Result<ProcessedContent> ProcessContent(const runtime::Context& ctx, const PipelineEnv& env, const std::string& event,
                                        ContentObject* content, const PipelineOrigin& origin,
                                        const std::vector<std::shared_ptr<const PipelineProcessor>>& processors);

}  // namespace kivo::engine::registry
