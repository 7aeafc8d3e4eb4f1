/*
 * Sends catalogues of files to other devices on the local network and receives theirs: control
 * messages travel through the bridge, the file bytes over a direct endpoint opened for each
 * attempt. Submit starts one sendJob per device, which offers, waits for the answer and serves,
 * and makes the offer again after a lost session. Handle takes incoming messages, runs receiveLAN
 * for an offer and passes other frames to the running transfer. Running transfers sit in active_
 * and interrupted sends in waiting_, both under mu_. A successful begin has to be matched by
 * finish, which comes before the outcome is told so that a follow-up finds the slot free.
 */
#include "engine/peer/lan_coordinator.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/landirect/client.h"
#include "internal/landirect/errors.h"
#include "internal/landirect/payload_handler.h"
#include "internal/landirect/pinned_tls.h"

namespace kivo::engine::peer {

using runtime::Context;

// The per-transfer event box: the frames queue (outbound transfers), the
// activity mark and the serving task's end, waited on together with the
// transfer's context and a deadline on the clock.
struct LANCoordinator::Inbox : std::enable_shared_from_this<LANCoordinator::Inbox> {
  // Handle and SessionUp take this lock while holding the coordinator's mu_, so code running under
  // it must not reach for mu_.
  base::Mutex mu;
  base::CondVar cv;
  std::deque<wire::LANControl> frames GUARDED_BY(mu);
  // A flag, not a count: many marks between two calls of Next collapse into one event, which is
  // enough to renew a deadline.
  bool activity GUARDED_BY(mu) = false;
  bool served GUARDED_BY(mu) = false;
  // The reason word of the receiver's refusing answer, once there was one.
  std::string refusal GUARDED_BY(mu);

  // Returns false and drops the frame when the queue is full, so a peer that floods messages
  // cannot grow it without bound.
  bool TryPush(const wire::LANControl& m) EXCLUDES(mu) {
    base::MutexLock l(mu);
    if (frames.size() >= kLANFrames) return false;
    frames.push_back(m);
    cv.SignalAll();
    return true;
  }
  void Mark() EXCLUDES(mu) {
    base::MutexLock l(mu);
    activity = true;
    cv.SignalAll();
  }
  void Served() EXCLUDES(mu) {
    base::MutexLock l(mu);
    served = true;
    cv.SignalAll();
  }
  // Needed after a server is stopped on purpose: its thread calls Served on the way out, and the
  // next wait would take that old signal for the end of the new server.
  void ClearServed() EXCLUDES(mu) {
    base::MutexLock l(mu);
    served = false;
  }
  // Wakes nobody, because the word is read by sendJob after sendLAN has returned, not waited for.
  // Each begin makes a new inbox, so the word belongs to one attempt.
  void Refused(std::string reason) EXCLUDES(mu) {
    base::MutexLock l(mu);
    refusal = std::move(reason);
  }
  std::string Refusal() EXCLUDES(mu) {
    base::MutexLock l(mu);
    return refusal;
  }
  // Signals under the lock, so a wake cannot slip in between Next checking its conditions and
  // going to sleep.
  void Poke() EXCLUDES(mu) {
    base::MutexLock l(mu);
    cv.SignalAll();
  }

  enum class Event { kFrame, kServed, kActivity, kTimer, kDone };
  // The next event; frames first. `watch_served` off ignores the end of
  // serving (there is none to watch).
  Event Next(const Context& ctx, runtime::Clock& clock, runtime::TimePoint until, bool watch_served,
             wire::LANControl* out) EXCLUDES(mu) {
    // The callbacks hold a weak reference: one that fires late, after the transfer has let go of
    // its inbox, finds nothing and returns.
    std::weak_ptr<Inbox> w = weak_from_this();
    auto poke = [w] {
      if (auto self = w.lock()) self->Poke();
    };
    // Both wake-ups are set before the lock is taken. A callback run on this very thread would
    // otherwise block on mu in Poke, and whatever happens before the lock is taken is still seen
    // by the first round of checks.
    auto reg = ctx.OnDone(poke);
    auto timer = clock.AtFunc(until, poke);
    Event ev = Event::kDone;
    {
      base::MutexLock l(mu);
      for (;;) {
        // A queued frame wins over a cancelled context and a passed deadline: if "lan_complete"
        // arrived just before the cancel, serveLAN sees it first and the send counts as delivered.
        if (!frames.empty()) {
          *out = std::move(frames.front());
          frames.pop_front();
          ev = Event::kFrame;
          break;
        }
        // With `watch_served` off the flag stays set and is left for a later call that does watch
        // it.
        if (watch_served && served) {
          served = false;
          ev = Event::kServed;
          break;
        }
        // Looked at before the deadline, so activity that came in just before the time ran out
        // still extends it.
        if (activity) {
          activity = false;
          ev = Event::kActivity;
          break;
        }
        if (ctx.Done()) {
          ev = Event::kDone;
          break;
        }
        // Any wake leads back to these checks, so a spurious one, or one meant for another
        // condition, just goes back to sleep.
        if (clock.Now() >= until) {
          ev = Event::kTimer;
          break;
        }
        cv.Wait(mu);
      }
    }
    // Without this, every call that ends early would leave its timer armed until `until`.
    timer->Stop();
    return ev;
  }
};

namespace {

// The one serving task of a transfer; starting another stops the previous
// one first, and stopping waits for it.
class LANServer {
 public:
  // The pointer is only held, not used: it keeps the inbox alive for as long as the server object
  // exists.
  explicit LANServer(std::shared_ptr<void> inbox_keepalive) : keep_(std::move(inbox_keepalive)) {}
  // The serving function uses the endpoint and the handler by reference and pointer; joining here,
  // before serveLAN returns, ends that use while sendLAN still owns both.
  ~LANServer() { Close(); }
  LANServer(const LANServer&) = delete;
  LANServer& operator=(const LANServer&) = delete;
  void Start(const Context& ctx, std::function<void(const Context&)> fn, std::function<void()> done) {
    // Must come first: assigning to a std::thread that is still joinable terminates the process.
    Close();
    // A child context lets Close end this one server while the transfer's own context goes on, as
    // the switch from direct to reverse serving requires.
    auto [c, cancel] = Context::WithCancel(ctx);
    cancel_ = cancel;
    t_ = std::thread([c = c, fn = std::move(fn), done = std::move(done)] {
      base::NameThread("lan-server");
      fn(c);
      done();
    });
  }
  // Cancels before joining, since the join would otherwise last until serving ended by itself.
  // Repeated calls do nothing. It must not be called on the serving thread, which would then join
  // itself.
  void Close() {
    if (cancel_) cancel_();
    if (t_.joinable()) t_.join();
    cancel_ = nullptr;
  }

