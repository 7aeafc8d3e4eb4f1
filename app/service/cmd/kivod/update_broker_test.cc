// The desktop update broker over a scripted update source and a FakeClock.
#include "app/service/cmd/kivod/update_broker.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::kivod {
namespace {

using base::testing::WaitUntil;

using fsutil::testing::TestDir;
using std::chrono::hours;
using std::chrono::seconds;

// 44 base64 characters with one pad character: 11 groups of 3 bytes, less 1, give the 32-byte
// length a valid identity needs.
const std::string kKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes
const std::string kCurrent = "1.2.0-build.10";

// A request body naming a program's version and key. The defaults are the identity the tests
// register; another version makes a different identity, since both fields are compared, and a
// malformed value makes an invalid one.
std::string Identity(const std::string& version = kCurrent, const std::string& key = kKey) {
  return nlohmann::json{{"current_version", version}, {"public_key", key}}.dump();
}

class StringStream final : public server::ByteStream {
 public:
  explicit StringStream(std::string s) : s_(std::move(s)) {}
  // Copies the smaller of the buffer and what is left, so the end of the data reads as 0 bytes.
  // With "archive" and a 16-byte buffer the first read returns 7 and the next 0.
  Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min(out.size(), s_.size() - off_);
    std::copy_n(s_.data() + off_, n, out.data());
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

// The release server: each check answers `version` (or fails), optionally
// after the test opens the gate.
struct Releases {
  // Manifest changes the counts under this lock and WaitFor tests them under it, so a wake-up
  // cannot slip between a test's look at a count and its wait.
  std::mutex mu;
  std::condition_variable cv;
  std::string version = "1.3.0-build.1";
  // Like `version`, copied into a Source when the factory makes it: a change affects later checks,
  // not one already running.
  bool fail = false;
  // With `gated` set, Manifest blocks until `open` is true. Nothing sets `open` back, so once
  // opened the gate lets later checks through too.
  bool gated = false, open = false;
  // `entered` rises before the gate and `finished` after it, so entered 1 with finished 0 means a
  // check is held inside Manifest. Failed checks count as finished as well.
  int entered = 0, finished = 0, opened = 0;
  std::vector<UpdateSourceConfig> configs;

  class Source final : public UpdateSource {
   public:
    Source(Releases& r, std::string version, bool fail) : r_(r), version_(std::move(version)), fail_(fail) {}
    // The context is ignored, so cancelling a request does not end a gated check; a test that
    // closes the gate has to call Open() to let it go.
    Result<std::string> Manifest(const runtime::Context&) override {
      std::unique_lock l(r_.mu);
      r_.entered++;
      r_.cv.notify_all();
      r_.cv.wait(l, [&] { return !r_.gated || r_.open; });
      r_.finished++;
      r_.cv.notify_all();
      if (fail_) return Fail(Error::New("release server unreachable"));
      // The address carries the version, which lets Open tell whose archive is asked for, and size
      // 7 is the length of the "archive" text that Open serves.
      return nlohmann::json{{"version", version_}, {"notes", ""}, {"url", "https://dl/" + version_},
                            {"size", 7}, {"signature", "s"}, {"sha256", "h"}}
          .dump();
    }
    // Accepts just the address this source's own manifest gave, so a transfer works only if the
    // broker keeps the source together with the selection it produced.
    Result<std::unique_ptr<server::ByteStream>> Open(const runtime::Context&, const std::string& url) override {
      std::unique_lock l(r_.mu);
      r_.opened++;
      if (url != "https://dl/" + version_) return Fail(Error::New("wrong archive"));
      return std::unique_ptr<server::ByteStream>(std::make_unique<StringStream>("archive"));
    }

   private:
    Releases& r_;
    std::string version_;
    bool fail_;
  };

