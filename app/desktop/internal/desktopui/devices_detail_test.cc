/*
 * Drives the device pages on a headless surface: a frame is built from view state, elements are
 * found by key path, and clicks, keys and wheel turns go to the coordinates at which they were
 * laid out. Requests reach a fake service that records their bodies, and its answers come back as
 * closures on a queue that has to be drained before the settled state can be read. Input takes
 * effect between frames, so a test builds another frame before it looks at what is drawn. The
 * sidebar and surface tests run on local view state without the service.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/device_detail.h"
#include "app/desktop/internal/desktopui/device_pairing_sheet.h"
#include "app/desktop/internal/desktopui/device_pending.h"
#include "app/desktop/internal/desktopui/device_surfaces.h"
#include "app/desktop/internal/desktopui/devices.h"
#include "app/desktop/internal/desktopui/devices_sidebar.h"
#include "app/desktop/internal/desktopui/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/live_testutil_test.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/revorir/toast.h"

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
    // The live state gets the test window's client and clock, so requests end in the fake service
    // and expiry times can be set relative to `w.live.now()`.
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
    // The path's revision (7) differs from the phone's (4), so a request that carried the wrong
    // one of the two would show in its body.
    phone.bindings = {authorized("b1", "builtin.nettrell", true, 7)};
    // The order matters: tests reach the phone as `devices[1]` and its single path as
    // `bindings[0]`.
    w.view.devices = {local, phone};
    // One channel only: the sheet test relies on this to see no channel choice.
    w.view.syncChannels = {syncChannel{
        .id = "builtin.nettrell", .implementationID = "builtin.nettrell", .state = "running", .pairing = true}};
  }
  void Frame(const std::function<void(ui::Ui&)>& body) {
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) { body(ui); });
  }
  // Builds one frame of the detail for whatever `deviceList` selects. Call it again after a change
  // of state or input, since lookups read the elements of the latest frame.
  void Detail() {
    Frame([&](ui::Ui& ui) { deviceDetail(w.view, ui, false, nullptr, 760); });
  }
  // Presses the centre of the rectangle from the last frame, so the element must already have been
  // built. No frame follows here; the caller builds it.
  void Click(std::initializer_list<std::string_view> path) {
    const ui::Element& e = h.At(path);
    h.win().Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
  }
  // Runs the queued answers on the test's own thread before each look at the predicate, so the
  // view changes here and not behind the test's back. The wait is limited to 10 s.
  bool Until(const std::function<bool()>& pred) {
    return base::testing::WaitUntil(
        [&] {
          while (auto c = w.live.core->results.TryPop()) (*c)(w.view);
          return pred();
        },
        10s);
  }
  // Returns at once when no request is under way, which is why tests also count the recorded
  // bodies. A failed ASSERT leaves just this helper; the test body goes on.
  void Finish() {
    ASSERT_TRUE(Until([&] { return !w.live.busy; }));
  }
  // Compares an element's whole text, so a part of a longer sentence is not found.
  bool HasText(const std::string& text) {
    return std::ranges::any_of(h.ui().elements(), [&](const ui::Element& e) { return e.text == text; });
  }

  testing::Window w;
  desktopkit::testutil::Harness h;
  // The view holds a plain pointer to this store, so the toasts raised by a refusal can be read
  // here.
  revorir::ToastStore toasts;
};

// Opens the rename twice: Escape must leave without a request, and saving blanks must send the
// empty name together with the phone's revision.
TEST_F(DevicesDetail, RenameInlineWithAnEmptyNameRestoresTheReportedName) {
  // The route is a prefix that covers any peer. The answer echoes the sent name as `user_name` and
  // raises the revision by one, so 4 comes back as 5.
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
  // The text is put straight into the field's value instead of being typed; the frame after it
  // builds the box from that value.
  w.view.devicesUI.renameValue = "   ";
  Detail();
  Click({"rename-peer", "acts", "save"});
  Detail();
  // Checked before Finish drains the answer: the box closes on the press and does not wait for the
  // service.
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
  // Adds the external channel that the third case selects by "channel:" and its id.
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
    // The cases share one view, so a rename left open or a value left over must not reach the next
    // hero and pass for its own pre-filled name.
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
    // Another frame between the two checks, so that the request looked for after the cancel is not
    // the one already seen above.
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
  // A save sends the whole configuration back, so the test first waits until the service's copy,
  // with its path, has arrived.
  ASSERT_TRUE(m.win.FramesUntil([&] { return m.live().configState.contains("path"); }));
  device local;
  local.id = "local";
  local.name = "desk";
  local.deviceID = "dev-self";
  m.view().devices = {local};
  m.view().deviceList = "local";
  // The detail is drawn on a harness of its own; `m` supplies the view, the live state and the
  // fake service behind it.
  desktopkit::testutil::Harness h(false, 1000, 900);
  auto frame = [&] {
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) { deviceDetail(m.view(), ui, false, nullptr, 760); });
  };
  // Unlike the fixture's Click, this one builds the following frame itself.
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
  // Pressed although disabled: the box must stay open and no request may start.
  click({"rename-local", "acts", "save"});
  EXPECT_TRUE(m.view().deviceActions.renaming) << "a name of blanks is not taken";
  EXPECT_FALSE(m.live().busy);
  m.view().devicesUI.renameValue = "  Studio  ";
  // The button is still disabled in the last frame; this one builds it anew from the usable name
  // before the press.
  frame();
  click({"rename-local", "acts", "save"});
  EXPECT_FALSE(m.view().deviceActions.renaming);
  ASSERT_TRUE(m.Done());
  const auto puts = m.fake().Bodies("PUT /v1/config");
  ASSERT_EQ(puts.size(), 1u) << m.live().message;
  const std::string toml = puts[0].value("toml", "");
  // Searching for the line with its trailing comment proves two things at once: "  Studio  " was
  // trimmed, and the edit replaced the value without rewriting the line.
  EXPECT_NE(toml.find("device_name = \"Studio\"  # shown to peers"), std::string::npos) << toml;
  EXPECT_NE(toml.find("language = \"en\""), std::string::npos) << "the rest of the configuration goes with it";
  // The file must equal the sent text byte for byte, so nothing is reformatted on the way to disk.
  EXPECT_EQ(fsutil::testing::ReadFile(m.path), toml);
}

// Follows `syncEnabled` from true to false on the press and back to true once the 409 has been
// handled.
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
  // Read before the result queue is drained, so this is the local change and not yet the service's
  // word.
  EXPECT_FALSE(w.view.devices[1].bindings[0].syncEnabled) << "shown at once";
  Finish();
  EXPECT_TRUE(w.view.devices[1].bindings[0].syncEnabled) << "put back after the refusal";
  auto bodies = w.service->Bodies("PATCH /v1/bindings/b1");
  ASSERT_EQ(bodies.size(), 1u);
  // The revision is the path's own 7, not the phone's 4.
  EXPECT_EQ(bodies[0].value("revision", 0), 7);
  ASSERT_FALSE(toasts.items().empty());
  EXPECT_EQ(toasts.items().back().id, "live-message");
}

TEST_F(DevicesDetail, ThePolicyPanelSavesTheWholePolicyPerDirection) {
  // Echoes what was sent: the policy comes back only if the request had one, and a missing
  // `enabled` reads as true.
  w.service->Script("PATCH /v1/bindings/", [](const json& body) {
    json b{{"id", "b1"},
           {"sync_enabled", body.value("enabled", true)},
           {"state", "authorized"},
           {"revision", body.value("revision", 0) + 1}};
    if (body.contains("policy")) b["policy"] = body["policy"];
    return std::pair{200, b};
  });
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
  // One direction was changed but all three are sent, and the two that were empty go out spelled
  // as "bidirectional".
  EXPECT_EQ(bodies[0]["policy"],
            (json{{"text", "send_only"}, {"images", "bidirectional"}, {"files", "bidirectional"}}));
  // The path was already on, so the request leaves the switch alone.
  EXPECT_FALSE(bodies[0].contains("enabled"));
  Detail();
  // Text is now send_only: it drops out of the incoming list and stays in the outgoing one, while
  // images and files remain in both.
  EXPECT_EQ(h.At({"flow", "in", "v"}).text, "图片 · 文件");
  EXPECT_EQ(h.At({"flow", "out", "v"}).text, "文本 · 图片 · 文件");
  // One send-only kind beside two both-way kinds matches no uniform preset, hence the badge.
  EXPECT_NE(h.ui().Find("custom-badge"), nullptr);

  // A paused path: a preset other than "不同步" switches it back on.
  w.view.devices[1].bindings[0].syncEnabled = false;
  Detail();
  // While the path is off its single options are locked, but the presets below still take a press.
  EXPECT_TRUE(h.At({"row-files", "opt-bidirectional"}).disabled);
  Click({"presets", "pre-receive_only"});
  Detail();
  Finish();
  bodies = w.service->Bodies("PATCH /v1/bindings/b1");
  // Bodies keeps the earlier request too, so the preset's is the second, at index 1.
  ASSERT_EQ(bodies.size(), 2u);
  // The fallback is false, so a request without `enabled` fails here instead of passing by
  // default.
  EXPECT_EQ(bodies[1].value("enabled", false), true);
  EXPECT_EQ(bodies[1]["policy"]["files"], "receive_only");
}

TEST_F(DevicesDetail, RequestsAreApprovedAndRejectedFromTheirCards) {
  // The prefix matches approve and reject alike, and the same device "tab-1" is the answer to
  // both.
  w.service->Script("POST /v1/pending/", [](const json&) {
    return std::pair{200, json{{"id", "tab-1"}, {"name", "Tablet"}, {"revision", 1}, {"bindings", json::array()}}};
  });
  for (const char* id : {"tab-1", "tv-2"}) {
    api::PendingPeer p;
    p.id = id;
    p.fingerprint = "0123 4567 89ab cdef 0123 4567 89ab cdef";
    p.revision = 2;
    w.live.pending[id] = p;
    // Each request stands in two places, the live map under its id and the view's list, with the
    // same fingerprint and revision in both.
    w.view.pending.push_back(
        pendingDevice{.id = id, .name = id, .byCode = true, .fingerprint = p.fingerprint, .revision = 2});
  }
  w.view.page = "devices";
  w.view.deviceList = "pending:queue";
  Detail();
  EXPECT_EQ(h.ui().Find("queue"), nullptr) << "no way back to the queue from the queue";
  EXPECT_EQ(h.At({"pending-detail-tab-1", "via"}).value, "通过配对码");
  // The queue shows both requests, so the path begins with the card's id to press the right
  // button.
  Click({"pending-detail-tab-1", "p-acts", "accept"});
  Detail();
  Finish();
  EXPECT_EQ(w.service->Bodies("POST /v1/pending/tab-1/approve").size(), 1u);
  EXPECT_EQ(w.view.deviceList, "tab-1") << "the new device is selected";

  // "pending:" with an id selects a single request, where "pending:queue" selects them all; only
  // the single one offers the way back.
  w.view.deviceList = "pending:tv-2";
  Detail();
  EXPECT_NE(h.ui().Find("queue"), nullptr);
  Click({"pending-detail-tv-2", "p-acts", "deny"});
  Detail();
  Finish();
  int rejects = 0;
  // `rfind` from position 0 can match only at the start, so this counts the log entries that begin
  // with the route.
  for (const auto& l : w.service->Log()) rejects += l.rfind("POST /v1/pending/tv-2/reject", 0) == 0;
  EXPECT_EQ(rejects, 1);
}

TEST_F(DevicesDetail, TheSheetShowsTheCodeWithItsQRAndJoinsByATypedCode) {
  w.service->Script("POST /v1/join", [](const json&) {
    return std::pair{200, json{{"peer", json{{"id", "joined"}}}, {"awaiting", true}, {"fingerprint", ""}}};
  });
  openPairingSheet(w.view, "", "");
  w.view.inviteCode = "123-456";
  // The code runs out in 90,500 ms. Seconds are rounded down, so the countdown below reads 90 and
  // not 91.
  w.live.code = api::Code{"123-456", runtime::ToUnixMs(w.live.now()) + 90'500};
  auto sheet = [&] { Frame([&](ui::Ui& ui) { pairingSheetBody(w.view, ui, false, nullptr); }); };
  sheet();
  const ui::Element& boxes = h.Get("code-boxes");
  // The boxes drop the hyphen that the QR payload keeps.
  EXPECT_EQ(boxes.label, "123456");
  EXPECT_NE(h.Get("qr").image, nullptr) << "the code's QR image";
  EXPECT_EQ(w.view.deviceActions.pairingQR.payload, "123-456") << "encoded as received, hyphen kept";
  EXPECT_EQ(h.At({"countdown"}).text, "90 秒内有效，仅可使用一次。");
  EXPECT_EQ(h.ui().Find("channel-select"), nullptr) << "one channel, no target: no choice";

  setDeviceTask(w.view, "connect");
  sheet();
  w.view.devicesUI.connectInput = "12345";
  sheet();
  EXPECT_TRUE(h.Get("connect-device").disabled) << "not a code yet";
  // Six digits with a hyphen and blanks around them: the button must judge the trimmed text, or it
  // would stay disabled.
  w.view.devicesUI.connectInput = " 482-913 ";
  sheet();
  EXPECT_FALSE(h.Get("connect-device").disabled);
  Click({"connect-device"});
  sheet();
  Finish();
  auto bodies = w.service->Bodies("POST /v1/join");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("code", ""), "482-913") << "trimmed, sent as typed";
  // The sheet has moved from "connect" to "wait" after an answer with `awaiting` set.
  EXPECT_EQ(w.view.deviceTask, "wait");
}

TEST(DevicesSurfaces, NumbersTextsAndFixedColours) {
  // Each number gets the digits it needs and no more: 1 / 1048576 is written out in full as
  // 9.5367431640625e-07. Large and small values change to an exponent at different points, since
  // 1e6 already has one and 0.0001 does not.
  const std::pair<double, std::string> g[] = {
      {1.5, "1.5"}, {100, "100"}, {1e6, "1e+06"}, {1.0 / 1048576, "9.5367431640625e-07"}, {0.0001, "0.0001"},
  };
  for (const auto& [x, want] : g) EXPECT_EQ(shortestG(x), want) << x;
  viewState v;
  v.language = "en";
  EXPECT_EQ(pathRemovalText(v, "Phone", "Nettrell"),
            "Removes only the Nettrell sync path for \"Phone\". Device trust and other paths remain, and you can "
            "pair it again later.");
  v.language = "ja";
  // The arguments are the same as for English, but the Japanese sentence names the device before
  // the path. The names must therefore be placed by the language's text and not by a fixed order.
  EXPECT_LT(pathRemovalText(v, "Phone", "Nettrell").find("Phone"),
            pathRemovalText(v, "Phone", "Nettrell").find("Nettrell"));
  // 9,999 ms are left, which counts as 9 whole seconds; an expiry already past gives 0, not a
  // negative number.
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
  // Three pixels in from the left edge at half height, where the button's fill is painted and not
  // its label.
  const ui::Color px = h.win().Pixel(ok.rect.x + 3, ok.rect.y + ok.rect.h / 2);
  EXPECT_EQ(px.r, kApproveGreenLight.r);
  EXPECT_EQ(px.g, kApproveGreenLight.g);
  EXPECT_EQ(px.b, kApproveGreenLight.b);
  EXPECT_EQ(h.Get("chip").style.border_width, 0) << "a muted chip is dashed, never solid";
  // With no border width the dashes must come from the callback that paints over the chip.
  EXPECT_NE(h.Get("chip").draw_over, nullptr);
}

TEST(DevicesSidebar, RowsByKeyAndTheirSelection) {
  liveState live;
  viewState v;
  v.language = "zh-CN";
  v.live = &live;
  // Compact is what makes the sidebar an overlay, and so lets the click further down hide it.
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
  // In a pane of fixed height, as the split view gives it.
  auto frame = [&] {
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
      ui::Style pane;
      pane.width = 260;
      pane.height = 600;
      ui.Open(ui::Kind::Box, pane);
      devicesSidebar(v, ui, false, nullptr, false, true);
      ui.Close();
    });
  };
  frame();
  EXPECT_EQ(h.ui().Find("candidates"), nullptr) << "no suggestions: no section";
  // An empty channel section keeps its heading with a 0, whereas an empty candidate section is
  // left out altogether.
  EXPECT_EQ(h.At({"external-channels", "heading", "n"}).text, "0");
  // Two sync channels, of which "+1" counts the one not shown by name.
  EXPECT_EQ(h.At({"channels:overview", "channels", "more"}).text, "+1");
  EXPECT_EQ(h.At({"p1", "subtitle"}).text, "未知系统 · 无路径");
  // The status dot and the pending row's icon are painted, not only laid out.
  const ui::Element& dot = h.At({"p1", "status-dot"});
  const ui::Element& p1 = h.Get("p1");
  // Compares a pixel inside the dot with one near the row's left edge at the same height; equal
  // colours would mean the dot was laid out but not painted.
  EXPECT_NE(h.win().Pixel(dot.rect.x + 3.5f, dot.rect.y + 3.5f), h.win().Pixel(p1.rect.x + 2, dot.rect.y + 3.5f));
  const ui::Element& shield = h.At({"pending:queue", "icon"});
  bool inked = false;
  // An outline icon may be empty at any single point, so the scan walks along its middle line
  // until a pixel differs from the background 4 px to its left.
  for (float dx = 0; dx < shield.rect.w && !inked; dx += 1) {
    inked = h.win().Pixel(shield.rect.x + dx, shield.rect.y + shield.rect.h / 2) !=
            h.win().Pixel(shield.rect.x - 4, shield.rect.y + shield.rect.h / 2);
  }
  EXPECT_TRUE(inked) << "the shield icon";
  const ui::Element& row = h.Get("p1");
  // The pointer moves first and the frame comes after, because the hover colour shows only in a
  // frame built with the pointer there.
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

// Hundreds of paired devices: the roster builds the rows in its view, not
// the others, yet every row keeps its place in the content, the wheel
// reaches the last one (whole, at its place, and it selects its device),
// and a focused row stays built while it scrolls away, so Tab walks on.
TEST(DevicesSidebar, RowsOutOfViewAreLeftOutAndScrollingReachesTheLast) {
  liveState live;
  viewState v;
  v.language = "en";
  v.live = &live;
  device local;
  local.id = "local";
  v.devices = {local};
  constexpr int kPeers = 300;
  for (int i = 0; i < kPeers; ++i) {
    device d;
    // Zero-padded to three digits, so the index can be read back from the key: "peer-007" is 7.
    d.id = fmt::format("peer-{:03}", i);
    d.name = fmt::format("Laptop {}", i);
    v.devices.push_back(d);
  }
  desktopkit::testutil::Harness h(false, 320, 700);
  auto frame = [&] {
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) {
      ui::Style pane;
      pane.width = 260;
      pane.height = 600;
      ui.Open(ui::Kind::Box, pane);
      devicesSidebar(v, ui, false, nullptr, false, true);
      ui.Close();
    });
  };
  // Gathers the roster rows present in the last frame. The role is tested as well as the key, so
  // that only the pressable rows count.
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
  // The distance between the first two rows stands for every row, which the check after the
  // scrolling depends on.
  const float pitch = contentY(h.Get("peer-000")) - top0;
  ASSERT_GT(pitch, 40);
  const size_t atTop = built().size();
  EXPECT_GE(static_cast<float>(atTop), view.h / pitch) << "the view is filled";
  // 301 rows exist, so fewer than 40 shows that most were skipped.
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
  // The bound makes a roster that stops scrolling fail the test instead of hanging it.
  for (int i = 0; i < 200 && !reached; ++i) {
    h.win().Wheel(view.x + view.w / 2, view.y + view.h / 2, 300);
    frame();
    if (const ui::Element* last = h.ui().Find("peer-299")) {
      // Being built is not enough, as a row may be built while partly out of view; top and bottom
      // must both lie inside.
      reached = last->rect.y >= view.y && last->rect.y + last->rect.h <= view.y + view.h;
    }
  }
  ASSERT_TRUE(reached) << "the wheel reaches the last row";
  for (const ui::Element* e : built()) {
    // "local" is row 0 and the peers follow, so "peer-299" gives 299 + 1 = 300 and is expected at
    // top0 + 300 * pitch.
    const int index = e->key == "local" ? 0 : std::stoi(e->key.substr(5)) + 1;
    EXPECT_NEAR(contentY(*e), top0 + index * pitch, 0.5f) << e->key << " is where it would be with every row built";
  }
  // The margin of 8 leaves room for the focused row and a few at the edges, but not for rows
  // piling up during the scroll.
  EXPECT_LT(built().size(), atTop + 8) << "the rows passed by are let go";
  EXPECT_NE(h.ui().Find("peer-002"), nullptr) << "the focused row stays built while out of view";
  EXPECT_EQ(h.ui().focused(), h.Get("peer-002").id);
  h.win().Key("Tab");
  frame();
  // The next row in roster order, not the next one among the rows built near the end.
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
  // The same content position as at the start, so the long way down and back has not shifted the
  // rows.
  EXPECT_NEAR(contentY(h.Get("local")), top0, 0.5f);
}

}  // namespace
}  // namespace kivo::desktopui
