/*
 * Checks the device management views, from the functions that word a status or derive a colour up
 * to whole frames that are laid out and clicked. The helpers are called directly on hand-made view
 * states. The drawn views go through a harness: a frame is built, an element is found by its key,
 * a click lands at its centre, and the frame built after it shows the effect. The view state
 * points at a live state for configuration, history and pairing data, and both carry over between
 * the steps of a test, so the order of those steps matters.
 */
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopui/devices/device_cat_avatar.h"
#include "app/desktop/internal/desktopui/devices/device_channels.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/devices/device_pairing_sheet.h"
#include "app/desktop/internal/desktopui/devices/device_vocabulary.h"
#include "app/desktop/internal/desktopui/devices/devices.h"
#include "app/desktop/internal/desktopui/devices/fingerprint_panel.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using json = nlohmann::json;

// The defaults describe a path that counts, authorised and switched on, so a case spells out only
// what departs from that. The id is the same for every path made here; a test that needs distinct
// paths on one device has to set its own.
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

// Only authorised paths enter the status, so a connected path that is still pending reads as no
// path at all. Being switched off outranks being connected. The fraction is paths up over
// authorised paths: a switched-off path stays in the total but not in the count, so one direct
// path plus one switched off gives 1/2.
TEST(DeviceVocabulary, AggregateStatusOverAuthorizedPaths) {
  viewState v;
  v.language = "zh-CN";
  struct Case {
    const char* name;
    std::string id;
    std::vector<deviceBinding> paths;
    std::string text;
    desktopkit::StatusTone tone;
    // Kept apart from the tone because the two can part: reconnecting has a warning tone and is
    // not online, and the neutral tone covers pending, paused and offline alike.
    bool online;
  } cases[] = {
      {"the own device", "local", {}, "本机", desktopkit::StatusSuccess, true},
      {"only pending paths",
       "d",
       {path("connected", "direct", true, "pending")},
       "无路径",
       desktopkit::StatusNeutral,
       false},
      {"switched off though connected",
       "d",
       {path("connected", "direct", false)},
       "已暂停",
       desktopkit::StatusNeutral,
       false},
      {"offline", "d", {path("", "")}, "离线", desktopkit::StatusNeutral, false},
      {"reconnecting", "d", {path("connecting", "")}, "重连中", desktopkit::StatusWarning, false},
      {"a peer relay", "d", {path("connected", "peer_relay")}, "在线 · 节点中继", desktopkit::StatusSuccess, true},
      {"one of two up",
       "d",
       {path("connected", "derp"), path("connecting", "")},
       "在线 · 1/2",
       desktopkit::StatusSuccess,
       true},
      {"one of two up, the other off",
       "d",
       {path("connected", "direct"), path("connected", "direct", false)},
       "在线 · 1/2",
       desktopkit::StatusSuccess,
       true},
      {"an unknown path kind", "d", {path("connected", "quic")}, "在线", desktopkit::StatusSuccess, true},
  };
  for (const auto& c : cases) {
    device d;
    d.id = c.id;
    d.bindings = c.paths;
    deviceStatus s = deviceAggregateStatus(v.context(), d);
    EXPECT_EQ(s.text, c.text) << c.name;
    EXPECT_EQ(s.tone, c.tone) << c.name;
    EXPECT_EQ(s.online, c.online) << c.name;
  }
  // The context is taken from the view state again for the next call, so the same paths now come
  // out in English.
  v.language = "en";
  device two;
  two.id = "d";
  two.bindings = {path("connected", "derp"), path("connecting", "")};
  EXPECT_EQ(deviceAggregateStatus(v.context(), two).text, "Online · 1/2");
}

