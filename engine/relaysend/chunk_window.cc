#include "engine/relaysend/chunk_window.h"

#include <algorithm>

#include "internal/runtime/context.h"

namespace kivo::engine::relaysend {

ChunkWindow::ChunkWindow(std::string transfer_id, int64_t total_chunks, relaycrypto::Bitmap have,
                         std::function<int64_t(int64_t)> sealed_size, bool first_attempt, runtime::TimePoint now,
                         Hooks hooks)
    : transfer_(std::move(transfer_id)),
      total_(total_chunks),
      have_(std::move(have)),
      sealed_size_(std::move(sealed_size)),
      first_(first_attempt),
      hooks_(std::move(hooks)),
      remaining_(total_chunks - relaycrypto::CountBits(have_, total_chunks)),
      started_(now),
      progress_deadline_(now + kWindowProgressWait),
      verify_deadline_(now + kWindowVerifyWait) {}

std::optional<int64_t> ChunkWindow::NextToIssue(bool write_in_flight) {
  if (write_in_flight || in_flight_.size() >= kWindowMaxInFlight) return std::nullopt;
  while (next_ < total_ && relaycrypto::HasBit(have_, next_)) ++next_;
  if (next_ >= total_) return std::nullopt;
  return next_;
}

void ChunkWindow::Issued(int64_t index) {
  in_flight_[index] = 0;
  next_ = std::max(next_, index + 1);
}

Result<runtime::TimePoint> ChunkWindow::Deadline(runtime::TimePoint now, bool write_in_flight, CopyState copy,
                                                 P2PAttempt& attempt) {
  runtime::TimePoint b = verify_deadline_;
  if (relay_deadline_ && *relay_deadline_ < b) b = *relay_deadline_;
  if (write_in_flight && (!first_ || copy == CopyState::kFailed)) return b;
  if (now >= progress_deadline_) {
    if (copy == CopyState::kNone && first_) {
      attempt.outcome = "progress_stall";
      if (hooks_.start_copy) hooks_.start_copy(in_flight_);
    } else if (copy == CopyState::kNone || copy == CopyState::kFailed) {
      return Fail(runtime::kDeadlineExceeded);
    } else if (hooks_.release_copy) {
      hooks_.release_copy();
    }
    progress_deadline_ = now + kWindowProgressWait;
  }
  return std::min(progress_deadline_, b);
}

std::string ChunkWindow::ApplyAck(const plugin::RelayChunkAck& ack, runtime::TimePoint now, P2PAttempt& attempt) {
  auto it = in_flight_.find(ack.index);
  if (it == in_flight_.end() || ack.transfer_id != transfer_) return "";
  if (ack.status == "completed") {
    remaining_ = 0;
  } else if (ack.status == "discarded") {
    return "discarded";
  } else if (ack.status == "recorded" || ack.status == "duplicate") {
    auto peer = relaycrypto::DecodeBitmap(ack.have_bitmap, total_);
    if (peer && relaycrypto::HasBit(*peer, ack.index)) Confirm(*peer, now, attempt);
  } else if (ack.status == "progress") {
    if (ack.bytes_received > it->second && ack.bytes_received < sealed_size_(ack.index)) {
      it->second = ack.bytes_received;
      Progress(now);
    }
  } else if (ack.status == "rejected") {
    attempt.outcome = "chunk_failed";
    return "failed";
  }
  return "";
}

void ChunkWindow::Progress(runtime::TimePoint now) {
  progress_deadline_ = now + kWindowProgressWait;
  if (hooks_.progress) hooks_.progress();
}

void ChunkWindow::Confirm(const relaycrypto::Bitmap& peer, runtime::TimePoint now, P2PAttempt& attempt) {
  int64_t sum = 0;
  for (int64_t i = 0; i < total_; ++i) {
    if (!relaycrypto::HasBit(peer, i) || relaycrypto::HasBit(have_, i)) continue;
    in_flight_.erase(i);
    relaycrypto::SetBit(have_, i);
    // "completed" already set it to 0; a late confirmation must not go below.
    if (remaining_ > 0) --remaining_;
    sum += sealed_size_(i) - kSealTagBytes;
  }
  if (sum == 0) return;
  Progress(now);
  verify_deadline_ = now + kWindowVerifyWait;
  attempt.verified_bytes += sum;
  attempt.verified_for = now - started_;
  if (hooks_.confirmed) hooks_.confirmed(have_);
}

}  // namespace kivo::engine::relaysend
