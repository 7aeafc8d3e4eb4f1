/*
 * Runs FileCache against a real store and real directories, with thin wrappers that can make file
 * system and database calls fail on demand. Each test gets its own fixture with an open, empty
 * cache, and compares what the disk, the cache's State and the database rows say. Most scenarios
 * promote a staged file, which leaves it with one hold, and then drop that hold to see what the
 * reap inside Release removes. Opening the cache again over the same store stands for a new run,
 * since holds live only in memory.
 */
#include "engine/content/file_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/content/content_testutil_test.h"
#include "internal/runtime/clock.h"
#include "internal/store/history.h"
#include "internal/store/store.h"

namespace kivo::engine::content {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Counts flushes, and fails them or writes on demand.
class SeamFs final : public fsutil::Fs {
 public:
  int Write(int fd, const void* d, size_t n) override {
    // Errors are returned as the errno value itself, with 0 for success, which is the form
    // CopyInto checks for.
    if (write_errno) return write_errno;
    return fsutil::Fs::Write(fd, d, n);
  }
  int Fsync(int fd) override {
    // Counted before the failure check, so a flush that fails is counted too.
    fsyncs++;
    if (fsync_errno) return fsync_errno;
    return real_fsync ? fsutil::Fs::Fsync(fd) : 0;
  }
  int write_errno = 0, fsync_errno = 0, fsyncs = 0;
  bool real_fsync = false;  // tmp directories need no durability
};

// A FileCacheDb that can fail any call, over the real store.
class FlakyDb final : public FileCacheDb {
 public:
  explicit FlakyDb(store::History& h) : real_(NewStoreFileCacheDb(h)) {}
  Result<std::vector<store::CachedFile>> CachedFiles() override { return real_->CachedFiles(); }
  Status PutCachedFile(const store::CachedFile& f) override {
    // Returns before the real store is reached, so a failed put leaves no row.
    if (fail_put) return Fail(Error::New("db: put failed"));
    return real_->PutCachedFile(f);
  }
  Status PublishCachedFile(std::string_view id, int64_t ms) override {
    if (fail_publish) return Fail(Error::New("db: publish failed"));
    return real_->PublishCachedFile(id, ms);
  }
  Result<bool> RetireUnreferencedCachedFile(std::string_view id) override {
    return real_->RetireUnreferencedCachedFile(id);
  }
  Status ForgetCachedFile(std::string_view id) override { return real_->ForgetCachedFile(id); }
  Result<bool> CachedFileReferenced(std::string_view id) override {
    if (fail_referenced) return Fail(Error::New("db: busy"));
    return real_->CachedFileReferenced(id);
  }
  Result<bool> CachedFileProtected(std::string_view id, const std::vector<std::string>& tags) override {
    return real_->CachedFileProtected(id, tags);
  }
  // Each flag stays in force until the test clears it.
  bool fail_put = false, fail_publish = false, fail_referenced = false;

 private:
  std::unique_ptr<FileCacheDb> real_;
};

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(dir / "kivo.db", clock);
    ASSERT_TRUE(st) << st.error().Text();
    st_ = std::move(*st);
    db = std::make_unique<FlakyDb>(st_->history());
    OpenCache();
  }
  void OpenCache() {
    // The old cache goes first, so two never work on one directory. Counted holds and the start-up
    // set vanish with it, while rows and files remain.
    cache.reset();
    auto c = FileCache::Open(CacheDir(), *db, clock, sfs);
    ASSERT_TRUE(c) << c.error().Text();
    cache = std::move(*c);
  }
  std::string CacheDir() const { return dir / "inbox/file-cache"; }
  // A staged received file.
  std::string Stage(const std::string& data) {
    // Static, so staged names stay distinct for the whole process, not just within one test.
    static int n = 0;
    fs::create_directories(dir / "inbox/kivo-recv");
    std::string p = dir / ("inbox/kivo-recv/s" + std::to_string(n++));
    fsutil::testing::WriteFile(p, data);
    return p;
  }
  // The entry comes back still carrying the promoter's hold; a test that wants it reaped must
  // release it.
  std::string PromoteOK(const std::string& data, const std::string& name = "r.txt") {
    auto p = cache->Promote(Stage(data), name, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(p.path) << p.path.error().Text();
    return p.id;
  }
  void Reference(const std::string& cache_id, const std::string& item, std::vector<std::string> tags = {}) {
    store::HistoryItem it;
    it.ID = item;
    it.Kind = "file";
    it.OriginKind = "remote_device";
    it.CreatedMs = it.UpdatedMs = 1000;
    it.Tags = std::move(tags);
    // The "cache:" prefix with the id is what ties the history item to the entry.
    it.Parts.push_back(store::HistoryPart{"file", "text/plain", "r.txt", 1, std::nullopt, "", "cache:" + cache_id, ""});
    auto r = st_->history().InsertHistory(it);
    ASSERT_TRUE(r) << r.error().Text();
  }

  // Members are destroyed in reverse order: the cache goes before the database, file system
  // wrapper and clock it borrows, and the directory goes last.
  TestDir dir;
  runtime::FakeClock clock;
  SeamFs sfs;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<FlakyDb> db;
  std::unique_ptr<FileCache> cache;
};