  // The returned function holds `this`, so the Releases object must outlive the broker using it.
  // Each source made adds one entry to `configs`, which lets tests count the sources the broker
  // asked for.
  UpdateSourceFactory Factory() {
    return [this](const UpdateSourceConfig& c) {
      std::unique_lock l(mu);
      configs.push_back(c);
      return std::make_shared<Source>(*this, version, fail);
    };
  }
  // `cond` runs with mu held: it may read the fields directly but must not call Open(), which
  // takes the same lock. The limit is 20 seconds of real time, independent of the fake clock;
  // false means it ran out.
  template <class F>
  bool WaitFor(F cond) {
    std::unique_lock l(mu);
    return cv.wait_for(l, seconds(20), cond);
  }
  void Open() {
    std::unique_lock l(mu);
    open = true;
    cv.notify_all();
  }
};

// A running broker with its surroundings replaced: time moves only when a test moves it, releases
// come from `releases`, and presenting just counts. A `dir_override` moves only the broker's
// profile directory; the configuration stays in `dir`, so saving can fail while the settings still
// load.
struct Fixture {
  explicit Fixture(std::string mode = "standalone", std::string dir_override = "") {
    // Written before the manager opens it; the channel here is the one a check is later expected
    // to pass to its source.
    fsutil::testing::WriteFile(dir / "config.toml", "[desktop]\nupdate_channel = \"stable\"\nlanguage = \"en\"\n");
    cfg = std::move(*localconfig::Manager::Open(dir / "config.toml"));
    UpdateBroker::Options o;
    o.settings = cfg.get();
    // Reads `retiring` at each call, so a test can retire the service after the broker has
    // started, while the mode is fixed by the copy.
    o.instance = [this, mode] {
      servicelifecycle::Instance in;
      in.mode = mode;
      in.retiring = retiring.load();
      return in;
    };
    o.dir = dir_override.empty() ? dir.path() : dir_override;
    o.socket = dir / "kivo.sock";
    o.clock = &clock;
    o.sources = releases.Factory();
    o.can_present = [this] { return display.load(); };
    o.present = [this] { presented++; };
    broker = UpdateBroker::Start(runtime::Context::BackgroundWithClock(clock), std::move(o));
  }
  // Gives up the fixture's reference while the clock, settings and releases the broker points to
  // still exist.
  ~Fixture() { broker.reset(); }
  // Parsing does not throw: a body that is not JSON becomes a discarded value, so the caller's
  // comparison fails instead of the test ending with an exception.
  nlohmann::json Json(const BrokerReply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  // Moves time to the next check and waits for it to finish.
  void RunDueCheck() {
    // Read before time moves. Taken later, it could already include the check being waited for,
    // and the wait below would run into its limit.
    int before;
    {
      std::unique_lock l(releases.mu);
      before = releases.finished;
    }
    auto next = broker->NextCheck();
    ASSERT_TRUE(next);
    // The scheduler arms its timer on its own thread, so this waits until there is one for the new
    // time to fire.
    ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() > 0; }, seconds(30)))
        << "next " << (*next - clock.Now()).count() << " waiting " << broker->WaitingChecks();
    clock.Set(*next);
    // `finished` rises inside Manifest, before the broker has handled the answer, so this alone is
    // too early to look at the status. The wait after it asks for the token "-", which matches no
    // selection: Archive answers 409 while the check holds the work token and another refusal once
    // it is free.
    ASSERT_TRUE(releases.WaitFor([&] { return releases.finished > before; }))
        << "pending " << clock.PendingTimers() << " entered " << releases.entered;
    // The check's result is recorded once the work token is back.
    ASSERT_TRUE(WaitUntil(
        [&] { return broker->Archive(runtime::Context::Background(), "-").refusal->status != 409; }, seconds(30)));
  }
  // Declared before the broker and so destroyed after it, as are the clock, settings and releases;
  // keep `broker` last.
  TestDir dir;
  runtime::FakeClock clock;
  std::unique_ptr<localconfig::Manager> cfg;
  Releases releases;
  // Atomic because the broker's callbacks may read them on the scheduler thread while a test
  // changes them.
  std::atomic<bool> retiring{false}, display{true};
  std::atomic<int> presented{0};
  std::shared_ptr<UpdateBroker> broker;
};

// Compares the whole body, so a refusal's text must match exactly, without even a trailing
// newline.
void ExpectRefused(const BrokerReply& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, message);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
}

