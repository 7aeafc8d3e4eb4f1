// What every route group's port shares: the request context, the open
// content stream, and the names of the optional sets a port may offer.
//
// Each route group reaches the host through a port of its own
// (service_port.h, history_port.h, devices_port.h, headless_port.h,
// desktop_port.h, audit_port.h, plugins_port.h); the host's node parts
// implement them and route tests give test ports. A port's optional sets
// are offered only when its Offers() says so: a route asks before calling
// one and answers its own "unavailable" refusal otherwise. The defaults of
// the optional operations fail with "unsupported" (NotOffered) so that a
// port which does not offer a set never reports success for it.
//
// Failures the host makes from engine errors carry their HTTP status (see
// ApiErr); other failures get the route's fallback status.
//
// Thread-safety: implementations are called from many request threads at
// once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/runtime/context.h"

namespace kivo::server {

using Ctx = runtime::Context;

// An open byte stream of leased content; destroying it releases the lease.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to out.size() bytes; 0 at the end.
  virtual Result<size_t> Read(std::span<char> out) = 0;
};

// One part of a history item (or received entry) opened for reading.
struct HistoryContent {
  std::string mime;
  std::string name;
  int64_t size = -1;
  std::unique_ptr<ByteStream> stream;
};

enum class OptionalSet {
  kNotifyNetworkChanged,
  kRefreshConnections,
  kAfterConfigReplace,
  kConfigState,
  kFileCacheState,
  kPairVia,
  kNewCodeVia,
  kJoinVia,
  kExportTicketVia,
  kSyncBackends,
  kRenamePeer,
  kUnpairAt,
  kAddChannel,
  kListHistoryTags,
  kRestoreHistory,
  kHeadlessBackend,
  kOperationsLister,
  kReceiveDiscarder,
  kCancelSubmission,
  kTransferBackend,
  kHistorySearch,
  kHistoryAnnotation,
  kBindings,
  kAdapterCall,
  kAdapterContent,
  kPanelApply,
  kCueBackend,
  kDevCueBackend,
  kPairChannel,
  kAudit,
  kAuditManagement,
  kAuditPerf,
  kPlugins,
  kCreatePluginInstance,
  kPluginMarketplace,
  kInstallPlugin,
  kStartPlugin,
  kStopPlugin,
  kUninstallPlugin,
  kRollbackPlugin,
};

// The "unsupported" "<what> unavailable" refusal of an operation a port
// does not offer.
Error NotOffered(std::string_view what);

}  // namespace kivo::server
