/*
 * Checks the storage rules at two levels. The first tests call the address, URL and header
 * functions directly with tables of accepted and refused input. The fixture tests then send real
 * requests through DoStorage to the loopback relay and read its request log to see what arrived,
 * how many requests were made and which headers they carried. Redirects and stalled answers come
 * from a hook installed with SetInject, which has to be in place before the request is sent.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/relayclient/client.h"
#include "internal/relayclient/relayclient_testutil_test.h"

namespace kivo::relayclient {
namespace {

using testrelay::Reply;
using testutil::RelayFixture;

TEST(StorageIPTest, RefusedRanges) {
  struct Case {
    const char* ip;
    bool allowed;
  } cases[] = {
      {"10.0.0.5", false},         {"::ffff:10.0.0.5", false}, {"172.16.0.1", false},     {"172.31.255.255", false},
      {"172.32.0.1", true},        {"192.168.1.10", false},    {"169.254.1.1", false},    {"224.0.0.1", false},
      {"239.1.1.1", false},        {"100.64.1.1", false},      {"100.127.255.255", false}, {"100.128.0.1", true},
      {"0.0.0.0", false},          {"::", false},              {"127.0.0.1", false},      {"::1", false},
      {"fc00::1", false},          {"fd12::1", false},         {"fe80::1%eth0", false},   {"ff01::1", false},
      {"ff02::1", false},          {"203.0.113.7", true},      {"2001:db8::1", true},     {"not an ip", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAllowedStorageIP(c.ip, false), c.allowed) << c.ip;
  EXPECT_TRUE(IsAllowedStorageIP("127.0.0.1", true));
  EXPECT_TRUE(IsAllowedStorageIP("::1", true));
  // The loopback flag must not open private ranges.
  EXPECT_FALSE(IsAllowedStorageIP("10.0.0.5", true));
}

// The clients differ only in their base URL: the loopback one makes its client accept loopback
// storage, over plain http too. A row with an empty `diag` and `ip` expects a refusal that names
// no address.
TEST(StorageURLTest, Validation) {
  auto pub = *Client::New({.base_url = "https://relay.example"});
  auto loop = *Client::New({.base_url = "http://127.0.0.1:9"});
  struct Case {
    Client* c;
    const char* url;
    std::string_view code;  // empty: accepted
    std::string_view diag;
    const char* ip;
  } cases[] = {
      {pub.get(), "https://storage.example/x?sig=1", "", "", ""},
      {pub.get(), "https://10.0.0.5/x", kInvalidStorageURL, kDiagAddressBlocked, "10.0.0.5"},
      {pub.get(), "https://[::ffff:10.0.0.5]/x", kInvalidStorageURL, kDiagAddressBlocked, "10.0.0.5"},
      {pub.get(), "http://storage.example/x", kInvalidStorageURL, "", ""},
      {pub.get(), "https://127.0.0.1/x", kInvalidStorageURL, kDiagAddressBlocked, "127.0.0.1"},
      {pub.get(), "https://a.localhost/x", kInvalidStorageURL, "", ""},
      {pub.get(), "https://u:p@storage.example/x", kInvalidStorageURL, "", ""},
      {pub.get(), "https://storage.example/x#f", kInvalidStorageURL, "", ""},
      {pub.get(), "mailto:x@storage.example", kInvalidStorageURL, "", ""},
      {loop.get(), "http://127.0.0.1:9000/x", "", "", ""},
      {loop.get(), "http://localhost:9000/x", "", "", ""},
      {loop.get(), "http://storage.example/x", kInvalidStorageURL, "", ""},
  };
  for (const Case& c : cases) {
    auto r = c.c->ValidateStorageURL(c.url);
    // An accepted row ends here, because reading error() from a result that holds a value is not
    // valid.
    if (c.code.empty()) {
      EXPECT_TRUE(r.has_value()) << c.url;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().code(), c.code) << c.url;
    EXPECT_EQ(r.error().diagnostic(), c.diag) << c.url;
    EXPECT_EQ(r.error().blocked_ip(), c.ip) << c.url;
  }
}

// Strips a header set of mixed case, then applies a grant in which two of eight entries may pass.
// The " " entry trims to an empty name, and "content-md5" comes out in canonical case.
TEST(StorageHeadersTest, StripAndApply) {
  Headers h;
  h.Add("Authorization", "Bearer t");
  h.Add("x-kivo-relay-key", "k");
  h.Add("X-Kivo-Sig", "s");
  h.Add("Accept", "*/*");
  StripRelayHeaders(h);
  // Stops the test on a wrong size, since the next line indexes the list.
  ASSERT_EQ(h.all().size(), 1u);
  EXPECT_EQ(h.all()[0].first, "Accept");
  std::vector<std::pair<std::string, std::string>> grant = {
      {"Host", "evil"},           {"Content-Length", "1"}, {"Authorization", "x"}, {"X-Kivo-Trace", "t"},
      {"Content-Type", "a/b"},    {"content-md5", "abc"},  {" ", "blank"},         {"x-kivo-relay-key", "k"}};
  Headers out;
  ApplySafeStorageHeaders(out, grant);
  ASSERT_EQ(out.all().size(), 2u);
  EXPECT_EQ(out.all()[0], (std::pair<std::string, std::string>{"Content-Type", "a/b"}));
  EXPECT_EQ(out.all()[1], (std::pair<std::string, std::string>{"Content-Md5", "abc"}));
}

