// The setup screen's state machine on a real profile directory (no
// display): detection, begin, the stages' way out, start-up failures, close
// requests, the run's failure and the accessibility stage with fake hooks;
// and one frame of each stage drawn offscreen.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/desktop/internal/setupui/screen.h"
#include "app/desktop/internal/setupui/view.h"
#include "app/desktop/internal/ui/text.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/base/base_testutil_test.h"
#include "engine/engine.h"
#include "engine/options.h"
#include "internal/fsutil/test_dir.h"
#include "internal/v1migration/profile_writer_for_tests.h"

namespace kivo::setupui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fsutil::testing::TestDir;

class SetupScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(profile_);
    auto flow = setupflow::Flow::Open(profile_);
    ASSERT_TRUE(flow) << flow.error().Text();
    flow_ = std::move(*flow);
  }

  // A directory the detector takes for v1 data.
  std::string MakeV1(const std::string& name) {
    std::string d = dir_.path() + "/" + name;
    fs::create_directories(d + "/vault");
    std::ofstream(d + "/vault/keyslot.json") << "{}";
    return d;
  }

  std::unique_ptr<Screen> New(bool migration_only = false) {
    ScreenDeps deps;
    deps.default_source = [this] { return Result<std::string>(default_source_); };
    deps.pick_folder = [this](const std::string&, const std::string&,
                              std::function<void(Result<std::optional<std::string>>)> done) { done(picked_); };
    deps.a11y = a11y_;
    return Screen::New(flow_, "en", migration_only, [this](bool skip) { entered_.push_back(skip); }, deps);
  }

  // Polls (the UI thread's frame) until detection has answered.
  void Settle(Screen& s) {
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          s.Poll();
          return !s.model().Detecting;
        },
        30s));
  }

  static bool HasToast(Screen& s, std::string_view id) {
    for (const auto& t : s.toasts().items()) {
      if (t.id == id) return true;
    }
    return false;
  }

  TestDir dir_;
  std::string profile_ = dir_.path() + "/profile";
  std::string default_source_ = dir_.path() + "/no-v1-here";
  Result<std::optional<std::string>> picked_ = std::optional<std::string>();
  AccessibilityHooks a11y_;
  std::shared_ptr<setupflow::Flow> flow_;
  std::vector<bool> entered_;
};

TEST_F(SetupScreen, BeginDuringDetectionWaitsForItsAnswer) {
  struct Case {
    bool v1;
    std::string stage;
    std::vector<bool> entered;
  } cases[] = {{false, "welcome", {false}}, {true, "confirm", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v1);
    if (c.v1) default_source_ = MakeV1("v1-" + std::to_string(c.v1));
    entered_.clear();
    auto s = New();
    EXPECT_EQ(s->model().Stage, "welcome");
    // Detection may already have answered; begin then acts at once.
    s->actions().Begin();
    Settle(*s);
    s->Poll();
    EXPECT_FALSE(s->model().PendingStart);
    EXPECT_EQ(s->model().Stage, c.stage);
    EXPECT_EQ(entered_, c.entered);
    EXPECT_EQ(s->model().Found, c.v1);
    if (c.v1) {
      EXPECT_EQ(flow_->State().Source, fs::absolute(default_source_).string()) << "the source is saved";
    }
  }
}

TEST_F(SetupScreen, NothingFoundIsQuietInWelcomeAndAnErrorOutsideIt) {
  auto welcome = New();
  Settle(*welcome);
  EXPECT_EQ(welcome->model().Stage, "welcome");
  EXPECT_FALSE(welcome->model().Found);
  EXPECT_EQ(welcome->model().Error, "");
  welcome.reset();

  auto only = New(/*migration_only=*/true);
  EXPECT_EQ(only->model().Stage, "confirm");
  Settle(*only);
  EXPECT_EQ(only->model().Stage, "invalid");
  EXPECT_EQ(only->model().Error, kErrNotFound);
}

TEST_F(SetupScreen, APickedFolderIsDetectedAndAFailedDialogIsShown) {
  auto s = New();
  Settle(*s);
  picked_ = std::optional<std::string>(MakeV1("picked"));
  s->actions().Pick();
  EXPECT_EQ(s->model().Stage, "confirm");
  Settle(*s);
  EXPECT_TRUE(s->model().Found);
  EXPECT_EQ(s->model().Stage, "confirm");

  picked_ = Fail(Error::New("no portal"));
  s->actions().Pick();
  EXPECT_EQ(s->model().Error, kErrPicker);
  EXPECT_TRUE(HasToast(*s, "setup-error"));
}

