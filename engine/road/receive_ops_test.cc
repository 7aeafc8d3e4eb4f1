// Receive operations: progress with its event throttle, the end of a
// transfer, and discarding one.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/road/road_testutil_test.h"

namespace kivo::engine::road {
namespace {

using testing::Bg;
using testing::Rig;

// The state has to be set here: StartReceiveOp stores the value as given, and progress and
// description updates are ignored unless it is "receiving". A total of 0 turns off both the cap on
// received bytes and the event for reaching the total.
ReceiveOperation Incoming(int64_t total) {
  ReceiveOperation r;
  r.backend_id = "b.one";
  r.peer_id = "peer1";
  r.state = "receiving";
  r.content_kind = "files";
  r.file_count = 2;
  r.progress.total_bytes = total;
  r.progress.part_count = 2;
  return r;
}

// Reads a fresh state on each call and returns a copy, so a result taken before a change does not
// show it; the tests call this again after each step.
std::optional<Operation> Find(Rig& rig, const std::string& id) {
  auto st = rig.e->GetState(Bg());
  for (const auto& op : st->operations) {
    if (op.id == id) return op;
  }
  return std::nullopt;
}

// The tests use the revision as a publication counter: a published change moves it by one, while
// an update held back by the throttle leaves it alone.
uint64_t Revision(Rig& rig) { return rig.e->GetState(Bg())->revision; }

// Time moves only through Advance, so both sides of the 200 ms gap are hit exactly.
TEST(ReceiveOps, ProgressNeverGoesBackAndPublishesAtMostEvery200ms) {
  runtime::FakeClock clock;
  Rig rig({}, &clock);
  const std::string id = rig.road->StartReceiveOp(*rig.e, nullptr, Incoming(100));
  ASSERT_FALSE(id.empty());
  auto op = Find(rig, id);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->kind, "receive");
  EXPECT_EQ(op->phase, "receiving");
  // A receive is not started by a submission, and StartReceiveOp sets no request id.
  EXPECT_TRUE(op->request_id.empty());

  // Taken after the start, which publishes a change of its own.
  uint64_t rev = Revision(rig);
  rig.road->UpdateReceiveProgress(*rig.e, id, 10, 0);  // the first always publishes
  EXPECT_EQ(Revision(rig), ++rev);
  rig.road->UpdateReceiveProgress(*rig.e, id, 5, 1);  // going back: ignored
  EXPECT_EQ(Find(rig, id)->receive->progress.bytes_received, 10);
  // 199 ms after the event for 10 bytes, one short of the gap.
  clock.Advance(std::chrono::milliseconds(199));
  rig.road->UpdateReceiveProgress(*rig.e, id, 20, 1);  // inside the window: kept, not published
  EXPECT_EQ(Revision(rig), rev);
  EXPECT_EQ(Find(rig, id)->receive->progress.bytes_received, 20);
  EXPECT_EQ(Find(rig, id)->receive->progress.part_index, 1);
  // The gap runs from the last published event, not from the last update: 199 + 1 = 200 ms since
  // the value 10, although 20 was stored only 1 ms ago.
  clock.Advance(std::chrono::milliseconds(1));
  rig.road->UpdateReceiveProgress(*rig.e, id, 30, 1);
  EXPECT_EQ(Revision(rig), ++rev);
  // No time has passed since the previous event. The value 500 is first cut to the total of 100,
  // and the cut value then equals the total, which overrides the throttle.
  rig.road->UpdateReceiveProgress(*rig.e, id, 500, 1);  // capped at the total, which always publishes
  EXPECT_EQ(Revision(rig), ++rev);
  EXPECT_EQ(Find(rig, id)->receive->progress.bytes_received, 100);

