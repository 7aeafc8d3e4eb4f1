// kivo daemon start|stop|restart|status|logs: a standalone service that
// outlives the command, controlled over the profile's socket through a
// probing client of its own (never the command session).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/service/cmd/kivo/child_process.h"
#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/daemon_log.h"
#include "app/service/cmd/kivo/flags.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/service_probe.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/localapi/errors.h"
#include "internal/localpaths/localpaths.h"
#include "internal/servicelaunch/readiness_deadline.h"
#include "internal/servicelaunch/servicelaunch.h"

namespace kivo::cli {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

// Runs the standalone service from the command line: RunDaemonCmd parses the subcommand, which
// resolves its paths and then works through StartStandalone, StopStandalone or RunForeground. They
// learn what is there by probing the profile's socket and compare the directory in the answer, so
// a service of another profile is neither reused nor stopped. Starting holds the transition lock
// from the probe until the new service answers. Stopping leaves a user-stop record, which starting
// clears; restart is a stop followed by a start and passes through both.
Error Wrap(std::string_view text, const Error& cause) { return Wrapf(std::string(text) + ": " + cause.Text(), cause); }

std::string Check() { return Styled(Style::kSuccess, "✓", StdoutStyled()); }

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits for one particular service, named by its instance id, until it is gone or ctx ends. The
// callers set the time limit through ctx.
Status WaitGone(const Context& ctx, api::Client& client, const std::string& id) {
  return servicelaunch::Wait(ctx, [&]() -> Result<bool> { return GenerationGone(ctx, client, id, nullptr); });
}

// A failed fstat gives 0, which makes the deadline follow the log from its beginning instead of
// failing the start.
int64_t FileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Starts "kivod" standalone with output appended to daemon.log and waits
// for it to answer as this profile's standalone service.
Result<Instance> SpawnStandalone(const Context& parent, api::Client& client, const std::string& dir,
                                 const std::string& socket) {
  auto program = servicelaunch::Sibling();
  if (!program) return Fail(program.error());
  if (auto st = servicelaunch::CheckExecutable(*program); !st) return Fail(st.error());
  // Sets no time limit of its own: the readiness deadline decides how long to wait, and it can be
  // renewed while an index rebuild makes progress.
  auto [ctx, cancel] = Context::WithCancel(parent);
  const std::string log_path = dir + "/daemon.log";
  // Renewed by each step of a search index rebuild kivod reports in the
  // log; a rebuild that stops moving ends it as silence does.
  servicelaunch::ReadinessDeadline deadline(ctx.clock(), servicelaunch::ReadinessWait());
  auto note = [](const servicelaunch::RebuildProgress& p) {
    Note(fmt::format("kivod is rebuilding the history's search index ({}%)", p.Percent()));
  };
  // Repeats only when the child ended with status 75; every other outcome returns from inside the
  // loop. The deadline is created outside it, so all attempts share one.
  for (;;) {
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) {
      cancel();
      return Fail(Error::New(fmt::format("open {}: {}", log_path, std::strerror(errno))));
    }
    // The size is taken before the child starts, so progress lines that earlier runs left in the
    // appended log lie before this point.
    deadline.Follow(log_path, FileSize(log));
    SpawnOptions o;
    o.path = *program;
    o.env = DaemonEnv(dir, socket);
    o.stdout_fd = log;
    o.stderr_fd = log;
    // Its own session detaches the service from this terminal, so it can outlive the command.
    // RunForeground leaves this unset.
    o.new_session = true;
    auto started = ChildProcess::Start(o);
    ::close(log);
    if (!started) {
      cancel();
      return Fail(started.error());
    }
    ChildProcess& child = **started;
    Instance ready;
    auto st = servicelaunch::Wait(ctx, [&]() -> Result<bool> {
      // The exit is looked at first in each round, so a child that has died is reported at once
      // and not only when the deadline runs out.
      if (child.Exited()) {
        std::string why = child.ExitText();
        if (why.empty()) return Fail(Error::New("kivod exited before readiness; see daemon.log"));
        return Fail(Error::New(why));
      }
      if (auto over = deadline.Check(note); !over) return Fail(over.error());
      auto in = ProbeService(ctx, client, 1s);
      // Right after the start nothing answers yet, so a failed probe means "try again", not an
      // error. The deadline check above is what ends the attempts.
      if (!in) return false;
      // The pid must be the child's own: a service that someone else started on the same socket
      // must not be taken for this one. Directory and mode have to fit as well.
      if (in->pid == child.pid() && in->directory == dir && in->mode == "standalone") {
        ready = *in;
        return true;
      }
      return false;
    });
    if (st) {
      cancel();
      return ready;
    }
    // This exit is treated as waiting for the state directory: after a pause of 100 ms another
    // child is started. The end of the context or of the deadline turns it into an error.
    if (child.Exited() && child.ExitStatus() == 75) {
      if (ctx.WaitFor(100ms)) {
        cancel();
        return Fail(Wrap("wait for state directory", *ctx.Err()));
      }
      if (auto over = deadline.Check(note); !over) {
        cancel();
        return Fail(Wrap("wait for state directory", over.error()));
      }
      continue;
    }
    // An exit with an error has nothing left to stop, so it is reported here, with the log's path,
    // before the clean-up below.
    if (child.Exited() && child.ExitStatus() != 0) {
      cancel();
      return Fail(Wrapf(fmt::format("kivod exited before readiness: {}; see {}", st.error().Text(), log_path),
                        st.error()));
    }
    // Reached, among other cases, when the deadline runs out with the child still alive. It gets
    // three seconds to end by itself and is then killed, so that a start reported as failed does
    // not leave a service behind.
    child.Signal(SIGTERM);
    if (!child.WaitFor(3s)) {
      child.Signal(SIGKILL);
      child.WaitFor(5s);
    }
    cancel();
    return Fail(Wrapf(fmt::format("wait for kivod readiness: {}; see {}", st.error().Text(), log_path), st.error()));
  }
}

