#include "app/desktop/internal/announcements/announcements.h"

#include <locale.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "internal/encoding/encoding.h"
#include "internal/releaseinfo/releaseinfo.h"

namespace kivo::announcements {
namespace {

using namespace std::chrono_literals;

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = Hex(s[i + 1]), l = Hex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}


bool Digits(std::string_view s, size_t at, size_t n, int* v) {
  if (at + n > s.size()) return false;
  int x = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    x = x * 10 + (s[i] - '0');
  }
  *v = x;
  return true;
}

// The host without port and without IPv6 brackets.
std::string BareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool Lower(std::string_view s, std::string_view want) {
  if (s.size() != want.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != want[i]) return false;
  }
  return true;
}

}  // namespace

bool IsRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) ||
      s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      sec > 59) {
    return false;
  }
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at < s.size() && s[at] == 'Z') return at + 1 == s.size();
  int oh = 0, om = 0;
  if (at + 6 != s.size() || (s[at] != '+' && s[at] != '-') || !Digits(s, at + 1, 2, &oh) || s[at + 3] != ':' ||
      !Digits(s, at + 4, 2, &om)) {
    return false;
  }
  return oh <= 23 && om <= 59;
}

bool AllowedFeedURL(std::string_view text) {
  auto u = httpcurl::SplitUrl(std::string(Trim(text)));
  if (!u || u->has_credentials || u->host.empty()) return false;
  if (Lower(u->scheme, "https")) return true;
  if (!Lower(u->scheme, "http")) return false;
  const std::string host = BareHost(u->host);
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool AllowedActionURL(std::string_view text) {
  text = Trim(text);
  if (text.size() > kActionURLLimit) return false;
  auto u = httpcurl::SplitUrl(std::string(text));
  return u && !u->has_credentials && !u->host.empty() && Lower(u->scheme, "https");
}

std::string DefaultEndpoint() {
  const char* env = std::getenv("KIVO_ANNOUNCEMENTS_URL");
  if (env != nullptr) {
    std::string_view v = Trim(env);
    if (!v.empty()) return std::string(v);
  }
  return std::string("https://") + KIVO_RELEASE_HOST + "/announcements";
}

Result<std::string> RequestURL(const std::string& endpoint, std::string_view target_version, std::string_view channel,
                               std::string_view locale) {
  auto u = httpcurl::SplitUrl(std::string(Trim(endpoint)));
  if (!u) return Fail(Error::New("invalid announcements endpoint: not a URL"));
  std::string url = u->url;
  if (size_t hash = url.find('#'); hash != std::string::npos) url.resize(hash);
  std::map<std::string, std::vector<std::string>> query;
  if (size_t q = url.find('?'); q != std::string::npos) {
    std::string_view rest = std::string_view(url).substr(q + 1);
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      auto k = FormDecode(pair.substr(0, eq));
      auto v = FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (!k || !v) return Fail(Error::New("invalid announcements endpoint: bad query"));
      query[*k].push_back(*v);
    }
    url.resize(q);
  }
  query["product"] = {"desktop"};
  if (auto v = Trim(target_version); !v.empty()) query["target_version"] = {std::string(v)};
  if (auto l = Trim(locale); !l.empty()) query["locale"] = {std::string(l)};
  if (channel == "stable" || channel == "alpha") query["channel"] = {std::string(channel)};
  std::string encoded;
  for (const auto& [k, vs] : query) {
    for (const std::string& v : vs) {
      if (!encoded.empty()) encoded += '&';
      encoded += encoding::FormEscape(k) + "=" + encoding::FormEscape(v);
    }
  }
  return url + "?" + encoded;
}

namespace {

// Reads the feed straight into its records in one pass over the bytes,
// without building a document: the announcements array's objects become
// Announcements, every other value is only checked. It accepts exactly
// the JSON a strict reader does (RFC 8259, well-formed UTF-8, no number
// that overflows a double; a leading byte-order mark and anything after
// a NUL byte past the document are let through, as such readers do). A
// value of the wrong type for a known member is a broken document.
// Containers nest to any depth without recursion.
class FeedScanner {
 public:
  explicit FeedScanner(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}

