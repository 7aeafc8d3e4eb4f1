#include "internal/v1migration/batch_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine/errors.h"

namespace kivo::v1migration {
namespace {

using namespace std::chrono_literals;

// Stands in for the engine: holds the records staged and not yet taken,
// answers each store with the next answers of `script` (one per record
// taken, Ok when the script has run out), and can hold a store until let go.
class FakeEngine {
 public:
  void Stage() {
    base::MutexLock l(mu_);
    ++staged_;
  }
  Result<std::vector<Status>> Store() {
    base::MutexLock l(mu_);
    ++stores_;
    entered_.SignalAll();
    while (held_) let_go_.Wait(mu_);
    if (refuse_) return Fail(engine::NewErr(engine::kInvalidState, "the engine is closing"));
    std::vector<Status> out;
    for (; staged_ > 0; --staged_) {
      out.push_back(next_ < script_.size() ? script_[next_] : Ok());
      ++next_;
    }
    taken_sizes_.push_back(out.size());
    return out;
  }
  void Hold(bool held) {
    base::MutexLock l(mu_);
    held_ = held;
    let_go_.SignalAll();
  }
  void AwaitStores(int n) {
    base::MutexLock l(mu_);
    while (stores_ < n) entered_.Wait(mu_);
  }
  void Script(std::vector<Status> s) {
    base::MutexLock l(mu_);
    script_ = std::move(s);
  }
  void Refuse() {
    base::MutexLock l(mu_);
    refuse_ = true;
  }
  std::vector<size_t> TakenSizes() {
    base::MutexLock l(mu_);
    return taken_sizes_;
  }

 private:
  base::Mutex mu_;
  base::CondVar entered_, let_go_;
  int staged_ GUARDED_BY(mu_) = 0;
  int stores_ GUARDED_BY(mu_) = 0;
  bool held_ GUARDED_BY(mu_) = false;
  bool refuse_ GUARDED_BY(mu_) = false;
  std::vector<Status> script_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
  std::vector<size_t> taken_sizes_ GUARDED_BY(mu_);
};

Status Coded(std::string_view code) { return Fail(engine::NewErr(code, "refused")); }

TEST(BatchStorerTest, EveryAnswerIsCountedAndTheFirstRunEndingErrorKept) {
  FakeEngine eng;
  // Records 3 and 7 are refused on their own, 5 and 9 end the run.
  eng.Script({Ok(), Ok(), Ok(), Coded(engine::kInvalidArgument), Ok(), Coded(engine::kUnavailable), Ok(),
              Coded(engine::kConflict), Ok(), Coded(engine::kResourceExhausted)});
  BatchStorer storer([&] { return eng.Store(); }, BatchLimits{.batch_records = 4, .batch_bytes = 1 << 20});
  for (int i = 0; i < 10; ++i) {
    eng.Stage();
    storer.Staged(100);
  }
  Status fatal = storer.Finish();
  ASSERT_FALSE(fatal);
  EXPECT_EQ(fatal.error().FindCoded()->code(), engine::kUnavailable);
  EXPECT_EQ(storer.imported(), 6);
  EXPECT_EQ(storer.failed(), 2);
  size_t taken = 0;
  for (size_t n : eng.TakenSizes()) taken += n;
  EXPECT_EQ(taken, 10u);  // the last two, below a batch, were stored at the end
  EXPECT_EQ(storer.Finish().error().FindCoded()->code(), engine::kUnavailable);  // once only, same answer
}

// Polls `done` for up to 20 s.
template <class F>
bool Eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(BatchStorerTest, StagingGoesOnDuringAStoreUpToItsBoundsAndNoFurther) {
  // By records, then by bytes: staging stops at the record that reaches a
  // bound, so the records staged while the store waits are one fewer.
  struct Case {
    BatchLimits limits;
    int64_t bytes_each;
    int staged_while_held;
  } cases[] = {
      {{.batch_records = 2, .batch_bytes = 1 << 30, .ahead_records = 6, .ahead_bytes = 1 << 30}, 1, 5},
      {{.batch_records = 100, .batch_bytes = 200, .ahead_records = 100, .ahead_bytes = 500}, 100, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.staged_while_held);
    FakeEngine eng;
    eng.Hold(true);
    BatchStorer storer([&] { return eng.Store(); }, c.limits);
    std::atomic<int> staged{0};
    std::thread stager([&] {
      for (int i = 0; i < 20; ++i) {
        eng.Stage();
        storer.Staged(c.bytes_each);
        ++staged;
      }
    });
    eng.AwaitStores(1);  // the first batch's store waits
    EXPECT_TRUE(Eventually([&] { return staged.load() >= c.staged_while_held; }));
    std::this_thread::sleep_for(100ms);  // room to run past the bound, if it would
    EXPECT_EQ(staged.load(), c.staged_while_held);
    eng.Hold(false);
    stager.join();
    EXPECT_TRUE(storer.Finish());
    EXPECT_EQ(storer.imported(), 20);
  }
}

TEST(BatchStorerTest, RecordsAStoreTookBeforeTheyWereReportedAreNotStoredAgain) {
  FakeEngine eng;
  eng.Hold(true);
  BatchStorer storer([&] { return eng.Store(); }, BatchLimits{.batch_records = 1, .batch_bytes = 1 << 20});
  eng.Stage();
  storer.Staged(1);
  eng.AwaitStores(1);
  // Staged in the engine while its store waits, and reported only after
  // that store took it and answered for it.
  eng.Stage();
  eng.Hold(false);
  ASSERT_TRUE(Eventually([&] { return storer.imported() == 2; }));
  storer.Staged(1);
  EXPECT_TRUE(storer.Finish());
  EXPECT_EQ(storer.imported(), 2);
  EXPECT_EQ(eng.TakenSizes(), (std::vector<size_t>{2}));
}

TEST(BatchStorerTest, AStoreThatCannotRunEndsTheRunWithNothingCounted) {
  FakeEngine eng;
  eng.Refuse();
  BatchStorer storer([&] { return eng.Store(); }, BatchLimits{.batch_records = 2, .batch_bytes = 1 << 20});
  for (int i = 0; i < 5; ++i) {
    eng.Stage();
    storer.Staged(1);
  }
  Status fatal = storer.Finish();
  ASSERT_FALSE(fatal);
  EXPECT_EQ(fatal.error().FindCoded()->code(), engine::kInvalidState);
  EXPECT_EQ(storer.imported(), 0);
  EXPECT_EQ(storer.failed(), 0);
}

}  // namespace
}  // namespace kivo::v1migration
