// The processor pipeline: its change rules, budgets, sync blocking and item
// descriptions. Processors here are plain functions over the processing
// context; the 200 ms budget runs on a fake clock.
#include "engine/registry/pipeline.h"

#include <atomic>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/registry/cue.h"
#include "engine/registry/views.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/signal.h"
#include "plugin/item_prefix.h"

namespace kivo::engine::registry {
namespace {

using namespace std::chrono_literals;
using runtime::Context;
using Fn = std::function<Status(const Context&, ProcessingContext&)>;

// Content that the test owns. Unref frees nothing and only counts, so a test can check whether the
// pipeline released the reference.
class TestContent final : public ContentObject {
 public:
  explicit TestContent(std::vector<ContentPart> parts) : parts_(std::move(parts)) {}
  const std::optional<sourceapp::Application>& SourceApplication() const override { return app_; }
  const std::vector<ContentPart>& Parts() const override { return parts_; }
  void Unref() override { ++unrefs; }
  std::atomic<int> unrefs{0};

 private:
  std::optional<sourceapp::Application> app_;
  std::vector<ContentPart> parts_;
};

// The bytes are always in memory: even an empty text gets a non-null `data`, so these parts take
// the in-memory branch. Tests of stored texts build their parts by hand and set `path` instead.
ContentPart Part(std::string mime, std::string text = "", std::string kind = "representation") {
  ContentPart p;
  p.id = "p";
  p.kind = std::move(kind);
  p.mime = std::move(mime);
  p.size = static_cast<int64_t>(text.size());
  p.data = std::make_shared<const std::string>(text.begin(), text.end());
  return p;
}

// Each processor gets its own gate and worker. Passing the same pointer to two runs makes them
// compete for that one gate, which the budget test relies on.
std::shared_ptr<const PipelineProcessor> Proc(std::string id, Fn fn, bool block_sync = false,
                                              std::vector<std::string> events = {"clipboard.captured",
                                                                                 "clipboard.received"}) {
  auto p = std::make_shared<PipelineProcessor>();
  p->id = std::move(id);
  p->stage = "annotate";
  p->events = std::move(events);
  p->block_sync = block_sync;
  p->gate = std::make_shared<Gate>();
  p->worker = std::make_shared<CallWorker>();
  p->process = std::move(fn);
  return p;
}

// One clip, "hello", with a fake clock and the diagnostics it caused. Time moves only when a test
// advances the clock, so a budget cannot run out by itself. The diagnostic callback holds `this`,
// so the harness must outlive the run.
struct Harness {
  runtime::FakeClock clock;
  TestContent content{{Part("text/plain", "hello")}};
  std::vector<DiagnosticRecord> diags;
  Result<ProcessedContent> Go(const std::vector<std::shared_ptr<const PipelineProcessor>>& procs,
                              const std::string& event = "clipboard.captured",
                              Context ctx = Context::Background()) {
    PipelineEnv env{"eng", &clock, [this](const Context&, const DiagnosticRecord& d) { diags.push_back(d); }};
    return ProcessContent(ctx, env, event, &content, PipelineOrigin{"local_system", "", ""}, procs);
  }
};

TEST(Pipeline, WithoutProcessorsTheDefaultsHold) {
  Harness r;
  // Listens for "clipboard.received" while the run is for "clipboard.captured", so it is passed
  // over; had it run, sync would be off and there would be an audit record.
  auto out = r.Go({Proc("acme.rx", [](auto&, auto& pc) { return pc.SetSync(false); }, false, {"clipboard.received"})});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->policy.persist);
  EXPECT_TRUE(out->policy.sync);
  EXPECT_TRUE(out->policy.tags.empty());
  EXPECT_FALSE(out->blocked);
  EXPECT_TRUE(out->audit_recs.empty());
  EXPECT_EQ(out->item.text, "hello");
  EXPECT_TRUE(out->item.id.starts_with("eng-"));
  // "eng-" is 4 characters, and the 8 random bytes after it are written as 16 hex digits.
  EXPECT_EQ(out->item.id.size(), 4u + 16u);
  // On success the reference stays with the returned content, so nothing is released.
  EXPECT_EQ(r.content.unrefs, 0);
}

// Any refused change would fail the run and drop the rest, so this also shows that adding a
// present tag and removing an absent one count as successes.
TEST(Pipeline, ASuccessfulRunKeepsItsChanges) {
  Harness r;
  auto out = r.Go({Proc("acme.p", [](auto&, ProcessingContext& pc) -> Status {
    if (auto s = pc.SetSync(false); !s) return s;
    if (auto s = pc.AddTag("b"); !s) return s;
    if (auto s = pc.AddTag("a"); !s) return s;
    if (auto s = pc.AddTag("a"); !s) return s;   // present: no duplicate
    if (auto s = pc.RemoveTag("zz"); !s) return s;  // absent: fine
    pc.SetAuditReason("first");
    pc.SetAuditReason("second");
    return pc.SetExpire(90s);
  })});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->policy.sync);
  EXPECT_FALSE(out->blocked);
  // Added as b, a, a, they come back sorted and without the duplicate.
  EXPECT_EQ(out->policy.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(out->audit_recs.size(), 1u);
  const auto& rec = out->audit_recs[0];
  EXPECT_TRUE(rec.sync_before);
  EXPECT_FALSE(rec.sync_after);
  // 90 s is a whole number of milliseconds, so it is accepted and recorded as 90 seconds.
  EXPECT_EQ(rec.expire_seconds, 90);
  EXPECT_EQ(rec.reason_code, "first");
  EXPECT_FALSE(rec.err);
  ASSERT_EQ(r.diags.size(), 1u);
  EXPECT_EQ(r.diags[0].stage, "process");
  EXPECT_EQ(r.diags[0].result, "succeeded");
  EXPECT_EQ(r.diags[0].content_kind, "text");
}

TEST(Pipeline, AFailingBlockSyncProcessorLosesItsChangesAndBlocksSync) {
  Harness r;
  // Runs first and succeeds, so its tag is part of the policy the failing processor starts from
  // and that the pipeline falls back to.
  auto tagger = Proc("acme.tagger", [](auto&, ProcessingContext& pc) { return pc.AddTag("kept"); });
  // Changes tags, then fails: its tag goes, the clip does not sync.
  auto failing = Proc("acme.guard", [](auto&, ProcessingContext& pc) -> Status {
    (void)pc.AddTag("lost");
    (void)pc.SetPersist(false);
    return Fail(Error::New("scanner crashed"));
  }, /*block_sync=*/true);
  auto out = r.Go({tagger, failing});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->policy.tags, (std::vector<std::string>{"kept"}));
  EXPECT_TRUE(out->policy.persist);
  EXPECT_FALSE(out->policy.sync);
  EXPECT_TRUE(out->blocked);
  ASSERT_EQ(out->audit_recs.size(), 2u);
  EXPECT_TRUE(out->audit_recs[1].err);
  // The policy's sync is turned off only after the last processor, so the record shows true before
  // the run and false after it because of the block alone.
  EXPECT_TRUE(out->audit_recs[1].sync_before);
  EXPECT_FALSE(out->audit_recs[1].sync_after);
  EXPECT_EQ(r.diags[1].result, "failed");
  // A plain error has no engine code of its own, so the diagnostic calls it "internal".
  EXPECT_EQ(r.diags[1].code, "internal");

