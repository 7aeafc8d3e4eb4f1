// The setup screen's state machine on a real profile directory (no
// display): detection, begin, the stages' way out, start-up failures, close
// requests, the run's failure and the accessibility stage with fake hooks;
// and one frame of each stage drawn offscreen.
#include <array>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/setupui/screen.h"
#include "app/desktop/internal/setupui/view.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/text.h"
#include "app/desktop/internal/ui/ui.h"
#include "engine/engine.h"
#include "engine/options.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/v1migration/profile_writer_for_tests.h"

namespace kivo::setupui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fsutil::testing::TestDir;

// Gives each test its own profile directory with a flow open on it, and a Screen whose outside
// dependencies are the fixture's members. A test sets those members, calls New() and Settle(),
// drives the screen through actions(), and reads back model(), toasts() and entered_. The flow is
// shared by the screens of one test, so what one screen saves, such as the source directory, is
// there for the next.
class SetupScreen : public ::testing::Test {
 protected:
  // The profile directory has to exist before the flow opens on it. A fatal failure here makes
  // gtest skip the test body, so the tests may use flow_ without checking it.
  void SetUp() override {
    fs::create_directories(profile_);
    auto flow = setupflow::Flow::Open(profile_);
    ASSERT_TRUE(flow) << flow.error().Text();
    flow_ = std::move(*flow);
  }

  // A directory the detector takes for v1 data.
  std::string MakeV1(const std::string& name) {
    // A vault directory with a keyslot.json is all that detection needs here, even with "{}" as
    // its content. The content is not enough for an import, so a run started on such a directory
    // ends in "failed". The temporary stream is closed at the end of its statement, so the file is
    // complete when the path is returned.
    std::string d = dir_.path() + "/" + name;
    fs::create_directories(d + "/vault");
    std::ofstream(d + "/vault/keyslot.json") << "{}";
    return d;
  }

  // Builds a screen in English on the fixture's flow. Calling it again makes a second screen on
  // the same saved state, as a reopened window would have.
  std::unique_ptr<Screen> New(bool migration_only = false) {
    ScreenDeps deps;
    // The lambda reads default_source_ when the screen asks for it, not when New() runs. The value
    // that counts is the one the member holds at that moment, so tests set it before they build
    // the screen.
    deps.default_source = [this] { return Result<std::string>(default_source_); };
    deps.pick_folder = [this](const std::string&, const std::string&,
                              std::function<void(Result<std::optional<std::string>>)> done) { done(picked_); };
    // Unlike the two lambdas above, the hooks are taken here, when New() runs. A test that wants
    // accessibility hooks has to fill a11y_ first; setting it afterwards does not reach a screen
    // already built.
    deps.a11y = a11y_;
    // Idle work is queued instead of run, so a test decides when each turn happens and can change
    // the stage or destroy the screen in between.
    deps.idle = [this](std::function<void()> fn) { idles_.push_back(std::move(fn)); };
    // The enter callback only records its skip argument. The size of entered_ is then the number
    // of times the screen entered, and each value says whether it asked to skip the import.
    return Screen::New(
        flow_, "en", migration_only, [this](bool skip) { entered_.push_back(skip); }, deps);
  }

  // Runs the idle turn queued first; false when none was.
  bool RunIdle() {
    // The turn is moved out and erased before it runs, because running it may queue the next one
    // into the same vector. Calling it in place would let that push move the function while it
    // executes.
    if (idles_.empty()) return false;
    auto fn = std::move(idles_.front());
    idles_.erase(idles_.begin());
    fn();
    return true;
  }

  // Polls (the UI thread's frame) until detection has answered.
  void Settle(Screen& s) {
    // Detection's answer reaches the model through Poll(), so polling has to be part of the wait
    // itself. The assertion ends only this helper on a timeout, not the calling test, whose own
    // checks then fail on a screen still detecting.
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          s.Poll();
          return !s.model().Detecting;
        },
        30s));
  }

  // Looks a toast up by its id, so the tests do not depend on its wording or on what other toasts
  // are up.
  static bool HasToast(Screen& s, std::string_view id) {
    for (const auto& t : s.toasts().items()) {
      if (t.id == id) return true;
    }
    return false;
  }

  // Declared first because the two paths below are built from it in their initialisers, and
  // members are initialised in declaration order. Destruction runs the other way, so the fixture
  // lets go of its flow before the directory object is destroyed.
  TestDir dir_;
  std::string profile_ = dir_.path() + "/profile";
  // Never created on disk, so detection finds nothing unless a test points this at a MakeV1
  // directory.
  std::string default_source_ = dir_.path() + "/no-v1-here";
  // By default the dialog succeeds without a folder. A test puts a path here for a choice, or an
  // error for a dialog that failed.
  Result<std::optional<std::string>> picked_ = std::optional<std::string>();
  // Left without hooks in all but the accessibility test. Begin() then enters directly when there
  // is no v1 data, with no permission stage in between.
  AccessibilityHooks a11y_;
  std::shared_ptr<setupflow::Flow> flow_;
  std::vector<bool> entered_;
  std::vector<std::function<void()>> idles_;  // the window's idle turns
};

TEST_F(SetupScreen, BeginDuringDetectionWaitsForItsAnswer) {
  // The expected outcome of begin for each answer. Without v1 data the screen enters once with
  // skip false and stays at "welcome"; with v1 data it goes to "confirm" and enters nothing.
  struct Case {
    bool v1;
    std::string stage;
    std::vector<bool> entered;
  } cases[] = {{false, "welcome", {false}}, {true, "confirm", {}}};
  // The case without data has to come first. The second one leaves its source saved in the shared
  // flow, and a screen built on a saved source opens at the confirm stage, not at the welcome
  // expected below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v1);
    if (c.v1) default_source_ = MakeV1("v1-" + std::to_string(c.v1));
    entered_.clear();
    auto s = New();
    EXPECT_EQ(s->model().Stage, "welcome");
    // Detection may already have answered; begin then acts at once.
    s->actions().Begin();
    // Settle stops at the poll that clears Detecting, and one more poll follows. The checks below
    // then hold whether a waiting begin acts in the poll that brings the answer or in the one
    // after it.
    Settle(*s);
    s->Poll();
    EXPECT_FALSE(s->model().PendingStart);
    EXPECT_EQ(s->model().Stage, c.stage);
    EXPECT_EQ(entered_, c.entered);
    EXPECT_EQ(s->model().Found, c.v1);
    if (c.v1) {
      // The flow keeps the source as an absolute path, so the expected value is made absolute too
      // before comparing.
      EXPECT_EQ(flow_->State().Source, fs::absolute(default_source_).string()) << "the source is saved";
    }
  }
}

TEST_F(SetupScreen, NothingFoundIsQuietInWelcomeAndAnErrorOutsideIt) {
  // The same missing directory is judged by how the screen was opened. In the welcome, finding
  // nothing is an ordinary answer and leaves Error empty, because a new user has no v1 data.
  auto welcome = New();
  Settle(*welcome);
  EXPECT_EQ(welcome->model().Stage, "welcome");
  EXPECT_FALSE(welcome->model().Found);
  EXPECT_EQ(welcome->model().Error, "");
  // The first screen goes before the second is built, so only one screen at a time works on the
  // shared flow.
  welcome.reset();

  // A migration-only screen has no welcome: it opens at "confirm" before detection has answered.
  // When the answer is that nothing was found there is nothing to confirm, so the stage becomes
  // "invalid" with the not-found error.
  auto only = New(/*migration_only=*/true);
  EXPECT_EQ(only->model().Stage, "confirm");
  Settle(*only);
  EXPECT_EQ(only->model().Stage, "invalid");
  EXPECT_EQ(only->model().Error, kErrNotFound);
}

TEST_F(SetupScreen, APickedFolderIsDetectedAndAFailedDialogIsShown) {
  auto s = New();
  Settle(*s);
  // The screen settled on the missing default directory, so Found can only become true through the
  // picked one. The stage moves to "confirm" as soon as the dialog answers, and the detection of
  // the new folder is waited for afterwards.
  picked_ = std::optional<std::string>(MakeV1("picked"));
  s->actions().Pick();
  EXPECT_EQ(s->model().Stage, "confirm");
  Settle(*s);
  EXPECT_TRUE(s->model().Found);
  EXPECT_EQ(s->model().Stage, "confirm");

  // A dialog that fails sets the error and its toast within Pick() itself, so neither check needs
  // a poll. The error shown is the screen's own text, not the "no portal" of the cause.
  picked_ = Fail(Error::New("no portal"));
  s->actions().Pick();
  EXPECT_EQ(s->model().Error, kErrPicker);
  EXPECT_TRUE(HasToast(*s, "setup-error"));
}

TEST_F(SetupScreen, EnterSkipsTheImportFromEveryStageButComplete) {
  // Stage names as the wizard reaches them; the screen checks none.
  struct Case {
    // "complete" alone enters with skip false, since a finished import has already set the profile
    // up. The other stages leave the import undone or unfinished, so entering from them has to
    // tell the application to go on without it.
    const char* stage;
    bool skip;
  } cases[] = {{"complete", false}, {"partial", true}, {"cancelled", true},
               {"failed", true},    {"invalid", true}, {"confirm", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    // Each case needs a fresh screen as well as an empty record. Entering stays true after the
    // first Enter() and would swallow the next case's call.
    entered_.clear();
    auto s = New();
    Settle(*s);
    // The stage is the model's: reach it the way a run's end does.
    const_cast<Model&>(s->model()).Stage = c.stage;
    s->actions().Enter();
    // Asserted, not expected, because the next line indexes the first entry and must not run on an
    // empty vector.
    ASSERT_EQ(entered_.size(), 1u);
    EXPECT_EQ(entered_[0], c.skip);
    EXPECT_TRUE(s->model().Entering);
    // While entering, nothing enters again.
    s->actions().Enter();
    s->actions().Begin();
    EXPECT_EQ(entered_.size(), 1u);
  }
}

TEST_F(SetupScreen, AFailedStartShowsItsErrorAndFreesTheButtons) {
  auto s = New();
  Settle(*s);
  s->actions().Begin();
  ASSERT_EQ(entered_.size(), 1u);
  // EnterFailed is how the host reports that the application did not start. It has to clear
  // Entering as well as set the error: with the flag left on, the Begin() below would be ignored
  // and the user would be stuck with dead buttons.
  s->EnterFailed("无法启动应用。请检查数据目录和后台服务，然后重试。");
  EXPECT_FALSE(s->model().Entering);
  EXPECT_EQ(s->model().Error, "无法启动应用。请检查数据目录和后台服务，然后重试。");
  EXPECT_TRUE(HasToast(*s, "setup-error"));
  // The record was not cleared, so the retry makes two entries: one from the failed start and one
  // from this call.
  s->actions().Begin();
  EXPECT_EQ(entered_.size(), 2u);
}

TEST_F(SetupScreen, ARunOnDamagedDataFailsWithItsToastAndCloseWaitsForIt) {
  // The keyslot file made by MakeV1 holds an empty JSON object. That passes detection, so the
  // confirm stage is reached, and the damage shows only once a run tries to use the data.
  default_source_ = MakeV1("damaged");
  auto s = New();
  Settle(*s);
  s->actions().Begin();
  ASSERT_EQ(s->model().Stage, "confirm");
  *s->fields().Passphrase() = "secret";
  s->actions().StartWithPassphrase();
  // The passphrase is gone from the field as soon as the run has been started, whatever the run's
  // outcome. A later attempt with a passphrase has to fill the field again.
  EXPECT_TRUE(s->fields().Passphrase()->empty()) << "the field is cleared at start";
  ASSERT_TRUE(s->running());
  EXPECT_EQ(s->model().Stage, "credentials");
  bool closed = false;
  // While a run is going the screen refuses the close, keeps the callback and turns to "stopping".
  // The callback comes when the run has ended, which is why closed is checked only after the
  // polling loop.
  EXPECT_FALSE(s->RequestClose([&] { closed = true; }));
  EXPECT_EQ(s->model().Stage, "stopping");
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        s->Poll();
        return !s->running();
      },
      30s));
  EXPECT_TRUE(closed);
  // A stopped run is no error; one that failed on its own is.
  if (s->model().Stage == "cancelled") {
    EXPECT_FALSE(HasToast(*s, "setup-error"));
  } else {
    EXPECT_EQ(s->model().Stage, "failed");
    EXPECT_EQ(s->model().Error, kErrMigration);
    EXPECT_TRUE(HasToast(*s, "setup-error"));
  }
  EXPECT_TRUE(s->RequestClose(nullptr)) << "no run: the window may close";

  // Unstopped, the damaged source's run ends failed.
  s->actions().Start();
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        s->Poll();
        return !s->running();
      },
      30s));
  EXPECT_EQ(s->model().Stage, "failed");
  EXPECT_EQ(s->model().Error, kErrMigration);
}

