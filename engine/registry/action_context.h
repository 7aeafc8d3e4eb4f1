// The engine side of one action run: what the plug-in sees (item, offered
// parts), the part opener, and the single result it hands back. The first
// refused call is kept as the run's fault and decides its outcome even when
// the plug-in ignores the error. After the run, every call fails
// "resource_expired" "the action has ended".
//
// ActionReader bounds one opened part: it serialises reads, checks the
// part's recorded size, records failures on the context and closes once.
//
// Thread-safety: the plug-in may call the context and its readers from
// several threads; the context has one mutex, each reader its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/registry/content_port.h"
#include "engine/registry/records.h"
#include "internal/base/mutex.h"
#include "plugin/plugin.h"

namespace kivo::engine::registry {

inline constexpr int64_t kMaxActionText = int64_t{64} << 20;
inline constexpr int kMaxOpenActionParts = 4;

// Opens one part of the retained content for reading (`ReadContent` of the
// content store, by lease and part id).
using PartOpenFn = std::function<Result<std::unique_ptr<plugin::PartReader>>(
    const runtime::Context& ctx, const std::string& lease_id, const std::string& part_id)>;

// An engine error for a failure to open or read a source: engine errors are
// kept, a context end is CtxErr, anything else "unavailable" "cannot open the
// file".
Error SourceErr(const runtime::Context& ctx, const Error& err);

// What a part reader reports to the run that opened it.
class PartOwner {
 public:
  virtual ~PartOwner() = default;
  // Records `e` as the run's fault unless one exists.
  virtual void Record(const Error& e) = 0;
  virtual void PartClosed() = 0;
};

// A bounded reader of one opened part (see ActionReader in the .cc): it
// serialises reads, checks the recorded size, reports failures to `owner`
// and closes once, also when `ctx` ends its use.
std::unique_ptr<plugin::PartReader> NewPartReader(std::unique_ptr<plugin::PartReader> r, runtime::Context ctx,
                                                  runtime::CancelFunc cancel, int64_t size,
                                                  std::shared_ptr<PartOwner> owner);

// Made with std::make_shared: open readers keep their context alive.
class ActionContext : public PartOwner, public std::enable_shared_from_this<ActionContext> {
 public:
  ActionContext(std::string key, std::string effect, PipelineItem item, std::vector<ContentPart> offered);

  // The opener of this run: parts open under `octx`; failures are judged
  // against `rctx`.
  void InstallOpener(runtime::Context octx, runtime::Context rctx, std::string lease_id, PartOpenFn open);

  const std::string& Key() const { return key_; }
  std::vector<plugin::ActionPart> Parts() const;
  PipelineItem Item() const;
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const runtime::Context& pctx, int64_t index);
  Status SetText(const std::string& text);
  Status OpenURL(const std::string& url);
  Status SetNotice(const std::string& text);
  Status ExportFile(const plugin::ExportFileSpec& spec);

  struct Outcome {
    std::optional<std::string> text, url, notice;
    std::optional<plugin::ExportFileSpec> export_spec;
    std::optional<Error> fault;
  };
  // Ends the run: later calls fail; returns the result slots and the fault.
  Outcome Finish();
  void Record(const Error& e) override;
  void PartClosed() override;

 private:
  Status Set(std::string_view own_effect, std::string_view wrong_effect_msg, const std::function<Status()>& check,
             const std::function<void()>& store);

  const std::string key_, effect_;
  const std::vector<ContentPart> offered_;
  mutable base::Mutex mu_;
  bool active_ GUARDED_BY(mu_) = true;
  PipelineItem item_ GUARDED_BY(mu_);
  Outcome out_ GUARDED_BY(mu_);
  bool has_result_ GUARDED_BY(mu_) = false;
  std::optional<runtime::Context> octx_ GUARDED_BY(mu_), rctx_ GUARDED_BY(mu_);
  std::string lease_id_ GUARDED_BY(mu_);
  PartOpenFn open_ GUARDED_BY(mu_);
  std::set<int64_t> opened_ GUARDED_BY(mu_);
  int open_now_ GUARDED_BY(mu_) = 0;
};

// The plug-in's view of a run (plugin::ActionContext and ActionSource):
// forwards every call; `id` is the action being run.
class ActionView final : public plugin::ActionContext, public plugin::ActionSource {
 public:
  ActionView(registry::ActionContext& c, std::string id, bool original_images)
      : c_(c), id_(std::move(id)), original_images_(original_images) {}
  std::string Action() const override { return id_; }
  Status ExportFile(const plugin::ExportFileSpec& spec) override { return c_.ExportFile(spec); }
  plugin::Item GetItem() const override;
  Status OpenURL(const std::string& url) override { return c_.OpenURL(url); }
  Status SetNotice(const std::string& text) override { return c_.SetNotice(text); }
  Status SetText(const std::string& text) override { return c_.SetText(text); }
  plugin::ActionSource* Source() override { return this; }
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const runtime::Context& ctx, int64_t index) override {
    return c_.OpenPart(ctx, index);
  }
  std::vector<plugin::ActionPart> Parts() const override { return c_.Parts(); }

 private:
  registry::ActionContext& c_;
  const std::string id_;
  const bool original_images_;
};

}  // namespace kivo::engine::registry
