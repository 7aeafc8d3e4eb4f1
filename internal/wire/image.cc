/*
 * Packs TIFF data into a temporary zstd file for sending, and on the receiving side turns a part's
 * wire body back into a staged, hashed image file. PackTIFF takes the process-wide slot,
 * compresses into a file and passes both to a PackedImage, whose Close gives them back.
 * ReadOriginalImage chains a length limit, the decoder from DecodeBody and StageOriginalImage,
 * then checks that no input is left over. Data moves through fixed-size buffers, so memory does
 * not grow with the image.
 */
#include "internal/wire/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/fsutil/confined_root.h"
#include "internal/runtime/bounded_queue.h"

namespace kivo::wire {
namespace {

// Used by both the encoder and the decoder limit. Raising it for packing alone would produce
// frames that receivers with the old limit refuse.
constexpr int kWindowLog = 19;  // 512 KiB

// One token: whoever holds it may pack. Made at first use, free at start.
runtime::BoundedQueue<int>& PackSlot() {
  // The queue is allocated once and never freed, so an image closed during program exit still
  // finds it.
  static runtime::BoundedQueue<int>* slot = [] {
    auto* q = new runtime::BoundedQueue<int>(1);
    (void)q->TryPush(1);
    return q;
  }();
  return *slot;
}
void ReleaseSlot() { (void)PackSlot().TryPush(1); }

// With no second error, a is returned unchanged; otherwise both texts are joined and a stays
// attached as the cause.
Error Join(Error a, const std::optional<Error>& b) {
  if (!b) return a;
  return Error::New(a.Text() + "; " + b->Text()).WithCause(a);
}

Error ZstdError(size_t code) { return Error::New(std::string("wire: zstd: ") + ZSTD_getErrorName(code)); }

// Every read first checks the context, so a cancelled pack stops promptly.
class ContextReader final : public Reader {
 public:
  ContextReader(const runtime::Context& ctx, Reader& r) : ctx_(ctx), r_(r) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (auto err = ctx_.Err()) return Fail(*err);
    return r_.Read(p);
  }

 private:
  const runtime::Context& ctx_;
  Reader& r_;
};

// write may accept fewer bytes than asked, so the loop advances by what was taken until nothing is
// left. An interrupted call is repeated.
Status WriteFd(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(fsutil::ErrnoError("write", errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// Compresses exactly `size` bytes of `in` into `fd` as one zstd frame that
// declares its content size.
Status Compress(Reader& in, int64_t size, int fd) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return Fail(Error::New("wire: zstd: cannot create encoder"));
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, 1}, {ZSTD_c_windowLog, kWindowLog},
                              {ZSTD_c_nbWorkers, 0}, {ZSTD_c_contentSizeFlag, 1}}) {
    if (size_t rc = ZSTD_CCtx_setParameter(cctx.get(), param, value); ZSTD_isError(rc)) return Fail(ZstdError(rc));
  }
  // The pledged size goes into the frame header, and zstd reports an error if the input fed to it
  // adds up to anything else.
  if (size_t rc = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), static_cast<unsigned long long>(size)); ZSTD_isError(rc)) {
    return Fail(ZstdError(rc));
  }
  std::vector<uint8_t> ibuf(ZSTD_CStreamInSize()), obuf(ZSTD_CStreamOutSize());
  int64_t left = size;
  for (;;) {
    size_t got = 0;
    if (left > 0) {
      auto n = in.Read(std::span<uint8_t>(ibuf.data(), static_cast<size_t>(std::min<int64_t>(left, ibuf.size()))));
      // The input ended before size bytes arrived. A plain kEOF could be taken for a normal end,
      // so it becomes kUnexpectedEOF.
      if (!n) return Fail(n.error().Is(kEOF) ? Error::Of(kUnexpectedEOF) : n.error());
      got = *n;
      left -= static_cast<int64_t>(got);
    }
    // The read that brings left to 0 is compressed with the end directive. For 300000 bytes read
    // as 131072, 131072 and 37856, only the third call ends the frame.
    ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer ib{ibuf.data(), got, 0};
    for (;;) {
      ZSTD_outBuffer ob{obuf.data(), obuf.size(), 0};
      size_t rc = ZSTD_compressStream2(cctx.get(), &ob, &ib, mode);
      if (ZSTD_isError(rc)) return Fail(ZstdError(rc));
      if (auto st = WriteFd(fd, obuf.data(), ob.pos); !st) return st;
      // While continuing, a round is over once the input is used up, even if zstd still buffers
      // output. At the end it is over only when zstd returns 0, meaning the whole frame has been
      // flushed.
      bool finished = mode == ZSTD_e_end ? rc == 0 : ib.pos == ib.size;
      if (finished) break;
    }
    if (mode == ZSTD_e_end) return Ok();
  }
}

class ZstdBodyReader final : public BodyDecoder {
 public:
  explicit ZstdBodyReader(Reader& body) : body_(body), in_(ZSTD_DStreamInSize()) {}
  // Also correct when Init was not called or failed, since ZSTD_freeDCtx accepts null.
  ~ZstdBodyReader() override { ZSTD_freeDCtx(dctx_); }

