/*
 * Pins the transfer UI's visible behaviour: how targets are named, what the cards, bars and
 * headlines say, when the centre hides, and what its buttons do. Part of the tests write
 * operations straight into the live snapshot of a serviceless window state. The others script a
 * fake service, invalidate the operations feed, let the window settle and then read the props, so
 * the loading path is covered as well. Both routes end in the same builders, which take a
 * short-lived record made anew for each call. Time moves only when a test advances the window's
 * clock, so the countdown numbers are exact.
 */
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/activity_rail.h"
#include "app/desktop/internal/desktopui/devices/delivery_section.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/transfers/transfer_cards.h"
#include "app/desktop/internal/desktopui/transfers/transfer_center.h"
#include "app/desktop/internal/desktopui/transfers/transfer_vocabulary.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;
using json = nlohmann::json;
using testing::Window;

// A window state without a service: the source language, two devices
// ("local" and an online phone), an offline laptop, one channel and a peer
// entry the device list does not know.
struct Views {
  // `v.live` points at this member, so a Views must stay where it was built: a copy would still
  // point into the original. Declared first, it is also destroyed after `v`.
  liveState live;
  viewState v;
  Views() {
    v.language = "zh-CN";
    v.live = &live;
    // The order matters, because the bindings below are attached by index: 1 is the phone, 2 the
    // laptop. The last device has an empty name on purpose, which makes its label fall through to
    // the peer entry of the same id.
    v.devices = {
        device{.id = "local", .name = "本机", .deviceID = "self-id", .icon = "desktop"},
        device{.id = "d-phone",
               .name = "Phone",
               .icon = "phone",
               .deviceInfo = desktopui::deviceInfo{"phone", "android"},
               .online = true},
        device{.id = "d-laptop", .name = "Laptop", .icon = "desktop", .online = false},
        device{.id = "d-noname", .name = "", .icon = "tablet", .online = true},
    };
    // The connection path becomes the route text on receive cards: "direct" shows as "直连", "derp"
    // as "中转". The two other devices have no binding, so their cards show no route.
    v.devices[1].bindings.push_back(deviceBinding{.id = "b1", .connectionPath = "direct"});
    v.devices[2].bindings.push_back(deviceBinding{.id = "b2", .connectionPath = "derp"});
    v.channels = {externalChannel{.id = "ch-1", .name = "Team board"}};
    api::PeerStatus peer;
    peer.id = "p-far";
    peer.name = "Far tablet";
    peer.device_info = json{{"kind", "phone"}};
    live.snapshot.partsForTesting().peers["p-far"] = peer;
    api::PeerStatus named;
    named.id = "d-noname";
    named.name = "Named by peer";
    live.snapshot.partsForTesting().peers["d-noname"] = named;
    // A peer that is external only by its kind. It is absent from the channel list, so it proves
    // that the kind alone is enough to treat a target as external.
    api::PeerStatus ext;
    ext.id = "ext-1";
    ext.kind = "external";
    ext.name = "Hub";
    live.snapshot.partsForTesting().peers["ext-1"] = ext;
  }
};

// The transfer centre's record over a window state, for one full
// expression (the frame builds one per call the same way).
struct roomOf {
  explicit roomOf(viewState& v) : frame(frameContextOf(v)), view(transfersViewOf(v, frame)) {}
  operator const transfersView&() const { return view; }  // NOLINT(google-explicit-constructor)

  // The frame must stay declared before the view, since members are initialised in declaration
  // order and the view is built from the frame. The converted reference dies with the temporary,
  // so a test must not keep it past the full expression.
  frameContext frame;
  transfersView view;
};

// Backend "lan" is fixed here, which is why the row ids expected below read "o1:lan:d-phone" or
// "h1:lan:d-phone".
api::OperationTarget target(std::string id, std::string state, std::string kind = "device") {
  return api::OperationTarget{.backend_id = "lan", .target_kind = std::move(kind), .target_id = std::move(id),
                              .state = std::move(state)};
}

TEST(TransferVocabulary, TargetMetaNamesIconsAndRetryDevices) {
  Views s;
  struct Case {
    const char* name;
    api::OperationTarget t;
    std::string label, icon;
    bool external;
    // The device a retry would send to. Empty means the target offers none, as for the own device,
    // a channel, a group, or a target that carries no id at all.
    std::string retry;
  } cases[] = {
      {"the own device", target("local", "failed"), "本机", "desktop", false, ""},
      {"a known phone", target("d-phone", "failed"), "Phone", "phone", false, "d-phone"},
      {"a device without a name stops the search there", target("d-noname", "failed"), "Named by peer", "tablet",
       false, "d-noname"},
      {"only a peer entry", target("p-far", "failed"), "Far tablet", "phone", false, "p-far"},
      {"nothing known", api::OperationTarget{.backend_id = "relay-x", .target_kind = "device"}, "relay-x", "desktop",
       false, ""},
      {"a channel of the list", target("ch-1", "failed"), "Team board", "link", true, ""},
      {"a peer of kind external", target("ext-1", "failed"), "Hub", "link", true, ""},
      {"a group", target("g1", "failed", "group"), "g1", "link", true, ""},
      {"unknown, by its peer id",
       api::OperationTarget{.backend_id = "lan", .target_kind = "device", .peer_id = "p-9", .state = "failed"}, "p-9",
       "desktop", false, "p-9"},
  };
  for (const auto& c : cases) {
    // Label and icon may come from different sources. For "d-noname" the icon "tablet" is the
    // device list's while the name is the peer entry's. With no match the label falls back to the
    // target id or the peer id, and with neither to the backend id.
    deliveryTargetMetaInfo m = deliveryTargetMeta(transferDirectoryOf(s.v), c.t);
    EXPECT_EQ(m.label, c.label) << c.name;
    EXPECT_EQ(m.icon, c.icon) << c.name;
    EXPECT_EQ(m.external, c.external) << c.name;
    EXPECT_EQ(m.retryTarget, c.retry) << c.name;
  }
}