// With started false, instance describes a service that was already running and was left as it is.
struct StartResult {
  Instance instance;
  bool started = false;
};

// Brings the profile to a running service and returns it, whether new or found. Each round takes
// the lock and probes: no service leads to a spawn, one that is ending is waited for and the round
// repeated, and any other service of this profile is returned. The 45 seconds bound these rounds,
// not the spawn.
Result<StartResult> StartStandalone(const Context& parent, const std::string& dir, const std::string& socket) {
  auto [ctx, cancel] = Context::WithTimeout(parent, 45s);
  api::Client client(socket);
  for (bool first = true;; first = false) {
    auto lock = servicelaunch::LockContext(ctx, dir);
    if (!lock) {
      cancel();
      return Fail(lock.error());
    }
    // The user wants the service again: the desktop's supervision may keep
    // it up from now on. Under the lock, so a desktop that sees the record
    // gone finds this start's service rather than racing it.
    if (first) {
      if (auto st = servicelaunch::ClearUserStop(dir); !st) {
        cancel();
        return Fail(st.error());
      }
    }
    auto in = ProbeService(ctx, client, 1s);
    if (!in) {
      // The lock stays held through the whole spawn. Otherwise a second start could probe in the
      // meantime, find nothing as well and launch another service.
      if (in.error().Is(api::kServiceNotRunning)) {
        // The start's own wait, which a rebuilding kivod renews, may go on
        // past this one.
        auto spawned = SpawnStandalone(parent, client, dir, socket);
        lock->Release();
        cancel();
        if (!spawned) return Fail(spawned.error());
        return StartResult{*spawned, true};
      }
      lock->Release();
      // A connection closed by the other side is taken as a service that is just shutting down, so
      // it is worth another round. Other probe errors do not pass by themselves and end the start.
      if (!ClosedByPeer(in.error())) {
        cancel();
        return Fail(Wrap("inspect existing kivod", in.error()));
      }
      if (ctx.WaitFor(50ms)) {
        cancel();
        return Fail(Wrap("wait for previous kivod shutdown", *ctx.Err()));
      }
      continue;
    }
    // Released before the waits below, which can take long, so that other commands are not blocked
    // meanwhile. The next round takes it again and probes afresh, because things may have changed
    // in between.
    lock->Release();
    if (in->directory != dir) {
      cancel();
      return Fail(Error::New("socket belongs to a different state directory"));
    }
    // A retiring service still answers but is on its way out. Returning it would report a running
    // service that disappears moments later.
    if (in->retiring) {
      if (auto st = WaitGone(ctx, client, in->id); !st) {
        cancel();
        return Fail(Wrap("wait for retiring kivod", st.error()));
      }
      continue;
    }
    // A temporary service belongs to another command and would end with it, so it does not count
    // as a daemon. It is waited for, not stopped.
    if (in->mode == "cli-temporary") {
      if (auto st = WaitGone(ctx, client, in->id); !st) {
        cancel();
        return Fail(Wrapf("a temporary CLI service is currently active; retry in a moment", st.error()));
      }
      continue;
    }
    // Any other mode counts as already running, including a service managed by the desktop app.
    cancel();
    return StartResult{*in, false};
  }
}

