#include "plugin/rpc/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "internal/runtime/clock.h"
#include "plugin/rpc/handshake.h"

namespace kivo::rpc {
namespace {

using runtime::Context;
using std::chrono::milliseconds;

std::string DetailOf(const Error& e) {
  std::string t = e.Text();
  std::string pre = "rpc: protocol error: ";
  return t.rfind(pre, 0) == 0 ? t.substr(pre.size()) : t;
}

std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Pair {
  std::unique_ptr<Conn> host, plugin;
};

Pair MakePair(Handler host_h, Handler plugin_h, Limits lim = kDefaultLimits, runtime::Clock* clock = nullptr,
              std::function<void()> on_stuck = nullptr, runtime::Clock* plugin_clock = nullptr) {
  auto d = NewPipePair();
  EXPECT_TRUE(d);
  Pair p;
  p.host = Conn::New(d->a, ConnOptions{Role::kHost, lim, std::move(host_h), {}, std::move(on_stuck), clock});
  p.plugin = Conn::New(d->b, ConnOptions{Role::kPlugin, lim, std::move(plugin_h), {}, nullptr, plugin_clock ? plugin_clock : clock});
  return p;
}

// A connection whose peer is driven frame by frame by the test.
struct RawPeer {
  std::unique_ptr<Conn> conn;
  std::shared_ptr<Duplex> raw;
  void Send(uint8_t type, uint64_t req, uint64_t stream, const std::string& payload) {
    ASSERT_TRUE(WriteFrameParts(*raw, type, req, stream, B(payload)));
  }
  Frame Next() {
    auto f = ReadFrame(*raw, kDefaultLimits);
    EXPECT_TRUE(f) << f.error().Text();
    return f ? *f : Frame{};
  }
  std::string EndedWith() {
    conn->context().Wait();
    return DetailOf(*conn->Err());
  }
};

RawPeer MakeRaw(Role role, Handler h = nullptr, Limits lim = kDefaultLimits) {
  auto d = NewPipePair();
  EXPECT_TRUE(d);
  RawPeer p;
  p.conn = Conn::New(d->a, ConnOptions{role, lim, std::move(h)});
  p.raw = d->b;
  return p;
}

std::string Req(const std::string& method, uint64_t timeout_ms = 1000, uint64_t parent = 0) {
  return R"({"method":")" + method + R"(","timeout_ms":")" + std::to_string(timeout_ms) +
         R"(","parent_request_id":")" + std::to_string(parent) + R"(","params":{}})";
}

struct Text {
  std::string text;
  bool FromJson(const Json& j) {
    Members m(j);
    return m.Only({"text"}) && m.Str("text", text);
  }
  OJson ToJson() const {
    OJson j = OJson::object();
    j["text"] = text;
    return j;
  }
};

TEST(Conn, CallsBothWaysAndNestsToDepthFour) {
  // Each side answers "down" by calling the other side again, nested under
  // the request it serves, until the chain is four deep.
  std::atomic<int> deepest{0};
  Handler h = [&](const Context& ctx, const Call& c) -> Result<std::string> {
    Text in;
    if (auto st = DecodeValue(c.params, in); !st) return Fail(st.error());
    int depth = static_cast<int>(in.text.size());
    deepest = std::max(deepest.load(), depth);
    if (depth == 4) {
      // One more level is refused on the calling side.
      Text t{in.text + "x"};
      auto st = c.conn->CallInto<Empty>(ctx, CallOptions{"down", c.id, {}, Encode(t)}, nullptr);
      EXPECT_EQ(CodeOf(st.error()), "invalid_argument");
      return Encode(in);
    }
    Text t{in.text + "x"}, out;
    if (auto st = c.conn->CallInto(ctx, CallOptions{"down", c.id, {}, Encode(t)}, &out); !st)
      return Fail(st.error());
    return Encode(out);
  };
  auto p = MakePair(h, h);
  Text out;
  uint64_t id = 0;
  ASSERT_TRUE(p.host->CallInto(Context::Background(), CallOptions{"down", 0, {}, Encode(Text{"x"})}, &out, &id));
  EXPECT_EQ(out.text, "xxxx");
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(deepest.load(), 4);
  // Ids of the host are odd and grow by two.
  ASSERT_TRUE(p.host->CallInto(Context::Background(), CallOptions{"down", 0, {}, Encode(Text{"xxx"})}, &out, &id));
  EXPECT_GT(id, 1u);
  EXPECT_EQ(id % 2, 1u);
}

