// The engine with its real content slot on a temporary data directory:
// history commits read back through the content store, the file cache,
// the shared budget seen from content imports, and what close releases.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/components/real_slots.h"
#include "engine/engine.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"
#include "internal/store/store.h"
#include "internal/wire/stream.h"

namespace kivo::engine::components {
namespace {

namespace fs = std::filesystem;
using fsutil::testing::TestDir;

// Drives an engine built on a real content slot, over a temporary directory and a fake clock, and
// checks both what calls return and which files and reservations they leave behind. Each test
// starts with Open, which hands the slot to the engine but keeps a raw pointer to it. Through that
// pointer the tests reach the content store, the history, the database and the file cache behind
// the engine. History goes in through CommitHistory and is read back under a lease:
// RetainHistoryContent gives the lease, Read drains a part of it, ReleaseContent ends it. Many
// checks depend on which of these holds is still open at that point.
runtime::Context Bg() { return runtime::Context::Background(); }

// Builds a commit with one in-memory text part. The part's size and the commit's total both come
// from the body, so they agree for a body of any length.
HistoryCommit Commit(const std::string& body) {
  CommitPart p;
  p.kind = "representation";
  p.mime = "text/plain;charset=utf-8";
  p.size = static_cast<int64_t>(body.size());
  p.bytes = std::make_shared<const std::string>(body);
  HistoryCommit c;
  c.parts.push_back(std::move(p));
  c.total_bytes = static_cast<int64_t>(body.size());
  c.item_type = "text";
  c.origin.kind = "local_system";
  return c;
}

// The names in `dir` (none when it is missing).
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code the iterator's constructor does not throw on a missing directory but yields
  // an empty range, so a missing and an empty directory look the same to callers.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets callers compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

class RealSlotsTest : public ::testing::Test {
 protected:
  // The engine's data sits one level below the temporary directory, so the "staged-" files that
  // tests write beside it are never inside the engine's own tree.
  void SetUp() override { data_ = dir_.path() + "/data"; }
  // Skips the close when Open failed before it set the engine, or when a test has closed the
  // engine itself and reset the pointer.
  void TearDown() override {
    if (e_) (void)e_->Close(Bg());
  }

  // An engine whose whole storage budget is `budget` bytes (0: defaults).
  void Open(int64_t budget = 0, RealSlotOptions so = {}) {
    Options o;
    o.data_dir = data_;
    o.audit = AuditOptions{};
    o.audit->disabled = true;
    // The budget goes into both the history settings and the resource limits; with 0 both keep
    // their defaults.
    if (budget > 0) {
      o.settings.limits.max_total_bytes = budget;
      o.resources.max_stored_bytes = budget;
    }
    NewSeams seams;
    seams.clock = &clock_;
    auto slot = NewRealContentSlot(clock_, std::move(so));
    // Must be taken before the move below, which leaves the local pointer empty. From then on this
    // is a borrowed pointer, not an owner.
    slot_ = slot.get();
    seams.slots.content = std::move(slot);
    auto e = Engine::New(Bg(), o, std::move(seams));
    ASSERT_TRUE(e) << e.error().Text();
    e_ = std::move(*e);
    // The tests use the content store without checking it again, so a missing one has to stop them
    // here.
    ASSERT_NE(slot_->content_store(), nullptr);
  }

