#include "app/service/cmd/kivod/service_clipboard.h"

#include <atomic>
#include <map>
#include <thread>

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
// store in process. It remembers the content behind every lease the loop
// holds, so that a published change can describe what the clipboard shows.
class NodeEngine final : public clipboardintegration::Engine,
                         public clipboardintegration::ExternalObserveEngine,
                         public clipboardintegration::ReceivedChangesEngine {
 public:
  explicit NodeEngine(host::Node* n) : n_(n), dir_(host::NewStateDirectory(n->Engine())) {}
  ~NodeEngine() override {
    // The watcher ends with the loop's context, which has ended by now.
    std::thread w;
    {
      base::MutexLock l(mu_);
      w = std::move(watcher_);
    }
    if (w.joinable()) w.join();
  }

  // Received content is admitted by the engine's receive paths; each
  // "received" change of the engine's event stream wakes the loop, so an
  // automatic apply does not wait for the next tick.
  void ReceivedChanges(const Ctx& ctx, std::function<void()> admitted) override {
    base::MutexLock l(mu_);
    if (watcher_.joinable()) return;  // one loop runs over this engine
    watcher_ = std::thread([this, ctx, admitted = std::move(admitted)] {
      while (!ctx.Done()) {
        auto sub = n_->Engine().SubscribeEvents(ctx);
        if (!sub) {
          (void)ctx.WaitFor(std::chrono::seconds(1));
          continue;
        }
        for (;;) {
          auto ev = (*sub)->Next(ctx);
          if (!ev) break;
          if (ev->kind == engine::kEventReceived) admitted();
        }
        (*sub)->Close();
      }
    });
  }

  // From now on observations are published to the external API.
  void SetReady(bool ready) { ready_.store(ready); }

  Result<engine::ApplyTicket> BeginApply(const Ctx& ctx, const engine::ApplyRequest& r) override {
    return remember(n_->Engine().BeginApply(ctx, r));
  }
  Result<engine::ApplyTicket> BeginApplyHistory(const Ctx& ctx, const engine::ApplyHistoryRequest& r) override {
    return remember(n_->Engine().BeginApplyHistory(ctx, r));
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
    return remember(s->ImportContent(ctx, in));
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
    auto r = n_->Engine().ObserveClipboard(ctx, o);
    if (r && ready_.load()) {
      (void)publish(ctx, o.lease_id, o.mode == engine::kObserveBaseline ? "local" : "clipboard", "");
    }
    return r;
  }
  // An external client's write, reported as the baseline of a new epoch;
  // its answer is the number of the change published for the client's
  // write (0 before the loop is ready, or while the external API is off).
  Result<uint64_t> ExternalObserve(const Ctx& ctx, const clipboardintegration::ExternalClipboardObservation& x) override {
    if (x.observation.mode != engine::kObserveBaseline) {
      return Fail(engine::NewErr(engine::kInvalidArgument, "desktop adapter request failed"));
    }
    auto r = n_->Engine().ObserveClipboard(ctx, x.observation);
    if (!r) return Fail(r.error());
    if (!ready_.load()) return uint64_t{0};
    return publish(ctx, x.observation.lease_id, "external", x.client_write_id);
  }
  Result<std::unique_ptr<wire::Reader>> ReadContent(const Ctx& ctx, const std::string& lease,
                                                    const std::string& part) override {
    auto* s = store();
    if (s == nullptr) return Fail(NoStore());
    auto r = s->ReadContent(ctx, lease, part);
    if (!r) return Fail(r.error());
    return std::unique_ptr<wire::Reader>(std::move(*r));
  }
  Status ReconcileClipboardFiles(const Ctx& ctx, const std::vector<std::string>& paths) override {
    return n_->Engine().ReconcileClipboardFiles(ctx, paths);
  }
  Status ReleaseContent(const Ctx& ctx, const std::string& lease) override {
    {
      base::MutexLock l(mu_);
      leased_.erase(lease);
    }
    auto* s = store();
    if (s == nullptr) return Fail(NoStore());
    return s->ReleaseContent(ctx, lease);
  }
  Status ReportApplyResult(const Ctx& ctx, const engine::ApplyResult& r) override {
    auto st = n_->Engine().ReportApplyResult(ctx, r);
    // A verified write of ours is what the clipboard shows now, whether or
    // not the loop is ready.
    if (st && r.outcome == engine::kApplyApplied) (void)publish(ctx, r.baseline_lease_id, "local", "");
    return st;
  }
  Result<engine::content::ContentHandle> RetainContent(const Ctx& ctx, const std::string& id) override {
    auto* s = store();
    if (s == nullptr) return Fail(NoStore());
    return remember(s->RetainContent(ctx, id));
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

 public:

  Result<engine::content::ContentHandle> remember(Result<engine::content::ContentHandle> h) {
    if (h) {
      base::MutexLock l(mu_);
      leased_[h->LeaseID] = h->Content.ID;
    }
    return h;
  }
  Result<engine::ApplyTicket> remember(Result<engine::ApplyTicket> t) {
    if (t) {
      base::MutexLock l(mu_);
      leased_[t->lease_id] = t->content_id;
    }
    return t;
  }

  // Publishes a "system" change for `content_id` (empty: the clipboard
  // shows nothing the engine holds); its event number.
  uint64_t PublishContent(const Ctx& ctx, const std::string& content_id, std::string origin,
                          std::string client_write_id) {
    host::ExternalChange c;
    c.source = "system";
    c.origin = std::move(origin);
    c.client_write_id = std::move(client_write_id);
    // The content is retained only for as long as it takes to describe it.
    if (auto* s = store(); s != nullptr && !content_id.empty()) {
      if (auto h = s->RetainContent(ctx, content_id)) {
        for (const auto& p : h->Content.Parts) c.parts.push_back({p.Kind, p.MIME, p.Name, p.Size});
        (void)s->ReleaseContent(Ctx::Background(), h->LeaseID);
      }
    }
    return n_->neighbours().external->Publish(c);
  }

 private:
  // Publishes a "system" change for the content behind `lease`.
  uint64_t publish(const Ctx& ctx, const std::string& lease, std::string origin, std::string client_write_id) {
    std::string content_id;
    if (!lease.empty()) {
      base::MutexLock l(mu_);
      auto it = leased_.find(lease);
      if (it != leased_.end()) content_id = it->second;
    }
    return PublishContent(ctx, content_id, std::move(origin), std::move(client_write_id));
  }

  host::Node* n_;
  std::unique_ptr<host::Directory> dir_;
  std::atomic<bool> ready_{false};
  base::Mutex mu_;
  std::map<std::string, std::string> leased_ GUARDED_BY(mu_);  // lease -> content id
  std::thread watcher_ GUARDED_BY(mu_);
};

// Snapshot parts and files as engine content input.
Result<clipboardintegration::StagedInput> StageInput(const clip::Snapshot& s) {
  auto in = host::Input(s);
  if (!in) return Fail(in.error());
  auto held = std::make_shared<host::LocalInput>(std::move(*in));
  return clipboardintegration::StagedInput{&held->input, held};
}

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
    o.stage = StageInput;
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
      engine_.SetReady(true);
      bridge_->Attach(clip_);
      ready.Fire();
      clip_->Run(ctx);
    }
    bridge_->Attach(nullptr);
    engine_.SetReady(false);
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

