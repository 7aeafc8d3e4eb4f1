// The analytics generation as the analytics service sees it: what arrives
// (batches, identity, allow-listed properties, exception events from
// reports and from earlier processes' crash files), the once-a-day events,
// the bounds (batches of 64, one waiting batch, no retries), and that
// nothing is sent while analytics is off or has no endpoint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "internal/base/base_testutil_test.h"
#include <nlohmann/json.hpp>

#include "internal/base/mutex.h"
#include "internal/fsutil/test_dir.h"
#include "internal/observability/crash_files.h"
#include "internal/observability/export.h"

namespace kivo::observability {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Answers `status`, or holds every request until released.
class Collector final : public RoundTripper {
 public:
  // The request is recorded and announced before any waiting, so a test can see an upload that is
  // still in flight. While held, the loop wakes at least every 20 ms to look at ctx, because
  // nothing signals cv when the context ends.
  Result<HttpResponse> RoundTrip(const runtime::Context& ctx, const HttpRequest& req) override {
    base::MutexLock l(mu);
    seen.push_back(req);
    cv.SignalAll();
    while (hold && !ctx.Done()) cv.WaitFor(mu, std::chrono::milliseconds(20));
    // Also reached when nothing was held: a request whose context has ended stays in the record
    // but gets an error instead of the status.
    if (ctx.Done()) return Fail(Error::Coded("timeout", "ended"));
    return HttpResponse{status, ""};
  }
  // Holding applies to requests already waiting as well as to later ones; the signal lets a
  // waiting request notice its release without sitting out its 20 ms slice.
  void Hold(bool on) {
    base::MutexLock l(mu);
    hold = on;
    cv.SignalAll();
  }
  // Counts requests, not events, and includes those answered with an error status or ended by
  // their context.
  size_t count() {
    base::MutexLock l(mu);
    return seen.size();
  }
  // n is the total since the collector was made, not a number of further requests. After 10 s of
  // real time it returns without failing the test, so a caller that depends on the arrival has to
  // check count() or a later effect.
  void WaitCount(size_t n) {
    base::MutexLock l(mu);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (seen.size() < n && std::chrono::steady_clock::now() < until) cv.WaitFor(mu, 20ms);
  }
  // Every event that arrived, in order.
  std::vector<nlohmann::json> Events() {
    // Parsing happens under the lock and the result is a copy, so a caller can go through it while
    // further requests arrive.
    base::MutexLock l(mu);
    std::vector<nlohmann::json> out;
    for (const auto& r : seen) {
      auto j = nlohmann::json::parse(r.body);
      for (auto& e : j["batch"]) out.push_back(e);
    }
    return out;
  }
  std::vector<nlohmann::json> Named(std::string_view name) {
    std::vector<nlohmann::json> out;
    // Takes no lock here, since Events() locks mu itself and hands back its own copy.
    for (auto& e : Events()) {
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }
  base::Mutex mu;
  base::CondVar cv;
  bool hold GUARDED_BY(mu) = false;
  int status GUARDED_BY(mu) = 200;
  // Entries are only ever appended, which is what makes count() a running total that WaitCount can
  // wait on.
  std::vector<HttpRequest> seen GUARDED_BY(mu);
};

// Polls every 2 ms of real time, independent of the fake clock, for up to 10 s. The predicate runs
// once more for the final check, so it must give the same answer when asked again and must not
// change what it measures.
template <typename F>
void Eventually(F pred) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(pred());
}

// A controller wired to a fake clock, a private directory and the collector. The clock and the
// directory are declared before the controller, so they are destroyed after it; the controller
// holds a plain pointer to the clock and needs it that long. The start is noon UTC: ticks of 5 s
// stay within the day, and 24 h leads to noon of the next one.
struct Fixture {
  fsutil::testing::TestDir dir;
  runtime::FakeClock clock{runtime::TimePoint(std::chrono::hours(24 * 20000) + 12h)};
  std::shared_ptr<Collector> collector = std::make_shared<Collector>();
  std::shared_ptr<Controller> c;

