#include "internal/procmetrics/file_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::procmetrics {
namespace {

// A process's mappings of every kind, in the kernel's smaps form.
constexpr const char* kSmaps =
      // code of a program just installed: its pages not yet written back
      "00400000-00452000 r-xp 00000000 fd:01 1234                               /usr/bin/kivo-desktop\n"
      "Rss:                 120 kB\n"
      "Shared_Dirty:         40 kB\n"
      "Private_Dirty:        80 kB\n"
      "Anonymous:             0 kB\n"
      // relocated read-only data: copied on write, so it must stay
      "00652000-00653000 r--p 00052000 fd:01 1234                               /usr/bin/kivo-desktop\n"
      "Rss:                   4 kB\n"
      "Anonymous:             4 kB\n"
      // writable data of a file
      "00653000-00654000 rw-p 00053000 fd:01 1234                               /usr/bin/kivo-desktop\n"
      "Anonymous:             0 kB\n"
      "01a00000-01c00000 rw-p 00000000 00:00 0                                  [heap]\n"
      "Anonymous:          2048 kB\n"
      "7f0000000000-7f0000100000 r--p 00000000 fd:01 99                         /usr/share/fonts/a b/Noto CJK.ttc\n"
      "Rss:                1024 kB\n"
      "Anonymous:             0 kB\n"
      "Shared_Dirty:          0 kB\n"
      "7f0000100000-7f0000200000 r--s 00000000 fd:01 77                         /tmp/shared.db\n"
      "Anonymous:             0 kB\n"
      // a file another process writes, seen read-only here
      "7f0000200000-7f0000201000 r--s 00000000 fd:01 78                         /tmp/dirty.db\n"
      "Shared_Dirty:          4 kB\n"
      "7f0000300000-7f0000301000 r--p 00000000 00:05 12                         /dev/dri/card0\n"
      "7f0000400000-7f0000401000 r--p 00000000 fd:01 13                         /tmp/gone (deleted)\n"
      "7f0000500000-7f0000501000 r--p 00000000 00:00 0 \n"
      "7f0000600000-7f0000601000 r--p 00000000 fd:01 14                         /usr/lib/swapped.so\n"
      "Swap:                  4 kB\n"
      // a library's read-only data with no page written yet: one being
      // opened on another thread, whose relocations are still to come
      "7f0000700000-7f0000702000 r--p 00020000 fd:01 15                         /usr/lib/x86_64-linux-gnu/libnew.so.1\n"
      "Anonymous:             0 kB\n"
      "7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0                          [vdso]\n";

TEST(FilePages, OnlyFileMappingsWithoutPagesOfTheirOwnAreChosen) {
  const char* smaps = kSmaps;
  auto got = CleanFileMappings(smaps);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].start, 0x400000u) << "code whose pages are still to be written back";
  EXPECT_EQ(got[0].end, 0x452000u);
  EXPECT_EQ(got[1].start, 0x7f0000000000u) << "a path with spaces";
  EXPECT_EQ(got[2].start, 0x7f0000100000u) << "a clean shared read-only mapping";
  EXPECT_EQ(got[3].start, 0x7f0000200000u) << "a shared read-only mapping of a file written elsewhere";
  EXPECT_TRUE(CleanFileMappings("").empty());
  EXPECT_TRUE(CleanFileMappings("garbage\nRss: 4 kB\nzz-yy r--p 0 0 0 /x\n").empty());
}

