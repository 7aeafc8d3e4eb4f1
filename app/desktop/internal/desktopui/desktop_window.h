// Desktop: the handle of one desktop window that shows service data. It
// owns the window's view state, its toast store and its live mirror:
// NewDesktop makes them, points the view at the store and starts the
// mirror's tasks (contacting nothing), View draws a frame, Close ends the
// mirror. The mirror's queued continuations point into the view state, so
// the destructor closes the mirror (which drops them) before the view
// goes; keep that order.
//
// Until the history workspace is built, historyRows is the window's least
// view of the mirror: a row per loaded entry, keyed by its history id, and
// the read error when there is one.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

class Desktop {
 public:
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  viewState& d() { return view_; }
  liveState& live() { return *live_; }

  // Run once, on the first frame that shows a loaded history window of the
  // current search while the window is not hidden.
  std::function<void()> firstHistoryFrame;
  // The window's root view; historyRows when unset.
  std::function<void(ui::Ui&, viewState&)> rootView;

  // One frame: binds the window's redraw service, runs the mirror's poll
  // (pollMirror), then the root view, and hands the frame's clipboard text
  // (a copy without the window's copy hook) to the toolkit.
  void View(ui::Ui& ui, RedrawHandle redraw, bool hidden = false);
  void Close();
  // Shows a toast in the window (toasts.h, showToast): nothing without the
  // window's store or with an empty title.
  void ShowToast(std::string_view status, std::string_view title, revorir::ToastOptions options = {});

 private:
  friend std::unique_ptr<Desktop> NewDesktop(const runtime::Context&, api::Client*, runtime::Clock&);
  Desktop() = default;
  std::unique_ptr<liveState> live_ = std::make_unique<liveState>();
  // Before view_, which points at it: the store outlives the view.
  revorir::ToastStore toasts_;
  viewState view_;
};

std::unique_ptr<Desktop> NewDesktop(const runtime::Context& ctx, api::Client* client,
                                    runtime::Clock& clock = runtime::SystemClock());

// The least history view: the read error (key "read-error") above a row per
// entry (keyed by its id, under "history-rows"), as many as fit the window.
void historyRows(ui::Ui& ui, viewState& v);

}  // namespace kivo::desktopui
