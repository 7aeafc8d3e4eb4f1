// The plug-in registry over the real components: actions read stored items
// through the content port and hand their results to the road as content
// under a lease or as an effect; the plain-text copy; and enrichment of a
// stored item by the test plug-in executable in a real process, through
// the scheduler, into the history database and the blob directory.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/real_slots.h"
#include "engine/components/registry_ports.h"
#include "engine/engine.h"
#include "engine/registry/process_plugin.h"
#include "engine/registry/registry.h"
#include "engine/registry/test_fakes.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"
#include "internal/store/store.h"
#include "internal/wire/stream.h"

namespace kivo::engine::components {
namespace {

using fsutil::testing::TestDir;
using namespace std::chrono_literals;

runtime::Context Bg() { return runtime::Context::Background(); }

using RunFn = std::function<Status(const runtime::Context&, plugin::ActionContext&)>;

// An in-process plug-in whose actions run the functions given by action id.
class Actor final : public registry::testing::Fake, public plugin::Actor {
 public:
  Actor(plugin::Spec spec, std::map<std::string, RunFn> fns) : Fake(std::move(spec)), fns_(std::move(fns)) {}
  Status Run(const runtime::Context& ctx, plugin::ActionContext& ac) override { return fns_.at(ac.Action())(ctx, ac); }

