// The browser sign-in against the fake cloud: the test plays the browser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/cloudauth/login.h"
#include "internal/cloudauth/testcloud/fake_cloud.h"
#include "internal/encoding/encoding.h"
#include "internal/relayclient/http.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::cloudauth {
namespace {

using namespace std::chrono_literals;

// The query parameter `key` of `url`.
std::string Param(const std::string& url, const std::string& key) {
  // Prefixing the query with "&" makes the first pair match like the later ones, and a position in
  // the longer string is the position of the key in q itself. For "a=1&state=x" and "state" the
  // match is at 4, so the value starts at 4 + 5 + 1 = 10. A missing key and an empty value both
  // give "".
  auto u = urlparse::Parse(url);
  std::string q = u ? u->query : "";
  size_t at = ("&" + q).find("&" + key + "=");
  if (at == std::string::npos) return {};
  std::string v = q.substr(at + key.size() + 1);
  v = v.substr(0, v.find('&'));
  return encoding::PercentDecode(v, true).value_or("");
}

// Makes one exchange on a new transport and hands a redirect back as it is, so a test can follow
// the Location itself. A failed exchange becomes a Response built from -1, which the status checks
// in the tests then catch.
relayclient::Response Visit(const std::string& url, const std::string& method = "GET") {
  relayclient::Request r;
  r.method = method;
  r.url = url;
  auto resp = relayclient::CurlTransport()->Exchange(runtime::Context::Background(), r, {});
  if (!resp) return relayclient::Response{-1};
  return *resp;
}

// A browser: what it is shown, and the sign-in page's address.
struct Browser {
  std::string url;
  std::thread thread;
  // Destroying a std::thread that is still joinable ends the process, so the join here covers a
  // test that leaves before SignIn has joined.
  ~Browser() {
    if (thread.joinable()) thread.join();
  }
  std::string Callback() const { return Param(url, "redirect_uri"); }
  std::string State() const { return Param(url, "state"); }
};

// Signs in with `visit` run as the browser on the page's address.
Result<Session> SignIn(testcloud::FakeCloud& cloud, Browser& b, std::function<void(const Browser&)> visit,
                       const runtime::Context& ctx = runtime::Context::Background()) {
  LoginOptions o;
  o.CloudURL = cloud.Origin();
  // The blanks around the name let the tests see that the sign-in trims it to "desk".
  o.DeviceName = " desk ";
  // The opener has to return while the visit goes on: the callback's page is sent only after the
  // code exchange, so a visit made here directly would wait for a Login that is itself waiting for
  // the opener.
  o.OpenBrowser = [&b, visit](const std::string& url) -> kivo::Status {
    // The address is stored before the thread starts, so the visit reads a finished string without
    // a lock.
    b.url = url;
    b.thread = std::thread([&b, visit] { visit(b); });
    return Ok();
  };
  auto s = Login(ctx, o);
  // After this join the pages that the visit wrote through its captured references are complete
  // and can be read by the test.
  if (b.thread.joinable()) b.thread.join();
  return s;
}

// Tells whether something still accepts connections on the callback's port. An address that cannot
// be parsed counts as not listening.
bool Listening(const std::string& callback) {
  auto u = urlparse::Parse(callback);
  if (!u) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(u->port)));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(CloudLogin, TheAuthorizePageSendsTheBrowserBackAndTheCodeIsExchangedWithItsVerifier) {
  testcloud::FakeCloud cloud;
  Browser b;
  relayclient::Response page;
  auto s = SignIn(cloud, b, [&page](const Browser& br) {
    relayclient::Response to = Visit(br.url);  // the cloud's authorize page
    // A failed ASSERT inside the lambda leaves only the lambda. The test body goes on, with page
    // still in its default state.
    ASSERT_EQ(to.status, 302);
    page = Visit(to.headers.Get("Location"));
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Signed in to Kivo Cloud</title>"), std::string::npos) << page.body;
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");

  // The page's address: the five keys in name order.
  const std::string prefix = cloud.Origin() + "/cli/authorize?code_challenge=";
  EXPECT_TRUE(b.url.starts_with(prefix)) << b.url;
  std::vector<std::string> keys;
  // Collects the key of each pair in the order sent. A pair as long as the rest of the query is
  // the last one and ends the loop; otherwise the pair and its "&" are skipped.
  for (std::string_view q = std::string_view(b.url).substr(b.url.find('?') + 1); !q.empty();) {
    std::string_view pair = q.substr(0, q.find('&'));
    keys.emplace_back(pair.substr(0, pair.find('=')));
    q = pair.size() == q.size() ? std::string_view() : q.substr(pair.size() + 1);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"code_challenge", "code_challenge_method", "device_name", "redirect_uri",
                                            "state"}));
  EXPECT_EQ(Param(b.url, "code_challenge_method"), "S256");
  // An S256 challenge is a 32-byte digest in base64url without padding, which is 43 characters.
  EXPECT_EQ(Param(b.url, "code_challenge").size(), 43u);
  EXPECT_EQ(b.State().size(), 32u);
  EXPECT_EQ(Param(b.url, "device_name"), "desk");
  EXPECT_TRUE(b.Callback().starts_with("http://127.0.0.1:")) << b.Callback();
  EXPECT_TRUE(b.Callback().ends_with("/cb")) << b.Callback();

  EXPECT_EQ(s->EffectiveState(), "active");
  EXPECT_EQ(s->user.email, "ana@example.com");
  EXPECT_EQ(s->device_name, "desk");
  EXPECT_EQ(s->cloud_url, cloud.Origin());
  EXPECT_FALSE(s->refresh_token.empty());
  EXPECT_GT(s->access_expires_at_ms, 0);
  // The listener went with the sign-in.
  EXPECT_FALSE(Listening(b.Callback()));
}