  // This error carries no engine code, so the operation shows a general kUnavailable error and the
  // text "socket closed" does not reach its readers.
  rig.road->FinishReceiveOp(*rig.e, id, "failed", Error::New("socket closed"));
  op = Find(rig, id);
  EXPECT_EQ(op->phase, "completed");
  EXPECT_EQ(op->receive->state, "failed");
  ASSERT_TRUE(op->error.has_value());
  EXPECT_EQ(op->error->code(), kUnavailable);
  EXPECT_EQ(op->error->message(), "receive failed");
  // Finished: progress no longer moves.
  rig.road->UpdateReceiveProgress(*rig.e, id, 100, 2);
  // The late update repeated 100 bytes, which does not count as going back, so only the state
  // check kept part index 2 out.
  EXPECT_EQ(Find(rig, id)->receive->progress.part_index, 1);
}

// A follower of a transfer (the window's transfer centre, `kivo recv`)
// hears of each of its changes by the operation's id: every change that
// publishes names the operation it is about, and only that one.
TEST(ReceiveOps, EveryPublishedChangeNamesItsOperation) {
  // The clock is never advanced, so the second progress step publishes only because it reaches the
  // total.
  runtime::FakeClock clock;
  Rig rig({}, &clock);
  auto sub = rig.e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub) << sub.error().Text();
  uint64_t seen = (*sub)->Snapshot().revision;
  std::string kept, dropped;
  struct Step {
    const char* what;
    std::function<void()> run;
    // A reference, because the ids are still empty when the table is built; the start steps fill
    // them in. A copy would stay empty.
    const std::string& id;
  };
  // The order matters: the description and progress steps need a running receive, so they come
  // before the commit.
  const Step steps[] = {
      {"start", [&] { kept = rig.road->StartReceiveOp(*rig.e, nullptr, Incoming(100)); }, kept},
      {"progress", [&] { rig.road->UpdateReceiveProgress(*rig.e, kept, 40, 0); }, kept},
      {"described", [&] { rig.road->DescribeReceiveOp(*rig.e, kept, "directory", 3); }, kept},
      {"total reached", [&] { rig.road->UpdateReceiveProgress(*rig.e, kept, 100, 1); }, kept},
      {"committed", [&] { rig.road->FinishReceiveOp(*rig.e, kept, "committed", std::nullopt); }, kept},
      {"second start", [&] { dropped = rig.road->StartReceiveOp(*rig.e, nullptr, Incoming(100)); }, dropped},
      {"discard", [&] { ASSERT_TRUE(rig.e->DiscardReceive(Bg(), dropped).has_value()); }, dropped},
  };
  for (const Step& s : steps) {
    s.run();
    ASSERT_FALSE(s.id.empty()) << s.what;
    EXPECT_EQ(testing::OperationEvents(*rig.e, **sub, seen), std::vector<std::string>{"operation:" + s.id})
        << s.what;
  }
}

// What a receive carried, told once its content is read, replaces the
// kind it started with while it arrives; an unchanged one publishes
// nothing, an empty kind or a finished receive is left as it is.
TEST(ReceiveOps, AReceiveIsDescribedWhileItArrivesOnly) {
  Rig rig;
  const std::string id = rig.road->StartReceiveOp(*rig.e, nullptr, Incoming(100));
  rig.road->DescribeReceiveOp(*rig.e, id, "directory", 3);
  EXPECT_EQ(Find(rig, id)->receive->content_kind, "directory");
  EXPECT_EQ(Find(rig, id)->receive->file_count, 3);
  const uint64_t rev = Revision(rig);
  rig.road->DescribeReceiveOp(*rig.e, id, "directory", 3);
  EXPECT_EQ(Revision(rig), rev) << "unchanged: nothing published";
  // The empty kind returns before anything is written, so the file count of 3 is not replaced by 0
  // either.
  rig.road->DescribeReceiveOp(*rig.e, id, "", 0);
  EXPECT_EQ(Find(rig, id)->receive->content_kind, "directory");
  rig.road->FinishReceiveOp(*rig.e, id, "committed", std::nullopt);
  rig.road->DescribeReceiveOp(*rig.e, id, "text", 0);
  EXPECT_EQ(Find(rig, id)->receive->content_kind, "directory") << "finished";
  rig.road->DescribeReceiveOp(*rig.e, "", "text", 0);  // no operation: ignored
}

TEST(ReceiveOps, FinishCommittedFillsTheTotalAndKeepsAnEngineError) {
  Rig rig;
  const std::string a = rig.road->StartReceiveOp(*rig.e, nullptr, Incoming(64));
  rig.road->FinishReceiveOp(*rig.e, a, "committed", std::nullopt);
  // No progress was ever reported; the commit itself raised the received bytes from 0 to the total
  // of 64.
  EXPECT_EQ(Find(rig, a)->receive->progress.bytes_received, 64);
  EXPECT_FALSE(Find(rig, a)->error.has_value());
  const std::string b = rig.road->StartReceiveOp(*rig.e, nullptr, Incoming(0));
  // The coded error sits under a wrapper, and the finish searches the chain for it, so its own
  // code is kept instead of kUnavailable.
  rig.road->FinishReceiveOp(*rig.e, b, "failed", NewErr(kLimitExceeded, "too big").Wrap("receive"));
  EXPECT_EQ(Find(rig, b)->error->code(), kLimitExceeded);
  const std::string c = rig.road->StartReceiveOp(*rig.e, nullptr, Incoming(0));
  rig.road->FinishReceiveOp(*rig.e, c, "failed", std::nullopt);
  // A failure without an error still ends the operation, but no general error is made up for it.
  EXPECT_FALSE(Find(rig, c)->error.has_value());
  // An empty id (no room) is ignored everywhere.
  rig.road->UpdateReceiveProgress(*rig.e, "", 1, 0);
  rig.road->FinishReceiveOp(*rig.e, "", "committed", std::nullopt);
  rig.road->ReceiveDiscardGuard(*rig.e, "", [] { return true; });
}

