// Blobs on disk: inline versus blob storage at the exact bound, flushing
// before the row commits, and what a crash at each step leaves behind and
// how reopening deals with it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/history/history_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::engine::history::testing {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::WriteFile;

TEST_F(HistoryTest, TextAtTheInlineBoundStaysInTheRowOneByteMoreGetsABlob) {
  const std::string at(262144, 'a');
  const std::string over(262145, 'b');
  auto in_row = Row(Commit(TextCommit(at)));
  ASSERT_EQ(in_row.Parts.size(), 1u);
  EXPECT_TRUE(in_row.Parts[0].Blob.empty());
  ASSERT_TRUE(in_row.Parts[0].Inline);
  EXPECT_EQ(in_row.Parts[0].Inline->size(), 262144u);

  auto blob_row = Row(Commit(TextCommit(over)));
  ASSERT_EQ(blob_row.Parts.size(), 1u);
  const auto& p = blob_row.Parts[0];
  EXPECT_TRUE(IsHex32(p.Blob)) << p.Blob;
  EXPECT_FALSE(p.Inline && !p.Inline->empty());
  EXPECT_EQ(ReadFile(data_ + "/history/" + p.Blob + "/data"), over);
  EXPECT_EQ(fsutil::testing::ModeOf(data_ + "/history/" + p.Blob), 0700u);
  EXPECT_EQ(fsutil::testing::ModeOf(data_ + "/history/" + p.Blob + "/data"), 0600u);
  // The history's byte count includes both.
  EXPECT_EQ(hist_->Bytes(), 262144 + 262145);
}

TEST_F(HistoryTest, FilePartsGetABlobNamedAfterTheFileAndReferencesGetNone) {
  HistoryCommit c;
  c.item_type = "files";
  c.origin.kind = "local_system";
  c.parts.push_back(StreamPart("application/pdf", "PDFDATA", 7, "file", "report.pdf"));
  CommitPart cached = StreamPart("image/png", "", 1000, "file", "cached.png");
  cached.cache_id = "c1";
  c.parts.push_back(cached);
  c.total_bytes = 1007;
  auto row = Row(Commit(c));
  ASSERT_EQ(row.Parts.size(), 2u);
  EXPECT_EQ(row.Kind, "files");
  EXPECT_EQ(ReadFile(data_ + "/history/" + row.Parts[0].Blob + "/report.pdf"), "PDFDATA");
  EXPECT_EQ(row.Parts[1].Ref, "cache:c1");
  EXPECT_TRUE(row.Parts[1].Blob.empty());
  // The cached file does not count against the history's bytes.
  EXPECT_EQ(hist_->Bytes(), 7);
}

TEST_F(HistoryTest, AFileNameThatLeavesTheBlobIsRefused) {
  for (const std::string name : {"../escape", "a/b", "..", ""}) {
    HistoryCommit c;
    c.item_type = "files";
    c.origin.kind = "local_system";
    c.parts.push_back(StreamPart("text/plain", "x", 1, "file", name));
    auto r = hist_->Commit(Bg(), c);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code(), kInvalidArgument) << name;
  }
  EXPECT_TRUE(DirEntries().empty());
  EXPECT_FALSE(std::filesystem::exists(data_ + "/escape"));
}

// Records the order of file-system calls and, at each, whether the item's
// row is already in the database.
class OrderFs final : public fsutil::Fs {
 public:
  explicit OrderFs(store::Store*& db) : db_(db) {}
  int Fsync(int fd) override {
    char buf[256];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    std::string what = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
    const std::string name = std::filesystem::path(what).filename().string();
    {
      std::lock_guard l(mu);  // a batch's flushes run on several threads
      events.push_back("fsync " + name + rowState());
    }
    if (fail_sync_of == name) return EIO;
    return Fs::Fsync(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    events.push_back("rename" + rowState());
    if (fail_rename) return EIO;
    return Fs::Rename(from, to);
  }
  int Write(int fd, const void* data, size_t n) override {
    if (fail_write != 0) return fail_write;
    return Fs::Write(fd, data, n);
  }
  std::string rowState() {
    auto t = db_->history().HistoryTotals();
    return t && t->Items > 0 ? " (row)" : "";
  }
  store::Store*& db_;
  std::mutex mu;
  std::vector<std::string> events;
  bool fail_rename = false;
  int fail_write = 0;
  std::string fail_sync_of;  // the last path element of a file or directory whose flush fails
};

class BlobFsTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    raw_ = db_.get();
    fs_ = &ofs_;
    OpenHistory();
  }
  store::Store* raw_ = nullptr;
  OrderFs ofs_{raw_};
};

