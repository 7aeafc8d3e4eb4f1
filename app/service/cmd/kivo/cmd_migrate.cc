// kivo migrate: the command surface around the import of the earlier major
// version's data. The import itself is answered by the initialisation-state
// interface (climigration::Import), which refuses until the upgrade
// component is built; everything around it (flags, target and source
// choice, checks, passphrase reading, empty initialisation, failure records
// and exit codes) is real.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/flags.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/interrupt.h"
#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/migrate.h"
#include "app/service/cmd/kivo/prompt.h"
#include "app/service/cmd/kivo/terminal.h"
#include "engine/engine.h"
#include "internal/climigration/import.h"
#include "internal/climigration/state.h"
#include "internal/localpaths/localpaths.h"
#include "internal/servicelaunch/servicelaunch.h"

namespace kivo::cli {
namespace {

int TargetFailure(bool json, const Error& err) {
  const Error* coded = err.FindCoded();
  if (coded != nullptr && coded->code() == "in_use") {
    MigrationFailure(json, stderr, "in_use",
                     "Stop the service and Desktop using the target profile, then rerun migration initialization.",
                     "kivo daemon stop");
  } else {
    MigrationFailure(json, stderr, "target_unavailable",
                     "Cannot initialize the target. Check data-directory permissions, storage and available disk "
                     "space, then retry.",
                     "kivo migrate --help");
  }
  return 1;
}

int InitializeWithoutSource(const runtime::Context& ctx, const std::string& target, bool json) {
  auto sources = DiscoverV1Sources();
  if (!sources) {
    MigrationFailure(json, stderr, "source_unknown",
                     "Cannot locate v1 data. Specify --source DIR and complete migration, or run 'kivo init --fresh'.",
                     "kivo init --fresh");
    return 1;
  }
  auto check_sources = [&]() -> int {
    for (const auto& s : *sources) {
      if (!climigration::ValidateDirectories(s, target)) {
        MigrationFailure(json, stderr, "source_target_overlap",
                         "Keep the v2 target separate from known v1 source directories.", "kivo migrate --help");
        return 1;
      }
      if (!SourceAbsentOrEmpty(s)) {
        MigrationFailure(json, stderr, "source_present",
                         "found existing Kivo v1 data; run 'kivo migrate' to import it, or 'kivo init --fresh' to "
                         "start without v1 history.",
                         "kivo migrate");
        return 1;
      }
    }
    return 0;
  };
  if (int c = check_sources(); c != 0) return c;
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec || ::chmod(target.c_str(), 0700) != 0) {
    MigrationFailure(json, stderr, "target_unavailable", "cannot create migration target directory", "kivo migrate --help");
    return 1;
  }
  auto real = localpaths::EvalSymlinks(target);
  if (!real) {
    MigrationFailure(json, stderr, "target_unavailable", "cannot resolve migration target", "kivo migrate --help");
    return 1;
  }
  auto lock = servicelaunch::LockContext(ctx, *real);
  if (!lock) {
    MigrationFailure(json, stderr, ctx.Done() ? "cancelled" : "lock_failed", "cannot acquire profile transition lock",
                     "kivo migrate");
    return 1;
  }
  if (ctx.Done()) return 1;
  auto p = climigration::Profile(*real);
  if (p.error) {
    MigrationFailure(json, stderr, "state_invalid", p.error->Text(), "kivo migrate");
    return 1;
  }
  if (p.state.status == "pending") {
    MigrationFailure(json, stderr, "migration_pending",
                     "An import is pending. Rerun 'kivo migrate' to complete it, or run 'kivo init --fresh "
                     "--discard-pending' to discard it.",
                     "kivo migrate");
    return 1;
  }
  if (int c = check_sources(); c != 0) return c;
  std::string outcome = p.state.outcome;
  if (p.state.status != "complete") {
    engine::Options opts;
    opts.data_dir = *real;
    opts.migration_mode = true;
    auto eng = engine::Engine::New(ctx, std::move(opts));
    if (!eng) return TargetFailure(json, eng.error());
    auto close = [&] { return (*eng)->Close(runtime::Context::Background()); };
    if (auto e = ctx.Err()) {
      (void)close();
      MigrationFailure(json, stderr, "cancelled", e->Text(), "kivo migrate");
      return 1;
    }
    if (!climigration::Write(*real, climigration::Complete("no_source"))) {
      (void)close();
      MigrationFailure(json, stderr, "state_unavailable", "cannot publish CLI migration state", "kivo migrate");
      return 1;
    }
    if (!close()) {
      MigrationFailure(json, stderr, "target_unavailable", "cannot close migration target probe", "kivo migrate --help");
      return 1;
    }
    outcome = "no_source";
  }
  if (json) {
    WriteJsonLine(stdout, Json{{"initialization", "explicit_no_source"},
                               {"outcome", outcome.empty() ? "no_source" : outcome},
                               {"status", "complete"}});
  } else {
    Write(stdout, "Migration initialization complete. No known v1 source exists. This profile is ready.\n");
  }
  return 0;
}

}  // namespace