TEST(TransferVocabulary, FailedTargetsErrorTextsAndSummaries) {
  Views s;
  auto failed = [](std::string id, std::string code) {
    api::OperationTarget t = target(std::move(id), "failed");
    t.error = api::OperationError{std::move(code)};
    return t;
  };
  // The receipt stage outranks the error code: the bytes were written out, so the row says that no
  // confirmation came, although the code is "timeout". The same code without that stage reads as a
  // plain failed send with a timeout reason.
  api::OperationTarget unconfirmed = failed("d-phone", "timeout");
  unconfirmed.receipt_stage = "local_written";
  // Progress decides how a paused sync reads. With no bytes sent the pause is a neutral "not
  // sent"; with 10 of 100 gone the transfer broke midway and is shown as an error with the pause
  // as its reason.
  api::OperationTarget pausedAfterBytes = failed("d-phone", "sync_disabled");
  pausedAfterBytes.progress = api::OperationSendProgress{10, 100};
  struct Case {
    const char* name;
    api::OperationTarget t;
    desktopkit::StatusTone tone;
    std::string status, reason;
  } cases[] = {
      {"unconfirmed", unconfirmed, desktopkit::StatusError, "未收到对端确认", "本地已写出，但未收到对端确认"},
      {"paused here", failed("d-phone", "sync_disabled"), desktopkit::StatusNeutral, "本机暂停同步，未发送", ""},
      {"paused after bytes went", pausedAfterBytes, desktopkit::StatusError, "发送失败", "同步已暂停"},
      {"an offline device", failed("d-laptop", "unavailable"), desktopkit::StatusNeutral, "离线", ""},
      {"an online device", failed("d-phone", "unavailable"), desktopkit::StatusNeutral, "未送达", ""},
      {"a timeout", failed("d-phone", "timeout"), desktopkit::StatusError, "发送失败", "连接超时"},
      {"an unknown code", failed("d-phone", "internal"), desktopkit::StatusError, "发送失败", "internal"},
  };
  for (const auto& c : cases) {
    // The directory matters as much as the code: "unavailable" reads "离线" for the laptop, which is
    // listed as offline, but "未送达" for the phone, which is listed as online.
    failedTargetView f = failedTargetPresentation(s.v.context(), transferDirectoryOf(s.v), false, c.t);
    EXPECT_EQ(f.tone, c.tone) << c.name;
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(f.reason, c.reason) << c.name;
  }
  // The "unsupported" code is shared by several failures, so the message text selects the
  // translation. Changing that wording on one side alone would drop the user back to the bare
  // code, as the next check shows for "other".
  EXPECT_EQ(targetErrorText(s.v.context(), std::string("unsupported"),
                            "the receiving device needs a newer version to receive original images"),
            "请更新接收设备上的 Kivo，以接收原格式图片");
  EXPECT_EQ(targetErrorText(s.v.context(), std::string("unsupported"), "other"), "unsupported");
  EXPECT_EQ(targetErrorText(s.v.context(), std::nullopt), "");
  // The last argument picks the wording: false speaks of devices reached, true of a send that
  // merely went out.
  EXPECT_EQ(deliverySummary(s.v.context(), 0, 3, false), "已送达 0/3 台设备");
  EXPECT_EQ(deliverySummary(s.v.context(), 1, 2, true), "已发送 1/2");
  // The summary reads the language at call time, so switching it here is enough. German embeds
  // both numbers in a sentence, which checks that they land in the right places.
  s.v.language = "de";
  EXPECT_EQ(deliverySummary(s.v.context(), 1, 2, false), "Auf 1 von 2 Geräten empfangen");
  // Units step at 1024: 1023 stays in bytes, and 5 * 1024 * 1024 / 2 = 2621440 bytes is 2.5 MB.
  EXPECT_EQ(transferBytesText(1023), "1023 B");
  EXPECT_EQ(transferBytesText(5 * 1024 * 1024 / 2), "2.5 MB");
  // A half rounds up, so 40.5 gives 41.
  EXPECT_EQ(percentText(40.5), "41%");
  // Placeholders take the arguments in order, whether written %d or %s, and %% yields one percent
  // sign without using an argument up.
  EXPECT_EQ(fillFormat("%d 项 (%d%%) %s", {"3", "40", "x"}), "3 项 (40%) x");
}

// `peer` overwrites whatever peer id `r` carries. The phase belongs to the operation and `r.state`
// to the receive; the two are set separately, so a finished receive has to pass both.
api::Operation receiveOp(std::string id, std::string peer, api::OperationReceive r, std::string phase = "receiving") {
  r.peer_id = std::move(peer);
  api::Operation op;
  op.id = std::move(id);
  op.kind = "receive";
  op.phase = std::move(phase);
  op.receive = std::move(r);
  return op;
}

TEST(TransferCards, ReceiveCardsByContentRouteAndState) {
  Views s;
  struct Case {
    const char* name;
    api::Operation op;
    std::string title, subtitle, status, metaLeft;
    // The card's state code: 0 while running, 1 when it ended well, 2 when it failed.
    uint8_t state;
  } cases[] = {
      {"a folder from a device whose peer entry is named",
       receiveOp("r1", "d-noname", {.content_kind = "directory"}), "来自 Named by peer 的文件夹", "来自 Named by peer",
       "接收中…", "正在接收…", 0},
      {"three files", receiveOp("r2", "d-phone", {.content_kind = "file", .file_count = 3}), "3 个文件（来自 Phone）",
       "来自 Phone · 直连", "接收中…", "正在接收…", 0},
      {"one file over the LAN",
       receiveOp("r3", "d-phone", {.content_kind = "mixed", .transport_route = "lan_direct", .file_count = 1}),
       "来自 Phone 的文件", "局域网直传 · 来自 Phone", "接收中…", "正在接收…", 0},
      {"relayed, 40 %",
       receiveOp("r4", "d-laptop",
                 {.content_kind = "text", .bytes_received = 2 * 1024 * 1024, .total_bytes = 5 * 1024 * 1024}),
       "来自 Laptop 的内容", "来自 Laptop · 中转", "40%", "2.0 MB / 5.0 MB", 0},
      {"finished, nothing counted",
       receiveOp("r5", "p-far", {.state = "committed", .content_kind = "image"}, "completed"),
       "来自 Far tablet 的图片", "来自 Far tablet", "已接收", "已保存到历史", 1},
  };
  for (const auto& c : cases) {
    // The title follows content kind and file count: "mixed" with one file is titled as a file,
    // and three files name the count. A LAN route of the operation leads the subtitle, whereas the
    // device's binding route trails it. With a known size, 2 of 5 MB gives the status "40%".
    transferCard card = buildReceiveTaskItem(roomOf(s.v), c.op);
    EXPECT_EQ(card.item.Direction, 1) << c.name;
    EXPECT_EQ(card.item.Title, c.title) << c.name;
    EXPECT_EQ(card.item.Subtitle, c.subtitle) << c.name;
    EXPECT_EQ(card.item.StatusText, c.status) << c.name;
    EXPECT_EQ(card.item.MetaLeft, c.metaLeft) << c.name;
    EXPECT_EQ(card.item.State, c.state) << c.name;
    // Cancel and remove exclude each other: a running receive can only be cancelled, an ended one
    // only removed.
    EXPECT_EQ(card.item.CanCancel, c.state == 0) << c.name;
    EXPECT_EQ(card.item.CanRemove, c.state != 0) << c.name;
  }
  api::Operation failed = receiveOp("r6", "d-phone", {.state = "failed", .content_kind = "file"}, "failed");
  failed.error = api::OperationError{"timeout"};
  transferCard f = buildReceiveTaskItem(roomOf(s.v), failed);
  EXPECT_EQ(f.item.State, 2);
  EXPECT_EQ(f.item.StatusText, "接收失败");
  EXPECT_EQ(f.item.MetaLeft, "连接超时");
  // Without an error to translate, the card still explains itself with a general "interrupted"
  // text instead of an empty line.
  failed.error.reset();
  EXPECT_EQ(buildReceiveTaskItem(roomOf(s.v), failed).item.MetaLeft, "接收中断");

  // The speed shows from 1 KiB/s on.
  api::Operation running = receiveOp("r7", "d-phone", {.content_kind = "file", .bytes_received = 1, .total_bytes = 4});
  // 1000 B/s is under the 1024 threshold, so the right-hand meta stays empty. The sample is keyed
  // by the operation id.
  s.live.ops.snapshotForTesting().speeds["r7"] = transferSpeedSample{.speedBps = 1000};
  EXPECT_EQ(buildReceiveTaskItem(roomOf(s.v), running).item.MetaRight, "");
  s.live.ops.snapshotForTesting().speeds["r7"].speedBps = 2 * 1024 * 1024;
  transferCard fast = buildReceiveTaskItem(roomOf(s.v), running);
  EXPECT_EQ(fast.item.MetaRight, "2.0 MB/s");
  // The card carries its share outside the item as a percentage, not a fraction: 1 of 4 bytes is
  // 25.
  ASSERT_TRUE(fast.progress);
  EXPECT_DOUBLE_EQ(*fast.progress, 25);
}

