// kivo plugin: installable plug-ins on the profile's own files (no service
// is started), and plugin settings show|save through the service.
//
// The plug-in installer (directory scan, manifests, instance checks,
// install, rollback, uninstall) is a component of its own that this build
// does not carry yet: the commands that need it say so instead of acting
// on unchecked plug-ins. Listing asks a running service; disabling edits
// config.toml in place through the configuration package.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/send_input.h"
#include "app/service/cmd/kivo/table.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/localapi/escape.h"
#include "internal/localconfig/plugin_edit.h"
#include "internal/localconfig/template.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;

inline constexpr ErrorKind kInstallerUnavailable{"plug-in installer unavailable", "unsupported"};

constexpr std::string_view kPluginUsage =
    "usage: kivo plugin <command>\n\n"
    "  install <url> [--ref REF] [--path DIR] [--mirror URL] [--build] [--replace] [--enable]\n"
    "  instance add <implementation> <id>  create a disabled instance with independent settings\n"
    "  list                show installed and configured plugins\n"
    "  enable <id>         enable at the next service restart\n"
    "  disable <id>        disable at the next service restart\n"
    "  uninstall <id>      remove a GitHub installation\n"
    "  rollback <id>       select the previous installed commit\n"
    "  settings show <id>  print the Schema and redacted settings\n"
    "  settings save <id> <json-file|->  read {\"values\":{...}} from a file or stdin\n\n"
    "A Lua plugin is a directory holding spec.toml and its script. Put it under\n"
    "the plugins directory (see 'kivo plugin list') and it shows up here, but it\n"
    "does not run until it is enabled. Enabling takes effect when kivod restarts.\n";

std::string UsageNoNewline() { return std::string(kPluginUsage.substr(0, kPluginUsage.size() - 1)); }

Error NotInThisBuild(std::string_view what) {
  return Wrapf(fmt::format("`kivo plugin {}` needs the plug-in installer, which is not available in this build", what),
               Error::Of(kInstallerUnavailable));
}

Status PluginList(const Ctx& ctx) {
  if (auto sock = localpaths::Socket()) {
    api::Client client(*sock);
    auto [lctx, cancel] = runtime::Context::WithTimeout(ctx, 700ms);
    auto list = client.Plugins(lctx);
    cancel();
    if (list) {
      const bool tty = IsTerminalFd(1);
      std::vector<std::vector<std::string>> rows{
          {"ID", "IMPLEMENTATION", "VERSION", "SOURCE", "CONFIGURED", "RUNNING", "RESTART"}};
      for (const auto& p : *list) {
        rows.push_back({ForTerminal(p.id, tty), ForTerminal(p.implementation_id, tty), ForTerminal(p.version, tty),
                        ForTerminal(p.source, tty), p.configured ? "true" : "false",
                        p.running_version.empty() ? "-" : ForTerminal(p.running_version, tty),
                        p.restart ? "true" : "false"});
      }
      Write(stdout, AlignColumns(rows));
      return Ok();
    }
  }
  // Without a service the list comes from scanning the plug-in directory,
  // which is the installer's work.
  return Fail(Wrapf(fmt::format("the running service did not list its plug-ins, and listing the plug-ins directory "
                                "needs the plug-in installer, which is not available in this build; start the "
                                "service with `{} daemon start`",
                                KivoCommandPrefix()),
                    Error::Of(kInstallerUnavailable)));
}

Status PluginDisable(const Args& args) {
  if (args.size() != 1) return Fail(Error::New("usage: kivo plugin disable <id>"));
  if (!ValidPluginID(args[0])) return Fail(Error::New("invalid external plugin ID"));
  auto dir = localpaths::Dir();
  if (!dir) return Fail(dir.error());
  auto path = localpaths::Config();
  if (!path) return Fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (auto w = localconfig::WriteTemplate(*path); !w) return Fail(w.error());
  }
  auto changed = localconfig::DisableExternalPlugin(*path, args[0]);
  if (!changed) return Fail(changed.error());
  if (!*changed) {
    Write(stdout, args[0] + " is not enabled\n");
  } else {
    Write(stdout, fmt::format("{} disabled in {}; run `{} daemon restart` to apply\n", args[0], *path,
                              KivoCommandPrefix()));
  }
  return Ok();
}

