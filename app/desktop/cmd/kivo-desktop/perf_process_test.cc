// The performance page as a user meets it: kivo-desktop on a set-up
// temporary profile under its own Xvfb, with the kivod of this build
// running a local Lua plug-in. The page is opened through the audit
// workspace's sidebar with XTEST clicks; what it shows is read from the
// window's element dump and from the screen's pixels, and checked against
// what the service itself reports on its local API.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/perf/audit_perf_state.h"
#include "internal/base/base_testutil_test.h"
#include "internal/localapi/client.h"

// Last: Xlib's macros would break the headers above.
#include "app/desktop/cmd/kivo-desktop/desktop_process_testutil_test.h"

#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kivo::desktop::processtest;
using kivo::base::testing::WaitUntil;
using kivo::desktopui::AuditPluginPerfResult;
using kivo::desktopui::AuditPluginPerfSeries;

constexpr char kPluginId[] = "acme.perfprobe";

// The series colours by position in the service's list.
constexpr uint32_t kPalette[] = {0x2B7FFF, 0x9810FA, 0x00A6C2, 0x5EA500, 0xF57C00, 0xEC003F, 0x6366F1, 0x64748B};

class PerfProcess : public LauncherProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    // A local Lua processor, enabled in the configuration: the service
    // loads it at start and measures it as a plug-in of its own.
    const std::string plugin = profile_ + "/plugins/lua/perfprobe";
    fs::create_directories(plugin);
    std::ofstream(plugin + "/spec.toml") << "manifest_version = 1\nid = \"" << kPluginId
                                         << "\"\nversion = \"1.0.0\"\napi_version = 1\nkind = \"lua\"\n"
                                            "entry = \"main.lua\"\ncapabilities = [\"processor\"]\n";
    std::ofstream(plugin + "/main.lua") << "return {id = '" << kPluginId
                                        << "', version = '1.0.0', api_version = 1, capabilities = {'processor'},\n"
                                           "  process = function(ctx) end}\n";
    std::ofstream(profile_ + "/config.toml") << "[plugins]\nlua = [\"" << kPluginId << "\"]\n";
  }
  // Starts the program and waits for its helper and service; keeps their
  // pids for the clean-up and the service's for the checks.
  bool Start() { return Run({}) == 0 && Ready(); }

  static bool Within(const Element& e, const Element& b) {
    const float cx = e.x + e.w / 2, cy = e.y + e.h / 2;
    return e.w > 0 && e.h > 0 && cx >= b.x && cx <= b.x + b.w && cy >= b.y && cy <= b.y + b.h;
  }
  // The first element keyed `key` inside the first one keyed `outer`.
  static std::optional<Element> In(const std::vector<Element>& all, const std::string& key, const std::string& outer) {
    const std::vector<Element> o = Keyed(all, outer);
    if (o.empty()) return std::nullopt;
    for (const Element& e : Keyed(all, key)) {
      if (Within(e, o.front())) return e;
    }
    return std::nullopt;
  }
  // The first element keyed `key` in the trend chart card `card` ("cpu" or
  // "mem"; the background section and the table have boxes of those keys
  // too).
  static std::optional<Element> InChart(const std::vector<Element>& all, const std::string& key,
                                        const std::string& card) {
    const std::vector<Element> rows = Keyed(all, "trend-row");
    if (rows.empty()) return std::nullopt;
    for (const Element& c : Keyed(all, card)) {
      if (!Within(c, rows.front())) continue;
      for (const Element& e : Keyed(all, key)) {
        if (Within(e, c)) return e;
      }
      return std::nullopt;
    }
    return std::nullopt;
  }
  static std::vector<Element> AllIn(const std::vector<Element>& all, const std::string& key, const Element& box) {
    std::vector<Element> out;
    for (const Element& e : Keyed(all, key)) {
      if (Within(e, box)) out.push_back(e);
    }
    return out;
  }

  // Opens the audit workspace and then its performance page, clicking
  // again (at most once a second) while a click finds the window not yet
  // taking input.
  bool OpenPerfPage() {
    auto last = std::chrono::steady_clock::now() - 1s;
    return WaitUntil(
        [&] {
          const auto d = Dump();
          if (In(d, "perf-scroll", "split-workspace")) return true;
          if (std::chrono::steady_clock::now() - last < 1s) return false;
          last = std::chrono::steady_clock::now();
          if (auto perf = In(d, "perf", "audit-sidebar")) {
            Click(*perf);
          } else {
            // The rail's own box has no size of its own in the dump: its
            // entry is the "audit" button at the window's left edge.
            for (const Element& e : Keyed(d, "audit")) {
              if (e.w > 0 && e.h > 0 && e.x < 60) {
                Click(e);
                break;
              }
            }
          }
          return false;
        },
        60s);
  }

  // Moves the pointer to (x, y) of the window, which sits at the screen's
  // origin (Xvfb runs no window manager).
  void MoveTo(int x, int y) {
    XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
    XFlush(x_);
  }

  // Scrolls the page with the wheel until the (first) element keyed `key`
  // is wholly in the page's view; the pointer then leaves the page.
  bool Reveal(const std::string& key) {
    auto last = std::chrono::steady_clock::now() - 1s;
    const bool ok = WaitUntil(
        [&] {
          const auto d = Dump();
          const auto view = In(d, "perf-scroll", "split-workspace");
          const auto all = Keyed(d, key);
          if (!view || all.empty()) return false;
          const Element* e = &all.front();
          const bool above = e->y < view->y, below = e->y + e->h > view->y + view->h;
          if (!above && !below) return true;
          if (std::chrono::steady_clock::now() - last < 300ms) return false;
          last = std::chrono::steady_clock::now();
          MoveTo(static_cast<int>(view->x + view->w / 2), static_cast<int>(view->y + view->h / 2));
          const unsigned button = below ? 5 : 4;
          XTestFakeButtonEvent(x_, button, True, CurrentTime);
          XTestFakeButtonEvent(x_, button, False, CurrentTime);
          XFlush(x_);
          return false;
        },
        30s);
    MoveTo(5, 5);
    return ok;
  }

  // The ids of the table's rows that show as selected (the focused series).
  std::vector<std::string> SelectedRows() {
    std::vector<std::string> out;
    std::ifstream in(dump_ + ".gui-1");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || !j.value("selected", false)) continue;
      const std::string key = j.value("key", "");
      if (key.rfind("row-", 0) == 0) out.push_back(key.substr(4));
    }
    return out;
  }
  // Clicks the legend chip of `id` (or, for "", of the focused series) on
  // the chart card `card` until the table shows that series focused.
  bool Focus(const std::string& id, const std::string& card) {
    const std::vector<std::string> want = id.empty() ? std::vector<std::string>{} : std::vector<std::string>{id};
    const std::vector<std::string> was = SelectedRows();
    const std::string chipId = id.empty() ? (was.empty() ? "" : was.front()) : id;
    auto last = std::chrono::steady_clock::now() - 2s;
    const bool ok = WaitUntil(
        [&] {
          if (SelectedRows() == want) return true;
          if (std::chrono::steady_clock::now() - last < 2s) return false;
          last = std::chrono::steady_clock::now();
          if (auto chip = InChart(Dump(), "lg-" + chipId, card)) Click(*chip);
          return false;
        },
        20s);
    MoveTo(5, 5);
    return ok;
  }

  // What the service itself answers for the page's default query.
  std::optional<AuditPluginPerfResult> ServicePerf() {
    kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
    auto j = client.GetAuditPluginPerf(kivo::runtime::Context::Background(), "1h", "all", 0, 0);
    if (!j) return std::nullopt;
    auto r = kivo::desktopui::decodeAuditPluginPerf(*j);
    if (!r) return std::nullopt;
    return *r;
  }

  // The screen as 0xRRGGBB pixels, row by row.
  std::vector<uint32_t> Screen(int w, int h) {
    std::vector<uint32_t> out(static_cast<size_t>(w) * h);
    XImage* img = XGetImage(x_, DefaultRootWindow(x_), 0, 0, w, h, AllPlanes, ZPixmap);
    if (img == nullptr) return {};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) out[static_cast<size_t>(y) * w + x] = XGetPixel(img, x, y) & 0xFFFFFF;
    XDestroyImage(img);
    return out;
  }

  // Pixels of exactly `colour` inside the element's box.
  static int CountColour(const std::vector<uint32_t>& pixels, const Element& box, uint32_t colour) {
    int hits = 0;
    for (int y = std::max(0, static_cast<int>(box.y)); y < static_cast<int>(box.y + box.h) && y < 800; ++y)
      for (int x = std::max(0, static_cast<int>(box.x)); x < static_cast<int>(box.x + box.w) && x < 1280; ++x)
        if (pixels[static_cast<size_t>(y) * 1280 + x] == colour) ++hits;
    return hits;
  }
};

