// The performance page in the audit workspace, loaded through the window's
// mirror from the local-API test server and drawn headless.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/audit/audit_testutil_test.h"
#include "app/desktop/internal/desktopui/audit/audit_view.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

using nlohmann::json;

TEST(PerfWorkspace, ThePerfEntryLoadsAndShowsWhatTheServiceReports) {
  testing::AuditWindow w;
  const int64_t t0 = 1'700'000'000'000;
  const json perf{{"timestamps_ms", {t0 - 5000, t0}},
                  {"total_cpu_percent", 3.5},
                  {"plugins",
                   {{{"id", "system.kivod"}, {"runtime", "core"}, {"running", true}, {"pid", 77},
                     {"current_cpu_percent", 2.5}, {"avg_cpu_percent", 2}, {"cpu_series", {1.5, 2.5}},
                     {"memory_supported", true}, {"current_memory_bytes", 30 << 20}, {"memory_series", {20 << 20, 30 << 20}}},
                    {{"id", "demo.lua"}, {"name", "Demo"}, {"runtime", "lua"}, {"running", true},
                     {"current_cpu_percent", 1}, {"avg_cpu_percent", 1}, {"cpu_series", {1, 1}}}}}};
  w.service.Route("GET /v1/audit/perf?", [&](const api::testing::RecordedRequest&) {
    return api::testing::JsonReply(200, perf.dump());
  });
  w.service.Route("GET /v1/audit/perf/background", [&](const api::testing::RecordedRequest&) {
    return api::testing::JsonReply(200, json{{"sessions", json::array()}}.dump());
  });
  w.view.auditTrail.nav = "perf";
  desktopkit::testutil::Harness h(false, 1400, 1000);
  auto frame = [&] { w.DrawWorkspace(h, true); };
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        frame();
        return w.view.audit.perf.loaded;
      },
      std::chrono::seconds(10)));
  frame();
  frame();
  EXPECT_NE(h.ui().Find("perf-refresh"), nullptr);
  EXPECT_EQ(h.At({"kpi-cpu", "figure"}).text, "3.5%");
  // The service's series, ranked by current CPU, with the host's name.
  const ui::Element& kivod = h.Get("row-system.kivod");
  const ui::Element& demo = h.Get("row-demo.lua");
  EXPECT_LT(kivod.rect.y, demo.rect.y);
  EXPECT_EQ(h.At({"row-system.kivod", "sub"}).text, "system.kivod · PID 77");
  EXPECT_EQ(h.At({"row-demo.lua", "name"}).text, "Demo");
  EXPECT_EQ(h.At({"row-system.kivod", "mem", "cur"}).text, "30.0 MB");
  EXPECT_NE(h.ui().Find("lg-system.kivod"), nullptr);
  EXPECT_EQ(h.At({"bg-section", "empty"}).text, "所选时间段暂无后台性能统计");
  EXPECT_GE(w.service.Count("/v1/audit/perf?"), 1u);
}

