/*
 * Tests the frame format, the limits, payload decoding and encoding, the shared name patterns and
 * the comparison of Specs. Frames run through in-memory readers and writers, so no descriptors or
 * threads are involved. Raw builds the bytes of a frame, a test changes or cuts them, and
 * ReadFrame must then give the expected error. Most refusals are compared by their detail text,
 * which DetailOf extracts, so rewording a protocol error breaks these tests.
 */
#include "plugin/rpc/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "plugin/rpc/codec.h"
#include "plugin/rpc/declaration.h"

namespace kivo::rpc {
namespace {

// Serves a string as input and gives kEOF once it is used up. pos_ is public so that a test can
// see how far a read went.
class MemReader : public ByteReader {
 public:
  explicit MemReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (pos_ == s_.size()) return Fail(kEOF);
    size_t n = std::min(p.size(), s_.size() - pos_);
    std::memcpy(p.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t pos_ = 0;

 private:
  std::string s_;
};

// Collects the output and counts the calls, which shows whether a frame went out in one write.
class MemWriter : public ByteWriter {
 public:
  Status Write(std::span<const uint8_t> p) override {
    out.append(reinterpret_cast<const char*>(p.data()), p.size());
    ++writes;
    return Ok();
  }
  std::string out;
  int writes = 0;
};

// Works for invalid frames too, because WriteFrame checks neither ids nor sizes.
std::string Raw(uint8_t type, uint64_t req, uint64_t stream, std::string payload) {
  MemWriter w;
  Frame f{type, req, stream, std::move(payload)};
  EXPECT_TRUE(WriteFrame(w, f));
  return w.out;
}

// Text without the protocol prefix comes back whole, so a wrong kind of error shows in full when a
// comparison fails.
std::string DetailOf(const Error& e) {
  std::string t = e.Text();
  std::string pre = "rpc: protocol error: ";
  return t.rfind(pre, 0) == 0 ? t.substr(pre.size()) : t;
}

TEST(Frame, RoundTripIsOneWriteAndReadsNothingBeyond) {
  MemWriter w;
  ASSERT_TRUE(WriteFrame(w, Frame{kRequest, 7, 0, "{}"}));
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(w.out.size(), kHeaderSize + 2);
  // The extra bytes stand for a following frame: the read must stop at 32 + 2 = 34 and leave them.
  MemReader r(w.out + "tail");
  auto f = ReadFrame(r, kDefaultLimits);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->type, kRequest);
  EXPECT_EQ(f->request_id, 7u);
  EXPECT_EQ(f->payload, "{}");
  EXPECT_EQ(r.pos_, kHeaderSize + 2);
}

TEST(Frame, HeaderChecksInOrder) {
  Limits small = kDefaultLimits;
  // With 4096 here, a hello of 4097 bytes breaks the control cap although it is below 16384.
  small.control_bytes = 4096;
  struct Case {
    std::string name;
    std::string bytes;
    Limits limits;
    std::string want;
  };
  // Takes the string by value, so req stays intact and each row starts from a valid frame.
  auto patch = [](std::string s, size_t off, uint8_t v) {
    s[off] = static_cast<char>(v);
    return s;
  };
  std::string req = Raw(kRequest, 1, 0, "{}");
  // The row with both version and flags wrong pins the order of checks: the version is reported.
  // The cancel row with a payload expects "payload too large", as the cap of 0 is tested before
  // the id rules. The size rows lie one byte over their caps.
  std::vector<Case> cases = {
      {"magic", patch(req, 0, 'X'), kDefaultLimits, "bad magic"},
      {"version and flags", patch(patch(req, 5, 2), 7, 1), kDefaultLimits, "unsupported version"},
      {"flags", patch(req, 7, 1), kDefaultLimits, "nonzero flags"},
      {"reserved", patch(req, 31, 1), kDefaultLimits, "nonzero reserved bits"},
      {"type 0", patch(req, 6, 0), kDefaultLimits, "unknown frame type"},
      {"type 9", patch(req, 6, 9), kDefaultLimits, "unknown frame type"},
      {"data over cap", Raw(kData, 1, 1, std::string(65537, 'x')), kDefaultLimits, "payload too large"},
      {"empty data", Raw(kData, 1, 1, ""), kDefaultLimits, "empty data frame"},
      {"hello over 16384", Raw(kHello, 0, 0, std::string(16385, ' ')), kDefaultLimits, "payload too large"},
      {"hello over control", Raw(kHello, 0, 0, std::string(4097, ' ')), small, "payload too large"},
      {"cancel payload", Raw(kCancel, 1, 0, "x"), kDefaultLimits, "payload too large"},
      {"cancel stream", Raw(kCancel, 1, 1, ""), kDefaultLimits, "bad cancel frame"},
      {"request stream", Raw(kRequest, 1, 1, "{}"), kDefaultLimits, "bad request ids"},
      {"response no id", Raw(kResponse, 0, 0, "{}"), kDefaultLimits, "bad response ids"},
      {"window no stream", Raw(kWindow, 1, 0, "{}"), kDefaultLimits, "bad stream ids"},
      {"hello ids", Raw(kHelloAck, 1, 0, "{}"), kDefaultLimits, "bad handshake ids"},
  };
  for (const auto& c : cases) {
    MemReader r(c.bytes);
    auto f = ReadFrame(r, c.limits);
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(IsProtocol(f.error())) << c.name;
    EXPECT_EQ(DetailOf(f.error()), c.want) << c.name;
  }
  // Exactly 65536 bytes must pass, which shows that the cap is inclusive.
  MemReader full(Raw(kData, 1, 1, std::string(65536, 'x')));
  EXPECT_TRUE(ReadFrame(full, kDefaultLimits));
}

TEST(Frame, EndOfInput) {
  MemReader empty("");
  auto f = ReadFrame(empty, kDefaultLimits);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(kEOF));
  std::string req = Raw(kRequest, 1, 0, "{\"a\":1}");
  // The frame has 32 + 7 = 39 bytes. The cuts fall inside the header, right after it, and one byte
  // before the end at 38; the middle one needs ReadFrame to turn kEOF into kUnexpectedEOF.
  for (size_t cut : {size_t{5}, kHeaderSize, req.size() - 1}) {
    MemReader r(req.substr(0, cut));
    auto g = ReadFrame(r, kDefaultLimits);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(kUnexpectedEOF)) << cut;
  }
}

