// kivo service enable|status|disable: the profile's start at login, with
// whether its service runs now. Never starts a service.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/flags.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/service_probe.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/localapi/errors.h"
#include "internal/localconfig/parse.h"
#include "internal/localpaths/localpaths.h"
#include "internal/serviceautostart/autostart.h"
#include "internal/servicelaunch/servicelaunch.h"

namespace kivo::cli {
namespace {

// Adds, reads or removes one profile's login registration and then reports it. RunAutostart
// resolves the profile directory and socket and runs one branch that fills a shared registration
// record; after it, AutostartRunning probes the socket and the output code prints both results.
// Enable checks the profile, lock, configuration and program before it registers, so a failure
// there leaves the registration as it was. The probe's answer has three states: running, not
// running, or no value with the reason beside it.
struct Running {
  std::optional<bool> running;
  std::string reason;
};

// A service of this profile that is retiring counts as not running, with no reason given. A probe
// error other than "not running", or a service with another directory, leaves the value empty and
// sets a reason, so the caller can print "unknown" without failing the command.
Running AutostartRunning(const Ctx& ctx, const std::string& dir, const std::string& socket) {
  api::Client client(socket);
  auto in = ProbeService(ctx, client, std::chrono::seconds(1));
  if (!in) {
    if (in.error().Is(api::kServiceNotRunning)) return {false, ""};
    return {std::nullopt, "cannot inspect the local service"};
  }
  if (in->directory == dir) return {!in->retiring, ""};
  return {std::nullopt, "local service belongs to a different profile"};
}

Status CheckConfig(const std::string& dir) {
  std::string path = dir + "/config.toml";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A profile without config.toml passes, so only a file that exists has to be readable and
    // parse.
    if (errno == ENOENT) return Ok();
    return Fail(Error::New("cannot read the profile configuration; check config.toml permissions"));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Error::New("cannot read the profile configuration; check config.toml permissions"));
  if (!localconfig::ParseWithMeta(ss.str())) {
    return Fail(Error::New("invalid config.toml; fix the profile configuration before enabling login startup"));
  }
  return Ok();
}

}  // namespace

Status RunAutostart(const Ctx& parent, std::string_view sub, const Args& args, bool json_default) {
  FlagSet fs("service");
  bool json = false;
  fs.Bool("json", &json, json_default);
  auto pos = ParseInterspersed(fs, args);
  if (!pos || !pos->empty()) return Fail(UsageError(TrimTrailingNewlines(HelpForCommand("service").value_or(""))));
  if (sub == "help") {
    Write(stdout, HelpForCommand("service").value_or(""));
    return Ok();
  }
  auto dir = localpaths::CanonicalDir();
  if (!dir) return Fail(dir.error());
  auto sock = localpaths::ResolveSocket();
  if (!sock) return Fail(sock.error());
  // Only enable insists on the default socket: with the directory /a/p it accepts /a/p/kivo.sock
  // and refuses /tmp/k.sock. Status and disable go on with whatever socket was resolved.
  if (sub == "enable" && *sock != *dir + "/kivo.sock") {
    return Fail(Error::New("login startup uses the default socket for the profile; unset KIVO_SOCK and try again"));
  }
  auto [ctx, cancel] = runtime::Context::WithTimeout(parent, std::chrono::seconds(20));
  serviceautostart::Registration reg;
  // Declared outside the branches so that a lock taken by enable or disable lasts until the
  // function returns, not just to the end of its block.
  servicelaunch::TransitionLock lock;
  if (sub == "enable") {
    if (auto st = RequireInitialized(*dir); !st) return st;
    auto l = servicelaunch::LockContext(ctx, *dir);
    if (!l) return Fail(l.error());
    lock = std::move(*l);
    // Checked again under the lock, because the profile can change while this command waits for
    // it. The first check reports an uninitialized profile without waiting.
    if (auto st = RequireInitialized(*dir); !st) return st;
    if (auto st = CheckConfig(*dir); !st) return st;
    auto program = servicelaunch::Sibling();
    if (!program) return Fail(program.error());
    // Comes before Install, so a program that fails this check is not registered.
    if (auto st = servicelaunch::CheckExecutable(*program); !st) return st;
    auto r = serviceautostart::Install(ctx, *dir, *program);
    if (!r) return Fail(r.error());
    reg = *r;
  } else if (sub == "status") {
    auto r = serviceautostart::Inspect(ctx, *dir);
    if (!r) return Fail(r.error());
    reg = *r;
  } else if (sub == "disable") {
    struct stat st {};
    // A missing directory is no error for disable: there is nothing to lock, but the registration
    // is still removed below. Any other stat failure stops before the removal.
    if (::stat(dir->c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(Error::New(fmt::format("inspect profile directory: {}", std::strerror(errno))));
    } else if (S_ISDIR(st.st_mode)) {
      auto l = servicelaunch::LockContext(ctx, *dir);
      if (!l) return Fail(l.error());
      lock = std::move(*l);
    }
    if (auto st2 = serviceautostart::Uninstall(ctx, *dir); !st2) return st2;
    reg = {};
  } else {
    return Fail(UsageError(TrimTrailingNewlines(HelpForCommand("service").value_or(""))));
  }
  Running run = AutostartRunning(ctx, *dir, *sock);
  std::string profile = localpaths::ActiveProfile().name;
  if (json) {
    // Keys in the record's own order.
    std::string out = fmt::format("{{\"registered\":{},\"enabled\":{}", reg.registered, reg.enabled);
    if (!reg.target.empty()) out += ",\"target\":" + EncodeJson(Json(reg.target));
    out += ",\"profile\":" + EncodeJson(Json(profile)) + ",\"directory\":" + EncodeJson(Json(*dir));
    // JSON gives true, false or null here; null comes together with runtime_error.
    out += ",\"running\":" + std::string(run.running ? (*run.running ? "true" : "false") : "null");
    if (!run.reason.empty()) out += ",\"runtime_error\":" + EncodeJson(Json(run.reason));
    Write(stdout, out + "}\n");
    return Ok();
  }
  std::string out = fmt::format("profile      {}\nregistered   {}\nenabled      {}\n", profile, reg.registered, reg.enabled);
  if (run.running) {
    out += fmt::format("running      {}\n", *run.running);
  } else {
    out += fmt::format("running      unknown ({})\n", run.reason);
  }
  if (!reg.target.empty()) out += "target       " + reg.target + "\n";
  Write(stdout, out);
  return Ok();
}

}  // namespace kivo::cli
