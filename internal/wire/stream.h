// Byte streams: the seam between the wire format and whatever carries it.
//
// A Reader yields bytes in pieces; a Writer takes whole buffers. The wire
// code reaches sockets, files and test buffers only through these, so tests
// and the benchmark run the real framing over memory, and a socket is just
// another implementation (FdReader / FdWriter).
//
// Conventions: Read fills at most p.size() bytes and returns how many; it
// returns 0 only for an empty p. The end of a stream is the error kEOF; a
// stream that ends inside something that had to be whole is
// kUnexpectedEOF. Write writes all of p or fails.
//
// Thread-safety: a stream object is used by one thread at a time unless its
// own comment says otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::wire {

inline constexpr ErrorKind kEOF{"EOF"};
inline constexpr ErrorKind kUnexpectedEOF{"unexpected EOF"};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> p) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::span<const uint8_t> p) = 0;
};

// A reader that holds something to release (a decoder, a file).
class ReadCloser : public Reader {
 public:
  virtual Status Close() = 0;
};

// Fills p completely. kEOF when the stream ended before any byte,
// kUnexpectedEOF when it ended part-way.
Status ReadFull(Reader& r, std::span<uint8_t> p);

// Copies exactly n bytes (kUnexpectedEOF when r ends first) through a fixed
// buffer; returns the bytes copied so far alongside any error via `copied`.
Status CopyN(Writer& w, Reader& r, int64_t n, int64_t* copied = nullptr);

// Reads and drops exactly n bytes.
Status DiscardN(Reader& r, int64_t n);

// A buffering reader over another (the peer connection's reader: one
// 64 KiB buffer). Large reads bypass the buffer when it is empty.
class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(Reader& src, size_t size = 65536) : src_(src), buf_(size) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  Result<size_t> Read(std::span<uint8_t> p) override;
  size_t Buffered() const { return end_ - pos_; }

 private:
  Reader& src_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

// Yields at most `n` bytes of another reader, then kEOF.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& src, int64_t n) : src_(&src), left_(n < 0 ? 0 : n) {}
  Result<size_t> Read(std::span<uint8_t> p) override;
  int64_t Remaining() const { return left_; }

 private:
  Reader* src_;
  int64_t left_;
};

// Reads a byte buffer the caller keeps alive.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::span<const uint8_t> data) : data_(data) {}
  explicit MemoryReader(std::string_view s)
      : data_(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}
  Result<size_t> Read(std::span<uint8_t> p) override;
  size_t Remaining() const { return data_.size() - pos_; }
  void Rewind() { pos_ = 0; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Appends everything written to a string; records the size of each Write
// call so tests can check what went out in one write.
class StringWriter final : public Writer {
 public:
  Status Write(std::span<const uint8_t> p) override;
  std::string data;
  std::vector<size_t> writes;
};

// Drops what is written, counting the bytes.
class CountingWriter final : public Writer {
 public:
  Status Write(std::span<const uint8_t> p) override {
    bytes += p.size();
    return Ok();
  }
  int64_t bytes = 0;
};

// Plain file descriptors (sockets, pipes, files). The caller owns the fd.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<uint8_t> p) override;

 private:
  int fd_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd);
  Status Write(std::span<const uint8_t> p) override;

 private:
  int fd_;
  bool socket_;
};

}  // namespace kivo::wire
