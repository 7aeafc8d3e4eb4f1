// Local content sources: what a snapshot's parts and copied files become,
// which selections are refused, and that lent files and trees refuse to be
// read once they changed or were swapped for something else.
#include "app/service/internal/host/local_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/errors.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::host {
namespace {

using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;
namespace fs = std::filesystem;

runtime::Context Bg() { return runtime::Context::Background(); }

clip::Part TextPart(const std::string& format, const std::string& text) {
  clip::Part p;
  p.format = format;
  p.data.assign(text.begin(), text.end());
  return p;
}

clip::File FileAt(const std::string& path) { return clip::File{fs::path(path).filename().string(), path, 0, false}; }

std::string ReadAll(wire::Reader& r) {
  std::string out;
  uint8_t buf[256];
  while (true) {
    auto n = r.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

TEST(LocalContent, PartsAndFilesBecomeTheStoresInput) {
  TestDir d;
  WriteFile(d / "a.txt", "alpha");
  fs::create_directory(d / "dir");
  clip::Snapshot s;
  s.copy_id = "copy-1";
  s.parts = {TextPart("text/plain", "hi"), TextPart("image/bmp", "BM"), TextPart("text/html", "")};
  s.files = {FileAt(d / "a.txt"), FileAt(d / "dir")};
  auto in = Input(s);
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->input.ObservationKey, "copy-1");
  // Only the accepted format with bytes is kept.
  ASSERT_EQ(in->input.Representations.size(), 1u);
  EXPECT_EQ(in->input.Representations[0].MIME, "text/plain");
  EXPECT_EQ(in->input.Representations[0].Size, 2);
  ASSERT_EQ(in->input.Files.size(), 2u);
  const auto& file = in->input.Files[0];
  EXPECT_EQ(file.Name, "a.txt");
  EXPECT_EQ(file.Size, 5);
  EXPECT_EQ(file.Reader, nullptr);
  auto* lent = dynamic_cast<engine::content::PersistentFileSource*>(file.Source.get());
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(lent->PersistentRef(), d / "a.txt");
  const auto& dir = in->input.Files[1];
  EXPECT_EQ(dir.MIME, kDirectoryReferenceMime);
  EXPECT_EQ(dir.Size, 0);
  auto* tree = dynamic_cast<LocalDirectory*>(dir.Source.get());
  ASSERT_NE(tree, nullptr);
  // The directory travels as a text reference that names it again.
  auto back = ResolveDirectory(tree->PersistentRef());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->path(), d / "dir");
  EXPECT_EQ(back->identity(), tree->identity());
  // A selection by that reference is the same directory.
  clip::Snapshot by_ref;
  by_ref.files = {clip::File{"dir", tree->PersistentRef(), 0, true}};
  auto again = Input(by_ref);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(dynamic_cast<LocalDirectory*>(again->input.Files[0].Source.get())->path(), d / "dir");
}

// A part decoded into a file its submitter gave up goes on with the file
// and its digest, and its reader reads the file from its start to its end
// (kEOF) whatever the file's offset: a format the content keeps in memory
// is read from there.
TEST(LocalContent, APartInAGivenUpFileGoesOnWithItsFile) {
  TestDir d;
  const std::string bytes = "\x89PNG pixels";
  auto fd = std::make_shared<fsutil::UniqueFd>(::open(d.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_GE(fd->get(), 0);
  ASSERT_EQ(::write(fd->get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  clip::Snapshot s;
  clip::Part p;
  p.format = "image/png";
  p.file = fd;
  p.size = static_cast<int64_t>(bytes.size());
  p.sha256 = std::string(64, 'b');
  s.parts = {p};
  auto in = Input(s);
  ASSERT_TRUE(in) << in.error().Text();
  ASSERT_EQ(in->input.Representations.size(), 1u);
  const auto& rep = in->input.Representations[0];
  EXPECT_EQ(rep.MIME, "image/png");
  EXPECT_EQ(rep.Size, p.size);
  EXPECT_EQ(rep.File, fd);
  EXPECT_EQ(rep.SHA256, p.sha256);
  EXPECT_FALSE(rep.Held);
  ASSERT_NE(rep.Reader, nullptr);
  std::string got;
  Result<size_t> n = 0;
  uint8_t buf[5];
  for (int reads = 0; reads < 10 && (n = rep.Reader->Read(buf)); ++reads) {
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(got, bytes);
  ASSERT_FALSE(n) << "the reader never ends";
  EXPECT_TRUE(n.error().Is(wire::kEOF)) << n.error().Text();
}

TEST(LocalContent, RefusedSelections) {
  TestDir d;
  WriteFile(d / "f", "x");
  fs::create_directories(d / "a/inner");
  fs::create_directory(d / "ab");
  fs::create_directory_symlink(d / "a", d / "link-to-a");
  fs::create_symlink(d / "f", d / "link-to-f");
  ::mkfifo((d / "pipe").c_str(), 0600);
  struct Case {
    const char* name;
    std::vector<clip::Part> parts;
    std::vector<std::string> files;
    std::string_view code;  // empty: a plain error
    std::string message;
  } cases[] = {
      {"unsupported format only", {TextPart("image/bmp", "BM")}, {}, "", std::string(kNotSyncable)},
      {"empty accepted part only", {TextPart("text/plain", "")}, {}, "", std::string(kNotSyncable)},
      {"relative path", {}, {"f"}, "", std::string(kNotSyncable)},
      {"missing file", {}, {d / "nope"}, "", std::string(kNotSyncable)},
      {"symbolic link alone", {}, {d / "link-to-f"}, "", std::string(kNotSyncable)},
      {"named pipe", {}, {d / "pipe"}, "", std::string(kNotSyncable)},
      {"bad reference", {}, {"directory-source:!!"}, "", std::string(kNotSyncable)},
      {"directory with its child", {}, {d / "a", d / "a/inner"}, engine::kInvalidArgument, "selected roots overlap"},
      {"link to a selected root", {}, {d / "a", d / "link-to-a"}, engine::kInvalidArgument, "selected roots overlap"},
      {"same file twice", {}, {d / "f", d / "f"}, engine::kInvalidArgument, "selected roots overlap"},
  };
  for (const auto& c : cases) {
    clip::Snapshot s;
    s.parts = c.parts;
    for (const auto& f : c.files) s.files.push_back(FileAt(f));
    auto in = Input(s);
    ASSERT_FALSE(in) << c.name;
    EXPECT_EQ(in.error().code(), c.code) << c.name;
    EXPECT_EQ(in.error().message(), c.message) << c.name;
  }
  // Siblings whose names share a prefix do not overlap.
  clip::Snapshot siblings;
  siblings.files = {FileAt(d / "a"), FileAt(d / "ab")};
  EXPECT_TRUE(Input(siblings));
  // A part backed by a file is never read here.
  clip::Snapshot staged;
  clip::Part p;
  p.format = "image/png";
  p.path = d / "f";
  p.size = 1;
  staged.parts = {p};
  auto in = Input(staged);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().code(), engine::kInvalidArgument);
}

TEST(LocalContent, SelectionCountLimit) {
  TestDir d;
  clip::Snapshot s;
  for (int i = 0; i < 129; ++i) {
    const std::string p = d / fmt::format("f{}", i);
    WriteFile(p, "x");
    s.files.push_back(FileAt(p));
  }
  auto over = Input(s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), engine::kLimitExceeded);
  s.files.pop_back();
  auto at = Input(s);
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ(at->input.Files.size(), 128u);
}

TEST(LocalContent, PathSourceReadsTheFileAsItIsAndRefusesALink) {
  TestDir d;
  WriteFile(d / "f", "first");
  PathSource src(d / "f");
  auto o = src.Open(Bg());
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->Meta.Size, 5);
  EXPECT_EQ(ReadAll(*o->Stream), "first");
  const std::string v1 = o->Meta.Version;
  (void)o->Stream->Close();
  // Replaced before the open: read as it now is, with a new version.
  fs::remove(d / "f");
  WriteFile(d / "f", "second!");
  struct timespec later[2] = {{0, UTIME_OMIT}, {1'900'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "f").c_str(), later, 0), 0);
  auto o2 = src.Open(Bg());
  ASSERT_TRUE(o2);
  EXPECT_EQ(ReadAll(*o2->Stream), "second!");
  EXPECT_NE(o2->Meta.Version, v1);
  // Swapped for a link: not followed.
  fs::remove(d / "f");
  WriteFile(d / "other", "secret");
  fs::create_symlink(d / "other", d / "f");
  auto o3 = src.Open(Bg());
  ASSERT_FALSE(o3);
  EXPECT_EQ(o3.error().code(), engine::kSourceChanged);
}

TEST(LocalContent, DirectoryWalkVerifyAndFileOpens) {
  TestDir d;
  fs::create_directories(d / "top/sub");
  WriteFile(d / "top/one.txt", "1");
  WriteFile(d / "top/sub/two.txt", "22");
  auto dir = SelectDirectory(d / "top");
  ASSERT_TRUE(dir) << dir.error().Text();
  auto listing = (*dir)->ReadDirectory(Bg());
  ASSERT_TRUE(listing) << listing.error().Text();
  std::map<std::string, const engine::content::DirectoryEntry*> by_path;
  for (const auto& e : listing->Entries) by_path[e.Path] = &e;
  ASSERT_EQ(by_path.size(), 4u);
  EXPECT_EQ(listing->Entries[0].Path, "");  // the directory itself first
  EXPECT_TRUE(by_path.at("sub")->Directory);
  EXPECT_EQ(by_path.at("sub/two.txt")->Size, 2);
  // Each directory comes before its children.
  for (size_t i = 0; i < listing->Entries.size(); ++i) {
    const std::string& p = listing->Entries[i].Path;
    if (p.find('/') == std::string::npos) continue;
    const std::string parent = p.substr(0, p.rfind('/'));
    auto it = std::find_if(listing->Entries.begin(), listing->Entries.end(),
                           [&](const auto& e) { return e.Path == parent; });
    EXPECT_LT(static_cast<size_t>(it - listing->Entries.begin()), i) << p;
  }
  auto f = by_path.at("sub/two.txt")->Source->Open(Bg());
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(ReadAll(*f->Stream), "22");
  ASSERT_TRUE(listing->Verify(Bg()));

  // A file changed after the walk: Verify and the file's own open refuse.
  WriteFile(d / "top/sub/two.txt", "changed");
  auto v = listing->Verify(Bg());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code(), engine::kSourceChanged);
  EXPECT_EQ(by_path.at("sub/two.txt")->Source->Open(Bg()).error().code(), engine::kSourceChanged);

  // The top level, directories first, cut by the limit.
  auto page = (*dir)->ListFolder(Bg(), 1);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Entries.size(), 1u);
  EXPECT_EQ(page->Entries[0].Name, "sub");
  EXPECT_TRUE(page->More);
  auto all = (*dir)->ListFolder(Bg(), 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Entries.size(), 2u);
  EXPECT_FALSE(all->More);
}

