// The diagnostics routes of the running service: exception reports reach
// the service log, the parts the service has no controller for yet refuse
// honestly.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "app/service/internal/server/server_testutil_test.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Kivod;
using testing::WaitForFile;

TEST(KivodDiagnosticsTest, ExceptionReportsAreLoggedAndTheRestIsUnavailable) {
  TestDir home;
  Kivod k(home, {});
  std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();

  auto report = server::testing::Do(sock, "POST", "/v1/diagnostics/exception",
                                    R"({"type":"GuiPanic","process_role":"gui","value":"secret text"})");
  EXPECT_EQ(report.status, 204) << report.body;

  // The levels and telemetry state come from the configuration.
  auto levels = server::testing::Do(sock, "GET", "/v1/diagnostics/log-level");
  ASSERT_EQ(levels.status, 200) << levels.body;
  auto lj = nlohmann::json::parse(levels.body);
  EXPECT_EQ(lj["local"]["effective_level"], "info") << levels.body;
  EXPECT_EQ(lj["local"]["source"], "config");
  EXPECT_TRUE(lj["local"]["expires_at_ms"].is_null());
  auto telemetry = server::testing::Do(sock, "GET", "/v1/diagnostics/telemetry");
  ASSERT_EQ(telemetry.status, 200) << telemetry.body;
  EXPECT_EQ(nlohmann::json::parse(telemetry.body)["effective_enabled"], false);

  struct Case {
    std::string method, target, body;
  } refused[] = {
      {"PUT", "/v1/diagnostics/log-level", R"({"target":"local","level":"debug","duration_seconds":60})"},
      {"POST", "/v1/diagnostics/resource-sample",
       R"({"process_role":"gui","app_state":"foreground","window_seconds":1,"cpu_seconds":0})"},
  };
  for (const auto& c : refused) {
    auto r = server::testing::Do(sock, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 503) << c.target;
    EXPECT_EQ(r.body, "{\"error\":\"invalid diagnostics request\",\"reason\":\"unavailable\"}\n");
  }
  // A malformed body is still the client's fault, whatever the controller.
  EXPECT_EQ(server::testing::Do(sock, "POST", "/v1/diagnostics/exception", "{}").status, 400);

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0);
  // The report is in the profile's local log and on standard error.
  std::string local;
  for (const auto& j : testing::LocalLogLines(home / ".config/kivo", "")) local += j.dump() + "\n";
  for (const std::string& log : {local, k.Stderr()}) {
    EXPECT_NE(log.find("exception.reported"), std::string::npos) << log;
    EXPECT_NE(log.find("GuiPanic"), std::string::npos) << log;
    // The report's value may carry the reporting program's data: not logged.
    EXPECT_EQ(log.find("secret text"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace kivo::kivod
