/*
 * Checks the operations feed at three depths: pure decisions on single records, lists handed
 * straight to a liveState, and a whole window reading from the fake service. Most records start as
 * JSON and pass through decodeOperation, as the service's do, and their times are set relative to
 * now because ages and durations decide what is shown. The window tests move a manual clock and
 * then run frames, since a read runs as a task and posts its result back; request counts and the
 * schedule's next moment show when the feed reads.
 */
#include "app/desktop/internal/desktopui/mirror/live_operations.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/transfers/transfer_cards.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;
using json = nlohmann::json;
using testing::Window;

// The request id is "req-" plus the id, which the retryTargets keys below rely on. The default
// target reports no progress, so such a send earns a card only by failing, by taking 300 ms or by
// being the window's own.
json send(const std::string& id, const std::string& history, const std::string& phase, int64_t createdMs,
          int64_t updatedMs, json targets = json::array({{{"backend_id", "lan"}, {"target_id", "d1"}, {"state", "sent"}}})) {
  return json{{"id", id},          {"request_id", "req-" + id}, {"kind", "send"},   {"history_id", history},
              {"phase", phase},    {"created_at_ms", createdMs}, {"updated_at_ms", updatedMs},
              {"targets", targets}};
}

// A record the test means to be well formed.
api::Operation decoded(const json& j) {
  // A refused record fails the test but does not stop it; the checks go on with an empty
  // operation.
  auto op = decodeOperation(j);
  EXPECT_TRUE(op) << j.dump();
  return op.value_or(api::Operation{});
}

TEST(OperationRecords, DecodeReadsTheServiceKeys) {
  // One record carries both targets and a receive, though its kind is "send": decoding keeps both
  // parts whatever the kind says.
  api::Operation op = decoded(json{
      {"id", "o1"},
      {"request_id", "r1"},
      {"kind", "send"},
      {"history_id", "h1"},
      {"created_at_ms", 10},
      {"updated_at_ms", 20},
      {"phase", "failed"},
      {"error", {{"code", "unavailable"}, {"message", "x"}}},
      {"targets", json::array({{{"backend_id", "lan"},
                                {"target_kind", "device"},
                                {"target_id", "d1"},
                                {"state", "failed"},
                                {"transport_route", "lan_direct"},
                                {"progress", {{"bytes_sent", 5}, {"total_bytes", 9}}},
                                {"error", {{"code", "timeout"}}}}})},
      {"receive", {{"state", "receiving"}, {"file_count", 2}, {"progress", {{"bytes_received", 7}}}}},
  });
  EXPECT_EQ(op.id, "o1");
  EXPECT_EQ(op.request_id, "r1");
  EXPECT_EQ(op.history_id, "h1");
  EXPECT_TRUE(operationDone(op));
  // The operation's own error is enough here; the targets are not looked at.
  EXPECT_TRUE(operationFailed(op));
  EXPECT_EQ(op.error, (api::OperationError{"unavailable", "x"}));
  ASSERT_EQ(op.targets.size(), 1u);
  EXPECT_EQ(op.targets[0].transport_route, "lan_direct");
  ASSERT_TRUE(op.targets[0].progress);
  EXPECT_EQ(op.targets[0].progress->bytes_sent, 5);
  EXPECT_EQ(op.targets[0].error, api::OperationError{"timeout"});
  ASSERT_TRUE(op.receive);
  EXPECT_EQ(op.receive->file_count, 2);
  // The count is nested under "progress" in the JSON but is a plain field of the decoded receive,
  // unlike a target, which keeps its optional progress record.
  EXPECT_EQ(op.receive->bytes_received, 7);
  // The service's word for received files is the cards' "file": such a
  // receive gets a card and a file's title even without a file count.
  for (const char* kind : {"files", "file"}) {
    api::Operation files = decoded(json{
        {"id", "o2"},
        {"kind", "receive"},
        {"phase", "completed"},
        {"created_at_ms", 10},
        {"updated_at_ms", 20},
        {"receive", {{"state", "committed"}, {"content_kind", kind}, {"peer_id", "d-phone"}}},
    });
    ASSERT_TRUE(files.receive) << kind;
    EXPECT_EQ(files.receive->content_kind, "file") << kind;
    // The receive took 10 ms and names no size or file count, so the content kind alone earns the
    // card.
    EXPECT_TRUE(shouldTrackReceiveOp(100, files)) << kind;
    Window w(/*startTasks=*/false);
    EXPECT_EQ(withTransfersView(w.view, [&](const transfersView& t) { return receiveTaskTitle(t, *files.receive); }),
              "来自 d-phone 的文件")
        << kind;
  }
  // Not an object, or a value of the wrong type anywhere: the record is
  // refused whole (the record table's cases are the local API's).
  EXPECT_FALSE(decodeOperation(json::array()));
  EXPECT_FALSE(decodeOperation(json{{"id", 5}}));
  EXPECT_FALSE(decodeOperation(json{{"id", "o3"}, {"targets", json::array({{{"progress", "x"}}})}}));
}

