// Blob files, file sets, URI lists and copied directories of an earlier
// profile, turned into parts (the Source methods declared in source.h).
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/encoding/encoding.h"
#include "internal/textutil/utf8.h"
#include "internal/urlparse/urlparse.h"
#include "internal/v1migration/errors.h"
#include "internal/v1migration/primitives.h"
#include "internal/v1migration/source.h"

namespace kivo::v1migration {
namespace {

constexpr size_t kMaxBlobFile = 525'336'576;  // 501 MiB
constexpr size_t kMaxFileSetLines = 10'000;
// 2^28 bytes of window keeps the decoder's memory under 500 MiB.
constexpr int kMaxWindowLog = 28;

// Joins a label and a suffix into the bytes a sealed value is bound to; the same bytes must be
// rebuilt exactly for it to open.
std::vector<uint8_t> Binding(std::string_view prefix, std::string_view suffix) {
  std::vector<uint8_t> b(prefix.begin(), prefix.end());
  b.insert(b.end(), suffix.begin(), suffix.end());
  return b;
}

// The id becomes the last element of a path under the blob root, so separators and the dot names
// are refused to keep it naming an entry directly in that directory.
bool ValidBlobID(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos;
}

void PutLE64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void LenLE(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  PutLE64(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// The order of the fields is part of the format. Each variable-length field is preceded by its
// length as eight little-endian bytes, so that "ab" then "c" differs from "a" then "bc"; the epoch
// has a fixed width and goes in without a length.
std::vector<uint8_t> KeyedAAD(std::string_view space, uint64_t epoch, std::span<const uint8_t> key_id,
                              std::span<const uint8_t> binding) {
  std::vector<uint8_t> ad;
  LenLE(ad, Bytes(label::kKeyEpochDomain));
  LenLE(ad, Bytes(label::kBlobFormat));
  LenLE(ad, Bytes(space));
  PutLE64(ad, epoch);
  LenLE(ad, key_id);
  LenLE(ad, Bytes(label::kContentPurpose));
  LenLE(ad, binding);
  return ad;
}

// Expands exactly one zstd frame, growing the output by 1 MiB a step. A damaged or cut frame,
// bytes left after the frame, a window above kMaxWindowLog and a result above kMaxRecordBytes all
// give kErrContentMissing.
Result<SecretBytes> Decompress(std::span<const uint8_t> in) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr) return Fail(kErrContentMissing);
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kMaxWindowLog);
  SecretBytes out;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  bool ok = true;
  size_t rc = 1;
  while (rc != 0) {
    // Checked before each step, so a small input that expands without end is stopped at most one
    // step past the limit; the test after the loop catches a frame that ends within that last
    // step.
    if (out.size() > size_t(kMaxRecordBytes)) {
      ok = false;
      break;
    }
    const size_t chunk = 1 << 20;
    size_t before = out.size();
    auto room = out.Grow(chunk);
    ZSTD_outBuffer ob{room.data(), room.size(), 0};
    rc = ZSTD_decompressStream(d, &ob, &ib);
    out.Shrink(before + ob.pos);
    if (ZSTD_isError(rc)) {
      ok = false;
      break;
    }
    // The decoder still expects data, but the input is used up and nothing more came out; without
    // this test the loop would spin forever on a truncated frame. Empty input ends here too.
    if (rc != 0 && ib.pos == ib.size && ob.pos == 0) {
      ok = false;  // truncated frame
      break;
    }
  }
  ZSTD_freeDCtx(d);
  if (!ok || out.size() > size_t(kMaxRecordBytes) || ib.pos != ib.size) return Fail(kErrContentMissing);
  return out;
}

// The path with its links resolved, or "" when it cannot be resolved.
std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Both paths must already be resolved, since this compares text only. The added slash keeps
// "/a/store2/x" from counting as inside "/a/store", and "/" is used as it is to avoid "//". An
// empty dir, which is what Resolved gives on failure, contains nothing.
bool Inside(const std::string& dir, const std::string& path) {
  return !dir.empty() && (path == dir || path.starts_with(dir == "/" ? dir : dir + "/"));
}

// Checks the form only: the nine-character prefix and 64 hex digits of either case, 73 characters
// in all. Whether the content matches is left to whoever reads it.
bool WellFormedHash(std::string_view h) {
  if (!h.starts_with("blake3v1:") || h.size() != 9 + 64) return false;
  for (char c : h.substr(9)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Trailing slashes are dropped first, so "/a/b/" gives "b". The path "/" gives an empty string,
// which AddFileLine then counts as a missing part.
std::string LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The decoded path of a "file" URI, or nullopt.
std::optional<std::string> LocalFilePath(const urlparse::Url& u) {
  auto p = encoding::PercentDecode(u.path);
  // A decoded NUL would end the path early when it is passed on as a C string, so that a different
  // file would be opened than the one checked.
  if (!p || p->empty() || p->find('\0') != std::string::npos) return std::nullopt;
  return p;
}

// Accepts "." alone, or elements joined by single slashes: "a/b" passes, while "/a", "a/", "a//b"
// and "a/../b" do not. This keeps archive member names below their root name.
bool ValidRelative(std::string_view p) {
  if (p == ".") return true;
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    auto el = p.substr(start, end - start);
    if (el.empty() || el == "." || el == "..") return false;
    start = end + 1;
  }
  return true;
}

// A zip archive of stored entries in a buffer that refuses to pass the
// record limit.
class ZipWriter {
 public:
  Status Add(const std::string& name, std::span<const uint8_t> data) {
    uint32_t crc = uint32_t(::crc32(0L, data.data(), uInt(data.size())));
    return AddEntry(name, crc, data);
  }
  // Directory entries and streamed files share the header form.
  Status AddEntry(const std::string& name, uint32_t crc, std::span<const uint8_t> data) {
    // The end record holds the entry count in 16 bits, so the 65,536th entry is refused.
    if (entries_.size() >= 0xffff) return Fail(kErrContentMissing);
    std::vector<uint8_t> h;
    Put32(h, 0x04034b50);
    Put16(h, 20);
    Put16(h, 0x0800);  // names are UTF-8
    Put16(h, 0);       // stored
    Put16(h, 0);
    Put16(h, 0);       // no modification time
    Put32(h, crc);
    Put32(h, uint32_t(data.size()));
    Put32(h, uint32_t(data.size()));
    Put16(h, uint16_t(name.size()));
    Put16(h, 0);
    h.insert(h.end(), name.begin(), name.end());
    // Taken before the header is written, because the central directory has to point at the start
    // of the entry's local header.
    uint64_t offset = buf_.size();
    if (auto w = Write(h); !w) return w;
    if (auto w = Write(data); !w) return w;
    entries_.push_back(Entry{name, crc, uint32_t(data.size()), uint32_t(offset)});
    return Ok();
  }
  Result<SecretBytes> Finish() {
    std::vector<uint8_t> cd;
    // Repeats each entry's local header values, with its offset, in the order the entries were
    // added; the values must agree with those AddEntry wrote.
    for (const auto& e : entries_) {
      Put32(cd, 0x02014b50);
      Put16(cd, 20);
      Put16(cd, 20);
      Put16(cd, 0x0800);
      Put16(cd, 0);
      Put16(cd, 0);
      Put16(cd, 0);
      Put32(cd, e.crc);
      Put32(cd, e.size);
      Put32(cd, e.size);
      Put16(cd, uint16_t(e.name.size()));
      Put16(cd, 0);
      Put16(cd, 0);
      Put16(cd, 0);
      Put16(cd, 0);
      // A name ending in "/" marks a directory, and 0x10 is the matching MS-DOS attribute.
      Put32(cd, e.name.ends_with("/") ? 0x10 : 0);
      Put32(cd, e.offset);
      cd.insert(cd.end(), e.name.begin(), e.name.end());
    }
    uint32_t cd_offset = uint32_t(buf_.size());
    Put32(cd, 0x06054b50);
    Put16(cd, 0);
    Put16(cd, 0);
    Put16(cd, uint16_t(entries_.size()));
    Put16(cd, uint16_t(entries_.size()));
    Put32(cd, uint32_t(cd.size()));
    Put32(cd, cd_offset);
    Put16(cd, 0);
    if (auto w = Write(cd); !w) return Fail(w.error());
    // The buffer is moved out, so a writer can be finished once and must not be used afterwards.
    return std::move(buf_);
  }

 private:
  struct Entry {
    std::string name;
    uint32_t crc, size, offset;
  };
  static void Put16(std::vector<uint8_t>& o, uint16_t v) {
    o.push_back(uint8_t(v));
    o.push_back(uint8_t(v >> 8));
  }
  static void Put32(std::vector<uint8_t>& o, uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(uint8_t(v >> (8 * i)));
  }
  // The limit is tested before the buffer grows, so the archive never exceeds kMaxRecordBytes,
  // headers and directory included.
  Status Write(std::span<const uint8_t> b) {
    if (buf_.size() + b.size() > size_t(kMaxRecordBytes)) return Fail(kErrContentMissing);
    auto room = buf_.Grow(b.size());
    if (!b.empty()) std::memcpy(room.data(), b.data(), b.size());
    return Ok();
  }
  SecretBytes buf_;
  std::vector<Entry> entries_;
};

// One entry of a copied directory. For a directory entry the name ends in "/" and the part stays
// empty.
struct Member {
  std::string name;
  bool directory = false;
  Part part;
};

// Packs the members in order, reading each file fully into memory. One file that cannot be read
// fails the whole archive, so no archive is returned with some of its files silently left out.
Result<SecretBytes> ArchiveDirectory(const std::vector<Member>& members) {
  ZipWriter zip;
  std::set<std::string> written;
  for (const auto& m : members) {
    // When two lines give the same member name, the first one wins and the later one is skipped.
    if (!written.insert(m.name).second) continue;
    if (m.directory) {
      if (auto a = zip.Add(m.name, {}); !a) return Fail(kErrContentMissing);
      continue;
    }
    auto r = m.part.Open();
    if (!r) return Fail(r.error());
    SecretBytes data;
    uint8_t buf[64 * 1024];
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) {
        // The stack buffer may hold file content, so it is wiped on the error paths as well as
        // after the loop.
        Wipe(std::span<uint8_t>(buf));
        return Fail(kErrContentMissing);
      }
      if (*n == 0) break;
      if (data.size() + *n > size_t(kMaxRecordBytes)) {
        Wipe(std::span<uint8_t>(buf));
        return Fail(kErrContentMissing);
      }
      std::memcpy(data.Grow(*n).data(), buf, *n);
    }
    Wipe(std::span<uint8_t>(buf));
    // The part's size was set when the line was read; a different length now means that the file
    // changed in between or was read incompletely.
    if (int64_t(data.size()) != m.part.size) return Fail(kErrContentMissing);
    if (auto a = zip.Add(m.name, data.span()); !a) return Fail(kErrContentMissing);
  }
  return zip.Finish();
}

}  // namespace