TEST(DeviceVocabulary, PoliciesLocksAndLabels) {
  liveState live;
  viewState v;
  v.language = "zh-CN";
  // The view state holds a pointer, so the live state is declared before it and outlives it.
  v.live = &live;
  deviceBinding b = path("connected", "direct");
  EXPECT_EQ(bindingPolicySummary(v.context(), b), "全部双向") << "empty directions read as both ways";
  // One direction now differs from the other two, which are still empty, so the summary has to
  // list the three types one by one. Once all three agree again, as in the next step, it shrinks
  // back to a single phrase.
  b.policy.text = "send_only";
  EXPECT_EQ(bindingPolicySummary(v.context(), b), "文本 仅发 · 图片 双向 · 文件 双向");
  b.policy = {"receive_only", "receive_only", "receive_only"};
  EXPECT_EQ(bindingPolicySummary(v.context(), b), "仅接收");
  // The pause wins over the policy: the three receive-only directions are still set, yet the
  // summary no longer mentions them.
  b.syncEnabled = false;
  EXPECT_EQ(bindingPolicySummary(v.context(), b), "已暂停");

  syncChannel noFiles;
  noFiles.id = "x";
  noFiles.noFiles = true;
  // The channel's own switch locks just the type it closes: with files off, text stays open and
  // files gives the channel as the reason.
  EXPECT_FALSE(bindingTypeLockedReason(devicesViewOf(v), &noFiles, "text").locked);
  EXPECT_EQ(bindingTypeLockedReason(devicesViewOf(v), &noFiles, "files").reason, "渠道已关闭");
  // Global sync is off in this configuration, but the history is not marked as loaded yet, so the
  // setting must not lock anything. Without that guard the rows would be locked on a state that
  // has not arrived.
  live.configState = json{{"config", {{"sync", {{"enabled", false}, {"files", true}}}}}};
  EXPECT_FALSE(bindingTypeLockedReason(devicesViewOf(v), nullptr, "text").locked)
      << "nothing locks before the first load";
  live.history.loaded = true;
  // With the load done, the global switch is looked at before the channel. Files is the telling
  // case: this channel closes files itself, yet the reason given is the global one.
  for (const char* type : {"text", "images", "files"}) {
    EXPECT_EQ(bindingTypeLockedReason(devicesViewOf(v), &noFiles, type).reason, "全局同步已关闭") << type;
  }
  // The braces hold pairs that start with a string, which the json library turns into an object,
  // so this replaces the whole sync section. A null channel is allowed and leaves only the global
  // rules: files locks, images does not.
  live.configState["config"]["sync"] = {{"enabled", true}, {"files", false}};
  EXPECT_EQ(bindingTypeLockedReason(devicesViewOf(v), nullptr, "files").reason, "全局文件已关闭");
  EXPECT_FALSE(bindingTypeLockedReason(devicesViewOf(v), nullptr, "images").locked);

  syncChannel c;
  // A built-in channel gets a translated name. Another channel shows its own id with the
  // implementation in brackets, which keeps two channels of one implementation apart.
  c.id = "builtin.nettrell";
  c.implementationID = "builtin.nettrell";
  EXPECT_EQ(channelSelectLabel(v.context(), c), "Nettrell 同步");
  c.id = "git-1";
  c.implementationID = "git";
  EXPECT_EQ(channelSelectLabel(v.context(), c), "git-1 (git)");
  pendingDevice p;
  // The paths carry only an instance id, so the built-in one is translated and the other is shown
  // as it is, joined with the Chinese enumeration comma.
  p.paths = {pendingPath{.instanceID = "builtin.nettrell"}, pendingPath{.instanceID = "git-1"}};
  EXPECT_EQ(pendingPathNames(v.context(), p), "Nettrell 同步、git-1");

  // A path kind without a label is left out of the summary rather than shown raw, so the text
  // starts with the latency. With "direct" the kind comes first.
  deviceBinding line = path("connected", "quic");
  line.latencyMs = 12;
  line.lastChecked = "刚刚";
  EXPECT_EQ(connectionSummaryText(v.context(), line), "12 ms · 检测于 刚刚");
  line.connectionPath = "direct";
  // The optional callback rewrites the time of the last check before it is put in the sentence;
  // here it turns any text into "now".
  EXPECT_EQ(connectionSummaryText(v.context(), line, [](const std::string&) { return std::string("now"); }),
            "直连 · 12 ms · 检测于 now");
  // Categories and systems without a label fall back to a generic "unknown" text, while an error
  // code without one is shown raw, so that the user can still quote it.
  EXPECT_EQ(deviceCategoryLabel(v.context(), "desktop"), "未知设备");
  EXPECT_EQ(deviceOSLabel(v.context(), "unknown"), "未知系统");
  EXPECT_EQ(deviceOSLabel(v.context(), "macos"), "macOS");
  EXPECT_EQ(channelStateLabel(v.context(), "restarting"), "正在重启");
  EXPECT_EQ(bindingErrorLabel(v.context(), "weird"), "weird");
}

TEST(DeviceColors, DerivedAlphasMixesAndSchemes) {
  const ui::Color opaque = ui::Color::Rgba(10, 20, 30, 255);
  // The factor scales the alpha and the result is rounded: 255 × 0.12 = 30.6 gives 31, and 255 ×
  // 0.32 = 81.6 gives 82. A factor of 2 would give 510 and is held at 255. The scaling starts from
  // the colour's own alpha, so 128 × 0.5 is 64, and red stays as it was.
  EXPECT_EQ(withAlphaTimes(opaque, 0.12).a, 31);
  EXPECT_EQ(withAlphaTimes(opaque, 0.32).a, 82);
  EXPECT_EQ(withAlphaTimes(opaque, 0).a, 0);
  EXPECT_EQ(withAlphaTimes(opaque, 2).a, 255);
  EXPECT_EQ(withAlphaTimes(ui::Color::Rgba(10, 20, 30, 128), 0.5).a, 64);
  EXPECT_EQ(withAlphaTimes(opaque, 0.12).r, 10);
  const ui::Color a = ui::Color::Rgba(255, 255, 255), b = ui::Color::Rgba(0, 0, 0);
  // The weight is clamped to the range from 0 to 1, so -1 returns the first colour exactly and 5
  // the second, with no overshoot beyond either end.
  EXPECT_EQ(oklabMix(a, b, -1), a);
  EXPECT_EQ(oklabMix(a, b, 5), b);

  // The last argument matters only in the light scheme; in the dark one both values give the same
  // background.
  EXPECT_EQ(deviceInsetBg(true, nullptr, true), deviceInsetBg(true, nullptr, false));
  EXPECT_NE(deviceInsetBg(false, nullptr, true), deviceInsetBg(false, nullptr, false));
  const desktopkit::Kit dark{true, nullptr};
  EXPECT_EQ(deviceAccentSurface(true, nullptr).fill, withAlphaTimes(dark.Color("accent-500"), 0.12));
  const deviceBannerSurface banner = deviceWarnBannerSurface(false, nullptr);
  const desktopkit::Kit light{false, nullptr};
  EXPECT_EQ(banner.text, light.Color("status-yellow-text"));
  // The fill is an opaque-style mix of the page background with the yellow at a weight of 0.24,
  // unlike the accent surface above, which lowers the alpha of its colour instead.
  EXPECT_EQ(banner.fill,
            ui::MixOklab(light.Color("background-primary-default"), light.Color("status-yellow-background"), 0.24));
  // The two schemes take the card border from different tokens, so a change to one token does not
  // carry over to the other scheme.
  EXPECT_EQ(deviceCardBorder(false, nullptr), light.Color("separator-border"));
  EXPECT_EQ(deviceCardBorder(true, nullptr), dark.Color("border-button-default"));
}

