// Duplex: the byte pipe a connection runs over.
//
// PipeDuplex joins a read descriptor and a write descriptor (a plug-in
// process's standard output and standard input, or a pipe pair in tests).
// Close may be called from any thread while another thread is blocked in
// Read or Write: both wake at once and fail with kClosedPipe. Close shuts
// the write side at once (so the peer sees the end of its input); the read
// descriptor is released when the object is destroyed, after every reader
// has left, so no descriptor number is reused under a blocked reader.
//
// Writing to a pipe whose reader has gone fails with EPIPE: constructing a
// PipeDuplex sets SIGPIPE to be ignored for the process, once.
//
// A connection's reader thread that serves a request itself must never
// sleep in a write or a wait while input may be pending (the peer could be
// waiting for its own frames to be read): TryWrite, Await and Wake let it
// wait for input and output together and be woken by another thread.
//
// Thread-safety: one reader and one writer at a time; Close and Wake from
// any thread.
#pragma once

#include <atomic>
#include <memory>

#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "plugin/rpc/frame.h"

namespace kivo::rpc {

class Duplex : public ByteReader, public ByteWriter {
 public:
  // Closes both directions; later Reads and Writes fail. Gives the first
  // failure of closing, and goes on closing after one.
  virtual Status Close() = 0;

  // Writes what fits at once without waiting; gives the count (0 when
  // nothing fits).
  virtual Result<size_t> TryWrite(std::span<const uint8_t> p) = 0;
  struct Ready {
    bool read = false;   // a Read would not block (data, end of input or an error)
    bool write = false;  // a TryWrite would take bytes (or report an error)
  };
  // Waits until reading (or, with `write`, writing) would not block, Wake
  // ran, or `deadline` (system clock) passed; kClosedPipe once closed.
  // Nothing ready means woken or timed out.
  virtual Result<Ready> Await(bool write, runtime::TimePoint deadline) = 0;
  // Ends a current Await early, or the next one if none is waiting.
  virtual void Wake() = 0;
};

class PipeDuplex final : public Duplex {
 public:
  // Takes ownership of both descriptors.
  PipeDuplex(int read_fd, int write_fd);
  ~PipeDuplex() override;
  PipeDuplex(const PipeDuplex&) = delete;
  PipeDuplex& operator=(const PipeDuplex&) = delete;

  Result<size_t> Read(std::span<uint8_t> p) override;
  Status Write(std::span<const uint8_t> p) override;
  Status Close() override;
  Result<size_t> TryWrite(std::span<const uint8_t> p) override;
  Result<Ready> Await(bool write, runtime::TimePoint deadline) override;
  void Wake() override;

 private:
  int read_fd_;
  int wake_fd_;   // eventfd, readable once Close ran
  int nudge_fd_;  // eventfd, readable after Wake until an Await takes it
  std::atomic<bool> closed_{false};
  base::Mutex write_mu_;
  int write_fd_ GUARDED_BY(write_mu_);
};

// Two connected duplexes over two pipes (close-on-exec), for tests and
// benchmarks: what one writes the other reads.
struct DuplexPair {
  std::shared_ptr<Duplex> a, b;
};
Result<DuplexPair> NewPipePair();

}  // namespace kivo::rpc
