/*
 * Tests the item menu, the plug-in actions, the dock's transfer block and the whole course of a
 * send. The menu and dock tests fill a liveState by hand and read the result through
 * historyViewOf. The send tests script a service's answers, start a send, and then run frames
 * until sendCancel is empty again, which marks the end of the send. Where the send task pauses or
 * waits between requests, the test has to advance the window's clock itself.
 */
#include "app/desktop/internal/desktopui/history/history_actions.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;
using desktopkit::MenuEntry;

// Searches the top level only, not Children. The pointer leads into `menu` and is valid only as
// long as that vector is neither changed nor replaced.
const MenuEntry* byID(const std::vector<MenuEntry>& menu, std::string_view id) {
  for (const auto& m : menu) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

device Device(std::string id, std::string name, bool online) {
  device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.online = online;
  return d;
}

// The defaults matter to the checks: "tag" is an icon the menu accepts, and the plug-in id is one
// that has a built-in label.
api::Action Action(std::string key, std::vector<std::string> accepts, std::vector<std::string> placements,
                   std::string icon = "tag") {
  api::Action a;
  a.key = std::move(key);
  a.plugin_id = "builtin.preview";
  a.title = "动作";
  a.icon = std::move(icon);
  a.accepts = std::move(accepts);
  a.placements = std::move(placements);
  return a;
}

// Two text items, both favourites, and no device but the local one: the state in which nothing can
// be sent. Tests add devices or actions as they need them.
struct Fixture {
  Fixture() {
    v.language = "en";
    v.live = &s;
    api::HistoryItem a;
    a.id = "a";
    a.kind = "text";
    a.tags = {"favorite"};
    s.history.items["a"] = a;
    // Reuses the same value, so "b" has the kind and the tags of "a" and differs in its id alone.
    a.id = "b";
    s.history.items["b"] = a;
    v.devices = {Device("local", "This", true)};
  }
  liveState s;
  viewState v;
};

TEST(HistoryActions, ItemMenuForTwoFavouritesAndWithoutOtherDevices) {
  Fixture f;
  auto menu = historyItemMenu(historyViewOf(f.v), {"a", "b"});
  ASSERT_NE(byID(menu, "pin"), nullptr);
  EXPECT_EQ(byID(menu, "pin")->Label, "Remove favorite");
  EXPECT_FALSE(byID(menu, "pin")->Disabled);
  // Copy needs exactly one id, so two disable it. Send would be disabled here in any case, since
  // there is no other device.
  EXPECT_TRUE(byID(menu, "copy")->Disabled);
  EXPECT_TRUE(byID(menu, "send")->Disabled);
  EXPECT_FALSE(byID(menu, "delete")->Disabled);
  EXPECT_TRUE(byID(menu, "delete")->Destructive);
  EXPECT_EQ(byID(menu, "actions"), nullptr);

  menu = historyItemMenu(historyViewOf(f.v), {"a", "unknown"});
  EXPECT_EQ(byID(menu, "pin")->Label, "Favorite") << "an unknown id counts as not favourite";

  menu = historyItemMenu(historyViewOf(f.v), {"a"});
  const MenuEntry* send = byID(menu, "send");
  EXPECT_TRUE(send->Disabled);
  // Without another device the submenu ends after "all", with neither a separator nor device
  // entries.
  ASSERT_EQ(send->Children.size(), 1u);
  EXPECT_EQ(send->Children[0].ID, "send:all");

  f.v.devices.push_back(Device("d1", "Phone", false));
  menu = historyItemMenu(historyViewOf(f.v), {"a"});
  // The assignment above replaced the vector's contents, so the earlier pointer is no longer valid
  // and the entry is looked up again.
  send = byID(menu, "send");
  EXPECT_FALSE(send->Disabled) << "offline devices are not disabled";
  ASSERT_EQ(send->Children.size(), 3u);
  EXPECT_EQ(send->Children[1].ID, "devices") << "separators keep their ids";
  EXPECT_EQ(send->Children[2].ID, "send:d1");
  // Any callable marks a send as running, because the code tests only whether sendCancel is set.
  f.s.sendCancel = [] {};
  EXPECT_TRUE(byID(historyItemMenu(historyViewOf(f.v), {"a"}), "send")->Disabled) << "a send runs";
}

TEST(HistoryActions, PluginActionsByKindAndPlacement) {
  Fixture f;
  // The items are of kind "text", so "images" drops out by kind. The first "both" has two
  // placements, and the last one repeats its key.
  f.s.snapshot.partsForTesting().actions = {
      Action("both", {"text"}, {"history.context_menu", "history.item_menu"}),
      Action("images", {"image"}, {"history.context_menu"}),
      Action("odd-icon", {"text"}, {"history.context_menu"}, "rocket"),
      Action("both", {"text"}, {"history.context_menu"}),  // a second record of a key taken
  };
  auto menu = historyItemMenu(historyViewOf(f.v), {"a"});
  const MenuEntry* inline_ = byID(menu, "action:both");
  ASSERT_NE(inline_, nullptr);
  EXPECT_EQ(inline_->Subtitle, "Smart Preview");
  EXPECT_EQ(inline_->Icon, "tag");
  EXPECT_EQ(byID(menu, "action:images"), nullptr);
  ASSERT_NE(byID(menu, "action:odd-icon"), nullptr);
  EXPECT_EQ(byID(menu, "action:odd-icon")->Icon, "");
  // The submenu holds only "both", the one action placed in the item menu. It also appears inline,
  // because the two placements are gathered separately.
  const MenuEntry* more = byID(menu, "actions");
  ASSERT_NE(more, nullptr);
  ASSERT_EQ(more->Children.size(), 1u);
  EXPECT_EQ(more->Children[0].ID, "action:both");
  // Adds one for each top-level entry with this ID, so the repeated record would show up as a
  // count of 2.
  int inlineBoth = 0;
  for (const auto& m : menu) inlineBoth += m.ID == "action:both";
  EXPECT_EQ(inlineBoth, 1);
  // Both early exits: no placements asked for, and an item the mirror does not hold.
  EXPECT_TRUE(historyActionsFor(historyViewOf(f.v), "a", "x:", {}).empty());
  EXPECT_TRUE(historyActionsFor(historyViewOf(f.v), "missing", "x:", {"history.context_menu"}).empty());
  EXPECT_EQ(actionPluginLabel(f.v.context(), "builtin.export"), "Export");
  EXPECT_EQ(actionPluginLabel(f.v.context(), "vendor.thing"), "vendor.thing");
}

TEST(HistoryActions, AFollowEndsOnceEveryTargetWaitsForAnOfflineDevice) {
  auto target = [](std::string id, std::string state) {
    api::OperationTarget t;
    t.target_id = std::move(id);
    t.state = std::move(state);
    return t;
  };
  // Offline are d2 and d3. The third case must go on because d1 is not among them, and the last
  // because a target that is being sent to is no longer just waiting.
  struct Case {
    std::vector<api::OperationTarget> targets;
    bool stop;
  } cases[] = {
      {{}, false},
      {{target("d2", "queued")}, true},
      {{target("d2", "queued"), target("d1", "queued")}, false},
      {{target("d2", "queued"), target("d3", "queued")}, true},
      {{target("d2", "sending")}, false},
  };
  for (const Case& c : cases) {
    api::Operation op;
    op.targets = c.targets;
    EXPECT_EQ(sendWaitsOnlyForOffline(op, {"d2", "d3"}), c.stop) << c.targets.size();
  }
}

TEST(HistoryActions, TheDockTransferBlockNamesTheStageAndSumsTheReportedProgress) {
  Fixture f;
  EXPECT_FALSE(actionDockTransfer(historyViewOf(f.v), "a").Sending);
  f.s.sendCancel = [] {};
  f.s.sendRequest = "req";
  // An empty and an unknown stage share the general text, and cancelling overrides a stage that is
  // otherwise known.
  struct Case {
    std::string stage;
    bool cancelling;
    std::string label;
  } cases[] = {
      {"sending", false, "正在发送…"},    {"scanning", false, "正在扫描目录…"}, {"preparing", false, "正在准备目录…"},
      {"processing", false, "正在提交…"}, {"", false, "正在准备发送…"},       {"odd", false, "正在准备发送…"},
      {"sending", true, "正在取消…"},
  };
  for (const Case& c : cases) {
    f.s.sendStage = c.stage;
    f.s.sendCancelling = c.cancelling;
    auto t = actionDockTransfer(historyViewOf(f.v), "a");
    EXPECT_TRUE(t.Sending);
    // The expected label goes through tr() like the real one, so the check does not depend on the
    // fixture's language.
    EXPECT_EQ(t.StatusLabel, f.v.tr(c.label)) << c.stage;
    EXPECT_EQ(t.CanCancel, !c.cancelling);
  }
  f.s.sendCancelling = false;
  EXPECT_FALSE(actionDockTransfer(historyViewOf(f.v), "a").Progress) << "no target reports sizes";
  api::Operation op;
  op.history_id = "a";
  // The queued and the sending target give 25 + 0 of 100 + 100 bytes, hence 12.5 percent. Counting
  // the finished one as well would give 525 of 700, which is 75 percent.
  api::OperationTarget t1, t2, done;
  t1.state = "sending";
  t1.progress = api::OperationSendProgress{25, 100};
  t2.state = "queued";
  t2.progress = api::OperationSendProgress{0, 100};
  done.state = "succeeded";
  done.progress = api::OperationSendProgress{500, 500};
  op.targets = {t1, t2, done};
  // Belongs to another item and does not carry the request "req", so neither way of matching picks
  // it up.
  api::Operation other;
  other.history_id = "b";
  other.targets = {done};
  f.s.ops.snapshotForTesting().active = {op, other};
  auto t = actionDockTransfer(historyViewOf(f.v), "a");
  ASSERT_TRUE(t.Progress);
  EXPECT_DOUBLE_EQ(*t.Progress, 12.5);
}

// A window with its own toast store and three devices, of which d2 is offline, so a send can reach
// an online device, an offline one or both.
struct SendWindow : testing::Window {
  SendWindow() {
    view.language = "en";
    view.toasts = &toasts;
    view.devices = {Device("local", "This", true), Device("d1", "Phone", true), Device("d2", "Tablet", false)};
  }
  revorir::ToastStore toasts;
};

TEST(HistoryActions, ASendToAllSubmitsEveryOtherDeviceAndFollowsItsOperationToTheEnd) {
  SendWindow w;
  std::atomic<int> polls{0};
  // The phase is "committed", so the task skips the wait for the submission and goes straight to
  // following op1.
  w.service->Script("POST /v1/submissions", [](const nlohmann::json&) {
    return std::pair{200, nlohmann::json{{"phase", "committed"}, {"operation_id", "op1"}, {"sync_disposition", "failed"}}};
  });
  w.service->Script("GET /v1/operations/op1", [&](const nlohmann::json&) {
    // The first two polls find the operation running and the third finds it failed. Its target d1
    // is online and sending, so the rule for offline devices cannot end the follow earlier.
    const bool done = ++polls >= 3;
    return std::pair{200, nlohmann::json{{"id", "op1"}, {"phase", done ? "failed" : "running"},
                                         {"targets", {{{"target_id", "d1"}, {"state", "sending"}}}}}};
  });
  // The language the toast is made in is the loaded configuration's.
  ASSERT_TRUE(w.FramesUntil([&] { return w.live.history.loaded; }));
  w.Settle();
  // Set again after the frames above, so that the send starts from exactly these devices.
  w.view.devices = {Device("local", "This", true), Device("d1", "Phone", true), Device("d2", "Tablet", false)};
  startHistorySend(w.view, "h1", "all", "", api::Operation{});
  ASSERT_TRUE(w.live.sendCancel);
  const std::string request = w.live.sendRequest;
  EXPECT_EQ(request.size(), 32u);
  // Returns at the check for a running send, before a new request id is made, so the first id must
  // still stand.
  startHistorySend(w.view, "h1", "d1", "", api::Operation{});
  EXPECT_EQ(w.live.sendRequest, request) << "one send at a time";
  ASSERT_TRUE(w.FramesUntil([&] {
    // One step is as long as kSendPollMs, so the pause between two polls can end within a frame's
    // turn.
    w.clock.Advance(150ms);
    return !w.live.sendCancel;
  }));
  auto bodies = w.service->Bodies("POST /v1/submissions");
  ASSERT_EQ(bodies.size(), 1u);
  // "all" includes the offline d2 and leaves out the local device.
  EXPECT_EQ(bodies[0]["device_ids"], (nlohmann::json{"d1", "d2"}));
  EXPECT_EQ(bodies[0]["history_id"], "h1");
  EXPECT_EQ(bodies[0]["request_id"], request);
  EXPECT_EQ(bodies[0]["async"], true);
  EXPECT_GE(polls.load(), 3);
  ASSERT_EQ(w.toasts.items().size(), 1u);
  EXPECT_EQ(w.toasts.items()[0].title, w.view.tr("发送失败"));
  // The error comes from the disposition "failed" in the submission's answer; the operation's own
  // phase does not reach the toast.
  EXPECT_EQ(w.toasts.items()[0].status, "error");
}

TEST(HistoryActions, ASendQueuedForAnOfflineDeviceFreesTheSlotWithoutAToast) {
  SendWindow w;
  w.service->Script("POST /v1/submissions", [](const nlohmann::json&) {
    return std::pair{200, nlohmann::json{{"phase", "committed"}, {"operation_id", "op2"}, {"sync_disposition", "queued"}}};
  });
  // The operation never settles, and its one target is queued for d2, which was offline at the
  // start. The first poll therefore ends the follow, and the clock need not be advanced.
  w.service->Script("GET /v1/operations/op2", [](const nlohmann::json&) {
    return std::pair{200, nlohmann::json{{"id", "op2"}, {"phase", "running"},
                                         {"targets", {{{"target_id", "d2"}, {"state", "queued"}}}}}};
  });
  startHistorySend(w.view, "h1", "d2", "", api::Operation{});
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.sendCancel; })) << "the follow must not wait for the tablet";
  // The disposition "queued" is an expected result and stays silent.
  EXPECT_TRUE(w.toasts.items().empty());
}

