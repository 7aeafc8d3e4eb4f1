// audit_view_bench [--quick] [--no-service] [--kivod PATH]: the audit
// workspace drawn headless at 1280 x 800 with its sidebar, toolbar, list
// and inspector, one JSON object a line, each beside its goal:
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
// No service runs for those: the pages and the detail are made here and
// applied as their answers would be, so the figures are the UI thread's
// own. Then the whole main window (NewDesktop, its mirror, a headless
// window of the same size) on the audit page over a real kivod (the one of
// this tree unless --kivod) on a scratch profile whose audit store was
// filled with finished copy trails, removed on every way out:
//
//   audit_service_filter     a new time window or device -> the end of
//                            the first frame showing its first page, over
//                            10,000 traces (goal: median 50 ms)
//   audit_service_search     a search text (a piece of one trace id, so
//                            the service looks through every trace) -> its
//                            first page drawn (goal: median 50 ms)
//   audit_service_click_loaded, audit_service_click_cached
//                            a click on a row -> the frame whose inspector
//                            shows its trace, read from the service or from
//                            the detail cache (goals: median 50 / 16 ms)
//   audit_service_idle_wakeups
//                            frames the settled page draws in 5 s of
//                            real time (goal: 0 a second)
//   audit_service_export     100,000 traces exported as JSON lines through
//                            the window's export path (the save dialog
//                            answered at once; about 160 MB, which the
//                            service sends in parts of at most 64 MiB)
//                            beside the floor, the export route's parts
//                            read straight into a file over a bare
//                            socket, flushed the same way (goal: at least
//                            0.8 times the floor's speed)
//   audit_service_export_curl_floor_ms, audit_service_export_vs_curl
//                            the same parts read by `curl` into a file,
//                            and the window's export time over curl's
//                            (medians; goal: at most 1.3)
//
// --quick: a tenth of the frames, 1,000 and 3,500 traces; --no-service:
// the headless figures only.
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/desktopui/audit/audit.h"
#include "app/desktop/internal/desktopui/audit/audit_management.h"
#include "app/desktop/internal/desktopui/audit/audit_view.h"
#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/redraw_waiter.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/audit/bench_trails.h"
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
    applyAuditList(auditViewOf(v_), {v_.auditTrail.readRevision, auditQueryKey(auditViewOf(v_)), false},
                   traces(n, now));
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
            auditWorkspaceDescription a = auditWorkspace(auditViewOf(v_), kit_, ui);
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
  void Invalidate() { win_.Invalidate(); }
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
  // Wheel steps over the element keyed `key`, down and back up (down
  // first: at the top a step up would move nothing).
  benchstat::Latency Steps(const std::string& key, int reps) {
    const ui::Element* e = win_.ui().Find(key);
    if (e == nullptr) {
      std::fprintf(stderr, "audit_view_bench: no element %s in the frame\n", key.c_str());
      return {};
    }
    const auto [x, y] = inView(*e);
    int flip = 0;
    return benchstat::Measure(reps, [&] {
      win_.Wheel(x, y, (flip++ % 2) ? -40 : 40);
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


// --- over a real kivod ---

using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

double msSince(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

void printService(const std::string& name, int items, const std::vector<double>& ms, double goal) {
  const benchstat::Latency l = benchstat::Summarize(ms);
  std::printf(
      "{\"name\":\"%s\",\"items\":%d,\"runs\":%zu,\"median_ms\":%.3f,\"p99_ms\":%.3f,\"median_goal_ms\":%.1f,"
      "\"within_goal\":%d}\n",
      name.c_str(), items, ms.size(), l.median_ms, l.p99_ms, goal, !ms.empty() && l.median_ms <= goal);
  std::fflush(stdout);
}


// A signal ends the run through the normal way out, so the scratch
// profile's guard still runs.
std::atomic<bool> gStop{false};
void onSignal(int) { gStop.store(true); }

// The export route's path for one part: the query, and after the first
// part the token of the next one.
std::string exportTarget(const std::string& query, const std::string& resume) {
  std::string target = "/v1/audit/export" + query;
  if (!resume.empty()) {
    target += query.empty() ? "?continue=" : "&continue=";
    for (unsigned char c : resume) {
      target += std::isalnum(c) || c == '.' || c == '_' || c == '-' ? std::string(1, static_cast<char>(c))
                                                                     : fmt::format("%{:02X}", c);
    }
  }
  return target;
}

// The token of the next part in the last trailer of an export part (raw
// response bytes or curl's dumped headers); empty after the last part.
std::string nextExportPart(const std::string& tail) {
  constexpr std::string_view kNext = "Kivo-Audit-Export-Continue: ";
  const size_t at = tail.rfind(kNext);
  if (at == std::string::npos) return "";
  const size_t from = at + kNext.size();
  return tail.substr(from, tail.find('\r', from) - from);
}

// The export route's parts read by `curl` into `dest` (the body only, not
// flushed: curl as a user would run it), one curl a part, each following
// the token in the last part's trailer. False when a curl failed.
bool curlExport(const std::string& socket, const std::string& format, const std::string& query,
                const std::string& dest) {
  const std::string headers = dest + ".headers";
  std::error_code ec;
  fs::remove(dest, ec);
  std::string resume;
  bool ok = true;
  for (int part = 0; part < 1000 && ok; ++part) {
    const std::string cmd = fmt::format(
        "curl -sS --fail --unix-socket '{}' -X POST -H 'Content-Type: application/json' --data '{{\"format\":\"{}\"}}' "
        "-D '{}' 'http://kivo{}' >> '{}'",
        socket, format, headers, exportTarget(query, resume), dest);
    ok = std::system(cmd.c_str()) == 0;
    std::ifstream in(headers, std::ios::binary);
    const std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    resume = nextExportPart(dumped);
    if (resume.empty()) break;
  }
  fs::remove(headers, ec);
  return ok;
}

// The export route read over a bare socket into `dest` as it comes (its
// chunked framing included: nothing is parsed but the end of each part,
// where the token of the next part is), then flushed: the floor of any
// client of the route. The bytes written, or -1.
int64_t rawExport(const std::string& socket, const std::string& format, const std::string& query,
                  const std::string& dest) {
  const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  const std::string body = fmt::format(R"({{"format":"{}"}})", format);
  std::vector<char> buf(1 << 16);
  std::string resume;
  int64_t total = 0;
  for (int part = 0; part < 1000 && total >= 0; ++part) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      total = -1;
      break;
    }
    const std::string target = exportTarget(query, resume);
    const std::string req = fmt::format(
        "POST {} HTTP/1.1\r\nHost: kivo\r\nContent-Type: application/json\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n{}",
        target, body.size(), body);
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      ::close(fd);
      total = -1;
      break;
    }
    std::string tail;  // the last bytes of the part, where its trailer is
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (::write(out, buf.data(), static_cast<size_t>(n)) != n) {
        total = -1;
        break;
      }
      total += n;
      tail.append(buf.data(), static_cast<size_t>(n));
      if (tail.size() > 8192) tail.erase(0, tail.size() - 4096);
    }
    ::close(fd);
    resume = nextExportPart(tail);
    if (resume.empty()) break;
  }
  if (::fsync(out) != 0) total = -1;
  ::close(out);
  return total;
}