// The request id is derived from the operation id, so a test claims this send for the window by
// setting `sendRequest` to "req-" plus the id. Every send built here belongs to history item "h1".
api::Operation sendOp(std::string id, std::vector<api::OperationTarget> targets, std::string phase = "sending") {
  api::Operation op;
  op.id = std::move(id);
  op.request_id = "req-" + op.id;
  op.kind = "send";
  op.history_id = "h1";
  op.phase = std::move(phase);
  op.targets = std::move(targets);
  return op;
}

TEST(TransferCards, SendCardsProgressStatesAndButtons) {
  Views s;
  const int64_t MB = 1'000'000;
  api::OperationTarget sent = target("d-phone", "sent");
  sent.progress = api::OperationSendProgress{2 * MB, 2 * MB};
  api::OperationTarget sending = target("d-laptop", "sending");
  sending.progress = api::OperationSendProgress{1 * MB, 4 * MB};
  api::OperationTarget failed = target("d-noname", "failed");
  failed.error = api::OperationError{"timeout"};
  api::Operation running = sendOp("o1", {sent, sending, failed});
  // The share is weighted by bytes, not averaged over targets: (2 + 1) / (2 + 4) = 50 %, whereas
  // the mean of 100 % and 25 % would be 62.5 %. The failed target has no progress and stays out of
  // both sums.
  sendTargetsSummary sum = summarizeSendTargets(roomOf(s.v), running);
  ASSERT_TRUE(sum.progress);
  EXPECT_DOUBLE_EQ(*sum.progress, 50) << "3 of 6 MB; the failed target adds nothing";
  EXPECT_EQ(sum.reached, 1);
  EXPECT_EQ(sum.failed, 1);
  EXPECT_TRUE(sum.retryable);
  transferCard card = buildSendTaskItem(roomOf(s.v), running);
  EXPECT_EQ(card.item.StatusText, "50%");
  EXPECT_EQ(card.item.Subtitle, "正在发送到 3 台设备");
  EXPECT_FALSE(card.item.CanCancel) << "not this window's send";
  EXPECT_FALSE(card.item.CanRemove);
  EXPECT_EQ(card.item.Title, "发送内容") << "an item the window does not know";

  // This window's send: cancel, and "正在取消…" once asked.
  s.live.sendCancel = [] {};
  // Cancelling needs both halves: a cancel function, meaning a send is in flight, and a request id
  // equal to the operation's. Without the match, the button would act on a different send than its
  // card shows.
  s.live.sendRequest = "req-o1";
  EXPECT_TRUE(buildSendTaskItem(roomOf(s.v), running).item.CanCancel);
  s.live.sendCancelling = true;
  EXPECT_EQ(buildSendTaskItem(roomOf(s.v), running).item.StatusText, "正在取消…");
  EXPECT_FALSE(buildSendTaskItem(roomOf(s.v), running).item.CanCancel);
  // Cleared before the table below, because a send in flight turns retry off and its failed cases
  // expect `CanRetry`.
  s.live.sendCancel = nullptr;
  s.live.sendCancelling = false;

  struct Case {
    const char* name;
    std::vector<api::OperationTarget> targets;
    uint8_t state;
    int tone;
    // The outcome depends on the mix of targets. One delivery beside failures is "部分送达" with an
    // error tone; a declined target alone is a warning, not an error; "interrupted" counts as
    // failed. The subtitle's total includes each target however it ended, so one sent, one failed
    // and one discarded give 1/3.
    std::string status, subtitle;
  } cases[] = {
      {"partly delivered", {target("d-phone", "sent"), target("d-laptop", "failed"), target("d-noname", "discarded")},
       2, desktopkit::StatusError, "部分送达", "已送达 1/3 台设备"},
      {"only declined", {target("d-phone", "discarded")}, 2, desktopkit::StatusWarning, "对端未接纳",
       "已送达 0/1 台设备"},
      {"failed", {target("d-phone", "interrupted")}, 2, desktopkit::StatusError, "发送失败", "已送达 0/1 台设备"},
      {"delivered", {target("d-phone", "sent")}, 1, desktopkit::StatusSuccess, "已送达", "已送达 1/1 台设备"},
  };
  for (const auto& c : cases) {
    transferCard done = buildSendTaskItem(roomOf(s.v), sendOp("o2", c.targets, "completed"));
    EXPECT_EQ(done.item.State, c.state) << c.name;
    EXPECT_EQ(done.item.StatusTone, c.tone) << c.name;
    EXPECT_EQ(done.item.StatusText, c.status) << c.name;
    EXPECT_EQ(done.item.Subtitle, c.subtitle) << c.name;
    EXPECT_EQ(done.item.CanRetry, c.state == 2) << c.name;
    EXPECT_TRUE(done.item.CanRemove) << c.name;
  }
  // No retry while a send of this window is in flight.
  s.live.sendCancel = [] {};
  EXPECT_FALSE(buildSendTaskItem(roomOf(s.v), sendOp("o2", {target("d-phone", "failed")}, "completed")).item.CanRetry);
  s.live.sendCancel = nullptr;

  // The speed joins the subtitle from 1 KiB/s on, LAN first.
  api::OperationTarget lan = target("d-phone", "sending");
  // The target's route leads the subtitle and the speed ends it; 2048 B/s is 2.0 KB/s.
  lan.transport_route = "lan_direct";
  s.live.ops.snapshotForTesting().speeds["o3"] = transferSpeedSample{.speedBps = 2048};
  EXPECT_EQ(buildSendTaskItem(roomOf(s.v), sendOp("o3", {lan})).item.Subtitle, "局域网直传 · 正在发送到 1 台设备 · 2.0 KB/s");

  // A title from the item map when the list has not loaded the item.
  api::HistoryItem item;
  item.id = "h1";
  item.kind = "image";
  s.live.history.items["h1"] = item;
  // Before this the unknown item gave "发送内容". Now the map supplies the kind, and an image without
  // a title of its own gets the general clipboard title.
  auto [title, kind] = sendTaskTitleAndKind(roomOf(s.v), running);
  EXPECT_EQ(title, "剪贴板内容");
  EXPECT_EQ(kind, 2);
}

