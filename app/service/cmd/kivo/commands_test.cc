// init, migrate, cloud, service, dev logs and api token run as processes
// (no service involved), plus the small readers they rely on.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/commands.h"
#include "app/service/cmd/kivo/daemon_log.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/prompt.h"
#include "app/service/cmd/kivo/run_process_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::RunProgram;

// Runs the built kivo binary as a child process in a throwaway home and checks exit codes, exact
// messages and the files left behind. The Commands fixture supplies the directories and
// environment, and its helpers plant the v1 data or the completion marker a case starts from. Many
// tests are sequences in which a later run depends on files written by an earlier step, so their
// steps cannot be reordered freely. The log, prompt, secret and file-name tests call their
// functions in process, and the last test drives kivo through a pseudo-terminal because it answers
// a prompt.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// GoogleTest builds a new fixture object for each test, so files do not carry over from one test
// to the next. profile_ is a path that does not exist yet; a test that writes into it directly has
// to create it first.
class Commands : public ::testing::Test {
 protected:
  ProcessResult Kivo(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                     const std::string& input = "") {
    return Program(KIVO_CLI_BINARY, args, std::move(env), input);
  }
  ProcessResult Program(const std::string& program, const std::vector<std::string>& args,
                        std::map<std::string, std::string> env = {}, const std::string& input = "") {
    // emplace leaves an existing key alone, so whatever the test put in env wins over these
    // defaults. That is how a test can pass its own KIVO_HOME or KIVO_SOCK.
    env.emplace("KIVO_HOME", profile_);
    env.emplace("KIVO_SOCK", "");
    env.emplace("KIVO_PROFILE", "");
    env.emplace("KV_PROFILE", "");
    env.emplace("XDG_CONFIG_HOME", dir_.path() + "/config");
    env.emplace("XDG_DATA_HOME", dir_.path() + "/data");
    env.emplace("HOME", dir_.path());
    return RunProgram(program, args, env, input);
  }
  // A vault directory with a key slot file is enough for init to report v1 data. The "{}" content
  // is no usable key slot, which the passphrase test relies on.
  void MakeV1(const std::string& name = "app.kivoria.desktop") {
    fs::create_directories(dir_.path() + "/data/" + name + "/vault");
    std::ofstream(dir_.path() + "/data/" + name + "/vault/keyslot.json") << "{}";
  }
  // Writes the completion marker by hand instead of running init, so the profile counts as
  // initialized but has no config.toml.
  void Initialize() {
    fs::create_directories(profile_);
    std::ofstream(profile_ + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  }
  fsutil::testing::TestDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialized in declaration
  // order.
  std::string profile_ = dir_.path() + "/profile";
};

TEST_F(Commands, InitCreatesOnceAndReportsAlreadyInitialized) {
  // The spaces around the name are part of the case: the config checked below must hold 'Desk'
  // without them.
  auto r = Kivo({"init", "--name", "  Desk  "});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.FirstOutLine(), "✓ Initialized profile \"custom\"");
  EXPECT_NE(r.out.find("\nNext steps:\n  kivo daemon start "), std::string::npos);
  EXPECT_EQ(Slurp(profile_ + "/cli-migration.json"), "{\"status\":\"complete\",\"outcome\":\"no_source\"}\n");
  std::string config = Slurp(profile_ + "/config.toml");
  EXPECT_NE(config.find("device_name = 'Desk'"), std::string::npos);
  EXPECT_EQ(config.find("# "), std::string::npos);  // rewritten from the model

  // The second run succeeds and reports the outcome stored by the first, so scripts can repeat
  // init without treating it as a failure.
  auto again = Kivo({"init", "--json"});
  EXPECT_EQ(again.code, 0);
  auto j = nlohmann::json::parse(again.out);
  EXPECT_EQ(j["already_initialized"], true);
  EXPECT_EQ(j["outcome"], "no_source");
  EXPECT_EQ(j["status"], "complete");
  EXPECT_EQ(Kivo({"init"}).FirstOutLine(), "✓ Profile \"custom\" is already initialized");
}