// Each row sends one callback and expects Login to fail with the given text. The query is built by
// a function because the state is known only once the page's address has been opened. The capitals
// row carries no state and is still reported as a refusal, so an error takes precedence over the
// state check; its text is also trimmed and lowercased.
TEST(CloudLogin, TheFirstCallbackDecides) {
  struct Case {
    std::string name;
    std::function<std::string(const Browser&)> query;
    int status;
    std::string title, error;
  } cases[] = {
      {"no query", [](const Browser&) { return std::string(); }, 400, "Invalid callback",
       "cloud callback state mismatch"},
      {"one character off",
       [](const Browser& b) {
         // Changes exactly one character and keeps the length: an "a" becomes "b", anything else
         // becomes "a", so the result can never equal the real state.
         std::string s = b.State();
         s[5] = s[5] == 'a' ? 'b' : 'a';
         return "?code=code-1&state=" + s;
       },
       400, "Invalid callback", "cloud callback state mismatch"},
      {"blank code", [](const Browser& b) { return "?code=%20&state=" + b.State(); }, 400, "Invalid callback",
       "cloud callback state mismatch"},
      {"refused, in capitals", [](const Browser&) { return std::string("?error=ACCESS_DENIED%20"); }, 400,
       "Authorization failed", "cloud authorization failed: access_denied"},
      {"refused, unknown code", [](const Browser& b) { return "?error=weird&state=" + b.State(); }, 400,
       "Authorization failed", "cloud authorization failed: unknown_error"},
  };
  for (const Case& c : cases) {
    // A callback ends its sign-in, so every row needs a fresh cloud and browser; the token count
    // below then belongs to that row alone.
    testcloud::FakeCloud cloud;
    Browser b;
    relayclient::Response page;
    auto s = SignIn(cloud, b, [&](const Browser& br) { page = Visit(br.Callback() + c.query(br)); });
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.error) << c.name;
    EXPECT_EQ(page.status, c.status) << c.name;
    EXPECT_NE(page.body.find("<h1>" + c.title + "</h1>"), std::string::npos) << c.name << page.body;
    EXPECT_EQ(page.headers.Get("Cache-Control"), "no-store") << c.name;
    // None of these callbacks may lead to a code exchange, not even the rows that carry a code.
    EXPECT_EQ(cloud.Count("/api/auth/token"), 0) << c.name;
  }
}

