/*
 * Runs the engine's public pairing, device, channel, binding and operation calls against a real
 * Engine on a temporary data directory and checks the codes and texts a caller gets back. Two
 * doubles replace slots where a test needs to steer or observe what lies behind the engine: one
 * serves a preset list of operations, the other remembers the arguments that reached it. A test
 * moves the double into NewSeams before the engine is built and keeps a raw pointer to it, which
 * stays valid while the engine lives. Whether Start was called matters, since some of the calls
 * are refused on an engine that is not running.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_testutil_test.h"

namespace kivo::engine {
namespace {

using testing::Bg;
using testing::TestDir;

// A failed New is recorded with its error text and comes back as null. EXPECT does not end the
// test, so each caller follows with ASSERT_TRUE(e) before touching the engine.
std::unique_ptr<Engine> MustNew(Options o, NewSeams seams = {}) {
  auto e = Engine::New(Bg(), std::move(o), std::move(seams));
  EXPECT_TRUE(e) << e.error().Text();
  return e ? std::move(*e) : nullptr;
}

// The road's part here is to answer with a list the test chose; the other overrides report nothing
// received, no active apply and nothing to kill.
class OpsRoad final : public RoadSlot {
 public:
  // Filled through the raw pointer after the engine exists, because the ids have to start with
  // that engine's instance id.
  std::vector<Operation> ops;
  // Both arguments are ignored and the vector is returned in its stored order, so any ordering a
  // test sees was made by the caller of this method.
  std::vector<Operation> OperationsLocked(int64_t, runtime::Duration) override { return ops; }
  std::vector<ReceivedContent> ReceivedLocked(int64_t) override { return {}; }
  std::optional<ActiveApply> ActiveApplyLocked() override { return std::nullopt; }
  bool KillApplyTicketLocked(bool) override { return false; }
  void ReportKilledApply(const runtime::Context&) override {}
  void ResetObservationLocked() override {}
  void DropReceivedLocked() override {}
  void StopTimersLocked() override {}
};

// A roster that records what reached it.
class RecordingDevices final : public DeviceSlot {
 public:
  Result<std::vector<Device>> ListLocked() override { return std::vector<Device>{}; }
  // With this roster no device lookup succeeds, whatever the id.
  Result<Device> Get(std::string_view) override { return Fail(NewErr(kNotFound, "no such device")); }
  void AnnounceChanged(const std::vector<std::string>&) override {}
  PairingCode PairingCodeLocked(int64_t) override { return {}; }
  void StopPairingTimerLocked() override {}
  Result<std::string> JoinByCode(const runtime::Context&, std::string_view backend, std::string_view,
                                 std::string_view code) override {
    // Backend and code are joined so that one comparison covers both: an empty backend with code
    // 123456 reads "|123456". The unnamed argument between them is not recorded.
    last = std::string(backend) + "|" + std::string(code);
    return std::string("op-1");
  }
  // Returns the stored value unchanged, even when its time has passed, so hiding an expired code
  // is left to the engine.
  Result<PairingCodeInfo> GetPairingCode(int64_t) override { return code; }
  Result<PairingTicket> ExportPairingTicket(const runtime::Context&, std::string_view backend) override {
    last = std::string(backend);
    return PairingTicket{"ticket", 1};
  }
  // Overwritten by JoinByCode and by ExportPairingTicket, so compare it right after the call under
  // test.
  std::string last;
  PairingCodeInfo code;
};

// One row of the refusal table: a label printed on failure, the call to make, and the exact code
// and message it must produce.
struct Expect {
  const char* what;
  std::function<Status(Engine&)> call;
  std::string code, message;
};

// Drops the value and keeps the error, so calls with different result types fit the one signature
// in Expect. Calls that already return a Status are used in the table without it.
Status AsStatus(const auto& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Every row must be refused, so one engine can serve them all. Neighbouring rows also pin the
// order of checks: "123 456" gets past the digit check and fails for want of a peer backend, while
// five digits stop earlier.
TEST(EngineDevices, FrontDoorRefusesBadRequestsWithTheirTexts) {
  TestDir tmp;
  auto e = MustNew({.data_dir = tmp / "d"});
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Start(Bg()));
  // Shared by three rows that reach it from both sides: two have an id but revision 0, the last
  // has revision 3 but no id.
  const std::string ids = "ID and a non-zero ExpectedRevision are required";
  const std::vector<Expect> cases = {
      {"ticket without request id", [](Engine& x) { return AsStatus(x.JoinByTicket(Bg(), "", "", "t")); },
       "invalid_argument", "RequestID is required"},
      {"empty ticket", [](Engine& x) { return AsStatus(x.JoinByTicket(Bg(), "", "r", "")); }, "invalid_argument",
       "that is not a valid pairing ticket"},
      {"five digits", [](Engine& x) { return AsStatus(x.JoinByCode(Bg(), "", "r", "12345")); }, "incomplete",
       "enter all 6 digits of the code"},
      {"letters in code", [](Engine& x) { return AsStatus(x.JoinByCode(Bg(), "", "r", "12a456")); }, "incomplete",
       "enter all 6 digits of the code"},
      {"code without peer backend", [](Engine& x) { return AsStatus(x.JoinByCode(Bg(), "", "r", "123 456")); },
       "unsupported", "no peer-to-peer backend is installed"},
      {"candidate without device", [](Engine& x) { return AsStatus(x.PairCandidate(Bg(), "r", "", "")); },
       "invalid_argument", "RequestID and a device ID are required"},
      {"approve without fingerprint",
       [](Engine& x) { return AsStatus(x.ApproveDevice(Bg(), {.id = "d", .expected_revision = 1})); },
       "invalid_argument", "device revision, fingerprint and pending binding revisions are required"},
      {"approve with a repeated binding",
       [](Engine& x) {
         // The two entries are identical, revision included, and still count as invalid. The check
         // comes before the device lookup, since device "d" is unknown as well, as the next row
         // shows.
         return AsStatus(x.ApproveDevice(
             Bg(), {.id = "d", .expected_revision = 1, .expected_fingerprint = "f", .bindings = {{"b", 1}, {"b", 1}}}));
       },
       "invalid_argument", "invalid binding revisions"},
      {"approve of an unknown device",
       [](Engine& x) {
         // Leaving the bindings out is accepted as an argument, so this request gets as far as the
         // roster and fails there.
         return AsStatus(x.ApproveDevice(Bg(), {.id = "d", .expected_revision = 1, .expected_fingerprint = "f"}));
       },
       "not_found", "no such device"},
      {"rename with a control character", [](Engine& x) { return AsStatus(x.RenameDevice(Bg(), "d", 1, "a\nb")); },
       "invalid_argument",
       "ID, a non-zero ExpectedRevision and a valid name (at most 64 bytes, no control characters) are required"},
      {"unpair at revision 0", [](Engine& x) { return x.UnpairDevice(Bg(), "d", 0); }, "invalid_argument", ids},
      {"ignore without id", [](Engine& x) { return x.IgnoreCandidate(Bg(), "", true); }, "invalid_argument",
       "that is not a device ID"},
      {"channel code of five digits", [](Engine& x) { return AsStatus(x.PairChannel(Bg(), "b", "12345")); },
       "invalid_argument", "channel pairing requires six ASCII digits"},
      {"channel code with a space", [](Engine& x) { return AsStatus(x.PairChannel(Bg(), "b", "123 45")); },
       "invalid_argument", "channel pairing requires six ASCII digits"},
      {"channel pairing without the roster", [](Engine& x) { return AsStatus(x.PairChannel(Bg(), "b", "")); },
       "not_found", "no such external-channel backend"},
      {"channel name of 65 characters",
       [](Engine& x) { return AsStatus(x.RenameChannel(Bg(), "c", 1, std::string(65, 'x'))); }, "invalid_argument",
       "name: at most 64 characters, one line"},
      {"channel name on two lines", [](Engine& x) { return AsStatus(x.RenameChannel(Bg(), "c", 1, "a\nb")); },
       "invalid_argument", "name: at most 64 characters, one line"},
      {"remove channel at revision 0", [](Engine& x) { return x.RemoveChannel(Bg(), "c", 0); }, "invalid_argument",
       ids},
      {"binding edit with nothing",
       [](Engine& x) { return AsStatus(x.UpdateBinding(Bg(), {.id = "b", .expected_revision = 1})); },
       "invalid_argument", "enabled or policy is required"},
      {"binding edit with a bad direction",
       [](Engine& x) {
         // The directions are judged before the binding is looked up: the next row uses the same
         // id with a valid edit and gets not_found instead.
         return AsStatus(x.UpdateBinding(
             Bg(), {.id = "b", .expected_revision = 1, .policy = BindingSyncPolicy{"send_only", "both", "disabled"}}));
       },
       "invalid_argument", "valid text, images and files sync directions are required"},
      {"binding edit of an unknown binding",
       [](Engine& x) {
         // Enabled alone is enough of an edit; the policy may stay unset.
         return AsStatus(x.UpdateBinding(Bg(), {.id = "b", .expected_revision = 1, .enabled = true}));
       },
       "not_found", "no such device or binding"},
      {"remove binding without id", [](Engine& x) { return x.RemoveBinding(Bg(), "", 3); }, "invalid_argument", ids},
  };
  for (const auto& c : cases) {
    auto st = c.call(*e);
    // Stops at the first row that unexpectedly succeeds, because there would be no error to read
    // below.
    ASSERT_FALSE(st) << c.what;
    // The coded error may be wrapped in others, so it is searched for, and the pointer is checked
    // before use.
    const Error* coded = st.error().FindCoded();
    ASSERT_NE(coded, nullptr) << c.what;
    EXPECT_EQ(coded->code(), c.code) << c.what;
    EXPECT_EQ(coded->message(), c.message) << c.what;
  }
}

// With the default slots the list calls succeed with empty results instead of failing, and reading
// the pairing code succeeds with nothing shown. Creating a code is the one call here that is
// refused.
TEST(EngineDevices, LeastRosterListsNothingAndShowsNoCode) {
  TestDir tmp;
  auto e = MustNew({.data_dir = tmp / "d"});
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Start(Bg()));
  auto d = e->ListDevices(Bg());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  auto c = e->ListCandidates(Bg());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->empty());
  auto b = e->ListSyncBackends(Bg());
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->empty());
  auto code = e->GetPairingCode(Bg());
  ASSERT_TRUE(code);
  EXPECT_FALSE(code->shown);
  auto made = e->CreatePairingCodeVia(Bg(), "");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().FindCoded()->code(), "unavailable");
}

TEST(EngineDevices, PairingNeedsARunningEngineAndNormalisesTheCode) {
  TestDir tmp;
  NewSeams seams;
  auto dev = std::make_unique<RecordingDevices>();
  // Taken before the unique_ptr is moved. The moves hand over ownership and leave the object at
  // the same address.
  auto* devp = dev.get();
  devp->code = {"123456", 1, true};  // expired long ago
  seams.slots.devices = std::move(dev);
  // Without a peer backend JoinByCode would end as "unsupported", and the roster would not be
  // reached.
  seams.slots.peers = std::make_unique<testing::CountingPeers>();
  auto e = MustNew({.data_dir = tmp / "d"}, std::move(seams));
  ASSERT_TRUE(e);
  // The code is valid and a peer backend is present, so the missing Start is the one ground left
  // for refusal.
  auto early = e->JoinByCode(Bg(), "", "r", "123456");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().FindCoded()->message(), "the engine is not running");
  ASSERT_TRUE(e->Start(Bg()));
  auto op = e->JoinByCode(Bg(), "", "r", "123-456");
  ASSERT_TRUE(op) << op.error().Text();
  EXPECT_EQ(devp->last, "|123456");  // the backend passes on empty
  // Every typed form of one code reaches the roster as the same six digits.
  for (const char* typed : {"\uff11\uff12\uff13\uff14\uff15\uff16", "123\u2013456", "123\u2015 456",
                            "\uff11\uff12\uff13\u3000\uff14\uff15\uff16"}) {
    // The escapes are fullwidth digits, an en dash, a horizontal bar and an ideographic space.
    // Naming backend "b" changes the expected record, so the first round cannot pass on the
    // "|123456" left by the call above.
    auto again = e->JoinByCode(Bg(), "b", "r", typed);
    ASSERT_TRUE(again) << typed << ": " << again.error().Text();
    EXPECT_EQ(devp->last, "b|123456") << typed;
  }
  // A full stop is not among the separators that are dropped, so the code counts as incomplete
  // instead of becoming 123456.
  auto dotted = e->JoinByCode(Bg(), "b", "r", "123.456");
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().FindCoded()->code(), "incomplete");
  // Unlike JoinByCode, which hands an empty backend on, this call replaces it with a default name
  // before the roster sees it.
  ASSERT_TRUE(e->ExportPairingTicketVia(Bg(), ""));
  EXPECT_EQ(devp->last, "builtin.nettrell");
  auto code = e->GetPairingCode(Bg());
  ASSERT_TRUE(code);
  EXPECT_FALSE(code->shown);  // expired
  // The engine has been started and stays so; suspension alone is what refuses the export below.
  ASSERT_TRUE(e->SetRuntimeState(Bg(), kRuntimeSuspended));
  auto susp = e->ExportPairingTicketVia(Bg(), "x");
  ASSERT_FALSE(susp);
  EXPECT_EQ(susp.error().FindCoded()->code(), "suspended");
}

// Start is not called: listing and looking up operations also work on an engine that was merely
// created.
TEST(EngineDevices, OperationsNewestFirstAndUnknownIdsByInstance) {
  TestDir tmp;
  NewSeams seams;
  auto road = std::make_unique<OpsRoad>();
  auto* roadp = road.get();
  seams.slots.road = std::move(road);
  auto e = MustNew({.data_dir = tmp / "d"}, std::move(seams));
  ASSERT_TRUE(e);
  const std::string p = e->instance_id() + "-";
  // Given as a(5), c(9), b(9). Newest first moves a to the end, and the tie at 9 must come out as
  // c before b.
  roadp->ops = {{.id = p + "a", .created_at_ms = 5}, {.id = p + "c", .created_at_ms = 9}, {.id = p + "b", .created_at_ms = 9}};
  auto list = e->ListOperations(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, p + "c");
  EXPECT_EQ((*list)[1].id, p + "b");
  EXPECT_EQ((*list)[2].id, p + "a");
  auto one = e->GetOperation(Bg(), p + "b");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->created_at_ms, 9);
  // The prefix is this engine's own, so the id could have existed here and is simply unknown.
  auto gone = e->GetOperation(Bg(), p + "z");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().FindCoded()->code(), "not_found");
  // A foreign prefix gets a different code, which lets a caller tell an operation from before a
  // restart from a mistyped id.
  auto old = e->GetOperation(Bg(), "0000000000000000-a");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().FindCoded()->code(), "resource_expired");
  EXPECT_EQ(old.error().FindCoded()->message(), "the operation belongs to an earlier instance");
}

}  // namespace
}  // namespace kivo::engine
