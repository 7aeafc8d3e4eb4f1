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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

class MatchData {
 public:
  size_t CaptureLength() const { return captures_.size(); }
  bool IsPosCapture(size_t i) const { return (captures_[i] & 1) != 0; }
  uint32_t Capture(size_t i) const { return captures_[i] >> 1; }

 private:
  friend class Matcher;
  friend std::pair<std::vector<MatchData>, std::optional<Error>> Find(std::string_view, std::string_view, size_t,
                                                                      int, const StepHook&);
  std::vector<uint32_t> captures_;
};

// All matches of pattern in src from offset (at most limit; negative for no
// limit), in subject order; or the error.
std::pair<std::vector<MatchData>, std::optional<Error>> Find(std::string_view pattern, std::string_view src,
                                                               size_t offset, int limit, const StepHook& step);

}  // namespace kivo::luavm::pm