// Builds run from 1 to 999999999, and leading zeros, signs and trailing spaces are refused rather
// than ignored.
TEST(UpdateBrokerVersions, NumberedVersions) {
  EXPECT_EQ(ParseNumberedVersion("1.2.3-build.4"), (NumberedVersion{1, 2, 3, 4}));
  EXPECT_EQ(ParseNumberedVersion("0.0.0-build.999999999"), (NumberedVersion{0, 0, 0, 999999999}));
  for (const char* bad : {"1.2.3", "1.2.3-build.0", "1.2.3-build.1000000000", "01.2.3-build.1", "1.2.3-build.01",
                          "+1.2.3-build.1", "1.2-build.1", "1.2.3-build.1 ", "a.b.c-build.1", ""})
    EXPECT_FALSE(ParseNumberedVersion(bad)) << bad;
  // Parts compare as numbers, from left to right: 10 is above 9, though the text sorts the other
  // way, and that decides before build 99 against build 1 is looked at.
  EXPECT_LT(*ParseNumberedVersion("1.2.9-build.99"), *ParseNumberedVersion("1.2.10-build.1"));
}

TEST(UpdateBroker, TemporaryOrRetiringServiceRefusesEverything) {
  Fixture f("cli-temporary");
  const std::string msg = "desktop updates are unavailable";
  ExpectRefused(f.broker->Register(Identity()), 409, msg);
  ExpectRefused(f.broker->Status(), 409, msg);
  ExpectRefused(f.broker->SetPreferences("{}"), 409, msg);
  ExpectRefused(f.broker->Candidate(Identity()), 409, msg);
  ExpectRefused(*f.broker->ManualCheck(runtime::Context::Background(), Identity()), 409, msg);
  ExpectRefused(*f.broker->Archive(runtime::Context::Background(), "t").refusal, 409, msg);
  // The refusal comes before any source is made, not after a check that failed.
  EXPECT_EQ(f.releases.configs.size(), 0u);

  // A standalone service that starts normally and retires afterwards: the flag counts at the time
  // of the request.
  Fixture g;
  g.retiring = true;
  ExpectRefused(g.broker->Status(), 409, msg);
}

TEST(UpdateBroker, RegistrationRulesAndSchedule) {
  Fixture f;
  // The first four bodies are not one JSON object with the right types; the others parse but hold
  // an unacceptable key or version, such as "1.2.0" without a build number.
  struct Case {
    std::string body, want;
  } cases[] = {{"", "invalid update request"},
               {"[]", "invalid update request"},
               {R"({"current_version":1})", "invalid update request"},
               {"{} {}", "invalid update request"},
               {Identity(kCurrent, "c2hvcnQ="), "invalid update identity"},
               {Identity("", kKey), "invalid update identity"},
               {Identity(std::string(97, '1'), kKey), "invalid update identity"},
               {Identity("1.2.0", kKey), "invalid update identity"}};
  for (const auto& c : cases) ExpectRefused(f.broker->Register(c.body), 400, c.want);
  // Refused registrations leave nothing scheduled.
  EXPECT_EQ(f.broker->NextCheck(), std::nullopt);

  auto st = f.Json(f.broker->Register(Identity()));
  EXPECT_EQ(st, nlohmann::json::parse(R"({"auto_check_update":true,"auto_download_update":false})"));
  const auto first = f.clock.Now() + seconds(10);
  EXPECT_EQ(f.broker->NextCheck(), first);
  ASSERT_TRUE(WaitUntil([&] { return f.clock.PendingTimers() > 0; }, seconds(30)));  // armed before time moves
  // If registering again restarted the delay, the check would move from 10 to 15 seconds after the
  // first registration.
  f.clock.Advance(seconds(5));
  (void)f.broker->Register(Identity());
  EXPECT_EQ(f.broker->NextCheck(), first) << "the same identity sets no new time";

  // The check 10 s after registering finds a newer version and presents it.
  f.RunDueCheck();
  auto status = f.Json(f.broker->Status());
  // 1.3.0-build.1 is newer than the registered 1.2.0-build.10 despite its lower build number,
  // because the minor version decides first.
  EXPECT_EQ(status["available_version"], "1.3.0-build.1");
  EXPECT_EQ(f.presented, 1);
  // RunDueCheck left the clock exactly at `first`, so a day after the check is `first` plus 24
  // hours.
  EXPECT_EQ(f.broker->NextCheck(), first + hours(24));
  ASSERT_EQ(f.releases.configs.size(), 1u);
  EXPECT_EQ(f.releases.configs[0].channel, "stable");
  EXPECT_EQ(f.releases.configs[0].target, "linux-amd64");
  EXPECT_EQ(f.releases.configs[0].current_version, kCurrent);
  auto saved = nlohmann::json::parse(fsutil::testing::ReadFile(f.dir / "updater.json"));
  EXPECT_TRUE(saved["lastCheck"].get<std::string>().ends_with("Z"));

  // The candidate: for the registered identity only.
  auto cand = f.Json(f.broker->Candidate(Identity()));
  EXPECT_EQ(cand["token"].get<std::string>().size(), 26u);
  EXPECT_EQ(cand["manifest"]["version"], "1.3.0-build.1");
  // Having no candidate is a normal 200 reply with an empty token and a null manifest, not a
  // refusal.
  auto other = f.Json(f.broker->Candidate(Identity("1.1.0-build.1")));
  EXPECT_EQ(other, nlohmann::json::parse(R"({"token":"","manifest":null})"));

  // A failed daily check withdraws the offer and retries in an hour.
  f.releases.fail = true;
  f.RunDueCheck();
  EXPECT_FALSE(f.Json(f.broker->Status()).contains("available_version"));
  EXPECT_EQ(f.broker->NextCheck(), f.clock.Now() + hours(1));
}

