// The engine with every real slot FillRealSlots makes: clips observed on
// the clipboard road run through the registry's pipeline (a Lua processor
// tags them), are committed to history, listed, and found by search with
// cursors signed by the history's key; stored items come back through the
// road as content; and no content reference is left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/action_run.h"
#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "engine/road/road.h"
#include "engine/road/sync_backend.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"
#include "internal/store/store.h"
#include "internal/wire/stream.h"

namespace kivo::engine::components {
namespace {

using fsutil::testing::TestDir;

runtime::Context Bg() { return runtime::Context::Background(); }

Observation Obs(const std::string& epoch, uint64_t seq, const std::string& mode, const std::string& lease = "") {
  Observation o;
  o.epoch = epoch;
  o.sequence = seq;
  o.mode = mode;
  o.lease_id = lease;
  return o;
}

// Imports `text` as plain text; returns its lease.
Result<std::string> ImportText(content::ContentStore& store, const runtime::Context& ctx, const std::string& text) {
  wire::MemoryReader rd{std::string_view(text)};
  content::ContentInput in;
  content::RepresentationInput rep;
  rep.MIME = "text/plain";
  rep.Size = static_cast<int64_t>(text.size());
  rep.Reader = &rd;
  in.Representations.push_back(rep);
  auto h = store.ImportContent(ctx, in);
  if (!h) return Fail(h.error());
  return h->LeaseID;
}

// A file the host lends: its bytes stay at `path`, the host names it by
// `ref` (a document reference, or the path itself) and reports `version`.
class LentFile final : public content::PersistentFileSource {
 public:
  LentFile(std::string path, std::string ref, std::string version)
      : path_(std::move(path)), ref_(std::move(ref)), version_(std::move(version)) {}
  Result<content::OpenedFile> Open(const runtime::Context&) override {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fsutil::ErrnoError("open", errno));
    fsutil::UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(fsutil::ErrnoError("fstat", errno));
    content::OpenedFile out;
    out.Stream = std::make_unique<content::FileStream>(std::move(owned));
    out.Meta = content::FileMeta{st.st_size, version_};
    return out;
  }
  std::string PersistentRef() const override { return ref_; }

