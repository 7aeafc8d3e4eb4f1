/*
 * Pins the exact labels, tones, colours and sizes that the device helpers give for hand-built
 * bindings, channels and settings. The label tests pass a viewState whose language picks the
 * wording, and the lock checks also read the liveState it points to. The colour tests compare
 * against a Kit of the same scheme, and the avatar test draws frames in a headless harness and
 * inspects the element tree. Within a test, steps change shared objects in place, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopui/device_cat_avatar.h"
#include "app/desktop/internal/desktopui/device_colors.h"
#include "app/desktop/internal/desktopui/device_vocabulary.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using json = nlohmann::json;

// Defaults to an authorized, enabled path, so a case spells out just what deviates. The policy,
// latency and last check stay unset, which later checks rely on.
deviceBinding path(std::string connection, std::string connectionPath, bool enabled = true,
                   std::string state = "authorized") {
  deviceBinding b;
  b.id = "b";
  b.state = std::move(state);
  b.syncEnabled = enabled;
  b.connection = std::move(connection);
  b.connectionPath = std::move(connectionPath);
  return b;
}

// Paths that are not authorized drop out entirely: a single pending one reads as no path even
// though it is connected. A switched-off path still counts in the total, so one live path beside
// one switched off gives 1/2, not a plain online. With a single live path the label names its
// kind, and an unknown kind such as "quic" leaves the bare word.
TEST(DeviceVocabulary, AggregateStatusOverAuthorizedPaths) {
  viewState v;
  v.language = "zh-CN";
  struct Case {
    const char* name;
    std::string id;
    std::vector<deviceBinding> paths;
    std::string text;
    desktopkit::StatusTone tone;
    bool online;
  } cases[] = {
      {"the own device", "local", {}, "本机", desktopkit::StatusSuccess, true},
      {"only pending paths", "d", {path("connected", "direct", true, "pending")}, "无路径", desktopkit::StatusNeutral,
       false},
      {"switched off though connected", "d", {path("connected", "direct", false)}, "已暂停",
       desktopkit::StatusNeutral, false},
      {"offline", "d", {path("", "")}, "离线", desktopkit::StatusNeutral, false},
      {"reconnecting", "d", {path("connecting", "")}, "重连中", desktopkit::StatusWarning, false},
      {"a peer relay", "d", {path("connected", "peer_relay")}, "在线 · 节点中继", desktopkit::StatusSuccess, true},
      {"one of two up", "d", {path("connected", "derp"), path("connecting", "")}, "在线 · 1/2",
       desktopkit::StatusSuccess, true},
      {"one of two up, the other off", "d", {path("connected", "direct"), path("connected", "direct", false)},
       "在线 · 1/2", desktopkit::StatusSuccess, true},
      {"an unknown path kind", "d", {path("connected", "quic")}, "在线", desktopkit::StatusSuccess, true},
  };
  for (const auto& c : cases) {
    device d;
    d.id = c.id;
    d.bindings = c.paths;
    deviceStatus s = deviceAggregateStatus(v, d);
    EXPECT_EQ(s.text, c.text) << c.name;
    EXPECT_EQ(s.tone, c.tone) << c.name;
    EXPECT_EQ(s.online, c.online) << c.name;
  }
  // The same viewState switches language between calls, so the label has to follow the current
  // value rather than an earlier result.
  v.language = "en";
  device two;
  two.id = "d";
  two.bindings = {path("connected", "derp"), path("connecting", "")};
  EXPECT_EQ(deviceAggregateStatus(v, two).text, "Online · 1/2");
}

TEST(DeviceVocabulary, PoliciesLocksAndLabels) {
  liveState live;
  viewState v;
  v.language = "zh-CN";
  v.live = &live;
  deviceBinding b = path("connected", "direct");
  EXPECT_EQ(bindingPolicySummary(v, b), "全部双向") << "empty directions read as both ways";
  // Once the directions differ, the summary lists each type; images and files are still empty here
  // and read as both ways.
  b.policy.text = "send_only";
  EXPECT_EQ(bindingPolicySummary(v, b), "文本 仅发 · 图片 双向 · 文件 双向");
  b.policy = {"receive_only", "receive_only", "receive_only"};
  EXPECT_EQ(bindingPolicySummary(v, b), "仅接收");
  // Being switched off outranks the directions, which are still all receive_only.
  b.syncEnabled = false;
  EXPECT_EQ(bindingPolicySummary(v, b), "已暂停");

  syncChannel noFiles;
  noFiles.id = "x";
  noFiles.noFiles = true;
  EXPECT_FALSE(bindingTypeLockedReason(v, &noFiles, "text").locked);
  EXPECT_EQ(bindingTypeLockedReason(v, &noFiles, "files").reason, "渠道已关闭");
  // Sync is off in these settings, but live.loaded is not yet set, so they must not lock anything.
  live.configState = json{{"config", {{"sync", {{"enabled", false}, {"files", true}}}}}};
  EXPECT_FALSE(bindingTypeLockedReason(v, nullptr, "text").locked) << "nothing locks before the first load";
  live.loaded = true;
  // The global switch wins over the channel's own: files on noFiles now gives the global reason,
  // not the closed-channel one.
  for (const char* type : {"text", "images", "files"}) {
    EXPECT_EQ(bindingTypeLockedReason(v, &noFiles, type).reason, "全局同步已关闭") << type;
  }
  // With sync on again, the global files setting locks files alone, and it applies without a
  // channel (nullptr).
  live.configState["config"]["sync"] = {{"enabled", true}, {"files", false}};
  EXPECT_EQ(bindingTypeLockedReason(v, nullptr, "files").reason, "全局文件已关闭");
  EXPECT_FALSE(bindingTypeLockedReason(v, nullptr, "images").locked);

  syncChannel c;
  c.id = "builtin.nettrell";
  c.implementationID = "builtin.nettrell";
  EXPECT_EQ(channelSelectLabel(v, c), "Nettrell 同步");
  c.id = "git-1";
  c.implementationID = "git";
  EXPECT_EQ(channelSelectLabel(v, c), "git-1 (git)");
  // Pending paths are named from the instance ID, so "git-1" appears without the implementation
  // that the select label adds in brackets.
  pendingDevice p;
  p.paths = {pendingPath{.instanceID = "builtin.nettrell"}, pendingPath{.instanceID = "git-1"}};
  EXPECT_EQ(pendingPathNames(v, p), "Nettrell 同步、git-1");

  // An unknown path kind is left out of the summary instead of being shown raw, so the text starts
  // at the latency.
  deviceBinding line = path("connected", "quic");
  line.latencyMs = 12;
  line.lastChecked = "刚刚";
  EXPECT_EQ(connectionSummaryText(v, line), "12 ms · 检测于 刚刚");
  line.connectionPath = "direct";
  // The optional callback rewrites the last-checked text, here turning "刚刚" into "now".
  EXPECT_EQ(connectionSummaryText(v, line, [](const std::string&) { return std::string("now"); }),
            "直连 · 12 ms · 检测于 now");
  // "desktop" is not a known category, unlike "computer" in the badge test, so it falls back to
  // the unknown label.
  EXPECT_EQ(deviceCategoryLabel(v, "desktop"), "未知设备");
  EXPECT_EQ(deviceOSLabel(v, "unknown"), "未知系统");
  EXPECT_EQ(deviceOSLabel(v, "macos"), "macOS");
  EXPECT_EQ(channelStateLabel(v, "restarting"), "正在重启");
  // An unrecognised error code passes through unchanged, so it stays visible.
  EXPECT_EQ(bindingErrorLabel(v, "weird"), "weird");
}

TEST(DeviceColors, DerivedAlphasMixesAndSchemes) {
  const ui::Color opaque = ui::Color::Rgba(10, 20, 30, 255);
  // Alpha is scaled and rounded to nearest: 255 × 0.12 = 30.6 gives 31, and 255 × 0.32 = 81.6
  // gives 82. A factor of 2 is capped at 255.
  EXPECT_EQ(withAlphaTimes(opaque, 0.12).a, 31);
  EXPECT_EQ(withAlphaTimes(opaque, 0.32).a, 82);
  EXPECT_EQ(withAlphaTimes(opaque, 0).a, 0);
  EXPECT_EQ(withAlphaTimes(opaque, 2).a, 255);
  EXPECT_EQ(withAlphaTimes(ui::Color::Rgba(10, 20, 30, 128), 0.5).a, 64);
  EXPECT_EQ(withAlphaTimes(opaque, 0.12).r, 10);
  const ui::Color a = ui::Color::Rgba(255, 255, 255), b = ui::Color::Rgba(0, 0, 0);
  // Weights outside 0 to 1 are clamped, so -1 returns the first colour and 5 the second.
  EXPECT_EQ(oklabMix(a, b, -1), a);
  EXPECT_EQ(oklabMix(a, b, 5), b);

  // The last argument changes the inset background in the light scheme only.
  EXPECT_EQ(deviceInsetBg(true, nullptr, true), deviceInsetBg(true, nullptr, false));
  EXPECT_NE(deviceInsetBg(false, nullptr, true), deviceInsetBg(false, nullptr, false));
  const desktopkit::Kit dark{true, nullptr};
  EXPECT_EQ(deviceAccentSurface(true, nullptr).fill, withAlphaTimes(dark.Color("accent-500"), 0.12));
  const deviceBannerSurface banner = deviceWarnBannerSurface(false, nullptr);
  const desktopkit::Kit light{false, nullptr};
  EXPECT_EQ(banner.text, light.Color("status-yellow-text"));
  EXPECT_EQ(banner.fill,
            ui::MixOklab(light.Color("background-primary-default"), light.Color("status-yellow-background"), 0.24));
  EXPECT_EQ(deviceCardBorder(false, nullptr), light.Color("separator-border"));
  EXPECT_EQ(deviceCardBorder(true, nullptr), dark.Color("border-button-default"));
}

TEST(FingerprintCatAvatar, BadgesSizesAndTree) {
  EXPECT_EQ(badgeBorderAlpha(255), 89);
  EXPECT_EQ(badgeBorderAlpha(0), 0);
  const desktopkit::Kit kit{false, nullptr};
  categoryBadgeStyle phone = deviceCategoryBadgeStyle(false, nullptr, "phone");
  auto [bg, fg] = desktopkit::TagTint(kit, "green");
  EXPECT_EQ(phone.icon, "phone");
  EXPECT_FALSE(phone.dashed);
  EXPECT_EQ(phone.background, bg);
  // The border's alpha derives from the tag foreground's alpha, so a translucent tint gets a
  // proportionally fainter border.
  EXPECT_EQ(phone.border.a, badgeBorderAlpha(fg.a));
  EXPECT_EQ(deviceCategoryBadgeStyle(false, nullptr, "computer").icon, "desktop");
  categoryBadgeStyle other = deviceCategoryBadgeStyle(false, nullptr, "fridge");
  EXPECT_TRUE(other.dashed);
  EXPECT_EQ(other.icon, "unknown");
  EXPECT_EQ(other.background, kit.CardSurface());

  // 48 is the lowest size of its step: at 47 the radius already drops from 13 to 11.
  EXPECT_EQ(catAvatarMetricsFor(48).radius, 13);
  EXPECT_EQ(catAvatarMetricsFor(47).radius, 11);
  EXPECT_EQ(catAvatarMetricsFor(30).radius, 8);
  EXPECT_EQ(catAvatarMetricsFor(30).offset, -5);

  desktopkit::testutil::Harness h(false, 300, 200);
  CatFeatures f{};
  auto frame = [&](bool badge, std::optional<deviceInfo> info) {
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
      // This key roots the paths looked up below, such as avatar, tile, cat-img.
      ui.Key("avatar");
      deviceCatAvatar(ui, false, nullptr, f, 54, "本机头像", info, badge, false, ui::Color::Rgba(255, 255, 255));
    });
  };
  frame(true, deviceInfo{"tablet", "linux"});
  const ui::Element& img = h.At({"avatar", "tile", "cat-img"});
  EXPECT_EQ(img.role, "img");
  EXPECT_EQ(img.label, "本机头像");
  EXPECT_TRUE(img.image != nullptr);
  EXPECT_NEAR(img.rect.w, 0.8 * 54, 0.5);
  const ui::Element& ring = h.At({"avatar", "badge-ring"});
  // The ring is marked hidden yet still laid out, so its rectangle can be measured.
  EXPECT_TRUE(ring.hidden);
  EXPECT_NEAR(ring.rect.w, 26, 0.5);
  // It overhangs the box's corner by 6.
  const ui::Element& box = h.Get("avatar");
  EXPECT_NEAR(ring.rect.x + ring.rect.w, box.rect.x + box.rect.w + 6, 0.5);
  // Without a badge the ring must be absent from the tree, not merely hidden.
  frame(false, std::nullopt);
  EXPECT_EQ(h.ui().Find("badge-ring"), nullptr);
}

}  // namespace
}  // namespace kivo::desktopui
