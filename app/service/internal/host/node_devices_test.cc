// The node's device, pairing, channel and binding operations over an
// engine whose roster and operation table are test doubles.
#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "app/service/internal/host/builtins_testutil_test.h"
#include "app/service/internal/host/node.h"
#include "app/service/internal/server/encode.h"
#include "internal/localapi/json_codec.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/errors.h"
#include "internal/rendezvous/rendezvous.h"

namespace kivo::host {
namespace {

using fsutil::testing::TestDir;
const runtime::Context kBg = runtime::Context::Background();

// The operation table: a pairing operation stays "connecting" for
// `polls_before_end` reads, then ends as `final`.
class PairingRoad final : public engine::RoadSlot {
 public:
  // The count rises with each listing and is compared before it rises. With 2 polls, the first and
  // second listings show "connecting" and the third shows the end. Each listing counts for every
  // operation in the table, whoever asked for it.
  std::vector<engine::Operation> OperationsLocked(int64_t, runtime::Duration) override {
    base::MutexLock l(mu);
    std::vector<engine::Operation> out;
    for (auto& [id, op] : ops) {
      if (reads[id]++ >= polls_before_end) out.push_back(final_of[id]);
      else out.push_back(op);
    }
    return out;
  }
  std::vector<engine::ReceivedContent> ReceivedLocked(int64_t) override { return {}; }
  std::optional<engine::ActiveApply> ActiveApplyLocked() override { return std::nullopt; }
  bool KillApplyTicketLocked(bool) override { return false; }
  void ReportKilledApply(const runtime::Context&) override {}
  void ResetObservationLocked() override {}
  void DropReceivedLocked() override {}
  void StopTimersLocked() override {}

  // The caller describes only how the operation ends; id and kind are overwritten here so both
  // forms agree. The read count is not reset, so an id must be new for the waiting phase to have
  // its full length.
  void Add(const std::string& id, engine::Operation final) {
    base::MutexLock l(mu);
    ops[id] = engine::Operation{.id = id, .kind = "pairing", .phase = "connecting"};
    final.id = id;
    final.kind = "pairing";
    final_of[id] = std::move(final);
  }
  base::Mutex mu;
  // The three maps share the operation id as key: the waiting form, the ended form, and how often
  // it was listed.
  std::map<std::string, engine::Operation> ops GUARDED_BY(mu);
  std::map<std::string, engine::Operation> final_of GUARDED_BY(mu);
  std::map<std::string, int> reads GUARDED_BY(mu);
  int polls_before_end = 2;
};

// Constant answers: a peer process backend exists, but no probe succeeds, so the tests need no
// live peer.
class Peers final : public engine::PeerSlot {
 public:
  bool HasPeerProcessBackend() const override { return true; }
  bool SupportsRuntimeGenerations() const override { return false; }
  void PushState() override {}
  bool Probe(const runtime::Context&, std::string_view) override { return false; }
  void StopLANTransfersLocked(std::string_view) override {}
};

// A roster with a few devices, candidates and channels, recording calls.
class Roster final : public engine::DeviceSlot {
 public:
  // The road is kept by reference and must outlive any pairing started here. The fixture hands
  // both to the same node.
  explicit Roster(PairingRoad& road, std::string p) : prefix(std::move(p)), road_(road) {}
  Result<std::vector<engine::Device>> ListLocked() override {
    base::MutexLock l(devices_mu);
    return devices;
  }
  // Returns a copy made under the lock, so a caller may change the result without touching the
  // roster.
  Result<engine::Device> Get(std::string_view id) override {
    base::MutexLock l(devices_mu);
    for (const auto& d : devices)
      if (d.id == id) return d;
    return Fail(engine::NewErr(engine::kNotFound, "no such device"));
  }
  // The roster the node reads next: its own threads read it while a test
  // changes it.
  void SetDevices(std::vector<engine::Device> d) {
    base::MutexLock l(devices_mu);
    devices = std::move(d);
  }
  void AnnounceChanged(const std::vector<std::string>&) override {}
  PairingCode PairingCodeLocked(int64_t) override { return {}; }
  void StopPairingTimerLocked() override {}

