// Received file placement: the download directory from the XDG file, the
// overlap check with the data directory, and the writer's names, modes,
// refusals, clean-up of failed copies and a replaced destination folder.
#include "app/service/internal/host/received_placement.h"

#include <algorithm>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/service/internal/host/local_content.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/test_dir.h"
#include "internal/wire/stream.h"

namespace kivo::host {
namespace {

namespace fs = std::filesystem;
using engine::content::ReceivedFile;
using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

// The only context used here: it is handed to every write and every open, so the failures below
// come from the placement itself and not from a context that ended.
const runtime::Context kBg = runtime::Context::Background();

// Every case rewrites the same user-dirs file and reads it again. A missing file or a missing
// download line falls back to Downloads in the home directory, but a download line that is present
// and unusable gives an error and no fallback.
TEST(ReceivedPlacement, DownloadDirectoryFromTheUserDirsFile) {
  TestDir home;
  const std::string cfg = home / ".config";
  fs::create_directories(cfg);
  // Downloads was never created in this home, so the lookup only yields a path and does not need
  // the directory to exist. The empty second argument makes it look in the .config directory
  // created above.
  EXPECT_EQ(SystemDownloadsDir(home.path(), "").value(), home / "Downloads");  // no file at all
  struct Case {
    std::string what, lines;
    std::string want;  // empty: unavailable
  };
  // In the escapes case the file holds /data/a\"b\$c between its quotes, and removing the two
  // backslashes gives /data/a"b$c. The first two cases also show that blanks around a line are
  // ignored and a trailing slash is dropped. A value that comes down to the home directory itself
  // is refused.
  const std::vector<Case> cases = {
      {"home relative", "# comment\n  XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"  \n", home / "Fetched"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl/\"\n", "/data/dl"},
      {"escapes", "XDG_DOWNLOAD_DIR=\"/data/a\\\"b\\$c\"\n", "/data/a\"b$c"},
      {"first line decides", "XDG_DOWNLOAD_DIR=\"/one\"\nXDG_DOWNLOAD_DIR=\"/two\"\n", "/one"},
      {"no download line", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", home / "Downloads"},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", ""},
      {"no closing quote", "XDG_DOWNLOAD_DIR=\"$HOME/x\n", ""},
      {"relative", "XDG_DOWNLOAD_DIR=\"dl\"\n", ""},
  };
  for (const auto& c : cases) {
    WriteFile(cfg + "/user-dirs.dirs", c.lines);
    auto got = SystemDownloadsDir(home.path(), cfg);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Text(), "system download directory is unavailable");
    } else {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
  // The home directory has to be absolute, even when there is no configuration home to check.
  EXPECT_FALSE(SystemDownloadsDir("relative", ""));
}

TEST(ReceivedPlacement, TheDestinationNeverOverlapsTheDataDirectory) {
  TestDir data;
  fs::create_directories(data / "in");
  // The three ways to overlap: the data directory itself, a folder inside it, and its parent,
  // which contains it.
  for (const std::string& bad : {data.path(), data / "in", fs::path(data.path()).parent_path().string()}) {
    auto st = CheckReceiveDirectory(bad, data.path());
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "receive directory must be outside application storage");
  }
  // The sibling's path begins with the same characters as the data directory, so a plain string
  // prefix test would refuse it. The comparison has to stop at a path separator.
  EXPECT_TRUE(CheckReceiveDirectory(data.path() + "-sibling", data.path()));
  auto refused = ConfigureReceiveDestination(data / "in", data.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "receive directory must be outside application storage");
  // A configured folder that does not exist fails the configuration at once and is not created,
  // unlike the default folder, which is made at its first use.
  auto missing = ConfigureReceiveDestination(data.path() + "-missing", data.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "custom receive directory is unavailable");
}

// Runs one received file through the writer. A negative size announces the true length of the
// data; any other value is announced as it stands, so a test can promise more bytes than the
// stream holds. The reader lives on this stack frame, so the writer has to be done with it before
// it returns.
Result<std::shared_ptr<engine::content::PersistentFileSource>> Put(const StoreReceivedFileFn& fn, const std::string& name,
                                                                    const std::string& data, int64_t size = -1) {
  wire::MemoryReader r(data);
  ReceivedFile f{name, "text/plain", size < 0 ? static_cast<int64_t>(data.size()) : size, &r};
  return fn(kBg, f);
}

// Turns a stored source back into its local path through its reference. A reference that does not
// decode gives an empty string, which fails the caller's comparison instead of ending the test
// run.
std::string PathOf(const std::shared_ptr<engine::content::PersistentFileSource>& src) {
  auto p = DesktopFilePath(src->PersistentRef());
  return p ? *p : "";
}

// A received file keeps the sender's name, as a LAN direct transfer's
// does; a name already taken gets the next free numbered one, and nothing
// that was in the folder is replaced.
TEST(ReceivedPlacement, FilesKeepTheirNamesAndNeverReplaceOne) {
  TestDir data, dest;
  auto dst = ConfigureReceiveDestination(dest.path(), data.path());
  ASSERT_TRUE(dst) << dst.error().Text();
  // The path is reported as it was configured, while the stored files below are expected under the
  // canonical form of the same folder. The two differ when the temporary directory is reached
  // through a link.
  EXPECT_EQ(dst->path, dest.path());
  WriteFile(dest.path() + "/notes.md", "mine");
  auto a = Put(dst->file, "report one.txt", "first");
  auto b = Put(dst->file, "report one.txt", "second");
  auto c = Put(dst->file, "report one.txt", "third");
  auto d = Put(dst->file, "notes.md", "theirs");
  ASSERT_TRUE(a && b && c && d);
  const std::string pa = PathOf(*a);
  // The number goes before the extension and counts up from 1: the second "report one.txt" becomes
  // "report one (1).txt" and the third "report one (2).txt".
  const std::vector<std::pair<std::string, std::string>> want{
      {"report one.txt", "first"}, {"report one (1).txt", "second"}, {"report one (2).txt", "third"},
      {"notes (1).md", "theirs"}};
  const std::vector<std::string> got{PathOf(*a), PathOf(*b), PathOf(*c), PathOf(*d)};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(fs::path(got[i]).filename(), want[i].first);
    EXPECT_EQ(ReadFile(got[i]), want[i].second) << want[i].first;
  }
  EXPECT_EQ(ReadFile(dest.path() + "/notes.md"), "mine");
  // A link of that name, even one pointing nowhere yet, is a taken name:
  // the file never goes through it.
  TestDir outside;
  // The link's target does not exist, so a check that follows links would call the name free, and
  // creating the file through the link would write into the other directory.
  fs::create_symlink(outside.path() + "/planted.txt", dest.path() + "/planted.txt");
  auto e = Put(dst->file, "planted.txt", "x");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(fs::path(PathOf(*e)).filename(), "planted (1).txt");
  EXPECT_FALSE(fs::exists(outside.path() + "/planted.txt"));
  EXPECT_EQ(fs::path(pa).parent_path(), fs::path(fs::canonical(dest.path())));
  struct stat st {};
  ASSERT_EQ(::stat(pa.c_str(), &st), 0);
  // The mask leaves only the permission bits, since st_mode carries the file type as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE((*a)->PersistentRef().starts_with("desktop-received:"));
  // The reference alone is enough to open the file again; the destination that wrote it is not
  // involved.
  auto reopened = ResolveDesktopReceived((*a)->PersistentRef());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->Open(kBg));

  // A name has to be a single path component. An empty name, the two dot names and names with
  // either kind of slash are refused with an error and not rewritten into something usable.
  for (const char* bad : {"", "..", ".", "a/b", "a\\b"}) {
    auto r = Put(dst->file, bad, "x");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid received filename");
  }
}

