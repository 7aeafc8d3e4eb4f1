/*
 * Runs the Quick Panel one session at a time: opening builds the state, the engine and the window,
 * and releasing takes them apart and keeps a small record for the next open. Engine events update
 * the state and may schedule the release, which waits until the panel is hidden and the engine
 * idle. Window work and that release are posted to the main loop, and posted work first checks
 * that its session is still the current one. The engine is opened only after the session is
 * installed, because its events are dropped before that.
 */
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_host.h"

#include <cmath>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_wake.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"

namespace kivo::desktopui {

namespace {

// Walks `path` key by key. A missing key, a non-object on the way or a final value that is not a
// string gives "", so callers treat a malformed setting like an absent one.
std::string stringAt(const api::Json& j, std::initializer_list<const char*> path) {
  const api::Json* at = &j;
  for (const char* k : path) {
    if (!at->is_object() || !at->contains(k)) return {};
    at = &(*at)[k];
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

// Asks the session's window for a frame from any thread, through the main
// loop; nothing once the session is gone.
class sessionRedraw final : public RedrawService {
 public:
  sessionRedraw(std::function<void(std::function<void()>)> post, std::function<void()> redraw)
      : post_(std::move(post)), redraw_(std::move(redraw)) {}
  // Posts a copy of the callback, so the queued call does not need this object to be alive still.
  void Invalidate() override { post_(redraw_); }

 private:
  std::function<void(std::function<void()>)> post_;
  std::function<void()> redraw_;
};

}  // namespace

struct ProcessPanel::sessionExtras {
  std::shared_ptr<sessionRedraw> redraw;
  std::shared_ptr<qpTelemetryRecorder> telemetry;  // null without a sink
};

// The base size of 380 x 366 grows by a tenth per zoom step, with fractions cut off: zoom 0 gives
// 380 x 366, zoom 1 gives 418 x 402 (from 402.6).
std::pair<int, int> qpPanelSize(int windowZoom) {
  const float f = 1.0f + static_cast<float>(windowZoom) / 10.0f;
  return {static_cast<int>(380.0f * f), static_cast<int>(366.0f * f)};
}

// The clock is read from `deps_`, since the parameter has already been moved from.
ProcessPanel::ProcessPanel(ProcessPanelDeps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : runtime::SystemClock()) {}

ProcessPanel::~ProcessPanel() {
  // The session is released while the panel is still whole; only then is the shared pointer
  // cleared, so work still queued finds null and returns.
  Close();
  *alive_ = nullptr;
}

// Needs both the session's own flag and a window that is really showing. A session hidden but not
// yet released counts as not visible, so the next open replaces it.
bool ProcessPanel::Visible() const {
  return session_ && session_->state && session_->state->visible && session_->window &&
         session_->window->IsVisible();
}

bool ProcessPanel::Focused() const { return Visible() && session_->window->HasFocus(); }

void ProcessPanel::Focus() {
  if (!Visible()) return;
  std::weak_ptr<ProcessPanel*> weak = alive_;
  PanelWindow* w = session_->window.get();
  session* s = session_.get();
  deps_.post([weak, s, w] {
    auto p = weak.lock();
    // `w` is a raw pointer owned by the session, so it may be used only after this check has
    // passed.
    if (!p || !*p || (*p)->session_.get() != s) return;
    w->Show();
    w->Redraw();
  });
}

void ProcessPanel::FilterFavorites() {
  if (!Visible()) return;
  quickPanelState& p = *session_->state;
  p.setFavoriteFilter(true);
  p.applySearch();
  p.update();
}

// Hides at once but leaves the release to changed(), which holds it back while the engine is busy.
// The outcome stays in the state until release() hands it to the telemetry.
void ProcessPanel::HideWithOutcome(const std::string& outcome) {
  if (!session_) return;
  session_->state->outcome = outcome;
  session_->state->invalidateMerge();
  if (session_->engine) session_->engine->Dismiss(true);
  session_->state->visible = false;
  session_->state->update();
  changed(session_.get());
}

// The record the last session left, carried into the new session's state
// (and so consumed).
void ProcessPanel::takeResume(quickPanelState& p) {
  p.query = resume_.query;
  // The caret counts code points, not bytes: a query of three Chinese characters puts it at 3, not
  // 9.
  p.queryStart = p.queryEnd = static_cast<int>(qpCodePoints(p.query));
  // Shown selected, as an address bar does: the user's next letters start
  // a new search instead of being added to the old one.
  p.selectQuery = !p.query.empty();
  p.kind = resume_.kind;
  p.pasteFailure = resume_.pasteFailure;
  p.favoriteOnly = resume_.favoriteOnly;
  p.chips = resume_.chips;
  p.windowZoom = resume_.windowZoom;
  p.textZoom = resume_.textZoom;
  // An unfinished merge comes back whole, with its queue, separator, request key and IDs, and puts
  // the panel in multi-select mode again.
  if (resume_.merge) {
    p.multiMode = true;
    p.multiIDs = resume_.merge->ids;
    p.multiEntries = resume_.merge->entries;
    p.mergeSepID = resume_.merge->sepID;
    p.mergeReqKey = resume_.merge->reqKey;
    p.mergeReqID = resume_.merge->reqID;
    p.mergeCommittedID = resume_.merge->committedID;
  }
  resume_ = {};
}

// What the session's engine reports, for the session `current` names
// while it is still the panel's.
PanelEngineEvents ProcessPanel::engineEvents(std::function<ProcessPanel*()> current) {
  PanelEngineEvents events;
  // Only records and announces the visibility; a hidden session is released through changed().
  // During the engine's Open() the window does not exist yet, so the first Show is posted at the
  // end of OpenWithTelemetry.
  events.visible = [current](bool v) {
    ProcessPanel* self = current();
    if (!self) return;
    quickPanelState& st = *self->session_->state;
    st.visible = v;
    st.blurDue = {};
    if (self->deps_.onVisibility) self->deps_.onVisibility(v);
    if (PanelWindow* w = self->session_->window.get()) {
      if (v) {
        self->deps_.post([current, w] {
          if (current()) w->Show();
        });
      }
    }
    st.update();
  };
  events.changed = [current] {
    if (ProcessPanel* self = current()) {
      self->session_->state->update();
      self->changed(self->session_.get());
    }
  };
  events.actionResult = [current](const std::string& result, const std::string& kind) {
    ProcessPanel* self = current();
    if (!self) return;
    // Other results leave the outcome as it was, for example "succeeded" for a kind other than
    // copy or plugin_action.
    std::string& o = self->session_->state->outcome;
    if (result == "dispatched") o = "pasted";
    else if (result == "failed") o = "failed";
    else if (result == "succeeded" && kind == "copy") o = "copied";
    else if (result == "succeeded" && kind == "plugin_action") o = "plugin_action";
  };
  return events;
}

void ProcessPanel::OpenWithTelemetry(bool favorites, qpOpenInfo info) {
  // 1. Already open: re-raise.
  if (Visible()) {
    if (favorites) FilterFavorites();
    Focus();
    if (deps_.telemetry && !info.trigger.empty()) {
      observability::QuickPanelSample s;
      s.event = "open_attempt";
      s.trigger = info.trigger;
      s.warmth = "already_visible";
      s.action = info.action.empty() ? "open" : info.action;
      s.result = "succeeded";
      s.code = "none";
      deps_.telemetry(s);
    }
    return;
  }
  // 2. A dismissed session still waiting for its release ends now.
  if (session_) {
    session_->state->outcome = "superseded";
    // Runs at once, not posted: it fills `resume_`, which the new session takes over below.
    release(session_.get(), true);
  }
  auto s = std::make_unique<session>();
  session* raw = s.get();
  std::weak_ptr<ProcessPanel*> weak = alive_;
  // Gives the panel only while this very session is installed, and null before that, after its
  // release or once the panel is gone.
  auto current = [weak, raw]() -> ProcessPanel* {
    auto p = weak.lock();
    if (!p || !*p || (*p)->session_.get() != raw) return nullptr;
    return *p;
  };
  auto extras = std::make_shared<sessionExtras>();
  extras->redraw = std::make_shared<sessionRedraw>(deps_.post, [current] {
    if (ProcessPanel* p = current(); p && p->session_->window) p->session_->window->Redraw();
  });
  s->state = newLiveQuick(deps_.ctx, deps_.client, clock_, extras->redraw, "system", deps_.root);
  quickPanelState& p = *s->state;
  s->extras = extras;
  extras->telemetry = newQPTelemetry(deps_.telemetry, std::move(info), clock_);
  // Each callback shares ownership of the recorder, so it stays valid as long as the state can
  // call it.
  if (std::shared_ptr<qpTelemetryRecorder> rec = extras->telemetry) {
    p.telemetry.historyReady = [rec](bool failed) { rec->onHistoryReady(failed); };
    p.telemetry.searchEnd = [rec](std::string_view result) { rec->onSearchEnd(result); };
    p.telemetry.searchStart = [rec](std::string_view mode) { rec->onSearchStart(mode); };
    p.telemetry.frame = [rec](bool input, bool search, bool filter) { rec->onFrame(input, search, filter); };
    p.telemetry.previewStart = [rec](std::string_view id, std::string_view kind) { rec->onPreviewStart(id, kind); };
    p.telemetry.previewReady = [rec](std::string_view id) { rec->onPreviewReady(id); };
    rec->markHistoryLoadStart();
  }
  p.owned->deleteEntries = [](quickMirror& m, const std::vector<std::string>& ids) { m.deleteEntries(ids); };
  p.owned->toggleFavorites = [](quickMirror& m, const std::vector<std::string>& ids) { m.toggleFavorites(ids); };
  p.owned->reveal = deps_.reveal;
  p.onStartStack = deps_.onStartStack;
  p.mergeSeparators = qpMergeSeparatorTable();
  p.now = clock_.Now();
  const api::Json config = deps_.settings ? deps_.settings() : api::Json::object();
  if (quickMirror* m = p.live->view.get()) {
    if (liveState* mirror = m->live()) mirror->configState["config"] = config;
    std::string language = stringAt(config, {"desktop", "language"});
    if (!language.empty()) m->setPresetLanguage(language);
    m->setPreferredLanguages(preferredLanguages_);
    m->setDevices({device{.id = "local"}});
  }
  // 3. What the last session left.
  takeResume(p);
  // Only ever switches the filter on: opening without `favorites` keeps the one the last session
  // left.
  if (favorites) p.setFavoriteFilter(true);
  p.normalizeFilters();
  // Comes after the resumed query and filters are in place, so the first search already reflects
  // them.
  p.live->view->setSearch(p.searchQuery(clock_.Now()));

  // 5. The engine.
  s->engine = deps_.newEngine(deps_.ctx, engineEvents(current));
  p.live->system = s->engine.get();
  PanelEngine* engine = s->engine.get();
  p.dismissEngine = [engine](bool restore) { engine->Dismiss(restore); };
  // Must come before Open(): the engine's callbacks look the session up through `session_` and
  // would otherwise do nothing.
  session_ = std::move(s);
  engine->Open();

  // 6. Placement.
  std::optional<std::pair<int, int>> position;
  if (deps_.place) {
    std::string mode = stringAt(config, {"desktop", "quick_panel_position"});
    if (mode.empty()) mode = "center";
    auto [w, h] = qpPanelSize(p.windowZoom);
    const auto placeStart = std::chrono::steady_clock::now();
    position = deps_.place(mode, w, h);
    if (extras->telemetry) extras->telemetry->recordPlacement(std::chrono::steady_clock::now() - placeStart, mode);
  }
  // 8. The window.
  const auto windowStart = std::chrono::steady_clock::now();
  // A release started by the window's own callback passes false, so the handle is dropped without
  // a call to Destroy().
  session_->window = deps_.newWindow(p, position, [current] {
    if (ProcessPanel* self = current()) self->release(self->session_.get(), false);
  });
  if (extras->telemetry) extras->telemetry->recordWindowCreate(std::chrono::steady_clock::now() - windowStart);
  if (PanelWindow* w = session_->window.get()) {
    deps_.post([current, w] {
      if (current()) {
        w->Show();
        w->Redraw();
      }
    });
  }
}

// Schedules the release of a hidden, idle session. `releasePending` folds repeated calls into one:
// two events before the loop runs post a single check.
void ProcessPanel::changed(session* s) {
  if (!s || s != session_.get() || s->releasePending) return;
  if (s->state->visible || (s->engine && s->engine->Busy())) return;
  s->releasePending = true;
  std::weak_ptr<ProcessPanel*> weak = alive_;
  deps_.post([weak, s] {
    auto p = weak.lock();
    if (!p || !*p || (*p)->session_.get() != s) return;
    s->releasePending = false;
    // Checked again because the session may have been shown or become busy since the post. The
    // flag is already cleared, so a later change can schedule a new release.
    if (!s->state->visible && !(s->engine && s->engine->Busy())) (*p)->release(s, true);
  });
}

// Ends the session and fills `resume_`. Calls for a session that is not the current one do
// nothing.
void ProcessPanel::release(session* s, bool destroy) {
  if (!s || s != session_.get()) return;
  // Taken out of `session_` first, so callbacks fired during the teardown find no current session
  // and a nested release returns at once.
  std::unique_ptr<session> ending = std::move(session_);
  quickPanelState& p = *ending->state;
  if (deps_.onVisibility) deps_.onVisibility(false);
  resume_ = {};
  resume_.query = p.query;
  resume_.kind = p.kind;
  resume_.favoriteOnly = p.favoriteOnly;
  resume_.chips = p.chips;
  resume_.windowZoom = p.windowZoom;
  resume_.textZoom = p.textZoom;
  // Only the failure of an action the session started is carried into the
  // next open: a capture failure is the engine's message from the start,
  // and would otherwise come back as a paste failure of a paste nobody
  // asked for.
  if (!p.visible && ending->engine && ending->engine->Started()) {
    const PanelEngine& e = *ending->engine;
    // Neither sent nor copied means failed; the compared text is the engine's message for a
    // finished copy. This is read before the engine is dismissed below.
    const bool failed = !e.Sent() && e.Message() != "已复制";
    if (failed) {
      resume_.pasteFailure = e.Message();
      // The merge is kept only when it has a committed ID; otherwise the next open shows the
      // failure without the queue.
      if (p.inMultiSelect() && !p.multiIDs.empty() && !p.mergeCommittedID.empty()) {
        resume_.merge = panelMergeResume{p.multiIDs,     p.multiEntries, p.mergeSepID,
                                         p.mergeReqKey,  p.mergeReqID,   p.mergeCommittedID};
      }
    }
  }
  if (ending->engine) ending->engine->Dismiss(false);
  p.live->close();
  if (ending->window) {
    if (destroy) ending->window->Destroy();
    ending->window.reset();
  }
  // Cleared before the engine is destroyed, so the state is not left pointing at it.
  p.live->system = nullptr;
  if (ending->extras && ending->extras->telemetry) {
    // Must precede the state's reset, since `p` refers into it.
    ending->extras->telemetry->setOutcome(p.outcome);
    ending->extras->telemetry->closeSession("dismissed_escape");
  }
  ending->engine.reset();
  ending->state.reset();
  ending->extras.reset();
}

void ProcessPanel::Close() {
  if (session_) release(session_.get(), true);
}

}  // namespace kivo::desktopui
