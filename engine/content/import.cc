// ImportContent: checks, reservation, building the object, registration.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/content/content_store.h"
#include "engine/content/original_image.h"
#include "engine/content/png_header.h"
#include "engine/errors.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/textutil/utf8.h"
#include "internal/wire/clip_header.h"

namespace kivo::engine::content {
namespace {

bool CoreFormat(std::string_view m) {
  return m == "text/plain" || m == "text/html" || m == "image/png" || IsOriginalImage(m) ||
         m == kDirectoryManifestMIME;
}

std::string NormalizeMIME(std::string_view m) { return textutil::ToLower(textutil::TrimSpace(m)); }

// A file given by Reader has a null Source; the cast then yields null and the file counts as no
// directory.
bool IsDirectorySource(const std::shared_ptr<FileSource>& s) {
  return dynamic_cast<DirectorySource*>(s.get()) != nullptr;
}

Error Limit(std::string msg) { return NewErr(kLimitExceeded, std::move(msg)); }
Error Invalid(std::string msg) { return NewErr(kInvalidArgument, std::move(msg)); }

// Reads exactly `size` bytes into memory, then requires the stream to end.
Result<std::string> ReadExact(const runtime::Context& ctx, wire::Reader& r, int64_t size) {
  // ImportContent has already held size between 1 and the format's limit, which bounds this
  // allocation.
  std::string out(static_cast<size_t>(size), '\0');
  CtxReader cr(ctx, r);
  size_t got = 0;
  while (got < out.size()) {
    auto n = cr.Read({reinterpret_cast<uint8_t*>(out.data()) + got, out.size() - got});
    if (!n) return Fail(InputErr(ctx, n.error()));
    got += *n;
  }
  if (auto s = ExpectEOF(ctx, r); !s) return Fail(s.error());
  return out;
}

// Whether the `size` bytes of `fd` are UTF-8, read a buffer at a time;
// each buffer is checked up to its last whole character and the rest goes
// on with the next, so a character across two buffers is checked whole.
Status CheckUtf8File(const runtime::Context& ctx, int fd, int64_t size) {
  std::vector<char> buf(256 << 10);
  size_t kept = 0;
  int64_t at = 0;
  while (at < size) {
    if (auto e = ctx.Err()) return Fail(InputErr(ctx, *e));
    // At most 3 bytes are kept from the round before, so the buffer has room and want stays above
    // zero.
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - at, static_cast<int64_t>(buf.size() - kept)));
    const ssize_t n = ::pread(fd, buf.data() + kept, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Invalid("a representation's size differs from its bytes"));
    at += n;
    const size_t filled = kept + static_cast<size_t>(n);
    size_t cut = filled;
    // On the last read cut stays at filled, so a character left unfinished at the end of the text
    // reaches ValidUtf8 and is refused.
    if (at < size) {
      // A lead byte among the last three whose character runs past them
      // starts the part kept for the next buffer.
      for (size_t back = 1; back <= 3 && back <= filled; ++back) {
        // A buffer ending in E2 82 passes over 82 as a continuation byte, finds E2 at back 2 with
        // len 3, and keeps both bytes. One ending in E2 82 AC finds E2 at back 3 and keeps
        // nothing.
        const auto c = static_cast<unsigned char>(buf[filled - back]);
        if ((c & 0xc0) == 0x80) continue;
        const size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        if (len > back) cut = filled - back;
        break;
      }
    }
    if (!textutil::ValidUtf8(std::string_view(buf.data(), cut))) return Fail(Invalid("text is not valid UTF-8"));
    kept = filled - cut;
    std::memmove(buf.data(), buf.data() + cut, kept);
  }
  return Ok();
}

}  // namespace

// Wraps the text as a single text/plain representation read from memory, so it passes the same
// checks as other content; an empty text is refused there because its size is below 1.
Result<ContentHandle> ContentStore::ImportText(const runtime::Context& ctx, std::string_view text) {
  wire::MemoryReader rd(text);
  ContentInput in;
  in.Representations.push_back(RepresentationInput{"text/plain", static_cast<int64_t>(text.size()), &rd});
  return ImportContent(ctx, in);
}

