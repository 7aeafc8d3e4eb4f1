/*
 * Lets a plug-in read the offered parts of an item and hand back one result, under rules the
 * engine enforces itself. ActionContext holds the run's state under mu_: OpenPart hands out
 * readers, the setters go through Set, and Finish closes the run and returns what was gathered. A
 * reader reports failures and its closing back through PartOwner, and shares ownership of the
 * context, so it may outlive the run. Locks are taken reader first, context second, so the context
 * must not call into an ActionReader while holding mu_.
 */
#include "engine/registry/action_context.h"

#include <cerrno>

#include "engine/registry/views.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine::registry {
namespace {

Error Ended() { return NewErr(kResourceExpired, "the action has ended"); }

// One opened part: bounded by the part's recorded size; closes once.
class ActionReader final : public plugin::PartReader {
 public:
  ActionReader(std::unique_ptr<plugin::PartReader> r, runtime::Context ctx, runtime::CancelFunc cancel, int64_t size,
               std::shared_ptr<PartOwner> owner)
      : r_(std::move(r)), ctx_(std::move(ctx)), cancel_(std::move(cancel)), remaining_(size), owner_(std::move(owner)) {}
  ~ActionReader() override { (void)Close(); }

  // A size mismatch is recorded as the run's fault while the read itself still returns normally,
  // so a plug-in that ignores it fails at the end of the run. With a recorded size of 10, a read
  // of 4 and then the end of the part leave 6 and record an unexpected EOF; reads of 8 and 4 leave
  // -2 and record a size change.
  Result<size_t> Read(std::span<uint8_t> p) override {
    base::MutexLock l(read_mu_);
    if (closed_) return Fail(Ended());
    auto n = r_->Read(p);
    if (!n) {
      // Tested first, so a read cut short by the end of the part's context returns that context's
      // error and leaves the fault alone.
      if (auto e = ctx_.Err()) return Fail(*e);
      if (n.error().Is(plugin::kEndOfPart)) {
        if (remaining_ != 0) RecordIfLive(SourceErr(ctx_, Error::New("unexpected EOF")));
        return n;
      }
      Error e = SourceErr(ctx_, n.error());
      RecordIfLive(e);
      return Fail(e);
    }
    remaining_ -= static_cast<int64_t>(*n);
    if (remaining_ < 0) RecordIfLive(NewErr(kSourceChanged, "source size changed"));
    return n;
  }

  Status Close() override {
    base::MutexLock l(read_mu_);
    if (closed_) return close_result_;
    // The rest runs once: a second Close, such as the destructor's, repeats the first result and
    // does not give back a second slot.
    closed_ = true;
    cancel_();
    close_result_ = r_->Close();
    owner_->PartClosed();
    return close_result_;
  }

 private:
  // Once the part's context has ended, a failure may be just the result of that end, so it does
  // not count against the source.
  void RecordIfLive(const Error& e) {
    if (!ctx_.Done()) owner_->Record(e);
  }

  base::Mutex read_mu_;
  std::unique_ptr<plugin::PartReader> r_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  int64_t remaining_ GUARDED_BY(read_mu_);
  std::shared_ptr<PartOwner> owner_;
  bool closed_ GUARDED_BY(read_mu_) = false;
  Status close_result_ GUARDED_BY(read_mu_);
};

}  // namespace

std::unique_ptr<plugin::PartReader> NewPartReader(std::unique_ptr<plugin::PartReader> r, runtime::Context ctx,
                                                  runtime::CancelFunc cancel, int64_t size,
                                                  std::shared_ptr<PartOwner> owner) {
  return std::make_unique<ActionReader>(std::move(r), std::move(ctx), std::move(cancel), size, std::move(owner));
}

// An error that already carries an engine code wins over an ended context, and both win over the
// text match. The two texts are the system's messages for a missing file and a denied one; either
// counts as a changed source.
Error SourceErr(const runtime::Context& ctx, const Error& err) {
  if (const Error* c = err.FindCoded()) return *c;
  if (auto e = ctx.Err()) return CtxErr(*e);
  std::string t = err.Text();
  if (t.find("No such file") != std::string::npos) return NewErr(kSourceChanged, "the file is gone");
  if (t.find("Permission denied") != std::string::npos)
    return NewErr(kSourceChanged, "the file can no longer be opened (permission)");
  return NewErr(kUnavailable, "cannot open the file").WithCause(err);
}

ActionContext::ActionContext(std::string key, std::string effect, PipelineItem item, std::vector<ContentPart> offered)
    : key_(std::move(key)), effect_(std::move(effect)), offered_(std::move(offered)) {
  base::MutexLock l(mu_);
  item_ = std::move(item);
}

void ActionContext::InstallOpener(runtime::Context octx, runtime::Context rctx, std::string lease_id, PartOpenFn open) {
  base::MutexLock l(mu_);
  octx_ = std::move(octx);
  rctx_ = std::move(rctx);
  lease_id_ = std::move(lease_id);
  open_ = std::move(open);
}

// The position in this list is the index that OpenPart and ExportFile take.
std::vector<plugin::ActionPart> ActionContext::Parts() const {
  std::vector<plugin::ActionPart> out;
  for (const auto& p : offered_) out.push_back(plugin::ActionPart{p.mime, p.kind == kPartFile, p.name, p.size});
  return out;
}

PipelineItem ActionContext::Item() const {
  base::MutexLock l(mu_);
  return ClonePipelineItem(item_);
}

