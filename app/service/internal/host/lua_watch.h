// The Lua plug-in file watch: while the service runs, edits of a running
// Lua plug-in's script are loaded in place, without a restart. A changed
// description (declaration, actions, settings schema) is not applied
// live: the key "plugins.lua" is marked restart-required instead.
//
// Changes under the Lua directory and each running plug-in's directory are
// gathered for 150 ms, then one rescan compares every running plug-in with
// what is on disk. A plug-in whose files vanished, or whose new script does
// not load, keeps running what it has.
//
// The scan of installed and local plug-ins belongs to the plug-in
// installer and the reload to the engine's plug-in registry; both are
// reached through ports.
//
// Thread-safety: Rescan holds the plug-in management lock (`plugin_mu`,
// shared with plug-in management) for the whole pass; Watch runs on its
// own task until the context ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::host {

inline constexpr runtime::Duration kLuaDebounce = std::chrono::milliseconds(150);

// One Lua plug-in as read from disk.
struct LuaScript {
  std::string id;
  std::string dir;
  std::string source;
  // Everything whose change needs a restart (id, version, API version,
  // capabilities, stage, events, commit, settings digest), in one text.
  std::string description;
};

class LuaScanner {
 public:
  virtual ~LuaScanner() = default;
  // Every plug-in that could be read; a partial result on errors.
  virtual std::map<std::string, LuaScript> Scan(const std::string& lua_dir) = 0;
};

struct LuaWatchHooks {
  std::shared_ptr<LuaScanner> scanner;
  // The engine's in-place reload of a loaded Lua plug-in.
  std::function<Status(const runtime::Context&, const std::string& id, const std::string& source)> reload;
  std::function<void(const std::string& key)> mark_restart;
  std::function<void(const std::string& line)> logf;
  // Called with the reloaded script after a successful reload.
  std::function<void(const LuaScript&)> reloaded;
};

class LuaWatch {
 public:
  LuaWatch(std::string lua_dir, std::map<std::string, LuaScript> running, base::Mutex& plugin_mu, LuaWatchHooks hooks,
           runtime::Clock& clock = runtime::SystemClock());
  LuaWatch(const LuaWatch&) = delete;
  LuaWatch& operator=(const LuaWatch&) = delete;

  void Rescan(const runtime::Context& ctx);
  void Watch(const runtime::Context& ctx);
  std::map<std::string, LuaScript> Running();

 private:
  const std::string lua_dir_;
  base::Mutex& plugin_mu_;
  const LuaWatchHooks hooks_;
  runtime::Clock& clock_;
  std::map<std::string, LuaScript> lua_ GUARDED_BY(plugin_mu_);
};

}  // namespace kivo::host
