// Controller: the actions of one Quick Panel session. Open records the
// window that had the focus before the panel (the target); Start copies a
// history item to the system clipboard, or copies it and pastes it into
// the target: the panel hides, the focus goes back to the target, the
// controller waits (every 20 ms, at most 5 s) until the target really has
// the keyboard and no key is held, has the action's thread check that the
// clipboard still holds what was just written, and only once that thread
// says "ready to type" types Ctrl+V. A key held in the
// target for a second (where the platform tells a held key from a focus
// still on its way) ends the wait with nothing typed. Every action ends
// with a status message, a failure code and telemetry samples.
//
// One action at a time. Open, Dismiss and Cancel invalidate the action in
// flight: its context is cancelled, the generation moves on so that a
// result still on its way is dropped, and its completion callback is never
// called.
//
// Thread-safety: every method on the UI thread, which never waits on the
// service. An action's clipboard write, and for a paste the check of that
// write once the target is ready, run on a thread of its own that reads
// only its own copies and hands each result back through Dispatch; timers
// do the same. The controller joins those threads when destroyed (their
// contexts are cancelled first); a result dispatched after that is
// dropped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/internal/quickpanel/errors.h"
#include "app/desktop/internal/quickpanel/platform.h"
#include "internal/observability/quick_panel.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/signal.h"

namespace kivo::api {
class Client;
}

namespace kivo::quickpanel {

// Writes a history item to the system clipboard and later tells whether
// the clipboard still holds that write.
class ClipboardApplier {
 public:
  virtual ~ClipboardApplier() = default;
  // Returns an opaque fingerprint of the write. Called off the UI thread.
  virtual Result<std::string> Apply(const runtime::Context& ctx, api::Client* client, const std::string& id,
                                    bool plain) = 0;
  // Called right before the paste keystroke; the controller calls it on
  // the action's thread, never on the UI thread.
  virtual bool Matches(const std::string& fingerprint) = 0;
};

// An applier that can also ask the service for a local-only write.
class LocalOnlyApplier {
 public:
  virtual ~LocalOnlyApplier() = default;
  virtual Result<std::string> ApplyLocalOnly(const runtime::Context& ctx, api::Client* client,
                                             const std::string& id, bool plain) = 0;
};

struct Options {
  runtime::Context Context = runtime::Context::Background();
  api::Client* Client = nullptr;
  ClipboardApplier* Clipboard = nullptr;  // required; outlives the controller
  quickpanel::Platform* Platform = nullptr;  // required; outlives the controller
  // Posts a function to the UI thread. Required.
  std::function<void(std::function<void()>)> Dispatch;
  std::function<void(bool)> Visible;
  std::function<void()> Changed;
  // Called on the UI thread and, for the prepare and apply durations, on
  // the action's own thread.
  std::function<void(const observability::QuickPanelSample&)> Telemetry;
  // The 20 ms and 150 ms steps and the telemetry times; the system clock
  // when null.
  runtime::Clock* Clock = nullptr;
};

class Controller {
 public:
  explicit Controller(Options options);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts a session: captures the target.
  void Open();
  // Starts an action on a history item; `on_complete` (optional) runs
  // once with the outcome unless the action is invalidated first.
  Status Start(const std::string& id, bool plain, bool paste, bool keep_open, bool local_only,
               std::function<void(bool)> on_complete = nullptr);
  // Ends any action; with `restore`, gives the focus back to the target;
  // hides the panel.
  void Dismiss(bool restore);
  void Cancel();
  // Empty after a sent paste or a copy, else the status message.
  std::string FailureMessage() const;

  bool Busy() const { return busy_; }
  bool CanPaste() const { return can_paste_; }
  bool Sent() const { return sent_; }
  // Whether Start accepted an action since the last Open.
  bool Started() const { return started_; }
  const std::string& TargetName() const { return target_name_; }
  const std::string& Message() const { return message_; }
  const Target& target() const { return target_; }

 private:
  struct ActionTelemetry {
    std::string kind;
    runtime::TimePoint started_at;
    std::optional<runtime::TimePoint> focus_return_start;
    bool done = false;
  };
  struct Applied {
    uint64_t generation;
    runtime::Context ctx;
    Result<std::string> fingerprint;
    bool paste, keep_open;
  };

  void Invalidate();
  void HandleApplied(Applied a);
  // `held_since`: when a key was first seen held in the target, while it
  // has been ever since.
  void Await(uint64_t generation, runtime::TimePoint deadline, std::optional<runtime::TimePoint> held_since,
             bool keep_open);
  // The action's thread checked the clipboard: types, or gives up when it
  // no longer holds the write.
  void Type(uint64_t generation, bool matched, bool keep_open);
  void Finish(const std::optional<Error>& err, bool sent);
  void FinishTelemetry(const std::optional<Error>& err);
  void EmitResult(const std::string& kind, const std::optional<Error>& err);
  void EmitDuration(const std::string& stage, const std::string& kind, const std::optional<Error>& err,
                    runtime::Duration d);
  // Runs `fn` on the UI thread after `d`, unless the controller is gone.
  void After(runtime::Duration d, std::function<void()> fn);
  void Post(std::function<void()> fn);
  void ReapTasks();

  std::optional<Error> capture_err_;
  Options options_;
  runtime::Clock& clock_;
  Target target_;
  uint64_t generation_ = 0;
  runtime::CancelFunc cancel_;
  // Fired once the target is ready: the action's thread then checks the
  // clipboard. Null outside a paste's wait.
  std::shared_ptr<runtime::Signal> target_ready_;
  std::shared_ptr<ActionTelemetry> active_;
  std::function<void(bool)> on_complete_;
  bool busy_ = false;
  bool can_paste_ = false;
  bool sent_ = false;
  bool started_ = false;
  std::string target_name_;
  std::string message_;

  // Gone with the controller: what Dispatch and the timers run checks it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Task> tasks_;
  std::shared_ptr<runtime::Timer> timer_;
};

}  // namespace kivo::quickpanel
