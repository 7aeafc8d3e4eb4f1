/*
 * Takes a header value apart from left to right; the token helpers read from the front of a
 * string_view and move it past what they used. ParseMediaType splits off the type, sorts the
 * parameters into plain ones and numbered or extended pieces, and joins the pieces only after the
 * whole header is read, so they may come in any order. DispositionFilename builds on it and turns
 * a failure into an empty name. ToValidUtf8 stands apart and is not applied to the parsed values.
 */
#include "internal/localapi/media_type.h"

#include <cstdlib>
#include <optional>

#include "internal/encoding/encoding.h"
#include "internal/textutil/utf8.h"

namespace kivo::api {
namespace {

// The characters *, ' and % are not in the set, so a key such as filename*1* and a value such as
// UTF-8''%E2%82%AC.txt each read as one token.
bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool IsTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view Token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// An empty quoted string is a valid empty value, while an empty token gives nullopt. A backslash
// is dropped and the character after it kept, so "a\"b" yields a"b. A missing closing quote or a
// bare CR or LF refuses the value.
std::optional<std::string> QuotedOrToken(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    auto t = Token(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

// charset'language'encoded
std::optional<std::string> DecodeExtended(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  // The language between the two quotes is ignored. UTF-8''%E2%82%AC.txt has its quotes at 5 and
  // 6, so the text from 7 on is decoded.
  std::string charset = Lower(v.substr(0, q1));
  auto decoded = encoding::PercentDecode(v.substr(q2 + 1));
  if (!decoded) return std::nullopt;
  if (charset == "us-ascii" || charset == "utf-8") return decoded;
  return std::nullopt;
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view v) {
  const auto bad = [] { return Fail(Error::New("mime: invalid media parameter")); };
  MediaType mt;
  size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.remove_suffix(1);
  base = TrimLeftSpace(base);
  {
    std::string_view b = base;
    auto major = Token(b);
    if (major.empty()) return Fail(Error::New("mime: no media type"));
    if (!b.empty()) {
      if (b.front() != '/') return Fail(Error::New("mime: expected slash after first token"));
      b.remove_prefix(1);
      // Token moves b on before the second test, which therefore sees only leftovers: "text/plain"
      // passes and "text/plain x" fails.
      if (Token(b).empty() || !b.empty()) return Fail(Error::New("mime: expected token after slash"));
    }
  }
  mt.type = Lower(base);
  if (semi == std::string_view::npos) return mt;
  std::string_view rest = v.substr(semi);

  std::map<std::string, std::string> simple;
  // name -> (index -> (value, extended))
  std::map<std::string, std::map<int, std::pair<std::string, bool>>> pieces;
  for (;;) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return bad();
    rest.remove_prefix(1);
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;  // a trailing semicolon is tolerated
    std::string key = Lower(Token(rest));
    if (key.empty()) return bad();
    rest = TrimLeftSpace(rest);
    if (rest.empty() || rest.front() != '=') return bad();
    rest.remove_prefix(1);
    rest = TrimLeftSpace(rest);
    auto value = QuotedOrToken(rest);
    if (!value) return bad();

    size_t star = key.find('*');
    if (star == std::string::npos) {
      if (simple.count(key)) return Fail(Error::New("mime: duplicate parameter name"));
      simple[key] = *value;
      continue;
    }
    // For filename*1* the name is filename and the tail 1*, which gives index 1, extended.
    std::string name = key.substr(0, star);
    std::string tail = key.substr(star + 1);
    int index = 0;
    bool extended = false;
    if (tail.empty()) {
      extended = true;  // name*=charset'lang'value
    } else {
      if (!tail.empty() && tail.back() == '*') {
        extended = true;
        tail.pop_back();
      }
      // One to three digits keep the index within 0 to 999, so atoi cannot overflow.
      if (tail.empty() || tail.size() > 3) return bad();
      for (char c : tail) {
        if (c < '0' || c > '9') return bad();
      }
      if (tail.size() > 1 && tail[0] == '0') return bad();
      index = std::atoi(tail.c_str());
      if (key.find('*', star + 1) != std::string::npos && key.back() != '*') return bad();
    }
    auto& slot = pieces[name];
    // name* and name*0 share index 0, so a header holding both is refused as a duplicate.
    if (slot.count(index)) return Fail(Error::New("mime: duplicate parameter name"));
    slot[index] = {*value, extended};
  }
  // The plain values go in first and stay unless the pieces of the same name decode.
  mt.params = simple;
  for (auto& [name, parts] : pieces) {
    std::string joined;
    bool ok = true;
    // Pieces 0, 1 and 3 give the value of 0 and 1 joined; without piece 0 the pieces are dropped.
    for (int i = 0; i < static_cast<int>(parts.size()); ++i) {
      auto it = parts.find(i);
      if (it == parts.end()) {
        ok = i > 0;  // a gap ends the value
        break;
      }
      const auto& [val, ext] = it->second;
      if (!ext) {
        joined += val;
      } else if (i == 0) {
        auto d = DecodeExtended(val);
        if (!d) {
          ok = false;
          break;
        }
        joined += *d;
      } else {
        auto d = encoding::PercentDecode(val);
        if (!d) {
          ok = false;
          break;
        }
        joined += *d;
      }
    }
    if (ok) mt.params[name] = joined;
  }
  return mt;
}

std::string DispositionFilename(std::string_view value) {
  auto mt = ParseMediaType(value);
  if (!mt) return "";
  auto it = mt->params.find("filename");
  return it == mt->params.end() ? "" : it->second;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = textutil::DecodeCodePoint(s, i, cp);
    if (n == 0) {
      // Only the first bad byte of a run writes a replacement: the bytes 61 FF FE 62 become a, one
      // U+FFFD, b.
      if (!in_bad) textutil::AppendCodePoint(out, textutil::kReplacementChar);
      in_bad = true;
      ++i;
      continue;
    }
    in_bad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace kivo::api
