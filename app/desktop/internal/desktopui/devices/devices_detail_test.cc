#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/devices/device_colors.h"
#include "app/desktop/internal/desktopui/devices/device_detail.h"
#include "app/desktop/internal/desktopui/devices/device_pairing_sheet.h"
#include "app/desktop/internal/desktopui/devices/device_pending.h"
#include "app/desktop/internal/desktopui/devices/device_surfaces.h"
#include "app/desktop/internal/desktopui/devices/devices.h"
#include "app/desktop/internal/desktopui/devices/devices_sidebar.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/revorir/toast.h"
#include "internal/identity/cat_features.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

deviceBinding authorized(std::string id, std::string instance, bool on, int64_t rev) {
  deviceBinding b;
  b.id = std::move(id);
  b.instanceID = std::move(instance);
  b.state = "authorized";
  b.syncEnabled = on;
  b.revision = rev;
  b.policy = {"", "", ""};  // read as both ways
  return b;
}

// A window with the mirror's fake service, the lists of a paired phone
// and this device, and a headless surface to click on.
struct DevicesDetail : ::testing::Test {
  DevicesDetail() : w(false), h(false, 1000, 900) {
    w.live.start(runtime::Context::BackgroundWithClock(w.clock), &w.client, w.clock);
    w.view.toasts = &toasts;
    w.view.language = "zh-CN";
    device local;
    local.id = "local";
    local.name = "本机";
    local.deviceID = "dev-self";
    device phone;
    phone.id = "phone-1";
    phone.name = "Phone";
    phone.reportedName = "Pixel";
    phone.revision = 4;
    phone.bindings = {authorized("b1", "builtin.nettrell", true, 7)};
    w.view.devices = {local, phone};
    w.view.syncChannels = {syncChannel{
        .id = "builtin.nettrell", .implementationID = "builtin.nettrell", .state = "running", .pairing = true}};
  }
  void Frame(const std::function<void(ui::Ui&)>& body) {
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) { body(ui); });
  }
  void Detail() {
    Frame([&](ui::Ui& ui) { deviceDetail(devicesViewOf(w.view), ui, false, nullptr, 760); });
  }
  void Click(std::initializer_list<std::string_view> path) {
    const ui::Element& e = h.At(path);
    h.win().Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
  }
  bool Until(const std::function<bool()>& pred) {
    return base::testing::WaitUntil(
        [&] {
          while (auto c = w.live.core->results.TryPop()) (*c)();
          return pred();
        },
        10s);
  }
  void Finish() {
    ASSERT_TRUE(Until([&] { return !w.live.busy; }));
  }
  // The service takes every binding PATCH for b1: it answers with the
  // switch and the policy as sent, one revision on.
  void AnswerBindingPatches() {
    w.service->Script("PATCH /v1/bindings/", [](const json& body) {
      json b{{"id", "b1"},
             {"sync_enabled", body.value("enabled", true)},
             {"state", "authorized"},
             {"revision", body.value("revision", 0) + 1}};
      if (body.contains("policy")) b["policy"] = body["policy"];
      return std::pair{200, b};
    });
  }
  // Whether `e` or an element inside it shows `text`.
  bool Holds(const ui::Element& e, const std::string& text) {
    if (e.text == text) return true;
    const auto& all = h.ui().elements();
    return std::ranges::any_of(e.children, [&](int c) { return Holds(all[c], text); });
  }
  bool HasText(const std::string& text) {
    return std::ranges::any_of(h.ui().elements(), [&](const ui::Element& e) { return e.text == text; });
  }

  testing::Window w;
  desktopkit::testutil::Harness h;
  revorir::ToastStore toasts;
};

TEST_F(DevicesDetail, RenameInlineWithAnEmptyNameRestoresTheReportedName) {
  w.service->Script("PATCH /v1/peers/", [](const json& body) {
    return std::pair{200, json{{"id", "phone-1"},
                               {"name", ""},
                               {"user_name", body.value("name", "")},
                               {"reported_name", "Pixel"},
                               {"revision", body.value("revision", 0) + 1}}};
  });
  w.view.deviceList = "phone-1";
  Detail();
  Click({"trusted-detail", "hero", "rename"});
  Detail();
  ASSERT_TRUE(w.view.deviceActions.renaming);
  EXPECT_EQ(w.view.devicesUI.renameValue, "Phone") << "pre-filled with the shown name";
  Detail();
  EXPECT_TRUE(HasText("只修改本机显示的名称；留空则恢复使用对方自报名（Pixel）。"));
  // Escape in the (focused) field closes the box without asking the service.
  Detail();
  h.win().Key("Escape");
  Detail();
  EXPECT_FALSE(w.view.deviceActions.renaming);
  EXPECT_FALSE(w.live.busy);
  Click({"trusted-detail", "hero", "rename"});
  Detail();
  Detail();
  w.view.devicesUI.renameValue = "   ";
  Detail();
  Click({"rename-peer", "acts", "save"});
  Detail();
  EXPECT_FALSE(w.view.deviceActions.renaming);
  Finish();
  auto bodies = w.service->Bodies("PATCH /v1/peers/phone-1");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("name", "?"), "") << "blanks are trimmed to the empty name";
  EXPECT_EQ(bodies[0].value("revision", 0), 4);
  EXPECT_EQ(w.view.devices[1].reportedName, "Pixel");
}

// The three heroes share one rename control: each opens the inline rename
// pre-filled with the name it shows, and carries the same accessible label.
// Opening and cancelling ask for the frame that shows it: an idle window
// under a display draws nothing until asked.
TEST_F(DevicesDetail, EveryHeroRenameControlOpensItsRename) {
  w.view.channels = {externalChannel{.id = "ch-1", .name = "Team board", .backendID = "plugin.board", .enabled = true}};
  struct Case {
    const char* selection;
    const char* detail;
    const char* shown;
    const char* box;
  };
  for (const Case c : {Case{"phone-1", "trusted-detail", "Phone", "rename-peer"},
                       Case{"local", "local-detail", "本机", "rename-local"},
                       Case{"channel:ch-1", "channel-detail", "Team board", "rename-channel"}}) {
    SCOPED_TRACE(c.selection);
    w.view.deviceList = c.selection;
    w.view.deviceActions.renaming = false;
    w.view.devicesUI.renameValue.clear();
    Detail();
    const ui::Element& control = h.At({c.detail, "hero", "rename"});
    EXPECT_EQ(control.label, "重命名");
    EXPECT_EQ(control.tooltip, "重命名");
    EXPECT_EQ(control.rect.w, 26);
    Detail();
    EXPECT_FALSE(h.ui().NextFrameAt()) << "an idle detail asks for no frame";
    Click({c.detail, "hero", "rename"});
    Detail();
    EXPECT_TRUE(w.view.deviceActions.renaming);
    EXPECT_EQ(w.view.devicesUI.renameValue, c.shown);
    // The press set the state after the frame was built: an idle window
    // draws the field only if that frame asks for the next one.
    EXPECT_TRUE(h.ui().NextFrameAt()) << "the frame that shows the field is asked for";
    Detail();
    Click({c.box, "acts", "cancel"});
    Detail();
    EXPECT_FALSE(w.view.deviceActions.renaming);
    EXPECT_TRUE(h.ui().NextFrameAt()) << "the frame that hides the field is asked for";
  }
}

// This device's name is saved as the whole configuration with the new
// name in it, trimmed, into the file the service named (its comments
// kept); a name of blanks cannot be saved and sends nothing.
TEST(DevicesLocalDetail, TheNameIsSavedAsTheWholeConfiguration) {
  testing::MutationWindow m;
  ASSERT_TRUE(m.win.FramesUntil([&] { return m.live().configState.contains("path"); }));
  device local;
  local.id = "local";
  local.name = "desk";
  local.deviceID = "dev-self";
  m.view().devices = {local};
  m.view().deviceList = "local";
  desktopkit::testutil::Harness h(false, 1000, 900);
  auto frame = [&] {
    h.Frame(
        [&](const desktopkit::Kit&, ui::Ui& ui) { deviceDetail(devicesViewOf(m.view()), ui, false, nullptr, 760); });
  };
  auto click = [&](std::initializer_list<std::string_view> path) {
    const ui::Element& e = h.At(path);
    h.win().Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
    frame();
  };
  frame();
  click({"local-detail", "hero", "rename"});
  frame();
  ASSERT_TRUE(m.view().deviceActions.renaming);
  EXPECT_EQ(m.view().devicesUI.renameValue, "desk");
  m.view().devicesUI.renameValue = "   ";
  frame();
  EXPECT_TRUE(h.At({"rename-local", "acts", "save"}).disabled);
  click({"rename-local", "acts", "save"});
  EXPECT_TRUE(m.view().deviceActions.renaming) << "a name of blanks is not taken";
  EXPECT_FALSE(m.live().busy);
  m.view().devicesUI.renameValue = "  Studio  ";
  frame();
  click({"rename-local", "acts", "save"});
  EXPECT_FALSE(m.view().deviceActions.renaming);
  ASSERT_TRUE(m.Done());
  const auto puts = m.fake().Bodies("PUT /v1/config");
  ASSERT_EQ(puts.size(), 1u) << m.live().message;
  const std::string toml = puts[0].value("toml", "");
  EXPECT_NE(toml.find("device_name = \"Studio\"  # shown to peers"), std::string::npos) << toml;
  EXPECT_NE(toml.find("language = \"en\""), std::string::npos) << "the rest of the configuration goes with it";
  EXPECT_EQ(fsutil::testing::ReadFile(m.path), toml);

  // The form opened again shows the name the hero shows; saving it as it
  // stands still saves the configuration.
  click({"local-detail", "hero", "rename"});
  frame();
  ASSERT_TRUE(m.view().deviceActions.renaming);
  const std::string shown = m.view().devicesUI.renameValue;
  EXPECT_FALSE(shown.empty());
  click({"rename-local", "acts", "save"});
  EXPECT_FALSE(m.view().deviceActions.renaming);
  ASSERT_TRUE(m.Done());
  const auto again = m.fake().Bodies("PUT /v1/config");
  ASSERT_EQ(again.size(), 2u) << "an unchanged name is saved too";
  EXPECT_NE(again[1].value("toml", "").find("device_name = \"" + shown + "\""), std::string::npos)
      << again[1].value("toml", "");
}

