// Import of earlier-version history (what it leaves for a later engine's
// storage budget: engine/components/import_floor_test.cc).
#include <chrono>
#include <future>
#include <utility>

#include "engine/history/history_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/sqlite/conn.h"

namespace kivo::engine::history::testing {
namespace {

using fsutil::testing::ReadFile;

// Fixture whose host reports a migration session, the state in which Import, StageImport and
// ImportTags are accepted. Tests that check the refusal clear host_.migration themselves near
// their end.
class ImportTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    host_.migration = true;
  }
  // Imports a record that must be new and reads its row back from the store. A failed import is
  // recorded as a test failure and yields an empty item, so callers reach Parts through at() or
  // check its size first.
  store::HistoryItem Imported(const HistoryImportRequest& r) {
    auto res = hist_->Import(Bg(), r);
    EXPECT_TRUE(res) << res.error().Text();
    // The res test comes first so that a failed import is not dereferenced.
    EXPECT_FALSE(res && res->already_imported);
    return res ? Row(res->history_id) : store::HistoryItem{};
  }
};

TEST_F(ImportTest, ARecordIsImportedOnceAndAfterwardsOnlyLookedUp) {
  auto first = hist_->Import(Bg(), Rec("r1", {In("text/plain", "hello")}));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->already_imported);
  // The second import looks at nothing of its content, even when invalid.
  auto again = hist_->Import(Bg(), Rec("r1", {}));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_imported);
  EXPECT_EQ(again->history_id, first->history_id);
  // One item in total: the second call added no row.
  EXPECT_EQ(db_->history().HistoryTotals()->Items, 1);
  auto found = hist_->LookupImport("v1", "r1");
  ASSERT_TRUE(found);
  // The outer star opens the result, the inner one the optional id. An unknown record such as r2
  // below is therefore a success without a value, not an error.
  EXPECT_EQ(**found, first->history_id);
  EXPECT_FALSE(*hist_->LookupImport("v1", "r2"));
  // Deleted items are never imported again.
  ASSERT_TRUE(hist_->Delete(DeleteItemRequest{first->history_id, 1}));
  // Content and key are valid here, so only the remembered key can stop a second import. That
  // memory outlives the item's row.
  auto after_delete = hist_->Import(Bg(), Rec("r1", {In("text/plain", "hello")}));
  ASSERT_TRUE(after_delete);
  EXPECT_TRUE(after_delete->already_imported);
}

TEST_F(ImportTest, RecordFieldsAndTimes) {
  HistoryImportRequest r = Rec("r", {In(" Text/Plain ", "x")});
  // An update time 10 ms before the creation time is contradictory; the row is expected to hold
  // the creation time in both fields.
  r.updated_at_ms = r.created_at_ms - 10;
  r.tags = {"b", "a"};
  auto row = Imported(r);
  EXPECT_EQ(row.OriginKind, "migration");
  EXPECT_EQ(row.CreatedMs, r.created_at_ms);
  EXPECT_EQ(row.UpdatedMs, r.created_at_ms);
  EXPECT_EQ(row.Parts.at(0).MIME, "text/plain");
  EXPECT_EQ(row.Tags, (std::vector<std::string>{"a", "b"}));
  // An old record is listed by its creation time, below newer items.
  const std::string newer = Commit(TextCommit("now"));
  auto page = hist_->List(ListHistoryRequest{});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].id, newer);
}

TEST_F(ImportTest, PartsGoInlineOrToFlushedBlobs) {
  const std::string jpeg(100, 'j');
  // 262144 bytes is the longest text kept inline, and one byte more goes to a blob. The image gets
  // a blob at only 100 bytes. Files follow the representations, so the file is Parts[3].
  auto row = Imported(Rec("r", {In("text/plain", std::string(262144, 'a')), In("text/html", std::string(262145, 'h')),
                                In("image/jpeg", jpeg)},
                          {In("", "FILE", "a/b")}));
  ASSERT_EQ(row.Parts.size(), 4u);
  // The file part decides the kind, although text and an image are present too.
  EXPECT_EQ(row.Kind, "files");
  EXPECT_TRUE(row.Parts[0].Blob.empty());
  EXPECT_EQ(row.Parts[0].Inline->size(), 262144u);
  // A representation's blob keeps its content under the name "data", while a file's blob uses the
  // file's own name, here "b", the last component of "a/b".
  EXPECT_EQ(ReadFile(data_ + "/history/" + row.Parts[1].Blob + "/data"), std::string(262145, 'h'));
  EXPECT_FALSE(row.Parts[2].Blob.empty());
  EXPECT_EQ(row.Parts[2].Version, cryptoutil::Sha256Hex(jpeg));
  EXPECT_EQ(row.Parts[3].Name, "b");
  EXPECT_EQ(row.Parts[3].MIME, "application/octet-stream");
  EXPECT_EQ(ReadFile(data_ + "/history/" + row.Parts[3].Blob + "/b"), "FILE");
  // The total counts inline and blob parts alike: 262144 + 262145 + 100 + 4 = 524393.
  EXPECT_EQ(row.TotalBytes, 262144 + 262145 + 100 + 4);
  EXPECT_EQ(Imported(Rec("img", {In("image/png", "png")})).Kind, "image");
}

