// plugins_view_bench [--quick]: frames of the plug-in workspace drawn
// headless at 1280 x 800, one JSON object a line, each beside its goal:
//
//   plugins_market_frame          the marketplace, 500 catalogue entries
//                                 with icons (a glyph, or a PNG picture of
//                                 each entry's own on every third; 50 of
//                                 them installed), a whole frame:
//                                 built, laid out and every pixel painted
//                                 (goal: median 8 ms, p99 16 ms)
//   plugins_market_frame_query    the same with a search query
//   plugins_market_keystroke      one letter typed into the search: the
//                                 frame after it (goal: 16 ms)
//   plugins_form_frame            a settings form of 100 fields, a whole
//                                 frame (goal: 8 ms)
//   plugins_form_keystroke        one letter typed into one of its fields,
//                                 dirty check included (goal: 4 ms)
//   plugins_floor_fill            the floor: an empty whole frame of that size
//
// For those the mirror is not started: the catalogue, the installed list
// and the form are made here, so the figures are the UI thread's own.
// Then, against the kivod of this tree on a scratch profile whose plug-in
// registry is a closed loopback port (so every catalogue fetch fails):
//
//   plugins_kivod_switch_put      a built-in plug-in's switch turned: the
//                                 call until kivod has the request and
//                                 starts writing config.toml (its hidden
//                                 temporary file appears; goal: 5 ms)
//   plugins_kivod_switch_saved    the same until the new file is in place
//                                 and reads with the change (goal: 5 ms)
//   plugins_kivod_switch_applied  the same until the save's answer is in
//                                 the window
//   plugins_kivod_move_put        a Lua processor moved past the classifier
//   plugins_kivod_move_saved      on the order page (and back), the same
//                                 two moments (goal: 5 ms)
//   plugins_kivod_durable_write_floor
//                                 the floor of both: this program writing
//                                 a file of config.toml's size into the
//                                 same folder as kivod does (written,
//                                 flushed, renamed, the folder flushed);
//                                 on a shared disk its flushes set the
//                                 saved figures' tail
//   plugins_kivod_idle            wake-ups and frames of the open
//                                 marketplace page left alone for 3 s
//                                 (goal: 0, or only a failed catalogue
//                                 load's retries)
//   plugins_kivod_backoff         the service stopped, a window opened on
//                                 the page and left alone: its catalogue
//                                 requests in 7 s and when (goal: 3, at 0,
//                                 2 and 6 s)
//
// --quick: a tenth of the frames. --kivod PATH: another service program.
#include <fmt/format.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/bench_command_line.h"
#include "app/desktop/internal/desktopui/bench_figures.h"
#include "app/desktop/internal/desktopui/bench_scratch_service.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/plugins/plugin_form.h"
#include "app/desktop/internal/desktopui/plugins/plugin_form_view.h"
#include "app/desktop/internal/desktopui/plugins/plugin_market_view.h"
#include "app/desktop/internal/desktopui/plugins/plugin_marketplace.h"
#include "app/desktop/internal/desktopui/plugins/plugin_order.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/redraw_waiter.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/roomkit/plugin_builtins.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/parse.h"
#include "internal/runtime/clock.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;

using bench::PrintLatencyGoal;

// The latency of `ms`, one operation a sample, and its goals.
void printOneEach(const std::string& name, const std::vector<double>& ms, double medianGoal, double p99Goal) {
  const benchstat::Latency l = benchstat::Summarize(ms);
  benchstat::PrintLatency(name, 1, l);
  PrintLatencyGoal(name, l, medianGoal, p99Goal);
}

// A catalogue's own picture: a PNG of `edge` pixels in a colour of its own.
std::string iconPng(int i, int edge) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, edge, edge);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, (i * 37 % 256) / 255.0, (i * 91 % 256) / 255.0, (i * 53 % 256) / 255.0);
  cairo_arc(cr, edge / 2.0, edge / 2.0, edge / 2.5, 0, 6.2832);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string out = bench::SurfacePng(s);
  cairo_surface_destroy(s);
  return out;
}

// Every entry with an icon: a glyph name on two of three, a picture of
// its own on the third.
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
    if (i % 3 == 2) e.icon_png = iconPng(i, 64);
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


std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback port nothing listens on: bound, then closed.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 9;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

