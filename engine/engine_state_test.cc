#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/engine_testutil_test.h"

namespace kivo::engine {
namespace {

using testing::Bg;
using testing::NextEvents;
using testing::TestDir;

std::unique_ptr<Engine> MustNew(Options o, NewSeams seams = {}) {
  auto e = Engine::New(Bg(), std::move(o), std::move(seams));
  EXPECT_TRUE(e) << e.error().Text();
  return e ? std::move(*e) : nullptr;
}

// A road with operations and received entries, to see what the state copies.
class TableRoad final : public RoadSlot {
 public:
  std::vector<Operation> ops;
  std::vector<ReceivedContent> received;
  runtime::Duration last_ttl{};
  std::vector<Operation> OperationsLocked(int64_t, runtime::Duration ttl) override {
    last_ttl = ttl;
    return ops;
  }
  std::vector<ReceivedContent> ReceivedLocked(int64_t) override { return received; }
  std::optional<ActiveApply> ActiveApplyLocked() override { return std::nullopt; }
  bool KillApplyTicketLocked(bool) override { return false; }
  void ReportKilledApply(const runtime::Context&) override {}
  void ResetObservationLocked() override {}
  void DropReceivedLocked() override {}
  void StopTimersLocked() override {}
};

TEST(EngineState, FreshStateAsJson) {
  TestDir tmp;
  auto e = MustNew({.data_dir = tmp / "d"});
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Start(Bg()));
  auto st = e->GetState(Bg());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->instance_id, e->instance_id());
  EXPECT_EQ(st->instance_id.size(), 16u);
  EXPECT_EQ(st->lifecycle, kLifecycleRunning);
  EXPECT_EQ(st->runtime, kRuntimeActive);
  EXPECT_TRUE(ValidDeviceID(st->self.id)) << st->self.id;
  auto j = StateToJson(*st);
  for (const char* list : {"devices", "operations", "received"}) {
    ASSERT_TRUE(j[list].is_array()) << list;
    EXPECT_TRUE(j[list].empty()) << list;
  }
  EXPECT_TRUE(j["capabilities"]["host"]["read_formats"].is_array());
  EXPECT_TRUE(j["revision"].is_string());
  EXPECT_TRUE(j["history_revision"].is_string());
  EXPECT_FALSE(j.contains("active_apply"));
  EXPECT_EQ(j["pairing_code"], nlohmann::ordered_json({{"active", false}}));
}

TEST(EngineState, AccessKeyNeverLeavesAndNameFallsBack) {
  TestDir tmp;
  Options o{.data_dir = tmp / "d"};
  o.settings = DefaultSettings();
  o.settings.sync.relay.access_key = "s3cret-key";
  o.settings.device_name = "   ";
  auto e = MustNew(o);
  ASSERT_TRUE(e);
  auto st = e->GetState(Bg());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->settings.value.sync.relay.access_key, "");
  EXPECT_TRUE(st->settings.value.sync.relay.has_access_key);
  EXPECT_EQ(StateToJson(*st).dump().find("s3cret"), std::string::npos);
  EXPECT_FALSE(st->self.name.empty());
  EXPECT_NE(st->self.name, "   ");
  auto sub = e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)->Snapshot().settings.value.sync.relay.access_key, "");
}

TEST(EngineState, HandedOutStatesShareNothing) {
  TestDir tmp;
  auto road = std::make_unique<TableRoad>();
  Operation op;
  op.id = "op-1";
  op.targets = std::vector<TargetStatus>{{.key = "t1"}};
  road->ops.push_back(op);
  ReceivedContent rc;
  rc.receipt_id = "r1";
  rc.content.parts.push_back({.kind = "representation", .mime = "text/plain", .size = 3});
  road->received.push_back(rc);
  auto* r = road.get();
  NewSeams seams;
  seams.slots.road = std::move(road);
  Options o{.data_dir = tmp / "d"};
  o.host_capabilities.read_formats = {"text/plain"};
  auto e = MustNew(o, std::move(seams));
  ASSERT_TRUE(e);
  auto a = e->GetState(Bg());
  ASSERT_TRUE(a);
  EXPECT_EQ(r->last_ttl, e->resources().operation_ttl);
  a->operations[0].targets->push_back({.key = "t2"});
  a->received[0].content.parts.clear();
  a->capabilities.host.read_formats.push_back("image/png");
  a->settings.value.backend_policies["x"] = {};
  auto b = e->GetState(Bg());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->operations[0].targets->size(), 1u);
  EXPECT_EQ(b->received[0].content.parts.size(), 1u);
  EXPECT_EQ(b->capabilities.host.read_formats, std::vector<std::string>{"text/plain"});
  EXPECT_TRUE(b->settings.value.backend_policies.empty());
}

// Events follow the snapshot in revision order; a reader that falls behind
// gets "resync_required" once, then the end of its stream.
TEST(EngineState, EventsInRevisionOrderAndOverflowOnce) {
  TestDir tmp;
  Options o{.data_dir = tmp / "d"};
  o.resources.event_buffer = 4;
  auto e = MustNew(o);
  ASSERT_TRUE(e);
  auto sub = e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub);
  const uint64_t base = (*sub)->Snapshot().revision;
  ASSERT_TRUE(e->SetRuntimeState(Bg(), kRuntimeSuspended));  // runtime, capabilities
  auto evs = NextEvents(**sub, 2);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].revision, base + 1);
  EXPECT_EQ(evs[1].revision, base + 2);
  EXPECT_EQ(evs[0].instance_id, e->instance_id());

  for (int i = 0; i < 3; ++i) {  // 6 events into a queue of 4
    ASSERT_TRUE(e->SetRuntimeState(Bg(), kRuntimeActive));
    ASSERT_TRUE(e->SetRuntimeState(Bg(), kRuntimeSuspended));
  }
  auto ev = (*sub)->Next(Bg());
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().code(), kResyncRequired);
  ev = (*sub)->Next(Bg());
  ASSERT_FALSE(ev);
  EXPECT_TRUE(ev.error().Is(kEndOfStream));

  // A new subscription starts from a snapshot at the current revision.
  auto again = e->SubscribeEvents(Bg());
  ASSERT_TRUE(again);
  auto st = e->GetState(Bg());
  ASSERT_TRUE(st);
  EXPECT_EQ((*again)->Snapshot().revision, st->revision);
  EXPECT_EQ(st->revision, base + 14);
}

}  // namespace
}  // namespace kivo::engine
