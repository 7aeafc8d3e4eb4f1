// The feed's rules: which addresses are fetched, what the request carries,
// the redirect rule, the size bound, and the strict parse.
#include "app/desktop/internal/announcements/announcements.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::announcements {
namespace {

// One entry that passes the checks. `fields` is put after the last member, so it must begin with a
// comma; a name repeated there overrides the value before it. The blanks in id, title and content
// show which fields are trimmed.
std::string Entry(const std::string& fields) {
  return R"({"id":" a1 ","severity":"info","title":" Hello ","content":" as is ","publishedAt":"2026-12-30T10:00:00Z")" +
         fields + "}";
}
std::string Feed(const std::string& entries) { return R"({"announcements":[)" + entries + "]}"; }

TEST(AnnouncementsTest, FeedAddresses) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://news.example/feed", true},     {" https://news.example/feed ", true},
      {"http://localhost:8080/f?x=1", true},   {"http://127.0.0.1/f", true},
      {"http://[::1]:9/f", true},              {"http://example.com/f", false},
      {"http://localhost.example.com/f", false}, {"https://user:pw@news.example/f", false},
      {"ftp://news.example/f", false},         {"https://", false},
      {"", false},                             {"not a url", false},
  };
  // The host that merely begins with "localhost" and the address with a user and password are the
  // near misses: each differs from an accepted one in a single respect.
  for (const Case& c : cases) EXPECT_EQ(AllowedFeedURL(c.url), c.ok) << c.url;
  EXPECT_TRUE(AllowedActionURL("https://kivo.example/news"));
  EXPECT_FALSE(AllowedActionURL("http://kivo.example/news"));
  // The address is 21 + 2048 = 2069 characters long, over the limit of 2048, and has no other
  // fault.
  EXPECT_FALSE(AllowedActionURL("https://kivo.example/" + std::string(2048, 'a')));
  EXPECT_FALSE(AllowedActionURL("https://u@kivo.example/"));
}

TEST(AnnouncementsTest, DefaultEndpointIgnoresBlanks) {
  ::setenv("KIVO_ANNOUNCEMENTS_URL", "   ", 1);
  // With the variable blank the built-in address is returned. It is kept to compare with the
  // result once the variable is gone.
  const std::string built_in = DefaultEndpoint();
  // rfind with position 0 matches at the start alone, so this tests the prefix.
  EXPECT_EQ(built_in.rfind("https://", 0), 0u);
  EXPECT_NE(built_in.find("/announcements"), std::string::npos);
  ::setenv("KIVO_ANNOUNCEMENTS_URL", " http://localhost:1/x ", 1);
  EXPECT_EQ(DefaultEndpoint(), "http://localhost:1/x");
  ::unsetenv("KIVO_ANNOUNCEMENTS_URL");
  EXPECT_EQ(DefaultEndpoint(), built_in);
}

