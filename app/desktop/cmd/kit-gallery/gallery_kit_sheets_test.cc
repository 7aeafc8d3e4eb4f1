/*
 * Drives the kit page's modals without a display: the fixture draws the page into a headless
 * window on a fake clock, finds elements by key, and clicks their centres. Click draws one frame
 * only, so the tests call Settle where a modal may ask for more frames before it has fully come or
 * gone. Checks read both the drawn elements and the KitPageState that the page writes to.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/desktop/cmd/kit-gallery/gallery_kit.h"
#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::kitgallery {
namespace {

class SheetsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(revorir::LoadFonts());
    s.still = true;
    s.language = "en";
  }
  void Frame() { win.Frame(view); }
  void Settle() {
    Frame();
    for (int i = 0; i < 500; ++i) {
      auto next = win.ui().NextFrameAt();
      if (!next) return;
      // The cast drops the fraction of a millisecond, so one is added to carry the clock past the
      // requested time: a wait of 16.7 advances by 17.
      clock.Advance(std::chrono::milliseconds(static_cast<int>(*next - win.NowMs()) + 1));
      Frame();
    }
    ADD_FAILURE() << "the page never came to rest";
  }
  const ui::Element* Find(const char* key) { return win.ui().Find(key); }
  void Click(const char* key) {
    const ui::Element* e = Find(key);
    ASSERT_NE(e, nullptr) << key;
    win.Click(e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2);
    Frame();
  }
  std::string TextOf(const char* key) {
    const ui::Element* e = Find(key);
    return e ? e->text : "";
  }

  runtime::FakeClock clock;
  ui::HeadlessWindow win{clock, 1280, 1800};  // tall enough for the section's buttons
  KitPageState s;
  // Reads s afresh at each frame, so a test can change the state directly and see it in the next
  // Frame.
  ui::HeadlessWindow::View view = [this](ui::Ui& ui) { KitPageView(ui, s); };
};

TEST_F(SheetsPage, TheSheetOpensOverTheWholePageAndCountsEachClose) {
  Settle();
  EXPECT_EQ(TextOf("sheet-closed"), "Sheet closed 0 times");
  Click("open-sheet");
  Settle();
  const ui::Element* panel = Find("sheet-panel");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->rect.w, 576);
  EXPECT_EQ(Find("sheet-backdrop")->rect.h, 1800) << "the backdrop covers the window, not the card";
  EXPECT_EQ(win.ui().focused(), panel->id);
  Click("done");
  Settle();
  EXPECT_EQ(Find("sheet-panel"), nullptr);
  EXPECT_EQ(TextOf("sheet-closed"), "Sheet closed 1 times");
  Click("open-sheet");
  Settle();
  // Leaves by the sheet's other control, so both ways out must add to the count: 1 after done, 2
  // after this.
  Click("sheet-close");
  Settle();
  EXPECT_EQ(TextOf("sheet-closed"), "Sheet closed 2 times");
}

TEST_F(SheetsPage, TheAlertFocusesCancelAndTheDialogClosesFromItsButton) {
  Settle();
  Click("open-alert");
  Settle();
  ASSERT_NE(Find("cancel"), nullptr);
  EXPECT_EQ(win.ui().focused(), Find("cancel")->id) << "a destructive alert focuses cancel";
  Click("suppression");
  EXPECT_TRUE(s.dont_ask);
  Click("confirm");
  // The flag falls within the one frame that Click draws, so no Settle is needed before the check.
  EXPECT_FALSE(s.alert_open);

  Settle();
  Click("open-dialog");
  EXPECT_TRUE(s.dialog_open);
  Settle();
  ASSERT_NE(Find("dialog-close"), nullptr);
  EXPECT_EQ(Find("panel")->rect.w, 480);
  Click("dialog-close");
  EXPECT_FALSE(s.dialog_open);
}

TEST_F(SheetsPage, OpenNamesTheModalsItKnows) {
  for (const char* name : {"sheet", "alert", "busy-alert", "dialog"}) {
    KitPageState fresh;
    EXPECT_TRUE(OpenKitModal(fresh, name)) << name;
    EXPECT_TRUE(fresh.sheet_open || fresh.alert_open || fresh.dialog_open) << name;
  }
  EXPECT_FALSE(OpenKitModal(s, "toast"));
  // The busy alert stays up through Escape.
  ASSERT_TRUE(OpenKitModal(s, "busy-alert"));
  Frame();  // its spinner turns: the page does not come to rest
  Frame();
  win.Key("Escape");
  Frame();
  Frame();
  EXPECT_TRUE(s.alert_open);
  EXPECT_NE(Find("panel"), nullptr);
}

}  // namespace
}  // namespace kivo::kitgallery
