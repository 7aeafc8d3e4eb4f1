#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/road/content_key.h"
#include "engine/road/sync_record.h"
#include "engine/road/road_testutil_test.h"
#include "internal/base/base_testutil_test.h"

namespace kivo::engine::road {
namespace {

using testing::Bg;
using testing::Obs;
using testing::Rig;
using testing::TestBackend;

PartRec Rep(std::string mime, std::string data) {
  PartRec p;
  // The size is read here, before the next statement moves the data away; with the two swapped,
  // the descriptor could record 0. For "hi" it records 2.
  p.desc = PartDescriptor{"representation", std::move(mime), "", static_cast<int64_t>(data.size())};
  p.data = std::make_shared<const std::string>(std::move(data));
  return p;
}

// Builds a file part exactly as told: the size is not compared with the disk, and the path or the
// digest may be left empty. A part with an empty path and a digest stands for a file that is known
// by its digest alone.
PartRec FilePart(std::string name, std::string path, int64_t size, std::string sha = "") {
  PartRec p;
  p.desc = PartDescriptor{"file", "", std::move(name), size};
  p.path = std::move(path);
  p.sha256 = std::move(sha);
  return p;
}

// The two objects hold the same representations in opposite order, so both the comparison key and
// the wire hash have to be independent of part order.
TEST(ContentKey, ComparesByValue) {
  ContentObj a;
  a.parts = {Rep("text/plain", "hi"), Rep("text/html", "<b>hi</b>")};
  ContentObj b;
  b.parts = {Rep("text/html", "<b>hi</b>"), Rep("text/plain", "hi")};
  EXPECT_EQ(ContentKey(&a), ContentKey(&b));
  EXPECT_EQ(HashContentParts(a.parts), HashContentParts(b.parts));
  // Null content and content without parts share the empty key, so an empty key means there is
  // nothing to compare. An image attached to content without parts is enough to give it a key of
  // its own.
  EXPECT_EQ(ContentKey(nullptr), "");
  ContentObj empty;
  EXPECT_EQ(ContentKey(&empty), "");
  empty.file_image_png = "png";
  EXPECT_EQ(ContentKey(&empty), "/image/" + cryptoutil::Sha256Hex("png"));

  // A JPEG with a recorded digest hashes like the same bytes in memory.
  ContentObj jpeg_mem;
  jpeg_mem.parts = {Rep("image/jpeg", "JPEGBYTES")};
  ContentObj jpeg_staged;
  PartRec staged;
  // The size is the length of "JPEGBYTES", 9, as Rep records it for the copy in memory. This part
  // has neither data nor a path, so the recorded digest is all the key can be built from.
  staged.desc = PartDescriptor{"representation", "image/jpeg", "", 9};
  staged.sha256 = cryptoutil::Sha256Hex("JPEGBYTES");
  jpeg_staged.parts = {staged};
  EXPECT_EQ(ContentKey(&jpeg_mem), ContentKey(&jpeg_staged));

  // Directory references differ by copy id; the copy form wins over an image.
  ContentObj d1;
  d1.parts = {Rep(std::string(kMimeDirectoryReference), "ref")};
  d1.copy_id = "c1";
  d1.file_image_png = "png";
  // A plain copy of d1 keeps the parts and the image equal, which leaves the copy id as the one
  // difference between the two keys. The ends_with check then shows that the copy form closes the
  // key although an image is attached.
  ContentObj d2 = d1;
  d2.copy_id = "c2";
  EXPECT_NE(ContentKey(&d1), ContentKey(&d2));
  EXPECT_TRUE(ContentKey(&d1).ends_with("/copy/c1"));
}

// Name and size agree for both files (4 bytes each), as happens when a user copies two reports of
// the same name from different folders. If the comparison key relied on those two alone, the
// second copy would read as unchanged and would be lost.
TEST(ContentKey, FilesWithSameNameAndSizeButOtherBytesDiffer) {
  fsutil::testing::TestDir dir;
  const std::string p1 = dir.path() + "/one/report.txt";
  const std::string p2 = dir.path() + "/two/report.txt";
  std::filesystem::create_directories(dir.path() + "/one");
  std::filesystem::create_directories(dir.path() + "/two");
  std::ofstream(p1) << "AAAA";
  std::ofstream(p2) << "BBBB";
  ContentObj a;
  a.parts = {FilePart("report.txt", p1, 4)};
  ContentObj b;
  b.parts = {FilePart("report.txt", p2, 4)};
  // The wire hash keeps the snapshot form; the comparison key does not.
  EXPECT_EQ(HashContentParts(a.parts), HashContentParts(b.parts));
  EXPECT_NE(ContentKey(&a), ContentKey(&b));
  // Recorded digests decide when present.
  ContentObj c;
  // With an empty path there is no file to read, so these two keys can differ only through the
  // recorded digests.
  c.parts = {FilePart("report.txt", "", 4, cryptoutil::Sha256Hex("AAAA"))};
  ContentObj d;
  d.parts = {FilePart("report.txt", "", 4, cryptoutil::Sha256Hex("BBBB"))};
  EXPECT_NE(ContentKey(&c), ContentKey(&d));
  EXPECT_EQ(ContentKey(&c), ContentKey(&c));

  // A representation whose file cannot be read never matches an earlier key.
  ContentObj u;
  PartRec r;
  r.desc = PartDescriptor{"representation", "text/plain", "", 10};
  r.path = dir.path() + "/missing";
  u.parts = {r};
  // The same object is keyed twice and must give two different keys. Callers therefore cannot
  // compute a key again and expect a match when the bytes are unreadable; the content counts as
  // new each time, which errs towards keeping a copy rather than dropping it.
  EXPECT_NE(ContentKey(&u), ContentKey(&u));
}

// Follows one reference count through the lookups: 1 for the lease itself, 2 after a retaining
// lookup, and back to 1 after Unref. A caller that passes retain=true owes exactly one Unref.
TEST(Leases, LookupRules) {
  Rig rig;
  const std::string lease = rig.content->Text(rig.inst(), "x");
  auto c = rig.road->LookupContent(lease, /*retain=*/false);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(rig.content->Refs(lease), 1);
  ASSERT_TRUE(rig.road->LookupContent(lease, /*retain=*/true).has_value());
  EXPECT_EQ(rig.content->Refs(lease), 2);
  rig.content->Unref(*c);
  // An empty lease id is a valid way to say "no content": the lookup succeeds with a null pointer,
  // so callers must test the pointer as well as the result.
  auto none = rig.road->LookupContent("", true);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  // The prefix of the id selects the error. An id from another instance is reported as expired,
  // while an id with this instance's prefix that was never issued is not found. A lease that was
  // issued here and then released is expired too, so the two cases under the same prefix must be
  // told apart.
  EXPECT_EQ(rig.road->LookupContent("other-0011223344556677", false).error().code(), kResourceExpired);
  EXPECT_EQ(rig.road->LookupContent(rig.inst() + "-0011223344556677", false).error().code(), kNotFound);
  rig.content->Release(lease);
  EXPECT_EQ(rig.road->LookupContent(lease, false).error().code(), kResourceExpired);
}

// Walks one epoch through its rules in order; each refused call must leave the state as it was,
// because the later expectations build on the last accepted sequence number.
TEST(Observe, EpochAndSequenceRules) {
  Rig rig;
  const std::string base = rig.content->Text(rig.inst(), "base");
  struct Case {
    Observation o;
    std::string code;
  };
  // The first observation must be a baseline at 1.
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e1", 1, "change", base)).error().code(), kInvalidArgument);
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e1", 2, "baseline", base)).error().code(), kInvalidArgument);
  auto b = rig.e->ObserveClipboard(Bg(), Obs("e1", 1, "baseline", base));
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->disposition, kDispBaseline);
  // Repeat answers the same; other params at the same sequence conflict.
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e1", 1, "baseline", base))->disposition, kDispBaseline);
  EXPECT_EQ(rig.Diags("observe").size(), 1u);
  // Mode is part of what identifies an observation, so sequence 1 sent again as a change is a
  // conflict and not a repeat. Opening another epoch with a change fails differently, as an
  // invalid argument, and so does a baseline at any sequence other than 1.
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e1", 1, "change", base)).error().code(), kConflict);
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e2", 1, "change", base)).error().code(), kInvalidArgument);
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e1", 2, "baseline", base)).error().code(), kInvalidArgument);
  // Same content without a copy id: unchanged, and no diagnostic.
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e1", 3, "change", base))->disposition, kDispUnchanged);
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e1", 3, "change", "")).error().code(), kConflict);
  // Sequence 2 was never accepted, since the baseline sent at 2 was refused, yet it is now behind
  // 3 and conflicts. Numbers may be skipped but may not go backwards.
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e1", 2, "change", "")).error().code(), kConflict);
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e1", 4, "change", ""))->disposition, kDispEmpty);
  // An empty clipboard moves the baseline as well: the first empty reading after content answers
  // empty, and the second finds nothing new and answers unchanged.
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e1", 5, "change", ""))->disposition, kDispUnchanged);
  EXPECT_EQ(rig.Diags("observe").size(), 1u);
  // Malformed.
  Observation bad = Obs("e1", 6, "change", base);
  // Each of the two fields is valid alone; the combination is refused, because a reading marked
  // local-only cannot also be the echo of an apply.
  bad.local_only = true;
  bad.applied_token = "t";
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), bad).error().code(), kInvalidArgument);
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs(std::string(65, 'e'), 1, "baseline")).error().code(),
            kInvalidArgument);
  // Suspension clears the state; only a new baseline is accepted.
  ASSERT_TRUE(rig.e->SetRuntimeState(Bg(), kRuntimeSuspended).has_value());
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e1", 7, "change", base)).error().code(), kInvalidArgument);
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e3", 1, "baseline", base))->disposition, kDispBaseline);
  // The two refusals differ in cause. Before a baseline exists a change is an invalid argument
  // even at the next number, 7; once e3 has its baseline, a change is well formed and is refused
  // because the runtime is suspended.
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e3", 2, "change", base)).error().code(), kSuspended);
  // The one remaining reference belongs to the lease. Every accepted, refused and repeated call
  // above has to balance its own retain, or this count would be higher.
  EXPECT_EQ(rig.content->Refs(base), 1);  // every decision gave its reference back
}