void MigrationFailure(bool json, std::FILE* w, std::string_view reason, std::string_view message,
                      std::string_view next) {
  if (json) {
    Json j{{"error", message}, {"reason", reason}};
    if (!next.empty()) j["next_command"] = next;
    WriteJsonLine(w, j);
  } else {
    Write(w, Styled(Style::kError, "error:", StderrStyled()) + " " + std::string(message) + "\n");
  }
}

bool ValidFlagName(std::string_view text, std::string* name) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  *name = std::string(text);
  return true;
}

std::string SanitizeFlagParseError(std::string_view command, const Error& err) {
  std::string t = err.Text();
  std::string name;
  if (t.starts_with("invalid boolean value ") || t.starts_with("invalid value ")) {
    size_t at = t.find(" for flag -");
    size_t skip = 11;
    if (at == std::string::npos) {
      at = t.find(" for -");
      skip = 6;
    }
    std::string flag = at == std::string::npos ? "" : t.substr(at + skip);
    flag = flag.substr(0, flag.find(':'));
    if (ValidFlagName(flag, &name)) return fmt::format("invalid value for --{}; run '{} --help' for usage", name, command);
    return fmt::format("invalid flag value; run '{} --help' for usage", command);
  }
  if (t.starts_with("flag needs an argument: -")) {
    if (ValidFlagName(t.substr(25), &name)) {
      return fmt::format("flag --{} requires an argument; run '{} --help' for usage", name, command);
    }
    return fmt::format("flag requires an argument; run '{} --help' for usage", command);
  }
  if (t.starts_with("flag provided but not defined: -")) {
    if (ValidFlagName(t.substr(32), &name)) return fmt::format("unknown flag --{}; run '{} --help' for usage", name, command);
    return fmt::format("unknown flag; run '{} --help' for usage", command);
  }
  return fmt::format("invalid flags; run '{} --help' for usage", command);
}

bool SourceAbsentOrEmpty(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return errno == ENOENT;
  bool empty = true;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    empty = false;
    break;
  }
  bool clean_end = empty && errno == 0;
  ::closedir(d);
  return clean_end;
}

std::string PlainKvProfile() {
  const char* v = std::getenv("KV_PROFILE");
  if (v == nullptr) return "";
  std::string s(v);
  if (s.empty() || s.find('/') != std::string::npos || s.find('\\') != std::string::npos) return "";
  return s;
}

Result<std::vector<std::string>> DiscoverV1Sources() {
  auto v1 = localpaths::V1DataDir();
  if (!v1) return Fail(v1.error());
  std::vector<std::string> out{*v1};
  if (std::string kv = PlainKvProfile(); !kv.empty()) out.push_back(*v1 + "-" + kv);
  return out;
}

