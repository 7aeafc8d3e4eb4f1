/*
 * Drives QuickLook and PreviewFrame through headless frames and checks their results, layout and
 * painted pixels. A key or click sent between frames is seen by the next one, and its result lasts
 * for that frame only. QuickLook ignores keys in its opening frame and places its arrows from the
 * picture area's measured height once there is one, so the tests build two frames before they send
 * input or measure. PreviewFrame is checked for height by kind, then for colours, caption and
 * corner slots in the light and dark schemes.
 */
#include "app/desktop/internal/desktopkit/quick_look.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopkit/layout_tokens.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

// Holds an open preview in a 1000 x 700 window, with its flag, properties and latest result.
// p.Open and the overlay callback point back into this object, so use it in place: a copy would
// still refer to the original.
struct Look {
  Harness h{false, 1000, 700};
  bool open = true;
  QuickLookProps p;
  QuickLookResult r;
  int overlays = 0;
  Look() {
    p.Open = &open;
    p.Title = "图片";
    p.CloseLabel = "关闭预览";
    p.ImageLabel = "截图";
    // 16 x 8 pixels of four bytes each, 512 in all; at 255 they are opaque white.
    std::vector<uint8_t> px(16 * 8 * 4, 255);
    p.Image = ui::Bitmap::FromRGBA(16, 8, px);
    p.ImageOverlay = [this](ui::Painter&, const ui::Rect&) { ++overlays; };
  }
  void Frame() {
    // Each call replaces r, so a test must read a reported key or click before it builds another
    // frame.
    h.Frame([&](const Kit& kit, ui::Ui& ui) { r = QuickLook(kit, ui, p, nullptr); });
  }
};

