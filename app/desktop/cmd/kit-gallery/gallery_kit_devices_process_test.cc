// The kit page's device widgets on a real X display, driven through
// xdotool: a click on a dock's device chip, a digit picking from the
// five-device sheet, a digit typed into another field while a picker is
// open (the field's, not a send), and the transfer centre's popover opened
// by its trigger, switched by a tab and closed by Escape and by the
// trigger again.
#include <gtest/gtest.h>

#include <string>

#include "app/desktop/cmd/kit-gallery/gallery_process_testutil_test.h"

namespace kivo::kitgallery {
namespace {

using namespace testutil;
using Dump = Keyed;

// The transfer popover is up where it belongs: its first frame measures it
// unseen at the anchor, the next one places it.
bool PopoverPlaced(const Dump& d) {
  if (!Has(d, "shell")) return false;
  for (const auto& [key, e] : d) {
    if (key.starts_with("ui.popover:") && e.value("opacity", 1.0) == 1.0) return true;
  }
  return false;
}

TEST(KitDevicesProcess, DockChipsDigitsAndTransferPopover) {
  GalleryXvfb x;
  if (!x.ok()) GTEST_SKIP() << GalleryXvfb::kSkip;
  GalleryProcess p(x.display(), "kit_devices", {"--page", "kit", "--lang", "en", "--still"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.Shown("kit-devices"));
  ASSERT_TRUE(p.ScrollTo("dock-last", 800, "kit-devices"));
  auto last = [&] { return TextOf(p.Dump(), "dock-last"); };
  auto in = [&](const char* section, const char* key) { return Has(p.Under(section), key); };

  // Three devices: chips inline; a click on one sends to it and closes.
  ASSERT_TRUE(p.ClickIn("dock-3", "send-picker"));
  ASSERT_TRUE(p.Until([&](const Dump&) { return in("dock-3", "pick-row") && in("dock-3", "dev-d3"); }));
  ASSERT_TRUE(p.ClickIn("dock-3", "dev-d3"));
  ASSERT_TRUE(p.Until([&](const Dump&) { return last() == "Last action: send d3"; }));
  ASSERT_TRUE(p.Until([&](const Dump&) { return !in("dock-3", "pick-row"); }));

  // Five devices: the sheet; digit 2 picks the second visible device (the
  // last target, online, leads: d2, then d1).
  ASSERT_TRUE(p.ClickIn("dock-5", "send-picker"));
  ASSERT_TRUE(p.Until([&](const Dump&) { return in("dock-5", "pick-sheet") && in("dock-5", "row-d1"); }));
  p.Type("2");
  ASSERT_TRUE(p.Until([&](const Dump&) { return last() == "Last action: send d1"; }));
  ASSERT_TRUE(p.Until([&](const Dump&) { return !in("dock-5", "pick-sheet"); }));

  // A digit typed into another field while a picker is open stays there.
  ASSERT_TRUE(p.ClickIn("dock-3", "send-picker"));
  ASSERT_TRUE(p.Until([&](const Dump&) { return in("dock-3", "pick-row"); }));
  ASSERT_TRUE(p.ClickIn("dock-field", "editor"));
  ASSERT_TRUE(p.Until([&](const Dump&) { return Focused(p.Under("dock-field"), "editor"); }));
  p.Type("1");
  ASSERT_TRUE(p.Until([&](const Dump&) { return p.Under("dock-field")["editor"].value("value", "") == "1"; }));
  EXPECT_EQ(last(), "Last action: send d1");
  EXPECT_TRUE(in("dock-3", "pick-row")) << "the picker stays open";

  // The transfer centre: the trigger opens the popover, a tab writes the
  // filter (the page then lists that tab's tasks), Escape closes it, and
  // the trigger toggles it.
  ASSERT_TRUE(p.ClickIn("transfers", "trigger"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return PopoverPlaced(d) && Has(d, "task-failed"); }));
  ASSERT_TRUE(p.ClickIn("shell", "done"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return Has(d, "task-recv") && !Has(d, "task-failed"); }));
  EXPECT_TRUE(p.Under("shell")["done"].value("selected", false));
  p.Key("Escape");
  ASSERT_TRUE(p.Until([](const Dump& d) { return !Has(d, "shell"); }));
  ASSERT_TRUE(p.ClickIn("transfers", "trigger"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return PopoverPlaced(d); }));
  ASSERT_TRUE(p.ClickIn("transfers", "trigger"));
  ASSERT_TRUE(p.Until([](const Dump& d) { return !Has(d, "shell"); }));
}

}  // namespace
}  // namespace kivo::kitgallery
