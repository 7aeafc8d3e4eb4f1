/*
 * Checks the update window on two levels. The first tests call presentation directly, for the text
 * and buttons of each stage and for the version in several languages. The others draw the view in
 * a headless window through Harness, send it keys and clicks, and compare the recorded actions and
 * the elements found by key.
 */
#include "app/desktop/internal/desktopui/updatewindow/updatewindow.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/runtime/clock.h"

namespace kivo::updatewindow {
namespace {

using desktopkit::ButtonPrimary;
using desktopkit::ButtonQuiet;
using desktopkit::ButtonSecondary;

// Stands in for the translation, so the table can compare source texts directly.
std::string Same(std::string_view s) { return std::string(s); }

// 8 and -1 lie just outside the known stages and must both give an empty message and no buttons.
TEST(UpdateWindowViewTest, StageTable) {
  struct Case {
    Stage stage;
    std::string message;
    std::vector<button> buttons;
  } cases[] = {
      {0, "正在检查更新…", {{"close", "关闭", ButtonSecondary}}},
      {1, "当前已是最新版本。", {{"close", "关闭", ButtonSecondary}}},
      {2, "无法完成更新。请重试。", {{"close", "关闭", ButtonSecondary}, {"retry", "重试", ButtonPrimary}}},
      {3,
       "新版本 2.4.1-build.7 可用",
       {{"skip", "跳过此版本", ButtonQuiet}, {"later", "稍后", ButtonSecondary}, {"download", "下载更新", ButtonPrimary}}},
      {4, "正在下载更新…", {}},
      {5, "正在安装…", {}},
      {6, "更新已下载。要立即重启并安装吗？", {{"later", "稍后", ButtonSecondary}, {"restart", "立即重启", ButtonPrimary}}},
      {7, "此安装无法使用应用内更新。", {{"close", "关闭", ButtonSecondary}}},
      {8, "", {}},
      {-1, "", {}},
  };
  for (const auto& c : cases) {
    auto [message, buttons] = presentation(c.stage, "2.4.1-build.7", "notes", false, Same);
    EXPECT_EQ(message, c.message) << c.stage;
    EXPECT_EQ(buttons, c.buttons) << c.stage;
  }
}

TEST(UpdateWindowViewTest, TheVersionFillsThePatternInEveryLanguage) {
  for (const char* lang : {"zh", "en", "ja", "pt-BR", "ru", "de"}) {
    auto tr = [lang](std::string_view s) { return std::string(i18n::Translate(lang, s)); };
    auto [message, _] = presentation(3, "9.8.7-build.6", "", false, tr);
    // A translation without the placeholder passes as well, because the version is then appended
    // to it.
    EXPECT_NE(message.find("9.8.7-build.6"), std::string::npos) << lang << ": " << message;
    EXPECT_EQ(message.find("%s"), std::string::npos) << lang;
    if (std::string(lang) != "zh") {
      EXPECT_NE(message, "新版本 9.8.7-build.6 可用") << lang << " has its own text";
      EXPECT_NE(Title(lang), "软件更新") << lang;
    }
  }
  EXPECT_EQ(Title("zh"), "软件更新");
}

// One window showing the view; the actions it reported.
struct Harness {
  // `win` is built from `clock`, so the clock has to be declared first.
  runtime::FakeClock clock;
  ui::HeadlessWindow win{clock, 600, 430};
  Model model;
  std::vector<Action> actions;
  void Frame() {
    // The view is made anew for each frame and returns a copy of `model`, so a test can change the
    // model between two frames. Nothing writes a reported action back into it.
    win.Frame(View([this] { return model; }, "en", [this](const Action& a) { actions.push_back(a); },
                   [] { return false; }));
  }
  const ui::Element* Find(std::string_view key) { return win.ui().Find(key); }
  // Needs an earlier Frame, since the position comes from the elements already built. The frame at
  // the end lets the view read the click. A missing key ends only this helper, not the calling
  // test.
  void Click(std::string_view key) {
    const ui::Element* e = Find(key);
    ASSERT_NE(e, nullptr) << key;
    win.Click(e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2);
    Frame();
  }
};

TEST(UpdateWindowViewTest, EscapeAnswersAsTheStagesWayOut) {
  struct Case {
    Stage stage;
    std::vector<Action> want;
  } cases[] = {{0, {"close"}}, {2, {"close"}}, {3, {"later"}}, {4, {"close"}}, {5, {}}, {6, {"later"}}, {9, {"close"}}};
  for (const auto& c : cases) {
    Harness h;
    h.model.Stage = c.stage;
    h.Frame();
    // The key is sent between two frames, and Render reads it while building the second.
    h.win.Key("Escape");
    h.Frame();
    EXPECT_EQ(h.actions, c.want) << c.stage;
  }
}

TEST(UpdateWindowViewTest, AnOfferShowsNotesBoxAndButtonsThatReportTheirAction) {
  Harness h;
  h.model = Model{3, "2.4.1-build.7", "Faster sync.\nFewer wake-ups.", true};
  h.Frame();
  ASSERT_NE(h.Find("notes"), nullptr);
  ASSERT_NE(h.Find("notes-text"), nullptr);
  EXPECT_EQ(h.Find("progress"), nullptr);
  EXPECT_GT(h.Find("notes")->rect.h, 100) << "the notes take the remaining height";
  h.Click("download");
  h.Click("skip");
  // The box reports the change and shows the model, not its own state.
  h.Click("automatic-downloads");
  // One more frame without input: the exact list below would show an action reported twice.
  h.Frame();
  EXPECT_EQ(h.actions, (std::vector<Action>{"download", "skip", "automatic-downloads"}));
  // The click asked for a change, but the harness leaves the model alone, so the value is still
  // true.
  EXPECT_TRUE(h.model.AutomaticDownloads);
  // The buttons sit at the right.
  const ui::Element* row = h.Find("actions");
  ASSERT_NE(row, nullptr);
  EXPECT_NEAR(h.Find("download")->rect.right(), row->rect.right(), 1);
}

TEST(UpdateWindowViewTest, BlankNotesAndOtherStagesDrawNoNotesArea) {
  // The first case has the right stage but blank notes, the other two have notes but the wrong
  // stage.
  for (auto [stage, notes] : {std::pair{3, std::string(" \n\t\n ")}, {1, std::string("notes")}, {6, std::string("n")}}) {
    Harness h;
    h.model = Model{stage, "2.4.1-build.7", notes, false};
    h.Frame();
    EXPECT_EQ(h.Find("notes"), nullptr) << stage;
    EXPECT_EQ(h.Find("notes-label"), nullptr) << stage;
    // The download box depends on the stage alone, so it stays even when the notes are blank.
    EXPECT_EQ(h.Find("automatic-downloads") != nullptr, stage == 3) << stage;
  }
  for (Stage busy : {0, 4, 5}) {
    Harness h;
    h.model.Stage = busy;
    h.Frame();
    EXPECT_NE(h.Find("progress"), nullptr) << busy;
  }
  Harness h;
  h.model.Stage = 42;
  h.Frame();
  // Without buttons the row itself is left out, not drawn empty.
  EXPECT_EQ(h.Find("actions"), nullptr);
}

}  // namespace
}  // namespace kivo::updatewindow
