// Whole audit traces through the engine with the real road, store and
// trail: each scenario is read back as the full ordered list of its steps,
// so a missing, doubled or misplaced step shows, not only a wrong field.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "engine/components/observe_testutil_test.h"
#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/hooks.h"
#include "engine/peer/send_testutil_test.h"
#include "engine/registry/plugin_ref.h"
#include "internal/wire/stream.h"

namespace kivo::engine::components {
namespace {

using namespace peer::testing;
using namespace std::chrono_literals;

class Transport final : public SendPlugin {
 public:
  Transport() : SendPlugin(/*sequences=*/true) {}
  plugin::Spec GetSpec() const override {
    plugin::Spec s;
    s.id = "builtin.nettrell";
    s.version = "1.0.0";
    s.api_version = 1;
    s.capabilities = {"sync_backend"};
    s.transport_kind = "peer_sessions";
    return s;
  }
};

// "stage type status [reason]" of every step, in order.
std::vector<std::string> StepList(const audit::TraceDetail& t) {
  std::vector<std::string> out;
  for (const auto& s : t.Steps) {
    std::string line = s.Stage + " " + s.Type + " " + s.Status;
    if (!s.ReasonCode.empty()) line += " " + s.ReasonCode;
    out.push_back(std::move(line));
  }
  return out;
}

class AuditScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.data_dir = dir_ / "data";
    o.audit = AuditOptions{};
    o.host_capabilities.observe = o.host_capabilities.apply = "available";
    o.host_capabilities.write_formats = {"text/plain"};
    o.settings = DefaultSettings();
    o.settings.sync.enabled = o.settings.sync.automatic = true;
    // Items live a day; only a scenario that moves the clock past it sees
    // them expire.
    o.settings.history.auto_cleanup = true;
    o.settings.history.retention_days = 1;
    // No 5 s sampling passes while the clock jumps a day.
    o.perf_tracker = NewLeastPerfTracker();
    PluginInstance inst;
    inst.plugin = WrapPlugin(transport_);
    inst.builtin = true;
    o.plugins = {inst};
    o.lua_plugins = lua_;
    NewSeams seams;
    RealSlotOptions so;
    so.data_dir = o.data_dir;
    FillRealSlots(seams, clock_, so);
    slot_ = dynamic_cast<RealContentSlot*>(seams.slots.content.get());
    ASSERT_NE(slot_, nullptr);
    seams.clock = &clock_;
    auto made = Engine::New(Bg(), o, std::move(seams));
    ASSERT_TRUE(made) << made.error().Text();
    e_ = std::move(*made);
    ASSERT_TRUE(e_->Start(Bg()));
  }
  void TearDown() override {
    if (e_) (void)e_->Close(Bg());
  }

  // Pairs a remote device and opens its session; returns its id.
  std::string Pair() {
    std::shared_ptr<plugin::PeerAuthority> auth;
    {
      base::MutexLock l(transport_->mu);
      auth = transport_->authority;
    }
    EXPECT_NE(auth, nullptr);
    if (!auth) return {};
    RemoteSide remote(90);
    auto d = HandshakeThrough(*auth, "c1", remote);
    EXPECT_TRUE(d) << d.error().Text();
    if (!d) return {};
    auto dev = e_->GetDevice(Bg(), d->peer_id);
    EXPECT_TRUE(dev);
    if (!dev) return {};
    std::vector<BindingRequest> binds;
    for (const auto& b : *dev->bindings) binds.push_back({b.id, b.revision});
    EXPECT_TRUE(e_->ApproveDevice(Bg(), ApproveDeviceRequest{dev->id, dev->revision, dev->fingerprint, binds}));
    RemoteSide again(90);
    d = HandshakeThrough(*auth, "c2", again);
    EXPECT_TRUE(d && d->decision == "allow");
    if (!d) return {};
    EXPECT_TRUE(auth->PeerEvent(Bg(), rpc::PeerEvent{"c2", *d->session_token, rpc::U64{1}, "connected", true}));
    return d->peer_id;
  }

  Status Copy(const std::string& text) {
    wire::MemoryReader rd{std::string_view(text)};
    content::ContentInput in;
    content::RepresentationInput rep;
    rep.MIME = "text/plain";
    rep.Size = static_cast<int64_t>(text.size());
    rep.Reader = &rd;
    in.Representations.push_back(rep);
    return testing::ObserveCopy(*e_, *slot_, in);
  }

