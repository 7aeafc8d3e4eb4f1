/*
 * Stores an original image and accepts it only after reading the stored file back. The incoming
 * stream passes through a hashing reader while it is copied, so the digest needs no second pass;
 * the file is then reopened and checked by format. JPEG headers go through libjpeg with a custom
 * source and error handler, TIFF headers are parsed here, and the other containers are left to the
 * supplied check. A failure at any step yields an error instead of a part record.
 */
#include "engine/content/original_image.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>

#include "engine/errors.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"

namespace kivo::engine::content {
namespace {

// Feeds every byte it yields into a digest.
class TeeHash final : public wire::Reader {
 public:
  TeeHash(wire::Reader& r, cryptoutil::Sha256Stream& h) : r_(r), h_(h) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    auto n = r_.Read(p);
    // Only the bytes actually returned are hashed; a short read leaves the rest of p unset.
    if (n && *n > 0) h_.Update(p.first(*n));
    return n;
  }

 private:
  wire::Reader& r_;
  cryptoutil::Sha256Stream& h_;
};

// libjpeg reads through this source manager; an error of the stream or of
// the decoder ends the header read through longjmp.
struct JpegSource {
  // mgr must stay the first member: libjpeg hands back a pointer to it, which the callbacks cast
  // to JpegSource. The same holds for JpegErr.
  jpeg_source_mgr mgr;
  wire::Reader* r;
  JOCTET buf[4096];
};

struct JpegErr {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void JpegInit(j_decompress_ptr) {}
void JpegTerm(j_decompress_ptr) {}

// Never reports a lack of data by returning FALSE: the end of the stream and a read error both
// leave got at 0 and jump back to JpegConfig, which returns false.
boolean JpegFill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  size_t got = 0;
  {
    // The result (and any error it holds) must be destroyed before longjmp
    // skips this frame.
    auto n = src->r->Read({src->buf, sizeof(src->buf)});
    if (n) got = *n;
  }
  if (got == 0) longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1);
  src->mgr.next_input_byte = src->buf;
  src->mgr.bytes_in_buffer = got;
  return TRUE;
}

// A skip may span several buffers. With count 5000 and 1000 bytes left, it uses those, refills,
// and takes 4000 from the next 4096, leaving 96. If the stream ends first, JpegFill jumps out of
// the loop.
void JpegSkip(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  while (count > 0) {
    if (src->mgr.bytes_in_buffer == 0) JpegFill(cinfo);
    size_t k = std::min<size_t>(static_cast<size_t>(count), src->mgr.bytes_in_buffer);
    src->mgr.next_input_byte += k;
    src->mgr.bytes_in_buffer -= k;
    count -= static_cast<long>(k);
  }
}

// libjpeg does not expect error_exit to return, and its default handler ends the process, so
// control jumps back to JpegConfig.
void JpegErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1); }
void JpegQuiet(j_common_ptr, int) {}
void JpegNoOutput(j_common_ptr) {}

// The configuration read of a JPEG decoder: the header up to the frame,
// giving dimensions and colour components.
bool JpegConfig(wire::Reader& r) {
  jpeg_decompress_struct cinfo{};
  JpegErr err{};
  JpegSource src{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegQuiet;
  err.mgr.output_message = JpegNoOutput;
  // The jump target must be set before jpeg_create_decompress, which can itself raise an error.
  // Because cinfo starts zeroed, destroying it is valid even then.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  src.r = &r;
  src.mgr.init_source = JpegInit;
  src.mgr.fill_input_buffer = JpegFill;
  src.mgr.skip_input_data = JpegSkip;
  src.mgr.resync_to_restart = jpeg_resync_to_restart;
  src.mgr.term_source = JpegTerm;
  cinfo.src = &src.mgr;
  // With TRUE, a stream that holds only tables and no image is an error. No pixels are decoded.
  bool ok = jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK && cinfo.image_width > 0 && cinfo.image_height > 0 &&
            cinfo.num_components > 0;
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

// Takes the most significant byte first, whichever end it lies at: the bytes 2A 00 read as
// little-endian give 0, then 42. At most 8 bytes fit the result.
uint64_t ReadUint(const uint8_t* p, int bytes, bool little) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    int k = little ? bytes - 1 - i : i;
    v = v << 8 | p[k];
  }
  return v;
}

}  // namespace

