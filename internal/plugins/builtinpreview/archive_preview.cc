/*
 * Lists the top level of a zip or tar archive as a preview with totals and search words. The
 * provider picks a part, takes its format from its name or type, and hands it to ListZip or,
 * through InspectTarTopLevel, to ListTar. Tar bytes flow from the part through Limited, then
 * through Gunzip or Unzstd if compressed, and ReadBlock cuts them into 512-byte blocks. Both
 * listings feed each entry to TopLevel::Add, and Build then sorts, caps and copies the outcome.
 * Work is bounded by the constants below, and a listing that stops early is marked truncated.
 */
#include "internal/plugins/builtinpreview/archive_preview.h"

#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <map>

#include "internal/jsonutil/jsonutil.h"
#include "internal/plugins/builtinpreview/zip_directory.h"
#include "internal/textutil/utf8.h"

namespace kivo::builtinpreview {
namespace {

constexpr size_t kMaxEntries = 30;
constexpr int64_t kZipEntriesExamined = 10000;
constexpr int kTarHeaders = 500;
// Counts the part's bytes as stored, so for a compressed tar the cap applies before decompression.
// It is 8192 whole blocks, so a plain tar is cut at a block edge.
constexpr int64_t kTarBytes = 4 << 20;
// A zstd frame names its window; one above 8 MiB is refused rather than
// allocated, which holds the decoder's memory to about that.
constexpr int kZstdWindowLog = 23;
constexpr size_t kZipInMemory = 16 << 20;
constexpr size_t kNameChars = 120;
constexpr size_t kSearchNames = 16;
// A zip entry may claim any 64-bit size; one above this is listed as 0, which keeps the cast to
// int64_t from turning negative.
constexpr uint64_t kLargestZipSize = uint64_t{1} << 62;
// Extended-header and long-name bodies are held whole; real ones are a
// few hundred bytes.
constexpr int64_t kMaxMetaBody = 64 << 10;

// Entry names are whatever bytes the archive holds; an ill-formed sequence
// becomes U+FFFD, so the listing (stored as JSON) is always UTF-8.
std::string ShortenName(std::string_view s) {
  std::string out;
  size_t i = 0, chars = 0;
  // Counts code points, not bytes, and each ill-formed byte counts as one. A name of 120
  // characters stays whole; one of 121 loses its last and gains an ellipsis, since input is then
  // left over.
  while (i < s.size() && chars < kNameChars) {
    char32_t cp;
    const size_t n = textutil::DecodeCodePoint(s, i, cp);
    if (n == 0) {
      textutil::AppendCodePoint(out, textutil::kReplacementChar);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
    ++chars;
  }
  if (i < s.size()) out += "\u2026";
  return out;
}

// The top-level totals of one listing.
class TopLevel {
 public:
  // Files an entry under the first component of its path. "./src/a.c" with size 10 becomes
  // "src/a.c", so "src" is listed as a folder with one child and 10 bytes. A later "src/" finds
  // that folder and adds nothing. Children are files at any depth, while folders below the top
  // level are not counted.
  void Add(std::string_view raw, bool is_dir, int64_t size) {
    std::string path(textutil::TrimSpace(raw));
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string_view p = path;
    // Repeats until neither prefix is left, so ".//./a" also comes down to "a".
    for (bool more = true; more;) {
      more = false;
      if (p.starts_with("./")) p.remove_prefix(2), more = true;
      if (p.starts_with("/")) p.remove_prefix(1), more = true;
    }
    if (p.ends_with("/")) p.remove_suffix(1);
    if (p.empty() || p == "." || p == "..") return;
    const size_t slash = p.find('/');
    const std::string_view top = p.substr(0, slash);
    const bool nested = slash != std::string_view::npos;
    // Names without a usable top level are dropped, as are the __MACOSX folder and .DS_Store files
    // that macOS adds; none of them enter the totals.
    if (top.empty() || top == "." || top == ".." || top == "__MACOSX") return;
    if (p.substr(p.rfind('/') + 1) == ".DS_Store") return;
    const std::string name = ShortenName(top);
    auto it = entries_.find(name);
    if (nested || is_dir) {
      if (it == entries_.end()) {
        it = entries_.emplace(name, ArchiveEntry{name, true, 0, 0}).first;
        ++dirs_;
      } else if (!it->second.is_dir) {
        // A name first seen as a file turns into a folder once something lies below it or it is
        // listed as one.
        it->second.is_dir = true;
        ++dirs_;
      }
      if (nested && !is_dir) {
        ++it->second.child_count;
        if (size > 0) it->second.size += size, bytes_ += size;
        ++files_;
      }
      return;
    }
    if (it == entries_.end()) entries_.emplace(name, ArchiveEntry{name, false, std::max<int64_t>(size, 0), 0});
    ++files_;
    if (size > 0) bytes_ += size;
  }
  void SetTruncated() { truncated_ = true; }

  void Build(ArchivePreview& out) const {
    std::vector<std::pair<std::string, const ArchiveEntry*>> sorted;
    // Keeps pointers into entries_, which holds because nothing changes the map while Build runs.
    for (const auto& [name, e] : entries_) sorted.emplace_back(textutil::ToLower(name), &e);
    // Folders come first, then names without regard to case. The map gives its keys in byte order
    // and the sort is stable, so "A" stays ahead of "a".
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      if (a.second->is_dir != b.second->is_dir) return a.second->is_dir;
      return a.first < b.first;
    });
    out.entries.clear();
    for (size_t i = 0; i < sorted.size() && i < kMaxEntries; ++i) out.entries.push_back(*sorted[i].second);
    // With 31 entries the last is cut and the listing is marked, though the totals still cover all
    // that were added.
    out.truncated = truncated_ || sorted.size() > kMaxEntries;
    out.total_files = files_;
    out.total_dirs = dirs_;
    out.uncompressed_bytes = bytes_;
  }