TEST(AnnouncementsTest, TheRequestKeepsTheEndpointsQueryAndSortsNames) {
  auto u = RequestURL("http://localhost:8080/feed?z=1&a=b+c", " 2.5.0 ", "alpha", " pt-BR ");
  ASSERT_TRUE(u);
  // The endpoint's "b+c" is decoded to "b c" and encoded again to the same text. Its z, written
  // first, moves to the end because the names are sorted.
  EXPECT_EQ(*u, "http://localhost:8080/feed?a=b+c&channel=alpha&locale=pt-BR&product=desktop&target_version=2.5.0&z=1");
  auto plain = RequestURL("https://news.example/feed", "", "beta", "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "https://news.example/feed?product=desktop") << "an unknown channel is not sent";
}

// A transport that answers from a table and records what it was asked.
struct FakeTransport {
  std::vector<std::string> asked;
  std::vector<httpcurl::Outcome> answers;
  std::vector<std::string> headers;
  Transport Get() {
    // The lambda holds `this`, so the FakeTransport must outlive the Transport made from it.
    return [this](const runtime::Context&, const httpcurl::Request& r, const httpcurl::Options& o) {
      asked.push_back(r.url);
      headers = r.header_lines;
      // Fetch judges each redirect itself, so the transport must not be asked to follow any.
      EXPECT_FALSE(o.follow_redirects);
      EXPECT_EQ(o.body_limit, kBodyLimit);
      // The answer is picked by the number of requests so far. at() throws when more are made than
      // the test prepared.
      httpcurl::Outcome out = answers.at(asked.size() - 1);
      // Keeps to the body limit as a bounded transport does: the body is shortened to it and
      // marked as cut.
      if (out.body.size() > o.body_limit) {
        out.body.resize(o.body_limit);
        out.cut = true;
      }
      return out;
    };
  }
};

httpcurl::Outcome Answer(int status, std::string body, std::string redirect = "") {
  httpcurl::Outcome o;
  o.status = status;
  o.body = std::move(body);
  o.redirect_url = std::move(redirect);
  return o;
}

TEST(AnnouncementsTest, FetchChecksAddressesStatusAndSize) {
  auto bg = runtime::Context::Background();
  FakeTransport t;
  auto refused = Fetch(bg, t.Get(), "http://example.com/feed", "", "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid announcements endpoint");
  // The address is refused before sending, so this fake still has answer 0 to give in the next
  // part.
  EXPECT_TRUE(t.asked.empty()) << "refused before any request";

  t.answers = {Answer(200, Feed(Entry("")))};
  auto ok = Fetch(bg, t.Get(), "http://localhost:8080/feed?mine=1", "", "stable", "en");
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 1u);
  // The endpoint's own "mine" is kept and sorted among the feed's names. The empty version is left
  // out.
  EXPECT_EQ(t.asked[0], "http://localhost:8080/feed?channel=stable&locale=en&mine=1&product=desktop");
  EXPECT_EQ(t.headers[0], "Accept: application/json");
  EXPECT_EQ(t.headers[1].rfind("User-Agent: Kivoria/", 0), 0u);

  FakeTransport status;
  status.answers = {Answer(503, "")};
  EXPECT_EQ(Fetch(bg, status.Get(), "https://n.example/f", "", "", "").error().Text(), "announcements returned HTTP 503");

  // Exactly 1 MiB parses; one byte more does not.
  std::string doc = Feed("");
  // The empty feed is filled up with blanks, which JSON allows after the document, to exactly
  // 1048576 bytes.
  std::string exact = doc + std::string(kBodyLimit - doc.size(), ' ');
  FakeTransport size;
  size.answers = {Answer(200, exact), Answer(200, exact + " ")};
  EXPECT_TRUE(Fetch(bg, size.Get(), "https://n.example/f", "", "", ""));
  // The byte too many is a blank, so the shortened body is the valid feed of the case before. The
  // cut mark is what gets it refused.
  EXPECT_EQ(Fetch(bg, size.Get(), "https://n.example/f", "", "", "").error().Text(), "cannot read announcements response");

  FakeTransport broken;
  httpcurl::Outcome down;
  down.failure = httpcurl::Failure::kTimeout;
  down.error = "timed out";
  broken.answers = {down};
  // The transport's own error text is passed on behind the prefix.
  EXPECT_EQ(Fetch(bg, broken.Get(), "https://n.example/f", "", "", "").error().Text(), "fetch announcements: timed out");
}

TEST(AnnouncementsTest, RedirectsOnlyToAllowedAddressesAndAtMostFive) {
  auto bg = runtime::Context::Background();
  FakeTransport unsafe;
  // The first address is HTTPS and the redirect leads to plain HTTP on a host that is not this
  // machine.
  unsafe.answers = {Answer(302, "", "http://elsewhere.example/feed")};
  auto r = Fetch(bg, unsafe.Get(), "https://n.example/f", "", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "fetch announcements: unsafe announcements redirect");
  // One request means that the redirect's address was judged and not contacted.
  EXPECT_EQ(unsafe.asked.size(), 1u);

  FakeTransport hops;
  // Five redirects and the final answer make six requests, which is exactly kMaxRequests.
  for (int i = 0; i < 5; ++i) hops.answers.push_back(Answer(301, "", "https://n.example/" + std::to_string(i)));
  hops.answers.push_back(Answer(200, Feed("")));
  EXPECT_TRUE(Fetch(bg, hops.Get(), "https://n.example/f", "", "", ""));
  EXPECT_EQ(hops.asked.size(), 6u);
  FakeTransport loop;
  // Seven answers are ready, but the sixth is already one redirect too many. The last stays
  // unused, as the count of six below shows.
  for (int i = 0; i < 7; ++i) loop.answers.push_back(Answer(307, "", "https://n.example/again"));
  EXPECT_EQ(Fetch(bg, loop.Get(), "https://n.example/f", "", "", "").error().Text(),
            "fetch announcements: unsafe announcements redirect");
  EXPECT_EQ(loop.asked.size(), 6u);
}

