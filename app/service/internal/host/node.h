// Node: the host node, the composition root of kivod.
//
// Exactly one per service process. Open builds it (diagnostics, the engine
// over the profile's data directory with the plug-in instances the
// configuration names, the event hub); Start pushes the settings, starts
// the engine and the node's own tasks (the event pump, the wake-up
// watcher); Close takes everything down in a fixed order and returns the
// engine's close result. The node is the backend of the local API: its
// public operations are the ones the routes call, named as the routes name
// them, so the server's port maps onto them one to one.
//
// Neighbours that are not part of this tree yet are reached through ports
// (Neighbours) whose least forms answer "unavailable", never a made-up
// success: built-in plug-in objects, the installer of external plug-ins,
// the external API, the desktop bridge, the cloud relay controller, the
// peer session backend.
//
// Ownership: the service program owns the node; the node owns the engine,
// the diagnostics and the hub, and shares the configuration manager.
// Thread-safety: Open, Start and Close run on the service program's main
// flow, one after another; every other public method may be called from
// any thread once Open returned. Lock order: apply_mu_ (configuration
// application) -> run_mu_; neither is held while waiting for a task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/service/internal/host/diagnostics.h"
#include "app/service/internal/host/directory.h"
#include "app/service/internal/host/hub.h"
#include "app/service/internal/host/lua_watch.h"
#include "app/service/internal/host/neighbours.h"
#include "app/service/internal/host/plugin_engine.h"
#include "app/service/internal/host/plugin_installer.h"
#include "app/service/internal/host/submissions.h"
#include "app/service/internal/host/wake.h"
#include "engine/engine.h"
#include "internal/base/mutex.h"
#include "internal/localapi/records_devices.h"
#include "internal/localapi/records_plugins.h"
#include "internal/localconfig/manager.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wait_group.h"
#include "internal/servicelifecycle/service.h"

namespace kivo::host {

struct Options {
  std::string dir;                              // the profile's data directory
  localconfig::Manager* settings = nullptr;     // required; not owned
  std::function<void(std::string_view)> logf;   // optional line sink for diagnostics output
  std::vector<engine::PluginInstance> plugins;  // appended after the built-ins
  std::optional<engine::AuditOptions> audit;
  std::string lua_dir;  // empty: no external plug-ins
  ReleaseOptions observability;
  std::function<servicelifecycle::Instance()> service_info;
  // For tests and the wiring at merge; empty members take their least forms.
  Neighbours neighbours;
  runtime::Clock* clock = nullptr;  // null: the system clock
  bool custom_net = false;          // true: no wake-up watcher (tests)
  engine::NewSeams engine_seams;    // for tests
  // --- plug-ins ---
  // The engine's live plug-in operations; null: the engine's own (tests
  // give a recording port).
  std::shared_ptr<PluginEngine> plugin_engine;
};

// toSettings: the engine settings for a configuration, with the three
// environment fallbacks (rendezvous URL as it is; relay URL and access key
// trimmed).
engine::Settings ToSettings(const localconfig::Config& c);

// The built-in plug-ins in their order, with the ones switched off left out.
struct BuiltinChoice {
  std::string id;
  std::string on_error;  // empty: none
  bool builtin_mark = false;
};
std::vector<BuiltinChoice> BuiltinPlugins(const localconfig::Config& c);

class Node {
 public:
  static Result<std::unique_ptr<Node>> Open(const runtime::Context& ctx, Options opts);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  kivo::Status Start(const runtime::Context& ctx);
  kivo::Status Close(const runtime::Context& ctx);

  engine::Engine& Engine() { return *e_; }
  host::Diagnostics& Diagnostics() { return *diagnostics_; }
  servicelifecycle::Instance ServiceInfo() const { return service_info_(); }

  // --- configuration (the manager's change hook and the config routes) ---
  void ConfigChanged(const std::optional<Error>& err);
  kivo::Status applyConfiguration();
  kivo::Status pushSettings(const runtime::Context& ctx);
  localconfig::State ConfigState(const runtime::Context& ctx);
  std::pair<localconfig::State, bool> AfterConfigReplace(const runtime::Context& ctx);

