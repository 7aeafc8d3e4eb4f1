#include "engine/devices/devices.h"

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "internal/audit/recorder.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"
#include "internal/identity/identity.h"
#include "internal/runtime/clock.h"
#include "internal/store/store.h"

namespace kivo::engine::devices {
namespace {

using fsutil::testing::TestDir;
runtime::Context Bg() { return runtime::Context::Background(); }

constexpr std::string_view kPeer = "builtin.nettrell";

// Peer slot that opens no connections. It counts state pushes, keeps the LAN stops asked for as
// text, and reports as connected just the devices a test has named with SetConnected.
class RecordingPeers final : public PeerSlot {
 public:
  bool HasPeerProcessBackend() const override { return true; }
  bool SupportsRuntimeGenerations() const override { return false; }
  void PushState() override { ++pushes; }
  bool Probe(const runtime::Context&, std::string_view) override { return false; }
  // Leaves no trace, so TakeLANStops shows only the stops made per device through StopPeerLAN.
  void StopLANTransfersLocked(std::string_view) override {}
  // Writes a stop as "instance device inbound" or "instance device all", the exact text the LAN
  // transfer test compares with.
  void StopPeerLAN(std::string_view instance, std::string_view device, bool inbound_only) override {
    base::MutexLock l(mu);
    lan_stops.push_back(std::string(instance) + " " + std::string(device) + (inbound_only ? " inbound" : " all"));
  }
  // Hands over the stops noted so far and empties the list under the same lock, so a second call
  // sees only what came after the first.
  std::vector<std::string> TakeLANStops() {
    base::MutexLock l(mu);
    return std::exchange(lan_stops, {});
  }
  bool AnyConnected(std::string_view device_id) override {
    base::MutexLock l(mu);
    return connected.contains(std::string(device_id));
  }
  void SetConnected(const std::string& device_id) {
    base::MutexLock l(mu);
    connected.insert(device_id);
  }
  // Atomic because it is raised and read without taking mu, unlike the two containers below.
  std::atomic<int> pushes{0};
  base::Mutex mu;
  std::vector<std::string> lan_stops GUARDED_BY(mu);
  std::set<std::string> connected GUARDED_BY(mu);
};

// Derives a repeatable identity from a number. The low byte fills the seed and the high byte goes
// into byte 1, so numbers from 0 to 65535 give different seeds: 300 fills it with 44 and sets byte
// 1 to 1. The same number gives the same key again, which is how a test makes a known device
// return.
identity::Identity PeerKey(int n) {
  std::vector<uint8_t> seed(32, static_cast<uint8_t>(n));
  seed[1] = static_cast<uint8_t>(n >> 8);
  auto id = identity::Identity::FromSeed(seed);
  EXPECT_TRUE(id);
  return std::move(*id);
}

// One engine with its directory, clock and noted product events. The engine is declared after the
// directory and the clock, so it is destroyed before them. The callback set in Open captures this,
// so a fixture must stay where it was opened.
struct Fixture {
  TestDir tmp;
  runtime::FakeClock clock;
  Devices* dev = nullptr;
  RecordingPeers* peers = nullptr;
  std::unique_ptr<Engine> e;
  std::vector<ProductEvent> products;
  base::Mutex products_mu;

