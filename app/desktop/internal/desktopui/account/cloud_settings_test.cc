// The cloud page against the test cloud on loopback: the test plays the
// browser (the window's link hook follows the authorize page back to the
// sign-in's callback), the real sign-in and session manager run.
#include "app/desktop/internal/desktopui/account/cloud_settings.h"
#include "app/desktop/internal/desktopui/account/cloud_usage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/desktop/internal/desktopui/account/account_testutil_test.h"
#include "app/desktop/internal/desktopui/account/cloud_session_watch.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "internal/cloudauth/login.h"
#include "internal/cloudauth/manager.h"
#include "internal/cloudauth/session_file.h"
#include "internal/cloudauth/testcloud/fake_cloud.h"
#include "internal/relayclient/http.h"

namespace kivo::desktopui {
namespace {

using testing::At;
using testing::TextsUnder;
using namespace std::chrono_literals;

constexpr std::string_view kConfig =
    "device_name = \"desk\"\n"
    "\n"
    "[desktop]\n"
    "language = \"zh-CN\"\n";

relayclient::Response Visit(const std::string& url) {
  relayclient::Request r;
  r.method = "GET";
  r.url = url;
  auto resp = relayclient::CurlTransport()->Exchange(runtime::Context::Background(), r, {});
  return resp ? *resp : relayclient::Response{-1};
}

// The page with a browser that follows the authorize page (or, with
// `follow` clear, only remembers the address and never comes back).
struct CloudPage : testing::AccountWindow {
  explicit CloudPage(std::string_view text = kConfig) : AccountWindow(text, "cloud") {
    v().cloud.loginFn = [origin = cloud.Origin()](const runtime::Context& ctx, const cloudauth::LoginOptions& o) {
      cloudauth::LoginOptions with = o;
      with.CloudURL = origin;
      return cloudauth::Login(ctx, with);
    };
    v().actionHost.openExternalURL = [this](const std::string& url) -> Status {
      std::lock_guard l(mu);
      opened.push_back(url);
      if (follow) {
        browsers.emplace_back([url] {
          relayclient::Response to = Visit(url);
          if (to.status == 302) (void)Visit(to.headers.Get("Location"));
        });
      }
      return Ok();
    };
    Frames();
  }
  ~CloudPage() {
    live().close();  // ends a waiting sign-in
    for (auto& t : browsers) t.join();
  }
  cloudAccountState& c() { return v().cloud; }
  std::string dir() { return std::filesystem::path(m.path).parent_path().string(); }
  std::string pill() { return TextsUnder(ui(), At(ui(), {"cloud-account", "cloud-pill"})); }
  // Frames, moving the mirror's clock past the follower's 400 ms.
  void Later() {
    m.win.clock.Advance(500ms);
    Frames();
  }
  void SignIn() {
    Click({"cloud-signin", "cloud-login-btn"});
    ASSERT_TRUE(FramesUntil([&] { return !c().busy; }));
    Frames();
  }