  // Reads one part of a lease to its end in chunks of at most 8,192 bytes; a body of 300 * 1024
  // bytes takes at least 38 successful reads. A part that cannot be opened fails the test's
  // expectation and gives an empty string.
  std::string Read(const std::string& lease, const std::string& part) {
    auto r = slot_->content_store()->ReadContent(Bg(), lease, part);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    std::string out;
    std::vector<uint8_t> buf(8192);
    for (;;) {
      auto n = (*r)->Read(buf);
      // The end of the content arrives as an error, not as a count of zero. Any other error also
      // ends the loop, but fails the test.
      if (!n) {
        EXPECT_TRUE(n.error().Is(wire::kEOF)) << n.error().Text();
        break;
      }
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE((*r)->Close());
    return out;
  }

  // Imports one copied file of `size` bytes.
  Result<content::ContentHandle> ImportFile(int64_t size) {
    const std::string body(static_cast<size_t>(size), 'f');
    wire::MemoryReader rd{std::string_view(body)};
    content::ContentInput in;
    content::FileInput f;
    f.Name = "report.bin";
    f.Size = size;
    // The reader and the body behind it are locals of this function, so they can serve the import
    // only until ImportContent returns.
    f.Reader = &rd;
    in.Files.push_back(std::move(f));
    return slot_->content_store()->ImportContent(Bg(), in);
  }

  TestDir dir_;
  std::string data_;
  // Members are destroyed in reverse order, so the engine, declared last, goes before this clock,
  // whose address it was given, and before the directory that holds its files.
  runtime::FakeClock clock_;
  RealContentSlot* slot_ = nullptr;
  std::unique_ptr<Engine> e_;
};

// What enrichers stored for an item, read through the engine: listed in
// registry order (unregistered plug-ins by id, then by type), payloads as
// JSON, assets readable while the reader holds the file, and the refusals
// of bad parameters, missing items and vanished files.
TEST_F(RealSlotsTest, AnnotationsAreListedInOrderAndTheirAssetsRead) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto item = e_->CommitHistory(Bg(), Commit("see https://example.org"));
  ASSERT_TRUE(item) << item.error().Text();
  const std::string id = item->history_id;
  EXPECT_EQ(e_->GetHistoryAnnotations(Bg(), id)->size(), 0u) << "none yet: an empty list";

  const std::string blob = "ann-0123456789abcdef0123456789abcdef";
  {
    // SaveEnrichment below receives only the asset's name and size, so the file is written here by
    // hand. Its 8 bytes match the size recorded for the icon; the scope closes the stream and
    // flushes it before anything reads it.
    std::ofstream f(data_ + "/history/" + blob, std::ios::binary);
    f << "PNGBYTES";
  }
  // Writes rows straight into the enrichment store, with no plug-in run. A fatal assertion in here
  // leaves only the lambda, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  auto save = [&](const std::string& plugin, std::vector<store::Annotation> anns) {
    store::SaveEnrichmentInput in;
    in.ItemID = id;
    in.PluginID = plugin;
    in.PluginVersion = "1.0.0";
    in.Status = "ok";
    in.Annotations = std::move(anns);
    in.NowMs = clock_.NowMs();
    auto r = slot_->db()->enrichment().SaveEnrichment(in);
    ASSERT_TRUE(r) << r.error().Text();
  };
  auto ann = [](const std::string& plugin, const std::string& type, const std::string& payload) {
    store::Annotation a;
    a.PluginID = plugin;
    a.Type = type;
    a.PluginVersion = "1.0.0";
    a.PayloadJSON.assign(payload.begin(), payload.end());
    return a;
  };
  store::Annotation preview = ann("z.plug", "link_preview.v1", R"({"title":"Example"})");
  preview.Assets.push_back(store::AnnotationAsset{"icon", "image/png", blob, 8});
  // The rows go in as z.plug before a.plug, and link_preview.v1 before a_first.v1. The listing
  // expected below is the exact reverse, so plain insertion order would fail it.
  ASSERT_NO_FATAL_FAILURE(save("z.plug", {preview, ann("z.plug", "a_first.v1", "[1,2]")}));
  ASSERT_NO_FATAL_FAILURE(save("a.plug", {ann("a.plug", "words.v1", R"("w")")}));

