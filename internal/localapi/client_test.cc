/*
 * Runs the local API client against small local servers that answer with scripted replies, and
 * checks what the client returns as well as the requests the servers recorded. Many tests build a
 * fixture around one fixed JSON reply, call a client method and then read the recorded request.
 * Transport tests write raw reply bytes instead and use Reply::After to choose whether the
 * connection then stays open, closes or stalls. Failures are told apart by error identity, message
 * text, and a refusal's reason and status, while connection counts show whether a connection was
 * reused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/base/no_descriptors_testutil_test.h"
#include "internal/localapi/localapi_testutil_test.h"

namespace kivo::api {
namespace {
using namespace testing;

TEST(ClientCore, NoServiceIsServiceNotRunningUnlessCancelled) {
  Client c("/nonexistent-kivo-dir/kivo.sock");
  auto r = c.Service(Bg());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kServiceNotRunning));
  EXPECT_EQ(r.error().Text(), "the kivo service is not running");

  // The same client and the same dead path are used again, so the cancelled context alone changes
  // the outcome: cancellation must win over the failed connection, or a caller that gave up would
  // be told the service is absent.
  auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
  cancel();
  auto r2 = c.Service(ctx);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(runtime::kCanceled));
  EXPECT_FALSE(r2.error().Is(kServiceNotRunning));
}

TEST(ClientCore, StaleSocketFileIsServiceNotRunning) {
  std::string path;
  {
    TestServer s([](const RecordedRequest&) { return EmptyReply(200); });
    path = s.dir() + "/stale.sock";
  }
  Client c(path);
  auto r = c.NotifyNetworkChanged(Bg());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kServiceNotRunning));
}

// A client that cannot get a descriptor gets a failed call, not a service
// said to be absent, whether it was made while descriptors could be had
// (its first call comes later, when none can) or when none could; calls
// made once descriptors are back work.
TEST(ClientCore, ACallWithNoDescriptorLeftFailsAndTheNextOneWorks) {
  auto f = Fixture::Json(200, R"({"ok":true})");
  for (bool made_before : {true, false}) {
    SCOPED_TRACE(made_before ? "client made before" : "client made with no descriptor left");
    std::optional<Client> before;
    if (made_before) before.emplace(f.server.path());
    Result<std::string> r;
    // The result is stored outside the lambda so that the assertions run after WithNoDescriptors
    // has returned. An empty string means the call threw nothing: running out of descriptors must
    // come back as an error value.
    const std::string thrown = base::testing::WithNoDescriptors([&] {
      std::optional<Client> now;
      if (!made_before) now.emplace(f.server.path());
      Client& c = made_before ? *before : *now;
      r = c.DoWithStatus(Bg(), "GET", "/v1/status", std::nullopt, true);
    });
    ASSERT_EQ(thrown, "");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(kServiceNotRunning)) << r.error().Text();
    EXPECT_NE(r.error().Text().find("Too many open files"), std::string::npos) << r.error().Text();
    // In the second round the client lived inside the lambda and is already gone, so only the
    // client made beforehand can be called again.
    if (!made_before) continue;
    auto again = before->DoWithStatus(Bg(), "GET", "/v1/status", std::nullopt, true);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, R"({"ok":true})");
  }
}

// The text is the body's "error" when that is a non-empty string, otherwise the status line: a 409
// with only a reason reads "409 Conflict", and an empty "error" with 400 reads "400 Bad Request".
// The numeric status must survive even when the body is empty or not JSON.
TEST(ClientCore, RefusalsCarryMessageReasonAndStatus) {
  struct Case {
    int status;
    std::string body;
    std::string text, reason;
  } cases[] = {
      {409, R"({"reason":"conflict"})", "409 Conflict", "conflict"},
      {404, R"({"error":"no such item","reason":"not_found"})", "no such item", "not_found"},
      {503, "", "503 Service Unavailable", ""},
      {500, "not json", "500 Internal Server Error", ""},
      {400, R"({"error":""})", "400 Bad Request", ""},
  };
  for (const auto& c : cases) {
    auto f = Fixture::Json(c.status, c.body);
    auto r = f.client.Service(Bg());
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(ReasonOf(r.error()), c.reason);
    auto ref = AsRefusal(r.error());
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->status, c.status);
  }
}

TEST(ClientCore, ReasonOfSeesThroughWrappers) {
  Error e = EngineError("in_use", "busy").Wrap("open").Wrap("start");
  EXPECT_EQ(ReasonOf(e), "in_use");
  EXPECT_EQ(ReasonOf(Error::New("plain")), "");
  // A default Status holds no error, and asking it for a reason must give an empty string rather
  // than fail.
  EXPECT_EQ(ReasonOf(kivo::Status{}), "");
  // The refusal has a message and a status but an empty reason, so ReasonOf finds nothing while
  // AsRefusal still reaches 410 through the wrapper.
  Error refusal = MakeRefusal("gone", "", 410).Wrap("call");
  EXPECT_EQ(ReasonOf(refusal), "");
  EXPECT_EQ(AsRefusal(refusal)->status, 410);
}

TEST(ClientCore, ExactRequestsAndBodies) {
  auto f = Fixture::Json(200, R"({"revision":"7","x":1})");
  ASSERT_TRUE(f.client.SaveConfig(Bg(), "6", "a = \"b\"\n"));
  auto req = f.server.Last();
  EXPECT_EQ(req.Line(), "PUT /v1/config");
  // Bodies are compared as raw text, so key order and spacing count too.
  EXPECT_EQ(req.body, R"({"revision":"6","toml":"a = \"b\"\n"})");
  EXPECT_FALSE(req.HasHeader("Content-Type"));

  // Empty text and absent text are different requests: an empty string is sent as "text":"", while
  // nullopt leaves the key out altogether.
  ASSERT_TRUE(f.client.SetClipboard(Bg(), std::string(), {"/a", "/b"}));
  EXPECT_EQ(f.server.Last().body, R"({"text":"","files":["/a","/b"]})");
  ASSERT_TRUE(f.client.SetClipboard(Bg(), std::nullopt, {"/a"}));
  EXPECT_EQ(f.server.Last().body, R"({"files":["/a"]})");
  ASSERT_TRUE(f.client.StopService(Bg(), "inst-1"));
  EXPECT_EQ(f.server.Last().Line(), "POST /v1/service/stop");
  EXPECT_EQ(f.server.Last().body, R"({"id":"inst-1"})");
}

TEST(ClientCore, ConfigTextThatIsNotUtf8TravelsAsItIs) {
  auto f = Fixture::Json(200, R"({"revision":"7"})");
  // A stray byte, a lead byte cut short by '(' and a truncated sequence at
  // the end, among well-formed text that is escaped as usual.
  const std::string text = "a = \"\xff\" # \xc3(\xc3\xa9\n\"\xe2\x82";
  ASSERT_TRUE(f.client.SaveConfig(Bg(), "6", text));
  const std::string body = f.server.Last().body;
  // The quotes and the newline are escaped as usual, but \xff, the lone \xc3 and the final
  // \xe2\x82 pass through byte for byte, with the closing quote directly after the cut sequence.
  EXPECT_EQ(body, "{\"revision\":\"6\",\"toml\":\"a = \\\"\xff\\\" # \xc3(\xc3\xa9\\n\\\"\xe2\x82\"}");
  // Not a JSON document: a strict reader refuses it whole.
  EXPECT_FALSE(nlohmann::json::accept(body));
  // Well-formed text is written as Str writes it.
  ASSERT_TRUE(f.client.SaveConfig(Bg(), "6", "k = \"\xc3\xa9\t\x01\"\n"));
  EXPECT_EQ(f.server.Last().body, "{\"revision\":\"6\",\"toml\":" + Quote("k = \"\xc3\xa9\t\x01\"\n") + "}");
}

TEST(ClientCore, FileCacheFieldsAtTopLevel) {
  auto f = Fixture::Json(
      200, R"({"scope":"user","stored_bytes":10,"reserved_bytes":2,"files":3,"custom_destination":true})");
  auto fc = f.client.FileCache(Bg());
  ASSERT_TRUE(fc) << fc.error().Text();
  EXPECT_EQ(fc->scope, "user");
  EXPECT_EQ(fc->stored_bytes, 10);
  EXPECT_EQ(fc->reserved_bytes, 2);
  EXPECT_EQ(fc->files, 3);
  EXPECT_TRUE(fc->custom_destination);
}

TEST(ClientCore, DecodeFailuresAndLenientReading) {
  {
    auto f = Fixture::Json(200, "");
    auto r = f.client.Clipboard(Bg());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "EOF");
  }
  {
    // A field of the wrong type fails the whole call; it is not read as an empty summary.
    auto f = Fixture::Json(200, R"({"summary":5})");
    EXPECT_FALSE(f.client.Clipboard(Bg()));
  }
  {
    // Unknown keys are skipped and decoding stops after the first complete value, so the text
    // behind the object does no harm.
    auto f = Fixture::Json(200, R"({"summary":"s","unknown":[1,2],"formats":["a"]} trailing)");
    auto r = f.client.Clipboard(Bg());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->summary, "s");
    EXPECT_EQ(r->formats, std::vector<std::string>{"a"});
  }
}

TEST(Transport, KeepAliveReusesOneConnection) {
  auto f = Fixture::Json(200, R"({"id":"x"})");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.client.Service(Bg()));
  EXPECT_EQ(f.server.Connections(), 1);
}

TEST(Transport, ServerClosingIdleConnectionIsRecovered) {
  TestServer s([](const RecordedRequest&) {
    Reply r = JsonReply(200, "{}");
    // Each reply is followed by a close, so the connection left from the previous call is dead
    // when the next one starts. The client must open a new one without failing the call, which
    // gives three connections for three calls.
    r.after = Reply::After::kClose;
    return r;
  });
  Client c(s.path());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Service(Bg())) << i;
  EXPECT_EQ(s.Connections(), 3);
}

TEST(Transport, OverlongHeaderAndCutBodyFailWithoutHanging) {
  {
    TestServer s([](const RecordedRequest&) {
      return Reply{"HTTP/1.1 200 OK\r\nX-Long: " + std::string(100000, 'a') + "\r\n\r\n"};
    });
    Client c(s.path());
    auto r = c.Service(Bg());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "reply header section too large");
  }
  {
    TestServer s([](const RecordedRequest&) {
      // Only 6 of the declared 100 body bytes arrive before the close. The error must report the
      // cut body, not a JSON syntax error in the fragment.
      Reply r{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":"};
      r.after = Reply::After::kClose;
      return r;
    });
    Client c(s.path());
    auto r = c.Service(Bg());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "unexpected EOF");
  }
}

TEST(Transport, CancellingAStalledReplyReturnsTheContextError) {
  TestServer s([](const RecordedRequest&) {
    // One of ten promised bytes is sent and then nothing, so only the cancellation can end the
    // call.
    Reply r{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{"};
    r.after = Reply::After::kStall;
    return r;
  });
  Client c(s.path());
  auto [ctx, cancel] = runtime::Context::WithCancel(Bg());
  std::thread t([&, cancel = cancel] {
    // Waiting for the recorded request makes the cancellation land while the client waits for the
    // reply, not before it has sent anything.
    s.WaitUntil([&] { return s.Requests().size() == 1; });
    cancel();
  });
  auto r = c.Service(ctx);
  // Join before asserting: a failed ASSERT returns from the test, and destroying a thread that is
  // still joinable terminates the process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(runtime::kCanceled));
}

TEST(Transport, ChunkedReplyWithTrailers) {
  TestServer s([](const RecordedRequest&) {
    return ChunkedReply(200, {{"Trailer", "Kivo-X"}}, {"hello ", "world"}, {{"Kivo-X", "done"}});
  });
  Client c(s.path());
  Request req{"GET", "/x"};
  auto resp = c.Open(Bg(), req);
  ASSERT_TRUE(resp);
  // Trailers come after the last chunk, so the body is read to its end before one is looked up.
  auto body = (*resp)->ReadAll(1000);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "hello world");
  // The lookup ignores case: the server sends "Kivo-X". A chunked reply declares no length, which
  // content_length() reports as -1.
  EXPECT_EQ((*resp)->Trailer("kivo-x").value_or(""), "done");
  EXPECT_EQ((*resp)->content_length(), -1);
}

}  // namespace
}  // namespace kivo::api

namespace kivo::api {
namespace {
using namespace testing;

// Counts the requests that go through it, then hands them on.
class CountingTransport : public Transport {
 public:
  explicit CountingTransport(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<Response>> RoundTrip(const runtime::Context& ctx, const Request& req) override {
    // Counted before the inner call, so a round trip that fails is counted as well.
    ++count;
    return inner_->RoundTrip(ctx, req);
  }
  int count = 0;

 private:
  std::shared_ptr<Transport> inner_;
};

TEST(ClientCore, WrappedTransportCarriesRequestsButNotLeases) {
  TestServer s([](const RecordedRequest& req) {
    if (req.target == "/v1/service/leases") {
      // The server stalls after the lease object, so AcquireLease has to return once that object
      // has been read instead of waiting for the body to end.
      Reply r = ChunkedReply(200, {}, {"{\"lease\":\"L\"}"}, {}, false);
      r.after = Reply::After::kStall;
      return r;
    }
    return JsonReply(200, "{}");
  });
  Client c(s.path());
  std::shared_ptr<CountingTransport> counting;
  c.WrapTransport([&](std::shared_ptr<Transport> inner) {
    counting = std::make_shared<CountingTransport>(std::move(inner));
    return counting;
  });
  ASSERT_TRUE(c.Service(Bg()));
  auto lease = c.AcquireLease(Bg(), "i");
  ASSERT_TRUE(lease);
  // Two calls were made but one was counted: the lease request did not pass through the wrapper.
  EXPECT_EQ(counting->count, 1);
  (*lease)->Close();
}

}  // namespace
}  // namespace kivo::api

namespace kivo::api {
namespace {
using namespace testing;

TEST(Escaping, PathSegmentsAndQueryComponents) {
  EXPECT_EQ(EscapePathSegment("aZ09-_.~$&+:=@"), "aZ09-_.~$&+:=@");
  // A space becomes %20 in a path segment but + in a query component, so the two functions are not
  // interchangeable.
  EXPECT_EQ(EscapePathSegment("a/b;c,d?e f%g#h"), "a%2Fb%3Bc%2Cd%3Fe%20f%25g%23h");
  EXPECT_EQ(EscapePathSegment("é"), "%C3%A9");
  EXPECT_EQ(EscapeQueryComponent("a b+c/é~"), "a+b%2Bc%2F%C3%A9~");
  Query q;
  q.Add("z", "1").Add("a", "2").Add("z", "0");
  // Keys are sorted, but values under one key keep the order they were added: z=1 stays ahead of
  // z=0.
  EXPECT_EQ(q.Encode(), "a=2&z=1&z=0");
  EXPECT_EQ(Query().AppendTo("/p"), "/p");
}

TEST(Escaping, AdapterSessionCannotForgeHeaders) {
  auto f = Fixture::Json(200, "{}");
  // A line break inside a header value would begin a new header line, so the call is refused
  // before any request reaches the server.
  auto r = f.client.AdapterContent(Bg(), "s\r\nX-Evil: 1", "l", "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(ReasonOf(r.error()), "invalid_argument");
  EXPECT_TRUE(f.server.Requests().empty());
}

}  // namespace
}  // namespace kivo::api

namespace kivo::api {
namespace {
using namespace testing;

// Since 131 * 4096 is a multiple of 256, the first term alone would make all 4096-byte blocks
// identical. Adding i / 4096 shifts each block by one (byte 0 is 0, byte 4096 is 1), so a lost or
// swapped block shows up. The pattern repeats after 1 MiB.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

// The declared length is separate from the body's size, so a test can promise more bytes than it
// sends.
Reply LargeReply(const std::shared_ptr<const std::string>& body, size_t declared,
                 Reply::After after = Reply::After::kKeep) {
  Reply r{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n"};
  r.tail = body;
  r.after = after;
  return r;
}

TEST(LargeStreams, CopiedWhole) {
  auto body = std::make_shared<const std::string>(Pattern(12 << 20));
  Fixture f([&](const RecordedRequest&) { return LargeReply(body, body->size()); });
  StringSink sink;
  auto n = f.client.CopyHistoryContent(Bg(), "h", 0, sink);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, static_cast<int64_t>(body->size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 12 MiB of binary data.
  EXPECT_TRUE(sink.data == *body);
  // The connection is reused afterwards.
  ASSERT_TRUE(f.client.CopyHistoryContent(Bg(), "h", 0, sink));
  EXPECT_EQ(f.server.Connections(), 1);
}

TEST(LargeStreams, CutShortIsAnErrorAfterTheBytesReceived) {
  auto part = std::make_shared<const std::string>(Pattern(5 << 20));
  Fixture f([&](const RecordedRequest&) { return LargeReply(part, 12 << 20, Reply::After::kClose); });
  StringSink sink;
  auto n = f.client.CopyHistoryContent(Bg(), "h", 0, sink);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "unexpected EOF");
  // The 5 MiB that did arrive must already be in the sink, so a caller can be left with partial
  // output next to the error.
  EXPECT_TRUE(sink.data == *part);
}

TEST(LargeStreams, FailingSinkDoesNotWaitForAStalledService) {
  auto part = std::make_shared<const std::string>(Pattern(3 << 20));
  // 3 MiB of the declared 12 are sent and the connection then stays open. Draining the rest after
  // the sink's error would never finish, so the client has to give up on the connection.
  Fixture f([&](const RecordedRequest&) { return LargeReply(part, 12 << 20, Reply::After::kStall); });
  class Failing : public ByteSink {
   public:
    kivo::Status Write(std::string_view) override { return Fail(Error::New("disk full")); }
  } sink;
  auto n = f.client.CopyHistoryContent(Bg(), "h", 0, sink);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "disk full");
}

}  // namespace
}  // namespace kivo::api

namespace kivo::api {
namespace {
using namespace testing;

TEST(Transport, InformationalRepliesAreSkipped) {
  TestServer s([](const RecordedRequest&) {
    Reply r = JsonReply(200, R"({"id":"x"})");
    // Both interim replies consist of a header alone and come ahead of the real one on the same
    // connection. Taking the first status line as the answer would lose the 200 and its body.
    r.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + r.raw;
    return r;
  });
  Client c(s.path());
  auto r = c.Service(Bg());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["id"], "x");
}

}  // namespace
}  // namespace kivo::api