Status PluginSettings(const Ctx& ctx, api::Client& client, const std::string& name, const Args& args) {
  const bool save = name == "plugin settings save";
  if (args.size() != (save ? 2u : 1u) || !ValidPluginID(args[0])) return Fail(Error::New(UsageNoNewline()));
  auto seg = api::SegmentOf(args[0], "plugin id");
  if (!seg) return Fail(seg.error());
  const std::string path = "/v1/plugins/" + *seg + "/settings";
  if (!save) {
    auto j = GetJson(ctx, client, path);
    if (!j) return Fail(j.error());
    WriteJsonLine(stdout, *j);
    return Ok();
  }
  constexpr int64_t kMaxInput = 131072;
  Result<std::string> input = Fail(Error::New(""));
  if (args[1] == "-") {
    input = ReadAllCapped(ctx, 0, kMaxInput);
  } else {
    input = ReadFileBytes(args[1], kMaxInput);
    if (!input && input.error().Text().starts_with("open ")) {
      return Fail(Error::New("could not open plugin settings input"));
    }
  }
  auto bad = [] { return Fail(Error::New("invalid plugin settings input")); };
  if (!input || static_cast<int64_t>(input->size()) > kMaxInput) return bad();
  Json edit = Json::parse(*input, nullptr, false);
  if (edit.is_discarded() || !edit.is_object()) return bad();
  for (auto it = edit.begin(); it != edit.end(); ++it) {
    if (it.key() != "revision" && it.key() != "values") return bad();
  }
  if (edit.contains("revision") && !edit["revision"].is_string()) return bad();
  if (!edit.contains("values") || edit["values"].is_null()) return bad();
  auto current = GetJson(ctx, client, path);
  if (!current) return Fail(current.error());
  std::string revision = edit.value("revision", "");
  if (revision.empty() && current->is_object()) revision = current->value("revision", "");
  auto text = client.DoWithStatus(ctx, "PUT", path,
                                  api::JsonWriter().Str("revision", revision).Value("values", edit["values"]).Finish(),
                                  true);
  if (!text) return Fail(text.error());
  auto reply = api::ParseFirstValue(*text);
  if (!reply) return Fail(reply.error());
  WriteJsonLine(stdout, *reply);
  return Ok();
}

}  // namespace

bool ValidPluginID(std::string_view id) {
  if (id.size() > 128 || id.starts_with("builtin.")) return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  if (i >= id.size() || !lower(id[i])) return false;
  ++i;
  while (i < id.size() && (lower(id[i]) || digit(id[i]))) ++i;
  int words = 0;
  while (i < id.size()) {
    if (id[i] != '.' || i + 1 >= id.size() || !lower(id[i + 1])) return false;
    i += 2;
    while (i < id.size() && (lower(id[i]) || digit(id[i]) || id[i] == '_' || id[i] == '-')) ++i;
    ++words;
  }
  return words >= 1;
}

Status RunPlugin(const Ctx& ctx, api::Client& client, const std::string& name, const Args& args) {
  if (name == "plugin settings show" || name == "plugin settings save") return PluginSettings(ctx, client, name, args);
  if (args.empty()) return Fail(Error::New(UsageNoNewline()));
  const std::string& sub = args[0];
  Args rest(args.begin() + 1, args.end());
  if (sub == "help" || sub == "-h" || sub == "--help") {
    Write(stdout, kPluginUsage);
    return Ok();
  }
  if (sub == "list" || sub == "ls") return PluginList(ctx);
  if (sub == "disable") return PluginDisable(rest);
  if (sub == "enable") {
    if (rest.size() != 1) return Fail(Error::New("usage: kivo plugin enable <id>"));
    if (!ValidPluginID(rest[0])) return Fail(Error::New("invalid external plugin ID"));
    return Fail(NotInThisBuild("enable"));
  }
  if (sub == "install") {
    if (rest.empty()) return Fail(Error::New(UsageNoNewline()));
    return Fail(NotInThisBuild("install"));
  }
  if (sub == "rollback" || sub == "uninstall") {
    if (rest.size() != 1 || !ValidPluginID(rest[0])) {
      return Fail(Error::New(fmt::format("usage: kivo plugin {} <id>", sub)));
    }
    return Fail(NotInThisBuild(sub));
  }
  if (sub == "instance") {
    if (rest.size() != 3 || rest[0] != "add") {
      return Fail(Error::New("usage: kivo plugin instance add IMPLEMENTATION ID"));
    }
    return Fail(NotInThisBuild("instance add"));
  }
  return Fail(Error::New(fmt::format("unknown plugin command {}\n{}", Quote(sub), UsageNoNewline())));
}

}  // namespace kivo::cli