TEST(FingerprintCatAvatar, BadgesSizesAndTree) {
  // The border keeps about 35 percent of the alpha it is given: 0.35 × 255 = 89.25, which comes
  // out as 89. Zero stays zero, so a transparent colour gets no visible border.
  EXPECT_EQ(badgeBorderAlpha(255), 89);
  EXPECT_EQ(badgeBorderAlpha(0), 0);
  const desktopkit::Kit kit{false, nullptr};
  categoryBadgeStyle phone = deviceCategoryBadgeStyle(false, nullptr, "phone");
  // The tag's tint supplies both badge colours: the background is used as it is, and the
  // foreground's alpha is what the border's alpha is worked out from.
  auto [bg, fg] = desktopkit::TagTint(kit, "green");
  EXPECT_EQ(phone.icon, "phone");
  EXPECT_FALSE(phone.dashed);
  EXPECT_EQ(phone.background, bg);
  EXPECT_EQ(phone.border.a, badgeBorderAlpha(fg.a));
  EXPECT_EQ(deviceCategoryBadgeStyle(false, nullptr, "computer").icon, "desktop");
  // A category outside the known ones still gets a complete style: a dashed border, the "unknown"
  // icon and the plain card surface in place of a tint.
  categoryBadgeStyle other = deviceCategoryBadgeStyle(false, nullptr, "fridge");
  EXPECT_TRUE(other.dashed);
  EXPECT_EQ(other.icon, "unknown");
  EXPECT_EQ(other.background, kit.CardSurface());

  // The corner radius moves in steps with the size. 48 is the first size of its step, since 47
  // already falls to 11.
  EXPECT_EQ(catAvatarMetricsFor(48).radius, 13);
  EXPECT_EQ(catAvatarMetricsFor(47).radius, 11);
  EXPECT_EQ(catAvatarMetricsFor(30).radius, 8);
  EXPECT_EQ(catAvatarMetricsFor(30).offset, -5);

  desktopkit::testutil::Harness h(false, 300, 200);
  CatFeatures f{};
  std::optional<deviceInfo> info;
  bool badge = true;
  // The builder captures the badge flag and the device info by reference, so the same builder
  // draws whatever the latest frame call has set, also when it is handed to the painting checks
  // below.
  auto avatar = [&](const desktopkit::Kit&, ui::Ui& ui) {
    ui.Key("avatar");
    deviceCatAvatar(ui, false, nullptr, f, 54, "本机头像", info, badge, false, ui::Color::Rgba(255, 255, 255));
  };
  auto frame = [&](bool withBadge, std::optional<deviceInfo> of) {
    badge = withBadge;
    info = std::move(of);
    h.Frame(avatar);
  };
  frame(true, deviceInfo{"tablet", "linux"});
  const ui::Element& img = h.At({"avatar", "tile", "cat-img"});
  EXPECT_EQ(img.role, "img");
  EXPECT_EQ(img.label, "本机头像");
  EXPECT_TRUE(img.image != nullptr);
  // The picture takes 0.8 of the avatar's size, here 0.8 × 54 = 43.2, and the tolerance leaves
  // room for rounding in the layout.
  EXPECT_NEAR(img.rect.w, 0.8 * 54, 0.5);
  const ui::Element& ring = h.At({"avatar", "badge-ring"});
  EXPECT_EQ(ring.role, "presentation") << "the picture's label says it all";
  EXPECT_EQ(h.At({"badge-ring", "ic"}).role, "presentation");
  EXPECT_NEAR(ring.rect.w, 26, 0.5);
  // It overhangs the box's corner by 6.
  const ui::Element& box = h.Get("avatar");
  EXPECT_NEAR(ring.rect.x + ring.rect.w, box.rect.x + box.rect.w + 6, 0.5);
  // The ring and the category's icon in it are painted.
  EXPECT_TRUE(h.Shows({"avatar", "badge-ring"}, avatar));
  EXPECT_TRUE(h.Shows({"badge-ring", "badge", "ic"}, avatar));
  // With the badge off there may be no device info at all, and the ring must then be absent from
  // the tree rather than merely unpainted.
  frame(false, std::nullopt);
  EXPECT_EQ(h.ui().Find("badge-ring"), nullptr);
}

TEST(DevicesWorkspace, SelectionRepairStatusLineAndBack) {
  liveState live;
  viewState v;
  v.language = "zh-CN";
  v.live = &live;
  device local;
  local.id = "local";
  device on;
  on.id = "d-on";
  on.bindings = {path("connected", "direct")};
  device off;
  off.id = "d-off";
  off.bindings = {path("", "")};
  v.devices = {local, on, off};
  v.channels = {externalChannel{.id = "ch"}};
  v.candidates = {deviceCandidate{.id = "c1"}};
  struct Case {
    // Two expected results per key, because a missing pending request is judged only once the
    // history has loaded: before that "pending:gone" is kept, as the request may still arrive. A
    // missing channel, an empty candidate id or a removed device falls back to "local" either way.
    std::string key, loadedWant, notLoadedWant;
  } cases[] = {
      {"pending:queue", "pending:queue", "pending:queue"},
      {"pending:gone", "pending:queue", "pending:gone"},
      {"channels:overview", "channels:overview", "channels:overview"},
      {"channel:ch", "channel:ch", "channel:ch"},
      {"channel:gone", "local", "local"},
      {"candidate:c1", "candidate:c1", "candidate:c1"},
      {"candidate:", "local", "local"},
      {"d-on", "d-on", "d-on"},
      {"removed", "local", "local"},
  };
  for (bool loaded : {false, true}) {
    live.history.loaded = loaded;
    for (const auto& c : cases) {
      // The selection is repaired in place, so it has to be set afresh for every row.
      v.deviceList = c.key;
      ensureDeviceSelection(devicesViewOf(v));
      EXPECT_EQ(v.deviceList, loaded ? c.loadedWant : c.notLoadedWant) << c.key << " loaded " << loaded;
    }
  }
  viewState empty;
  empty.deviceList = "removed";
  ensureDeviceSelection(devicesViewOf(empty));
  EXPECT_EQ(empty.deviceList, "removed") << "no device list to fall back on";

  // With no sync channel the line reports local-only mode, whatever the devices are doing.
  EXPECT_EQ(devicesStatusLine(devicesViewOf(v)), "仅本地模式");
  v.syncChannels = {syncChannel{.id = "builtin.nettrell", .state = "running"}};
  // The total includes the local device and the online count does not: of local, on and off, only
  // "d-on" is counted, which gives 1 of 3, although the local device's own status is online.
  EXPECT_EQ(devicesStatusLine(devicesViewOf(v)), "1 台在线 · 共 3 台");
  // Global sync being off replaces the counts, even with a channel running. The history is still
  // marked as loaded from the last pass of the loop above.
  live.configState = json{{"config", {{"sync", {{"enabled", false}}}}}};
  EXPECT_EQ(devicesStatusLine(devicesViewOf(v)), "全局同步已关闭");

  // Back: the rename, then the detail, then the history workspace.
  std::vector<std::string> switched;
  // Records the pages asked for, which shows that the first two steps back stay inside this
  // workspace and only the third leaves it.
  v.devicesUI.switchWorkspace = [&](const std::string& page) { switched.push_back(page); };
  v.deviceActions.renaming = true;
  v.deviceActions.deviceDetailOpen = true;
  devicesBack(devicesViewOf(v), true);
  EXPECT_FALSE(v.deviceActions.renaming);
  EXPECT_TRUE(v.deviceActions.deviceDetailOpen);
  devicesBack(devicesViewOf(v), true);
  EXPECT_FALSE(v.deviceActions.deviceDetailOpen);
  EXPECT_TRUE(switched.empty());
  devicesBack(devicesViewOf(v), true);
  EXPECT_EQ(switched, std::vector<std::string>{"history"});
}

