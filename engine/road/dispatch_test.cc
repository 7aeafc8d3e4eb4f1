// Dispatch details: send sequence numbers and target reports.
#include <gtest/gtest.h>

#include "engine/road/road_testutil_test.h"

namespace kivo::engine::road {
namespace {

using testing::Bg;
using testing::Rig;
using testing::TestBackend;

Result<SubmissionResult> Send(Rig& rig, const std::string& id, std::string text) {
  SubmitRequest req;
  req.request_id = id;
  req.lease_id = rig.content->Text(rig.inst(), std::move(text));
  req.origin = "explicit";
  return rig.road->CommitSubmission(*rig.e, Bg(), false, req);
}

TEST(Dispatch, SendSequenceIsTakenOncePerDispatchWithAPeerSessionBackend) {
  auto peer = std::make_shared<TestBackend>("b.peer");
  peer->kind = "peer_sessions";
  auto plug = std::make_shared<TestBackend>("b.plug");
  Rig rig({peer, plug});
  ASSERT_TRUE(Send(rig, "one", "a").has_value());
  EXPECT_EQ(peer->last_send_seq.load(), 1u);
  EXPECT_EQ(plug->last_send_seq.load(), 1u);  // one number for the whole dispatch
  ASSERT_TRUE(Send(rig, "two", "b").has_value());
  EXPECT_EQ(peer->last_send_seq.load(), 2u);
  {
    base::MutexLock l(rig.store->mu);
    EXPECT_EQ(rig.store->send_seq, 2u);
    rig.store->seq_fails = true;
  }
  // The store cannot number the send: every backend fails with its error.
  auto failed = Send(rig, "three", "c");
  ASSERT_TRUE(failed.has_value()) << failed.error().Text();
  EXPECT_EQ(failed->sync_disposition, "failed");
  ASSERT_TRUE(failed->sync_error.has_value());
  EXPECT_EQ(failed->sync_error->code(), kUnavailable);
  ASSERT_EQ(failed->backend_results.size(), 2u);
  for (const auto& r : failed->backend_results) EXPECT_EQ(r.disposition, "failed");
  EXPECT_EQ(peer->submits.load(), 2);
  EXPECT_TRUE(failed->operation_id.empty());
}

TEST(Dispatch, WithoutAPeerSessionBackendNoNumberIsTaken) {
  auto plug = std::make_shared<TestBackend>("b.plug");
  Rig rig({plug});
  ASSERT_TRUE(Send(rig, "one", "a").has_value());
  EXPECT_EQ(plug->last_send_seq.load(), 0u);
  base::MutexLock l(rig.store->mu);
  EXPECT_EQ(rig.store->send_seq, 0u);
}

}  // namespace
}  // namespace kivo::engine::road
