/*
 * Drives WalkAhead with a synthetic walk and a recording handler, and checks the order of records,
 * the bound on reading ahead and both ways a run can fail. FakeWalk runs on the reading thread and
 * counts a record before passing it on; the handlers run on the test's thread and compare that
 * count with what they have seen. State read while both threads run is atomic. The plain thread
 * field is read only after WalkAhead has returned, and so after the reader was joined.
 */
#include "internal/v1migration/walk_ahead.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/v1migration/errors.h"

namespace kivo::v1migration {
namespace {

constexpr ErrorKind kQueryFailed{"test: query failed"};
constexpr ErrorKind kHandlerFailed{"test: handler failed"};

// A walk over `sizes.size()` records whose single in-memory part holds
// sizes[i] bytes of the value i; every third record comes with a read
// error. `fail_after` >= 0 ends the walk with kQueryFailed after that many
// records. Counts what it read and notes the thread it ran on.
struct FakeWalk {
  std::vector<size_t> sizes;
  int fail_after = -1;
  // Raised before the record is offered to the queue, so a record still waiting for room is
  // already counted.
  std::atomic<int> read{0};
  std::atomic<bool> ended_by_reader{false};
  std::thread::id thread;

  Status operator()(const Source::WalkFn& fn) {
    thread = std::this_thread::get_id();
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Checked before the record is built: fail_after = 7 delivers e0 to e6 and then the error,
      // and 0 fails before the first record.
      if (fail_after >= 0 && int(i) == fail_after) return Fail(kQueryFailed);
      Record rec;
      rec.id = fmt::format("e{}", i);
      Part p;
      p.mime = "text/plain";
      // The fill value wraps at 256, so record 299 holds bytes of 43. Collect narrows the number
      // in the id the same way before it compares.
      p.data = SecretBytes(std::vector<uint8_t>(sizes[i], uint8_t(i)));
      p.size = int64_t(sizes[i]);
      rec.parts.push_back(std::move(p));
      Status st = i % 3 == 2 ? Status(Fail(kErrContentMissing)) : Ok();
      read.fetch_add(1);
      Status r = fn(rec, st);
      rec.Close();
      if (!r) {
        // Set only when the queue refused a record, which tells a stopped walk from one that ran
        // out of records or failed by itself.
        ended_by_reader = true;
        return r;
      }
    }
    return Ok();
  }
};

// What the handler saw of one record.
struct Seen {
  std::string id;
  bool read_ok = false;
  bool bytes_intact = false;
  int read_ahead = 0;  // records read but not yet handed over, when this one was
};

// std::ref is needed because the atomics make FakeWalk uncopyable, and it lets the test read the
// counters afterwards. fail_at is a zero-based index: 5 fails on the sixth record, which is still
// added to seen.
Status Collect(FakeWalk& w, std::vector<Seen>& seen, AheadLimits limits, int fail_at = -1) {
  return WalkAhead(std::ref(w), [&](Record& rec, const Status& read) -> Status {
    Seen s;
    s.id = rec.id;
    s.read_ok = read.has_value();
    const auto idx = uint8_t(std::stoi(rec.id.substr(1)));
    s.bytes_intact = rec.parts.size() == 1;
    for (uint8_t b : rec.parts.at(0).data.span()) s.bytes_intact = s.bytes_intact && b == idx;
    // Taken before this record joins seen, hence the extra 1: with 6 read and 2 seen earlier, 3
    // are ahead.
    s.read_ahead = w.read.load() - int(seen.size()) - 1;
    seen.push_back(s);
    if (fail_at >= 0 && int(seen.size()) == fail_at + 1) return Fail(kHandlerFailed);
    return Ok();
  }, limits);
}

TEST(WalkAhead, HandsEveryRecordOverInOrderWithItsReadErrorAndBytes) {
  struct Case {
    const char* name;
    size_t count;
    size_t size;
    AheadLimits limits;
  };
  const Case cases[] = {
      {"empty source", 0, 10, {}},
      {"one record", 1, 10, {}},
      {"queue of one", 50, 100, {.records = 1, .bytes = 1 << 20}},
      {"more records than the queue", 300, 64, {.records = 8, .bytes = 1 << 20}},
      {"records larger than the byte budget pass one at a time", 20, 4096, {.records = 64, .bytes = 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWalk w;
    w.sizes.assign(c.count, c.size);
    std::vector<Seen> seen;
    auto st = Collect(w, seen, c.limits);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    ASSERT_EQ(seen.size(), c.count);
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].id, fmt::format("e{}", i));
      EXPECT_EQ(seen[i].read_ok, i % 3 != 2) << i;
      EXPECT_TRUE(seen[i].bytes_intact) << i;
    }
    if (c.count > 0) {
      EXPECT_NE(w.thread, std::this_thread::get_id()) << "the walk runs on a thread of its own";
    }
  }
}