  Result<std::string> JoinByTicket(const runtime::Context&, std::string_view backend, std::string_view request_id,
                                   std::string_view) override {
    return start("ticket", backend, request_id);
  }
  Result<std::string> JoinByCode(const runtime::Context&, std::string_view backend, std::string_view request_id,
                                 std::string_view) override {
    return start("code", backend, request_id);
  }
  // The request id comes before the backend here, the reverse of the two joins; `start` takes them
  // in one order for all three.
  Result<std::string> PairCandidate(const runtime::Context&, std::string_view request_id, std::string_view,
                                    std::string_view backend) override {
    return start("candidate", backend, request_id);
  }
  Result<engine::PairingCodeInfo> GetPairingCode(int64_t) override { return code; }
  Result<engine::PairingCodeInfo> CreatePairingCode(const runtime::Context&, std::string_view backend) override {
    calls.push_back("code:" + std::string(backend));
    return engine::PairingCodeInfo{"654321", 99, true};
  }
  Result<engine::PairingTicket> ExportPairingTicket(const runtime::Context&, std::string_view backend) override {
    calls.push_back("ticket:" + std::string(backend));
    return engine::PairingTicket{"T", 5};
  }
  // The request is stored before the lookup, so even a refused approval can be inspected.
  // "trusted" is set on the copy from Get; the device in the roster keeps its old trust.
  Result<engine::Device> ApproveDevice(const engine::ApproveDeviceRequest& req) override {
    approved = req;
    auto d = Get(req.id);
    if (!d) return d;
    d->trust = "trusted";
    return d;
  }
  // Writes down the id and revision, such as "unpair:d1@7", and leaves the device in the roster,
  // so a test can unpair the same one again.
  Status UnpairDevice(std::string_view id, int64_t rev) override {
    calls.push_back("unpair:" + std::string(id) + "@" + std::to_string(rev));
    return Ok();
  }
  Result<std::vector<engine::Candidate>> ListCandidates() override { return candidates; }
  // The context bytes are logged as text between the backend and the name. The new channel has a
  // reported name but no name of its own, and the stored `channel` is not touched.
  Result<engine::Channel> AddChannel(std::string_view backend, const std::vector<uint8_t>& context,
                                     std::string_view name) override {
    calls.push_back("add:" + std::string(backend) + "|" + std::string(context.begin(), context.end()) + "|" +
                    std::string(name));
    return engine::Channel{.id = "c9", .backend_id = std::string(backend), .reported_name = std::string(name),
                           .revision = 1};
  }
  // Records the code and then refuses, so a test can check both what arrived and how the refusal
  // travels back.
  Result<engine::Channel> PairChannel(const runtime::Context&, std::string_view, std::string_view code) override {
    calls.push_back("pairchannel:" + std::string(code));
    return Fail(engine::NewErr(engine::kInvalidState, "the backend has no pairing to resume"));
  }
  Result<engine::Channel> GetChannel(std::string_view id) override {
    if (id != channel.id) return Fail(engine::NewErr(engine::kNotFound, "no such channel"));
    return channel;
  }
  Result<std::vector<engine::Channel>> ListChannels() override { return std::vector<engine::Channel>{channel}; }
  Result<engine::Channel> RenameChannel(std::string_view id, int64_t rev, std::string_view name) override {
    return change(id, rev, [&](engine::Channel& c) { c.name = std::string(name); });
  }
  // The failure switch is tested before `change`, so a refused call leaves the channel and its
  // revision as they were.
  Result<engine::Channel> SetChannelEnabled(std::string_view id, int64_t rev, bool on) override {
    if (fail_enable) return Fail(engine::NewErr(engine::kUnavailable, "the backend refused"));
    return change(id, rev, [&](engine::Channel& c) { c.enabled = on; });
  }
  Result<engine::Channel> SetChannelAutoApply(std::string_view id, int64_t rev, bool on) override {
    return change(id, rev, [&](engine::Channel& c) { c.auto_apply = on; });
  }
  // Logs the files policy only when a policy was sent, as in "binding:b1|disabled". The reply's
  // revision is one above the expected one, so 3 gives 4.
  Result<engine::DeviceBinding> UpdateBinding(const engine::UpdateBindingRequest& req) override {
    calls.push_back("binding:" + req.id + (req.policy ? "|" + req.policy->files : ""));
    return engine::DeviceBinding{.id = req.id, .sync = req.enabled.value_or(false), .revision = req.expected_revision + 1};
  }