 private:
  std::shared_ptr<void> keep_;
  runtime::CancelFunc cancel_;
  std::thread t_;
};

Error Unreachable() { return LANCoordinator::LANReason("lan_unreachable"); }

Error EngineStopped() {
  return NewErr(kInvalidState, "the engine stopped before the LAN Direct transfer could resume");
}

// Leaves the transfer id empty; control fills it in when the message is sent.
wire::LANControl Msg(std::string_view t) {
  wire::LANControl m;
  m.t = std::string(t);
  m.v = 1;
  return m;
}

// A refusal is a "lan_accept" with accept off, not a "lan_cancel". waitAnswer relies on the
// difference: only a refusal's word is recorded in the inbox, where sendJob looks for "busy".
wire::LANControl RefusalMsg(std::string_view reason) {
  auto m = Msg("lan_accept");
  m.accept = false;
  m.reason = std::string(reason);
  return m;
}

wire::LANControl Cancel(std::string_view reason) {
  auto m = Msg("lan_cancel");
  m.reason = std::string(reason);
  return m;
}

wire::LANControl Complete() {
  auto m = Msg("lan_complete");
  m.status = "received";
  return m;
}

// The cancel reason a failed commit gives the sender.
std::string CommitReason(const Error& e) {
  // The words chosen here are turned back into errors by LANReason on the sending side: a full
  // disk travels as "disk_full" and ends there as a retryable kResourceExhausted.
  if (e.code() == kCancelled) return "user_cancelled";
  if (e.code() == kResourceExhausted) return "disk_full";
  if (e.code() == kSourceChanged) return "source_changed";
  return "receive_failed";
}

}  // namespace

// Turns a reason word from the wire or from ready into an error. Several words share one error, so
// a caller that must tell "busy" from "disk_full" has to look at the word itself, as sendJob does
// through Refusal.
Error LANCoordinator::LANReason(std::string_view reason) {
  if (reason == "busy" || reason == "disk_full") {
    return NewErr(kResourceExhausted, "the device cannot reserve space for the LAN Direct transfer").WithRetry(true);
  }
  if (reason == "rejected") return NewErr(kPermissionDenied, "the device rejected the LAN Direct offer");
  if (reason == "unsupported") return NewErr(kUnsupported, "the device does not support LAN Direct reception");
  if (reason == "sync_disabled" || reason == "files_disabled") {
    return NewErr(kSyncDisabled, "LAN Direct file sync is disabled");
  }
  if (reason == "source_changed") return NewErr(kSourceChanged, "the LAN Direct file source changed");
  if (reason == "user_cancelled") return NewErr(kCancelled, "the operation was cancelled");
  if (reason == "clock_skew") {
    return NewErr(kInvalidState, "the device's clock is too far from this one for LAN Direct");
  }
  if (reason == "receive_failed") {
    return NewErr(kUnavailable, "the device could not keep the LAN Direct transfer").WithRetry(true);
  }
  // Also catches any word not listed above, the empty one included, so an unknown reason from a
  // peer ends as a retryable failure.
  return NewErr(kLanUnreachable, "the device is unreachable over the local network").WithRetry(true);
}

// Ownership by shared_ptr is required: Go calls shared_from_this and Register weak_from_this.
std::shared_ptr<LANCoordinator> LANCoordinator::New(LANCoordinatorDeps deps) {
  return std::shared_ptr<LANCoordinator>(new LANCoordinator(std::move(deps)));
}

LANCoordinator::LANCoordinator(LANCoordinatorDeps deps) : d_(std::move(deps)) {}

LANCoordinator::~LANCoordinator() = default;

runtime::Clock& LANCoordinator::clock() const { return d_.clock ? *d_.clock : runtime::SystemClock(); }

void LANCoordinator::Go(std::function<void()> fn) {
  // Counted before the thread exists; counting inside it would let Close see zero and return while
  // a task was just starting.
  tasks_.Add();
  // Counted in tasks_ (Close waits for it); holds the coordinator, so may outlive its caller.
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    base::NameThread("lan-task");
    fn();
    self->tasks_.Done();
  }).detach();
}

void LANCoordinator::Register() {
  // The bridge keeps this handler, so it holds a weak reference; a strong one would keep the
  // coordinator alive for as long as the bridge holds the handler.
  std::weak_ptr<LANCoordinator> w = weak_from_this();
  d_.bridge->SetLANDirectHandler([w](const std::string& peer, const std::string& session, const wire::LANControl& m) {
    if (auto self = w.lock()) self->Handle(peer, session, m);
  });
}

// Counts running transfers of both directions; a send waiting for its device to come back is in
// waiting_ and not counted.
size_t LANCoordinator::Active() {
  base::MutexLock l(mu_);
  return active_.size();
}

