// settings_bench [--kivod PATH] [--rounds N] [--items N] [--profile DIR] [--clear-seconds N]
// [--floor-seconds N] [--floor-in-flight N,...] [--clear-only]: the settings workspace over a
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
//   sequence_to_command     the main window on the history page: the second
//                           of two strokes bound to the settings command ->
//                           the end of the frame that shows the settings
//                           workspace (goal 16 ms), beside
//                           single_to_command, Ctrl+, doing the same, and
//                           sequence_first_stroke, the frame of the first
//                           stroke that only waits for the second
//   clear_history           clear-all from the storage page over --items
//                           seeded clips (default 5,000) while the page is
//                           drawn (at most 60 frames a second, as a
//                           display's frame clock): items deleted a second (goal: 2,000 and
//                           0.8 x clear_history_floor, the same number of
//                           bare deletions of listed items at the same
//                           concurrency), the frames meanwhile (goal: p99
//                           16 ms) and this process's resident growth over
//                           the run (goal: 20 MB)
//
// --profile DIR runs the service on that profile (a copy: the run deletes
// its history; the folder is left in place) instead of a scratch one:
// clear_history is then the clear-all of the history it holds, without
// seeding or a floor, ending as the window's run ends, and
// clear_history_listed says how many items the run listed.
// --clear-seconds N cancels the clear-all after N seconds (as the page's
// cancel does) and reports the rate of what it deleted until then: several
// runs fit on one copy of a large profile.
// --floor-seconds N gives a profile's clear-all its floor first:
// clear_history_floor_in_flight_<C>, the profile's newest items deleted bare
// for N seconds, C connections at once for each C of --floor-in-flight
// (default 8, the window's own; the clear-all is compared with that one).
// --clear-only leaves out every figure before the clear-all.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>
#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/desktopui/bench_figures.h"
#include "app/desktop/internal/desktopui/bench_scratch_service.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/redraw_waiter.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_clear_history.h"
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/desktopkeys/desktopkeys.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/validate.h"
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
    "[desktop.shortcuts]\n"
    "\"nav.settings\" = [\"mod+comma\", \"ctrl+alt+j ctrl+alt+k\"]\n"
    "\n"
    "[sync]\n"
    "enabled = true\n"
    "automatic = false\n";

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::PrintGoal;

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
      pollMirror(live, v);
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
  std::shared_ptr<RedrawWaiter> redraw = std::make_shared<RedrawWaiter>();
  ui::HeadlessWindow win{runtime::SystemClock(), kWidth, kHeight};
};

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
    PrintGoal(std::string("page_open_") + page, o.median_ms, 16);

    // Whatever the page asked the service for has arrived.
    b.until([&] { return !b.live.busy; }, 2s);
    b.until([] { return false; }, 200ms);
    auto full = benchstat::Measure(rounds * 4, [&] {
      b.win.Invalidate();
      b.frame();
    });
    const std::string name = std::string("page_frame_full_") + page;
    benchstat::PrintLatency(name, 1, full);
    PrintGoal(name, full.median_ms, 8);
    PrintGoal(name + "_p99", full.p99_ms, 16);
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
  PrintGoal("toggle_shown", sh.median_ms, 16);
  const auto cf = benchstat::Summarize(clickFrame);
  benchstat::PrintLatency("toggle_frame", 1, cf);
  PrintGoal("toggle_frame", cf.median_ms, 2);
  benchstat::PrintValue("toggle_frame_damage_max", 1, "pixels", damage, 0);
  benchstat::PrintValue("frame_pixels", 1, "pixels", static_cast<double>(kWidth) * kHeight, 0);
  const auto sv = benchstat::Summarize(saved);
  benchstat::PrintLatency("toggle_to_saved", 1, sv);
  PrintGoal("toggle_to_saved", sv.median_ms, 30);
  PrintGoal("toggle_to_saved_p99", sv.p99_ms, 80);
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
  PrintGoal("validate_full_table", t.median_ms, 1);
}

