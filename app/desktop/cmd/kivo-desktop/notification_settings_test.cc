/*
 * Runs the hooks on a fresh temporary profile with no helper, first with a live context and then
 * with a cancelled one.
 */
#include "app/desktop/cmd/kivo-desktop/notification_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace kivo::desktop {
namespace {

TEST(NotificationSettings, HooksAnswerWithoutAHelperAndAfterTheirContext) {
  char tmpl[] = "/tmp/tray-notify-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  bool shows = true;
  // The predicate holds shows by reference, so flipping it below changes the next read of the same
  // hooks.
  NotificationSettingsHooks h = BindDesktopNotifications(tmpl, [&] { return shows; }, 3);
  EXPECT_EQ(h.generation, 4u);
  auto bg = runtime::Context::Background();
  EXPECT_EQ(h.read(bg).status, "supported");
  shows = false;
  EXPECT_EQ(h.read(bg).status, "unsupported");
  EXPECT_TRUE(h.open(bg).error().Is(notifications::kErrUnsupported));
  auto sent = h.send_test(bg);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(notifications::kErrUnsupported)) << sent.error().Text();
  auto [ctx, cancel] = runtime::Context::WithCancel(bg);
  cancel();
  NotificationReading late = h.read(ctx);
  EXPECT_EQ(late.status, "unknown");
  EXPECT_TRUE(late.error.has_value());
  // The same hook gave kErrUnsupported above for the missing helper; here the context's own error
  // has to come through.
  EXPECT_FALSE(h.send_test(ctx).error().Is(notifications::kErrUnsupported));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace kivo::desktop
