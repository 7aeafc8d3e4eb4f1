// A hedged send between two built kivod: paired over the overlay on this
// machine with the relay on (a test relay), a small text from A goes to B
// as a hedged send. Its direct copy carries the hedge over the session, B
// claims and commits it once, and A's target carries B's receipt. With
// the overlay stalled, the relay copy is the one B commits, and B's
// notice of that commit settles A's hedge long before its window ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/service/cmd/kivod/overlay_stall.h"
#include "app/service/cmd/kivod/own_network_testutil_test.h"
#include "app/service/cmd/kivod/peer_process_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/relayclient/testrelay/test_relay.h"
#include "internal/sqlite/conn.h"

namespace kivo::kivod {
namespace {

using testing::Call;
using testing::PeerPair;
using testing::Reply;

// Whether `sock`'s one peer has a relay route on its binding (the relay
// profiles crossed the session).
bool RelayRouteReady(const std::string& sock) {
  Reply status = Call(sock, "GET", "/v1/status");
  if (status.status != 200 || !status.body.is_object() || !status.body["peers"].is_array() ||
      status.body["peers"].size() != 1) {
    return false;
  }
  for (const auto& b : status.body["peers"][0].value("bindings", nlohmann::json::array())) {
    if (b.value("relay_route_ready", false)) return true;
  }
  return false;
}

// The de-duplication rows of `db` whose view starts with `prefix`.
int DedupRows(const std::string& db, const std::string& prefix) {
  auto c = sqlite::Conn::Open(db);
  if (!c) {
    ADD_FAILURE() << c.error().Text();
    return -1;
  }
  auto n = (*c)->QueryInt("SELECT COUNT(*) FROM sync_dedup WHERE substr(view_hash, 1, length(?1)) = ?1", {prefix});
  if (!n) {
    ADD_FAILURE() << n.error().Text();
    return -1;
  }
  return static_cast<int>(*n);
}

TEST(KivodPeerHedgeTest, ASmallTextIsHedgedAndCommittedOnce) {
  relayclient::testrelay::Relay relay;
  const std::string config = "[sync.relay]\nenabled = true\nurl = \"" + relay.Origin() + "\"\n";
  PeerPair pair(config, config);
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return RelayRouteReady(pair.sa) && RelayRouteReady(pair.sb); },
                                       std::chrono::seconds(60)))
      << pair.a->Stderr() << pair.b->Stderr();

  const std::string text = "hedged hello";
  Reply sub = Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("hedge-1", text));
  ASSERT_EQ(sub.status, 200) << sub.raw;
  Reply op;
  const auto target = PeerPair::WaitForFinalTarget(pair.sa, sub.body.value("operation_id", ""), pair.idb, &op);
  EXPECT_EQ(target.value("state", ""), "sent") << op.raw << "\n" << pair.a->Stderr();
  EXPECT_EQ(target.value("receipt_stage", ""), "remote_received") << op.raw;
  EXPECT_EQ(target.value("transport_route", "p2p"), "p2p") << op.raw;

  const auto items = PeerPair::WaitForItems(pair.sb, 1);
  ASSERT_EQ(items.size(), 1u) << pair.b->Stderr();
  Reply content = Call(pair.sb, "GET", "/v1/history/" + items[0].value("id", "") + "/content?part=0");
  EXPECT_NE(content.raw.find(text), std::string::npos) << content.raw;
  pair.Stop();

  // B committed the copy under the hedge's claim: one commit mark, no
  // discard mark, and one item.
  const std::string db_b = pair.home_b / ".config/kivo/kivo.db";
  EXPECT_EQ(DedupRows(db_b, "hedge:"), 1);
  EXPECT_EQ(DedupRows(db_b, "hedge-discard:"), 0);
}

// On a network namespace of its own with only loopback, so that the test
// may stall the overlay without touching anyone else's packets.
class KivodPeerHedgeStalledTest : public testing::OwnNetworkTest {};

TEST_F(KivodPeerHedgeStalledTest, TheReceiversCommitOfTheRelayCopyEndsTheHedgeBeforeItsWindow) {
  // Uploads are announced on B's event stream, as a live relay does, so B
  // finds the relay copy at once rather than at its next periodic listing.
  relayclient::testrelay::Options ro;
  ro.announce = true;
  relayclient::testrelay::Relay relay(ro);
  const std::string config = "[sync.relay]\nenabled = true\nurl = \"" + relay.Origin() + "\"\n";
  PeerPair pair(config, config);
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return RelayRouteReady(pair.sa) && RelayRouteReady(pair.sb); },
                                       std::chrono::seconds(60)))
      << pair.a->Stderr() << pair.b->Stderr();

  // The direct copy stalls: no overlay packet gets through, so A's hedge
  // sends its relay copy, and B takes that one.
  if (!StallOverlay(true)) GTEST_SKIP() << "nft cannot drop packets here";
  const auto t0 = std::chrono::steady_clock::now();
  const std::string text = "stalled hedged hello";
  Reply sub = Call(pair.sa, "POST", "/v1/submissions", testing::TextSubmission("hedge-stalled", text));
  ASSERT_EQ(sub.status, 200) << sub.raw;
  const auto items = PeerPair::WaitForItems(pair.sb, 1, std::chrono::seconds(10));
  const auto stored = std::chrono::steady_clock::now() - t0;
  // B's notice waits in its session until the overlay passes again.
  ASSERT_TRUE(StallOverlay(false));
  ASSERT_EQ(items.size(), 1u) << "B holds the relay copy\n" << pair.b->Stderr();
  Reply content = Call(pair.sb, "GET", "/v1/history/" + items[0].value("id", "") + "/content?part=0");
  EXPECT_NE(content.raw.find(text), std::string::npos) << content.raw;

  Reply op;
  const auto target = PeerPair::WaitForFinalTarget(pair.sa, sub.body.value("operation_id", ""), pair.idb, &op,
                                                   std::chrono::seconds(20));
  const auto ended = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(target.value("state", ""), "sent") << op.raw << "\n" << pair.a->Stderr();
  // Ended by B's "committed" notice (a relay copy B never confirmed would
  // end "relay_stored" only with the 12 s window; the direct copy's own
  // receipt would carry the route "p2p").
  EXPECT_EQ(target.value("receipt_stage", ""), "remote_received") << op.raw;
  EXPECT_EQ(target.value("transport_route", ""), "relay") << op.raw;
  EXPECT_LT(ended, std::chrono::seconds(8)) << "B stored the copy after "
                                            << std::chrono::duration_cast<std::chrono::milliseconds>(stored).count()
                                            << " ms\n" << op.raw;

  // The direct copy arrives once the overlay passes again and is turned
  // away: B goes on holding one item.
  EXPECT_NEVER(PeerPair::WaitForItems(pair.sb, 1).size() != 1u, std::chrono::seconds(1));
  pair.Stop();
  const std::string db_b = pair.home_b / ".config/kivo/kivo.db";
  EXPECT_EQ(DedupRows(db_b, "hedge:"), 1);
  EXPECT_EQ(DedupRows(db_b, "hedge-discard:"), 0);
}

}  // namespace
}  // namespace kivo::kivod
