/*
 * Runs ConfinedRoot against a real temporary tree, with links that leave the root and links that
 * stay inside it. The fixture builds the tree and opens the root afresh for each of its tests, so
 * a test may delete or rename what it likes. Refusals are checked by error kind or errno, and
 * effects are often read back through plain paths under tmp_, so that ConfinedRoot is not its own
 * witness. A separate test covers descriptor ownership in UniqueFd.
 */
#include "internal/fsutil/confined_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::fsutil {
namespace {

using testing::ModeOf;
using testing::ReadFile;
using testing::TestDir;
using testing::WriteFile;

// Reads from the descriptor's current offset. A read error ends the loop just as end of file does,
// so a failure shows up as missing text.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// root/
//   a/b/file.txt
//   a/b/link_out_file -> <outside>/secret     (file link, depth 2)
//   a/link_out_dir    -> ../../outside        (directory link, depth 1)
//   link_in_dir       -> a                    (stays inside, still a link)
//   link_final        -> a/b/file.txt
// outside/secret
class ConfinedRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((tmp_ / "root").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((tmp_ / "outside").c_str(), 0700), 0);
    WriteFile(tmp_ / "outside/secret", "secret");
    ASSERT_TRUE(EnsurePrivateDir(tmp_ / "root/a/b"));
    WriteFile(tmp_ / "root/a/b/file.txt", "inside");
    ASSERT_EQ(::symlink((tmp_ / "outside/secret").c_str(), (tmp_ / "root/a/b/link_out_file").c_str()), 0);
    // Resolved from root/a, two levels up is tmp_, so this reaches tmp_/outside. The link above
    // uses an absolute target, so both forms are covered.
    ASSERT_EQ(::symlink("../../outside", (tmp_ / "root/a/link_out_dir").c_str()), 0);
    ASSERT_EQ(::symlink("a", (tmp_ / "root/link_in_dir").c_str()), 0);
    ASSERT_EQ(::symlink("a/b/file.txt", (tmp_ / "root/link_final").c_str()), 0);
    auto r = ConfinedRoot::Open(tmp_ / "root");
    ASSERT_TRUE(r) << r.error().Text();
    root_.emplace(std::move(*r));
  }

  std::vector<std::string> OutsideNames() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "outside")) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Declared before root_, so the root's descriptor is closed before the directory object is
  // destroyed.
  TestDir tmp_;
  std::optional<ConfinedRoot> root_;
};

// Paths that leave the root by "..", by being absolute, or through a link
// at some depth.
const char* const kEscapingParents[] = {
    "..",
    "../outside/secret",
    "a/../../outside/secret",
    "a/b/../../..",
    "/etc/passwd",
    "//etc",
    "a/link_out_dir/secret",   // directory link, then a name
    "a/link_out_dir/new",      // ... for a name that does not exist yet
    "link_in_dir/b/file.txt",  // a link that points inside is refused too
};
// Links as the final component.
const char* const kLinkFinals[] = {"a/b/link_out_file", "a/link_out_dir", "link_final", "link_in_dir"};

// A template because the operations return different Result types. A failed ASSERT here leaves
// only this helper, so the caller's loop goes on to the next operation.
template <class R>
void ExpectEscape(const R& r, const std::string& path) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kEscapesRoot)) << r.error().Text();
  // Names may come from peers; they stay out of messages.
  const std::string last = path.substr(path.find_last_of('/') + 1);
  // For "a/link_out_dir/secret" this looks for "secret". With no slash, npos + 1 wraps to 0 and
  // the whole path is looked for.
  EXPECT_EQ(r.error().Text().find(last), std::string::npos) << r.error().Text();
}

TEST_F(ConfinedRootTest, EveryOperationRefusesEscapes) {
  std::vector<std::string> paths(std::begin(kEscapingParents), std::end(kEscapingParents));
  std::vector<std::string> with_finals = paths;
  with_finals.insert(with_finals.end(), std::begin(kLinkFinals), std::end(kLinkFinals));

  for (const std::string& p : with_finals) {
    SCOPED_TRACE(p);
    ExpectEscape(root_->OpenRead(p), p);
    ExpectEscape(root_->Create(p), p);
    // For a final link, mkdirat reports EEXIST, which MkdirAll tolerates; the refusal comes from
    // the confined open that follows.
    ExpectEscape(root_->MkdirAll(p), p);
    ExpectEscape(root_->Exists(p), p);
    ExpectEscape(root_->List(p), p);
    ExpectEscape(root_->OpenAt(p, O_RDONLY), p);
    ExpectEscape(root_->OpenAt(p, O_WRONLY | O_CREAT, 0644), p);
    // O_EXCL may meet the existing link first (EEXIST); refused either way.
    EXPECT_FALSE(root_->Create(p, 0600, true));
  }
  // Remove and Rename act on the link itself when it is the last component
  // (see below); through a link or "..", they are refused.
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    ExpectEscape(root_->Remove(p), p);
    ExpectEscape(root_->Rename(p, "x"), p);
    // The source is valid here, so the refusal must come from opening the destination's parent,
    // before renameat2 runs. The file therefore stays in place for the next path.
    ExpectEscape(root_->Rename("a/b/file.txt", p), p);
    ExpectEscape(root_->Mkdir(p), p);
    ExpectEscape(root_->Lstat(p), p);
    ExpectEscape(root_->OpenAt(p, O_PATH), p);
  }
  // A call that followed link_out_dir for "a/link_out_dir/new" would leave a second name here.
  EXPECT_EQ(OutsideNames(), std::vector<std::string>{"secret"});
  EXPECT_EQ(ReadFile(tmp_ / "outside/secret"), "secret");
  EXPECT_EQ(ReadFile(tmp_ / "root/a/b/file.txt"), "inside");
}

