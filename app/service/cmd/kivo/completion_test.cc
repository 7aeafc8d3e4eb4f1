// The completion scripts, loaded into a real bash and asked for words.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/service/cmd/kivo/completion.h"
#include "app/service/cmd/kivo/run_process_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::cli {
namespace {

using testing::RunProgram;

// Completions bash offers for `line` (words; the last is the word being
// completed), with kivo reachable on PATH as `kivo` and `kivlet`.
std::string Complete(const fsutil::testing::TestDir& dir, const std::vector<std::string>& words) {
  // The quotes keep an empty last word as an array element, which is how a test asks for
  // completions with nothing typed yet. A word containing a single quote would break the script.
  std::string arr;
  for (const auto& w : words) arr += "'" + w + "' ";
  // Sets the variables bash would fill in and calls _kivo directly. Exit code 8 means that no
  // completion was registered for the program name. `words` must hold at least one entry, or
  // size() - 1 wraps around.
  std::string script = "source <(kivo completion bash) || exit 9\n"
                       "COMP_WORDS=(" + arr + ")\n"
                       "COMP_CWORD=" + std::to_string(words.size() - 1) + "\n"
                       "complete -p " + words[0] + " >/dev/null || exit 8\n"
                       "_kivo\n"
                       "echo \"${COMPREPLY[*]}\"\n";
  // The test directory comes first on PATH and also serves as home and config directory, so
  // profiles are looked up there and not in the developer's own setup.
  auto r = RunProgram("/bin/bash", {"-c", script},
                      {{"PATH", dir.path() + "/bin:/usr/bin:/bin"},
                       {"KIVO_HOME", ""},
                       {"KIVO_SOCK", ""},
                       {"KIVO_PROFILE", ""},
                       {"XDG_CONFIG_HOME", dir.path() + "/config"},
                       {"HOME", dir.path()}});
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

TEST(Completion, BashOffersTheVocabulary) {
  fsutil::testing::TestDir dir;
  std::filesystem::create_directories(dir.path() + "/bin");
  std::filesystem::create_symlink(KIVO_CLI_BINARY, dir.path() + "/bin/kivo");
  std::filesystem::create_symlink(KIVO_CLI_BINARY, dir.path() + "/bin/kivlet");
  // This directory is what makes the profile "work" appear in the last expectation below.
  std::filesystem::create_directories(dir.path() + "/config/kivo-work");

  EXPECT_EQ(Complete(dir, {"kivo", "da"}), "daemon");
  EXPECT_EQ(Complete(dir, {"kivo", "daemon", "st"}), "start stop status");
  // Global options ahead of the command must be skipped along with their values, or "work" would
  // be taken for the command.
  EXPECT_EQ(Complete(dir, {"kivo", "-p", "work", "--json", "service", ""}), "enable status disable help");
  // Covers the one-word form of the option and the alias "h" together.
  EXPECT_EQ(Complete(dir, {"kivo", "--profile=work", "h", "e"}), "expire export");
  EXPECT_EQ(Complete(dir, {"kivo", "device", "suggest", ""}), "list pair ignore restore");
  EXPECT_EQ(Complete(dir, {"kivo", "--v"}), "--version");
  EXPECT_EQ(Complete(dir, {"kivo", "completion", "z"}), "zsh");
  EXPECT_EQ(Complete(dir, {"kivlet", "pro"}), "profile");
  EXPECT_EQ(Complete(dir, {"kivo", "-p", ""}), "default work");
}

// Compares text only; neither shell is run.
TEST(Completion, ZshAndFishNameTheSameCommands) {
  auto zsh = CompletionScript("zsh");
  auto fish = CompletionScript("fish");
  ASSERT_TRUE(zsh && fish);
  EXPECT_EQ(zsh->substr(0, zsh->find('\n')), "#compdef kivo kivlet");
  EXPECT_NE(zsh->find("compdef _kivo kivo kivlet\n"), std::string::npos);
  EXPECT_NE(zsh->find("'doctor:Run diagnostics on the active profile and daemon'"), std::string::npos);
  // "daemon" has different zsh and fish descriptions, so this also shows that the fish column is
  // used.
  EXPECT_NE(fish->find("-a daemon -d 'Manage the background service'"), std::string::npos);
  EXPECT_NE(fish->find("__fish_seen_subcommand_from history h' -a 'list show send"), std::string::npos);
  EXPECT_EQ(fish->find("kivlet"), std::string::npos);
  EXPECT_FALSE(CompletionScript("tcsh"));
}

}  // namespace
}  // namespace kivo::cli
