// The Lua plug-in adapter: one Lua script presented through the plug-in
// contract as a processor, an action provider and an observer, in any
// combination.
//
// The script's main chunk runs once at load and returns the plug-in table:
//   return {
//     id = "acme.tagger", version = "1.0", api_version = 1,
//     capabilities = {"processor"}, processor_stage = "annotate",
//     actions = {...},                      -- read only when "action" is declared
//     init = function(host, config) end,    -- every callback is optional
//     start = function() end, close = function() end,
//     process = function(ctx) ctx:add_tag("x") end,
//     run_action = function(ctx) ctx:set_text(ctx.item.text) end,
//     on_event = function(ev) end,
//   }
// id, version, api_version, capabilities and processor_stage must match the
// declaration the engine hands to New; Reload may change the script but
// never what it declared, its actions included. The tables handed to
// callbacks are built afresh for each call; their functions take their
// value as argument 2 (call them with the colon syntax) and raise "context
// call failed" when the host refuses, or once the call they were made for
// has returned.
//
// Ownership: the engine owns the object from New to Close; the object owns
// exactly one sandbox (the interpreter and everything in it). The host
// passed to Init must outlive the object's last call.
//
// Failures: every callback runs under a fresh budget of the sandbox's
// limits. Any failure (a raised error, a syntax error, an exhausted budget,
// an ended context) marks the plug-in dead: it returns ErrUnavailable from
// then on without running script code, until a Reload succeeds. No Lua error
// text leaves the adapter (scripts may put clipboard content in it).
//
// Thread-safety: Init, Start, Close, Reload, Process, Run and OnEvent
// serialise on the object's mutex for their whole duration, Lua call
// included; GetSpec takes no lock. Threads that call in need
// luavm::kSandboxMinStackBytes of stack.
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

// The host that a plug-in's scripts notify, shared by the tables built for them.
struct HostCell;

inline constexpr ErrorKind ErrCallbackFailed{"lua plugin: callback failed"};
inline constexpr ErrorKind ErrResourceExhausted{"lua plugin: resource exhausted"};
inline constexpr ErrorKind ErrUnavailable{"lua plugin: unavailable until reloaded"};

// What the engine declares of a Lua plug-in, and what its script must match.
struct Spec {
  std::string id;  // also the script's chunk name, after "="
  std::string version;
  int64_t api_version = 0;
  std::vector<std::string> capabilities;  // in the order given
  std::string processor_stage;            // empty counts as "annotate"
  std::string source;
};

// A Lua plug-in. The engine tells a Lua plug-in from other kinds by this
// type, and finds its capabilities by asking for the contract's interfaces:
// New returns an object that implements exactly the ones declared.
class LuaPlugin : public virtual plugin::Plugin {
 public:
  ~LuaPlugin() override;
  LuaPlugin(const LuaPlugin&) = delete;
  LuaPlugin& operator=(const LuaPlugin&) = delete;

  Status Close(const runtime::Context& ctx) override;
  Status Init(const runtime::Context& ctx, plugin::Host& host, const plugin::Config& config) override;
  // A copy of the declaration derived at New; never changes afterwards.
  plugin::Spec GetSpec() const override;
  Status Start(const runtime::Context& ctx) override;

  // Replaces the running script, all or nothing: loads `source` (empty: the
  // current one) into a fresh sandbox, checks it against the unchanged
  // declaration and actions, runs its init (and start when this plug-in is
  // started), then `commit` when given. Only then the old script is closed
  // and the new one takes over, with `config` as its configuration when a
  // commit step is given (a null config counts as none); otherwise the
  // current one. Any failure leaves the running script, its state and its
  // flags untouched. The only way out of the dead state.
  Status Reload(const runtime::Context& ctx, const std::string& source, const plugin::Config& config,
                const std::function<Status()>& commit);

