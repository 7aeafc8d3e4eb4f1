// Candidates: introductions, the list, ignoring, requests and the retry
// dials with their growing pauses.
#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "engine/devices/devices.h"
#include "engine/engine.h"
#include "engine/hooks.h"
#include "internal/fsutil/test_dir.h"
#include "internal/identity/identity.h"
#include "internal/runtime/clock.h"
#include "internal/store/store.h"

namespace kivo::engine::devices {
namespace {

using fsutil::testing::TestDir;
// Exercises candidates through two set-ups that share a hand-moved clock, so expiry and pauses are
// checked exactly and without sleeping. Most tests open a whole engine over a store in a temporary
// directory, feed sightings in with Introduce and read them back with ListCandidates. The retry
// test binds a bare Devices to a stub host, so that a dial happens only when the test starts a
// sweep. Devices are named by small numbers, and the same number gives the same key and ID in
// every helper.
runtime::Context Bg() { return runtime::Context::Background(); }
constexpr std::string_view kPeer = "builtin.nettrell";

// Fills the 32-byte seed with n, so the key is the same on every call. Only the low byte of n
// counts: 0 to 255 give different seeds, and 256 would repeat 0.
std::vector<uint8_t> Key(int n) {
  std::vector<uint8_t> seed(32, static_cast<uint8_t>(n));
  auto id = identity::Identity::FromSeed(seed);
  EXPECT_TRUE(id);
  return id->Public();
}
// Built from the same key as Key(n): a device introduced as IDOf(7) can later be recorded in the
// roster with Key(7) and be the same device.
std::string IDOf(int n) { return identity::DeviceID(Key(n)); }

// Members are destroyed in reverse order, so the engine goes before the clock it points to and the
// directory its data lives in. Keep e below both.
struct Fixture {
  TestDir tmp;
  runtime::FakeClock clock;
  // Borrowed: the engine owns the component, so this is valid only while e lives.
  Devices* dev = nullptr;
  std::unique_ptr<Engine> e;
  bool introductions = true;

  // Returns void because ASSERT macros need it. They leave only this function, so callers wrap it
  // in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Open() {
    Options o;
    o.data_dir = tmp / "d";
    o.settings = DefaultSettings();
    o.settings.sync.introductions = introductions;
    // The clock jumps days here: without this every 5 s sampling pass
    // in between would run, each reading /proc.
    o.perf_tracker = NewLeastPerfTracker();
    NewSeams s;
    s.clock = &clock;
    auto d = NewDevices();
    // Taken before the move: afterwards d is empty, but the object it owned stays at the same
    // address.
    dev = d.get();
    s.slots.devices = std::move(d);
    auto made = Engine::New(Bg(), std::move(o), std::move(s));
    ASSERT_TRUE(made) << made.error().Text();
    e = std::move(*made);
  }
  // A trusted introducer named `name`.
  std::string Introducer(int n, std::string_view name) {
    auto r = dev->RecordPeer(kPeer, Key(n), name, "", {}, PairMethod::none);
    EXPECT_TRUE(r);
    ApproveDeviceRequest a{r->device.id, r->device.revision, r->device.fingerprint, {}};
    // Approval must quote the revision of each pending binding, and an empty list is refused.
    for (const auto& b : *r->device.bindings) a.bindings.push_back({b.id, b.revision});
    EXPECT_TRUE(e->ApproveDevice(Bg(), a));
    return r->device.id;
  }
  // A failed read is reported and gives an empty list, so a caller using at(0) gets an exception
  // instead of a read out of range.
  std::vector<Candidate> List() {
    auto l = e->ListCandidates(Bg());
    EXPECT_TRUE(l) << l.error().Text();
    return l ? *l : std::vector<Candidate>{};
  }
};

std::vector<uint8_t> Addr(std::string_view s) { return {s.begin(), s.end()}; }

// Bad entries are dropped one by one while the batch as a whole succeeds. Of the seven below, five
// vanish: our own ID, the introducer's ID, the 25-character ID, the upper-case ID and the one
// without an address.
TEST(Candidates, IntroductionsKeepOnlyWellFormedOthers) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  const std::string intro = f.Introducer(1, "phone");
  auto self = f.e->db().Meta(kMetaIdentityPublic);
  // Two levels: the read must work, and the identity key must already have been stored by opening
  // the engine.
  ASSERT_TRUE(self && self->has_value());
  const std::string own = identity::DeviceID(**self);
  std::string upper = IDOf(5);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(f.dev->Introduce(intro, kPeer,
                               {
                                   {own, "me", Addr("a")},
                                   {intro, "itself", Addr("a")},
                                   {IDOf(3).substr(0, 25), "short", Addr("a")},
                                   {upper, "upper", Addr("a")},
                                   {IDOf(4), "no address", {}},
                                   {IDOf(6), "bad\tname", Addr("a")},
                                   {IDOf(7), "laptop", Addr("a")},
                               }));
  auto list = f.List();
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, std::string> names;
  // Keyed by ID, so the comparison does not depend on the order of the list.
  for (const auto& c : list) names[c.device_id] = c.name;
  // A control character costs the entry its name, not its place in the list.
  EXPECT_EQ(names, (std::map<std::string, std::string>{{IDOf(6), ""}, {IDOf(7), "laptop"}}));
  for (const auto& c : list) {
    ASSERT_EQ(c.introducers.size(), 1u);
    EXPECT_EQ(c.introducers[0].device_id, intro);
    EXPECT_EQ(c.introducers[0].name, "phone");
    EXPECT_EQ(c.backend_id, kPeer);
  }
  // A device already in the roster, even revoked, is never a candidate.
  auto known = f.dev->RecordPeer(kPeer, Key(8), "", "", {}, PairMethod::none);
  ASSERT_TRUE(known);
  ASSERT_TRUE(f.e->UnpairDevice(Bg(), known->device.id, known->device.revision));
  // IDOf(7) is introduced a second time by the same introducer and must still count once, so the
  // list stays at IDOf(6) and IDOf(7).
  ASSERT_TRUE(f.dev->Introduce(intro, kPeer, {{known->device.id, "x", Addr("a")}, {IDOf(7), "laptop", Addr("a")}}));
  EXPECT_EQ(f.List().size(), 2u);
}

