/*
 * Checks the performance part of the audit page from the text helpers up to loading. Label,
 * format, axis and decoding functions are called directly; the chart and sparkline painters draw
 * into a recorder whose calls are compared with hand-worked coordinates; smaller blocks are drawn
 * in a headless window and read back as elements and pixels. The loading tests start a load
 * against a fake service, run frames or polls until the state stops loading, then look at the
 * state and the request log. Time comes from fake clocks, so ages, waits and limits pass only when
 * a test advances them. The process time zone is shared by all the tests and is UTC unless a test
 * changes it for its own length.
 */
#include "app/desktop/internal/desktopui/audit_perf.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "app/desktop/internal/desktopui/audit_perf_chart.h"
#include "app/desktop/internal/desktopui/audit_perf_state.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_wake.h"
#include "app/desktop/internal/desktopui/plugin_builtins.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {
namespace {

// Local times are read in UTC here, whatever the machine's zone.
class PerfUtc : public ::testing::Environment {
 public:
  // tzset makes the C library read the changed variable. This runs before the first test, and the
  // expected local times, such as 09:05 for kMarch7, depend on it.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// Initialising a namespace-scope constant registers the environment before main runs the tests.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new PerfUtc);

// Times in these tests are Unix milliseconds, so a minute is 60,000.
constexpr int64_t kMinute = 60'000;
// 2026-03-07 09:05 UTC.
constexpr int64_t kMarch7 = 1772874300000;

// Up to three leading characters are kept in upper case for names such as "kivod", and an inner
// space counts as one of them ("a b" gives "A B"). A name starting with a digit or a Chinese
// character gives that one character, and "xét" stops before the accented letter. Outer blanks are
// dropped first, and a name with nothing left gives "P".
TEST(PerfLabels, ShortLabels) {
  struct Case {
    std::string name, label;
  } cases[] = {
      {"GUI 主窗口", "GUI"}, {"kivod 后台服务", "KIV"}, {"Helper 托盘助手", "HEL"}, {"悬浮模式", "悬"},
      {"内容分类", "内"},    {"a b", "A B"},           {"x\u00e9t", "X"},         {"7zip", "7"},
      {"  ", "P"},           {"", "P"},                {" ab ", "AB"},            {"q", "Q"},
  };
  // The name is added to the message because one loop covers all the cases, and the failing line
  // alone would not tell which one broke.
  for (const Case& c : cases) EXPECT_EQ(perfPluginShortLabel(c.name), c.label) << c.name;
}

TEST(PerfLabels, DisplayNamesAndPaletteColours) {
  viewState v;
  v.language = "zh-CN";
  desktopkit::Kit kit = desktopkit::For(false);
  // The view is captured by reference, so the change of language further down takes effect in
  // later calls without a new helper.
  auto meta = [&](const std::string& id, const std::string& name, int i) {
    AuditPluginPerfSeries s;
    s.id = id;
    s.name = name;
    return perfMetaFor(v, kit, i, s);
  };
  // Series 0, 8 and 16 share the first colour; 6 has its own colour on the
  // first's tile; 7 is the slate one on a secondary tile.
  for (int i : {0, 8, 16}) EXPECT_EQ(meta("p", "x", i).color.Hex(), "#2B7FFF");
  // Line colour and tile background are chosen separately: series 6 differs from series 0 in the
  // first and equals it in the second. A change to one table must not be assumed to move the
  // other.
  EXPECT_EQ(meta("p", "x", 6).color.Hex(), "#6366F1");
  EXPECT_EQ(meta("p", "x", 6).tileBg, meta("p", "x", 0).tileBg);
  EXPECT_EQ(meta("p", "x", 7).color.Hex(), "#64748B");
  EXPECT_EQ(meta("p", "x", 7).tileBg, kit.Color("background-secondary-default"));
  EXPECT_EQ(meta("p", "x", 7).tileFg, kit.Color("text-secondary"));
  // The stack is rose wherever it stands.
  for (int i : {0, 3, 9}) EXPECT_EQ(meta("system.stack", "", i).color.Hex(), "#EC003F");
  EXPECT_EQ(meta("system.stack", "", 0).tileBg, kit.Color("status-rose-background"));
  // A blank name shows the id; a built-in id shows the table's name
  // whatever the service calls it.
  perfSeriesMeta blank = meta("ext.tool", " \t ", 1);
  EXPECT_EQ(blank.name, "ext.tool");
  // The short label is made from the name finally shown, not from the one received: the blank name
  // became "ext.tool", hence "EXT".
  EXPECT_EQ(blank.shortLabel, "EXT");
  EXPECT_EQ(meta("builtin.security", "guard", 0).name, "敏感内容拦截");
  EXPECT_EQ(meta("com.x", " Named ", 0).name, " Named ");  // as sent, untrimmed
  EXPECT_EQ(meta("system.kivod", "anything", 0).name, "kivod 后台服务");
  // The interface language is followed.
  v.language = "en";
  EXPECT_EQ(meta("system.stack", "", 2).name, "Floating Stack");
  // The short label follows the translated name, so the same series changes its tile text with the
  // language.
  EXPECT_EQ(meta("system.stack", "", 2).shortLabel, "FLO");
  EXPECT_EQ(meta("builtin.security", "", 0).name, "Sensitive Content Guard");
}

// These processes take their colour from the id: kivod at index 7 has the same blue that the
// plug-in palette gives index 0. Only the GUI case depends on the index passed in.
TEST(PerfLabels, BackgroundProcessesKeepTheirColours) {
  viewState v;
  desktopkit::Kit kit = desktopkit::For(true);
  auto colour = [&](const std::string& id, int i) {
    AuditBackgroundPerfProcess p;
    p.id = id;
    return perfBackgroundMeta(v, kit, i, p).color.Hex();
  };
  EXPECT_EQ(colour("system.kivod", 7), "#2B7FFF");
  EXPECT_EQ(colour("system.quick_panel", 0), "#9810FA");
  EXPECT_EQ(colour("system.helper", 0), "#00A6C2");
  EXPECT_EQ(colour("system.cue", 0), "#F57C00");
  EXPECT_EQ(colour("system.stack", 0), "#EC003F");
  EXPECT_EQ(colour("system.gui", 3), "#5EA500");  // the caller's index
}

TEST(PerfLabels, EveryBuiltInPlugInAndHostNameIsTranslated) {
  viewState v;
  v.language = "ja";
  // A text with no translation comes back from tr unchanged, so equality with the key means the
  // Japanese entry is absent. Adding a built-in to the table without translating its name fails
  // here.
  for (const builtinPluginEntry& e : builtinPluginTable()) EXPECT_NE(v.tr(e.name), e.name) << e.name;
  // The host names are not in the table walked above, so they are compared with what a view in its
  // default language shows.
  for (std::string id : {"system.gui", "system.kivod", "system.helper", "system.cue", "system.quick_panel"})
    EXPECT_NE(perfPluginDisplayName(v, id, ""), perfPluginDisplayName(viewState{}, id, "")) << id;
  EXPECT_EQ(builtinPluginByID("builtin.export")->stage, "Action");
  // The lookup is case-sensitive, and an id it does not know gives null, which callers have to
  // check before using the entry.
  EXPECT_EQ(builtinPluginByID("Builtin.export"), nullptr);
}

// Parts are cut, not rounded: 119,999 ms is still "1m". Anything from 1 ms up to a second shows
// "1s", so a positive duration is not shown as nothing, while zero and negatives give an empty
// text. A zero minute part is left out, and hours run on past a day: 90,000,000 / 3,600,000 = 25,
// "25h".
TEST(PerfFormat, Durations) {
  struct Case {
    int64_t ms;
    std::string text;
  } cases[] = {{0, ""},          {-5, ""},          {1, "1s"},         {999, "1s"},        {59'999, "59s"},
               {60'000, "1m"},   {119'999, "1m"},   {3'599'999, "59m"}, {3'600'000, "1h"}, {3'660'000, "1h 1m"},
               {90'000'000, "25h"}};
  for (const Case& c : cases) EXPECT_EQ(formatPerfDuration(c.ms), c.text) << c.ms;
}

TEST(PerfFormat, TimeLabelsBySizeOfWindow) {
  // Zero stands for no time whatever the window, so it gives the placeholder and not 1 January
  // 1970. Negative times are treated alike.
  for (const char* w : {"1h", "7d", "custom"}) EXPECT_EQ(formatPerfTimeLabel(0, w), "--:--");
  EXPECT_EQ(formatPerfTimeLabel(-1, "1h"), "--:--");
  EXPECT_EQ(formatPerfTimeLabel(kMarch7, "7d"), "3/7");
  EXPECT_EQ(formatPerfTimeLabel(kMarch7, "90d"), "3/7");
  // A custom range shows the day and the hour without minutes; the windows of days above show the
  // day alone.
  EXPECT_EQ(formatPerfTimeLabel(kMarch7, "custom"), "3/7 09");
  EXPECT_EQ(formatPerfTimeLabel(kMarch7, "1h"), "09:05");
  // A window name that is not known falls back to the hour and minute form.
  EXPECT_EQ(formatPerfTimeLabel(kMarch7, "weekly"), "09:05");
}

TEST(PerfFormat, MegabytesRoundHalvesAwayFromZero) {
  // One megabyte is 1,048,576 bytes here. 104,857 bytes are 0.0999999 MB, which one decimal turns
  // into 0.1.
  EXPECT_EQ(bytesSeriesToMB({0, 104'857, 1'048'576}), (std::vector<double>{0, 0.1, 1}));
  EXPECT_EQ(bytesSeriesToMB({1'572'864, 1'100'000}), (std::vector<double>{1.5, 1.0}));
  // 0.05 MB exactly: printf's "%.1f" would give 0.0.
  EXPECT_EQ(bytesSeriesToMB({52'428}).front(), 0.0);
  // One byte decides: 52,428 / 1,048,576 lies just under 0.05 and goes down to 0.0, while 52,429
  // lies just over it and goes up to 0.1.
  EXPECT_EQ(bytesSeriesToMB({52'429}).front(), 0.1);
  EXPECT_TRUE(bytesSeriesToMB({}).empty());
  EXPECT_EQ(clamp01f(-1), 0);
  EXPECT_EQ(clamp01f(2), 1);
  // NaN compares false with everything, so a clamp made of plain comparisons could let it through
  // into a width or coordinate. It has to come out as 0.
  EXPECT_EQ(clamp01f(std::nanf("")), 0);
}

// With ordered times a sample stands at its share of the span: 1000 of 4000 ms is 0.25. One step
// backwards makes the whole axis go by index, so sample 1 of three is at 1/2. An index outside the
// samples gives 0, not an error.
TEST(PerfFormat, TimeAxisFractions) {
  perfTimeAxis ordered = newPerfTimeAxis({0, 1000, 4000});
  EXPECT_TRUE(ordered.ordered);
  EXPECT_EQ(ordered.span, 4000);
  EXPECT_EQ(perfTimeFraction(ordered, 1), 0.25);
  EXPECT_EQ(perfTimeFraction(ordered, 2), 1);
  EXPECT_EQ(perfTimeFraction(ordered, 3), 0);   // no such sample
  EXPECT_EQ(perfTimeFraction(ordered, -1), 0);
  perfTimeAxis backwards = newPerfTimeAxis({5000, 1000, 9000});
  EXPECT_FALSE(backwards.ordered);
  EXPECT_EQ(perfTimeFraction(backwards, 1), 0.5);  // evenly, by index
  perfTimeAxis flat = newPerfTimeAxis({7, 7, 7});
  // Equal times count as ordered, but their span is 0, so dividing by it has to be avoided. The
  // last sample still lands at 1, and a lone sample at 0.
  EXPECT_TRUE(flat.ordered);
  EXPECT_EQ(flat.span, 0);
  EXPECT_EQ(perfTimeFraction(flat, 2), 1);
  EXPECT_EQ(perfTimeFraction(newPerfTimeAxis({3}), 0), 0);
}

TEST(PerfRecords, DecodeTheServicesReplies) {
  // The reply's parallel arrays are decoded as they stand, and the 64-bit byte counts stay whole
  // numbers. The availability object is kept as raw JSON, which is why it is read with a string
  // key below.
  auto r = decodeAuditPluginPerf(nlohmann::json::parse(R"({
    "sample_interval_ms": 5000, "timestamps_ms": [1, 2], "chart_gaps": [false, true],
    "total_cpu_percent": 1.5, "total_memory_bytes": 10485760, "total_memory_series": [1, 2],
    "plugins": [{"id": "system.kivod", "name": "kivod", "runtime": "core", "running": true,
                 "cpu_series": [0.5, 1], "memory_supported": true, "memory_series": [3, 4]}],
    "availability": {"status": "healthy"}})"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->timestamps_ms, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r->chart_gaps, (std::vector<bool>{false, true}));
  ASSERT_EQ(r->plugins.size(), 1u);
  EXPECT_EQ(r->plugins[0].memory_series, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ((*r->availability)["status"], "healthy");

  // Most fields are absent from these objects and the reply still decodes, so a missing field is
  // no error. Only a field of the wrong type is.
  auto b = decodeAuditBackgroundPerf(nlohmann::json::parse(R"({
    "summary": {"status": "summary", "duration_ms": 9, "processes": [{"id": "system.helper"}]},
    "sessions": [{"status": "active", "on_demand": [{"id": "system.cue", "activations": 2}]}]})"));
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_TRUE(b->summary);
  EXPECT_EQ(b->summary->processes[0].id, "system.helper");
  EXPECT_EQ(b->sessions[0].on_demand[0].activations, 2);
  // A missing summary stays an empty optional, which the page can tell apart from a summary full
  // of zeros.
  EXPECT_FALSE(decodeAuditBackgroundPerf(nlohmann::json::parse(R"({"sessions": []})"))->summary);

  // A wrong type anywhere is an error naming where.
  struct Case {
    // The bad value is put at different depths so that the path in the error is checked as well:
    // array positions appear in brackets and fields after a dot. A negative number or a fraction
    // is refused where an unsigned whole number is expected, not converted.
    const char* json;
    const char* where;
  } bad[] = {
      {R"([])", "reply"},
      {R"({"timestamps_ms": [1, "2"]})", "timestamps_ms[1]"},
      {R"({"plugins": [{"id": 4}]})", "plugins[0].id"},
      {R"({"total_memory_bytes": -1})", "total_memory_bytes"},
      {R"({"plugins": [{"id": "a"}, {"memory_series": [1.5]}]})", "plugins[1].memory_series[0]"},
  };
  for (const Case& c : bad) {
    auto e = decodeAuditPluginPerf(nlohmann::json::parse(c.json));
    ASSERT_FALSE(e) << c.json;
    EXPECT_NE(e.error().Text().find(c.where), std::string::npos) << e.error().Text();
  }
  // The background reply has its own decoder, so the path through two nested arrays is checked for
  // it separately.
  auto e = decodeAuditBackgroundPerf(nlohmann::json::parse(R"({"sessions": [{"processes": [{"sample_count": "x"}]}]})"));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Text().find("sessions[0].processes[0].sample_count"), std::string::npos) << e.error().Text();
}

// ---- painting ----

// Records what a routine paints, one line per call.
class Recorder final : public perfCanvas {
 public:
  // One painting call, whatever its kind. Fields that a kind does not use keep their empty values,
  // so a test should look at op before reading the others.
  struct Call {
    std::string op;  // "line", "text", "fill", "gradient", "stroke"
    perfPath path;
    std::vector<float> at;  // line: x0 y0 x1 y1; text: x y
    float width = 0;
    // For a gradient, color is the start and to is the end; the other kinds leave to unset.
    ui::Color color, to;
    std::string text;
    std::vector<double> dashes;
  };
  std::vector<Call> calls;
  void line(float x0, float y0, float x1, float y1, float width, ui::Color color) override {
    // The braces fill Call by position, here and in the methods below. Moving a field of Call
    // would put values in the wrong place, sometimes without a compile error.
    calls.push_back({"line", {}, {x0, y0, x1, y1}, width, color});
  }
  void text(float x, float y, float, ui::Color color, const std::string& text) override {
    // The size passed in is not recorded, so these tests do not notice a change of font size.
    calls.push_back({"text", {}, {x, y}, 0, color, {}, text});
  }
  void fill(const perfPath& p, ui::Color color) override { calls.push_back({"fill", p, {}, 0, color}); }
  void fillGradient(const perfPath& p, ui::Color from, ui::Color to, float) override {
    calls.push_back({"gradient", p, {}, 0, from, to});
  }
  void stroke(const perfPath& p, const perfStroke& s) override {
    calls.push_back({"stroke", p, {}, s.width, s.color, {}, {}, s.dashes});
  }
  // The result points into calls. Painting again with the same recorder may move that storage, so
  // take the list after the last paint and keep the recorder alive while using it.
  std::vector<const Call*> of(const std::string& op) const {
    std::vector<const Call*> out;
    for (const Call& c : calls)
      if (c.op == op) out.push_back(&c);
    return out;
  }
  // Texts come in painting order. The chart tests rely on this: the four value labels come first,
  // and the time labels follow from position 4.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Call* c : of("text")) out.push_back(c->text);
    return out;
  }
};

// Each unbroken run of a line starts with one Move, so this counts the runs: 1 for a whole line, 2
// when a gap splits it.
int moves(const perfPath& p) {
  int n = 0;
  for (const auto& s : p.steps) n += s.op == perfPath::Op::Move;
  return n;
}

// The plot is therefore 400 wide and 138 high, and the expected coordinates below are worked out
// from these numbers. Changing the chart's margins means working them out again.
constexpr ui::Rect kBox{0, 0, 450, 170};  // plot 38..438 x 10..148
const ui::Color kRed = ui::Color::Rgba(255, 0, 0), kGreen = ui::Color::Rgba(0, 160, 0);

// The fixed "1h" window makes time labels read as hour and minute. Unit, top value, gaps, focus
// and hover keep their defaults until a test sets them.
perfChartSpec Chart(std::vector<int64_t> times, std::vector<perfChartSeries> series) {
  perfChartSpec s;
  s.axis = newPerfTimeAxis(std::move(times));
  s.series = std::move(series);
  s.window = "1h";
  return s;
}

// Sample i is i minutes after 09:05, so its label can be read off its index: sample 3 is "09:08".
std::vector<int64_t> Minutes(int n) {
  std::vector<int64_t> t;
  for (int i = 0; i < n; ++i) t.push_back(kMarch7 + i * kMinute);
  return t;
}

TEST(PerfChart, ValueLabelsByUnit) {
  perfChartSpec cpu = Chart(Minutes(3), {{"a", "A", kRed, {40, 10, 20}}});
  cpu.unit = "%";
  // The labels divide the top value into thirds: 46, 30.67, 15.33 and 0, shown with one decimal
  // for the percentages.
  cpu.yMax = 1.15 * 40;
  Recorder r;
  paintPerfMultiChart(r, kBox, cpu);
  auto t = r.texts();
  // Without four texts the range built below would run past the end of the vector, so the test has
  // to stop here.
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 4),
            (std::vector<std::string>{"46.0", "30.7", "15.3", "0.0"}));
  perfChartSpec mem = cpu;
  mem.unit = "MB";
  // 1.15 * 250 = 287.5, so the thirds are 287.5, 191.67, 95.83 and 0, which this chart shows as
  // whole numbers.
  mem.yMax = 1.15 * 250;
  Recorder m;
  paintPerfMultiChart(m, kBox, mem);
  t = m.texts();
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 4), (std::vector<std::string>{"288", "192", "96", "0"}));
  // Four grid lines across the plot.
  auto grid = m.of("line");
  ASSERT_EQ(grid.size(), 4u);
  EXPECT_EQ(grid[0]->at, (std::vector<float>{38, 10, 438, 10}));
  EXPECT_EQ(grid[3]->at, (std::vector<float>{38, 148, 438, 148}));
}

TEST(PerfChart, TimeLabelsFollowTheAxis) {
  auto timeLabels = [](const perfChartSpec& s) {
    Recorder r;
    paintPerfMultiChart(r, kBox, s);
    auto t = r.texts();
    // The first four texts are the value labels, painted even for a chart without series, so
    // skipping them leaves the time labels.
    return std::vector<std::string>(t.begin() + 4, t.end());
  };
  // Unordered times: labels at samples 0, 3, 6 and 9 (and 0, 1, 3, 4 of five).
  std::vector<int64_t> ten = Minutes(10);
  // Swapping samples 1 and 2 breaks the order without touching a labelled sample, so the labels
  // still look regular.
  std::swap(ten[1], ten[2]);
  EXPECT_EQ(timeLabels(Chart(ten, {})), (std::vector<std::string>{"09:05", "09:08", "09:11", "09:14"}));
  std::vector<int64_t> five = Minutes(5);
  // Here the swap hits labelled samples. The first label reads 09:06 and the second 09:05, which
  // shows that the labels are read from the samples themselves and not spread over the time range.
  std::swap(five[0], five[1]);
  EXPECT_EQ(timeLabels(Chart(five, {})), (std::vector<std::string>{"09:06", "09:05", "09:08", "09:09"}));
  // Equal times: one label, the first time; one time: one label too.
  EXPECT_EQ(timeLabels(Chart({kMarch7, kMarch7, kMarch7}, {})), (std::vector<std::string>{"09:05"}));
  EXPECT_EQ(timeLabels(Chart({kMarch7}, {})), (std::vector<std::string>{"09:05"}));
  // Ordered: evenly in time, placed at their fractions, the inner ones
  // moved 14 px left and the last 30.
  Recorder r;
  paintPerfMultiChart(r, kBox, Chart({kMarch7, kMarch7 + kMinute, kMarch7 + 9 * kMinute}, {}));
  auto texts = r.of("text");
  ASSERT_EQ(texts.size(), 4u + 2u);  // two labels for three times
  EXPECT_EQ(texts[4]->text, "09:05");
  EXPECT_EQ(texts[4]->at, (std::vector<float>{38, 156}));
  EXPECT_EQ(texts[5]->text, "09:14");
  // The plot ends at x 438, so the last label starts at 408. The sample at minute 1 gets no label
  // of its own.
  EXPECT_EQ(texts[5]->at, (std::vector<float>{438 - 30, 156}));
}

TEST(PerfChart, StepLinesGapsAndFill) {
  perfChartSpec s = Chart(Minutes(4), {{"a", "A", kRed, {1, 2, 3, 4}}});
  s.yMax = 4.6;
  {
    Recorder r;
    paintPerfMultiChart(r, kBox, s);
    ASSERT_EQ(r.of("gradient").size(), 1u);  // a single series is filled
    // The area fades from alpha 56 to alpha 5, both in the series' own colour.
    EXPECT_EQ(r.of("gradient")[0]->color.a, 56);
    EXPECT_EQ(r.of("gradient")[0]->to.a, 5);
    auto strokes = r.of("stroke");
    ASSERT_EQ(strokes.size(), 1u);
    EXPECT_EQ(moves(strokes[0]->path), 1);
    // The first sample is one Move. Each of the three later ones adds two lines, one across and
    // one up or down, which makes 7 steps.
    EXPECT_EQ(strokes[0]->path.steps.size(), 1u + 2 * 3);  // a step per later sample
    EXPECT_EQ(strokes[0]->width, 1.7f);
  }
  // A gap in the middle: two runs, no fill even when focused, no dots at
  // the gap.
  s.gaps = {false, true, false, false};
  // Focus alone would give the area and the thicker line. The gap takes away only the area: the
  // width is still 2.4 below.
  s.focused = "a";
  s.hovered = 1;
  Recorder r;
  paintPerfMultiChart(r, kBox, s);
  EXPECT_TRUE(r.of("gradient").empty());
  auto strokes = r.of("stroke");
  ASSERT_EQ(strokes.size(), 2u);  // the line, then the crosshair
  EXPECT_EQ(moves(strokes[0]->path), 2);
  EXPECT_EQ(strokes[0]->width, 2.4f);
  EXPECT_EQ(strokes[1]->dashes, (std::vector<double>{3, 3}));
  // Dots on the crosshair are fills, so no fill at all means that the hovered sample 1, which is
  // flagged as a gap, got none.
  EXPECT_TRUE(r.of("fill").empty());
}

TEST(PerfChart, FocusDimsTheOthers) {
  // Series b has two values for three times. A series may be shorter than the axis, and the
  // painter must not read beyond its end.
  perfChartSpec s = Chart(Minutes(3), {{"a", "A", kRed, {1, 2, 3}}, {"b", "B", kGreen, {3, 2}}});
  s.focused = "b";
  s.hovered = 2;
  Recorder r;
  paintPerfMultiChart(r, kBox, s);
  auto strokes = r.of("stroke");
  // The two lines come first and the dashed crosshair last.
  ASSERT_EQ(strokes.size(), 3u);
  EXPECT_EQ(strokes[0]->color.a, 46);  // a, dimmed
  EXPECT_EQ(strokes[1]->width, 2.4f);  // b, focused
  ASSERT_EQ(r.of("gradient").size(), 1u);  // only the focused one is filled
  // Green 160 belongs to b alone, so this tells which series the single area is for.
  EXPECT_EQ(r.of("gradient")[0]->color.g, 160);
  // The crosshair's dots: b has no value at sample 2, a is dimmed.
  EXPECT_TRUE(r.of("fill").empty());
  s.focused.clear();
  Recorder all;
  paintPerfMultiChart(all, kBox, s);
  // With the focus gone a gets its dot back, while b still has no value at sample 2, which leaves
  // exactly one.
  ASSERT_EQ(all.of("fill").size(), 1u);
  EXPECT_EQ(all.of("fill")[0]->color, kRed);
  // The focused line is drawn after the faded ones whatever its place.
  s.focused = "a";
  // A hover index of -1 means no crosshair, so only the two series are stroked.
  s.hovered = -1;
  Recorder last;
  paintPerfMultiChart(last, kBox, s);
  // The list is reused but now points into the last recorder; the earlier pointers are no longer
  // needed.
  strokes = last.of("stroke");
  ASSERT_EQ(strokes.size(), 2u);
  EXPECT_EQ(strokes[0]->color.a, 46);  // b, dimmed
  EXPECT_EQ(strokes[1]->color, kRed);
  EXPECT_EQ(strokes[1]->width, 2.4f);
}

TEST(PerfChart, AggregatedBarsAndSinglePoints) {
  // The leading zero is there to show that an empty bar is left out and not drawn with no height:
  // three samples give two bars.
  perfChartSpec s = Chart(Minutes(3), {{"a", "A", kRed, {0, 2, 3}}});
  s.aggregated = true;
  s.focused = "a";
  s.yMax = 3.45;
  Recorder r;
  paintPerfMultiChart(r, kBox, s);
  auto lines = r.of("line");
  ASSERT_EQ(lines.size(), 4u + 2u);  // grid, then the two non-zero bars
  EXPECT_EQ(lines[4]->width, 2.4f);
  EXPECT_EQ(lines[4]->at[1], 148);  // from the plot's bottom
  // In aggregated mode the bars replace both the line and its area, even for the focused series.
  EXPECT_TRUE(r.of("stroke").empty());
  EXPECT_TRUE(r.of("gradient").empty());

  // One sample cannot make a line, so it is drawn as a dot of radius 3. Its fraction on the time
  // axis is 0, which puts it on the plot's left edge at x 38.
  perfChartSpec one = Chart({kMarch7}, {{"a", "A", kRed, {2}}});
  one.yMax = 2.3;
  Recorder d;
  paintPerfMultiChart(d, kBox, one);
  ASSERT_EQ(d.of("fill").size(), 1u);
  const auto& dot = d.of("fill")[0]->path.steps[0];
  EXPECT_EQ(dot.op, perfPath::Op::Circle);
  EXPECT_EQ(dot.x, 38);
  EXPECT_EQ(dot.r, 3);
  // A gap flag on the only sample takes the dot away too.
  one.gaps = {true};
  Recorder none;
  paintPerfMultiChart(none, kBox, one);
  EXPECT_TRUE(none.of("fill").empty());
}

TEST(PerfChart, ANarrowBoxPaintsNothingAndHoversNothing) {
  Recorder r;
  // The margins take 50 px (38 left and 12 right), so a 60 px box would leave a plot of only 10.
  // Not even the grid or the labels are painted.
  paintPerfMultiChart(r, {0, 0, 60, 170}, Chart(Minutes(3), {{"a", "A", kRed, {1, 2, 3}}}));
  EXPECT_TRUE(r.calls.empty());
  // Hovering must refuse the same width as painting does, or a tooltip could belong to a chart
  // that is not there.
  EXPECT_EQ(perfChartHoverIndex(60, 30, newPerfTimeAxis(Minutes(3))), -1);
}

TEST(PerfChart, HoverPicksTheSampleAtOrBeforeThePointer) {
  const int64_t T = kMarch7;
  perfTimeAxis a = newPerfTimeAxis({T, T + 1000, T + 2000, T + 10000});
  const float w = 450;  // plot 400 wide from x 38
  // 0.7 of the 10,000 ms span is T + 7000. Sample 3 is 3000 ms away and sample 2 is 5000 ms away,
  // yet 2 is chosen because it is the last one already reached.
  EXPECT_EQ(perfChartHoverIndex(w, 38 + 0.7f * 400, a), 2);  // T + 7000: sample 2, not the nearer 3
  EXPECT_EQ(perfChartHoverIndex(w, 0, a), 0);                 // over the labels
  // The plot ends at 438, so a pointer right of it gives the last sample, just as one left of it
  // gives the first.
  EXPECT_EQ(perfChartHoverIndex(w, 449, a), 3);
  // No pointer and no samples both give -1, the value that the painter takes as no hover.
  EXPECT_EQ(perfChartHoverIndex(w, std::nullopt, a), -1);
  EXPECT_EQ(perfChartHoverIndex(w, 100, newPerfTimeAxis({})), -1);
  EXPECT_EQ(perfChartHoverIndex(w, 300, newPerfTimeAxis({T})), 0);
  // By index when the times are not ordered.
  EXPECT_EQ(perfChartHoverIndex(w, 38 + 0.7f * 400, newPerfTimeAxis({T + 5, T, T + 9, T + 1})), 2);
}

// A kept chart body is redrawn only when its key changes: any value of a
// series, at any place, its order and its length must change the key.
TEST(PerfChart, ASeriesKeyFollowsEveryValueAndItsPlace) {
  auto key = [](const std::vector<double>& v) { return PaintKey().list(v).value(); };
  std::vector<double> base;
  // Neighbouring values differ, so every swap below really changes the list, and the multiples of
  // 0.25 used here are exact in binary.
  for (int i = 0; i < 11; ++i) base.push_back(i * 1.5);
  // A copy at another address has the same key: it depends on the values and not on where they are
  // stored.
  EXPECT_EQ(key(base), key(std::vector<double>(base)));
  // insert reports false when a key is already in the set, so each new list is compared with all
  // the earlier ones and not just with the base.
  std::set<uint64_t> seen{key(base)};
  for (size_t i = 0; i < base.size(); ++i) {
    std::vector<double> one = base;
    one[i] += 0.25;
    EXPECT_TRUE(seen.insert(key(one)).second) << "a change at " << i;
    if (i + 1 < base.size()) {
      std::vector<double> swapped = base;
      std::swap(swapped[i], swapped[i + 1]);
      EXPECT_TRUE(seen.insert(key(swapped)).second) << "a swap at " << i;
    }
  }
  // The base begins with 0, so the empty list and the first prefix {0} differ only in their
  // length. A key that just mixed in the values might miss that.
  for (size_t n : {0u, 1u, 3u, 4u, 5u, 10u}) {
    EXPECT_TRUE(seen.insert(key(std::vector<double>(base.begin(), base.begin() + static_cast<long>(n)))).second)
        << "the first " << n;
  }
  // Two lists one after the other are not the same as their values moved
  // from one to the other.
  EXPECT_NE(PaintKey().list(std::vector<int64_t>{1, 2}).list(std::vector<int64_t>{3}).value(),
            PaintKey().list(std::vector<int64_t>{1}).list(std::vector<int64_t>{2, 3}).value());
}

TEST(PerfSparkline, PlaceholderFlatLinesBarsAndGaps) {
  // The plot inside this box runs from x 2 to 102, with its baseline at y 23. The coordinates
  // expected below follow from it.
  const ui::Rect box{0, 0, 104, 26};
  perfSparklineSpec s;
  s.color = kRed;
  s.placeholder = kGreen;
  // One value for two times makes a single point, which is too few for a line, so the dashed
  // placeholder is drawn in its own colour.
  s.values = {1};
  s.timesMs = {1, 2};
  {
    Recorder r;
    paintPerfSparkline(r, box, s);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].color, kGreen);
    EXPECT_EQ(r.calls[0].dashes, (std::vector<double>{3, 3}));
  }
  // All zeros: a flat line on the baseline; as bars, nothing.
  s.values = {0, 0, 0};
  s.timesMs = {1, 2, 3};
  {
    Recorder r;
    paintPerfSparkline(r, box, s);
    // Zeros are real data and not missing data: the line is drawn and the placeholder is not.
    ASSERT_EQ(r.calls.size(), 1u);
    for (const auto& step : r.calls[0].path.steps) EXPECT_EQ(step.y, 23);
    s.bars = true;
    Recorder b;
    paintPerfSparkline(b, box, s);
    EXPECT_TRUE(b.calls.empty());
    s.bars = false;
  }
  // A gap flag anywhere, even past the points, keeps the area away.
  s.values = {1, 2, 3};
  s.fill = true;
  {
    Recorder r;
    paintPerfSparkline(r, box, s);
    ASSERT_EQ(r.of("gradient").size(), 1u);
    // From 0.28 of the line's colour at its top to 0.02 at the base.
    EXPECT_EQ(r.of("gradient")[0]->color.a, 71);
    EXPECT_EQ(r.of("gradient")[0]->to.a, 5);
    // Four flags for three points. The extra flag splits nothing, but it still stops the area.
    s.gaps = {false, false, false, true};
    Recorder g;
    paintPerfSparkline(g, box, s);
    EXPECT_TRUE(g.of("gradient").empty());
    s.gaps = {false, true, false};
    Recorder split;
    paintPerfSparkline(split, box, s);
    ASSERT_EQ(split.of("stroke").size(), 1u);
    // Both runs are in one path and are stroked together, so the split shows as a second Move and
    // not as a second stroke.
    EXPECT_EQ(moves(split.of("stroke")[0]->path), 2);
  }
  // Times that go backwards: evenly by index.
  s.gaps.clear();
  s.fill = false;
  s.timesMs = {30, 10, 20};
  Recorder r;
  paintPerfSparkline(r, box, s);
  const auto& steps = r.of("stroke")[0]->path.steps;
  EXPECT_EQ(steps.front().x, 2);
  EXPECT_EQ(steps.back().x, 102);
  // Three points by index stand at 0, 1/2 and 1 of the 100 px, hence x 2, 52 and 102.
  EXPECT_EQ(steps[1].x, 52);
}

// The blocks as a window draws them.
class PerfBlocks : public ::testing::Test {
 protected:
  // The clock has to be declared before the window: members are built in this order, and the
  // window is given the clock when it is built.
  runtime::FakeClock clock;
  ui::HeadlessWindow win{clock, 300, 120};
  desktopkit::Kit kit = desktopkit::For(false);

  // The body is drawn in a row 200 px wide whose corner is at (10, 10), because of the padding.
  // Pixel positions in the tests are therefore 10 plus the position within the block.
  void Frame(const std::function<void(ui::Ui&)>& body) {
    win.Frame([&](ui::Ui& ui) {
      ui::Style col;
      col.width = 300;
      col.height = 120;
      col.padding = ui::Edges::All(10);
      ui.Open(ui::Kind::Box, col);
      // The key goes to the box opened next, so "probe" finds the inner row and its children are
      // what the body opened.
      ui.Key("probe");
      ui::Style row;
      row.axis = ui::Axis::Row;
      row.width = 200;
      ui.Open(ui::Kind::Box, row);
      body(ui);
      ui.Close();
      ui.Close();
    });
  }
  // The children of the probe's first child.
  std::vector<const ui::Element*> Parts() {
    const ui::Element* probe = win.ui().Find("probe");
    const auto& els = win.ui().elements();
    const ui::Element& block = els[static_cast<size_t>(probe->children.at(0))];
    std::vector<const ui::Element*> out;
    for (int c : block.children) out.push_back(&els[static_cast<size_t>(c)]);
    return out;
  }
};

TEST_F(PerfBlocks, TheGaugeAlwaysShowsAPositiveFraction) {
  const ui::Color track = ui::Color::Rgba(200, 200, 200), fill = kRed;
  Frame([&](ui::Ui& ui) { renderPerfGaugeTrack(ui, 0.01f, track, fill); });
  auto parts = Parts();
  ASSERT_EQ(parts.size(), 2u);
  // The filled part is raised to at least 0.03, while the rest stays at 1 - 0.01. The two shares
  // add up to 1.02, so the sliver is 200 * 0.03 / 1.02, about 5.9 px wide, and x 12.5 lies within
  // it.
  EXPECT_FLOAT_EQ(parts[0]->style.grow, 0.03f);
  EXPECT_FLOAT_EQ(parts[1]->style.grow, 0.99f);
  EXPECT_EQ(win.Pixel(12.5f, 13), fill);  // the sliver is drawn
  Frame([&](ui::Ui& ui) { renderPerfGaugeTrack(ui, 1.5f, track, fill); });
  // A fraction above 1 is cut to a full bar with no rest part. The pixel at 205 is close to the
  // row's right end at 210.
  ASSERT_EQ(Parts().size(), 1u);
  EXPECT_EQ(win.Pixel(205, 13), fill);
  // Zero and negative fractions get no sliver: the one part left has no colour of its own.
  for (float f : {0.0f, -2.0f}) {
    Frame([&](ui::Ui& ui) { renderPerfGaugeTrack(ui, f, track, fill); });
    ASSERT_EQ(Parts().size(), 1u);
    EXPECT_EQ(Parts()[0]->style.background, ui::Color{});
  }
}

TEST_F(PerfBlocks, TheRangeBarPaintsItsPartsInOrder) {
  // A peak below the solid part is drawn at the solid part.
  Frame([&](ui::Ui& ui) { renderPerfRangeBar(ui, kit, 0.5, 0.2, kRed); });
  EXPECT_EQ(win.Pixel(10 + 40, 15), kRed);   // solid
  EXPECT_EQ(win.Pixel(10 + 99, 11), kRed);   // the marker at 50 %, above the bar
  EXPECT_NE(win.Pixel(10 + 150, 15), kRed);  // the track beyond
  // The solid part ends at 10 + 40, and the peak range goes on to 10 + 160 with the marker at its
  // end. The pixel at 10 + 100 is thus in the range alone.
  Frame([&](ui::Ui& ui) { renderPerfRangeBar(ui, kit, 0.2, 0.8, kRed); });
  EXPECT_EQ(win.Pixel(10 + 20, 15), kRed);
  ui::Color range = win.Pixel(10 + 100, 15);
  EXPECT_NE(range, kRed);
  // The faint colour is mixed with what lies beneath it, so only its red cast is checked and not
  // an exact value.
  EXPECT_GT(range.r, range.g);  // the peak range: the colour at a quarter
  EXPECT_EQ(win.Pixel(10 + 159, 11), kRed);
}

TEST_F(PerfBlocks, TilesAndLegends) {
  viewState v;
  v.language = "en";
  perfSeriesMeta m;
  m.shortLabel = "GUI";
  m.tileBg = kRed;
  m.tileFg = kGreen;
  Frame([&](ui::Ui& ui) {
    // Both blocks go into the same row, so the probe's first child is the tile and its second the
    // legend.
    renderPerfPluginTile(ui, 24, m);
    renderPerfRangeLegend(ui, kit, v);
  });
  const auto& els = win.ui().elements();
  auto child = [&](const ui::Element& e, size_t i) -> const ui::Element& {
    return els[static_cast<size_t>(e.children.at(i))];
  };
  const ui::Element& probe = *win.ui().Find("probe");
  ASSERT_EQ(probe.children.size(), 2u);
  const ui::Element& tile = child(probe, 0);
  EXPECT_EQ(tile.style.width, 24);
  EXPECT_EQ(tile.style.background, kRed);
  EXPECT_EQ(child(tile, 0).text, "GUI");
  // The text size depends on the length of the label: 9.5 for three characters here, and 11.5 for
  // the single one below.
  EXPECT_EQ(child(tile, 0).text_style.size, 9.5f);  // three characters
  // The legend's two labels are translated, the second swatch at 32 %.
  const ui::Element& legend = child(probe, 1);
  ASSERT_EQ(legend.children.size(), 2u);
  EXPECT_EQ(child(child(legend, 0), 1).text, "Avg");
  EXPECT_EQ(child(child(legend, 0), 0).style.background, kPerfBlue);
  EXPECT_EQ(child(child(legend, 1), 1).text, "Peak Range");
  // 0.32 * 255 = 81.6, rounded to 82.
  EXPECT_EQ(child(child(legend, 1), 0).style.background.a, 82);
  m.shortLabel = "悬";
  Frame([&](ui::Ui& ui) { renderPerfPluginTile(ui, 24, m); });
  // The elements are fetched again because a new frame has been drawn since the first look.
  const auto& now = win.ui().elements();
  const ui::Element& t2 = now[static_cast<size_t>(win.ui().Find("probe")->children.at(0))];
  EXPECT_EQ(now[static_cast<size_t>(t2.children.at(0))].text_style.size, 11.5f);

}

TEST_F(PerfBlocks, TheSparklinePaintsInAWindow) {
  perfSparklineSpec s;
  // Two equal values give a level line, so one height can be worked out for all x. The plot's top
  // stands for 1.12 times the largest value.
  s.values = {1, 1};
  s.timesMs = {1, 2};
  s.width = 100;
  s.height = 26;
  s.color = kRed;
  s.placeholder = kGreen;
  Frame([&](ui::Ui& ui) { renderPerfSparkline(ui, s); });
  // The flat line at 1 / 1.12 of the plot height from the baseline.
  const float y = 10 + 23 - 20 / 1.12f;
  // With the row at y 10 the line is at 33 - 17.86, about 15.1. Four pixels lower the page is
  // still white, because no fill was asked for.
  ui::Color on = win.Pixel(60, y), off = win.Pixel(60, y + 4);
  // Smoothing may mix the line with the white page, so the colour is checked by bounds and not for
  // equality.
  EXPECT_GT(on.r, 200);
  EXPECT_LT(on.g, 90);
  EXPECT_EQ(off, ui::Color::Rgba(255, 255, 255));
}


// ---- the page's state and loading ----

TEST(PerfState, RepairsAndKeys) {
  auditPerfState s;
  // Making the key also repairs the state: an unknown window or filter is set back to its default
  // in the struct itself. Filter names are case-sensitive, so "LUA" becomes "all".
  EXPECT_EQ(auditPerfQueryKey(s), "1h|all");
  EXPECT_EQ(s.window, "1h");
  EXPECT_EQ(s.runtimeFilter, "all");
  s.window = "2h";
  s.runtimeFilter = "LUA";
  EXPECT_EQ(auditPerfQueryKey(s), "1h|all");
  EXPECT_EQ(s.window, "1h");
  EXPECT_EQ(s.runtimeFilter, "all");
  s.window = "24h";
  s.runtimeFilter = "lua";
  EXPECT_EQ(auditPerfQueryKey(s), "24h|lua");
  s.window = "custom";
  s.sinceMs = 5;
  s.untilMs = 60'004;
  s.runtimeFilter = "all";
  // Only the custom window puts its limits into the key. Two custom ranges are therefore different
  // queries, while "1h" keeps its key as time moves on.
  EXPECT_EQ(auditPerfQueryKey(s), "custom|all|5|60004");
}

TEST(PerfState, LocalMinutes) {
  // Blanks around the text are accepted and the hour may have one digit; the month may not. Dates
  // that do not exist are refused and not carried over into the next month, as mktime would do
  // with 30 February.
  EXPECT_EQ(parsePerfLocalMinute(" 2026-03-07 09:05 "), kMarch7);
  EXPECT_EQ(parsePerfLocalMinute("2026-03-07 9:05"), kMarch7);
  for (const char* bad : {"2026-13-07 09:05", "2026-02-30 09:05", "2026-03-07 24:00", "2026-03-07 09:60",
                          "26-03-07 09:05", "2026-3-07 09:05", "2026-03-07T09:05", "2026-03-07 09:05:00", ""})
    EXPECT_FALSE(parsePerfLocalMinute(bad)) << bad;
  // 2028 is a leap year, so this day exists.
  EXPECT_TRUE(parsePerfLocalMinute("2028-02-29 00:00"));
  // Seconds are cut, not rounded: 09:05:59 still reads 09:05.
  EXPECT_EQ(formatPerfLocalMinute(kMarch7 + 59'000), "2026-03-07 09:05");
}

class PerfLoading : public ::testing::Test {
 protected:
  testing::Window w;
  // This refers into w.view, so it must stay declared after w. Tests read and change the page's
  // own state through it.
  auditPerfState& s = w.view.audit.perf;

  int64_t Now() const { return runtime::ToUnixMs(w.clock.Now()); }
  std::string PluginTarget(const std::string& query) const { return "/v1/audit/perf?" + query; }
  // The background request carries explicit limits even for a named window, so its target changes
  // with the clock.
  std::string BackgroundTarget(int64_t since, int64_t until) const {
    return "/v1/audit/perf/background?limit=100&since_ms=" + std::to_string(since) +
           "&until_ms=" + std::to_string(until);
  }
  // Answers the last-hour load of `filter` with one series and one session.
  void AnswerHour(const std::string& filter = "all", double cpu = 1.5) {
    w.service->Answer(PluginTarget("runtime=" + filter + "&window=1h"),
                      nlohmann::json{{"total_cpu_percent", cpu}, {"plugins", {{{"id", "system.kivod"}}}}});
    w.service->Answer(BackgroundTarget(Now() - 3'600'000, Now()),
                      nlohmann::json{{"sessions", {{{"status", "completed"}, {"started_at_ms", 1}}}}});
  }
  void Load(bool force) { loadAuditPerf(w.live, w.view, force); }
  // Loading ends on success and on failure alike, so a test that needs to know which one must also
  // check loaded or failed.
  bool Settled() {
    return w.FramesUntil([&] { return !s.loading; });
  }
  // The question mark keeps the background requests out of the count, since their path goes on
  // with "/background".
  size_t PluginLoads() const { return w.service->Count("GET /v1/audit/perf?"); }
};

TEST_F(PerfLoading, LoadsOnceWhileFreshAndAgainWhenForcedOrStale) {
  AnswerHour();
  Load(false);
  EXPECT_TRUE(s.loading);
  // The key of the query is stored when the load starts, not when it ends.
  EXPECT_EQ(s.lastQueryKey, "1h|all");
  ASSERT_TRUE(Settled());
  ASSERT_TRUE(s.loaded) << ::testing::PrintToString(w.service->Log());
  EXPECT_TRUE(s.backgroundLoaded);
  EXPECT_EQ(s.data.total_cpu_percent, 1.5);
  ASSERT_EQ(s.background.sessions.size(), 1u);
  EXPECT_EQ(PluginLoads(), 1u);
  // The data is of the same moment and query, so an unforced load returns without a request. At an
  // age of 5 s it is no longer fresh, and the same call loads again.
  Load(false);  // fresh: nothing
  EXPECT_FALSE(s.loading);
  EXPECT_EQ(PluginLoads(), 1u);
  w.clock.Advance(std::chrono::seconds(5));
  AnswerHour();
  Load(false);  // 5 s old
  ASSERT_TRUE(Settled());
  EXPECT_EQ(PluginLoads(), 2u);
  // Forced, twice while the first is held: one load.
  w.service->Hold("GET /v1/audit/perf?");
  Load(true);
  Load(true);
  // Waiting until the request has arrived makes sure that the service is really holding it before
  // the gate is opened.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 1; }, std::chrono::seconds(10)));
  w.service->Open();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(PluginLoads(), 3u);
  EXPECT_FALSE(s.failed);
}

TEST_F(PerfLoading, AFailedBackgroundReadKeepsWhatWasShown) {
  AnswerHour("all", 1.5);
  Load(true);
  ASSERT_TRUE(Settled());
  ASSERT_TRUE(s.loaded);
  // The plug-in figures come, the background read is refused: the load
  // failed and stores neither.
  w.service->Answer(PluginTarget("runtime=all&window=1h"), nlohmann::json{{"total_cpu_percent", 9.0}});
  w.service->Refuse("GET /v1/audit/perf/background", 500, "internal");
  Load(true);
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(s.failed);
  EXPECT_TRUE(s.loaded);
  // Still 1.5 and not the 9.0 that arrived: the two replies are stored together or not at all, so
  // the page does not mix figures of different loads.
  EXPECT_EQ(s.data.total_cpu_percent, 1.5);
  EXPECT_EQ(s.background.sessions.size(), 1u);
  // A reply the page cannot read is a failure too.
  w.service->ClearRefusals();
  AnswerHour();
  // The later answer for the same target replaces the earlier one, so the background half is good
  // here and only the plug-in half is unreadable.
  w.service->Answer(PluginTarget("runtime=all&window=1h"), nlohmann::json{{"plugins", "none"}});
  Load(true);
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.data.total_cpu_percent, 1.5);
}

// A service that keeps no performance history refuses every background
// read with a range: the live figures still show, without background ones.
TEST_F(PerfLoading, ABackgroundRouteWithoutHistoryLeavesTheLiveFiguresShowing) {
  w.service->Answer(PluginTarget("runtime=all&window=1h"), nlohmann::json{{"total_cpu_percent", 9.0}});
  // The status decides: this 503 "unavailable" counts as an empty history, while the 500 in the
  // test before fails the whole load.
  w.service->Refuse("GET /v1/audit/perf/background", 503, "unavailable");
  Load(true);
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(s.failed);
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.data.total_cpu_percent, 9.0);
  // The background counts as loaded although it holds nothing.
  EXPECT_TRUE(s.backgroundLoaded);
  EXPECT_TRUE(s.background.sessions.empty());
  EXPECT_FALSE(s.background.summary);
}

// With the service down the page asks again after 2 s, doubling to 30 s,
// and plans the frame for it; the refresh button still asks at once.
TEST_F(PerfLoading, AFailureIsRetriedLaterAndLaterButARefreshAsksAtOnce) {
  w.service->Refuse("GET /v1/audit/perf?", 500, "internal");
  // Seconds. The wait doubles from 2 to 16, and the next one would be 32, which the limit cuts to
  // 30.
  const int64_t waits[] = {2, 4, 8, 16, 30, 30};
  for (int64_t wait : waits) {
    const size_t before = PluginLoads();
    Load(false);
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(s.failed);
    EXPECT_EQ(PluginLoads(), before + 1);
    // The planned frame is exactly the wait still left, so an idle window wakes up in time to ask
    // again.
    EXPECT_EQ(auditPerfNextFrameMs(s, w.clock.Now()), wait * 1000.0) << wait;
    Load(false);  // within the wait: nothing
    EXPECT_FALSE(s.loading);
    EXPECT_EQ(PluginLoads(), before + 1);
    // Moving on by exactly the wait is enough: the next round's unforced load has to send a
    // request, as its count checks.
    w.clock.Advance(std::chrono::seconds(wait));
  }
  const size_t before = PluginLoads();
  Load(false);
  ASSERT_TRUE(Settled());
  Load(true);  // the refresh, inside the wait
  ASSERT_TRUE(Settled());
  // One request for the wait that had run out and one for the refresh, which does not stand in
  // line behind the new wait.
  EXPECT_EQ(PluginLoads(), before + 2);
  // Back up: the waits start over, and current figures are reloaded every 5 s.
  w.service->ClearRefusals();
  AnswerHour();
  Load(true);
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(s.failed);
  // The count of failures sets the length of the wait, so a success has to clear it; the next
  // failure then starts at 2 s again.
  EXPECT_EQ(s.failures, 0);
  EXPECT_EQ(auditPerfNextFrameMs(s, w.clock.Now()), 5000.0);
  w.clock.Advance(std::chrono::seconds(2));
  // Two of the five seconds have passed, so three remain.
  EXPECT_EQ(auditPerfNextFrameMs(s, w.clock.Now()), 3000.0);
}

// An active session's key holds its end, which moves: the selection
// follows the session with the same start while it is active.
TEST_F(PerfLoading, ASelectedActiveSessionKeepsItsSelectionAcrossReloads) {
  // Each call answers and reloads with one session that starts at 100, and only its end and status
  // change. The completed session beside it must not be taken for it.
  auto answer = [&](int64_t ended, const char* status) {
    w.service->Answer(PluginTarget("runtime=all&window=1h"), nlohmann::json::object());
    w.service->Answer(BackgroundTarget(Now() - 3'600'000, Now()),
                      nlohmann::json{{"summary", {{"status", "summary"}, {"started_at_ms", 1}}},
                                     {"sessions", {{{"status", status}, {"started_at_ms", 100}, {"ended_at_ms", ended}},
                                                   {{"status", "completed"}, {"started_at_ms", 10}, {"ended_at_ms", 50}}}}});
    Load(true);
    ASSERT_TRUE(Settled());
  };
  answer(200, "active");
  // A key is start, end and status joined by colons, so any change of the three makes another key.
  s.backgroundSelection = "100:200:active";
  answer(300, "active");
  EXPECT_EQ(s.backgroundSelection, "100:300:active");
  ASSERT_NE(selectedAuditBackgroundWindow(s), nullptr);
  EXPECT_EQ(selectedAuditBackgroundWindow(s)->ended_at_ms, 300);
  // Once it has ended its key is fixed; a session no longer active is not
  // followed, and the summary shows.
  answer(400, "completed");
  // The reply now holds "100:400:completed", which the stored key does not match. The key is left
  // as it was, and the lookup falls back to the summary.
  EXPECT_EQ(s.backgroundSelection, "100:300:active");
  ASSERT_NE(selectedAuditBackgroundWindow(s), nullptr);
  EXPECT_EQ(selectedAuditBackgroundWindow(s)->status, "summary");
}

TEST_F(PerfLoading, TheCustomRangeFillsTheLastHourOnceAndChecksItsTexts) {
  // 14:37:20 local: the fields read 13:37 and 14:37, the load covers
  // 13:37:00.000 to 14:37:59.999.
  w.clock.Set(runtime::FromUnixMs(kMarch7 + (5 * 60 + 32) * kMinute + 20'000));
  const int64_t minute = kMarch7 + (5 * 60 + 32) * kMinute;
  const std::string range =
      "since_ms=" + std::to_string(minute - 3'600'000) + "&until_ms=" + std::to_string(minute + 59'999);
  // Only the plug-in request is answered, because this test looks at the limits that were asked
  // for and not at whether the load succeeded.
  w.service->Answer(PluginTarget("runtime=all&" + range), nlohmann::json::object());
  // Choosing a window starts the load itself, so the answer has to be in place before this call.
  selectAuditPerfWindow(w.view, "custom");
  EXPECT_EQ(s.customFrom, "2026-03-07 13:37");
  EXPECT_EQ(s.customUntil, "2026-03-07 14:37");
  EXPECT_EQ(s.sinceMs, minute - 3'600'000);
  // The end includes its whole minute, so the range is one hour plus 59,999 ms.
  EXPECT_EQ(s.untilMs, minute + 59'999);
  EXPECT_TRUE(s.loading);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(w.service->CountExact("GET " + PluginTarget("runtime=all&" + range)), 1u);
  EXPECT_EQ(w.service->CountExact("GET " + BackgroundTarget(minute - 3'600'000, minute + 59'999)), 1u);
  // Chosen again later: the range and its texts stay.
  w.clock.Advance(std::chrono::hours(2));
  selectAuditPerfWindow(w.view, "1h");
  ASSERT_TRUE(Settled());
  // The default range is filled in only while there is none. Coming back two hours later must not
  // overwrite the range the user has.
  selectAuditPerfWindow(w.view, "custom");
  EXPECT_EQ(s.customFrom, "2026-03-07 13:37");
  EXPECT_EQ(s.sinceMs, minute - 3'600'000);
  ASSERT_TRUE(Settled());

  // Bad texts change nothing and load nothing.
  const size_t loads = PluginLoads();
  // This stands for a selection made earlier; a refused range has to leave it alone along with the
  // old limits.
  s.backgroundSelection = "1:2:completed";
  for (auto [from, until] : {std::pair{"2026-03-07 15:00", "2026-03-07 14:00"},
                             std::pair{"2026-13-07 10:00", "2026-03-07 14:00"}}) {
    s.customFrom = from;
    s.customUntil = until;
    applyAuditPerfCustomRange(w.view);
    EXPECT_TRUE(s.rangeError);
    EXPECT_FALSE(s.loading);
    EXPECT_EQ(s.sinceMs, minute - 3'600'000);
    EXPECT_EQ(s.backgroundSelection, "1:2:completed");
  }
  EXPECT_EQ(PluginLoads(), loads);
  // A start equal to the end is that one minute.
  s.customFrom = s.customUntil = "2026-03-07 10:00";
  applyAuditPerfCustomRange(w.view);
  EXPECT_FALSE(s.rangeError);
  EXPECT_EQ(s.untilMs - s.sinceMs, 59'999);
  // An accepted range clears the selection, because the chosen session belonged to the old range.
  EXPECT_TRUE(s.backgroundSelection.empty());
  ASSERT_TRUE(Settled());
  EXPECT_EQ(PluginLoads(), loads + 1);
}

// The machine's zone for one test, UTC again after it.
struct LocalZone {
  explicit LocalZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(PerfLoading, CustomRangesAcrossAClockChangeCoverTheRealTimeBetween) {
  // This has to come first, before any local time is formatted or parsed.
  LocalZone berlin("Europe/Berlin");
  // 2026-03-29 01:00 UTC: the clocks go from 02:00 to 03:00.
  constexpr int64_t kSpring = 1774746000000;
  // 03:10:30 summer time: the last hour began at 01:10 winter time.
  w.clock.Set(runtime::FromUnixMs(kSpring + 10 * kMinute + 30'000));
  const int64_t minute = kSpring + 10 * kMinute;
  w.service->Answer(PluginTarget("runtime=all&since_ms=" + std::to_string(minute - 3'600'000) +
                                 "&until_ms=" + std::to_string(minute + 59'999)),
                    nlohmann::json::object());
  selectAuditPerfWindow(w.view, "custom");
  EXPECT_EQ(s.customFrom, "2026-03-29 01:10");
  EXPECT_EQ(s.customUntil, "2026-03-29 03:10");
  // The texts are two hours apart on the clock, but only one hour went by, because 02:00 to 03:00
  // did not exist that night. The range has to be counted in real time.
  EXPECT_EQ(s.untilMs - s.sinceMs, 3'600'000 + 59'999);
  ASSERT_TRUE(Settled());
  const struct {
    const char* name;
    const char* from;
    const char* until;
    int64_t since_utc;  // the start, Unix milliseconds
    int64_t length;     // until - since
  } cases[] = {
      {"over the spring gap: one hour, not two", "2026-03-29 01:30", "2026-03-29 03:30", kSpring - 30 * kMinute,
       3'600'000 + 59'999},
      {"the minutes either side of the gap", "2026-03-29 01:59", "2026-03-29 03:00", kSpring - kMinute,
       kMinute + 59'999},
      // 2026-10-25: 03:00 summer time is 02:00 winter time again, an hour
      // lived twice.
      {"over the autumn change: four hours, not three", "2026-10-25 01:00", "2026-10-25 04:00",
       1792882800000, 4 * 3'600'000 + 59'999},
  };
  // The first case: 01:30 winter time is 00:30 UTC, 30 minutes before the change, and 03:30 summer
  // time is 01:30 UTC. That is one hour, plus the 59,999 ms of the last minute.
  for (const auto& c : cases) {
    s.customFrom = c.from;
    s.customUntil = c.until;
    applyAuditPerfCustomRange(w.view);
    EXPECT_FALSE(s.rangeError) << c.name;
    EXPECT_EQ(s.sinceMs, c.since_utc) << c.name;
    EXPECT_EQ(s.untilMs - s.sinceMs, c.length) << c.name;
    EXPECT_EQ(formatPerfLocalMinute(s.sinceMs), c.from) << c.name;
    // The end lies 59,999 ms into its minute, and formatting drops that part, so the text comes
    // back as it was typed on both sides of the change.
    EXPECT_EQ(formatPerfLocalMinute(s.untilMs), c.until) << c.name;
    ASSERT_TRUE(Settled()) << c.name;
  }
}

// The plug-in figures and the background read share one 10 s limit: a
// background read that never comes back fails the load at 10 s.
TEST_F(PerfLoading, TheTwoRequestsEndTogetherAfter10s) {
  w.service->Answer(PluginTarget("runtime=all&window=1h"), nlohmann::json{{"total_cpu_percent", 9.0}});
  // Only the background request is held back. The plug-in figures arrive, which shows that one
  // finished half does not stretch or end the shared limit.
  w.service->Hold("GET /v1/audit/perf/background");
  Load(true);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 1; }, std::chrono::seconds(10)));
  w.clock.Advance(std::chrono::seconds(9));
  // Several polls give a limit that fires too early the chance to show itself.
  for (int i = 0; i < 20; ++i) w.live.poll(w.view);
  EXPECT_TRUE(s.loading) << "within the limit";
  // Now exactly 10 s on the fake clock. The 2 s below are real time and only bound how long the
  // test waits for the state to follow.
  w.clock.Advance(std::chrono::seconds(1));
  // At once: the limit is the window's clock's, not one of real time.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        w.live.poll(w.view);
        return !s.loading;
      },
      std::chrono::seconds(2)));
  EXPECT_TRUE(s.failed);
  // The plug-in figures that did arrive are dropped, because the load failed as a whole.
  EXPECT_FALSE(s.loaded);
  EXPECT_EQ(PluginLoads(), 1u);
  // Lets the held request go before the fixture is taken down.
  w.service->Open();
}

TEST_F(PerfLoading, TheBusyMarkComesAfter120MsAndAFrameIsPlannedForIt) {
  w.service->Hold("GET /v1/audit/perf?");
  w.view.page = "audit";
  Load(true);
  // The fake clock has not moved since the load began, so this is also the moment at which loading
  // started.
  const runtime::TimePoint start = w.clock.Now();
  EXPECT_FALSE(auditPerfShowBusy(s, start + std::chrono::milliseconds(119)));
  EXPECT_TRUE(auditPerfShowBusy(s, start + std::chrono::milliseconds(120)));
  auto due = wakeDueMoment(w.live, w.view, start);
  ASSERT_TRUE(due);
  // An earlier wake-up for something else is allowed; waking later would show the mark too late.
  EXPECT_LE(*due, start + std::chrono::milliseconds(120));
  w.service->Open();
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(auditPerfShowBusy(s, start + std::chrono::seconds(1)));
  // Once settled the start time is cleared, so the next load measures its 120 ms from its own
  // start.
  EXPECT_EQ(s.loadingSince, runtime::TimePoint{});
}

TEST(PerfState, TheBackgroundWindowOnShow) {
  auditPerfState s;
  // With neither a summary nor sessions there is nothing to show, and the result is null. Callers
  // have to allow for that.
  EXPECT_EQ(selectedAuditBackgroundWindow(s), nullptr);
  AuditBackgroundPerfWindow sum, a, b;
  sum.status = "summary";
  // The fields are status, start and end, in that order.
  a = {"completed", 100, 200};
  b = {"active", 300, 400};
  // The active session comes first in the list, which is why the lines below change sessions[0].
  s.background = {sum, {b, a}};
  EXPECT_EQ(selectedAuditBackgroundWindow(s)->status, "summary");
  s.backgroundSelection = perfBackgroundSelectionKey(a);
  EXPECT_EQ(s.backgroundSelection, "100:200:completed");
  EXPECT_EQ(selectedAuditBackgroundWindow(s)->started_at_ms, 100);
  // An active session whose end moved no longer matches: the summary.
  s.backgroundSelection = perfBackgroundSelectionKey(b);
  s.background.sessions[0].ended_at_ms = 450;
  EXPECT_EQ(selectedAuditBackgroundWindow(s)->status, "summary");
  resetAuditPerfData(s);
  EXPECT_FALSE(s.loaded);
  EXPECT_TRUE(s.backgroundSelection.empty());
  // Null again and not the summary, so the reset also dropped the background data.
  EXPECT_EQ(selectedAuditBackgroundWindow(s), nullptr);

  viewState v;
  v.language = "en";
  struct Case {
    const char *status, *text, *code;
  } cases[] = {{"summary", "Selected range summary", "summary"},
               {"interrupted", "Collection interrupted", "interrupted"},
               {"active", "Collecting", "active"},
               {"completed", "Latest completed period", "completed"},
               {"weird", "Latest completed period", "completed"}};
  // A status that is not known is shown as completed, in its code as well as its text, so whoever
  // uses the code meets only the four listed here.
  for (const Case& c : cases) {
    EXPECT_EQ(backgroundStatusDisplay(v, c.status), std::make_pair(std::string(c.text), std::string(c.code)));
    EXPECT_EQ(backgroundStatusLabel(v, c.status), c.text);
  }
}

}  // namespace
}  // namespace kivo::desktopui