TEST_F(Commands, InitNextStepsNameTheChosenProfile) {
  // The emptied KIVO_HOME overrides the fixture's default, so -p picks the profile; its directory
  // is then expected under XDG_CONFIG_HOME as kivo-work.
  auto r = Kivo({"-p", "work", "init"}, {{"KIVO_HOME", ""}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  kivo -p work daemon start       Keep syncing in the background\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_.path() + "/config/kivo-work/cli-migration.json"));
  auto d = Kivo({"-p", "default", "init"}, {{"KIVO_HOME", ""}});
  // Two spaces directly before "kivo daemon start" show that the hint for the default profile
  // carries no -p flag.
  EXPECT_NE(d.out.find("  kivo daemon start"), std::string::npos);
}

// kivo migrate runs the migration program installed beside kivo; without
// it the command says what is missing, and that program runs nothing else.
TEST_F(Commands, MigrateNeedsTheMigrationProgramBesideKivo) {
  // The expected message contains this path, so symlinks are resolved first; a temporary directory
  // reached through a link could otherwise give a different spelling.
  const std::string bin = fs::canonical(dir_.path()).string() + "/bin";
  fs::create_directories(bin);
  // Copies kivo alone, which leaves its new directory without a kivo-migrate beside it.
  fs::copy_file(KIVO_CLI_BINARY, bin + "/kivo");
  const std::string missing = "cannot start the migration program " + bin +
                              "/kivo-migrate: No such file or directory; reinstall kivo together with kivo-migrate";
  auto r = Program(bin + "/kivo", {"migrate", "--dry-run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + missing + "\n");
  auto j = Program(bin + "/kivo", {"--json", "migrate"});
  EXPECT_EQ(j.code, 1);
  // Compares the whole object, so an additional key such as next_command would fail the test too.
  EXPECT_EQ(nlohmann::json::parse(j.err), (nlohmann::json{{"error", missing}, {"reason", "migration_failed"}}));
  // Help needs no migration program.
  EXPECT_EQ(Program(bin + "/kivo", {"migrate", "--help"}).out, *HelpForCommand("migrate"));

  // Covers a plain command, no arguments at all and a command behind a global flag; the migration
  // program must turn down all three with the same message.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {}, {"-p", "work", "doctor"}}) {
    auto other = Program(KIVO_MIGRATE_BINARY, args);
    EXPECT_EQ(other.code, 2);
    EXPECT_EQ(other.err, "error: kivo-migrate runs `kivo migrate` only; run it as `kivo migrate`\n");
  }
}

// The argument errors are checked while the home is still empty, so none of them can be mistaken
// for the refusal over v1 data that follows.
TEST_F(Commands, InitUsageAndRefusals) {
  auto extra = Kivo({"init", "foo"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "error: unexpected arguments for `kivo init`\n\n" + *HelpForCommand("init"));
  auto discard = Kivo({"init", "--discard-pending", "--json"});
  EXPECT_EQ(discard.code, 2);
  // --discard-pending is refused without --fresh, and the suggested command adds the missing flag.
  EXPECT_EQ(nlohmann::json::parse(discard.err)["next_command"], "kivo init --fresh --discard-pending");
  EXPECT_EQ(Kivo({"init", "--nope"}).FirstErrLine(), "error: unknown flag --nope; run 'kivo init --help' for usage");

  MakeV1();
  auto present = Kivo({"init"});
  EXPECT_EQ(present.code, 1);
  EXPECT_EQ(present.FirstErrLine(), "error: found existing Kivo v1 data at " + dir_.path() + "/data/app.kivoria.desktop");
  // The JSON form differs from the text form: it gives a reason code and leaves the directory out
  // of the message.
  auto pj = nlohmann::json::parse(Kivo({"init", "--json"}).err);
  EXPECT_EQ(pj["reason"], "source_present");
  EXPECT_EQ(pj["error"],
            "found existing Kivo v1 data; run 'kivo migrate' to import your v1 history or 'kivo init --fresh' to start "
            "fresh without v1");
  // A refused init must not leave a marker, or the next run would take the profile as initialized.
  // The --fresh run then succeeds with the v1 data still in place.
  EXPECT_FALSE(fs::exists(profile_ + "/cli-migration.json"));
  auto fresh = Kivo({"init", "--fresh", "--json"});
  EXPECT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(nlohmann::json::parse(fresh.out)["outcome"], "fresh");
}

TEST_F(Commands, InitRefusesAPendingImportUnlessDiscarded) {
  fs::create_directories(profile_);
  // Plants the state of an import that was started but not finished. Plain init must point back to
  // kivo migrate, and giving up the import takes both flags.
  std::ofstream(profile_ + "/cli-migration.json") << "{\"status\":\"pending\",\"source\":\"/x\"}\n";
  auto r = Kivo({"init", "--json"});
  EXPECT_EQ(r.code, 1);
  auto j = nlohmann::json::parse(r.err);
  EXPECT_EQ(j["reason"], "migration_pending");
  EXPECT_EQ(j["next_command"], "kivo migrate");
  auto d = Kivo({"init", "--fresh", "--discard-pending", "--json"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(nlohmann::json::parse(d.out)["outcome"], "fresh");
}

TEST_F(Commands, InitOnAProfileInUseNamesDaemonStop) {
  fs::create_directories(profile_);
  // The engine's data-directory lock, held as a running service holds it.
  int fd = ::open((profile_ + "/kivo.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open descriptor, so the child's own attempt conflicts with it.
  // LOCK_NB makes the test fail at once instead of hanging if the lock is unexpectedly taken.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  // Must run before the close, which releases the lock.
  auto r = Kivo({"init", "--json"});
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  auto j = nlohmann::json::parse(r.err);
  EXPECT_EQ(j["reason"], "in_use");
  EXPECT_EQ(j["next_command"], "kivo daemon stop");
}

TEST_F(Commands, MigrateArgumentsNeverEchoValues) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"migrate", "extra"}, 2, "error: unexpected positional arguments; run 'kivo migrate --help' for usage\n"},
      {{"migrate", "--fresh=yes"}, 2,
       "error: unknown flag --fresh; to start a fresh profile without v1 data, run 'kivo init --fresh'\n"},
      {{"migrate", "--source"}, 2, "error: flag --source requires an argument; run 'kivo migrate --help' for usage\n"},
      {{"migrate", "--dry-run=s3cret"}, 2, "error: invalid value for --dry-run; run 'kivo migrate --help' for usage\n"},
      {{"migrate", "--initialize-empty", "--dry-run"}, 2, "error: --initialize-empty only accepts --target and --json\n"},
      {{"migrate"}, 1,
       "error: No valid Kivo v1 data found. Run 'kivo init' to initialize without v1 data, or use 'kivo migrate "
       "--source DIR' to specify a v1 directory.\n"},
  };
  // The rows with code 2 fail on their arguments. The last row has valid arguments and gets code 1
  // because this home holds no v1 data. Comparing the full message is what proves that a value
  // such as s3cret is not repeated.
  for (const auto& c : cases) {
    auto r = Kivo(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  auto fresh = nlohmann::json::parse(Kivo({"migrate", "--fresh", "--json"}).err);
  // --fresh is a known mix-up and gets a suggested command; the unknown --bogus below gets none.
  EXPECT_EQ(fresh["next_command"], "kivo init --fresh");
  auto usage = nlohmann::json::parse(Kivo({"migrate", "--bogus", "--json"}).err);
  EXPECT_FALSE(usage.contains("next_command"));
  EXPECT_EQ(Kivo({"migrate", "-h"}).out, *HelpForCommand("migrate"));
}

TEST_F(Commands, MigrateInitializeEmpty) {
  std::string target = dir_.path() + "/target";
  // --target sends the marker to a directory other than profile_.
  auto r = Kivo({"migrate", "--initialize-empty", "--target", target, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The printed object has an "initialization" key that the stored marker, checked next, does not
  // contain.
  EXPECT_EQ(r.out, "{\"initialization\":\"explicit_no_source\",\"outcome\":\"no_source\",\"status\":\"complete\"}\n");
  EXPECT_EQ(Slurp(target + "/cli-migration.json"), "{\"status\":\"complete\",\"outcome\":\"no_source\"}\n");
  // Already complete: nothing is written, the stored outcome is reported.
  std::ofstream(target + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  auto again = Kivo({"migrate", "--initialize-empty", "--target", target});
  EXPECT_EQ(again.out, "Migration initialization complete. No known v1 source exists. This profile is ready.\n");
  MakeV1();
  // Without --target and with v1 data now present, initializing as empty is refused, since that
  // would declare that no source exists.
  auto present = Kivo({"migrate", "--initialize-empty", "--json"});
  EXPECT_EQ(present.code, 1);
  EXPECT_EQ(nlohmann::json::parse(present.err)["reason"], "source_present");
}

TEST_F(Commands, MigrateWithSourceReadsThePassphraseAndRefusesADamagedKeySlot) {
  MakeV1();
  // 5000 characters are over the length limit, which the in-process prompt test pins by refusing
  // 4097. The message must not quote the input.
  auto too_long = Kivo({"migrate", "--passphrase-stdin", "--json"}, {}, std::string(5000, 'x') + "\n");
  EXPECT_EQ(too_long.code, 1);
  EXPECT_EQ(nlohmann::json::parse(too_long.err)["error"], "cannot read old passphrase; migration remains incomplete");
  auto empty = Kivo({"migrate", "--passphrase-stdin"}, {}, "\n");
  EXPECT_EQ(empty.err, "error: old passphrase cannot be empty\n");
  // Getting as far as unlock_failed shows that a line ending in CR LF was accepted as a
  // passphrase; the damaged key slot is what stops the run.
  auto r = Kivo({"migrate", "--passphrase-stdin", "--json"}, {}, "secret\r\n");
  EXPECT_EQ(r.code, 1);
  auto j = nlohmann::json::parse(r.err);
  // The key slot of this source is not an earlier-version key slot.
  EXPECT_EQ(j["reason"], "unlock_failed");
  EXPECT_EQ(j["error"], "v1 migration: unsupported or damaged source format");
  // A failed migration leaves no marker, so the profile does not pass for a completed one.
  EXPECT_FALSE(fs::exists(profile_ + "/cli-migration.json"));
}

TEST_F(Commands, CloudSurface) {
  Initialize();
  auto st = Kivo({"--json", "cloud", "status"});
  EXPECT_EQ(st.code, 0);
  auto j = nlohmann::json::parse(st.out);
  EXPECT_EQ(j["signed_in"], false);
  EXPECT_EQ(j["state"], "signed_out");
  EXPECT_EQ(Kivo({"cloud", "status"}).out, "Not signed in to Kivo Cloud. Run `kivo cloud login` to sign in.\n");
  EXPECT_EQ(Kivo({"cloud", "status", "x"}).err, "error: usage: kivo cloud status [--json]\n");
  EXPECT_EQ(Kivo({"cloud", "login", "--cloud-url"}).err, "error: flag needs an argument: --cloud-url\n");
  EXPECT_EQ(Kivo({"cloud", "login", "--cloud-url"}).code, 2);
  // A cloud reached over plain http off this machine is refused before
  // anything is listened on or shown (the sign-in itself is tested
  // against the fake cloud in cloud_process_test.cc).
  auto login = Kivo({"cloud", "login", "--no-browser", "--cloud-url", "http://cloud.example"});
  EXPECT_EQ(login.code, 1);
  EXPECT_EQ(login.err, "error: cloud URL must use https (or loopback http for local testing)\n");
  // Signing out is expected to print its normal message even though nobody was signed in.
  EXPECT_EQ(Kivo({"cloud", "logout"}).out, "Signed out of Kivo Cloud.\n");
}

TEST_F(Commands, ServiceAndTokenAndLogCommands) {
  Initialize();
  // An overridden socket path is refused before login startup is set up, because startup uses the
  // profile's default socket.
  auto enable = Kivo({"service", "enable"}, {{"KIVO_SOCK", dir_.path() + "/elsewhere.sock"}});
  EXPECT_EQ(enable.code, 1);
  EXPECT_EQ(enable.err, "error: login startup uses the default socket for the profile; unset KIVO_SOCK and try again\n");
  auto extra = Kivo({"service", "enable", "extra"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "error: " + *HelpForCommand("service"));
  // Without the marker, enable must end with code 6, while status still works and reports an
  // unregistered service. Initialize() below puts the marker back for the token and log commands.
  fs::remove(profile_ + "/cli-migration.json");
  EXPECT_EQ(Kivo({"service", "enable"}).code, 6);
  auto status = Kivo({"service", "status", "--json"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out, "{\"registered\":false,\"enabled\":false,\"profile\":\"custom\",\"directory\":\"" + profile_ +
                            "\",\"running\":false}\n");
  Initialize();

  EXPECT_EQ(Kivo({"api", "token", "show", "x"}).code, 2);
  // The token is made on first show, kept, and replaced by an offline
  // rotation (no service runs for this profile).
  auto show = Kivo({"api", "token", "show"});
  ASSERT_EQ(show.code, 0) << show.err;
  std::string token = show.out.substr(0, show.out.size() - 1);
  // 53 bytes are the 52-character token plus its newline; after the 9 characters of "kivo_ext_"
  // that leaves 43 for the rest.
  EXPECT_EQ(show.out.size(), 53u) << show.out;
  EXPECT_TRUE(token.starts_with("kivo_ext_")) << token;
  struct stat tst {};
  ASSERT_EQ(::stat((profile_ + "/external-api.token").c_str(), &tst), 0);
  // The mask drops the file type bits from st_mode. The token file must be readable and writable
  // by its owner and nobody else.
  EXPECT_EQ(tst.st_mode & 0777, 0600u);
  EXPECT_EQ(Kivo({"--json", "api", "token", "show"}).out, "{\"token\":\"" + token + "\"}\n");
  auto rotated = Kivo({"api", "token", "rotate"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_NE(rotated.out, show.out);
  // Showing the token again must return the rotated one, which proves that the rotation was stored
  // and not just printed.
  EXPECT_EQ(Kivo({"api", "token", "show"}).out, rotated.out);

  auto export_usage = Kivo({"dev", "logs", "export", "--output="});
  // An empty --output value ends with code 1 and the usage line, unlike the argument errors above
  // that end with 2.
  EXPECT_EQ(export_usage.code, 1);
  EXPECT_EQ(export_usage.err, "error: usage: kivo dev logs export [--output FILE]\n");
  EXPECT_EQ(Kivo({"dev", "logs", "export", "-help"}).out, "usage: kivo dev logs export [--output FILE]\n");
  // With no service running the archive is written offline.
  fs::create_directories(profile_ + "/logs");
  std::ofstream(profile_ + "/logs/segment-1.jsonl") << "{\"msg\":\"x\"}\n";
  std::string zip = dir_.path() + "/diag.zip";
  auto exported = Kivo({"dev", "logs", "export", "--output", zip});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(exported.out, zip + "\n");
  std::ifstream zin(zip, std::ios::binary);
  std::string magic(4, '\0');
  zin.read(magic.data(), 4);
  // These four bytes open the first entry of a ZIP file, so the check tells a real archive from an
  // empty or plain text file.
  EXPECT_EQ(magic, std::string("PK\x03\x04", 4));
  // The same destination a second time must fail instead of overwriting the earlier archive.
  auto again = Kivo({"dev", "logs", "export", "--output", zip});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "error: archive destination already exists\n");

  auto nolog = Kivo({"daemon", "logs"});
  EXPECT_EQ(nolog.code, 1);
  EXPECT_EQ(nolog.err, "error: no daemon log found at " + profile_ + "/daemon.log (start with `kivo daemon start`)\n");
  // With no daemon.log present, the lines come from cli-daemon.log.
  std::ofstream(profile_ + "/cli-daemon.log") << "a\nb\nc\n";
  EXPECT_EQ(Kivo({"daemon", "logs", "-n", "2"}).out, "b\nc\n");
  std::ofstream(profile_ + "/daemon.log") << "one\ntwo";
  // Both logs exist now and five lines were asked for, yet only the two from daemon.log appear, so
  // that file takes precedence. The unfinished last line gains a newline.
  EXPECT_EQ(Kivo({"daemon", "logs", "--lines=5"}).out, "one\ntwo\n");
}

TEST(DaemonLog, LastLinesAndOverlongLines) {
  fsutil::testing::TestDir d;
  auto run = [&](const std::string& content, size_t n) -> std::pair<bool, std::string> {
    fsutil::testing::WriteFile(d / "log", content);
    std::FILE* in = std::fopen((d / "log").c_str(), "rb");
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    bool ok = PrintLastLines(in, out, n).has_value();
    // The memory stream's buffer and length are final once it is closed, so the copy comes after
    // this. The buffer then belongs to the test, which frees it.
    std::fclose(out);
    std::fclose(in);
    std::string s(buf, len);
    free(buf);
    return {ok, s};
  };
  EXPECT_EQ(run("1\n2\n3\n4\n", 2), std::make_pair(true, std::string("3\n4\n")));
  EXPECT_EQ(run("only", 50), std::make_pair(true, std::string("only\n")));
  // The middle line is 1048577 characters, one more than 1 << 20. The call must fail with nothing
  // printed, not even the short lines around it.
  EXPECT_EQ(run("a\n" + std::string((1 << 20) + 1, 'x') + "\nb\n", 5), std::make_pair(false, std::string()));
}

TEST(Prompt, PassphraseFromAPipeReadsOneLineAndLeavesTheRest) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string input = "pass phrase\r\nnext line\n";
  ASSERT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  auto got = ReadPassphrase(runtime::Context::Background(), p[0], false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "pass phrase");
  char rest[32] = {};
  // The 10 bytes of "next line\n" must still be in the pipe; a reader that buffered ahead would
  // have swallowed them. The CR before the first newline is not part of the passphrase.
  EXPECT_EQ(read(p[0], rest, sizeof rest), 10);
  EXPECT_EQ(std::string(rest), "next line\n");
  // One character over 4096. The write cannot block although nobody is reading yet, because a
  // Linux pipe holds 64 KiB by default.
  std::string big(4097, 'y');
  big += "\n";
  ASSERT_EQ(write(p[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
  auto refused = ReadPassphrase(runtime::Context::Background(), p[0], false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "cannot read old passphrase");
  close(p[1]);
  close(p[0]);
}

TEST(Prompt, CancellationEndsAWaitingRead) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  // Cancelled while the pipe is empty and its write end still open, so a read that ignored the
  // context would block here for good.
  cancel();
  EXPECT_FALSE(ReadLineContext(ctx, p[0]));
  EXPECT_FALSE(ReadPassphrase(ctx, p[0], false));
  ASSERT_EQ(write(p[1], "yes\nmore", 8), 8);
  EXPECT_EQ(ReadLineContext(runtime::Context::Background(), p[0]), "yes\n");
  // "more" has no newline, so the reader can tell that the line is finished only from the end of
  // input, which closing the write end provides.
  close(p[1]);
  // The rest stays for the next prompt: answers piped in for several
  // questions are not lost.
  EXPECT_EQ(ReadLineContext(runtime::Context::Background(), p[0]), "more");
  close(p[0]);
}

TEST(SecretBytes, WipesOnClearAndMove) {
  SecretBytes a("hunter2");
  SecretBytes b = std::move(a);
  // Reading a after the move is intended: the source must end up empty, so the secret does not
  // remain in two places.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "hunter2");
  b.Wipe();
  EXPECT_TRUE(b.empty());
}

TEST(DevLogsExport, DefaultNameIsUtcWithNanoseconds) {
  using namespace std::chrono;
  sys_days day = year{2026} / December / 16;
  auto t = system_clock::time_point(day) + hours(12) + minutes(15) + seconds(30) + milliseconds(500);
  // The 500 ms appear as nine digits, 500000000, and 12 h 15 min 30 s as 121530.
  EXPECT_EQ(DefaultExportName(t), "kivo-diagnostics-20261216T121530.500000000Z.zip");
}

}  // namespace
}  // namespace kivo::cli

#include <pty.h>
#include <sys/wait.h>

namespace kivo::cli {
namespace {

// Runs kivo on a pseudo-terminal (standard input, output and error), types
// `typed`, and returns everything it printed and its exit code.
std::pair<int, std::string> OnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                       const std::string& typed) {
  int master = -1;
  // Returns in both processes, with 0 in the child, whose standard streams are now the terminal
  // side of the pair.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<std::string> argv_s{KIVO_CLI_BINARY};
    // The list has to be complete before the loop below takes pointers into it, since a later
    // insertion could move the strings.
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    // execve wants writable char pointers, hence the copy. The child gets exactly this environment
    // and inherits nothing from the test process.
    std::vector<std::string> env_s = env;
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails. _exit ends the forked copy at once, without running the test
    // program's exit handlers.
    _exit(127);
  }
  // All answers are sent up front; the terminal holds them until kivo reads. It may also echo
  // them, so the collected output can contain the typed text.
  [[maybe_unused]] auto n = write(master, typed.data(), typed.size());
  std::string out;
  char buf[4096];
  // Output is drained before waitpid, because a child blocked on a full terminal buffer would not
  // exit.
  for (;;) {
    ssize_t got = read(master, buf, sizeof buf);
    if (got <= 0) break;  // EIO once the child has exited
    out.append(buf, static_cast<size_t>(got));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  // A child ended by a signal has no exit code and is reported as -1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST_F(Commands, InitOnATerminalAsksAboutV1DataAndGivesUpAfterThreeBadAnswers) {
  MakeV1();
  // OnTerminal does not go through Program, so the fixture's directories have to be spelled out
  // here.
  std::vector<std::string> env{"KIVO_HOME=" + profile_, "XDG_DATA_HOME=" + dir_.path() + "/data",
                               "XDG_CONFIG_HOME=" + dir_.path() + "/config", "HOME=" + dir_.path(), "TERM=dumb"};
  auto [code, out] = OnTerminal({"init"}, env, "x\nmaybe\n7\n");
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("Found existing Kivo v1 data at " + dir_.path() + "/data/app.kivoria.desktop"), std::string::npos);
  EXPECT_NE(out.find("  [1] Import v1 history (recommended)"), std::string::npos);
  size_t nags = 0;
  // Counts the prompts for a valid answer: each match moves the search one character on, and npos
  // ends the loop. "x", "maybe" and "7" must give exactly three, after which init stops with code
  // 1.
  for (size_t at = 0; (at = out.find("Please enter 1, 2, or q.", at)) != std::string::npos; ++at) ++nags;
  EXPECT_EQ(nags, 3u);
  EXPECT_NE(out.find("cancelled"), std::string::npos);
  EXPECT_FALSE(fs::exists(profile_ + "/cli-migration.json"));

  // Runs on the same profile; the cancelled attempt left no marker, so the question is asked again
  // and "2" starts fresh.
  auto [fresh_code, fresh_out] = OnTerminal({"init"}, env, "2\n");
  EXPECT_EQ(fresh_code, 0) << fresh_out;
  EXPECT_EQ(Slurp(profile_ + "/cli-migration.json"), "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n");
}

}  // namespace
}  // namespace kivo::cli
