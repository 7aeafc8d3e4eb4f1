#include "internal/desktopkeys/desktopkeys.h"

#include <gtest/gtest.h>

namespace kivo::desktopkeys {
namespace {

TEST(Normalize, FormsAndErrors) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Ctrl+Shift+V", "ctrl+shift+v"}, {"shift+ctrl+v", "ctrl+shift+v"},
      {"CmdOrCtrl+K", "mod+k"},         {"Option+X", "alt+x"},
      {"Win+V", "super+v"},             {"ctrl+-", "ctrl+minus"},
      {"ctrl+k  ctrl+c", "ctrl+k ctrl+c"}, {"mod+shift+=", "shift+mod+equal"},
      {"", "!shortcut requires one or two key combinations"},
      {"a b c", "!shortcut requires one or two key combinations"},
      {"ctrl + v", "!shortcut requires one or two key combinations"},
      {"ctrl+control+x", "!repeated shortcut modifier \"ctrl\""},
      {"hyper+x", "!unsupported shortcut modifier \"hyper\""},
      {"ctrl+f13", "!unsupported shortcut key \"f13\""},
      {"ctrl+", "!unsupported shortcut key \"\""},
      {"foo+f13", "!unsupported shortcut key \"f13\""},
  };
  for (const auto& c : cases) {
    auto r = Normalize(c.in);
    if (c.out[0] == '!') {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.out.substr(1));
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(Physical, ResolvesMod) {
  EXPECT_EQ(Physical("mod+k"), "ctrl+k");
  EXPECT_EQ(Physical("ctrl+mod+k"), "");
  EXPECT_EQ(Physical("mod+k mod+c"), "ctrl+k ctrl+c");
}

TEST(Accelerator, Spelling) {
  EXPECT_EQ(Accelerator("mod+shift+equal"), "mod+shift+=");
  EXPECT_EQ(Accelerator("shift+arrowup"), "shift+up");
  EXPECT_EQ(Accelerator("escape"), "escape");
  EXPECT_EQ(Accelerator("ctrl+backslash"), "ctrl+\\");
}

TEST(Overlap, ScopeRules) {
  EXPECT_TRUE(Overlap("global", "ctrl+alt+c", "stack", "ctrl+alt+c"));
  EXPECT_FALSE(Overlap("panel", "ctrl+f", "window", "ctrl+f"));
  EXPECT_TRUE(Overlap("window", "ctrl+k", "history", "ctrl+k ctrl+c"));
  EXPECT_FALSE(Overlap("window", "ctrl+k", "history", "ctrl+kk"));
  EXPECT_TRUE(Overlap("panel", "ctrl+f", "panel", "ctrl+f"));
}

TEST(Validate, DefaultsOverridesAndConflicts) {
  EXPECT_EQ(Catalogue().size(), 31u);
  EXPECT_TRUE(Validate({}, ""));
  auto st = Validate({}, "ctrl+alt+c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "shortcut \"ctrl+alt+c\" conflicts with global.toggleQuickPanel");

  std::vector<std::string> nine(9, "ctrl+1");
  EXPECT_EQ(Validate({{"nav.audit", nine}}, "").error().Text(),
            "unsupported shortcut action or too many bindings for \"nav.audit\"");
  EXPECT_EQ(Validate({{"nope", {}}}, "").error().Text(),
            "unsupported shortcut action or too many bindings for \"nope\"");
  EXPECT_EQ(Validate({{"nav.audit", {"ctrl+mod+x"}}}, "").error().Text(),
            "repeated platform modifier for nav.audit");
  auto bad = Validate({{"nav.audit", {"hyper+x"}}}, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "nav.audit: unsupported shortcut modifier \"hyper\"");
  EXPECT_NE(bad.error().Cause(), nullptr);

  // Removing the floating stack's default frees its keys for the panel.
  EXPECT_TRUE(Validate({{"global.toggleFloatingStack", {}}}, "ctrl+alt+c"));
}

}  // namespace
}  // namespace kivo::desktopkeys
