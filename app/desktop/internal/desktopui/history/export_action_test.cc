/*
 * Runs the export writer, the mode helper and the dialog helpers on scratch directories, and
 * checks both the returned status and what is left on disk. A source hands the writer a reader
 * whose stream makes a computable byte pattern, records what was asked for and notes whether the
 * stream was closed. Subclasses of fsutil::Fs sit under the writer to fail a chosen step or to log
 * the order of flushes and the rename. One test replaces the fake stream with a real client
 * talking to a test server. The last tests are tables for file-type filters, the choice of dialog
 * and the cleaning of suggested names.
 */
#include "app/desktop/internal/desktopui/history/export_action.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/mirror/live_actions.h"
#include "internal/fsutil/test_dir.h"
#include "internal/localapi/testserver/test_server.h"

namespace kivo::desktopui {
namespace {

using fsutil::testing::ReadFile;
using fsutil::testing::TestDir;
using fsutil::testing::WriteFile;

// The second term moves the pattern by one every 4096 bytes. Without it the bytes would repeat
// every 256, and blocks written in the wrong order would compare equal: byte 0 is 0, but byte 4096
// is 1.
char patternByte(int64_t i) { return static_cast<char>((i * 131 + (i >> 12)) & 0xff); }

std::string pattern(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = patternByte(i);
  return s;
}

// A content stream that makes `total` bytes of a fixed pattern, failing
// after `failAt` bytes when that is set, in reads of odd sizes.
class fakeBody : public api::Response {
 public:
  // total is what the stream really delivers and declared is what it announces, with -1 for
  // unknown. Keeping them apart lets a test build a stream that ends before its announced size.
  fakeBody(int64_t total, int64_t declared, int64_t failAt, bool* closed)
      : total_(total), failAt_(failAt), closed_(closed) {
    status_ = 200;
    content_length_ = declared;
  }
  Result<size_t> Read(char* dst, size_t n) override {
    // Checked before anything is produced, so the bytes up to failAt_ are delivered first and the
    // following read fails. The writer therefore already has data in its temporary file when the
    // error arrives.
    if (failAt_ >= 0 && pos_ >= failAt_) return Fail(Error::New("connection reset"));
    // At most 70001 bytes a read, so reads do not line up with power-of-two buffers. With failAt
    // at 2097152 and large enough buffers, 29 full reads reach 2030029, the next is cut to 67123
    // bytes, and the one after it fails.
    int64_t end = std::min<int64_t>(total_, pos_ + static_cast<int64_t>(std::min<size_t>(n, 70001)));
    if (failAt_ >= 0) end = std::min(end, failAt_);
    size_t got = static_cast<size_t>(end - pos_);
    for (size_t i = 0; i < got; ++i) dst[i] = patternByte(pos_ + static_cast<int64_t>(i));
    pos_ = end;
    // Once pos_ has reached total_ this is 0, which tells the reader that the stream has ended.
    return got;
  }
  std::optional<std::string> Trailer(std::string_view) const override { return std::nullopt; }
  // The flag lives in the source, because the body is destroyed before the test gets to look.
  void Close() override { *closed_ = true; }

 private:
  int64_t total_, failAt_, pos_ = 0;
  bool* closed_;
};

// Settings for one fake stream, and a record of how the writer used it. The reader keeps a pointer
// to this object and the bodies keep a pointer to closed, so a source must stay in place until the
// export has returned.
struct source {
  int64_t total = 0, declared = -1, failAt = -1;
  bool closed = false;
  int opened = 0;
  std::string gotID;
  int gotPart = -1;
  historyContentReader reader() {
    return [this](const runtime::Context&, const std::string& id, int part) -> Result<api::ContentStream> {
      ++opened;
      gotID = id;
      gotPart = part;
      api::ContentStream c;
      c.mime = "application/octet-stream";
      // The writer compares this size with the bytes it wrote; -1 turns that comparison off.
      c.size = declared;
      c.body = std::make_unique<fakeBody>(total, declared, failAt, &closed);
      return c;
    };
  }
};

// The prefix must match the one writeExportedHistoryPart gives its temporary files. If it changes
// there and not here, this list is always empty and the checks on it prove nothing.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".kivo-export-")) out.push_back(n);
  }
  return out;
}