  // Guards `devices` alone. The other recorded fields have no lock, so a test should touch them
  // between its own calls to the node.
  base::Mutex devices_mu;
  std::vector<engine::Device> devices GUARDED_BY(devices_mu);
  std::vector<engine::Candidate> candidates;
  // Starts disabled at revision 4 with only a reported name, so its shown name is "Team" until a
  // rename sets `name`.
  engine::Channel channel{.id = "c1", .backend_id = "ext", .reported_name = "Team", .enabled = false, .revision = 4};
  engine::PairingCodeInfo code;
  std::optional<engine::ApproveDeviceRequest> approved;
  std::vector<std::string> calls;
  std::vector<std::string> request_ids;
  bool fail_enable = false;
  // Copied into the operation table when a pairing starts, so set it before the call; a later
  // change affects only the pairings that follow.
  engine::Operation outcome;  // how the next pairing ends
  std::string prefix;         // the engine's instance id

 private:
  // All three ways of pairing end here. The number of requests so far makes the id, so the first
  // is the prefix plus "-op1" and no id repeats. The operation is added before the id is returned,
  // so the node finds it at its first look.
  Result<std::string> start(const std::string& kind, std::string_view backend, std::string_view request_id) {
    calls.push_back(kind + ":" + std::string(backend));
    request_ids.push_back(std::string(request_id));
    const std::string id = prefix + "-op" + std::to_string(request_ids.size());
    road_.Add(id, outcome);
    return id;
  }
  // Id and revision are both checked before anything changes, so a refused edit leaves no trace. A
  // good edit at revision 4 applies `fn`, moves to 5, logs "rev:5" and returns a copy, whose
  // revision the next edit must name.
  Result<engine::Channel> change(std::string_view id, int64_t rev, const std::function<void(engine::Channel&)>& fn) {
    if (id != channel.id) return Fail(engine::NewErr(engine::kNotFound, "no such channel"));
    if (rev != channel.revision) return Fail(engine::NewErr(engine::kConflict, "store: channel revision mismatch"));
    fn(channel);
    channel.revision++;
    calls.push_back("rev:" + std::to_string(channel.revision));
    return channel;
  }
  PairingRoad& road_;
};

struct DevicesFixture {
  DevicesFixture() {
    auto m = localconfig::Manager::Open(dir / "config.toml");
    if (!m) std::abort();
    cfg = std::move(*m);
    Options o;
    o.dir = dir.path();
    o.settings = cfg.get();
    o.custom_net = true;
    servicelifecycle::Instance in{.id = std::string(32, 'a'), .pid = 1, .directory = dir.path(), .mode = "standalone"};
    o.service_info = [in] { return in; };
    auto road_owned = std::make_unique<PairingRoad>();
    // Plain pointers to the road and the roster are taken before both move into the options. They
    // stay usable only as long as the node does.
    road = road_owned.get();
    // The roster names operations with the engine's instance prefix, which
    // is known only after Open: it reads it through `instance`.
    auto roster_owned = std::make_unique<Roster>(*road, "");
    roster = roster_owned.get();
    o.engine_seams.slots.road = std::move(road_owned);
    o.engine_seams.slots.devices = std::move(roster_owned);
    o.engine_seams.slots.peers = std::make_unique<Peers>();
    o.neighbours.builtins = testing::BuiltinsWithoutPeerPlugin();
    auto n = Node::Open(kBg, std::move(o));
    if (!n) {
      ADD_FAILURE() << n.error().Text();
      return;
    }
    node = std::move(*n);
    // Set after Open, which creates the engine, and before Start, so that every operation id
    // carries the right prefix.
    roster->prefix = node->Engine().instance_id();
    EXPECT_TRUE(node->Start(kBg));
  }
  ~DevicesFixture() {
    // Close runs while the directory and settings still exist; a node that failed to open is
    // skipped.
    if (node) (void)node->Close(kBg);
  }
  // The order matters: destruction runs from the bottom up, so the node goes before the settings
  // it points to and the directory it uses.
  TestDir dir;
  std::unique_ptr<localconfig::Manager> cfg;
  PairingRoad* road = nullptr;
  Roster* roster = nullptr;
  std::unique_ptr<Node> node;
};

// Builds a device with fixed values that the tests rely on: revision 7, and an update time of
// 12'345 ms, which shows as 12 seconds.
engine::Device Dev(std::string id, std::string name, std::string reported, std::string trust,
                   std::vector<engine::DeviceBinding> bindings) {
  engine::Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.reported_name = std::move(reported);
  d.trust = std::move(trust);
  // Reads `d.id`, not `id`, because the parameter has already been moved from. For "d1" this gives
  // "fp-d1".
  d.fingerprint = "fp-" + d.id;
  d.revision = 7;
  d.updated_ms = 12'345;
  d.bindings = std::move(bindings);
  return d;
}

// The engine code a port failure carries, and its text (the refusal's
// message).
std::string CodeOf(const Error& e) { return api::ReasonOf(e); }

// A well-formed ticket text (the engine refuses any other before the roster).
std::string TicketText() {
  rendezvous::Ticket t{"peer_sessions", "builtin.nettrell", std::vector<uint8_t>(32, 3), {'a', 'd', 'd', 'r'},
                       std::vector<uint8_t>(16, 5)};
  return t.Text();
}

TEST(NodeDevices, PairingWaitsForTheOperationAndBuildsTheResult) {
  DevicesFixture f;
  ASSERT_TRUE(f.node);
  f.roster->SetDevices({Dev("d1", "", "Laptop", "trusted", {})});
  // Must be in place before Pair, because the roster copies it when the operation starts. The peer
  // id has to match a listed device for the result to get its name.
  f.roster->outcome = {.phase = "succeeded",
                       .pairing = engine::PairingResult{.peer_id = "d1",
                                                        .fingerprint = "FP",
                                                        .awaiting_remote_approval = true}};
  // One call covers the whole path: the roster starts an operation, the node reads the table past
  // the "connecting" listings, and the ended operation is joined with the device record.
  auto r = f.node->Pair(kBg, TicketText());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->peer.id, "d1");
  // The device has no name of its own, so its reported name is shown.
  EXPECT_EQ(r->peer.name, "Laptop");
  EXPECT_TRUE(r->awaiting);
  // The operation succeeded, but while the other side has yet to approve, the peer does not count
  // as connected.
  EXPECT_FALSE(r->peer.connected);
  EXPECT_EQ(r->fingerprint, "FP");
  ASSERT_EQ(f.roster->request_ids.size(), 1u);
  EXPECT_TRUE(f.roster->request_ids[0].starts_with("pair-"));
  // The five characters of "pair-" are followed by sixteen more.
  EXPECT_EQ(f.roster->request_ids[0].size(), 5u + 16u);
  EXPECT_EQ(f.roster->calls.back(), "ticket:");  // no backend stays no backend