  explicit Fixture(std::string endpoint = "https://analytics.example/i/v0/e", bool analytics = true,
                   std::string key = "kva_project") {
    Options o;
    o.clock = &clock;
    o.dir = dir.path();
    o.config.logging.level = "info";
    // The values are positional. Log export is off, and the fifth entry carries the analytics
    // switch that the tests vary.
    o.config.telemetry = {true, std::move(endpoint), {false, "warn"}, {}, {analytics}, {}};
    o.local = nullptr;
    ExportOptions e;
    e.clock = &clock;
    e.version = "2.4.0";
    e.dir = dir.path();
    // The key from the token function has to begin with this prefix: "kva_project" is accepted,
    // while "xyz_project" leaves analytics unconfigured.
    e.analytics_key_prefix = "kva_";
    e.token = [key](const runtime::Context&) -> Result<std::string> { return key; };
    // Hands out the same collector at every call, so all requests of one test end up in a single
    // record.
    e.client = [cl = collector] { return cl; };
    o.analytics = AnalyticsGenerations(std::move(e));
    c = Controller::New(std::move(o));
  }
  ~Fixture() { Close(); }
  // With analytics running, closing sends what is still queued, so most tests look at the
  // collector only afterwards. A test that closes by hand gets a second call from the destructor,
  // which the controller has to accept.
  void Close() {
    if (c) c->Close(runtime::Context::Background());
  }
  // Gives the identity file's exact text, or an empty string when the file does not exist.
  std::string Identity() {
    std::ifstream in(dir.path() + "/analytics-id");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Leaves the product unset: the controller adds the one it was enabled with.
  UsageEvent Ev(std::string name, std::string result = "", std::string code = "") {
    UsageEvent e;
    e.name = std::move(name);
    e.result = std::move(result);
    e.code = std::move(code);
    return e;
  }
  // Counts events that were accepted and are neither delivered nor dropped yet. Those inside a
  // running upload still count: with 64 held in the collector, 64 waiting and 10 queued it gives
  // 138.
  uint64_t Pending() { return c->Telemetry().analytics.pending; }
};

// Tells the two ways of not sending apart: switched off is "disabled" with no error code, switched
// on but lacking an endpoint or a usable key is "degraded" with "not_configured". In both, callers
// notice nothing: events are swallowed and RecordException still reports success.
TEST(AnalyticsGenerationTest, NothingIsSentWhenOffOrWithoutEndpoint) {
  struct Case {
    const char* what;
    std::string endpoint;
    bool analytics;
    std::string key;
    std::string state;
    std::optional<std::string> code;
  } cases[] = {
      {"no endpoint", "", true, "kva_project", "degraded", "not_configured"},
      {"analytics off", "https://analytics.example/i", false, "kva_project", "disabled", std::nullopt},
      {"key of another service", "https://analytics.example/i", true, "xyz_project", "degraded", "not_configured"},
      {"key with a space", "https://analytics.example/i", true, "kva_pro ject", "degraded", "not_configured"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Fixture f(tc.endpoint, tc.analytics, tc.key);
    f.c->StartProduct("cli");
    f.c->ProductEvent(f.Ev("history_applied", "succeeded"));
    f.c->ProductEvent(f.Ev("history_applied", "bogus"));
    ExceptionReport r;
    r.type = "runtime.Panic";
    EXPECT_TRUE(f.c->RecordException(r).has_value());
    auto st = f.c->Telemetry().analytics.signal;
    EXPECT_EQ(st.state, tc.state);
    EXPECT_EQ(st.last_error_code, tc.code);
    // Closed before counting, because a close is also a moment at which queued events would be
    // sent.
    f.Close();
    EXPECT_EQ(f.collector->count(), 0u);
    // The "bogus" result above is not counted as invalid, so events are not even checked here; nor
    // is an identity file created for a client that sends nothing.
    EXPECT_EQ(f.c->drops(SignalId::kAnalytics, DropReason::kInvalidRecord), 0u);
    EXPECT_FALSE(fs::exists(f.dir.path() + "/analytics-id"));
  }
}

// The signal stays "starting" until EnableProduct or StartProduct names a product. An event that
// comes earlier is not kept for later: even the close sends nothing.
TEST(AnalyticsGenerationTest, BeforeAnyProductNothingStarts) {
  Fixture f;
  EXPECT_EQ(f.c->Telemetry().analytics.signal.state, "starting");
  f.c->ProductEvent(f.Ev("history_applied", "succeeded"));
  f.Close();
  EXPECT_EQ(f.collector->count(), 0u);
  EXPECT_FALSE(fs::exists(f.dir.path() + "/analytics-id"));
}

TEST(AnalyticsGenerationTest, EventsArriveAsAllowListedBatches) {
  Fixture f;
  // Enabling alone sends no event. As the product is now settled, the StartProduct that follows
  // neither renames it to "cli" nor sends an "app_started".
  f.c->EnableProduct("desktop");
  f.c->StartProduct("cli");  // a later enabling call changes nothing
  EXPECT_EQ(f.c->Telemetry().analytics.signal.state, "active");
  // A failed result needs a reason code, and an unknown one is replaced by "internal" instead of
  // the event being refused.
  f.c->ProductEvent(f.Ev("history_applied", "failed", "not a code"));
  f.c->ProductEvent(f.Ev("history_applied", "exploded"));  // outside the allow-list
  // The day was marked once, by the first event that is not "app_started".
  Eventually([&] { return f.Pending() == 2; });
  f.c->Close(runtime::Context::Background());

  // Two events are far below a full batch and the clock never moved, so the close sends both in
  // one request.
  ASSERT_EQ(f.collector->count(), 1u);
  const auto req = f.collector->seen.front();
  // Only the scheme and host of the configured endpoint are used; its path gives way to the batch
  // path.
  EXPECT_EQ(req.url, "https://analytics.example/batch/");
  auto body = nlohmann::json::parse(req.body);
  EXPECT_EQ(body["api_key"], "kva_project");
  EXPECT_TRUE(f.collector->Named("app_started").empty());
  auto applied = f.collector->Named("history_applied");
  ASSERT_EQ(applied.size(), 1u);
  const auto& e = applied[0];
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // Compared as a complete set, so any additional top-level key in an event fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"distinct_id", "event", "properties", "timestamp", "uuid"}));
  EXPECT_EQ(e["distinct_id"], f.Identity());
  EXPECT_EQ(e["distinct_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(e["properties"]["product"], "desktop");
  EXPECT_EQ(e["properties"]["product_version"], "2.4.0");
  EXPECT_EQ(e["properties"]["result"], "failed");
  EXPECT_EQ(e["properties"]["code"], "internal");
  EXPECT_EQ(e["properties"]["$geoip_disable"], true);
  EXPECT_EQ(f.c->drops(SignalId::kAnalytics, DropReason::kInvalidRecord), 1u);
  EXPECT_EQ(f.collector->Named("daily_active").size(), 1u);
}

// "tablet" is not a known product and becomes "cli". That first call still settles the product, so
// the second call, though its name is valid, sends no further "app_started".
TEST(AnalyticsGenerationTest, StartProductSendsAppStartedOnceWithNormalisedProduct) {
  Fixture f;
  f.c->StartProduct("tablet");
  f.c->StartProduct("desktop");
  f.Close();
  auto started = f.collector->Named("app_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["properties"]["product"], "cli");
  // "app_started" alone does not mark the day.
  EXPECT_TRUE(f.collector->Named("daily_active").empty());
}

// 64 + 64 + 2 events and the day's "daily_active" make 131, whichever batch the daily one joins.
// Two full batches take 128, and the remaining 3 are too few to go without a tick.
TEST(AnalyticsGenerationTest, FullBatchesGoAtOnceAndTheRestOnTheTickOrAtClose) {
  Fixture f;
  f.c->EnableProduct("cli");
  // Each full batch goes without a tick (once the uploader has taken the
  // one before: a batch finding the slot taken fails, see below).
  for (size_t b = 1; b <= 2; b++) {
    for (int i = 0; i < 64; i++) f.c->ProductEvent(f.Ev("action_completed", "succeeded"));
    // Waiting for each batch to reach the collector frees the waiting slot before the next 64
    // events are queued.
    f.collector->WaitCount(b);
    EXPECT_EQ(f.collector->count(), b);
  }
  for (int i = 0; i < 2; i++) f.c->ProductEvent(f.Ev("action_completed", "succeeded"));
  f.clock.Advance(5s);  // the tick sends the partial batch
  f.collector->WaitCount(3);
  EXPECT_EQ(f.collector->count(), 3u);
  f.Close();
  size_t total = 0;
  for (const auto& r : f.collector->seen) {
    auto n = nlohmann::json::parse(r.body)["batch"].size();
    EXPECT_LE(n, kAnalyticsBatch);
    total += n;
  }
  EXPECT_EQ(total, 130u + 1u);  // and the day's "daily_active"
  EXPECT_EQ(f.Pending(), 0u);
}

TEST(AnalyticsGenerationTest, OneWaitingBatchNoRetriesAndFailuresCounted) {
  Fixture f;
  f.c->EnableProduct("cli");
  // Let the day's single "daily_active" go first so the counts below are
  // only of the events sent here.
  f.c->ProductEvent(f.Ev("action_completed", "succeeded"));
  Eventually([&] { return f.Pending() == 2; });
  f.clock.Advance(5s);
  f.collector->WaitCount(1);
  // The first upload has to be finished, not merely received, or its events would still count as
  // pending below.
  Eventually([&] { return f.Pending() == 0; });
  // From here 64 events are held in the upload. Of the next 3 * 64 + 10 = 202, the first 64 take
  // the waiting slot, 128 are dropped as two full batches, and 10 stay queued as a partial one.
  f.collector->Hold(true);
  for (int i = 0; i < 64; i++) f.c->ProductEvent(f.Ev("action_completed", "succeeded"));
  f.collector->WaitCount(2);  // this batch is held in the upload
  for (int i = 0; i < 64 * 3 + 10; i++) f.c->ProductEvent(f.Ev("action_completed", "succeeded"));
  // One batch waits; the next two found the slot taken and failed at once.
  EXPECT_EQ(f.c->drops(SignalId::kAnalytics, DropReason::kSinkFailed), 128u);
  EXPECT_EQ(f.Pending(), 64u + 64u + 10u);
  // Released before the close, since a held request ends only by release or by its context ending.
  // The four requests are the first small batch, the held one, the waiting one and the last 10
  // events.
  f.collector->Hold(false);
  f.Close();
  EXPECT_EQ(f.collector->count(), 4u);  // nothing was tried twice
  EXPECT_EQ(f.Pending(), 0u);
}

TEST(AnalyticsGenerationTest, FailedUploadIsCountedAndDegrades) {
  Fixture f;
  {
    // Set before the product is enabled, so the very first upload already gets the refusal.
    base::MutexLock l(f.collector->mu);
    f.collector->status = 429;
  }
  f.c->EnableProduct("cli");
  for (int i = 0; i < 64; i++) f.c->ProductEvent(f.Ev("action_completed", "succeeded"));
  f.collector->WaitCount(1);
  // The request is recorded before its answer is handled, so the drop count may lag behind
  // WaitCount. Exactly 64 are lost: the "daily_active" makes 65 events, and one of them is left
  // over from the batch.
  Eventually([&] { return f.c->drops(SignalId::kAnalytics, DropReason::kSinkFailed) == 64u; });
  auto st = f.c->Telemetry().analytics.signal;
  EXPECT_EQ(st.state, "degraded");
  EXPECT_EQ(st.last_error_code, "rate_limited");
}

// Ten events without a tick stay queued, so applying the new configuration finds them unsent. They
// are counted as discarded rather than flushed, and an event sent afterwards goes nowhere.
TEST(AnalyticsGenerationTest, SwitchingOffDiscardsWhatIsQueuedAndSendsNothing) {
  Fixture f;
  f.c->EnableProduct("cli");
  for (int i = 0; i < 10; i++) f.c->ProductEvent(f.Ev("action_completed", "succeeded"));
  Config off;
  off.logging.level = "info";
  off.telemetry = {true, "https://analytics.example/i/v0/e", {false, "warn"}, {}, {false}, {}};
  f.c->Apply(off);
  EXPECT_EQ(f.c->Telemetry().analytics.signal.state, "disabled");
  // At least 10, not exactly: the day's "daily_active" may or may not have reached the queue by
  // then.
  EXPECT_GE(f.c->drops(SignalId::kAnalytics, DropReason::kDisabledDiscard), 10u);
  f.c->ProductEvent(f.Ev("action_completed", "succeeded"));
  f.Close();
  EXPECT_EQ(f.collector->count(), 0u);
}

TEST(AnalyticsGenerationTest, DailyActiveOncePerDay) {
  Fixture f;
  f.c->EnableProduct("cli");
  // Ten calls on one day leave a single pending event, as the first marks the day and the others
  // find it marked.
  for (int i = 0; i < 10; i++) f.c->ProductEvent(f.Ev("daily_active"));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return f.Pending() == 1; }, 60s));
  f.clock.Advance(24h);  // also the upload tick
  // The daily event reaches the upload queue through the daily worker,
  // which may hand it over only after that tick: later ticks take it.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        if (f.Pending() == 0) return true;
        f.clock.Advance(5s);
        return false;
      },
      60s));
  EXPECT_EQ(f.collector->Named("daily_active").size(), 1u);
  // This event too is sent once a day, so the second call adds nothing. The first one also marks
  // the new day as active and brings a "daily_active" along, which makes two events in all.
  f.c->ProductEvent(f.Ev("remote_content_applied", "succeeded"));
  f.c->ProductEvent(f.Ev("remote_content_applied", "succeeded"));
  // Both once-a-day events of the new day reach the client's queue. A tick
  // that fired while the first day's batch was on its way may still send
  // one of them before the close: count what was sent with what waits
  // (sent first: an event sent between the two looks is missed, never
  // counted twice, so the count reaches 2 only once both were handed over).
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        // The 1 taken off is the first day's "daily_active", known from the check above to have
        // arrived.
        const size_t sent =
            f.collector->Named("daily_active").size() - 1 + f.collector->Named("remote_content_applied").size();
        return sent + f.Pending() == 2;
      },
      60s));
  f.Close();
  EXPECT_EQ(f.collector->Named("daily_active").size(), 2u);
  EXPECT_EQ(f.collector->Named("remote_content_applied").size(), 1u);
}

