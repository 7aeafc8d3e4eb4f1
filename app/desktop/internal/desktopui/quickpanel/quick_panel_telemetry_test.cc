/*
 * Drives the panel's telemetry recorder through scripted sessions and checks which samples it
 * sends, in what order and with which durations. A case builds a `Rec`, calls the recorder's marks
 * as an open panel would, moves time by hand and compares the flattened names or single fields of
 * `got`. The order of the calls is the subject of most cases: what comes first, what comes twice
 * and what comes after the open has concluded decide the samples expected.
 */
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using observability::QuickPanelSample;

// A recorder on a hand-moved monotonic clock and a fake timer clock; the
// samples it sends, each as "event/stage-or-milestone/result/code".
struct Rec {
  // Both lambdas capture `this`, so a Rec must stay where it was built: a copy would leave the
  // recorder appending to the first object's `got` and reading its `mono`.
  explicit Rec(qpOpenInfo info = {}) {
    r = newQPTelemetry([this](const QuickPanelSample& s) { got.push_back(s); }, std::move(info), clock,
                       [this] { return mono; });
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& s : got) {
      // Empty parts keep their slashes, and each pair joined without one reads clearly while at
      // most one of the two is filled: a session closed by Escape becomes
      // "session///dismissed_escape".
      out.push_back(s.event + "/" + s.stage + s.milestone + "/" + s.result + "/" + s.code + s.outcome);
    }
    return out;
  }
  void advance(std::chrono::milliseconds d) {
    // The monotonic time moves first, so a timer callback that runs during `Advance` already reads
    // the new time.
    mono += d;
    clock.Advance(d);
  }
  runtime::FakeClock clock;
  qpMonoTime mono{std::chrono::seconds(1000)};
  std::vector<QuickPanelSample> got;
  // Declared last and so released first, while the clock and the list its callbacks use still
  // exist.
  std::shared_ptr<qpTelemetryRecorder> r;
};

TEST(QuickPanelTelemetry, NoSinkMakesNoRecorder) {
  runtime::FakeClock clock;
  EXPECT_EQ(newQPTelemetry({}, {}, clock), nullptr);
}

TEST(QuickPanelTelemetry, CreationStagesFollowWarmthAndTheReceiveTime) {
  {
    Rec warm;  // no receive time: no dispatch stage
    EXPECT_TRUE(warm.got.empty());
  }
  // The negative preIPC gives no sample, while 3 ms and 200 ms do; the receive time lies 7 ms
  // before Rec's starting time, hence a main_dispatch of 0.007 s.
  qpOpenInfo cold{.warmth = "cold", .preIPC = -5ms, .targetCapture = 3ms, .processLaunch = 200ms,
                  .receivedAt = qpMonoTime(std::chrono::seconds(1000)) - 7ms};
  Rec r(cold);
  EXPECT_EQ(r.names(), (std::vector<std::string>{"open_stage/target_capture//", "open_stage/process_launch//",
                                                  "open_stage/main_dispatch//"}));
  EXPECT_DOUBLE_EQ(*r.got[2].duration_seconds, 0.007);
  EXPECT_EQ(r.got[0].warmth, "cold");
}

TEST(QuickPanelTelemetry, TheOpenSucceedsAtWhicheverOfInputAndHistoryComesLast) {
  struct Case {
    bool historyFirst;
    std::vector<std::string> want;
  } cases[] = {
      {true,
       {"open_stage/window_create//", "open_stage/history_load//", "open_duration/history_ready//",
        "open_stage/first_frame//", "open_duration/first_frame//", "open_stage/focus_wait//",
        "open_duration/input_ready//", "open_attempt//succeeded/none"}},
      {false,
       {"open_stage/window_create//", "open_stage/first_frame//", "open_duration/first_frame//",
        "open_stage/focus_wait//", "open_duration/input_ready//", "open_stage/history_load//",
        "open_duration/history_ready//", "open_attempt//succeeded/none"}},
  };
  for (const auto& c : cases) {
    Rec r;
    r.r->markHistoryLoadStart();
    r.r->recordWindowCreate(2ms);
    r.advance(10ms);
    if (c.historyFirst) r.r->onHistoryReady(false);
    // One focused first frame yields four samples: the first_frame stage and duration, then
    // focus_wait and input_ready.
    r.r->onFrame(true, false, false);
    if (!c.historyFirst) r.r->onHistoryReady(false);
    r.r->closeSession("dismissed_escape");  // adds no second attempt
    auto names = r.names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "session///dismissed_escape");
    // The session sample is taken off so that `want` lists the open alone, ending with its one
    // attempt.
    names.pop_back();
    EXPECT_EQ(names, c.want) << c.historyFirst;
  }
}

