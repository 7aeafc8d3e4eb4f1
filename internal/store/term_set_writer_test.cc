#include "internal/store/term_set_writer.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/base_testutil_test.h"

namespace kivo::store {
namespace {

using ::kivo::base::testing::WaitUntil;

// Stands for the counts (the due sets) and the file (what was written).
struct Fake {
  std::mutex mu;
  TermSetWriter::Sets due;
  TermSetWriter::Sets written;

  void Due(std::string term, std::string body) {
    std::lock_guard l(mu);
    due.emplace_back(std::move(term), std::move(body));
  }
  TermSetWriter::Sets Written() {
    std::lock_guard l(mu);
    return written;
  }
  TermSetWriter Writer() {
    return TermSetWriter(
        [this] {
          std::lock_guard l(mu);
          return std::exchange(due, {});
        },
        [this](const std::string& term, const std::string& body) -> Status {
          if (term == "refused") return Fail(Error::New("disk full"));
          std::lock_guard l(mu);
          written.emplace_back(term, body);
          return Ok();
        });
  }
};

TEST(TermSetWriter, WritesADueSetOnItsThreadWithoutWaitingForAStop) {
  Fake f;
  TermSetWriter w = f.Writer();
  f.Due("meeting", "body");
  w.Wake();
  ASSERT_TRUE(WaitUntil([&] { return w.written() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(f.Written(), (TermSetWriter::Sets{{"meeting", "body"}}));
}

// A set that became due when the writer stops (its thread had not taken
// it yet) is written by Stop; nothing is written after it.
TEST(TermSetWriter, StopWritesWhatIsStillDueAndNothingAfter) {
  Fake f;
  TermSetWriter w = f.Writer();
  f.Due("meeting", "body");
  f.Due("refused", "x");
  w.Stop();
  EXPECT_EQ(f.Written(), (TermSetWriter::Sets{{"meeting", "body"}}));
  EXPECT_EQ(w.written(), 1);
  EXPECT_EQ(w.failed(), 1) << "a refused write is counted, not tried again";
  f.Due("late", "body");
  w.Wake();
  w.Stop();
  EXPECT_EQ(w.written(), 1);
  EXPECT_EQ(f.Written().size(), 1u);
}

}  // namespace
}  // namespace kivo::store