// Chooses the layout from the header. Without the "KVBL" magic, or below 6 bytes, the file is
// taken as the legacy form and its opened content is returned as it is. With the magic, byte 4 is
// the version, and versions 1 to 3 differ in key and binding but all hold zstd data, so they go
// through Decompress.
Result<SecretBytes> OpenBlobFile(const CryptoState& crypto, std::string_view blob_id, std::span<const uint8_t> f) {
  const std::string id(blob_id);
  if (f.size() < 6 || std::memcmp(f.data(), "KVBL", 4) != 0) {
    return crypto.Open(f, Bytes(std::string(label::kLegacyBlob) + id));
  }
  Result<SecretBytes> compressed = Fail(kErrUnsupportedSource);
  const std::string binding = std::string(label::kKeyedBlob) + id;
  switch (f[4]) {
    case 1:
      // 45 bytes are the 5-byte header, the 24 bytes passed on separately and at least 16 bytes of
      // sealed data.
      if (f.size() < 45) return Fail(kErrUnsupportedSource);
      compressed = OpenRaw(crypto.master.span(), f.subspan(5, 24), f.subspan(29), Bytes(binding));
      break;
    case 2: {
      // Version 2 has an 8-byte little-endian epoch at 5, the key id's length k at 13, the key id
      // at 14, 24 bytes at 14+k and sealed data from 38+k. With k = 16 the file needs at least 70
      // bytes. The first size test must come first, as the second reads f[13].
      if (f.size() < 14 || f.size() < size_t(f[13]) + 54) return Fail(kErrUnsupportedSource);
      uint64_t epoch = 0;
      for (int i = 7; i >= 0; --i) epoch = epoch << 8 | f[5 + i];
      const size_t k = f[13];
      auto key_id = f.subspan(14, k);
      auto it = crypto.keys.find(std::string_view(reinterpret_cast<const char*>(key_id.data()), k));
      // The epoch has to match as well as the id; a key found under another epoch is treated like
      // an absent key.
      if (it == crypto.keys.end() || it->second.epoch != epoch) return Fail(kErrContentMissing);
      compressed = OpenRaw(it->second.key.span(), f.subspan(14 + k, 24), f.subspan(38 + k),
                           KeyedAAD(it->second.space, epoch, key_id, Bytes(binding)));
      break;
    }
    case 3:
      compressed = crypto.Open(f.subspan(5), Bytes(std::string(label::kEnvelopeBlob) + id));
      break;
    default:
      return Fail(kErrUnsupportedSource);
  }
  if (!compressed) return Fail(compressed.error());
  return Decompress(compressed->span());
}

