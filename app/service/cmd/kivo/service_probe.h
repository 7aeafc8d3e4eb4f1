// The service instance record and the short probes kivo makes on the
// profile's socket outside any usage lease.
//
// Thread-safety: pure functions over the client given.
#pragma once

#include <cstdint>
#include <string>

#include "app/service/cmd/kivo/json_out.h"
#include "internal/base/error.h"
#include "internal/localapi/client.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/signal.h"

namespace kivo::cli {

struct Instance {
  std::string id;         // "id": the running generation
  int64_t pid = 0;        // "pid"
  std::string directory;  // "directory"
  std::string mode;       // "mode": "standalone", "desktop", "cli-temporary"
  int64_t started_at_ms = 0;
  int64_t leases = 0;
  bool retiring = false;
  Json raw;  // the record as received, for JSON output
};

Instance DecodeInstance(const Json& j);

// GET /v1/service within `timeout`.
Result<Instance> ProbeService(const runtime::Context& ctx, api::Client& client, runtime::Duration timeout);
// GET /v1/capabilities within `timeout`.
Result<Json> ProbeCapabilities(const runtime::Context& ctx, api::Client& client, runtime::Duration timeout);

// Whether the generation `id` is gone: `done` fired (when given), nothing
// listens on the socket, or another generation answers. Never fails.
bool GenerationGone(const runtime::Context& ctx, api::Client& client, const std::string& id,
                    const runtime::Signal* done);

// "42s" under a minute (truncated), else rounded to the second: "1m5s".
std::string FormatDurationShort(int64_t ns);

}  // namespace kivo::cli
