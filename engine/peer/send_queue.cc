// Peer send submission and queues: Submit registers one target per device
// with a live session (or one that ended moments ago: its job waits for
// the next) and queues one job per target on its peer's queue;
// each peer runs one job at a time and keeps at most one waiting. A newer
// job replaces the waiting one; an explicit send cancels a running
// automatic one.
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "engine/peer/send_job.h"
#include "engine/road/route_plan.h"
#include "engine/road/send_set.h"
#include "engine/sync_direction.h"
#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/store/store.h"
#include "sourceapp/application.h"

namespace kivo::engine::peer {

struct PeerProcBackend::PeerJob {
  runtime::Context ctx = runtime::Context::Background();  // set by enqueue
  std::optional<runtime::Context> submission;
  bool manual = false;
  std::function<void(const runtime::Context&)> run;
  std::function<void()> supersede;
  std::function<void(const Error&)> cancelled;
  // The watch of a pending job on its submission. Exactly one of the
  // watch's callback and unwatch gives the counted operation back.
  base::Mutex watch_mu;
  runtime::Context::Registration reg GUARDED_BY(watch_mu);
  bool unwatched GUARDED_BY(watch_mu) = false;
  bool watched GUARDED_BY(watch_mu) = false;
  bool counted GUARDED_BY(watch_mu) = false;
  std::atomic<bool> fired{false};
};

namespace {

bool Ended(const std::optional<runtime::Context>& c) { return c && c->Done(); }

Error EndedErr(const runtime::Context& c) { return CtxErr(c.Cause().value_or(*c.Err())); }

Error ErrNotConnected() {
  return NewErr(kUnavailable, "the device is not connected and cannot be reached through the relay");
}

}  // namespace

// ---- live sessions, clips, grant checks ----

std::vector<PeerProcBackend::LiveSession> PeerProcBackend::LiveTargets() {
  std::vector<LiveSession> all;
  {
    base::MutexLock l(am_);
    for (const auto& [conn, s] : sess_) {
      if (!s.connected || s.ended) continue;
      all.push_back(LiveSession{s.conn, s.peer_id, s.token, s.binding_id, s.binding_auth_rev, s.trust_rev});
    }
  }
  // The map is ordered by connection id already; the trust reads happen
  // outside am_ (they are store reads).
  std::vector<LiveSession> out;
  std::set<std::string, std::less<>> seen;
  for (auto& s : all) {
    if (seen.contains(s.peer_id)) continue;
    auto [trust, ok] = TrustRevision(s.peer_id);
    if (!ok || trust != s.trust_rev) continue;
    seen.insert(s.peer_id);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<PeerProcBackend::LiveSession> PeerProcBackend::RecentlyLost(const std::set<std::string, std::less<>>& live) {
  // A peer whose queue still holds a send waits for its next session
  // anyway: a newer copy joins that wait (taking the waiting one's place)
  // rather than being dropped, however long ago the session ended.
  std::set<std::string, std::less<>> queued;
  {
    base::MutexLock l(queue_mu_);
    for (const auto& [peer, q] : q_) queued.insert(peer);
  }
  std::map<std::string, std::pair<runtime::TimePoint, LiveSession>, std::less<>> last;
  {
    base::MutexLock l(am_);
    const auto t = now();
    for (const auto& [conn, s] : sess_) {
      if (!s.ended || !s.was_connected || live.contains(s.peer_id)) continue;
      if (t - *s.ended > kSurvivorWait && !queued.contains(s.peer_id)) continue;
      auto it = last.find(s.peer_id);
      if (it != last.end() && it->second.first >= *s.ended) continue;
      last[s.peer_id] = {*s.ended,
                         LiveSession{s.conn, s.peer_id, s.token, s.binding_id, s.binding_auth_rev, s.trust_rev}};
    }
  }
  // The trust and binding reads are store reads, made outside am_.
  std::vector<LiveSession> out;
  for (auto& [peer, e] : last) {
    const LiveSession& s = e.second;
    auto bnd = c_.host->DB().devices().InstanceBinding(s.peer_id, c_.id);
    if (!bnd || bnd->ID != s.binding_id || bnd->AuthRevision != s.binding_auth_rev || bnd->State != "authorized") {
      continue;
    }
    // The trust revision is checked there, with the delivery settings.
    if (PeerDeliveryAuthorized(*this, s)) out.push_back(std::move(e.second));
  }
  return out;
}

rpc::Clip PeerProcBackend::ClipOf(const road::BackendView& v) const {
  rpc::Clip c;
  if (supports_send_sequence_ && v.send_seq != 0) {
    c.send_seq.v = v.send_seq;
    c.send_intent = v.manual ? "explicit" : "automatic";
  }
  if (v.c && !v.c->source.empty()) {
    c.source_application = sourceapp::Clone(sourceapp::Decode(v.c->source));
  }
  c.wire_id = v.id;
  c.origin = c_.host->Identity().DeviceID();
  c.at_ms.v = v.ts_ms < 0 ? 0 : static_cast<uint64_t>(v.ts_ms);
  c.hash = v.hash;
  int64_t i = 0;
  for (const auto& p : v.parts) {
    rpc::ClipPart cp;
    cp.index = i++;
    if (p.desc.kind == road::kKindFile) {
      cp.kind = "file";
      cp.name = p.desc.name;
    } else {
      cp.kind = "representation";
      cp.mime = p.desc.mime;
    }
    cp.size.v = p.desc.size < 0 ? 0 : static_cast<uint64_t>(p.desc.size);
    c.parts.push_back(std::move(cp));
  }
  return c;
}

std::optional<PeerProcBackend::GrantSession> PeerProcBackend::SessionForGrant(std::string_view conn) {
  base::MutexLock l(am_);
  auto it = sess_.find(conn);
  if (it == sess_.end() || !it->second.connected || it->second.ended) return std::nullopt;
  return GrantSession{it->second.peer_id, it->second.trust_rev, state_rev_};
}

Result<std::unique_ptr<plugin::PartReader>> PeerProcBackend::OpenSendPart(const runtime::Context& ctx,
                                                                           const road::PartRec& part) {
  if (!c_.open_part) return Fail(NewErr(kUnavailable, "the content store is not installed"));
  return c_.open_part(ctx, part);
}

// ---- submit ----

// What one submission sends where: the live sessions and, once planned,
// each one's own view and clip; the relay's plans; and the devices the
// user named that nothing reaches.
struct PeerProcBackend::PlannedSend {
  LiveSession s;
  road::TargetKey key;
  road::BackendView view;
  rpc::Clip clip;
};

struct PeerProcBackend::SubmitPlan {
  std::vector<LiveSession> live;
  std::vector<relaysend::RelayPlan> relay_plans;
  std::vector<road::TargetKey> unreachable;
  std::vector<PlannedSend> planned;
};

Result<bool> PeerProcBackend::Submit(const runtime::Context& ctx, std::shared_ptr<road::BackendHost> host,
                                     road::BackendView view) {
  auto* dispatcher = dynamic_cast<plugin::PeerDispatcher*>(c_.plugin.object.get());
  if (dispatcher == nullptr) return Fail(NewErr(kUnsupported, "the backend cannot send"));
  if (auto st = checkCanSend(ctx); !st) return Fail(st.error());
  SubmitPlan plan;
  if (auto st = planRoutes(view, plan); !st) return Fail(st.error());
  if (plan.live.empty() && plan.relay_plans.empty() && plan.unreachable.empty()) return false;
  planLiveSends(view, plan);
  if (plan.planned.empty() && plan.relay_plans.empty() && plan.unreachable.empty()) return false;

  std::vector<road::TargetKey> keys;
  for (const auto& p : plan.planned) keys.push_back(p.key);
  for (const auto& p : plan.relay_plans) keys.push_back(p.key);
  keys.insert(keys.end(), plan.unreachable.begin(), plan.unreachable.end());
  if (auto r = host->Register(keys); !r) return Fail(r.error());
  for (const auto& p : plan.planned) host->ReportRoute(p.key, "p2p");
  for (const auto& k : plan.unreachable) host->Report(k, road::kTargetFailed, ErrNotConnected());
  queueJobs(ctx, host, view, *dispatcher, plan);
  return true;
}

Status PeerProcBackend::checkCanSend(const runtime::Context& ctx) {
  PeerHost::SendView sv = c_.host->SendState();
  std::optional<Error> state_err;
  if (sv.lifecycle != "running") {
    state_err = NewErr(kInvalidState, "the engine is not running");
  } else if (sv.runtime == "suspended") {
    state_err = NewErr(kSuspended, "the host suspended networking");
  }
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  if (state_err) return Fail(*state_err);
  if (!sv.settings.sync.enabled) return Fail(NewErr(kSyncDisabled, "sync is paused"));
  return Ok();
}

// Each device's route (road::PlanRoute): a send job on its live session,
// a relay job when the relay fallback plans it, a failed target when the
// user named it and nothing reaches it, else none.
Status PeerProcBackend::planRoutes(const road::BackendView& view, SubmitPlan& plan) {
  road::RouteInput route;
  route.relay_fallback = c_.relay != nullptr;
  auto routeOf = [&](road::PeerSession session, bool relay_planned, bool named_unreached) {
    road::RouteInput in = route;
    in.session = session;
    in.relay_planned = relay_planned;
    in.named_unreached = named_unreached;
    return road::PlanRoute(in).route;
  };
  const auto unwanted = [&](const LiveSession& s) {
    const bool named = !view.devices || view.devices->empty() ||
                       std::find(view.devices->begin(), view.devices->end(), s.peer_id) != view.devices->end();
    return !named || routeOf(road::PeerSession::kLive, false, false) != road::Route::kSession;
  };
  plan.live = LiveTargets();
  std::erase_if(plan.live, unwanted);
  std::optional<Error> relay_err;
  if (c_.relay) {
    std::map<std::string, bool> leave_out;
    for (const auto& s : plan.live) leave_out[s.peer_id] = true;
    auto plans = c_.relay->Plan(c_.id, leave_out, view);
    if (plans) plan.relay_plans = std::move(*plans);
    else relay_err = plans.error();
    std::erase_if(plan.relay_plans, [&](const relaysend::RelayPlan&) {
      return routeOf(road::PeerSession::kNone, true, false) != road::Route::kRelay;
    });
  }
  // A peer whose session ended moments ago, and that nothing else reaches,
  // gets its send job all the same: the job waits on the peer's queue for
  // the next session (as one whose session ends under it does), a newer
  // copy taking the waiting one's place, so what is copied during a short
  // outage reaches the peer when it is back. The wait needs the plug-in to
  // wake the peer. A send naming its devices is answered at once instead:
  // its user is told the device is away rather than kept waiting.
  const bool names_devices = view.manual && view.devices && !view.devices->empty();
  if (!names_devices && dynamic_cast<plugin::PeerRelayBridge*>(c_.plugin.object.get()) != nullptr) {
    std::set<std::string, std::less<>> reached;
    for (const auto& s : plan.live) reached.insert(s.peer_id);
    for (const auto& p : plan.relay_plans) reached.insert(p.peer_id);
    std::vector<LiveSession> lost = RecentlyLost(reached);
    std::erase_if(lost, unwanted);
    std::move(lost.begin(), lost.end(), std::back_inserter(plan.live));
  }
  if (relay_err && plan.live.empty()) return Fail(*relay_err);
  if (view.manual && view.devices) {
    std::set<std::string, std::less<>> reached;
    for (const auto& s : plan.live) reached.insert(s.peer_id);
    for (const auto& p : plan.relay_plans) reached.insert(p.peer_id);
    for (const auto& d : *view.devices) {
      if (!reached.insert(d).second) continue;
      // Only this backend's own devices: another backend may reach the rest.
      const bool unreached = !Connected(d) && TrustRevision(d).second;
      if (routeOf(road::PeerSession::kNone, false, unreached) != road::Route::kUnreachable) continue;
      plan.unreachable.push_back(road::TargetKey{c_.id, "device", d, false});
    }
  }
  return Ok();
}

// Each live session's own view: an automatic send carries what the
// device's binding lets through, and none when that is nothing.
void PeerProcBackend::planLiveSends(const road::BackendView& view, SubmitPlan& plan) {
  bool has_file = false;
  if (view.c) {
    has_file = std::any_of(view.c->parts.begin(), view.c->parts.end(), [](const road::PartRec& p) {
      return p.desc.kind == road::kKindFile || p.desc.mime == road::kMimeDirectoryManifest;
    });
  }
  for (const auto& s : plan.live) {
    road::BackendView copy = view;
    if (!view.manual) {
      const Directions d = BindingPolicy(s.peer_id);
      const BackendSyncPolicy eff = ApplyBindingSendPolicy(view.policy, BindingSyncPolicy{d.text, d.images, d.files});
      road::SendSet set;
      // Only the built-in transport carries original image formats.
      const bool originals = c_.id == "builtin.nettrell";
      if ((!has_file || eff.files) && view.c) set = road::BuildBackendSendSet(*view.c, eff, originals);
      if (set.parts.empty()) {
        if (view.filtered) *view.filtered = true;
        continue;
      }
      copy.parts = std::move(set.parts);
      copy.hash = std::move(set.hash);
      copy.total = set.total;
    }
    rpc::Clip clip = ClipOf(copy);
    plan.planned.push_back(
        PlannedSend{s, road::TargetKey{c_.id, "device", s.peer_id, false}, std::move(copy), std::move(clip)});
  }
}

void PeerProcBackend::queueJobs(const runtime::Context& ctx, const std::shared_ptr<road::BackendHost>& host,
                                const road::BackendView& view, plugin::PeerDispatcher& dispatcher, SubmitPlan& plan) {
  const std::optional<runtime::Context> send_ctx = c_.host->SendState().send_context;
  // Without a run every job ends at once through its ended context.
  const runtime::Context base = send_ctx.value_or([&] {
    auto [c, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    cancel();
    return c;
  }());
  const std::string backend = DiagnosticBackend(c_.id);
  const std::string kind = DiagnosticContentKind(view.c.get());
  // The submission's work context: its jobs end when it ends.
  const std::optional<runtime::Context> submission = ctx;
  auto self = shared_from_this();
  for (auto& p : plan.planned) {
    JobCommon common;
    common.b = self;
    common.host = host;
    common.key = p.key;
    common.log = std::make_shared<PeerSendLog>(&c_.host->hooks(), c_.host->Clock(), backend, kind);
    common.queued = c_.host->Clock().Now();
    common.submission = submission;
    queueLiveJob(base, std::move(common), p, dispatcher);
  }
  // Relay jobs share the peer's queue: an explicit send supersedes a
  // running automatic one there too.
  for (auto& p : plan.relay_plans) queueRelayJob(base, host, submission, std::move(p));
}

void PeerProcBackend::queueLiveJob(const runtime::Context& base, JobCommon common, PlannedSend& p,
                                   plugin::PeerDispatcher& dispatcher) {
  auto job = std::make_shared<PeerJob>();
  job->submission = common.submission;
  job->manual = p.view.manual;
  auto live_job = std::make_shared<LiveJob>(LiveJob{common, p.s, std::move(p.view), std::move(p.clip), &dispatcher});
  job->run = [live_job](const runtime::Context& jctx) { RunLiveJob(jctx, *live_job); };
  job->supersede = [common] {
    common.host->Report(common.key, road::kTargetSuperseded, std::nullopt);
    common.QueueResult("superseded");
  };
  job->cancelled = [common](const Error& err) {
    common.host->Report(common.key, road::kTargetFailed, err);
    common.QueueResult("cancelled");
  };
  if (!enqueue(base, p.s.peer_id, job)) {
    common.host->Report(p.key, road::kTargetFailed, ErrClosed());
    common.QueueResult("cancelled");
  }
}

void PeerProcBackend::queueRelayJob(const runtime::Context& base, const std::shared_ptr<road::BackendHost>& host,
                                    const std::optional<runtime::Context>& submission, relaysend::RelayPlan p) {
  auto job = std::make_shared<PeerJob>();
  job->submission = submission;
  job->manual = p.view.manual;
  const road::TargetKey key = p.key;
  const std::string peer = p.peer_id;
  auto plan = std::make_shared<relaysend::RelayPlan>(std::move(p));
  job->run = [relay = c_.relay, host, plan, queued = c_.host->Clock().Now()](const runtime::Context& jctx) {
    relay->Run(jctx, *host, queued, std::move(*plan));
  };
  job->supersede = [host, key] { host->Report(key, road::kTargetSuperseded, std::nullopt); };
  job->cancelled = [host, key](const Error& err) { host->Report(key, road::kTargetFailed, err); };
  if (!enqueue(base, peer, job)) host->Report(key, road::kTargetFailed, ErrClosed());
}

// ---- queues ----

bool PeerProcBackend::enqueue(const runtime::Context& ctx, const std::string& peer, std::shared_ptr<PeerJob> job) {
  if (Ended(job->submission)) {
    job->cancelled(EndedErr(*job->submission));
    return true;
  }
  std::shared_ptr<PeerJob> old_pending;
  runtime::CancelCauseFunc cancel_active;
  std::optional<runtime::Context> start;  // set when this job runs now
  bool loses = false;
  {
    base::MutexLock l(queue_mu_);
    PeerQueue& q = q_[peer];
    job->ctx = ctx;
    if (q.active) {
      if (!job->manual && q.pending && q.pending->manual && !Ended(q.pending->submission)) {
        loses = true;
      } else {
        old_pending = std::exchange(q.pending, job);
        if (job->manual && !q.active->manual) cancel_active = q.cancel;
      }
    } else {
      if (!c_.host->StartPeerWork()) {
        q_.erase(peer);
        return false;
      }
      auto [c, cancel] = runtime::Context::WithCancelCause(ctx);
      q.active = job;
      q.cancel = cancel;
      start = c;
      ++busy_;
    }
  }
  if (loses) {
    job->supersede();
    return true;
  }
  if (start) {
    // Counted in the engine's op_wg (StartPeerWork above), which its teardown waits for; holds the backend.
    std::thread([self = shared_from_this(), peer, job, c = *start] { base::NameThread("send-queue"); self->runQueue(peer, job, c); }).detach();
    return true;
  }
  watchPending(peer, job);
  if (cancel_active) cancel_active(ErrPeerSendSuperseded());
  if (old_pending) replaced(old_pending);
  return true;
}

void PeerProcBackend::runQueue(std::string peer, std::shared_ptr<PeerJob> job, runtime::Context job_ctx) {
  for (;;) {
    job->run(job_ctx);
    std::shared_ptr<PeerJob> next;
    runtime::CancelCauseFunc done;
    {
      base::MutexLock l(queue_mu_);
      auto it = q_.find(peer);
      if (it != q_.end()) {
        done = std::move(it->second.cancel);
        next = std::exchange(it->second.pending, nullptr);
        if (next) {
          auto [c, cancel] = runtime::Context::WithCancelCause(next->ctx);
          it->second.active = next;
          it->second.cancel = cancel;
          job_ctx = c;
        } else {
          q_.erase(it);
        }
      }
    }
    // The finished job's context ends with no cause of its own.
    if (done) done(Error::Of(runtime::kCanceled));
    if (!next) break;
    unwatch(next);
    job = std::move(next);
  }
  // Nothing of the job outlives the count that the engine's stop waits for.
  job.reset();
  c_.host->EndPeerWork();
  workDone();
}

void PeerProcBackend::workDone() {
  base::MutexLock l(queue_mu_);
  if (--busy_ == 0) idle_cv_.SignalAll();
}

void PeerProcBackend::WaitSendsIdle() {
  base::MutexLock l(queue_mu_);
  while (busy_ > 0) idle_cv_.Wait(queue_mu_);
}

void PeerProcBackend::watchPending(const std::string& peer, const std::shared_ptr<PeerJob>& job) {
  if (!job->submission) return;
  base::MutexLock l(job->watch_mu);
  if (job->unwatched) return;  // promoted or replaced already
  job->watched = true;
  job->counted = c_.host->StartPeerWork();
  {
    base::MutexLock q(queue_mu_);
    ++busy_;
  }
  std::weak_ptr<PeerProcBackend> weak = weak_from_this();
  std::weak_ptr<PeerJob> wjob = job;
  const bool counted = job->counted;
  // Runs at once, on this thread, when the submission has ended already:
  // it takes queue_mu_ only, never watch_mu.
  job->reg = job->submission->OnDone([weak, wjob, peer, counted] {
    auto job = wjob.lock();
    auto b = weak.lock();
    if (!job || !b || job->fired.exchange(true)) return;
    bool cleared = false;
    {
      base::MutexLock q(b->queue_mu_);
      auto it = b->q_.find(peer);
      if (it != b->q_.end() && it->second.pending == job) {
        it->second.pending = nullptr;
        cleared = true;
      }
    }
    if (cleared) job->cancelled(EndedErr(*job->submission));
    if (counted) b->c_.host->EndPeerWork();
    b->workDone();
  });
}

void PeerProcBackend::unwatch(const std::shared_ptr<PeerJob>& job) {
  runtime::Context::Registration reg;
  bool watched = false, counted = false;
  {
    base::MutexLock l(job->watch_mu);
    job->unwatched = true;
    reg = std::move(job->reg);
    watched = job->watched;
    counted = job->counted;
  }
  // Dropping the registration waits for a callback that runs right now.
  reg = runtime::Context::Registration();
  if (!watched || job->fired.exchange(true)) return;
  if (counted) c_.host->EndPeerWork();
  workDone();
}

void PeerProcBackend::replaced(const std::shared_ptr<PeerJob>& job) {
  unwatch(job);
  if (Ended(job->submission)) {
    job->cancelled(EndedErr(*job->submission));
  } else {
    job->supersede();
  }
}

void PeerProcBackend::NoteSessionUp() {
  base::MutexLock l(up_mu_);
  ++ups_;
  up_cv_.SignalAll();
}

uint64_t PeerProcBackend::SessionUps() {
  base::MutexLock l(up_mu_);
  return ups_;
}

uint64_t PeerProcBackend::WaitSessionUp(const runtime::Context& ctx, uint64_t seen) {
  auto reg = ctx.OnDone([this] {
    base::MutexLock l(up_mu_);
    up_cv_.SignalAll();
  });
  base::MutexLock l(up_mu_);
  while (ups_ == seen && !ctx.Done()) up_cv_.Wait(up_mu_);
  return ups_;
}

}  // namespace kivo::engine::peer
