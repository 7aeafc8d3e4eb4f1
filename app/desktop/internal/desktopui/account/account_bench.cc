// account_bench [--kivod PATH]: the account and integration pages over the
// whole main window (NewDesktop, its real mirror, a real kivod on a scratch
// profile, the test cloud on loopback as KIVO_CLOUD_URL), drawn headless
// at 1280 x 800; one JSON object a line, each beside its goal and floor.
//
//   signin_to_shown          the test cloud's token answer -> the frame in
//                            which the page is signed in (goal 100 ms)
//   session_change_shown     another program's write of the session file
//                            -> the frame that shows it, the window only
//                            drawn when its mirror asks (goal 500 ms)
//   session_idle_wakeups     redraws the window asks for in 3 s on the
//                            cloud page while nothing changes (goal 0: the
//                            profile folder's watch wakes the window, no
//                            timer looks at the file)
//   cloud_frame_full         a whole frame of the cloud page with its
//                            quota meter near the quota (goal: median
//                            8 ms, p99 16 ms)
//   usage_asks_failing_6s    usage requests in 6 s to a cloud that fails
//                            (goal: 2, one in 3 s)
//   usage_asks_healthy_10s   usage requests in 10 s to a healthy cloud
//                            after a fetch (goal: 0, one in 30 s)
//   token_job                a rotation of the external API token through
//                            kivod until the page holds the new one, the
//                            last one's toast gone (goal: median 20 ms),
//                            beside token_rotate_direct_floor, the
//                            service's rotation asked directly
// Then the parts off the UI thread, alone:
//   sponsor_feed_parse_1mib  a 1 MiB sponsor feed parsed (goal 15 ms)
//   avatar_decoded_bytes     64 decoded 48 x 48 avatars (goal 1 MB)
//   avatar_huge_refused      a PNG declaring 20,000 x 20,000 refused, with
//                            the peak RSS it added (goal: refused, < 8 MB)
//   rules_check_16x1024      16 rules of 1,024-byte patterns checked by
//                            the classifier's constructor, none of them
//                            compiled before (goal 5 ms), and
//                            rules_check_16x1024_one_changed, a save's
//                            check: one rule new, fifteen as the last check
//                            had them
//
// Floors: a frame's fill of the same pixel buffer; the local API's GET
// /v1/service answered alone.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/account/cloud_settings.h"
#include "app/desktop/internal/desktopui/account/cloud_usage.h"
#include "app/desktop/internal/desktopui/bench_figures.h"
#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/redraw_waiter.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/external_api_settings.h"
#include "app/desktop/internal/desktopui/settings/settings_about.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/benchstat/stats.h"
#include "internal/cloudauth/session_file.h"
#include "internal/cloudauth/testcloud/fake_cloud.h"
#include "internal/plugins/builtinclassify/classifier.h"
#include "internal/relayclient/http.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo;
using namespace kivo::desktopui;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench::PrintGoal;

relayclient::Response Visit(const std::string& url) {
  relayclient::Request r;
  r.method = "GET";
  r.url = url;
  auto resp = relayclient::CurlTransport()->Exchange(runtime::Context::Background(), r, {});
  return resp ? *resp : relayclient::Response{-1};
}

std::string Chunk(const std::string& type, const std::string& data) {
  std::string out;
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xff));
  const std::string body = type + data;
  out += body;
  const uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((crc >> s) & 0xff));
  return out;
}

// A PNG header declaring `w` x `h` RGBA pixels with one tiny data chunk.
std::string HugePNG(uint32_t w, uint32_t h) {
  std::string ihdr;
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>((v >> s) & 0xff));
  }
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += Chunk("IHDR", ihdr);
  png += Chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  png += Chunk("IEND", "");
  return png;
}

