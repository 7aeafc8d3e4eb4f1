// The audit trail of the road's paths, read back from the engine's recorder.
#include <algorithm>
#include <filesystem>

#include "engine/road/audit_trail.h"
#include "engine/road/road_testutil_test.h"

namespace kivo::engine::road::testing {
namespace {

// Drives a whole engine inside a Rig through copies, explicit commits, received clips and an
// apply, then checks what the recorder kept of them. A test first makes the road act, then reads
// back through Traces, which flushes the audit lane, lists the traces and flattens their steps
// into strings. FindTrail picks a trace by its entry type, and the step list is mostly compared as
// a whole, so a missing, extra or reordered step fails. The rigs are local to a test or a case, so
// no trace carries over. The summary and reason mappings are tested directly, without an engine.
struct Trail {
  audit::TraceSummary trace;
  std::vector<std::string> steps;  // "stage/type/status[/reason]"
};

// Every trace the recorder holds, with its steps in order.
std::vector<Trail> Traces(Rig& rig) {
  auto& rec = rig.e->audit();
  // The checks here are EXPECT, not ASSERT, because googletest's ASSERT macros return without a
  // value and this function returns a vector.
  EXPECT_TRUE(rec.present());
  // Trace writes are queued on the audit lane, so a listing made before this flush could miss the
  // last steps.
  rig.road->FlushAudit();
  auto [list, st] = rec.ListTraces(Bg(), audit::ListQuery{});
  EXPECT_TRUE(st.has_value());
  std::vector<Trail> out;
  for (const auto& t : list.Traces) {
    auto d = rec.GetTrace(Bg(), t.TraceID);
    EXPECT_TRUE(d.has_value() && d->has_value());
    // A trace that cannot be read has already failed the expectation above; skipping it avoids
    // dereferencing an empty result and lets the others be reported.
    if (!d || !*d) continue;
    Trail tr{(*d)->Trace, {}};
    for (const auto& s : (*d)->Steps) {
      // A step with stage "sync", type "sync.skipped", status "skipped" and reason "no_backend"
      // becomes "sync/sync.skipped/skipped/no_backend". An empty reason adds no trailing slash, so
      // "commit/commit.stored/ok" has three parts.
      tr.steps.push_back(s.Stage + "/" + s.Type + "/" + s.Status + (s.ReasonCode.empty() ? "" : "/" + s.ReasonCode));
    }
    out.push_back(std::move(tr));
  }
  return out;
}

// Returns the first match in listing order, or null when there is none. The pointer leads into
// `all`, so the caller must keep that vector alive and unchanged while it uses the result.
const Trail* FindTrail(const std::vector<Trail>& all, std::string_view entry_type) {
  for (const auto& t : all) {
    if (t.trace.EntryType == entry_type) return &t;
  }
  return nullptr;
}

TEST(AuditTrail, ObservedCopyIsTracedFromCaptureToItsSyncedTargets) {
  // With a backend in the rig the trace goes on to sync steps; the test after this one has none
  // and expects "sync.skipped" instead.
  auto b = std::make_shared<TestBackend>("b.one");
  Rig rig({b});
  // The baseline carries no lease and comes first; only the change numbered 2, which brings the
  // leased text, is expected to be submitted.
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  const std::string lease = rig.content->Text(rig.inst(), "hello");
  ASSERT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e", 2, "change", lease))->disposition, kDispSubmitted);
  auto all = Traces(rig);
  const Trail* t = FindTrail(all, "observe");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->trace.Origin, "local_system");
  EXPECT_EQ(t->trace.HistoryID, "h1");
  EXPECT_EQ(t->trace.ContentType, "text");
  EXPECT_EQ(t->trace.Impact, "synced");
  // The store settles an in-flight step once its attempt has ended.
  const std::vector<std::string> want = {"capture/capture.admitted/ok", "commit/commit.stored/ok",
                                         "sync/sync.attempt_started/ok", "sync/sync.target_result/ok",
                                         "sync/sync.attempt_finished/ok"};
  EXPECT_EQ(t->steps, want);
}

TEST(AuditTrail, SkippedSyncAndKeptOutOfHistory) {
  struct Case {
    const char* name;
    bool persist;
    std::vector<std::string> steps;
    std::string impact;
  };
  const std::vector<Case> cases = {
      // No backend: committed, then the skipped sync.
      {"no backend", true, {"capture/capture.admitted/ok", "commit/commit.stored/ok", "sync/sync.skipped/skipped/no_backend"},
       "local_only"},
      // The pipeline kept it out of history: the trace ends there.
      {"not persisted",
       false,
       {"capture/capture.admitted/ok", "commit/commit.skipped/blocked/policy_blocked",
        "end/end.terminated/blocked/policy_blocked"},
       "blocked"},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case lets both use the request id "r1" and leaves a single commit trace
    // to find.
    Rig rig;
    rig.pipeline->persist = c.persist;
    CommitRequest req;
    req.request_id = "r1";
    req.lease_id = rig.content->Text(rig.inst(), "hello");
    // The call succeeds in both cases: content that the pipeline keeps out of history is no error
    // for the caller, and only the trace tells of the block.
    ASSERT_TRUE(rig.e->CommitContent(Bg(), req).has_value()) << c.name;
    auto all = Traces(rig);
    const Trail* t = FindTrail(all, "commit");
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->trace.Origin, "explicit") << c.name;
    EXPECT_EQ(t->steps, c.steps) << c.name;
    EXPECT_EQ(t->trace.Impact, c.impact) << c.name;
  }
}

