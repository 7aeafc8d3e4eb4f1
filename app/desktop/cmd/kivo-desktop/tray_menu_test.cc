// The tray's menu and tooltip for the helper's state.
#include "app/desktop/cmd/kivo-desktop/tray_menu.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::desktop {
namespace {

// One line for each entry, "id=label" or "---", so that a single string comparison covers order,
// ids, labels and separators.
std::string Shape(const std::vector<uigtk::TrayEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += (e.separator ? std::string("---") : e.id + "=" + e.label) + "\n";
  return out;
}

// The cases hold the edges as well: a pending count without an id leads to plain "devices", 0
// percent still shows, and with both parts in the tooltip the rebuild comes before the requests.
TEST(TrayMenu, EntriesAndTooltipFollowPendingRequestsAndUpdates) {
  struct Case {
    TrayMenuState state;
    std::string menu, tooltip, target;
  } cases[] = {
      {{.language = "zh-CN"},
       "open=打开主窗口\nquick-panel=快捷面板\n---\nquit=退出\n", "Kivo", "devices"},
      {{.language = "zh-CN", .update_check = true},
       "open=打开主窗口\nquick-panel=快捷面板\ncheck-updates=检查更新\n---\nquit=退出\n", "Kivo", "devices"},
      {{.language = "zh-CN", .pending = 3, .first_pending = "dev-7"},
       "pending=待批准设备请求 (3)…\n---\nopen=打开主窗口\nquick-panel=快捷面板\n---\nquit=退出\n",
       "Kivo · 待批准设备请求 (3)", "devices:dev-7"},
      {{.language = "zh-CN", .pending = 1},
       "pending=待批准设备请求 (1)…\n---\nopen=打开主窗口\nquick-panel=快捷面板\n---\nquit=退出\n",
       "Kivo · 待批准设备请求 (1)", "devices"},
      {{.language = "zh-CN", .rebuild_percent = 40},
       "open=打开主窗口\nquick-panel=快捷面板\n---\nquit=退出\n", "Kivo · 正在重建历史记录的搜索索引（40%）…", "devices"},
      {{.language = "en", .pending = 1, .rebuild_percent = 0},
       "pending=Pending device requests (1)…\n---\nopen=Open main window\nquick-panel=Quick panel\n---\nquit=Quit\n",
       "Kivo · Rebuilding the history's search index (0%)… · Pending device requests (1)", "devices"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shape(TrayMenuEntries(c.state)), c.menu);
    EXPECT_EQ(TrayTooltip(c.state), c.tooltip);
    EXPECT_EQ(TrayPendingTarget(c.state), c.target);
  }
}

TEST(TrayMenu, LabelsAreTranslatedIntoTheInterfaceLanguage) {
  TrayMenuState en{.language = "en", .pending = 2};
  for (const auto& e : TrayMenuEntries(en)) {
    if (e.separator) continue;
    // A "%" left in a label would mean that a translation carries a placeholder the code did not
    // fill.
    EXPECT_EQ(e.label.find_first_of("%"), std::string::npos) << e.id << ": " << e.label;
  }
  // Whatever the catalogue holds, the count is filled in.
  EXPECT_NE(TrayTooltip(en).find("2"), std::string::npos) << TrayTooltip(en);
}

TEST(TrayMenu, EachPickAsksTheHelperItsCommand) {
  TrayMenuState one{.language = "en", .pending = 1, .first_pending = "dev-3"};
  // Requests are waiting but the first one's id is not known, so the target has no id part.
  TrayMenuState unknown{.language = "en", .pending = 2};
  struct Case {
    std::string id;
    const TrayMenuState& state;
    std::optional<TrayCommand> want;
  } cases[] = {
      {kTrayOpen, one, TrayCommand{"open-gui", ""}},
      {kTrayPending, one, TrayCommand{"open-gui", "devices:dev-3"}},
      {kTrayPending, unknown, TrayCommand{"open-gui", "devices"}},
      {kTrayQuickPanel, one, TrayCommand{"open-quick-panel", ""}},
      {kTrayCheckUpdates, one, TrayCommand{"check-updates", ""}},
      {kTrayQuit, one, std::nullopt},
      {"settings", one, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TrayPickCommand(c.id, c.state), c.want) << c.id;
  // Every entry the menu offers, but quit, asks something of the helper.
  TrayMenuState full{.language = "en", .pending = 1, .update_check = true};
  // This state has both a pending request and the update check, so the menu holds each of its
  // optional entries.
  for (const auto& e : TrayMenuEntries(full)) {
    if (e.separator) continue;
    EXPECT_EQ(TrayPickCommand(e.id, full).has_value(), e.id != kTrayQuit) << e.id;
  }
}

// A tray host that records what the controller shows, with the toolkit's
// hooks played by the test: posted work waits in a queue, and the theme's
// colour detection answers when the test says.
class TrayControllerTest : public ::testing::Test {
 protected:
  // Builds a controller whose hooks, actions and host all write into the fixture's members. They
  // capture `this`, so the controller must not outlive the fixture; the tests keep it in a local
  // variable.
  std::shared_ptr<TrayController> Make(const localconfig::Desktop& d, bool with_update_check = true) {
    TrayHooks h;
    h.on_theme_updated = [this](std::function<void()> cb) {
      theme_cb_ = cb;
      // The flag shows that the controller called the unsubscribe function it was given here.
      return std::function<void()>([this] { unsubscribed_ = true; });
    };
    // Keeps the context so that a test can see it end on quit. The callback is dropped; tests
    // report theme changes through theme_cb_.
    h.watch_theme = [this](const runtime::Context& ctx, std::function<void()>) { watch_ctx_ = ctx; };
    h.on_will_quit = [this](std::function<void()> cb) { quit_ = cb; };
    h.run_on_main = [this](std::function<void()> w) { posted_.push_back(std::move(w)); };
    h.preferred_languages = [] { return std::vector<std::string>{"en_GB"}; };
    h.detect_glyph_colour = [this](std::function<void(trayicon::Rgba)> done) { detections_.push_back(done); };
    TrayActions a;
    a.open_main_window = [this] { did_.push_back("main"); };
    a.open_route = [this](const std::string& r) { did_.push_back("route " + r); };
    a.open_quick_panel = [this] { did_.push_back("panel"); };
    // Left empty otherwise, which is how the controller learns that the helper has no update
    // check.
    if (with_update_check) a.check_for_updates = [this] { did_.push_back("check"); };
    a.quit = [this] { did_.push_back("quit"); };
    TrayConstructor make = [this](const TrayOptions& o) -> Result<TrayHost> {
      // Refuses before the options are recorded, so options_ tells whether a tray was really made.
      if (refuse_) return Fail(Error::New("no tray"));
      options_ = o;
      TrayHost host;
      host.set_icon = [this](const std::string& png, bool) -> Status {
        // A refused picture is not recorded: icons_ counts only those the host accepted.
        if (fail_icon_) return Fail(Error::New("icon refused"));
        icons_.push_back(png);
        return Ok();
      };
      host.set_menu = [this](const std::vector<uigtk::TrayEntry>& m) { menus_.push_back(Shape(m)); };
      host.set_tooltip = [this](const std::string& t) { tips_.push_back(t); };
      host.on_click = [this](std::function<void()> c) { click_ = c; };
      host.destroy = [this] { destroyed_ = true; };
      return host;
    };
    return TrayController::Setup(runtime::Context::Background(), make, d, h, a);
  }
  void RunPosted() {
    // The queue is emptied before its work runs, so work posted meanwhile waits for the next call
    // and does not grow the vector being walked.
    auto p = std::exchange(posted_, {});
    for (auto& w : p) w();
  }

  bool refuse_ = false, fail_icon_ = false, unsubscribed_ = false, destroyed_ = false;
  TrayOptions options_;
  std::vector<std::string> icons_, menus_, tips_, did_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::function<void(trayicon::Rgba)>> detections_;
  std::function<void()> theme_cb_, quit_, click_;
  // Empty until the controller calls watch_theme.
  std::optional<runtime::Context> watch_ctx_;
};

TEST_F(TrayControllerTest, StartsWithTheMenuTheIconAndAClickThatOpensTheMainWindow) {
  localconfig::Desktop d;
  d.language = "zh-CN";
  auto t = Make(d);
  ASSERT_TRUE(t->Live());
  EXPECT_EQ(options_.id, "kivo-desktop");
  // The first menu reaches the host in the options, not through set_menu, so menus_ is still empty
  // after Setup.
  EXPECT_EQ(Shape(options_.menu), "open=打开主窗口\nquick-panel=快捷面板\n---\nquit=退出\n");
  EXPECT_EQ(options_.tooltip, "Kivo");
  EXPECT_FALSE(options_.png.empty());
  EXPECT_EQ(t->ShownStyle(), "cat") << "an empty style is the default";
  ASSERT_TRUE(click_);
  // The icon's click and the menu's picks arrive by separate callbacks, yet both end in the same
  // list of actions.
  click_();
  options_.pick(kTrayQuickPanel);
  options_.pick(kTrayQuit);
  EXPECT_EQ(did_, (std::vector<std::string>{"main", "panel", "quit"}));
}

TEST_F(TrayControllerTest, MenuAndTooltipAreRebuiltOnlyWhenTheyChange) {
  localconfig::Desktop d;
  d.language = "zh-CN";
  auto t = Make(d);
  t->UpdatePending({2, "dev-1", "Laptop"});
  // One, not two, since the starting menu came with the options.
  ASSERT_EQ(menus_.size(), 1u);
  EXPECT_EQ(menus_.back(), "pending=待批准设备请求 (2)…\n---\nopen=打开主窗口\nquick-panel=快捷面板\n---\nquit=退出\n");
  EXPECT_EQ(tips_.back(), "Kivo · 待批准设备请求 (2)");
  t->UpdatePending({2, "dev-1", "Laptop"});
  EXPECT_EQ(menus_.size(), 1u) << "the same summary again does nothing";
  // The count, and with it the label, stays 2; only the id behind the entry differs, and that is
  // enough for a rebuild.
  t->UpdatePending({2, "dev-2", "Phone"});
  EXPECT_EQ(menus_.size(), 2u) << "another first device changes the route";
  t->Pick(kTrayPending);
  // The id is withdrawn while the requests remain, so the next pick falls back to the plain device
  // page.
  t->UpdatePending({2, "", ""});
  t->Pick(kTrayPending);
  EXPECT_EQ(did_, (std::vector<std::string>{"route devices:dev-2", "route devices"}));
  const size_t tips = tips_.size();
  t->UpdateUpdateCheck(true);
  // The fourth menu: one for dev-1, one for dev-2, one for the empty id and one for the flag.
  EXPECT_EQ(menus_.size(), 4u);
  EXPECT_NE(menus_.back().find("check-updates=检查更新"), std::string::npos);
  EXPECT_EQ(tips_.size(), tips) << "the update flag leaves the tooltip";
  t->UpdateUpdateCheck(true);
  EXPECT_EQ(menus_.size(), 4u);
  // A language that resolves to the one in use rebuilds nothing.
  d.language = "zh-CN";
  t->UpdateConfig(d);
  EXPECT_EQ(menus_.size(), 4u);
  d.language = "en";
  t->UpdateConfig(d);
  // The new language translates the menu and the tooltip again, without any change in the
  // requests.
  EXPECT_EQ(menus_.size(), 5u);
  EXPECT_EQ(menus_.back().find("打开主窗口"), std::string::npos);
}

// A start's search index rebuild shows in the tooltip while it moves; the
// menu stays as it is.
TEST_F(TrayControllerTest, TheTooltipFollowsAStartsSearchIndexRebuild) {
  localconfig::Desktop d;
  d.language = "zh-CN";
  auto t = Make(d);
  // Later checks count from here, so they do not depend on what Setup itself may have pushed.
  const size_t menus = menus_.size(), tips = tips_.size();
  t->UpdateRebuild(40);
  ASSERT_EQ(tips_.size(), tips + 1);
  EXPECT_EQ(tips_.back(), "Kivo · 正在重建历史记录的搜索索引（40%）…");
  t->UpdateRebuild(40);
  EXPECT_EQ(tips_.size(), tips + 1) << "the same percent again does nothing";
  // The request redraws the tooltip from the whole state, so the 40 percent set earlier must still
  // be in it.
  t->UpdatePending({1, "", ""});
  EXPECT_EQ(tips_.back(), "Kivo · 正在重建历史记录的搜索索引（40%）… · 待批准设备请求 (1)");
  // No value is stored as -1, which takes the rebuild part out and leaves the pending part.
  t->UpdateRebuild(std::nullopt);
  EXPECT_EQ(tips_.back(), "Kivo · 待批准设备请求 (1)");
  EXPECT_EQ(menus_.size(), menus + 1) << "only the pending request changed the menu";
}

TEST_F(TrayControllerTest, NoUpdateEntryWithoutTheHelpersCheck) {
  auto t = Make(localconfig::Desktop{}, /*with_update_check=*/false);
  // The flag does change from false to true, so a menu is pushed, but without the entry, because
  // the controller has no action for it.
  t->UpdateUpdateCheck(true);
  // An assertion that stops the test, because back() on an empty vector is undefined.
  ASSERT_FALSE(menus_.empty());
  EXPECT_EQ(menus_.back().find("check-updates"), std::string::npos);
}

TEST_F(TrayControllerTest, StyleChangesSwapThePictureAndBadOnesKeepIt) {
  localconfig::Desktop d;
  d.tray_icon = "mint-lcd";
  auto t = Make(d);
  // Setup sends its picture through set_icon as well as in the options, so icons_[start - 1] below
  // is the mint-lcd picture.
  const size_t start = icons_.size();
  EXPECT_EQ(t->ShownStyle(), "mint-lcd");
  d.tray_icon = "tin-robot";
  t->UpdateConfig(d);
  EXPECT_EQ(icons_.size(), start + 1);
  EXPECT_NE(icons_.back(), icons_[start - 1]);
  d.tray_icon = "no-such-style";
  // An unknown style gives no picture to send, so tin-robot stays on show and icons_ does not
  // grow.
  t->UpdateConfig(d);
  EXPECT_EQ(t->ShownStyle(), "tin-robot");
  d.tray_icon = "tin-robot";
  // Asking for the style already on show sends nothing: the count is still start + 1, from the one
  // real change.
  t->UpdateConfig(d);
  EXPECT_EQ(icons_.size(), start + 1);
  // From here the style itself is valid but the host refuses the picture; the shown style must not
  // move ahead of what the host accepted.
  fail_icon_ = true;
  d.tray_icon = "glyph";
  t->UpdateConfig(d);
  EXPECT_EQ(t->ShownStyle(), "tin-robot");
}

TEST_F(TrayControllerTest, TheGlyphColourIsFoundOffTheUiThreadAndAppliedOnIt) {
  localconfig::Desktop d;
  d.tray_icon = "glyph";
  auto t = Make(d);
  // Setup reports one theme change itself as its last step, without waiting for the toolkit.
  ASSERT_EQ(detections_.size(), 1u) << "a detection starts with the tray";
  const size_t before = icons_.size();
  detections_[0](trayicon::kDarkGlyph);
  EXPECT_EQ(icons_.size(), before) << "nothing drawn until the UI thread runs it";
  // The answer has only been posted; colour_ keeps its starting value until the queue runs.
  EXPECT_EQ(t->GlyphColour(), trayicon::kLightGlyph);
  RunPosted();
  EXPECT_EQ(icons_.size(), before + 1);
  EXPECT_EQ(t->GlyphColour(), trayicon::kDarkGlyph);
  auto px = trayicon::DecodePng(icons_.back());
  ASSERT_TRUE(px);
  bool dark = false;
  // Four bytes make a pixel, and the fourth is its alpha. Fully transparent pixels are left out,
  // as their colour is not seen; one visible match is enough.
  for (size_t i = 0; i + 3 < px->rgba.size(); i += 4) dark |= px->rgba[i + 3] > 0 && px->rgba[i] == 27;
  EXPECT_TRUE(dark);
  // A theme change after quit does nothing.
  ASSERT_TRUE(theme_cb_ && quit_ && watch_ctx_);
  quit_();
  EXPECT_TRUE(destroyed_);
  EXPECT_TRUE(unsubscribed_);
  EXPECT_TRUE(watch_ctx_->Done());
  // The test still holds the callback after the unsubscribe, so this starts a second detection,
  // and the loop below answers both the old and the new one.
  theme_cb_();
  for (auto& done : detections_) done(trayicon::kLightGlyph);
  // Both answers were posted, since the controller is still alive; each then finds the context
  // done and draws nothing.
  RunPosted();
  EXPECT_EQ(icons_.size(), before + 1);
  t->UpdatePending({3, "x", "y"});
  // No menu was pushed in the whole test: Setup uses the options, and the update after quit
  // returns early.
  EXPECT_TRUE(menus_.empty());
}

TEST_F(TrayControllerTest, WithoutATrayEveryCallIsIgnored) {
  localconfig::Desktop bad;
  bad.tray_icon = "no-such-style";
  auto t = Make(bad);
  EXPECT_FALSE(t->Live());
  // Rendering fails before the constructor is called, so nothing was recorded.
  EXPECT_TRUE(options_.id.empty()) << "no tray is made for an unknown style";
  refuse_ = true;
  // The empty style falls back to the default and renders, so this time it is the constructor that
  // fails.
  auto u = Make(localconfig::Desktop{});
  EXPECT_FALSE(u->Live());
  for (auto* c : {t.get(), u.get()}) {
    c->UpdatePending({1, "a", "b"});
    c->UpdateUpdateCheck(true);
    c->UpdateConfig(localconfig::Desktop{});
  }
  EXPECT_TRUE(menus_.empty());
  // Neither controller got as far as sending a picture, and the config update does not send one
  // without a host.
  EXPECT_TRUE(icons_.empty());
}

}  // namespace
}  // namespace kivo::desktop
