// The installed tree, tested where it was installed: scripts/install-check.sh
// installs a build into a scratch directory and runs this program with
// KIVO_INSTALLED_PREFIX naming where the installed tree is seen (its real
// prefix inside a mount namespace of its own when the machine allows one,
// else the scratch directory) and that prefix's bin first on PATH, no build
// tree on it. Every program these tests start is the installed one.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

// The harnesses below default to the build's programs; every use here
// names the installed one instead.
#define KIVOD_PATH ""
#define KIVO_DESKTOP_PATH ""

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/releaseinfo/releaseinfo.h"
// Last: Xlib's macros.
#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

namespace kivo::dist {
namespace {

namespace fs = std::filesystem;
using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;
using kivod::testing::Call;
using kivod::testing::Kivod;
using kivod::testing::WaitForFile;
using desktop::processtest::RoleLogs;
using desktop::processtest::Slurp;

std::string Prefix() {
  const char* p = std::getenv("KIVO_INSTALLED_PREFIX");
  return p != nullptr ? p : "";
}
std::string Bin(const std::string& program) { return Prefix() + "/" + KIVO_BINDIR + "/" + program; }
std::string Data(const std::string& rel) { return Prefix() + "/" + KIVO_DATADIR + "/" + rel; }

struct Ran {
  int code = -1;
  std::string out, err;
};

// An installed program run to its end on `home` (its HOME and XDG
// directories; the harness starts it with nothing else of the caller's
// KIVO_ or XDG_ variables).
Ran RunInstalled(const TestDir& home, const std::string& program, const std::vector<std::string>& args,
                 std::map<std::string, std::string> env = {}) {
  Kivod k(home, args, std::move(env), false, Bin(program));
  const int code = k.Wait().value_or(-1);
  return {code, k.Stdout(), k.Stderr()};
}

std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string out;
  char buf[8192];
  int n = 0;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Prefix().empty()) << "run through scripts/install-check.sh, which installs the tree first";
    ASSERT_TRUE(fs::is_directory(Prefix() + "/" + KIVO_BINDIR)) << Prefix();
  }
  TestDir home_;
};