TEST(DevicesWorkspace, TheSheetsTaskAndItsPendingRequest) {
  liveState live;
  viewState v;
  v.live = &live;
  // Both channels can pair and the stopped one comes first, so picking the first that can pair, or
  // the one asked for, would give the wrong answer.
  v.syncChannels = {syncChannel{.id = "stopped", .state = "disabled", .pairing = true},
                    syncChannel{.id = "builtin.nettrell", .state = "running", .pairing = true}};
  api::PendingPeer known;
  known.revision = 3;
  live.snapshot.partsForTesting().pending["old"] = known;
  live.snapshot.partsForTesting().pairingBackend = "gone";
  // Opening the sheet does three things at once: it sets the task, moves the pairing backend from
  // one that is not listed to a running channel, and notes the revision of every request already
  // pending.
  openPairingSheet(devicesViewOf(v), "", "stopped");
  EXPECT_EQ(v.deviceTask, "invite");
  EXPECT_EQ(live.snapshot.parts().pairingBackend, "builtin.nettrell") << "a stopped channel is not taken";
  EXPECT_EQ(live.taskKnownPending["old"], 3);

  pendingDevice old{.id = "old", .revision = 3};
  pendingDevice other{.id = "other", .revision = 1, .paths = {pendingPath{.instanceID = "git"}}};
  v.pending = {old, other};
  EXPECT_EQ(matchingInlinePending(devicesViewOf(v)), nullptr)
      << "known at the same revision; the other on another channel";
  // The revision is now above the 3 noted at opening, so a request that was known counts as new
  // again. It names no path, and that does not keep it from matching.
  v.pending[0].revision = 4;
  ASSERT_NE(matchingInlinePending(devicesViewOf(v)), nullptr);
  EXPECT_EQ(matchingInlinePending(devicesViewOf(v))->id, "old");
  // Back at the noted revision the first request drops out, which leaves the second as the only
  // possible match.
  v.pending[0].revision = 3;
  v.pending[1].byCode = true;
  ASSERT_NE(matchingInlinePending(devicesViewOf(v)), nullptr);
  EXPECT_EQ(matchingInlinePending(devicesViewOf(v))->id, "other") << "a request by code matches whatever its channel";
  // Matching belongs to the invitation: under another task the same request by code is no longer
  // offered.
  v.deviceTask = "connect";
  EXPECT_EQ(matchingInlinePending(devicesViewOf(v)), nullptr);

  // An unknown id still leads to the pending queue rather than to an empty detail, and the open
  // pairing task is ended on the way.
  openPendingDevice(v, "nope");
  EXPECT_EQ(v.page, "devices");
  EXPECT_EQ(v.deviceList, "pending:queue");
  EXPECT_TRUE(v.deviceTask.empty());
  openPendingDevice(v, "other");
  EXPECT_EQ(v.deviceList, "pending:other");
  EXPECT_TRUE(v.deviceActions.deviceDetailOpen);
}

TEST(PairingSheet, TheCodeAndTheTicketAreCopiedWithThePasswordManagersMark) {
  liveState live;
  live.invitation.ticketArrived("kivo-ticket:0123456789abcdef");
  viewState v;
  v.language = "zh-CN";
  v.live = &live;
  syncChannel lan;
  lan.id = "builtin.lan";
  lan.state = "running";
  lan.pairing = true;
  v.syncChannels = {lan};
  v.deviceTask = "invite";
  v.inviteCode = "123-456";
  // The host's plain copy cannot carry the mark, so a secret never takes it.
  std::vector<std::string> plain;
  // Succeeds and records, so a secret sent this way by mistake would show up in the list checked
  // at the end instead of failing quietly.
  v.copyText = [&](const std::string& t) -> Status {
    plain.push_back(t);
    return Ok();
  };
  desktopkit::testutil::Harness h(false, 700, 900);
  auto frame = [&] {
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) { pairingSheetBody(devicesViewOf(v), ui, false, nullptr); });
  };
  // The element's position comes from the frame built last, so a frame must exist before the first
  // click. The frame built after the click lets the new state be laid out for the next one.
  auto click = [&](std::string_view key) {
    const ui::Element& e = h.Get(key);
    h.win().Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
    frame();
  };
  frame();
  click("copy-code");
  EXPECT_EQ(v.clipboardWrite, std::optional<std::string>("123-456"));
  EXPECT_TRUE(v.clipboardWriteSecret);
  EXPECT_EQ(v.deviceActions.deviceNote, "已复制配对码");

  // Clears what the first copy left behind; otherwise the mark checked after the ticket's copy
  // could still be the code's.
  v.clipboardWrite.reset();
  v.clipboardWriteSecret = false;
  v.inviteMode = "ticket";
  frame();
  click("copy-ticket");
  // The whole ticket must reach the clipboard, however much of it the sheet has room to show.
  EXPECT_EQ(v.clipboardWrite, std::optional<std::string>(live.invitation.ticket()));
  EXPECT_TRUE(v.clipboardWriteSecret);
  EXPECT_EQ(v.deviceActions.deviceNote, "已复制完整票据");
  EXPECT_TRUE(plain.empty());
}

