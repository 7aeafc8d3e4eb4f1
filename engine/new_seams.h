// NewSeams: what tests and benchmarks may replace while an engine is built.
//
// The host passes nothing here (the defaults are the real system). Tests
// use `fail_at` to make a named construction step fail, so every undo path
// is exercised without touching files by hand, `host_name` to fix the
// machine's name, `clock` for time, `slots` to plug in a neighbour and
// `relay_client_config` to adjust the relay clients (a test relay's own
// certificate authority).
//
// Step names given to `fail_at`, in order: "data_dir", "lock", "inbox",
// "store_open", "capacity", "history_open", "identity_open",
// "default_name", "audit_open", "plugins_load", "cache_open"; and when the
// engine closes, "storage_close" and "lock_release" (the real work still
// runs; the injected error is reported as its failure).
//
// Thread-safety: used only on the task that runs New.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/slots.h"
#include "internal/base/error.h"
#include "internal/runtime/clock.h"

namespace kivo::relayclient {
struct Config;
}

namespace kivo::engine {

struct NewSeams {
  // An error makes the named step fail as if its own work had failed.
  std::function<Status(std::string_view step)> fail_at;
  // The machine's host name; nullopt: it cannot be read.
  std::function<std::optional<std::string>()> host_name;
  // Null: the system clock. Must outlive the engine.
  runtime::Clock* clock = nullptr;
  // Empty slots get their least implementations.
  Slots slots;
  // Where the audit trail writes; empty: the data directory.
  std::string audit_dir;
  // Adjusts every relay client configuration the engine's relay makes,
  // last; empty: none.
  std::function<void(relayclient::Config&)> relay_client_config;
};

}  // namespace kivo::engine
