// transfers_view_bench: the transfer feed, the transfer centre and the
// pairing pictures, headless, one JSON object a line, each beside its goal
// and its floor.
//
//   apply_ops_1000     a list of 1,000 operations (sends to 3 targets each,
//                      a receive in four, 10 retry chains of a history
//                      item) merged into the feed, as every poll does
//                      (goal: 2 ms), and apply_ops_10000 (goal: 20 ms);
//                      beside apply_ops_floor_*, a copy of the same list
//   popover_full       the open transfer centre over 200 tasks with
//                      Chinese titles, moving progress, in a 1100 x 720
//                      window repainted whole (goal: median 8 ms, p99
//                      16 ms), and popover_progress, a frame where only one
//                      task's bytes moved (goal: 2 ms)
//   cat_first          a 54 px cat drawn from features not seen before
//                      (goal: 0.5 ms), and cat_cached, the same features
//                      again (goal: 10 µs)
//   qr_ticket          the QR image of a 2,953-byte pairing ticket, once
//                      (goal: 10 ms)
//   feed_memory_100000 the heap the feed holds more after 100,000
//                      operations went through it than after the first
//                      10,000: each poll lists the newest 1,024 (the
//                      service's table), 64 new ones a poll, the newest in
//                      flight; the centre hides all every 16 polls, as its
//                      auto-hide does (goal: 1 MB)
//
// Then, with the kivod of this tree on two scratch profiles paired through
// their local APIs (--kivod PATH: another service program):
//   receive_shown      a file sent from the second service to the first: from
//                      the moment the first service lists the receive (its
//                      GET /v1/operations polled every 2 ms) until the
//                      window's open transfer centre over that service shows
//                      its card (goal: 600 ms)
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/devices/fingerprint_cat.h"
#include "app/desktop/internal/desktopui/devices/pairing_qr.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/redraw_waiter.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/transfers/transfer_center.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/localapi/client.h"
#include "internal/runtime/clock.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;

void printGoal(const std::string& name, const benchstat::Latency& l, double goalMs) {
  benchstat::PrintValue(name + "_goal", 1, "ms", goalMs, 3);
  benchstat::PrintValue(name + "_within_goal", 1, "yes", l.median_ms <= goalMs ? 1 : 0, 0);
}

api::OperationTarget target(int i, const std::string& state) {
  api::OperationTarget t;
  t.backend_id = "lan";
  t.target_kind = "device";
  t.target_id = "device-" + std::to_string(i);
  t.peer_id = "peer-" + std::to_string(i);
  t.state = state;
  t.transport_route = "lan_direct";
  t.progress = api::OperationSendProgress{int64_t{i} * 1'000'000, 20'000'000};
  return t;
}

// `n` operations, newest first: three of four are sends to three targets,
// one a receive; the first 10 history items are sent again and again (a
// retry chain each), the rest once.
std::vector<api::Operation> operations(int n, int64_t nowMs) {
  std::vector<api::Operation> ops;
  ops.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    api::Operation o;
    o.id = "op-" + std::to_string(i);
    o.request_id = "req-" + std::to_string(i);
    o.created_at_ms = nowMs - int64_t{i} * 1000;
    o.updated_at_ms = o.created_at_ms + 500;
    if (i % 4 == 3) {
      o.kind = "receive";
      o.phase = i < 40 ? "receiving" : "completed";
      o.history_id = "recv-" + std::to_string(i);
      o.receive = api::OperationReceive{.state = i < 40 ? "receiving" : "committed",
                                        .content_kind = "file",
                                        .backend_id = "lan",
                                        .peer_id = "peer-1",
                                        .transport_route = "lan_direct",
                                        .file_count = 1,
                                        .bytes_received = 4 << 20,
                                        .total_bytes = 8 << 20};
    } else {
      o.kind = "send";
      o.phase = i < 40 ? "sending" : "succeeded";
      o.history_id = "hist-" + std::to_string(i < 100 ? i % 10 : i);
      for (int t = 0; t < 3; ++t) o.targets.push_back(target(t, i < 40 ? "sending" : i % 7 == 0 ? "failed" : "sent"));
      if (i % 7 == 0) o.targets[2].error = api::OperationError{"timeout"};
    }
    ops.push_back(std::move(o));
  }
  return ops;
}