long PeakRSSKB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void offThreadFigures() {
  // A 1 MiB feed: as many full entries as fit, the rest of the megabyte in
  // their notes (the parser keeps 64).
  std::string feed = "{\"items\":[";
  for (int i = 0; feed.size() < (1 << 20) - 4096; ++i) {
    if (i > 0) feed += ",";
    feed += fmt::format(
        R"({{"id":"s{0}","name":"Sponsor {0}","tier":"gold","url":"https://example.com/{0}","avatar":"https://example.com/a/{0}.png","note":"{1}"}})",
        i, std::string(900, 'n'));
  }
  feed += "]}";
  feed.resize(std::min<size_t>(feed.size(), 1 << 20));
  std::vector<Sponsor> parsed;
  auto parse = benchstat::Measure(50, [&] {
    auto got = parseSponsorsJSON(feed);
    if (got) parsed = std::move(*got);
  });
  benchstat::PrintLatency("sponsor_feed_parse_1mib", static_cast<int64_t>(parsed.size()), parse);
  PrintGoal("sponsor_feed_parse_1mib", parse.median_ms, 15);

  // 64 avatars, each a 256 x 256 PNG decoded to 48 x 48.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 256, 256);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.2, 0.5, 0.8);
  cairo_paint(cr);
  cairo_destroy(cr);
  const std::string png = bench::SurfacePng(s);
  cairo_surface_destroy(s);
  size_t decoded = 0;
  int ok = 0;
  std::vector<std::shared_ptr<ui::Bitmap>> kept;
  for (int i = 0; i < 64; ++i) {
    auto bm = decodeSponsorAvatar(runtime::Context::Background(), png);
    if (!bm || !*bm) continue;
    ++ok;
    decoded += static_cast<size_t>((*bm)->width()) * static_cast<size_t>((*bm)->height()) * 4;
    kept.push_back(*bm);
  }
  benchstat::PrintValue("avatar_decoded_bytes", ok, "MB", static_cast<double>(decoded) / 1e6, 3);
  PrintGoal("avatar_decoded_bytes", static_cast<double>(decoded) / 1e6, 1, "MB");

  const long before = PeakRSSKB();
  const std::string huge = HugePNG(20000, 20000);
  auto t0 = Steady::now();
  auto refused = decodeSponsorAvatar(runtime::Context::Background(), huge);
  const double took = Ms(Steady::now() - t0);
  const double addedMB = static_cast<double>(PeakRSSKB() - before) / 1024;
  benchstat::PrintValue("avatar_huge_refused", 1, "yes", refused ? 0 : 1, 0);
  benchstat::PrintValue("avatar_huge_refused_ms", 1, "ms", took, 3);
  benchstat::PrintValue("avatar_huge_refused_peak_rss_added", 1, "MB", addedMB, 2);
  PrintGoal("avatar_huge_refused_peak_rss_added", addedMB, 8, "MB");

  // Each round's patterns are its own: the classifier keeps the last set it
  // compiled, so a check of patterns seen before would compile nothing.
  auto pattern = [](int round, int i) {
    std::string p = fmt::format("^rule{}-{}-", i, round);
    while (p.size() < 1024) p += "(ab|cd)[0-9]{1,3}x";
    p.resize(1024);
    // A pattern cut inside a group would not compile: close it plainly.
    return p.substr(0, p.rfind('x') + 1);
  };
  std::vector<builtinclassify::Rule> rules(16);
  for (int i = 0; i < 16; ++i) rules[static_cast<size_t>(i)] = {pattern(0, i), fmt::format("tag-{}", i)};
  int round = 0;
  int accepted = 1;
  // `changed` rules take new patterns before each timed check.
  auto checks = [&](int changed) {
    std::vector<double> ms;
    for (int k = 0; k < 50; ++k) {
      ++round;
      for (int i = 0; i < changed; ++i) rules[static_cast<size_t>((round + i) % 16)].pattern = pattern(round, i);
      auto t0 = Steady::now();
      const bool ok = builtinclassify::Classifier::New(rules, {}, {}).has_value();
      ms.push_back(Ms(Steady::now() - t0));
      if (!ok) accepted = 0;
    }
    return benchstat::Summarize(std::move(ms));
  };
  const auto check = checks(16);
  benchstat::PrintLatency("rules_check_16x1024", 16, check);
  PrintGoal("rules_check_16x1024", check.median_ms, 5);
  // A save's check: one rule edited, the other fifteen as the last check had them.
  const auto save = checks(1);
  benchstat::PrintLatency("rules_check_16x1024_one_changed", 16, save);
  benchstat::PrintValue("rules_check_16x1024_accepted", 1, "yes", accepted, 0);
}

