#include "internal/session/body_deadline.h"

namespace kivo::session {

int64_t UnixNs(runtime::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Result<size_t> BodyConn::Read(std::span<uint8_t> p) {
  std::optional<runtime::TimePoint> d;
  {
    base::MutexLock l(mu_);
    d = read_deadline_;
  }
  if (body_read_.load()) d = clock_.Now() + kBodyIOLimit;
  auto n = c_.Read(p, d);
  if (n && *n > 0) {
    if (auto* rx = rx_.load()) rx->store(UnixNs(clock_.Now()));
  }
  return n;
}

Status BodyConn::Write(std::span<const uint8_t> p) {
  std::optional<runtime::TimePoint> d;
  {
    base::MutexLock l(mu_);
    d = write_deadline_;
  }
  if (body_write_.load()) d = clock_.Now() + kBodyIOLimit;
  auto st = c_.Write(p, d);
  if (st && !p.empty()) {
    if (auto* tx = tx_.load()) tx->store(UnixNs(clock_.Now()));
  }
  return st;
}

void BodyConn::SetReadDeadline(std::optional<runtime::TimePoint> t) {
  base::MutexLock l(mu_);
  read_deadline_ = t;
}

void BodyConn::SetWriteDeadline(std::optional<runtime::TimePoint> t) {
  base::MutexLock l(mu_);
  write_deadline_ = t;
}

void BodyConn::StampInto(std::atomic<int64_t>* rx, std::atomic<int64_t>* tx) {
  rx_.store(rx);
  tx_.store(tx);
}

}  // namespace kivo::session
