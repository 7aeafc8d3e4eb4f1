// Rich previews as the window loads them: a failed annotation read is
// asked again, after a pause, instead of counting as loaded.
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/mirror/live_previews.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

TEST(HistoryPreviewLoad, AFailedAnnotationReadIsRetriedAfterItsPauseAndThenFillsThePreview) {
  testing::Window w;
  testing::FakeItem it;
  it.text = "#ff8800";
  const std::string id = w.service->AddItem(it);
  w.service->Annotate(id, nlohmann::json::array({{{"type", "color_preview.v1"}, {"payload", {255, 136, 0}}}}));
  w.service->Refuse("GET /v1/history/" + id + "/annotations", 503, "unavailable");
  ASSERT_TRUE(w.FramesUntil([&] { return !w.view.entries.empty(); }));
  w.view.selected = id;
  const std::string route = "GET /v1/history/" + id + "/annotations";
  ASSERT_TRUE(w.FramesUntil([&] {
    w.live.details.pass(w.live, historyRowsOf(w.view));
    return w.live.details.content.contains(id) && w.service->Count(route) >= 1;
  }));
  w.Settle();
  for (int i = 0; i < 5; ++i) {
    w.live.details.pass(w.live, historyRowsOf(w.view));
    w.Settle();
  }
  EXPECT_EQ(w.service->Count(route), 1u) << "not again before the pause";
  EXPECT_FALSE(w.live.details.content.at(id).colorPreview);
  w.service->ClearRefusals();
  // The pause ends between the frame's pass and the list's: the list's
  // asks again then, not a frame later.
  pollMirror(w.live, w.view);
  ASSERT_FALSE(w.live.details.reads.contains(id));
  w.clock.Advance(kPreviewRetry);
  w.live.details.passAgain(w.live, historyRowsOf(w.view));
  EXPECT_TRUE(w.live.details.reads.contains(id));
  ASSERT_TRUE(w.FramesUntil([&] {
    w.live.details.pass(w.live, historyRowsOf(w.view));
    return w.live.details.content.at(id).colorPreview.has_value();
  }));
  EXPECT_EQ(w.service->Count(route), 2u);
  EXPECT_EQ(w.live.details.content.at(id).previewRevision, w.live.history.items.at(id).revision);
}

// What the fuzz target holds of every input, on its seeds: an accepted
// record reads back equal from its own JSON.
TEST(HistoryPreviewLoad, AcceptedArchiveAndTablePayloadsReadBackFromTheirOwnJSON) {
  auto a = ParseArchivePreview(R"({"FORMAT":"ZIP","total_files":3,"entries":[{"name":"d/","is_dir":true}]})");
  ASSERT_TRUE(a);
  auto again = ParseArchivePreview(a->ToJson().dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  auto t = ParseTablePreview(R"({"format":"CSV","headers":["a"],"rows":[["1"]],"total_rows":1,"estimated_rows":true})");
  ASSERT_TRUE(t);
  auto t2 = ParseTablePreview(t->ToJson().dump());
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->ToJson(), t->ToJson());
  EXPECT_FALSE(ParseArchivePreview(R"({"format":"  "})"));
  EXPECT_FALSE(ParseTablePreview("[1,2,3]"));
}

}  // namespace
}  // namespace kivo::desktopui
