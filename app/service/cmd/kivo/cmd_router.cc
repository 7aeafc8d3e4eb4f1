// The routing of the data commands by their catalogue name.
#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/pairing.h"

namespace kivo::cli {

bool RunDataCommand(const Ctx& ctx, api::Client& client, const Args& args, const std::string& name, Status* st) {
  auto sub_of = [&](std::string_view group) -> std::optional<std::string_view> {
    std::string_view n = name;
    if (n.size() > group.size() + 1 && n.starts_with(group) && n[group.size()] == ' ') return n.substr(group.size() + 1);
    return std::nullopt;
  };
  if (name == "status") {
    *st = RunStatus(ctx, args, JsonOutput());
  } else if (name == "config") {
    *st = RunConfig(ctx, client, args);
  } else if (name == "config path") {
    *st = RunConfigPath(args);
  } else if (name == "send") {
    *st = RunSubmit(ctx, client, args);
  } else if (name == "recv") {
    *st = RunReceive(ctx, client, args);
  } else if (name == "pair") {
    *st = RunPairCommand(ctx, client, args);
  } else if (name == "device channel-add" || name == "device channel" || sub_of("channel")) {
    *st = RunChannelCommand(ctx, client, name, args);
  } else if (auto dsub = sub_of("device")) {
    *st = RunDeviceCommand(ctx, client, *dsub, args);
  } else if (name == "plugin" || name == "plugin settings show" || name == "plugin settings save") {
    *st = RunPlugin(ctx, client, name, args);
  } else if (name == "dev copy" || name == "dev paste" || name == "dev watch" || name == "dev cache" ||
             name == "dev capabilities" || name == "dev submission" || name == "dev diagnostics telemetry" ||
             name == "dev logs help") {
    *st = RunDevCommand(ctx, client, name, args);
  } else if (auto sub = sub_of("history")) {
    *st = RunHistory(ctx, client, *sub, args);
  } else {
    return false;
  }
  return true;
}

}  // namespace kivo::cli