  // The same failure with "continue" leaves sync alone.
  Harness r2;
  // `block_sync` is false by default here, so the failure costs this processor its own changes and
  // nothing else.
  auto cont = Proc("acme.cont", [](auto&, auto&) -> Status { return Fail(Error::New("x")); });
  auto out2 = r2.Go({cont});
  EXPECT_TRUE(out2->policy.sync);
  EXPECT_FALSE(out2->blocked);
}

TEST(Pipeline, TheFirstRefusedChangeSticksAndDropsEverything) {
  Harness r;
  std::vector<std::string> errs;
  auto out = r.Go({Proc("acme.many", [&](auto&, ProcessingContext& pc) -> Status {
    // The tags run from t100 to t132. The first 32, up to t131, fit; the 33rd is refused and
    // becomes the run's fault.
    for (int i = 0; i < 33; ++i) {
      auto s = pc.AddTag(fmt::format("t{}", 100 + i));
      if (!s) errs.push_back(s.error().Text());
    }
    // A valid change by itself, but it comes after the refusal, so it returns the tag error again
    // and leaves `persist` alone. That makes two equal errors in `errs`.
    auto s = pc.SetPersist(false);
    if (!s) errs.push_back(s.error().Text());
    // Returning success does not hide the refusal: the pipeline takes the context's fault when the
    // processor reports no error.
    return Ok();
  })});
  ASSERT_TRUE(out);
  EXPECT_EQ(errs, (std::vector<std::string>{"limit_exceeded: too many tags", "limit_exceeded: too many tags"}));
  EXPECT_TRUE(out->policy.tags.empty());
  EXPECT_TRUE(out->policy.persist);
  ASSERT_EQ(out->audit_recs.size(), 1u);
  EXPECT_EQ(out->audit_recs[0].err->Text(), "limit_exceeded: too many tags");
}