int ExecuteMigration(const runtime::Context& ctx, const MigrateOptions& o) {
  std::string source = o.source, service = o.service;
  if (source.empty() || service.empty()) {
    auto p = climigration::Profile(o.target);
    if (!p.error && p.state.status == "pending") {
      if (source.empty()) source = p.state.source;
      if (service.empty()) service = p.state.source_service;
    }
  }
  if (service.empty()) service = "Kivoria";
  if (source.empty()) {
    auto v1 = localpaths::V1DataDir();
    if (!v1) {
      MigrationFailure(o.json, o.err, "source_invalid",
                       "Cannot locate Kivo v1 data. Run 'kivo init' to initialize without v1 data, or specify "
                       "'--source DIR'.",
                       "kivo init");
      return 1;
    }
    source = *v1;
  }
  std::error_code ec;
  std::string abs = std::filesystem::absolute(source, ec).string();
  if (ec) {
    MigrationFailure(o.json, o.err, "source_invalid", "Cannot resolve migration source.", "kivo migrate --help");
    return 1;
  }
  auto digest = climigration::ValidateSource(abs, o.target, o.dry_run);
  if (!digest) {
    const auto& e = digest.error();
    if (e.reason == "source_invalid") {
      MigrationFailure(o.json, o.err, "source_invalid",
                       "No valid Kivo v1 data found. Run 'kivo init' to initialize without v1 data, or use 'kivo "
                       "migrate --source DIR' to specify a v1 directory.",
                       "kivo init");
    } else if (e.reason == "source_target_overlap") {
      MigrationFailure(o.json, o.err, "source_target_overlap", "Source and target must be separate directories.",
                       "kivo migrate --help");
    } else {
      MigrationFailure(o.json, o.err, e.reason, e.Text(), "kivo migrate");
    }
    return 1;
  }
  // Unlocking: a passphrase from standard input is read (and wiped right
  // after use); the keyring and interactive prompts belong to the upgrade
  // component's source opener.
  SecretBytes passphrase;
  if (o.stdin_passphrase) {
    auto read = ReadPassphrase(ctx, o.in_fd, IsTerminalFd(o.in_fd));
    if (!read) {
      if (auto e = ctx.Err()) {
        MigrationFailure(o.json, o.err, "cancelled", e->Text(), "kivo migrate");
      } else {
        MigrationFailure(o.json, o.err, "unlock_failed", "cannot read old passphrase; migration remains incomplete",
                         "kivo migrate");
      }
      return 1;
    }
    passphrase = std::move(*read);
    if (passphrase.empty()) {
      MigrationFailure(o.json, o.err, "unlock_failed", "old passphrase cannot be empty", "kivo migrate");
      return 1;
    }
  } else if (!o.json) {
    Write(o.err, "Unlocking old history; allow the system credential prompt or enter the old passphrase if requested.\n");
  }
  climigration::ImportRequest req{abs, service, *digest, o.target, o.dry_run};
  auto imported = climigration::Import(req);
  passphrase.Wipe();
  if (!imported) {
    const auto& e = imported.error();
    MigrationFailure(o.json, o.err, e.reason, e.Text(), "kivo migrate");
    return 1;
  }
  // A completed import: the report and summary come with the upgrade
  // component; the state interface has published the outcome.
  return 0;
}

int RunMigration(const Args& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    Write(stdout, HelpForCommand("migrate").value_or(""));
    return std::ferror(stdout) ? 1 : 0;
  }
  FlagSet fs("migrate");
  std::string source, target, service;
  bool init_empty = false, dry_run = false, json = false, stdin_pass = false;
  fs.String("source", &source, "");
  fs.String("target", &target, "");
  fs.String("service", &service, "");
  fs.Bool("initialize-empty", &init_empty, false);
  fs.Bool("dry-run", &dry_run, false);
  fs.Bool("json", &json, JsonOutput());
  fs.Bool("passphrase-stdin", &stdin_pass, false);
  if (auto st = fs.Parse(args); !st) {
    if (IsHelpRequest(st.error())) {
      Write(stdout, HelpForCommand("migrate").value_or(""));
      return 0;
    }
    bool j = JsonOutput() || HasJsonWord(args);
    for (const auto& a : args) {
      if (a == "--") break;
      if (a == "--fresh" || a == "-fresh" || a.starts_with("--fresh=") || a.starts_with("-fresh=")) {
        MigrationFailure(j, stderr, "invalid_argument",
                         "unknown flag --fresh; to start a fresh profile without v1 data, run 'kivo init --fresh'",
                         "kivo init --fresh");
        return 2;
      }
    }
    MigrationFailure(j, stderr, "invalid_argument", SanitizeFlagParseError("kivo migrate", st.error()), "");
    return 2;
  }
  if (!fs.Args().empty()) {
    MigrationFailure(json, stderr, "invalid_argument",
                     "unexpected positional arguments; run 'kivo migrate --help' for usage", "kivo migrate --help");
    return 2;
  }
  InterruptContext interrupt;
  if (target.empty()) {
    auto dir = localpaths::ResolveDir();
    if (!dir) {
      MigrationFailure(json, stderr, "target_unavailable", "cannot resolve migration target", "kivo migrate --help");
      return 1;
    }
    target = *dir;
  }
  std::error_code ec;
  target = std::filesystem::absolute(target, ec).string();
  if (ec) {
    MigrationFailure(json, stderr, "target_unavailable", "cannot resolve migration target", "kivo migrate --help");
    return 1;
  }
  if (init_empty) {
    if (fs.WasSet("source") || fs.WasSet("service") || fs.WasSet("dry-run") || fs.WasSet("passphrase-stdin")) {
      MigrationFailure(json, stderr, "invalid_argument", "--initialize-empty only accepts --target and --json", "");
      return 2;
    }
    return InitializeWithoutSource(interrupt.ctx(), target, json);
  }
  MigrateOptions o;
  o.source = source;
  o.target = target;
  o.service = service;
  o.dry_run = dry_run;
  o.json = json;
  o.stdin_passphrase = stdin_pass;
  return ExecuteMigration(interrupt.ctx(), o);
}

}  // namespace kivo::cli
