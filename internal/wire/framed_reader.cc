/*
 * Walks a chunked clip body on a borrowed stream and serves it one part at a time. NextPart only
 * marks a part as open; ReadPart and DiscardPart then move the stream, both calling NextWord when
 * the current chunk runs out. The remaining chunk count and the state flags are shared by these
 * methods, so a part has to reach its end word before the next one opens.
 */
#include "internal/wire/framed_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/wire/conn.h"

namespace kivo::wire {

// With zero parts the clip is done at once, so DiscardRemaining returns without touching the
// stream.
FramedClipReader::FramedClipReader(Reader& stream, size_t part_count)
    : s_(stream), parts_left_(part_count), done_(part_count == 0) {}

Error FramedClipReader::Failure(Error e) {
  failed_ = true;
  if (e.Is(kEOF)) return Error::Of(kUnexpectedEOF);
  return e;
}

// Hands out the same part_ object for every part, so a pointer kept from an earlier part reads the
// current one.
Result<Reader*> FramedClipReader::NextPart() {
  if (failed_) return Fail(kFramedOutOfSync);
  if (cancelled_) return Fail(kClipCancelled);
  if (part_open_) return Fail(Error::New("wire: framed clip part still open"));
  if (done_ || parts_left_ == 0) return Fail(Error::New("wire: framed clip has no more parts"));
  part_open_ = true;
  chunk_left_ = 0;
  return &part_;
}

Result<bool> FramedClipReader::NextWord(bool cancel_is_error) {
  uint8_t b[4];
  if (auto st = ReadFull(s_, b); !st) return Fail(Failure(st.error()));
  uint32_t w = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  if (w == kEndOfPart) {
    part_open_ = false;
    if (parts_left_ > 0) --parts_left_;
    if (parts_left_ == 0) done_ = true;
    return false;
  }
  // Tested before the size limit, which this word would also exceed. A cancel sets done_ but not
  // failed_.
  if (w == kCancelWord) {
    part_open_ = false;
    parts_left_ = 0;
    cancelled_ = true;
    done_ = true;
    if (cancel_is_error) return Fail(kClipCancelled);
    return false;
  }
  if (w > kMaxChunk) {
    failed_ = true;
    return Fail(Error::New(fmt::format("wire: invalid clip frame chunk size {}", w)));
  }
  chunk_left_ = w;
  return true;
}

Result<size_t> FramedClipReader::ReadPart(std::span<uint8_t> p) {
  if (cancelled_) return Fail(kClipCancelled);
  if (failed_) return Fail(kFramedOutOfSync);
  if (!part_open_) return Fail(kEOF);
  for (;;) {
    if (chunk_left_ > 0) {
      if (p.empty()) return 0;
      // Never asks for more than the chunk holds: with 5 bytes left and a 64-byte buffer it
      // requests 5, so the next word stays in the stream.
      auto n = s_.Read(p.first(std::min<size_t>(p.size(), chunk_left_)));
      if (!n) return Fail(Failure(n.error()));
      chunk_left_ -= static_cast<uint32_t>(*n);
      return *n;
    }
    auto open = NextWord(/*cancel_is_error=*/true);
    if (!open) return Fail(open.error());
    if (!*open) return Fail(kEOF);
  }
}

Status FramedClipReader::DiscardPart() {
  if (!part_open_ || done_ || failed_) return Ok();
  while (part_open_) {
    if (chunk_left_ > 0) {
      if (auto st = DiscardN(s_, chunk_left_); !st) return Fail(Failure(st.error()));
      chunk_left_ = 0;
    }
    auto open = NextWord(/*cancel_is_error=*/false);
    if (!open) return Fail(open.error());
  }
  return Ok();
}

Status FramedClipReader::DiscardRemaining() {
  if (failed_) return Fail(kFramedOutOfSync);
  if (done_) return Ok();
  if (auto st = DiscardPart(); !st) return st;
  while (!done_ && parts_left_ > 0) {
    if (auto p = NextPart(); !p) return Fail(p.error());
    if (auto st = DiscardPart(); !st) return st;
  }
  return Ok();
}

}  // namespace kivo::wire
