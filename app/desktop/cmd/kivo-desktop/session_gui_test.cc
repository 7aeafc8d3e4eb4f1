// The desktop session's state machine with a fake helper, a fake clock and
// the UI thread's queue drained by hand: no display, no service.
#include "app/desktop/cmd/kivo-desktop/session_gui.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_about.h"
#include "app/desktop/internal/desktopui/sidebar_announcement.h"
#include "internal/base/base_testutil_test.h"
#include "internal/base/gcc_warnings.h"
#include "internal/climigration/state.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/client.h"
#include "internal/localapi/errors.h"

namespace kivo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Context;

// A helper whose answers the test gives: each command waits until the
// test answers it (or a preset answer exists), so what happens while a
// request is in flight can be looked at.
class FakeHelper {
 public:
  Status Call(const Context& ctx, const std::string& command, const std::optional<json>& payload,
              nlohmann::ordered_json* result) {
    std::unique_lock l(mu_);
    calls_.push_back({command, payload.value_or(json())});
    cv_.notify_all();
    for (;;) {
      if (auto it = preset_.find(command); it != preset_.end()) {
        if (result != nullptr) *result = it->second.second;
        return it->second.first;
      }
      if (auto it = answers_.find(command); it != answers_.end() && !it->second.empty()) {
        // GCC 12 takes the copied status's error for one read uninitialised.
        KIVO_GCC_IGNORE("-Wmaybe-uninitialized")
        Status st = it->second.front();
        KIVO_GCC_RESTORE
        it->second.pop_front();
        return st;
      }
      if (ctx.Done()) return Fail(*ctx.Err());
      cv_.wait_for(l, 10ms);
    }
  }
  void Answer(const std::string& command, Status st) {
    std::lock_guard l(mu_);
    answers_[command].push_back(std::move(st));
    cv_.notify_all();
  }
  void Preset(const std::string& command, Status st, nlohmann::ordered_json result = {}) {
    std::lock_guard l(mu_);
    preset_[command] = {std::move(st), std::move(result)};
  }
  // Answers given and not yet taken.
  size_t Pending(const std::string& command) {
    std::lock_guard l(mu_);
    auto it = answers_.find(command);
    return it == answers_.end() ? 0 : it->second.size();
  }
  size_t Count(const std::string& command) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.first == command;
    return n;
  }
  json LastPayload(const std::string& command) {
    std::lock_guard l(mu_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->first == command) return it->second;
    }
    return json();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> calls_;
  std::map<std::string, std::deque<Status>> answers_;
  std::map<std::string, std::pair<Status, nlohmann::ordered_json>> preset_;
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(profile_);
    helper_.Preset("status", Ok(), nlohmann::ordered_json{{"login_enabled", true}});
  }
  void TearDown() override {
    if (session_) session_->Close();
  }

  void Make(std::string token = "") {
    auto flow = setupflow::Flow::Open(profile_);
    ASSERT_TRUE(flow) << flow.error().Text();
    SessionHost h;
    h.helper = [this](const Context& c, const std::string& cmd, const std::optional<json>& p,
                      nlohmann::ordered_json* r) { return helper_.Call(c, cmd, p, r); };
    h.post = [this](std::function<void()> f) {
      std::lock_guard l(post_mu_);
      posted_.push_back(std::move(f));
    };
    h.service = [this](const Context&) -> Result<json> {
      if (!service_running_) return Fail(Error::Of(api::kServiceNotRunning));
      return json{{"id", "svc-1"}};
    };
    h.stop_service = [this](const Context&, const std::string& id) {
      stopped_ = id;
      return Status(Ok());
    };
    h.redraw = [this] { ++redraws_; };
    h.redraw_after = [](double) {};
    h.quit = [this] {
      ++quits_;
      if (session_->RequestQuit()) ++accepted_quits_;
    };
    h.resize = [this](bool setup) { resized_.push_back(setup); };
    h.new_desktop = [this](const Context& c) { return desktopui::NewDesktop(c, &client_, clock_); };
    h.language = [] { return std::string("en"); };
    h.panel_chord = [this] { return chord_; };
    h.bind_platform = bind_platform_;
    session_ = std::make_unique<DesktopSession>(std::move(h), ctx_, std::shared_ptr<setupflow::Flow>(std::move(*flow)),
                                                profile_, std::move(token), clock_);
  }

  // Runs what background tasks handed to the UI thread, until `done`.
  bool Drain(const std::function<bool()>& done) {
    return base::testing::WaitUntil(
        [&] {
          std::deque<std::function<void()>> work;
          {
            std::lock_guard l(post_mu_);
            work.swap(posted_);
          }
          for (auto& f : work) f();
          return done();
        },
        30s);
  }

  // Moves the clock to `t`, or until the start has ended, one timer at a
  // time, each once the code under test waits for one (the follower's
  // status request in flight may be moved past, by its 1 s at most).
  bool StepUntil(runtime::TimePoint t) {
    for (int i = 0; i < 1000; ++i) {
      if (!Drain([&] { return clock_.UntilNextTimer().has_value() || !session_->starting(); })) return false;
      if (!session_->starting() || clock_.Now() >= t) return true;
      const auto next = std::max(clock_.UntilNextTimer().value_or(runtime::Duration::zero()), runtime::Duration::zero());
      clock_.Advance(std::min<runtime::Duration>(next, t - clock_.Now()));
    }
    return false;
  }

  void WritePendingImport() {
    climigration::State st;
    st.status = "pending";
    st.resume_desktop = true;
    ASSERT_TRUE(climigration::Write(profile_, st));
  }

  fsutil::testing::TestDir dir_;
  std::string profile_ = dir_.path() + "/profile";
  runtime::FakeClock clock_;
  Context ctx_ = Context::BackgroundWithClock(clock_);
  api::Client client_{dir_.path() + "/no.sock"};
  FakeHelper helper_;
  std::mutex post_mu_;
  std::deque<std::function<void()>> posted_;
  bool service_running_ = false;
  std::string stopped_;
  int redraws_ = 0, quits_ = 0, accepted_quits_ = 0;
  std::vector<bool> resized_;
  std::string chord_ = "Ctrl+`";
  std::function<void(desktopui::Desktop&)> bind_platform_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(Session, ASlowStartIsShownAndTheMainWindowWaitsForTheMinimum) {
  Make();
  session_->Start();
  EXPECT_TRUE(session_->starting());
  EXPECT_EQ(session_->phase(), "tray_request");
  ASSERT_TRUE(base::testing::WaitUntil([&] { return helper_.Count("start-runtime") == 1; }, 30s));
  EXPECT_EQ(helper_.LastPayload("start-runtime"), json("")) << "without a token the payload is the mode alone";
  clock_.Advance(kSlowStartAfter - 1ms);
  ASSERT_TRUE(Drain([] { return true; }));
  EXPECT_FALSE(session_->slow());
  clock_.Advance(1ms);
  ASSERT_TRUE(Drain([&] { return session_->slow(); }));
  session_->StartRuntime("");  // one start at a time
  EXPECT_EQ(helper_.Count("start-runtime"), 1u);

  helper_.Answer("start-runtime", Ok());
  ASSERT_TRUE(Drain([&] { return session_->desktop() != nullptr; }));
  EXPECT_FALSE(session_->starting());
  EXPECT_FALSE(session_->slow());
  EXPECT_EQ(session_->phase(), "history");
  EXPECT_TRUE(session_->message().empty());
  // The start-up view's first frame starts its one second.
  ui::TextEngine text;
  ui::Ui ui(text);
  ui::WindowFace& window = ui;  // what a host drives
  ui::FrameInfo info;
  info.width = 1100;
  info.height = 720;
  window.BeginFrame(info, {});
  session_->View(ui);
  window.EndFrame();
  ASSERT_NE(ui.Find("preparing-root"), nullptr);
  EXPECT_FALSE(session_->main_window_shown(clock_.Now() + 999ms));
  EXPECT_TRUE(session_->main_window_shown(clock_.Now() + 1s));
  // The status loop follows the helper.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return session_->host_state().login_enabled; }, 30s));
}

