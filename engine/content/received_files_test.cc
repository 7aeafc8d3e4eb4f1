/*
 * Runs received content through FinalizeReceivedFiles with a real file cache over a history
 * database, or with hosts written as lambdas, and looks at what each delivery leaves behind. The
 * fixture opens the database, then the cache over it, then gives the cache to the content store;
 * Receive() stages two files and registers content that owns 13 bytes of the budget. The tests
 * follow those bytes to the cache or the host, or see them stay with the content when a delivery
 * fails. The last two tests cover a pinned cache file and the opening of a cache over the history
 * database.
 */
#include "engine/content/received_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/content/content.h"
#include "engine/content/content_reader.h"
#include "engine/content/content_testutil_test.h"
#include "internal/store/store.h"

namespace kivo::engine::content {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Reads in steps of up to 5 bytes until a read fails, which is also how the end shows, or until
// max bytes are collected. A max of 2 makes the first read ask for 2, which lets a host leave the
// rest of a file unread.
std::string Drain(wire::Reader& r, int64_t max = -1) {
  std::string out;
  uint8_t buf[5];
  while (max < 0 || static_cast<int64_t>(out.size()) < max) {
    size_t want = max < 0 ? sizeof buf : std::min<size_t>(sizeof buf, static_cast<size_t>(max) - out.size());
    auto n = r.Read({buf, want});
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

class ReceivedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(f.dir / "kivo.db", clock);
    ASSERT_TRUE(st);
    st_ = std::move(*st);
    db = NewStoreFileCacheDb(st_->history());
    auto c = FileCache::Open(f.dir / "inbox/file-cache", *db, clock);
    ASSERT_TRUE(c);
    cache = std::move(*c);
    f.store->SetCache(cache.get());
  }
  // Received content with one text part and two staged files, as the
  // receive path builds it (its bytes already reserved in the budget).
  ContentHandle Receive() {
    fs::create_directories(f.dir / "inbox/kivo-recv/r1");
    fsutil::testing::WriteFile(f.dir / "inbox/kivo-recv/r1/a.txt", "alpha");
    fsutil::testing::WriteFile(f.dir / "inbox/kivo-recv/r1/b.bin", "bravo!");
    auto root = fsutil::ConfinedRoot::Open(f.dir / "inbox/kivo-recv");
    EXPECT_TRUE(root);
    auto shared = std::make_shared<const fsutil::ConfinedRoot>(std::move(*root));
    obj = std::make_shared<ContentObj>();
    PartRec text;
    text.desc = {"p1", "representation", "text/plain", "", 2, false};
    text.data = std::make_shared<const std::string>("hi");
    obj->parts.push_back(text);
    int n = 2;
    for (auto [name, size] : std::vector<std::pair<std::string, int64_t>>{{"a.txt", 5}, {"b.bin", 6}}) {
      PartRec p;
      p.desc = {fmt::format("p{}", n++), "file", "application/octet-stream", name, size, false};
      // Both parts share one root. rel is the name beneath it, which the removal of the staged
      // copy uses; path is the full name.
      p.root = shared;
      p.rel = "r1/" + name;
      p.path = f.dir / ("inbox/kivo-recv/r1/" + name);
      obj->parts.push_back(p);
    }
    // 2 bytes of text plus 5 and 6 of files. The budget must hold the same 13 that owned claims,
    // because delivery and release give bytes back from that share.
    obj->total = 13;
    obj->owned = 13;
    EXPECT_TRUE(f.budget.TryReserveStored(13));
    return f.store->Register(obj);
  }

  Fixture f;
  runtime::FakeClock clock;
  // Members are destroyed in reverse order, so the cache goes before the database adapter it was
  // opened with, and the adapter before the store.
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<FileCacheDb> db;
  std::unique_ptr<FileCache> cache;
  std::shared_ptr<ContentObj> obj;
};

TEST_F(ReceivedFilesTest, FilesMoveIntoTheCacheAndLeaveTheContentsShare) {
  auto h = Receive();
  ASSERT_TRUE(FinalizeReceivedFiles(f.ctx, *f.store, obj, cache.get(), nullptr, {}));
  // 13 less the 11 file bytes: the text part stays the content's own, and the cache's 11 bytes are
  // not charged to this budget.
  EXPECT_EQ(f.store->Stored(), 2);
  EXPECT_EQ(f.budget.used(), 2);
  EXPECT_EQ(cache->Bytes(), 11);
  auto path = f.store->LocalFilePath(f.ctx, h.LeaseID, "p3");
  ASSERT_TRUE(path) << CodeMsg(path);
  EXPECT_TRUE(path->starts_with(cache->dir() + "/"));
  EXPECT_EQ(fsutil::testing::ReadFile(*path), "bravo!");
  auto r = f.store->ReadContent(f.ctx, h.LeaseID, "p2");
  ASSERT_TRUE(r) << CodeMsg(r);
  EXPECT_EQ(Drain(**r), "alpha");
  ASSERT_TRUE((*r)->Close());
  EXPECT_EQ(obj->cached.size(), 2u);
  // The staged copies went once the cache held the files.
  EXPECT_FALSE(fs::exists(f.dir / "inbox/kivo-recv/r1/a.txt"));
  EXPECT_FALSE(fs::exists(f.dir / "inbox/kivo-recv/r1/b.bin"));

  // The received content's last reference lets go of the entries; nothing
  // in history refers to them, so they are reaped.
  ASSERT_TRUE(f.store->ReleaseContent(f.ctx, h.LeaseID));
  EXPECT_EQ(cache->Bytes(), 0);
  EXPECT_TRUE(cache->State().Files.empty());
  EXPECT_EQ(f.budget.used(), 0);
}

TEST_F(ReceivedFilesTest, FailedPromotionKeepsFilesHandedOverBefore) {
  auto h = Receive();
  fsutil::testing::WriteFile(f.dir / "inbox/kivo-recv/r1/b.bin", "bra");  // shorter than received
  // a.txt is promoted first; b.bin then ends after 3 of its 6 declared bytes and stops the loop,
  // but the bytes handed over so far are still given back.
  auto s = FinalizeReceivedFiles(f.ctx, *f.store, obj, cache.get(), nullptr, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code() + ": " + s.error().message(), "unavailable: cannot retain received file");
  EXPECT_EQ(obj->parts[1].cache.size(), 32u);
  EXPECT_EQ(obj->parts[2].cache.size(), 32u) << "the id is kept even when promotion failed";
  EXPECT_EQ(f.store->Stored(), 8) << "only the first file left the content's share";
  EXPECT_EQ(cache->Bytes(), 5);
  EXPECT_EQ(cache->State().Files.size(), 1u) << "the failed entry was removed again";
  EXPECT_FALSE(fs::exists(f.dir / "inbox/kivo-recv/r1/a.txt")) << "the kept file's staged copy went";
  EXPECT_TRUE(fs::exists(f.dir / "inbox/kivo-recv/r1/b.bin")) << "the file not kept stays staged";
  (void)h;
}

TEST_F(ReceivedFilesTest, StagedFilesAreOpenedBeneathTheirRoot) {
  auto h = Receive();
  fsutil::testing::WriteFile(f.dir / "secret", "secret");
  fs::remove(f.dir / "inbox/kivo-recv/r1/a.txt");
  // The link leads out of the staging root. As a.txt is the first file part, its failure ends the
  // loop before b.bin is tried, so neither file gets a cache entry.
  fs::create_symlink(f.dir / "secret", f.dir / "inbox/kivo-recv/r1/a.txt");
  auto s = FinalizeReceivedFiles(f.ctx, *f.store, obj, cache.get(), nullptr, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cannot retain received file");
  EXPECT_EQ(cache->Bytes(), 0);
  EXPECT_TRUE(cache->State().Files.empty());
  (void)h;
}

TEST_F(ReceivedFilesTest, HostStorageTakesTheFilesByReference) {
  auto h = Receive();
  std::vector<std::string> names;
  StoreReceivedFileFn host = [&](const runtime::Context&, ReceivedFile& rf) -> Result<std::shared_ptr<PersistentFileSource>> {
    names.push_back(rf.Name);
    // The host has to read to the end: unread bytes make the delivery fail even when the host
    // returns a good source.
    std::string data = Drain(*rf.Reader);
    return std::make_shared<FakeSource>("/home/u/Downloads/" + rf.Name, data);
  };
  ASSERT_TRUE(FinalizeReceivedFiles(f.ctx, *f.store, obj, cache.get(), host, {}));
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.bin"}));
  EXPECT_EQ(f.store->Stored(), 2);
  EXPECT_EQ(cache->Bytes(), 0);
  auto ref = f.store->FileReference(f.ctx, h.LeaseID, "p3");
  ASSERT_TRUE(ref) << CodeMsg(ref);
  EXPECT_EQ(*ref, "/home/u/Downloads/b.bin");
  // The host holds the files now: no second copy stays staged.
  EXPECT_FALSE(fs::exists(f.dir / "inbox/kivo-recv/r1/a.txt"));
  EXPECT_FALSE(fs::exists(f.dir / "inbox/kivo-recv/r1/b.bin"));
  // Handing over cleared the part's path and root and left only the host's source, so there is no
  // local path to give out.
  EXPECT_EQ(CodeMsg(f.store->LocalFilePath(f.ctx, h.LeaseID, "p3")),
            "unsupported: this file is managed by the host; use FileReference");
}

TEST_F(ReceivedFilesTest, HostStorageAnswersAreChecked) {
  // Each row gets past the checks that come before its own, so that the expected message comes
  // from the one it names. A host that returns an error or throws need not read anything.
  struct Case {
    const char* name;
    std::function<Result<std::shared_ptr<PersistentFileSource>>(ReceivedFile&)> fn;
    const char* want;
  } cases[] = {
      {"host error", [](ReceivedFile&) -> Result<std::shared_ptr<PersistentFileSource>> { return Fail(Error::New("disk")); },
       "unavailable: host file storage failed"},
      {"throws", [](ReceivedFile&) -> Result<std::shared_ptr<PersistentFileSource>> { throw std::runtime_error("x"); },
       "unavailable: host file storage failed"},
      {"no source", [](ReceivedFile& rf) -> Result<std::shared_ptr<PersistentFileSource>> {
         // Drained first, because unread bytes are looked for before a missing source.
         Drain(*rf.Reader);
         return std::shared_ptr<PersistentFileSource>();
       },
       "unavailable: host file storage failed"},
      {"reads half", [](ReceivedFile& rf) -> Result<std::shared_ptr<PersistentFileSource>> {
         // Takes 2 of the 5 bytes of a.txt, so 3 remain in the limited reader.
         Drain(*rf.Reader, 2);
         return std::make_shared<FakeSource>("/x", "alpha");
       },
       "invalid_argument: host file storage did not consume the received file"},
      {"cache reference", [](ReceivedFile& rf) -> Result<std::shared_ptr<PersistentFileSource>> {
         Drain(*rf.Reader);
         // Refused by its prefix alone: a host may not return a reference that begins with
         // "cache:".
         return std::make_shared<FakeSource>("cache:0123", "alpha");
       },
       "invalid_argument: host file storage returned an invalid reference"},
      {"empty reference", [](ReceivedFile& rf) -> Result<std::shared_ptr<PersistentFileSource>> {
         Drain(*rf.Reader);
         return std::make_shared<FakeSource>("", "alpha");
       },
       "invalid_argument: host file storage returned an invalid reference"},
      {"huge reference", [](ReceivedFile& rf) -> Result<std::shared_ptr<PersistentFileSource>> {
         Drain(*rf.Reader);
         // One byte over the limit of 65536.
         return std::make_shared<FakeSource>(std::string(65537, 'r'), "alpha");
       },
       "invalid_argument: host file storage returned an invalid reference"},
      {"wrong size", [](ReceivedFile& rf) -> Result<std::shared_ptr<PersistentFileSource>> {
         Drain(*rf.Reader);
         // Opens with 4 bytes where the part declares 5.
         return std::make_shared<FakeSource>("/x", "alph");
       },
       "invalid_argument: host file storage returned the wrong size"},
      {"unreadable", [](ReceivedFile& rf) -> Result<std::shared_ptr<PersistentFileSource>> {
         Drain(*rf.Reader);
         auto s = std::make_shared<FakeSource>("/x", "alpha");
         s->open_error = Error::New("gone");
         return s;
       },
       "unavailable: host file storage returned unreadable content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Receive() writes the staged files again and replaces obj, so each row starts from the same
    // state.
    auto h = Receive();
    StoreReceivedFileFn host = [&](const runtime::Context&, ReceivedFile& rf) { return c.fn(rf); };
    auto s = FinalizeReceivedFiles(f.ctx, *f.store, obj, cache.get(), host, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code() + ": " + s.error().message(), c.want);
    EXPECT_EQ(f.store->Stored(), 13) << "nothing was handed over";
    EXPECT_TRUE(fs::exists(f.dir / "inbox/kivo-recv/r1/a.txt")) << "a file the host refused stays staged";
    // Gives the 13 bytes back; without this the next row would find 26 stored.
    ASSERT_TRUE(f.store->ReleaseContent(f.ctx, h.LeaseID));
  }
}

TEST_F(ReceivedFilesTest, DirectoriesGoToTheHostsDirectoryStorage) {
  auto h = Receive();
  int stored_dirs = 0;
  ReceivedDirectoryHooks dirs;
  // Nothing in this content has the manifest type: the hook alone decides, and together with a
  // host it sends the whole object to store_directory.
  dirs.has_manifest = [](const ContentObj&) -> Result<bool> { return true; };
  dirs.store_directory = [&](const runtime::Context&, const std::shared_ptr<ContentObj>&) -> Status {
    stored_dirs++;
    return Ok();
  };
  StoreReceivedFileFn host = [](const runtime::Context&, ReceivedFile&) -> Result<std::shared_ptr<PersistentFileSource>> {
    ADD_FAILURE() << "files of a directory go with the directory";
    return Fail(Error::New("no"));
  };
  ASSERT_TRUE(FinalizeReceivedFiles(f.ctx, *f.store, obj, cache.get(), host, dirs));
  EXPECT_EQ(stored_dirs, 1);
  // A manifest that cannot be decoded stops the delivery.
  dirs.has_manifest = [](const ContentObj&) -> Result<bool> { return Fail(NewErr(kInvalidArgument, "bad manifest")); };
  EXPECT_FALSE(FinalizeReceivedFiles(f.ctx, *f.store, obj, cache.get(), host, dirs));
  (void)h;
}

// A clipboard file that is a cache entry stays in the cache while content
// imported from it lives, and goes at the first reap after.
TEST_F(ReceivedFilesTest, ImportedCacheFilesArePinnedUntilTheContentGoes) {
  fs::create_directories(f.dir / "inbox/kivo-recv");
  fsutil::testing::WriteFile(f.dir / "inbox/kivo-recv/s", "cached");
  auto promoted = cache->Promote(f.dir / "inbox/kivo-recv/s", "c.txt", 6);
  ASSERT_TRUE(promoted.path);
  // Names the cache entry's own file, since PinPath matches the exact path; that is how the import
  // finds the entry and takes a hold on it.
  auto src = std::make_shared<FakeSource>(*promoted.path, "cached");
  ContentInput in;
  in.Files = {FileInput{"c.txt", "", 6, nullptr, src}};
  auto h = f.store->ImportContent(f.ctx, in);
  ASSERT_TRUE(h) << CodeMsg(h);
  cache->Release({promoted.id});  // the promoter lets go; the content still pins it
  EXPECT_TRUE(cache->Available(promoted.id));
  auto held = f.store->Hold(h->LeaseID, "p1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->second.cache, promoted.id);
  // The lease outlives this reference, so the pin lasts until ReleaseContent drops the content.
  f.store->Unref(held->first);
  ASSERT_TRUE(f.store->ReleaseContent(f.ctx, h->LeaseID));
  EXPECT_FALSE(cache->Available(promoted.id));
  EXPECT_EQ(cache->Bytes(), 0);
}

TEST(ContentFactory, OpensTheCacheOverTheHistoryDatabase) {
  TestDir d;
  runtime::FakeClock clock;
  auto st = store::Store::Open(d / "kivo.db", clock);
  ASSERT_TRUE(st);
  auto c = OpenFileCache(d / "inbox/file-cache", (*st)->history(), clock);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->cache->Safe());
  EXPECT_EQ(c->cache->dir(), d / "inbox/file-cache");
  // The link leads to the same directory that just opened; a path that passes through a symlink is
  // refused all the same.
  fs::create_symlink(d / "inbox", d / "link");
  EXPECT_FALSE(OpenFileCache(d / "link/file-cache", (*st)->history(), clock));
}

}  // namespace
}  // namespace kivo::engine::content