// The page over what a service reports for 1, 7 and 50 series, point by
// point or in buckets, with and without gaps, and 0 or 3 background
// sessions: every series gets its table row, ranked by current CPU; the
// charts keep the service's points; the background section counts the
// sessions or says there are none.
TEST(PerfWorkspace, OneSevenAndFiftySeriesWithGapsBucketsAndSessions) {
  const struct {
    int series, points;
    int64_t resolution;  // 0: a point per sample
    bool gaps;
    int sessions;
  } cases[] = {{1, 2, 0, false, 0}, {7, 180, 0, true, 3}, {50, 1024, 84'376, true, 3}, {50, 720, 0, false, 0}};
  const int64_t t0 = 1'700'000'000'000;
  for (const auto& c : cases) {
    const std::string name = fmt::format("{} series, {} points, {} sessions", c.series, c.points, c.sessions);
    SCOPED_TRACE(name);
    const int64_t step = c.resolution > 0 ? c.resolution : 5000;
    json ts = json::array(), gaps = json::array(), plugins = json::array();
    for (int i = 0; i < c.points; ++i) {
      ts.push_back(t0 - (c.points - 1 - i) * step);
      gaps.push_back(c.gaps && i % 97 == 50);
    }
    std::vector<std::string> ids;
    for (int k = 0; k < c.series; ++k) {
      ids.push_back(k == 0 ? "system.kivod" : fmt::format("demo.p{:02}", k));
      json cpu = json::array();
      for (int i = 0; i < c.points; ++i) cpu.push_back(0.25 * k + (i % 3));
      // In the service's order the current CPU rises: the table turns it round.
      plugins.push_back({{"id", ids.back()}, {"runtime", k == 0 ? "core" : "lua"}, {"running", true},
                         {"current_cpu_percent", 0.5 + k}, {"avg_cpu_percent", 0.25 * k}, {"cpu_series", cpu}});
    }
    json perf{{"timestamps_ms", ts}, {"chart_gaps", gaps}, {"memory_chart_gaps", gaps}, {"plugins", plugins}};
    if (c.resolution > 0) perf["chart_resolution_ms"] = c.resolution;
    json bg{{"sessions", json::array()}};
    if (c.sessions > 0) {
      const auto window = [](const char* status, int64_t from, int64_t to) {
        return json{{"status", status},     {"started_at_ms", from}, {"ended_at_ms", to},
                    {"duration_ms", to - from}, {"sample_count", 12},   {"total_avg_cpu_percent", 1.5}};
      };
      bg["summary"] = window("summary", t0 - 86'400'000, t0);
      for (int i = 0; i < c.sessions; ++i) {
        const int64_t end = t0 - 600'000 - i * 7'200'000;
        bg["sessions"].push_back(window(i == 0 ? "active" : "completed", end - 3'000'000, end));
      }
    }
    testing::AuditWindow w;
    w.service.Route("GET /v1/audit/perf?", [&](const api::testing::RecordedRequest&) {
      return api::testing::JsonReply(200, perf.dump());
    });
    w.service.Route("GET /v1/audit/perf/background", [&](const api::testing::RecordedRequest&) {
      return api::testing::JsonReply(200, bg.dump());
    });
    w.view.auditTrail.nav = "perf";
    desktopkit::testutil::Harness h(false, 1400, 1000);
    auto frame = [&] { w.DrawWorkspace(h); };
    const auditPerfState& s = w.view.audit.perf;
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          frame();
          return s.loaded && s.backgroundLoaded;
        },
        std::chrono::seconds(10)));
    frame();
    frame();
    EXPECT_FALSE(s.failed);
    ASSERT_EQ(s.data.plugins.size(), ids.size());
    for (size_t k = 0; k < ids.size(); ++k) EXPECT_EQ(s.data.plugins[k].id, ids[k]) << "the service's order kept";
    EXPECT_EQ(s.data.timestamps_ms.size(), static_cast<size_t>(c.points));
    EXPECT_EQ(s.data.chart_resolution_ms, c.resolution);
    EXPECT_EQ(std::count(s.data.chart_gaps.begin(), s.data.chart_gaps.end(), true),
              std::count(gaps.begin(), gaps.end(), json(true)));
    // Every series has its row, the highest current CPU on top.
    float y = -1;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      const ui::Element* row = h.ui().Find("row-" + *it);
      ASSERT_NE(row, nullptr) << *it;
      EXPECT_GT(row->rect.y, y) << *it;
      y = row->rect.y;
    }
    EXPECT_NE(h.ui().Find("lg-" + ids.back()), nullptr) << "the top CPU series in the legend";
    if (c.sessions > 0) {
      EXPECT_EQ(h.At({"toggle", "sum", "label"}).text, fmt::format("全部汇总 ({})", c.sessions));
      for (int i = 0; i < c.sessions; ++i) EXPECT_NE(h.ui().Find("seg-" + std::to_string(i)), nullptr) << i;
      EXPECT_EQ(h.ui().Find("seg-" + std::to_string(c.sessions)), nullptr);
    } else {
      EXPECT_EQ(h.At({"bg-section", "empty"}).text, "所选时间段暂无后台性能统计");
    }
  }
}

}  // namespace
}  // namespace kivo::desktopui