TEST_F(Session, AQuitDuringAStartWaitsForItsAnswerAndOpensNoWindow) {
  Make();
  session_->Start();
  EXPECT_FALSE(session_->RequestQuit());
  EXPECT_TRUE(session_->closing());
  helper_.Answer("start-runtime", Ok());
  ASSERT_TRUE(Drain([&] { return quits_ == 1; }));
  EXPECT_EQ(accepted_quits_, 1);
  EXPECT_EQ(session_->desktop(), nullptr);
}

TEST_F(Session, AFailedFinishWithAPendingImportShowsSetupAgain) {
  WritePendingImport();
  Make();
  session_->ShowSetup(false);
  ASSERT_TRUE(session_->setup_shown());
  EXPECT_EQ(resized_, std::vector<bool>{true});
  session_->StartRuntime("finish-setup");
  helper_.Answer("start-runtime", Fail(setupflow::kErrMigrationPending));
  ASSERT_TRUE(Drain([&] { return !session_->starting(); }));
  EXPECT_TRUE(session_->setup_shown());
  EXPECT_TRUE(session_->message().empty()) << "no start-up error";
  EXPECT_EQ(session_->desktop(), nullptr);
}

// The welcome names the Quick Panel chord the settings hold as it opens,
// and the one they hold after a change.
TEST_F(Session, TheSetupScreenFollowsTheSettingsQuickPanelChord) {
  Make();
  session_->ShowSetup(false);
  ASSERT_TRUE(session_->setup_shown());
  EXPECT_EQ(session_->screen()->model().PanelChord, "Ctrl+`");
  chord_ = "Ctrl+Shift+K / Alt+Q";
  session_->PanelChordChanged();
  EXPECT_EQ(session_->screen()->model().PanelChord, "Ctrl+Shift+K / Alt+Q");
  chord_.clear();
  session_->PanelChordChanged();
  EXPECT_EQ(session_->screen()->model().PanelChord, "");
}

