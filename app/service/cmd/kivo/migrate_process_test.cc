// kivo migrate as a program, on earlier-version profiles written by the
// test: a dry run, the passphrase on standard input, a partial import
// exiting 3 and a rerun importing nothing twice; the import of kivo init on
// a terminal; the libraries that only the migration program links, and
// those kivo loads at start-up at all.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/run_process_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/v1migration/profile_writer_for_tests.h"

namespace kivo::cli {
namespace {

namespace fs = std::filesystem;
using namespace v1migration::testing;
using cli::testing::ProcessResult;
using cli::testing::RunProgram;

class MigrateProgram : public ::testing::Test {
 protected:
  MigrateProgram() : source_(dir_.path() + "/data/app.kivoria.desktop"), profile_(dir_.path() + "/profile") {
    spec_.Write(source_);
    OldDatabase db(spec_, source_);
    db.Tag("t1", "work");
    for (int i = 0; i < 30; ++i) {
      std::string id = fmt::format("e{}", 100 + i);
      db.Entry(id, 1'700'000'000'000 + i);
      db.Inline(id, "r1", "text/plain", B(fmt::format("clip number {}", i)));
      if (i % 3 == 0) db.Assign(id, {"t1"});
    }
  }
  ProcessResult Kivo(std::vector<std::string> args, const std::string& input = "") {
    std::map<std::string, std::string> env = {{"KIVO_HOME", profile_},
                                              {"KIVO_SOCK", ""},
                                              {"KIVO_PROFILE", ""},
                                              {"KV_PROFILE", ""},
                                              {"XDG_CONFIG_HOME", dir_.path() + "/config"},
                                              {"XDG_DATA_HOME", dir_.path() + "/data"},
                                              {"HOME", dir_.path()},
                                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-test-bus"}};
    return RunProgram(KIVO_CLI_BINARY, args, env, input);
  }
  void AddUnusableEntry() {
    OldDatabase db(spec_, source_, true, true, /*create_tables=*/false);
    db.Entry("zz", 1'800'000'000'000);
    db.Inline("zz", "r1", "application/x-unknown", B("?"));
  }
  static std::vector<nlohmann::json> Lines(const std::string& out) {
    std::vector<nlohmann::json> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) v.push_back(nlohmann::json::parse(line));
    return v;
  }
  nlohmann::json State() {
    std::ifstream in(profile_ + "/cli-migration.json");
    return nlohmann::json::parse(in);
  }

