#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_testutil_test.h"

namespace kivo::engine {
namespace {

using testing::BackendPlugins;
using testing::Bg;
using testing::NextEvents;
using testing::TestDir;

class EngineSettings : public ::testing::Test {
 protected:
  void Open(std::vector<std::string> backends, Settings initial = DefaultSettings(), ResourcePolicy res = {}) {
    NewSeams seams;
    seams.slots.plugins = std::make_unique<BackendPlugins>(std::move(backends));
    auto peers = std::make_unique<testing::CountingPeers>();
    peers_ = peers.get();
    seams.slots.peers = std::move(peers);
    Options o{.data_dir = tmp_ / "d"};
    o.settings = std::move(initial);
    o.resources = res;
    auto e = Engine::New(Bg(), std::move(o), std::move(seams));
    ASSERT_TRUE(e) << e.error().Text();
    e_ = std::move(*e);
  }
  SettingsState Current() {
    auto st = e_->GetState(Bg());
    EXPECT_TRUE(st);
    return st->settings;
  }

  TestDir tmp_;
  testing::CountingPeers* peers_ = nullptr;
  std::unique_ptr<Engine> e_;
};

TEST_F(EngineSettings, CompareAndSetOnTheRevision) {
  Open({"kivo.peer"});
  auto cur = Current();
  EXPECT_EQ(cur.revision, 1u);
  auto sub = e_->SubscribeEvents(Bg());
  ASSERT_TRUE(sub);
  const uint64_t base = (*sub)->Snapshot().revision;

  // The same value again: same revision, no event.
  auto same = e_->UpdateSettings(Bg(), {.expected_revision = 1, .value = cur.value});
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->revision, 1u);
  auto stale = e_->UpdateSettings(Bg(), {.expected_revision = 7, .value = cur.value});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), kConflict);
  EXPECT_EQ(stale.error().message(), "the settings changed; read them again");

  Settings next = cur.value;
  next.device_name = "  desk  ";
  next.rendezvous_url = "https://rv.example//";
  next.storage.max_bytes = 0;
  auto changed = e_->UpdateSettings(Bg(), {.expected_revision = 1, .value = next});
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(changed->revision, 2u);
  EXPECT_EQ(changed->value.device_name, "desk");
  EXPECT_EQ(changed->value.rendezvous_url, "https://rv.example");
  EXPECT_EQ(changed->value.storage.max_bytes, int64_t{4} << 30);
  EXPECT_EQ(e_->storage_limit(), int64_t{4} << 30);
  auto evs = NextEvents(**sub, 2);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].kind, kEventSettings);
  EXPECT_EQ(evs[0].revision, base + 1) << "the unchanged update published an event";
  EXPECT_EQ(evs[1].kind, kEventCapabilities);
  EXPECT_EQ(Current().revision, 2u);
  auto st = e_->GetState(Bg());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->self.name, "desk");
}

// The access key is never handed out; a value sent back without it keeps
// the configured key, and only an explicit request clears it.
TEST_F(EngineSettings, AccessKeyKeptUnlessClearedExplicitly) {
  Settings initial = DefaultSettings();
  initial.sync.relay.access_key = "k-1";
  Open({}, initial);
  auto cur = Current();
  ASSERT_EQ(cur.value.sync.relay.access_key, "");
  ASSERT_TRUE(cur.value.sync.relay.has_access_key);

  // Round trip of what was handed out: nothing changed, the key stays.
  auto same = e_->UpdateSettings(Bg(), {.expected_revision = 1, .value = cur.value});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 1u);
  EXPECT_TRUE(same->value.sync.relay.has_access_key);

  // Another change without the key: the key survives it.
  Settings v = cur.value;
  v.device_name = "x";
  auto kept = e_->UpdateSettings(Bg(), {.expected_revision = 1, .value = v});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value.sync.relay.access_key, "");
  EXPECT_TRUE(kept->value.sync.relay.has_access_key);

  // A new key replaces it and is still not handed out.
  v.sync.relay.access_key = "k-2";
  auto replaced = e_->UpdateSettings(Bg(), {.expected_revision = 2, .value = v});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->revision, 3u);
  EXPECT_EQ(replaced->value.sync.relay.access_key, "");

  v.sync.relay.access_key.clear();
  auto cleared = e_->UpdateSettings(Bg(), {.expected_revision = 3, .value = v, .clear_access_key = true});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->revision, 4u);
  EXPECT_FALSE(cleared->value.sync.relay.has_access_key);
  EXPECT_FALSE(Current().value.sync.relay.has_access_key);
}