void LANCoordinator::Stop() {
  base::MutexLock l(mu_);
  for (auto& [k, w] : active_) {
    // The mark outlives the cancel: a send already on its way from active_ to waiting_ is found
    // stopped in finish, which then cancels its wait too.
    w->stopped = true;
    w->cancel();
  }
  for (auto& w : waiting_) w->cancel();
}

// With `inbound_only`, receives from the peer end while sends to it, running or waiting, go on.
void LANCoordinator::StopPeer(std::string_view peer, bool inbound_only) {
  base::MutexLock l(mu_);
  for (auto& [k, w] : active_) {
    if (std::get<0>(k) == peer && (!inbound_only || w->inbound)) {
      w->stopped = true;
      w->cancel();
    }
  }
  if (inbound_only) return;
  for (auto& w : waiting_) {
    if (w->peer == peer) w->cancel();
  }
}

// Just wakes the waits. awaitSession asks the bridge again and decides for itself, so a call too
// many does no harm.
void LANCoordinator::SessionUp(std::string_view peer) {
  base::MutexLock l(mu_);
  for (auto& w : waiting_) {
    if (w->peer == peer) w->inbox->Mark();
  }
}

// Must not be called from a task started by Go, which would then wait for itself.
void LANCoordinator::Close() {
  Stop();
  tasks_.Wait();
}

// Returns the reason a transfer may not go on, or an empty string when it may. `session` has to be
// the peer's current one, so a transfer begun on "s1" is answered "lan_unreachable" once the peer
// is on "s2". Without a policy the answer is a refusal.
std::string LANCoordinator::ready(const std::string& peer, const std::string& session, bool inbound) {
  auto info = d_.bridge->LANDirectSession(peer);
  if (info.session.empty() || info.session != session) return "lan_unreachable";
  if (!info.capable) return "unsupported";
  return d_.policy ? d_.policy(peer, inbound) : std::string("sync_disabled");
}

// Takes an engine operation and a slot for one transfer. Empty means the engine takes no work or
// no slot is free, and callers treat both as busy. On success the caller owes one finish, which
// gives both back.
std::optional<std::pair<Context, std::shared_ptr<LANCoordinator::Work>>> LANCoordinator::begin(
    const Context& ctx, const std::string& peer, const std::string& session, const std::string& transfer,
    bool inbound) {
  std::optional<Context> send = d_.start_work ? d_.start_work() : std::nullopt;
  if (!send) return std::nullopt;
  auto [tctx, cancel] = Context::WithCancel(*send);
  auto work = std::make_shared<Work>();
  work->inbound = inbound;
  work->cancel = cancel;
  work->inbox = std::make_shared<Inbox>();
  bool admitted = false;
  {
    base::MutexLock l(mu_);
    size_t same = 0;
    // Each direction has its own limit below the common one, so receives alone cannot use up what
    // sends may take, as far as kLANMaxActive leaves room.
    for (const auto& [k, w] : active_) same += w->inbound == inbound ? 1 : 0;
    const Key key{peer, session, transfer};
    // A key already present is refused as well: a second offer of a running transfer on the same
    // session gets "busy" and does not disturb the first.
    if (!active_.contains(key) && active_.size() < kLANMaxActive &&
        same < (inbound ? kLANMaxInbound : kLANMaxOutbound)) {
      active_[key] = work;
      admitted = true;
    }
  }
  if (!admitted) {
    cancel();
    // Balances the start_work above, since a transfer that was not admitted never reaches finish.
    if (d_.end_work) d_.end_work();
    return std::nullopt;
  }
  // The transfer also ends with the caller's context and with its session;
  // the task holds the registrations for as long as it runs.
  auto regs = std::make_shared<std::vector<Context::Registration>>();
  regs->push_back(ctx.OnDone(cancel));
  if (!session.empty()) regs->push_back(d_.bridge->LANDirectSessionDone(peer, session).OnDone(cancel));
  work->cancel = [cancel, regs] { cancel(); };
  return std::make_pair(tctx, work);
}

// `then` is the wait that follows a lost or busy send, or null. It already holds an engine
// operation of its own from newWaiter, so the end_work here does not leave the job uncounted
// between two attempts.
void LANCoordinator::finish(const std::string& peer, const std::string& session, const std::string& transfer,
                            const std::shared_ptr<Work>& work, const std::shared_ptr<Waiter>& then) {
  work->cancel();
  {
    // The send leaves active_ and joins waiting_ in one step, so a stop
    // cannot fall between the two; a stop that came first ends the wait.
    base::MutexLock l(mu_);
    active_.erase(Key{peer, session, transfer});
    if (then) {
      waiting_.push_back(then);
      if (work->stopped) then->cancel();
    }
  }
  if (d_.end_work) d_.end_work();
}

// Stamps the transfer id on the message and bounds the sending by kLANControlLimit, so a bridge
// that does not get the message out in time cannot hold the calling task.
Status LANCoordinator::control(const Context& ctx, const std::string& peer, const std::string& session,
                               const std::string& transfer, wire::LANControl msg) {
  msg.transfer_id = transfer;
  auto [c, cancel] = Context::WithTimeout(ctx, kLANControlLimit);
  auto st = d_.bridge->SendLANDirectControl(c, peer, session, std::move(msg));
  cancel();
  return st;
}

