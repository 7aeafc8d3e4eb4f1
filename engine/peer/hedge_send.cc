/*
 * Runs one clip's direct copy and, if needed, its relay copy on two threads, while the calling
 * thread decides the outcome in a single event loop. Handle passes control messages from other
 * threads into the send's inbox and keeps the time of the last progress. The copies report through
 * one-slot queues, and inbox and queues share one wake signal. Once the loop has an end state, Run
 * publishes it to the relay thread, which then decides whether to withdraw its copy, and joins
 * both threads before it unregisters the send.
 */
#include "engine/peer/hedge_send.h"

#include <algorithm>
#include <thread>

#include "engine/peer/send_job.h"
#include "internal/base/thread_name.h"
#include "plugin/hedge_context.h"

namespace kivo::engine::peer {

// A second send under the same key takes over the table slot; the earlier one keeps its progress
// record until its own Unregister. Records are keyed by address, so the caller must hold the
// returned pointer until then.
std::shared_ptr<HedgeSends::Send> HedgeSends::Register(const std::string& peer, const std::string& id, Send s) {
  auto p = std::make_shared<Send>(std::move(s));
  base::MutexLock l(mu_);
  sends_[{peer, id}] = p;
  progress_[p.get()] = {};
  return p;
}

void HedgeSends::Unregister(const std::string& peer, const std::string& id, const std::shared_ptr<Send>& s) {
  base::MutexLock l(mu_);
  auto it = sends_.find({peer, id});
  if (it != sends_.end() && it->second == s) sends_.erase(it);
  progress_.erase(s.get());
}

void HedgeSends::Handle(const std::string& peer, const std::string& conn, const wire::HedgeControl& m,
                        runtime::TimePoint now) {
  std::shared_ptr<Send> s;
  {
    base::MutexLock l(mu_);
    auto it = sends_.find({peer, m.id});
    if (it == sends_.end()) return;
    s = it->second;
    if (m.state == "progress") {
      Progress& p = progress_[s.get()];
      // Progress counts only on the send's own connection and only when it grows within the size:
      // with size 1000 and 400 recorded, 400 and 1001 are dropped and 700 is taken. A text has an
      // empty progress_conn, so all its progress is dropped.
      if (s->progress_conn.empty() || conn != s->progress_conn || m.consumed <= p.consumed ||
          m.consumed > s->progress_size) {
        return;
      }
      p.consumed = m.consumed;
      p.at = now;
    } else if (m.view != s->view) {
      return;
    }
  }
  // A full inbox drops the message.
  s->inbox->Push(HedgeFrame{conn, m});
}

std::optional<runtime::TimePoint> HedgeSends::ProgressAt(const std::shared_ptr<Send>& s) {
  base::MutexLock l(mu_);
  auto it = progress_.find(s.get());
  return it == progress_.end() ? std::nullopt : it->second.at;
}

namespace {

using relaysend::AckQueue;
using relaysend::SendOutcome;

bool IsSuperseded(const runtime::Context& c) {
  auto cause = c.Cause();
  return c.Done() && cause && cause->Is(kPeerSendSuperseded);
}

// Everything from followed_ down belongs to the thread in Run. The copy threads reach it only
// through the queues, the two atomics and withdraw_ under its mutex.
class Hedge {
 public:
  Hedge(const runtime::Context& job_ctx, HedgePort& port, HedgeSends& sends, HedgeArgs a)
      : job_(job_ctx), p_(port), sends_(sends), a_(std::move(a)),
        clock_(p_.clock != nullptr ? *p_.clock : runtime::SystemClock()) {}