TEST(QuickPanelTelemetry, AFailedHistoryFailsTheOpenAndASlowOpenNamesItsStage) {
  Rec r;
  r.r->recordWindowCreate(1ms);
  r.r->onFrame(false, false, false);  // no keyboard yet
  r.advance(1000ms);
  ASSERT_FALSE(r.got.empty());
  EXPECT_EQ(r.got.back().event, "open_slow");
  EXPECT_EQ(r.got.back().stage, "focus_wait");
  // Input is ready from here on, but the attempt stays open until the history answers.
  r.r->onFrame(true, false, false);
  r.r->onHistoryReady(true);
  EXPECT_EQ(r.names().back(), "open_attempt//failed/history_failed");
  r.r->onHistoryReady(false);  // only the first counts
  EXPECT_EQ(r.names().back(), "open_attempt//failed/history_failed");

  // Once the open concluded, the timer sends nothing.
  Rec done;
  done.r->onHistoryReady(false);
  done.r->onFrame(true, false, false);
  const size_t n = done.got.size();
  done.advance(2000ms);
  EXPECT_EQ(done.got.size(), n);
}

TEST(QuickPanelTelemetry, SearchesPreviewsAndTheSessionOutcome) {
  Rec r;
  // The first search runs 5 ms before the second replaces it, and the second 3 ms before it ends,
  // which gives the two durations checked below.
  r.r->onSearchStart("remote_query");
  r.advance(5ms);
  r.r->onSearchStart("remote_query");  // the first is cancelled
  r.advance(3ms);
  r.r->onSearchEnd("succeeded");
  r.r->onSearchEnd("succeeded");  // nothing in flight: nothing sent
  r.r->onPreviewStart("h1", "图片");
  r.r->onPreviewReady("other");  // not the awaited preview
  r.advance(4ms);
  r.r->onPreviewReady("h1");
  r.r->onPreviewReady("h1");  // reported once
  // The second and third arguments are the query and the filter in use; they come back as
  // used_search and used_filter.
  r.r->onFrame(true, true, false);
  r.r->setOutcome("copied");
  r.r->setOutcome("dismissed_blur");  // keeps "copied"
  r.r->closeSession("dismissed_escape");
  r.r->closeSession("dismissed_escape");
  std::vector<QuickPanelSample> tail;
  for (const auto& s : r.got) {
    if (s.event == "search" || s.event == "preview" || s.event == "session") tail.push_back(s);
  }
  ASSERT_EQ(tail.size(), 4u);
  EXPECT_EQ(tail[0].result, "cancelled");
  EXPECT_DOUBLE_EQ(*tail[0].duration_seconds, 0.005);
  EXPECT_EQ(tail[1].result, "succeeded");
  EXPECT_DOUBLE_EQ(*tail[1].duration_seconds, 0.003);
  EXPECT_EQ(tail[2].content_kind, "image");
  EXPECT_DOUBLE_EQ(*tail[2].duration_seconds, 0.004);
  EXPECT_EQ(tail[3].outcome, "copied");
  EXPECT_EQ(tail[3].used_search, true);
  EXPECT_EQ(tail[3].used_filter, false);
  // The open never finished: the session's close cancels it.
  const auto names = r.names();
  // Searched for anywhere in the list, so the test does not fix its place relative to the session
  // sample.
  EXPECT_NE(std::find(names.begin(), names.end(), "open_attempt//cancelled/none"), names.end());

  Rec later;
  later.r->setOutcome("dismissed_blur");
  later.r->setOutcome("pasted");  // a paste always names the session
  later.r->closeSession("");
  EXPECT_EQ(later.got.back().outcome, "pasted");
  Rec bare;
  bare.r->closeSession("");
  EXPECT_EQ(bare.got.back().outcome, "dismissed_escape");
  EXPECT_EQ(bare.got.back().used_search, false);
}

TEST(QuickPanelTelemetry, KindLabelsMapToContentKinds) {
  struct Case {
    std::string_view label, kind;
  } cases[] = {{"文本", "text"}, {"代码", "text"}, {"链接", "text"}, {"富文本", "text"},
               {"图片", "image"}, {"文件", "files"}, {"文件夹", "files"}, {"其他", "unknown"}};
  for (auto c : cases) EXPECT_EQ(qpPreviewContentKind(c.label), c.kind) << c.label;
}

}  // namespace
}  // namespace kivo::desktopui