// Global sync off: the banner's "开启同步" saves the configuration with sync
// on and the rest of the file as it was (its comment and the relay key the
// service never sends back). The banner and the status line follow at
// once, and a refused save puts both back.
TEST(DevicesWorkspace, TheBannersSwitchTurnsGlobalSyncBackOn) {
  constexpr std::string_view kPaused =
      "device_name = \"desk\"\n"
      "\n"
      "[sync]\n"
      "# paused while travelling\n"
      "enabled = false\n"
      "\n"
      "[sync.relay]\n"
      "url = \"https://relay.example\"\n"
      "access_key = \"secret-key\"\n";
  testing::MutationWindow m(kPaused);
  ASSERT_TRUE(m.win.FramesUntil([&] { return m.live().history.loaded && m.live().configState.contains("path"); }));
  m.view().language = "zh-CN";
  desktopkit::testutil::Harness h(false, 900, 400);
  auto frame = [&] {
    h.Frame(
        [&](const desktopkit::Kit&, ui::Ui& ui) { deviceSyncWarning(devicesViewOf(m.view()), ui, false, nullptr); });
  };
  auto clickEnable = [&] {
    const ui::Element& e = h.At({"global-sync-off", "enable-sync"});
    h.win().Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
    frame();  // takes the click
    frame();
  };
  frame();
  ASSERT_NE(h.ui().Find("global-sync-off"), nullptr);
  EXPECT_EQ(devicesStatusLine(devicesViewOf(m.view())), "全局同步已关闭");

  m.fake().Refuse("PUT /v1/config", 500, "internal");
  clickEnable();
  EXPECT_EQ(h.ui().Find("global-sync-off"), nullptr) << "on at once";
  ASSERT_TRUE(m.Done());
  frame();
  EXPECT_NE(h.ui().Find("global-sync-off"), nullptr) << "off again after the refusal";
  EXPECT_EQ(devicesStatusLine(devicesViewOf(m.view())), "全局同步已关闭");
  EXPECT_NE(m.Toast("live-message"), nullptr);
  EXPECT_EQ(fsutil::testing::ReadFile(m.path), kPaused);

  m.fake().ClearRefusals();
  clickEnable();
  ASSERT_TRUE(m.Done());
  frame();
  const auto puts = m.fake().Bodies("PUT /v1/config");
  ASSERT_EQ(puts.size(), 2u);
  std::string want(kPaused);
  want.replace(want.find("enabled = false"), 15, "enabled = true");
  EXPECT_EQ(puts[1].value("toml", ""), want);
  EXPECT_EQ(fsutil::testing::ReadFile(m.path), want);
  EXPECT_EQ(h.ui().Find("global-sync-off"), nullptr);
  EXPECT_NE(devicesStatusLine(devicesViewOf(m.view())), "全局同步已关闭");
}

TEST_F(DevicesDetail, APathSwitchTheServiceRefusesRollsBack) {
  w.service->Refuse("PATCH /v1/bindings/", 409, "revision_conflict");
  w.view.deviceList = "phone-1";
  Detail();
  // One path: its card is expanded with the panel, without a chevron.
  EXPECT_NE(h.ui().Find("pol-panel"), nullptr);
  EXPECT_EQ(h.ui().Find("chev"), nullptr);
  EXPECT_EQ(h.ui().Find("toggle-all-paths"), nullptr);
  Click({"path-b1", "acts", "sw"});
  Detail();
  EXPECT_FALSE(w.view.devices[1].bindings[0].syncEnabled) << "shown at once";
  Finish();
  EXPECT_TRUE(w.view.devices[1].bindings[0].syncEnabled) << "put back after the refusal";
  auto bodies = w.service->Bodies("PATCH /v1/bindings/b1");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("revision", 0), 7);
  ASSERT_FALSE(toasts.items().empty());
  EXPECT_EQ(toasts.items().back().id, "live-message");
}

TEST_F(DevicesDetail, ThePolicyPanelSavesTheWholePolicyPerDirection) {
  AnswerBindingPatches();
  w.view.deviceList = "phone-1";
  Detail();
  EXPECT_TRUE(h.At({"row-text", "opt-bidirectional"}).selected) << "an empty direction reads as both ways";
  EXPECT_TRUE(h.At({"presets", "pre-bidirectional"}).selected);
  Click({"row-text", "opt-bidirectional"});
  Detail();
  EXPECT_FALSE(w.live.busy) << "the option already held sends nothing";
  Click({"row-text", "opt-send_only"});
  Detail();
  Finish();
  auto bodies = w.service->Bodies("PATCH /v1/bindings/b1");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["policy"],
            (json{{"text", "send_only"}, {"images", "bidirectional"}, {"files", "bidirectional"}}));
  EXPECT_FALSE(bodies[0].contains("enabled"));
  Detail();
  EXPECT_EQ(h.At({"flow", "in", "v"}).text, "图片 · 文件");
  EXPECT_EQ(h.At({"flow", "out", "v"}).text, "文本 · 图片 · 文件");
  EXPECT_NE(h.ui().Find("custom-badge"), nullptr);

  // A paused path: a preset other than "不同步" switches it back on.
  w.view.devices[1].bindings[0].syncEnabled = false;
  Detail();
  EXPECT_TRUE(h.At({"row-files", "opt-bidirectional"}).disabled);
  Click({"presets", "pre-receive_only"});
  Detail();
  Finish();
  bodies = w.service->Bodies("PATCH /v1/bindings/b1");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1].value("enabled", false), true);
  EXPECT_EQ(bodies[1]["policy"]["files"], "receive_only");
}