// Finds the file, opens it, and returns the content only if its size and BLAKE3 hash match the
// blob row. A missing row or a NULL hash is a failure, so unchecked content is not returned.
Result<SecretBytes> Source::Blob(std::string_view blob_id) {
  if (!ValidBlobID(blob_id)) return Fail(kErrUnsupportedSource);
  const std::string id(blob_id);
  std::string path;
  if (crypto_.v3) {
    path = crypto_.blob_root + "/" + id;
  } else {
    auto q = db_->Query("SELECT storage_path FROM blob WHERE blob_id=?", {id});
    if (!q) return Fail(kErrContentMissing);
    auto more = q->Step();
    if (!more || !*more || q->IsNull(0)) return Fail(kErrContentMissing);
    path = q->Text(0);
  }
  auto file = ReadBounded(path, kMaxBlobFile);
  if (!file) return Fail(kErrContentMissing);
  auto opened = OpenBlobFile(crypto_, id, file->span());
  // Drops the sealed bytes before the content is hashed, so that both large buffers are not held
  // longer than needed.
  file->Clear();
  if (!opened) return Fail(opened.error());
  SecretBytes content = std::move(*opened);
  auto q = db_->Query("SELECT content_hash,size_bytes FROM blob WHERE blob_id=?", {id});
  if (!q) return Fail(kErrUnsupportedSource);
  auto more = q->Step();
  if (!more) return Fail(kErrUnsupportedSource);
  if (!*more || q->IsNull(0) || q->Int(1) != int64_t(content.size()) ||
      !MatchesContentHash(q->TextView(0), Blake3Digest(content.span()))) {
    return Fail(kErrContentMissing);
  }
  return content;
}