  bool FlushAudit() {
    auto reached = std::make_shared<std::promise<void>>();
    auto marker = reached->get_future();
    e_->AuditAfterRoad([reached](audit::Recorder&) { reached->set_value(); });
    if (marker.wait_for(20s) != std::future_status::ready) return false;
    return static_cast<bool>(e_->audit().Flush(Bg()));
  }

  // The one trace of `kind` stored, read whole.
  std::optional<audit::TraceDetail> OnlyTrace(const std::string& kind) {
    EXPECT_TRUE(FlushAudit());
    audit::ListQuery q;
    q.Kind = kind;
    auto list = e_->ListAuditTraces(Bg(), q);
    EXPECT_TRUE(list) << list.error().Text();
    if (!list) return std::nullopt;
    EXPECT_EQ(list->Traces.size(), 1u);
    if (list->Traces.size() != 1u) return std::nullopt;
    auto d = e_->GetAuditTrace(Bg(), list->Traces[0].TraceID);
    EXPECT_TRUE(d && *d);
    return d ? *d : std::nullopt;
  }

  std::vector<LuaPluginSpec> lua_;  // set before SetUp by a fixture of its own
  fsutil::testing::TestDir dir_;
  runtime::FakeClock clock_;
  std::shared_ptr<Transport> transport_ = std::make_shared<Transport>();
  RealContentSlot* slot_ = nullptr;
  std::unique_ptr<Engine> e_;
};

// A copy on this device committed and sent to the paired device, then
// deleted: one trace from the capture to the end, in that order.
TEST_F(AuditScenarioTest, ACopySentToThePairedDeviceThenDeletedIsOneTraceInOrder) {
  const std::string peer = Pair();
  ASSERT_FALSE(peer.empty());
  ASSERT_TRUE(Copy("copied here, pasted there"));
  std::optional<Operation> sent;
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        auto ops = e_->ListOperations(Bg());
        if (ops)
          for (const auto& op : *ops)
            if (op.kind == "send" && op.targets && !op.targets->empty() &&
                op.targets->front().state == "sent")
              sent = op;
        return sent.has_value();
      },
      10s));

  auto t = OnlyTrace("copy");
  ASSERT_TRUE(t);
  std::vector<std::string> want = {
      "capture capture.admitted ok", "commit commit.stored ok",     "sync sync.attempt_started ok",
      "sync sync.target_route ok",   "sync sync.target_result ok", "sync sync.attempt_finished ok",
  };
  EXPECT_EQ(StepList(*t), want);
  EXPECT_EQ(t->Trace.Origin, "local_system");
  EXPECT_EQ(t->Trace.EntryType, "observe");
  ASSERT_FALSE(t->Trace.HistoryID.empty());
  // The sync steps share the attempt, which names the paired device's target.
  ASSERT_EQ(t->Attempts.size(), 1u);
  for (size_t i = 2; i < t->Steps.size(); ++i) EXPECT_EQ(t->Steps[i].AttemptID, t->Attempts[0].AttemptID) << i;
  ASSERT_EQ(t->Attempts[0].Targets.size(), 1u);
  EXPECT_EQ(t->Attempts[0].Targets[0].TargetID, peer);
  EXPECT_EQ(t->Attempts[0].Targets[0].Status, "sent");

  // Deleting the item ends the same trace. The paired device's receipt
  // may still move the item's revision after "sent", and a delete at a
  // revision read before it is refused as a conflict; it is asked again at
  // the item's revision then, as a user's reload does.
  Status deleted = Ok();
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        auto item = e_->GetItem(Bg(), t->Trace.HistoryID);
        if (!item) {
          deleted = Fail(item.error());
          return true;
        }
        deleted = e_->DeleteItem(Bg(), DeleteItemRequest{item->id, item->revision});
        const Error* coded = deleted ? nullptr : deleted.error().FindCoded();
        return !(coded != nullptr && coded->code() == kConflict);
      },
      10s));
  ASSERT_TRUE(deleted) << deleted.error().Text();
  auto ended = OnlyTrace("copy");
  ASSERT_TRUE(ended);
  want.push_back("end end.history_deleted ok");
  EXPECT_EQ(StepList(*ended), want);
  EXPECT_EQ(ended->Trace.TraceID, t->Trace.TraceID);
  EXPECT_EQ(ended->Trace.Stages.End, "deleted");
}