// A copy that ends early used to leave its partial file in the user's
// folder, looking like a received one.
TEST(ReceivedPlacement, AFailedCopyLeavesNothingBehind) {
  TestDir data, dest;
  auto dst = ConfigureReceiveDestination(dest.path(), data.path());
  ASSERT_TRUE(dst);
  // Announces 1000 bytes but the stream ends after 9, so the copy stops short.
  auto r = Put(dst->file, "big.bin", "only part", 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "custom received file could not be saved");
  // Checks the whole folder and not just big.bin, so a partial file left under some other name
  // would fail too.
  EXPECT_TRUE(fs::is_empty(dest.path()));
}

// A destination folder deleted and made again while the service runs used
// to refuse every later file until a restart.
TEST(ReceivedPlacement, AReplacedDestinationIsFoundAgain) {
  TestDir data, parent;
  const std::string dest = parent / "Inbox";
  fs::create_directories(dest);
  auto dst = ConfigureReceiveDestination(dest, data.path());
  ASSERT_TRUE(dst);
  ASSERT_TRUE(Put(dst->file, "a.txt", "a"));
  // Because the old folder still exists, its inode number cannot be given to the new one, so the
  // two stay distinguishable by identity.
  fs::rename(dest, parent / "old");  // the old folder keeps its inode
  fs::create_directories(dest);
  auto again = Put(dst->file, "b.txt", "b");
  ASSERT_TRUE(again) << again.error().Text();
  // A handle opened on the old folder would still work after the rename, and b.txt would land in
  // "old". The parent path shows that it went to the new folder.
  EXPECT_EQ(fs::path(PathOf(*again)).parent_path(), fs::path(fs::canonical(dest)));
  // A folder that is gone for good is reported, not written around.
  fs::remove_all(dest);
  auto gone = Put(dst->file, "c.txt", "c");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "custom receive directory is unavailable");
}