// What the panel cannot change it says row by row: a type the channel
// turned off (with the way to the channel's settings), global files off,
// global sync off (every type locked, the panel dimmed, nothing flows).
// Its last line names the channel's file limit and where that is set.
TEST_F(DevicesDetail, ThePanelNamesItsLocksAndTheChannelsFileLimit) {
  struct Case {
    const char* name;
    syncChannel channel;
    json sync;  // the configuration's sync table
    const char* text;  // the row's lock reason; "" when it offers its options
    const char* images;
    const char* files;
    bool dimmed;
    const char* out;
    const char* limit;
    const char* link;
    const char* page;  // where the line's link leads
  };
  const syncChannel lan{.id = "plugin.lan", .state = "running", .pairing = true, .autoFileMaxBytes = 1572864};
  syncChannel noImages = lan;
  noImages.noImages = true;
  syncChannel unlimited = lan;
  unlimited.autoFileMaxBytes = 0;
  const syncChannel overlay{.id = "builtin.nettrell", .state = "running", .pairing = true};
  const Case cases[] = {
      {"the channel sends no images", noImages, json{{"enabled", true}, {"files", true}}, "", "渠道已关闭", "", false,
       "文本 · 文件", "渠道自动文件上限：1.5 MiB", "插件设置", "plugins"},
      {"global files off", unlimited, json{{"enabled", true}, {"files", false}}, "", "", "全局文件已关闭", false,
       "文本 · 图片", "渠道自动文件上限：无额外上限", "插件设置", "plugins"},
      {"global sync off", overlay, json{{"enabled", false}, {"cross_network_file_max_bytes", 0}}, "全局同步已关闭",
       "全局同步已关闭", "全局同步已关闭", true, "无", "跨网文件同步上限 · 禁用（0）", "前往同步", "settings"},
      {"the overlay's own limit", overlay, json{{"enabled", true}, {"cross_network_file_max_bytes", 104857600}}, "", "",
       "", false, "文本 · 图片 · 文件", "跨网文件同步上限 · 100 MiB", "前往同步", "settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.view.page = "devices";
    w.view.settings.clear();
    w.view.pluginSettings.id.clear();
    w.view.deviceList = "phone-1";
    w.view.syncChannels = {c.channel};
    w.view.devices[1].bindings[0].instanceID = c.channel.id;
    w.live.configState = json{{"config", {{"sync", c.sync}}}};
    w.live.history.loaded = true;
    Detail();
    for (const auto& [type, reason] :
         {std::pair{"text", c.text}, std::pair{"images", c.images}, std::pair{"files", c.files}}) {
      const ui::Element& row = h.At({"pol-panel", "row-" + std::string(type)});
      const ui::Element* chip = h.Child(row, "locked");
      if (*reason) {
        ASSERT_NE(chip, nullptr) << type;
        EXPECT_EQ(h.Child(*chip, "r")->text, reason) << type;
        EXPECT_EQ(h.Child(row, "seg"), nullptr) << type << ": no options beside the reason";
        EXPECT_EQ(h.Child(*chip, "adj") != nullptr, std::string_view(reason) == "渠道已关闭") << type;
      } else {
        EXPECT_EQ(chip, nullptr) << type;
        EXPECT_NE(h.Child(row, "seg"), nullptr) << type;
      }
    }
    EXPECT_FLOAT_EQ(h.At({"pol-panel", "body"}).style.opacity, c.dimmed ? 0.62f : 1.0f);
    EXPECT_EQ(h.At({"presets", "pre-bidirectional"}).disabled, c.dimmed) << "presets wait for global sync only";
    EXPECT_EQ(h.At({"flow", "out", "v"}).text, c.out);
    EXPECT_EQ(h.At({"flow", "in", "v"}).text, c.out);
    EXPECT_EQ(h.At({"file-limit", "t"}).text, c.limit);
    EXPECT_EQ(h.At({"file-limit", "channel-policy"}).label, c.link);
    if (std::string_view(c.images) == "渠道已关闭") {
      Click({"row-images", "locked", "adj"});
    } else {
      Click({"file-limit", "channel-policy"});
    }
    Detail();
    EXPECT_EQ(w.view.page, c.page);
    if (std::string_view(c.page) == "plugins") {
      EXPECT_EQ(w.view.pluginSettings.id, c.channel.id) << "the path's own channel";
    } else {
      EXPECT_EQ(w.view.settings, "sync");
    }
  }
  EXPECT_FALSE(w.live.busy) << "nothing of it is a change";
}

// The request card's chip says how the device came: the introducer, the
// pairing code, a pairing ticket, or nothing.
TEST_F(DevicesDetail, ARequestCardSaysWhetherItUsedTheCodeOrATicket) {
  struct Case {
    const char* name;
    bool byCode, byTicket;
    const char* via;
    const char* language;
    const char* want;  // empty: no chip
  };
  const Case cases[] = {
      {"code", true, false, "", "zh-CN", "通过配对码"},
      {"ticket", true, true, "", "zh-CN", "通过配对票据"},
      {"ticket in English", true, true, "", "en", "Via pairing ticket"},
      {"code in English", true, false, "", "en", "Via pairing code"},
      {"introduced", true, true, "laptop", "zh-CN", "laptop"},
      {"directly", false, false, "", "zh-CN", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.view.language = c.language;
    w.view.pending = {pendingDevice{.id = "tab-1", .name = "Tablet", .via = c.via, .byCode = c.byCode,
                                    .fingerprint = "0123 4567", .revision = 2, .byTicket = c.byTicket}};
    w.view.page = "devices";
    w.view.deviceList = "pending:tab-1";
    Detail();
    if (*c.want == 0) {
      EXPECT_EQ(h.ui().Find("via"), nullptr);
    } else {
      EXPECT_EQ(h.At({"pending-detail-tab-1", "via"}).value, c.want);
    }
  }
}

TEST_F(DevicesDetail, RequestsAreApprovedAndRejectedFromTheirCards) {
  w.service->Script("POST /v1/pending/", [](const json&) {
    return std::pair{200, json{{"id", "tab-1"}, {"name", "Tablet"}, {"revision", 1}, {"bindings", json::array()}}};
  });
  for (const char* id : {"tab-1", "tv-2"}) {
    api::PendingPeer p;
    p.id = id;
    p.fingerprint = "0123 4567 89ab cdef 0123 4567 89ab cdef";
    p.revision = 2;
    w.live.snapshot.partsForTesting().pending[id] = p;
    w.view.pending.push_back(
        pendingDevice{.id = id, .name = id, .byCode = true, .fingerprint = p.fingerprint, .revision = 2});
  }
  w.view.page = "devices";
  w.view.deviceList = "pending:queue";
  Detail();
  EXPECT_EQ(h.ui().Find("queue"), nullptr) << "no way back to the queue from the queue";
  EXPECT_EQ(h.At({"pending-detail-tab-1", "via"}).value, "通过配对码");
  Click({"pending-detail-tab-1", "p-acts", "accept"});
  Detail();
  Finish();
  EXPECT_EQ(w.service->Bodies("POST /v1/pending/tab-1/approve").size(), 1u);
  EXPECT_EQ(w.view.deviceList, "tab-1") << "the new device is selected";

  w.view.deviceList = "pending:tv-2";
  Detail();
  EXPECT_NE(h.ui().Find("queue"), nullptr);
  // While a change runs both answers are greyed; the way back to all
  // requests is not.
  for (const bool busy : {true, false}) {
    w.live.busy = busy;
    Detail();
    EXPECT_EQ(h.At({"pending-detail-tv-2", "p-acts", "accept"}).disabled, busy);
    EXPECT_EQ(h.At({"pending-detail-tv-2", "p-acts", "deny"}).disabled, busy);
    EXPECT_FALSE(h.ui().Find("queue")->disabled);
  }
  Click({"pending-detail-tv-2", "p-acts", "deny"});
  Detail();
  Finish();
  int rejects = 0;
  for (const auto& l : w.service->Log()) rejects += l.rfind("POST /v1/pending/tv-2/reject", 0) == 0;
  EXPECT_EQ(rejects, 1);
}

TEST_F(DevicesDetail, TheSheetShowsTheCodeWithItsQRAndJoinsByATypedCode) {
  w.service->Script("POST /v1/join", [](const json&) {
    return std::pair{200, json{{"peer", json{{"id", "joined"}}}, {"awaiting", true}, {"fingerprint", ""}}};
  });
  openPairingSheet(devicesViewOf(w.view), "", "");
  w.view.inviteCode = "123-456";
  w.live.invitation.codeForTesting() = api::Code{"123-456", runtime::ToUnixMs(w.live.now()) + 90'500};
  auto sheet = [&] { Frame([&](ui::Ui& ui) { pairingSheetBody(devicesViewOf(w.view), ui, false, nullptr); }); };
  sheet();
  const ui::Element& boxes = h.Get("code-boxes");
  EXPECT_EQ(boxes.label, "123456");
  EXPECT_NE(h.Get("qr").image, nullptr) << "the code's QR image";
  EXPECT_EQ(w.view.deviceActions.pairingQR.payload, "123-456") << "encoded as received, hyphen kept";
  EXPECT_EQ(h.At({"countdown"}).text, "90 秒内有效，仅可使用一次。");
  // The countdown moves by itself: once the sheet has settled it still
  // asks for its next frame, a second on, which shows a second less.
  for (int i = 0; i < 10; ++i) {
    h.Step(300);
    sheet();
  }
  ASSERT_TRUE(h.ui().NextFrameAt()) << "a frame is asked for while the code counts down";
  EXPECT_GT(*h.ui().NextFrameAt() - h.win().NowMs(), 500);
  EXPECT_LE(*h.ui().NextFrameAt() - h.win().NowMs(), 1000);
  w.clock.Advance(1s);
  sheet();
  EXPECT_EQ(h.At({"countdown"}).text, "89 秒内有效，仅可使用一次。");
  EXPECT_EQ(h.ui().Find("channel-select"), nullptr) << "one channel, no target: no choice";

  setDeviceTask(w.view, "connect");
  sheet();
  w.view.devicesUI.connectInput = "12345";
  sheet();
  EXPECT_TRUE(h.Get("connect-device").disabled) << "not a code yet";
  w.view.devicesUI.connectInput = " 482-913 ";
  sheet();
  EXPECT_FALSE(h.Get("connect-device").disabled);
  Click({"connect-device"});
  sheet();
  Finish();
  auto bodies = w.service->Bodies("POST /v1/join");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("code", ""), "482-913") << "trimmed, sent as typed";
  EXPECT_EQ(w.view.deviceTask, "wait");
}

// The probe button of a device's paths reads "checking" while this device
// or every device is probed, is disabled during any probe, and probes this
// device alone until the service answers.
TEST_F(DevicesDetail, TheProbeButtonFollowsTheProbeOfThisOrEveryDevice) {
  w.view.deviceList = "phone-1";
  struct Case {
    bool running;
    const char* probed;
    const char* text;
    bool disabled;
  };
  for (const Case c : {Case{false, "", "检测连接", false}, Case{true, "", "检测中…", true},
                       Case{true, "phone-1", "检测中…", true}, Case{true, "tv-9", "检测连接", true}}) {
    SCOPED_TRACE(::testing::Message() << "running " << c.running << " probed '" << c.probed << "'");
    w.view.deviceActions.refreshingDevices = c.running;
    w.view.deviceActions.refreshingDeviceID = c.probed;
    Detail();
    const ui::Element& b = h.At({"sync-paths", "probe-device"});
    EXPECT_EQ(b.label, c.text);
    EXPECT_EQ(b.disabled, c.disabled);
  }
  w.view.deviceActions.refreshingDevices = false;
  w.view.deviceActions.refreshingDeviceID.clear();

  w.service->Script("POST /v1/devices/refresh", [](const json&) {
    return std::pair{200, json{{"id", "dev-self"}, {"name", "本机"}, {"peers", json::array()}, {"pending", json::array()}}};
  });
  w.service->Hold("POST /v1/devices/refresh");
  Detail();
  Click({"sync-paths", "probe-device"});
  Detail();
  EXPECT_TRUE(h.ui().NextFrameAt()) << "the frame that shows the probe running is asked for";
  Detail();
  EXPECT_TRUE(w.view.deviceActions.refreshingDevices);
  EXPECT_EQ(w.view.deviceActions.refreshingDeviceID, "phone-1");
  EXPECT_EQ(h.At({"sync-paths", "probe-device"}).label, "检测中…");
  EXPECT_TRUE(h.At({"sync-paths", "probe-device"}).disabled);
  w.service->Open();
  ASSERT_TRUE(Until([&] { return !w.view.deviceActions.refreshingDevices; }));
  EXPECT_TRUE(w.view.deviceActions.refreshingDeviceID.empty());
  auto bodies = w.service->Bodies("POST /v1/devices/refresh");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("device_id", ""), "phone-1") << "this device only";
  Detail();
  EXPECT_EQ(h.At({"sync-paths", "probe-device"}).label, "检测连接");
  EXPECT_FALSE(h.At({"sync-paths", "probe-device"}).disabled);
  EXPECT_TRUE(toasts.items().empty()) << "an answered probe warns of nothing";
}

// A custom policy offers "restore the default" in the path's menu: it saves
// both ways for every type, and turns a paused path on with it; a policy
// already both ways has no such entry.
TEST_F(DevicesDetail, RestoringTheDefaultPolicySavesBothWaysAndTurnsAPausedPathOn) {
  AnswerBindingPatches();
  w.view.deviceList = "phone-1";
  auto openMenu = [&] {
    Detail();
    Click({"path-b1", "acts", "more"});
    Detail();
    Detail();  // the popup's first frame measures it unseen
  };
  openMenu();
  EXPECT_NE(h.ui().Find("policy"), nullptr) << "the menu is open";
  EXPECT_EQ(h.ui().Find("reset-policy"), nullptr) << "both ways already";
  h.win().Key("Escape");
  Detail();

  struct Case {
    bool paused;
    std::optional<bool> enabledSent;
  };
  size_t sent = 0;
  for (const Case c : {Case{true, true}, Case{false, std::nullopt}}) {
    SCOPED_TRACE(::testing::Message() << "paused " << c.paused);
    deviceBinding& b = w.view.devices[1].bindings[0];
    b.policy = {"send_only", "", "receive_only"};
    b.syncEnabled = !c.paused;
    openMenu();
    const ui::Element& reset = h.Get("reset-policy");
    EXPECT_EQ(reset.label, "恢复默认策略");
    EXPECT_FALSE(reset.disabled);
    h.win().Click(reset.rect.x + 20, reset.rect.y + reset.rect.h / 2);
    Detail();
    Finish();
    auto bodies = w.service->Bodies("PATCH /v1/bindings/b1");
    ASSERT_EQ(bodies.size(), ++sent);
    const json& body = bodies.back();
    EXPECT_EQ(body["policy"],
              (json{{"text", "bidirectional"}, {"images", "bidirectional"}, {"files", "bidirectional"}}));
    if (c.enabledSent) {
      EXPECT_EQ(body.value("enabled", false), *c.enabledSent);
    } else {
      EXPECT_FALSE(body.contains("enabled")) << "a running path is left running";
    }
    EXPECT_TRUE(w.view.devices[1].bindings[0].syncEnabled);
    Detail();
    EXPECT_EQ(h.ui().Find("custom-badge"), nullptr) << "the answer's policy is shown";
  }
}

// "Add path" opens the sheet on the first running pairable channel the
// device is not bound to, and says why it cannot when there is none; a
// device with no authorised path offers its first path, or the plug-in
// settings when no channel could carry one.
TEST_F(DevicesDetail, AddPathTakesTheFirstFreeChannelOrSaysWhyNot) {
  const syncChannel nettrell{.id = "builtin.nettrell", .state = "running", .pairing = true};
  const syncChannel stopped{.id = "plugin.stopped", .state = "disabled", .pairing = true};
  const syncChannel noPairing{.id = "plugin.nopair", .state = "running", .pairing = false};
  const syncChannel lan{.id = "builtin.lan", .state = "running", .pairing = true};
  deviceBinding pendingPath = authorized("b2", "builtin.nettrell", false, 3);
  pendingPath.state = "pending";
  struct Case {
    const char* name;
    std::vector<syncChannel> channels;
    std::vector<deviceBinding> bindings;
    bool probe, addPathEnabled;
    const char* emptyAction;  // "" when the device has a path
    const char* opens;        // the pairing channel the click leaves; "" when it opens no sheet
    const char* page;         // the page after the click
  };
  const Case cases[] = {
      {"the only channel bound", {nettrell}, {authorized("b1", "builtin.nettrell", true, 7)}, true, false, "", "", ""},
      {"a second channel free",
       {nettrell, stopped, noPairing, lan},
       {authorized("b1", "builtin.nettrell", true, 7)},
       true,
       true,
       "",
       "builtin.lan",
       ""},
      {"only a pending path", {nettrell}, {pendingPath}, false, false, "add-first-path", "builtin.nettrell", ""},
      {"no running pairable channel", {stopped, noPairing}, {}, false, false, "go-plugins-path", "", "plugins"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.view.page = "devices";
    w.view.deviceList = "phone-1";
    w.view.deviceTask.clear();
    w.view.deviceTaskForID.clear();
    w.live.snapshot.partsForTesting().pairingBackend.clear();
    w.view.syncChannels = c.channels;
    w.view.devices[1].bindings = c.bindings;
    Detail();
    EXPECT_EQ(h.ui().Find("probe-device") != nullptr, c.probe);
    const ui::Element& add = h.At({"sync-paths", "add-path"});
    EXPECT_EQ(add.disabled, !c.addPathEnabled);
    EXPECT_EQ(add.tooltip, c.addPathEnabled ? "" : "所有运行中的可配对同步渠道均已关联");
    for (const char* key : {"add-first-path", "go-plugins-path"}) {
      EXPECT_EQ(h.ui().Find(key) != nullptr, std::string_view(c.emptyAction) == key) << key;
    }
    Click({"sync-paths", *c.emptyAction ? c.emptyAction : "add-path"});
    Detail();
    if (*c.opens) {
      EXPECT_EQ(w.view.deviceTask, "invite");
      EXPECT_EQ(w.view.deviceTaskForID, "phone-1");
      EXPECT_EQ(w.live.snapshot.parts().pairingBackend, c.opens);
    } else {
      EXPECT_TRUE(w.view.deviceTask.empty()) << "no sheet";
    }
    EXPECT_EQ(w.view.page, *c.page ? c.page : "devices");
  }
  EXPECT_FALSE(w.live.busy) << "none of it asks the service";
}

// Ticket mode shows the full ticket the service made for the pairing
// channel with its larger QR code; the mode link goes there and back
// without losing the code or the ticket.
TEST_F(DevicesDetail, TicketModeShowsTheServicesTicketAndKeepsTheCode) {
  w.service->Script("POST /v1/pairing-ticket", [](const json& body) {
    return std::pair{200, json{{"ticket", "kivo-pair:" + body.value("backend_id", "") + "-7f3a"}}};
  });
  w.view.page = "devices";
  openPairingSheet(devicesViewOf(w.view), "", "");
  w.view.inviteCode = "123-456";
  w.live.invitation.codeForTesting() = api::Code{"123-456", runtime::ToUnixMs(w.live.now()) + 90'500};
  w.live.invitation.codeAsked();
  auto sheet = [&] { Frame([&](ui::Ui& ui) { pairingSheetBody(devicesViewOf(w.view), ui, false, nullptr); }); };
  sheet();
  EXPECT_EQ(h.Get("desc").text, "在另一台设备的 Kivo 中扫码或输入下方一次性配对码，随后核对指纹即可完成关联。");
  EXPECT_EQ(h.Get("invite-mode").label, "跨网或命令行配对？改用完整票据 →");
  w.view.deviceActions.deviceNote = "已复制配对码";
  Click({"invite-mode"});
  sheet();
  EXPECT_TRUE(h.ui().NextFrameAt()) << "the frame that shows the ticket box is asked for";
  sheet();
  EXPECT_EQ(w.view.inviteMode, "ticket");
  EXPECT_TRUE(w.view.deviceActions.deviceNote.empty()) << "the note was about the code";
  EXPECT_EQ(h.Get("desc").text, "使用手机端扫描下方二维码，或复制完整票据到另一台设备，随后核对指纹即可完成关联。");
  EXPECT_EQ(h.ui().Find("code-card"), nullptr);
  EXPECT_EQ(h.ui().Find("ticket"), nullptr) << "no ticket yet";
  EXPECT_TRUE(h.Get("copy-ticket").disabled);
  EXPECT_EQ(h.At({"qr-placeholder", "t"}).text, "暂无二维码");

  inviteUpkeep(w.live, invitationWindowOf(w.view));
  Finish();
  inviteUpkeep(w.live, invitationWindowOf(w.view));
  EXPECT_FALSE(w.live.busy) << "a ticket shown is not asked again";
  auto bodies = w.service->Bodies("POST /v1/pairing-ticket");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("backend_id", ""), "builtin.nettrell");
  const std::string ticket = "kivo-pair:builtin.nettrell-7f3a";
  sheet();
  EXPECT_EQ(h.Get("ticket").text, ticket);
  EXPECT_FALSE(h.Get("copy-ticket").disabled);
  const ui::Element& qr = h.At({"ticket-box", "qr"});
  EXPECT_NE(qr.image, nullptr);
  EXPECT_EQ(qr.rect.w, 152);
  EXPECT_EQ(qr.rect.h, 152);
  EXPECT_EQ(w.view.deviceActions.pairingQR.payload, ticket);
  EXPECT_EQ(h.Get("invite-mode").label, "← 返回 6 位配对码");

  Click({"invite-mode"});
  sheet();
  sheet();
  EXPECT_EQ(w.view.inviteMode, "code");
  EXPECT_EQ(h.Get("code-boxes").label, "123456") << "the code is kept";
  EXPECT_EQ(h.At({"code-card", "qr"}).rect.w, 126);
  EXPECT_EQ(w.view.deviceActions.pairingQR.payload, "123-456");
  EXPECT_EQ(w.live.invitation.ticket(), ticket) << "the ticket is kept";
  Click({"invite-mode"});
  sheet();
  sheet();
  EXPECT_EQ(h.Get("ticket").text, ticket) << "shown again without asking";
  EXPECT_EQ(w.service->Bodies("POST /v1/pairing-ticket").size(), 1u);
}

// With no running channel that can pair, the sheet shows only why and the
// way to the plug-in settings, which closes it.
TEST_F(DevicesDetail, TheSheetWithoutAUsableChannelLeadsToThePluginSettings) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "restart pending " << restart);
    w.view.page = "devices";
    w.view.restartPending = restart;
    w.view.syncChannels = {syncChannel{.id = "plugin.stopped", .state = "disabled", .pairing = true},
                           syncChannel{.id = "plugin.nopair", .state = "running", .pairing = false}};
    openPairingSheet(devicesViewOf(w.view), "", "");
    EXPECT_TRUE(w.live.snapshot.parts().pairingBackend.empty());
    Frame([&](ui::Ui& ui) { pairingSheetBody(devicesViewOf(w.view), ui, false, nullptr); });
    EXPECT_EQ(h.At({"no-channel", "title"}).text, "没有正在运行的可配对同步渠道");
    std::string desc = "请先在「设置 → 插件」中启用支持设备配对的同步渠道并重启桌面端。";
    if (restart) desc += " 当前存在待重启生效的插件变更。";
    EXPECT_TRUE(HasText(desc)) << "the description, whole";
    for (const char* key : {"pairing-body", "task-switch", "code-card", "invite-mode"}) {
      EXPECT_EQ(h.ui().Find(key), nullptr) << key;
    }
    inviteUpkeep(w.live, invitationWindowOf(w.view));
    EXPECT_FALSE(w.live.busy) << "no code is asked for without a channel";
    Click({"no-channel", "go-plugins"});
    Frame([&](ui::Ui& ui) { pairingSheetBody(devicesViewOf(w.view), ui, false, nullptr); });
    EXPECT_TRUE(w.view.deviceTask.empty()) << "the sheet is closed";
    EXPECT_EQ(w.view.page, "plugins");
    EXPECT_TRUE(w.view.pluginSettings.id.empty());
  }
  EXPECT_TRUE(w.service->Bodies("POST /v1/code").empty());
}