size_t lineCount(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) n += line.empty() ? 0 : 1;
  return n;
}

// The main window on the audit page over the service on `socket`.
class ServiceWindow {
 public:
  explicit ServiceWindow(const std::string& socket)
      : client_(socket), win_(runtime::SystemClock(), kWidth, kHeight), redraw_(std::make_shared<RedrawWaiter>()) {
    desk_ = NewDesktop(runtime::Context::Background(), &client_, runtime::SystemClock());
    installMainWindow(*desk_);
    viewState& v = desk_->d();
    v.language = "zh-CN";
    v.page = "audit";
    enterAuditWorkspace(auditViewOf(v));
  }
  ~ServiceWindow() { desk_->Close(); }

  viewState& v() { return desk_->d(); }
  ui::HeadlessWindow& win() { return win_; }
  api::Client& client() { return client_; }
  void Frame() {
    win_.Frame([&](ui::Ui& u) { desk_->View(u, redraw_); });
  }
  // Frames as a host draws them (when asked, or when the window's own next
  // frame is due) until `pred` holds after one; false after `limit`.
  bool Until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = Steady::now() + limit;
    while (Steady::now() < end && !gStop.load()) {
      Frame();
      if (pred()) return true;
      redraw_->WaitFor(nextWait(std::chrono::milliseconds(5)));
    }
    return false;
  }
  // The list loaded for the current filters, the selected trace's
  // inspector shown, nothing in flight.
  bool Settled() {
    const auditTrailState& s = v().auditTrail;
    return s.loaded && !s.loading && !s.detailLoading && s.lastQueryKey == auditQueryKey(auditViewOf(v())) &&
           (s.selectedID.empty() || win_.ui().Find("detail-" + s.selectedID) != nullptr);
  }
  // Frames drawn in `d` of real time by a host loop: each redraw asked and
  // each frame the window plans for itself.
  int FramesIn(std::chrono::milliseconds d) {
    int frames = 0;
    const auto end = Steady::now() + d;
    while (Steady::now() < end && !gStop.load()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Steady::now());
      const auto wait = nextWait(left);
      const bool asked = redraw_->WaitFor(wait);
      if (asked || wait < left) {
        if (Steady::now() >= end) break;
        Frame();
        ++frames;
      }
    }
    return frames;
  }

 private:
  // Until the window's next planned frame, at most `most`.
  std::chrono::microseconds nextWait(std::chrono::microseconds most) {
    if (auto at = win_.ui().NextFrameAt()) {
      const double ms = std::max(0.0, *at - win_.NowMs());
      return std::min(most, std::chrono::microseconds(static_cast<int64_t>(ms * 1000)));
    }
    return most;
  }

  api::Client client_;
  ui::HeadlessWindow win_;
  std::shared_ptr<RedrawWaiter> redraw_;
  std::unique_ptr<Desktop> desk_;
};

