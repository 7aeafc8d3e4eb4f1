/*
 * Exercises Reporter with a send function that records sample kinds in memory and can be held in
 * mid-send. Holding the first send keeps the worker thread busy, so the tests decide what is still
 * queued when they switch the reporter or fill its queue.
 */
#include "app/desktop/internal/quickpanelreport/reporter.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/base/base_testutil_test.h"

namespace kivo::quickpanelreport {
namespace {

using namespace std::chrono_literals;

// The tests count on these samples passing validation, since Submit drops invalid ones silently.
observability::QuickPanelSample Sample(const std::string& kind) {
  observability::QuickPanelSample s;
  s.event = "action_result";
  s.kind = kind;
  s.result = kind == "copy" ? "succeeded" : "dispatched";
  s.reason = "none";
  return s;
}

// A send that records what arrived and can be held inside a send.
struct Sink {
  base::Mutex mu;
  std::vector<std::string> sent GUARDED_BY(mu);
  std::atomic<bool> hold{false};
  std::atomic<int> in_send{0};
  std::promise<void> go;
  // Shared, so that once go is set the held send and each later one pass the wait.
  std::shared_future<void> gone = go.get_future().share();
  SendFn fn() {
    return [this](const runtime::Context& ctx, const observability::QuickPanelSample& s) -> Status {
      // Counted before the wait and the context check, so a cancelled send counts too: the switch
      // test sees 2 entries but one recorded kind.
      in_send++;
      if (hold) gone.wait();
      if (ctx.Done()) return Fail(*ctx.Err());
      base::MutexLock l(mu);
      sent.push_back(s.kind);
      return Ok();
    };
  }
  std::vector<std::string> Sent() {
    base::MutexLock l(mu);
    return sent;
  }
};

TEST(Reporter, SendsOnlyWhileEnabledAndDropsInvalidSamples) {
  Sink sink;
  Reporter r(runtime::Context::Background(), sink.fn(), false);
  r.Submit(Sample("copy"));
  r.SetEnabled(true);
  observability::QuickPanelSample bad;
  bad.event = "no_such_event";
  r.Submit(bad);
  r.Submit(Sample("paste"));
  // The invalid sample was submitted first and the queue is served in order, so it would have
  // arrived before "paste".
  ASSERT_TRUE(base::testing::WaitUntil([&] { return sink.Sent().size() == 1; }, 10s));
  EXPECT_EQ(sink.Sent(), (std::vector<std::string>{"paste"}));
  r.Close();
  r.Close();  // at once the second time
  r.Submit(Sample("copy"));
  EXPECT_EQ(sink.Sent().size(), 1u);
}

TEST(Reporter, ASwitchOffAndOnDropsWhatWasQueuedBefore) {
  Sink sink;
  sink.hold = true;
  Reporter r(runtime::Context::Background(), sink.fn(), true);
  r.Submit(Sample("copy"));  // taken by the task, held in its send
  ASSERT_TRUE(base::testing::WaitUntil([&] { return sink.in_send.load() == 1; }, 10s));
  r.Submit(Sample("paste"));  // queued behind it
  r.SetEnabled(false);
  r.SetEnabled(true);
  r.Submit(Sample("plain_paste"));
  sink.go.set_value();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return sink.in_send.load() == 2; }, 10s));
  r.Close();
  // The held send's context was cancelled; only the new epoch's sample went.
  EXPECT_EQ(sink.Sent(), (std::vector<std::string>{"plain_paste"}));
}

TEST(Reporter, AFullQueueDropsTheNextSample) {
  Sink sink;
  sink.hold = true;
  Reporter r(runtime::Context::Background(), sink.fn(), true);
  r.Submit(Sample("copy"));
  // The first sample must have left the queue before the loop fills it: 1 in its send plus 64
  // waiting gives the 65 expected below.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return sink.in_send.load() == 1; }, 10s));
  for (int i = 0; i < 64; ++i) r.Submit(Sample("paste"));
  r.Submit(Sample("plain_paste"));  // the 65th waiting: dropped
  sink.go.set_value();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return sink.Sent().size() == 65; }, 10s));
  r.Close();
  auto sent = sink.Sent();
  EXPECT_EQ(sent.size(), 65u);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "plain_paste"), 0);
}

}  // namespace
}  // namespace kivo::quickpanelreport