  auto list = e_->GetHistoryAnnotations(Bg(), id);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> order;
  for (const auto& a : *list) order.push_back(a.plugin_id + "/" + a.type);
  EXPECT_EQ(order, (std::vector<std::string>{"a.plug/words.v1", "z.plug/a_first.v1", "z.plug/link_preview.v1"}));
  ASSERT_EQ(list->size(), 3u);
  // Compares the serialized text, so the order of the keys counts as well as their values. The
  // update time is copied from the row itself and is therefore not checked against the clock.
  EXPECT_EQ(HistoryAnnotationToJson((*list)[2]).dump(),
            R"({"plugin_id":"z.plug","type":"link_preview.v1","plugin_version":"1.0.0",)"
            R"("payload":{"title":"Example"},"assets":[{"key":"icon","mime":"image/png","size":8}],)"
            R"("updated_at_ms":)" + std::to_string((*list)[2].updated_at_ms) + "}");
  // An annotation without assets leaves the key out instead of carrying an empty array.
  EXPECT_FALSE(HistoryAnnotationToJson((*list)[0]).contains("assets"));

  {
    auto opened = e_->OpenHistoryAnnotationAsset(Bg(), id, "z.plug", "link_preview.v1", "icon");
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(opened->asset.mime, "image/png");
    EXPECT_EQ(opened->asset.size, 8);
    // OpenAnnotationAsset takes the hold and the reader's destructor gives it back, so the count
    // falls to 0 only when this scope ends.
    EXPECT_EQ(slot_->history()->blobs().Holds(blob), 1) << "held while the reader is open";
    std::vector<uint8_t> buf(64);
    auto n = opened->reader->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "PNGBYTES");
  }
  EXPECT_EQ(slot_->history()->blobs().Holds(blob), 0) << "released with the reader";

  // The first three cases break the parameter rules: an upper-case letter in the key, an empty
  // plug-in id, a space in the type. The last two are well formed and fail at the lookup, where an
  // unknown key on an existing item gets the same answer as a missing item.
  struct Case {
    std::string id, plugin, type, key, code, message;
  } cases[] = {
      {id, "z.plug", "link_preview.v1", "Icon", "invalid_argument", "invalid annotation asset parameters"},
      {id, "", "link_preview.v1", "icon", "invalid_argument", "invalid annotation asset parameters"},
      {id, "z.plug", "Bad Type", "icon", "invalid_argument", "invalid annotation asset parameters"},
      {id, "z.plug", "link_preview.v1", "thumb", "not_found", "no such history item"},
      {"0123456789abcdef0123456789abcdef", "z.plug", "link_preview.v1", "icon", "not_found",
       "no such history item"},
  };
  for (const auto& c : cases) {
    auto r = e_->OpenHistoryAnnotationAsset(Bg(), c.id, c.plugin, c.type, c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().Text(), c.code + ": " + c.message) << c.plugin << " " << c.type << " " << c.key;
  }
  // The row still names the blob, so the lookup succeeds and it is opening the file that fails.
  // That is why the error is resource_expired and not not_found.
  ASSERT_TRUE(fs::remove(data_ + "/history/" + blob));
  auto gone = e_->OpenHistoryAnnotationAsset(Bg(), id, "z.plug", "link_preview.v1", "icon");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "resource_expired: annotation asset unavailable");
  // The hold is taken before the file is opened, so a failed open has to give it back; a forgotten
  // one would show here as 1.
  EXPECT_EQ(slot_->history()->blobs().Holds(blob), 0);

  EXPECT_EQ(e_->GetHistoryAnnotations(Bg(), "").error().Text(), "invalid_argument: history ID is required");
  EXPECT_EQ(e_->GetHistoryAnnotations(Bg(), "0123456789abcdef0123456789abcdef").error().Text(),
            "not_found: no such history item");
  EXPECT_EQ(e_->EnrichHistory(Bg(), "", "", false).error().Text(), "invalid_argument: history ID is required");
}

