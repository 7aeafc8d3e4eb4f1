/*
 * Downloads a JSON feed and turns it into checked records. Fetch settles the endpoint, holds it to
 * AllowedFeedURL, adds the query through RequestURL and sends the request, following redirects
 * itself under the same address rule. The body of a 200 answer goes to ParseResponse, where
 * FeedReader fills the records while the strict reader walks the document; the fields are checked
 * after the whole document has been read. A failure at any step returns an Error and no records.
 */
#include "app/desktop/internal/announcements/announcements.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "internal/encoding/encoding.h"
#include "internal/jsonutil/strict_reader.h"
#include "internal/releaseinfo/releaseinfo.h"

namespace kivo::announcements {
namespace {

using namespace std::chrono_literals;

// The result is a view into `s`, so the text behind it must outlive the result. Text of blanks
// alone gives an empty view, which the callers here take as not set.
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

// Undoes form encoding for one query name or value: "b+c" gives "b c" and "%2B" gives "+". A
// broken escape gives nullopt, which RequestURL reports as a bad query.
std::optional<std::string> FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must be present: in "a%4" the sign is at 1, and 1 + 2 reaches the size 3,
      // so the text is refused before anything past its end is read.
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


// Reads exactly `n` ASCII digits and writes `v` on success only. The bounds are tested first, so a
// caller may ask for a position near the end of the text. The callers ask for at most 4 digits,
// far from overflowing an int.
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
  // "[::1]" becomes "::1", the form AllowedFeedURL compares with.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Only `s` is folded, so `want` must be given in lower case.
bool Lower(std::string_view s, std::string_view want) {
  if (s.size() != want.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != want[i]) return false;
  }
  return true;
}

}  // namespace

// Checks the date and time by fixed positions, then an optional fraction, then the zone, which
// must end the text. The letters T and Z must be capitals, and a leap second written as 60 is
// refused.
bool IsRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The first Digits call checks its own bounds, and the length test follows before any character
  // is indexed. The shortest form has 20 characters: 19 up to the seconds and a Z.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) ||
      s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return false;
  }
  // February has 29 days here; the leap test below takes the 29th away in other years. By that
  // rule 2000 is a leap year and 1900 is not.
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
    // A point needs at least one digit after it, so "10:00:00.Z" is refused.
    if (at == start) return false;
  }
  if (at < s.size() && s[at] == 'Z') return at + 1 == s.size();
  int oh = 0, om = 0;
  // The offset must be exactly the last six characters, as in "+01:00". The length is compared
  // first, which also refuses a missing zone before s[at] is read.
  if (at + 6 != s.size() || (s[at] != '+' && s[at] != '-') || !Digits(s, at + 1, 2, &oh) || s[at + 3] != ':' ||
      !Digits(s, at + 4, 2, &om)) {
    return false;
  }
  return oh <= 23 && om <= 59;
}

// HTTPS may go to any host, plain HTTP to the three loopback names alone. The host is compared
// whole, so "localhost.example.com" does not pass as "localhost". Credentials in the address are
// refused under both schemes.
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
  // The limit counts the trimmed text, so blanks around an address do not use it up.
  if (text.size() > kActionURLLimit) return false;
  auto u = httpcurl::SplitUrl(std::string(text));
  return u && !u->has_credentials && !u->host.empty() && Lower(u->scheme, "https");
}

// A variable holding only blanks counts as unset. The value is not checked here; Fetch holds it to
// AllowedFeedURL like any other endpoint.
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
  // The fragment goes before the query is looked for, so a '?' behind the '#' does not start a
  // query and the fragment does not end up in the last value.
  if (size_t hash = url.find('#'); hash != std::string::npos) url.resize(hash);
  // The map gives the sorted names; the vector keeps the values of a repeated name in the order
  // the endpoint had them.
  std::map<std::string, std::vector<std::string>> query;
  if (size_t q = url.find('?'); q != std::string::npos) {
    std::string_view rest = std::string_view(url).substr(q + 1);
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      // Empty pieces, as between the signs of "a=1&&b=2", are dropped.
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      auto k = FormDecode(pair.substr(0, eq));
      // A name without '=' gets an empty value, so "a" is written back as "a=".
      auto v = FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (!k || !v) return Fail(Error::New("invalid announcements endpoint: bad query"));
      query[*k].push_back(*v);
    }
    url.resize(q);
  }
  // Assigning replaces what the endpoint carried under the same name. The other three names are
  // replaced only when the caller's value is usable: a blank locale or an unknown channel leaves
  // the endpoint's own in place.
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
  // "product" is set on every call, so something follows the question mark even for an endpoint
  // without a query.
  return url + "?" + encoded;
}

