/*
 * Takes one enrichment task from the decision to run it to the stored outcome. RunEnrichment
 * checks the task, waits at the enricher's gate, loads and leases the content, then calls the
 * enricher with a view that forwards to a shared state object. That state serves text and part
 * readers, and collects the result or the first fault under a lock. Finish closes the state, and
 * one outcome is then picked for the diagnostic, the audit and the store. The budget methods are
 * plain arithmetic that the run itself does not call.
 */
#include "engine/registry/enrichment_run.h"

#include <algorithm>

#include "engine/registry/enrichment_result.h"
#include "engine/registry/pipeline.h"
#include "engine/registry/views.h"

namespace kivo::engine::registry {
namespace {

Error Ended() { return NewErr(kResourceExpired, "the enrichment has ended"); }

// The engine side of one enrichment run.
class EnrichState final : public PartOwner, public std::enable_shared_from_this<EnrichState> {
 public:
  EnrichState(std::string trigger, PipelineItem item, std::optional<StoredText> stored, std::vector<std::string> tags,
              std::vector<std::string> allowed, std::vector<ContentPart> parts, runtime::Context octx,
              runtime::Context rctx, std::string lease, ActionContentPort& port)
      : trigger_(std::move(trigger)),
        item_(std::move(item)),
        stored_(std::move(stored)),
        tags_(std::move(tags)),
        allowed_(std::move(allowed)),
        parts_(std::move(parts)),
        octx_(std::move(octx)),
        rctx_(std::move(rctx)),
        lease_(std::move(lease)),
        port_(port) {}

  const std::string& Trigger() const { return trigger_; }
  // The item with its whole text; a stored text is read the first time.
  plugin::Item Item() {
    // Held across the file read, so callers arriving together cause one read. The lock is separate
    // from mu_, so a slow read does not hold up OpenPart or SetResult.
    base::MutexLock l(text_mu_);
    if (stored_ && !whole_) {
      auto b = ReadBlobText(stored_->path, stored_->size);
      // A failed read sets an empty text rather than leaving `whole_` unset, so it is not tried
      // again and later calls give an empty text too.
      whole_ = b ? SharedText(std::move(*b)) : SharedText();
    }
    return WithText(whole_, std::nullopt);
  }
  // The item with its text cut to at most `max_text_bytes`: of a stored
  // text not read whole yet, only that much is read (and one byte more,
  // to tell where a character starts).
  plugin::Item ItemPrefix(size_t max_text_bytes) {
    base::MutexLock l(text_mu_);
    if (!stored_ || whole_) return WithText(whole_, max_text_bytes);
    // With a limit of 5 and a stored size of 106, 6 bytes are read: the sixth shows whether a cut
    // after five would split a character.
    const int64_t want = std::min<int64_t>(stored_->size, static_cast<int64_t>(max_text_bytes) + 1);
    auto b = ReadBlobText(stored_->path, want);
    // The prefix is not kept in `whole_`, where it would pass for the whole text; another prefix
    // call reads the file again.
    return WithText(b ? SharedText(std::move(*b)) : SharedText(), max_text_bytes);
  }
  bool HasTag(const std::string& t) const { return std::find(tags_.begin(), tags_.end(), t) != tags_.end(); }
  std::vector<plugin::ActionPart> Parts() const {
    std::vector<plugin::ActionPart> out;
    // Keeps the order of `parts_`, because a position in this list is the index OpenPart takes.
    for (const auto& p : parts_) out.push_back(plugin::ActionPart{p.mime, p.kind == kPartFile, p.name, p.size});
    return out;
  }

  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const runtime::Context& pctx, int64_t index) {
    base::MutexLock l(mu_);
    if (!active_ || octx_.Done()) return Fail(Ended());
    if (index < 0 || index >= static_cast<int64_t>(parts_.size()) || opened_.contains(index))
      return Fail(NewErr(kInvalidArgument, "invalid or reopened enrich part"));
    // Checked before the index is marked as opened, so a part refused here can be opened once a
    // place is free. Past this point the index is used up, even if the read fails.
    if (open_now_ >= kMaxOpenActionParts) return Fail(NewErr(kLimitExceeded, "too many open enrich parts"));
    opened_.insert(index);
    // The part's context ends with the run through `octx_`, or with the caller's own context
    // through the registration on `pctx`.
    auto [part_ctx, cancel] = runtime::Context::WithCancel(octx_);
    auto tie = std::make_shared<runtime::Context::Registration>(pctx.OnDone(cancel));
    runtime::CancelFunc undo = [cancel, tie] {
      cancel();
      *tie = runtime::Context::Registration();
    };
    const ContentPart& part = parts_[static_cast<size_t>(index)];
    auto r = port_.ReadContent(part_ctx, lease_, part.id);
    if (!r) {
      undo();
      // The fault is kept for the run as well as returned, so an enricher that ignores the error
      // still fails. An earlier fault stays in place.
      if (!fault_) fault_ = SourceErr(rctx_, r.error());
      return Fail(r.error());
    }
    // Counted after the read was opened; PartClosed takes the count back down. The reader is
    // handed a shared pointer to the state, which can keep the state alive past the run.
    ++open_now_;
    return NewPartReader(std::move(*r), part_ctx, undo, part.size, shared_from_this());
  }