int serviceRun(const std::string& kivod) {
  char tmpl[] = "/tmp/account_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string scratch = tmpl;
  const std::string profile = scratch + "/p";
  fs::create_directories(profile);
  ::chmod(profile.c_str(), 0700);
  std::unique_ptr<lifecycle::Process> process;
  struct Guard {
    std::unique_ptr<lifecycle::Process>& process;
    std::string dir;
    ~Guard() {
      if (process) (void)process->Stop();
      process.reset();
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } guard{process, scratch};

  cloudauth::testcloud::FakeCloud cloud;
  ::setenv("KIVO_CLOUD_URL", cloud.Origin().c_str(), 1);
  std::mutex tokenMu;
  Steady::time_point tokenAnsweredAt{};
  std::atomic<bool> nearQuota{false};
  cloud.SetInject([&](const cloudauth::testcloud::Seen& s) -> std::optional<cloudauth::testcloud::Reply> {
    if (s.target.starts_with("/api/auth/token")) {
      std::lock_guard l(tokenMu);
      tokenAnsweredAt = Steady::now();
    }
    if (nearQuota.load() && s.target.starts_with("/api/relay/v2/usage")) {
      cloudauth::testcloud::Reply r;
      r.headers = {{"Content-Type", "application/json"}};
      r.body =
          R"({"tier":"pro","quota_bytes":10737418240,"used_bytes":9663676416,"remaining_bytes":1073741824,)"
          R"("period_start":"2026-12-01","period_end":"2027-01-01","subscribed_at":null,"max_transfer_bytes":104857600})";
      return r;
    }
    return std::nullopt;
  });

  const std::string socket = profile + "/kivo.sock";
  auto p = lifecycle::AcquireService(runtime::Context::Background(), profile, socket, kivod);
  if (!p || !*p) {
    std::fprintf(stderr, "account_bench: kivod: %s\n", p ? "not owned" : p.error().Text().c_str());
    return 1;
  }
  process = std::move(*p);
  api::Client floorClient(socket);
  auto floor = benchstat::Measure(30, [&] { (void)floorClient.Service(runtime::Context::Background()); });
  benchstat::PrintLatency("local_api_floor", 1, floor);

  api::Client client(socket);
  auto redraw = std::make_shared<RedrawWaiter>();
  ui::HeadlessWindow win(runtime::SystemClock(), 1280, 800);
  auto desk = NewDesktop(runtime::Context::Background(), &client, runtime::SystemClock());
  installMainWindow(*desk);
  viewState& v = desk->d();
  std::vector<std::thread> browsers;
  v.actionHost.openExternalURL = [&](const std::string& url) -> Status {
    browsers.emplace_back([url] {
      relayclient::Response to = Visit(url);
      if (to.status == 302) (void)Visit(to.headers.Get("Location"));
    });
    return Ok();
  };
  auto frame = [&] { win.Frame([&](ui::Ui& u) { desk->View(u, redraw); }); };
  // Draws while the mirror asks (or every 5 ms with `busy`), until `pred`;
  // with `asked`, the first frame too waits for the window's own ask.
  auto until = [&](const std::function<bool()>& pred, Steady::duration limit, bool busy, bool asked = false) {
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
      if (asked) {
        asked = false;
        while (Steady::now() < end && !redraw->WaitFor(5ms)) {
        }
        if (Steady::now() >= end) break;
      }
      frame();
      if (pred()) return true;
      if (busy) {
        redraw->WaitFor(5ms);
      } else {
        while (Steady::now() < end && !redraw->WaitFor(5ms)) {
        }
      }
    }
    return false;
  };
  auto finish = [&](int code) {
    desk->Close();
    for (auto& t : browsers) t.join();
    return code;
  };
  if (!until([&] { return desk->live().history.loaded && !desk->live().history.loading; }, 60s, true)) {
    std::fprintf(stderr, "account_bench: the mirror never loaded\n");
    return finish(1);
  }
  v.page = "settings";
  settingsSectionPicked(v, "cloud");
  until([] { return false; }, 300ms, true);

  // Sign-in through the page, the test cloud's authorize page followed.
  withAccountView(v, [&](const accountView& a) { startCloudLogin(a, true, pluginWorkingConfig(desk->live())); });
  if (!until([&] { return v.cloud.signedIn; }, 30s, true)) {
    std::fprintf(stderr, "account_bench: the sign-in never showed (%s)\n", v.cloud.err.c_str());
    return finish(1);
  }
  const auto shown = Steady::now();
  double signin;
  {
    std::lock_guard l(tokenMu);
    signin = Ms(shown - tokenAnsweredAt);
  }
  benchstat::PrintValue("signin_to_shown", 1, "ms", signin, 3);
  PrintGoal("signin_to_shown", signin, 100);
  until([&] { return !v.cloud.busy && !desk->live().busy && v.cloud.usageLoaded; }, 30s, true);

  // Idle: what the window asks for while nothing changes.
  until([] { return false; }, 500ms, false);
  const int before = redraw->Count();
  until([] { return false; }, 3s, false, true);
  const int wakeups = redraw->Count() - before;
  benchstat::PrintValue("session_idle_wakeups", 1, "frames", wakeups, 0);
  PrintGoal("session_idle_wakeups", wakeups, 0, "frames");

  // Another program asks for a new sign-in.
  auto loaded = cloudauth::LoadSession(profile);
  if (!loaded || !loaded->exists) return finish(1);
  cloudauth::Session s = loaded->session;
  s.state = std::string(cloudauth::kStateReauthRequired);
  const auto written = Steady::now();
  (void)cloudauth::SaveSession(profile, s);
  const bool seen = until([&] { return v.cloud.reauthRequired; }, 5s, false, true);
  const double change = seen ? Ms(Steady::now() - written) : 5000;
  benchstat::PrintValue("session_change_shown", 1, "ms", change, 3);
  PrintGoal("session_change_shown", change, 500);
  s.state = std::string(cloudauth::kStateActive);
  (void)cloudauth::SaveSession(profile, s);
  until([&] { return v.cloud.signedIn && !v.cloud.reauthRequired; }, 5s, true);

  // The meter near the quota, drawn whole.
  nearQuota = true;
  withAccountView(v, [&](const accountView& a) { refreshCloudUsage(a, pluginWorkingConfig(desk->live())); });
  until([&] { return v.cloud.usageLoaded && !v.cloud.usageLoading && v.cloud.usage.quota_bytes > 1000; }, 10s, true);
  frame();
  auto full = benchstat::Measure(200, [&] {
    win.Invalidate();
    frame();
  });
  benchstat::PrintLatency("cloud_frame_full", 1, full);
  PrintGoal("cloud_frame_full", full.median_ms, 8);
  PrintGoal("cloud_frame_full_p99", full.p99_ms, 16);
  bench::MeasureFrameFloor(1280, 800);

  // A failing cloud, then a healthy one, as the page asks them (the
  // near-quota answer would come before the refusal).
  nearQuota = false;
  cloud.With([](cloudauth::testcloud::State& st) { st.refuse["/api/relay/v2/usage"] = {500, "internal"}; });
  withAccountView(v, [&](const accountView& a) { refreshCloudUsage(a, pluginWorkingConfig(desk->live())); });
  int from = cloud.Count("/api/relay/v2/usage");
  until([] { return false; }, 6s, false);
  const int failing = cloud.Count("/api/relay/v2/usage") - from;
  benchstat::PrintValue("usage_asks_failing_6s", 1, "requests", failing, 0);
  PrintGoal("usage_asks_failing_6s", failing, 2, "requests");
  cloud.With([](cloudauth::testcloud::State& st) { st.refuse.clear(); });
  until([&] { return v.cloud.usageErr.empty() && v.cloud.usageLoaded && !v.cloud.usageLoading; }, 10s, false);
  from = cloud.Count("/api/relay/v2/usage");
  until([] { return false; }, 10s, false);
  const int healthy = cloud.Count("/api/relay/v2/usage") - from;
  benchstat::PrintValue("usage_asks_healthy_10s", 1, "requests", healthy, 0);
  PrintGoal("usage_asks_healthy_10s", healthy, 0, "requests");

  // Token jobs through the service.
  settingsSectionPicked(v, "external-api");
  ensureExternalAPIToken(v);
  until([&] { return !v.extAPI.tokenBusy && !v.extAPI.token.empty(); }, 10s, true);
  std::vector<double> jobs;
  for (int i = 0; i < 20; ++i) {
    const std::string was = v.extAPI.token;
    // A user's next rotation comes after the last one's toast has gone:
    // back to back, the toasts' enter and exit animations (blurred
    // layers, ~25 ms a frame here) would be timed instead of the job.
    if (v.toasts) {
      std::vector<std::string> ids;
      for (const auto& r : v.toasts->items()) ids.push_back(r.id);
      for (const std::string& id : ids) v.toasts->Dismiss(id);
    }
    until([] { return false; }, 400ms, false);
    const auto t0 = Steady::now();
    rotateExternalAPIToken(v);
    if (!until([&] { return !v.extAPI.tokenBusy && v.extAPI.token != was; }, 10s, true)) break;
    jobs.push_back(Ms(Steady::now() - t0));
  }
  std::sort(jobs.begin(), jobs.end());
  const double jobMedian = jobs.empty() ? 1e9 : jobs[jobs.size() / 2];
  // The service's own rotation, asked directly: what the page adds to it.
  auto direct = benchstat::Measure(
      20, [&] { (void)floorClient.RotateExternalAPIToken(runtime::Context::Background()); });
  benchstat::PrintLatency("token_rotate_direct_floor", 1, direct);
  benchstat::PrintValue("token_job", static_cast<int64_t>(jobs.size()), "median_ms", jobMedian, 3);
  benchstat::PrintValue("token_job_vs_floor", 1, "ratio", jobMedian / std::max(floor.median_ms, 1e-6), 1);
  PrintGoal("token_job", jobMedian, 20);
  return finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string kivod;
  {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("./account_bench");
    kivod = (fs::path(self).parent_path() / "kivod").string();
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--kivod" && i + 1 < argc) {
      kivod = argv[++i];
    } else {
      std::fprintf(stderr, "usage: account_bench [--kivod PATH]\n");
      return 2;
    }
  }
  offThreadFigures();
  return serviceRun(kivod);
}