 private:
  std::string path_, ref_, version_;
};

class RoadComponentsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (e_) (void)e_->Close(Bg());
  }

  // An engine over every real slot, with one Lua processor that tags each
  // clip "lua" (and "secret" when its text says so, keeping it out of
  // history). With `backends`, sync (automatic sync too) is on and they
  // take the sends.
  void Open(std::vector<std::shared_ptr<SyncBackend>> backends = {}) {
    Options o;
    o.data_dir = dir_.path() + "/data";
    if (!backends.empty()) {
      o.extra_backends = std::move(backends);
      o.settings = DefaultSettings();
      o.settings.sync.enabled = true;
      o.settings.sync.automatic = true;
    }
    o.audit = AuditOptions{};
    o.audit->disabled = true;
    o.host_capabilities.observe = "available";
    o.host_capabilities.apply = "available";
    LuaPluginSpec tagger;
    tagger.id = "acme.tagger";
    tagger.version = "1";
    tagger.api_version = "1";
    tagger.capabilities = {"processor"};
    tagger.source =
        "return {id = 'acme.tagger', version = '1', api_version = 1, capabilities = {'processor'},\n"
        "  process = function(ctx)\n"
        "    local item = ctx.item\n"
        "    if item.text == 'secret' then ctx:set_persist(false) return end\n"
        "    if item.origin.kind == 'action' and item.origin.plugin_id == 'acme.tools' then\n"
        "      ctx:add_tag('lua'); ctx:add_tag('by-acme-tools') return\n"
        "    end\n"
        "    ctx:add_tag('lua')\n"
        "  end}";
    o.lua_plugins = {tagger};
    NewSeams seams;
    RealSlotOptions so;
    so.data_dir = o.data_dir;
    FillRealSlots(seams, clock_, so);
    slot_ = dynamic_cast<RealContentSlot*>(seams.slots.content.get());
    ASSERT_NE(slot_, nullptr);
    road_ = dynamic_cast<road::Road*>(seams.slots.road.get());
    seams.clock = &clock_;
    auto e = Engine::New(Bg(), o, std::move(seams));
    ASSERT_TRUE(e) << e.error().Text();
    e_ = std::move(*e);
    ASSERT_TRUE(e_->Start(Bg())) << "start";
  }

  std::string Lease(const std::string& text) {
    auto lease = ImportText(*slot_->content_store(), Bg(), text);
    EXPECT_TRUE(lease) << lease.error().Text();
    return lease ? *lease : std::string();
  }

  // Observes `text` as the next copy and gives the caller's lease back.
  Result<ObservationResult> Copy(const std::string& text) {
    const std::string lease = Lease(text);
    auto r = e_->ObserveClipboard(Bg(), Obs("ep", ++seq_, "change", lease));
    EXPECT_TRUE(slot_->content_store()->ReleaseContent(Bg(), lease));
    return r;
  }

  // Observes one lent file named `name` as the next copy.
  Result<ObservationResult> CopyLent(const std::string& name, std::shared_ptr<LentFile> file) {
    auto opened = file->Open(Bg());
    if (!opened) return Fail(opened.error());
    content::ContentInput in;
    content::FileInput f;
    f.Name = name;
    f.Size = opened->Meta.Size;
    f.Source = std::move(file);
    (void)opened->Stream->Close();
    in.Files.push_back(std::move(f));
    auto h = slot_->content_store()->ImportContent(Bg(), in);
    if (!h) return Fail(h.error());
    auto r = e_->ObserveClipboard(Bg(), Obs("ep", ++seq_, "change", h->LeaseID));
    EXPECT_TRUE(slot_->content_store()->ReleaseContent(Bg(), h->LeaseID));
    return r;
  }

  std::vector<std::string> SearchIDs(const std::string& term, int64_t limit, std::string* next = nullptr,
                                     const std::string& cursor = "") {
    HistorySearchRequest req;
    req.Query.text_terms = {term};
    req.Limit = limit;
    req.Cursor = cursor;
    auto page = e_->SearchHistory(Bg(), req);
    EXPECT_TRUE(page) << page.error().Text();
    std::vector<std::string> ids;
    if (!page) return ids;
    for (const auto& h : page->Hits) ids.push_back(h.Item.ID);
    if (next != nullptr) *next = page->NextCursor;
    return ids;
  }

  TestDir dir_;
  runtime::FakeClock clock_;
  RealContentSlot* slot_ = nullptr;
  road::Road* road_ = nullptr;
  std::unique_ptr<Engine> e_;
  uint64_t seq_ = 1;
};

TEST_F(RoadComponentsTest, ObservedClipIsProcessedCommittedListedAndFound) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(e_->ObserveClipboard(Bg(), Obs("ep", 1, "baseline"))->disposition, kDispBaseline);

  auto first = Copy("notes from the thursday meeting");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_FALSE(first->history_id.empty()) << first->disposition;
  clock_.Advance(std::chrono::seconds(1));
  auto second = Copy("thursday lunch order");
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_FALSE(second->history_id.empty());
  // The same text again is no new copy.
  auto again = Copy("thursday lunch order");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->disposition, kDispUnchanged);

  auto page = e_->ListHistory(Bg(), ListHistoryRequest{});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 2u);
  const HistoryItem& newest = page->items[0];
  EXPECT_EQ(newest.id, second->history_id);
  EXPECT_EQ(newest.kind, "text");
  EXPECT_EQ(newest.origin.kind, "local_system");
  EXPECT_EQ(newest.tags, std::vector<std::string>{"lua"});
  ASSERT_EQ(newest.parts.size(), 1u);
  EXPECT_EQ(newest.parts[0].mime, "text/plain");
  EXPECT_EQ(newest.total_bytes, 20);

  // Search reads the documents the search component made at commit, and
  // pages with cursors sealed under the history's key.
  EXPECT_EQ(SearchIDs("meeting", 10), std::vector<std::string>{first->history_id});
  std::string next;
  EXPECT_EQ(SearchIDs("thursday", 1, &next), std::vector<std::string>{second->history_id});
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(SearchIDs("thursday", 1, nullptr, next), std::vector<std::string>{first->history_id});
  std::string tampered = next;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  HistorySearchRequest bad;
  bad.Query.text_terms = {"thursday"};
  bad.Cursor = tampered;
  EXPECT_FALSE(e_->SearchHistory(Bg(), bad));
  // The road holds no content once the observations are done.
  EXPECT_EQ(slot_->content_store()->ContentCount(), 0u);
}

