/*
 * Carries out a copy or a paste as a chain of short UI-thread steps around one worker thread.
 * Start launches the thread, which writes the clipboard and posts the result to HandleApplied. For
 * a paste, that step hides the panel, activates the target and lets Await poll until it fires the
 * signal the thread is waiting on. The thread then checks the clipboard and posts to Type, which
 * sends the keystroke. Finish closes the action, while Invalidate drops it. The steps are tied
 * together by the generation number: one that wakes with an old number returns without touching
 * the newer state.
 */
#include "app/desktop/internal/quickpanel/controller.h"

#include "internal/clipboardintegration/tracked.h"

namespace kivo::quickpanel {
namespace {

constexpr auto kActionTimeout = std::chrono::seconds(10);
// Covers preparation and write together. The write is also held to kApplyTimeout, so a preparation
// of 60 s leaves it 5 s, not 10.
constexpr auto kPreparedActionTimeout = std::chrono::seconds(65);
constexpr auto kApplyTimeout = std::chrono::seconds(10);
// The focus comes back through the window manager, which on a loaded
// machine (the panel, the target and the manager all waiting for the CPU)
// takes well over a second; the paste goes as soon as the target has the
// keyboard, and only a focus that never returns is given up on.
constexpr auto kReadyWindow = std::chrono::seconds(5);
// A key still held once the target has the keyboard is the user's: a
// paste that waited for its release would land seconds after the choice,
// into whatever the user did meanwhile. After this long nothing is typed.
constexpr auto kHeldKeyWindow = std::chrono::seconds(1);
constexpr auto kReadyPoll = std::chrono::milliseconds(20);
constexpr auto kKeepOpenDelay = std::chrono::milliseconds(150);

// The order of the tests decides: without `paste` the other flags don't count, and `plain` wins
// over `keep_open`, so a plain paste that keeps the panel open is reported as "plain_paste".
std::string KindOf(bool plain, bool paste, bool keep_open) {
  if (!paste) return "copy";
  if (plain) return "plain_paste";
  if (keep_open) return "paste_keep_open";
  return "paste";
}

// (result, reason) of an outcome.
std::pair<std::string, std::string> Outcome(const std::string& kind, const std::optional<Error>& err) {
  // A paste is only "dispatched": the keystroke was sent, but nothing here learns whether the
  // target acted on it.
  if (!err) return {kind == "copy" ? "succeeded" : "dispatched", "none"};
  if (err->Is(runtime::kCanceled)) return {"cancelled", "none"};
  if (err->Is(runtime::kDeadlineExceeded)) return {"failed", "timeout"};
  if (err->Is(kErrBusy)) return {"failed", "busy"};
  return {"failed", FailureCode(err)};
}

std::optional<Error> ErrOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

}  // namespace

// `clock_` is bound from `options_`, not from the moved-from parameter, so `options_` must stay
// declared before `clock_` in the class.
Controller::Controller(Options options)
    : options_(std::move(options)), clock_(options_.Clock ? *options_.Clock : runtime::SystemClock()) {}

// The order matters. Clearing the flag first turns steps already queued into no-ops, and
// cancelling releases a thread waiting for the target, which the join would otherwise wait on
// forever. The completion callback is not called.
Controller::~Controller() {
  *alive_ = false;
  if (cancel_) cancel_();
  if (timer_) timer_->Stop();
  for (Task& t : tasks_) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void Controller::Post(std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  options_.Dispatch([alive, fn = std::move(fn)] {
    auto a = alive.lock();
    if (a && *a) fn();
  });
}

// Stopping the timer can't recall a step it has already posted, so `fn` must check the generation
// itself, as the callers' functions do.
void Controller::After(runtime::Duration d, std::function<void()> fn) {
  // One step waits at a time: a timer still armed belongs to an action
  // that is over.
  if (timer_) timer_->Stop();
  std::weak_ptr<bool> alive = alive_;
  // Copied so that the timer callback, which may run off the UI thread, reads no member of the
  // controller.
  auto dispatch = options_.Dispatch;
  timer_ = clock_.AfterFunc(d, [alive, dispatch, fn = std::move(fn)] {
    if (alive.expired()) return;
    dispatch([alive, fn] {
      // Checked again here because the controller may be destroyed between the post and its turn
      // on the UI thread.
      auto a = alive.lock();
      if (a && *a) fn();
    });
  });
}

// Start calls this so that ended threads don't pile up over a long session. A thread still running
// is skipped, so the UI thread doesn't wait for it.
void Controller::ReapTasks() {
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
}

void Controller::Open() {
  // Both values are read before Invalidate, which resets `sent_`; read later, a sent paste's
  // message would pass for a failure and be kept.
  std::string remembered_message = message_;
  bool remembered_sent = sent_;
  Invalidate();
  target_ = {};
  target_name_.clear();
  message_.clear();
  // A failure message survives a reopen; a success message does not.
  if (!remembered_sent && remembered_message != kMsgCopied) message_ = remembered_message;
  can_paste_ = false;
  started_ = false;
  auto t = options_.Platform->Capture();
  // The error is kept beyond this call so that a later paste can be refused with the real cause.
  // It also replaces a message carried over from the previous session. A target with ID 0 counts
  // as no target.
  capture_err_.reset();
  if (!t) capture_err_ = t.error();
  else if (t->ID == 0) capture_err_ = Error::Of(kErrTarget);
  if (capture_err_) {
    message_ = StatusMessage(capture_err_);
  } else {
    target_ = *t;
    target_name_ = t->Name;
    can_paste_ = true;
  }
  if (options_.Changed) options_.Changed();
}

// Leaves `message_` alone and doesn't call Changed; both are up to the caller. With no action in
// flight it emits no telemetry.
void Controller::Invalidate() {
  ++generation_;
  if (auto c = std::exchange(cancel_, nullptr)) c();
  target_ready_.reset();
  if (active_ && !active_->done) FinishTelemetry(Error::Of(runtime::kCanceled));
  on_complete_ = nullptr;
  busy_ = false;
  sent_ = false;
}

Status Controller::Start(const std::string& id, bool plain, bool paste, bool keep_open, bool local_only,
                         std::function<void(bool)> on_complete) {
  std::string kind = KindOf(plain, paste, keep_open);
  // A refusal here leaves the running action's state, message and generation untouched; only a
  // result sample is emitted.
  if (busy_) {
    Error busy = Error::Of(kErrBusy);
    EmitResult(kind, busy);
    return Fail(busy);
  }
  if (id.empty()) {
    Error e = Error::Of(kErrTarget);
    EmitResult(kind, e);
    return Fail(e);
  }
  sent_ = false;
  message_.clear();
  if (paste) {
    std::optional<Error> err;
    // The target is checked again because it may have changed or gone since Open captured it.
    if (can_paste_) err = ErrOf(options_.Platform->Check(target_));
    else err = capture_err_ ? *capture_err_ : Error::Of(kErrTarget);
    if (err) {
      message_ = StatusMessage(err);
      EmitResult(kind, err);
      return Fail(*err);
    }
  }
  uint64_t generation = ++generation_;
  PastePreparer* preparer = paste ? As<PastePreparer>(options_.Platform) : nullptr;
  // The thread's life ends with the action (its finish, an invalidation,
  // the controller); the write's budget is shorter than that: the wait for
  // the target that follows has its own bound.
  auto [life, end_life] = runtime::Context::WithCancel(options_.Context);
  auto [ctx, cancel] = runtime::Context::WithTimeout(
      life, preparer ? runtime::Duration(kPreparedActionTimeout) : runtime::Duration(kActionTimeout));
  // Ends both contexts: `ctx` bounds the write, `life` the wait for the target. If a write takes 9
  // s and the focus 3 s more, `ctx` has expired at 10 s, yet the thread is still waiting at 12 s
  // because it waits on `life`.
  cancel_ = [cancel, end_life] {
    cancel();
    end_life();
  };
  // Null for a copy, whose thread ends after the write. The thread holds its own reference, so
  // resetting the member doesn't destroy a signal being waited on.
  auto target_ready = paste ? std::make_shared<runtime::Signal>() : nullptr;
  target_ready_ = target_ready;
  active_ = std::make_shared<ActionTelemetry>(ActionTelemetry{kind, clock_.Now(), std::nullopt, false});
  on_complete_ = std::move(on_complete);
  // Set before Changed and before the thread exists, so a listener already sees the action as
  // busy.
  busy_ = true;
  started_ = true;
  if (options_.Changed) options_.Changed();

  ReapTasks();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<bool> alive = alive_;
  auto dispatch = options_.Dispatch;
  ClipboardApplier* applier = options_.Clipboard;
  api::Client* client = options_.Client;
  runtime::Clock* clock = &clock_;
  auto emit = options_.Telemetry;
  std::thread th([=, this, ctx = ctx, life = life] {
    auto duration = [&](const std::string& stage, runtime::TimePoint from, const std::optional<Error>& err) {
      if (!emit) return;
      auto [result, reason] = Outcome(kind, err);
      observability::QuickPanelSample s;
      s.event = "action_duration";
      s.stage = stage;
      s.kind = kind;
      s.result = result;
      s.reason = reason;
      s.duration_seconds = std::chrono::duration<double>(clock->Now() - from).count();
      emit(s);
    };
    // Starts as a failure, to be replaced by whichever branch runs below.
    Result<std::string> fp = Fail(Error::Of(kErrTarget));
    bool failed = false;
    if (preparer) {
      auto from = clock->Now();
      Status s = preparer->PreparePaste(ctx);
      duration("prepare", from, ErrOf(s));
      if (!s) {
        fp = Fail(s.error());
        failed = true;
      }
    }
    if (!failed) {
      auto from = clock->Now();
      auto [child, cancel_child] = runtime::Context::WithTimeout(ctx, kApplyTimeout);
      if (local_only && plain) fp = Fail(clipboardintegration::kErrNoPlainText);
      else if (local_only) {
        if (auto* lo = dynamic_cast<LocalOnlyApplier*>(applier)) fp = lo->ApplyLocalOnly(child, client, id, false);
        else fp = Fail(clipboardintegration::kErrClipboardChanged);
      } else {
        fp = applier->Apply(child, client, id, plain);
      }
      cancel_child();
      duration("apply", from, fp ? std::nullopt : std::optional<Error>(fp.error()));
    }
    // Copied out before `fp` is moved into the result, since the check further down still needs
    // it.
    std::optional<std::string> written;
    if (fp) written = *fp;
    Applied a{generation, ctx, std::move(fp), paste, keep_open};
    dispatch([alive, this, a = std::move(a)]() mutable {
      auto live = alive.lock();
      if (live && *live) HandleApplied(std::move(a));
    });
    // A paste's write is checked here, not on the UI thread (the check may
    // ask the service), once the UI thread has seen the target ready.
    if (target_ready && written && target_ready->Wait(life)) {
      // Not reached by a copy, a failed write or an action that ended during the wait.
      const bool matched = applier->Matches(*written);
      dispatch([alive, this, generation, matched, keep_open] {
        auto live = alive.lock();
        if (live && *live) Type(generation, matched, keep_open);
      });
    }
    // Must stay the thread's last step: ReapTasks takes it to mean that a join returns at once.
    finished->store(true);
  });
  tasks_.push_back({std::move(th), finished});
  return Ok();
}

void Controller::HandleApplied(Applied a) {
  if (a.generation != generation_) return;
  // Tested before the fingerprint, so a write that succeeded at 9.9 s but is handled at 10.1 s
  // still ends as a timeout under the 10 s budget.
  if (auto e = a.ctx.Err()) return Finish(e, false);
  if (!a.fingerprint) return Finish(a.fingerprint.error(), false);
  if (!a.paste) {
    // Finish comes before Dismiss, whose Invalidate would otherwise report the copy as cancelled
    // and drop its callback.
    Finish(std::nullopt, false);
    if (!a.keep_open) Dismiss(true);
    return;
  }
  // If another window has taken the foreground meanwhile, the focus is not pulled away from it.
  if (!options_.Platform->OwnsForeground()) return Finish(Error::Of(kErrFocus), false);
  auto* handoff = As<ForegroundHandoff>(options_.Platform);
  // The platform chooses whether the target is activated while the panel is still visible or after
  // it is hidden.
  bool before = handoff && handoff->ActivateBeforeHide();
  if (!before && options_.Visible) options_.Visible(false);
  if (auto s = options_.Platform->Activate(target_); !s) return Finish(s.error(), false);
  if (before && options_.Visible) options_.Visible(false);
  if (active_) active_->focus_return_start = clock_.Now();
  Await(a.generation, clock_.Now() + kReadyWindow, std::nullopt, a.keep_open);
}

void Controller::Await(uint64_t generation, runtime::TimePoint deadline,
                       std::optional<runtime::TimePoint> held_since, bool keep_open) {
  if (generation != generation_) return;
  if (auto e = options_.Context.Err()) return Finish(e, false);
  auto ready = options_.Platform->Ready(target_);
  if (!ready) return Finish(ready.error(), false);
  if (*ready) {
    // Nothing is typed unless the clipboard still holds what was written:
    // the action's thread checks, and Type hears its answer.
    if (auto r = std::exchange(target_ready_, nullptr)) r->Fire();
    // No timer is armed: the action stays busy until the thread's answer reaches Type.
    return;
  }
  const runtime::TimePoint now = clock_.Now();
  auto* held = As<HeldKeys>(options_.Platform);
  // A key first seen at 3.0 s ends the wait at 4.0 s. Letting go resets the count, and one first
  // seen at 4.5 s is cut off by the 5 s deadline.
  if (held && held->KeyHeldIn(target_)) {
    if (!held_since) held_since = now;
    if (now - *held_since >= kHeldKeyWindow) return Finish(Error::Of(kErrFocus), false);
  } else {
    held_since.reset();
  }
  // Readiness is asked before this test, so the poll that falls exactly on the deadline can still
  // lead to a paste.
  if (now < deadline) {
    After(kReadyPoll, [this, generation, deadline, held_since, keep_open] {
      Await(generation, deadline, held_since, keep_open);
    });
    return;
  }
  Finish(Error::Of(kErrFocus), false);
}

void Controller::Type(uint64_t generation, bool matched, bool keep_open) {
  if (generation != generation_) return;
  if (auto e = options_.Context.Err()) return Finish(e, false);
  if (!matched) return Finish(Error::Of(clipboardintegration::kErrClipboardChanged), false);
  if (auto s = options_.Platform->Paste(target_); !s) return Finish(s.error(), false);
  if (!keep_open) return Finish(std::nullopt, true);
  After(kKeepOpenDelay, [this, generation] {
    if (generation != generation_ || options_.Context.Done()) return;
    // Asked before Finish, whose callbacks may themselves move the focus. The answer decides only
    // whether the panel returns; the paste counts as sent either way.
    auto again = options_.Platform->Ready(target_);
    Finish(std::nullopt, true);
    if (again && *again && options_.Visible) options_.Visible(true);
  });
}

void Controller::Finish(const std::optional<Error>& err, bool sent) {
  if (auto c = std::exchange(cancel_, nullptr)) c();
  target_ready_.reset();
  FinishTelemetry(err);
  // Taken out of the member and called after the state is settled, so it runs once and may itself
  // call Start.
  auto done = std::exchange(on_complete_, nullptr);
  busy_ = false;
  sent_ = sent;
  if (err) message_ = StatusMessage(err);
  else message_ = sent ? kMsgPasteSent : kMsgCopied;
  if (done) done(!err);
  if (options_.Changed) options_.Changed();
}

void Controller::FinishTelemetry(const std::optional<Error>& err) {
  // Emptying `active_` keeps an action from being reported twice, whichever of Finish and
  // Invalidate comes first.
  auto a = std::exchange(active_, nullptr);
  if (!a || a->done) return;
  a->done = true;
  auto now = clock_.Now();
  // Absent for a copy or a failure before activation. Started at 0 s, activated at 2 s and
  // finished at 5 s gives 3 s here and 5 s in total.
  if (a->focus_return_start) EmitDuration("focus_return", a->kind, err, now - *a->focus_return_start);
  EmitDuration("total", a->kind, err, now - a->started_at);
  EmitResult(a->kind, err);
}

void Controller::EmitResult(const std::string& kind, const std::optional<Error>& err) {
  if (!options_.Telemetry) return;
  auto [result, reason] = Outcome(kind, err);
  observability::QuickPanelSample s;
  s.event = "action_result";
  s.kind = kind;
  s.result = result;
  s.reason = reason;
  options_.Telemetry(s);
}

void Controller::EmitDuration(const std::string& stage, const std::string& kind, const std::optional<Error>& err,
                              runtime::Duration d) {
  if (!options_.Telemetry) return;
  auto [result, reason] = Outcome(kind, err);
  observability::QuickPanelSample s;
  s.event = "action_duration";
  s.stage = stage;
  s.kind = kind;
  s.result = result;
  s.reason = reason;
  s.duration_seconds = std::chrono::duration<double>(d).count();
  options_.Telemetry(s);
}

void Controller::Dismiss(bool restore) {
  Invalidate();
  // The result is ignored because the panel is hidden whether or not the focus could be given
  // back.
  if (restore && can_paste_ && options_.Platform->OwnsForeground()) (void)options_.Platform->Activate(target_);
  if (options_.Visible) options_.Visible(false);
  if (options_.Changed) options_.Changed();
}

void Controller::Cancel() {
  // With nothing in flight, listeners are not notified.
  if (!busy_ && !cancel_ && !on_complete_) return;
  Invalidate();
  if (options_.Changed) options_.Changed();
}

std::string Controller::FailureMessage() const {
  // A copy leaves `sent_` false, so its success is recognised by the message text.
  if (sent_ || message_ == kMsgCopied) return "";
  return message_;
}

}  // namespace kivo::quickpanel
