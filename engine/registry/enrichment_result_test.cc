// Enrichment result checks: limits, declared types and link previews.
#include "engine/registry/enrichment_result.h"

#include <gtest/gtest.h>

namespace kivo::engine::registry {
namespace {

using R = plugin::EnrichmentResult;

// Flattens the validator's answer to one string: empty when the result is accepted, otherwise the
// error's code and message together, so a table row compares both at once. Both types the rows use
// are declared by default, which leaves a type refusal to the rows that repeat a type or name
// another one.
std::string Check(const R& r, std::vector<std::string> declared = {"link_preview.v1", "ocr.v1"}) {
  auto s = ValidateEnrichmentResult(declared, r);
  return s ? "" : s.error().Text();
}

// A result with nothing but an accepted status. It passes as it stands, as the first row checks,
// so a refusal in a later row comes from that row's own edit.
R Ok_() {
  R r;
  r.status = "ok";
  return r;
}

plugin::EnrichmentAnnotation Ann(std::string type, std::string payload, std::vector<plugin::EnrichmentAsset> assets = {}) {
  return plugin::EnrichmentAnnotation{std::move(type), std::move(payload), std::move(assets)};
}

// Builds an asset of `n` bytes that all hold 1. The content is no image; the rows vary the key,
// the byte count and the mime type.
plugin::EnrichmentAsset Asset(std::string key, size_t n, std::string mime = "image/png") {
  return plugin::EnrichmentAsset{std::move(key), std::move(mime), std::vector<uint8_t>(n, 1)};
}

TEST(EnrichmentResult, StatusDocsAndTags) {
  struct Case {
    const char* name;
    // Applied to a new Ok_() result, so it states just what differs from an accepted one.
    std::function<void(R&)> edit;
    std::string want;
  } cases[] = {
      {"empty ok", [](R&) {}, ""},
      {"skipped with a tag", [](R& r) { r.status = "skipped", r.add_tags = {"x"}; },
       "invalid_argument: skipped enrichment must carry no output"},
      {"capital OK", [](R& r) { r.status = "OK"; }, "invalid_argument: invalid enrichment status"},
      {"base doc", [](R& r) { r.search_docs = {{"base", "t"}}; }, "invalid_argument: invalid enrichment search doc"},
      {"capital kind", [](R& r) { r.search_docs = {{"Ocr", "t"}}; }, "invalid_argument: invalid enrichment search doc"},
      {"16 x 16 KiB", [](R& r) { r.search_docs.assign(16, {"ocr", std::string(16384, 'a')}); }, ""},
      {"one byte more",
       [](R& r) {
         // 16 * 16384 = 262144 bytes is the total the row above gets accepted. The extra byte
         // makes 262145, and the expected message is the one for the total, not for a single
         // document.
         r.search_docs.assign(16, {"ocr", std::string(16384, 'a')});
         r.search_docs[3].text += "a";
       },
       "limit_exceeded: enrichment search docs total too large"},
      {"64-byte tag", [](R& r) { r.add_tags = {std::string(64, 't')}; }, ""},
      {"65-byte tag", [](R& r) { r.add_tags = {std::string(65, 't')}; }, "invalid_argument: invalid enrichment tag"},
      {"repeated tag", [](R& r) { r.add_tags = {"a", "a"}; }, "invalid_argument: invalid enrichment tag"},
      {"undeclared type", [](R& r) { r.annotations = {Ann("other.v1", "{}")}; },
       "invalid_argument: undeclared or duplicate annotation type"},
      {"twice", [](R& r) { r.annotations = {Ann("ocr.v1", "{}"), Ann("ocr.v1", "{}")}; },
       "invalid_argument: undeclared or duplicate annotation type"},
      {"bad json", [](R& r) { r.annotations = {Ann("ocr.v1", "{")}; }, "invalid_argument: invalid annotation payload"},
      {"gif asset", [](R& r) { r.annotations = {Ann("ocr.v1", "{}", {Asset("a", 1, "image/gif")})}; },
       "invalid_argument: invalid annotation asset descriptor"},
      {"digit key", [](R& r) { r.annotations = {Ann("ocr.v1", "{}", {Asset("1a", 1)})}; },
       "invalid_argument: invalid annotation asset descriptor"},
      {"33-char key", [](R& r) { r.annotations = {Ann("ocr.v1", "{}", {Asset(std::string(33, 'a'), 1)})}; },
       "invalid_argument: invalid annotation asset descriptor"},
      {"good key", [](R& r) { r.annotations = {Ann("ocr.v1", "{}", {Asset("thumb-2", 1)})}; }, ""},
      {"duplicate key", [](R& r) { r.annotations = {Ann("ocr.v1", "{}", {Asset("a", 1), Asset("a", 1)})}; },
       "invalid_argument: duplicate annotation asset key"},
      {"aggregate at the limit",
       [](R& r) {
         // 262144 + 262144 = 524288 bytes, spread over two annotations. The link preview carries a
         // title because a preview with neither title nor description would be refused for that
         // instead.
         r.annotations = {Ann("ocr.v1", "{}", {Asset("a", 262144)}),
                          Ann("link_preview.v1", R"({"title":"t"})", {Asset("b", 262144)})};
       },
       ""},
      {"aggregate over",
       [](R& r) {
         // 262144 + 262143 + 2 = 524289 bytes, one past the sum accepted above. No asset is larger
         // than those in that row, so the sum across annotations is what gets refused.
         r.annotations = {Ann("ocr.v1", "{}", {Asset("a", 262144)}),
                          Ann("link_preview.v1", R"({"title":"t"})", {Asset("b", 262143), Asset("c", 2)})};
       },
       "limit_exceeded: aggregate annotation assets too large"},
  };
  for (const auto& c : cases) {
    R r = Ok_();
    c.edit(r);
    EXPECT_EQ(Check(r), c.want) << c.name;
  }
}

TEST(EnrichmentResult, LinkPreviews) {
  // Key to byte count, as the payload check needs sizes and no data. 70000 bytes is over the
  // favicon limit and 100 is within it; a key not listed here stands for a missing asset.
  std::map<std::string, int64_t> assets = {{"icon", 70000}, {"small", 100}};
  struct Case {
    const char* payload;
    std::string want;
  } cases[] = {
      {R"({"title":"T"})", ""},
      {R"({"canonical_url":"https://example.org/p"})",
       "invalid_argument: link_preview.v1 requires title or description"},
      {R"({"canonical_url":"https://example.org/p","title":"T"})", ""},
      {R"({"canonical_url":"FTP://example.org/p","title":"T"})",
       "invalid_argument: invalid link preview canonical_url scheme"},
      {R"({"canonical_url":"https:///p","title":"T"})", "invalid_argument: invalid link preview canonical_url scheme"},
      {R"({"title":"a\rb"})", "invalid_argument: invalid link preview text field"},
      {R"({"description":"a\tb\nc"})", ""},
      {R"({"title":"T","favicon_asset":"icon"})", "limit_exceeded: favicon asset exceeds limit"},
      {R"({"title":"T","favicon_asset":"small"})", ""},
      {R"({"title":"T","favicon_asset":"elsewhere"})", "invalid_argument: missing favicon asset"},
      {R"({"title":"T","image_asset":"elsewhere"})", "invalid_argument: missing image asset"},
      {R"({"title":"T"} {"title":"U"})", "invalid_argument: trailing link_preview.v1 payload"},
      {R"({"title":"T","extra":"x"})", "invalid_argument: invalid link_preview.v1 payload"},
      {R"({"title":5})", "invalid_argument: invalid link_preview.v1 payload"},
      {R"({"title":"T"}   )", ""},
      // Numbers past the range of a double are refused, not thrown.
      {R"({"title":"T","n":1e400})", "invalid_argument: invalid link_preview.v1 payload"},
      {R"({"title":"T"} -1e400)", "invalid_argument: invalid link_preview.v1 payload"},
  };
  for (const auto& c : cases) {
    // Called directly, without an enclosing result, so the payload rules are tested apart from the
    // type and asset checks.
    auto s = ValidateLinkPreviewV1(c.payload, assets);
    EXPECT_EQ(s ? "" : s.error().Text(), c.want) << c.payload;
  }
  EXPECT_TRUE(ValidPlainText("", 0));
  // One code point, well under the limit of 5, so the refusal is due to the control character and
  // not to the length.
  EXPECT_FALSE(ValidPlainText("\xc2\x85", 5));  // NEL, a C1 control
  // Two code points in four bytes: the limit counts characters, so 2 is enough here and 1 is too
  // few on the next line.
  EXPECT_TRUE(ValidPlainText("\xc3\xa9\xc3\xa9", 2));
  EXPECT_FALSE(ValidPlainText("\xc3\xa9\xc3\xa9", 1));
}

}  // namespace
}  // namespace kivo::engine::registry