TEST(Conn, AnswersWithoutTheHandler) {
  auto p = MakePair(nullptr, [](const Context&, const Call& c) -> Result<std::string> {
    if (c.method == "panic") throw std::runtime_error("boom");
    if (c.method == "odd") return Fail(Error::Coded("weird_code", "x").WithRetry(true, 250));
    if (c.method == "result") return std::string(R"({"a":1})");
    return std::string();
  });
  auto ctx = Context::Background();
  EXPECT_EQ(CodeOf(p.host->CallRaw(ctx, CallOptions{"panic"}, nullptr).error()), "plugin_panic");
  auto odd = p.host->CallRaw(ctx, CallOptions{"odd"}, nullptr);
  EXPECT_EQ(CodeOf(odd.error()), "internal");
  EXPECT_TRUE(odd.error().FindCoded()->retryable());
  EXPECT_EQ(odd.error().FindCoded()->retry_after_ms(), 250);
  EXPECT_EQ(CodeOf(p.plugin->CallRaw(ctx, CallOptions{"x"}, nullptr).error()), "unsupported");
  EXPECT_TRUE(p.host->CallRaw(ctx, CallOptions{"ok"}, nullptr));
  // A result that does not decode into Empty ends the connection.
  EXPECT_EQ(CodeOf(p.host->CallInto<Empty>(ctx, CallOptions{"result"}, nullptr).error()), "unavailable");
  EXPECT_TRUE(p.host->Done());
  EXPECT_EQ(CodeOf(p.host->CallRaw(ctx, CallOptions{"ok"}, nullptr).error()), "unavailable");
}

TEST(Conn, TimeoutCancelsThePeerAndStuckHookRuns) {
  // The plug-in's clock never moves: its handlers end only through CANCEL.
  runtime::FakeClock clock, plugin_clock;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> stuck{0};
  std::promise<std::string> seen_end;
  std::promise<void> obey_started;
  auto p = MakePair(
      nullptr,
      [&](const Context& ctx, const Call& c) -> Result<std::string> {
        if (c.method == "obey") {
          obey_started.set_value();
          ctx.Wait();  // ends on CANCEL
          seen_end.set_value(ctx.Err()->Text());
          return std::string();  // replaced by "cancelled"
        }
        released.wait();  // ignores its cancel
        return std::string();
      },
      kDefaultLimits, &clock, [&] { ++stuck; }, &plugin_clock);
  auto ctx = Context::BackgroundWithClock(clock);
  auto fut = std::async(std::launch::async, [&] {
    return p.host->CallRaw(ctx, CallOptions{"obey", 0, milliseconds(50)}, nullptr);
  });
  // The deadline is armed before the request goes out; time moves only
  // once the request arrived (earlier, the call would end before sending).
  obey_started.get_future().wait();
  ASSERT_GE(clock.PendingTimers(), 1u);  // the call's deadline
  clock.Advance(milliseconds(10));
  EXPECT_EQ(fut.wait_for(milliseconds(0)), std::future_status::timeout);
  clock.Advance(milliseconds(40));
  EXPECT_EQ(CodeOf(fut.get().error()), "timeout");
  EXPECT_EQ(seen_end.get_future().get(), "context canceled");
  // The late "cancelled" answer arrives within the grace: no stuck hook.
  while (clock.PendingTimers() > 0) std::this_thread::yield();  // the answer stopped the grace timer
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(stuck.load(), 0);

  auto [cctx, cancel] = Context::WithCancel(ctx);
  auto fut2 = std::async(std::launch::async, [&, c = cctx] {
    return p.host->CallRaw(c, CallOptions{"ignore"}, nullptr);
  });
  while (clock.PendingTimers() < 1) std::this_thread::yield();
  cancel();
  EXPECT_EQ(CodeOf(fut2.get().error()), "cancelled");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(stuck.load(), 1);
  release.set_value();
}

