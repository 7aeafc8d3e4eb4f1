// The mirror against a real kivod on a fresh profile, seeded through
// submissions, with every request counted.
#ifdef KIVOD_PATH

#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/mirror/live_browsing.h"
#include "app/desktop/internal/desktopui/mirror/live_kivod_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/lifecycle/service.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;

class RealService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto profile = testing::NewKivodProfile(dir_);
    profile_ = profile.dir;
    socket_ = profile.socket;
    StartService();
  }
  void TearDown() override {
    live_.close();
    if (process_) (void)process_->Stop();
  }
  void StartService() {
    auto p = lifecycle::AcquireService(runtime::Context::Background(), profile_, socket_, KIVOD_PATH);
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_NE(*p, nullptr);
    process_ = std::move(*p);
  }
  void StopService() {
    ASSERT_TRUE(process_->Stop());
    process_.reset();
  }
  // Commits one text clip and waits for its history id.
  void Submit(api::Client& c, const std::string& text) {
    auto r = c.Submit(runtime::Context::Background(),
                      testing::LocalTextSubmission("seed-" + std::to_string(++submitted_), text));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->phase, "committed") << r->raw.dump();
  }
  void StartMirror() {
    client_ = std::make_unique<api::Client>(socket_);
    client_->WrapTransport([this](std::shared_ptr<api::Transport> inner) {
      counting_ = std::make_shared<testing::RecordingTransport>(std::move(inner));
      return counting_;
    });
    view_.live = &live_;
    live_.start(runtime::Context::BackgroundWithClock(clock_), client_.get(), clock_);
    live_.bindWake(redraw_);
  }
  // Frames until the mirror starts nothing more and nothing is queued.
  void Settle() {
    for (int round = 0; round < 200; ++round) {
      ASSERT_TRUE(WaitUntil([&] { return live_.runningTasks() == 0; }, 20s));
      pollMirror(live_, view_);
      if (round > 0 && live_.runningTasks() == 0 && live_.core->results.size() == 0 && !live_.history.loading) return;
    }
    FAIL() << "never settled";
  }
  bool FramesUntil(const std::function<bool()>& pred) {
    return WaitUntil(
        [&] {
          pollMirror(live_, view_);
          return pred();
        },
        20s);
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& e : view_.entries) out.push_back(e.id);
    return out;
  }

  fsutil::testing::TestDir dir_;
  std::string profile_, socket_;
  std::unique_ptr<lifecycle::Process> process_;
  int submitted_ = 0;
  runtime::FakeClock clock_;
  std::unique_ptr<api::Client> client_;
  std::shared_ptr<testing::RecordingTransport> counting_;
  liveState live_;
  viewState view_;
  std::shared_ptr<testing::CountingRedraw> redraw_ = std::make_shared<testing::CountingRedraw>();
};