// Follows a single copy the whole way: baseline, change, history item, one submit for each
// backend, and one completed operation that has a target from both.
TEST(Observe, NewCopyIsCommittedAndDispatchedToEveryBackend) {
  auto b1 = std::make_shared<TestBackend>("b.one");
  auto b2 = std::make_shared<TestBackend>("a.two");
  Rig rig({b1, b2});
  ASSERT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline"))->disposition, kDispBaseline);
  const std::string lease = rig.content->Text(rig.inst(), std::string(1024, 'x'));
  auto r = rig.e->ObserveClipboard(Bg(), Obs("e", 2, "change", lease));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->disposition, kDispSubmitted);
  EXPECT_EQ(r->history_id, "h1");
  EXPECT_FALSE(r->operation_id.empty());
  EXPECT_EQ(b1->submits.load(), 1);
  EXPECT_EQ(b2->submits.load(), 1);
  // The baseline moved: the same content again is unchanged.
  const std::string again = rig.content->Text(rig.inst(), std::string(1024, 'x'));
  // The second lease is a different object with the same 1024 bytes, so the answer can only come
  // from comparing content. Nothing is committed or sent for it, which the item count of 1 below
  // confirms.
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e", 3, "change", again))->disposition, kDispUnchanged);
  auto st = rig.e->GetState(Bg());
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->operations.size(), 1u);
  EXPECT_EQ(st->operations[0].phase, "completed");
  EXPECT_EQ(st->operations[0].targets->size(), 2u);
  EXPECT_EQ(rig.history->items.load(), 1);
  // A local-only copy enters history without being sent.
  const std::string local = rig.content->Text(rig.inst(), "secret");
  Observation lo = Obs("e", 4, "change", local);
  lo.local_only = true;
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), lo)->disposition, kDispLocalOnly);
  // The count is still 1 from the earlier send: the local-only copy never reached the backend.
  EXPECT_EQ(b1->submits.load(), 1);
}

// Having no backend affects only the sending. The copy is still committed, so the history id is
// filled in even though the disposition says disabled.
TEST(Observe, WithoutBackendsNothingIsSent) {
  Rig rig;
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  const std::string lease = rig.content->Text(rig.inst(), "t");
  auto r = rig.e->ObserveClipboard(Bg(), Obs("e", 2, "change", lease));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->disposition, kDispDisabled);  // "no_backend" reads as sync disabled for this content
  EXPECT_EQ(r->history_id, "h1");
}

// Applies received content and returns the ticket.
ApplyTicket ApplyEntry(Rig& rig, const std::string& receipt, const std::string& epoch, uint64_t seq) {
  // Epoch and sequence name the last observation the caller knows of. The closing false makes this
  // an apply the user asked for, as opposed to the automatic apply that passes true.
  ApplyRequest req{receipt, epoch, seq, false};
  auto t = rig.e->BeginApply(Bg(), req);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Text());
  // EXPECT_TRUE does not stop the test, so a refused apply yields an empty ticket here;
  // dereferencing the result without the check would be undefined.
  return t ? *t : ApplyTicket{};
}

// Puts text straight into the received list without an admission. The lookup takes its own
// reference before the lease is released; in the opposite order the last reference would go with
// the lease and there would be nothing to hand to AddReceived.
std::string Receive(Rig& rig, const std::string& text) {
  const std::string lease = rig.content->Text(rig.inst(), text);
  ContentPtr c = *rig.road->LookupContent(lease, /*retain=*/true);
  rig.content->Release(lease);
  return rig.road->AddReceived(*rig.e, c, "b.one", "peer1", "", 7, false, std::chrono::minutes(5));
}

// Traces one apply by sequence number: baseline at 1, echo at 2, the write reported at 3, the next
// reading at 4. The applied text must come out as unchanged at the end, or the device would send
// back what it has just received.
TEST(Apply, NoEchoAfterApply) {
  auto backend = std::make_shared<TestBackend>("b.one");
  Rig rig({backend});
  const std::string receipt = Receive(rig, "from afar");
  ASSERT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline"))->disposition, kDispBaseline);
  ApplyTicket t = ApplyEntry(rig, receipt, "e", 1);
  // Only one apply may be live, and this holds even for a second request that names the same
  // entry.
  EXPECT_EQ(rig.e->BeginApply(Bg(), ApplyRequest{receipt, "e", 1, false}).error().code(), kInUse);
  // A reading that carries the token is an echo; the ticket stays live.
  Observation echo = Obs("e", 2, "change", t.lease_id);
  // The token, not the content, marks the reading as an echo, so it can be recognised before the
  // write has been reported.
  echo.applied_token = t.token;
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), echo)->disposition, kDispEcho);
  // The adapter read the clipboard back and reports the write at 3.
  const std::string readback = rig.content->Text(rig.inst(), "from afar");
  ApplyResult res{t.token, "applied", readback, "e", 3, "", ""};
  ASSERT_TRUE(rig.e->ReportApplyResult(Bg(), res).has_value());
  EXPECT_TRUE(rig.e->ReportApplyResult(Bg(), res).has_value());  // a repeat
  // A repeated report succeeds only if it is identical. The same token with another sequence is a
  // different claim about the clipboard and conflicts, and the first report stands.
  res.sequence = 4;
  EXPECT_EQ(rig.e->ReportApplyResult(Bg(), res).error().code(), kConflict);
  // The next reading of the applied content is unchanged, and nothing is sent.
  const std::string next = rig.content->Text(rig.inst(), "from afar");
  // The report already used up sequence 3, so a reading at 3 conflicts. The adapter has to count
  // its own write as one step and continue at 4.
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e", 3, "change", next)).error().code(), kConflict);
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e", 4, "change", next))->disposition, kDispUnchanged);
  // Neither a send nor a history item may come out of applying received content, and the repeated
  // report must not add a second diagnostic.
  EXPECT_EQ(backend->submits.load(), 0);
  EXPECT_EQ(rig.history->items.load(), 0);
  auto st = rig.e->GetState(Bg());
  ASSERT_EQ(st->received.size(), 1u);
  EXPECT_EQ(st->received[0].apply_state, "applied");
  EXPECT_FALSE(st->active_apply.has_value());
  EXPECT_EQ(rig.Diags("apply").size(), 1u);
}

TEST(Apply, CancelledTicketAndChecks) {
  Rig rig;
  const std::string receipt = Receive(rig, "x");
  EXPECT_EQ(rig.e->BeginApply(Bg(), ApplyRequest{"nope", "", 0, false}).error().code(), kNotFound);
  // No observation has been made yet, so a request that names epoch "e" at 1 does not match the
  // road's state. An empty epoch with sequence 0 is how a caller says that it has none.
  EXPECT_EQ(rig.e->BeginApply(Bg(), ApplyRequest{receipt, "e", 1, false}).error().code(), kConflict);
  ApplyTicket t = ApplyEntry(rig, receipt, "", 0);
  // A baseline cancels the ticket; one "cancelled" diagnostic is published by it.
  ASSERT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline"))->disposition, kDispBaseline);
  auto diags = rig.Diags("apply");
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].result, "cancelled");
  // The cancelled ticket still occupies the apply slot, because its holder has not reported yet
  // and may be writing to the clipboard. The slot is not given to another apply on the strength of
  // the cancellation.
  EXPECT_EQ(rig.e->BeginApply(Bg(), ApplyRequest{receipt, "e", 1, false}).error().code(), kInUse);
  // Reporting success for a cancelled ticket is a conflict and ends the ticket, so the failed
  // report that follows finds nothing current. The diagnostic published at the cancellation stays
  // the only one.
  ApplyResult applied{t.token, "applied", "", "e", 2, "", ""};
  EXPECT_EQ(rig.e->ReportApplyResult(Bg(), applied).error().code(), kConflict);
  // After the conflict ended it, the failed report is no longer current.
  EXPECT_EQ(rig.e->ReportApplyResult(Bg(), ApplyResult{t.token, "failed", "", "", 0, "", ""}).error().code(),
            kConflict);
  EXPECT_EQ(rig.Diags("apply").size(), 1u);
  // Malformed reports.
  EXPECT_EQ(rig.e->ReportApplyResult(Bg(), ApplyResult{t.token, "done", "", "", 0, "", ""}).error().code(),
            kInvalidArgument);
  // A failed report must leave this field empty, since it describes content that was written, and
  // nothing was.
  EXPECT_EQ(rig.e->ReportApplyResult(Bg(), ApplyResult{t.token, "failed", "", "", 0, "c", ""}).error().code(),
            kInvalidArgument);
  EXPECT_EQ(rig.e->ReportApplyResult(Bg(), ApplyResult{t.token, "applied", "", "", 0, std::string(129, 'c'), ""})
                .error()
                .code(),
            kInvalidArgument);
}