TEST_F(Session, AFailedStartGoesToTheSetupScreenOrAPersistentToast) {
  Make();
  session_->ShowSetup(false);
  session_->StartRuntime("finish-setup");
  helper_.Answer("start-runtime", Fail(Error::New("boom")));
  ASSERT_TRUE(Drain([&] { return !session_->starting(); }));
  ASSERT_TRUE(session_->setup_shown());
  EXPECT_EQ(session_->screen()->model().Error, kStartFailedText);
  EXPECT_TRUE(session_->toasts().items().empty());
  session_.reset();

  Make();
  session_->Start();
  helper_.Answer("start-runtime", Fail(Error::New("boom")));
  ASSERT_TRUE(Drain([&] { return !session_->starting(); }));
  EXPECT_EQ(session_->message(), kStartFailedText);
  ASSERT_EQ(session_->toasts().items().size(), 1u);
  EXPECT_EQ(session_->toasts().items()[0].id, "startup-error");
  // The retry clears the error and its toast.
  session_->Start();
  EXPECT_TRUE(session_->message().empty());
  EXPECT_TRUE(session_->toasts().items().empty());
  helper_.Answer("start-runtime", Ok());
  ASSERT_TRUE(Drain([&] { return session_->desktop() != nullptr; }));
}

// A service that rebuilds an older history's search index before it can
// answer: the helper says how far (its word wakes the window's reading),
// the start-up view says so instead of calling the start slow, and the
// window's one request waits 30 s past the rebuild's last step rather than
// 30 s in all; the start then fails with its own text, also when the
// helper's word that the rebuild is over came first.
TEST_F(Session, AStartWaitsWhileTheServiceRebuildsItsSearchIndexAndSaysSo) {
  Make();
  session_->Start();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return helper_.Count("start-runtime") == 1; }, 30s));
  const runtime::TimePoint asked = clock_.Now();
  auto rebuild = [&](std::optional<int> percent) {
    nlohmann::ordered_json status{{"login_enabled", true}};
    if (percent) status["search_rebuild_percent"] = *percent;
    helper_.Preset("status", Ok(), status);
    session_->HostChanged();
    return Drain([&] { return session_->rebuild_percent() == percent; });
  };

  ASSERT_TRUE(rebuild(40));
  ASSERT_TRUE(StepUntil(asked + kSlowStartAfter));
  ASSERT_TRUE(Drain([&] { return session_->slow(); }));
  {
    ui::TextEngine text;
    ui::Ui ui(text);
    ui::WindowFace& window = ui;
    ui::FrameInfo info;
    info.width = 1100;
    info.height = 720;
    window.BeginFrame(info, {});
    session_->View(ui);
    window.EndFrame();
    const ui::Element* desc = ui.Find("preparing-desc");
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->text, "Rebuilding the history's search index (40%)…");
  }
  ASSERT_TRUE(StepUntil(asked + 20s));
  ASSERT_TRUE(session_->starting());
  ASSERT_TRUE(rebuild(60));
  const runtime::TimePoint moved = clock_.Now();
  // The helper's start ends: its status no longer names a rebuild.
  ASSERT_TRUE(rebuild(std::nullopt));
  ASSERT_TRUE(StepUntil(runtime::TimePoint::max()));
  ASSERT_FALSE(session_->starting());
  EXPECT_GE(clock_.Now() - moved, kStartRuntimeLimit) << "the request waits 30 s past the last step";
  EXPECT_LE(clock_.Now() - moved, kStartRuntimeLimit + 1s);
  EXPECT_EQ(helper_.Count("start-runtime"), 1u) << "one request, never made again";
  EXPECT_EQ(session_->message(), kRebuildFailedText);
  EXPECT_EQ(session_->rebuild_percent(), std::nullopt);

  // A start that sees no rebuild fails after its 30 s as it always did.
  session_->Start();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return helper_.Count("start-runtime") == 2; }, 30s));
  const runtime::TimePoint again = clock_.Now();
  ASSERT_TRUE(StepUntil(runtime::TimePoint::max()));
  ASSERT_FALSE(session_->starting());
  EXPECT_GE(clock_.Now() - again, kStartRuntimeLimit);
  EXPECT_LE(clock_.Now() - again, kStartRuntimeLimit + 1s);
  EXPECT_EQ(session_->message(), kStartFailedText);
}

