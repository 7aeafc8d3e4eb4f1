// audit_view_bench [--quick]: the audit workspace drawn headless at
// 1280 x 800 with its sidebar, toolbar, list and inspector, one JSON object
// a line, each beside its goal:
//
//   audit_frame_5000         5,000 traces loaded, the newest selected with a
//                            full inspector (six stages, 3 attempts of 4
//                            targets, 60 steps), repainted whole (goal:
//                            median 8 ms, p99 16 ms)
//   audit_scroll_step_5000   a wheel step in the list, at the top and 2,000
//                            rows down (goal: 2 ms)
//   audit_frame_50000, audit_scroll_step_50000
//                            the same with 50,000 traces loaded (goal: at
//                            most 1.2 times the 5,000 figures)
//   audit_json_2000          the inspector's JSON view of a trace of 2,000
//                            steps, repainted whole, at its top and far
//                            down (goal: 8 ms), and audit_json_scroll_2000,
//                            a wheel step in it (goal: 2 ms)
//   audit_json_encode_2000   that trace's JSON text made once, as a switch
//                            to the view does (no goal of its own)
//   audit_floor_fill         the floor: an empty frame of that size
//
// No service runs: the pages and the detail are made here and applied as
// their answers would be, so the figures are the UI thread's own. --quick:
// a tenth of the frames.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/desktopui/audit.h"
#include "app/desktop/internal/desktopui/audit_view.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/runtime/clock.h"

namespace {

using namespace kivo;
using namespace kivo::desktopui;

constexpr int kWidth = 1280, kHeight = 800;

void printGoal(const std::string& name, const benchstat::Latency& l, double medianGoal, double p99Goal) {
  std::printf(
      "{\"name\":\"%s_goal\",\"median_ms\":%.3f,\"median_goal_ms\":%.1f,\"p99_ms\":%.3f,\"p99_goal_ms\":%.1f,"
      "\"within_goal\":%d}\n",
      name.c_str(), l.median_ms, medianGoal, l.p99_ms, p99Goal, l.median_ms <= medianGoal && l.p99_ms <= p99Goal);
  std::fflush(stdout);
}

void printRatio(const std::string& name, double ratio, double goal) {
  std::printf("{\"name\":\"%s\",\"ratio\":%.2f,\"ratio_goal\":%.1f,\"within_goal\":%d}\n", name.c_str(), ratio, goal,
              ratio <= goal);
  std::fflush(stdout);
}

const char* kStages[] = {"capture", "processing", "commit", "sync", "use", "end"};
const char* kTypes[] = {"capture.read", "processing.plugin", "commit.write", "sync.target_route", "use.paste",
                        "end.expired"};
const char* kContent[] = {"text", "image", "files", "text", "html"};
const char* kImpact[] = {"synced", "local_only", "blocked", "failed", "unknown"};

// `n` traces, newest first, a minute apart, so they fall into many days.
AuditListResult traces(int n, int64_t nowMs) {
  AuditListResult r;
  r.traces.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    AuditTraceSummary t;
    t.trace_id = fmt::format("trc_{:024x}", i + 1);
    t.kind = i % 50 == 49 ? "system" : i % 7 == 3 ? "receive" : "copy";
    t.origin = i % 7 == 3 ? "remote_device" : "local_system";
    t.entry_type = t.kind == "system" ? "audit.retention_changed" : "";
    t.history_id = fmt::format("hist_{:024x}", i + 1);
    t.content_type = kContent[i % 5];
    t.size_bytes = 64 + int64_t{i} * 37 % 200'000;
    t.item_count = t.content_type == "files" ? 1 + i % 4 : 0;
    t.impact = kImpact[i % 5];
    t.primary_reason = i % 5 == 2 ? "policy_blocked" : "";
    t.created_ms = nowMs - int64_t{i} * 60'000;
    t.updated_ms = t.created_ms + 900;
    t.attempt_count = 1 + i % 3;
    t.step_count = 12 + i % 40;
    t.source_app_name = i % 3 ? "Terminal" : "Firefox";
    t.stages = {"ok", "ok", i % 9 ? "ok" : "dedup", i % 5 == 3 ? "failed" : "ok", i % 2 ? "ok" : "", ""};
    t.target_ids = {"dev-a", "dev-b"};
    r.traces.push_back(std::move(t));
  }
  r.next_cursor = "more";
  r.availability.status = "healthy";
  r.availability.retention_days = 30;
  r.availability.disk_bytes = 48 << 20;
  r.availability.disk_limit_bytes = 512 << 20;
  return r;
}