TEST_F(BlobFsTest, BlobAndItsDirectoriesAreFlushedBeforeTheRowCommits) {
  const std::string id = Commit(TextCommit(std::string(300000, 'x')));
  const std::string blob = Row(id).Parts.at(0).Blob;
  // File, staging directory, rename, history directory: all before the row.
  std::vector<std::string> want = {"fsync data", "fsync tmp-" + blob, "rename", "fsync history"};
  EXPECT_EQ(ofs_.events, want);
}

// An import batch flushes nothing while its blobs are written: each blob's
// file and directory, and the history directory once, are flushed when the
// batch is stored (in no set order), all before any of its rows commits.
TEST_F(BlobFsTest, AnImportBatchFlushesEachDirectoryOnceBeforeItsRows) {
  host_.migration = true;
  std::vector<std::string> ids;
  for (const char* rec : {"a", "b", "c"}) {
    auto r = hist_->StageImport(Bg(), Rec(rec, {In("text/html", std::string(300000, rec[0]))}, {In("", "F", "f")}));
    ASSERT_TRUE(r) << r.error().Text();
    ids.push_back(r->history_id);
  }
  ofs_.events.push_back("store");
  for (const auto& s : hist_->StoreStagedImports()) ASSERT_TRUE(s) << s.error().Text();
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) want.insert(want.end(), {"rename", "rename"});
  want.push_back("store");
  ASSERT_GE(ofs_.events.size(), want.size());
  std::vector<std::string> staged(ofs_.events.begin(), ofs_.events.begin() + std::ptrdiff_t(want.size()));
  EXPECT_EQ(staged, want);
  std::vector<std::string> flushed(ofs_.events.begin() + std::ptrdiff_t(want.size()), ofs_.events.end());
  std::vector<std::string> want_flushed = {"fsync history"};
  for (const auto& id : ids) {
    for (const auto& p : Row(id).Parts) want_flushed.push_back("fsync " + p.Blob);
    want_flushed.insert(want_flushed.end(), {"fsync data", "fsync f"});
  }
  std::sort(flushed.begin(), flushed.end());
  std::sort(want_flushed.begin(), want_flushed.end());
  EXPECT_EQ(flushed, want_flushed);  // none of them with a row already stored
  EXPECT_EQ(DirEntries().size(), 6u);
}