  // Builds the engine but does not start it. A fatal assertion in here only leaves this function,
  // so callers wrap the call in ASSERT_NO_FATAL_FAILURE; without that a test would run on with a
  // null engine. The name is the subdirectory for the data.
  void Open(std::string name = "d") {
    Options o;
    o.data_dir = tmp / name;
    o.settings = DefaultSettings();
    o.settings.sync.introductions = true;
    o.product_events = [this](const runtime::Context&, const ProductEvent& ev) {
      base::MutexLock l(products_mu);
      products.push_back(ev);
    };
    NewSeams s;
    s.clock = &clock;
    auto d = NewDevices();
    // The raw pointer is taken before ownership moves into the slots, here and for the peers
    // below. It is valid only as long as the owner of the slot keeps the object.
    dev = d.get();
    s.slots.devices = std::move(d);
    auto p = std::make_unique<RecordingPeers>();
    peers = p.get();
    s.slots.peers = std::move(p);
    auto made = Engine::New(Bg(), std::move(o), std::move(s));
    ASSERT_TRUE(made) << made.error().Text();
    e = std::move(*made);
  }
  std::vector<uint8_t> OwnKey() {
    auto k = e->db().Meta(kMetaIdentityPublic);
    EXPECT_TRUE(k && k->has_value());
    return **k;
  }
  // Plays a handshake from peer n. Calling it again with the same n meets the same device: another
  // instance adds a binding to it, and another name refreshes the reported one.
  Result<DeviceSlot::RecordedPeer> Record(int n, std::string_view name = "phone", std::string_view instance = kPeer,
                                          std::vector<uint8_t> ctx = {}, std::string_view address = "addr") {
    auto key = PeerKey(n).Public();
    return dev->RecordPeer(instance, key, name, address, ctx, PairMethod::none);
  }
  // A failed read fails the test but does not stop it; the caller then gets a blank device, so
  // later checks may fail as well.
  Device MustGet(std::string_view id) {
    auto d = e->GetDevice(Bg(), id);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : Device{};
  }
  // Gathers the step types from the traces of kind "system". A failed listing gives an empty
  // result, which lets a caller polling with WaitUntil simply try again.
  std::vector<std::string> AuditSteps() {
    std::vector<std::string> out;
    audit::ListQuery q;
    q.Kind = "system";
    auto [list, st] = e->audit().ListTraces(Bg(), q);
    if (!st) return out;
    for (const auto& t : list.Traces) {
      auto tr = e->audit().GetTrace(Bg(), t.TraceID);
      if (tr && *tr)
        for (const auto& s : (*tr)->Steps) out.push_back(s.Type);
    }
    // Sorted by name, so a test compares which steps exist and how many times, not the order they
    // happened in. Duplicates are kept.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Builds the approval a user would give for the device as just read: its revision, its fingerprint
// and the pending bindings with their revisions. Bindings in another state are left out, and a
// device without bindings gives an empty list, which ApproveDevice refuses.
ApproveDeviceRequest ApprovalOf(const Device& d) {
  ApproveDeviceRequest r{d.id, d.revision, d.fingerprint, {}};
  if (d.bindings)
    for (const auto& b : *d.bindings)
      if (b.state == "pending") r.bindings.push_back({b.id, b.revision});
  return r;
}

// A device with a live session was seen now: its binding's last activity
// used to stay at the time its session came up ("5m36s ago" right after
// traffic). Without a session the stored time stands.
TEST(DeviceRoster, AConnectedDeviceWasLastSeenNow) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  auto rec = f.Record(1);
  ASSERT_TRUE(rec) << rec.error().Text();
  const std::string id = rec->device.id;
  ASSERT_TRUE(f.MustGet(id).bindings && !f.MustGet(id).bindings->empty());
  const std::string binding = (*f.MustGet(id).bindings)[0].id;
  // The activity is stored at this time and the clock then moves on by five minutes, so the stored
  // time and the present differ by 300,000 ms and the two reads below cannot be confused.
  const int64_t up = f.clock.NowMs();
  ASSERT_TRUE(f.e->db().devices().ReportBinding(binding, up, ""));
  f.clock.Advance(std::chrono::minutes(5));
  auto offline = (*f.MustGet(id).bindings)[0];
  EXPECT_EQ(offline.connection, "disconnected");
  EXPECT_EQ(offline.last_active_ms, up);

  // Nothing is written to the store here. Only the answer of the peer slot changes, so the newer
  // activity time has to come from the read itself.
  f.peers->SetConnected(id);
  auto online = (*f.MustGet(id).bindings)[0];
  EXPECT_EQ(online.connection, "connected");
  EXPECT_EQ(online.last_active_ms, f.clock.NowMs());
}

TEST(DeviceRoster, ListsPendingAndTrustedWithTheSameFingerprintOnBothSides) {
  Fixture a, b;
  ASSERT_NO_FATAL_FAILURE(a.Open("a"));
  ASSERT_NO_FATAL_FAILURE(b.Open("b"));
  // Each engine records the other's public key. The fingerprints must still agree, since the
  // people at the two devices compare them, so the value may not depend on which side works it
  // out.
  auto a_key = a.OwnKey(), b_key = b.OwnKey();
  auto in_a = a.dev->RecordPeer(kPeer, b_key, "bee", "", {}, PairMethod::none);
  auto in_b = b.dev->RecordPeer(kPeer, a_key, "ay", "", {}, PairMethod::none);
  ASSERT_TRUE(in_a && in_b);
  EXPECT_EQ(in_a->device.fingerprint, in_b->device.fingerprint);
  EXPECT_EQ(in_a->device.fingerprint.size(), 39u);
  EXPECT_TRUE(identity::FingerprintPatternMatches(in_a->device.fingerprint));

  // A new device is pending, revision 1, with one pending bidirectional binding.
  const Device d = a.MustGet(in_a->device.id);
  EXPECT_EQ(d.trust, "pending");
  EXPECT_EQ(d.revision, 1);
  EXPECT_EQ(d.reported_name, "bee");
  ASSERT_TRUE(d.bindings);
  ASSERT_EQ(d.bindings->size(), 1u);
  const auto& bind = d.bindings->front();
  EXPECT_EQ(bind.state, "pending");
  EXPECT_TRUE(bind.sync);
  EXPECT_EQ(bind.policy, (BindingSyncPolicy{"bidirectional", "bidirectional", "bidirectional"}));
  EXPECT_EQ(bind.connection, "disconnected");
  EXPECT_EQ(bind.id.size(), 32u);
  EXPECT_FALSE(d.info) << "a pending device shows no device info";

  // Approving the first device puts one trusted and one pending device in the list checked below.
  ASSERT_TRUE(a.e->ApproveDevice(Bg(), ApprovalOf(d)));
  // Listed oldest first: a later record (ids of equal age order by chance).
  a.clock.Advance(std::chrono::milliseconds(1));
  auto other = a.Record(7);
  ASSERT_TRUE(other);
  auto list = a.e->ListDevices(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].trust, "trusted");
  EXPECT_EQ((*list)[1].trust, "pending");