TEST(Limits, Bounds) {
  EXPECT_TRUE(kMinLimits.Validate());
  EXPECT_TRUE(kDefaultLimits.Validate());
  // Starting from the minimum, each case moves one field one step below its bound: 4095 under
  // 4096, then 3 under 4.
  Limits l = kMinLimits;
  l.control_bytes = 4095;
  EXPECT_FALSE(l.Validate());
  l = kMinLimits;
  l.max_requests = 3;
  EXPECT_FALSE(l.Validate());
}

TEST(Decode, TokenRules) {
  struct Case {
    std::string payload;
    std::string want;  // "" = passes
  };
  std::string deep32, deep33;
  // The object and 31 arrays make 32 levels, the deepest nesting accepted.
  for (int i = 0; i < 31; ++i) deep32 += "[";
  deep32 = "{\"a\":" + deep32 + std::string(31, ']') + "}";
  // Skips the 5 characters before the first bracket and the closing brace, leaving 62 brackets;
  // one more array around them makes 33 levels.
  deep33 = "{\"a\":[" + deep32.substr(5, deep32.size() - 6) + "]}";
  std::vector<Case> cases = {
      {" \n{}", ""},
      {"[]", "payload must be a JSON object"},
      {"", "payload must be a JSON object"},
      {"\xEF\xBB\xBF{}", "payload must be a JSON object"},
      {"{\"a\":\"\xff\"}", "payload is not valid UTF-8"},
      {"{}{}", "trailing content"},
      {"{}}", "trailing content"},
      {"{\"a\":1,\"a\":2}", "duplicate key"},
      {"{\"a\":{\"x\":1},\"b\":{\"x\":1}}", ""},
      {"{\"a\\u0062\":1,\"ab\":2}", "duplicate key"},
      {"{\"a\":}", "invalid JSON"},
      {"{\"a\":1", "invalid JSON"},
      {deep32, ""},
      {deep33, "JSON nested too deeply"},
      {"{\"a\":[1,[2,{\"b\":[]}],-3,4.5,\"x\",true,null],\"c\":{\"d\":{}},\"e\":18446744073709551615}", ""},
      {"{\"a\":[{\"k\":1},{\"k\":2}]}", ""},
      {"{\"a\":[{\"k\":1,\"k\":2}]}", "duplicate key"},
  };
  for (const auto& c : cases) {
    auto j = ScanPayload(c.payload);
    if (c.want.empty()) {
      ASSERT_TRUE(j) << c.payload << ": " << j.error().Text();
      // The value read is the payload's whole value.
      EXPECT_EQ(*j, Json::parse(c.payload)) << c.payload;
    } else {
      ASSERT_FALSE(j) << c.payload;
      EXPECT_EQ(DetailOf(j.error()), c.want) << c.payload;
    }
  }
}

TEST(Decode, U64AndUnknownMembers) {
  struct Rec {
    U64 n;
    bool FromJson(const Json& j) {
      Members m(j);
      return m.Only({"n"}) && m.Uint("n", n);
    }
  };
  for (std::string ok : {"0", "42", "18446744073709551615"}) {
    Rec r;
    ASSERT_TRUE(Decode("{\"n\":\"" + ok + "\"}", r)) << ok;
    EXPECT_EQ(std::to_string(r.n.v), ok);
  }
  // These rows bring their own quotes, since a bare 1 and null must be refused as well.
  // 18446744073709551616 is one above the largest uint64.
  for (std::string bad : {"\"00\"", "\"01\"", "\"+1\"", "\"1.0\"", "\"\"", "1", "null",
                          "\"18446744073709551616\"", "\"123456789012345678901\""}) {
    Rec r;
    auto st = Decode("{\"n\":" + bad + "}", r);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(DetailOf(st.error()), "invalid payload") << bad;
  }
  // Called directly, ParseU64 shows its own detail; through Decode the same value reports only
  // "invalid payload".
  EXPECT_EQ(DetailOf(ParseU64(Json("18446744073709551616")).error()), "uint64 out of range");
  Rec r;
  // n is valid here, so only the unknown x can cause the refusal.
  EXPECT_EQ(DetailOf(Decode("{\"n\":\"1\",\"x\":1}", r).error()), "invalid payload");
  Empty e;
  EXPECT_FALSE(Decode("{\"x\":1}", e));
}