using Steady = std::chrono::steady_clock;

double msOf(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The service's writes of config.toml as they happen in the profile folder:
// the hidden temporary file it creates once it holds a save (the write
// begins) and the rename that puts the new file in place. A thread of its
// own waits on the folder and notes each moment as it comes: a look only
// between the window's frames would count the frame being drawn when the
// file appeared too.
struct configWrites {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int stop[2] = {-1, -1};
  std::mutex mu;
  std::optional<Steady::time_point> seenBegun, seenPlaced;  // under mu
  // What poll last read of them.
  std::optional<Steady::time_point> begun, placed;
  std::thread watcher;
  explicit configWrites(const std::string& dir) {
    if (fd >= 0 && (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0 || ::pipe2(stop, O_CLOEXEC) < 0)) {
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0) watcher = std::thread([this] { watch(); });
  }
  ~configWrites() {
    if (watcher.joinable()) {
      (void)!::write(stop[1], "x", 1);
      watcher.join();
    }
    for (int f : {fd, stop[0], stop[1]}) {
      if (f >= 0) ::close(f);
    }
  }
  configWrites(const configWrites&) = delete;
  configWrites& operator=(const configWrites&) = delete;
  bool ok() const { return fd >= 0; }
  // Forgets every write seen so far.
  void reset() {
    std::lock_guard l(mu);
    seenBegun.reset();
    seenPlaced.reset();
    begun.reset();
    placed.reset();
  }
  // Reads the moments the watcher has noted since the last reset.
  void poll() {
    std::lock_guard l(mu);
    begun = seenBegun;
    placed = seenPlaced;
  }
  void watch() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        const auto now = Steady::now();
        std::lock_guard l(mu);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
          if ((e->mask & IN_CREATE) && name.starts_with(".config.toml.tmp-") && !seenBegun) seenBegun = now;
          if ((e->mask & IN_MOVED_TO) && name == "config.toml" && !seenPlaced) seenPlaced = now;
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
    }
  }
};

// The marketplace page of one window over its live mirror, drawn headless,
// counting the catalogue requests it starts and when.
struct marketPage {
  liveState live;
  viewState v;
  std::shared_ptr<RedrawWaiter> redraw = std::make_shared<RedrawWaiter>();
  ui::HeadlessWindow win{runtime::SystemClock(), 1280, 800};
  std::vector<Steady::time_point> loadStarts;

  marketPage(api::Client& client) {
    v.language = "en";
    v.live = &live;
    live.start(runtime::Context::Background(), &client, runtime::SystemClock());
    live.bindWake(redraw);
  }
  ~marketPage() { live.close(); }

  void frame(const desktopkit::Kit& kit) {
    const bool before = live.marketplaceLoading;
    win.Frame([&](ui::Ui& ui) {
      pollMirror(live, v);
      kit.ScaledUiRoot(ui, [&] { pluginsMarketplaceWorkspace(pluginsRoom(v), ui, kit); }, 1);
    });
    if (!before && live.marketplaceLoading) loadStarts.push_back(Steady::now());
  }
  // Frames, each after a wake or `step`, until `done` or `limit`.
  bool until(const desktopkit::Kit& kit, const std::function<bool()>& done, Steady::duration limit,
             Steady::duration step) {
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
      frame(kit);
      if (done()) return true;
      redraw->WaitFor(step);
    }
    return false;
  }
  // Sleeps as the window's host does, until a wake or the frame the last
  // one asked for (at most until `end`); true when a frame was drawn.
  bool sleepThenFrame(const desktopkit::Kit& kit, Steady::time_point end) {
    Steady::duration wait = end - Steady::now();
    bool timed = false;
    if (const std::optional<double> next = win.ui().NextFrameAt()) {
      const auto due = std::chrono::duration_cast<Steady::duration>(
          std::chrono::duration<double, std::milli>(std::max(0.0, *next - win.NowMs())));
      if (due < wait) {
        wait = due;
        timed = true;
      }
    }
    if (!redraw->WaitFor(std::max(wait, Steady::duration::zero())) && !timed) return false;
    frame(kit);
    return true;
  }
};