bool ValidTIFFHeader(wire::Reader& r, int64_t size) {
  uint8_t h[8];
  if (!wire::ReadFull(r, h)) return false;
  bool little;
  if (h[0] == 'I' && h[1] == 'I') little = true;
  else if (h[0] == 'M' && h[1] == 'M') little = false;
  else return false;
  const uint64_t version = ReadUint(h + 2, 2, little);
  if (version == 42) {
    const int64_t off = static_cast<int64_t>(ReadUint(h + 4, 4, little));
    // The directory must start after the 8-byte header and leave room for its 2-byte entry count;
    // in a file of 100 bytes, offsets 8 to 98 pass.
    return off >= 8 && off <= size - 2;
  }
  if (version == 43) {
    // The minimum of 24 is the 16-byte header plus an 8-byte entry count. It also keeps size - 8
    // from going negative before the cast to unsigned below.
    if (size < 24 || ReadUint(h + 4, 2, little) != 8 || ReadUint(h + 6, 2, little) != 0) return false;
    uint8_t o[8];
    if (!wire::ReadFull(r, o)) return false;
    const uint64_t off = ReadUint(o, 8, little);
    return off >= 16 && off <= static_cast<uint64_t>(size - 8);
  }
  return false;
}

Status ValidateOriginalImage(const runtime::Context& ctx, wire::Reader& stored, std::string_view mime, int64_t size,
                             const ContainerCheck& check) {
  CtxReader cr(ctx, stored);
  auto invalid = [&]() -> Status {
    // A cancelled context can make the reads fail, so it is reported as such and not blamed on the
    // image.
    if (auto e = ctx.Err()) return Fail(CtxErr(*e));
    return Fail(NewErr(kInvalidArgument, "invalid original image"));
  };
  if (mime == "image/gif" || mime == "image/webp" || mime == "image/heic" || mime == "image/heif") {
    // Without the clipboard integration's container check nothing vouches
    // for these containers, so they are refused rather than passed unseen.
    std::string reason = check ? check(ctx, cr, mime, size) : std::string(kUnsupported);
    if (reason.empty()) return Ok();
    if (auto e = ctx.Err()) return Fail(CtxErr(*e));
    return Fail(NewErr(reason, "invalid original image container"));
  }
  if (mime == "image/jpeg") return JpegConfig(cr) ? Ok() : invalid();
  if (mime == "image/tiff") return ValidTIFFHeader(cr, size) ? Ok() : invalid();
  return invalid();
}

Result<std::string> CopyOriginalImage(const runtime::Context& ctx, const fsutil::ConfinedRoot& root,
                                      std::string_view rel, const std::string& mime, int64_t size, wire::Reader& r,
                                      CopyFs& fs, const ContainerCheck& check) {
  cryptoutil::Sha256Stream hash;
  TeeHash tee(r, hash);
  // The copy must finish before the digest is taken. The check below reads the file through its
  // own stream, not through tee, so no byte is hashed twice.
  if (auto s = CopyIn(ctx, root, rel, tee, size, fs); !s) return Fail(s.error());
  auto fd = root.OpenRead(rel);
  if (!fd) return Fail(NewErr(kUnavailable, "cannot validate the stored image").WithCause(fd.error()));
  FileStream file(std::move(*fd));
  auto valid = ValidateOriginalImage(ctx, file, mime, size, check);
  (void)file.Close();
  if (!valid) return Fail(valid.error());
  const auto digest = hash.Finish();
  return encoding::HexEncode(digest);
}

Result<PartRec> ImportOriginalImage(const runtime::Context& ctx, const std::shared_ptr<const fsutil::ConfinedRoot>& dir,
                                    const std::string& dir_path, const std::string& part_id, const std::string& mime,
                                    int64_t size, wire::Reader& r, CopyFs& fs, const ContainerCheck& check) {
  auto sum = CopyOriginalImage(ctx, *dir, part_id, mime, size, r, fs, check);
  if (!sum) return Fail(sum.error());
  PartRec p;
  p.desc = {part_id, std::string(kKindRepresentation), mime, "", size, false};
  p.root = dir;
  p.rel = part_id;
  p.path = dir_path + "/" + part_id;
  p.sha256 = std::move(*sum);
  return p;
}

}  // namespace kivo::engine::content