// What is installed, file for file: the three programs, kivo's helper and
// the data files; nothing of the tests, benchmarks, fuzzers or the kit
// gallery, and no link into a build tree.
TEST_F(Installed, TheTreeHoldsTheProgramsAndTheirFilesOnly) {
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(Prefix())) {
    if (!e.is_directory() || e.is_symlink()) found.insert(e.path().lexically_relative(Prefix()).string());
  }
  const std::string bin = KIVO_BINDIR, data = KIVO_DATADIR;
  std::set<std::string> want = {
      bin + "/kivo",
      bin + "/kivod",
      bin + "/kivo-desktop",
      std::string(KIVO_LIBEXECDIR) + "/kivo/kivo-migrate",
      data + "/applications/app.kivoria.desktop.desktop",
      data + "/icons/hicolor/scalable/apps/app.kivoria.desktop.svg",
      std::string(KIVO_MANDIR) + "/man1/kivo.1.gz",
      std::string(KIVO_MANDIR) + "/man1/kivod.1.gz",
      std::string(KIVO_MANDIR) + "/man1/kivo-desktop.1.gz",
      data + "/bash-completion/completions/kivo",
      data + "/bash-completion/completions/kivlet",
      data + "/" + KIVO_ZSH_COMPLETIONS + "/_kivo",
      data + "/fish/vendor_completions.d/kivo.fish",
      data + "/doc/kivo/copyright",
      data + "/doc/kivo/changelog.gz",
  };
  for (int side : {16, 32, 48, 64, 128, 256, 512}) {
    want.insert(fmt::format("{}/icons/hicolor/{}x{}/apps/app.kivoria.desktop.png", data, side, side));
  }
  EXPECT_EQ(found, want);
  for (const std::string& p : {bin + "/kivo", bin + "/kivod", bin + "/kivo-desktop",
                               std::string(KIVO_LIBEXECDIR) + "/kivo/kivo-migrate"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((Prefix() + "/" + p).c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p << " is a program of its own, not a link";
    EXPECT_EQ(st.st_mode & 0777, 0755) << p;
  }
  EXPECT_EQ(fs::read_symlink(Data("bash-completion/completions/kivlet")), "kivo");
}

TEST_F(Installed, EachProgramPrintsTheBuildsVersion) {
  const auto& r = releaseinfo::Current();
  for (const char* program : {"kivo", "kivod", "kivo-desktop"}) {
    SCOPED_TRACE(program);
    const Ran v = RunInstalled(home_, program, {"--version"});
    EXPECT_EQ(v.code, 0) << v.err;
    EXPECT_EQ(v.out, fmt::format("{} {} ({})\n", program, r.version, r.build_number));
    EXPECT_EQ(v.err, "");
  }
}

// kivo init, the installed kivod on that profile answering its local API,
// kivo status reading it, and the service's orderly end.
TEST_F(Installed, TheServiceRunsOnAProfileAndKivoTalksToIt) {
  const Ran init = RunInstalled(home_, "kivo", {"init", "--json"});
  ASSERT_EQ(init.code, 0) << init.out << init.err;
  const std::string profile = home_ / ".config/kivo", sock = profile + "/kivo.sock";
  Kivod service(home_, {}, {}, false, Bin("kivod"));
  ASSERT_TRUE(WaitForFile(sock)) << service.Stderr();
  EXPECT_EQ(fs::canonical("/proc/" + std::to_string(service.pid()) + "/exe"), fs::canonical(Bin("kivod")));
  const auto status = Call(sock, "GET", "/v1/status");
  ASSERT_EQ(status.status, 200) << status.raw;
  ASSERT_TRUE(status.body.is_object()) << status.raw;

  // What kivo status shows, line for line, from what the service said of
  // itself; only the uptime is the clock's.
  const Ran json = RunInstalled(home_, "kivo", {"--json", "status"});
  EXPECT_EQ(json.code, 0) << json.err;
  auto j = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << json.out;
  EXPECT_EQ(j.value("directory", ""), profile);
  EXPECT_EQ(j["daemon"].value("pid", 0), service.pid()) << json.out;
  EXPECT_EQ(j.value("id", ""), status.body.value("id", "-")) << json.out;
  const Ran text = RunInstalled(home_, "kivo", {"status"});
  EXPECT_EQ(text.code, 0) << text.err;
  const size_t up = text.out.find(", up "), up_end = text.out.find(")\n", up);
  ASSERT_NE(up_end, std::string::npos) << text.out;
  EXPECT_EQ(text.out,
            fmt::format("profile   default ({})\ndaemon    running (standalone, pid {}, up {})\ndevice    {} ({})\n"
                        "clipboard {}\n\nno paired devices (run `kivo device add <address>` with the other "
                        "device's `kivo device addr`)\n",
                        profile, service.pid(), text.out.substr(up + 5, up_end - up - 5),
                        status.body.value("name", ""), status.body.value("id", ""),
                        j["clipboard"].value("summary", "")));

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0) << service.Stderr();
  EXPECT_FALSE(fs::exists(sock));
}

// kivo hands `kivo migrate` to the helper installed with it, which looks
// for the earlier version's data (there is none) and says so; kivo alone
// would report that it cannot start the migration program.
TEST_F(Installed, KivoFindsItsMigrationHelper) {
  const Ran m = RunInstalled(home_, "kivo", {"--json", "migrate", "--dry-run"});
  EXPECT_EQ(m.code, 1);
  EXPECT_EQ(m.out, "");
  EXPECT_EQ(m.err,
            "{\"error\":\"No valid Kivo v1 data found. Run 'kivo init' to initialize without v1 data, or use 'kivo "
            "migrate --source DIR' to specify a v1 directory.\",\"next_command\":\"kivo init\",\"reason\":\"source_"
            "invalid\"}\n");
}

