#include "internal/jsonutil/strict_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kivo::jsonutil {
namespace {

// Writes each value as a short token, and fails at the key `stop_at`.
class Recorder final : public StrictReader {
 public:
  std::string seen;
  std::string stop_at;
  int max_open = 0;

  Status Null() override { return Add("n"); }
  Status Bool(bool v) override { return Add(v ? "t" : "f"); }
  Status Int(int64_t v) override { return Add("i" + std::to_string(v)); }
  Status Uint(uint64_t v) override { return Add("u" + std::to_string(v)); }
  Status Float(double v) override { return Add("d" + std::to_string(static_cast<int>(v * 10))); }
  Status String(std::string& v) override { return Add("s:" + v); }
  Status Key(std::string& k) override {
    if (k == stop_at) return Fail(Error::New("reader: stop"));
    return Add("k:" + k);
  }
  Status StartObject() override { return Enter("{"); }
  Status EndObject() override { return Leave("}"); }
  Status StartArray() override { return Enter("["); }
  Status EndArray() override { return Leave("]"); }

 private:
  Status Add(const std::string& t) {
    seen += seen.empty() ? t : " " + t;
    return Ok();
  }
  Status Enter(const char* t) {
    max_open = std::max(max_open, ++open_);
    return Add(t);
  }
  Status Leave(const char* t) {
    --open_;
    return Add(t);
  }
  int open_ = 0;
};

TEST(ReadStrictTest, HandsEveryValueOverInOrderAndLeavesRepeatedKeysToTheReader) {
  // Integers without a sign come as unsigned, as the parser reads them.
  Recorder r;
  ASSERT_TRUE(ReadStrict(R"({"a":[1,-2,3.5,"x\u00e9",true,null,18446744073709551615],"a":{}})", {}, r));
  EXPECT_EQ(r.seen, "{ k:a [ u1 i-2 d35 s:x\xC3\xA9 t n u18446744073709551615 ] k:a { } }");

  // A reader's failure ends the read with its error: nothing after it.
  Recorder stop;
  stop.stop_at = "b";
  Status st = ReadStrict(R"({"a":1,"b":2,"c":3})", {}, stop);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "reader: stop");
  EXPECT_EQ(stop.seen, "{ k:a u1");
}

// The parser's own checks come first: a reader never sees a container
// past the depth limit, nor a value of a document the checks refuse.
TEST(ReadStrictTest, RefusesAsParseStrictDoesBeforeTheReaderSeesTooMuch) {
  struct Case {
    const char* name;
    std::string text;
    ParseLimits limits;
    const char* error;  // nullptr: read whole
    int max_open;
  };
  const Case cases[] = {
      {"at the depth limit", "[[[1]]]", {.max_depth = 3}, nullptr, 3},
      {"past the depth limit", "[[[[1]]]]", {.max_depth = 3}, "json: nesting too deep", 3},
      {"a byte-order mark", "\xEF\xBB\xBF[]", {}, "json: byte-order mark before value", 0},
      {"a NUL", std::string("[1]\0[", 5), {}, "json: syntax error at offset 3", 0},
      {"too large", "[1, 2]", {.max_bytes = 5}, "json: document too large", 0},
      {"exactly as large as allowed", "[1,2]", {.max_bytes = 5}, nullptr, 1},
      {"invalid UTF-8", "[\"\xC0\xAF\"]", {}, "json: invalid UTF-8", 0},
      {"trailing data", "[1] [", {}, "json: trailing data after value", 1},
      {"a number too large", "[1e400]", {}, "json: number out of range at offset 5", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    Status st = ReadStrict(c.text, c.limits, r);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
    EXPECT_EQ(r.max_open, c.max_open);
  }
}

}  // namespace
}  // namespace kivo::jsonutil
