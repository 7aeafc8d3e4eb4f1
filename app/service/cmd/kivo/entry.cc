/*
 * Turns one command line into one command run and one exit code. Global flags are taken off first,
 * the remaining words are classified into a leaf, and help flags, init and migrate are handled
 * ahead of the check that the profile is initialised. Dispatch then hands the leaf to its command,
 * with a client that refuses requests for local leaves or a Session's client for the others.
 * Failures travel back as an Error, which Report turns into a message and a code. The JSON setting
 * and the current session are process-wide, so Run resets both at its start.
 */
#include "app/service/cmd/kivo/entry.h"

#include <fmt/format.h>

#include <memory>
#include <sstream>

#include "app/service/cmd/kivo/catalog.h"
#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/flags.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/interrupt.h"
#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/migrate_helper.h"
#include "app/service/cmd/kivo/session.h"
#include "app/service/cmd/kivo/terminal.h"
#include "internal/climigration/state.h"
#include "internal/localapi/errors.h"
#include "internal/localpaths/localpaths.h"
#include "internal/releaseinfo/releaseinfo.h"

namespace kivo::cli {
namespace {

// Run stores here a --json given before the command word. One given later stays in the command's
// own arguments, which is why Report also searches the raw words.
bool g_json_output = false;
Session* g_session = nullptr;

// Looks at the first word alone, so Run calls it twice: on the raw arguments, and again once flags
// such as `-p work` are gone from the front. False means nothing was written and the run goes on.
bool PrintVersion(const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "--version" && args[0] != "version")) return false;
  std::ostringstream os;
  if (!releaseinfo::Print(os, "kivo", "cli", args)) return false;
  Write(stdout, os.str());
  return true;
}

// Names the leaves that may run on a profile that is not initialised. The whole name has to match,
// so "daemon stop" passes while "daemon start" is held back.
bool GateExempt(const std::string& name) {
  static const char* const kExempt[] = {
      "init", "doctor", "migrate", "profile", "completion", "config path", "daemon logs",
      "daemon stop", "profile list", "profile path", "daemon status", "service enable",
      "service status", "service disable", "dev logs export"};
  if (name == "help" || (name.size() > 5 && name.ends_with(" help"))) return true;
  for (const char* e : kExempt) {
    if (name == e) return true;
  }
  return false;
}

std::string ErrorPrefix() { return Styled(Style::kError, "error:", StderrStyled()); }

// `client` is null only for the leaves that merely print.
Status Dispatch(const Ctx& ctx, api::Client* client, const Args& tail, const Args& args,
                const Leaf& leaf) {
  const std::string& n = leaf.name;
  // Returns the words after the group name: for "daemon", the leaf "daemon stop" gives "stop" and
  // plain "daemon" gives nothing. The test for a space keeps out a longer word that merely begins
  // with the group name.
  auto sub_of = [&](std::string_view group) -> std::optional<std::string> {
    if (n.size() > group.size() + 1 && n.compare(0, group.size(), group) == 0 && n[group.size()] == ' ') {
      return n.substr(group.size() + 1);
    }
    return std::nullopt;
  };
  if (n == "help") {
    // `kivo help --json` leaves the flag here and gets the catalogue. In `kivo --json help` it was
    // already consumed as a global flag, so args is empty and the usage text is printed.
    if (args.size() == 1 && args[0] == "--json") {
      Write(stdout, CatalogJson());
      return Ok();
    }
    if (args.size() == 1 && args[0] == "exit-codes") {
      Write(stdout, ExitCodesText());
      return Ok();
    }
    if (!args.empty()) {
      std::string topic;
      for (const auto& a : args) topic += (topic.empty() ? "" : " ") + a;
      if (std::string_view alias = ApplyHelpAlias(topic); alias != topic) topic = std::string(alias);
      auto text = HelpForCommand(topic);
      if (!text) return Fail(UsageError(fmt::format("unknown help topic {} (try `kivo help`)", Quote(topic))));
      Write(stdout, *text);
      return Ok();
    }
    Write(stdout, UsageText());
    return Ok();
  }
  // Has to come before the group checks below, where sub_of("daemon") would match "daemon help"
  // and pass "help" on as a daemon subcommand.
  for (const char* g : {"dev help", "device help", "channel help", "daemon help", "service help",
                        "profile help", "cloud help"}) {
    if (n == g) {
      Write(stdout, HelpForCommand(n).value_or(""));
      return Ok();
    }
  }
  if (auto sub = sub_of("cloud")) return RunCloudCmd(ctx, *sub, args, JsonOutput());
  if (auto sub = sub_of("daemon")) return RunDaemonCmd(ctx, *sub, args, JsonOutput());
  if (auto sub = sub_of("service")) return RunAutostart(ctx, *sub, args, JsonOutput());
  if (n == "profile") return RunProfileCmd(ctx, "list", args, JsonOutput());
  if (auto sub = sub_of("profile")) return RunProfileCmd(ctx, *sub, args, JsonOutput());
  if (n == "doctor") return RunDoctor(ctx, args, JsonOutput());
  if (n == "completion") return RunCompletion(args, stdout);
  (void)tail;
  return RunCLI(ctx, *client, args, leaf);
}

}  // namespace

