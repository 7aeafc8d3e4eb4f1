// The process record of an external plug-in and the host's options.
//
// Thread-safety: plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/runtime/clock.h"
#include "plugin/records.h"

namespace kivo::pluginproc {

using runtime::Duration;

struct ProcSpec {
  std::string path;    // the executable as installed; it never runs from here
  std::string sha256;  // its expected digest, 64 hex digits (either case)
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value" entries
  std::string dir;               // working directory, also KIVO_PLUGIN_DIR
  plugin::Spec expected;         // what the plug-in must declare
  std::vector<std::string> events;
};

struct Options {
  std::function<void(const std::string&)> notify;
  Duration process_timeout{};  // 200 ms
  Duration send_timeout{};     // 10 min
  Duration action_timeout{};   // 10 s
  Duration stop_timeout{};     // 5 s
  Duration cancel_grace{};     // 1 s
  Duration start_timeout{};    // 5 s
  std::vector<Duration> backoff;  // 1 s, 2 s, 4 s
  int max_restarts = 0;           // 3
  Duration restart_window{};      // 60 s
  int64_t max_action_bytes = 0;   // 64 MiB
  // How long to wait for a process group that was sent SIGKILL before
  // giving up on it and reporting it (2 s).
  Duration kill_wait{};
  runtime::Clock* clock = nullptr;  // SystemClock() when null
  // Kills a process group at stop; tests replace it to play a process
  // that survives SIGKILL. Null: SIGKILL to the group, then the process.
  std::function<void(int pid)> kill_tree;
};

inline constexpr int64_t kMaxActionBytes = 64 << 20;

// Every zero or negative value takes its default.
Options Fill(Options o);

}  // namespace kivo::pluginproc
