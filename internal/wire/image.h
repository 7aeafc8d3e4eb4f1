// Original images on the wire.
//
// Six formats travel as image files rather than in memory ("image/tiff",
// "image/jpeg", "image/gif", "image/heic", "image/heif", "image/webp", each 1
// byte to 128 MiB). TIFF originals may be packed with zstd (one frame, 512 KiB
// window, fastest level); the receiver unpacks while it stages each image in
// a file of its own with its size and SHA-256.
//
// Memory stays bounded: images stream from reader to file, the decoder
// accepts at most a 512 KiB window, and only one pack runs in the whole
// process at a time (a one-token slot that a packed image holds until it is
// closed, i.e. while its bytes are being sent).
//
// Thread-safety: free functions may be called from any thread. A
// PackedImage is read by one thread; Close may be called from any thread and
// takes effect once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/clip/snapshot.h"
#include "internal/runtime/context.h"
#include "internal/wire/clip_header.h"
#include "internal/wire/stream.h"

namespace kivo::wire {

struct PackedTIFF;

// A packed TIFF in an unlinked temporary file, positioned at its start.
// Owns the file and the process's packing slot; both are released by Close
// (or the destructor).
class PackedImage final : public ReadCloser {
 public:
  ~PackedImage() override;
  PackedImage(const PackedImage&) = delete;
  PackedImage& operator=(const PackedImage&) = delete;

  Result<size_t> Read(std::span<uint8_t> p) override;
  Result<size_t> ReadAt(std::span<uint8_t> p, int64_t offset);
  Result<int64_t> Seek(int64_t offset);
  Result<int64_t> Size() const;
  Status Close() override;

 private:
  friend Result<PackedTIFF> PackTIFF(const runtime::Context&, const std::string&, Reader&, int64_t);
  PackedImage(int fd, std::string kept_path) : fd_(fd), path_(std::move(kept_path)) {}

  int fd_;
  std::string path_;  // set only when the name could not be unlinked
  std::atomic<bool> closed_{false};
};

struct PackedTIFF {
  std::unique_ptr<PackedImage> image;
  int64_t size = 0;
};

// Packs `size` bytes of TIFF from `tiff` into a temporary file in `dir`
// ("" for the system's temporary directory). Waits for the packing slot
// until `ctx` ends. Errors: "wire: invalid TIFF size", "wire: packed TIFF
// exceeds the wire limit", the context's, the reader's and the encoder's.
Result<PackedTIFF> PackTIFF(const runtime::Context& ctx, const std::string& dir, Reader& tiff, int64_t size);

// Packs waiting for the slot right now (diagnostics, and tests that must
// know a pack is waiting before they free or cancel it).
size_t PackSlotWaiters();

// The part's bytes from its wire body: a zstd decoder for packed parts, the
// body itself otherwise. Unconsumed() counts input the decoder holds beyond
// the end of its frame.
class BodyDecoder : public ReadCloser {
 public:
  virtual size_t Unconsumed() const { return 0; }
};
Result<std::unique_ptr<BodyDecoder>> DecodeBody(const PartMeta& meta, Reader& body);

// Reads one image part (its BodySize bytes of `body`) and stages it in `dir`.
// Bytes left over after the image (e.g. after the zstd frame) are
// kUnexpectedEOF and leave no file.
Result<clip::Part> ReadOriginalImage(const std::string& dir, const PartMeta& meta, Reader& body);

// Stages exactly `size` bytes of `r` as "image-<random>" (0600) in `dir`,
// hashing them on the way. Errors: "wire: invalid original image size",
// "wire: original image size mismatch"; no file is left on failure.
Result<clip::Part> StageOriginalImage(const std::string& dir, std::string_view format, int64_t size, Reader& r);

}  // namespace kivo::wire
