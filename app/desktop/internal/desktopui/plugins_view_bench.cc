// plugins_view_bench [--quick]: frames of the plug-in workspace drawn
// headless at 1280 x 800, one JSON object a line, each beside its goal:
//
//   plugins_market_frame          the marketplace, 500 catalogue entries
//                                 (50 of them installed), a whole frame
//                                 (goal: median 8 ms, p99 16 ms)
//   plugins_market_frame_query    the same with a search query
//   plugins_market_keystroke      one letter typed into the search: the
//                                 frame after it (goal: 16 ms)
//   plugins_form_frame            a settings form of 100 fields (goal: 8 ms)
//   plugins_form_keystroke        one letter typed into one of its fields,
//                                 dirty check included (goal: 4 ms)
//   plugins_floor_fill            the floor: an empty frame of that size
//
// The mirror is not started: the catalogue, the installed list and the form
// are made here, so the figures are the UI thread's own. --quick: a tenth
// of the frames.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/live.h"
#include "app/desktop/internal/desktopui/plugin_form.h"
#include "app/desktop/internal/desktopui/plugin_form_view.h"
#include "app/desktop/internal/desktopui/plugin_market_view.h"
#include "app/desktop/internal/desktopui/plugin_settings.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/runtime/clock.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;

void printGoal(const std::string& name, const benchstat::Latency& l, double medianGoal, double p99Goal) {
  std::printf("{\"name\":\"%s_goal\",\"median_ms\":%.3f,\"median_goal_ms\":%.1f,\"p99_ms\":%.3f,\"p99_goal_ms\":%.1f}\n",
              name.c_str(), l.median_ms, medianGoal, l.p99_ms, p99Goal);
}

api::PluginMarketplace catalogue(int n) {
  static const char* kCategories[] = {"sync", "share", "security", "productivity", "developer"};
  api::PluginMarketplace m;
  m.version = 1;
  for (int i = 0; i < n; ++i) {
    api::MarketplaceEntry e;
    e.id = fmt::format("com.example.p{}", i);
    e.name = fmt::format("Plug-in {} for clipboard work", i);
    e.author = fmt::format("Author {}", i % 37);
    e.category = kCategories[i % 5];
    e.version = "1.2.0";
    e.summary = fmt::format("Does task {} with the clipboard's items, quickly and locally.", i);
    e.description = e.summary + " " + e.summary;
    e.repository = "https://github.com/example/p" + std::to_string(i);
    e.icon = i % 3 == 0 ? "shield" : i % 3 == 1 ? "link" : "";
    m.plugins.push_back(std::move(e));
  }
  return m;
}

std::string formSchema(int fields) {
  std::string props;
  for (int i = 0; i < fields; ++i) {
    if (!props.empty()) props += ",";
    switch (i % 4) {
      case 0:
        props += fmt::format(R"("s{:03}":{{"type":"string","maxLength":64}})", i);
        break;
      case 1:
        props += fmt::format(R"("n{:03}":{{"type":"integer","minimum":0,"maximum":1000}})", i);
        break;
      case 2:
        props += fmt::format(R"("b{:03}":{{"type":"boolean"}})", i);
        break;
      default:
        props += fmt::format(R"("e{:03}":{{"type":"string","enum":["a","b","c"]}})", i);
    }
  }
  return std::string(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","x-kivo-settings-version":1,)"
                     R"("type":"object","additionalProperties":false,"properties":{)") +
         props + "}}";
}

