// The road's side of the transports: the route a target's send takes,
// hedged and relay receives, and the LAN Direct hand-off of an explicit
// send that cannot cross networks.
#include "engine/road/road_testutil_test.h"

namespace kivo::engine::road::testing {
namespace {

// Registers one device target, names its route, then reports it sent.
class RouteBackend final : public SyncBackend {
 public:
  explicit RouteBackend(std::string route) : route_(std::move(route)) {}
  std::string ID() const override { return "b.route"; }
  std::string Kind() const override { return "test"; }
  Result<bool> Submit(const runtime::Context&, std::shared_ptr<BackendHost> host, BackendView) override {
    TargetKey k{"b.route", "device", "peer1", false};
    if (auto s = host->Register({k}); !s) return Fail(s.error());
    host->ReportRoute(k, route_);
    host->Report(k, kTargetSent, std::nullopt);
    return true;
  }

 private:
  std::string route_;
};

// A peer transport with a LAN coordinator on "b.peer": it registers one
// device target per device, names the route "lan_direct" and sends.
class LanPeers final : public PeerPort {
 public:
  bool HasLANCoordinator(std::string_view id) override { return id == "b.peer"; }
  Status SubmitLAN(const runtime::Context&, std::string_view backend, const std::shared_ptr<BackendHost>& host,
                   const ContentPtr& c, const std::vector<std::string>& devices) override {
    ++submits;
    last_total = c->total;
    for (const auto& d : devices) {
      TargetKey k{std::string(backend), "device", d, false};
      if (auto s = host->Register({k}); !s) return s;
      host->ReportRoute(k, "lan_direct");
      host->Report(k, kTargetSent, std::nullopt);
    }
    return Ok();
  }
  std::atomic<int> submits{0};
  std::atomic<int64_t> last_total{0};
};

Result<SubmissionResult> Commit(Rig& rig, const std::string& id, const std::string& lease,
                                std::optional<std::vector<std::string>> devices = std::nullopt) {
  CommitRequest req;
  req.request_id = id;
  req.lease_id = lease;
  req.device_ids = std::move(devices);
  return rig.e->CommitContent(Bg(), req);
}

TEST(Transport, TargetsCarryTheRouteTheirBackendReported) {
  Rig rig({std::make_shared<RouteBackend>("p2p")});
  auto r = Commit(rig, "r1", rig.content->Text(rig.inst(), "hello"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto op = rig.e->GetOperation(Bg(), r->operation_id);
  ASSERT_TRUE(op.has_value()) << op.error().Text();
  ASSERT_EQ(op->targets->size(), 1u);
  EXPECT_EQ(op->targets->at(0).transport_route, "p2p");
  EXPECT_EQ(op->targets->at(0).state, kTargetSent);
  // The history item's target row keeps it too.
  base::MutexLock l(rig.history->mu);
  ASSERT_EQ(rig.history->last_targets["h1"].size(), 1u);
  EXPECT_EQ(rig.history->last_targets["h1"][0].transport_route, "p2p");
}

ContentObj FileContent(Rig& rig) {
  ContentObj o;
  PartRec f;
  f.desc = PartDescriptor{std::string(kKindFile), "", "big.bin", 5};
  f.path = rig.dir.path() + "/big.bin";
  o.parts.push_back(f);
  o.total = 5;
  return o;
}

TEST(Transport, ExplicitFilesToChosenDevicesGoOverLanDirect) {
  struct Case {
    const char* name;
    bool coordinator;
    std::string disp, code, route;
  };
  const std::vector<Case> cases = {
      {"with a LAN coordinator", true, "queued", "", "lan_direct"},
      // No backend of the peer transport offers LAN Direct.
      {"without one", false, "failed", "unsupported", ""},
  };
  for (const auto& c : cases) {
    auto peer = std::make_shared<TestBackend>("b.peer");
    peer->kind = "peer_sessions";
    auto lan = std::make_shared<LanPeers>();
    Rig rig({peer}, nullptr, ResourcePolicy{}, [&](RoadDeps& d) {
      if (c.coordinator) d.peers = lan;
    });
    auto st = rig.e->GetState(Bg());
    UpdateSettingsRequest up;
    up.expected_revision = st->settings.revision;
    up.value = st->settings.value;
    up.value.sync.files = true;
    up.value.sync.lan_direct.enabled = true;
    up.value.sync.cross_network_file_max_bytes = 4;
    ASSERT_TRUE(rig.e->UpdateSettings(Bg(), up).has_value());
    // The file is over the cross-network limit, so the send to peer1 cannot
    // go over the peer sessions.
    auto r = Commit(rig, "r1", rig.content->Import(rig.inst(), FileContent(rig)), std::vector<std::string>{"peer1"});
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->sync_disposition, c.disp) << c.name;
    EXPECT_EQ(peer->submits.load(), 0) << c.name;
    if (c.coordinator) {
      EXPECT_EQ(lan->submits.load(), 1) << c.name;
      EXPECT_EQ(lan->last_total.load(), 5) << c.name;
      auto op = rig.e->GetOperation(Bg(), r->operation_id);
      ASSERT_TRUE(op.has_value()) << c.name;
      ASSERT_EQ(op->targets->size(), 1u) << c.name;
      EXPECT_EQ(op->targets->at(0).transport_route, c.route) << c.name;
    } else {
      ASSERT_TRUE(r->sync_error.has_value()) << c.name;
      EXPECT_EQ(r->sync_error->code(), c.code) << c.name;
      EXPECT_EQ(r->sync_error->message(), "no LAN Direct backend is available") << c.name;
      EXPECT_TRUE(r->operation_id.empty()) << c.name;
    }
  }
}

ReceiveRequest Text(const std::string& transfer) {
  ReceiveRequest r;
  r.backend = "b.one";
  r.source = r.origin = "peer1";
  r.transfer = transfer;
  r.view = "v";
  r.total = 2;
  r.parts = {ReceivePart{false, 2, "text/plain"}};
  return r;
}

clip::Snapshot Hi() {
  clip::Snapshot s;
  clip::Part p;
  p.format = "text/plain";
  p.data = {'h', 'i'};
  s.parts.push_back(p);
  return s;
}

TEST(Transport, HedgedReceiveIsRefusedWithoutThePeerTransport) {
  Rig rig;
  auto req = Text("t1");
  req.hedge_view = "h1";
  req.route = 1;
  EXPECT_EQ(rig.road->AdmitReceive(*rig.e, req).result, ReceiveResult::kRefused);
  EXPECT_EQ(rig.Diags("receive").back().result, "rejected");
  base::MutexLock l(rig.store->mu);
  EXPECT_EQ(rig.store->reserve_calls, 0);
}

// A peer transport whose hedged receives always grant the claim: both
// routes of one transfer share its claim lock and discarded flag.
class HedgePeers final : public PeerPort {
 public:
  HedgeClaim ClaimHedge(std::string_view, std::string_view, std::string_view, uint32_t) override {
    HedgeClaim c;
    c.result = ReceiveResult::kAdmitted;
    c.release = [] {};
    c.discarded = discarded;
    c.mark_committed = [this] { *committed = true; };
    c.committed = committed;
    c.claim = claim;
    c.ctx = ctx;
    return c;
  }
  void DiscardHedgeClaim(std::string_view source, std::string_view transfer, std::string_view backend) override {
    base::MutexLock l(mu);
    discards.push_back(std::string(source) + "/" + std::string(transfer) + "/" + std::string(backend));
  }
  std::shared_ptr<base::Mutex> claim = std::make_shared<base::Mutex>();
  std::shared_ptr<std::atomic<bool>> discarded = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> committed = std::make_shared<std::atomic<bool>>(false);
  std::pair<runtime::Context, runtime::CancelFunc> made = runtime::Context::WithCancel(Bg());
  runtime::Context ctx = made.first;
  base::Mutex mu;
  std::vector<std::string> discards GUARDED_BY(mu);
};

ReceiveRequest Hedged(uint32_t route) {
  auto req = Text("t1");
  req.hedge_view = "h1";
  req.route = route;
  return req;
}

size_t HistoryItems(Rig& rig) {
  base::MutexLock l(rig.history->mu);
  return rig.history->dedups.size();
}

// The first route of a hedged clip to deliver commits it; the second finds
// its row and answers what it left (while the sender may still send here),
// dropping its own copy.
TEST(Transport, HedgedReceiveDeliversOnceAcrossItsRoutes) {
  for (bool bound : {true, false}) {
    auto peers = std::make_shared<HedgePeers>();
    Rig rig({}, nullptr, {}, [&](RoadDeps& d) { d.peers = peers; });
    {
      base::MutexLock l(rig.devices->mu);
      rig.devices->directions = DevicePort::Directions{};
    }
    auto first = rig.road->AdmitReceive(*rig.e, Hedged(1));
    auto second = rig.road->AdmitReceive(*rig.e, Hedged(2));
    ASSERT_EQ(first.result, ReceiveResult::kAdmitted);
    ASSERT_EQ(second.result, ReceiveResult::kAdmitted);
    EXPECT_EQ(first.admission->Done(Hi(), "", true), ReceiveResult::kCommitted);
    EXPECT_TRUE(peers->committed->load());
    ASSERT_EQ(HistoryItems(rig), 1u);
    {
      // The history database writes the "hedge:" row with the item.
      base::MutexLock l(rig.store->mu);
      const DedupKey row{"peer1", "t1", "hedge:h1"};
      rig.store->rows.insert(row);
      rig.store->committed.insert(row);
    }
    if (!bound) {
      base::MutexLock l(rig.devices->mu);
      rig.devices->directions.reset();
    }
    EXPECT_EQ(second.admission->Done(Hi(), "", true),
              bound ? ReceiveResult::kAlreadyCommitted : ReceiveResult::kRefused);
    EXPECT_EQ(HistoryItems(rig), 1u);
    EXPECT_EQ(rig.e->GetState(Bg())->received.size(), 1u);
  }
}

// A route that finishes after its hedge was discarded, or cannot tell
// whether the other route delivered, delivers nothing and keeps nothing.
TEST(Transport, HedgedReceiveFinishesWithoutDeliveringWhenItCannotWin) {
  struct Case {
    const char* name;
    std::function<void(Rig&, HedgePeers&)> set;
    ReceiveResult want;
  };
  const std::vector<Case> cases = {
      {"discarded", [](Rig&, HedgePeers& p) { *p.discarded = true; }, ReceiveResult::kDiscarded},
      {"discard row",
       [](Rig& rig, HedgePeers&) {
         base::MutexLock l(rig.store->mu);
         rig.store->rows.insert(DedupKey{"peer1", "t1", "hedge-discard:h1"});
       },
       ReceiveResult::kDiscarded},
      {"lookup fails",
       [](Rig& rig, HedgePeers&) {
         base::MutexLock l(rig.store->mu);
         rig.store->lookup_fails = true;
       },
       ReceiveResult::kRefused},
  };
  for (const auto& c : cases) {
    auto peers = std::make_shared<HedgePeers>();
    Rig rig({}, nullptr, {}, [&](RoadDeps& d) { d.peers = peers; });
    auto a = rig.road->AdmitReceive(*rig.e, Hedged(1));
    ASSERT_EQ(a.result, ReceiveResult::kAdmitted) << c.name;
    c.set(rig, *peers);
    EXPECT_EQ(a.admission->Done(Hi(), "", true), c.want) << c.name;
    EXPECT_EQ(HistoryItems(rig), 0u) << c.name;
    EXPECT_TRUE(rig.e->GetState(Bg())->received.empty()) << c.name;
    EXPECT_FALSE(peers->committed->load()) << c.name;
    base::MutexLock l(rig.store->mu);
    EXPECT_EQ(rig.store->stored, 0) << c.name;  // the reservation was given back
  }
}

// The peer transport's hold on a hedged receive: the routes' shared
// context, giving up one route (refused once the hedge is committed) and
// the hedge as a whole. An ordinary receive has none of it.
TEST(Transport, HedgedAdmissionSharesItsContextAndCanBeGivenUp) {
  auto peers = std::make_shared<HedgePeers>();
  Rig rig({}, nullptr, {}, [&](RoadDeps& d) { d.peers = peers; });
  auto a = rig.road->AdmitReceive(*rig.e, Hedged(1));
  ASSERT_EQ(a.result, ReceiveResult::kAdmitted);
  ASSERT_TRUE(a.admission->SharedContext().has_value());
  EXPECT_FALSE(a.admission->SharedContext()->Done());
  peers->made.second();
  EXPECT_TRUE(a.admission->SharedContext()->Done());
  EXPECT_TRUE(a.admission->MarkDiscard());
  EXPECT_EQ(a.admission->Done(Hi(), "", true), ReceiveResult::kDiscarded);
  a.admission->Discard();
  {
    base::MutexLock l(peers->mu);
    EXPECT_EQ(peers->discards, std::vector<std::string>{"peer1/t1/b.one"});
  }
  // Once the hedge is committed, a route can no longer be given up.
  *peers->discarded = false;
  *peers->committed = true;
  auto b = rig.road->AdmitReceive(*rig.e, Hedged(2));
  ASSERT_EQ(b.result, ReceiveResult::kAdmitted);
  EXPECT_FALSE(b.admission->MarkDiscard());
  EXPECT_FALSE(peers->discarded->load());
  ASSERT_TRUE(b.admission->Fail(NewErr(kUnavailable, "gone")) == ReceiveResult::kRefused);
  // An ordinary receive.
  auto c = rig.road->AdmitReceive(*rig.e, Text("t2"));
  ASSERT_EQ(c.result, ReceiveResult::kAdmitted);
  EXPECT_FALSE(c.admission->SharedContext().has_value());
  EXPECT_FALSE(c.admission->MarkDiscard());
  c.admission->Discard();
  {
    base::MutexLock l(peers->mu);
    EXPECT_EQ(peers->discards.size(), 1u);
  }
  EXPECT_EQ(c.admission->Done(Hi(), "", true), ReceiveResult::kCommitted);
}

TEST(Transport, RelayReceiveHonoursItsCommitRecord) {
  for (bool discard : {false, true}) {
    Rig rig;
    auto req = Text("t1");
    req.relay = std::make_shared<RelayCommit>();
    auto a = rig.road->AdmitReceive(*rig.e, req);
    ASSERT_EQ(a.result, ReceiveResult::kAdmitted);
    // The relay copy was discarded while it was being delivered.
    if (discard) req.relay->discarded = true;
    EXPECT_EQ(a.admission->Done(Hi(), "", true), discard ? ReceiveResult::kRefused : ReceiveResult::kCommitted);
    EXPECT_EQ(req.relay->committed.load(), !discard);
    EXPECT_EQ(rig.e->GetState(Bg())->received.size(), discard ? 0u : 1u);
  }
}

}  // namespace
}  // namespace kivo::engine::road::testing