// A repeated report is answered with success but not sent; it shows only in the drop count, under
// the queue-full reason. After the close a report is answered with an error instead.
TEST(AnalyticsGenerationTest, ExceptionReportsAreSentOnceWithinTheCooldown) {
  Fixture f;
  f.c->EnableProduct("desktop");
  ExceptionReport r;
  r.type = "runtime.Panic";
  // Only the fixed part of the text is sent: the index and the length in "[7] with length 3" are
  // cut off.
  r.value = "runtime error: index out of range [7] with length 3";
  r.process_role = "gui";
  r.handled = true;
  // The path is cut to start at the "kivo/" directory, so the home directory before it does not
  // leave the machine.
  r.frames = {{"kivo::app::Run", "/home/u/src/kivo/app/run.cc", 12, 0, "", false, "cpp", "cpp"}};
  EXPECT_TRUE(f.c->RecordException(r).has_value());
  EXPECT_TRUE(f.c->RecordException(r).has_value());  // same fingerprint: refused
  EXPECT_EQ(f.c->drops(SignalId::kAnalytics, DropReason::kQueueFull), 1u);
  f.Close();
  EXPECT_EQ(f.c->RecordException(r).error().message(), "unavailable");
  auto ex = f.collector->Named("$exception");
  ASSERT_EQ(ex.size(), 1u);
  const auto& p = ex[0]["properties"];
  EXPECT_EQ(ex[0]["distinct_id"], f.Identity());
  EXPECT_EQ(p["product"], "desktop");
  EXPECT_EQ(p["process_role"], "gui");
  // The report carried no fingerprint, so these 24 characters were computed on the way out.
  EXPECT_EQ(p["$exception_fingerprint"].get<std::string>().size(), 24u);
  const auto& item = p["$exception_list"][0];
  EXPECT_EQ(item["type"], "runtime.Panic");
  EXPECT_EQ(item["value"], "runtime error: index out of range");
  EXPECT_EQ(item["mechanism"]["handled"], true);
  EXPECT_EQ(item["stacktrace"]["frames"][0]["filename"], "kivo/app/run.cc");
  EXPECT_EQ(item["stacktrace"]["frames"][0]["in_app"], true);
}