std::string formValues(int fields) {
  std::string out;
  for (int i = 0; i < fields; ++i) {
    if (!out.empty()) out += ",";
    switch (i % 4) {
      case 0:
        out += fmt::format(R"("s{:03}":"value {}")", i, i);
        break;
      case 1:
        out += fmt::format(R"("n{:03}":{})", i, i % 1000);
        break;
      case 2:
        out += fmt::format(R"("b{:03}":true)", i);
        break;
      default:
        out += fmt::format(R"("e{:03}":"b")", i);
    }
  }
  return "{" + out + "}";
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const int k = quick ? 10 : 1;
  runtime::FakeClock clock;
  liveState live;
  viewState v;
  v.language = "en";
  v.live = &live;
  live.loaded = true;
  live.marketplace = catalogue(500);
  live.marketplaceLoaded = true;
  for (int i = 0; i < 50; ++i) {
    api::PluginInfo p;
    p.id = fmt::format("com.example.p{}", i * 10);
    p.version = i % 2 ? "1.2.0" : "1.1.0";
    p.source = "github";
    p.configured = true;
    live.externalPlugins.push_back(p);
  }
  const desktopkit::Kit kit = desktopkit::For(false);
  ui::HeadlessWindow win(clock, 1280, 800);
  auto frame = [&](const std::function<void(ui::Ui&)>& body) {
    win.Frame([&](ui::Ui& ui) { kit.ScaledUiRoot(ui, [&] { body(ui); }, 1); });
    clock.Advance(std::chrono::milliseconds(16));
  };
  auto market = [&] { frame([&](ui::Ui& ui) { pluginsMarketplaceWorkspace(v, ui, kit); }); };

  for (int i = 0; i < 20; ++i) market();
  auto plain = benchstat::Measure(200 / k, market);
  benchstat::PrintLatency("plugins_market_frame", 500, plain);
  printGoal("plugins_market_frame", plain, 8, 16);
  v.pluginSettings.marketQuery = "clipboard";
  for (int i = 0; i < 5; ++i) market();
  auto query = benchstat::Measure(200 / k, market);
  benchstat::PrintLatency("plugins_market_frame_query", 500, query);
  printGoal("plugins_market_frame_query", query, 8, 16);
  int flip = 0;
  auto keystroke = benchstat::Measure(100 / k, [&] {
    // A query that changes each time, as typing does.
    v.pluginSettings.marketQuery = (++flip % 2) ? "plug-in 1" : "plug-in 12";
    market();
  });
  benchstat::PrintLatency("plugins_market_keystroke", 500, keystroke);
  printGoal("plugins_market_keystroke", keystroke, 16, 16);

  // The settings form of one plug-in.
  constexpr int kFields = 100;
  auto form = std::make_shared<pluginSettingsForm>();
  api::PluginSettings rec;
  rec.revision = "r1";
  rec.schema.text = formSchema(kFields);
  rec.values.text = formValues(kFields);
  if (auto st = form->load(rec); !st) {
    std::fprintf(stderr, "the form did not load: %s\n", st.error().message().c_str());
    return 1;
  }
  bool valid = false, dirty = false;
  auto formFrame = [&] {
    frame([&](ui::Ui& ui) {
      ui::Style s;
      s.width = 1240;
      ui.Open(ui::Kind::Box, s);
      valid = pluginFormTopLevel(v, ui, kit, *form);
      ui.Close();
      dirty = form->isDirty();
    });
  };
  for (int i = 0; i < 10; ++i) formFrame();
  auto formWhole = benchstat::Measure(200 / k, formFrame);
  benchstat::PrintLatency("plugins_form_frame", kFields, formWhole);
  printGoal("plugins_form_frame", formWhole, 8, 16);
  auto formKey = benchstat::Measure(200 / k, [&] {
    // One field's text changes, as a keystroke leaves it.
    form->values["s000"].s = (++flip % 2) ? "value 0x" : "value 0";
    formFrame();
  });
  benchstat::PrintLatency("plugins_form_keystroke", kFields, formKey);
  printGoal("plugins_form_keystroke", formKey, 4, 8);
  benchstat::PrintValue("plugins_form_valid", kFields, "valid", valid ? 1 : 0, 0);
  benchstat::PrintValue("plugins_form_dirty", kFields, "dirty", dirty ? 1 : 0, 0);

  auto floor = benchstat::Measure(200 / k, [&] { frame([](ui::Ui&) {}); });
  benchstat::PrintLatency("plugins_floor_fill", 0, floor);
  return 0;
}
