// kivod with hostile configuration files: a file that is not a regular file,
// and a plug-in config table nested without end. The running service keeps
// the configuration in force, logs a refused reload, and its configuration
// route stays cheap.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/external_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Kivod;
using testing::Local;
using testing::WaitForFile;

struct Profile {
  TestDir home;
  std::string dir = home / ".config/kivo";
  std::string config = dir + "/config.toml";
  std::string sock = dir + "/kivo.sock";

  explicit Profile(const std::string& text) {
    EXPECT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    fsutil::testing::WriteFile(config, text);
  }
  // Replaces config.toml in one step, as an editor saving the file does.
  void Replace(const std::string& text) const {
    fsutil::testing::WriteFile(dir + "/config.toml.new", text);
    EXPECT_EQ(::rename((dir + "/config.toml.new").c_str(), config.c_str()), 0);
  }
  // The service's "config." log lines, once there are `n` (a bound against
  // a hung service, not a timing the test relies on).
  std::vector<nlohmann::ordered_json> ConfigLines(size_t n) const {
    std::vector<nlohmann::ordered_json> lines;
    base::testing::WaitUntil(
        [&] {
          lines = testing::LocalLogLines(dir, "config.");
          return lines.size() >= n;
        },
        std::chrono::seconds(60));
    return lines;
  }
  nlohmann::json State() const {
    auto r = Local(sock, "GET", "/v1/config");
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }
};

// A plug-in's config table `levels` deep below its "config" key.
std::string DeepPluginConfig(int levels) {
  std::string text = "device_name = \"kept\"\n[plugins.instances.\"acme.store\"]\nenabled = false\n";
  text += "[plugins.instances.\"acme.store\".config";
  for (int i = 0; i < levels; ++i) text += ".t";
  return text + "]\nleaf = 1\n";
}

TEST(KivodConfigTest, AConfigFileThatIsNotARegularFileIsRefusedAndTheConfigurationStays) {
  Profile p("device_name = \"kept\"\n");
  {
    Kivod k(p.home, {});
    ASSERT_TRUE(WaitForFile(p.sock)) << k.Stderr();
    ASSERT_EQ(p.State()["config"]["device_name"], "kept");

    // A FIFO moved over config.toml reads as nothing: it used to stand for
    // the defaults and be logged "config.reloaded".
    const std::string fifo = p.dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::rename(fifo.c_str(), p.config.c_str()), 0);
    auto lines = p.ConfigLines(1);
    ASSERT_EQ(lines.size(), 1u) << k.Stderr();
    EXPECT_EQ(lines[0]["msg"], "config.rejected");
    EXPECT_EQ(lines[0]["level"], "WARN");
    auto state = p.State();
    EXPECT_EQ(state["config"]["device_name"], "kept") << state.dump();
    EXPECT_EQ(state["error"], "read " + p.config + ": not a regular file (a FIFO)") << state.dump();

    // A link to /dev/null alike; a link to a regular file is a configuration.
    ASSERT_EQ(::symlink("/dev/null", (p.dir + "/null").c_str()), 0);
    ASSERT_EQ(::rename((p.dir + "/null").c_str(), p.config.c_str()), 0);
    lines = p.ConfigLines(2);
    ASSERT_EQ(lines.size(), 2u) << k.Stderr();
    EXPECT_EQ(lines[1]["msg"], "config.rejected");
    state = p.State();
    EXPECT_EQ(state["config"]["device_name"], "kept") << state.dump();
    EXPECT_EQ(state["error"], "read " + p.config + ": not a regular file (a character device)") << state.dump();

    fsutil::testing::WriteFile(p.dir + "/shared.toml", "device_name = \"linked\"\n");
    ASSERT_EQ(::symlink((p.dir + "/shared.toml").c_str(), (p.dir + "/link").c_str()), 0);
    ASSERT_EQ(::rename((p.dir + "/link").c_str(), p.config.c_str()), 0);
    lines = p.ConfigLines(3);
    ASSERT_EQ(lines.size(), 3u) << k.Stderr();
    EXPECT_EQ(lines[2]["msg"], "config.reloaded");
    state = p.State();
    EXPECT_EQ(state["config"]["device_name"], "linked") << state.dump();
    EXPECT_FALSE(state.contains("error")) << state.dump();

    k.Signal(SIGTERM);
    EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  }

  // At start such a file is an error, not a service on the defaults (and
  // the FIFO does not hold the start up).
  ASSERT_EQ(::unlink(p.config.c_str()), 0);
  ASSERT_EQ(::mkfifo(p.config.c_str(), 0600), 0);
  Kivod k(p.home, {});
  auto code = k.Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(k.Stderr().find("not a regular file (a FIFO)"), std::string::npos) << k.Stderr();
}

// A 16 KB file with a plug-in config table 8,000 levels deep used to be
// taken, and each GET /v1/config then cost 688 MB and 2.5 s. Near the bound
// the table is served whole; past it the file is refused at read.
TEST(KivodConfigTest, ADeeplyNestedPluginConfigIsRefusedAtReadAndTheRouteStaysCheap) {
  // plugins, instances, the id and config stand above the table.
  constexpr int kDeepest = 256 - 4;
  Profile p(DeepPluginConfig(kDeepest));
  Kivod k(p.home, {});
  ASSERT_TRUE(WaitForFile(p.sock)) << k.Stderr();
  auto state = p.State();
  nlohmann::json at = state["config"]["plugins"]["instances"]["acme.store"]["config"];
  for (int i = 0; i < kDeepest && at.is_object(); ++i) at = at["t"];
  EXPECT_EQ(at, nlohmann::json({{"leaf", 1}})) << state.dump().substr(0, 400);

  const std::string deep = DeepPluginConfig(8000);
  ASSERT_GT(deep.size(), 16000u);
  p.Replace(deep);
  auto lines = p.ConfigLines(1);
  ASSERT_EQ(lines.size(), 1u) << k.Stderr();
  EXPECT_EQ(lines[0]["msg"], "config.rejected");
  auto r = Local(p.sock, "GET", "/v1/config");
  ASSERT_EQ(r.status, 200) << r.head;
  // The configuration in force is still the one near the bound.
  EXPECT_LT(r.body.size(), 32u * 1024) << r.body.size();
  state = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_EQ(state["error"], "toml: line 4, column 1: tables and arrays nest more than 256 levels deep") << r.body;
  EXPECT_TRUE(state["config"]["plugins"]["instances"]["acme.store"]["config"].contains("t"));

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

}  // namespace
}  // namespace kivo::kivod
