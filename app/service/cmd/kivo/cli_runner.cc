// The router of the catalogue commands that have no runner of their own.
// The data and device commands (status, config, send, recv, pair, device,
// channel, history, plug-ins and the developer tools) are built in the
// command set that follows this core; until then they answer with an
// honest "not available" failure rather than a made-up result.
#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/data_cmd.h"

namespace kivo::cli {

inline constexpr ErrorKind kCommandUnavailable{"command unavailable", "unsupported"};

Status RunCLI(const Ctx& ctx, api::Client& client, const Args& args, const Leaf& leaf) {
  // --- data commands ---
  if (Status st; RunDataCommand(ctx, client, args, leaf.name, &st)) return st;
  // --- end data commands ---
  if (leaf.name == "dev logs level") {
    Args with_level{"level"};
    with_level.insert(with_level.end(), args.begin(), args.end());
    return RunLogLevels(ctx, client, with_level);
  }
  if (leaf.name == "dev logs export") return RunLogExport(ctx, args);
  if (leaf.name == "api token show" || leaf.name == "api token rotate") return RunExternalAPI(ctx, leaf.name, args);
  return Fail(Wrapf(fmt::format("`kivo {}` is not available in this build", leaf.name), Error::Of(kCommandUnavailable)));
}

}  // namespace kivo::cli
