// The Lua plug-in adapter: a Lua script presented through the plug-in
// contract as a processor and/or an observer.
//
// This is the adapter's least form. A script is one chunk that defines
// global functions for the capabilities it declares:
//   process(event, item) -> nil | changes   (capability "processor")
//   on_event(kind, item_id, at_ms)          (capability "observer")
// `item` is a table {id, type, text, formats = {...}, origin = {kind,
// device_id, plugin_id}}; `changes` is a table whose optional fields
// add_tags, remove_tags (lists of strings), persist, sync (booleans) and
// expire_ms (a positive number) are applied to the processing context in
// that order. Actions, enrichers, host calls from Lua and the script's
// settings table are not offered yet: a script that declares "action" or
// "enricher" is refused by New.
//
// Each plug-in owns one sandbox; every call into it (Process, OnEvent,
// Reload, Close) runs under the plug-in's own lock, so the engine may call it
// from several threads. A call that fails breaks the sandbox; the next call
// builds a fresh state from the current source first. Threads that call in
// need luavm::kSandboxMinStackBytes of stack.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/luavm/sandbox.h"
#include "plugin/plugin.h"

namespace kivo::luaplugin {

// A sandbox budget ran out (tested by identity).
inline constexpr ErrorKind ErrResourceExhausted{"lua plugin: resource exhausted"};
// The script failed or broke a rule of the adapter.
inline constexpr ErrorKind ErrCallbackFailed{"lua plugin: callback failed"};

struct Declaration {
  std::string id, version;
  int64_t api_version = 0;
  std::vector<std::string> capabilities;
  std::string processor_stage;
};

// The object answers dynamic_cast for exactly the capabilities it declares
// (New picks the matching subclass), since the registry checks the object
// against its declaration.
class LuaPlugin : public virtual plugin::Plugin {
 public:
  LuaPlugin(Declaration decl, std::string source, luavm::Limits limits);
  ~LuaPlugin() override;
  LuaPlugin(const LuaPlugin&) = delete;
  LuaPlugin& operator=(const LuaPlugin&) = delete;

  Status Init(const runtime::Context& ctx, plugin::Host& host, const plugin::Config& config) override;
  Status Start(const runtime::Context& ctx) override;
  Status Close(const runtime::Context& ctx) override;
  plugin::Spec GetSpec() const override;
  Status CallProcess(const runtime::Context& ctx, plugin::ProcessContext& pc);
  Status CallOnEvent(const runtime::Context& ctx, const plugin::Event& ev);

  // Loads a complete new state (empty `source`: the current one) and swaps
  // it in only when everything succeeded; `commit` (when given) runs last
  // and its failure aborts. `config` replaces the settings only together
  // with a commit. Every failure leaves the running state in place.
  Status Reload(const runtime::Context& ctx, const std::string& source, const plugin::Config& config,
                const std::function<Status()>& commit);

  bool HasProcess() const { return has_process_; }
  std::string Source() const;
  plugin::Config ConfigForTest() const;

  // Loads `source` into `sb` and checks the functions `decl` needs.
  static Status LoadInto(luavm::Sandbox& sb, const Declaration& decl, const std::string& source);

 private:
  Status EnsureStateLocked() REQUIRES(mu_);

  const Declaration decl_;
  const luavm::Limits limits_;
  bool has_process_ = false;
  bool has_observer_ = false;

  mutable base::Mutex mu_;
  std::string source_ GUARDED_BY(mu_);
  plugin::Config config_ GUARDED_BY(mu_);
  std::unique_ptr<luavm::Sandbox> sb_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Builds the plug-in and loads its source into a fresh sandbox. Fails with
// ErrResourceExhausted when a budget ran out while loading, else with
// ErrCallbackFailed (bad source, unsupported capability, missing function).
Result<std::shared_ptr<LuaPlugin>> New(Declaration decl, std::string source, luavm::Limits limits = {});
// The same object without loading the source: it is compiled at Init. For
// instances that are never started (disabled) or whose source is known to
// be broken; it still answers for the capabilities it declares.
std::shared_ptr<LuaPlugin> NewUnloaded(Declaration decl, std::string source, luavm::Limits limits = {});

}  // namespace kivo::luaplugin
