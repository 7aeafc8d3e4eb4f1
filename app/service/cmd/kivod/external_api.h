// ExternalAPIRunner: kivod's runner of the token-protected external
// clipboard API, the node's `external` neighbour.
//
// The node calls Configure at start and after every applied configuration
// change, and Close first of all its closing steps. Configure starts the
// API when the `external_api` section enables it, leaves a running API
// alone when the section is unchanged (open connections survive), and
// otherwise stops the old runtime completely (every request finished, the
// staging directory removed) before it starts a new one. A failed start is
// kept as the listen error until the next successful start or a change to
// disabled, and retried by the next Configure. Nothing runs before Attach
// (the node has not started yet), after Close, or in a temporary
// command-line service.
//
// Listening on every interface is the user's choice, but the bearer token
// then crosses the network unencrypted: each such start logs a warning
// through `warn`, and Warning() keeps it for the status.
//
// The token operations work whether or not the API runs; while it runs, a
// changed token revokes the old one at once (open event streams end).
//
// Thread-safety: every method may be called from any thread. mu_ is taken
// before the runtime's own lock and is held while a runtime starts or
// stops; Publish takes only front_mu_, never held while waiting.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/service/internal/extapi/runtime.h"
#include "app/service/internal/host/neighbours.h"
#include "internal/base/mutex.h"

namespace kivo::kivod {

class ExternalAPIRunner final : public host::ExternalAPI {
 public:
  struct Options {
    std::string dir;                              // the profile directory
    bool temporary = false;                       // a temporary command-line service: never runs
    std::function<void(std::string_view)> warn;   // optional
    runtime::Clock* clock = nullptr;              // null: the system clock
  };
  explicit ExternalAPIRunner(Options opts);
  ~ExternalAPIRunner() override { Close(); }

  // The node has started: `backend` answers the API's requests and every
  // request ends with `run`.
  void Attach(std::unique_ptr<extapi::Backend> backend, runtime::Context run);

  kivo::Status Configure(const localconfig::ExternalAPI& section) override;
  bool Listening() const override;
  std::string ListenError() const override;
  void Close() override;

  // The running API's port (0 when stopped) and its warning ("" when none).
  int Port() const;
  std::string Warning() const override;
  // Publishes into the running front's event stream; 0 when stopped.
  uint64_t Publish(const host::ExternalChange& c) override;

  // The stored token ("" when the file is missing); creates one when
  // missing; replaces it.
  Result<std::string> Token() override;
  Result<std::string> EnsureToken() override;
  Result<std::string> RotateToken() override;

 private:
  void StopLocked() REQUIRES(mu_);

  const Options opts_;
  mutable base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<runtime::Context> run_ GUARDED_BY(mu_);
  std::unique_ptr<extapi::Backend> backend_ GUARDED_BY(mu_);
  std::unique_ptr<extapi::ExternalRuntime> runtime_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
  // The running front for Publish, which never waits for mu_ (a start or
  // stop holds it while waiting for requests); cleared before a stop.
  base::Mutex front_mu_ ACQUIRED_AFTER(mu_);
  extapi::Handler* front_ GUARDED_BY(front_mu_) = nullptr;
};

}  // namespace kivo::kivod