AuditStep step(int64_t seq, int stage, int64_t atMs, const std::string& attempt) {
  AuditStep s;
  s.seq = seq;
  s.at_ms = atMs;
  s.duration_ms = seq % 17;
  s.stage = kStages[stage];
  s.type = kTypes[stage];
  s.status = seq % 11 == 5 ? "failed" : "ok";
  s.attempt_id = attempt;
  s.actor_id = "kivod";
  if (seq % 11 == 5) s.reason_code = "peer_unreachable";
  s.meta = nlohmann::json{{"bytes", seq * 1024}, {"route", seq % 2 ? "p2p" : "relay"}, {"target_id", "dev-a"}};
  return s;
}

// The detail of `t`: `steps` steps over the six stages, most of them sync
// steps shared among three attempts of four targets each.
AuditTraceDetail detail(const AuditTraceSummary& t, int steps) {
  AuditTraceDetail d;
  d.trace = t;
  d.trace.stages = {"ok", "ok", "ok", "ok", "ok", "active"};
  for (int a = 0; a < 3; ++a) {
    AuditAttempt at;
    at.attempt_id = fmt::format("att_{:08x}", a + 1);
    at.operation_id = fmt::format("op-{}", a);
    at.trigger = a ? "retry" : "auto";
    at.disposition = a == 2 ? "succeeded" : "failed";
    at.started_ms = t.created_ms + 100 + a * 1000;
    at.finished_ms = at.started_ms + 800;
    for (int g = 0; g < 4; ++g) {
      AuditTarget tg;
      tg.target_id = fmt::format("dev-{}", g);
      tg.target_kind = "device";
      tg.backend_id = "builtin.lan";
      tg.status = g % 3 ? "sent" : "failed";
      tg.receipt_stage = g % 2 ? "peer_committed" : "relay_stored";
      tg.p2p_outcome = g % 2 ? "ok" : "failed";
      tg.relay_outcome = g % 2 ? "" : "ok";
      tg.updated_ms = at.finished_ms;
      at.targets.push_back(std::move(tg));
    }
    d.attempts.push_back(std::move(at));
  }
  for (int i = 1; i <= steps; ++i) {
    const int stage = i <= 3 ? 0 : i <= 6 ? 1 : i <= 8 ? 2 : i == steps ? 5 : i == steps - 1 ? 4 : 3;
    d.steps.push_back(step(i, stage, t.created_ms + i * 5, stage == 3 ? d.attempts[i % 3].attempt_id : ""));
  }
  return d;
}

class Workspace {
 public:
  explicit Workspace(int k) : k_(k), kit_(desktopkit::For(false)), win_(clock_, kWidth, kHeight) {
    v_.language = "zh-CN";
  }

  // Loads `n` traces and selects the newest with a detail of `steps` steps.
  void Load(int n, int steps) {
    const int64_t now = runtime::ToUnixMs(clock_.Now());
    applyAuditList(v_, {v_.auditTrail.readRevision, auditQueryKey(v_), false}, traces(n, now));
    auditTrailState& s = v_.auditTrail;
    s.selectedID = s.traces.front().trace_id;
    s.detail = std::make_shared<AuditTraceDetail>(detail(s.traces.front(), steps));
    s.detailLoadedID = s.selectedID;
    s.detailHistoryAvailable = true;
    s.detailLoading = false;
    s.detailFailed = false;
  }
  void Frame() {
    win_.Frame([&](ui::Ui& ui) {
      kit_.ScaledUiRoot(
          ui,
          [&] {
            auditWorkspaceDescription a = auditWorkspace(v_, kit_, ui);
            desktopkit::SplitView(kit_, ui, a.props, a.content);
            if (a.overlay) a.overlay();
          },
          1);
    });
    clock_.Advance(std::chrono::milliseconds(16));
  }
  void Settle() {
    for (int i = 0; i < 20; ++i) Frame();
  }
  benchstat::Latency Whole(const std::string& name, int items, double medianGoal, double p99Goal) {
    Settle();
    auto l = benchstat::Measure(200 / k_, [&] {
      win_.Invalidate();
      Frame();
    });
    benchstat::PrintLatency(name, items, l);
    printGoal(name, l, medianGoal, p99Goal);
    return l;
  }
  // Wheel steps over the element keyed `key`, back and forth.
  benchstat::Latency Steps(const std::string& key, int reps) {
    const ui::Element* e = win_.ui().Find(key);
    if (e == nullptr) {
      std::fprintf(stderr, "audit_view_bench: no element %s in the frame\n", key.c_str());
      return {};
    }
    const auto [x, y] = inView(*e);
    int flip = 0;
    return benchstat::Measure(reps, [&] {
      win_.Wheel(x, y, (flip++ % 2) ? 40 : -40);
      Frame();
    });
  }
  // Scrolls the element keyed `key` down by about `px`.
  void ScrollDown(const std::string& key, float px) {
    const ui::Element* e = win_.ui().Find(key);
    if (e == nullptr) return;
    const auto [x, y] = inView(*e);
    for (float done = 0; done < px; done += 2000) {
      win_.Wheel(x, y, 2000);
      Frame();
    }
    Settle();
  }
  bool Shows(const std::string& key) { return win_.ui().Find(key) != nullptr; }
  // The middle of the part of `e` inside the window (a long text's panel
  // reaches far below it).
  static std::pair<float, float> inView(const ui::Element& e) {
    const float top = std::max(e.rect.y, 0.f), bottom = std::min(e.rect.y + e.rect.h, static_cast<float>(kHeight));
    const float left = std::max(e.rect.x, 0.f), right = std::min(e.rect.x + e.rect.w, static_cast<float>(kWidth));
    return {(left + right) / 2, (top + bottom) / 2};
  }
  viewState& v() { return v_; }