TEST_F(ConfinedRootTest, OpenAtMkdirAndLstatInsideTheRoot) {
  auto st = root_->Lstat("link_final");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(S_ISLNK(st->st_mode)) << "a final link is reported, not followed";
  // "." leaves no components, so Lstat takes its fstat branch on the root's own descriptor.
  st = root_->Lstat(".");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  ASSERT_TRUE(root_->Mkdir("a/new", 0755));
  // Unlike MkdirAll, Mkdir reports EEXIST as a failure.
  EXPECT_FALSE(root_->Mkdir("a/new", 0755)) << "an existing directory";
  EXPECT_FALSE(root_->Mkdir("nope/new", 0755)) << "a missing parent";
  auto fd = root_->OpenAt("a/new/f", O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_TRUE(fd) << fd.error().Text();
  ASSERT_EQ(::write(fd->get(), "hi", 2), 2);
  // The umask still applies: 022 leaves 0640 whole, while 077 would give 0600 and fail here.
  EXPECT_EQ(ModeOf(tmp_ / "root/a/new/f") & 0777, 0640u);
  auto rd = root_->OpenAt("a/new/f", O_RDONLY);
  ASSERT_TRUE(rd);
  EXPECT_EQ(ReadAll(rd->get()), "hi");
  auto dir = root_->OpenAt(".", O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(dir) << "the root itself opens";
  auto path = root_->OpenAt("a/new/f", O_PATH);
  ASSERT_TRUE(path) << path.error().Text();
  struct stat pst {};
  ASSERT_EQ(::fstat(path->get(), &pst), 0);
  EXPECT_EQ(pst.st_size, 2);
  auto link = root_->OpenAt("link_final", O_PATH);
  ASSERT_TRUE(link) << link.error().Text();
  ASSERT_EQ(::fstat(link->get(), &pst), 0);
  EXPECT_TRUE(S_ISLNK(pst.st_mode)) << "O_PATH opens a final link itself, never its target";
}

TEST_F(ConfinedRootTest, RemovingALinkRemovesOnlyTheLink) {
  ASSERT_TRUE(root_->Remove("a/b/link_out_file"));
  // The link names a directory, yet plain unlinkat removes it, with no need for the AT_REMOVEDIR
  // retry.
  ASSERT_TRUE(root_->Remove("a/link_out_dir"));
  EXPECT_EQ(ReadFile(tmp_ / "outside/secret"), "secret");
  EXPECT_EQ(root_->List("a/b").value(), std::vector<std::string>{"file.txt"});
}

TEST_F(ConfinedRootTest, OrdinaryNestedPaths) {
  ASSERT_TRUE(root_->MkdirAll("x/y/z"));
  ASSERT_TRUE(root_->MkdirAll("x/y/z"));  // already there
  // Empty and "." components are dropped, so this walks x, y, w and creates only w.
  ASSERT_TRUE(root_->MkdirAll("./x//y/w/"));
  EXPECT_EQ(ModeOf(tmp_ / "root/x/y/z"), 0700u);

  {
    auto fd = root_->Create("x/y/z/note.txt");
    ASSERT_TRUE(fd) << fd.error().Text();
    ASSERT_EQ(::write(fd->get(), "hello world", 11), 11);
  }
  EXPECT_EQ(ModeOf(tmp_ / "root/x/y/z/note.txt"), 0600u);
  {
    // Without O_TRUNC, writing "hi" over the 11 bytes would leave "hillo world".
    auto fd = root_->Create("x/y/z/note.txt");  // replaces the content
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd->get(), "hi", 2), 2);
  }
  {
    auto fd = root_->OpenRead("x/y/z/note.txt");
    ASSERT_TRUE(fd);
    EXPECT_EQ(ReadAll(fd->get()), "hi");
  }
  // O_EXCL takes the place of O_TRUNC, so the refused call leaves "hi" intact for the rename check
  // below.
  auto excl = root_->Create("x/y/z/note.txt", 0600, true);
  ASSERT_FALSE(excl);
  EXPECT_EQ(ErrnoOf(excl.error()), EEXIST);

  EXPECT_EQ(root_->Exists("x/y/z/note.txt"), true);
  EXPECT_EQ(root_->Exists("x/y/z/none"), false);
  // A file used as a directory gives ENOTDIR, which Exists reports as absent, not as an error.
  EXPECT_EQ(root_->Exists("x/y/z/note.txt/under"), false);
  EXPECT_EQ(root_->Exists("."), true);
  // z was made before w, so this order shows the sorting.
  EXPECT_EQ(root_->List("x/y").value(), (std::vector<std::string>{"w", "z"}));
  EXPECT_EQ(root_->List(".").value(), (std::vector<std::string>{"a", "link_final", "link_in_dir", "x"}));

  ASSERT_TRUE(root_->Rename("x/y/z/note.txt", "x/moved.txt"));
  EXPECT_EQ(ReadFile(tmp_ / "root/x/moved.txt"), "hi");
  EXPECT_EQ(root_->Exists("x/y/z/note.txt"), false);

  // The first unlinkat fails with EISDIR and the AT_REMOVEDIR retry with ENOTEMPTY; the caller
  // sees the errno of the retry.
  auto not_empty = root_->Remove("x/y");
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(ErrnoOf(not_empty.error()), ENOTEMPTY);
  ASSERT_TRUE(root_->Remove("x/y/z"));
  ASSERT_TRUE(root_->Remove("x/moved.txt"));
  EXPECT_EQ(root_->List("x/y").value(), std::vector<std::string>{"w"});
  auto gone = root_->Remove("x/moved.txt");
  ASSERT_FALSE(gone);
  EXPECT_EQ(ErrnoOf(gone.error()), ENOENT);
}