 private:
  // Keyed by the shortened name.
  std::map<std::string, ArchiveEntry> entries_;
  int64_t files_ = 0, dirs_ = 0, bytes_ = 0;
  bool truncated_ = false;
};

// A byte source that ends (returns 0) at its end; false on an error.
class Source {
 public:
  virtual ~Source() = default;
  // On true, `got` 0 means the end; fewer bytes than asked for is normal, so callers must loop.
  virtual bool Read(std::span<uint8_t> p, size_t& got) = 0;
};

// The part's bytes, at most kTarBytes of them.
class Limited final : public Source {
 public:
  explicit Limited(plugin::PartReader& r) : r_(r) {}
  bool Read(std::span<uint8_t> p, size_t& got) override {
    got = 0;
    if (left_ == 0 || p.empty()) return true;
    p = p.first(std::min<size_t>(p.size(), static_cast<size_t>(left_)));
    auto n = r_.Read(p);
    // The end of the part arrives as an error value; it becomes a clean end with `got` 0, and any
    // other error a failure.
    if (!n) return n.error().Is(plugin::kEndOfPart);
    got = *n;
    left_ -= static_cast<int64_t>(got);
    return true;
  }
  bool UsedUp() const { return left_ == 0; }

 private:
  plugin::PartReader& r_;
  int64_t left_ = kTarBytes;
};

class Gunzip final : public Source {
 public:
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer. inflateEnd may only
  // follow a successful init, hence ok_.
  explicit Gunzip(Source& in) : in_(in) { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Gunzip() override {
    if (ok_) inflateEnd(&z_);
  }
  bool Read(std::span<uint8_t> p, size_t& got) override {
    got = 0;
    if (!ok_) return false;
    // Input can be used up without giving output, for example by a header. The loop goes on then,
    // since returning 0 bytes would be taken for the end.
    while (got == 0) {
      if (z_.avail_in == 0) {
        size_t n = 0;
        if (!in_.Read(buf_, n)) return false;
        // The end of the input is clean between members, an error inside one.
        if (n == 0) return !started_ || ended_member_;
        z_.next_in = buf_.data();
        z_.avail_in = static_cast<uInt>(n);
      }
      if (ended_member_) {
        // Another member follows the one that ended.
        if (inflateReset(&z_) != Z_OK) return false;
        ended_member_ = false;
      }
      started_ = true;
      z_.next_out = p.data();
      z_.avail_out = static_cast<uInt>(p.size());
      // Z_BUF_ERROR only says that no progress was possible with the buffers given, so it leads to
      // another round and not to a failure.
      const int rc = inflate(&z_, Z_NO_FLUSH);
      got = p.size() - z_.avail_out;
      if (rc == Z_STREAM_END) ended_member_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    }
    return true;
  }

 private:
  Source& in_;
  z_stream z_{};
  std::array<uint8_t, 16384> buf_{};
  bool ok_ = false, started_ = false, ended_member_ = false;
};

class Unzstd final : public Source {
 public:
  explicit Unzstd(Source& in) : in_(in), d_(ZSTD_createDCtx()) {
    ok_ = d_ != nullptr && !ZSTD_isError(ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, kZstdWindowLog));
  }
  ~Unzstd() override { ZSTD_freeDCtx(d_); }
  bool ok() const { return ok_; }
  bool Read(std::span<uint8_t> p, size_t& got) override {
    got = 0;
    if (!ok_) return false;
    while (got == 0) {
      if (in_buf_.pos == in_buf_.size) {
        size_t n = 0;
        if (!in_.Read(buf_, n)) return false;
        if (n == 0) return last_ == 0;  // a frame cut short is an error
        in_buf_ = {buf_.data(), n, 0};
      }
      ZSTD_outBuffer out{p.data(), p.size(), 0};
      // The result is 0 once a frame is fully decoded and flushed, otherwise a hint of what is
      // still to come. It is kept so that the end of the input can be told from a cut frame.
      last_ = ZSTD_decompressStream(d_, &out, &in_buf_);
      if (ZSTD_isError(last_)) return false;
      got = out.pos;
    }
    return true;
  }