TEST_F(FileCacheTest, OpenRefusesLinksAndForeignRows) {
  EXPECT_EQ(fsutil::testing::ModeOf(CacheDir()), 0700u) << "a missing cache directory is created";
  EXPECT_EQ(cache->State().Files.size(), 0u);

  fs::create_directories(dir / "real/cache");
  fs::create_symlink(dir / "real/cache", dir / "link-cache");
  fs::create_symlink(dir / "real", dir / "link-parent");
  // The first path is itself a link and is caught by lstat. The second ends in a real directory
  // below a linked parent, which only the realpath comparison notices.
  for (std::string p : {dir / "link-cache", dir / "link-parent/cache"}) {
    auto c = FileCache::Open(p, *db, clock);
    ASSERT_FALSE(c) << p;
    EXPECT_TRUE(c.error().Is(kCacheSymlinks));
  }

  // One fault per row: uppercase digits in the id, a slash in the name, and an id of 31 digits
  // instead of 32.
  for (store::CachedFile bad : {store::CachedFile{"0123456789ABCDEF0123456789abcdef", "a", 1, 1, true},
                                store::CachedFile{"0123456789abcdef0123456789abcdef", "a/b", 1, 1, true},
                                store::CachedFile{"0123456789abcdef0123456789abcde", "a", 1, 1, true}}) {
    ASSERT_TRUE(st_->history().PutCachedFile(bad));
    auto c = FileCache::Open(CacheDir(), *db, clock);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(kCacheIdentity)) << bad.ID << " " << bad.Name;
    // Without this the next round would fail on the old row and prove nothing about its own.
    ASSERT_TRUE(st_->history().ForgetCachedFile(bad.ID));
  }
}

TEST_F(FileCacheTest, PromotionCopiesFlushesAndPublishes) {
  // Equals the length of the staged text, so the promotion below should bring the reservation back
  // to exactly 0.
  ASSERT_TRUE(cache->Reserve(11));
  const std::string staged = Stage("received!!!");
  clock.Advance(std::chrono::milliseconds(5));
  // The name tries to climb out of the entry directory; just its last component may survive.
  auto p = cache->Promote(staged, "../dir/Report.pdf", 11);
  ASSERT_TRUE(p.path) << p.path.error().Text();
  EXPECT_EQ(p.id.size(), 32u);
  EXPECT_EQ(*p.path, CacheDir() + "/" + p.id + "/Report.pdf");
  EXPECT_EQ(fsutil::testing::ReadFile(*p.path), "received!!!");
  EXPECT_EQ(fsutil::testing::ModeOf(*p.path), 0600u);
  EXPECT_EQ(fsutil::testing::ModeOf(CacheDir() + "/" + p.id), 0700u);
  EXPECT_TRUE(fs::exists(staged)) << "the staged file is copied, not moved";
  EXPECT_EQ(sfs.fsyncs, 3) << "file, entry directory and cache directory";
  EXPECT_EQ(cache->Bytes(), 11);
  auto s = cache->State();
  EXPECT_EQ(s.ReservedBytes, 0);
  ASSERT_EQ(s.Files.size(), 1u);
  // Held is true because of the promoter's own hold, and the completion time is the advanced
  // clock's.
  EXPECT_EQ(s.Files[0], (CacheFileState{p.id, 11, clock.NowMs(), true, true}));
  auto rows = st_->history().CachedFiles();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].Available);
  EXPECT_EQ((*rows)[0].Name, "Report.pdf");

  // The promoter's hold keeps it through a reap; its release lets it go.
  cache->Reap();
  EXPECT_TRUE(cache->Available(p.id));
  // This was the last hold and no history item refers to the entry, so the reap in Release deletes
  // directory, row and byte count together.
  cache->Release({p.id});
  EXPECT_FALSE(fs::exists(CacheDir() + "/" + p.id));
  EXPECT_EQ(cache->Bytes(), 0);
  EXPECT_TRUE(st_->history().CachedFiles()->empty());

  // Reopening loads rows back.
  auto id = PromoteOK("abc");
  // The entry has neither hold nor reference after this, yet it survives because Open itself does
  // not reap.
  OpenCache();
  EXPECT_EQ(cache->Bytes(), 3);
  EXPECT_TRUE(cache->Available(id));
}

