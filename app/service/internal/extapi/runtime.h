// ExternalRuntime: one running external API listener.
//
// Start listens on the configured TCP address (127.0.0.1, ::1, localhost
// or 0.0.0.0 with a port), makes sure the token file exists, makes the
// staging directory afresh, and serves the front Handler. Every request's
// bearer token is checked against the token file, re-read each time, in
// constant time; when the accepted token changes (rotation, an edit, the
// file removed) the old token's revocation signal fires, so open event
// streams end at once. An inotify watch on the profile directory notices
// changes of the file between requests too. Requests that arrive while the
// runtime stops are answered 503 "unavailable".
//
// Listening on 0.0.0.0 is the user's choice, but the bearer token then
// crosses the network unencrypted: Warning() says so for the host to log
// at start and show in its status.
//
// Stop (also run by the destructor) fires the revocation, ends the watch,
// closes the server with every connection, waits for every request and
// removes the staging directory.
//
// Thread-safety: all methods may be called from any thread; Stop once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/service/internal/extapi/backend.h"
#include "app/service/internal/extapi/handler.h"
#include "app/service/internal/server/http_server.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/dir_events.h"
#include "internal/localconfig/config.h"

namespace kivo::extapi {

inline constexpr std::string_view kStagingName = "external-api-staging";

class ExternalRuntime {
 public:
  struct Options {
    runtime::Context base = runtime::Context::Background();  // requests end with it
    runtime::Clock* clock = nullptr;
    // Tests: runs inside Stop once requests are refused and before the
    // server closes, while connections are still taken.
    std::function<void()> stopping_hook;
  };

  static Result<std::unique_ptr<ExternalRuntime>> Start(const localconfig::ExternalAPI& section,
                                                        const std::string& data_dir,
                                                        Backend& backend, Options opts);
  ~ExternalRuntime();
  ExternalRuntime(const ExternalRuntime&) = delete;
  ExternalRuntime& operator=(const ExternalRuntime&) = delete;

  const localconfig::ExternalAPI& config() const { return config_; }
  int port() const { return port_; }
  // Empty unless the API listens on every interface.
  const std::string& Warning() const { return warning_; }
  Handler& handler() { return *handler_; }

  AuthResult Authenticate(std::string_view token);
  // After the token file changed through this process: take the new token.
  void Adopt(const std::string& token);
  // Rotates the token file with requests held back from authenticating.
  Result<std::string> Rotate();
  void Stop();

 private:
  ExternalRuntime(localconfig::ExternalAPI config, std::string dir, Backend& backend, Options opts);
  void ReloadLocked() REQUIRES(mu_);
  void SetTokenLocked(const std::string& token) REQUIRES(mu_);
  void Serve(server::Request& req, server::ResponseWriter& w);
  void WatchLoop();

  const localconfig::ExternalAPI config_;
  const std::string dir_;
  const std::string staging_;
  Backend& backend_;
  const Options opts_;
  int port_ = 0;
  std::string warning_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<server::HttpServer> server_;
  std::unique_ptr<fsutil::DirEvents> events_;  // the token file's directory
  std::thread watcher_;

  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::string token_ GUARDED_BY(mu_);
  std::shared_ptr<Revocation> revoked_ GUARDED_BY(mu_);
  std::atomic<int> in_flight_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace kivo::extapi
