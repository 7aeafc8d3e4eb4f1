// devices_view_bench [--quick]: frames of the main window on its devices
// workspace drawn headless at 1280 x 800, one JSON object a line, each
// beside its goal:
//
//   devices_frame_50        the whole window repainted whole: 50 paired
//                           devices (2 paths each), 10 requests, 10
//                           candidates, Latin and CJK names, one device's
//                           detail shown (goal: median 8 ms, p99 16 ms)
//   devices_sheet_code      the same window under the add-device sheet
//                           showing a code and its QR code (goal: 8 ms)
//   devices_sheet_approval  the sheet on a request matching the
//                           invitation, with its fingerprint cat (goal: 8 ms)
//   devices_hover           a frame after the pointer moved to another
//                           roster row, repainting what changed (goal: 2 ms)
//   devices_switch          a frame after the selection moved to another
//                           device (goal: 2 ms; the detail keeps its
//                           scroll box and repaints what differs)
//   devices_frame_500       the first figure with 500 devices, and its ratio
//                           to it (goal: at most 1.5)
//   devices_idle_wakeups    frames the idle page asks for in 10 s
//                           (goal: 0), and devices_code_wakeups, those in
//                           one second while a code counts down (goal: 1)
//   devices_floor           the floor: an empty frame of that size
//   devices_rss_mb          the resident memory of this process once the
//                           500-device page has been drawn: the window's
//                           surface, fonts, text engine and the page, what
//                           the gui role holds for it without its display
//                           connection (goal: 80 MB for the role)
//
// Those figures start no mirror: the lists are made here, so they are the
// UI thread's own. Then, against two kivod of this tree on scratch
// profiles, B paired with A by A's ticket and approved on both, the
// window's mirror on A's service:
//
//   devices_kivod_open      from the mirror's start on the devices page to
//                           the first frame whose roster shows B (goal:
//                           100 ms)
//   devices_kivod_row_click a click on a roster row (B and this device in
//                           turn) to the frame that shows its detail
//                           (goal: 16 ms)
//   devices_kivod_switch_click  a click on B's path switch to the frame
//                           that shows it flipped (goal: 16 ms), and
//                           _answered, from that frame to the service's
//                           answer to the PATCH applied (the request goes
//                           out before it; goal: 5 ms)
//   devices_kivod_patch_floor   the floor of _answered: the same PATCH
//                           sent straight to A's service by the bench's
//                           own thread, until its answer is read
//
// --quick: a tenth of the frames. --kivod PATH: another service program;
// --no-kivod: only the headless figures; --switch: only the switch frames
// (for a profiler).
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/desktop/internal/desktopui/bench_command_line.h"
#include "app/desktop/internal/desktopui/bench_figures.h"
#include "app/desktop/internal/desktopui/devices/devices.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_wake.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/redraw_waiter.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/revorir/toast.h"
#include "internal/benchstat/stats.h"
#include "internal/localapi/client.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;

using bench::PrintLatencyGoal;

const char* kCJK[] = {"书房电脑", "王小明的手机", "会议室平板", "客厅笔记本", "实验室工作站"};
const char* kLatin[] = {"Office laptop", "Pixel 8", "Studio iMac", "Build box", "Anna's iPad"};

std::string fingerprint(int i) {
  return fmt::format("{:04x} {:04x} {:04x} {:04x} {:04x} {:04x} {:04x} {:04x}", i * 7 % 65536, i * 13 % 65536,
                     i * 31 % 65536, i * 61 % 65536, i * 97 % 65536, i * 131 % 65536, i * 173 % 65536,
                     i * 211 % 65536);
}