TEST(HistoryActions, ACancelledSendAsksTheServiceToCancelAndShowsNothing) {
  SendWindow w;
  w.service->Script("POST /v1/submissions", [](const nlohmann::json&) {
    return std::pair{200, nlohmann::json{{"phase", "processing"}, {"stage", "scanning"}}};
  });
  // The submission stays in processing for good, so nothing but the cancel can end this send.
  w.service->Script("GET /v1/submissions/", [](const nlohmann::json&) {
    return std::pair{200, nlohmann::json{{"phase", "processing"}, {"stage", "scanning"}}};
  });
  w.service->Script("DELETE /v1/submissions/", [](const nlohmann::json&) { return std::pair{200, nlohmann::json::object()}; });
  api::Operation prior;
  prior.id = "op-old";
  prior.request_id = "req-old";
  // Stands for an earlier retry, so that the new record has a chain to take over and not just the
  // prior operation.
  w.live.retryTargets["req-old"].sources = {"op-first"};
  startHistorySend(w.view, "h1", "d1", "op-old:nettrell:d1", prior);
  const std::string request = w.live.sendRequest;
  ASSERT_TRUE(w.live.retryTargets.contains(request));
  EXPECT_EQ(w.live.retryTargets[request].sources, (std::vector<std::string>{"op-first", "op-old"}));
  EXPECT_EQ(w.live.sendRetryItem, "op-old:nettrell:d1");
  // The stage arrives as a closure posted to the UI thread, so frames have to run before it can be
  // seen.
  ASSERT_TRUE(w.FramesUntil([&] {
    w.clock.Advance(100ms);
    return w.live.sendStage == "scanning";
  }));
  // The flag is set before the call, as the UI thread would do it, so that a stage still on its
  // way no longer changes sendStage.
  w.live.sendCancelling = true;
  w.live.sendCancel();
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.sendCancel; }));
  EXPECT_TRUE(w.toasts.items().empty());
  // The answer named no operation, so finishSend erases the record instead of giving it an expiry.
  EXPECT_FALSE(w.live.retryTargets.contains(request)) << "no operation: the record goes";
  EXPECT_EQ(w.service->Bodies("DELETE /v1/submissions/" + request).size(), 1u) << "the service is asked to cancel";
}

