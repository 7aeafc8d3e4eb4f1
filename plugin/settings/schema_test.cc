/*
 * Tests schema parsing, document checks and language lookup through the public functions. Results
 * are reduced to strings of the form code@path, so a case pins down both the kind of error and the
 * place it is reported. An empty path after the @ means the whole document, or a step such as
 * decoding that does not track paths. The case tables print the name or document of a failing row.
 */
#include "plugin/settings/schema.h"

#include <gtest/gtest.h>

namespace kivo::settings {
namespace {

// props is spliced in between the braces of properties, while extra follows the closing brace of
// properties and so has to begin with a comma, as in ,"required":["x"].
std::string Root(const std::string& props, const std::string& extra = "") {
  return R"({"$schema":"https://json-schema.org/draft/2020-12/schema","x-kivo-settings-version":1,"type":"object","additionalProperties":false,"properties":{)" +
         props + "}" + extra + "}";
}

std::string Outcome(const Status& st) {
  if (st) return "ok";
  // Dereferences FindCoded without a test, so it expects failures to be coded errors; an uncoded
  // one would crash the test rather than fail it.
  return st.error().FindCoded()->code() + "@" + ErrorPath(st.error());
}
template <class T>
std::string Outcome(const Result<T>& r) {
  if (r) return "ok";
  return r.error().FindCoded()->code() + "@" + ErrorPath(r.error());
}

TEST(Schema, ParseRules) {
  struct Case {
    std::string name, schema, want;
  };
  std::vector<Case> cases = {
      {"minimal", Root(""), "ok"},
      {"no dialect",
       R"({"x-kivo-settings-version":1,"type":"object","additionalProperties":false})", "unsupported_schema@"},
      {"version 2",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","x-kivo-settings-version":2,"type":"object","additionalProperties":false})",
       "unsupported_schema@"},
      {"array root",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","x-kivo-settings-version":1,"type":"array","items":{"type":"string"}})",
       "unsupported_schema@"},
      {"$schema on property", Root(R"("a":{"type":"string","$schema":"x"})"), "invalid_schema@"},
      {"additional missing",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","x-kivo-settings-version":1,"type":"object"})",
       "invalid_schema@"},
      {"additional true",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","x-kivo-settings-version":1,"type":"object","additionalProperties":true})",
       "invalid_schema@"},
      {"minimum 1e400", Root(R"("n":{"type":"number","minimum":1e400})"), "invalid_schema@"},
      {"minimum 2^53", Root(R"("n":{"type":"number","minimum":9007199254740992})"), "invalid_schema@/n"},
      {"long name", Root("\"" + std::string(129, 'a') + R"(":{"type":"string"})"), "invalid_schema@"},
      {"slash path", Root(R"("a/b":{"type":"string","minLength":3,"maxLength":2})"), "invalid_schema@/a~1b"},
      {"array of objects",
       Root(R"("l":{"type":"array","items":{"type":"object","additionalProperties":false}})"),
       "unsupported_schema@/l"},
      {"item error at array path", Root(R"("l":{"type":"array","items":{"type":"string","minLength":-1}})"),
       "invalid_schema@/l"},
      {"secret default", Root(R"("p":{"type":"string","writeOnly":true,"default":"x"})"), "invalid_schema@/p"},
      {"object default sets secret",
       Root(R"("o":{"type":"object","additionalProperties":false,"properties":{"p":{"type":"string","writeOnly":true}},"default":{"p":"x"}})"),
       "invalid_schema@/o"},
      {"enum equal keys", Root(R"("i":{"type":"integer","enum":[1,1.0]})"), "invalid_schema@/i"},
      {"enum select", Root(R"("s":{"type":"string","enum":["a","b"],"x-kivo-ui":{"widget":"select"}})"), "ok"},
      {"enum input", Root(R"("s":{"type":"string","enum":["a"],"x-kivo-ui":{"widget":"input"}})"), "invalid_schema@/s"},
      {"switch with enum", Root(R"("b":{"type":"boolean","enum":[true],"x-kivo-ui":{"widget":"switch"}})"),
       "invalid_schema@/b"},
      {"translation line break",
       Root(R"("s":{"type":"string","x-kivo-ui":{"i18n":{"de":{"title":"a\nb"}}}})"), "invalid_schema@/s"},
      {"bad language tag", Root(R"("s":{"type":"string","x-kivo-ui":{"i18n":{"en_US":{"title":"a"}}}})"),
       "invalid_schema@/s"},
      {"fractional minLength", Root(R"("s":{"type":"string","minLength":1.5})"), "invalid_schema@"},
      {"unknown keyword", Root(R"("s":{"type":"string","pattern":"x"})"), "invalid_schema@"},
      {"required undeclared", Root("", R"(,"required":["x"])"), "invalid_schema@"},
      {"too deep", "", "limit_exceeded@"},
  };
  // 18 nested objects: the innermost sits 17 steps below the root.
  std::string deep = R"({"type":"string"})";
  // The string node is wrapped 17 times and then placed under a in the root, so the objects sit at
  // depths 1 to 17 and the string at 18. CheckNode stops at the first node past depth 16, the
  // object at depth 17, whose path is /a repeated 17 times.
  std::string path;
  for (int i = 0; i < 17; ++i)
    deep = R"({"type":"object","additionalProperties":false,"properties":{"a":)" + deep + "}}";
  // Fills in the "too deep" row through back(), so that row must stay last in the table and this
  // must run before another case is appended.
  cases.back().schema = Root(R"("a":)" + deep);
  for (int i = 0; i < 17; ++i) path += "/a";
  cases.back().want = "limit_exceeded@" + path;
  std::string enum129;
  // Gives 0 to 128, which is 129 distinct values: one over the limit of 128, with no duplicates
  // that could cause the same error.
  for (int i = 0; i < 129; ++i) {
    if (i) enum129 += ',';
    enum129 += std::to_string(i);
  }
  cases.push_back({"129 enum values", Root(R"("i":{"type":"integer","enum":[)" + enum129 + "]}"), "invalid_schema@/i"});
  for (const auto& c : cases) EXPECT_EQ(Outcome(Parse(c.schema)), c.want) << c.name;
}

TEST(Schema, ValidateAndNormalize) {
  // n has a default written as 5.0 to show the rewriting to 5, and req is both required and
  // defaulted, which separates Normalize from Validate.
  auto def = Parse(Root(R"("n":{"type":"integer","default":5.0},"name":{"type":"string","maxLength":3},"req":{"type":"string","default":"d"},"list":{"type":"array","items":{"type":"number","maximum":10},"maxItems":2},"tok":{"type":"string","writeOnly":true})",
                        R"(,"required":["req"])"));
  ASSERT_TRUE(def) << def.error().Text();
  auto n = def->Normalize("{}");
  ASSERT_TRUE(n) << n.error().Text();
  // name, list and tok have no defaults and stay absent.
  EXPECT_EQ(*n, R"({"n":5,"req":"d"})");
  // The document that Normalize just accepted fails here, because Validate does not fill in the
  // default of req.
  EXPECT_EQ(Outcome(def->Validate("{}")), "required@/req");
  struct Case {
    std::string doc, want;
  };
  std::vector<Case> cases = {
      {R"({"req":"x","name":"abcd"})", "length@/name"},
      {R"({"req":"x","name":"äöü"})", "ok"},
      {R"({"req":"x","n":1.5})", "type@/n"},
      {R"({"req":"x","n":1e3})", "ok"},
      {R"({"req":"x","list":[1,11]})", "range@/list/1"},
      {R"({"req":"x","list":[1,2,3]})", "items@/list"},
      {R"({"req":"x","zzz":1})", "unknown_property@"},
      {R"({"req":"x","req":"y"})", "invalid_json@"},
      {R"({"req":0.10000000000000001})", "invalid_json@"},
      {R"([])", "type@"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(def->Validate(c.doc)), c.want) << c.doc;
  // The document is 65540 bytes long. req has no maxLength, so the refusal comes from reading the
  // document and not from a length rule.
  EXPECT_EQ(Outcome(def->Validate("{\"req\":\"" + std::string(65530, 'x') + "\"}")), "invalid_json@");
  EXPECT_EQ(*def->Normalize(R"({"req":"x","n":1e3})"), R"({"n":1000,"req":"x"})");
  // tok is a valid string, so the error comes purely from setting a write-only property in a
  // defaults document.
  EXPECT_EQ(Outcome(def->NormalizeDefaults(R"({"tok":"secret"})")), "invalid_default@/tok");
  EXPECT_EQ(Outcome(def->NormalizeDefaults(R"({"name":"ab"})")), "ok");
  // The canonical text is stable and lists keys in keyword order.
  auto again = Parse(def->JSON());
  ASSERT_TRUE(again) << again.error().Text();
  // Parsing the canonical text must reproduce it exactly, including the maximum of 10, which is
  // written as a double, and the default that was given as 5.0.
  EXPECT_EQ(again->JSON(), def->JSON());
  EXPECT_LT(def->JSON().find("\"$schema\""), def->JSON().find("\"type\""));
}

TEST(Schema, NumbersAndFields) {
  // The trailing zero is dropped and the point moves into the exponent: 1.50 is 15 times 10^-1.
  EXPECT_EQ(DecimalKey("1.50"), "15e-1");
  EXPECT_EQ(DecimalKey("100"), DecimalKey("1e2"));
  EXPECT_EQ(DecimalKey("-0.0"), "0");
  for (auto ok : {"0.1", "1.0", "1E2", "-3", "9007199254740991"}) EXPECT_TRUE(Portable(ok)) << ok;
  // None of these survives as a double: 0.10000000000000001 reads as the same double as 0.1,
  // 9007199254740993 lies between two doubles, and 1e400 overflows.
  for (auto bad : {"0.10000000000000001", "9007199254740993", "1e400"}) EXPECT_FALSE(Portable(bad)) << bad;
  // A node built by hand without Parse is enough here, since ValidateField takes a bare Schema.
  Schema s;
  s.type = "string";
  s.enum_values = std::vector<Value>{Value{Value::kString, false, "a"}};
  EXPECT_EQ(Outcome(ValidateField(s, Value{Value::kString, false, "a"})), "ok");
  EXPECT_EQ(Outcome(ValidateField(s, Value{Value::kString, false, "b"})), "enum@");
}

TEST(Schema, LanguagesAndLocalizedTexts) {
  EXPECT_EQ(LanguageChain("zh-Hans-CN"), (std::vector<std::string>{"zh-Hans-CN", "zh"}));
  EXPECT_TRUE(LanguageChain("").empty());
  EXPECT_TRUE(ValidLanguage("en-US"));
  EXPECT_FALSE(ValidLanguage("english"));
  EXPECT_FALSE(ValidLanguage("en_US"));
  EXPECT_FALSE(ValidText("a\tb", 10));
  // The bytes C2 85 encode U+0085, a control character that a test for bytes below 0x20 alone
  // would miss.
  EXPECT_FALSE(ValidText("a\xC2\x85", 10));
  // Five code points but seven bytes, so limits of 5 and 4 show that code points are counted.
  EXPECT_TRUE(ValidText("Grüße", 5));
  EXPECT_FALSE(ValidText("Grüße", 4));
  auto def = Parse(Root(
      R"("s":{"type":"string","title":"Name","description":"D","x-kivo-ui":{"group":"G","i18n":{"pt":{"title":"Nome","group":"Grupo"},"PT-br":{"title":"Nome BR"}}}})"));
  ASSERT_TRUE(def) << def.error().Text();
  // The language matches the key "PT-br" without regard to case and takes its title; the group
  // comes from "pt" and the description from the node itself, as neither translation has one.
  Text t = Localized(def->root().properties.at("s"), "pt-BR");
  EXPECT_EQ(t.title, "Nome BR");
  EXPECT_EQ(t.group, "Grupo");
  EXPECT_EQ(t.description, "D");
  EXPECT_EQ(Localized(def->root().properties.at("s"), "fr").title, "Name");
}

}  // namespace
}  // namespace kivo::settings
