/*
 * Draws the sync settings page in a test window and checks which quota rows appear for a given
 * account and config. The fixture writes usage figures straight into the window's account state,
 * so no fetch has to be staged; the tests then draw frames and look elements up by key. Between
 * them they cover the three usage tones, the warning about a plan limit below the configured size,
 * the jump to the cloud page, and the cases where the rows must stay away.
 */
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/settings/settings_relay.h"
#include "app/desktop/internal/desktopui/settings/settings_testutil_test.h"
#include "app/desktop/internal/desktopui/settings/settings_workspace.h"

namespace kivo::desktopui {
namespace {

using testing::At;

// No url is set, which is what makes this the official relay. The size 52428800 is 50 * 1024 *
// 1024, or 50 MiB, the value the plan limits below are compared with. The language is fixed
// because the tests compare English texts.
constexpr std::string_view kOfficial =
    "[desktop]\n"
    "language = \"en\"\n"
    "\n"
    "[sync]\n"
    "enabled = true\n"
    "\n"
    "[sync.relay]\n"
    "enabled = true\n"
    "max_bytes = 52428800\n";

struct Quota : testing::SettingsWindow {
  explicit Quota(std::string_view text = kOfficial) : SettingsWindow(text, "sync") {}
  // A signed-in account whose usage was fetched just now.
  void Usage(int64_t used, int64_t quota, int64_t maxTransfer) {
    cloudAccountState& c = v().cloud;
    c.signedIn = true;
    c.usageLoaded = true;
    c.usage.quota_bytes = quota;
    c.usage.used_bytes = used;
    c.usage.max_transfer_bytes = maxTransfer;
    c.usageFetchedAt = v().live->now();
  }
  // A missing element and an empty text both give "", which lets the case without a pill be
  // compared like the others.
  std::string Text(std::initializer_list<std::string_view> keys) {
    const ui::Element* e = At(ui(), keys);
    return e ? e->text : "";
  }
};

TEST(SettingsRelayQuota, TonesFollowTheUsage) {
  // Must be 64-bit: the 85 percent case multiplies before it divides, and 2^30 * 85 is
  // 91268055040, far beyond a 32-bit int.
  constexpr int64_t kGiB = int64_t{1} << 30;
  struct Case {
    int64_t used;
    std::string pill;  // empty: none
    bool exhausted;
  } cases[] = {
      {kGiB / 2, "", false},
      {kGiB * 85 / 100, "High", false},
      {kGiB, "Exhausted", true},
  };
  for (const auto& c : cases) {
    Quota q;
    q.Usage(c.used, kGiB, int64_t{100} << 20);  // the plan carries more than the 50 MiB configured
    q.Frame();
    q.Frame();
    ASSERT_NE(q.ui().Find("relay-quota-summary"), nullptr) << c.used;
    EXPECT_EQ(q.Text({"relay-quota-summary", "relay-quota-pill", "text"}), c.pill) << c.used;
    const ui::Element* figures = At(q.ui(), {"relay-quota-ctrl", "figures"});
    ASSERT_NE(figures, nullptr);
    EXPECT_NE(figures->text.find(" / "), std::string::npos);
    // Looks for the sentence among all elements of the window, since the row's description is not
    // given a key by the code that draws it.
    const bool exhaustedText = At(q.ui(), {"relay-quota-summary"}) != nullptr && [&] {
      for (const ui::Element& e : q.ui().elements()) {
        if (e.text == "Monthly quota exhausted. Direct P2P sync is unaffected.") return true;
      }
      return false;
    }();
    EXPECT_EQ(exhaustedText, c.exhausted) << c.used;
    EXPECT_EQ(q.ui().Find("relay-max-conflict"), nullptr);
    // The usage bar is painted, a picture of the figures beside it only.
    EXPECT_TRUE(q.Shows({"relay-quota-ctrl", "bar"})) << c.used;
    EXPECT_EQ(At(q.ui(), {"relay-quota-ctrl", "bar"})->role, "presentation");
  }
}

TEST(SettingsRelayQuota, ThePlanLimitBelowTheSizeWarnsAndDetailsOpenTheCloudPage) {
  Quota q;
  // 1 MiB used of 1 GiB keeps the tone normal, while the 10 MiB plan limit lies below the
  // configured 50 MiB.
  q.Usage(1 << 20, int64_t{1} << 30, 10 << 20);
  q.Frame();
  q.Frame();
  ASSERT_NE(q.ui().Find("relay-max-conflict"), nullptr);
  const ui::Element* details = At(q.ui(), {"relay-quota-ctrl", "details"});
  ASSERT_NE(details, nullptr);
  // Aims at the middle of the button as laid out by the last frame; the next Frame handles the
  // click.
  q.win.Click(details->rect.x + details->rect.w / 2, details->rect.y + details->rect.h / 2);
  q.Frame();
  EXPECT_EQ(q.v().settings, "cloud");
}

TEST(SettingsRelayQuota, ShownOnlyForTheOfficialRelayWhileSignedIn) {
  {
    Quota q;  // signed out
    q.Frame();
    q.Frame();
    EXPECT_EQ(q.ui().Find("relay-quota-summary"), nullptr);
    EXPECT_EQ(q.ui().Find("relay-quota-loading"), nullptr);
  }
  {
    Quota q;  // signed in, the first fetch still on its way
    q.v().cloud.signedIn = true;
    q.v().cloud.usageLoading = true;
    q.Frame();
    q.Frame();
    EXPECT_NE(q.ui().Find("relay-quota-loading"), nullptr);
  }
  {
    Quota q;  // a loaded usage without a quota shows neither row
    // Signed in and loaded, so the zero quota alone keeps the rows away.
    q.Usage(0, 0, 0);
    q.Frame();
    EXPECT_EQ(q.ui().Find("relay-quota-summary"), nullptr);
    EXPECT_EQ(q.ui().Find("relay-quota-loading"), nullptr);
  }
  {
    Quota q(
        "[desktop]\nlanguage = \"en\"\n\n[sync]\nenabled = true\n\n[sync.relay]\nenabled = true\nurl = "
        "\"https://relay.example\"\n");
    // The account is signed in and has a positive quota, so the url is the one thing left that can
    // hide the rows.
    q.Usage(1, 100, 0);
    q.Frame();
    q.Frame();
    EXPECT_EQ(q.ui().Find("relay-quota-summary"), nullptr);  // a self-hosted relay
  }
}

}  // namespace
}  // namespace kivo::desktopui
