// The method catalogue of the plug-in RPC: every method, its direction,
// the records it carries and the request it must be nested under.
//
// The host routes a plug-in's request with FindPluginMethod: any name not
// in the plug-in-to-host table (a host-to-plug-in name sent the other way
// included) is answered "unsupported".
//
// Thread-safety: constant tables.
#pragma once

#include <span>
#include <string_view>

namespace kivo::rpc {

enum class Direction { kHostToPlugin, kPluginToHost };

// What a nested request must name as its parent.
enum class Nesting {
  kNone,          // stands alone
  kAnyHost,       // any running host request (a parent is required)
  kStreamOwner,   // a running "plugin.run_action" or "plugin.enrich"
  kRunAction,     // a running "plugin.run_action"
  kEnrich,        // a running "plugin.enrich"
  kBackendSend,   // a running "backend.send"
  kPeerReceive,   // the running "sync_host.receive" of the same receive id
};

struct Method {
  std::string_view name;
  Direction direction;
  std::string_view params;  // record name; "Empty" for "{}"
  std::string_view result;
  Nesting nesting;
};

std::span<const Method> HostMethods();    // the 15 the host calls
std::span<const Method> PluginMethods();  // the 22 the plug-in calls
// nullptr when `name` is not a plug-in-to-host method.
const Method* FindPluginMethod(std::string_view name);
const Method* FindHostMethod(std::string_view name);

}  // namespace kivo::rpc
