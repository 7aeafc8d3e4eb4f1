/*
 * Checks which origins the relay client accepts, how its control requests handle keys, retries and
 * redirects, what it learns about upload limits, and what the step records carry. The plain TEST
 * cases build their clients, errors and loggers themselves. The ControlTest cases take a relay and
 * a client factory from RelayFixture: most first set the relay's accepted keys or injected
 * replies, then send through DoControl. They often count the requests the relay saw as well,
 * because an unwanted retry need not show in the response.
 */
#include "internal/relayclient/client.h"

#include <gtest/gtest.h>

#include "internal/relaycrypto/errors.h"
#include "internal/relayclient/relayclient_testutil_test.h"

namespace kivo::relayclient {
namespace {

using testrelay::Reply;
using testutil::RelayFixture;

TEST(ClientTest, OriginRules) {
  // Plain http is for a relay on this machine only: elsewhere the access
  // key, owner signatures and delivery tokens would travel in clear.
  struct Case {
    const char* base;
    bool ok;
  } cases[] = {{"https://relay.example", true}, {"http://127.0.0.1:8080", true}, {"http://localhost:9", true},
               {"http://[::1]:9/base", true},   {"http://relay.example", false}, {"http://10.0.0.1", false},
               {"ftp://relay.example", false},  {"https://u@relay.example", false}};
  for (const Case& c : cases) {
    auto cl = Client::New({.base_url = c.base});
    ASSERT_EQ(cl.has_value(), c.ok) << c.base;
    if (!c.ok) {
      EXPECT_EQ(cl.error().Text(), "relaycrypto: invalid relay origin") << c.base;
    }
  }
  // An empty config falls back to kDefaultOrigin, which is not loopback, so loopback storage stays
  // off; the loopback relay below turns it on without the config flag.
  auto def = Client::New({});
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ((*def)->Origin(), kDefaultOrigin);
  EXPECT_FALSE((*def)->allow_loopback());
  EXPECT_TRUE((*Client::New({.base_url = "http://127.0.0.1:1"}))->allow_loopback());
}

TEST(ClientTest, SameBoundOrigin) {
  auto c = *Client::New({.base_url = "https://relay.example/base"});
  EXPECT_TRUE(c->SameBoundOrigin("https://relay.example/base"));
  EXPECT_TRUE(c->SameBoundOrigin("https://relay.example/base/mailboxes"));
  EXPECT_TRUE(c->SameBoundOrigin("HTTPS://RELAY.example:443/base/x"));
  // A bare prefix test would let this through, since /basement begins with /base; the check asks
  // for /base itself or /base/ in front.
  EXPECT_FALSE(c->SameBoundOrigin("https://relay.example/basement/x"));
  EXPECT_FALSE(c->SameBoundOrigin("https://relay.example:8443/base/x"));
  EXPECT_FALSE(c->SameBoundOrigin("http://relay.example/base/x"));
  EXPECT_FALSE(c->SameBoundOrigin("https://evil.example/base/x"));
  EXPECT_FALSE(c->SameBoundOrigin("not a url"));
  // Peer origins are normalised before the comparison, so case and a trailing slash do not matter,
  // but the missing path in the next case does.
  EXPECT_TRUE(c->ValidatePeerOrigin("https://RELAY.example/base/"));
  EXPECT_EQ(c->ValidatePeerOrigin("https://relay.example").error().code(), kOriginMismatch);
  // Text that is no origin at all gives the same code as a foreign origin, and status 0 leaves the
  // http part out of the text.
  EXPECT_EQ(c->ValidatePeerOrigin("nope").error().Text(), "relay: origin_mismatch");
  EXPECT_TRUE(CanonicalOfficialOrigin("https://relay.example"));
  EXPECT_FALSE(CanonicalOfficialOrigin("https://relay.example/"));
  EXPECT_FALSE(CanonicalOfficialOrigin("https://relay.example/base"));
  EXPECT_FALSE(CanonicalOfficialOrigin("http://127.0.0.1"));
  std::vector<std::string> trusted = {"https://relay.example"};
  // The client is bound to /base, yet this passes: only the trusted list counts. The upper-case
  // form fails before the list is read, as it is not canonical.
  EXPECT_TRUE(c->ValidateOfficialPeerOrigin("https://relay.example", trusted));
  EXPECT_FALSE(c->ValidateOfficialPeerOrigin("https://RELAY.example", trusted));
}

// The text names the HTTP status only when there is one. Statuses outside the specific refusals,
// even 201 and 302, become kUnavailable, and the error keeps the number it was made from.
TEST(ErrorTest, TextAndStatusMap) {
  EXPECT_EQ(Error::Relay(0, kOriginMismatch).Text(), "relay: origin_mismatch");
  EXPECT_EQ(Error::Relay(429, kResourceExhausted).Text(), "relay: resource_exhausted (http 429)");
  struct Case {
    int status;
    std::string_view code;
  } cases[] = {{400, kInvalidArgument}, {401, kPermissionDenied}, {403, kPermissionDenied}, {404, kNotFound},
               {410, kNotFound},        {409, kConflict},         {413, kLimitExceeded},   {429, kResourceExhausted},
               {500, kUnavailable},     {201, kUnavailable},      {302, kUnavailable}};
  for (const Case& c : cases) {
    Error e = MapHTTPStatus(c.status);
    EXPECT_EQ(e.code(), c.code) << c.status;
    EXPECT_EQ(e.status(), c.status);
  }
  base::Error b = Error::Relay(413, kLimitExceeded).ToBase();
  EXPECT_EQ(b.code(), "limit_exceeded");
}

class ControlTest : public RelayFixture {
 protected:
  // Sends an unsigned request with a body limit of 4096 bytes; the tests care about keys, retries
  // and hops, not about the listing itself.
  Result<Response> Get(Client& c, std::string path = "/v1/relay/mailboxes/m/transfers") {
    Request r;
    r.url = c.Origin() + path;
    return c.DoControl(ctx_, r, 4096);
  }
};

// The relay accepts only B. The first request carries A and gets a 401, the hook swaps the key,
// and the provider, asked again for the second request, returns B.
TEST_F(ControlTest, RetriesOnceWithAChangedKeyAfter401) {
  relay_.SetOptions({.access_keys = {"B"}});
  std::string key = "A";
  int hook_calls = 0;
  std::string presented;
  auto c = MakeClient({.access_key_provider = [&] { return std::pair{key, true}; },
                       .on_auth_failure =
                           [&](const runtime::Context&, const std::string& p) {
                             ++hook_calls;
                             presented = p;
                             key = "B";
                             return true;
                           }});
  auto r = Get(*c);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_NE(r->status, 401);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(presented, "A");
  auto seen = Seen(false);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("X-Kivo-Relay-Key"), "A");
  EXPECT_EQ(seen[1].Header("X-Kivo-Relay-Key"), "B");
}

// The hook reports success but the provider still returns A. SendHop compares it with the refused
// key and stops before the exchange, so the relay sees one request and DoControl returns the first
// 401.
TEST_F(ControlTest, NeverRetriesWithTheRefusedKey) {
  relay_.SetOptions({.access_keys = {"B"}});
  int hook_calls = 0;
  auto c = MakeClient({.access_key_provider = [] { return std::pair{std::string("A"), true}; },
                       .on_auth_failure = [&](const runtime::Context&, const std::string&) {
                         ++hook_calls;
                         return true;  // claims a refresh, but the key stays A
                       }});
  auto r = Get(*c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
  EXPECT_TRUE(r->body.empty());  // the refused answer's body was drained
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(Seen(false).size(), 1u);
}

TEST_F(ControlTest, HookDecliningOrNoKeyAtAll) {
  relay_.SetOptions({.access_keys = {"B"}});
  auto declining = MakeClient({.access_key = "A", .on_auth_failure = [](auto&, auto&) { return false; }});
  auto r = Get(*declining);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
  EXPECT_FALSE(r->body.empty());  // returned untouched
  // The key vanished while refreshing: nothing can be had.
  bool have = true;
  // The variable have is true for the first request and false once the hook has run, so the check
  // after the hook finds no key and an error replaces the 401.
  auto vanishing = MakeClient({.access_key_provider = [&] { return std::pair{std::string("A"), have}; },
                               .on_auth_failure = [&](auto&, auto&) {
                                 have = false;
                                 return false;
                               }});
  auto v = Get(*vanishing);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().code(), kUnavailable);
  EXPECT_EQ(v.error().diagnostic(), kDiagAuthUnavailable);
  // No key from the provider: nothing is sent at all.
  relay_.ClearRequests();
  auto none = MakeClient({.access_key_provider = [] { return std::pair{std::string(), false}; }});
  auto n = Get(*none);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().diagnostic(), kDiagAuthUnavailable);
  EXPECT_TRUE(Seen(false).empty());
}

