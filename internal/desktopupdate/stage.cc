/*
 * Puts an update archive into a private temporary file, checks its size, digest and Ed25519
 * signature, and can then confirm from a JSON entry inside it which release it is. StageVerified
 * creates the file and lets a fill callback write through ArchiveStage, which hashes as it writes;
 * CopyVerified does the same with a plain reader as the source. CheckReleaseIdentity takes such a
 * file and walks its tar entries through Gunzip without unpacking them to disk. TemporaryFile owns
 * the descriptor and the directory, so dropping it on a failed path removes the staged data.
 * Writing and scanning share one file position, hence the rewinds between them.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/desktopupdate/stage.h"
#include "internal/encoding/encoding.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopupdate {
namespace {

constexpr std::string_view kStagePrefix = "kivo-signed-update-";
constexpr ErrorKind kCouldNotStage{"could not stage update archive"};
constexpr ErrorKind kCouldNotReset{"could not reset staged update archive"};
constexpr ErrorKind kInvalidIdentity{"invalid signed update identity"};
constexpr ErrorKind kIdentityMismatch{"signed update identity mismatch"};
constexpr ErrorKind kLacksIdentity{"signed update lacks identity"};
constexpr int64_t kMaxIdentity = 16'384;
constexpr uint64_t kMaxInflated = 2'147'483'648ULL;

Error Errno(std::string_view what) { return Error::New(std::string(what) + ": " + std::strerror(errno)); }

Result<std::unique_ptr<TemporaryFile>> MakeStagingPlace(const std::string& temp_root) {
  std::string root = temp_root;
  if (root.empty()) {
    // An empty TMPDIR is treated like an unset one and gives /tmp.
    const char* t = std::getenv("TMPDIR");
    root = t != nullptr && *t != '\0' ? t : "/tmp";
  }
  std::string templ = root + "/" + std::string(kStagePrefix) + "XXXXXX";
  // mkdtemp overwrites the X's in templ with the name it picked and creates the directory for the
  // owner alone, so the file path can be built only after this call.
  if (mkdtemp(templ.data()) == nullptr) return Fail(Errno("could not create update staging directory"));
  std::string file = templ + "/update.tar.gz";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Captured before the cleanup, which may change errno.
    Error e = Errno("could not create staged update archive");
    std::error_code ec;
    std::filesystem::remove_all(templ, ec);
    return Fail(e);
  }
  return std::make_unique<TemporaryFile>(fd, templ);
}

bool DigestMatches(const cryptoutil::Digest& got, std::string_view want) {
  // The manifest's text may use either letter case; the bytes it names
  // are what counts.
  return SameDigest(encoding::HexEncode(std::span<const uint8_t>(got)), want);
}

// A gzip stream read from the file descriptor, decompressed output capped.
class Gunzip {
 public:
  explicit Gunzip(int fd) : fd_(fd) {
    // zlib reads the allocator and input fields during setup; zeroing them selects its default
    // allocators and an empty input.
    std::memset(&z_, 0, sizeof z_);
    // 15 is the largest window (32 KiB), and adding 16 makes zlib accept gzip framing only. A
    // failure is kept in ok_ and surfaces at the first Read.
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
  }
  ~Gunzip() {
    if (ok_) inflateEnd(&z_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Exactly out.size() bytes, or false at the end of the stream (ended set)
  // or on an error (error set).
  Result<bool> ReadFull(std::span<char> out) {
    size_t got = 0;
    while (got < out.size()) {
      auto n = Read(out.subspan(got));
      if (!n) return Fail(n.error());
      // A partly filled buffer also ends here: the bytes already copied are not reported, so
      // callers must treat false as nothing usable.
      if (*n == 0) return false;
      got += *n;
    }
    return true;
  }

  // Returns between 1 and out.size() bytes, or 0 once the stream has ended or kMaxInflated bytes
  // have been produced. Reaching the cap therefore looks like the end of data, and a tar scan that
  // still needs bytes fails with an unexpected end.
  Result<size_t> Read(std::span<char> out) {
    if (!ok_) return Fail(Error::New("gzip: could not start the decompressor"));
    if (ended_ || produced_ >= kMaxInflated) return size_t{0};
    uint64_t room = kMaxInflated - produced_;
    if (out.size() > room) out = out.first(room);
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    // inflate can consume input, such as the gzip header, without producing output. Looping until
    // something is written keeps a 0 result reserved for the end.
    while (z_.avail_out == out.size()) {
      if (z_.avail_in == 0) {
        ssize_t n = ::read(fd_, in_, sizeof in_);
        if (n < 0) return Fail(Errno("gzip: read"));
        if (n == 0) return Fail(Error::New(first_ ? "gzip: invalid header" : "gzip: unexpected end of data"));
        z_.next_in = reinterpret_cast<Bytef*>(in_);
        z_.avail_in = static_cast<uInt>(n);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      // The final call may still have produced bytes; they are counted below, and the next Read
      // returns 0 through ended_.
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(Error::New(first_ ? "gzip: invalid header" : "gzip: invalid compressed data"));
      }
      first_ = false;
    }
    size_t n = out.size() - z_.avail_out;
    produced_ += n;
    return n;
  }

 private:
  int fd_;
  z_stream z_;
  bool ok_ = false;
  bool ended_ = false;
  // True until inflate first succeeds; it only decides whether an error is worded as a bad header
  // or as bad data.
  bool first_ = true;
  uint64_t produced_ = 0;
  // Input is read ahead in blocks of up to 64 KiB, so the descriptor's position does not show how
  // far decompression has come.
  char in_[65536];
};

// The numeric field of a tar header (octal, or base-256 when the top bit
// of the first byte is set).
std::optional<int64_t> TarNumber(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80) != 0) {
    if ((static_cast<unsigned char>(f[0]) & 0x40) != 0) return std::nullopt;  // negative
    uint64_t v = static_cast<unsigned char>(f[0]) & 0x3f;
    for (size_t i = 1; i < f.size(); ++i) {
      // Checked before the shift, since eight more bits would otherwise push high bits out
      // unnoticed.
      if (v > (UINT64_MAX >> 8)) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\0')) ++i;
  int64_t v = 0;
  bool any = false;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    // INT64_MAX >> 3 is the largest value for which v * 8 + 7 still fits. As an example of the
    // loop, the digits 0000644 give 6 * 64 + 4 * 8 + 4 = 420.
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + (f[i] - '0');
    any = true;
  }
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  // A field of nothing but spaces and NULs counts as zero, not as an error.
  if (!any) return int64_t{0};
  return v;
}

// A tar field that is completely full has no NUL; find then returns npos and the whole field is
// taken.
std::string CString(std::string_view f) { return std::string(f.substr(0, f.find('\0'))); }

// Trailing slashes are dropped first, so both "a/b" and "a/b/" give "b".
std::string_view LastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Reads `n` bytes of entry data, keeping at most `keep` of them.
Result<std::string> TakeData(Gunzip& gz, int64_t n, int64_t keep) {
  std::string kept;
  char buf[16384];
  int64_t left = n;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
    auto full = gz.ReadFull(std::span<char>(buf, want));
    if (!full) return Fail(full.error());
    if (!*full) return Fail(Error::New("tar: unexpected end of archive"));
    // Once keep bytes are held, the loop goes on reading and discarding so that the stream still
    // advances by the full n.
    int64_t room = keep - static_cast<int64_t>(kept.size());
    if (room > 0) kept.append(buf, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(want))));
    left -= static_cast<int64_t>(want);
  }
  return kept;
}

// The "path" record of a pax extended header, if any.
std::optional<std::string> PaxPath(std::string_view data) {
  std::optional<std::string> path;
  while (!data.empty()) {
    auto sp = data.find(' ');
    if (sp == std::string_view::npos) break;
    size_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9') return path;
      len = len * 10 + static_cast<size_t>(data[i] - '0');
      // Leaving as soon as len exceeds the data also keeps the multiplication above from
      // overflowing on a long run of digits.
      if (len > data.size()) return path;
    }
    if (len <= sp + 1 || len > data.size()) return path;
    // The length counts the whole record, its own digits and newline included. In "14 path=a/b.c"
    // plus newline, sp is 2, so the text starts at 3 and runs 14 - 2 - 2 = 10 characters. A later
    // path record replaces an earlier one.
    std::string_view rec = data.substr(sp + 1, len - sp - 2);  // without the newline
    auto eq = rec.find('=');
    if (eq != std::string_view::npos && rec.substr(0, eq) == "path") path = std::string(rec.substr(eq + 1));
    data.remove_prefix(len);
  }
  return path;
}

// All four members must be present and agree with the expected release. Names are matched without
// regard to ASCII case, while string values must be equal exactly; unknown members are ignored.
bool IdentityMatches(const std::string& text, std::string_view version, uint64_t build, std::string_view target) {
  auto doc = jsonutil::ParseStrict(text, {.max_bytes = static_cast<size_t>(kMaxIdentity) + 1, .max_depth = 16});
  if (!doc || !doc->is_object()) return false;
  const jsonutil::Json* product = nullptr;
  const jsonutil::Json* ver = nullptr;
  const jsonutil::Json* tgt = nullptr;
  const jsonutil::Json* num = nullptr;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const jsonutil::Json** slot = textutil::EqualFoldAscii(it.key(), "Product")        ? &product
                                  : textutil::EqualFoldAscii(it.key(), "Version")      ? &ver
                                  : textutil::EqualFoldAscii(it.key(), "Target")       ? &tgt
                                  : textutil::EqualFoldAscii(it.key(), "build_number") ? &num
                                                                                        : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return false;  // one name twice: no single reading
    *slot = &it.value();
  }
  auto str_is = [](const jsonutil::Json* v, std::string_view want) {
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == want;
  };
  // An empty target accepts any string there, but the member must still exist. The build is tested
  // for being non-negative before the cast, so -1 cannot turn into a huge unsigned number that
  // matches.
  return str_is(product, "desktop") && str_is(ver, version) && (target.empty() ? tgt != nullptr && tgt->is_string() : str_is(tgt, target)) && num != nullptr &&
         num->is_number_integer() && num->get<int64_t>() >= 0 && static_cast<uint64_t>(num->get<int64_t>()) == build;
}

// Walks the archive header by header up to the zero block that ends it, even after the identity
// was found, so that a second identity entry or a damaged later header still fails the scan.
Status ScanIdentity(int fd, std::string_view version, uint64_t build, std::string_view target) {
  Gunzip gz(fd);
  bool seen = false;
  std::optional<std::string> long_name, pax_name;
  char hdr[512];
  for (;;) {
    auto full = gz.ReadFull(std::span<char>(hdr, sizeof hdr));
    if (!full) return Fail(full.error());
    if (!*full) return Fail(Error::New("tar: unexpected end of archive"));
    if (std::all_of(hdr, hdr + 512, [](char c) { return c == 0; })) break;  // end of archive
    std::string_view h(hdr, 512);
    auto sum = TarNumber(h.substr(148, 8));
    int64_t want = 0;
    // The checksum is the sum of all header bytes with its own eight, at offset 148, counted as
    // spaces.
    for (int i = 0; i < 512; ++i) want += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(hdr[i]);
    if (!sum || *sum != want) return Fail(Error::New("tar: invalid header"));
    auto size = TarNumber(h.substr(124, 12));
    if (!size) return Fail(Error::New("tar: invalid header"));
    char type = hdr[156];
    // Entry data fills whole 512-byte blocks: 600 bytes occupy 1024, and 1024 stays 1024. The
    // padding must be consumed too, or the next header would be read from the wrong place.
    int64_t padded = (*size + 511) / 512 * 512;
    if (type == 'L' || type == 'x') {
      // This data is kept in memory, so its size is bounded before reading.
      if (*size > 65536) return Fail(Error::New("tar: extended header too large"));
      auto data = TakeData(gz, padded, *size);
      if (!data) return Fail(data.error());
      if (type == 'L') long_name = CString(*data);
      else pax_name = PaxPath(*data);
      // These entries only describe the one that follows, so the name is held until the next
      // ordinary header.
      continue;
    }
    std::string name;
    // A pax path wins over a long name from an 'L' entry, and either wins over the name in the
    // header itself.
    if (pax_name) name = *pax_name;
    else if (long_name) name = *long_name;
    else {
      std::string prefix = h.substr(257, 6) == std::string_view("ustar\0", 6) ? CString(h.substr(345, 155)) : "";
      name = CString(h.substr(0, 100));
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // Both names apply to a single entry; left set, they would rename every entry after it.
    long_name.reset();
    pax_name.reset();
    if (LastElement(name) == "release-identity.json") {
      bool regular = type == '0' || type == '\0';
      // A second identity, a link or directory of that name, or an oversized one is refused, so
      // there is one unambiguous text to compare.
      if (seen || !regular || *size > kMaxIdentity) return Fail(kInvalidIdentity);
      seen = true;
      auto data = TakeData(gz, padded, *size);
      if (!data) return Fail(kIdentityMismatch);
      if (!IdentityMatches(*data, version, build, target)) return Fail(kIdentityMismatch);
      continue;
    }
    // Links and directories carry no data whatever their size field says.
    bool has_data = !(type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6');
    if (has_data) {
      auto data = TakeData(gz, padded, 0);
      if (!data) return Fail(data.error());
    }
  }
  if (!seen) return Fail(kLacksIdentity);
  return Ok();
}

}  // namespace

TemporaryFile::~TemporaryFile() { (void)Close(); }

Result<size_t> TemporaryFile::Read(std::span<char> out) {
  // A signal can interrupt read before any data arrives; that is retried, while 0 is passed on as
  // the end of the file.
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Errno("read update archive"));
  }
}

Status TemporaryFile::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return Fail(Errno("rewind update archive"));
  return Ok();
}

// May be called repeatedly: the descriptor and directory are forgotten after the first attempt,
// even a failed one, so the destructor does not close a number that has since been reused. The
// directory is removed even when close fails, and the earlier error is the one reported.
Status TemporaryFile::Close() {
  if (fd_ < 0 && dir_.empty()) return Ok();
  std::optional<Error> err;
  if (fd_ >= 0 && ::close(fd_) != 0) err = Errno("close update archive");
  fd_ = -1;
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec && !err) err = Error::New("remove update staging directory: " + ec.message());
    dir_.clear();
  }
  if (err) return Fail(*err);
  return Ok();
}

Result<size_t> ArchiveStage::Write(std::span<const char> data) {
  // Refuses the whole piece before writing any of it, so the file cannot grow past limit_. With 90
  // of 100 bytes used, 10 more are accepted and 11 are not.
  if (limit_ - size_ < static_cast<int64_t>(data.size())) return Fail(kVerificationFailed);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(file_.fd(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // What did reach the file stays counted, so the stage's invariant holds.
      return Fail(Error::Of(kCouldNotStage).WithCause(Errno("write")));
    }
    // Hashes just the part that write accepted, keeping digest, size_ and file contents in step
    // after a short write.
    digest_.Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data() + done),
                                            static_cast<size_t>(n)));
    size_ += n;
    done += static_cast<size_t>(n);
  }
  return done;
}

Status ArchiveStage::Reset() {
  // size_ grows with every byte written, so zero means the file has nothing to truncate.
  if (size_ == 0) return Ok();
  // Truncating does not move the file position; without the seek, the next write would leave a gap
  // of zeros at the start.
  if (::ftruncate(file_.fd(), 0) != 0 || ::lseek(file_.fd(), 0, SEEK_SET) < 0) {
    return Fail(Error::Of(kCouldNotReset).WithCause(Errno("truncate")));
  }
  (void)digest_.Finish();
  size_ = 0;
  return Ok();
}

// Size, key and signature formats are checked before anything touches the disk. The fill callback
// must leave exactly artifact.size bytes in the stage; fewer fail the size comparison below, and
// more are refused by Write.
Result<std::unique_ptr<TemporaryFile>> StageVerified(std::string_view key, const Fill& fill, const Artifact& artifact,
                                                     const std::string& temp_root) {
  if (artifact.size < 1 || artifact.size > kMaxArchiveSize) return Fail(Error::New("invalid update archive size"));
  auto pub = encoding::Base64StdDecode(key);
  if (!pub || pub->size() != crypto_sign_PUBLICKEYBYTES) return Fail(Error::New("invalid update key"));
  auto sig = encoding::Base64StdDecode(artifact.signature);
  if (!sig || sig->size() != crypto_sign_BYTES) return Fail(Error::New("invalid update signature"));
  auto file = MakeStagingPlace(temp_root);
  if (!file) return Fail(file.error());
  ArchiveStage stage(**file, artifact.size);
  if (auto st = fill(stage); !st) return Fail(st.error());  // the file's destructor cleans up
  cryptoutil::Digest digest = stage.Finish();
  // The signature covers the raw digest bytes, not the archive itself or the hex text. sodium_init
  // returns a negative value only on failure and may be called again, and it has to come before
  // the verification.
  bool ok = stage.size() == artifact.size && DigestMatches(digest, artifact.sha256) && sodium_init() >= 0 &&
            crypto_sign_verify_detached(sig->data(), digest.data(), digest.size(), pub->data()) == 0;
  if (!ok) return Fail(kVerificationFailed);
  if (auto st = (*file)->Rewind(); !st) return Fail(st.error());
  return std::move(*file);
}

Result<std::unique_ptr<TemporaryFile>> CopyVerified(const ReadFn& read, std::string_view key,
                                                    const Artifact& artifact, const std::string& temp_root) {
  return StageVerified(
      key,
      [&](ArchiveStage& stage) -> Status {
        std::vector<char> buf(1 << 16);
        // One byte beyond the limit is requested so that an overlong source is noticed. With a
        // limit of 100, a source of 100 bytes then reports its end, while a 101st byte makes Write
        // fail.
        int64_t budget = stage.limit() + 1;
        while (budget > 0) {
          size_t want = static_cast<size_t>(std::min<int64_t>(budget, static_cast<int64_t>(buf.size())));
          auto n = read(std::span<char>(buf.data(), want));
          if (!n) return Fail(kVerificationFailed);
          if (*n == 0) return Ok();
          budget -= static_cast<int64_t>(*n);
          if (!stage.Write(std::span<const char>(buf.data(), *n))) return Fail(kVerificationFailed);
        }
        return Ok();
      },
      artifact, temp_root);
}

// On failure the file is closed and its staging directory deleted, so the caller must not go on
// using it. On success it is positioned at the start, ready to be read.
Status CheckReleaseIdentity(TemporaryFile& file, std::string_view version, uint64_t build, std::string_view target) {
  auto fail = [&](Error e) -> Status {
    (void)file.Close();
    return Fail(std::move(e));
  };
  if (auto st = file.Rewind(); !st) return fail(st.error());
  if (auto st = ScanIdentity(file.fd(), version, build, target); !st) return fail(st.error());
  if (auto st = file.Rewind(); !st) return fail(st.error());
  return Ok();
}

}  // namespace kivo::desktopupdate