// At the confirm stage with v1 data found, the import's stages are drawn
// once each in rehearsal frames on the window's idle turns, one turn
// queued at a time, leaving the screen where it was. A user already past
// the confirm stage, or a screen gone, ends the chain.
TEST_F(SetupScreen, TheConfirmStageRehearsesTheImportsStagesOnIdleTurnsOnce) {
  default_source_ = MakeV1("v1");
  // The window's time comes from this clock and nothing advances it here, so the turns counted
  // below come from drawing and from the idle queue, not from elapsed time.
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 780, 540);
  auto draw = [&](Screen& s) { win.Frame([&](ui::Ui& u) { s.View(u, {}); }); };
  {
    // Each block owns its screen, so the screen is destroyed at the closing brace. The saved
    // source, the queue and the window carry over to the next block.
    auto s = New();
    Settle(*s);
    draw(*s);
    EXPECT_TRUE(idles_.empty()) << "the welcome rehearses nothing";
    s->actions().Begin();
    ASSERT_EQ(s->model().Stage, "confirm");
    // Drawing the confirm stage is what queues the first turn; reaching the stage through Begin()
    // is not checked to do so.
    draw(*s);
    int turns = 0;
    // Each turn draws one stage and queues its successor, so the queue goes 1, 1, 1, 1 and then 0
    // after the fourth turn. The bound is "at most one" because that last turn leaves nothing
    // behind.
    while (RunIdle()) {
      ++turns;
      EXPECT_LE(idles_.size(), 1u) << "one turn queued at a time";
    }
    EXPECT_EQ(turns, 4) << "credentials, import, verify, complete";
    EXPECT_EQ(s->model().Stage, "confirm");
    // The rehearsal frames must leave no trace for the user: the stage is still "confirm", and
    // drawing the later stages raised no toast.
    EXPECT_TRUE(s->toasts().items().empty());
    draw(*s);
    draw(*s);
    EXPECT_TRUE(idles_.empty()) << "rehearsed once";
  }
  {
    // The source is saved: the next screen opens at the confirm stage.
    auto s = New();
    Settle(*s);
    draw(*s);
    // One turn is waiting when the user starts the import. It still runs afterwards, but finds the
    // stage no longer at "confirm" and queues no successor, so a rehearsal cannot go on beside a
    // real run.
    ASSERT_EQ(idles_.size(), 1u);
    s->actions().Start();
    ASSERT_EQ(s->model().Stage, "credentials");
    EXPECT_TRUE(RunIdle());
    EXPECT_TRUE(idles_.empty()) << "the user is past the confirm stage";
    // The run started above is waited out before the block ends and the screen is destroyed.
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          s->Poll();
          return !s->running();
        },
        30s));
  }
  {
    auto s = New();
    Settle(*s);
    draw(*s);
    ASSERT_EQ(idles_.size(), 1u);
  }
  // The turn was queued by a screen that no longer exists. It must be able to run without touching
  // that screen, and it must not queue another.
  EXPECT_TRUE(RunIdle());
  EXPECT_TRUE(idles_.empty()) << "the screen is gone";
}

TEST_F(SetupScreen, TheAccessibilityStageFollowsItsHooks) {
  bool granted = false;
  int focused = 0;
  std::function<void()> on_granted, on_closed;
  // The hooks capture this test's locals by reference and have to be in place before New(), which
  // takes them over. Changing granted later still works, because Check reads the variable each
  // time.
  a11y_.Check = [&] { return granted; };
  a11y_.FocusHost = [&] { ++focused; };
  // Plays the guide: it keeps the two event callbacks so the test can fire them when it likes, and
  // returns a function that does nothing. Each opening overwrites both callbacks.
  a11y_.OpenGuide = [&](const std::string&, const revorir::ColorTheme*, std::function<void()> g,
                        std::function<void()> c) -> Result<std::function<void()>> {
    on_granted = std::move(g);
    on_closed = std::move(c);
    return std::function<void()>([] {});
  };
  auto s = New();
  Settle(*s);
  s->actions().Begin();  // no v1 data: enter, but permission is missing
  EXPECT_EQ(s->model().Stage, "accessibility");
  EXPECT_TRUE(entered_.empty());
  s->actions().OpenGuide();
  EXPECT_TRUE(s->model().AccessibilityGuiding);
  // Copied before the second OpenGuide() replaces on_closed. The copy still belongs to the first
  // guide and lets the test deliver an event that comes too late.
  auto stale_closed = on_closed;
  s->actions().OpenGuide();  // a second guide: the first one's events are old
  stale_closed();
  // Guide events take effect in the model after a poll, here and below. The late close must change
  // nothing; if it were accepted, the guide now open would be marked as dismissed.
  s->Poll();
  EXPECT_TRUE(s->model().AccessibilityGuiding) << "an old guide's close is ignored";
  on_closed();
  s->Poll();
  EXPECT_TRUE(s->model().AccessibilityDismissed);
  EXPECT_TRUE(HasToast(*s, "setup-a11y-not-enabled"));
  // One, although two close events were fired. The late one from the first guide did not bring the
  // host window forward.
  EXPECT_EQ(focused, 1);
  s->actions().OpenGuide();
  // The permission is switched on before the event is sent, so the Check hook and the guide's
  // event agree whichever of them the screen relies on.
  granted = true;
  on_granted();
  s->Poll();
  EXPECT_TRUE(s->model().AccessibilityGranted);
  // The grant also takes back the toast left by the dismissed guide, which would otherwise go on
  // telling the user that access is not enabled.
  EXPECT_FALSE(HasToast(*s, "setup-a11y-not-enabled"));
  s->actions().Enter();
  ASSERT_EQ(entered_.size(), 1u);
  // This stage is not "complete", and still Enter() passes false: it hands on the value Begin()
  // came with, instead of working one out from the stage.
  EXPECT_FALSE(entered_[0]) << "the skip value saved when the stage opened";
}

// A real v1 profile through the run's way out: no keyring answer asks for
// the passphrase, a held profile is the conflict, and the passphrase
// imports it with progress on the way.
TEST_F(SetupScreen, ARunEndsInThePasswordTheConflictOrTheCompleteStage) {
  namespace v1t = v1migration::testing;
  v1t::ProfileSpec spec;
  spec.write_secrets_file = true;
  const std::string v1 = dir_.path() + "/v1";
  {
    // The block ends the database object before the screen looks at the directory, so the profile
    // is no longer held by its writer. Two entries with one inline text each go in, which is the
    // count of 2 checked after the import.
    spec.Write(v1);
    v1t::OldDatabase db(spec, v1);
    db.Entry("a", 1'700'000'000'000);
    db.Inline("a", "r1", "text/plain", v1t::B("alpha"));
    db.Entry("b", 1'700'000'001'000);
    db.Inline("b", "r1", "text/plain", v1t::B("beta"));
  }
  default_source_ = v1;
  auto s = New();
  Settle(*s);
  ASSERT_TRUE(s->model().Found);
  s->actions().Begin();
  // Polls until the run is over and returns whether that happened within 60 seconds, so each
  // caller can assert on it in the test body, where a fatal failure ends the test.
  auto finish = [&] {
    return base::testing::WaitUntil(
        [&] {
          s->Poll();
          return !s->running();
        },
        60s);
  };
  // Without a keyring (the screen's reader is unset) the old key cannot be
  // read.
  s->actions().Start();
  ASSERT_TRUE(finish());
  EXPECT_EQ(s->model().Stage, "password");
  EXPECT_EQ(s->model().Error, kErrUnlock);

  {
    // An engine holding the profile stands for a running service.
    engine::Options o;
    o.data_dir = profile_;
    o.migration_mode = true;
    auto held = engine::Engine::New(runtime::Context::Background(), std::move(o));
    ASSERT_TRUE(held) << held.error().Text();
    *s->fields().Passphrase() = spec.passphrase;
    s->actions().StartWithPassphrase();
    ASSERT_TRUE(finish());
    EXPECT_EQ(s->model().Stage, "conflict");
    // The close has to succeed before the next attempt. If the engine still held the profile, the
    // run below would end in "conflict" again.
    ASSERT_TRUE((*held)->Close(runtime::Context::Background()));
  }

  *s->fields().Passphrase() = spec.passphrase;
  // The field was filled again just above, because the previous start cleared it. Nothing else
  // needs resetting between the attempts: the same screen goes from "password" through "conflict"
  // to "complete".
  s->actions().StartWithPassphrase();
  ASSERT_TRUE(finish());
  EXPECT_EQ(s->model().Stage, "complete") << s->model().Error;
  EXPECT_EQ(s->model().Report.imported, 2);
  EXPECT_GT(s->model().Progress.total, 0) << "the run reported its progress";
  // A second flow is opened from the directory instead of asking flow_, so the check covers what
  // the import left on disk and not just what this process remembers.
  auto reread = setupflow::Flow::Open(profile_);
  ASSERT_TRUE(reread);
  EXPECT_FALSE((*reread)->Required()) << "the import set the profile up";
  s->actions().Enter();
  ASSERT_EQ(entered_.size(), 1u);
  EXPECT_FALSE(entered_[0]) << "a complete import enters as set up";
}