// Queues the answer rather than sending it here, because Handle calls this while taking in a
// message and sending may last up to kLANControlLimit.
void LANCoordinator::refuse(Refusal r) {
  {
    base::MutexLock l(refuse_mu_);
    // Past the bound the offer gets no answer at all; its sender then runs into its own
    // kLANAnswerWait.
    if (refusals_.size() >= kLANRefusalQueue) return;
    refusals_.push_back(std::move(r));
    // One task sends for everybody. It clears the flag under this same lock and only on finding
    // the queue empty, so a refusal pushed here is either seen by the running task or starts a new
    // one.
    if (replying_) return;
    replying_ = true;
  }
  Go([this] {
    for (;;) {
      Refusal next;
      {
        base::MutexLock l(refuse_mu_);
        if (refusals_.empty()) {
          replying_ = false;
          return;
        }
        next = std::move(refusals_.front());
        refusals_.pop_front();
      }
      (void)control(Context::BackgroundWithClock(clock()), next.peer, next.session, next.transfer,
                    RefusalMsg(next.reason));
    }
  });
}

void LANCoordinator::Handle(const std::string& peer, const std::string& session, const wire::LANControl& msg) {
  if (msg.t == "lan_offer") {
    const int64_t now = clock().NowMs();
    const int64_t past = std::chrono::duration_cast<std::chrono::milliseconds>(kLANOfferPast).count();
    const int64_t future = std::chrono::duration_cast<std::chrono::milliseconds>(kLANOfferFuture).count();
    // The offer carries the sender's clock plus kLANOfferLifetime. Transit time aside, it is
    // refused when the sender's clock is ahead by more than kLANOfferFuture - kLANOfferLifetime,
    // or behind by more than kLANOfferPast + kLANOfferLifetime.
    if (msg.expires_at_ms < now - past || msg.expires_at_ms > now + future) {
      refuse({peer, session, msg.transfer_id, "clock_skew"});
      return;
    }
    auto b = begin(Context::BackgroundWithClock(clock()), peer, session, msg.transfer_id, true);
    if (!b) {
      refuse({peer, session, msg.transfer_id, "busy"});
      return;
    }
    // The slot is given back before the sender hears the end, so an offer
    // it makes right after is not refused as busy.
    Go([this, peer, session, msg, ctx = b->first, work = b->second] {
      auto last = receiveLAN(ctx, peer, session, msg.transfer_id, msg, work->cancel);
      // A receive cut short by the end of the engine's run is this device
      // going away, and its session ends next. The sender must learn of it
      // from that end: a "user_cancelled" heard while the session still
      // looks alive would end the send for good instead of resuming it.
      if (last && last->t == "lan_cancel" && last->reason == "user_cancelled" && d_.run_ended && d_.run_ended()) {
        last.reset();
      }
      finish(peer, session, msg.transfer_id, work);
      if (last) {
        (void)control(Context::BackgroundWithClock(clock()), peer, session, msg.transfer_id, std::move(*last));
      }
    });
    return;
  }
  base::MutexLock l(mu_);
  // The session is part of the key, so a frame from the peer's new session does not reach an
  // attempt made on the old one. Frames for a transfer that has ended are dropped.
  auto it = active_.find(Key{peer, session, msg.transfer_id});
  if (it == active_.end()) return;
  if (!it->second->inbound) {
    (void)it->second->inbox->TryPush(msg);
  } else if (msg.t == "lan_cancel") {
    // Of the frames after the offer, a receive heeds just this one; the rest of its work goes over
    // the endpoint.
    it->second->cancel();
  }
}

// Fails as a whole only on bad arguments or a refused registration. Trouble with a single device
// is reported for its target and the loop goes on to the next; the return does not wait for any
// transfer.
Status LANCoordinator::Submit(const Context& ctx, const std::vector<std::string>& devices,
                              const std::shared_ptr<road::BackendHost>& host,
                              std::shared_ptr<const LANCatalog> catalog) {
  if (!catalog || catalog->entries().empty() || devices.empty()) {
    return Fail(NewErr(kInvalidArgument, "LAN Direct requires files and selected devices"));
  }
  std::vector<road::TargetKey> keys;
  for (const auto& d : devices) keys.push_back({d_.backend_id, "device", d, false});
  if (auto st = host->Register(keys); !st) return st;
  for (const auto& k : keys) {
    host->ReportRoute(k, kRouteLANDirect);
    const std::string device = k.id;
    const std::string session = d_.bridge->LANDirectSession(device).session;
    // A new id for each device, kept over all attempts of its job, so a receiver that committed
    // the files before the connection broke can recognise the repeated offer.
    const std::string transfer = cryptoutil::RandHex(16);
    if (auto reason = ready(device, session, false); !reason.empty()) {
      host->Report(k, "failed", LANReason(reason));
      continue;
    }
    auto b = begin(ctx, device, session, transfer, false);
    if (!b) {
      host->Report(k, "failed", LANReason("busy"));
      continue;
    }
    Go([this, ctx, k, host, catalog, session, transfer, tctx = b->first, work = b->second] {
      sendJob(ctx, k, host, catalog, session, transfer, tctx, work);
    });
  }
  return Ok();
}