const AuditPluginPerfSeries* Find(const AuditPluginPerfResult& r, const std::string& id) {
  for (const auto& s : r.plugins) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// The page lists the service and the Lua plug-in as the service reports
// them (the service's row with its pid); every legend dot has the colour of
// its series' place in the service's list; a pointer over the CPU chart
// shows the values of the sample at or before it, not of the nearer later
// one.
TEST_F(PerfProcess, ShowsTheServiceAndAPluginWithTheirColoursAndTheHoveredSample) {
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  ASSERT_TRUE(Start());
  ASSERT_TRUE(OpenPerfPage()) << Describe();

  // The table, scrolled into view (rows far outside the window keep only
  // their place): exactly the service's series, each with the sub-line of
  // the id and pid the service reports, the plug-in with the name and
  // runtime the service sends.
  ASSERT_TRUE(Reveal("perf-table")) << Describe();
  std::optional<AuditPluginPerfResult> r;
  std::string rowsWhy;
  ASSERT_TRUE(WaitUntil(
      [&] {
        r = ServicePerf();
        if (!r || !Find(*r, "system.kivod") || !Find(*r, kPluginId)) return false;
        const auto d = Dump();
        const auto table = Keyed(d, "perf-table");
        if (table.empty()) return false;
        std::vector<std::string> shown, want;
        for (const Element& e : d) {
          if (e.key.rfind("row-", 0) == 0 && Within(e, table.front())) shown.push_back(e.key.substr(4));
        }
        rowsWhy.clear();
        for (const auto& s : r->plugins) {
          want.push_back(s.id);
          const auto row = In(d, "row-" + s.id, "perf-table");
          // A process that has exited says so instead of its pid.
          if (!row || (!s.running && (s.runtime == "core" || s.runtime == "proc"))) continue;
          const auto sub = AllIn(d, "sub", *row);
          const std::string line = s.pid > 0 ? fmt::format("{} · PID {}", s.id, s.pid) : s.id;
          if (sub.empty() || sub.front().text != line)
            rowsWhy += fmt::format("{}: sub-line [{}] != [{}]; ", s.id, sub.empty() ? "" : sub.front().text, line);
        }
        std::sort(shown.begin(), shown.end());
        std::sort(want.begin(), want.end());
        if (shown != want)
          rowsWhy += fmt::format("rows [{}] != series [{}]", fmt::join(shown, ", "), fmt::join(want, ", "));
        return rowsWhy.empty();
      },
      60s))
      << rowsWhy << Describe();
  const auto d = Dump();
  const auto kivodRow = In(d, "row-system.kivod", "perf-table");
  ASSERT_TRUE(kivodRow);
  const auto sub = AllIn(d, "sub", *kivodRow);
  ASSERT_FALSE(sub.empty());
  EXPECT_EQ(sub.front().text, fmt::format("system.kivod · PID {}", service_pid_));
  const auto pluginRow = In(d, std::string("row-") + kPluginId, "perf-table");
  ASSERT_TRUE(pluginRow);
  const AuditPluginPerfSeries* plugin = Find(*r, kPluginId);
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->runtime, "lua");
  const auto names = AllIn(d, "name", *pluginRow);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front().text, plugin->name.empty() ? std::string(kPluginId) : plugin->name);
  const auto runtimeLabel = AllIn(d, "label", *pluginRow);
  ASSERT_FALSE(runtimeLabel.empty());
  EXPECT_EQ(runtimeLabel.front().text, "Lua Sandbox");
  EXPECT_EQ(Find(*r, "system.kivod")->pid, service_pid_);

  ASSERT_TRUE(Reveal("trend-row")) << Describe();

  // Colours: the dot of each legend chip, read off the screen, is the
  // colour of its series' position in the service's list.
  std::string why;
  const bool coloured = WaitUntil(
      [&] {
        auto now = ServicePerf();
        if (!now) return false;
        const auto d = Dump();
        const auto pixels = Screen(1280, 800);
        if (pixels.empty()) return false;
        why.clear();
        for (size_t i = 0; i < now->plugins.size(); ++i) {
          const std::string& id = now->plugins[i].id;
          const uint32_t want = kPalette[id == "system.stack" ? 5 : i % 8];
          int probed = 0;
          for (const Element& chip : Keyed(d, "lg-" + id)) {
            for (const Element& dot : AllIn(d, "dot", chip)) {
              const int x = static_cast<int>(dot.x + dot.w / 2), y = static_cast<int>(dot.y + dot.h / 2);
              if (x < 0 || y < 0 || x >= 1280 || y >= 800) continue;
              const uint32_t got = pixels[static_cast<size_t>(y) * 1280 + x];
              ++probed;
              if (got != want) why += fmt::format("{}: {:06X} != {:06X}; ", id, got, want);
            }
          }
          // The service and the plug-in are on both charts' legends (the
          // plug-in's CPU among the top five).
          if (probed == 0 && (id == "system.kivod" || id == kPluginId)) why += id + ": no legend dot in view; ";
        }
        return why.empty();
      },
      30s);
  EXPECT_TRUE(coloured) << why << Describe();

  // The lines: a legend chip focuses its series, whose line (2.4 px, at
  // full opacity while the others fade) then crosses the chart in its own
  // colour; the plug-in's on the CPU chart, the service's on the memory
  // chart.
  auto lineColoured = [&](const std::string& id, const std::string& card, std::string* note) {
    auto now = ServicePerf();
    if (!now || now->timestamps_ms.size() < 2) return false;
    size_t place = now->plugins.size();
    for (size_t i = 0; i < now->plugins.size(); ++i)
      if (now->plugins[i].id == id) place = i;
    if (place == now->plugins.size()) return false;
    const uint32_t want = kPalette[id == "system.stack" ? 5 : place % 8];
    const auto d = Dump();
    const auto chart = InChart(d, "chart", card);
    if (!chart) return false;
    const auto pixels = Screen(1280, 800);
    if (pixels.empty()) return false;
    const int hits = CountColour(pixels, *chart, want);
    // The line runs from the first sample to the last: across the plot.
    const int plotWidth = static_cast<int>(chart->w) - 50;
    *note = fmt::format("{} in {}: {} pixels of {:06X}, want at least {}", id, card, hits, want, plotWidth / 2);
    return hits >= plotWidth / 2;
  };
  for (const auto& [id, card] : {std::pair<std::string, std::string>{kPluginId, "cpu"}, {"system.kivod", "mem"}}) {
    ASSERT_TRUE(Focus(id, card)) << id << " not focused from its chip on " << card << ": " << Describe();
    std::string note;
    EXPECT_TRUE(WaitUntil([&] { return lineColoured(id, card, &note); }, 20s)) << note;
  }
  // With the service focused the plug-in's line on the CPU chart fades:
  // no pixel keeps its full colour. Past eight series the palette repeats
  // (the desktop's own roles are series too): when the service shares the
  // plug-in's colour, another series with a chip on the CPU chart is
  // focused instead.
  {
    auto now = ServicePerf();
    ASSERT_TRUE(now);
    size_t place = 0;
    for (size_t i = 0; i < now->plugins.size(); ++i)
      if (now->plugins[i].id == kPluginId) place = i;
    const uint32_t faded = kPalette[place % 8];
    auto colour = [&](size_t i) { return kPalette[now->plugins[i].id == "system.stack" ? 5 : i % 8]; };
    std::string focused = "system.kivod";
    for (size_t i = 0; i < now->plugins.size(); ++i) {
      if (now->plugins[i].id == "system.kivod" && colour(i) == faded) focused.clear();
    }
    if (focused.empty()) {
      for (size_t i = 0; i < now->plugins.size() && focused.empty(); ++i) {
        const std::string& id = now->plugins[i].id;
        if (id == kPluginId || colour(i) == faded || !InChart(Dump(), "lg-" + id, "cpu")) continue;
        focused = id;
      }
      ASSERT_FALSE(focused.empty()) << "no chip of another colour on the CPU chart: " << Describe();
      ASSERT_TRUE(Focus(focused, "cpu")) << focused << " not focused from its chip: " << Describe();
    }
    int hits = -1;
    EXPECT_TRUE(WaitUntil(
        [&] {
          const auto chart = InChart(Dump(), "chart", "cpu");
          const auto pixels = Screen(1280, 800);
          if (!chart || pixels.empty()) return false;
          hits = CountColour(pixels, *chart, faded);
          return hits == 0;
        },
        10s))
        << hits << " pixels of the plug-in's full colour on the CPU chart with " << focused << " focused";
    if (focused != "system.kivod") {
      ASSERT_TRUE(Focus("system.kivod", "mem")) << Describe();
    }
  }
  ASSERT_TRUE(Focus("", "mem")) << "the service's chip did not drop the focus";

  // The hover: the pointer three quarters of the way from sample k to
  // sample k + 1 shows sample k's values. The page reloads every 5 s, so
  // an attempt counts only when the service's samples stayed the same
  // around it.
  std::string seen;
  const bool hovered = WaitUntil(
      [&] {
        auto before = ServicePerf();
        if (!before || before->timestamps_ms.size() < 2 || before->chart_resolution_ms > 0) return false;
        const auto& ts = before->timestamps_ms;
        // The CPU chart's five lines, as the page picks them.
        std::vector<const AuditPluginPerfSeries*> top;
        for (const auto& s : before->plugins) top.push_back(&s);
        std::sort(top.begin(), top.end(), [](auto* a, auto* b) {
          return a->avg_cpu_percent != b->avg_cpu_percent ? a->avg_cpu_percent > b->avg_cpu_percent : a->id < b->id;
        });
        if (top.size() > 5) top.resize(5);
        auto valuesAt = [&](size_t k) {
          std::vector<std::string> out;
          for (auto* s : top)
            if (k < s->cpu_series.size()) out.push_back(fmt::format("{:.2f}%", s->cpu_series[k]));
          std::sort(out.begin(), out.end());
          return out;
        };
        // A pair of neighbours whose values tell them apart.
        std::optional<size_t> k;
        for (size_t i = ts.size() - 1; i-- > 0;) {
          if (ts[i + 1] > ts[i] && valuesAt(i) != valuesAt(i + 1)) {
            k = i;
            break;
          }
        }
        if (!k) return false;
        const auto chart = InChart(Dump(), "chart", "cpu");
        if (!chart) return false;
        const double span = static_cast<double>(ts.back() - ts.front());
        const double at = (static_cast<double>(ts[*k] - ts.front()) * 0.25 + static_cast<double>(ts[*k + 1] - ts.front()) * 0.75) / span;
        const int px = static_cast<int>(chart->x + 38 + at * (chart->w - 50)), py = static_cast<int>(chart->y + chart->h / 2);
        MoveTo(px, py);
        std::vector<std::string> shown;
        WaitUntil(
            [&] {
              const auto d = Dump();
              const auto tip = InChart(d, "tip", "cpu");
              shown.clear();
              if (tip)
                for (const Element& v : AllIn(d, "val", *tip)) shown.push_back(v.text);
              std::sort(shown.begin(), shown.end());
              return shown == valuesAt(*k);
            },
            3s);
        auto after = ServicePerf();
        if (!after || after->timestamps_ms != ts) return false;
        seen = fmt::format("k={} want [{}] shown [{}] next [{}]", *k, fmt::join(valuesAt(*k), ", "),
                           fmt::join(shown, ", "), fmt::join(valuesAt(*k + 1), ", "));
        // Moving away lets the next attempt start from no hover.
        MoveTo(5, 5);
        return shown == valuesAt(*k);
      },
      60s);
  EXPECT_TRUE(hovered) << seen << " " << Describe();

  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

