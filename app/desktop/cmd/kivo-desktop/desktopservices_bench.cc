// desktopservices_bench: the tray and desktop services' hot steps, one
// JSON object a line:
//
//   icon_render_glyph      the glyph drawn and encoded (goal <= 3 ms)
//   icon_render_cat        a 64 x 64 picture decoded, scaled, encoded (<= 3 ms)
//   icon_png_floor         the floor: encoding a 22 x 22 canvas alone
//   tray_pending_update    a new pending summary through the controller to
//                          the menu and tooltip handed to the tray
//   feed_parse_1mib        a 1 MiB announcements feed parsed (goal <= 15 ms)
//   feed_json_floor        the floor: the same document only decoded as JSON
//   cli_install            kivo and kivlet linked, recorded (goal <= 10 ms)
//   cli_remove             and removed again (goal <= 10 ms)
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/tray_menu.h"
#include "app/desktop/internal/announcements/announcements.h"
#include "app/desktop/internal/cliinstall/cliinstall.h"
#include "app/desktop/internal/trayicon/trayicon.h"
#include "internal/benchstat/stats.h"

int main() {
  using namespace kivo;
  constexpr int reps = 60;
  volatile size_t sink = 0;
  benchstat::PrintLatency("icon_render_glyph", reps, benchstat::Measure(reps, [&] {
                            sink = sink + trayicon::Render("glyph", trayicon::kLightGlyph)->png.size();
                          }));
  (void)trayicon::BuiltInPicture("cat");  // the pictures are encoded once, at first use
  benchstat::PrintLatency("icon_render_cat", reps, benchstat::Measure(reps, [&] {
                            sink = sink + trayicon::Render("cat", trayicon::kLightGlyph)->png.size();
                          }));
  trayicon::Pixels canvas = trayicon::RasteriseGlyph(trayicon::kCanvas, trayicon::kLightGlyph);
  benchstat::PrintLatency("icon_png_floor", reps, benchstat::Measure(reps, [&] {
                            sink = sink + trayicon::EncodePng(canvas)->size();
                          }));

  desktop::TrayConstructor make = [&](const desktop::TrayOptions&) -> Result<desktop::TrayHost> {
    desktop::TrayHost h;
    h.set_icon = [](const std::string&, bool) -> Status { return Ok(); };
    h.set_menu = [&](const std::vector<uigtk::TrayEntry>& m) { sink = sink + m.size(); };
    h.set_tooltip = [&](const std::string& t) { sink = sink + t.size(); };
    return h;
  };
  auto tray = desktop::TrayController::Setup(runtime::Context::Background(), make, localconfig::Desktop{}, {}, {});
  int n = 0;
  benchstat::PrintLatency("tray_pending_update", reps, benchstat::Measure(reps, [&] {
                            ++n;
                            tray->UpdatePending({n % 5, "dev-" + std::to_string(n), "Laptop"});
                          }));

  std::string feed = R"({"announcements":[)";
  for (int i = 0; feed.size() < (1u << 20) - 400; ++i) {
    if (i) feed += ",";
    feed += R"({"id":"a)" + std::to_string(i) +
            R"(","severity":"info","title":"Release notes","content":"Faster sync over the relay, fewer wake-ups.",)"
            R"("actionUrl":"https://kivo.example/news/1","publishedAt":"2026-12-30T10:00:00Z","endsAt":null})";
  }
  feed += "]}";
  const int feed_reps = 20;
  benchstat::PrintLatency("feed_parse_1mib", feed_reps, benchstat::Measure(feed_reps, [&] {
                            sink = sink + announcements::ParseResponse(feed)->size();
                          }));
  benchstat::PrintLatency("feed_json_floor", feed_reps, benchstat::Measure(feed_reps, [&] {
                            sink = sink + nlohmann::json::parse(feed).size();
                          }));

  char tmpl[] = "/tmp/desktopservices-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{root};
  std::filesystem::create_directories(root + "/app");
  for (const char* f : {"kivo-desktop", "kivo", "kivod"}) {
    std::ofstream(root + "/app/" + f) << "#!/bin/sh\n";
    std::filesystem::permissions(root + "/app/" + f, std::filesystem::perms::owner_all);
  }
  cliinstall::Environment env;
  env.getenv = [root](const std::string& name) { return name == "HOME" ? root + "/home" : std::string(); };
  env.flatpak_info = root + "/none";
  cliinstall::Installer in(root + "/app/kivo-desktop", env);
  (void)in.Install();
  (void)in.Remove();
  std::vector<double> install_ms, remove_ms;
  for (int i = 0; i < reps; ++i) {
    install_ms.push_back(benchstat::Measure(1, [&] { sink = sink + !in.Install().error; }).median_ms);
    remove_ms.push_back(benchstat::Measure(1, [&] { sink = sink + !in.Remove().error; }).median_ms);
  }
  benchstat::PrintLatency("cli_install", reps, benchstat::Summarize(install_ms));
  benchstat::PrintLatency("cli_remove", reps, benchstat::Summarize(remove_ms));
  return 0;
}
