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
// node (NodeAdapter). Only peers with this process's uid are served. Once
// the server takes connections the hang watchdog may probe it.
#pragma once

#include <functional>
#include <string>

#include "app/service/cmd/kivod/desktop_clipboard.h"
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
  DesktopClipboard* clipboard = nullptr;  // the desktop clipboard routes
  std::string profile_dir;
  std::string socket_path;
};

// Blocks until params.ctx ends.
Status ServeLocalAPI(const ServeParams& params, const std::function<void()>& ready);

}  // namespace kivo::kivod
