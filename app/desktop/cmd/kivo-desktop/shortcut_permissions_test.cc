#include "app/desktop/cmd/kivo-desktop/shortcut_permissions.h"

#include <gtest/gtest.h>

namespace kivo::desktop {
namespace {

TEST(ShortcutPermissions, UnsupportedHereAndUnknownOnceTheCallerHasGivenUp) {
  desktopui::viewState v;
  v.shortcuts.generation = 4;
  v.shortcuts.status = "denied";
  v.shortcuts.open = [](const runtime::Context&) { return Ok(); };
  BindDesktopShortcutPermissions(v);
  EXPECT_EQ(v.shortcuts.generation, 5u);
  EXPECT_EQ(v.shortcuts.status, "") << "a fresh record";
  EXPECT_FALSE(v.shortcuts.open) << "no system page grants global shortcuts here";
  ASSERT_TRUE(v.shortcuts.read);
  auto live = v.shortcuts.read(runtime::Context::Background());
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, "unsupported");
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  auto ended = v.shortcuts.read(ctx);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(runtime::kCanceled)) << ended.error().Text();
}

}  // namespace
}  // namespace kivo::desktop