bool JsonOutput() { return g_json_output; }
void SetJsonOutput(bool on) { g_json_output = on; }
Session* CurrentSession() { return g_session; }
void SetCurrentSession(Session* s) { g_session = s; }

std::string KivoCommandPrefix() {
  std::string p = localpaths::ExplicitProfile();
  if (p.empty() || p == "default") return "kivo";
  return "kivo -p " + p;
}

// Takes -p/--profile from anywhere before "--", but --json only while no other word has been kept;
// after the command word it is left to the command. So `send --json -p work x` yields profile
// "work" and rest {send, --json, x}, with json still false. A repeated profile flag overwrites the
// earlier value.
Result<GlobalFlags> ExtractGlobalFlags(const std::vector<std::string>& args) {
  GlobalFlags g;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      g.rest.insert(g.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (a == "-p" || a == "--profile") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        return Fail(UsageError("flag needs an argument: " + a));
      }
      g.profile = args[++i];
      g.profile_given = true;
      continue;
    }
    if (a.starts_with("--profile=") || a.starts_with("-p=")) {
      std::string flag = a.starts_with("--") ? "--profile" : "-p";
      std::string v = a.substr(flag.size() + 1);
      if (v.empty()) return Fail(UsageError("flag needs an argument: " + flag));
      g.profile = v;
      g.profile_given = true;
      continue;
    }
    if (g.rest.empty() && (a == "--json" || a == "-json" || a == "--json=true" || a == "-json=true")) {
      g.json = true;
      continue;
    }
    g.rest.push_back(a);
  }
  return g;
}

// The order of the tests decides the code: a silent error prints nothing here, then come 6 for the
// gate and 2 for usage, and what is left ends in 4 or 1.
int Report(const std::vector<std::string>& process_args, const Error& err) {
  if (auto code = SilentExitCode(err)) return *code;
  const bool json = JsonOutput() || HasJsonWord(process_args);
  if (err.Is(kNotInitialized)) {
    std::string text = err.Text();
    if (json) {
      WriteJsonLine(stderr, Json{{"error", text},
                                 {"initialize_command", "kivo init --json"},
                                 {"migrate_command", "kivo migrate"},
                                 {"next_command", "kivo init"},
                                 {"reason", "migration_required"}});
    } else {
      Write(stderr, ErrorPrefix() + " " + text + "\n");
    }
    return 6;
  }
  if (IsUsage(err)) {
    if (json) {
      WriteJsonLine(stderr, Json{{"error", err.Text()}, {"reason", "invalid_argument"}});
    } else {
      Write(stderr, ErrorPrefix() + " " + err.Text() + "\n");
    }
    return 2;
  }
  // An error picked out by FindAcquire replaces the outer one for the message, the reason and the
  // exit code alike.
  const Error* acq = FindAcquire(err);
  const Error& shown = acq != nullptr ? *acq : err;
  if (json) {
    WriteJsonLine(stderr, Json{{"error", shown.Text()}, {"reason", api::ReasonOf(shown)}});
  } else {
    Write(stderr, ErrorPrefix() + " " + shown.Text() + "\n");
  }
  return IsIncomplete(shown) ? 4 : 1;
}