// "Ignore" on a candidate tells the service and leaves the list to the
// reload that follows: the candidate goes when the service stops listing it.
TEST_F(DevicesDetail, IgnoringACandidateTellsTheServiceAndTheReloadDropsIt) {
  const json listed = json::array(
      {json{{"id", "cand-1"}, {"backend_id", "builtin.nettrell"}, {"name", "Desk PC"}, {"introduced_by", {"Phone"}}}});
  w.service->Answer("/v1/candidates", listed);
  w.service->Script("POST /v1/candidates/", [](const json&) { return std::pair{200, json::object()}; });
  w.Settle();
  ASSERT_EQ(w.view.candidates.size(), 1u);
  EXPECT_EQ(w.view.candidates[0].introducer, "Phone");
  // Until something changes, the list is not read again.
  w.service->Answer("/v1/candidates", json::array());
  w.Settle();
  ASSERT_EQ(w.view.candidates.size(), 1u);

  w.view.page = "devices";
  w.view.deviceList = "candidate:cand-1";
  Detail();
  EXPECT_EQ(h.At({"cand-detail", "c-acts", "ignore"}).label, "忽略");
  for (const bool busy : {true, false}) {
    w.live.busy = busy;
    Detail();
    EXPECT_EQ(h.At({"cand-detail", "c-acts", "ignore"}).disabled, busy) << "greyed while a change runs";
    EXPECT_EQ(h.At({"cand-detail", "c-acts", "join"}).disabled, busy) << "greyed while a change runs";
  }
  Click({"cand-detail", "c-acts", "ignore"});
  Detail();
  EXPECT_TRUE(w.live.busy) << "a mutation like every other change";
  Click({"cand-detail", "c-acts", "join"});
  Finish();
  auto bodies = w.service->Bodies("POST /v1/candidates/cand-1/ignore");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], (json{{"ignored", true}}));
  EXPECT_TRUE(w.service->Bodies("POST /v1/candidates/cand-1/pair").empty()) << "nothing else while it ran";
  w.Settle();
  EXPECT_TRUE(w.view.candidates.empty()) << "the reload after the change drops it";
  Detail();
  EXPECT_EQ(h.ui().Find("cand-detail"), nullptr);
}

// With two pairing channels the sheet offers the choice: picking the other
// one withdraws the shown code at the service and starts over there, where
// the next code is asked for.
TEST_F(DevicesDetail, PickingAnotherChannelWithdrawsTheCodeAndAsksThere) {
  w.service->Script("DELETE /v1/code", [](const json&) { return std::pair{200, json::object()}; });
  w.service->Script("POST /v1/code", [](const json&) {
    return std::pair{200, json{{"code", "654-321"}, {"expires_at_ms", int64_t{4102444800000}}}};
  });
  w.view.syncChannels.push_back(syncChannel{.id = "builtin.lan", .state = "running", .pairing = true});
  w.view.page = "devices";
  openPairingSheet(devicesViewOf(w.view), "", "");
  ASSERT_EQ(w.live.snapshot.parts().pairingBackend, "builtin.nettrell");
  w.view.inviteCode = "123-456";
  w.live.invitation.codeForTesting() = api::Code{"123-456", runtime::ToUnixMs(w.live.now()) + 90'500};
  w.live.invitation.codeAsked();
  auto sheet = [&] { Frame([&](ui::Ui& ui) { pairingSheetBody(devicesViewOf(w.view), ui, false, nullptr); }); };
  sheet();
  sheet();
  const ui::Rect trigger = h.At({"channel-select", "select"}).rect;
  h.win().Click(trigger.x + 10, trigger.y + trigger.h / 2);
  sheet();
  sheet();
  const ui::Element* rows = h.ui().Find("rows");
  ASSERT_NE(rows, nullptr) << "the channel list is open";
  const ui::Element* lan = h.Child(*rows, "builtin.lan");
  ASSERT_NE(lan, nullptr);
  h.win().Click(lan->rect.x + 5, lan->rect.y + lan->rect.h / 2);
  sheet();
  EXPECT_EQ(w.live.snapshot.parts().pairingBackend, "builtin.lan");
  EXPECT_TRUE(w.view.inviteCode.empty()) << "the old channel's code is gone at once";
  EXPECT_FALSE(w.live.invitation.codeAttempted());
  auto withdrawals = [&] {
    const auto log = w.service->Log();
    return std::ranges::count_if(log, [](const std::string& l) { return l.rfind("DELETE /v1/code", 0) == 0; });
  };
  ASSERT_TRUE(Until([&] { return withdrawals() == 1; }));

  inviteUpkeep(w.live, invitationWindowOf(w.view));
  Finish();
  auto bodies = w.service->Bodies("POST /v1/code");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("backend_id", ""), "builtin.lan");
  sheet();
  EXPECT_EQ(h.Get("code-boxes").label, "654321");
  EXPECT_EQ(withdrawals(), 1);
}

