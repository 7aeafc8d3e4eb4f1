// The browser sign-in against the fake cloud: the test plays the browser.
#include <gtest/gtest.h>

#include <thread>

#include "internal/cloudauth/login.h"
#include "internal/cloudauth/testcloud/fake_cloud.h"
#include "internal/encoding/encoding.h"
#include "internal/relayclient/http.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::cloudauth {
namespace {

// The query parameter `key` of `url`.
std::string Param(const std::string& url, const std::string& key) {
  auto u = urlparse::Parse(url);
  std::string q = u ? u->query : "";
  size_t at = ("&" + q).find("&" + key + "=");
  if (at == std::string::npos) return {};
  std::string v = q.substr(at + key.size() + 1);
  v = v.substr(0, v.find('&'));
  return encoding::PercentDecode(v, true).value_or("");
}

int Visit(const std::string& url) {
  relayclient::Request r;
  r.url = url;
  auto resp = relayclient::CurlTransport()->Exchange(runtime::Context::Background(), r, {});
  return resp ? resp->status : -1;
}

TEST(CloudLogin, TheCallbackWithTheRightStateSignsIn) {
  testcloud::FakeCloud cloud;
  std::string seen_url;
  std::thread browser;
  auto handler = [&](const std::string& url) -> kivo::Status {
    seen_url = url;
    browser = std::thread([url] {
      std::string cb = Param(url, "redirect_uri");
      EXPECT_TRUE(cb.starts_with("http://127.0.0.1:")) << cb;
      EXPECT_EQ(Visit(cb + "?code=code-1&state=wrong"), 400) << "another state is refused";
      EXPECT_EQ(Visit(cb + "?code=code-1&state=" + Param(url, "state")), 200);
    });
    return Ok();
  };
  auto s = Login(runtime::Context::Background(), cloud.Origin(), " desk ", handler);
  browser.join();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(seen_url.starts_with(cloud.Origin() + "/auth/cli?"));
  EXPECT_EQ(Param(seen_url, "code_challenge_method"), "S256");
  EXPECT_EQ(s->EffectiveState(), "active");
  EXPECT_EQ(s->user.email, "ana@example.com");
  EXPECT_EQ(s->device_name, "desk");
  EXPECT_EQ(s->cloud_url, cloud.Origin());
  EXPECT_FALSE(s->refresh_token.empty());
  auto exchange = cloud.Requests().back();
  EXPECT_EQ(exchange.target, "/api/auth/token");
  EXPECT_NE(exchange.body.find("code_verifier"), std::string::npos);
}

TEST(CloudLogin, AFailingHandlerAndAnEndedContext) {
  testcloud::FakeCloud cloud;
  auto r = Login(runtime::Context::Background(), cloud.Origin(), "",
                 [](const std::string&) -> kivo::Status { return Fail(Error::New("no display")); });
  EXPECT_EQ(r.error().Text(), "open browser for cloud login: no display");
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  r = Login(ctx, cloud.Origin(), "", [&](const std::string&) -> kivo::Status {
    cancel();
    return Ok();
  });
  EXPECT_TRUE(r.error().Is(runtime::kCanceled));
  EXPECT_EQ(Login(runtime::Context::Background(), "http://cloud.example", "", nullptr).error().Text(),
            "cloud URL must use https (or loopback http for local testing)");
  EXPECT_EQ(OpenSystemBrowser("file:///etc/passwd").error().Text(), "only http and https URLs are supported");
}

}  // namespace
}  // namespace kivo::cloudauth
