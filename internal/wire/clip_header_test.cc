/*
 * Pins the exact behaviour of clip headers: limits at their boundaries, error texts, JSON layout,
 * hedge views and the cleaning of names, trace contexts and ids. Most tests start from WithParts,
 * which builds a header that passes every check outside its parts, so a failure can be traced to
 * the part or field the test changed. Error texts and the serialised string are compared whole, so
 * rewording a message or reordering a member breaks a test here.
 */
#include "internal/wire/clip_header.h"

#include <gtest/gtest.h>

#include <set>

namespace kivo::wire {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

// Leaves the intent empty and the source application unset, both of which Validate accepts.
Clip WithParts(std::vector<PartMeta> parts) {
  Clip c;
  c.id = "0123456789abcdef0123456789abcdef";
  c.origin = "jn7ealu5g4lvsyhsdyyljhtbya";
  c.ts = 1700000000000;
  c.hash = "h";
  c.parts = std::move(parts);
  return c;
}

// Limits are tested in pairs, at the bound and one byte over. The packed TIFF case shows the
// overhead: 10 MiB unpacked allows up to 10 + 1 = 11 MiB packed. The two 2 GiB files reach the 4
// GiB total exactly, so the extra one-byte text part tips it over.
TEST(ClipValidate, Rules) {
  struct Case {
    const char* name;
    Clip clip;
    // Compared with the full text, so a case also proves which rule fired and not merely that one
    // did.
    const char* error;  // nullptr: valid
  } cases[] = {
      {"no parts", WithParts({}), nullptr},
      {"fmt png at 64 MiB", WithParts({{"fmt", "image/png", 64 * kMiB}}), nullptr},
      {"fmt png one over", WithParts({{"fmt", "image/png", 64 * kMiB + 1}}),
       "wire: image/png is 67108865 bytes, over the limit"},
      {"fmt named jpeg", WithParts({{"fmt", "image/jpeg", 10}}), "wire: original image requires the image part kind"},
      {"negative size", WithParts({{"file", "a", -1}}), "wire: negative part size"},
      {"file at 4 GiB", WithParts({{"file", "a", 4 * kGiB}}), nullptr},
      {"file over 4 GiB", WithParts({{"file", "big.iso", 4 * kGiB + 1}}),
       "wire: file big.iso is 4294967297 bytes, over the limit"},
      {"image of 0 bytes", WithParts({{"image", "image/tiff", 0}}), "wire: invalid original image"},
      {"image at 128 MiB", WithParts({{"image", "image/webp", 128 * kMiB}}), nullptr},
      {"image over 128 MiB", WithParts({{"image", "image/webp", 128 * kMiB + 1}}), "wire: invalid original image"},
      {"image png", WithParts({{"image", "image/png", 10}}), "wire: invalid original image"},
      {"packed tiff 11 MiB", WithParts({{"image", "image/tiff", 10 * kMiB, 11 * kMiB}}), nullptr},
      {"packed tiff one over", WithParts({{"image", "image/tiff", 10 * kMiB, 11 * kMiB + 1}}),
       "wire: invalid packed image size"},
      {"packed png image", WithParts({{"image", "image/png", 10, 5}}), "wire: invalid packed image size"},
      {"packed fmt", WithParts({{"fmt", "text/plain", 10, 5}}), "wire: invalid packed image size"},
      {"packed negative", WithParts({{"image", "image/tiff", 10, -1}}), "wire: invalid packed image size"},
      {"two files of 2 GiB", WithParts({{"file", "a", 2 * kGiB}, {"file", "b", 2 * kGiB}}), nullptr},
      {"and one byte more", WithParts({{"file", "a", 2 * kGiB}, {"file", "b", 2 * kGiB}, {"fmt", "text/plain", 1}}),
       "wire: clipboard message too large"},
      {"plural kind", WithParts({{"files", "a", 1}}), "wire: unknown part kind \"files\""},
      {"kind with quote", WithParts({{"a\"b\n", "a", 1}}), "wire: unknown part kind \"a\\\"b\\n\""},
  };
  for (const auto& c : cases) {
    auto st = c.clip.Validate();
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error() and needs a failed status.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }
}

// Once the clip has one part too many it stays that way, so each later step shows an earlier check
// hiding the count error until its own field is put right.
TEST(ClipValidate, PartCountBoundAndOrder) {
  Clip c = WithParts(std::vector<PartMeta>(kMaxParts, PartMeta{"fmt", "text/plain", 1}));
  EXPECT_TRUE(c.Validate());
  c.parts.push_back(PartMeta{"fmt", "text/plain", 1});
  ASSERT_FALSE(c.Validate());
  EXPECT_EQ(c.Validate().error().Text(), "wire: too many parts");

  // The intent is checked first, then the application, then the count.
  c.send_intent = "later";
  EXPECT_EQ(c.Validate().error().Text(), "wire: invalid send intent");
  c.send_intent = "explicit";
  // "beos" is not an accepted platform. Changing only that field to "linux" below makes the
  // metadata valid, and the count error shows again.
  c.source_application = sourceapp::Application{"beos", "x", "", "foreground", {}};
  EXPECT_EQ(c.Validate().error().Text(), "wire: invalid source application metadata");
  c.source_application->platform = "linux";
  EXPECT_EQ(c.Validate().error().Text(), "wire: too many parts");
}

// The sizes add up to 10 + 100 + 200 = 310, so a total of 310 passes and 309 fails.
TEST(ClipFits, ConfiguredLimits) {
  Clip c = WithParts({{"fmt", "text/plain", 10}, {"file", "a.bin", 100}, {"file", "b.bin", 200}});
  EXPECT_TRUE(c.Fits({.file = 200, .total = 310}));
  EXPECT_EQ(c.Fits({.file = 150, .total = 1000}).error().Text(), "file b.bin is 200 bytes, over the configured limit");
  // Both files exceed 99 bytes, and the first in part order is the one named.
  EXPECT_EQ(c.Fits({.file = 99, .total = 1000}).error().Text(), "file a.bin is 100 bytes, over the configured limit");
  EXPECT_EQ(c.Fits({.file = 1000, .total = 309}).error().Text(), "clipboard is over the configured size limit");
}

// "hedged", "traceparent" and the first part's "zstd_bytes" hold default values and must be
// missing from the text. "framed" is set so that an optional flag is seen in its place.
TEST(ClipJson, RoundTripKeepsFieldsAndOrder) {
  Clip c = WithParts({{"fmt", "text/plain", 3}, {"image", "image/tiff", 10, 8}});
  c.send_seq = 7;
  c.send_intent = "automatic";
  c.framed = true;
  auto text = jsonfields::Dump(c.ToJson());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"send_seq":7,"send_intent":"automatic","framed":true,"t":"clip","id":"0123456789abcdef0123456789abcdef",)"
            R"("origin":"jn7ealu5g4lvsyhsdyyljhtbya","ts":1700000000000,"hash":"h","parts":[)"
            R"({"kind":"fmt","name":"text/plain","size":3},{"kind":"image","name":"image/tiff","size":10,"zstd_bytes":8}]})");
  auto back = ParseClip(*text);
  ASSERT_TRUE(back) << back.error().Text();
  // Equality covers every field, so a member that is written but not read back fails here.
  EXPECT_EQ(*back, c);
}