TEST(OperationRecords, WhichSendsAndReceivesGetATransferCard) {
  const int64_t now = 100'000;
  // The base send has no reason for a card: it took 50 ms, names no size and did not fail. Each
  // case's edit or current request id is therefore what decides the result.
  auto sendOp = [&](auto edit) {
    api::Operation op;
    op.kind = "send";
    op.request_id = "r";
    op.phase = "succeeded";
    op.created_at_ms = now - 100;
    op.updated_at_ms = now - 50;
    op.targets.push_back(api::OperationTarget{.backend_id = "lan", .target_id = "d1"});
    edit(op);
    return op;
  };
  // `current` is the request id the window is submitting. The case without targets passes the
  // matching "r" and still expects no card, because the check for targets comes before the rule
  // for the window's own send. Without a start time no duration is computed; otherwise a start of
  // 0 would count as a transfer of almost 100 s.
  struct SendCase {
    const char* name;
    api::Operation op;
    std::string current;
    bool want;
  } sends[] = {
      {"small and quick", sendOp([](api::Operation&) {}), "", false},
      {"no targets", sendOp([](api::Operation& o) { o.targets.clear(); }), "r", false},
      {"the window's own send", sendOp([](api::Operation&) {}), "r", true},
      {"failed", sendOp([](api::Operation& o) { o.phase = "failed"; }), "", true},
      {"an error", sendOp([](api::Operation& o) { o.error = api::OperationError{"x"}; }), "", true},
      {"a target of 1 MiB",
       sendOp([](api::Operation& o) { o.targets[0].progress = api::OperationSendProgress{0, 1 << 20}; }), "", true},
      {"a target just under 1 MiB",
       sendOp([](api::Operation& o) { o.targets[0].progress = api::OperationSendProgress{0, (1 << 20) - 1}; }), "",
       false},
      {"took 300 ms", sendOp([&](api::Operation& o) { o.updated_at_ms = o.created_at_ms + 300; }), "", true},
      {"still running 300 ms after its start",
       sendOp([&](api::Operation& o) {
         // The phase has to change too. While a send runs its end is now, so it has taken 100'000
         // - 99'700 = 300 ms, just enough. Left as "succeeded" it would end at its last update,
         // 99'950, and 250 ms would earn no card.
         o.phase = "sending";
         o.created_at_ms = now - 300;
       }),
       "", true},
      {"no start time", sendOp([&](api::Operation& o) { o.created_at_ms = 0; }), "", false},
  };
  for (const auto& c : sends) EXPECT_EQ(shouldTrackSendOp(c.current, now, c.op), c.want) << c.name;

  // The base receive is a committed text that took 50 ms, again with no reason for a card.
  auto receiveOp = [&](auto edit) {
    api::Operation op;
    op.kind = "receive";
    op.phase = "completed";
    op.created_at_ms = now - 100;
    op.updated_at_ms = now - 50;
    op.receive = api::OperationReceive{.state = "committed", .content_kind = "text"};
    edit(op);
    return op;
  };
  // A discarded receive is turned away before its file count is read, while a failed one passes
  // whatever its size. In the 300 ms case the last update lies after now, which does not matter: a
  // finished transfer is measured from its own two times.
  struct ReceiveCase {
    const char* name;
    api::Operation op;
    bool want;
  } receives[] = {
      {"small text", receiveOp([](api::Operation&) {}), false},
      {"no receive record", receiveOp([](api::Operation& o) { o.receive.reset(); }), false},
      {"discarded, even a file",
       receiveOp([](api::Operation& o) { o.receive->state = "discarded", o.receive->file_count = 1; }), false},
      {"failed", receiveOp([](api::Operation& o) { o.receive->state = "failed"; }), true},
      {"a file", receiveOp([](api::Operation& o) { o.receive->file_count = 1; }), true},
      {"an image", receiveOp([](api::Operation& o) { o.receive->content_kind = "image"; }), true},
      {"a folder", receiveOp([](api::Operation& o) { o.receive->content_kind = "directory"; }), true},
      {"256 KiB", receiveOp([](api::Operation& o) { o.receive->total_bytes = 256 * 1024; }), true},
      {"took 300 ms", receiveOp([](api::Operation& o) { o.updated_at_ms = o.created_at_ms + 300; }), true},
  };
  for (const auto& c : receives) EXPECT_EQ(shouldTrackReceiveOp(now, c.op), c.want) << c.name;
}