// A blob file whose deferred flush fails refuses its whole batch the same
// way: the flush is not skipped because the file was written long before.
TEST_F(BlobFsTest, AFailedFileFlushRefusesTheImportBatchAndLeavesNoRow) {
  host_.migration = true;
  ofs_.fail_sync_of = "data";
  int refused = 0;
  for (const char* rec : {"a", "b"}) {
    auto r = hist_->StageImport(Bg(), Rec(rec, {In("text/html", std::string(300000, rec[0]))}));
    if (!r) ++refused;
  }
  for (const auto& s : hist_->StoreStagedImports()) {
    ASSERT_FALSE(s);
    ++refused;
    EXPECT_EQ(s.error().message(), "cannot persist imported content");
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(db_->history().HistoryTotals()->Items, 0);
  EXPECT_FALSE(*hist_->LookupImport("v1", "a"));
  EXPECT_TRUE(DirEntries().empty());
}

// A directory that cannot be flushed refuses the records whose blobs it
// holds, whether that shows while they are staged or when they are stored:
// no row, and no blob left behind.
TEST_F(BlobFsTest, AFailedDirectoryFlushRefusesTheImportBatchAndLeavesNoRow) {
  host_.migration = true;
  ofs_.fail_sync_of = "history";
  int refused = 0;
  for (const char* rec : {"a", "b"}) {
    auto r = hist_->StageImport(Bg(), Rec(rec, {In("text/html", std::string(300000, rec[0]))}));
    if (!r) {
      ++refused;
      EXPECT_EQ(r.error().code(), kUnavailable);
      EXPECT_EQ(r.error().message(), "cannot persist imported content");
    }
  }
  for (const auto& s : hist_->StoreStagedImports()) {
    ASSERT_FALSE(s);
    ++refused;
    EXPECT_EQ(s.error().code(), kUnavailable);
    EXPECT_EQ(s.error().message(), "cannot persist imported content");
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(db_->history().HistoryTotals()->Items, 0);
  EXPECT_FALSE(*hist_->LookupImport("v1", "a"));
  EXPECT_TRUE(DirEntries().empty());
  // A lone import is refused the same way.
  auto lone = hist_->Import(Bg(), Rec("c", {In("text/html", std::string(300000, 'c'))}));
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().message(), "cannot persist imported content");
  EXPECT_EQ(db_->history().HistoryTotals()->Items, 0);
  EXPECT_TRUE(DirEntries().empty());
}

TEST_F(BlobFsTest, ACrashBetweenWriteAndRenameLeavesNothingVisible) {
  ofs_.fail_rename = true;
  auto r = hist_->Commit(Bg(), TextCommit(std::string(300000, 'x')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kUnavailable);
  EXPECT_EQ(r.error().message(), "cannot store the history item");
  EXPECT_TRUE(DirEntries().empty());
  EXPECT_EQ(db_->history().HistoryTotals()->Items, 0);
}

TEST_F(BlobFsTest, AFullDiskIsReportedAndLeavesNothing) {
  ofs_.fail_write = ENOSPC;
  auto r = hist_->Commit(Bg(), TextCommit(std::string(300000, 'x')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kResourceExhausted);
  EXPECT_EQ(r.error().message(), "the disk is full");
  EXPECT_TRUE(r.error().retryable());
  EXPECT_TRUE(DirEntries().empty());
}

TEST_F(HistoryTest, ASourceOfTheWrongLengthIsAChangedSource) {
  struct Case {
    std::string body;
    int64_t declared;
  };
  for (const Case& c : {Case{std::string(300000, 'a'), 300001}, Case{std::string(300001, 'a'), 300000}}) {
    HistoryCommit hc;
    hc.item_type = "image";
    hc.origin.kind = "local_system";
    hc.parts.push_back(StreamPart("image/png", c.body, c.declared));
    auto r = hist_->Commit(Bg(), hc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kSourceChanged);
    EXPECT_EQ(r.error().message(), "the file changed while it was saved");
  }
  EXPECT_TRUE(DirEntries().empty());
}

TEST_F(HistoryTest, ReopeningRemovesStagingAndUnreferencedBlobsAndKeepsReferencedOnes) {
  const std::string id = Commit(TextCommit(std::string(300000, 'k')));
  const std::string kept = Row(id).Parts.at(0).Blob;
  // A crash after the blob was written but before its rename, a blob whose
  // row never committed, and a stray file.
  const std::string staging = "tmp-" + std::string(32, 'a');
  std::filesystem::create_directory(data_ + "/history/" + staging);
  WriteFile(data_ + "/history/" + staging + "/data", "half");
  std::filesystem::create_directory(data_ + "/history/" + std::string(32, 'b'));
  WriteFile(data_ + "/history/" + std::string(32, 'b') + "/data", "orphan");
  WriteFile(data_ + "/history/stray", "x");
  Restart();
  EXPECT_EQ(DirEntries(), std::vector<std::string>{kept});
  EXPECT_EQ(ReadFile(data_ + "/history/" + kept + "/data"), std::string(300000, 'k'));
}

// Leases record what they were handed, so tests see the rebuilt parts.
class RecordingContent final : public ContentStorePort {
 public:
  Result<ContentHandle> LeaseStored(StoredContent obj) override {
    ContentHandle h;
    h.content.id = obj.id;
    for (const auto& p : obj.parts) h.content.parts.push_back(p.descriptor);
    h.content.total_size = obj.total;
    h.lease_id = obj.id + "-lease";
    leased.push_back(std::move(obj));
    return h;
  }
  std::vector<StoredContent> leased;
};

class RetainTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    Deps d;
    d.clock = &clock_;
    d.content = &content_;
    hist_.reset();
    auto h = History::Open(data_, *db_, int64_t{4} << 30, cleanup_, d);
    ASSERT_TRUE(h);
    hist_ = std::move(*h);
    hist_->BindHost(host_);
  }
  RecordingContent content_;
};

// What a verifying importer reads back: the item as GetItem gives it and
// its content as Retain leases it, from one read; a missing item fails as
// GetItem does, with nothing leased.
TEST_F(RetainTest, RetainWithItemGivesTheItemAndTheContentOfOneRead) {
  HistoryCommit c = TextCommit(std::string(300000, 't'));
  c.parts.push_back(StreamPart("text/html", "<b>hello</b>", 12));
  const std::string id = Commit(c);
  HistoryItem item;
  auto both = hist_->RetainWithItem(id, item);
  ASSERT_TRUE(both) << both.error().Text();
  auto want = hist_->GetItem(id);
  ASSERT_TRUE(want);
  EXPECT_EQ(item.id, id);
  EXPECT_EQ(item.revision, want->revision);
  EXPECT_EQ(item.created_at_ms, want->created_at_ms);
  EXPECT_EQ(item.updated_at_ms, want->updated_at_ms);
  EXPECT_EQ(item.tags, want->tags);
  auto plain = hist_->Retain(id, false);
  ASSERT_TRUE(plain);
  ASSERT_EQ(both->content.parts.size(), 2u);
  EXPECT_EQ(both->content.parts, plain->content.parts);
  ASSERT_EQ(content_.leased.size(), 2u);
  EXPECT_EQ(content_.leased[0].parts.size(), content_.leased[1].parts.size());
  EXPECT_EQ(content_.leased[0].parts[0].path, content_.leased[1].parts[0].path);
  HistoryItem none;
  auto missing = hist_->RetainWithItem("0123456789abcdef0123456789abcdef", none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), hist_->GetItem("0123456789abcdef0123456789abcdef").error().code());
  EXPECT_TRUE(none.id.empty());
  EXPECT_EQ(content_.leased.size(), 2u);
}

