// Neighbours: the ports through which the node reaches components outside
// it, so that tests can hand it fakes. WithLeastForms fills each one the
// caller left empty: with the host's real component where it has one (the
// built-in plug-ins, which are the peer backend too, the installed catalog,
// the transfer network and the installer; node.cc adds the cloud relay
// controller and the submissions over the engine), else with a least form
// that does nothing when nothing was asked and answers "unavailable" when
// something was, never a made-up success (the external API and the
// clipboard bridge, which kivod gives; the desktop bridge):
//
//   BuiltinPlugins   the objects of the five built-in plug-ins (peer sync,
//                    guard, classifier, preview, image export)
//   PluginCatalog    installed and local external plug-ins (the installer)
//   ExternalAPI      the token-protected clipboard API on TCP
//   DesktopBridge    adapter sessions, cues, directory staging recovery
//   CloudRelay       the cloud relay controller and its guard
//   PeerBackend      the built-in peer session backend
//   SubmissionEngine the clipboard road's commits (submissions.h)
//   ClipboardBridge  reads and writes of the system clipboard (clipboard_bridge.h)
//   TransferNetwork  the overlay listener, code service and dial of
//                    temporary transfers (transfers.h)
//   PluginInstaller  local and installed external plug-ins, their settings
//                    and the marketplace (plugin_installer.h)
//
// Thread-safety: implementations may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/plugin_instance.h"
#include "engine/settings.h"
#include "engine/state_records.h"  // --- external api ---
#include "internal/base/error.h"
#include "app/service/internal/host/lua_watch.h"
#include "internal/localconfig/config.h"
#include "internal/observability/controller.h"
#include "internal/runtime/context.h"

namespace kivo::host {

class BuiltinPlugins {
 public:
  virtual ~BuiltinPlugins() = default;
  // The plug-in object for built-in `id` built from its configuration.
  virtual Result<engine::PluginInstance> Build(const std::string& id, const localconfig::Config& c) = 0;
  // The controller the peer plug-in reports its sync diagnostics to; set
  // before the first Build. Without one nothing is recorded.
  virtual void SetDiagnostics(std::shared_ptr<observability::Controller>) {}
};

class PluginCatalog {
 public:
  virtual ~PluginCatalog() = default;
  struct Specs {
    std::vector<engine::LuaPluginSpec> lua;
    std::vector<engine::PluginInstance> processes;
    std::map<std::string, LuaScript> lua_scripts;  // the running Lua plug-ins, by instance id
    std::map<std::string, Error> unavailable;      // enabled but not startable, with the reason
    // Installed process plug-ins (by implementation id) whose enabled
    // instances the node starts once it is open, each on its own, so that
    // one that fails to start never keeps the service from opening.
    std::set<std::string> deferred;
  };
  // What starts each named external plug-in (path, digest, arguments).
  virtual Result<Specs> Read(const std::string& lua_dir, const std::vector<std::string>& ids,
                             const localconfig::Config& c) = 0;
  // Reads the Lua directory again (the file watch's rescans).
  virtual std::shared_ptr<LuaScanner> Scanner() = 0;
};

// --- external api ---
// A change of the clipboard for the external API's event stream: `source`
// "received" (`ref` the receipt id) or "system"; `origin` "remote",
// "local", "external" or "clipboard".
struct ExternalChange {
  std::string source, ref, origin, client_write_id;
  std::vector<engine::PartDescriptor> parts;
};

class ExternalAPI {
 public:
  virtual ~ExternalAPI() = default;
  virtual Status Configure(const localconfig::ExternalAPI& section) = 0;
  virtual bool Listening() const = 0;
  virtual std::string ListenError() const = 0;
  virtual void Close() = 0;
  // --- external api ---
  // What the running API warns about at start ("" when nothing), for the
  // status.
  virtual std::string Warning() const = 0;
  // Hands a clipboard change to the running API's event stream; its
  // sequence number, 0 when the API is not running.
  virtual uint64_t Publish(const ExternalChange& change) = 0;
  // The token operations of the local routes: the stored token ("" when
  // there is none), the token created when missing, a fresh token that
  // revokes the old one at once.
  virtual Result<std::string> Token() = 0;
  virtual Result<std::string> EnsureToken() = 0;
  virtual Result<std::string> RotateToken() = 0;
};

class DesktopBridge {
 public:
  virtual ~DesktopBridge() = default;
  // Finishes or removes interrupted directory staging in the data directory.
  virtual Status RecoverDirectoryStages(const std::string& data_dir) = 0;
  virtual void Close() = 0;
};

class CloudRelay {
 public:
  virtual ~CloudRelay() = default;
  virtual void ReconcileSync(bool direct) = 0;
  // Adjusts the relay part of the settings for the current cloud session.
  virtual void ApplyRelayGuard(engine::Settings& s) = 0;
  virtual bool OfficialMode(const localconfig::Config& c) const = 0;
  virtual void Nudge() = 0;
  // After config.toml was replaced through the local API; true when it
  // rewrote the file itself.
  virtual bool ReconcileAfterSave() = 0;
};

class PeerBackend {
 public:
  virtual ~PeerBackend() = default;
  virtual void ExpectStop() = 0;
};

class SubmissionEngine;
class ClipboardBridge;
class TransferNetwork;
class PluginInstaller;

struct Neighbours {
  std::shared_ptr<BuiltinPlugins> builtins;
  std::shared_ptr<PluginCatalog> catalog;
  std::shared_ptr<ExternalAPI> external;
  std::shared_ptr<DesktopBridge> bridge;
  std::shared_ptr<CloudRelay> relay;
  std::shared_ptr<PeerBackend> peer;
  std::shared_ptr<SubmissionEngine> submissions;  // the clipboard road's commits
  std::shared_ptr<ClipboardBridge> clipboard;     // the system clipboard (clipboard_bridge.h)
  std::shared_ptr<TransferNetwork> transfers;     // overlay and code service of temporary transfers
  // --- plug-ins ---
  std::shared_ptr<PluginInstaller> installer;    // the installer of external plug-ins
};

// Fills every empty member with its least form.
Neighbours WithLeastForms(Neighbours n);

}  // namespace kivo::host