  // Unpaired: gone from the list, and reading it is "not_found".
  ASSERT_TRUE(a.e->UnpairDevice(Bg(), other->device.id, other->device.revision));
  list = a.e->ListDevices(Bg());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  auto gone = a.e->GetDevice(Bg(), other->device.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), kNotFound);
  EXPECT_EQ(gone.error().message(), "no such device or binding");
}

TEST(DeviceRoster, AtMost64PendingAndKnownDevicesStillRecorded) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  // Fills the roster exactly to the cap, so the next unknown key is the first one refused.
  for (int i = 1; i <= 64; ++i) ASSERT_TRUE(f.Record(i)) << i;
  auto refused = f.Record(65);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "too many unapproved devices");
  // A device already pending is still recorded, its name refreshed.
  auto again = f.Record(3, "renamed phone");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->device.reported_name, "renamed phone");
  // The changed name moved the revision from 1 to 2, so a caller holding the device as first read
  // would now be refused.
  EXPECT_EQ(again->device.revision, 2);
  // A revoked device counts as new.
  ASSERT_TRUE(f.e->UnpairDevice(Bg(), again->device.id, again->device.revision));
  // Unpairing device 3 brought the pending count from 64 to 63, and device 66 takes it back to 64.
  // Device 3 then finds no room, although its key was known before.
  ASSERT_TRUE(f.Record(66));
  auto back = f.Record(3);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Text(), "too many unapproved devices");
}

TEST(DeviceRoster, ConcurrentHandshakesCannotPassThePendingCap) {
  // Several rounds, each a fresh roster four short of the cap: racing
  // handshakes that each count before they insert would overshoot it.
  constexpr int kRacers = 24;
  // The keys are made up front, so the threads spend their time in RecordPeer. Numbers 100 to 123
  // do not overlap with the 60 devices recorded first, so each racer is a new device.
  std::vector<std::vector<uint8_t>> keys;
  for (int i = 0; i < kRacers; ++i) keys.push_back(PeerKey(100 + i).Public());
  for (int round = 0; round < 5; ++round) {
    Fixture f;
    ASSERT_NO_FATAL_FAILURE(f.Open());
    for (int i = 1; i <= 60; ++i) ASSERT_TRUE(f.Record(i));
    std::atomic<int> admitted{0}, refused{0};
    // Holds the threads until all 24 have arrived, so that their calls overlap; started one by
    // one, the first could be done before the last begins.
    std::barrier start(kRacers);
    std::vector<std::thread> ts;
    for (int i = 0; i < kRacers; ++i) {
      ts.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = f.dev->RecordPeer(kPeer, keys[i], "racer", "", {}, PairMethod::none);
        // Only a refusal by the cap is counted. Any other error would leave the two counts short
        // of 24 and fail the checks below.
        if (r) ++admitted;
        else if (r.error().Text() == "too many unapproved devices") ++refused;
      });
    }
    for (auto& t : ts) t.join();
    // With 60 of 64 places taken, 4 racers get in and the other 20 are refused, whichever threads
    // they are.
    EXPECT_EQ(admitted.load(), 4) << "round " << round;
    EXPECT_EQ(refused.load(), kRacers - 4) << "round " << round;
    auto list = f.e->ListDevices(Bg());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 64u) << "round " << round;
  }
}