  // With approval no longer outstanding, the same outcome must now read as connected.
  f.roster->outcome.pairing->awaiting_remote_approval = false;
  // The space inside the code does not stop the join. The roster logs the kind and backend but not
  // the code, so only those are checked.
  auto j = f.node->JoinVia(kBg, "123 456", "ext.b");
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_TRUE(j->peer.connected);
  EXPECT_TRUE(f.roster->request_ids.back().starts_with("join-"));
  EXPECT_EQ(f.roster->calls.back(), "code:ext.b");
  // The outcome from the join is still set, so this pairing also ends with peer d1.
  auto c = f.node->PairCandidate(kBg, "d1", "b");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(f.roster->request_ids.back().starts_with("cand-"));
  EXPECT_NE(f.roster->request_ids[0], f.roster->request_ids[1]);
}

TEST(NodeDevices, PairingFailuresAndGivingUp) {
  DevicesFixture f;
  ASSERT_TRUE(f.node);
  // A failed operation carries its own error, and Join has to return that code and text unchanged.
  f.roster->outcome = {.phase = "failed", .error = engine::NewErr("identity_mismatch", "the peer changed its key")};
  auto r = f.node->Join(kBg, "123456");
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "identity_mismatch");
  EXPECT_EQ(r.error().Text(), "the peer changed its key");

  // The engine's refusal of the request itself comes back as it is.
  auto bad = f.node->Join(kBg, "12345");
  ASSERT_FALSE(bad);
  // Five digits are too few. Had an operation started, it would have ended with the
  // "identity_mismatch" still set above, so the different code shows that the request itself was
  // refused.
  EXPECT_EQ(CodeOf(bad.error()), "incomplete");