TEST(TransferCards, TargetRowBars) {
  Views s;
  // The row id joins the operation id given here with the target's backend and target ids, so the
  // same device in two operations gets two distinct rows.
  auto row = [&](api::OperationTarget t) { return transferTargetRow(roomOf(s.v), "o1", t); };
  api::OperationTarget failedEarly = target("d-phone", "failed");
  // 1 of 100 bytes would be a bar of 1 %, hardly visible, so a failed row is raised to 12. A
  // failure without progress fills the whole bar instead.
  failedEarly.progress = api::OperationSendProgress{1, 100};
  api::OperationTarget waiting = target("d-phone", "sending");
  waiting.receipt_stage = "local_written";
  api::OperationTarget half = target("d-phone", "sending");
  half.progress = api::OperationSendProgress{512 * 1024, 1024 * 1024};
  struct Case {
    const char* name;
    api::OperationTarget t;
    // The bar in percent. It is not always a measured share: queued rows show 8 and rows waiting
    // for the receipt 94, short of full because delivery isn't confirmed. -1 stands for a running
    // transfer whose size is unknown.
    double progress;
    std::string status;
  } cases[] = {
      {"failed without progress", target("d-phone", "failed"), 100, "发送失败"},
      {"failed at 1 %", failedEarly, 12, "发送失败"},
      {"queued", target("d-phone", "queued"), 8, "排队中"},
      {"waiting for the receipt", waiting, 94, "等待对端确认…"},
      {"half way", half, 50, "50% · 512.0 KB / 1.0 MB"},
      {"sending, size unknown", target("d-phone", "sending"), -1, "正在传输"},
      {"superseded", target("d-phone", "superseded"), 100, "已被新内容替代"},
  };
  for (const auto& c : cases) {
    desktopkit::TransferTargetRow r = row(c.t);
    EXPECT_EQ(r.ID, "o1:lan:d-phone") << c.name;
    EXPECT_DOUBLE_EQ(r.Progress, c.progress) << c.name;
    EXPECT_EQ(r.Status, c.status) << c.name;
  }
  // Queued and delivered rows are told apart by flags as well as by text.
  EXPECT_TRUE(row(target("d-phone", "queued")).Queued);
  EXPECT_TRUE(row(target("d-phone", "sent")).Muted);
}

// The service's configuration names the source language.
void inSourceLanguage(Window& w) {
  // The texts compared by the window tests are the zh-CN ones. The language arrives through the
  // service's configuration, so the window has to settle before any props are built.
  w.service->Answer("/v1/config", json{{"revision", "3"}, {"config", {{"desktop", {{"language", "zh-CN"}}}}}});
  w.Settle();
}

// The request id follows the same "req-" rule as `sendOp`, which lets a test match a listed
// operation to the window's own send. The history ids differ per send here.
json sendJson(const std::string& id, const std::string& phase, int64_t created, int64_t updated, json targets) {
  return json{{"id", id},           {"request_id", "req-" + id}, {"kind", "send"},   {"history_id", "h-" + id},
              {"phase", phase},     {"created_at_ms", created},   {"updated_at_ms", updated},
              {"targets", std::move(targets)}};
}
// `updated_at_ms` repeats the creation time, so a receive that is already complete looks as old as
// its creation.
json receiveJson(const std::string& id, const std::string& phase, const std::string& state, int64_t created,
                 int64_t received, int64_t total) {
  return json{{"id", id},
              {"kind", "receive"},
              {"phase", phase},
              {"created_at_ms", created},
              {"updated_at_ms", created},
              {"receive",
               {{"state", state},
                {"content_kind", "file"},
                {"file_count", 1},
                {"peer_id", "d-x"},
                {"progress", {{"bytes_received", received}, {"total_bytes", total}}}}}};
}

