// The feed's rules: which addresses are fetched, what the request carries,
// the redirect rule, the size bound, and the strict parse.
#include "app/desktop/internal/announcements/announcements.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kivo::announcements {
namespace {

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
  for (const Case& c : cases) EXPECT_EQ(AllowedFeedURL(c.url), c.ok) << c.url;
  EXPECT_TRUE(AllowedActionURL("https://kivo.example/news"));
  EXPECT_FALSE(AllowedActionURL("http://kivo.example/news"));
  EXPECT_FALSE(AllowedActionURL("https://kivo.example/" + std::string(2048, 'a')));
  EXPECT_FALSE(AllowedActionURL("https://u@kivo.example/"));
}

TEST(AnnouncementsTest, DefaultEndpointIgnoresBlanks) {
  ::setenv("KIVO_ANNOUNCEMENTS_URL", "   ", 1);
  const std::string built_in = DefaultEndpoint();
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
    return [this](const runtime::Context&, const httpcurl::Request& r, const httpcurl::Options& o) {
      asked.push_back(r.url);
      headers = r.header_lines;
      EXPECT_FALSE(o.follow_redirects);
      EXPECT_EQ(o.body_limit, kBodyLimit);
      httpcurl::Outcome out = answers.at(asked.size() - 1);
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
  EXPECT_TRUE(t.asked.empty()) << "refused before any request";

  t.answers = {Answer(200, Feed(Entry("")))};
  auto ok = Fetch(bg, t.Get(), "http://localhost:8080/feed?mine=1", "", "stable", "en");
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(t.asked[0], "http://localhost:8080/feed?channel=stable&locale=en&mine=1&product=desktop");
  EXPECT_EQ(t.headers[0], "Accept: application/json");
  EXPECT_EQ(t.headers[1].rfind("User-Agent: Kivoria/", 0), 0u);

  FakeTransport status;
  status.answers = {Answer(503, "")};
  EXPECT_EQ(Fetch(bg, status.Get(), "https://n.example/f", "", "", "").error().Text(), "announcements returned HTTP 503");

  // Exactly 1 MiB parses; one byte more does not.
  std::string doc = Feed("");
  std::string exact = doc + std::string(kBodyLimit - doc.size(), ' ');
  FakeTransport size;
  size.answers = {Answer(200, exact), Answer(200, exact + " ")};
  EXPECT_TRUE(Fetch(bg, size.Get(), "https://n.example/f", "", "", ""));
  EXPECT_EQ(Fetch(bg, size.Get(), "https://n.example/f", "", "", "").error().Text(), "cannot read announcements response");

  FakeTransport broken;
  httpcurl::Outcome down;
  down.failure = httpcurl::Failure::kTimeout;
  down.error = "timed out";
  broken.answers = {down};
  EXPECT_EQ(Fetch(bg, broken.Get(), "https://n.example/f", "", "", "").error().Text(), "fetch announcements: timed out");
}

TEST(AnnouncementsTest, RedirectsOnlyToAllowedAddressesAndAtMostFive) {
  auto bg = runtime::Context::Background();
  FakeTransport unsafe;
  unsafe.answers = {Answer(302, "", "http://elsewhere.example/feed")};
  auto r = Fetch(bg, unsafe.Get(), "https://n.example/f", "", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "fetch announcements: unsafe announcements redirect");
  EXPECT_EQ(unsafe.asked.size(), 1u);

  FakeTransport hops;
  for (int i = 0; i < 5; ++i) hops.answers.push_back(Answer(301, "", "https://n.example/" + std::to_string(i)));
  hops.answers.push_back(Answer(200, Feed("")));
  EXPECT_TRUE(Fetch(bg, hops.Get(), "https://n.example/f", "", "", ""));
  EXPECT_EQ(hops.asked.size(), 6u);
  FakeTransport loop;
  for (int i = 0; i < 7; ++i) loop.answers.push_back(Answer(307, "", "https://n.example/again"));
  EXPECT_EQ(Fetch(bg, loop.Get(), "https://n.example/f", "", "", "").error().Text(),
            "fetch announcements: unsafe announcements redirect");
  EXPECT_EQ(loop.asked.size(), 6u);
}

TEST(AnnouncementsTest, ParseIsStrictAndTrims) {
  auto ok = ParseResponse(Feed(Entry(R"(,"actionUrl":"   ","endsAt":null,"requireAcknowledgement":true,"extra":1)") + "," +
                               Entry(R"(,"id":"b","actionUrl":" https://k.example/x ","endsAt":"2027-01-01T00:00:00.5+01:00")")));
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].id, "a1");
  EXPECT_EQ((*ok)[0].title, "Hello");
  EXPECT_EQ((*ok)[0].content, " as is ");
  EXPECT_EQ((*ok)[0].action_url, "");
  EXPECT_TRUE((*ok)[0].require_acknowledgement);
  EXPECT_FALSE((*ok)[0].ends_at);
  EXPECT_EQ((*ok)[1].action_url, "https://k.example/x");
  EXPECT_EQ((*ok)[1].ends_at, "2027-01-01T00:00:00.5+01:00");
  EXPECT_TRUE(ParseResponse(Feed("")).value().empty());
  // Other members, nested as they like, are only checked.
  auto extra = ParseResponse(R"({"meta":{"x":{"id":7},"y":[1,{"title":null}]},"announcements":[)" +
                             Entry(R"(,"more":{"id":[1,2]})") + "]}");
  ASSERT_TRUE(extra) << extra.error().Text();
  ASSERT_EQ(extra->size(), 1u);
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
  for (const Case& c : cases) {
    auto r = ParseResponse(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Text(), c.error) << c.body;
  }
}

TEST(AnnouncementsTest, Rfc3339Forms) {
  for (const char* good : {"2026-12-30T10:00:00Z", "2024-02-29T23:59:59.123456789-07:30", "2026-01-01T00:00:00+00:00"}) {
    EXPECT_TRUE(IsRFC3339(good)) << good;
  }
  for (const char* bad : {"2025-02-29T00:00:00Z", "2026-12-30T24:00:00Z", "2026-12-30T10:00:00", "2026-12-30T10:00:00.Z",
                          "2026-12-30T10:00:00+0100", "2026-13-01T00:00:00Z", "2026-12-30t10:00:00Z"}) {
    EXPECT_FALSE(IsRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace kivo::announcements