// A sync backend that holds every send until it is let go, and then has
// nobody to send to: a submission stops between its commit and its send.
class HeldBackend final : public SyncBackend {
 public:
  std::string ID() const override { return "test.held"; }
  std::string Kind() const override { return "test"; }
  Result<bool> Submit(const runtime::Context&, std::shared_ptr<road::BackendHost>, road::BackendView) override {
    entered = true;
    released.wait(false);
    return false;
  }
  void Release() {
    released = true;
    released.notify_all();
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
};

// A clip acknowledged and committed, whose service is killed before its
// send is linked, used to stay "not_requested" with no target: its sync
// intent was never written. It is written with the item, so the next
// start finds it "pending" and marks it "interrupted". A send that then
// finds no device says so instead of "not_requested".
TEST_F(RoadComponentsTest, AClipStoppedBeforeItsSendIsInterruptedAtTheNextStart) {
  auto held = std::make_shared<HeldBackend>();
  ASSERT_NO_FATAL_FAILURE(Open({held}));
  ASSERT_EQ(e_->ObserveClipboard(Bg(), Obs("ep", 1, "baseline"))->disposition, kDispBaseline);
  Result<ObservationResult> copied = Fail(NewErr(kInternal, "not run"));
  std::thread copy([&] { copied = Copy("minutes of the thursday meeting"); });
  struct Join {
    HeldBackend& b;
    std::thread& t;
    void Now() {
      b.Release();
      if (t.joinable()) t.join();
    }
    ~Join() { Now(); }
  } join{*held, copy};
  ASSERT_TRUE(base::testing::WaitUntil([&] { return held->entered.load(); }, std::chrono::seconds(60)));

  // The service dies here: the database is what the next start reads.
  auto page = e_->ListHistory(Bg(), ListHistoryRequest{});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 1u);
  const std::string id = page->items[0].id;
  EXPECT_EQ(page->items[0].sync_state, "pending");
  runtime::FakeClock later;
  auto reopened = store::Store::Open(dir_.path() + "/data/kivo.db", later);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  auto marked = (*reopened)->history().InterruptPending(later.NowMs());
  ASSERT_TRUE(marked) << marked.error().Text();
  EXPECT_EQ(*marked, std::vector<std::string>{id});
  auto after = (*reopened)->history().GetHistory(id, later.NowMs(), false);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->SyncState, "interrupted");
  ASSERT_TRUE((*reopened)->Close());

  // Had it lived on, the send would have found nobody to take the clip.
  join.Now();
  ASSERT_TRUE(copied) << copied.error().Text();
  EXPECT_EQ(copied->disposition, "no_targets");
  EXPECT_EQ(copied->history_id, id);
  auto item = e_->GetItem(Bg(), id);
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->sync_state, "no_targets");
  ASSERT_EQ(item->backend_sync_states.size(), 1u);
  EXPECT_EQ(item->backend_sync_states[0].backend_id, "test.held");
  EXPECT_EQ(item->backend_sync_states[0].state, "no_targets");
  EXPECT_EQ(item->backend_sync_states[0].disposition, "no_targets");
}

TEST_F(RoadComponentsTest, ProcessorThatDropsAClipKeepsItOutOfHistory) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(e_->ObserveClipboard(Bg(), Obs("ep", 1, "baseline"))->disposition, kDispBaseline);
  auto r = Copy("secret");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->history_id.empty());
  auto page = e_->ListHistory(Bg(), ListHistoryRequest{});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->items.empty());
  EXPECT_TRUE(SearchIDs("secret", 10).empty());
  EXPECT_EQ(slot_->content_store()->ContentCount(), 0u);
}

