// The bookkeeping of a direct-first send's chunk window: which sealed
// chunks are out on the peer session (at most two, one write at a time),
// what the peer has confirmed, and the deadlines that watch progress (3 s
// without progress is a stall), confirmation (30 s without a newly
// confirmed chunk) and the relay copy (3 s after it stored everything).
//
// The window decides; its owner acts. A stall on the first attempt asks
// the owner to mark the peer slow and start the relay copy with the chunks
// in flight held back; a later stall with the copy running releases them.
// Progress, newly confirmed chunks and receipts come back through Hooks.
//
// Thread-safety: none; a window belongs to one attempt's loop.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/relaycrypto/frames.h"
#include "internal/runtime/clock.h"
#include "plugin/records.h"

namespace kivo::engine::relaysend {

inline constexpr runtime::Duration kWindowProgressWait = std::chrono::seconds(3);
inline constexpr runtime::Duration kWindowVerifyWait = std::chrono::seconds(30);
inline constexpr runtime::Duration kWindowRelayGrace = std::chrono::seconds(3);
inline constexpr size_t kWindowMaxInFlight = 2;
inline constexpr int64_t kSealTagBytes = 16;

// Where the attempt's relay copy stands.
enum class CopyState { kNone, kRunning, kStored, kFailed };

struct P2PAttempt {
  int64_t verified_bytes = 0;  // plaintext of the chunks newly confirmed
  runtime::Duration verified_for{};
  std::string outcome = "none";
};

class ChunkWindow {
 public:
  struct Hooks {
    // The first progress of the window, or any later one.
    std::function<void()> progress;
    // Chunks newly confirmed; `have` is everything the peer holds.
    std::function<void(const relaycrypto::Bitmap& have)> confirmed;
    // A stall on the first attempt: mark the peer slow and start the relay
    // copy, holding back `held` (index -> bytes the peer reported).
    std::function<void(const std::map<int64_t, int64_t>& held)> start_copy;
    // A later stall while the copy runs or stored: let the held chunks go.
    std::function<void()> release_copy;
  };
  // `sealed_size(i)`: the sealed length of chunk i.
  ChunkWindow(std::string transfer_id, int64_t total_chunks, relaycrypto::Bitmap have,
              std::function<int64_t(int64_t)> sealed_size, bool first_attempt, runtime::TimePoint now, Hooks hooks);

  int64_t remaining() const { return remaining_; }
  const relaycrypto::Bitmap& have() const { return have_; }
  const std::map<int64_t, int64_t>& in_flight() const { return in_flight_; }
  bool all_issued() const { return next_ >= total_; }
  runtime::TimePoint verify_deadline() const { return verify_deadline_; }
  std::optional<runtime::TimePoint> relay_deadline() const { return relay_deadline_; }

  // The next chunk to issue, when the window has room and no write is in
  // flight; Issued() then records it.
  std::optional<int64_t> NextToIssue(bool write_in_flight);
  void Issued(int64_t index);

  // The next deadline to wake at; a deadline-exceeded error when a stall
  // cannot be recovered (not the first attempt and no copy, or the copy
  // failed). `write_in_flight`: a chunk write has not answered.
  Result<runtime::TimePoint> Deadline(runtime::TimePoint now, bool write_in_flight, CopyState copy,
                                      P2PAttempt& attempt);

  // A chunk acknowledgement: a receipt status ("discarded", "failed") or
  // empty. Acknowledgements of other transfers or of chunks not in flight
  // are ignored.
  std::string ApplyAck(const plugin::RelayChunkAck& ack, runtime::TimePoint now, P2PAttempt& attempt);
  // A chunk write answered without error while it could not count as
  // progress by itself (not the first attempt, or the copy failed).
  void WriteDone(runtime::TimePoint now) { progress_deadline_ = now + kWindowProgressWait; }
  // The relay copy stored every chunk it set out to upload.
  void CopyStored(runtime::TimePoint now) { relay_deadline_ = now + kWindowRelayGrace; }

 private:
  void Progress(runtime::TimePoint now);
  void Confirm(const relaycrypto::Bitmap& peer, runtime::TimePoint now, P2PAttempt& attempt);

  const std::string transfer_;
  const int64_t total_;
  relaycrypto::Bitmap have_;
  const std::function<int64_t(int64_t)> sealed_size_;
  const bool first_;
  Hooks hooks_;
  std::map<int64_t, int64_t> in_flight_;
  int64_t next_ = 0;
  int64_t remaining_ = 0;
  const runtime::TimePoint started_;
  runtime::TimePoint progress_deadline_, verify_deadline_;
  std::optional<runtime::TimePoint> relay_deadline_;
};

}  // namespace kivo::engine::relaysend