TEST_F(FileCacheTest, FailedPromotionLeavesNoEntry) {
  // `size` is what promotion is told, while the staged file always holds the 3 bytes of "abc".
  // With 4, the copy meets the end of the file with 1 byte left.
  struct Case {
    const char* name;
    std::function<void()> arm;
    int64_t size;
  } cases[] = {
      {"fsync fails", [&] { sfs.fsync_errno = EIO; }, 3},
      {"write fails", [&] { sfs.write_errno = ENOSPC; }, 3},
      {"staged file short", [] {}, 4},
      {"publish fails", [&] { db->fail_publish = true; }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the injected error and the flush count left by the previous case.
    sfs = SeamFs();
    db->fail_publish = false;
    c.arm();
    ASSERT_TRUE(cache->Reserve(c.size));
    auto p = cache->Promote(Stage("abc"), "x", c.size);
    EXPECT_FALSE(p.path);
    EXPECT_EQ(p.id.size(), 32u) << "the id comes back with the error";
    EXPECT_FALSE(fs::exists(CacheDir() + "/" + p.id));
    EXPECT_EQ(cache->Bytes(), 0);
    EXPECT_TRUE(cache->State().Files.empty());
    EXPECT_TRUE(st_->history().CachedFiles()->empty());
    // Zero, because a promotion that got as far as inserting its row has already used up the
    // reservation, even though it failed.
    cache->Cancel(0);
  }
  sfs = SeamFs();
  db->fail_publish = false;
  // A put failure comes before any entry exists, so unlike the cases above no id is returned.
  db->fail_put = true;
  auto p = cache->Promote(Stage("abc"), "x", 3);
  EXPECT_FALSE(p.path);
  EXPECT_TRUE(p.id.empty());
}

TEST_F(FileCacheTest, SwappedDirectoryIsNeverTouched) {
  const std::string id = PromoteOK("abc");
  // A rename keeps the inode, so the opened directory lives on as "moved". The replacement copies
  // the id, file name and size, leaving only the inode to tell them apart.
  fs::rename(CacheDir(), dir / "moved");
  fs::create_directories(CacheDir() + "/" + id);
  fsutil::testing::WriteFile(CacheDir() + "/" + id + "/r.txt", "abc");
  EXPECT_FALSE(cache->Safe());
  EXPECT_FALSE(cache->Hold(id));
  EXPECT_FALSE(cache->Available(id));
  EXPECT_FALSE(cache->Reserve(1));
  EXPECT_FALSE(cache->PinPath(CacheDir() + "/" + id + "/r.txt"));
  // The hold is dropped, but Reap stops at its first Safe check, so both copies must still be
  // there.
  cache->Release({id});  // would reap if it could
  EXPECT_TRUE(fs::exists(dir / "moved/" + id + "/r.txt"));
  EXPECT_TRUE(fs::exists(CacheDir() + "/" + id + "/r.txt"));
  auto p = cache->Promote(Stage("x"), "x", 1);
  ASSERT_FALSE(p.path);
  EXPECT_TRUE(p.path.error().Is(kCacheIdentityChanged));

  // A link in place of the directory is refused the same way.
  fs::remove_all(CacheDir());
  // The link leads to the very directory that was opened. It is refused all the same, because
  // lstat describes the link and not its target.
  fs::create_directory_symlink(dir / "moved", CacheDir());
  EXPECT_FALSE(cache->Safe());
  EXPECT_FALSE(cache->Available(id));
}

TEST_F(FileCacheTest, DamagedEntriesAreNeitherHeldNorAvailable) {
  const std::string a = PromoteOK("abcdef", "a.txt");
  const std::string b = PromoteOK("abcdef", "b.txt");
  // The row still says 6 bytes, so the 3 left on disk make the entry unusable.
  fs::resize_file(CacheDir() + "/" + a + "/a.txt", 3);
  EXPECT_FALSE(cache->Available(a));
  EXPECT_FALSE(cache->Hold(a));
  fs::remove(CacheDir() + "/" + b + "/b.txt");
  // The link itself is examined, so its target does not matter.
  fs::create_symlink(dir / "elsewhere", CacheDir() + "/" + b + "/b.txt");
  EXPECT_FALSE(cache->Available(b));
}

TEST_F(FileCacheTest, ReapSkipsHeldAndReferencedEntriesAndStopsAt256) {
  std::vector<std::string> ids;
  // More than one batch of 256, and all still held, so nothing is removed while the list is being
  // built.
  for (int i = 0; i < 300; ++i) ids.push_back(PromoteOK("x"));
  const std::string referenced = PromoteOK("ref");
  Reference(referenced, "item-1");
  cache->Release(ids);  // drops the promoters' holds: one reap runs
  // 300 holds are dropped but a single pass follows: 256 entries go, and 44 plus the referenced
  // one remain, which makes 45.
  EXPECT_EQ(cache->State().Files.size(), 300u - 256u + 1u);
  cache->Reap();
  auto left = cache->State().Files;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, referenced);
  cache->Release({referenced});
  EXPECT_TRUE(cache->Available(referenced)) << "a history item still refers to it";
  EXPECT_EQ(cache->Bytes(), 3);

  // A database error skips the entry instead of deleting it.
  ASSERT_TRUE(st_->history().DeleteHistory("item-1", 0));
  // With the history item deleted and no hold left, the failing query is the one thing that keeps
  // the entry.
  db->fail_referenced = true;
  cache->Reap();
  EXPECT_TRUE(cache->Available(referenced));
  db->fail_referenced = false;
  cache->Reap();
  EXPECT_FALSE(cache->Available(referenced));
  EXPECT_EQ(cache->Bytes(), 0);
}