// Picked files only; a picked library (loaded for good) gives its unwritten
// read-only data too, never a page it wrote or one swapped out.
TEST(FilePages, APickChoosesItsFilesAndALibrarysUnwrittenReadOnlyData) {
  struct Case {
    const char* name;
    std::vector<std::string_view> picked;
    std::vector<uintptr_t> starts;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"the fonts", {"/usr/share/fonts/a b/Noto CJK.ttc"}, {0x7f0000000000u}},
      {"a library being loaded", {"/usr/lib/x86_64-linux-gnu/libnew.so.1"}, {0x7f0000700000u}},
      {"a library with a page swapped out", {"/usr/lib/swapped.so"}, {}},
      {"the program: its code, not its relocated data", {"/usr/bin/kivo-desktop"}, {0x400000u}},
      {"a file that was deleted", {"/tmp/gone (deleted)"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CleanFileMappings(kSmaps, [&](std::string_view path) {
      return std::find(c.picked.begin(), c.picked.end(), path) != c.picked.end();
    });
    std::vector<uintptr_t> starts;
    for (const MappedRange& m : got) starts.push_back(m.start);
    EXPECT_EQ(starts, c.starts);
  }
  EXPECT_EQ(MappedLibraries(kSmaps),
            (std::vector<std::string>{"/usr/lib/swapped.so", "/usr/lib/x86_64-linux-gnu/libnew.so.1"}));
  EXPECT_TRUE(MappedLibraries("").empty());
}

// A field (as "Rss:") of the mapping that starts at `at`, in kB; -1 if none.
long SmapsKb(const void* at, std::string_view field = "Rss:") {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool mine = false;
  const uintptr_t want = reinterpret_cast<uintptr_t>(at);
  while (std::getline(in, line)) {
    if (line.find('-') != std::string::npos && line.find('-') < line.find(' ') && std::isxdigit(line[0])) {
      mine = std::strtoull(line.c_str(), nullptr, 16) == want;
    } else if (mine && line.starts_with(field)) {
      return std::atol(line.c_str() + field.size());
    }
  }
  return -1;
}
long RssOf(const void* at) { return SmapsKb(at); }

TEST(FilePages, DropsTheResidentPagesOfAReadOnlyFileAndKeepsEveryByte) {
  char path[] = "/tmp/resident-trim-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE)), size = 64 * page;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  ASSERT_EQ(::write(fd, bytes.data(), size), static_cast<ssize_t>(size));
  void* ro = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // A private writable copy of the same file with one page written, and
  // anonymous memory: neither may lose what was written.
  void* rw = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  void* anon = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ::close(fd);
  ::unlink(path);
  ASSERT_NE(ro, MAP_FAILED);
  ASSERT_NE(rw, MAP_FAILED);
  ASSERT_NE(anon, MAP_FAILED);
  // An unlinked file's mapping is "(deleted)": map others, still named,
  // one written back and one whose pages are still to be written back (a
  // program just installed is so for minutes).
  struct Named {
    const char* name;
    bool written_back;
    char path[32] = "/tmp/resident-trim-XXXXXX";
    void* at = MAP_FAILED;
  } named[] = {{"written back", true}, {"still to be written back", false}};
  for (Named& n : named) {
    const int nfd = ::mkstemp(n.path);
    ASSERT_GE(nfd, 0);
    ASSERT_EQ(::write(nfd, bytes.data(), size), static_cast<ssize_t>(size));
    if (n.written_back) {
      ASSERT_EQ(::fsync(nfd), 0);
    }
    n.at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, nfd, 0);
    ::close(nfd);
    ASSERT_NE(n.at, MAP_FAILED);
  }

  volatile char sink = 0;
  for (size_t i = 0; i < size; i += page) {
    sink = sink + static_cast<const char*>(ro)[i];
    for (const Named& n : named) sink = sink + static_cast<const char*>(n.at)[i];
  }
  static_cast<char*>(rw)[page] = '#';
  std::memset(anon, 'z', size);
  for (const Named& n : named) ASSERT_GT(RssOf(n.at), 0) << n.name;
  ASSERT_GT(SmapsKb(named[1].at, "Private_Dirty:"), 0) << "the page cache has not written the file yet";

  const DroppedPages r = DropCleanFilePages(nullptr);
  EXPECT_GE(r.ranges, 2u);
  for (const Named& n : named) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(RssOf(n.at), 0) << "its pages were given back";
    EXPECT_EQ(std::memcmp(n.at, bytes.data(), size), 0) << "and read back unchanged";
  }
  EXPECT_EQ(std::memcmp(ro, bytes.data(), size), 0);
  EXPECT_EQ(static_cast<char*>(rw)[page], '#') << "a written private page is kept";
  for (size_t i = 0; i < size; i += page) EXPECT_EQ(static_cast<char*>(anon)[i], 'z');
  ::munmap(ro, size);
  ::munmap(rw, size);
  ::munmap(anon, size);
  for (Named& n : named) {
    ::munmap(n.at, size);
    ::unlink(n.path);
  }
}

// The pages of the picked file go back, read back unchanged; another
// file's stay resident.
TEST(FilePages, TrimmingPickedFilesLeavesTheOthersResident) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE)), size = 32 * page;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 19);
  char picked_path[] = "/tmp/resident-trim-picked-XXXXXX", other_path[] = "/tmp/resident-trim-other-XXXXXX";
  auto map = [&](char* path) -> const char* {
    const int fd = ::mkstemp(path);
    if (fd < 0) return nullptr;
    const bool written = ::write(fd, bytes.data(), size) == static_cast<ssize_t>(size) && ::fsync(fd) == 0;
    void* at = written ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    ::close(fd);
    return at == MAP_FAILED ? nullptr : static_cast<const char*>(at);
  };
  const char* picked = map(picked_path);
  const char* other = map(other_path);
  ASSERT_NE(picked, nullptr);
  ASSERT_NE(other, nullptr);
  volatile char sink = 0;
  for (size_t i = 0; i < size; i += page) sink = sink + picked[i] + other[i];
  ASSERT_GT(RssOf(picked), 0);
  ASSERT_GT(RssOf(other), 0);
  const DroppedPages r = DropCleanFilePages([&](std::string_view path) { return path == picked_path; });
  EXPECT_EQ(r.ranges, 1u);
  EXPECT_EQ(RssOf(picked), 0);
  EXPECT_GT(RssOf(other), 0) << "a file not picked keeps its pages";
  EXPECT_EQ(std::memcmp(picked, bytes.data(), size), 0);
  ::munmap(const_cast<char*>(picked), size);
  ::munmap(const_cast<char*>(other), size);
  ::unlink(picked_path);
  ::unlink(other_path);
}

}  // namespace
}  // namespace kivo::procmetrics
