// Enrichment runs against an in-memory history and content store.
#include "engine/registry/enrichment_run.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/registry/test_fakes.h"
#include "plugin/item_prefix.h"

namespace kivo::engine::registry {
namespace {

using runtime::Context;
using EnrichFn = std::function<Status(const Context&, plugin::EnrichContext&)>;

// Serves a fixed string as a part. The last bytes come back as a normal read and the end is
// reported by the read after them, as a failure with kEndOfPart; an empty string reports it at
// once.
class Bytes final : public plugin::PartReader {
 public:
  explicit Bytes(std::string d) : d_(std::move(d)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (pos_ >= d_.size()) return Fail(plugin::kEndOfPart);
    size_t n = std::min(p.size(), d_.size() - pos_);
    std::copy_n(d_.data() + pos_, n, p.data());
    pos_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::string d_;
  size_t pos_ = 0;
};

// Content owned by the Store below, so Unref counts calls instead of freeing anything, and a test
// can compare the count with the number of runs that loaded it.
class Obj final : public ContentObject {
 public:
  std::vector<ContentPart> parts;
  std::optional<sourceapp::Application> app;
  const std::optional<sourceapp::Application>& SourceApplication() const override { return app; }
  const std::vector<ContentPart>& Parts() const override { return parts; }
  void Unref() override { ++unrefs; }
  int unrefs = 0;
};

// Stands in for both stores and remembers what a run records. What is saved or persisted also
// becomes the status the next run reads, so running twice against one Store shows whether the
// second run is skipped.
struct Store final : public EnrichmentPort {
  Obj obj;
  HistoryFacts facts{"text", {}, {"local_system", "", ""}, 5};
  std::optional<Status_> status;
  std::vector<std::string> saved;  // "status@version"
  std::vector<plugin::EnrichmentResult> persisted;
  Store() {
    // Six parts, more than the four that may be open together. Part 0 is the plain text; the
    // others get mime types of their own so that none is another plain text.
    for (int i = 0; i < 6; ++i) {
      ContentPart p;
      p.id = "p" + std::to_string(i);
      p.kind = "representation";
      p.mime = i == 0 ? "text/plain" : "text/x-" + std::to_string(i);
      p.size = 5;
      p.data = std::make_shared<const std::string>("hello");
      obj.parts.push_back(p);
    }
  }
  // Each load gives the same object, so a run that gets this far must add one to `unrefs`.
  Result<ContentObject*> LoadHistoryContent(const std::string&) override { return &obj; }
  Result<RetainedContent> RetainContent(const Context&, ContentObject& c) override {
    return RetainedContent{"lease", c.Parts()};
  }
  void ReleaseContent(const std::string&) override {}
  Result<std::unique_ptr<plugin::PartReader>> ReadContent(const Context&, const std::string&,
                                                          const std::string&) override {
    return std::unique_ptr<plugin::PartReader>(std::make_unique<Bytes>("hello"));
  }
  Result<ContentObject*> ImportText(const Context&, const std::string&) override {
    return Fail(NewErr(kUnavailable, "not here"));
  }
  Result<std::optional<Status_>> EnrichmentStatus(const std::string&, const std::string&) override { return status; }
  Result<HistoryFacts> GetHistory(const std::string&) override { return facts; }
  void SaveStatus(const std::string&, const std::string&, const std::string& version, const std::string& st,
                  int64_t) override {
    saved.push_back(st + "@" + version);
    status = Status_{version, st};
  }
  void PersistResult(const std::string&, const std::string&, const std::string& version,
                     const plugin::EnrichmentResult& r, int64_t) override {
    persisted.push_back(r);
    saved.push_back("ok@" + version);
    status = Status_{version, "ok"};
  }
};

// An enricher whose work is the function a test passes in, with a count of calls. It also offers
// the optional content limit, which the run finds by a dynamic cast on the plug-in.
class Limited final : public testing::Fake, public plugin::Enricher, public EnrichmentContentLimit {
 public:
  Limited(plugin::Spec s, EnrichFn fn) : Fake(std::move(s)), fn_(std::move(fn)) {}
  Status Enrich(const Context& ctx, plugin::EnrichContext& ec) override {
    ++calls;
    return fn_(ctx, ec);
  }
  // Images are limited to 8 bytes. The 0 for other types means no limit, because the run acts on
  // positive values alone.
  int64_t ContentLimit(const std::string& type) override { return type == "image" ? 8 : 0; }
  int calls = 0;