 private:
  Source& in_;
  ZSTD_DCtx* d_;
  std::array<uint8_t, 16384> buf_{};
  ZSTD_inBuffer in_buf_{nullptr, 0, 0};
  size_t last_ = 0;
  bool ok_ = false;
};

enum class Block { kData, kEnd, kError };

// Reads exactly one 512-byte block; the clean end of the stream before
// its first byte is the end of the archive.
Block ReadBlock(Source& in, std::array<uint8_t, 512>& b) {
  // Puts short reads together: 300 bytes and then 212 make one block. An end after the 300 is an
  // error, as an archive consists of whole blocks.
  size_t at = 0;
  while (at < b.size()) {
    size_t n = 0;
    if (!in.Read(std::span<uint8_t>(b.data() + at, b.size() - at), n)) return Block::kError;
    if (n == 0) return at == 0 ? Block::kEnd : Block::kError;
    at += n;
  }
  return Block::kData;
}

// Reads `n` bytes, keeping at most `keep` of them in `out`.
bool ReadBody(Source& in, int64_t n, std::string* out) {
  std::array<uint8_t, 512> b;
  // Bodies are padded to full blocks, and the padding must be read so that the next header starts
  // at the right place. For n = 1000 this is 1024: two blocks are read, and 512 and 488 bytes are
  // kept. With `out` null the body is only skipped.
  const int64_t padded = (n + 511) / 512 * 512;
  for (int64_t at = 0; at < padded; at += 512) {
    if (ReadBlock(in, b) != Block::kData) return false;
    if (out != nullptr && at < n)
      out->append(reinterpret_cast<const char*>(b.data()), static_cast<size_t>(std::min<int64_t>(512, n - at)));
  }
  return true;
}

// The text ends at the first NUL or fills the whole field. The view points into the block, so it
// must be copied before the next ReadBlock into the same array.
std::string_view Field(const std::array<uint8_t, 512>& b, size_t off, size_t len) {
  std::string_view s(reinterpret_cast<const char*>(b.data()) + off, len);
  return s.substr(0, s.find('\0'));
}

// An octal field (leading spaces and NULs allowed), or GNU's base-256 form.
std::optional<int64_t> Number(const std::array<uint8_t, 512>& b, size_t off, size_t len) {
  // The top bit of the first byte marks the binary form, with the highest byte first. The test
  // before each shift keeps the value within 63 bits.
  if (b[off] & 0x80) {
    if (b[off] & 0x40) return std::nullopt;  // negative
    uint64_t v = b[off] & 0x3f;
    for (size_t i = 1; i < len; ++i) {
      if (v >> 55) return std::nullopt;
      v = v << 8 | b[off + i];
    }
    return static_cast<int64_t>(v);
  }
  size_t i = off, end = off + len;
  while (i < end && (b[i] == ' ' || b[i] == '\0')) ++i;
  // "00000001750" gives 512 + 448 + 40 = 1000. A field of only spaces and NULs gives 0, while any
  // other character after the digits makes it invalid.
  int64_t v = 0;
  bool any = false;
  for (; i < end && b[i] >= '0' && b[i] <= '7'; ++i) {
    if (v >> 58) return std::nullopt;
    v = v * 8 + (b[i] - '0');
    any = true;
  }
  for (; i < end; ++i)
    if (b[i] != ' ' && b[i] != '\0') return std::nullopt;
  if (!any) return 0;
  return v;
}

bool ChecksumOK(const std::array<uint8_t, 512>& b) {
  auto want = Number(b, 148, 8);
  if (!want) return false;
  int64_t u = 0, s = 0;
  for (size_t i = 0; i < 512; ++i) {
    // The sum is taken as if the checksum field itself held eight spaces. Both the unsigned and
    // the signed sum are accepted, because some old tar programs added signed bytes.
    const uint8_t c = i >= 148 && i < 156 ? ' ' : b[i];
    u += c;
    s += static_cast<int8_t>(c);
  }
  return *want == u || *want == s;
}

// The "path" and "size" records of a PAX extended header.
void ParsePax(std::string_view body, std::optional<std::string>& path, std::optional<int64_t>& size) {
  while (!body.empty()) {
    // A record is "length key=value" and a line feed, and the length counts the whole record, its
    // own digits included. For "12 path=a/b\n" sp is 2 and rec is the 9 bytes after the space. A
    // broken length ends the parse, since the start of the next record is then unknown; values
    // found before it are kept.
    size_t sp = body.find(' ');
    if (sp == std::string_view::npos) return;
    int64_t len = 0;
    for (char c : body.substr(0, sp)) {
      // Testing the length before each digit is added keeps it far from overflow.
      if (c < '0' || c > '9' || len > (1 << 20)) return;
      len = len * 10 + (c - '0');
    }
    if (len <= static_cast<int64_t>(sp) + 1 || len > static_cast<int64_t>(body.size())) return;
    std::string_view rec = body.substr(sp + 1, static_cast<size_t>(len) - sp - 1);
    body.remove_prefix(static_cast<size_t>(len));
    if (!rec.ends_with('\n')) return;
    rec.remove_suffix(1);
    const size_t eq = rec.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") path = std::string(value);
    if (key == "size") {
      int64_t v = 0;
      bool ok = !value.empty();
      for (char c : value) {
        if (c < '0' || c > '9' || v > (int64_t{1} << 58)) ok = false;
        else v = v * 10 + (c - '0');
      }
      if (ok) size = v;
    }
  }
}

bool ListTar(Source& in, TopLevel& acc) {
  std::array<uint8_t, 512> b;
  // Overrides from a PAX header or a GNU long name wait here for the next real entry, which uses
  // them up.
  std::optional<std::string> next_path;
  std::optional<int64_t> next_size;
  int taken = 0;
  while (taken < kTarHeaders) {
    Block got = ReadBlock(in, b);
    // A block of zeros marks the end. It has to be caught before the checksum test, which it would
    // fail: its field reads 0, but eight spaces add up to 256.
    if (got == Block::kData && std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; })) got = Block::kEnd;
    if (got == Block::kEnd) return taken > 0;
    // A bad first header means this is no tar at all; a later one only ends a listing that is
    // already worth showing.
    if (got == Block::kError || !ChecksumOK(b)) {
      if (taken == 0) return false;
      acc.SetTruncated();
      return true;
    }
    ++taken;
    const char type = static_cast<char>(b[156]);
    auto size = Number(b, 124, 12);
    bool ok = size.has_value();
    // These headers describe other entries and are not listed, but they count towards kTarHeaders.
    // The bodies of 'g' and 'K' are read only to get past them.
    if (ok && (type == 'x' || type == 'g' || type == 'L' || type == 'K')) {
      std::string body;
      ok = *size <= kMaxMetaBody && ReadBody(in, *size, &body);
      if (ok && type == 'x') ParsePax(body, next_path, next_size);
      if (ok && type == 'L') next_path = body.substr(0, body.find('\0'));
    } else if (ok) {
      std::string name;
      const std::string_view magic = Field(b, 257, 6);
      // Only the POSIX magic, "ustar" and a NUL, has a name prefix here. GNU tar writes "ustar"
      // and a space, which does not match, as it uses those bytes for other fields.
      const std::string_view prefix = magic == "ustar" ? Field(b, 345, 155) : std::string_view();
      name = prefix.empty() ? std::string(Field(b, 0, 100)) : std::string(prefix) + "/" + std::string(Field(b, 0, 100));
      if (next_path) name = *next_path;
      // Must be applied before the body is skipped, as the size decides where the next header
      // begins.
      if (next_size) size = next_size;
      next_path.reset();
      next_size.reset();
      acc.Add(name, type == '5', *size);
      // Links and folders carry no body whatever their size field says.
      const bool has_body = type != '1' && type != '2' && type != '3' && type != '4' && type != '5' && type != '6';
      ok = !has_body || ReadBody(in, *size, nullptr);
    }
    if (!ok) {
      acc.SetTruncated();
      return true;
    }
  }
  acc.SetTruncated();
  return true;
}