  // Starts a plug-in whose script is not running (never loaded, or closed
  // after its init or start failed): Reload's steps with `host` as its host,
  // `config` as its configuration and the new script started before
  // `commit`, as if it had loaded at start. ErrCallbackFailed when the
  // script is running (Reload is the way for that). A failure leaves it
  // closed, with its source and configuration as they were.
  Status Revive(const runtime::Context& ctx, plugin::Host& host, const std::string& source,
                const plugin::Config& config, const std::function<Status()>& commit);

  // The declaration's current source text (replaced by a successful Reload).
  std::string Source() const;

 protected:
  // One loaded script: its interpreter, its plug-in table (pinned in the
  // interpreter) and its flags. No sandbox: a closed plug-in.
  struct Script {
    std::unique_ptr<luavm::Sandbox> sb;
    luavm::LValue tbl;
    bool started = false;
    bool dead = true;
  };
  LuaPlugin(Spec spec, luavm::Limits limits, plugin::Spec pspec, Script script);

 private:
  friend class ProcM;
  friend class ActM;
  friend class ObsM;
  friend Result<std::shared_ptr<LuaPlugin>> New(const Spec& spec, const luavm::Limits& limits);
  friend std::shared_ptr<LuaPlugin> NewUnloaded(const Spec& spec, const luavm::Limits& limits);

  // The object with exactly the mix-ins of the declared capabilities.
  static std::shared_ptr<LuaPlugin> Compose(const Spec& spec, const luavm::Limits& limits, plugin::Spec pspec,
                                            Script&& script);

  // The capability calls, reached through the mix-ins of the object.
  Status CallProcess(const runtime::Context& ctx, plugin::ProcessContext& pc);
  Status CallRun(const runtime::Context& ctx, plugin::ActionContext& ac);
  Status CallOnEvent(const runtime::Context& ctx, const plugin::Event& ev);

  // Calls the named callback of the script's table, if it is a function.
  Status CallLocked(Script& s, const runtime::Context& ctx, std::string_view name,
                    const std::vector<luavm::LValue>& args) REQUIRES(mu_);
  Status InitLocked(Script& s, const runtime::Context& ctx, const plugin::Config& cfg) REQUIRES(mu_);
  // What Close does, on one script.
  void CloseLocked(Script& s, const runtime::Context& ctx) REQUIRES(mu_);
  // Reload's steps between loading the new script and taking it over.
  Status PrepareLocked(Script& next, const std::vector<plugin::ActionSpec>& actions, const runtime::Context& ctx,
                       const plugin::Config& cfg, const std::function<Status()>& commit, bool start) REQUIRES(mu_);
  // Reload's whole swap; `start` starts the new script whatever the current one is.
  Status ReloadLocked(const runtime::Context& ctx, const std::string& source, const plugin::Config& cfg,
                      const std::function<Status()>& commit, bool start) REQUIRES(mu_);

  const luavm::Limits limits_;
  const plugin::Spec pspec_;
  const std::shared_ptr<HostCell> host_;

  mutable base::Mutex mu_;
  Spec spec_ GUARDED_BY(mu_);
  Script cur_ GUARDED_BY(mu_);
  plugin::Config cfg_ GUARDED_BY(mu_);
};

// Loads the declared source into a fresh sandbox (limits at their defaults
// where `limits` leaves them zero) and checks the returned table against the
// declaration. ErrResourceExhausted when the source is too large or too
// deeply nested, or its main chunk exhausted a budget; ErrCallbackFailed
// (wrapped with the fault) for a bad script or table; a plain error when
// none of "processor", "action", "observer" is declared.
Result<std::shared_ptr<LuaPlugin>> New(const Spec& spec, const luavm::Limits& limits = {});

// The object for an instance whose script is not to run (disabled, or
// refused at start): it implements the declared interfaces but is closed,
// so every callback returns ErrUnavailable until a Reload loads the script.
// With none of the three capabilities declared it offers none.
std::shared_ptr<LuaPlugin> NewUnloaded(const Spec& spec, const luavm::Limits& limits = {});

}  // namespace kivo::luaplugin
