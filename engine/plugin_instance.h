// Plug-in instances and Lua plug-in declarations as the host hands them to
// the engine.
//
// These are the host-facing records only. The plug-in objects themselves
// (Plugin, PluginProcess) are defined by the plug-in registry and process
// host, which fill in the interfaces declared here; the engine treats them
// as opaque until it loads plug-ins.
//
// Ownership: plain values holding shared plug-in objects; the engine keeps
// its own copy. Thread-safety: plain values.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::engine {

// An in-process plug-in object (its contract belongs to the plug-in layer).
class Plugin;
// The description of a plug-in that runs in its own process.
class PluginProcess;

// What an instance does when one of its processors fails.
inline constexpr std::string_view kOnErrorBlockSync = "block_sync";
inline constexpr std::string_view kOnErrorContinue = "continue";

struct PluginInstance {
  std::string id;                          // empty: the plug-in's declared identifier
  std::shared_ptr<Plugin> plugin;          // either this ...
  std::shared_ptr<PluginProcess> process;  // ... or this, never both
  nlohmann::json config;                   // the instance's configuration
  bool disabled = false;
  bool image_files_as_images = false;
  std::vector<std::string> events;  // plug-in event kinds it subscribes to
  bool builtin = false;
  std::string on_error;  // kOnErrorBlockSync or kOnErrorContinue
};

// A Lua plug-in's declaration; the registry builds a PluginInstance from it.
struct LuaPluginSpec {
  std::string id;
  std::string version;
  std::string api_version;
  std::vector<std::string> capabilities;  // e.g. "processor"; "sync_backend" is refused
  std::string processor_stage;
  std::string source;  // the Lua source text
  nlohmann::json config;
  bool disabled = false;
  std::vector<std::string> events;
  std::string on_error;
};

}  // namespace kivo::engine