// The login start that `kivo service enable` registers runs the installed
// kivod (a stand-in systemctl first on PATH keeps the user's own service
// manager out of it).
TEST_F(Installed, TheLoginUnitStartsTheInstalledService) {
  ASSERT_EQ(RunInstalled(home_, "kivo", {"init"}).code, 0);
  const std::string fake = home_ / "fake";
  fs::create_directories(home_ / "fakebin");
  fs::create_directories(fake);
  WriteFile(home_ / "fakebin/systemctl", R"(#!/bin/sh
d="$FAKE_SYSTEMCTL_DIR"
case "$*" in
  *"show --property=Version --value"*) echo 252; exit 0;;
  *" enable "*) echo enabled > "$d/state"; exit 0;;
  *" disable "*) echo disabled > "$d/state"; exit 0;;
  *"is-enabled "*) s=$(cat "$d/state" 2>/dev/null || echo not-found); echo "$s"; [ "$s" = enabled ]; exit;;
esac
exit 2
)");
  ::chmod((home_ / "fakebin/systemctl").c_str(), 0755);
  const std::string path = home_ / "fakebin:" + std::getenv("PATH");
  const Ran enable =
      RunInstalled(home_, "kivo", {"--json", "service", "enable"}, {{"PATH", path}, {"FAKE_SYSTEMCTL_DIR", fake}});
  ASSERT_EQ(enable.code, 0) << enable.out << enable.err;
  auto j = nlohmann::json::parse(enable.out, nullptr, false);
  EXPECT_EQ(j.value("target", ""), Bin("kivod")) << enable.out;
  std::vector<std::string> units;
  for (const auto& e : fs::directory_iterator(home_ / ".config/systemd/user")) units.push_back(e.path().string());
  ASSERT_EQ(units.size(), 1u);
  EXPECT_NE(ReadFile(units[0]).find("\nExecStart=\":" + Bin("kivod") + "\" --login \"" +
                                    fs::canonical(home_ / ".config/kivo").string() + "\"\n"),
            std::string::npos)
      << ReadFile(units[0]);
}

TEST_F(Installed, TheDesktopEntryIsValidAndNamesInstalledFiles) {
  const std::string entry = Data("applications/app.kivoria.desktop.desktop");
  const desktop::processtest::Outcome v = desktop::processtest::RunChild(
      "/usr/bin/desktop-file-validate", {entry}, {}, home_ / "validate.out", home_ / "validate.err");
  EXPECT_EQ(v.code, 0) << v.out << v.err;
  EXPECT_EQ(v.out + v.err, "");
  const std::string text = ReadFile(entry);
  EXPECT_NE(text.find("\nExec=kivo-desktop\n"), std::string::npos) << text;
  EXPECT_EQ(::access(Bin("kivo-desktop").c_str(), X_OK), 0);
  EXPECT_NE(text.find("\nIcon=app.kivoria.desktop\n"), std::string::npos) << text;
}

// The pages are roff made from the installed programs' help: kivo's holds
// each command the installed kivo lists.
TEST_F(Installed, TheManualPagesHoldTheProgramsHelp) {
  const std::string man = Prefix() + "/" + KIVO_MANDIR + "/man1/";
  for (const char* page : {"kivo", "kivod", "kivo-desktop"}) {
    std::string upper = page;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_TRUE(Gunzip(man + page + ".1.gz").starts_with(".TH " + upper + " 1 ")) << page;
  }
  const std::string kivo = Gunzip(man + "kivo.1.gz");
  const Ran help = RunInstalled(home_, "kivo", {"help"});
  ASSERT_EQ(help.code, 0);
  for (const char* command : {"init", "status", "daemon", "send", "history", "pair", "config", "completion"}) {
    const size_t listed = help.out.find(std::string("\n  ") + command);
    ASSERT_NE(listed, std::string::npos) << command;
    ASSERT_TRUE(std::string(", ").find(help.out[listed + 3 + std::strlen(command)]) != std::string::npos) << command;
    EXPECT_NE(kivo.find(std::string("\n.SS ") + command + "\n.nf\n"), std::string::npos) << command;
  }
  // kivod's help is its usage line: the page's synopsis is that line, and
  // the page tells what the service does, its environment, signals, files
  // and exit statuses.
  const Ran usage = RunInstalled(home_, "kivod", {"--help"});
  EXPECT_EQ(usage.code, 2);
  ASSERT_TRUE(usage.err.starts_with("usage: kivod [")) << usage.err;
  const std::string kivod = Gunzip(man + "kivod.1.gz");
  EXPECT_NE(kivod.find(".SH SYNOPSIS\n.B kivod\n["), std::string::npos) << kivod;
  for (const char* heading : {"DESCRIPTION", "OPTIONS", "ENVIRONMENT", "SIGNALS", "FILES", "EXIT STATUS"}) {
    EXPECT_NE(kivod.find(std::string("\n.SH ") + heading + "\n"), std::string::npos) << heading;
  }
  EXPECT_NE(Gunzip(man + "kivo-desktop.1.gz").find("\\-\\-version"), std::string::npos);
}