  cloudauth::testcloud::FakeCloud cloud;
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::thread> browsers;
  bool follow = true;
};

TEST(AccountCloudPage, SignInStoresTheSessionProvisionsTheRelayAndSignOutTurnsItOff) {
  CloudPage p;
  EXPECT_EQ(p.ui().Find("unavailable"), nullptr);
  EXPECT_EQ(p.pill(), "未登录\n");
  ASSERT_NE(At(p.ui(), {"cloud-account", "cloud-signin"}), nullptr);

  p.SignIn();
  EXPECT_EQ(p.c().err, "");
  EXPECT_TRUE(p.c().signedIn);
  EXPECT_EQ(p.pill(), "已登录\n");
  EXPECT_NE(TextsUnder(p.ui(), At(p.ui(), {"cloud-account", "cloud-user"})).find("ana@example.com"),
            std::string::npos);
  ASSERT_EQ(p.opened.size(), 1u);
  EXPECT_TRUE(p.opened[0].starts_with(p.cloud.Origin() + "/cli/authorize?")) << p.opened[0];
  // Stored for every program of the profile.
  auto stored = cloudauth::LoadSession(p.dir());
  ASSERT_TRUE(stored && stored->exists);
  EXPECT_EQ(stored->session.EffectiveState(), cloudauth::kStateActive);
  // The official relay is on: a credential was issued and the blank URL kept.
  ASSERT_TRUE(p.m.Done());
  p.Frames();
  EXPECT_NE(p.File().find("[sync.relay]\nenabled = true"), std::string::npos) << p.File();
  EXPECT_TRUE(stored->session.device_credential.has_value());
  // No token of the session reaches the dump.
  EXPECT_EQ(p.ui().Dump().find(stored->session.access_token), std::string::npos);

  p.Click({"cloud-user", "cloud-logout"});
  ASSERT_TRUE(p.FramesUntil([&] { return !p.c().busy; }));
  ASSERT_TRUE(p.m.Done());
  p.Frames();
  EXPECT_FALSE(p.c().signedIn);
  EXPECT_EQ(p.pill(), "未登录\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(p.dir()) / cloudauth::kSessionFileName));
  EXPECT_NE(p.File().find("[sync.relay]\nenabled = false"), std::string::npos) << p.File();
  EXPECT_EQ(At(p.ui(), {"cloud-account", "cloud-notice"}), nullptr) << "the cloud took the sign-out";
}

// A sign-out the cloud does not take still signs out here, and says the
// old sign-in may stay valid there.
TEST(AccountCloudPage, ASignOutTheCloudDidNotTakeIsSaid) {
  for (const std::string path : {"/api/auth/revoke", "/api/v1/device-credentials/relay"}) {
    SCOPED_TRACE(path);
    CloudPage p;
    p.SignIn();
    ASSERT_TRUE(p.c().signedIn) << p.c().err;
    ASSERT_TRUE(p.m.Done());
    p.Frames();
    p.cloud.With([&](cloudauth::testcloud::State& st) { st.refuse[path] = {503, "unavailable"}; });
    p.Click({"cloud-user", "cloud-logout"});
    ASSERT_TRUE(p.FramesUntil([&] { return !p.c().busy; }));
    p.Frames();
    EXPECT_FALSE(p.c().signedIn);
    EXPECT_EQ(p.pill(), "未登录\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(p.dir()) / cloudauth::kSessionFileName));
    EXPECT_EQ(TextsUnder(p.ui(), At(p.ui(), {"cloud-account", "cloud-notice"})),
              std::string(kCloudLogoutUnconfirmed) + "\n");
  }
}

TEST(AccountCloudPage, ACustomRelayIsNeverProvisionedNorTurnedOff) {
  CloudPage p(std::string(kConfig) + "\n[sync.relay]\nenabled = true\nurl = \"https://relay.example\"\n");
  p.SignIn();
  ASSERT_TRUE(p.c().signedIn) << p.c().err;
  const std::string before = p.File();
  p.Click({"cloud-user", "cloud-logout"});
  ASSERT_TRUE(p.FramesUntil([&] { return !p.c().busy; }));
  p.Frames();
  EXPECT_FALSE(p.c().signedIn);
  EXPECT_EQ(p.File(), before);
  EXPECT_EQ(p.fake().Count("PUT /v1/config"), 0u);
}

TEST(AccountCloudPage, CancelReturnsAtOnceAndTheOldContinuationStaysQuiet) {
  CloudPage p;
  p.follow = false;  // the browser never comes back
  p.Click({"cloud-signin", "cloud-login-btn"});
  p.Frame();
  EXPECT_TRUE(p.c().busy);
  // The pill shows the wait only after 120 ms.
  EXPECT_EQ(p.pill(), "未登录\n");
  p.m.win.clock.Advance(150ms);
  p.Frames();
  EXPECT_EQ(p.pill(), "等待浏览器登录…\n") << p.c().busy << " " << p.c().err;
  p.Click({"cloud-signin", "cloud-cancel"});
  p.Frame();
  EXPECT_FALSE(p.c().busy);
  EXPECT_EQ(p.pill(), "未登录\n");
  // The cancelled sign-in ends without a message.
  ASSERT_TRUE(p.FramesUntil([&] { return p.live().runningTasks() == 0; }));
  p.Frames();
  EXPECT_EQ(p.c().err, "");
  EXPECT_FALSE(p.c().signedIn);
}

TEST(AccountCloudPage, AFailedSignInShowsItsError) {
  CloudPage p;
  p.v().cloud.loginFn = [](const runtime::Context&, const cloudauth::LoginOptions&) -> Result<cloudauth::Session> {
    return Fail(Error::New("state mismatch"));
  };
  p.SignIn();
  EXPECT_FALSE(p.c().signedIn);
  EXPECT_EQ(TextsUnder(p.ui(), At(p.ui(), {"cloud-account", "cloud-err"})), "登录失败：state mismatch\n");
}

TEST(AccountCloudPage, TheFollowerSeesOtherProgramsWithinItsPeriod) {
  CloudPage p;
  // The timer's looks alone, as where the folder cannot be watched (the
  // watch is the next test's).
  p.c().watchFiles = false;
  p.SignIn();
  ASSERT_TRUE(p.c().signedIn);
  ASSERT_TRUE(p.m.Done());
  // The first usage fetch done (it reads the session file back); the fake
  // clock then stays within the 3 s retry, so none starts again below.
  ASSERT_TRUE(p.FramesUntil([&] { return p.c().usageLoaded; }));

  // Another program marks the session for a new sign-in.
  auto loaded = cloudauth::LoadSession(p.dir());
  ASSERT_TRUE(loaded && loaded->exists);
  cloudauth::Session s = loaded->session;
  s.state = std::string(cloudauth::kStateReauthRequired);
  ASSERT_TRUE(cloudauth::SaveSession(p.dir(), s));
  p.Frames();  // within 400 ms: not looked at yet
  EXPECT_TRUE(p.c().signedIn);
  p.Later();
  EXPECT_TRUE(p.c().reauthRequired);
  EXPECT_EQ(p.pill(), "需重新登录\n");
  EXPECT_NE(At(p.ui(), {"cloud-reauth", "cloud-reauth-btn"}), nullptr);

  // A refresh of the same sign-in keeps the usage snapshot; another user drops it.
  s.state = std::string(cloudauth::kStateActive);
  ASSERT_TRUE(cloudauth::SaveSession(p.dir(), s));
  p.Later();
  ASSERT_TRUE(p.c().signedIn);
  const int fetched = p.cloud.Count("/api/relay/v2/usage");
  const runtime::TimePoint fetchedAt = p.c().usageFetchedAt;
  s.access_expires_at_ms += 1000;
  ASSERT_TRUE(cloudauth::SaveSession(p.dir(), s));
  p.Later();
  EXPECT_TRUE(p.c().usageLoaded);
  EXPECT_EQ(p.c().usageFetchedAt, fetchedAt);
  EXPECT_EQ(p.cloud.Count("/api/relay/v2/usage"), fetched);
  // Another user: the snapshot goes, and the new account's is fetched at once.
  s.user.clerk_user_id = "someone-else";
  ASSERT_TRUE(cloudauth::SaveSession(p.dir(), s));
  p.Later();
  EXPECT_NE(p.c().usageFetchedAt, fetchedAt);
  ASSERT_TRUE(p.FramesUntil([&] { return p.c().usageLoaded; }));
  EXPECT_EQ(p.cloud.Count("/api/relay/v2/usage"), fetched + 1);

  // Deleted: signed out.
  ASSERT_TRUE(cloudauth::DeleteSession(p.dir()));
  p.Later();
  EXPECT_FALSE(p.c().signedIn);
  EXPECT_EQ(p.pill(), "未登录\n");
}

// With the profile folder watched, an idle cloud page asks for no frame
// while nothing changes (no timer looks at the file), and another
// program's sign-in wakes it: the frame it asks for shows the account
// though the mirror's clock never moved past the 400 ms look.
TEST(AccountCloudPage, TheWatchedFolderWakesTheIdlePageOnlyForTheSessionFile) {
  CloudPage p;
  p.Frames();
  ASSERT_NE(p.c().watch, nullptr);
  ASSERT_TRUE(cloudSessionWatched(p.c()));
  EXPECT_EQ(p.pill(), "未登录\n");
  EXPECT_EQ(cloudWakeDue(p.v(), p.live().now()), std::nullopt);

  const auto& redraw = p.m.win.redraw;
  int before = redraw->count();
  // Another file of the folder changing wakes nothing.
  fsutil::testing::WriteFile(std::filesystem::path(p.dir()) / "other.json", "{}");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(redraw->count(), before);

  cloudauth::Session s;
  s.state = std::string(cloudauth::kStateActive);
  s.cloud_url = p.cloud.Origin();
  s.access_token = "at-1";
  s.refresh_token = "rt-1";
  s.user.email = "ana@example.com";
  ASSERT_TRUE(cloudauth::SaveSession(p.dir(), s));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return redraw->count() > before; }, 5s));
  // (A frame drawn meanwhile for the usage fetch may be the one that looks.)
  ASSERT_TRUE(p.FramesUntil([&] { return p.c().signedIn; }));
  EXPECT_EQ(p.pill(), "已登录\n");