// A holder that never reports must not block applies for good. The lifetime is exact: one
// millisecond before it the ticket is still in use, and when the last millisecond has passed a new
// apply can begin.
TEST(Apply, AbandonedTicketCountsAsFailedAfterItsLifetime) {
  runtime::FakeClock clock;
  Rig rig({}, &clock);
  const std::string first = Receive(rig, "x");
  const std::string second = Receive(rig, "y");
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  ApplyTicket t = ApplyEntry(rig, first, "e", 1);
  clock.Advance(kApplyTicketLifetime - std::chrono::milliseconds(1));
  EXPECT_EQ(rig.e->BeginApply(Bg(), ApplyRequest{second, "e", 1, false}).error().code(), kInUse);
  clock.Advance(std::chrono::milliseconds(1));
  // Success here implies that the first ticket has been ended. Its entry turns to failed with the
  // code timeout, while the second entry is the one now applying.
  ApplyTicket t2 = ApplyEntry(rig, second, "e", 1);
  EXPECT_NE(t2.token, t.token);
  auto diags = rig.Diags("apply");
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].result, "failed");
  EXPECT_EQ(diags[0].code, "timeout");
  auto st = rig.e->GetState(Bg());
  for (const auto& r : st->received) {
    EXPECT_EQ(r.apply_state, r.receipt_id == first ? "failed" : "applying");
  }
  // The late holder's report is no longer current.
  EXPECT_EQ(rig.e->ReportApplyResult(Bg(), ApplyResult{t.token, "failed", "", "", 0, "", ""}).error().code(),
            kConflict);
}

// The clipboard loop applies the first listed entry that is not superseded:
// an older entry left behind by a failed apply must not hide a newer one, and
// a send older than one already applied automatically is marked superseded.
TEST(Apply, ReceivedListsNewestFirstWithSupersededMark) {
  Rig rig;
  // Like Receive, but with the sender's own sequence number as a parameter, because the superseded
  // mark depends on the order of sending and the list on the order of arrival.
  auto receive = [&](const std::string& text, uint64_t send_seq) {
    const std::string lease = rig.content->Text(rig.inst(), text);
    ContentPtr c = *rig.road->LookupContent(lease, /*retain=*/true);
    rig.content->Release(lease);
    return rig.road->AddReceived(*rig.e, c, "b.one", "peer1", "", send_seq, false, std::chrono::minutes(5));
  };
  auto listed = [&] {
    std::vector<std::pair<std::string, bool>> out;
    auto st = rig.e->GetState(Bg());
    EXPECT_TRUE(st.has_value());
    if (st) {
      for (const auto& r : st->received) out.emplace_back(r.receipt_id, r.auto_apply_superseded);
    }
    return out;
  };
  using List = std::vector<std::pair<std::string, bool>>;
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  const std::string failed = receive("big", 3);
  ApplyTicket t = ApplyEntry(rig, failed, "e", 1);
  ASSERT_TRUE(rig.e->ReportApplyResult(Bg(), ApplyResult{t.token, "failed", "", "", 0, "", "write_failed"}).has_value());
  const std::string newer = receive("after", 4);
  // The failed entry was sent at 3, before the newer one at 4, yet it is not marked: a newer
  // arrival alone supersedes nothing, and only an automatic apply that succeeds does.
  EXPECT_EQ(listed(), (List{{newer, false}, {failed, false}}));

  // The closing true marks the apply as automatic, which is what makes sequence 4 the mark that
  // later arrivals are measured against.
  auto auto_t = rig.e->BeginApply(Bg(), ApplyRequest{newer, "e", 1, true});
  ASSERT_TRUE(auto_t.has_value()) << auto_t.error().Text();
  const std::string readback = rig.content->Text(rig.inst(), "after");
  ASSERT_TRUE(rig.e->ReportApplyResult(Bg(), ApplyResult{auto_t->token, "applied", readback, "e", 2, "", ""})
                  .has_value());
  // The applied entry is dismissed before the late one arrives, so the road has to remember the
  // applied sequence apart from the entry itself.
  ASSERT_TRUE(rig.e->DismissReceived(Bg(), newer).has_value());
  // A send that arrives late behind one already applied is superseded; so is
  // the failed one, which is older still.
  const std::string late = receive("late", 2);
  // Both entries were sent before 4 (at 2 and 3), so both are marked. The late one comes first
  // although it was sent earliest, because the list runs by arrival.
  EXPECT_EQ(listed(), (List{{late, true}, {failed, true}}));
}

// Ids that start with these prefixes are refused as malformed instead of being looked up, so an
// outside caller cannot cancel the road's own work. The comparison is case-sensitive: "OBS:x" is
// an ordinary id that merely does not exist.
TEST(Submissions, CancelRefusesReservedPrefixes) {
  Rig rig;
  for (std::string id : {"obs:x", "recv:y"}) {
    EXPECT_EQ(rig.e->CancelSubmission(Bg(), id).error().code(), kInvalidArgument) << id;
  }
  EXPECT_EQ(rig.e->CancelSubmission(Bg(), "OBS:x").error().code(), kNotFound);
}

