/*
 * Turns the panel's life-cycle calls into timed samples. newQPTelemetry builds the recorder,
 * reports the stages that ended before it existed and arms the slow timer; after that the stage
 * calls and frames move the open along, leaving the times that later stages are measured from. The
 * open ends once: when input and history are both ready, when history fails, or when the session
 * closes first. Searches and previews run beside it with their own start times. Methods that
 * report collect samples under mu_ and call send() after the inner braces have released it, so
 * keep those scopes.
 */
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_telemetry.h"

#include <algorithm>

namespace kivo::desktopui {

using namespace std::chrono_literals;
using observability::QuickPanelSample;

namespace {

double seconds(std::chrono::nanoseconds d) { return std::max(0.0, std::chrono::duration<double>(d).count()); }

}  // namespace

// Compares with the untranslated labels, so a label already passed through tr() into another
// language comes out as "unknown".
std::string_view qpPreviewContentKind(std::string_view kind) {
  if (kind == "文本" || kind == "代码" || kind == "链接" || kind == "富文本") return "text";
  if (kind == "图片") return "image";
  if (kind == "文件" || kind == "文件夹") return "files";
  return "unknown";
}

qpTelemetryRecorder::qpTelemetryRecorder(qpSink sink, const qpOpenInfo& info, std::function<qpMonoTime()> now)
    : emit_(std::move(sink)), now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {
  const qpMonoTime t = now_();
  base::MutexLock l(mu_);
  trigger_ = info.trigger.empty() ? "hotkey" : info.trigger;
  warmth_ = info.warmth.empty() ? "warm" : info.warmth;
  action_ = info.action.empty() ? "open" : info.action;
  preIPC_ = std::max(info.preIPC, std::chrono::nanoseconds(0));
  ipcRecvAt_ = info.receivedAt.value_or(t);
  sessionStartAt_ = t;
  activeStage_ = "main_dispatch";
}

qpTelemetryRecorder::~qpTelemetryRecorder() {
  base::MutexLock l(mu_);
  if (slowTimer_) slowTimer_->Stop();
}

QuickPanelSample qpTelemetryRecorder::sample(std::string_view event) const {
  QuickPanelSample s;
  s.event = std::string(event);
  return s;
}

// Time since the request arrived plus the time before it reached this process: 100 ms after
// arrival with a preIPC of 30 ms gives 0.13.
double qpTelemetryRecorder::stitchedSeconds(qpMonoTime t) const { return seconds((t - ipcRecvAt_) + preIPC_); }

void qpTelemetryRecorder::send(const samples& out) const {
  for (const auto& s : out) emit_(s);
}

// The first result wins: closeSession asks for "cancelled" even after a success or failure, and
// that adds nothing. The caller holds mu_ and sends `out` after releasing it.
void qpTelemetryRecorder::finishOpenLocked(std::string_view result, std::string_view code, samples& out) {
  if (openFinished_) return;
  openFinished_ = true;
  if (slowTimer_) slowTimer_->Stop();
  slowTimer_.reset();
  QuickPanelSample s = sample("open_attempt");
  s.trigger = trigger_;
  s.warmth = warmth_;
  s.action = action_;
  s.result = std::string(result);
  s.code = std::string(code);
  out.push_back(std::move(s));
}

void qpTelemetryRecorder::onSlowTimeout() {
  samples out;
  {
    base::MutexLock l(mu_);
    // The timer's task can already be waiting for mu_ while the open finishes, and stopping the
    // timer then comes too late; the flag keeps it quiet.
    if (openFinished_ || slowFired_) return;
    slowFired_ = true;
    QuickPanelSample s = sample("open_slow");
    s.stage = activeStage_.empty() ? "first_frame" : activeStage_;
    s.warmth = warmth_;
    out.push_back(std::move(s));
  }
  send(out);
}

void qpTelemetryRecorder::recordPlacement(std::chrono::nanoseconds took, std::string_view mode) {
  samples out;
  {
    base::MutexLock l(mu_);
    // The sample names the stage just finished, activeStage_ the one now under way, which is what
    // a slow-open sample would report.
    activeStage_ = "window_create";
    QuickPanelSample s = sample("open_stage");
    s.stage = "placement";
    s.warmth = warmth_;
    s.placement_mode = mode.empty() ? "center" : std::string(mode);
    s.duration_seconds = seconds(took);
    out.push_back(std::move(s));
  }
  send(out);
}

void qpTelemetryRecorder::markHistoryLoadStart() {
  // Read before the lock, so waiting for mu_ is not counted. A second call restarts the
  // measurement; with no call at all, onHistoryReady leaves the history_load stage out.
  const qpMonoTime t = now_();
  base::MutexLock l(mu_);
  historyStartAt_ = t;
}

void qpTelemetryRecorder::recordWindowCreate(std::chrono::nanoseconds took) {
  const qpMonoTime t = now_();
  samples out;
  {
    base::MutexLock l(mu_);
    windowShownAt_ = t;
    activeStage_ = "first_frame";
    QuickPanelSample s = sample("open_stage");
    s.stage = "window_create";
    s.warmth = warmth_;
    s.duration_seconds = seconds(took);
    out.push_back(std::move(s));
  }
  send(out);
}

// However many frames there are, only two calls can report: the first, and the first with input
// ready. They may be the same call, and then focus_wait is 0. The used flags stick once set.
void qpTelemetryRecorder::onFrame(bool inputReady, bool usedSearch, bool usedFilter) {
  const qpMonoTime t = now_();
  samples out;
  {
    base::MutexLock l(mu_);
    usedSearch_ = usedSearch_ || usedSearch;
    usedFilter_ = usedFilter_ || usedFilter;
    auto milestone = [&](std::string_view name) REQUIRES(mu_) {
      QuickPanelSample s = sample("open_duration");
      s.milestone = std::string(name);
      s.trigger = trigger_;
      s.warmth = warmth_;
      s.duration_seconds = stitchedSeconds(t);
      out.push_back(std::move(s));
    };
    if (!firstFrameDone_) {
      firstFrameDone_ = true;
      firstFrameAt_ = t;
      if (windowShownAt_) {
        QuickPanelSample s = sample("open_stage");
        s.stage = "first_frame";
        s.warmth = warmth_;
        s.duration_seconds = seconds(t - *windowShownAt_);
        out.push_back(std::move(s));
      }
      milestone("first_frame");
      if (!inputReady) activeStage_ = "focus_wait";
    }
    if (inputReady && !inputReadyDone_) {
      inputReadyDone_ = true;
      QuickPanelSample s = sample("open_stage");
      s.stage = "focus_wait";
      s.warmth = warmth_;
      // firstFrameAt_ is set by now: the block above ran in this call or an earlier one.
      s.duration_seconds = seconds(t - *firstFrameAt_);
      out.push_back(std::move(s));
      milestone("input_ready");
      // Input and history may get ready in either order; whichever comes last finishes the open,
      // here or in onHistoryReady.
      if (historyReadyDone_) finishOpenLocked("succeeded", "none", out);
      else activeStage_ = "history_load";
    }
  }
  send(out);
}

void qpTelemetryRecorder::onHistoryReady(bool failed) {
  const qpMonoTime t = now_();
  samples out;
  {
    base::MutexLock l(mu_);
    if (historyReadyDone_) return;
    historyReadyDone_ = true;
    if (historyStartAt_) {
      QuickPanelSample s = sample("open_stage");
      s.stage = "history_load";
      s.warmth = warmth_;
      s.duration_seconds = seconds(t - *historyStartAt_);
      out.push_back(std::move(s));
    }
    // A failed load can still report how long it took, but it reaches no milestone.
    if (!failed) {
      QuickPanelSample s = sample("open_duration");
      s.milestone = "history_ready";
      s.trigger = trigger_;
      s.warmth = warmth_;
      s.duration_seconds = stitchedSeconds(t);
      out.push_back(std::move(s));
    }
    // Failure ends the open at once without waiting for input; when input does come,
    // finishOpenLocked finds the open finished.
    if (failed) finishOpenLocked("failed", "history_failed", out);
    else if (inputReadyDone_) finishOpenLocked("succeeded", "none", out);
  }
  send(out);
}

void qpTelemetryRecorder::onSearchStart(std::string_view mode) {
  const qpMonoTime t = now_();
  samples out;
  {
    base::MutexLock l(mu_);
    // One search is tracked at a time. The running one is closed here, before its mode and start
    // time are overwritten: a second start 200 ms after the first yields a cancelled sample of
    // 0.2.
    if (searchActive_) {
      QuickPanelSample s = sample("search");
      s.mode = searchMode_;
      s.result = "cancelled";
      s.duration_seconds = seconds(t - searchStartAt_);
      out.push_back(std::move(s));
    }
    searchActive_ = true;
    searchMode_ = std::string(mode);
    searchStartAt_ = t;
  }
  send(out);
}

void qpTelemetryRecorder::onSearchEnd(std::string_view result) {
  const qpMonoTime t = now_();
  samples out;
  {
    base::MutexLock l(mu_);
    if (!searchActive_) return;
    searchActive_ = false;
    QuickPanelSample s = sample("search");
    s.mode = searchMode_;
    s.result = std::string(result);
    s.duration_seconds = seconds(t - searchStartAt_);
    out.push_back(std::move(s));
  }
  send(out);
}

void qpTelemetryRecorder::onPreviewStart(std::string_view id, std::string_view kindLabel) {
  if (id.empty()) return;
  const qpMonoTime t = now_();
  base::MutexLock l(mu_);
  previewID_ = std::string(id);
  previewStartAt_ = t;
  previewKind_ = std::string(qpPreviewContentKind(kindLabel));
}

void qpTelemetryRecorder::onPreviewReady(std::string_view id) {
  const qpMonoTime t = now_();
  samples out;
  {
    base::MutexLock l(mu_);
    // Matching the id drops a late answer for a row whose preview has been replaced; clearing the
    // id below drops a repeat.
    if (id.empty() || id != previewID_ || !previewStartAt_) return;
    QuickPanelSample s = sample("preview");
    s.content_kind = previewKind_;
    s.result = "succeeded";
    s.duration_seconds = seconds(t - *previewStartAt_);
    out.push_back(std::move(s));
    previewID_.clear();
    previewStartAt_.reset();
  }
  send(out);
}

void qpTelemetryRecorder::setOutcome(std::string_view outcome) {
  if (outcome.empty()) return;
  base::MutexLock l(mu_);
  // A finished action always names the session; the first of the others
  // wins.
  if (outcome == "pasted" || outcome == "copied" || outcome == "plugin_action" || sessionOutcome_.empty()) {
    sessionOutcome_ = std::string(outcome);
  }
}

void qpTelemetryRecorder::closeSession(std::string_view defaultOutcome) {
  const qpMonoTime t = now_();
  samples out;
  {
    base::MutexLock l(mu_);
    if (sessionClosed_) return;
    sessionClosed_ = true;
    // Does nothing if the open has finished; otherwise it counts as cancelled, so a closed session
    // has exactly one open_attempt.
    finishOpenLocked("cancelled", "none", out);
    if (searchActive_) {
      searchActive_ = false;
      QuickPanelSample s = sample("search");
      s.mode = searchMode_;
      s.result = "cancelled";
      s.duration_seconds = seconds(t - searchStartAt_);
      out.push_back(std::move(s));
    }
    QuickPanelSample s = sample("session");
    s.outcome = !sessionOutcome_.empty()    ? sessionOutcome_
                : !defaultOutcome.empty() ? std::string(defaultOutcome)
                                          : std::string("dismissed_escape");
    s.used_search = usedSearch_;
    s.used_filter = usedFilter_;
    s.duration_seconds = seconds(t - sessionStartAt_);
    out.push_back(std::move(s));
  }
  send(out);
}

std::shared_ptr<qpTelemetryRecorder> newQPTelemetry(qpSink sink, qpOpenInfo info, runtime::Clock& clock,
                                                    std::function<qpMonoTime()> now) {
  if (!sink) return nullptr;
  auto r = std::make_shared<qpTelemetryRecorder>(std::move(sink), info, std::move(now));
  const qpMonoTime t = r->now_();
  qpTelemetryRecorder::samples out;
  {
    base::MutexLock l(r->mu_);
    auto stage = [&](std::string_view name, std::chrono::nanoseconds d) REQUIRES(r->mu_) {
      QuickPanelSample s = r->sample("open_stage");
      s.stage = std::string(name);
      s.warmth = r->warmth_;
      s.duration_seconds = seconds(d);
      out.push_back(std::move(s));
    };
    if (info.targetCapture > 0ns) stage("target_capture", info.targetCapture);
    if (r->warmth_ == "cold" && info.processLaunch > 0ns) stage("process_launch", info.processLaunch);
    // The constructor puts its own time in place of a missing arrival, so the test is on `info`:
    // measured from that substitute, the dispatch would look almost instant.
    if (info.receivedAt) stage("main_dispatch", t - *info.receivedAt);
    // The timer holds the recorder weakly: a recorder dropped first sends
    // nothing.
    std::weak_ptr<qpTelemetryRecorder> weak = r;
    r->slowTimer_ = clock.AfterFunc(1s, [weak] {
      if (auto rec = weak.lock()) rec->onSlowTimeout();
    });
  }
  // Sent with the lock released but before the caller has the recorder, so the creation samples
  // come ahead of those from the caller's own calls.
  r->send(out);
  return r;
}

}  // namespace kivo::desktopui