void applyFigures(int n, double goalMs) {
  runtime::FakeClock clock;
  liveState live;
  const std::vector<api::Operation> ops = operations(n, runtime::ToUnixMs(clock.Now()));
  live.applyOperations(ops);
  const auto apply = benchstat::Measure(50, [&] { live.applyOperations(ops); });
  const std::string name = "apply_ops_" + std::to_string(n);
  benchstat::PrintLatency(name, n, apply);
  printGoal(name, apply, goalMs);
  size_t sink = 0;
  const auto floor = benchstat::Measure(50, [&] {
    std::vector<api::Operation> copy = ops;
    sink += copy.size();
  });
  benchstat::PrintLatency("apply_ops_floor_" + std::to_string(n), n, floor);
  benchstat::PrintValue(name + "_vs_floor", n, "ratio", apply.median_ms / floor.median_ms, 1);
  if (sink == 0) std::puts("");
}

// Common characters, so the titles read like clipboard text.
constexpr std::string_view kHan = "项目文档会议记录设计稿截图发布说明客户合同财务预算周报月报旅行照片视频剪辑";

std::string title(int i) {
  std::string t;
  const size_t chars = kHan.size() / 3;
  for (int k = 0; k < 6 + i % 10; ++k) t += kHan.substr(((i * 7 + k * 3) % chars) * 3, 3);
  return t + " " + std::to_string(i) + ".pdf";
}

void popoverFigures() {
  runtime::FakeClock clock;
  liveState live;
  viewState v;
  v.live = &live;
  v.language = "zh-CN";
  const int64_t nowMs = runtime::ToUnixMs(clock.Now());
  std::vector<api::Operation> ops = operations(200, nowMs);
  for (int i = 0; i < 200; ++i) {
    api::Operation& o = ops[static_cast<size_t>(i)];
    if (o.kind != "send") continue;
    o.history_id = "hist-" + std::to_string(i);  // a task each
    entry e;
    e.id = o.history_id;
    e.title = title(i);
    live.details.content[e.id] = e;
  }
  live.ops.snapshotForTesting().transfers = ops;
  v.transfers.popoverOpen = true;
  ui::HeadlessWindow win(clock, 1100, 720);
  auto frame = [&] {
    win.Frame([&](ui::Ui& ui) {
      ui.Key("transfer-center");
      ui.Open(ui::Kind::Box, ui::Style{});
      withTransfersView(v, [&](const transfersView& t) { sidebarTransferCenter(t, ui, false, nullptr, false); });
      ui.Close();
    });
  };
  frame();
  frame();
  if (!v.transfers.popoverOpen) {
    std::fprintf(stderr, "transfers_view_bench: the transfer centre closed its popover\n");
    return;
  }
  const auto full = benchstat::Measure(100, [&] {
    win.Invalidate();
    frame();
  });
  benchstat::PrintLatency("popover_full", 200, full);
  printGoal("popover_full", full, 8);
  benchstat::PrintValue("popover_full_p99_goal", 200, "ms", 16, 3);
  benchstat::PrintValue("popover_full_p99_within_goal", 200, "yes", full.p99_ms <= 16 ? 1 : 0, 0);

  int64_t moved = 0;
  const auto progress = benchstat::Measure(100, [&] {
    moved += 65536;
    live.ops.snapshotForTesting().transfers[0].targets[0].progress->bytes_sent = 1'000'000 + moved;
    frame();
  });
  benchstat::PrintLatency("popover_progress", 200, progress);
  printGoal("popover_progress", progress, 2);
}