bool ListZip(const ZipDirectory& z, ArchivePreview& out) {
  TopLevel acc;
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // Entries 0 to 9999 are examined, and those skipped below count as well.
    if (i == kZipEntriesExamined) {
      acc.SetTruncated();
      break;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    std::string_view name = st.name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    bool dir = name.ends_with('/');
    // The meaning of the attributes depends on the system that wrote the entry: Unix keeps its
    // file mode in the upper 16 bits, DOS and Windows mark a folder with bit 0x10. Either can make
    // an entry a folder even without a slash at the end of its name.
    if (zip_file_get_external_attributes(z.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0) {
      if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_MACINTOSH) dir |= ((attr >> 16) & S_IFMT) == S_IFDIR;
      else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT)
        dir |= (attr & 0x10) != 0;
    }
    const uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    acc.Add(name, dir, size > kLargestZipSize ? 0 : static_cast<int64_t>(size));
  }
  acc.Build(out);
  return true;
}

class ArchiveProvider final : public Provider {
 public:
  std::string_view AnnotationType() const override { return "archive_preview.v1"; }
  bool Enabled(const Resolved& s) const override { return s.archive; }
  // An empty optional means there is nothing to show: the item is not a file list, holds no
  // archive, or its archive could not be listed. Only a part that fails to open gives an error.
  Result<std::optional<ProviderOutput>> Enrich(const plugin::Context& ctx, plugin::ActionSource* source,
                                               const plugin::Item& item, const Resolved&) const override {
    if (item.type != "files" || source == nullptr) return std::optional<ProviderOutput>();
    const auto parts = source->Parts();
    int64_t files = 0, archives = 0, chosen = -1;
    std::string format;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i].file) continue;
      ++files;
      std::string f = ArchiveFormatForPart(parts[i]);
      if (f.empty()) continue;
      ++archives;
      // The first archive is previewed; the loop goes on to count the files and archives of the
      // whole item.
      if (chosen < 0) chosen = static_cast<int64_t>(i), format = f;
    }
    if (chosen < 0) return std::optional<ProviderOutput>();
    const plugin::ActionPart& part = parts[static_cast<size_t>(chosen)];
    auto r = source->OpenPart(ctx, chosen);
    if (!r) return Fail(r.error());
    ArchivePreview a;
    bool listed = false;
    if (format == "ZIP") {
      // The directory lives only within this branch, so it is gone before the reader it was opened
      // on is closed.
      if (auto z = ZipDirectory::Open(**r, part.size, kZipInMemory)) listed = ListZip(*z, a);
    } else {
      listed = InspectTarTopLevel(**r, format, part.size, a);
    }
    (void)(*r)->Close();
    if (!listed) return std::optional<ProviderOutput>();
    a.filename = std::string(textutil::TrimSpace(part.name));
    a.format = format;
    a.compressed_bytes = part.size;
    a.file_count = files;
    a.archive_count = archives;
    ProviderOutput out = PreviewAnnotation(AnnotationType(), a.ToJson());
    if (std::string terms = a.SearchTerms(); !terms.empty()) out.search_docs.push_back({"archive_meta", terms});
    return std::optional<ProviderOutput>(std::move(out));
  }
};

}  // namespace

