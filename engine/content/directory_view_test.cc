/*
 * Runs the directory functions on real files in a fixture's store, then looks at error texts, file
 * modes, inodes and the budget. Snapshot prepares a small tree and keeps it by a lease; the tests
 * then damage its stored files, shrink the budget or play the host. Its file parts are a.txt,
 * sub/b.txt and note.md, in that order, with 5, 6 and 8 bytes, and these sizes and indexes return
 * in the expected values.
 */
#include "engine/content/directory_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/content/directory_testutil_test.h"

namespace kivo::engine::content {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A received-like snapshot of the tree "docs" plus the single file
// "note.md", leased as the desktop bridge would hold it.
struct Snapshot {
  // Prepares the object, takes a lease on it, then drops the hold that preparing gave. `obj` stays
  // for looking inside, while `lease` is what the functions under test receive. EXPECT is used
  // because gtest's ASSERT macros cannot be used in a constructor.
  explicit Snapshot(Fixture& fx) : f(fx) {
    auto single = TreeFile("just one");
    auto sel = Selection({RootPart("docs", tree.dir), SingleFileRoot("note.md", single)});
    auto prepared = PrepareDirectory(f.ctx, *f.store, *sel, OpenSettings(), nullptr);
    EXPECT_TRUE(prepared) << CodeMsg(prepared);
    obj = *prepared;
    auto h = f.store->RetainContent(f.ctx, obj->id);
    EXPECT_TRUE(h) << CodeMsg(h);
    lease = h->LeaseID;
    f.store->Unref(obj);  // the lease keeps it now
  }
  // The stored file of the i-th file part.
  std::string StoredPath(size_t i) const { return obj->parts[1 + i].path; }

  Fixture& f;
  Tree tree;
  std::shared_ptr<ContentObj> obj;
  std::string lease;
};

// Uses lstat, so a symbolic link would show its own mode and not its target's. The value includes
// the file type, hence the masks at the callers.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}
// Inode numbers are comparable only within one file system, which holds for a hard link and its
// source.
ino_t InodeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}
// A file that cannot be opened reads as an empty string, so a comparison with expected text fails.
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Follows one view from building to release: linked files, the remembered answer of a second call,
// and removal together with the content.
TEST(DirectoryView, LinksReadOnlyFilesOnceAndReturnsTheSamePaths) {
  Fixture f;
  Snapshot s(f);
  // Taken after the snapshot is stored, so a later difference could come only from the view.
  const int64_t before = f.budget.used();
  auto paths = DirectoryPaths(f.ctx, *f.store, s.lease);
  ASSERT_TRUE(paths) << CodeMsg(paths);
  const std::string view = s.obj->dir + "/view";
  // One path for each root, in manifest order, each in its own numbered directory.
  EXPECT_EQ(*paths, (std::vector<std::string>{view + "/r0/docs", view + "/r1/note.md"}));
  EXPECT_TRUE(fs::path((*paths)[0]).is_absolute());
  EXPECT_EQ(Slurp(view + "/r0/docs/a.txt"), "alpha");
  EXPECT_EQ(Slurp(view + "/r0/docs/sub/b.txt"), "bravo!");
  EXPECT_EQ(Slurp(view + "/r1/note.md"), "just one");
  EXPECT_EQ(ModeOf(view + "/r0/docs/sub") & 0777, 0700u);
  EXPECT_EQ(ModeOf(view + "/r0") & 0777, 0700u);

  // Links, not copies: nothing more is charged to the budget.
  EXPECT_EQ(InodeOf(view + "/r0/docs/a.txt"), InodeOf(s.StoredPath(0)));
  EXPECT_EQ(f.budget.used(), before);

  // No file of the view can be written through, and neither can the stored
  // file it shares its inode with.
  for (const auto& p : {view + "/r0/docs/a.txt", view + "/r0/docs/sub/b.txt", view + "/r1/note.md"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << p;
    EXPECT_EQ(ModeOf(p) & 0222, 0u) << p;
  }
  // The link and the stored file are one inode, so making one read-only shows on both.
  EXPECT_EQ(ModeOf(s.StoredPath(0)) & 0222, 0u);

  // The second call answers from memory: a file removed meanwhile is not
  // put back.
  fs::remove(view + "/r1/note.md");
  auto again = DirectoryPaths(f.ctx, *f.store, s.lease);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *paths);
  EXPECT_FALSE(fs::exists(view + "/r1/note.md"));

  // The view goes with the content.
  ASSERT_TRUE(f.store->ReleaseContent(f.ctx, s.lease));
  EXPECT_FALSE(fs::exists(view));
  // The bytes of the stored files leave the budget too, not just those of the view.
  EXPECT_EQ(f.budget.used(), 0);
}