// Flushing thousands of blobs is the disk's business, not this test's.
class NoSyncFs final : public fsutil::Fs {
 public:
  // Reports success without flushing; the other file operations are inherited unchanged.
  int Fsync(int) override { return 0; }
};

TEST_F(ImportTest, RefusedRecordsLeaveNothing) {
  // Static because the fixture closes the history only after the test body has returned.
  static NoSyncFs nosync;
  fs_ = &nosync;
  // Opened again so that the history runs on the file system just set.
  OpenHistory();
  // 4096 parts: one representation and 4095 files.
  std::vector<ImportInput> files(4095, In("", "f", "f.txt"));
  // The limit covers both lists together, 1 + 4095 = 4096. The files all share one name, which is
  // no ground for refusal.
  EXPECT_TRUE(hist_->Import(Bg(), Rec("max", {In("text/plain", "x")}, files)));
  // Counted after the accepted import, as the baseline for the refusals below.
  const size_t entries = DirEntries().size();
  std::vector<ImportInput> too_many = files;
  too_many.push_back(In("", "f", "g.txt"));

  HistoryImportRequest shorter = Rec("short", {In("text/html", std::string(300000, 's'))});
  // The content has 300000 bytes but declares 300001. That is beyond the inline size, so the entry
  // count after the loop also shows that no blob of it stays behind.
  shorter.representations[0].size = 300001;
  struct Case {
    HistoryImportRequest req;
    std::string_view code;
    std::string message;
  };
  HistoryImportRequest long_source = Rec("x", {In("text/plain", "x")});
  long_source.source = std::string(257, 's');
  // Source and id both at 256, the longest accepted; 257 in either one is refused below.
  HistoryImportRequest ok_source = Rec(std::string(256, 'r'), {In("text/plain", "x")});
  ok_source.source = std::string(256, 's');
  // Zero parts and 4097 parts give the same code and message. The "dup" case differs only in
  // letter case, so types are compared after normalising.
  for (const Case& c : {
           Case{long_source, kInvalidArgument, "invalid history import metadata"},
           Case{Rec(std::string(257, 'r'), {In("text/plain", "x")}), kInvalidArgument,
                "invalid history import metadata"},
           Case{Rec("none", {}), kLimitExceeded, "invalid number of imported parts"},
           Case{Rec("4097", {In("text/plain", "x")}, too_many), kLimitExceeded, "invalid number of imported parts"},
           Case{Rec("dup", {In("text/plain", "x"), In("TEXT/PLAIN", "y")}), kInvalidArgument,
                "invalid imported representation"},
           Case{Rec("type", {In("text/rtf", "x")}), kInvalidArgument, "invalid imported representation"},
           Case{Rec("empty", {In("text/plain", "")}), kInvalidArgument, "invalid imported representation"},
           Case{Rec("noname", {}, {In("", "x", "")}), kInvalidArgument, "invalid imported file"},
           Case{shorter, kInvalidArgument, "the imported content does not match its declared size"},
       }) {
    auto r = hist_->Import(Bg(), c.req);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code(), c.code) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(DirEntries().size(), entries);
  // The one item is "max"; ok_source is imported only after this count.
  EXPECT_EQ(db_->history().HistoryTotals()->Items, 1);
  EXPECT_TRUE(hist_->Import(Bg(), ok_source));

  // Cleared without opening the history again: the session state is asked for at the import, not
  // remembered from opening.
  host_.migration = false;
  auto online = hist_->Import(Bg(), Rec("late", {In("text/plain", "x")}));
  ASSERT_FALSE(online);
  EXPECT_EQ(online.error().code(), kInvalidState);
  EXPECT_EQ(online.error().message(), "history import requires an offline migration session");
}