// A cancel while the submission is on its way waits for it: the service
// may have taken it, so it is answered, and only then asked to cancel.
TEST(HistoryActions, ACancelLeavesTheSubmitToFinishAndThenAsksTheServiceToCancel) {
  SendWindow w;
  w.service->Script("POST /v1/submissions", [](const nlohmann::json&) {
    return std::pair{200, nlohmann::json{{"phase", "committed"}, {"operation_id", "op3"}, {"sync_disposition", "queued"}}};
  });
  // The target d1 is online and sending and the operation never settles, so the follow would not
  // stop by itself.
  w.service->Script("GET /v1/operations/op3", [](const nlohmann::json&) {
    return std::pair{200, nlohmann::json{{"id", "op3"}, {"phase", "running"},
                                         {"targets", {{{"target_id", "d1"}, {"state", "sending"}}}}}};
  });
  w.service->Script("DELETE /v1/submissions/", [](const nlohmann::json&) { return std::pair{200, nlohmann::json::object()}; });
  // Keeps the answer to the submission back until Open(), so that the cancel falls while the
  // request is under way.
  w.service->Hold("POST /v1/submissions");
  startHistorySend(w.view, "h1", "d1", "", api::Operation{});
  const std::string request = w.live.sendRequest;
  ASSERT_TRUE(WaitUntil([&] { return w.service->Count("POST /v1/submissions") == 1; }, 10s));
  w.live.sendCancelling = true;
  w.live.sendCancel();
  // Runs the mirror for about 200 ms of real time, so that a send which gave up its submission too
  // early would have the chance to show it.
  for (int i = 0; i < 20; ++i) {
    pollMirror(w.live, w.view);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(w.live.sendCancel) << "the send waits for its submission";
  EXPECT_EQ(w.service->Count("DELETE /v1/submissions/"), 0u);
  w.service->Open();
  // Once the submission is answered, the task finds its context ended, asks the service to cancel
  // under the same request id and frees the slot.
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.sendCancel; }));
  EXPECT_EQ(w.service->Bodies("DELETE /v1/submissions/" + request).size(), 1u);
  EXPECT_TRUE(w.toasts.items().empty());
}