namespace kivo::desktopui {
namespace {

// The first text at or below `at`, and whether it was cut with an ellipsis
// where it was placed.
std::pair<std::string, bool> firstText(const ui::Ui& ui, const ui::Element& at) {
  std::vector<const ui::Element*> todo{&at};
  while (!todo.empty()) {
    const ui::Element* e = todo.back();
    todo.pop_back();
    if (e->kind == ui::Kind::Text && !e->text.empty()) return {e->text, e->text_block && e->text_block->ellipsized()};
    for (auto c = e->children.rbegin(); c != e->children.rend(); ++c) todo.push_back(&ui.elements()[static_cast<size_t>(*c)]);
  }
  return {"", false};
}

// The main window at its default 1100 x 720, in English and in German (the
// longest language): the audit page's storage card, the performance page's
// four figure cards (four share the row from 820 up, beside their
// sparklines) and its chart headings show their labels and figures whole,
// and the traces page's title shows whole in the toolbar.
TEST(PerfWorkspace, ItsLabelsAndFiguresAreWholeAtTheDefaultWindowSize) {
  const int64_t t0 = 1'700'000'000'000;
  const json perf{{"timestamps_ms", {t0 - 5000, t0}},
                  {"total_cpu_percent", 3.5},
                  {"plugins",
                   {{{"id", "system.kivod"}, {"runtime", "core"}, {"running", true}, {"pid", 77},
                     {"current_cpu_percent", 2.5}, {"avg_cpu_percent", 2}, {"cpu_series", {1.5, 17.25}},
                     {"memory_supported", true}, {"current_memory_bytes", 30 << 20},
                     {"memory_series", {20 << 20, 170 << 20}}},
                    {{"id", "demo.lua"}, {"name", "Demo"}, {"runtime", "lua"}, {"running", true},
                     {"current_cpu_percent", 1}, {"avg_cpu_percent", 1}, {"cpu_series", {1, 1}}}}}};
  for (const char* lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    testing::AuditWindow w;
    w.service.Route("GET /v1/audit/perf?", [&](const api::testing::RecordedRequest&) {
      return api::testing::JsonReply(200, perf.dump());
    });
    w.service.Route("GET /v1/audit/perf/background", [&](const api::testing::RecordedRequest&) {
      return api::testing::JsonReply(200, json{{"sessions", json::array()}}.dump());
    });
    registerWorkspaces(w.view.hooks);
    w.view.language = lang;
    w.view.page = "audit";
    w.view.auditTrail.nav = "perf";
    ui::HeadlessWindow win{w.clock, 1100, 720};
    const auto frame = [&] { win.Frame([&](ui::Ui& ui) { view(ui, w.view); }); };
    ASSERT_TRUE(w.FramesUntil([&] {
      frame();
      return w.view.audit.perf.loaded && win.ui().Find("kpi-top-mem") != nullptr;
    }));
    frame();
    frame();
    std::vector<std::string> cut, seen;
    const auto check = [&](std::string_view card, std::string_view part) {
      const ui::Element* at = win.ui().Find(card);
      if (at == nullptr) return seen.push_back(std::string(card) + " missing");
      for (int c : at->children) {
        const ui::Element& child = win.ui().elements()[static_cast<size_t>(c)];
        if (child.key != part) continue;
        auto [text, ellipsized] = firstText(win.ui(), child);
        seen.push_back(text);
        if (ellipsized) cut.push_back(std::string(card) + "/" + std::string(part) + ": " + text);
      }
    };
    for (const char* card : {"kpi-cpu", "kpi-mem", "kpi-top-cpu", "kpi-top-mem"}) {
      for (const char* part : {"head", "value"}) check(card, part);
    }
    // Every text of the cards, not only the first of each part.
    for (const char* card : {"kpi-cpu", "kpi-mem", "kpi-top-cpu", "kpi-top-mem", "storage-card"}) {
      const ui::Element* at = win.ui().Find(card);
      ASSERT_NE(at, nullptr) << card;
      std::vector<const ui::Element*> todo{at};
      while (!todo.empty()) {
        const ui::Element* e = todo.back();
        todo.pop_back();
        if (e->kind == ui::Kind::Text && e->text_block && e->text_block->ellipsized()) {
          cut.push_back(std::string(card) + ": " + e->text);
        }
        for (int c : e->children) todo.push_back(&win.ui().elements()[static_cast<size_t>(c)]);
      }
    }
    for (const ui::Element& e : win.ui().elements()) {
      if (e.key != "head") continue;
      const ui::Element& parent = win.ui().elements()[static_cast<size_t>(e.parent)];
      if (parent.role != "region") continue;  // the trend cards' headings
      for (int c : e.children) {
        const ui::Element& t = win.ui().elements()[static_cast<size_t>(c)];
        if (t.text_block && t.text_block->ellipsized()) cut.push_back(parent.label + ": " + t.text);
      }
    }
    EXPECT_TRUE(cut.empty()) << ::testing::PrintToString(cut);
    EXPECT_GE(seen.size(), 8u) << ::testing::PrintToString(seen);

    // The traces page: its heading in the toolbar, beside the search, the
    // filters and the menu, gives way (the menu's label, then the count)
    // before its title is cut.
    w.view.auditTrail.nav = "";
    ASSERT_TRUE(w.FramesUntil([&] {
      frame();
      return !w.view.auditTrail.loading && win.ui().Find("split-heading") != nullptr;
    }));
    for (int i = 0; i < 3; ++i) frame();  // the toolbar measures its row, then fits it
    const ui::Element* heading = win.ui().Find("split-heading");
    ASSERT_NE(heading, nullptr);
    const auto [title, titleCut] = firstText(win.ui(), *heading);
    EXPECT_EQ(title, w.view.tr("复制生命周期追踪"));
    EXPECT_FALSE(titleCut) << title;
  }
}

// The audit sidebar at the default window size, in each of the six
// languages: every label of its sections, entries and storage footer is
// whole (a text that does not fit wraps or takes room, never an ellipsis).
TEST(AuditSidebar, NoLabelIsCutInAnyLanguage) {
  for (const i18n::Language& lang : i18n::SupportedLanguages()) {
    SCOPED_TRACE(lang.code);
    testing::AuditWindow w;
    registerWorkspaces(w.view.hooks);
    w.view.language = std::string(lang.code);
    w.view.page = "audit";
    ui::HeadlessWindow win{w.clock, 1100, 720};
    const auto frame = [&] { win.Frame([&](ui::Ui& ui) { view(ui, w.view); }); };
    ASSERT_TRUE(w.FramesUntil([&] {
      frame();
      return !w.view.auditTrail.loading && win.ui().Find("storage-card") != nullptr;
    }));
    for (int i = 0; i < 3; ++i) frame();  // the sidebar measures its texts, then fits them
    const ui::Element* sidebar = win.ui().Find("audit-sidebar");
    ASSERT_NE(sidebar, nullptr);
    std::vector<std::string> cut, seen;
    std::vector<const ui::Element*> todo{sidebar};
    while (!todo.empty()) {
      const ui::Element* e = todo.back();
      todo.pop_back();
      if (e->kind == ui::Kind::Text && !e->text.empty()) {
        seen.push_back(e->text);
        if (e->text_block && e->text_block->ellipsized()) cut.push_back(e->key + ": " + e->text);
      }
      for (int c : e->children) todo.push_back(&win.ui().elements()[static_cast<size_t>(c)]);
    }
    EXPECT_TRUE(cut.empty()) << ::testing::PrintToString(cut);
    // The walk reached the labels: both section titles, eight entries and
    // the footer's texts.
    EXPECT_GE(seen.size(), 12u) << ::testing::PrintToString(seen);
  }
}

}  // namespace
}  // namespace kivo::desktopui
