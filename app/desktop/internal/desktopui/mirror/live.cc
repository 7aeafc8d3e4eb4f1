#include "app/desktop/internal/desktopui/mirror/live.h"

#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "internal/base/thread_name.h"

namespace kivo::desktopui {

using namespace std::chrono_literals;

LiveCore::LiveCore(std::pair<runtime::Context, runtime::CancelFunc> window, api::Client* c, runtime::Clock& clk)
    : ctx(std::move(window.first)), cancel(std::move(window.second)), client(c), clock(clk) {
  wake = std::make_shared<WakeState>(ctx, clock);
}

bool LiveCore::Post(Continuation c) {
  if (!results.Push(ctx, std::move(c))) return false;
  wake->Wake();
  return true;
}

liveState::~liveState() { close(); }

void liveState::start(const runtime::Context& parent, api::Client* client, runtime::Clock& clock) {
  core = std::make_shared<LiveCore>(runtime::Context::WithCancel(parent), client, clock);
  core->tasks = &tasks_;
  std::weak_ptr<WakeState> w = core->wake;
  // Runs on the thread that ends the token; afterwards no timer fires and
  // no redraw is asked.
  stopWakeReg_ = core->ctx.OnDone([w] {
    if (auto s = w.lock()) s->Stop();
  });
  if (!wakeBeforeStart_.expired()) core->wake->Bind(std::exchange(wakeBeforeStart_, {}));
  worker_ = std::thread([this] {
    base::NameThread("mirror-work");
    work();
  });
  follower_ = std::thread([this] {
    base::NameThread("mirror-follow");
    follow();
  });
}

void liveState::close() {
  if (!core) return;
  core->cancel();
  if (worker_.joinable()) worker_.join();
  if (follower_.joinable()) follower_.join();
  tasks_.stop();
  // What the tasks left queued belongs to a window that no longer draws.
  core->results.Drain(kResultQueue);
  core->jobs.Drain(kJobQueue);
  if (closeClipboardFallback) closeClipboardFallback();
  closeClipboardFallback = nullptr;
}

runtime::TimePoint liveState::now() const { return core ? core->clock.Now() : runtime::SystemClock().Now(); }

void liveState::work() {
  // Only the core is touched here: the rest of liveState is the UI thread's.
  LiveCore& c = *core;
  for (;;) {
    auto job = c.jobs.Pop(c.ctx);
    if (!job) return;
    Continuation cont = (*job)(c.ctx);
    if (!cont) cont = [] {};
    if (!c.results.Push(c.ctx, std::move(cont))) return;
    c.wake->Wake();
  }
}

std::vector<LiveSignal> signalsForEvent(std::string_view kind) {
  if (kind == "sent" || kind == "history") return {LiveSignal::kOps, LiveSignal::kChanged};
  if (kind == "operations") return {LiveSignal::kOps};
  if (kind == "audit") return {LiveSignal::kAudit};
  static constexpr std::string_view kChangedKinds[] = {"code",    "peers",    "config",    "channel",   "peer-up",
                                                        "pending", "received", "peer-down", "candidates"};
  for (auto k : kChangedKinds) {
    if (kind == k) return {LiveSignal::kChanged};
  }
  return {};
}

void liveState::follow() {
  LiveCore& c = *core;
  auto handler = [&c](const api::Event& ev) {
    for (LiveSignal s : signalsForEvent(ev.kind)) {
      OneSlot& slot = s == LiveSignal::kChanged ? c.changed : s == LiveSignal::kOps ? c.opsChanged : c.auditChanged;
      // A burst between two frames fills the slot once and asks one frame.
      if (slot.Post()) c.wake->Wake();
    }
  };
  // Whether a stream was accepted since the last recovery.
  bool openedSinceRecovery = true;
  auto opened = [&c, &openedSinceRecovery] {
    openedSinceRecovery = true;
    if (c.streamOpened.Post()) c.wake->Wake();
  };
  while (!c.ctx.Done()) {
    (void)c.client->Events(c.ctx, handler, opened);
    if (c.ctx.Done()) return;
    // The stream ended: whatever happened meanwhile may have been missed.
    // That holds when a stream had been open, or while the window still
    // believes the service is there (a read succeeded since). A service
    // that stays away fails every attempt, and its window already knows:
    // the data was marked suspect at the first failure, every read fails
    // and holds the next one for 2 s. Posting again would only cancel the
    // read in flight and draw a frame a second for nothing.
    const bool missed = openedSinceRecovery || c.reachable.load(std::memory_order_acquire);
    openedSinceRecovery = false;
    if (missed && c.recovery.Post()) c.wake->Wake();
    c.followerPause.Wait(c.ctx, c.clock, 1s);
  }
}

bool liveState::enqueueWithin(Job job, runtime::Duration timeout) {
  if (!core || core->ctx.Done()) return false;
  std::shared_ptr<LiveCore> c = core;
  Job wrapped = [c, timeout, job = std::move(job)](const runtime::Context& ctx) {
    auto [jctx, release] = runtime::Context::WithTimeout(ctx, timeout, &c->clock);
    Continuation cont = job(jctx);
    release();
    return cont;
  };
  if (!core->jobs.TryPush(std::move(wrapped))) {
    if (core->ctx.Done()) return false;
    message = std::string(kJobQueueFull);
    return false;
  }
  return true;
}

void liveState::bindWake(RedrawHandle h) {
  if (core) core->wake->Bind(std::move(h));
  else wakeBeforeStart_ = std::move(h);
}

void liveState::wake() {
  if (core) core->wake->Wake();
}

void liveState::wakeAt(std::optional<runtime::TimePoint> due) {
  if (!core) return;
  core->wake->Schedule(core->wake, due);
}

void liveState::spawn(std::function<void()> body) { tasks_.run(std::move(body)); }

size_t liveState::runningTasks() const { return tasks_.busy(); }

void liveState::runPosted() {
  if (!core) return;
  frameAt = now();
  // 0. A revalidation offered to end quietly: withdrawn by this frame, or
  // taken by the load, which then found nothing to show and posted nothing.
  history.settleQuietOffer(*this);
  // 1. Every continuation posted since the last frame, oldest first.
  while (auto c = core->results.TryPop()) (*c)();
}

// --- entries: the bookkeeping the loader needs of them; their projection
// and the detail reader (live_details.cc) and the snapshot application
// (live_snapshot_apply.cc) live in their own files ---

void copyEntryContent(entry& to, const entry& from) {
  to.text = from.text;
  to.textCut = from.textCut;
  to.image = from.image;
  to.rich = from.rich;
  to.picture = from.picture;
  to.contentError = from.contentError;
  to.previewError = from.previewError;
  to.folder = from.folder;
  to.verificationCandidate = from.verificationCandidate;
  to.linkPreview = from.linkPreview;
  to.verificationCode = from.verificationCode;
  to.colorPreview = from.colorPreview;
  to.jsonPreview = from.jsonPreview;
  to.qrPreview = from.qrPreview;
  to.videoPreview = from.videoPreview;
  to.archivePreview = from.archivePreview;
  to.tablePreview = from.tablePreview;
  to.previewRevision = from.previewRevision;
  to.previewRetryAt = from.previewRetryAt;
}

bool sameContent(const api::HistoryItem& a, const api::HistoryItem& b) {
  if (a.kind != b.kind || a.total_bytes != b.total_bytes || a.parts.size() != b.parts.size()) return false;
  for (size_t i = 0; i < a.parts.size(); ++i) {
    const auto &p = a.parts[i], &q = b.parts[i];
    if (p.available != q.available || p.kind != q.kind || p.mime != q.mime || p.size != q.size) return false;
  }
  return true;
}

}  // namespace kivo::desktopui
