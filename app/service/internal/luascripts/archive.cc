// tar.gz unpacking for plug-in sources and release assets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "app/service/internal/luascripts/manifest.h"
#include "app/service/internal/luascripts/sources.h"
#include "internal/base/gcc_warnings.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"

namespace kivo::luascripts {
namespace {

// Counts every header, including the extended ones that only describe the next entry.
constexpr size_t kMaxEntries = 10000;
constexpr size_t kMaxName = 1024;
constexpr int64_t kMaxEntrySize = 134217728;

Error Bad() { return Error::New("invalid or oversized plugin archive"); }

// The decompressed stream, read on demand and cut at kArchiveLimit + 1
// bytes. Concatenated gzip members read as one stream. The compressed bytes
// come from memory, or from a file a piece at a time.
class Inflater {
 public:
  // The view is not copied, so the bytes must outlive the Inflater. In the other constructor the
  // descriptor is borrowed as well: the caller closes it.
  explicit Inflater(std::string_view in) : mem_(in) {}
  explicit Inflater(int fd) : fd_(fd), buf_(65536) {}
  ~Inflater() {
    if (open_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  Status Open() {
    // Adding 16 to the window bits makes zlib accept the gzip wrapper only, not a bare zlib
    // stream.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Fail(Error::New("invalid plugin gzip archive"));
    open_ = true;
    // The header must decode before anything else is believed.
    inflateGetHeader(&z_, &header_);
    // zlib sets `done` once the whole header is parsed. A header split over two pieces of input
    // uses up the first, leaves `done` at 0 and goes round for the next; an input that ends before
    // that is refused.
    while (header_.done == 0) {
      if (z_.avail_in == 0) {
        auto more = Refill();
        if (!more) return Fail(more.error());
        if (!*more) return Fail(Error::New("invalid plugin gzip archive"));
      }
      char tmp[1];
      // The output has no room, but zlib rejects a null pointer, so it gets a real one. Z_BLOCK
      // makes inflate stop right after the header, and Z_BUF_ERROR here means merely that no
      // output could be made.
      z_.next_out = reinterpret_cast<Bytef*>(tmp);
      z_.avail_out = 0;
      // A zero-size output still parses the header as far as input goes.
      const int rc = inflate(&z_, Z_BLOCK);
      if ((rc != Z_OK && rc != Z_BUF_ERROR) || (header_.done == 0 && z_.avail_in != 0))
        return Fail(Error::New("invalid plugin gzip archive"));
    }
    return Ok();
  }

  // Exactly `n` bytes, or an error.
  Status ReadFull(char* out, size_t n) {
    size_t got = 0;
    // With n = 0 the loop is skipped, which the callers use for entries that need no padding. That
    // also keeps a zero size away from Fill, whose loop relies on n being above zero.
    while (got < n) {
      auto r = Fill(out + got, n - got);
      if (!r) return Fail(r.error());
      if (*r == 0) return Fail(Bad());
      got += *r;
    }
    return Ok();
  }
  // Reads to the end; fails on damage or once over the limit.
  Status Drain() {
    char buf[16384];
    while (true) {
      auto r = Fill(buf, sizeof buf);
      if (!r) return Fail(r.error());
      if (*r == 0) return Ok();
    }
  }
  bool OverLimit() const { return total_ > kArchiveLimit; }

 private:
  // Gives zlib the next compressed bytes once it has used the last; false
  // at the end of the input.
  Result<bool> Refill() {
    if (fd_ < 0) {
      if (mem_.empty()) return false;
      // zlib's counter is 32 bits wide, so a larger input is handed over in pieces, with the view
      // moved past each.
      const size_t n = std::min<size_t>(mem_.size(), UINT32_MAX);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mem_.data()));
      z_.avail_in = static_cast<uInt>(n);
      mem_.remove_prefix(n);
      return true;
    }
    while (true) {
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(fsutil::ErrnoError("read plugin archive", errno));
      if (n == 0) return false;
      z_.next_in = reinterpret_cast<Bytef*>(buf_.data());
      z_.avail_in = static_cast<uInt>(n);
      return true;
    }
  }

