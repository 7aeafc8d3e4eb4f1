// The performance page in the audit workspace, loaded through the window's
// mirror from the local-API test server and drawn headless.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/audit_testutil_test.h"
#include "app/desktop/internal/desktopui/audit_view.h"

namespace kivo::desktopui {
namespace {

using nlohmann::json;

TEST(PerfWorkspace, ThePerfEntryLoadsAndShowsWhatTheServiceReports) {
  testing::AuditWindow w;
  const int64_t t0 = 1'700'000'000'000;
  // One core plugin and one script, whose current CPU of 2.5 and 1 adds up to the 3.5 total. The
  // script has no pid or memory fields, so the reply also covers a plugin with those absent.
  const json perf{{"timestamps_ms", {t0 - 5000, t0}},
                  {"total_cpu_percent", 3.5},
                  {"plugins",
                   {{{"id", "system.kivod"}, {"runtime", "core"}, {"running", true}, {"pid", 77},
                     {"current_cpu_percent", 2.5}, {"avg_cpu_percent", 2}, {"cpu_series", {1.5, 2.5}},
                     {"memory_supported", true}, {"current_memory_bytes", 30 << 20}, {"memory_series", {20 << 20, 30 << 20}}},
                    {{"id", "demo.lua"}, {"name", "Demo"}, {"runtime", "lua"}, {"running", true},
                     {"current_cpu_percent", 1}, {"avg_cpu_percent", 1}, {"cpu_series", {1, 1}}}}}};
  // The question mark keeps this route's key apart from the background one below.
  w.service.Route("GET /v1/audit/perf?", [&](const api::testing::RecordedRequest&) {
    return api::testing::JsonReply(200, perf.dump());
  });
  w.service.Route("GET /v1/audit/perf/background", [&](const api::testing::RecordedRequest&) {
    return api::testing::JsonReply(200, json{{"sessions", json::array()}}.dump());
  });
  // The tab is chosen before the first frame, so no frame asks for the trace list.
  w.view.auditTrail.nav = "perf";
  desktopkit::testutil::Harness h(false, 1400, 1000);
  auto frame = [&] {
    w.Frame();
    h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
      auditWorkspaceDescription d = auditWorkspace(w.view, kit, ui);
      ui::Style col;
      col.width = 1300;
      col.height = 960;
      ui.Open(ui::Kind::Box, col);
      // Toolbar may be unset, and calling an empty function would throw.
      if (d.props.Toolbar) d.props.Toolbar();
      d.content();
      ui.Close();
    });
  };
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        // Polling draws: each try runs a whole frame before it looks at the loaded flag.
        frame();
        return w.view.audit.perf.loaded;
      },
      std::chrono::seconds(10)));
  // Two more frames, so that the lookups below read a tree built and laid out after the data came
  // in.
  frame();
  frame();
  EXPECT_NE(h.ui().Find("perf-refresh"), nullptr);
  EXPECT_EQ(h.At({"kpi-cpu", "figure"}).text, "3.5%");
  // The service's series, ranked by current CPU, with the host's name.
  const ui::Element& kivod = h.Get("row-system.kivod");
  const ui::Element& demo = h.Get("row-demo.lua");
  // A smaller y is higher on the page: 2.5 ranks above 1.
  EXPECT_LT(kivod.rect.y, demo.rect.y);
  EXPECT_EQ(h.At({"row-system.kivod", "sub"}).text, "system.kivod · PID 77");
  EXPECT_EQ(h.At({"row-demo.lua", "name"}).text, "Demo");
  // 30 << 20 is 31457280 bytes, exactly 30 times 1024 times 1024, hence the .0.
  EXPECT_EQ(h.At({"row-system.kivod", "mem", "cur"}).text, "30.0 MB");
  EXPECT_NE(h.ui().Find("lg-system.kivod"), nullptr);
  EXPECT_EQ(h.At({"bg-section", "empty"}).text, "所选时间段暂无后台性能统计");
  EXPECT_GE(w.service.Count("/v1/audit/perf?"), 1u);
}

}  // namespace
}  // namespace kivo::desktopui
