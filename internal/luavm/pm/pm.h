// Lua patterns over byte strings.
//
// A pattern is parsed into a small tree, compiled into matcher
// instructions and run by a backtracking matcher. The backtracking state is
// kept on an explicit stack, never on the machine stack, so the depth limit
// (1,000,000 pending alternatives and saves) bounds memory, not recursion.
// A step hook, called before every matcher instruction, lets the caller
// charge the work and stop it.
//
// Thread-safety: Find keeps no state between calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::luavm::pm {

inline constexpr int kMaxDepth = 1000000;

struct Error {
  static constexpr int kNoPos = -2;
  static constexpr int kEOS = -1;
  int pos = kNoPos;
  std::string message;
  // The message, with " at EOS" or " at N" for positioned errors.
  std::string Text() const;
};

// Called before every matcher instruction; returns true to stop the match
// ("pattern work budget exhausted"). A plain function and context keep the
// per-instruction cost to one indirect call.
struct StepHook {
  bool (*fn)(void* ctx) = nullptr;
  void* ctx = nullptr;
  // Charges n units at once, for instructions that scan the subject (%b,
  // back references); absent, fn is called once per unit.
  bool (*many)(void* ctx, uint64_t n) = nullptr;
  // Optional, both or neither: after each call of fn the matcher takes the
  // units the caller lets it count down on its own (the caller's count of
  // them is then zero) and calls fn again only once they are spent; give
  // hands back the unspent ones. The matcher gives back before every bulk
  // charge and before Find returns or throws, so the caller sees exactly
  // the units one call of fn per instruction would have charged, and the
  // instruction loop costs one decrement instead of an indirect call.
  int64_t (*take)(void* ctx) = nullptr;
  void (*give)(void* ctx, int64_t n) = nullptr;
  bool operator()() const { return fn(ctx); }
  bool Charge(uint64_t n) const {
    if (many != nullptr) return many(ctx, n);
    for (uint64_t i = 0; i < n; i++) {
      if (fn(ctx)) return true;
    }
    return false;
  }
  explicit operator bool() const { return fn != nullptr; }
};

// Capture slots of one match. Most patterns have few captures, and a subject
// can have hundreds of thousands of matches: a few slots live inline, so a
// match costs no allocation of its own.
class CaptureSlots {
 public:
  CaptureSlots() = default;
  CaptureSlots(const CaptureSlots& o) { *this = o; }
  CaptureSlots& operator=(const CaptureSlots& o) {
    if (this != &o) {
      n_ = o.n_;
      if (o.n_ <= kInline) {
        std::copy(o.inline_, o.inline_ + o.n_, inline_);
      } else {
        heap_ = o.heap_;
      }
    }
    return *this;
  }
  // Moves, so that a growing list of matches moves its slots instead of
  // copying them.
  CaptureSlots(CaptureSlots&& o) noexcept { *this = std::move(o); }
  CaptureSlots& operator=(CaptureSlots&& o) noexcept {
    if (this != &o) {
      n_ = o.n_;
      if (o.n_ <= kInline) {
        std::copy(o.inline_, o.inline_ + o.n_, inline_);
      } else {
        heap_ = std::move(o.heap_);
      }
      o.n_ = 0;
    }
    return *this;
  }
  size_t size() const { return n_; }
  void clear() { n_ = 0; }
  void resize(size_t n, uint32_t v) {
    if (n > kInline && n_ <= kInline) heap_.assign(inline_, inline_ + n_);
    if (n > kInline) heap_.resize(n, v);
    if (n <= kInline) {
      if (n_ > kInline) std::copy(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(n), inline_);
      for (size_t i = n_; i < n; i++) inline_[i] = v;
    }
    n_ = n;
  }
  uint32_t& operator[](size_t i) { return n_ <= kInline ? inline_[i] : heap_[i]; }
  uint32_t operator[](size_t i) const { return n_ <= kInline ? inline_[i] : heap_[i]; }

 private:
  static constexpr size_t kInline = 6;
  uint32_t inline_[kInline] = {};
  size_t n_ = 0;
  std::vector<uint32_t> heap_;
};

class MatchData {
 public:
  size_t CaptureLength() const { return captures_.size(); }
  bool IsPosCapture(size_t i) const { return (captures_[i] & 1) != 0; }
  uint32_t Capture(size_t i) const { return captures_[i] >> 1; }

 private:
  friend class Matcher;
  friend std::pair<std::vector<MatchData>, std::optional<Error>> Find(std::string_view, std::string_view, size_t,
                                                                      int, const StepHook&);
  CaptureSlots captures_;
};

// All matches of pattern in src from offset (at most limit; negative for no
// limit), in subject order; or the error.
std::pair<std::vector<MatchData>, std::optional<Error>> Find(std::string_view pattern, std::string_view src,
                                                               size_t offset, int limit, const StepHook& step);

}  // namespace kivo::luavm::pm