  // Signed out elsewhere: the removal wakes it too.
  before = redraw->count();
  ASSERT_TRUE(cloudauth::DeleteSession(p.dir()));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return redraw->count() > before; }, 5s));
  ASSERT_TRUE(p.FramesUntil([&] { return !p.c().signedIn; }));
  EXPECT_EQ(p.pill(), "未登录\n");
}

TEST(AccountRelayUsage, FiguresFromTheSnapshot) {
  struct Case {
    int64_t q, u, r;
    double percent;
    std::string label, tone;
    int64_t remaining;
  } cases[] = {
      {0, 50, 0, 0, "0%", "ok", 0},
      {1000, 995, 0, 99.5, "99.5%", "warn", 5},
      {1000, 1200, 0, 100, "100%", "err", 0},
      {1000, 5, 0, 0.5, "<1%", "ok", 995},
      {1000, 800, 200, 80, "80%", "warn", 200},
      {100000, 99996, 4, 99.996, "99.9%", "warn", 4},  // never shown as a full 100 %
      {1000, 10, 990, 1, "1%", "ok", 990},
  };
  for (const auto& c : cases) {
    viewState v;
    v.cloud.usage.quota_bytes = c.q;
    v.cloud.usage.used_bytes = c.u;
    v.cloud.usage.remaining_bytes = c.r;
    relayUsageFigures f = relayUsageMetrics(v, runtime::TimePoint{});
    EXPECT_DOUBLE_EQ(f.usedPercent, c.percent) << c.q << "/" << c.u;
    EXPECT_EQ(f.percentLabel, c.label) << c.q << "/" << c.u;
    EXPECT_EQ(f.tone, c.tone) << c.q << "/" << c.u;
    EXPECT_EQ(f.remainingBytes, c.remaining) << c.q << "/" << c.u;
    EXPECT_EQ(f.maxTransferBytes, 26'214'400);
  }

  struct Plan {
    std::string tier, label;
  } plans[] = {{" PRO ", "Pro"}, {"default", "Free"}, {"free", "Free"}, {"", ""}, {" Team ", "Team"}};
  for (const auto& p : plans) {
    viewState v;
    v.cloud.usage.tier = p.tier;
    EXPECT_EQ(relayUsageMetrics(v, {}).planLabel, p.label) << p.tier;
  }

  EXPECT_EQ(relayResetLabel("", "en"), "—");
  EXPECT_EQ(relayResetLabel("next month", "en"), "next month");
  EXPECT_EQ(relayResetLabel("2027-01-01", "zh-CN"), "2027-01-01");  // a date alone is not RFC 3339
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(relayResetLabel(" 2027-03-05T08:30:00Z ", "en"), "Mar 5, 08:30");
  EXPECT_EQ(relayResetLabel("2027-03-05T10:30:00+02:00", "zh-CN"), "3 月 5 日 08:30");
  EXPECT_EQ(relayResetLabel("2027-03-05T08:30:00.5Z", ""), "3 月 5 日 08:30");

  // Freshness on the mirror's clock.
  viewState v;
  v.language = "zh-CN";
  const runtime::TimePoint at = runtime::TimePoint{} + 1000h;
  v.cloud.usageFetchedAt = at;
  EXPECT_EQ(relayUsageMetrics(v, at + 59s).freshnessLabel, "刚刚更新");
  EXPECT_EQ(relayUsageMetrics(v, at + 61s).freshnessLabel, "1 分钟前更新");
  EXPECT_EQ(relayUsageMetrics(v, at + 1h).freshnessLabel, "1 小时前更新");
}

