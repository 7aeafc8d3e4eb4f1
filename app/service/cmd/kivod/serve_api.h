// The one place where the local API server is attached to kivod.
//
// The service program hands over the listening socket, the service
// lifecycle (whose four routes come first: servicelifecycle/routes.h), the
// host node (the backend of every other route), the configuration manager
// and the desktop clipboard routes (desktop_clipboard.h). ServeLocalAPI serves
// until the service context ends, then closes every connection at once
// (held leases included) and returns; `ready` is called once, when the
// server takes connections.
//
// The service program mounts the lifecycle and desktop clipboard routes
// itself; every other path goes to the server's local handler over the
// node, which implements the route groups' ports. Only peers with this
// process's uid are served. Once the server takes connections the hang
// watchdog may probe it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/service/cmd/kivod/desktop_clipboard.h"
#include "app/service/cmd/kivod/listener.h"
#include "internal/clipboardintegration/adapter_host.h"
#include "app/service/internal/host/node.h"
#include "app/service/internal/server/http_server.h"
#include "app/service/internal/server/router.h"
#include "internal/localconfig/manager.h"
#include "internal/runtime/context.h"
#include "internal/servicelifecycle/service.h"

namespace kivo::kivod {

// Whether ServeLocalAPI answers requests in this build.
bool LocalAPIServed();

struct ServeParams {
  runtime::Context ctx;  // the service context
  Listener* listener = nullptr;
  servicelifecycle::Service* service = nullptr;
  host::Node* node = nullptr;
  localconfig::Manager* config = nullptr;
  DesktopClipboard* clipboard = nullptr;  // the desktop clipboard routes
  // The adapter routes' host; none: one of the server's own.
  std::shared_ptr<clipboardintegration::AdapterHost> adapter;
  std::string profile_dir;
  std::string socket_path;
};

// The local API server's options, its requests' contexts under `base`.
// Only this uid's peers are served, and a kept connection waits up to
// kLocalIdleLimit for its next request: longer than the 60 s between two
// resource samples of a desktop role, so that each role's connection
// carries its next sample. At 60 s it was closed just before each one: an
// accept, a connection thread and a hang-up a minute per role, and a
// sample sent as the service closed the connection was lost.
inline constexpr std::chrono::seconds kLocalIdleLimit{90};
server::HttpServerOptions LocalServerOptions(const runtime::Context& base, runtime::Clock* clock = nullptr);

// Blocks until params.ctx ends.
Status ServeLocalAPI(const ServeParams& params, const std::function<void()>& ready);

// The external API's token routes over `api` (it must outlive the router):
//   GET  /v1/external-api/token         the stored token ("" when none)
//   POST /v1/external-api/token         the token, created when missing
//   POST /v1/external-api/token/rotate  a fresh token; the old one is
//                                       refused at once, open external
//                                       event streams end
// Each answers 200 {"token"}, or 503 with what could not be done; bodies
// are ignored and no reply is cached.
void AddExternalTokenRoutes(server::Router& r, host::ExternalAPI& api);

}  // namespace kivo::kivod
