// The local API handler: every route the service answers on its socket
// apart from those the service program and its lifecycle mount themselves.
//
// NewLocalHandler builds the router once (which optional routes exist is
// decided then) and wraps it in the outer handler: a GET whose path starts
// with "/v1/" and ends with "/content" first takes one of 4 content-reader
// tokens (429 "too many content readers" when none is free) and then runs
// under an 8 s context and write deadline, whether or not a route matches.
// History searches and pages run on read pools of their own (read_pool.h).
// A fault that escapes a route is reported to the service port's
// diagnostics controller (when it has one) and then goes on to the HTTP server, which
// drops that connection only.
//
// Thread-safety: the returned handler is called from many connection
// threads; the ports and the configuration manager must be safe for that.
// All must outlive the handler.
#pragma once

#include <memory>

#include "app/service/internal/server/http.h"
#include "app/service/internal/server/read_pool.h"
#include "app/service/internal/server/router.h"
#include "internal/localconfig/manager.h"
#include "internal/runtime/clock.h"

namespace kivo::server {

class ServicePort;
class HistoryPort;
class DevicesPort;
class HeadlessPort;
class DesktopPort;
class AuditPort;
class PluginsPort;

// The ports of the route groups, one per group; a host may give one object
// for several. Each route file includes only the ports it calls.
struct Ports {
  ServicePort& service;
  HistoryPort& history;
  DevicesPort& devices;
  HeadlessPort& headless;
  DesktopPort& desktop;
  AuditPort& audit;
  PluginsPort& plugins;
};

// The ports of an object that implements every one of them.
template <class All>
Ports PortsOf(All& all) {
  return Ports{all, all, all, all, all, all, all};
}

struct LocalHandlerOptions {
  runtime::Clock* clock = nullptr;  // null: the system clock
  // The keep-alive period of the event stream.
  runtime::Duration event_ping = std::chrono::seconds(20);
  // POST /v1/dev/cue exists (KIVO_DEV_CUE=1 at start).
  bool dev_cue = false;
  // Where large bodies (adapter calls, panel-apply requests) are staged, in
  // unnamed files; empty: $TMPDIR, else /tmp.
  std::string staging_dir;
  // The executable file names of the programs whose processes may take a
  // host role for performance sampling (peerproc::CheckOwnProgram).
  std::vector<std::string> own_programs = {"kivo-desktop"};
  // Where history searches and history pages run (read_pool.h), each kind
  // on its own so that waiting pages never crowd searches out; none: pools
  // of the handler's own (3 threads for searches, 4 for pages).
  std::shared_ptr<ReadPool> searches, pages;
};

// What every route of the local API reaches.
struct RouteDeps {
  Ports ports;
  localconfig::Manager* config;
  runtime::Clock& clock;
  LocalHandlerOptions opts;
  // Where history searches and pages run.
  std::shared_ptr<ReadPool> searches, pages;
};

Handler NewLocalHandler(Ports ports, localconfig::Manager* config, LocalHandlerOptions opts = {});

// Route groups, registered by NewLocalHandler.
void AddServiceRoutes(Router& r, const std::shared_ptr<RouteDeps>& d);
void AddPairingRoutes(Router& r, const std::shared_ptr<RouteDeps>& d);
void AddHistoryRoutes(Router& r, const std::shared_ptr<RouteDeps>& d);
void AddEventRoute(Router& r, const std::shared_ptr<RouteDeps>& d);
void AddHeadlessRoutes(Router& r, const std::shared_ptr<RouteDeps>& d);
void AddSearchRoutes(Router& r, const std::shared_ptr<RouteDeps>& d);
void AddDesktopRoutes(Router& r, const std::shared_ptr<RouteDeps>& d);
void AddAuditRoutes(Router& r, const std::shared_ptr<RouteDeps>& d);
void AddPluginRoutes(Router& r, const std::shared_ptr<RouteDeps>& d);
void AddDiagnosticsRoutes(Router& r, const std::shared_ptr<RouteDeps>& d);

// The answer to a request beyond its route's limit: 429 "too many local
// requests", reason "resource_exhausted".
void TooManyRequests(ResponseWriter& w);

// Runs at most `tokens` requests of one route at once; one more is answered
// 429 "too many local requests" without reading its body. A whole answer
// (Send) goes out once the route has returned and the token is back
// (WriteAllLater); a streamed one is written under the token.
Handler BoundedRequests(int tokens, Handler h);
// The same for a route whose body is at most `body_cap` bytes: the body is
// read first, and only then is a token taken, so a client that stalls its
// body holds its own connection (until the request limit), never a token.
// The route reads the body as usual (ReadBody, ReadSome); one past the cap,
// or cut short, reaches it as the failure of that read.
Handler BoundedRequests(int tokens, size_t body_cap, Handler h);

// Runs `h` on `pool`'s threads, its connection thread waiting for it. A
// request finding `queue` others waiting is answered 429 "too many local
// requests" without reading its body; one that ends before its turn (the
// client gone, the server closing) is answered 503 and not run. The work
// answers with one whole reply (Send): the pool's thread writes what the
// socket takes at once and the connection's thread the rest
// (WriteRestLater), so no pool thread waits for a client that does not
// read; a streamed answer would be written on the pool's thread.
Handler OnReadPool(std::shared_ptr<ReadPool> pool, size_t queue, Handler h);
// The same for one request whose route has already read what it needs:
// runs `work` on `pool`, or answers 429 or 503 as above.
void ServeOnReadPool(ReadPool& pool, size_t queue, Request& req, ResponseWriter& w,
                     const std::function<void()>& work);

}  // namespace kivo::server