// Opens one sealed text column of a file set. Before v3 the column starts with a 5-byte tag, then
// 24 bytes and the sealed data, under a key derived from the master key. The text must be valid
// UTF-8, because it can end up in zip names that are flagged as UTF-8.
Result<std::string> Source::OpenFileColumn(std::span<const uint8_t> column, std::span<const uint8_t> binding) {
  Result<SecretBytes> plain = Fail(kErrUnsupportedSource);
  if (crypto_.v3) {
    plain = crypto_.Open(column, binding);
  } else {
    if (column.size() < 45 || std::memcmp(column.data(), "KVFS\x01", 5) != 0) return Fail(kErrUnsupportedSource);
    SecretBytes key = Derive(crypto_.master.span(), Bytes(label::kFileSetKeySalt), Bytes(label::kFileSetKeyInfo));
    plain = OpenRaw(key.span(), column.subspan(5, 24), column.subspan(29), binding);
  }
  if (!plain) return Fail(plain.error());
  if (!textutil::ValidUtf8(plain->view())) return Fail(kErrUnsupportedSource);
  return std::string(plain->view());
}

namespace {

// A file the earlier database names outside its own storage is taken only
// with a recorded hash, which the part's reader then checks: otherwise a
// damaged or hostile profile could make the import copy any file the user
// can read into history (and on to their other devices).
Result<Part> ExternalFilePart(const std::string& storage, const std::string& path, int64_t size, bool size_known,
                              const std::string& hash) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kErrContentMissing);
  if (size_known && st.st_size != size) return Fail(kErrContentMissing);
  std::string real = Resolved(path);
  if (real.empty()) return Fail(kErrContentMissing);
  // The resolved path is compared, so a link inside the storage that points outside counts as
  // outside. If the storage itself could not be resolved, every file needs a well-formed hash.
  if (!Inside(storage, real) && !WellFormedHash(hash)) return Fail(kErrContentMissing);
  Part p;
  p.mime = "application/octet-stream";
  p.path = real;
  p.size = st.st_size;
  p.hash = hash;
  return p;
}