namespace {

std::unexpected<Error> NotAFeed() { return Fail(Error::New("invalid announcements response")); }

// Takes the feed's records from the strict reader's values: the objects of
// the top object's "announcements" list become Announcements, every other
// value is only checked by the reader. The top level is an object; the
// list is an array (or null, which is no list: a feed needs one); its
// elements are objects; their known members are strings or null (which
// leaves the field as it was; an expiry of null has none), the
// acknowledgement a boolean or null. A member that comes again is read
// again: the later value counts, and the records of a second list follow
// the first's.
class FeedReader final : public jsonutil::StrictReader {
 public:
  explicit FeedReader(std::vector<Announcement>& out) : out_(out) {}

  bool seen_list() const { return seen_list_; }

  Status Null() override { return Scalar(kNull, nullptr, false); }
  Status Bool(bool v) override { return Scalar(kBool, nullptr, v); }
  Status Int(int64_t) override { return Scalar(kOther, nullptr, false); }
  Status Uint(uint64_t) override { return Scalar(kOther, nullptr, false); }
  Status Float(double) override { return Scalar(kOther, nullptr, false); }
  Status String(std::string& v) override { return Scalar(kString, &v, false); }

  // Names at other depths are dropped, so an "id" inside a nested object cannot pass for the
  // entry's own.
  Status Key(std::string& k) override {
    if (depth_ == 1) top_key_ = std::move(k);
    if (depth_ == 3 && in_list_) entry_key_ = std::move(k);
    return Ok();
  }

  Status StartObject() override { return Open(false); }
  Status StartArray() override { return Open(true); }
  Status EndObject() override { return Leave(); }
  Status EndArray() override { return Leave(); }

 private:
  enum Kind { kNull, kBool, kString, kOther };
  // Where the value now coming stands.
  enum Place { kTop, kList, kElement, kEntryMember, kElsewhere };

  // Judges a value by the depth before it opens. In {"announcements":[{"id":"a"}]} the array comes
  // at depth 1, the object at depth 2 and "a" at depth 3.
  Place Where() const {
    if (depth_ == 0) return kTop;
    if (depth_ == 1) return top_key_ == "announcements" ? kList : kElsewhere;
    if (in_list_ && depth_ == 2) return kElement;
    if (in_list_ && depth_ == 3) return kEntryMember;
    return kElsewhere;
  }

  bool Known() const { return Field() != nullptr || entry_key_ == "requireAcknowledgement" || entry_key_ == "endsAt"; }

  // The string field the entry member now read fills; none for others.
  std::string* Field() const {
    // Needs a record to exist. It is reached for entry members only, and Open has added their
    // record by then.
    Announcement& a = out_.back();
    return entry_key_ == "id"            ? &a.id
           : entry_key_ == "severity"    ? &a.severity
           : entry_key_ == "title"       ? &a.title
           : entry_key_ == "content"     ? &a.content
           : entry_key_ == "actionUrl"   ? &a.action_url
           : entry_key_ == "publishedAt" ? &a.published_at
                                         : nullptr;
  }

  Status Open(bool array) {
    switch (Where()) {
      case kTop:
        if (array) return NotAFeed();
        break;
      case kList:  // an array, or the feed is broken
        if (!array) return NotAFeed();
        // A null list does not come here, so it neither counts as a list nor undoes one seen
        // earlier.
        in_list_ = seen_list_ = true;
        break;
      case kElement:  // an object, or the feed is broken
        if (array) return NotAFeed();
        out_.emplace_back();
        break;
      case kEntryMember:
        // Known members must be plain values. Unknown ones may nest, and what is inside them
        // stands at depth 4 or more, where Where() answers kElsewhere.
        if (Known()) return NotAFeed();
        break;
      case kElsewhere: break;
    }
    ++depth_;
    return Ok();
  }

  Status Leave() {
    --depth_;
    // Back at depth 1 a member of the top object has closed. For the list this ends the records;
    // for other members the flag is false already.
    if (depth_ == 1) in_list_ = false;
    return Ok();
  }

