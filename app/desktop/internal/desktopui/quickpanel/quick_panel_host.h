// ProcessPanel: the Quick Panel as one object, owned by the quick-panel
// role for the life of its process. Every open builds a fresh session (a
// quickPanelState with its own mirror, a new paste engine and a new panel
// window); every dismissal releases it one main-loop turn later and keeps
// a small resume record (query, filters, zoom, an undelivered paste's
// failure, a committed but undelivered merge) for the next open.
//
// The process never captures the foreground window: the helper role does
// and hands the target (or the word of its capture failure) over with the
// activation; the role's platform wrapper returns that to the engine.
//
// What the toolkit and the engine provide enters through ProcessPanelDeps,
// so the host itself is headless: the role supplies a GTK window and the
// engine; tests supply fakes.
//
// Thread-safety: every method, and every callback the deps call, runs on
// the UI toolkit's main thread. The one background step (posting a
// release) touches no panel state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live_quick.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_telemetry.h"
#include "internal/localapi/client.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

// The paste engine of one session as the host drives it.
class PanelEngine : public Controller {
 public:
  virtual void Open() = 0;                 // reads the handed-over target
  virtual void Dismiss(bool restoreFocus) = 0;
  // Whether start accepted an action since the last Open.
  virtual bool Started() const = 0;
};

// What the engine reports back; each runs on the main thread.
struct PanelEngineEvents {
  std::function<void(bool visible)> visible;
  std::function<void()> changed;
  // An "action_result" sample's result and kind.
  std::function<void(const std::string& result, const std::string& kind)> actionResult;
};

// The panel window of one session.
class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  virtual void Show() = 0;     // shows and takes the keyboard
  virtual void Hide() = 0;     // hides and gives the keyboard back
  virtual void Destroy() = 0;  // no on-closed callback after this
  virtual bool IsVisible() const = 0;
  virtual bool HasFocus() const = 0;
  virtual void Redraw() = 0;
  virtual void Resize(int width, int height) = 0;
};

struct ProcessPanelDeps {
  runtime::Context ctx = runtime::Context::Background();
  api::Client* client = nullptr;
  runtime::Clock* clock = nullptr;  // the system clock when null
  // The configuration record ("desktop" ...) as the service holds it; read
  // once per open. Empty: defaults.
  std::function<api::Json()> settings;
  // Opens the main window at a target word ("main", "settings").
  std::function<void(const std::string&)> root;
  // Posts to the main loop. Required.
  std::function<void(std::function<void()>)> post;
  // A new engine for a session. Required.
  std::function<std::unique_ptr<PanelEngine>(const runtime::Context&, PanelEngineEvents)> newEngine;
  // A new panel window for a session at a position (none: the toolkit
  // places it); `closed` runs when the system closes it. Required.
  std::function<std::unique_ptr<PanelWindow>(quickPanelState&, std::optional<std::pair<int, int>> position,
                                             std::function<void()> closed)>
      newWindow;
  // The position for a window of the size at the placement mode, or none.
  std::function<std::optional<std::pair<int, int>>(const std::string& mode, int width, int height)> place;
  // Tells the role the panel showed or hid.
  std::function<void(bool)> onVisibility;
  // The Floating Stack; empty: "悬浮" does nothing.
  std::function<void(const std::vector<std::string>&)> onStartStack;
  // Shows a file of this machine in the desktop's file manager (on a
  // worker task); empty: Ctrl+O shows no file.
  std::function<Status(const std::string& path)> reveal;
  // The open and session samples' sink; empty: nothing is measured.
  qpSink telemetry;
};

// What the next open takes over.
struct panelMergeResume {
  std::vector<std::string> ids;
  std::map<std::string, qpEntry> entries;
  std::string sepID, reqKey, reqID, committedID;
};
struct panelResume {
  std::string query, kind, pasteFailure;
  bool favoriteOnly = false;
  std::vector<qpFilter> chips;
  int windowZoom = 0, textZoom = 0;
  std::optional<panelMergeResume> merge;
};

// 380 × 366 at the window zoom step, truncated.
std::pair<int, int> qpPanelSize(int windowZoom);

class ProcessPanel {
 public:
  explicit ProcessPanel(ProcessPanelDeps deps);
  ~ProcessPanel();
  ProcessPanel(const ProcessPanel&) = delete;
  ProcessPanel& operator=(const ProcessPanel&) = delete;

  bool Visible() const;
  bool Focused() const;
  void Focus();
  void FilterFavorites();
  void HideWithOutcome(const std::string& outcome);
  void Hide() { HideWithOutcome("dismissed_toggle"); }
  // Opens a new session (or re-raises the visible one) measured with the
  // activation's own context: what triggered it, the durations its sender
  // measured and when it arrived here (the new session's recorder counts
  // the open from the trigger on). A re-raise with a trigger reports one
  // attempt of an already visible panel.
  void OpenWithTelemetry(bool favorites, qpOpenInfo info);
  void Open(bool favorites) { OpenWithTelemetry(favorites, {}); }
  // The system's locales, most preferred first: each session's texts
  // follow them while the configuration names no language.
  void SetPreferredLanguages(std::vector<std::string> languages) { preferredLanguages_ = std::move(languages); }
  // Releases the session with its window; the resume record stays.
  void Close();

  // The current session, for the role's status and for tests; null when
  // closed.
  quickPanelState* state() { return session_ ? session_->state.get() : nullptr; }
  const panelResume& resume() const { return resume_; }
  PanelEngine* engine() { return session_ ? session_->engine.get() : nullptr; }

 private:
  struct sessionExtras;
  struct session {
    std::shared_ptr<sessionExtras> extras;  // the redraw service and the telemetry recorder
    std::unique_ptr<quickPanelState> state;
    std::unique_ptr<PanelEngine> engine;
    std::unique_ptr<PanelWindow> window;
    bool releasePending = false;
  };
  void release(session* s, bool destroy);
  void takeResume(quickPanelState& p);
  PanelEngineEvents engineEvents(std::function<ProcessPanel*()> current);
  std::vector<std::string> preferredLanguages_;
  void changed(session* s);

  ProcessPanelDeps deps_;
  runtime::Clock& clock_;
  std::unique_ptr<session> session_;
  panelResume resume_;
  // Dropped with the panel: posted work that arrives later does nothing.
  std::shared_ptr<ProcessPanel*> alive_ = std::make_shared<ProcessPanel*>(this);
};

}  // namespace kivo::desktopui
