// Wake-up and network-change hints, gathered into spaced engine runs.
//
// Every hint (the computer woke, the network changed, a client said so)
// asks for a run; a burst is gathered for 1.5 s, and a run never begins
// less than 3 s after the previous one began. Stop is final: no run is
// scheduled or begun afterwards.
//
// NetworkMonitor watches the kernel's routing socket for link and address
// changes and CLOCK_BOOTTIME against CLOCK_MONOTONIC for sleeps, and
// reports each one that likely needs the peer links re-checked.
//
// Thread-safety: Schedule and Stop may be called from any thread; the run
// action is called on the clock's timer thread, outside the lock, and must
// hand long work to a task of its own.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::host {

inline constexpr runtime::Duration kWakeGather = std::chrono::milliseconds(1500);
inline constexpr runtime::Duration kWakeSpacing = std::chrono::seconds(3);

class WakeScheduler {
 public:
  WakeScheduler(runtime::Clock& clock, std::function<void()> run) : clock_(clock), run_(std::move(run)) {}
  ~WakeScheduler() { Stop(); }
  WakeScheduler(const WakeScheduler&) = delete;
  WakeScheduler& operator=(const WakeScheduler&) = delete;

  void Schedule();
  void Stop();

 private:
  void Fire(const std::shared_ptr<runtime::Timer>& which);

  runtime::Clock& clock_;
  const std::function<void()> run_;
  base::Mutex mu_;
  std::shared_ptr<runtime::Timer> timer_ GUARDED_BY(mu_);
  runtime::TimePoint last_run_ GUARDED_BY(mu_){};
  bool ran_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

struct NetworkChange {
  runtime::Duration clock_jump{0};  // > 0: the computer slept this long
  bool major = false;               // sockets likely need rebinding
};

class NetworkMonitor {
 public:
  // Fails when the routing socket cannot be opened.
  static Result<std::unique_ptr<NetworkMonitor>> Start(std::function<void(const NetworkChange&)> on_change);
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

 private:
  NetworkMonitor() = default;
  void Loop();
  int nl_ = -1;
  int stop_ = -1;
  std::function<void(const NetworkChange&)> on_change_;
  std::thread thread_;
};

// Sleep detection, separated for tests: the difference between the boot
// clock (which counts suspended time) and the monotonic clock grew by more
// than `threshold` since the previous reading.
class SleepDetector {
 public:
  explicit SleepDetector(runtime::Duration threshold = std::chrono::seconds(5)) : threshold_(threshold) {}
  // `boot` and `mono` are readings of the two clocks; returns the jump.
  runtime::Duration Observe(runtime::Duration boot, runtime::Duration mono);

 private:
  runtime::Duration threshold_;
  bool have_ = false;
  runtime::Duration offset_{0};
};

}  // namespace kivo::host
