// The data commands run as processes against the real kivod on a
// temporary, initialised profile.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/service/cmd/kivo/run_process_test.h"
#include "app/service/cmd/kivod/process_test_util_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localpaths/localpaths.h"

namespace kivo::cli {
namespace {

using nlohmann::json;
using fsutil::testing::TestDir;

class RealService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(profile_);
    fsutil::testing::WriteFile(profile_ + "/cli-migration.json", R"({"status":"complete","outcome":"fresh"})");
  }
  void Start() {
    kivod_ = std::make_unique<kivod::testing::Kivod>(home_, std::vector<std::string>{});
    ASSERT_TRUE(kivod::testing::WaitForFile(profile_ + "/kivo.sock")) << kivod_->Stderr();
  }
  void TearDown() override {
    if (kivod_) {
      kivod_->Signal(SIGTERM);
      EXPECT_EQ(kivod_->Wait(), 0) << kivod_->Stderr();
    }
  }
  testing::ProcessResult Kivo(const std::vector<std::string>& args, const std::string& input = "") {
    return testing::RunProgram(KIVO_CLI_BINARY, args,
                               {{"HOME", home_.path()},
                                {"XDG_CONFIG_HOME", home_ / ".config"},
                                {"XDG_DATA_HOME", home_ / ".local/share"},
                                {"XDG_STATE_HOME", home_ / ".local/state"},
                                {"KIVO_HOME", ""},
                                {"KIVO_SOCK", ""},
                                {"KIVO_PROFILE", ""},
                                {"NO_COLOR", "1"},
                                {"ASAN_OPTIONS", "detect_leaks=0"}},
                               input);
  }
  TestDir home_;
  std::string profile_ = home_ / (".config/" + localpaths::BaseDirName());
  std::unique_ptr<kivod::testing::Kivod> kivod_;
};

TEST_F(RealService, StatusWithoutAServiceStartsNone) {
  auto r = Kivo({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "profile   default (" + profile_ + ")\ndaemon    stopped\n");
  EXPECT_FALSE(kivod::testing::Exists(profile_ + "/kivo.sock"));
  auto j = json::parse(Kivo({"--json", "status"}).out);
  EXPECT_EQ(j["daemon"]["running"], false);
  EXPECT_EQ(Kivo({"status", "extra"}).code, 2);
}

TEST_F(RealService, StatusAndConfigOfARunningService) {
  Start();
  auto r = Kivo({"status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("daemon    running (standalone, pid " + std::to_string(kivod_->pid()) + ", up "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nno paired devices (run `kivo device add <address>`"), std::string::npos) << r.out;
  auto j = json::parse(Kivo({"status", "--json"}).out);
  EXPECT_EQ(j["daemon"]["mode"], "standalone");
  EXPECT_EQ(j["directory"], profile_);

  auto devices = Kivo({"device", "list"});
  EXPECT_EQ(devices.code, 0) << devices.err;
  EXPECT_EQ(devices.out,
            "no paired devices (run `kivo device add <address>` with the other device's `kivo device addr`)\n");
  EXPECT_EQ(json::parse(Kivo({"device", "list", "--json"}).out)["id"], j["id"]);

  auto view = Kivo({"config"});
  ASSERT_EQ(view.code, 0) << view.err;
  EXPECT_TRUE(view.out.starts_with("# file: " + profile_ + "/config.toml  (edit and save; it applies at once)\n"))
      << view.out;
  auto set = Kivo({"config", "set", "device_name", "'Proc Box'"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_NE(set.out.find("device_name = 'Proc Box'"), std::string::npos) << set.out;
  EXPECT_NE(fsutil::testing::ReadFile(profile_ + "/config.toml").find("Proc Box"), std::string::npos);
  auto bad = Kivo({"config", "set", "device_name", "Box"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "error: value must use TOML syntax; quote strings\n");
}

TEST_F(RealService, HistoryListOnAnEmptyProfile) {
  Start();
  auto probe = Kivo({"history", "list", "--json"});
  if (probe.code == 1 && json::parse(probe.err).value("reason", "") == "unsupported") {
    GTEST_SKIP() << "this kivod does not serve history yet: " << probe.err;
  }
  auto r = Kivo({"history", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no entries\n");
  EXPECT_EQ(Kivo({"history", "ls", "--json"}).out, "[]\n");
  auto show = Kivo({"history", "show"});
  EXPECT_EQ(show.code, 1);
  EXPECT_EQ(show.err, "error: @1: the history has only 0 entries\n");
}

}  // namespace
}  // namespace kivo::cli