// Each stage draws with its keyed parts and its own title, and the
// passphrase never reaches the element dump.
TEST_F(SetupScreen, EachStageDrawsItsPartsAndMasksThePassphrase) {
  ui::TextEngine text;
  ui::Ui ui(text);
  // BeginFrame and EndFrame are called through the host's side of the object, while Render and
  // Find use the Ui itself. Both names refer to the same instance.
  ui::WindowFace& window = ui;  // what a host drives
  auto s = New();
  Settle(*s);
  Fields fields;
  *fields.Passphrase() = "hunter2";
  const char* stages[] = {"welcome", "accessibility", "confirm",  "invalid",  "credentials", "password",  "conflict",
                          "import",  "verify",        "stopping", "complete", "partial",     "cancelled", "failed"};
  for (const char* st : stages) {
    SCOPED_TRACE(st);
    // A copy, so the settled screen keeps its own stage while all fourteen are drawn in turn. The
    // same 40 of 100 progress goes to each of them, whether the stage shows it or not.
    Model m = s->model();
    m.Stage = st;
    m.Progress = {"import", 40, 100};
    // One width on each side of 700, where the wizard changes between its rail and its compact
    // strip, so each stage is drawn in both layouts.
    for (float width : {780.f, 600.f}) {
      ui::FrameInfo info;
      info.width = width;
      info.height = 540;
      window.BeginFrame(info, {});
      Render(ui, m, s->actions(), fields);
      window.EndFrame();
      const ui::Element* stage = ui.Find("setup-stage");
      ASSERT_NE(stage, nullptr);
      EXPECT_EQ(stage->label, st);
      // The import wizard names its step in the workspace header.
      const bool wizard = std::string_view(st) != "welcome" && std::string_view(st) != "accessibility";
      const ui::Element* title = ui.Find(wizard ? "head-title" : "setup-title");
      ASSERT_NE(title, nullptr);
      EXPECT_FALSE(title->text.empty());
      // Checked for each stage and not just the one with the passphrase field, as the filled
      // fields are handed to Render each time.
      EXPECT_EQ(ui.Dump().find("hunter2"), std::string::npos);
    }
  }
  // The title is copied into a std::string because EXPECT_STREQ needs a terminated C string.
  EXPECT_STREQ(std::string(StageTitle("import")).c_str(), "正在导入…");
  // 40 of 100 is 0.4. A total of 0 gives 0 instead of a division, and 500 of 100 is held at 1, so
  // a bar drawn from this value never overflows its track.
  EXPECT_DOUBLE_EQ(ProgressFraction({"import", 40, 100}), 0.4);
  EXPECT_DOUBLE_EQ(ProgressFraction({"import", 5, 0}), 0);
  EXPECT_DOUBLE_EQ(ProgressFraction({"import", 500, 100}), 1);
}

// The welcome as a window shows it: a headless window on a fake clock,
// drawn only when the view asked for a frame or input came.
class Welcome : public SetupScreen {
 protected:
  // The base SetUp opens the flow that New() needs, so it has to run first. The model is copied
  // once detection has settled; tests then change the copy freely, while the buttons still call
  // the real screen's actions.
  void SetUp() override {
    SetupScreen::SetUp();
    screen_ = New();
    screen_->SetPanelChord("Ctrl+Alt+V");
    Settle(*screen_);
    model_ = screen_->model();
  }
  void Draw(ui::HeadlessWindow& w) {
    w.Frame([&](ui::Ui& ui) { Render(ui, model_, screen_->actions(), fields_); });
  }
  // Reads the current scene from the drawn element's label, so it reports the last frame, not the
  // clock. An empty string means that no showcase was drawn.
  static std::string Scene(ui::HeadlessWindow& w) {
    const ui::Element* e = w.ui().Find("setup-showcase-scene");
    return e ? e->label : "";
  }
  // The element showing `text` (a switcher segment, a button's caption).
  static const ui::Element* WithText(ui::HeadlessWindow& w, std::string_view text) {
    // Matches the whole text or label exactly and returns the first hit in element order, or null
    // when there is none.
    for (const auto& e : w.ui().elements()) {
      if (e.text == text || e.label == text) return &e;
    }
    return nullptr;
  }
  static void ClickOn(ui::HeadlessWindow& w, const ui::Element& e) {
    w.Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
  }
  // When the view wants its next frame, from now (none: it sleeps).
  static std::optional<double> WakeIn(ui::HeadlessWindow& w) {
    // NextFrameAt is a point in time on the window's clock, so the current time is taken off to
    // get a delay in milliseconds. An empty result means the view asked for no further frame.
    auto at = w.ui().NextFrameAt();
    if (!at) return std::nullopt;
    return *at - w.NowMs();
  }

  runtime::FakeClock clock_;
  std::unique_ptr<Screen> screen_;
  Model model_;
  Fields fields_;
};

// Left alone, the showcase steps pipeline → actions → sync → pipeline every
// 5.2 s and wakes the window only for the next step; a picked scene stays
// for good; a hovered showcase waits and steps as soon as the pointer
// leaves; under reduced motion it never moves nor wakes.
TEST_F(Welcome, TheShowcaseStepsUntilTheUserPicksAScene) {
  ui::HeadlessWindow w(clock_, 1100, 720);
  Draw(w);
  EXPECT_EQ(Scene(w), "pipeline");
  // Once the first frames' own motion has settled, the next step is all
  // the window waits for.
  for (int i = 0; i < 50; ++i) {
    clock_.Advance(20ms);
    Draw(w);
  }
  ASSERT_TRUE(WakeIn(w).has_value());
  EXPECT_NEAR(*WakeIn(w), kShowcaseStepMs - 1000, 1);
  // 1000 + 4199 = 5199 ms, one short of the 5200 ms step. The scene has to be unchanged and the
  // next frame asked for 1 ms ahead, so the step is neither early nor late.
  clock_.Advance(4199ms);
  Draw(w);
  EXPECT_EQ(Scene(w), "pipeline");
  EXPECT_NEAR(*WakeIn(w), 1, 1) << "asks for the step's own frame";
  for (const char* want : {"actions", "sync", "pipeline"}) {
    // The first step is due 1 ms from here, each later one a whole step on.
    clock_.Advance(std::string(want) == "actions" ? 1ms : std::chrono::milliseconds(5200));
    Draw(w);
    EXPECT_EQ(Scene(w), want);
  }
  // Clicking the scene already shown changes nothing: the cycle goes on.
  const ui::Element* same = WithText(w, "Pipeline tags");
  ASSERT_NE(same, nullptr);
  ClickOn(w, *same);
  Draw(w);
  EXPECT_EQ(Scene(w), "pipeline");
  const ui::Element* visual = w.ui().Find("setupui.showcase");
  ASSERT_NE(visual, nullptr);
  // The rectangle is copied because the pointer positions further down are worked out from it
  // after more frames have been drawn.
  const ui::Rect at = visual->rect;
  // The pointer is still on the switcher after the click, so it is moved well to the right of the
  // showcase before the next full step is timed.
  w.Move(at.x + at.w + 200, at.y + 60);
  Draw(w);
  clock_.Advance(std::chrono::milliseconds(static_cast<int>(kShowcaseStepMs)));
  Draw(w);
  EXPECT_EQ(Scene(w), "actions");
  // The pointer over the showcase holds it; leaving after the mark steps.
  w.Move(at.x + 20, at.y + 60);
  Draw(w);
  // Ten seconds is nearly two steps. The pointer then moves by one pixel and stays inside, so the
  // frame has fresh input and still must not change the scene.
  clock_.Advance(10s);
  w.Move(at.x + 21, at.y + 60);
  Draw(w);
  EXPECT_EQ(Scene(w), "actions") << "held while hovered";
  w.Move(at.x + at.w + 200, at.y + 60);
  Draw(w);
  Draw(w);
  EXPECT_EQ(Scene(w), "sync") << "the first frame outside steps at once";
  // A picked scene: shown from the next frame, and the cycle stops.
  const ui::Element* pick = WithText(w, "Plugins & actions");
  ASSERT_NE(pick, nullptr);
  ClickOn(w, *pick);
  Draw(w);
  // The pointer leaves the showcase after the pick. Otherwise the 30 s below could be explained by
  // the hover hold and would say nothing about the picked scene.
  w.Move(at.x + at.w + 200, at.y + 60);
  Draw(w);
  EXPECT_EQ(Scene(w), "actions");
  clock_.Advance(30s);
  Draw(w);
  EXPECT_EQ(Scene(w), "actions");
  // The change of scene has motion of its own that asks for frames. Another second lets it finish,
  // so a wake time still set after that could only come from the cycle.
  for (int i = 0; i < 50; ++i) {
    clock_.Advance(20ms);
    Draw(w);
  }
  EXPECT_FALSE(WakeIn(w).has_value()) << "nothing left to wake for";

  ui::HeadlessWindow still(clock_, 1100, 720);
  // Has to be set before the first draw, so that the showcase never starts a cycle in this window.
  still.SetReducedMotion(true);
  Draw(still);
  for (int i = 0; i < 50; ++i) {
    clock_.Advance(400ms);
    Draw(still);
  }
  EXPECT_EQ(Scene(still), "pipeline");
  EXPECT_FALSE(WakeIn(still).has_value());
  // The successor of the last scene wraps round to the first. A name outside the cycle is returned
  // unchanged instead of being sent to some scene.
  EXPECT_EQ(NextShowcaseScene("sync"), "pipeline");
  EXPECT_EQ(NextShowcaseScene("elsewhere"), "elsewhere");
}

// The search bar's key cap names the Quick Panel chord the settings hold,
// whatever it is, and none when nothing is bound.
TEST_F(Welcome, ThePanelKeyCapIsTheUsersChord) {
  for (const char* chord : {"Ctrl+Alt+V", "Ctrl+`", "Ctrl+Shift+K / Alt+Q", ""}) {
    SCOPED_TRACE(chord);
    model_.PanelChord = chord;
    // A new window per chord starts its showcase afresh, so the scene is "pipeline", the one that
    // holds the search bar, however far the shared clock has gone.
    ui::HeadlessWindow w(clock_, 1100, 720);
    Draw(w);
    ASSERT_EQ(Scene(w), "pipeline");
    ASSERT_NE(w.ui().Find("setup-scene-search"), nullptr);
    const ui::Element* cap = w.ui().Find("setup-scene-keys");
    if (*chord == 0) {
      EXPECT_EQ(cap, nullptr);
      continue;
    }
    ASSERT_NE(cap, nullptr);
    EXPECT_NE(WithText(w, chord), nullptr);
    // None of the chords in the table contains this text, so finding it would mean that a fixed
    // chord was drawn in place of the one in the model.
    EXPECT_EQ(w.ui().Dump().find("Ctrl+Shift+V"), std::string::npos) << "a chord the user never set";
  }
}

