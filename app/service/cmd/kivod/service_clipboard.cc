/*
 * Joins the node to the desktop clipboard from two sides that meet at one adapter host. The bridge
 * methods forward a route's request to that host, but only while it is attached and reports a
 * ready session; otherwise they answer with an "unavailable" error. The board built by the factory
 * runs the clipboard loop that serves the same host in process, and makes its writes through one
 * tracked board. Engine calls made by the host land in an adapter over the node's engine and
 * content store. The node is held as a plain pointer throughout, so it must outlive the host, the
 * boards and their watcher threads.
 */
#include "app/service/cmd/kivod/service_clipboard.h"

#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/daemon_log.h"
#include "app/service/internal/host/directory.h"
#include "app/service/internal/host/local_content.h"
#include "engine/content/content_reader.h"
#include "engine/content/content_store.h"
#include "engine/errors.h"
#include "internal/base/thread_name.h"
#include "internal/clipboardintegration/nativeboard/board.h"
#include "internal/clipboardintegration/nativeboard/x11_board.h"
#include "internal/clipboardintegration/remote.h"
#include "internal/clipboardintegration/tracked.h"
#include "internal/localapi/client.h"

namespace kivo::kivod {
namespace {

using clipboardintegration::Ctx;

// Answered by each store-backed call below when the node has no content store, so a null store
// becomes an error instead of a dereference.
Error NoStore() { return engine::NewErr(engine::kUnavailable, "the content store is not installed"); }

// The adapter methods' engine operations, answered by the node's engine
// and content store in process.
class NodeEngine final : public clipboardintegration::Engine,
                         public clipboardintegration::DirectoryPathsEngine,
                         public clipboardintegration::DirectoryReferencesEngine {
 public:
  explicit NodeEngine(host::Node* n) : n_(n), dir_(host::NewStateDirectory(n->Engine())) {}

  Result<engine::ApplyTicket> BeginApply(const Ctx& ctx, const engine::ApplyRequest& r) override {
    return n_->Engine().BeginApply(ctx, r);
  }
  Result<engine::ApplyTicket> BeginApplyHistory(const Ctx& ctx, const engine::ApplyHistoryRequest& r) override {
    return n_->Engine().BeginApplyHistory(ctx, r);
  }
  Result<std::vector<std::string>> DirectoryPaths(const Ctx& ctx, const std::string& lease) override {
    return n_->Engine().DirectoryPaths(ctx, lease);
  }
  Result<std::vector<std::string>> DirectoryReferences(const Ctx& ctx, const std::string& lease) override {
    return n_->Engine().DirectoryReferences(ctx, lease);
  }
  Status DismissReceived(const Ctx& ctx, const std::string& id) override {
    return n_->Engine().DismissReceived(ctx, id);
  }
  // The store is looked up again on every call rather than kept, so the null check has to be
  // repeated in each method that uses it.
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
    // The store's own reader pointer is converted to the interface type here; ownership passes to
    // the caller.
    return std::unique_ptr<wire::Reader>(std::move(*r));
  }
  Status ReconcileClipboardFiles(const Ctx& ctx, const std::vector<std::string>& paths) override {
    return n_->Engine().ReconcileClipboardFiles(ctx, paths);
  }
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