  fsutil::testing::TestDir dir_;
  ProfileSpec spec_;
  std::string source_, profile_;
};

TEST_F(MigrateProgram, DryRunReadsTheSourceAndWritesNothing) {
  auto r = Kivo({"migrate", "--dry-run", "--passphrase-stdin"}, spec_.passphrase + "\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Dry run ready (target not modified)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("total 30 · recoverable 30 · failed 0 · missing parts 0"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(profile_ + "/cli-migration.json"));
  EXPECT_FALSE(fs::exists(profile_ + "/kivo.db"));
}

TEST_F(MigrateProgram, ImportsWithThePassphraseOnStdinAndASecondRunImportsNothingTwice) {
  auto r = Kivo({"migrate", "--passphrase-stdin", "--json"}, spec_.passphrase + "\n");
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  const auto& report = lines.back();
  EXPECT_EQ(report["status"], "complete");
  EXPECT_EQ(report["imported"], 30);
  EXPECT_EQ(report["verified"], 30);
  EXPECT_EQ(report["tags"], 1);
  // Progress lines at 1, 25 and 30 of each stage.
  std::vector<std::pair<std::string, int>> progress;
  for (size_t i = 0; i + 1 < lines.size(); ++i) progress.emplace_back(lines[i]["stage"], lines[i]["processed"]);
  EXPECT_EQ(progress, (std::vector<std::pair<std::string, int>>{
                          {"import", 1}, {"import", 25}, {"import", 30}, {"verify", 1}, {"verify", 25}, {"verify", 30}}));
  auto st = State();
  EXPECT_EQ(st["status"], "complete");
  EXPECT_EQ(st["outcome"], "imported");

  auto again = Kivo({"migrate", "--passphrase-stdin", "--json"}, spec_.passphrase + "\n");
  ASSERT_EQ(again.code, 0) << again.err;
  auto second = Lines(again.out).back();
  EXPECT_EQ(second["imported"], 0);
  EXPECT_EQ(second["skipped"], 30);
  EXPECT_EQ(second["status"], "complete");
}

TEST_F(MigrateProgram, PartialImportExitsThreeAndStaysPending) {
  AddUnusableEntry();
  auto r = Kivo({"migrate", "--passphrase-stdin"}, spec_.passphrase + "\n");
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.out.find("Migration partially completed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kivo migrate            Rerun to resume or repair remaining items"), std::string::npos);
  EXPECT_NE(r.err.find("Importing 31/31"), std::string::npos) << r.err;
  auto st = State();
  EXPECT_EQ(st["status"], "pending");
  EXPECT_EQ(st["source"], source_);
  // A rerun finds the recorded source and imports nothing twice.
  auto again = Kivo({"migrate", "--passphrase-stdin", "--json"}, spec_.passphrase + "\n");
  EXPECT_EQ(again.code, 3);
  auto report = Lines(again.out).back();
  EXPECT_EQ(report["imported"], 0);
  EXPECT_EQ(report["skipped"], 30);
  EXPECT_EQ(report["failed"], 1);
}

TEST_F(MigrateProgram, WrongPassphraseOrNoTerminalIsRefused) {
  auto wrong = Kivo({"migrate", "--passphrase-stdin", "--json"}, "not it\n");
  EXPECT_EQ(wrong.code, 1);
  auto j = nlohmann::json::parse(wrong.err);
  EXPECT_EQ(j["reason"], "unlock_failed");
  EXPECT_EQ(j["error"], "v1 migration: credentials unavailable or incorrect; supply the old passphrase");

  // Without a passphrase the keyring is asked; with no terminal to prompt on
  // the command tells how to go on.
  auto none = Kivo({"migrate", "--json"});
  EXPECT_EQ(none.code, 1);
  auto k = nlohmann::json::parse(none.err);
  EXPECT_EQ(k["reason"], "unlock_failed");
  EXPECT_EQ(k["next_command"], "kivo migrate --passphrase-stdin");
  // No keyring on the test's (absent) session bus.
  EXPECT_EQ(k["error"], "v1 migration: Linux Secret Service is unavailable; start a session keyring or use the old "
                        "passphrase; supply the old passphrase; run interactively in a terminal or pass "
                        "--passphrase-stdin");
  EXPECT_FALSE(fs::exists(profile_ + "/cli-migration.json"));
}

// Reads from the terminal's master side until `want` has arrived (or the
// child has gone quiet for 30 s); true when it arrived.
// Reads until `want` appears in `seen` at or after `from`.
bool ReadUntil(int fd, std::string& seen, std::string_view want, size_t from = 0) {
  char buf[4096];
  while (seen.find(want, from) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, size_t(n));
  }
  return seen.find(want, from) != std::string::npos;
}

TEST_F(MigrateProgram, PromptsOnATerminalThreeTimesWithoutEchoAndRestoresTheTerminal) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("KIVO_HOME", profile_.c_str(), 1);
    ::setenv("KIVO_SOCK", "", 1);
    ::setenv("KIVO_PROFILE", "", 1);
    ::setenv("KV_PROFILE", "", 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() + "/data").c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-test-bus", 1);
    ::execl(KIVO_CLI_BINARY, "kivo", "migrate", nullptr);
    ::_exit(127);
  }
  std::string out;
  ASSERT_TRUE(ReadUntil(master, out, "Old Kivo passphrase: ")) << out;
  // Echo is off while the prompt waits.
  termios t{};
  ASSERT_EQ(::tcgetattr(master, &t), 0);
  EXPECT_EQ(t.c_lflag & ECHO, 0u);
  ASSERT_EQ(::write(master, "first wrong\n", 12), 12);
  ASSERT_TRUE(ReadUntil(master, out, "Incorrect passphrase. 2 attempt(s) remaining.")) << out;
  // Each answer waits for its prompt: switching echo off drops what was
  // typed before it, as password prompts do.
  size_t at = out.find("Incorrect passphrase.");
  ASSERT_TRUE(ReadUntil(master, out, "Old Kivo passphrase: ", at)) << out;
  ASSERT_EQ(::write(master, "\n", 1), 1);
  ASSERT_TRUE(ReadUntil(master, out, "Passphrase cannot be empty.")) << out;
  ASSERT_TRUE(ReadUntil(master, out, "1 attempt(s) remaining.")) << out;
  at = out.find("1 attempt(s) remaining.");
  ASSERT_TRUE(ReadUntil(master, out, "Old Kivo passphrase: ", at)) << out;
  const std::string right = spec_.passphrase + "\n";
  ASSERT_EQ(::write(master, right.data(), right.size()), ssize_t(right.size()));
  EXPECT_TRUE(ReadUntil(master, out, "Migration complete")) << out;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("Migration complete"), std::string::npos) << out;
  EXPECT_EQ(out.find("first wrong"), std::string::npos) << "the passphrase is never echoed";
  EXPECT_EQ(out.find(spec_.passphrase), std::string::npos);
  ASSERT_EQ(::tcgetattr(master, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u) << "echo is back on after the command";
  ::close(master);
}

