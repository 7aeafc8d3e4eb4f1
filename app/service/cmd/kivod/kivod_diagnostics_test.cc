// The diagnostics routes of the running service: the levels and the
// telemetry state come from its observability controller, a level override
// set with `kivo dev logs level` changes what reaches the local log until
// it runs out, exception reports are taken without logging their text, and
// the parts the service has no controller for yet refuse honestly.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "app/service/internal/host/otlp_collector_testutil_test.h"
#include "app/service/internal/server/server_testutil_test.h"
#include "internal/base/base_testutil_test.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Kivod;
using testing::WaitForFile;

constexpr const char* kInvalid = "{\"error\":\"invalid diagnostics request\",\"reason\":\"invalid_argument\"}\n";

// The levels of a profile without overrides, local at `local`.
std::string ConfigLevels(const std::string& local) {
  return R"({"local":{"configured_level":")" + local + R"(","effective_level":")" + local +
         R"(","source":"config","expires_at_ms":null,"dropped_records":0},)"
         R"("remote":{"configured_level":"warn","effective_level":"warn","source":"config","expires_at_ms":null,)"
         R"("dropped_records":0},"telemetry_enabled":false,"remote_logs_enabled":false})"
         "\n";
}

// An initialised profile with `text` as its config.toml.
void WriteConfig(const TestDir& home, const std::string& text) {
  {
    Kivod init(home, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  const std::string dir = home / ".config/kivo";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  fsutil::testing::WriteFile(dir + "/config.toml", text);
  std::filesystem::permissions(dir + "/config.toml",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(KivodDiagnosticsTest, StateRecordsAreExactAndExceptionTextIsNeverLogged) {
  TestDir home;
  WriteConfig(home, "[telemetry]\nenabled = false\n");
  Kivod k(home, {});
  std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();

  auto levels = server::testing::Do(sock, "GET", "/v1/diagnostics/log-level");
  ASSERT_EQ(levels.status, 200) << levels.body;
  EXPECT_EQ(levels.body, ConfigLevels("info"));
  // The restart list is a list and an absent error code null, never false
  // or "".
  auto telemetry = server::testing::Do(sock, "GET", "/v1/diagnostics/telemetry");
  ASSERT_EQ(telemetry.status, 200) << telemetry.body;
  const std::string off =
      R"({"requested_enabled":false,"state":"disabled","last_error_code":null,"dropped_records":0,"export_failures":0)";
  EXPECT_EQ(telemetry.body, R"({"configured_enabled":false,"effective_enabled":false,"restart_required":[],)"
                            R"("credential_configured":false,"logs":)" +
                                off + "},\"metrics\":" + off + "},\"analytics\":" + off +
                                R"(,"pending_records":0},"traces":)" + off + "}}\n");

  auto report = server::testing::Do(sock, "POST", "/v1/diagnostics/exception",
                                    R"({"type":"GuiPanic","process_role":"gui","value":"secret text"})");
  EXPECT_EQ(report.status, 204) << report.body;
  // A malformed body is still the client's fault, whatever the controller.
  EXPECT_EQ(server::testing::Do(sock, "POST", "/v1/diagnostics/exception", "{}").status, 400);
  // Desktop samples reach the controller's checks (kept only by a metrics
  // generation, which this unconfigured service does not run).
  auto sample = server::testing::Do(sock, "POST", "/v1/diagnostics/resource-sample",
                                    R"({"process_role":"gui","app_state":"foreground","window_seconds":1,"cpu_seconds":0})");
  EXPECT_EQ(sample.status, 204) << sample.body;
  sample = server::testing::Do(sock, "POST", "/v1/diagnostics/resource-sample",
                               R"({"process_role":"service","app_state":"background","window_seconds":1,"cpu_seconds":0})");
  EXPECT_EQ(sample.status, 400) << "the service's own role is no desktop's";
  EXPECT_EQ(sample.body, kInvalid);
  auto panel = server::testing::Do(sock, "POST", "/v1/diagnostics/quick-panel-sample",
                                   R"({"event":"search","mode":"local_filter","result":"failed","duration_seconds":0.2})");
  EXPECT_EQ(panel.status, 204) << panel.body;
  panel = server::testing::Do(sock, "POST", "/v1/diagnostics/quick-panel-sample",
                              R"({"event":"search","mode":"local_filter","result":"dispatched","duration_seconds":0.2})");
  EXPECT_EQ(panel.status, 400) << panel.body;
  // The controller's refusals: out-of-range durations, unknown words.
  for (const char* body : {R"({"target":"local","level":"debug","duration_seconds":3601})",
                           R"({"target":"local","level":"debug","duration_seconds":0})",
                           R"({"target":"local","level":"DEBUG","duration_seconds":60})",
                           R"({"target":"both","level":"debug","duration_seconds":60})"}) {
    auto r = server::testing::Do(sock, "PUT", "/v1/diagnostics/log-level", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, kInvalid) << body;
  }
  EXPECT_EQ(server::testing::Do(sock, "GET", "/v1/diagnostics/log-level").body, ConfigLevels("info"))
      << "a refused change changes nothing";

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0);
  std::string local;
  for (const auto& j : testing::LocalLogLines(home / ".config/kivo", "")) local += j.dump() + "\n";
  // The report's type and value may carry the reporting program's data.
  EXPECT_EQ(local.find("GuiPanic"), std::string::npos) << local;
  for (const std::string& log : {local, k.Stderr()}) EXPECT_EQ(log.find("secret text"), std::string::npos) << log;
}

// The DEBUG "pipeline.completed" lines of the profile's local log.
std::vector<nlohmann::ordered_json> DebugCommits(const std::string& profile) {
  std::vector<nlohmann::ordered_json> out;
  for (auto& j : testing::LocalLogLines(profile, "pipeline.completed")) {
    if (j.is_object() && j.value("level", "") == "DEBUG") out.push_back(std::move(j));
  }
  return out;
}

std::string Clip(const std::string& request_id) {
  return nlohmann::json{{"request_id", request_id},
                        {"local_only", true},
                        {"snapshot", {{"Parts", nlohmann::json::array({{{"Format", "text/plain"},
                                                                        {"Data", "bm90ZXMgZm9yIGZyaWRheQ=="}}})}}}}
      .dump();
}

TEST(KivodDiagnosticsTest, ALocalOverrideWritesDebugLinesUntilItRunsOut) {
  TestDir home;
  WriteConfig(home, "[logging]\nlevel = \"warn\"\n[telemetry]\nenabled = false\n");
  Kivod k(home, {});
  const std::string profile = home / ".config/kivo";
  const std::string sock = profile + "/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  EXPECT_EQ(server::testing::Do(sock, "GET", "/v1/diagnostics/log-level").body, ConfigLevels("warn"));

  // Below the configured level nothing of a commit is written.
  ASSERT_EQ(server::testing::Do(sock, "POST", "/v1/submissions", Clip("quiet")).status, 200);

  Kivod set(home, {"dev", "logs", "level", "debug", "--for", "2s"}, {}, false, KIVO_CLI_PATH);
  ASSERT_EQ(set.Wait(), 0) << set.Stderr();
  // The command prints the record with its own key order.
  auto state = nlohmann::json::parse(set.Stdout(), nullptr, false);
  ASSERT_TRUE(state.is_object()) << set.Stdout();
  ASSERT_TRUE(state["local"]["expires_at_ms"].is_number_integer()) << set.Stdout();
  const int64_t expires = state["local"]["expires_at_ms"].get<int64_t>();
  const std::string overridden =
      R"({"local":{"configured_level":"warn","effective_level":"debug","source":"override","expires_at_ms":)" +
      std::to_string(expires) +
      R"(,"dropped_records":0},"remote":{"configured_level":"warn","effective_level":"warn","source":"config",)"
      R"("expires_at_ms":null,"dropped_records":0},"telemetry_enabled":false,"remote_logs_enabled":false})"
      "\n";
  EXPECT_EQ(state, nlohmann::json::parse(overridden)) << set.Stdout();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(expires, now_ms + 2000);
  EXPECT_GT(expires, now_ms - 60000);

  // Within the override a commit's DEBUG line reaches the local log, with
  // only the attributes its rule lets through.
  ASSERT_EQ(server::testing::Do(sock, "POST", "/v1/submissions", Clip("loud")).status, 200);
  std::vector<nlohmann::ordered_json> lines;
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !(lines = DebugCommits(profile)).empty(); },
                                       std::chrono::seconds(30)))
      << k.Stderr();
  ASSERT_TRUE(lines[0].contains("time")) << lines[0].dump();
  lines[0].erase("time");
  EXPECT_EQ(lines[0].dump(), R"({"level":"DEBUG","msg":"pipeline.completed","result":"succeeded","stage":"commit"})");

  // The override runs out on its own: read after its deadline the levels
  // are the configuration's again.
  std::string read;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        read = server::testing::Do(sock, "GET", "/v1/diagnostics/log-level").body;
        if (read != ConfigLevels("warn")) {
          EXPECT_EQ(read, overridden);
        }
        return read == ConfigLevels("warn");
      },
      std::chrono::seconds(30)))
      << read;
  ASSERT_EQ(server::testing::Do(sock, "POST", "/v1/submissions", Clip("quiet-again")).status, 200);

  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  // The commit after the deadline wrote no DEBUG line.
  EXPECT_EQ(DebugCommits(profile).size(), 1u);
  // The change itself was logged while the override let INFO through.
  auto changed = testing::LocalLogLines(profile, "diagnostics.changed");
  ASSERT_EQ(changed.size(), 1u);
  changed[0].erase("time");
  EXPECT_EQ(changed[0].dump(), R"({"level":"INFO","msg":"diagnostics.changed","source":"override","target":"local"})");
}

}  // namespace
}  // namespace kivo::kivod

