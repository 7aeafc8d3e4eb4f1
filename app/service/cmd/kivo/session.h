// The command's service session: one per process, for commands that need
// the background service.
//
// The session hands the command an ordinary local API client whose
// transport finds or starts the service lazily, on the first request: under
// the profile's service-transition lock it probes the socket and leases a
// running service of the same profile, or starts "kivod --cli-temporary"
// (owner pipe on its standard input, output to cli-daemon.log), waits until
// it is ready and leases it. The acquisition runs once; its result (success
// or failure, as an acquire error) answers every later request. Release
// gives the lease back and, when that was the last lease of a temporary
// service, waits until the service has gone (killing a child of ours that
// does not go), so no command leaves a temporary service behind.
//
// Requests get their own deadline (60 s; 305 s for plug-in actions on
// history items) except the event stream, the usage lease and receive.
//
// Thread-safety: client() may be used from any number of threads; mu_
// serialises the acquisition, Temporary, StartedAtMs and Release.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/service/cmd/kivo/child_process.h"
#include "app/service/cmd/kivo/service_probe.h"
#include "internal/base/mutex.h"
#include "internal/localapi/client.h"

namespace kivo::cli {

class Session {
 public:
  Session(std::string dir, std::string socket);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  api::Client& client() { return *client_; }
  // Runs the acquisition on the first call; returns its stored result.
  Status Ensure(const runtime::Context& ctx) EXCLUDES(mu_);
  // True while a lease on a "cli-temporary" service is held.
  bool Temporary() EXCLUDES(mu_);
  // The service's start (Unix ms) while a lease is held.
  std::optional<int64_t> StartedAtMs() EXCLUDES(mu_);
  // Gives the lease back; nothing to do without one.
  Status Release() EXCLUDES(mu_);

 private:
  struct Outcome {
    Status status;
    bool retry = false;
    std::string retry_id;  // empty: retry after a short pause
  };
  Status Acquire(const runtime::Context& ctx) REQUIRES(mu_);
  Outcome Attempt(const runtime::Context& ctx) REQUIRES(mu_);
  Outcome Take(const runtime::Context& ctx, const Instance& in, std::unique_ptr<ChildProcess>& child,
               int owner_fd) REQUIRES(mu_);
  Outcome StartService(const runtime::Context& ctx) REQUIRES(mu_);
  Result<Instance> Spawn(const runtime::Context& ctx, const std::string& program,
                         std::unique_ptr<ChildProcess>* child, int* owner_fd);
  static void StopChild(ChildProcess& child, int* owner_fd);

  const std::string dir_;
  const std::string socket_;
  std::unique_ptr<api::Client> client_;
  std::unique_ptr<api::Client> raw_;

  base::Mutex mu_;
  bool tried_ GUARDED_BY(mu_) = false;
  std::optional<Error> err_ GUARDED_BY(mu_);
  std::unique_ptr<api::Lease> lease_ GUARDED_BY(mu_);
  Instance instance_ GUARDED_BY(mu_);
  std::unique_ptr<ChildProcess> child_ GUARDED_BY(mu_);
  int owner_fd_ GUARDED_BY(mu_) = -1;
};

// A client whose every request fails at once with the acquire error
// "internal error: a command declared local requested the service".
std::unique_ptr<api::Client> DeniedClient(const std::string& socket);

}  // namespace kivo::cli
