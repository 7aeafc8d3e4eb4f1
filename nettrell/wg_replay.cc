/*
 * Marks accepted counters in a ring of 64-bit words, first zeroing the words a newer counter moves
 * into.
 */
#include "nettrell/wg_replay.h"

#include <algorithm>

namespace kivo::nettrell::wg {

bool ReplayWindow::Accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter >> 6;
  if (counter > last_) {
    uint64_t current = last_ >> 6;
    // Capped at the ring's 128 words: a longer jump clears each word just once.
    uint64_t diff = std::min(block - current, kBlocks);
    for (uint64_t i = 1; i <= diff; ++i) ring_[(current + i) % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t bit = uint64_t{1} << (counter & 63);
  uint64_t& word = ring_[block % kBlocks];
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayWindow::Reset() {
  last_ = 0;
  ring_.fill(0);
}

}  // namespace kivo::nettrell::wg