TEST_F(Session, AStartUpTokenTravelsWithTheModeAndTheKind) {
  Make("tok-1");
  session_->Start();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return helper_.Count("start-runtime") == 1; }, 30s));
  EXPECT_EQ(helper_.LastPayload("start-runtime"), (json{{"mode", ""}, {"token", "tok-1"}, {"kind", "setup"}}));
  helper_.Answer("start-runtime", Ok());
  ASSERT_TRUE(Drain([&] { return session_->desktop() != nullptr; }));
}

TEST_F(Session, RestartAndStopServiceFollowTheirState) {
  Make();
  std::optional<Status> restarted;
  session_->Restart(true, [&](Status st) { restarted = st; });
  ASSERT_TRUE(restarted.has_value());
  EXPECT_TRUE(restarted->error().Is(kErrNotReadyToRestart)) << "no main window yet";

  // No service runs: nothing to stop, the application quits.
  session_->StopServiceAndQuit([](Status) { ADD_FAILURE() << "no failure expected"; });
  ASSERT_TRUE(Drain([&] { return quits_ == 1; }));
  EXPECT_TRUE(stopped_.empty());
  service_running_ = true;
  session_->StopServiceAndQuit([](Status) {});
  ASSERT_TRUE(Drain([&] { return quits_ == 2; }));
  EXPECT_EQ(stopped_, "svc-1");
}

