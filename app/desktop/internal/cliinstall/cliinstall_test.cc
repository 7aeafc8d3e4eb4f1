// The links in a temporary home: install, read, remove, and every way the
// directory can be held by something that is not ours.
#include "app/desktop/internal/cliinstall/cliinstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/fsutil/test_dir.h"

namespace kivo::cliinstall {
namespace {

namespace fs = std::filesystem;

// A throwaway home, a program directory with three stub executables and one search path directory.
// Tests change the world through the file system or through vars_. Make copies vars_, so an edit
// to the map reaches only installers made afterwards.
class CliInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/app");
    fs::create_directories(root_ + "/path");
    Exe(root_ + "/app/kivo-desktop");
    Exe(root_ + "/app/kivo");
    Exe(root_ + "/app/kivod");
    // Besides one real directory the search path holds a relative entry and, after the last colon,
    // an empty one. Installs are expected to succeed with both present.
    vars_ = {{"HOME", root_ + "/home"}, {"PATH", root_ + "/path:relative:"}};
  }
  // The stream is a temporary and closes at the end of its statement, so the content is written
  // before the mode is set to 0700.
  static void Exe(const std::string& p) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  Installer Make(const std::string& exe = "") const {
    Environment env;
    env.getenv = [vars = vars_](const std::string& n) {
      auto it = vars.find(n);
      return it == vars.end() ? std::string() : it->second;
    };
    // Names a path the fixture does not create, so a sandbox marker on the host cannot turn these
    // tests into Flatpak refusals.
    env.flatpak_info = root_ + "/no-flatpak-info";
    return Installer(exe.empty() ? root_ + "/app/kivo-desktop" : exe, env);
  }
  std::string Bin() const { return root_ + "/home/.local/bin"; }
  static std::string Why(const Answer& a) { return a.error ? a.error->Text() + " [" + a.detail + "]" : "ok"; }

  // Must stay declared before root_: members are initialised in declaration order, and root_ is
  // computed from this directory's path.
  fsutil::testing::TestDir dir_;
  // The directory by its real path, as the code under test resolves it.
  std::string root_ = fs::canonical(dir_.path()).string();
  std::map<std::string, std::string> vars_;
};

TEST_F(CliInstallTest, InstallReadAndRemove) {
  Answer before = Make().Read();
  EXPECT_FALSE(before.error) << Why(before);
  EXPECT_EQ(before.state, (State{Bin(), false, false}));
  // Removal with nothing installed counts as success, and must not create the directory as a side
  // effect.
  Answer gone = Make().Remove();
  EXPECT_FALSE(gone.error) << "no bin: removal is done at once";
  EXPECT_FALSE(fs::exists(Bin()));

  Answer in = Make().Install();
  ASSERT_FALSE(in.error) << Why(in);
  EXPECT_EQ(in.state, (State{Bin(), true, true}));
  struct stat st{};
  ASSERT_EQ(::stat(Bin().c_str(), &st), 0);
  // The mask looks at the owner's bits alone; those of group and others are left open.
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  for (const char* name : {"kivo", "kivlet"}) {
    EXPECT_TRUE(fs::is_symlink(Bin() + "/" + name)) << name;
    EXPECT_EQ(fs::read_symlink(Bin() + "/" + name), root_ + "/app/kivo");
  }
  EXPECT_TRUE(fs::is_regular_file(Bin() + "/.kivo-cli-install"));
  EXPECT_EQ(Make().Read().state, (State{Bin(), true, true}));
  // A second install over a complete one succeeds, so callers need not read the state first.
  Answer again = Make().Install();
  EXPECT_FALSE(again.error) << Why(again);
  // Nothing but our own files: no temporary left behind.
  for (const auto& e : fs::directory_iterator(Bin())) {
    const std::string n = e.path().filename().string();
    EXPECT_TRUE(n == "kivo" || n == "kivlet" || n == ".kivo-cli-install" || n == ".kivo-cli.lock") << n;
  }

  Answer out = Make().Remove();
  ASSERT_FALSE(out.error) << Why(out);
  EXPECT_EQ(out.state, (State{Bin(), false, false}));
  // symlink_status does not follow the link. Plain exists would also answer false for a leftover
  // link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Bin() + "/kivo")));
  EXPECT_FALSE(fs::exists(Bin() + "/.kivo-cli-install"));
}