  Status SetResult(const plugin::EnrichmentResult& res) {
    base::MutexLock l(mu_);
    if (!active_) return Fail(Ended());
    if (fault_) return Fail(*fault_);
    if (set_) {
      // The first result stays in `res_`, but the fault outranks it in RunEnrichment, so a second
      // call fails the whole run.
      fault_ = NewErr(kInvalidArgument, "enricher already produced a result");
      return Fail(*fault_);
    }
    if (auto s = ValidateEnrichmentResult(allowed_, res); !s) {
      fault_ = s.error();
      return s;
    }
    res_ = res;
    set_ = true;
    return Ok();
  }

  void Record(const Error& e) override {
    base::MutexLock l(mu_);
    if (!fault_) fault_ = e;
  }
  void PartClosed() override {
    base::MutexLock l(mu_);
    --open_now_;
  }

  struct Outcome {
    std::optional<Error> fault;
    bool set = false;
    plugin::EnrichmentResult res;
  };
  Outcome Finish() {
    base::MutexLock l(mu_);
    // Closing and copying under one lock fixes the outcome: a later SetResult or OpenPart is
    // refused, and a late Record changes the state but not the copy.
    active_ = false;
    return Outcome{fault_, set_, res_};
  }

 private:
  const std::string trigger_;
  const PipelineItem item_;
  // The item as the enricher sees it, with `text` in place of its own
  // when one is given.
  plugin::Item WithText(const std::optional<SharedText>& text, std::optional<size_t> max_text_bytes) const {
    if (!text) return PluginItem(false, item_, max_text_bytes);
    PipelineItem it = item_;
    it.text = *text;
    return PluginItem(false, it, max_text_bytes);
  }

  const std::optional<StoredText> stored_;
  base::Mutex text_mu_;
  std::optional<SharedText> whole_ GUARDED_BY(text_mu_);
  const std::vector<std::string> tags_, allowed_;
  const std::vector<ContentPart> parts_;
  const runtime::Context octx_, rctx_;
  const std::string lease_;
  ActionContentPort& port_;
  base::Mutex mu_;
  bool active_ GUARDED_BY(mu_) = true;
  std::set<int64_t> opened_ GUARDED_BY(mu_);
  int open_now_ GUARDED_BY(mu_) = 0;
  std::optional<Error> fault_ GUARDED_BY(mu_);
  bool set_ GUARDED_BY(mu_) = false;
  plugin::EnrichmentResult res_ GUARDED_BY(mu_);
};

// What the enricher's Enrich receives.
class EnrichView final : public plugin::EnrichContext,
                         public plugin::HistoryTagSource,
                         public plugin::ItemPrefixSource {
 public:
  explicit EnrichView(std::shared_ptr<EnrichState> s) : s_(std::move(s)) {}
  plugin::Item GetItem() const override { return s_->Item(); }
  plugin::Item GetItemPrefix(size_t max_text_bytes) const override { return s_->ItemPrefix(max_text_bytes); }
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const runtime::Context& ctx, int64_t index) override {
    return s_->OpenPart(ctx, index);
  }
  std::vector<plugin::ActionPart> Parts() const override { return s_->Parts(); }
  Status SetResult(const plugin::EnrichmentResult& r) override { return s_->SetResult(r); }
  std::string Trigger() const override { return s_->Trigger(); }
  // Beyond the contract: whether the stored item carries exactly `tag`.
  bool HasHistoryTag(const std::string& tag) const override { return s_->HasTag(tag); }

 private:
  std::shared_ptr<EnrichState> s_;
};

bool Done(EnrichmentPort& port, const PipelineEnricher& en, const EnrichTask& t) {
  if (t.force) return false;
  // A store error, no stored status or a stored "failed" all count as not done, so such a task
  // runs again. So does an "ok" of another version.
  auto st = port.EnrichmentStatus(t.history_id, en.id());
  return st && *st && (*st)->version == en.version() && ((*st)->status == "ok" || (*st)->status == "skipped");
}

}  // namespace

int64_t EnrichmentBudget::Limit() const { return std::max(floor, std::min(max_stored, storage_limit)); }

bool EnrichmentBudget::Fits(int64_t total) const {
  // The history cap is a second, separate bound, which the floor does not lift: with 1 KiB of
  // history and a cap of 3 KiB, a result of more than 2 KiB is refused however high the limit is.
  return history_bytes + content_bytes + cache_bytes + total <= Limit() && history_bytes + total <= history_cap;
}