TEST(TransferCenter, HeadlinesFollowTheTasks) {
  Window w;
  inSourceLanguage(w);
  const int64_t now = runtime::ToUnixMs(w.clock.Now());
  // A target at 1 of 4 MiB, that is 25 %, shared by both sends below.
  const json big = json::array({{{"backend_id", "lan"},
                                 {"target_kind", "device"},
                                 {"target_id", "d1"},
                                 {"state", "sending"},
                                 {"progress", {{"bytes_sent", 1 << 20}, {"total_bytes", 4 << 20}}}}});
  // One receive at 40 %.
  w.service->SetOperations(json::array({receiveJson("r1", "receiving", "receiving", now - 1000, 2 << 20, 5 << 20)}));
  // Changing the service's answer alone does nothing to the window: the invalidation makes the
  // feed stale, and settling lets the reload finish. Without both, the props would still describe
  // the previous list.
  w.live.ops.Invalidate("test");
  w.Settle();
  ASSERT_TRUE(sidebarTransferVisible(roomOf(w.view)));
  auto p = transferCenterProps(roomOf(w.view), false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->CountLabel, "进行中 1");
  EXPECT_EQ(p->Direction, 1);
  // The headline share is 2 of 5 MiB = 40 %.
  EXPECT_EQ(p->Tooltip, "正在接收 · 1 项 (40%)");
  // A single running task gets no badge; the number appears with several, as in the next step.
  EXPECT_EQ(p->Badge, "");
  EXPECT_EQ(p->FooterLeft, "1 个接收");
  EXPECT_EQ(w.view.transfers.filter, "all");

  // Two sends and the receive: both directions, a badge of 3, receives first.
  w.service->SetOperations(json::array({sendJson("s1", "sending", now - 500, now, big),
                                        sendJson("s2", "sending", now - 400, now, big),
                                        receiveJson("r1", "receiving", "receiving", now - 1000, 2 << 20, 5 << 20)}));
  w.live.ops.Invalidate("test");
  w.Settle();
  p = transferCenterProps(roomOf(w.view), false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Direction, 2);
  EXPECT_EQ(p->Badge, "3");
  // The footer names receives before sends even though the service listed the receive last.
  EXPECT_EQ(p->FooterLeft, "1 个接收 · 2 个发送");
  EXPECT_EQ(p->TotalCount, 3);

  // "done" with everything still running: no cards, the total still counts.
  w.view.transfers.filter = "done";
  // The filter is read from the view state on each build, so no reload is needed. It narrows the
  // cards but not the total, which keeps the centre on screen with an empty-list text.
  p = transferCenterProps(roomOf(w.view), false);
  EXPECT_TRUE(p->Tasks.empty());
  EXPECT_EQ(p->EmptyLabel, "暂无已结束的传输记录");
  EXPECT_EQ(p->TotalCount, 3);
  w.view.transfers.filter = "all";

  // One failure among finished tasks: never hides, says so.
  json failedTarget = big;
  // `failedTarget` is a copy, so `big` keeps its "sending" state. The old progress stays on the
  // failed target.
  failedTarget[0]["state"] = "failed";
  w.service->SetOperations(json::array({sendJson("s1", "completed", now - 500, now, failedTarget),
                                        sendJson("s2", "completed", now - 400, now, json::array({{{"backend_id", "lan"}, {"target_id", "d1"}, {"state", "sent"}}}))}));
  w.live.ops.Invalidate("test");
  w.Settle();
  p = transferCenterProps(roomOf(w.view), false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Tone, desktopkit::StatusError);
  // Once nothing runs, the badge counts the failures, 1, and not the two listed tasks.
  EXPECT_EQ(p->Badge, "1");
  EXPECT_EQ(p->FooterRight, "异常任务不会自动收起");
  // Far beyond the 8 s, to show that one failure holds back the auto-hide for the successful send
  // beside it too.
  w.clock.Advance(60s);
  EXPECT_TRUE(transferCenterProps(roomOf(w.view), false)) << "a failure keeps the centre";
  EXPECT_EQ(transferSidebarBadgeTone(roomOf(w.view)), desktopkit::StatusError);
}

TEST(TransferCenter, AutoHidesEightSecondsAfterAllEndedWell) {
  Window w;
  inSourceLanguage(w);
  const int64_t now = runtime::ToUnixMs(w.clock.Now());
  w.service->SetOperations(json::array({receiveJson("r1", "completed", "committed", now - 1000, 4, 4)}));
  w.live.ops.Invalidate("test");
  w.Settle();
  ASSERT_EQ(w.live.ops.snapshot().transfers.size(), 1u);
  // The countdown starts when the finished list is seen here, not at the receive's own time: that
  // lies 1 s back and would leave 7 s instead of 8.
  auto p = transferCenterProps(roomOf(w.view), false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->AutoHidePill, "8s 后收起");
  EXPECT_EQ(p->Tooltip, "传输已完成（8s 后自动收起）");
  // No input arrives while the countdown runs, so the operations feed asks for a wake-up within
  // half a second; otherwise the seconds shown would stand still.
  EXPECT_EQ(w.live.ops.schedule().At(), w.clock.Now() + 500ms) << "the countdown keeps the window waking";
  w.clock.Advance(800ms);
  EXPECT_EQ(transferCenterProps(roomOf(w.view), false)->AutoHidePill, "8s 后收起") << "7.2 s rounds up";
  // 1.8 s have passed in all, 6.2 s are left, and rounding up shows 7.
  w.clock.Advance(1000ms);
  EXPECT_EQ(transferCenterProps(roomOf(w.view), false)->AutoHidePill, "7s 后收起");

  // An open popover pauses it; closing starts a fresh 8 s.
  w.view.transfers.popoverOpen = true;
  // Props must be built while the popover is open, as a frame would do, for the running countdown
  // to be dropped. The 30 s that follow then count for nothing.
  p = transferCenterProps(roomOf(w.view), false);
  EXPECT_EQ(p->AutoHidePill, "浮层打开中 · 暂停自动收起");
  w.clock.Advance(30s);
  EXPECT_TRUE(sidebarTransferVisible(roomOf(w.view)));
  w.view.transfers.popoverOpen = false;
  // 31.8 s after the start the answer is a full 8 again, so the countdown was restarted and not
  // merely resumed at 6.2 s.
  EXPECT_EQ(reconcileTransferAutoHide(roomOf(w.view), w.clock.Now()), 8);
  w.clock.Advance(8s);
  // Exactly 8 s is already the end. The receive is not only hidden but entered in the dismissed
  // set.
  EXPECT_FALSE(sidebarTransferVisible(roomOf(w.view)));
  EXPECT_TRUE(w.live.ops.dismissed().contains("r1"));
  // Listed again, it never comes back.
  w.live.ops.Invalidate("test");
  w.Settle();
  // The service still lists r1; it is the dismissed set that filters it out of the reloaded
  // snapshot.
  EXPECT_TRUE(w.live.ops.snapshot().transfers.empty());
}