// Refusals in the checks return directly, since nothing is reserved yet. Once the budget is
// charged, a part that fails must leave through undo, which gives everything back. The object is
// reachable only from this call until it is registered, so its parts are built, and their bytes
// copied, without holding mu_ throughout.
Result<ContentHandle> ContentStore::ImportContent(const runtime::Context& ctx, const ContentInput& in) {
  // ---- checks, before anything is stored ----
  if (!sourceapp::Validate(in.SourceApplication)) return Fail(Invalid("invalid source application metadata"));
  if (in.Representations.empty() && in.Files.empty()) return Fail(Invalid("the content is empty"));
  const size_t nparts = in.Representations.size() + in.Files.size();
  if (nparts > kMaxParts) {
    // Only lent files that name themselves across restarts are exempt:
    // nothing of theirs is copied or held in memory.
    bool exempt = in.Representations.empty() && in.FileImagePNG.empty();
    for (const auto& f : in.Files)
      exempt = exempt && f.Reader == nullptr && dynamic_cast<PersistentFileSource*>(f.Source.get()) != nullptr;
    if (!exempt) return Fail(Limit("too many parts"));
  }
  std::vector<std::string> mimes;
  mimes.reserve(in.Representations.size());
  int64_t total = 0, to_copy = 0;
  for (const auto& r : in.Representations) {
    std::string m = NormalizeMIME(r.MIME);
    if (!CoreFormat(m)) return Fail(NewErr(kUnsupported, "unsupported format"));
    // Names are compared after normalising, so " Text/Plain" and "text/plain" count as the same
    // format.
    for (const auto& e : mimes)
      if (e == m) return Fail(Invalid("a format appears twice"));
    if (r.Reader == nullptr || r.Size < 1) return Fail(Invalid("a representation is empty"));
    if (r.Size > (IsOriginalImage(m) ? kMaxOriginalImageBytes : kMaxRepresentationBytes))
      return Fail(Limit("a representation is over the size limit"));
    total += r.Size;  // bounded by 4096 x 128 MiB: cannot overflow
    to_copy += r.Size;
    mimes.push_back(std::move(m));
  }
  for (const auto& f : in.Files) {
    if (textutil::TrimSpace(f.Name).empty() || f.Name.size() > kMaxFileNameBytes)
      return Fail(Invalid("a file needs a name of at most 255 bytes"));
    // Equal null tests mean that both or neither were given. ImportFile relies on this: without a
    // Source it dereferences Reader unchecked.
    if ((f.Reader == nullptr) == (f.Source == nullptr)) return Fail(Invalid("give a file either a Reader or a Source"));
    if (f.Size < 0) return Fail(Invalid("negative file size"));
    if (f.Reader != nullptr && f.Size > kMaxCopiedBytes) return Fail(Limit("a file is over the size limit"));
    // Lent files have no size limit of their own, so this sum, unlike to_copy, can overflow and is
    // checked on each addition.
    if (__builtin_add_overflow(total, f.Size, &total)) return Fail(Limit("the content is over the size limit"));
    if (f.Reader != nullptr) to_copy += f.Size;  // each <= 4 GiB, at most 4096: no overflow
  }
  // A missing callback or a result of zero or less falls back to kMaxCopiedBytes. A larger setting
  // does not raise the ceiling, because to_copy is compared with both values.
  int64_t max_total = opts_.max_total_bytes ? opts_.max_total_bytes() : 0;
  if (max_total <= 0) max_total = kMaxCopiedBytes;
  if (to_copy > kMaxCopiedBytes || to_copy > max_total) return Fail(Limit("the content is over the size limit"));

  // ---- reservation ----
  // Without eviction: content that is never committed (an unchanged
  // clipboard read, a cancelled submission) must not cost old history.
  // Only a commit may evict, so the reservation counts the history that
  // the commit could evict as room: a full history must not refuse every
  // new copy.
  int64_t owned = to_copy + static_cast<int64_t>(sourceapp::Encode(in.SourceApplication).size());
  // Lent files are left out of owned: 1000 bytes of text, a lent file of 5000 and 40 bytes of
  // encoded source metadata reserve 1040, while total is 6000.
  if (!opts_.budget->TryReserveForCommit(owned))
    return Fail(NewErr(kResourceExhausted, "not enough storage for this content").WithRetry(true));
  {
    // stored_ mirrors what this store has charged to the budget, so the two must move by the same
    // amounts here and in undo.
    base::MutexLock l(mu_);
    stored_ += owned;
  }
  std::string picture;
  // The picture is optional: when a condition fails or the budget has no room, the import goes on
  // without it instead of failing.
  if (in.Files.size() == 1 && !in.FileImagePNG.empty() && in.FileImagePNG.size() <= kMaxFileImageBytes &&
      opts_.wants_file_image && opts_.wants_file_image() && !IsDirectorySource(in.Files[0].Source) &&
      ValidPNGHeader(in.FileImagePNG)) {
    base::MutexLock l(mu_);
    if (opts_.budget->TryReserveStored(static_cast<int64_t>(in.FileImagePNG.size()))) {
      stored_ += static_cast<int64_t>(in.FileImagePNG.size());
      // Adding the picture to owned lets undo return both reservations as one amount.
      owned += static_cast<int64_t>(in.FileImagePNG.size());
      picture = in.FileImagePNG;
    }
  }

  // ---- building the object ----
  auto obj = std::make_shared<ContentObj>();
  obj->id = NewContentScopedID(opts_.instance);
  obj->source = sourceapp::Clone(in.SourceApplication);
  obj->copy_id = in.ObservationKey;
  obj->total = total;
  obj->owned = owned;
  // The one reference stands for the lease registered at the end.
  obj->refs = 1;
  obj->file_image_png = std::move(picture);
  obj->parts.reserve(nparts);

  // Reverses what was done so far: cache pins collected by ImportFile, the stored_ count, the
  // budget charge and the directory with its copied files. It takes mu_ itself, so it must be
  // called without that lock held.
  auto undo = [&](Error err) -> Result<ContentHandle> {
    {
      base::MutexLock l(mu_);
      if (!obj->cached.empty() && cache_ != nullptr) cache_->Release(obj->cached);
      stored_ -= obj->owned;
    }
    opts_.budget->ReleaseStored(obj->owned);
    RemoveDir(obj->dir);
    return Fail(std::move(err));
  };

  // One counter runs through both loops, which keeps part ids unique within the object: two
  // representations and one file become p1, p2 and p3.
  int number = 0;
  for (size_t i = 0; i < in.Representations.size(); ++i) {
    // mimes was filled in the order of Representations, so the same index gives the normalised
    // name.
    auto part = ImportRepresentation(ctx, *obj, ++number, mimes[i], in.Representations[i]);
    if (!part) return undo(part.error());
    obj->parts.push_back(std::move(*part));
  }
  for (size_t i = 0; i < in.Files.size(); ++i) {
    auto part = ImportFile(ctx, *obj, ++number, i, in.Files[i]);
    if (!part) return undo(part.error());
    obj->parts.push_back(std::move(*part));
  }

  // ---- registration ----
  base::MutexLock l(mu_);
  // Content and lease are added under one hold of mu_, so no other holder of the lock sees one
  // without the other. No step from here on returns an error, and undo is no longer needed.
  contents_.emplace(obj->id, obj);
  std::string lease = NewContentScopedID(opts_.instance);
  leases_.emplace(lease, obj);
  return HandleFor(*obj, std::move(lease));
}

