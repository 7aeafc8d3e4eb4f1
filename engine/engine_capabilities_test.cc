// The host's capability declarations through the engine: stored normalised,
// refused ones leaving the last in force, one "capabilities" change per
// accepted declaration, the apply ticket killed when writing is gone, and
// the read beside the state.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_testutil_test.h"

namespace kivo::engine {
namespace {

using testing::Bg;
using testing::NextEvents;
using testing::TestDir;

// A road whose apply ticket is always live: it counts the kills the engine
// asks for and the reports of killed tickets.
class TicketRoad final : public RoadSlot {
 public:
  std::vector<Operation> OperationsLocked(int64_t, runtime::Duration) override { return {}; }
  std::vector<ReceivedContent> ReceivedLocked(int64_t) override { return {}; }
  std::optional<ActiveApply> ActiveApplyLocked() override { return std::nullopt; }
  bool KillApplyTicketLocked(bool keep_history) override {
    kills.push_back(keep_history);
    return true;
  }
  void ReportKilledApply(const runtime::Context&) override { ++reports; }
  void ResetObservationLocked() override {}
  void DropReceivedLocked() override {}
  void StopTimersLocked() override {}
  std::vector<bool> kills;
  int reports = 0;
};

class EngineCapabilities : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.data_dir = tmp_ / "d";
    o.host_capabilities.observe = "available";
    o.host_capabilities.apply = "available";
    o.host_capabilities.read_formats = {"text/plain"};
    NewSeams seams;
    auto road = std::make_unique<TicketRoad>();
    road_ = road.get();
    seams.slots.road = std::move(road);
    auto e = Engine::New(Bg(), std::move(o), std::move(seams));
    ASSERT_TRUE(e) << e.error().Text();
    e_ = std::move(*e);
    ASSERT_TRUE(e_->Start(Bg()));
  }

  HostCapabilities Host() {
    auto caps = e_->GetCapabilities(Bg());
    EXPECT_TRUE(caps) << caps.error().Text();
    return caps ? caps->host : HostCapabilities{};
  }

  TestDir tmp_;
  TicketRoad* road_ = nullptr;
  std::unique_ptr<Engine> e_;
};

TEST_F(EngineCapabilities, DeclarationIsStoredNormalisedAndRead) {
  HostCapabilities h;
  h.read_formats = {" Text/Plain ", "text/plain", "image/png", "application/x-custom"};
  h.write_formats = {"text/html"};
  h.read_files = true;
  h.observe = "available";
  h.apply = "available";
  ASSERT_TRUE(e_->UpdateHostCapabilities(Bg(), h));

  auto caps = e_->GetCapabilities(Bg());
  ASSERT_TRUE(caps) << caps.error().Text();
  EXPECT_EQ(caps->host.read_formats, (std::vector<std::string>{"application/x-custom", "image/png", "text/plain"}));
  EXPECT_EQ(caps->host.write_formats, std::vector<std::string>{"text/html"});
  EXPECT_TRUE(caps->host.read_files);
  // What the engine does not understand stays the host's alone.
  EXPECT_EQ(caps->effective.read_formats, (std::vector<std::string>{"image/png", "text/plain"}));
  EXPECT_TRUE(caps->restrictions.empty());
  EXPECT_EQ(caps->core_formats.size(), CoreFormats().size());
  // The same as the state shows.
  auto st = e_->GetState(Bg());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->capabilities, *caps);
  // An available apply kills nothing.
  EXPECT_TRUE(road_->kills.empty());

  // Empty abilities are "unsupported", and writing that is not available
  // kills the live apply ticket (received content and history alike),
  // whose cancellation is then reported.
  const int reports = road_->reports;
  ASSERT_TRUE(e_->UpdateHostCapabilities(Bg(), HostCapabilities{}));
  EXPECT_EQ(Host().observe, kAbilityUnsupported);
  EXPECT_EQ(Host().apply, kAbilityUnsupported);
  EXPECT_EQ(road_->kills, std::vector<bool>{false});
  EXPECT_GT(road_->reports, reports);
}