// Eight threads share one request id, four with each lease. Whichever request gets in first, its
// three twins join it and the four others conflict, so the counts are fixed at 4 and 4 although
// the winner is not.
TEST(Submissions, ReusedRequestIDWithAnotherRequestConflicts) {
  Rig rig;
  const std::string l1 = rig.content->Text(rig.inst(), "a");
  const std::string l2 = rig.content->Text(rig.inst(), "b");
  SubmitRequest r1;
  r1.request_id = "req-1";
  r1.lease_id = l1;
  r1.origin = "explicit";
  SubmitRequest r2 = r1;
  r2.lease_id = l2;
  std::atomic<int> ok{0};
  std::atomic<int> conflicts{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while earlier threads
    // are still choosing their request.
    ts.emplace_back([&, i] {
      auto r = rig.road->CommitSubmission(*rig.e, Bg(), false, i % 2 == 0 ? r1 : r2);
      if (r) {
        ++ok;
      } else if (r.error().code() == kConflict) {
        ++conflicts;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(conflicts.load(), 4);
  EXPECT_EQ(rig.history->items.load(), 1);
}

// All eight calls carry the same epoch, sequence, lease and copy id, so they are one observation
// repeated. One of them is carried out and the rest receive its answer: eight results say
// submitted, with one item and one send behind them.
TEST(Observe, ConcurrentIdenticalReadingsMakeOneHistoryItem) {
  auto b = std::make_shared<TestBackend>("b.one");
  Rig rig({b});
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  const std::string lease = rig.content->Text(rig.inst(), "copy", "copy-1");
  std::vector<std::thread> ts;
  std::atomic<int> submitted{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto r = rig.e->ObserveClipboard(Bg(), Obs("e", 2, "change", lease, "copy-1"));
      if (r && r->disposition == kDispSubmitted) ++submitted;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(submitted.load(), 8);
  EXPECT_EQ(rig.history->items.load(), 1);
  EXPECT_EQ(b->submits.load(), 1);
}

TEST(Observe, ConcurrentApplyAndObservationsNeverEcho) {
  auto b = std::make_shared<TestBackend>("b.one");
  Rig rig({b});
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  // Each round uses up two numbers: round 0 applies at 1, reports at 2 and reads at 3, and round 1
  // applies at 3. The ticket always has to name the reading that closed the round before.
  for (int round = 0; round < 20; ++round) {
    const std::string text = "round " + std::to_string(round);
    const std::string receipt = Receive(rig, text);
    auto st = rig.e->GetState(Bg());
    (void)st;
    // The adapter's sequence numbers: it owns the epoch, one thread at a time.
    static uint64_t seq = 1;
    ApplyTicket t = ApplyEntry(rig, receipt, "e", seq);
    // Reads the state while the report is being handled, so that the two paths contend for the
    // road's locks. What the read returns does not matter.
    std::thread other([&] { (void)rig.e->GetState(Bg()); });
    const std::string readback = rig.content->Text(rig.inst(), text);
    ASSERT_TRUE(rig.e->ReportApplyResult(Bg(), ApplyResult{t.token, "applied", readback, "e", ++seq, "", ""}));
    other.join();
    const std::string next = rig.content->Text(rig.inst(), text);
    EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e", ++seq, "change", next))->disposition, kDispUnchanged);
  }
  EXPECT_EQ(b->submits.load(), 0);
}

}  // namespace
}  // namespace kivo::engine::road

namespace kivo::engine::road {
namespace {

TEST(Commit, EntryPointChecks) {
  auto a = std::make_shared<TestBackend>("a.one");
  auto b = std::make_shared<TestBackend>("b.two");
  Rig rig({a, b});
  const std::string lease = rig.content->Text(rig.inst(), "hello");
  CommitRequest local;
  local.request_id = "r1";
  local.lease_id = lease;
  local.local_only = true;
  // A list that is present but empty still counts as a choice of targets, which contradicts
  // local_only. Leaving the optional unset is the way to say nothing about targets.
  local.device_ids = std::vector<std::string>{};
  EXPECT_EQ(rig.e->CommitContent(Bg(), local).error().message(), "local-only commit cannot select sync targets");
  for (std::string id : {"obs:1", "recv:1", ""}) {
    CommitRequest c;
    c.request_id = id;
    c.lease_id = lease;
    EXPECT_EQ(rig.e->CommitContent(Bg(), c).error().message(), "invalid submission RequestID") << id;
  }
  CommitRequest dup;
  dup.request_id = "r2";
  dup.lease_id = lease;
  dup.backend_ids = std::vector<std::string>{"a.one", "a.one"};
  EXPECT_EQ(rig.e->CommitContent(Bg(), dup).error().message(), "BackendIDs has a repeated ID");
  dup.backend_ids = std::vector<std::string>{"zzz.none"};
  EXPECT_EQ(rig.e->CommitContent(Bg(), dup).error().message(), "unknown sync backend");
  // The backend list is cleared so that the device check is the only one left that can refuse the
  // request.
  dup.backend_ids = std::nullopt;
  dup.device_ids = std::vector<std::string>{"nobody"};
  EXPECT_EQ(rig.e->CommitContent(Bg(), dup).error().message(), "unknown device");
  SendHistoryRequest hs{"r3", "h1", {}, std::nullopt, false};
  EXPECT_EQ(rig.e->SendHistory(Bg(), hs).error().code(), kInvalidArgument);

  // The same lease is still usable after all the refusals above, so a rejected request must not
  // consume it or start a submission.
  CommitRequest ok;
  ok.request_id = "r4";
  ok.lease_id = lease;
  auto r = rig.e->CommitContent(Bg(), ok);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->phase, "committed");
  EXPECT_EQ(r->sync_disposition, "queued");
  ASSERT_EQ(r->backend_results.size(), 2u);
  EXPECT_EQ(r->backend_results[0].backend_id, "a.one");
  // A finished submission can still be looked up by its request id and gives the same operation.
  // Reserved ids are refused as malformed here too, and unknown ones are not found.
  auto got = rig.e->GetSubmission(Bg(), "r4");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->operation_id, r->operation_id);
  EXPECT_EQ(rig.e->GetSubmission(Bg(), "obs:x").error().code(), kInvalidArgument);
  EXPECT_EQ(rig.e->GetSubmission(Bg(), "nope").error().code(), kNotFound);
}

// Backend ids form a set: {"b", "a"} and {"a", "b"} under one request id have to hash alike.
// Otherwise a client that retries with another order would get a conflict instead of its first
// result.
TEST(Commit, SubmitContentNormalisesBackendLists) {
  auto a = std::make_shared<TestBackend>("a");
  auto b = std::make_shared<TestBackend>("b");
  Rig rig({a, b});
  const std::string lease = rig.content->Text(rig.inst(), "hello");
  SubmitContentRequest req{"s1", lease, "explicit", std::vector<std::string>{"b", "a"}, std::nullopt};
  auto first = rig.e->SubmitContent(Bg(), req);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // The same set in another order is the same request: it joins.
  req.backend_ids = std::vector<std::string>{"a", "b"};
  auto again = rig.e->SubmitContent(Bg(), req);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(rig.history->items.load(), 1);
  // A new request id is needed here. Under "s1" the changed list would be compared with the
  // finished request, and the unknown backend would not be what is tested.
  req.request_id = "s2";
  req.backend_ids = std::vector<std::string>{"a", "ghost"};
  EXPECT_EQ(rig.e->SubmitContent(Bg(), req).error().message(), "unknown sync backend");
  req.origin = "clipboard";
  EXPECT_EQ(rig.e->SubmitContent(Bg(), req).error().code(), kInvalidArgument);
}

}  // namespace
}  // namespace kivo::engine::road

namespace kivo::engine::road {
namespace {

// Builds a request that passes the size and origin checks: the total equals the single part and
// the origin equals the source. The view is derived from the transfer, so "t1" from peer1 has the
// de-duplication key {peer1, t1, v-t1}, which later tests spell out by hand.
ReceiveRequest TextRequest(const std::string& transfer, int64_t size, std::string source = "peer1") {
  ReceiveRequest r;
  r.backend = "b.one";
  r.source = source;
  r.origin = source;
  r.transfer = transfer;
  r.view = "v-" + transfer;
  r.total = size;
  r.parts = {ReceivePart{false, size, "text/plain"}};
  r.send_seq = 1;
  return r;
}

clip::Snapshot TextSnap(const std::string& text) {
  clip::Snapshot s;
  clip::Part p;
  p.format = "text/plain";
  p.data.assign(text.begin(), text.end());
  s.parts.push_back(p);
  return s;
}

// Lets a test prove that a refusal came before storage was asked for; a check of the stored bytes
// alone would also pass if room had been reserved and given back.
int Reserves(Rig& rig) {
  base::MutexLock l(rig.store->mu);
  return rig.store->reserve_calls;
}

// Gives `snap` (a 5-byte text) up to a fresh admission, by DoneGiving or,
// with `complete`, by CompleteGiving as the peer transport answers its
// sender; `at_commit` runs while the history stores the item.
void GiveUpAndCommit(bool complete, clip::Snapshot& snap, std::function<void()> at_commit) {
  SCOPED_TRACE(complete ? "CompleteGiving" : "DoneGiving");
  Rig rig;
  auto a = rig.road->AdmitReceive(*rig.e, TextRequest("t1", 5));
  ASSERT_EQ(a.result, ReceiveResult::kAdmitted);
  // The hook runs inside the commit, the only moment at which the test can see whether the
  // transport's buffers and the content's are held at the same time.
  rig.history->on_persist = std::move(at_commit);
  if (complete) {
    // The callers' hooks go on reading the snapshot after this std::move. That works because the
    // giving calls take it by reference and empty its parts in place, instead of moving the whole
    // object away.
    EXPECT_EQ(a.admission->CompleteGiving(std::move(snap), ""), "committed");
  } else {
    EXPECT_EQ(a.admission->DoneGiving(std::move(snap), "", true), ReceiveResult::kCommitted);
  }
  auto st = rig.e->GetState(Bg());
  ASSERT_EQ(st->received.size(), 1u);
  EXPECT_EQ(st->received[0].content.total_size, 5);
}

// A transport that gives its snapshot up has its in-memory parts let go as
// soon as the content holds their bytes, before the commit: a received text
// is held once, not twice, while the history stores it.
TEST(Receive, AGivenUpSnapshotIsLetGoBeforeTheCommit) {
  for (const bool complete : {false, true}) {
    clip::Snapshot snap = TextSnap("hello");
    // Starts at the failing value, so the test also fails if the hook never runs or the helper
    // stops early at its own ASSERT. In the hook a part count other than 1 counts as held too,
    // since the part itself has to stay and only its bytes go.
    bool held_at_commit = true;
    GiveUpAndCommit(complete, snap,
                    [&] { held_at_commit = snap.parts.size() != 1 || !snap.parts[0].data.empty(); });
    EXPECT_FALSE(held_at_commit) << complete;
  }
}

// A part the transport read into a buffer it gave up (`held`) becomes the
// content's own buffer: at the commit the bytes are still in that buffer
// (never copied out of it) and the snapshot no longer holds it.
TEST(Receive, AHeldPartBecomesTheContentsBufferUncopied) {
  for (const bool complete : {false, true}) {
    clip::Snapshot snap = TextSnap("");
    auto held = std::make_shared<const std::string>("hello");
    snap.parts[0].held = held;
    // The weak pointer observes the buffer without owning it, and the local owner is dropped at
    // once. If it were kept, the buffer would stay alive anyway and a road that copied the bytes
    // would pass.
    const std::weak_ptr<const std::string> buffer = held;
    held.reset();
    bool kept_at_commit = false;
    // Both halves are needed: the buffer is still alive and the snapshot has let go of it, so what
    // keeps it alive has to be the content.
    GiveUpAndCommit(complete, snap, [&] { kept_at_commit = !buffer.expired() && !snap.parts[0].held; });
    EXPECT_TRUE(kept_at_commit) << complete;
  }
}

TEST(Receive, AdmitsDeliversAndRecognisesDuplicates) {
  Rig rig;
  auto a = rig.road->AdmitReceive(*rig.e, TextRequest("t1", 5));
  ASSERT_EQ(a.result, ReceiveResult::kAdmitted);
  // A second copy while the first is in flight.
  EXPECT_EQ(rig.road->AdmitReceive(*rig.e, TextRequest("t1", 5)).result, ReceiveResult::kInFlight);
  EXPECT_EQ(a.admission->Done(TextSnap("hello"), "", true), ReceiveResult::kCommitted);
  // Finishing the admission again returns the first answer without delivering again; the single
  // received entry below shows it.
  EXPECT_EQ(a.admission->Done(TextSnap("hello"), "", true), ReceiveResult::kCommitted);  // once
  auto st = rig.e->GetState(Bg());
  ASSERT_EQ(st->received.size(), 1u);
  EXPECT_EQ(st->received[0].history_id, "h1");
  EXPECT_EQ(st->received[0].peer_id, "peer1");
  {
    // Processors see the sender, as the history item keeps it.
    base::MutexLock l(rig.pipeline->mu);
    EXPECT_EQ(rig.pipeline->sources, (std::vector<ClipSource>{{"remote_device", "peer1", ""}}));
  }
  {
    base::MutexLock l(rig.store->mu);
    // The de-duplication row is put in by hand, with the key that TextRequest yields. With it in
    // place, the next offer is turned away as already received instead of being admitted anew.
    rig.store->rows.insert(DedupKey{"peer1", "t1", "v-t1"});
  }
  EXPECT_EQ(rig.road->AdmitReceive(*rig.e, TextRequest("t1", 5)).result, ReceiveResult::kAlreadyReceived);
}

// A relay receive's de-duplication row keeps the envelope's signature,
// whether the clip is committed with its row or only the row is written.
TEST(Receive, RelayReceiveKeepsItsSignatureInTheDedupRow) {
  // Runs all four combinations, because the row is written by two different paths: together with
  // the history item when the clip is persisted, and straight to the store when it is not. A
  // direct receive has to leave the signature empty on both.
  for (const bool persist : {true, false}) {
    for (const bool relay : {true, false}) {
      SCOPED_TRACE(std::string(persist ? "persisted" : "not persisted") + (relay ? ", relay" : ", direct"));
      Rig rig;
      rig.pipeline->persist = persist;
      ReceiveRequest req = TextRequest("r1", 5);
      if (relay) {
        req.relay = std::make_shared<RelayCommit>();
        req.relay->signature = "sig-1";
        req.relay->audit_gen = rig.e->audit().Generation();
      }
      auto a = rig.road->AdmitReceive(*rig.e, req);
      ASSERT_EQ(a.result, ReceiveResult::kAdmitted);
      ASSERT_EQ(a.admission->Done(TextSnap("hello"), "", true),
                persist ? ReceiveResult::kCommitted : ReceiveResult::kDelivered);
      // The flag is set in both cases, including the one that writes only the row, so whoever
      // holds the relay record learns that the receive was made durable.
      if (relay) {
        EXPECT_TRUE(req.relay->committed.load());
      }
      const std::string want = relay ? "sig-1" : "";
      if (persist) {
        base::MutexLock l(rig.history->mu);
        ASSERT_EQ(rig.history->dedups.size(), 1u);
        EXPECT_EQ(rig.history->dedups[0].relay_signature, want);
      } else {
        base::MutexLock l(rig.store->mu);
        const DedupKey key{"peer1", "r1", "v-r1"};
        // The presence check has to come first: operator[] adds a missing key with an empty
        // signature, and that would satisfy the direct case even if no row had been written.
        ASSERT_EQ(rig.store->signatures.count(key), 1u);
        EXPECT_EQ(rig.store->signatures[key], want);
      }
    }
  }
}

// Every case takes a request that would pass and breaks one thing, so each refusal has a single
// cause. The reservation count of 0 afterwards fixes the order: the request and its sender are
// judged before any storage is set aside.
TEST(Receive, RefusesBadRequestsAndSendersBeforeReservingStorage) {
  Rig rig;
  rig.devices->Set("stranger", "pending");
  struct Case {
    const char* name;
    ReceiveRequest req;
  };
  std::vector<Case> cases;
  auto sizes_off = TextRequest("t", 5);
  sizes_off.total = 6;
  cases.push_back({"sizes do not add up", sizes_off});
  auto empty_rep = TextRequest("t", 0);
  cases.push_back({"empty representation", empty_rep});
  auto wrong_origin = TextRequest("t", 5);
  wrong_origin.origin = "someone-else";
  cases.push_back({"origin differs", wrong_origin});
  auto original = TextRequest("t", 5);
  // This backend is an ordinary plug-in, and an original image is accepted from the built-in peer
  // transport alone. The same image type is admitted under that transport's id in the staging test
  // further down.
  original.parts[0].mime = "image/jpeg";
  cases.push_back({"original image from another backend", original});
  cases.push_back({"untrusted sender", TextRequest("t", 5, "stranger")});
  cases.push_back({"unknown sender", TextRequest("t", 5, "nobody")});
  for (const auto& c : cases) {
    EXPECT_EQ(rig.road->AdmitReceive(*rig.e, c.req).result, ReceiveResult::kRefused) << c.name;
  }
  EXPECT_EQ(Reserves(rig), 0);
  // A binding that only sends text refuses a text-only clip.
  {
    base::MutexLock l(rig.devices->mu);
    rig.devices->directions = DevicePort::Directions{"send_only", "", ""};
  }
  EXPECT_EQ(rig.road->AdmitReceive(*rig.e, TextRequest("t", 5)).result, ReceiveResult::kRefused);
  EXPECT_EQ(Reserves(rig), 0);
  // The refusal by direction is recorded as a policy decision, so diagnostics can tell a user's
  // setting from a malformed request.
  ASSERT_EQ(rig.Diags("receive").back().result, "policy_filtered");
}

TEST(Receive, StagedPathsMustStayInsideTheStagingRoot) {
  Rig rig;
  ReceiveRequest req = TextRequest("t2", 4);
  req.parts = {ReceivePart{true, 4, ""}};
  UpdateSettingsRequest up;
  auto st = rig.e->GetState(Bg());
  up.expected_revision = st->settings.revision;
  up.value = st->settings.value;
  // File sync is switched on so that a file part is admitted, and the refusal at delivery can then
  // come only from the path. The update has to carry the current revision.
  up.value.sync.files = true;
  ASSERT_TRUE(rig.e->UpdateSettings(Bg(), up).has_value());
  auto a = rig.road->AdmitReceive(*rig.e, req);
  ASSERT_EQ(a.result, ReceiveResult::kAdmitted);
  const std::string outside = rig.dir.path() + "/secret.txt";
  std::ofstream(outside) << "keep";
  clip::Snapshot snap;
  // The path starts with the inbox and then climbs out through "..", so comparing prefixes as text
  // would let it through. The size matches the 4 bytes of "keep", which leaves the location as the
  // reason to refuse.
  snap.files.push_back(clip::File{"secret.txt", a.admission->Inbox() + "/../../secret.txt", 4, false});
  EXPECT_EQ(a.admission->Done(snap, "", true), ReceiveResult::kRefused);
  // Cleaning up after a refusal must not follow the snapshot's path either: the file outside the
  // staging directory has to survive.
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(rig.e->GetState(Bg())->received.empty());
  base::MutexLock l(rig.store->mu);
  EXPECT_EQ(rig.store->stored, 0);  // the reservation went back
}

// An original image arrives exactly as admitted: staged as a regular file
// of its declared size with its digest, inside the staging directory, and a
// well-formed image of its type; and nothing arrives beyond what admission
// reserved room for.
TEST(Receive, StagedContentMustMatchItsAdmission) {
  // The smallest sound classic TIFF header: its first directory at offset
  // 8, within the file.
  const std::string tiff("II\x2a\x00\x08\x00\x00\x00\x00\x00", 10);
  const std::string tiff_sha = cryptoutil::Sha256Hex(tiff);
  // Removes the old file before writing, so each call leaves a new regular file at the path
  // instead of writing through whatever was there.
  auto stage = [](const std::string& path, const std::string& bytes) {
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary) << bytes;
  };
  struct Case {
    const char* name;
    // Receives the sound snapshot (part 0 is the text "hi", part 1 the staged image) and spoils
    // one property of it just before delivery.
    std::function<void(clip::Snapshot&, const std::string& dir)> change;
    ReceiveResult want;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"as admitted", [](clip::Snapshot&, const std::string&) {}, ReceiveResult::kCommitted, ""},
      {"other size", [](clip::Snapshot& s, const std::string&) { s.parts[1].size = 9; }, ReceiveResult::kRefused,
       "invalid_argument"},
      {"missing", [](clip::Snapshot& s, const std::string&) { s.parts.pop_back(); }, ReceiveResult::kRefused,
       "invalid_argument"},
      {"held in memory", [](clip::Snapshot& s, const std::string&) { s.parts[1].data = {'t', 'i', 'f', 'f'}; },
       ReceiveResult::kRefused, "invalid_argument"},
      {"malformed digest", [](clip::Snapshot& s, const std::string&) { s.parts[1].sha256 = std::string(64, 'G'); },
       ReceiveResult::kRefused, "invalid_argument"},
      {"a link",
       [](clip::Snapshot& s, const std::string& dir) {
         // The link points at the sound image inside the same directory, so its size, digest and
         // format would all pass if it were followed. It is refused for being a link.
         std::filesystem::create_symlink(s.parts[1].path, dir + "/link.tif");
         s.parts[1].path = dir + "/link.tif";
       },
       ReceiveResult::kRefused, "invalid_argument"},
      // The file named in the snapshot becomes a link after staging (to a
      // sound copy inside the staging directory): no link is followed.
      {"swapped for a link after staging",
       [&](clip::Snapshot& s, const std::string& dir) {
         // The copy is made before the original is removed, and the link then takes the original's
         // name. The snapshot itself is unchanged, so only a look at the file at delivery time can
         // notice the swap.
         stage(dir + "/copy.tif", tiff);
         std::filesystem::remove(s.parts[1].path);
         std::filesystem::create_symlink(dir + "/copy.tif", s.parts[1].path);
       },
       ReceiveResult::kRefused, "invalid_argument"},
      {"bytes other than the digest",
       [&](clip::Snapshot& s, const std::string&) {
         // Only the last byte changes and the size stays at 10, which means the digest has to be
         // computed from the file again and not taken on the sender's word.
         std::string other = tiff;
         other[9] = '\x01';
         stage(s.parts[1].path, other);
       },
       ReceiveResult::kRefused, "invalid_argument"},
      // Right size and digest, but not a TIFF image.
      {"not an image",
       [&](clip::Snapshot& s, const std::string&) {
         // This text is also 10 bytes long and its digest is replaced to match, so the size and
         // digest checks both pass and the image check is left to refuse it.
         const std::string text = "plain text";
         stage(s.parts[1].path, text);
         s.parts[1].sha256 = cryptoutil::Sha256Hex(text);
       },
       ReceiveResult::kRefused, "invalid_argument"},
      {"gone before delivery", [](clip::Snapshot& s, const std::string&) { std::filesystem::remove(s.parts[1].path); },
       ReceiveResult::kRefused, "unavailable"},
      {"beyond the reservation", [](clip::Snapshot& s, const std::string&) { s.parts[0].data.push_back('!'); },
       ReceiveResult::kRefused, "limit_exceeded"},
  };
  for (const auto& c : cases) {
    Rig rig;
    // The 12 bytes are 2 for the text and 10 for the image. The last case lengthens the text to
    // "hi!", which makes 13 and goes beyond the room that was reserved.
    ReceiveRequest req = TextRequest("o1", 12);
    req.backend = "builtin.nettrell";
    req.parts = {ReceivePart{false, 2, "text/plain"}, ReceivePart{false, 10, "image/tiff"}};
    auto a = rig.road->AdmitReceive(*rig.e, req);
    ASSERT_EQ(a.result, ReceiveResult::kAdmitted) << c.name;
    const std::string dir = a.admission->Inbox() + "/s1";
    std::filesystem::create_directories(dir);
    stage(dir + "/img.tif", tiff);
    clip::Snapshot snap = TextSnap("hi");
    clip::Part img;
    img.format = "image/tiff";
    img.path = dir + "/img.tif";
    img.size = 10;
    img.sha256 = tiff_sha;
    snap.parts.push_back(img);
    c.change(snap, dir);
    EXPECT_EQ(a.admission->Done(snap, dir, true), c.want) << c.name;
    EXPECT_EQ(rig.e->GetState(Bg())->received.size(), c.want == ReceiveResult::kCommitted ? 1u : 0u) << c.name;
    // The code separates the kinds of refusal: a file that has vanished is unavailable, too many
    // bytes exceed a limit, and a mismatch is an invalid argument. The result alone would be
    // refused for all of them.
    EXPECT_EQ(rig.Diags("receive").back().code, c.code) << c.name;
    if (c.want != ReceiveResult::kCommitted) {
      base::MutexLock l(rig.store->mu);
      EXPECT_EQ(rig.store->stored, 0) << c.name;  // the reservation went back
    }
  }
}

// The sender was trusted at admission and loses that trust before the bytes are delivered, so the
// check has to be made again at delivery. A live content count of 0 shows that what was built for
// the clip has been given back.
TEST(Receive, DeviceRevokedMidDeliveryLeavesNothingBehind) {
  Rig rig;
  auto a = rig.road->AdmitReceive(*rig.e, TextRequest("t3", 5));
  ASSERT_EQ(a.result, ReceiveResult::kAdmitted);
  rig.devices->Set("peer1", "revoked");
  EXPECT_EQ(a.admission->Done(TextSnap("hello"), "", true), ReceiveResult::kRefused);
  EXPECT_TRUE(rig.e->GetState(Bg())->received.empty());
  EXPECT_EQ(rig.history->items.load(), 0);
  EXPECT_EQ(rig.content->Live(), 0u);
}

TEST(Receive, EntriesAreEvictedAtTheirCapAndExpireAfterAnApply) {
  runtime::FakeClock clock;
  ResourcePolicy res;
  // With room for two entries, the third delivery has to push one out.
  res.max_received = 2;
  Rig rig({}, &clock, res);
  std::vector<std::string> receipts;
  for (int i = 0; i < 3; ++i) {
    auto a = rig.road->AdmitReceive(*rig.e, TextRequest("c" + std::to_string(i), 2));
    ASSERT_EQ(a.result, ReceiveResult::kAdmitted);
    ASSERT_EQ(a.admission->Done(TextSnap("hi"), "", true), ReceiveResult::kCommitted);
  }
  auto st = rig.e->GetState(Bg());
  ASSERT_EQ(st->received.size(), 2u);
  EXPECT_EQ(rig.content->Live(), 2u);  // the evicted entry gave its content back
  // An entry held by an apply outlives its expiry until the apply ends.
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  ApplyTicket t = ApplyEntry(rig, st->received[0].receipt_id, "e", 1);
  // The clock is now past the lifetime of both entries. The idle one disappears, while the one
  // being applied stays until its ticket ends; the failed report then removes it at once because
  // it has already expired.
  clock.Advance(rig.e->resources().received_ttl + std::chrono::seconds(1));
  st = rig.e->GetState(Bg());
  ASSERT_EQ(st->received.size(), 1u);
  EXPECT_EQ(st->received[0].apply_state, "applying");
  ASSERT_TRUE(rig.e->ReportApplyResult(Bg(), ApplyResult{t.token, "failed", "", "", 0, "", "x"}).has_value());
  EXPECT_TRUE(rig.e->GetState(Bg())->received.empty());
  // The ticket came with a lease that holds its own reference, separate from the entry's. The
  // holder must release it, or the content would outlive the entry.
  rig.content->Release(t.lease_id);
  EXPECT_EQ(rig.content->Live(), 0u);
}

}  // namespace
}  // namespace kivo::engine::road