// With stopped false nothing was running, and instance holds only default values that must not be
// shown.
struct StopResult {
  Instance instance;
  bool stopped = false;
};

// Stops the service and returns only once it is gone. Having nothing to stop is a success. A
// service of another directory, of the desktop app or of a temporary command is refused before the
// record is written, so a refusal changes nothing.
Result<StopResult> StopStandalone(const Context& ctx, const std::string& dir, const std::string& socket) {
  api::Client client(socket);
  auto in = ProbeService(ctx, client, 1s);
  if (!in) {
    if (in.error().Is(api::kServiceNotRunning)) return StopResult{};
    return Fail(Wrap("inspect existing kivod", in.error()));
  }
  if (in->directory != dir) return Fail(Error::New("socket belongs to a different state directory"));
  if (in->mode == "desktop") return Fail(Error::New("daemon is managed by kivo-desktop; quit the Desktop app to stop it"));
  if (in->mode == "cli-temporary") {
    return Fail(Error::New("daemon is a temporary CLI session; wait for the active kivo command to finish"));
  }
  // A running desktop reuses a standalone service and would start one of
  // its own the moment this one goes; the record tells it the stop is
  // meant. It is written before the stop so that no supervision tick can
  // fall between the two, and taken back when the stop fails.
  if (auto st = servicelaunch::MarkUserStop(dir); !st) return Fail(Wrap("record the stop", st.error()));
  // Used for each failure after the record is written, so that a service which keeps running is
  // not also marked as stopped by the user. The result of clearing is ignored in favour of the
  // original error.
  auto failed = [&dir](Error e) -> Result<StopResult> {
    (void)servicelaunch::ClearUserStop(dir);
    return Fail(std::move(e));
  };
  {
    auto [sctx, cancel] = Context::WithTimeout(ctx, 5s);
    auto st = client.StopService(sctx, in->id);
    cancel();
    // A service may close the connection or be gone before its reply arrives. Neither proves that
    // the stop failed, so both go on to WaitGone, which settles it.
    if (!st && !st.error().Is(api::kServiceNotRunning) && !ClosedByPeer(st.error())) {
      return failed(Wrap("stop kivod", st.error()));
    }
  }
  // Has its own 12 seconds from here on, whatever the request above used up, though the caller's
  // context can still end it sooner.
  auto [gctx, gcancel] = Context::WithTimeout(ctx, 12s);
  auto gone = WaitGone(gctx, client, in->id);
  gcancel();
  if (!gone) return failed(Wrap("wait for kivod to stop", gone.error()));
  return StopResult{*in, true};
}