TEST_F(CliInstallTest, AHandDeletedLinkIsMadeAgainAlone) {
  ASSERT_FALSE(Make().Install().error);
  const auto kivo_before = fs::symlink_status(Bin() + "/kivo");
  struct stat a{};
  // lstat yields the inode of the link itself. stat would follow it to app/kivo, whose inode stays
  // the same even if the link were made anew.
  ASSERT_EQ(::lstat((Bin() + "/kivo").c_str(), &a), 0);
  fs::remove(Bin() + "/kivlet");
  // The record still counts as a valid installation; one missing link clears complete but not
  // installed.
  EXPECT_EQ(Make().Read().state, (State{Bin(), true, false}));
  Answer in = Make().Install();
  ASSERT_FALSE(in.error) << Why(in);
  struct stat b{};
  ASSERT_EQ(::lstat((Bin() + "/kivo").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "kivo was left as it was";
  EXPECT_TRUE(fs::is_symlink(Bin() + "/kivlet"));
  EXPECT_EQ(Make().Read().state, (State{Bin(), true, true})) << "the record holds the new link";
}

TEST_F(CliInstallTest, ForeignFilesAreReportedAndNeverTouched) {
  fs::create_directories(Bin());
  // A hand-made link to the very program, not in any record.
  fs::create_symlink(root_ + "/app/kivo", Bin() + "/kivo");
  // The target of the link is right, but ownership comes from the record, so a link made by hand
  // is still a conflict.
  Answer r = Make().Install();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(kErrExistingCommand));
  EXPECT_EQ(r.detail, Bin() + "/kivo");
  EXPECT_FALSE(fs::exists(fs::symlink_status(Bin() + "/kivlet"))) << "nothing made past a conflict";
  Answer rm = Make().Remove();
  ASSERT_TRUE(rm.error) << "no record: nothing of ours, and the conflict is said";
  EXPECT_TRUE(rm.error->Is(kErrExistingCommand));
  EXPECT_TRUE(fs::is_symlink(Bin() + "/kivo"));
  fs::remove(Bin() + "/kivo");

  // Another kivo on the search path blocks, even over our own links.
  ASSERT_FALSE(Make().Install().error);
  Exe(root_ + "/path/kivo");
  // The list is evaluated in order, so Read reports the conflict before Install is tried, and both
  // must name the foreign program rather than our links.
  for (const Answer& a : {Make().Read(), Make().Install()}) {
    ASSERT_TRUE(a.error);
    EXPECT_TRUE(a.error->Is(kErrExistingCommand));
    EXPECT_EQ(a.detail, root_ + "/path/kivo");
  }
  fs::remove(root_ + "/path/kivo");
  // A file where a link goes survives removal; the record goes.
  fs::remove(Bin() + "/kivlet");
  // The link had to be removed first: opening it for writing would follow it and overwrite
  // app/kivo.
  std::ofstream(Bin() + "/kivlet") << "mine";
  // Removal is partial here: it reports the foreign file as an error, yet still takes away the
  // kivo link and the record.
  Answer out = Make().Remove();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(kErrExistingCommand));
  EXPECT_EQ(out.detail, Bin() + "/kivlet");
  EXPECT_TRUE(fs::is_regular_file(Bin() + "/kivlet"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Bin() + "/kivo")));
  EXPECT_FALSE(fs::exists(Bin() + "/.kivo-cli-install"));
}

