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
//                           device (goal: 2 ms; the detail is rebuilt)
//   devices_frame_500       the first figure with 500 devices, and its ratio
//                           to it (goal: at most 1.5)
//   devices_idle_wakeups    frames the idle page asks for in 10 s
//                           (goal: 0), and devices_code_wakeups, those in
//                           one second while a code counts down (goal: 1)
//   devices_floor           the floor: an empty frame of that size
//
// The mirror is not started: the lists are made here, so the figures are
// the UI thread's own. --quick: a tenth of the frames.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/devices.h"
#include "app/desktop/internal/desktopui/live.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/revorir/toast.h"
#include "internal/benchstat/stats.h"
#include "internal/runtime/clock.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;

void printGoal(const std::string& name, const benchstat::Latency& l, double medianGoal, double p99Goal) {
  std::printf("{\"name\":\"%s_goal\",\"median_ms\":%.3f,\"median_goal_ms\":%.1f,\"p99_ms\":%.3f,\"p99_goal_ms\":%.1f}\n",
              name.c_str(), l.median_ms, medianGoal, l.p99_ms, p99Goal);
}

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

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const int k = quick ? 10 : 1;
  runtime::FakeClock clock;
  liveState live;
  revorir::ToastStore toasts;
  viewState v;
  v.live = &live;
  v.toasts = &toasts;
  v.language = "en";
  live.loaded = true;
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

  const benchstat::Latency full50 = benchstat::Measure(200 / k, whole);
  benchstat::PrintLatency("devices_frame_50", 50, full50);
  printGoal("devices_frame_50", full50, 8, 16);

  // Hover: the pointer moves between two roster rows.
  const ui::Element* a = win.ui().Find("peer-0003");
  const ui::Element* b = win.ui().Find("peer-0004");
  if (a != nullptr && b != nullptr) {
    const ui::Rect ra = a->rect, rb = b->rect;
    int flip = 0;
    const benchstat::Latency hover = benchstat::Measure(200 / k, [&] {
      const ui::Rect& r = (++flip % 2) ? ra : rb;
      win.Move(r.x + r.w / 2, r.y + r.h / 2);
      frame();
    });
    benchstat::PrintLatency("devices_hover", 1, hover);
    printGoal("devices_hover", hover, 2, 2);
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
  printGoal("devices_switch", sw, 2, 2);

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
  openPairingSheet(v, "", "");
  for (const pendingDevice& p : v.pending) live.taskKnownPending[p.id] = p.revision;
  v.inviteCode = "482-913";
  live.code = {"482-913", runtime::ToUnixMs(live.now()) + 300'000};
  live.pairingBackend = "builtin.nettrell";
  for (int i = 0; i < 5; ++i) frame();
  shows("add-device sheet", {"device-task-sheet", "code-boxes", "qr"});
  const benchstat::Latency sheet = benchstat::Measure(200 / k, whole);
  benchstat::PrintLatency("devices_sheet_code", 1, sheet);
  printGoal("devices_sheet_code", sheet, 8, 16);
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
  printGoal("devices_sheet_approval", approval, 8, 16);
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
  return 0;
}