TEST_F(RealSlotsTest, CommittedTextAndBlobAreListedReadBackAndDeleted) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string text = "hello from the real slots";
  std::string big(300 * 1024, '\0');  // over the inline limit: kept as a blob
  // The letters repeat every 26 bytes, and 8,192 leaves a remainder of 2. Each full chunk that
  // Read gets therefore starts two letters after the last one, so a lost or doubled chunk breaks
  // the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);

  auto small = e_->CommitHistory(Bg(), Commit(text));
  ASSERT_TRUE(small) << small.error().Text();
  auto large = e_->CommitHistory(Bg(), Commit(big));
  ASSERT_TRUE(large) << large.error().Text();
  // Two items but one entry: the short text leaves nothing in this directory.
  ASSERT_EQ(Names(data_ + "/history").size(), 1u) << "one blob directory";

  auto page = e_->ListHistory(Bg(), ListHistoryRequest{});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->items.size(), 2u);
  // The later commit comes first, although the test does not advance the clock between the two.
  EXPECT_EQ(page->items[0].id, large->history_id);
  EXPECT_EQ(page->items[1].id, small->history_id);

  // The inline and the blob-backed item take the same road: one part, named "p1", read through a
  // lease.
  for (const auto& [id, body] : {std::pair{small->history_id, text}, std::pair{large->history_id, big}}) {
    auto h = e_->RetainHistoryContent(Bg(), id);
    ASSERT_TRUE(h) << h.error().Text();
    ASSERT_EQ(h->content.parts.size(), 1u);
    EXPECT_EQ(h->content.parts[0].size, static_cast<int64_t>(body.size()));
    EXPECT_EQ(Read(h->lease_id, "p1"), body);
    // The stored content owns no budget of its own: its bytes are history's.
    EXPECT_EQ(slot_->history()->Reserved(), 0);
    ASSERT_TRUE(slot_->content_store()->ReleaseContent(Bg(), h->lease_id));
  }
  EXPECT_EQ(slot_->content_store()->ContentCount(), 0u);

  // A lease keeps the blob readable across the item's deletion; the blob
  // goes once the lease does.
  auto held = e_->RetainHistoryContent(Bg(), large->history_id);
  ASSERT_TRUE(held) << held.error().Text();
  for (const auto& id : {large->history_id, small->history_id}) {
    auto item = e_->GetItem(Bg(), id);
    ASSERT_TRUE(item) << item.error().Text();
    // The delete request carries the item's current revision, so the item is fetched just before.
    auto d = e_->DeleteItem(Bg(), DeleteItemRequest{id, item->revision});
    ASSERT_TRUE(d) << d.error().Text();
  }
  EXPECT_EQ(Read(held->lease_id, "p1"), big);
  EXPECT_EQ(Names(data_ + "/history").size(), 1u);
  ASSERT_TRUE(slot_->content_store()->ReleaseContent(Bg(), held->lease_id));
  EXPECT_TRUE(Names(data_ + "/history").empty());

  page = e_->ListHistory(Bg(), ListHistoryRequest{});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->items.empty());
  // The earlier lease outlived the deletion, but a deleted item gives out no new one.
  EXPECT_FALSE(e_->RetainHistoryContent(Bg(), large->history_id));
}

