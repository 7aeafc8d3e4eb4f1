// Coordinator: the helper's side of the Action Cue. It follows the
// service's events, reads the current cue slot, asks the cue role to show
// the cue, a receive progress or nothing, and while a cue is on screen
// holds its configured global shortcut, so that one chord triggers the
// cue's default action. It keeps the cue away while the Quick Panel shows
// or a Floating Stack session runs (suppression), and stays quiet when the
// cue is switched off.
//
// A shortcut without a modifier (the default is a bare "Space") is held
// only while the pointer is over the pill: grabbed whenever a cue shows,
// it would eat the spaces of a user who types on and could fire the
// action by accident.
//
// Threads: Run is the only task that reconciles (and the only user of
// `shown`); Observe, Wake, Hidden, SetSuppressed and SetPointerOver may
// come from any thread; the shortcut is applied, triggered and stopped on
// the UI thread (Deps::post). `mu_` is never held across a request to the
// service or to the cue role. The coordinator is destroyed on the UI
// thread after Run has returned; it joins its trigger requests (each has
// a 15 s limit).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/localapi/records_desktop.h"
#include "internal/localapi/records_service.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/errands.h"

namespace kivo::api {
class Client;
}

namespace kivo::cuehelper {

// {"cue_id"}: what the helper and the cue role tell each other.
struct Visibility {
  std::string CueID;
};
nlohmann::json ToJson(const Visibility& v);
// "missing cue_id" for a payload without one (or that is no record).
Result<Visibility> VisibilityFromPayload(const nlohmann::json& payload);

inline constexpr std::string_view kSuppressQuickPanel = "quick_panel";
inline constexpr std::string_view kSuppressFloatingStack = "floating_stack";

// The world as the coordinator sees it. Every member is required unless
// marked; New fills them from a client and the role processes.
struct Deps {
  std::function<localconfig::DesktopCue()> config;
  // GET /v1/cue; none when there is no cue.
  std::function<Result<std::optional<api::CueSlot>>(const runtime::Context&)> cue;
  std::function<Result<std::vector<api::Json>>(const runtime::Context&)> active_operations;
  std::function<Result<api::CueTriggerResponse>(const runtime::Context&, const std::string& cue_id,
                                                const std::string& request_id)>
      trigger;
  // One command to the cue role; `reply` (when given) receives its cue id.
  std::function<Status(const runtime::Context&, const std::string& command, const std::optional<Visibility>&,
                       Visibility* reply)>
      call_role;
  std::function<Result<bool>(const runtime::Context&)> retire_stale_role;
  std::function<Status(const runtime::Context&)> launch_role;
  // Runs a function on the UI thread.
  std::function<void(std::function<void()>)> post;
  // The UI thread's global keys; absent: cues show without a shortcut.
  std::function<Status(const std::string& chord, std::function<void()> action)> register_key;
  std::function<void(const std::string& chord)> unregister_key;
  // Carries out a triggered action's output (open effects).
  std::function<Status(const api::ActionOutput&)> execute;
  runtime::Clock* clock = nullptr;  // the system clock when null
};

class Coordinator {
 public:
  explicit Coordinator(Deps deps);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // The reconciliation loop until `ctx` ends.
  void Run(const runtime::Context& ctx);
  void Observe(const api::Event& e);
  void Wake();
  void SetSuppressed(std::string_view reason, bool on);
  bool IsSuppressed();
  // The user dismissed or triggered this cue.
  void Hidden(const std::string& cue_id);
  // The pointer is over (or left) the pill of this cue.
  void SetPointerOver(const std::string& cue_id, bool over);
  // UI thread: no shortcut any more, for good.
  void Stop();

  // The chord held now (UI thread; empty when none). For tests.
  std::string RegisteredChord() const { return registered_.key; }

 private:
  struct Binding {
    std::string cue_id, key;
    runtime::TimePoint expires{};
    bool modifierless = false;
  };
  std::optional<runtime::TimePoint> reconcile(const runtime::Context& ctx, std::string& shown);
  bool reconcileReceive(const runtime::Context& ctx, std::string& shown);
  Status show(const runtime::Context& ctx, const std::string& cue_id, Visibility* reply);
  void clearWindow(std::string& shown);
  Binding currentBinding();
  void queueShortcut();
  void applyShortcut();
  void trigger(const std::string& cue_id);

  // The one-slot wake signal, shared with the loop's timer so that a timer
  // firing late never reaches a coordinator that is gone.
  struct WakeBox {
    base::Mutex mu;
    base::CondVar cv;
    bool wake GUARDED_BY(mu) = false;
    void Wake() {
      base::MutexLock l(mu);
      wake = true;
      cv.SignalAll();
    }
  };
  Deps deps_;
  runtime::Clock& clock_;
  std::shared_ptr<WakeBox> wake_ = std::make_shared<WakeBox>();

  base::Mutex mu_;
  std::string candidate_ GUARDED_BY(mu_);
  bool hidden_ GUARDED_BY(mu_) = false;
  Binding desired_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::set<std::string, std::less<>> suppressed_ GUARDED_BY(mu_);
  std::string pointer_over_ GUARDED_BY(mu_);
  std::atomic<bool> queued_{false};
  Binding registered_;  // UI thread only
  // Gone with the coordinator: posted work checks it.
  std::shared_ptr<Coordinator*> alive_ = std::make_shared<Coordinator*>(this);

  // The trigger requests; joined at the end.
  runtime::Errands tasks_;
};

// The chord for the configured cue shortcut in the global keys' normal
// form, and whether it has no modifier; empty for none or one that does
// not parse.
struct CueChord {
  std::string chord;
  bool modifierless = false;
};
CueChord CueShortcutChord(std::string_view configured);

// "helper-cue-" and 24 lower-case hexadecimal digits.
std::string NewRequestID(std::string_view prefix);

// Deps over a service client and the profile's role processes; the
// shortcut and UI members are left for the helper to fill.
Deps ServiceDeps(api::Client* client, std::string profile, std::string socket,
                 std::function<localconfig::DesktopCue()> config);

}  // namespace kivo::cuehelper