// A service whose audit trail cannot open keeps no performance history and
// refuses the background route: the page still shows the live figures of
// the service and the plug-in, with no error banner.
TEST_F(PerfProcess, WithTheAuditTrailOffTheLiveSeriesStillShow) {
  if (!StartDisplay("1280x800x24", true)) GTEST_SKIP() << "no Xvfb with XTEST on this machine";
  // A directory where the trail's catalog file would be: the store fails
  // to open and the service runs without it.
  fs::create_directories(profile_ + "/audit-catalog.sqlite");
  ASSERT_TRUE(Start());
  kivo::api::Client client(fs::canonical(profile_).string() + "/kivo.sock");
  auto bg = client.GetAuditBackgroundPerf(kivo::runtime::Context::Background(), 1, 2, 100);
  ASSERT_FALSE(bg) << "the background route answers although the trail is off";
  ASSERT_TRUE(OpenPerfPage()) << Describe();
  std::vector<Element> d;
  EXPECT_TRUE(WaitUntil(
      [&] {
        d = Dump();
        return In(d, "row-system.kivod", "perf-table") && In(d, std::string("row-") + kPluginId, "perf-table") &&
               (InChart(d, "lg-system.kivod", "cpu") || InChart(d, "lg-system.kivod", "mem"));
      },
      60s))
      << Describe();
  EXPECT_TRUE(Keyed(d, "perf-err").empty()) << "the error banner shows over live figures";
  EXPECT_EQ(Run({"--command", "quit", "--role", "helper"}), 0);
}

}  // namespace
