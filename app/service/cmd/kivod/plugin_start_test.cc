// kivod with enabled plug-ins that cannot start: one that is not installed
// and a broken plug-in directory beside it. The service opens anyway and
// logs each unusable plug-in with its reason; it used to refuse to open
// until the configuration was edited by hand.
#include <sys/stat.h>

#include <sstream>
#include <string>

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

TEST(KivodPluginStartTest, AnUnusableEnabledPluginDoesNotKeepTheServiceFromOpening) {
  TestDir home;
  const std::string dir = home / ".config/kivo";
  std::filesystem::create_directories(dir + "/plugins/lua/broken");
  ::chmod((home / ".config").c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  fsutil::testing::WriteFile(dir + "/plugins/lua/broken/spec.toml", "id = ");
  fsutil::testing::WriteFile(dir + "/config.toml", "[plugins]\nlua = [\"acme.missing\"]\n");
  Kivod k(home, {});
  ASSERT_TRUE(WaitForFile(dir + "/kivo.sock")) << k.Stderr();
  auto status = Local(dir + "/kivo.sock", "GET", "/v1/status");
  EXPECT_EQ(status.status, 200) << status.body;
  // The reason goes to the service's standard error; the local log keeps
  // only the events its filter admits, which this one is not.
  nlohmann::ordered_json line;
  base::testing::WaitUntil(
      [&] {
        std::istringstream err(k.Stderr());
        for (std::string l; std::getline(err, l);) {
          auto j = nlohmann::ordered_json::parse(l, nullptr, false);
          if (j.is_object() && j.value("msg", "") == "host.plugin_unavailable" &&
              j.value("plugin_id", "") == "acme.missing") {
            line = j;
          }
        }
        return !line.is_null();
      },
      std::chrono::seconds(30));
  ASSERT_FALSE(line.is_null()) << k.Stderr();
  EXPECT_EQ(line["reason"], "plugin \"acme.missing\" is not usable: invalid plugin manifest") << line.dump();
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

}  // namespace
}  // namespace kivo::kivod
