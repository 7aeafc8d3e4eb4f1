// The sliding window that refuses replayed or too-old transport counters
// (the ring-of-blocks bitmap of RFC 6479): 8128 counters behind the newest
// one are tracked, older ones are refused.
//
// Call Accept only after the message authenticated, so that forged
// counters cannot move the window.
//
// Thread-safety: one owner (the session's receive path, under its lock).
#pragma once

#include <array>
#include <cstdint>

namespace kivo::nettrell::wg {

class ReplayWindow {
 public:
  static constexpr uint64_t kBlocks = 128;
  static constexpr uint64_t kWindowSize = (kBlocks - 1) * 64;

  // True, and remembers the counter, when it is new and not older than the
  // window and below `limit`; false otherwise.
  bool Accept(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kBlocks> ring_{};
};

}  // namespace kivo::nettrell::wg