  // Publishes a "system" change for `content_id` (empty: the clipboard
  // shows nothing the engine holds); its event number.
  uint64_t PublishContent(const Ctx& ctx, const std::string& content_id, std::string origin,
                          std::string client_write_id) {
    // The change is published even when the store is absent, the id is empty or the content can no
    // longer be retained: it then carries no parts. Content with two parts gives a change with two
    // entries, each holding only kind, MIME type, name and size, not the data.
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
  // May be null; callers check before use.
  engine::content::ContentStore* store() { return n_->ExternalImportStore(); }

  host::Node* n_;
  std::unique_ptr<host::Directory> dir_;
};

// Snapshot parts and files as engine content input.
Result<clipboardintegration::StagedInput> StageInput(const clip::Snapshot& s) {
  auto in = host::Input(s);
  if (!in) return Fail(in.error());
  // The input is moved to the heap before its address is taken. The staged input then carries both
  // the pointer and the shared owner, so the pointer stays valid for as long as the staged input
  // is kept.
  auto held = std::make_shared<host::LocalInput>(std::move(*in));
  return clipboardintegration::StagedInput{&held->input, held};
}

// Calls `admitted` for each "received" event of the node's engine until
// `ctx` ends: an automatic apply of received content need not wait for the
// loop's next tick. Only those events wake the watcher, not each commit.
void WatchReceived(host::Node* n, const Ctx& ctx, const std::function<void()>& admitted) {
  const auto received =
      std::make_shared<const engine::EventFilter>(std::initializer_list<std::string_view>{engine::kEventReceived});
  while (!ctx.Done()) {
    auto sub = n->Engine().SubscribeEvents(ctx, received);
    // A refused subscription is tried again after a second. The wait takes the context, and its
    // result is ignored because the outer loop tests the context anyway.
    if (!sub) {
      (void)ctx.WaitFor(std::chrono::seconds(1));
      continue;
    }
    for (;;) {
      // A failed read leaves only the inner loop: the subscription is closed and, unless the
      // context has ended, the outer loop opens a new one.
      auto ev = (*sub)->Next(ctx);
      if (!ev) break;
      if (ev->kind == engine::kEventReceived) admitted();
    }
    (*sub)->Close();
  }
}

// The enable route's board: the service's own adapter over the tracked
// desktop board, calling the service's adapter host in process.
class AdapterBoard final : public DesktopBoard {
 public:
  // The board must not be null: it is dereferenced at once to build the tracked board.
  AdapterBoard(host::Node* n, std::shared_ptr<clipboardintegration::AdapterHost> host, std::string socket_path,
               std::unique_ptr<clipboardintegration::Board> board)
      : n_(n),
        host_(std::move(host)),
        client_(std::make_shared<api::Client>(std::move(socket_path))),
        board_(std::move(board)),
        tracked_(*board_) {}
  // A std::thread destroyed while still joinable terminates the process, so watchers left over
  // must be joined before the vector goes. After a finished Run there is normally nothing left to
  // join.
  ~AdapterBoard() override { joinWatchers(); }

  // Hands the tracked board the node calls it may need and lets it supply the copy id. A
  // local-only apply gets the plain-text and local callbacks, any other gets restore and
  // plain-text; `plain` is passed on in both cases.
  Result<std::string> Apply(const runtime::Context& ctx, const std::string& history_id, bool plain,
                            bool local_only) override {
    // Each operation returns once the adapter's write through the tracked
    // board has been made (or refused). All three enter the clipboard loop
    // through the node's bridge in process, as the history routes' restore
    // does; the copy id is the restore's request id.
    auto restore = [this](const runtime::Context& c, const std::string& copy_id, const std::string& id) -> Status {
      // The argument order differs between the two calls: the history id comes first here, the
      // copy id first in the plain-text call below. Both are strings, so the compiler would not
      // notice a swap. The restore's value is dropped and only success or error goes on.
      auto r = n_->RestoreHistory(c, id, copy_id);
      if (!r) return Fail(r.error());
      return Ok();
    };
    auto plain_apply = [this](const runtime::Context& c, const std::string& copy_id, const std::string& id) {
      return n_->ApplyPlainTextHistory(c, copy_id, id);
    };
    // This callback has no copy id to pass on, unlike the other two.
    auto local = [this](const runtime::Context& c, const std::string& id) { return n_->UseHistoryLocal(c, id); };
    if (local_only) return tracked_.ApplyLocalOnly(ctx, history_id, plain, plain_apply, local);
    return tracked_.Apply(ctx, history_id, plain, restore, plain_apply);
  }
  bool Matches(const std::string& mark) override { return tracked_.Matches(mark); }
  // Gives the message and time in milliseconds of the loop's last capture error. No value means
  // either that no loop is live or that the live one has no error to report.
  std::optional<std::pair<std::string, int64_t>> LastCaptureError() override {
    // Held across the loop's answer, so the loop cannot go meanwhile.
    base::MutexLock l(live_mu_);
    if (live_ == nullptr) return std::nullopt;
    auto e = live_->LastCaptureError();
    if (!e) return std::nullopt;
    return std::make_pair(e->message, e->at_ms);
  }

