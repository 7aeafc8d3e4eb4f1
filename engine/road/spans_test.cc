// Trace spans and product events on the road's paths.
#include <gtest/gtest.h>

#include "engine/road/road_testutil_test.h"

namespace kivo::engine::road {
namespace {

using testing::Bg;
using testing::Obs;
using testing::Rig;
using testing::TestBackend;

// Flattens each event to name/result/code; an empty code leaves a trailing slash, as in
// "daily_active/succeeded/".
std::vector<std::string> ProductNames(Rig& rig) {
  std::vector<std::string> out;
  for (const auto& p : rig.Products()) out.push_back(p.name + "/" + p.result + "/" + p.code);
  return out;
}

TEST(Spans, ClipboardSubmissionIsObservedThenCommitted) {
  auto backend = std::make_shared<TestBackend>("b.one");
  Rig rig({backend});
  // The baseline comes first and must open no kivo.observe span of its own: the loop below expects
  // exactly one, for the change.
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  const std::string lease = rig.content->Text(rig.inst(), "copied");
  ASSERT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e", 2, "change", lease))->disposition, kDispSubmitted);
  for (const char* name : {"kivo.observe", "kivo.commit"}) {
    auto spans = rig.tracer->Named(name);
    ASSERT_EQ(spans.size(), 1u) << name;
    EXPECT_EQ(spans[0].spec.content_kind, "text") << name;
    // One end per span rules out both a span left open and one ended twice.
    EXPECT_EQ(spans[0].ends, 1) << name;
    ASSERT_TRUE(spans[0].finish.has_value()) << name;
    EXPECT_EQ(spans[0].finish->result, "succeeded") << name;
  }
  // Product events follow the finished record: wait for the run to end.
  ASSERT_TRUE(rig.e->Close(Bg()).has_value());
  EXPECT_EQ(ProductNames(rig), std::vector<std::string>{"daily_active/succeeded/"});
}

TEST(Spans, ExplicitSendWithoutOperationIsAManualSendProduct) {
  auto failing = std::make_shared<TestBackend>("b.one");
  // The send fails but the commit does not: CommitContent still returns a value, and the error
  // shows only in the product event, as failed/unavailable.
  failing->fail_with = NewErr(kUnavailable, "down");
  Rig rig({failing});
  CommitRequest req;
  req.request_id = "r1";
  req.lease_id = rig.content->Text(rig.inst(), "x");
  ASSERT_TRUE(rig.e->CommitContent(Bg(), req).has_value());
  req.request_id = "r2";
  req.lease_id = rig.content->Text(rig.inst(), "y");
  // A local-only commit starts no operation and has no failed dispatch, so its event reads
  // "skipped" with an empty code.
  req.local_only = true;
  ASSERT_TRUE(rig.e->CommitContent(Bg(), req).has_value());
  ASSERT_TRUE(rig.e->Close(Bg()).has_value());
  EXPECT_EQ(ProductNames(rig), (std::vector<std::string>{"manual_send_completed/failed/unavailable",
                                                         "manual_send_completed/skipped/"}));
  // Only submissions of clipboard origin open the observe span; both explicit commits still get a
  // commit span.
  EXPECT_TRUE(rig.tracer->Named("kivo.observe").empty());
  EXPECT_EQ(rig.tracer->Named("kivo.commit").size(), 2u);
}

TEST(Spans, ReceiveSpanEndsOnceWithTheOutcome) {
  Rig rig;
  ReceiveRequest req;
  req.backend = "b.one";
  req.source = req.origin = "peer1";
  req.transfer = "t1";
  req.view = "v1";
  req.total = 2;
  req.parts = {ReceivePart{false, 2, "text/plain"}};
  req.send_seq = 1;
  req.trace_parent = "00-abc-def-01";
  auto a = rig.road->AdmitReceive(*rig.e, req);
  ASSERT_EQ(a.result, ReceiveResult::kAdmitted);
  // The first admission is still open, so the same request is refused as in flight.
  EXPECT_EQ(rig.road->AdmitReceive(*rig.e, req).result, ReceiveResult::kInFlight);
  clip::Snapshot snap;
  clip::Part p;
  p.format = "text/plain";
  p.data = {'h', 'i'};
  snap.parts.push_back(p);
  // The two bytes of "hi" match the total and the part size announced in the request.
  ASSERT_EQ(a.admission->Done(snap, "", true), ReceiveResult::kCommitted);
  auto spans = rig.tracer->Named("kivo.sync.receive");
  // Both calls to AdmitReceive opened a span, the admitted one first.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].spec.kind, "server");
  EXPECT_EQ(spans[0].spec.remote_parent, "00-abc-def-01");
  // The span carries the category "external", not the backend's ID "b.one".
  EXPECT_EQ(spans[0].spec.backend, "external");
  EXPECT_EQ(spans[0].ends, 1);
  EXPECT_EQ(spans[0].finish->result, "succeeded");
  EXPECT_EQ(spans[1].ends, 1);  // the refused duplicate
  EXPECT_EQ(spans[1].finish->result, "duplicate");
}

}  // namespace
}  // namespace kivo::engine::road