namespace kivo::engine::road {
namespace {

TEST(Transfer, InboxDeliversAndReportsFailures) {
  Rig rig;
  // An offer without parts is refused outright. The next one is a single byte over 64 MiB
  // (67108865) and shows that the limit applies to one part.
  TransferOffer bad{"t", "v", {}};
  EXPECT_EQ(rig.road->AdmitTransfer(*rig.e, bad).error().message(), "invalid transfer offer");
  TransferOffer big{"t", "v", {TransferPart{false, "text/plain", "", (int64_t{64} << 20) + 1}}};
  EXPECT_EQ(rig.road->AdmitTransfer(*rig.e, big).error().message(), "transfer part is too large");
  // The odd spacing and capitals are deliberate: the content delivered below names "text/plain"
  // and is accepted, so the offered type has to be normalised before the two are compared.
  TransferOffer offer{"t1", "v1", {TransferPart{false, " Text/Plain ", "", 5}}};
  auto inbox = rig.road->AdmitTransfer(*rig.e, offer);
  ASSERT_TRUE(inbox.has_value()) << inbox.error().Text();
  EXPECT_TRUE(std::filesystem::is_directory((*inbox)->Dir()));
  // The same transfer while the first is open is refused.
  EXPECT_EQ(rig.road->AdmitTransfer(*rig.e, offer).error().code(), kPermissionDenied);
  TransferContent content;
  content.representations.push_back({"text/plain", "hello"});
  ASSERT_TRUE((*inbox)->Complete(content).has_value());
  auto st = rig.e->GetState(Bg());
  ASSERT_EQ(st->received.size(), 1u);
  EXPECT_EQ(st->received[0].channel_id, "transfer");
  // A completion the delivery refuses says so.
  auto second = rig.road->AdmitTransfer(*rig.e, TransferOffer{"t2", "v2", {TransferPart{false, "text/plain", "", 5}}});
  ASSERT_TRUE(second.has_value());
  TransferContent wrong;
  // The offer promised a text of 5 bytes, but the completion brings a file of that size from
  // outside the inbox, so equal totals do not make it acceptable.
  TransferContent::File f{"x", rig.dir.path() + "/elsewhere", 5};
  wrong.files.push_back(f);
  EXPECT_FALSE((*second)->Complete(wrong).has_value());
  auto third = rig.road->AdmitTransfer(*rig.e, TransferOffer{"t3", "v3", {TransferPart{false, "text/plain", "", 5}}});
  ASSERT_TRUE(third.has_value());
  // The directory name is saved before Abort, which removes the directory.
  const std::string dir = (*third)->Dir();
  (*third)->Abort();
  EXPECT_FALSE(std::filesystem::exists(dir));
  base::MutexLock l(rig.store->mu);
  // Three offers of 5 bytes each were admitted. The refused completion and the abort both returned
  // their share, which leaves the 5 bytes of the first.
  EXPECT_EQ(rig.store->stored, 5);  // only the delivered entry holds bytes
}

// The answer goes back to the sender, so it must not promise more than happened: "delivered" when
// the clip was passed on without a history item, "committed" only with one, and "failed" when the
// delivery was refused.
TEST(Receive, CompleteAnswersTheTrueReceiptStage) {
  Rig rig;
  rig.pipeline->persist = false;
  auto a = rig.road->AdmitReceive(*rig.e, TextRequest("r1", 2));
  ASSERT_EQ(a.result, ReceiveResult::kAdmitted);
  EXPECT_EQ(a.admission->Complete(TextSnap("hi"), ""), "delivered");  // no history item was made
  rig.pipeline->persist = true;
  auto b = rig.road->AdmitReceive(*rig.e, TextRequest("r2", 2));
  ASSERT_EQ(b.result, ReceiveResult::kAdmitted);
  EXPECT_EQ(b.admission->Complete(TextSnap("hi"), ""), "committed");
  auto c = rig.road->AdmitReceive(*rig.e, TextRequest("r3", 2));
  ASSERT_EQ(c.result, ReceiveResult::kAdmitted);
  rig.devices->Set("peer1", "revoked");
  EXPECT_EQ(c.admission->Complete(TextSnap("hi"), ""), "failed");
}

// An entry cannot be dismissed while an apply holds it. A "deferred" report ends the apply but
// keeps the entry, so the dismissal that follows succeeds.
TEST(Receive, DismissUnknownReceiptIsNotFound) {
  Rig rig;
  auto a = rig.road->AdmitReceive(*rig.e, TextRequest("d1", 2));
  ASSERT_EQ(a.admission->Done(TextSnap("hi"), "", true), ReceiveResult::kCommitted);
  const std::string receipt = rig.e->GetState(Bg())->received.at(0).receipt_id;
  EXPECT_EQ(rig.e->DismissReceived(Bg(), "nope").error().code(), kNotFound);
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  ApplyTicket t = ApplyEntry(rig, receipt, "e", 1);
  EXPECT_EQ(rig.e->DismissReceived(Bg(), receipt).error().code(), kInUse);
  ASSERT_TRUE(rig.e->ReportApplyResult(Bg(), ApplyResult{t.token, "deferred", "", "", 0, "", ""}).has_value());
  rig.content->Release(t.lease_id);
  EXPECT_TRUE(rig.e->DismissReceived(Bg(), receipt).has_value());
  EXPECT_TRUE(rig.e->GetState(Bg())->received.empty());
  EXPECT_EQ(rig.content->Live(), 0u);
}

}  // namespace
}  // namespace kivo::engine::road

