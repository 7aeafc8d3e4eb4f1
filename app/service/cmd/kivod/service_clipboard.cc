#include "app/service/cmd/kivod/service_clipboard.h"

#include "app/service/cmd/kivod/daemon_log.h"
#include "app/service/internal/host/directory.h"
#include "app/service/internal/host/local_content.h"
#include "engine/content/content_reader.h"
#include "engine/content/content_store.h"
#include "engine/errors.h"
#include "internal/clipboardintegration/nativeboard/board.h"
#include "internal/clipboardintegration/nativeboard/x11_board.h"
#include "internal/clipboardintegration/tracked.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::kivod {
namespace {

using clipboardintegration::Ctx;

Error NoStore() { return engine::NewErr(engine::kUnavailable, "the content store is not installed"); }

// The loop's engine operations, answered by the node's engine and content
// store in process.
class NodeEngine final : public clipboardintegration::Engine {
 public:
  explicit NodeEngine(host::Node* n) : n_(n), dir_(host::NewStateDirectory(n->Engine())) {}

  Result<engine::ApplyTicket> BeginApply(const Ctx& ctx, const engine::ApplyRequest& r) override {
    return n_->Engine().BeginApply(ctx, r);
  }
  Result<engine::ApplyTicket> BeginApplyHistory(const Ctx& ctx, const engine::ApplyHistoryRequest& r) override {
    return n_->Engine().BeginApplyHistory(ctx, r);
  }
  Status DismissReceived(const Ctx& ctx, const std::string& id) override {
    return n_->Engine().DismissReceived(ctx, id);
  }
  Result<std::string> FileReference(const Ctx& ctx, const std::string& lease, const std::string& part) override {
    auto* s = store();
    if (s == nullptr) return Fail(NoStore());
    return s->FileReference(ctx, lease, part);
  }
  Result<engine::content::ContentHandle> ImportContent(const Ctx& ctx,
                                                       const engine::content::ContentInput& in) override {
    auto* s = store();
    if (s == nullptr) return Fail(NoStore());
    return s->ImportContent(ctx, in);
  }
  Result<std::vector<engine::ReceivedContent>> ListReceived(const Ctx& ctx) override {
    return dir_->ListReceived(ctx);
  }
  Result<std::string> LocalFilePath(const Ctx& ctx, const std::string& lease, const std::string& part) override {
    auto* s = store();
    if (s == nullptr) return Fail(NoStore());
    return s->LocalFilePath(ctx, lease, part);
  }
  Result<engine::ObservationResult> ObserveClipboard(const Ctx& ctx, const engine::Observation& o) override {
    return n_->Engine().ObserveClipboard(ctx, o);
  }
  Result<std::unique_ptr<wire::Reader>> ReadContent(const Ctx& ctx, const std::string& lease,
                                                    const std::string& part) override {
    auto* s = store();
    if (s == nullptr) return Fail(NoStore());
    auto r = s->ReadContent(ctx, lease, part);
    if (!r) return Fail(r.error());
    return std::unique_ptr<wire::Reader>(std::move(*r));
  }
  Status ReconcileClipboardFiles(const Ctx&, const std::vector<std::string>&) override { return Ok(); }
  Status ReleaseContent(const Ctx& ctx, const std::string& lease) override {
    auto* s = store();
    if (s == nullptr) return Fail(NoStore());
    return s->ReleaseContent(ctx, lease);
  }
  Status ReportApplyResult(const Ctx& ctx, const engine::ApplyResult& r) override {
    return n_->Engine().ReportApplyResult(ctx, r);
  }
  Result<engine::content::ContentHandle> RetainContent(const Ctx& ctx, const std::string& id) override {
    auto* s = store();
    if (s == nullptr) return Fail(NoStore());
    return s->RetainContent(ctx, id);
  }
  Result<std::string> SubmitContent(const Ctx& ctx, const engine::SubmitContentRequest& r) override {
    return n_->Engine().SubmitContent(ctx, r);
  }
  Result<engine::RestoreSyncResult> SyncRestoredHistory(const Ctx& ctx, const std::string& token,
                                                        const std::string& lease) override {
    return n_->Engine().SyncRestoredHistory(ctx, token, lease);
  }

 private:
  engine::content::ContentStore* store() { return n_->ExternalImportStore(); }
  host::Node* n_;
  std::unique_ptr<host::Directory> dir_;
};

engine::HostCapabilities Abilities(bool on) {
  engine::HostCapabilities c;
  if (on) {
    c.read_formats = {"text/plain", "text/html", "image/png", "image/jpeg", "image/tiff",
                      "image/gif", "image/webp", "image/heic", "image/heif"};
    c.write_formats = {"text/plain", "text/html", "image/png", "image/jpeg", "image/tiff",
                       "image/gif", "image/webp", "image/heic", "image/heif"};
    c.read_files = true;
    c.write_files = true;
  }
  c.observe = on ? "available" : "unavailable";
  c.apply = on ? "available" : "unavailable";
  return c;
}

class ServiceBoard final : public DesktopBoard {
 public:
  ServiceBoard(host::Node* n, std::shared_ptr<ServiceClipboardBridge> bridge,
               std::unique_ptr<clipboardintegration::Board> board)
      : n_(n), bridge_(std::move(bridge)), board_(std::move(board)), tracked_(*board_), engine_(n) {
    clipboardintegration::Options o;
    // Each kind of failure reaches the service log once (never content).
    o.logf = [](const std::string& line) { LogDaemonStderr("clipboard: {}", line); };
    o.engine = &engine_;
    // Every write of the loop goes through the tracked board, so an apply
    // gets a mark that names exactly its write.
    o.board = &tracked_;
    o.stage = [](const clip::Snapshot& s) -> Result<clipboardintegration::StagedInput> {
      auto in = host::Input(s);
      if (!in) return Fail(in.error());
      auto held = std::make_shared<host::LocalInput>(std::move(*in));
      return clipboardintegration::StagedInput{&held->input, held};
    };
    o.resolve_directory = [](std::string_view ref) -> Result<std::string> {
      auto d = host::ResolveDirectory(ref);
      if (!d) return Fail(Error::New("invalid directory reference"));
      return d->path();
    };
    clip_ = std::make_shared<clipboardintegration::Clipboard>(std::move(o));
  }