TEST(FingerprintPanel, TabsChipsAndCopy) {
  liveState live;
  viewState v;
  v.language = "zh-CN";
  v.live = &live;
  revorir::ToastStore toasts;
  v.toasts = &toasts;
  // Eight groups of four digits in mixed case, so a copy that had been normalised would differ
  // from this text.
  const std::string fp = "0123 4567 89ab cdef 0123 4567 89AB CDEF";
  desktopkit::testutil::Harness h(false, 700, 600);
  auto panel = [&](const desktopkit::Kit&, ui::Ui& ui) {
    fingerprintVisualPanel(devicesViewOf(v), ui, false, nullptr, "wait", fp, 1);
  };
  auto frame = [&] { h.Frame(panel); };
  auto click = [&](std::initializer_list<std::string_view> path) {
    const ui::Element& e = h.At(path);
    h.win().Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
    frame();
  };
  // The panel's outer key joins the caller's prefix and the fingerprint, so each fingerprint has a
  // subtree of its own.
  const std::string key = "wait:" + fp;
  frame();
  EXPECT_NE(h.At({key.c_str(), "cat-stage", "cat-img"}).image, nullptr);
  click({key.c_str(), "fingerprint-modes", "2"});
  const ui::Element* count = h.ui().Find("count");
  ASSERT_NE(count, nullptr);
  // The last key is the group's index among all eight, and the one before it names the row: "4",
  // "6" is the seventh group. The first group is clicked twice below, which ticks it and takes the
  // tick away again.
  click({key.c_str(), "hex-grid", "4", "6"});
  click({key.c_str(), "hex-grid", "0", "0"});
  click({key.c_str(), "hex-grid", "0", "0"});
  EXPECT_TRUE(h.At({key.c_str(), "hex-grid", "4", "6"}).selected);
  // A ticked group's check is painted, kept from assistive technology.
  EXPECT_EQ(h.At({key.c_str(), "hex-grid", "4", "6", "check-wrap"}).role, "presentation");
  EXPECT_TRUE(h.Shows({"hex-grid", "4", "6", "check-wrap"}, panel));
  EXPECT_FALSE(h.At({key.c_str(), "hex-grid", "0", "0"}).selected);
  EXPECT_EQ(h.At({key.c_str(), "hex-grid", "0", "1"}).label, "4567") << "groups upper-cased from the normalised text";
  // The ticks are a bit mask with one bit per group. 0xFF has its eight lowest bits set, hence 8
  // of 8.
  EXPECT_EQ(fingerprintCheckedText(devicesViewOf(v), 0xFF), "已核对 8/8 组");

  // Copy: the text as the host holds it; a failing copy says so.
  std::vector<std::string> copied;
  bool fail = false;
  v.copyText = [&](const std::string& t) -> Status {
    if (fail) return Fail(Error::New("no clipboard owner"));
    copied.push_back(t);
    return Ok();
  };
  click({key.c_str(), "hex-tools", "copy-fp"});
  // The copied text keeps the spaces and the mixed case of the original, although the grid shows
  // its groups in normalised form.
  ASSERT_EQ(copied, std::vector<std::string>{fp});
  ASSERT_EQ(toasts.items().size(), 1u);
  EXPECT_EQ(toasts.items()[0].title, "已复制设备指纹");
  EXPECT_EQ(toasts.items()[0].id, kFingerprintCopiedToast);
  fail = true;
  // Called directly, so the failure is tested apart from the button. Its message joins the earlier
  // one as a second toast instead of replacing it.
  copyFingerprint(devicesViewOf(v), fp);
  ASSERT_EQ(toasts.items().size(), 2u);
  EXPECT_EQ(toasts.items()[1].title, "复制失败");

  // The QR mode builds its picture once, and goes back to the cat.
  click({key.c_str(), "fingerprint-modes", "1"});
  const ui::Element& qr = h.At({key.c_str(), "qr-frame", "qr"});
  EXPECT_NE(qr.image, nullptr);
  click({key.c_str(), "acts", "back-cat"});
  frame();
  EXPECT_NE(h.ui().Find("cat-stage"), nullptr);

  // Not a fingerprint: only its text.
  h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
    fingerprintVisualPanel(devicesViewOf(v), ui, false, nullptr, "wait", "xyz", 1);
  });
  // Without the mode switch there is no way to a picture or a grid made from text that is not a
  // fingerprint.
  EXPECT_EQ(h.ui().Find("fingerprint-modes"), nullptr);
}

// The body in a pane of the split view's size.
void inPane(ui::Ui& ui, const desktopkit::Builder& body) {
  // The fixed height gives the scroll box inside a limit to overflow, which the scrolling test
  // relies on. Open and Close must stay paired around the body, or what follows would land inside
  // the pane.
  ui.Open(ui::Kind::Box, ui::Style{.width = 800, .height = 500});
  body();
  ui.Close();
}