// The walk never gets further ahead of the handler than the queue's room
// (plus the one record it holds while it waits for room).
TEST(WalkAhead, TheWalkRunsAheadByNoMoreThanItsRecordAndByteLimits) {
  struct Case {
    const char* name;
    AheadLimits limits;
    size_t size;
    int most_ahead;
  };
  // Three records of 1024 bytes fill 3072 exactly, and Put waits only when the sum would exceed
  // the limit, so three fit. The added 1 is the record counted but still waiting in Put.
  const Case cases[] = {
      {"record limit", {.records = 4, .bytes = 1 << 30}, 16, 4 + 1},
      {"byte limit", {.records = 1000, .bytes = 3 * 1024}, 1024, 3 + 1},
      {"a record over the byte limit holds the walk back alone", {.records = 1000, .bytes = 100}, 1024, 1 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWalk w;
    w.sizes.assign(200, c.size);
    std::vector<Seen> seen;
    // A slow handler lets the walk fill whatever room it is given.
    auto st = WalkAhead(std::ref(w), [&](Record& rec, const Status&) -> Status {
      // The spin count is capped because near the end too few records remain to reach most_ahead,
      // and an uncapped wait would hang.
      for (int spin = 0; spin < 200 && w.read.load() - int(seen.size()) - 1 < c.most_ahead; ++spin) {
        std::this_thread::yield();
      }
      Seen s;
      s.id = rec.id;
      s.read_ahead = w.read.load() - int(seen.size()) - 1;
      seen.push_back(s);
      return Ok();
    }, c.limits);
    ASSERT_TRUE(st.has_value());
    ASSERT_EQ(seen.size(), 200u);
    int most = 0;
    for (const auto& s : seen) most = std::max(most, s.read_ahead);
    EXPECT_LE(most, c.most_ahead);
  }
}

TEST(WalkAhead, AFailingHandlerStopsTheWalkAndItsErrorIsReturned) {
  for (AheadLimits limits : {AheadLimits{.records = 1, .bytes = 1 << 20}, AheadLimits{.records = 16, .bytes = 1 << 20}}) {
    FakeWalk w;
    w.sizes.assign(1000, 8);
    std::vector<Seen> seen;
    auto st = Collect(w, seen, limits, /*fail_at=*/5);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(kHandlerFailed)) << st.error().Text();
    EXPECT_EQ(seen.size(), 6u) << "nothing is handed over after the failure";
    EXPECT_TRUE(w.ended_by_reader) << "the walk itself was stopped";
    // At worst six were handed over, the queue is full and one more waits in Put: 8 of 1000 with a
    // limit of 1.
    EXPECT_LE(w.read.load(), 6 + int(limits.records) + 1);
  }
}

TEST(WalkAhead, AFailedWalkHandsOverWhatItReadThenItsError) {
  // 0 ends the walk with nothing queued, while 130 is far beyond the queue of 8, so the error
  // arrives after many waits for room.
  for (int fail_after : {0, 1, 7, 130}) {
    SCOPED_TRACE(fail_after);
    FakeWalk w;
    w.sizes.assign(200, 32);
    w.fail_after = fail_after;
    std::vector<Seen> seen;
    auto st = Collect(w, seen, {.records = 8, .bytes = 1 << 20});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(kQueryFailed)) << st.error().Text();
    ASSERT_EQ(seen.size(), size_t(fail_after));
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].id, fmt::format("e{}", i));
  }
}

}  // namespace
}  // namespace kivo::v1migration