// The access-key refresh hook is for a refused key (401) only; a 403 is a
// refusal of the request itself and goes back to the caller unchanged.
TEST_F(ControlTest, Forbidden403DoesNotCallTheAuthHook) {
  relay_.SetInject([](const testrelay::Seen&) { return Reply{403, {}, "{}"}; });
  int hook_calls = 0;
  // The hook would claim a refresh, so only the status check in DoControl keeps hook_calls at 0.
  auto c = MakeClient({.access_key = "A", .on_auth_failure = [&](auto&, auto&) {
                         ++hook_calls;
                         return true;
                       }});
  auto r = Get(*c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(hook_calls, 0);
  EXPECT_EQ(Seen(false).size(), 1u);
}

// The hook would supply the accepted key B, so the retry is held back by the body alone: DoControl
// looks at replayable before it calls the hook.
TEST_F(ControlTest, BodyThatCannotBeSentAgainIsNotRetried) {
  relay_.SetOptions({.access_keys = {"B"}});
  std::string key = "A";
  auto c = MakeClient({.access_key_provider = [&] { return std::pair{key, true}; },
                       .on_auth_failure = [&](auto&, auto&) {
                         key = "B";
                         return true;
                       }});
  Request r;
  r.method = "POST";
  r.url = c->Origin() + "/v1/relay/mailboxes/m/transfers";
  r.body = std::make_shared<const std::vector<uint8_t>>(3, 'x');
  r.replayable = false;
  auto resp = c->DoControl(ctx_, r, 4096);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(Seen(false).size(), 1u);
}

// An empty key must leave the header out, not send it empty. The second client shows that a fixed
// key loses its surrounding blanks.
TEST_F(ControlTest, EmptyFixedKeySendsNoHeader) {
  auto r = Get(*client_);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(Seen(false).size(), 1u);
  EXPECT_FALSE(Seen(false)[0].HasHeader("X-Kivo-Relay-Key"));
  auto keyed = MakeClient({.access_key = "  K  "});
  relay_.ClearRequests();
  ASSERT_TRUE(Get(*keyed).has_value());
  EXPECT_EQ(Seen(false)[0].Header("X-Kivo-Relay-Key"), "K");
}

TEST_F(ControlTest, RedirectsStayInTheOriginAndStopAfterTwo) {
  testrelay::Relay elsewhere;
  int hops = 0;
  // A target /v1/hopN redirects to the next number until N reaches hops, then answers 200;
  // substr(7) skips the text /v1/hop. Because hops is captured by reference, each case below sets
  // its own chain length.
  relay_.SetInject([&](const testrelay::Seen& s) -> std::optional<Reply> {
    if (s.target.starts_with("/v1/hop")) {
      int n = std::stoi(s.target.substr(7));
      if (n < hops) return Reply{302, {{"Location", "/v1/hop" + std::to_string(n + 1)}}, ""};
      return Reply{200, {}, "done"};
    }
    if (s.target == "/v1/away") return Reply{307, {{"Location", elsewhere.Origin() + "/v1/stolen"}}, ""};
    return std::nullopt;
  });
  auto c = MakeClient({.access_key = "secret"});
  // From hop0 over hop1 to hop2: three requests and two redirects, the longest chain allowed.
  hops = 2;
  auto two = Get(*c, "/v1/hop0");
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  EXPECT_EQ(two->body, "done");
  // The third request, for hop2, is answered with another redirect, and that one is refused even
  // though it stays in the origin.
  hops = 3;
  auto three = Get(*c, "/v1/hop0");
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().code(), kOriginMismatch);
  auto away = Get(*c, "/v1/away");
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().code(), kOriginMismatch);
  EXPECT_TRUE(elsewhere.Requests().empty());  // the access key never left the origin
  // A request built outside the origin is refused before anything is sent.
  Request out;
  out.url = elsewhere.Origin() + "/v1/x";
  EXPECT_EQ(c->DoControl(ctx_, out, 4096).error().code(), kOriginMismatch);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// The responses go to one client and build on each other, so their order matters: an expectation