  // False for a broken document or one whose announcements are no list.
  bool Read(std::vector<Announcement>& out) {
    if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
        return false;
      p_ += 3;
    }
    Space();
    if (!Take('{')) return false;
    bool seen_list = false;
    std::string key;
    if (!Close('}')) {
      do {
        if (!Key(&key)) return false;
        if (key != "announcements") {
          if (!SkipValue()) return false;
        } else if (At('[')) {
          seen_list = true;
          if (!List(out)) return false;
        } else if (!Null()) {
          return false;  // an object, a string, a number where the list belongs
        }
        Space();
      } while (Take(','));
      if (!Take('}')) return false;
    }
    Space();
    return seen_list && (p_ == end_ || *p_ == '\0');
  }

 private:
  void Space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool At(char c) const { return p_ != end_ && *p_ == c; }
  bool Take(char c) {
    if (!At(c)) return false;
    ++p_;
    return true;
  }
  // After an opening bracket: the matching close of an empty container.
  bool Close(char c) {
    Space();
    return Take(c);
  }
  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  bool Null() { return Word("null"); }
  // A member's name and its colon, with the space around them; the value
  // starts at p_.
  bool Key(std::string* into) {
    Space();
    if (!String(into)) return false;
    Space();
    if (!Take(':')) return false;
    Space();
    return true;
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(uint32_t* v) {
    if (end_ - p_ < 4) return false;
    uint32_t x = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigit(p_[i]);
      if (d < 0) return false;
      x = x * 16 + static_cast<uint32_t>(d);
    }
    p_ += 4;
    *v = x;
    return true;
  }
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // The length of the well-formed UTF-8 sequence at p (its first byte is
  // not ASCII), or 0.
  size_t Utf8Length(const char* p) const {
    auto at = [&](size_t i) -> int { return p + i < end_ ? static_cast<unsigned char>(p[i]) : -1; };
    auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
    const int b0 = at(0);
    if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
    if (in(b0, 0xE0, 0xEF)) {
      const int lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
      return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(b0, 0xF0, 0xF4)) {
      const int lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
      return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
  }
  // A string at p_, decoded into `into` when that is given.
  bool String(std::string* into) {
    if (!Take('"')) return false;
    if (into != nullptr) into->clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++p_;
          continue;
        }
        const size_t n = Utf8Length(p_);
        if (n == 0) return false;
        p_ += n;
      }
      if (into != nullptr) into->append(run, p_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low half alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!Word("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (into != nullptr) AppendUtf8(*into, cp);
          continue;
        }
        default: return false;
      }
      if (into != nullptr) *into += plain;
    }
  }
  // A number at p_ in JSON's grammar whose value fits a double.
  bool Number() {
    const char* start = p_;
    bool exact = true;  // an integer short enough to need no conversion
    Take('-');
    if (Take('0')) {
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    auto digits = [&] {
      const char* d = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != d;
    };
    if (Take('.')) {
      exact = false;
      if (!digits()) return false;
    }
    if (At('e') || At('E')) {
      ++p_;
      exact = false;
      if (!Take('+')) Take('-');
      if (!digits()) return false;
    }
    if (exact && p_ - start <= 18) return true;
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string text(start, p_);
    return std::isfinite(::strtod_l(text.c_str(), nullptr, c_locale));
  }
  // A scalar at p_: string, number or literal.
  bool Scalar() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return String(nullptr);
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Null();
      default: return Number();
    }
  }
  // Any value at p_, checked and dropped.
  bool SkipValue() {
    std::vector<char> open;  // the containers around p_, innermost last
    for (;;) {
      Space();
      if (At('{') || At('[')) {
        const char close = *p_ == '{' ? '}' : ']';
        ++p_;
        if (!Close(close)) {
          open.push_back(close);
          if (close == '}' && !Key(nullptr)) return false;
          continue;  // to the first value inside
        }
      } else if (!Scalar()) {
        return false;
      }
      // A value ended: close what ends with it, then the next one.
      for (;;) {
        if (open.empty()) return true;
        Space();
        if (Take(',')) {
          if (open.back() == '}' && !Key(nullptr)) return false;
          break;
        }
        if (!Take(open.back())) return false;
        open.pop_back();
      }
    }
  }

  // The announcements array at p_: each element an announcement object.
  bool List(std::vector<Announcement>& out) {
    ++p_;
    if (Close(']')) return true;
    do {
      Space();
      if (!At('{')) return false;  // an element that is no object
      if (!Entry(out.emplace_back())) return false;
      Space();
    } while (Take(','));
    return Take(']');
  }

  // One announcement object at p_. Known members are strings (or null, which
  // leaves the field as it was; an expiry of null has none), the
  // acknowledgement a boolean or null; other members may hold anything.
  bool Entry(Announcement& a) {
    ++p_;
    if (Close('}')) return true;
    std::string key;
    do {
      if (!Key(&key)) return false;
      if (key == "requireAcknowledgement") {
        if (Word("true")) {
          a.require_acknowledgement = true;
        } else if (Word("false")) {
          a.require_acknowledgement = false;
        } else if (!Null()) {
          return false;
        }
      } else if (key == "endsAt") {
        if (At('"')) {
          if (!String(&a.ends_at.emplace())) return false;
        } else if (Null()) {
          a.ends_at.reset();
        } else {
          return false;
        }
      } else if (std::string* into = key == "id"            ? &a.id
                                     : key == "severity"    ? &a.severity
                                     : key == "title"       ? &a.title
                                     : key == "content"     ? &a.content
                                     : key == "actionUrl"   ? &a.action_url
                                     : key == "publishedAt" ? &a.published_at
                                                            : nullptr) {
        if (At('"')) {
          if (!String(into)) return false;
        } else if (!Null()) {
          return false;
        }
      } else if (!SkipValue()) {
        return false;
      }
      Space();
    } while (Take(','));
    return Take('}');
  }

  const char* p_;
  const char* end_;
};