TEST(DevicesWorkspace, TheFrameItHandsTheSplitView) {
  liveState live;
  viewState v;
  v.language = "zh-CN";
  v.live = &live;
  desktopkit::testutil::Harness h(false, 900, 600);
  // Declared outside the frame so that the props can be checked after it. The body is only a
  // builder: nothing of the detail is drawn until it is called, which must happen within the same
  // frame.
  devicesWorkspaceView w;
  h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
    w = devicesWorkspace(v, ui, false, nullptr, 900, 1);
    inPane(ui, w.body);
  });
  EXPECT_EQ(w.props.Title, "设备管理");
  EXPECT_EQ(w.props.Subtitle, "仅本地模式");
  EXPECT_EQ(w.props.BackLabel, "设备");
  // The split view gets the address of the flag and not a copy, so it and the back action work on
  // the same state.
  EXPECT_EQ(w.props.DetailOpen, &v.deviceActions.deviceDetailOpen);
  const ui::Element& scroll = h.Get("device-detail-scroll");
  EXPECT_EQ(scroll.role, "region");
  // No devices at all: the invitation opens the sheet.
  const ui::Element* invite = h.ui().Find("invite-device");
  ASSERT_NE(invite, nullptr);
  h.win().Click(invite->rect.x + invite->rect.w / 2, invite->rect.y + invite->rect.h / 2);
  h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
    w = devicesWorkspace(v, ui, false, nullptr, 900, 1);
    inPane(ui, w.body);
  });
  EXPECT_EQ(v.deviceTask, "invite");
  // Narrow with the detail closed: the roster, and an open rename ends.
  v.deviceActions.renaming = true;
  h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
    // 759 is narrow where 900 was not, so roster and detail no longer share the window and only
    // one of them is built.
    w = devicesWorkspace(v, ui, false, nullptr, 759, 1);
    inPane(ui, w.body);
  });
  EXPECT_FALSE(v.deviceActions.renaming);
  EXPECT_EQ(h.ui().Find("device-detail-scroll"), nullptr);

  // Global sync off: the banner above the detail, and the toolbar's two
  // controls.
  live.history.loaded = true;
  live.configState = json{{"config", {{"sync", {{"enabled", false}}}}}};
  h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
    w = devicesWorkspace(v, ui, false, nullptr, 900, 1);
    inPane(ui, w.body);
    // The toolbar is a builder of its own and not part of the body, so its two controls exist only
    // if it is called here.
    w.props.Toolbar();
  });
  EXPECT_NE(h.ui().Find("global-sync-off"), nullptr);
  EXPECT_NE(h.ui().Find("refresh-devices"), nullptr);
  EXPECT_NE(h.ui().Find("add-device"), nullptr);
}

// The detail keeps one scroll box for every selection: each device's
// offset comes back when it is selected again, a device not seen before
// starts at the top, and a switch between two devices alike but for their
// names repaints their differences, not the whole detail.
TEST(DevicesWorkspace, EachDeviceKeepsItsDetailScroll) {
  liveState live;
  live.history.loaded = true;
  viewState v;
  v.language = "zh-CN";
  v.live = &live;
  device local;
  local.id = "local";
  auto tall = [](std::string id, std::string name) {
    device d;
    d.id = std::move(id);
    d.name = d.reportedName = std::move(name);
    for (int i = 0; i < 6; ++i) {
      // The six paths are the same for every device built this way, so two such devices differ
      // only in id and name, which is what the repaint check below depends on.
      deviceBinding b = path("connected", "direct");
      b.id = fmt::format("b{}", i);
      b.instanceID = b.implementationID = fmt::format("channel.{}", i);
      d.bindings.push_back(b);
    }
    return d;
  };
  v.devices = {local, tall("a", "Alpha"), tall("b", "Bravo"), tall("c", "Charlie")};
  desktopkit::testutil::Harness h(false, 900, 600);
  auto frame = [&] {
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
      devicesWorkspaceView w = devicesWorkspace(v, ui, false, nullptr, 900, 1);
      inPane(ui, w.body);
    });
  };
  auto offset = [&] { return h.Get("device-detail-scroll").scroll_y; };
  auto wheel = [&](float dy) {
    const ui::Element& box = h.Get("device-detail-scroll");
    // The pointer is put over the middle of the box so that the wheel reaches it, and the frame
    // that follows picks up the new offset.
    h.win().Wheel(box.rect.x + box.rect.w / 2, box.rect.y + box.rect.h / 2, dy);
    frame();
  };
  v.deviceList = "a";
  frame();
  frame();
  const ui::Element& box = h.Get("device-detail-scroll");
  // More than 300 of spare height means that the largest scroll below, 240, is reached in full and
  // not cut off at the end of the content.
  ASSERT_GT(box.content_height, box.rect.h + 300) << "the detail is too short to scroll";
  // Kept as a number, so the comparison after the switch does not depend on an element of an
  // earlier frame.
  const float boxArea = box.rect.w * box.rect.h;

  // At the same offset, the paths alike in both: the switch repaints less
  // than half of the box, and leaves no stale pixels.
  v.deviceList = "b";
  frame();
  EXPECT_EQ(offset(), 0);
  EXPECT_NE(h.ui().Find("trusted-detail"), nullptr);
  EXPECT_LT(h.win().last_damage_pixels(), boxArea / 2);
  // A small repaint proves little on its own, since it could leave the first device's text behind.
  // Comparing with a full repaint covers that side.
  EXPECT_EQ(h.win().PixelsDifferingFromFullRepaint(), 0);

  v.deviceList = "a";
  frame();
  wheel(240);
  EXPECT_EQ(offset(), 240);
  v.deviceList = "b";
  frame();
  EXPECT_EQ(offset(), 0) << "b was never scrolled";
  EXPECT_EQ(h.win().PixelsDifferingFromFullRepaint(), 0);
  wheel(90);
  EXPECT_EQ(offset(), 90);
  v.deviceList = "c";
  frame();
  EXPECT_EQ(offset(), 0);
  // The first device comes up again at the end, after the other two, to show that its offset
  // survives several switches and is not just the previous one put back.
  for (auto [key, want] : {std::pair{"a", 240.f}, std::pair{"b", 90.f}, std::pair{"c", 0.f}, std::pair{"a", 240.f}}) {
    SCOPED_TRACE(key);
    v.deviceList = key;
    frame();
    EXPECT_EQ(offset(), want);
    EXPECT_EQ(h.win().PixelsDifferingFromFullRepaint(), 0);
  }
}

