// The desktop's ownership of the profile's service. AcquireService finds
// the kivod that answers on the profile's socket and decides whether the
// desktop may use it, or starts one, all under the profile's
// service-transition lock (which kivo takes too). A service the desktop
// starts is normally desktop-owned: its standard input is an owner pipe and
// it lives exactly as long as the desktop keeps the pipe open. Process is
// the handle on such a service: Detach hands it over to a standalone life,
// Stop ends it, StopOnExit picks one when the helper quits.
//
// Thread-safety: Detach and Stop exclude each other on one Process; Done
// may be read from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"
#include "internal/runtime/signal.h"
#include "internal/servicelaunch/rebuild_progress.h"
#include "internal/servicelifecycle/service.h"

namespace kivo::lifecycle {

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Fired once the child has exited and was reaped.
  runtime::Signal& Done() { return state_->done; }
  // Runs `fn` once the child has exited and was reaped (at once when it
  // already was), on the thread that reaped it: a supervisor sleeps until
  // then instead of looking now and then. `fn` must not wait.
  void OnExit(std::function<void()> fn);
  const servicelifecycle::Instance& instance() const { return instance_; }
  pid_t pid() const { return pid_; }

  // Writes the release line and waits (30 s) until the service reports
  // itself standalone.
  Status Detach(const runtime::Context& ctx);
  // Closes the owner pipe (or kills a child without one), waits 12 s, then
  // kills and waits 5 s more.
  Status Stop();
  // Under the transition lock: detaches when the service's own login start
  // is enabled (or already adopted this service), else stops.
  Status StopOnExit(const runtime::Context& ctx);

 private:
  friend Result<std::unique_ptr<Process>> StartProcess(const runtime::Context&, const std::string&,
                                                       const std::string&, const std::string&, bool, bool,
                                                       const std::function<void(const servicelaunch::RebuildProgress&)>&);
  struct Shared {
    runtime::Signal done;
    base::Mutex mu;
    std::optional<Error> err GUARDED_BY(mu);  // the exit result, none for a clean exit
    bool reaped GUARDED_BY(mu) = false;
    std::vector<std::function<void()>> on_exit GUARDED_BY(mu);
  };
  Process() = default;
  std::optional<Error> ExitError();

  base::Mutex mu_;
  pid_t pid_ = 0;
  int owner_ GUARDED_BY(mu_) = -1;
  std::shared_ptr<Shared> state_ = std::make_shared<Shared>();
  servicelifecycle::Instance instance_;
  std::string socket_;
  bool release_attempted_ GUARDED_BY(mu_) = false;
  bool detached_ GUARDED_BY(mu_) = false;
};

using AdmissionCheck = std::function<Status(const std::string& profile)>;
using ServiceReady = std::function<void(bool reused)>;
// Told, on the acquiring thread, of the first report and each whole
// percent after it of the search index rebuild a started service makes
// before it can answer (an older history's first open).
using StartProgress = std::function<void(const servicelaunch::RebuildProgress&)>;

// A Process only when the desktop started the service and owns it; none
// when a standalone service was reused or one was started standalone.
//
// Finding the service, taking the transition lock and waiting out a
// retiring one share a 30 s budget. A start then waits 30 s for the new
// service to answer, renewed by each step of a search index rebuild the
// service reports in desktop-daemon.log (servicelaunch/readiness_deadline.h),
// so only `ctx` bounds a rebuild that keeps moving; one that stops moving
// fails the start with "wait for kivod readiness: the search index rebuild
// made no progress for 30 s (at N%); see desktop-daemon.log".
Result<std::unique_ptr<Process>> AcquireService(const runtime::Context& ctx, const std::string& profile,
                                                const std::string& socket, const std::string& kivod,
                                                AdmissionCheck admission = nullptr, ServiceReady ready = nullptr,
                                                StartProgress progress = nullptr);

// Whether the service's own login start is enabled for the profile: only
// for the profile's default socket.
Result<bool> CliLoginEnabled(const runtime::Context& ctx, const std::string& profile, const std::string& socket);

// Starts kivod (owned: with "--desktop-owned" and the owner pipe) and waits
// until it answers as itself, as AcquireService describes.
Result<std::unique_ptr<Process>> StartProcess(const runtime::Context& ctx, const std::string& profile,
                                              const std::string& socket, const std::string& kivod, bool owned,
                                              bool first_attempt, const StartProgress& progress = nullptr);

// Whether "kivod-login-instance" (a regular file) holds exactly `id`.
bool Reused(const std::string& profile, const std::string& id);

}  // namespace kivo::lifecycle