// bash loads the installed file for kivo, and for kivlet through its link.
TEST_F(Installed, BashCompletesKivoAndKivlet) {
  const std::string dir = Data("bash-completion/completions/");
  const desktop::processtest::Outcome o = desktop::processtest::RunChild(
      "/bin/bash",
      {"--norc", "-c",
       "source " + dir + "kivo && complete -p kivo kivlet && source " + dir + "kivlet && complete -p kivlet"},
      {}, home_ / "bash.out", home_ / "bash.err");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "complete -F _kivo kivo\ncomplete -F _kivo kivlet\ncomplete -F _kivo kivlet\n");
}

// A shell run to its end on the test's home, under a time limit (a shell
// that waits for input it never gets fails instead of hanging the test).
desktop::processtest::Outcome RunShell(const TestDir& home, const std::string& shell,
                                       const std::vector<std::string>& args,
                                       std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv = {"60", shell};
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace("HOME", home.path());
  env.emplace("XDG_CONFIG_HOME", home / "config");
  env.emplace("XDG_DATA_HOME", home / "share");
  env.emplace("TERM", "dumb");
  return desktop::processtest::RunChild(
      "/usr/bin/timeout", argv,
      [&env](desktop::processtest::ChildSetup& child) {
        for (const auto& [k, v] : env) child.Set(k, v);
      },
      home / (fs::path(shell).filename().string() + ".out"), home / (fs::path(shell).filename().string() + ".err"));
}

// Seen where it was installed, the tree is in the shells' own search paths;
// from a scratch directory they are told where it is.
bool AtItsOwnPrefix() { return Prefix() == KIVO_INSTALL_PREFIX; }

// zsh on its own terminal (zsh/zpty), completion started as a user starts
// it: compinit finds the installed _kivo by its #compdef line, and each line
// given is typed with a TAB, then a key whose widget prints what the line
// became between << and >> and clears it. The first TAB is the one that
// autoloads the file, which must complete too.
constexpr const char* kZshTyping = R"(zmodload zsh/zpty || exit 3
dir=$1; shift
zpty z zsh -f -i
zpty -w z "PS1=''; ${dir:+fpath=(${(q)dir} \$fpath);} autoload -Uz compinit && compinit -u -D"
zpty -w z 'kivo-shown() { print -r -- "<""<$BUFFER>"">"; BUFFER=; }; zle -N kivo-shown; bindkey "^X" kivo-shown'
for line in "$@"; do
  zpty -w -n z "$line"$'\t\x18'
  zpty -r -m z out '*<<*>>*' || exit 4
  out=${out##*<<}
  print -r -- "${out%%>>*}"
done
zpty -d z
)";

