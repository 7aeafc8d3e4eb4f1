/*
 * Checks the order of steps in UpdatePreparation and the retry rules of OpenDesktopUpdate, without
 * processes or a real runtime. FakeHelper stands in for the helper: its hooks append a word to
 * `steps` and change two flags, so a test can compare the whole sequence as well as the final
 * state. The OpenDesktopUpdate test counts calls to its lambdas instead.
 */
#include "app/desktop/cmd/kivo-desktop/update_preparation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/internal/desktopprocess/errors.h"

namespace kivo::desktop {
namespace {

using runtime::Context;

// A helper's state as the preparation sees it, with every step it took.
struct FakeHelper {
  bool paused = false, retiring = false;
  Status close_result = Ok(), stop_result = Ok();
  std::vector<std::string> steps;
  base::Mutex opening;

  // The hooks capture `this`, so the FakeHelper must stay in place and outlive the
  // UpdatePreparation that uses them.
  UpdatePreparationHooks Hooks() {
    UpdatePreparationHooks h;
    h.is_retiring = [this] { return retiring; };
    h.pause_admission = [this] {
      steps.push_back("pause");
      // Returns the old value, as the real hook does: false on the first pause, true when the
      // helper was paused before.
      return std::exchange(paused, true);
    };
    h.resume_admission = [this] {
      steps.push_back("resume");
      paused = false;
    };
    h.set_retiring = [this](bool on) {
      steps.push_back(on ? "retiring" : "staying");
      retiring = on;
    };
    // Records the pause state at the moment of the call. "keys off" therefore proves that the
    // pause came first, and "keys on" that admission was resumed before the shortcuts were applied
    // again.
    h.shortcuts = [this] { steps.push_back(paused ? "keys off" : "keys on"); };
    h.close_views = [this](const Context&) {
      steps.push_back("close views");
      return close_result;
    };
    h.stop_runtime = [this] {
      steps.push_back("stop");
      return stop_result;
    };
    h.start_runtime = [this](const Context&) {
      steps.push_back("start");
      return Ok();
    };
    return h;
  }
};

using Steps = std::vector<std::string>;

// Each row sets the starting flags and the results of two hooks, then gives the expected error,
// steps and final flags. The early refusals stop before any shutdown step: "paused by the user"
// records only "pause" and stays paused, while "already retiring" and "request ended" record
// nothing. In the two late failures the restore steps follow the step that failed, so "stop" is
// absent when a view does not quit.
TEST(UpdatePreparationTest, PrepareLetsGoOfEverythingOrPutsItBack) {
  struct Case {
    const char* name;
    bool paused, retiring, ended;
    Status close, stop;
    const char* error;  // "" for success
    Steps steps;
    bool paused_after, retiring_after;
  } cases[] = {
      {"success", false, false, false, Ok(), Ok(), "", {"pause", "keys off", "close views", "stop", "retiring"}, true,
       true},
      {"paused by the user", true, false, false, Ok(), Ok(), "desktop integration is paused", {"pause"}, true, false},
      {"already retiring", false, true, false, Ok(), Ok(), "desktop role unavailable", {}, false, true},
      {"request ended", false, false, true, Ok(), Ok(), "context canceled", {}, false, false},
      {"a view does not quit", false, false, false, Fail(Error::New("quick-panel stuck")), Ok(), "quick-panel stuck",
       {"pause", "keys off", "close views", "resume", "start", "keys on"}, false, false},
      {"the service does not stop", false, false, false, Ok(), Fail(Error::New("stop failed")), "stop failed",
       {"pause", "keys off", "close views", "stop", "resume", "start", "keys on"}, false, false},
  };
  for (auto& c : cases) {
    // A fresh helper for each row, so that steps and flags do not carry over.
    FakeHelper h;
    h.paused = c.paused;
    h.retiring = c.retiring;
    h.close_result = c.close;
    h.stop_result = c.stop;
    UpdatePreparation prep(h.opening, Context::Background(), h.Hooks());
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancelled before Prepare runs, so its first check returns and no hook is called.
    if (c.ended) cancel();
    Status st = prep.Prepare(ctx);
    cancel();
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      // Matches part of the text, so wording added around the error does not break the row.
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << c.name << ": " << st.error().Text();
    }
    EXPECT_EQ(h.steps, c.steps) << c.name;
    EXPECT_EQ(h.paused, c.paused_after) << c.name;
    EXPECT_EQ(h.retiring, c.retiring_after) << c.name;
  }
}

// Recover after a successful Prepare must clear the retiring flag before the restore steps, and
// leave the helper able to prepare again.
TEST(UpdatePreparationTest, AnUndeliveredReplyBringsTheHelperBack) {
  FakeHelper h;
  UpdatePreparation prep(h.opening, Context::Background(), h.Hooks());
  ASSERT_TRUE(prep.Prepare(Context::Background()));
  // Drops the steps of Prepare, so that the comparison below sees those of Recover alone.
  h.steps.clear();
  prep.Recover();
  EXPECT_EQ(h.steps, (Steps{"staying", "resume", "start", "keys on"}));
  EXPECT_FALSE(h.paused);
  EXPECT_FALSE(h.retiring);
  // A second request finds it running again and prepares once more.
  EXPECT_TRUE(prep.Prepare(Context::Background()));
}

// After the first Prepare the helper is both paused and retiring. The retiring check comes first,
// so the second request gets "unavailable" and not the error for a paused helper.
TEST(UpdatePreparationTest, ASecondRequestFindsTheHelperRetiring) {
  FakeHelper h;
  UpdatePreparation prep(h.opening, Context::Background(), h.Hooks());
  ASSERT_TRUE(prep.Prepare(Context::Background()));
  Status again = prep.Prepare(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(desktopprocess::kErrUnavailable));
}

TEST(OpenDesktopUpdateTest, RetriesUntilTheRoleAnswers) {
  int launches = 0, calls = 0;
  // The role answers from the seventh call on, as one that takes a while
  // to come up.
  Status st = OpenDesktopUpdate(
      Context::Background(),
      [&](const Context&) {
        ++launches;
        return Ok();
      },
      [&](const Context&) -> Status {
        // Calls 1 to 6 fail and the seventh succeeds. With a launch before each call that makes 7
        // launches, and six waits of 50 ms put about 300 ms between the first call and the last.
        if (++calls < 7) return Fail(Error::Of(desktopprocess::kErrUnavailable));
        return Ok();
      });
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 7);
  EXPECT_EQ(launches, 7);

  // Launch failures and other role errors are returned at once.
  calls = 0;
  st = OpenDesktopUpdate(
      Context::Background(), [](const Context&) { return Fail(Error::New("exec failed")); },
      [&](const Context&) {
        ++calls;
        return Ok();
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exec failed");
  // A failed launch returns before the role is called.
  EXPECT_EQ(calls, 0);
  st = OpenDesktopUpdate(
      Context::Background(), [](const Context&) { return Ok(); },
      [&](const Context&) {
        ++calls;
        return Fail(Error::New("unknown update window command"));
      });
  ASSERT_FALSE(st);
  // The count was still 0 from the launch failure, so 1 means a single call and no retry.
  EXPECT_EQ(calls, 1);

  // A role that never answers is given up when the caller's context ends.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  st = OpenDesktopUpdate(
      ctx, [](const Context&) { return Ok(); },
      [&](const Context&) -> Status {
        // The count starts at 1 here, left from the case above. This run's calls make it 2, 3 and
        // 4, so the third one cancels, and the wait that follows ends the loop.
        if (++calls > 3) cancel();
        return Fail(Error::Of(desktopprocess::kErrUnavailable));
      });
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace kivo::desktop