// The window's lists: `n` paired devices with two paths each, 10
// requests and 10 candidates.
void fill(viewState& v, int n) {
  v.devices.clear();
  device local;
  local.id = "local";
  local.name = "本机";
  local.deviceID = "dev-self";
  local.fingerprint = fingerprint(1);
  v.devices.push_back(local);
  const char* os[] = {"linux", "macos", "android", "windows", "ios"};
  const char* kind[] = {"computer", "computer", "phone", "computer", "tablet"};
  for (int i = 0; i < n; ++i) {
    device d;
    d.id = fmt::format("peer-{:04}", i);
    d.name = fmt::format("{} {}", i % 2 ? kCJK[i % 5] : kLatin[i % 5], i);
    d.reportedName = d.name;
    d.deviceInfo = deviceInfo{kind[i % 5], os[i % 5]};
    d.online = i % 3 != 0;
    d.lastSeen = "3 分钟前";
    d.fingerprint = fingerprint(i + 2);
    d.revision = 1;
    for (const char* inst : {"builtin.nettrell", "builtin.relay"}) {
      deviceBinding b;
      b.id = d.id + "-" + inst;
      b.instanceID = b.implementationID = inst;
      b.state = "authorized";
      b.syncEnabled = i % 4 != 0;
      b.policy = {"bidirectional", i % 2 ? "send_only" : "bidirectional", "receive_only"};
      b.connection = d.online ? "connected" : "offline";
      b.connectionPath = "direct";
      b.latencyMs = 12;
      b.revision = 2;
      d.bindings.push_back(b);
    }
    v.devices.push_back(std::move(d));
  }
  v.pending.clear();
  v.candidates.clear();
  for (int i = 0; i < 10; ++i) {
    pendingDevice p;
    p.id = fmt::format("req-{:02}", i);
    p.name = i % 2 ? kCJK[i % 5] : kLatin[i % 5];
    p.byCode = i % 2 == 0;
    p.fingerprint = fingerprint(1000 + i);
    p.revision = 1;
    p.paths = {pendingPath{p.id + "-p", "builtin.nettrell", "pending", 1}};
    v.pending.push_back(p);
    v.candidates.push_back({fmt::format("cand-{:02}", i), i % 2 ? kCJK[(i + 2) % 5] : kLatin[(i + 2) % 5],
                            kLatin[i % 5], "builtin.nettrell", "desktop"});
  }
  v.syncChannels = {
      syncChannel{.id = "builtin.nettrell", .implementationID = "builtin.nettrell", .state = "running", .pairing = true},
      syncChannel{.id = "builtin.relay", .implementationID = "builtin.relay", .state = "running"}};
}


// The resident set of this process in MB (0 when /proc does not say).
double residentMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}