namespace kivo::engine::road {
namespace {

// Imports content with `n` text parts, or files of the given sizes.
std::string Import(Rig& rig, size_t reps, std::vector<int64_t> files = {}) {
  ContentObj o;
  // Each part is one byte and has a MIME type of its own, so the number of parts is also the total
  // size in bytes.
  for (size_t i = 0; i < reps; ++i) o.parts.push_back(Rep("text/x-" + std::to_string(i), "x"));
  for (size_t i = 0; i < files.size(); ++i) {
    // Files carry a size and a digest but no path, so a file of 100 MiB costs nothing to set up.
    // The digest is taken from the index and only keeps the files distinct.
    o.parts.push_back(FilePart("f" + std::to_string(i), "", files[i], cryptoutil::Sha256Hex(std::to_string(i))));
  }
  return rig.content->Import(rig.inst(), std::move(o));
}

TEST(Dispatch, DispositionsAtTheirLimits) {
  struct Case {
    const char* name;
    size_t reps;
    std::vector<int64_t> files;
    std::string origin;  // "explicit" or "clipboard"
    std::function<void(Settings&)> settings;
    std::string disp;
    // What the single backend is expected to report; disp above it is the submission's overall
    // answer. They can differ: a file over the automatic limit is auto_file_too_large for the
    // backend but policy_filtered overall.
    std::string backend_disp;
  };
  const int64_t MiB = int64_t{1} << 20;
  std::vector<Case> cases = {
      {"4096 parts pass", 4096, {}, "explicit", nullptr, "queued", "queued"},
      {"4097 parts are filtered", 4097, {}, "explicit", nullptr, "policy_filtered", "policy_filtered"},
      {"automatic file at the cross-network limit passes", 0, {100 * MiB}, "clipboard",
       [](Settings& s) {
         s.sync.files = true;
         s.sync.cross_network_file_max_bytes = 100 * MiB;
         // The last value is the backend's own cap on automatic files, and at 0 it does not hold
         // back this file of 100 MiB. That is the opposite of cross_network_file_max_bytes, where
         // 0 blocks automatic files altogether.
         s.backend_policies["b.one"] = BackendSyncPolicy{true, true, true, 0};
       },
       "queued", "queued"},
      {"automatic file over the cross-network limit", 0, {100 * MiB + 1}, "clipboard",
       [](Settings& s) {
         // The file is 100 MiB plus one byte, so this case and the one before it sit on either
         // side of the limit and show that the limit itself is allowed.
         s.sync.files = true;
         s.sync.cross_network_file_max_bytes = 100 * MiB;
       },
       "policy_filtered", "auto_file_too_large"},
      {"cross-network limit 0 blocks automatic files", 0, {1}, "clipboard",
       [](Settings& s) {
         s.sync.files = true;
         s.sync.cross_network_file_max_bytes = 0;
       },
       "policy_filtered", "auto_file_too_large"},
      {"total at the limit passes", 3, {}, "explicit", [](Settings& s) { s.limits.max_total_bytes = 3; }, "queued",
       "queued"},
      {"total over the limit fails", 4, {}, "explicit", [](Settings& s) { s.limits.max_total_bytes = 3; }, "failed",
       "failed"},
      {"sync off disables every backend", 1, {}, "explicit", [](Settings& s) { s.sync.enabled = false; },
       "disabled", "disabled"},
      {"automatic sync off is not requested", 1, {}, "clipboard", [](Settings& s) { s.sync.automatic = false; },
       "not_requested", "not_requested"},
      {"text not allowed by policy", 1, {}, "explicit",
       [](Settings& s) { s.backend_policies["b.one"] = BackendSyncPolicy{false, true, false, 0}; },
       "policy_filtered", "policy_filtered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<TestBackend>("b.one");
    Rig rig({backend});
    if (c.settings) {
      auto st = rig.e->GetState(Bg());
      UpdateSettingsRequest up;
      // The update starts from the current value and names its revision, so each case changes only
      // the fields it sets and the rest keep their defaults.
      up.expected_revision = st->settings.revision;
      up.value = st->settings.value;
      c.settings(up.value);
      auto u = rig.e->UpdateSettings(Bg(), up);
      ASSERT_TRUE(u.has_value()) << u.error().Text();
    }
    const std::string lease = Import(rig, c.reps, c.files);
    SubmitRequest req;
    req.request_id = "d";
    req.lease_id = lease;
    req.origin = c.origin;
    auto r = rig.road->CommitSubmission(*rig.e, Bg(), false, req);
    // The call succeeds in every case, even where the disposition is "failed": a limit on sending
    // is reported in the result and does not undo the commit.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->sync_disposition, c.disp);
    ASSERT_EQ(r->backend_results.size(), 1u);
    EXPECT_EQ(r->backend_results[0].disposition, c.backend_disp);
    // An operation exists only when something was queued, so callers must expect an empty
    // operation id with every other disposition.
    EXPECT_EQ(r->operation_id.empty(), c.disp != "queued");
  }
}

}  // namespace
}  // namespace kivo::engine::road

namespace kivo::engine::road {
namespace {

TEST(SyncRecord, SummaryRules) {
  auto target = [](std::string backend, std::string state) {
    return TargetStatus{backend + "/device/x", backend, "device", "x", state, "", std::nullopt, std::nullopt};
  };
  // Results say what each backend decided, and targets say how its deliveries went; the summary
  // needs both. A queued backend without a target counts as failed, because nothing was delivered.
  // A backend with no_targets is neutral next to one that sent, so the clip stays "sent", while a
  // filtered one lowers it to "partial".
  struct Case {
    const char* name;
    std::vector<BackendSubmissionResult> results;
    std::vector<TargetStatus> targets;
    std::string state;
  };
  std::vector<Case> cases = {
      {"pending while a target runs", {{"a", "queued", std::nullopt}}, {target("a", "queued")}, "pending"},
      {"sent", {{"a", "queued", std::nullopt}}, {target("a", "succeeded")}, "sent"},
      {"queued without targets failed", {{"a", "queued", std::nullopt}}, {}, "failed"},
      {"one sent one failed backend", {{"a", "queued", std::nullopt}, {"b", "failed", NewErr(kUnavailable, "x")}},
       {target("a", "succeeded")}, "partial"},
      {"sent but another filtered", {{"a", "queued", std::nullopt}, {"b", "policy_filtered", std::nullopt}},
       {target("a", "succeeded")}, "partial"},
      {"nothing requested", {{"a", "disabled", std::nullopt}}, {}, "not_requested"},
      {"nobody to send to", {{"a", "no_targets", std::nullopt}}, {}, "no_targets"},
      {"sent, another backend had nobody", {{"a", "queued", std::nullopt}, {"b", "no_targets", std::nullopt}},
       {target("a", "succeeded")}, "sent"},
      {"failed, another backend had nobody", {{"a", "failed", NewErr(kUnavailable, "x")}, {"b", "no_targets", std::nullopt}},
       {}, "failed"},
      {"nobody, another backend disabled", {{"a", "disabled", std::nullopt}, {"b", "no_targets", std::nullopt}}, {},
       "no_targets"},
  };
  for (const auto& c : cases) EXPECT_EQ(Summarize(c.results, c.targets).state, c.state) << c.name;
  auto s = Summarize({{"b", "failed", NewErr(kLimitExceeded, "x")}}, {});
  EXPECT_EQ(s.backends["b"].error_code, "limit_exceeded");
  s = Summarize({{"b", "no_targets", std::nullopt}}, {});
  // The three fields are the backend's state, the disposition it came from and the error code,
  // which is empty here because having nobody to send to is not an error.
  EXPECT_EQ(s.backends["b"], (HistoryPort::BackendSync{"no_targets", "no_targets", ""}));
}

// A clip meant to sync is written "pending" in its own commit (a run that
// stops before its send leaves it for the next start to mark
// "interrupted"); its link then leaves a final state, also when the send
// found nothing to record. A clip not meant to sync is written as before
// and its link writes nothing.
TEST(SyncRecord, TheIntentToSyncIsWrittenWithTheItem) {
  struct Case {
    const char* name;
    bool sync_on = true;
    bool automatic_on = true;
    bool local_only = false;
    bool idle = false;      // the backend has nobody to send to
    bool backend = true;    // a backend is there at all
    std::string written;    // the state committed with the item
    // Each entry is a state, a slash and the number of targets written with it, in the order of
    // the writes. An empty list means that the link wrote nothing.
    std::vector<std::string> recorded;  // what the link wrote after
    bool suspend_at_commit = false;     // the host suspends networking meanwhile
  };
  const std::vector<Case> cases = {
      {"sent", true, true, false, false, true, "pending", {"sent/1"}},
      {"nobody to send to", true, true, false, true, true, "pending", {"no_targets/0"}},
      {"no backend", true, true, false, false, false, "pending", {"not_requested/0"}},
      {"sync off", false, true, false, false, true, "", {}},
      {"automatic sync off", true, false, false, false, true, "", {}},
      {"local only", true, true, true, false, true, "", {}},
      {"dispatch refused after the commit", true, true, false, false, true, "pending", {"interrupted/0"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_shared<TestBackend>("b.one");
    b->idle = c.idle;
    Rig rig(c.backend ? std::vector<std::shared_ptr<SyncBackend>>{b} : std::vector<std::shared_ptr<SyncBackend>>{});
    auto st = rig.e->GetState(Bg());
    UpdateSettingsRequest up;
    up.expected_revision = st->settings.revision;
    up.value = st->settings.value;
    up.value.sync.enabled = c.sync_on;
    up.value.sync.automatic = c.automatic_on;
    ASSERT_TRUE(rig.e->UpdateSettings(Bg(), up));
    SubmitRequest req;
    req.request_id = "intent";
    req.lease_id = rig.content->Text(rig.inst(), "x");
    req.origin = "clipboard";
    req.local_only = c.local_only;
    // The suspension is marked at once and then waits for the running
    // submission; the commit goes on once it is marked.
    std::thread suspend;
    if (c.suspend_at_commit) {
      rig.history->on_persist = [&] {
        // The suspension runs on its own thread and must not be joined inside this hook: it waits
        // for the very submission that is calling the hook, so both would wait for ever.
        suspend = std::thread([&] { (void)rig.e->SetRuntimeState(Bg(), kRuntimeSuspended); });
        // The engine's state is read on a thread of its own: this one holds
        // the commit gate, and entering the engine under it would take the
        // two locks in the order opposite to the suspension's.
        std::atomic<bool> marked{false};
        std::thread watch([&] {
          marked = base::testing::WaitUntil([&] { return rig.e->GetState(Bg())->runtime == kRuntimeSuspended; },
                                            std::chrono::seconds(60));
        });
        watch.join();
        ASSERT_TRUE(marked.load());
      };
    }
    auto r = rig.road->CommitSubmission(*rig.e, Bg(), false, req);
    // The join is possible only now that the submission has returned. It also has to happen before
    // any ASSERT can leave the loop body, since destroying a joinable std::thread ends the
    // process.
    if (suspend.joinable()) suspend.join();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_FALSE(r->history_id.empty());
    EXPECT_EQ(rig.history->PersistedStates(), std::vector<std::string>{c.written});
    EXPECT_EQ(rig.history->SyncStates(r->history_id), c.recorded);
    // With no backend present there is nobody to name, so the final state is written without any
    // backend rows.
    if (c.recorded == std::vector<std::string>{"not_requested/0"}) {
      EXPECT_TRUE(rig.history->LastBackends(r->history_id).empty());
    }
  }
}

// An automatic copy of a file over the backend's automatic cap is kept and
// not sent; its item now says why (the backend's row carries the
// disposition), where it used to keep no trace of the send at all.
TEST(SyncRecord, AFileHeldBackByTheAutomaticCapSaysSoOnItsItem) {
  auto backend = std::make_shared<TestBackend>("b.one");
  Rig rig({backend});
  auto st = rig.e->GetState(Bg());
  UpdateSettingsRequest up;
  up.expected_revision = st->settings.revision;
  up.value = st->settings.value;
  up.value.sync.files = true;
  // The last value caps automatic files at 4 bytes and the file below has 5. File sync and the
  // file type are both allowed, which leaves the cap as the reason it is held back.
  up.value.backend_policies["b.one"] = BackendSyncPolicy{true, true, true, 4};
  ASSERT_TRUE(rig.e->UpdateSettings(Bg(), up));
  SubmitRequest req;
  req.request_id = "cap";
  req.lease_id = Import(rig, 0, {5});
  req.origin = "clipboard";
  auto r = rig.road->CommitSubmission(*rig.e, Bg(), false, req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->backend_results.size(), 1u);
  EXPECT_EQ(r->backend_results[0].disposition, "auto_file_too_large");
  ASSERT_FALSE(r->history_id.empty());
  EXPECT_EQ(rig.history->SyncStates(r->history_id), std::vector<std::string>{"not_requested/0"});
  auto backends = rig.history->LastBackends(r->history_id);
  ASSERT_TRUE(backends.contains("b.one"));
  EXPECT_EQ(backends["b.one"], (HistoryPort::BackendSync{"not_requested", "auto_file_too_large", ""}));
}

// The backend keeps its target open until Deliver, which separates the two writes: "pending" when
// the send is linked to its item and "sent" when the last target ends.
TEST(SyncRecord, SendIsRecordedAtLinkAndAtCompletion) {
  auto backend = std::make_shared<TestBackend>("b.one", /*deliver=*/false);
  Rig rig({backend});
  const std::string lease = rig.content->Text(rig.inst(), "x");
  CommitRequest c;
  c.request_id = "rec";
  c.lease_id = lease;
  auto r = rig.e->CommitContent(Bg(), c);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(rig.history->SyncStates(r->history_id), std::vector<std::string>{"pending/1"});
  backend->Deliver();
  EXPECT_EQ(rig.history->SyncStates(r->history_id), (std::vector<std::string>{"pending/1", "sent/1"}));
  EXPECT_EQ(rig.e->GetState(Bg())->operations.at(0).outcome, "success");
}

// A send that completes while its commit links it to the item writes its
// final targets after the link's own write: the item ends "sent", not with
// the queued states the link saw. Each round holds the recordings (another
// item's write is kept waiting) while the commit links its item and its
// target is delivered, so both writes queue up for the same turn.
TEST(SyncRecord, ASendThatCompletesWhileItsItemIsLinkedEndsRecordedAsSent) {
  auto backend = std::make_shared<TestBackend>("b.one", /*deliver=*/false);
  Rig rig({backend});
  base::Mutex mu;
  base::CondVar cv;
  std::string hold;  // the item whose next write is held
  bool holding = false, release = false;
  // Blocks the first write for the chosen item until the test releases it. The name is cleared on
  // entry, so the hold works once and later writes pass. Since recordings take turns, every write
  // that comes after this one queues behind it.
  rig.history->on_sync_state = [&](std::string_view id) {
    base::MutexLock l(mu);
    if (id != hold) return;
    hold.clear();
    holding = true;
    cv.SignalAll();
    while (!release) cv.Wait(mu);
  };
  auto commit = [&](const std::string& id, const std::string& text) {
    CommitRequest c;
    c.request_id = id;
    c.lease_id = rig.content->Text(rig.inst(), text);
    return rig.e->CommitContent(Bg(), c);
  };
  auto phase = [&](const std::string& history) {
    const auto state = rig.e->GetState(Bg());
    for (const auto& op : state->operations)
      if (op.history_id == history) return op.phase;
    return std::string();
  };
  auto pending = [&] {
    base::MutexLock l(backend->mu);
    return backend->pending.size();
  };
  for (int round = 0; round < 32; ++round) {
    SCOPED_TRACE(round);
    // This commit finishes before the hold is set, so its own "pending" write is not stopped. The
    // write that gets held is the one its delivery causes.
    auto held = commit(fmt::format("held-{}", round), fmt::format("held {}", round));
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    {
      base::MutexLock l(mu);
      hold = held->history_id;
      holding = release = false;
    }
    // The delivery needs its own thread because it will be stuck in the hook. The test waits until
    // the hook has been entered, so the raced commit cannot get its writes in first.
    std::thread finish_held([&] { backend->Deliver(); });
    {
      base::MutexLock l(mu);
      while (!holding) cv.Wait(mu);
    }
    std::optional<Result<SubmissionResult>> raced;
    std::thread link([&] { raced = commit(fmt::format("raced-{}", round), fmt::format("raced {}", round)); });
    // The held target has already been taken from the list, so the one pending now belongs to the
    // raced commit: its send is registered, while its link has yet to be recorded.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return pending() == 1; }, std::chrono::seconds(10)));
    std::thread deliver([&] { backend->Deliver(); });
    // The raced send is over (or its commit is) before the hold lifts.
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          // Completion is read from the engine's state and not from the history, whose writes are
          // still blocked. Waiting for it makes sure that the final state exists before the queued
          // link write gets its turn.
          const auto ops = rig.e->GetState(Bg())->operations;
          return std::any_of(ops.begin(), ops.end(), [&](const Operation& op) {
            return op.request_id == fmt::format("raced-{}", round) && op.phase == "completed";
          });
        },
        std::chrono::seconds(10)));
    {
      base::MutexLock l(mu);
      release = true;
      cv.SignalAll();
    }
    finish_held.join();
    deliver.join();
    link.join();
    ASSERT_TRUE(raced && raced->has_value());
    const std::string item = (*raced)->history_id;
    EXPECT_EQ(phase(item), "completed");
    const auto states = rig.history->SyncStates(item);
    ASSERT_FALSE(states.empty());
    // Only the last write is fixed. A "pending/1" may come before it, but if the link's older view
    // were written last, the item would show an unfinished send for good.
    EXPECT_EQ(states.back(), "sent/1") << fmt::format("{}", fmt::join(states, " "));
  }
}

}  // namespace
}  // namespace kivo::engine::road