// Runs the service as a child of this command and stays until it ends or ctx does. Unlike
// SpawnStandalone it sets no log file and no new session and does not wait for readiness.
Status RunForeground(const Context& ctx, const std::string& dir, const std::string& socket) {
  auto program = servicelaunch::Sibling();
  if (!program) return Fail(program.error());
  if (auto st = servicelaunch::CheckExecutable(*program); !st) return st;
  api::Client client(socket);
  // Only a service that answers prevents the start. If the probe fails for whatever reason, the
  // child is started and has to report any trouble itself.
  if (auto in = ProbeService(ctx, client, 1s)) {
    if (in->directory != dir) return Fail(Error::New("socket belongs to a different state directory"));
    return Fail(Error::New(fmt::format("daemon is already running (mode {}, pid {})", in->mode, in->pid)));
  }
  // Cleared only after the checks above, so a refused start leaves an earlier stop by the user in
  // force.
  if (auto st = servicelaunch::ClearUserStop(dir); !st) return st;
  SpawnOptions o;
  o.path = *program;
  o.env = DaemonEnv(dir, socket);
  auto started = ChildProcess::Start(o);
  if (!started) return Fail(started.error());
  ChildProcess& child = **started;
  // Whichever comes first: the service ends, or Ctrl+C.
  runtime::Signal interrupted;
  // The callback refers to interrupted, which is declared first and therefore destroyed after reg.
  auto reg = ctx.OnDone([&] { interrupted.Fire(); });
  while (!child.Exited() && !interrupted.Fired()) child.WaitFor(50ms);
  // Looked at before the interruption: if both happened, the service's own exit status decides the
  // result.
  if (child.Exited()) {
    if (child.ExitStatus() == 0) return Ok();
    return Fail(Error::New(child.ExitText()));
  }
  // An interrupted run ends the service in order: SIGTERM, up to 12 seconds, then SIGKILL and a
  // wait without limit until it has ended. This path returns success, since the end was asked for.
  child.Signal(SIGTERM);
  if (!child.WaitFor(12s)) {
    child.Signal(SIGKILL);
    child.done().Wait();
  }
  return Ok();
}

struct Paths {
  std::string dir, socket, profile;
};

// For start and restart, which need a profile that has been initialized; the check comes before
// the socket is resolved.
Result<Paths> CreatedPaths() {
  auto dir = localpaths::Dir();
  if (!dir) return Fail(dir.error());
  if (auto st = RequireInitialized(*dir); !st) return Fail(st.error());
  auto sock = localpaths::Socket();
  if (!sock) return Fail(sock.error());
  return Paths{*dir, *sock, localpaths::ActiveProfile().name};
}

// For stop and status. It does not ask for an initialized profile, so both can still answer where
// start would refuse.
Result<Paths> ResolvedPaths() {
  auto dir = localpaths::CanonicalDir();
  if (!dir) return Fail(dir.error());
  auto sock = localpaths::ResolveSocket();
  if (!sock) return Fail(sock.error());
  return Paths{*dir, *sock, localpaths::ActiveProfile().name};
}

// For subcommands with --json as their only flag. A parse error and a stray argument give the same
// usage text.
Status ParseJsonOnly(const std::string& name, const Args& args, bool* json, bool def, const std::string& usage) {
  FlagSet fs(name);
  fs.Bool("json", json, def);
  auto pos = ParseInterspersed(fs, args);
  if (!pos || !pos->empty()) return Fail(UsageError(usage));
  return Ok();
}

Status DaemonStart(const Context& ctx, const Args& args, bool json_default) {
  FlagSet fs("daemon start");
  bool foreground = false, json = false;
  fs.Bool("foreground", &foreground, false);
  fs.Bool("json", &json, json_default);
  auto pos = ParseInterspersed(fs, args);
  if (!pos || !pos->empty()) return Fail(UsageError("usage: kivo daemon start [--foreground] [--json]"));
  // Tests the resulting value, so --foreground is also refused when JSON comes from the caller's
  // default and not from a flag.
  if (foreground && json) return Fail(UsageError("--foreground cannot be combined with --json"));
  auto p = CreatedPaths();
  if (!p) return Fail(p.error());
  if (foreground) return RunForeground(ctx, p->dir, p->socket);
  auto r = StartStandalone(ctx, p->dir, p->socket);
  if (!r) return Fail(r.error());
  if (json) {
    WriteJsonLine(stdout, Json{{"running", true}, {"started", r->started}, {"profile", p->profile},
                               {"directory", p->dir}, {"socket", p->socket}, {"instance", r->instance.raw}});
  } else if (r->started) {
    Write(stdout, fmt::format("{} daemon started (pid {}, profile {})\n", Check(), r->instance.pid, p->profile));
    Note("logs: " + p->dir + "/daemon.log");
  } else {
    // Finding a service already running is a success. The mode is printed because it need not be a
    // standalone one.
    Write(stdout, fmt::format("daemon is already running (mode {}, pid {}, profile {})\n", r->instance.mode,
                              r->instance.pid, p->profile));
  }
  return Ok();
}