double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The figures against real services: A and B on scratch profiles, B
// paired with A by A's ticket and approved on both sides.
int kivodFigures(const std::string& kivod, int rounds) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/devices_view_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::vector<std::unique_ptr<lifecycle::Process>> processes;
  // Every way out stops both services and removes the scratch profiles.
  struct scratch {
    std::vector<std::unique_ptr<lifecycle::Process>>& processes;
    const char* dir;
    ~scratch() {
      for (auto& p : processes) {
        if (p) (void)p->Stop();
      }
      processes.clear();
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{processes, tmpl};
  const runtime::Context ctx = runtime::Context::Background();
  std::vector<std::string> sockets;
  for (const char* name : {"a", "b"}) {
    const std::string profile = std::string(tmpl) + "/" + name;
    fs::create_directories(profile);
    ::chmod(profile.c_str(), 0700);
    const std::string socket = profile + "/kivo.sock";
    auto p = lifecycle::AcquireService(ctx, profile, socket, kivod);
    if (!p || !*p) {
      std::fprintf(stderr, "devices_view_bench: kivod: %s\n", p ? "not owned" : p.error().Text().c_str());
      return 1;
    }
    processes.push_back(std::move(*p));
    sockets.push_back(socket);
  }
  api::Client a(sockets[0]), b(sockets[1]);
  // A ticket once the peer plug-in of each runs.
  std::string ticket;
  if (!waitFor([&] { return b.ExportTicket(ctx).has_value(); }, std::chrono::seconds(30)) ||
      !waitFor(
          [&] {
            auto t = a.ExportTicket(ctx);
            if (t) ticket = *t;
            return t.has_value();
          },
          std::chrono::seconds(30))) {
    std::fprintf(stderr, "devices_view_bench: no pairing ticket from kivod\n");
    return 1;
  }
  if (auto r = b.Pair(ctx, ticket); !r) {
    std::fprintf(stderr, "devices_view_bench: pair: %s\n", r.error().Text().c_str());
    return 1;
  }
  std::string idB;
  for (api::Client* c : {&a, &b}) {
    std::vector<api::PendingPeer> pending;
    if (!waitFor(
            [&] {
              auto p = c->Pending(ctx);
              if (p) pending = *p;
              return p && pending.size() == 1;
            },
            std::chrono::seconds(30))) {
      std::fprintf(stderr, "devices_view_bench: the pairing request never came\n");
      return 1;
    }
    const api::PendingPeer& p = pending.front();
    if (c == &a) idB = p.id;
    if (auto r = c->Approve(ctx, p.id, api::Approval{p.fingerprint, p.revision, p.bindings}); !r) {
      std::fprintf(stderr, "devices_view_bench: approve: %s\n", r.error().Text().c_str());
      return 1;
    }
  }

  // A window's state on the devices page, in English, over `live`.
  auto onDevicesPage = [](viewState& v, liveState& live, revorir::ToastStore& toasts) {
    v.live = &live;
    v.toasts = &toasts;
    v.language = "en";
    registerWorkspaces(v.hooks);
    v.page = "devices";
  };
  auto hasB = [&](const viewState& v) {
    return std::any_of(v.devices.begin(), v.devices.end(),
                       [&](const device& d) { return d.id == idB && !d.bindings.empty(); });
  };
  // Opening: a fresh window and mirror each round.
  std::vector<double> opens;
  for (int i = 0; i < rounds; ++i) {
    liveState live;
    revorir::ToastStore toasts;
    viewState v;
    onDevicesPage(v, live, toasts);
    auto redraw = std::make_shared<RedrawWaiter>();
    ui::HeadlessWindow win(runtime::SystemClock(), 1280, 800);
    const auto t0 = std::chrono::steady_clock::now();
    live.start(ctx, &a, runtime::SystemClock());
    live.bindWake(redraw);
    bool shown = false;
    while (!shown && msSince(t0) < 30'000) {
      win.Frame([&](ui::Ui& ui) {
        pollMirror(live, v);
        view(ui, v);
      });
      shown = hasB(v) && win.ui().Find(idB) != nullptr;
      if (!shown) redraw->WaitFor(std::chrono::milliseconds(2));
    }
    if (!shown) {
      std::fprintf(stderr, "devices_view_bench: the roster never showed the paired device\n");
      live.close();
      return 1;
    }
    opens.push_back(msSince(t0));
    live.close();
  }
  const benchstat::Latency open = benchstat::Summarize(opens);
  benchstat::PrintLatency("devices_kivod_open", 1, open);
  PrintLatencyGoal("devices_kivod_open", open, 100, 100);

  // Clicks, on one window whose mirror stays.
  liveState live;
  revorir::ToastStore toasts;
  viewState v;
  onDevicesPage(v, live, toasts);
  auto redraw = std::make_shared<RedrawWaiter>();
  ui::HeadlessWindow win(runtime::SystemClock(), 1280, 800);
  live.start(ctx, &a, runtime::SystemClock());
  live.bindWake(redraw);
  auto frame = [&] {
    win.Frame([&](ui::Ui& ui) {
      pollMirror(live, v);
      view(ui, v);
    });
  };
  // Frames until the mirror has nothing left in flight and the page holds
  // still.
  auto settle = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    while (msSince(t0) < 30'000) {
      frame();
      if (hasB(v) && !live.busy && win.FramesDue([&](ui::Ui& ui) {
            pollMirror(live, v);
            view(ui, v);
          }) == 0) {
        return true;
      }
      redraw->WaitFor(std::chrono::milliseconds(5));
    }
    return false;
  };
  auto clickOn = [&](const ui::Element& e) { win.Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2); };
  if (!settle()) {
    std::fprintf(stderr, "devices_view_bench: the page never settled\n");
    live.close();
    return 1;
  }
  std::vector<double> clicks;
  for (int i = 0; i < 2 * rounds; ++i) {
    const std::string key = i % 2 == 0 ? idB : "local";
    const ui::Element* row = win.ui().Find(key);
    if (row == nullptr) {
      std::fprintf(stderr, "devices_view_bench: no roster row %s\n", key.c_str());
      live.close();
      return 1;
    }
    clickOn(*row);
    const auto t0 = std::chrono::steady_clock::now();
    const char* detail = key == "local" ? "local-detail" : "trusted-detail";
    int frames = 0;
    do {
      frame();
    } while ((v.deviceList != key || win.ui().Find(detail) == nullptr) && ++frames < 10);
    if (frames >= 10) {
      std::fprintf(stderr, "devices_view_bench: a click on %s did not show its detail\n", key.c_str());
      live.close();
      return 1;
    }
    clicks.push_back(msSince(t0));
    if (!settle()) break;
  }
  const benchstat::Latency click = benchstat::Summarize(clicks);
  benchstat::PrintLatency("devices_kivod_row_click", 1, click);
  PrintLatencyGoal("devices_kivod_row_click", click, 16, 16);

  // The path switch of B's detail.
  const ui::Element* row = win.ui().Find(idB);
  if (row != nullptr) clickOn(*row);
  settle();
  auto binding = [&]() -> const deviceBinding* {
    for (const device& d : v.devices) {
      if (d.id == idB && !d.bindings.empty()) return &d.bindings.front();
    }
    return nullptr;
  };
  std::vector<double> flips, answers;
  for (int i = 0; i < rounds; ++i) {
    const deviceBinding* b0 = binding();
    const ui::Element* sw = win.ui().Find("sw");
    if (b0 == nullptr || sw == nullptr) {
      std::fprintf(stderr, "devices_view_bench: B's detail shows no path switch\n");
      live.close();
      return 1;
    }
    const bool was = b0->syncEnabled;
    const int64_t revision = b0->revision;
    clickOn(*sw);
    const auto t0 = std::chrono::steady_clock::now();
    frame();
    const deviceBinding* b1 = binding();
    if (b1 == nullptr || b1->syncEnabled == was) {
      std::fprintf(stderr, "devices_view_bench: the switch frame did not flip the path\n");
      live.close();
      return 1;
    }
    flips.push_back(msSince(t0));
    // The answer applied: polled as often as the mirror wakes, with no
    // frame in between to wait behind.
    const auto t1 = std::chrono::steady_clock::now();
    while (msSince(t1) < 10'000) {
      pollMirror(live, v);
      const deviceBinding* b2 = binding();
      if (b2 != nullptr && b2->revision != revision) break;
      redraw->WaitFor(std::chrono::microseconds(200));
    }
    const deviceBinding* b2 = binding();
    if (b2 == nullptr || b2->revision == revision || b2->syncEnabled == was) {
      std::fprintf(stderr, "devices_view_bench: the service did not take the switch\n");
      live.close();
      return 1;
    }
    answers.push_back(msSince(t1));
    if (!settle()) break;
  }
  live.close();
  // The floor of _answered: the same PATCH sent by this thread straight to
  // A's service and its answer read, with no window, worker or frame.
  std::vector<double> direct;
  if (const deviceBinding* b0 = binding()) {
    const std::string id = b0->id;
    int64_t revision = b0->revision;
    bool enabled = b0->syncEnabled;
    for (int i = 0; i < rounds; ++i) {
      enabled = !enabled;
      const auto t0 = std::chrono::steady_clock::now();
      auto r = a.SetBindingSync(ctx, id, api::BindingEdit{revision, enabled, std::nullopt});
      if (!r || !r->contains("revision")) break;
      direct.push_back(msSince(t0));
      revision = (*r)["revision"].get<int64_t>();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const benchstat::Latency flip = benchstat::Summarize(flips);
  benchstat::PrintLatency("devices_kivod_switch_click", 1, flip);
  PrintLatencyGoal("devices_kivod_switch_click", flip, 16, 16);
  const benchstat::Latency answered = benchstat::Summarize(answers);
  benchstat::PrintLatency("devices_kivod_switch_click_answered", 1, answered);
  PrintLatencyGoal("devices_kivod_switch_click_answered", answered, 5, 5);
  if (!direct.empty()) benchstat::PrintLatency("devices_kivod_patch_floor", 1, benchstat::Summarize(direct));
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::ParseBenchCommandLine(argc, argv, "devices_view_bench", {"--no-kivod", "--switch"});
  if (!args) return 2;
  const std::string& kivod = args->kivod;
  const bool quick = args->quick, withKivod = !args->has("--no-kivod"), switchOnly = args->has("--switch");
  const int k = quick ? 10 : 1;
  runtime::FakeClock clock;
  liveState live;
  revorir::ToastStore toasts;
  viewState v;
  v.live = &live;
  v.toasts = &toasts;
  v.language = "en";
  live.history.loaded = true;
  live.configState = nlohmann::json{{"config", {{"sync", {{"enabled", true}}}}}};
  fill(v, 50);
  registerWorkspaces(v.hooks);
  v.page = "devices";
  v.deviceList = "peer-0001";
  ui::HeadlessWindow win(clock, 1280, 800);
  auto frame = [&] {
    win.Frame([&](ui::Ui& ui) { view(ui, v); });
    clock.Advance(std::chrono::milliseconds(16));
  };
  auto whole = [&] {
    win.Invalidate();
    frame();
  };
  for (int i = 0; i < 10; ++i) frame();
  // A figure of some other page would pass every goal: each scene first
  // shows what it is meant to measure.
  auto shows = [&](const char* scene, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      if (win.ui().Find(key) == nullptr) {
        std::fprintf(stderr, "%s: the frame has no \"%s\"\n", scene, key);
        std::exit(1);
      }
    }
  };
  shows("devices page", {"my-devices", "peer-0001", "trusted-detail", "pending:queue"});

  const benchstat::Latency full50 = benchstat::Measure(switchOnly ? 1 : 200 / k, whole);
  benchstat::PrintLatency("devices_frame_50", 50, full50);
  PrintLatencyGoal("devices_frame_50", full50, 8, 16);

  // Hover: the pointer moves between two roster rows.
  const ui::Element* a = win.ui().Find("peer-0003");
  const ui::Element* b = win.ui().Find("peer-0004");
  if (switchOnly) {
    // Straight to the switch.
  } else if (a != nullptr && b != nullptr) {
    const ui::Rect ra = a->rect, rb = b->rect;
    int flip = 0;
    const benchstat::Latency hover = benchstat::Measure(200 / k, [&] {
      const ui::Rect& r = (++flip % 2) ? ra : rb;
      win.Move(r.x + r.w / 2, r.y + r.h / 2);
      frame();
    });
    benchstat::PrintLatency("devices_hover", 1, hover);
    PrintLatencyGoal("devices_hover", hover, 2, 2);
  } else {
    std::fprintf(stderr, "the roster rows were not found: no hover figure\n");
  }

  // Switch: the selection moves between two devices.
  int flip = 0;
  const benchstat::Latency sw = benchstat::Measure(200 / k, [&] {
    v.deviceList = (++flip % 2) ? "peer-0002" : "peer-0001";
    frame();
  });
  benchstat::PrintLatency("devices_switch", 1, sw);
  PrintLatencyGoal("devices_switch", sw, 2, 2);
  if (switchOnly) return 0;

  // Idle: nothing changes for ten seconds.
  v.deviceList = "peer-0001";
  win.Move(1270, 790);
  for (int i = 0; i < 5; ++i) {
    clock.Advance(std::chrono::seconds(2));
    frame();
    win.FramesDue([&](ui::Ui& ui) { view(ui, v); });
  }
  int idle = 0;
  for (int i = 0; i < 10; ++i) {
    clock.Advance(std::chrono::seconds(1));
    idle += win.FramesDue([&](ui::Ui& ui) { view(ui, v); });
  }
  benchstat::PrintValue("devices_idle_wakeups", 10, "frames", idle, 0);
  benchstat::PrintValue("devices_idle_wakeups_goal", 10, "frames", 0, 0);

  // The add-device sheet on a code with its QR code.
  // Opened as the toolbar does: the requests already waiting are known and
  // do not take the invitation's place.
  openPairingSheet(devicesViewOf(v), "", "");
  for (const pendingDevice& p : v.pending) live.taskKnownPending[p.id] = p.revision;
  v.inviteCode = "482-913";
  live.invitation.codeForTesting() = {"482-913", runtime::ToUnixMs(live.now()) + 300'000};
  live.snapshot.partsForTesting().pairingBackend = "builtin.nettrell";
  for (int i = 0; i < 5; ++i) frame();
  shows("add-device sheet", {"device-task-sheet", "code-boxes", "qr"});
  const benchstat::Latency sheet = benchstat::Measure(200 / k, whole);
  benchstat::PrintLatency("devices_sheet_code", 1, sheet);
  PrintLatencyGoal("devices_sheet_code", sheet, 8, 16);
  int counting = 0;
  for (int i = 0; i < 5; ++i) {
    clock.Advance(std::chrono::seconds(1));
    counting += win.FramesDue([&](ui::Ui& ui) { view(ui, v); });
  }
  benchstat::PrintValue("devices_code_wakeups", 5, "frames_per_second", counting / 5.0, 1);
  benchstat::PrintValue("devices_code_wakeups_goal", 5, "frames_per_second", 1, 1);

  // The sheet on a request that matches the invitation: the approval step
  // with the request's fingerprint cat.
  pendingDevice joined;
  joined.id = "req-new";
  joined.name = "新手机";
  joined.byCode = true;
  joined.fingerprint = fingerprint(4242);
  joined.revision = 1;
  v.pending.push_back(joined);
  for (int i = 0; i < 5; ++i) frame();
  shows("approval", {"approval", "accept"});
  const benchstat::Latency approval = benchstat::Measure(200 / k, whole);
  benchstat::PrintLatency("devices_sheet_approval", 1, approval);
  PrintLatencyGoal("devices_sheet_approval", approval, 8, 16);
  v.pending.pop_back();
  v.deviceTask.clear();
  v.inviteCode.clear();

  // 500 devices.
  fill(v, 500);
  v.deviceList = "peer-0001";
  for (int i = 0; i < 10; ++i) frame();
  shows("500 devices", {"my-devices", "trusted-detail"});
  const benchstat::Latency full500 = benchstat::Measure(200 / k, whole);
  benchstat::PrintLatency("devices_frame_500", 500, full500);
  benchstat::PrintValue("devices_frame_500_vs_50", 500, "ratio", full500.median_ms / full50.median_ms, 2);
  benchstat::PrintValue("devices_frame_500_vs_50_goal", 500, "ratio", 1.5, 2);

  const benchstat::Latency floor = benchstat::Measure(200 / k, [&] {
    win.Invalidate();
    win.Frame([](ui::Ui&) {});
  });
  benchstat::PrintLatency("devices_floor", 0, floor);
  const double rss = residentMB();
  benchstat::PrintValue("devices_rss_mb", 500, "MB", rss, 1);
  benchstat::PrintValue("devices_rss_mb_goal", 500, "MB", 80, 0);
  if (!withKivod) return 0;
  return kivodFigures(kivod, quick ? 4 : 20);
}