TEST_F(RoadComponentsTest, AutomaticTextIsCommittedAndStoredItemsComeBackAsContent) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto r = e_->CommitAutomaticText(Bg(), "auto-1", "written by a script");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE(r->history_id.empty()) << r->phase;
  auto item = e_->GetItem(Bg(), r->history_id);
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->tags, std::vector<std::string>{"lua"});
  EXPECT_EQ(SearchIDs("script", 10), std::vector<std::string>{r->history_id});

  // A send of the stored item loads it back through the road; with no
  // device to send to it is refused, and the loaded content is given back.
  SendHistoryRequest send;
  send.request_id = "send-1";
  send.history_id = r->history_id;
  send.device_ids = {"nobody"};
  (void)e_->SendHistory(Bg(), send);
  EXPECT_EQ(slot_->content_store()->ContentCount(), 0u);
  EXPECT_EQ(slot_->content_store()->LeaseCount(), 0u);
}

TEST_F(RoadComponentsTest, PlainTextNamedWithItsUtf8CharsetIsIndexed) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto commit = [&](const std::string& mime, const std::string& body) {
    CommitPart p;
    p.kind = "representation";
    p.mime = mime;
    p.size = static_cast<int64_t>(body.size());
    p.bytes = std::make_shared<const std::string>(body);
    HistoryCommit c;
    c.parts.push_back(std::move(p));
    c.total_bytes = static_cast<int64_t>(body.size());
    c.item_type = "text";
    c.origin.kind = "local_system";
    auto r = e_->CommitHistory(Bg(), c);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->history_id : std::string();
  };
  const std::string utf8 = commit("text/plain;charset=utf-8", "alpha from an x11 clipboard");
  const std::string quoted = commit("Text/Plain; charset=\"UTF-8\"", "alpha with a quoted charset");
  (void)commit("text/plain;charset=utf-16", "alpha in another charset");
  auto ids = SearchIDs("alpha", 10);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{utf8, quoted};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

// An action of the plug-in "acme.tools" that turns its source into text
// it imports into the content store.
class ToolAction final : public ActionRun {
 public:
  explicit ToolAction(content::ContentStore& store) : store_(store) {}
  std::string PluginID() const override { return "acme.tools"; }
  std::string ActionID() const override { return "shout"; }
  std::string SourceHistoryID() const override { return "h-source"; }
  Result<ActionProduct> Produce(const runtime::Context& ctx) override {
    auto lease = ImportText(store_, ctx, "MADE BY A TOOL");
    if (!lease) return Fail(lease.error());
    return ActionProduct{*lease, std::nullopt};
  }

 private:
  content::ContentStore& store_;
};

// What an action made is the action plug-in's: its processors see the
// plug-in as the clip's source, and the item keeps the origin "action".
TEST_F(RoadComponentsTest, ActionContentCarriesThePluginAsSourceAndOrigin) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto r = e_->SubmitAction(Bg(), SubmitActionRequest{"act-1", std::make_shared<ToolAction>(*slot_->content_store()),
                                                      false});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE(r->history_id.empty()) << r->submission.phase;
  auto item = e_->GetItem(Bg(), r->history_id);
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->origin, (HistoryOrigin{"action", "", "acme.tools"}));
  EXPECT_EQ(item->tags, (std::vector<std::string>{"by-acme-tools", "lua"}));
  EXPECT_EQ(slot_->content_store()->ContentCount(), 0u);
  EXPECT_EQ(slot_->content_store()->LeaseCount(), 0u);
}