TEST(AuditTrail, EachProcessorGetsAStepAndTheFirstBlockerGivesTheReason) {
  Rig rig;
  rig.pipeline->persist = false;
  // The three records cover three outcomes. The first processor fails by timeout, the second
  // blocks and names "concealed_type", and the third blocks with an empty reason, for which the
  // trail is expected to put "policy_blocked".
  ProcessorAudit slow{"acme.guard", "guard", 200, std::nullopt, true, false, true, true, true, 0, ""};
  ProcessorAudit hide{"acme.hide", "annotate", 3, std::nullopt, false, true, false, true, true, 60, "concealed_type"};
  ProcessorAudit later{"acme.more", "annotate", 1, std::nullopt, false, false, false, true, false, 0, ""};
  rig.pipeline->audit_recs = {slow, hide, later};
  CommitRequest req;
  req.request_id = "r1";
  req.lease_id = rig.content->Text(rig.inst(), "hello");
  ASSERT_TRUE(rig.e->CommitContent(Bg(), req).has_value());
  auto all = Traces(rig);
  const Trail* t = FindTrail(all, "commit");
  ASSERT_NE(t, nullptr);
  // The failed guard comes first but blocks nothing, so it does not supply the reason. The commit
  // and end steps take "concealed_type" from the second processor, the first that blocks, and not
  // "policy_blocked" from the third.
  const std::vector<std::string> want = {
      "capture/capture.admitted/ok",
      "processing/processor.guard/failed/timeout",
      "processing/processor.annotate/blocked/concealed_type",
      "processing/processor.annotate/blocked/policy_blocked",
      "commit/commit.skipped/blocked/concealed_type",
      "end/end.terminated/blocked/concealed_type",
  };
  EXPECT_EQ(t->steps, want);
  EXPECT_EQ(t->trace.PrimaryReason, "concealed_type");
  // The stage as a whole reads "blocked" although one of its steps is "failed": a block outweighs
  // a failure.
  EXPECT_EQ(t->trace.Stages.Processing, "blocked");
}

// "hello" sent by the trusted "peer1": the result of its delivery.
ReceiveResult DeliverHello(Rig& rig, std::optional<audit::ReceiveTransfer> transfer = std::nullopt) {
  ReceiveRequest r;
  r.audit_transfer = std::move(transfer);
  r.backend = "b.one";
  r.source = r.origin = "peer1";
  r.transfer = "t1";
  r.view = "v1";
  // Admission is told of 5 bytes in one text part, exactly what "hello" holds, so the content
  // later handed to Done stays within what was reserved.
  r.total = 5;
  r.parts = {ReceivePart{false, 5, "text/plain"}};
  auto a = rig.road->AdmitReceive(*rig.e, r);
  // A refusal at admission is returned as the delivery's result; the admission object is used only
  // after kAdmitted.
  if (a.result != ReceiveResult::kAdmitted) return a.result;
  clip::Snapshot snap;
  clip::Part p;
  p.format = "text/plain";
  p.data = {'h', 'e', 'l', 'l', 'o'};
  snap.parts.push_back(p);
  return a.admission->Done(snap, "", true);
}