// A refused join shows the service's reason in the field until the next
// edit; an accepted one waits with the other side's fingerprint, and
// "back" returns to an empty field with the join kept.
TEST_F(DevicesDetail, ARefusedJoinShowsInTheFieldAndTheWaitGoesBackToConnect) {
  const std::string fp = "0123 4567 89ab cdef 0123 4567 89ab cdef";
  w.service->Refuse("POST /v1/join", 404, "not_found");
  w.view.page = "devices";
  openPairingSheet(devicesViewOf(w.view), "", "");
  setDeviceTask(w.view, "connect");
  auto sheet = [&] { Frame([&](ui::Ui& ui) { pairingSheetBody(devicesViewOf(w.view), ui, false, nullptr); }); };
  sheet();
  w.view.devicesUI.connectInput = "482-913";
  sheet();
  Click({"connect-device"});
  sheet();
  Finish();
  const std::string error = w.view.deviceActions.fieldError;
  ASSERT_FALSE(error.empty()) << "the refusal is the field's";
  EXPECT_EQ(w.view.deviceTask, "connect");
  sheet();
  EXPECT_TRUE(HasText(w.view.tr(error)));
  // The click on "connect" took the focus: the field gets it back.
  Click({"connect-input", "editor"});
  sheet();
  h.win().Key("End");
  h.win().Type("0");
  sheet();
  EXPECT_TRUE(w.view.deviceActions.fieldError.empty()) << "an edit clears it";
  EXPECT_EQ(w.view.devicesUI.connectInput, "482-9130");

  w.service->ClearRefusals();
  w.service->Script("POST /v1/join", [fp](const json&) {
    return std::pair{200, json{{"id", "joined"}, {"awaiting_approval", true}, {"fingerprint", fp}}};
  });
  w.view.devicesUI.connectInput = "482-913";
  sheet();
  Click({"connect-device"});
  sheet();
  Finish();
  ASSERT_EQ(w.view.deviceTask, "wait");
  sheet();
  EXPECT_TRUE(HasText("等待双方批准"));
  EXPECT_NE(h.ui().Find("wait-fp"), nullptr) << "the other side's fingerprint to compare";
  Click({"back"});
  sheet();
  EXPECT_EQ(w.view.deviceTask, "connect");
  EXPECT_TRUE(w.view.devicesUI.connectInput.empty());
  ASSERT_TRUE(w.live.snapshot.parts().join.has_value()) << "the join is kept";
  EXPECT_EQ(w.live.snapshot.parts().join->peer.id, "joined");
}

// Two paths: both cards start folded with their policy summary and a
// click unfolds one; a path whose channel is stopped says so and leads to
// that channel's settings instead of showing its error; the hero pauses
// all paths, and resumes them once all are paused.
TEST_F(DevicesDetail, TwoPathsFoldApartAStoppedOneSaysSoAndAllPauseAndResumeTogether) {
  w.service->Script("PATCH /v1/bindings/", [](const json& body) {
    return std::pair{200, json{{"sync_enabled", body.value("enabled", true)}}};
  });
  deviceBinding lan = authorized("b2", "plugin.lan", true, 3);
  lan.lastError = "dial failed";
  w.view.devices[1].bindings.push_back(lan);
  w.view.syncChannels.push_back(syncChannel{.id = "plugin.lan", .state = "disabled", .pairing = true});
  w.view.page = "devices";
  w.view.deviceList = "phone-1";
  Detail();
  for (const char* path : {"path-b1", "path-b2"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(h.Child(h.Get(path), "chev"), nullptr);
    EXPECT_NE(h.Child(h.Get(path), "pol-sum"), nullptr) << "folded: the summary";
    EXPECT_EQ(h.Child(h.Get(path), "pol-panel"), nullptr);
  }
  Click({"path-b1", "toggle-expand"});
  Detail();
  Detail();
  EXPECT_NE(h.Child(h.Get("path-b1"), "pol-panel"), nullptr) << "unfolded";
  EXPECT_EQ(h.Child(h.Get("path-b1"), "pol-sum"), nullptr);
  EXPECT_EQ(h.Child(h.Get("path-b2"), "pol-panel"), nullptr) << "the other stays folded";

  EXPECT_NE(h.Child(h.Get("path-b2"), "stop-badge"), nullptr);
  EXPECT_EQ(h.Child(h.Get("path-b2"), "err"), nullptr) << "a stopped channel's path hides its error";
  EXPECT_EQ(h.Child(h.Get("path-b1"), "warn-row"), nullptr);
  Click({"path-b2", "warn-row", "jump"});
  Detail();
  EXPECT_EQ(w.view.page, "plugins");
  EXPECT_EQ(w.view.pluginSettings.id, "plugin.lan");
  EXPECT_TRUE(w.view.devicesUI.expandedBindings.count("b2") == 0 || !w.view.devicesUI.expandedBindings["b2"])
      << "the link is not a click on the card";

  w.view.page = "devices";
  Detail();
  EXPECT_EQ(h.At({"hero", "toggle-all-paths"}).label, "暂停全部路径");
  Click({"hero", "toggle-all-paths"});
  Detail();
  Finish();
  auto bodies = [&](const char* id) { return w.service->Bodies(std::string("PATCH /v1/bindings/") + id); };
  ASSERT_EQ(bodies("b1").size(), 1u);
  ASSERT_EQ(bodies("b2").size(), 1u);
  EXPECT_EQ(bodies("b1")[0].value("enabled", true), false);
  EXPECT_EQ(bodies("b2")[0].value("enabled", true), false);
  Detail();
  EXPECT_EQ(h.At({"hero", "toggle-all-paths"}).label, "恢复全部路径");
  Click({"hero", "toggle-all-paths"});
  Detail();
  Finish();
  ASSERT_EQ(bodies("b1").size(), 2u);
  ASSERT_EQ(bodies("b2").size(), 2u);
  EXPECT_EQ(bodies("b1")[1].value("enabled", false), true);
  EXPECT_EQ(bodies("b2")[1].value("enabled", false), true);
  for (const auto& b : w.view.devices[1].bindings) EXPECT_TRUE(b.syncEnabled) << b.id;
}

// A request's page: the pill tells a new device from a known one asking
// for another path (this device's own id never counts as known), and one
// request's page offers the way back to all of them.
TEST_F(DevicesDetail, ARequestsPillTellsNewFromKnownAndOneRequestLeadsBackToAll) {
  for (const char* id : {"phone-1", "tab-1", "local"}) {
    w.view.pending.push_back(pendingDevice{.id = id, .name = id, .revision = 1});
  }
  w.live.history.loaded = true;
  w.view.page = "devices";
  w.view.deviceList = "pending:queue";
  Detail();
  EXPECT_TRUE(Holds(h.Get("pending-detail-phone-1"), "请求新增同步路径")) << "phone-1 is paired already";
  EXPECT_TRUE(Holds(h.Get("pending-detail-tab-1"), "新设备请求加入"));
  EXPECT_TRUE(Holds(h.Get("pending-detail-local"), "新设备请求加入"));
  EXPECT_EQ(h.ui().Find("via"), nullptr) << "neither by code nor via a channel";
  EXPECT_EQ(h.ui().Find("queue"), nullptr);
  w.view.deviceList = "pending:tab-1";
  Detail();
  EXPECT_EQ(h.ui().Find("pending-detail-phone-1"), nullptr) << "only the selected request";
  EXPECT_NE(h.ui().Find("pending-detail-tab-1"), nullptr);
  Click({"queue"});
  Detail();
  EXPECT_EQ(w.view.deviceList, "pending:queue");
}

// This device's page: its pill and encryption chip never change; its ID
// card copies the ID and says so in the window's language; without an ID
// there is no card, the rest stays.
TEST_F(DevicesDetail, TheLocalPageCopiesItsIDAndLeavesTheCardOutWithoutOne) {
  w.view.language = "en";
  w.view.deviceList = "local";
  w.view.devices[0].online = false;
  Detail();
  EXPECT_TRUE(Holds(h.At({"local-detail", "hero", "st"}), "This device"))
      << "the pill names this device whatever its state";
  EXPECT_NE(h.ui().Find("e2ee"), nullptr);
  EXPECT_EQ(h.At({"local-id", "id-box", "id"}).text, "dev-self");
  EXPECT_EQ(h.ui().Find("note"), nullptr);
  Click({"local-id", "copy-id"});
  Detail();
  Detail();
  EXPECT_EQ(w.view.clipboardWrite, std::optional<std::string>("dev-self"));
  EXPECT_FALSE(w.view.clipboardWriteSecret) << "an ID is no secret";
  EXPECT_EQ(h.At({"local-id", "note"}).text, "Local device ID copied");
  // A copy the host could not make says so, and no note claims it.
  w.view.copyText = [](const std::string&) -> Status { return Fail(Error::New("no clipboard owner")); };
  Click({"local-id", "copy-id"});
  Detail();
  Detail();
  EXPECT_EQ(h.ui().Find("note"), nullptr);
  ASSERT_FALSE(toasts.items().empty());
  EXPECT_EQ(toasts.items().back().title, "Copy failed");
  EXPECT_EQ(toasts.items().back().status, "error");
  w.view.copyText = nullptr;

  w.view.devices[0].deviceID.clear();
  Detail();
  EXPECT_EQ(h.ui().Find("local-id"), nullptr);
  EXPECT_NE(h.ui().Find("hero"), nullptr);
  EXPECT_NE(h.ui().Find("channels-overview"), nullptr);
}

// A paired device asking for another path: its approval box stands
// between the rename box and the paths; "reject" drops only the asked-for
// path, "accept" approves the request.
TEST_F(DevicesDetail, APairedDevicesPathRequestIsAnsweredInItsDetail) {
  w.service->Script("DELETE /v1/bindings/", [](const json&) { return std::pair{200, json::object()}; });
  w.service->Script("POST /v1/pending/", [](const json&) {
    return std::pair{200, json{{"id", "phone-1"}, {"name", "Phone"}, {"revision", 5}, {"bindings", json::array()}}};
  });
  w.view.syncChannels.push_back(syncChannel{.id = "plugin.lan", .state = "running", .pairing = true});
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accept" : "reject");
    w.service->ClearLog();
    deviceBinding asked = authorized("b2", "plugin.lan", false, 3);
    asked.state = "pending";
    w.view.devices[1].bindings = {authorized("b1", "builtin.nettrell", true, 7), asked};
    api::PendingPeer p;
    p.id = "phone-1";
    p.fingerprint = "0123 4567 89ab cdef 0123 4567 89ab cdef";
    p.revision = 4;
    w.live.snapshot.partsForTesting().pending["phone-1"] = p;
    w.view.pending = {pendingDevice{.id = "phone-1",
                                    .name = "Phone",
                                    .fingerprint = p.fingerprint,
                                    .revision = 4,
                                    .paths = {pendingPath{.id = "b2", .instanceID = "plugin.lan", .state = "pending",
                                                          .revision = 3}}}};
    w.view.page = "devices";
    w.view.deviceList = "phone-1";
    w.view.deviceActions.renaming = true;
    w.view.devicesUI.renameValue = "Phone";
    Detail();
    const float rename = h.Get("rename-peer").rect.y, box = h.Get("inline-approve").rect.y,
                paths = h.Get("sync-paths").rect.y;
    EXPECT_LT(rename, box);
    EXPECT_LT(box, paths);
    EXPECT_FALSE(h.At({"inline-approve", "approve-path"}).disabled);
    Click({"inline-approve", accept ? "approve-path" : "deny-path"});
    Detail();
    Finish();
    std::vector<std::string> sent;
    for (const auto& l : w.service->Log()) {
      if (l.rfind("DELETE ", 0) == 0 || l.rfind("POST ", 0) == 0) sent.push_back(l);
    }
    if (accept) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].rfind("POST /v1/pending/phone-1/approve", 0), 0u) << sent[0];
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{"DELETE /v1/bindings/b2?revision=3"}) << "only the asked-for path";
    }
  }
}