// The caught text survives because it is a known runtime error. The type is "runtime.Panic"
// whatever class was thrown, and the frames are taken at the time of the report, since
// std::runtime_error carries no stack.
TEST(AnalyticsGenerationTest, RecoverAndReportSendsThePanic) {
  Fixture f;
  f.c->EnableProduct("cli");
  try {
    throw std::runtime_error("runtime error: integer divide by zero");
  } catch (...) {
    f.c->RecoverAndReport("cli", "kivod", std::current_exception());
  }
  f.c->RecoverAndReport("cli", "kivod", nullptr);  // no value: nothing
  f.Close();
  auto ex = f.collector->Named("$exception");
  ASSERT_EQ(ex.size(), 1u);
  const auto& item = ex[0]["properties"]["$exception_list"][0];
  EXPECT_EQ(item["type"], "runtime.Panic");
  EXPECT_EQ(item["value"], "runtime error: integer divide by zero");
  EXPECT_EQ(ex[0]["properties"]["process_role"], "kivod");
  EXPECT_FALSE(item["stacktrace"]["frames"].empty());
}

TEST(AnalyticsGenerationTest, StartSendsEarlierProcessesCrashFiles) {
  Fixture f;
  ExceptionReport pending;
  pending.type = "runtime.Panic";
  pending.value = "runtime error: index out of range";
  pending.handled = true;
  pending.process_role = "gui";
  // Both crash files must be in place before EnableProduct, because the start of the generation is
  // what picks them up.
  ASSERT_TRUE(WritePendingException(f.dir.path(), pending, f.clock).has_value());
  // The crash text of a process that is gone (a pid no process has).
  const std::string text_file = f.dir.path() + "/logs/crash-kivod-2147483646-1.txt";
  {
    // std::ofstream creates no directories, so the logs directory has to exist by now.
    std::ofstream out(text_file);
    out << "SIGSEGV: segmentation violation\n\nthread 1 [running]:\nkivo::store::Open()\n\tkivo/store/open.cc:40\n";
  }
  f.c->EnableProduct("cli");
  // Exactly two: exception events do not mark the day, so no "daily_active" joins them.
  Eventually([&] { return f.Pending() == 2; });
  f.Close();
  auto ex = f.collector->Named("$exception");
  ASSERT_EQ(ex.size(), 2u);
  // A set, because the order in which the two files are read does not matter. The "gui" report
  // arrives as "desktop" although this process runs as "cli", and of the crash text only the
  // signal name before the colon is sent.
  std::set<std::string> got;
  for (const auto& e : ex) {
    const auto& p = e["properties"];
    got.insert(p["process_role"].get<std::string>() + "/" + p["product"].get<std::string>() + "/" +
               p["$exception_list"][0]["value"].get<std::string>());
  }
  EXPECT_EQ(got, (std::set<std::string>{"gui/desktop/runtime error: index out of range", "kivod/cli/SIGSEGV"}));
  EXPECT_EQ(CountCrashFiles(f.dir.path() + "/logs"), 0u);
}