  Result<std::string> Apply(const runtime::Context& ctx, const std::string& history_id, bool plain,
                            bool local_only) override {
    // The loop writes the item through the tracked board before it returns.
    auto use = [this](const runtime::Context& c, const std::string& id) -> Status {
      if (auto st = clip_->UseHistory(c, id); !st) return Fail(clipboardintegration::kErrClipboardChanged);
      return Ok();
    };
    auto restore = [use](const runtime::Context& c, const std::string&, const std::string& id) { return use(c, id); };
    auto plain_apply = [this, use](const runtime::Context& c, const std::string&, const std::string& id) -> Status {
      auto p = n_->Engine().PreparePlainTextHistory(c, "plain-" + cryptoutil::RandHex(16), id);
      if (!p) return Fail(clipboardintegration::kErrNoPlainText);
      return use(c, *p);
    };
    if (local_only) return tracked_.ApplyLocalOnly(ctx, history_id, plain, plain_apply, use);
    return tracked_.Apply(ctx, history_id, plain, restore, plain_apply);
  }
  bool Matches(const std::string& mark) override { return tracked_.Matches(mark); }
  std::optional<std::pair<std::string, int64_t>> LastCaptureError() override {
    auto e = clip_->LastCaptureError();
    if (!e) return std::nullopt;
    return std::make_pair(e->message, e->at_ms);
  }

  void Run(const runtime::Context& ctx, runtime::Signal& ready) override {
    (void)n_->Engine().UpdateHostCapabilities(ctx, Abilities(true));
    // The first baseline makes the loop ready; until then try once a tick.
    while (!ctx.Done()) {
      clip_->Initialize(ctx);
      if (clip_->Ready()) break;
      (void)ctx.WaitFor(clipboardintegration::kDefaultPoll);
    }
    if (!ctx.Done()) {
      bridge_->Attach(clip_);
      ready.Fire();
      clip_->Run(ctx);
    }
    bridge_->Attach(nullptr);
    (void)n_->Engine().UpdateHostCapabilities(runtime::Context::Background(), Abilities(false));
  }

 private:
  host::Node* n_;
  std::shared_ptr<ServiceClipboardBridge> bridge_;
  std::unique_ptr<clipboardintegration::Board> board_;
  clipboardintegration::TrackedBoard tracked_;
  NodeEngine engine_;
  std::shared_ptr<clipboardintegration::Clipboard> clip_;
};

Error NotAttached() { return engine::NewErr(engine::kUnavailable, "the desktop clipboard bridge is not installed"); }

}  // namespace

void ServiceClipboardBridge::Attach(std::shared_ptr<clipboardintegration::Clipboard> c) {
  base::MutexLock l(mu_);
  c_ = std::move(c);
}

bool ServiceClipboardBridge::Attached() const { return get() != nullptr; }

std::shared_ptr<clipboardintegration::Clipboard> ServiceClipboardBridge::get() const {
  base::MutexLock l(mu_);
  return c_;
}

Result<clip::Snapshot> ServiceClipboardBridge::Read(const runtime::Context& ctx) {
  auto c = get();
  if (!c) return Fail(NotAttached());
  return c->Read(ctx);
}

Status ServiceClipboardBridge::Send(const runtime::Context& ctx, const clip::Snapshot& s) {
  auto c = get();
  if (!c) return Fail(NotAttached());
  return c->Send(ctx, s);
}

Status ServiceClipboardBridge::UseHistory(const runtime::Context& ctx, const std::string& history_id) {
  auto c = get();
  if (!c) return Fail(NotAttached());
  return c->UseHistory(ctx, history_id);
}

Result<nlohmann::json> ServiceClipboardBridge::QuickOpen(const runtime::Context&, const std::string&,
                                                         const std::string&, const api::ActionInput&) {
  return Fail(NotAttached());
}

BoardFactory ServiceBoardFactory(host::Node* node, std::shared_ptr<ServiceClipboardBridge> bridge) {
  return [node, bridge]() -> Result<std::shared_ptr<DesktopBoard>> {
    auto b = nativeboard::New();
    if (!b) {
      if (b.error().Is(nativeboard::kErrUnavailable)) return Fail(Error::New(std::string(kBackgroundClipboardUnavailable)));
      return Fail(b.error());
    }
    return std::shared_ptr<DesktopBoard>(std::make_shared<ServiceBoard>(node, bridge, std::move(*b)));
  };
}

}  // namespace kivo::kivod