// One line of a record's file set, as stored.
struct FileLine {
  int64_t index = 0;
  std::string kind, blob, hash, tag;
  int64_t size = 0;
  // Tells a NULL size from a recorded 0; ExternalFilePart compares the size only when this is
  // true.
  bool size_known = false;
  // Still sealed, and empty when the column is NULL; NameLine opens them.
  std::optional<SecretBytes> original, relative, root;
  int64_t root_index = 0;
};

Result<std::vector<FileLine>> FileSetLines(sqlite::Conn& db, const std::string& entry_id) {
  std::vector<FileLine> lines;
  auto q = db.Query(
      "SELECT line_index,kind,blob_id,size_bytes,content_hash,original_text_ct,relative_path_ct,root_name_ct,kind_tag,"
      "root_index\nFROM entry_file_set WHERE entry_id=? ORDER BY line_index",
      {entry_id});
  if (!q) return Fail(kErrUnsupportedSource);
  for (;;) {
    auto more = q->Step();
    if (!more) return Fail(kErrUnsupportedSource);
    if (!*more) break;
    // Exactly kMaxFileSetLines rows are accepted. One more fails the whole read instead of
    // dropping the rest.
    if (lines.size() >= kMaxFileSetLines) return Fail(kErrContentMissing);
    FileLine l;
    l.index = q->Int(0);
    l.kind = q->Text(1);
    l.blob = q->IsNull(2) ? "" : q->Text(2);
    l.size_known = !q->IsNull(3);
    l.size = q->Int(3);
    l.hash = q->IsNull(4) ? "" : q->Text(4);
    if (!q->IsNull(5)) l.original.emplace(q->BlobView(5));
    if (!q->IsNull(6)) l.relative.emplace(q->BlobView(6));
    if (!q->IsNull(7)) l.root.emplace(q->BlobView(7));
    l.tag = q->IsNull(8) ? "" : q->Text(8);
    l.root_index = q->IsNull(9) ? 0 : q->Int(9);
    lines.push_back(std::move(l));
  }
  return lines;
}

