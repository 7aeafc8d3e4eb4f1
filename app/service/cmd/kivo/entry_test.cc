// The built kivo run as a process: exit codes, first lines, JSON errors on
// standard error, global flags, classification, help and completion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/catalog.h"
#include "app/service/cmd/kivo/help.h"
#include "app/service/cmd/kivo/run_process_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::cli {
namespace {

using testing::ProcessResult;
using testing::RunProgram;

class KivoProcess : public ::testing::Test {
 protected:
  ProcessResult Kivo(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                     const std::string& input = "") {
    env.emplace("KIVO_HOME", home_.path() + "/profile");
    env.emplace("KIVO_SOCK", "");
    env.emplace("KIVO_PROFILE", "");
    env.emplace("XDG_CONFIG_HOME", home_.path() + "/config");
    env.emplace("HOME", home_.path());
    env.emplace("NO_COLOR", "");
    return RunProgram(KIVO_CLI_BINARY, args, env, input);
  }
  void Initialize() {
    std::filesystem::create_directories(home_.path() + "/profile");
    std::ofstream(home_.path() + "/profile/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
  }
  fsutil::testing::TestDir home_;
};

TEST_F(KivoProcess, UsageAndVersion) {
  auto bare = Kivo({});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.FirstErrLine(), "kivo - peer-to-peer clipboard sync for your devices");
  EXPECT_TRUE(bare.out.empty());
  EXPECT_EQ(Kivo({"--json"}).code, 2);
  for (auto args : std::vector<std::vector<std::string>>{{"help"}, {"-h"}, {"--help"}, {"--json", "help"}}) {
    auto r = Kivo(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.FirstOutLine(), "kivo - peer-to-peer clipboard sync for your devices");
    // A pipe gets no escape sequences.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  }
  auto json = Kivo({"--version", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out.rfind("{", 0), 0u);
  for (auto args : std::vector<std::vector<std::string>>{
           {"--json", "--version"}, {"version"}, {"-p", "work", "--version"}}) {
    auto r = Kivo(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("kivo 2.4.0 (", 0), 0u) << r.out;
  }
}

TEST_F(KivoProcess, GlobalFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{"-p"}, "error: flag needs an argument: -p"},
      {{"--profile"}, "error: flag needs an argument: --profile"},
      {{"--profile=", "status"}, "error: flag needs an argument: --profile"},
      {{"-p", "bad/name", "status"}, ""},
  };
  for (const auto& c : cases) {
    auto r = Kivo(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    if (!c.first.empty()) {
      EXPECT_EQ(r.FirstErrLine(), c.first);
    }
  }
  auto j = Kivo({"--json", "-p"});
  EXPECT_EQ(j.code, 2);
  EXPECT_EQ(j.err, "{\"error\":\"flag needs an argument: -p\",\"reason\":\"invalid_argument\"}\n");
}

TEST_F(KivoProcess, ClassificationErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{"frobnicate"}, "error: unknown command \"frobnicate\" (try `kivo help`)"},
      {{"frobnicate", "--help"}, "error: unknown command \"frobnicate\" (try `kivo help`)"},
      {{"watch"}, "error: \"watch\" is a development command: run `kivo dev watch`"},
      {{"cloud"}, "error: unknown command \"cloud\" (try `kivo help`)"},
      {{"cloud", "frobnicate"}, "error: unknown command \"cloud\" (try `kivo help`)"},
      {{"device"}, "error: Pair, approve, and manage trusted devices."},
      {{"device", "frobnicate"}, "error: unknown device command \"frobnicate\""},
      {{"help", "nope"}, "error: unknown help topic \"nope\" (try `kivo help`)"},
      {{"help", "-h"}, "error: unknown help topic \"help\" (try `kivo help`)"},
      {{"completion", "tcsh"}, "error: unsupported shell \"tcsh\" (choose bash, zsh, or fish)"},
      {{"completion", "bash", "zsh"}, "error: usage: kivo completion <bash|zsh|fish>"},
      {{"completion", "--", "-h"}, "error: usage: kivo completion <bash|zsh|fish>"},
      {{"daemon", "logs", "-n", "0"}, "error: -n/--lines must be at least 1"},
      {{"daemon", "start", "--foreground", "--json"}, ""},
      {{"doctor", "extra"}, "error: usage: kivo doctor [--json]"},
      {{"profile", "path", "foo"}, "error: usage: kivo profile path"},
      {{"profile", "list", "extra"}, "error: usage: kivo profile list [--json]"},
  };
  Initialize();
  for (const auto& c : cases) {
    auto r = Kivo(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0] << " " << r.err;
    if (!c.first.empty()) {
      EXPECT_EQ(r.FirstErrLine(), c.first);
    }
  }
  auto dfro = Kivo({"device", "frobnicate"});
  EXPECT_NE(dfro.err.find("\"frobnicate\"\n\nPair, approve"), std::string::npos);
  auto j = Kivo({"frobnicate", "--json"});
  EXPECT_EQ(j.err, "{\"error\":\"unknown command \\\"frobnicate\\\" (try `kivo help`)\",\"reason\":\"invalid_argument\"}\n");
}