TEST(CloudLogin, OtherMethodsAndPathsAreAnsweredAndTheWaitGoesOn) {
  testcloud::FakeCloud cloud;
  Browser b;
  auto s = SignIn(cloud, b, [](const Browser& br) {
    for (const char* m : {"POST", "HEAD"}) {
      // The query is a valid one, so only the method can be the reason for the 405, and the later
      // GET proves that the code was not used up.
      auto r = Visit(br.Callback() + "?code=code-1&state=" + br.State(), m);
      EXPECT_EQ(r.status, 405) << m;
      // An answer to HEAD has no body, so the text is compared for POST only.
      if (std::string(m) == "POST") {
        EXPECT_EQ(r.body, "method not allowed\n");
      }
    }
    // Cuts the three characters of "/cb" to get the server's root.
    std::string root = br.Callback().substr(0, br.Callback().size() - 3);
    EXPECT_EQ(Visit(root + "/callback?code=code-1&state=" + br.State()).status, 404);
    EXPECT_EQ(Visit(br.Callback() + "?code=code-1&state=" + br.State()).status, 200);
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(cloud.Count("/api/auth/token"), 1);
}

TEST(CloudLogin, ALaterCallbackGetsItsPageButTheFirstCodeIsExchanged) {
  testcloud::FakeCloud cloud;
  // The exchange of the first code waits until the second callback was
  // answered; the first callback is answered once the exchange is over.
  std::promise<void> started, answered;
  // A shared_future can be copied into the cloud's hook and waited on from the thread that runs
  // it, while the promise stays in the test.
  std::shared_future<void> second_done = answered.get_future().share();
  std::shared_future<void> exchanging = started.get_future().share();
  cloud.SetInject([&started, second_done](const testcloud::Seen& s) -> std::optional<testcloud::Reply> {
    if (s.target == "/api/auth/token") {
      // A promise can be fulfilled once, so the hook counts on a single token request; the count
      // further down checks the same.
      started.set_value();
      // The limit keeps a broken sign-in from hanging the test: the exchange then goes on and the
      // page checks fail instead.
      second_done.wait_for(10s);
    }
    return std::nullopt;
  });
  Browser b;
  relayclient::Response first, second;
  auto s = SignIn(cloud, b, [&](const Browser& br) {
    // The first visit needs its own thread because its answer comes only after the exchange, which
    // is held up until the second visit is over.
    std::thread tab([&] { first = Visit(br.Callback() + "?code=code-1&state=" + br.State()); });
    // Waiting until the exchange has begun makes sure that code-1 was the first callback; without
    // it the two visits would race.
    EXPECT_EQ(exchanging.wait_for(10s), std::future_status::ready);
    second = Visit(br.Callback() + "?code=code-2&state=" + br.State());
    // Releases the held token request, so it must come before the join: the first tab cannot
    // finish earlier.
    answered.set_value();
    tab.join();
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(second.body.find("<title>Signing in to Kivo Cloud</title>"), std::string::npos) << second.body;
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("<title>Signed in to Kivo Cloud</title>"), std::string::npos) << first.body;
  ASSERT_EQ(cloud.Count("/api/auth/token"), 1);
  for (const auto& r : cloud.Requests()) {
    if (r.target == "/api/auth/token") {
      EXPECT_NE(r.body.find("\"code\":\"code-1\""), std::string::npos) << r.body;
    }
  }
}

// The browser is answered after the code exchange: a refused exchange is
// never shown as "signed in".
TEST(CloudLogin, TheBrowserIsToldHowTheExchangeEnded) {
  testcloud::FakeCloud cloud;
  // The fake cloud turns the token request down with 400 and invalid_grant; the browser is
  // expected to get a 502 page, not the cloud's own status.
  cloud.With([](testcloud::State& st) { st.refuse["/api/auth/token"] = {400, "invalid_grant"}; });
  Browser b;
  relayclient::Response page;
  auto s = SignIn(cloud, b, [&](const Browser& br) { page = Visit(br.Callback() + "?code=code-1&state=" + br.State()); });
  EXPECT_EQ(page.status, 502);
  EXPECT_NE(page.body.find("<title>Sign-in failed</title>"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("Signed in"), std::string::npos) << page.body;
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-store");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "cloud token exchange failed (http 400: invalid_grant)");
}

// A sign-in that ends while the browser waits (cancelled from the window)
// answers the browser with the failure page at once.
TEST(CloudLogin, ACancelledSignInAnswersTheWaitingBrowser) {
  testcloud::FakeCloud cloud;
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cloud.SetInject([cancel = cancel](const testcloud::Seen& s) -> std::optional<testcloud::Reply> {
    // Cancelling from within the token request guarantees that the callback has arrived and its
    // browser is already waiting for a page.
    if (s.target == "/api/auth/token") cancel();
    return std::nullopt;
  });
  Browser b;
  relayclient::Response page;
  auto s = SignIn(
      cloud, b, [&](const Browser& br) { page = Visit(br.Callback() + "?code=code-1&state=" + br.State()); }, ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(page.status, 502);
  EXPECT_NE(page.body.find("<title>Sign-in failed</title>"), std::string::npos) << page.body;
}

TEST(CloudLogin, TheCodeExchangesAnswers) {
  testcloud::FakeCloud cloud;
  runtime::FakeClock clock;
  // Replaces the cloud's answer to the token request and runs one exchange against it. The null
  // client selects the default one, and the fake clock lets the times be compared exactly.
  auto answer = [&](std::string body) {
    cloud.SetInject([body](const testcloud::Seen& s) -> std::optional<testcloud::Reply> {
      if (s.target != "/api/auth/token") return std::nullopt;
      return testcloud::Reply{200, {{"Content-Type", "application/json"}}, body};
    });
    return ExchangeCode(runtime::Context::Background(), nullptr, cloud.Origin(), "c", "v", "http://127.0.0.1:1/cb",
                        "desk", clock);
  };
  auto s = answer(R"({"access_token":" at ","refresh_token":"rt","expires_in":0,"user":{"email":"e@x"}})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->access_token, "at");
  // With expires_in 0 the expiry stays 0, which the manager's token check reads as no known expiry
  // rather than as expired.
  EXPECT_EQ(s->access_expires_at_ms, 0);
  EXPECT_EQ(s->signed_in_at_ms, clock.NowMs());
  EXPECT_EQ(s->user.email, "e@x");
  s = answer(R"({"access_token":"at","refresh_token":"rt","expires_in":60})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->access_expires_at_ms, clock.NowMs() + 60'000);
  // The rows lack the refresh token, have a blank one, are not JSON, or are too long. The last is
  // valid JSON with both tokens, so only its size can cause the refusal.
  for (std::string bad : {std::string(R"({"access_token":"at"})"), std::string(R"({"access_token":"at","refresh_token":" "})"),
                          std::string("not json"),
                          R"({"access_token":"at","refresh_token":"rt","pad":")" + std::string(70'000, 'x') + "\"}"}) {
    auto r = answer(bad);
    ASSERT_FALSE(r) << bad.substr(0, 80);
    EXPECT_EQ(r.error().Text(), "cloud token exchange returned invalid response");
  }
  cloud.SetInject(nullptr);
  auto gone = ExchangeCode(runtime::Context::Background(), nullptr, "http://127.0.0.1:1", "c", "v",
                           "http://127.0.0.1:1/cb", "desk", clock);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "cloud token exchange request failed");
}

TEST(CloudLogin, AFailingOpenerAnEndedContextAndABadOrigin) {
  testcloud::FakeCloud cloud;
  std::string seen;
  LoginOptions o;
  o.CloudURL = cloud.Origin();
  o.OpenBrowser = [&](const std::string& url) -> kivo::Status {
    seen = url;
    return Fail(Error::New("no display"));
  };
  auto r = Login(runtime::Context::Background(), o);
  EXPECT_EQ(r.error().Text(), "open browser for cloud login: no display");
  // The opener's failure must also close the listener; its port is taken from the address that the
  // opener saw.
  EXPECT_FALSE(Listening(Param(seen, "redirect_uri")));

  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  // No browser ever calls back here, so only the cancelled context can end the wait.
  o.OpenBrowser = [&](const std::string&) -> kivo::Status {
    cancel();
    return Ok();
  };
  r = Login(ctx, o);
  EXPECT_TRUE(r.error().Is(runtime::kCanceled));
  // Plain http is accepted for loopback hosts only, so this origin is refused.
  o.CloudURL = "http://cloud.example";
  EXPECT_EQ(Login(runtime::Context::Background(), o).error().Text(),
            "cloud URL must use https (or loopback http for local testing)");
  EXPECT_EQ(OpenSystemBrowser("file:///etc/passwd").error().Text(), "only http and https URLs are supported");
}

TEST(CloudLogin, ResultPagesAreEscaped) {
  std::string page = CallbackHTML("<a&b>", "it's \"x\"");
  EXPECT_NE(page.find("<title>&lt;a&amp;b&gt;</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>&lt;a&amp;b&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>it&#39;s &#34;x&#34;</p>"), std::string::npos);
  EXPECT_NE(page.find("max-width:460px"), std::string::npos);
  // Form encoding turns the blanks in the name and the state into "+" and the redirect's ":" and
  // "/" into %3A and %2F.
  EXPECT_EQ(AuthorizeURL("https://c", "ch", "my desk", "http://127.0.0.1:5/cb", "s t"),
            "https://c/cli/authorize?code_challenge=ch&code_challenge_method=S256&device_name=my+desk"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&state=s+t");
  auto v = RandomBase64URL(32);
  ASSERT_TRUE(v);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, and the padding that
  // would fill up to 44 is left out.
  EXPECT_EQ(v->size(), 43u);
  EXPECT_EQ(v->find('='), std::string::npos);
}

}  // namespace
}  // namespace kivo::cloudauth