// A text kept in its row names no file a deletion could remove, so it is
// leased beside a commit that holds the history mutex, as the row was
// read; one whose bytes are in a blob is leased with its blob held, once
// the commit has let the mutex go.
TEST_F(RetainTest, ATextInItsRowIsLeasedWhileACommitHoldsTheHistory) {
  StoppingCache cache;
  Deps d;
  d.clock = &clock_;
  d.content = &content_;
  d.cache = &cache;
  hist_.reset();
  auto h = History::Open(data_, *db_, int64_t{4} << 30, cleanup_, d);
  ASSERT_TRUE(h) << h.error().Text();
  hist_ = std::move(*h);
  hist_->BindHost(host_);
  const std::string text = Commit(TextCommit("kept in its row"));
  const std::string big = Commit(TextCommit(std::string(300000, 'b')));
  const std::string blob = Row(big).Parts[0].Blob;
  ASSERT_FALSE(blob.empty());
  const int base = cache.calls;
  cache.stops = {base + 1};
  std::thread held([&] { Commit(TextCommit("held")); });
  ASSERT_TRUE(cache.HeldAt(base + 1));
  std::atomic<bool> text_done{false};
  Result<ContentHandle> text_lease = Fail(Error::New("not run")), big_lease = Fail(Error::New("not run"));
  std::thread text_reader([&] {
    text_lease = hist_->Retain(text, false);
    text_done = true;
  });
  EXPECT_TRUE(base::testing::WaitUntil([&] { return text_done.load(); }, std::chrono::seconds(10)))
      << "the text's lease waited for the history mutex";
  std::thread big_reader([&] { big_lease = hist_->Retain(big, false); });
  cache.Let(base + 1);
  for (auto* t : {&held, &text_reader, &big_reader}) t->join();
  ASSERT_TRUE(text_lease) << text_lease.error().Text();
  ASSERT_TRUE(big_lease) << big_lease.error().Text();
  ASSERT_EQ(content_.leased.size(), 2u);
  const StoredContent& leased_text = content_.leased[0];
  ASSERT_EQ(leased_text.parts.size(), 1u);
  ASSERT_TRUE(leased_text.parts[0].bytes);
  EXPECT_EQ(std::string(leased_text.parts[0].bytes->begin(), leased_text.parts[0].bytes->end()), "kept in its row");
  EXPECT_EQ(content_.leased[1].parts[0].path, data_ + "/history/" + blob + "/data");
  EXPECT_EQ(hist_->blobs().Holds(blob), 1);
  hist_.reset();
}