namespace kivo::kivod {
namespace {

// A configured service sends its logs and metrics to the collector the
// profile names, over HTTPS that checks the collector's certificate, and
// leaves nothing running when stopped.
TEST(KivodDiagnosticsTest, AConfiguredServiceExportsLogsAndMetricsToTheCollector) {
#if !KIVO_TEST_COLLECTOR
  GTEST_SKIP() << "kivod was built without KIVO_TEST_COLLECTOR, so it cannot trust the test collector's CA";
#else
  host::testing::OtlpCollector collector;
  TestDir home;
  WriteConfig(home, "[telemetry]\nenabled = true\nendpoint = \"" + collector.endpoint() +
                        "\"\n[telemetry.logs]\nenabled = true\nlevel = \"debug\"\n"
                        "[telemetry.metrics]\nenabled = true\n[telemetry.traces]\nenabled = false\n"
                        "[telemetry.analytics]\nenabled = false\n");
  Kivod k(home, {}, {{"KIVO_TEST_COLLECTOR_CA", collector.ca_file()}});
  std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  auto telemetry = server::testing::Do(sock, "GET", "/v1/diagnostics/telemetry");
  ASSERT_EQ(telemetry.status, 200) << telemetry.body;
  auto state = nlohmann::json::parse(telemetry.body);
  EXPECT_EQ(state["logs"]["state"], "active") << telemetry.body;
  EXPECT_EQ(state["metrics"]["state"], "active") << telemetry.body;

  // Stopping flushes what is queued: the records of the start and the stop
  // reach the collector without waiting out an export interval.
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  int logs = 0, metrics = 0;
  for (const auto& r : collector.requests()) {
    EXPECT_EQ(r.method, "POST") << r.path;
    EXPECT_NE(r.head.find("Content-Type: application/x-protobuf"), std::string::npos) << r.head;
    if (r.path == "/v1/logs" && !r.body.empty()) ++logs;
    if (r.path == "/v1/metrics" && r.body.find("kivo.") != std::string::npos) ++metrics;
  }
  EXPECT_GT(logs, 0) << k.Stderr();
  EXPECT_GT(metrics, 0) << k.Stderr();
  // Nothing of the service is left: its socket is gone with it and a
  // second request finds no one.
  EXPECT_NE(server::testing::Do(sock, "GET", "/v1/diagnostics/telemetry").status, 200);
#endif
}

}  // namespace
}  // namespace kivo::kivod