// Each scene in both layouts: the compact one leaves out what would not
// fit, the key caps are this desktop's, and the detection card says what
// the search found.
TEST_F(Welcome, ScenesLayoutsAndTheDetectionCard) {
  struct LayoutCase {
    int width;
    bool compact;
  };
  // 700 and 699 pin the boundary: 700 is the narrowest width with the full layout, 699 the widest
  // with the compact one.
  for (const LayoutCase c : {LayoutCase{1100, false}, LayoutCase{700, false}, LayoutCase{699, true}}) {
    SCOPED_TRACE(c.width);
    ui::HeadlessWindow w(clock_, c.width, 720);
    std::string dumps;
    for (const char* scene : {"pipeline", "actions", "sync"}) {
      Draw(w);
      // The scenes are listed in the order of the cycle, so each is at most one step on from the
      // last. The loop ends only because the showcase goes on cycling.
      while (Scene(w) != scene) {
        clock_.Advance(std::chrono::milliseconds(static_cast<int>(kShowcaseStepMs)));
        Draw(w);
      }
      // Collected over the three scenes, because the texts checked after the loop may appear in
      // just one of them.
      dumps += w.ui().Dump();
      ASSERT_NE(w.ui().Find(std::string("setup-scene-") + scene), nullptr);
      if (std::string(scene) == "pipeline") {
        EXPECT_EQ(w.ui().Find("setup-scene-search") != nullptr, !c.compact);
        EXPECT_EQ(w.ui().Find("setup-scene-back") != nullptr, !c.compact);
        if (!c.compact) {
          EXPECT_NE(WithText(w, model_.PanelChord), nullptr);
        }
      } else if (std::string(scene) == "actions") {
        EXPECT_EQ(w.ui().Find("setup-scene-menu-head") != nullptr, !c.compact);
        EXPECT_EQ(w.ui().Find("setup-scene-script") != nullptr, !c.compact);
        ASSERT_NE(w.ui().Find("setup-scene-tool"), nullptr);
        if (!c.compact) {
          EXPECT_NE(WithText(w, "Ctrl+K"), nullptr);
        }
      } else {
        const ui::Element* bridge = w.ui().Find("setup-scene-bridge");
        ASSERT_NE(bridge, nullptr);
        // The bridge is drawn in both layouts and only its height differs, unlike the parts above
        // that the compact layout leaves out.
        EXPECT_FLOAT_EQ(bridge->rect.h, c.compact ? 32 : 46);
      }
      EXPECT_EQ(w.ui().Find("setup-showcase-caption") != nullptr, !c.compact);
    }
    EXPECT_EQ(dumps.find("⌘"), std::string::npos) << "another platform's key caps";
    EXPECT_NE(dumps.find("iPhone"), std::string::npos);
    EXPECT_NE(dumps.find("Direct sync"), std::string::npos) << "the switcher speaks the model's language";
    const ui::Element* visual = w.ui().Find("setupui.showcase");
    ASSERT_NE(visual, nullptr);
    // The compact showcase is a band across the whole window, 252 high. In the wide layout it is a
    // column of 392 that keeps its width at both 700 and 1100.
    if (c.compact) {
      EXPECT_FLOAT_EQ(visual->rect.h, 252);
      EXPECT_FLOAT_EQ(visual->rect.w, static_cast<float>(c.width));
    } else {
      EXPECT_FLOAT_EQ(visual->rect.w, 392);
    }
  }
  // The card's state, in its order of precedence.
  struct CardCase {
    const char* name;
    bool detecting, found;
    const char* error;
    bool pending, entering;
    const char* state;  // the card's label; "" for the quiet line
  };
  // The order is detecting, then error, then found, then the quiet line. The first two rows set
  // two conditions at once to show which one wins; "entering" shows that an error stays on the
  // card while the application opens.
  const CardCase cards[] = {
      {"detecting wins", true, true, "", false, false, "detecting"},
      {"error over found", false, true, "无法检查 v1 数据。请重试或手动选择目录。", false, false, "error"},
      {"found", false, true, "", false, false, "found"},
      {"nothing", false, false, "", false, false, ""},
      {"pending start", true, false, "", true, false, "detecting"},
      {"entering", false, false, "无法检查 v1 数据。请重试或手动选择目录。", false, true, "error"},
  };
  for (const auto& c : cards) {
    SCOPED_TRACE(c.name);
    model_.Detecting = c.detecting;
    model_.Found = c.found;
    model_.Error = c.error;
    model_.PendingStart = c.pending;
    model_.Entering = c.entering;
    ui::HeadlessWindow w(clock_, 1100, 720);
    Draw(w);
    const ui::Element* card = w.ui().Find("setup-detect");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->label, c.state);
    if (*c.state == 0) {
      EXPECT_NE(WithText(w, "No earlier (v1) data was found. You can start right away."), nullptr);
    }
    const bool error = std::string(c.state) == "error";
    // The two ways out of a failed check exist on the error card alone. While the application is
    // entering they stay visible, but choosing a folder is disabled, so the source cannot change
    // under a start already on its way.
    EXPECT_EQ(w.ui().Find("setup-redetect") != nullptr, error);
    EXPECT_EQ(w.ui().Find("setup-pick") != nullptr, error);
    if (error) {
      EXPECT_EQ(w.ui().Find("setup-pick")->disabled, c.entering);
      // The model holds the error in Chinese and the screen's language is English, so finding this
      // sentence shows that the card translates the error when it draws it.
      EXPECT_NE(WithText(w, "Couldn't check for v1 data. Try again or choose the directory yourself."), nullptr)
          << w.ui().Dump();
    }
    const ui::Element* begin = w.ui().Find("setup-begin");
    ASSERT_NE(begin, nullptr);
    EXPECT_EQ(begin->disabled, c.pending || c.entering);
    EXPECT_EQ(begin->busy, c.pending || c.entering) << "a start under way shows on the button";
    // Pending and entering look the same on the button, but the extra "setup-entering" part
    // belongs to entering alone: a pending start is still waiting for detection.
    EXPECT_EQ(w.ui().Find("setup-entering") != nullptr, c.entering);
  }
}

// The shared pieces drawn on their own in a headless window, in both
// looks: their colours come from the setup palette by tone, their sizes
// from the design, and a button that may not act never runs its action.
class SetupPieces : public ::testing::Test {
 protected:
  // One frame of `pieces` inside the kit's root, on a set-up model.
  void Draw(bool dark, const std::function<void(const SetupFrame&)>& pieces) {
    // The look is chosen here for each frame. The kit and the SetupFrame live just for the call,
    // so the pieces have to be drawn inside the callback.
    const desktopkit::Kit kit{dark, nullptr};
    w_.Frame([&](ui::Ui& ui) {
      kit.ScaledUiRoot(
          ui,
          [&] {
            SetupFrame f{ui, kit, model_};
            pieces(f);
          },
          1);
    });
  }
  // A missing key is reported as a failure, and a blank element is returned in place of a null
  // pointer. The checks after it then fail one by one instead of crashing the test.
  const ui::Element& At(std::string_view key) {
    const ui::Element* e = w_.ui().Find(key);
    EXPECT_NE(e, nullptr) << key;
    static const ui::Element none;
    return e != nullptr ? *e : none;
  }
  // The element right after `key` in the tree: a piece's first child.
  const ui::Element& ChildOf(std::string_view key) {
    // Elements are listed parent first, so the entry after a key is its first child. This holds
    // only for pieces that have children; for one without any it would be the next element of the
    // tree.
    const auto& all = w_.ui().elements();
    for (size_t i = 0; i + 1 < all.size(); ++i) {
      if (all[i].key == key) return all[i + 1];
    }
    ADD_FAILURE() << key;
    static const ui::Element none;
    return none;
  }

  // Splits a 0xRRGGBB value into its bytes: 0x155dfc becomes red 0x15, green 0x5d and blue 0xfc.
  // Alpha is a separate argument and is opaque unless given.
  static ui::Color Hex(uint32_t rgb, uint8_t a = 0xFF) {
    return ui::Color::Rgba((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, a);
  }

  runtime::FakeClock clock_;
  // Holds on to clock_, so it has to stay declared after it.
  ui::HeadlessWindow w_{clock_, 640, 480};
  Model model_;
};

TEST_F(SetupPieces, ThePaletteKeepsItsFixedColoursAndMixesTheSubtleCard) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const desktopkit::Kit kit{dark, nullptr};
    const SetupColors c = PaletteFor(kit);
    EXPECT_EQ(c.card, kit.CardSurface());
    EXPECT_EQ(c.workspace, kit.workspaceCanvas());
    EXPECT_EQ(c.sidebar, kit.Color("background-secondary-default"));
    // The light look has a fixed grey here. The dark one is mixed from the sidebar and card
    // colours with a weight of 0.45, so it follows the kit when those surfaces change.
    EXPECT_EQ(c.cardSubtle, dark ? ui::MixOklab(c.sidebar, c.card, 0.45) : Hex(0xf7f7f9));
    EXPECT_EQ(c.activeStepBg, dark ? Hex(0xffffff, 0x14) : kit.CardSurface());
    EXPECT_EQ(c.accentInk, dark ? Hex(0x7cb8ff) : Hex(0x155dfc));
    EXPECT_EQ(c.warnBody, dark ? Hex(0xe4c88c) : Hex(0x78350f));
    EXPECT_EQ(c.errEdge, dark ? Hex(0xf43f5e, 0x52) : Hex(0xfecdd3));
    EXPECT_EQ(c.shadowFloat, dark ? Hex(0, 0x70) : Hex(0, 0x17));
  }
}

TEST_F(SetupPieces, PillsAndNoteCardsTakeTheirTonesColours) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const desktopkit::Kit kit{dark, nullptr};
    const SetupColors p = PaletteFor(kit);
    struct Case {
      Tone tone;
      ui::Color pill_bg, pill_text, dot, card_bg, card_edge, card_body;
    };
    const ui::Color neutral_pill = dark ? Hex(0xffffff, 0x17) : kit.Color("background-tertiary-default");
    // Success colours the pill alone: its note card has the same quiet colours as Neutral. The
    // other three tones tint both pieces, and Warning has a body colour of its own that differs
    // from its pill text.
    const Case cases[] = {
        {Tone::Neutral, neutral_pill, p.textSub, p.textMuted, p.cardSubtle, p.cardBorder, p.textSub},
        {Tone::Success, p.okBg, p.okFg, p.okDot, p.cardSubtle, p.cardBorder, p.textSub},
        {Tone::Accent, p.accentSoft, p.accentInk, kit.Color("accent-500"), p.accentSoft, p.accentEdge, p.accentInk},
        {Tone::Warning, p.warnPillBg, p.warnFg, p.warnFg, p.warnBg, p.warnEdge, p.warnBody},
        {Tone::Danger, p.errBg, p.errFg, p.errFg, p.errBg, p.errEdge, p.errFg},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.tone));
      // One frame holds the pill with its dot, the pill without it and the card, so each of the
      // ten combinations of tone and look is drawn once.
      Draw(dark, [&](const SetupFrame& f) {
        statusPill(f, "pill", "Ready", c.tone, true);
        statusPill(f, "bare", "Ready", c.tone);
        setupNoteCard(f, "card", c.tone, "info", "Title", "Body");
      });
      const ui::Element& pill = At("pill");
      EXPECT_EQ(pill.style.background, c.pill_bg);
      EXPECT_FLOAT_EQ(pill.rect.h, 22);
      const ui::Element& dot = ChildOf("pill");
      EXPECT_EQ(dot.style.background, c.dot);
      EXPECT_FLOAT_EQ(dot.rect.w, 6);
      // The dot is decoration: the role keeps it from being announced next to the label, which
      // already says the same.
      EXPECT_EQ(dot.role, "presentation");
      // Without its dot the label comes first.
      EXPECT_EQ(ChildOf("bare").text, "Ready");
      EXPECT_EQ(ChildOf("bare").text_style.color, c.pill_text);
      const ui::Element& card = At("card");
      EXPECT_EQ(card.style.background, c.card_bg);
      EXPECT_EQ(card.style.border_color, c.card_edge);
      EXPECT_FLOAT_EQ(card.style.border_width, 1);
      EXPECT_EQ(At("body").text_style.color, c.card_body);
    }
    // A card without a title has only its body.
    Draw(dark, [&](const SetupFrame& f) { setupNoteCard(f, "card", "Body only", Tone::Warning); });
    // This shorter form takes no title, and it must not draw an empty title element in its place.
    EXPECT_EQ(w_.ui().Find("title"), nullptr);
    EXPECT_EQ(At("body").text, "Body only");
  }
}

