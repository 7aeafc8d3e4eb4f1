/*
 * Exercises the backend against a fake host and a fake plug-in, from load to the pushed state and
 * the refreshes that follow. A test usually changes the fake host under its lock, triggers a load,
 * push or refresh through the slot, then reads what the plug-in recorded. Settings meant for the
 * first state must be in place before Load, because Load itself binds and pushes. The background
 * refresh test holds a push open with a gate, so that requests arrive at a known moment.
 */
#include <thread>
#include <gtest/gtest.h>

#include "engine/peer/peer_testutil_test.h"

namespace kivo::engine::peer {
namespace {

using namespace testing;

TEST(ClipNameTest, CutsAtCharacterBoundaries) {
  const std::string e_acute = "\xc3\xa9";  // two bytes
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"short", 256, "short"},
      {std::string(256, 'a'), 256, std::string(256, 'a')},
      {std::string(257, 'a'), 256, std::string(256, 'a')},
      // Byte 256 is the first half of a two-byte character: cut before it.
      {std::string(255, 'a') + e_acute + std::string(43, 'b'), 256, std::string(255, 'a')},
      {std::string(254, 'a') + e_acute + "b", 256, std::string(254, 'a') + e_acute},
      {"\xe2\x82\xac", 2, ""},  // a three-byte character does not fit at all
  };
  // Reports the input's length on failure, since the inputs are mostly long runs of one letter.
  for (const auto& c : cases) EXPECT_EQ(ClipName(c.in, c.n), c.want) << c.in.size() << " bytes";
}

TEST(StatePushTest, LoadBindsThenPushesTheFirstState) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  base::MutexLock l(f.plug->mu);
  ASSERT_EQ(f.plug->binds.size(), 1u);
  const auto& b = f.plug->binds[0];
  EXPECT_EQ(b.binding_id, f.B()->binding_id());
  // 32 random bytes written as hex make 64 digits.
  EXPECT_TRUE(encoding::IsLowerHex(b.binding_id, 64));
  EXPECT_EQ(b.self_id, f.host.self.DeviceID());
  EXPECT_EQ(b.self_name, "default-name");
  EXPECT_EQ(b.wire_version, 1);
  EXPECT_EQ(b.backend_id, Fixture::kInstance);
  EXPECT_EQ(b.transport_kind, "peer_sessions");
  ASSERT_EQ(f.plug->states.size(), 1u);
  // Revisions start at 1; 0 is what a snapshot carries before it is sent.
  EXPECT_EQ(f.plug->states[0].revision.v, 1u);
  EXPECT_TRUE(f.plug->authority != nullptr);
  // Receives are refused until the engine can take them in.
  ASSERT_TRUE(f.plug->receiver != nullptr);
  EXPECT_EQ(CodeOf(f.plug->receiver->OpenReceive(Bg(), rpc::ReceiveOpen{})), "unavailable");
  EXPECT_TRUE(f.slot.HasPeerProcessBackend());
  EXPECT_TRUE(f.slot.SupportsRuntimeGenerations());
}

TEST(StatePushTest, TheRelayBindsThePlugInBeforeItsBindAndFirstState) {
  // The plug-in's sessions announce relay profiles only when its profile
  // callbacks are there before the first session.
  struct Seen {
    int calls = 0;
    size_t binds = 0, states = 0;
    plugin::Plugin* object = nullptr;
  };
  auto seen = std::make_shared<Seen>();
  // Declared ahead of the fixture and captured by reference, because the hook must be passed in
  // before the fixture's plug-in exists. It is filled in before Load, which is when the hook runs.
  std::shared_ptr<FakePlugin> plug;
  Deps d;
  d.bind_relay = [seen, &plug](const std::shared_ptr<plugin::Plugin>& p) {
    seen->calls++;
    seen->object = p.get();
    base::MutexLock l(plug->mu);
    seen->binds = plug->binds.size();
    seen->states = plug->states.size();
  };
  Fixture f(std::move(d));
  plug = f.plug;
  ASSERT_TRUE(f.Load());
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(seen->object, f.plug.get());
  // Zero binds and zero states at the time of the call are what prove the order; the counts after
  // Load would not show it.
  EXPECT_EQ(seen->binds, 0u);
  EXPECT_EQ(seen->states, 0u);
}