  // Up to `n` bytes; 0 at the end of the stream.
  Result<size_t> Fill(char* out, size_t n) {
    if (done_) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(n);
    // Goes round until at least one byte came out, as inflate may consume input without producing
    // any. A result of 0 therefore means the end of the stream and nothing else.
    while (z_.avail_out == n) {
      if (z_.avail_in == 0) {
        auto more = Refill();
        if (!more) return Fail(more.error());
        if (!*more) return Fail(Bad());  // cut short
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Another member may follow; anything else after it is damage.
        if (z_.avail_in == 0) {
          auto more = Refill();
          if (!more) return Fail(more.error());
          if (!*more) {
            // A last piece may come together with the end: its bytes are returned now, and the
            // next call gives 0 through done_.
            done_ = true;
            break;
          }
        }
        // The reset keeps the unread input, so the next inflate must find another gzip header
        // there; other trailing bytes fail as a bad archive.
        if (inflateReset(&z_) != Z_OK) return Fail(Bad());
        continue;
      }
      if (rc != Z_OK) return Fail(Bad());
    }
    const size_t got = n - z_.avail_out;
    total_ += got;
    // The limit counts all decompressed bytes, tar headers and padding included, so a small
    // download that expands enormously is stopped here however its entries are declared.
    if (total_ > kArchiveLimit) return Fail(Bad());
    return got;
  }

  std::string_view mem_;
  int fd_ = -1;
  std::vector<char> buf_;  // a file's next compressed bytes
  z_stream z_{};
  gz_header header_{};  // zlib fills it while it reads the first header
  bool open_ = false;
  bool done_ = false;
  size_t total_ = 0;
};

// A tar field that is filled completely has no closing NUL, so the length is bounded by n as well.
std::string Field(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

// Octal, or GNU base-256 for large values; -1 for a malformed field.
int64_t Number(const unsigned char* p, size_t n) {
  // The top bit of the first byte marks the binary form, with the value in big-endian bytes after
  // it: 0x80, zeros, then 0x02 0x00 is 512. Overflow is checked before each shift.
  if (p[0] & 0x80) {
    if (p[0] & 0x40) return -1;  // negative
    int64_t v = p[0] & 0x3f;
    for (size_t i = 1; i < n; ++i) {
      if (v > (INT64_MAX >> 8)) return -1;
      v = (v << 8) | p[i];
    }
    return v;
  }
  int64_t v = 0;
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  bool any = false;
  // "00000001750" reads as 1000. The check leaves room for one more digit, so v * 8 + 7 can't
  // overflow. A digit such as '8' ends this loop and then fails the trailing check below.
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v > (INT64_MAX >> 3)) return -1;
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return -1;
  }
  // A blank field counts as 0, not as malformed.
  return any ? v : 0;
}

bool ChecksumOK(const unsigned char* h) {
  const int64_t want = Number(h + 148, 8);
  int64_t sum = 0;
  // The checksum was computed with its own eight bytes taken as spaces. An all-zero block would
  // thus sum to 8 * 32 = 256 against a stored 0 and fail, which is why Extract tests for Zero
  // first.
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return want == sum;
}

bool Zero(const unsigned char* h) {
  for (int i = 0; i < 512; ++i) {
    if (h[i] != 0) return false;
  }
  return true;
}

// pax records "<len> key=value\n".
bool ParsePax(std::string_view data, std::map<std::string, std::string>& out) {
  while (!data.empty()) {
    const auto sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return false;
    size_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      // Stopping as soon as len passes the data size also keeps the multiplication from
      // overflowing on a long run of digits.
      if (data[i] < '0' || data[i] > '9' || len > data.size()) return false;
      len = len * 10 + static_cast<size_t>(data[i] - '0');
    }
    // The length counts the whole record, its own digits included: "18 path=some/file\n" has 2
    // digits, a space, 14 characters and the newline. The lower bound keeps len - sp - 2 from
    // wrapping below zero.
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') return false;
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    const auto eq = rec.find('=');
    if (eq == std::string_view::npos) return false;
    // A key that comes again replaces the earlier value.
    out[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
    data.remove_prefix(len);
  }
  return true;
}

// The lexical cleaning of a slash path; empty when it climbs out.
std::string Clean(std::string_view path) {
  // "a/b/../c" gives "a/c", while "a/../../b" runs out of parts and gives the empty string. So
  // does "a/..", which ends at the top without climbing out.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view e = path.substr(start, end - start);
    if (e == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    start = end + 1;
  }
  std::string out;
  // GCC 12 takes the inlined copy of a literal + std::string for an overlapping one.
  KIVO_GCC_IGNORE("-Wrestrict")
  for (auto p : parts) out += (out.empty() ? "" : "/") + std::string(p);
  KIVO_GCC_RESTORE
  return out;
}

bool LinkStaysInside(const std::string& name, const std::string& target) {
  // The view is given its length of 3 because the set contains a NUL, which would otherwise end it
  // early.
  if (target.empty() || target.front() == '/' || target.find_first_of(std::string_view("\\\0:", 3)) != std::string::npos) {
    return false;
  }
  const auto slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash);
  // A target is relative to the directory of the link: for "docs/x", "../README" becomes "README"
  // and stays inside, while "../../etc" climbs out.
  const std::string joined = dir.empty() ? target : dir + "/" + target;
  return LocalPath(Clean(joined));
}

