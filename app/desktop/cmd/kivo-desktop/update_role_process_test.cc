// The update role as a program: the starts it refuses, each with its text,
// leaving no role behind. (The road itself, against a real service and a
// feed of our own, is appupdates' update_road_kivod_test.cc: this build
// carries no verifying key, so its update role never gets that far.)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fsutil/test_dir.h"

namespace {

namespace fs = std::filesystem;
using kivo::fsutil::testing::TestDir;

struct Outcome {
  int code = -1;
  std::string err;
};

Outcome RunDesktop(const std::string& profile, const std::string& runtime_dir, const std::vector<std::string>& args) {
  const std::string err = runtime_dir + "/update-role.err";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("KIVO_HOME", profile.c_str(), 1);
    ::unsetenv("KIVO_SOCK");
    ::unsetenv("KIVO_PROFILE");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (runtime_dir + "/config").c_str(), 1);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(KIVO_DESKTOP_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KIVO_DESKTOP_PATH, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(err);
  o.err.assign(std::istreambuf_iterator<char>(in), {});
  return o;
}

TEST(UpdateRoleProcess, RefusedStartsSayWhyAndLeaveNoRole) {
  struct Case {
    const char* name;
    bool set_up;
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {"first-run setup not done", false, {"--role", "update"}, "desktop setup is required"},
      {"no helper to say who updates", true, {"--role", "update"}, "unsupported operation"},
      // The broker's start judges the executable itself; a build without a
      // verifying key never updates itself.
      {"background start of a build without a key", true, {"--role", "update", "--background"},
       "unsupported operation"},
  };
  for (const auto& c : cases) {
    TestDir run;
    ::chmod(run.path().c_str(), 0700);
    const std::string profile = run.path() + "/profile";
    fs::create_directories(profile);
    if (c.set_up) std::ofstream(profile + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
    Outcome o = RunDesktop(profile, run.path(), c.args);
    EXPECT_NE(o.code, 0) << c.name;
    EXPECT_NE(o.err.find(c.text), std::string::npos) << c.name << ": " << o.err;
    // No update role socket stays behind.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(run.path(), ec)) {
      EXPECT_EQ(e.path().filename().string().find("update.sock"), std::string::npos) << c.name << ": " << e.path();
    }
  }
}

}  // namespace