  // --- events ---
  std::pair<std::shared_ptr<Hub::Queue>, std::function<void()>> Subscribe() { return hub_.Subscribe(); }
  Hub& hub() { return hub_; }

  // --- status and network ---
  Result<api::DeviceStatus> Status(const runtime::Context& ctx);
  void ScheduleNetworkChanged();
  kivo::Status NotifyNetworkChanged(const runtime::Context& ctx);
  Result<api::DeviceStatus> RefreshConnections(const runtime::Context& ctx, std::string_view device_id);

  // --- headless submissions and operations ---
  Result<SubmissionResult> Submit(const runtime::Context& ctx, const api::SubmitInput& in);
  Result<SubmissionResult> Submission(const runtime::Context& ctx, const std::string& id) {
    return submissions_->Submission(ctx, id);
  }
  kivo::Status CancelSubmission(const runtime::Context& ctx, const std::string& id) {
    return submissions_->CancelSubmission(ctx, id);
  }
  Result<std::vector<engine::Operation>> Operations(const runtime::Context& ctx, bool active,
                                                    const std::string& history_id) {
    return submissions_->Operations(ctx, active, history_id);
  }
  Result<engine::Operation> Operation(const runtime::Context& ctx, const std::string& id) {
    return nb_.submissions->GetOperation(ctx, id);
  }

  // --- plug-ins ---
  // Management of installable plug-ins (node_plugins*.cc). Every operation
  // but the marketplace holds plugin_mu_ for its whole run. Failures the
  // node makes are local API refusals (message, reason, status); engine
  // refusals keep their engine code (the server maps it to a status).
  std::vector<api::PluginInfo> Plugins(const runtime::Context& ctx);
  api::PluginMarketplace PluginMarketplace(const runtime::Context& ctx, bool refresh);
  Result<api::PluginInfo> InstallPlugin(const runtime::Context& ctx, std::string repository, std::string ref,
                                        std::string path, bool build, bool replace, bool enable);
  kivo::Status UninstallPlugin(const runtime::Context& ctx, const std::string& id);
  Result<api::PluginInfo> RollbackPlugin(const runtime::Context& ctx, const std::string& id);
  Result<api::PluginInfo> CreatePluginInstance(const runtime::Context& ctx, const std::string& id,
                                               const std::string& implementation, const std::string& revision);
  Result<api::PluginSettings> PluginSettings(const runtime::Context& ctx, const std::string& id);
  Result<api::PluginSettings> SavePluginSettings(const runtime::Context& ctx, const std::string& id,
                                                 const std::string& revision, const nlohmann::json& values);
  Result<api::PluginInfo> StartPlugin(const runtime::Context& ctx, const std::string& id);
  Result<api::PluginInfo> StopPlugin(const runtime::Context& ctx, const std::string& id);

  // --- neighbours not built yet: each answers "unavailable" ---
  Neighbours& neighbours() { return nb_; }

  void logf(std::string_view text);

  // The pump's device comparison, exposed for tests.
  struct PumpSets {
    std::map<std::string, bool> connected;
    std::map<std::string, bool> pending;
    std::set<std::string> received;
  };
  void diffDevices(const std::vector<DeviceView>& devices, PumpSets& sets, bool emitting);
  void emitReceived(const std::vector<engine::ReceivedContent>& entries, PumpSets& sets,
                    const std::vector<DeviceView>& devices);

 private:
  explicit Node(Options opts);
  void pumpEvents(const runtime::Context& ctx);
  void watchHostWake(const runtime::Context& ctx);
  void runNetworkChanged();
  void startTask(std::function<void(const runtime::Context&)> fn);

