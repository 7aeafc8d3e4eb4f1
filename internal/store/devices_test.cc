// Devices, bindings, channels and backend-instance records.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "internal/store/sync_count_test.h"
#include "internal/store/store_testutil_test.h"

namespace kivo::store::testing {
namespace {

// Fixture for the roster tests. Its two helpers register a device or a binding and hand back the
// stored record, whose revision the tests pass to the next call, as most changes are refused
// unless the caller names the current revision.
class DevicesTest : public StoreTest {
 protected:
  // The key is a single byte, so a test makes two devices share or differ in key just by the
  // number it passes. A failure is recorded but does not stop the test: the caller then gets a
  // default Device. The error text is streamed, so it is read only when the check has failed.
  store::Device Add(const std::string& id, uint8_t key, const std::string& name = "r") {
    auto d = store_->devices().AddDevice(id, Bytes{key}, name);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : store::Device{};
  }
  // The returned binding need not carry the `id` passed in: when the device and instance are bound
  // already, the existing record comes back under its first ID. Tests that need the ID should read
  // it from the result.
  store::Binding Bind(const std::string& id, const std::string& dev, const std::string& inst, Bytes ctx = {}) {
    auto b = store_->devices().AddBinding(id, dev, inst, ctx);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? *b : store::Binding{};
  }
};

TEST_F(DevicesTest, AddDeviceRules) {
  store::Device d = Add("d1", 1, "Phone");
  EXPECT_EQ(d.Trust, "pending");
  EXPECT_EQ(d.Revision, 1);
  // The name given at registration is what the device reports about itself and lands in
  // ReportedName. Name stays empty until SetDeviceName fills it.
  EXPECT_EQ(d.Name, "");
  EXPECT_EQ(d.CreatedMs, d.UpdatedMs);
  // An ID is tied to its first key, and a key to its first ID. Both ways of breaking the pair, d1
  // with key 2 here and d2 with key 1 below, are refused, and the second leaves no d2 row behind.
  auto other_key = store_->devices().AddDevice("d1", Bytes{2}, "Phone");
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().Text(), "store: device id or key already registered with another key");
  auto key_taken = store_->devices().AddDevice("d2", Bytes{1}, "x");
  ASSERT_FALSE(key_taken);
  EXPECT_TRUE(key_taken.error().Is(kDeviceKeyConflict));
  EXPECT_FALSE(store_->devices().Device("d2"));
  // Registering the same ID and key again is not an error. With the same name nothing changes and
  // the revision stays 1; with a new name the record is updated and the revision goes to 2.
  EXPECT_EQ(Add("d1", 1, "Phone").Revision, 1);
  EXPECT_EQ(Add("d1", 1, "Phone 2").Revision, 2);
}

TEST_F(DevicesTest, AddDeviceWithACapRefusesOnlyNewAndRevokedDevices) {
  Add("p1", 1);
  Add("p2", 2);
  auto& roster = store_->devices();
  // The last argument caps the pending devices. p1 and p2 are both pending, so with a cap of 2
  // there is no room for p3.
  auto full = roster.AddDevice("p3", Bytes{3}, "", 2);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(kTooManyPending));
  EXPECT_FALSE(roster.Device("p3")) << "nothing written";
  // A pending device is refreshed at the cap.
  auto known = roster.AddDevice("p1", Bytes{1}, "renamed", 2);
  ASSERT_TRUE(known) << known.error().Text();
  EXPECT_EQ(known->ReportedName, "renamed");
  // A trusted one does not count.
  auto t = roster.TrustDevice("p2", 1);
  ASSERT_TRUE(t);
  // Trusting p2 leaves p1 as the one pending device, so p3 fits under the cap of 2 and brings the
  // count back to 2.
  ASSERT_TRUE(roster.AddDevice("p3", Bytes{3}, "", 2));
  ASSERT_TRUE(roster.RevokeDevice("p2", t->Revision));
  // p1 and p3 are pending now, so the cap is reached. p2 has a row already, but coming back from
  // revoked would make it a third pending device, unlike p1 above, which was pending before its
  // refresh.
  auto back = roster.AddDevice("p2", Bytes{2}, "", 2);
  ASSERT_FALSE(back) << "a revoked device counts as new";
  EXPECT_TRUE(back.error().Is(kTooManyPending));
}