// kivo init on a terminal with earlier data: choosing the import hands it
// to the migration program on the same terminal, and init finishes the
// profile (config.toml with the name) once the import has succeeded.
TEST_F(MigrateProgram, InitOnATerminalImportsThroughTheMigrationProgram) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("KIVO_HOME", profile_.c_str(), 1);
    ::setenv("KIVO_SOCK", "", 1);
    ::setenv("KIVO_PROFILE", "", 1);
    ::setenv("KV_PROFILE", "", 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path() + "/data").c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-test-bus", 1);
    ::execl(KIVO_CLI_BINARY, "kivo", "init", "--name", "Desk", nullptr);
    ::_exit(127);
  }
  std::string out;
  ASSERT_TRUE(ReadUntil(master, out, "Select [1/2] (default 1, q to cancel): ")) << out;
  ASSERT_EQ(::write(master, "1\n", 2), 2);
  ASSERT_TRUE(ReadUntil(master, out, "Old Kivo passphrase: ")) << out;
  const std::string right = spec_.passphrase + "\n";
  ASSERT_EQ(::write(master, right.data(), right.size()), ssize_t(right.size()));
  EXPECT_TRUE(ReadUntil(master, out, "Migration complete")) << out;
  ReadUntil(master, out, "(read to the end)");  // returns once kivo has exited
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  ::close(master);
  auto st = State();
  EXPECT_EQ(st["status"], "complete");
  EXPECT_EQ(st["outcome"], "imported");
  std::ifstream config(profile_ + "/config.toml");
  std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("device_name = 'Desk'"), std::string::npos) << text;
}

// The shared libraries a program names (readelf's NEEDED entries).
std::set<std::string> Needed(const std::string& program) {
  auto r = RunProgram("/usr/bin/readelf", {"-d", "--wide", program}, {});
  EXPECT_EQ(r.code, 0) << r.err;
  std::set<std::string> libs;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    auto open = line.find('['), close = line.rfind(']');
    if (open != std::string::npos && close > open) libs.insert(line.substr(open + 1, close - open - 1));
  }
  return libs;
}

bool Links(const std::set<std::string>& needed, const std::string& stem) {
  return std::any_of(needed.begin(), needed.end(), [&](const std::string& l) { return l.starts_with(stem + ".so"); });
}

// Every kivo command pays at start-up for each library kivo links; those
// that only the import needs belong to the migration program alone.
TEST(MigrationProgram, KivoLinksNoneOfTheImportsLibraries) {
  const auto kivo = Needed(KIVO_CLI_BINARY);
  ASSERT_FALSE(kivo.empty());
  // (RE2 stays, linked in: kivo checks config.toml's custom patterns with it.)
  for (const char* lib : {"libZXing", "libtiff", "libwebp", "libjpeg", "libgif", "libzip", "libgumbo", "libdbus-1",
                          "libnghttp2", "libargon2"}) {
    EXPECT_FALSE(Links(kivo, lib)) << lib;
  }
  // The names match what the import does link.
  const auto helper = Needed(KIVO_MIGRATE_BINARY);
  EXPECT_TRUE(Links(helper, "libargon2"));
  EXPECT_TRUE(Links(helper, "libdbus-1"));
}

// Every shared library the loader maps for a program, its libraries' own
// included (ldd's list), by file name.
std::set<std::string> Loaded(const std::string& program) {
  auto r = RunProgram("/usr/bin/ldd", {program}, {});
  EXPECT_EQ(r.code, 0) << r.err;
  std::set<std::string> libs;
  std::istringstream in(r.out);
  for (std::string name; in >> name;) {
    std::string rest;
    std::getline(in, rest);
    libs.insert(name.substr(name.rfind('/') + 1));
  }
  return libs;
}

// Each library mapped at start costs every command, `kivo --version`
// included. What only a few commands use is opened when first needed (the
// QR code of a pairing, HTTP) and the rest is linked into kivo from the
// system's archives, so that nothing but the C library is left to load.
TEST(StartUp, KivoLoadsNoLibraryThatOnlySomeCommandsUse) {
  const auto kivo = Loaded(KIVO_CLI_BINARY);
  ASSERT_TRUE(Links(kivo, "libc")) << "ldd listed nothing recognisable";
  for (const char* lib : {"libqrencode", "libcurl", "libcurl-gnutls", "libfmt"}) {
    EXPECT_FALSE(Links(kivo, lib)) << lib;
  }
#ifdef KIVO_CLI_STATIC_DEPS
  // libre2 would bring the shared C++ runtime back beside the one linked in.
  for (const char* lib : {"libre2", "libpng16", "libz", "libzstd", "libsqlite3", "libssl", "libcrypto", "libsodium",
                          "libicuuc", "libicui18n"}) {
    EXPECT_FALSE(Links(kivo, lib)) << lib;
  }
#endif
}

}  // namespace
}  // namespace kivo::cli