TEST_F(SetupPieces, GreyTagChipsAreFixedGreysInTheDarkLookOnly) {
  struct Case {
    bool dark;
    const char* colour;
    bool fixed;
  };
  // An empty colour name counts as grey. The fixed greys apply when the look is dark and the
  // colour is grey; a dark blue chip and the light chips take the kit's own tint.
  for (const Case& c : {Case{true, "gray", true}, Case{true, "", true}, Case{true, "blue", false},
                        Case{false, "gray", false}, Case{false, "", false}}) {
    SCOPED_TRACE(std::string(c.dark ? "dark " : "light ") + c.colour);
    const desktopkit::Kit kit{c.dark, nullptr};
    Draw(c.dark, [&](const SetupFrame& f) { tagChip(f, "chip", c.colour, "Text"); });
    auto [bg, fg] = desktopkit::TagTint(kit, c.colour);
    const ui::Element& chip = At("chip");
    EXPECT_EQ(chip.style.background, c.fixed ? Hex(0xffffff, 0x1a) : bg);
    EXPECT_FLOAT_EQ(chip.rect.h, 21);
    EXPECT_EQ(ChildOf("chip").style.background, c.fixed ? Hex(0xa0a2ae) : desktopkit::SwatchColor(kit, c.colour));
    const ui::Element* label = nullptr;
    // No early exit, so the last element with this text is the one used.
    for (const auto& e : w_.ui().elements()) {
      if (e.text == "Text") label = &e;
    }
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text_style.color, c.fixed ? Hex(0xbec0ca) : fg);
  }
}

TEST_F(SetupPieces, OnlyAButtonThatMayActRunsItsAction) {
  struct Case {
    const char* how;
    // runs is the expected result and is true only when the button is enabled, not busy and has an
    // action. A button without an action looks usable in the model, and a click on it must simply
    // do nothing.
    bool disabled, busy, with_action, runs;
  };
  const Case cases[] = {
      {"enabled", false, false, true, true},
      {"disabled", true, false, true, false},
      {"busy", false, true, true, false},
      {"no action", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    int action_runs = 0, compact_runs = 0;
    std::function<void()> act = [&] { ++action_runs; };
    std::function<void()> compact = [&] { ++compact_runs; };
    auto draw = [&] {
      Draw(false, [&](const SetupFrame& f) {
        actionButton(f, "large", "Start",
                     ActionLook{.Variant = desktopkit::ButtonPrimary, .Size = 2, .Busy = c.busy}, c.disabled,
                     c.with_action ? act : nullptr);
        // The compact button has no busy state of its own, so a busy case is passed to it as
        // disabled.
        compactSecondaryButton(f, "compact", "Retry", c.disabled || c.busy, c.with_action ? compact : nullptr);
      });
    };
    draw();
    // Copied, because the frame drawn after the click rebuilds the elements and the rectangle is
    // needed for the click itself.
    const ui::Element large = At("large");
    EXPECT_GE(large.rect.w, 148);
    EXPECT_FLOAT_EQ(large.rect.h, 38);
    EXPECT_EQ(large.busy, c.busy);
    // The click is input for the next frame. The counter is read after another draw, when a button
    // that may act has had its chance to do so.
    w_.Click(large.rect.x + large.rect.w / 2, large.rect.y + large.rect.h / 2);
    draw();
    EXPECT_EQ(action_runs, c.runs ? 1 : 0);
    const ui::Element compact_button = At("compact");
    EXPECT_FLOAT_EQ(compact_button.rect.h, 28);
    EXPECT_EQ(compact_button.label, "Retry");
    // Its disabled look is its own: muted text at 0.55.
    EXPECT_FLOAT_EQ(compact_button.style.opacity, c.runs ? 1 : 0.55f);
    const desktopkit::Kit light{false, nullptr};
    EXPECT_EQ(At("t").text_style.color, c.runs ? light.Color("text-primary") : PaletteFor(light).textMuted);
    w_.Click(compact_button.rect.x + compact_button.rect.w / 2, compact_button.rect.y + compact_button.rect.h / 2);
    draw();
    EXPECT_EQ(compact_runs, c.runs ? 1 : 0);
  }
}


// ---- The import wizard ---------------------------------------------------

Model WizardModel(std::string stage, v1migration::Progress progress = {}, v1migration::Report report = {}) {
  // The expected texts in the tables below are Chinese, so the model asks for that language. Tests
  // of the translation change Language afterwards.
  Model m;
  m.Language = "zh-CN";
  m.Stage = std::move(stage);
  m.Progress = std::move(progress);
  m.Report = std::move(report);
  return m;
}

// A report with these two counts and nothing else set. Together they are the records that are in
// the history after a run: the new ones and those already there.
v1migration::Report Kept(int64_t imported, int64_t skipped) {
  v1migration::Report r;
  r.imported = imported;
  r.skipped = skipped;
  return r;
}

TEST(MigrationSteps, EachStageSetsItsStepsStatesAndMetas) {
  // One letter per state keeps a row readable as the four steps from left to right, so {D, D, A,
  // U} is an import in progress.
  constexpr StepState U = StepUpcoming, A = StepActive, D = StepDone, W = StepWarning, F = StepFailed;
  struct Case {
    std::string stage;
    v1migration::Progress progress;
    v1migration::Report report;
    std::array<StepState, 4> states;
    std::array<const char*, 4> metas;
  };
  // While stopping, the phase in the progress decides which step warns: stopped in "verify" it is
  // the fourth, stopped in "import" the third. Kept records are imported plus skipped, so 3 and 2
  // give 5 for "cancelled". A known total already shows on the import step before it starts, as
  // the 250 for "password" does.
  const Case cases[] = {
      {"confirm", {}, {}, {A, U, U, U}, {"已就绪", "系统凭据或口令", "逐条写入历史", "重开库校验"}},
      {"invalid", {}, {}, {F, U, U, U}, {"目录不受支持", "系统凭据或口令", "逐条写入历史", "重开库校验"}},
      {"conflict", {}, {}, {F, U, U, U}, {"目标目录被占用", "系统凭据或口令", "逐条写入历史", "重开库校验"}},
      {"credentials", {}, {}, {D, A, U, U}, {"已确认", "等待系统授权…", "逐条写入历史", "重开库校验"}},
      {"password", {"import", 0, 250}, {}, {D, W, U, U}, {"已确认", "等待输入 v1 口令", "共 250 条", "重开库校验"}},
      {"import", {"import", 0, 0}, {}, {D, D, A, U}, {"已确认", "已解锁", "正在导入…", "重开库校验"}},
      {"import", {"import", 40, 250}, {}, {D, D, A, U}, {"已确认", "已解锁", "40 / 250 条", "重开库校验"}},
      {"verify", {"verify", 2, 5}, {}, {D, D, D, A}, {"已确认", "已解锁", "已全部处理", "2 / 5 条"}},
      {"verify", {"verify", 0, 0}, {}, {D, D, D, A}, {"已确认", "已解锁", "已全部处理", "正在校验…"}},
      {"stopping", {"verify", 3, 5}, {}, {D, D, D, W}, {"已确认", "已解锁", "已处理", "正在安全停止…"}},
      {"stopping", {"import", 3, 5}, {}, {D, D, W, U}, {"已确认", "已解锁", "正在安全停止…", "重开库校验"}},
      {"complete", {}, Kept(0, 120), {D, D, D, D}, {"已确认", "已解锁", "已保留 120 条", "校验通过"}},
      {"partial", {}, {}, {D, D, W, W}, {"已确认", "已解锁", "部分记录失败", "存在异常项"}},
      {"cancelled", {}, Kept(3, 2), {D, D, W, U}, {"已确认", "已解锁", "已停止 · 留存 5 条", "尚未校验"}},
      {"failed", {}, {}, {D, D, F, U}, {"已确认", "已解锁", "读取异常中断", "未完成"}},
      // No override: every step upcoming with its default meta (the match
      // is exact, so "Complete" is not "complete").
      {"welcome", {"import", 0, 250}, {}, {U, U, U, U}, {"等待确认", "系统凭据或口令", "共 250 条", "重开库校验"}},
      {"accessibility", {}, {}, {U, U, U, U}, {"等待确认", "系统凭据或口令", "逐条写入历史", "重开库校验"}},
      {"ready", {}, {}, {U, U, U, U}, {"等待确认", "系统凭据或口令", "逐条写入历史", "重开库校验"}},
      {"Complete", {}, Kept(4, 0), {U, U, U, U}, {"等待确认", "系统凭据或口令", "逐条写入历史", "重开库校验"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage + " " + std::to_string(c.progress.processed) + "/" + std::to_string(c.progress.total));
    const auto steps = JourneyStepsFor(WizardModel(c.stage, c.progress, c.report));
    const char* names[] = {"确认目录与范围", "解锁旧数据", "导入历史", "重开校验"};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(steps[i].name, names[i]);
      EXPECT_EQ(steps[i].state, c.states[i]);
      EXPECT_EQ(steps[i].meta, c.metas[i]);
    }
  }
  // Format texts are translated before they are filled.
  Model en = WizardModel("import", {"import", 40, 250});
  en.Language = "en";
  const auto steps = JourneyStepsFor(en);
  EXPECT_EQ(steps[2].name, "Import history");
  EXPECT_EQ(steps[2].meta, "40 / 250");
  EXPECT_EQ(steps[0].meta, "Confirmed");
}

TEST(MigrationHeader, EachStageNamesItsStepWithItsBadgeAndTone) {
  struct Case {
    std::string stage;
    v1migration::Report report;
    bool migration_only;
    const char *title, *subtitle, *badge;
    Tone tone;
  };
  // For "complete" the counts choose the subtitle. The remark about repeated imports needs nothing
  // imported and something skipped, as in 0 and 3; 0 and 0 or 2 and 3 give the general one. The
  // unknown stage "ready" falls through to the texts of "failed".
  const Case cases[] = {
      {"confirm", {}, false, "确认导入范围与目录", "导入完成后即可在 v2 历史中直接使用旧记录。", "", Tone::Neutral},
      {"invalid", {}, true, "确认导入范围与目录", "桌面托管的后台服务已安全暂停，确认源目录即可独占导入。", "",
       Tone::Neutral},
      {"credentials", {}, true, "解锁 v1 加密数据", "只读获取解密密钥，不会修改系统凭据。", "等待授权", Tone::Accent},
      {"password", {}, false, "解锁 v1 加密数据", "在当前流程内完成口令兜底解锁。", "需口令", Tone::Warning},
      {"conflict", {}, false, "无法获取目录独占权", "需要释放目标数据目录后才能继续。", "目录被占用", Tone::Danger},
      {"import", {}, false, "正在迁移 v1 历史", "导入与校验分阶段进行，完成后才会呈现结果。", "导入阶段", Tone::Accent},
      {"verify", {}, false, "正在迁移 v1 历史", "导入与校验分阶段进行，完成后才会呈现结果。", "校验阶段", Tone::Success},
      {"stopping", {}, false, "正在安全停止迁移", "等待当前操作落盘并释放存储锁。", "正在停止", Tone::Neutral},
      {"complete", Kept(0, 3), false, "迁移结果", "重复迁移复用持久映射，不会产生重复记录。", "已校验完成",
       Tone::Success},
      {"complete", Kept(0, 0), false, "迁移结果", "导入与校验均已结束，你可以进入应用开始使用。", "已校验完成",
       Tone::Success},
      {"complete", Kept(2, 3), true, "迁移结果", "导入与校验均已结束，你可以进入应用开始使用。", "已校验完成",
       Tone::Success},
      {"partial", {}, false, "迁移结果", "部分记录或附件未能完整恢复，已导入部分不受影响。", "部分完成", Tone::Warning},
      {"cancelled", {}, false, "迁移结果", "迁移已安全停止并释放存储锁。", "已停止", Tone::Neutral},
      {"failed", {}, false, "迁移结果", "导入过程因源数据异常中止，已提交记录未回滚。", "未完成", Tone::Danger},
      {"ready", {}, false, "迁移结果", "导入过程因源数据异常中止，已提交记录未回滚。", "未完成", Tone::Danger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    Model m = WizardModel(c.stage, {}, c.report);
    m.MigrationOnly = c.migration_only;
    const WorkspaceHeader h = WorkspaceHeaderFor(m);
    EXPECT_EQ(h.title, c.title);
    EXPECT_EQ(h.subtitle, c.subtitle);
    EXPECT_EQ(h.badge, c.badge);
    // Without a badge nothing is drawn in the tone, so it is compared only where there is one.
    if (*c.badge) { EXPECT_EQ(h.tone, c.tone); }
  }
  Model en = WizardModel("password");
  en.Language = "en";
  EXPECT_EQ(WorkspaceHeaderFor(en).badge, "Passphrase needed");
}

TEST(MigrationProgress, TheBarTheCountsAndTheIssuesFollowTheRun) {
  struct Case {
    std::string stage;
    v1migration::Progress progress;
    bool stopping, verifying;
    const char* title;
    double fraction;
    int percent;
    int64_t committed;
  };
  // Percentages are rounded to the nearest whole: 1 of 3 is 33 and 2 of 3 is 67. During "verify"
  // the import is already over, so committed is the total, 5, and not the 2 verified so far.
  // "stopping" goes by the phase it interrupted: 5 in "verify" and 2 in "import".
  const Case cases[] = {
      {"import", {"import", 1, 3}, false, false, "正在导入记录", 1.0 / 3, 33, 1},
      {"import", {"import", 2, 3}, false, false, "正在导入记录", 2.0 / 3, 67, 2},
      {"verify", {"verify", 2, 5}, false, true, "正在校验导入的内容", 0.4, 40, 5},
      {"stopping", {"verify", 2, 5}, true, true, "正在安全停止", 0.4, 40, 5},
      {"stopping", {"import", 2, 5}, true, false, "正在安全停止", 0.4, 40, 2},
      // No total yet: an indeterminate bar, no percent, nothing divided by 0.
      {"import", {"import", 0, 0}, false, false, "正在导入记录", -1, -1, 0},
      {"verify", {"verify", 0, 0}, false, true, "正在校验导入的内容", -1, -1, 0},
      // More processed than the total: a full bar at 100.
      {"import", {"import", 7, 5}, false, false, "正在导入记录", 1, 100, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage + " " + c.progress.stage + " " + std::to_string(c.progress.processed) + "/" +
                 std::to_string(c.progress.total));
    const ProgressLook l = ProgressLookFor(WizardModel(c.stage, c.progress));
    EXPECT_EQ(l.stopping, c.stopping);
    EXPECT_EQ(l.verifying, c.verifying);
    EXPECT_EQ(l.title, c.title);
    // A missing total is marked by -1 here, where ProgressFraction returns 0, so the wizard can
    // tell an unknown amount from a run that has just begun.
    EXPECT_NEAR(l.fraction, c.fraction, 1e-9);
    EXPECT_EQ(l.percent, c.percent);
    EXPECT_EQ(l.committed, c.committed);
  }

  v1migration::Report r;
  r.failed = 1;
  r.missing_parts = 2;
  r.colors_missing = 4;
  r.preference_failures = 1;
  // Each count above zero becomes one item, in a fixed order. Failed records and failed
  // preferences are critical; missing parts and colours are not. A report without problems gives
  // an empty list.
  const std::vector<IssueItem> items = IssueItemsFor(r);
  ASSERT_EQ(items.size(), 4u);
  const std::pair<std::string_view, bool> want[] = {
      {"失败记录", true}, {"缺失内容", false}, {"待补回颜色", false}, {"偏好设置导入失败", true}};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].label, want[i].first);
    EXPECT_EQ(items[i].critical, want[i].second);
  }
  EXPECT_EQ(items[2].count, 4);
  EXPECT_TRUE(IssueItemsFor({}).empty());

  // Each %d takes the next value and %% becomes a single percent sign.
  EXPECT_EQ(FillCounts("%d / %d 条", {40, 250}), "40 / 250 条");
  EXPECT_EQ(FillCounts("%d%%", {33}), "33%");
  EXPECT_EQ(FillCounts("%d and %d", {1}), "1 and %d");  // a missing value leaves its mark
}