TEST_F(DevicesTest, RevokeAndComeBack) {
  store::Device d = Add("d1", 1);
  // Revisions are chained here: each change takes the one returned by the change before it. That
  // is why revision 1 is out of date by the time of the first RevokeDevice below.
  auto named = store_->devices().SetDeviceName("d1", d.Revision, "Mine");
  ASSERT_TRUE(named);
  auto trusted = store_->devices().TrustDevice("d1", named->Revision);
  ASSERT_TRUE(trusted);
  Bind("b1", "d1", "peer");
  auto stale = store_->devices().RevokeDevice("d1", 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "store: device revision mismatch");
  EXPECT_TRUE(store_->devices().RevokeDevice("nope", 1).error().Is(kNoSuchDevice));
  ASSERT_TRUE(store_->devices().RevokeDevice("d1", trusted->Revision));
  // Revoking deletes the device's bindings and takes it off the Devices list, yet keeps the row:
  // RevokedDevices and a lookup by ID still find it. The row is what lets the device return later
  // with its chosen name.
  EXPECT_TRUE(store_->devices().Bindings("d1")->empty());
  EXPECT_TRUE(store_->devices().Devices()->empty());
  EXPECT_EQ(store_->devices().RevokedDevices()->size(), 1u);
  // The current revision is read back so that the refusals below come from the revoked state and
  // not from a stale number. Trust, approval and new bindings treat a revoked device as one that
  // does not exist.
  auto revoked = store_->devices().Device("d1");
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(store_->devices().TrustDevice("d1", revoked->Revision).error().Is(kNoSuchDevice));
  // The empty map would itself be refused for a pending device, with a binding mismatch. Getting
  // kNoSuchDevice shows that the device is checked before its bindings.
  EXPECT_TRUE(store_->devices().ApproveDevice("d1", revoked->Revision, {}).error().Is(kNoSuchDevice));
  EXPECT_TRUE(store_->devices().AddBinding("b2", "d1", "peer", {}).error().Is(kNoSuchDevice));
  // Registering again with the same key is the way back. Trust starts over at pending, the user's
  // name survives, the reported name is replaced, and the revision goes on from the revoked one,
  // so numbers handed out before the revocation do not become current again.
  store::Device back = Add("d1", 1, "new name");
  EXPECT_EQ(back.Trust, "pending");
  EXPECT_EQ(back.Name, "Mine");
  EXPECT_EQ(back.ReportedName, "new name");
  EXPECT_EQ(back.Revision, revoked->Revision + 1);
}

// Trusting and revoking are commits a power cut must not undo (a revoked
// device coming back trusted): each syncs the log, as ordinary writes of
// the main connection do not.
TEST(DurableTrust, TrustChangesSyncTheLog) {
  // Declared ahead of the store, so it is also destroyed after it and can count through the
  // store's whole life.
  WalSyncCounter counter;
  TestDir dir;
  auto opened = Store::Open(dir.path() + "/kivo.db");
  ASSERT_TRUE(opened) << opened.error().Text();
  Store& s = **opened;
  auto d = s.devices().AddDevice("d1", Bytes{1}, "r");
  ASSERT_TRUE(d);
  // The baseline is read again right before each measured call, so syncs caused by setup, such as
  // adding a device or binding, are not credited to the call under test.
  int64_t before = counter.WalSyncs();
  auto named = s.devices().SetDeviceName("d1", d->Revision, "n");
  ASSERT_TRUE(named);
  EXPECT_EQ(counter.WalSyncs(), before) << "an ordinary write synced the log";

  before = counter.WalSyncs();
  auto trusted = s.devices().TrustDevice("d1", named->Revision);
  ASSERT_TRUE(trusted) << trusted.error().Text();
  EXPECT_GT(counter.WalSyncs(), before) << "trust";

  auto d2 = s.devices().AddDevice("d2", Bytes{2}, "r");
  ASSERT_TRUE(d2);
  auto b = s.devices().AddBinding("b2", "d2", "peer", {});
  ASSERT_TRUE(b);
  before = counter.WalSyncs();
  // The map names each pending binding with the revision the caller saw. Trusting the device and
  // authorizing its bindings go through this one call, so it has to be as durable as TrustDevice.
  ASSERT_TRUE(s.devices().ApproveDevice("d2", d2->Revision, {{"b2", b->Revision}}));
  EXPECT_GT(counter.WalSyncs(), before) << "approve";

  before = counter.WalSyncs();
  ASSERT_TRUE(s.devices().RevokeDevice("d1", trusted->Revision));
  EXPECT_GT(counter.WalSyncs(), before) << "revoke";

  // The durable commits leave the connection at its ordinary level.
  before = counter.WalSyncs();
  // An ordinary write right after three durable ones: if a durable commit left the connection
  // syncing on each commit, the count would rise here.
  ASSERT_TRUE(s.SetMeta("k", {1}));
  EXPECT_EQ(counter.WalSyncs(), before);
  ASSERT_TRUE(s.Close());
}