TEST_F(RealService, MirrorsSeededClipsFollowsNewOnesPagesDownAndSurvivesARestart) {
  api::Client seed(socket_);
  for (int i = 0; i < 120; ++i) ASSERT_NO_FATAL_FAILURE(Submit(seed, "seeded clip " + std::to_string(i)));
  StartMirror();
  Settle();
  ASSERT_EQ(live_.history.readError, "");
  ASSERT_TRUE(live_.history.connected);
  ASSERT_EQ(view_.entries.size(), 50u);
  EXPECT_EQ(view_.entries.front().title, "seeded clip 119");
  EXPECT_FALSE(live_.history.cursor.empty());
  // The rows in view get their content from the service's content route.
  live_.details.prefetch(live_, historyRowsOf(view_), view_.entries, 0, 2);
  Settle();
  for (int i = 0; i < 3; ++i) {
    const entry& e = view_.entries[static_cast<size_t>(i)];
    EXPECT_EQ(e.contentError, "") << e.id;
    EXPECT_EQ(e.text, "seeded clip " + std::to_string(119 - i)) << e.id;
  }

  // A clip committed elsewhere shows after its event.
  ASSERT_TRUE(WaitUntil([&] { return counting_->Count("GET /v1/events") >= 1; }, 20s));
  counting_->Clear();
  ASSERT_NO_FATAL_FAILURE(Submit(seed, "a new clip"));
  ASSERT_TRUE(FramesUntil([&] { return !view_.entries.empty() && view_.entries.front().title == "a new clip"; }));
  Settle();
  EXPECT_LE(counting_->Count("POST /v1/history/search"), 2u) << ::testing::PrintToString(counting_->Log());

  // Idle: nothing is asked until the 30 s revalidation, which is two small reads.
  counting_->Clear();
  Settle();
  EXPECT_EQ(counting_->Log().size(), 0u) << ::testing::PrintToString(counting_->Log());
  clock_.Advance(30s);
  Settle();
  EXPECT_EQ(counting_->Count("GET /v1/status"), 1u);
  EXPECT_EQ(counting_->Count("GET /v1/history?limit=1"), 1u);
  EXPECT_EQ(counting_->Count("POST /v1/history/search"), 0u);

  // Page down to the end: every clip once.
  while (!live_.history.cursor.empty()) {
    int n = static_cast<int>(view_.entries.size());
    live_.history.browse(live_, historyRowsOf(view_), n - 5, n - 1, n);
    Settle();
    ASSERT_EQ(live_.history.readError, "");
  }
  auto all = ids();
  EXPECT_EQ(all.size(), 121u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 121u);

  // The service stops: the search fails visibly and reads are held 2 s.
  StopService();
  ASSERT_TRUE(WaitUntil([&] { return live_.core->recovery.Full(); }, 20s));
  Settle();
  EXPECT_EQ(live_.history.readError, "无法完成搜索。请稍后重试。");
  counting_->Clear();

  // It comes back: the follower reconnects, the window is read again, each
  // item once.
  ASSERT_NO_FATAL_FAILURE(StartService());
  clock_.Advance(2s);
  ASSERT_TRUE(FramesUntil([&] { return live_.history.readError.empty() && live_.history.connected; }))
      << live_.history.readError << ::testing::PrintToString(counting_->Log());
  Settle();
  // The window was 71 rows below the top; the restarted service does not
  // know the old cursors, so the top shows, read within a bound.
  EXPECT_LE(counting_->Count("POST /v1/history/search"), 1u + kRecoverySearchPages + 1);
  EXPECT_TRUE(live_.history.connected);
  auto back = ids();
  EXPECT_FALSE(back.empty());
  EXPECT_EQ(std::set<std::string>(back.begin(), back.end()).size(), back.size());
  for (const auto& id : back) EXPECT_TRUE(std::find(all.begin(), all.end(), id) != all.end()) << id;
}

// A settings save through the real service rewrites only the changed key
// of config.toml: the user's own note and every other line stay.
TEST_F(RealService, ASettingsSaveKeepsTheUsersNotesInTheFile) {
  StartMirror();
  Settle();
  const std::string path = live_.configState.value("path", "");
  ASSERT_FALSE(path.empty());
  const std::string noted = fsutil::testing::ReadFile(path) + "\n# a note of my own\n";
  fsutil::testing::WriteFile(path, noted);
  ASSERT_TRUE(FramesUntil([&] { return configRevision(live_.configState) == cryptoutil::Sha256Hex(noted); }));
  Settle();
  nlohmann::json cfg = live_.configState["config"];
  cfg["desktop"]["language"] = "de";
  saveLiveConfigTOMLThen(live_, mutationWindowOf(view_), configViewOf(view_), false, nullptr, cfg);
  ASSERT_TRUE(FramesUntil([&] { return !live_.busy; }));
  EXPECT_EQ(live_.message, "");
  EXPECT_EQ(view_.notice, "设置已保存");
  EXPECT_EQ(live_.config.Config.Desktop.Language, "de");
  // Every line of the noted file is still there, in order, and at most a
  // table header and the language line (with a blank line) were added.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  const std::string after = fsutil::testing::ReadFile(path);
  EXPECT_NE(after.find("language = \"de\""), std::string::npos) << after;
  const auto was = lines(noted), now = lines(after);
  size_t kept = 0;
  for (const auto& l : now) {
    if (kept < was.size() && l == was[kept]) ++kept;
  }
  EXPECT_EQ(kept, was.size());
  EXPECT_LE(now.size(), was.size() + 3);
}

// A file broken by hand: the mirror learns the service's complaint (the
// settings in force unchanged), and forgets it once the file is mended.
TEST_F(RealService, AHandBrokenFileReachesTheMirrorAsItsErrorUntilMended) {
  StartMirror();
  Settle();
  const std::string path = live_.configState.value("path", "");
  ASSERT_FALSE(path.empty());
  const std::string good = fsutil::testing::ReadFile(path);
  const std::string language = live_.config.Config.Desktop.Language;
  auto error = [&] { return live_.configState.value("error", ""); };
  ASSERT_EQ(error(), "");
  fsutil::testing::WriteFile(path, good + "\n[desktop\n");
  ASSERT_TRUE(FramesUntil([&] { return !error().empty(); })) << live_.configState.dump();
  EXPECT_EQ(live_.config.Config.Desktop.Language, language);
  fsutil::testing::WriteFile(path, good);
  EXPECT_TRUE(FramesUntil([&] { return error().empty(); })) << live_.configState.dump();
}

}  // namespace
}  // namespace kivo::desktopui

#endif