  HedgeEnd Run() {
    a_.plan.clip.hedged = true;
    wire::Clip header = a_.plan.clip;
    // The view is taken from a copy without the trace header, so tracing has no effect on it; the
    // plan's clip keeps the header.
    header.traceparent.clear();
    view_ = header.HedgeView();
    HedgeSends::Send s;
    s.view = view_;
    if (a_.png) {
      s.progress_conn = a_.own.conn;
      s.progress_size = a_.size;
    }
    // Registering comes before the direct copy starts, so an early control message finds its send.
    reg_ = sends_.Register(a_.own.peer_id, a_.wire_id, std::move(s));
    reg_->inbox->Listen(sig_);
    const runtime::TimePoint start = clock_.Now();
    std::tie(wctx_, wcancel_) = runtime::Context::WithTimeout(job_, kHedgeWindow, &clock_);
    // The relay copy must finish by 11 seconds after the start, which leaves the last second of
    // the window for the outcome.
    cutoff_ = start + kHedgeWindow - kHedgeRelayCutoff;
    auto window_reg = wctx_.OnDone([sig = sig_] { sig->Post(); });
    if (p_.log_route) p_.log_route("p2p", "small_payload");
    direct_q_->Listen(sig_);
    relay_q_->Listen(sig_);
    // The direct copy's context names the hedge, so the session marks its
    // header hedged and the receiver claims the hedge for it.
    direct_ = std::thread([this] { base::NameThread("hedge-direct"); direct_q_->Push(p_.direct(plugin::WithHedge(wctx_, view_))); });

    followed_ = a_.own;
    stall_at_ = start + kHedgeStall;
    next_tick_ = start + kHedgeTick;
    loop();

    // Both flags must be set before EndSession, because the relay thread reads them as soon as its
    // wait ends.
    superseded_end_.store(end_.superseded);
    relay_reported_.store(end_.route == "relay");
    wcancel_();
    hedge_over_->EndSession();
    if (direct_.joinable()) direct_.join();
    if (relay_.joinable()) relay_.join();
    sends_.Unregister(a_.own.peer_id, a_.wire_id, reg_);
    return end_;
  }

 private:
  void finish(std::string state, std::string stage, std::string route, std::optional<Error> err = std::nullopt) {
    end_ = HedgeEnd{std::move(state), std::move(stage), std::move(route), std::move(err), false};
    // Only a failed end counts as superseded; a hedge that still got its receipt stays sent or
    // discarded.
    if (end_.state == "failed" && IsSuperseded(job_)) end_.superseded = true;
    done_ = true;
  }
  Error windowErr() const { return CtxErr(wctx_.Err().value_or(Error::Of(runtime::kCanceled))); }

  void startRelay(std::string_view reason) {
    // At most one relay copy is ever started. A call that comes too late does nothing, and the
    // loop goes on until the window ends.
    if (relay_started_ || wctx_.Done() || clock_.Now() >= cutoff_) return;
    relay_started_ = true;
    if (p_.log_route) p_.log_route("relay", reason);
    auto [rctx, rcancel] = runtime::Context::WithDeadline(wctx_, cutoff_, &clock_);
    relaysend::RelayPlan plan = a_.plan;
    plan.reservation_cleanup = [this](std::function<void()> withdraw) {
      base::MutexLock l(withdraw_mu_);
      withdraw_ = std::move(withdraw);
    };
    relay_ = std::thread([this, rctx = rctx, rcancel = rcancel, plan = std::move(plan)]() mutable {
      base::NameThread("hedge-relay");
      SendOutcome out = p_.relay(rctx, std::move(plan));
      rcancel();
      const bool ok = !out.error && out.stage == relaysend::kStageRelayStored;
      relay_q_->Push(out);
      (void)hedge_over_->Wait(runtime::Context::Background(), clock_, std::chrono::hours(24));
      const bool superseded = superseded_end_.load();
      // Whether the relay copy is still wanted is known only now. Normally it stays only if it was
      // stored and the hedge ended on the relay route, so a copy stored before a "p2p" receipt is
      // withdrawn. After a superseded end it is withdrawn only if it failed and relay_complete is
      // not set.
      const bool withdraw =
          (!superseded && (!ok || !relay_reported_.load())) || (superseded && !ok && !out.relay_complete);
      std::function<void()> w;
      {
        base::MutexLock l(withdraw_mu_);
        w = withdraw_;
      }
      if (withdraw && w) w();
    });
  }