TEST(QuickLook, KeysReportOnlyWhatIsOfferedAndSpaceCloses) {
  struct Case {
    const char* name;
    bool prev, next, action;
  } cases[] = {{"nothing offered", false, false, false}, {"everything offered", true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Look l;
    if (c.prev) l.p.PreviousLabel = "上一张";
    if (c.next) l.p.NextLabel = "下一张";
    if (c.action) l.p.ActionLabel = "复制图片";
    l.Frame();
    l.Frame();
    // An arrow uses its label as its key, so it is looked up by that text.
    EXPECT_EQ(l.h.ui().Find("上一张") != nullptr, c.prev);
    EXPECT_EQ(l.h.ui().Find("primary") != nullptr, c.action);
    // The picture keeps its 56-wide sides with or without arrows.
    EXPECT_EQ(l.h.Get("picture").style.padding.left, 56);
    l.h.win().Key("ArrowLeft");
    l.Frame();
    // Without a label the key is ignored, so the result equals what the case offers.
    EXPECT_EQ(l.r.Previous, c.prev);
    l.h.win().Key("ArrowRight");
    l.Frame();
    EXPECT_EQ(l.r.Next, c.next);
    l.h.win().Key("Enter");
    l.Frame();
    EXPECT_EQ(l.r.Action, c.action);
    EXPECT_TRUE(l.open);  // the action leaves closing to the caller
    // A frame with no new input: the action must not be reported twice.
    l.Frame();
    EXPECT_FALSE(l.r.Action);
    l.h.win().Key("Space");
    l.Frame();
    EXPECT_FALSE(l.open);
    // The frame that takes the Space still builds the dialog, as the flag is cleared midway
    // through. Only the next call returns early and leaves it out.
    l.Frame();
    EXPECT_EQ(l.h.ui().Find("dialog"), nullptr);
  }
}

TEST(QuickLook, SizeArrowsCloseButtonBackdropAndNullOpen) {
  Look l;
  l.p.PreviousLabel = "上一张";
  l.p.NextLabel = "下一张";
  l.Frame();
  l.Frame();
  const ui::Element& d = l.h.Get("dialog");
  // 0.88 of the window: 880 of 1000 wide and 616 of 700 high.
  EXPECT_EQ(d.rect.w, 880);
  EXPECT_EQ(d.rect.h, 616);
  EXPECT_EQ(d.role, "dialog");
  EXPECT_EQ(d.label, "图片");
  EXPECT_EQ(l.h.Get("desktopkit.quicklook").style.background, l.h.kit().scrim());
  const ui::Element& prev = l.h.Get("上一张");
  const ui::Element& next = l.h.Get("下一张");
  const ui::Element& area = l.h.Get("picture");
  EXPECT_EQ(prev.rect.w, 34);
  // The arrow is placed from the area's edge, not from inside its 56-wide padding, so it stands in
  // the margin beside the picture.
  EXPECT_EQ(prev.rect.x, area.rect.x + 12);
  EXPECT_EQ(next.rect.right(), area.rect.right() - 12);
  // 17 is half the arrow's height. The area is 616 - 40 = 576 high without a footer, so its middle
  // is at 288 and the arrow's top at 271.
  EXPECT_NEAR(prev.rect.y + 17, area.rect.y + area.rect.h / 2, 0.5);
  EXPECT_GT(l.overlays, 0);  // the overlay hook saw the picture painted
  const ui::Element& img = l.h.Get("image");
  EXPECT_TRUE(img.image_contain);
  EXPECT_EQ(img.label, "截图");
  // A click on an arrow reports it for that frame.
  l.h.win().Click(next.rect.x + 17, next.rect.y + 17);
  l.Frame();
  EXPECT_TRUE(l.r.Next);
  EXPECT_FALSE(l.r.Previous);
  // The close button.
  const ui::Element& close = l.h.Get("close");
  EXPECT_EQ(close.tooltip, "关闭预览");
  EXPECT_EQ(close.rect.w, 32);
  l.h.win().Click(close.rect.x + 16, close.rect.y + 16);
  l.Frame();
  EXPECT_FALSE(l.open);
  // Open again; a click on the backdrop closes, one on the dialog does not.
  l.open = true;
  l.Frame();
  l.Frame();
  // The centred dialog covers x from 60 to 940 and y from 42 to 658, so this point is on it, while
  // (10, 10) further down is on the backdrop.
  l.h.win().Click(500, 300);
  l.Frame();
  EXPECT_TRUE(l.open);
  l.h.win().Click(10, 10);
  l.Frame();
  EXPECT_FALSE(l.open);
  // Null Open: nothing, three false flags, even for the keys.
  l.p.Open = nullptr;
  l.p.ActionLabel = "复制图片";
  l.h.win().Key("Enter");
  l.Frame();
  EXPECT_EQ(l.h.ui().Find("dialog"), nullptr);
  EXPECT_FALSE(l.r.Action);
}

TEST(PreviewFrame, HeightFollowsTheWindowByKind) {
  struct Case {
    float window;
    int kind;
    float want;
  } cases[] = {{1000, 0, 400}, {1000, 1, 400}, {1000, 2, 400}, {300, 0, 160},
               {300, 1, 160},  {300, 2, 260},  {2000, 0, 448}, {2000, 2, 448}};
  for (const Case& c : cases) {
    EXPECT_EQ(previewFrameHeight(c.kind, c.window), c.want) << c.window << " kind " << c.kind;
  }
  Harness h(false, 600, 1000);
  auto body = [](const Kit& kit, ui::Ui& ui) {
    ui.Key("free");
    // The free kind sets no height, so the 50-high child decides it: 50 plus a border of 1 above
    // and below makes 52.
    PreviewFrame(kit, ui, {.Kind = PreviewFree}, [&] {
      ui.Open(ui::Kind::Box, ui::Style{.width = 100, .height = 50});
      ui.Close();
    });
    ui.Key("text");
    PreviewFrame(kit, ui, {.Kind = PreviewText}, nullptr);
  };
  h.Frame(body);
  h.Frame(body);
  EXPECT_EQ(h.Get("text").rect.h, 400);
  EXPECT_EQ(h.Get("free").rect.h, 52);  // its content and the border
}

TEST(PreviewFrame, LooksCaptionsAndCornersInBothSchemes) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    Harness h(dark, 700, 800);
    const Kit& kit = h.kit();
    layTokens t = kit.layTok();
    auto body = [](const Kit& k, ui::Ui& ui) {
      ui.Key("code");
      PreviewFrame(k, ui, {.Kind = PreviewCode, .Caption = "代码", .CaptionTrailing = "12 行"}, nullptr);
      ui.Key("pic");
      // Has a trailing caption but no caption, which must leave the whole row out.
      PreviewFrameProps p{.Kind = PreviewPicture, .CaptionTrailing = "无标题"};
      p.TopEnd = [&] {
        ui.Key("zoom");
        ui.Open(ui::Kind::Box, ui::Style{.width = 20, .height = 20});
        ui.Close();
      };
      // Empty but set, so the corner box is still built and its position can be checked.
      p.BottomStart = [&] {};
      ui::Interaction in = PreviewFrame(k, ui, p, nullptr);
      (void)in;
      ui.Current().style.width = 300;
    };
    h.Frame(body);
    h.Frame(body);
    const ui::Element& code = h.Get("code");
    EXPECT_EQ(code.style.background, t.Code);
    // Code is the one kind drawn without a border.
    EXPECT_EQ(code.style.border_width, 0);
    const ui::Element* k = h.Child(code, "k");
    ASSERT_NE(k, nullptr);
    // Caption text is white at 55 %, set on the text itself. The 88 % below is set on the frame as
    // the colour for its content.
    EXPECT_EQ(k->text_style.color, kit.Color("text-white").AtPercent(55));
    EXPECT_EQ(code.text_style.color, kit.Color("text-white").AtPercent(88));
    const ui::Element& pic = h.Get("pic");
    EXPECT_EQ(pic.style.border_width, 1);
    EXPECT_EQ(pic.style.border_color, t.CardStroke);
    EXPECT_EQ(h.Child(pic, "caption"), nullptr);  // a trailing caption alone shows no row
    const ui::Element* te = h.Child(pic, "top-end");
    ASSERT_NE(te, nullptr);
    // Placed from the padding box, inside the 1-wide border.
    EXPECT_EQ(te->rect.right(), pic.rect.right() - 11);
    EXPECT_EQ(te->rect.y, pic.rect.y + 11);
    const ui::Element* bs = h.Child(pic, "bottom-start");
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->rect.x, pic.rect.x + 11);
    // The checkerboard: squares (0, 0) and (1, 1) in Shade over the view,
    // (0, 1) and (1, 0) the view itself.
    ui::Rect r = pic.rect;
    auto px = [&](float x, float y) { return h.win().Pixel(r.x + x, r.y + y).Hex(); };
    // (12, 4) falls in row 0, column 1. Row 0 paints columns 0, 2, 4 and so on, so the background
    // shows there; row 1 starts at column 1, which leaves (4, 12) bare as well.
    EXPECT_EQ(px(12, 4), t.View.Hex());
    EXPECT_EQ(px(4, 12), t.View.Hex());
    // This sample is near the limit: the rounded corner has its centre at (12, 12) and a radius of
    // 12, and (4, 4) is about 11.3 away. A point closer to the corner would fall outside the
    // clipped frame.
    EXPECT_NE(px(4, 4), t.View.Hex());
    EXPECT_EQ(px(12, 12), px(4, 4));
  }
}

}  // namespace
}  // namespace kivo::desktopkit