// Runs one device's send to its single final report, over as many attempts as the limits allow.
// Each turn of the loop enters with a slot taken by begin and gives it back through finish.
void LANCoordinator::sendJob(const Context& ctx, const road::TargetKey& k, const std::shared_ptr<road::BackendHost>& host,
                             const std::shared_ptr<const LANCatalog>& catalog, std::string session,
                             const std::string& transfer, Context tctx, std::shared_ptr<Work> work) {
  const std::string& device = k.id;
  const int64_t total = catalog->total();
  const int files = static_cast<int>(catalog->files());
  // Whether the receiver took bytes in this attempt (a chunk or batch
  // served whole, or a verified count it reported; that count reaches us a
  // wave late, and never for a file of one wave): a receiver that then
  // goes silent was lost mid-transfer, whatever its session still looks like.
  auto moved = std::make_shared<std::atomic<bool>>(false);
  auto took = [moved] { moved->store(true, std::memory_order_relaxed); };
  // A count of 0 is passed on but does not set `moved`, since it does not show that the receiver
  // took anything.
  auto progress = [host, k, total, files, moved](int64_t n) {
    if (n > 0) moved->store(true, std::memory_order_relaxed);
    host->ReportProgress(k, "", road::TransferProgress{n, total, 0, files});
  };
  int resumes = 0, busy = 0;
  bool sending = false;
  for (;;) {
    if (!sending) host->Report(k, "sending", std::nullopt);
    sending = true;
    moved->store(false, std::memory_order_relaxed);
    auto err = sendLAN(tctx, device, session, transfer, work->inbox, catalog, progress, took);
    // Only a send whose receiver went away under it resumes: its session
    // ended, or it fell silent after taking bytes (a receiver killed
    // outright can leave its session looking alive until the serve's idle
    // limit; a restart then brings a new session). Every other end (a
    // refusal, a cancel of the operation, a stop) is its outcome. A resumed
    // offer the receiver answers "busy" is made again shortly: its side of
    // the lost transfer may still be winding down.
    const bool silent = err && err->code() == kLanUnreachable && moved->load(std::memory_order_relaxed) &&
                        work->inbox->Refusal().empty();
    // Example: session "s1" ends, which cancels tctx; sendLAN returns an error and the bridge no
    // longer reports "s1", so the send is lost and may resume. When the caller cancelled, ctx is
    // done and the same error is final.
    const bool lost = err && !ctx.Done() && (silent || d_.bridge->LANDirectSession(device).session != session);
    // Asks for an earlier resume: "busy" in answer to the very first offer is final, because no
    // remains of this transfer can be occupying the receiver then.
    const bool retry_busy = err && !lost && !ctx.Done() && resumes > 0 && busy < kLANBusyRetries &&
                            work->inbox->Refusal() == "busy";
    std::shared_ptr<Waiter> waiter;
    // Made before finish so that the wait can join waiting_ in the same locked step. It stays null
    // when the engine takes no more work, which is handled further down.
    if ((lost && resumes < kLANResumes) || retry_busy) waiter = newWaiter(ctx, device);
    // The slot is given back before the end is reported, so a send made
    // the moment it is heard is not turned away as busy.
    finish(device, session, transfer, work, waiter);
    if (!err) {
      // Verified counts may lag or not come at all, so the full total is reported here before the
      // receipt.
      host->ReportProgress(k, "", road::TransferProgress{total, total, 0, files});
      host->ReportReceipt(k, "sent", "remote_received", std::nullopt);
      return;
    }
    if (!lost && !retry_busy) {
      host->Report(k, "failed", *err);
      return;
    }
    // The first attempt and kLANResumes resumed ones may each be lost; the last of these losses
    // ends the job. Busy retries are counted separately.
    if (lost && resumes >= kLANResumes) {
      host->Report(k, "failed",
                   NewErr(kLanUnreachable, "the LAN Direct transfer was interrupted too many times").WithRetry(true));
      return;
    }
    if (!waiter) {
      host->Report(k, "failed", EngineStopped());
      return;
    }
    // The target waits for its device in "queued"; a pause for a busy
    // receiver stays "sending".
    if (lost) {
      host->Report(k, "queued", std::nullopt);
      sending = false;
      ++resumes;
    } else {
      ++busy;
    }
    // After a loss a session other than the lost one is required, and the search starts at once.
    // After "busy" the current session will do, but not before kLANBusyRetry has passed.
    auto next = awaitSession(ctx, *waiter, lost ? session : "", lost ? runtime::Duration::zero() : kLANBusyRetry);
    if (!next) {
      host->Report(k, "failed", next.error());
      return;
    }
    // The wait can be long, so the item, the policy and the free slots are all looked at again
    // before a new offer goes out.
    if (!host->ItemExists()) {
      host->Report(k, "failed", NewErr(kNotFound, "the item of the LAN Direct transfer was deleted"));
      return;
    }
    if (auto reason = ready(device, *next, false); !reason.empty()) {
      host->Report(k, "failed", LANReason(reason));
      return;
    }
    auto b = begin(ctx, device, *next, transfer, false);
    if (!b) {
      host->Report(k, "failed", LANReason("busy"));
      return;
    }
    // The new attempt gets its own context and inbox, so frames and the refusal word of the
    // previous one cannot be mistaken for its own.
    session = *next;
    tctx = b->first;
    work = b->second;
  }
}

// Returns null when the engine takes no new work. The operation taken here is given back by
// awaitSession, so a waiter once made has to go through it.
std::shared_ptr<LANCoordinator::Waiter> LANCoordinator::newWaiter(const Context& ctx, const std::string& peer) {
  // The wait holds an engine operation of its own, so the engine's stop
  // (which ends the send context) waits for it to give up.
  std::optional<Context> send = d_.start_work ? d_.start_work() : std::nullopt;
  if (!send) return nullptr;
  auto [wctx, cancel] = Context::WithCancel(*send);
  // The engine's context is kept beside the derived one, so that awaitSession can tell a stop of
  // the engine from a cancel of the operation.
  auto w = std::make_shared<Waiter>(peer, wctx, cancel, *send);
  w->reg = ctx.OnDone(cancel);
  w->inbox = std::make_shared<Inbox>();
  return w;
}

