/*
 * Checks the direction rules from single words up to combined policies. Policies are compared
 * whole, so a changed size limit fails a case just as a wrong switch does.
 */
#include "engine/sync_direction.h"

#include <gtest/gtest.h>

namespace kivo::engine {
namespace {

// Everything on, so any false in a result below comes from the binding.
const BackendSyncPolicy kAll{true, true, true, 4096};

TEST(SyncDirection, EachDirectionAllowsWhatItsNameSays) {
  struct Case {
    std::string dir;
    bool valid, send, receive;
  };
  // The last four rows pin down that matching is exact: empty, differently cased and unknown words
  // are invalid and allow neither way.
  const std::vector<Case> cases = {
      {"disabled", true, false, false},     {"send_only", true, true, false},
      {"receive_only", true, false, true},  {"bidirectional", true, true, true},
      {"", false, false, false},            {"Bidirectional", false, false, false},
      {"SEND_ONLY", false, false, false},   {"both", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectionValid(c.dir), c.valid) << c.dir;
    EXPECT_EQ(DirectionAllowsSend(c.dir), c.send) << c.dir;
    EXPECT_EQ(DirectionAllowsReceive(c.dir), c.receive) << c.dir;
  }
}

TEST(SyncDirection, NormalizedFillsOnlyEmptyDirections) {
  // One empty and one wrongly cased direction: the first gets filled, the second must survive
  // unchanged.
  const BindingSyncPolicy p{"", "Send_Only", "disabled"};
  EXPECT_FALSE(PolicyValid(p));
  const auto n = Normalized(p);
  EXPECT_EQ(n, (BindingSyncPolicy{"bidirectional", "Send_Only", "disabled"}));
  EXPECT_FALSE(PolicyValid(n)) << "an unknown direction stays as it is";
  // Here the empty direction is the sole defect, so filling it makes the policy valid.
  const BindingSyncPolicy one_empty{"send_only", "", "receive_only"};
  EXPECT_FALSE(PolicyValid(one_empty));
  EXPECT_TRUE(PolicyValid(Normalized(one_empty)));
}

TEST(SyncDirection, BindingNarrowsTheBackendAndNeverWidensIt) {
  // Empty directions behave as bidirectional in both directions.
  EXPECT_EQ(ApplyBindingSendPolicy(kAll, {}), kAll);
  EXPECT_EQ(ApplyBindingReceivePolicy(kAll, {}), kAll);

  // Images differ by direction: "send_only" keeps them on for a send and turns them off for a
  // receive.
  const BindingSyncPolicy images_out{"bidirectional", "send_only", "disabled"};
  EXPECT_EQ(ApplyBindingSendPolicy(kAll, images_out), (BackendSyncPolicy{true, true, false, 4096}));
  EXPECT_EQ(ApplyBindingReceivePolicy(kAll, images_out), (BackendSyncPolicy{true, false, false, 4096}));

  // A fully open binding can't switch files back on, and the limit of 77 comes through.
  const BackendSyncPolicy no_files{true, true, false, 77};
  const BindingSyncPolicy all{"bidirectional", "bidirectional", "bidirectional"};
  EXPECT_EQ(ApplyBindingSendPolicy(no_files, all), no_files);
  EXPECT_EQ(ApplyBindingReceivePolicy(no_files, all), no_files);

  // Unknown words block both ways, whereas empty ones allow both.
  const BindingSyncPolicy unknown{"Bidirectional", "x", "receive_only"};
  EXPECT_EQ(ApplyBindingSendPolicy(kAll, unknown), (BackendSyncPolicy{false, false, false, 4096}));
  EXPECT_EQ(ApplyBindingReceivePolicy(kAll, unknown), (BackendSyncPolicy{false, false, true, 4096}));
}

}  // namespace
}  // namespace kivo::engine
