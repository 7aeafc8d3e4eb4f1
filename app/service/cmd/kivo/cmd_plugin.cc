// kivo plugin: installable plug-ins on the profile's own files (no service
// is started), and plugin settings show|save through the service.
//
// The plug-in directory, the installed plug-ins and their records are the
// installer's (luascripts): scans, instance checks, settings checks,
// install, uninstall and rollback go through it and show its answers as
// they come. Enabling and disabling edit config.toml in place through the
// configuration package. Listing asks a running service first.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/send_input.h"
#include "app/service/cmd/kivo/table.h"
#include "app/service/cmd/kivo/terminal.h"
#include "app/service/internal/luascripts/install.h"
#include "app/service/internal/luascripts/luascripts.h"
#include "app/service/internal/luascripts/settings_file.h"
#include "internal/localapi/escape.h"
#include "internal/localconfig/derived.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/manager.h"
#include "internal/localconfig/parse.h"
#include "internal/localconfig/plugin_edit.h"
#include "internal/localconfig/template.h"
#include "internal/localconfig/validate.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;

std::string Usage() { return HelpForCommand("plugin").value_or(""); }
std::string UsageNoNewline() { return TrimTrailingNewlines(Usage()); }

struct LocalFiles {
  std::string lua_dir;
  std::string config;
};

// Both paths, resolved before anything else (this creates the profile
// directory when it is missing).
Result<LocalFiles> ResolveLocalFiles() {
  auto lua = localpaths::LuaDir();
  if (!lua) return Fail(lua.error());
  auto config = localpaths::Config();
  if (!config) return Fail(config.error());
  return LocalFiles{*lua, *config};
}

// config.toml as the configuration model reads it; the defaults when the
// file does not exist.
Result<localconfig::Config> LoadConfig(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return localconfig::Default();
  auto text = ReadFileBytes(path, 16 << 20);
  if (!text) return Fail(text.error());
  return localconfig::Parse(*text);
}

// The usable plug-ins, with each configured instance that resolves listed
// under its instance id.
std::map<std::string, luascripts::Script> Usable(const luascripts::ScanResult& scan, const localconfig::Config& c) {
  auto usable = scan.scripts;
  for (const auto& [id, inst] : c.plugins.instances) {
    if (inst.implementation.empty()) continue;
    if (auto s = luascripts::ResolveInstance(scan.scripts, inst.implementation, id)) usable[id] = std::move(*s);
  }
  return usable;
}

std::string LastElement(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status LocalList(const LocalFiles& files) {
  auto c = LoadConfig(files.config);
  if (!c) return Fail(Wrapf("config.toml: " + c.error().Text(), c.error()));
  const auto scan = luascripts::Scan(files.lua_dir);
  const auto usable = Usable(scan, *c);
  const auto enabled = localconfig::ExternalPlugins(*c);
  const bool tty = IsTerminalFd(1);
  Write(stdout, "directory: " + ForTerminal(files.lua_dir, tty) + "\n");
  std::vector<std::vector<std::string>> rows{{"ID", "VERSION", "STATE", "CAPABILITIES", "DIR"}};
  for (const auto& [id, s] : usable) {
    std::string caps;
    for (const auto& cap : s.manifest.capabilities) caps += (caps.empty() ? "" : ",") + cap;
    const bool on = std::find(enabled.begin(), enabled.end(), id) != enabled.end();
    rows.push_back({ForTerminal(id, tty), ForTerminal(s.manifest.version, tty), on ? "enabled" : "disabled",
                    ForTerminal(caps, tty), ForTerminal(LastElement(s.dir), tty)});
  }
  for (const auto& id : enabled) {
    if (!usable.contains(id)) rows.push_back({ForTerminal(id, tty), "-", "enabled, MISSING", "-", "-"});
  }
  Write(stdout, AlignColumns(rows));
  // A path key says which directory failed; an id key is in the text already.
  for (const auto& [key, err] : scan.errors) {
    const std::string where = ValidPluginID(key) ? "" : key + ": ";
    Write(stdout, "not usable: " + ForTerminal(where + err.Text(), tty) + "\n");
  }
  if (usable.empty() && enabled.empty() && scan.errors.empty()) Write(stdout, "no plugins found\n");
  return Ok();
}

Status PluginList(const Ctx& ctx) {
  auto files = ResolveLocalFiles();
  if (!files) return Fail(files.error());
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
        if (!p.refused_reason.empty()) continue;
        rows.push_back({ForTerminal(p.id, tty), ForTerminal(p.implementation_id, tty), ForTerminal(p.version, tty),
                        ForTerminal(p.source, tty), p.configured ? "true" : "false",
                        p.running_version.empty() ? "-" : ForTerminal(p.running_version, tty),
                        p.restart ? "true" : "false"});
      }
      Write(stdout, AlignColumns(rows));
      // Enabled plug-ins whose start failed, each with why.
      for (const auto& p : *list) {
        if (!p.unavailable_reason.empty())
          Write(stdout, "not running: " + ForTerminal(p.id + ": " + p.unavailable_reason, tty) + "\n");
      }
      // What the service could not take (a refused manifest, a broken
      // installation), each with why, as the local list says it.
      for (const auto& p : *list) {
        if (!p.refused_reason.empty())
          Write(stdout, "not usable: " + ForTerminal(p.id + ": " + p.refused_reason, tty) + "\n");
      }
      return Ok();
    }
  }
  // No service (or none that answered in time): the local list.
  return LocalList(*files);
}