// Each text breaks one rule, from a negative time to wrongly typed members. The header without "t"
// matters because Clip itself defaults to "clip": parsing must not let that default stand in for
// the missing member.
TEST(ClipJson, ParseRefusals) {
  for (const char* j : {
           R"({"t":"clip","ts":-1})",
           R"({"t":"clip","parts":{}})",
           R"({"t":"clip","parts":[1]})",
           R"({"t":"clip","parts":[{"kind":"fmt","size":"3"}]})",
           R"({"t":"clip","send_seq":-1})",
           R"({"t":"clip","source_application":{"platform":5}})",
           R"({"t":"ping"})",
           R"({"id":"x","parts":[]})",
           R"({"t":"clip","hedged":"yes"})",
       }) {
    EXPECT_FALSE(ParseClip(j)) << j;
  }
  // An unknown member is accepted, which lets a newer peer add fields without being refused.
  EXPECT_TRUE(ParseClip(R"({"t":"clip","future":{"x":1}})"));
}

// Covers both sides of each size bound, then an empty part, a second part, the wrong kind and an
// unlisted format.
TEST(ClipHedge, EligibilityBounds) {
  struct Case {
    std::vector<PartMeta> parts;
    bool eligible;
  } cases[] = {
      {{{"fmt", "text/plain", 4096}}, true},
      {{{"fmt", "text/plain", 4097}}, false},
      {{{"fmt", "image/png", 32768}}, true},
      {{{"fmt", "image/png", 32769}}, false},
      {{{"fmt", "text/plain", 0}}, false},
      {{{"fmt", "text/plain", 1}, {"fmt", "text/plain", 1}}, false},
      {{{"file", "text/plain", 1}}, false},
      {{{"fmt", "text/html", 1}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(WithParts(c.parts).HedgeEligible(), c.eligible);
}

// The session's copy of a hedged clip is framed, the relay's is not; both
// must name the same hedge.
TEST(ClipHedge, ViewIgnoresOnlyHedgedTraceAndBodyForm) {
  // The first clip has a trace and no hedged flag, the second the reverse; the views agree because
  // HedgeView overrides both fields on its copy.
  Clip a = WithParts({{"fmt", "text/plain", 5}});
  a.traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  Clip b = a;
  b.hedged = true;
  b.traceparent.clear();
  EXPECT_EQ(a.HedgeView(), b.HedgeView());
  // SHA-256 gives 32 bytes, hence 64 hex digits. This also rules out the comparison above passing
  // on two empty views.
  EXPECT_EQ(a.HedgeView().size(), 64u);
  Clip c = b;
  c.framed = true;
  EXPECT_EQ(c.HedgeView(), b.HedgeView());
  // A one-step change of time, and below of sequence number, must give another view; otherwise two
  // different clips would pass for the same hedge.
  Clip t = b;
  t.ts += 1;
  EXPECT_NE(t.HedgeView(), b.HedgeView());
  Clip d = b;
  d.send_seq = 1;
  EXPECT_NE(d.HedgeView(), b.HedgeView());
  Clip bad = b;
  bad.id = "\xff";  // not UTF-8: cannot be serialised
  EXPECT_EQ(bad.HedgeView(), "");
}

// Backslash cases must behave like slash cases whatever the host system. Inputs with NULs pass an
// explicit length, since building a string from a plain literal would stop at the first NUL.
TEST(SafeName, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"..\\..\\a\\b\\c.txt", "c.txt"},
      {"../../etc/passwd", "passwd"},
      {"dir/name/", "name"},
      {"dir/name///", "name"},
      {"", "file"},
      {"/", "file"},
      {"///", "file"},
      {".", "file"},
      {"..", "file"},
      {"a/..", "file"},
      {"a\\.", "file"},
      {std::string("ev\0il/..\0", 9), "file"},
      {std::string("a\0b", 3), "ab"},
      {"plain.txt", "plain.txt"},
      {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeName(c.in), c.out) << c.in;
}

// Each refused value differs from the good one in one respect: letter case, version, a zero id,
// length or a separator. Lengths of 56 and 54 bracket the required 55.
TEST(TraceParent, Sanitize) {
  const std::string good = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  EXPECT_EQ(SanitizeTraceParent(good), good);
  for (const std::string& bad : {
           std::string("00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01"),
           std::string("01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"),
           std::string("00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01"),
           std::string("00-00000000000000000000000000000000-b7ad6b7169203331-01"),
           good + "0",
           good.substr(0, 54),
           std::string("00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"),
           std::string(""),
       }) {
    EXPECT_EQ(SanitizeTraceParent(bad), "") << bad;
  }
}

// Checks the shape and that 100 draws are distinct; with 128 random bits a repeat by chance is
// negligible, so a collision points to a broken source.
TEST(NewID, ShapeAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace kivo::wire