TEST(AnnouncementsTest, ParseIsStrictAndTrims) {
  // The first entry has a blank action address, a null expiry and an unknown member, none of which
  // is an error. The second overrides the id and has a fraction and an offset in its expiry.
  auto ok = ParseResponse(Feed(Entry(R"(,"actionUrl":"   ","endsAt":null,"requireAcknowledgement":true,"extra":1)") + "," +
                               Entry(R"(,"id":"b","actionUrl":" https://k.example/x ","endsAt":"2027-01-01T00:00:00.5+01:00")")));
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].id, "a1");
  EXPECT_EQ((*ok)[0].title, "Hello");
  EXPECT_EQ((*ok)[0].content, " as is ");
  // An address of blanks is trimmed to nothing and then counts as none, so the HTTPS rule does not
  // apply to it.
  EXPECT_EQ((*ok)[0].action_url, "");
  EXPECT_TRUE((*ok)[0].require_acknowledgement);
  EXPECT_FALSE((*ok)[0].ends_at);
  EXPECT_EQ((*ok)[1].action_url, "https://k.example/x");
  EXPECT_EQ((*ok)[1].ends_at, "2027-01-01T00:00:00.5+01:00");
  // An empty list is a feed with no announcements, unlike a missing or null list, which is
  // refused.
  EXPECT_TRUE(ParseResponse(Feed("")).value().empty());
  // Other members, nested as they like, are only checked.
  auto extra = ParseResponse(R"({"meta":{"x":{"id":7},"y":[1,{"title":null}]},"announcements":[)" +
                             Entry(R"(,"more":{"id":[1,2]})") + "]}");
  ASSERT_TRUE(extra) << extra.error().Text();
  ASSERT_EQ(extra->size(), 1u);
  // The ids nested under "meta" and "more" must not reach the record; the entry keeps its own.
  EXPECT_EQ((*extra)[0].id, "a1");

  struct Case {
    std::string body, error;
  } cases[] = {
      {"not json", "invalid announcements response"},
      {"{}", "invalid announcements response"},
      {R"({"announcements":null})", "invalid announcements response"},
      {Feed(Entry(R"(,"title":5)")), "invalid announcements response"},
      {Feed(Entry(R"(,"endsAt":{"at":"2026-12-30T10:00:00Z"})")), "invalid announcements response"},
      {Feed(Entry(R"(,"requireAcknowledgement":"yes")")), "invalid announcements response"},
      {Feed("1"), "invalid announcements response"},
      {Feed("[]"), "invalid announcements response"},
      {R"({"announcements":{}})", "invalid announcements response"},
      {R"([{"announcements":[]}])", "invalid announcements response"},
      {Feed(Entry("")) + "x", "invalid announcements response"},
      {Feed(Entry(R"(,"severity":"Info")")), "invalid announcement fields"},
      {Feed(Entry(R"(,"id":"   ")")), "invalid announcement fields"},
      {Feed(Entry(R"(,"publishedAt":"2026-02-30T10:00:00Z")")), "invalid announcement publication time"},
      {Feed(Entry(R"(,"publishedAt":"2026-12-30 10:00:00Z")")), "invalid announcement publication time"},
      {Feed(Entry(R"(,"endsAt":"tomorrow")")), "invalid announcement expiry time"},
      {Feed(Entry(R"(,"actionUrl":"http://k.example/")")), "invalid announcement actionUrl"},
      {Feed(Entry("") + "," + Entry(R"(,"severity":"loud")")), "invalid announcement fields"},
  };
  // The error text tells the stages apart. A title of 5 breaks the document's shape and fails in
  // the reader, while the severity "Info" is a proper string and fails in the field checks. In the
  // last case the first entry is valid, and the feed is refused for the second.
  for (const Case& c : cases) {
    auto r = ParseResponse(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Text(), c.error) << c.body;
  }
}

// What a strict JSON reader makes of a feed, as the feed was read before
// it had a reader of its own: nlohmann's SAX parser feeding the records.
// The comparison below holds the two to the same answers.
class ReferenceReader : public nlohmann::json_sax<nlohmann::json> {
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
    // Inside the list an object is a new record. The later branches refuse an object where the
    // list itself or a known member's plain value belongs.
    if (depth_ == 2 && in_list_) {
      out.emplace_back();
    } else if (depth_ == 1 && key_ == "announcements") {
      return Fail();
    } else if (depth_ == 3 && in_list_ && Known()) {
      return Fail();
    }
    ++depth_;
    // One key serves every depth here, where FeedReader keeps two. That works because a member's
    // name arrives before its value, so a name left over from a nested object is replaced before
    // it is looked at.
    key_.clear();
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // The top level must be an object.
    if (depth_ == 0) return Fail();
    if (depth_ == 1 && key_ == "announcements") {
      in_list_ = true;
      seen_list = true;
    } else if ((depth_ == 2 && in_list_) || (depth_ == 3 && in_list_ && Known())) {
      return Fail();
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    // Back at depth 1 the array that closed was a member of the top object, so the records end
    // here. A second list sets the flag again.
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
  // Returning false makes the parser stop; `ok` keeps the refusal for ReferenceRecords.
  bool Fail() {
    ok = false;
    return false;
  }
  bool Known() const {
    return key_ == "id" || key_ == "severity" || key_ == "title" || key_ == "content" || key_ == "actionUrl" ||
           key_ == "publishedAt" || key_ == "requireAcknowledgement" || key_ == "endsAt";
  }
  bool Scalar(Kind kind, std::string_view v, bool b) {
    if (depth_ == 0) return Fail();
    if (depth_ == 1 && key_ == "announcements") return kind == Kind::kNull ? true : Fail();
    if (depth_ == 2 && in_list_) return Fail();
    // Values outside an entry, or nested deeper inside one, were checked by the parser and are not
    // kept.
    if (depth_ != 3 || !in_list_ || out.empty()) return true;
    Announcement& a = out.back();
    if (key_ == "requireAcknowledgement") {
      if (kind == Kind::kBool) a.require_acknowledgement = b;
      return kind == Kind::kBool || kind == Kind::kNull ? true : Fail();
    }
    if (key_ == "endsAt") {
      if (kind == Kind::kString) a.ends_at = std::string(v);
      // A null clears an expiry read earlier in the same entry, while for the string fields below
      // it changes nothing.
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

// The records of `body` as the reference reads them, before the field
// checks; nothing for a document it refuses.
std::optional<std::vector<Announcement>> ReferenceRecords(std::string_view body) {
  ReferenceReader r;
  // Parsing alone is not enough: {} parses well but has no list, and so is not a feed.
  if (!nlohmann::json::sax_parse(body.begin(), body.end(), &r) || !r.ok || !r.seen_list) return std::nullopt;
  return std::move(r.out);
}

// A feed whose field checks all pass, so that what the reader took is
// what comes out (trimmed).
std::string Checked(const std::string& extra) {
  // `extra` must begin with a comma or be empty. Without a "content" in it the record's content
  // stays empty, which is what many of the cases below expect.
  return R"({"id":"x","severity":"warning","title":"T","publishedAt":"2026-12-30T10:00:00Z")" + extra + "}";
}

TEST(AnnouncementsTest, TheReaderAcceptsWhatAStrictJsonReaderAccepts) {
  // Each document beside whether it is a feed; where it is, its first
  // record's content.
  struct Case {
    // The body is a std::string and not a C string because some cases hold a NUL byte. Those are
    // built with an explicit length, since a plain literal would end at the NUL.
    std::string name, body;
    bool ok;
    std::string content;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + Feed(Checked(R"(,"content":"c")")), true, "c"},
      {"half a byte-order mark", "\xEF\xBB" + Feed(""), false, ""},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + Feed(""), false, ""},
      {"a NUL ends the input", Feed("") + std::string("\0{junk", 6), true, ""},
      {"a NUL inside", std::string("{\0}", 3), false, ""},
      {"escapes decoded", Feed(Checked(R"(,"content":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000z")")), true,
       std::string("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0z", 17)},
      {"an escaped member name", R"({"announcem\u0065nts":[)" + Checked(R"(,"cont\u0065nt":"e")") + "]}", true, "e"},
      {"raw UTF-8 kept", Feed(Checked(",\"content\":\"\xE2\x82\xAC\xF4\x8F\xBF\xBF\"")), true,
       "\xE2\x82\xAC\xF4\x8F\xBF\xBF"},
      {"an overlong byte pair", Feed(Checked(",\"content\":\"\xC0\xAF\"")), false, ""},
      {"an overlong three-byte form", Feed(Checked(",\"content\":\"\xE0\x80\xAF\"")), false, ""},
      {"an overlong four-byte form", Feed(Checked(",\"content\":\"\xF0\x80\x80\xAF\"")), false, ""},
      {"an encoded surrogate", Feed(Checked(",\"content\":\"\xED\xA0\x80\"")), false, ""},
      {"past U+10FFFF", Feed(Checked(",\"content\":\"\xF4\x90\x80\x80\"")), false, ""},
      {"a cut sequence", Feed(Checked(",\"content\":\"\xE2\x82\"")), false, ""},
      {"a lone high surrogate", Feed(Checked(R"(,"content":"\ud800")")), false, ""},
      {"a lone low surrogate", Feed(Checked(R"(,"content":"\udc00")")), false, ""},
      {"a control character", Feed(Checked(",\"content\":\"a\tb\"")), false, ""},
      {"an unknown escape", Feed(Checked(R"(,"content":"\x41")")), false, ""},
      {"numbers elsewhere", Feed(Checked(R"(,"n":[-0,0.5e-3,1E+2,123456789012345678901234567890,1e-400])")), true, ""},
      {"a number too large", Feed(Checked(R"(,"n":1e400)")), false, ""},
      {"an integer too large for a double", Feed(Checked(R"(,"n":)" + std::string(400, '9'))), false, ""},
      {"a leading zero", Feed(Checked(R"(,"n":01)")), false, ""},
      {"no digit after the point", Feed(Checked(R"(,"n":1.)")), false, ""},
      {"a trailing comma", Feed(Checked("") + ","), false, ""},
      {"a comma in an empty object", Feed(Checked(R"(,"o":{,})")), false, ""},
      {"vertical tab as space", Feed("") + "\v", false, ""},
      {"nested deeply", Feed(Checked(R"(,"deep":)" + std::string(200000, '[') + std::string(200000, ']'))), true, ""},
      {"nested deeply, unclosed", Feed(Checked(R"(,"deep":)" + std::string(200000, '['))), false, ""},
      {"a literal cut", Feed(Checked(R"(,"endsAt":nul)")), false, ""},
      {"two lists add up", R"({"announcements":[)" + Checked("") + R"(],"announcements":[)" + Checked("") + "]}",
       true, ""},
  };
  // Both readers are held to the same expected answer, so a disagreement shows which of them is
  // off. The deep case opens and closes 200000 arrays: about 400000 bytes, which fits in the body
  // limit, and a depth that a reader recursing once for each level might not survive.
  for (const Case& c : cases) {
    auto r = ParseResponse(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().Text());
    EXPECT_EQ(ReferenceRecords(c.body).has_value(), c.ok) << c.name << " (the reference)";
    // Some accepted feeds are empty and have no first record to compare.
    if (r && c.ok && !r->empty()) {
      EXPECT_EQ((*r)[0].content, c.content) << c.name;
    }
  }
}

// Documents near valid feeds, changed at random a byte or a piece at a
// time, read by both readers: the same refusals, the same records.
TEST(AnnouncementsTest, MutatedFeedsReadAsTheStrictReferenceReadsThem) {
  // Each seed brings something different for the edits to disturb: string escapes with a nested
  // unknown member; a byte-order mark, raw multi-byte text and a null content; a repeated id whose
  // second value is null, with a null list after the real one.
  const std::vector<std::string> seeds = {
      Feed(Checked(R"(,"content":"caf\u00e9 \"q\" \ud83d\ude00","actionUrl":" https://k.example/a ","endsAt":null)") +
           " , " + Checked(R"(,"requireAcknowledgement":true,"endsAt":"2027-01-01T00:00:00Z","x":{"id":[1,-2.5e3]})")),
      "\xEF\xBB\xBF" + std::string(R"( {"meta":{"a":[true,false,null,"s"]},"announcements":[)") +
          Checked(",\"title\":\"\xE6\x96\xB0\xE8\xAE\xBE\xE5\xA4\x87\",\"content\":null") + "] } ",
      R"({"announcements":[)" + Checked(R"(,"id":"a","id":null,"severity":"critical")") + R"(],"announcements":null})",
  };
  // Holds the marks of JSON, the characters of numbers and the letters of true, false and null, so
  // that many edits stay close to valid text. The second part has bytes that can break UTF-8; its
  // length of 9 is given because it begins with a NUL.
  const std::string alphabet = std::string("{}[],:\"\\/ \t\n0123456789.eE+-truefalsnu") +
                               std::string("\0\x7f\x80\xbf\xc3\xed\xef\xf4\xff", 9);
  // A fixed seed gives the same documents on every run, so a failure can be repeated.
  std::mt19937 rng(20261231);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int agreed_ok = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string doc = seeds[pick(seeds.size())];
    // Makes one to three edits. It stops once the document is empty, because pick(0) would divide
    // by zero.
    for (int edits = 1 + static_cast<int>(pick(3)); edits > 0 && !doc.empty(); --edits) {
      const size_t at = pick(doc.size());
      switch (pick(4)) {
        case 0: doc[at] = alphabet[pick(alphabet.size())]; break;
        case 1: doc.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        // Removes one to three bytes; erase stops at the end of the text when fewer are left.
        case 2: doc.erase(at, 1 + pick(3)); break;
        // Repeats a piece of one to eight bytes from elsewhere in the document, which can double a
        // bracket, a comma or part of a name. substr returns a copy, so inserting into the same
        // string is sound.
        default: doc.insert(at, doc.substr(pick(doc.size()), 1 + pick(8))); break;
      }
    }
    const auto want = ReferenceRecords(doc);
    // The field checks follow the reading: where they pass, the records
    // are the reference's, trimmed.
    auto r = ParseResponse(doc);
    if (!want) {
      ASSERT_FALSE(r) << ::testing::PrintToString(doc);
      // The text matters as well as the refusal: a document the reference refuses must fail as a
      // document and not get as far as the field checks.
      EXPECT_EQ(r.error().Text(), "invalid announcements response") << ::testing::PrintToString(doc);
      continue;
    }
    if (r) {
      ASSERT_EQ(r->size(), want->size()) << ::testing::PrintToString(doc);
      for (size_t i = 0; i < r->size(); ++i) {
        // The reference's record has not been trimmed, so the same three fields that ParseResponse
        // trims are trimmed here. Content, severity and the times are compared as they were read.
        Announcement w = (*want)[i];
        for (std::string* f : {&w.id, &w.title, &w.action_url}) {
          const size_t a = f->find_first_not_of(" \t\r\n\v\f");
          *f = a == std::string::npos ? "" : f->substr(a, f->find_last_not_of(" \t\r\n\v\f") - a + 1);
        }
        EXPECT_EQ((*r)[i], w) << i << " of " << ::testing::PrintToString(doc);
      }
      // Counts the documents that both read and whose fields passed; rounds that end in a refusal
      // add nothing.
      ++agreed_ok;
    } else {
      // The reference read this document, so the refusal must come from a field check, such as an
      // edited severity or date, and carry that check's text.
      EXPECT_NE(r.error().Text(), "invalid announcements response")
          << "refused as a document, which the reference reads: " << ::testing::PrintToString(doc);
    }
  }
  // The mutations must leave enough feeds readable for the records to be
  // compared at all.
  EXPECT_GT(agreed_ok, 1000);
}

TEST(AnnouncementsTest, Rfc3339Forms) {
  // These cover a leap day in a leap year, the last second of a day, a nine-digit fraction, and
  // offsets on both sides of zero, including +00:00 in place of Z.
  for (const char* good : {"2026-12-30T10:00:00Z", "2024-02-29T23:59:59.123456789-07:30", "2026-01-01T00:00:00+00:00"}) {
    EXPECT_TRUE(IsRFC3339(good)) << good;
  }
  // Each one breaks a single rule: the 29th of February in 2025, hour 24, no zone, a point without
  // digits, an offset without its colon, month 13, and a small t.
  for (const char* bad : {"2025-02-29T00:00:00Z", "2026-12-30T24:00:00Z", "2026-12-30T10:00:00", "2026-12-30T10:00:00.Z",
                          "2026-12-30T10:00:00+0100", "2026-13-01T00:00:00Z", "2026-12-30t10:00:00Z"}) {
    EXPECT_FALSE(IsRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace kivo::announcements