// Chooses where the bytes live: original images go to a file, staged text is linked or copied into
// the directory, and the rest stays in memory. The mime must already be normalised, and Reader
// non-null, as ImportContent ensures.
Result<PartRec> ContentStore::ImportRepresentation(const runtime::Context& ctx, ContentObj& obj, int number,
                                                   const std::string& mime, const RepresentationInput& in) {
  const std::string id = fmt::format("p{}", number);
  if (IsOriginalImage(mime)) {
    if (auto s = EnsureContentDir(obj); !s) return Fail(s.error());
    return ImportOriginalImage(ctx, obj.dir_root, obj.dir, id, mime, in.Size, *in.Reader, fs_, opts_.container_check);
  }
  // Only text takes this path, because ImportStagedText checks nothing but UTF-8; a PNG that comes
  // with a File is still read below and has its header checked.
  if (in.File && (mime == "text/plain" || mime == "text/html")) return ImportStagedText(ctx, obj, id, mime, in);
  std::shared_ptr<const std::string> bytes = in.Held;
  // Held bytes are shared without a copy when their length matches the declared size; otherwise
  // the Reader supplies them. Both ways lead through the format checks below.
  if (!bytes || static_cast<int64_t>(bytes->size()) != in.Size) {
    auto read = ReadExact(ctx, *in.Reader, in.Size);
    if (!read) return Fail(read.error());
    bytes = std::make_shared<const std::string>(std::move(*read));
  }
  if (mime == "image/png" && !ValidPNGHeader(*bytes)) return Fail(Invalid("the image is not a valid PNG"));
  if ((mime == "text/plain" || mime == "text/html") && !textutil::ValidUtf8(*bytes))
    return Fail(Invalid("text is not valid UTF-8"));
  PartRec p;
  p.desc = {id, std::string(kKindRepresentation), mime, "", in.Size, false};
  p.data = std::move(bytes);
  return p;
}

