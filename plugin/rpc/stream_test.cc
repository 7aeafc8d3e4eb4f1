/*
 * Checks flow control on streams, their violations and the opening handshake by running real
 * connections over pipe pairs. Some tests join two Conn objects, so both ends are under test;
 * others put one Conn against a bare pipe end, where the test writes and reads frames itself and
 * can break the rules. Content moves only against WINDOW credit, so a test either sends the credit
 * before it writes or writes on another thread. Frames arrive in order, and several tests lean on
 * this: if the next frame is the expected one, nothing was sent before it, and once a later frame
 * has taken effect, the earlier ones have too.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

#include "plugin/rpc/conn.h"
#include "plugin/rpc/handshake.h"

namespace kivo::rpc {
namespace {

using runtime::Context;

// Strips the common prefix of protocol errors so that tests compare just the detail. Any other
// error comes back with its whole text, so a failed comparison still shows what happened.
std::string DetailOf(const Error& e) {
  std::string t = e.Text();
  std::string pre = "rpc: protocol error: ";
  return t.rfind(pre, 0) == 0 ? t.substr(pre.size()) : t;
}
// The span borrows the string's bytes. A temporary argument lives until the end of the full
// expression, which is long enough for a call that finishes with the bytes before it returns, but
// the span must not be stored.
std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Parameters of the test request: they carry only the stream's descriptor, while the content
// itself travels in DATA frames.
struct Upload {
  StreamDesc text;
  bool FromJson(const Json& j) {
    Members m(j);
    return m.Only({"text"}) && m.Rec("text", text);
  }
  OJson ToJson() const {
    OJson j = OJson::object();
    j["text"] = text.ToJson();
    return j;
  }
};

struct Sum {
  U64 bytes;
  U64 checksum;
  bool FromJson(const Json& j) {
    Members m(j);
    return m.Only({"bytes", "checksum"}) && m.Uint("bytes", bytes) && m.Uint("checksum", checksum);
  }
  OJson ToJson() const {
    OJson j = OJson::object();
    // Inside this struct the member functions named ToJson hide the namespace's function of that
    // name. This call therefore resolves to the static overload below, which forwards to
    // rpc::ToJson; the next line names that function directly, with the same result.
    j["bytes"] = ToJson(bytes);
    j["checksum"] = rpc::ToJson(checksum);
    return j;
  }
  static OJson ToJson(U64 u) { return rpc::ToJson(u); }
};

// Folds each byte in by xor and multiply, wrapping modulo 2^64, so the result depends on the order
// of the bytes as well as their values. Both ends use this same function, so only equality
// matters.
uint64_t Checksum(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  // Taking the bytes as unsigned keeps values from 0x80 up from being sign-extended into the upper
  // bits of h.
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The plug-in reads the stream named in the request and answers its size
// and checksum; the host writes it while it awaits the answer.
TEST(Streams, UploadUnderTheRequestAcrossManyWindows) {
  auto d = NewPipePair();
  ASSERT_TRUE(d);
  Limits lim = kDefaultLimits;
  // A small window and small frames force many grants: the 600017 bytes sent below are more than
  // nine windows of 65536.
  lim.stream_window_bytes = 65536;
  lim.data_bytes = 4096;
  auto plugin = Conn::New(d->b, ConnOptions{Role::kPlugin, lim, [](const Context& ctx, const Call& c) -> Result<std::string> {
    Upload u;
    if (auto st = DecodeValue(c.params, u); !st) return Fail(st.error());
    // Ties the announced stream to this request's id and accepts a size of at most 4 MiB.
    auto rs = c.conn->Expect(ctx, c.id, u.text, 1 << 22);
    if (!rs) return Fail(rs.error());
    std::string got;
    // 7000 is no multiple of the 4096-byte frame limit, so reads and frames do not line up and a
    // payload may be consumed in parts.
    uint8_t buf[7000];
    for (;;) {
      auto n = (*rs)->Read(buf);
      if (!n) {
        // End of stream is reported as the error kEOF, which is the normal way out; any other
        // error fails the request.
        if (n.error().Is(kEOF)) break;
        return Fail(n.error());
      }
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    return Encode(Sum{U64{got.size()}, U64{Checksum(got)}});
  }});
  auto host = Conn::New(d->a, ConnOptions{Role::kHost, lim});
  std::string data(200000 * 3 + 17, '\0');
  // The shifted term makes the pattern differ between neighbouring frames: 4096 bytes further on
  // each value is 8 higher (modulo 256). A lost or swapped frame thus changes the checksum.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 9));
  std::unique_ptr<SendStream> send;
  std::thread writer;
  CallOptions o{"upload"};
  // Runs once the request id is known but before the request goes out: the stream needs the id as
  // its root, and the parameters need the stream's descriptor.
  o.build = [&](uint64_t id) -> Result<std::string> {
    auto s = host->NewSend(Context::Background(), id, "process_text", data.size());
    if (!s) return Fail(s.error());
    send = std::move(s->stream);
    return Encode(Upload{s->desc});
  };
  // The writing starts after the request is sent and on its own thread, because CallInto below
  // occupies this one until the answer comes, and the answer needs the whole content.
  o.sent = [&](uint64_t) {
    writer = std::thread([&] {
      EXPECT_TRUE(send->Write(B(data)));
      EXPECT_TRUE(send->Close());
    });
  };
  Sum sum;
  uint64_t id = 0;
  ASSERT_TRUE(host->CallInto(Context::Background(), o, &sum, &id));
  writer.join();
  host->ReleaseRoot(id);
  EXPECT_EQ(sum.bytes.v, data.size());
  EXPECT_EQ(sum.checksum.v, Checksum(data));
  // The handler's receive stream is destroyed when the handler returns, before its answer can be
  // sent, so its budget must already be back here.
  EXPECT_EQ(plugin->BudgetUsed(), 0u);
}

// A raw peer drives the stream frames by hand.
struct Raw {
  // Members are destroyed in reverse order, so the kept streams go before the connection they
  // belong to.
  std::unique_ptr<Conn> conn;
  std::shared_ptr<Duplex> raw;
  std::vector<std::unique_ptr<RecvStream>> keep;
  // A failed ASSERT leaves only this helper, not the test that called it.
  void Send(uint8_t type, uint64_t req, uint64_t stream, const std::string& payload) {
    ASSERT_TRUE(WriteFrameParts(*raw, type, req, stream, B(payload)));
  }
  // Blocks until a frame arrives, so call it only when one is due. A read error is recorded as a
  // failure and yields an empty Frame, since ASSERT cannot be used in a function that returns a
  // value.
  Frame Next() {
    auto f = ReadFrame(*raw, kDefaultLimits);
    EXPECT_TRUE(f) << f.error().Text();
    return f ? *f : Frame{};
  }
  // Waits for the connection to end before it reads the error; Err() is dereferenced without a
  // check, so the wait must come first.
  std::string EndedWith() {
    conn->context().Wait();
    return DetailOf(*conn->Err());
  }
};

// The connection under test plays the host. Its own streams get odd ids, starting at 1, and the
// peer's streams use even ones.
Raw MakeRaw(Limits lim = kDefaultLimits) {
  auto d = NewPipePair();
  Raw r;
  r.conn = Conn::New(d->a, ConnOptions{Role::kHost, lim});
  r.raw = d->b;
  return r;
}

// Numbers travel as decimal strings, as in {"credit_bytes":"1000"}. Tests also compare received
// payloads with this text, so spacing and member order matter.
std::string Credit(uint64_t n) { return R"({"credit_bytes":")" + std::to_string(n) + R"("})"; }
std::string EndOf(uint64_t n, bool ok = true) {
  return std::string(R"({"ok":)") + (ok ? "true" : "false") + R"(,"size":")" + std::to_string(n) + R"("})";
}

TEST(Streams, GrantsFollowReadsAndNeverExceedTheSize) {
  Limits lim = kDefaultLimits;
  lim.stream_window_bytes = 65536;
  auto r = MakeRaw(lim);
  auto ctx = Context::Background();
  auto rs = r.conn->Expect(ctx, 1, StreamDesc{U64{2}, U64{200000}, "x"}, 1 << 20);
  ASSERT_TRUE(rs);
  Frame w = r.Next();
  EXPECT_EQ(w.type, kWindow);
  // The first grant is the smaller of window and size: 65536 of the 200000 bytes.
  EXPECT_EQ(w.payload, Credit(65536));
  r.Send(kData, 1, 2, std::string(1000, 'a'));
  uint8_t buf[1000];
  ASSERT_EQ(*(*rs)->Read(buf), 1000u);
  // Reading 1000 bytes frees that much of the window, so exactly this is granted again: 66536 in
  // total, of which 65536 are still open.
  EXPECT_EQ(r.Next().payload, Credit(1000));
  // Same peer id again is refused, even after the stream is gone.
  EXPECT_EQ(CodeOf(r.conn->Expect(ctx, 1, StreamDesc{U64{2}, U64{1}, "x"}, 10).error()), "invalid_state");
  (*rs)->Close();
  EXPECT_EQ(CodeOf(r.conn->Expect(ctx, 1, StreamDesc{U64{2}, U64{1}, "x"}, 10).error()), "invalid_state");
  EXPECT_EQ(r.conn->BudgetUsed(), 0u);
  // Data within the credit the peer still holds is drained as late.
  r.Send(kData, 1, 2, std::string(500, 'a'));
  // Only 1500 bytes were sent, yet this END is tolerated because the reader has already closed the
  // stream. The last line of the test confirms that the connection lives on.
  r.Send(kEnd, 1, 2, EndOf(200000));
  // Bad Expect arguments.
  EXPECT_EQ(CodeOf(r.conn->Expect(ctx, 1, StreamDesc{U64{0}, U64{1}, "x"}, 10).error()), "invalid_argument");
  // An odd id belongs to this side's own streams, so the peer cannot announce it.
  EXPECT_EQ(CodeOf(r.conn->Expect(ctx, 1, StreamDesc{U64{3}, U64{1}, "x"}, 10).error()), "invalid_argument");
  // The announced size of 11 is over the caller's maximum of 10.
  EXPECT_EQ(CodeOf(r.conn->Expect(ctx, 1, StreamDesc{U64{4}, U64{11}, "x"}, 10).error()), "invalid_argument");
  // A zero-size stream gets no WINDOW and ends at once.
  auto z = r.conn->Expect(ctx, 1, StreamDesc{U64{6}, U64{0}, "x"}, 10);
  ASSERT_TRUE(z);
  r.Send(kEnd, 1, 6, EndOf(0));
  // This read waits for the END above. As frames are handled in order, the late DATA has been
  // counted by the time it returns.
  EXPECT_TRUE((*z)->Read(buf).error().Is(kEOF));
  EXPECT_GE(r.conn->LateBytes(), 500u);
  EXPECT_FALSE(r.conn->Done());
}

TEST(Streams, BudgetIsSharedAndReturnedOnClose) {
  auto r = MakeRaw();
  auto ctx = Context::Background();
  std::vector<std::unique_ptr<RecvStream>> streams;
  uint64_t granted = 0;
  // Nine streams, ids 2 to 18, each larger than its window. The first eight use up the shared
  // budget; the ninth is still accepted but gets no WINDOW yet.
  for (uint64_t id = 2; id <= 18; id += 2) {
    auto s = r.conn->Expect(ctx, 1, StreamDesc{U64{id}, U64{4 << 20}, "x"}, 8 << 20);
    ASSERT_TRUE(s);
    streams.push_back(std::move(*s));
  }
  EXPECT_EQ(r.conn->BudgetUsed(), kRecvBudget);
  // Exactly eight frames are due; a ninth read would block here.
  for (int i = 0; i < 8; ++i) {
    Frame w = r.Next();
    granted += std::stoull(Json::parse(w.payload)["credit_bytes"].get<std::string>());
  }
  EXPECT_EQ(granted, kRecvBudget);
  streams[0]->Close();  // its 1 MiB goes to the ninth stream
  Frame w = r.Next();
  EXPECT_EQ(w.stream_id, 18u);
  EXPECT_EQ(w.payload, Credit(1 << 20));
}

TEST(Streams, SendSideRules) {
  auto r = MakeRaw();
  auto ctx = Context::Background();
  auto s = r.conn->NewSend(ctx, 1, "action_text", 10);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->desc.stream_id.v, 1u);
  std::string eleven(11, 'x');
  // No credit has been sent yet, so the size check must come before any wait for credit, or this
  // call would hang.
  EXPECT_EQ(CodeOf(s->stream->Write(B(eleven)).error()), "invalid_argument");
  r.Send(kWindow, 1, 1, Credit(10));
  ASSERT_TRUE(s->stream->Write(B(std::string(9, 'y'))));
  Frame data = r.Next();
  EXPECT_EQ(data.type, kData);
  EXPECT_EQ(data.payload.size(), 9u);
  EXPECT_EQ(CodeOf(s->stream->Close().error()), "invalid_state");  // one byte short, no END
  auto s2 = r.conn->NewSend(ctx, 1, "action_text", 0);
  ASSERT_TRUE(s2);
  ASSERT_TRUE(s2->stream->Close());
  // The next frame is the second stream's END, which shows that the refused Close above wrote
  // nothing. An empty stream needs no credit to end.
  Frame end = r.Next();
  EXPECT_EQ(end.type, kEnd);
  EXPECT_EQ(end.payload, EndOf(0));
}

// WriteAndClose sends what Write then Close would: the data within the
// credit, the END with the last chunk, and refuses too many or too few
// bytes as they do.
TEST(Streams, WriteAndCloseEndsWithTheLastChunk) {
  auto r = MakeRaw();
  auto ctx = Context::Background();
  auto s = r.conn->NewSend(ctx, 1, "action_text", 10);
  ASSERT_TRUE(s);
  r.Send(kWindow, 1, 1, Credit(4));
  std::optional<Status> wrote;
  // Needs its own thread: with credit for 4 of 10 bytes the call blocks until the second WINDOW.
  std::thread writer([&] { wrote = s->stream->WriteAndClose(ctx, B("0123456789")); });
  // Reading the first piece before granting more fixes the split at 4 and 6 bytes; with both
  // credits at once it could go out whole.
  Frame d1 = r.Next();
  EXPECT_EQ(d1.type, kData);
  EXPECT_EQ(d1.payload, "0123");
  r.Send(kWindow, 1, 1, Credit(6));
  Frame d2 = r.Next();
  EXPECT_EQ(d2.type, kData);
  EXPECT_EQ(d2.payload, "456789");
  Frame end = r.Next();
  EXPECT_EQ(end.type, kEnd);
  EXPECT_EQ(end.stream_id, 1u);
  EXPECT_EQ(end.request_id, 1u);
  EXPECT_EQ(end.payload, EndOf(10));
  writer.join();
  ASSERT_TRUE(wrote.has_value());
  EXPECT_TRUE(*wrote);
  EXPECT_TRUE(s->stream->Close());  // already ended

  struct Case {
    uint64_t size;
    std::string bytes, want;  // want "" = success
  };
  // One byte too many, one too few, and an empty stream.
  for (const Case& c : std::vector<Case>{{3, "abcd", "invalid_argument"}, {3, "ab", "invalid_state"}, {0, "", ""}}) {
    auto t = r.conn->NewSend(ctx, 1, "action_text", c.size);
    ASSERT_TRUE(t);
    // Credit for the full size keeps the call from blocking on this thread. An empty stream gets
    // none, as any credit would exceed its size.
    if (c.size > 0) r.Send(kWindow, 1, t->desc.stream_id.v, Credit(c.size));
    Status st = t->stream->WriteAndClose(ctx, B(c.bytes));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.bytes;
    } else {
      ASSERT_FALSE(st) << c.bytes;
      EXPECT_EQ(CodeOf(st.error()), c.want) << c.bytes;
    }
  }
  // The short write sent its two bytes and no END; the empty stream only
  // its END.
  Frame shortd = r.Next();
  EXPECT_EQ(shortd.type, kData);
  EXPECT_EQ(shortd.payload, "ab");
  Frame empty_end = r.Next();
  EXPECT_EQ(empty_end.type, kEnd);
  EXPECT_EQ(empty_end.payload, EndOf(0));
  EXPECT_FALSE(r.conn->Done());
}

// Handed-over content goes out as credit arrives, written by the reader
// that brings the credit, and ends with its last piece; what a released
// root still held is dropped.
TEST(Streams, HandOverSendsAsCreditArrives) {
  auto r = MakeRaw();
  auto ctx = Context::Background();
  auto s = r.conn->NewSend(ctx, 1, "process_text", 10);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->stream->HandOver("0123456789"));  // returns before any credit
  // Content can be handed over once per stream, even while nothing of it has been sent.
  EXPECT_EQ(CodeOf(s->stream->HandOver("0123456789").error()), "invalid_state");
  r.Send(kWindow, 1, 1, Credit(4));
  Frame d1 = r.Next();
  EXPECT_EQ(d1.type, kData);
  EXPECT_EQ(d1.payload, "0123");
  r.Send(kWindow, 1, 1, Credit(6));
  Frame d2 = r.Next();
  EXPECT_EQ(d2.payload, "456789");
  Frame end = r.Next();
  EXPECT_EQ(end.type, kEnd);
  EXPECT_EQ(end.payload, EndOf(10));

  auto wrong = r.conn->NewSend(ctx, 1, "process_text", 3);
  ASSERT_TRUE(wrong);
  // The content must match the declared size; four bytes for a stream of three are refused.
  EXPECT_EQ(CodeOf(wrong->stream->HandOver("abcd").error()), "invalid_argument");

  // Root 3 is released after the first piece: the rest never goes out.
  auto dropped = r.conn->NewSend(ctx, 3, "process_text", 8);
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(dropped->stream->HandOver("abcdefgh"));
  r.Send(kWindow, 3, dropped->desc.stream_id.v, Credit(4));
  EXPECT_EQ(r.Next().payload, "abcd");
  r.conn->ReleaseRoot(3);
  // Credit that came before the hand-over: written by the caller at once.
  auto ready = r.conn->NewSend(ctx, 5, "process_text", 2);
  ASSERT_TRUE(ready);
  // The order of these two windows matters. The second is for the released root and counts as
  // late, so once LateBytes moves, the credit for the ready stream is already in place.
  r.Send(kWindow, 5, ready->desc.stream_id.v, Credit(2));
  r.Send(kWindow, 3, dropped->desc.stream_id.v, Credit(4));
  while (r.conn->LateBytes() == 0) std::this_thread::yield();  // both windows were read
  ASSERT_TRUE(ready->stream->HandOver("xy"));
  Frame next = r.Next();
  // The peer has now granted the dropped stream its other 4 bytes as well, so seeing this stream
  // next proves that "efgh" was discarded.
  EXPECT_EQ(next.stream_id, ready->desc.stream_id.v);
  EXPECT_EQ(next.payload, "xy");
  EXPECT_EQ(r.Next().type, kEnd);
  EXPECT_FALSE(r.conn->Done());
}

// The credit for handed-over content may arrive the moment the hand-over
// releases the lock: the reader then writes all of it and clears it while
// HandOver is still deciding what to do. The hook lets the credit come
// exactly there and waits (by polling the pipe, which orders nothing for
// ThreadSanitizer) until the reader has sent everything; HandOver must not
// look at the stream's state again after the lock is released.
TEST(Streams, HandOverRacesTheCreditItHandsTo) {
  auto d = NewPipePair();
  ASSERT_TRUE(d);
  Raw r;
  r.raw = d->b;
  // Captured by reference because the hook must be set before the connection exists, while the id
  // is known only after NewSend. It has to be assigned before HandOver runs the hook.
  uint64_t sid = 0;
  ConnOptions o{Role::kHost};
  o.after_hand_over = [&] {
    r.Send(kWindow, 1, sid, Credit(10));
    for (;;) {
      auto ready = r.raw->Await(false, runtime::TimePoint::max());
      ASSERT_TRUE(ready);
      // Readable means that output has reached the pipe; the frames stay there for the checks
      // below.
      if (ready->read) return;
    }
  };
  r.conn = Conn::New(d->a, std::move(o));
  auto s = r.conn->NewSend(Context::Background(), 1, "process_text", 10);
  ASSERT_TRUE(s);
  sid = s->desc.stream_id.v;
  ASSERT_TRUE(s->stream->HandOver("0123456789"));
  Frame data = r.Next();
  EXPECT_EQ(data.type, kData);
  EXPECT_EQ(data.payload, "0123456789");
  Frame end = r.Next();
  EXPECT_EQ(end.type, kEnd);
  EXPECT_EQ(end.payload, EndOf(10));
  EXPECT_FALSE(r.conn->Done());
}

TEST(Streams, ViolationsEndTheConnection) {
  struct Case {
    std::string name;
    std::function<void(Raw&)> act;
    std::string want;
  };
  auto ctx = Context::Background();
  std::vector<Case> cases = {
      {"credit beyond size",
       [&](Raw& r) {
         auto s = r.conn->NewSend(ctx, 1, "p", 10);
         r.Send(kWindow, 1, s->desc.stream_id.v, Credit(11));
       },
       "credit beyond window or size"},
      {"credit beyond window",
       [&](Raw& r) {
         // The size is 4 MiB, so only the window of 1 MiB can be what this credit exceeds.
         auto s = r.conn->NewSend(ctx, 1, "p", 1 << 22);
         r.Send(kWindow, 1, s->desc.stream_id.v, Credit((1 << 20) + 1));
       },
       "credit beyond window or size"},
      {"window root mismatch",
       [&](Raw& r) {
         auto s = r.conn->NewSend(ctx, 1, "p", 10);
         r.Send(kWindow, 3, s->desc.stream_id.v, Credit(1));
       },
       "stream root mismatch"},
      {"data beyond credit",
       [&](Raw& r) {
         auto s = r.conn->Expect(ctx, 1, StreamDesc{U64{2}, U64{1 << 21}, "p"}, 1 << 22);
         (void)r.Next();
         r.Send(kData, 1, 2, std::string(65536, 'x'));
         r.Send(kData, 1, 2, std::string(65536, 'x'));
         // With the two above this makes 17 frames of 65536 bytes. Sixteen fill the 1 MiB window
         // exactly and the last goes over it; nothing is read, so no credit comes back.
         for (int i = 0; i < 15; ++i) r.Send(kData, 1, 2, std::string(65536, 'x'));
         r.keep.push_back(std::move(*s));  // stays registered while the frames arrive
       },
       "data beyond granted credit"},
      {"data after end",
       [&](Raw& r) {
         auto s = r.conn->Expect(ctx, 1, StreamDesc{U64{2}, U64{1}, "p"}, 10);
         (void)r.Next();
         r.Send(kData, 1, 2, "x");
         r.Send(kEnd, 1, 2, EndOf(1));
         // The single granted byte is used up, so data after the END is reported as exceeding the
         // credit.
         r.Send(kData, 1, 2, "x");
         r.keep.push_back(std::move(*s));
       },
       "data beyond granted credit"},
      {"data on own stream",
       [&](Raw& r) {
         auto s = r.conn->NewSend(ctx, 1, "p", 10);
         r.Send(kData, 1, s->desc.stream_id.v, "x");
       },
       "data on a stream this side sends"},
      {"end early",
       [&](Raw& r) {
         auto s = r.conn->Expect(ctx, 1, StreamDesc{U64{2}, U64{2}, "p"}, 10);
         (void)r.Next();
         r.Send(kData, 1, 2, "x");
         // The END names the announced size of 2, but only one byte has arrived; the count of
         // received bytes decides.
         r.Send(kEnd, 1, 2, EndOf(2));
         r.keep.push_back(std::move(*s));
       },
       "stream ended with the wrong size"},
      {"end not ok",
       [&](Raw& r) {
         auto s = r.conn->Expect(ctx, 1, StreamDesc{U64{2}, U64{0}, "p"}, 10);
         // The size is right here, so the refusal rests on ok being false alone.
         r.Send(kEnd, 1, 2, EndOf(0, false));
         r.keep.push_back(std::move(*s));
       },
       "stream ended with the wrong size"},
      {"end wrong root",
       [&](Raw& r) {
         auto s = r.conn->Expect(ctx, 1, StreamDesc{U64{2}, U64{0}, "p"}, 10);
         r.Send(kEnd, 3, 2, EndOf(0));
         r.keep.push_back(std::move(*s));
       },
       "stream ended with the wrong size"},
  };
  for (auto& c : cases) {
    // Each case needs a fresh connection, since a violation ends the one it happens on.
    auto r = MakeRaw();
    c.act(r);
    EXPECT_EQ(r.EndedWith(), c.want) << c.name;
  }
}

TEST(Streams, ReadAfterTheConnectionEndedGivesBufferedBytesFirst) {
  auto r = MakeRaw();
  auto rs = r.conn->Expect(Context::Background(), 1, StreamDesc{U64{2}, U64{10}, "p"}, 10);
  ASSERT_TRUE(rs);
  (void)r.Next();
  r.Send(kData, 1, 2, "abc");
  r.Send(kHello, 0, 0, "{}");  // ends the connection
  // Waiting here ensures that both frames were handled, so the read below really starts after the
  // failure.
  r.EndedWith();
  uint8_t buf[10];
  auto n = (*rs)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  auto again = (*rs)->Read(buf);
  ASSERT_FALSE(again);
  // Once the buffer is empty the connection's error shows, not kEOF: 3 of 10 bytes must not look
  // like a complete stream.
  EXPECT_TRUE(IsProtocol(again.error()));
}

// ---- handshake ---------------------------------------------------------------

Spec MySpec() {
  Spec s;
  s.id = "com.example.upper";
  s.version = "1.0.0";
  s.api_version = 1;
  s.capabilities = {"processor"};
  return s;
}

TEST(Handshake, AgreesOnLimitsAndRefusesWrongAnswers) {
  struct Case {
    std::string name;
    // Edits the plug-in's acknowledgement before it is sent; null leaves it unchanged.
    std::function<void(const Hello&, HelloAck&)> answer;
    // A refusal is checked by its error code or by its protocol detail, whichever is set.
    std::string want_code, want_detail;  // both empty: success
    Limits want_limits = kDefaultLimits;
  };
  std::vector<Case> cases = {
      {"unchanged", nullptr, "", ""},
      {"lowest", [](const Hello&, HelloAck& a) { a.limits = kMinLimits; }, "", "", kMinLimits},
      {"too many streams", [](const Hello&, HelloAck& a) { a.limits.max_streams = 64; }, "", "limits not acceptable"},
      {"control too small", [](const Hello&, HelloAck& a) { a.limits.control_bytes = 2048; }, "", "limits not acceptable"},
      {"upper nonce",
       [](const Hello&, HelloAck& a) {
         // The hex value stays the same and only its letters change case, so the nonce must match
         // as exact text.
         for (auto& ch : a.nonce) ch = static_cast<char>(std::toupper(ch));
       },
       "", "nonce mismatch"},
      {"other version", [](const Hello&, HelloAck& a) { a.spec.version = "1.0.1"; }, "identity_mismatch", ""},
      {"protocol 2", [](const Hello&, HelloAck& a) { a.protocol = 2; }, "protocol_mismatch", ""},
  };
  std::string last_nonce;
  for (auto& c : cases) {
    auto d = NewPipePair();
    ASSERT_TRUE(d);
    std::string nonce;
    // Each side waits for the other's frame, so they need separate threads. The plug-in's half
    // succeeds even in the refused cases, because it is the host that judges the answer.
    std::thread plugin([&] {
      auto h = PluginHandshake(*d->b, MySpec(), c.answer);
      ASSERT_TRUE(h);
      nonce = h->nonce;
    });
    auto got = HostHandshake(Context::Background(), d->a, kDefaultLimits, MySpec(), {});
    // The join must come before nonce is read, as the other thread writes it.
    plugin.join();
    EXPECT_TRUE(MatchHex64(nonce));
    // Each handshake must draw a new nonce; this compares it with the one from the case before.
    EXPECT_NE(nonce, last_nonce);
    last_nonce = nonce;
    if (c.want_code.empty() && c.want_detail.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want_limits) << c.name;
    } else if (!c.want_code.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(CodeOf(got.error()), c.want_code) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(DetailOf(got.error()), c.want_detail) << c.name;
    }
  }
}

TEST(Handshake, WrongFirstFrameSilenceAndExit) {
  auto ctx = Context::Background();
  {
    auto d = NewPipePair();
    std::thread plugin([&] {
      (void)ReadFrame(*d->b, kDefaultLimits);
      ASSERT_TRUE(WriteFrameParts(*d->b, kRequest, 2, 0, B("{}")));
    });
    auto got = HostHandshake(ctx, d->a, kDefaultLimits, MySpec(), {});
    plugin.join();
    EXPECT_EQ(DetailOf(got.error()), "expected HELLO_ACK");
  }
  {
    auto d = NewPipePair();
    std::thread plugin([&] {
      (void)ReadFrame(*d->b, kDefaultLimits);
      // The type is right and the payload is only spaces, yet the error concerns the size, so the
      // length is checked before the content is parsed.
      ASSERT_TRUE(WriteFrameParts(*d->b, kHelloAck, 0, 0, B(std::string(16385, ' '))));
    });
    auto got = HostHandshake(ctx, d->a, kDefaultLimits, MySpec(), {});
    plugin.join();
    EXPECT_EQ(DetailOf(got.error()), "payload too large");
  }
  {
    // Silence: the time-out passes on a fake clock.
    runtime::FakeClock clock;
    auto d = NewPipePair();
    auto fut = std::async(std::launch::async, [&] {
      return HostHandshake(Context::BackgroundWithClock(clock), d->a, kDefaultLimits, MySpec(), {});
    });
    while (clock.PendingTimers() < 1) std::this_thread::yield();
    // The clock may move only once the handshake has set its timer; a timer set after the jump
    // would not be due and the wait would never end.
    clock.Advance(std::chrono::seconds(5));
    EXPECT_EQ(CodeOf(fut.get().error()), "timeout");
    (void)d->a->Close();  // lets the exchange thread end
  }
  {
    // The plug-in exits (closes its side) before answering.
    auto d = NewPipePair();
    (void)d->b->Close();
    d->b.reset();
    auto got = HostHandshake(ctx, d->a, kDefaultLimits, MySpec(), {});
    ASSERT_FALSE(got);
    // The close may surface as end of input or as a plain I/O failure; a protocol error would
    // wrongly blame the peer's frames.
    EXPECT_TRUE(got.error().Is(kEOF) || !IsProtocol(got.error())) << got.error().Text();
  }
  Limits bad = kDefaultLimits;
  bad.max_requests = 200;
  auto d = NewPipePair();
  // Nobody answers on the other end, so the host must refuse its own limits before it waits for a
  // reply.
  EXPECT_EQ(DetailOf(HostHandshake(ctx, d->a, bad, MySpec(), {}).error()), "limits out of range");
}

}  // namespace
}  // namespace kivo::rpc

namespace kivo::rpc {
namespace {

// A caller writing its request stream on its own thread (the `written`
// hook) is never stuck there: a peer that answers without reading the
// stream releases it at once, and one that neither reads nor answers
// costs the call its time limit, which the waiting thread watches itself.
TEST(Streams, InlineRequestStreamsEndWithTheCall) {
  auto d = NewPipePair();
  ASSERT_TRUE(d);
  auto plugin = Conn::New(d->b, ConnOptions{Role::kPlugin, kDefaultLimits, [](const Context& ctx, const Call& c) -> Result<std::string> {
    // Answers with success without calling Expect, so the host's stream never receives credit.
    if (c.method == "ignore") return std::string();
    ctx.Wait();  // "silent": never reads, never answers before the cancel
    return Fail(RpcError("cancelled"));
  }});
  auto host = Conn::New(d->a, ConnOptions{Role::kHost});
  // Both calls share one connection, so the second also shows that an abandoned stream does no
  // harm to later calls.
  for (std::string method : {"ignore", "silent"}) {
    std::unique_ptr<SendStream> send;
    std::optional<Status> wrote;
    CallOptions o{method};
    o.timeout = std::chrono::milliseconds(300);
    o.build = [&](uint64_t id) -> Result<std::string> {
      auto ns = host->NewSend(host->context(), id, "process_text", 10);
      if (!ns) return Fail(ns.error());
      send = std::move(ns->stream);
      Upload u{ns->desc};
      return Encode(u);
    };
    o.written = [&](uint64_t, const Context& ctx, runtime::TimePoint deadline) {
      // Runs on the calling thread and waits for credit that never comes. The answer ends the wait
      // through ctx in the first case, the deadline does in the second.
      wrote = send->WriteWithin(ctx, B("0123456789"), deadline);
    };
    auto t0 = std::chrono::steady_clock::now();
    Status st = host->CallRaw(Context::Background(), o, nullptr);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(wrote.has_value());
    // The write fails in both cases, but that alone does not fail the call: "ignore" still
    // succeeds.
    EXPECT_FALSE(*wrote) << method;
    if (method == "ignore") {
      EXPECT_TRUE(st);
      // Finishing well under the 300 ms limit shows that the answer released the writer, not the
      // time-out.
      EXPECT_LT(took, std::chrono::milliseconds(250));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(CodeOf(st.error()), "timeout");
      // Leaves 10 ms of slack below the limit for timer rounding; the upper bound is loose so that
      // a busy machine still passes.
      EXPECT_GE(took, std::chrono::milliseconds(290));
      EXPECT_LT(took, std::chrono::seconds(3));
    }
  }
  EXPECT_FALSE(host->Done());
}

}  // namespace
}  // namespace kivo::rpc