TEST_F(Session, AnImportFromTheMainWindowPausesAndShowsTheMigrationScreens) {
  Make();
  session_->Start();
  helper_.Answer("start-runtime", Ok());
  ASSERT_TRUE(Drain([&] { return session_->desktop() != nullptr; }));
  // A pause the helper refuses keeps the main window.
  session_->Migrate();
  EXPECT_TRUE(session_->starting());
  helper_.Answer("pause-runtime", Fail(Error::New("standalone")));
  ASSERT_TRUE(Drain([&] { return !session_->starting(); }));
  EXPECT_NE(session_->desktop(), nullptr);
  EXPECT_FALSE(session_->setup_shown());

  session_->Migrate();
  helper_.Answer("pause-runtime", Ok());
  ASSERT_TRUE(Drain([&] { return session_->setup_shown(); }));
  EXPECT_EQ(session_->desktop(), nullptr);
  EXPECT_TRUE(session_->screen()->model().MigrationOnly);
  EXPECT_EQ(session_->screen()->model().Stage, "confirm");
}

TEST_F(Session, TheMainWindowsChoicesAreKeptInTheSetupState) {
  Make();
  int closed = 0;
  session_->SetCloseWindow([&] { ++closed; });
  session_->DismissRemoteAnnouncement(" news-1 ");
  session_->DismissRemoteAnnouncement("news-2");
  session_->ConfirmLightweightClose(true);
  EXPECT_EQ(closed, 1);
  session_->Close();  // the dismissals' tasks are joined
  auto st = setupflow::ReadDesktopState(profile_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->state.DismissedLightweightClosePrompt);
  std::vector<std::string> ids = st->state.DismissedAnnouncements;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"news-1", "news-2"}));
}

