/*
 * Checks that binding over a used record resets it, and that the new read hook answers by the
 * state of its context.
 */
#include "app/desktop/cmd/kivo-desktop/shortcut_permissions.h"

#include <gtest/gtest.h>

namespace kivo::desktop {
namespace {

TEST(ShortcutPermissions, UnsupportedHereAndUnknownOnceTheCallerHasGivenUp) {
  desktopui::viewState v;
  // Non-default values, so that anything kept from the old record would fail the checks below.
  v.settingsPages.shortcutPermission.generation = 4;
  v.settingsPages.shortcutPermission.status = "denied";
  v.settingsPages.shortcutPermission.open = [](const runtime::Context&) { return Ok(); };
  BindDesktopShortcutPermissions(v);
  EXPECT_EQ(v.settingsPages.shortcutPermission.generation, 5u);
  EXPECT_EQ(v.settingsPages.shortcutPermission.status, "") << "a fresh record";
  EXPECT_FALSE(v.settingsPages.shortcutPermission.open) << "no system page grants global shortcuts here";
  ASSERT_TRUE(v.settingsPages.shortcutPermission.read);
  auto live = v.settingsPages.shortcutPermission.read(runtime::Context::Background());
  // Fatal, since the next line dereferences the result.
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, "unsupported");
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  // Cancelled before the call, so the hook returns the context's error and never reaches its
  // string.
  cancel();
  auto ended = v.settingsPages.shortcutPermission.read(ctx);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(runtime::kCanceled)) << ended.error().Text();
}

}  // namespace
}  // namespace kivo::desktop
