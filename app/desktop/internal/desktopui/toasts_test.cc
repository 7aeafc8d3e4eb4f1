/*
 * Drives the window's toasts through a real toast store and checks which ones appear, stay closed,
 * come back or expire. The fixture ties a window over the fake service to that store; the tests
 * change the mirror or the view, run the sync, and look the toast up by its key. Closing a toast
 * leaves a record in the view, so the order of close, state change and sync decides what the next
 * sync shows. The outage test pumps frames against the fake service instead of setting fields, and
 * the last test lets the overlay's own frames do the syncing and the ageing.
 */
#include "app/desktop/internal/desktopui/toasts.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/devices/device_vocabulary.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {
namespace {

using nlohmann::json;

// A window over the fake service; the toasts read only the mirror's
// fields, which the tests set.
struct Toasts : ::testing::Test {
  // Must stay above the references below: members are initialised in declaration order, and live
  // and v bind into this window.
  testing::Window w;
  revorir::ToastStore store;
  liveState& live = w.live;
  viewState& v = w.view;
  std::vector<bool> restarts;  // the full flags asked for
  void SetUp() override {
    v.language = "zh-CN";
    v.toasts = &store;
    // Starts as an object so that tests can set and erase keys directly; erasing by key from a
    // JSON null throws.
    live.configState = json::object();
  }
  // The result points into the store's list, so look the toast up again after a sync or a
  // dismissal instead of keeping the pointer.
  const revorir::toastRecord* Find(std::string_view key) const {
    for (const auto& t : store.items()) {
      if (t.id == key) return &t;
    }
    return nullptr;
  }
  void Sync() { syncStateToasts(v); }
  // The hook completes with success before it returns, so a test can check the recorded flag
  // straight after the click.
  void BindRestart() {
    live.restartApp = [this](bool full, liveState::Completion done) {
      restarts.push_back(full);
      done(Ok());
    };
  }
};

TEST_F(Toasts, ShowToastNeedsATitleAndReplacesByKey) {
  // An empty title adds no toast, whatever the status.
  showToast(v, "error", "");
  EXPECT_TRUE(store.items().empty());
  showToast(v, "success", "一");
  revorir::ToastOptions o;
  o.ID = "diagnostics-feedback";
  o.Status = "error";  // the status argument wins
  showToast(v, "information", "二", o);
  o.ID = "diagnostics-feedback";
  // The options still carry the key of the second toast, so the third takes its place at index 1
  // and the store stays at two items. The options' "error" is overridden again by the status
  // argument.
  showToast(v, "success", "三", o);
  ASSERT_EQ(store.items().size(), 2u);
  EXPECT_EQ(store.items()[0].status, "success");
  EXPECT_EQ(store.items()[1].title, "三");
  EXPECT_EQ(store.items()[1].status, "success");
  // The returned id is empty when nothing was shown, which is how a caller can tell.
  EXPECT_EQ(toastSuccess(v, ""), "");
  EXPECT_EQ(store.items().size(), 2u);
  EXPECT_FALSE(toastSuccess(v, "好").empty());
  EXPECT_EQ(store.items().back().status, "success");
  // With no store in the view both helpers must do nothing instead of dereferencing null.
  v.toasts = nullptr;
  showToast(v, "error", "无处可放");
  EXPECT_EQ(toastSuccess(v, "无处可放"), "");
}

TEST_F(Toasts, AClosedConfigurationMessageStaysClosedForItsText) {
  // Both configuration messages must obey the same closing rules, so one script runs over both. It
  // ends by clearing its field, which leaves the second pass without the first one's message.
  for (auto [field, key] : {std::pair{"apply_error", kApplyErrorToast}, std::pair{"error", kConfigInvalidToast}}) {
    SCOPED_TRACE(field);
    auto set = [&](std::string text) {
      if (text.empty()) {
        // The key is removed, not set to an empty string, so the condition ends by the field being
        // absent.
        live.configState.erase(field);
      } else {
        live.configState[field] = text;
      }
      Sync();
    };
    set("e1");
    ASSERT_TRUE(Find(key));
    // An equal revision after the second sync proves that the toast was not shown anew for
    // unchanged text.
    const uint64_t rev = Find(key)->revision;
    Sync();  // unchanged: the record is left alone
    EXPECT_EQ(Find(key)->revision, rev);
    EXPECT_LT(Find(key)->duration.count(), 0);  // persistent
    // Closed by the user: hidden for that text, shown for another.
    store.Dismiss(key);
    set("e1");
    EXPECT_FALSE(Find(key));
    set("e2");
    ASSERT_TRUE(Find(key));
    store.Dismiss(key);
    // The condition ends after the close, then the same text comes back.
    set("");
    set("e2");
    // Shown again because the message ended with no toast on screen, which forgets the closed
    // text. The next steps end it with the toast on screen and get the opposite result.
    EXPECT_TRUE(Find(key));
    // It ends while the toast is on screen: the withdrawal records it, so
    // the same text returning stays hidden; another text shows.
    set("");
    EXPECT_FALSE(Find(key));
    set("e2");
    EXPECT_FALSE(Find(key));
    set("e3");
    EXPECT_TRUE(Find(key));
    set("");
  }
}

TEST_F(Toasts, TheApplyErrorOffersAFullRestartOnlyWithAHook) {
  live.configState["apply_error"] = "bad";
  Sync();
  ASSERT_TRUE(Find(kApplyErrorToast));
  EXPECT_EQ(Find(kApplyErrorToast)->title, v.tr("设置已保存，但未能生效。请重试或重新启动桌面端。"));
  EXPECT_EQ(Find(kApplyErrorToast)->status, "error");
  // No restart hook is bound yet, so the message stands without a button. Binding the hook changes
  // the toast at the next sync although the text is the same.
  EXPECT_TRUE(Find(kApplyErrorToast)->actions->empty());
  BindRestart();
  Sync();
  const auto& actions = *Find(kApplyErrorToast)->actions;
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].Variant, "primary");
  // The toast outlives the press, which lets its button show the restart as busy afterwards.
  EXPECT_TRUE(actions[0].KeepOpen);
  actions[0].OnClick();
  EXPECT_EQ(restarts, std::vector<bool>{true});
  // Set by hand, because the fixture's hook finishes at once and leaves no running restart to
  // observe.
  live.restarting = true;
  Sync();
  // Looked up afresh, since the sync may have replaced the actions that the earlier reference
  // names.
  EXPECT_TRUE((*Find(kApplyErrorToast)->actions)[0].Disabled);
  EXPECT_TRUE((*Find(kApplyErrorToast)->actions)[0].Busy);
}