TEST_F(DevicesTest, ApproveDeviceChecksPendingBindings) {
  store::Device d = Add("d1", 1);
  // Approval is for a device together with its pending bindings. With none to approve, even an
  // empty map that matches is refused, and TrustDevice is the call for a device alone.
  EXPECT_TRUE(store_->devices().ApproveDevice("d1", d.Revision, {}).error().Is(kBindingRevisionMismatch));
  store::Binding b1 = Bind("b1", "d1", "i1");
  store::Binding b2 = Bind("b2", "d1", "i2");
  // The map must match the pending bindings exactly. The three rows break that in turn: b2 is left
  // out, an unknown b3 is added, and b2 is given revision 5 while it is at 1.
  const std::map<std::string, int64_t> bad_maps[] = {
      {{"b1", 1}},
      {{"b1", 1}, {"b2", 1}, {"b3", 1}},
      {{"b1", 1}, {"b2", 5}},
  };
  for (const auto& m : bad_maps) {
    auto r = store_->devices().ApproveDevice("d1", d.Revision, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "store: binding revision mismatch");
  }
  // The bindings are right here and the device revision is one too high, so the error names the
  // device. The check after it shows that no refused call left the device partly approved.
  EXPECT_TRUE(store_->devices().ApproveDevice("d1", d.Revision + 1, {{"b1", 1}, {"b2", 1}}).error().Is(kDeviceRevisionMismatch));
  EXPECT_EQ(store_->devices().Device("d1")->Trust, "pending");
  ASSERT_TRUE(store_->devices().ApproveDevice("d1", d.Revision, {{"b1", b1.Revision}, {"b2", b2.Revision}}));
  EXPECT_EQ(store_->devices().Device("d1")->Trust, "trusted");
  auto after = store_->devices().Binding("b1");
  // One approval moves the binding from pending to authorized and raises both of its counters from
  // 1 to 2.
  EXPECT_EQ(after->State, "authorized");
  EXPECT_EQ(after->Revision, 2);
  EXPECT_EQ(after->AuthRevision, 2);
}

TEST_F(DevicesTest, SetDeviceInfoNeedsCurrentTrustRevision) {
  store::Device d = Add("d1", 1);
  store::Binding b = Bind("b1", "d1", "i1");
  ASSERT_TRUE(store_->devices().ApproveDevice("d1", d.Revision, {{"b1", b.Revision}}));
  // Both records are read again because the approval changed them. The copies from before it would
  // give a trust revision that is no longer current.
  d = *store_->devices().Device("d1");
  b = *store_->devices().Binding("b1");
  // The trust revision is the device's Revision plus the binding's AuthRevision. With 2 and 2 it
  // would be 4, so 4 is accepted and 5 is refused. A change to either counter therefore
  // invalidates what a peer held before.
  const uint64_t trust_rev = static_cast<uint64_t>(d.Revision + b.AuthRevision);
  EXPECT_FALSE(*store_->devices().SetDeviceInfo("d1", "b1", trust_rev + 1, "laptop", "linux"));
  SetNowMs(NowMs() + 10);
  EXPECT_TRUE(*store_->devices().SetDeviceInfo("d1", "b1", trust_rev, "laptop", "linux"));
  store::Device info = *store_->devices().Device("d1");
  EXPECT_EQ(info.DeviceKind, "laptop");
  // Storing the info leaves Revision alone, so trust_rev is still current afterwards. The second
  // identical call thus returns false because nothing differs, not because the trust revision is
  // out of date.
  EXPECT_EQ(info.Revision, d.Revision);
  // The clock moves on first, so that a needless write would show as a later UpdatedMs.
  SetNowMs(NowMs() + 10);
  EXPECT_FALSE(*store_->devices().SetDeviceInfo("d1", "b1", trust_rev, "laptop", "linux"));
  EXPECT_EQ(store_->devices().Device("d1")->UpdatedMs, info.UpdatedMs);
}

TEST_F(DevicesTest, DevicesListInCreationThenIdOrder) {
  Add("b", 2);
  Add("a", 1);
  // Setting the clock back makes c the oldest although it was added last, which tells creation
  // order from insertion order. a and b share a creation time, so their IDs decide, against the
  // order in which they were added.
  SetNowMs(NowMs() - 5);
  Add("c", 3);
  auto list = store_->devices().Devices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "c");
  EXPECT_EQ((*list)[1].ID, "a");
  EXPECT_EQ((*list)[2].ID, "b");
}

TEST_F(DevicesTest, AddBindingSameAndNewContext) {
  Add("d1", 1);
  store::Binding first = Bind("b1", "d1", "i1", Bytes{1});
  // Same device, instance and context: the stored binding is returned unchanged and the offered ID
  // "b-other" is not used.
  store::Binding again = Bind("b-other", "d1", "i1", Bytes{1});
  EXPECT_EQ(again.ID, "b1");
  EXPECT_EQ(again.Revision, first.Revision);
  // Setting the endpoint does not move the revision, so first.Revision is still the right one for
  // the SetBindingSync call below.
  ASSERT_TRUE(store_->devices().SetBindingEndpoint("b1", Bytes{7, 7}, true));
  auto paused = store_->devices().SetBindingSync("b1", first.Revision, false);
  ASSERT_TRUE(paused);
  auto policy = store_->devices().SetBindingPolicy("b1", paused->Revision, BindingPolicy{"send_only", "disabled", "bidirectional"});
  ASSERT_TRUE(policy);
  ASSERT_TRUE(store_->devices().ReportBinding("b1", 50, "oops"));
  // A different context resets the binding in place instead of adding a second one. Before this
  // call sync, policy, ticket and last error were all moved off their defaults, so each field that
  // goes back is really tested.
  store::Binding reset = Bind("b-new", "d1", "i1", Bytes{2});
  EXPECT_EQ(reset.ID, "b1");
  EXPECT_EQ(reset.State, "pending");
  EXPECT_TRUE(reset.SyncEnabled);
  EXPECT_EQ(reset.Policy, (BindingPolicy{"bidirectional", "bidirectional", "bidirectional"}));
  EXPECT_FALSE(reset.Ticket);
  EXPECT_EQ(reset.LastError, "");
  // The endpoint is the exception to the reset: it was set in the same call as the ticket mark,
  // yet the mark is cleared and the endpoint stays.
  EXPECT_EQ(reset.Endpoint, (Bytes{7, 7}));
  // Both counters rise by one over their last values and do not restart at 1, so a caller still
  // holding a revision from the old context is refused.
  EXPECT_EQ(reset.Revision, policy->Revision + 1);
  EXPECT_EQ(reset.AuthRevision, policy->AuthRevision + 1);
  EXPECT_EQ(reset.RemoteContext, Bytes{2});
}