TEST(ReceiveOps, DiscardRules) {
  Rig rig;
  int discards = 0;
  const std::string id = rig.road->StartReceiveOp(*rig.e, [&] { ++discards; }, Incoming(10));
  // Before the guard: the discard is passed on once the guard is installed.
  ASSERT_TRUE(rig.e->DiscardReceive(Bg(), id).has_value());
  // The callback is moved out of the operation under the lock and run after the lock is released,
  // so a repeated discard finds nothing left to call.
  EXPECT_EQ(discards, 1);
  EXPECT_EQ(Find(rig, id)->receive->state, "discarded");
  EXPECT_TRUE(rig.e->DiscardReceive(Bg(), id).has_value());  // twice is fine
  EXPECT_EQ(discards, 1);
  int marks = 0;
  rig.road->ReceiveDiscardGuard(*rig.e, id, [&] {
    ++marks;
    return true;
  });
  // Installing the guard on a discarded receive calls it at once, inside ReceiveDiscardGuard.
  EXPECT_EQ(marks, 1);
  // A later finish leaves it discarded.
  rig.road->FinishReceiveOp(*rig.e, id, "committed", std::nullopt);
  EXPECT_EQ(Find(rig, id)->receive->state, "discarded");

  // The delivery already committed: refused, the receive runs on.
  const std::string late = rig.road->StartReceiveOp(*rig.e, [&] { ++discards; }, Incoming(10));
  // A guard answering false means the delivery can no longer be given up. DiscardReceive then
  // returns before it changes the state or takes the callback.
  rig.road->ReceiveDiscardGuard(*rig.e, late, [] { return false; });
  auto refused = rig.e->DiscardReceive(Bg(), late);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), kConflict);
  EXPECT_EQ(refused.error().message(), "delivery already committed");
  EXPECT_EQ(Find(rig, late)->receive->state, "receiving");
  EXPECT_EQ(discards, 1);
  rig.road->FinishReceiveOp(*rig.e, late, "committed", std::nullopt);
  auto finished = rig.e->DiscardReceive(Bg(), late);
  ASSERT_FALSE(finished.has_value());
  // Both refusals use kConflict, so the message tells them apart: the finished state is checked
  // before the guard is asked.
  EXPECT_EQ(finished.error().message(), "receive operation already finished");

  struct Case {
    std::string id;
    std::string_view code;
  };
  // Neither id is in the table, so the prefix decides: one with this instance's id may have
  // expired, any other is taken to come from an earlier instance.
  const Case cases[] = {
      {rig.inst() + "-0123456789abcdef", kNotFound},
      {"earlier-0123456789abcdef", kResourceExpired},
  };
  for (const auto& c : cases) {
    auto r = rig.e->DiscardReceive(Bg(), c.id);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().code(), c.code) << c.id;
  }
}

TEST(ReceiveOps, ASendOperationIsNotAReceive) {
  auto backend = std::make_shared<testing::TestBackend>("b.one", /*deliver=*/false);
  Rig rig({backend});
  SubmitRequest req;
  req.request_id = "send";
  req.lease_id = rig.content->Text(rig.inst(), "hello");
  req.origin = "explicit";
  auto r = rig.road->CommitSubmission(*rig.e, Bg(), false, req);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->operation_id.empty());
  // The send is found in the same operation table, so the refusal comes from its kind, not from a
  // failed lookup.
  auto d = rig.e->DiscardReceive(Bg(), r->operation_id);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code(), kInvalidArgument);
  backend->Deliver();
}

TEST(ReceiveOps, AFullTableOfRunningOperationsLeavesTheTransferWithoutOne) {
  ResourcePolicy small = DefaultResourcePolicy();
  small.max_operations = 2;
  Rig rig({}, nullptr, small);
  const std::string a = rig.road->StartReceiveOp(*rig.e, nullptr, Incoming(1));
  const std::string b = rig.road->StartReceiveOp(*rig.e, nullptr, Incoming(1));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // Both entries are running and only finished ones may be evicted, so the table stays at 2 of 2
  // and the id comes back empty.
  EXPECT_TRUE(rig.road->StartReceiveOp(*rig.e, nullptr, Incoming(1)).empty());
  // A finished one makes room: the least recently updated goes.
  rig.road->FinishReceiveOp(*rig.e, a, "committed", std::nullopt);
  // Finishing the first operation queued it for eviction; removing it brings the table from 2 to
  // 1, below the limit.
  const std::string c = rig.road->StartReceiveOp(*rig.e, nullptr, Incoming(1));
  ASSERT_FALSE(c.empty());
  EXPECT_FALSE(Find(rig, a).has_value());
  EXPECT_TRUE(Find(rig, b).has_value());
}

}  // namespace
}  // namespace kivo::engine::road