 private:
  EnrichFn fn_;
};

// Returns the fake, for its call count, next to the wrapper a run takes. Both refer to one object:
// `p` is passed as a shared pointer and again, as a raw pointer, for its enricher side. `version`
// decides whether a stored status still counts.
std::pair<std::shared_ptr<Limited>, std::shared_ptr<PipelineEnricher>> Make(EnrichFn fn, std::string version = "1") {
  auto spec = testing::SpecOf("acme.en", {"enricher"});
  spec.version = version;
  plugin::EnricherSpec e;
  e.accepts = {"text", "image"};
  e.triggers = {"on_commit", "manual"};
  e.annotations = {"ocr.v1"};
  spec.enricher = e;
  auto p = std::make_shared<Limited>(spec, std::move(fn));
  return {p, std::make_shared<PipelineEnricher>(p, p.get(), spec)};
}

EnrichTask Task(std::string trigger = "on_commit", bool force = false) {
  return EnrichTask{"h1", "acme.en", std::move(trigger), force, 3};
}

Status OkResult(const Context&, plugin::EnrichContext& ec) {
  plugin::EnrichmentResult r;
  r.status = "ok";
  r.add_tags = {"seen"};
  return ec.SetResult(r);
}

TEST(EnrichmentRun, StoredStatusVersionAndForce) {
  Store st;
  auto [p, en] = Make(OkResult);
  RunEnrichment(Context::Background(), {}, st, en, Task());
  RunEnrichment(Context::Background(), {}, st, en, Task());  // already ok for this version
  EXPECT_EQ(p->calls, 1);
  auto [p2, en2] = Make(OkResult, "2");
  RunEnrichment(Context::Background(), {}, st, en2, Task());  // a new version runs again
  EXPECT_EQ(p2->calls, 1);
  // `force` passes over the stored "ok@2", so the same version runs a second time.
  RunEnrichment(Context::Background(), {}, st, en2, Task("manual", true));
  EXPECT_EQ(p2->calls, 2);
  EXPECT_EQ(st.saved, (std::vector<std::string>{"ok@1", "ok@2", "ok@2"}));
  EXPECT_EQ(st.persisted.at(0).add_tags, (std::vector<std::string>{"seen"}));
  // Four runs were asked for and three loaded the content: the second one stopped at the stored
  // status, before loading.
  EXPECT_EQ(st.obj.unrefs, 3);
}

// Enrichers whose providers need history tags ask the context itself.
TEST(EnrichmentRun, TheContextAnswersHistoryTags) {
  Store st;
  st.facts.tags = {"builtin:link", "sensitive"};
  std::vector<std::string> answers;
  auto [p, en] = Make([&](const Context& ctx, plugin::EnrichContext& ec) {
    // The context is handed over as an EnrichContext; the cast checks that the same object also
    // answers tag questions.
    auto* tags = dynamic_cast<const plugin::HistoryTagSource*>(&ec);
    if (tags == nullptr) return Status(Fail(Error::New("no tag answers")));
    for (const char* t : {"builtin:link", "sensitive", "builtin:LINK", "other"})
      answers.push_back(std::string(t) + "=" + (tags->HasHistoryTag(t) ? "yes" : "no"));
    // Without a result the run would be saved as "failed@1", whatever the answers were.
    return OkResult(ctx, ec);
  });
  RunEnrichment(Context::Background(), {}, st, en, Task());
  EXPECT_EQ(answers, (std::vector<std::string>{"builtin:link=yes", "sensitive=yes", "builtin:LINK=no", "other=no"}));
  EXPECT_EQ(st.saved, (std::vector<std::string>{"ok@1"}));
}

// A text kept in a stored file is read only as far as the enricher asks:
// its start for a prefix (cut where a character starts), the whole file
// for the whole item.
TEST(EnrichmentRun, AStoredTextIsReadOnlyAsFarAsAsked) {
  const std::string dir = ::testing::TempDir() + "/enrich-stored-text";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/blob";
  // "é" (2 bytes) across the 5-byte cut.
  const std::string text = "abcd\xc3\xa9" + std::string(100, 'x');
  {
    std::ofstream(path, std::ios::binary) << text;
  }
  Store st;
  // Without data in memory but with a path, the part is taken as a stored text. Its size has to
  // match the file, 4 + 2 + 100 = 106 bytes, as a shorter file counts as damaged.
  st.obj.parts[0].data = nullptr;
  st.obj.parts[0].path = path;
  st.obj.parts[0].size = static_cast<int64_t>(text.size());
  std::vector<std::string> seen;
  auto [p, en] = Make([&](const Context& ctx, plugin::EnrichContext& ec) {
    auto* prefix = dynamic_cast<const plugin::ItemPrefixSource*>(&ec);
    if (prefix == nullptr) return Status(Fail(Error::New("no prefixes")));
    // A limit of 5 falls between the two bytes of "é", so the text ends after 4 bytes. The limit
    // of 6 on the next line takes the character whole.
    seen.push_back(prefix->GetItemPrefix(5).text);
    seen.push_back(prefix->GetItemPrefix(6).text);
    // Once read whole, the text is kept: the file changing after does
    // not change what the enricher is given.
    seen.push_back(ec.GetItem().text);
    // Three bytes are left on disk, too few for either call below. Both still succeed, as the
    // prefix too is now cut from the text in memory.
    std::filesystem::resize_file(path, 3);
    seen.push_back(ec.GetItem().text);
    seen.push_back(prefix->GetItemPrefix(6).text);
    return OkResult(ctx, ec);
  });
  RunEnrichment(Context::Background(), {}, st, en, Task());
  EXPECT_EQ(seen, (std::vector<std::string>{"abcd", "abcd\xc3\xa9", text, text, "abcd\xc3\xa9"}));
  EXPECT_EQ(st.saved, (std::vector<std::string>{"ok@1"}));
  // Before the whole text is asked for, a prefix reads only its own bytes.
  std::filesystem::resize_file(path, 0);
  {
    std::ofstream(path, std::ios::binary) << text;
  }
  seen.clear();
  // Made as version "2", because the "ok@1" saved by the first run would keep version "1" from
  // running again.
  auto [p2, en2] = Make([&](const Context& ctx, plugin::EnrichContext& ec) {
    auto* prefix = dynamic_cast<const plugin::ItemPrefixSource*>(&ec);
    seen.push_back(prefix->GetItemPrefix(6).text);
    // Seven bytes are exactly what a prefix of 6 needs, the limit and one byte more. A prefix read
    // that asked for more would come back empty here.
    std::filesystem::resize_file(path, 7);
    seen.push_back(prefix->GetItemPrefix(6).text);
    seen.push_back(ec.GetItem().text);  // shorter than its size: damaged, no text
    return OkResult(ctx, ec);
  }, "2");
  RunEnrichment(Context::Background(), {}, st, en2, Task());
  EXPECT_EQ(seen, (std::vector<std::string>{"abcd\xc3\xa9", "abcd\xc3\xa9", ""}));
  std::filesystem::remove_all(dir);
}

// Both runs end before the enricher is called and save no status, so the item is not marked as
// failed or skipped.
TEST(EnrichmentRun, SkipsWhatDoesNotFit) {
  Store st;
  st.facts.kind = "image";
  st.facts.total_bytes = 9;  // over the enricher's limit of 8 for images
  auto [p, en] = Make(OkResult);
  RunEnrichment(Context::Background(), {}, st, en, Task());
  st.facts.kind = "files";  // not accepted
  RunEnrichment(Context::Background(), {}, st, en, Task());
  EXPECT_EQ(p->calls, 0);
  EXPECT_TRUE(st.saved.empty());
}

// What each way of ending leaves behind: the status saved and the code in the diagnostic. The last
// row is a success without output, so its code is empty, and it shares the check that nothing is
// persisted.
TEST(EnrichmentRun, Failures) {
  struct Case {
    const char* name;
    EnrichFn fn;
    std::string want_saved;
    std::string want_code;
  } cases[] = {
      {"no result", [](auto&, auto&) { return Ok(); }, "failed@1", "invalid_argument"},
      {"two results",
       [](const Context& c, plugin::EnrichContext& ec) -> Status {
         (void)OkResult(c, ec);
         (void)OkResult(c, ec);
         // Success is returned although the second call was refused. The run must fail all the
         // same, through the fault the state kept.
         return Ok();
       },
       "failed@1", "invalid_argument"},
      {"refused result",
       [](const Context&, plugin::EnrichContext& ec) -> Status {
         plugin::EnrichmentResult r;
         r.status = "ok";
         r.annotations = {{"undeclared.v1", "{}", {}}};
         (void)ec.SetResult(r);
         // The refusal is dropped here too, so the failure has to come from the state and not from
         // the return value.
         return Ok();
       },
       "failed@1", "invalid_argument"},
      {"panic", [](auto&, auto&) -> Status { throw std::runtime_error("x"); }, "failed@1", "internal"},
      {"skipped",
       [](const Context&, plugin::EnrichContext& ec) {
         plugin::EnrichmentResult r;
         r.status = "skipped";
         return ec.SetResult(r);
       },
       "skipped@1", ""},
  };
  for (const auto& c : cases) {
    Store st;
    std::vector<std::string> codes;
    EnrichmentEnv env;
    env.diagnostic = [&](const Context&, const DiagnosticRecord& d) { codes.push_back(d.code); };
    auto [p, en] = Make(c.fn);
    RunEnrichment(Context::Background(), env, st, en, Task());
    EXPECT_EQ(st.saved, (std::vector<std::string>{c.want_saved})) << c.name;
    EXPECT_EQ(codes, (std::vector<std::string>{c.want_code})) << c.name;
    EXPECT_TRUE(st.persisted.empty()) << c.name;
  }
}

TEST(EnrichmentRun, PartsOpenOnceAndAtMostFourAtATime) {
  Store st;
  std::vector<std::string> seen;
  auto [p, en] = Make([&](const Context& c, plugin::EnrichContext& ec) -> Status {
    std::vector<std::unique_ptr<plugin::PartReader>> open;
    for (int i = 0; i < 4; ++i) open.push_back(std::move(*ec.OpenPart(c, i)));
    // Four readers are open, so index 4 is refused for the count. The refusal does not use the
    // index up, which the last open below relies on.
    auto fifth = ec.OpenPart(c, 4);
    seen.push_back(fifth ? "opened" : fifth.error().Text());
    // Refused as reopened, though the count is full as well: the index is checked first.
    auto again = ec.OpenPart(c, 1);
    seen.push_back(again ? "opened" : again.error().Text());
    (void)open[0]->Close();
    // Closing one reader took the count from 4 to 3, so the index refused earlier now opens.
    seen.push_back(ec.OpenPart(c, 4) ? "opened" : "refused");
    return OkResult(c, ec);
  });
  RunEnrichment(Context::Background(), {}, st, en, Task());
  EXPECT_EQ(seen, (std::vector<std::string>{"limit_exceeded: too many open enrich parts",
                                            "invalid_argument: invalid or reopened enrich part", "opened"}));
  EXPECT_EQ(st.saved, (std::vector<std::string>{"ok@1"}));
}

TEST(EnrichmentRun, AStopDuringTheRunRecordsNothing) {
  Store st;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto [p, en] = Make([&](const Context& c, plugin::EnrichContext& ec) {
    // Stops the parent context in mid-run. SetResult still accepts the result, as it looks at the
    // state and not at the context; the run then finds its parent done and drops it.
    cancel();
    return OkResult(c, ec);
  });
  RunEnrichment(ctx, {}, st, en, Task());
  EXPECT_EQ(p->calls, 1);
  EXPECT_TRUE(st.saved.empty());
}

}  // namespace
}  // namespace kivo::engine::registry

#include "engine/registry/registry.h"

namespace kivo::engine::registry {
namespace {

TEST(EnrichHistory, QueuesMatchingEnrichersWithPriority) {
  auto store = std::make_shared<Store>();
  // Read through the function below at the time of the call, so the test can switch the engine on
  // later.
  bool running = false;
  Deps d;
  d.enrichment = store;
  d.engine_running = [&] { return running; };
  d.audit_generation = [] { return int64_t{9}; };
  std::vector<EnrichTask> ran;
  base::Mutex mu;
  base::CondVar cv;
  // Takes the place of RunEnrichment and records the task instead. The lock and the signal let the
  // test wait for a call made on another thread.
  d.run_enrichment = [&](const Context&, const EnrichTask& t, const std::shared_ptr<PipelineEnricher>&) {
    base::MutexLock l(mu);
    ran.push_back(t);
    cv.SignalAll();
  };
  Registry reg(d);
  auto [p1, e1] = Make(OkResult);
  auto img = testing::SpecOf("acme.img", {"enricher"});
  plugin::EnricherSpec es;
  // Accepts images alone, so the text item "h1" must not reach it, neither when it is named nor
  // when no enricher is named.
  es.accepts = {"image"};
  es.triggers = {"manual", "on_demand"};
  img.enricher = es;
  auto imgp = std::make_shared<Limited>(img, OkResult);
  ASSERT_TRUE(reg.Load(Context::Background(), {testing::InstanceOf(p1), testing::InstanceOf(imgp)}));
  EXPECT_EQ(reg.EnrichHistory("h1", "", false).error().Text(), "invalid_state: the engine is not running");
  running = true;
  reg.StartEnrichment(Context::Background());
  EXPECT_EQ(reg.EnrichHistory("", "", false).error().Text(), "invalid_argument: history ID is required");
  EXPECT_EQ(reg.EnrichHistory("h1", "acme.none", false).error().Text(), "not_found: no such enricher plugin");
  EXPECT_TRUE(reg.EnrichHistory("h1", "acme.img", false));  // does not accept text: nothing queued
  // An empty plug-in ID names no enricher in particular; of the two loaded, "acme.en" is the one
  // that accepts the text item.
  ASSERT_TRUE(reg.EnrichHistory("h1", "", true));
  {
    base::MutexLock l(mu);
    while (ran.empty()) cv.Wait(mu);
  }
  reg.StopEnrichment();
  base::MutexLock l(mu);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].plugin_id, "acme.en");
  EXPECT_EQ(ran[0].trigger, "manual");
  EXPECT_TRUE(ran[0].force);
  EXPECT_EQ(ran[0].audit_gen, 9);