TEST(Candidates, IntroductionsSwitchedOffStoreNothing) {
  Fixture f;
  // Must be set before Open, which copies it into the engine's settings.
  f.introductions = false;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  const std::string intro = f.Introducer(1, "phone");
  // With the setting off the call still succeeds; only the list shows that nothing was kept.
  ASSERT_TRUE(f.dev->Introduce(intro, kPeer, {{IDOf(7), "laptop", Addr("a")}}));
  EXPECT_TRUE(f.List().empty());
}

// Three sightings of one device give two candidates, because the backend is part of the key.
TEST(Candidates, GroupedByDeviceAndBackendNewestFirst) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  const std::string a = f.Introducer(1, "phone");
  const std::string b = f.Introducer(2, "tablet");
  ASSERT_TRUE(f.dev->Introduce(a, kPeer, {{IDOf(7), "from a", Addr("x")}}));
  // Separates the sightings in time; at equal times there would be no newest one to check.
  f.clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(f.dev->Introduce(b, kPeer, {{IDOf(7), "from b", Addr("y")}}));
  ASSERT_TRUE(f.dev->Introduce(b, "other.backend", {{IDOf(7), "elsewhere", Addr("z")}}));
  auto list = f.List();
  ASSERT_EQ(list.size(), 2u) << "one candidate per backend";
  // Both candidates were last seen at the same moment, so pick by backend and not by position.
  const Candidate* peer = list[0].backend_id == kPeer ? &list[0] : &list[1];
  EXPECT_EQ(peer->name, "from b") << "the newest sighting names it";
  ASSERT_EQ(peer->introducers.size(), 2u);
  EXPECT_EQ(peer->introducers[0].name, "tablet");
  EXPECT_EQ(peer->introducers[1].name, "phone");
  EXPECT_EQ(peer->last_seen_ms, f.clock.NowMs());
}