// One row of the table below. The defaults describe a quiet window that needs no restart, so a row
// names just what differs. Designated initialisers must follow the declaration order, so a new
// field has to be placed with the rows in mind.
struct restartCase {
  const char* name;
  std::string page = "history", settings = "general";
  json keys = json::array();
  // Unset means the window has no value to compare. True differs from the configured false and
  // asks for a restart; false matches it and does not.
  std::optional<bool> frame;  // the window's; the configuration says false
  bool restartPending = false, channelRunning = false, pluginRestart = false;
  std::string reason;  // "": no toast
  // The flag expected at the restart hook: false for the window frame reason, true for the others.
  bool full = true;
};

TEST_F(Toasts, TheRestartReasonFollowsTheFirstRuleThatHolds) {
  BindRestart();
  live.snapshot.partsForTesting().externalPlugins.resize(1);
  live.snapshot.partsForTesting().externalPlugins[0].id = "owner.p";
  // The rows pin the precedence. For example, a "plugins.x" key together with a frame mismatch
  // gives "service" on the history page, but "plugins" on the plug-ins page or in the plug-in
  // settings. A pending restart counts on the devices page and gives no toast elsewhere.
  const restartCase cases[] = {
      {.name = "nothing"},
      {.name = "pending alone elsewhere", .restartPending = true},
      {.name = "devices, none running", .page = "devices", .restartPending = true, .reason = "devices-zero"},
      {.name = "devices, one running", .page = "devices", .restartPending = true, .channelRunning = true,
       .reason = "devices-running"},
      {.name = "plugin key", .keys = {"plugins.x.enabled"}, .reason = "plugins"},
      {.name = "plugins key", .keys = {"plugins"}, .reason = "plugins"},
      {.name = "plugin key, frame mismatch", .keys = {"plugins.x"}, .frame = true, .reason = "service"},
      {.name = "plugin key, frame mismatch, plug-ins page", .page = "plugins", .keys = {"plugins.x"}, .frame = true,
       .reason = "plugins"},
      {.name = "plugin key, frame mismatch, plug-in settings", .page = "settings", .settings = "plugins",
       .keys = {"plugins.x"}, .frame = true, .reason = "plugins"},
      {.name = "selected plug-in asks", .pluginRestart = true, .reason = "plugins"},
      {.name = "other key", .keys = {"sync.relay"}, .reason = "service"},
      {.name = "frame only", .frame = true, .reason = "window", .full = false},
      {.name = "frame matches", .frame = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v.page = c.page;
    v.settings = c.settings;
    v.windowFrame = c.frame;
    v.restartPending = c.restartPending;
    v.syncChannels.assign(1, syncChannel{});
    v.syncChannels[0].state = c.channelRunning ? "running" : "stopped";
    // Selects the one external plug-in of the snapshot, so its restart flag below can count as the
    // selected plug-in's request.
    v.pluginSettings.id = "owner.p";
    live.snapshot.partsForTesting().externalPlugins[0].restart = c.pluginRestart;
    // Replaces the whole state, which also drops the restart keys of the previous row.
    live.configState = {{"config", {{"desktop", {{"system_window_frame", false}}}}}};
    if (!c.keys.empty()) live.configState["restart_required"] = c.keys;
    restarts.clear();
    Sync();
    const auto* t = Find(kRestartToast);
    if (c.reason.empty()) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, "warning");
    ASSERT_EQ(t->actions->size(), 1u);
    (*t->actions)[0].OnClick();
    // The click may have marked a restart as under way; the following rows must not inherit that.
    live.restarting = false;
    EXPECT_EQ(restarts, std::vector<bool>{c.full});
    // Closing it records the reason: the same reason stays hidden.
    store.Dismiss(kRestartToast);
    EXPECT_EQ(v.dismissedRestart, c.reason);
    Sync();
    EXPECT_FALSE(Find(kRestartToast));
    // Clear the record for the next case.
    syncRestartToast(v, false, false, "", "");
  }
}