bool InspectZipTopLevel(std::span<const uint8_t> zip, ArchivePreview& out) {
  auto z = ZipDirectory::FromBytes(zip);
  return z && ListZip(*z, out);
}

bool InspectTarTopLevel(plugin::PartReader& r, std::string_view format, int64_t size, ArchivePreview& out) {
  // The readers are stacked as locals and refer to each other, so `limited` must be declared
  // before the decoder that reads from it.
  Limited limited(r);
  TopLevel acc;
  bool ok = false;
  if (format == "TAR.GZ") {
    Gunzip gz(limited);
    ok = ListTar(gz, acc);
  } else if (format == "TAR.ZST") {
    Unzstd zs(limited);
    ok = zs.ok() && ListTar(zs, acc);
  } else {
    ok = ListTar(limited, acc);
  }
  // `out` is written only by Build, so a failed listing leaves it as it was.
  if (!ok) return false;
  // When the byte cap falls at a block edge, ListTar sees an ordinary end, so the cut is noted
  // here. A part of exactly 4 MiB uses up the cap but loses nothing, hence the size test.
  if (size > kTarBytes && limited.UsedUp()) acc.SetTruncated();
  acc.Build(out);
  return true;
}

std::string ArchiveFormatForPart(const plugin::ActionPart& part) {
  // The name wins over the declared type, so "x.zip" is a ZIP whatever its MIME type says.
  // Compressed tars are recognised by name alone.
  const std::string name = textutil::ToLower(textutil::TrimSpace(part.name));
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return "TAR.GZ";
  if (name.ends_with(".tar.zst") || name.ends_with(".tzst")) return "TAR.ZST";
  if (name.ends_with(".tar")) return "TAR";
  if (name.ends_with(".zip")) return "ZIP";
  const std::string mime = textutil::ToLower(textutil::TrimSpace(part.mime));
  if (mime == "application/zip" || mime == "application/x-zip-compressed") return "ZIP";
  if (mime == "application/x-tar") return "TAR";
  return {};
}

