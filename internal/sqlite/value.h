// Arg: one value bound to a statement parameter.
//
// An Arg is made implicitly from the C++ value it stands for, so an argument
// list reads as the values themselves: `{id, revision, Blob{key}, Null{}}`.
//   integers, bool          -> INTEGER (an unsigned value above INT64_MAX is
//                              refused at bind time, never wrapped)
//   double                  -> REAL
//   string_view, const char*, std::string
//                           -> TEXT; an empty text (even a default
//                              string_view, whose data is null) binds '',
//                              never NULL
//   Blob, std::vector<uint8_t>
//                           -> BLOB; an empty blob binds X'', never NULL
//   Null, std::nullopt      -> NULL
//   std::optional<T>        -> NULL when empty, else as T
//
// Lifetime: an Arg made from an lvalue (a string, a vector, a view, a Blob)
// only views it; the viewed value must outlive the binding call. An Arg made
// from an rvalue std::string or std::vector<uint8_t> owns a copy, so an
// argument vector may be built from temporaries.
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kivo::sqlite {

struct Blob {
  std::span<const uint8_t> bytes;
};
struct Null {};

class Arg {
 public:
  Arg(Null) {}
  Arg(std::nullopt_t) {}
  Arg(bool v) : v_(int64_t{v ? 1 : 0}) {}
  Arg(int v) : v_(int64_t{v}) {}
  Arg(long v) : v_(static_cast<int64_t>(v)) {}
  Arg(long long v) : v_(static_cast<int64_t>(v)) {}
  Arg(unsigned v) : v_(int64_t{v}) {}
  Arg(unsigned long v) { SetUnsigned(v); }
  Arg(unsigned long long v) { SetUnsigned(v); }
  Arg(double v) : v_(v) {}
  Arg(std::string_view v) : v_(v) {}
  Arg(const char* v) : v_(std::string_view(v)) {}
  Arg(const std::string& v) : v_(std::string_view(v)) {}
  Arg(std::string&& v) : v_(std::move(v)) {}
  Arg(Blob v) : v_(v) {}
  Arg(const std::vector<uint8_t>& v) : v_(Blob{v}) {}
  Arg(std::vector<uint8_t>&& v) : v_(std::move(v)) {}
  template <class T>
  Arg(const std::optional<T>& v) {
    if (v) *this = Arg(*v);
  }
  template <class T>
  Arg(std::optional<T>&& v) {
    if (v) *this = Arg(std::move(*v));
  }

  // An integer too large for SQLite's 64-bit signed INTEGER.
  struct OutOfRange {};
  using Value = std::variant<Null, int64_t, double, std::string_view, std::string, Blob, std::vector<uint8_t>,
                             OutOfRange>;
  const Value& value() const { return v_; }

 private:
  template <class U>
  void SetUnsigned(U v) {
    if (v > static_cast<U>(std::numeric_limits<int64_t>::max())) {
      v_ = OutOfRange{};
    } else {
      v_ = static_cast<int64_t>(v);
    }
  }
  Value v_;
};

using Args = std::vector<Arg>;

}  // namespace kivo::sqlite