// may rest on what an earlier response taught.
TEST_F(ControlTest, LearnsUploadLimits) {
  auto c = MakeClient({});
  auto learn = [&](int status, std::vector<std::pair<std::string, std::string>> h) {
    Response r;
    r.status = status;
    for (auto& [k, v] : h) r.headers.Add(k, v);
    c->ObserveInlineCapability(r);
  };
  EXPECT_EQ(c->InlineMaxBytes(), (std::pair<int64_t, bool>{0, false}));
  // 1000000 is cut to the inline cap of 65536, while 2097168 is exactly the direct cap and stays.
  learn(200, {{"X-Kivo-Relay-Inline-Max-Bytes", "1000000"}, {"X-Kivo-Relay-Direct-Max-Bytes", "2097168"}});
  EXPECT_EQ(c->InlineMaxBytes(), (std::pair<int64_t, bool>{65'536, true}));
  EXPECT_EQ(c->DirectMaxBytes(), (std::pair<int64_t, bool>{2'097'168, true}));
  // The two headers are read independently: the bad inline value changes nothing, and 2097169, one
  // above the direct cap, is cut to 2097168.
  learn(200, {{"X-Kivo-Relay-Inline-Max-Bytes", "abc"}, {"X-Kivo-Relay-Direct-Max-Bytes", "2097169"}});
  EXPECT_EQ(c->InlineMaxBytes(), (std::pair<int64_t, bool>{65'536, true}));  // not a number: unchanged
  EXPECT_EQ(c->DirectMaxBytes(), (std::pair<int64_t, bool>{2'097'168, true}));
  learn(500, {});
  EXPECT_EQ(c->InlineMaxBytes(), (std::pair<int64_t, bool>{65'536, true}));  // 500 without header: nothing
  learn(204, {});
  EXPECT_EQ(c->InlineMaxBytes(), (std::pair<int64_t, bool>{0, true}));  // 2xx without header: disabled
  EXPECT_EQ(c->DirectMaxBytes(), (std::pair<int64_t, bool>{0, true}));
  // Disabled is not final: a later positive limit brings inline back, and 100, being below the
  // cap, is kept as it is.
  learn(200, {{"X-Kivo-Relay-Inline-Max-Bytes", "100"}});
  EXPECT_EQ(c->InlineMaxBytes(), (std::pair<int64_t, bool>{100, true}));
  learn(200, {{"X-Kivo-Relay-Inline-Max-Bytes", "0"}});
  EXPECT_EQ(c->InlineMaxBytes(), (std::pair<int64_t, bool>{0, true}));
  // Disabled by configuration, inline never changes.
  auto off = MakeClient({.disable_inline = true});
  Response r;
  r.status = 200;
  r.headers.Add("X-Kivo-Relay-Inline-Max-Bytes", "100");
  off->ObserveInlineCapability(r);
  EXPECT_EQ(off->InlineMaxBytes(), (std::pair<int64_t, bool>{0, true}));
}

TEST(LogTest, RelayStepRecords) {
  testutil::MemoryLogger log;
  // The same cancelled context serves all five records, yet only the first is expected to read
  // "cancelled": the error handed over decides, not the context.
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  Error cancelled = Error::Other(*ctx.Err());
  LogSendStep(ctx, &log, "object_put", "", &cancelled);
  Error plain = Error::Relay(0, "");
  LogReceiveStep(ctx, &log, "sse_connect", "", &plain);
  // The diagnostic is more exact than the code and takes its place in relay_code; the address goes
  // into blocked_ip.
  Error blocked = Error::Relay(0, kInvalidStorageURL, kDiagAddressBlocked, "10.0.0.5");
  LogSendStep(ctx, &log, "storage_url", "", &blocked, {{"k", "v"}});
  Error status = MapHTTPStatus(429);
  LogSendStep(ctx, &log, "chunk_commit", "", &status);
  LogSendStep(ctx, &log, "transfer_create", "", nullptr);
  auto r = log.Records();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].Get("result"), "cancelled");
  EXPECT_EQ(r[0].Get("relay_code"), "cancelled");
  EXPECT_EQ(r[0].level, LogLevel::kDebug);
  EXPECT_EQ(r[0].message, "sync.relay_send");
  EXPECT_EQ(r[1].message, "sync.relay_receive");
  EXPECT_EQ(r[1].Get("relay_code"), "unavailable");
  EXPECT_EQ(r[1].level, LogLevel::kWarn);
  EXPECT_EQ(r[2].attrs[0], (LogAttr{"k", "v"}));
  EXPECT_EQ(r[2].Get("relay_code"), "address_blocked");
  EXPECT_EQ(r[2].Get("blocked_ip"), "10.0.0.5");
  // This error was made with status 0, so the field is absent instead of reading 0.
  EXPECT_FALSE(r[2].Has("http_status"));
  EXPECT_EQ(r[3].Get("http_status"), "429");
  EXPECT_EQ(r[3].Get("relay_code"), "resource_exhausted");
  EXPECT_EQ(r[4].Get("result"), "succeeded");
  EXPECT_FALSE(r[4].Has("relay_code"));
  // Nanoseconds are cut, not rounded: 1999 ns gives 1 whole microsecond.
  EXPECT_EQ(DurationAttr("x_us", std::chrono::nanoseconds(1999)).value, "1");
}

// A failure that is not the relay's keeps its own code in the record,
// where the record's vocabulary has it: only an uncoded failure, or one
// whose code the event cannot carry, reads "unavailable".
TEST(LogTest, FailuresThatAreNotTheRelaysKeepTheirOwnCode) {
  // One failure and the record expected of it. The message chooses a send or a receive step, which
  // matters because the code "policy" is carried only on receive.
  struct Case {
    std::string name;
    std::string_view message;
    base::Error err;
    std::string result, code;
    LogLevel level;
  };
  // The wrapped disk error shows that a code is found through the layers. A bare deadline reads
  // "timeout", and among these cases only cancellations drop to debug level.
  const Case cases[] = {
      {"a refused argument", kLogSend, base::Error::Coded("invalid_argument", "bad part"), "failed",
       "invalid_argument", LogLevel::kWarn},
      {"a full disk under a wrapper", kLogSend,
       base::Error::Coded("resource_exhausted", "the disk is full").Wrap("spool: write"), "failed",
       "resource_exhausted", LogLevel::kWarn},
      {"a withdrawn permission", kLogReceive, base::Error::Coded("permission_denied", "peer binding"), "failed",
       "permission_denied", LogLevel::kWarn},
      {"a size limit", kLogSend, base::Error::Coded("limit_exceeded", "too big"), "failed", "limit_exceeded",
       LogLevel::kWarn},
      {"a deadline", kLogSend, base::Error::Of(runtime::kDeadlineExceeded), "failed", "timeout", LogLevel::kWarn},
      {"a coded timeout over a deadline", kLogSend,
       base::Error::Coded("timeout", "timed out").WithCause(base::Error::Of(runtime::kDeadlineExceeded)), "failed",
       "timeout", LogLevel::kWarn},
      {"a cancelled context", kLogReceive, base::Error::Of(runtime::kCanceled), "cancelled", "cancelled",
       LogLevel::kDebug},
      {"a cancellation coded by the caller", kLogSend, base::Error::Coded("cancelled", "the operation was cancelled"),
       "cancelled", "cancelled", LogLevel::kDebug},
      {"a receive-only code on a receive step", kLogReceive, base::Error::Coded("policy", "refused"), "failed",
       "policy", LogLevel::kWarn},
      {"a receive-only code on a send step", kLogSend, base::Error::Coded("policy", "refused"), "failed",
       "unavailable", LogLevel::kWarn},
      {"a code no record carries", kLogSend, base::Error::Coded("sync_disabled", "sync is paused"), "failed",
       "unavailable", LogLevel::kWarn},
      {"no code at all", kLogReceive, base::Error::New("something broke"), "failed", "unavailable",
       LogLevel::kWarn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::MemoryLogger log;
    // Error::Other marks the failure as not the relay's, so there is no HTTP status for the record
    // to show.
    const Error e = Error::Other(c.err);
    // The background context is never cancelled and has no deadline, so a "cancelled" or "timeout"
    // record can come only from the error.
    LogRelayStep(runtime::Context::Background(), &log, c.message, "object_put", "", &e, {});
    auto r = log.Records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].message, c.message);
    EXPECT_EQ(r[0].Get("result"), c.result);
    EXPECT_EQ(r[0].Get("relay_code"), c.code);
    EXPECT_EQ(r[0].level, c.level);
    EXPECT_FALSE(r[0].Has("http_status"));
  }
}

}  // namespace
}  // namespace kivo::relayclient