// An external channel: the removal's text follows whether leaving asks the
// remote group, the auto-apply switch is disabled while the channel is off
// yet shows its stored value; the overview of sync channels puts two cards
// a row from 580 px, with a filler beside an odd last card.
TEST(DevicesChannels, RemovalTextAutoApplyAndOverviewColumns) {
  liveState live;
  live.history.loaded = true;
  viewState v;
  v.language = "zh-CN";
  v.live = &live;
  // Both store auto-apply as on and differ in being enabled and in asking the remote group on
  // leaving, so each expected difference comes from one of those two.
  v.channels = {externalChannel{.id = "grp", .name = "Team", .backendID = "ext.chat", .enabled = true,
                                .autoApply = true, .remoteRevocation = true, .revision = 3},
                externalChannel{.id = "local-only", .name = "Notes", .backendID = "ext.notes", .enabled = false,
                                .autoApply = true, .remoteRevocation = false, .revision = 1}};
  struct Case {
    std::string id;
    bool autoDisabled;
    const char* removal;
  } cases[] = {
      {"grp", false, "将停用并尝试退出远端群组，退出成功后清除本机记录；若退出失败将保留并标示异常。"},
      {"local-only", true, "此操作仅从本机移除该外部渠道记录，不影响第三方远端群组状态。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    desktopkit::testutil::Harness h(false, 800, 700);
    auto frame = [&] {
      h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
        externalChannelDetail(devicesViewOf(v), ui, false, nullptr, c.id);
      });
    };
    frame();
    const ui::Element& autoSw = h.At({"auto-apply", "sw"});
    EXPECT_EQ(autoSw.disabled, c.autoDisabled);
    EXPECT_TRUE(autoSw.checked) << "the stored value shows even while the switch is disabled";
    // The main switch stays usable while the channel is off; otherwise it could not be turned on
    // again.
    EXPECT_FALSE(h.At({"enabled", "sw"}).disabled);
    const ui::Element& remove = h.Get("remove-channel");
    h.win().Click(remove.rect.x + remove.rect.w / 2, remove.rect.y + remove.rect.h / 2);
    frame();
    EXPECT_EQ(v.confirmDesc, c.removal);
    EXPECT_EQ(v.confirmID, "channel:" + c.id);
    // The view state outlives the loop's pass while the harness does not, so the confirmation is
    // cleared by hand before the next channel writes its own.
    v.confirm.clear();
    v.confirmDesc.clear();
    v.confirmID.clear();
  }
  {
    desktopkit::testutil::Harness h(false, 800, 700);
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
      externalChannelDetail(devicesViewOf(v), ui, false, nullptr, "gone");
    });
    EXPECT_EQ(h.ui().Find("channel-detail"), nullptr) << "an id the list does not hold draws nothing";
  }

  v.syncChannels = {syncChannel{.id = "builtin.nettrell", .implementationID = "builtin.nettrell", .state = "running"},
                    syncChannel{.id = "builtin.relay", .implementationID = "builtin.relay", .state = "stopped"},
                    syncChannel{.id = "ext.chat", .implementationID = "ext.chat", .state = "stopped"}};
  struct Columns {
    float width;
    std::vector<std::vector<std::string>> rows;  // card keys a row
    bool filler;
  } layouts[] = {
      {579, {{"card-builtin.nettrell"}, {"card-builtin.relay"}, {"card-ext.chat"}}, false},
      {580, {{"card-builtin.nettrell", "card-builtin.relay"}, {"card-ext.chat"}}, true},
  };
  for (const Columns& c : layouts) {
    SCOPED_TRACE(c.width);
    desktopkit::testutil::Harness h(false, 900, 900);
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
      ui::Style pane;
      pane.width = c.width;
      ui.Open(ui::Kind::Box, pane);
      // The width goes in as an argument as well as to the box around it; the two are kept equal
      // so that the chosen columns fit the room they get.
      syncChannelOverview(devicesViewOf(v), ui, false, nullptr, false, c.width);
      ui.Close();
    });
    const ui::Element& grid = h.At({"channel-overview", "grid"});
    ASSERT_EQ(grid.children.size(), c.rows.size());
    for (size_t r = 0; r < c.rows.size(); ++r) {
      // Children are indices into the flat list of elements, not elements themselves.
      const ui::Element& row = h.ui().elements()[grid.children[r]];
      EXPECT_EQ(row.key, "row-" + std::to_string(r));
      std::vector<std::string> cards;
      bool filler = false;
      for (int i : row.children) {
        const std::string& k = h.ui().elements()[i].key;
        if (k == "filler") filler = true;
        else cards.push_back(k);
      }
      EXPECT_EQ(cards, c.rows[r]);
      // The filler belongs to the last row only; a full row must not have one.
      EXPECT_EQ(filler, c.filler && r + 1 == c.rows.size());
    }
  }
}