TEST(TransferCenter, PlaceholderCancelAndRemoval) {
  Window w;
  inSourceLanguage(w);
  int cancels = 0;
  w.live.sendCancel = [&] { ++cancels; };
  // Matches the request id that `sendJson` gives "s1", so the same send can later turn up in the
  // service's list.
  w.live.sendRequest = "req-s1";
  w.live.sendStage = "scanning";
  auto p = transferCenterProps(roomOf(w.view), true);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Tasks.size(), 1u);
  EXPECT_EQ(p->Tasks[0].ID, kPendingSendTaskID);
  EXPECT_EQ(p->Tasks[0].StatusText, "正在扫描目录…");
  // No percentage follows, unlike the 40 % of a listed transfer, because the placeholder has no
  // progress to report.
  EXPECT_EQ(p->Tooltip, "正在发送 · 1 项");
  // The record passed to `transferCenterProps` is already gone at this press. The callback may
  // therefore hold only what the record borrowed, such as the window's live state, and not the
  // record itself.
  p->OnCancelTask(std::string(kPendingSendTaskID));
  p->OnCancelTask(std::string(kPendingSendTaskID));
  EXPECT_EQ(cancels, 1) << "the second press finds the send cancelling";
  EXPECT_EQ(transferCenterProps(roomOf(w.view), true)->Tasks[0].StatusText, "正在取消…");

  // Listed: the placeholder gives way to the operation's card.
  const int64_t now = runtime::ToUnixMs(w.clock.Now());
  w.service->SetOperations(json::array(
      {sendJson("s1", "sending", now, now, json::array({{{"backend_id", "lan"}, {"target_id", "d1"}, {"state", "queued"}}})),
       sendJson("s9", "completed", now - 100, now,
                json::array({{{"backend_id", "lan"}, {"target_id", "d1"}, {"state", "failed"}}}))}));
  w.live.ops.Invalidate("test");
  w.Settle();
  p = transferCenterProps(roomOf(w.view), true);
  // Two cards, not three: s1 carries the window's request id, so the placeholder is dropped and
  // the send isn't shown twice.
  ASSERT_EQ(p->Tasks.size(), 2u);
  EXPECT_EQ(p->Tasks[0].ID, "s1");
  // Cancel on another send's card never cancels this window's send.
  w.live.sendCancelling = false;
  // The cancelling flag was cleared first, because with it set the count would stay at 1 for any
  // id, and the check would prove nothing about s9.
  cancelTransferByID(roomOf(w.view), "s9");
  EXPECT_EQ(cancels, 1);
  // Clear finished keeps the running one; remove takes the last.
  clearFinishedTransfers(roomOf(w.view));
  ASSERT_EQ(w.live.ops.snapshot().transfers.size(), 1u);
  EXPECT_TRUE(w.live.ops.dismissed().contains("s9"));
  // With no send in flight, removing s1 leaves nothing to show, and that closes the popover. s1
  // itself is still "sending" at the service: removal affects only what this window lists.
  w.live.sendCancel = nullptr;
  w.view.transfers.popoverOpen = true;
  dismissTransferOp(roomOf(w.view), "s1");
  EXPECT_TRUE(w.live.ops.snapshot().transfers.empty());
  EXPECT_FALSE(w.view.transfers.popoverOpen);
}

TEST(TransferCenter, ADiscardTheServiceRefusedBringsTheCardBack) {
  // Declared before the window, whose view holds a pointer to it, so it outlives that window.
  revorir::ToastStore toasts;
  Window w;
  w.view.toasts = &toasts;
  w.Settle();
  const int64_t now = runtime::ToUnixMs(w.clock.Now());
  w.service->SetOperations(json::array({receiveJson("r1", "receiving", "receiving", now - 1000, 1, 4 << 20)}));
  w.live.ops.Invalidate("test");
  w.Settle();
  ASSERT_EQ(w.live.ops.snapshot().transfers.size(), 1u);

  // Accepted: the card goes, the request names the escaped id, the feed reloads.
  const size_t reads = w.service->Count("GET /v1/operations");
  cancelTransferByID(roomOf(w.view), "r1");
  // The card goes at once, before the service has answered. Settling then runs the request and its
  // continuation.
  EXPECT_TRUE(w.live.ops.snapshot().transfers.empty());
  w.Settle();
  EXPECT_EQ(w.service->Count("POST /v1/operations/r1/discard"), 1u);
  EXPECT_GT(w.service->Count("GET /v1/operations"), reads);
  // The reload still returns r1 as receiving, since the fake service's list was not changed. The
  // record of discarded ids keeps the card from flickering back.
  EXPECT_TRUE(w.live.ops.snapshot().transfers.empty()) << "a discarded receive stays hidden while it runs";
  EXPECT_TRUE(toasts.items().empty());

  // Refused: the card comes back with an error toast, and stays on reloads.
  w.service->SetOperations(json::array({receiveJson("r2", "receiving", "receiving", now - 900, 1, 4 << 20)}));
  w.live.ops.Invalidate("test");
  w.Settle();
  ASSERT_EQ(w.live.ops.snapshot().transfers.size(), 1u);
  // Must be set before the press, since the request gets its answer during the following settle.
  w.service->Refuse("POST /v1/operations/r2/discard", 409, "conflict");
  discardReceive(roomOf(w.view), "r2");
  EXPECT_TRUE(w.live.ops.snapshot().transfers.empty());
  w.Settle();
  ASSERT_EQ(w.live.ops.snapshot().transfers.size(), 1u);
  EXPECT_EQ(w.live.ops.snapshot().transfers[0].id, "r2");
  // The refusal has to take the id out of both sets. Left in either one, the next reload would
  // filter the receive again; the last invalidation of this step checks that it doesn't.
  EXPECT_FALSE(w.live.ops.dismissed().contains("r2"));
  EXPECT_FALSE(w.live.ops.discarded().contains("r2"));
  EXPECT_EQ(toasts.items().size(), 1u);
  w.live.ops.Invalidate("test");
  w.Settle();
  EXPECT_EQ(w.live.ops.snapshot().transfers.size(), 1u);

  // An id with a slash or dots reaches the service as one path segment.
  w.service->SetOperations(json::array({receiveJson("a/../b?", "receiving", "receiving", now - 800, 1, 4 << 20)}));
  w.live.ops.Invalidate("test");
  w.Settle();
  discardReceive(roomOf(w.view), "a/../b?");
  w.Settle();
  // Unescaped, the slashes would split the path and the question mark would start a query. The
  // dots need no escaping once the slashes around them are encoded.
  EXPECT_EQ(w.service->Count("POST /v1/operations/a%2F..%2Fb%3F/discard"), 1u);
}

