// The cue role's window: RunWindow owns the one overlay that shows the
// Action Cue pill at the bottom centre of the primary display's work area.
// It keeps the pill in step with the service (the current cue slot and
// large incoming transfers, through its own event stream that reconnects
// 300 ms after it ends), answers the role's "refresh" and "clear"
// signals, carries out the pill's buttons (trigger, dismiss, cancel a
// transfer), keeps a hovered slot alive, reports which cue is visible, and
// quits as soon as nothing is left to show.
//
// The overlay never takes the keyboard and takes the pointer only inside
// the capsule (rebuilt only when the pill moves); it ticks at frame rate
// only while something animates, every 48 ms while a countdown runs, and
// not at all while hidden; a countdown or a running transfer is drawn again
// only when something of it moves a device pixel (MotionKey), except while
// a transfer's band runs (TransferBandRuns): its picture then changes at
// nearly every tick, and the UI thread paces those frames itself at the
// tick's interval, the run loop ticking slowly. Between ticks its run
// loop sleeps until a signal, the service's events or the next poll of a
// running transfer wake it; operation events read the transfer at most once a frame, and
// the transfer's poll waits 150 ms after the last read.
//
// An action that does not go through (trigger, dismiss, discard, or its
// open effect; a trigger the service answers without running anything
// too) is written to the role's log (stderr) and shows the pill's failed
// look for 2 s before the role quits.
//
// Threads: GTK's main thread runs the window, its view and every change
// of what is shown; a run-loop task handles ticks, signals and the
// service's answers, one at a time; an event-stream task; one short task
// per keep-alive and per action. RunWindow joins them all before it
// returns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop/internal/cue/receive.h"
#include "app/desktop/internal/cue/pill_window.h"
#include "app/desktop/internal/cue/placement.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/internal/uigtk/window.h"
#include "internal/base/mutex.h"
#include "internal/localapi/records_desktop.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wake_queue.h"

namespace kivo::api {
class Client;
}

namespace kivo::cue {

// The one answer a refresh gets: the cue id visible afterwards, or empty.
class ShownReply {
 public:
  // The first answer counts; later ones are dropped.
  void Put(const std::string& cue_id);
  // The answer, or none when `ctx` ends first.
  std::optional<std::string> Wait(const runtime::Context& ctx);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<std::string> value_ GUARDED_BY(mu_);
};

// One request of the role's IPC handler for the window.
struct Signal {
  runtime::Context Context = runtime::Context::Background();  // carries the request's deadline
  std::string CueID;  // empty: whatever the service offers now
  bool Clear = false;
  std::shared_ptr<ShownReply> Shown;  // a refresh's answer; unused for a clear
};

// The bounded queue from the IPC handler to the window (8 signals). The
// window's own wake-ups (the service's events, a shown pill) reach its run
// loop through the same wait, by Wake.
class SignalQueue : public runtime::WakeQueue<Signal> {
 public:
  explicit SignalQueue(size_t capacity = 8) : WakeQueue(capacity) {}
  // Waits while the queue is full; the context's error when it ends first,
  // "cue window closed" once the queue is closed.
  Status Push(const runtime::Context& ctx, Signal s);
};

struct WindowOptions {
  runtime::Context context = runtime::Context::Background();
  api::Client* client = nullptr;  // required
  std::optional<api::CueSlot> slot;
  std::optional<ReceiveSnapshot> receive;
  SignalQueue* signals = nullptr;  // required
  // The visible cue id, or empty when none is visible.
  std::function<void(const std::string&)> on_visibility;
  // The pointer went over the pill of a cue (true) or left it.
  std::function<void(const std::string& cue_id, bool over)> on_hover;
  // UI thread: the overlay's window, once made and before it first shows;
  // it lives until RunWindow returns.
  std::function<void(GtkWindow*)> on_window;
  localconfig::Desktop desktop;
};

// Runs the window until nothing is left to show, the context ends or the
// signal queue closes. GTK must be initialised; runs GTK's main loop.
Status RunWindow(WindowOptions o);

}  // namespace kivo::cue
