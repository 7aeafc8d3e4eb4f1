// HeapMeter: the estimated bytes held by the objects of one state family.
//
// Every object adds its size when it is made, and a table adds the growth of
// its parts before it grows; a collection sets the figure to what survived.
// Between collections the figure therefore counts garbage too: collection
// only runs between calls, so within a call that is what the process holds.
//
// A cap (0: none) is enforced through `over`, a hook the state installs: it
// is called before a growth that would pass the cap and may raise a Lua
// error (a table is then left unchanged); when it returns, the growth goes
// ahead and is counted.
//
// Thread-safety: none; the meter belongs to the task running its family.
#pragma once

#include <cstdint>

namespace kivo::luavm {

// What the allocator adds to every block it hands out (its header and
// rounding), counted with each block so that the estimate follows the
// process's real memory rather than the bytes asked for.
inline constexpr int64_t kBlockOverhead = 16;

struct HeapMeter {
  int64_t used = 0;
  int64_t cap = 0;
  void (*over)(void* ctx) = nullptr;
  void* ctx = nullptr;

  // Counts n more bytes. `moving` is what the growth copies from a block
  // that is freed afterwards: for that moment both are held, so the cap
  // must leave room for both.
  void Grow(int64_t n, int64_t moving = 0) {
    if (cap > 0 && used + n + moving > cap && over != nullptr) over(ctx);
    used += n;
  }
};

}  // namespace kivo::luavm