// Each refusal gets its own fixture, as the first fails at Bind and the second must get past Bind
// to fail at the first state. In both cases the slot must be left without a backend.
TEST(StatePushTest, LoadRefusalsNameTheStep) {
  {
    Fixture f;
    {
      base::MutexLock l(f.plug->mu);
      f.plug->refuse_bind = true;
    }
    auto s = f.Load();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), "invalid_argument");
    EXPECT_EQ(s.error().message(), "plugin \"builtin.nettrell\": Bind failed");
    EXPECT_FALSE(f.slot.HasPeerProcessBackend());
  }
  {
    Fixture f;
    {
      base::MutexLock l(f.plug->mu);
      f.plug->refuse = true;
    }
    auto s = f.Load();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "plugin \"builtin.nettrell\": the initial state was refused");
    EXPECT_FALSE(f.slot.HasPeerProcessBackend());
  }
}

TEST(StatePushTest, UnchangedWorldIsSentOnceAndRefusedStatesKeepTheirRevision) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  f.slot.PushState();
  f.slot.PushState();
  EXPECT_EQ(f.plug->Applies(), 1);  // two pushes, nothing changed: no call
  // Load sent revision 1 for the starting world, so generations 2 to 5 are four changes and bring
  // the revision to 5.
  for (uint64_t g = 2; g <= 5; ++g) {
    {
      base::MutexLock l(f.host.mu);
      f.host.net_gen = g;
    }
    f.slot.PushState();
  }
  EXPECT_EQ(f.B()->StateRevision(), 5u);
  {
    base::MutexLock l(f.plug->mu);
    f.plug->refuse = true;
  }
  {
    base::MutexLock l(f.host.mu);
    f.host.net_gen = 6;
  }
  // Generation 6 is offered as revision 6 and refused, so the backend stays at 5 and the host logs
  // the failure.
  f.slot.PushState();
  EXPECT_EQ(f.B()->StateRevision(), 5u);
  {
    base::MutexLock l(f.host.mu);
    ASSERT_FALSE(f.host.logs.empty());
    EXPECT_EQ(f.host.logs.back(), "peer backend state not applied backend=builtin.nettrell code=unavailable");
  }
  {
    base::MutexLock l(f.plug->mu);
    f.plug->refuse = false;
  }
  // Nothing in the host has changed since the refusal. The state still goes out, because a refused
  // state is not remembered as sent, and it takes the unused number 6.
  f.slot.PushState();
  auto states = f.plug->States();
  EXPECT_EQ(states.back().revision.v, 6u);
  EXPECT_EQ(states.back().network_generation.v, 6u);
  EXPECT_EQ(f.B()->StateRevision(), 6u);
}

TEST(StatePushTest, PeersAreTrustedDevicesWithAuthorizedBindingsAndUsableEndpoints) {
  Fixture f;
  const std::string listed = f.host.AddPeer(KeyOf(10), Fixture::kInstance, true, "addr-10", "laptop");
  // 8192 bytes is the longest endpoint still listed; the next device, one byte longer, is left
  // out.
  const std::string longest = f.host.AddPeer(KeyOf(11), Fixture::kInstance, true, std::string(8192, 'x'));
  f.host.AddPeer(KeyOf(12), Fixture::kInstance, true, std::string(8193, 'x'));
  // Known only from its own connections to this side: listed, no address.
  const std::string incoming = f.host.AddPeer(KeyOf(13), Fixture::kInstance, true, "");
  f.host.AddPeer(KeyOf(14), Fixture::kInstance, false, "addr-14");       // pending
  f.host.AddPeer(KeyOf(15), "another.instance", true, "addr-15");        // bound elsewhere
  // An empty name lists the device's reported name.
  auto& r = f.host.db->devices();
  const std::string reported = f.host.AddPeer(KeyOf(16), Fixture::kInstance, true, "addr-16", "phone");
  // The rename passes the device's current revision, read just before. Clearing the name leaves
  // only the reported one to list.
  ASSERT_TRUE(f.host.db->devices().SetDeviceName(reported, r.Device(reported)->Revision, ""));
  ASSERT_TRUE(f.Load());
  auto s = f.plug->States().back();
  ASSERT_TRUE(s.peers);
  std::map<std::string, rpc::StatePeer> by_id;
  for (const auto& p : *s.peers) by_id[p.id] = p;
  // The four are the plain peer, the longest endpoint, the incoming-only device and the renamed
  // one. The oversized, pending and elsewhere-bound devices are missing.
  EXPECT_EQ(by_id.size(), 4u);
  ASSERT_TRUE(by_id.contains(incoming));
  EXPECT_EQ(by_id[incoming].address, "");
  ASSERT_TRUE(by_id.contains(listed));
  EXPECT_EQ(by_id[listed].address, "addr-10");
  auto d = r.Device(listed);
  auto b = r.InstanceBinding(listed, Fixture::kInstance);
  EXPECT_EQ(by_id[listed].trust_revision.v, static_cast<uint64_t>(d->Revision + b->AuthRevision));
  EXPECT_TRUE(by_id.contains(longest));
  ASSERT_TRUE(by_id.contains(reported));
  EXPECT_EQ(by_id[reported].name, "phone");
  // Strictly less, so a duplicate id would fail here as well as a wrong order.
  for (size_t i = 1; i < s.peers->size(); ++i) EXPECT_LT((*s.peers)[i - 1].id, (*s.peers)[i].id);
  ASSERT_TRUE(s.rejected);
  EXPECT_TRUE(s.rejected->empty());
}

