// FramedClipReader: the receiver's side of one framed clip body.
//
// Each part arrives as chunks (a 4-byte big-endian length 1..65,536 and the
// bytes), closed by an end word 0; the cancel word 0xFFFFFFFF abandons the
// whole clip. Any other word breaks the framing and leaves the stream out of
// step. The reader is in one of three end states: done (all parts ended),
// cancelled (done, and the sender gave up) or failed; only the first two
// leave the stream at the next control frame (Synced).
//
// A part reader returns kEOF at the part's end marker. A stream that ends
// inside a clip is kUnexpectedEOF, never kEOF, so a cut connection cannot pass
// for a complete part.
//
// Ownership: borrows the buffered reader, which must outlive it; NextPart's
// reader belongs to the FramedClipReader. Thread-safety: none.
#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "internal/wire/stream.h"

namespace kivo::wire {

class FramedClipReader {
 public:
  FramedClipReader(Reader& stream, size_t part_count);
  FramedClipReader(const FramedClipReader&) = delete;
  FramedClipReader& operator=(const FramedClipReader&) = delete;

  // Opens the next part. Refused while a part is open or when no part is
  // left, so a caller cannot read past what the header announced.
  Result<Reader*> NextPart();
  // Skips to the end of the open part (a cancel word ends it quietly).
  Status DiscardPart();
  // Skips the rest of the clip.
  Status DiscardRemaining();

  bool Cancelled() const { return cancelled_; }
  bool Synced() const { return done_ && !failed_; }
  bool Failed() const { return failed_; }
  bool PartOpen() const { return part_open_; }

 private:
  class PartReader final : public Reader {
   public:
    explicit PartReader(FramedClipReader& f) : f_(f) {}
    Result<size_t> Read(std::span<uint8_t> p) override { return f_.ReadPart(p); }

   private:
    FramedClipReader& f_;
  };

  Result<size_t> ReadPart(std::span<uint8_t> p);
  // Reads the next word and applies it. Returns true when the part is still
  // open (a new chunk began); false when it ended (end or cancel word).
  Result<bool> NextWord(bool cancel_is_error);
  Error Failure(Error e);

  Reader& s_;
  PartReader part_{*this};
  size_t parts_left_;
  bool part_open_ = false;
  uint32_t chunk_left_ = 0;
  bool cancelled_ = false;
  bool done_;
  bool failed_ = false;
};

}  // namespace kivo::wire