TEST_F(DevicesTest, AuthorizeNeedsTrustedDevice) {
  store::Device d = Add("d1", 1);
  store::Binding b = Bind("b1", "d1", "i1");
  // A binding cannot be authorized ahead of its device. The error wraps kNoSuchDevice in its own
  // text, so callers can test for the cause with Is while the message says more.
  auto r = store_->devices().AuthorizeBinding("b1", b.Revision);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "store: device is not trusted: store: no such device");
  EXPECT_TRUE(r.error().Is(kNoSuchDevice));
  ASSERT_TRUE(store_->devices().TrustDevice("d1", d.Revision));
  // b.Revision is still valid: neither the refused attempt nor trusting the device touched the
  // binding.
  auto ok = store_->devices().AuthorizeBinding("b1", b.Revision);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->State, "authorized");
  EXPECT_EQ(ok->AuthRevision, 2);
  // Authorizing an authorized binding is not a no-op. AuthRevision goes from 2 to 3, so a trust
  // revision computed from the earlier value no longer matches.
  auto twice = store_->devices().AuthorizeBinding("b1", ok->Revision);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->AuthRevision, 3);
  EXPECT_TRUE(store_->devices().AuthorizeBinding("b1", 1).error().Is(kBindingRevisionMismatch));
  EXPECT_TRUE(store_->devices().AuthorizeBinding("zz", 1).error().Is(kNoSuchBinding));
}

