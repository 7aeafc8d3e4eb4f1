/*
 * Tests the framing of control messages and the JSON records carried in them, using in-memory
 * streams. A frame is a four-byte length followed by a JSON body; ReadRaw returns the type as its
 * result and hands the body back through its argument. Frames at the edges are built by hand,
 * because the announced length must be able to differ from the bytes that follow. The record tests
 * then write through one connection, read back through another in the same order, and check that
 * members of the wrong type are refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

#include "internal/wire/conn.h"
#include "internal/wire/records.h"

namespace kivo::wire {
namespace {

// The length is a separate argument and is not checked against the body, which lets a test
// announce more than it sends.
std::string Frame(uint32_t len, std::string_view body) {
  std::string s(4, '\0');
  // Most significant byte first: 1048576 is 0x00100000 and becomes the bytes 00 10 00 00.
  s[0] = static_cast<char>(len >> 24);
  s[1] = static_cast<char>(len >> 16);
  s[2] = static_cast<char>(len >> 8);
  s[3] = static_cast<char>(len);
  return s + std::string(body);
}

// A JSON object of exactly n bytes: {"t":"x","p":"aaa..."}.
std::string ObjectOfSize(size_t n) {
  // The fixed parts take 14 and 2 characters, so n = 20 leaves 4 letters of filler. Below 16 the
  // unsigned subtraction would wrap, so n must be at least that.
  std::string head = R"({"t":"x","p":")", tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

// Counts what the connection pulled from the stream.
class CountingReader final : public Reader {
 public:
  explicit CountingReader(std::string_view s) : m_(s) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    auto n = m_.Read(p);
    // Only successful reads are counted; an error passes through unchanged.
    if (n) consumed += *n;
    return n;
  }
  MemoryReader m_;
  size_t consumed = 0;
};

TEST(Frames, FrameAtTheLimitIsRead) {
  // The limit is inclusive: a body of exactly kMaxControlFrame bytes has to come back whole.
  std::string body = ObjectOfSize(kMaxControlFrame);
  std::string wire = Frame(kMaxControlFrame, body);
  MemoryReader r(wire);
  StringWriter w;
  Conn c(r, w);
  std::string raw;
  auto t = c.ReadRaw(raw);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, "x");
  EXPECT_EQ(raw.size(), kMaxControlFrame);
}

TEST(Frames, OneByteOverTheLimitIsRefusedBeforeTheBody) {
  // Only 100 of the announced bytes exist, so a reader that tried to fetch the body first would
  // fail with an end of stream and not with the size error below.
  std::string wire = Frame(kMaxControlFrame + 1, std::string(100, 'x'));
  CountingReader r(wire);
  StringWriter w;
  Conn c(r, w);
  std::string raw;
  auto t = c.ReadRaw(raw);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "wire: control message of 1048577 bytes");
  // Only the length word and whatever one buffered read fetched; nothing
  // was allocated for the announced body.
  EXPECT_TRUE(raw.empty());
  // The stream holds 104 bytes; 4 were taken as the length and the other 100 must still be waiting
  // in the buffer.
  EXPECT_EQ(c.reader().Buffered(), wire.size() - 4);
}

TEST(Frames, DeclaredLengthDoesNotPreallocate) {
  // A peer announces 1 MiB and sends 10 bytes before the stream ends.
  std::string wire = Frame(kMaxControlFrame, "0123456789");
  MemoryReader r(wire);
  StringWriter w;
  Conn c(r, w);
  std::string raw;
  auto t = c.ReadRaw(raw);
  ASSERT_FALSE(t);
  // The stream ends inside a frame, so this is not the plain kEOF of a stream that ends between
  // frames.
  EXPECT_TRUE(t.error().Is(kUnexpectedEOF));
  // The buffer may grow with the bytes that arrive but not with the length announced. Sizing it up
  // front for 1 MiB would break this bound.
  EXPECT_LE(raw.capacity(), 2 * kConnBufferSize);
}

TEST(Frames, WriteRefusesOversizedRecord) {
  StringWriter w;
  MemoryReader r(std::string_view{});
  Conn c(r, w);
  // The write limit matches the read limit, so the largest record that can be sent can also be
  // read.
  EXPECT_TRUE(c.WriteFrame(ObjectOfSize(kMaxControlFrame)));
  auto st = c.WriteFrame(ObjectOfSize(kMaxControlFrame + 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "wire: control message too large");
  EXPECT_EQ(w.writes.size(), 1u);  // the refused frame wrote nothing
  EXPECT_EQ(w.writes[0], 4 + kMaxControlFrame);  // header and body in one write
}

// A missing or null type is not an error and gives an empty string, whereas a number is refused. A
// repeated key fails outright, so neither "a" nor "b" is chosen.
TEST(Frames, TypeAndRawBytes) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string type;
  } cases[] = {
      {"typed", R"({"t":"ping","id":"1"})", true, "ping"},
      {"no type", R"({"id":"1"})", true, ""},
      {"null type", R"({"t":null})", true, ""},
      {"invalid json", R"({"t":"ping",)", false, ""},
      {"not an object", R"(["t"])", false, ""},
      {"type not a string", R"({"t":5})", false, ""},
      {"duplicate key", R"({"t":"a","t":"b"})", false, ""},
      {"trailing data", R"({"t":"a"} {})", false, ""},
  };
  for (const auto& c : cases) {
    std::string wire = Frame(static_cast<uint32_t>(c.body.size()), c.body);
    MemoryReader r(wire);
    StringWriter w;
    Conn conn(r, w);
    std::string raw;
    auto t = conn.ReadRaw(raw);
    EXPECT_EQ(t.has_value(), c.ok) << c.name;
    EXPECT_EQ(raw, c.body) << c.name;  // raw bytes come back either way
    // A failed result holds no type, so it is compared only on success.
    if (t) {
      EXPECT_EQ(*t, c.type) << c.name;
    }
  }
}

TEST(Frames, StreamEnds) {
  std::string raw;
  {
    // No byte arrives at all, which counts as a normal end of the stream.
    MemoryReader r(std::string_view{});
    StringWriter w;
    Conn c(r, w);
    auto t = c.ReadRaw(raw);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Is(kEOF));
  }
  {
    // The explicit length is needed because the text consists of NUL bytes and would otherwise be
    // taken as empty. Two of the four length bytes make a broken frame, hence the other error.
    MemoryReader r(std::string_view("\0\0", 2));
    StringWriter w;
    Conn c(r, w);
    auto t = c.ReadRaw(raw);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Is(kUnexpectedEOF));
  }
}

// Every record survives a frame round trip with its keys in their order.
TEST(Records, RoundTripAndKeyOrder) {
  StringWriter w;
  MemoryReader none(std::string_view{});
  Conn out(none, w);

  // The empty addr must not appear in the text, nor must the empty reason further down.
  Hello hello{.v = 1, .h = {1, 2, 3}, .name = "laptop", .addr = "", .caps = {"framed", "hedge"}};
  Proof proof{.sig = {9, 9}, .pair = {}};
  Verdict verdict{.ok = false};
  ClipAck ack{.id = "abc", .status = "ok", .reason = ""};
  RelayHandoffOffer offer;
  offer.v = 1;
  offer.transfer_id = "t1";
  // "z" stands before "a" so that an object type which sorts its keys would be noticed, both in
  // the text and after reading back.
  offer.envelope = OJson::parse(R"({"z":1,"a":[true,null]})");
  // The epoch is the largest unsigned 64-bit value, which neither a signed integer nor a double
  // can hold exactly. max_bytes is 0 and leaves no key.
  RelayProfile profile{.v = 1, .relay_origin = "https://r", .mailbox_id = "m", .delivery_token = "d",
                       .max_bytes = 0, .epoch = 18446744073709551615ull, .signature = {}};
  // The byte 0xff encodes to "/w==", which shows that bitmaps use the standard base64 alphabet
  // with padding.
  RelayChunkAck cack{.v = 1, .transfer_id = "t", .index = 3, .status = "ok", .have_bitmap = {0xff},
                     .bytes_received = 7};
  RelayHandoffAck hack{.v = 1, .transfer_id = "t", .accept = false, .reason = "", .have_bitmap = {},
                       .want_p2p_bitmap = {1}};

  struct Expect {
    OJson json;
    const char* text;
  } expects[] = {
      {hello.ToJson(), R"({"t":"hello","v":1,"h":"AQID","name":"laptop","caps":["framed","hedge"]})"},
      {proof.ToJson(), R"({"t":"proof","sig":"CQk="})"},
      {verdict.ToJson(), R"({"t":"verdict","ok":false})"},
      {Ping{"p1"}.ToJson(), R"({"t":"ping","id":"p1"})"},
      {Pong{"p1"}.ToJson(), R"({"t":"pong","id":"p1"})"},
      {DeviceInfo{"laptop", "linux"}.ToJson(), R"({"t":"device_info","kind":"laptop","os":"linux"})"},
      {ack.ToJson(), R"({"t":"clip_ack","id":"abc","status":"ok"})"},
      {offer.ToJson(), R"({"t":"relay_handoff_offer","v":1,"transfer_id":"t1","envelope":{"z":1,"a":[true,null]},"relay_uploaded_bitmap":""})"},
      {profile.ToJson(), R"({"t":"relay_profile","v":1,"relay_origin":"https://r","mailbox_id":"m","delivery_token":"d","epoch":18446744073709551615})"},
      {cack.ToJson(), R"({"t":"relay_chunk_ack","v":1,"transfer_id":"t","index":3,"status":"ok","have_bitmap":"/w==","bytes_received":7})"},
      {hack.ToJson(), R"({"t":"relay_handoff_ack","v":1,"transfer_id":"t","accept":false,"want_p2p_bitmap":"AQ=="})"},
  };
  // Frames go out in table order, and the reads below rely on it: a record added in the middle
  // needs its read at the same place.
  for (const auto& e : expects) {
    EXPECT_EQ(*jsonfields::Dump(e.json), e.text);
    ASSERT_TRUE(out.WriteJSON(e.json));
  }

  MemoryReader in(w.data);
  StringWriter unused;
  Conn c(in, unused);
  std::string raw;
  // Comparing the type first shows that the stream is still in step before the body is parsed; raw
  // is reused for each frame.
  ASSERT_EQ(*c.ReadRaw(raw), "hello");
  auto h2 = Hello::Parse(raw);
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->h, hello.h);
  EXPECT_EQ(h2->caps, hello.caps);
  ASSERT_EQ(*c.ReadRaw(raw), "proof");
  EXPECT_EQ(Proof::Parse(raw)->sig, proof.sig);
  ASSERT_EQ(*c.ReadRaw(raw), "verdict");
  EXPECT_FALSE(Verdict::Parse(raw)->ok);
  ASSERT_EQ(*c.ReadRaw(raw), "ping");
  EXPECT_EQ(Ping::Parse(raw)->id, "p1");
  ASSERT_EQ(*c.ReadRaw(raw), "pong");
  ASSERT_EQ(*c.ReadRaw(raw), "device_info");
  EXPECT_EQ(DeviceInfo::Parse(raw)->os, "linux");
  ASSERT_EQ(*c.ReadRaw(raw), "clip_ack");
  EXPECT_EQ(ClipAck::Parse(raw)->status, "ok");
  ASSERT_EQ(*c.ReadRaw(raw), "relay_handoff_offer");
  auto o2 = RelayHandoffOffer::Parse(raw);
  ASSERT_TRUE(o2);
  EXPECT_EQ(o2->envelope.dump(), R"({"z":1,"a":[true,null]})");  // order kept
  ASSERT_EQ(*c.ReadRaw(raw), "relay_profile");
  EXPECT_EQ(RelayProfile::Parse(raw)->epoch, 18446744073709551615ull);
  ASSERT_EQ(*c.ReadRaw(raw), "relay_chunk_ack");
  EXPECT_EQ(RelayChunkAck::Parse(raw)->bytes_received, 7);
  ASSERT_EQ(*c.ReadRaw(raw), "relay_handoff_ack");
  EXPECT_EQ(RelayHandoffAck::Parse(raw)->want_p2p_bitmap, ByteString{1});
}

// In the proof rows three base64 characters carry 18 bits for 2 bytes, leaving 2 over. 'I' is
// 001000 and leaves zeros there, while 'J' is 001001 and leaves a one, so only the first is
// accepted.
TEST(Records, StrictMemberTypes) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"t":"ping","id":"x","unknown":[1,2]})", true},  // unknown keys are ignored
      {R"({"t":"ping","id":5})", false},
      {R"({"t":"pong","id":"x"})", false},  // wrong record type
      {R"({"t":"relay_chunk_data","v":1,"transfer_id":"t","index":1.5,"size":1})", false},
      {R"({"t":"relay_chunk_data","v":1,"transfer_id":"t","index":18446744073709551615,"size":1})", false},
      {R"({"t":"relay_profile","v":1,"epoch":-1})", false},
      {R"({"t":"proof","sig":"AQI"})", false},   // unpadded base64
      {R"({"t":"proof","sig":"AQJ="})", false},  // non-zero trailing bits
      {R"({"t":"proof","sig":"AQI="})", true},
  };
  for (const auto& c : cases) {
    std::string_view j = c.json;
    bool ok = false;
    // The pong record goes to Ping::Parse on purpose, so that its row tests the refusal of a wrong
    // type. The search looks at the whole text, so a new row must not contain another branch's
    // name.
    if (j.find("\"ping\"") != j.npos || j.find("\"pong\"") != j.npos) {
      ok = Ping::Parse(j).has_value();
    } else if (j.find("relay_chunk_data") != j.npos) {
      ok = RelayChunkData::Parse(j).has_value();
    } else if (j.find("relay_profile") != j.npos) {
      ok = RelayProfile::Parse(j).has_value();
    } else {
      ok = Proof::Parse(j).has_value();
    }
    EXPECT_EQ(ok, c.ok) << c.json;
  }
}

}  // namespace
}  // namespace kivo::wire
