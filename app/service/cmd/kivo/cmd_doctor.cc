// kivo doctor: read-only diagnostics of the active profile and its
// service, one line per check. Writes nothing, starts nothing.
#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/clipboard_hint.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/flags.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/service_probe.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/climigration/state.h"
#include "internal/localapi/errors.h"
#include "internal/localconfig/parse.h"
#include "internal/localpaths/localpaths.h"
#include "internal/servicelaunch/servicelaunch.h"

namespace kivo::cli {
namespace {

// One line of the report. status is "ok", "warn" or "fail", and only "fail" makes the whole
// command fail. An empty hint means that there is nothing to suggest, and both output forms then
// leave it out.
struct Check {
  std::string name, status, detail, hint;
};

std::string Badge(const std::string& status) {
  bool on = StdoutStyled();
  // The plain badges are padded to six characters, so the names after them line up. Any status
  // other than "ok" and "warn" is shown as a failure, here and in the styled form.
  if (!on) return status == "ok" ? "[OK]  " : status == "warn" ? "[WARN]" : "[FAIL]";
  if (status == "ok") return Styled(Style::kSuccess, "✓", true);
  if (status == "warn") return Styled(Style::kAccent, "!", true);
  return Styled(Style::kError, "✗", true);
}

// A missing directory is only a warning, because a profile that was never set up is a normal
// state; other errors and a path that is not a directory are failures.
Check ProfileCheck(const std::string& dir) {
  struct stat st {};
  // The path counts as absent only if both calls fail, and errno then comes from the second. A
  // symbolic link whose target is gone passes lstat, fails the stat below, and is reported as not
  // being a directory.
  if (::lstat(dir.c_str(), &st) != 0 && ::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {"profile", "warn", "profile directory does not exist yet (" + dir + ")", "run `kivo init`"};
    return {"profile", "fail", std::string("cannot inspect profile directory: ") + std::strerror(errno), ""};
  }
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // The mask 0077 picks out all group and other bits. Mode 0750 leaves 0050 and gives a warning,
    // while 0700 leaves zero. The message masks with 0777 so that the file type bits do not show
    // up in the printed mode.
    if ((st.st_mode & 0077) != 0) {
      return {"profile", "warn", fmt::format("profile directory {} has permissive mode {:04o}", dir, st.st_mode & 0777),
              "chmod 700 " + Quote(dir)};
    }
    return {"profile", "ok", dir, ""};
  }
  return {"profile", "fail", "profile path is not a directory: " + dir, ""};
}

// The order of the tests matters: "pending" has two meanings, told apart by the initialized flag,
// and the last return catches each state that none of the earlier tests claimed.
Check InitCheck(const std::string& dir) {
  auto p = climigration::Profile(dir);
  if (p.error) return {"initialization", "fail", p.error->Text(), "run `kivo init` or `kivo migrate`"};
  const auto& s = p.state;
  // A pending migration on an initialized profile is no fault, so it is "ok" with a hint on how to
  // resume. This must be tested before the plain "pending" case below, which would report the same
  // profile as failed.
  if (s.status == "pending" && s.initialized) {
    return {"initialization", "ok", "complete; v1 migration is pending", "resume with `kivo migrate`"};
  }
  if (s.Ready()) return {"initialization", "ok", "complete (" + s.outcome + ")", ""};
  if (s.status == "pending") {
    return {"initialization", "fail", "v1 migration is incomplete",
            "finish with `kivo migrate` (or `kivo init --fresh --discard-pending` to start fresh)"};
  }
  return {"initialization", "warn", "not initialized", "run `kivo init` (or `kivo migrate` for v1 history)"};
}

Check ConfigCheck(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // No config file is a valid setup and reported as "ok"; a file that exists but cannot be
    // opened is a failure.
    if (errno == ENOENT) return {"config", "ok", "using built-in defaults (no config.toml yet)", ""};
    return {"config", "fail", std::string("cannot read config.toml: ") + std::strerror(errno), ""};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {"config", "fail", "cannot read config.toml: read error", ""};
  // The text goes through the parser only to learn whether it is valid; the parsed values are not
  // used.
  auto parsed = localconfig::ParseWithMeta(ss.str());
  if (!parsed) return {"config", "fail", "invalid config.toml: " + parsed.error().Text(), "fix " + path};
  return {"config", "ok", path, ""};
}

// Two separate faults are told apart: the path of the companion cannot be worked out, or the path
// is known but fails the executable check. Only the second has a hint, since reinstalling both
// programs side by side addresses it.
Check BinaryCheck() {
  auto sib = servicelaunch::Sibling();
  if (!sib) return {"binary", "fail", "cannot resolve companion kivod: " + sib.error().Text(), ""};
  if (auto st = servicelaunch::CheckExecutable(*sib); !st) {
    return {"binary", "fail", st.error().Text(), "reinstall kivo and kivod in the same directory"};
  }
  return {"binary", "ok", *sib, ""};
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The function collects all checks first and prints them once at the end, so one failed check does
// not hide the later ones. json_default is the value of --json when the flag is not given.
Status RunDoctor(const Ctx& ctx, const Args& args, bool json_default) {
  if (HasHelpFlag(args)) {
    Write(stdout, HelpForCommand("doctor").value_or(""));
    return Ok();
  }
  FlagSet fs("doctor");
  bool json = false;
  fs.Bool("json", &json, json_default);
  auto pos = ParseInterspersed(fs, args);
  if (!pos || !pos->empty()) return Fail(UsageError("usage: kivo doctor [--json]"));

  std::string profile = localpaths::ActiveProfile().name;
  auto dir = localpaths::CanonicalDir();
  // The directory, socket and config paths are inputs to the checks. If one cannot be resolved,
  // the command ends with that error and prints no report, in JSON mode too.
  if (!dir) return Fail(dir.error());
  auto sock = localpaths::ResolveSocket();
  if (!sock) return Fail(sock.error());
  auto cfg = localpaths::ResolveConfig();
  if (!cfg) return Fail(cfg.error());

  std::vector<Check> checks;
  // The order of these calls is the order of the report, in text and in JSON. None of these four
  // checks uses the client for the service.
  checks.push_back(ProfileCheck(*dir));
  checks.push_back(InitCheck(*dir));
  checks.push_back(ConfigCheck(*cfg));
  checks.push_back(BinaryCheck());

  api::Client client(*sock);
  // The probe is limited to one second, so a service that hangs cannot hold up the report for
  // long.
  auto in = ProbeService(ctx, client, std::chrono::seconds(1));
  bool running = false;
  // An answer on the socket is not enough: the service must report the same directory as the
  // active profile. Otherwise the later checks would describe the devices and clipboard of another
  // profile.
  if (in && in->directory == *dir) {
    running = true;
    checks.push_back({"daemon", "ok",
                      fmt::format("running ({}, pid {}, up {})", in->mode, in->pid,
                                  FormatDurationShort((NowMs() - in->started_at_ms) * kMillisecond)),
                      ""});
  } else if (in) {
    checks.push_back({"daemon", "fail", "socket belongs to a different profile (" + in->directory + ")",
                      "check KIVO_SOCK or --profile"});
  } else if (in.error().Is(api::kServiceNotRunning)) {
    // A stopped service is a warning, so a profile that is otherwise in order still makes the
    // command succeed. Other probe errors are failures.
    checks.push_back({"daemon", "warn", "stopped", "run `kivo daemon start` for continuous background sync"});
  } else {
    checks.push_back({"daemon", "fail", "cannot inspect daemon socket: " + in.error().Text(), ""});
  }
  // These two checks need answers from the right service. Without it they are left out instead of
  // being reported as failed, so the report has five entries instead of seven.
  if (running) {
    auto caps = ProbeCapabilities(ctx, client, std::chrono::seconds(1));
    if (!caps) {
      checks.push_back({"clipboard", "warn", "could not query capabilities: " + caps.error().Text(), ""});
    } else {
      // Off in a session with a display: the desktop program, which
      // turns the clipboard on, is not running.
      std::string hint = ClipboardOffHint(*caps, DisplayConfigured());
      // The hint decides the status as well: a non-empty hint turns the check into a warning, so
      // the two cannot disagree.
      checks.push_back({"clipboard", hint.empty() ? "ok" : "warn", CapabilitiesViewOf(*caps).summary, hint});
    }
    // The status query gets its own second, separate from the time the capabilities probe used.
    auto [sctx, cancel] = runtime::Context::WithTimeout(ctx, std::chrono::seconds(1));
    auto status = client.GetStatus(sctx);
    cancel();
    if (!status) {
      checks.push_back({"peers", "warn", "could not query peer status: " + status.error().Text(), ""});
    } else {
      size_t online = 0;
      for (const auto& p : status->peers) online += p.connected ? 1 : 0;
      std::string hint;
      // Only one hint is shown, and having no paired device comes first. With 0 peers and 2
      // pending the hint is to add a device; with 3 peers and 1 pending it is to review the
      // approvals.
      if (status->peers.empty()) {
        hint = "run `kivo device add` to pair another device";
      } else if (!status->pending.empty()) {
        hint = "run `kivo device list` to review pending approvals";
      }
      bool tty = IsTerminalFd(1);
      checks.push_back({"peers", "ok",
                        fmt::format("device {} ({}); {} paired ({} online), {} pending", ForTerminal(status->name, tty),
                                    status->id, status->peers.size(), online, status->pending.size()),
                        hint});
    }
  }

  bool ok = true;
  // Warnings leave ok true. This one value feeds both the "ok" field of the JSON report and the
  // exit status.
  for (const auto& c : checks) ok = ok && c.status != "fail";
  if (json) {
    // Keys in the report's own order: written around the encoder.
    std::string out = "{\"profile\":" + EncodeJson(Json(profile)) + ",\"directory\":" + EncodeJson(Json(*dir)) +
                      ",\"ok\":" + (ok ? "true" : "false") + ",\"checks\":[";
    for (size_t i = 0; i < checks.size(); ++i) {
      const auto& c = checks[i];
      if (i > 0) out += ',';
      out += "{\"name\":" + EncodeJson(Json(c.name)) +
             ",\"status\":" + EncodeJson(Json(c.status)) + ",\"detail\":" + EncodeJson(Json(c.detail));
      // The hint key is absent, not empty, when there is no suggestion, so readers of the JSON
      // must treat it as optional.
      if (!c.hint.empty()) out += ",\"hint\":" + EncodeJson(Json(c.hint));
      out += "}";
    }
    out += "]}\n";
    Write(stdout, out);
  } else {
    std::string out = fmt::format("kivo doctor  profile={}\n\n", profile);
    for (const auto& c : checks) {
      // The name column is 15 wide, enough for the longest name, "initialization", at 14. With a
      // one-column styled badge the detail starts after 21 columns and the hint below it after 23,
      // which sets the hint slightly to the right.
      out += fmt::format("  {}  {:<15} {}\n", Badge(c.status), c.name, c.detail);
      if (!c.hint.empty()) {
        out += fmt::format("       {:<15} {}\n", "", Styled(Style::kFaint, "-> " + c.hint, StdoutStyled()));
      }
    }
    Write(stdout, out);
  }
  // The report already names what failed, so the failure is returned as SilentExit with code 1
  // instead of an error with a message of its own.
  return ok ? Ok() : Fail(SilentExit(1));
}

}  // namespace kivo::cli