TEST_F(KivoProcess, HelpTopicsAndCatalogue) {
  EXPECT_EQ(Kivo({"help", "exit-codes"}).out, ExitCodesText());
  EXPECT_EQ(Kivo({"help", "h"}).out, *HelpForCommand("history"));
  EXPECT_EQ(Kivo({"send", "-h"}).out, *HelpForCommand("send"));
  EXPECT_EQ(Kivo({"daemon", "restart", "--help"}).out, DaemonSubHelp("restart"));
  EXPECT_EQ(Kivo({"completion", "zsh", "-h"}).out, *HelpForCommand("completion"));
  EXPECT_EQ(Kivo({"profile", "--help"}).out, *HelpForCommand("profile"));
  auto cat = Kivo({"help", "--json"});
  EXPECT_EQ(cat.code, 0);
  auto j = nlohmann::json::parse(cat.out);
  ASSERT_EQ(j.size(), 78u);
  int conditional = 0;
  for (const auto& e : j) conditional += e.contains("conditional_flag");
  EXPECT_EQ(conditional, 1);
  EXPECT_EQ(cat.out.substr(0, 60), "[\n  {\n    \"leaf\": \"help\",\n    \"requirement\": \"local\",\n    \"c");
}

TEST_F(KivoProcess, InitialisationGate) {
  auto r = Kivo({"send", "x"});
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.err,
            "error: profile is not initialized yet; run `kivo init` to get started (or `kivo migrate` to import Kivo v1 "
            "history)\n");
  auto j = Kivo({"--json", "send", "x"});
  EXPECT_EQ(j.code, 6);
  auto obj = nlohmann::json::parse(j.err);
  EXPECT_EQ(obj["reason"], "migration_required");
  EXPECT_EQ(obj["next_command"], "kivo init");
  EXPECT_EQ(obj["initialize_command"], "kivo init --json");
  // Exempt commands still work on an uninitialised profile.
  for (auto args : std::vector<std::vector<std::string>>{
           {"send", "-h"}, {"daemon", "status"}, {"daemon", "stop"}, {"profile", "list"}, {"profile", "path"}}) {
    EXPECT_EQ(Kivo(args).code, 0) << args[0] << " " << args[1];
  }
  EXPECT_NE(Kivo({"doctor"}).code, 6);
}

TEST_F(KivoProcess, LocalCommandsNeverReachTheService) {
  Initialize();
  auto stop = Kivo({"daemon", "stop"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "daemon is not running (profile custom)\n");
  auto js = Kivo({"daemon", "stop", "--json"});
  EXPECT_EQ(nlohmann::json::parse(js.out),
            (nlohmann::json{{"directory", home_.path() + "/profile"}, {"profile", "custom"}, {"running", false},
                            {"stopped", false}}));
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/profile/kivo.sock"));
}

TEST(Classify, AliasesLongestMatchAndConditionalFlag) {
  struct Case {
    std::vector<std::string> words;
    std::string leaf, requirement;
    std::vector<std::string> args;
  } cases[] = {
      {{"device", "ls"}, "device list", "service", {}},
      {{"history", "rm", "4f2a"}, "history delete", "service", {"4f2a"}},
      {{"profile", "ls"}, "profile list", "local", {}},
      {{"s", "hello"}, "send", "service", {"hello"}},
      {{"h", "list"}, "history list", "service", {}},
      {{"profile", "xyz"}, "profile", "local", {"xyz"}},
      {{"history", "action", "4f2a", "refresh", "--apply=1"}, "history action", "service+clipboard",
       {"4f2a", "refresh", "--apply=1"}},
      {{"history", "action", "4f2a", "-apply"}, "history action", "service+clipboard", {"4f2a", "-apply"}},
      {{"history", "action", "4f2a", "--", "--apply"}, "history action", "service", {"4f2a", "--", "--apply"}},
      {{"device", "list", "--help"}, "device list", "local", {"--help"}},
      {{"dev", "logs", "level", "debug"}, "dev logs level", "service", {"debug"}},
      {{"send", "--", "-p", "x"}, "send", "service", {"--", "-p", "x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> rest(c.words.begin() + 1, c.words.end());
    auto r = Classify(c.words[0], rest);
    ASSERT_TRUE(r) << c.words[0];
    EXPECT_EQ(r->leaf.name, c.leaf);
    EXPECT_EQ(r->leaf.requirement, c.requirement) << c.leaf;
    EXPECT_EQ(r->args, c.args) << c.leaf;
  }
}

TEST(Help, LookupAndCapabilities) {
  EXPECT_EQ(HelpForCommand("daemon restart"), DaemonSubHelp("restart"));
  EXPECT_EQ(HelpForCommand("daemon frob"), HelpForCommand("daemon"));
  EXPECT_EQ(HelpForCommand("dev logs level"), HelpForCommand("dev"));
  EXPECT_FALSE(HelpForCommand("config path"));
  EXPECT_FALSE(HelpForCommand("service frob"));
  EXPECT_EQ(CapabilitiesView("available", "available").summary, "available (observe + apply)");
  EXPECT_EQ(CapabilitiesView("available", "unavailable").summary, "observe only (apply: unavailable)");
  EXPECT_EQ(CapabilitiesView("denied", "available").summary, "apply only (observe: denied)");
  EXPECT_EQ(CapabilitiesView("unavailable", "unavailable").summary, "unavailable (headless)");
  EXPECT_EQ(CapabilitiesView("denied", "unavailable").summary, "observe=denied, apply=unavailable");
  // Every text ends with one line feed and follows the "Usage:" layout.
  for (const char* n : {"api", "dev", "dev logs", "recv", "send", "init", "pair", "cloud", "config", "doctor", "status",
                        "daemon", "device", "plugin", "migrate", "profile", "service", "channel", "history",
                        "completion"}) {
    auto t = HelpForCommand(n);
    ASSERT_TRUE(t) << n;
    EXPECT_EQ(t->back(), '\n') << n;
    EXPECT_NE(t->substr(t->size() - 2), "\n\n") << n;
  }
}

}  // namespace
}  // namespace kivo::cli
