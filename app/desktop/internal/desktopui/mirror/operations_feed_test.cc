#include "app/desktop/internal/desktopui/mirror/operations_feed.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

api::Operation receiving(const std::string& id, int64_t createdMs) {
  api::Operation op;
  op.id = id;
  op.kind = "receive";
  op.phase = "receiving";
  op.created_at_ms = createdMs;
  op.receive = api::OperationReceive{.state = "receiving", .file_count = 1};
  return op;
}

std::vector<std::string> cardIDs(const operationsFeed& feed) {
  std::vector<std::string> ids;
  for (const auto& op : feed.snapshot().transfers) ids.push_back(op.id);
  return ids;
}

// A failed read leaves a refresh moment that is still ahead where it is
// (a signal read before it fell due); one already reached, or none, is
// replaced by a retry 2 s after the failure, failure after failure.
TEST(OperationsFeedSchedule, AFailedReadKeepsAMomentAheadElseRetriesTwoSecondsLater) {
  const runtime::TimePoint t = runtime::FromUnixMs(100'000);
  const runtime::TimePoint zero{};
  struct Case {
    const char* name;
    runtime::TimePoint set;  // the moment the last read left; zero: none
    runtime::TimePoint want;
  } cases[] = {
      {"none set", zero, t + 2s},
      {"a moment ahead", t + 500ms, t + 500ms},
      {"a later moment ahead", t + 7s, t + 7s},
      {"the moment itself", t, t + 2s},
      {"a moment passed", t - 1s, t + 2s},
  };
  for (const auto& c : cases) {
    operationsFeed feed;
    std::map<std::string, historyRetry> retries;
    feed.started();
    feed.ended();
    feed.apply({}, t - 10s, "", retries);
    if (c.set != zero) feed.refreshBy(c.set);
    feed.Invalidate("signal");
    ASSERT_TRUE(feed.loadDue(true, t)) << c.name;
    feed.started();
    EXPECT_FALSE(feed.loadDue(true, t)) << c.name << ": one read at a time";
    feed.ended();
    feed.failed(t);
    EXPECT_EQ(feed.schedule().At(), c.want) << c.name;
    EXPECT_FALSE(feed.schedule().Invalidated()) << c.name;
  }
  operationsFeed feed;
  feed.started();
  feed.ended();
  feed.failed(t);
  feed.started();
  feed.ended();
  feed.failed(t + 2s);
  EXPECT_EQ(feed.schedule().At(), t + 4s) << "the wait does not grow";
}

// Discarding hides the receive's card and hands it back; a refused
// discard shows it again in its place among the others (newest start
// first), not twice, and asks for a read.
TEST(OperationsFeedRequests, ARefusedDiscardPutsTheCardBackInOrder) {
  operationsFeed feed;
  std::map<std::string, historyRetry> retries;
  const runtime::TimePoint t = runtime::FromUnixMs(1'000'000);
  const int64_t ms = runtime::ToUnixMs(t);
  feed.apply({receiving("r3", ms - 100), receiving("r2", ms - 200), receiving("r1", ms - 300)}, t, "", retries);
  ASSERT_EQ(cardIDs(feed), (std::vector<std::string>{"r3", "r2", "r1"}));
  feed.started();  // answers the first frame's ask

  std::optional<api::Operation> card = feed.discard("r2");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->id, "r2");
  EXPECT_EQ(cardIDs(feed), (std::vector<std::string>{"r3", "r1"}));
  EXPECT_TRUE(feed.discarded().contains("r2"));
  EXPECT_TRUE(feed.dismissed().contains("r2"));

  feed.restore("r2", card);
  EXPECT_EQ(cardIDs(feed), (std::vector<std::string>{"r3", "r2", "r1"}));
  EXPECT_FALSE(feed.discarded().contains("r2"));
  EXPECT_FALSE(feed.dismissed().contains("r2"));
  EXPECT_EQ(feed.schedule().Reason(), "discard refused");
  feed.restore("r2", card);
  EXPECT_EQ(cardIDs(feed), (std::vector<std::string>{"r3", "r2", "r1"})) << "a card the list holds is not added";

  // The countdown keeps its first moment; dismissing all ends it.
  EXPECT_EQ(feed.countDownTo(t + 8s), t + 8s);
  EXPECT_EQ(feed.countDownTo(t + 9s), t + 8s);
  feed.dismissAll();
  EXPECT_TRUE(feed.snapshot().transfers.empty());
  EXPECT_EQ(feed.autoHideAt(), runtime::TimePoint{});
  EXPECT_EQ(feed.dismissed(), (std::set<std::string>{"r1", "r2", "r3"}));
}

}  // namespace
}  // namespace kivo::desktopui
