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

json send(const std::string& id, const std::string& history, const std::string& phase, int64_t createdMs,
          int64_t updatedMs, json targets = json::array({{{"backend_id", "lan"}, {"target_id", "d1"}, {"state", "sent"}}})) {
  return json{{"id", id},          {"request_id", "req-" + id}, {"kind", "send"},   {"history_id", history},
              {"phase", phase},    {"created_at_ms", createdMs}, {"updated_at_ms", updatedMs},
              {"targets", targets}};
}

// A record the test means to be well formed.
Operation decoded(const json& j) {
  auto op = decodeOperation(j);
  EXPECT_TRUE(op) << j.dump();
  return op.value_or(Operation{});
}

TEST(OperationRecords, DecodeReadsTheServiceKeys) {
  Operation op = decoded(json{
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
  EXPECT_EQ(op.requestID, "r1");
  EXPECT_EQ(op.historyID, "h1");
  EXPECT_TRUE(op.done());
  EXPECT_TRUE(op.failed());
  EXPECT_EQ(op.errorCode, "unavailable");
  ASSERT_EQ(op.targets.size(), 1u);
  EXPECT_EQ(op.targets[0].transportRoute, "lan_direct");
  ASSERT_TRUE(op.targets[0].progress);
  EXPECT_EQ(op.targets[0].progress->bytesSent, 5);
  EXPECT_EQ(op.targets[0].errorCode, "timeout");
  ASSERT_TRUE(op.receive);
  EXPECT_EQ(op.receive->fileCount, 2);
  EXPECT_EQ(op.receive->bytesReceived, 7);
  // The service's word for received files is the cards' "file": such a
  // receive gets a card and a file's title even without a file count.
  for (const char* kind : {"files", "file"}) {
    Operation files = decoded(json{
        {"id", "o2"},
        {"kind", "receive"},
        {"phase", "completed"},
        {"created_at_ms", 10},
        {"updated_at_ms", 20},
        {"receive", {{"state", "committed"}, {"content_kind", kind}, {"peer_id", "d-phone"}}},
    });
    ASSERT_TRUE(files.receive) << kind;
    EXPECT_EQ(files.receive->contentKind, "file") << kind;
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
  auto sendOp = [&](auto edit) {
    Operation op;
    op.kind = "send";
    op.requestID = "r";
    op.phase = "succeeded";
    op.createdAtMs = now - 100;
    op.updatedAtMs = now - 50;
    op.targets.push_back(OperationTarget{.backendID = "lan", .targetID = "d1"});
    edit(op);
    return op;
  };
  struct SendCase {
    const char* name;
    Operation op;
    std::string current;
    bool want;
  } sends[] = {
      {"small and quick", sendOp([](Operation&) {}), "", false},
      {"no targets", sendOp([](Operation& o) { o.targets.clear(); }), "r", false},
      {"the window's own send", sendOp([](Operation&) {}), "r", true},
      {"failed", sendOp([](Operation& o) { o.phase = "failed"; }), "", true},
      {"an error", sendOp([](Operation& o) { o.errorCode = "x"; }), "", true},
      {"a target of 1 MiB", sendOp([](Operation& o) { o.targets[0].progress = OperationProgress{0, 1 << 20}; }), "", true},
      {"a target just under 1 MiB",
       sendOp([](Operation& o) { o.targets[0].progress = OperationProgress{0, (1 << 20) - 1}; }), "", false},
      {"took 300 ms", sendOp([&](Operation& o) { o.updatedAtMs = o.createdAtMs + 300; }), "", true},
      {"still running 300 ms after its start",
       sendOp([&](Operation& o) {
         o.phase = "sending";
         o.createdAtMs = now - 300;
       }),
       "", true},
      {"no start time", sendOp([&](Operation& o) { o.createdAtMs = 0; }), "", false},
  };
  for (const auto& c : sends) EXPECT_EQ(shouldTrackSendOp(c.current, now, c.op), c.want) << c.name;

  auto receiveOp = [&](auto edit) {
    Operation op;
    op.kind = "receive";
    op.phase = "completed";
    op.createdAtMs = now - 100;
    op.updatedAtMs = now - 50;
    op.receive = OperationReceive{.state = "committed", .contentKind = "text"};
    edit(op);
    return op;
  };
  struct ReceiveCase {
    const char* name;
    Operation op;
    bool want;
  } receives[] = {
      {"small text", receiveOp([](Operation&) {}), false},
      {"no receive record", receiveOp([](Operation& o) { o.receive.reset(); }), false},
      {"discarded, even a file", receiveOp([](Operation& o) { o.receive->state = "discarded", o.receive->fileCount = 1; }),
       false},
      {"failed", receiveOp([](Operation& o) { o.receive->state = "failed"; }), true},
      {"a file", receiveOp([](Operation& o) { o.receive->fileCount = 1; }), true},
      {"an image", receiveOp([](Operation& o) { o.receive->contentKind = "image"; }), true},
      {"a folder", receiveOp([](Operation& o) { o.receive->contentKind = "directory"; }), true},
      {"256 KiB", receiveOp([](Operation& o) { o.receive->totalBytes = 256 * 1024; }), true},
      {"took 300 ms", receiveOp([](Operation& o) { o.updatedAtMs = o.createdAtMs + 300; }), true},
  };
  for (const auto& c : receives) EXPECT_EQ(shouldTrackReceiveOp(now, c.op), c.want) << c.name;
}

TEST(OperationRecords, RetryTargetsOverlayByBackendAndTarget) {
  auto t = [](std::string backend, std::string id, std::string state) {
    return OperationTarget{.backendID = std::move(backend), .targetID = std::move(id), .state = std::move(state)};
  };
  auto got = mergeRetryTargets({t("lan", "a", "failed"), t("lan", "b", "sent"), t("relay", "a", "failed")},
                               {t("relay", "a", "sent"), t("lan", "c", "queued")});
  EXPECT_EQ(got, (std::vector<OperationTarget>{t("lan", "a", "failed"), t("lan", "b", "sent"), t("relay", "a", "sent"),
                                               t("lan", "c", "queued")}));
  EXPECT_EQ(mergeRetryTargets({}, {t("lan", "a", "sent")}).size(), 1u);
}

TEST(OperationRecords, ALoadIsDueWhenDirtyOrPastItsRefreshAndNeverTwice) {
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
  for (const auto& c : cases) EXPECT_EQ(operationsLoadDue(c.loading, c.client, c.dirty, c.next, t), c.want) << c.name;
}

TEST(TransferFeed, DismissalsAndSpeedsOfUnlistedOperationsAreDropped) {
  liveState s;
  s.dismissedTransfers = {"kept", "forgotten"};
  s.transferSpeeds["kept-speed"] = transferSpeedSample{10, s.now(), 5};
  s.transferSpeeds["forgotten-speed"] = transferSpeedSample{10, s.now(), 5};
  auto op = [](std::string id) {
    Operation o;
    o.id = std::move(id);
    o.kind = "receive";
    o.phase = "receiving";
    return o;
  };
  s.applyOperations({op("kept"), op("kept-speed")});
  EXPECT_EQ(s.dismissedTransfers, (std::set<std::string>{"kept"}));
  EXPECT_TRUE(s.transferSpeeds.contains("kept-speed"));
  EXPECT_FALSE(s.transferSpeeds.contains("forgotten-speed"));
}

// A send's speed comes from the bytes its targets report, whatever the
// route: over the local network, through a relay or a peer connection, or
// a route not named; the targets of one send add up. A send none of whose
// targets reports bytes has no sample.
TEST(TransferFeed, ASendsSpeedCountsTheBytesOfEveryRoute) {
  liveState s;
  const int64_t now = runtime::ToUnixMs(s.now());
  constexpr int64_t kMiB = 1 << 20;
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
  std::vector<Operation> ops;
  for (const auto& c : cases) {
    ops.push_back(decoded(send(c.name, "h-" + c.name, "sending", now - 400, now - 10, c.targets)));
    if (c.wantBps > 0) {
      const int64_t before = c.targets.size() == 1 ? kMiB : 2 * kMiB;
      s.transferSpeeds[c.name] = transferSpeedSample{before, s.now() - 1s, 0};
    }
  }
  s.applyOperations(ops);
  ASSERT_EQ(s.transferOps.size(), cases.size());
  for (const auto& c : cases) {
    if (c.wantBps == 0) {
      EXPECT_FALSE(s.transferSpeeds.contains(c.name)) << c.name;
      continue;
    }
    ASSERT_TRUE(s.transferSpeeds.contains(c.name)) << c.name;
    // A second and the few microseconds this test took.
    EXPECT_NEAR(s.transferSpeeds.at(c.name).speedBps, c.wantBps, c.wantBps * 0.02) << c.name;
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
  s.retryTargets["req-o-all"] = historyRetry{.sources = {"o-prev"}};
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
  const json listed = json::array({
      send("o-all", "h1", "sending", now - 100, now - 50, big),
      send("o-prev", "h1", "failed", now - 30'000, now - 20'000,
           json::array({{{"backend_id", "lan"}, {"target_id", "d1"}, {"state", "failed"}},
                        {{"backend_id", "relay"}, {"target_id", "d9"}, {"state", "sent"}}})),
      receive("r-tie-a", now - 5000, now - 4000),
      receive("r-tie-b", now - 5000, now - 4000),
      receive("r-nocreated", 0, now - 3000),
  });
  std::vector<Operation> ops;
  for (const auto& j : listed) ops.push_back(decoded(j));
  // A sample of an operation the service no longer lists.
  s.transferSpeeds["gone"] = transferSpeedSample{10, s.now(), 5};

  for (int read = 1; read <= 2; ++read) {
    SCOPED_TRACE(read);
    s.applyOperations(ops);
    std::vector<std::string> cards;
    for (const auto& op : s.transferOps) cards.push_back(op.id);
    EXPECT_EQ(cards, (std::vector<std::string>{"o-all", "r-nocreated", "r-tie-b", "r-tie-a", "o-prev"}));
    ASSERT_EQ(s.activeOps.size(), 1u);
    ASSERT_FALSE(s.transferOps.empty());
    for (const Operation* op : {&s.activeOps[0], &s.transferOps[0]}) {
      EXPECT_EQ(op->id, "o-all");
      EXPECT_EQ(op->historyID, "h1");
      EXPECT_EQ(op->requestID, "req-o-all");
      EXPECT_EQ(op->targets, ops[0].targets) << "its own target, with its progress";
    }
    ASSERT_EQ(s.transferOps.back().targets, ops[1].targets) << "the earlier attempt's card keeps its targets";
    ASSERT_TRUE(s.opsByHistory.contains("h1"));
    const Operation& h1 = s.opsByHistory.at("h1");
    EXPECT_EQ(h1.id, "o-all");
    EXPECT_EQ(h1.phase, "sending");
    ASSERT_EQ(h1.targets.size(), 2u);
    EXPECT_EQ(h1.targets[0], ops[0].targets[0]) << "the retried target under this attempt's state";
    EXPECT_EQ(h1.targets[1].targetID, "d9");
    EXPECT_EQ(s.opsByHistory.size(), 1u);
    EXPECT_TRUE(s.transferSpeeds.contains("o-all")) << "sampled in this read, and kept";
    EXPECT_FALSE(s.transferSpeeds.contains("gone"));
  }

  // A later, shorter list of other records: each view holds exactly them,
  // nothing of the records it held at the same places before (a send's
  // targets where a receive now is, a receive record where a send is).
  std::vector<Operation> later;
  for (const auto& j : json::array({receive("r-later", now - 1000, now - 500),
                                    send("o-later", "h0", "succeeded", now - 2000, now - 1500)})) {
    later.push_back(decoded(j));
  }
  s.applyOperations(later);
  ASSERT_EQ(s.transferOps.size(), 2u);
  EXPECT_EQ(s.transferOps[0].id, "r-later");
  EXPECT_TRUE(s.transferOps[0].targets.empty());
  ASSERT_TRUE(s.transferOps[0].receive.has_value());
  EXPECT_EQ(s.transferOps[0].receive->state, "committed");
  EXPECT_EQ(s.transferOps[0].receive->fileCount, 1);
  EXPECT_EQ(s.transferOps[1].id, "o-later");
  EXPECT_FALSE(s.transferOps[1].receive.has_value());
  EXPECT_EQ(s.transferOps[1].targets, later[1].targets);
  ASSERT_EQ(s.activeOps.size(), 1u);
  EXPECT_EQ(s.activeOps[0].id, "o-later");
  EXPECT_EQ(s.activeOps[0].phase, "succeeded");
  ASSERT_EQ(s.opsByHistory.size(), 1u);
  ASSERT_TRUE(s.opsByHistory.contains("h0"));
  EXPECT_EQ(s.opsByHistory.at("h0").id, "o-later");
  EXPECT_EQ(s.opsByHistory.at("h0").targets, later[1].targets) << "no earlier attempt's targets";
  EXPECT_FALSE(s.retryTargets.contains("req-o-all")) << "its operation left the list";
}

TEST(OperationRecords, SpeedSamplesSmoothAndForgetFinishedTransfers) {
  liveState s;
  const runtime::TimePoint t0 = runtime::FromUnixMs(1'000'000);
  EXPECT_EQ(s.updateTransferSpeed("o", 0, t0, true), 0);
  EXPECT_EQ(s.updateTransferSpeed("o", 1000, t0 + 100ms, true), 0) << "under 180 ms: the stored speed";
  EXPECT_DOUBLE_EQ(s.updateTransferSpeed("o", 1000, t0 + 500ms, true), 2000);
  EXPECT_DOUBLE_EQ(s.updateTransferSpeed("o", 500, t0 + 1s, true), 2000) << "a counter that went back";
  EXPECT_DOUBLE_EQ(s.updateTransferSpeed("o", 2000, t0 + 1500ms, true), 0.35 * 1000 + 0.65 * 2000);
  EXPECT_EQ(s.updateTransferSpeed("o", 3000, t0 + 2s, false), 0);
  EXPECT_FALSE(s.transferSpeeds.contains("o"));
}

// The feed on the stand-in: read at the first frame, again on a signal,
// every 500 ms while something runs, when a recent send leaves its 8 s
// window, 2 s after a failure, and otherwise not at all.
TEST(OperationsFeed, ReadsOnlyWhenDirtyOrDue) {
  Window w;
  const int64_t now = runtime::ToUnixMs(w.clock.Now());
  w.service->SetOperations(json::array({send("o1", "h1", "succeeded", now - 2000, now - 1000)}));
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/operations"), 1u);
  ASSERT_EQ(w.live.activeOps.size(), 1u) << "finished a second ago: still in the dock's progress";
  EXPECT_EQ(w.live.opsNextRefresh, runtime::FromUnixMs(now + 7001)) << "when it leaves its 8 s window";
  EXPECT_EQ(w.live.core->wake->due(), w.live.opsNextRefresh);
  w.clock.Advance(7000ms);
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/operations"), 1u);
  w.clock.Advance(1ms);
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/operations"), 2u);
  EXPECT_TRUE(w.live.activeOps.empty());
  EXPECT_EQ(w.live.opsNextRefresh, runtime::TimePoint{}) << "nothing running, nothing recent: no polling";
  w.clock.Advance(60s);
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/operations"), 2u);

  // Something in flight: every 500 ms.
  w.service->SetOperations(json::array({send("o2", "h1", "sending", runtime::ToUnixMs(w.clock.Now()), 0)}));
  ASSERT_TRUE(WaitUntil([&] { return w.service->OpenStreams() == 1; }, 10s));
  w.service->Push({"operations"});
  ASSERT_TRUE(w.FramesUntil([&] { return w.service->Count("GET /v1/operations") == 3 && !w.live.opsLoading; }));
  EXPECT_EQ(w.live.opsNextRefresh, w.clock.Now() + 500ms);
  w.clock.Advance(500ms);
  ASSERT_TRUE(w.FramesUntil([&] { return w.service->Count("GET /v1/operations") == 4 && !w.live.opsLoading; }));

  // A failed read keeps the lists and tries again 2 s later.
  w.service->Refuse("GET /v1/operations", 503, "unavailable");
  w.clock.Advance(500ms);
  ASSERT_TRUE(w.FramesUntil([&] { return w.service->Count("GET /v1/operations") == 5 && !w.live.opsLoading; }));
  EXPECT_EQ(w.live.activeOps.size(), 1u);
  EXPECT_EQ(w.live.opsNextRefresh, w.clock.Now() + 2s);
  w.clock.Advance(1999ms);
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/operations"), 5u);

  // The service away: the history reads find it gone and probe every 2 s;
  // the feed does not probe beside them.
  w.service->ClearRefusals();
  w.service->SetDown(true);
  w.live.nextRefresh = {};
  w.clock.Advance(1ms);
  w.Settle();
  ASSERT_FALSE(w.live.connected);
  const size_t opsReads = w.service->Count("GET /v1/operations");
  const size_t statusReads = w.service->Count("GET /v1/status");
  for (int i = 0; i < 3; ++i) {
    w.clock.Advance(2s);
    w.Settle();
  }
  EXPECT_EQ(w.service->Count("GET /v1/status"), statusReads + 3);
  EXPECT_EQ(w.service->Count("GET /v1/operations"), opsReads);
  // Back: the history read gets through, and the feed follows.
  w.service->SetDown(false);
  w.clock.Advance(2s);
  w.Settle();
  EXPECT_TRUE(w.live.connected);
  EXPECT_EQ(w.service->Count("GET /v1/operations"), opsReads + 1);
}

TEST(OperationsFeed, AListBecomesTheItemIndexTheActiveSendsAndTheTransferList) {
  Window w;
  w.Settle();
  const int64_t now = runtime::ToUnixMs(w.clock.Now());
  w.live.dismissedTransfers.insert("gone");
  w.live.discardedReceives = {"r-discarded", "r-finished"};
  // The retry of o-old: the earlier attempt's targets under its request id.
  w.live.retryTargets["req-o-new"] = historyRetry{.sources = {"o-old"}};
  w.live.retryTargets["req-left"] = historyRetry{.seen = true};
  w.live.retryTargets["req-waiting"] = historyRetry{.expiresAt = w.clock.Now() + 1s};
  json big = json::array({{{"backend_id", "lan"}, {"target_id", "d2"}, {"state", "sending"},
                           {"transport_route", "lan_direct"}, {"progress", {{"bytes_sent", 10}, {"total_bytes", 2 << 20}}}}});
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
  w.live.opsDirty = true;
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.opsLoading && !w.live.opsByHistory.empty(); }));

  // The newest send of each item; the retry shows the earlier attempt's
  // other target under the new attempt's state of the retried one.
  ASSERT_TRUE(w.live.opsByHistory.contains("h1"));
  const Operation& h1 = w.live.opsByHistory.at("h1");
  EXPECT_EQ(h1.id, "o-new");
  ASSERT_EQ(h1.targets.size(), 2u);
  EXPECT_EQ(h1.targets[0].targetID, "d1");
  EXPECT_EQ(h1.targets[0].state, "sending");
  EXPECT_EQ(h1.targets[1].targetID, "d3");
  EXPECT_TRUE(w.live.retryTargets.at("req-o-new").seen);
  EXPECT_FALSE(w.live.retryTargets.contains("req-left")) << "its operation left the list";
  EXPECT_TRUE(w.live.retryTargets.contains("req-waiting"));

  std::vector<std::string> active;
  for (const auto& op : w.live.activeOps) active.push_back(op.id);
  EXPECT_EQ(active, (std::vector<std::string>{"o-new", "o-old", "o-big", "gone"}));

  // Cards: the failed old attempt, the large send, the received file;
  // newest start first. Dismissed, stale, small and discarded ones stay out.
  std::vector<std::string> cards;
  for (const auto& op : w.live.transferOps) cards.push_back(op.id);
  EXPECT_EQ(cards, (std::vector<std::string>{"r-file", "o-big", "o-old"}));
  EXPECT_TRUE(w.live.transferSpeeds.contains("o-big")) << "a direct LAN transfer is sampled";
  EXPECT_EQ(w.live.discardedReceives, (std::set<std::string>{"r-discarded"})) << "only those still in flight stay";
  EXPECT_EQ(w.live.opsNextRefresh, w.clock.Now() + 500ms);

  // Once shown, a card stays while the service lists it, however old.
  w.clock.Advance(30s);
  w.service->SetOperations(json::array({send("o-big", "h2", "succeeded", now - 400, now - 10, big)}));
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.opsLoading && w.live.opsByHistory.size() == 1; }));
  ASSERT_EQ(w.live.transferOps.size(), 1u);
  EXPECT_EQ(w.live.transferOps[0].id, "o-big");
  EXPECT_FALSE(w.live.transferSpeeds.contains("o-big")) << "a finished transfer has no speed";
  EXPECT_TRUE(w.live.activeOps.empty());
}

}  // namespace
}  // namespace kivo::desktopui