TEST_F(DevicesTest, BindingPolicyValidationAndUpdates) {
  Add("d1", 1);
  store::Binding b = Bind("b1", "d1", "i1");
  // Policy values are compared exactly. The rows try an empty value, a wrong letter case and an
  // unknown word, the last one in the second field to show that the check goes beyond the first.
  for (const BindingPolicy& p : {BindingPolicy{"", "disabled", "disabled"},
                                 BindingPolicy{"Disabled", "disabled", "disabled"},
                                 BindingPolicy{"disabled", "both", "disabled"}}) {
    auto r = store_->devices().SetBindingPolicy("b1", b.Revision, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "store: invalid binding policy");
  }
  // Both parts of an update are optional, but leaving out both is an error and not a silent
  // success.
  auto empty = store_->devices().UpdateBinding("b1", b.Revision, std::nullopt, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "store: empty binding update");
  // The update is all or nothing: the sync flag is valid and the policy is not, and SyncEnabled
  // stays true.
  auto bad = store_->devices().UpdateBinding("b1", b.Revision, false, BindingPolicy{"x", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(store_->devices().Binding("b1")->SyncEnabled);
  // Setting sync to the value it already has still counts as a change and takes both counters from
  // 1 to 2.
  auto same = store_->devices().SetBindingSync("b1", b.Revision, true);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->AuthRevision, 2);
  EXPECT_EQ(same->Revision, 2);
  auto pol = store_->devices().UpdateBinding("b1", same->Revision, std::nullopt,
                                   BindingPolicy{"receive_only", "send_only", "disabled"});
  ASSERT_TRUE(pol);
  // AuthRevision follows the sync flag, not the policy. This policy-only update leaves it at 2,
  // while the next one, which also passes the flag, takes it to 3.
  EXPECT_EQ(pol->AuthRevision, 2);
  auto both = store_->devices().UpdateBinding("b1", pol->Revision, false, BindingPolicy{"disabled", "disabled", "disabled"});
  ASSERT_TRUE(both);
  EXPECT_FALSE(both->SyncEnabled);
  EXPECT_EQ(both->AuthRevision, 3);
  // Endpoint and report leave revisions and update time alone; the ticket only rises.
  SetNowMs(NowMs() + 100);
  ASSERT_TRUE(store_->devices().SetBindingEndpoint("b1", Bytes{1}, true));
  // Passing false means that this call brings no proof. It replaces the endpoint but does not
  // clear the mark set by the call before it.
  ASSERT_TRUE(store_->devices().SetBindingEndpoint("b1", Bytes{2}, false));
  ASSERT_TRUE(store_->devices().ReportBinding("b1", 9, "e"));
  store::Binding now = *store_->devices().Binding("b1");
  EXPECT_TRUE(now.Ticket);
  EXPECT_EQ(now.Endpoint, Bytes{2});
  EXPECT_EQ(now.Revision, both->Revision);
  EXPECT_EQ(now.UpdatedMs, both->UpdatedMs);
  EXPECT_TRUE(store_->devices().ReportBinding("zz", 1, "").error().Is(kNoSuchBinding));
  EXPECT_TRUE(store_->devices().RemoveBinding("b1", 1).error().Is(kBindingRevisionMismatch));
  EXPECT_TRUE(store_->devices().RemoveBinding("zz", 1).error().Is(kNoSuchBinding));
  ASSERT_TRUE(store_->devices().RemoveBinding("b1", now.Revision));
  EXPECT_TRUE(store_->devices().InstanceBinding("d1", "i1").error().Is(kNoSuchBinding));
}

TEST_F(DevicesTest, EmptyPolicyColumnsReadAsBidirectional) {
  Add("d1", 1);
  Bind("b1", "d1", "i1");
  // Written straight to the database file, because SetBindingPolicy refuses empty values. The row
  // still has to load, with empty text read as the default.
  RawExec(db_path_, "UPDATE device_bindings SET policy_text = '', policy_files = ''");
  EXPECT_EQ(store_->devices().Binding("b1")->Policy, (BindingPolicy{"bidirectional", "bidirectional", "bidirectional"}));
}

// The ticket mark and how it was held share one column. A mark written by
// an older version (1) reads as a mark of unknown method; an older
// version's own update (max with 1) leaves a known method alone.
TEST_F(DevicesTest, TheTicketMarkKeepsHowItWasHeld) {
  struct Case {
    const char* name;
    // Run later, inside the loop, once b1 exists. It returns void because the ASSERT_ macros need
    // that, and a failed one leaves just this function: the loop body goes on to its own checks.
    std::function<void()> steps;
    bool ticket;
    const char* method;
  };
  auto& r = store_->devices();
  const Case cases[] = {
      {"none", [] {}, false, ""},
      {"a mark from an older version", [&] { RawExec(db_path_, "UPDATE device_bindings SET ticket = 1"); }, true, ""},
      {"code", [&] { ASSERT_TRUE(r.SetBindingEndpoint("b1", Bytes{}, true, "code")); }, true, "code"},
      {"ticket", [&] { ASSERT_TRUE(r.SetBindingEndpoint("b1", Bytes{}, true, "ticket")); }, true, "ticket"},
      {"a later proof says how it came this time",
       [&] {
         ASSERT_TRUE(r.SetBindingEndpoint("b1", Bytes{}, true, "ticket"));
         ASSERT_TRUE(r.SetBindingEndpoint("b1", Bytes{}, true, "code"));
       },
       true, "code"},
      {"an update without a proof keeps the method",
       [&] {
         ASSERT_TRUE(r.SetBindingEndpoint("b1", Bytes{}, true, "ticket"));
         ASSERT_TRUE(r.SetBindingEndpoint("b1", Bytes{9}, false));
         // A proof that names no method leaves the known one in place; it does not turn "ticket"
         // into unknown.
         ASSERT_TRUE(r.SetBindingEndpoint("b1", Bytes{9}, true));
       },
       true, "ticket"},
      {"an older version's update keeps the method",
       [&] {
         ASSERT_TRUE(r.SetBindingEndpoint("b1", Bytes{}, true, "ticket"));
         RawExec(db_path_, "UPDATE device_bindings SET ticket = max(ticket, 1)");
       },
       true, "ticket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one device and one binding. From the second case on, the empty context in
    // the Bind call below differs from the one the last case ended with, so it resets b1 and no
    // mark carries over.
    Add("d1", 1);
    Bind("b1", "d1", "i1");
    c.steps();
    auto b = r.Binding("b1");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Ticket, c.ticket);
    EXPECT_EQ(b->PairMethod, c.method);
    // A new remote context starts the binding over, mark and all.
    store::Binding reset = Bind("b1", "d1", "i1", Bytes{static_cast<uint8_t>(1 + (&c - cases))});
    // The context is the case's position in the array plus one: the first case uses 1, the fourth
    // 4. It is therefore not empty in any case and always differs from the context b1 was bound
    // with above, which is what triggers the reset.
    EXPECT_FALSE(reset.Ticket);
    EXPECT_EQ(reset.PairMethod, "");
  }
}

TEST_F(DevicesTest, ChannelsAndAutoregistrationBlock) {
  auto first = store_->devices().AddChannel("c1", "inst", Bytes{1, 2}, "Group");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Enabled);
  EXPECT_TRUE(first->AutoApply);
  EXPECT_EQ(first->Revision, 1);
  // A channel is identified by its instance and bytes, so the second add returns c1 as it stands
  // and "c2" is not used.
  auto again = store_->devices().AddChannel("c2", "inst", Bytes{1, 2}, "Group");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, "c1");
  // The reverse clash, a taken ID with other bytes, is refused and does not rewrite c1.
  auto same_id = store_->devices().AddChannel("c1", "inst", Bytes{9}, "x");
  ASSERT_FALSE(same_id);
  EXPECT_TRUE(same_id.error().Is(kNoSuchChannel));
  // The channel was enabled from the start, yet the write still raises the revision to 2. That
  // makes revision 1 stale for the removal below.
  auto enabled = store_->devices().SetChannelEnabled("c1", 1, true);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->Revision, 2);
  auto stale = store_->devices().RemoveChannel("c1", 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "store: channel revision mismatch");
  const std::string block = channelAutoregistrationBlock("inst", Bytes{1, 2});
  // The refused removal wrote no block. The block appears only together with a removal that
  // succeeds.
  EXPECT_FALSE(store_->Meta(block)->has_value());
  EXPECT_TRUE(store_->devices().RemoveChannel("zz", 1).error().Is(kNoSuchChannel));
  ASSERT_TRUE(store_->devices().RemoveChannel("c1", 2));
  EXPECT_EQ(**store_->Meta(block), Bytes{1});
  // A blocked EnsureChannel succeeds with an empty record instead of failing, so a caller has to
  // look at the ID to learn whether there is a channel.
  auto ensured = store_->devices().EnsureChannel("c3", "inst", Bytes{1, 2}, "Group");
  ASSERT_TRUE(ensured);
  EXPECT_EQ(ensured->ID, "");
  EXPECT_TRUE(store_->devices().Channels()->empty());
  auto other_inst = store_->devices().EnsureChannel("c4", "inst2", Bytes{1, 2}, "Group");
  ASSERT_TRUE(other_inst);
  EXPECT_EQ(other_inst->ID, "c4");
  // The block stops EnsureChannel, not AddChannel: an explicit add creates the channel again, at
  // revision 1.
  auto explicit_add = store_->devices().AddChannel("c5", "inst", Bytes{1, 2}, "Group");
  ASSERT_TRUE(explicit_add);
  EXPECT_EQ(explicit_add->Revision, 1);
  ASSERT_TRUE(store_->devices().RemoveChannel("c5", 1));
  EXPECT_EQ(Count("SELECT count(*) FROM meta WHERE k LIKE 'channel.autoregistration.blocked.%'"), 1);
  ASSERT_TRUE(store_->devices().ReportChannel("c4", 77, "err"));
  auto c4 = store_->devices().Channel("c4");
  EXPECT_EQ(c4->LastActiveMs, 77);
  EXPECT_EQ(c4->Revision, 1);
  EXPECT_TRUE(store_->devices().ReportChannel("zz", 1, "").error().Is(kNoSuchChannel));
  EXPECT_EQ(store_->devices().SetChannelName("c4", 1, "n")->Name, "n");
  // Revision 2 is current because the rename above raised it from 1. The report before that left
  // it alone.
  EXPECT_FALSE(store_->devices().SetChannelAutoApply("c4", 2, false)->AutoApply);
  EXPECT_EQ(channelAutoregistrationBlock("i", {}),
            "channel.autoregistration.blocked.i.e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(DevicesTest, BackendInstances) {
  Add("d1", 1);
  Add("d2", 2);
  Bind("b1", "d1", "i1");
  Bind("b2", "d2", "i2");
  ASSERT_TRUE(store_->devices().AddChannel("c1", "i1", Bytes{1}, ""));
  ASSERT_TRUE(store_->devices().AddChannel("c2", "i2", Bytes{1}, ""));
  ASSERT_TRUE(store_->devices().BindBackendInstances({}));
  ASSERT_TRUE(store_->devices().BindBackendInstances({{"i1", "peer", "h1"}, {"i2", "peer", "h2"}}));
  // Recording an instance for the first time keeps the bindings it already has; there is no
  // earlier digest to differ from.
  EXPECT_EQ(store_->devices().InstanceBindings("i1")->size(), 1u);
  auto v = store_->Meta("backend.instance.i1.implementation");
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ(std::string((*v)->begin(), (*v)->end()), "peer");
  // A changed digest of i1 and a changed implementation of i2 in one list:
  // nothing happens.
  auto refused = store_->devices().BindBackendInstances({{"i1", "peer", "h1b"}, {"i2", "other", "h2"}});
  // The change to i1 would be accepted alone, as shown below, but i2 may not switch
  // implementation. The list is applied whole or not at all, so i1 keeps its binding.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kDeviceRevisionMismatch));
  EXPECT_EQ(store_->devices().InstanceBindings("i1")->size(), 1u);
  ASSERT_TRUE(store_->devices().BindBackendInstances({{"i1", "peer", "h1b"}}));
  // A new digest under the same implementation drops the bindings and channels of that instance.
  // i2 was not in the list and keeps both.
  EXPECT_TRUE(store_->devices().InstanceBindings("i1")->empty());
  EXPECT_EQ(store_->devices().InstanceBindings("i2")->size(), 1u);
  EXPECT_EQ(store_->devices().Channels()->size(), 1u);
  // Channels dropped this way leave no block behind, unlike RemoveChannel, so EnsureChannel is not
  // held off from adding them again.
  EXPECT_FALSE(store_->Meta(channelAutoregistrationBlock("i1", Bytes{1}))->has_value());
}