 private:
  std::map<std::string, RunFn> fns_;
};

plugin::ActionSpec ActionOf(std::string id, std::string effect, std::vector<std::string> accepts = {"text"}) {
  plugin::ActionSpec a;
  a.id = std::move(id);
  a.title = a.id;
  a.effect = std::move(effect);
  a.accepts = std::move(accepts);
  a.placements = {"history.item_menu"};
  a.post_actions = {"none"};
  return a;
}

Result<std::string> ReadAll(plugin::PartReader& r) {
  std::string out;
  uint8_t buf[7];  // small on purpose: several reads per part
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (n.error().Is(plugin::kEndOfPart)) return out;
      return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

const std::string& PluginDigest() {
  static const std::string d = [] {
    std::ifstream f(KIVO_TEST_PLUGIN, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return cryptoutil::Sha256Hex(data);
  }();
  return d;
}

PluginInstance ProcessEnricher(const std::string& id, const std::string& mode, std::vector<std::string> triggers) {
  auto pr = std::make_shared<PluginProcess>();
  pr->path = KIVO_TEST_PLUGIN;
  pr->sha256 = PluginDigest();
  pr->args = {mode};
  pr->spec = registry::testing::SpecOf(id, {"enricher"});
  pr->spec.enricher = plugin::EnricherSpec{};
  pr->spec.enricher->accepts = {"text"};
  pr->spec.enricher->triggers = std::move(triggers);
  pr->spec.enricher->annotations = {"demo.v1"};
  PluginInstance i;
  i.process = pr;
  return i;
}

// The real port, telling the test each stored outcome ("<plug-in>:<status>").
class Recorded final : public registry::EnrichmentPort {
 public:
  Recorded(RealContentSlot& slot, std::function<void(std::string)> saved) : inner_(slot), saved_(std::move(saved)) {}
  Result<registry::ContentObject*> LoadHistoryContent(const std::string& id) override {
    return inner_.LoadHistoryContent(id);
  }
  Result<registry::RetainedContent> RetainContent(const runtime::Context& ctx, registry::ContentObject& c) override {
    return inner_.RetainContent(ctx, c);
  }
  void ReleaseContent(const std::string& lease) override { inner_.ReleaseContent(lease); }
  Result<std::unique_ptr<plugin::PartReader>> ReadContent(const runtime::Context& ctx, const std::string& lease,
                                                          const std::string& part) override {
    return inner_.ReadContent(ctx, lease, part);
  }
  Result<registry::ContentObject*> ImportText(const runtime::Context& ctx, const std::string& text) override {
    return inner_.ImportText(ctx, text);
  }
  std::string TakeImportLease(registry::ContentObject& c) override { return inner_.TakeImportLease(c); }
  void BindStorageFloor(int64_t floor) override { inner_.BindStorageFloor(floor); }
  Result<std::optional<Status_>> EnrichmentStatus(const std::string& id, const std::string& plugin) override {
    return inner_.EnrichmentStatus(id, plugin);
  }
  Result<HistoryFacts> GetHistory(const std::string& id) override { return inner_.GetHistory(id); }
  void SaveStatus(const std::string& id, const std::string& plugin, const std::string& version,
                  const std::string& status, int64_t now_ms) override {
    inner_.SaveStatus(id, plugin, version, status, now_ms);
    saved_(plugin + ":" + status);
  }
  void PersistResult(const std::string& id, const std::string& plugin, const std::string& version,
                     const plugin::EnrichmentResult& result, int64_t now_ms) override {
    inner_.PersistResult(id, plugin, version, result, now_ms);
    saved_(plugin + ":" + result.status);
  }

 private:
  RegistryContent inner_;
  std::function<void(std::string)> saved_;
};

class RegistryPortsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (e_) (void)e_->Close(Bg());
  }

  // An engine over the real components whose registry hands action runs
  // to RoadStandIn instead of the road, unless `road`; with `audit`, the
  // engine keeps an audit trail.
  void Open(std::vector<PluginInstance> plugins, bool audit = false, bool road = false) {
    Options o;
    o.data_dir = dir_.path() + "/data";
    o.audit = AuditOptions{};
    o.audit->disabled = !audit;
    o.host_capabilities.observe = "available";
    o.plugins = std::move(plugins);
    o.on_cue_match = [this](const CueMatch& m) {
      base::MutexLock l(mu_);
      std::string keys;
      for (const auto& a : m.actions) keys += " " + a.key;
      cues_.push_back(m.history_id + " " + m.origin_kind + " " + m.item_type + keys);
    };
    o.diagnostics = [this](const runtime::Context&, const DiagnosticRecord& r) {
      base::MutexLock l(mu_);
      diagnostics_.push_back(r.stage + ":" + r.result);
      cv_.SignalAll();
    };
    RealSlotOptions so;
    so.data_dir = o.data_dir;
    auto content = NewRealContentSlot(clock_, so);
    slot_ = content.get();
    registry::Deps d;
    d.data_dir = o.data_dir;
    d.clock = &clock_;
    d.enrichment = std::make_shared<Recorded>(*slot_, [this](std::string what) {
      base::MutexLock l(mu_);
      saved_.push_back(std::move(what));
      cv_.SignalAll();
    });
    if (!road) {
      d.submit_action = [this](const runtime::Context& ctx, const SubmitActionRequest& req) {
        return RoadStandIn(ctx, req);
      };
    }
    auto plugins_slot = registry::NewPluginSlot(d);
    reg_ = plugins_slot.get();
    NewSeams seams;
    seams.clock = &clock_;
    seams.slots.content = std::move(content);
    seams.slots.plugins = std::move(plugins_slot);
    FillRealSlots(seams, clock_, so);
    auto e = Engine::New(Bg(), o, std::move(seams));
    ASSERT_TRUE(e) << e.error().Text();
    e_ = std::move(*e);
    ASSERT_TRUE(e_->Start(Bg()));
    Observation base;
    base.epoch = "ep";
    base.sequence = 1;
    base.mode = "baseline";
    ASSERT_TRUE(e_->ObserveClipboard(Bg(), base));
  }

  // What the road does with a run, reduced to what these tests look at:
  // the produced text is read back through its lease, which is then ended.
  Result<RunActionResult> RoadStandIn(const runtime::Context& ctx, const SubmitActionRequest& req) {
    runs_.push_back(req.run);
    auto out = req.run->Produce(ctx);
    if (!out) return Fail(out.error());
    RunActionResult res;
    res.submission.request_id = req.request_id;
    res.submission.stage = "complete";
    res.effect = out->effect;
    if (!out->lease_id.empty()) {
      content::ContentStore* store = slot_->content_store();
      auto obj = store->FindLease(out->lease_id, /*retain=*/false);
      if (!obj) return Fail(NewErr(kInternal, "no content under the produced lease"));
      auto r = store->ReadContent(ctx, out->lease_id, obj->parts.at(0).desc.ID);
      if (!r) return Fail(r.error());
      std::string text(static_cast<size_t>(obj->parts.at(0).desc.Size), '\0');
      auto n = (*r)->Read(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
      (void)(*r)->Close();
      produced_.push_back(n ? text.substr(0, *n) : "read failed: " + n.error().Text());
      (void)store->ReleaseContent(Bg(), out->lease_id);
      res.history_id = "made-from-" + req.run->SourceHistoryID();
    }
    return res;
  }

  // Commits `text` through the clipboard road; returns the new item's id.
  std::string Commit(const std::string& text) {
    wire::MemoryReader rd{std::string_view(text)};
    content::ContentInput in;
    content::RepresentationInput rep;
    rep.MIME = "text/plain";
    rep.Size = static_cast<int64_t>(text.size());
    rep.Reader = &rd;
    in.Representations.push_back(rep);
    auto h = slot_->content_store()->ImportContent(Bg(), in);
    EXPECT_TRUE(h) << h.error().Text();
    if (!h) return "";
    Observation obs;
    obs.epoch = "ep";
    obs.sequence = ++seq_;
    obs.mode = "change";
    obs.lease_id = h->LeaseID;
    auto r = e_->ObserveClipboard(Bg(), obs);
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(slot_->content_store()->ReleaseContent(Bg(), h->LeaseID));
    return r ? r->history_id : "";
  }

  // Waits until `want` was stored `count` times; then the run's diagnostic
  // has been given too.
  // Every audit record queued so far, written: the road's lane first (a
  // marker queued behind them runs), then the recorder's own queue.
  bool FlushAudit() {
    auto reached = std::make_shared<std::promise<void>>();
    auto marker = reached->get_future();
    e_->AuditAfterRoad([reached](audit::Recorder&) { reached->set_value(); });
    if (marker.wait_for(20s) != std::future_status::ready) return false;
    return static_cast<bool>(e_->audit().Flush(Bg()));
  }
  // The "enrich.*" steps of the item's trace, by enricher.
  std::map<std::string, audit::StepRecord> EnrichSteps(const std::string& history_id) {
    std::map<std::string, audit::StepRecord> out;
    audit::Recorder& rec = e_->audit();
    auto tid = rec.FindTraceByHistoryID(Bg(), history_id);
    EXPECT_TRUE(tid);
    if (!tid) return out;
    auto trace = rec.GetTrace(Bg(), *tid);
    EXPECT_TRUE(trace && *trace);
    if (!trace || !*trace) return out;
    for (const auto& st : (*trace)->Steps) {
      if (st.Type.starts_with("enrich.")) out[st.ActorID] = st;
    }
    return out;
  }
  bool WaitSaved(const std::string& want, size_t count = 1) {
    base::MutexLock l(mu_);
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (static_cast<size_t>(std::count(saved_.begin(), saved_.end(), want)) >= count) return true;
      if (!cv_.WaitUntil(mu_, until)) return false;
    }
  }
  size_t Diagnostics(const std::string& what) {
    base::MutexLock l(mu_);
    return static_cast<size_t>(std::count(diagnostics_.begin(), diagnostics_.end(), what));
  }

  TestDir dir_;
  runtime::Clock& clock_ = runtime::SystemClock();
  RealContentSlot* slot_ = nullptr;
  registry::Registry* reg_ = nullptr;
  std::unique_ptr<Engine> e_;
  uint64_t seq_ = 1;
  std::vector<std::shared_ptr<ActionRun>> runs_;
  std::vector<std::string> produced_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> diagnostics_ GUARDED_BY(mu_);
  std::vector<std::string> saved_ GUARDED_BY(mu_);
  std::vector<std::string> cues_ GUARDED_BY(mu_);
};

TEST_F(RegistryPortsTest, ActionsReadStoredItemsAndHandTheirResultToTheRoad) {
  auto spec = registry::testing::SpecOf("acme.act", {"action"});
  spec.actions = {ActionOf("upper", ""), ActionOf("share", "export_file"), ActionOf("note", "notify"),
                  ActionOf("pic", "", {"image"})};
  // "upper" also shows on the Action Cue of local copies of 5 bytes or more.
  spec.actions[0].placements = {"cue"};
  spec.actions[0].cue = plugin::ActionCueSpec{};
  spec.actions[0].cue->origins = {"local_system"};
  spec.actions[0].cue->match = plugin::ActionCueMatch{};
  spec.actions[0].cue->match->min_bytes = 5;
  auto actor = std::make_shared<Actor>(
      spec, std::map<std::string, RunFn>{
                {"upper",
                 [](const runtime::Context& ctx, plugin::ActionContext& ac) -> Status {
                   auto r = ac.Source()->OpenPart(ctx, 0);
                   if (!r) return Fail(r.error());
                   auto text = ReadAll(**r);
                   (void)(*r)->Close();
                   if (!text) return Fail(text.error());
                   std::transform(text->begin(), text->end(), text->begin(), ::toupper);
                   return ac.SetText(*text);
                 }},
                {"share",
                 [](const runtime::Context&, plugin::ActionContext& ac) {
                   return ac.ExportFile(plugin::ExportFileSpec{0, "note.txt", "text/plain"});
                 }},
                {"note", [](const runtime::Context&, plugin::ActionContext& ac) { return ac.SetNotice("done"); }},
                {"pic", [](const runtime::Context&, plugin::ActionContext&) { return Ok(); }},
            });
  ASSERT_NO_FATAL_FAILURE(Open({registry::testing::InstanceOf(actor)}));
  const size_t contents = slot_->content_store()->ContentCount();
  const std::string id = Commit("hello world");
  ASSERT_FALSE(id.empty());
  const std::string small = Commit("hi");
  ASSERT_FALSE(small.empty());
  {
    // Each commit reached the host's cue outlet, with what fits it.
    base::MutexLock l(mu_);
    EXPECT_EQ(cues_, (std::vector<std::string>{id + " local_system text acme.act/upper",
                                               small + " local_system text"}));
  }

  auto list = e_->ListActions(Bg());
  ASSERT_TRUE(list);
  std::vector<std::string> keys;
  for (const auto& a : *list) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"acme.act/note", "acme.act/pic", "acme.act/share", "acme.act/upper"}));

  // Text: the stored part is streamed to the plug-in and its result comes
  // back to the road as new content under a lease.
  auto up = e_->RunAction(Bg(), RunActionRequest{true, "r1", "acme.act/upper", id});
  ASSERT_TRUE(up) << up.error().Text();
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0]->PluginID(), "acme.act");
  EXPECT_EQ(runs_[0]->ActionID(), "upper");
  EXPECT_EQ(runs_[0]->SourceHistoryID(), id);
  EXPECT_FALSE(runs_[0]->HostOwned());
  EXPECT_EQ(produced_, (std::vector<std::string>{"HELLO WORLD"}));
  EXPECT_FALSE(up->effect);

  // Effects come back as JSON, an export naming the stored item's part.
  auto share = e_->RunAction(Bg(), RunActionRequest{false, "r2", "acme.act/share", id});
  ASSERT_TRUE(share) << share.error().Text();
  ASSERT_TRUE(share->effect);
  EXPECT_EQ(share->effect->dump(),
            R"({"export":{"history_id":")" + id +
                R"(","mime":"text/plain","part_index":0,"suggested_name":"note.txt"},"kind":"export_file"})");
  auto note = e_->RunAction(Bg(), RunActionRequest{false, "r3", "acme.act/note", id});
  ASSERT_TRUE(note) << note.error().Text();
  EXPECT_EQ(note->effect->dump(), R"({"kind":"notify","notice":"done"})");

  // The plain-text copy: a host-owned action whose result is the item's text.
  auto plain = e_->PreparePlainTextHistory(Bg(), "r4", id);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, "made-from-" + id);
  EXPECT_EQ(runs_.back()->PluginID(), "builtin.text");
  EXPECT_EQ(runs_.back()->ActionID(), "plain");
  EXPECT_TRUE(runs_.back()->HostOwned());
  EXPECT_EQ(produced_.back(), "hello world");

  struct Refusal {
    RunActionRequest req;
    std::string want;
  };
  const std::vector<Refusal> refusals = {
      {{false, "obs:1", "acme.act/upper", id}, "invalid_argument: RequestID and HistoryID are required"},
      {{false, "recv:1", "acme.act/upper", id}, "invalid_argument: RequestID and HistoryID are required"},
      {{false, "r5", "acme.act/upper", ""}, "invalid_argument: RequestID and HistoryID are required"},
      {{false, "r6", "acme.act/none", id}, "not_found: no such action"},
      {{false, "r7", "acme.act/pic", id}, "unsupported: this action does not accept this item"},
      {{false, "r8", "acme.act/upper", "no-such-item"}, "not_found"},
  };
  for (const auto& r : refusals) {
    auto got = e_->RunAction(Bg(), r.req);
    ASSERT_FALSE(got) << r.req.request_id;
    EXPECT_EQ(got.error().Text().substr(0, r.want.size()), r.want) << r.req.request_id;
  }
  // Every reference and lease the runs took is given back.
  EXPECT_EQ(slot_->content_store()->ContentCount(), contents);
  EXPECT_EQ(slot_->content_store()->LeaseCount(), 0u);
}