TEST(StatePushTest, ScalarFieldsFollowSettingsAndRun) {
  struct Case {
    std::string name;
    std::function<void(Settings&)> set;
    bool net_up;
    std::function<void(const rpc::SyncState&)> check;
  } cases[] = {
      {"no policy entry and files off",
       [](Settings& s) { s.sync.files = false; }, true,
       [](const rpc::SyncState& st) {
         EXPECT_TRUE(st.policy.text);
         EXPECT_TRUE(st.policy.images);
         EXPECT_FALSE(st.policy.files);
         EXPECT_EQ(st.policy.auto_file_max_bytes.v, 0u);
       }},
      {"policy entry, negative cap",
       [](Settings& s) { s.backend_policies["builtin.nettrell"] = BackendSyncPolicy{false, true, true, -5}; }, true,
       [](const rpc::SyncState& st) {
         EXPECT_FALSE(st.policy.text);
         EXPECT_TRUE(st.policy.images);
         EXPECT_TRUE(st.policy.files);
         EXPECT_EQ(st.policy.auto_file_max_bytes.v, 0u);
       }},
      {"file limit 0 takes the total",
       [](Settings& s) {
         s.limits.max_file_bytes = 0;
         s.limits.max_total_bytes = 777;
       },
       true,
       [](const rpc::SyncState& st) {
         EXPECT_EQ(st.limits.max_file_bytes.v, 777u);
         EXPECT_EQ(st.limits.max_total_bytes.v, 777u);
       }},
      {"run not started", [](Settings&) {}, false,
       [](const rpc::SyncState& st) { EXPECT_EQ(st.runtime, "suspended"); }},
      {"run started, introductions on",
       [](Settings& s) {
         s.sync.introductions = true;
         // The spaces around the name must be gone from the state.
         s.device_name = "  desk  ";
       },
       true,
       [](const rpc::SyncState& st) {
         EXPECT_EQ(st.runtime, "active");
         EXPECT_TRUE(st.introduce);
         EXPECT_EQ(st.device_name, "desk");
         EXPECT_NE(st.Canonical().find("\"introduce\":true"), std::string::npos);
       }},
      {"introductions off leave the key out", [](Settings&) {}, true,
       [](const rpc::SyncState& st) {
         // Looks for the bare word, so the key may not appear even with a false value.
         EXPECT_EQ(st.Canonical().find("introduce"), std::string::npos);
         EXPECT_EQ(st.device_name, "default-name");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps one case's settings out of the next, and makes the state
    // checked the first one sent.
    Fixture f;
    {
      base::MutexLock l(f.host.mu);
      c.set(f.host.settings);
      f.host.net_up = c.net_up;
    }
    ASSERT_TRUE(f.Load());
    c.check(f.plug->States().back());
  }
}

TEST(StatePushTest, RejectedListHoldsTheFirst4096RevokedInCreationOrderSortedByID) {
  Fixture f;
  auto& r = f.host.db->devices();
  std::vector<std::string> order;
  // 4100 devices are four more than the list holds, so the last four revoked must be missing.
  for (int i = 0; i < 4100; ++i) {
    auto key = KeyOf(1000 + i);
    auto d = r.AddDevice(key.DeviceID(), key.Public(), "");
    ASSERT_TRUE(d);
    // Moving the clock on each round gives every device a creation time of its own, which makes
    // "the first 4096" well defined.
    f.host.clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(r.RevokeDevice(d->ID, d->Revision));
    order.push_back(d->ID);
  }
  ASSERT_TRUE(f.Load());
  auto s = f.plug->States().back();
  ASSERT_TRUE(s.rejected);
  ASSERT_EQ(s.rejected->size(), 4096u);
  // Cut first, sorted after, as Snapshot does. Sorting all 4100 ids before the cut would choose a
  // different set.
  std::vector<std::string> want(order.begin(), order.begin() + 4096);
  std::sort(want.begin(), want.end());
  for (size_t i = 0; i < want.size(); ++i) {
    // Stops at the first wrong id, since one shift would make the entries after it fail too.
    ASSERT_EQ((*s.rejected)[i].id, want[i]);
    EXPECT_EQ((*s.rejected)[i].request_revision.v, static_cast<uint64_t>(r.Device(want[i])->Revision));
  }
}

TEST(StatePushTest, TenRefreshesDuringOneSyncLeadToOneMoreSync) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  // Atomic because the push sets it on another thread while this one spins on it.
  std::atomic<bool> entered{false};
  base::Mutex gate_mu;
  bool open = false;
  base::CondVar gate;
  {
    base::MutexLock l(f.plug->mu);
    // The first push waits here until the gate opens. Later ones pass straight through, as open
    // stays true. The hook refers to locals of this test, so no push may still be running when the
    // test ends.
    f.plug->on_apply = [&] {
      entered = true;
      base::MutexLock g(gate_mu);
      while (!open) gate.Wait(gate_mu);
    };
  }
  {
    base::MutexLock l(f.host.mu);
    f.host.net_gen = 2;
  }
  const int before = f.plug->Applies();
  f.slot.RefreshPeerStates();
  while (!entered) std::this_thread::yield();
  // The world changes again, and ten requests arrive while the push runs.
  {
    base::MutexLock l(f.host.mu);
    f.host.net_gen = 3;
  }
  // The running push took its snapshot at generation 2, so one more is needed to carry generation
  // 3, and a single one serves all ten requests.
  for (int i = 0; i < 10; ++i) f.slot.RefreshPeerStates();
  {
    base::MutexLock g(gate_mu);
    open = true;
  }
  gate.SignalAll();
  // Waits for the follow-up push as well, so the count below is final.
  f.slot.WaitRefreshIdle();
  // Two calls: the push held at the gate and its one follow-up.
  EXPECT_EQ(f.plug->Applies() - before, 2);
  EXPECT_EQ(f.plug->States().back().network_generation.v, 3u);
  base::MutexLock l(f.host.mu);
  EXPECT_EQ(f.host.background, 0);
}

TEST(StatePushTest, RefreshDoesNothingOnceStopping) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  {
    base::MutexLock l(f.host.mu);
    f.host.stop = true;
    // The new generation makes the state differ from the one sent. Without it, an unchanged world
    // would also leave the count at 1 and the test would prove nothing about stopping.
    f.host.net_gen = 9;
  }
  f.slot.RefreshPeerStates();
  f.slot.WaitRefreshIdle();
  EXPECT_EQ(f.plug->Applies(), 1);
}

TEST(StatePushTest, WithoutLinkInspectorPathIsEmptyAndProbesUnsupported) {
  Fixture f;
  ASSERT_TRUE(f.Load());
  EXPECT_EQ(f.B()->PeerTransportPath("x"), "");
  auto p = f.B()->ProbePeers(Bg(), {"x"});
  // The call succeeds even though nothing was probed; only the supported flag tells the two apart.
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->supported);
  EXPECT_TRUE(f.slot.Probe(Bg(), ""));  // the caller bumps the network generation instead
}

}  // namespace
}  // namespace kivo::engine::peer