// A copy kept on this device only: an apply of it that fails, a built-in
// action run on it, and its expiry, all on the copy's one trace in the order
// they happened; the action's item has its own trace under it and expires
// too.
TEST_F(AuditScenarioTest, AFailedApplyAnActionRunAndExpiryEndTheCopysTraceInOrder) {
  ASSERT_TRUE(Copy("kept here"));
  auto t = OnlyTrace("copy");
  ASSERT_TRUE(t);
  const std::string history = t->Trace.HistoryID;
  ASSERT_FALSE(history.empty());

  // The road's audit lane is held while the apply and the run happen, so
  // the apply's records are still queued when the run records its own.
  std::promise<void> release;
  auto released = release.get_future().share();
  e_->AuditAfterRoad([released](audit::Recorder&) { (void)released.wait_for(10s); });
  auto ticket = e_->BeginApplyHistory(Bg(), ApplyHistoryRequest{true, history, "ep", 2});
  if (!ticket) release.set_value();
  ASSERT_TRUE(ticket) << ticket.error().Text();
  ApplyResult failed;
  failed.token = ticket->token;
  failed.outcome = std::string(kApplyFailed);
  failed.error_code = "permission_denied";
  ASSERT_TRUE(e_->ReportApplyResult(Bg(), failed));
  if (!ticket->lease_id.empty()) (void)slot_->content_store()->ReleaseContent(Bg(), ticket->lease_id);

  // The run starts right after the apply's report: its steps come after
  // the apply's even while those are still queued on the road.
  auto made = e_->PreparePlainTextHistory(Bg(), "r1", history);
  release.set_value();
  ASSERT_TRUE(made) << made.error().Text();

  ASSERT_TRUE(FlushAudit());
  auto trace_of = [&](const std::string& id) -> std::optional<audit::TraceDetail> {
    auto tid = e_->audit().FindTraceByHistoryID(Bg(), id);
    if (!tid) return std::nullopt;
    auto d = e_->audit().GetTrace(Bg(), *tid);
    return d ? *d : std::nullopt;
  };
  const std::vector<std::string> kept = {
      "capture capture.admitted ok",
      "commit commit.stored ok",
      "sync sync.skipped skipped no_targets",
  };
  std::vector<std::string> want = kept;
  want.insert(want.end(), {
                              "use use.apply_requested ok",
                              "use use.apply_failed failed clipboard_permission",
                              "use use.action_invoked ok",
                              "use use.action_finished ok",
                          });
  auto source = trace_of(history);
  ASSERT_TRUE(source);
  ASSERT_EQ(StepList(*source), want);
  EXPECT_EQ(source->Steps[3].AttemptID, source->Steps[4].AttemptID) << "the apply's two steps are one use";
  EXPECT_EQ(source->Steps[5].AttemptID, source->Steps[6].AttemptID) << "the run's two steps are one use";
  EXPECT_NE(source->Steps[3].AttemptID, source->Steps[5].AttemptID);
  auto child = trace_of(*made);
  ASSERT_TRUE(child);
  EXPECT_EQ(StepList(*child), kept);
  EXPECT_EQ(child->Trace.ParentTraceID, source->Trace.TraceID);
  ASSERT_TRUE(source->Steps[6].Meta);
  EXPECT_EQ(source->Steps[6].Meta->ChildTraceID, child->Trace.TraceID);

  // A day and more later the sweep removes both items, and each trace ends
  // with its expiry.
  clock_.Set(clock_.Now() + std::chrono::hours(49));
  e_->op_wg().Wait();
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        auto h = e_->ListHistory(Bg(), ListHistoryRequest{});
        if (h && h->items.empty()) return true;
        // A sweep still under way when the clock moved re-arms its timer
        // from the new time: move on to that one.
        clock_.Advance(kHistorySweepInterval);
        return false;
      },
      10s));
  e_->op_wg().Wait();
  ASSERT_TRUE(FlushAudit());
  want.push_back("end end.history_expired ok history_retention");
  source = trace_of(history);
  ASSERT_TRUE(source);
  EXPECT_EQ(StepList(*source), want);
  EXPECT_EQ(source->Trace.Stages.End, "expired");
  child = trace_of(*made);
  ASSERT_TRUE(child);
  std::vector<std::string> child_want = kept;
  child_want.push_back("end end.history_expired ok history_retention");
  EXPECT_EQ(StepList(*child), child_want);
}