namespace kivo::engine::road {
namespace {

TEST(Observe, SubmissionOutcomesMapToDispositions) {
  auto backend = std::make_shared<TestBackend>("b.one");
  backend->idle = true;
  Rig rig({backend});
  ASSERT_TRUE(rig.e->ObserveClipboard(Bg(), Obs("e", 1, "baseline")).has_value());
  // Nobody to send to: "no_targets" without an error, and the baseline moves.
  const std::string a = rig.content->Text(rig.inst(), "a");
  auto r = rig.e->ObserveClipboard(Bg(), Obs("e", 2, "change", a));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->disposition, kDispNoTargets);
  EXPECT_EQ(r->history_id, "h1");
  const std::string a2 = rig.content->Text(rig.inst(), "a");
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e", 3, "change", a2))->disposition, kDispUnchanged);
  // A refused observation (the caller's context already ended) leaves the
  // baseline where it was.
  auto [dead, cancel] = runtime::Context::WithCancel(Bg());
  cancel();
  const std::string b = rig.content->Text(rig.inst(), "b");
  Observation o = Obs("e", 4, "change", b);
  // Ties the observation to the caller's context, which has been cancelled already, so it has to
  // be refused before it changes anything.
  o.cancel_on_context = true;
  EXPECT_FALSE(rig.e->ObserveClipboard(dead, o).has_value());
  // Reads "a" again after the refused "b". Unchanged shows that the baseline is still "a"; if the
  // refused reading had moved it, "a" would count as a new copy here.
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), Obs("e", 5, "change", a2))->disposition, kDispUnchanged);
  // A local-only copy with the baseline's content is still a new copy.
  Observation lo = Obs("e", 6, "change", a2);
  lo.local_only = true;
  EXPECT_EQ(rig.e->ObserveClipboard(Bg(), lo)->disposition, kDispLocalOnly);
}

}  // namespace
}  // namespace kivo::engine::road

namespace kivo::engine::road {
namespace {

// The request id identifies the text: the same text joins the finished commit and gets its history
// id, and another text conflicts. The joined call is answered before the text is imported, hence
// one import in total.
TEST(Commit, AutomaticTextJoinsAndConflicts) {
  Rig rig;
  EXPECT_EQ(rig.e->CommitAutomaticText(Bg(), "a1", "").error().code(), kInvalidArgument);
  EXPECT_EQ(rig.e->CommitAutomaticText(Bg(), "obs:a", "t").error().code(), kInvalidArgument);
  auto r = rig.e->CommitAutomaticText(Bg(), "a1", "typed");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->phase, "committed");
  auto again = rig.e->CommitAutomaticText(Bg(), "a1", "typed");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->history_id, r->history_id);
  EXPECT_EQ(rig.content->imports.load(), 1);  // the join imported nothing
  EXPECT_EQ(rig.e->CommitAutomaticText(Bg(), "a1", "other").error().code(), kConflict);
  // The caller never sees a lease for this text, so the entry point has to release what it
  // imported itself, also on the paths that join or conflict.
  EXPECT_EQ(rig.content->Live(), 0u);
}

}  // namespace
}  // namespace kivo::engine::road