void ServiceClipboardBridge::AttachRemote(std::shared_ptr<clipboardintegration::AdapterHost> host) {
  base::MutexLock l(mu_);
  remote_ = std::move(host);
}

bool ServiceClipboardBridge::Attached() const { return get() != nullptr || remote() != nullptr; }

std::shared_ptr<clipboardintegration::Clipboard> ServiceClipboardBridge::get() const {
  base::MutexLock l(mu_);
  return c_;
}

std::shared_ptr<clipboardintegration::AdapterHost> ServiceClipboardBridge::remote() const {
  std::shared_ptr<clipboardintegration::AdapterHost> h;
  {
    base::MutexLock l(mu_);
    if (c_) return nullptr;
    h = remote_;
  }
  return h && h->SessionReady() ? h : nullptr;
}

Result<clip::Snapshot> ServiceClipboardBridge::Read(const runtime::Context& ctx) {
  if (auto c = get()) return c->Read(ctx);
  if (auto r = remote()) return clipboardintegration::RemoteDesktop(*r).Read(ctx);
  return Fail(NotAttached());
}

Status ServiceClipboardBridge::Send(const runtime::Context& ctx, const clip::Snapshot& s) {
  if (auto c = get()) return c->Send(ctx, s);
  if (auto r = remote()) return clipboardintegration::RemoteDesktop(*r).Send(ctx, s);
  return Fail(NotAttached());
}

Status ServiceClipboardBridge::UseHistory(const runtime::Context& ctx, const std::string& history_id) {
  if (auto c = get()) return c->UseHistory(ctx, history_id);
  if (auto r = remote()) return clipboardintegration::RemoteDesktop(*r).UseHistory(ctx, history_id);
  return Fail(NotAttached());
}

Result<uint64_t> ServiceClipboardBridge::CopyExternal(const runtime::Context& ctx, const std::string& content_id,
                                                      const std::string& request_id) {
  if (auto c = get()) return c->CopyExternal(ctx, content_id, request_id);
  if (auto r = remote()) return clipboardintegration::RemoteDesktop(*r).CopyExternal(ctx, content_id, request_id);
  return Fail(engine::NewErr(engine::kUnavailable, "desktop adapter request failed"));
}

Result<nlohmann::json> ServiceClipboardBridge::QuickOpen(const runtime::Context&, const std::string&,
                                                         const std::string&, const api::ActionInput&) {
  return Fail(NotAttached());
}

std::shared_ptr<clipboardintegration::AdapterHost> NewAdapterHost(host::Node* node) {
  // The engine it forwards to never publishes by itself (it is never
  // marked ready): the host publishes what a ready session observes.
  struct Held {
    explicit Held(host::Node* n) : engine(n) {}
    NodeEngine engine;
    std::unique_ptr<clipboardintegration::AdapterHost> host;
  };
  auto held = std::make_shared<Held>(node);
  clipboardintegration::AdapterHostOptions o;
  o.engine = &held->engine;
  o.update_capabilities = [node](const Ctx& ctx, const engine::HostCapabilities& c) {
    return node->Engine().UpdateHostCapabilities(ctx, c);
  };
  o.input = StageInput;
  NodeEngine* e = &held->engine;
  o.publish = [e](const Ctx& ctx, const std::string& content_id, const std::string& origin,
                  const std::string& client_write_id) {
    return e->PublishContent(ctx, content_id, origin, client_write_id);
  };
  o.emit = [node](const std::string& kind, const std::string& info) { node->hub().Emit(kind, "", info); };
  held->host = std::make_unique<clipboardintegration::AdapterHost>(std::move(o));
  return std::shared_ptr<clipboardintegration::AdapterHost>(held, held->host.get());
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