  Status Init() {
    dctx_ = ZSTD_createDCtx();
    if (!dctx_) return Fail(Error::New("wire: zstd: cannot create decoder"));
    // A frame that asks for a larger window is refused instead of being
    // given the memory it asks for.
    if (size_t rc = ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kWindowLog); ZSTD_isError(rc)) {
      return Fail(ZstdError(rc));
    }
    return Ok();
  }

  Result<size_t> Read(std::span<uint8_t> p) override {
    if (p.empty()) return 0;
    if (frame_done_) return Fail(kEOF);
    for (;;) {
      // Fetches input only when the buffer is used up and the decoder has nothing pending.
      // Otherwise the last decoded bytes could wait on a body that has no more to give, and a
      // complete frame would end in kUnexpectedEOF.
      if (pos_ == len_ && !need_flush_) {
        auto n = body_.Read(in_);
        if (!n) return Fail(n.error().Is(kEOF) ? Error::Of(kUnexpectedEOF) : n.error());
        pos_ = 0;
        len_ = *n;
      }
      ZSTD_inBuffer ib{in_.data(), len_, pos_};
      ZSTD_outBuffer ob{p.data(), p.size(), 0};
      size_t rc = ZSTD_decompressStream(dctx_, &ob, &ib);
      pos_ = ib.pos;
      if (ZSTD_isError(rc)) return Fail(ZstdError(rc));
      // A full output buffer may leave decoded bytes inside the decoder.
      need_flush_ = ob.pos == ob.size;
      if (rc == 0) {
        frame_done_ = true;  // one frame only: whatever follows is left over
        // The closing bytes of a frame may decode to nothing; report the end rather than a read of
        // 0 bytes.
        if (ob.pos == 0) return Fail(kEOF);
      }
      if (ob.pos > 0) return ob.pos;
    }
  }
  Status Close() override { return Ok(); }
  // Bytes fetched from the body but not taken by the decoder; once the frame is done, these lie
  // behind its end.
  size_t Unconsumed() const override { return len_ - pos_; }

 private:
  Reader& body_;
  ZSTD_DCtx* dctx_ = nullptr;
  std::vector<uint8_t> in_;
  size_t pos_ = 0, len_ = 0;
  bool need_flush_ = false;
  bool frame_done_ = false;
};

class PlainBody final : public BodyDecoder {
 public:
  explicit PlainBody(Reader& r) : r_(r) {}
  Result<size_t> Read(std::span<uint8_t> p) override { return r_.Read(p); }
  Status Close() override { return Ok(); }

 private:
  Reader& r_;
};

std::string TempDir(const std::string& dir) {
  if (!dir.empty()) return dir;
  // An empty TMPDIR counts as unset.
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

}  // namespace

PackedImage::~PackedImage() { (void)Close(); }

Result<size_t> PackedImage::Read(std::span<uint8_t> p) {
  if (p.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(kEOF);
    if (errno != EINTR) return Fail(fsutil::ErrnoError("read", errno));
  }
}

// pread leaves the file position alone, so this does not disturb a sequence of Read calls.
Result<size_t> PackedImage::ReadAt(std::span<uint8_t> p, int64_t offset) {
  ssize_t n = ::pread(fd_, p.data(), p.size(), offset);
  if (n < 0) return Fail(fsutil::ErrnoError("pread", errno));
  if (n == 0 && !p.empty()) return Fail(kEOF);
  return static_cast<size_t>(n);
}

Result<int64_t> PackedImage::Seek(int64_t offset) {
  off_t o = ::lseek(fd_, offset, SEEK_SET);
  if (o < 0) return Fail(fsutil::ErrnoError("seek", errno));
  return static_cast<int64_t>(o);
}

Result<int64_t> PackedImage::Size() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return Fail(fsutil::ErrnoError("stat", errno));
  return static_cast<int64_t>(st.st_size);
}

Status PackedImage::Close() {
  // Only the first call goes on. A second one could close a descriptor number that has since been
  // reused, or put back a token while another pack is using the slot.
  if (closed_.exchange(true)) return Ok();
  std::optional<Error> err;
  if (::close(fd_) != 0) err = fsutil::ErrnoError("close", errno);
  if (!path_.empty() && ::unlink(path_.c_str()) != 0) {
    Error e = fsutil::ErrnoError("remove", errno);
    err = err ? Join(*err, e) : e;
  }
  // Reached even when close or unlink failed; otherwise one failure would block every later pack.
  ReleaseSlot();
  if (err) return Fail(*err);
  return Ok();
}

size_t PackSlotWaiters() { return PackSlot().Waiters(); }

