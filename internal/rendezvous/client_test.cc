/*
 * Runs the client against a fake rendezvous service and checks both sides: what the caller gets
 * back and which requests the service saw. Most tests build a client with Make, set a canned reply
 * where the fake's normal behaviour is not wanted, and compare the Reason of the error. The
 * fixture's fake clock is shared by client and service, so expiries can be compared exactly.
 * LocalDeadline and the URL rules are tested without the service.
 */
#include "internal/rendezvous/client.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include <nlohmann/json.hpp>

#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/relayclient/testrelay/test_relay.h"
#include "internal/rendezvous/fake_service_test.h"

namespace kivo::rendezvous {
namespace {

using relayclient::testrelay::Reply;
using relayclient::testrelay::Seen;
using testing::FakeRendezvous;

// The device bytes run from 1 to 32 and the token bytes from 7 to 22, so a shifted, cut or swapped
// field makes the comparison with the resolved ticket fail.
Ticket Sample() {
  Ticket t{"peer_sessions", "builtin.nettrell", std::vector<uint8_t>(32), {'n', 't', '1'}, std::vector<uint8_t>(16)};
  std::iota(t.device.begin(), t.device.end(), 1);
  std::iota(t.token.begin(), t.token.end(), 7);
  return t;
}

Reply Json(int status, std::string body) { return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)}; }

class ClientTest : public ::testing::Test {
 protected:
  // The null transport makes New choose the libcurl one, so these tests go through real HTTP. The
  // added "//" gives the trailing-slash rule something to cut.
  Client Make(std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
    auto c = Client::New(fake_.URL() + "//", HTTPClient{nullptr, timeout}, &clock_);
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
  runtime::Context Bg() { return runtime::Context::Background(); }

  // Declared before fake_, which is constructed from it and is destroyed first.
  runtime::FakeClock clock_;
  FakeRendezvous fake_{clock_};
};

TEST_F(ClientTest, CreateResolveConsumeAgainstTheService) {
  Client c = Make();
  EXPECT_EQ(c.URL(), fake_.URL());  // trailing "/" cut
  auto code = c.Create(Bg(), Sample());
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(code->code, "123-456");
  // Nothing advances the fake clock in this test, so the start and the arrival of the request are
  // the same moment and the full 300 seconds remain.
  EXPECT_EQ(code->expires, clock_.Now() + std::chrono::seconds(300));

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/web-pairings");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), (nlohmann::json{{"ticket", Sample().Encode()}}));

  // However the code is typed, the service sees it normalised.
  auto t = c.Resolve(Bg(), "\uff11\uff12\uff13 \uff14\uff15\uff16");
  // The typed text above uses U+FF11 to U+FF16, the full-width forms of the digits 1 to 6.
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, Sample());
  EXPECT_EQ(nlohmann::json::parse(fake_.Requests().back().body), (nlohmann::json{{"code", "123-456"}}));

  c.Consume(Bg(), "123 456");
  EXPECT_EQ(fake_.Requests().back().target, "/v1/web-pairings/consume");
  auto gone = c.Resolve(Bg(), "123456");
  ASSERT_FALSE(gone);
  // A consumed code looks the same as an expired one to the caller: 404 and 409 both map to
  // kExpired.
  EXPECT_EQ(ReasonOf(gone.error()), kExpired);
}

TEST_F(ClientTest, RawTicketsTravelUnchanged) {
  Client c = Make();
  auto code = c.CreateRaw(Bg(), "kivo-xfer:opaque text");
  ASSERT_TRUE(code) << code.error().Text();
  auto raw = c.ResolveRaw(Bg(), code->code);
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(*raw, "kivo-xfer:opaque text");
  // The same text is no pairing ticket.
  auto t = c.Resolve(Bg(), code->code);
  ASSERT_FALSE(t);
  EXPECT_EQ(ReasonOf(t.error()), kInvalid);
}

TEST_F(ClientTest, StatusesAndBrokenAnswersGiveTheirReasons) {
  Client c = Make();
  // The text is valid JSON with a string ticket, so at 70,000 letters against a limit of 65,536
  // bytes its size is what gets it refused as kUnavailable.
  const std::string big = R"({"ticket":")" + std::string(70'000, 'a') + R"("})";
  struct Case {
    const char* what;
    Reply reply;
    Reason resolve;  // the reason Resolve fails with
  };
  // The rows separate two kinds of bad 200 answers. A body of the wrong shape is kUnavailable,
  // while a well-formed body whose ticket text does not parse, or is absent, is kInvalid.
  const Case cases[] = {
      {"400", Json(400, "{}"), kIncomplete},
      {"404", Json(404, "{}"), kExpired},
      {"409", Json(409, "{}"), kExpired},
      {"429", Json(429, "{}"), kRateLimited},
      {"500", Json(500, "{}"), kUnavailable},
      {"201 is no success", Json(201, R"({"ticket":"x"})"), kUnavailable},
      {"302", Reply{302, {{"Location", "https://elsewhere.example/"}}, ""}, kUnavailable},
      {"not JSON", Json(200, "<html>"), kUnavailable},
      {"not an object", Json(200, R"(["ticket"])"), kUnavailable},
      {"ticket not a string", Json(200, R"({"ticket":7})"), kUnavailable},
      {"duplicate members", Json(200, R"({"ticket":"a","ticket":"b"})"), kUnavailable},
      {"over 64 KiB", Json(200, big), kUnavailable},
      {"not a ticket", Json(200, R"({"ticket":"kivo-pair:abc"})"), kInvalid},
      {"no ticket", Json(200, "{}"), kInvalid},
      {"cut without answer", Reply{.cut = true}, kUnavailable},
  };
  for (const Case& k : cases) {
    fake_.Set(k.reply);
    auto t = c.Resolve(Bg(), "123-456");
    ASSERT_FALSE(t) << k.what;
    EXPECT_EQ(ReasonOf(t.error()), k.resolve) << k.what << ": " << t.error().Text();
  }
}

