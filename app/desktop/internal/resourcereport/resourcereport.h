// Reporter: what a long-lived desktop role process costs, sent to the
// service as one resource sample per window of time (60 s), each marked
// "foreground" or "background" by where the role's window was; and the
// role's process id registered with the service for the service's own
// sampling: again each time the service's socket is replaced (a service
// that restarted learns it again), and every 30 s while a registration
// fails or where the socket cannot be followed.
//
// A window ends at each interval tick, at each app-state change and at
// Close; with `hold_background`, a background window has no tick and ends
// only at the next app-state change, telemetry switch or Close. A window whose app state is mixed (two changes, or a change well
// inside it) is not reported at all, so no sample mixes foreground and
// background time. Switching telemetry on or off starts a fresh window and
// drops every sample of the old setting still queued.
//
// Locks, in this order when nested: `mu_`, then `sampler_mu_` or
// `state_mu_` (never both). SetAppState takes only `state_mu_`, so a UI
// thread never waits for a measurement or a request; requests never run
// under a lock.
//
// Thread-safety: every method may be called from any thread; the free
// functions below accept an absent reporter.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/localconfig/config.h"
#include "internal/procmetrics/procmetrics.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktop::resourcereport {

inline constexpr std::string_view kForeground = "foreground";
inline constexpr std::string_view kBackground = "background";
inline constexpr size_t kMaxTransitions = 16;
inline constexpr size_t kMaxQueued = 16;
inline constexpr std::chrono::seconds kDefaultInterval{60};
inline constexpr std::chrono::seconds kRegisterEvery{30};
// A new service binds its socket some time before it answers; the change
// is taken once the directory has been quiet this long.
inline constexpr std::chrono::milliseconds kSocketSettle{250};
inline constexpr std::chrono::seconds kMinFinalWindow{10};

// Where the reporter's requests go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status PostSample(const runtime::Context& ctx, const nlohmann::json& sample) = 0;
  virtual Status Register(const runtime::Context& ctx, const std::string& role, int64_t pid) = 0;
  virtual Status Unregister(const runtime::Context& ctx, const std::string& role, int64_t pid) = 0;
};

// The service's local API on `socket`.
std::unique_ptr<Sink> ServiceSink(const std::string& socket);

// telemetry.enabled and telemetry.metrics.enabled.
bool TelemetryEnabled(const localconfig::Config& c);

struct Transition {
  std::string prev, next;
  runtime::TimePoint at;
};

// The app state a window from `start` to `end` counts as, or none when it
// is not to be reported: overflowed or two or more changes; one change
// counts only when it came at the very end (within a tenth of the time
// before it, held between 25 and 250 ms), as its previous state.
std::optional<std::string> ResolveWindowState(const std::vector<Transition>& changes, bool overflow,
                                              runtime::TimePoint start, runtime::TimePoint end,
                                              const std::string& app_state);

struct Options {
  std::string role;  // "tray", "gui" or "quick_panel"
  std::unique_ptr<Sink> sink;
  bool enabled = false;
  std::chrono::nanoseconds interval{0};  // 0 or less: 60 s
  std::string initial_state;             // "foreground", else background
  runtime::Clock* clock = nullptr;       // the system clock when absent
  std::function<procmetrics::Snapshot()> probe;  // this process when absent
  int64_t pid = 0;                               // this process when 0
  // The service's socket, followed so that a replaced one (a restarted
  // service) is registered with at once; empty: every kRegisterEvery.
  std::string service_socket;
  // For a role that does nothing of its own while in the background (the
  // hidden Quick Panel): its background window arms no timer and runs on
  // until the role comes to the front, telemetry is switched or Close, and
  // is then reported as one background sample of the whole span. It would
  // otherwise wake once an interval only to say it did nothing. Foreground
  // windows keep the interval.
  bool hold_background = false;
};

class Reporter {
 public:
  static std::unique_ptr<Reporter> New(const runtime::Context& parent, Options o);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void SetEnabled(bool on);
  // Only "foreground" and "background" count.
  void SetAppState(const std::string& state);
  // Sends a last sample of at least 10 s and unregisters the process.
  void Close();

 private:
  struct Item {
    uint64_t epoch;
    runtime::Context ctx;
    nlohmann::json sample;
  };
  struct Events;
  Reporter(const runtime::Context& parent, Options o);
  void Run();
  void SenderLoop();
  void Poke();
  void ArmTimer(bool enabled);
  // Whether the current window ends at an interval tick.
  bool TimedLocked() const REQUIRES(mu_);
  // What the sampler takes the current window's length to be, to tell a
  // suspended machine: none for a held background window.
  std::chrono::nanoseconds ExpectedWindowLocked() const REQUIRES(mu_);
  bool HasPendingTransitions();
  void SettleLocked() REQUIRES(mu_);
  std::pair<std::vector<Transition>, bool> PopUpTo(runtime::TimePoint end) EXCLUDES(state_mu_);
  nlohmann::json BuildSample(const procmetrics::Delta& d, const std::string& state) const;
  void EnqueueLocked(nlohmann::json sample) REQUIRES(mu_);
  bool IsEpochActive(uint64_t epoch);
  bool RegisterPid();
  // Arms the next registration after one that went `ok`.
  void ArmRegistration(bool ok);
  void WatchSocket();

  const std::string role_;
  std::unique_ptr<Sink> sink_;
  const std::chrono::nanoseconds interval_;
  const bool hold_background_;
  runtime::Clock& clock_;
  const int64_t pid_;
  runtime::Context root_ctx_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<Events> events_;
  const std::string socket_;

  base::Mutex mu_ ACQUIRED_BEFORE(sampler_mu_, state_mu_);
  bool enabled_ GUARDED_BY(mu_) = false;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
  std::string app_state_ GUARDED_BY(mu_);
  runtime::TimePoint base_time_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::optional<runtime::Context> send_ctx_ GUARDED_BY(mu_);
  runtime::CancelFunc send_cancel_ GUARDED_BY(mu_);

  base::Mutex sampler_mu_;
  procmetrics::Sampler sampler_ GUARDED_BY(sampler_mu_);

  base::Mutex state_mu_;
  std::string ui_state_ GUARDED_BY(state_mu_);
  bool ui_closed_ GUARDED_BY(state_mu_) = false;
  std::vector<Transition> state_events_ GUARDED_BY(state_mu_);
  bool state_overflow_ GUARDED_BY(state_mu_) = false;

  base::Mutex queue_mu_;
  base::CondVar queue_cv_;
  std::deque<Item> queue_ GUARDED_BY(queue_mu_);
  bool sender_stop_ GUARDED_BY(queue_mu_) = false;

  std::thread run_, sender_, watch_;
};

void SetEnabled(Reporter* r, bool on);
void SetAppState(Reporter* r, const std::string& state);
void Close(Reporter* r);

}  // namespace kivo::desktop::resourcereport
