#include "app/desktop/internal/appupdates/update_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "internal/desktopupdate/daemon_source.h"

namespace kivo::appupdates {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

// The test thread is the window's UI thread: posted work waits in a queue
// until the test pumps it. Every port records what it was asked.
struct Rig {
  std::pair<Context, runtime::CancelFunc> root = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  std::condition_variable cv;

  // Recorded on the UI thread.
  std::vector<bool> shows;
  int quits = 0;
  std::vector<std::vector<std::string>> relaunches;

  // Port behaviour and records touched from tasks.
  std::atomic<bool> auto_download{false};
  std::function<Result<std::optional<Update>>(bool cached)> on_check;
  std::mutex rec_mu;
  std::vector<bool> checks;  // the cached flag of each check
  std::vector<std::pair<std::optional<bool>, std::string>> saves;
  std::function<Result<bool>()> on_save = [] { return Result<bool>(true); };
  std::function<Result<bool>()> on_prepare = [] { return Result<bool>(true); };
  std::atomic<int> holds{0}, releases{0}, prepares{0}, close_views{0}, probes{0}, resumes{0};
  std::atomic<int> installs{0};
  std::atomic<bool> files_replaced{false};
  std::function<Status()> after_confirm = [] { return Ok(); };

  std::unique_ptr<DesktopUpdateWindow> w;

  Rig() {
    UpdateWindowPorts p;
    p.post = [this](std::function<void()> fn) {
      std::lock_guard l(mu);
      queue.push_back(std::move(fn));
      cv.notify_all();
    };
    p.show = [this](bool focus) { shows.push_back(focus); };
    p.invalidate = [] {};
    p.quit = [this] { ++quits; };
    p.relaunch = [this](const std::vector<std::string>& a) { relaunches.push_back(a); };
    p.mode = [] { return std::string("lightweight"); };
    p.auto_download = [this](const Context&) { return auto_download.load(); };
    p.save_preferences = [this](const Context&, std::optional<bool> ad, const std::string& skip) -> Result<bool> {
      {
        std::lock_guard l(rec_mu);
        saves.emplace_back(ad, skip);
      }
      return on_save();
    };
    p.check = [this](const Context&, bool cached) {
      {
        std::lock_guard l(rec_mu);
        checks.push_back(cached);
      }
      return on_check(cached);
    };
    // The updater: it verifies, asks for confirmation through the source,
    // and replaces files only when that succeeded.
    p.install = [this](const Context& c, const Update&) -> Status {
      ++installs;
      if (Status st = w->ConfirmInstall(c); !st) return st;
      if (Status st = after_confirm(); !st) return st;
      files_replaced = true;
      return Ok();
    };
    p.hold_installation = [this](const Context&) -> Result<std::function<void()>> {
      ++holds;
      return std::function<void()>([this] { ++releases; });
    };
    p.prepare_helper = [this](const Context&) {
      ++prepares;
      return on_prepare();
    };
    p.close_views = [this](const Context&) {
      ++close_views;
      return Ok();
    };
    // The helper answers twice more before it is gone.
    p.helper_gone = [this](const Context&) { return Result<bool>(++probes > 2); };
    p.resume_helper = [this](const Context&) { ++resumes; };
    on_check = [](bool) { return Result<std::optional<Update>>(Update{"2.4.1-build.7", "notes", "https://x/a"}); };
    w = std::make_unique<DesktopUpdateWindow>(root.first, root.second, std::move(p));
  }
  ~Rig() { w->Close(); }

  // Runs posted work until `done` holds (generous bound: a loaded machine).
  bool PumpUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      std::function<void()> fn;
      {
        std::unique_lock l(mu);
        // Short waits: the condition may come true on a task, not a post.
        if (!cv.wait_for(l, 5ms, [this] { return !queue.empty(); })) {
          if (std::chrono::steady_clock::now() > until) return done();
          continue;
        }
        fn = std::move(queue.front());
        queue.pop_front();
      }
      fn();
    }
    return true;
  }
  int Stage() const { return w->Model().stage; }
  // A user's check that finds the offer: true once the window shows it.
  bool CheckedToAvailable() {
    w->Check(true);
    return PumpUntil([&] { return Stage() == kStageAvailable; });
  }
  // The service answers each preferences save with `kept`, or fails it
  // with `failure` when `ok` is false.
  void AnswerSaves(bool ok, const char* failure, bool kept) {
    on_save = [ok, failure, kept]() -> Result<bool> {
      if (!ok) return Fail(Error::New(failure));
      return kept;
    };
  }
  std::vector<bool> Checks() {
    std::lock_guard l(rec_mu);
    return checks;
  }
};