// The guards below are undone in reverse order: the lease is released, the run untracked and
// cancelled, the content unreferenced, and the gate given back last, after the outcome is stored.
// Returns before the enricher is called record nothing, so the task can be run again.
void RunEnrichment(const runtime::Context& parent, const EnrichmentEnv& env, EnrichmentPort& port,
                   const std::shared_ptr<PipelineEnricher>& en, const EnrichTask& task) {
  if (!en || parent.Done()) return;
  runtime::Clock& clock = env.clock ? *env.clock : parent.clock();
  if (Done(port, *en, task)) return;
  auto hist = port.GetHistory(task.history_id);
  if (!hist || !en->Matches(hist->kind, hist->tags, task.trigger)) return;
  if (auto* lim = dynamic_cast<EnrichmentContentLimit*>(&en->plugin())) {
    int64_t limit = lim->ContentLimit(hist->kind);
    if (limit > 0 && hist->total_bytes > limit) return;
  }
  if (!en->gate().Acquire(parent)) return;
  struct GateBack {
    Gate& g;
    ~GateBack() { g.Release(); }
  } gate_back{en->gate()};
  // Another run may have finished the same item while this one waited at the gate.
  if (Done(port, *en, task)) return;
  auto loaded = port.LoadHistoryContent(task.history_id);
  if (!loaded) return;
  struct Unref {
    ContentObject* c;
    ~Unref() { c->Unref(); }
  } unref{*loaded};
  // A stored text is read only as far as the enricher asks: a preview
  // that looks at a text's start does not load a text of tens of MiB.
  std::optional<StoredText> stored;
  PipelineItem item = DescribePipelineItem(task.history_id, **loaded, hist->origin, stored);
  runtime::Duration limit =
      en->spec().timeout_ms > 0 ? std::chrono::milliseconds(en->spec().timeout_ms) : kDefaultEnrichTimeout;
  // The time limit starts here, so waiting at the gate and loading are not charged to the
  // enricher.
  auto [rctx, rcancel] = runtime::Context::WithTimeout(parent, limit, &clock);
  uint64_t seq = en->Track(rcancel);
  struct Untrack {
    PipelineEnricher& e;
    uint64_t seq;
    runtime::CancelFunc cancel;
    ~Untrack() {
      e.Untrack(seq);
      cancel();
    }
  } untrack{*en, seq, rcancel};
  auto retained = port.RetainContent(rctx, **loaded);
  if (!retained) return;
  struct LeaseBack {
    ActionContentPort& port;
    std::string lease;
    ~LeaseBack() { port.ReleaseContent(lease); }
  } lease_back{port, retained->lease_id};
  auto [octx, ocancel] = runtime::Context::WithCancel(rctx);
  auto state = std::make_shared<EnrichState>(task.trigger, item, std::move(stored), hist->tags, en->spec().annotations,
                                             FilterOriginalImageParts(retained->parts), octx, rctx,
                                             retained->lease_id, port);
  auto start = clock.Now();
  Status ran = Ok();
  {
    EnrichView view(state);
    try {
      ran = en->plugin().Enrich(rctx, view);
    } catch (...) {
      ran = Fail(NewErr(kInternal, "enricher panicked"));
    }
  }
  ocancel();
  auto out = state->Finish();
  // Looks at the parent, not at `rctx`: a stopped parent leaves no record, while a run that passed
  // its own time limit goes on and is recorded.
  if (parent.Done()) return;
  std::optional<Error> err;
  // A fault comes first, even when Enrich returned success, since the enricher may have ignored
  // the refusal it was given.
  if (out.fault) err = out.fault;
  else if (!ran) err = ran.error();
  else if (!out.set) err = NewErr(kInvalidArgument, "enricher produced no result");
  auto elapsed = clock.Now() - start;
  if (env.diagnostic) {
    std::string result = "succeeded", code;
    if (err) {
      Error e = AsError(*err);
      code = e.code();
      // Cancelled is told apart for the diagnostic alone; the store gets "failed" in both cases.
      result = code == kCancelled ? "cancelled" : "failed";
    }
    env.diagnostic(parent, DiagnosticRecord{"enrich", result, "none", ContentKind(*loaded), code, elapsed});
  }
  if (env.audit)
    env.audit(task.audit_gen, task.history_id, en->id(),
              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), err);
  if (env.record_exec) env.record_exec(en->id(), elapsed);
  int64_t now = clock.NowMs();
  if (err) port.SaveStatus(task.history_id, en->id(), en->version(), "failed", now);
  else if (out.res.status == "skipped") port.SaveStatus(task.history_id, en->id(), en->version(), "skipped", now);
  else port.PersistResult(task.history_id, en->id(), en->version(), out.res, now);
}

}  // namespace kivo::engine::registry