// The wizard drawn as the setup window draws it, on a fake clock.
class MigrationWizard : public ::testing::Test {
 protected:
  // The window is kept between draws and replaced only when the width changes, so focus, typed
  // text and pointer position survive from one call to the next.
  void Draw(float width = 780, bool controls = false) {
    if (!w_ || width_ != width) {
      w_ = std::make_unique<ui::HeadlessWindow>(clock_, static_cast<int>(width), 720);
      width_ = width;
    }
    Model m = model_;
    if (controls) {
      m.WindowControls = [](ui::Ui& ui) {
        ui::Style s;
        s.width = 90;
        s.height = 28;
        ui.Key("ctl");
        ui.Open(ui::Kind::Box, s);
        ui.Current().hit = true;
        ui.Close();
      };
    }
    w_->Frame([&](ui::Ui& ui) { Render(ui, m, actions_, fields_); });
  }
  // The first element keyed so under each of the keys before it.
  const ui::Element* In(std::initializer_list<std::string_view> path) {
    return In(std::vector<std::string_view>(path));
  }
  // Follows a path of keys down the tree. Each key is looked for after the element found last and
  // has to lie below it at any depth, not just as a direct child. The first match is kept and the
  // search does not go back, so {"j-steps", "2", "name"} is the name inside the first "2" under
  // "j-steps". Null when a key is not found.
  const ui::Element* In(const std::vector<std::string_view>& path) {
    const auto& all = w_->ui().elements();
    int at = -1;
    for (std::string_view key : path) {
      int found = -1;
      for (size_t i = static_cast<size_t>(at + 1); i < all.size() && found < 0; ++i) {
        if (all[i].key != key) continue;
        // Climbs the parents until it meets the element found for the previous key. For the first
        // key there is no such element, and any match is taken at once.
        for (int p = all[i].parent; at < 0 || p >= 0; p = all[p].parent) {
          if (at < 0 || p == at) {
            found = static_cast<int>(i);
            break;
          }
          if (p < 0) break;
        }
      }
      if (found < 0) return nullptr;
      at = found;
    }
    return &all[at];
  }
  // The failure message names the first and last key of the path. The blank element returned then
  // lets the remaining checks run.
  const ui::Element& At(std::initializer_list<std::string_view> path) {
    const ui::Element* e = In(path);
    EXPECT_NE(e, nullptr) << *path.begin() << " … " << *(path.end() - 1);
    static const ui::Element none;
    return e != nullptr ? *e : none;
  }
  // The keys of an element's direct children, in order.
  std::vector<std::string> ChildKeys(const ui::Element& parent) {
    // Children without a key are left out, so spacers and plain wrappers do not show up in the
    // expected lists.
    const auto& all = w_->ui().elements();
    std::vector<std::string> out;
    for (int c : parent.children) {
      if (!all[c].key.empty()) out.push_back(all[c].key);
    }
    return out;
  }
  // The first text under an element.
  std::string TextIn(const ui::Element& e) {
    // Depth first: the element's own text, then the first text found in its children. This lets a
    // test name a keyed wrapper without knowing how the text inside is nested.
    if (!e.text.empty()) return e.text;
    for (int c : e.children) {
      std::string t = TextIn(w_->ui().elements()[c]);
      if (!t.empty()) return t;
    }
    return {};
  }
  // The draw that follows delivers the click, so the counters are up to date when this returns. It
  // keeps the current width, since another one would replace the window and lose the click.
  void Click(const ui::Element& e) {
    const ui::Rect r = e.rect;
    w_->Click(r.x + r.w / 2, r.y + r.h / 2);
    Draw(width_);
  }
  // Built from the look model_ has now, so expected colours must be fetched after Dark has been
  // set.
  ui::Color Token(std::string_view name) const { return desktopkit::Kit{model_.Dark, nullptr}.Color(name); }
  SetupColors Pal() const { return PaletteFor(desktopkit::Kit{model_.Dark, nullptr}); }

  runtime::FakeClock clock_;
  std::unique_ptr<ui::HeadlessWindow> w_;
  float width_ = 0;
  Model model_ = WizardModel("confirm");
  Fields fields_;
  int begins_ = 0, redetects_ = 0, picks_ = 0, starts_ = 0, pass_starts_ = 0, stops_ = 0, enters_ = 0;
  // Filled by position, in the order of the fields of Actions. Each action only counts, so unlike
  // on the real screen a press changes neither the stage nor the fields.
  Actions actions_{[this] { ++begins_; },    [this] { ++redetects_; }, [this] { ++picks_; },
                   [this] { ++starts_; },    [this] { ++pass_starts_; }, [this] { ++stops_; },
                   [this] { ++enters_; },    nullptr,                  nullptr};
};