void pictureFigures() {
  int next = 0;
  const auto first = benchstat::Measure(200, [&] {
    const CatFeatures f = identity::CatFeaturesFromDigest(static_cast<uint8_t>(next & 0xff),
                                                          static_cast<uint8_t>((next >> 8) & 0xff));
    ++next;
    (void)catBitmap(f);
  });
  benchstat::PrintLatency("cat_first", 1, first);
  printGoal("cat_first", first, 0.5);
  const CatFeatures seen = identity::CatFeaturesFromDigest(1, 0);
  const auto cached = benchstat::Measure(2000, [&] { (void)catBitmap(seen); });
  benchstat::PrintLatency("cat_cached", 1, cached);
  printGoal("cat_cached", cached, 0.010);

  std::string ticket = "kivo-pair:";
  while (ticket.size() < kTicketQRLimit) ticket.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[ticket.size() % 32]);
  const auto qr = benchstat::Measure(10, [&] {
    if (!encodePairingQRImage(ticket)) std::fprintf(stderr, "transfers_view_bench: the ticket did not encode\n");
  });
  benchstat::PrintLatency("qr_ticket", 1, qr);
  printGoal("qr_ticket", qr, 10);
}

// The heap in use, from the allocator's own count.
int64_t heapInUse() { return static_cast<int64_t>(mallinfo2().uordblks); }

void feedMemoryFigures() {
  constexpr int kTable = 1024, kStep = 64, kTotal = 100000, kWarm = 10000;
  liveState live;
  int64_t warm = 0, last = 0;
  for (int listed = kStep, poll = 1; listed <= kTotal; listed += kStep, ++poll) {
    // The feed reads the system clock here: every operation is recent, so
    // each finished one is kept until the centre hides it.
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    std::vector<api::Operation> ops;
    ops.reserve(kTable);
    for (int j = listed - 1; j >= std::max(0, listed - kTable); --j) {
      const bool flying = j >= listed - kStep;
      api::Operation o;
      o.id = "op-" + std::to_string(j);
      o.request_id = "req-" + std::to_string(j);
      o.created_at_ms = nowMs - 400;
      o.updated_at_ms = nowMs;
      if (j % 4 == 3) {
        o.kind = "receive";
        o.phase = flying ? "receiving" : "completed";
        o.receive = api::OperationReceive{.state = flying ? "receiving" : "committed",
                                          .content_kind = "file",
                                          .backend_id = "lan",
                                          .peer_id = "peer-1",
                                          .file_count = 1,
                                          .bytes_received = flying ? int64_t{poll} << 16 : 8 << 20,
                                          .total_bytes = 8 << 20};
      } else {
        o.kind = "send";
        o.phase = flying ? "sending" : "succeeded";
        o.history_id = "hist-" + std::to_string(j);
        o.targets.push_back(target(1, flying ? "sending" : "sent"));
      }
      ops.push_back(std::move(o));
    }
    live.applyOperations(ops);
    if (poll % 16 == 0) {
      live.ops.dismissAll();
    }
    // Read at the same point of each poll, with its list still held.
    last = heapInUse();
    if (warm == 0 && listed >= kWarm) warm = last;
  }
  const int64_t grown = last - warm;
  benchstat::PrintValue("feed_memory_100000", kTotal, "bytes", static_cast<double>(grown), 0);
  benchstat::PrintValue("feed_memory_100000_goal", kTotal, "bytes", 1 << 20, 0);
  benchstat::PrintValue("feed_memory_100000_within_goal", kTotal, "yes", grown <= (1 << 20) ? 1 : 0, 0);
  benchstat::PrintValue("feed_dismissed_held", kTotal, "ids", static_cast<double>(live.ops.dismissed().size()), 0);
  benchstat::PrintValue("feed_speeds_held", kTotal, "samples", static_cast<double>(live.ops.snapshot().speeds.size()),
                        0);
}

using Steady = std::chrono::steady_clock;
using json = nlohmann::json;

// One scratch service: its profile, socket and process.
struct scratchService {
  std::string profile, socket, home;
  std::unique_ptr<lifecycle::Process> process;
  std::unique_ptr<api::Client> client;

