#include "internal/textutil/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kivo::textutil {

size_t DecodeCodePoint(std::string_view s, size_t i, char32_t& out) {
  if (i >= s.size()) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + i;
  const size_t left = s.size() - i;
  const uint8_t c = p[0];
  if (c < 0x80) {
    out = c;
    return 1;
  }
  // The allowed range of the second byte depends on the lead byte: that is
  // how overlong forms, surrogates and values above U+10FFFF are excluded
  // without decoding first.
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c == 0xe0) {
    len = 3, lo = 0xa0;
  } else if (c == 0xed) {
    len = 3, hi = 0x9f;
  } else if (c >= 0xe1 && c <= 0xef) {
    len = 3;
  } else if (c == 0xf0) {
    len = 4, lo = 0x90;
  } else if (c >= 0xf1 && c <= 0xf3) {
    len = 4;
  } else if (c == 0xf4) {
    len = 4, hi = 0x8f;
  } else {
    return 0;
  }
  if (left < len || p[1] < lo || p[1] > hi) return 0;
  char32_t cp = c & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3f);
  }
  out = cp;
  return len;
}

void AppendCodePoint(std::string& out, char32_t cp) {
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

size_t AsciiRunEnd(std::string_view s, size_t i) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & kHighBits) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<uint8_t>(s[i]) < 0x80) ++i;
  return i;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII runs are the common case (JSON documents, names, texts): skip
    // them without the general decode.
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      i = AsciiRunEnd(s, i);
      continue;
    }
    char32_t cp;
    size_t n = DecodeCodePoint(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t CountCodePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    char32_t cp;
    size_t n = DecodeCodePoint(s, i, cp);
    i += n == 0 ? 1 : n;
  }
  return count;
}

bool IsWhiteSpace(char32_t cp) {
  if (cp < 0x80) return IsAsciiWhiteSpace(static_cast<char>(cp));
  // Outside U+0085, U+00A0 and U+1680..U+3000 no code point is white space
  // (the property is stable): the letters of most texts, CJK among them,
  // are decided without the property lookup.
  if (cp < 0x1680) return cp == 0x85 || cp == 0xa0;
  return cp <= 0x3000 && u_isUWhiteSpace(static_cast<UChar32>(cp));
}

std::string_view TrimSpace(std::string_view s) {
  // Most texts begin and end in ASCII: its bytes are decided here without
  // decoding, and only a non-ASCII edge takes the Unicode path below.
  while (!s.empty() && IsAsciiWhiteSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiWhiteSpace(s.back())) s.remove_suffix(1);
  if (s.empty() || (static_cast<uint8_t>(s.front()) < 0x80 && static_cast<uint8_t>(s.back()) < 0x80)) return s;
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    size_t n = DecodeCodePoint(s, start, cp);
    if (n == 0 || !IsWhiteSpace(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back over at most three continuation bytes to the lead byte, and
    // accept it only when its sequence ends exactly at `end`.
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<uint8_t>(s[lead]) & 0xc0) == 0x80) --lead;
    char32_t cp;
    size_t n = DecodeCodePoint(s, lead, cp);
    if (n == 0 || lead + n != end || !IsWhiteSpace(cp)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  // ASCII lowers to ASCII byte by byte in the root locale; the labels and
  // search words this is asked for mostly are, and skip two conversions.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  if (s.size() > static_cast<size_t>(INT32_MAX)) return std::string(s);  // beyond ICU's index range
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kivo::textutil
