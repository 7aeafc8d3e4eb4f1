// The measurements of one opening of the Quick Panel: how long the open
// took stage by stage (from the user's trigger to a panel that is drawn,
// has the keyboard and shows history), whether it finished, failed or was
// abandoned, the searches and previews of the session and how the session
// ended. Each measurement becomes a QuickPanelSample handed to the sink the
// host gives; the recorder sends nothing itself.
//
// Durations are taken on a monotonic clock (`now`), so a step of the wall
// clock never bends them; a negative difference is reported as 0. The
// slow-open timer runs on the runtime clock's timer task.
//
// Thread-safety: every operation may be called from any thread (the UI
// thread's frames, the host's open and close, the timer's own task). Each
// holds mu_ only while it reads and updates the record; the sink is called
// after mu_ is released, in the order the samples were collected, so a sink
// may block or call back without deadlock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/observability/quick_panel.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

using qpMonoTime = std::chrono::steady_clock::time_point;
using qpSink = std::function<void(const observability::QuickPanelSample&)>;

// How an open began.
struct qpOpenInfo {
  std::string trigger;  // "hotkey" when empty
  std::string warmth;   // "warm" when empty; "cold" for a fresh process
  std::string action;   // "open" when empty
  std::chrono::nanoseconds preIPC{0};          // before the request reached this process
  std::chrono::nanoseconds targetCapture{0};   // capturing the target window
  std::chrono::nanoseconds processLaunch{0};   // starting this process (cold opens)
  std::optional<qpMonoTime> receivedAt;        // the open request's arrival
};

class qpTelemetryRecorder {
 public:
  // Prefer newQPTelemetry, which also sends the creation samples and
  // starts the slow-open timer.
  qpTelemetryRecorder(qpSink sink, const qpOpenInfo& info, std::function<qpMonoTime()> now);
  ~qpTelemetryRecorder();
  qpTelemetryRecorder(const qpTelemetryRecorder&) = delete;
  qpTelemetryRecorder& operator=(const qpTelemetryRecorder&) = delete;

  void recordPlacement(std::chrono::nanoseconds took, std::string_view mode);
  void markHistoryLoadStart();
  void recordWindowCreate(std::chrono::nanoseconds took);
  void onFrame(bool inputReady, bool usedSearch, bool usedFilter);
  void onHistoryReady(bool failed);
  void onSearchStart(std::string_view mode);
  void onSearchEnd(std::string_view result);
  void onPreviewStart(std::string_view id, std::string_view kindLabel);
  void onPreviewReady(std::string_view id);
  void setOutcome(std::string_view outcome);
  void closeSession(std::string_view defaultOutcome);
  // The slow-open timer's task.
  void onSlowTimeout();

 private:
  friend std::shared_ptr<qpTelemetryRecorder> newQPTelemetry(qpSink, qpOpenInfo, runtime::Clock&,
                                                             std::function<qpMonoTime()>);
  using samples = std::vector<observability::QuickPanelSample>;
  observability::QuickPanelSample sample(std::string_view event) const REQUIRES(mu_);
  double stitchedSeconds(qpMonoTime t) const REQUIRES(mu_);
  void finishOpenLocked(std::string_view result, std::string_view code, samples& out) REQUIRES(mu_);
  void send(const samples& out) const;

  const qpSink emit_;
  const std::function<qpMonoTime()> now_;
  mutable base::Mutex mu_;
  std::string trigger_ GUARDED_BY(mu_), warmth_ GUARDED_BY(mu_), action_ GUARDED_BY(mu_);
  std::chrono::nanoseconds preIPC_ GUARDED_BY(mu_){0};
  qpMonoTime ipcRecvAt_ GUARDED_BY(mu_), sessionStartAt_ GUARDED_BY(mu_);
  std::optional<qpMonoTime> windowShownAt_ GUARDED_BY(mu_), firstFrameAt_ GUARDED_BY(mu_),
      historyStartAt_ GUARDED_BY(mu_);
  std::string activeStage_ GUARDED_BY(mu_);
  bool firstFrameDone_ GUARDED_BY(mu_) = false, inputReadyDone_ GUARDED_BY(mu_) = false,
       historyReadyDone_ GUARDED_BY(mu_) = false, openFinished_ GUARDED_BY(mu_) = false,
       slowFired_ GUARDED_BY(mu_) = false;
  std::shared_ptr<runtime::Timer> slowTimer_ GUARDED_BY(mu_);
  std::string sessionOutcome_ GUARDED_BY(mu_);
  bool usedSearch_ GUARDED_BY(mu_) = false, usedFilter_ GUARDED_BY(mu_) = false,
       sessionClosed_ GUARDED_BY(mu_) = false;
  bool searchActive_ GUARDED_BY(mu_) = false;
  std::string searchMode_ GUARDED_BY(mu_);
  qpMonoTime searchStartAt_ GUARDED_BY(mu_);
  std::string previewID_ GUARDED_BY(mu_), previewKind_ GUARDED_BY(mu_);
  std::optional<qpMonoTime> previewStartAt_ GUARDED_BY(mu_);
};

// A recorder for one open, or null without a sink (every hook then does
// nothing). Sends the creation samples and arms the 1-second slow-open
// timer on `clock`. `now` is the monotonic clock (steady_clock when empty).
std::shared_ptr<qpTelemetryRecorder> newQPTelemetry(qpSink sink, qpOpenInfo info, runtime::Clock& clock,
                                                    std::function<qpMonoTime()> now = {});

// The content kind of a row's kind label: "text", "image", "files" or
// "unknown".
std::string_view qpPreviewContentKind(std::string_view kindLabel);

}  // namespace kivo::desktopui