// What the listed roster shows, field by field, to compare a kept answer
// with a fresh read.
std::string Shown(const std::vector<store::Device>& ds, const std::vector<store::Binding>& bs,
                  const std::vector<store::Channel>& cs) {
  std::string out;
  for (const auto& d : ds) {
    out += fmt::format("d {} {} {} {} {} {} {} {};", d.ID, d.Name, d.ReportedName, d.DeviceKind, d.DeviceOS, d.Trust,
                       d.Revision, d.UpdatedMs);
  }
  for (const auto& b : bs) {
    // The endpoint is shown by its length, so the three-byte one written in the test below appears
    // as 3.
    out += fmt::format("b {} {} {} {} {} {} {} {} {} {};", b.ID, b.DeviceID, b.State, b.SyncEnabled, b.Policy.Text,
                       b.AuthRevision, b.Revision, b.LastActiveMs, b.LastError, b.Endpoint.size());
  }
  for (const auto& c : cs) {
    out += fmt::format("c {} {} {} {} {} {} {};", c.ID, c.Name, c.Enabled, c.AutoApply, c.Revision, c.LastActiveMs,
                       c.LastError);
  }
  return out;
}

// The listed roster is kept between reads and is never out of date: after
// each kind of write (those the engine announces and those it does not,
// such as a binding's last activity) it shows what a fresh read shows.
TEST_F(DevicesTest, ListedRosterFollowsEveryWrite) {
  auto& r = store_->devices();
  auto fresh = [&] { return Shown(*r.Devices(), *r.ListedBindings(), *r.Channels()); };
  auto kept = [&] {
    auto l = r.ListedRoster();
    EXPECT_TRUE(l) << l.error().Text();
    return l ? Shown((*l)->devices, (*l)->bindings, (*l)->channels) : std::string();
  };
  // Revisions are looked up when a write runs, not when the list is built: the steps before it
  // have moved them by then.
  auto rev = [&](const std::string& id) { return r.Device(id)->Revision; };
  auto brev = [&](const std::string& id) { return r.Binding(id)->Revision; };
  struct Write {
    const char* name;
    std::function<bool()> run;
  };
  // The order matters, as later steps use rows made by earlier ones: the device info needs the
  // approved binding, and the channel rename counts on a channel still at revision 1. Insert new
  // kinds of write with that in mind.
  const std::vector<Write> writes = {
      {"add device", [&] { return r.AddDevice("d1", Bytes{1}, "Phone").has_value(); }},
      {"add another", [&] { return r.AddDevice("d2", Bytes{2}, "Tab").has_value(); }},
      {"add binding", [&] { return r.AddBinding("b1", "d1", "i1", {}).has_value(); }},
      {"add binding 2", [&] { return r.AddBinding("b2", "d2", "i1", {}).has_value(); }},
      {"name device", [&] { return r.SetDeviceName("d1", rev("d1"), "Mine").has_value(); }},
      {"approve", [&] { return r.ApproveDevice("d1", rev("d1"), {{"b1", brev("b1")}}).has_value(); }},
      {"device info", [&] {
         const auto trust = static_cast<uint64_t>(rev("d1") + r.Binding("b1")->AuthRevision);
         return *r.SetDeviceInfo("d1", "b1", trust, "laptop", "linux");
       }},
      {"binding sync", [&] { return r.SetBindingSync("b1", brev("b1"), false).has_value(); }},
      {"binding policy", [&] {
         return r.SetBindingPolicy("b1", brev("b1"), {"send_only", "bidirectional", "bidirectional"}).has_value();
       }},
      {"report binding", [&] { return r.ReportBinding("b1", 42, "timeout").has_value(); }},
      {"binding endpoint", [&] { return r.SetBindingEndpoint("b1", Bytes{1, 2, 3}, true).has_value(); }},
      {"add channel", [&] { return r.AddChannel("c1", "i1", Bytes{7}, "Group").has_value(); }},
      {"name channel", [&] { return r.SetChannelName("c1", 1, "Family").has_value(); }},
      {"report channel", [&] { return r.ReportChannel("c1", 9, "late").has_value(); }},
      {"remove binding", [&] { return r.RemoveBinding("b2", brev("b2")).has_value(); }},
      {"revoke", [&] { return r.RevokeDevice("d2", rev("d2")).has_value(); }},
      {"bind instances", [&] { return r.BindBackendInstances({{"i1", "peer", "h1"}}).has_value(); }},
      {"rebind instances", [&] { return r.BindBackendInstances({{"i1", "peer", "h2"}}).has_value(); }},
  };
  // This read comes before the first write, so a copy is already kept when "add device" runs and
  // has to be replaced.
  EXPECT_EQ(kept(), fresh());
  for (const auto& w : writes) {
    SetNowMs(NowMs() + 5);
    ASSERT_TRUE(w.run()) << w.name;
    EXPECT_EQ(kept(), fresh()) << "after: " << w.name;
  }
  // Nothing written: the same answer, not a new read.
  auto a = r.ListedRoster();
  auto b = r.ListedRoster();
  ASSERT_TRUE(a && b);
  // Compares addresses, not contents. As `a` is still held, a newly built listing could not sit at
  // the same address by chance.
  EXPECT_EQ(a->get(), b->get());
}

