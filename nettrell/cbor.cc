/*
 * Turns bytes into a tree of Values and writes the same encoding back out. Decode runs one Reader
 * from level 0: Item reads a head byte, gets its number from Argument, hands major type 7 to
 * Simple and open-ended items to Indefinite, and recurses for nested content. They share one
 * cursor, and the first error ends the whole decode with no partial tree. In the Writer, Head
 * precedes every payload, and whoever writes an array or map header must follow it with exactly
 * that many items or pairs.
 */
#include "nettrell/cbor.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "internal/textutil/utf8.h"

namespace kivo::nettrell::cbor {

// Booleans, floats and simple values share one name, so a message built from it can't tell them
// apart.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kUint:
      return "positive integer";
    case Kind::kNegInt:
      return "negative integer";
    case Kind::kBytes:
      return "byte string";
    case Kind::kText:
      return "UTF-8 text string";
    case Kind::kArray:
      return "array";
    case Kind::kMap:
      return "map";
    case Kind::kBool:
      return "primitives";
    case Kind::kNull:
      return "null";
    case Kind::kUndefined:
      return "undefined";
    case Kind::kFloat:
      return "primitives";
    case Kind::kSimple:
      return "primitives";
  }
  return "unknown";
}

namespace {

constexpr uint8_t kBreak = 0xff;

class Reader {
 public:
  Reader(std::span<const uint8_t> d, int max_depth) : d_(d), max_depth_(max_depth) {}

  Result<Value> Item(int depth) {
    // The top item is level 0, so a bound of 1 admits an array and its elements, but nothing
    // inside those elements.
    if (depth > max_depth_) return Fail(Error::New("cbor: exceeded max nested level " + std::to_string(max_depth_)));
    if (pos_ >= d_.size()) return Fail(Eof());
    uint8_t ib = d_[pos_++];
    uint8_t major = ib >> 5, ai = ib & 0x1f;
    // Major 7 leaves before the check for 31 because there 31 is the break code, which Simple
    // reports with its own error.
    if (major == 7) return Simple(ai);
    if (ai == 31) {
      if (major == 0 || major == 1 || major == 6) return Fail(Error::New("cbor: invalid additional information 31"));
      return Indefinite(major, depth);
    }
    auto arg = Argument(ai);
    if (!arg) return Fail(arg.error());
    uint64_t n = *arg;
    Value v;
    switch (major) {
      case 0:
        v.kind = Kind::kUint;
        v.u = n;
        return v;
      case 1:
        v.kind = Kind::kNegInt;
        v.u = n;
        return v;
      case 2:
      case 3: {
        // Compared with the bytes left, not as pos_ + n, which could wrap for a declared length
        // near 2^64.
        if (n > d_.size() - pos_) return Fail(Eof());
        v.kind = major == 2 ? Kind::kBytes : Kind::kText;
        v.str.assign(reinterpret_cast<const char*>(d_.data() + pos_), static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        if (major == 3 && !textutil::ValidUtf8(v.str)) return Fail(Error::New("cbor: invalid UTF-8 string"));
        return v;
      }
      case 4: {
        // Every item takes at least one byte: a count beyond what is left
        // cannot be honest, and is refused before anything is reserved.
        if (n > d_.size() - pos_) return Fail(Eof());
        v.kind = Kind::kArray;
        v.items.reserve(static_cast<size_t>(n));
        for (uint64_t i = 0; i < n; ++i) {
          auto it = Item(depth + 1);
          if (!it) return Fail(it.error());
          v.items.push_back(std::move(*it));
        }
        return v;
      }
      case 5: {
        // A pair takes at least two bytes, one for the key and one for the value: with 5 bytes
        // left, a count of 3 is refused.
        if (n > (d_.size() - pos_) / 2) return Fail(Eof());
        v.kind = Kind::kMap;
        v.map.reserve(static_cast<size_t>(n));
        for (uint64_t i = 0; i < n; ++i) {
          auto k = Item(depth + 1);
          if (!k) return Fail(k.error());
          auto val = Item(depth + 1);
          if (!val) return Fail(val.error());
          // Keys may be of any kind, and duplicates are kept side by side in input order; choosing
          // between them is left to the caller.
          v.map.emplace_back(std::move(*k), std::move(*val));
        }
        return v;
      }
      default:  // 6: a tag; its content stands for it
        // A tag uses up a level although it leaves no node in the tree, so a long chain of tags
        // hits the depth bound instead of recursing freely.
        return Item(depth + 1);
    }
  }

  size_t pos() const { return pos_; }

 private:
  static Error Eof() { return Error::New("cbor: unexpected EOF"); }

  // Values below 24 sit in the head byte itself; 24 to 27 announce 1, 2, 4 or 8 big-endian bytes.
  // For 19 01 00, ai is 25, two bytes follow and the result is 256.
  Result<uint64_t> Argument(uint8_t ai) {
    if (ai < 24) return ai;
    if (ai > 27) return Fail(Error::New("cbor: invalid additional information " + std::to_string(ai)));
    size_t len = size_t{1} << (ai - 24);
    if (len > d_.size() - pos_) return Fail(Eof());
    uint64_t n = 0;
    for (size_t i = 0; i < len; ++i) n = (n << 8) | d_[pos_ + i];
    pos_ += len;
    return n;
  }

  Result<Value> Simple(uint8_t ai) {
    Value v;
    if (ai < 20) {
      v.kind = Kind::kSimple;
      v.u = ai;
      return v;
    }
    switch (ai) {
      case 20:
      case 21:
        v.kind = Kind::kBool;
        v.b = ai == 21;
        return v;
      case 22:
        v.kind = Kind::kNull;
        return v;
      case 23:
        v.kind = Kind::kUndefined;
        return v;
      case 24: {
        if (pos_ >= d_.size()) return Fail(Eof());
        uint8_t s = d_[pos_++];
        // The two-byte form is refused for numbers below 32, so f8 14 is an error and not a second
        // spelling of false (f4).
        if (s < 32) return Fail(Error::New("cbor: invalid simple value " + std::to_string(s) + " for type primitives"));
        v.kind = Kind::kSimple;
        v.u = s;
        return v;
      }
      case 25:
      case 26:
      case 27: {
        auto arg = Argument(ai);
        if (!arg) return Fail(arg.error());
        v.kind = Kind::kFloat;
        v.f = ai == 25 ? HalfToDouble(static_cast<uint16_t>(*arg))
              : ai == 26 ? static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(*arg)))
                         : std::bit_cast<double>(*arg);
        return v;
      }
      case 31:
        return Fail(Error::New("cbor: unexpected \"break\" code"));
      default:
        return Fail(Error::New("cbor: invalid additional information " + std::to_string(ai)));
    }
  }

