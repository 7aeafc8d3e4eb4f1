/*
 * Checks the functions that bound audit text and the strict JSON reading by passing literal input
 * and comparing exact results. Most tests run one-way: raw text goes in, and a cleaned value, an
 * empty string or an empty optional comes out. Step metadata is also encoded and read back, so
 * writer and reader must agree on keys. The tests share no state, but a few change one object
 * between assertions, so the order of statements inside them matters.
 */
#include "internal/audit/records.h"

#include <gtest/gtest.h>

namespace kivo::audit {
namespace {

// The limit counts UTF-8 bytes, not characters. With limit 3, "a" takes one byte and the 3-byte
// character would reach four, so scanning ends there and "b" is lost although it would fit.
TEST(SanitizeToken, Cases) {
  struct Case {
    std::string in;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"  ab\acd  ", 32, "abcd"},
      {"\xE2\x82\xAC", 2, ""},          // a 3-byte character never split
      {"a\xE2\x82\xAC" "b", 3, "a"},     // stop at the first character that does not fit
      {"anything", 0, ""},
      {"a b", 10, "a b"},               // inner space stays
      {"x\xFFy", 10, "xy"},             // invalid byte counts as U+FFFD and is dropped
      {"a\xC2\x85z", 10, "az"},         // C1 control dropped
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeToken(c.in, c.limit), c.want) << c.in;
}

// Fallbacks differ by field: an unlisted reason or content type becomes "unknown" while an empty
// one stays empty, origin turns both into "local_system", and an unlisted OS marker is emptied.
TEST(Normalizers, ClosedSets) {
  EXPECT_EQ(NormalizeReason("  ToKeN "), "api_token");
  EXPECT_EQ(NormalizeReason(""), "");
  EXPECT_EQ(NormalizeReason("Timeout"), "timeout");
  EXPECT_EQ(NormalizeReason("made_up"), "unknown");
  // Adding or removing a reason word means changing this count too.
  EXPECT_EQ(kReasonVocabulary.size(), 50u);
  EXPECT_EQ(NormalizeOrigin(""), "local_system");
  EXPECT_EQ(NormalizeOrigin("REMOTE"), "remote");
  EXPECT_EQ(NormalizeOrigin("other"), "local_system");
  EXPECT_EQ(NormalizeContentType(""), "");
  EXPECT_EQ(NormalizeContentType("Text"), "text");
  EXPECT_EQ(NormalizeContentType("video"), "unknown");
  EXPECT_EQ(NormalizeOSMarker("Concealed"), "concealed");
  EXPECT_EQ(NormalizeOSMarker("weird"), "");
}

TEST(SourceAppID, Rules) {
  EXPECT_EQ(NormalizeSourceAppID(" org.example.App "), "org.example.App");
  // One forbidden character empties the whole id; SanitizeToken would drop a control character and
  // keep the rest.
  for (std::string bad : std::vector<std::string>{"a:b", "a\\b", "a@b", "a/b", "a\tb", "a\nb"}) {
    EXPECT_EQ(NormalizeSourceAppID(bad), "") << bad;
  }
  // An id of 256 bytes is kept whole, and one byte more is refused rather than cut.
  EXPECT_EQ(NormalizeSourceAppID(std::string(257, 'a')), "");
  EXPECT_EQ(NormalizeSourceAppID(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(NormalizeSourceAppID("bad\xFF"), "");
}

TEST(SafeActionKey, Rules) {
  EXPECT_EQ(SafeActionKey("my.plugin/do-it_1"), "my.plugin/do-it_1");
  // A key needs exactly one slash between two non-empty parts, neither of them a dot name. The
  // last one is refused for its length, 64 + 1 + 64 = 129 bytes.
  for (std::string bad : std::vector<std::string>{"a/b/c", "/b", "a/", "./b", "a/..", "a b/c", "nokey",
                          std::string(64, 'a') + "/" + std::string(64, 'b')}) {
    EXPECT_EQ(SafeActionKey(bad), "") << bad;
  }
}

TEST(ReceiveTransfer, Sanitized) {
  ReceiveTransfer t;
  t.Route = " HYBRID ";
  t.DeliveryMode = "later";
  // Aggregate order is Chunks, Bytes, DurationMs, TransportPath, so reordering the struct's fields
  // would break these initialisers.
  t.P2P = ReceivePath{3, 100, 5, "DERP"};
  t.Relay = ReceivePath{std::nullopt, 200, std::nullopt, "direct"};
  auto s = t.Sanitized();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Route, "hybrid");
  EXPECT_EQ(s->DeliveryMode, "");
  EXPECT_EQ(s->P2P->TransportPath, "derp");
  EXPECT_EQ(s->Relay->Bytes, 200);
  // A refused transport path empties only that field; the byte count beside it survives.
  EXPECT_EQ(s->Relay->TransportPath, "");
  EXPECT_EQ(t.Route, " HYBRID ");  // input unchanged
  // The route decides whether there is a result at all, whereas the bad delivery mode above only
  // became empty.
  t.Route = "carrier-pigeon";
  EXPECT_FALSE(t.Sanitized());
}

TEST(StepMetaEncode, DropsWhatMustNotBeStored) {
  StepMeta m;
  m.SourceAppName = "Secret Editor";
  m.AddedTags = {"private"};
  auto [text, limited] = m.Encode(0);
  // "{}" with the flag unset means nothing was storable, so the text alone cannot tell a caller
  // that the limit was hit.
  EXPECT_EQ(text, "{}");
  EXPECT_FALSE(limited);

  m.TargetID = "dev1";
  m.Route = "RELAY";
  m.ProcessorStage = "unknown-stage";
  m.ActionKey = "bad key/x";
  m.SizeBytes = 12;
  std::tie(text, limited) = m.Encode(0);
  // Exact text pins the key order and shows that refused values leave no key behind. The name and
  // tag set earlier are still in the object here.
  EXPECT_EQ(text, R"({"target_id":"dev1","route":"relay","size_bytes":12})");
  EXPECT_FALSE(limited);
  auto back = StepMetaFromJson(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TargetID, "dev1");
  EXPECT_EQ(*back->SizeBytes, 12);
}

TEST(StepMetaEncode, Limit) {
  StepMeta m;
  m.TargetID = std::string(100, 'x');
  // Over the limit the whole document is replaced, never cut, so the stored text stays parseable.
  auto [text, limited] = m.Encode(50);
  EXPECT_EQ(text, "{}");
  EXPECT_TRUE(limited);
  std::tie(text, limited) = m.Encode(0);  // 0 means 2048
  EXPECT_FALSE(limited);
}

// What is read back from a file goes through the strict parser with
// bounds: a foreign or damaged file cannot hand the reader a deep or huge
// document, or one with duplicate keys.
TEST(StoredJson, ReadWithLimits) {
  // Brackets are balanced, so only depth can fail: nested(4) makes five levels with the outer
  // object, within the bound of 8.
  auto nested = [](int depth) {
    return "{\"target_id\":\"d\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } metas[] = {
      {"plain", R"({"target_id":"dev1","receive_transfer":{"route":"p2p","p2p":{"bytes":3}}})", true},
      {"nested within bound", nested(4), true},
      {"nested too deep", nested(200), false},
      {"too large", R"({"target_id":")" + std::string(70000, 'a') + R"("})", false},
      {"duplicate key", R"({"target_id":"a","target_id":"b"})", false},
      {"trailing data", R"({"target_id":"a"} x)", false},
  };
  // The oversized text is otherwise well formed; its 70000 letters exceed 65536 bytes.
  for (const auto& c : metas) EXPECT_EQ(StepMetaFromJson(c.text).has_value(), c.ok) << c.name;

  // The extra text lands inside the single entry, so it must begin with a comma.
  auto entries = [](const std::string& extra) {
    return R"([{"id":"core.main","runtime":"core","running":true)" + extra + "}]";
  };
  struct Case perfs[] = {
      {"plain", entries(""), true},
      {"nested too deep", entries(",\"x\":" + std::string(200, '[') + std::string(200, ']')), false},
      {"too large", entries(",\"x\":\"" + std::string(140000, 'a') + "\""), false},
      {"duplicate key", entries(R"(,"id":"core.other")"), false},
  };
  for (const auto& c : perfs) EXPECT_EQ(DecodePerfEntries(c.text).has_value(), c.ok) << c.name;
}

TEST(TraceRefs, BuildParseSanitize) {
  EXPECT_EQ(BuildTraceRef("@trace", 3, 3, "trc_1"), "@trace:3:trc_1");
  EXPECT_EQ(BuildTraceRef("@trace", 2, 3, "trc_1"), "");
  // Generation 0 yields no reference even when it equals the current one.
  EXPECT_EQ(BuildTraceRef("@history", 0, 0, "h"), "");
  EXPECT_EQ(BuildTraceRef("@history", 3, 3, " \a "), "");

  auto p = ParseTraceRef("@history:7:h:with:colons");
  EXPECT_EQ(p.generation, 7);
  EXPECT_EQ(p.id, "h:with:colons");
  EXPECT_EQ(p.prefix, "@history");
  // An unreadable number still reports the prefix, so callers must test the generation as well.
  p = ParseTraceRef("@trace:x:id");
  EXPECT_EQ(p.generation, 0);
  EXPECT_EQ(p.prefix, "@trace");
  p = ParseTraceRef("trc_plain");
  EXPECT_EQ(p.prefix, "");
  EXPECT_EQ(p.id, "");

  EXPECT_EQ(SanitizeTraceRef("@trace:abc:id"), "@trace:abc:id");  // kept whole as a token
  EXPECT_EQ(SanitizeTraceRef("@trace:4:id\x01x"), "@trace:4:idx");
  // The number is parsed and written again, which removes the leading zero.
  EXPECT_EQ(SanitizeTraceRef("@trace:04:id"), "@trace:4:id");
  EXPECT_EQ(SanitizeTraceRef("@trace:4: id"), "@trace:4:id");
  // The 128-byte cut applies to the id alone, not to the prefix and generation.
  EXPECT_EQ(SanitizeTraceRef("@trace:4:" + std::string(129, 'a')), "@trace:4:" + std::string(128, 'a'));
}

TEST(NewID, Form) {
  std::string id = NewID("trc_");
  // 4 prefix characters + 24 hex digits = 28.
  ASSERT_EQ(id.size(), 28u);
  EXPECT_EQ(id.substr(0, 4), "trc_");
  for (char c : id.substr(4)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_NE(NewID("trc_"), id);
}

}  // namespace
}  // namespace kivo::audit