TEST_F(RealSlotsTest, FileCacheOpensCountsInTheBudgetAndReaps) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(slot_->HasFileCache());
  content::FileCache* cache = slot_->file_cache();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->dir(), data_ + "/inbox/file-cache");
  history::History* hist = slot_->history();

  auto promote = [&](const std::string& name, const std::string& body) {
    const std::string staged = dir_.path() + "/staged-" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Promote takes it.
    std::ofstream(staged) << body;
    auto p = cache->Promote(staged, name, static_cast<int64_t>(body.size()));
    EXPECT_TRUE(p.path) << p.path.error().Text();
    return p.id;
  };
  const std::string kept = promote("notes.txt", "cached bytes");
  const std::string loose = promote("loose.txt", "loose");
  EXPECT_EQ(Names(cache->dir()).size(), 2u);

  // The cache's bytes count in the history's budget.
  const int64_t room = hist->BudgetLimit() - hist->Bytes();
  // The two entries hold 12 + 5 = 17 bytes, which Bytes() does not include. Of the computed room,
  // 17 bytes are thus already taken: asking for all but 16 is one byte too many, all but 17 fits
  // exactly.
  EXPECT_FALSE(hist->TryReserveStored(room - 16));
  EXPECT_TRUE(hist->TryReserveStored(room - 17));
  // Undoes the successful trial reservation, which would otherwise leave no budget for the commit
  // below.
  hist->GiveBackStored(room - 17);

  // A history item refers to one entry; it is read back through the cache.
  HistoryCommit c;
  CommitPart f;
  f.kind = "file";
  f.mime = "text/plain";
  f.name = "notes.txt";
  f.size = 12;
  // The part carries no bytes, only the id of the cache entry; its size is the 12 bytes of that
  // entry.
  f.cache_id = kept;
  c.parts.push_back(f);
  c.total_bytes = 12;
  c.item_type = "files";
  c.origin.kind = "local_system";
  auto item = e_->CommitHistory(Bg(), c);
  ASSERT_TRUE(item) << item.error().Text();
  auto lease = e_->RetainHistoryContent(Bg(), item->history_id);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ(Read(lease->lease_id, "p1"), "cached bytes");

  // Once the promotions' own holds go, the reap removes only what nothing
  // references; the referenced entry stays after its lease goes too.
  cache->Release({kept, loose});
  // Two things keep "notes.txt" here, the item and the open lease. After the lease is released the
  // second reap shows that the item alone is enough.
  slot_->ReapFileCache();
  EXPECT_EQ(Names(cache->dir()), std::vector<std::string>{kept});
  ASSERT_TRUE(slot_->content_store()->ReleaseContent(Bg(), lease->lease_id));
  slot_->ReapFileCache();
  EXPECT_EQ(Names(cache->dir()), std::vector<std::string>{kept});
  EXPECT_TRUE(cache->Available(kept));

  // Deleting the item leaves the entry unreferenced: it is reaped.
  auto got = e_->GetItem(Bg(), item->history_id);
  ASSERT_TRUE(got);
  ASSERT_TRUE(e_->DeleteItem(Bg(), DeleteItemRequest{item->history_id, got->revision}));
  slot_->ReapFileCache();
  EXPECT_TRUE(Names(cache->dir()).empty());
  EXPECT_EQ(cache->Bytes(), 0);
}

TEST_F(RealSlotsTest, ClipboardFilesAreKeptThroughTheReapUntilTheClipboardMovesOn) {
  ASSERT_NO_FATAL_FAILURE(Open());
  content::FileCache* cache = slot_->file_cache();
  ASSERT_NE(cache, nullptr);
  auto promote = [&](const std::string& name) {
    const std::string staged = dir_.path() + "/staged-" + name;
    std::ofstream(staged) << "bytes of " << name;
    // "bytes of " is 9 characters long, so "shown.txt" makes a file of 9 + 9 = 18 bytes.
    auto p = cache->Promote(staged, name, static_cast<int64_t>(9 + name.size()));
    EXPECT_TRUE(p.path) << p.path.error().Text();
    return std::make_pair(p.id, p.path ? *p.path : std::string());
  };
  const auto [shown, shown_path] = promote("shown.txt");
  const auto [gone, gone_path] = promote("gone.txt");

  // Only the file the clipboard lists survives once the promotions' own
  // holds go (their release reaps); a path outside the cache, or one that
  // merely begins like an entry's, holds nothing.
  ASSERT_TRUE(e_->ReconcileClipboardFiles(Bg(), {shown_path, "/tmp/gone.txt", gone_path + ".x"}));
  cache->Release({shown, gone});
  slot_->ReapFileCache();
  EXPECT_EQ(Names(cache->dir()), std::vector<std::string>{shown}) << shown_path;
  // Once the clipboard shows something else, it goes too.
  ASSERT_TRUE(e_->ReconcileClipboardFiles(Bg(), {}));
  // No reap is called in between: reconciling with an empty list must itself remove the entry.
  EXPECT_TRUE(Names(cache->dir()).empty());
}

