// Proxy: one external plug-in instance run as a supervised child process.
//
// Every spawn runs a checked private copy of the executable (stage.h) with
// posix_spawn (never a shell) in a process group of its own, standard
// input and output on close-on-exec pipes, standard error on /dev/null,
// and an allow-listed environment; then the handshake, then
// "plugin.init". A child that ends while running counts as a crash: the
// proxy restarts it after a back-off (1 s, 2 s, 4 s by default) until more
// than MaxRestarts crashes fall inside RestartWindow, and then stays
// unavailable until Restart. Close runs the ordered stop: "plugin.close"
// with half the stop time, close the pipes, wait for the exit until the
// stop deadline, then SIGKILL the whole group and wait a bounded time.
//
// The capability bridges (processing, actions, events, enrichment, sync
// backends, peer transports) are not part of this object yet: it offers
// the base contract and the lifecycle, and Current() for callers that
// speak the RPC themselves.
//
// Locks: mu_ (lifecycle: state, session, crashes) is never held across a
// call to the plug-in; notify_mu_ only for the notification window.
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include <sys/types.h>

#include <deque>
#include <memory>
#include <string>

#include "internal/base/mutex.h"
#include "internal/pluginproc/options.h"
#include "internal/pluginproc/stage.h"
#include "internal/runtime/signal.h"
#include "internal/runtime/wait_group.h"
#include "plugin/plugin.h"
#include "plugin/rpc/conn.h"

namespace kivo::pluginproc {

// One started process; replaced on every relaunch, never reused.
struct Session {
  pid_t pid = 0;
  Staged staged;
  std::shared_ptr<rpc::Duplex> duplex;
  std::unique_ptr<rpc::Conn> conn;
  runtime::Signal exited;  // reaped and its staged copy removed
  int exit_status = 0;
};

class Proxy final : public plugin::Plugin {
 public:
  Proxy(ProcSpec spec, Options opts);
  ~Proxy() override;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  Status Init(const runtime::Context& ctx, plugin::Host& host, const plugin::Config& config) override;
  Status Start(const runtime::Context& ctx) override;
  // Always ends in state "stopped". Reports an error only when the process
  // group survived SIGKILL for longer than the kill wait.
  Status Close(const runtime::Context& ctx) override;
  plugin::Spec GetSpec() const override { return spec_.expected; }

  // "running", "restarting", "unavailable" or "stopped".
  std::string RuntimeStatus() const;
  bool Unavailable() const;
  // Relaunches an unavailable plug-in; "invalid_state" otherwise.
  Status Restart(const runtime::Context& ctx);
  pid_t ProcessPID() const;
  const Options& options() const { return opts_; }
  const ProcSpec& spec() const { return spec_; }

  // The current session, or null when not running.
  std::shared_ptr<Session> Current() const;
  // The shared error of every operation that finds no live process.
  static Error UnavailableError();

 private:
  enum State { kNew, kRunning, kRestarting, kUnavailable, kClosed };

  Result<std::shared_ptr<Session>> Spawn(const runtime::Context& ctx);
  Status CallInit(const runtime::Context& ctx, Session& s);
  // Spawn, plugin.init and plugin.start; a session that fails a step is
  // terminated before the error returns.
  Result<std::shared_ptr<Session>> Launch(const runtime::Context& ctx);
  // Kills the group, ends the connection, waits (bounded) for the reaper.
  Status Terminate(const std::shared_ptr<Session>& s);
  void OnExit(const std::shared_ptr<Session>& s);
  void RecordCrashLocked() REQUIRES(mu_);
  void Relaunch(uint64_t epoch);
  Result<std::string> Handle(const std::weak_ptr<Session>& s, const runtime::Context& ctx, const rpc::Call& call);
  void Notify(const std::string& message);

  const ProcSpec spec_;
  const Options opts_;

  mutable base::Mutex mu_;
  State state_ GUARDED_BY(mu_) = kNew;
  std::shared_ptr<Session> sess_ GUARDED_BY(mu_);
  std::deque<runtime::TimePoint> crashes_ GUARDED_BY(mu_);
  plugin::Host* host_ GUARDED_BY(mu_) = nullptr;
  plugin::Config cfg_ GUARDED_BY(mu_);
  std::shared_ptr<runtime::Timer> restart_timer_ GUARDED_BY(mu_);
  // Bumped by Close and Restart so a pending automatic relaunch knows it
  // was overtaken.
  uint64_t epoch_ GUARDED_BY(mu_) = 0;

  base::Mutex notify_mu_;
  std::deque<runtime::TimePoint> notify_times_ GUARDED_BY(notify_mu_);

  runtime::Signal stop_;
  runtime::WaitGroup tasks_;  // watchers, restart tasks
};

}  // namespace kivo::pluginproc
