/*
 * Turns one command line into one run of the desktop program. RunDesktop takes out the login
 * marker and passes the rest to RunDesktopArgs, which adjusts the environment, parses the flags
 * and picks the first matching case: a cue, stack or quick panel entry, a private command, a
 * native role, or the launcher. The launcher either readies a standalone service or starts the
 * helper and sends it a command, launching again while the helper is unavailable. The order of the
 * cases matters: the configuration is opened only for the last two, so the earlier ones do not
 * depend on it.
 */
#include "app/desktop/cmd/kivo-desktop/desktop.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/cue_role.h"
#include "app/desktop/cmd/kivo-desktop/stack_role.h"
#include "app/desktop/cmd/kivo-desktop/flags.h"
#include "app/desktop/cmd/kivo-desktop/panel_activation.h"
#include "app/desktop/cmd/kivo-desktop/process_name.h"
#include "app/desktop/cmd/kivo-desktop/roles.h"
#include "app/desktop/cmd/kivo-desktop/runtime.h"
#include "app/desktop/cmd/kivo-desktop/startup_telemetry.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopprocess/launch.h"
#include "app/desktop/internal/lifecycle/login.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "app/desktop/internal/setupflow/flow.h"
#include "internal/localapi/client.h"
#include "internal/servicelaunch/servicelaunch.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/localconfig/manager.h"
#include "internal/localpaths/localpaths.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using runtime::Context;

// One budget for a whole command: in Launcher it covers all launch attempts, calls and pauses
// together, not each one separately.
constexpr auto kCommandDeadline = 45s;
constexpr auto kHandOverPoll = 50ms;

// A variable that is set but empty counts as absent here.
bool NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

bool AnyGiven(const DesktopFlags& f, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (f.Given(n)) return true;
  }
  return false;
}

// Sends one command to a role and prints the reply as JSON on stdout. A failure returns before the
// print, so a caller reading stdout gets either a complete document or nothing. The context is
// cancelled on each path once the work that uses it is over.
Status PrivateRoleCommand(const DesktopFlags& f) {
  auto dir = localpaths::Dir();
  if (!dir) return Fail(dir.error());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCommandDeadline);
  nlohmann::ordered_json out;
  // "probe" has its own call and ignores the payload; any other command name goes to the role as
  // it stands, with the payload parsed first so that bad JSON never reaches the role.
  if (f.command == "probe") {
    auto info = dp::Probe(ctx, *dir, f.role);
    cancel();
    if (!info) return Fail(info.error());
    out = dp::InfoToJson(*info);
  } else {
    auto payload = jsonutil::ParseStrict(f.payload);
    if (!payload) {
      cancel();
      return Fail(Error::New("invalid JSON payload"));
    }
    auto st = dp::Call(ctx, *dir, f.role, f.command, *payload, &out);
    cancel();
    if (!st) return Fail(st.error());
  }
  std::cout << dp::DumpOrdered(out) << "\n" << std::flush;
  return Ok();
}

// A lightweight desktop started in the background: the service (reused or
// started) gets its clipboard adapter and is left standalone; no desktop
// process stays behind. False when a helper already owns the desktop side.
Result<bool> StartLightweightBackground(const Context& ctx, const std::string& dir, const std::string& sock) {
  // Held until this function returns, so it spans the probe, the service start and the detach.
  auto hold = dp::HoldUpdateInstallation(ctx, dir);
  if (!hold) return Fail(hold.error());
  // Runs the release function on each way out, including the early returns below.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{*hold};
  auto helper = dp::Probe(ctx, dir, dp::kRoleHelper);
  if (helper) return false;
  // Only "unavailable" means that no helper answered. Any other probe error leaves the question
  // open, so the start stops instead of risking a second desktop side.
  if (!helper.error().Is(dp::kErrUnavailable)) return Fail(helper.error());
  // The probe alone is not enough: a background role may own the lock and still not answer. That
  // counts as already running too.
  auto locked = dp::BackgroundRoleOwnsLock(dir);
  if (!locked) return Fail(locked.error());
  if (*locked) return false;
  auto kivod = servicelaunch::Sibling();
  if (!kivod) return Fail(kivod.error());
  // The acquisition bounds itself (30 s to find and hold the service, and a
  // new service's wait, renewed while it rebuilds an older history's search
  // index); the command's deadline would cut a long rebuild short.
  auto process = lifecycle::AcquireService(Context::Background(), dir, sock, *kivod);
  if (!process) return Fail(process.error());
  // Done before Detach, while the handle can still stop the service. If the clipboard cannot be
  // enabled, a service we hold is stopped again; with an empty handle there is nothing to stop.
  if (auto enabled = EnableDesktopClipboard(ctx, sock); !enabled) {
    if (*process) (void)(*process)->Stop();
    return Fail(enabled.error());
  }
  if (*process) {
    if (Status st = (*process)->Detach(ctx); !st) return Fail(st.error());
  }
  return true;
}