// Returns the id of a usable session, or the reason the wait ended. On every way out it removes
// the waiter from waiting_ and returns its engine operation.
Result<std::string> LANCoordinator::awaitSession(const Context& ctx, Waiter& w, const std::string& lost,
                                                 runtime::Duration pause) {
  const auto start = clock().Now();
  const auto not_before = start + pause;
  const auto deadline = start + d_.resume_wait;
  Result<std::string> out =
      Fail(NewErr(kLanUnreachable, "the device did not come back to resume the LAN Direct transfer").WithRetry(true));
  for (;;) {
    if (w.ctx.Done()) {
      // The engine's stop may end the operation's context with it; the
      // stop is the reason the user needs to hear.
      out = Fail(w.send.Done() ? EngineStopped() : ctx.Done() ? CtxErr(*ctx.Err()) : LANReason("user_cancelled"));
      break;
    }
    const auto now = clock().Now();
    if (now >= not_before) {
      auto info = d_.bridge->LANDirectSession(w.peer);
      // A session that is up but does not report itself capable is passed over, and the wait goes
      // on until the deadline.
      if (!info.session.empty() && info.session != lost && info.capable) {
        out = info.session;
        break;
      }
    }
    // Tested after the session lookup, so a device that is back exactly at the deadline is still
    // accepted.
    if (now >= deadline) break;
    // During the pause the next wake is its end; after that the sessions are asked again every
    // kLANResumeRecheck, so the wait does not depend on SessionUp being called.
    const auto wake = now < not_before ? not_before : std::min(deadline, now + kLANResumeRecheck);
    wire::LANControl unused;
    (void)w.inbox->Next(w.ctx, clock(), wake, false, &unused);
  }
  {
    base::MutexLock l(mu_);
    std::erase_if(waiting_, [&](const std::shared_ptr<Waiter>& x) { return x.get() == &w; });
  }
  w.cancel();
  if (d_.end_work) d_.end_work();
  return out;
}

// Makes one attempt: opens an endpoint, offers the catalogue, waits for the answer and serves. An
// empty result means the receiver reported the transfer complete. The endpoint and the secret last
// for this attempt alone.
std::optional<Error> LANCoordinator::sendLAN(const Context& ctx, const std::string& peer, const std::string& session,
                                             const std::string& transfer, const std::shared_ptr<Inbox>& inbox,
                                             const std::shared_ptr<const LANCatalog>& catalog,
                                             const std::function<void(int64_t)>& progress,
                                             const std::function<void()>& took) {
  auto ep = landirect::Endpoint::New(d_.endpoint_options ? d_.endpoint_options() : landirect::EndpointOptions{});
  if (!ep) return Unreachable();
  // Closes the endpoint on each of the returns below.
  struct Closer {
    landirect::Endpoint* e;
    ~Closer() { e->Close(); }
  } closer{ep->get()};
  landirect::Secret secret{};
  cryptoutil::RandomBytes(secret);
  const std::string token = landirect::EncodeLANSecret(secret);

  // The handler's callbacks run on the transport's request tasks.
  struct Reported {
    base::Mutex mu;
    // Starts below zero so that a first count of 0 is still reported; it also tells the activity
    // callback whether any count has come in yet.
    int64_t last GUARDED_BY(mu) = -1;
  };
  auto reported = std::make_shared<Reported>();
  landirect::Source src;
  src.entries = catalog->entries();
  src.open = [this, peer, session, inbox, catalog](const Context& c,
                                                   uint32_t id) -> Result<std::unique_ptr<landirect::ReadAtCloser>> {
    // Marked before the check, so each request to open a file renews the idle deadline. Asking
    // ready for every file stops a transfer midway once the policy or the session no longer allows
    // it.
    inbox->Mark();
    if (!ready(peer, session, false).empty()) return Fail(landirect::kErrPayloadUnavailable);
    return catalog->Open(c, id);
  };
  src.verify = [catalog](const Context& c, uint32_t id) { return catalog->Verify(c, id); };
  src.verified_progress = [this, peer, session, reported, progress](int64_t bytes) {
    base::MutexLock l(reported->mu);
    // Reported counts only rise: 100, 80, 150 is passed on as 100, 150. Calling progress under the
    // lock keeps concurrent request tasks from reporting out of order.
    if (bytes > reported->last && ready(peer, session, false).empty()) {
      reported->last = bytes;
      progress(bytes);
    }
  };
  src.activity = [inbox, reported, progress, took] {
    took();
    inbox->Mark();
    base::MutexLock l(reported->mu);
    // Repeats the last verified count, so the host hears of a send that is moving even while no
    // new count arrives.
    if (reported->last >= 0) progress(reported->last);
  };
  auto handler = landirect::NewHandler(transfer, token, std::move(src));
  if (!handler) return NewErr(kInvalidArgument, "LAN Direct manifest is invalid");

  auto offer = Msg("lan_offer");
  offer.root_name = catalog->root();
  offer.is_dir = catalog->is_dir();
  offer.file_count = catalog->files();
  offer.entry_count = static_cast<int64_t>(catalog->entries().size());
  offer.total_bytes = catalog->total();
  offer.chunk_size = landirect::kChunkSize;
  offer.small_file_threshold = landirect::kSmallFileMax;
  offer.sender_addrs = (*ep)->Addrs();
  offer.sender_cert_fp = (*ep)->Fingerprint();
  // The token reaches the receiver in this message, over the session; the receiver hands it back
  // on the endpoint connection, where the handler was built with the same value.
  offer.session_token = token;
  offer.expires_at_ms =
      clock().NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kLANOfferLifetime).count();
  if (!control(ctx, peer, session, transfer, offer)) return Unreachable();
  auto answer = waitAnswer(ctx, *inbox);
  if (!answer) return answer.error();
  return serveLAN(ctx, peer, session, transfer, inbox, **ep, token, *answer, handler->get());
}