// Each line as the shell completes it: a command, then a command's own word.
TEST_F(Installed, ZshCompletesKivoFromTheInstalledFile) {
  if (::access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "no zsh on this machine (scripts/setup.sh installs it)";
  WriteFile(home_ / "typing.zsh", kZshTyping);
  const std::string dir = AtItsOwnPrefix() ? "" : Data(KIVO_ZSH_COMPLETIONS);
  const auto o = RunShell(home_, "/usr/bin/zsh",
                          {"-f", home_ / "typing.zsh", dir, "kivo da", "kivo service en", "kivo completion fi"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "kivo daemon \nkivo service enable \nkivo completion fish \n") << o.err;
}

// fish loads a command's completions from vendor_completions.d under each
// of XDG_DATA_DIRS (which desktop sessions set; fish's own default holds
// only its own directory) once the command is on PATH, as the installed
// kivo is.
TEST_F(Installed, FishCompletesKivoFromTheInstalledFile) {
  if (::access("/usr/bin/fish", X_OK) != 0) GTEST_SKIP() << "no fish on this machine (scripts/setup.sh installs it)";
  const auto o = RunShell(home_, "/usr/bin/fish",
                          {"-c", "complete -C 'kivo da'; complete -C 'kivo service en'; complete -C 'kivo completion fi'"},
                          {{"XDG_DATA_DIRS", Data("") + ":/usr/share"}});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "daemon\tManage the background service\nenable\nfish\n") << o.err;
}

// The installed desktop program starts the installed service beside it,
// writes a login entry that starts the installed program, and decides who
// updates it by where it was installed: under /usr/ a system package
// manager does.
class InstalledDesktop : public desktop::processtest::LauncherProcessTest {
 protected:
  void SetUp() override {
    LauncherProcessTest::SetUp();
    ASSERT_FALSE(Prefix().empty()) << "run through scripts/install-check.sh, which installs the tree first";
    program_ = Bin("kivo-desktop");
  }
  nlohmann::json HelperStatus() {
    std::string out;
    Run({"--command", "status", "--role", "helper"}, &out);
    return nlohmann::json::parse(out, nullptr, false);
  }
};

TEST_F(InstalledDesktop, StartsTheInstalledServiceLoginEntryAndNamesItsUpdateOwner) {
  if (!StartDisplay("1024x768x24", false)) GTEST_SKIP() << "no Xvfb on this machine";
  env_.push_back({"KIVO_DESKTOP_PROFILE_KIND", "default"});
  WriteFile(profile_ + "/config.toml", "[desktop]\nlaunch_at_login = true\n");
  ASSERT_EQ(Run({"--background"}), 0) << Slurp(dir_.path() + "/err");
  ASSERT_TRUE(Ready()) << RoleLogs(profile_);
  EXPECT_EQ(fs::canonical("/proc/" + std::to_string(service_pid_) + "/exe"), fs::canonical(Bin("kivod")));

  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        auto j = HelperStatus();
        return j.is_object() && j["login_enabled"] == true && j["login_error"] == "";
      },
      std::chrono::seconds(60)))
      << HelperStatus().dump();
  const std::string entry = Slurp(home_ + "/config/autostart/kivo-desktop.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + fs::canonical(Bin("kivo-desktop")).string() + "\" --opened-at-login\n"),
            std::string::npos)
      << entry;

  std::string owner;
  EXPECT_EQ(Run({"--command", "update-owner", "--role", "helper"}, &owner), 0) << Slurp(dir_.path() + "/err");
  const bool under_usr = fs::canonical(Bin("kivo-desktop")).string().starts_with("/usr/");
  EXPECT_EQ(owner, under_usr ? "\"system package manager\"\n" : "\"direct\"\n") << Bin("kivo-desktop");
  if (!under_usr) std::fprintf(stderr, "the tree is not seen under /usr/ here: its owner is \"direct\"\n");

  std::string probe;
  Run({"--command", "probe", "--role", "helper"}, &probe);
  const pid_t helper = nlohmann::json::parse(probe, nullptr, false).value("pid", 0);
  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] { return !desktop::processtest::Running(service_pid_) && (helper <= 0 || !desktop::processtest::Running(helper)); },
      std::chrono::seconds(60)));
}

}  // namespace
}  // namespace kivo::dist