  void frame(const HedgeFrame& f) {
    if (f.conn != followed_.conn || wctx_.Done() || !p_.hedge_authorized(followed_)) return;
    const wire::HedgeControl& m = f.msg;
    // Only logs here; Handle has already recorded the time that moves the stall deadline.
    if (m.state == "progress") {
      if (p_.log_first_progress) p_.log_first_progress("p2p", "receiver_bytes");
      return;
    }
    const bool notice = m.nonce.empty();
    // Without a nonce this is an unasked notice, taken only while the hedge still follows its own
    // session. An answer must carry the nonce of the latest query, which is then used up, so a
    // repeat is ignored.
    if (notice) {
      if (!(followed_ == a_.own)) return;
    } else {
      if (m.nonce != nonce_) return;
      nonce_.clear();
    }
    if (m.state == "committed") {
      // A notice names the relay route; a query's answer does not tell which copy was committed,
      // so the route stays empty.
      finish("sent", "remote_received", notice ? "relay" : "");
    } else if (m.state == "discarded") {
      finish("discarded", "remote_discarded", "");
    }
  }

  void directResult(const std::pair<std::string, std::optional<Error>>& r) {
    direct_finished_ = true;
    const bool superseded = IsSuperseded(job_);
    const auto& [stage, err] = r;
    // A receipt is accepted after the window closed only if the job was superseded, as windowEnd
    // settles that case.
    if (!err && (!wctx_.Done() || superseded) && p_.hedge_authorized(a_.own)) {
      if (stage == "remote_received") return finish("sent", "remote_received", "p2p");
      if (stage == "remote_discarded") return finish("discarded", "remote_discarded", "p2p");
    }
    if (superseded) return;
    if (err && !p_.recoverable(*err)) {
      // A relay copy already under way may have been committed by the
      // receiver: it decides, and the queries find out.
      if (relay_started_ && !(relay_finished_ && !relay_ok_)) {
        direct_err_ = err;
        return;
      }
      return finish("failed", "", "", err);
    }
    startRelay("p2p_failed");
  }

  // A stored relay copy does not end the hedge, since the receiver may still report what it did
  // with it. A failed one ends it only when the direct copy has already failed for good.
  void relayResult(const SendOutcome& o) {
    relay_finished_ = true;
    relay_ok_ = !o.error && o.stage == relaysend::kStageRelayStored;
    if (!relay_ok_ && direct_err_) finish("failed", "", "", direct_err_);
  }

  void tick(runtime::TimePoint now) {
    if (!p_.delivery_authorized()) {
      return finish("failed", "", "", NewErr(kPermissionDenied, "peer binding no longer allows this transfer"));
    }
    if (!p_.hedge_authorized(followed_)) {
      if (auto other = p_.survivor(followed_); other && p_.hedge_authorized(*other)) {
        followed_ = *other;
        // The surviving session is asked on this same tick, and an answer to the old query no
        // longer matches. The query count and interval carry over.
        next_query_.reset();
        nonce_.clear();
      }
    }
    if (queries_ < kHedgeMaxQueries && (direct_finished_ || !(followed_ == a_.own)) &&
        (!next_query_ || now >= *next_query_) && p_.hedge_authorized(followed_) && !wctx_.Done()) {
      wire::HedgeControl q;
      q.id = a_.wire_id;
      q.view = view_;
      q.nonce = p_.nonce();
      q.state = "query";
      // A query that could not be queued is not counted and is tried again on the next tick.
      // Successful ones fall about 0, 0.2, 0.6, 1.4, 3 and 5 seconds after the first.
      if (p_.send_control(followed_, q)) {
        nonce_ = q.nonce;
        next_query_ = now + interval_;
        ++queries_;
        interval_ = std::min(interval_ * 2, kHedgeQueryMax);
      }
    }
  }

  void windowEnd() {
    if (IsSuperseded(job_)) {
      if (!direct_finished_) {
        // The window's context is already done, so the wait uses the background context; the
        // copy's own context has ended, and its last result may still be a receipt.
        auto [w, r] = direct_q_->Wait(runtime::Context::Background(), clock_, std::chrono::hours(24));
        direct_finished_ = true;
        if (r && !r->second && p_.hedge_authorized(a_.own)) {
          if (r->first == "remote_received") return finish("sent", "remote_received", "p2p");
          if (r->first == "remote_discarded") return finish("discarded", "remote_discarded", "p2p");
        }
      }
      if (relay_started_ && !relay_finished_) {
        auto [w, r] = relay_q_->Wait(runtime::Context::Background(), clock_, std::chrono::hours(24));
        if (r) relayResult(*r);
      }
      if (relay_ok_ && p_.delivery_authorized()) return finish("sent", "relay_stored", "relay");
      return finish("failed", "", "", windowErr());
    }
    if (relay_started_ && !relay_finished_) {
      // Takes a result that is already queued but waits for none.
      if (auto r = relay_q_->TryPop()) relayResult(*r);
      if (done_) return;
    }
    // The receiver never confirmed, but the copy is in the mailbox, so the send ends as stored,
    // not failed.
    if (relay_started_ && relay_ok_ && !job_.Done() && p_.delivery_authorized()) {
      return finish("sent", "relay_stored", "relay");
    }
    finish("failed", "", "", direct_err_ ? *direct_err_ : windowErr());
  }