TEST(UpdateBroker, NoDisplayPresentsNothing) {
  Fixture f;
  f.display = false;
  (void)f.broker->Register(Identity());
  f.RunDueCheck();
  EXPECT_EQ(f.presented, 0);
  EXPECT_EQ(f.Json(f.broker->Status())["available_version"], "1.3.0-build.1");
}

TEST(UpdateBroker, PreferencesSkipAndSwitching) {
  Fixture f;
  ExpectRefused(f.broker->SetPreferences("nope"), 400, "invalid update preferences");
  ExpectRefused(f.broker->SetPreferences(R"({"auto_check_update":"yes"})"), 400, "invalid update preferences");
  ExpectRefused(f.broker->SetPreferences(R"({"skip_version":"2.0"})"), 400, "invalid skipped version");
  (void)f.broker->Register(Identity());
  f.RunDueCheck();
  // One request may change several preferences, and those it leaves out stay as they were.
  // Skipping the found version hides it from both the status and the candidate.
  auto st = f.Json(f.broker->SetPreferences(R"({"skip_version":"1.3.0-build.1","auto_download_update":true})"));
  EXPECT_FALSE(st.contains("available_version"));
  EXPECT_EQ(st["auto_download_update"], true);
  EXPECT_EQ(f.Json(f.broker->Candidate(Identity()))["token"], "");
  // An empty skip leaves the skipped version.
  EXPECT_FALSE(f.Json(f.broker->SetPreferences(R"({"skip_version":""})")).contains("available_version"));

  // Off, then on again: a check 10 s later.
  (void)f.broker->SetPreferences(R"({"auto_check_update":false})");
  EXPECT_EQ(f.broker->NextCheck(), std::nullopt);
  // Time moves between the two switches to show that the 10 seconds count from switching on, not
  // from the earlier schedule.
  f.clock.Advance(seconds(3));
  (void)f.broker->SetPreferences(R"({"auto_check_update":true})");
  EXPECT_EQ(f.broker->NextCheck(), f.clock.Now() + seconds(10));
  auto saved = nlohmann::json::parse(fsutil::testing::ReadFile(f.dir / "updater.json"));
  EXPECT_EQ(saved["skippedVersion"], "1.3.0-build.1");
  EXPECT_EQ(saved["automaticDownloads"], true);
  EXPECT_EQ(saved["automaticChecks"], true);

  // A new broker for the profile reads them back.
  UpdateBroker::Options o;
  o.settings = f.cfg.get();
  o.dir = f.dir.path();
  o.clock = &f.clock;
  // Nobody registers with this broker, so it has no check to make and needs no source of its own.
  auto again = UpdateBroker::Start(runtime::Context::BackgroundWithClock(f.clock), o);
  EXPECT_EQ(f.Json(again->Status())["auto_download_update"], true);

  Fixture broken("standalone", f.dir / "missing");
  ExpectRefused(broken.broker->SetPreferences(R"({"auto_download_update":true})"), 500,
                "cannot save update preferences");
  // A failed save also leaves the preferences in memory unchanged, so the reply and the later
  // status agree.
  EXPECT_EQ(broken.Json(broken.broker->Status())["auto_download_update"], false);
}