TEST(AccountRelayUsage, AHealthyCloudIsAskedEvery30sAFailingOneEvery3s) {
  CloudPage p;
  p.SignIn();
  ASSERT_TRUE(p.c().signedIn) << p.c().err;
  ASSERT_TRUE(p.m.Done());
  ASSERT_TRUE(p.FramesUntil([&] { return p.c().usageLoaded; }));
  p.Frames();
  EXPECT_EQ(p.cloud.Count("/api/relay/v2/usage"), 1);
  EXPECT_NE(At(p.ui(), {"cloud-services", "cloud-svc-relay-pill"}), nullptr);
  EXPECT_NE(At(p.ui(), {"cloud-account", "cloud-user"}), nullptr);
  // The plan the usage told shows beside the account; a usage without one
  // shows none.
  const ui::Element* plan = At(p.ui(), {"cloud-user", "cloud-tier-pill"});
  ASSERT_NE(plan, nullptr);
  EXPECT_NE(TextsUnder(p.ui(), plan).find("Free"), std::string::npos);
  p.c().usage.tier = " ";
  p.Frame();
  EXPECT_EQ(At(p.ui(), {"cloud-user", "cloud-tier-pill"}), nullptr);
  p.c().usage.tier = "free";
  // 29 s of frames: no new fetch; past 30 s: one.
  for (int i = 0; i < 29; ++i) {
    p.m.win.clock.Advance(1s);
    p.Frame();
  }
  EXPECT_EQ(p.cloud.Count("/api/relay/v2/usage"), 1);
  p.m.win.clock.Advance(1500ms);
  p.Frame();
  ASSERT_TRUE(p.FramesUntil([&] { return !p.c().usageLoading; }));
  EXPECT_EQ(p.cloud.Count("/api/relay/v2/usage"), 2);

  // Failing: the snapshot stays with its message, asked again after 3 s.
  p.cloud.With([](cloudauth::testcloud::State& s) { s.refuse["/api/relay/v2/usage"] = {500, "internal"}; });
  p.c().usageStale = true;
  p.m.win.clock.Advance(3s);
  p.Frame();
  ASSERT_TRUE(p.FramesUntil([&] { return !p.c().usageLoading; }));
  const int failed = p.cloud.Count("/api/relay/v2/usage");
  EXPECT_TRUE(p.c().usageLoaded);
  EXPECT_EQ(p.c().usageErr, "无法连接到云服务，当前显示上次缓存的用量快照。");
  for (int i = 0; i < 5; ++i) {
    p.m.win.clock.Advance(500ms);
    p.Frame();
  }
  EXPECT_EQ(p.cloud.Count("/api/relay/v2/usage"), failed);
  p.m.win.clock.Advance(600ms);
  p.Frame();
  ASSERT_TRUE(p.FramesUntil([&] { return !p.c().usageLoading; }));
  EXPECT_EQ(p.cloud.Count("/api/relay/v2/usage"), failed + 1);
}

