/*
 * Runs the setup screen's state on the UI thread and its slow work, detection and import, on two
 * background threads. The threads never touch the model: they put results into shared slots and
 * call `wake`, and the next View starts with Poll, which takes the results and moves the stage on.
 * A set `cancel_` means an import is running; it is cleared only when Poll takes the completion,
 * and until then a new start, a new pick and entering the application are refused. Callbacks that
 * may outlive the screen hold `alive_` and test it before using any member.
 */
#include "app/desktop/internal/setupui/screen.h"

#include <array>
#include <utility>

#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/setupui/view.h"
#include "app/desktop/internal/ui/render.h"
#include "app/desktop/internal/ui/text.h"
#include "internal/localpaths/localpaths.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/keyring.h"
#include "internal/base/thread_name.h"

namespace kivo::setupui {
namespace {

std::string Tr(const std::string& lang, std::string_view text) { return std::string(i18n::Translate(lang, text)); }

bool Cancelled(const Error& e) { return e.Is(runtime::kCanceled); }

}  // namespace

ScreenDeps DefaultDeps() {
  ScreenDeps d;
  d.default_source = [] { return localpaths::V1DataDir(); };
  // The reader keeps the run's context, so cancelling the import also reaches a credential lookup.
  d.secret_reader = [](const runtime::Context& ctx) -> v1migration::SecretReader {
    return [ctx](std::string_view service, std::string_view account) {
      return v1migration::ReadSecretContext(ctx, service, account);
    };
  };
  return d;
}

Screen::Screen(std::shared_ptr<setupflow::Flow> flow, EnterFn enter, ScreenDeps deps)
    : flow_(std::move(flow)), enter_(std::move(enter)), deps_(std::move(deps)) {}

// A source remembered by the flow, a pending migration or migration-only mode opens at confirm at
// once; detection then runs in every case and may still turn that into invalid.
std::unique_ptr<Screen> Screen::New(std::shared_ptr<setupflow::Flow> flow, std::string language, bool migration_only,
                                    EnterFn enter, ScreenDeps deps) {
  std::unique_ptr<Screen> s(new Screen(std::move(flow), std::move(enter), std::move(deps)));
  s->model_.Language = std::move(language);
  s->model_.MigrationOnly = migration_only;
  const setupflow::State st = s->flow_->State();
  if (!st.Source.empty()) {
    s->model_.Source = st.Source;
    s->model_.Stage = "confirm";
  } else if (migration_only || s->flow_->MigrationPending()) {
    s->model_.Stage = "confirm";
  }
  s->Detect(s->model_.Source);
  return s;
}

// The order matters. `alive_` goes false first so queued callbacks do nothing, and the import is
// cancelled before it is joined, or closing would wait for all of it.
Screen::~Screen() {
  *alive_ = false;
  CloseGuide();
  if (cancel_) cancel_();
  JoinDetection();
  if (run_task_.joinable()) run_task_.join();
  fields_.Clear();
}

void Screen::JoinDetection() {
  if (detect_task_.joinable()) detect_task_.join();
}

// The closures hold a bare `this`, so they are good only as long as the screen lives.
Actions Screen::actions() {
  Actions a;
  a.Begin = [this] { Begin(); };
  a.Redetect = [this] { Detect(""); };
  a.Pick = [this] { Pick(); };
  a.Start = [this] { Start(v1migration::SecretBytes()); };
  a.StartWithPassphrase = [this] { Start(fields_.Copy()); };
  a.Stop = [this] { Stop(); };
  // On the accessibility page the choice made before it is still waiting and is used now.
  // Elsewhere any stage but complete enters with skip set.
  a.Enter = [this] {
    if (model_.Stage == "accessibility") {
      FinishEnter(pending_discard_);
    } else {
      EnterApp(model_.Stage != "complete");
    }
  };
  a.OpenGuide = [this] { StartAccessibilityGuide(); };
  a.SkipAccessibility = [this] { FinishEnter(pending_discard_); };
  return a;
}

void Screen::View(ui::Ui& ui, const ControlsFn& window_controls) {
  // First, so this frame already shows what the threads have delivered.
  Poll();
  Model copy = model_;
  copy.Toasts = &toasts_;
  copy.WindowControls = window_controls;
  copy.LeadingWindowControls = leading_;
  copy.DecorateRoot = decorate_;
  Render(ui, copy, actions(), fields_);
  // The user stands at the confirm stage: the import's stages are laid out
  // for the first time now, while the window waits for the user, rather
  // than in the import's first frames (the fonts and shapes of their text
  // styles cost a frame or two of 16 ms once a process).
  if (!rehearsed_ && deps_.idle && model_.Stage == "confirm" && model_.Found && !model_.Detecting) {
    rehearsed_ = true;
    ui::FrameInfo info{0, ui.width(), ui.height(), ui.scale(), ui.reduced_motion()};
    RehearseFrom(0, info, ui.text().default_language(), window_controls);
  }
}

// Lays out one stage per idle call and then queues the next, so the window stays responsive in
// between. Empty actions and separate fields keep a rehearsal from acting on the real screen.
void Screen::RehearseFrom(size_t i, ui::FrameInfo info, std::string language, ControlsFn window_controls) {
  static constexpr std::array<std::string_view, 4> kStages = {"credentials", "import", "verify", "complete"};
  if (i >= kStages.size()) return;
  deps_.idle([this, alive = alive_, i, info, language = std::move(language), controls = std::move(window_controls)] {
    // A screen gone, or the user already past the confirm stage: the real
    // frames lay the stages out themselves.
    if (!*alive || model_.Stage != "confirm") return;
    Model m = model_;
    m.Stage = std::string(kStages[i]);
    m.WindowControls = controls;
    m.LeadingWindowControls = leading_;
    m.Progress = {m.Stage == "verify" ? "verify" : "import", 12'345, 67'890};
    if (m.Stage == "complete") {
      m.Report.status = "complete";
      m.Report.total = m.Report.imported = m.Report.verified = 67'890;
    }
    Fields none;
    ui::TextEngine text;
    text.SetDefaultLanguage(language);
    ui::Rehearse(text, info, [&](ui::Ui& u) { Render(u, m, Actions{}, none); });
    RehearseFrom(i + 1, info, language, controls);
  });
}

void Screen::ShowError(std::string_view text, std::string_view id) {
  revorir::ToastOptions o;
  o.ID = std::string(id);
  toasts_.Error(Tr(model_.Language, text), o);
}

// Ends the entering state that FinishEnter began, which makes the buttons work again. An empty
// message does so without a toast.
void Screen::EnterFailed(std::string_view message) {
  model_.Entering = false;
  model_.Error = std::string(message);
  if (!message.empty()) ShowError(message, "setup-error");
}

// True means the window may close now. False means an import is being stopped, and `after` is
// called from Poll once it has ended.
bool Screen::RequestClose(std::function<void()> after) {
  fields_.Clear();
  CloseGuide();
  if (!cancel_) return true;
  close_after_ = std::move(after);
  model_.Stage = "stopping";
  cancel_();
  return false;
}

void Screen::Begin() {
  if (model_.Entering) return;
  // A press during detection isn't lost: Poll calls Begin again when the result is in.
  if (model_.Detecting) {
    model_.PendingStart = true;
    return;
  }
  if (model_.Found) {
    model_.Stage = "confirm";
    if (Status st = flow_->SelectSource(model_.Source); !st) {
      model_.Stage = "invalid";
      model_.Error = std::string(kErrSaveState);
    }
    return;
  }
  EnterApp(false);
}

// An empty source asks for the default directory. The thread gets the slot and copies of what it
// needs, never `this`.
void Screen::Detect(std::string source) {
  if (model_.Detecting) return;
  model_.Detecting = true;
  model_.Error.clear();
  JoinDetection();  // the last one has delivered its result already
  detect_task_ = std::thread([slot = detections_, deps = deps_, source = std::move(source)]() mutable {
    base::NameThread("v1-detect");
    Detection d;
    if (source.empty()) {
      auto dir = deps.default_source ? deps.default_source() : Result<std::string>(Fail(Error::New("none")));
      if (dir) {
        source = *dir;
      } else {
        d.err = Error::Of(v1migration::kErrUnsupportedSource);
      }
    }
    d.source = source;
    if (!d.err) {
      auto found = setupflow::Detect(source);
      if (found) {
        d.found = *found;
      } else {
        d.err = found.error();
      }
    }
    // The result must be in place before the wake, or the woken frame could find nothing and no
    // other would follow.
    slot->Put(std::move(d));
    if (deps.wake) deps.wake();
  });
}

void Screen::Pick() {
  if (cancel_ || model_.Detecting || model_.Entering) return;
  if (!deps_.pick_folder) {
    model_.Error = std::string(kErrPicker);
    ShowError(kErrPicker, "setup-error");
    return;
  }
  deps_.pick_folder(Tr(model_.Language, kPickTitle), model_.Source,
                    [this, alive = alive_](Result<std::optional<std::string>> chosen) {
                      if (!*alive) return;
                      if (!chosen) {
                        model_.Error = std::string(kErrPicker);
                        ShowError(kErrPicker, "setup-error");
                        return;
                      }
                      // No folder was chosen, so stage and source stay as they were.
                      if (!*chosen) return;
                      model_.Stage = "confirm";
                      Detect(**chosen);
                    });
}

// An empty passphrase is the ordinary first try; if the credentials turn out to be unavailable,
// Poll asks for one and the next start brings it.
void Screen::Start(v1migration::SecretBytes passphrase) {
  if (cancel_ || model_.Entering) return;  // the copy wipes itself
  fields_.Clear();
  model_.Error.clear();
  // Comes before `cancel_` is set, so a refused source leaves no run behind to wait for.
  if (Status st = flow_->SelectSource(model_.Source); !st) {
    model_.Stage = "invalid";
    model_.Error = std::string(kErrUnsupportedDir);
    return;
  }
  auto run = runtime::Context::WithCancel(runtime::Context::Background());
  cancel_ = run.second;
  model_.Stage = "credentials";
  model_.Report = {};
  model_.Progress = {};
  // Assigning to a thread that is still joinable would end the process.
  if (run_task_.joinable()) run_task_.join();
  run_task_ = std::thread([flow = flow_, ctx = run.first, cancel = run.second, deps = deps_, results = results_,
                           progress = progress_, pass = std::move(passphrase)]() mutable {
    base::NameThread("v1-import");
    v1migration::SecretReader reader = deps.secret_reader ? deps.secret_reader(ctx) : v1migration::SecretReader();
    auto on_progress = [&](const v1migration::Progress& p) {
      progress->Put(p);  // only the newest one is ever shown
      if (deps.wake) deps.wake();
    };
    setupflow::RunOutcome out = flow->Run(ctx, std::as_const(pass).span(), reader, on_progress);
    // Checked after the run, so a cancelled context makes the result cancelled whatever the flow
    // returned.
    if (auto e = ctx.Err()) {
      out.report.status = "cancelled";
      out.error = Fail(*e);
    }
    results->Put(Completion{std::move(out.report), std::move(out.error)});
    cancel();
    pass.Clear();
    if (deps.wake) deps.wake();
  });
}

// Only asks for the stop. `cancel_` stays set until the thread delivers its result.
void Screen::Stop() {
  if (!cancel_) return;
  model_.Stage = "stopping";
  cancel_();
}

// Asks for the accessibility permission first when it can be checked and is missing, except in
// migration-only mode. `skip` is kept for when that page is left.
void Screen::EnterApp(bool skip) {
  if (cancel_ || model_.Entering) return;
  if (model_.Stage != "accessibility" && !model_.MigrationOnly && deps_.a11y.Check && !deps_.a11y.Check()) {
    pending_discard_ = skip;
    fields_.Clear();
    model_.AccessibilityGranted = false;
    model_.AccessibilityGuiding = false;
    model_.Error.clear();
    model_.Stage = "accessibility";
    return;
  }
  FinishEnter(skip);
}

void Screen::FinishEnter(bool skip) {
  if (cancel_ || model_.Entering) return;
  CloseGuide();
  fields_.Clear();
  model_.Error.clear();
  model_.Entering = true;
  if (enter_) enter_(skip);
}

void Screen::CloseGuide() {
  // The member is emptied before the call, so a nested CloseGuide finds nothing to close twice.
  if (close_guide_) std::exchange(close_guide_, nullptr)();
  model_.AccessibilityGuiding = false;
}

void Screen::StartAccessibilityGuide() {
  if (model_.Entering || model_.AccessibilityGranted) return;
  if (deps_.a11y.Check && deps_.a11y.Check()) {
    model_.AccessibilityGranted = true;
    model_.AccessibilityDismissed = false;
    return;
  }
  if (!deps_.a11y.OpenGuide) return;
  // Raised before the old guide is closed, so anything that guide still posts carries an old
  // number. With the second guide open, an event of generation 1 is ignored.
  const uint64_t gen = ++guide_gen_;
  CloseGuide();
  toasts_.Dismiss("setup-a11y-not-enabled");
  // Captures the queue and not the screen, and lets go of the lock before waking the window.
  auto post = [q = a11y_events_, wake = deps_.wake, gen](int kind) {
    {
      base::MutexLock l(q->mu);
      if (q->events.size() >= 4) return;  // dropped when full
      q->events.push_back({kind, gen});
    }
    if (wake) wake();
  };
  auto opened = deps_.a11y.OpenGuide(model_.Language, model_.Colors, [post] { post(1); }, [post] { post(2); });
  if (!opened) {
    ShowError(kErrGuide, "setup-a11y-error");
    return;
  }
  close_guide_ = std::move(*opened);
  model_.AccessibilityGuiding = true;
  model_.AccessibilityDismissed = false;
}

// Progress is taken before the completion, so a last report can't replace the final stage.
void Screen::Poll() {
  if (auto d = detections_->Take()) {
    model_.Detecting = false;
    model_.Source = d->source;
    model_.Found = d->found;
    // On the accessibility page the result is stored, but the stage and a waiting start are left
    // alone.
    if (model_.Stage != "accessibility") {
      if (d->err) {
        model_.Error = std::string(kErrDetect);
        if (model_.Stage != "welcome") model_.Stage = "invalid";
      } else if (!d->found && model_.Stage != "welcome") {
        model_.Stage = "invalid";
        model_.Error = std::string(kErrNotFound);
      }
      if (model_.PendingStart) {
        model_.PendingStart = false;
        Begin();
      }
    }
  }
  if (auto p = progress_->Take()) {
    model_.Progress = *p;
    // A report still arriving after a stop request must not bring the import's stage back.
    if (cancel_ && model_.Stage != "stopping" && !p->stage.empty()) model_.Stage = p->stage;
  }
  if (auto c = results_->Take()) {
    cancel_ = nullptr;
    if (run_task_.joinable()) run_task_.join();  // it has delivered: only its end is left
    model_.Report = c->report;
    // The report's status is the starting point; the errors below override it. Unavailable
    // credentials lead to password and a target in use to conflict, while a cancelled run keeps
    // its status.
    model_.Stage = c->report.status;
    if (c->err) {
      // a clean end keeps the report's status
    } else if (c->err.error().Is(v1migration::kErrCredentialsUnavailable)) {
      model_.Stage = "password";
      model_.Error = std::string(kErrUnlock);
    } else if (c->err.error().Is(setupflow::kErrMigrationTargetInUse)) {
      model_.Stage = "conflict";
    } else if (!Cancelled(c->err.error()) && c->report.status != "cancelled") {
      model_.Stage = "failed";
      model_.Error = std::string(kErrMigration);
      ShowError(kErrMigration, "setup-error");
    }
    // Last, when the thread is joined and the model is final; emptied first so it runs once.
    if (close_after_) std::exchange(close_after_, nullptr)();
  }
  std::vector<A11yEvent> events;
  {
    base::MutexLock l(a11y_events_->mu);
    // Swapped out under the lock, so the handling below runs without holding it.
    events.swap(a11y_events_->events);
  }
  for (const A11yEvent& e : events) {
    if (e.gen != guide_gen_) continue;
    if (e.kind == 1) {
      model_.AccessibilityGranted = true;
      model_.AccessibilityGuiding = false;
      model_.AccessibilityDismissed = false;
      toasts_.Dismiss("setup-a11y-not-enabled");
    } else {
      // The guide has ended by itself, so its closer is dropped without being called.
      close_guide_ = nullptr;
      model_.AccessibilityGuiding = false;
      if (!model_.AccessibilityGranted) {
        // Asks once more, since the permission may have been given without a granted event
        // reaching this point.
        if (deps_.a11y.Check && deps_.a11y.Check()) {
          model_.AccessibilityGranted = true;
          model_.AccessibilityDismissed = false;
        } else {
          model_.AccessibilityDismissed = true;
          revorir::ToastOptions o;
          o.ID = "setup-a11y-not-enabled";
          toasts_.Info(Tr(model_.Language, kA11yNotEnabled), o);
        }
      }
    }
    if (deps_.a11y.FocusHost) deps_.a11y.FocusHost();
  }
}

}  // namespace kivo::setupui