TEST_F(RetainTest, ARowWhoseBlobIsMissingOrDamagedIsReportedNeverServed) {
  HistoryCommit img;
  img.item_type = "image";
  img.origin.kind = "local_system";
  const std::string jpeg(300000, 'j');
  img.parts.push_back(StreamPart("image/jpeg", jpeg, 300000));
  img.parts[0].sha256 = cryptoutil::Sha256Hex(jpeg);
  const std::string img_id = Commit(img);
  const std::string text_id = Commit(TextCommit(std::string(300000, 't')));
  const std::string gone_id = Commit(TextCommit(std::string(300000, 'g')));
  Restart();  // content_ stays; hist_ reopens with the default port
  Deps d;
  d.clock = &clock_;
  d.content = &content_;
  hist_.reset();
  hist_ = std::move(*History::Open(data_, *db_, int64_t{4} << 30, cleanup_, d));

  // Intact: leased, the blob held.
  auto ok = hist_->Retain(text_id, false);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(hist_->blobs().Holds(Row(text_id).Parts[0].Blob), 1);

  // A row committed without its blob (the blob lost in a crash).
  std::filesystem::remove_all(data_ + "/history/" + Row(gone_id).Parts[0].Blob);
  // Blobs cut short by one byte.
  auto cut = [&](const std::string& id) {
    ASSERT_EQ(::truncate((data_ + "/history/" + Row(id).Parts[0].Blob + "/data").c_str(), 299999), 0);
  };
  cut(img_id);
  struct Case {
    std::string id;
    std::string message;
  };
  for (const Case& c : {Case{gone_id, "the stored content is gone"}, Case{img_id, "the stored image is damaged"}}) {
    auto r = hist_->Retain(c.id, false);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().code(), kResourceExpired);
    EXPECT_EQ(r.error().message(), c.message);
  }
  cut(text_id);
  auto damaged = hist_->Retain(text_id, false);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "the stored content is damaged");
  // Reading a short blob never hands out padded bytes either.
  auto read = ReadBlob(data_ + "/history/" + Row(text_id).Parts[0].Blob + "/data", 300000);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "the stored content is damaged");
  // A reopening keeps the rows (the bytes are reported, not hidden).
  Restart();
  EXPECT_TRUE(hist_->GetItem(gone_id));
}

TEST_F(RetainTest, ARowWhoseBlobOrFileNameLeavesTheBlobIsDamaged) {
  struct Case {
    std::string kind;
    std::string blob;
    std::string name;
  };
  int n = 0;
  for (const Case& c : {Case{"file", std::string(32, 'a'), "../../kivo.db"}, Case{"file", "..", "kivo.db"},
                        Case{"rep", "../history", ""}}) {
    store::HistoryItem it;
    it.ID = std::string(31, 'e') + std::to_string(n++);
    it.Kind = "files";
    it.OriginKind = "local_system";
    it.CreatedMs = 1;
    it.Parts.push_back(store::HistoryPart{c.kind, "text/plain", c.name, 3, std::nullopt, c.blob, "", ""});
    ASSERT_TRUE(db_->history().InsertHistory(it));
    auto r = hist_->Retain(it.ID, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "the stored content is damaged");
  }
  EXPECT_TRUE(content_.leased.empty());
}

TEST_F(RetainTest, AHeldBlobOutlivesItsItemUntilTheLastRelease) {
  const std::string id = Commit(TextCommit(std::string(300000, 'h')));
  const std::string blob = Row(id).Parts[0].Blob;
  ASSERT_TRUE(hist_->Retain(id, false));
  ASSERT_TRUE(hist_->Retain(id, false));
  EXPECT_EQ(hist_->blobs().Holds(blob), 2);
  auto rev = Row(id).Revision;
  ASSERT_TRUE(hist_->Delete(DeleteItemRequest{id, rev}));
  EXPECT_TRUE(std::filesystem::exists(data_ + "/history/" + blob));
  content_.leased[0].on_last_release();
  EXPECT_TRUE(std::filesystem::exists(data_ + "/history/" + blob));
  content_.leased[1].on_last_release();
  EXPECT_FALSE(std::filesystem::exists(data_ + "/history/" + blob));
}

TEST_F(RetainTest, SendingRefusesItemsWithSyncBlocked) {
  HistoryCommit c = TextCommit("secret");
  c.sync = false;
  const std::string id = Commit(c);
  auto send = hist_->Retain(id, true);
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().code(), kSyncDisabled);
  EXPECT_TRUE(hist_->Retain(id, false));
  auto unknown = hist_->Retain(std::string(32, 'f'), false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), kNotFound);
}

TEST_F(HistoryTest, WithoutAContentStoreALeaseIsRefusedAndHoldsNothing) {
  const std::string id = Commit(TextCommit(std::string(300000, 'n')));
  auto r = hist_->Retain(id, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kUnavailable);
  EXPECT_EQ(hist_->blobs().Holds(Row(id).Parts[0].Blob), 0);
}

TEST_F(HistoryTest, ADamagedBlobNameInARowNeverRemovesAnythingOutside) {
  const std::string outside = data_ + "/keep-me";
  fsutil::testing::WriteFile(outside, "x");
  hist_->blobs().Drop({"../keep-me", "..", "/etc", std::string(31, 'a') + "/"});
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(data_ + "/history"));
}

TEST_F(HistoryTest, CursorKeyIsMadeOnceAndKept) {
  const std::string key = hist_->cursor_key();
  EXPECT_EQ(key.size(), 64u);
  Restart();
  EXPECT_EQ(hist_->cursor_key(), key);
}

}  // namespace
}  // namespace kivo::engine::history::testing
