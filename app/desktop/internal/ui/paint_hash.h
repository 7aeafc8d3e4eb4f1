// Paint hashing: the mixing the element layer folds an element's paint
// fields (element.h) into, giving the signatures frame reuse and damage
// compare between frames. A signature stands for a picture only within
// one process: pointers (icons, pictures) count by address.
//
// Thread-safety: pure functions and a plain accumulator; no shared state.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/desktop/internal/ui/color.h"

namespace kivo::ui {

inline uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

inline uint64_t HashBytes(uint64_t h, const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  uint64_t x = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) x = (x ^ b[i]) * 1099511628211ull;
  return Mix(h, x);
}

inline uint64_t HashStr(uint64_t h, std::string_view s) { return HashBytes(h, s.data(), s.size()); }

template <class T>
uint64_t HashPod(uint64_t h, const T& v) {
  return HashBytes(h, &v, sizeof v);
}

inline uint64_t HashColor(uint64_t h, Color c) {
  return Mix(h, (uint64_t{c.r} << 24) | (uint64_t{c.g} << 16) | (uint64_t{c.b} << 8) | c.a);
}

// Folds the fields an element's PaintFields visits into its paint
// signature, recursing into the structs that list their own.
struct PaintHash {
  uint64_t h = 0;

  template <class T>
  void operator()(std::string_view /*name*/, const T& v) {
    Add(v);
  }
  void Add(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    h = Mix(h, bits);
  }
  void Add(bool v) { h = Mix(h, v ? 1 : 2); }
  template <class T>
  requires std::is_integral_v<T> || std::is_enum_v<T>
  void Add(T v) { h = Mix(h, static_cast<uint64_t>(v)); }
  void Add(Color c) { h = HashColor(h, c); }
  void Add(const std::string& s) { h = HashStr(h, s); }
  template <class T>
  void Add(const std::optional<T>& v) {
    h = Mix(h, v.has_value());
    if (v) Add(*v);
  }
  template <class T>
  void Add(const std::vector<T>& v) {
    h = Mix(h, v.size());
    for (const T& x : v) Add(x);
  }
  template <class T>
  void Add(const std::shared_ptr<T>& p) {
    h = Mix(h, reinterpret_cast<uintptr_t>(p.get()));
  }
  template <class T>
  requires requires(const T& t, PaintHash& self) { t.PaintFields(self); }
  void Add(const T& v) { v.PaintFields(*this); }
  template <class T>
  uint64_t Of(const T& v) {
    Add(v);
    return h;
  }
};

}  // namespace kivo::ui
