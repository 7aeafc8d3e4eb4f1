// Dispatch details: send sequence numbers and target reports.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/road/road_internal.h"
#include "engine/road/road_testutil_test.h"

namespace kivo::engine::road {
namespace {

using testing::Bg;
using testing::Rig;
using testing::TestBackend;

// Puts the text into the rig's content store and submits the returned lease under the given
// request id. Failures of the backends come back inside the SubmissionResult, so a caller has to
// look at sync_disposition as well as has_value().
Result<SubmissionResult> Send(Rig& rig, const std::string& id, std::string text) {
  SubmitRequest req;
  req.request_id = id;
  req.lease_id = rig.content->Text(rig.inst(), std::move(text));
  req.origin = "explicit";
  return rig.road->CommitSubmission(*rig.e, Bg(), false, req);
}

// The kind "peer_sessions" on one backend is enough to make the dispatch draw a number from the
// store. The other backend then gets the same number, so the store counts dispatches and not
// backends: two sends to two backends leave send_seq at 2.
TEST(Dispatch, SendSequenceIsTakenOncePerDispatchWithAPeerSessionBackend) {
  auto peer = std::make_shared<TestBackend>("b.peer");
  peer->kind = "peer_sessions";
  auto plug = std::make_shared<TestBackend>("b.plug");
  Rig rig({peer, plug});
  ASSERT_TRUE(Send(rig, "one", "a").has_value());
  EXPECT_EQ(peer->last_send_seq.load(), 1u);
  EXPECT_EQ(plug->last_send_seq.load(), 1u);  // one number for the whole dispatch
  ASSERT_TRUE(Send(rig, "two", "b").has_value());
  EXPECT_EQ(peer->last_send_seq.load(), 2u);
  {
    // The braces release the store's mutex before the next Send, which goes to the same store for
    // its number. Holding the lock across that call could deadlock.
    base::MutexLock l(rig.store->mu);
    EXPECT_EQ(rig.store->send_seq, 2u);
    rig.store->seq_fails = true;
  }
  // The store cannot number the send: every backend fails with its error.
  auto failed = Send(rig, "three", "c");
  // A send that cannot be numbered still returns a value. The failure is in sync_disposition, in
  // sync_error and in one result per backend.
  ASSERT_TRUE(failed.has_value()) << failed.error().Text();
  EXPECT_EQ(failed->sync_disposition, "failed");
  ASSERT_TRUE(failed->sync_error.has_value());
  EXPECT_EQ(failed->sync_error->code(), kUnavailable);
  ASSERT_EQ(failed->backend_results.size(), 2u);
  for (const auto& r : failed->backend_results) EXPECT_EQ(r.disposition, "failed");
  // The count stays at 2 from the first two sends: the third failed before Submit was called on
  // this backend, and no operation id was given out.
  EXPECT_EQ(peer->submits.load(), 2);
  EXPECT_TRUE(failed->operation_id.empty());
}

// The counterpart of the test above: with no "peer_sessions" backend the store's counter is left
// alone, and the backend sees 0 as its sequence.
TEST(Dispatch, WithoutAPeerSessionBackendNoNumberIsTaken) {
  auto plug = std::make_shared<TestBackend>("b.plug");
  Rig rig({plug});
  ASSERT_TRUE(Send(rig, "one", "a").has_value());
  EXPECT_EQ(plug->last_send_seq.load(), 0u);
  base::MutexLock l(rig.store->mu);
  EXPECT_EQ(rig.store->send_seq, 0u);
}


// Registers two device targets and keeps the host for the test to report on.
class HoldingBackend final : public SyncBackend {
 public:
  std::string ID() const override { return "b.hold"; }
  std::string Kind() const override { return "test"; }
  // Registers the targets and returns without reporting a state for them, so the operation stays
  // open until the test reports through the kept host.
  Result<bool> Submit(const runtime::Context&, std::shared_ptr<BackendHost> host, BackendView) override {
    if (auto s = host->Register({Key("peer1"), Key("peer2")}); !s) return Fail(s.error());
    // Taken only after Register has returned, so mu is not held while calling into the host. The
    // parameter hides the member of the same name, hence this->host below.
    base::MutexLock l(mu);
    this->host = host;
    return true;
  }
  // The first field has to agree with ID(). Target() finds a target again by the third one.
  static TargetKey Key(const std::string& id) { return TargetKey{"b.hold", "device", id, false}; }
  // Hands out a copy of the pointer, so the caller reports without holding mu. It is null until a
  // Submit has registered its targets.
  std::shared_ptr<BackendHost> Host() {
    base::MutexLock l(mu);
    return host;
  }
  base::Mutex mu;
  // Shared ownership keeps the host usable after Submit returns. A second Submit would replace it.
  std::shared_ptr<BackendHost> host GUARDED_BY(mu);
};

// Reads the engine's state anew on each call and returns a copy. A status obtained earlier does
// not follow later reports, so tests call this again after each one. An unknown target fails the
// test and yields an empty status.
TargetStatus Target(Rig& rig, const std::string& op, const std::string& id) {
  auto st = rig.e->GetState(Bg());
  for (const auto& o : st->operations) {
    if (o.id != op) continue;
    for (const auto& t : *o.targets) {
      if (t.id == id) return t;
    }
  }
  ADD_FAILURE() << "no target " << id;
  return {};
}

TEST(TargetReports, StatesProgressAndTheirEvents) {
  // Time moves only through Advance, which makes the gap between progress events exact. Declared
  // before the rig, the clock also outlives it.
  runtime::FakeClock clock;
  auto backend = std::make_shared<HoldingBackend>();
  Rig rig({backend}, &clock);
  auto r = Send(rig, "op", "payload");
  ASSERT_TRUE(r.has_value());
  const std::string op = r->operation_id;
  ASSERT_FALSE(op.empty());
  auto host = backend->Host();
  // A published change raises the revision by one here, so differences from a saved value count
  // the events.
  auto rev = [&] { return rig.e->GetState(Bg())->revision; };

  uint64_t before = rev();
  host->ReportProgress(HoldingBackend::Key("peer1"), "", TransferProgress{10, 100, 0, 1});
  EXPECT_EQ(rev(), before + 1);  // the first progress publishes
  // The first progress was published at 0 ms. At 100 ms a plain byte update is only stored, and at
  // 300 ms, after the second Advance, one publishes again.
  clock.Advance(std::chrono::milliseconds(100));
  host->ReportProgress(HoldingBackend::Key("peer1"), "", TransferProgress{40, 100, 0, 1});
  EXPECT_EQ(rev(), before + 1);  // inside the gap: kept without an event
  EXPECT_EQ(Target(rig, op, "peer1").progress->bytes_sent, 40);
  host->ReportProgress(HoldingBackend::Key("peer1"), "", TransferProgress{20, 100, 0, 1});  // back: ignored
  host->ReportProgress(HoldingBackend::Key("peer1"), "", TransferProgress{200, 100, 0, 1});  // over the total
  EXPECT_EQ(Target(rig, op, "peer1").progress->bytes_sent, 40);
  // The byte count is still 40 and the clock has not moved, so the new stage alone accounts for
  // the extra revision.
  host->ReportProgress(HoldingBackend::Key("peer1"), "relay_stored", TransferProgress{40, 100, 0, 1});
  EXPECT_EQ(rev(), before + 2);  // a stage change publishes at once
  EXPECT_EQ(Target(rig, op, "peer1").receipt_stage, "relay_stored");
  clock.Advance(std::chrono::milliseconds(200));
  host->ReportProgress(HoldingBackend::Key("peer1"), "", TransferProgress{50, 100, 0, 1});
  EXPECT_EQ(rev(), before + 3);
  // The target keeps which part of a multi-part transfer is on its way.
  host->ReportProgress(HoldingBackend::Key("peer1"), "", TransferProgress{60, 100, 1, 2});
  // Compares the whole struct. The clock stands still since the 50 byte report, so this looks at
  // the stored state and not at the revision.
  EXPECT_EQ(Target(rig, op, "peer1").progress, (TargetProgress{60, 100, 1, 2}));

  // "sent" completes the progress; a later report changes nothing.
  host->ReportReceipt(HoldingBackend::Key("peer1"), "sent", "remote_received", std::nullopt);
  TargetStatus t = Target(rig, op, "peer1");
  EXPECT_EQ(t.state, "sent");
  EXPECT_EQ(t.receipt_stage, "remote_received");
  // The last report said 60 of 100; the "sent" receipt raised it to the total.
  EXPECT_EQ(t.progress->bytes_sent, 100);
  // Saved again because the reports since the first reading have moved the revision.
  before = rev();
  host->Report(HoldingBackend::Key("peer1"), "failed", NewErr(kUnavailable, "late"));
  EXPECT_EQ(rev(), before);
  EXPECT_EQ(Target(rig, op, "peer1").state, "sent");

  // A discard with an uncoded error shows the mapped failure; the operation
  // then ends "partial".
  host->Report(HoldingBackend::Key("peer2"), "discarded", Error::New("peer said no"));
  t = Target(rig, op, "peer2");
  ASSERT_TRUE(t.error.has_value());
  // The backend's own text, "peer said no", does not reach the target. An error without a code
  // falls to the general case, which SendFailureMapping below covers as "anything else".
  EXPECT_EQ(t.error->code(), kUnavailable);
  EXPECT_EQ(t.error->message(), "the transfer failed");
  auto st = rig.e->GetState(Bg());
  ASSERT_EQ(st->operations.size(), 1u);
  // Both targets are now final, which completes the operation. One was sent and one discarded,
  // hence "partial" and not "failed".
  EXPECT_EQ(st->operations[0].phase, "completed");
  EXPECT_EQ(st->operations[0].outcome, "partial");
}

// Each change of a send that publishes names the send's operation: its
// registration, a target's progress, route and final state.
TEST(TargetReports, EveryPublishedChangeNamesTheSend) {
  runtime::FakeClock clock;
  auto backend = std::make_shared<HoldingBackend>();
  Rig rig({backend}, &clock);
  // Subscribed before the first send, so that the registration itself is among the events.
  auto sub = rig.e->SubscribeEvents(Bg());
  ASSERT_TRUE(sub) << sub.error().Text();
  uint64_t seen = (*sub)->Snapshot().revision;
  std::string op;
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  // The order matters: the first step fills op and gives the backend its host, and the later ones
  // use both. The lambdas capture by reference and so see the values set by earlier steps. "sent"
  // for peer1 leaves peer2 open for the last step.
  const Step steps[] = {
      {"registration",
       [&] {
         auto r = Send(rig, "op", "payload");
         ASSERT_TRUE(r.has_value()) << r.error().Text();
         op = r->operation_id;
       }},
      {"progress",
       [&] { backend->Host()->ReportProgress(HoldingBackend::Key("peer1"), "", TransferProgress{10, 100, 0, 1}); }},
      {"route", [&] { backend->Host()->ReportRoute(HoldingBackend::Key("peer1"), "lan_direct"); }},
      {"sent", [&] { backend->Host()->Report(HoldingBackend::Key("peer1"), "sent", std::nullopt); }},
      {"failed", [&] { backend->Host()->Report(HoldingBackend::Key("peer2"), "failed", NewErr(kUnavailable, "x")); }},
  };
  for (const Step& s : steps) {
    s.run();
    // An ASSERT inside a step's lambda leaves only that lambda. This check ends the test if the
    // send failed, before the next step uses the host.
    ASSERT_FALSE(op.empty()) << s.what;
    const std::vector<std::string> named = testing::OperationEvents(*rig.e, **sub, seen);
    // Without this, a step that published nothing would pass, as the loop below would have nothing
    // to compare.
    ASSERT_FALSE(named.empty()) << s.what;
    for (const std::string& n : named) EXPECT_EQ(n, "operation:" + op) << s.what;
  }
}

TEST(TargetReports, OutcomeOfTargets) {
  // Only the state varies between the targets; the other fields are filler.
  auto targets = [](std::initializer_list<const char*> states) {
    std::vector<TargetStatus> out;
    for (const char* s : states) out.push_back(TargetStatus{"", "b", "device", "x", s, "", {}, {}});
    return out;
  };
  // An empty list counts as success, and a target still "queued" gives "", meaning no outcome yet.
  // "partial" appears where something was sent beside a failure. With nothing sent, a failure
  // outweighs "superseded", and "discarded" and "interrupted" count as failures.
  const std::pair<std::vector<TargetStatus>, std::string> cases[] = {
      {targets({}), "success"},
      {targets({"sent", "sent"}), "success"},
      {targets({"superseded", "superseded"}), "superseded"},
      {targets({"sent", "failed"}), "partial"},
      {targets({"failed", "superseded"}), "failed"},
      {targets({"sent", "queued"}), ""},
      {targets({"discarded", "interrupted"}), "failed"},
  };
  for (const auto& [ts, want] : cases) EXPECT_EQ(OutcomeOf(ts), want) << ts.size();
}

TEST(TargetReports, SendFailureMapping) {
  Settings on = DefaultSettings();
  on.sync.enabled = true;
  Settings off = on;
  off.sync.enabled = false;
  // The view keeps a pointer to the settings, so on and off have to live as long as the cases do.
  auto view = [](const Settings& s, std::string_view runtime) {
    RoadView v;
    v.settings = &s;
    v.runtime = runtime;
    return v;
  };
  // A plug-in's coded failure as the plug-in RPC carries it.
  auto rpc = [](std::string_view code) { return Error::Coded(std::string(code), "plugin rpc: " + std::string(code)); };
  struct Case {
    const char* name;
    Error err;
    RoadView v;
    std::string_view code;
    std::string message;
    bool retryable;
  };
  // The rows also fix which reason wins. An engine error comes first, even beneath a plug-in's.
  // Next is the plug-in's own "sync_disabled", then sync being off, which beats "source_changed".
  // That in turn beats a suspended host, and suspension beats a timeout. For example, "timeout" on
  // a suspended host reads as kSuspended and is not retryable, while on an active host it is
  // kTimeout and retryable.
  const Case cases[] = {
      {"engine error unchanged", NewErr(kLimitExceeded, "big").Wrap("send"), view(off, "active"), kLimitExceeded,
       "big", false},
      {"engine error under a plug-in's", rpc("internal").WithCause(NewErr(kLimitExceeded, "big")),
       view(on, "active"), kLimitExceeded, "big", false},
      {"sync off", Error::New("x"), view(off, "active"), kSyncDisabled, "sync was turned off during the transfer",
       false},
      {"suspended", Error::New("x"), view(on, "suspended"), kSuspended,
       "the host suspended networking during the transfer", false},
      {"deadline", Error::Of(runtime::kDeadlineExceeded), view(on, "active"), kTimeout, "the transfer timed out",
       true},
      {"cancelled", Error::Of(runtime::kCanceled), view(on, "active"), kCancelled, "the transfer was cancelled",
       false},
      {"anything else", Error::New("x"), view(on, "active"), kUnavailable, "the transfer failed", true},
      // The plug-in's own codes read as the user's words, never "plugin rpc: ...".
      {"plug-in refused by sync policy", rpc("sync_disabled").Wrap("send"), view(off, "suspended"), kSyncDisabled,
       "local sync policy did not allow this transfer", false},
      {"plug-in source changed", rpc("source_changed"), view(on, "suspended"), kSourceChanged,
       "the content changed after it was added", false},
      {"plug-in source changed with sync off", rpc("source_changed"), view(off, "active"), kSyncDisabled,
       "sync was turned off during the transfer", false},
      {"plug-in content expired", rpc("resource_expired"), view(on, "active"), kResourceExpired,
       "the content is no longer available", false},
      {"plug-in timeout", rpc("timeout"), view(on, "active"), kTimeout, "the transfer timed out", true},
      {"plug-in timeout while suspended", rpc("timeout"), view(on, "suspended"), kSuspended,
       "the host suspended networking during the transfer", false},
      {"plug-in cancelled", rpc("cancelled"), view(on, "active"), kCancelled, "the transfer was cancelled", false},
      {"plug-in's other code", rpc("permission_denied"), view(on, "active"), kUnavailable, "the transfer failed",
       true},
  };
  for (const auto& c : cases) {
    Error got = SendFailure(c.err, c.v);
    EXPECT_EQ(got.code(), c.code) << c.name;
    EXPECT_EQ(got.message(), c.message) << c.name;
    EXPECT_EQ(got.retryable(), c.retryable) << c.name;
  }
}

}  // namespace
}  // namespace kivo::engine::road
