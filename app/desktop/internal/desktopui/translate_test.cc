#include "app/desktop/internal/desktopui/translate.h"

#include <gtest/gtest.h>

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
  live.loaded = true;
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

TEST(Translate, QuickPanelReadsItsViewState) {
  viewState v;
  v.language = "ru";
  quickLive ql{&v};
  quickPanelState q{&ql};
  EXPECT_EQ(q.tr("搜索"), "Поиск");
  quickPanelState none;
  EXPECT_EQ(none.tr("搜索"), "搜索");
}

}  // namespace
}  // namespace kivo::desktopui