class StorageTest : public RelayFixture {
 protected:
  // Puts both relay secrets on every request, so a test can look for them in the relay's log. Only
  // a PUT gets a body.
  Result<Response> Storage(Client& c, std::string method, std::string url) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers.Set("X-Kivo-Relay-Key", "secret");
    r.headers.Set("Authorization", "Bearer token");
    // Four bytes of 'z', which a later GET of the same path returns as "zzzz".
    if (r.method == "PUT") r.body = std::make_shared<const std::vector<uint8_t>>(4, 'z');
    return c.DoStorage(ctx_, r, 4096);
  }
};

// The PUT stores the object that the redirected GET then reads; without it /storage/b would answer
// 404. The log holds three requests: PUT b, GET a and GET b.
TEST_F(StorageTest, RelayHeadersNeverReachStorageAlsoAfterRedirects) {
  relay_.SetInject([&](const testrelay::Seen& s) -> std::optional<Reply> {
    if (s.target == "/storage/a") return Reply{302, {{"Location", relay_.Origin() + "/storage/b"}}, ""};
    return std::nullopt;
  });
  ASSERT_TRUE(Storage(*client_, "PUT", relay_.Origin() + "/storage/b").has_value());
  auto r = Storage(*client_, "GET", relay_.Origin() + "/storage/a");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "zzzz");
  auto seen = Seen(true);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_FALSE(s.HasHeader("X-Kivo-Relay-Key")) << s.target;
    EXPECT_FALSE(s.HasHeader("Authorization")) << s.target;
  }
}

TEST_F(StorageTest, RedirectRules) {
  // Every /storage/rN redirects to the next number, so the chain never ends by itself. The prefix
  // "/storage/r" is ten characters, hence substr(10).
  relay_.SetInject([&](const testrelay::Seen& s) -> std::optional<Reply> {
    if (s.target.starts_with("/storage/r")) {
      int n = std::stoi(s.target.substr(10));
      return Reply{307, {{"Location", relay_.Origin() + "/storage/r" + std::to_string(n + 1)}}, ""};
    }
    if (s.target == "/storage/out") return Reply{302, {{"Location", "https://10.1.2.3/x"}}, ""};
    return std::nullopt;
  });
  // A PUT is refused at its first redirect, with a different code from the GET that runs out of
  // redirects.
  auto put = Storage(*client_, "PUT", relay_.Origin() + "/storage/r0");
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().code(), kInvalidStorageURL);
  EXPECT_EQ(put.error().diagnostic(), kDiagRedirectBlocked);
  // Drops the PUT from the log, so the count below covers r0, r1 and r2 of the GET alone.
  relay_.ClearRequests();
  auto get = Storage(*client_, "GET", relay_.Origin() + "/storage/r0");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().code(), kUnavailable);
  EXPECT_EQ(get.error().diagnostic(), kDiagRedirectBlocked);
  EXPECT_EQ(Seen(true).size(), 3u);  // two redirects followed, the third refused
  // The relay answers this one, but its Location is a private literal, so validation fails before
  // a second connection.
  auto out = Storage(*client_, "GET", relay_.Origin() + "/storage/out");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().diagnostic(), kDiagAddressBlocked);
  EXPECT_EQ(out.error().blocked_ip(), "10.1.2.3");
}