TEST_F(RealSlotsTest, ImportsReserveWithoutEvictingHistory) {
  const int64_t budget = int64_t{1} << 20;
  RealSlotOptions so;
  // The content limit of 921,600 bytes lies below the budget of 1,048,576, so the two refusals
  // below can be told apart by their codes.
  so.max_total_bytes = [] { return int64_t{900} * 1024; };
  ASSERT_NO_FATAL_FAILURE(Open(budget, std::move(so)));
  auto kept = e_->CommitHistory(Bg(), Commit(std::string(400 * 1024, 'h')));
  ASSERT_TRUE(kept) << kept.error().Text();
  const int64_t used = slot_->history()->Bytes();
  ASSERT_GE(used, 400 * 1024);

  // Does not fit next to the history: refused, and the history stays.
  auto refused = ImportFile(budget - used + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kResourceExhausted) << refused.error().Text();
  EXPECT_TRUE(e_->GetItem(Bg(), kept->history_id));
  EXPECT_EQ(slot_->history()->Reserved(), 0);

  // Over the content limit the slot was given: refused before any reservation.
  auto over = ImportFile(900 * 1024 + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), "limit_exceeded") << over.error().Text();
  EXPECT_EQ(slot_->history()->Reserved(), 0);

  // Fits: reserved in the history's budget until the content goes.
  const int64_t size = budget - used - 64;
  auto ok = ImportFile(size);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(slot_->history()->Reserved(), size);
  EXPECT_EQ(slot_->content_store()->Stored(), size);
  ASSERT_TRUE(slot_->content_store()->ReleaseContent(Bg(), ok->LeaseID));
  EXPECT_EQ(slot_->history()->Reserved(), 0);
  EXPECT_TRUE(e_->GetItem(Bg(), kept->history_id));
}

// Closes the engine while a history lease, an import's lease and an open reader are all
// outstanding, so the close itself has to clear them.
TEST_F(RealSlotsTest, CloseReleasesContentAndLeavesNothingInTheInbox) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto item = e_->CommitHistory(Bg(), Commit(std::string(300 * 1024, 'z')));
  ASSERT_TRUE(item) << item.error().Text();
  auto lease = e_->RetainHistoryContent(Bg(), item->history_id);
  ASSERT_TRUE(lease) << lease.error().Text();
  auto imported = ImportFile(4096);
  ASSERT_TRUE(imported) << imported.error().Text();
  auto reader = slot_->content_store()->ReadContent(Bg(), imported->LeaseID, "p1");
  ASSERT_TRUE(reader) << reader.error().Text();
  bool content_dir = false;
  for (const auto& n : Names(data_ + "/inbox")) content_dir |= n.starts_with("kivo-content-");
  ASSERT_TRUE(content_dir) << "the copied file lives in the inbox";

  ASSERT_TRUE(e_->Close(Bg()));
  // Open readers are aborted and every content directory is gone.
  std::vector<uint8_t> buf(16);
  EXPECT_FALSE((*reader)->Read(buf));
  (void)(*reader)->Close();
  // Destroys the reader while the engine object still exists; the engine is dropped only at the
  // end of the test.
  reader->reset();
  // The cache's own directory stays after the close, but empty.
  EXPECT_EQ(Names(data_ + "/inbox"), std::vector<std::string>{"file-cache"});
  EXPECT_TRUE(Names(data_ + "/inbox/file-cache").empty());
  // Keeps TearDown from closing the engine a second time.
  e_.reset();
}

}  // namespace
}  // namespace kivo::engine::components