TEST_F(ClientTest, CreateRefusesAnswersWithoutAUsableCode) {
  Client c = Make();
  // An expiry that is fine in itself, so the first two rows can fail only because of their code.
  const int64_t later = clock_.NowMs() + 60'000;
  const std::pair<const char*, std::string> bad[] = {
      {"four digits", R"({"code":"1234","expiresAtMs":)" + std::to_string(later) + "}"},
      {"letters", R"({"code":"12a-456","expiresAtMs":)" + std::to_string(later) + "}"},
      {"expiry 0", R"({"code":"123-456","expiresAtMs":0})"},
      {"expiry below 1 ms", R"({"code":"123-456","expiresAtMs":0.5})"},
      {"negative expiry", R"({"code":"123-456","expiresAtMs":-5})"},
      {"expiry as text", R"({"code":"123-456","expiresAtMs":"1"})"},
      {"no expiry", R"({"code":"123-456"})"},
  };
  for (const auto& [what, body] : bad) {
    fake_.Set(Json(200, body));
    auto code = c.Create(Bg(), Sample());
    ASSERT_FALSE(code) << what;
    // Status 200 with an unusable body blames the service, not the caller's input, hence one
    // reason for every row.
    EXPECT_EQ(ReasonOf(code.error()), kUnavailable) << what;
  }
  // A spaced code and a fractional expiry are fine: normalised and cut.
  fake_.Set(Json(200, R"({"code":"123 456","expiresAtMs":)" + std::to_string(clock_.NowMs() + 30'000) + ".9}"));
  auto code = c.Create(Bg(), Sample());
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(code->code, "123-456");
  // The ".9" makes the expiry a JSON float; cutting the fraction leaves exactly 30,000 ms after
  // the clock's present time.
  EXPECT_EQ(code->expires, clock_.Now() + std::chrono::seconds(30));
  fake_.Set(Json(429, "{}"));
  auto limited = c.Create(Bg(), Sample());
  ASSERT_FALSE(limited);
  EXPECT_EQ(ReasonOf(limited.error()), kRateLimited);
}

TEST(LocalDeadline, HeldBetweenFiveAndThreeHundredSecondsOfTheStart) {
  using std::chrono::seconds;
  const runtime::TimePoint start = runtime::FromUnixMs(1'700'000'000'000);
  auto ms = [](runtime::TimePoint t) { return runtime::ToUnixMs(t); };
  // 600 s left at arrival: 300 s after the start.
  EXPECT_EQ(LocalDeadline(start, start + seconds(2), ms(start + seconds(602))), start + seconds(300));
  // 1 s left: 5 s after arrival.
  EXPECT_EQ(LocalDeadline(start, start + seconds(2), ms(start + seconds(3))), start + seconds(7));
  // Already past at arrival: still 5 s after arrival.
  EXPECT_EQ(LocalDeadline(start, start + seconds(2), ms(start)), start + seconds(7));
  // ...unless the start plus 300 s comes first.
  EXPECT_EQ(LocalDeadline(start, start + seconds(298), ms(start + seconds(299))), start + seconds(300));
  // With 60 s left at arrival neither limit applies, so the service's expiry is used as it is.
  EXPECT_EQ(LocalDeadline(start, start + seconds(10), ms(start + seconds(70))), start + seconds(70));
}

TEST_F(ClientTest, InvalidCodesSendNothing) {
  Client c = Make();
  auto t = c.Resolve(Bg(), "1234");
  ASSERT_FALSE(t);
  EXPECT_EQ(ReasonOf(t.error()), kIncomplete);
  // A dot is not an accepted separator, unlike the space and the hyphen used elsewhere in these
  // tests.
  auto raw = c.ResolveRaw(Bg(), "123.456");
  ASSERT_FALSE(raw);
  EXPECT_EQ(ReasonOf(raw.error()), kIncomplete);
  c.Consume(Bg(), "12345");
  EXPECT_TRUE(fake_.Requests().empty());
  // A consume the service refuses reports nothing either.
  fake_.Set(Json(500, "{}"));
  c.Consume(Bg(), "999-999");
  // The count covers the whole test: the three invalid codes sent nothing, and the valid one
  // reached the service once even though it was refused.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(ClientTest, AStalledServiceEndsWithTheCallersContextOrTheTimeOut) {
  fake_.Set(Reply{.stall = true});
  {
    Client c = Make();
    auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
    std::optional<Result<Ticket>> got;
    // Resolve blocks on the stalled reply, so it runs on its own thread. The capture gives that
    // thread its own copy of ctx.
    std::thread t([&, ctx = ctx] { got = c.Resolve(ctx, "123-456"); });
    // Waiting until the service has seen the request makes the cancel hit an exchange in progress,
    // not one that has yet to start.
    ASSERT_TRUE(base::testing::WaitUntil([&] { return fake_.Requests().size() == 1; }, std::chrono::seconds(10)));
    cancel();
    // The other thread writes got without a lock, so it may be read only after the join.
    t.join();
    ASSERT_TRUE(got && !*got);
    EXPECT_TRUE(got->error().Is(runtime::kCanceled)) << got->error().Text();
    // An empty reason shows that the context's error came through as itself and was not wrapped as
    // a service failure.
    EXPECT_EQ(ReasonOf(got->error()), "");
  }
  {
    // Here the context stays live and the client's own 200 ms limit ends the call, so the failure
    // counts as kUnavailable.
    Client c = Make(std::chrono::milliseconds(200));
    auto got = c.Create(Bg(), Sample());
    ASSERT_FALSE(got);
    EXPECT_EQ(ReasonOf(got.error()), kUnavailable);
  }
  // A context that ended before the call gives its own error too.
  auto [ended, cancel] = runtime::Context::WithCancel(Bg());
  cancel();
  auto before = Make().Resolve(ended, "123-456");
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(runtime::kCanceled));
}

TEST(ClientURL, HttpsOrLoopbackOnly) {
  // "127.0.0.1.pair.example" is an ordinary host name that merely begins like a loopback address;
  // comparing prefixes would let it through.
  const std::pair<const char*, bool> rows[] = {
      {"https://pair.example", true},
      {"https://pair.example/base///", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080", true},
      {"http://localhost:9", true},
      {"HTTP://LOCALHOST", true},
      {"http://pair.example", false},
      {"http://192.168.1.5", false},  // private is still a network
      {"http://127.0.0.1.pair.example", false},
      {"ftp://pair.example", false},
      {"pair.example", false},
      {"", false},
  };
  for (const auto& [url, ok] : rows) {
    // Building a client only checks the URL and sends nothing, so these hosts need not exist.
    auto c = Client::NewWithURL(url);
    EXPECT_EQ(c.has_value(), ok) << url;
  }
  EXPECT_EQ(Client::NewWithURL("https://pair.example/base///")->URL(), "https://pair.example/base");
}

// Error texts end up in logs and operation records: none may carry the
// code or anything of the ticket.
TEST_F(ClientTest, NoFailureTextCarriesTheCodeOrTheTicket) {
  Client c = Make();
  const std::string ticket = Sample().Encode();
  std::vector<base::Error> errors;
  for (int status : {400, 404, 409, 429, 500}) {
    // The failing replies repeat both secrets in their bodies, so an error that quoted the reply
    // would be caught below.
    fake_.Set(Json(status, R"({"code":"314-159","ticket":")" + ticket + R"("})"));
    if (auto r = c.Resolve(Bg(), "314159"); !r) errors.push_back(r.error());
    if (auto r = c.Create(Bg(), Sample()); !r) errors.push_back(r.error());
  }
  // This text reaches the ticket parser and fails there, which tests that the parser's message is
  // not passed on.
  fake_.Set(Json(200, R"({"ticket":"not 314-159"})"));
  if (auto r = c.Resolve(Bg(), "314 159"); !r) errors.push_back(r.error());
  // Five digits fail in normalisation, before any request, and that error must not quote the input
  // either.
  if (auto r = c.Resolve(Bg(), "31415"); !r) errors.push_back(r.error());
  // Five statuses with two calls each, plus the two single calls, make 12. The count matters
  // because a call that succeeded would add no error and go unchecked.
  ASSERT_EQ(errors.size(), 12u);
  for (const base::Error& e : errors) {
    std::string text = e.Text();
    // The causes are searched along with the outer text, since a secret could sit in a wrapped
    // error.
    for (const base::Error* x = &e; x != nullptr; x = x->Cause()) text.append("|").append(x->Text());
    EXPECT_EQ(text.find("314"), std::string::npos) << text;
    // The two halves of the code are looked for separately, so it is found whether it was written
    // with a hyphen, a space or neither.
    EXPECT_EQ(text.find("159"), std::string::npos) << text;
    EXPECT_EQ(text.find("kivo-pair"), std::string::npos) << text;
    // A twelve-character slice from inside the ticket's text is enough to notice an error that
    // quotes only part of it.
    EXPECT_EQ(text.find(Sample().Text().substr(10, 12)), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kivo::rendezvous