TEST_F(Toasts, PendingDevicesAreTitledCountedAndClosedPerSet) {
  // Puts a request into both the view and the snapshot. The later edits touch the view's copy
  // alone, and the titles and the record follow them.
  auto add = [&](std::string id, std::string name, int64_t revision) {
    pendingDevice p;
    p.id = id;
    p.name = name;
    p.revision = revision;
    v.pending.push_back(p);
    live.snapshot.partsForTesting().pending[id] = api::PendingPeer{};
  };
  v.devices.resize(2);
  v.devices[0].id = "local";
  v.devices[1].id = "paired-1";
  add("paired-1", "书房电脑", 1);
  Sync();
  ASSERT_TRUE(Find(kPendingDevicesToast));
  EXPECT_EQ(Find(kPendingDevicesToast)->title, "书房电脑 " + v.tr("请求新增同步路径"));
  EXPECT_EQ(Find(kPendingDevicesToast)->status, "information");
  EXPECT_EQ(Find(kPendingDevicesToast)->description, v.tr("请前往设备管理核对双端指纹后批准。"));
  // The id no longer matches a listed device, so the request reads as a new device joining instead
  // of a known one adding a path.
  v.pending[0].id = "new-1";
  Sync();
  EXPECT_EQ(Find(kPendingDevicesToast)->title, "书房电脑 " + v.tr("请求加入同步网络"));
  // The id "local" is in the device list too, yet it does not count as a known peer, so the title
  // stays that of a join request.
  v.pending[0].id = "local";
  Sync();
  EXPECT_EQ(Find(kPendingDevicesToast)->title, "书房电脑 " + v.tr("请求加入同步网络"));
  v.pending[0].id = "new-1";
  add("new-2", "b", 4);
  add("new-3", "c", 2);
  Sync();
  std::string want = v.tr("%d 台设备正在等待批准");
  want.replace(want.find("%d"), 2, "3");
  EXPECT_EQ(Find(kPendingDevicesToast)->title, want);
  // Closed: hidden until the set or a revision changes.
  store.Dismiss(kPendingDevicesToast);
  // The record joins id and revision of each request in list order. The first still has revision
  // 1, because only its id was changed.
  EXPECT_EQ(v.dismissedPending, "new-1:1,new-2:4,new-3:2");
  Sync();
  EXPECT_FALSE(Find(kPendingDevicesToast));
  // Going from revision 4 to 5 changes the record's text for new-2, which is enough to show the
  // toast again for the same three devices.
  v.pending[1].revision = 5;
  Sync();
  ASSERT_TRUE(Find(kPendingDevicesToast));
  // The action opens the devices workspace, which withdraws the toast
  // without clearing what was recorded.
  const auto& go = (*Find(kPendingDevicesToast)->actions)[0];
  EXPECT_EQ(go.Label, v.tr("前往核对"));
  EXPECT_FALSE(go.KeepOpen);
  go.OnClick();
  EXPECT_EQ(v.page, "devices");
  Sync();
  EXPECT_FALSE(Find(kPendingDevicesToast));
  // The withdrawal stored the set as it stood, with new-2 at revision 5, so going back to the
  // history page does not raise the same requests again.
  EXPECT_EQ(v.dismissedPending, "new-1:1,new-2:5,new-3:2");
  v.page = "history";
  Sync();
  EXPECT_FALSE(Find(kPendingDevicesToast));
  // No request left: the record is cleared.
  v.pending.clear();
  Sync();
  EXPECT_TRUE(v.dismissedPending.empty());
}

