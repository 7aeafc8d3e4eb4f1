// kivo profile: the local profiles with their initialisation state and
// service, or the active profile's directory. Never starts a service.
#include <fmt/format.h>

#include <sys/stat.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/flags.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/service_probe.h"
#include "app/service/cmd/kivo/table.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/climigration/state.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::cli {
namespace {

std::string InitializedOf(const std::string& dir) {
  auto p = climigration::Profile(dir);
  if (p.error) return "corrupt";
  if (p.state.Ready()) return "yes";
  if (p.state.status == "pending") return "pending";
  return "no";
}

}  // namespace

Status RunProfileCmd(const Ctx& ctx, std::string_view sub, const Args& args, bool json_default) {
  if (HasHelpFlag(args) || sub == "help") {
    Write(stdout, HelpForCommand("profile").value_or(""));
    return Ok();
  }
  if (sub == "path") {
    if (!args.empty()) return Fail(UsageError("usage: kivo profile path"));
    auto dir = localpaths::CanonicalDir();
    if (!dir) return Fail(dir.error());
    Write(stdout, *dir + "\n");
    return Ok();
  }
  if (sub != "list" && sub != "ls" && !sub.empty()) {
    return Fail(UsageError(TrimTrailingNewlines(HelpForCommand("profile").value_or(""))));
  }
  FlagSet fs("profile list");
  bool json = false;
  fs.Bool("json", &json, json_default);
  auto pos = ParseInterspersed(fs, args);
  if (!pos || !pos->empty()) return Fail(UsageError("usage: kivo profile list [--json]"));

  auto profiles = localpaths::ListProfiles();
  if (!profiles) return Fail(profiles.error());
  Json rows = Json::array();
  std::vector<std::vector<std::string>> table = {{"PROFILE", "ACTIVE", "INITIALIZED", "DAEMON", "DIRECTORY"}};
  for (const auto& p : *profiles) {
    struct stat st {};
    bool exists = ::stat(p.dir.c_str(), &st) == 0;
    std::string initialized = exists ? InitializedOf(p.dir) : "no";
    std::string daemon = "stopped";
    int64_t pid = 0;
    if (exists) {
      api::Client probe(p.socket);
      auto in = ProbeService(ctx, probe, std::chrono::milliseconds(250));
      if (in && in->directory == p.dir) {
        daemon = "running (" + in->mode + ")";
        pid = in->pid;
      }
    }
    Json row{{"name", p.name}, {"active", p.active}, {"default", p.is_default},
             {"initialized", initialized}, {"daemon", daemon}, {"directory", p.dir}};
    if (pid != 0) row["pid"] = pid;
    rows.push_back(row);
    table.push_back({p.name, p.active ? "*" : "", initialized, daemon, p.dir});
  }
  if (json) {
    WriteJsonLine(stdout, rows);
  } else {
    Write(stdout, AlignColumns(table));
  }
  return Ok();
}

}  // namespace kivo::cli