  // A caller that gives up first: "timeout", and the operation goes on.
  f.road->polls_before_end = 1'000'000;
  // The deadline of 60 ms passes long before a million reads, so the wait can end only through the
  // context.
  auto [ctx, cancel] = runtime::Context::WithTimeout(kBg, std::chrono::milliseconds(60));
  auto late = f.node->Pair(ctx, TicketText());
  cancel();
  ASSERT_FALSE(late);
  EXPECT_EQ(CodeOf(late.error()), "timeout");
  EXPECT_EQ(late.error().Text(), "the operation timed out");
  // Giving up ends the caller's wait but does not remove the operation, so it is still in the
  // table.
  auto ops = f.node->Engine().ListOperations(kBg);
  ASSERT_TRUE(ops);
  // The raised limit applies to the whole table, so the join that failed earlier lists as
  // "connecting" again too. The check holds whichever operation comes first.
  EXPECT_EQ(ops->front().phase, "connecting");
  // The node's operation reads are the engine's table: the pairing is
  // listed, found by id, and left out of the active (send/receive) view.
  auto one = f.node->OperationRecord(kBg, ops->front().id);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->kind, ops->front().kind);
  auto all = f.node->Operations(kBg, false, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), ops->size());
  EXPECT_TRUE(f.node->Operations(kBg, true, "")->empty());
  EXPECT_FALSE(f.node->OperationRecord(kBg, "no-such-operation"));

  // A context that already ended while waiting reads as the same time-out,
  // even when the engine is the first to notice.
  auto [dead, kill] = runtime::Context::WithCancel(kBg);
  kill();
  // Calls the wait directly with an operation that already exists. The context was cancelled and
  // had no deadline, yet the answer must still be "timeout".
  auto gone = f.node->awaitPairing(dead, ops->front().id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(CodeOf(gone.error()), "timeout");
}