nlohmann::ordered_json ArchivePreview::ToJson() const {
  nlohmann::ordered_json j;
  jsonutil::PutIfNotEmpty(j, "filename", filename);
  j["format"] = format;
  // Counts and flags go through helpers that take the value, while `format` is written every time.
  jsonutil::PutIfNotZero(j, "total_files", total_files);
  jsonutil::PutIfNotZero(j, "total_dirs", total_dirs);
  jsonutil::PutIfNotZero(j, "compressed_bytes", compressed_bytes);
  jsonutil::PutIfNotZero(j, "uncompressed_bytes", uncompressed_bytes);
  if (!entries.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
      nlohmann::ordered_json o;
      o["name"] = e.name;
      jsonutil::PutIfTrue(o, "is_dir", e.is_dir);
      jsonutil::PutIfNotZero(o, "size", e.size);
      jsonutil::PutIfNotZero(o, "child_count", e.child_count);
      list.push_back(std::move(o));
    }
    j["entries"] = std::move(list);
  }
  jsonutil::PutIfTrue(j, "truncated", truncated);
  jsonutil::PutIfNotZero(j, "file_count", file_count);
  jsonutil::PutIfNotZero(j, "archive_count", archive_count);
  return j;
}

std::string ArchivePreview::SearchTerms() const {
  std::vector<std::string> terms;
  if (!format.empty()) {
    terms.push_back(format);
    terms.push_back(textutil::ToLower(format));
  }
  terms.emplace_back("archive");
  terms.emplace_back("压缩包");
  // Entries are already sorted with folders first, so these 16 names favour folders. A ZIP with
  // "src" and "a.txt" gives "ZIP zip archive 压缩包 src a.txt".
  for (size_t i = 0; i < entries.size() && i < kSearchNames; ++i)
    if (!entries[i].name.empty()) terms.push_back(entries[i].name);
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "" : " ") + t;
  return out;
}

std::unique_ptr<Provider> NewArchivePreviewProvider() { return std::make_unique<ArchiveProvider>(); }

}  // namespace kivo::builtinpreview
