// What follows a new history item: its on-commit enrichment, the Action
// Cue (unless the caller suppressed it) and the observers.
#include "engine/road/road_testutil_test.h"

namespace kivo::engine::road::testing {
namespace {

// Runs three commits of the same text that differ in whether the pipeline persists it and whether
// the caller suppresses the cue. Suppressing the cue must leave enrichment alone, and an item that
// is not persisted must get neither.
TEST(CommitHooks, NewItemsAreEnrichedAndCuedOncePersisted) {
  struct Case {
    const char* name;
    bool persist, suppress_cue;
    std::vector<std::string> enriched, cued;
  };
  const std::vector<Case> cases = {
      {"committed", true, false, {"text:h1"}, {"h1"}},
      {"cue suppressed", true, true, {"text:h1"}, {}},
      {"kept out of history", false, false, {}, {}},
  };
  // A new rig for each case starts the recorded lists and the ids over, so both persisted cases
  // expect h1.
  for (const auto& c : cases) {
    Rig rig;
    rig.pipeline->persist = c.persist;
    CommitRequest req;
    req.request_id = "r1";
    req.lease_id = rig.content->Text(rig.inst(), "hello");
    req.suppress_cue = c.suppress_cue;
    ASSERT_TRUE(rig.e->CommitContent(Bg(), req).has_value()) << c.name;
    base::MutexLock l(rig.pipeline->mu);
    EXPECT_EQ(rig.pipeline->enriched, c.enriched) << c.name;
    EXPECT_EQ(rig.pipeline->cued, c.cued) << c.name;
  }
}

// Receiving takes two steps: AdmitReceive announces one text part of 2 bytes, and Done delivers
// the snapshot with exactly those 2 bytes, h and i. The lists are read once Done has reported the
// commit.
TEST(CommitHooks, ReceivedItemsAreEnrichedAndCued) {
  Rig rig;
  ReceiveRequest r;
  r.backend = "b.one";
  r.source = r.origin = "peer1";
  r.transfer = "t1";
  r.view = "v";
  r.total = 2;
  r.parts = {ReceivePart{false, 2, "text/plain"}};
  auto a = rig.road->AdmitReceive(*rig.e, r);
  ASSERT_EQ(a.result, ReceiveResult::kAdmitted);
  clip::Snapshot s;
  clip::Part p;
  p.format = "text/plain";
  p.data = {'h', 'i'};
  s.parts.push_back(p);
  ASSERT_EQ(a.admission->Done(s, "", true), ReceiveResult::kCommitted);
  base::MutexLock l(rig.pipeline->mu);
  EXPECT_EQ(rig.pipeline->enriched, std::vector<std::string>{"text:h1"});
  EXPECT_EQ(rig.pipeline->cued, std::vector<std::string>{"h1"});
  EXPECT_EQ(rig.pipeline->notified, std::vector<std::string>{"clipboard.committed:h1"});
}

}  // namespace
}  // namespace kivo::engine::road::testing
