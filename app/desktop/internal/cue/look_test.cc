/*
 * Pins the cue's look to exact values: scheme colours, icon lookup, faded alpha, keycap text and
 * the pill's estimated width. The tests call the functions of look.h directly and share only the
 * icons parsed on first use, whose pointers are compared to show that a name keeps one object. The
 * width tests build a PillState step by step, so each expected number depends on the fields set
 * before it.
 */
#include "app/desktop/internal/cue/look.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "app/desktop/internal/ui/painter.h"

namespace kivo::cue {
namespace {

TEST(CueLook, PaletteColumns) {
  EXPECT_EQ(PaletteFor(true).CueBg.Hex(), "#1E1E23E0");
  EXPECT_EQ(PaletteFor(false).CueBg.Hex(), "#FFFFFFE6");
  EXPECT_EQ(PaletteFor(true).ShadowFarBlur, 40);
  EXPECT_EQ(PaletteFor(false).ShadowFarY, 12);
  EXPECT_EQ(PaletteFor(false).ErrFg.Hex(), "#DC2626");
  // The keycap sits on the accent button in both schemes.
  EXPECT_EQ(PaletteFor(true).KeycapBg, PaletteFor(false).KeycapBg);
  EXPECT_EQ(PaletteFor(true).KeycapBorder.Hex(), "#FFFFFF42");
}

TEST(CueLook, EveryIconParsesOnceAndNamesResolveThroughTheAliases) {
  std::set<const ui::Icon*> distinct;
  for (std::string_view name : kIconNames) {
    auto icon = actionIconSVG(name);
    ASSERT_TRUE(icon) << name;
    EXPECT_DOUBLE_EQ(icon->width(), 24) << name;
    EXPECT_EQ(actionIconSVG(name), icon) << "parsed once: " << name;
    // The raw pointer outlives the local shared_ptr because the parsed icon is kept; if icons were
    // freed after each lookup, a reused address could make two of them look like one.
    distinct.insert(icon.get());
  }
  EXPECT_EQ(distinct.size(), std::size(kIconNames));
  // The two names share one drawing, yet the count above demands 16 objects, so icons are kept per
  // name and not per SVG text.
  EXPECT_EQ(iconSVGText("link"), iconSVGText("external-link"));

  struct Case {
    std::string_view given, want;
  } cases[] = {{" Folder-Open ", "folder"}, {"QR", "qr"}, {"rocket", "link"}, {"", "link"},
               {"app", "app-window"},       {"FILE-TEXT", "file"}, {"\tcheck\n", "check"}};
  for (const auto& c : cases) {
    EXPECT_EQ(actionIconName(c.given), c.want) << c.given;
    // An alias has to yield the very object of the name it stands for, not a second parse.
    EXPECT_EQ(actionIconSVG(c.given), actionIconSVG(c.want)) << c.given;
  }
  EXPECT_EQ(receiveStatusIconName(ReceivePhaseDone), "check");
  EXPECT_EQ(receiveStatusIconName(ReceivePhaseFailed), "alert");
  EXPECT_EQ(receiveStatusIconName(ReceivePhaseActive), "download");
  EXPECT_EQ(receiveStatusIconSVG(ReceivePhaseNone), actionIconSVG("download"));
}

TEST(CueLook, AlphaMultiplier) {
  const ui::Color c = ui::Color::Rgba(0x33, 0x92, 0xFF, 0x29);
  EXPECT_EQ(withAlphaMul(c, 0.5).a, 21);  // 20.5 rounds up
  // The factor is clamped to 1 first, so the alpha stays 0x29, which is 41.
  EXPECT_EQ(withAlphaMul(c, 2).a, 41);
  EXPECT_EQ(withAlphaMul(c, -1).a, 0);
  // NaN slips through a clamp made of plain comparisons, and converting it to an integer is
  // undefined in C++, so it needs a defined result.
  EXPECT_EQ(withAlphaMul(c, std::nan("")).a, 0);
  const ui::Color m = withAlphaMul(c, 0.3);
  EXPECT_EQ(m.r, c.r);
  EXPECT_EQ(m.g, c.g);
  EXPECT_EQ(m.b, c.b);
}

TEST(CueLook, ShortcutKeycap) {
  EXPECT_EQ(formatShortcutBadge(""), "");
  EXPECT_EQ(formatShortcutBadge(" \t "), "");
  EXPECT_EQ(formatShortcutBadge("space"), "Space");
  EXPECT_EQ(formatShortcutBadge(" SPACE "), "Space");
  EXPECT_EQ(formatShortcutBadge("Alt+Space"), "Alt+Space");
}

api::CueSlot slotWith(std::vector<std::string> titles) {
  api::CueSlot s;
  s.cue_id = "c";
  for (auto& t : titles) s.actions.push_back({.key = t, .title = t});
  return s;
}

TEST(CueLook, WidthEstimate) {
  PillState s;
  EXPECT_EQ(EstimatePillWidth(s), 180);  // nothing at all
  s.Slot = slotWith({"Open"});
  EXPECT_EQ(EstimatePillWidth(s), 180);  // 144, raised
  s.Shortcut = "Alt+Space";
  EXPECT_EQ(EstimatePillWidth(s), 229);
  s.Shortcut.clear();
  s.Slot = slotWith({"打开", "复制", "分享"});
  EXPECT_EQ(EstimatePillWidth(s), 299);
  s.Slot = slotWith({"打开", "复制", "分享", "很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长"});
  EXPECT_EQ(EstimatePillWidth(s), 299);  // a fourth action is not shown
  s.Slot = slotWith({std::string(100, 'x')});
  EXPECT_EQ(EstimatePillWidth(s), 640);

  // A slot without actions does not count: the transfer decides.
  PillState r;
  r.Slot = slotWith({});
  r.Language = "zh-CN";
  r.Receive = ReceiveSnapshot{.Phase = ReceivePhaseActive, .PeerName = "A", .TotalBytes = 10, .Fraction = 0.1f};
  EXPECT_EQ(EstimatePillWidth(r), 303);
  r.Receive->PeerName = std::string(200, 'n');
  EXPECT_EQ(EstimatePillWidth(r), 640);
  r.Receive.reset();
  EXPECT_EQ(EstimatePillWidth(r), 180);

  // During a morph the wider of the two.
  PillState m;
  m.Slot = slotWith({"Open"});
  m.PrevRecv = ReceiveSnapshot{.Phase = ReceivePhaseDone, .PeerName = "A"};
  m.MorphT = 0.5f;
  // The slot alone gives 180 and the outgoing transfer 303, so 303 wins; at MorphT 1 the outgoing
  // one no longer counts.
  EXPECT_EQ(EstimatePillWidth(m), 303);
  m.MorphT = 1;
  EXPECT_EQ(EstimatePillWidth(m), 180);
  // A null snapshot has an estimate of its own, 280, while a pill without slot or transfer stays
  // at 180.
  EXPECT_EQ(estimateReceiveWidth("zh-CN", nullptr), 280);
}

}  // namespace
}  // namespace kivo::cue
