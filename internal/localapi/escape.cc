/*
 * Turns identifiers and key-value pairs into text that can stand in a request URL. SegmentOf adds
 * to EscapePathSegment the refusal of pieces that would alter the route, and SlashedSegmentsOf
 * applies it piece by piece; Query collects pairs and sorts and escapes them only when encoded.
 */
#include "internal/localapi/escape.h"

#include <algorithm>

#include "internal/encoding/encoding.h"

namespace kivo::api {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void PutPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  // High four bits, then low four: '/' is 0x2F and becomes %2F.
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsAlnum(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '-': case '_': case '.': case '~': case '$': case '&':
      case '+': case ':': case '=': case '@':
        out.push_back(static_cast<char>(c));
        break;
      default:
        PutPercent(out, c);
    }
  }
  return out;
}

std::string EscapeQueryComponent(std::string_view s) { return encoding::FormEscape(s); }

Result<std::string> SegmentOf(std::string_view id, std::string_view what) {
  if (id.empty() || id == "." || id == "..") {
    return Fail(Error::Coded("invalid_argument",
                             "invalid " + std::string(what) + " in request path"));
  }
  return EscapePathSegment(id);
}

Result<std::string> SlashedSegmentsOf(std::string_view key, std::string_view what) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    std::string_view piece =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty piece fails too, so "a//b" and a trailing slash are refused, while "a/b c" gives
    // "a/b%20c".
    auto seg = SegmentOf(piece, what);
    if (!seg) return seg;
    out += *seg;
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    start = slash + 1;
  }
}

Query& Query::Add(std::string key, std::string value) {
  pairs_.emplace_back(std::move(key), std::move(value));
  return *this;
}

std::string Query::Encode() const {
  auto sorted = pairs_;
  // Stable, so values that share a key keep the order in which they were added; sorting a copy
  // leaves pairs_ as it was.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    // Every pair writes at least "=", so out is empty only before the first.
    if (!out.empty()) out.push_back('&');
    out += EscapeQueryComponent(k);
    out.push_back('=');
    out += EscapeQueryComponent(v);
  }
  return out;
}

std::string Query::AppendTo(std::string_view path) const {
  if (pairs_.empty()) return std::string(path);
  return std::string(path) + "?" + Encode();
}

}  // namespace kivo::api