// The channel overview counts the running channels while showing every
// one; each card lists what it carries: the devices with an authorised
// path on it (once each), or for a channel of external channels their
// names; a channel with every type off says so. Embedded in this device's
// page the cards have no foot; with no channel at all the header stays
// above the empty state.
TEST(DevicesChannels, TheOverviewListsWhatEachChannelCarries) {
  liveState live;
  live.history.loaded = true;
  viewState v;
  v.language = "zh-CN";
  v.live = &live;
  v.syncChannels = {
      syncChannel{.id = "builtin.nettrell", .implementationID = "builtin.nettrell", .state = "running"},
      syncChannel{.id = "chat", .implementationID = "ext.chat", .state = "stopped", .externalChannels = true},
      syncChannel{.id = "quiet", .implementationID = "ext.quiet", .state = "stopped", .noText = true,
                  .noImages = true, .noFiles = true}};
  auto bound = [](std::string id, std::string state) {
    deviceBinding b;
    b.id = std::move(id);
    b.instanceID = "builtin.nettrell";
    b.state = std::move(state);
    return b;
  };
  device phone;
  phone.id = "phone";
  phone.name = "Phone";
  phone.bindings = {bound("b1", "authorized"), bound("b2", "authorized")};
  device tablet;
  tablet.id = "tablet";
  tablet.name = "Tablet";
  tablet.bindings = {bound("b3", "pending")};
  v.devices = {phone, tablet};
  // An external channel is tied to a card by the card's id, "chat", and not by its implementation,
  // "ext.chat". The second one names a backend that is not in the list, so it must not turn up on
  // the card.
  v.channels = {externalChannel{.id = "e1", .name = "Team", .backendID = "chat"},
                externalChannel{.id = "e2", .name = "Elsewhere", .backendID = "other"}};

  desktopkit::testutil::Harness h(false, 900, 900);
  auto frame = [&](bool embedded) {
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
      syncChannelOverview(devicesViewOf(v), ui, false, nullptr, embedded, 760);
    });
  };
  // Searches an element and everything below it for an exact text. It is a std::function because
  // the lambda calls itself and needs a name to do so.
  std::function<bool(const ui::Element&, const std::string&)> holds = [&](const ui::Element& e, const std::string& t) {
    if (e.text == t) return true;
    return std::ranges::any_of(e.children, [&](int c) { return holds(h.ui().elements()[c], t); });
  };
  frame(false);
  EXPECT_TRUE(holds(h.Get("channel-overview"), "1 个渠道运行中")) << "one of three runs";
  EXPECT_EQ(h.At({"card-builtin.nettrell", "links"}).text, "关联设备：Phone") << "once, and no pending path";
  EXPECT_EQ(h.At({"card-chat", "links"}).text, "外部渠道：Team");
  EXPECT_EQ(h.At({"card-quiet", "links"}).text, "关联设备：无");
  // The line joins the implementation's id with the types the channel carries; with text, images
  // and files all off, the word for "none" stands in their place.
  EXPECT_EQ(h.At({"card-quiet", "meta"}).text, "ext.quiet · 无");
  const ui::Element& settings = h.At({"card-chat", "plugin-settings"});
  h.win().Click(settings.rect.x + settings.rect.w / 2, settings.rect.y + settings.rect.h / 2);
  frame(false);
  // The card's button leaves for the plugins page and passes on the channel's id, again "chat" and
  // not the implementation.
  EXPECT_EQ(v.page, "plugins");
  EXPECT_EQ(v.pluginSettings.id, "chat");

  frame(true);
  EXPECT_EQ(h.ui().Find("foot"), nullptr) << "embedded cards have no foot";
  EXPECT_NE(h.ui().Find("card-quiet"), nullptr);

  v.syncChannels.clear();
  frame(false);
  EXPECT_NE(h.ui().Find("go-plugins"), nullptr) << "the header stays";
  EXPECT_TRUE(holds(h.Get("empty"), "当前没有运行中的同步渠道（仅本地历史模式）"));
  EXPECT_EQ(h.ui().Find("grid"), nullptr);
}

// Below 480 of toolbar width the refresh control turns into an icon-only
// button that keeps its text as label and tooltip; the "checking" state
// disables it in both forms.
TEST(DevicesWorkspace, RefreshControlNarrowsToAnIcon) {
  struct Case {
    float width;
    bool checking;
    bool iconOnly;
    const char* label;
  };
  // 520 and 470 lie on either side of the limit of 480. The two checking rows use one width from
  // each side, so the disabled state is tested with and without the text.
  for (const Case c :
       {Case{900, false, false, "刷新状态"}, Case{520, false, false, "刷新状态"}, Case{470, false, true, "刷新状态"},
        Case{470, true, true, "检测中…"}, Case{900, true, false, "检测中…"}}) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " checking " << c.checking);
    liveState live;
    viewState v;
    v.language = "zh-CN";
    v.live = &live;
    v.deviceActions.refreshingDevices = c.checking;
    desktopkit::testutil::Harness h(false, c.width, 600);
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
      devicesWorkspaceView w = devicesWorkspace(v, ui, false, nullptr, c.width, 1);
      ui::Style bar;
      bar.axis = ui::Axis::Row;
      // The toolbar is built alone here, without the header that would normally hold it, so it
      // needs a row to lay its controls out in.
      ui.Open(ui::Kind::Box, bar);
      w.props.Toolbar();
      ui.Close();
    });
    const ui::Element& b = h.Get("refresh-devices");
    EXPECT_EQ(b.disabled, c.checking);
    if (c.iconOnly) {
      // The icon-only form has a fixed width, so it is compared exactly. The other form is as wide
      // as its text, hence only a lower bound, and it has no tooltip because the text is already
      // visible.
      EXPECT_EQ(b.rect.w, 28);
      EXPECT_EQ(b.label, c.label);
      EXPECT_EQ(b.tooltip, c.label);
    } else {
      EXPECT_GT(b.rect.w, 40);
      EXPECT_TRUE(b.tooltip.empty());
    }
  }
}

}  // namespace
}  // namespace kivo::desktopui