TEST(DeviceRoster, RecordKeepsTicketAndEndpointAndResetsOnANewContext) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  // A reported name over 64 bytes is stored empty.
  auto r = f.Record(1, std::string(65, 'n'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device.reported_name, "");
  auto key = PeerKey(1).Public();
  auto t = f.dev->RecordPeer(kPeer, key, "", "", {}, PairMethod::ticket);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->binding.ticket);
  // Once proved, the ticket mark stays.
  t = f.dev->RecordPeer(kPeer, key, "", "", {}, PairMethod::none);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->binding.ticket);
  auto stored = f.e->db().devices().Binding(t->binding.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->Endpoint.begin(), stored->Endpoint.end()), "addr") << "an empty address keeps it";

  // Approved, then the peer shows another remote context: pending again.
  const Device d = f.MustGet(t->device.id);
  ASSERT_TRUE(f.e->ApproveDevice(Bg(), ApprovalOf(d)));
  // The binding had been recorded with an empty context until now. The two new bytes cost it both
  // its authorisation and its ticket mark, so trust given to one remote context does not carry
  // over to another.
  auto moved = f.dev->RecordPeer(kPeer, key, "", "", std::vector<uint8_t>{1, 2}, PairMethod::none);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->binding.state, "pending");
  EXPECT_FALSE(moved->binding.ticket);
  // The same id under another key is an identity conflict, unchanged.
  EXPECT_TRUE(f.e->db().devices().AddDevice(t->device.id, PeerKey(2).Public(), "").error().Is(
      store::kDeviceKeyConflict));
}

TEST(DeviceChanges, ApproveChecksTheFingerprintAndTheExactPendingSet) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  auto r = f.Record(1);
  ASSERT_TRUE(r);
  // The same key on a second backend gives this device a second pending binding, which the cases
  // below need in order to leave one out or name one twice.
  ASSERT_TRUE(f.Record(1, "phone", "other.backend"));
  const Device d = f.MustGet(r->device.id);
  ASSERT_EQ(d.bindings->size(), 2u);
  const auto full = ApprovalOf(d);

  // Two spaces in front, lower case and one space behind: this form is accepted further down,
  // while hyphens in place of the inner spaces are refused.
  std::string spaced_lower = "  ";
  for (char c : d.fingerprint) spaced_lower.push_back(static_cast<char>(std::tolower(c)));
  spaced_lower += " ";
  std::string hyphens = d.fingerprint;
  std::replace(hyphens.begin(), hyphens.end(), ' ', '-');

  struct Case {
    const char* what;
    ApproveDeviceRequest req;
    std::string code, message;
  };
  // Changes a fresh copy of the valid request, so each case differs from it in one respect and the
  // cases do not affect each other.
  auto with = [&](auto fn) {
    auto q = full;
    fn(q);
    return q;
  };
  const std::vector<Case> cases = {
      {"hyphens", with([&](auto& q) { q.expected_fingerprint = hyphens; }), "identity_mismatch",
       "the fingerprint does not match this device"},
      {"one binding left out", with([](auto& q) { q.bindings.pop_back(); }), "conflict",
       "the device changed; reload it"},
      {"old binding revision", with([](auto& q) { q.bindings[0].expected_revision += 1; }), "conflict",
       "the device changed; reload it"},
      {"binding not pending", with([](auto& q) { q.bindings[1].id = "ffffffffffffffffffffffffffffffff"; }),
       "conflict", "the device changed; reload it"},
      {"stale device revision", with([](auto& q) { q.expected_revision += 1; }), "conflict",
       "the device changed; reload it"},
      {"same binding twice", with([](auto& q) { q.bindings[1] = q.bindings[0]; }), "invalid_argument",
       "invalid binding revisions"},
      {"no bindings", with([](auto& q) { q.bindings.clear(); }), "invalid_argument",
       "device revision, fingerprint and pending binding revisions are required"},
  };
  for (const auto& c : cases) {
    auto got = f.e->ApproveDevice(Bg(), c.req);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code(), c.code) << c.what;
    EXPECT_EQ(got.error().message(), c.message) << c.what;
  }
  // Compares the whole device, revisions included. The approval that follows relies on this, as it
  // still uses the revisions read before the refusals.
  EXPECT_EQ(f.MustGet(d.id), d) << "refusals change nothing";

  auto ok = f.e->ApproveDevice(Bg(), with([&](auto& q) { q.expected_fingerprint = spaced_lower; }));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->trust, "trusted");
  for (const auto& b : *ok->bindings) EXPECT_EQ(b.state, "authorized");
  EXPECT_GE(f.peers->pushes.load(), 1);
  {
    base::MutexLock l(f.products_mu);
    ASSERT_EQ(f.products.size(), 1u);
    EXPECT_EQ(f.products[0].name, "pairing_completed");
    EXPECT_EQ(f.products[0].result, "succeeded");
  }

  // A trusted device that appears on a further backend: only that binding
  // is approved, and no second "pairing_completed".
  ASSERT_TRUE(f.Record(1, "phone", "third.backend"));
  // Read again to get the present revision and the new binding. The first two bindings are
  // authorised by now, so ApprovalOf names only the one on the third backend.
  const Device again = f.MustGet(d.id);
  auto more = f.e->ApproveDevice(Bg(), ApprovalOf(again));
  ASSERT_TRUE(more) << more.error().Text();
  for (const auto& b : *more->bindings) EXPECT_EQ(b.state, "authorized");
  {
    base::MutexLock l(f.products_mu);
    EXPECT_EQ(f.products.size(), 1u);
  }
  // Both approvals are audited, though only the first made a product event. The steps are waited
  // for because they may be written after the call has returned.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return f.AuditSteps().size() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(f.AuditSteps(), (std::vector<std::string>{"trust.device_approved", "trust.device_approved"}));
}