// A change of the filters -> the end of the first frame showing the first
// page of the new query (its first row, or the empty list).
double timeQuery(ServiceWindow& w, const std::function<void(auditTrailState&)>& change) {
  change(w.v().auditTrail);
  const std::string key = auditQueryKey(auditViewOf(w.v()));
  const auto t0 = Steady::now();
  const bool shown = w.Until([&] {
    const auditTrailState& s = w.v().auditTrail;
    if (s.loading || !s.loaded || s.lastQueryKey != key) return false;
    return s.traces.empty() ? w.win().ui().Find("empty") != nullptr
                            : w.win().ui().Find("row-" + s.traces.front().trace_id) != nullptr;
  });
  const double ms = msSince(t0);
  w.Until([&] { return w.Settled(); });
  return shown ? ms : -1;
}

// A click on the row of `id` -> the end of the frame whose inspector shows it.
double timeClick(ServiceWindow& w, const std::string& id) {
  const ui::Element* row = w.win().ui().Find("row-" + id);
  if (row == nullptr) return -1;
  w.win().Click(row->rect.x + row->rect.w / 2, row->rect.y + row->rect.h / 2);
  const auto t0 = Steady::now();
  const bool shown = w.Until([&] {
    const auditTrailState& s = w.v().auditTrail;
    return s.selectedID == id && s.detail && s.detail->trace.trace_id == id && !s.detailLoading &&
           w.win().ui().Find("detail-" + id) != nullptr;
  });
  const double ms = msSince(t0);
  w.Until([&] { return w.Settled(); });
  return shown ? ms : -1;
}