TEST(Conn, CallLimitsOnTheCallingSide) {
  Limits lim = kDefaultLimits;
  lim.max_requests = 4;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  auto p = MakePair(nullptr, [&](const Context&, const Call&) -> Result<std::string> {
    ++started;
    released.wait();
    return std::string();
  }, lim);
  std::vector<std::future<Status>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return p.host->CallRaw(Context::Background(), CallOptions{"wait"}, nullptr);
    }));
  while (started < 4) std::this_thread::yield();
  EXPECT_EQ(CodeOf(p.host->CallRaw(Context::Background(), CallOptions{"x"}, nullptr).error()),
            "resource_exhausted");
  EXPECT_EQ(CodeOf(p.host->CallRaw(Context::Background(), CallOptions{"x", 99}, nullptr).error()),
            "resource_exhausted");
  release.set_value();
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(CodeOf(p.host->CallRaw(Context::Background(), CallOptions{"x", 99}, nullptr).error()),
            "invalid_state");
  // A deadline already passed: nothing may be sent.
  auto [dead, cancel] = Context::WithDeadline(Context::Background(),
                                              Context::Background().clock().Now() - milliseconds(1));
  EXPECT_EQ(CodeOf(p.host->CallRaw(dead, CallOptions{"x"}, nullptr).error()), "timeout");
  cancel();
  std::string big(2 << 20, 'a');
  EXPECT_EQ(CodeOf(p.host->CallRaw(Context::Background(), CallOptions{"x", 0, {}, Encode(Text{big})}, nullptr)
                       .error()),
            "limit_exceeded");
}

TEST(Conn, RequestTimeoutField) {
  auto p = MakeRaw(Role::kHost, [](const Context& ctx, const Call& c) -> Result<std::string> {
    auto d = *ctx.Deadline() - ctx.clock().Now();
    EXPECT_LE(d, milliseconds(300000));
    if (c.method == "wait") ctx.Wait();  // only the peer's time limit ends it
    return std::string();
  });
  p.Send(kRequest, 2, 0, Req("a", 0));
  p.Send(kRequest, 4, 0, Req("a", 300001));
  p.Send(kRequest, 6, 0, Req("a", 300000));
  p.Send(kRequest, 8, 0, Req("a", 1));
  p.Send(kRequest, 10, 0, Req("wait", 20));
  std::map<uint64_t, std::string> answers;
  for (int i = 0; i < 5; ++i) {
    Frame f = p.Next();
    answers[f.request_id] = f.payload;
  }
  EXPECT_NE(answers[2].find("invalid_argument"), std::string::npos);
  EXPECT_NE(answers[4].find("invalid_argument"), std::string::npos);
  EXPECT_NE(answers[6].find("\"ok\":true"), std::string::npos);
  // A 1 ms deadline may pass before the answer: either is fine, not a crash.
  EXPECT_FALSE(answers[8].empty());
  EXPECT_NE(answers[10].find("\"code\":\"timeout\""), std::string::npos) << answers[10];
}