TEST(LocalContent, TreesRefuseLinksSpecialFilesAndAnotherDirectory) {
  TestDir d;
  fs::create_directories(d / "top");
  WriteFile(d / "outside", "secret");
  fs::create_symlink(d / "outside", d / "top/escape");
  auto dir = SelectDirectory(d / "top");
  ASSERT_TRUE(dir);
  auto walk = (*dir)->ReadDirectory(Bg());
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().code(), engine::kUnsupported);
  EXPECT_EQ(walk.error().message(), kSourceUnavailable);
  fs::remove(d / "top/escape");
  ::mkfifo((d / "top/pipe").c_str(), 0600);
  EXPECT_EQ((*dir)->ReadDirectory(Bg()).error().code(), engine::kUnsupported);
  fs::remove(d / "top/pipe");
  ASSERT_TRUE((*dir)->ReadDirectory(Bg()));
  // The same path, another directory: the selection no longer holds.
  fs::rename(d / "top", d / "old-top");
  fs::create_directory(d / "top");
  EXPECT_EQ((*dir)->Open(Bg()).error().code(), engine::kSourceChanged);
  EXPECT_EQ((*dir)->ReadDirectory(Bg()).error().code(), engine::kSourceChanged);
  // References that do not name a directory resolve to nothing.
  EXPECT_EQ(ResolveDirectory("directory-source:e30"), nullptr);  // {}
  EXPECT_EQ(ResolveDirectory("not base64 !"), nullptr);
}

TEST(LocalContent, WalkLimitCountsEveryEntry) {
  TestDir d;
  fs::create_directories(d / "big");
  for (size_t i = 0; i < kMaxWalkEntries; ++i) WriteFile(d / ("big/f" + std::to_string(i)), "");
  auto dir = SelectDirectory(d / "big");
  ASSERT_TRUE(dir);
  // The directory itself plus 4096 files is one entry too many.
  auto over = (*dir)->ReadDirectory(Bg());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), engine::kLimitExceeded);
  auto unlimited = (*dir)->ReadUnlimited(Bg());
  ASSERT_TRUE(unlimited) << unlimited.error().Text();
  EXPECT_EQ(unlimited->Entries.size(), kMaxWalkEntries + 1);
}

}  // namespace
}  // namespace kivo::host
