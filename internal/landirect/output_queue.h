// The bytes a connection has yet to hand to its TLS session, kept as a
// queue of pieces so that a body's bytes travel from the buffer they were
// written into: a DATA frame's payload is a reference to the stream's own
// buffer behind the frame's 9-byte header, not a copy of it. Small output
// (frame headers, settings, window updates, pings) is gathered into pieces
// of its own so that it leaves in few writes.
//
// A write that must wait (the socket is full) is retried with exactly the
// bytes it was first given, as TLS requires: the piece at the front is never
// changed once it has been offered, and later output only ever goes behind
// it.
//
// Thread-safety: none; one connection's I/O thread owns its queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace kivo::landirect {

// A run of bytes inside a shared buffer that nothing changes once it is
// queued (the last holder may take the storage back for reuse).
struct Piece {
  std::shared_ptr<std::string> buf;
  size_t off = 0;
  size_t len = 0;
  const char* data() const { return buf->data() + off; }
};

class OutputQueue {
 public:
  // Shared pieces no larger than this are copied into gathered output.
  static constexpr size_t kCopyMax = 2048;

  // What a write took: `n` bytes (at least 1), or nothing yet because the
  // connection must wait, or a failure that ends the connection.
  struct Wrote {
    enum Kind { kTook, kWait, kFailed } kind;
    size_t n = 0;
  };
  using WriteFn = std::function<Wrote(std::span<const uint8_t>)>;
  // Called with a buffer once the queue holds no more references to it.
  using ReleaseFn = std::function<void(std::shared_ptr<std::string>)>;

  // Copies `n` small bytes onto the end.
  void AppendCopy(const void* p, size_t n);
  // Queues the piece's bytes without copying them (a few bytes are
  // copied).
  void Append(Piece p);

  size_t size() const { return bytes_; }
  bool empty() const { return bytes_ == 0; }

  // Offers the front bytes to `write` until it waits, fails or the queue is
  // empty. False on a failure. `progress` is set when any byte was taken.
  bool WriteTo(const WriteFn& write, const ReleaseFn& release, bool* progress);

 private:
  struct Entry {
    Piece piece;
    bool gathered = false;  // AppendCopy's own buffer, not a shared one
  };
  // Gathered output starts a new piece past this size: a TLS record's
  // worth.
  static constexpr size_t kGatherMax = 16 << 10;

  std::deque<Entry> q_;
  size_t bytes_ = 0;
  bool front_offered_ = false;  // the front piece was given to a write
};

}  // namespace kivo::landirect
