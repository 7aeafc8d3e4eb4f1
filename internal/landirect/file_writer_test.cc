#include "internal/landirect/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/test_dir.h"
#include "internal/landirect/errors.h"

namespace kivo::landirect {
namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Several fetches hand their pieces over at once, out of order, one of
// them starting write-backs as it goes: each piece lands at its offset,
// Wait returns only once a fetch's pieces are on the file, and the buffers
// handed back are empty.
TEST(FileWriter, PiecesFromManyFetchesLandAtTheirOffsets) {
  fsutil::testing::TestDir dir;
  const std::string path = dir.path() + "/stage";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  constexpr int kFetches = 4, kPieces = 37;
  constexpr size_t kPiece = 3001;
  std::string want(kFetches * kPieces * kPiece, '\0');
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i * 7 + i / 4099);
  {
    FileWriter w(fd);
    std::vector<std::thread> fetches;
    for (int f = 0; f < kFetches; ++f) {
      fetches.emplace_back([&, f] {
        FileWriter::Ticket t;
        std::string buf;
        // Fetch f writes its own stretch, from its end backwards.
        for (int p = kPieces - 1; p >= 0; --p) {
          const size_t off = (static_cast<size_t>(f) * kPieces + static_cast<size_t>(p)) * kPiece;
          buf.assign(want, off, kPiece);
          EXPECT_TRUE(w.Put(static_cast<int64_t>(off), buf, t));
          EXPECT_TRUE(buf.empty());
          // Write-backs queued among the pieces are no pieces of anyone's.
          if (f == 0) w.StartWriteBack(static_cast<int64_t>(off), kPiece);
        }
        EXPECT_FALSE(w.Wait(t).has_value());
        EXPECT_EQ(t.pending, 0);
        const size_t from = static_cast<size_t>(f) * kPieces * kPiece;
        std::string mine(kPieces * kPiece, '\0');
        EXPECT_EQ(::pread(fd, mine.data(), mine.size(), static_cast<off_t>(from)),
                  static_cast<ssize_t>(mine.size()));
        EXPECT_TRUE(mine == want.substr(from, mine.size())) << "fetch " << f << " saw its pieces written";
      });
    }
    for (auto& t : fetches) t.join();
  }
  ::close(fd);
  EXPECT_TRUE(ReadFile(path) == want);
}

// A failing write is the failure of the fetch that handed the piece over,
// as a disk write error, and only of that one; that fetch's next Put says
// to stop reading.
TEST(FileWriter, AFailedWriteFailsItsOwnFetchOnly) {
  fsutil::testing::TestDir dir;
  const std::string path = dir.path() + "/stage";
  { std::ofstream(path) << "x"; }
  const int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  FileWriter w(ro);
  FileWriter::Ticket failing, other;
  std::string buf = "abc";
  w.Put(0, buf, failing);
  auto err = w.Wait(failing);
  ASSERT_TRUE(err.has_value());
  // A disk failure, not a broken body: it carries the write's own error.
  EXPECT_TRUE(err->Is(kErrPayloadUnavailable));
  ASSERT_NE(err->Cause(), nullptr);
  EXPECT_EQ(fsutil::ErrnoOf(*err->Cause()), EBADF) << err->Cause()->Text();
  buf = "def";
  EXPECT_FALSE(w.Put(3, buf, failing));
  EXPECT_TRUE(w.Wait(failing).has_value());
  EXPECT_FALSE(w.Wait(other).has_value()) << "a ticket with nothing handed over";
  ::close(ro);
}

}  // namespace
}  // namespace kivo::landirect