  // The answer is a list of positions in the input. Both "acme.en" entries come first, by type (3,
  // then 2), then "acme.img" (1). The plug-ins that are not loaded follow, "acme.aaa" (4) before
  // "acme.gone" (0).
  auto order = reg.AnnotationOrder({{"acme.gone", "b.v1"}, {"acme.img", "x.v1"}, {"acme.en", "z.v1"},
                                    {"acme.en", "a.v1"}, {"acme.aaa", "c.v1"}});
  EXPECT_EQ(order, (std::vector<size_t>{3, 2, 1, 4, 0}));
}

}  // namespace
}  // namespace kivo::engine::registry

namespace kivo::engine::registry {
namespace {

// The budget of a result's annotations at its edges: 1 KiB of history,
// 1 KiB reserved by content, 1 KiB of file cache.
TEST(EnrichmentBudget, TheLimitNeverFallsBelowTheFloor) {
  constexpr int64_t kKiB = 1024;
  // 3 KiB are in use and each ceiling starts at 1 GiB with no floor, so a case changes just the
  // values it names.
  const auto base = [] {
    EnrichmentBudget b;
    b.history_bytes = b.content_bytes = b.cache_bytes = kKiB;
    b.max_stored = b.storage_limit = b.history_cap = 1 << 30;
    return b;
  };
  struct Case {
    std::string name;
    std::function<void(EnrichmentBudget&)> set;
    int64_t total;
    bool fits;
  };
  // The rows sit at the edges. With a limit of 4 KiB, 3 + 1 KiB fits and one byte more does not; a
  // floor of 8 KiB moves that edge to 5 KiB. The history cap counts the 1 KiB of history alone, so
  // a cap of 3 KiB leaves 2 KiB.
  const std::vector<Case> cases = {
      {"the storage limit, exactly", [](auto& b) { b.storage_limit = 4 * kKiB; }, kKiB, true},
      {"one byte over the storage limit", [](auto& b) { b.storage_limit = 4 * kKiB; }, kKiB + 1, false},
      {"the resource maximum binds when smaller", [](auto& b) { b.max_stored = 4 * kKiB; }, kKiB + 1, false},
      // An import of earlier history allowed more than the setting: the
      // floor lifts the limit to it, up to its last byte.
      {"the floor, exactly", [](auto& b) { b.storage_limit = 2 * kKiB; b.floor = 8 * kKiB; }, 5 * kKiB, true},
      {"one byte over the floor", [](auto& b) { b.storage_limit = 2 * kKiB; b.floor = 8 * kKiB; }, 5 * kKiB + 1,
       false},
      {"a floor below the limit changes nothing", [](auto& b) { b.storage_limit = 4 * kKiB; b.floor = kKiB; },
       kKiB + 1, false},
      {"the history's own cap, exactly", [](auto& b) { b.history_cap = 3 * kKiB; }, 2 * kKiB, true},
      {"one byte over the history's cap, floor or not", [](auto& b) { b.history_cap = 3 * kKiB; b.floor = 1 << 30; },
       2 * kKiB + 1, false},
  };
  for (const auto& c : cases) {
    EnrichmentBudget b = base();
    c.set(b);
    EXPECT_EQ(b.Fits(c.total), c.fits) << c.name;
  }
  // Checks the limit by itself: max(8 KiB, min(1 GiB, 2 KiB)) = 8 KiB.
  EnrichmentBudget b = base();
  b.storage_limit = 2 * kKiB;
  b.floor = 8 * kKiB;
  EXPECT_EQ(b.Limit(), 8 * kKiB);
}

}  // namespace
}  // namespace kivo::engine::registry