TEST(NodeDevices, BindingDetailsReachPeersAndPendingDevices) {
  DevicesFixture f;
  ASSERT_TRUE(f.node);
  // Leaves connection, error and ticket unset, to show which keys drop out of the JSON. Its
  // activity, at 5 seconds, is older than that of `lively`.
  engine::DeviceBinding quiet{.id = "b1", .revision = 1, .state = "active", .last_active_ms = 5'999};
  engine::DeviceBinding lively{.id = "b2", .revision = 2, .state = "active", .last_active_ms = 12'345,
                               .connection = "connected", .last_error = "dial failed"};
  engine::DeviceBinding by_code{.id = "b3", .revision = 3, .state = "pending", .ticket = true};
  f.roster->SetDevices({Dev("t1", "", "Desk", "trusted", {quiet, lively}), Dev("p1", "", "New", "pending", {by_code}),
                       Dev("p2", "", "Other", "pending", {})});
  // The fingerprint and revision are the ones Dev gives to t1.
  auto approved = f.node->Approve(kBg, "t1", api::Approval{.fingerprint = "fp-t1", .revision = 7});
  ASSERT_TRUE(approved) << approved.error().Text();
  EXPECT_EQ(approved->last_seen, 12);  // the newest binding activity, in seconds
  // One connected binding is enough; `quiet` has no connection at all.
  EXPECT_TRUE(approved->connected);
  ASSERT_EQ(approved->bindings.size(), 2u);
  EXPECT_EQ(approved->bindings[1]["last_active_ms"], 12'345);
  EXPECT_EQ(approved->bindings[1]["connection"], "connected");
  EXPECT_EQ(approved->bindings[1]["last_error"], "dial failed");
  EXPECT_FALSE(approved->bindings[0].contains("connection"));  // left out when empty
  EXPECT_FALSE(approved->bindings[0].contains("ticket"));

  auto p = f.node->Pending(kBg);
  ASSERT_TRUE(p) << p.error().Text();
  // t1 is trusted and both its bindings are active, so only the two pending devices remain.
  ASSERT_EQ(p->size(), 2u);
  EXPECT_TRUE((*p)[0].by_code);
  EXPECT_EQ((*p)[0].paths[0]["ticket"], true);
  // p2 has no bindings, so nothing marks it as having come by code.
  EXPECT_FALSE((*p)[1].by_code);
}

// A pending request says how its ticket was held, in the record and its
// JSON; `by_code` stays for readers that only know the mark, and a binding
// recorded before the method was kept lists without one.
TEST(NodeDevices, PendingRequestsSayWhetherTheyUsedTheCodeOrATicket) {
  // Each row pairs what the binding records with what the pending entry must say. `by_code`
  // follows the ticket mark, whatever the method, while `pair_method` is passed on by name.
  struct Case {
    const char* name;
    bool ticket;
    engine::PairMethod method;
    bool want_by_code;
    const char* want_method;
  };
  const Case cases[] = {
      {"code", true, engine::PairMethod::code, true, "code"},
      {"exported ticket", true, engine::PairMethod::ticket, true, "ticket"},
      {"mark of unknown method", true, engine::PairMethod::none, true, ""},
      {"no ticket", false, engine::PairMethod::none, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node and roster for each row, so nothing is carried over from the row before.
    DevicesFixture f;
    ASSERT_TRUE(f.node);
    engine::DeviceBinding b{.id = "b1", .revision = 1, .state = "pending", .ticket = c.ticket, .pair_method = c.method};
    f.roster->SetDevices({Dev("p1", "", "New", "pending", {b})});
    auto p = f.node->Pending(kBg);
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ((*p)[0].by_code, c.want_by_code);
    EXPECT_EQ((*p)[0].pair_method, c.want_method);
    const auto j = server::ToJson((*p)[0]);
    // The default makes a missing key and an explicit false read alike, so a writer may leave the
    // mark out.
    EXPECT_EQ(j.value("by_code", false), c.want_by_code) << j.dump();
    // Looks at the first character of the expected text: when there is no method, the key must be
    // absent and not merely empty.
    EXPECT_EQ(j.contains("pair_method"), *c.want_method != 0) << j.dump();
    EXPECT_EQ(j.value("pair_method", ""), c.want_method) << j.dump();
    EXPECT_EQ((*p)[0].paths[0].value("pair_method", ""), c.want_method);
    // The record the client reads back is the one the service wrote.
    api::PendingPeer back;
    // The comparison covers the whole record, so a field that is written but not read back, or the
    // reverse, fails here.
    ASSERT_TRUE(api::DecodeText(j.dump(), back));
    EXPECT_EQ(back, (*p)[0]);
  }
}

TEST(NodeDevices, PendingKeepsPendingDevicesAndOnlyTheirPendingBindings) {
  DevicesFixture f;
  ASSERT_TRUE(f.node);
  // One device for each case: trusted with nothing pending, which is left out; trusted with one
  // pending binding, which is listed for it; and pending without bindings, which is listed for
  // itself.
  f.roster->SetDevices({
      Dev("t1", "Mine", "Desk", "trusted", {{.id = "b1", .revision = 2, .state = "online"}}),
      Dev("t2", "", "Phone", "trusted",
          {{.id = "b2", .revision = 3, .state = "online"}, {.id = "b3", .revision = 4, .state = "pending"}}),
      Dev("p1", "", "New", "pending", {}),
  });
  auto p = f.node->Pending(kBg);
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].id, "t2");
  EXPECT_EQ((*p)[0].name, "Phone");
  ASSERT_TRUE((*p)[0].bindings);
  // `bindings` holds just what awaits approval, so b2, already online, is missing here, while
  // `paths` below still shows both.
  ASSERT_EQ((*p)[0].bindings->size(), 1u);
  EXPECT_EQ((*p)[0].bindings->front().id, "b3");
  EXPECT_EQ((*p)[0].bindings->front().revision, 4);
  EXPECT_EQ((*p)[0].paths.size(), 2u);
  // The update time of 12'345 ms is cut to whole seconds.
  EXPECT_EQ((*p)[0].time, 12);
  EXPECT_EQ((*p)[1].id, "p1");
  // The list must be present and empty, which a reader can tell apart from no list at all.
  ASSERT_TRUE((*p)[1].bindings);
  EXPECT_TRUE((*p)[1].bindings->empty());

  // p1 has no binding b9 in the roster. The double does not check that, so the test sees only
  // whether the approval is passed on as given.
  api::Approval a{.fingerprint = "fp-p1", .revision = 7, .bindings = std::vector<api::BindingApproval>{{"b9", 3}}};
  auto ok = f.node->Approve(kBg, "p1", a);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->name, "New");
  ASSERT_TRUE(f.roster->approved);
  EXPECT_EQ(f.roster->approved->expected_fingerprint, "fp-p1");
  ASSERT_EQ(f.roster->approved->bindings.size(), 1u);
  EXPECT_EQ(f.roster->approved->bindings[0].expected_revision, 3);
}