TEST(UpdateWindowTest, ABackgroundOfferWithNothingToOfferQuitsWithoutAWindow) {
  for (auto err : {Error::Of(desktopupdate::kNoPendingUpdate), Error::New("service down")}) {
    Rig r;
    r.on_check = [err](bool) { return Result<std::optional<Update>>(Fail(err)); };
    r.w->Check(false);
    ASSERT_TRUE(r.PumpUntil([&] { return r.quits > 0; }));
    EXPECT_TRUE(r.shows.empty()) << err.Text();
    EXPECT_EQ(r.Checks(), std::vector<bool>{true}) << "a background offer asks only for the held candidate";
  }
}

TEST(UpdateWindowTest, AUserCheckShowsEachResult) {
  struct Case {
    const char* name;
    Result<std::optional<Update>> answer;
    int stage;
  } cases[] = {
      {"offer", Update{"2.4.1-build.7", "notes", "https://x/a"}, kStageAvailable},
      {"up to date", std::optional<Update>(), kStageUpToDate},
      {"failure", Fail(Error::New("502")), kStageFailed},
      {"no updater in this build", Fail(kUpdatesNotEnabled), kStageUnavailable},
  };
  for (auto& c : cases) {
    Rig r;
    r.on_check = [&c](bool) { return c.answer; };
    r.w->Check(true);
    EXPECT_EQ(r.Stage(), kStageChecking) << c.name;
    ASSERT_TRUE(r.PumpUntil([&] { return r.Stage() != kStageChecking; })) << c.name;
    EXPECT_EQ(r.Stage(), c.stage) << c.name;
    EXPECT_EQ(r.quits, 0) << c.name;
    ASSERT_FALSE(r.shows.empty());
    EXPECT_TRUE(r.shows.front()) << "a user check is shown with focus: " << c.name;
    EXPECT_EQ(r.Checks(), std::vector<bool>{false}) << c.name;
  }
}

TEST(UpdateWindowTest, AUserWhoArrivesDuringAnEmptyOfferGetsAFreshCheck) {
  Rig r;
  r.on_check = [](bool cached) -> Result<std::optional<Update>> {
    if (cached) return Fail(Error::Of(desktopupdate::kNoPendingUpdate));
    return std::optional<Update>(Update{"2.4.1-build.7", "n", "https://x/a"});
  };
  r.w->Check(false);
  r.w->Check(true);  // arrives while the offer's check runs: no second task
  ASSERT_TRUE(r.PumpUntil([&] { return r.Stage() == kStageAvailable; }));
  EXPECT_EQ(r.Checks(), (std::vector<bool>{true, false}));
  EXPECT_EQ(r.quits, 0);
}

TEST(UpdateWindowTest, AutomaticDownloadsWaitUnseenUntilTheInstallIsReady) {
  Rig r;
  r.auto_download = true;
  r.w->Check(false);
  ASSERT_TRUE(r.PumpUntil([&] { return r.Stage() == kStageReadyToRestart; }));
  // First shown at stage 6, without focus.
  EXPECT_EQ(r.shows, std::vector<bool>{false});
  EXPECT_FALSE(r.files_replaced.load());
  EXPECT_EQ(r.holds.load(), 0) << "nothing is prepared before the user says restart";
  r.w->Action("restart");
  EXPECT_EQ(r.Stage(), kStageInstalling);
  EXPECT_FALSE(r.w->MayClose());
  ASSERT_TRUE(r.PumpUntil([&] { return !r.relaunches.empty(); }));
  EXPECT_TRUE(r.files_replaced.load());
  EXPECT_EQ(r.relaunches[0], (std::vector<std::string>{"--mode", "lightweight"}));
  EXPECT_EQ(r.holds.load(), 1);
  EXPECT_EQ(r.releases.load(), 1);
  EXPECT_EQ(r.prepares.load(), 1);
  EXPECT_EQ(r.probes.load(), 3) << "files are replaced only once the helper has gone";
  EXPECT_EQ(r.resumes.load(), 0);
}

TEST(UpdateWindowTest, AFailedInstallAfterTheHelperStoppedStartsItAgain) {
  Rig r;
  r.after_confirm = [] { return Fail(Error::New("disk full")); };
  ASSERT_TRUE(r.CheckedToAvailable());
  r.w->Action("download");
  EXPECT_EQ(r.Stage(), kStageDownloading);
  ASSERT_TRUE(r.PumpUntil([&] { return r.Stage() == kStageReadyToRestart; }));
  r.w->Action("restart");
  ASSERT_TRUE(r.PumpUntil([&] { return r.Stage() == kStageFailed; }));
  EXPECT_EQ(r.resumes.load(), 1);
  EXPECT_EQ(r.releases.load(), 1);
  EXPECT_TRUE(r.relaunches.empty());
  // A fresh check for the user before the download.
  EXPECT_EQ(r.Checks(), (std::vector<bool>{false, false}));
}

