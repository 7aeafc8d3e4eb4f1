// settings_bench [--kivod PATH] [--rounds N]: the settings workspace over a
// window's live mirror on a real kivod (the one of this build unless
// --kivod), on a scratch profile removed on every way out, drawn headless
// at 1280 x 800. One JSON object a line, each beside its goal and floor:
//
//   page_open_<page>        the first frame of a page after another one
//                           showed (its controls built for the first time;
//                           goal 16 ms) for the busiest pages: the shortcut
//                           editor, the quick panel page and storage
//   page_frame_full_<page>  a whole frame of that page repainted (goal:
//                           median 8 ms, p99 16 ms), beside frame_floor,
//                           the fill of the same buffer
//   toggle_shown            a click on the sync page's automatic switch ->
//                           the end of the frame that shows it flipped
//                           (goal 16 ms), and that frame alone, which
//                           repaints only what changed (goal 2 ms)
//   toggle_to_saved         the same click -> config.toml rewritten by kivod
//                           with the new value (goal: median 30 ms, p99
//                           80 ms), beside one configuration read alone
//   validate_full_table     the shortcut check of a table that overrides
//                           every action (goal 1 ms)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <cairo.h>

#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/desktopui/settings_workspace.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/desktopkeys/desktopkeys.h"
#include "internal/localapi/client.h"
#include "internal/runtime/clock.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kWidth = 1280, kHeight = 800;

constexpr std::string_view kConfig =
    "device_name = \"bench\"\n"
    "\n"
    "[desktop]\n"
    "language = \"en\"\n"
    "\n"
    "[sync]\n"
    "enabled = true\n"
    "automatic = false\n";

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void printGoal(const std::string& name, double value, double goal, std::string_view unit = "ms") {
  benchstat::PrintValue(name + "_goal", 1, unit, goal, 3);
  benchstat::PrintValue(name + "_within_goal", 1, "yes", value <= goal ? 1 : 0, 0);
}

// The frame loop's wake-up: Invalidate from any thread ends the wait.
class LoopRedraw : public RedrawService {
 public:
  void Invalidate() override {
    {
      std::lock_guard l(mu_);
      asked_ = true;
    }
    cv_.notify_all();
  }
  void WaitFor(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, d, [&] { return asked_; });
    asked_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first element with `role` under `e` (or `e` itself).
const ui::Element* withRole(const ui::Ui& ui, const ui::Element* e, std::string_view role) {
  if (!e) return nullptr;
  if (e->role == role) return e;
  for (int c : e->children) {
    if (auto* r = withRole(ui, &ui.elements()[static_cast<size_t>(c)], role)) return r;
  }
  return nullptr;
}

struct Bench {
  Bench(api::Client* client, const std::string& path) : configPath(path) {
    v.live = &live;
    v.toasts = &toasts;
    live.start(runtime::Context::Background(), client, runtime::SystemClock());
    live.bindWake(redraw);
  }
  ~Bench() { live.close(); }

  void frame() {
    win.Frame([&](ui::Ui& ui) {
      live.poll(v);
      settingsWorkspaceView w = settingsWorkspace(v, ui, false, nullptr);
      desktopkit::SplitView(desktopkit::For(false), ui, w.props, w.content);
    });
  }
  // Frames (each after a redraw was asked, or 2 ms) until `pred` holds.
  bool until(const std::function<bool()>& pred, Steady::duration limit = 20s) {
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
      frame();
      if (pred()) return true;
      redraw->WaitFor(2ms);
    }
    return false;
  }
  const ui::Element* automaticSwitch() { return withRole(win.ui(), win.ui().Find("automatic"), "switch"); }

  std::string configPath;
  liveState live;
  viewState v;
  revorir::ToastStore toasts;
  std::shared_ptr<LoopRedraw> redraw = std::make_shared<LoopRedraw>();
  ui::HeadlessWindow win{runtime::SystemClock(), kWidth, kHeight};
};

double frameFloor() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  auto floor = benchstat::Measure(200, [&] {
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
  });
  cairo_surface_destroy(surface);
  benchstat::PrintLatency("frame_floor", 1, floor);
  return floor.median_ms;
}

void pageFigures(Bench& b, int rounds, double floorMs) {
  for (const char* page : {"shortcuts", "quickPanel", "storage"}) {
    std::vector<double> open;
    for (int i = 0; i < rounds; ++i) {
      b.v.settings = "general";
      b.until([] { return false; }, 30ms);
      b.v.settings = page;
      const auto t0 = Steady::now();
      b.frame();
      open.push_back(Ms(Steady::now() - t0));
    }
    const auto o = benchstat::Summarize(open);
    benchstat::PrintLatency(std::string("page_open_") + page, 1, o);
    printGoal(std::string("page_open_") + page, o.median_ms, 16);

    // Whatever the page asked the service for has arrived.
    b.until([&] { return !b.live.busy; }, 2s);
    b.until([] { return false; }, 200ms);
    auto full = benchstat::Measure(rounds * 4, [&] {
      b.win.Invalidate();
      b.frame();
    });
    const std::string name = std::string("page_frame_full_") + page;
    benchstat::PrintLatency(name, 1, full);
    printGoal(name, full.median_ms, 8);
    printGoal(name + "_p99", full.p99_ms, 16);
    benchstat::PrintValue(name + "_vs_floor", 1, "ratio", full.median_ms / floorMs, 1);
  }
}

