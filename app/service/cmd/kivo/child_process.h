// A started service process and the one thread that waits for it.
//
// Start runs the program with the given arguments and environment; it may
// put the child in a session of its own (so a terminal's Ctrl+C does not
// reach it), and wire its standard input, output and error to descriptors
// the caller owns (-1: /dev/null for input, inherited for the outputs).
// The waiter thread reaps the child and fires `done`; the exit status is
// written before and read only after.
//
// Thread-safety: Done(), Exited(), pid() and Signal() may be called from any
// thread; the object is owned by one. Dropping it while the child runs
// leaves the child running (a standalone service outlives the command).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/runtime/signal.h"

namespace kivo::cli {

struct SpawnOptions {
  std::string path;
  std::vector<std::string> args;  // without the program name
  std::vector<std::string> env;   // "KEY=value"
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_session = false;
};

class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> Start(const SpawnOptions& opts);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return state_->pid; }
  runtime::Signal& done() { return state_->done; }
  bool Exited() const { return state_->done.Fired(); }
  // After done: the exit code (>= 0) or minus the terminating signal.
  int ExitStatus() const { return state_->status; }
  // "exit status N" or "signal: killed" style text of the exit; "" for 0.
  std::string ExitText() const;
  void Signal(int sig);
  // True when the child has exited within `d`.
  bool WaitFor(runtime::Duration d) { return state_->done.WaitFor(d); }

 private:
  // Shared with the waiter thread, which outlives this object when the
  // child is left running (a service meant to outlive the command).
  struct State {
    pid_t pid = -1;
    int status = 0;
    runtime::Signal done;
  };
  ChildProcess() : state_(std::make_shared<State>()) {}
  std::shared_ptr<State> state_;
  std::thread waiter_;
};

// This process's environment without KIVO_HOME, KIVO_SOCK and KIVO_PROFILE,
// followed by KIVO_HOME=dir and KIVO_SOCK=socket.
std::vector<std::string> DaemonEnv(const std::string& dir, const std::string& socket);

}  // namespace kivo::cli
