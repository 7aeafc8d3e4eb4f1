// The Quick Panel's bridge and merge against a real kivod on a fresh
// profile.
#ifdef KIVOD_PATH

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/mirror/live_kivod_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_quick.h"
#include "app/desktop/internal/desktopui/mirror/live_quick_merge.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;

// Stands in for the paste controller: start keeps the id and the completion and reports success at
// once, and nothing here calls the completion, so the test decides when an apply ends.
struct RecordingController : Controller {
  std::vector<std::string> ids;
  std::function<void(bool)> done;
  bool Busy() const override { return false; }
  bool CanPaste() const override { return true; }
  bool Sent() const override { return false; }
  std::string Message() const override { return {}; }
  Status start(const std::string& id, bool, bool, bool, bool merged, std::function<void(bool)> completion) override {
    // A refusal here leaves pasteFailure empty as well, since Message is empty; only the count of
    // ids in the test would show it.
    if (!merged) return Fail(Error::New("not a merge"));
    ids.push_back(id);
    done = std::move(completion);
    return Ok();
  }
};

TEST(QuickPanelRealService, ShowsTheHistoryAndMergesTwoClipsIntoOneCommittedItem) {
  fsutil::testing::TestDir dir;
  const auto [profile, socket] = testing::NewKivodProfile(dir);
  auto process = lifecycle::AcquireService(runtime::Context::Background(), profile, socket, KIVOD_PATH);
  ASSERT_TRUE(process) << process.error().Text();
  ASSERT_NE(*process, nullptr);

  // A client of its own for seeding and checking, so its requests stay out of the counts taken on
  // the panel's client.
  api::Client seed(socket);
  int n = 0;
  for (const std::string text : {"alpha", "beta", "gamma"}) {
    auto r = seed.Submit(runtime::Context::Background(),
                         testing::LocalTextSubmission("seed-" + std::to_string(++n), text));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->phase, "committed");
  }

  api::Client client(socket);
  std::shared_ptr<testing::RecordingTransport> counter;
  client.WrapTransport([&](std::shared_ptr<api::Transport> inner) {
    counter = std::make_shared<testing::RecordingTransport>(std::move(inner));
    return counter;
  });
  runtime::FakeClock clock;
  auto redraw = std::make_shared<testing::CountingRedraw>();
  RecordingController controller;
  auto p = newLiveQuick(runtime::Context::BackgroundWithClock(clock), &client, clock, redraw, "dark", nullptr);
  p->live->system = &controller;
  // Each try polls before it tests, because a finished merge changes the panel only inside a
  // continuation that a frame runs on this thread.
  auto frames = [&](const std::function<bool()>& pred) {
    return WaitUntil(
        [&] {
          p->live->poll(*p);
          return pred();
        },
        20s);
  };
  ASSERT_TRUE(frames([&] { return p->rows.size() == 3; })) << p->live->mirror()->history.readError;
  EXPECT_EQ(p->rows[0].title, "gamma");
  EXPECT_EQ(p->rows[2].title, "alpha");
  EXPECT_EQ(p->rows[0].kind, "文本");

  // The panel's search narrows the rows.
  p->query = "bet";
  ASSERT_TRUE(frames([&] { return p->rows.size() == 1; }));
  EXPECT_EQ(p->rows[0].title, "beta");
  p->query.clear();
  // All three rows must be back before the next step indexes rows[2]; the narrowed list had one.
  ASSERT_TRUE(frames([&] { return p->rows.size() == 3; }));

  p->multiMode = true;
  // The order picked is the reverse of the order shown, so the text expected below proves that the
  // join follows the selection and not the rows.
  p->multiIDs = {p->rows[2].id, p->rows[0].id};  // alpha, then gamma
  p->mergeSeparators = {{"nl", "", "\n"}};
  // With paste false CanPaste is not asked, and with keepOpen true the completion leaves multiIDs
  // alone, which the second apply relies on.
  p->liveMergeAndApply(false, true);
  // mergeBusy is already set when liveMergeAndApply has spawned its task, so this wait can't pass
  // ahead of the outcome.
  ASSERT_TRUE(frames([&] { return !p->mergeBusy; }));
  ASSERT_EQ(p->pasteFailure, "");
  ASSERT_EQ(controller.ids.size(), 1u);
  const std::string merged = controller.ids[0];
  EXPECT_EQ(counter->Count("POST /v1/submissions"), 1u);
  auto item = seed.GetHistory(runtime::Context::Background(), merged);
  ASSERT_TRUE(item) << item.error().Text();
  ASSERT_FALSE(item->parts.empty());
  auto content = seed.HistoryContent(runtime::Context::Background(), merged, 0);
  ASSERT_TRUE(content) << content.error().Text();
  auto text = content->body->ReadAll(1024);
  content->body->Close();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "alpha\ngamma");

  // The new item reaches the panel through the service's events; the same
  // selection applied again pastes it without a second submission.
  ASSERT_TRUE(frames([&] { return p->rows.size() == 4 && p->rows[0].id == merged; }));
  controller.done(true);
  p->liveMergeAndApply(false, true);
  // No frame is needed: with mergeCommittedID set, liveMergeAndApply calls start directly.
  ASSERT_EQ(controller.ids.size(), 2u);
  EXPECT_EQ(controller.ids[1], merged);
  EXPECT_EQ(counter->Count("POST /v1/submissions"), 1u);

  // The panel goes while the client, the controller and the service it uses still exist.
  p.reset();
  ASSERT_TRUE((*process)->Stop());
}

}  // namespace
}  // namespace kivo::desktopui

#endif