  // Fills in the options, then hands control to the remote loop. The callbacks hold `this` and the
  // caller's ready signal by plain pointer, so both must stay valid until the loop is done with
  // them.
  void Run(const runtime::Context& ctx, runtime::Signal& ready) override {
    clipboardintegration::RemoteOptions o;
    // The service's own adapter calls its host in process; only the rare
    // capture-block report takes the socket, to reach the audit route's
    // checks.
    o.transport = clipboardintegration::HostTransport(
        *host_, [client = client_](const Ctx& c, const api::CaptureBlockReport& r) {
          return client->RecordCaptureBlock(c, r);
        });
    // Every write of the loop goes through the tracked board, so an apply
    // gets a mark that names exactly its write.
    o.board = &tracked_;
    // The callbacks below take their own shared reference, which keeps the host alive for as long
    // as they exist.
    auto host = host_;
    o.import_local = [host](const Ctx& c, const std::string& session, const engine::content::ContentInput& in) {
      return host->ImportAdapterContent(c, session, in);
    };
    o.read_result = [host](const Ctx& c, const std::string& session, const clipboardintegration::adapterwire::DesktopResult& r) {
      return host->CompleteAdapterRead(c, session, r);
    };
    // Starts one watcher thread for each call and keeps it for joining. The thread holds the node,
    // a copy of the context and the callback, but not this object; `admitted` therefore runs on
    // the watcher's thread, not on the loop's.
    o.received_changes = [this](const Ctx& c, std::function<void()> admitted) {
      base::MutexLock l(watch_mu_);
      watchers_.emplace_back([n = n_, c, admitted = std::move(admitted)] { base::NameThread("received-watch"); WatchReceived(n, c, admitted); });
    };
    // A null loop means the loop is going away. The watchers are joined first, since their
    // callback may still reach into it, and only then is the pointer cleared. The join happens
    // before live_mu_ is taken, so a query for the last capture error is not held up by it. It
    // waits for the watchers' contexts to end, so these must be ended by then.
    o.on_loop = [this](clipboardintegration::Clipboard* loop) {
      if (loop == nullptr) joinWatchers();
      base::MutexLock l(live_mu_);
      live_ = loop;
    };
    o.ready = &ready;
    // Each kind of failure reaches the service log once (never content).
    o.loop.logf = [](const std::string& line) { LogDaemonStderr("clipboard: {}", line); };
    o.loop.stage = StageInput;
    // Any failure to resolve is replaced by one fixed text, so the underlying error does not reach
    // the loop.
    o.loop.resolve_directory = [](std::string_view ref) -> Result<std::string> {
      auto d = host::ResolveDirectory(ref);
      if (!d) return Fail(Error::New("invalid directory reference"));
      return d->path();
    };
    clipboardintegration::RunRemote(ctx, std::move(o));
    // Picks up watchers still listed when the loop returns, so that none outlives Run; with an
    // empty list it does nothing.
    joinWatchers();
  }

 private:
  // The watchers of ended sessions end with their session's context.
  void joinWatchers() {
    // The list is swapped out under the lock and joined without it, so adding a watcher never
    // waits for an old one to finish. The swap also means that each thread is joined once: a
    // second call finds only watchers added since.
    std::vector<std::thread> done;
    {
      base::MutexLock l(watch_mu_);
      done.swap(watchers_);
    }
    for (auto& t : done) t.join();
  }