  // `s` is set for kString alone and `b` has a meaning for kBool alone, so the kind must be tested
  // before either is used.
  Status Scalar(Kind kind, std::string* s, bool b) {
    switch (Where()) {
      case kTop: return NotAFeed();
      case kList: return kind == kNull ? Ok() : NotAFeed();
      case kElement: return NotAFeed();
      case kElsewhere: return Ok();
      case kEntryMember: break;
    }
    Announcement& a = out_.back();
    if (entry_key_ == "requireAcknowledgement") {
      if (kind == kBool) a.require_acknowledgement = b;
      return kind == kBool || kind == kNull ? Ok() : NotAFeed();
    }
    if (entry_key_ == "endsAt") {
      if (kind == kString) a.ends_at = std::move(*s);
      // Unlike the string fields, a null here clears an expiry that an earlier "endsAt" of the
      // same entry has set.
      if (kind == kNull) a.ends_at.reset();
      return kind == kString || kind == kNull ? Ok() : NotAFeed();
    }
    std::string* into = Field();
    if (into == nullptr) return Ok();
    if (kind == kString) *into = std::move(*s);
    return kind == kString || kind == kNull ? Ok() : NotAFeed();
  }

  std::vector<Announcement>& out_;
  // Containers now open: 1 inside the top object, 2 inside the list, 3 inside an entry.
  int depth_ = 0;
  bool in_list_ = false;  // inside the top object's announcements list
  bool seen_list_ = false;
  std::string top_key_;    // the top object's member now read
  std::string entry_key_;  // the announcement's member now read
};

// The feed as the strict reader takes it, and its records. A feed may
// begin with a byte-order mark and end at a NUL byte, as documents read
// as C strings do; it is held to the body's bound, and its containers may
// nest as deep as that lets them.
bool ReadFeed(std::string_view body, std::vector<Announcement>& out) {
  // One mark is taken off; a second stays in the text and makes the reader refuse it.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (size_t nul = body.find('\0'); nul != std::string_view::npos) body = body.substr(0, nul);
  FeedReader reader(out);
  const jsonutil::ParseLimits limits{.max_bytes = kBodyLimit, .max_depth = static_cast<int>(kBodyLimit)};
  // A sound document without a list, such as {}, is refused by seen_list().
  return jsonutil::ReadStrict(body, limits, reader) && reader.seen_list();
}

// Trims in place.
void TrimField(std::string& s) {
  const std::string_view t = Trim(s);
  if (t.size() == s.size()) return;
  // `t` points into `s`, so the text is copied to a new string before `s` is replaced.
  s = std::string(t);
}

}  // namespace

Result<std::vector<Announcement>> ParseResponse(std::string_view body) {
  std::vector<Announcement> out;
  if (!ReadFeed(body, out)) return NotAFeed();
  for (Announcement& a : out) {
    // Trimming comes before the checks, so an id of blanks counts as missing and an action address
    // of blanks as none. The content keeps its blanks.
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
  // Made once, outside the loop, so that the redirects share one deadline of 8 s instead of each
  // starting a new one.
  auto [rctx, cancel] = runtime::Context::WithTimeout(ctx, 8s);
  httpcurl::Request req;
  req.url = *url;
  req.header_lines = {"Accept: application/json", "User-Agent: Kivoria/" + releaseinfo::Current().version};
  httpcurl::Options opts;
  opts.body_limit = kBodyLimit;
  opts.timeout = 8s;
  // An empty Transport means the real one. The conditional yields a temporary, which the reference
  // keeps alive until Fetch returns.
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
    // A 3xx answer without a redirect address leaves the loop too and fails the status test below.
    if (out.redirect_url.empty() || out.status < 300 || out.status > 399) break;
    // `requests` counts what has been sent: the fifth answer may still redirect, the sixth may
    // not.
    if (requests >= kMaxRequests || !AllowedFeedURL(out.redirect_url)) {
      cancel();
      return Fail(Error::New("unsafe announcements redirect").Wrap("fetch announcements"));
    }
    // The new address is used as it came; RequestURL is not applied again, so the feed's
    // parameters are sent on only if the redirect carries them.
    req.url = out.redirect_url;
  }
  cancel();
  if (out.status != 200) return Fail(Error::New("announcements returned HTTP " + std::to_string(out.status)));
  // A cut body is refused before parsing, because what is left of it could still be a complete
  // document.
  if (out.cut || out.body.size() > kBodyLimit) return Fail(Error::New("cannot read announcements response"));
  return ParseResponse(out.body);
}

}  // namespace kivo::announcements