// The audit record of action runs through the road: the source item's trace
// gets the run's start and end, under one use id; a run that could not load
// its item gets a failed trace of its own.
TEST_F(RegistryPortsTest, ActionRunsKeepTheirAuditRecord) {
  auto spec = registry::testing::SpecOf("acme.act", {"action"});
  spec.actions = {ActionOf("upper", ""), ActionOf("note", "notify"), ActionOf("broken", ""), ActionOf("slow", "")};
  spec.actions[3].timeout_ms = 250;
  auto actor = std::make_shared<Actor>(
      spec, std::map<std::string, RunFn>{
                {"upper",
                 [](const runtime::Context&, plugin::ActionContext& ac) {
                   std::string t = ac.GetItem().text;
                   std::transform(t.begin(), t.end(), t.begin(), ::toupper);
                   return ac.SetText(t);
                 }},
                {"note", [](const runtime::Context&, plugin::ActionContext& ac) { return ac.SetNotice("done"); }},
                {"broken", [](const runtime::Context&, plugin::ActionContext&) -> Status {
                   return Fail(Error::New("the plug-in broke"));
                 }},
                {"slow",
                 [](const runtime::Context& ctx, plugin::ActionContext&) -> Status {
                   ctx.Wait();
                   return Fail(*ctx.Err());
                 }},
            });
  ASSERT_NO_FATAL_FAILURE(Open({registry::testing::InstanceOf(actor)}, /*audit=*/true, /*road=*/true));
  const std::string id = Commit("hello world");
  ASSERT_FALSE(id.empty());
  audit::Recorder& rec = e_->audit();
  auto trace_of = [&](const std::string& history) -> std::optional<audit::TraceDetail> {
    EXPECT_TRUE(FlushAudit());
    auto tid = rec.FindTraceByHistoryID(Bg(), history);
    if (!tid) return std::nullopt;
    auto d = rec.GetTrace(Bg(), *tid);
    return d ? *d : std::nullopt;
  };
  const auto source = trace_of(id);
  ASSERT_TRUE(source);
  const std::string source_trace = source->Trace.TraceID;

  struct Case {
    std::string key;     // "" for the plain-text copy
    std::string status;  // of "use.action_finished"
    std::string reason;
    std::string effect;  // external effect
    bool child;          // an item was made, whose trace is named
  };
  const std::vector<Case> cases = {
      {"acme.act/upper", "ok", "", "unknown", true},
      {"acme.act/note", "ok", "", "unknown", false},
      {"acme.act/broken", "failed", "unknown", "unknown", false},
      {"acme.act/slow", "failed", "timeout", "unknown", false},
      {"", "ok", "", "none", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string req = "a" + std::to_string(++n);
    std::string made;
    if (c.key.empty()) {
      auto r = e_->PreparePlainTextHistory(Bg(), req, id);
      ASSERT_TRUE(r) << r.error().Text();
      made = *r;
    } else {
      auto r = e_->RunAction(Bg(), RunActionRequest{false, req, c.key, id});
      if (r && !r->submission.error) made = r->history_id;
    }
    const std::string key = c.key.empty() ? "builtin.text/plain" : c.key;
    ASSERT_EQ(!made.empty(), c.child) << key;
    auto t = trace_of(id);
    ASSERT_TRUE(t) << key;
    EXPECT_EQ(t->Trace.TraceID, source_trace) << key;
    EXPECT_EQ(t->Trace.Stages.Use, c.status) << key;
    ASSERT_GE(t->Steps.size(), 2u) << key;
    const audit::StepRecord& invoked = t->Steps[t->Steps.size() - 2];
    const audit::StepRecord& finished = t->Steps.back();
    // Written "in_flight"; the trail closes it once the end of the same
    // use arrives.
    EXPECT_EQ(invoked.Stage + " " + invoked.Type + " " + invoked.Status, "use use.action_invoked ok") << key;
    EXPECT_EQ(finished.Stage + " " + finished.Type + " " + finished.Status, "use use.action_finished " + c.status)
        << key;
    EXPECT_EQ(finished.ReasonCode, c.reason) << key;
    EXPECT_EQ(invoked.ActorID, key.substr(0, key.find('/'))) << key;
    EXPECT_EQ(finished.ActorID, invoked.ActorID) << key;
    EXPECT_TRUE(invoked.AttemptID.starts_with("use_")) << key;
    EXPECT_EQ(finished.AttemptID, invoked.AttemptID) << key;
    ASSERT_TRUE(invoked.Meta && finished.Meta) << key;
    EXPECT_EQ(invoked.Meta->ActionKey, key);
    EXPECT_EQ(finished.Meta->ActionKey, key);
    EXPECT_EQ(finished.Meta->ExternalEffect, c.effect) << key;
    if (c.child) {
      // The made item's trace hangs under the source's, and is named by it.
      auto child = trace_of(made);
      ASSERT_TRUE(child) << key;
      EXPECT_EQ(finished.Meta->ChildTraceID, child->Trace.TraceID) << key;
      EXPECT_EQ(child->Trace.ParentTraceID, source_trace) << key;
    } else {
      EXPECT_EQ(finished.Meta->ChildTraceID, "") << key;
    }
  }

  // An item that cannot be loaded: the run's own trace, failed, with only
  // its end (the plug-in was never called).
  auto gone = e_->RunAction(Bg(), RunActionRequest{false, "a-gone", "acme.act/upper", "no-such-item"});
  EXPECT_TRUE(!gone || gone->submission.error);
  ASSERT_TRUE(FlushAudit());
  audit::ListQuery q;
  q.Origin = "action";
  q.Impact = "failed";
  auto [list, listed] = rec.ListTraces(Bg(), q);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(list.Traces.size(), 1u);
  const audit::TraceSummary& own = list.Traces[0];
  EXPECT_EQ(own.EntryType, "action");
  EXPECT_EQ(own.SizeBytes, -1);
  EXPECT_EQ(own.Stages.Use, "failed");
  EXPECT_EQ(own.Stages.End, "terminated");
  auto detail = rec.GetTrace(Bg(), own.TraceID);
  ASSERT_TRUE(detail && *detail);
  ASSERT_EQ((*detail)->Steps.size(), 1u);
  const audit::StepRecord& end = (*detail)->Steps[0];
  EXPECT_EQ(end.Type + " " + end.Status + " " + end.ReasonCode, "use.action_finished failed unknown");
  EXPECT_EQ(end.AttemptID, "");
  ASSERT_TRUE(end.Meta);
  EXPECT_EQ(end.Meta->ExternalEffect, "none");
  EXPECT_EQ(end.Meta->ActionKey, "acme.act/upper");
}

// On-commit enrichments of a new item: each leaves its step on the item's
// audit trace, and the stored history bytes count the stored annotations at
// once (the storage budget reads them).
TEST_F(RegistryPortsTest, OnCommitEnrichmentIsAuditedAndCounted) {
  ASSERT_NO_FATAL_FAILURE(Open({ProcessEnricher("acme.enrich", "ok", {"on_commit"}),
                                ProcessEnricher("acme.big", "asset-overflow", {"on_commit"})},
                               /*audit=*/true));
  const std::string id = Commit("scan me");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitSaved("acme.enrich:ok"));
  ASSERT_TRUE(WaitSaved("acme.big:failed"));

  auto totals = e_->db().history().HistoryTotals();
  ASSERT_TRUE(totals) << totals.error().Text();
  auto recount = e_->db().history().RecountHistoryTotals();
  ASSERT_TRUE(recount);
  EXPECT_EQ(totals->Bytes, recount->Bytes);
  auto anns = e_->db().enrichment().ListAnnotations(id, clock_.NowMs());
  ASSERT_TRUE(anns && anns->size() == 1);
  // The item's text, then the annotation's payload and its 100-byte asset.
  EXPECT_GE(totals->Bytes, 7 + static_cast<int64_t>(anns->front().PayloadJSON.size()) + 100);
  EXPECT_EQ(slot_->history()->Bytes(), totals->Bytes);

  ASSERT_TRUE(FlushAudit());
  auto enrich = EnrichSteps(id);
  ASSERT_EQ(enrich.size(), 2u);
  struct Want {
    std::string actor, type, status, reason;
  };
  for (const Want& w : {Want{"acme.enrich", "enrich.completed", "ok", ""},
                        Want{"acme.big", "enrich.failed", "failed", "plugin_error"}}) {
    const audit::StepRecord& st = enrich[w.actor];
    EXPECT_EQ(st.Stage, "processing") << w.actor;
    EXPECT_EQ(st.Type, w.type) << w.actor;
    EXPECT_EQ(st.Status, w.status) << w.actor;
    EXPECT_EQ(st.ReasonCode, w.reason) << w.actor;
    EXPECT_GT(st.AtMs, 0) << w.actor;
    ASSERT_TRUE(st.Meta) << w.actor;
    EXPECT_EQ(st.Meta->ProcessorStage, "enricher") << w.actor;
  }
}