TEST_F(ConfinedRootTest, MkdirAllStopsAtAFileInTheWay) {
  auto st = root_->MkdirAll("a/b/file.txt/sub");
  ASSERT_FALSE(st);
  // mkdirat on file.txt gives EEXIST, which is tolerated; opening it with O_DIRECTORY then fails,
  // before "sub" is attempted.
  EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR);
}

TEST_F(ConfinedRootTest, RefusesEmptyAndRootNames) {
  // The length 3 is needed: built from the bare literal, the view would stop at the NUL and be
  // just "a".
  for (auto bad : {std::string_view(""), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(root_->OpenRead(bad));
    EXPECT_FALSE(root_->List(bad));
    EXPECT_FALSE(root_->MkdirAll(bad));
  }
  // "." and "./" reduce to no components and are invalid arguments, whereas "a/.." is refused for
  // its ".." although it would resolve to the root.
  for (auto self : {".", "./", "a/.."}) {
    EXPECT_FALSE(root_->Create(self)) << self;
    EXPECT_FALSE(root_->Remove(self)) << self;
    EXPECT_FALSE(root_->Rename(self, "y")) << self;
  }
  auto e = root_->Remove(".");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), "invalid_argument");
}

TEST_F(ConfinedRootTest, OpenRefusesALinkOrAFileAsRoot) {
  ASSERT_EQ(::symlink((tmp_ / "root").c_str(), (tmp_ / "rootlink").c_str()), 0);
  auto link = ConfinedRoot::Open(tmp_ / "rootlink");
  ASSERT_FALSE(link);
  // O_NOFOLLOW and O_DIRECTORY both reject a link, so either errno is accepted.
  EXPECT_TRUE(ErrnoOf(link.error()) == ELOOP || ErrnoOf(link.error()) == ENOTDIR) << link.error().Text();
  auto file = ConfinedRoot::Open(tmp_ / "outside/secret");
  ASSERT_FALSE(file);
  EXPECT_EQ(ErrnoOf(file.error()), ENOTDIR);
  EXPECT_EQ(root_->path(), tmp_ / "root");
  EXPECT_GE(root_->fd(), 0);
}

TEST(UniqueFd, ClosesOnceAndMoves) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd w(p[1]);
  {
    UniqueFd r(p[0]);
    UniqueFd moved = std::move(r);
    // The move left -1 in r, so only `moved` closes p[0] at the end of the block.
    EXPECT_FALSE(r);
    EXPECT_EQ(moved.get(), p[0]);
  }
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // closed with `moved`
  UniqueFd other;
  other = std::move(w);
  EXPECT_EQ(other.get(), p[1]);
  // `other` held -1, so the assignment closed nothing and the write end is still open.
  EXPECT_NE(::fcntl(p[1], F_GETFD), -1);
}

}  // namespace
}  // namespace kivo::fsutil