TEST(Conn, ProtocolViolationsEndTheConnection) {
  Limits lim4 = kDefaultLimits;
  lim4.max_requests = 4;
  struct Case {
    std::string name;
    std::function<void(RawPeer&)> act;
    std::string want;
  };
  auto hold = [](const Context& ctx, const Call&) -> Result<std::string> {
    ctx.Wait();
    return std::string();
  };
  std::vector<Case> cases = {
      {"odd id to host", [](RawPeer& p) { p.Send(kRequest, 3, 0, Req("a")); }, "request id from wrong side"},
      {"reused id",
       [](RawPeer& p) {
         p.Send(kRequest, 4, 0, Req("a"));
         p.Send(kRequest, 2, 0, Req("a"));
       },
       "request id reused"},
      {"fifth in flight",
       [](RawPeer& p) {
         for (uint64_t id = 2; id <= 10; id += 2) p.Send(kRequest, id, 0, Req("a"));
       },
       "too many in-flight requests"},
      {"unknown parent", [](RawPeer& p) { p.Send(kRequest, 2, 0, Req("a", 1000, 8)); }, "parent request is not active"},
      {"too deep",
       [](RawPeer& p) {
         p.Send(kRequest, 2, 0, Req("a"));
         p.Send(kRequest, 4, 0, Req("a", 1000, 2));
         p.Send(kRequest, 6, 0, Req("a", 1000, 4));
         p.Send(kRequest, 8, 0, Req("a", 1000, 6));
         p.Send(kRequest, 10, 0, Req("a", 1000, 8));
       },
       "requests nested too deeply"},
      {"hello", [](RawPeer& p) { p.Send(kHello, 0, 0, "{}"); }, "unexpected handshake frame"},
      {"response unknown", [](RawPeer& p) { p.Send(kResponse, 1, 0, R"({"ok":true,"result":{}})"); },
       "response for unknown request"},
      {"response peer id", [](RawPeer& p) { p.Send(kResponse, 2, 0, R"({"ok":true,"result":{}})"); },
       "response for unknown request"},
      {"window unknown", [](RawPeer& p) { p.Send(kWindow, 1, 5, R"({"credit_bytes":"1"})"); },
       "window for unknown stream"},
      {"zero credit", [](RawPeer& p) { p.Send(kWindow, 1, 5, R"({"credit_bytes":"0"})"); }, "zero credit"},
      {"data unknown", [](RawPeer& p) { p.Send(kData, 2, 8, "x"); }, "data for unknown stream"},
      {"end unknown", [](RawPeer& p) { p.Send(kEnd, 2, 8, R"({"ok":true,"size":"0"})"); }, "end for unknown stream"},
      {"bad payload", [](RawPeer& p) { p.Send(kRequest, 2, 0, R"({"method":"a","x":1})"); }, "invalid payload"},
  };
  for (auto& c : cases) {
    auto p = MakeRaw(Role::kHost, hold, c.name == "fifth in flight" ? lim4 : kDefaultLimits);
    c.act(p);
    EXPECT_EQ(p.EndedWith(), c.want) << c.name;
  }
}

TEST(Conn, MalformedResponses) {
  struct Case {
    std::string payload, want;
  };
  std::vector<Case> cases = {
      {R"({"ok":true})", "malformed success response"},
      {R"({"ok":true,"result":{},"error":{"code":"internal","retryable":false,"retry_after_ms":"0"}})",
       "malformed success response"},
      {R"({"ok":false})", "malformed error response"},
      {R"({"ok":false,"result":{},"error":{"code":"internal","retryable":false,"retry_after_ms":"0"}})",
       "malformed error response"},
      {R"({"ok":false,"error":{"code":"nope","retryable":false,"retry_after_ms":"0"}})", "unknown error code"},
  };
  for (auto& c : cases) {
    auto p = MakeRaw(Role::kHost);
    auto fut = std::async(std::launch::async, [&] {
      return p.conn->CallRaw(Context::Background(), CallOptions{"m"}, nullptr);
    });
    Frame req = p.Next();
    p.Send(kResponse, req.request_id, 0, c.payload);
    EXPECT_EQ(CodeOf(fut.get().error()), "unavailable");
    EXPECT_EQ(p.EndedWith(), c.want) << c.payload;
  }
}

// The REQUEST as a peer reads it: the members in order, the method name
// escaped like any encoded text, the time left and the parameters as given.
TEST(Conn, RequestPayloadAsWritten) {
  auto p = MakeRaw(Role::kHost);
  CallOptions o{"odd\"<name>"};
  o.timeout = std::chrono::seconds(2);
  o.params = R"({"x":[1,"y"]})";
  auto fut = std::async(std::launch::async, [&] { return p.conn->CallRaw(Context::Background(), o, nullptr); });
  Frame req = p.Next();
  EXPECT_EQ(req.type, kRequest);
  EXPECT_EQ(req.payload.rfind(R"({"method":"odd\"\u003cname\u003e","timeout_ms":")", 0), 0u) << req.payload;
  auto j = ScanPayload(req.payload);
  ASSERT_TRUE(j) << req.payload;
  EXPECT_EQ((*j)["method"], "odd\"<name>");
  uint64_t ms = std::stoull((*j)["timeout_ms"].get<std::string>());
  EXPECT_GE(ms, 1u);
  EXPECT_LE(ms, 2000u);
  EXPECT_EQ((*j)["parent_request_id"], "0");
  EXPECT_EQ((*j)["params"], Json::parse(o.params));
  EXPECT_EQ(j->size(), 4u);
  p.Send(kResponse, req.request_id, 0, R"({"ok":true,"result":{}})");
  EXPECT_TRUE(fut.get());
}