TEST(DeviceChanges, TrustRenameAndTheirRefusals) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  auto r = f.Record(1);
  ASSERT_TRUE(r);
  Device d = f.MustGet(r->device.id);
  auto trusted = f.e->TrustDevice(Bg(), d.id, d.revision, d.fingerprint);
  ASSERT_TRUE(trusted) << trusted.error().Text();
  EXPECT_EQ(trusted->trust, "trusted");
  EXPECT_EQ((*trusted->bindings)[0].state, "pending") << "trusting leaves the bindings as they are";
  auto twice = f.e->TrustDevice(Bg(), d.id, trusted->revision, d.fingerprint);
  ASSERT_TRUE(twice);
  // Trusting a trusted device succeeds and still moves the revision by one, so the caller must go
  // on with the new one, as the renames below do.
  EXPECT_EQ(twice->revision, trusted->revision + 1);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !f.AuditSteps().empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(f.AuditSteps(), (std::vector<std::string>{"trust.device_trusted"})) << "only the first trust is audited";

  const std::string name_rule =
      "ID, a non-zero ExpectedRevision and a valid name (at most 64 bytes, no control characters) are required";
  // One name is a single byte too long, the other ends in a space, which is refused too although
  // the message does not mention it.
  for (const std::string& bad : {std::string(65, 'x'), std::string("trailing ")}) {
    auto got = f.e->RenameDevice(Bg(), d.id, twice->revision, bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), kInvalidArgument);
    EXPECT_EQ(got.error().message(), name_rule);
  }
  auto named = f.e->RenameDevice(Bg(), d.id, twice->revision, "Desk phone");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "Desk phone");
  // Uses the revision that the successful rename has just replaced. The empty name after it is
  // valid and clears the name.
  auto stale = f.e->RenameDevice(Bg(), d.id, twice->revision, "Other");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), kConflict);
  auto cleared = f.e->RenameDevice(Bg(), d.id, named->revision, "");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->name, "");
  auto unknown = f.e->RenameDevice(Bg(), "aaaaaaaaaaaaaaaaaaaaaaaaaa", 1, "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), kNotFound);
}