// The toast of a send that ended, by what the service answered.
TEST(HistoryActions, TheToastOfAnEndedSendFollowsItsDisposition) {
  // None of the answers names an operation, so each send ends right after the submission. The case
  // without a disposition takes the general warning, and the status 500 fails the submission
  // itself.
  struct Case {
    int status;
    nlohmann::json reply;
    const char* level;  // "" for no toast
    const char* title;
  } cases[] = {
      {200, {{"phase", "committed"}, {"sync_disposition", "disabled"}}, "warning", "同步已暂停"},
      {200, {{"phase", "failed"}}, "warning", "发送失败"},
      {200, {{"phase", "committed"}, {"sync_disposition", "failed"}}, "error", "发送失败"},
      {500, {{"error", "internal"}}, "error", "发送失败"},
      {200, {{"phase", "committed"}, {"sync_disposition", "queued"}}, "", ""},
  };
  for (const Case& c : cases) {
    // A new window for each case, so that a toast of one case cannot be counted in the next.
    SendWindow w;
    w.service->Script("POST /v1/submissions", [&c](const nlohmann::json&) { return std::pair{c.status, c.reply}; });
    ASSERT_TRUE(w.FramesUntil([&] { return w.live.history.loaded; }));
    w.Settle();
    startHistorySend(w.view, "h1", "d1", "", api::Operation{});
    ASSERT_TRUE(w.FramesUntil([&] { return !w.live.sendCancel; })) << c.reply.dump();
    if (std::string_view(c.level).empty()) {
      EXPECT_TRUE(w.toasts.items().empty()) << c.reply.dump();
      continue;
    }
    ASSERT_EQ(w.toasts.items().size(), 1u) << c.reply.dump();
    EXPECT_EQ(w.toasts.items()[0].status, c.level) << c.reply.dump();
    EXPECT_EQ(w.toasts.items()[0].title, w.view.tr(c.title)) << c.reply.dump();
  }
}

}  // namespace
}  // namespace kivo::desktopui