TEST(NodeDevices, UnpairUsesTheCurrentRevisionAndRejectIsUnpair) {
  DevicesFixture f;
  ASSERT_TRUE(f.node);
  f.roster->SetDevices({Dev("d1", "", "Laptop", "pending", {})});
  // The caller gives no revision, so the node has to look up the current one, which is 7 for a
  // device built by Dev.
  ASSERT_TRUE(f.node->Unpair(kBg, "d1"));
  EXPECT_EQ(f.roster->calls.back(), "unpair:d1@7");
  ASSERT_TRUE(f.node->Reject(kBg, "d1"));
  EXPECT_EQ(f.roster->calls.back(), "unpair:d1@7");
  // The given 3 is passed on although the roster holds 7: a caller that names a revision gets that
  // one, not the current one.
  ASSERT_TRUE(f.node->UnpairAt(kBg, "d1", 3));
  EXPECT_EQ(f.roster->calls.back(), "unpair:d1@3");
  auto unknown = f.node->Unpair(kBg, "zz");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(CodeOf(unknown.error()), "not_found");
  // A failed lookup gives an empty name and not an error.
  EXPECT_EQ(f.node->peerName(kBg, "zz"), "");
}

TEST(NodeDevices, CodesTicketsAndCandidates) {
  DevicesFixture f;
  ASSERT_TRUE(f.node);
  auto none = f.node->Code(kBg);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->shown);
  f.roster->code = {"111222", 1, true};  // expired
  auto expired = f.node->Code(kBg);
  // An expired code is not a failure: the call succeeds and says that there is nothing to show.
  ASSERT_TRUE(expired);
  EXPECT_FALSE(expired->shown);
  f.roster->code = {"111222", INT64_MAX, true};
  auto shown = f.node->Code(kBg);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(shown->shown);
  EXPECT_EQ(shown->code.code, "111222");

  auto made = f.node->NewCode(kBg);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->code, "654321");
  // NewCode takes no backend from the caller, yet the roster is asked for the builtin one by name.
  EXPECT_EQ(f.roster->calls.back(), "code:builtin.nettrell");
  auto t = f.node->ExportTicketVia(kBg, "");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "T");
  EXPECT_EQ(f.roster->calls.back(), "ticket:builtin.nettrell");

  f.roster->candidates = {{.device_id = "c1",
                           .backend_id = "b",
                           .name = "Tablet",
                           .introducers = {{"d1", "Laptop"}, {"d2", "Phone"}},
                           .last_seen_ms = 9'999}};
  auto c = f.node->Candidates(kBg);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 1u);
  // Introducers appear by name, not by id, in the order the roster gave them.
  EXPECT_EQ((*c)[0].introduced_by, (std::vector<std::string>{"Laptop", "Phone"}));
  // Milliseconds are cut, not rounded: 9'999 gives 9.
  EXPECT_EQ((*c)[0].last_seen, 9);
}

// A received entry names where it came from: the sending device by its
// name (its reported name when it has none), or, for an entry that came
// through a sync backend's channel, that channel's name, never the device.
TEST(NodeReceivedEvents, NameTheSendingDeviceOrTheChannel) {
  DevicesFixture f;
  ASSERT_TRUE(f.node);
  f.roster->SetDevices({Dev("d1", "Desk", "desk-reported", "trusted", {}), Dev("d2", "", "Laptop", "trusted", {})});
  // Subscribe before anything is emitted, so that the queue holds the events checked below.
  auto [q, cancel] = f.node->ServiceApi().Subscribe();
  auto entry = [](std::string id, std::string peer, std::string channel) {
    engine::ReceivedContent r;
    r.receipt_id = std::move(id);
    r.peer_id = std::move(peer);
    r.channel_id = std::move(channel);
    r.content.parts.push_back({"representation", "text/plain", "", 1});
    return r;
  };
  Node::PumpSets sets;
  // r1 and r2 cover a device with and without its own name. r3 has both a device and a channel,
  // and there the channel has to win.
  f.node->emitReceived(kBg, {entry("r1", "d1", ""), entry("r2", "d2", ""), entry("r3", "d1", "c1")}, sets);
  std::vector<std::string> from;
  // TryPop does not wait, so this relies on the events being queued by the time emitReceived
  // returns. Other kinds of event are skipped.
  while (auto ev = q->TryPop())
    if (ev->kind == "received") from.push_back(ev->peer);
  EXPECT_EQ(from, (std::vector<std::string>{"Desk", "Laptop", "Team"}));
  // The channel's own name now takes the place of the reported "Team".
  f.roster->channel.name = "Work";
  f.node->emitReceived(kBg, {entry("r4", "", "c1")}, sets);
  auto ev = q->TryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->peer, "Work");
  cancel();
}

