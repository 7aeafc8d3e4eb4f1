/*
 * Implements the byte streams and the loops that move data between them. ReadFull and CopyN call
 * Read repeatedly because one Read may return less than asked. BufferedReader and LimitedReader
 * wrap another reader, which must outlive them, and pass its errors on.
 */
#include "internal/wire/stream.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/fsutil/atomic_file.h"

namespace kivo::wire {

Status ReadFull(Reader& r, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto n = r.Read(p.subspan(got));
    if (!n) {
      // With 4 bytes wanted, a stream ending after 2 gives kUnexpectedEOF; one ending before the
      // first gives kEOF, so a caller can tell a clean end from a cut.
      if (n.error().Is(kEOF)) return Fail(got == 0 ? kEOF : kUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
  }
  return Ok();
}

Status CopyN(Writer& w, Reader& r, int64_t n, int64_t* copied) {
  uint8_t buf[65536];
  int64_t done = 0;
  Status st = Ok();
  while (done < n) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n - done, sizeof buf));
    auto got = r.Read(std::span<uint8_t>(buf, want));
    if (!got) {
      st = Fail(got.error().Is(kEOF) ? Error::Of(kUnexpectedEOF) : got.error());
      break;
    }
    if (*got == 0) {  // a reader that makes no progress would spin forever
      st = Fail(kUnexpectedEOF);
      break;
    }
    if (auto ws = w.Write(std::span<const uint8_t>(buf, *got)); !ws) {
      st = ws;
      break;
    }
    // Counted only after the write succeeds, so copied leaves out a piece that was read but not
    // written.
    done += static_cast<int64_t>(*got);
  }
  if (copied) *copied = done;
  return st;
}

Status DiscardN(Reader& r, int64_t n) {
  CountingWriter sink;
  return CopyN(sink, r, n);
}

Result<size_t> BufferedReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return 0;
  if (pos_ == end_) {
    // Nothing buffered: a read at least as large as the buffer goes straight
    // to the source and skips a copy.
    if (p.size() >= buf_.size()) return src_.Read(p);
    auto n = src_.Read(buf_);
    if (!n) return n;
    pos_ = 0;
    end_ = *n;
  }
  // Returns what is buffered without reading more: with 10 bytes held, a request for 100 gets 10.
  size_t n = std::min(p.size(), end_ - pos_);
  std::memcpy(p.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> LimitedReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return 0;
  if (left_ <= 0) return Fail(kEOF);
  if (static_cast<int64_t>(p.size()) > left_) p = p.first(static_cast<size_t>(left_));
  auto n = src_->Read(p);
  if (n) left_ -= static_cast<int64_t>(*n);
  return n;
}

Result<size_t> MemoryReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return 0;
  if (pos_ >= data_.size()) return Fail(kEOF);
  size_t n = std::min(p.size(), data_.size() - pos_);
  std::memcpy(p.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status StringWriter::Write(std::span<const uint8_t> p) {
  data.append(reinterpret_cast<const char*>(p.data()), p.size());
  writes.push_back(p.size());
  return Ok();
}

Result<size_t> FdReader::Read(std::span<uint8_t> p) {
  // read() with a zero length returns 0, which the loop would take for the end of the stream.
  if (p.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(kEOF);
    if (errno != EINTR) return Fail(fsutil::ErrnoError("read", errno));
  }
}

FdWriter::FdWriter(int fd) : fd_(fd) {
  struct stat st {};
  // send() works only on sockets, so the kind is settled once here; if fstat fails, plain write()
  // is used.
  socket_ = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

Status FdWriter::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    // send() on a socket must not raise SIGPIPE when the peer has gone.
    ssize_t n = socket_ ? ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL)
                        : ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fsutil::ErrnoError("write", errno));
    }
    // A short write continues from done. After a failure part of p may already be out, so writing
    // p again could repeat bytes.
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace kivo::wire