// Drops the file-type bits and keeps the permissions together with setuid, setgid and sticky, so
// an unexpected special bit also fails the comparison.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
struct scopedUmask {
  mode_t old;
  // umask can only be read by setting it, and the call returns the previous value. It belongs to
  // the whole process, so the destructor has to restore it even when an ASSERT leaves the test
  // early.
  explicit scopedUmask(mode_t m) : old(::umask(m)) {}
  ~scopedUmask() { ::umask(old); }
};

TEST(ExportWrite, StreamsWholePartsOfAnySizeIntoPlace) {
  TestDir dir;
  // Without a declared size, and with one large enough for the stream's
  // overlapped copy.
  for (auto [total, declared] : {std::pair<int64_t, int64_t>{3 << 20, -1}, {(9 << 20) + 17, (9 << 20) + 17}, {0, 0}}) {
    source src{.total = total, .declared = declared};
    // Each round writes the same name, so the second and third also replace an existing file. The
    // last one must leave it empty, not with the 9 MiB of the round before.
    std::string dest = dir / "part.bin";
    ASSERT_TRUE(writeExportedHistoryPart(runtime::Context::Background(), src.reader(), "h1", 2, dest)) << total;
    EXPECT_EQ(src.gotID, "h1");
    EXPECT_EQ(src.gotPart, 2);
    EXPECT_TRUE(src.closed);
    EXPECT_EQ(ReadFile(dest), pattern(total)) << total;
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

TEST(ExportWrite, ModeFollowsTheUmaskLikeAnySavedFile) {
  TestDir dir;
  // Each wanted mode is 0666 without the mask's bits: 027 clears group write and all bits for
  // others, giving 0640. The temporary file is created 0600, so the wider results show that the
  // mode is set before the rename.
  for (auto [mask, want] : {std::pair<mode_t, unsigned>{022, 0644}, {077, 0600}, {002, 0664}, {027, 0640}}) {
    scopedUmask um(mask);
    EXPECT_EQ(savedFileMode(), want);
    source src{.total = 1000};
    // The mask is printed in decimal, so 022 gives "m18"; the names only need to differ.
    std::string dest = dir / ("m" + std::to_string(mask));
    ASSERT_TRUE(writeExportedHistoryPart(runtime::Context::Background(), src.reader(), "h", 0, dest));
    EXPECT_EQ(modeOf(dest), want) << std::oct << mask;
  }
}

// Fails one step of the file system on purpose.
struct faults {
  // failWriteAfter is the number of writes that succeed before the disk is full, and -1 never
  // fails. The other two are errno values, with 0 for no fault.
  int failWriteAfter = -1, fsyncErr = 0, renameErr = 0;
};
struct faultyFs : fsutil::Fs {
  explicit faultyFs(faults f) : f(f) {}
  faults f;
  int writes = 0;
  int Write(int fd, const void* data, size_t n) override {
    // With failWriteAfter at 1 the first call compares 0 with 1 and goes through, and the second
    // compares 1 with 1 and fails. Steps without a fault do the real work, so there is a real
    // partial file to clean up.
    if (f.failWriteAfter >= 0 && writes++ >= f.failWriteAfter) return ENOSPC;
    return Fs::Write(fd, data, n);
  }
  int Fsync(int fd) override { return f.fsyncErr ? f.fsyncErr : Fs::Fsync(fd); }
  int Rename(const std::string& from, const std::string& to) override {
    return f.renameErr ? f.renameErr : Fs::Rename(from, to);
  }
};

TEST(ExportWrite, AFailureLeavesTheOldFileAndNoTemporaryFile) {
  struct failCase {
    const char* name;
    source src;
    faults fs;
    bool cancel = false;
    std::string_view want;
  };
  // Together the cases stop the writer while reading, writing, checking the length, flushing and
  // renaming. Each wanted text is a fragment particular to its step, so a failure for some other
  // reason does not pass.
  failCase cases[] = {
      {.name = "read error mid-stream", .src = {.total = 4 << 20, .failAt = 2 << 20}, .want = "connection reset"},
      {.name = "read error in overlapped copy",
       .src = {.total = 12 << 20, .declared = 12 << 20, .failAt = 10 << 20},
       .want = "connection reset"},
      {.name = "disk full", .src = {.total = 4 << 20}, .fs = {.failWriteAfter = 1}, .want = "no space left"},
      {.name = "sync", .src = {.total = 1 << 20}, .fs = {.fsyncErr = EIO}, .want = "sync"},
      {.name = "rename", .src = {.total = 1 << 20}, .fs = {.renameErr = EXDEV}, .want = "rename"},
      {.name = "stream shorter than declared", .src = {.total = 1000, .declared = 5000}, .want = "1000 of 5000"},
      {.name = "job cancelled", .src = {.total = 1 << 20}, .cancel = true, .want = "cancel"},
  };
  for (failCase& c : cases) {
    TestDir dir;
    std::string dest = dir / "photo.png";
    WriteFile(dest, "old picture");
    auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
    // Cancelled before the export starts. The fake reader ignores the context, so the stream and
    // the temporary file are still opened and the sink refuses the first write; both then have to
    // be cleaned up.
    if (c.cancel) cancel();
    faultyFs fs(c.fs);
    Status st = writeExportedHistoryPart(ctx, c.src.reader(), "h", 0, dest, fs);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << c.name << ": " << st.error().Text();
    EXPECT_TRUE(c.src.closed) << c.name;
    EXPECT_EQ(ReadFile(dest), "old picture") << c.name;
    EXPECT_TRUE(leftovers(dir.path()).empty()) << c.name;
  }
}

// Logs the steps that make an export durable, in order: which file each
// flush reached (the temporary file or a directory) and the rename.
struct stepLog : fsutil::Fs {
  std::vector<std::string> steps;
  struct stat syncedDir {};
  int dirErr = 0;
  // The writer flushes through the same call twice, so the descriptor's type is what tells the
  // file from the directory. The step is logged before dirErr is returned, so a failed directory
  // flush shows up in the log too.
  int Fsync(int fd) override {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    if (!S_ISDIR(st.st_mode)) {
      steps.push_back("sync file");
      return Fs::Fsync(fd);
    }
    steps.push_back("sync directory");
    syncedDir = st;
    return dirErr ? dirErr : Fs::Fsync(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    steps.push_back("rename");
    return Fs::Rename(from, to);
  }
};

TEST(ExportWrite, TheRenameIsFlushedInTheDestinationsDirectoryAndItsFailureReported) {
  TestDir dir;
  std::filesystem::create_directory(dir / "out");
  // The destination is one level below the scratch directory, so flushing the wrong directory
  // would give a different inode. The device is compared as well, since inode numbers are unique
  // only within one file system.
  const std::string dest = dir / "out/part.bin";
  struct stat want {};
  ASSERT_EQ(::stat((dir / "out").c_str(), &want), 0);

  source src{.total = 1 << 20};
  stepLog ok;
  ASSERT_TRUE(writeExportedHistoryPart(runtime::Context::Background(), src.reader(), "h", 0, dest, ok));
  EXPECT_EQ(ok.steps, (std::vector<std::string>{"sync file", "rename", "sync directory"}));
  EXPECT_EQ(ok.syncedDir.st_ino, want.st_ino);
  EXPECT_EQ(ok.syncedDir.st_dev, want.st_dev);

  // The file is in place, but whether it survives a crash is not known:
  // the export is not reported as done.
  source again{.total = 4096};
  stepLog failing;
  failing.dirErr = EIO;
  Status st = writeExportedHistoryPart(runtime::Context::Background(), again.reader(), "h", 0, dest, failing);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("sync directory"), std::string::npos) << st.error().Text();
  // 4096 bytes instead of the first export's 1 MiB show that the second rename took effect. An
  // error from the directory flush therefore does not mean that the old file is still there.
  EXPECT_EQ(ReadFile(dest), pattern(4096));
  EXPECT_TRUE(leftovers(dir / "out").empty());
}

TEST(ExportWrite, RefusesBeforeOpeningWhatCannotBeWritten) {
  TestDir dir;
  source src{.total = 10};
  Status st = writeExportedHistoryPart(runtime::Context::Background(), src.reader(), "h", 0, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "empty destination path");
  // The path is checked before the reader is called, so a bad destination costs no request.
  EXPECT_EQ(src.opened, 0);

  historyContentReader refusing = [](const runtime::Context&, const std::string&, int) -> Result<api::ContentStream> {
    return Fail(Error::Coded("not_found", "no such part"));
  };
  // The reader runs before the temporary file is created, and its error comes back unchanged,
  // without the "export:" prefix.
  st = writeExportedHistoryPart(runtime::Context::Background(), refusing, "h", 9, dir / "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "not_found: no such part");
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));

  // A missing directory fails at the temporary file and opens nothing else.
  source src2{.total = 10};
  // The stream is already open when creating the temporary file fails, so it must be closed on
  // this path too. A missing directory is not a name collision, so the writer gives up at once
  // instead of trying another random name.
  EXPECT_FALSE(writeExportedHistoryPart(runtime::Context::Background(), src2.reader(), "h", 0, dir / "no/such/x"));
  EXPECT_TRUE(src2.closed);
}

TEST(ExportWrite, RelativeDestinationsAreUnderTheCurrentDirectory) {
  TestDir dir;
  std::filesystem::create_directory(dir / "sub");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  source src{.total = 5000};
  Status st = writeExportedHistoryPart(runtime::Context::Background(), src.reader(), "h", 0, "sub/../sub/out.txt");
  // The current directory is shared by the whole process, so it is restored before the ASSERT,
  // which could return from the test.
  std::filesystem::current_path(old);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ReadFile(dir / "sub/out.txt"), pattern(5000));
  EXPECT_TRUE(leftovers(dir / "sub").empty());
}