TEST(AuditTrail, ReceivedAndAppliedContentIsTraced) {
  Rig rig;
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  ASSERT_EQ(DeliverHello(rig), ReceiveResult::kCommitted);
  // The apply names the item by its receipt, not by its history id. `at(0)` throws if the delivery
  // left no received entry, which ends the test there.
  const std::string receipt = rig.e->GetState(Bg())->received.at(0).receipt_id;
  // "e" and 1 repeat the values of the baseline observed at the start of the test.
  auto ticket = rig.e->BeginApply(Bg(), ApplyRequest{receipt, "e", 1, false});
  ASSERT_TRUE(ticket.has_value()) << ticket.error().Text();
  ApplyResult done;
  done.token = ticket->token;
  done.outcome = std::string(kApplyFailed);
  // The trail translates this code: "permission_denied" reported for an apply is expected back as
  // the step reason "clipboard_permission".
  done.error_code = "permission_denied";
  ASSERT_TRUE(rig.e->ReportApplyResult(Bg(), done).has_value());
  auto all = Traces(rig);
  const Trail* t = FindTrail(all, "receive");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->trace.Origin, "remote");
  EXPECT_EQ(t->trace.HistoryID, "h1");
  // The apply of a committed item lands on that item's trace.
  const std::vector<std::string> want = {"capture/receive.admitted/ok", "commit/commit.stored/ok",
                                         "use/use.apply_requested/ok",
                                         "use/use.apply_failed/failed/clipboard_permission"};
  EXPECT_EQ(t->steps, want);
}

// The sender is revoked while its clip is being committed: the item is
// rolled back, and the trail keeps a failed receive without a history id.
TEST(AuditTrail, SenderRevokedDuringCommitIsTracedAsAFailedReceive) {
  Rig rig;
  // The hook runs while the item is being persisted, after admission has accepted the sender, so
  // the revocation falls between the two checks of its trust.
  rig.history->on_persist = [&] { rig.devices->Set("peer1", "revoked"); };
  EXPECT_EQ(DeliverHello(rig), ReceiveResult::kRefused);
  // One rollback shows that the item had reached the history and was taken out again, which is why
  // the trace below must have an empty history id.
  EXPECT_EQ(rig.history->rolled_back.load(), 1);
  EXPECT_EQ(rig.Diags("receive").back().code, kPermissionDenied);
  auto all = Traces(rig);
  const Trail* t = FindTrail(all, "receive");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->trace.HistoryID, "");
  EXPECT_EQ(t->trace.Impact, "failed");
  // Admission had passed, so its step stays "ok" and the refusal shows on the commit step alone.
  // That step's reason is "unknown", while the diagnostic checked above carries the permission
  // code.
  const std::vector<std::string> want = {"capture/receive.admitted/ok", "commit/commit.failed/failed/unknown"};
  EXPECT_EQ(t->steps, want);
  // No content object may outlive the refused delivery; a count above 0 would mean that the
  // failure path still holds a reference.
  EXPECT_EQ(rig.content->Live(), 0u);
}