// A new main window starts with what the setup state kept and the
// helper reports, and with the program's platform actions.
// The window's own frame reaches the setup screen's caption inset, the
// start-up view's caption bar and the main window's toolbar, and a new one
// (the desktop's button layout changed) replaces it where it is shown.
TEST_F(Session, TheWindowChromeReachesEachViewAsItComes) {
  Make();
  int decorated = 0, wrapped = 0;
  std::string decorated_key;
  auto keyed = [](const char* key) {
    return [key](ui::Ui& ui) {
      ui::Style s;
      s.width = 20;
      s.height = 20;
      ui.Key(key);
      ui.Open(ui::Kind::Box, s);
      ui.Close();
    };
  };
  WindowChrome chrome;
  chrome.leading = keyed("own-leading");
  chrome.trailing = keyed("own-trailing");
  chrome.leading_w = 54;
  chrome.trailing_w = 142;
  chrome.decorate_root = [&](ui::Ui&, ui::Element& root, bool, float) {
    ++decorated;
    decorated_key = root.key;
  };
  chrome.corner_radius = [] { return 12.f; };
  chrome.layout = [&](ui::Ui& ui, const std::function<void()>& body) {
    ++wrapped;
    ui::Style s;
    s.grow = 1;
    ui.Key("own-layout");
    ui.Open(ui::Kind::Box, s);
    body();
    ui.Close();
  };
  session_->SetWindowChrome(chrome);

  ui::TextEngine text;
  ui::Ui ui(text);
  ui::WindowFace& window = ui;  // what a host drives
  auto frame = [&] {
    ui::FrameInfo info;
    info.width = 1100;
    info.height = 720;
    window.BeginFrame(info, {});
    session_->View(ui);
    window.EndFrame();
  };
  auto inside = [&](const char* key, const char* parent) {
    const ui::Element* e = ui.Find(key);
    const ui::Element* p = ui.Find(parent);
    return e != nullptr && p != nullptr && e->parent >= 0 && &ui.elements()[e->parent] == p;
  };
  session_->ShowSetup(false);
  frame();
  EXPECT_TRUE(inside("own-leading", "setup-caption"));
  EXPECT_TRUE(inside("own-trailing", "setup-caption"));
  EXPECT_EQ(decorated, 1);
  EXPECT_EQ(decorated_key, "setup-root") << "the setup screen's root, as built";
  EXPECT_EQ(wrapped, 0) << "setup draws its own caption area";

  session_->StartRuntime("finish-setup");
  helper_.Answer("start-runtime", Ok());
  ASSERT_TRUE(Drain([&] { return session_->desktop() != nullptr; }));
  frame();
  EXPECT_EQ(wrapped, 1) << "the start-up view sits in the window layout";
  ASSERT_NE(ui.Find("own-layout"), nullptr);
  EXPECT_NE(ui.Find("preparing-root"), nullptr);

  desktopui::viewState& v = session_->desktop()->d();
  ASSERT_TRUE(v.toolbarLeading && v.toolbarTrailing && v.decorateRoot && v.windowCornerRadius);
  EXPECT_EQ(v.hostLeadingW, 54);
  EXPECT_EQ(v.hostTrailingW, 142);
  EXPECT_EQ(v.windowCornerRadius(), 12);
  // The main window's frame calls the hooks in its toolbar and on its root.
  const int before = decorated;
  ui::FrameInfo info;
  info.width = 1100;
  info.height = 720;
  window.BeginFrame(info, {});
  ui::Style root;
  root.grow = 1;
  ui.Open(ui::Kind::Box, root);
  v.toolbarTrailing(ui);
  v.decorateRoot(ui, 0, false, 1);
  ui.Close();
  window.EndFrame();
  EXPECT_NE(ui.Find("own-trailing"), nullptr);
  EXPECT_EQ(decorated, before + 1);

  // A layout without buttons on either side (a tiling desktop).
  WindowChrome bare;
  bare.corner_radius = chrome.corner_radius;
  session_->SetWindowChrome(bare);
  EXPECT_FALSE(v.toolbarLeading || v.toolbarTrailing || v.decorateRoot);
  EXPECT_EQ(v.hostLeadingW, 0);
  EXPECT_EQ(v.hostTrailingW, 0);
  frame();
  EXPECT_EQ(ui.Find("own-trailing"), nullptr);
}

// The frame mode the window was built with reaches the main window once
// its runtime starts (the appearance page's "reopen window" pill compares
// the saved setting with it), and a later chrome of the same window keeps
// it.
TEST_F(Session, TheMainWindowKnowsTheFrameItsWindowWasBuiltWith) {
  Make();
  WindowChrome chrome;
  chrome.system_frame = true;
  session_->SetWindowChrome(chrome);
  session_->Start();
  helper_.Answer("start-runtime", Ok());
  ASSERT_TRUE(Drain([&] { return session_->desktop() != nullptr; }));
  desktopui::viewState& v = session_->desktop()->d();
  EXPECT_EQ(v.windowFrame, std::optional<bool>(true));
  session_->SetWindowChrome(chrome);  // the desktop's button layout changed
  EXPECT_EQ(v.windowFrame, std::optional<bool>(true));
}