// The copied directories of one record, by root index, in the order first
// seen; each becomes one zip part once every line is read.
struct FileGroups {
  struct Group {
    std::string name;
    std::vector<Member> members;
  };
  std::vector<int64_t> order;
  std::map<int64_t, Group> by_index;
};

// A line's names, opened: where its file is, the part's name, and the
// directory it belongs to with its path inside it.
struct NamedLine {
  std::string location;
  std::string name;
  std::optional<int64_t> group;
  std::string member_name;
};

// None when a column cannot be opened or names a path that is not allowed.
std::optional<NamedLine> NameLine(Source& src, const std::string& record_id, const FileLine& l, FileGroups& groups) {
  // The record id, line index and column suffix are all in the binding, so each column of each
  // line is opened with its own.
  std::string prefix = std::string(label::kFileSet) + record_id + "|" + std::to_string(l.index);
  auto binding = [&](std::string_view suffix) { return Binding(prefix, suffix); };
  if (!l.original) return std::nullopt;
  auto original = src.OpenFileColumn(l.original->span(), binding(label::kOriginalTextSuffix));
  if (!original) return std::nullopt;
  NamedLine n;
  n.location = *original;
  n.name = LastElement(n.location);
  // Text that is not a "file" URI, or whose path cannot be decoded, stays in use as a plain path.
  if (auto u = urlparse::Parse(*original); u && u->scheme == "file") {
    auto p = LocalFilePath(*u);
    if (p) {
      n.location = *p;
      n.name = LastElement(n.location);
    }
  }
  const bool directory = l.tag == "d";
  if (!l.root || !l.relative) return n;
  auto root_name = src.OpenFileColumn(l.root->span(), binding(label::kRootNameSuffix));
  if (!root_name) return std::nullopt;
  auto relative = src.OpenFileColumn(l.relative->span(), binding(label::kRelativePathSuffix));
  if (!relative) return std::nullopt;
  // A nonempty relative path or a directory tag makes the line part of a copied directory. Root
  // "photos" with "a/b.png" gives the member "photos/a/b.png", and a directory line with "." gives
  // "photos/". A file with an empty relative path stays a part of its own and takes the root name,
  // if there is one, as its name.
  if (!relative->empty() || directory) {
    const std::string& rn = *root_name;
    if (rn.empty() || rn.find('/') != std::string::npos || rn.find('\\') != std::string::npos || rn == "." ||
        rn == ".." ||
        (!relative->empty() && (relative->find('\\') != std::string::npos || !ValidRelative(*relative)))) {
      return std::nullopt;
    }
    n.member_name = (relative->empty() || *relative == ".") ? rn : rn + "/" + *relative;
    if (directory) n.member_name += "/";
    n.group = l.root_index;
    // The first line seen for a root index gives the archive its name; later lines only add
    // members.
    if (!groups.by_index.contains(l.root_index)) {
      groups.order.push_back(l.root_index);
      groups.by_index[l.root_index].name = rn;
    }
  } else if (!root_name->empty()) {
    n.name = *root_name;
  }
  return n;
}

