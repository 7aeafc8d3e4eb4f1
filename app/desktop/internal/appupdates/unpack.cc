/*
 * Reads a gzip stream as tar, one 512-byte header at a time, and writes its files and directories
 * below a new directory. Numbers and names from a header are checked before an entry touches the
 * file system. The first error ends the loop in Unpack, and UnpackRelease then removes the
 * directory with whatever was already written.
 */
#include "app/desktop/internal/appupdates/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kivo::appupdates {
namespace {

namespace fs = std::filesystem;

// Skips leading NULs and spaces and stops at the first one after a digit: "0000644" followed by a
// NUL gives 420. A field without digits gives 0, not nullopt.
std::optional<int64_t> Octal(std::string_view f) {
  int64_t v = 0;
  bool any = false;
  for (char c : f) {
    if (c == '\0' || c == ' ') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + (c - '0');
    any = true;
    // Tested after each digit, so v cannot overflow however long the field is.
    if (v > (int64_t{1} << 40)) return std::nullopt;
  }
  return v;
}

std::string CString(std::string_view f) { return std::string(f.substr(0, f.find('\0'))); }

// A relative name of clean components only.
std::optional<std::string> SafeName(std::string name) {
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name[0] == '/') return std::nullopt;
  std::string_view rest = name;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // "lib//app" fails here on an empty part, "lib/../app" on the "..".
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return name;
}

// Owns the gzFile, and is not copyable because a second destructor would close it again. ok() must
// hold before Read is called.
class Gz {
 public:
  explicit Gz(const std::string& path) : f_(gzopen(path.c_str(), "rb")) {}
  ~Gz() {
    if (f_ != nullptr) gzclose(f_);
  }
  Gz(const Gz&) = delete;
  Gz& operator=(const Gz&) = delete;
  bool ok() const { return f_ != nullptr; }
  // Exactly n bytes, or false.
  bool Read(char* out, size_t n) {
    while (n > 0) {
      // gzread may give fewer bytes than asked, hence the loop; 0 means the data ended while bytes
      // were still owed, which is a failure here.
      int got = gzread(f_, out, static_cast<unsigned>(std::min<size_t>(n, 1 << 20)));
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  gzFile f_;
};

Status Unpack(Gz& gz, const std::string& dest) {
  char block[512];
  int entries = 0;
  int64_t total = 0;
  // Set by an 'L' or 'x' entry and used up by the next file or directory entry, so it has to
  // outlive one pass of the loop.
  std::optional<std::string> long_name;
  auto bad = [](const std::string& why) { return Fail(Error::New("update archive: " + why)); };
  for (;;) {
    if (!gz.Read(block, 512)) return bad("unexpected end");
    std::string_view h(block, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) return Ok();  // the end marker
    unsigned sum = 0;
    // The checksum field, bytes 148 to 155, counts as spaces, since it cannot include its own
    // value.
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    auto want = Octal(h.substr(148, 8));
    auto size = Octal(h.substr(124, 12));
    auto mode = Octal(h.substr(100, 8));
    if (!want || static_cast<unsigned>(*want) != sum || !size || !mode) return bad("invalid header");
    const char type = block[156];
    if (++entries > kMaxEntries) return bad("too many entries");
    total += *size;
    if (total > kMaxUnpacked) return bad("too large");
    // Data fills whole blocks: 513 bytes take 1024, 512 take 512 and 0 take none.
    const int64_t padded = (*size + 511) / 512 * 512;
    if (type == 'x' || type == 'L' || type == 'g') {
      if (*size > 65536) return bad("extended header too large");
      std::string data(static_cast<size_t>(padded), '\0');
      if (!gz.Read(data.data(), data.size())) return bad("unexpected end");
      data.resize(static_cast<size_t>(*size));
      if (type == 'L') long_name = CString(data);
      if (type == 'x') {
        // Records "<len> key=value\n"; only the path matters here.
        size_t at = 0;
        while (at < data.size()) {
          size_t space = data.find(' ', at);
          if (space == std::string::npos) return bad("invalid extended header");
          size_t len = std::strtoul(data.c_str() + at, nullptr, 10);
          if (len == 0 || at + len > data.size()) return bad("invalid extended header");
          // The length covers the whole record: in "16 path=lib/app\n" the space is at 2, so 16 -
          // 2 - 2 = 12 characters from index 3 give "path=lib/app" without the newline.
          std::string rec = data.substr(space + 1, at + len - space - 2);
          if (rec.rfind("path=", 0) == 0) long_name = rec.substr(5);
          at += len;
        }
      }
      // The data of a 'g' entry is not used, but it had to be read for the stream to stand at the
      // next header.
      continue;
    }
    std::string name = long_name ? *long_name : CString(h.substr(0, 100));
    if (!long_name && h.substr(257, 6) == std::string_view("ustar\0", 6)) {
      std::string prefix = CString(h.substr(345, 155));
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    long_name.reset();
    auto safe = SafeName(name);
    if (!safe) return bad("unsafe name " + name);
    // Joining an absolute name would discard `dest`, so the name must have passed SafeName first.
    const fs::path path = fs::path(dest) / *safe;
    std::error_code ec;
    if (type == '5') {
      fs::create_directories(path, ec);
      if (ec) return bad("cannot create " + path.string());
      if (padded != 0) return bad("directory with data");
      continue;
    }
    if (type != '0' && type != '\0') return bad("unsupported entry " + *safe);
    fs::create_directories(path.parent_path(), ec);
    if (ec) return bad("cannot create " + path.parent_path().string());
    // Only the execute bits of the archive's mode count: 0750 becomes 0755 and 0600 becomes 0644,
    // both still subject to the umask.
    const mode_t m = (*mode & 0111) != 0 ? 0755 : 0644;
    // With O_EXCL a second entry of the same name fails instead of overwriting the first.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m);
    if (fd < 0) return bad("cannot create " + path.string() + ": " + std::strerror(errno));
    std::vector<char> buf(1 << 16);
    // `left` counts stored bytes and `data_left` the file's own: for 700 bytes, 1024 are read, 700
    // written and 324 of padding dropped.
    int64_t left = padded, data_left = *size;
    bool ok = true, cut = false;
    while (left > 0 && ok) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      if (!gz.Read(buf.data(), n)) {
        ok = false;
        // Keeps a short archive apart from a failed write in the message; both paths still reach
        // the close below.
        cut = true;
        break;
      }
      const size_t keep = static_cast<size_t>(std::min<int64_t>(data_left, static_cast<int64_t>(n)));
      for (size_t off = 0; off < keep && ok;) {
        ssize_t w = ::write(fd, buf.data() + off, keep - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else off += static_cast<size_t>(w);
      }
      left -= static_cast<int64_t>(n);
      data_left -= static_cast<int64_t>(keep);
    }
    // The new files must be on disk before they replace the old ones.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (cut) return bad("unexpected end");
    if (!ok) return bad("cannot write " + path.string());
  }
}

}  // namespace

Status UnpackRelease(const std::string& archive, const std::string& dest) {
  // mkdir fails when `dest` exists, and returning here keeps the cleanup below from removing a
  // directory that this call did not make.
  if (::mkdir(dest.c_str(), 0700) != 0) {
    return Fail(Error::New("update archive: cannot create " + dest + ": " + std::strerror(errno)));
  }
  Gz gz(archive);
  Status st = gz.ok() ? Unpack(gz, dest) : Fail(Error::New("update archive: cannot open " + archive));
  if (!st) {
    std::error_code ec;
    fs::remove_all(dest, ec);
  }
  return st;
}

}  // namespace kivo::appupdates