TEST(NodeChannels, UpdateChainsRevisionsAndKeepsEarlierSteps) {
  DevicesFixture f;
  ASSERT_TRUE(f.node);
  // The revision is the current one, so the refusal can come only from the lack of anything to
  // change.
  auto nothing = f.node->UpdateChannel(kBg, "c1", 4, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(nothing);
  auto ref = api::AsRefusal(nothing.error());
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->message, "nothing to change");
  EXPECT_EQ(ref->status, 400);
  EXPECT_EQ(ref->reason, "");

  // Three edits run in a row, each naming the revision the one before returned: 4 to 5 for the
  // name, 5 to 6 for enabling, 6 to 7 for auto-apply.
  auto all = f.node->UpdateChannel(kBg, "c1", 4, std::string("Work"), true, true);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->name, "Work");
  EXPECT_EQ(all->user_name, "Work");
  EXPECT_TRUE(all->enabled);
  EXPECT_TRUE(all->auto_apply);
  EXPECT_EQ(all->revision, 7);
  EXPECT_EQ(all->kind, "external");

  // Only auto-apply: the caller's revision is used directly.
  auto only = f.node->UpdateChannel(kBg, "c1", 7, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(only) << only.error().Text();
  EXPECT_EQ(only->revision, 8);

  f.roster->fail_enable = true;
  // The rename takes revision 8 to 9, and then the second step fails. The caller gets that step's
  // error, and the first step is not undone.
  auto half = f.node->UpdateChannel(kBg, "c1", 8, std::string("Home"), false, std::nullopt);
  ASSERT_FALSE(half);
  EXPECT_EQ(CodeOf(half.error()), "unavailable");
  EXPECT_EQ(f.roster->channel.name, "Home");  // the rename stays

  // The channel is at 9 by now, so revision 1 is refused by the roster before the name changes.
  auto stale = f.node->UpdateChannel(kBg, "c1", 1, std::string("X"), std::nullopt, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(CodeOf(stale.error()), "conflict");
  // As with devices, an unknown channel gives an empty name.
  EXPECT_EQ(f.node->channelName(kBg, "nope"), "");
}

TEST(NodeChannels, AddPairBindingsAndBackends) {
  DevicesFixture f;
  ASSERT_TRUE(f.node);
  auto added = f.node->AddChannel(kBg, "ext", "Team");
  ASSERT_TRUE(added) << added.error().Text();
  // The node makes the context from the name by putting "local:" in front; the name also goes
  // along on its own.
  EXPECT_EQ(f.roster->calls.back(), "add:ext|local:Team|Team");
  EXPECT_EQ(added->name, "Team");
  // The name came from the reported one; the user has not chosen any, so this stays empty.
  EXPECT_EQ(added->user_name, "");

  auto resume = f.node->PairChannel(kBg, "ext", "", true);
  ASSERT_FALSE(resume);
  EXPECT_EQ(f.roster->calls.back(), "pairchannel:");
  // The roster's own wording reaches the caller unchanged.
  EXPECT_EQ(resume.error().FindCoded()->message(), "the backend has no pairing to resume");

  // A policy without `enabled` is a complete edit. The roster logs its third value, the one for
  // files.
  auto b = f.node->SetBindingSync(kBg, "b1", 3, std::nullopt,
                                  engine::BindingSyncPolicy{"bidirectional", "send_only", "disabled"});
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->revision, 4);
  EXPECT_EQ(f.roster->calls.back(), "binding:b1|disabled");
  // With neither value there is nothing to apply, so the request is refused.
  auto neither = f.node->SetBindingSync(kBg, "b1", 3, std::nullopt, std::nullopt);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().FindCoded()->message(), "enabled or policy is required");

  auto backends = f.node->SyncBackends(kBg);
  ASSERT_TRUE(backends);
  // Adding a channel for "ext" above went only to the roster double, so no sync backend is listed;
  // an empty list is a success.
  EXPECT_TRUE(backends->empty());
}

}  // namespace
}  // namespace kivo::host
