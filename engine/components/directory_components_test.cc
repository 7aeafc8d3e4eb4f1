// Directory items through the engine with every real slot FillRealSlots
// makes: a stored directory snapshot comes back as content whose view
// gives read-only local paths linked to the stored files and whose tree
// keeps the host's references; a stored folder reference is listed through
// the source the host resolves it to.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/components/real_slots.h"
#include "engine/content/records.h"
#include "engine/engine.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/directory/manifest.h"
#include "internal/fsutil/test_dir.h"
#include "internal/runtime/clock.h"

namespace kivo::engine::components {
namespace {

namespace fs = std::filesystem;
using fsutil::testing::TestDir;

runtime::Context Bg() { return runtime::Context::Background(); }

CommitPart Bytes(std::string kind, std::string mime, std::string name, const std::string& body) {
  CommitPart p;
  p.kind = std::move(kind);
  p.mime = std::move(mime);
  p.name = std::move(name);
  p.size = static_cast<int64_t>(body.size());
  p.bytes = std::make_shared<const std::string>(body);
  return p;
}

HistoryCommit Item(std::string type, std::vector<CommitPart> parts) {
  HistoryCommit c;
  for (const auto& p : parts) c.total_bytes += p.size;
  c.parts = std::move(parts);
  c.item_type = std::move(type);
  c.origin.kind = "local_system";
  return c;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A folder the host names by a reference and can list one level of.
class Folder final : public content::PersistentFileSource, public content::FolderLister {
 public:
  explicit Folder(std::vector<content::FolderEntry> e) : entries(std::move(e)) {}
  Result<content::OpenedFile> Open(const runtime::Context&) override {
    content::OpenedFile f;
    f.Meta = {0, "v1"};
    return f;
  }
  std::string PersistentRef() const override { return "/home/u/Projects"; }
  Result<content::FolderPage> ListFolder(const runtime::Context&, int limit) override {
    asked_limit = limit;
    content::FolderPage p;
    for (const auto& e : entries) {
      if (static_cast<int>(p.Entries.size()) == limit) {
        p.More = true;
        break;
      }
      p.Entries.push_back(e);
    }
    return p;
  }
  std::vector<content::FolderEntry> entries;
  int asked_limit = -1;
};

class DirectoryComponentsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (e_) (void)e_->Close(Bg());
  }

  // The engine over every real slot; its inbox lies deeper inside the data
  // directory than the default, so views link stored files only when the
  // content store knows the data directory itself.
  void Open() {
    Options o;
    o.data_dir = dir_.path() + "/data";
    o.inbox_dir = o.data_dir + "/spool/inbox";
    o.audit = AuditOptions{};
    o.audit->disabled = true;
    RealSlotOptions so;
    so.data_dir = o.data_dir;
    so.inbox_dir = o.inbox_dir;
    so.resolve_file_ref = [this](std::string_view ref) -> std::shared_ptr<content::PersistentFileSource> {
      auto it = folders_.find(std::string(ref));
      return it != folders_.end() ? it->second : nullptr;
    };
    NewSeams seams;
    seams.clock = &clock_;
    FillRealSlots(seams, clock_, so);
    slot_ = dynamic_cast<RealContentSlot*>(seams.slots.content.get());
    ASSERT_NE(slot_, nullptr);
    auto e = Engine::New(Bg(), o, std::move(seams));
    ASSERT_TRUE(e) << e.error().Text();
    e_ = std::move(*e);
    data_ = o.data_dir;
  }

  std::string Commit(HistoryCommit c) {
    auto r = e_->CommitHistory(Bg(), c);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->history_id : std::string();
  }

  // A snapshot of "docs" (a.txt, sub/, sub/b.txt) stored by the host at
  // `roots`.
  std::string CommitSnapshot(std::vector<std::string> roots) {
    directory::Manifest m;
    m.Roots = {{"docs", true}};
    m.Entries = {{0, "", true, 0, 0, ""},
                 {0, "a.txt", false, 0, 5, cryptoutil::Sha256Hex("alpha")},
                 {0, "sub", true, 0, 0, ""},
                 {0, "sub/b.txt", false, 1, 6, cryptoutil::Sha256Hex("bravo!")}};
    CommitPart manifest = Bytes("representation", std::string(directory::kManifestType), "", directory::Encode(m));
    manifest.roots = std::move(roots);
    return Commit(Item("directory", {manifest, Bytes("file", "text/plain", "a.txt", "alpha"),
                                     Bytes("file", "text/plain", "b.txt", "bravo!")}));
  }

  std::string CommitReference(const std::string& ref) {
    CommitPart p;
    p.kind = "file";
    p.mime = std::string(directory::kDirectoryReferenceType);
    p.name = "Projects";
    p.persistent_ref = ref;
    p.version = "v1";
    return Commit(Item("directory_reference", {p}));
  }

  std::string Lease(const std::string& id) {
    auto h = e_->RetainHistoryContent(Bg(), id);
    EXPECT_TRUE(h) << h.error().Text();
    return h ? h->lease_id : std::string();
  }

  // The file of the item's stored blob named `name`.
  std::string BlobFile(const std::string& name) {
    for (const auto& d : fs::directory_iterator(data_ + "/history")) {
      if (fs::exists(d.path() / name)) return (d.path() / name).string();
    }
    return {};
  }