// Staged records answer as a lone import would and are stored together; a
// record named twice is kept once, and one the store refuses costs only
// itself (its blob is removed, its neighbours are stored).
TEST_F(ImportTest, StagedRecordsAreStoredTogetherAndOnlyARefusedOneIsLost) {
  auto old = hist_->Import(Bg(), Rec("old", {In("text/plain", "old")}));
  ASSERT_TRUE(old);
  const size_t entries = DirEntries().size();
  HistoryImportRequest refused = Rec("refused", {In("text/html", std::string(300000, 'r'))});
  // This creation time is the value the trigger below matches, so it must stay unique to this
  // record.
  refused.created_at_ms = 1'600'000'000'666;
  // A second connection to the same database file, through which the test plants a trigger that
  // the history's own inserts run into.
  auto raw = sqlite::Conn::Open(data_ + "/kivo.db");
  ASSERT_TRUE(raw);
  // In SQLite, ABORT undoes only the failing statement and leaves the transaction open, which
  // allows the neighbours to be stored in it.
  ASSERT_TRUE((*raw)->ExecScript("CREATE TRIGGER refuse BEFORE INSERT ON clip_items WHEN new.created_ms = "
                                 "1600000000666 BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto a = hist_->StageImport(Bg(), Rec("a", {In("text/plain", "a")}));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_FALSE(a->already_imported);
  // Not stored yet.
  EXPECT_FALSE(*hist_->LookupImport("v1", "a"));
  // The content differs on purpose: the first staging wins, and the inline byte checked after
  // storing is still 'a'.
  auto twin = hist_->StageImport(Bg(), Rec("a", {In("text/plain", "a again")}));
  ASSERT_TRUE(twin);
  EXPECT_TRUE(twin->already_imported);
  EXPECT_EQ(twin->history_id, a->history_id);
  // Content is checked while staging, so this record never enters the batch.
  auto bad = hist_->StageImport(Bg(), Rec("bad", {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid number of imported parts");
  auto again = hist_->StageImport(Bg(), Rec("old", {In("text/plain", "old")}));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_imported);
  EXPECT_EQ(again->history_id, old->history_id);
  // Accepted here because the trigger fires only on the insert, which waits for
  // StoreStagedImports.
  ASSERT_TRUE(hist_->StageImport(Bg(), refused));
  auto b = hist_->StageImport(Bg(), Rec("b", {In("text/html", std::string(300000, 'b'))}));
  ASSERT_TRUE(b);
  // Blobs are written while staging: one each for "refused" and "b", while "a" is small enough to
  // stay inline.
  EXPECT_EQ(DirEntries().size(), entries + 2);

  auto stored = hist_->StoreStagedImports();
  // One answer per staged record, in staging order. The twin, the bad record and "old" added none.
  ASSERT_EQ(stored.size(), 3u);  // a, refused, b
  EXPECT_TRUE(stored[0]) << stored[0].error().Text();
  EXPECT_FALSE(stored[1]);
  EXPECT_TRUE(stored[2]) << stored[2].error().Text();
  const auto row = Row(a->history_id);
  ASSERT_TRUE(row.Parts.at(0).Inline);
  EXPECT_EQ(*row.Parts.at(0).Inline, store::Bytes{'a'});
  EXPECT_EQ(ReadFile(data_ + "/history/" + Row(b->history_id).Parts.at(0).Blob + "/data"), std::string(300000, 'b'));
  EXPECT_EQ(**hist_->LookupImport("v1", "a"), a->history_id);
  EXPECT_FALSE(*hist_->LookupImport("v1", "refused"));
  // The three are old, a and b.
  EXPECT_EQ(db_->history().HistoryTotals()->Items, 3);
  EXPECT_EQ(DirEntries().size(), entries + 1);  // b's blob only
  // Storing empties the batch, refused records included, so nothing is tried again by itself.
  EXPECT_TRUE(hist_->StoreStagedImports().empty());

  // The refused record goes in once the store takes it.
  ASSERT_TRUE((*raw)->ExecScript("DROP TRIGGER refuse;"));
  // The refusal left no import key behind, so the record counts as new.
  auto later = hist_->StageImport(Bg(), refused);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->already_imported);
  auto last = hist_->StoreStagedImports();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0]);

  // A record staged and never stored leaves no blob once the history goes.
  ASSERT_TRUE(hist_->StageImport(Bg(), Rec("dropped", {In("text/html", std::string(300000, 'd'))})));
  // The blobs of b, of the formerly refused record and of "dropped".
  EXPECT_EQ(DirEntries().size(), entries + 3);
  hist_.reset();
  EXPECT_EQ(DirEntries().size(), entries + 2);

  host_.migration = false;
  OpenHistory();
  auto online = hist_->StageImport(Bg(), Rec("late", {In("text/plain", "x")}));
  ASSERT_FALSE(online);
  EXPECT_EQ(online.error().code(), kInvalidState);
}

// Flushes wait while `held` is set, as a slow disk would.
class HeldFs final : public fsutil::Fs {
 public:
  // Counts itself before waiting, so that AwaitHeld can see it. A flush that is not held raises
  // and lowers the count under one lock, unseen by others. The real flush runs with mu_ still
  // locked, so flushes go one at a time.
  int Fsync(int fd) override {
    base::MutexLock l(mu_);
    ++waiting_;
    seen_.SignalAll();
    while (held_) released_.Wait(mu_);
    --waiting_;
    return Fs::Fsync(fd);
  }
  void Hold(bool held) {
    base::MutexLock l(mu_);
    held_ = held;
    released_.SignalAll();
  }
  // Waits until a flush is held.
  void AwaitHeld() {
    // Needs Hold(true) first and a flush on its way, since it waits without a time limit.
    base::MutexLock l(mu_);
    while (waiting_ == 0) seen_.Wait(mu_);
  }

 private:
  base::Mutex mu_;
  // seen_ wakes the test when a flush arrives, released_ wakes the held flushes.
  base::CondVar seen_, released_;
  bool held_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;
};

TEST_F(ImportTest, StagingGoesOnWhileABatchIsStoredAndItsRecordsStillAnswer) {
  static HeldFs held;  // outlives the history, which the fixture closes
  fs_ = &held;
  OpenHistory();
  // Large enough for a blob, so that storing has something to flush, and staged before Hold so
  // that staging itself cannot be stopped.
  auto b = hist_->StageImport(Bg(), Rec("b", {In("text/html", std::string(300000, 'b'))}));
  ASSERT_TRUE(b) << b.error().Text();
  held.Hold(true);
  auto storing = std::async(std::launch::async, [&] { return hist_->StoreStagedImports(); });
  held.AwaitHeld();  // the batch is taken and its blob's flush waits

  // Runs on its own thread so that staging which blocks shows up as a timeout rather than a hung
  // test.
  auto staging = std::async(std::launch::async, [&] {
    auto again = hist_->StageImport(Bg(), Rec("b", {In("text/html", "b again")}));
    auto c = hist_->StageImport(Bg(), Rec("c", {In("text/plain", "c")}));
    return std::pair{again, c};
  });
  const bool staged = staging.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Released before the assertion: leaving the test early destroys the futures, and those from
  // std::async wait for their threads, which a held flush would block forever.
  held.Hold(false);
  ASSERT_TRUE(staged) << "staging waited for the batch being stored";
  auto [again, c] = staging.get();
  ASSERT_TRUE(again && c);
  // Named again while its row is not committed: the record in flight.
  EXPECT_TRUE(again->already_imported);
  EXPECT_EQ(again->history_id, b->history_id);
  EXPECT_FALSE(c->already_imported);

  auto first = storing.get();
  ASSERT_EQ(first.size(), 1u);  // b only: c came after the batch was taken
  EXPECT_TRUE(first[0]) << first[0].error().Text();
  // c went into a fresh batch while the first one was being stored, and this call takes it.
  auto second = hist_->StoreStagedImports();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0]);
  EXPECT_EQ(**hist_->LookupImport("v1", "b"), b->history_id);
  EXPECT_EQ(**hist_->LookupImport("v1", "c"), c->history_id);
  // Once committed, the store answers for the record.
  auto third = hist_->StageImport(Bg(), Rec("b", {In("text/plain", "b")}));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->already_imported);
  EXPECT_EQ(third->history_id, b->history_id);
  EXPECT_EQ(db_->history().HistoryTotals()->Items, 2);
}

TEST_F(ImportTest, TagListsLeaveOutFavorite) {
  // Tags differing only in case stay separate.
  ASSERT_TRUE(hist_->ImportTags({"Work", "work", "favorite"}));
  ASSERT_TRUE(hist_->Import(Bg(), [] {
    auto r = Rec("t", {In("text/plain", "x")});
    r.tags = {"favorite", "zeta"};
    return r;
  }()));
  auto tags = hist_->ListTags();
  ASSERT_TRUE(tags);
  // The listing joins the imported list with the tags of items, here "zeta", in byte order, so
  // "Work" precedes "work". "favorite" is missing although both sources named it.
  EXPECT_EQ(*tags, (std::vector<std::string>{"Work", "work", "zeta"}));
  host_.migration = false;
  auto refused = hist_->ImportTags({"x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tag import requires an offline migration session");
}

}  // namespace
}  // namespace kivo::engine::history::testing
