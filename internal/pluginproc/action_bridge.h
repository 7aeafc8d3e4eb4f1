// The state of one running "plugin.run_action" and of one running
// "plugin.enrich": what the plug-in's nested calls (result text, assets,
// parts) find through their parent request id.
//
// Thread-safety: each collector's fields are guarded by its lock, never
// held across an RPC operation or a part opening.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "internal/base/mutex.h"
#include "internal/pluginproc/bridge_util.h"

namespace kivo::pluginproc {

struct ActionCollector {
  std::shared_ptr<PartAccess> parts;
  uint64_t max_bytes = 0;

  base::Mutex mu;
  bool opened GUARDED_BY(mu) = false;
  uint64_t id GUARDED_BY(mu) = 0, size GUARDED_BY(mu) = 0;
  std::shared_ptr<StreamSink> text GUARDED_BY(mu);
};

inline constexpr uint64_t kMaxAssetBytes = 262144;
inline constexpr uint64_t kMaxAssetTotal = 524288;
inline constexpr int kMaxAssets = 64;

struct EnrichCollector {
  std::shared_ptr<PartAccess> parts;

  base::Mutex mu;
  std::map<uint64_t, std::shared_ptr<StreamSink>> assets GUARDED_BY(mu);
  uint64_t total GUARDED_BY(mu) = 0;
};

}  // namespace kivo::pluginproc