// An idle window draws again for the account on its own: the session
// file's next look on the cloud page, the next usage fetch or retry where
// the usage shows; never for a moment already past.
TEST(AccountRelayUsage, TheIdleWindowWakesForTheFollowerAndTheNextFetch) {
  const runtime::TimePoint t = runtime::TimePoint{} + 1000s;
  struct Case {
    const char* name;
    const char* page;
    const char* section;
    std::function<void(cloudAccountState&)> set;
    runtime::TimePoint now;
    std::optional<runtime::TimePoint> want;
  };
  auto fetched = [t](cloudAccountState& c) {
    c.signedIn = c.usageLoaded = true;
    c.lastStatAt = c.usageFetchedAt = c.usageLastTryAt = t;
  };
  const Case cases[] = {
      {"another workspace", "history", "cloud", fetched, t, std::nullopt},
      {"cloud page: the file's next look first", "settings", "cloud", fetched, t, t + 400ms},
      {"sync page: the next fetch", "settings", "sync", fetched, t, t + 30s},
      {"a failed fetch: its retry", "settings", "sync",
       [&](cloudAccountState& c) {
         fetched(c);
         c.usageStale = true;
       },
       t, t + 3s},
      {"a custom relay never fetched", "settings", "sync", [](cloudAccountState& c) { c.signedIn = true; }, t,
       std::nullopt},
      {"a fetch under way", "settings", "sync",
       [&](cloudAccountState& c) {
         fetched(c);
         c.usageLoading = true;
       },
       t, std::nullopt},
      {"an account operation", "settings", "cloud",
       [&](cloudAccountState& c) {
         fetched(c);
         c.busy = true;
       },
       t, std::nullopt},
      {"a due moment already past", "settings", "sync", fetched, t + 31s, std::nullopt},
      {"signed out: the file's look alone", "settings", "cloud",
       [t](cloudAccountState& c) { c.lastStatAt = t; }, t + 100ms, t + 400ms},
  };
  for (const Case& c : cases) {
    viewState v;
    v.page = c.page;
    v.settings = c.section;
    c.set(v.cloud);
    EXPECT_EQ(cloudWakeDue(v, c.now), c.want) << c.name;
  }
}