TEST_F(FileCacheTest, DeferredStartupProtectsUntilTheFirstReconcile) {
  const std::string kept = PromoteOK("keep", "k.txt");
  const std::string dropped = PromoteOK("drop", "d.txt");
  OpenCache();  // a new run: no holds
  cache->DeferStartup();
  EXPECT_FALSE(cache->Reserve(1));
  // Neither entry has a counted hold after the reopening; the start-up set alone saves them.
  cache->Reap();
  EXPECT_EQ(cache->State().Files.size(), 2u);
  EXPECT_TRUE(cache->State().Files[0].Held);

  int cleanups = 0;
  // Names one of the two files. The other loses its start-up protection and is deleted by the reap
  // that ends this call.
  cache->ReconcileClipboardFiles({CacheDir() + "/" + kept + "/k.txt"}, [&] { cleanups++; });
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(cache->Available(kept));
  EXPECT_FALSE(cache->Available(dropped));
  // The first report also lifts the refusal seen above.
  EXPECT_TRUE(cache->Reserve(1));

  // The next report replaces the set: the file left the clipboard.
  cache->ReconcileClipboardFiles({}, [&] { cleanups++; });
  EXPECT_EQ(cleanups, 1) << "the deferred clean-up runs once";
  // The empty report took away its last protection, so the same call reaped it.
  EXPECT_FALSE(cache->Available(kept));
}

TEST_F(FileCacheTest, ReclaimableFollowsProtectingTags) {
  const std::string id = PromoteOK("abc");
  Reference(id, "item-1", {"keep"});
  cache->Release({id});
  // Still there after the release because the history item refers to it, whatever its tags.
  ASSERT_TRUE(cache->Available(id));
  EXPECT_FALSE(cache->Reclaimable(id, {"keep"}));
  // The item carries "keep" and not "other", so its reference does not protect the entry here; an
  // empty tag list protects nothing either.
  EXPECT_TRUE(cache->Reclaimable(id, {"other"}));
  EXPECT_TRUE(cache->Reclaimable(id, {}));
  EXPECT_FALSE(cache->Reclaimable("0123456789abcdef0123456789abcdef", {}));
  auto pinned = cache->PinPath(CacheDir() + "/" + id + "/r.txt");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, id);
  // The hold from PinPath decides before tags are looked at: the same question was answered with
  // true above.
  EXPECT_FALSE(cache->Reclaimable(id, {}));
  EXPECT_FALSE(cache->PinPath(CacheDir() + "/" + id + "/other.txt"));
}

TEST_F(FileCacheTest, ClosedCacheTouchesNothing) {
  const std::string id = PromoteOK("abc");
  cache->Close();
  EXPECT_FALSE(cache->Available(id));
  EXPECT_FALSE(cache->Reserve(1));
  // Takes the last hold away, yet the file stays because Reap returns at once on a closed cache.
  cache->Release({id});
  EXPECT_TRUE(fs::exists(CacheDir() + "/" + id + "/r.txt"));
  EXPECT_FALSE(cache->Promote(Stage("x"), "x", 1).path);
}

TEST_F(FileCacheTest, EmptyStateJson) {
  // Compares the exact text, so key order matters, and "files" must be an empty array and not
  // null.
  EXPECT_EQ(ToJson(cache->State()).dump(),
            R"({"scope":"default_directory_only","stored_bytes":0,"reserved_bytes":0,"files":[]})");
}

}  // namespace
}  // namespace kivo::engine::content