// 0 on success.
int toggleFigures(Bench& b, api::Client& client, int rounds) {
  b.v.settings = "sync";
  if (!b.until([&] { return b.automaticSwitch() != nullptr && !b.live.busy; })) {
    std::fprintf(stderr, "settings_bench: the sync page never showed its automatic switch\n");
    return 1;
  }
  std::vector<double> shown, clickFrame, saved;
  double damage = 0;
  for (int i = 0; i < rounds; ++i) {
    const ui::Element* s = b.automaticSwitch();
    if (!s) return 1;
    const bool want = !s->checked;
    const std::string line = want ? "automatic = true" : "automatic = false";
    const float x = s->rect.x + s->rect.w / 2, y = s->rect.y + s->rect.h / 2;
    const auto t0 = Steady::now();
    b.win.Click(x, y);
    // Frames until the switch shows its new state (the click's own frame
    // when the save model shows it at once).
    Steady::time_point f0;
    bool flipped = false;
    for (int f = 0; f < 8 && !flipped; ++f) {
      f0 = Steady::now();
      b.frame();
      const ui::Element* after = b.automaticSwitch();
      flipped = after && after->checked == want;
    }
    if (!flipped) {
      std::fprintf(stderr, "settings_bench: eight frames after the click the switch had not flipped\n");
      return 1;
    }
    shown.push_back(Ms(Steady::now() - t0));
    clickFrame.push_back(Ms(Steady::now() - f0));
    damage = std::max(damage, b.win.last_damage_pixels());
    bool written = false;
    const auto end = Steady::now() + 10s;
    while (Steady::now() < end) {
      if (slurp(b.configPath).find(line) != std::string::npos) {
        written = true;
        break;
      }
      b.frame();
      b.redraw->WaitFor(1ms);
    }
    if (!written) {
      std::fprintf(stderr, "settings_bench: config.toml never held \"%s\"\n", line.c_str());
      return 1;
    }
    saved.push_back(Ms(Steady::now() - t0));
    // The save's answer applied before the next click.
    b.until([&] { return !b.live.busy; }, 5s);
    b.until([] { return false; }, 20ms);
  }
  const auto sh = benchstat::Summarize(shown);
  benchstat::PrintLatency("toggle_shown", 1, sh);
  printGoal("toggle_shown", sh.median_ms, 16);
  const auto cf = benchstat::Summarize(clickFrame);
  benchstat::PrintLatency("toggle_frame", 1, cf);
  printGoal("toggle_frame", cf.median_ms, 2);
  benchstat::PrintValue("toggle_frame_damage_max", 1, "pixels", damage, 0);
  benchstat::PrintValue("frame_pixels", 1, "pixels", static_cast<double>(kWidth) * kHeight, 0);
  const auto sv = benchstat::Summarize(saved);
  benchstat::PrintLatency("toggle_to_saved", 1, sv);
  printGoal("toggle_to_saved", sv.median_ms, 30);
  printGoal("toggle_to_saved_p99", sv.p99_ms, 80);
  // The floor: one configuration read alone over the same socket.
  auto read = benchstat::Measure(50, [&] { (void)client.Config(runtime::Context::Background()); });
  benchstat::PrintLatency("config_read_floor", 1, read);
  return 0;
}

void validateFigures() {
  desktopkeys::Overrides table;
  for (const desktopkeys::Action& a : desktopkeys::Catalogue()) table[a.id] = a.defaults;
  const bool ok = desktopkeys::Validate(table, "").has_value();
  auto t = benchstat::Measure(500, [&] { (void)desktopkeys::Validate(table, ""); });
  benchstat::PrintLatency("validate_full_table", static_cast<int64_t>(table.size()), t);
  benchstat::PrintValue("validate_full_table_accepted", 1, "yes", ok ? 1 : 0, 0);
  printGoal("validate_full_table", t.median_ms, 1);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KIVOD_PATH
  std::string kivod = KIVOD_PATH;
#else
  std::string kivod = (fs::path(argv[0]).parent_path() / "kivod").string();
#endif
  int rounds = 40;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--kivod" && i + 1 < argc) {
      kivod = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(4, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: settings_bench [--kivod PATH] [--rounds N]\n");
      return 2;
    }
  }
  validateFigures();
  const double floorMs = frameFloor();

  char tmpl[] = "/tmp/settings_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::unique_ptr<lifecycle::Process> process;
  // Every way out stops the service and removes the scratch profile.
  struct Scratch {
    std::unique_ptr<lifecycle::Process>& process;
    const char* dir;
    ~Scratch() {
      if (process) (void)process->Stop();
      process.reset();
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } scratch{process, tmpl};
  const std::string profile = std::string(tmpl) + "/p";
  fs::create_directories(profile);
  ::chmod(profile.c_str(), 0700);
  const std::string configPath = profile + "/config.toml";
  std::ofstream(configPath) << kConfig;
  ::chmod(configPath.c_str(), 0600);
  const std::string socket = profile + "/kivo.sock";
  auto p = lifecycle::AcquireService(runtime::Context::Background(), profile, socket, kivod);
  if (!p || !*p) {
    std::fprintf(stderr, "settings_bench: kivod: %s\n", p ? "not owned" : p.error().Text().c_str());
    return 1;
  }
  process = std::move(*p);

  api::Client client(socket), floorClient(socket);
  Bench b(&client, configPath);
  if (!b.until([&] { return b.live.loaded && !b.live.loading && b.live.configState.is_object(); }, 30s)) {
    std::fprintf(stderr, "settings_bench: the mirror never loaded: %s\n", b.live.readError.c_str());
    return 1;
  }
  pageFigures(b, rounds, floorMs);
  return toggleFigures(b, floorClient, rounds);
}