TEST(OperationRecords, RetryTargetsOverlayByBackendAndTarget) {
  auto t = [](std::string backend, std::string id, std::string state) {
    return api::OperationTarget{
        .backend_id = std::move(backend), .target_id = std::move(id), .state = std::move(state)};
  };
  // Target id "a" appears under both lan and relay, so matching on the id alone would overwrite
  // the wrong one. The relay target is replaced where it stands, lan "a" keeps its failure, and
  // the unknown lan "c" goes to the end.
  auto got = mergeRetryTargets({t("lan", "a", "failed"), t("lan", "b", "sent"), t("relay", "a", "failed")},
                               {t("relay", "a", "sent"), t("lan", "c", "queued")});
  EXPECT_EQ(got, (std::vector<api::OperationTarget>{t("lan", "a", "failed"), t("lan", "b", "sent"),
                                                    t("relay", "a", "sent"), t("lan", "c", "queued")}));
  // With no earlier targets the overlay is the whole result.
  EXPECT_EQ(mergeRetryTargets({}, {t("lan", "a", "sent")}).size(), 1u);
}

TEST(OperationRecords, ALoadIsDueWhenDirtyOrPastItsRefreshAndNeverTwice) {
  // A zero time stands for no refresh set. The last two cases fix the edge: a refresh at t + 1 ms
  // is not due at t, one at t is.
  const runtime::TimePoint zero{}, t = runtime::FromUnixMs(10'000);
  struct Case {
    const char* name;
    bool loading, client, dirty;
    runtime::TimePoint next;
    bool want;
  } cases[] = {
      {"dirty", false, true, true, zero, true},
      {"dirty while one runs", true, true, true, zero, false},
      {"no client", false, false, true, zero, false},
      {"clean, no refresh set", false, true, false, zero, false},
      {"clean, refresh ahead", false, true, false, t + 1ms, false},
      {"clean, refresh reached", false, true, false, t, true},
  };
  for (const auto& c : cases) {
    feedSchedule schedule(2s, 2s);
    // Cases with a zero time skip this call, so they test a schedule that has had no successful
    // read.
    if (c.next != zero) schedule.Succeeded(c.next);
    if (c.dirty) schedule.Invalidate("asked");
    EXPECT_EQ(operationsLoadDue(c.loading, c.client, schedule, t), c.want) << c.name;
  }
}

TEST(TransferFeed, DismissalsAndSpeedsOfUnlistedOperationsAreDropped) {
  // A bare liveState is enough, because applyOperations takes the list directly and needs no
  // client, window or frame.
  liveState s;
  s.ops.dismiss("kept");
  s.ops.dismiss("forgotten");
  s.ops.snapshotForTesting().speeds["kept-speed"] = transferSpeedSample{10, s.now(), 5};
  s.ops.snapshotForTesting().speeds["forgotten-speed"] = transferSpeedSample{10, s.now(), 5};
  // These have no receive record, so they earn no card; being listed is all that keeps a dismissal
  // or a speed sample.
  auto op = [](std::string id) {
    api::Operation o;
    o.id = std::move(id);
    o.kind = "receive";
    o.phase = "receiving";
    return o;
  };
  s.applyOperations({op("kept"), op("kept-speed")});
  // A dismissal lasts only while its operation is listed, which keeps the set from growing with
  // ids that will not come back.
  EXPECT_EQ(s.ops.dismissed(), (std::set<std::string>{"kept"}));
  EXPECT_TRUE(s.ops.snapshot().speeds.contains("kept-speed"));
  EXPECT_FALSE(s.ops.snapshot().speeds.contains("forgotten-speed"));
}

// A send's speed comes from the bytes its targets report, whatever the
// route: over the local network, through a relay or a peer connection, or
// a route not named; the targets of one send add up. A send none of whose
// targets reports bytes has no sample.
TEST(TransferFeed, ASendsSpeedCountsTheBytesOfEveryRoute) {
  liveState s;
  const int64_t now = runtime::ToUnixMs(s.now());
  constexpr int64_t kMiB = 1 << 20;
  // An empty route or a missing count leaves its key out of the JSON, so the decoder meets an
  // absent field rather than an empty or null one.
  auto target = [&](const std::string& id, const std::string& route, std::optional<int64_t> sent) {
    json t = {{"backend_id", "b"}, {"target_id", id}, {"state", "sending"}};
    if (!route.empty()) t["transport_route"] = route;
    if (sent) t["progress"] = {{"bytes_sent", *sent}, {"total_bytes", 64 * kMiB}};
    return t;
  };
  struct Case {
    std::string name;
    json targets;
    double wantBps;  // 0: no sample at all
  };
  // Each send stood at 1 MiB per reporting target a second ago.
  const std::vector<Case> cases = {
      {"lan_direct", json::array({target("d1", "lan_direct", 3 * kMiB)}), 2.0 * kMiB},
      {"relay", json::array({target("d1", "relay", 3 * kMiB)}), 2.0 * kMiB},
      {"p2p", json::array({target("d1", "p2p", 3 * kMiB)}), 2.0 * kMiB},
      {"no route", json::array({target("d1", "", 3 * kMiB)}), 2.0 * kMiB},
      {"two targets, one silent",
       json::array({target("d1", "relay", 3 * kMiB), target("d2", "p2p", 2 * kMiB), target("d3", "relay", {})}),
       3.0 * kMiB},
      {"none reports bytes", json::array({target("d1", "relay", {}), target("d2", "lan_direct", {})}), 0},
  };
  std::vector<api::Operation> ops;
  for (const auto& c : cases) {
    // A start 400 ms ago gives each running send a card by duration, including the one that
    // reports no bytes. That is why the transfer list can be compared with the number of cases
    // below.
    ops.push_back(decoded(send(c.name, "h-" + c.name, "sending", now - 400, now - 10, c.targets)));
    if (c.wantBps > 0) {
      // The case with several targets has two that report, so its earlier total is 2 MiB. They now
      // stand at 3 + 2 = 5 MiB, and 3 MiB more in one second is the wanted 3 MiB/s.
      const int64_t before = c.targets.size() == 1 ? kMiB : 2 * kMiB;
      // The stored speed is 0, so there is nothing to smooth against and the new rate counts in
      // full.
      s.ops.snapshotForTesting().speeds[c.name] = transferSpeedSample{before, s.now() - 1s, 0};
    }
  }
  s.applyOperations(ops);
  ASSERT_EQ(s.ops.snapshot().transfers.size(), cases.size());
  for (const auto& c : cases) {
    if (c.wantBps == 0) {
      EXPECT_FALSE(s.ops.snapshot().speeds.contains(c.name)) << c.name;
      continue;
    }
    ASSERT_TRUE(s.ops.snapshot().speeds.contains(c.name)) << c.name;
    // A second and the few microseconds this test took.
    EXPECT_NEAR(s.ops.snapshot().speeds.at(c.name).speedBps, c.wantBps, c.wantBps * 0.02) << c.name;
  }
}

// A send can be the newest of its item, in flight and worth a card at
// once: each of the three views holds the whole record (only the item
// index shows a retry's earlier targets), and the cards sort by start,
// newest first, an operation without a start by its last change, equal
// starts by id; the LAN send in flight is sampled for its speed while the
// sample of an operation no longer listed goes; a second read of the same
// list gives the same views.
TEST(TransferFeed, EachViewHoldsWholeRecordsAndCardsSortByStart) {
  liveState s;
  const int64_t now = runtime::ToUnixMs(s.now());
  // Keyed by the new attempt's request id and naming the earlier operation. No targets are given,
  // so the feed has to take them from the listed o-prev.
  s.retryTargets["req-o-all"] = historyRetry{.sources = {"o-prev"}};
  // 2 MiB in total, over the 1 MiB limit, so the send gets a card although it began only 100 ms
  // ago.
  json big = json::array({{{"backend_id", "lan"},
                           {"target_id", "d1"},
                           {"state", "sending"},
                           {"transport_route", "lan_direct"},
                           {"progress", {{"bytes_sent", 10}, {"total_bytes", 2 << 20}}}}});
  auto receive = [&](const std::string& id, int64_t created, int64_t updated) {
    return json{{"id", id},
                {"kind", "receive"},
                {"phase", "completed"},
                {"created_at_ms", created},
                {"updated_at_ms", updated},
                {"receive", {{"state", "committed"}, {"file_count", 1}}}};
  };
  // By start the order is o-all (100 ms ago), r-nocreated (its last change, 3 s ago), the two ties
  // (5 s) and o-prev (30 s). The ties are listed a before b but expected b before a, so the order
  // must come from the sort and not from the list.
  const json listed = json::array({
      send("o-all", "h1", "sending", now - 100, now - 50, big),
      send("o-prev", "h1", "failed", now - 30'000, now - 20'000,
           json::array({{{"backend_id", "lan"}, {"target_id", "d1"}, {"state", "failed"}},
                        {{"backend_id", "relay"}, {"target_id", "d9"}, {"state", "sent"}}})),
      receive("r-tie-a", now - 5000, now - 4000),
      receive("r-tie-b", now - 5000, now - 4000),
      receive("r-nocreated", 0, now - 3000),
  });
  std::vector<api::Operation> ops;
  for (const auto& j : listed) ops.push_back(decoded(j));
  // A sample of an operation the service no longer lists.
  s.ops.snapshotForTesting().speeds["gone"] = transferSpeedSample{10, s.now(), 5};

  for (int read = 1; read <= 2; ++read) {
    SCOPED_TRACE(read);
    s.applyOperations(ops);
    std::vector<std::string> cards;
    for (const auto& op : s.ops.snapshot().transfers) cards.push_back(op.id);
    EXPECT_EQ(cards, (std::vector<std::string>{"o-all", "r-nocreated", "r-tie-b", "r-tie-a", "o-prev"}));
    // o-prev ended 20 s ago, outside the 8 s window, so only the running send is active.
    ASSERT_EQ(s.ops.snapshot().active.size(), 1u);
    ASSERT_FALSE(s.ops.snapshot().transfers.empty());
    for (const api::Operation* op : {&s.ops.snapshot().active[0], &s.ops.snapshot().transfers[0]}) {
      EXPECT_EQ(op->id, "o-all");
      EXPECT_EQ(op->history_id, "h1");
      EXPECT_EQ(op->request_id, "req-o-all");
      EXPECT_EQ(op->targets, ops[0].targets) << "its own target, with its progress";
    }
    ASSERT_EQ(s.ops.snapshot().transfers.back().targets, ops[1].targets)
        << "the earlier attempt's card keeps its targets";
    ASSERT_TRUE(s.ops.snapshot().byHistory.contains("h1"));
    const api::Operation& h1 = s.ops.snapshot().byHistory.at("h1");
    EXPECT_EQ(h1.id, "o-all");
    EXPECT_EQ(h1.phase, "sending");
    // The earlier attempt left d1 failed and d9 sent. Overlaid with this attempt's d1, that gives
    // d1 sending and d9 still sent.
    ASSERT_EQ(h1.targets.size(), 2u);
    EXPECT_EQ(h1.targets[0], ops[0].targets[0]) << "the retried target under this attempt's state";
    EXPECT_EQ(h1.targets[1].target_id, "d9");
    // The receives carry no history id and add nothing to the item index.
    EXPECT_EQ(s.ops.snapshot().byHistory.size(), 1u);
    EXPECT_TRUE(s.ops.snapshot().speeds.contains("o-all")) << "sampled in this read, and kept";
    EXPECT_FALSE(s.ops.snapshot().speeds.contains("gone"));
  }

  // A later, shorter list of other records: each view holds exactly them,
  // nothing of the records it held at the same places before (a send's
  // targets where a receive now is, a receive record where a send is).
  std::vector<api::Operation> later;
  // The send took 500 ms, which earns its card, and ended 1.5 s ago, which keeps it among the
  // active ones although it has succeeded.
  for (const auto& j : json::array({receive("r-later", now - 1000, now - 500),
                                    send("o-later", "h0", "succeeded", now - 2000, now - 1500)})) {
    later.push_back(decoded(j));
  }
  s.applyOperations(later);
  ASSERT_EQ(s.ops.snapshot().transfers.size(), 2u);
  EXPECT_EQ(s.ops.snapshot().transfers[0].id, "r-later");
  EXPECT_TRUE(s.ops.snapshot().transfers[0].targets.empty());
  ASSERT_TRUE(s.ops.snapshot().transfers[0].receive.has_value());
  EXPECT_EQ(s.ops.snapshot().transfers[0].receive->state, "committed");
  EXPECT_EQ(s.ops.snapshot().transfers[0].receive->file_count, 1);
  EXPECT_EQ(s.ops.snapshot().transfers[1].id, "o-later");
  EXPECT_FALSE(s.ops.snapshot().transfers[1].receive.has_value());
  EXPECT_EQ(s.ops.snapshot().transfers[1].targets, later[1].targets);
  ASSERT_EQ(s.ops.snapshot().active.size(), 1u);
  EXPECT_EQ(s.ops.snapshot().active[0].id, "o-later");
  EXPECT_EQ(s.ops.snapshot().active[0].phase, "succeeded");
  ASSERT_EQ(s.ops.snapshot().byHistory.size(), 1u);
  ASSERT_TRUE(s.ops.snapshot().byHistory.contains("h0"));
  EXPECT_EQ(s.ops.snapshot().byHistory.at("h0").id, "o-later");
  EXPECT_EQ(s.ops.snapshot().byHistory.at("h0").targets, later[1].targets) << "no earlier attempt's targets";
  // The reads above listed this retry's operation, so its absence now means it is over and its
  // bookkeeping can go.
  EXPECT_FALSE(s.retryTargets.contains("req-o-all")) << "its operation left the list";
}

TEST(OperationRecords, SpeedSamplesSmoothAndForgetFinishedTransfers) {
  liveState s;
  // Each call is given its time, so the rates below are exact and do not depend on how fast the
  // test runs.
  const runtime::TimePoint t0 = runtime::FromUnixMs(1'000'000);
  EXPECT_EQ(s.ops.updateTransferSpeed("o", 0, t0, true), 0);
  EXPECT_EQ(s.ops.updateTransferSpeed("o", 1000, t0 + 100ms, true), 0) << "under 180 ms: the stored speed";
  // The call at 100 ms must not have replaced the sample: 1000 bytes since t0 in 500 ms is 2000
  // per second. Had it been stored, no new bytes would be left to count.
  EXPECT_DOUBLE_EQ(s.ops.updateTransferSpeed("o", 1000, t0 + 500ms, true), 2000);
  EXPECT_DOUBLE_EQ(s.ops.updateTransferSpeed("o", 500, t0 + 1s, true), 2000) << "a counter that went back";
  // The backward count was not stored either, so the last sample is still 1000 bytes at 500 ms.
  // 1000 more bytes in one second is a rate of 1000, smoothed with the old 2000 to 1650.
  EXPECT_DOUBLE_EQ(s.ops.updateTransferSpeed("o", 2000, t0 + 1500ms, true), 0.35 * 1000 + 0.65 * 2000);
  // Passing false marks the transfer as no longer running: the speed is 0 and the sample is
  // dropped.
  EXPECT_EQ(s.ops.updateTransferSpeed("o", 3000, t0 + 2s, false), 0);
  EXPECT_FALSE(s.ops.snapshot().speeds.contains("o"));
}

// The feed on the stand-in: read at the first frame, again on a signal,
// every 500 ms while something runs, when a recent send leaves its 8 s
// window, 2 s after a failure, and otherwise not at all.
TEST(OperationsFeed, ReadsOnlyWhenDirtyOrDue) {
  Window w;
  const int64_t now = runtime::ToUnixMs(w.clock.Now());
  // Set before the first frame, so the feed's first read already finds it.
  w.service->SetOperations(json::array({send("o1", "h1", "succeeded", now - 2000, now - 1000)}));
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/operations"), 1u);
  ASSERT_EQ(w.live.ops.snapshot().active.size(), 1u) << "finished a second ago: still in the dock's progress";
  // The send ended at now - 1000, so it is 8 s old at now + 7000 and still counts then; the read
  // is set 1 ms later, when it has left.
  EXPECT_EQ(w.live.ops.schedule().At(), runtime::FromUnixMs(now + 7001)) << "when it leaves its 8 s window";
  // The window's wake is set to the same moment, so an idle window draws a frame just when the
  // feed is due.
  EXPECT_EQ(w.live.core->wake->due(), w.live.ops.schedule().At());
  w.clock.Advance(7000ms);
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/operations"), 1u);
  w.clock.Advance(1ms);
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/operations"), 2u);
  EXPECT_TRUE(w.live.ops.snapshot().active.empty());
  EXPECT_EQ(w.live.ops.schedule().At(), runtime::TimePoint{}) << "nothing running, nothing recent: no polling";
  w.clock.Advance(60s);
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/operations"), 2u);

  // Something in flight: every 500 ms.
  w.service->SetOperations(json::array({send("o2", "h1", "sending", runtime::ToUnixMs(w.clock.Now()), 0)}));
  // The event stream has to be open before the push, so that the window is listening when the
  // event comes.
  ASSERT_TRUE(WaitUntil([&] { return w.service->OpenStreams() == 1; }, 10s));
  w.service->Push({"operations"});
  // The count alone is not enough: a request is counted before its reply has been applied, and the
  // new schedule is set only then.
  ASSERT_TRUE(w.FramesUntil([&] { return w.service->Count("GET /v1/operations") == 3 && !w.live.ops.loading(); }));
  EXPECT_EQ(w.live.ops.schedule().At(), w.clock.Now() + 500ms);
  w.clock.Advance(500ms);
  ASSERT_TRUE(w.FramesUntil([&] { return w.service->Count("GET /v1/operations") == 4 && !w.live.ops.loading(); }));

  // A failed read keeps the lists and tries again 2 s later.
  w.service->Refuse("GET /v1/operations", 503, "unavailable");
  w.clock.Advance(500ms);
  ASSERT_TRUE(w.FramesUntil([&] { return w.service->Count("GET /v1/operations") == 5 && !w.live.ops.loading(); }));
  // The running send from the last good list is still there; a failed read does not empty the
  // views.
  EXPECT_EQ(w.live.ops.snapshot().active.size(), 1u);
  EXPECT_EQ(w.live.ops.schedule().At(), w.clock.Now() + 2s);
  w.clock.Advance(1999ms);
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/operations"), 5u);

  // The service away: the history reads find it gone and probe every 2 s;
  // the feed does not probe beside them.
  w.service->ClearRefusals();
  w.service->SetDown(true);
  w.live.history.nextRefresh = {};
  w.clock.Advance(1ms);
  w.Settle();
  ASSERT_FALSE(w.live.history.connected);
  // Counted after this frame because the feed's own 2 s retry falls due in it (1999 ms + 1 ms) and
  // may still add a read.
  const size_t opsReads = w.service->Count("GET /v1/operations");
  const size_t statusReads = w.service->Count("GET /v1/status");
  // Three steps of 2 s should bring three status probes and no operations read.
  for (int i = 0; i < 3; ++i) {
    w.clock.Advance(2s);
    w.Settle();
  }
  EXPECT_EQ(w.service->Count("GET /v1/status"), statusReads + 3);
  EXPECT_EQ(w.service->Count("GET /v1/operations"), opsReads);
  // Back: the history read gets through, and the feed follows.
  w.service->SetDown(false);
  // One more probe interval: the history read succeeds first, and only then does loadOperations
  // get past its check of history.connected.
  w.clock.Advance(2s);
  w.Settle();
  EXPECT_TRUE(w.live.history.connected);
  EXPECT_EQ(w.service->Count("GET /v1/operations"), opsReads + 1);
}

TEST(OperationsFeed, AListBecomesTheItemIndexTheActiveSendsAndTheTransferList) {
  Window w;
  w.Settle();
  const int64_t now = runtime::ToUnixMs(w.clock.Now());
  w.live.ops.dismiss("gone");
  // (A discarded receive is dismissed too.)
  w.live.ops.discard("r-discarded");
  // This id is not in the list set below, so the read has to drop it from the discarded set;
  // r-discarded is listed as still receiving and stays.
  w.live.ops.discard("r-finished");
  // The retry of o-old: the earlier attempt's targets under its request id.
  w.live.retryTargets["req-o-new"] = historyRetry{.sources = {"o-old"}};
  w.live.retryTargets["req-left"] = historyRetry{.seen = true};
  w.live.retryTargets["req-waiting"] = historyRetry{.expiresAt = w.clock.Now() + 1s};
  json big = json::array({{{"backend_id", "lan"}, {"target_id", "d2"}, {"state", "sending"},
                           {"transport_route", "lan_direct"}, {"progress", {{"bytes_sent", 10}, {"total_bytes", 2 << 20}}}}});
  // o-new is too small and too young for a card. "gone" failed and r-discarded has a failed
  // receive, so both would earn one had they not been dismissed. o-stale took 10 s, long enough
  // for a card, but ended 50 s ago. The pairing is neither a send nor a receive and shows up in no
  // view.
  w.service->SetOperations(json::array({
      // newest first, as the service lists them
      send("o-new", "h1", "sending", now - 100, now - 50, json::array({{{"backend_id", "lan"}, {"target_id", "d1"}, {"state", "sending"}}})),
      send("o-old", "h1", "failed", now - 5000, now - 4000,
           json::array({{{"backend_id", "lan"}, {"target_id", "d1"}, {"state", "failed"}},
                        {{"backend_id", "relay"}, {"target_id", "d3"}, {"state", "sent"}}})),
      send("o-big", "h2", "sending", now - 400, now - 10, big),
      send("gone", "h3", "failed", now - 300, now - 200),
      send("o-stale", "h4", "succeeded", now - 60'000, now - 50'000),
      {{"id", "r-file"}, {"kind", "receive"}, {"phase", "completed"}, {"created_at_ms", now - 200},
       {"updated_at_ms", now - 100}, {"receive", {{"state", "committed"}, {"file_count", 1}}}},
      {{"id", "r-discarded"}, {"kind", "receive"}, {"phase", "receiving"}, {"created_at_ms", now - 9000},
       {"receive", {{"state", "failed"}}}},
      {{"id", "p1"}, {"kind", "pairing"}, {"phase", "resolving"}},
  }));
  // The first read found nothing running, so no further read is scheduled; this asks for one
  // without a service event.
  w.live.ops.Invalidate("test");
  // The feed is idle until the next frame starts the read, so the check for a filled index is what
  // makes this wait for the new list.
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.ops.loading() && !w.live.ops.snapshot().byHistory.empty(); }));

  // The newest send of each item; the retry shows the earlier attempt's
  // other target under the new attempt's state of the retried one.
  ASSERT_TRUE(w.live.ops.snapshot().byHistory.contains("h1"));
  const api::Operation& h1 = w.live.ops.snapshot().byHistory.at("h1");
  EXPECT_EQ(h1.id, "o-new");
  ASSERT_EQ(h1.targets.size(), 2u);
  EXPECT_EQ(h1.targets[0].target_id, "d1");
  EXPECT_EQ(h1.targets[0].state, "sending");
  EXPECT_EQ(h1.targets[1].target_id, "d3");
  EXPECT_TRUE(w.live.retryTargets.at("req-o-new").seen);
  EXPECT_FALSE(w.live.retryTargets.contains("req-left")) << "its operation left the list";
  EXPECT_TRUE(w.live.retryTargets.contains("req-waiting"));

  std::vector<std::string> active;
  for (const auto& op : w.live.ops.snapshot().active) active.push_back(op.id);
  // Active sends keep the list's order and are not sorted by start: o-big began before "gone" but
  // comes first. Dismissing a card does not take its send out of this view.
  EXPECT_EQ(active, (std::vector<std::string>{"o-new", "o-old", "o-big", "gone"}));

  // Cards: the failed old attempt, the large send, the received file;
  // newest start first. Dismissed, stale, small and discarded ones stay out.
  std::vector<std::string> cards;
  for (const auto& op : w.live.ops.snapshot().transfers) cards.push_back(op.id);
  EXPECT_EQ(cards, (std::vector<std::string>{"r-file", "o-big", "o-old"}));
  EXPECT_TRUE(w.live.ops.snapshot().speeds.contains("o-big")) << "a direct LAN transfer is sampled";
  EXPECT_EQ(w.live.ops.discarded(), (std::set<std::string>{"r-discarded"})) << "only those still in flight stay";
  EXPECT_EQ(w.live.ops.schedule().At(), w.clock.Now() + 500ms);

  // Once shown, a card stays while the service lists it, however old.
  w.clock.Advance(30s);
  // No invalidation is needed: sends were in flight at the last read, so the 500 ms refresh passed
  // during the 30 s.
  w.service->SetOperations(json::array({send("o-big", "h2", "succeeded", now - 400, now - 10, big)}));
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.ops.loading() && w.live.ops.snapshot().byHistory.size() == 1; }));
  ASSERT_EQ(w.live.ops.snapshot().transfers.size(), 1u);
  EXPECT_EQ(w.live.ops.snapshot().transfers[0].id, "o-big");
  EXPECT_FALSE(w.live.ops.snapshot().speeds.contains("o-big")) << "a finished transfer has no speed";
  // The send ended a little over 30 s ago, well past the 8 s window, so only its card is left.
  EXPECT_TRUE(w.live.ops.snapshot().active.empty());
}

}  // namespace
}  // namespace kivo::desktopui