// Each case makes one change as the whole run, so the audit record's error is that change's own.
// The limits are tried from both sides: 64 bytes pass and 65 do not; 1500 ms passes and is
// recorded as 1 second, while 1500 us is refused.
TEST(Pipeline, ChangeRules) {
  struct Case {
    const char* name;
    std::function<Status(ProcessingContext&)> change;
    std::string want_err;
    int64_t want_expire_seconds;
  } cases[] = {
      {"expire 1.5 ms", [](auto& pc) { return pc.SetExpire(1500us); },
       "invalid_argument: expiry must be positive whole milliseconds", 0},
      {"expire 0", [](auto& pc) { return pc.SetExpire(0ms); },
       "invalid_argument: expiry must be positive whole milliseconds", 0},
      {"expire 1500 ms", [](auto& pc) { return pc.SetExpire(1500ms); }, "", 1},
      {"empty tag", [](auto& pc) { return pc.AddTag(""); }, "invalid_argument: invalid tag", 0},
      {"long tag", [](auto& pc) { return pc.AddTag(std::string(65, 'x')); }, "invalid_argument: invalid tag", 0},
      {"bad utf-8 tag", [](auto& pc) { return pc.RemoveTag("\xff"); }, "invalid_argument: invalid tag", 0},
      {"64-byte tag", [](auto& pc) { return pc.AddTag(std::string(64, 'x')); }, "", 0},
  };
  for (const auto& c : cases) {
    Harness r;
    auto out = r.Go({Proc("acme.p", [&](auto&, ProcessingContext& pc) { return c.change(pc); })});
    ASSERT_TRUE(out);
    const auto& rec = out->audit_recs.at(0);
    EXPECT_EQ(rec.err ? rec.err->Text() : "", c.want_err) << c.name;
    EXPECT_EQ(rec.expire_seconds, c.want_expire_seconds) << c.name;
  }
}

TEST(Pipeline, TheContextEndsWithTheCall) {
  Harness r;
  ProcessingContext* kept = nullptr;
  std::shared_ptr<int> guard;
  auto out = r.Go({Proc("acme.p", [&](auto&, ProcessingContext& pc) {
    // Kept but never followed: the pointer may dangle once the pipeline drops its context.
    kept = &pc;
    return pc.AddTag("x");
  })});
  ASSERT_TRUE(out);
  // The context object outlives the call only as long as the pipeline keeps
  // it; a fresh one shows the rule the same way.
  ProcessingContext pc("clipboard.captured", {}, {});
  (void)pc.Finish();
  EXPECT_EQ(pc.AddTag("y").error().Text(), "resource_expired: the processing context has ended");
  pc.SetAuditReason("late");
  // A second Finish returns the same state again, which shows that the late reason was not stored.
  EXPECT_EQ(pc.Finish().audit_reason, "");
  (void)kept;
}