TEST(UpdateWindowTest, PreparationFailuresFailTheInstallAndReleaseTheHold) {
  struct Case {
    const char* name;
    std::function<Result<bool>()> prepare;
    int close_views, resumes;
  } cases[] = {
      {"helper refuses", [] { return Result<bool>(Fail(Error::New("desktop integration is paused"))); }, 0, 0},
      // No helper runs: the views are closed directly and the install goes on.
      {"no helper", [] { return Result<bool>(false); }, 1, 0},
  };
  for (auto& c : cases) {
    Rig r;
    r.on_prepare = c.prepare;
    ASSERT_TRUE(r.CheckedToAvailable());
    r.w->Action("download");
    ASSERT_TRUE(r.PumpUntil([&] { return r.Stage() == kStageReadyToRestart; }));
    r.w->Action("restart");
    ASSERT_TRUE(r.PumpUntil([&] { return r.Stage() == kStageFailed || !r.relaunches.empty(); })) << c.name;
    EXPECT_EQ(r.close_views.load(), c.close_views) << c.name;
    EXPECT_EQ(r.resumes.load(), c.resumes) << c.name;
    EXPECT_EQ(r.releases.load(), 1) << c.name;
    EXPECT_EQ(r.files_replaced.load(), c.close_views == 1) << c.name;
  }
}

TEST(UpdateWindowTest, ASecondPreparationInOneAttemptIsRefused) {
  Rig r;
  ASSERT_TRUE(r.w->PrepareInstall(Context::Background()));
  auto again = r.w->PrepareInstall(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kAlreadyPrepared));
  EXPECT_EQ(r.holds.load(), 1);
}

TEST(UpdateWindowTest, RestartDoesNothingOutsideStageSix) {
  Rig r;
  ASSERT_TRUE(r.CheckedToAvailable());
  r.w->Action("restart");
  EXPECT_EQ(r.Stage(), kStageAvailable);
  r.w->Action("download");
  r.w->Action("restart");  // stage 4
  EXPECT_EQ(r.Stage(), kStageDownloading);
  // "later" at stage 6 ends the root context: the install gives up and
  // nothing is replaced.
  ASSERT_TRUE(r.PumpUntil([&] { return r.Stage() == kStageReadyToRestart; }));
  r.w->Action("later");
  EXPECT_EQ(r.quits, 1);
  r.w->Close();
  EXPECT_FALSE(r.files_replaced.load());
  EXPECT_EQ(r.holds.load(), 0);
}

TEST(UpdateWindowTest, TheAutomaticDownloadBoxFollowsTheServicesAnswer) {
  for (bool ok : {true, false}) {
    Rig r;
    r.AnswerSaves(ok, "cannot save update preferences", true);
    ASSERT_TRUE(r.CheckedToAvailable());
    r.w->Action("automatic-downloads");
    EXPECT_TRUE(r.w->Model().automatic_downloads);
    // While the save runs, neither a second flip nor a download starts.
    r.w->Action("automatic-downloads");
    r.w->Action("download");
    EXPECT_EQ(r.Stage(), kStageAvailable);
    // Once the answer is in, a download may start again; the box shows
    // what the service kept.
    ASSERT_TRUE(r.PumpUntil([&] {
      r.w->Action("download");
      return r.w->Installing();
    }));
    EXPECT_EQ(r.w->Model().automatic_downloads, ok);
    std::lock_guard l(r.rec_mu);
    ASSERT_EQ(r.saves.size(), 1u);
    EXPECT_EQ(r.saves[0].first, std::optional<bool>(true));
  }
}

TEST(UpdateWindowTest, SkipQuitsOnlyWhenTheServiceTookIt) {
  for (bool ok : {true, false}) {
    Rig r;
    r.AnswerSaves(ok, "invalid skipped version", false);
    ASSERT_TRUE(r.CheckedToAvailable());
    r.w->Action("skip");
    if (ok) {
      ASSERT_TRUE(r.PumpUntil([&] { return r.quits == 1; }));
    } else {
      ASSERT_TRUE(r.PumpUntil([&] {
        std::lock_guard l(r.rec_mu);
        return r.saves.size() == 1;
      }));
      r.w->Close();  // the save's task has ended: nothing more is posted
      EXPECT_EQ(r.quits, 0);
      EXPECT_EQ(r.Stage(), kStageAvailable);
    }
    std::lock_guard l(r.rec_mu);
    EXPECT_EQ(r.saves[0].second, "2.4.1-build.7");
  }
}

}  // namespace
}  // namespace kivo::appupdates
