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
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/fingerprint_cat.h"
#include "app/desktop/internal/desktopui/live.h"
#include "app/desktop/internal/desktopui/pairing_qr.h"
#include "app/desktop/internal/desktopui/transfer_center.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/runtime/clock.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;

void printGoal(const std::string& name, const benchstat::Latency& l, double goalMs) {
  benchstat::PrintValue(name + "_goal", 1, "ms", goalMs, 3);
  benchstat::PrintValue(name + "_within_goal", 1, "yes", l.median_ms <= goalMs ? 1 : 0, 0);
}

OperationTarget target(int i, const std::string& state) {
  OperationTarget t;
  t.backendID = "lan";
  t.targetKind = "device";
  t.targetID = "device-" + std::to_string(i);
  t.peerID = "peer-" + std::to_string(i);
  t.state = state;
  t.transportRoute = "lan_direct";
  t.progress = OperationProgress{int64_t{i} * 1'000'000, 20'000'000};
  return t;
}

// `n` operations, newest first: three of four are sends to three targets,
// one a receive; the first 10 history items are sent again and again (a
// retry chain each), the rest once.
std::vector<Operation> operations(int n, int64_t nowMs) {
  std::vector<Operation> ops;
  ops.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Operation o;
    o.id = "op-" + std::to_string(i);
    o.requestID = "req-" + std::to_string(i);
    o.createdAtMs = nowMs - int64_t{i} * 1000;
    o.updatedAtMs = o.createdAtMs + 500;
    if (i % 4 == 3) {
      o.kind = "receive";
      o.phase = i < 40 ? "receiving" : "completed";
      o.historyID = "recv-" + std::to_string(i);
      o.receive = OperationReceive{.state = i < 40 ? "receiving" : "committed",
                                   .contentKind = "file",
                                   .backendID = "lan",
                                   .peerID = "peer-1",
                                   .transportRoute = "lan_direct",
                                   .fileCount = 1,
                                   .bytesReceived = 4 << 20,
                                   .totalBytes = 8 << 20};
    } else {
      o.kind = "send";
      o.phase = i < 40 ? "sending" : "succeeded";
      o.historyID = "hist-" + std::to_string(i < 100 ? i % 10 : i);
      for (int t = 0; t < 3; ++t) o.targets.push_back(target(t, i < 40 ? "sending" : i % 7 == 0 ? "failed" : "sent"));
      if (i % 7 == 0) o.targets[2].errorCode = "timeout";
    }
    ops.push_back(std::move(o));
  }
  return ops;
}

void applyFigures(int n, double goalMs) {
  runtime::FakeClock clock;
  liveState live;
  const std::vector<Operation> ops = operations(n, runtime::ToUnixMs(clock.Now()));
  live.applyOperations(ops);
  const auto apply = benchstat::Measure(50, [&] { live.applyOperations(ops); });
  const std::string name = "apply_ops_" + std::to_string(n);
  benchstat::PrintLatency(name, n, apply);
  printGoal(name, apply, goalMs);
  size_t sink = 0;
  const auto floor = benchstat::Measure(50, [&] {
    std::vector<Operation> copy = ops;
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
  std::vector<Operation> ops = operations(200, nowMs);
  for (int i = 0; i < 200; ++i) {
    Operation& o = ops[static_cast<size_t>(i)];
    if (o.kind != "send") continue;
    o.historyID = "hist-" + std::to_string(i);  // a task each
    entry e;
    e.id = o.historyID;
    e.title = title(i);
    live.details[e.id] = e;
  }
  live.transferOps = ops;
  v.transfers.popoverOpen = true;
  ui::HeadlessWindow win(clock, 1100, 720);
  auto frame = [&] {
    win.Frame([&](ui::Ui& ui) {
      ui.Key("transfer-center");
      ui.Open(ui::Kind::Box, ui::Style{});
      sidebarTransferCenter(v, ui, false, nullptr, false);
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
    live.transferOps[0].targets[0].progress->bytesSent = 1'000'000 + moved;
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
    std::vector<Operation> ops;
    ops.reserve(kTable);
    for (int j = listed - 1; j >= std::max(0, listed - kTable); --j) {
      const bool flying = j >= listed - kStep;
      Operation o;
      o.id = "op-" + std::to_string(j);
      o.requestID = "req-" + std::to_string(j);
      o.createdAtMs = nowMs - 400;
      o.updatedAtMs = nowMs;
      if (j % 4 == 3) {
        o.kind = "receive";
        o.phase = flying ? "receiving" : "completed";
        o.receive = OperationReceive{.state = flying ? "receiving" : "committed",
                                     .contentKind = "file",
                                     .backendID = "lan",
                                     .peerID = "peer-1",
                                     .fileCount = 1,
                                     .bytesReceived = flying ? int64_t{poll} << 16 : 8 << 20,
                                     .totalBytes = 8 << 20};
      } else {
        o.kind = "send";
        o.phase = flying ? "sending" : "succeeded";
        o.historyID = "hist-" + std::to_string(j);
        o.targets.push_back(target(1, flying ? "sending" : "sent"));
      }
      ops.push_back(std::move(o));
    }
    live.applyOperations(ops);
    if (poll % 16 == 0) {
      for (const Operation& o : live.transferOps) live.dismissedTransfers.insert(o.id);
      live.transferOps.clear();
    }
    // Read at the same point of each poll, with its list still held.
    last = heapInUse();
    if (warm == 0 && listed >= kWarm) warm = last;
  }
  const int64_t grown = last - warm;
  benchstat::PrintValue("feed_memory_100000", kTotal, "bytes", static_cast<double>(grown), 0);
  benchstat::PrintValue("feed_memory_100000_goal", kTotal, "bytes", 1 << 20, 0);
  benchstat::PrintValue("feed_memory_100000_within_goal", kTotal, "yes", grown <= (1 << 20) ? 1 : 0, 0);
  benchstat::PrintValue("feed_dismissed_held", kTotal, "ids", static_cast<double>(live.dismissedTransfers.size()), 0);
  benchstat::PrintValue("feed_speeds_held", kTotal, "samples", static_cast<double>(live.transferSpeeds.size()), 0);
}

}  // namespace

int main() {
  applyFigures(1000, 2);
  applyFigures(10000, 20);
  popoverFigures();
  pictureFigures();
  feedMemoryFigures();
  return 0;
}