Status PluginSet(const std::string& action, const Args& args) {
  const bool enable = action == "enable";
  if (args.size() != 1) return Fail(Error::New(fmt::format("usage: kivo plugin {} <id>", action)));
  const std::string& id = args[0];
  if (!ValidPluginID(id)) return Fail(Error::New("invalid external plugin ID"));
  auto files = ResolveLocalFiles();
  if (!files) return Fail(files.error());
  const auto scan = luascripts::Scan(files->lua_dir);
  auto c = LoadConfig(files->config);
  if (!c) return Fail(c.error());
  std::string impl = localconfig::PluginImplementation(*c, id);
  if (impl.empty()) impl = id;
  auto script = luascripts::ResolveInstance(scan.scripts, impl, id);
  if (enable) {
    if (!script) {
      if (auto own = scan.errors.find(id); own != scan.errors.end()) {
        return Fail(Wrapf(fmt::format("{} is not usable: {}", Quote(id), own->second.Text()), own->second));
      }
      for (const auto& [key, err] : scan.errors) {
        if (!ValidPluginID(key)) return Fail(Wrapf(fmt::format("{} is not usable: {}", Quote(id), err.Text()), err));
      }
      return Fail(Error::New(fmt::format("{} was not found in {}", Quote(id), files->lua_dir)));
    }
    if (script->HasSchema()) {
      if (auto st = luascripts::RuntimeConfig(files->lua_dir, *script); !st) {
        return Fail(Wrapf(fmt::format("configure {} before enabling it: {}", id, st.error().Text()), st.error()));
      }
    }
  }
  struct stat st {};
  if (::stat(files->config.c_str(), &st) != 0) {
    if (auto w = localconfig::WriteTemplate(files->config); !w) return Fail(w.error());
  }
  Result<bool> changed = false;
  if (!enable) {
    changed = localconfig::DisableExternalPlugin(files->config, id);
  } else if (!script->commit.empty()) {
    changed = localconfig::SetOrderedPluginEnabled(files->config, id, true);
  } else {
    changed = localconfig::SetLuaEnabled(files->config, id, true);
  }
  if (!changed) return Fail(changed.error());
  if (!*changed) {
    Write(stdout, id + (enable ? " is already enabled\n" : " is not enabled\n"));
  } else {
    Write(stdout, fmt::format("{} {}d in {}; run `{} daemon restart` to apply\n", id, action, files->config,
                              KivoCommandPrefix()));
  }
  return Ok();
}

