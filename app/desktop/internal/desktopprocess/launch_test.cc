#include "app/desktop/internal/desktopprocess/launch.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fsutil/test_dir.h"

namespace kivo::desktopprocess {
namespace {

namespace fs = std::filesystem;
using fsutil::testing::TestDir;
using runtime::Context;

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(sockets_.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", sockets_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
  TestDir sockets_, profile_;
};

TEST_F(LaunchTest, RetireStaleTouchesOnlyViewRolesOfAnotherBuild) {
  for (const char* role : {"helper", "tray", "sidebar"}) {
    auto r = RetireStale(Context::Background(), profile_.path(), role);
    ASSERT_FALSE(r) << role;
    EXPECT_EQ(r.error().Text(), "stale retirement is limited to view roles");
  }
  auto nobody = RetireStale(Context::Background(), profile_.path(), "gui");
  ASSERT_TRUE(nobody) << nobody.error().Text();
  EXPECT_FALSE(*nobody);
  // An owner of the current build (this very process) is never signalled.
  auto owner = Acquire(Context::Background(), profile_.path(), "gui", nullptr);
  ASSERT_TRUE(owner);
  auto self = RetireStale(Context::Background(), profile_.path(), "gui");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Text(), "cannot retire current process");
  EXPECT_TRUE(Probe(Context::Background(), profile_.path(), "gui"));
}

TEST_F(LaunchTest, LaunchOfARoleThatAnswersStartsNothing) {
  auto owner = Acquire(Context::Background(), profile_.path(), "stack", nullptr);
  ASSERT_TRUE(owner);
  auto l = LaunchEnvWithExit(Context::Background(), profile_.path(), "/nowhere.sock", "stack", {}, {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->info, (*owner)->info());
  EXPECT_EQ(l->exited, nullptr);
  EXPECT_FALSE(fs::exists(profile_ / "desktop-runtime/stack.log")) << "no process was started";
}

TEST_F(LaunchTest, InstallLockAndBackgroundLockAreSeen) {
  EXPECT_FALSE(*BackgroundRoleOwnsLock(profile_.path()));
  auto helper = Acquire(Context::Background(), profile_.path(), "helper", nullptr);
  ASSERT_TRUE(helper);
  EXPECT_TRUE(*BackgroundRoleOwnsLock(profile_.path()));
  auto hold = HoldUpdateInstallation(Context::Background(), profile_.path());
  ASSERT_TRUE(hold);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(120));
  auto second = HoldUpdateInstallation(ctx, profile_.path());
  cancel();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "context deadline exceeded");
  (*hold)();
  auto third = HoldUpdateInstallation(Context::Background(), profile_.path());
  ASSERT_TRUE(third);
  (*third)();
}

// A role started from a process that writes element dumps is told its
// role, so its windows take files of their own; one started from a role
// takes its own role's name, not the starter's.
// What waits for a role's exit runs once at the exit, or at once when the
// process has already gone; the status is there when it runs.
TEST(ExitSignalTest, WhatWaitsForTheExitRunsOnceWhenItComes) {
  ExitSignal s;
  std::vector<std::string> ran;
  s.OnFire([&] { ran.push_back("first " + std::to_string(s.Status())); });
  s.OnFire([&] { ran.push_back("second"); });
  EXPECT_TRUE(ran.empty());
  std::thread exit_thread([&] { s.Fire(7); });
  exit_thread.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"first 7", "second"}));
  s.Fire(9);  // a second report changes nothing and runs nothing again
  EXPECT_EQ(s.Status(), 7);
  EXPECT_EQ(ran.size(), 2u);
  s.OnFire([&] { ran.push_back("late"); });
  EXPECT_EQ(ran.back(), "late");
  EXPECT_TRUE(s.WaitFor(std::chrono::nanoseconds(0)));
}

TEST(RoleEnvironmentTest, ProfileSocketAndTheDumpRoleOfTheStartedRole) {
  struct Case {
    std::vector<std::string> env;
    std::string role;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"PATH=/bin", "KIVO_HOME=/old", "KIVO_SOCK=/old.sock"}, "gui",
       {"PATH=/bin", "KIVO_HOME=/p", "KIVO_SOCK=/p.sock"}},
      {{"KIVO_UI_DUMP=/tmp/d.jsonl"}, "helper",
       {"KIVO_UI_DUMP=/tmp/d.jsonl", "KIVO_HOME=/p", "KIVO_SOCK=/p.sock", "KIVO_UI_DUMP_ROLE=helper",
        "GNUTLS_NO_IMPLICIT_INIT=1"}},
      {{"KIVO_UI_DUMP_ROLE=helper", "KIVO_UI_DUMP=/tmp/d.jsonl", "GNUTLS_NO_IMPLICIT_INIT=1"}, "quick-panel",
       {"KIVO_UI_DUMP=/tmp/d.jsonl", "KIVO_HOME=/p", "KIVO_SOCK=/p.sock", "KIVO_UI_DUMP_ROLE=quick-panel"}},
      // An empty variable asks for no dump.
      {{"KIVO_UI_DUMP="}, "gui", {"KIVO_UI_DUMP=", "KIVO_HOME=/p", "KIVO_SOCK=/p.sock"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoleEnvironment(c.env, "/p", "/p.sock", c.role), c.want) << c.role;
  }
}

}  // namespace
}  // namespace kivo::desktopprocess
