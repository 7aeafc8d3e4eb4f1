// The plug-in objects behind the engine's PluginInstance.
//
// The engine core names `Plugin` and `PluginProcess` only; the registry gives
// them their content here: an in-process plug-in object of the plug-in
// contract, or the description of an external plug-in process that the
// process host runs.
//
// Thread-safety: plain values holding shared plug-in objects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/plugin_instance.h"
#include "internal/pluginproc/options.h"
#include "plugin/plugin.h"

namespace kivo::engine {

class Plugin {
 public:
  explicit Plugin(std::shared_ptr<plugin::Plugin> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<plugin::Plugin>& impl() const { return impl_; }

 private:
  std::shared_ptr<plugin::Plugin> impl_;
};

class PluginProcess {
 public:
  std::string path;
  std::string sha256;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;           // must stay empty for a sync backend
  plugin::Spec spec;         // what the process must declare
  pluginproc::Options options;
};

// Shorthands for hosts and tests.
inline std::shared_ptr<Plugin> WrapPlugin(std::shared_ptr<plugin::Plugin> p) {
  return std::make_shared<Plugin>(std::move(p));
}
inline std::shared_ptr<plugin::Plugin> Unwrap(const std::shared_ptr<Plugin>& p) {
  return p ? p->impl() : nullptr;
}

}  // namespace kivo::engine