// Known runtime errors keep their fixed part, reason codes pass as they are, and everything else,
// the thrown int included, becomes "redacted". A null pointer still yields a full report with an
// empty value.
TEST(PanicReportTest, CaughtValuesBecomeKnownTexts) {
  auto report = [](std::exception_ptr p) { return BuildPanicReport("desktop", "tray", p); };
  auto of = [](auto v) { return std::make_exception_ptr(v); };
  struct Case {
    const char* what;
    std::exception_ptr caught;
    std::string value;
  } cases[] = {
      {"known text", of(std::runtime_error("runtime error: index out of range [3] with length 2")),
       "runtime error: index out of range"},
      {"user text", of(std::runtime_error("cannot open /home/alice/secret.txt")), "redacted"},
      {"reason code as thrown text", of(std::string("timeout")), "timeout"},
      {"any other value: its type name", of(42), "redacted"},
      {"no value", nullptr, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto r = report(tc.caught);
    EXPECT_EQ(r.type, "runtime.Panic");
    EXPECT_EQ(r.value, tc.value);
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.product, "desktop");
    EXPECT_EQ(r.process_role, "tray");
    // Time and fingerprint are left open when the report is built.
    EXPECT_FALSE(r.timestamp.has_value());
    EXPECT_TRUE(r.fingerprint.empty());
  }
}

TEST(PanicReportTest, CapturedStackIsBoundedAndCleaned) {
  // Captures itself by reference so that it can recurse; 50 nested calls give the capture a deep
  // stack to cut down to kMaxFrames.
  std::function<std::vector<ExceptionFrame>(int)> deep = [&](int n) {
    return n == 0 ? CaptureManagedStack(0) : deep(n - 1);
  };
  auto frames = deep(50);
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(frames.size(), kMaxFrames);
  for (const auto& fr : frames) {
    EXPECT_EQ(fr.platform, kOwnLanguage);
    EXPECT_EQ(fr.lang, kOwnLanguage);
    EXPECT_FALSE(fr.function.empty());
    EXPECT_FALSE(fr.filename.starts_with("/")) << fr.filename;  // an absolute object path is cut
  }
}

}  // namespace
}  // namespace kivo::observability
