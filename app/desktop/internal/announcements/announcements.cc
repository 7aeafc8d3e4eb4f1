#include "app/desktop/internal/announcements/announcements.h"

#include <chrono>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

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

// Reads the feed straight into its records, without building the document:
// the announcements array's objects become Announcements, every other
// value is only checked. A value of the wrong type for a known member is a
// broken document.
class FeedReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<Announcement> out;
  bool seen_list = false;
  bool ok = true;

  bool null() override { return Scalar(Kind::kNull, {}, false); }
  bool boolean(bool v) override { return Scalar(Kind::kBool, {}, v); }
  bool number_integer(number_integer_t) override { return Scalar(Kind::kOther, {}, false); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(Kind::kOther, {}, false); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Kind::kOther, {}, false); }
  bool string(string_t& v) override { return Scalar(Kind::kString, v, false); }
  bool binary(binary_t&) override { return Scalar(Kind::kOther, {}, false); }
  bool start_object(std::size_t) override {
    if (depth_ == 2 && in_list_) {
      out.emplace_back();
    } else if (depth_ == 1 && key_ == "announcements") {
      return Fail();  // an object where the list belongs
    } else if (depth_ == 3 && in_list_ && Known()) {
      return Fail();  // known members are scalars
    }
    ++depth_;
    key_.clear();
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return Fail();
    if (depth_ == 1 && key_ == "announcements") {
      in_list_ = true;
      seen_list = true;
    } else if (depth_ == 2 && in_list_) {
      return Fail();
    } else if (depth_ == 3 && in_list_ && Known()) {
      return Fail();
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) in_list_ = false;
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return Fail(); }

 private:
  enum class Kind { kNull, kBool, kString, kOther };
  bool Fail() {
    ok = false;
    return false;
  }
  bool Known() const {
    return key_ == "id" || key_ == "severity" || key_ == "title" || key_ == "content" || key_ == "actionUrl" ||
           key_ == "publishedAt" || key_ == "requireAcknowledgement" || key_ == "endsAt";
  }
  bool Scalar(Kind kind, std::string_view v, bool b) {
    if (depth_ == 0) return Fail();  // the document must be an object
    if (depth_ == 1 && key_ == "announcements") {
      if (kind == Kind::kNull) return true;  // seen_list stays false: refused below
      return Fail();
    }
    if (depth_ == 2 && in_list_) return Fail();  // a list element that is no object
    if (depth_ != 3 || !in_list_ || out.empty()) return true;
    Announcement& a = out.back();
    if (key_ == "requireAcknowledgement") {
      if (kind == Kind::kBool) a.require_acknowledgement = b;
      return kind == Kind::kBool || kind == Kind::kNull ? true : Fail();
    }
    if (key_ == "endsAt") {
      if (kind == Kind::kString) a.ends_at = std::string(v);
      if (kind == Kind::kNull) a.ends_at.reset();
      return kind == Kind::kString || kind == Kind::kNull ? true : Fail();
    }
    std::string* into = key_ == "id"            ? &a.id
                        : key_ == "severity"    ? &a.severity
                        : key_ == "title"       ? &a.title
                        : key_ == "content"     ? &a.content
                        : key_ == "actionUrl"   ? &a.action_url
                        : key_ == "publishedAt" ? &a.published_at
                                                : nullptr;
    if (into == nullptr) return true;
    if (kind == Kind::kString) *into = std::string(v);
    return kind == Kind::kString || kind == Kind::kNull ? true : Fail();
  }

  int depth_ = 0;
  bool in_list_ = false;
  std::string key_;
};

}  // namespace

Result<std::vector<Announcement>> ParseResponse(std::string_view body) {
  FeedReader reader;
  const bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &reader);
  if (!parsed || !reader.ok || !reader.seen_list) return Fail(Error::New("invalid announcements response"));
  std::vector<Announcement> out = std::move(reader.out);
  for (Announcement& a : out) {
    a.id = std::string(Trim(a.id));
    a.title = std::string(Trim(a.title));
    a.action_url = std::string(Trim(a.action_url));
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