// Uses the steady clock, so a change of the wall clock during startup does not distort the
// measured time.
std::chrono::nanoseconds Elapsed(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

// Starts the desktop in the given mode. Except for the lightweight background case, it launches
// the helper and then tells it what to do through a separate call; both steps must succeed.
Status Launcher(const DesktopFlags& f, const std::string& mode, bool opened_at_login, bool start_in_background,
                bool telemetry_on, std::chrono::steady_clock::time_point start) {
  auto dir = localpaths::Dir();
  if (!dir) return Fail(dir.error());
  auto sock = localpaths::Socket();
  if (!sock) return Fail(sock.error());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCommandDeadline);
  // The start_in_background setting counts only for a login start. For example, normal mode with
  // the setting on goes to the background at login, but opens in the foreground when the user
  // starts it by hand without --background.
  bool background = f.background || (opened_at_login && (mode == "lightweight" || start_in_background));
  if (background && mode == "lightweight") {
    auto started = StartLightweightBackground(ctx, *dir, *sock);
    cancel();
    // Both true (service readied) and false (a helper already has the desktop side) are a success
    // here; only an error is passed on.
    if (!started) return Fail(started.error());
    return Ok();
  }
  std::vector<std::string> extra{"--mode", mode};
  if (background) extra.push_back("--background");
  std::string command = background ? "background" : "startup";
  std::vector<std::string> env = dp::CurrentEnvironment();
  env.push_back("KIVO_DESKTOP_LAUNCHER_STARTUP=1");
  // The helper can go away between the launch and the call, for instance while one instance hands
  // over to the next. The call then fails as unavailable, and the loop pauses 50 ms and launches
  // again, until the shared deadline ends it.
  for (;;) {
    auto launched = dp::LaunchEnvWithExit(ctx, *dir, *sock, dp::kRoleHelper, env, extra);
    if (!launched) {
      cancel();
      // The setup state is not kept by this build: a start is measured as
      // one with nothing pending.
      if (!background && telemetry_on) {
        RecordTrayLaunchFailure(*dir, StartupSetup{}, Elapsed(start), launched.error(), BeginStartupJournal);
      }
      return Fail(launched.error());
    }
    // With telemetry on, the helper learns how long ago this start began.
    std::optional<nlohmann::json> payload;
    // Rebuilt on each pass, so after a retry the reported time includes the earlier attempts. A
    // background start sends no payload.
    if (!background && telemetry_on) {
      payload = StartupRequest(Elapsed(start));
    }
    auto st = dp::Call(ctx, *dir, dp::kRoleHelper, command, payload);
    // Success and every error other than "unavailable" are final; repeating the command would not
    // be a matter of waiting for a helper.
    if (st || !st.error().Is(dp::kErrUnavailable)) {
      cancel();
      return st;
    }
    // True means the context ended during the pause, so Err() holds the reason that is returned.
    if (ctx.WaitFor(kHandOverPoll)) {
      Error e = *ctx.Err();
      cancel();
      return Fail(e);
    }
  }
}

}  // namespace

Status RunDesktopArgs(const std::vector<std::string>& args, bool opened_at_login,
                      std::chrono::steady_clock::time_point start, int* argc, char*** argv);

Status RunDesktop(const std::vector<std::string>& args, std::chrono::steady_clock::time_point start, int* argc,
                  char*** argv) {
  // The login entry marks its start; the marker is no flag of the program.
  bool opened_at_login = false;
  std::vector<std::string> rest;
  // The marker is taken out wherever it stands, so neither the argument count below nor the flag
  // parser sees it.
  for (const std::string& a : args) {
    if (a == lifecycle::kOpenedAtLoginArg) {
      opened_at_login = true;
    } else {
      rest.push_back(a);
    }
  }
  return RunDesktopArgs(rest, opened_at_login, start, argc, argv);
}