TEST_F(MigrationWizard, TheLayoutFollowsTheWindowsWidthAndItsOwnCaption) {
  model_.Source = "/home/u/.local/share/app.kivoria.desktop";
  struct Case {
    float width;
    bool controls;
    bool wide;
  };
  // The width alone decides the layout, with the change between 700 and 699. Caption buttons do
  // not count against it: 700 with controls is still wide.
  for (const Case& c : {Case{780, false, true}, Case{700, false, true}, Case{700, true, true}, Case{699, false, false},
                        Case{600, true, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + (c.controls ? " with controls" : ""));
    Draw(c.width, c.controls);
    EXPECT_EQ(In({"mig-split"}) != nullptr, c.wide);
    EXPECT_EQ(In({"mig-compact"}) != nullptr, !c.wide);
    // With caption buttons the wizard leaves 40 free along its top edge, so the rail's top and the
    // workspace header both grow from 74 to 114 and stay level with each other.
    const float inset = c.controls ? 40 : 0;
    if (c.wide) {
      const ui::Element& rail = At({"mig-split", "j-rail"});
      EXPECT_FLOAT_EQ(rail.rect.w, 220);
      EXPECT_FLOAT_EQ(rail.rect.h, 720);
      EXPECT_EQ(rail.style.background, Pal().sidebar);
      const ui::Element& top = At({"j-rail", "j-top"});
      EXPECT_FLOAT_EQ(top.rect.h, 74 + inset);
      const ui::Element* strip = In({"j-top", "j-caption"});
      EXPECT_EQ(strip != nullptr, c.controls);
      if (strip) { EXPECT_FLOAT_EQ(strip->rect.h, 40); }
      // The rail's head and the workspace's header line up.
      const ui::Element& head = At({"m-pane", "m-head"});
      EXPECT_FLOAT_EQ(head.rect.h, 74 + inset);
      EXPECT_FLOAT_EQ(head.style.padding.top, inset);
      EXPECT_FLOAT_EQ(head.rect.x, 221);  // after the rail and its separator
      EXPECT_NEAR(At({"j-top", "j-head"}).rect.y, inset, 0.01);
      EXPECT_NE(In({"j-trust", "t-ro"}), nullptr);
      EXPECT_NE(In({"j-trust", "t-later"}), nullptr);
      EXPECT_EQ(TextIn(At({"j-steps", "0", "meta"})), "已就绪");
      EXPECT_FLOAT_EQ(At({"j-steps", "0", "num"}).rect.w, 20);
    } else {
      EXPECT_EQ(In({"j-rail"}), nullptr);
      const ui::Element& wrap = At({"mig-compact", "j-rail-compact-wrap"});
      EXPECT_FLOAT_EQ(wrap.rect.w, c.width);
      const ui::Element* strip = In({"j-rail-compact-wrap", "j-caption-compact"});
      EXPECT_EQ(strip != nullptr, c.controls);
      if (strip) { EXPECT_FLOAT_EQ(strip->rect.h, 40); }
      const ui::Element& chips = At({"j-rail-compact-wrap", "j-rail-compact"});
      EXPECT_EQ(ChildKeys(chips), (std::vector<std::string>{"0", "1", "2", "3"}));
      EXPECT_FLOAT_EQ(At({"j-rail-compact", "0", "num"}).rect.w, 18);
      // The strip shows neither metas nor the title nor the trust notes.
      EXPECT_EQ(In({"j-rail-compact", "meta"}), nullptr);
      EXPECT_EQ(In({"t-ro"}), nullptr);
      const ui::Element& head = At({"m-pane", "m-head"});
      EXPECT_FLOAT_EQ(head.style.padding.top, 14);
      // In the narrow layout the strip comes first and carries the space for the caption, so the
      // header below it has only its ordinary 14 of padding.
      EXPECT_GT(head.rect.y, wrap.rect.y + wrap.rect.h - 0.01f);
    }
    // The window's own caption buttons lie over the wizard's top edge.
    const ui::Element* ctl = In({"setup-caption", "ctl"});
    EXPECT_EQ(ctl != nullptr, c.controls);
    // The 28 high buttons have to fit into the 40 left free for them, with a hair of tolerance for
    // rounding.
    if (ctl) { EXPECT_LT(ctl->rect.y + ctl->rect.h, 40.01f); }
    if (c.controls) { EXPECT_FLOAT_EQ(At({"setup-caption"}).rect.y, 0); }
    // Header, a line, the scrolling body, a line, the footer.
    const ui::Element& pane = At({"m-pane"});
    const auto& all = w_->ui().elements();
    // The positions matter here: with five children, the body is the third and the footer the
    // last. The footer ends at 720, the window's height, so a long body scrolls instead of pushing
    // the buttons out.
    ASSERT_EQ(pane.children.size(), 5u);
    EXPECT_EQ(all[pane.children[2]].key, "body-scroll");
    EXPECT_EQ(all[pane.children[4]].key, "m-foot-wrap");
    EXPECT_FLOAT_EQ(all[pane.children[4]].rect.y + all[pane.children[4]].rect.h, 720);
  }
}

TEST_F(MigrationWizard, TheRailDrawsEachStepsBadgeAndMarksTheActiveRowAlone) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    model_ = WizardModel("import", {"import", 40, 250});
    model_.Dark = dark;
    Draw();
    const SetupColors p = Pal();
    struct Want {
      const char* badge;
      ui::Color bg, fg, name;
      bool active;
    };
    const ui::Color upcoming = dark ? ui::Color::Rgba(0xFF, 0xFF, 0xFF, 26) : Token("background-tertiary-default");
    // An import in progress shows three of the badges in one frame: two finished steps with a
    // tick, the active one and the upcoming one with their numbers. Only the active row has a
    // background and a border.
    const Want want[] = {
        {"✓", p.okBg, p.okFg, Token("text-primary"), false},
        {"✓", p.okBg, p.okFg, Token("text-primary"), false},
        {"3", Token("accent-500"), Token("text-white"), Token("text-primary"), true},
        {"4", upcoming, p.textMuted, p.textSub, false},
    };
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const std::string key = std::to_string(i);
      const ui::Element& row = At({"j-steps", key});
      EXPECT_EQ(row.style.background, want[i].active ? p.activeStepBg : ui::Color());
      EXPECT_FLOAT_EQ(row.style.border_width, want[i].active ? 1 : 0);
      const ui::Element& num = At({"j-steps", key, "num"});
      EXPECT_EQ(num.style.background, want[i].bg);
      EXPECT_EQ(TextIn(num), want[i].badge);
      // The badge's text colour is set on the element inside it, so the first child is read and
      // not the badge.
      EXPECT_EQ(w_->ui().elements()[num.children[0]].text_style.color, want[i].fg);
      const ui::Element& name = At({"j-steps", key, "name"});
      EXPECT_EQ(name.text_style.color, want[i].name);
      EXPECT_EQ(At({"j-steps", key, "meta"}).text_style.color, want[i].active ? p.textSub : p.textMuted);
    }
    EXPECT_GT(At({"j-steps", "2", "name"}).text_style.weight, At({"j-steps", "3", "name"}).text_style.weight);
    EXPECT_EQ(TextIn(At({"j-steps", "2", "meta"})), "40 / 250 条");
  }
  // The subtitle says where the wizard was opened from.
  model_ = WizardModel("confirm");
  Draw();
  EXPECT_EQ(TextIn(At({"j-head", "j-sub"})), "首次安装引导");
  model_.MigrationOnly = true;
  Draw();
  EXPECT_EQ(TextIn(At({"j-head", "j-sub"})), "设置 › 存储补迁移");
}

TEST_F(MigrationWizard, TheFooterOffersEachStagesButtons) {
  // Each entry: a child of the footer's row, "!" disabled, "*" busy.
  struct Case {
    std::string stage;
    bool entering, detecting, typed;
    std::vector<std::string> want;
  };
  // The way out, "skip" or "enter", is disabled only while the application is already entering.
  // "start" also waits for detection and needs a usable directory, and "unlock" needs a typed
  // passphrase. While a run is going there is just "stop", which turns disabled and busy once
  // pressed.
  const Case cases[] = {
      {"confirm", false, false, false, {"skip", "start"}},
      {"confirm", false, true, false, {"skip", "start!"}},
      {"confirm", true, false, false, {"skip!", "start!"}},
      {"invalid", false, false, false, {"skip", "start!"}},
      {"conflict", false, false, false, {"skip", "retry"}},
      {"password", false, false, false, {"skip", "unlock!"}},
      {"password", false, false, true, {"skip", "unlock"}},
      {"password", true, false, true, {"skip!", "unlock!"}},
      {"credentials", false, false, false, {"offline", "stop"}},
      {"import", false, false, false, {"offline", "stop"}},
      {"verify", false, false, false, {"offline", "stop"}},
      {"stopping", false, false, false, {"offline", "stop!*"}},
      {"failed", false, false, false, {"pick", "enter", "retry"}},
      {"failed", true, false, false, {"pick!", "enter!*", "retry!"}},
      {"partial", false, false, false, {"retry", "enter"}},
      {"complete", false, false, false, {"no-clip", "enter"}},
      {"complete", true, false, false, {"no-clip", "enter!*"}},
      {"cancelled", false, false, false, {"enter", "retry"}},
      {"ready", false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage + (c.entering ? " entering" : "") + (c.detecting ? " detecting" : "") +
                 (c.typed ? " typed" : ""));
    model_ = WizardModel(c.stage, {"import", 1, 4});
    model_.Entering = c.entering;
    model_.Detecting = c.detecting;
    // The fields outlive a case, so a passphrase typed for the one before would enable "unlock" in
    // the next.
    fields_.Clear();
    if (c.typed) *fields_.Passphrase() = "pw";
    Draw();
    const ui::Element& row = At({"m-foot-wrap", "actions"});
    std::vector<std::string> got;
    for (const std::string& key : ChildKeys(row)) {
      // Puts an entry together from the key and its marks: a stop button that is both disabled and
      // busy reads "stop!*".
      const ui::Element& e = At({"actions", key});
      got.push_back(key + (e.disabled ? "!" : "") + (e.busy ? "*" : ""));
    }
    EXPECT_EQ(got, c.want);
    // While the application opens the body says so.
    EXPECT_EQ(In({"body", "starting"}) != nullptr, c.entering);
  }
  model_ = WizardModel("stopping");
  Draw();
  EXPECT_EQ(At({"actions", "stop"}).label, "正在停止…");
  model_ = WizardModel("import");
  Draw();
  EXPECT_EQ(At({"actions", "stop"}).label, "停止迁移");

  // The way back later is named in the narrow layout only, and only
  // before anything ran.
  for (const char* st : {"confirm", "invalid", "password", "conflict", "import", "complete"}) {
    for (float width : {780.f, 640.f}) {
      SCOPED_TRACE(std::string(st) + " " + std::to_string(width));
      model_ = WizardModel(st);
      Draw(width);
      const std::string_view s(st);
      // In the wide layout the rail already carries this note. "conflict" does not get it,
      // although nothing has been imported at that point either.
      const bool shown = width < 700 && (s == "confirm" || s == "invalid" || s == "password");
      EXPECT_EQ(In({"m-foot-wrap", "later"}) != nullptr, shown);
    }
  }
}

TEST_F(MigrationWizard, ButtonsAndEnterActOnlyWhenTheyMay) {
  model_ = WizardModel("confirm");
  model_.Source = "/v1";
  Draw();
  Click(At({"actions", "start"}));
  Click(At({"source", "pick"}));
  Click(At({"actions", "skip"}));
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(picks_, 1);
  EXPECT_EQ(enters_, 1);
  // An unusable directory or one still being checked starts nothing; the
  // way out stays.
  for (const char* st : {"invalid", "confirm"}) {
    // starts_ stays at the 1 from the press above. "confirm" is blocked here by the running
    // detection and "invalid" by its stage.
    model_ = WizardModel(st);
    model_.Detecting = std::string_view(st) == "confirm";
    Draw();
    Click(At({"actions", "start"}));
    EXPECT_EQ(starts_, 1) << st;
  }
  // The last frame drawn is the confirm stage still detecting, so a slow or hanging check does not
  // keep the user from going on without an import.
  EXPECT_FALSE(At({"actions", "skip"}).disabled);

  // The passphrase: Enter does nothing while the field is empty, and
  // starts as the button does once something is typed.
  model_ = WizardModel("password");
  fields_.Clear();
  Draw();
  Draw();
  w_->Key("Enter");
  Draw();
  Click(At({"actions", "unlock"}));
  EXPECT_EQ(pass_starts_, 0);
  // The click puts the focus into the field, so the typed text goes there.
  Click(At({"passphrase", "input"}));
  w_->Type("secret words");
  Draw();
  EXPECT_EQ(*fields_.Passphrase(), "secret words");
  w_->Key("Enter");
  Draw();
  EXPECT_EQ(pass_starts_, 1);
  // The field is still filled, because the counting action does not clear it as a real start does.
  // The button therefore works a second time, and Enter and the button are seen to call the same
  // action.
  Click(At({"actions", "unlock"}));
  EXPECT_EQ(pass_starts_, 2);
  // Trying the system credential again goes through the plain start and not through the
  // passphrase, so starts_ rises from 1 to 2 and pass_starts_ stays.
  Click(At({"progress-panel", "retry-cred"}));
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(w_->ui().Dump().find("secret words"), std::string::npos);
  // An error shows on the field, translated.
  model_.Error = std::string(kErrUnlock);
  model_.Language = "en";
  Draw();
  EXPECT_NE(w_->ui().Dump().find("Check the v1 passphrase"), std::string::npos);
  fields_.Clear();
}

