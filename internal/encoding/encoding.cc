#include "internal/encoding/encoding.h"

#include <algorithm>
#include <array>
#include <string>

namespace kivo::encoding {
namespace {

constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kHexLower = "0123456789abcdef";

constexpr uint8_t kInvalid = 0xff;

// Character -> digit value, kInvalid for characters outside the alphabet.
using ReverseTable = std::array<uint8_t, 256>;

constexpr ReverseTable MakeReverse(std::string_view alphabet) {
  ReverseTable t{};
  for (auto& v : t) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr ReverseTable kBase64UrlRev = MakeReverse(kBase64Url);
constexpr ReverseTable kBase64StdRev = MakeReverse(kBase64Std);
constexpr ReverseTable kBase32LowerRev = MakeReverse(kBase32Lower);

// Writes `data` as digits of `bits` bits each (6 for base64, 5 for base32),
// most significant first; the last digit is filled up with zero bits.
std::string EncodeRadix(std::span<const uint8_t> data, std::string_view alphabet, int bits) {
  std::string out;
  out.reserve((data.size() * 8 + bits - 1) / bits);
  const uint32_t mask = (1u << bits) - 1;
  uint32_t acc = 0;
  int nbits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    nbits += 8;
    while (nbits >= bits) {
      nbits -= bits;
      out.push_back(alphabet[(acc >> nbits) & mask]);
    }
  }
  if (nbits > 0) out.push_back(alphabet[(acc << (bits - nbits)) & mask]);
  return out;
}

// The inverse of EncodeRadix, and strict: every character must be a digit,
// a final digit must carry at least one whole byte's last bits (so no length
// is ambiguous), and the filler bits must be zero. With these rules each
// byte string has exactly one accepted text.
// Decodes `groups` whole groups of four base64 digits from `in` into three
// bytes each at `out`; false at a character that is no digit. Group k is
// read from in[4k] before out[3k] is written, so `out` may be `in` itself.
bool DecodeGroups(const uint8_t* in, size_t groups, uint8_t* out, const ReverseTable& rev) {
  for (size_t k = 0; k < groups; ++k, in += 4, out += 3) {
    const uint8_t a = rev[in[0]], b = rev[in[1]], c = rev[in[2]], d = rev[in[3]];
    if (((a | b | c | d) & 0xc0) != 0) return false;  // a digit is below 64; kInvalid is not
    const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    out[0] = static_cast<uint8_t>(v >> 16);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v);
  }
  return true;
}

Result<Bytes> DecodeRadix(std::string_view text, const ReverseTable& rev, int bits, std::string_view name) {
  Bytes out;
  out.reserve(text.size() * bits / 8);
  uint32_t acc = 0;
  int nbits = 0;
  size_t at = 0;
  if (bits == 6) {
    // Whole groups of four characters are three bytes each and leave no
    // bits pending, so they are decoded a group at a time (a large clip
    // arrives as megabytes of base64); the rest goes the general way.
    const size_t groups = text.size() / 4;
    out.resize(groups * 3);
    if (!DecodeGroups(reinterpret_cast<const uint8_t*>(text.data()), groups, out.data(), rev)) {
      return Fail(Error::New("encoding: invalid " + std::string(name) + " character"));
    }
    at = groups * 4;
  }
  for (char c : text.substr(at)) {
    uint8_t v = rev[static_cast<uint8_t>(c)];
    if (v == kInvalid) return Fail(Error::New("encoding: invalid " + std::string(name) + " character"));
    acc = ((acc << bits) | v) & 0xffff;  // at most 8 + bits pending bits matter
    nbits += bits;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> nbits));
    }
  }
  if (nbits >= bits) return Fail(Error::New("encoding: invalid " + std::string(name) + " length"));
  if ((acc & ((1u << nbits) - 1)) != 0) {
    return Fail(Error::New("encoding: non-canonical " + std::string(name) + " trailing bits"));
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64UrlEncode(std::span<const uint8_t> data) { return EncodeRadix(data, kBase64Url, 6); }

Result<Bytes> Base64UrlDecode(std::string_view text) { return DecodeRadix(text, kBase64UrlRev, 6, "base64url"); }

std::string Base64StdEncode(std::span<const uint8_t> data) {
  std::string out = EncodeRadix(data, kBase64Std, 6);
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

// Padded form: the text is whole 4-character groups, and only the last group
// may end in one or two '='. Without the padding it must be the canonical
// unpadded text, so the padding has to be exactly what the encoder writes.
namespace {

// The padded text without its padding; any further '=' ("A===", "====",
// "AA=A") is left in it, where it is a foreign character.
Result<std::string_view> StdDigits(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(Error::New("encoding: invalid base64 length"));
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return text.substr(0, text.size() - pad);
}

}  // namespace

Result<Bytes> Base64StdDecode(std::string_view text) {
  auto body = StdDigits(text);
  if (!body) return Fail(body.error());
  return DecodeRadix(*body, kBase64StdRev, 6, "base64");
}

Result<size_t> Base64StdDecodeInPlace(std::span<char> text) {
  auto body = StdDigits(std::string_view(text.data(), text.size()));
  if (!body) return Fail(body.error());
  // Every whole group but the last, which may end short of four digits
  // once its padding is off, and then goes the general way.
  const size_t groups = body->empty() ? 0 : (body->size() - 1) / 4;
  auto* p = reinterpret_cast<uint8_t*>(text.data());
  if (!DecodeGroups(p, groups, p, kBase64StdRev)) return Fail(Error::New("encoding: invalid base64 character"));
  auto last = DecodeRadix(body->substr(groups * 4), kBase64StdRev, 6, "base64");
  if (!last) return Fail(last.error());
  std::copy(last->begin(), last->end(), p + groups * 3);
  return groups * 3 + last->size();
}

// Every group but the last decodes as the whole text's DecodeGroups would
// decode it; the last one (with its padding) is held back until Finish,
// which then checks the text as StdDigits and DecodeRadix do: the length
// first, then a foreign character anywhere, then the last group's own
// faults.
void Base64StdStream::Feed(std::string_view piece, std::string& out) {
  length_ += piece.size();
  if (foreign_) return;
  auto decode = [&](const char* in, size_t groups) {
    const size_t at = out.size();
    out.resize(at + groups * 3);
    if (!DecodeGroups(reinterpret_cast<const uint8_t*>(in), groups, reinterpret_cast<uint8_t*>(out.data() + at),
                      kBase64StdRev)) {
      foreign_ = true;
      out.resize(at);
    }
  };
  if (pending_size_ > 0) {
    const size_t take = std::min(piece.size(), 4 - pending_size_);
    std::copy_n(piece.data(), take, pending_ + pending_size_);
    pending_size_ += take;
    piece.remove_prefix(take);
    // A full group with more text after it is not the last.
    if (pending_size_ < 4 || piece.empty()) return;
    decode(pending_, 1);
    pending_size_ = 0;
    if (foreign_) return;
  }
  if (piece.empty()) return;
  const size_t groups = (piece.size() - 1) / 4;
  decode(piece.data(), groups);
  if (foreign_) return;
  piece.remove_prefix(groups * 4);
  std::copy(piece.begin(), piece.end(), pending_);
  pending_size_ = piece.size();
}

Status Base64StdStream::Finish(std::string& out) {
  if (length_ % 4 != 0) return Fail(Error::New("encoding: invalid base64 length"));
  if (foreign_) return Fail(Error::New("encoding: invalid base64 character"));
  if (pending_size_ == 0) return Ok();
  auto last = Base64StdDecode(std::string_view(pending_, pending_size_));
  if (!last) return Fail(last.error());
  out.append(last->begin(), last->end());
  pending_size_ = 0;
  return Ok();
}

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHexLower[b >> 4]);
    out.push_back(kHexLower[b & 0x0f]);
  }
  return out;
}

bool IsLowerHex(std::string_view text, size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(Error::New("encoding: invalid hex length"));
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("encoding: invalid hex character"));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string Base32LowerEncode(std::span<const uint8_t> data) { return EncodeRadix(data, kBase32Lower, 5); }

Result<Bytes> Base32LowerDecode(std::string_view text) { return DecodeRadix(text, kBase32LowerRev, 5, "base32"); }

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace kivo::encoding