TEST(DeviceChanges, BindingChangesUnderRevisionsAndAPausedBindingAdmitsNothing) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  auto r = f.Record(1);
  ASSERT_TRUE(r);
  const std::string dev = r->device.id;
  // A binding of a pending device cannot be authorised.
  auto early = f.e->AuthorizeBinding(Bg(), {r->binding.id, r->binding.revision});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code(), kNotFound);
  // The answer is a bool inside a result. Being refused, even as an unknown device, is expected as
  // a plain false and not as an error.
  EXPECT_FALSE(*f.dev->AllowedPeerOn(kPeer, dev)) << "pending device";

  auto approved = f.e->ApproveDevice(Bg(), ApprovalOf(f.MustGet(dev)));
  ASSERT_TRUE(approved);
  DeviceBinding b = (*approved->bindings)[0];
  EXPECT_TRUE(*f.dev->AllowedPeerOn(kPeer, dev));
  EXPECT_FALSE(*f.dev->AllowedPeerOn("other.backend", dev)) << "no binding there";
  EXPECT_FALSE(*f.dev->AllowedPeerOn(kPeer, "aaaaaaaaaaaaaaaaaaaaaaaaaa")) << "unknown device";

  struct Bad {
    UpdateBindingRequest req;
    std::string message;
  };
  // In order: a request that changes nothing, a policy with the files direction left empty, and a
  // revision of zero. All three are invalid arguments, not conflicts.
  for (const auto& c : std::vector<Bad>{
           {{b.id, b.revision, std::nullopt, std::nullopt}, "enabled or policy is required"},
           {{b.id, b.revision, std::nullopt, BindingSyncPolicy{"bidirectional", "bidirectional", ""}},
            "valid text, images and files sync directions are required"},
           {{b.id, 0, true, std::nullopt}, "ID and a non-zero ExpectedRevision are required"},
       }) {
    auto got = f.e->UpdateBinding(Bg(), c.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), kInvalidArgument);
    EXPECT_EQ(got.error().message(), c.message);
  }

  // Directions only: no peer state push, the authorisation stays.
  const int pushes = f.peers->pushes.load();
  auto dirs = f.e->UpdateBinding(
      Bg(), {b.id, b.revision, std::nullopt, BindingSyncPolicy{"send_only", "disabled", "send_only"}});
  ASSERT_TRUE(dirs) << dirs.error().Text();
  EXPECT_EQ(dirs->policy, (BindingSyncPolicy{"send_only", "disabled", "send_only"}));
  EXPECT_EQ(dirs->revision, b.revision + 1);
  EXPECT_EQ(f.peers->pushes.load(), pushes);
  auto seen = f.dev->InstanceBinding(dev, kPeer);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->policy.images, "disabled");

  // A stale revision changes nothing.
  auto stale = f.e->UpdateBinding(Bg(), {b.id, b.revision, false, std::nullopt});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), kConflict);
  EXPECT_TRUE(*f.dev->AllowedPeerOn(kPeer, dev));

  // Paused: still authorised, but the binding admits no new content.
  auto paused = f.e->UpdateBinding(Bg(), {b.id, dirs->revision, false, std::nullopt});
  ASSERT_TRUE(paused);
  EXPECT_FALSE(paused->sync);
  EXPECT_EQ(paused->state, "authorized");
  EXPECT_GT(f.peers->pushes.load(), pushes);
  EXPECT_FALSE(*f.dev->AllowedPeerOn(kPeer, dev));
  auto resumed = f.e->SetBindingSync(Bg(), b.id, paused->revision, true);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(*f.dev->AllowedPeerOn(kPeer, dev));

  // Directions are matched by exact case, so "Disabled" is refused. The binding keeps its
  // revision, which is why the removal below can still use the one from resuming.
  auto bad_policy = f.e->SetBindingPolicy(Bg(), b.id, resumed->revision, {"disabled", "Disabled", "disabled"});
  ASSERT_FALSE(bad_policy);
  EXPECT_EQ(bad_policy.error().code(), kInvalidArgument);

  // This is the revision from the approval, three changes old by now: directions, pause and
  // resume.
  auto removed_stale = f.e->RemoveBinding(Bg(), b.id, b.revision);
  ASSERT_FALSE(removed_stale);
  EXPECT_EQ(removed_stale.error().code(), kConflict);
  ASSERT_TRUE(f.e->RemoveBinding(Bg(), b.id, resumed->revision));
  EXPECT_FALSE(f.MustGet(dev).bindings) << "no binding left";
  EXPECT_FALSE(*f.dev->AllowedPeerOn(kPeer, dev));
  // Five steps: one approval, three updates (directions, pause, resume) and one removal. The
  // refused calls in between leave no step. The expected list is in alphabetical order because
  // AuditSteps sorts.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return f.AuditSteps().size() == 5; }, std::chrono::seconds(10)));
  EXPECT_EQ(f.AuditSteps(), (std::vector<std::string>{"trust.binding_removed", "trust.binding_updated",
                                                      "trust.binding_updated", "trust.binding_updated",
                                                      "trust.device_approved"}));
}