TEST(Encode, EscapesAndOrder) {
  OJson j = OJson::object();
  // The two byte sequences are U+2028 and U+2029. The key z is set before a to show that output
  // keeps insertion order and does not sort.
  j["z"] = "<a>&\xE2\x80\xA8\xE2\x80\xA9";
  // A lone 0xff is not valid UTF-8 and must come out as U+FFFD, the bytes EF BF BD.
  j["a"] = "bad\xff";
  j["n"] = ToJson(U64{18446744073709551615u});
  EXPECT_EQ(EncodeJson(j),
            "{\"z\":\"\\u003ca\\u003e\\u0026\\u2028\\u2029\",\"a\":\"bad\xEF\xBF\xBD\",\"n\":"
            "\"18446744073709551615\"}");
  // Each escaped byte sequence on its own, and text that needs none.
  struct Case {
    std::string in, want;
  };
  // The euro sign begins with the same byte E2 as the two separators, so it proves that the whole
  // sequence is matched, not just its first byte.
  for (const Case& c : std::vector<Case>{{"&", "\\u0026"},
                                         {"<", "\\u003c"},
                                         {">", "\\u003e"},
                                         {"\xE2\x80\xA8", "\\u2028"},
                                         {"\xE2\x80\xA9", "\\u2029"},
                                         {"\xE2\x82\xAC \xC3\xA9", "\xE2\x82\xAC \xC3\xA9"},
                                         {"plain", "plain"}}) {
    OJson one = OJson::object();
    one["t"] = c.in;
    EXPECT_EQ(EncodeJson(one), "{\"t\":\"" + c.want + "\"}") << c.want;
  }
}

TEST(Patterns, SharedValidators) {
  EXPECT_TRUE(MatchAnnotationType("link_preview.v1"));
  EXPECT_TRUE(MatchAnnotationType("a.v10"));
  for (auto bad : {"link_preview.v0", "Link.v1", "a.v01", "a.v", "a.b.v1", "a-b.v1"})
    EXPECT_FALSE(MatchAnnotationType(bad)) << bad;
  // 62 + 3 = 65 characters in all, which is too long.
  EXPECT_FALSE(MatchAnnotationType(std::string(62, 'a') + ".v1"));
  // 1 + 31 = 32 characters pass and 33 fail. The hyphen refused for a kind below is accepted in a
  // name.
  EXPECT_TRUE(MatchEnrichDocKind(std::string("a") + std::string(31, 'b')));
  EXPECT_FALSE(MatchEnrichDocKind(std::string("a") + std::string(32, 'b')));
  EXPECT_FALSE(MatchEnrichDocKind("a-b"));
  EXPECT_TRUE(MatchEnrichName("a-b"));
  EXPECT_TRUE(MatchHex64(std::string(64, 'f')));
  // Only lower-case hex digits match.
  EXPECT_FALSE(MatchHex64(std::string(64, 'F')));
  EXPECT_TRUE(MatchConnID("Tcp:10.0.0.1_x-y"));
  EXPECT_FALSE(MatchConnID("a b"));
  EXPECT_TRUE(MatchActionID("copy-as_md"));
  EXPECT_FALSE(MatchActionID("1copy"));
}

TEST(Spec, EqualRules) {
  Spec a;
  a.id = "p";
  a.version = "1";
  a.api_version = 1;
  a.capabilities = {"processor", "actions"};
  ActionSpec act;
  act.id = "x";
  act.accepts = {"text", "image"};
  a.actions = {act};
  // b differs from a only in ways that must not matter: capabilities in another order, and the
  // default stage and effect written out.
  Spec b = a;
  b.capabilities = {"actions", "processor"};
  b.processor_stage = "annotate";
  b.actions[0].effect = "commit_text";
  EXPECT_TRUE(Equal(a, b));
  // Unlike capabilities, accepts compares in order, so swapping its two entries makes the Specs
  // differ.
  b.actions[0].accepts = {"image", "text"};
  EXPECT_FALSE(Equal(a, b));
  // Reset first, so that the version is the only difference left.
  b = a;
  b.version = "2";
  EXPECT_FALSE(Equal(a, b));
  // Through the wire and back.
  Spec c;
  // Covers ToJson and FromJson of Spec and ActionSpec together, with cue and enricher absent.
  ASSERT_TRUE(Decode(Encode(a), c));
  EXPECT_TRUE(Equal(a, c));
}

}  // namespace
}  // namespace kivo::rpc