// The bound services over a real client: the part is asked for by id and
// index, streamed whole, and a connection cut short leaves the old file.
TEST(ExportWrite, BoundServicesStreamThePartFromTheService) {
  auto body = std::make_shared<const std::string>(pattern((10 << 20) + 5));
  // The server's handler captures this by reference, so setting it later changes the next reply.
  // When set, the header promises 1000 bytes more than the body holds and the connection then
  // closes.
  bool cut = false;
  api::testing::TestServer server([&](const api::testing::RecordedRequest&) {
    api::testing::Reply r{"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                          std::to_string(body->size() + (cut ? 1000 : 0)) + "\r\n\r\n"};
    r.tail = body;
    r.after = cut ? api::testing::Reply::After::kClose : api::testing::Reply::After::kKeep;
    return r;
  });
  api::Client client(server.path());
  actionServices host;
  std::vector<std::string> asked;
  bindExportServices(host, &client, [&](const std::string& title, const std::string& name, const std::string&) {
    asked.push_back(title + "|" + name);
    return Result<std::string>("");
  });
  auto dest = host.pickExportDestination("导出图片", "a.png", "image/png");
  ASSERT_TRUE(dest);
  // An empty path is the dialog's answer for a cancelled choice. It passes through as a success,
  // so callers have to test for it before writing.
  EXPECT_EQ(*dest, "");
  EXPECT_EQ(asked, std::vector<std::string>{"导出图片|a.png"});

  TestDir dir;
  std::string path = dir / "a.png";
  Status st = host.writeExportedHistoryPart(runtime::Context::Background(), "h 1", 3, path);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(server.Last().target.find("3"), std::string::npos) << server.Last().target;
  EXPECT_TRUE(ReadFile(path) == *body);

  cut = true;
  WriteFile(path, "old");
  EXPECT_FALSE(host.writeExportedHistoryPart(runtime::Context::Background(), "h", 0, path));
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_TRUE(leftovers(dir.path()).empty());

  actionServices none;
  bindExportServices(none, &client, nullptr);
  auto refused = none.pickExportDestination("t", "a", "m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unavailable: no save dialog");
}

TEST(ExportDialog, FiltersFollowTheTypeThenTheName) {
  struct filterCase {
    std::string_view mime, name;
    std::vector<exportFilter> want;
  };
  // The type is trimmed and lowercased first, and a known one wins over the name: "  IMAGE/JPG "
  // gives JPEG even for shot.png. Otherwise the text after the last dot counts, but only after the
  // last slash: "v1.2/report" has no filter, where a search of the whole string would have found
  // "2/report".
  const filterCase cases[] = {
      {"  IMAGE/JPG ", "shot.png", {{"JPEG", {"jpg", "jpeg"}}}},
      {"image/jpeg", "", {{"JPEG", {"jpg", "jpeg"}}}},
      {"image/tiff", "a", {{"TIFF", {"tiff", "tif"}}}},
      {"image/x-ms-bmp", "a", {{"BMP", {"bmp"}}}},
      {"image/webp", "a", {{"WebP", {"webp"}}}},
      {"image/svg+xml", "a.png", {{"SVG", {"svg"}}}},
      {"application/pdf", "report.final.PDF", {{"PDF", {"pdf"}}}},
      {"application/pdf", "report.", {}},
      {"application/pdf", "report", {}},
      {"application/octet-stream", "v1.2/report", {}},
      {"", "dir.d/notes.Md", {{"MD", {"md"}}}},
  };
  for (const filterCase& c : cases) EXPECT_EQ(exportDialogFilters(c.mime, c.name), c.want) << c.mime << " " << c.name;
}

TEST(ExportDialog, TheReplacementWinsAndNoDialogIsUnavailable) {
  saveFileDialog chosen = [](const std::string& title, const std::string& name, const std::string& mime) {
    return Result<std::string>(title + "|" + name + "|" + mime);
  };
  saveFileDialog cancelled = [](const std::string&, const std::string&, const std::string&) {
    return Result<std::string>("");
  };
  // The replacement joins its arguments, so this also catches a title, name and type passed on in
  // the wrong order.
  EXPECT_EQ(pickExportDestination(chosen, cancelled, "保存", "a.png", "image/png").value(), "保存|a.png|image/png");
  EXPECT_EQ(pickExportDestination(nullptr, cancelled, "t", "a", "m").value(), "");
  auto none = pickExportDestination(nullptr, nullptr, "t", "a", "m");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "unavailable: no save dialog");
}

