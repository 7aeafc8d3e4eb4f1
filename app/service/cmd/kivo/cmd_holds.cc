// The hold of a log-level override: on a temporary service the command
// stays (and with it the service) until the override ends, so the override
// is not lost the moment the command exits.
#include <fmt/format.h>

#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/pairing.h"
#include "app/service/cmd/kivo/terminal.h"

namespace kivo::cli {
namespace {

std::optional<int64_t> ExpiryOf(const Json& state, std::string_view target) {
  const char* key = target == "remote" ? "remote" : "local";
  if (!state.is_object() || !state.contains(key) || !state[key].is_object()) return std::nullopt;
  const Json& level = state[key];
  auto it = level.find("expires_at_ms");
  if (it == level.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

void HoldOverride(const Ctx& ctx, api::Client& client, std::string_view target, const Json& state) {
  if (!ServiceIsTemporary()) return;
  auto expires = ExpiryOf(state, target);
  if (!expires) return;
  Write(stderr, fmt::format("keeping the temporary service running until {} for this {} log override (Ctrl+C to "
                            "stop).\n",
                            ClockTextOf(*expires), target));
  auto [hctx, cancel] = runtime::Context::WithDeadline(ctx, runtime::FromUnixMs(*expires));
  for (;;) {
    if (hctx.WaitFor(std::chrono::seconds(1))) break;
    auto now = client.LogLevels(hctx);
    if (!now || ExpiryOf(*now, target) != expires) break;
  }
  cancel();
}

}  // namespace kivo::cli