TEST_F(CliInstallTest, RecordsOfAnotherCopyOrOutOfBoundsAreUnusable) {
  ASSERT_FALSE(Make().Install().error);
  fs::create_directories(root_ + "/copy");
  for (const char* n : {"kivo-desktop", "kivo", "kivod"}) Exe(root_ + "/copy/" + n);
  // Same home, different program directory: the record belongs to the first copy, so the second
  // one must treat it as an existing command.
  Answer other = Make(root_ + "/copy/kivo-desktop").Read();
  ASSERT_TRUE(other.error);
  EXPECT_TRUE(other.error->Is(kErrExistingCommand));
  EXPECT_EQ(other.detail, Bin() + "/.kivo-cli-install");
  // One byte past the limit, 32769 spaces in all, so the size alone already rules the record out.
  std::ofstream(Bin() + "/.kivo-cli-install", std::ios::trunc) << std::string(kRecordLimit + 1, ' ');
  Answer big = Make().Read();
  ASSERT_TRUE(big.error);
  EXPECT_EQ(big.detail, Bin() + "/.kivo-cli-install");
}

TEST_F(CliInstallTest, MissingShippedProgramsAndRestrictedPackages) {
  ASSERT_FALSE(Make().Install().error);
  // No link points at kivod, yet its absence is enough to make the shipped pair unavailable, and
  // detail names it.
  fs::remove(root_ + "/app/kivod");
  Answer read = Make().Read();
  ASSERT_TRUE(read.error);
  EXPECT_TRUE(read.error->Is(kErrShippedPairUnavailable));
  EXPECT_EQ(read.detail, root_ + "/app/kivod");
  // Read fills in the state from the record even though it also returns an error; the failed
  // Install below reports installed as false.
  EXPECT_TRUE(read.state.installed);
  EXPECT_FALSE(Make().Install().state.installed);
  Answer rm = Make().Remove();
  EXPECT_FALSE(rm.error) << "removal needs no shipped pair";
  EXPECT_FALSE(fs::exists(fs::symlink_status(Bin() + "/kivo")));
  // Here the desktop executable itself does not exist, which gives the same kind of error.
  Answer none = Make(root_ + "/app/missing").Read();
  ASSERT_TRUE(none.error);
  EXPECT_TRUE(none.error->Is(kErrShippedPairUnavailable));

  struct Case {
    std::string var, value, format;
  } cases[] = {{"FLATPAK_ID", "app.kivo", "Flatpak"}, {"SNAP", "/snap/kivo/1", "Snap"},
               {"KIVO_INSTALL_FORMAT", "appimage", "AppImage"}, {"APPDIR", "/tmp/x", "AppImage"}};
  for (const Case& c : cases) {
    vars_[c.var] = c.value;
    // The refusal covers reading and removing too, not just installing.
    for (const Answer& a : {Make().Read(), Make().Install(), Make().Remove()}) {
      ASSERT_TRUE(a.error) << c.var;
      EXPECT_TRUE(a.error->Is(kErrRestrictedPackage));
      EXPECT_EQ(a.detail, c.format);
    }
    // Cleared so that the next case is judged by its own variable alone.
    vars_.erase(c.var);
  }
  Environment env = Environment::Process();
  // With no variables and no marker file, the answers below depend on the executable's path alone.
  env.getenv = [](const std::string&) { return std::string(); };
  env.flatpak_info = "/nonexistent";
  EXPECT_EQ(RestrictedPackage("/nix/store/abc/bin/kivo-desktop", env), "Nix");
  EXPECT_EQ(RestrictedPackage("/tmp/.mount_kivoX/kivo-desktop", env), "AppImage");
  EXPECT_EQ(RestrictedPackage("/opt/kivo/kivo-desktop", env), "");
  vars_["HOME"] = "relative";
  EXPECT_EQ(Make().Read().error->Text(), "user home is not an absolute path");
}

}  // namespace
}  // namespace kivo::cliinstall
