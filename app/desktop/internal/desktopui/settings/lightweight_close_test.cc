/*
 * Checks the close notice by driving its dialog in a headless window over a test service whose
 * configuration starts in lightweight mode. The tests install onConfirm by hand, ask for a close,
 * click a button by its text, then look at the shared state or the saved file. The dialog acts on
 * an answer while a frame is drawn, so Press draws one more frame after its click.
 */
#include "app/desktop/internal/desktopui/settings/lightweight_close.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

struct Notice {
  Notice() : m("[desktop]\nlanguage = \"en\"\nmode = \"lightweight\"\n") { m.win.Settle(); }
  void Frame() {
    win.Frame([&](ui::Ui& ui) {
      pollMirror(m.live(), m.view());
      ui.Open(ui::Kind::Box, {});
      lightweightCloseDialog(m.view(), ui, false, nullptr);
      ui.Close();
    });
  }
  // Clicks the button showing `text`, after the dialog has settled.
  void Press(std::string_view text) {
    for (int i = 0; i < 30; ++i) Frame();
    const ui::Element* b = nullptr;
    for (const auto& e : win.ui().elements()) {
      if (e.role == "button" && (e.label == text || e.text == text)) b = &e;
      // The text may sit in a child element, so the parents are walked up to the nearest button; a
      // negative parent index ends the walk.
      if (!b && e.text == text) {
        for (int p = e.parent; p >= 0; p = win.ui().elements()[static_cast<size_t>(p)].parent) {
          if (win.ui().elements()[static_cast<size_t>(p)].role == "button") {
            b = &win.ui().elements()[static_cast<size_t>(p)];
            break;
          }
        }
      }
    }
    ASSERT_NE(b, nullptr) << text;
    win.Click(b->rect.x + b->rect.w / 2, b->rect.y + b->rect.h / 2);
    Frame();
  }
  lightweightCloseState& s() { return m.view().settingsPages.lightweightClose; }
  testing::MutationWindow m;
  ui::HeadlessWindow win{m.win.clock, 900, 600};
};

TEST(SettingsLightweightClose, ClosesAtOnceWithoutTheSessionOrOnceTurnedOff) {
  Notice n;
  EXPECT_TRUE(requestLightweightClose(n.m.view()));  // no confirmation hook yet
  EXPECT_FALSE(n.s().open);
  std::vector<bool> confirmed;
  n.s().onConfirm = [&](bool dontAsk) { confirmed.push_back(dontAsk); };
  EXPECT_FALSE(requestLightweightClose(n.m.view()));
  EXPECT_TRUE(n.s().open);
  // Ticked directly in the state; the answer must hand it to onConfirm as true and then clear it.
  n.s().dontAskAgain = true;
  n.Press("Got it");
  EXPECT_EQ(confirmed, std::vector<bool>{true});
  EXPECT_TRUE(n.s().dismissed);
  EXPECT_FALSE(n.s().dontAskAgain);
  EXPECT_TRUE(requestLightweightClose(n.m.view()));
}

TEST(SettingsLightweightClose, BackToNormalSavesTheModeAndRecordsNothing) {
  Notice n;
  int confirmed = 0;
  n.s().onConfirm = [&](bool) { ++confirmed; };
  ASSERT_FALSE(requestLightweightClose(n.m.view()));
  // Ticked to show that this answer drops the tick: it neither calls onConfirm nor sets dismissed.
  n.s().dontAskAgain = true;
  n.Press("Switch back to normal mode");
  ASSERT_TRUE(n.m.Done());
  EXPECT_EQ(confirmed, 0);
  EXPECT_FALSE(n.s().dismissed);
  EXPECT_FALSE(n.s().dontAskAgain);
  EXPECT_NE(fsutil::testing::ReadFile(n.m.path).find("mode = \"normal\""), std::string::npos);
  // The next close asks again, with the box empty.
  EXPECT_FALSE(requestLightweightClose(n.m.view()));
  EXPECT_FALSE(n.s().dontAskAgain);
}

}  // namespace
}  // namespace kivo::desktopui