TEST(TransferCenter, RetryHandsTheFirstRetryableTargetToTheHistorySend) {
  Views s;
  struct Call {
    std::string history, device, item, op;
  };
  std::vector<Call> calls;
  // Stands in for the history send and records its arguments, so the test sees which target was
  // chosen without sending anything.
  s.v.transfers.startHistorySend = [&](const std::string& h, const std::string& d, const std::string& i,
                                       const api::Operation& op) { calls.push_back({h, d, i, op.id}); };
  api::OperationTarget channel = target("ch-1", "failed");
  api::OperationTarget own = target("local", "failed");
  api::OperationTarget phone = target("d-phone", "interrupted");
  api::OperationTarget laptop = target("d-laptop", "failed");
  // The targets are walked in order: the first was delivered, the channel is external and the own
  // device has no retry target. The interrupted phone is thus the first match, and the laptop,
  // equally retryable, waits for another press.
  s.live.ops.snapshotForTesting().transfers = {
      sendOp("o1", {target("d-noname", "sent"), channel, own, phone, laptop}, "completed")};
  retryTransferOp(roomOf(s.v), "o1");
  ASSERT_EQ(calls.size(), 1u) << "one target per press";
  EXPECT_EQ(calls[0].history, "h1");
  EXPECT_EQ(calls[0].device, "d-phone");
  // From the centre the item id begins with the operation id; the delivery section's retry begins
  // it with the history id instead. A busy marker matches only rows that use the same form.
  EXPECT_EQ(calls[0].item, "o1:lan:d-phone");
  s.live.sendCancel = [] {};
  retryTransferOp(roomOf(s.v), "o1");
  EXPECT_EQ(calls.size(), 1u) << "refused while a send is in flight";
}

entry itemWith(std::vector<api::HistoryTargetSync> targets, std::vector<api::HistoryBackendSync> backends,
               std::string syncState) {
  // The id equals the history id `sendOp` uses, which is how the live send is found for this item.
  entry e;
  e.id = "h1";
  e.syncTargets = std::move(targets);
  e.syncBackends = std::move(backends);
  e.syncState = std::move(syncState);
  return e;
}

TEST(DeliverySection, ChoosesTheLiveSendThenTheStoredTargetsThenTheBackends) {
  Views s;
  // The live send: one received, one timed out on an online device.
  api::OperationTarget received = target("d-phone", "sent");
  received.receipt_stage = "remote_received";
  api::OperationTarget timedOut = target("d-noname", "failed");
  timedOut.error = api::OperationError{"timeout"};
  // The delivery section looks the send up by history id, not in the transfer list, so it is
  // stored in that map here.
  s.live.ops.snapshotForTesting().byHistory["h1"] = sendOp("o1", {received, timedOut}, "completed");
  entry e = itemWith({}, {}, "partial");
  std::optional<api::Operation> shown;
  desktopkit::DeliveryCardProps p = deliveryCardProps(s.v, e, false, &shown);
  ASSERT_TRUE(shown);
  EXPECT_EQ(p.Title, "送达情况");
  EXPECT_EQ(p.Summary, "已送达 1/2 台设备");
  EXPECT_EQ(p.Tone, desktopkit::StatusError);
  ASSERT_EQ(p.Targets.size(), 2u);
  // "remote_received" is the stage that confirms a delivery; the laptop-style "local_written"
  // stage used further down still waits for it.
  EXPECT_TRUE(p.Targets[0].Confirmed);
  EXPECT_EQ(p.Targets[1].Status, "发送失败");
  EXPECT_EQ(p.Targets[1].Reason, "连接超时");
  EXPECT_TRUE(p.Targets[1].Retryable);
  EXPECT_EQ(p.Targets[1].ID, "h1:lan:d-noname");

  // Offline and unavailable: a neutral row and a neutral card.
  api::OperationTarget offline = target("d-laptop", "failed");
  offline.error = api::OperationError{"unavailable"};
  // Replacing the timeout with an unavailable offline device changes the whole card: its tone
  // turns from error to neutral, though 1 of 2 devices is still unreached.
  s.live.ops.snapshotForTesting().byHistory["h1"] = sendOp("o1", {received, offline}, "completed");
  p = deliveryCardProps(s.v, e, false, &shown);
  EXPECT_EQ(p.Targets[1].Status, "离线");
  EXPECT_EQ(p.Tone, desktopkit::StatusNeutral);

  // A retry of the second target under way: only that row is busy.
  s.live.sendRequest = "req-new";
  // A row is busy when this string equals its row id, history id first. Other rows of the same
  // card stay idle.
  s.live.sendRetryItem = "h1:lan:d-laptop";
  p = deliveryCardProps(s.v, e, false, &shown);
  EXPECT_FALSE(p.Targets[0].RetryBusy);
  EXPECT_TRUE(p.Targets[1].RetryBusy);
  s.live.sendRetryItem.clear();

  // The live send gone: the stored targets, without progress.
  s.live.ops.snapshotForTesting().byHistory.clear();
  // The second stored target has no backend id and is dropped, which leaves one row. An empty id
  // could not form a usable row id or retry.
  e.syncTargets = {api::HistoryTargetSync{.backend_id = "lan", .target_kind = "device", .target_id = "d-phone",
                                          .state = "sending", .receipt_stage = "local_written"},
                   api::HistoryTargetSync{.backend_id = "", .target_id = "skipped"}};
  p = deliveryCardProps(s.v, e, true, &shown);
  ASSERT_EQ(p.Targets.size(), 1u);
  EXPECT_EQ(p.Targets[0].Status, "等待对端确认…");
  EXPECT_EQ(p.Summary, "正在传输到 1 台设备");
  EXPECT_TRUE(p.InDrawer && p.Compact);

  // No targets: the backends, the plug-in's name once.
  s.v.transfers.syncPluginName = [](const std::string& b) { return b == "builtin.nettrell" ? "Nettrell 同步" : "Git"; };
  // Tried only because the item has neither a live send nor stored targets. The second backend
  // carries two codes, "disabled" and "timeout"; the reason shown below is the pause, so the first
  // of them wins.
  e = itemWith({}, {{"builtin.nettrell", "sent", "", ""}, {"git-1", "failed", "disabled", "timeout"}}, "partial");
  p = deliveryCardProps(s.v, e, false, &shown);
  // `shown` still held the operation of the earlier call, so the function has to clear the output
  // and not just leave it alone.
  EXPECT_FALSE(shown);
  EXPECT_EQ(p.Title, "同步渠道");
  EXPECT_EQ(p.Summary, "同步状态：部分发送");
  ASSERT_EQ(p.Targets.size(), 2u);
  EXPECT_EQ(p.Targets[0].Label, "Nettrell 同步");
  // The id follows the plug-in's name to tell backends of one plug-in apart; the built-in one
  // shows its name alone.
  EXPECT_EQ(p.Targets[1].Label, "Git · git-1");
  EXPECT_EQ(p.Targets[1].Reason, "同步已暂停");

  // Nothing at all: the status line.
  p = deliveryCardProps(s.v, itemWith({}, {}, ""), true, &shown);
  EXPECT_TRUE(p.Targets.empty());
  EXPECT_EQ(p.FallbackValue, "未请求同步");
  EXPECT_TRUE(p.InDrawer);
  // The drawer flag passes through, but without any target the card isn't compact, unlike the
  // earlier drawer case with one row.
  EXPECT_FALSE(p.Compact);
}