TEST_F(EngineSettings, BackendPoliciesCompletedAndChecked) {
  Open({"kivo.peer", "kivo.relay"});
  auto cur = Current();
  EXPECT_EQ(cur.value.backend_policies.size(), 2u);
  Settings v = cur.value;
  v.backend_policies.clear();
  v.device_name = "y";
  auto ok = e_->UpdateSettings(Bg(), {.expected_revision = 1, .value = v});
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->value.backend_policies.size(), 2u);
  EXPECT_EQ(ok->value.backend_policies.at("kivo.relay"), DefaultBackendPolicy());

  v.backend_policies["kivo.other"] = DefaultBackendPolicy();
  auto bad = e_->UpdateSettings(Bg(), {.expected_revision = 2, .value = v});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "backend_policies: unknown sync backend");
  EXPECT_EQ(Current().revision, 2u) << "a failed update changed something";

  // Forbidding files for one backend stops only its LAN transfers.
  v.backend_policies.clear();
  v.backend_policies["kivo.relay"] = {.text = true, .images = true, .files = false};
  peers_->lan_stopped.clear();
  ASSERT_TRUE(e_->UpdateSettings(Bg(), {.expected_revision = 2, .value = v}));
  EXPECT_EQ(peers_->lan_stopped, std::vector<std::string>{"kivo.relay"});
  EXPECT_FALSE(e_->policyOf("kivo.relay").files);
  EXPECT_TRUE(e_->policyOf("kivo.peer").files);
  EXPECT_EQ(e_->backendIDs(), (std::vector<std::string>{"kivo.peer", "kivo.relay"}));
}

TEST_F(EngineSettings, WithoutBackendsEveryTypeAllowedAndNoPolicyAccepted) {
  Open({});
  Settings v = Current().value;
  v.backend_policies["kivo.peer"] = DefaultBackendPolicy();
  auto bad = e_->UpdateSettings(Bg(), {.expected_revision = 1, .value = v});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), kInvalidArgument);
  // No entry: text and images yes, files only with the sync-files switch.
  EXPECT_TRUE(e_->policyOf("kivo.unknown").text);
  EXPECT_TRUE(e_->policyOf("kivo.unknown").files);
  v.backend_policies.clear();
  v.sync.files = false;
  ASSERT_TRUE(e_->UpdateSettings(Bg(), {.expected_revision = 1, .value = v}));
  EXPECT_FALSE(e_->policyOf("kivo.unknown").files);
  EXPECT_TRUE(e_->policyOf("kivo.unknown").images);
}

TEST_F(EngineSettings, LimitsAgainstTheResourcePolicy) {
  Settings initial = DefaultSettings();
  initial.limits.max_total_bytes = kGiB;
  Open({}, initial, ResourcePolicy{.max_stored_bytes = 2 * kGiB});
  Settings v = Current().value;
  v.limits.max_total_bytes = 3 * kGiB;
  auto bad = e_->UpdateSettings(Bg(), {.expected_revision = 1, .value = v});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "limits.max_total_bytes exceeds the resource policy");
  v.limits.max_total_bytes = 2 * kGiB;
  EXPECT_TRUE(e_->UpdateSettings(Bg(), {.expected_revision = 1, .value = v}));
}

// Turning sync off cancels sends in flight, and sends made while it is off
// end at once; turning it on gives a live send context again.
TEST_F(EngineSettings, SyncSwitchControlsTheSendContext) {
  Open({"kivo.peer"});
  ASSERT_TRUE(e_->Start(Bg()));
  runtime::Context in_flight = e_->send_context();
  ASSERT_FALSE(in_flight.Err());
  Settings v = Current().value;
  v.sync.enabled = false;
  ASSERT_TRUE(e_->UpdateSettings(Bg(), {.expected_revision = 1, .value = v}));
  EXPECT_TRUE(in_flight.Err());
  EXPECT_TRUE(e_->send_context().Err());
  EXPECT_NE(std::find(peers_->lan_stopped.begin(), peers_->lan_stopped.end(), "kivo.peer"),
            peers_->lan_stopped.end());
  v.sync.enabled = true;
  ASSERT_TRUE(e_->UpdateSettings(Bg(), {.expected_revision = 2, .value = v}));
  EXPECT_FALSE(e_->send_context().Err());
}

}  // namespace
}  // namespace kivo::engine
