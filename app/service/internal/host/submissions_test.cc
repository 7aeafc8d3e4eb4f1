/*
 * Drives Submissions through a fake engine whose commits can be held back, and a fake clock that
 * moves only when told to. Holding a commit keeps its record running for as long as a test needs,
 * which makes joins, timeouts and a full table repeatable without sleeping. Most of the cases go
 * through Fixture, which decodes the JSON snapshot before submitting; the last ones call the
 * operation filter and the digest directly. A synchronous Submit returns only after its task has
 * stored the outcome, so counters and labels can be checked straight after it.
 */
#include "app/service/internal/host/submissions.h"

#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/localapi/errors.h"

namespace kivo::host {
namespace {

// Its GetSubmission finds nothing, so a successful read in these tests must have come from the
// table of Submissions, not from the engine.
class FakeEngine final : public SubmissionEngine {
 public:
  Result<SubmissionResult> Commit(const runtime::Context& ctx, const api::SubmitInput& in, clip::Snapshot) override {
    commits++;
    // Ends when the test fires `release` or the submission's context is cancelled; the check below
    // tells the two apart.
    if (block) (void)release.Wait(ctx);
    if (ctx.Done()) return Fail(engine::NewErr(engine::kCancelled, "cancelled"));
    return Committed(in.request_id, disposition);
  }
  Result<SubmissionResult> SendHistory(const runtime::Context&, const api::SubmitInput& in) override {
    sends++;
    return Committed(in.request_id, "queued");
  }
  static SubmissionResult Committed(const std::string& id, const std::string& disposition) {
    SubmissionResult r;
    r.request_id = id;
    r.phase = "committed";
    r.item_id = "inst-" + id;
    r.history_id = "h-" + id;
    r.sync_disposition = disposition;
    return r;
  }
  Result<SubmissionResult> GetSubmission(const runtime::Context&, const std::string&) override {
    return Fail(engine::NewErr(engine::kNotFound, "no such submission (it may have expired)"));
  }
  Status CancelSubmission(const runtime::Context&, const std::string&) override {
    return Fail(engine::NewErr(engine::kNotFound, "submission not found"));
  }
  std::atomic<int> commits{0}, sends{0};
  // A plain bool that commit threads read, so set it only while no commit is running.
  bool block = false;
  runtime::Signal release;
  std::string disposition = "queued";
};

// Two calls with the same id but different text give different digests, which is how the tests
// provoke a conflict.
api::SubmitInput Text(std::string id, std::string text = "aGk=") {
  api::SubmitInput in;
  in.request_id = std::move(id);
  in.snapshot = {{"Parts", {{{"Format", "text/plain"}, {"Data", text}}}}};
  return in;
}

struct Fixture {
  Fixture() {
    eng = std::make_shared<FakeEngine>();
    subs = std::make_unique<Submissions>(eng, clock, [this](const std::string& info) {
      std::lock_guard<std::mutex> l(sent_mu);
      sent.push_back(info);
    });
  }
  ~Fixture() {
    // Must come before Close: held commits run under a background context that nobody cancels, so
    // Close would otherwise wait for ever.
    eng->release.Fire();
    subs->Close();
  }
  // The request with its JSON snapshot decoded, as the route hands it on.
  Result<SubmissionResult> Submission(const runtime::Context& ctx, const std::string& id) {
    return subs->Submission(ctx, id);
  }
  Result<SubmissionResult> Submit(const runtime::Context& ctx, const api::SubmitInput& in) {
    // A request without a snapshot, such as a history resend, is decoded as an empty object.
    auto snap = clip::FromJson(in.snapshot.is_null() ? nlohmann::json::object() : in.snapshot);
    EXPECT_TRUE(snap) << in.snapshot;
    return subs->Submit(ctx, bg, in, snap ? std::move(*snap) : clip::Snapshot{});
  }
  runtime::Context bg = runtime::Context::Background();
  runtime::FakeClock clock;
  std::shared_ptr<FakeEngine> eng;
  std::mutex sent_mu;  // submission tasks emit from their own threads
  // Filled before the record's signal fires, so a test may read it without the lock once a
  // synchronous Submit has returned.
  std::vector<std::string> sent;
  // Declared last and so destroyed first, while the clock it refers to and the members its
  // callback uses still exist.
  std::unique_ptr<Submissions> subs;
};

std::string Code(const Error& e) { return api::ReasonOf(e); }

TEST(SubmissionsTest, ARepeatedRequestJoinsTheRunningSubmission) {
  Fixture f;
  f.eng->block = true;
  auto a = Text("r1");
  a.async = true;
  auto first = f.Submit(f.bg, a);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->phase, "processing");
  std::optional<Result<SubmissionResult>> waited;
  auto b = Text("r1");  // differs only in async
  // The thread may run before or after the release. It finds the record of "r1" either way, so the
  // expected single commit does not depend on timing.
  std::thread t([&] { waited = f.Submit(f.bg, b); });
  f.eng->release.Fire();
  t.join();
  ASSERT_TRUE(*waited);
  EXPECT_EQ((*waited)->phase, "committed");
  EXPECT_EQ(f.eng->commits, 1);
  // The label comes from the task, not from the callers, so two callers of one submission yield
  // one label.
  EXPECT_EQ(f.sent, std::vector<std::string>{"text"});
  auto read = f.subs->Submission(f.bg, "r1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->phase, "committed");
}

TEST(SubmissionsTest, EachRefusalSaysWhatWentWrong) {
  Fixture f;
  // Keeps each record running, so that the full table below has no finished one to evict.
  f.eng->block = true;
  auto a = Text("r1");
  a.async = true;
  ASSERT_TRUE(f.Submit(f.bg, a));
  // Another snapshot under the same id.
  auto conflict = f.Submit(f.bg, Text("r1", "aG8="));
  ASSERT_FALSE(conflict);
  // A caller that stops waiting.
  auto [gone, cancel] = runtime::Context::WithCancel(f.bg);
  cancel();
  // Has the same digest as the first request, as async is left out of it, so it joins the held
  // record. The commit cannot finish yet, which leaves the cancelled context as the only way out
  // of the wait.
  auto timeout = f.Submit(gone, Text("r1"));
  ASSERT_FALSE(timeout);
  // A full table.
  for (size_t i = 1; i < kMaxSubmissions; i++) {
    auto in = Text("fill" + std::to_string(i));
    in.async = true;
    ASSERT_TRUE(f.Submit(f.bg, in));
  }
  auto full = f.Submit(f.bg, Text("one-too-many"));
  ASSERT_FALSE(full);
  f.eng->release.Fire();
  f.subs->Close();
  auto closed = f.Submit(f.bg, Text("late"));
  ASSERT_FALSE(closed);
  // The rows refer to the errors inside the results above, so those results must stay alive until
  // the loop is done.
  struct Row {
    const Error& e;
    std::string code;
  } rows[] = {{conflict.error(), "conflict"}, {timeout.error(), "timeout"}, {full.error(), "resource_exhausted"},
              {closed.error(), "closed"}};
  std::set<std::string> texts;
  for (const auto& r : rows) {
    EXPECT_EQ(Code(r.e), r.code);
    EXPECT_EQ(r.e.Text().find("desktop adapter request failed"), std::string::npos) << r.e.Text();
    texts.insert(r.e.Text());
  }
  EXPECT_EQ(texts.size(), 4u);
}

TEST(SubmissionsTest, ARunningSubmissionWhoseEngineRecordIsGoneReportsTheError) {
  Fixture f;
  f.eng->block = true;
  auto a = Text("r1");
  a.async = true;
  ASSERT_TRUE(f.Submit(f.bg, a));
  // The record is in the table but its signal has not fired, so the read goes on to the engine.
  auto read = f.subs->Submission(f.bg, "r1");
  ASSERT_FALSE(read);
  EXPECT_EQ(Code(read.error()), "not_found");
}

TEST(SubmissionsTest, RequestChecksAndFailedRecords) {
  Fixture f;
  struct Case {
    api::SubmitInput in;
    std::string message;
  };
  auto local = Text("x");
  local.local_only = true;
  // An empty list is still a list: its presence alone is refused together with local_only.
  local.device_ids = std::vector<std::string>{};
  auto resend = Text("y");
  resend.local_only = true;
  resend.history_id = "h";
  for (auto& c : std::vector<Case>{{Text(""), "request_id is required (at most 128 bytes)"},
                                   {Text(std::string(129, 'a')), "request_id is required (at most 128 bytes)"},
                                   {local, "local_only commit cannot select sync targets"},
                                   {resend, "local_only commit cannot resend existing history"}}) {
    auto r = f.Submit(f.bg, c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.message);
    EXPECT_EQ(api::AsRefusal(r.error())->status, 400);
  }
  // History together with a snapshot: the task fails and keeps the failure.
  auto both = Text("z");
  both.history_id = "h";
  auto r = f.Submit(f.bg, both);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "choose history or snapshot");
  // The read itself succeeds and hands back the failed record: the general message, but the code
  // of the original error.
  auto rec = f.subs->Submission(f.bg, "z");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->phase, "failed");
  ASSERT_TRUE(rec->error);
  EXPECT_EQ(rec->error->message(), "explicit submission failed");
  EXPECT_EQ(rec->error->code(), "invalid_argument");
  EXPECT_EQ(f.eng->commits, 0);
}