Status RunDesktopArgs(const std::vector<std::string>& args, bool opened_at_login,
                      std::chrono::steady_clock::time_point start, int* argc, char*** argv) {
  // Removes the variable only when it is set to nothing; a real value is kept.
  if (const char* g = std::getenv("GDK_BACKEND"); g != nullptr && g[0] == '\0') {
    if (::unsetenv("GDK_BACKEND") != 0) return Fail(Error::New("unset GDK_BACKEND failed"));
  }
  if (args.size() == 2 && args[0] == "--register-background-update") {
    // Update registration with a standalone service is not built; its
    // failures are dropped by design, so there is nothing to report.
    return Ok();
  }
  // A value already present wins. Otherwise KIVO_HOME=/tmp/k gives "custom", while an empty
  // KIVO_HOME and KIVO_SOCK give "default". This has to come before Launcher collects the
  // environment for the helper.
  if (!NonEmptyEnv("KIVO_DESKTOP_PROFILE_KIND")) {
    const char* kind = NonEmptyEnv("KIVO_HOME") || NonEmptyEnv("KIVO_SOCK") ? "custom" : "default";
    if (::setenv("KIVO_DESKTOP_PROFILE_KIND", kind, 1) != 0) {
      return Fail(Error::New("set KIVO_DESKTOP_PROFILE_KIND failed"));
    }
  }
  auto parsed = ParseDesktopFlags(args, stderr);
  if (!parsed) return Fail(parsed.error());
  DesktopFlags f = std::move(*parsed);
  bool positional = !f.positional.empty();
  // Checked before the other entries, so combining a cue flag with --stack or a quick panel flag
  // is an error and not a silent choice.
  if (f.cue || f.cue_trigger) {
    if (positional ||
        AnyGiven(f, {"quick-panel", "quick-panel-favorites", "stack", "role", "command", "payload", "background",
                     "mode"}) ||
        (f.cue && f.Given("cue-trigger"))) {
      return Fail(Error::New("--cue and --cue-trigger must be used alone"));
    }
    return f.cue ? RunCueEntry() : RunCueTriggerEntry();
  }
  if (f.stack) {
    if (positional || AnyGiven(f, {"quick-panel-favorites", "role", "command", "payload", "background", "mode"})) {
      return Fail(Error::New(
          "--stack cannot be combined with --quick-panel-favorites, --role, --command, --payload, --background, "
          "--mode, or positional arguments"));
    }
    return RunStackEntry();
  }
  // "tray" is accepted as another name for the helper. Replacing it here covers both the private
  // command and the role process below.
  if (f.role == "tray") f.role = dp::kRoleHelper;
  if (f.quick_panel || f.quick_panel_favorites) {
    if (positional || AnyGiven(f, {"role", "command", "payload", "background", "mode"})) {
      return Fail(Error::New(
          "--quick-panel and --quick-panel-favorites cannot be combined with --role, --command, --payload, "
          "--background, --mode, or positional arguments"));
    }
    return RunQuickPanelEntry(f.quick_panel_favorites ? "favorites" : "open");
  }
  if (positional) return Fail(Error::New("unexpected positional argument"));
  // Placed before the configuration is opened, so a role can still be probed when the
  // configuration cannot be loaded.
  if (!f.command.empty()) return PrivateRoleCommand(f);

  auto config_path = localpaths::Config();
  if (!config_path) return Fail(config_path.error());
  auto manager = localconfig::Manager::Open(*config_path, localconfig::ManagerOptions{});
  if (!manager) return Fail(manager.error());
  // The flag overrides the configured mode, and the check that follows covers both sources.
  std::string mode = f.mode.empty() ? (*manager)->Current().desktop.mode : f.mode;
  if (mode != "normal" && mode != "lightweight") return Fail(Error::New("mode must be normal or lightweight"));

  // A role without a command makes this process become that role; without a role it is the
  // launcher.
  if (!f.role.empty()) {
    SetRoleProcessName(f.role);
    RoleContext rc;
    auto dir = localpaths::Dir();
    if (!dir) return Fail(dir.error());
    auto sock = localpaths::Socket();
    if (!sock) return Fail(sock.error());
    rc.profile = *dir;
    rc.socket = *sock;
    rc.config_path = *config_path;
    rc.mode = mode;
    rc.background = f.background;
    return RunNativeRole(f.role, rc, argc, argv);
  }
  // Telemetry needs both its own switch and the metrics switch to be on.
  const localconfig::Config cfg = (*manager)->Current();
  return Launcher(f, mode, opened_at_login, cfg.desktop.start_in_background,
                  cfg.telemetry.enabled && cfg.telemetry.metrics.enabled, start);
}

}  // namespace kivo::desktop
