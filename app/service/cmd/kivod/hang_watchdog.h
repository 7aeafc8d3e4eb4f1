// Hang watchdog: probes the service's own local API every 30 s, and after
// two consecutive failed status probes writes a snapshot of every task's
// state (personal paths masked) to logs/hang-<unix ns>.txt, at most once
// per 15 minutes, keeping the newest 4. It restarts and stops nothing.
// A probe that throws (its client could get no descriptor) has failed like
// any other; each status probe's outcome is logged at DEBUG
// ("service.hang_probe").
//
// Time, the probes and the stack capture are seams, so tests drive the
// loop with a FakeClock and scripted probe results.
//
// Thread-safety: the watchdog runs on its own task; Stop (or destruction)
// ends it and waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/service/internal/host/diagnostics.h"
#include "internal/base/error.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::kivod {

inline constexpr runtime::Duration kWatchdogInterval = std::chrono::seconds(30);
inline constexpr runtime::Duration kWatchdogProbeLimit = std::chrono::seconds(5);
inline constexpr int kWatchdogThreshold = 2;
inline constexpr runtime::Duration kWatchdogCooldown = std::chrono::minutes(15);
inline constexpr int kHangSnapshotsKept = 4;
inline constexpr size_t kStackBufferStart = 65536;
inline constexpr size_t kHangSnapshotLimit = 524288;

// "ok", "timeout" or "error".
using Probe = std::function<std::string(const runtime::Context&)>;

struct WatchdogSeams {
  runtime::Clock* clock = nullptr;  // null: the system clock
  Probe status_probe;
  Probe service_probe;
  // Fills the dump of every task into at most `limit` bytes; returns the
  // number of tasks.
  std::function<int(std::string& dump, size_t limit)> capture;
};

class HangWatchdog {
 public:
  HangWatchdog(runtime::Context ctx, std::string profile_dir, host::Diagnostics* logger, WatchdogSeams seams);
  ~HangWatchdog();
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;

 private:
  void Run();
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::string profile_dir_;
  host::Diagnostics* logger_;
  WatchdogSeams seams_;
  std::thread thread_;
};

// Probes over the local API client on `socket_path`.
std::unique_ptr<HangWatchdog> StartHangWatchdog(const runtime::Context& ctx, const std::string& profile_dir,
                                                const std::string& socket_path, host::Diagnostics* logger);

// The profile directory, then the home directory, replaced by "<profile>"
// and "<home>".
std::string SanitizeHangStack(const std::string& profile_dir, const std::string& home, std::string dump);
Status WriteHangSnapshot(const std::string& profile_dir, runtime::TimePoint t, std::string_view service_probe,
                         std::string_view status_probe, int tasks, const std::string& dump);
void PruneHangSnapshots(const std::string& logs_dir, int keep);
// The threads of this process with their stacks (thread_stacks.h).
int CaptureTasks(std::string& dump, size_t limit);

}  // namespace kivo::kivod
