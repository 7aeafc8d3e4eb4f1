/*
 * Drives DeleteAsSender against a test relay that fails a chosen number of deletions, while a fake
 * clock decides when each retry falls due. Retry() wires the engine hooks to counters and a note
 * list in the fixture, so a test can advance the clock, wait for the background try, and then
 * compare deletions, outstanding work and notes.
 */
#include "engine/relaysend/sender_delete.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/relaycrypto/ids.h"
#include "internal/relayclient/relayclient_testutil_test.h"

namespace kivo::engine::relaysend {
namespace {

using std::chrono::seconds;

// Polls up to 1000 times, 5 ms apart, so about 5 s of real time: retries run on their own tasks,
// and advancing the fake clock does not wait for them to finish.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class SenderDeleteTest : public relayclient::testutil::RelayFixture {
 protected:
  // Answers the first `failures` deletions 503.
  void FailDeletes(int failures) {
    relay_.SetInject([this, failures](const relayclient::testrelay::Seen& s)
                         -> std::optional<relayclient::testrelay::Reply> {
      if (s.method != "DELETE") return std::nullopt;
      // The counter includes deletions that are let through: FailDeletes(2) gives 503, 503, then
      // the relay's own answer, with deletes_ at 3.
      if (++deletes_ <= failures) return relayclient::testrelay::Reply{503};
      return std::nullopt;
    });
  }
  DeleteRetry Retry() {
    DeleteRetry r;
    r.clock = &clock_;
    r.start_work = [this] {
      // A refusal leaves work_ untouched, so work_ is back at 0 once each granted unit has been
      // ended.
      if (stopping_) return false;
      ++work_;
      return true;
    };
    r.end_work = [this] { --work_; };
    r.trail = [this](const DeleteNote& n) {
      base::MutexLock l(mu_);
      notes_.push_back(n);
    };
    return r;
  }
  std::vector<DeleteNote> Notes() {
    base::MutexLock l(mu_);
    return notes_;
  }

  runtime::FakeClock clock_;
  std::atomic<int> deletes_{0}, work_{0};
  std::atomic<bool> stopping_{false};
  base::Mutex mu_;
  std::vector<DeleteNote> notes_ GUARDED_BY(mu_);
};

TEST_F(SenderDeleteTest, AFailedDeleteIsRetriedWithGrowingPauses) {
  FailDeletes(2);
  EXPECT_FALSE(DeleteAsSender(client_, mailbox_, token_, std::string(32, 'a'), Retry()));
  EXPECT_EQ(deletes_.load(), 1);
  clock_.Advance(seconds(1) - std::chrono::milliseconds(1));
  EXPECT_EQ(deletes_.load(), 1) << "no retry before its pause";
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitFor([&] { return deletes_.load() == 2 && work_.load() == 0; }));
  // The next timer must be armed before the clock moves; one armed after the advance would fall
  // due 2 s later, and the third deletion would not come.
  ASSERT_TRUE(WaitFor([&] { return clock_.PendingTimers() > 0; }));
  clock_.Advance(seconds(2));
  ASSERT_TRUE(WaitFor([&] { return deletes_.load() == 3 && work_.load() == 0; }));
  auto notes = Notes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_FALSE(notes[0].deleted || notes[0].final);
  EXPECT_FALSE(notes[1].deleted || notes[1].final);
  EXPECT_EQ(notes[1].attempt, 1);
  EXPECT_TRUE(notes[2].deleted && notes[2].final);
  EXPECT_EQ(notes[2].attempt, 2);
  clock_.Advance(seconds(60));
  EXPECT_EQ(deletes_.load(), 3) << "nothing after the delete went through";
}

TEST_F(SenderDeleteTest, RetriesAreBounded) {
  FailDeletes(100);
  EXPECT_FALSE(DeleteAsSender(client_, mailbox_, token_, std::string(32, 'b'), Retry()));
  for (int i = 1; i <= kDeleteRetries; ++i) {
    ASSERT_TRUE(WaitFor([&] { return clock_.PendingTimers() > 0; })) << i;
    // The shift yields pauses of 1, 2 and 4 s; the count below is i + 1 because the first try came
    // before the loop.
    clock_.Advance(seconds(1 << (i - 1)));
    ASSERT_TRUE(WaitFor([&] { return deletes_.load() == i + 1 && work_.load() == 0; })) << i;
  }
  clock_.Advance(seconds(600));
  // Watches for 50 ms of real time, since a stray retry would run on another task and could show
  // up after Advance returns.
  EXPECT_NEVER(deletes_.load() != 1 + kDeleteRetries, std::chrono::milliseconds(50));
  auto notes = Notes();
  ASSERT_EQ(notes.size(), static_cast<size_t>(1 + kDeleteRetries));
  EXPECT_TRUE(notes.back().final);
  EXPECT_FALSE(notes.back().deleted);
  EXPECT_NE(notes.back().error.find("503"), std::string::npos) << notes.back().error;
}

TEST_F(SenderDeleteTest, NoRetryWhileTheEngineStopsOrWithoutWork) {
  FailDeletes(100);
  stopping_ = true;
  EXPECT_FALSE(DeleteAsSender(client_, mailbox_, token_, std::string(32, 'c'), Retry()));
  clock_.Advance(seconds(10));
  EXPECT_NEVER(deletes_.load() != 1, std::chrono::milliseconds(50));

  DeleteRetry none;
  none.clock = &clock_;
  EXPECT_FALSE(DeleteAsSender(client_, mailbox_, token_, std::string(32, 'd'), none));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // A transfer that is already gone counts as deleted.
  relay_.SetInject(nullptr);
  // stopping_ is still true, which does not matter here: the first try goes ahead without asking
  // start_work.
  EXPECT_TRUE(DeleteAsSender(client_, mailbox_, token_, std::string(32, 'e'), Retry()));
}

}  // namespace
}  // namespace kivo::engine::relaysend
