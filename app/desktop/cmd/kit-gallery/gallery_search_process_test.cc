// The shell page's toolbar search on a real X display, driven as a user
// drives it: xdotool presses Ctrl+F, types, moves the highlight with the
// arrow keys, commits with Enter and picks a row with a click; the
// program's element dump says what the window showed after each step, and
// a screenshot of the screen says what it drew.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/cmd/kit-gallery/gallery_process_testutil_test.h"
#include "app/desktop/internal/desktopkit/field_look.h"
#include "app/desktop/internal/desktopkit/kit.h"

namespace kivo::kitgallery {
namespace {

using namespace testutil;
using Dump = Elements;

const nlohmann::json* ByKey(const Dump& d, const std::string& key) {
  for (const auto& e : d) {
    if (e.value("key", "") == key) return &e;
  }
  return nullptr;
}
// The input of the toolbar search (the one combobox of the shell page).
const nlohmann::json* Input(const Dump& d) {
  for (const auto& e : d) {
    if (e.value("role", "") == "combobox") return &e;
  }
  return nullptr;
}
// The suggestion rows, in order.
std::vector<const nlohmann::json*> Options(const Dump& d) {
  std::vector<const nlohmann::json*> out;
  for (const auto& e : d) {
    if (e.value("role", "") == "option") out.push_back(&e);
  }
  return out;
}
bool Focused(const nlohmann::json* e) { return e && e->value("focused", false); }

TEST(SearchProcess, CtrlFTypeArrowEnterAndAClickAddChips) {
  GalleryXvfb x;
  if (!x.ok()) GTEST_SKIP() << GalleryXvfb::kSkip;
  GalleryProcess p(x.display(), "search", {"--page", "shell", "--lang", "en", "--size", "1280x700"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.UntilAll([](const Dump& d) { return ByKey(d, "token:time:week") != nullptr; }));
  ASSERT_TRUE(p.FindWindow());
  // Three chips to begin with, no suggestions.
  Dump d = p.All();
  EXPECT_NE(ByKey(d, "token:tag:工作"), nullptr);
  EXPECT_NE(ByKey(d, "token:device:pixel"), nullptr);
  EXPECT_TRUE(Options(d).empty());
  EXPECT_FALSE(Focused(Input(d)));

  p.Key("ctrl+f");
  ASSERT_TRUE(p.UntilAll([](const Dump& d) { return Focused(Input(d)); }));

  // Typing shows the matching tags, the first one highlighted.
  p.Type("i");
  ASSERT_TRUE(p.UntilAll([](const Dump& d) { return Options(d).size() == 2; }));
  d = p.All();
  auto rows = Options(d);
  EXPECT_EQ((*rows[0])["label"], "Receipts");
  EXPECT_EQ((*rows[1])["label"], "Snippets");
  EXPECT_TRUE(rows[0]->value("selected", false));
  EXPECT_EQ(Input(d)->value("value", ""), "i");
  EXPECT_TRUE(Input(d)->value("expanded", false));

  // Down moves the highlight; Enter commits it as a chip and clears the text.
  p.Key("Down");
  ASSERT_TRUE(p.UntilAll([](const Dump& d) {
    auto r = Options(d);
    return r.size() == 2 && r[1]->value("selected", false);
  }));
  p.Key("Return");
  ASSERT_TRUE(p.UntilAll([](const Dump& d) { return ByKey(d, "token:tag:Snippets") != nullptr; }));
  d = p.All();
  EXPECT_EQ(Input(d)->value("value", ""), "");
  EXPECT_TRUE(Options(d).empty());
  EXPECT_TRUE(Focused(Input(d)));

  // Type again: the chosen tag is no longer offered; a click picks the row.
  p.Type("i");
  ASSERT_TRUE(p.UntilAll([](const Dump& d) { return Options(d).size() == 1; }));
  d = p.All();
  const auto& row = *Options(d)[0];
  EXPECT_EQ(row["label"], "Receipts");
  p.ClickAt(static_cast<int>(row["x"].get<double>() + 20),
            static_cast<int>(row["y"].get<double>() + row["h"].get<double>() / 2));
  ASSERT_TRUE(p.UntilAll([](const Dump& d) { return ByKey(d, "token:tag:Receipts") != nullptr; }));
  d = p.All();
  EXPECT_TRUE(Focused(Input(d)));  // the click kept the focus in the field

  // Backspace on the empty input takes the last chip off again.
  p.Key("BackSpace");
  ASSERT_TRUE(p.UntilAll([](const Dump& d) { return ByKey(d, "token:tag:Receipts") == nullptr; }));

  // What the screen shows: the focused pill's accent border, and a tag
  // chip in the tag colours.
  std::string png = TempFile("search", ".png");
  ASSERT_TRUE(RunTool({"import", "-window", "root", "png:" + png}).has_value());
  Png img(png);
  ASSERT_TRUE(img.ok());
  auto pixel = [&](double px, double py) { return img.Pixel(px, py); };
  d = p.All();
  desktopkit::Kit kit = desktopkit::For(false);
  const auto* pill = ByKey(d, "shell-search");
  ASSERT_NE(pill, nullptr);
  double px = (*pill)["x"].get<double>() + (*pill)["w"].get<double>() / 2, py = (*pill)["y"].get<double>();
  ui::Color border = pixel(px, py), accent = kit.Color("accent-500");
  EXPECT_NEAR(border.r, accent.r, 12) << border.Hex();
  EXPECT_NEAR(border.g, accent.g, 12) << border.Hex();
  EXPECT_NEAR(border.b, accent.b, 12) << border.Hex();
  const auto* chip = ByKey(d, "token:tag:Snippets");
  ASSERT_NE(chip, nullptr);
  ui::Color bg = pixel((*chip)["x"].get<double>() + 3, (*chip)["y"].get<double>() + (*chip)["h"].get<double>() / 2);
  EXPECT_EQ(bg.Hex(), desktopkit::fldKindColors(kit, 1).first.Hex());
}

}  // namespace
}  // namespace kivo::kitgallery