Error ArchiveError(const runtime::Context& ctx, Error e) {
  // A cancelled context wins over the read error, so the caller sees the cancellation and not a
  // complaint about the archive.
  if (auto err = ctx.Err()) return *err;
  return e;
}

// Walks the archive one 512-byte header at a time and writes entries beneath dest as they are
// read, so nothing is checked in advance as a whole. On an error, what was unpacked so far stays
// in dest, and the caller has to discard it.
Status Extract(const runtime::Context& ctx, Inflater& in, const std::string& dest, bool single_root) {
  if (auto st = in.Open(); !st) return Fail(ArchiveError(ctx, st.error()));
  if (auto st = fsutil::EnsurePrivateDir(dest); !st) return Fail(st.error());
  auto root = fsutil::ConfinedRoot::Open(dest);
  if (!root) return Fail(root.error());
  size_t headers = 0;
  std::string root_name;
  bool root_seen = false;
  // These outlive one pass of the loop: an extended header fills them, the next real entry uses
  // them, and they are cleared there.
  std::map<std::string, std::string> pax;
  std::string long_name, long_link;
  unsigned char h[512];
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (auto st = in.ReadFull(reinterpret_cast<char*>(h), 512); !st) return Fail(ArchiveError(ctx, st.error()));
    if (Zero(h)) {
      // The end of the archive: the rest of the stream must be sound.
      if (auto st = in.Drain(); !st) return Fail(ArchiveError(ctx, st.error()));
      if (headers == 0 || in.OverLimit() || (single_root && !root_seen)) return Fail(Bad());
      return Ok();
    }
    // The checksum comes before any field is believed, and the count bounds the work for an
    // archive made of empty entries.
    if (++headers > kMaxEntries || !ChecksumOK(h)) return Fail(Bad());
    int64_t size = Number(h + 124, 12);
    const char type = static_cast<char>(h[156]);
    if (size < 0 || size > kMaxEntrySize) return Fail(Bad());
    // Takes `size` by reference, so a size set later by a pax record applies here too. Data is
    // padded to full blocks: 700 bytes are followed by (512 - 188) = 324 more, and 512 bytes by
    // none.
    auto read_data = [&](std::string& out) -> Status {
      out.resize(static_cast<size_t>(size));
      if (auto st = in.ReadFull(out.data(), out.size()); !st) return st;
      const size_t pad = (512 - static_cast<size_t>(size) % 512) % 512;
      char skip[512];
      return in.ReadFull(skip, pad);
    };
    auto skip_data = [&]() -> Status {
      std::string ignored;
      return read_data(ignored);
    };
    // A global pax header, such as git archive writes; its records are passed over and apply to no
    // entry.
    if (type == 'g') {
      if (auto st = skip_data(); !st) return Fail(ArchiveError(ctx, st.error()));
      continue;
    }
    if (type == 'x' || type == 'L' || type == 'K') {
      // Names are held in memory whole, so they get a much tighter cap than file data.
      if (size > static_cast<int64_t>(1 << 20)) return Fail(Bad());
      std::string data;
      if (auto st = read_data(data); !st) return Fail(ArchiveError(ctx, st.error()));
      if (type == 'x') {
        if (!ParsePax(data, pax)) return Fail(Bad());
      } else {
        (type == 'L' ? long_name : long_link) = Field(data.data(), data.size());
      }
      continue;
    }
    std::string name = Field(reinterpret_cast<const char*>(h), 100);
    const std::string prefix = Field(reinterpret_cast<const char*>(h) + 345, 155);
    if (std::memcmp(h + 257, "ustar", 5) == 0 && !prefix.empty()) name = prefix + "/" + name;
    std::string link = Field(reinterpret_cast<const char*>(h) + 157, 100);
    // Later sources win: the header's own field, then a GNU long name, then a pax record.
    if (!long_name.empty()) name = long_name;
    if (!long_link.empty()) link = long_link;
    if (auto it = pax.find("path"); it != pax.end()) name = it->second;
    if (auto it = pax.find("linkpath"); it != pax.end()) link = it->second;
    // Must be settled before any data is read, as the size decides where the next header starts.
    if (auto it = pax.find("size"); it != pax.end()) {
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(it->second.c_str(), &end, 10);
      if (errno != 0 || end == it->second.c_str() || *end != '\0' || v < 0 || v > kMaxEntrySize) return Fail(Bad());
      size = v;
    }
    // They describe this entry alone; left in place, they would rename the next one as well.
    pax.clear();
    long_name.clear();
    long_link.clear();
    if (name.size() > kMaxName) return Fail(Bad());
    if (!name.empty() && name.back() == '/') name.pop_back();
    // Checked after every override and before the name is split or used for a file, so no source
    // of a name gets round it.
    if (!LocalPath(name)) return Fail(Error::New("unsafe plugin archive path"));
    // The first entry fixes the shared top directory and it is cut from each name:
    // "repo-1/src/a.lua" is unpacked as "src/a.lua". An entry under another top directory fails
    // the archive.
    if (single_root) {
      const auto slash = name.find('/');
      const std::string first = name.substr(0, slash);
      if (!root_seen) {
        root_name = first;
        root_seen = true;
      } else if (first != root_name) {
        return Fail(Error::New("unexpected GitHub archive root"));
      }
      // The entry for the top directory itself has nothing to create, as dest takes its place.
      if (slash == std::string::npos && type == '5') {
        if (auto st = skip_data(); !st) return Fail(ArchiveError(ctx, st.error()));
        continue;
      }
      name = slash == std::string::npos ? std::string() : name.substr(slash + 1);
      if (!LocalPath(name)) return Fail(Error::New("unsafe plugin archive path"));
    }
    if (type == '0' || type == '\0') {
      const auto slash = name.rfind('/');
      // An archive need not list a directory before the files in it, so parents are made here.
      if (slash != std::string::npos) {
        if (auto st = root->MkdirAll(name.substr(0, slash), 0700); !st) return Fail(st.error());
      }
      auto fd = root->Create(name, 0600, true);
      if (!fd) return Fail(fd.error());
      char buf[65536];
      // File data is streamed through a fixed buffer instead of read_data, so a large entry is not
      // held in memory; the padding is then skipped separately.
      for (int64_t left = size; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
        if (auto st = in.ReadFull(buf, n); !st) return Fail(ArchiveError(ctx, st.error()));
        for (size_t off = 0; off < n;) {
          ssize_t w = ::write(fd->get(), buf + off, n - off);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return Fail(fsutil::ErrnoError("write archive entry", errno));
          off += static_cast<size_t>(w);
        }
        left -= static_cast<int64_t>(n);
      }
      // Released first so that the holder doesn't close it a second time, and closed by hand
      // because a write error may show up only now.
      if (::close(fd->release()) != 0) return Fail(fsutil::ErrnoError("close archive entry", errno));
      const size_t pad = (512 - static_cast<size_t>(size) % 512) % 512;
      char skip[512];
      if (auto st = in.ReadFull(skip, pad); !st) return Fail(ArchiveError(ctx, st.error()));
      continue;
    }
    if (type == '5') {
      if (auto st = root->MkdirAll(name, 0700); !st) return Fail(st.error());
      if (auto st = skip_data(); !st) return Fail(ArchiveError(ctx, st.error()));
      continue;
    }
    if (type == '2') {
      // Links are never created; one that stays inside a repository tree
      // is only skipped, since the plug-in cannot depend on it.
      if (!single_root || !LinkStaysInside(name, link)) return Fail(Error::New("unsafe plugin archive link"));
      if (auto st = skip_data(); !st) return Fail(ArchiveError(ctx, st.error()));
      continue;
    }
    // Hard links, devices and pipes end up here and fail the whole archive instead of being
    // skipped.
    return Fail(Error::New("unsupported plugin archive entry"));
  }
}

}  // namespace

