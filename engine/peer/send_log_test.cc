/*
 * Pins the diagnostic words and the exact record text of a peer send. One test runs part lists
 * through the two word functions; the other drives a log through queue, start, route and first
 * progress on a fake host. That host supplies both the hooks and the clock, and its collected
 * lines are compared whole, so a change in attribute order, rounding or number of records fails
 * the test.
 */
#include <gtest/gtest.h>

#include "engine/peer/peer_testutil_test.h"
#include "engine/peer/send_log.h"
#include "engine/peer/send_testutil_test.h"

namespace kivo::engine::peer {
namespace {

using namespace testing;

TEST(PeerSendLogTest, DiagnosticWords) {
  EXPECT_EQ(DiagnosticBackend(""), "none");
  EXPECT_EQ(DiagnosticBackend("builtin.nettrell"), "nettrell");
  // The id must match in full; sharing the built-in one as a prefix is not enough.
  EXPECT_EQ(DiagnosticBackend("builtin.nettrell2"), "external");
  struct Case {
    std::vector<road::PartRec> parts;
    std::string want;
  };
  // Built as a text part, so only its MIME type can make it "files".
  road::PartRec dir = TextPart("{}", std::string(road::kMimeDirectoryManifest));
  const std::vector<Case> cases = {
      {{}, "unknown"},
      {{TextPart("a")}, "text"},
      {{TextPart("a"), TextPart("png", "image/png")}, "mixed"},
      {{FilePart("a", 1), FilePart("b", 2)}, "files"},
      {{dir}, "files"},
      {{TextPart("x", "image")}, "text"},
      {{TextPart("x", "image/bmp"), TextPart("y", "image/heic")}, "image"},
      {{TextPart("x", "image/png"), TextPart("y", "text/plain"), TextPart("z", "image/png")}, "mixed"},
  };
  for (const auto& c : cases) {
    road::ContentObj obj;
    obj.parts = c.parts;
    EXPECT_EQ(DiagnosticContentKind(&obj), c.want) << c.want;
  }
  EXPECT_EQ(DiagnosticContentKind(nullptr), "unknown");
}

TEST(PeerSendLogTest, RecordsDurationsAndOneFirstProgress) {
  fsutil::testing::TestDir tmp;
  FakeHost host(tmp.path());
  PeerSendLog log(&host.hooks(), host.clock, "nettrell", "text");
  log.Queue("started", std::chrono::microseconds(1900));
  log.Queue("cancelled", std::chrono::microseconds(400));
  log.Started();
  // Both stages recorded after this must show these 7 ms, while the queue records above carry the
  // durations passed to them.
  host.clock.Advance(std::chrono::milliseconds(7));
  log.Route("p2p", "stream");
  log.FirstProgress("p2p", "remote_receipt");
  // A different route is given here so that, if this call wrote a record, it would stand out as an
  // extra line in the list below.
  log.FirstProgress("relay", "remote_receipt");
  EXPECT_TRUE(log.ProgressSeen());
  const std::string head = "sync.peer_send stage=";
  EXPECT_EQ(host.Logs(), (std::vector<std::string>{
                             head + "queue backend=nettrell content_kind=text duration_ms=1 result=started",
                             head + "queue backend=nettrell content_kind=text duration_ms=0 result=cancelled",
                             head + "route backend=nettrell content_kind=text duration_ms=7 route=p2p reason=stream",
                             head + "first_progress backend=nettrell content_kind=text duration_ms=7 route=p2p "
                                    "reason=remote_receipt",
                         }));
  // Without a logger nothing is written and progress still counts as seen.
  PeerSendLog quiet(nullptr, host.clock, "none", "unknown");
  quiet.FirstProgress("p2p", "receiver_bytes");
  EXPECT_TRUE(quiet.ProgressSeen());
}

}  // namespace
}  // namespace kivo::engine::peer