void collect(std::vector<double>& into, double ms, const char* what) {
  if (ms >= 0) into.push_back(ms);
  else std::fprintf(stderr, "audit_view_bench: %s did not show\n", what);
}

// Filter, search, clicks and the idle page over `traces` traces.
bool serviceListFigures(const std::string& socket, int traces, int k) {
  ServiceWindow w(socket);
  if (!w.Until([&] { return w.Settled() && !w.v().auditTrail.traces.empty(); })) {
    std::fprintf(stderr, "audit_view_bench: the audit page never showed its traces\n");
    return false;
  }
  const int runs = std::max(3, 30 / k);
  std::vector<double> filter, search;
  const char* ranges[] = {"24h", "30d", "all", "7d"};
  for (int i = 0; i < runs && !gStop.load(); ++i) {
    collect(filter, timeQuery(w, [&](auditTrailState& s) { s.timeRange = ranges[i % 4]; }), "a time window");
    collect(filter, timeQuery(w, [&](auditTrailState& s) { s.targetFilter = i % 2 ? "" : "dev1"; }), "a device");
  }
  printService("audit_service_filter", traces, filter, 50);
  // Pieces of trace ids far down the trail: each matches a few traces, so
  // the service looks at them all.
  std::vector<std::string> pieces;
  {
    const auto& ts = w.v().auditTrail.traces;
    for (size_t i = 0; i < ts.size() && pieces.size() < 8; i += 5) pieces.push_back(ts[i].trace_id.substr(6, 8));
  }
  for (int i = 0; i < runs && !gStop.load() && !pieces.empty(); ++i) {
    collect(search, timeQuery(w, [&](auditTrailState& s) { s.search = pieces[static_cast<size_t>(i) % pieces.size()]; }),
            "a search");
    collect(search, timeQuery(w, [&](auditTrailState& s) { s.search.clear(); }), "the cleared search");
  }
  printService("audit_service_search", traces, search, 50);

  // Rows of the first page in view, each read once from the service, then
  // again from the cache (a new first page empties the cache, so this stays
  // on one page).
  std::vector<double> loaded, cached;
  std::vector<std::string> ids;
  for (const auto& t : w.v().auditTrail.traces) {
    if (t.trace_id != w.v().auditTrail.selectedID && w.win().ui().Find("row-" + t.trace_id)) ids.push_back(t.trace_id);
  }
  ids.resize(std::min<size_t>(ids.size(), 8));
  for (const std::string& id : ids) collect(loaded, timeClick(w, id), "a clicked row's trace");
  for (int r = 0; r < std::max(1, 4 / k); ++r) {
    for (const std::string& id : ids) collect(cached, timeClick(w, id), "a cached trace");
  }
  printService("audit_service_click_loaded", traces, loaded, 50);
  printService("audit_service_click_cached", traces, cached, 16);

  w.Until([&] { return w.Settled(); });
  w.Until([] { return false; }, std::chrono::milliseconds(500));
  const int frames = w.FramesIn(std::chrono::seconds(5));
  std::printf(
      "{\"name\":\"audit_service_idle_wakeups\",\"seconds\":5,\"frames\":%d,\"per_second\":%.2f,\"goal_per_second\":0,"
      "\"within_goal\":%d}\n",
      frames, frames / 5.0, frames == 0);
  std::fflush(stdout);
  return true;
}