TEST_F(EngineCapabilities, RefusedDeclarationLeavesTheLastInForce) {
  const HostCapabilities before = Host();
  struct Case {
    const char* what;
    HostCapabilities h;
    std::string_view message;
  };
  auto with = [](auto edit) {
    HostCapabilities h;
    h.observe = "available";
    h.apply = "available";
    h.read_formats = {"text/plain"};
    edit(h);
    return h;
  };
  const Case cases[] = {
      {"observe", with([](auto& h) { h.observe = "sometimes"; }), "unknown observe ability"},
      {"apply", with([](auto& h) { h.apply = "always"; }), "unknown apply ability"},
      {"read format without a slash", with([](auto& h) { h.read_formats = {"text"}; }),
       "invalid MIME type in ReadFormats"},
      {"write format of 128 bytes, valid read formats",
       with([](auto& h) { h.write_formats = {"text/" + std::string(123, 'x')}; }), "invalid MIME type in WriteFormats"},
  };
  for (const auto& c : cases) {
    auto s = e_->UpdateHostCapabilities(Bg(), c.h);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().code(), kInvalidArgument) << c.what;
    EXPECT_EQ(s.error().message(), c.message) << c.what;
    EXPECT_EQ(Host(), before) << c.what;
  }
  EXPECT_TRUE(road_->kills.empty()) << "a refused declaration kills nothing";
  // 127 bytes is a valid format.
  ASSERT_TRUE(e_->UpdateHostCapabilities(Bg(), with([](auto& h) { h.write_formats = {"text/" + std::string(122, 'x')}; })));
}

TEST_F(EngineCapabilities, EveryAcceptedDeclarationIsOneChange) {
  auto sub = e_->SubscribeEvents(Bg());
  ASSERT_TRUE(sub) << sub.error().Text();
  const uint64_t rev = (*sub)->Snapshot().revision;
  HostCapabilities h = Host();
  ASSERT_TRUE(e_->UpdateHostCapabilities(Bg(), h));
  ASSERT_TRUE(e_->UpdateHostCapabilities(Bg(), h));  // unchanged: still published
  h.observe = "bogus";
  ASSERT_FALSE(e_->UpdateHostCapabilities(Bg(), h));  // refused: nothing published
  h.observe = "permission_required";
  ASSERT_TRUE(e_->UpdateHostCapabilities(Bg(), h));
  auto evs = NextEvents(**sub, 3);
  ASSERT_EQ(evs.size(), 3u);
  for (size_t i = 0; i < evs.size(); ++i) {
    EXPECT_EQ(evs[i].kind, kEventCapabilities) << i;
    EXPECT_TRUE(evs[i].objects.empty()) << i;
    EXPECT_EQ(evs[i].revision, rev + 1 + i) << i;
  }
}

TEST_F(EngineCapabilities, StoppedEngineRestrictsAndClosedEngineRefuses) {
  ASSERT_TRUE(e_->Stop(Bg()));
  auto caps = e_->GetCapabilities(Bg());
  ASSERT_TRUE(caps) << caps.error().Text();
  ASSERT_FALSE(caps->restrictions.empty());
  EXPECT_EQ(caps->restrictions[0], kRestrictionNotRunning);
  EXPECT_TRUE(caps->effective.read_formats.empty());
  EXPECT_EQ(caps->effective.observe, kAbilityUnavailable);
  EXPECT_EQ(caps->host.observe, kAbilityAvailable);
  // A stopped engine still takes the host's word.
  HostCapabilities h = caps->host;
  h.read_files = true;
  ASSERT_TRUE(e_->UpdateHostCapabilities(Bg(), h));
  EXPECT_TRUE(Host().read_files);

  ASSERT_TRUE(e_->Close(Bg()));
  auto closed = e_->UpdateHostCapabilities(Bg(), h);
  ASSERT_FALSE(closed);
  EXPECT_FALSE(e_->GetCapabilities(Bg()));
}

}  // namespace
}  // namespace kivo::engine