// --- road --- A received file is admitted into the file cache before it
// is staged and promoted into it at delivery; the reservation is used up.
TEST_F(RoadComponentsTest, ReceivedFilesArePromotedIntoTheFileCache) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NE(road_, nullptr);
  road_->Attach(*e_);
  auto st = e_->GetState(Bg());
  ASSERT_TRUE(st);
  UpdateSettingsRequest up;
  up.expected_revision = st->settings.revision;
  up.value = st->settings.value;
  up.value.sync.enabled = true;
  up.value.sync.files = true;
  ASSERT_TRUE(e_->UpdateSettings(Bg(), up));
  road::ReceiveRequest req;
  req.backend = "kivo.transfer";
  req.channel = "transfer";
  req.ephemeral = true;
  req.transfer = "t1";
  req.view = "v1";
  req.total = 6;
  req.parts = {road::ReceivePart{true, 6, ""}};
  auto a = road_->AdmitReceive(*e_, req);
  ASSERT_EQ(a.result, road::ReceiveResult::kAdmitted);
  content::FileCache* cache = slot_->file_cache();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->State().ReservedBytes, 6);
  const std::string staged = a.admission->Inbox() + "/t1";
  std::filesystem::create_directories(staged);
  std::ofstream(staged + "/notes.txt") << "abcdef";
  clip::Snapshot snap;
  snap.files.push_back(clip::File{"notes.txt", staged + "/notes.txt", 6, false});
  const auto done = a.admission->Done(snap, staged, true);
  EXPECT_TRUE(done == road::ReceiveResult::kCommitted || done == road::ReceiveResult::kDelivered)
      << static_cast<int>(done);
  const auto state = cache->State();
  EXPECT_EQ(state.ReservedBytes, 0);
  EXPECT_EQ(state.StoredBytes, 6);
  ASSERT_EQ(state.Files.size(), 1u);
}

// Each lent file is looked at by what the host says of it: a second copy
// that is another file, or the same file with other bytes, is a new copy
// even where the file system cannot tell (a reference that is no path, a
// rewrite in place that keeps size, inode and modification time).
TEST_F(RoadComponentsTest, LentFilesThatChangedAreNewCopies) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(e_->ObserveClipboard(Bg(), Obs("ep", 1, "baseline"))->disposition, kDispBaseline);
  auto write = [](const std::string& path, const std::string& body) {
    // In place: the inode stays.
    std::FILE* f = std::fopen(path.c_str(), "r+");
    if (f == nullptr) f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(body.data(), 1, body.size(), f), body.size());
    ASSERT_EQ(std::fclose(f), 0);
  };
  const std::string a = dir_.path() + "/a.txt", b = dir_.path() + "/b.txt";
  ASSERT_NO_FATAL_FAILURE(write(a, "first draft"));
  ASSERT_NO_FATAL_FAILURE(write(b, "other draft"));
  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);

  struct Case {
    const char* what;
    std::function<void()> change;  // between the two copies
    std::shared_ptr<LentFile> first, second;
  };
  const Case cases[] = {
      {"another file of the same name and size, by document reference", [] {},
       std::make_shared<LentFile>(a, "doc:7f3a", "1"), std::make_shared<LentFile>(b, "doc:91c2", "1")},
      {"the same path with new bytes of the same size, its time kept",
       [&] {
         ASSERT_NO_FATAL_FAILURE(write(a, "final draft"));
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
       },
       std::make_shared<LentFile>(a, a, "1"), std::make_shared<LentFile>(a, a, "2")},
  };
  std::vector<std::string> made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = CopyLent("report.txt", c.first);
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_FALSE(first->history_id.empty()) << first->disposition;
    // The same lent file once more is no new copy.
    auto again = CopyLent("report.txt", c.first);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->disposition, kDispUnchanged);
    ASSERT_NO_FATAL_FAILURE(c.change());
    struct stat now {};
    ASSERT_EQ(::stat(a.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, before.st_ino);
    ASSERT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    auto second = CopyLent("report.txt", c.second);
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_NE(second->disposition, kDispUnchanged);
    EXPECT_FALSE(second->history_id.empty());
    made.push_back(first->history_id);
    if (!second->history_id.empty()) made.push_back(second->history_id);
  }
  auto page = e_->ListHistory(Bg(), ListHistoryRequest{});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->items.size(), made.size());
  EXPECT_EQ(slot_->content_store()->ContentCount(), 0u);
}

}  // namespace
}  // namespace kivo::engine::components
