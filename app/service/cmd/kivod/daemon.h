// kivod's whole program: arguments, profile, mode, the desktop service log,
// the start-up phases, serving, and the shutdown in order.
//
// Start-up: "daemon_config" (socket path, config.toml, the Lua plug-in
// directory, a fresh generation id, the service record and its owner-pipe
// watcher), "host_open" (the node and its engine: a second service of the
// same profile fails here with "in_use" and exits 75), "engine_start",
// "socket_listen", the configuration watch, "http_ready" (the local API
// server, attached in serve_api.cc), the hang watchdog (not for a
// temporary service), then serving.
//
// Shutdown, on SIGINT, SIGTERM or a retirement of the service lifecycle:
// the server drops every connection, the clipboard adapter is waited for,
// the listener closes, the node closes within 10 s, and last the socket
// file is removed.
//
// Exit codes: 0 ended in order (or printed the version, or a login start
// found a usable service); 1 any other failure; 2 refused arguments or
// profile name; 74 the desktop service log cannot be opened; 75 the data
// directory is held by another engine ("in_use").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::kivod {

int DaemonMain(const std::vector<std::string>& args);

// Writes kivod-login-instance (the id of a desktop-owned service a login
// start chose to reuse) through a temporary file and a rename.
Status RecordReuse(const std::string& dir, std::string_view id);

}  // namespace kivo::kivod