  json call(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt) {
    auto r = client->DoWithStatus(runtime::Context::Background(), method, path,
                                  body ? std::optional<std::string>(body->dump()) : std::nullopt, true);
    return r ? json::parse(*r, nullptr, false) : json();
  }
};

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The one waiting request of `s` approved as its user would.
bool approveOne(scratchService& s) {
  json pending;
  if (!waitFor([&] {
        pending = s.call("GET", "/v1/pending");
        return pending.is_array() && pending.size() == 1;
      },
      std::chrono::seconds(30)))
    return false;
  const json& p = pending[0];
  const json r = s.call("POST", "/v1/pending/" + p.value("id", "") + "/approve",
                        json{{"fingerprint", p["fingerprint"]}, {"revision", p["revision"]}, {"bindings", p["bindings"]}});
  return !r.is_null();
}

int receiveFigures(const std::string& kivod, int rounds) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  char tmpl[] = "/tmp/transfers_view_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  scratchService a, b;
  struct scratch {
    scratchService &a, &b;
    const char* dir;
    ~scratch() {
      for (scratchService* s : {&a, &b}) {
        if (s->process) (void)s->process->Stop();
        s->process.reset();
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{a, b, tmpl};
  // Nothing reaches the maker's servers; both services inherit these.
  ::setenv("KIVO_RELEASE_SERVER_URL", "http://127.0.0.1:9", 1);
  ::setenv("KIVO_PLUGIN_REGISTRY_URL", "http://127.0.0.1:9/registry.json", 1);
  ::setenv("KIVO_RENDEZVOUS_URL", "http://127.0.0.1:9", 1);
  for (auto [s, name] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
    s->profile = std::string(tmpl) + "/" + name;
    s->home = std::string(tmpl) + "/home-" + name;
    fs::create_directories(s->profile);
    fs::create_directories(s->home + "/Downloads");
    ::chmod(s->profile.c_str(), 0700);
    std::ofstream(s->profile + "/cli-migration.json") << "{\"status\":\"complete\",\"outcome\":\"fresh\"}\n";
    s->socket = s->profile + "/kivo.sock";
    // Received files go to the user's download folder.
    ::setenv("HOME", s->home.c_str(), 1);
    ::setenv("XDG_DOWNLOAD_DIR", (s->home + "/Downloads").c_str(), 1);
    auto p = lifecycle::AcquireService(runtime::Context::Background(), s->profile, s->socket, kivod);
    if (!p || !*p) {
      std::fprintf(stderr, "transfers_view_bench: kivod: %s\n", p ? "not owned" : p.error().Text().c_str());
      return 1;
    }
    s->process = std::move(*p);
    s->client = std::make_unique<api::Client>(s->socket);
  }
  // Paired as the add-device sheet does it: b joins a's ticket, each user
  // approves the other's request.
  json ticket;
  if (!waitFor([&] {
        ticket = a.call("POST", "/v1/pairing-ticket");
        return ticket.is_object() && !ticket.value("ticket", "").empty();
      },
      30s)) {
    std::fprintf(stderr, "transfers_view_bench: no pairing ticket: %s\n", ticket.dump().c_str());
    return 1;
  }
  const std::string ida = a.call("GET", "/v1/status").value("id", "");
  b.call("POST", "/v1/peers", json{{"addr", ticket["ticket"]}});
  if (!approveOne(a) || !approveOne(b)) {
    std::fprintf(stderr, "transfers_view_bench: the pairing was not approved\n");
    return 1;
  }
  auto connected = [&](scratchService& s) {
    const json st = s.call("GET", "/v1/status");
    return st.is_object() && st["peers"].is_array() && st["peers"].size() == 1 &&
           st["peers"][0].value("connected", false);
  };
  if (!waitFor([&] { return connected(a) && connected(b); }, 60s)) {
    std::fprintf(stderr, "transfers_view_bench: the pair never connected\n");
    return 1;
  }

  // a's window: its live mirror and the open transfer centre.
  liveState live;
  viewState v;
  v.live = &live;
  v.language = "en";
  auto redraw = std::make_shared<RedrawWaiter>();
  live.start(runtime::Context::Background(), a.client.get(), runtime::SystemClock());
  live.bindWake(redraw);
  v.transfers.popoverOpen = true;
  ui::HeadlessWindow win(runtime::SystemClock(), 1100, 720);
  std::set<std::string> shownReceives;
  auto frame = [&] {
    win.Frame([&](ui::Ui& ui) {
      pollMirror(live, v);
      v.transfers.popoverOpen = true;
      ui.Key("transfer-center");
      ui.Open(ui::Kind::Box, ui::Style{});
      withTransfersView(v, [&](const transfersView& t) { sidebarTransferCenter(t, ui, false, nullptr, false); });
      ui.Close();
    });
  };

  std::vector<double> shownMs;
  std::set<std::string> listedBefore;
  for (int round = 0; round < rounds; ++round) {
    // The service's own listing, polled on its own thread.
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::optional<std::pair<std::string, Steady::time_point>> listed;
    std::thread poller([&] {
      api::Client c(a.socket);
      while (!stop.load()) {
        auto r = c.DoWithStatus(runtime::Context::Background(), "GET", "/v1/operations", std::nullopt, true);
        const auto t = Steady::now();
        const json ops = r ? json::parse(*r, nullptr, false) : json();
        const json& list = ops.is_object() && ops.contains("operations") ? ops["operations"] : ops;
        if (list.is_array()) {
          for (const json& o : list) {
            const std::string id = o.value("id", "");
            if (o.value("kind", "") == "receive" && !listedBefore.contains(id)) {
              std::lock_guard<std::mutex> l(mu);
              if (!listed) listed = std::make_pair(id, t);
            }
          }
        }
        {
          std::lock_guard<std::mutex> l(mu);
          if (listed) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // b sends a file of 1 MiB to a.
    const std::string file = b.home + "/report-" + std::to_string(round) + ".bin";
    std::ofstream(file, std::ios::binary) << std::string(1 << 20, static_cast<char>('a' + round % 26));
    b.call("POST", "/v1/submissions",
           json{{"request_id", "bench-receive-" + std::to_string(round)},
                {"snapshot", {{"Files", json::array({{{"Path", file}}})}}}});
    // Frames as the window draws them (after each wake, at most 5 ms
    // apart) until the centre shows a receive it did not show before.
    std::optional<std::pair<std::string, Steady::time_point>> shown;
    const auto end = Steady::now() + 30s;
    while (!shown && Steady::now() < end) {
      frame();
      const transferAggregate centre =
          withTransfersView(v, [](const transfersView& t) { return collectTransferAggregate(t, false); });
      for (const desktopkit::TransferTaskItem& t : centre.tasks) {
        if (t.Direction == 1 && !shownReceives.contains(t.ID)) {
          shownReceives.insert(t.ID);
          shown = std::make_pair(t.ID, Steady::now());
          break;
        }
      }
      if (!shown) redraw->WaitFor(5ms);
    }
    waitFor(
        [&] {
          std::lock_guard<std::mutex> l(mu);
          return listed.has_value();
        },
        30s);
    stop.store(true);
    poller.join();
    if (!shown || !listed) {
      std::fprintf(stderr, "transfers_view_bench: round %d: the receive was %s\n", round,
                   listed ? "listed but never shown" : "never listed");
      live.close();
      return 1;
    }
    listedBefore.insert(listed->first);
    shownMs.push_back(std::chrono::duration<double, std::milli>(shown->second - listed->second).count());
  }
  live.close();
  const auto l = benchstat::Summarize(shownMs);
  benchstat::PrintLatency("receive_shown", rounds, l);
  printGoal("receive_shown", l, 600);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  applyFigures(1000, 2);
  applyFigures(10000, 20);
  popoverFigures();
  pictureFigures();
  feedMemoryFigures();
#ifdef KIVOD_PATH
  std::string kivod = KIVOD_PATH;
#else
  std::string kivod = (std::filesystem::path(argv[0]).parent_path() / "kivod").string();
#endif
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--kivod") kivod = argv[i + 1];
  }
  return receiveFigures(kivod, 10);
}