// The main window's frame (rail, shell and the current workspace, with its
// keyboard commands), as the window draws it.
void mainFrame(Bench& b) {
  b.win.Frame([&](ui::Ui& ui) {
    pollMirror(b.live, b.v);
    view(ui, b.v);
  });
}

// 0 on success.
int keyFigures(Bench& b, int rounds) {
  registerWorkspaces(b.v.hooks);
  auto settle = [&](Steady::duration d) {
    const auto end = Steady::now() + d;
    while (Steady::now() < end) {
      mainFrame(b);
      b.redraw->WaitFor(2ms);
    }
  };
  // Frames after `press` until the settings workspace shows (or hides);
  // the time from the press to the end of that frame.
  auto toggle = [&](const std::function<void()>& press, bool open) -> std::optional<double> {
    const auto t0 = Steady::now();
    press();
    for (int f = 0; f < 8; ++f) {
      mainFrame(b);
      const bool shown = b.v.page == "settings" && b.win.ui().Find("sync-data") != nullptr;
      if (shown == open) return Ms(Steady::now() - t0);
    }
    return std::nullopt;
  };
  const uint32_t ctrlAlt = ui::kCtrl | ui::kAlt;
  auto secondStroke = [&] { b.win.Key("k", ctrlAlt); };
  auto comma = [&] { b.win.Key(",", ui::kCtrl); };
  std::vector<double> sequence, single, first;
  b.v.page = "history";
  settle(300ms);
  for (int i = 0; i < rounds; ++i) {
    // History -> settings by the two strokes, back by Ctrl+, ...
    const auto t0 = Steady::now();
    b.win.Key("j", ctrlAlt);
    mainFrame(b);
    first.push_back(Ms(Steady::now() - t0));
    if (b.v.page != "history") {
      std::fprintf(stderr, "settings_bench: the first stroke alone ran a command\n");
      return 1;
    }
    auto seq = toggle(secondStroke, true);
    if (!seq) {
      std::fprintf(stderr, "settings_bench: the two strokes never showed the settings\n");
      return 1;
    }
    sequence.push_back(*seq);
    settle(20ms);
    if (!toggle(comma, false)) return 1;
    settle(20ms);
    // ... and the other way round: Ctrl+, opens, the two strokes close.
    auto one = toggle(comma, true);
    if (!one) {
      std::fprintf(stderr, "settings_bench: Ctrl+, never showed the settings\n");
      return 1;
    }
    single.push_back(*one);
    settle(20ms);
    b.win.Key("j", ctrlAlt);
    mainFrame(b);
    if (!toggle(secondStroke, false)) {
      std::fprintf(stderr, "settings_bench: the two strokes never closed the settings\n");
      return 1;
    }
    settle(20ms);
  }
  const auto sq = benchstat::Summarize(sequence);
  benchstat::PrintLatency("sequence_to_command", 1, sq);
  PrintGoal("sequence_to_command", sq.median_ms, 16);
  benchstat::PrintLatency("single_to_command", 1, benchstat::Summarize(single));
  benchstat::PrintLatency("sequence_first_stroke", 1, benchstat::Summarize(first));
  return 0;
}

int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Commits `n` text clips on the service, from four connections at once.
bool seedHistory(const std::string& socket, int n, const std::string& tag) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    api::Client c(socket);
    for (int i = next.fetch_add(1); i < n && !failed; i = next.fetch_add(1)) {
      const std::string text = fmt::format("{} clip {} of the bench's history", tag, i);
      api::SubmitInput in;
      in.request_id = fmt::format("settings-bench-{}-{}-{}", ::getpid(), tag, i);
      in.local_only = true;
      in.snapshot = api::PlainTextSnapshot(text);
      // Once more after a kept-alive connection the service closed.
      auto r = c.Submit(runtime::Context::Background(), in);
      if (!r || r->phase != "committed") r = c.Submit(runtime::Context::Background(), in);
      if (!r || r->phase != "committed") failed = true;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  return !failed;
}

