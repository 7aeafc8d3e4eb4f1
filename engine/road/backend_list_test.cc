// The sync backend listing.
#include <gtest/gtest.h>

#include "engine/road/road_testutil_test.h"

namespace kivo::engine::road {
namespace {

using testing::Bg;
using testing::Rig;

// Lists three fake backends with fixed answers through a real engine, first running, then
// suspended, then stopped, to check which are listed, in what order and with which state.
class ListedBackend final : public SyncBackend {
 public:
  ListedBackend(std::string id, std::string kind, std::optional<SyncBackendPluginInfo> info)
      : id_(std::move(id)), kind_(std::move(kind)), info_(std::move(info)) {}
  std::string ID() const override { return id_; }
  std::string Kind() const override { return kind_; }
  Result<bool> Submit(const runtime::Context&, std::shared_ptr<BackendHost>, BackendView) override { return false; }
  std::optional<SyncBackendPluginInfo> PluginInfo() const override { return info_; }

 private:
  std::string id_, kind_;
  std::optional<SyncBackendPluginInfo> info_;
};

TEST(BackendList, PluginsStatesAndPairing) {
  auto peer = std::make_shared<ListedBackend>(
      "z.peer", "peer_sessions", SyncBackendPluginInfo{"builtin.nettrell", "peer_sessions", false, true, std::nullopt});
  auto chan = std::make_shared<ListedBackend>(
      "a.chan", "peer_sessions", SyncBackendPluginInfo{"ext.chan", "peer_sessions", true, true, "restarting"});
  auto bare = std::make_shared<ListedBackend>("m.bare", "object_store", std::nullopt);
  Rig rig({peer, chan, bare});
  auto list = rig.e->ListSyncBackends(Bg());
  ASSERT_TRUE(list.has_value());
  // The result is sorted by id, and "m.bare" is missing because it has no plug-in info. "a.chan"
  // supports pairing but has external channels, which rules pairing out; "z.peer" reports no
  // status and so reads "running".
  const std::vector<SyncBackendInfo> want = {
      {"a.chan", "ext.chan", "peer_sessions", false, true, "restarting"},
      {"z.peer", "builtin.nettrell", "peer_sessions", true, false, "running"},
  };
  EXPECT_EQ(*list, want);
  ASSERT_TRUE(rig.e->SetRuntimeState(Bg(), kRuntimeSuspended).has_value());
  auto suspended = rig.e->ListSyncBackends(Bg());
  ASSERT_TRUE(suspended.has_value());
  // Suspension replaces the plug-in's own status, so "a.chan" no longer shows "restarting".
  for (const auto& b : *suspended) EXPECT_EQ(b.state, "suspended") << b.id;
  ASSERT_TRUE(rig.e->Stop(Bg()).has_value());
  auto stopped = rig.e->ListSyncBackends(Bg());
  ASSERT_TRUE(stopped.has_value());
  // The runtime was suspended and not resumed before the stop; the listing checks the lifecycle
  // first, so "stopped" wins.
  for (const auto& b : *stopped) EXPECT_EQ(b.state, "stopped") << b.id;
}

}  // namespace
}  // namespace kivo::engine::road