// An admitted transfer whose content fails the road's checks (more bytes
// than admission reserved, a staged file outside the staging folder) is a
// failed receive on the trail, without content or history id, as a
// failing commit is.
TEST(AuditTrail, ATransferFailingItsChecksIsTracedAsAFailedReceive) {
  struct Case {
    const char* name;
    std::function<void(clip::Snapshot&)> spoil;
    std::string code;
  } cases[] = {
      {"more than reserved",
       [](clip::Snapshot& s) { s.parts[0].data = {'h', 'e', 'l', 'l', 'o', ' ', 'a', 'l', 'l'}; },
       std::string(kLimitExceeded)},
      {"outside the staging folder", [](clip::Snapshot& s) { s.parts[0].path = "/etc/passwd"; },
       std::string(kPermissionDenied)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The request is built here and not through DeliverHello because the snapshot has to be
    // spoiled between the admission and Done.
    ReceiveRequest r;
    r.backend = "b.one";
    r.source = r.origin = "peer1";
    r.transfer = "t1";
    r.view = "v1";
    r.total = 5;
    r.parts = {ReceivePart{false, 5, "text/plain"}};
    auto a = rig.road->AdmitReceive(*rig.e, r);
    ASSERT_EQ(a.result, ReceiveResult::kAdmitted);
    clip::Snapshot snap;
    clip::Part p;
    p.format = "text/plain";
    p.data = {'h', 'e', 'l', 'l', 'o'};
    snap.parts.push_back(p);
    c.spoil(snap);
    EXPECT_EQ(a.admission->Done(snap, "", true), ReceiveResult::kRefused);
    EXPECT_EQ(rig.Diags("receive").back().code, c.code);
    auto all = Traces(rig);
    const Trail* t = FindTrail(all, "receive");
    ASSERT_NE(t, nullptr) << "no trace of the failed receive";
    EXPECT_EQ(t->trace.Origin, "remote");
    EXPECT_EQ(t->trace.HistoryID, "");
    EXPECT_EQ(t->trace.Impact, "failed");
    // -1 is the size that the summary of a null content object gives, so it tells "no content"
    // from empty content, whose size is 0.
    EXPECT_EQ(t->trace.SizeBytes, -1);
    ASSERT_EQ(t->steps.size(), 2u);
    EXPECT_EQ(t->steps[0], "capture/receive.admitted/ok");
    // Only the beginning is compared, which leaves open the reason that may follow the status.
    EXPECT_EQ(t->steps[1].rfind("commit/commit.failed/failed", 0), 0u) << t->steps[1];
  }
}

// The transport's evidence of how a received clip travelled lands on the
// "receive.admitted" step of its trace, cleaned as the store keeps it.
TEST(AuditTrail, ReceivedTransferCarriesItsRouteEvidence) {
  audit::ReceiveTransfer hybrid;
  hybrid.Route = "hybrid";
  hybrid.DeliveryMode = "live";
  // The two paths carry 3 and 2 bytes, together the 5 of "hello". The relay path below has no
  // duration, which must read back as absent and not as 0.
  hybrid.P2P = audit::ReceivePath{3, 3, 12, "direct"};
  hybrid.Relay = audit::ReceivePath{2, 2, std::nullopt, "derp"};
  audit::ReceiveTransfer relay_only;
  relay_only.Route = "relay";
  relay_only.DeliveryMode = "catchup";
  relay_only.Relay = audit::ReceivePath{1, 5, 40, ""};
  // It differs from the valid relay evidence in its route alone, so its loss shows that an unknown
  // route drops the whole record and not just that field.
  audit::ReceiveTransfer unknown_route = relay_only;
  unknown_route.Route = "carrier_pigeon";
  struct Case {
    const char* name;
    std::optional<audit::ReceiveTransfer> sent;
    std::optional<audit::ReceiveTransfer> kept;  // as read back
  };
  audit::ReceiveTransfer hybrid_kept = hybrid;
  hybrid_kept.Relay->TransportPath.clear();  // a relay path names no transport path
  const std::vector<Case> cases = {
      {"both paths", hybrid, hybrid_kept},
      {"relay only", relay_only, relay_only},
      {"a route outside the set", unknown_route, std::nullopt},
      {"no evidence", std::nullopt, std::nullopt},
  };
  // Presence is compared first. Once both sides agree on it, `!a` covers the case of two absent
  // paths, and a present `a` means that `b` can be dereferenced too.
  auto same_path = [](const std::optional<audit::ReceivePath>& a, const std::optional<audit::ReceivePath>& b) {
    return a.has_value() == b.has_value() &&
           (!a || (a->Chunks == b->Chunks && a->Bytes == b->Bytes && a->DurationMs == b->DurationMs &&
                   a->TransportPath == b->TransportPath));
  };
  for (const auto& c : cases) {
    Rig rig;
    ASSERT_EQ(DeliverHello(rig, c.sent), ReceiveResult::kCommitted) << c.name;
    rig.road->FlushAudit();
    auto& rec = rig.e->audit();
    auto [list, st] = rec.ListTraces(Bg(), audit::ListQuery{});
    ASSERT_TRUE(st.has_value()) << c.name;
    // One delivery in a new rig must leave exactly one trace, so the first entry is surely the
    // received item's.
    ASSERT_EQ(list.Traces.size(), 1u) << c.name;
    auto d = rec.GetTrace(Bg(), list.Traces[0].TraceID);
    ASSERT_TRUE(d.has_value() && d->has_value()) << c.name;
    const auto& steps = (*d)->Steps;
    ASSERT_FALSE(steps.empty()) << c.name;
    ASSERT_EQ(steps[0].Type, "receive.admitted") << c.name;
    // The metadata is required in all four cases, even where no evidence is kept; there only its
    // ReceiveTransfer is absent.
    ASSERT_TRUE(steps[0].Meta.has_value()) << c.name;
    const auto& got = steps[0].Meta->ReceiveTransfer;
    ASSERT_EQ(got.has_value(), c.kept.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Route, c.kept->Route) << c.name;
    EXPECT_EQ(got->DeliveryMode, c.kept->DeliveryMode) << c.name;
    EXPECT_TRUE(same_path(got->P2P, c.kept->P2P)) << c.name;
    EXPECT_TRUE(same_path(got->Relay, c.kept->Relay)) << c.name;
    EXPECT_EQ(steps[0].Meta->BackendID, "b.one") << c.name;
  }
}

// What was copied never reaches the trail: not its records read back, not
// the bytes of its files.
TEST(AuditTrail, NoTraceCarriesTheClipboardContent) {
  // A long and unusual string, so that a hit cannot come by chance from an id, a name or a path.
  const std::string secret = "correct-horse-battery-staple-4711";
  auto b = std::make_shared<TestBackend>("b.one");
  Rig rig({b});
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  const std::string lease = rig.content->Text(rig.inst(), secret);
  ASSERT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e", 2, "change", lease))->disposition, kDispSubmitted);
  auto all = Traces(rig);
  // Without this check an empty trail would pass, since the loop below would have nothing to
  // search.
  ASSERT_NE(FindTrail(all, "observe"), nullptr);
  for (const auto& t : all) {
    auto d = rig.e->audit().GetTrace(Bg(), t.trace.TraceID);
    ASSERT_TRUE(d && *d);
    std::string text = t.trace.TraceID + t.trace.RequestID + t.trace.SourceAppName + t.trace.PrimaryReason;
    for (const auto& step : (*d)->Steps) {
      text += step.Type + step.ReasonCode + step.OperationID + step.ActorID;
      // The metadata is searched in its JSON form, so whatever that form writes out is covered
      // without naming each field here.
      if (step.Meta) text += audit::StepMetaToJson(*step.Meta).dump();
    }
    EXPECT_EQ(text.find(secret), std::string::npos) << t.trace.TraceID;
  }
  // Traces has already drained the road's lane into the recorder; this flush is the recorder's own
  // and must come before its files are read.
  ASSERT_TRUE(rig.e->audit().Flush(Bg()));
  int files = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(rig.dir.path())) {
    const std::string name = f.path().filename().string();
    // A file counts when its name begins with "audit" or its path contains "audit-segments". Other
    // files in the rig's folder are passed over, as the rule under test concerns the trail only.
    if (!f.is_regular_file() || !(name.starts_with("audit") || f.path().string().find("audit-segments") !=
                                                                   std::string::npos)) {
      continue;
    }
    ++files;
    EXPECT_EQ(fsutil::testing::ReadFile(f.path().string()).find(secret), std::string::npos) << f.path();
  }
  // At least one file must have been searched; otherwise a changed file name would let the test
  // pass without looking at anything.
  EXPECT_GT(files, 0);
}