Result<wire::LANControl> LANCoordinator::waitAnswer(const Context& ctx, Inbox& inbox) {
  // Fixed once for the whole wait, so unrelated frames do not extend it.
  const auto until = clock().Now() + kLANAnswerWait;
  for (;;) {
    wire::LANControl m;
    switch (inbox.Next(ctx, clock(), until, false, &m)) {
      case Inbox::Event::kFrame:
        // "lan_complete" is a valid answer as well: the receiver had already committed this
        // transfer, and serveLAN then returns without serving.
        if (m.t == "lan_complete" || (m.t == "lan_accept" && m.accept)) return m;
        if (m.t == "lan_accept") inbox.Refused(m.reason);
        if (m.t == "lan_accept" || m.t == "lan_cancel") return Fail(LANReason(m.reason));
        break;
      case Inbox::Event::kDone:
        return Fail(CtxErr(*ctx.Err()));
      case Inbox::Event::kTimer:
        return Fail(Unreachable());
      // The end of serving is not watched here, and activity has no meaning before the answer;
      // both just go back to waiting.
      case Inbox::Event::kServed:
      case Inbox::Event::kActivity:
        break;
    }
  }
}

// Serves until the receiver says how the transfer ended. The end of a serving task is not that
// end: success comes only from "lan_complete", whatever the transport returned.
std::optional<Error> LANCoordinator::serveLAN(const Context& ctx, const std::string& peer, const std::string& session,
                                              const std::string& transfer, const std::shared_ptr<Inbox>& inbox,
                                              landirect::Endpoint& ep, const std::string& token,
                                              const wire::LANControl& answer, landirect::Handler* handler) {
  if (answer.t == "lan_complete") return std::nullopt;
  LANServer server(inbox);
  auto direct = [&] {
    server.Start(
        ctx,
        [&ep, pin = answer.receiver_cert_fp, transfer, token, handler](const Context& c) {
          (void)landirect::Serve(ep, c, pin, transfer, token, handler);
        },
        [inbox] { inbox->Served(); });
  };
  direct();
  // Pushed back by activity on the handler, not by frames, so a receiver that sends messages but
  // fetches nothing still runs into the limit.
  auto until = clock().Now() + d_.serve_idle;
  int reverse = 0;
  bool restarted = false;
  for (;;) {
    wire::LANControl m;
    switch (inbox->Next(ctx, clock(), until, true, &m)) {
      case Inbox::Event::kFrame:
        if (m.t == "lan_complete") return std::nullopt;
        if (m.t == "lan_cancel") return LANReason(m.reason);
        // The receiver could not connect, so this side dials it instead. The direct server has to
        // be stopped first, as a LANServer runs one task. Requests beyond kLANReverseServes are
        // ignored and leave the decision to the idle limit.
        if (m.t == "lan_dial_fallback" && reverse < kLANReverseServes) {
          server.Close();
          inbox->ClearServed();
          server.Start(
              ctx,
              [&ep, addrs = answer.receiver_addrs, pin = answer.receiver_cert_fp, transfer, token,
               handler](const Context& c) {
                (void)landirect::ReverseServe(ep, c, addrs, pin, transfer, token, handler);
              },
              [inbox] { inbox->Served(); });
          ++reverse;
        }
        break;
      case Inbox::Event::kServed:
        // Direct serving that ends early is started again once. After a switch to reverse serving
        // there is no restart here; the receiver asks with another "lan_dial_fallback" if it needs
        // one.
        if (!restarted && reverse == 0) {
          server.Close();
          inbox->ClearServed();
          direct();
          restarted = true;
        }
        break;
      case Inbox::Event::kActivity:
        until = clock().Now() + d_.serve_idle;
        break;
      case Inbox::Event::kTimer:
        (void)control(ctx, peer, session, transfer, Cancel("lan_unreachable"));
        return Unreachable();
      // The transfer's context is over and a send bound to it would end at once, so this notice
      // goes out on a background context, unlike the one for the idle limit.
      case Inbox::Event::kDone:
        (void)control(Context::BackgroundWithClock(clock()), peer, session, transfer, Cancel("user_cancelled"));
        return CtxErr(*ctx.Err());
    }
  }
}