TEST_F(Session, TheMainWindowIsBoundToTheSetupStateTheHelperAndThePlatform) {
  {
    auto flow = setupflow::Flow::Open(profile_);
    ASSERT_TRUE(flow);
    ASSERT_TRUE((*flow)->DismissAnnouncement("old-news"));
    ASSERT_TRUE((*flow)->DismissLightweightClosePrompt());
  }
  helper_.Preset("status", Ok(),
                 nlohmann::ordered_json{{"shortcut", {{"effective", "Ctrl+Alt+V"}, {"error", "chord taken"}}}});
  desktopui::Desktop* bound = nullptr;
  bind_platform_ = [&](desktopui::Desktop& d) { bound = &d; };
  Make();
  int closed = 0;
  session_->SetCloseWindow([&] { ++closed; });
  session_->Start();
  helper_.Answer("start-runtime", Ok());
  ASSERT_TRUE(Drain([&] { return session_->desktop() != nullptr; }));
  EXPECT_EQ(bound, session_->desktop());
  desktopui::viewState& v = session_->desktop()->d();

  EXPECT_TRUE(v.settingsPages.lightweightClose.dismissed);
  EXPECT_TRUE(desktopui::announcementDismissed(v.announcement, "old-news"));
  EXPECT_FALSE(desktopui::announcementDismissed(v.announcement, "new-news"));

  // The rail and the settings pages read the same registration.
  ASSERT_TRUE(v.quickShortcutStatus);
  const std::pair<std::string, std::string> want{"Ctrl+Alt+V", "chord taken"};
  EXPECT_TRUE(base::testing::WaitUntil([&] { return v.quickShortcutStatus() == want; }, 30s));

  ASSERT_TRUE(v.settingsPages.retryQuickShortcut && v.settingsPages.openQuickPanel);
  // Answered at once: the requests run on tasks of their own, which must
  // be over before the fixture goes.
  helper_.Preset("retry-shortcut", Ok());
  helper_.Preset("open-quick-panel", Ok());
  v.settingsPages.retryQuickShortcut();
  v.settingsPages.openQuickPanel();
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] { return helper_.Count("retry-shortcut") == 1 && helper_.Count("open-quick-panel") == 1; }, 30s));

  // A route (the tray's pending requests, a notification, the panel)
  // opens its page in the window that is already there.
  session_->OpenAction("settings:notifications");
  EXPECT_EQ(v.page, "settings");
  EXPECT_EQ(v.settings, "notifications");
  session_->OpenAction("main");
  EXPECT_EQ(v.page, "history");

  ASSERT_TRUE(v.quit);
  v.quit();
  EXPECT_EQ(quits_, 1);
  ASSERT_TRUE(v.settingsPages.lightweightClose.onConfirm);
  v.settingsPages.lightweightClose.onConfirm(false);
  EXPECT_EQ(closed, 1);
}

// The helper's status is read when the main window opens, again when the
// helper says it changed, and otherwise only after the long fallback on
// the session's clock: an idle window asks nothing every few seconds.
TEST_F(Session, TheHelpersStatusIsReadWhenItChangesAndOnALongFallback) {
  Make();
  session_->Start();
  helper_.Answer("start-runtime", Ok());
  ASSERT_TRUE(Drain([&] { return session_->desktop() != nullptr; }));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return session_->host_state().login_enabled; }, 30s));
  EXPECT_EQ(helper_.Count("status"), 1u);

  helper_.Preset("status", Ok(), nlohmann::ordered_json{{"login_enabled", false}, {"login_error", "denied"}});
  session_->HostChanged();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return session_->host_state().login_error == "denied"; }, 30s));
  EXPECT_EQ(helper_.Count("status"), 2u);

  // No word from the helper: the fallback reading comes with the clock.
  // The clock moves in steps, as the loop may not be waiting yet.
  helper_.Preset("status", Ok(), nlohmann::ordered_json{{"login_enabled", true}});
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        clock_.Advance(std::chrono::seconds(kFollowHostFallback) / 10);
        return session_->host_state().login_enabled;
      },
      30s))
      << helper_.Count("status");
}