TEST(Pipeline, AnExceptionIsAFailedRun) {
  Harness r;
  auto out = r.Go({Proc("acme.p", [](auto&, ProcessingContext& pc) -> Status {
    (void)pc.AddTag("x");
    throw std::runtime_error("bad");
  }, true)});
  ASSERT_TRUE(out);
  // The pipeline's catch-all puts its own message in place of the exception's, so "bad" does not
  // appear.
  EXPECT_EQ(out->audit_recs[0].err->Text(), "processor failed");
  EXPECT_TRUE(out->blocked);
  EXPECT_TRUE(out->policy.tags.empty());
}

// A processor that ignores its deadline: it stays in its call until the test
// lets it go, long after its 200 ms.
struct Stuck {
  // `entered` tells the test that the call has begun, and `release` lets it go on. The function
  // holds a pointer to this object, so the object must outlive the call.
  runtime::Signal entered, release;
  std::atomic<int> calls{0};
  Fn fn() {
    return [this](const Context&, ProcessingContext& pc) -> Status {
      ++calls;
      (void)pc.AddTag("late");
      entered.Fire();
      release.Wait();
      // Reached after the pipeline has given up and ended the context, so this change comes too
      // late to count.
      return pc.AddTag("later");
    };
  }
};

TEST(Pipeline, AProcessorPastItsBudgetCostsTheClipOnlyItsBudget) {
  Harness r;
  Stuck stuck;
  auto guard = Proc("acme.slow", stuck.fn(), /*block_sync=*/true);
  // A placeholder that the thread overwrites; it must not be read before the join.
  Result<ProcessedContent> out = Fail(Error::New("not run"));
  std::thread t([&] { out = r.Go({guard}); });
  // The budget's timer is set before the call begins, so waiting for the call means the advance
  // below really uses up the budget. Advancing earlier could leave the run waiting on a clock that
  // no longer moves.
  stuck.entered.Wait();
  r.clock.Advance(200ms);
  t.join();  // returns while the processor is still inside its call
  ASSERT_TRUE(out);
  ASSERT_EQ(out->audit_recs.size(), 1u);
  EXPECT_TRUE(out->audit_recs[0].timed_out);
  EXPECT_TRUE(out->audit_recs[0].err);
  EXPECT_TRUE(out->blocked);
  EXPECT_FALSE(out->policy.sync);
  // "late" was added within the budget and accepted, yet it goes with the rest of the overrun run.
  EXPECT_TRUE(out->policy.tags.empty());
  EXPECT_EQ(r.diags.at(0).code, "timeout");

  // A second clip finds the gate still taken: the processor is skipped after
  // its budget, recorded as timed out with 200 ms, and not run again.
  Harness r2;
  Result<ProcessedContent> out2 = Fail(Error::New("not run"));
  std::thread t2([&] { out2 = r2.Go({guard}); });
  while (r2.clock.PendingTimers() == 0) std::this_thread::yield();
  // This run never enters the processor, so there is no signal to wait for; the loop above watches
  // for the pending timer instead, which shows that the budget has started.
  r2.clock.Advance(200ms);
  t2.join();
  ASSERT_TRUE(out2);
  EXPECT_EQ(out2->audit_recs.at(0).duration_ms, 200);
  EXPECT_TRUE(out2->audit_recs[0].timed_out);
  EXPECT_TRUE(out2->blocked);
  // A processor skipped at its gate leaves an audit record but sends no diagnostic.
  EXPECT_TRUE(r2.diags.empty());
  EXPECT_EQ(stuck.calls, 1);

  // Without this the worker's thread would stay in its call, with the gate held.
  stuck.release.Fire();
  // Once the call returns the gate is free again.
  Harness r3;
  // The other processor has an empty function; calling it throws, which counts as an ordinary
  // failed run. The clock of `r3` is never advanced, so the wait for the guard's gate can end only
  // by the gate coming free.
  auto out3 = r3.Go({Proc("acme.other", nullptr), guard});
  (void)out3;
}