TEST(Conn, LateFramesAreDrainedUpToTheAllowance) {
  auto p = MakeRaw(Role::kHost);
  auto fut = std::async(std::launch::async, [&] {
    return p.conn->CallRaw(Context::Background(), CallOptions{"m"}, nullptr);
  });
  Frame req = p.Next();
  std::string ok = R"({"ok":true,"result":{}})";
  p.Send(kResponse, req.request_id, 0, ok);
  ASSERT_TRUE(fut.get());
  // The same answer again is a late frame, and so on until 8 MiB.
  std::string padded = R"({"ok":true,"result":{"pad":")" + std::string((1 << 20) - 100, 'p') + R"("}})";
  for (int i = 0; i < 9; ++i) p.Send(kResponse, req.request_id, 0, padded);
  EXPECT_EQ(p.EndedWith(), "too many late frames");
}

TEST(Conn, ParentAnsweredBeforeChildArrives) {
  std::atomic<int> calls{0};
  auto p = MakeRaw(Role::kHost, [&](const Context&, const Call&) -> Result<std::string> {
    ++calls;
    return std::string();
  });
  p.Send(kRequest, 2, 0, Req("a"));
  Frame first = p.Next();
  EXPECT_EQ(first.request_id, 2u);
  p.Send(kRequest, 4, 0, Req("child", 1000, 2));
  Frame second = p.Next();
  EXPECT_EQ(second.request_id, 4u);
  EXPECT_NE(second.payload.find("cancelled"), std::string::npos);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(p.conn->Done());
}

// What the handlers below answer: the thread they ran on, and for "read"
// the bytes of the stream named in the request.
struct Seen {
  std::string thread, text;
  bool FromJson(const Json& j) {
    Members m(j);
    return m.Only({"thread", "text"}) && m.Str("thread", thread) && m.Str("text", text);
  }
  OJson ToJson() const {
    OJson j = OJson::object();
    j["thread"] = thread;
    j["text"] = text;
    return j;
  }
};

std::string ThisThread() { return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())); }

// "leaf" answers at once; "read" reads the stream whose descriptor the
// parameters are (or stream id = request id, 10 bytes, when they are empty) and answers the
// text or the read's error; "nest" calls the host's "down", which calls
// "leaf" back, both nested.
Result<std::string> PluginSide(const Context& ctx, const Call& c) {
  Seen out{ThisThread(), ""};
  if (c.method == "read") {
    StreamDesc d{U64{c.id}, U64{10}, "x"};
    if (c.params.contains("stream_id") && !DecodeValue(c.params, d)) return Fail(RpcError("invalid_argument"));
    auto rs = c.conn->Expect(ctx, c.id, d, 1 << 20);
    if (!rs) return Fail(rs.error());
    char buf[64];
    for (;;) {
      auto n = (*rs)->Read({reinterpret_cast<uint8_t*>(buf), sizeof buf});
      if (!n) {
        if (n.error().Is(kEOF)) break;
        return Fail(RpcError(n.error().Is(runtime::kDeadlineExceeded) ? "timeout" : "cancelled"));
      }
      out.text.append(buf, *n);
    }
  }
  if (c.method == "nest") {
    Seen down;
    if (auto st = c.conn->CallInto(ctx, CallOptions{"down", c.id}, &down); !st) return Fail(st.error());
    out.text = down.thread;
  }
  return Encode(out);
}

Result<std::string> HostSide(const Context& ctx, const Call& c) {
  Seen leaf;
  if (auto st = c.conn->CallInto(ctx, CallOptions{"leaf", c.id}, &leaf); !st) return Fail(st.error());
  return Encode(leaf);
}

Pair MakeInlinePair() {
  auto d = NewPipePair();
  EXPECT_TRUE(d);
  Pair p;
  p.host = Conn::New(d->a, ConnOptions{Role::kHost, kDefaultLimits, HostSide});
  ConnOptions po{Role::kPlugin, kDefaultLimits, PluginSide};
  po.serve_inline = [](const Call& c) { return c.method == "leaf" || c.method == "read"; };
  p.plugin = Conn::New(d->b, std::move(po));
  return p;
}