// Adds one line's file to the record or to its directory; a line that
// cannot be used counts as a missing part. Only the record's size limit
// fails the record.
Status AddFileLine(Source& src, Record& rec, const FileLine& l, const std::string& storage, FileGroups& groups,
                   int64_t& blob_bytes) {
  if (l.kind == "excluded") {
    ++rec.missing_parts;
    return Ok();
  }
  if (l.kind != "file") return Ok();
  auto named = NameLine(src, rec.id, l, groups);
  if (!named) {
    ++rec.missing_parts;
    return Ok();
  }
  if (l.tag == "d") {
    // A directory line gets no group when its root or relative column is NULL, so there is nowhere
    // to put it.
    if (!named->group) {
      ++rec.missing_parts;
      return Ok();
    }
    groups.by_index[*named->group].members.push_back(Member{named->member_name, true, {}});
    return Ok();
  }
  if (named->name.empty() || named->name == "." || named->name == "/") {
    ++rec.missing_parts;
    return Ok();
  }
  Part part;
  if (!l.blob.empty()) {
    auto b = src.Blob(l.blob);
    if (!b) {
      ++rec.missing_parts;
      return Ok();
    }
    // Runs over all lines of the record, including files meant for an archive, because their
    // contents are all in memory until the archives are built.
    blob_bytes += int64_t(b->size());
    if (blob_bytes > kMaxRecordBytes) return Fail(kErrContentMissing);
    part.mime = "application/octet-stream";
    part.size = int64_t(b->size());
    part.data = std::move(*b);
  } else {
    auto p = ExternalFilePart(storage, named->location, l.size, l.size_known, l.hash);
    if (!p) {
      ++rec.missing_parts;
      return Ok();
    }
    part = std::move(*p);
  }
  part.name = named->name;
  if (named->group) {
    groups.by_index[*named->group].members.push_back(Member{named->member_name, false, std::move(part)});
  } else {
    rec.parts.push_back(std::move(part));
  }
  return Ok();
}

// Each directory becomes one zip part, within the record's size limit.
Status AddDirectoryParts(Record& rec, FileGroups& groups) {
  // Runs after every line is read, so the archives follow the record's loose files. An archive
  // that fails counts as one missing part, however many files it had.
  for (int64_t idx : groups.order) {
    FileGroups::Group& g = groups.by_index[idx];
    auto zip = ArchiveDirectory(g.members);
    // Frees the files' contents as soon as they are packed, before the next archive is built.
    g.members.clear();
    if (!zip) {
      ++rec.missing_parts;
      continue;
    }
    int64_t held = int64_t(zip->size());
    // Parts that only name a path have no data here and add nothing, so the limit covers just the
    // bytes held in memory.
    for (const auto& p : rec.parts) held += int64_t(p.data.size());
    if (held > kMaxRecordBytes) return Fail(kErrContentMissing);
    Part p;
    p.mime = "application/zip";
    p.name = g.name + ".zip";
    p.size = int64_t(zip->size());
    p.data = std::move(*zip);
    rec.parts.push_back(std::move(p));
  }
  return Ok();
}

}  // namespace

// Unusable lines only raise missing_parts; an error comes back when the rows cannot be read, there
// are too many of them, or the size limit is passed.
Status Source::ReadFiles(Record& rec) {
  auto lines = FileSetLines(*db_, rec.id);
  if (!lines) return Fail(lines.error());
  const std::string storage = Resolved(root_);
  FileGroups groups;
  int64_t blob_bytes = 0;
  for (const auto& l : *lines) {
    if (auto st = AddFileLine(*this, rec, l, storage, groups, blob_bytes); !st) return st;
  }
  return AddDirectoryParts(rec, groups);
}

// Turns a list of URIs, one a line, into parts. Blank lines and those starting with "#" are
// skipped without being counted; any other line yields a part or raises missing_parts. Trimming
// also removes the "\r" of CRLF line ends.
void Source::UriFiles(Record& rec, std::span<const uint8_t> list) {
  const std::string storage = Resolved(root_);
  std::string_view text(reinterpret_cast<const char*>(list.data()), list.size());
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto u = urlparse::Parse(line);
    std::optional<std::string> path;
    if (u && u->scheme == "file" && (u->host.empty() || u->host == "localhost")) path = LocalFilePath(*u);
    // No hash is recorded for a URI, so the empty one passed here limits these parts to files
    // inside the profile's own storage.
    auto part = path ? ExternalFilePart(storage, *path, 0, false, "") : Result<Part>(Fail(kErrContentMissing));
    if (!part) {
      ++rec.missing_parts;
      continue;
    }
    // A part exists only if path was set, so the dereference holds. The name comes from the URI's
    // path, not from the resolved one, and so keeps a link's own name.
    part->name = LastElement(*path);
    rec.parts.push_back(std::move(*part));
  }
}

}  // namespace kivo::v1migration