TEST(DirectoryView, StoredFilesOutsideTheDataDirectoryAreReadOnlyCopiesChargedToTheBudget) {
  Fixture f;
  fs::create_directories(f.dir / "elsewhere");
  // Rebuild with a data directory that holds neither the inbox nor the files.
  f.store.reset();
  {
    ContentStoreOptions opts;
    opts.instance = std::string(kInstance);
    opts.inbox_dir = f.dir / "inbox";
    // The stored files do not lie beneath this directory, so Place tries no link and falls through
    // to the copy.
    opts.data_dir = f.dir / "elsewhere";
    opts.budget = &f.budget;
    f.store = std::make_unique<ContentStore>(std::move(opts));
  }
  Snapshot s(f);
  const int64_t before = f.budget.used();
  auto paths = DirectoryPaths(f.ctx, *f.store, s.lease);
  ASSERT_TRUE(paths) << CodeMsg(paths);
  const std::string a = (*paths)[0] + "/a.txt";
  // A different inode shows that this is a copy; its mode is then checked in full, as the copy is
  // set to 0444.
  EXPECT_NE(InodeOf(a), InodeOf(s.StoredPath(0)));
  EXPECT_EQ(Slurp(a), "alpha");
  EXPECT_EQ(ModeOf(a) & 0777, 0444u);
  // One charge for each copied file: a.txt, sub/b.txt and note.md, 19 bytes together.
  EXPECT_EQ(f.budget.used(), before + 5 + 6 + 8);
  ASSERT_TRUE(f.store->ReleaseContent(f.ctx, s.lease));
  EXPECT_EQ(f.budget.used(), 0);

  // With the budget full, the view fails and leaves nothing behind; the
  // next call tries again.
  Snapshot t(f);
  const int64_t used = f.budget.used();
  // a.txt takes 5 of the 7 bytes and leaves 2, so the 6 for b.txt are refused. The 5 must then
  // come back for the usage check below to hold.
  f.budget.set_limit(used + 7);  // room for a.txt, not for b.txt
  EXPECT_EQ(CodeMsg(DirectoryPaths(f.ctx, *f.store, t.lease)),
            "resource_exhausted: not enough directory view storage");
  EXPECT_FALSE(fs::exists(t.obj->dir + "/view"));
  EXPECT_EQ(f.budget.used(), used);
  f.budget.set_limit(int64_t{1} << 40);
  // Works on the same lease because the failed build stored no paths.
  EXPECT_TRUE(DirectoryPaths(f.ctx, *f.store, t.lease));
}

TEST(DirectoryView, RefusesWhatCannotBeMaterialised) {
  Fixture f;
  // An id that begins with the instance name and one that does not get the same answer: the lease
  // is not found.
  EXPECT_EQ(CodeMsg(DirectoryPaths(f.ctx, *f.store, std::string(kInstance) + "-0000000000000000")),
            "resource_expired: directory lease expired");
  EXPECT_EQ(CodeMsg(DirectoryReferences(f.ctx, *f.store, "nope")), "resource_expired: directory lease expired");

  wire::MemoryReader text("hello");
  ContentInput in;
  in.Representations = {{"text/plain", 5, &text}};
  auto h = f.store->ImportContent(f.ctx, in);
  ASSERT_TRUE(h);
  // The lease is good here, but its content has no manifest, which is a different refusal from an
  // expired lease.
  EXPECT_EQ(CodeMsg(DirectoryPaths(f.ctx, *f.store, h->LeaseID)),
            "unsupported: content is not a directory snapshot");

  // A stored file that was replaced by a link, or changed its size.
  for (int c = 0; c < 2; ++c) {
    // A fresh snapshot for each case, since the case before has spoiled its own stored file.
    Snapshot s(f);
    // The second file is the one damaged, so a.txt is already in place when the build fails, and
    // the last check shows that a half-built view is removed.
    const std::string stored = s.StoredPath(1);
    fs::remove(stored);
    if (c == 0) {
      // Refused for its type: the check sees the link itself and never reads the target.
      fs::create_symlink("/etc/passwd", stored);
    } else {
      // Five bytes where the manifest says six, so the size check refuses it.
      std::ofstream(stored) << "short";
    }
    EXPECT_EQ(CodeMsg(DirectoryPaths(f.ctx, *f.store, s.lease)), "resource_expired: directory payload unavailable");
    EXPECT_FALSE(fs::exists(s.obj->dir + "/view"));
  }
}