TEST(UpdateBroker, ManualChecksTokensAndArchives) {
  Fixture f;
  auto ctx = runtime::Context::Background();
  // An unregistered client may check; only `manual` is filled.
  auto first = f.Json(*f.broker->ManualCheck(ctx, Identity()));
  auto second = f.Json(*f.broker->ManualCheck(ctx, Identity()));
  ASSERT_NE(first["token"], second["token"]);
  EXPECT_FALSE(f.Json(f.broker->Status()).contains("available_version"));
  // The second check replaced the first one's selection, so the first token no longer finds an
  // archive.
  ExpectRefused(*f.broker->Archive(ctx, first["token"]).refusal, 404, "desktop update selection expired");
  auto t = f.broker->Archive(ctx, second["token"]);
  ASSERT_FALSE(t.refusal);
  EXPECT_EQ(t.size, 7);
  std::array<char, 16> buf{};
  EXPECT_EQ(*t.archive->Read(buf), 7u);
  // The transfer holds the work token until it ends.
  ExpectRefused(*f.broker->Archive(ctx, second["token"]).refusal, 409, "desktop update is busy");
  // Assigning an empty Transfer drops `work`, which gives the token back.
  t = {};
  // The selection can be fetched again with the same token. This transfer is a temporary that ends
  // with the statement, so the checks below do not find the broker busy.
  EXPECT_FALSE(f.broker->Archive(ctx, second["token"]).refusal);

  // A check on request replies what it found even when not newer.
  f.releases.version = kCurrent;
  EXPECT_EQ(f.Json(*f.broker->ManualCheck(ctx, Identity()))["manifest"]["version"], kCurrent);
  f.releases.fail = true;
  ExpectRefused(*f.broker->ManualCheck(ctx, Identity()), 502, "desktop update check failed");
}

TEST(UpdateBroker, RegisteredCheckWaitsForARunningOneAndTakesItsResult) {
  Fixture f;
  (void)f.broker->Register(Identity());
  f.releases.gated = true;
  auto ctx = runtime::Context::Background();
  std::optional<BrokerReply> a, b;
  std::thread ta([&] { a = f.broker->ManualCheck(ctx, Identity()); });
  // Once `entered` is 1 the first check is inside the source and holds the work token, so the
  // requests below are sure to meet a running check.
  ASSERT_TRUE(f.releases.WaitFor([&] { return f.releases.entered == 1; }));
  // Anyone else is refused while it runs.
  ExpectRefused(*f.broker->ManualCheck(ctx, Identity("1.1.0-build.1")), 409, "desktop update is busy");
  ExpectRefused(*f.broker->Archive(ctx, "x").refusal, 409, "desktop update is busy");
  // Same identity as the registered program, so this request waits where the one for 1.1.0-build.1
  // was refused at once.
  std::thread tb([&] { b = f.broker->ManualCheck(ctx, Identity()); });
  ASSERT_TRUE(WaitUntil([&] { return f.broker->WaitingChecks() == 1; }, seconds(30)));
  // A waiting request that goes away ends without a reply.
  auto [gone, cancel] = runtime::Context::WithCancel(ctx);
  // Starts with a value, so finding it empty later proves that ManualCheck returned none.
  std::optional<BrokerReply> c = BrokerReply{};
  std::thread tc([&, g = gone] { c = f.broker->ManualCheck(g, Identity()); });
  ASSERT_TRUE(WaitUntil([&] { return f.broker->WaitingChecks() == 2; }, seconds(30)));
  // Ends just the third request; the second waits on `ctx`, which is not cancelled.
  cancel();
  tc.join();
  EXPECT_FALSE(c);
  f.releases.Open();
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  // Equal tokens mean one shared selection, since two separate checks would have produced
  // different ones.
  EXPECT_EQ(f.Json(*a)["token"], f.Json(*b)["token"]);
  EXPECT_EQ(f.releases.entered, 1) << "the waiting request checks nothing itself";
}

