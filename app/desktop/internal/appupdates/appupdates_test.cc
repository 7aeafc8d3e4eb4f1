// The owner decision over given directories and variables, the identity
// rule, and the install swap with a failure at every step.
#include "app/desktop/internal/appupdates/appupdates.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/fsutil/test_dir.h"

namespace kivo::appupdates {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so files and variables do not carry over. `vars_`
// stands in for the process environment, which keeps a run inside a Snap or an AppImage from
// changing the answers.
class AppUpdatesTest : public ::testing::Test {
 protected:
  void Write(const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A missing file reads as empty text, so comparing it with expected content fails instead of
  // crashing.
  std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  OwnerEnv Env() {
    OwnerEnv e;
    // Reads `vars_` at call time through `this`, so the environment must not outlive the fixture.
    // The `contains` check keeps a lookup from inserting an empty entry.
    e.getenv = [this](const std::string& n) { return vars_.contains(n) ? vars_[n] : std::string(); };
    return e;
  }
  // Declared before `root_`, whose initializer asks it for the path; members are initialized in
  // this order.
  fsutil::testing::TestDir dir_;
  // The directory by its real path, as the code under test resolves it.
  std::string root_ = fs::canonical(dir_.path()).string();
  std::map<std::string, std::string> vars_;
};

// Markers are added from the weakest to the strongest and left in place, so each expectation also
// shows that the newest one wins over all those before it.
TEST_F(AppUpdatesTest, OwnerDecision) {
  const std::string exe = root_ + "/app/kivo-desktop";
  Write(exe, "x");
  EXPECT_EQ(Owner(exe, Env()), "direct");
  Write(root_ + "/app/update-owner", " \tdirect\n");
  EXPECT_EQ(Owner(exe, Env()), "direct") << "an owner file saying direct changes nothing";
  Write(root_ + "/app/install.json", "{}");
  EXPECT_EQ(Owner(exe, Env()), "Scoop");
  // An empty file is enough, as only the name is looked for.
  Write(root_ + "/app/portable.dat", "");
  EXPECT_EQ(Owner(exe, Env()), "portable archive");
  // Only the outer blanks go; the space between the words stays.
  Write(root_ + "/app/update-owner", "  Debian packages \n");
  EXPECT_EQ(Owner(exe, Env()), "Debian packages");
  vars_["APPIMAGE"] = "/x.AppImage";
  EXPECT_EQ(Owner(exe, Env()), "AppImage");
  vars_["FLATPAK_ID"] = "app";
  EXPECT_EQ(Owner(exe, Env()), "Flatpak");
  vars_["SNAP"] = "/snap/x";
  EXPECT_EQ(Owner(exe, Env()), "Snap") << "the environment first";
  // Needed because any of these variables would answer before the path is looked at.
  vars_.clear();
  // The file need not exist: when the path cannot be resolved, it is judged as written.
  EXPECT_EQ(Owner("/usr/lib/kivo/kivo-desktop", Env()), "system package manager");
  EXPECT_EQ(Owner("/nix/store/abc/bin/kivo-desktop", Env()), "system package manager");
  // A link from a system directory into a home is judged by its target.
  const std::string home_exe = root_ + "/home/kivo-desktop";
  Write(home_exe, "x");
  fs::create_symlink(home_exe, root_ + "/link");
  EXPECT_EQ(Owner(root_ + "/link", Env()), "direct");
}

// Any non-empty key passes, since the rule does not look at its form. An empty owner is refused
// like any other that is not "direct".
TEST_F(AppUpdatesTest, IdentityOnlyForDirectWithAKey) {
  const std::string key = "MCowBQYDK2VwAyEAtestkeytestkeytestkeytestk=";
  EXPECT_EQ(DesktopUpdateIdentity("direct", "2.4.0-build.6", key), (Identity{"2.4.0-build.6", key}));
  EXPECT_FALSE(DesktopUpdateIdentity("direct", "2.4.0-build.6", ""));
  EXPECT_FALSE(DesktopUpdateIdentity("Snap", "2.4.0-build.6", key));
  EXPECT_FALSE(DesktopUpdateIdentity("", "2.4.0-build.6", key));
  const std::string v = BuildVersion();
  EXPECT_NE(v.find("-build."), std::string::npos) << v;
}

// Covers both kinds of move: the two programs exist and are exchanged, while "lib" is new and is
// renamed in. The staging folder sits inside the installation, which keeps both on one file
// system.
TEST_F(AppUpdatesTest, TheNewFilesReplaceTheOldOnesAndTheOldOnesGo) {
  Write(root_ + "/app/kivo-desktop", "old desktop");
  Write(root_ + "/app/kivo", "old cli");
  Write(root_ + "/app/keep.txt", "not in the release");
  Write(root_ + "/app/.new/kivo-desktop", "new desktop");
  Write(root_ + "/app/.new/kivo", "new cli");
  Write(root_ + "/app/.new/lib/extra.so", "new lib");
  ASSERT_TRUE(ReplaceInstallation(root_ + "/app", root_ + "/app/.new"));
  EXPECT_EQ(Slurp(root_ + "/app/kivo-desktop"), "new desktop");
  EXPECT_EQ(Slurp(root_ + "/app/kivo"), "new cli");
  EXPECT_EQ(Slurp(root_ + "/app/lib/extra.so"), "new lib");
  EXPECT_EQ(Slurp(root_ + "/app/keep.txt"), "not in the release");
  EXPECT_FALSE(fs::exists(root_ + "/app/.new"));
}

TEST_F(AppUpdatesTest, AFailureAtAnyStepRestoresTheOldInstallation) {
  // Entries in order: kivo, kivo-desktop, lib (new). A failure at each.
  for (int fail_at = 0; fail_at < 3; ++fail_at) {
    SCOPED_TRACE(fail_at);
    // Each round starts from a fresh tree, so a faulty restore in one cannot affect the next.
    fs::remove_all(root_ + "/app");
    Write(root_ + "/app/kivo-desktop", "old desktop");
    Write(root_ + "/app/kivo", "old cli");
    Write(root_ + "/app/.new/kivo-desktop", "new desktop");
    Write(root_ + "/app/.new/kivo", "new cli");
    Write(root_ + "/app/.new/lib/extra.so", "new lib");
    FileOps real = FileOps::System();
    // Shared by both operations, so `fail_at` counts steps whatever their kind. With `fail_at` 2,
    // calls 0 and 1 exchange the programs and call 2 fails on "lib"; the undo makes calls 3 and 4,
    // which are past the failing number and reach the real operation.
    int calls = 0;
    FileOps ops;
    ops.exchange = [&](const std::string& a, const std::string& b) {
      if (calls++ == fail_at) {
        // Set by hand because the code under test builds its message from `errno`, as after a real
        // system call.
        errno = EIO;
        return -1;
      }
      return real.exchange(a, b);
    };
    ops.rename_new = [&](const std::string& a, const std::string& b) {
      if (calls++ == fail_at) {
        errno = ENOSPC;
        return -1;
      }
      return real.rename_new(a, b);
    };
    auto st = ReplaceInstallation(root_ + "/app", root_ + "/app/.new", ops);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("cannot put"), std::string::npos) << st.error().Text();
    EXPECT_EQ(Slurp(root_ + "/app/kivo-desktop"), "old desktop");
    EXPECT_EQ(Slurp(root_ + "/app/kivo"), "old cli");
    // "lib" comes last in the sorted order, so it is either never reached or is the step that
    // fails.
    EXPECT_FALSE(fs::exists(root_ + "/app/lib"));
    EXPECT_EQ(Slurp(root_ + "/app/.new/kivo"), "new cli") << "the release is left for another try";
  }
  EXPECT_EQ(RelaunchArgs("/opt/kivo/kivo-desktop", "full"),
            (std::vector<std::string>{"/opt/kivo/kivo-desktop", "--mode", "full"}));
}

}  // namespace
}  // namespace kivo::appupdates