// One candidate is taken through its states in sequence. Each step relies on the clock and the
// stored state left by the one before, so the order matters.
TEST(Candidates, IgnoreRequestExpiryAndPairing) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.Open());
  const std::string a = f.Introducer(1, "phone");
  ASSERT_TRUE(f.dev->Introduce(a, kPeer, {{IDOf(7), "laptop", Addr("x")}}));

  auto bad = f.e->IgnoreCandidate(Bg(), "NOT-AN-ID", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "that is not a device ID");
  ASSERT_TRUE(f.e->IgnoreCandidate(Bg(), IDOf(7), true));
  // Ignoring only sets a flag; the candidate stays in the list.
  EXPECT_TRUE(f.List().at(0).ignored);
  ASSERT_TRUE(f.e->IgnoreCandidate(Bg(), IDOf(7), false));
  EXPECT_FALSE(f.List().at(0).ignored);

  // An open request is listed until a day has passed.
  const int64_t asked = f.clock.NowMs();
  // Written straight to the store, since PairCandidate would need a pairing view for the backend.
  ASSERT_TRUE(f.e->db().devices().RequestCandidate(IDOf(7), kPeer, asked));
  auto c = f.List().at(0);
  EXPECT_TRUE(c.requested);
  EXPECT_EQ(c.requested_until_ms, asked + 86'400'000);
  // Ignoring closes the request.
  ASSERT_TRUE(f.e->IgnoreCandidate(Bg(), IDOf(7), true));
  EXPECT_FALSE(f.List().at(0).requested);
  ASSERT_TRUE(f.e->db().devices().RequestCandidate(IDOf(7), kPeer, asked));
  // One millisecond past the 86,400,000 ms for which the request stays open.
  f.clock.Advance(std::chrono::hours(24) + std::chrono::milliseconds(1));
  EXPECT_FALSE(f.List().at(0).requested);

  // The component itself (the engine's front door first wants a peer
  // backend): no pairing view exists for the backend yet.
  auto pair = f.dev->PairCandidate(Bg(), "cand-1", IDOf(7), kPeer);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().code(), kUnsupported);
  EXPECT_EQ(pair.error().message(), "that sync backend cannot pair devices");
  // Eight days after the sighting the candidate is gone.
  f.clock.Advance(std::chrono::hours(24 * 7));
  // The same call failed for the backend while the candidate existed. It now reports the
  // candidate, so that lookup comes first.
  auto expired = f.dev->PairCandidate(Bg(), "cand-2", IDOf(7), kPeer);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code(), kNotFound);
  EXPECT_EQ(expired.error().message(), "no such candidate (it may have expired)");
  EXPECT_TRUE(f.List().empty());
}

// A host without an engine around it: the engine's own sweep would dial
// too while the test moves the clock.
class BareHost final : public DeviceHost {
 public:
  // Keeps references only: the store and the clock must outlive the host.
  BareHost(store::Store& db, runtime::Clock& clock) : db_(db), clock_(clock) {}
  store::Store& DB() override { return db_; }
  runtime::Clock& Clock() override { return clock_; }
  std::string InstanceID() override { return "0123456789abcdef"; }
  Engine* Owner() override { return nullptr; }
  ChannelSyncState SyncStateFor(std::string_view) override { return {}; }
  Status UnderPluginStartLock(const std::function<Status()>& fn) override { return fn(); }
  std::vector<uint8_t> OwnPublicKey() override { return Key(200); }
  std::string OwnDeviceID() override { return IDOf(200); }
  void DevicesChanged(const std::vector<ObjectRef>& objects) override {
    for (const auto& o : objects)
      if (o.type == "candidate") ++candidate_events;
  }
  int64_t AuditGeneration() override { return 0; }
  void AuditSystem(int64_t, std::string_view, audit::StepMeta) override {}
  void Product(const ProductEvent&) override {}
  bool IntroductionsEnabled() override { return true; }
  PeerLinkSnapshots LinkSnapshots() override { return {}; }
  bool Connected(std::string_view, std::string_view) override { return false; }
  void SyncPeerStates() override { ++pushes; }
  void StopPeerLAN(std::string_view, std::string_view, bool) override {}
  bool RelayRouteReady(std::string_view) override { return false; }
  void RevokeRelayPeer(std::string_view, bool) override {}
  void ForgetAutoApplied(std::string_view) override {}
  // An empty result tells the sweep not to dial. Each granted start raises work and needs one
  // EndWork, which the test checks by expecting 0 at the end.
  std::optional<runtime::Context> BeginWork() override {
    if (!running) return std::nullopt;
    ++work;
    return runtime::Context::Background();
  }
  void EndWork() override { --work; }