TEST(Pipeline, TheCallersEndFailsThePipeline) {
  Harness r;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto out = r.Go({Proc("acme.p", [&](auto&, ProcessingContext& pc) {
                     // Ends the caller's context from inside the first processor. The pipeline
                     // then gives up, where a mere processor failure would have let it go on to
                     // the second.
                     cancel();
                     return pc.AddTag("x");
                   }),
                   Proc("acme.q", [](auto&, auto&) { return Ok(); })},
                  "clipboard.captured", ctx);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "cancelled: the operation was cancelled");
  // A failed pipeline releases the caller's reference itself, exactly once.
  EXPECT_EQ(r.content.unrefs, 1);
}

// A clip's text is held once however many hands the item passes through:
// the item shares the content's bytes, and every processor's copy and the
// copy taken back from it share them too.
TEST(Pipeline, TheItemTextIsTheContentsBytesNotACopy) {
  runtime::FakeClock clock;
  TestContent content{{Part("text/plain", std::string(1 << 20, 't'))}};
  // Addresses are compared below, because equal text would not reveal a copy.
  const char* bytes = content.Parts()[0].data->data();
  std::vector<const char*> seen;
  auto look = [&](auto&, ProcessingContext& pc) {
    seen.push_back(pc.Item().text.data());
    return pc.AddTag("seen");
  };
  PipelineEnv env{"eng", &clock, nullptr};
  auto out = ProcessContent(Context::Background(), env, "clipboard.captured", &content,
                            PipelineOrigin{"local_system", "", ""}, {Proc("acme.one", look), Proc("acme.two", look)});
  ASSERT_TRUE(out);
  // The second processor starts from the first one's policy, finds "seen" already there and adds
  // no duplicate.
  EXPECT_EQ(out->policy.tags, std::vector<std::string>{"seen"});
  EXPECT_EQ(out->item.text.size(), size_t{1} << 20);
  EXPECT_EQ(out->item.text.data(), bytes);
  EXPECT_EQ(seen, (std::vector<const char*>{bytes, bytes}));
  EXPECT_EQ(ClonePipelineItem(out->item).text.data(), bytes);
}

TEST(Pipeline, ItemDescriptions) {
  struct Case {
    const char* name;
    std::vector<ContentPart> parts;
    std::string type, text, kind;
  } cases[] = {
      {"text", {Part("text/plain", "one"), Part("text/html", "<b>")}, "text", "one", "text"},
      {"second text wins", {Part("text/plain", "one"), Part("text/plain", "two")}, "text", "two", "text"},
      {"image", {Part("image/png")}, "image", "", "image"},
      {"files beat images", {Part("image/png"), Part("application/octet-stream", "", "file")}, "files", "", "mixed"},
      {"directory", {Part("application/vnd.kivo.directory+json")}, "directory", "", "files"},
      {"directory reference",
       {Part("application/vnd.kivo.directory+json"), Part("application/vnd.kivo.directory-reference")},
       "directory_reference", "", "mixed"},
  };
  for (const auto& c : cases) {
    TestContent content(c.parts);
    auto it = DescribePipelineItem("id", content, {"explicit", "", ""});
    EXPECT_EQ(it.type, c.type) << c.name;
    EXPECT_EQ(it.text, c.text) << c.name;
    // The type and the kind follow different rules. An image beside a file has the type "files",
    // the stronger of the two, but the kind "mixed"; a manifest with a directory reference is
    // "mixed" as well, since the reference counts as text.
    EXPECT_EQ(ContentKind(&content), c.kind) << c.name;
  }
  EXPECT_EQ(ContentKind(nullptr), "unknown");
}