// A name is judged by the addresses it resolves to, at connect time: only
// an allowed one is ever connected.
TEST_F(StorageTest, ConnectsOnlyToAllowedAddressesOfAName) {
  std::string port = std::to_string(relay_.Port());
  auto mixed = MakeClient({.storage_resolve = {"localhost:" + port + ":10.0.0.5,127.0.0.1"}});
  ASSERT_TRUE(Storage(*mixed, "PUT", "http://localhost:" + port + "/storage/m").has_value());
  EXPECT_EQ(Seen(true).size(), 1u);
  // With no allowed address left the request fails. The URL itself is valid for this client, so
  // the refusal comes from the connect step.
  auto blocked = MakeClient({.storage_resolve = {"localhost:" + port + ":192.168.1.10"}});
  auto r = Storage(*blocked, "GET", "http://localhost:" + port + "/storage/m");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), kInvalidStorageURL);
  EXPECT_EQ(r.error().diagnostic(), kDiagAddressBlocked);
  EXPECT_EQ(r.error().blocked_ip(), "192.168.1.10");
  // Loopback itself is refused when the client does not allow it.
  auto strict = Client::New({.base_url = "https://relay.example",
                             .storage_resolve = {"storage.example:" + port + ":127.0.0.1"}});
  Request req;
  req.url = "https://storage.example:" + port + "/storage/m";
  // Goes straight to DoStorage with a public-looking name, so the address check at connect time is
  // what refuses it.
  auto s = (*strict)->DoStorage(ctx_, req, 4096);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().diagnostic(), kDiagAddressBlocked);
  EXPECT_EQ(s.error().blocked_ip(), "127.0.0.1");
}

// A proxy from the environment would resolve and connect to the storage
// host itself, past every address check: storage transfers never use one.
TEST_F(StorageTest, EnvironmentProxyIsNotUsedForStorage) {
  // A second relay stands in as the proxy: anything sent through it would show in its log.
  testrelay::Relay proxy;
  ::setenv("http_proxy", proxy.Origin().c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.Origin().c_str(), 1);
  ::setenv("NO_PROXY", "", 1);
  // The result is kept and asserted only after the variables are unset, so a failure does not
  // leave them set for later tests.
  auto r = Storage(*client_, "PUT", relay_.Origin() + "/storage/p");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(proxy.Requests().empty());
  // The empty proxy log proves little alone; this shows that the request did reach the storage
  // side.
  EXPECT_EQ(Seen(true).size(), 1u);
}

TEST_F(StorageTest, CancelledContextIsTheCallersError) {
  relay_.SetInject([](const testrelay::Seen& s) -> std::optional<Reply> {
    // The request is logged but gets no answer, so the exchange is still waiting when the cancel
    // comes.
    if (s.storage) return Reply{.stall = true};
    return std::nullopt;
  });
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  // Cancels only after the relay has logged the request, so the cancel hits a running exchange and
  // not one that has yet to start.
  std::thread t([&] {
    while (Seen(true).empty()) std::this_thread::yield();
    cancel();
  });
  Request req;
  req.url = relay_.Origin() + "/storage/x";
  auto r = client_->DoStorage(ctx, req, 4096);
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  t.join();
  ASSERT_FALSE(r.has_value());
  // The error is the context's own and not a relay error, so a caller can recognise its own
  // cancel.
  ASSERT_FALSE(r.error().is_relay());
  EXPECT_TRUE(r.error().other()->Is(runtime::kCanceled));
}

}  // namespace
}  // namespace kivo::relayclient