// The export through the window beside the route read into a file.
bool exportFigures(const std::string& socket, const std::string& dir, int traces, int k) {
  ServiceWindow w(socket);
  if (!w.Until([&] { return w.Settled() && !w.v().auditTrail.traces.empty(); })) {
    std::fprintf(stderr, "audit_view_bench: the audit page never showed its traces\n");
    return false;
  }
  const std::string format = "jsonl";
  const std::string viaWindow = dir + "/window." + format, viaRoute = dir + "/route." + format;
  // The session's hook with the save dialog answered at once; its failure
  // is kept for the message below.
  auto failure = std::make_shared<std::string>();
  auto failureMu = std::make_shared<std::mutex>();
  auditExportHook hook = newAuditExportHook(
      &w.client(),
      [viaWindow](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
        return viaWindow;
      },
      "export", runtime::SystemClock());
  setAuditExporter(w.v().auditTrail, [hook, failure, failureMu](const runtime::Context& ctx, const std::string& asked,
                                                                const api::AuditListQuery& q) {
    auto got = hook(ctx, asked, q);
    std::lock_guard l(*failureMu);
    *failure = got ? "" : got.error().Text();
    return got;
  });
  std::vector<double> window, route, curl;
  const std::string viaCurl = dir + "/curl." + format;
  size_t lines = 0, curlLines = 0;
  int64_t bytes = 0, windowBytes = 0;
  for (int r = 0; r < std::max(1, 3 / k) && !gStop.load(); ++r) {
    openAuditExport(auditViewOf(w.v()), "all");
    w.v().auditTrail.management.format = format;
    const api::AuditListQuery q = auditExportQuery(auditViewOf(w.v()), runtime::SystemClock().NowMs());
    const auto t0 = Steady::now();
    exportAudit(auditViewOf(w.v()));
    if (!w.Until([&] { return w.v().audit.management.exportSince == runtime::TimePoint{}; }, std::chrono::minutes(5))) {
      std::fprintf(stderr, "audit_view_bench: the export did not end\n");
      return false;
    }
    window.push_back(msSince(t0));
    {
      std::lock_guard l(*failureMu);
      if (!failure->empty()) {
        std::fprintf(stderr, "audit_view_bench: the window's export failed: %s\n", failure->c_str());
        return false;
      }
    }
    lines = lineCount(viaWindow);
    std::error_code sizeError;
    windowBytes = static_cast<int64_t>(fs::file_size(viaWindow, sizeError));
    // The same query as the window's (its time window's lower bound).
    const std::string query = q.since_ms > 0 ? fmt::format("?since_ms={}", q.since_ms) : "";
    const auto t1 = Steady::now();
    bytes = rawExport(socket, format, query, viaRoute);
    if (bytes < 0) {
      std::fprintf(stderr, "audit_view_bench: the export route could not be read\n");
      return false;
    }
    route.push_back(msSince(t1));
    const auto t2 = Steady::now();
    if (!curlExport(socket, format, query, viaCurl)) {
      std::fprintf(stderr, "audit_view_bench: curl could not read the export route\n");
      return false;
    }
    curl.push_back(msSince(t2));
    curlLines = lineCount(viaCurl);
  }
  const double wMs = benchstat::Summarize(window).median_ms, rMs = benchstat::Summarize(route).median_ms;
  const double ratio = wMs > 0 ? rMs / wMs : 0;
  std::printf(
      "{\"name\":\"audit_service_export\",\"items\":%d,\"format\":\"%s\",\"lines\":%zu,\"window_bytes\":%lld,"
      "\"window_ms\":%.1f,\"route_floor_ms\":%.1f,\"route_bytes\":%lld,\"speed_vs_floor\":%.2f,\"goal\":0.8,"
      "\"within_goal\":%d}\n",
      traces, format.c_str(), lines, static_cast<long long>(windowBytes), wMs, rMs, static_cast<long long>(bytes), ratio,
      ratio >= 0.8 && lines >= static_cast<size_t>(traces));
  std::fflush(stdout);
  // Beside curl reading the same parts (goal: the window's export at most
  // 1.3 times as long); the same lines or no figure.
  if (curlLines != lines) {
    std::fprintf(stderr, "audit_view_bench: curl read %zu lines, the window wrote %zu\n", curlLines, lines);
    return false;
  }
  const benchstat::Latency curlMs = benchstat::Summarize(curl);
  benchstat::PrintLatency("audit_service_export_curl_floor_ms", static_cast<int64_t>(curlLines), curlMs);
  benchstat::PrintValue("audit_service_export_vs_curl", static_cast<int64_t>(lines), "ratio",
                        curlMs.median_ms > 0 ? wMs / curlMs.median_ms : 0, 2);
  std::error_code ec;
  fs::remove(viaWindow, ec);
  fs::remove(viaRoute, ec);
  fs::remove(viaCurl, ec);
  return true;
}