TEST(Pipeline, StoredTextIsDescribedFromItsFile) {
  // A stored text part has no bytes in memory: its item text is read from
  // the stored file, whole; a file that is gone or shorter than the part
  // gives no text rather than a partial one.
  fsutil::testing::TestDir dir;
  const std::string body(200001, 'q');
  const std::string path = dir.path() + "/blob";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything reads it.
  std::ofstream(path, std::ios::binary) << body;
  struct Case {
    const char* name;
    std::string path;
    int64_t size;
    std::string text;
  } cases[] = {
      {"whole", path, static_cast<int64_t>(body.size()), body},
      {"shorter than its part", path, static_cast<int64_t>(body.size()) + 1, ""},
      {"gone", dir.path() + "/none", 5, ""},
  };
  for (const auto& c : cases) {
    ContentPart p;
    p.id = "p";
    p.kind = "representation";
    p.mime = "text/plain";
    p.size = c.size;
    // `data` stays null; with bytes in memory the path would not be looked at.
    p.path = c.path;
    TestContent content({p});
    auto it = DescribePipelineItem("id", content, {"explicit", "", ""});
    // The type comes from the parts alone, so a text that cannot be read is still described as
    // text.
    EXPECT_EQ(it.type, "text") << c.name;
    EXPECT_EQ(it.text.str(), c.text) << c.name;
  }
}

TEST(Pipeline, AStoredTextIsReadOnlyAsFarAsItIsAskedFor) {
  // The item's text for a cue is read as far as the cue's window reaches,
  // cut as in the whole text (three-byte characters across its edge), its
  // size kept beside it. A processor that asks for the text's start gets
  // that much; one that asks for the item gets the whole text; the item the
  // run gives back holds the window either way.
  fsutil::testing::TestDir dir;
  std::string body;
  while (body.size() < kCueTextWindow * 3) body += "\u4e2d";
  // A different ending makes a text that lacks its tail unequal to the whole one.
  body += "end";
  const std::string path = dir.path() + "/blob";
  std::ofstream(path, std::ios::binary) << body;
  struct Case {
    const char* name;
    std::vector<std::string> events;  // the one processor's; empty: none
    size_t prefix;                    // what it asks for; 0: the whole item
    std::string seen;
  } cases[] = {
      {"no processor", {}, 0, ""},
      {"a processor of another event", {"clipboard.captured"}, 0, ""},
      {"a processor of the event", {"clipboard.received"}, 0, body},
      {"a processor of the event reading a short start", {"clipboard.received"}, 1000,
       std::string(plugin::TextPrefix(body, 1000))},
      {"a processor of the event reading past the window", {"clipboard.received"}, kCueTextWindow * 2,
       std::string(plugin::TextPrefix(body, kCueTextWindow * 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentPart p;
    p.id = "p";
    p.kind = "representation";
    p.mime = "text/plain";
    p.size = static_cast<int64_t>(body.size());
    p.path = path;
    TestContent content({p});
    // Stays empty when the processor is not called, which is what the first two cases expect.
    std::string seen;
    std::vector<std::shared_ptr<const PipelineProcessor>> procs;
    if (!c.events.empty()) {
      procs.push_back(Proc(
          "acme.read",
          [&](auto&, ProcessingContext& pc) {
            ProcessView view(pc);
            // A start that the held window covers is answered from memory; one of twice the window
            // has to go back to the file through the shared reader.
            seen = c.prefix > 0 ? view.GetItemPrefix(c.prefix).text : view.GetItem().text;
            return Ok();
          },
          false, c.events));
    }
    runtime::FakeClock clock;
    PipelineEnv env{"eng", &clock, nullptr};
    auto out = ProcessContent(Context::Background(), env, "clipboard.received", &content,
                              PipelineOrigin{"remote_device", "dev", ""}, procs);
    ASSERT_TRUE(out) << out.error().Text();
    // Compared as a plain truth value, so a failure prints the length and not the whole text.
    EXPECT_TRUE(seen == c.seen) << seen.size();
    // The window plus the one extra byte the reader adds, even after a processor has read the
    // whole text: the run takes back the context's own item, not the copy given out.
    EXPECT_EQ(out->item.text.size(), kCueTextWindow + 1);
    // The extra byte lets the cut fall where it would in the whole text, even when the window ends
    // inside a three-byte character.
    EXPECT_EQ(CueTextWindow(out->item.text.str()), CueTextWindow(body));
    // The size is that of the stored part; counting the item's text would give just the window.
    EXPECT_EQ(out->size_bytes, static_cast<int64_t>(body.size()));
  }
}

}  // namespace
}  // namespace kivo::engine::registry