Status DaemonStop(const Context& ctx, const Args& args, bool json_default) {
  bool json = false;
  if (auto st = ParseJsonOnly("daemon stop", args, &json, json_default, "usage: kivo daemon stop [--json]"); !st) {
    return st;
  }
  auto p = ResolvedPaths();
  if (!p) return Fail(p.error());
  auto r = StopStandalone(ctx, p->dir, p->socket);
  if (!r) return Fail(r.error());
  if (json) {
    Json j{{"running", false}, {"stopped", r->stopped}, {"profile", p->profile}, {"directory", p->dir}};
    // Present only if something was stopped; otherwise the pid would be a meaningless default.
    if (r->stopped) j["previous_pid"] = r->instance.pid;
    WriteJsonLine(stdout, j);
  } else if (r->stopped) {
    Write(stdout, fmt::format("{} daemon stopped (pid {}, profile {})\n", Check(), r->instance.pid, p->profile));
  } else {
    Write(stdout, fmt::format("daemon is not running (profile {})\n", p->profile));
  }
  return Ok();
}

// Without a running service this is simply a start. If StopStandalone refuses, for instance
// because the desktop app manages the service, nothing is started.
Status DaemonRestart(const Context& ctx, const Args& args, bool json_default) {
  bool json = false;
  if (auto st = ParseJsonOnly("daemon restart", args, &json, json_default, "usage: kivo daemon restart [--json]");
      !st) {
    return st;
  }
  auto p = CreatedPaths();
  if (!p) return Fail(p.error());
  // The stop returns only after the old service is gone. If the start then fails, the profile is
  // left without a service and the error is returned.
  auto stopped = StopStandalone(ctx, p->dir, p->socket);
  if (!stopped) return Fail(stopped.error());
  auto started = StartStandalone(ctx, p->dir, p->socket);
  if (!started) return Fail(started.error());
  if (json) {
    Json j{{"running", true}, {"restarted", true}, {"profile", p->profile}, {"directory", p->dir},
           {"socket", p->socket}, {"instance", started->instance.raw}};
    // The "restarted" key is true in either case; whether there was an earlier service can be told
    // by this key.
    if (stopped->stopped) j["previous_pid"] = stopped->instance.pid;
    WriteJsonLine(stdout, j);
  } else {
    Write(stdout, fmt::format("{} daemon restarted (pid {}, profile {})\n", Check(), started->instance.pid, p->profile));
  }
  return Ok();
}

// A stopped service is a normal answer with a success result. Only a socket of another directory
// or a probe that fails in some other way is an error.
Status DaemonStatus(const Context& ctx, const Args& args, bool json_default) {
  bool json = false;
  if (auto st = ParseJsonOnly("daemon status", args, &json, json_default, "usage: kivo daemon status [--json]"); !st) {
    return st;
  }
  auto p = ResolvedPaths();
  if (!p) return Fail(p.error());
  api::Client client(p->socket);
  auto in = ProbeService(ctx, client, 1s);
  bool running = false;
  if (in) {
    if (in->directory != p->dir) return Fail(Error::New("socket belongs to a different state directory"));
    running = true;
  } else if (!in.error().Is(api::kServiceNotRunning)) {
    return Fail(Wrap("inspect existing kivod", in.error()));
  }
  std::optional<CapabilitiesSummary> clip;
  std::string capture_error;
  if (running) {
    // Optional detail: if this probe fails, clip stays empty and the status is printed without its
    // clipboard part.
    if (auto caps = ProbeCapabilities(ctx, client, 1s)) clip = CapabilitiesViewOf(*caps);
    // A service without the clipboard route answers nothing useful here.
    if (auto st = GetJson(ctx, client, "/v1/desktop/clipboard/status"); st && st->is_object()) {
      if (auto it = st->find("last_capture_error"); it != st->end() && it->is_string()) capture_error = *it;
    }
  }
  if (json) {
    Json j{{"profile", p->profile}, {"directory", p->dir}, {"socket", p->socket}, {"running", running}};
    // The probe result holds a value only when running is true, so this test also guards the
    // access.
    if (running) j["instance"] = in->raw;
    if (clip) j["clipboard"] = Json{{"observe", clip->observe}, {"apply", clip->apply}, {"summary", clip->summary}};
    // Added only when the clipboard object exists, so an error alone does not create one. The text
    // form below prints the error on its own line regardless of clip.
    if (clip && !capture_error.empty()) j["clipboard"]["last_capture_error"] = capture_error;
    WriteJsonLine(stdout, j);
    return Ok();
  }
  std::string out = fmt::format("profile    {}\ndirectory  {}\nsocket     {}\n", p->profile, p->dir, p->socket);
  if (!running) {
    Write(stdout, out + "status     stopped\n");
    Note("run `kivo daemon start` to start the background service");
    return Ok();
  }
  int64_t up = (NowMs() - in->started_at_ms) * kMillisecond;
  // Rounds to the nearest second by adding half a second before the division: 1499 ms gives 1 s
  // and 1500 ms gives 2 s. The start time comes from the service, so a clock set back since then
  // can make the value negative; it is shown as 0.
  up = (up + kSecond / 2) / kSecond * kSecond;
  out += fmt::format("status     running ({}, pid {}, up {})\nleases     {}\n", in->mode, in->pid,
                     FormatDuration(up < 0 ? 0 : up), in->leases);
  if (clip) out += "clipboard  " + clip->summary + "\n";
  if (!capture_error.empty()) out += "capture    " + capture_error + "\n";
  Write(stdout, out);
  return Ok();
}

