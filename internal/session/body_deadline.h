// BodyConn: the stream a session's framed connection reads and writes
// through. It keeps the connection's current read and write deadlines
// (which the handshake, probes and body transfers set and clear around
// their I/O), bounds each read or write to 30 s while a clip body moves in
// that direction (a stalled body fails with a time-out, a slow but steady
// one of any length does not), and stamps the session's traffic times on every read and write
// that moves at least one byte.
//
// Ownership: borrows the Conn, which must outlive it. The stamp targets are
// attached once the session exists (the handshake runs before it does).
// Thread-safety: one reader and one writer at a time; deadlines and stamp
// targets may be set from any thread.
#pragma once

#include <atomic>
#include <optional>

#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/session/transport.h"
#include "internal/wire/stream.h"

namespace kivo::session {

inline constexpr runtime::Duration kBodyIOLimit = std::chrono::seconds(30);

class BodyConn final : public wire::Reader, public wire::Writer {
 public:
  BodyConn(Conn& c, runtime::Clock& clock) : c_(c), clock_(clock) {}
  BodyConn(const BodyConn&) = delete;
  BodyConn& operator=(const BodyConn&) = delete;

  Result<size_t> Read(std::span<uint8_t> p) override;
  Status Write(std::span<const uint8_t> p) override;

  void SetReadDeadline(std::optional<runtime::TimePoint> t);
  void SetWriteDeadline(std::optional<runtime::TimePoint> t);
  void SetDeadline(std::optional<runtime::TimePoint> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  // While set, every read (write) gets its own deadline of kBodyIOLimit
  // from its start, in place of the connection's current one.
  void SetBodyRead(bool on) { body_read_.store(on); }
  void SetBodyWrite(bool on) { body_write_.store(on); }
  void StampInto(std::atomic<int64_t>* rx, std::atomic<int64_t>* tx);

 private:
  Conn& c_;
  runtime::Clock& clock_;
  base::Mutex mu_;
  std::optional<runtime::TimePoint> read_deadline_ GUARDED_BY(mu_), write_deadline_ GUARDED_BY(mu_);
  std::atomic<bool> body_read_{false}, body_write_{false};
  std::atomic<std::atomic<int64_t>*> rx_{nullptr}, tx_{nullptr};
};

int64_t UnixNs(runtime::TimePoint t);

}  // namespace kivo::session