TEST(ExportDialog, SuggestedNamesReachTheDialogAsBareNames) {
  // One literal is split after \xa6 because a hex escape takes every hex digit that follows, and
  // the b would become part of it. U+0085 and U+00A0 both start with the byte C2, so the second
  // byte decides that one is removed and the other kept. After a right-to-left override "gnp.exe"
  // would be displayed as "exe.png", hiding the real extension.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"../../photo.png", "photo.png"},
      {"a/b\\c\td.txt", "cd.txt"},
      {"x\xc2\x85y\xc2\x9f.txt", "xy.txt"},                 // C1 controls
      {"\xe2\x80\xaegnp.exe", "gnp.exe"},                   // right-to-left override
      {"a\xe2\x81\xa6" "b\xe2\x81\xa9.txt", "ab.txt"},       // isolates
      {"caf\xc3\xa9 \xe4\xbd\xa0.png", "caf\xc3\xa9 \xe4\xbd\xa0.png"},  // é and 你 stay
      {"\xc2\xa0.png", "\xc2\xa0.png"},                     // no-break space is no control
      {"\x01\x02\x7f", "export"},
      {"name. . .", "name"},
  };
  for (auto [in, want] : names) EXPECT_EQ(bareFileName(in), want) << in;
}

}  // namespace
}  // namespace kivo::desktopui
