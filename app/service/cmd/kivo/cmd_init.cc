// kivo init: prepares a profile for first use, offline. Opens the engine
// once to prove the storage can be created, writes the default config.toml,
// optionally names the device, and publishes the initialisation state.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/flags.h"
#include "app/service/cmd/kivo/goformat.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/interrupt.h"
#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/migrate.h"
#include "app/service/cmd/kivo/migrate_helper.h"
#include "app/service/cmd/kivo/prompt.h"
#include "app/service/cmd/kivo/terminal.h"
#include "engine/engine.h"
#include "internal/climigration/directories.h"
#include "internal/climigration/state.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/manager.h"
#include "internal/localconfig/template.h"
#include "internal/localpaths/localpaths.h"
#include "internal/servicelaunch/servicelaunch.h"

namespace kivo::cli {
namespace {

int InitFailure(bool json, std::string_view reason, std::string_view message, std::string_view next = {}) {
  if (json) {
    Json j{{"error", message}, {"reason", reason}};
    if (!next.empty()) j["next_command"] = next;
    WriteJsonLine(stderr, j);
  } else {
    Write(stderr, Styled(Style::kError, "error:", StderrStyled()) + " " + std::string(message) + "\n");
  }
  return 1;
}

int UsageFailure(bool json, std::string_view message, std::string_view next = {}) {
  InitFailure(json, "invalid_argument", message, next);
  if (!json) Write(stderr, fmt::format("\n{}", HelpForCommand("init").value_or("")));
  return 2;
}

int ProbeFailure(bool json, const Error& err) {
  const Error* coded = err.FindCoded();
  if (coded != nullptr && coded->code() == "in_use") {
    return InitFailure(json, "in_use",
                       "stop the running service for this profile (`kivo daemon stop`) and retry `kivo init`",
                       "kivo daemon stop");
  }
  return InitFailure(json, "target_unavailable", "cannot initialize profile storage");
}

Result<std::unique_ptr<engine::Engine>> OpenOffline(const runtime::Context& ctx, const std::string& dir) {
  engine::Options opts;
  opts.data_dir = dir;
  opts.migration_mode = true;
  return engine::Engine::New(ctx, std::move(opts));
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// "migrate", "fresh", or "" when cancelled.
std::string PromptV1Choice(const runtime::Context& ctx, int in, const std::string& source) {
  Write(stderr, fmt::format("Found existing Kivo v1 data at {}\n  [1] Import v1 history (recommended)\n"
                            "  [2] Start fresh without v1 history\n",
                            source));
  for (int i = 0; i < 3; ++i) {
    Write(stderr, "Select [1/2] (default 1, q to cancel): ");
    auto line = ReadLineContext(ctx, in);
    if (!line) {
      Write(stderr, "\ncancelled\n");
      return "";
    }
    std::string a = Lower(Trim(*line));
    if (a.empty() || a == "1") return "migrate";
    if (a == "2") return "fresh";
    if (a == "c" || a == "q" || a == "quit" || a == "cancel") {
      Write(stderr, "cancelled\n");
      return "";
    }
    Write(stderr, "Please enter 1, 2, or q.\n");
  }
  Write(stderr, "cancelled\n");
  return "";
}

constexpr const char* kPendingMsg =
    "a v1 history import is in progress; finish it with `kivo migrate` or abandon it with `kivo init --fresh "
    "--discard-pending`";

struct InitRequest {
  std::string name;
  bool fresh = false;
  bool discard = false;
  bool json = false;
};

// An unfinished import blocks a plain init; --fresh --discard-pending sets it aside.
bool PendingBlocks(const climigration::State& s, const InitRequest& req) {
  return s.status == "pending" && !s.initialized && !req.discard;
}

int SourcePresentFailure(bool json, const std::string& present) {
  std::string msg = json ? "found existing Kivo v1 data; run 'kivo migrate' to import your v1 history or 'kivo "
                           "init --fresh' to start fresh without v1"
                         : fmt::format("found existing Kivo v1 data at {}\n  To import your v1 history:  kivo "
                                       "migrate\n  To start fresh without v1:  kivo init --fresh",
                                       present);
  return InitFailure(json, "source_present", msg, "kivo migrate");
}

// The flags, or the exit code when the command ends here (help, a usage error).
std::optional<int> ParseInit(const Args& args, bool json_default, InitRequest& req) {
  if (HasHelpFlag(args)) {
    Write(stdout, HelpForCommand("init").value_or(""));
    return 0;
  }
  const bool json_for_errors = json_default || HasJsonWord(args);
  FlagSet fs("init");
  fs.String("name", &req.name, "");
  fs.Bool("fresh", &req.fresh, false);
  fs.Bool("discard-pending", &req.discard, false);
  fs.Bool("json", &req.json, json_default);
  auto pos = ParseInterspersed(fs, args);
  if (!pos) {
    if (IsHelpRequest(pos.error())) {
      Write(stdout, HelpForCommand("init").value_or(""));
      return 0;
    }
    return UsageFailure(json_for_errors, SanitizeFlagParseError("kivo init", pos.error()));
  }
  if (!pos->empty()) return UsageFailure(req.json, "unexpected arguments for `kivo init`");
  if (req.discard && !req.fresh) {
    return UsageFailure(req.json, "--discard-pending requires --fresh", "kivo init --fresh --discard-pending");
  }
  req.name = Trim(req.name);
  return std::nullopt;
}

// The v1 data directories found, and the first of them that holds data;
// none may overlap the profile.
std::optional<int> FindV1Sources(const InitRequest& req, const std::string& dir, std::vector<std::string>& sources,
                                 std::string& present) {
  if (auto found = DiscoverV1Sources()) {
    sources = *found;
  } else if (!req.fresh) {
    return InitFailure(req.json, "source_unknown",
                       "cannot check for Kivo v1 data; use `kivo migrate --source DIR` or `kivo init --fresh`",
                       "kivo init --fresh");
  }
  for (const auto& s : sources) {
    if (!climigration::ValidateDirectories(s, dir)) {
      return InitFailure(req.json, "source_target_overlap", "profile directory overlaps with Kivo v1 data directory");
    }
    if (present.empty() && !SourceAbsentOrEmpty(s)) present = s;
  }
  return std::nullopt;
}

// The import runs in the migration program, as `kivo migrate` would with
// this source, target and credential service; this command finishes the
// profile once it has succeeded.
int MigrateThenFinish(const InitRequest& req, const std::string& dir, const std::string& present) {
  std::string kv = PlainKvProfile();
  auto v1 = localpaths::V1DataDir();
  std::string service = (!kv.empty() && v1 && present != *v1) ? "Kivoria-" + kv : "Kivoria";
  std::vector<std::string> migrate;
  if (std::string p = localpaths::ExplicitProfile(); !p.empty()) migrate.push_back("--profile=" + p);
  migrate.insert(migrate.end(), {"migrate", "--source=" + present, "--target=" + dir, "--service=" + service});
  if (int code = RunMigrateHelper(migrate, false); code != 0) return code;
  if (!localconfig::WriteTemplate(dir + "/config.toml")) {
    return InitFailure(req.json, "config_unavailable", "cannot write default config.toml");
  }
  if (!req.name.empty() && !SetInitialDeviceName(dir + "/config.toml", req.name)) {
    return InitFailure(req.json, "config_unavailable",
                       "migrated profile, but could not save --name (check config.toml permissions and syntax)");
  }
  return 0;
}

// v1 data found on a profile never initialised: a terminal is asked
// whether to import it; anything else is told how to choose. No exit code
// means the user chose to start fresh.
std::optional<int> OfferMigration(const runtime::Context& ctx, const InitRequest& req, const std::string& dir,
                                  const std::string& present) {
  if (req.json || !IsTerminalFd(0)) return SourcePresentFailure(req.json, present);
  std::string choice = PromptV1Choice(ctx, 0, present);
  if (choice.empty()) return 1;
  if (choice == "migrate") return MigrateThenFinish(req, dir, present);
  return std::nullopt;
}

// Creates the profile directory, private to its user, and resolves it.
std::optional<int> CreateProfileDir(bool json, std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), 0700) != 0) {
    return InitFailure(json, "target_unavailable", "cannot create profile directory");
  }
  auto real = localpaths::EvalSymlinks(dir);
  if (!real) return InitFailure(json, "target_unavailable", "cannot resolve profile directory");
  dir = *real;
  return std::nullopt;
}