  // Handles one event per pass and starts over, so control messages and copy results already
  // queued are used before the window's end or a timer is looked at.
  void loop() {
    while (!done_) {
      if (auto f = reg_->inbox->TryPop()) {
        frame(*f);
        continue;
      }
      if (!direct_finished_) {
        if (auto r = direct_q_->TryPop()) {
          directResult(*r);
          continue;
        }
      }
      if (relay_started_ && !relay_finished_) {
        if (auto r = relay_q_->TryPop()) {
          relayResult(*r);
          continue;
        }
      }
      if (wctx_.Done()) {
        windowEnd();
        return;
      }
      const runtime::TimePoint now = clock_.Now();
      // Progress moves the deadline lazily: with the start at 0 and progress at 300 ms, the check
      // at 450 ms sets it to 750 ms, and the relay starts then if nothing newer came.
      if (stall_at_ && now >= *stall_at_) {
        stall_at_.reset();
        if (!relay_started_) {
          auto at = sends_.ProgressAt(reg_);
          if (!at || now >= *at + kHedgeStall) {
            startRelay("progress_stall");
          } else {
            stall_at_ = *at + kHedgeStall;
          }
        }
        continue;
      }
      if (now >= next_tick_) {
        next_tick_ = now + kHedgeTick;
        tick(now);
        continue;
      }
      runtime::TimePoint wake = next_tick_;
      if (stall_at_) wake = std::min(wake, *stall_at_);
      // A push to the inbox or a result queue ends the wait early; otherwise the next tick or
      // stall check does.
      sig_->Wait({&wctx_}, clock_, wake);
    }
  }

  const runtime::Context job_;
  HedgePort& p_;
  HedgeSends& sends_;
  HedgeArgs a_;
  runtime::Clock& clock_;
  std::string view_;
  std::shared_ptr<HedgeSends::Send> reg_;
  std::shared_ptr<runtime::Wake> sig_ = std::make_shared<runtime::Wake>();
  runtime::Context wctx_ = runtime::Context::Background();
  runtime::CancelFunc wcancel_;
  runtime::TimePoint cutoff_{};
  std::shared_ptr<AckQueue<std::pair<std::string, std::optional<Error>>>> direct_q_ =
      std::make_shared<AckQueue<std::pair<std::string, std::optional<Error>>>>(1);
  std::shared_ptr<AckQueue<SendOutcome>> relay_q_ = std::make_shared<AckQueue<SendOutcome>>(1);
  std::shared_ptr<AckQueue<char>> hedge_over_ = std::make_shared<AckQueue<char>>();
  std::thread direct_, relay_;
  base::Mutex withdraw_mu_;
  std::function<void()> withdraw_ GUARDED_BY(withdraw_mu_);
  std::atomic<bool> superseded_end_{false}, relay_reported_{false};

  HedgeSession followed_;
  std::string nonce_;
  std::optional<runtime::TimePoint> next_query_;
  runtime::Duration interval_ = kHedgeFirstQuery;
  int queries_ = 0;
  std::optional<runtime::TimePoint> stall_at_;
  runtime::TimePoint next_tick_{};
  bool direct_finished_ = false, relay_started_ = false, relay_finished_ = false, relay_ok_ = false;
  std::optional<Error> direct_err_;
  bool done_ = false;
  HedgeEnd end_;
};

}  // namespace

// Blocks until both copy threads have ended. The port and the table are held by reference and must
// outlive the call.
HedgeEnd RunHedge(const runtime::Context& job_ctx, HedgePort& port, HedgeSends& sends, HedgeArgs a) {
  return Hedge(job_ctx, port, sends, std::move(a)).Run();
}

}  // namespace kivo::engine::peer