TEST(ReceivedPlacement, TheDefaultFolderIsMadeAtItsFirstUse) {
  TestDir home, data;
  fs::create_directories(home / "Downloads");
  const char* old_home = std::getenv("HOME");
  // Copied before the variable is changed, because the pointer from getenv may no longer be valid
  // after setenv.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  // HOME points at the temporary home only during this call and is put back before the first
  // assertion, so a failed one cannot leave it changed. The write further down still lands in the
  // temporary home, so the path is settled here and not at the first use.
  auto dst = ConfigureReceiveDestination("", data.path());
  ::setenv("HOME", saved.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(dst) << dst.error().Text();
  EXPECT_EQ(dst->path, home / "Downloads/Kivo");
  // Configuring only works out the path; the folder appears with the first file.
  EXPECT_FALSE(fs::exists(home / "Downloads/Kivo"));
  auto f = Put(dst->file, "n.txt", "n");
  ASSERT_TRUE(f) << f.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((home / "Downloads/Kivo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A missing download directory is made (0700, as "Kivo" in it) at the first
// received file; it used to refuse every file, and the bytes stayed staged.
// Only its last level is made: a missing parent may be a drive not mounted.
TEST(ReceivedPlacement, AMissingDownloadDirectoryIsMadeAtTheFirstFile) {
  struct Case {
    const char* what;
    const char* user_dirs;  // nullptr: no user-dirs file
    const char* downloads;  // below the home directory
    // False when the parent of the download directory is missing too, which makes the write fail
    // instead of creating two levels.
    bool made;
  } cases[] = {
      {"the fallback", nullptr, "Downloads", true},
      {"the configured folder", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", "Fetched", true},
      {"a folder whose parent is missing", "XDG_DOWNLOAD_DIR=\"$HOME/Drive/In\"\n", "Drive/In", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir home, data;
    fs::create_directories(home / ".config");
    if (c.user_dirs != nullptr) WriteFile(home / ".config/user-dirs.dirs", c.user_dirs);
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    auto dst = ConfigureReceiveDestination("", data.path());
    ::setenv("HOME", saved.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // Holds for the unusable folder as well: configuring the default destination succeeds and the
    // error only comes with the first file.
    ASSERT_TRUE(dst) << dst.error().Text();
    const fs::path downloads = home / c.downloads;
    EXPECT_FALSE(fs::exists(downloads)) << "nothing is made before a file arrives";
    auto f = Put(dst->file, "n.txt", "n");
    if (!c.made) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), "system download directory is unavailable");
      // The refused write must not have made the missing parent, here Drive, on its way to the
      // error.
      EXPECT_FALSE(fs::exists(downloads.parent_path()));
      continue;
    }
    ASSERT_TRUE(f) << f.error().Text();
    // Both levels were created by this write, so both must be private to the user.
    for (const fs::path& dir : {downloads, downloads / "Kivo"}) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    EXPECT_EQ(ReadFile(downloads / "Kivo" / fs::path(*DesktopFilePath((*f)->PersistentRef())).filename()), "n");
  }
}

// A placement failure is told to the reporter and reaches the engine as an
// "unavailable" error with the placement's own message (the receive's
// operation shows it); a success reports nothing.
TEST(ReceivedPlacement, FailuresAreReportedWithTheirReason) {
  TestDir dest, data;
  auto dst = ReceiveDestinationAt(dest.path(), data.path());
  ASSERT_TRUE(dst) << dst.error().Text();
  std::vector<std::string> reported;
  // The callback keeps a reference to the local vector, so the wrapped destination must not be
  // used after this test returns.
  ReceiveDestination d = ReportingFailures(*dst, [&](const Error& e) { reported.push_back(e.Text()); });
  ASSERT_TRUE(Put(d.file, "a.txt", "a"));
  EXPECT_TRUE(reported.empty());
  auto bad = Put(d.file, "..", "b");
  ASSERT_FALSE(bad);
  // The engine sees the message behind "unavailable: ", while the reporter below gets it without
  // that prefix.
  EXPECT_EQ(bad.error().Text(), "unavailable: invalid received filename");
  // Comparing the whole vector also proves that one failure is reported exactly once.
  EXPECT_EQ(reported, std::vector<std::string>{"invalid received filename"});
}

TEST(ReceivedPlacement, DesktopReferences) {
  EXPECT_EQ(DesktopFilePath("/a/b").value(), "/a/b");
  EXPECT_EQ(DesktopFilePath("desktop-received:" + encoding::Base64UrlEncode(std::string_view("/x/y"))).value(), "/x/y");
  // In order: a relative path, an empty reference, characters outside the base64 alphabet, and a
  // reference that decodes well but to a relative path. Decoded paths have to be absolute just
  // like plain ones.
  for (const std::string& bad : {std::string("rel/path"), std::string(""), std::string("desktop-received:!!"),
                                 "desktop-received:" + encoding::Base64UrlEncode(std::string_view("rel"))}) {
    auto r = DesktopFilePath(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid desktop file reference");
  }
  // A plain absolute path is a valid file reference, but it does not name a received file, so
  // there is no source for it.
  EXPECT_EQ(ResolveDesktopReceived("/plain/path"), nullptr);
}

}  // namespace
}  // namespace kivo::host

namespace kivo::host {
namespace {

// A stream that owns its text, so it stays readable after the function that opened it has
// returned.
class Bytes final : public wire::ReadCloser {
 public:
  explicit Bytes(std::string s) : s_(std::move(s)), r_(s_) {}
  Result<size_t> Read(std::span<uint8_t> p) override { return r_.Read(p); }
  Status Close() override { return Ok(); }

 private:
  // Must stay declared before the reader: members are initialised in declaration order, and the
  // reader is built from this string.
  std::string s_;
  wire::MemoryReader r_;
};

// Builds a tree with two roots, the directory "proj" and the single file "note.txt". An entry
// gives its root's index, its path below that root (empty for the root itself), whether it is a
// directory, its file number and its size. Needs three bodies, one for each file number. Only the
// size of b.txt is the caller's to choose, so a test can announce a wrong one.
engine::content::ReceivedDirectory Tree(std::vector<std::string> bodies, int64_t second_size) {
  engine::content::ReceivedDirectory d;
  d.Manifest.Roots = {{"proj", true}, {"note.txt", false}};
  d.Manifest.Entries = {
      {0, "", true, 0, 0, ""},
      {0, "sub", true, 0, 0, ""},
      {0, "sub/a.txt", false, 0, static_cast<int64_t>(bodies[0].size()), ""},
      {0, "b.txt", false, 1, second_size, ""},
      {1, "", false, 2, static_cast<int64_t>(bodies[2].size()), ""},
  };
  // Captures the bodies by value because the parameter is gone by the time the tree is stored.
  // Each call returns a fresh stream from the start of the text.
  d.OpenFile = [bodies](int64_t i) -> Result<std::unique_ptr<wire::ReadCloser>> {
    return std::unique_ptr<wire::ReadCloser>(std::make_unique<Bytes>(bodies[static_cast<size_t>(i)]));
  };
  return d;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted to make the result stable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReceivedPlacement, TreesAreStagedAndPublishedWhole) {
  TestDir data, dest;
  auto dst = ConfigureReceiveDestination(dest.path(), data.path());
  ASSERT_TRUE(dst);
  auto stored = dst->directory(kBg, Tree({"aa", "bbb", "note"}, 3));
  ASSERT_TRUE(stored) << stored.error().Text();
  auto names = Names(dest.path());
  // A single entry means that the stage was renamed and not copied; a stage left beside the result
  // would make it two.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("kivo-directory-")) << names[0];
  const std::string top = fs::canonical(dest.path()) / names[0];
  // The path is the root's index, the root's name and the entry's path: root 0, "proj" and
  // "sub/a.txt" give r0/proj/sub/a.txt.
  EXPECT_EQ(ReadFile(top + "/r0/proj/sub/a.txt"), "aa");
  EXPECT_EQ(ReadFile(top + "/r0/proj/b.txt"), "bbb");
  EXPECT_EQ(ReadFile(top + "/r1/note.txt"), "note");
  struct stat st {};
  ASSERT_EQ(::stat((top + "/r0/proj/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((top + "/r1/note.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One source for each file number and none for directories: five entries, three files. Index 1
  // is therefore b.txt.
  ASSERT_EQ(stored->Files.size(), 3u);
  EXPECT_EQ(PathOf(stored->Files[1]), top + "/r0/proj/b.txt");
  ASSERT_EQ(stored->Roots.size(), 2u);
  // A directory root and a file root come back as different kinds of reference, so each is
  // resolved by its own function.
  auto dir_root = ResolveDirectory(stored->Roots[0]);
  ASSERT_TRUE(dir_root);
  EXPECT_EQ(dir_root->path(), top + "/r0/proj");
  EXPECT_EQ(DesktopFilePath(stored->Roots[1]).value(), top + "/r1/note.txt");
  EXPECT_TRUE(fs::is_empty(data / "directory-staging"));  // the journal went with the stage
}

TEST(ReceivedPlacement, ATreeWhoseMemberChangedLeavesNothing) {
  TestDir data, dest;
  auto dst = ConfigureReceiveDestination(dest.path(), data.path());
  ASSERT_TRUE(dst);
  auto stored = dst->directory(kBg, Tree({"aa", "bbb", "note"}, 4));  // announced 4, delivers 3
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Text(), "directory member changed");
  EXPECT_TRUE(fs::is_empty(dest.path()));
  EXPECT_TRUE(fs::is_empty(data / "directory-staging"));
  auto bad = Tree({"aa", "bbb", "note"}, 3);
  // Entry 2 is sub/a.txt and the valid file numbers are 0 to 2. The manifest has to be refused
  // before the file is opened, since the opener indexes the bodies without a check.
  bad.Manifest.Entries[2].File = 7;
  auto refused = dst->directory(kBg, bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_empty(dest.path()));
}

}  // namespace
}  // namespace kivo::host

namespace kivo::host {
namespace {

// LAN direct results are published by the transfer itself; the host only
// adopts a root lying directly in its folder, as what it was announced.
TEST(ReceivedPlacementLAN, AdoptsOnlyRootsDirectlyInTheFolderAsAnnounced) {
  TestDir data, parent;
  const std::string dest = parent / "Inbox";
  fs::create_directories(dest + "/tree/inner");
  WriteFile(dest + "/report.pdf", "twelve bytes");
  WriteFile(dest + "/tree/inner/a.txt", "a");
  fs::create_symlink(dest + "/report.pdf", dest + "/link.pdf");
  auto dst = ReceiveDestinationAt(dest, data.path());
  ASSERT_TRUE(dst) << dst.error().Text();
  ASSERT_TRUE(dst->lan);
  auto lan = dst->lan();
  ASSERT_TRUE(lan) << lan.error().Text();
  // Adopted paths are built on the resolved folder, because that is the form the destination hands
  // out.
  const std::string real = fs::canonical(dest).string();
  EXPECT_EQ(lan->directory, real);
  ASSERT_TRUE(lan->identity);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The identity is that of the folder itself, which lets a later adoption notice that another
  // folder has taken over the same path.
  EXPECT_EQ(lan->identity->ino, st.st_ino);
  ASSERT_TRUE(lan->adopt);

  auto file = lan->adopt(real + "/report.pdf", false);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(DesktopFilePath((*file)->PersistentRef()).value(), real + "/report.pdf");
  auto opened = (*file)->Open(kBg);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->Meta.Size, 12);
  if (opened->Stream) (void)opened->Stream->Close();
  auto tree = lan->adopt(real + "/tree", true);
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_TRUE((*tree)->PersistentRef().starts_with(kDirectorySourcePrefix));
  // The prefix only shows what the reference looks like; the cast shows that the object can be
  // used as a directory source.
  EXPECT_NE(std::dynamic_pointer_cast<engine::content::DirectorySource>(*tree), nullptr);

  struct Case {
    std::string what, path;
    bool directory;
  };
  // Most of these paths exist, so existence is not enough. The dotted path even leads to the file
  // adopted above, yet it is refused because it is not written as a name directly below the
  // folder.
  const std::vector<Case> refused = {
      {"a file announced as a directory", real + "/report.pdf", true},
      {"a directory announced as a file", real + "/tree", false},
      {"deeper than the folder", real + "/tree/inner", true},
      {"a link", real + "/link.pdf", false},
      {"a dotted way back in", real + "/tree/../report.pdf", false},
      {"outside the folder", data.path(), true},
      {"missing", real + "/gone.txt", false},
      {"relative", "report.pdf", false},
      {"the folder itself", real + "/", true},
  };
  for (const auto& c : refused) {
    auto got = lan->adopt(c.path, c.directory);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Text(), "system download directory is unavailable") << c.what;
  }
  // A folder replaced since the destination was given adopts nothing.
  fs::rename(dest, parent / "old");
  fs::create_directories(dest);
  WriteFile(dest + "/report.pdf", "new");
  // The path is the same and a regular file is there, so only the folder's changed identity can
  // cause the refusal.
  auto replaced = lan->adopt(real + "/report.pdf", false);
  ASSERT_FALSE(replaced);
  // The next offer finds the new folder.
  auto again = dst->lan();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(again->identity->ino, lan->identity->ino);
  // The very path refused a moment ago is accepted by the destination looked up anew, which
  // carries the new folder's identity.
  EXPECT_TRUE(again->adopt(real + "/report.pdf", false));
}

TEST(ReceivedPlacementLAN, TheDestinationIsRefusedWhereFilesCouldNotGo) {
  TestDir data, parent;
  fs::create_directories(data / "inside");
  const std::string dest = parent / "Inbox";
  fs::create_directories(dest);
  auto dst = ReceiveDestinationAt(dest, data.path());
  ASSERT_TRUE(dst);
  fs::remove_all(dest);
  auto gone = dst->lan();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "system download directory is unavailable");
  // Something exists at the path again, but it is not a directory, so the lookup still has to
  // fail.
  WriteFile(dest, "a file now");
  EXPECT_FALSE(dst->lan());
  // The folder exists, so only the overlap can be the reason here, and its message is passed on
  // instead of the general one.
  auto inside = LANDestination(data / "inside", data.path());
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().Text(), "receive directory must be outside application storage");
}

TEST(ReceivedPlacementLAN, TheDefaultFolderIsMadeForTheFirstOffer) {
  TestDir home, data;
  fs::create_directories(home / "Downloads");
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  auto dst = ConfigureReceiveDestination("", data.path());
  ::setenv("HOME", saved.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(dst) << dst.error().Text();
  // Asking for the LAN destination is itself a first use: no file has been written, yet the folder
  // must exist afterwards, or fs::canonical below would throw.
  auto lan = dst->lan();
  ASSERT_TRUE(lan) << lan.error().Text();
  EXPECT_EQ(lan->directory, fs::canonical(home / "Downloads/Kivo").string());
}

}  // namespace
}  // namespace kivo::host