// A pending import is set aside only on a yes.
bool ConfirmDiscard(const runtime::Context& ctx) {
  Write(stderr, "Discard pending v1 migration and initialize a fresh profile? Existing imported data will not be "
                "deleted. [y/N] ");
  auto line = ReadLineContext(ctx, 0);
  if (!line) {
    Write(stderr, "\ncancelled\n");
    return false;
  }
  std::string a = Lower(Trim(*line));
  if (a != "y" && a != "yes") {
    Write(stderr, "cancelled\n");
    return false;
  }
  return true;
}

// Proves the storage can be created, writes the default config.toml and
// publishes the initialisation state, with the profile locked.
std::optional<int> InitializeProfile(const runtime::Context& ctx, const InitRequest& req, const std::string& dir,
                                     const std::vector<std::string>& sources, bool pending, bool chose_fresh,
                                     climigration::State& state) {
  const bool json = req.json;
  std::string present;
  for (const auto& s : sources) {
    if (!SourceAbsentOrEmpty(s)) {
      present = s;
      break;
    }
  }
  const bool fresh_now = req.fresh || chose_fresh;
  if (!(pending || present.empty() || fresh_now)) return SourcePresentFailure(json, present);
  auto eng = OpenOffline(ctx, dir);
  if (!eng) return ProbeFailure(json, eng.error());
  auto close = [&]() { return (*eng)->Close(runtime::Context::Background()); };
  if (pending && !json && IsTerminalFd(0)) {
    if (!close()) return InitFailure(json, "target_unavailable", "cannot close profile storage probe");
    if (!ConfirmDiscard(ctx)) return 1;
    eng = OpenOffline(ctx, dir);
    if (!eng) return ProbeFailure(json, eng.error());
  }
  if (ctx.Done()) {
    (void)close();
    return 1;
  }
  if (!localconfig::WriteTemplate(dir + "/config.toml")) {
    (void)close();
    return InitFailure(json, "config_unavailable", "cannot write default config.toml");
  }
  std::string outcome =
      ((!present.empty() && fresh_now) || (pending && req.fresh && req.discard)) ? "fresh" : "no_source";
  if (!climigration::Write(dir, climigration::Complete(outcome))) {
    (void)close();
    return InitFailure(json, "state_unavailable", "cannot publish CLI initialization state");
  }
  if (!close()) return InitFailure(json, "target_unavailable", "cannot close profile storage probe");
  state = climigration::Complete(outcome);
  return std::nullopt;
}