// A clip whose send found no device to take it used to read "sync not
// requested", as if nobody had asked: it says that it did not go, on the
// status line and on the channel's row alike.
TEST(DeliverySection, AClipNoDeviceCouldTakeSaysItWasNotSent) {
  Views s;
  std::optional<api::Operation> shown;
  desktopkit::DeliveryCardProps p = deliveryCardProps(s.v, itemWith({}, {}, "no_targets"), false, &shown);
  EXPECT_EQ(p.FallbackValue, "没有可连接的设备，未发送");
  EXPECT_EQ(p.FallbackTone, desktopkit::StatusWarning);
  // The same outcome with a backend row present: the text moves from the fallback line to the
  // summary and the row's status, and the warning tone stays.
  p = deliveryCardProps(s.v, itemWith({}, {{"builtin.nettrell", "no_targets", "no_targets", ""}}, "no_targets"), false,
                        &shown);
  EXPECT_EQ(p.Summary, "同步状态：没有可连接的设备，未发送");
  EXPECT_EQ(p.Tone, desktopkit::StatusWarning);
  ASSERT_EQ(p.Targets.size(), 1u);
  EXPECT_EQ(p.Targets[0].Status, "没有可连接的设备，未发送");
}

TEST(DeliverySection, DrawsTheCardAndSendsItsRetryForTheSelectedItem) {
  Views s;
  std::vector<std::string> retries;
  s.v.transfers.startHistorySend = [&](const std::string& h, const std::string& d, const std::string& i,
                                       const api::Operation&) { retries.push_back(h + "|" + d + "|" + i); };
  api::OperationTarget failed = target("d-phone", "failed");
  failed.error = api::OperationError{"timeout"};
  // The delivered laptop offers no retry, so the "retry" element searched for below can only
  // belong to the phone's row.
  s.live.ops.snapshotForTesting().byHistory["h1"] = sendOp("o1", {target("d-laptop", "sent"), failed}, "completed");
  entry e = itemWith({}, {}, "partial");
  s.v.selected = "h1";
  desktopkit::testutil::Harness h(false, 700, 500);
  // A click takes effect when the next frame is built, so each press below is followed by one
  // frame.
  auto frame = [&] {
    h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) { renderDeliverySection(s.v, ui, false, nullptr, e, false); });
  };
  frame();
  ASSERT_NE(h.ui().Find("card"), nullptr);
  // Expand, then press the failed row's retry.
  const ui::Element& header = h.Get("trigger");
  // The position is read before the next frame rebuilds the elements. Clicking the centre of the
  // rectangle keeps the test independent of the exact layout.
  h.win().Click(header.rect.x + header.rect.w / 2, header.rect.y + header.rect.h / 2);
  frame();
  // Found only after the card was expanded, and looked up again because the earlier frame's
  // elements are out of date.
  const ui::Element* retry = h.ui().Find("retry");
  ASSERT_NE(retry, nullptr);
  h.win().Click(retry->rect.x + retry->rect.w / 2, retry->rect.y + retry->rect.h / 2);
  frame();
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0], "h1|d-phone|h1:lan:d-phone");
}

// The rail holds the centre under its own key (the centre's trigger keys
// itself), in the full rail and in the narrow window's strip alike; with
// nothing to show there is neither.
TEST(TransferCenter, DrawsInTheRailUnderItsKey) {
  // A fresh state and harness for each layout, so nothing pressed or remembered in the full rail
  // carries over to the strip.
  for (const bool strip : {false, true}) {
    Views s;
    // The rail draws the centre through the view's hooks, which have to be bound before the first
    // frame.
    bindTransferCenterHooks(s.v.hooks);
    s.live.ops.snapshotForTesting().transfers = {sendOp("o1", {target("d-phone", "sending")})};
    desktopkit::testutil::Harness h(false, strip ? 800 : 400, 600);
    auto frame = [&] {
      h.Frame([&](const desktopkit::Kit&, ui::Ui& ui) { renderActivityRail(s.v, ui, false, nullptr, strip); });
    };
    frame();
    const ui::Element& centre = h.At({strip ? "activity-rail-strip" : "activity-rail", "transfer-center"});
    const ui::Element* trigger = h.Child(centre, "trigger");
    ASSERT_NE(trigger, nullptr) << "strip " << strip;
    EXPECT_GT(trigger->rect.w, 0) << "strip " << strip;
    EXPECT_GE(trigger->rect.x, centre.rect.x) << "strip " << strip;
    // The trigger must lie inside the centre's box; half a pixel of slack allows for fractional
    // layout positions.
    EXPECT_LE(trigger->rect.x + trigger->rect.w, centre.rect.x + centre.rect.w + 0.5f) << "strip " << strip;

    s.live.ops.snapshotForTesting().transfers.clear();
    // Emptying the snapshot is enough: the next frame leaves out the centre and its key together,
    // so no empty box remains in the rail.
    frame();
    EXPECT_EQ(h.ui().Find("transfer-center"), nullptr) << "strip " << strip;
  }
}

TEST(TransferFeed, StoredTargetsBecomeASend) {
  entry e = itemWith({api::HistoryTargetSync{.backend_id = "lan",
                                             .target_kind = "device",
                                             .target_id = "d1",
                                             .peer_id = "p1",
                                             .state = "failed",
                                             .transport_route = "lan_direct",
                                             .error_code = "timeout",
                                             .updated_at_ms = 5},
                      api::HistoryTargetSync{.backend_id = "lan", .target_id = ""}},
                     {}, "failed");
  // Stored targets are turned into an ordinary send, so the code for live sends can present them.
  // The second target has an empty id and is skipped.
  std::optional<api::Operation> op = persistedOperationForEntry(&e);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->kind, "send");
  EXPECT_EQ(op->history_id, "h1");
  ASSERT_EQ(op->targets.size(), 1u);
  // The stored error code becomes an operation error, which the usual failure texts can read.
  // Progress is not stored, so it stays unset and does not become zero.
  EXPECT_EQ(op->targets[0].error, api::OperationError{"timeout"});
  EXPECT_FALSE(op->targets[0].progress);
  EXPECT_TRUE(operationFailed(*op));
  EXPECT_FALSE(persistedOperationForEntry(nullptr));
  // What remains is the incomplete target, and an item with no usable target gives no operation at
  // all, not a send with an empty list.
  e.syncTargets.erase(e.syncTargets.begin());
  EXPECT_FALSE(persistedOperationForEntry(&e)) << "no target with both ids";
}

}  // namespace
}  // namespace kivo::desktopui