// While a change runs (and has run long enough to show it), every action
// of a paired device's detail is greyed: the path switches, pausing all
// paths, the probe, adding a path, removing the device and answering a
// path request; a click on one does nothing. Once the change is over they
// are all live again.
TEST_F(DevicesDetail, WhileAChangeRunsEveryActionOfTheDetailIsGreyed) {
  w.view.syncChannels.push_back(syncChannel{.id = "plugin.lan", .state = "running", .pairing = true});
  w.view.syncChannels.push_back(syncChannel{.id = "plugin.more", .state = "running", .pairing = true});
  w.view.syncChannels.push_back(syncChannel{.id = "plugin.spare", .state = "running", .pairing = true});
  deviceBinding asked = authorized("b2", "plugin.lan", false, 3);
  asked.state = "pending";
  w.view.devices[1].bindings = {authorized("b1", "builtin.nettrell", true, 7),
                                authorized("b3", "plugin.more", true, 2), asked};
  api::PendingPeer p;
  p.id = "phone-1";
  p.fingerprint = "0123 4567 89ab cdef 0123 4567 89ab cdef";
  p.revision = 4;
  w.live.snapshot.partsForTesting().pending["phone-1"] = p;
  w.view.pending = {pendingDevice{
      .id = "phone-1",
      .name = "Phone",
      .fingerprint = p.fingerprint,
      .revision = 4,
      .paths = {pendingPath{.id = "b2", .instanceID = "plugin.lan", .state = "pending", .revision = 3}}}};
  w.view.page = "devices";
  w.view.deviceList = "phone-1";
  const char* const actions[] = {"toggle-all-paths", "remove-device", "deny-path", "approve-path", "probe-device"};
  auto check = [&](bool greyed) {
    Detail();
    for (const char* key : actions) {
      const ui::Element* e = h.ui().Find(key);
      ASSERT_NE(e, nullptr) << key;
      EXPECT_EQ(e->disabled, greyed) << key;
    }
    int switches = 0;
    for (const ui::Element& e : h.ui().elements()) {
      if (e.key != "sw") continue;
      ++switches;
      EXPECT_EQ(e.disabled, greyed) << "a path switch";
    }
    EXPECT_EQ(switches, 2) << "the two authorized paths";
    // "add-path" is a link that is greyed by its look and its state.
    const ui::Element* add = h.ui().Find("add-path");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->disabled, greyed) << "add-path";
  };
  check(false);
  w.live.busy = true;  // a mutation running since before its mark
  check(true);
  for (const char* key : {"remove-device", "add-path", "toggle-all-paths"}) {
    const ui::Element* e = h.ui().Find(key);
    ASSERT_NE(e, nullptr) << key;
    h.win().Click(e->rect.x + e->rect.w / 2, e->rect.y + e->rect.h / 2);
    Detail();
    EXPECT_TRUE(w.view.confirm.empty()) << key;
    EXPECT_TRUE(w.view.deviceTask.empty()) << key;
  }
  for (const auto& l : w.service->Log()) {
    EXPECT_EQ(l.rfind("GET ", 0), 0u) << "no change is asked for while one runs: " << l;
  }
  w.live.busy = false;
  check(false);
}

// Opened to add a path to a paired device, the sheet names that device in
// its banner and its description, and offers the channel even when only
// one can pair.
TEST_F(DevicesDetail, TheSheetForAnotherPathNamesItsDevice) {
  w.view.page = "devices";
  openPairingSheet(devicesViewOf(w.view), "phone-1", "builtin.nettrell");
  auto sheet = [&] { Frame([&](ui::Ui& ui) { pairingSheetBody(devicesViewOf(w.view), ui, false, nullptr); }); };
  sheet();
  EXPECT_TRUE(Holds(h.Get("target"), "为「Phone」添加同步路径"));
  EXPECT_EQ(h.Get("desc").text, "在「Phone」上扫码或输入下方配对码或票据，核对指纹后将为其新增此同步路径。");
  EXPECT_NE(h.ui().Find("channel-select"), nullptr) << "a target shows the choice";
  w.view.inviteMode = "ticket";
  sheet();
  EXPECT_EQ(h.Get("desc").text, "在「Phone」上扫码或输入下方配对码或票据，核对指纹后将为其新增此同步路径。")
      << "the target's text in either mode";
}

// Before any device is listed the selection is left as it is and the
// detail invites a first device, which opens the sheet.
TEST_F(DevicesDetail, WithNoDeviceListedTheDetailInvitesOne) {
  w.view.devices.clear();
  w.view.page = "devices";
  w.view.deviceList = "gone";
  ensureDeviceSelection(devicesViewOf(w.view));
  EXPECT_EQ(w.view.deviceList, "gone") << "nothing to fall back to";
  Detail();
  EXPECT_TRUE(Holds(h.Get("no-devices"), "还没有关联设备"));
  Click({"no-devices", "invite-device"});
  Detail();
  EXPECT_EQ(w.view.deviceTask, "invite");
  EXPECT_EQ(w.live.snapshot.parts().pairingBackend, "builtin.nettrell");
}

TEST(DevicesSurfaces, NumbersTextsAndFixedColours) {
  const std::pair<double, std::string> g[] = {
      {1.5, "1.5"}, {100, "100"}, {1e6, "1e+06"}, {1.0 / 1048576, "9.5367431640625e-07"}, {0.0001, "0.0001"},
  };
  for (const auto& [x, want] : g) EXPECT_EQ(shortestG(x), want) << x;
  viewState v;
  v.language = "en";
  EXPECT_EQ(pathRemovalText(devicesViewOf(v), "Phone", "Nettrell"),
            "Removes only the Nettrell sync path for \"Phone\". Device trust and other paths remain, and you can "
            "pair it again later.");
  v.language = "ja";
  EXPECT_LT(pathRemovalText(devicesViewOf(v), "Phone", "Nettrell").find("Phone"),
            pathRemovalText(devicesViewOf(v), "Phone", "Nettrell").find("Nettrell"));
  EXPECT_EQ(codeSecondsLeft(10'999, 1'000), 9);
  EXPECT_EQ(codeSecondsLeft(0, 1'000), 0);

  // The approve button's green, probed on the painted surface.
  desktopkit::testutil::Harness h(false, 300, 120);
  h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
    ui.Key("ok");
    deviceApproveButton(ui, false, nullptr, "接受", false);
    ui.Key("chip");
    deviceSpecChip(ui, false, nullptr, "", "", "x", true);
  });
  const ui::Element& ok = h.Get("ok");
  const ui::Color px = h.win().Pixel(ok.rect.x + 3, ok.rect.y + ok.rect.h / 2);
  EXPECT_EQ(px.r, kApproveGreenLight.r);
  EXPECT_EQ(px.g, kApproveGreenLight.g);
  EXPECT_EQ(px.b, kApproveGreenLight.b);
  EXPECT_EQ(h.Get("chip").style.border_width, 0) << "a muted chip is dashed, never solid";
  EXPECT_NE(h.Get("chip").draw_over, nullptr);
}

// Avatars: this device is always a cat; another device or a request with a
// fingerprint that reads as a cat is that cat, else an icon tile of its
// kind, raised from 48 px on; a request's tile is the accent one.
TEST(DevicesSurfaces, AvatarsAreCatsOrTilesRaisedFrom48) {
  liveState live;
  viewState v;
  v.language = "zh-CN";
  v.live = &live;
  const std::string valid = "0123 4567 89ab cdef 0123 4567 89ab cdef";
  device local;
  local.id = "local";
  device phone;
  phone.id = "p";
  phone.icon = "phone";
  phone.fingerprint = "not a fingerprint";
  device catPeer = phone;
  catPeer.fingerprint = valid;
  pendingDevice asking{.id = "r", .fingerprint = "xyz", .icon = "tablet"};
  pendingDevice catAsking{.id = "r2", .fingerprint = valid};
  ASSERT_TRUE(identity::CatFeaturesFromFingerprint(valid).has_value()) << "the fixture's fingerprint reads as a cat";
  desktopkit::testutil::Harness h(false, 400, 300);
  const desktopkit::Kit kit{false, nullptr};
  struct Case {
    const char* name;
    std::function<void(ui::Ui&)> draw;
    bool tile;
    ui::Color fill, border;
  };
  const Case cases[] = {
      {"this device",
       [&](ui::Ui& ui) { renderDeviceAvatar(devicesViewOf(v), ui, false, nullptr, 40, local, ui::Color{}); }, false},
      {"a peer's cat",
       [&](ui::Ui& ui) { renderDeviceAvatar(devicesViewOf(v), ui, false, nullptr, 40, catPeer, ui::Color{}); }, false},
      {"a request's cat", [&](ui::Ui& ui) { renderPendingAvatar(devicesViewOf(v), ui, false, nullptr, 40, catAsking); },
       false},
      {"a peer's tile at 48",
       [&](ui::Ui& ui) { renderDeviceAvatar(devicesViewOf(v), ui, false, nullptr, 48, phone, ui::Color{}); }, true,
       deviceInsetBg(false, nullptr, true), deviceCardBorder(false, nullptr)},
      {"a peer's tile at 47.9",
       [&](ui::Ui& ui) { renderDeviceAvatar(devicesViewOf(v), ui, false, nullptr, 47.9f, phone, ui::Color{}); }, true,
       deviceInsetBg(false, nullptr, false), deviceCardBorder(false, nullptr)},
      {"a request's tile", [&](ui::Ui& ui) { renderPendingAvatar(devicesViewOf(v), ui, false, nullptr, 48, asking); },
       true, deviceAccentSurface(false, nullptr).fill, kit.Color("accent-400")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) { c.draw(ui); });
    EXPECT_EQ(h.ui().Find("cat-img") != nullptr, !c.tile) << "a cat";
    if (!c.tile) continue;
    const ui::Element* tile = h.ui().Find("tile");
    ASSERT_NE(tile, nullptr);
    EXPECT_NE(h.Child(*tile, "icon"), nullptr);
    EXPECT_EQ(tile->style.background, c.fill);
    EXPECT_EQ(tile->style.border_color, c.border);
  }
  EXPECT_NE(deviceInsetBg(false, nullptr, true), deviceInsetBg(false, nullptr, false)) << "the table tells them apart";
}

// The devices sidebar of `v` drawn by `h` in a 260 x 600 pane, as the
// split view gives it.
void sidebarInPane(desktopkit::testutil::Harness& h, viewState& v) {
  h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
    ui.Open(ui::Kind::Box, ui::Style{.width = 260, .height = 600});
    devicesSidebar(devicesViewOf(v), ui, false, nullptr, false, true);
    ui.Close();
  });
}