// A send the paired device's transport refuses every time: the one target
// fails (a failed transfer reads "transport_error"), the attempt finishes
// failed, and the trace's sync stage and impact say so.
TEST_F(AuditScenarioTest, ASendThePeerTransportRefusesFailsItsTargetAndTheAttempt) {
  const std::string peer = Pair();
  ASSERT_FALSE(peer.empty());
  {
    base::MutexLock l(transport_->mu);
    transport_->send_fn = [](const runtime::Context&, const rpc::Send&,
                             plugin::SendSource&) -> Result<rpc::SendResult> {
      // A plug-in's own code outside the named ones reads as a failed
      // transfer ("unavailable"); it fails every attempt the job makes.
      return Fail(rpc::RpcError("unsupported"));
    };
  }
  ASSERT_TRUE(Copy("never arrives"));
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        auto ops = e_->ListOperations(Bg());
        if (ops)
          for (const auto& op : *ops)
            if (op.kind == "send" && op.targets && !op.targets->empty() && op.targets->front().state == "failed")
              return true;
        return false;
      },
      10s)) << [&] {
    std::string out;
    auto ops = e_->ListOperations(Bg());
    if (ops)
      for (const auto& op : *ops) {
        out += op.kind + " " + op.phase + " " + op.outcome;
        if (op.targets)
          for (const auto& t : *op.targets) out += " [" + t.state + " " + (t.error ? t.error->Text() : "") + "]";
        out += "\n";
      }
    return out;
  }();
  auto t = OnlyTrace("copy");
  ASSERT_TRUE(t);
  EXPECT_EQ(StepList(*t), (std::vector<std::string>{
                              "capture capture.admitted ok",
                              "commit commit.stored ok",
                              "sync sync.attempt_started ok",
                              "sync sync.target_route ok",
                              "sync sync.target_result failed transport_error",
                              "sync sync.attempt_finished failed",
                          }));
  EXPECT_EQ(t->Trace.Stages.Sync, "failed");
  EXPECT_EQ(t->Trace.Impact, "failed");
  ASSERT_EQ(t->Attempts.size(), 1u);
  ASSERT_EQ(t->Attempts[0].Targets.size(), 1u);
  EXPECT_EQ(t->Attempts[0].Targets[0].TargetID, peer);
  EXPECT_EQ(t->Attempts[0].Targets[0].Status, "failed");
  EXPECT_EQ(t->Attempts[0].Targets[0].ReasonCode, "transport_error");
}

// An apply the desktop defers, then one that lands: two uses on the copy's
// trace, the deferred one skipped without a reason when no code came.
TEST_F(AuditScenarioTest, ADeferredApplyThenAnAppliedOneAreTwoUsesInOrder) {
  ASSERT_TRUE(Copy("paste me later"));
  auto t = OnlyTrace("copy");
  ASSERT_TRUE(t);
  const std::string history = t->Trace.HistoryID;
  for (std::string_view outcome : {kApplyDeferred, kApplyApplied}) {
    auto ticket = e_->BeginApplyHistory(Bg(), ApplyHistoryRequest{true, history, "ep", 2});
    ASSERT_TRUE(ticket) << ticket.error().Text();
    ApplyResult r;
    r.token = ticket->token;
    r.outcome = std::string(outcome);
    if (outcome == kApplyApplied) {
      r.epoch = "ep";  // the write the adapter made over the expected sequence
      r.sequence = 3;
    }
    auto reported = e_->ReportApplyResult(Bg(), r);
    ASSERT_TRUE(reported) << reported.error().Text();
    if (!ticket->lease_id.empty()) (void)slot_->content_store()->ReleaseContent(Bg(), ticket->lease_id);
  }
  t = OnlyTrace("copy");
  ASSERT_TRUE(t);
  ASSERT_EQ(StepList(*t), (std::vector<std::string>{
                              "capture capture.admitted ok",
                              "commit commit.stored ok",
                              "sync sync.skipped skipped no_targets",
                              "use use.apply_requested ok",
                              "use use.apply_deferred skipped",
                              "use use.apply_requested ok",
                              "use use.applied ok",
                          }));
  EXPECT_EQ(t->Steps[3].AttemptID, t->Steps[4].AttemptID);
  EXPECT_EQ(t->Steps[5].AttemptID, t->Steps[6].AttemptID);
  EXPECT_NE(t->Steps[3].AttemptID, t->Steps[5].AttemptID) << "each apply is its own use";
  EXPECT_EQ(t->Trace.Stages.Use, "ok");
}

