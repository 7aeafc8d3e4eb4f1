// One submission handed to an external-channel sync backend: the targets
// the plug-in may register and those still waiting for a final report.
//
// Every registered target ends with exactly one final report to the
// engine: the plug-in's own, or "failed" with "unavailable" from the
// bridge when the submit call fails, the plug-in answers "queued" false,
// its process ends, or the proxy closes. (Dropping a transfer silently
// would leave those targets "sending" for ever.)
//
// Thread-safety: the fields are guarded by `mu`, which is held across the
// engine's Register but never across Report.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "internal/base/mutex.h"
#include "plugin/plugin.h"

namespace kivo::pluginproc {

inline constexpr size_t kMaxTransfers = 256;
inline constexpr size_t kMaxOfferedParts = 8;
inline constexpr size_t kMaxTargets = 1024;

struct Transfer {
  std::shared_ptr<plugin::SyncHost> host;
  std::set<std::string> allowed;

  base::Mutex mu;
  std::set<std::string> pending GUARDED_BY(mu);
  bool returned GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;

  // Marks it closed and reports every pending target "failed".
  void FailAll();
};

}  // namespace kivo::pluginproc