// Readers of the kept roster beside writers: each listing is one state of
// the tables (a device's name always the one written with its revision),
// never older than one already seen, and a writer's own next listing shows
// its write. Run under ThreadSanitizer, it also shows the kept copy is
// handed over without a race.
TEST_F(DevicesTest, KeptRosterReadersSeeEachWriteWholeBesideWriters) {
  auto& r = store_->devices();
  const int64_t first_rev = Add("d1", 1).Revision;
  Add("d2", 2);
  constexpr int kRenames = 120;
  constexpr int kBindings = 40;
  constexpr int kReaders = 3;
  // Counts the running writers, and readers loop until it reaches 0. Each writer lowers it after
  // its loop, also when it left early on an error.
  std::atomic<int> writers_left{2};
  std::atomic<bool> failed{false};
  std::mutex why_mu;
  std::vector<std::string> why;
  // Threads report here instead of using assertions, and the main thread turns the texts into
  // failures after the joins. The flag is set at once, so the other loops stop at their next
  // check.
  auto fail = [&](std::string w) {
    failed = true;
    std::lock_guard l(why_mu);
    why.push_back(std::move(w));
  };
  // The pointer leads into the listing passed in, so callers must hold that listing for as long as
  // they use it.
  auto find = [](const DeviceRoster::Listed& l, std::string_view id) -> const store::Device* {
    for (const auto& d : l.devices) {
      if (d.ID == id) return &d;
    }
    return nullptr;
  };
  auto bound_to = [](const DeviceRoster::Listed& l, std::string_view id) {
    return std::count_if(l.bindings.begin(), l.bindings.end(), [&](const auto& b) { return b.DeviceID == id; });
  };

  std::thread renamer([&] {
    int64_t rev = first_rev;
    for (int i = 0; i < kRenames && !failed; ++i) {
      // The name is built from the revision this write will get: the first rename passes revision
      // 1 and writes "n2", stored at revision 2. This rests on a rename adding exactly one and on
      // no other thread changing d1.
      auto d = r.SetDeviceName("d1", rev, fmt::format("n{}", rev + 1));
      if (!d) {
        fail(d.error().Text());
        break;
      }
      rev = d->Revision;
      auto l = r.ListedRoster();
      const store::Device* mine = l ? find(**l, "d1") : nullptr;
      if (mine == nullptr || mine->Revision < rev) fail(fmt::format("the renamer's listing misses revision {}", rev));
    }
    --writers_left;
  });
  std::thread binder([&] {
    for (int i = 0; i < kBindings && !failed; ++i) {
      if (auto b = r.AddBinding(fmt::format("b{}", i), "d2", fmt::format("i{}", i), {}); !b) {
        fail(b.error().Text());
        break;
      }
      auto l = r.ListedRoster();
      // Binding i is the (i + 1)th of d2, so after i = 0 the listing must hold at least one. The
      // bindings hang on d2 so that this writer works on another device than the renamer.
      if (!l || bound_to(**l, "d2") < i + 1) fail(fmt::format("the binder's listing misses binding {}", i));
    }
    --writers_left;
  });
  std::vector<std::thread> readers;
  for (int k = 0; k < kReaders; ++k) {
    readers.emplace_back([&] {
      int64_t last_rev = 0;
      ptrdiff_t last_bound = 0;
      while (writers_left.load() > 0 && !failed) {
        auto l = r.ListedRoster();
        if (!l) {
          fail(l.error().Text());
          return;
        }
        const store::Device* d1 = find(**l, "d1");
        if (d1 == nullptr || find(**l, "d2") == nullptr) {
          fail("a device left the listing");
          return;
        }
        // A device at revision 5 must be named "n5"; any other name means fields of two writes
        // were mixed. The first revision is left out because d1 has no such name before its first
        // rename.
        if (d1->Revision > first_rev && d1->Name != fmt::format("n{}", d1->Revision)) {
          fail(fmt::format("torn device: {} at revision {}", d1->Name, d1->Revision));
        }
        const ptrdiff_t bound = bound_to(**l, "d2");
        // Each reader compares with its own last listing. Both numbers only grow in this test, so
        // a smaller one means an older state was served after a newer one.
        if (d1->Revision < last_rev || bound < last_bound) fail("a listing went back");
        last_rev = d1->Revision;
        last_bound = bound;
      }
    });
  }
  renamer.join();
  binder.join();
  for (auto& t : readers) t.join();
  // Read without the mutex, which is fine once every thread that could add to it has been joined.
  for (const auto& w : why) ADD_FAILURE() << w;

  auto l = r.ListedRoster();
  ASSERT_TRUE(l);
  EXPECT_EQ(Shown((*l)->devices, (*l)->bindings, (*l)->channels), Shown(*r.Devices(), *r.ListedBindings(), *r.Channels()));
  // After 120 renames from revision 1 this is "n121" at revision 121. Together with the 40
  // bindings it shows that the last writes of both threads reached the kept copy.
  EXPECT_EQ(find(**l, "d1")->Name, fmt::format("n{}", find(**l, "d1")->Revision));
  EXPECT_EQ(bound_to(**l, "d2"), kBindings);
}

}  // namespace
}  // namespace kivo::store::testing