// Trims in place.
void TrimField(std::string& s) {
  const std::string_view t = Trim(s);
  if (t.size() == s.size()) return;
  s = std::string(t);
}

}  // namespace

Result<std::vector<Announcement>> ParseResponse(std::string_view body) {
  std::vector<Announcement> out;
  if (!FeedScanner(body).Read(out)) return Fail(Error::New("invalid announcements response"));
  for (Announcement& a : out) {
    TrimField(a.id);
    TrimField(a.title);
    TrimField(a.action_url);
    if (a.id.empty() || a.title.empty() ||
        (a.severity != "info" && a.severity != "warning" && a.severity != "critical")) {
      return Fail(Error::New("invalid announcement fields"));
    }
    if (!IsRFC3339(a.published_at)) return Fail(Error::New("invalid announcement publication time"));
    if (a.ends_at && !IsRFC3339(*a.ends_at)) return Fail(Error::New("invalid announcement expiry time"));
    if (!a.action_url.empty() && !AllowedActionURL(a.action_url)) {
      return Fail(Error::New("invalid announcement actionUrl"));
    }
  }
  return out;
}

Result<std::vector<Announcement>> Fetch(const runtime::Context& ctx, const Transport& transport, std::string endpoint,
                                        std::string_view target_version, std::string_view channel,
                                        std::string_view locale) {
  if (endpoint.empty()) endpoint = DefaultEndpoint();
  if (!AllowedFeedURL(endpoint)) return Fail(Error::New("invalid announcements endpoint"));
  auto url = RequestURL(endpoint, target_version, channel, locale);
  if (!url) return Fail(url.error());
  auto [rctx, cancel] = runtime::Context::WithTimeout(ctx, 8s);
  httpcurl::Request req;
  req.url = *url;
  req.header_lines = {"Accept: application/json", "User-Agent: Kivoria/" + releaseinfo::Current().version};
  httpcurl::Options opts;
  opts.body_limit = kBodyLimit;
  opts.timeout = 8s;
  const Transport& send = transport ? transport : Transport(httpcurl::Perform);
  httpcurl::Outcome out;
  // Redirects are followed here, one by one, so that each new address is
  // judged by the feed's own rule before anything is sent to it.
  for (int requests = 1;; ++requests) {
    out = send(rctx, req, opts);
    if (out.failure != httpcurl::Failure::kNone) {
      cancel();
      return Fail(Error::New("fetch announcements: " + (out.error.empty() ? std::string("request failed") : out.error)));
    }
    if (out.redirect_url.empty() || out.status < 300 || out.status > 399) break;
    if (requests >= kMaxRequests || !AllowedFeedURL(out.redirect_url)) {
      cancel();
      return Fail(Error::New("unsafe announcements redirect").Wrap("fetch announcements"));
    }
    req.url = out.redirect_url;
  }
  cancel();
  if (out.status != 200) return Fail(Error::New("announcements returned HTTP " + std::to_string(out.status)));
  if (out.cut || out.body.size() > kBodyLimit) return Fail(Error::New("cannot read announcements response"));
  return ParseResponse(out.body);
}

}  // namespace kivo::announcements