TEST(AuditTrail, ContentSummaryAndReasons) {
  auto part = [](std::string kind, std::string mime, int64_t size) {
    PartRec p;
    p.desc = PartDescriptor{std::move(kind), std::move(mime), "", size};
    return p;
  };
  struct Case {
    const char* name;
    std::vector<PartRec> parts;
    std::string type;
    int64_t size, items;
  };
  // The size adds up all parts, but the item count does not. Two files of 5 and 6 bytes with a
  // 1-byte text give 5 + 6 + 1 = 12 bytes and 2 items, as the text beside files is not counted;
  // without files, text and image count as 2. A directory reference makes the type "directory"
  // even with a plain file next to it.
  const std::vector<Case> cases = {
      {"text and image", {part("representation", "text/plain", 3), part("representation", "image/png", 4)}, "mixed", 7, 2},
      {"two files", {part("file", "", 5), part("file", "", 6), part("representation", "text/plain", 1)}, "mixed", 12, 2},
      {"directory reference",
       {part("file", std::string(kMimeDirectoryReference), 0), part("file", "", 2)},
       "directory",
       2,
       2},
      {"nothing", {}, "unknown", 0, 0},
  };
  for (const auto& c : cases) {
    ContentObj o;
    o.parts = c.parts;
    auto s = SummarizeForAudit(&o);
    EXPECT_EQ(s.content_type, c.type) << c.name;
    EXPECT_EQ(s.size, c.size) << c.name;
    EXPECT_EQ(s.items, c.items) << c.name;
  }
  EXPECT_EQ(SummarizeForAudit(nullptr).size, -1);
  // Error codes are mapped to the trail's own set of reasons; "internal" has no closer match and
  // ends as "unknown".
  EXPECT_EQ(AuditReasonOf("limit_exceeded"), "size_limit");
  EXPECT_EQ(AuditReasonOf("unavailable"), "transport_error");
  EXPECT_EQ(AuditReasonOf("internal"), "unknown");
}

}  // namespace
}  // namespace kivo::engine::road::testing