Status ExtractTarGzip(const runtime::Context& ctx, std::string_view gz, const std::string& dest, bool single_root) {
  if (auto err = ctx.Err()) return Fail(*err);
  Inflater in(gz);
  return Extract(ctx, in, dest, single_root);
}

Status ExtractTarGzipFile(const runtime::Context& ctx, const std::string& gz_path, const std::string& dest,
                          bool single_root) {
  if (auto err = ctx.Err()) return Fail(*err);
  // O_NOFOLLOW refuses a path whose last component is a symbolic link. The descriptor is owned
  // here and outlives the Inflater that reads it.
  fsutil::UniqueFd fd(::open(gz_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(fsutil::ErrnoError("open " + gz_path, errno));
  Inflater in(fd.get());
  return Extract(ctx, in, dest, single_root);
}

Status CopyPluginFile(const std::string& from, const std::string& to, uint32_t mode) {
  fsutil::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return Fail(fsutil::ErrnoError("open " + from, errno));
  const auto slash = to.rfind('/');
  // A slash at position 0 means the parent is the root directory, which needs no creating.
  if (slash != std::string::npos && slash > 0) {
    if (auto st = fsutil::EnsurePrivateDir(to.substr(0, slash)); !st) return Fail(st.error());
  }
  // O_EXCL makes an existing target an error, so nothing is overwritten. A copy that fails later
  // leaves its partial file behind, and a retry to the same path then fails here.
  fsutil::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out) return Fail(fsutil::ErrnoError("create " + to, errno));
  // The mode passed to open is cut by the umask; this sets it exactly.
  if (::fchmod(out.get(), mode) != 0) return Fail(fsutil::ErrnoError("chmod " + to, errno));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fsutil::ErrnoError("read " + from, errno));
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(fsutil::ErrnoError("write " + to, errno));
      off += w;
    }
  }
  if (::close(out.release()) != 0) return Fail(fsutil::ErrnoError("close " + to, errno));
  return Ok();
}

}  // namespace kivo::luascripts