  TestDir dir_;
  std::string data_;
  runtime::FakeClock clock_;
  std::map<std::string, std::shared_ptr<Folder>> folders_;
  RealContentSlot* slot_ = nullptr;
  std::unique_ptr<Engine> e_;
};

TEST_F(DirectoryComponentsTest, StoredSnapshotGivesReadOnlyLinkedViewAndTheHostsReferences) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string id = CommitSnapshot({"host:/kept/docs"});
  ASSERT_FALSE(id.empty());
  const std::string lease = Lease(id);

  auto refs = e_->DirectoryReferences(Bg(), lease);
  ASSERT_TRUE(refs) << refs.error().Text();
  EXPECT_EQ(*refs, std::vector<std::string>{"host:/kept/docs"});

  auto paths = e_->DirectoryPaths(Bg(), lease);
  ASSERT_TRUE(paths) << paths.error().Text();
  ASSERT_EQ(paths->size(), 1u);
  const std::string root = (*paths)[0];
  EXPECT_TRUE(fs::path(root).is_absolute()) << root;
  EXPECT_TRUE(root.starts_with(data_ + "/spool/inbox/kivo-content-")) << root;
  EXPECT_TRUE(root.ends_with("/view/r0/docs")) << root;
  EXPECT_EQ(Slurp(root + "/a.txt"), "alpha");
  EXPECT_EQ(Slurp(root + "/sub/b.txt"), "bravo!");

  // Each file is the stored file itself, linked, and read-only.
  for (const auto& [rel, name] : {std::pair{"a.txt", "a.txt"}, std::pair{"sub/b.txt", "b.txt"}}) {
    struct stat view{}, blob{};
    ASSERT_EQ(::lstat((root + "/" + rel).c_str(), &view), 0) << rel;
    const std::string stored = BlobFile(name);
    ASSERT_FALSE(stored.empty()) << name;
    ASSERT_EQ(::lstat(stored.c_str(), &blob), 0) << stored;
    EXPECT_EQ(view.st_ino, blob.st_ino) << rel << ": a copy, not a link";
    EXPECT_EQ(view.st_mode & 07777, 0444u) << rel;
  }
  EXPECT_EQ(slot_->content_store()->Stored(), 0) << "links cost no budget";

  // A second call answers from the view already made.
  fs::remove(root + "/a.txt");
  auto again = e_->DirectoryPaths(Bg(), lease);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *paths);

  // The view goes with the content's last reference; history keeps its bytes.
  ASSERT_TRUE(slot_->content_store()->ReleaseContent(Bg(), lease));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(Slurp(BlobFile("a.txt")), "alpha");
}

TEST_F(DirectoryComponentsTest, DirectoryCallsRefuseWhatIsNoSnapshotOrNoLease) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string text = Commit(Item("text", {Bytes("representation", "text/plain", "", "plain words")}));
  const std::string never_stored = CommitSnapshot({});
  const std::string text_lease = Lease(text);
  const std::string snap_lease = Lease(never_stored);

  auto not_tree = e_->DirectoryPaths(Bg(), text_lease);
  ASSERT_FALSE(not_tree);
  EXPECT_EQ(not_tree.error().code(), kUnsupported);
  EXPECT_EQ(not_tree.error().message(), "content is not a directory snapshot");
  // A tree the host never stored has no references, and that is no error.
  auto none = e_->DirectoryReferences(Bg(), snap_lease);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  // An unknown lease, and one already released.
  ASSERT_TRUE(slot_->content_store()->ReleaseContent(Bg(), text_lease));
  for (const std::string& lease : {std::string("nope"), text_lease}) {
    auto p = e_->DirectoryPaths(Bg(), lease);
    auto r = e_->DirectoryReferences(Bg(), lease);
    ASSERT_FALSE(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(p.error().code(), kResourceExpired);
    EXPECT_EQ(r.error().message(), "directory lease expired");
  }
  // An ended call is refused before any lookup.
  auto [ended, cancel] = runtime::Context::WithCancel(Bg());
  cancel();
  auto late = e_->DirectoryReferences(ended, snap_lease);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), kCancelled);
}

TEST_F(DirectoryComponentsTest, FolderReferenceIsListedThroughTheHostsSource) {
  ASSERT_NO_FATAL_FAILURE(Open());
  folders_["/home/u/Projects"] = std::make_shared<Folder>(
      std::vector<content::FolderEntry>{{"notes.md", false, 12}, {"src", true, 0}, {"z.bin", false, 3}});
  const std::string folder = CommitReference("/home/u/Projects");
  const std::string gone = CommitReference("/home/u/Removed");
  const std::string text = Commit(Item("text", {Bytes("representation", "text/plain", "", "plain words")}));

  auto page = e_->ListHistoryFolder(Bg(), folder, 2);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(folders_["/home/u/Projects"]->asked_limit, 2);
  EXPECT_EQ(page->entries, (std::vector<FolderEntry>{{"notes.md", false, 12}, {"src", true, 0}}));
  EXPECT_TRUE(page->more);

  struct Case {
    std::string id;
    std::string_view code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {gone, kSourceChanged, "the folder is unavailable"},
           {text, kInvalidArgument, "the record is not a folder reference"},
           {"missing", kNotFound, ""},
       }) {
    auto r = e_->ListHistoryFolder(Bg(), c.id, 200);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().code(), c.code) << c.id;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.id;
    }
  }
  // Each listing rebuilt the item's content for the call only.
  EXPECT_EQ(slot_->content_store()->ContentCount(), 0u);
  EXPECT_EQ(slot_->content_store()->LeaseCount(), 0u);
}

}  // namespace
}  // namespace kivo::engine::components