// Works on the file alone and does not probe, so the log of a service that has stopped or failed
// to start can be read too.
Status DaemonLogs(const Context& ctx, const Args& args) {
  FlagSet fs("daemon logs");
  int64_t lines = 50;
  bool follow = false;
  fs.Int("n", &lines, 50);
  // The short and long names write to the same variable, so if both are given the later one
  // counts.
  fs.Int("lines", &lines, 50);
  fs.Bool("f", &follow, false);
  fs.Bool("follow", &follow, false);
  auto pos = ParseInterspersed(fs, args);
  if (!pos || !pos->empty()) return Fail(UsageError("usage: kivo daemon logs [-n LINES] [-f|--follow]"));
  if (lines < 1) return Fail(UsageError("-n/--lines must be at least 1"));
  auto dir = localpaths::CanonicalDir();
  if (!dir) return Fail(dir.error());
  std::string path = *dir + "/daemon.log";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Looked for only if daemon.log is missing; if both files exist, daemon.log is shown.
    std::string alt = *dir + "/cli-daemon.log";
    if (::stat(alt.c_str(), &st) != 0) {
      return Fail(Error::New(fmt::format("no daemon log found at {} (start with `kivo daemon start`)", path)));
    }
    path = alt;
  }
  return ShowLog(ctx, path, static_cast<size_t>(lines), follow, stdout);
}

}  // namespace

Status RunDaemonCmd(const Ctx& ctx, std::string_view sub, const Args& args, bool json) {
  // Comes before the choice of subcommand, so asking for help neither touches a service nor needs
  // valid arguments.
  if (HasHelpFlag(args)) {
    std::string text = DaemonSubHelp(sub);
    if (sub == "start") text += "Use --foreground to keep kivod attached to the current terminal.\n";
    if (sub == "restart") {
      // Replaces the text from DaemonSubHelp, whereas "start" only adds a line to it.
      text = "Usage: kivo daemon restart [--json]\n\nRestart the standalone kivod service (applies config or plugin changes).\n";
    }
    Write(stdout, text);
    return Ok();
  }
  if (sub == "help") {
    Write(stdout, HelpForCommand("daemon").value_or(""));
    return Ok();
  }
  if (sub == "start") return DaemonStart(ctx, args, json);
  if (sub == "stop") return DaemonStop(ctx, args, json);
  if (sub == "restart") return DaemonRestart(ctx, args, json);
  if (sub == "status") return DaemonStatus(ctx, args, json);
  // The log is plain text, so the JSON default is not passed on.
  if (sub == "logs") return DaemonLogs(ctx, args);
  return Fail(UsageError(TrimTrailingNewlines(HelpForCommand("daemon").value_or(""))));
}

}  // namespace kivo::cli
