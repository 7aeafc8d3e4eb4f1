// A byte buffer that overwrites itself with zeros when it is dropped.
//
// Key material, passphrases and decrypted content of the earlier-version
// import live in SecretBytes so that every way out of a function wipes them,
// including the early returns of error paths. Moving leaves the source
// empty; copying is explicit (Clone) so that no secret is duplicated by
// accident.
//
// Thread-safety: one owner at a time.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::v1migration {

inline void Wipe(std::span<uint8_t> b) {
  if (!b.empty()) sodium_memzero(b.data(), b.size());
}
inline void Wipe(std::vector<uint8_t>& v) {
  Wipe(std::span<uint8_t>(v));
  v.clear();
}

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) {}
  explicit SecretBytes(std::span<const uint8_t> b) : b_(b.begin(), b.end()) {}
  explicit SecretBytes(std::vector<uint8_t>&& v) : b_(std::move(v)) {}
  ~SecretBytes() { Wipe(b_); }
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Wipe(b_);
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes Clone() const { return SecretBytes(std::span<const uint8_t>(b_)); }
  void Clear() { Wipe(b_); }
  // Grows by n zero bytes and returns the new room (for readers that fill
  // the buffer in place; a reallocation wipes the old storage first).
  std::span<uint8_t> Grow(size_t n) {
    if (b_.size() + n > b_.capacity()) Reserve(std::max(b_.size() + n, b_.capacity() * 2));
    size_t old = b_.size();
    b_.resize(old + n);
    return std::span<uint8_t>(b_).subspan(old);
  }
  // Room for n bytes without a later reallocation (which copies and
  // wipes); the old storage is wiped when it moves.
  void Reserve(size_t n) {
    if (n <= b_.capacity()) return;
    std::vector<uint8_t> bigger;
    bigger.reserve(n);
    bigger.assign(b_.begin(), b_.end());
    Wipe(b_);
    b_ = std::move(bigger);
  }
  void Shrink(size_t n) {
    if (n < b_.size()) {
      Wipe(std::span<uint8_t>(b_).subspan(n));
      b_.resize(n);
    }
  }

  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  std::span<const uint8_t> span() const { return b_; }
  std::span<uint8_t> span() { return b_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }

 private:
  std::vector<uint8_t> b_;
};

}  // namespace kivo::v1migration