TEST_F(RegistryPortsTest, AnEnrichmentStepFollowsItsItemsTraceThroughTheRoadsLane) {
  // The road's audit records travel through its lane and may still be on
  // their way when the enrichment ends: its step must not be lost for want
  // of the item's trace. The lane is held until the enrichment is saved.
  ASSERT_NO_FATAL_FAILURE(Open({ProcessEnricher("acme.enrich", "ok", {"on_commit"})}, /*audit=*/true));
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  e_->AuditAfterRoad([held](audit::Recorder&) { held.wait(); });
  const std::string id = Commit("scan me");
  ASSERT_FALSE(id.empty());
  const bool saved = WaitSaved("acme.enrich:ok");
  release.set_value();
  ASSERT_TRUE(saved);
  ASSERT_TRUE(FlushAudit());
  auto enrich = EnrichSteps(id);
  ASSERT_EQ(enrich.count("acme.enrich"), 1u);
  EXPECT_EQ(enrich["acme.enrich"].Type, "enrich.completed");
}

TEST_F(RegistryPortsTest, EnrichmentRunsAnExternalProcessThroughTheScheduler) {
  ASSERT_NO_FATAL_FAILURE(Open({ProcessEnricher("acme.enrich", "ok", {"on_commit", "manual"}),
                                ProcessEnricher("acme.big", "asset-overflow", {"manual"})}));
  const std::string id = Commit("scan me");
  ASSERT_FALSE(id.empty());
  store::Store& db = e_->db();
  const std::string blobs = dir_.path() + "/data/history";

  auto annotation = [&]() -> std::optional<store::Annotation> {
    auto anns = db.enrichment().ListAnnotations(id, clock_.NowMs());
    EXPECT_TRUE(anns) << anns.error().Text();
    if (!anns || anns->size() != 1) return std::nullopt;
    return anns->front();
  };
  auto status = [&](const std::string& plugin) {
    auto s = db.enrichment().EnrichmentStatus(id, plugin);
    return s && *s ? (*s)->Status : std::string("none");
  };

  // The commit itself queued the on-commit enricher, and only that one.
  ASSERT_TRUE(WaitSaved("acme.enrich:ok"));
  EXPECT_EQ(Diagnostics("enrich:succeeded"), 1u);
  ASSERT_EQ(status("acme.enrich"), "ok");
  EXPECT_EQ(status("acme.big"), "none");
  auto first = annotation();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "demo.v1");
  EXPECT_EQ(std::string(first->PayloadJSON.begin(), first->PayloadJSON.end()), R"({"n":1})");
  ASSERT_EQ(first->Assets.size(), 1u);
  const store::AnnotationAsset asset = first->Assets[0];
  EXPECT_EQ(asset.Key, "thumb");
  EXPECT_EQ(asset.ByteSize, 100);
  EXPECT_TRUE(asset.Blob.starts_with("ann-")) << asset.Blob;
  EXPECT_EQ(std::filesystem::file_size(blobs + "/" + asset.Blob), 100u);

  // Enriching again replaces the result: the old asset file goes.
  ASSERT_TRUE(reg_->EnrichHistory(id, "acme.enrich", /*force=*/true));
  ASSERT_TRUE(WaitSaved("acme.enrich:ok", 2));
  auto second = annotation();
  ASSERT_TRUE(second && second->Assets.size() == 1);
  EXPECT_NE(second->Assets[0].Blob, asset.Blob);
  EXPECT_TRUE(std::filesystem::exists(blobs + "/" + second->Assets[0].Blob));
  EXPECT_FALSE(std::filesystem::exists(blobs + "/" + asset.Blob));

  // A plug-in that sends an asset over the limit fails the run: status
  // "failed", nothing else stored.
  ASSERT_TRUE(reg_->EnrichHistory(id, "acme.big", /*force=*/true));
  ASSERT_TRUE(WaitSaved("acme.big:failed"));
  EXPECT_EQ(Diagnostics("enrich:failed"), 1u);
  EXPECT_EQ(status("acme.big"), "failed");
  auto anns = db.enrichment().ListAnnotations(id, clock_.NowMs());
  ASSERT_TRUE(anns);
  EXPECT_EQ(anns->size(), 1u);
}

}  // namespace
}  // namespace kivo::engine::components
