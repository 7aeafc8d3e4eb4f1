// The one place where the local API server is attached to kivod.
//
// The service program hands over the listening socket, the service
// lifecycle (whose four routes come first), the host node (the backend of
// every other route) and the configuration manager. ServeLocalAPI serves
// until the service context ends, then closes every connection at once
// (held leases included) and returns; `ready` is called once, when the
// server takes connections.
//
// Until the HTTP server and its routes are wired in here, connections are
// accepted and closed at once: a client sees the service refuse its request
// (never an answer it did not get), and the hang watchdog, which probes
// these routes, is not started.
#pragma once

#include <functional>
#include <string>

#include "app/service/cmd/kivod/listener.h"
#include "app/service/internal/host/node.h"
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
  std::string profile_dir;
  std::string socket_path;
};

// Blocks until params.ctx ends. The returned operation (may be empty)
// waits for the service's own clipboard adapter at shutdown.
Status ServeLocalAPI(const ServeParams& params, const std::function<void()>& ready,
                     std::function<void()>* stop_clipboard);

}  // namespace kivo::kivod