void ActionContext::Record(const Error& e) {
  base::MutexLock l(mu_);
  if (!out_.fault) out_.fault = e;
}

void ActionContext::PartClosed() {
  base::MutexLock l(mu_);
  --open_now_;
}

Result<std::unique_ptr<plugin::PartReader>> ActionContext::OpenPart(const runtime::Context& pctx, int64_t index) {
  base::MutexLock l(mu_);
  if (!active_ || !open_ || !octx_ || octx_->Done()) return Fail(Ended());
  if (index < 0 || index >= static_cast<int64_t>(offered_.size()) || opened_.contains(index))
    return Fail(NewErr(kInvalidArgument, "invalid or reopened action part"));
  if (open_now_ >= kMaxOpenActionParts) return Fail(NewErr(kLimitExceeded, "too many open action parts"));
  // Marked before the open is tried, so a failed open uses up the index too and a retry is
  // refused.
  opened_.insert(index);
  auto [part_ctx, cancel] = runtime::Context::WithCancel(*octx_);
  // The plug-in's own context ends the part too.
  auto tie = std::make_shared<runtime::Context::Registration>(pctx.OnDone(cancel));
  runtime::CancelFunc undo = [cancel, tie]() mutable {
    cancel();
    *tie = runtime::Context::Registration();
  };
  const ContentPart& part = offered_[static_cast<size_t>(index)];
  auto r = open_(part_ctx, lease_id_, part.id);
  if (!r) {
    undo();
    // Written directly because mu_ is already held and Record would lock it again. The fault keeps
    // the translated error, while the plug-in gets the one the opener returned.
    if (!out_.fault) out_.fault = SourceErr(*rctx_, r.error());
    return Fail(r.error());
  }
  ++open_now_;
  return std::unique_ptr<plugin::PartReader>(
      std::make_unique<ActionReader>(std::move(*r), part_ctx, undo, part.size, shared_from_this()));
}

// check and store run with mu_ held, so they must not call a method that locks it. A refusal
// becomes the fault even after a good result: a second SetText returns an error and also fails the
// run whose first text was stored. Once a fault exists, later calls just return it.
Status ActionContext::Set(std::string_view own_effect, std::string_view wrong_effect_msg,
                          const std::function<Status()>& check, const std::function<void()>& store) {
  base::MutexLock l(mu_);
  if (!active_) return Fail(Ended());
  if (out_.fault) return Fail(*out_.fault);
  auto refuse = [&](Error e) NO_THREAD_SAFETY_ANALYSIS -> Status {  // called with mu_ held
    out_.fault = e;
    return Fail(e);
  };
  if (effect_ != own_effect) return refuse(NewErr(kInvalidArgument, std::string(wrong_effect_msg)));
  if (has_result_) return refuse(NewErr(kInvalidArgument, "the action already produced a result"));
  if (auto s = check(); !s) return refuse(s.error());
  store();
  has_result_ = true;
  return Ok();
}

Status ActionContext::SetText(const std::string& text) {
  return Set(
      "commit_text", "this action does not return text",
      [&]() -> Status {
        if (text.empty() || !textutil::ValidUtf8(text))
          return Fail(NewErr(kInvalidArgument, "the result must be non-empty UTF-8 text"));
        // The limit counts bytes, not characters, and is inclusive: 64 << 20 is 67108864, and a
        // text of exactly that size passes.
        if (static_cast<int64_t>(text.size()) > kMaxActionText)
          return Fail(NewErr(kLimitExceeded, "the result is over the representation limit"));
        return Ok();
      },
      [&]() NO_THREAD_SAFETY_ANALYSIS { out_.text = text; });
}

Status ActionContext::OpenURL(const std::string& url) {
  return Set(
      "open_url", "this action does not return an open_url intent",
      [&]() -> Status {
        if (!plugin::ValidatePluginOpenURL(url))
          return Fail(NewErr(kInvalidArgument, "the open URL is invalid or not permitted"));
        return Ok();
      },
      [&]() NO_THREAD_SAFETY_ANALYSIS { out_.url = url; });
}

Status ActionContext::SetNotice(const std::string& text) {
  return Set(
      "notify", "this action does not return a notice",
      [&]() -> Status {
        if (!plugin::ValidateActionNotice(text))
          return Fail(NewErr(kInvalidArgument, "the notice must be non-empty single-line UTF-8 within 256 bytes"));
        return Ok();
      },
      [&]() NO_THREAD_SAFETY_ANALYSIS { out_.notice = text; });
}

Status ActionContext::ExportFile(const plugin::ExportFileSpec& spec) {
  return Set(
      "export_file", "this action does not return an export_file intent",
      [&]() -> Status {
        if (!plugin::ValidateExportFileSpec(spec) || spec.part_index >= static_cast<int64_t>(offered_.size()))
          return Fail(NewErr(kInvalidArgument, "the export_file spec is invalid or out of range"));
        return Ok();
      },
      [&]() NO_THREAD_SAFETY_ANALYSIS { out_.export_spec = spec; });
}

ActionContext::Outcome ActionContext::Finish() {
  base::MutexLock l(mu_);
  active_ = false;
  // Returned as a copy made under the lock, so a fault recorded later by a surviving reader does
  // not change the outcome.
  return out_;
}

plugin::Item ActionView::GetItem() const { return PluginItem(original_images_, c_.Item()); }

}  // namespace kivo::engine::registry
