#include "app/desktop/internal/desktopprocess/launch.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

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

}  // namespace
}  // namespace kivo::desktopprocess