// Returns the last message for the sender, which Handle sends after giving the slot back, or
// nothing when even the acceptance could not be sent. All refusals are settled before the
// acceptance, so no file data moves for an offer that is turned down.
std::optional<wire::LANControl> LANCoordinator::receiveLAN(const Context& ctx, const std::string& peer,
                                                           const std::string& session, const std::string& transfer,
                                                           const wire::LANControl& offer,
                                                           const runtime::CancelFunc& cancel) {
  // The destination.
  if (auto reason = ready(peer, session, true); !reason.empty()) {
    return RefusalMsg(reason == "lan_unreachable" ? "rejected" : reason);
  }
  if (!d_.destination) {
    return RefusalMsg("unsupported");
  }
  auto where = d_.destination();
  if (!where || !where->adopt || where->directory.empty() || where->directory[0] != '/') {
    return RefusalMsg("rejected");
  }
  landirect::Destination dest;
  dest.peer_id = peer;
  dest.directory = where->directory;
  dest.state_dir = d_.state_dir;
  dest.identity = where->identity;
  dest.total_bytes = offer.total_bytes;
  dest.file_count = offer.file_count;
  dest.entry_count = offer.entry_count;
  // Asked again at publishing time, because the policy, the session or the folder may have changed
  // during the download. A folder deleted and recreated under the same path has another inode and
  // is refused; without a recorded identity only the first check applies.
  dest.before_publish = [this, peer, session, dir = where->directory, id = where->identity]() -> Status {
    if (auto reason = ready(peer, session, true); !reason.empty()) return Fail(LANReason(reason));
    if (!id) return Ok();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_dev != id->dev || st.st_ino != id->ino) {
      return Fail(landirect::kErrPayloadUnavailable);
    }
    return Ok();
  };
  if (auto st = landirect::CheckDestination(dest, clock()); !st) {
    return RefusalMsg(st.error().Is(landirect::kErrInsufficientDiskSpace) ? "disk_full" : "rejected");
  }
  // A transfer committed before is only confirmed.
  if (d_.committed_before) {
    // Three outcomes: an error refuses the offer, true confirms it without another download, false
    // goes on. The true case arises when the connection broke after the commit but before the
    // sender heard of it, and the sender offered the same id again.
    auto seen = d_.committed_before(peer, transfer);
    if (!seen) {
      return RefusalMsg("rejected");
    }
    if (*seen) return Complete();
  }
  auto ep = landirect::Endpoint::New(d_.endpoint_options ? d_.endpoint_options() : landirect::EndpointOptions{});
  if (!ep) {
    return RefusalMsg("unsupported");
  }
  struct Closer {
    landirect::Endpoint* e;
    ~Closer() { e->Close(); }
  } closer{ep->get()};
  auto accept = Msg("lan_accept");
  accept.accept = true;
  accept.receiver_addrs = (*ep)->Addrs();
  accept.receiver_cert_fp = (*ep)->Fingerprint();
  if (!control(ctx, peer, session, transfer, accept)) return std::nullopt;

  std::string op;
  if (d_.operations) {
    ReceiveOperation init;
    init.backend_id = d_.backend_id;
    init.peer_id = peer;
    init.state = "receiving";
    init.content_kind = offer.is_dir ? "directory" : "files";
    init.file_count = static_cast<int>(offer.file_count);
    init.transport_route = std::string(kRouteLANDirect);
    init.progress = {0, offer.total_bytes, 0, static_cast<int>(offer.file_count)};
    // The operation gets this receive's cancel function, so cancelling it from there ends the pull
    // through ctx.
    op = d_.operations->StartOp(cancel, init);
  }
  // A failed commit is reported as what it is, not as a cancellation.
  std::optional<Error> failure;
  const std::string reason = pullLAN(ctx, peer, session, transfer, offer, **ep, dest, *where, op, &failure);
  if (!reason.empty()) {
    // `failure` is set when the commit itself failed and then keeps its exact error; for the other
    // reasons the error is derived from the word.
    if (d_.operations) d_.operations->Finish(op, "failed", failure ? *failure : LANReason(reason));
    return Cancel(reason);
  }
  if (d_.operations) d_.operations->Finish(op, "committed", std::nullopt);
  return Complete();
}

// Downloads the offered files, then hands them to the commit. Returns an empty string on success
// and otherwise the reason word for the sender; `failure` is filled only by a failed commit.
std::string LANCoordinator::pullLAN(const Context& ctx, const std::string& peer, const std::string& session,
                                    const std::string& transfer, const wire::LANControl& offer,
                                    landirect::Endpoint& ep, const landirect::Destination& dest,
                                    const LANReceiveDestination& where, const std::string& op,
                                    std::optional<Error>* failure) {
  bool reverse = false;
  Result<std::vector<landirect::ReceivedRoot>> got = Fail(landirect::kErrPayloadUnavailable);
  auto notify = [this, op](int64_t bytes) {
    if (d_.operations) d_.operations->Progress(op, bytes, 0);
  };
  // Only kErrPayloadUnavailable from Pull is worth another connection. A failed connection, a
  // changed source or a full disk ends the loop at once.
  for (int attempt = 0; attempt < kLANPullAttempts; ++attempt) {
    Result<std::unique_ptr<landirect::Client>> client = Fail(landirect::kErrConnectionUnavailable);
    if (!reverse) {
      client = landirect::Dial(ep, ctx, offer.sender_addrs, offer.sender_cert_fp);
    }
    if (reverse || (!client && !ctx.Done())) {
      // Has to go out before the accept below, since it is what makes the sender dial this device.
      // Once `reverse` is set, later attempts skip the direct dial and send this request again for
      // each new connection.
      if (auto st = control(ctx, peer, session, transfer, Msg("lan_dial_fallback")); !st) {
        got = Fail(st.error());
        break;
      }
      reverse = true;
      client = landirect::AcceptReverseClient(ep, ctx, offer.sender_cert_fp, transfer, offer.session_token);
    }
    if (!client) {
      got = Fail(client.error());
      break;
    }
    got = landirect::Pull(ctx, client->get(), transfer, offer.session_token, notify, dest);
    (*client)->Close();
    if (got || ctx.Done() || !got.error().Is(landirect::kErrPayloadUnavailable)) break;
  }
  if (ctx.Done()) return "user_cancelled";
  if (!got) {
    if (got.error().Is(landirect::kErrSourceChanged)) return "source_changed";
    if (got.error().Is(landirect::kErrInsufficientDiskSpace)) return "disk_full";
    return "lan_unreachable";
  }
  Status committed = d_.commit ? d_.commit(ctx, peer, session, transfer, where, *got)
                               : Status(Fail(NewErr(kUnavailable, "LAN Direct receive could not retain the completed file")));
  // From here on the files are already in the destination folder but the commit was refused, so
  // they have to be taken out again.
  if (committed) return "";
  *failure = AsError(committed.error());
  // Nothing of a transfer that did not reach history stays in the
  // destination: the roots were published under names of our own.
  for (const auto& r : *got) {
    std::error_code ec;
    const std::filesystem::path p(r.path);
    // Removes a root only when it lies directly in the destination folder, so a path pointing
    // anywhere else is left alone. The error code keeps a failed removal from throwing, and the
    // remaining roots are still tried.
    if (p.parent_path() == std::filesystem::path(dest.directory)) std::filesystem::remove_all(p, ec);
  }
  return ctx.Done() ? "user_cancelled" : CommitReason(AsError(committed.error()));
}

}  // namespace kivo::engine::peer