// Adds `n` finished trails to the profile's audit store (the service not
// running) and prints the fill rate.
bool fill(const std::string& profile, int64_t n) {
  auto f = kivo::audit::bench::FillFinishedTrails(profile, n);
  if (!f) {
    std::fprintf(stderr, "audit_view_bench: filling the audit trail: %s\n", f.error().Text().c_str());
    return false;
  }
  if (f->dropped != 0) std::fprintf(stderr, "audit_view_bench: %lld audit records dropped\n", (long long)f->dropped);
  benchstat::PrintRate("audit_service_fill", n, static_cast<double>(n) / std::max(f->seconds, 1e-9));
  return true;
}

int serviceRun(const std::string& kivod, int k) {
  std::string scratch;
  std::unique_ptr<lifecycle::Process> process;
  // Every way out stops the service and removes the scratch profile.
  struct Guard {
    std::unique_ptr<lifecycle::Process>& process;
    std::string& dir;
    ~Guard() {
      if (process) (void)process->Stop();
      process.reset();
      if (!dir.empty()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    }
  } guard{process, scratch};
  char tmpl[] = "/tmp/audit_view_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  scratch = tmpl;
  const std::string profile = scratch + "/p";
  fs::create_directories(profile);
  ::chmod(profile.c_str(), 0700);
  const std::string socket = profile + "/kivo.sock";
  auto start = [&]() -> bool {
    auto p = lifecycle::AcquireService(runtime::Context::Background(), profile, socket, kivod);
    if (!p || !*p) {
      std::fprintf(stderr, "audit_view_bench: kivod: %s\n", p ? "not owned" : p.error().Text().c_str());
      return false;
    }
    process = std::move(*p);
    return true;
  };
  auto stop = [&]() -> bool {
    const bool ok = process && process->Stop().has_value();
    process.reset();
    return ok;
  };
  // The service makes its profile first; the trail is added while it is
  // stopped, as a long-running service would have left it.
  const int listed = 10'000 / k, exported = 100'000 / k;
  if (!start() || !stop() || !fill(profile, listed) || !start()) return 1;
  if (!serviceListFigures(socket, listed, k) || gStop.load()) return 1;
  if (!stop() || !fill(profile, exported - listed) || !start()) return 1;
  if (!exportFigures(socket, scratch, exported, k)) return 1;
  return stop() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int k = 1;
  bool service = true;
#ifdef KIVOD_PATH
  std::string kivod = KIVOD_PATH;
#else
  std::string kivod = "kivod";
#endif
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      k = 10;
    } else if (std::strcmp(argv[i], "--no-service") == 0) {
      service = false;
    } else if (std::strcmp(argv[i], "--kivod") == 0 && i + 1 < argc) {
      kivod = argv[++i];
    } else {
      std::fprintf(stderr, "usage: audit_view_bench [--quick] [--no-service] [--kivod PATH]\n");
      return 2;
    }
  }
  ::signal(SIGINT, onSignal);
  ::signal(SIGTERM, onSignal);
  {
    // The process's first frames fill its font and glyph caches: warmed
    // here, not in whichever figure comes first.
    Workspace warm(k);
    warm.Load(5000, 60);
    warm.Settle();
    for (int i = 0; i < 100 / k; ++i) {
      warm.Invalidate();
      warm.Frame();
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
  return service ? serviceRun(kivod, k) : 0;
}