TEST(DevicesSidebar, RowsByKeyAndTheirSelection) {
  liveState live;
  viewState v;
  v.language = "zh-CN";
  v.live = &live;
  v.compact = true;
  device local;
  local.id = "local";
  device peer;
  peer.id = "p1";
  peer.name = "Laptop";
  v.devices = {local, peer};
  v.syncChannels = {syncChannel{.id = "builtin.nettrell", .state = "running"},
                    syncChannel{.id = "git", .state = "running"}};
  desktopkit::testutil::Harness h(false, 320, 700);
  auto frame = [&] { sidebarInPane(h, v); };
  frame();
  EXPECT_EQ(h.ui().Find("candidates"), nullptr) << "no suggestions: no section";
  EXPECT_EQ(h.At({"external-channels", "heading", "n"}).text, "0");
  EXPECT_EQ(h.At({"channels:overview", "channels", "more"}).text, "+1");
  EXPECT_EQ(h.At({"p1", "subtitle"}).text, "未知系统 · 无路径");
  // The status dot and the pending row's icon are painted, not only laid out.
  const ui::Element& dot = h.At({"p1", "status-dot"});
  const ui::Element& p1 = h.Get("p1");
  EXPECT_NE(h.win().Pixel(dot.rect.x + 3.5f, dot.rect.y + 3.5f), h.win().Pixel(p1.rect.x + 2, dot.rect.y + 3.5f));
  const ui::Element& shield = h.At({"pending:queue", "icon"});
  bool inked = false;
  for (float dx = 0; dx < shield.rect.w && !inked; dx += 1) {
    inked = h.win().Pixel(shield.rect.x + dx, shield.rect.y + shield.rect.h / 2) !=
            h.win().Pixel(shield.rect.x - 4, shield.rect.y + shield.rect.h / 2);
  }
  EXPECT_TRUE(inked) << "the shield icon";
  const ui::Element& row = h.Get("p1");
  h.win().Move(row.rect.x + row.rect.w / 2, row.rect.y + row.rect.h / 2);
  frame();
  EXPECT_EQ(h.Get("p1").style.background, h.kit().Color("background-secondary-hover")) << "the hovered row";
  h.win().Click(row.rect.x + row.rect.w / 2, row.rect.y + row.rect.h / 2);
  frame();
  EXPECT_EQ(v.deviceList, "p1");
  EXPECT_TRUE(v.deviceActions.deviceDetailOpen);
  EXPECT_TRUE(v.sidebarHidden) << "a compact window's overlay closes";
  v.candidates = {deviceCandidate{.id = "c", .name = "TV", .introducer = "Laptop"}};
  frame();
  EXPECT_EQ(h.At({"candidate:c", "subtitle"}).text, "由 Laptop 介绍");
}

// The channel card at the roster's foot counts the running channels: the
// first one's name and "+N" for the rest, or with none running, the count
// 0 in words and no status dot.
TEST(DevicesSidebar, TheChannelCardNamesTheFirstRunningChannelOrSaysNoneRun) {
  struct Case {
    std::vector<syncChannel> channels;
    const char* count;
    const char* name;  // "" when none runs
    const char* more;  // "" without a second one
  };
  const syncChannel nettrell{.id = "builtin.nettrell", .implementationID = "builtin.nettrell", .state = "running"};
  const syncChannel git{.id = "git", .state = "running"};
  const syncChannel off{.id = "lan", .state = "disabled"};
  for (const Case& c : {Case{{off}, "· 0", "", ""}, Case{{off, nettrell}, "· 1", "Nettrell 同步", ""},
                        Case{{nettrell, off, git}, "· 2", "Nettrell 同步", "+1"}}) {
    SCOPED_TRACE(c.count);
    liveState live;
    viewState v;
    v.language = "zh-CN";
    v.live = &live;
    v.syncChannels = c.channels;
    desktopkit::testutil::Harness h(false, 320, 700);
    h.Frame(
        [&](const desktopkit::Kit&, ui::Ui& ui) { devicesSidebar(devicesViewOf(v), ui, false, nullptr, false, true); });
    const ui::Element& card = h.Get("channels:overview");
    EXPECT_EQ(h.At({"channels:overview", "top", "n"}).text, c.count);
    if (*c.name) {
      EXPECT_EQ(h.At({"channels:overview", "channels", "name"}).text, c.name);
      EXPECT_NE(h.Child(card, "status-dot"), nullptr);
      const ui::Element* more = h.Child(card, "more");
      EXPECT_EQ(more ? more->text : std::string(), c.more);
      EXPECT_EQ(h.Child(card, "none"), nullptr);
    } else {
      EXPECT_EQ(h.At({"channels:overview", "none"}).text, "0 个渠道运行中");
      EXPECT_EQ(h.Child(card, "status-dot"), nullptr) << "no dot when none runs";
      EXPECT_EQ(h.Child(card, "channels"), nullptr);
    }
  }
}

// Hundreds of paired devices: the roster builds the rows in its view, not
// the others, yet every row keeps its place in the content, the wheel
// reaches the last one (whole, at its place, and it selects its device),
// and a focused row stays built while it scrolls away, so Tab walks on.
TEST(DevicesSidebar, RowsOutOfViewAreLeftOutAndScrollingReachesTheLast) {
  liveState live;
  viewState v;
  v.language = "en";
  v.live = &live;
  v.devices = {device{.id = "local"}};
  constexpr int kPeers = 300;
  for (int i = 0; i < kPeers; ++i) {
    device d;
    d.id = fmt::format("peer-{:03}", i);
    d.name = fmt::format("Laptop {}", i);
    v.devices.push_back(d);
  }
  desktopkit::testutil::Harness h(false, 320, 700);
  auto frame = [&] { sidebarInPane(h, v); };
  auto built = [&] {
    std::vector<const ui::Element*> rows;
    for (const ui::Element& e : h.ui().elements()) {
      if ((e.key == "local" || e.key.starts_with("peer-")) && e.role == "button") rows.push_back(&e);
    }
    return rows;
  };
  frame();
  frame();
  const ui::Element& roster = h.Get("roster");
  const ui::Rect view = roster.rect;
  // A row's top in the roster's content.
  auto contentY = [&](const ui::Element& e) { return e.rect.y - view.y + h.Get("roster").scroll_y; };
  const float top0 = contentY(h.Get("local"));
  const float pitch = contentY(h.Get("peer-000")) - top0;
  ASSERT_GT(pitch, 40);
  const size_t atTop = built().size();
  EXPECT_GE(static_cast<float>(atTop), view.h / pitch) << "the view is filled";
  EXPECT_LT(atTop, 40u) << "rows far below the view are not built";
  EXPECT_EQ(h.ui().Find("peer-299"), nullptr);

  // Focus a row near the top and Tab to the next.
  const ui::Element& second = h.Get("peer-001");
  h.win().Click(second.rect.x + second.rect.w / 2, second.rect.y + second.rect.h / 2);
  frame();
  EXPECT_EQ(v.deviceList, "peer-001");
  h.win().Key("Tab");
  frame();
  ASSERT_NE(h.ui().Find("peer-002"), nullptr);
  EXPECT_EQ(h.ui().focused(), h.Get("peer-002").id);

  // Down to the end by the wheel.
  bool reached = false;
  for (int i = 0; i < 200 && !reached; ++i) {
    h.win().Wheel(view.x + view.w / 2, view.y + view.h / 2, 300);
    frame();
    if (const ui::Element* last = h.ui().Find("peer-299")) {
      reached = last->rect.y >= view.y && last->rect.y + last->rect.h <= view.y + view.h;
    }
  }
  ASSERT_TRUE(reached) << "the wheel reaches the last row";
  for (const ui::Element* e : built()) {
    const int index = e->key == "local" ? 0 : std::stoi(e->key.substr(5)) + 1;
    EXPECT_NEAR(contentY(*e), top0 + index * pitch, 0.5f) << e->key << " is where it would be with every row built";
  }
  EXPECT_LT(built().size(), atTop + 8) << "the rows passed by are let go";
  EXPECT_NE(h.ui().Find("peer-002"), nullptr) << "the focused row stays built while out of view";
  EXPECT_EQ(h.ui().focused(), h.Get("peer-002").id);
  h.win().Key("Tab");
  frame();
  EXPECT_EQ(h.ui().focused(), h.Get("peer-003").id) << "Tab walks on from a row out of view";

  const ui::Element& last = h.Get("peer-299");
  h.win().Click(last.rect.x + last.rect.w / 2, last.rect.y + last.rect.h / 2);
  frame();
  EXPECT_EQ(v.deviceList, "peer-299");

  // And back up to the first.
  for (int i = 0; i < 200 && h.Get("roster").scroll_y > 0; ++i) {
    h.win().Wheel(view.x + view.w / 2, view.y + view.h / 2, -300);
    frame();
  }
  ASSERT_NE(h.ui().Find("local"), nullptr);
  EXPECT_NEAR(contentY(h.Get("local")), top0, 0.5f);
}


// The danger and approve buttons take their hover fill only while enabled:
// probed on the painted surface with the pointer away and then over each.
TEST(DevicesSurfaces, HoverFillsOnlyWhileTheButtonIsEnabled) {
  const toneColors err = statusPillColors(false, nullptr, desktopkit::StatusError);
  const ui::Color lighter = oklabMix(kApproveGreenLight, ui::Color::Rgba(255, 255, 255), 0.08);
  struct Case {
    const char* name;
    bool approve, disabled;
    std::optional<ui::Color> hovered;  // the fill under the pointer; none: as when away
  };
  const Case cases[] = {
      {"danger", false, false, err.fill},
      {"danger, disabled", false, true, std::nullopt},
      {"approve", true, false, lighter},
      {"approve, disabled", true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktopkit::testutil::Harness h(false, 300, 120);
    auto frame = [&] {
      h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
        ui.Key("b");
        if (c.approve) {
          deviceApproveButton(ui, false, nullptr, "接受", c.disabled);
        } else {
          deviceOutlineDangerButton(ui, false, nullptr, "拒绝", "", c.disabled);
        }
      });
    };
    frame();
    const ui::Rect r = h.Get("b").rect;
    // Inside the rounded corners, left of the label.
    auto probe = [&] { return h.win().Pixel(r.x + 4, r.y + r.h / 2); };
    const ui::Color away = probe();
    const ui::Color awayFill = h.Get("b").style.background;
    h.win().Move(r.x + r.w / 2, r.y + r.h / 2);
    frame();
    frame();
    if (!c.hovered) {
      EXPECT_EQ(h.Get("b").style.background, awayFill);
      EXPECT_EQ(probe(), away) << "no hover shade while disabled";
      if (c.approve) {
        EXPECT_EQ(awayFill, kApproveGreenLight) << "a disabled approve button stays green";
      }
      continue;
    }
    EXPECT_EQ(h.Get("b").style.background, *c.hovered);
    EXPECT_NE(probe(), away);
    if (c.hovered->a == 255) {
      EXPECT_EQ(probe(), *c.hovered);
    }
  }
}