TEST_F(Session, TheAboutPageChecksForUpdatesThroughTheHelper) {
  Make();
  session_->Start();
  helper_.Answer("start-runtime", Ok());
  ASSERT_TRUE(Drain([&] { return session_->desktop() != nullptr; }));
  desktopui::viewState& v = session_->desktop()->d();
  ASSERT_TRUE(v.about.updateRead && v.about.updateCheck);
  EXPECT_EQ(v.about.updateRead().Owner, "");  // not decided yet

  // A failed request: the page's notice, the owner still unknown.
  helper_.Answer("check-updates", Fail(Error::New("helper gone")));
  desktopui::triggerAboutUpdateCheck(v, v.about.updateRead(), false);
  EXPECT_TRUE(v.about.updateChecking);
  ASSERT_TRUE(Drain([&] { return !v.about.updateChecking; }));
  EXPECT_EQ(v.about.updateNotice, "无法完成更新。请重试。");
  EXPECT_EQ(v.about.updateRead().Owner, "");

  // An owner outside the program: the manual-update dialog, and the owner
  // is kept for the next drawing although the status loop reports none.
  helper_.Preset("check-updates", Ok(), nlohmann::ordered_json{{"owner", "flatpak"}, {"supported", false}});
  desktopui::triggerAboutUpdateCheck(v, v.about.updateRead(), false);
  ASSERT_TRUE(Drain([&] { return !v.about.updateChecking; }));
  EXPECT_TRUE(v.about.manualUpdateOpen);
  EXPECT_EQ(helper_.Count("check-updates"), 2u);
  const desktopui::UpdateStatus now = v.about.updateRead();
  EXPECT_EQ(now.Owner, "flatpak");
  EXPECT_FALSE(now.Supported);
}

TEST_F(Session, TheAboutPagesSwitchesChangeAtOnceAndFollowTheHelpersAnswer) {
  helper_.Preset(
      "status", Ok(),
      nlohmann::ordered_json{
          {"updates",
           {{"supported", true}, {"owner", "direct"}, {"auto_check_update", true}, {"auto_download_update", false}}}});
  Make();
  session_->Start();
  helper_.Answer("start-runtime", Ok());
  ASSERT_TRUE(Drain([&] { return session_->desktop() != nullptr; }));
  desktopui::viewState& v = session_->desktop()->d();
  ASSERT_TRUE(v.about.updateSetPrefs) << "the switches are unlocked";
  ASSERT_TRUE(Drain([&] { return v.about.updateRead().Supported; }));

  // While the helper's answer is held back the switch shows the new value,
  // and only the value changed travels. A failed request leaves the shown
  // value for the next status to mend.
  v.about.updateSetPrefs(std::nullopt, true);
  EXPECT_TRUE(v.about.updateRead().AutoDownloadUpdate);
  EXPECT_TRUE(v.about.updateRead().AutoCheckUpdate);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return helper_.Count("set-update-prefs") == 1; }, 30s));
  EXPECT_EQ(helper_.LastPayload("set-update-prefs"), (json{{"auto_download_update", true}}));
  helper_.Answer("set-update-prefs", Fail(Error::New("helper gone")));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return helper_.Pending("set-update-prefs") == 0; }, 30s));
  ASSERT_TRUE(Drain([] { return true; }));
  EXPECT_TRUE(v.about.updateRead().AutoDownloadUpdate);

  // The helper's answer is what the service keeps: it replaces the wish.
  // The answer is given once the request is out, so the wish is looked at
  // while it is the only word.
  v.about.updateSetPrefs(false, std::nullopt);
  EXPECT_FALSE(v.about.updateRead().AutoCheckUpdate);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return helper_.Count("set-update-prefs") == 2; }, 30s));
  EXPECT_FALSE(v.about.updateRead().AutoCheckUpdate);
  EXPECT_EQ(helper_.LastPayload("set-update-prefs"), (json{{"auto_check_update", false}}));
  helper_.Preset("set-update-prefs", Ok(),
                 nlohmann::ordered_json{{"supported", true},
                                        {"owner", "direct"},
                                        {"auto_check_update", true},
                                        {"auto_download_update", false},
                                        {"available_version", "2.5.0-build.9"}});
  ASSERT_TRUE(Drain([&] { return v.about.updateRead().AvailableVersion == "2.5.0-build.9"; }));
  const desktopui::UpdateStatus now = v.about.updateRead();
  EXPECT_TRUE(now.AutoCheckUpdate);
  EXPECT_FALSE(now.AutoDownloadUpdate);
}

}  // namespace
}  // namespace kivo::desktop