// A text whose bytes sit in a file its submitter gave up: checked as UTF-8
// a buffer at a time, then linked into the content's directory (copied in
// where it lies on another file system), so it is never read whole.
Result<PartRec> ContentStore::ImportStagedText(const runtime::Context& ctx, ContentObj& obj, const std::string& id,
                                               const std::string& mime, const RepresentationInput& in) {
  const int fd = in.File->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != in.Size) {
    return Fail(Invalid("a representation's size differs from its bytes"));
  }
  // The check comes before the directory is made, so refused text does not create one. It reads
  // with pread and leaves the descriptor's offset alone.
  if (auto s = CheckUtf8File(ctx, fd, in.Size); !s) return Fail(s.error());
  if (auto s = EnsureContentDir(obj); !s) return Fail(s.error());
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  // The /proc entry is a symbolic link to the open file; AT_SYMLINK_FOLLOW makes linkat link the
  // file itself instead of that entry.
  if (::linkat(AT_FDCWD, proc.c_str(), obj.dir_root->fd(), id.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    // Whatever made the link fail, the bytes are copied instead. The rewind is needed because the
    // descriptor may arrive with its offset anywhere in the file.
    if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(NewErr(kUnavailable, "cannot store the text"));
    wire::FdReader r(fd);
    if (auto s = CopyIn(ctx, *obj.dir_root, id, r, in.Size, fs_); !s) return Fail(s.error());
  }
  PartRec p;
  p.desc = {id, std::string(kKindRepresentation), mime, "", in.Size, false};
  p.root = obj.dir_root;
  p.rel = id;
  p.path = obj.dir + "/" + id;
  p.sha256 = in.SHA256;
  return p;
}

// Makes the part of one file, either lent through its Source and only described, or copied from
// its Reader into the content's directory. number forms the part id, while index, counted over
// files alone, names the subdirectory.
Result<PartRec> ContentStore::ImportFile(const runtime::Context& ctx, ContentObj& obj, int number, size_t index,
                                         const FileInput& in) {
  PartRec p;
  p.desc.ID = fmt::format("p{}", number);
  p.desc.Kind = std::string(kKindFile);
  p.desc.Name = wire::SafeName(in.Name);
  p.desc.Size = in.Size;
  if (IsDirectorySource(in.Source)) {
    if (in.Size != 0) return Fail(Invalid("directory reference size must be zero"));
    p.desc.MIME = std::string(kDirectoryReferenceMIME);
  } else {
    p.desc.MIME = NormalizeMIME(in.MIME);
    if (p.desc.MIME.empty()) p.desc.MIME = "application/octet-stream";
  }
  if (in.Source) {
    // Opening here only proves that the source can be read and fetches its metadata; the stream is
    // closed at once and no bytes are taken.
    auto opened = in.Source->Open(ctx);
    if (!opened) return Fail(SourceErr(ctx, opened.error()));
    if (opened->Stream) (void)opened->Stream->Close();
    // The limits and total were worked out from the declared size, so a source that reports
    // another size is refused.
    if (opened->Meta.Size != in.Size) return Fail(Invalid("a file's size differs from the declared size"));
    p.src = in.Source;
    p.meta = opened->Meta;
    p.desc.Referenced = true;
    if (auto* persistent = dynamic_cast<PersistentFileSource*>(in.Source.get())) {
      base::MutexLock l(mu_);
      if (cache_ != nullptr) {
        if (auto id = cache_->PinPath(persistent->PersistentRef())) {
          p.cache = *id;
          // The pin is also noted on the object, which is where undo finds the pins to release.
          obj.cached.push_back(*id);
        }
      }
    }
    return p;
  }
  if (auto s = EnsureContentDir(obj); !s) return Fail(s.error());
  // A directory for each file keeps equal names apart: two files called a.txt become f0/a.txt and
  // f1/a.txt. It also keeps file names from meeting part ids such as p1 in the content's
  // directory.
  const std::string sub = fmt::format("f{}", index);
  if (::mkdirat(obj.dir_root->fd(), sub.c_str(), 0700) != 0)
    return Fail(NewErr(kUnavailable, "cannot store the file").WithCause(fsutil::ErrnoError("mkdir", errno)));
  const std::string rel = sub + "/" + p.desc.Name;
  if (auto s = CopyIn(ctx, *obj.dir_root, rel, *in.Reader, in.Size, fs_); !s) return Fail(s.error());
  p.root = obj.dir_root;
  p.rel = rel;
  p.path = obj.dir + "/" + rel;
  return p;
}

}  // namespace kivo::engine::content
