#include "app/desktop/internal/desktopui/translate.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

TEST(Translate, LiveConfigurationWinsOnceLoaded) {
  liveState live;
  viewState v;
  v.language = "ja";
  v.preferredLanguages = {"de-DE"};
  v.live = &live;
  // Before the configuration arrives, the view state's own setting.
  EXPECT_EQ(v.currentLanguage(), "ja");
  EXPECT_EQ(v.tr("工作区"), "ワークスペース");
  live.history.loaded = true;
  live.config.Config.Desktop.Language = "";
  // Loaded and empty: the system's preferred languages decide.
  EXPECT_EQ(v.currentLanguage(), "de");
  EXPECT_EQ(v.tr("工作区"), "Arbeitsbereich");
  // A change shows on the next call, without any cache.
  live.config.Config.Desktop.Language = "en";
  EXPECT_EQ(v.tr("界面语言"), "Interface language");
  live.config.Config.Desktop.Language = "zh-CN";
  EXPECT_EQ(v.tr("界面语言"), "界面语言");
  v.live = nullptr;
  EXPECT_EQ(v.currentLanguage(), "ja");
}

TEST(Translate, AWindowShownBeforeItsConfigurationKeepsTheViewsLanguage) {
  liveState live;
  viewState v;
  v.language = "en";
  v.live = &live;
  // The first history window is up, the configuration read behind it not
  // yet: an unread configuration has no language to give.
  live.history.loaded = true;
  live.history.configPending = true;
  EXPECT_EQ(v.currentLanguage(), "en");
  EXPECT_EQ(v.tr("界面语言"), "Interface language");
  // The configuration landed: its setting decides from now on.
  live.history.configPending = false;
  live.config.Config.Desktop.Language = "de";
  EXPECT_EQ(v.currentLanguage(), "de");
}

// The row on a window of its own: on the service stand-in, or on a mirror
// that was never started (nothing can be saved).
struct RowHarness {
  explicit RowHarness(bool service = false)
      : m(service ? std::make_unique<testing::MutationWindow>() : nullptr),
        clock(m ? m->win.clock : ownClock),
        live(m ? m->live() : ownLive),
        v(m ? m->view() : ownView) {
    if (m) {
      m->win.Settle();
    } else {
      live.history.loaded = true;
      v.live = &live;
    }
  }
  runtime::FakeClock ownClock;
  liveState ownLive;
  viewState ownView;
  std::unique_ptr<testing::MutationWindow> m;
  runtime::FakeClock& clock;
  liveState& live;
  viewState& v;
  ui::HeadlessWindow win{clock, 600, 300};
  void Frame() {
    win.Frame([&](ui::Ui& ui) {
      ui.Open(ui::Kind::Box, {});
      v.languageRow(ui, false, nullptr);
      ui.Close();
    });
  }
  const ui::Element* Option(const char* code) {
    const ui::Element* rows = win.ui().Find("rows");
    if (!rows) return nullptr;
    for (int c : rows->children) {
      if (win.ui().elements()[c].key == code) return &win.ui().elements()[c];
    }
    return nullptr;
  }
  void Choose(const char* code) {
    Frame();
    Frame();
    const ui::Element* trig = win.ui().Find("select");
    win.Click(trig->rect.x + 10, trig->rect.y + 10);
    Frame();
    Frame();
    const ui::Element* opt = Option(code);
    ASSERT_NE(opt, nullptr);
    win.Click(opt->rect.x + 5, opt->rect.y + 5);
    Frame();
  }
};

TEST(LanguageRow, AChoiceShowsOnTheNextFrameAndIsSaved) {
  RowHarness h(true);
  ASSERT_EQ(h.live.config.Config.Desktop.Language, "en");
  h.Choose("de");
  EXPECT_EQ(h.live.config.Config.Desktop.Language, "de");
  EXPECT_TRUE(h.live.busy);
  h.Frame();
  EXPECT_EQ(h.win.ui().Find("title")->text, "Oberflächensprache");
  ASSERT_TRUE(h.m->Done());
  EXPECT_EQ(h.live.message, "");
  EXPECT_NE(fsutil::testing::ReadFile(h.m->path).find("language = \"de\""), std::string::npos);
}

TEST(LanguageRow, WithoutAServiceTheSettingComesBack) {
  RowHarness h;  // never started: the save cannot be queued
  h.Choose("de");
  EXPECT_EQ(h.live.config.Config.Desktop.Language, "");
  EXPECT_FALSE(h.live.busy);
  h.Frame();
  EXPECT_EQ(h.win.ui().Find("title")->text, "界面语言");
}

TEST(LanguageRow, BusyMirrorDisablesTheChooser) {
  RowHarness h;
  h.live.busy = true;  // since a moment not known: busy at once
  h.Frame();
  EXPECT_TRUE(h.win.ui().Find("select")->disabled);
  // Busy from a moment the mirror's clock has not reached: not busy-looking
  // yet, so the chooser stays usable.
  h.live.busyAt = h.live.now() + std::chrono::hours(1);
  h.Frame();
  EXPECT_FALSE(h.win.ui().Find("select")->disabled);
}

}  // namespace
}  // namespace kivo::desktopui
