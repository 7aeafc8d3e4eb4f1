// Options: what the host passes to the engine's constructor.
//
// Places on disk, host callbacks and hooks, plug-ins, the initial settings
// and the resource policy. The constructor takes Options by value and keeps
// its completed copy (defaults filled in), so the host may drop its own.
//
// Several members refer to records of components that plug into the engine
// (the content store's file records, the hooks, the relay and rendezvous
// clients, sync backends). They are declared here by name only and defined by
// those components; a member that refers to one may simply be left empty.
// Every callback and hook is optional: an empty std::function or a null
// pointer means "not provided".
//
// Thread-safety: a plain value. Callbacks and hooks are called from many
// engine tasks at once and must be safe for concurrent use; none of them may
// call back into the engine while the engine waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities.h"
#include "engine/device_info.h"
#include "engine/errors.h"
#include "engine/plugin_instance.h"
#include "engine/resource_policy.h"
#include "engine/settings.h"
#include "internal/runtime/context.h"

namespace kivo::rendezvous {
class Client;
}
namespace kivo::relayclient {
class Client;
struct Config;
}

namespace kivo::engine {

// Defined by the content store: files received from peers and kept by the
// host, and file sources that can be found again by reference.
class PersistentFileSource;
struct ReceivedFile;
struct ReceivedDirectory;
struct StoredDirectory;
// Defined by the LAN direct transfer code: where direct transfers land.
struct LANDirectDestination;
// Defined by the engine's hooks: the outlets of logs, traces, diagnostics and
// product events.
class Logger;
class Tracer;
class StartupPhases;
class PerfTracker;
struct DiagnosticRecord;
struct ProductEvent;
// Defined by the plug-in registry: an Action Cue match for a new item.
struct CueMatch;
// Defined by the relay transport and client, the pairing-code rendezvous
// client and the sync dispatch.
class RelayAuthProvider;
using RelayClient = relayclient::Client;
using RelayClientConfig = relayclient::Config;
class SyncBackend;

// The history byte budget.
struct HistoryOptions {
  int64_t max_bytes = 0;  // 0: the whole stored-bytes budget of the resource policy
};

// Settings of the local audit trail.
struct AuditOptions {
  bool disabled = false;
  int64_t max_queue_len = 0;
  int64_t max_event_meta_bytes = 0;
  int64_t max_steps_per_trace = 0;
  int64_t max_disk_bytes = 0;
  Duration retention{0};
  // Called before each write; an error skips the write.
  std::function<Status(const runtime::Context&)> before_write;
};

struct Options {
  // The data directory; required.
  std::string data_dir;
  // Transient content; empty: "inbox" in the data directory.
  std::string inbox_dir;
  // The file cache; empty: "file-cache" inside the default inbox.
  std::string cache_dir;

  // Keeps a received file in the user's storage; empty: received files go to
  // the file cache.
  std::function<Result<std::shared_ptr<PersistentFileSource>>(const runtime::Context&,
                                                              const ReceivedFile&)>
      store_received_file;
  // The same for a received directory.
  std::function<Result<StoredDirectory>(const runtime::Context&, const ReceivedDirectory&)>
      store_received_directory;
  // Where LAN direct transfers are written; empty: no LAN direct receiving.
  std::function<Result<LANDirectDestination>()> lan_direct_destination;

  // Defer the start-up clean-up of history and file cache.
  bool defer_file_cleanup = false;
  // The initial settings; the zero record (Settings{}) means DefaultSettings().
  Settings settings;
  // What the host's clipboard can do; normalised at construction.
  HostCapabilities host_capabilities;
  // This device's kind and OS; unknown values become "unknown".
  DeviceInfo local_device_info;
  // Zero fields take their defaults.
  ResourcePolicy resources;
  // Resolves the file references of history content.
  std::function<Result<std::shared_ptr<PersistentFileSource>>(std::string_view ref)>
      resolve_file_ref;
  HistoryOptions history;
  // An offline import: no audit trail, deferred clean-up, Start refused.
  bool migration_mode = false;
  // The rebuild of an older history file's search indexes at its first
  // open (store::SearchRebuild): told the documents done and in all as it
  // goes, on the opening thread; empty: nothing is told. Its batches take
  // `search_rebuild_batch` documents each; 0: the store's own size.
  std::function<void(int64_t done, int64_t total)> search_rebuild_progress;
  int64_t search_rebuild_batch = 0;

  // Hooks; none of them can fail an engine operation.
  std::shared_ptr<Logger> logger;
  std::function<void(const runtime::Context&, const DiagnosticRecord&)> diagnostics;
  std::function<void(const runtime::Context&, const ProductEvent&)> product_events;
  std::shared_ptr<Tracer> tracer;
  // Settings of the audit trail; nullopt: defaults.
  std::optional<AuditOptions> audit;
  // The start-up trace and the plug-in performance tracker (hooks.h); absent:
  // phases go unrecorded and the least tracker records nothing.
  std::shared_ptr<StartupPhases> startup_phases;
  std::shared_ptr<PerfTracker> perf_tracker;

  // Plug-ins: instances given by the host, then those built from Lua specs;
  // `plugin_order` lists plug-in ids in pipeline order.
  std::vector<PluginInstance> plugins;
  std::vector<LuaPluginSpec> lua_plugins;
  std::vector<std::string> plugin_order;
  // Plug-in notices for the host: (plug-in id, text).
  std::function<void(std::string_view plugin_id, std::string_view text)> plugin_notify;
  // Whether the Action Cue is wanted, and where its matches go.
  std::function<bool()> cue_enabled;
  std::function<void(const CueMatch&)> on_cue_match;

  // Relay access keys by origin; passed to the relay transport unread.
  std::shared_ptr<RelayAuthProvider> relay_auth;

  // For the engine's own package and its tests; the service leaves these
  // empty. Built-in sync backends.
  std::vector<std::shared_ptr<SyncBackend>> extra_backends;
  // Processed content starts with persisting off.
  bool no_persist_default = false;
  // Replaces the default pairing-code rendezvous client.
  std::shared_ptr<const rendezvous::Client> rendezvous;
  // A relay client of the host's own: the relay uses it whenever the
  // relay's origin is the client's (an empty relay URL then means its
  // origin), and never runs in fleet mode while one is given.
  std::shared_ptr<RelayClient> relay_client;
  // Adjusts the configuration of every relay client the engine makes
  // (not an injected one), after the engine's own settings.
  std::function<void(RelayClientConfig&)> configure_relay_client;
};

}  // namespace kivo::engine