 private:
  int k_;
  runtime::FakeClock clock_;
  desktopkit::Kit kit_;
  ui::HeadlessWindow win_;
  viewState v_;
};

struct ListFigures {
  benchstat::Latency frame, top, deep;
};

ListFigures listFigures(int n, int k) {
  Workspace w(k);
  w.Load(n, 60);
  ListFigures f;
  const std::string suffix = "_" + std::to_string(n);
  f.frame = w.Whole("audit_frame" + suffix, n, 8, 16);
  if (!w.Shows("detail-" + w.v().auditTrail.selectedID) || !w.Shows("stage-sync")) {
    std::fprintf(stderr, "audit_view_bench: the inspector does not show the selected trace\n");
  }
  f.top = w.Steps("list", 100 / k);
  benchstat::PrintLatency("audit_scroll_step" + suffix + "_top", n, f.top);
  printGoal("audit_scroll_step" + suffix + "_top", f.top, 2, 16);
  // Rows are about 60 px high: some 2,000 rows down.
  w.ScrollDown("list", 2000 * 60);
  if (w.Shows("row-" + w.v().auditTrail.traces.front().trace_id)) {
    std::fprintf(stderr, "audit_view_bench: the list did not scroll\n");
  }
  f.deep = w.Steps("list", 100 / k);
  benchstat::PrintLatency("audit_scroll_step" + suffix + "_deep", n, f.deep);
  printGoal("audit_scroll_step" + suffix + "_deep", f.deep, 2, 16);
  return f;
}

void jsonFigures(int k) {
  constexpr int kSteps = 2000;
  const std::string suffix = "_" + std::to_string(kSteps);
  Workspace w(k);
  w.Load(5000, kSteps);
  size_t sink = 0;
  auto encode = benchstat::Measure(20 / k + 1, [&] { sink += auditStructuredJSON(*w.v().auditTrail.detail).size(); });
  benchstat::PrintLatency("audit_json_encode" + suffix, kSteps, encode);
  benchstat::PrintValue("audit_json_bytes" + suffix, kSteps, "bytes", static_cast<double>(sink / (20 / k + 1)), 0);
  w.v().auditTrail.showStructured = true;
  w.Whole("audit_json" + suffix, kSteps, 8, 16);
  if (!w.Shows("json-panel")) std::fprintf(stderr, "audit_view_bench: the JSON view does not show\n");
  auto steps = w.Steps("json-panel", 100 / k);
  benchstat::PrintLatency("audit_json_scroll" + suffix, kSteps, steps);
  printGoal("audit_json_scroll" + suffix, steps, 2, 16);
  w.ScrollDown("json-panel", 40'000);
  if (w.Shows("b-0")) std::fprintf(stderr, "audit_view_bench: the JSON view did not scroll\n");
  w.Whole("audit_json" + suffix + "_deep", kSteps, 8, 16);
}

}  // namespace

int main(int argc, char** argv) {
  int k = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      k = 10;
    } else {
      std::fprintf(stderr, "usage: audit_view_bench [--quick]\n");
      return 2;
    }
  }
  const ListFigures small = listFigures(5000, k);
  const ListFigures large = listFigures(50000, k);
  printRatio("audit_frame_50000_vs_5000", large.frame.median_ms / small.frame.median_ms, 1.2);
  printRatio("audit_scroll_step_50000_vs_5000", large.deep.median_ms / small.deep.median_ms, 1.2);
  jsonFigures(k);

  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, kWidth, kHeight);
  const desktopkit::Kit kit = desktopkit::For(false);
  auto floor = benchstat::Measure(200 / k, [&] {
    win.Invalidate();
    win.Frame([&](ui::Ui& ui) { kit.ScaledUiRoot(ui, [] {}, 1); });
  });
  benchstat::PrintLatency("audit_floor_fill", 0, floor);
  return 0;
}