TEST(SubmissionsTest, FinishedRecordsExpireAfterThirtyMinutes) {
  Fixture f;
  ASSERT_TRUE(f.Submit(f.bg, Text("r1")));
  EXPECT_FALSE(f.Submit(f.bg, Text("r1", "aG8=")));  // conflict while it lives
  // The extra second matters, since a record aged exactly 30 minutes is still kept.
  f.clock.Advance(kSubmissionKeep + std::chrono::seconds(1));
  // The text differs from the first request's, so success shows that the old record is gone and
  // not merely joined.
  auto again = f.Submit(f.bg, Text("r1", "aG8="));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(f.eng->commits, 2);
}

// A table full of finished records makes room by dropping the oldest
// finished one; a retry of that request is then a new submission, while
// a newer record still conflicts. Only a table of running submissions
// refuses.
TEST(SubmissionsTest, AFullTableDropsItsOldestFinishedRecord) {
  Fixture f;
  for (size_t i = 0; i < kMaxSubmissions; i++) {
    ASSERT_TRUE(f.Submit(f.bg, Text("done" + std::to_string(i))));
    // Adds up to about one second over the whole loop, far below the 30 minutes, so only eviction
    // can remove a record here.
    f.clock.Advance(std::chrono::milliseconds(1));
  }
  auto next = f.Submit(f.bg, Text("next"));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->phase, "committed");
  EXPECT_FALSE(f.Submission(f.bg, "done0")) << "the oldest finished record made room";
  // The table is full again after "next", so this one evicts "done1"; "done1000" is still there
  // for the conflict below.
  auto retried = f.Submit(f.bg, Text("done0", "aG8="));
  ASSERT_TRUE(retried) << "a retry of a dropped record is answered as new: " << retried.error().Text();
  auto newer = f.Submit(f.bg, Text("done1000", "aG8="));
  ASSERT_FALSE(newer);
  EXPECT_EQ(Code(newer.error()), "conflict");
  // The 1024 fillers, "next" and the retried "done0"; the conflicting request never reached the
  // engine.
  EXPECT_EQ(f.eng->commits, static_cast<int>(kMaxSubmissions) + 2);

  // Running submissions are never dropped: with every record running but
  // one finished, one more fits and the next is refused.
  Fixture g;
  ASSERT_TRUE(g.Submit(g.bg, Text("finished")));
  // Set after "finished" has been committed, so that only the later submissions are held.
  g.eng->block = true;
  for (size_t i = 1; i < kMaxSubmissions; i++) {
    auto in = Text("run" + std::to_string(i));
    in.async = true;
    ASSERT_TRUE(g.Submit(g.bg, in));
  }
  auto last = Text("last");
  last.async = true;
  // Takes the place of "finished", the one record that can be evicted. From here on all 1024 are
  // running.
  ASSERT_TRUE(g.Submit(g.bg, last));
  // Synchronous, yet it cannot hang: a full table is refused before the wait.
  auto refused = g.Submit(g.bg, Text("refused"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(Code(refused.error()), "resource_exhausted");
  EXPECT_EQ(refused.error().message(), "too many submissions are kept; try again later");
}

// The record a client reads is the engine's: the item the submission made
// and, once committed, its history id; an unfinished async answer carries
// only the request id and phase.
TEST(SubmissionsTest, TheRecordNamesTheItemItMade) {
  Fixture f;
  auto done = f.Submit(f.bg, Text("r1"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->item_id, "inst-r1");
  EXPECT_EQ(done->history_id, "h-r1");
  EXPECT_EQ(done->sync_disposition, "queued");
  auto read = f.Submission(f.bg, "r1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->history_id, "h-r1");
  EXPECT_EQ(read->item_id, "inst-r1");

  f.eng->block = true;
  auto a = Text("r2");
  a.async = true;
  auto running = f.Submit(f.bg, a);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->request_id, "r2");
  EXPECT_EQ(running->phase, "processing");
  EXPECT_TRUE(running->item_id.empty());
  EXPECT_TRUE(running->history_id.empty());
}

TEST(SubmissionsTest, HistoryResendAndSentLabels) {
  Fixture f;
  api::SubmitInput in;
  in.request_id = "h1";
  in.history_id = "item";
  // A non-empty device list next to the history id is what selects SendHistory over Commit.
  in.device_ids = std::vector<std::string>{"d1"};
  ASSERT_TRUE(f.Submit(f.bg, in));
  EXPECT_EQ(f.eng->sends, 1);
  auto img = Text("i1");
  // The format alone makes this an image for the label; the data may be empty.
  img.snapshot = {{"Parts", {{{"Format", "image/png"}, {"Data", ""}}}}};
  ASSERT_TRUE(f.Submit(f.bg, img));
  auto files = Text("f1");
  files.snapshot = {{"Files", {{{"Name", "a"}, {"Path", "/a"}}, {{"Name", "b"}, {"Path", "/b"}}}}};
  ASSERT_TRUE(f.Submit(f.bg, files));
  EXPECT_EQ(f.sent, (std::vector<std::string>{"text", "image", "2 files"}));
}

TEST(SubmissionsTest, ActiveOperationsKeepRecentSends) {
  const int64_t now = 1'000'000;
  auto op = [](std::string id, std::string kind, std::string phase, int64_t updated) {
    engine::Operation o;
    o.id = id;
    o.kind = kind;
    o.phase = phase;
    o.updated_at_ms = updated;
    o.history_id = "h";
    return o;
  };
  // With `active`, "s5" stays as a send finished 5 s ago, "s11" is past the 10 s, "r" is a
  // finished receive and "p" is neither a send nor a receive. "run" is a minute old but
  // unfinished, so it stays.
  const std::vector<engine::Operation> ops = {
      op("s5", "send", "succeeded", now - 5000), op("s11", "send", "succeeded", now - 11000),
      op("r", "receive", "completed", now),      op("p", "pairing", "connecting", now),
      op("run", "send", "sending", now - 60000)};
  std::vector<std::string> ids;
  for (auto& o : FilterOperations(ops, true, "", now)) ids.push_back(o.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s5", "run"}));
  EXPECT_TRUE(FilterOperations(ops, false, "other", now).empty());
  // Without `active`, neither kind, phase nor age matters, and all five operations come back.
  EXPECT_EQ(FilterOperations(ops, false, "h", now).size(), ops.size());
}

TEST(SubmissionsTest, DigestDistinguishesAbsentAndEmptyDeviceLists) {
  auto a = Text("r");
  auto b = Text("r");
  b.device_ids = std::vector<std::string>{};
  auto c = Text("r");
  c.async = true;
  auto digest = [](const api::SubmitInput& in) { return SubmitDigest(in, *clip::FromJson(in.snapshot)); };
  // Absent and empty must differ: with local_only, for one, an absent list is accepted and an
  // empty one refused.
  EXPECT_NE(digest(a), digest(b));
  EXPECT_EQ(digest(a), digest(c));
}

// A part decoded into a file makes the same request as the same bytes in
// memory, and other bytes of the same size another one.
TEST(SubmissionsTest, DigestOfAPartInAFileIsThatOfItsBytes) {
  api::SubmitInput in;
  in.request_id = "r";
  auto snapshot = [](std::string_view bytes, bool in_file) {
    clip::Snapshot s;
    clip::Part p;
    p.format = "text/plain";
    if (in_file) {
      // Any descriptor will do, because the digest takes a file part's recorded size and hash and
      // never reads the file.
      p.file = std::make_shared<fsutil::UniqueFd>(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      p.size = static_cast<int64_t>(bytes.size());
      p.sha256 = cryptoutil::Sha256Hex(bytes);
    } else {
      p.data.assign(bytes.begin(), bytes.end());
    }
    s.parts.push_back(std::move(p));
    return s;
  };
  EXPECT_EQ(SubmitDigest(in, snapshot("large text", true)), SubmitDigest(in, snapshot("large text", false)));
  // Both texts are 10 bytes long, so only the content hash can tell them apart.
  EXPECT_NE(SubmitDigest(in, snapshot("large text", true)), SubmitDigest(in, snapshot("other text", false)));
  EXPECT_NE(SubmitDigest(in, snapshot("large text", true)), SubmitDigest(in, snapshot("other text", true)));
}

}  // namespace
}  // namespace kivo::host
