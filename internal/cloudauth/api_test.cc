// The cloud account API against the fake cloud on loopback: the request
// guard, redirects, error classification and each call's replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/cloudauth/api.h"
#include "internal/cloudauth/testcloud/fake_cloud.h"

namespace kivo::cloudauth {
namespace {

using testcloud::FakeCloud;
using testcloud::Reply;
using testcloud::Seen;

// A fixed clock reading in milliseconds, so that expiry times can be checked as exact sums.
constexpr int64_t kNow = 1'700'000'000'000;

runtime::Context Bg() { return runtime::Context::Background(); }

// The expiry of 77 is a marker no refresh would compute from kNow, so finding it afterwards proves
// the old value was kept.
Session SessionAt(const std::string& origin) {
  Session s;
  s.cloud_url = origin;
  s.access_token = "at-1";
  s.refresh_token = "rt-1";
  s.access_expires_at_ms = 77;
  s.user.clerk_user_id = "user_1";
  return s;
}

TEST(CloudAPI, SameCloudOrigin) {
  struct Case {
    std::string cloud, url;
    bool same;
  } cases[] = {
      {"https://c.example", "https://c.example/api/x", true},
      {"https://c.example:443", "https://C.example/api", true},
      {"http://c.example:443", "http://c.example/api", false},
      {"http://127.0.0.1:80", "http://127.0.0.1/api", true},
      {"https://c.example/base", "https://c.example/base", true},
      {"https://c.example/base/", "https://c.example/base/api", true},
      {"https://c.example/base", "https://c.example/basement/api", false},
      {"https://c.example", "https://u@c.example/api", false},
      {"https://c.example", "https://d.example/api", false},
      {"https://c.example", "http://c.example/api", false},
      {"https://c.example", "/api", false},
      {"nonsense", "https://c.example/api", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameCloudOrigin(c.cloud, c.url), c.same) << c.cloud << " " << c.url;
}

TEST(CloudAPI, ErrorCodesAndText) {
  // Surrounding blanks and letter case are removed before the lookup, so this odd spelling still
  // matches.
  EXPECT_EQ(ClassifyCloudErrorCode(" Invalid_GRANT "), "invalid_grant");
  EXPECT_EQ(ClassifyCloudErrorCode("relay_origin_unavailable"), "relay_origin_unavailable");
  EXPECT_EQ(ClassifyCloudErrorCode("teapot"), "unknown_error");
  EXPECT_EQ(ClassifyCloudErrorCode(""), "");
  // The description field is there to show that it is ignored: the result holds the classified
  // code and nothing of "secret words".
  EXPECT_EQ(ParseCloudErrorCode(R"({"error":"Session_Revoked","error_description":"secret words"})"),
            "session_revoked");
  EXPECT_EQ(ParseCloudErrorCode("<html>"), "");
  EXPECT_EQ(ParseCloudErrorCode("[1]"), "");
  EXPECT_EQ((APIError{401, "invalid_grant", "cloud token refresh"}).Text(),
            "cloud token refresh failed (http 401: invalid_grant)");
  EXPECT_EQ((APIError{500, "", "cloud token refresh"}).Text(), "cloud token refresh failed (http 500)");
  EXPECT_TRUE((APIError{401, "session_revoked", "x"}).IsAuthoritativeRevocation());
  // The same code under 403 must not end the sign-in, and neither must a 401 with another code.
  EXPECT_FALSE((APIError{403, "session_revoked", "x"}).IsAuthoritativeRevocation());
  EXPECT_FALSE((APIError{401, "invalid_token", "x"}).IsAuthoritativeRevocation());
}

TEST(CloudAPI, GuardRefusesBeforeSending) {
  FakeCloud cloud;
  // The URL is well formed but on a foreign host, so the refusal comes from the origin comparison
  // and not from parsing.
  CloudRequest req{.url = "https://elsewhere.example/api", .bearer = "at-1"};
  auto r = DoCloudRequest(Bg(), nullptr, cloud.Origin(), req);
  EXPECT_EQ(r.error().Text(), "cloud request origin mismatch");
  req.url = cloud.Origin() + "/api";
  // The request URL is usable here; it is the plain-http cloud URL on a host that is not loopback
  // that gets refused, before the two are compared.
  EXPECT_EQ(DoCloudRequest(Bg(), nullptr, "http://cloud.example", req).error().Text(), "invalid cloud URL");
  req.url = cloud.Origin() + "/basement";
  EXPECT_EQ(DoCloudRequest(Bg(), nullptr, cloud.Origin() + "/base", req).error().Text(),
            "cloud request origin mismatch");
  // The messages alone would not prove that nothing was sent; the empty request log of the fake
  // does.
  EXPECT_EQ(cloud.Requests().size(), 0u);
}

// A redirect is never followed, so the bearer token never reaches its
// target; other 3xx answers are not the cloud's answer.
TEST(CloudAPI, RedirectsAreRefused) {
  // Two servers are needed: cloud gives the redirect, and target does nothing but record whether
  // anyone came.
  FakeCloud target;
  FakeCloud cloud;
  struct Case {
    int status;
    bool location;
    std::string want;
  } cases[] = {
      {302, true, "cloud API transport failed"},
      {307, true, "cloud API transport failed"},
      {304, true, "cloud response origin mismatch"},
      {302, false, "cloud response origin mismatch"},
  };
  for (const auto& c : cases) {
    // The handler captures the row by reference, which holds because it is replaced on each pass
    // and no request is made after the loop.
    cloud.SetInject([&](const Seen&) -> std::optional<Reply> {
      Reply r;
      r.status = c.status;
      if (c.location) r.headers = {{"Location", target.Origin() + "/api/v1/device-credentials/relay"}};
      return r;
    });
    // A call with a bearer token is used on purpose, since the token is what a followed redirect
    // would carry away.
    auto r = PostDeviceCredential(Bg(), nullptr, cloud.Origin(), "at-secret", "laptop", "", false);
    ASSERT_FALSE(r);
    // The outer text is the same for all rows; the guard's message, which tells them apart, is one
    // level down as the cause.
    EXPECT_EQ(r.error().error.Text(), "cloud device credential request failed");
    ASSERT_NE(r.error().error.Cause(), nullptr);
    EXPECT_EQ(r.error().error.Cause()->Text(), c.want) << c.status;
    // No APIError, because a redirect does not count as a refusal by the cloud.
    EXPECT_FALSE(r.error().api);
  }
  EXPECT_EQ(target.Requests().size(), 0u) << "nothing reached the redirect target";
}

TEST(CloudAPI, RefreshReplies) {
  FakeCloud cloud;
  Session s = SessionAt(cloud.Origin());
  // An origin the fake does not send by itself, so it can survive only if Refresh leaves the old
  // discovery alone.
  s.discovery.trusted_origins = std::vector<std::string>{"https://old.example"};

  // Without expires_in, refresh_token and discovery keys the old values stay.
  cloud.With([](testcloud::State& st) {
    st.expires_in = 0;
    st.rotate_refresh = false;
  });
  auto r = Refresh(Bg(), nullptr, s, kNow);
  ASSERT_TRUE(r) << r.error().error.Text();
  EXPECT_EQ(r->access_token, "at-2");
  EXPECT_EQ(r->refresh_token, "rt-1");
  // With expires_in at 0 the marker from SessionAt stays, instead of turning into kNow + 0.
  EXPECT_EQ(r->access_expires_at_ms, 77);
  EXPECT_EQ(r->discovery.trusted_origins->at(0), "https://old.example");
  EXPECT_EQ(r->state, "active");
  auto seen = cloud.Requests().back();
  EXPECT_EQ(seen.body, R"({"refresh_token":"rt-1"})");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  // The refresh token travels in the body; the old access token must not be sent along as a
  // bearer.
  EXPECT_FALSE(seen.HasHeader("Authorization"));

  cloud.With([](testcloud::State& st) {
    st.expires_in = 60;
    st.rotate_refresh = true;
    // An empty list is still a list: it must replace the old origins, unlike the missing key in
    // the first half.
    st.refresh_discovery_json = R"({"trusted_relay_origins":[]})";
  });
  // s still holds "rt-1", as the first call returned a new session and left its argument alone.
  r = Refresh(Bg(), nullptr, s, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->refresh_token, "rt-3");
  // 60 seconds from the reply become 60,000 milliseconds on top of kNow.
  EXPECT_EQ(r->access_expires_at_ms, kNow + 60'000);
  ASSERT_TRUE(r->discovery.trusted_origins);
  EXPECT_TRUE(r->discovery.trusted_origins->empty());

  // A refused refresh names the classified code only.
  s.refresh_token = "stale";
  r = Refresh(Bg(), nullptr, s, kNow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Revoked());
  EXPECT_EQ(r.error().error.Text(), "cloud token refresh failed (http 401: invalid_grant)");

  // A single blank is trimmed to nothing, so the call stops before it sends a request.
  s.refresh_token = " ";
  EXPECT_EQ(Refresh(Bg(), nullptr, s, kNow).error().error.Text(), "cloud session has no refresh token");

  // A 200 whose access token is blank must not produce a session, though its JSON is well formed.
  cloud.SetInject([](const Seen&) -> std::optional<Reply> { return Reply{200, {}, R"({"access_token":" "})"}; });
  s.refresh_token = "rt-3";
  EXPECT_EQ(Refresh(Bg(), nullptr, s, kNow).error().error.Text(), "cloud token refresh returned invalid response");
  // A 401 with an unreadable body gives an empty code. That is not enough to declare the session
  // revoked, so a proxy's error page cannot sign the user out.
  cloud.SetInject([](const Seen&) -> std::optional<Reply> { return Reply{401, {}, "not json"}; });
  auto e = Refresh(Bg(), nullptr, s, kNow);
  EXPECT_EQ(e.error().error.Text(), "cloud token refresh failed (http 401)");
  EXPECT_FALSE(e.error().Revoked());
}

TEST(CloudAPI, LogoutStatuses) {
  FakeCloud cloud;
  Session s = SessionAt(cloud.Origin());
  // 401 and 404 count as signed out, and of these four only 503 is an error the caller gets to
  // see.
  for (int status : {200, 401, 404, 503}) {
    cloud.SetInject([status](const Seen&) -> std::optional<Reply> { return Reply{status, {}, ""}; });
    auto r = Logout(Bg(), nullptr, s);
    EXPECT_EQ(r.has_value(), status < 500) << status;
  }
  s.refresh_token = "";
  // The loop above has already reached the server, so its log must be emptied for the zero below
  // to mean anything.
  cloud.ClearRequests();
  EXPECT_TRUE(Logout(Bg(), nullptr, s));
  EXPECT_EQ(cloud.Requests().size(), 0u);
}

TEST(CloudAPI, DeviceCredentialIssue) {
  FakeCloud cloud;
  cloud.With([](testcloud::State& st) { st.default_relay_url = "https://relay.example"; });
  auto c = PostDeviceCredential(Bg(), nullptr, cloud.Origin(), "at-1", "laptop", "https://fleet.example", true);
  ASSERT_TRUE(c) << c.error().error.Text();
  EXPECT_EQ(c->relay_url, "https://fleet.example");
  auto body = nlohmann::json::parse(cloud.Requests().back().body);
  // Compared as parsed JSON, so the order of the keys in the body does not matter.
  EXPECT_EQ(body, (nlohmann::json{{"device_name", "laptop"}, {"drain", true}, {"relay_origin", "https://fleet.example"}}));
  EXPECT_EQ(cloud.Requests().back().Header("Authorization"), "Bearer at-1");

  c = PostDeviceCredential(Bg(), nullptr, cloud.Origin(), "at-1", "laptop", "", false);
  ASSERT_TRUE(c);
  // The unused fields must be absent, not sent as "" and false.
  EXPECT_EQ(nlohmann::json::parse(cloud.Requests().back().body), (nlohmann::json{{"device_name", "laptop"}}));

  // An empty relay URL is the default origin: not the one asked for.
  cloud.With([](testcloud::State& st) { st.default_relay_url = ""; });
  cloud.SetInject([](const Seen&) -> std::optional<Reply> {
    return Reply{201, {}, R"({"id":"i","key_prefix":"k","credential":"c","relay_url":""})"};
  });
  c = PostDeviceCredential(Bg(), nullptr, cloud.Origin(), "at-1", "laptop", "https://fleet.example", false);
  EXPECT_EQ(c.error().error.Text(), "cloud returned a credential for a different relay origin");

  // The first two rows are success statuses with unusable contents, the third is a true refusal.
  // In all three the failure must carry the HTTP status and the operation's name.
  struct Case {
    Reply reply;
    std::string want;
    int api_status;
  } cases[] = {
      {{201, {}, R"({"credential":" "})"}, "cloud returned invalid device credential", 201},
      {{200, {}, R"({"credential":"c","relay_url":"http://r.example"})"}, "cloud advertised relay URL must use https", 200},
      {{401, {}, R"({"error":"invalid_token"})"}, "cloud device credential issue failed (http 401: invalid_token)", 401},
  };
  for (const auto& k : cases) {
    cloud.SetInject([&](const Seen&) -> std::optional<Reply> { return k.reply; });
    c = PostDeviceCredential(Bg(), nullptr, cloud.Origin(), "at-1", "laptop", "", false);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().error.Text(), k.want);
    ASSERT_TRUE(c.error().api);
    EXPECT_EQ(c.error().api->status, k.api_status);
    EXPECT_EQ(c.error().api->op, "cloud device credential issue");
  }
}

TEST(CloudAPI, AccountDeletionBodyAndStatuses) {
  FakeCloud cloud;
  ASSERT_TRUE(DeleteAccount(Bg(), nullptr, cloud.Origin(), "at-1"));
  auto seen = cloud.Requests().back();
  EXPECT_EQ(seen.body, R"({"confirm":true})");
  // Checks the length as well as the text, as the cloud expects exactly this body.
  EXPECT_EQ(seen.body.size(), 16u);
  EXPECT_EQ(seen.method, "POST");
  cloud.SetInject([](const Seen&) -> std::optional<Reply> {
    // The code is on the known list, so it reaches the error text unchanged; an unlisted one would
    // show as "unknown_error".
    return Reply{500, {}, R"({"error":"account_deletion_failed"})"};
  });
  auto r = DeleteAccount(Bg(), nullptr, cloud.Origin(), "at-1");
  EXPECT_EQ(r.error().error.Text(), "cloud account deletion failed (http 500: account_deletion_failed)");
}

TEST(CloudAPI, UsageAndDiscoveryReplies) {
  FakeCloud cloud;
  cloud.SetInject([](const Seen&) -> std::optional<Reply> {
    // One reply covers several rules: blanks around the tier, a negative count, a null text and
    // two missing period fields. None of them may fail the decode.
    return Reply{200, {}, R"({"tier":" pro ","quota_bytes":5,"used_bytes":-3,"remaining_bytes":9,"subscribed_at":null})"};
  });
  auto u = GetRelayUsage(Bg(), nullptr, cloud.Origin(), "at-1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->tier, "pro");
  EXPECT_EQ(u->used_bytes, 0);
  EXPECT_EQ(u->subscribed_at, "");
  cloud.SetInject([](const Seen&) -> std::optional<Reply> { return Reply{200, {}, R"({"quota_bytes":"x"})"}; });
  u = GetRelayUsage(Bg(), nullptr, cloud.Origin(), "at-1");
  EXPECT_EQ(u.error().error.Text(), "cloud returned invalid relay usage");
  // Invalid usage keeps the 200 beside the error, whereas invalid discovery, checked below,
  // carries no APIError at all.
  EXPECT_EQ(u.error().api->status, 200);

  Session s = SessionAt(cloud.Origin());
  // A missing list and a null one must be refused alike, even when relay_url is present.
  for (const char* body : {R"({"relay_url":"https://a.example"})", R"({"trusted_relay_origins":null})"}) {
    cloud.SetInject([body](const Seen&) -> std::optional<Reply> { return Reply{200, {}, body}; });
    auto d = GetRelayDiscovery(Bg(), nullptr, s);
    EXPECT_EQ(d.error().error.Text(), "cloud returned invalid relay discovery");
    EXPECT_FALSE(d.error().api);
  }
  // A reply over the limit is cut there, and no longer decodes.
  std::string big = R"({"trusted_relay_origins":[")" + std::string(70'000, 'a') + R"("]})";
  // The body runs past 70,000 bytes and is cut at 65,536, in the middle of the long string, which
  // leaves JSON without an end.
  cloud.SetInject([&](const Seen&) -> std::optional<Reply> { return Reply{200, {}, big}; });
  EXPECT_EQ(GetRelayDiscovery(Bg(), nullptr, s).error().error.Text(), "cloud returned invalid relay discovery");
  // Removes the injected handler, so the fake answers from its own state again.
  cloud.SetInject(nullptr);
  cloud.With([](testcloud::State& st) {
    st.discovery_json = R"({"relay_url":"https://a.example","trusted_relay_origins":["https://a.example"]})";
  });
  auto d = GetRelayDiscovery(Bg(), nullptr, s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->recommended_origin, "https://a.example");
  cloud.With([](testcloud::State& st) { st.discovery_json.clear(); });
  d = GetRelayDiscovery(Bg(), nullptr, s);
  // With its discovery text cleared the fake answers 404, a real refusal, so this time the status
  // is present.
  EXPECT_EQ(d.error().api->status, 404);
}

TEST(CloudAPI, TransportFailureHidesTheCause) {
  std::string origin;
  {
    // The inner scope destroys the server while its origin lives on in the outer string, leaving
    // an address where the fake no longer answers.
    FakeCloud gone;
    origin = gone.Origin();
  }
  Session s = SessionAt(origin);
  auto r = Refresh(Bg(), nullptr, s, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.Text(), "cloud token refresh request failed");
  EXPECT_EQ(r.error().error.Cause()->Text(), "cloud API transport failed");
  // The chain must end at the guard's fixed message. A further cause could expose the URL or the
  // transport's own words.
  EXPECT_EQ(r.error().error.Cause()->Cause(), nullptr);
}

}  // namespace
}  // namespace kivo::cloudauth