int kivodFigures(const std::string& kivod, const desktopkit::Kit& kit, int rounds) {
  using namespace std::chrono_literals;
  bench::ScratchService service("plugins_view_bench");
  const std::string configPath = service.profile() + "/config.toml";
  const std::string dead = fmt::format("http://127.0.0.1:{}/catalogue.json", closedPort());
  ::setenv("KIVO_PLUGIN_REGISTRY_URL", dead.c_str(), 1);
  ::setenv("KIVO_PLUGIN_MIRROR_URL", dead.c_str(), 1);
  // A Lua processor in the profile, to share the classifier's stage.
  const std::string luaID = "bench.order";
  {
    const std::string dir = service.profile() + "/plugins/lua/" + luaID;
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/spec.toml") << "manifest_version = 1\nid = \"" << luaID
                                      << "\"\nversion = \"1.0.0\"\napi_version = 1\nkind = \"lua\"\n"
                                         "entry = \"main.lua\"\ncapabilities = [\"processor\"]\n";
    std::ofstream(dir + "/main.lua") << "return {id = '" << luaID
                                     << "', version = '1.0.0', api_version = 1, capabilities = {'processor'},\n"
                                        "  process = function(ctx) end}\n";
  }
  if (!service.Start(kivod, "plugins_view_bench")) return 1;
  const std::string& socket = service.socket();

  api::Client client(socket);
  {
    marketPage m(client);
    if (!m.until(
            kit,
            [&] {
              return m.live.history.loaded && !m.live.busy && !m.live.marketplaceLoading && !m.loadStarts.empty();
            },
            30s, 2ms)) {
      std::fprintf(stderr, "plugins_view_bench: the mirror never loaded: %s\n", m.live.history.readError.c_str());
      return 1;
    }
    // The window settled on the service's list, the Lua processor in it.
    const bool listed = m.until(
        kit,
        [&] {
          for (const api::PluginInfo& p : m.live.snapshot.parts().externalPlugins)
            if (p.id == luaID) return !m.live.busy;
          return false;
        },
        30s, 2ms);
    if (!listed) {
      std::fprintf(stderr, "plugins_view_bench: the Lua processor was never listed\n");
      return 1;
    }
    configWrites writes(service.profile());
    if (!writes.ok()) {
      std::fprintf(stderr, "plugins_view_bench: cannot watch the profile folder\n");
      return 1;
    }
    auto fileConfig = [&] { return localconfig::Parse(slurp(configPath)); };
    // The moment a save reached the service and the moment its file was in
    // place with `wanted` true of it (`each` runs after every frame); false
    // when either never came.
    auto timeSave = [&](Steady::time_point t0, const std::function<bool(const localconfig::Config&)>& wanted,
                        std::vector<double>& put, std::vector<double>& saved,
                        const std::function<void()>& each = nullptr) {
      const auto end = t0 + 10s;
      bool written = false;
      while (Steady::now() < end && !(written && !m.live.busy)) {
        m.frame(kit);
        if (each) each();
        writes.poll();
        // Checked when the rename is seen: a file that reads with the
        // change but was put in place earlier (another write) is not it.
        if (!written && writes.placed) {
          auto cfg = fileConfig();
          if (cfg && wanted(*cfg)) written = true;
        }
        if (!(written && !m.live.busy)) m.redraw->WaitFor(200us);
      }
      if (!written || !writes.begun) return false;
      put.push_back(msOf(*writes.begun - t0));
      saved.push_back(msOf(*writes.placed - t0));
      return true;
    };
    const std::string id(builtinPluginTable().front().id);
    std::vector<double> switchPut, saved, applied;
    for (int i = 0; i < rounds; ++i) {
      localconfig::Config cfg = pluginWorkingConfig(m.live);
      const bool on = !pluginEnabled(cfg, id);
      writes.reset();
      const auto t0 = Steady::now();
      setBuiltinPluginEnabled(pluginsRoom(m.v), id, on, cfg);
      // The window's answer, watched within the same frames.
      bool answered = false;
      auto answer = [&] {
        if (!answered && !m.live.busy) {
          answered = true;
          applied.push_back(msOf(Steady::now() - t0));
        }
      };
      if (!timeSave(
              t0, [&](const localconfig::Config& c) { return pluginEnabled(c, id) == on; }, switchPut, saved,
              answer)) {
        std::fprintf(stderr, "plugins_view_bench: the switch of %s was never saved\n", id.c_str());
        return 1;
      }
      if (!answered) applied.push_back(msOf(Steady::now() - t0));
      if (pluginEnabled(pluginWorkingConfig(m.live), id) != on) {
        std::fprintf(stderr, "plugins_view_bench: the window's configuration did not follow the switch\n");
        return 1;
      }
      m.until(kit, [] { return false; }, 20ms, 2ms);
    }
    printOneEach("plugins_kivod_switch_put", switchPut, 5, 5);
    printOneEach("plugins_kivod_switch_saved", saved, 5, 5);
    benchstat::PrintLatency("plugins_kivod_switch_applied", 1, benchstat::Summarize(applied));

    // The order page's move: the Lua processor switched on, then moved
    // down and up its stage as the page's buttons do.
    setExternalPluginEnabled(pluginsRoom(m.v), luaID, true, pluginWorkingConfig(m.live));
    if (!m.until(
            kit,
            [&] {
              const pluginStages st = collectPluginStages(pluginsRoom(m.v), pluginWorkingConfig(m.live));
              return !m.live.busy && st.annotate.size() >= 2;
            },
            30s, 2ms)) {
      std::fprintf(stderr, "plugins_view_bench: the Lua processor never joined the classifier's stage\n");
      return 1;
    }
    std::vector<double> movePut, moved;
    for (int i = 0; i < rounds; ++i) {
      localconfig::Config cfg = pluginWorkingConfig(m.live);
      const std::vector<std::string> members =
          stageEffectiveOrder(cfg.plugins.order, collectPluginStages(pluginsRoom(m.v), cfg).annotate);
      localconfig::Config next = cfg;
      next.plugins.order = reorderPluginStage(cfg.plugins.order, members, 0, 1);
      writes.reset();
      const auto t0 = Steady::now();
      savePluginConfig(pluginsRoom(m.v), next);
      if (!timeSave(
              t0, [&](const localconfig::Config& c) { return c.plugins.order == next.plugins.order; }, movePut,
              moved)) {
        std::fprintf(stderr, "plugins_view_bench: a move was never saved\n");
        return 1;
      }
      m.until(kit, [] { return false; }, 20ms, 2ms);
    }
    printOneEach("plugins_kivod_move_put", movePut, 5, 5);
    printOneEach("plugins_kivod_move_saved", moved, 5, 5);
    // The floor: the same durable write done here, of the same size.
    {
      const std::string bytes = slurp(configPath);
      const std::string floorPath = service.profile() + "/write-floor.toml";
      std::vector<double> floor;
      for (int i = 0; i < rounds; ++i) {
        const auto t0 = Steady::now();
        if (auto st = fsutil::WriteFileAtomic(floorPath, bytes); !st) {
          std::fprintf(stderr, "plugins_view_bench: the floor's write failed: %s\n", st.error().Text().c_str());
          return 1;
        }
        floor.push_back(msOf(Steady::now() - t0));
        m.until(kit, [] { return false; }, 20ms, 2ms);
      }
      benchstat::PrintLatency("plugins_kivod_durable_write_floor", 1, benchstat::Summarize(floor));
    }

    // The page left alone: frames only when something asks for one.
    const int wakes0 = m.redraw->Count();
    const size_t loads0 = m.loadStarts.size();
    int frames = 0;
    const auto idleEnd = Steady::now() + 3s;
    while (Steady::now() < idleEnd) frames += m.sleepThenFrame(kit, idleEnd) ? 1 : 0;
    std::printf("{\"name\":\"plugins_kivod_idle\",\"seconds\":3,\"wakes\":%d,\"frames\":%d,"
                "\"catalogue_requests\":%zu,\"catalogue_shown\":%d}\n",
                m.redraw->Count() - wakes0, frames, m.loadStarts.size() - loads0, m.live.marketplaceLoaded ? 1 : 0);
  }

  // The service stopped: a window opened on the page then, left alone,
  // asks for the catalogue at 0, 2 and 6 s.
  service.Stop();
  {
    marketPage m(client);
    const auto t0 = Steady::now();
    m.frame(kit);
    const auto end = t0 + 7s;
    while (Steady::now() < end) m.sleepThenFrame(kit, end);
    std::string at;
    for (const auto& t : m.loadStarts) at += fmt::format("{}{:.2f}", at.empty() ? "" : ",", msOf(t - t0) / 1000);
    std::printf("{\"name\":\"plugins_kivod_backoff\",\"seconds\":7,\"catalogue_requests\":%zu,\"at_s\":[%s],"
                "\"goal\":3}\n",
                m.loadStarts.size(), at.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::ParseBenchCommandLine(argc, argv, "plugins_view_bench", {});
  if (!args) return 2;
  const std::string& kivod = args->kivod;
  const bool quick = args->quick;
  const int k = quick ? 10 : 1;
  runtime::FakeClock clock;
  liveState live;
  viewState v;
  v.language = "en";
  v.live = &live;
  live.history.loaded = true;
  live.marketplace = catalogue(500);
  live.marketplaceLoaded = true;
  for (int i = 0; i < 50; ++i) {
    api::PluginInfo p;
    p.id = fmt::format("com.example.p{}", i * 10);
    p.version = i % 2 ? "1.2.0" : "1.1.0";
    p.source = "github";
    p.configured = true;
    live.snapshot.partsForTesting().externalPlugins.push_back(p);
  }
  const desktopkit::Kit kit = desktopkit::For(false);
  ui::HeadlessWindow win(clock, 1280, 800);
  auto frame = [&](const std::function<void(ui::Ui&)>& body) {
    win.Frame([&](ui::Ui& ui) { kit.ScaledUiRoot(ui, [&] { body(ui); }, 1); });
    clock.Advance(std::chrono::milliseconds(16));
  };
  auto market = [&] { frame([&](ui::Ui& ui) { pluginsMarketplaceWorkspace(pluginsRoom(v), ui, kit); }); };
  // A whole frame: built, laid out and every pixel painted again.
  auto marketWhole = [&] {
    win.Invalidate();
    market();
  };

  for (int i = 0; i < 20; ++i) market();
  auto plain = benchstat::Measure(200 / k, marketWhole);
  benchstat::PrintLatency("plugins_market_frame", 500, plain);
  PrintLatencyGoal("plugins_market_frame", plain, 8, 16);
  v.pluginSettings.marketQuery = "clipboard";
  for (int i = 0; i < 5; ++i) market();
  auto query = benchstat::Measure(200 / k, marketWhole);
  benchstat::PrintLatency("plugins_market_frame_query", 500, query);
  PrintLatencyGoal("plugins_market_frame_query", query, 8, 16);
  int flip = 0;
  auto keystroke = benchstat::Measure(100 / k, [&] {
    // A query that changes each time, as typing does.
    v.pluginSettings.marketQuery = (++flip % 2) ? "plug-in 1" : "plug-in 12";
    market();
  });
  benchstat::PrintLatency("plugins_market_keystroke", 500, keystroke);
  PrintLatencyGoal("plugins_market_keystroke", keystroke, 16, 16);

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
      valid = pluginFormTopLevel(pluginsRoom(v), ui, kit, *form);
      ui.Close();
      dirty = form->isDirty();
    });
  };
  for (int i = 0; i < 10; ++i) formFrame();
  auto formWhole = benchstat::Measure(200 / k, [&] {
    win.Invalidate();
    formFrame();
  });
  benchstat::PrintLatency("plugins_form_frame", kFields, formWhole);
  PrintLatencyGoal("plugins_form_frame", formWhole, 8, 8);
  auto formKey = benchstat::Measure(200 / k, [&] {
    // One field's text changes, as a keystroke leaves it.
    form->values["s000"].s = (++flip % 2) ? "value 0x" : "value 0";
    formFrame();
  });
  benchstat::PrintLatency("plugins_form_keystroke", kFields, formKey);
  PrintLatencyGoal("plugins_form_keystroke", formKey, 4, 4);
  benchstat::PrintValue("plugins_form_valid", kFields, "valid", valid ? 1 : 0, 0);
  benchstat::PrintValue("plugins_form_dirty", kFields, "dirty", dirty ? 1 : 0, 0);

  auto floor = benchstat::Measure(200 / k, [&] {
    win.Invalidate();
    frame([](ui::Ui&) {});
  });
  benchstat::PrintLatency("plugins_floor_fill", 0, floor);
  return kivodFigures(kivod, kit, 40 / k);
}