int PrintInitialized(bool json, bool already, const std::string& dir, const std::string& config,
                     const climigration::State& state) {
  std::string profile = localpaths::ActiveProfile().name;
  if (json) {
    WriteJsonLine(stdout, Json{{"already_initialized", already}, {"config", config}, {"directory", dir},
                               {"outcome", state.outcome}, {"profile", profile}, {"status", "complete"}});
    return 0;
  }
  std::string mark = Styled(Style::kSuccess, "✓", StdoutStyled());
  std::string out = already ? fmt::format("{} Profile {} is already initialized\n", mark, Quote(profile))
                            : fmt::format("{} Initialized profile {}\n", mark, Quote(profile));
  out += fmt::format("  directory  {}\n  config     {}\n", dir, config);
  if (!already) {
    std::string p = KivoCommandPrefix().substr(4);
    out += "\nNext steps:\n";
    out += fmt::format("  kivo{} daemon start       Keep syncing in the background\n", p);
    out += fmt::format("  kivo{} send \"hello\"       Share once with a 6-digit code\n", p);
    out += fmt::format("  kivo{} device add         Pair another device\n", p);
  }
  Write(stdout, out);
  return 0;
}

}  // namespace

Status SetInitialDeviceName(const std::string& config_path, const std::string& name) {
  if (auto st = localconfig::WriteTemplate(config_path); !st) return st;
  localconfig::ManagerOptions mo;
  mo.log = [](const std::string&) {};  // deprecation warnings are not shown here
  auto m = localconfig::Manager::Open(config_path, mo);
  if (!m) return Fail(m.error());
  auto state = (*m)->State();
  localconfig::Config c = (*m)->Current();
  c.device_name = name;
  auto text = localconfig::EncodeToml(c);
  if (!text) return Fail(text.error());
  auto r = (*m)->Replace(state.revision, *text);
  if (!r) return Fail(r.error());
  return Ok();
}

int RunInit(const Args& args, bool json_default) {
  InitRequest req;
  if (auto done = ParseInit(args, json_default, req)) return *done;
  const bool json = req.json;

  InterruptContext interrupt;
  const runtime::Context& ctx = interrupt.ctx();
  auto resolved = localpaths::ResolveDir();
  if (!resolved) return InitFailure(json, "target_unavailable", "cannot resolve profile directory");
  std::error_code ec;
  std::string dir = std::filesystem::absolute(*resolved, ec).string();
  if (ec) return InitFailure(json, "target_unavailable", "cannot resolve profile directory");

  std::vector<std::string> sources;
  std::string present;
  if (auto done = FindV1Sources(req, dir, sources, present)) return *done;
  auto first = climigration::Profile(dir);
  if (first.error) return InitFailure(json, "state_invalid", first.error->Text(), "kivo migrate");
  if (PendingBlocks(first.state, req)) return InitFailure(json, "migration_pending", kPendingMsg, "kivo migrate");
  bool chose_fresh = false;
  if (first.state.status.empty() && !present.empty() && !req.fresh) {
    if (auto done = OfferMigration(ctx, req, dir, present)) return *done;
    chose_fresh = true;
  }

  if (auto done = CreateProfileDir(json, dir)) return *done;
  auto lock = servicelaunch::LockContext(ctx, dir);
  if (!lock) return InitFailure(json, "lock_failed", "cannot acquire profile lock");
  if (ctx.Done()) return 1;
  // Read again under the lock: another init or import may have run since.
  auto again = climigration::Profile(dir);
  if (again.error) return InitFailure(json, "state_invalid", again.error->Text(), "kivo migrate");
  if (PendingBlocks(again.state, req)) return InitFailure(json, "migration_pending", kPendingMsg, "kivo migrate");

  climigration::State state = again.state;
  const bool pending = state.status == "pending";
  const bool already = state.status == "complete" || (state.initialized && !(pending && req.discard));
  const std::string config = dir + "/config.toml";
  if (!already) {
    if (auto done = InitializeProfile(ctx, req, dir, sources, pending, chose_fresh, state)) return *done;
  }
  if (!req.name.empty() && !SetInitialDeviceName(config, req.name)) {
    return InitFailure(json, "config_unavailable",
                       "initialized profile, but could not save --name (check config.toml permissions and syntax)");
  }
  return PrintInitialized(json, already, dir, config, state);
}

}  // namespace kivo::cli