TEST(UpdateBroker, SwitchingChecksOffDropsARunningAutomaticResult) {
  Fixture f;
  (void)f.broker->Register(Identity());
  f.releases.gated = true;
  // The steps of RunDueCheck without its wait for the end, because the gate must hold the check
  // while the preference changes.
  auto next = f.broker->NextCheck();
  ASSERT_TRUE(WaitUntil([&] { return f.clock.PendingTimers() > 0; }, seconds(30)));
  f.clock.Set(*next);
  ASSERT_TRUE(f.releases.WaitFor([&] { return f.releases.entered == 1; }));
  // A due automatic check finds nothing to do while one runs.
  (void)f.broker->SetPreferences(R"({"auto_check_update":false})");
  f.releases.Open();
  ASSERT_TRUE(f.releases.WaitFor([&] { return f.releases.finished == 1; }));
  ASSERT_TRUE(WaitUntil(
      [&] { return f.broker->Archive(runtime::Context::Background(), "-").refusal->status != 409; }, seconds(30)));
  (void)f.broker->SetPreferences(R"({"auto_check_update":true})");
  // Checks are on again here, so a result that had merely been hidden would show up; its absence
  // means it was dropped.
  EXPECT_FALSE(f.Json(f.broker->Status()).contains("available_version"));
  EXPECT_EQ(f.presented, 0);
}

}  // namespace
namespace {

// Inherited entries keep their order, less the old directory and socket; this profile's two
// follow, and the kind comes last if it has to be added.
TEST(UpdateBroker, PresentedRoleSeesThisProfile) {
  const std::vector<std::string> plain = {"PATH=/bin", "KIVO_HOME=/elsewhere", "KIVO_SOCK=/elsewhere/s"};
  // The profile "work" would give "custom", but an inherited kind stays as it is and is not added
  // a second time.
  const std::vector<std::string> kept = {"KIVO_DESKTOP_PROFILE_KIND=default", "LANG=C"};
  struct Case {
    const char* name;
    std::vector<std::string> inherited;
    const char* profile;
    bool custom;  // KIVO_HOME chose the directory
    std::vector<std::string> want;
  } cases[] = {
      {"default profile",
       {"PATH=/bin"},
       "default",
       false,
       {"PATH=/bin", "KIVO_HOME=/p", "KIVO_SOCK=/p/kivo.sock", "KIVO_DESKTOP_PROFILE_KIND=default"}},
      {"named with --profile",
       plain,
       "work",
       false,
       {"PATH=/bin", "KIVO_HOME=/p", "KIVO_SOCK=/p/kivo.sock", "KIVO_DESKTOP_PROFILE_KIND=custom"}},
      {"chosen through KIVO_HOME",
       plain,
       "default",
       true,
       {"PATH=/bin", "KIVO_HOME=/p", "KIVO_SOCK=/p/kivo.sock", "KIVO_DESKTOP_PROFILE_KIND=custom"}},
      {"kind inherited",
       kept,
       "work",
       false,
       {"KIVO_DESKTOP_PROFILE_KIND=default", "LANG=C", "KIVO_HOME=/p", "KIVO_SOCK=/p/kivo.sock"}},
  };
  for (const auto& c : cases) {
    const localpaths::ActiveProfileInfo active{c.profile, c.custom};
    EXPECT_EQ(PresentEnvironment(c.inherited, "/p", "/p/kivo.sock", active), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kivo::kivod