// A binding change that takes away the device's right to send files here
// stops its LAN direct transfers through the engine: all of them when sync
// is paused, only the incoming ones when files no longer come in; a
// removed binding stops all.
TEST(DeviceChanges, BindingChangesStopTheDevicesLANTransfers) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  auto r = f.Record(1);
  ASSERT_TRUE(r);
  const std::string dev = r->device.id;
  auto approved = f.e->ApproveDevice(Bg(), ApprovalOf(f.MustGet(dev)));
  ASSERT_TRUE(approved);
  DeviceBinding b = (*approved->bindings)[0];
  (void)f.peers->TakeLANStops();
  const std::string peer(kPeer);
  struct Case {
    std::string name;
    std::optional<bool> sync;
    std::optional<BindingSyncPolicy> policy;
    std::vector<std::string> stops;
  };
  // The cases build on each other and their order matters. Files go from both ways to incoming
  // only, which stops nothing, then to outgoing only, which stops the inbound transfers; pausing
  // then stops all, and resuming stops none.
  const std::vector<Case> cases = {
      {"files still come in", std::nullopt, BindingSyncPolicy{"bidirectional", "bidirectional", "receive_only"}, {}},
      {"files only go out", std::nullopt, BindingSyncPolicy{"bidirectional", "bidirectional", "send_only"},
       {peer + " " + dev + " inbound"}},
      {"sync paused", false, std::nullopt, {peer + " " + dev + " all"}},
      {"sync resumed, both ways", true, BindingSyncPolicy{"bidirectional", "bidirectional", "bidirectional"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = f.e->UpdateBinding(Bg(), {b.id, b.revision, c.sync, c.policy});
    ASSERT_TRUE(got) << got.error().Text();
    // Carries the new revision into the next case, which would otherwise be refused as a conflict.
    b = *got;
    // Taking the stops also clears them, so each case is compared with its own stops only.
    EXPECT_EQ(f.peers->TakeLANStops(), c.stops);
  }
  ASSERT_TRUE(f.e->RemoveBinding(Bg(), b.id, b.revision));
  EXPECT_EQ(f.peers->TakeLANStops(), (std::vector<std::string>{peer + " " + dev + " all"}));
}

TEST(DeviceChanges, ChangesPublishTheDeviceAndUnpairRePends) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  // Subscribed before the device is recorded, so that the first event read below is the one for
  // that record.
  auto sub = f.e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub);
  auto r = f.Record(1);
  ASSERT_TRUE(r);
  auto ev = (*sub)->Next(Bg());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, "devices");
  ASSERT_EQ(ev->objects.size(), 1u);
  EXPECT_EQ(ev->objects[0], (ObjectRef{"device", r->device.id}));

  // The device vouches for a candidate; unpairing it drops that sighting.
  const std::string cand = identity::DeviceID(PeerKey(9).Public());
  ASSERT_TRUE(f.e->ApproveDevice(Bg(), ApprovalOf(f.MustGet(r->device.id))));
  ASSERT_TRUE(f.dev->Introduce(r->device.id, kPeer, {{cand, "laptop", {1}}}));
  ASSERT_EQ(f.e->ListCandidates(Bg())->size(), 1u);
  // The approval has moved the revision since the device was recorded, so it is read again before
  // unpairing.
  const Device d = f.MustGet(r->device.id);
  ASSERT_TRUE(f.e->UnpairDevice(Bg(), d.id, d.revision));
  EXPECT_TRUE(f.e->ListCandidates(Bg())->empty());
  EXPECT_TRUE(f.e->ListDevices(Bg())->empty());
  // The same key returns after unpairing and starts over: neither the trust nor the authorisation
  // it had before is restored.
  auto back = f.Record(1);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device.trust, "pending");
  EXPECT_EQ(back->binding.state, "pending");
}

}  // namespace
}  // namespace kivo::engine::devices