// Trust changes are system traces of their own: approving the paired
// device (with its bindings) and unpairing it later each leave one trace
// with one "system" step whose actor and target are the device.
TEST_F(AuditScenarioTest, ApprovingAndUnpairingADeviceAreSystemTracesInOrder) {
  const std::string peer = Pair();
  ASSERT_FALSE(peer.empty());
  auto dev = e_->GetDevice(Bg(), peer);
  ASSERT_TRUE(dev) << dev.error().Text();
  ASSERT_TRUE(e_->UnpairDevice(Bg(), peer, dev->revision));
  ASSERT_TRUE(FlushAudit());
  audit::ListQuery q;
  q.Kind = "system";
  auto list = e_->ListAuditTraces(Bg(), q);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> seen;
  for (auto it = list->Traces.rbegin(); it != list->Traces.rend(); ++it) {
    auto d = e_->GetAuditTrace(Bg(), it->TraceID);
    ASSERT_TRUE(d && *d);
    for (const auto& line : StepList(**d)) seen.push_back(line);
    ASSERT_EQ((*d)->Steps.size(), 1u) << it->TraceID;
    const auto& step = (*d)->Steps[0];
    EXPECT_EQ(step.ActorID, peer) << step.Type;
    ASSERT_TRUE(step.Meta) << step.Type;
    EXPECT_EQ(step.Meta->TargetID, peer) << step.Type;
    EXPECT_EQ(step.Meta->TargetKind, "device") << step.Type;
    if (step.Type == "trust.device_approved") {
      EXPECT_EQ(step.Meta->TargetCount, std::optional<int>(static_cast<int>(dev->bindings->size())));
    }
  }
  // Both happen within one millisecond of the test's clock: no order between them.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"system trust.device_approved ok", "system trust.device_revoked ok"}));
}

// Two Lua processors on the road: a guard that keeps a copy naming a
// password from being sent, and an annotator that tags every copy.
class AuditProcessorScenarioTest : public AuditScenarioTest {
 protected:
  AuditProcessorScenarioTest() {
    LuaPluginSpec guard;
    guard.id = "acme.guard";
    guard.version = "1";
    guard.api_version = "1";
    guard.capabilities = {"processor"};
    guard.processor_stage = "guard";
    guard.source =
        "return {id = 'acme.guard', version = '1', api_version = 1, capabilities = {'processor'},\n"
        "  processor_stage = 'guard',\n"
        "  process = function(ctx)\n"
        "    if ctx.item.text:find('password') then ctx:set_sync(false) end\n"
        "  end}";
    LuaPluginSpec tagger;
    tagger.id = "acme.tagger";
    tagger.version = "1";
    tagger.api_version = "1";
    tagger.capabilities = {"processor"};
    tagger.source =
        "return {id = 'acme.tagger', version = '1', api_version = 1, capabilities = {'processor'},\n"
        "  process = function(ctx) ctx:add_tag('seen') end}";
    lua_ = {guard, tagger};
  }
};

// Each processor leaves its own step between the capture and the commit,
// in pipeline order; the guard that turned sync off blocks it with the
// policy reason, which becomes the trace's primary reason, and the paired
// device is never tried.
TEST_F(AuditProcessorScenarioTest, EachProcessorIsAStepAndTheGuardThatStopsTheSendGivesTheReason) {
  const std::string peer = Pair();
  ASSERT_FALSE(peer.empty());
  ASSERT_TRUE(Copy("my password is hunter2"));
  auto t = OnlyTrace("copy");
  ASSERT_TRUE(t);
  EXPECT_EQ(StepList(*t), (std::vector<std::string>{
                              "capture capture.admitted ok",
                              "processing processor.guard blocked policy_blocked",
                              "processing processor.annotate ok",
                              "commit commit.stored ok",
                              "sync sync.skipped skipped policy_blocked",
                          }));
  ASSERT_GE(t->Steps.size(), 3u);
  EXPECT_EQ(t->Steps[1].ActorID, "acme.guard");
  EXPECT_EQ(t->Steps[2].ActorID, "acme.tagger");
  ASSERT_TRUE(t->Steps[1].Meta);
  EXPECT_EQ(t->Steps[1].Meta->ProcessorStage, "guard");
  EXPECT_EQ(t->Steps[1].Meta->Sync, std::optional<bool>(false));
  // A guard whose instance names no policy keeps a clip it failed on
  // from being sent.
  EXPECT_EQ(t->Steps[1].Meta->OnErrorPolicy, "block_sync");
  ASSERT_TRUE(t->Steps[2].Meta);
  EXPECT_EQ(t->Steps[2].Meta->OnErrorPolicy, "continue");
  EXPECT_EQ(t->Trace.Stages.Processing, "blocked");
  EXPECT_EQ(t->Trace.PrimaryReason, "policy_blocked");
  {
    base::MutexLock l(transport_->mu);
    EXPECT_TRUE(transport_->sends.empty());
  }
}

}  // namespace
}  // namespace kivo::engine::components