// The meter alone, drawn on a frame of its own from a snapshot set here.
TEST(AccountQuotaMeter, WhatIsDrawnFollowsTheSnapshot) {
  testing::AccountWindow w(kConfig);
  localconfig::Config copy;
  w.page = [&](ui::Ui& ui) {
    bool changed = false;
    settingsFrame f{ui, desktopkit::Kit{false, nullptr}, copy, changed};
    ui::Style col;
    col.width = 900;
    ui.Open(ui::Kind::Box, col);
    withAccountPage(w.v(), f, [](const accountPage& p) { cloudQuotaMeterBlock(p); });
    ui.Close();
  };
  struct Case {
    std::string name;
    bool loading, loaded, reauth;
    int64_t quota, used;
    std::string err;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"first fetch", true, false, false, 0, 0, "", {"loading"}, {"meter"}},
      {"refresh keeps the meter", true, true, false, 1000, 10, "", {"meter", "used", "rem"}, {"loading", "warn-bar"}},
      {"80 per cent", false, true, false, 1000, 800, "", {"meter", "warn-bar"}, {"exhausted-bar"}},
      {"used up", false, true, false, 1000, 1000, "", {"exhausted-bar", "switch-self", "used"}, {"rem", "warn-bar"}},
      {"used up with an error", false, true, false, 1000, 1000, "x", {"meter", "err-bar"}, {"exhausted-bar"}},
      {"new sign-in needed", false, true, true, 1000, 1000, "", {"meter"}, {"exhausted-bar", "manage"}},
      {"no quota", false, true, false, 0, 0, "", {}, {"meter", "err-only"}},
      {"error only", false, false, false, 0, 0, "x", {"err-only", "retry"}, {"meter"}},
      {"nothing used", false, true, false, 1000, 0, "", {"rem", "manage"}, {"used"}},
  };
  for (const auto& c : cases) {
    cloudAccountState& a = w.v().cloud;
    a.usageLoading = c.loading;
    a.usageLoaded = c.loaded;
    a.reauthRequired = c.reauth;
    a.signedIn = !c.reauth;
    a.usage.quota_bytes = c.quota;
    a.usage.used_bytes = c.used;
    a.usage.remaining_bytes = 0;
    a.usageErr = c.err;
    w.Frames();
    for (const auto& k : c.present) EXPECT_NE(w.ui().Find(k), nullptr) << c.name << ": " << k;
    for (const auto& k : c.absent) EXPECT_EQ(w.ui().Find(k), nullptr) << c.name << ": " << k;
    // The bar is painted, a picture of the figures above it only.
    if (w.ui().Find("meter") != nullptr) {
      EXPECT_TRUE(w.Shows({"meter", "bar"})) << c.name;
      EXPECT_EQ(w.ui().Find("bar")->role, "presentation") << c.name;
    }
  }
  // The warning text carries the percent label; the used-up meter is dimmed
  // while a new sign-in is needed.
  cloudAccountState& a = w.v().cloud;
  a = {};
  a.signedIn = true;
  a.usageLoaded = true;
  a.usage.quota_bytes = 1000;
  a.usage.used_bytes = 800;
  w.Frames();
  EXPECT_NE(TextsUnder(w.ui(), w.ui().Find("warn-bar")).find("已用 80%"), std::string::npos);
  a.signedIn = false;
  a.reauthRequired = true;
  w.Frames();
  EXPECT_FLOAT_EQ(w.ui().Find("meter")->style.opacity, 0.62f);
}

}  // namespace
}  // namespace kivo::desktopui