// A service that stops while the window shows its data shows as stopped at
// the window's next read (the event stream's end brings that read at once,
// not at the 30 s revalidation): the history stays, no device reads as
// online, and the toast says the service is not running until it answers
// again. Closed, it stays closed for that outage only.
TEST_F(Toasts, AServiceThatStopsShowsAtTheNextFailedRead) {
  using namespace std::chrono_literals;
  w.service->Answer("/v1/status",
                    {{"id", "inst-1"},
                     {"name", "fake"},
                     {"peers", json::array({{{"id", "d1"},
                                             {"name", "a"},
                                             {"connected", true},
                                             {"bindings", json::array({{{"id", "b1"},
                                                                        {"instance_id", "overlay"},
                                                                        {"state", "authorized"},
                                                                        {"sync_enabled", true},
                                                                        {"connection", "connected"}}})}}})},
                     {"pending", json::array()}});
  w.service->Add(3);
  auto peer = [&]() -> const device* {
    for (const auto& d : v.devices)
      if (d.id == "d1") return &d;
    return nullptr;
  };
  // Checks the device's own flag and the status derived from its bindings, since either could go
  // stale alone.
  auto online = [&] {
    const device* d = peer();
    return d != nullptr && d->online && deviceAggregateStatus(v.context(), *d).online;
  };
  ASSERT_TRUE(w.FramesUntil([&] { return live.history.loaded && live.history.connected && online(); }));
  Sync();
  EXPECT_EQ(Find(kServiceDownToast), nullptr);

  // The second round shows that closing the toast in the first outage does not hide it in the
  // next.
  for (int outage = 0; outage < 2; ++outage) {
    SCOPED_TRACE(outage);
    w.service->SetDown(true);
    ASSERT_TRUE(w.FramesUntil([&] { return !live.history.connected; }));
    Sync();
    const revorir::toastRecord* t = Find(kServiceDownToast);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->title, v.tr("Kivo 服务未运行。"));
    EXPECT_EQ(t->status, "error");
    ASSERT_NE(peer(), nullptr) << "the device is still listed";
    EXPECT_FALSE(peer()->online);
    EXPECT_FALSE(deviceAggregateStatus(v.context(), *peer()).online);
    EXPECT_EQ(w.ids().size(), 3u) << "the history stays on show";
    store.Dismiss(kServiceDownToast);
    Sync();
    EXPECT_EQ(Find(kServiceDownToast), nullptr) << "closed for this outage";

    w.service->SetDown(false);
    w.clock.Advance(3s);  // past the failed read's 2 s and the stream's 1 s
    ASSERT_TRUE(w.FramesUntil([&] { return live.history.connected && online(); }));
    Sync();
    EXPECT_EQ(Find(kServiceDownToast), nullptr);
  }
}

TEST_F(Toasts, WithoutALiveStateEveryStateToastIsWithdrawn) {
  live.configState = {{"apply_error", "a"}, {"error", "b"}, {"restart_required", {"x"}}};
  v.pending.resize(1);
  live.snapshot.partsForTesting().pending["p"] = api::PendingPeer{};
  Sync();
  // One toast each for the apply error, the invalid configuration, the restart and the pending
  // device.
  EXPECT_EQ(store.items().size(), 4u);
  v.live = nullptr;
  Sync();
  EXPECT_TRUE(store.items().empty());
}

TEST_F(Toasts, TheToasterKeepsThreeAndExpiresThemAfterFiveSecondsOfFrames) {
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 900, 600);
  int dropped = 0;
  for (int i = 0; i < 4; ++i) {
    revorir::ToastOptions o;
    o.OnDismiss = [&] { ++dropped; };
    showToast(v, "neutral", "第" + std::to_string(i) + "条", o);
  }
  live.configState["error"] = "broken";  // a persistent one besides
  // No sync is called here: the configuration toast found below was raised by the overlay's own
  // frame.
  auto frame = [&] { win.Frame([&](ui::Ui& ui) { toasterOverlay(v, ui, false, nullptr); }); };
  frame();
  ASSERT_EQ(store.items().size(), 3u);
  // Five toasts compete for three places: four neutral ones and the persistent one. The two oldest
  // neutral ones go, and their dismiss callbacks run.
  EXPECT_EQ(dropped, 2);  // the oldest beyond the three
  EXPECT_TRUE(Find(kConfigInvalidToast));
  for (int i = 0; i < 40; ++i) {
    clock.Advance(std::chrono::milliseconds(100));
    frame();
  }
  EXPECT_EQ(store.items().size(), 3u);  // 4 s: still there
  // Another 1.5 s brings the total to 5.5 s, past the five seconds, so the two remaining neutral
  // toasts expire.
  for (int i = 0; i < 15; ++i) {
    clock.Advance(std::chrono::milliseconds(100));
    frame();
  }
  ASSERT_EQ(store.items().size(), 1u);
  EXPECT_EQ(store.items()[0].id, kConfigInvalidToast);
  // Expiry runs the dismiss callback as well: two dropped for space plus two expired.
  EXPECT_EQ(dropped, 4);
}

}  // namespace
}  // namespace kivo::desktopui