  // Widens a half-precision float: 0x3c00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 =
  // 1.0. With exponent 0 there is no implicit leading bit, so 0x0001 is 2^-24.
  static double HalfToDouble(uint16_t h) {
    int exp = (h >> 10) & 0x1f;
    int mant = h & 0x3ff;
    double val;
    if (exp == 0) {
      val = std::ldexp(mant, -24);
    } else if (exp != 31) {
      val = std::ldexp(mant + 1024, exp - 25);
    } else {
      val = mant == 0 ? INFINITY : NAN;
    }
    // The sign goes on last, so 0x8000 yields -0.0 and 0xfc00 negative infinity.
    return (h & 0x8000) ? -val : val;
  }

  // Consumes the byte only when it is the break. Callers rule out the end of input first, so false
  // means another item starts here.
  bool AtBreak() {
    if (pos_ < d_.size() && d_[pos_] == kBreak) {
      ++pos_;
      return true;
    }
    return false;
  }

  Result<Value> Indefinite(uint8_t major, int depth) {
    Value v;
    if (major == 2 || major == 3) {
      v.kind = major == 2 ? Kind::kBytes : Kind::kText;
      for (;;) {
        if (pos_ >= d_.size()) return Fail(Eof());
        if (AtBreak()) break;
        uint8_t ib = d_[pos_];
        // Chunks must be definite-length strings of the same major type. Text chunks pass through
        // Item and are validated one by one, so a character split across two chunks is an error.
        if ((ib >> 5) != major || (ib & 0x1f) == 31)
          return Fail(Error::New("cbor: wrong element type for indefinite-length string"));
        auto chunk = Item(depth + 1);
        if (!chunk) return Fail(chunk.error());
        v.str += chunk->str;
      }
      return v;
    }
    if (major == 4) {
      v.kind = Kind::kArray;
      for (;;) {
        if (pos_ >= d_.size()) return Fail(Eof());
        if (AtBreak()) break;
        auto it = Item(depth + 1);
        if (!it) return Fail(it.error());
        v.items.push_back(std::move(*it));
      }
      return v;
    }
    v.kind = Kind::kMap;
    for (;;) {
      if (pos_ >= d_.size()) return Fail(Eof());
      // A break is looked for only where a key would start. After a key it reaches Simple and
      // fails, so a map can't end on half a pair.
      if (AtBreak()) break;
      auto k = Item(depth + 1);
      if (!k) return Fail(k.error());
      auto val = Item(depth + 1);
      if (!val) return Fail(val.error());
      v.map.emplace_back(std::move(*k), std::move(*val));
    }
    return v;
  }

  std::span<const uint8_t> d_;
  // Stays at or below d_.size(), which keeps the unsigned "bytes left" subtractions from wrapping.
  size_t pos_ = 0;
  int max_depth_;
};

}  // namespace

Result<Value> Decode(std::span<const uint8_t> data, int max_depth) {
  if (data.empty()) return Fail(Error::New("cbor: unexpected EOF"));
  Reader r(data, max_depth);
  auto v = r.Item(0);
  if (!v) return v;
  // For 01 02 the item ends at index 1, so the message reports 1 byte starting at index 1.
  if (r.pos() != data.size())
    return Fail(Error::New("cbor: " + std::to_string(data.size() - r.pos()) +
                           " bytes of extraneous data starting at index " + std::to_string(r.pos())));
  return v;
}

// Picks the shortest form that holds v: 23 fits in the head byte, 24 takes one more byte, and 500
// under major 0 becomes 19 01 f4.
void Writer::Head(uint8_t major, uint64_t v) {
  uint8_t m = static_cast<uint8_t>(major << 5);
  if (v < 24) {
    out_.push_back(static_cast<uint8_t>(m | v));
    return;
  }
  int len = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffffu ? 4 : 8;
  out_.push_back(static_cast<uint8_t>(m | (len == 1 ? 24 : len == 2 ? 25 : len == 4 ? 26 : 27)));
  for (int i = len - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::Int(int64_t v) {
  if (v >= 0) {
    Head(0, static_cast<uint64_t>(v));
  } else {
    // Negative v is stored as -1 - v, so -500 is written as 499. Adding 1 before negating keeps
    // INT64_MIN from overflowing.
    Head(1, static_cast<uint64_t>(-(v + 1)));
  }
}

void Writer::Bytes(std::span<const uint8_t> b) {
  Head(2, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::Text(std::string_view s) {
  Head(3, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

}  // namespace kivo::nettrell::cbor