TEST_F(SetupScreen, EnterSkipsTheImportFromEveryStageButComplete) {
  // Stage names as the wizard reaches them; the screen checks none.
  struct Case {
    const char* stage;
    bool skip;
  } cases[] = {{"complete", false}, {"partial", true}, {"cancelled", true},
               {"failed", true},    {"invalid", true}, {"confirm", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    entered_.clear();
    auto s = New();
    Settle(*s);
    // The stage is the model's: reach it the way a run's end does.
    const_cast<Model&>(s->model()).Stage = c.stage;
    s->actions().Enter();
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
  s->EnterFailed("无法启动应用。请检查数据目录和后台服务，然后重试。");
  EXPECT_FALSE(s->model().Entering);
  EXPECT_EQ(s->model().Error, "无法启动应用。请检查数据目录和后台服务，然后重试。");
  EXPECT_TRUE(HasToast(*s, "setup-error"));
  s->actions().Begin();
  EXPECT_EQ(entered_.size(), 2u);
}

TEST_F(SetupScreen, ARunOnDamagedDataFailsWithItsToastAndCloseWaitsForIt) {
  default_source_ = MakeV1("damaged");
  auto s = New();
  Settle(*s);
  s->actions().Begin();
  ASSERT_EQ(s->model().Stage, "confirm");
  *s->fields().Passphrase() = "secret";
  s->actions().StartWithPassphrase();
  EXPECT_TRUE(s->fields().Passphrase()->empty()) << "the field is cleared at start";
  ASSERT_TRUE(s->running());
  EXPECT_EQ(s->model().Stage, "credentials");
  bool closed = false;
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

TEST_F(SetupScreen, TheAccessibilityStageFollowsItsHooks) {
  bool granted = false;
  int focused = 0;
  std::function<void()> on_granted, on_closed;
  a11y_.Check = [&] { return granted; };
  a11y_.FocusHost = [&] { ++focused; };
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
  auto stale_closed = on_closed;
  s->actions().OpenGuide();  // a second guide: the first one's events are old
  stale_closed();
  s->Poll();
  EXPECT_TRUE(s->model().AccessibilityGuiding) << "an old guide's close is ignored";
  on_closed();
  s->Poll();
  EXPECT_TRUE(s->model().AccessibilityDismissed);
  EXPECT_TRUE(HasToast(*s, "setup-a11y-not-enabled"));
  EXPECT_EQ(focused, 1);
  s->actions().OpenGuide();
  granted = true;
  on_granted();
  s->Poll();
  EXPECT_TRUE(s->model().AccessibilityGranted);
  EXPECT_FALSE(HasToast(*s, "setup-a11y-not-enabled"));
  s->actions().Enter();
  ASSERT_EQ(entered_.size(), 1u);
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
    ASSERT_TRUE((*held)->Close(runtime::Context::Background()));
  }

  *s->fields().Passphrase() = spec.passphrase;
  s->actions().StartWithPassphrase();
  ASSERT_TRUE(finish());
  EXPECT_EQ(s->model().Stage, "complete") << s->model().Error;
  EXPECT_EQ(s->model().Report.imported, 2);
  EXPECT_GT(s->model().Progress.total, 0) << "the run reported its progress";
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
  auto s = New();
  Settle(*s);
  Fields fields;
  *fields.Passphrase() = "hunter2";
  const char* stages[] = {"welcome", "accessibility", "confirm", "invalid", "credentials", "password", "conflict",
                          "import", "verify", "stopping", "complete", "partial", "cancelled", "failed"};
  for (const char* st : stages) {
    SCOPED_TRACE(st);
    Model m = s->model();
    m.Stage = st;
    m.Progress = {"import", 40, 100};
    for (float width : {780.f, 600.f}) {
      ui::FrameInfo info;
      info.width = width;
      info.height = 540;
      ui.BeginFrame(info, {});
      Render(ui, m, s->actions(), fields);
      ui.EndFrame();
      const ui::Element* stage = ui.Find("setup-stage");
      ASSERT_NE(stage, nullptr);
      EXPECT_EQ(stage->label, st);
      ASSERT_NE(ui.Find("setup-title"), nullptr);
      EXPECT_FALSE(ui.Find("setup-title")->text.empty());
      EXPECT_EQ(ui.Dump().find("hunter2"), std::string::npos);
    }
  }
  EXPECT_STREQ(std::string(StageTitle("import")).c_str(), "正在导入…");
  EXPECT_DOUBLE_EQ(ProgressFraction({"import", 40, 100}), 0.4);
  EXPECT_DOUBLE_EQ(ProgressFraction({"import", 5, 0}), 0);
  EXPECT_DOUBLE_EQ(ProgressFraction({"import", 500, 100}), 1);
}

}  // namespace
}  // namespace kivo::setupui