TEST(DirectoryVerify, ChecksEveryFileAgainstTheManifest) {
  Fixture f;
  Snapshot s(f);
  EXPECT_TRUE(VerifyDirectory(f.ctx, *f.store, *s.obj));
  // Same size, other bytes; then one byte more.
  const std::string stored = s.StoredPath(1);
  // The stored file may lack write permission, and the truncating opens below need it.
  fs::permissions(stored, fs::perms::owner_write, fs::perm_options::add);
  // Six bytes again, so the count agrees and the hash alone gives it away. The unnamed stream
  // closes at the end of the statement, which puts the bytes on disk before the check reads them.
  std::ofstream(stored, std::ios::trunc) << "BRAVO!";
  EXPECT_EQ(CodeMsg(VerifyDirectory(f.ctx, *f.store, *s.obj)),
            "invalid_argument: directory payload integrity failed");
  // Seven bytes: reading stops one past the declared six and the count no longer matches.
  std::ofstream(stored, std::ios::trunc) << "bravo!!";
  EXPECT_FALSE(VerifyDirectory(f.ctx, *f.store, *s.obj));

  // Content without a manifest passes.
  wire::MemoryReader text("x");
  ContentInput in;
  in.Representations = {{"text/plain", 1, &text}};
  auto h = f.store->ImportContent(f.ctx, in);
  ASSERT_TRUE(h);
  // Takes a hold of its own besides the lease, so it has to be given back with Unref.
  auto plain = f.store->HoldLease(h->LeaseID);
  EXPECT_TRUE(VerifyDirectory(f.ctx, *f.store, *plain));
  f.store->Unref(plain);
}

// The host's directory storage: what it returns is checked before any part
// switches to it.
TEST(DirectoryStore, HandsTheTreeToTheHostAndChecksWhatComesBack) {
  Fixture f;
  Snapshot s(f);
  auto m = DirectoryManifest(f.ctx, *f.store, *s.obj);
  ASSERT_TRUE(m && *m);
  // The baseline for both outcomes: unchanged after each refusal, 19 bytes lower after the good
  // host.
  const int64_t owned_before = s.obj->owned;

  // Each string serves as the file's name and as its bytes, so "bravo" stands for a member one
  // byte shorter than "bravo!".
  auto files_of = [](const ReceivedDirectory& rd, std::vector<std::string> sizes_from) {
    std::vector<std::shared_ptr<PersistentFileSource>> out;
    for (auto& d : sizes_from) out.push_back(std::make_shared<FakeSource>("/host/" + d, d));
    (void)rd;
    return out;
  };
  struct Case {
    const char* name;
    StoreReceivedDirectoryFn host;
    std::string want;
  };
  // Up to "size differs" the cases follow the order of the checks in StoreReceivedDirectory, and
  // each answer passes the checks before the one it is meant for. Keep that when adding a case, or
  // an earlier check will reply.
  const std::vector<Case> cases = {
      {"none", nullptr, "unsupported: host cannot store directories"},
      {"throws", [](auto&, auto&) -> Result<StoredDirectory> { throw std::runtime_error("boom"); },
       "unavailable: custom directory storage failed"},
      {"fails", [](auto&, auto&) -> Result<StoredDirectory> { return Fail(Error::New("disk")); },
       "unavailable: custom directory storage failed"},
      {"too few files", [&](auto&, auto& rd) -> Result<StoredDirectory> {
         return StoredDirectory{files_of(rd, {"alpha", "bravo!"}), {"/h/docs", "/h/note.md"}};
       }, "unavailable: custom directory storage failed"},
      {"too few roots", [&](auto&, auto& rd) -> Result<StoredDirectory> {
         return StoredDirectory{files_of(rd, {"alpha", "bravo!", "just one"}), {"/h/docs"}};
       }, "unavailable: custom directory storage failed"},
      {"roots too long", [&](auto&, auto& rd) -> Result<StoredDirectory> {
         // The first root alone is over the limit once its quotes are counted. Two roots are still
         // needed, as a wrong number is refused earlier with another message.
         return StoredDirectory{files_of(rd, {"alpha", "bravo!", "just one"}), {std::string(65536, 'r'), "/h"}};
       }, "limit_exceeded: custom directory roots exceed limit"},
      {"size differs", [&](auto&, auto& rd) -> Result<StoredDirectory> {
         return StoredDirectory{files_of(rd, {"alpha", "bravo", "just one"}), {"/h/docs", "/h/note.md"}};
       }, "source_changed: custom directory member changed"},
      {"bad member index", [&](auto& ctx, auto& rd) -> Result<StoredDirectory> {
         // The members are 0 to 2, so 3 is one past the end. Whatever error the host returns
         // becomes a cause beneath the fixed storage message.
         auto r = rd.OpenFile(3);
         if (!r) return Fail(r.error());
         (void)ctx;
         return Fail(Error::New("unreachable"));
       }, "unavailable: custom directory storage failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeMsg(StoreReceivedDirectory(f.ctx, *f.store, s.obj, **m, c.host)), c.want);
    // Nothing switched.
    EXPECT_FALSE(s.obj->parts[1].desc.Referenced);
    EXPECT_EQ(s.obj->owned, owned_before);
  }
  // After the refusals no root list has been kept.
  auto refs = DirectoryReferences(f.ctx, *f.store, s.lease);
  ASSERT_TRUE(refs);
  EXPECT_TRUE(refs->empty());

  // A good host: every member read through OpenFile, files switched.
  std::vector<std::string> seen;
  // Reads the members within the call, as OpenFile requires, and returns files with the same bytes
  // so that the sizes agree.
  auto good = [&](const runtime::Context&, const ReceivedDirectory& rd) -> Result<StoredDirectory> {
    std::vector<std::shared_ptr<PersistentFileSource>> files;
    for (int64_t i = 0; i < 3; ++i) {
      auto r = rd.OpenFile(i);
      if (!r) return Fail(r.error());
      std::string bytes;
      uint8_t buf[64];
      // Read reports the end as an error, which makes `n` false and stops the loop.
      for (auto n = (*r)->Read(buf); n; n = (*r)->Read(buf)) bytes.append(reinterpret_cast<char*>(buf), *n);
      (void)(*r)->Close();
      seen.push_back(bytes);
      files.push_back(std::make_shared<FakeSource>("/host/" + std::to_string(i), bytes));
    }
    return StoredDirectory{files, {"/host/docs", "/host/note.md"}};
  };
  // Noted before the call, because a successful one clears the paths on the parts.
  const std::vector<std::string> copies = {s.StoredPath(0), s.StoredPath(1), s.StoredPath(2)};
  for (const auto& c : copies) ASSERT_TRUE(fs::exists(c)) << c;
  ASSERT_TRUE(StoreReceivedDirectory(f.ctx, *f.store, s.obj, **m, good));
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "bravo!", "just one"}));
  // The host keeps the members now; the copies here went.
  for (const auto& c : copies) EXPECT_FALSE(fs::exists(c)) << c;
  EXPECT_TRUE(s.obj->parts[1].desc.Referenced);
  EXPECT_TRUE(s.obj->parts[1].path.empty());
  // The share drops by the declared sizes of the three members, 5 + 6 + 8 = 19.
  EXPECT_EQ(s.obj->owned, owned_before - (5 + 6 + 8));
  refs = DirectoryReferences(f.ctx, *f.store, s.lease);
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::vector<std::string>{"/host/docs", "/host/note.md"}));
  // The host's copies have no stored path to link a view to.
  EXPECT_EQ(CodeMsg(DirectoryPaths(f.ctx, *f.store, s.lease)),
            "unsupported: host tree paths require materialization");
}