Status PluginInstall(const Ctx& ctx, const Args& args) {
  if (args.empty()) return Fail(Error::New(UsageNoNewline()));
  const std::string& url = args[0];
  std::string ref, path, mirror;
  bool mirror_given = false;
  luascripts::InstallOptions options;
  bool enable = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--ref" || a == "--path" || a == "--mirror") {
      if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].starts_with("--")) {
        return Fail(Error::New("missing plugin installation option value"));
      }
      const std::string& v = args[++i];
      if (a == "--ref") ref = v;
      if (a == "--path") path = v;
      if (a == "--mirror") {
        mirror = v;
        mirror_given = true;
      }
    } else if (a == "--build") {
      options.build = true;
    } else if (a == "--replace") {
      options.replace = true;
    } else if (a == "--enable") {
      enable = true;
    } else {
      return Fail(Error::New("unknown plugin installation option"));
    }
  }
  auto files = ResolveLocalFiles();
  if (!files) return Fail(files.error());
  if (!mirror_given) {
    // A configuration that cannot be read only loses this default.
    if (auto c = LoadConfig(files->config)) mirror = c->plugins.mirror_url;
  }
  auto [ictx, cancel] = runtime::Context::WithTimeout(ctx, 300s);
  // Nothing fetched is signed: the pinned commit is what the user can check.
  auto announce = [](const luascripts::PreparedInstall& p) {
    Write(stdout, fmt::format("installing {} at commit {}\n", p.id(), p.commit()));
  };
  auto id = luascripts::InstallWithActivation(ictx, files->lua_dir, nullptr, url, ref, path, mirror, options,
                                              announce);
  cancel();
  if (!id) return Fail(id.error());
  if (enable) {
    if (auto st = PluginSet("enable", {*id}); !st) {
      return Fail(Wrapf(fmt::format("{} installed but could not be enabled: {}", *id, st.error().Text()), st.error()));
    }
  }
  Write(stdout, *id + " installed\n");
  return Ok();
}

Status PluginRecord(const std::string& action, const Args& args) {
  if (args.size() != 1 || !ValidPluginID(args[0])) {
    return Fail(Error::New(fmt::format("usage: kivo plugin {} <id>", action)));
  }
  auto files = ResolveLocalFiles();
  if (!files) return Fail(files.error());
  const std::string& id = args[0];
  if (action == "rollback") {
    if (auto st = luascripts::Rollback(files->lua_dir, id); !st) return Fail(st.error());
    Write(stdout, id + " rolled back; run `" + KivoCommandPrefix() + " daemon restart` to apply\n");
    return Ok();
  }
  // The hook disables the plug-in first, quietly, under the installer's
  // lock; its failure keeps the installation.
  auto hook = [&]() -> Status {
    auto changed = localconfig::DisableExternalPlugin(files->config, id);
    if (!changed) return Fail(changed.error());
    return Ok();
  };
  return luascripts::Uninstall(files->lua_dir, id, hook);
}

Status PluginInstanceAdd(const Args& args) {
  if (args.size() != 3 || args[0] != "add") {
    return Fail(Error::New("usage: kivo plugin instance add IMPLEMENTATION ID"));
  }
  auto files = ResolveLocalFiles();
  if (!files) return Fail(files.error());
  const auto scan = luascripts::Scan(files->lua_dir);
  const std::string& impl = args[1];
  const std::string& id = args[2];
  if (auto s = luascripts::ResolveInstance(scan.scripts, impl, id); !s) return Fail(s.error());
  auto manager = localconfig::Manager::Open(files->config);
  if (!manager) return Fail(manager.error());
  // The revision first: a file changed since is refused, never overwritten.
  const localconfig::State state = (*manager)->State();
  auto [next, checked] = localconfig::AddBackendInstance(state.config, impl, id);
  if (!checked) return Fail(checked.error());
  auto text = localconfig::EncodeToml(next);
  if (!text) return Fail(text.error());
  if (auto r = (*manager)->Replace(state.revision, *text); !r) return Fail(r.error());
  Write(stdout, fmt::format("{} created; configure it, then enable it and run `{} daemon restart`\n", id,
                            KivoCommandPrefix()));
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

bool ValidPluginID(std::string_view id) { return luascripts::ValidID(id); }

Status RunPlugin(const Ctx& ctx, api::Client& client, const std::string& name, const Args& args) {
  if (name == "plugin settings show" || name == "plugin settings save") return PluginSettings(ctx, client, name, args);
  if (args.empty()) return Fail(Error::New(UsageNoNewline()));
  const std::string& sub = args[0];
  Args rest(args.begin() + 1, args.end());
  if (sub == "help" || sub == "-h" || sub == "--help") {
    Write(stdout, Usage());
    return Ok();
  }
  if (sub == "list" || sub == "ls") return PluginList(ctx);
  if (sub == "enable" || sub == "disable") return PluginSet(sub, rest);
  if (sub == "install") return PluginInstall(ctx, rest);
  if (sub == "rollback" || sub == "uninstall") return PluginRecord(sub, rest);
  if (sub == "instance") return PluginInstanceAdd(rest);
  return Fail(Error::New(fmt::format("unknown plugin command {}\n{}", Quote(sub), UsageNoNewline())));
}

}  // namespace kivo::cli