// Until img exists, each early return must release the slot by hand. From then on PackedImage owns
// the token and the descriptor, and its Close releases both.
Result<PackedTIFF> PackTIFF(const runtime::Context& ctx, const std::string& dir, Reader& tiff, int64_t size) {
  if (auto tok = PackSlot().Pop(ctx); !tok) return Fail(tok.error());
  if (size < 1 || size > kMaxImagePart) {
    ReleaseSlot();
    return Fail(Error::New("wire: invalid TIFF size"));
  }
  std::string path = TempDir(dir) + "/kivo-packed-image-" + cryptoutil::RandHex(8);
  // O_EXCL makes the open fail if the name already exists, so no existing file is overwritten.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error e = fsutil::ErrnoError("create packed image", errno);
    ReleaseSlot();
    return Fail(e);
  }
  // Without a name nothing is left on disk after a crash.
  bool unlinked = ::unlink(path.c_str()) == 0;
  // Uses new because the constructor is private and open to this friend function, not to
  // make_unique. A path is passed only if unlink failed, so that Close can try again.
  std::unique_ptr<PackedImage> img(new PackedImage(fd, unlinked ? "" : path));

  ContextReader in(ctx, tiff);
  if (auto st = Compress(in, size, fd); !st) {
    auto closed = img->Close();
    return Fail(Join(st.error(), closed ? std::nullopt : std::optional<Error>(closed.error())));
  }
  // The file was written from its start without seeking, so the current position equals the packed
  // size.
  off_t packed = ::lseek(fd, 0, SEEK_CUR);
  if (packed <= 0 || packed > size + kMaxPackedOverhead) {
    (void)img->Close();
    return Fail(Error::New("wire: packed TIFF exceeds the wire limit"));
  }
  // Reading shares the position with writing; without this step the first Read would hit the end
  // of the file.
  if (auto s = img->Seek(0); !s) {
    (void)img->Close();
    return Fail(s.error());
  }
  return PackedTIFF{std::move(img), static_cast<int64_t>(packed)};
}

Result<std::unique_ptr<BodyDecoder>> DecodeBody(const PartMeta& meta, Reader& body) {
  if (meta.zstd_bytes == 0) return std::unique_ptr<BodyDecoder>(new PlainBody(body));
  auto dec = std::make_unique<ZstdBodyReader>(body);
  if (auto st = dec->Init(); !st) return Fail(st.error());
  return std::unique_ptr<BodyDecoder>(std::move(dec));
}

Result<clip::Part> ReadOriginalImage(const std::string& dir, const PartMeta& meta, Reader& body) {
  // Keeps the decoder, which reads ahead in large blocks, from taking bytes that belong to
  // whatever follows this part.
  LimitedReader limited(body, meta.BodySize());
  auto dec = DecodeBody(meta, limited);
  if (!dec) return Fail(dec.error());
  auto part = StageOriginalImage(dir, meta.name, meta.size, **dec);
  (void)(*dec)->Close();
  if (!part) return part;
  // Two places can hold surplus: bytes never fetched from the body, and bytes already in the
  // decoder's buffer. The image itself was staged successfully by now, so its file has to be
  // removed here.
  if (limited.Remaining() > 0 || (*dec)->Unconsumed() > 0) {
    ::unlink(part->path.c_str());
    return Fail(kUnexpectedEOF);
  }
  return part;
}

// Copies r into a newly created file while hashing the same buffers, so the digest needs no second
// pass. The size is compared only after the copy, and a failure after creation removes the file.
Result<clip::Part> StageOriginalImage(const std::string& dir, std::string_view format, int64_t size, Reader& r) {
  if (!IsOriginalImageType(format) || size < 1 || size > kMaxImagePart) {
    return Fail(Error::New("wire: invalid original image size"));
  }
  auto root = fsutil::ConfinedRoot::Open(dir);
  if (!root) return Fail(root.error());
  const std::string name = "image-" + cryptoutil::RandHex(8);
  auto fd = root->Create(name, 0600, /*exclusive=*/true);
  if (!fd) return Fail(fd.error());

  cryptoutil::Sha256Stream hash;
  // One byte beyond the declared size is let through to expose input that is too long. With size
  // 10 and 11 bytes available, copied becomes 11 and the check below fails; no more than that one
  // extra byte is written.
  LimitedReader limited(r, size + 1);
  int64_t copied = 0;
  std::optional<Error> err;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = limited.Read(buf);
    if (!n) {
      if (!n.error().Is(kEOF)) err = n.error();
      break;
    }
    hash.Update(std::span<const uint8_t>(buf.data(), *n));
    if (auto st = WriteFd(fd->get(), buf.data(), *n); !st) {
      err = st.error();
      break;
    }
    copied += static_cast<int64_t>(*n);
  }
  // Ownership is released first so that the descriptor is closed once, here, where an error from
  // close can still fail the staging.
  int fdnum = fd->release();
  if (::close(fdnum) != 0) {
    Error e = fsutil::ErrnoError("close", errno);
    err = err ? Join(*err, e) : e;
  }
  if (!err && copied != size) err = Error::New("wire: original image size mismatch");
  if (err) {
    (void)root->Remove(name);
    return Fail(*err);
  }
  clip::Part part;
  part.format = std::string(format);
  part.path = dir + "/" + name;
  part.size = size;
  auto digest = hash.Finish();
  part.sha256 = encoding::HexEncode(digest);
  return part;
}

}  // namespace kivo::wire