// Has both interfaces: as a DirectorySource it makes RootPart mark the part as a directory
// reference, and as a FolderLister it passes the cast in ListReferencedFolder.
class Lister final : public DirectorySource, public FolderLister {
 public:
  Result<OpenedFile> Open(const runtime::Context&) override { return OpenedFile{nullptr, {0, "d"}}; }
  std::string PersistentRef() const override { return "/home/u/dir"; }
  Result<DirectoryListing> ReadDirectory(const runtime::Context&) override { return DirectoryListing{}; }
  Result<FolderPage> ListFolder(const runtime::Context&, int limit) override {
    // Kept so the test can see that the limit arrives unchanged.
    asked = limit;
    return FolderPage{{{"a", false, 1}, {"b", true, 0}}, true};
  }
  int asked = 0;
};

TEST(DirectoryFolder, ListsTheFirstFolderReferenceThroughItsSource) {
  Fixture f;
  auto lister = std::make_shared<Lister>();
  // This selection is never put into the store; ListReferencedFolder uses the store just for its
  // lock.
  auto folder = Selection({RootPart("dir", lister)});
  auto page = ListReferencedFolder(f.ctx, *f.store, *folder, 200);
  ASSERT_TRUE(page) << CodeMsg(page);
  EXPECT_EQ(lister->asked, 200);
  EXPECT_EQ(page->Entries, (std::vector<FolderEntry>{{"a", false, 1}, {"b", true, 0}}));
  EXPECT_TRUE(page->More);

  // A directory source that cannot list folders: the part is found, but the cast to FolderLister
  // fails.
  EXPECT_EQ(CodeMsg(ListReferencedFolder(f.ctx, *f.store, *Selection({RootPart("dir", std::make_shared<FakeDirSource>())}), 5)),
            "source_changed: the folder is unavailable");
  PartRec text;
  // A text representation does not have the directory reference type, so the search ends without a
  // part and the error is the other one.
  text.desc = {"p1", std::string(kKindRepresentation), "text/plain", "", 1, false};
  EXPECT_EQ(CodeMsg(ListReferencedFolder(f.ctx, *f.store, *Selection({text}), 5)),
            "invalid_argument: the record is not a folder reference");
}

}  // namespace
}  // namespace kivo::engine::content