  host::Node* const n_;
  const std::shared_ptr<clipboardintegration::AdapterHost> host_;
  const std::shared_ptr<api::Client> client_;
  // Must stay declared before the tracked board, which refers to it: members are built in this
  // order and destroyed in reverse.
  const std::unique_ptr<clipboardintegration::Board> board_;
  clipboardintegration::TrackedBoard tracked_;
  base::Mutex live_mu_;
  // The running loop, not owned; null before a loop is announced and after it is withdrawn.
  clipboardintegration::Clipboard* live_ GUARDED_BY(live_mu_) = nullptr;
  base::Mutex watch_mu_;
  std::vector<std::thread> watchers_ GUARDED_BY(watch_mu_);
};

// The shared refusal of the bridge methods, given both when no host is attached and when the
// attached one has no ready session.
Error NotAttached() { return engine::NewErr(engine::kUnavailable, "the desktop clipboard bridge is not installed"); }

}  // namespace

// Replaces any earlier host; a null one detaches the bridge. Calls already under way hold their
// own reference and finish on the host they started with.
void ServiceClipboardBridge::AttachRemote(std::shared_ptr<clipboardintegration::AdapterHost> host) {
  base::MutexLock l(mu_);
  remote_ = std::move(host);
}

// True only while a session is ready, so the answer can change from one call to the next without a
// new attach.
bool ServiceClipboardBridge::Attached() const { return remote() != nullptr; }

// Copies the pointer under the lock and asks for readiness after letting go of it, so host code
// never runs with mu_ held. The returned reference keeps the host alive but not its session, which
// may end before the caller uses it.
std::shared_ptr<clipboardintegration::AdapterHost> ServiceClipboardBridge::remote() const {
  std::shared_ptr<clipboardintegration::AdapterHost> h;
  {
    base::MutexLock l(mu_);
    h = remote_;
  }
  return h && h->SessionReady() ? h : nullptr;
}

Result<clip::Snapshot> ServiceClipboardBridge::Read(const runtime::Context& ctx) {
  // The reference lives until the call returns, so detaching meanwhile cannot destroy the host
  // under it.
  if (auto r = remote()) return clipboardintegration::RemoteDesktop(*r).Read(ctx);
  return Fail(NotAttached());
}

Status ServiceClipboardBridge::Send(const runtime::Context& ctx, const clip::Snapshot& s) {
  if (auto r = remote()) return clipboardintegration::RemoteDesktop(*r).Send(ctx, s);
  return Fail(NotAttached());
}

Status ServiceClipboardBridge::UseHistory(const runtime::Context& ctx, const std::string& history_id) {
  if (auto r = remote()) return clipboardintegration::RemoteDesktop(*r).UseHistory(ctx, history_id);
  return Fail(NotAttached());
}

// Same path as the other forwards, except that the typed result is encoded into the adapter's wire
// form and returned as JSON for the route.
Result<nlohmann::json> ServiceClipboardBridge::RestoreHistory(const runtime::Context& ctx,
                                                              const std::string& history_id,
                                                              const std::string& request_id) {
  auto r = remote();
  if (!r) return Fail(NotAttached());
  auto rs = clipboardintegration::RemoteDesktop(*r).RestoreHistory(ctx, history_id, request_id);
  if (!rs) return Fail(rs.error());
  return nlohmann::json(clipboardintegration::adapterwire::Encode(*rs));
}

Result<uint64_t> ServiceClipboardBridge::CopyExternal(const runtime::Context& ctx, const std::string& content_id,
                                                      const std::string& request_id) {
  if (auto r = remote()) return clipboardintegration::RemoteDesktop(*r).CopyExternal(ctx, content_id, request_id);
  // Same error code as NotAttached but a different text, so a caller that compares texts sees two
  // distinct refusals.
  return Fail(engine::NewErr(engine::kUnavailable, "desktop adapter request failed"));
}

// Refused whether or not a session is ready; none of the arguments are looked at.
Result<nlohmann::json> ServiceClipboardBridge::QuickOpen(const runtime::Context&, const std::string&,
                                                         const std::string&, const api::ActionInput&) {
  return Fail(NotAttached());
}

// Builds the host together with the engine it calls, and returns a pointer to the host that owns
// both.
std::shared_ptr<clipboardintegration::AdapterHost> NewAdapterHost(host::Node* node) {
  // The engine it forwards to never publishes by itself: the host
  // publishes what a ready session observes.
  struct Held {
    explicit Held(host::Node* n) : engine(n) {}
    NodeEngine engine;
    // Declared after the engine so that it is destroyed first: the host's options point at that
    // engine.
    std::unique_ptr<clipboardintegration::AdapterHost> host;
  };
  auto held = std::make_shared<Held>(node);
  clipboardintegration::AdapterHostOptions o;
  o.engine = &held->engine;
  o.update_capabilities = [node](const Ctx& ctx, const engine::HostCapabilities& c) {
    return node->Engine().UpdateHostCapabilities(ctx, c);
  };
  o.input = StageInput;
  // The callback takes a plain pointer on purpose of ownership: a shared reference to the holder,
  // stored in the host's options, would form a cycle and neither would ever be freed.
  NodeEngine* e = &held->engine;
  o.publish = [e](const Ctx& ctx, const std::string& content_id, const std::string& origin,
                  const std::string& client_write_id) {
    return e->PublishContent(ctx, content_id, origin, client_write_id);
  };
  o.emit = [node](const std::string& kind, const std::string& info) { node->hub().Emit(kind, "", info); };
  // A desktop session ready under a new launch is one start of the desktop
  // program.
  o.app_started = [node] { node->HostDiagnostics().DesktopStarted(); };
  // Panel apply transactions belong to this service instance and profile.
  o.service = [node] {
    // Read afresh on each call, so a change such as the service starting to retire shows in the
    // next answer.
    auto in = node->ServiceInfo();
    return clipboardintegration::PanelService{in.id, in.directory, in.mode, in.retiring};
  };
  o.check_plain = [node](const Ctx& ctx, const std::string& id) { return node->checkPlainTextHistory(ctx, id); };
  o.prepare_plain = [node](const Ctx& ctx, const std::string& request_id, const std::string& id) {
    return node->Engine().PreparePlainTextHistory(ctx, request_id, id);
  };
  // Trees picked on this desktop resolve here; received files have no
  // place of their own yet and stay "unavailable".
  o.desktop_file_path = [](const std::string& ref) -> Result<std::string> {
    if (auto d = host::ResolveDirectory(ref)) return d->path();
    return Fail(engine::NewErr(engine::kUnavailable, "desktop adapter request failed"));
  };
  held->host = std::make_unique<clipboardintegration::AdapterHost>(std::move(o));
  // The returned pointer refers to the host but shares ownership of the whole holder, so the
  // engine lives until the last user of the host lets go.
  return std::shared_ptr<clipboardintegration::AdapterHost>(held, held->host.get());
}

// Returns a factory and opens nothing yet. Each call of the factory opens a new native board and
// wraps it in its own adapter; the host is shared between them and kept alive by the factory
// itself.
BoardFactory ServiceBoardFactory(host::Node* node, std::shared_ptr<clipboardintegration::AdapterHost> host,
                                 std::string socket_path) {
  return [node, host, socket_path]() -> Result<std::shared_ptr<DesktopBoard>> {
    auto b = nativeboard::New();
    if (!b) {
      // Only this error is translated into the service's own one, which callers can recognise; any
      // other failure passes through unchanged.
      if (b.error().Is(nativeboard::kErrUnavailable)) return Fail(Error::Of(kErrBackgroundClipboardUnavailable));
      return Fail(b.error());
    }
    return std::shared_ptr<DesktopBoard>(std::make_shared<AdapterBoard>(node, host, socket_path, std::move(*b)));
  };
}

}  // namespace kivo::kivod