TEST_F(MigrationWizard, TheBodiesShowTheSourceTheRunAndTheResult) {
  // Taken once for the whole test; none of the models below changes Dark.
  const SetupColors p = Pal();
  // An unusable directory: danger colours, its pill and the error.
  model_ = WizardModel("invalid");
  model_.Source = "/home/u/old";
  model_.Error = std::string(kErrUnsupportedDir);
  Draw();
  EXPECT_EQ(At({"body", "source"}).style.border_color, p.errEdge);
  EXPECT_EQ(At({"source", "folder-ic"}).style.background, p.errBg);
  EXPECT_NE(In({"source", "src-bad"}), nullptr);
  EXPECT_EQ(In({"source", "src-ok"}), nullptr);
  EXPECT_EQ(TextIn(At({"source", "invalid"})), kErrUnsupportedDir);
  EXPECT_EQ(TextIn(At({"source", "path"})), "/home/u/old");
  model_ = WizardModel("confirm");
  model_.Source = "/home/u/old";
  Draw();
  EXPECT_EQ(At({"body", "source"}).style.border_color, p.cardBorder);
  EXPECT_NE(In({"source", "src-ok"}), nullptr);
  EXPECT_EQ(In({"source", "invalid"}), nullptr);
  // Rows are keyed in steps of two because each holds a pair: row "4" has the two entries checked
  // next.
  EXPECT_EQ(ChildKeys(At({"scope", "inc-grid"})), (std::vector<std::string>{"0", "2", "4"}));
  EXPECT_EQ(ChildKeys(At({"inc-grid", "4"})), (std::vector<std::string>{"收藏", "兼容的设置"}));
  EXPECT_EQ(ChildKeys(At({"scope", "exc-grid"})), (std::vector<std::string>{"0", "2"}));
  EXPECT_EQ(TextIn(At({"exc-grid", "设备身份", "mark"})), "–");
  EXPECT_NE(In({"body", "quit-v1"}), nullptr);

  // The running import.
  struct Run {
    std::string stage;
    v1migration::Progress progress;
    const char *count, *pct, *committed, *one;
    ui::Color fill, one_color, two_color;
  };
  // The fill and the phase colours tell the runs apart. Verifying turns the bar green and ticks
  // off the first phase; stopping greys the bar but keeps that tick, as the import really was
  // finished. With no total the count still reads 0 / 0 and the percentage is left out.
  const Run runs[] = {
      {"import", {"import", 1, 3}, "已处理 1 / 3 条", "33%", "1 条", "1. 导入记录", Token("accent-500"),
       Token("text-primary"), Token("text-tertiary")},
      {"verify", {"verify", 2, 5}, "已校验 2 / 5 条", "40%", "5 条", "✓ 导入记录", p.okDot, p.okFg,
       Token("text-primary")},
      {"stopping", {"verify", 2, 5}, "已校验 2 / 5 条", "40%", "5 条", "✓ 导入记录", Token("text-tertiary"), p.okFg,
       Token("text-tertiary")},
      {"import", {"import", 0, 0}, "已处理 0 / 0 条", nullptr, "0 条", "1. 导入记录", Token("accent-500"),
       Token("text-primary"), Token("text-tertiary")},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.stage + " " + r.count);
    model_ = WizardModel(r.stage, r.progress);
    Draw();
    EXPECT_EQ(TextIn(At({"bar-wrap", "count"})), r.count);
    EXPECT_EQ(In({"bar-wrap", "pct"}) != nullptr, r.pct != nullptr);
    if (r.pct) { EXPECT_EQ(TextIn(At({"bar-wrap", "pct"})), r.pct); }
    const ui::Element& bar = At({"bar-wrap", "progress"});
    EXPECT_EQ(bar.busy, r.pct == nullptr) << "no total: an indeterminate bar";
    EXPECT_FLOAT_EQ(bar.rect.h, 7);
    EXPECT_EQ(At({"progress", "fill"}).style.background, r.fill);
    EXPECT_EQ(TextIn(At({"tile-commit", "value"})), r.committed);
    EXPECT_EQ(TextIn(At({"phase-track", "one"})), r.one);
    EXPECT_EQ(At({"phase-track", "one"}).text_style.color, r.one_color);
    EXPECT_EQ(At({"phase-track", "two"}).text_style.color, r.two_color);
  }
  model_ = WizardModel("stopping", {"verify", 2, 5});
  Draw();
  EXPECT_EQ(TextIn(At({"progress-panel", "phase"})), "正在安全停止");

  // The result: which tile is lit, the issues in order, the notes.
  struct Result {
    std::string stage;
    v1migration::Report report;
    const char* lead;
    std::vector<std::string> lit, issues;
    bool missing_note, shortcuts;
  };
  // The lit tile tells why the run is a success: nothing new but 12 verified lights the verified
  // tile, 5 new records light the imported one. "cancelled" uses the same report as the second
  // case and lights none, so the stage counts as well as the numbers.
  v1migration::Report again = Kept(0, 12);
  again.verified = 12;
  v1migration::Report fresh = Kept(5, 0);
  fresh.verified = 5;
  fresh.shortcuts_imported = 3;
  fresh.shortcuts_skipped = 1;
  v1migration::Report partial = Kept(4, 0);
  partial.missing_parts = 2;
  partial.failed = 1;
  const Result results[] = {
      {"complete", again, "没有新的记录需要导入。此前导入的记录均安然保留在历史中。", {"已校验"}, {}, false, false},
      {"complete", fresh, "所有支持的历史记录、标签、收藏与兼容设置都已导入并通过校验。", {"本次新导入"}, {}, false,
       true},
      {"partial", partial, "已导入的记录可以正常使用。问题记录可在重试时再次处理。", {}, {"失败记录", "缺失内容"},
       true, false},
      {"cancelled", fresh, "已提交的记录已保留并可在历史中使用。继续迁移时会自动跳过它们。", {}, {}, false, true},
      {"failed", {}, "已提交的记录不会回滚，仍可在历史中使用。重试会跳过它们。", {}, {}, false, false},
  };
  for (const Result& r : results) {
    SCOPED_TRACE(r.stage);
    model_ = WizardModel(r.stage, {}, r.report);
    Draw();
    EXPECT_EQ(TextIn(At({"result", "lead"})), r.lead);
    // A tile is lit when its border has the success colour; the label is then collected in display
    // order.
    std::vector<std::string> lit;
    for (const char* label : {"本次新导入", "此前已导入", "已校验"}) {
      const ui::Element& tile = At({"primary-stats", label});
      if (tile.style.border_color == p.okEdge) lit.push_back(label);
    }
    EXPECT_EQ(lit, r.lit);
    const ui::Element* strip = In({"body", "issue-strip"});
    // A missing strip counts as an empty list, so results without issues must not draw an empty
    // strip.
    EXPECT_EQ(strip ? ChildKeys(*strip) : std::vector<std::string>{}, r.issues);
    if (!r.issues.empty()) {
      EXPECT_EQ(At({"issue-strip", "失败记录"}).style.background, p.errBg);
      EXPECT_EQ(At({"issue-strip", "缺失内容"}).style.background, p.warnBg);
      EXPECT_EQ(TextIn(At({"issue-strip", "缺失内容", "count"})), "2");
    }
    EXPECT_EQ(In({"body", "missing-note"}) != nullptr, r.missing_note);
    EXPECT_EQ(In({"body", "shortcut-migration"}) != nullptr, r.shortcuts);
    if (r.shortcuts) { EXPECT_EQ(TextIn(At({"body", "shortcut-migration"})), "已导入 3 个快捷键，跳过 1 个不支持的绑定。"); }
  }
  EXPECT_EQ(At({"result"}).style.border_color, p.errEdge);  // the last case drew "failed"

  // The other stages' cards.
  model_ = WizardModel("conflict");
  Draw();
  EXPECT_NE(In({"conflict", "no-credential"}), nullptr);
  model_ = WizardModel("credentials");
  Draw();
  // Without a known source the tile is left out, not drawn empty. The next draw with a path brings
  // it in.
  EXPECT_EQ(In({"progress-panel", "src-tile"}), nullptr);
  model_.Source = "/home/u/old";
  Draw();
  EXPECT_EQ(TextIn(At({"src-tile", "path"})), "/home/u/old");
}

// Texts that wrap beside an icon or a tile take their lines' height: none
// runs into what follows it, in either layout and in a wordier language.
TEST_F(MigrationWizard, WrappedTextsStayInsideTheirRows) {
  struct Case {
    const char* stage;
    std::vector<std::string_view> text_in, then;  // the text, and what comes right below it
  };
  const Case cases[] = {
      {"import", {"progress-panel", "phase-hint"}, {"progress-panel", "bar-wrap"}},
      {"conflict", {"conflict", "hint"}, {"conflict", "no-credential"}},
      {"partial", {"result", "lead"}, {"body", "primary-stats"}},
      {"invalid", {"source", "invalid", "text"}, {"body", "scope"}},
  };
  for (const char* language : {"en", "de"}) {
    for (float width : {780.f, 640.f}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + " " + language + " " + std::to_string(width));
        model_ = WizardModel(c.stage, {"import", 1, 4});
        model_.Language = language;
        // Set for each case, though it is the "invalid" one that needs it: the text it measures is
        // this error.
        model_.Error = std::string(kErrUnsupportedDir);
        Draw(width);
        const ui::Element* text = In(c.text_in);
        const ui::Element* below = In(c.then);
        ASSERT_NE(text, nullptr);
        ASSERT_NE(below, nullptr);
        // The bottom of the text may pass the top of the next part by half a pixel at most, which
        // allows for rounding. A row with the height of a single line would fail as soon as its
        // text wrapped.
        EXPECT_LE(text->rect.y + text->rect.h, below->rect.y + 0.5f);
      }
      // The trust notes are in the rail, which only the wide layout has, so they are measured at
      // 780 alone.
      if (width > 700) {
        model_ = WizardModel("confirm");
        model_.Language = language;
        Draw(width);
        EXPECT_LE(At({"j-trust", "t-ro"}).rect.y + At({"j-trust", "t-ro"}).rect.h, At({"j-trust", "t-off"}).rect.y + 0.5f);
        EXPECT_LE(At({"j-trust", "t-off"}).rect.y + At({"j-trust", "t-off"}).rect.h,
                  At({"j-trust", "t-later"}).rect.y + 0.5f);
        // Makes sure that the two checks above are not passed by notes that fit on one line: the
        // first note has to be taller than 20, so it did wrap.
        EXPECT_GT(At({"j-trust", "t-ro"}).rect.h, 20) << "the note wraps in the rail and its row holds its lines";
      }
    }
  }
}
}  // namespace
}  // namespace kivo::setupui
