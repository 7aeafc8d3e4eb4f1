// The start-up log: how a process of the profile gets going. Each phase of
// a start-up is recorded as one local JSON line with the message
// "desktop.startup" when it begins ("started") and when it ends (its
// outcome, a code and how long it took), in the profile's local log
// segments beside the process's other lines. These lines never leave the
// machine.
//
// Only the roles "gui", "tray", "kivod" and "quick_panel" keep one. A
// component records its phases unconditionally through Phase(log, name):
// with no log (nullptr) that does nothing, so only a process started with a
// start-up log writes lines. Phases, results and codes outside the fixed
// vocabularies are not recorded; recording never fails its caller and
// never waits for the disk.
//
// Thread-safety: every method may be called from any thread; an end
// function may run on another thread than the one that began the phase.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/observability/local_segments.h"
#include "internal/runtime/clock.h"

namespace kivo::observability {

// Ends a phase with its error, or none for success.
using PhaseEnd = std::function<void(const std::optional<Error>&)>;

// (result, code) of a phase that ended with `err`.
struct StartupOutcome {
  std::string result;
  std::string code;
};
StartupOutcome ClassifyStartup(const std::optional<Error>& err);

class StartupLog {
 public:
  // A start-up log of `role` writing under `profile_dir`; nullptr for a
  // role that keeps none.
  static std::shared_ptr<StartupLog> Open(const std::string& profile_dir, std::string_view role,
                                          runtime::Clock& clock = runtime::SystemClock());
  ~StartupLog() { Close(); }
  StartupLog(const StartupLog&) = delete;
  StartupLog& operator=(const StartupLog&) = delete;

  // Records `phase` "started" and returns what records its end.
  PhaseEnd Phase(std::string_view phase);
  void Status(std::string_view phase, std::string_view result, std::string_view code);
  void Waiting(std::string_view phase, runtime::Duration waited);
  // Writes what is queued; later lines are dropped silently.
  void Close() { out_.Close(); }

  const std::string& role() const { return role_; }
  const LocalSegments& segments() const { return out_; }

 private:
  StartupLog(const std::string& dir, std::string_view role, runtime::Clock& clock)
      : role_(role), clock_(clock), out_(dir, clock) {}
  void Record(std::string_view phase, std::string_view result, std::string_view code, runtime::Duration d);

  const std::string role_;
  runtime::Clock& clock_;
  LocalSegments out_;
};

// Phase of `log`, or an end function that does nothing without one.
PhaseEnd Phase(const std::shared_ptr<StartupLog>& log, std::string_view phase);

}  // namespace kivo::observability