  // Atomic, so a dial may touch these from another thread.
  std::atomic<bool> running{false};
  std::atomic<int> work{0}, pushes{0}, candidate_events{0};

 private:
  store::Store& db_;
  runtime::Clock& clock_;
};

TEST(Candidates, RetriesBackOffFrom60To900SecondsAndStopOnSuccess) {
  TestDir tmp;
  runtime::FakeClock clock;
  auto db = store::Store::Open(tmp / "kivo.db", clock);
  ASSERT_TRUE(db) << db.error().Text();
  BareHost host(**db, clock);
  Devices dev;
  // The host must be bound before the calls below. It is declared before dev, so it also outlives
  // it.
  dev.BindHost(host);
  // The introducer is trusted; the request is for its candidate.
  auto intro = dev.RecordPeer(kPeer, Key(1), "phone", "", {}, PairMethod::none);
  ASSERT_TRUE(intro);
  ASSERT_TRUE(dev.Introduce(intro->device.id, kPeer, {{IDOf(7), "laptop", Addr("addr-7")}}));
  ASSERT_TRUE((*db)->devices().RequestCandidate(IDOf(7), kPeer, clock.NowMs()));

  std::vector<int64_t> dialled_at;
  bool succeed = false;
  std::string seen_address, seen_peer;
  const int64_t t0 = clock.NowMs();
  dev.SetDialer([&](const runtime::Context& ctx, std::string_view inst, std::string_view addr,
                    std::string_view peer) -> Status {
    EXPECT_EQ(inst, kPeer);
    EXPECT_TRUE(ctx.Deadline().has_value()) << "each dial has its time limit";
    seen_address = std::string(addr);
    seen_peer = std::string(peer);
    dialled_at.push_back((clock.NowMs() - t0) / 1000);
    if (succeed) return Ok();
    return Fail(NewErr(kUnavailable, "unreachable"));
  });
  // Waits for the dials to end before returning; otherwise the clock could move, or the results be
  // read, while one is still under way.
  auto sweep = [&] {
    dev.RetryCandidates(Bg());
    dev.WaitRetries();
  };

  // Not running (or suspended): no dial, and no pause grows.
  sweep();
  EXPECT_TRUE(dialled_at.empty());
  // The clock has not moved since the refused sweep, so the first dial is still due at 0 s.
  host.running = true;

  // Sweeps every 30 s: dials at 0, then after 60, 120, 240, 480, 900, 900 s.
  for (int tick = 0; tick <= 110; ++tick) {
    sweep();
    clock.Advance(std::chrono::seconds(30));
  }
  EXPECT_EQ(dialled_at, (std::vector<int64_t>{0, 60, 180, 420, 900, 1800, 2700}));
  EXPECT_EQ(seen_address, "addr-7");
  EXPECT_EQ(seen_peer, IDOf(7));
  EXPECT_EQ(host.work.load(), 0) << "every dial's work ended";

  // A success ends the request and its back-off: no dial after it.
  succeed = true;
  // Moves the clock from 3330 to 4230 s, past the dial due at 3600 s.
  clock.Advance(std::chrono::seconds(900));
  const int pushes = host.pushes.load();
  sweep();
  const size_t after_success = dialled_at.size();
  EXPECT_GT(host.pushes.load(), pushes);
  auto list = dev.ListCandidates();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE(list->at(0).requested);
  // As long as the longest pause, so a request that had survived would be due again.
  clock.Advance(std::chrono::seconds(900));
  sweep();
  EXPECT_EQ(dialled_at.size(), after_success);

  // A device that entered the roster has its request dropped undialled.
  ASSERT_TRUE((*db)->devices().RequestCandidate(IDOf(7), kPeer, clock.NowMs()));
  ASSERT_TRUE(dev.RecordPeer(kPeer, Key(7), "", "", {}, PairMethod::none));
  sweep();
  EXPECT_EQ(dialled_at.size(), after_success);
  // Read from the store to show that the request is gone, not merely skipped. The clock has not
  // moved since it was made, so expiry cannot be the cause.
  auto reqs = (*db)->devices().CandidateRequests(clock.NowMs(), kCandidateRequestTTLMs);
  ASSERT_TRUE(reqs);
  EXPECT_TRUE(reqs->empty());
}

}  // namespace
}  // namespace kivo::engine::devices