// Section cards and the code boxes cast a faint shadow in the light scheme
// only: seen in the pixels just under the card's bottom edge.
TEST(DevicesSurfaces, CardsCastTheirShadowInTheLightSchemeOnly) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    desktopkit::testutil::Harness h(dark, 300, 200);
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
      ui.Key("card");
      deviceSectionCard(ui, dark, nullptr);
      ui.Open(ui::Kind::Box, ui::Style{.width = 120, .height = 40});
      ui.Close();
      ui.Close();
      pairCodeBoxes(ui, dark, nullptr, "123-456");
    });
    const ui::Element& card = h.Get("card");
    ASSERT_EQ(card.style.shadows.size(), dark ? 0u : 1u);
    if (!dark) {
      const ui::Shadow& s = card.style.shadows[0];
      EXPECT_EQ((std::tuple{s.x, s.y, s.blur, s.spread, s.inset}), (std::tuple{0.f, 1.f, 2.f, 0.f, false}));
      EXPECT_EQ(s.color, ui::Color::Rgba(15, 23, 42, 10));
    }
    const ui::Rect r = card.rect;
    const ui::Color under = h.win().Pixel(r.x + r.w / 2, r.bottom() + 0.5f);
    const ui::Color clear = h.win().Pixel(r.right() + 30, r.bottom() + 0.5f);
    EXPECT_EQ(under != clear, !dark) << "the pixel row under the card";
    const ui::Element& boxes = h.Get("code-boxes");
    int boxesWithShadow = 0, boxesSeen = 0;
    for (int c : boxes.children) {
      const ui::Element& b = h.ui().elements()[c];
      if (b.rect.w != 29) continue;  // the hyphen between the halves
      ++boxesSeen;
      if (b.style.shadows.empty()) continue;
      ++boxesWithShadow;
      EXPECT_EQ(b.style.shadows[0].color, ui::Color::Rgba(0, 0, 0, 13));
      EXPECT_EQ(b.style.shadows[0].y, 1);
      EXPECT_EQ(b.style.shadows[0].blur, 2);
    }
    EXPECT_EQ(boxesSeen, 6);
    EXPECT_EQ(boxesWithShadow, dark ? 0 : 6);
  }
}

// `body` in a pane of the given size, as the split view gives it.
void inPaneOf(ui::Ui& ui, float width, float height, const std::function<void()>& body) {
  ui.Open(ui::Kind::Box, ui::Style{.width = width, .height = height});
  body();
  ui.Close();
}

// The narrow roster offers the announcement card only while the window's
// sidebar is hidden; the split view's own sidebar always does.
TEST(DevicesSidebar, TheRosterShowsTheAnnouncementOnlyWhileTheSidebarIsHidden) {
  liveState live;
  viewState v;
  v.language = "zh-CN";
  v.live = &live;
  v.devices = {device{.id = "local"}};
  v.announcement.remote = {announcement{.ID = "a1", .Severity = "warning", .Title = "Maintenance", .Content = "soon"}};
  desktopkit::testutil::Harness h(false, 700, 700);
  auto frame = [&](bool splitSidebar) {
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
      devicesWorkspaceView w = devicesWorkspace(v, ui, false, nullptr, 700, 1);
      inPaneOf(ui, 600, 600, splitSidebar ? w.props.Sidebar : w.body);
    });
  };
  struct Case {
    const char* name;
    bool split, sidebarHidden, slot;
  };
  const Case cases[] = {
      {"roster, sidebar shown", false, false, false},
      {"roster, sidebar hidden", false, true, true},
      {"split view's sidebar, shown", true, false, true},
      {"split view's sidebar, hidden", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v.sidebarHidden = c.sidebarHidden;
    frame(c.split);
    frame(c.split);
    ASSERT_NE(h.ui().Find(c.split ? "devices-side" : "devices-roster"), nullptr);
    const ui::Element* slot = h.ui().Find("announcement-slot");
    ASSERT_EQ(slot != nullptr, c.slot);
    if (!slot) continue;
    EXPECT_EQ(slot->style.margin.top, 8) << "a card is shown";
    EXPECT_EQ(slot->style.margin.bottom, 4);
    const ui::Element* card = h.Child(*slot, "card");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->role, "region");
    EXPECT_EQ(card->label, "Maintenance");
  }
}

// The hero's connection chip follows the specs row's own chips and speaks
// for the first connected and enabled path, else for the first path
// checked; a path not yet authorised never speaks.
TEST_F(DevicesDetail, TheHeroNamesTheConnectionOfTheRightPath) {
  auto path = [](std::string id, std::string connection, bool on, std::string route, int64_t ms,
                 std::string checked) {
    deviceBinding b = authorized(std::move(id), "builtin.nettrell", on, 1);
    b.connection = std::move(connection);
    b.connectionPath = std::move(route);
    b.latencyMs = ms;
    b.lastChecked = std::move(checked);
    return b;
  };
  deviceBinding asked = path("b0", "connected", true, "derp", 3, "");
  asked.state = "pending";
  struct Case {
    const char* name;
    std::vector<deviceBinding> bindings;
    std::string conn;  // empty: no chip
  };
  const Case cases[] = {
      {"the connected and enabled path, though a paused one comes first",
       {path("b1", "connected", false, "derp", 5, "刚刚"), path("b2", "connected", true, "direct", 12, "")},
       "直连 · 12 ms"},
      {"none connected and enabled: the first path checked",
       {path("b1", "connecting", true, "", 0, ""), path("b2", "disconnected", true, "", 0, "5 分钟前"),
        path("b3", "disconnected", true, "", 0, "刚刚")},
       "检测于 5 分钟前"},
      {"a connected path with nothing to say gives way to a checked one",
       {path("b1", "connected", true, "", 0, ""), path("b2", "disconnected", false, "", 0, "刚刚")},
       "检测于 刚刚"},
      {"a requested path is not counted", {asked, path("b1", "disconnected", true, "", 0, "")}, ""},
  };
  w.view.page = "devices";
  w.view.deviceList = "phone-1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.view.devices[1].bindings = c.bindings;
    w.view.devices[1].lastSeen = "刚刚";
    Detail();
    const ui::Element& specs = h.At({"hero", "specs"});
    std::vector<std::string> keys;
    for (int i : specs.children) keys.push_back(h.ui().elements()[i].key);
    std::vector<std::string> want{"kind", "os", "seen"};
    if (!c.conn.empty()) want.push_back("conn");
    EXPECT_EQ(keys, want);
    if (!c.conn.empty()) {
      EXPECT_TRUE(Holds(h.At({"hero", "specs", "conn"}), c.conn));
    }
  }
}

// Rejecting in the sheet's approval step closes the sheet at once, before
// the service answers: a new device's request is rejected whole, a known
// device's request loses only its new paths; a reject while a change runs
// does nothing.
TEST_F(DevicesDetail, RejectingInTheSheetClosesItAtOnce) {
  for (const char* route : {"POST /v1/pending/", "DELETE /v1/bindings/"})
    w.service->Script(route, [](const json&) { return std::pair{200, json::object()}; });
  w.service->Hold("POST /v1/pending/");
  const std::string fp = "0123 4567 89ab cdef 0123 4567 89ab cdef";
  auto sheetFor = [&](const pendingDevice& p) {
    w.view.pending = {p};
    w.live.snapshot.partsForTesting().pending.clear();
    api::PendingPeer peer;
    peer.id = p.id;
    peer.fingerprint = fp;
    peer.revision = p.revision;
    w.live.snapshot.partsForTesting().pending[p.id] = peer;
    Frame([&](ui::Ui& ui) { approvalTask(devicesViewOf(w.view), ui, false, nullptr, p); });
  };
  openPairingSheet(devicesViewOf(w.view), "", "");
  ASSERT_EQ(w.view.deviceTask, "invite");
  pendingDevice stranger{.id = "new-1", .name = "Tablet", .byCode = true, .fingerprint = fp, .revision = 1};
  sheetFor(stranger);
  Click({"approval", "acts", "reject"});
  sheetFor(stranger);
  EXPECT_EQ(w.view.deviceTask, "") << "closed before the service answered";
  EXPECT_TRUE(w.live.busy) << "the reject still runs";
  w.service->Open();
  Finish();
  EXPECT_EQ(w.service->Count("POST /v1/pending/new-1/reject"), 1u);

  // The paired phone asks for a second path.
  w.view.devices[1].bindings.push_back(authorized("b2", "builtin.other", false, 3));
  w.view.devices[1].bindings.back().state = "pending";
  openPairingSheet(devicesViewOf(w.view), "", "");
  pendingDevice known{.id = "phone-1", .name = "Phone", .fingerprint = fp, .revision = 5};
  known.paths = {pendingPath{.instanceID = "builtin.other"}};
  w.live.busy = true;  // another change runs
  sheetFor(known);
  Click({"approval", "acts", "reject"});
  sheetFor(known);
  EXPECT_EQ(w.view.deviceTask, "invite") << "ignored while a change runs";
  w.live.busy = false;
  Click({"approval", "acts", "reject"});
  sheetFor(known);
  EXPECT_EQ(w.view.deviceTask, "");
  Finish();
  EXPECT_EQ(w.service->Count("DELETE /v1/bindings/b2"), 1u);
  EXPECT_EQ(w.service->Count("POST /v1/pending/phone-1"), 0u) << "the device stays paired";
}

// The code card's QR frame: the code's image at 126 px in a white frame
// with a 3 px margin and the card border, or, before a code has come, a
// placeholder of the same outer size saying whether one is on its way.
TEST_F(DevicesDetail, TheCodeCardsQRFrame) {
  openPairingSheet(devicesViewOf(w.view), "", "");
  auto sheet = [&] { Frame([&](ui::Ui& ui) { pairingSheetBody(devicesViewOf(w.view), ui, false, nullptr); }); };
  sheet();
  const ui::Element* ph = h.ui().Find("qr-placeholder");
  ASSERT_NE(ph, nullptr) << "no code yet";
  EXPECT_EQ(ph->rect.w, 132);
  EXPECT_EQ(ph->rect.h, 132);
  EXPECT_TRUE(Holds(*ph, "暂无二维码"));
  w.live.busy = true;  // since a moment not known: shown at once
  sheet();
  EXPECT_TRUE(Holds(h.Get("qr-placeholder"), "正在生成…")) << "a request runs and shows";
  w.live.busy = false;

  w.view.inviteCode = "123-456";
  w.live.invitation.codeForTesting() = api::Code{"123-456", runtime::ToUnixMs(w.live.now()) + 60'000};
  sheet();
  ASSERT_EQ(h.ui().Find("qr-placeholder"), nullptr);
  const ui::Element& frame = h.At({"code-card", "qr-frame"});
  const ui::Element& qr = h.At({"code-card", "qr-frame", "qr"});
  EXPECT_EQ(qr.rect.w, 126);
  EXPECT_EQ(qr.rect.h, 126);
  EXPECT_EQ(qr.role, "img");
  EXPECT_EQ(qr.label, "配对二维码");
  EXPECT_EQ(qr.rect.x - frame.rect.x, 4) << "1 px border and 3 px margin";
  EXPECT_EQ(frame.rect.w, 134);
  EXPECT_EQ(frame.style.border_width, 1);
  EXPECT_EQ(frame.style.border_color, deviceCardBorder(false, nullptr));
  EXPECT_EQ(frame.style.radius.tl, 10);
  // The margin is painted white, and the image is drawn over it: a code
  // fits the smallest symbol, 29 modules with its light border of 4, so the
  // row through the finder patterns' centres (module row 7) holds at least
  // ten dark modules, and the border's row above them none.
  EXPECT_EQ(h.win().Pixel(frame.rect.x + 2.5f, frame.rect.y + frame.rect.h / 2), ui::Color::Rgba(255, 255, 255));
  const float module = qr.rect.h / 29;
  auto darkIn = [&](float moduleRow) {
    int n = 0;
    for (float x = qr.rect.x + 0.5f; x < qr.rect.right(); x += 1) {
      n += h.win().Pixel(x, qr.rect.y + (moduleRow + 0.5f) * module).r < 128;
    }
    return n;
  };
  EXPECT_GE(darkIn(7), static_cast<int>(10 * module)) << "the finder patterns' centre row";
  EXPECT_EQ(darkIn(2), 0) << "the light border";
}

}  // namespace
}  // namespace kivo::desktopui