// Every item the service holds, listed page by page.
std::vector<api::HistoryItem> listAll(api::Client& client) {
  std::vector<api::HistoryItem> out;
  api::HistoryQuery q;
  q.limit = kClearPage;
  for (;;) {
    auto page = client.QueryHistory(runtime::Context::Background(), q);
    if (!page) return out;
    out.insert(out.end(), page->items.begin(), page->items.end());
    if (page->next_cursor.empty() || page->next_cursor == q.cursor) return out;
    q.cursor = page->next_cursor;
  }
}

// `listed` deleted bare, `inFlight` connections at once, until all are
// answered or `seconds` (when positive) passed: deletions a second, 0 after
// a failure.
double bareDeletions(const std::string& socket, const std::vector<api::HistoryItem>& listed, int inFlight,
                     int seconds, const std::string& name) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> failures{0}, deleted{0};
  const auto f0 = Steady::now();
  const auto stopAt = f0 + std::chrono::seconds(seconds);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < inFlight; ++i) {
      threads.emplace_back([&] {
        api::Client c(socket);
        for (size_t k = next.fetch_add(1); k < listed.size(); k = next.fetch_add(1)) {
          if (!c.DeleteHistory(runtime::Context::Background(), listed[k].id, listed[k].revision)) {
            ++failures;
          } else {
            ++deleted;
          }
          if (seconds > 0 && Steady::now() >= stopAt) return;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  const double floorS = std::chrono::duration<double>(Steady::now() - f0).count();
  const double floorRate = static_cast<double>(deleted.load()) / floorS;
  benchstat::PrintRate(name, deleted.load(), floorRate);
  if (failures > 0) {
    std::fprintf(stderr, "settings_bench: %lld bare deletions failed\n", static_cast<long long>(failures.load()));
    return 0;
  }
  return floorRate;
}

// Deletions a second of the floor, 0 after a failure.
double clearFloor(const std::string& socket, int items) {
  // The floor: the same number of listed items deleted bare, kClearInFlight
  // connections at once.
  if (!seedHistory(socket, items, "floor")) {
    std::fprintf(stderr, "settings_bench: seeding the history failed\n");
    return 0;
  }
  api::Client lister(socket);
  const std::vector<api::HistoryItem> listed = listAll(lister);
  if (static_cast<int>(listed.size()) < items) {
    std::fprintf(stderr, "settings_bench: %zu items listed of %d seeded\n", listed.size(), items);
    return 0;
  }
  return bareDeletions(socket, listed, kClearInFlight, 0, "clear_history_floor");
}

// A profile's own floor: its newest items as the clear-all lists them,
// deleted bare for `seconds` at each concurrency of `inFlight`. The rate at
// kClearInFlight, 0 after a failure (or when it was not measured).
double profileFloors(const std::string& socket, int seconds, const std::vector<int>& inFlight) {
  double atClear = 0;
  api::Client lister(socket);
  for (int n : inFlight) {
    // More than the fastest service deletes in that time.
    const size_t want = static_cast<size_t>(seconds) * 6000;
    std::vector<api::HistoryItem> listed;
    api::HistoryQuery q;
    q.limit = kClearPage;
    q.before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    while (listed.size() < want) {
      auto page = lister.QueryHistory(runtime::Context::Background(), q);
      if (!page) {
        std::fprintf(stderr, "settings_bench: listing failed: %s\n", page.error().Text().c_str());
        return 0;
      }
      listed.insert(listed.end(), page->items.begin(), page->items.end());
      if (page->next_cursor.empty() || page->next_cursor == q.cursor) break;
      q.cursor = page->next_cursor;
    }
    const double rate = bareDeletions(socket, listed, n, seconds, fmt::format("clear_history_floor_in_flight_{}", n));
    if (rate <= 0) return 0;
    if (n == kClearInFlight) atClear = rate;
  }
  return atClear;
}

// 0 on success. With `ownProfile` the history is the profile's own.
int clearFigures(Bench& b, const std::string& socket, int items, bool ownProfile, int clearSeconds, int floorSeconds,
                 const std::vector<int>& floorInFlight) {
  double floorRate = 0;
  if (!ownProfile && (floorRate = clearFloor(socket, items)) <= 0) return 1;
  if (ownProfile && floorSeconds > 0 && (floorRate = profileFloors(socket, floorSeconds, floorInFlight)) <= 0 &&
      std::find(floorInFlight.begin(), floorInFlight.end(), kClearInFlight) != floorInFlight.end()) {
    return 1;
  }
  // The window's run, from the storage page, while its frames are drawn.
  if (!ownProfile && !seedHistory(socket, items, "clear")) {
    std::fprintf(stderr, "settings_bench: seeding the history failed\n");
    return 1;
  }
  b.v.page = "settings";
  b.v.settings = "storage";
  b.until([] { return false; }, 500ms);
  const int64_t rss0 = residentBytes();
  int64_t rssPeak = rss0;
  std::vector<double> frames;
  const auto t0 = Steady::now();
  clearAllHistory(b.v);
  if (!b.v.settingsPages.storage.clearing) {
    std::fprintf(stderr, "settings_bench: clear-all did not start\n");
    return 1;
  }
  const auto end = t0 + 620s;  // past the window's own limit, which ends a longer run
  const auto cancelAt = t0 + std::chrono::seconds(clearSeconds);
  bool cancelled = false;
  while (b.v.settingsPages.storage.clearing && Steady::now() < end) {
    if (clearSeconds > 0 && !cancelled && Steady::now() >= cancelAt) {
      withSettingsView(b.v, [](settingsView& s) { cancelClearHistory(s); });
      cancelled = true;
    }
    const auto s = Steady::now();
    b.frame();
    frames.push_back(Ms(Steady::now() - s));
    rssPeak = std::max(rssPeak, residentBytes());
    // A display's frame clock draws at most 60 times a second however
    // often the window asks (the service announces every deletion).
    std::this_thread::sleep_until(s + 16ms);
    b.redraw->WaitFor(16ms);
  }
  const double runS = std::chrono::duration<double>(Steady::now() - t0).count();
  const int64_t deleted = b.v.settingsPages.storage.clearDeleted;
  if (ownProfile) {
    benchstat::PrintValue("clear_history_listed", 1, "items", static_cast<double>(b.v.settingsPages.storage.clearListed), 0);
    items = 0;
  }
  if (cancelled) {
    benchstat::PrintValue("clear_history_cancelled_after", 1, "s", clearSeconds, 0);
    items = 0;
  }
  if (b.v.settingsPages.storage.clearing || deleted < items) {
    std::fprintf(stderr, "settings_bench: clear-all deleted %lld of %d\n", static_cast<long long>(deleted), items);
    return 1;
  }
  const double rate = static_cast<double>(deleted) / runS;
  benchstat::PrintRate("clear_history", deleted, rate);
  // A floor for a rate: at least the goal.
  benchstat::PrintValue("clear_history_goal", 1, "per_second", 2000, 0);
  benchstat::PrintValue("clear_history_within_goal", 1, "yes", rate >= 2000 ? 1 : 0, 0);
  if (floorRate > 0) {
    benchstat::PrintValue("clear_history_vs_floor", deleted, "ratio", rate / floorRate, 2);
    benchstat::PrintValue("clear_history_vs_floor_goal", 1, "ratio", 0.8, 2);
    benchstat::PrintValue("clear_history_vs_floor_within_goal", 1, "yes", rate >= 0.8 * floorRate ? 1 : 0, 0);
  }
  const auto fr = benchstat::Summarize(frames);
  benchstat::PrintLatency("clear_history_frames", static_cast<int64_t>(frames.size()), fr);
  PrintGoal("clear_history_frames_p99", fr.p99_ms, 16);
  const double growthMb = static_cast<double>(rssPeak - rss0) / (1 << 20);
  benchstat::PrintValue("clear_history_rss_growth", deleted, "MB", growthMb, 1);
  benchstat::PrintValue("clear_history_rss_growth_goal", 1, "MB", 20, 0);
  benchstat::PrintValue("clear_history_rss_growth_within_goal", 1, "yes", growthMb <= 20 ? 1 : 0, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KIVOD_PATH
  std::string kivod = KIVOD_PATH;
#else
  std::string kivod = (fs::path(argv[0]).parent_path() / "kivod").string();
#endif
  int rounds = 40;
  int items = 5000;
  std::string ownProfile;
  int clearSeconds = 0;
  int floorSeconds = 0;
  std::vector<int> floorInFlight{kClearInFlight};
  bool clearOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--kivod" && i + 1 < argc) {
      kivod = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(4, std::atoi(argv[++i]));
    } else if (a == "--profile" && i + 1 < argc) {
      ownProfile = argv[++i];
    } else if (a == "--clear-seconds" && i + 1 < argc) {
      clearSeconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--items" && i + 1 < argc) {
      items = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--floor-seconds" && i + 1 < argc) {
      floorSeconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--floor-in-flight" && i + 1 < argc) {
      floorInFlight.clear();
      for (std::string_view rest = argv[++i]; !rest.empty();) {
        const size_t comma = rest.find(',');
        floorInFlight.push_back(std::max(1, std::atoi(std::string(rest.substr(0, comma)).c_str())));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (a == "--clear-only") {
      clearOnly = true;
    } else {
      std::fprintf(stderr,
                   "usage: settings_bench [--kivod PATH] [--rounds N] [--items N] [--profile DIR] "
                   "[--clear-seconds N] [--floor-seconds N] [--floor-in-flight N,...] [--clear-only]\n");
      return 2;
    }
  }
  // The configuration is read with the key-binding catalogue's check of its
  // shortcuts table, as the programs install it (the bench's holds one).
  localconfig::SetShortcutsCheck([](const localconfig::OrderedMap<std::vector<std::string>>& m, std::string_view q) {
    desktopkeys::Overrides o;
    for (const auto& [k, v] : m) o[k] = v;
    return desktopkeys::Validate(o, q);
  });
  validateFigures();
  const double floorMs = bench::MeasureFrameFloor(kWidth, kHeight).median_ms;

  // Every way out stops the service and removes the scratch profile (a
  // profile of the caller's is kept).
  bench::ScratchService scratch = ownProfile.empty()
                                      ? bench::ScratchService("settings_bench")
                                      : bench::ScratchService(bench::ScratchService::NamedProfile{ownProfile});
  if (!scratch.made()) return 1;
  const std::string& profile = scratch.profile();
  const std::string configPath = profile + "/config.toml";
  // A copied store without a configuration gets the bench's (its two-stroke
  // binding is measured before the clear-all); one the copy brought stays.
  if (ownProfile.empty() || !fs::exists(configPath)) {
    std::ofstream(configPath) << kConfig;
    ::chmod(configPath.c_str(), 0600);
  }
  if (!scratch.Start(kivod, "settings_bench")) return 1;
  const std::string& socket = scratch.socket();

  api::Client client(socket), floorClient(socket);
  Bench b(&client, configPath);
  if (!b.until([&] { return b.live.history.loaded && !b.live.history.loading && b.live.configState.is_object(); },
               30s)) {
    std::fprintf(stderr, "settings_bench: the mirror never loaded: %s\n", b.live.history.readError.c_str());
    return 1;
  }
  if (!clearOnly) {
    pageFigures(b, rounds, floorMs);
    if (int rc = toggleFigures(b, floorClient, rounds); rc != 0) return rc;
    if (int rc = keyFigures(b, rounds); rc != 0) return rc;
  }
  return clearFigures(b, socket, items, !ownProfile.empty(), clearSeconds, floorSeconds, floorInFlight);
}
