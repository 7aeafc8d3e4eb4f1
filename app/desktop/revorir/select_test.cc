#include "app/desktop/revorir/select.h"

#include <gtest/gtest.h>

#include "app/desktop/revorir/revorir_testutil_test.h"

namespace kivo::revorir {
namespace {

using testutil::Harness;

struct SelectHarness {
  Harness h{false, 600, 400};
  std::string value = "en";
  SelectOptions o;
  SelectHarness() {
    o.Value = &value;
    o.Label = "界面语言";
    o.Items = {{"zh-CN", "简体中文"}, {"en", "English"}, {"ja", "日本語", true}, {"de", "Deutsch"}};
  }
  void Frame() {
    h.FrameIn(240, [&](const Kit& kit, ui::Ui& ui) {
      Select(kit, ui, o);
    });
  }
  const ui::Element* Row(const char* v) {
    const ui::Element* rows = h.ui().Find("rows");
    return rows ? h.Child(*rows, v) : nullptr;
  }
};

TEST(Select, OpensPicksAndCloses) {
  SelectHarness s;
  s.Frame();
  s.Frame();
  const ui::Element& trig = s.h.At({"select"});
  EXPECT_EQ(trig.rect.h, 38);
  EXPECT_EQ(trig.value, "English");
  EXPECT_EQ(s.h.ui().Find("rows"), nullptr);
  s.h.win().Click(trig.rect.x + 10, trig.rect.y + 10);
  s.Frame();
  s.Frame();
  ASSERT_NE(s.Row("de"), nullptr);
  EXPECT_EQ(s.h.ui().focused(), s.Row("en")->id);  // the chosen row takes focus
  EXPECT_TRUE(s.Row("en")->checked);
  // Arrow down skips nothing enabled: en -> ja is disabled -> de.
  s.h.win().Key("ArrowDown");
  s.Frame();
  EXPECT_EQ(s.h.ui().focused(), s.Row("de")->id);
  s.h.win().Key("Enter");
  s.Frame();
  EXPECT_EQ(s.value, "de");
  s.Frame();
  EXPECT_EQ(s.h.ui().Find("rows"), nullptr);
  EXPECT_EQ(s.h.At({"select"}).value, "Deutsch");
  // A click on a row picks it.
  s.h.win().Key("ArrowDown");  // the trigger has focus again: opens
  s.Frame();
  s.Frame();
  const ui::Element* zh = s.Row("zh-CN");
  ASSERT_NE(zh, nullptr);
  s.h.win().Click(zh->rect.x + 5, zh->rect.y + 5);
  s.Frame();
  EXPECT_EQ(s.value, "zh-CN");
  // A click elsewhere closes the list without a choice.
  s.h.win().Click(s.h.At({"select"}).rect.x + 5, s.h.At({"select"}).rect.y + 5);
  s.Frame();
  s.Frame();
  ASSERT_NE(s.Row("en"), nullptr);
  s.h.win().Click(590, 390);
  s.Frame();
  s.Frame();
  EXPECT_EQ(s.h.ui().Find("rows"), nullptr);
  EXPECT_EQ(s.value, "zh-CN");
}

// A hand's click on a choice: the button goes down in one frame and up in
// a later one, the pointer resting on the row meanwhile. The press must not
// close the list before the release picks the row.
TEST(Select, AChoiceClickedOverTwoFramesIsPicked) {
  SelectHarness s;
  s.Frame();
  s.Frame();
  const ui::Element& trig = s.h.At({"select"});
  s.h.win().Click(trig.rect.x + 10, trig.rect.y + 10);
  s.Frame();
  s.Frame();
  const ui::Element* de = s.Row("de");
  ASSERT_NE(de, nullptr);
  const float x = de->rect.x + de->rect.w / 2, y = de->rect.y + de->rect.h / 2;
  s.h.win().Move(x, y);
  s.Frame();
  s.h.win().Down(x, y);
  s.Frame();
  s.Frame();
  s.h.win().Up(x, y);
  s.Frame();
  s.Frame();
  EXPECT_EQ(s.value, "de");
  EXPECT_EQ(s.h.ui().Find("rows"), nullptr);
}

TEST(Select, DisabledSizesAndFailures) {
  SelectHarness s;
  bool open = true;
  s.o.Open = &open;
  s.o.Disabled = true;
  s.Frame();
  EXPECT_FALSE(open);
  EXPECT_TRUE(s.h.At({"select"}).style.shadows.empty());
  s.o.Disabled = false;
  s.o.Size = "small";
  s.value = "fr";
  s.o.Placeholder = "选择";
  s.Frame();
  EXPECT_EQ(s.h.At({"select"}).rect.h, 28);
  EXPECT_EQ(s.h.At({"select"}).value, "选择");
  EXPECT_EQ(s.h.At({"select", "value"}).text_style.size, 13);
  s.o.Size = "lg";
  EXPECT_DEATH(s.Frame(), "revorir: unknown geometry select/lg");
  s.o.Value = nullptr;
  EXPECT_DEATH(s.Frame(), "revorir: Select requires Value");
}

}  // namespace
}  // namespace kivo::revorir