// Requests the reader serves itself: nesting handlers still run on a
// worker and complete, and while an inline handler waits for its stream
// the reader goes on serving every other call.
TEST(ConnInline, ReaderServesOnlyWhatItMayAndKeepsReading) {
  auto p = MakeInlinePair();
  auto ctx = Context::Background();
  Seen a, b, nest;
  ASSERT_TRUE(p.host->CallInto(ctx, CallOptions{"leaf"}, &a));
  ASSERT_TRUE(p.host->CallInto(ctx, CallOptions{"leaf"}, &b));
  EXPECT_EQ(a.thread, b.thread);  // the reader, both times
  const std::string reader = a.thread;
  ASSERT_TRUE(p.host->CallInto(ctx, CallOptions{"nest"}, &nest));
  EXPECT_NE(nest.thread, reader);
  EXPECT_EQ(nest.text, reader);  // the nested "leaf" came back inline

  // "read" waits on the reader thread for data the host holds back.
  std::unique_ptr<SendStream> held;
  CallOptions read{"read"};
  read.build = [&](uint64_t id) -> Result<std::string> {
    auto ns = p.host->NewSend(ctx, id, "x", 5);
    if (!ns) return Fail(ns.error());
    held = std::move(ns->stream);
    return Encode(ns->desc);
  };
  std::promise<void> sent;
  read.sent = [&](uint64_t) { sent.set_value(); };
  auto waiting = std::async(std::launch::async, [&] {
    Seen out;
    Status st = p.host->CallInto(ctx, read, &out);
    return std::make_pair(st, out);
  });
  sent.get_future().wait();
  // Served meanwhile: a leaf (now on a worker, as the reader is busy) and
  // a nesting call whose nested leaf also arrives while "read" waits.
  ASSERT_TRUE(p.host->CallInto(ctx, CallOptions{"leaf"}, &a));
  ASSERT_TRUE(p.host->CallInto(ctx, CallOptions{"nest"}, &nest));
  EXPECT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(held->Write(B("hello")));
  ASSERT_TRUE(held->Close());
  auto [st, out] = waiting.get();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(out.thread, reader);
  EXPECT_EQ(out.text, "hello");
}

// A request served on the reader thread ends on the peer's CANCEL and at
// its deadline like any other, and the reader reads on afterwards.
TEST(ConnInline, InlineRequestHonoursCancelAndDeadline) {
  auto d = NewPipePair();
  ASSERT_TRUE(d);
  RawPeer p;
  ConnOptions o{Role::kPlugin, kDefaultLimits, PluginSide};
  o.serve_inline = [](const Call&) { return true; };
  p.conn = Conn::New(d->a, std::move(o));
  p.raw = d->b;

  p.Send(kRequest, 1, 0, Req("read", 60000));
  EXPECT_EQ(p.Next().type, kWindow);  // the handler waits for stream 1
  p.Send(kCancel, 1, 0, "");
  Frame cancelled = p.Next();
  EXPECT_EQ(cancelled.request_id, 1u);
  EXPECT_NE(cancelled.payload.find("\"code\":\"cancelled\""), std::string::npos) << cancelled.payload;

  auto t0 = std::chrono::steady_clock::now();
  p.Send(kRequest, 3, 0, Req("read", 50));
  EXPECT_EQ(p.Next().type, kWindow);
  Frame timed_out = p.Next();  // nothing else is sent: only the deadline ends it
  EXPECT_EQ(timed_out.request_id, 3u);
  EXPECT_NE(timed_out.payload.find("\"code\":\"timeout\""), std::string::npos) << timed_out.payload;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(45));

  p.Send(kRequest, 5, 0, Req("leaf"));
  Frame leaf = p.Next();
  EXPECT_EQ(leaf.request_id, 5u);
  EXPECT_NE(leaf.payload.find("\"ok\":true"), std::string::npos);
  EXPECT_FALSE(p.conn->Done());
}

TEST(Conn, CloseKeepsTheFirstError) {
  auto p = MakeRaw(Role::kHost);
  p.Send(kHello, 0, 0, "{}");
  EXPECT_EQ(p.EndedWith(), "unexpected handshake frame");
  p.conn->Close();
  p.conn->Close();
  EXPECT_EQ(DetailOf(*p.conn->Err()), "unexpected handshake frame");
}

}  // namespace
}  // namespace kivo::rpc