  Options opts_;
  runtime::Clock& clock_;
  localconfig::Manager* cfg_;
  std::function<servicelifecycle::Instance()> service_info_;
  Neighbours nb_;
  Hub hub_;
  std::unique_ptr<host::Diagnostics> diagnostics_;
  std::unique_ptr<engine::Engine> e_;
  std::unique_ptr<Directory> dir_;
  std::string receive_inbox_;
  WakeScheduler wake_;
  std::unique_ptr<Submissions> submissions_;
  // The lock of plug-in management and of the Lua file watch.
  base::Mutex plugin_mu_;
  std::unique_ptr<LuaWatch> lua_watch_;

  // --- plug-ins ---
  struct SettingsEdit {
    std::string revision;
    nlohmann::json values;
  };
  std::vector<api::PluginInfo> pluginsLocked() REQUIRES(plugin_mu_);
  host::DisplayIcon pluginDisplayIcon(const PluginScript& s) REQUIRES(plugin_mu_);
  kivo::Status setPluginEnabledLocked(const std::string& id, bool enabled) REQUIRES(plugin_mu_);
  Result<api::PluginSettings> pluginSettings(const runtime::Context& ctx, const std::string& id,
                                             const SettingsEdit* edit) EXCLUDES(plugin_mu_);
  kivo::Status startInstalledPluginLocked(const runtime::Context& ctx, const std::string& id) REQUIRES(plugin_mu_);
  kivo::Status stopInstalledPluginLocked(const runtime::Context& ctx, const std::string& id) REQUIRES(plugin_mu_);
  kivo::Status activatePluginLocked(const runtime::Context& ctx, const std::string& id, const std::string& on_error,
                                    const nlohmann::json& config, const std::string& revision,
                                    const PluginScript& script, const std::function<kivo::Status()>& commit)
      REQUIRES(plugin_mu_);
  void ensureDefaultChannel(const runtime::Context& ctx, const std::string& backend_id, const PluginScript& s);
  // For every running plug-in, at start.
  void ensureDefaultChannels(const runtime::Context& ctx);
  kivo::Status replaceInstalledPluginLocked(const runtime::Context& ctx, const std::function<kivo::Status()>& select,
                                            const PluginScript& next) REQUIRES(plugin_mu_);
  // A plug-in's record from a fresh listing, or "plugin not found".
  Result<api::PluginInfo> listedLocked(const std::string& id) REQUIRES(plugin_mu_);
  std::map<std::string, PluginScript> runningSnapshot() EXCLUDES(running_plugins_mu_);
  // Records the external plug-ins the engine was opened with as running.
  void adoptOpenedPlugins(const localconfig::Config& c) EXCLUDES(plugin_mu_);
  PluginEngine& pluginEngine();

  std::shared_ptr<PluginEngine> plugin_engine_;  // set by Open
  // Installed plug-in directory -> icon PNG bytes; emptied as a whole.
  std::optional<std::map<std::string, std::string>> plugin_icons_ GUARDED_BY(plugin_mu_);
  // Writers hold plugin_mu_ and this lock; readers take either.
  base::SharedMutex running_plugins_mu_ ACQUIRED_AFTER(plugin_mu_);
  std::map<std::string, PluginScript> running_plugins_ GUARDED_BY(running_plugins_mu_);
  // The settings revision each running instance started with.
  std::map<std::string, std::string> plugin_revisions_ GUARDED_BY(plugin_mu_);

  base::Mutex apply_mu_;
  // The configuration revision last applied with success: a reload of the
  // same bytes (the file watch seeing a replacement the route already
  // applied) changes nothing and says nothing.
  std::string applied_revision_ GUARDED_BY(apply_mu_);

  base::Mutex run_mu_ ACQUIRED_AFTER(apply_mu_);
  std::optional<runtime::Context> run_ctx_ GUARDED_BY(run_mu_);
  runtime::CancelFunc cancel_ GUARDED_BY(run_mu_);
  std::vector<std::thread> tasks_ GUARDED_BY(run_mu_);
  runtime::WaitGroup wg_;
};

}  // namespace kivo::host
