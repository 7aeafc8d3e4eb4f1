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
    return Screen::New(
        flow_, "en", migration_only, [this](bool skip) { entered_.push_back(skip); }, deps);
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
  const char* stages[] = {"welcome", "accessibility", "confirm",  "invalid",  "credentials", "password",  "conflict",
                          "import",  "verify",        "stopping", "complete", "partial",     "cancelled", "failed"};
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

// The welcome as a window shows it: a headless window on a fake clock,
// drawn only when the view asked for a frame or input came.
class Welcome : public SetupScreen {
 protected:
  void SetUp() override {
    SetupScreen::SetUp();
    screen_ = New();
    Settle(*screen_);
    model_ = screen_->model();
  }
  void Draw(ui::HeadlessWindow& w) {
    w.Frame([&](ui::Ui& ui) { Render(ui, model_, screen_->actions(), fields_); });
  }
  static std::string Scene(ui::HeadlessWindow& w) {
    const ui::Element* e = w.ui().Find("setup-showcase-scene");
    return e ? e->label : "";
  }
  // The element showing `text` (a switcher segment, a button's caption).
  static const ui::Element* WithText(ui::HeadlessWindow& w, std::string_view text) {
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
  const ui::Rect at = visual->rect;
  w.Move(at.x + at.w + 200, at.y + 60);
  Draw(w);
  clock_.Advance(std::chrono::milliseconds(static_cast<int>(kShowcaseStepMs)));
  Draw(w);
  EXPECT_EQ(Scene(w), "actions");
  // The pointer over the showcase holds it; leaving after the mark steps.
  w.Move(at.x + 20, at.y + 60);
  Draw(w);
  clock_.Advance(10s);
  w.Move(at.x + 21, at.y + 60);
  Draw(w);
  EXPECT_EQ(Scene(w), "actions") << "held while hovered";
  w.Move(at.x + at.w + 200, at.y + 60);
  Draw(w);
  Draw(w);
  EXPECT_EQ(Scene(w), "sync") << "the first frame outside steps at once";
  // A picked scene: shown from the next frame, and the cycle stops.
  const ui::Element* pick = WithText(w, "Plug-ins & actions");
  ASSERT_NE(pick, nullptr);
  ClickOn(w, *pick);
  Draw(w);
  w.Move(at.x + at.w + 200, at.y + 60);
  Draw(w);
  EXPECT_EQ(Scene(w), "actions");
  clock_.Advance(30s);
  Draw(w);
  EXPECT_EQ(Scene(w), "actions");
  for (int i = 0; i < 50; ++i) {
    clock_.Advance(20ms);
    Draw(w);
  }
  EXPECT_FALSE(WakeIn(w).has_value()) << "nothing left to wake for";

  ui::HeadlessWindow still(clock_, 1100, 720);
  still.SetReducedMotion(true);
  Draw(still);
  for (int i = 0; i < 50; ++i) {
    clock_.Advance(400ms);
    Draw(still);
  }
  EXPECT_EQ(Scene(still), "pipeline");
  EXPECT_FALSE(WakeIn(still).has_value());
  EXPECT_EQ(NextShowcaseScene("sync"), "pipeline");
  EXPECT_EQ(NextShowcaseScene("elsewhere"), "elsewhere");
}

// Each scene in both layouts: the compact one leaves out what would not
// fit, the key caps are this desktop's, and the detection card says what
// the search found.
TEST_F(Welcome, ScenesLayoutsAndTheDetectionCard) {
  struct LayoutCase {
    int width;
    bool compact;
  };
  for (const LayoutCase c : {LayoutCase{1100, false}, LayoutCase{700, false}, LayoutCase{699, true}}) {
    SCOPED_TRACE(c.width);
    ui::HeadlessWindow w(clock_, c.width, 720);
    std::string dumps;
    for (const char* scene : {"pipeline", "actions", "sync"}) {
      Draw(w);
      while (Scene(w) != scene) {
        clock_.Advance(std::chrono::milliseconds(static_cast<int>(kShowcaseStepMs)));
        Draw(w);
      }
      dumps += w.ui().Dump();
      ASSERT_NE(w.ui().Find(std::string("setup-scene-") + scene), nullptr);
      if (std::string(scene) == "pipeline") {
        EXPECT_EQ(w.ui().Find("setup-scene-search") != nullptr, !c.compact);
        EXPECT_EQ(w.ui().Find("setup-scene-back") != nullptr, !c.compact);
        if (!c.compact) {
          EXPECT_NE(WithText(w, "Ctrl+Shift+V"), nullptr);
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
        EXPECT_FLOAT_EQ(bridge->rect.h, c.compact ? 32 : 46);
      }
      EXPECT_EQ(w.ui().Find("setup-showcase-caption") != nullptr, !c.compact);
    }
    EXPECT_EQ(dumps.find("⌘"), std::string::npos) << "another platform's key caps";
    EXPECT_NE(dumps.find("iPhone"), std::string::npos);
    EXPECT_NE(dumps.find("Direct sync"), std::string::npos) << "the switcher speaks the model's language";
    const ui::Element* visual = w.ui().Find("setupui.showcase");
    ASSERT_NE(visual, nullptr);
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
    EXPECT_EQ(w.ui().Find("setup-redetect") != nullptr, error);
    EXPECT_EQ(w.ui().Find("setup-pick") != nullptr, error);
    if (error) {
      EXPECT_EQ(w.ui().Find("setup-pick")->disabled, c.entering);
      EXPECT_NE(WithText(w, "Couldn't check for v1 data. Try again or choose the directory yourself."), nullptr)
          << w.ui().Dump();
    }
    const ui::Element* begin = w.ui().Find("setup-begin");
    ASSERT_NE(begin, nullptr);
    EXPECT_EQ(begin->disabled, c.pending || c.entering);
    EXPECT_EQ(begin->busy, c.pending || c.entering) << "a start under way shows on the button";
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
  const ui::Element& At(std::string_view key) {
    const ui::Element* e = w_.ui().Find(key);
    EXPECT_NE(e, nullptr) << key;
    static const ui::Element none;
    return e != nullptr ? *e : none;
  }
  // The element right after `key` in the tree: a piece's first child.
  const ui::Element& ChildOf(std::string_view key) {
    const auto& all = w_.ui().elements();
    for (size_t i = 0; i + 1 < all.size(); ++i) {
      if (all[i].key == key) return all[i + 1];
    }
    ADD_FAILURE() << key;
    static const ui::Element none;
    return none;
  }

  static ui::Color Hex(uint32_t rgb, uint8_t a = 0xFF) {
    return ui::Color::Rgba((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, a);
  }

  runtime::FakeClock clock_;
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
    const Case cases[] = {
        {Tone::Neutral, neutral_pill, p.textSub, p.textMuted, p.cardSubtle, p.cardBorder, p.textSub},
        {Tone::Success, p.okBg, p.okFg, p.okDot, p.cardSubtle, p.cardBorder, p.textSub},
        {Tone::Accent, p.accentSoft, p.accentInk, kit.Color("accent-500"), p.accentSoft, p.accentEdge, p.accentInk},
        {Tone::Warning, p.warnPillBg, p.warnFg, p.warnFg, p.warnBg, p.warnEdge, p.warnBody},
        {Tone::Danger, p.errBg, p.errFg, p.errFg, p.errBg, p.errEdge, p.errFg},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.tone));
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
        compactSecondaryButton(f, "compact", "Retry", c.disabled || c.busy, c.with_action ? compact : nullptr);
      });
    };
    draw();
    const ui::Element large = At("large");
    EXPECT_GE(large.rect.w, 148);
    EXPECT_FLOAT_EQ(large.rect.h, 38);
    EXPECT_EQ(large.busy, c.busy);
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

}  // namespace
}  // namespace kivo::setupui
