// kivo migrate: the import of the earlier major version's data, the whole
// of the kivo-migrate program (migrate_helper.h). The source is unlocked
// here (passphrase on standard input, the keyring, or up to three prompts
// on a terminal), then imported through the initialisation state
// (climigration::Import) with progress and a summary; a partial import
// exits 3.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/service/cmd/kivo/catalog.h"
#include "app/service/cmd/kivo/cli_errors.h"
#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/entry.h"
#include "app/service/cmd/kivo/flags.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/interrupt.h"
#include "app/service/cmd/kivo/json_out.h"
#include "app/service/cmd/kivo/migrate.h"
#include "app/service/cmd/kivo/migrate_helper.h"
#include "app/service/cmd/kivo/migrate_report.h"
#include "app/service/cmd/kivo/prompt.h"
#include "app/service/cmd/kivo/terminal.h"
#include "engine/engine.h"
#include "internal/climigration/import.h"
#include "internal/climigration/state.h"
#include "internal/localpaths/localpaths.h"
#include "internal/servicelaunch/servicelaunch.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/keyring.h"
#include "internal/v1migration/source.h"

namespace kivo::cli {
namespace {

// Settings for one import run, filled by RunMigration from the parsed flags. It leaves in_fd, out
// and err at their defaults, so the passphrase is read from descriptor 0 and output goes to stdout
// and stderr. An empty source or service is still legal here; ExecuteMigration fills it in from a
// pending import or the defaults.
struct MigrateOptions {
  std::string source;
  std::string target;   // absolute
  std::string service;  // credential service; "" means the default
  bool dry_run = false;
  bool json = false;
  bool stdin_passphrase = false;
  int in_fd = 0;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Turns a failure to open the target into one message and exit code 1. The coded error inside err
// decides the wording: code "in_use" means something still holds the profile, so the advice is to
// stop the service. Any other code, or no code at all, gets the general advice about permissions
// and disk space.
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

// Marks a profile as ready when there is no earlier data to import. It refuses if any discovered
// source holds data or overlaps the target, then under the profile lock opens the engine once to
// prove the target usable and records the outcome "no_source". A profile already complete is left
// as it is and reported again, so the command can be repeated.
int InitializeWithoutSource(const runtime::Context& ctx, const std::string& target, bool json) {
  auto sources = DiscoverV1Sources();
  if (!sources) {
    MigrationFailure(json, stderr, "source_unknown",
                     "Cannot locate v1 data. Specify --source DIR and complete migration, or run 'kivo init --fresh'.",
                     "kivo init --fresh");
    return 1;
  }
  // Returns 0 when no discovered source blocks the target, otherwise 1 with the message already
  // written. It runs twice: once before anything is created, so a refusal leaves no new directory
  // behind, and again under the lock.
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
  // The directory must exist before its symlinks can be resolved below. Creating one that is
  // already there is no error, and the chmod then narrows an existing directory to its owner as
  // well.
  std::filesystem::create_directories(target, ec);
  if (ec || ::chmod(target.c_str(), 0700) != 0) {
    MigrationFailure(json, stderr, "target_unavailable", "cannot create migration target directory", "kivo migrate --help");
    return 1;
  }
  // The resolved path is what gets locked, read and written from here on, so two spellings of one
  // directory, such as a symlink and its destination, lead to the same lock and the same state.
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
  // A pending import means data may be half copied. Publishing "no_source" over it would lose the
  // record needed to resume, so the user has to finish or discard it first.
  if (p.state.status == "pending") {
    MigrationFailure(json, stderr, "migration_pending",
                     "An import is pending. Rerun 'kivo migrate' to complete it, or run 'kivo init --fresh "
                     "--discard-pending' to discard it.",
                     "kivo migrate");
    return 1;
  }
  // Waiting for the lock can take time, and earlier data may have appeared since the first check,
  // so the sources are looked at again before the state is written.
  if (int c = check_sources(); c != 0) return c;
  std::string outcome = p.state.outcome;
  // With the status already "complete" the engine is not opened and nothing is written; the stored
  // outcome goes straight to the report.
  if (p.state.status != "complete") {
    engine::Options opts;
    opts.data_dir = *real;
    // The engine is opened here as a probe: no data is put in, but a target that cannot be opened
    // or is in use fails now, before the profile is declared ready.
    opts.migration_mode = true;
    auto eng = engine::Engine::New(ctx, std::move(opts));
    if (!eng) return TargetFailure(json, eng.error());
    // Closing uses the background context rather than ctx, so an interrupt that has already
    // cancelled ctx does not cut the close short.
    auto close = [&] { return (*eng)->Close(runtime::Context::Background()); };
    if (auto e = ctx.Err()) {
      (void)close();
      MigrationFailure(json, stderr, "cancelled", e->Text(), "kivo migrate");
      return 1;
    }
    // The state is published while the engine is still open and after the last cancellation check.
    // Failures up to and including this write return without reporting completion, and each of
    // them closes the engine first.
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
    // A stored state may be complete with an empty outcome; JSON readers then get "no_source"
    // instead of an empty string.
    WriteJsonLine(stdout, Json{{"initialization", "explicit_no_source"},
                               {"outcome", outcome.empty() ? "no_source" : outcome},
                               {"status", "complete"}});
  } else {
    Write(stdout, "Migration initialization complete. No known v1 source exists. This profile is ready.\n");
  }
  return 0;
}

// Copies the importer's counters one by one into the type that the summary, the JSON report and
// the exit code are built from. A counter added to v1migration::Report has to be copied here too,
// or it stays at its default in all three.
MigrationReport ToMigrationReport(const v1migration::Report& x) {
  MigrationReport r;
  r.status = x.status;
  r.total = x.total, r.imported = x.imported, r.recoverable = x.recoverable, r.skipped = x.skipped;
  r.failed = x.failed, r.missing_parts = x.missing_parts, r.verified = x.verified;
  r.verification_failed = x.verification_failed, r.tags = x.tags, r.tag_failures = x.tag_failures;
  r.unsupported_tags = x.unsupported_tags, r.tag_mismatches = x.tag_mismatches, r.tags_repaired = x.tags_repaired;
  r.tag_repairs_skipped = x.tag_repairs_skipped, r.colors_imported = x.colors_imported;
  r.colors_preserved = x.colors_preserved, r.colors_missing = x.colors_missing, r.colors_verified = x.colors_verified;
  r.color_failures = x.color_failures, r.preferences_imported = x.preferences_imported;
  r.preference_failures = x.preference_failures, r.shortcuts_imported = x.shortcuts_imported;
  r.shortcuts_skipped = x.shortcuts_skipped;
  return r;
}

// The span borrows the secret's memory and copies nothing, so it must not be used after the
// SecretBytes is wiped, moved from or destroyed.
std::span<const uint8_t> PassBytes(const SecretBytes& s) {
  return {reinterpret_cast<const uint8_t*>(s.view().data()), s.size()};
}

// Opens the earlier source, reporting any failure itself (nullopt then).
std::optional<std::unique_ptr<v1migration::Source>> UnlockMigrationSource(const runtime::Context& ctx,
                                                                          const MigrateOptions& o,
                                                                          const std::string& abs,
                                                                          const std::string& service) {
  // Reports the failure and yields nullopt, so callers can return its result directly. A cancelled
  // context takes precedence: whatever error the interrupt provoked, the reason becomes
  // "cancelled".
  auto unlock_failure = [&](const Error& e, std::string_view next) {
    MigrationFailure(o.json, o.err, ctx.Done() ? "cancelled" : "unlock_failed", e.Text(), next);
    return std::nullopt;
  };
  // With --passphrase-stdin there is a single attempt and no fallback. Source::Open gets an empty
  // keyring reader here, so the system credential prompt plays no part.
  if (o.stdin_passphrase) {
    auto read = ReadPassphrase(ctx, o.in_fd, IsTerminalFd(o.in_fd));
    if (!read) {
      if (auto e = ctx.Err()) {
        MigrationFailure(o.json, o.err, "cancelled", e->Text(), "kivo migrate");
      } else {
        MigrationFailure(o.json, o.err, "unlock_failed", "cannot read old passphrase; migration remains incomplete",
                         "kivo migrate");
      }
      return std::nullopt;
    }
    SecretBytes passphrase = std::move(*read);
    if (passphrase.empty()) {
      MigrationFailure(o.json, o.err, "unlock_failed", "old passphrase cannot be empty", "kivo migrate");
      return std::nullopt;
    }
    auto s = v1migration::Source::Open(ctx, abs, service, PassBytes(passphrase), {});
    // The passphrase is wiped before the result is examined, so the success and failure paths both
    // leave it cleared.
    passphrase.Wipe();
    if (!s) return unlock_failure(s.error(), "kivo migrate");
    return std::move(*s);
  }
  // The system may put up its own credential dialog during the next call, so the user is told
  // beforehand. JSON mode leaves this line out.
  if (!o.json) {
    Write(o.err, "Unlocking old history; allow the system credential prompt or enter the old passphrase if requested.\n");
  }
  // The lambda holds ctx by reference and passes it to the keyring read, which lets an interrupt
  // reach a read that is waiting on the user. The context must therefore outlive the use of this
  // reader.
  v1migration::SecretReader keyring = [&ctx](std::string_view svc, std::string_view account) {
    return v1migration::ReadSecretContext(ctx, svc, account);
  };
  auto s = v1migration::Source::Open(ctx, abs, service, {}, keyring);
  if (s) return std::move(*s);
  // Prompting helps only when the credentials were unavailable. Any other error, such as one about
  // the data itself, would come back for each passphrase, so it ends the unlock here, as does a
  // cancelled context.
  if (!s.error().Is(v1migration::kErrCredentialsUnavailable) || ctx.Done()) return unlock_failure(s.error(), "kivo init --fresh");
  // Without a terminal nobody can answer a prompt, so the message names the flag that supplies the
  // passphrase another way.
  if (!IsTerminalFd(o.in_fd)) {
    MigrationFailure(o.json, o.err, "unlock_failed",
                     s.error().Text() + "; run interactively in a terminal or pass --passphrase-stdin",
                     "kivo migrate --passphrase-stdin");
    return std::nullopt;
  }
  Write(o.err, s.error().Text() + "\n");
  // The final message after the loop spells out "3/3", so it has to change together with this
  // number.
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto read = ReadPassphrase(ctx, o.in_fd, true, "Old Kivo passphrase: ", o.err);
    Write(o.err, "\n");
    if (!read) return unlock_failure(read.error(), "kivo init --fresh");
    SecretBytes passphrase = std::move(*read);
    // Attempts left after this one: 2, 1 and 0 for attempts 1, 2 and 3. An empty entry uses up an
    // attempt just as a wrong one does, and on the third it ends with its own message.
    const int left = kAttempts - attempt;
    if (passphrase.empty()) {
      Write(o.err, "Passphrase cannot be empty.\n");
      if (left > 0) {
        Write(o.err, fmt::format("{} attempt(s) remaining. Press Ctrl+C to cancel (or run 'kivo init --fresh' to start "
                                 "without v1 history).\n",
                                 left));
        continue;
      }
      return unlock_failure(Error::New("v1 migration: passphrase cannot be empty; run 'kivo migrate' to retry or "
                                       "'kivo init --fresh' to start without v1 history"),
                            "kivo init --fresh");
    }
    auto opened = v1migration::Source::Open(ctx, abs, service, PassBytes(passphrase), {});
    passphrase.Wipe();
    if (opened) return std::move(*opened);
    // A wrong passphrase shows up as the credentials-unavailable error and allows another try.
    // Other errors and cancellation stop at once instead of using up the remaining attempts.
    if (!opened.error().Is(v1migration::kErrCredentialsUnavailable) || ctx.Done()) {
      return unlock_failure(opened.error(), "kivo init --fresh");
    }
    // After the third failure nothing is printed here; the loop ends and the return below gives
    // the closing message.
    if (left > 0) {
      Write(o.err, fmt::format("Incorrect passphrase. {} attempt(s) remaining. Press Ctrl+C to cancel (or run 'kivo "
                               "init --fresh' to start without v1 history).\n",
                               left));
    }
  }
  return unlock_failure(Error::New("v1 migration: incorrect passphrase (3/3 attempts failed); run 'kivo migrate' to "
                                   "retry or 'kivo init --fresh' to start without v1 history"),
                        "kivo init --fresh");
}

// Runs one import from choosing the source to the exit code. The source path is settled and
// validated before unlocking, so a bad path fails without asking for a passphrase. Failures return
// 1 with a message already written; otherwise the report determines the code.
int ExecuteMigration(const runtime::Context& ctx, const MigrateOptions& o) {
  std::string source = o.source, service = o.service;
  if (source.empty() || service.empty()) {
    auto p = climigration::Profile(o.target);
    // An interrupted import is resumed from the source it began with. Flags win over the stored
    // values, and each value is filled in separately: with --source /new and a pending service
    // "X", the run uses /new together with "X". An unreadable state is ignored at this point.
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
  // A relative path is resolved against the current directory, so the request passed to Import
  // does not depend on where the command was started.
  std::string abs = std::filesystem::absolute(source, ec).string();
  if (ec) {
    MigrationFailure(o.json, o.err, "source_invalid", "Cannot resolve migration source.", "kivo migrate --help");
    return 1;
  }
  // Success yields a digest that goes into the import request as keyslot_sha256, tying the import
  // to the source as it was validated here, before a possibly long wait for the passphrase.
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
  auto source_opened = UnlockMigrationSource(ctx, o, abs, service);
  // The unlock has already reported its own failure, so a second message here would break the
  // one-error output.
  if (!source_opened) return 1;
  std::unique_ptr<v1migration::Source> src = std::move(*source_opened);

  // Whether progress can be redrawn in place depends on the error stream being a terminal, not on
  // standard output, which may be redirected to a file.
  ProgressPrinter printer(o.json, IsTerminalFd(::fileno(o.err)), o.out, o.err);
  climigration::ImportRequest req;
  req.source_dir = abs;
  req.source_service = service;
  req.keyslot_sha256 = *digest;
  req.target_dir = o.target;
  req.dry_run = o.dry_run;
  req.progress = [&](const v1migration::Progress& p) { printer(p.stage, p.processed, p.total); };
  auto imported = climigration::Import(ctx, *src, req);
  // Import may already have closed the source, so it is closed here only if still open. The result
  // is dropped because the outcome of the import is what gets reported.
  if (!src->closed()) (void)src->Close();
  if (!o.json) printer.Finish();

  // Two kinds of failure are told apart by the reason. With a reason, the import is reported as a
  // plain error and no report is printed. Without one, the counts gathered so far are still worth
  // showing, so the report comes first and the error text after it.
  if (imported.error && !imported.error->reason.empty()) {
    const auto& e = *imported.error;
    // A coded cause carries more detail than the reason, for example "in_use", so TargetFailure
    // picks the more exact advice. A target failure without a code keeps its own text.
    if (e.reason == "target_unavailable" && e.cause.FindCoded() != nullptr) return TargetFailure(o.json, e.cause);
    MigrationFailure(o.json, o.err, e.reason, e.Text(), "kivo migrate");
    return 1;
  }
  MigrationReport r = ToMigrationReport(imported.report);
  auto print_report = [&] {
    if (o.json) {
      Write(o.out, MigrationReportJson(r) + "\n");
    } else {
      std::string prefix;
      // Commands suggested in the summary must reach the same profile: a profile named "work"
      // gives the prefix " -p work", while the default profile needs none.
      if (std::string p = localpaths::ExplicitProfile(); !p.empty() && p != "default") prefix = " -p " + p;
      Write(o.out, MigrationSummary(r, o.dry_run, IsTerminalFd(::fileno(o.out)), prefix));
    }
  };
  print_report();
  if (imported.error) {
    // In JSON mode the report is already on the output stream as the one JSON document, so the
    // error goes to the error stream as a plain line.
    if (o.json) {
      Write(o.err, (ctx.Err() ? ctx.Err()->Text() : std::string("v1 migration failed")) + "\n");
    } else {
      Write(o.err, imported.error->Text() + "\n");
    }
    return 1;
  }
  return MigrationExitCode(r, o.dry_run);
}

// Parses the command's own flags and chooses between initialising without a source and importing.
// Misused arguments return 2, failures of the work itself return 1.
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
  // The global JSON setting is the default, so --json counts whether it stood before or after the
  // command word.
  fs.Bool("json", &json, JsonOutput());
  fs.Bool("passphrase-stdin", &stdin_pass, false);
  if (auto st = fs.Parse(args); !st) {
    if (IsHelpRequest(st.error())) {
      Write(stdout, HelpForCommand("migrate").value_or(""));
      return 0;
    }
    // Parsing stopped at an error, so the json variable may not reflect a flag further along. The
    // raw words are searched instead, to give the error in the format that was asked for.
    bool j = JsonOutput() || HasJsonWord(args);
    for (const auto& a : args) {
      // Words after "--" are positional, so a "--fresh" found there is not a mistaken flag.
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
    // Giving one of these flags is enough to be refused, whatever its value, because it describes
    // an import and this mode performs none.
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
  // The interrupt object lives on this stack frame and owns the context, so it stays in place
  // until the whole import has returned.
  return ExecuteMigration(interrupt.ctx(), o);
}

}  // namespace

// Entry point of the helper program. It applies the global flags first, because the profile must
// be set before a target directory is resolved and the JSON mode before the command's flags take
// their defaults, then accepts the migrate command alone.
int RunMigrateProgram(const std::vector<std::string>& args) {
  // kivo has already checked these arguments as far as its dispatch; they
  // are read again the same way, so both programs agree on the profile and
  // the JSON mode.
  auto g = ExtractGlobalFlags(args);
  if (!g) return Report(args, g.error());
  if (g->profile_given) {
    if (auto st = localpaths::SetProfile(g->profile); !st) return Report(args, UsageError(st.error().Text()));
  }
  SetJsonOutput(g->json);
  std::optional<Classified> cls;
  // An empty command line or one that cannot be classified leaves cls unset, which the next check
  // refuses in the same way as a different command.
  if (!g->rest.empty()) {
    if (auto c = Classify(g->rest[0], Args(g->rest.begin() + 1, g->rest.end()))) cls = std::move(*c);
  }
  if (!cls || cls->leaf.name != "migrate") {
    Write(stderr, Styled(Style::kError, "error:", StderrStyled()) +
                      fmt::format(" {} runs `kivo migrate` only; run it as `kivo migrate`\n", kMigrateHelperName));
    return 2;
  }
  // The command word itself is dropped; RunMigration expects just what follows it.
  return RunMigration(Args(g->rest.begin() + 1, g->rest.end()));
}

}  // namespace kivo::cli