int Run(const std::vector<std::string>& args) {
  (void)localpaths::SetProfile("");
  SetJsonOutput(false);
  SetCurrentSession(nullptr);

  if (PrintVersion(args)) return 0;
  if (args.empty()) {
    Write(stderr, UsageText());
    return 2;
  }
  auto g = ExtractGlobalFlags(args);
  if (!g) return Report(args, g.error());
  if (g->profile_given) {
    // Rewrapped as a usage error so that a refused profile name exits with 2.
    if (auto st = localpaths::SetProfile(g->profile); !st) return Report(args, UsageError(st.error().Text()));
  }
  SetJsonOutput(g->json);
  if (PrintVersion(g->rest)) return 0;
  if (g->rest.empty()) {
    Write(stderr, UsageText());
    return 2;
  }
  Args tail(g->rest.begin() + 1, g->rest.end());
  auto cls = Classify(g->rest[0], tail);
  if (!cls) return Report(args, cls.error());
  const Leaf& leaf = cls->leaf;
  const Args& cargs = cls->args;

  // Runs before the gate, so `kivo send -h` works on a profile that is not initialised. The scan
  // ends at "--", after which -h is plain data. When the leaf has no help text, the command runs
  // with the flag still among its arguments.
  if (leaf.name != "help") {
    for (const auto& a : cargs) {
      if (a == "--") break;
      if (a == "-h" || a == "--help") {
        if (auto text = HelpForCommand(leaf.name)) {
          Write(stdout, *text);
          return 0;
        }
        break;
      }
    }
  }
  if (leaf.name == "init") return RunInit(cargs, JsonOutput());
  if (leaf.name == "migrate") return ExecMigrateHelper(args, JsonOutput() || HasJsonWord(tail));

  if (!GateExempt(leaf.name)) {
    auto dir = localpaths::CanonicalDir();
    if (!dir) return Report(args, dir.error());
    if (auto st = RequireInitialized(*dir); !st) return Report(args, st.error());
  }

  // Help and completion only print: they need neither the interrupt
  // handling nor a client, and skipping both keeps them instant.
  // "history help" and "dev logs help" are answered by their commands,
  // which take a client: they get one that refuses every request.
  if (leaf.name == "help" || leaf.name == "completion" || leaf.name.ends_with(" help")) {
    auto none = runtime::Context::Background();
    auto refusing = DeniedClient(std::string());
    auto st = Dispatch(none, refusing.get(), tail, cargs, leaf);
    std::fflush(stdout);
    return st ? 0 : Report(args, st.error());
  }

  InterruptContext interrupt;
  std::unique_ptr<Session> session;
  std::unique_ptr<api::Client> denied;
  api::Client* client = nullptr;
  if (leaf.requirement == "local") {
    auto sock = localpaths::ResolveSocket();
    if (!sock) return Report(args, sock.error());
    denied = DeniedClient(*sock);
    client = denied.get();
  } else {
    auto dir = localpaths::Dir();
    if (!dir) return Report(args, dir.error());
    auto sock = localpaths::Socket();
    if (!sock) return Report(args, sock.error());
    session = std::make_unique<Session>(*dir, *sock);
    // The global borrows the pointer and the local variable owns the object, so it is cleared
    // below before the session is destroyed.
    SetCurrentSession(session.get());
    client = &session->client();
  }

  int code = 0;
  if (auto st = Dispatch(interrupt.ctx(), client, tail, cargs, leaf); !st) code = Report(args, st.error());

  if (session) {
    if (auto st = session->Release(); !st) {
      Write(stderr, ErrorPrefix() + " cleanup: " + st.error().Text() + "\n");
      // A clean-up failure does not hide the command's own failure code; 5 replaces nothing but 0.
      if (code == 0) code = 5;
    }
    SetCurrentSession(nullptr);
  }
  std::fflush(stdout);
  return code;
}

}  // namespace kivo::cli
