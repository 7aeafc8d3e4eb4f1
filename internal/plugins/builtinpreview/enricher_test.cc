/*
 * Drives the enricher through a fake context that records each result and counts requests for the
 * whole item. Short items are checked by status and exact payload text, and JSON texts on both
 * sides of the length bound show what a cut does to the decision. A resolver that notes the host
 * and then fails shows when the link preview reaches for the network, without any traffic. The
 * last test pins the declaration and the messages for refused settings and config.
 */
#include "internal/plugins/builtinpreview/enricher.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugin/item_prefix.h"

namespace kivo::builtinpreview {
namespace {

// The enrichment context: an item whose text it gives cut as well as
// whole, and its history tags; counts the whole items given.
class Results final : public plugin::EnrichContext, public plugin::ItemPrefixSource, public plugin::HistoryTagSource {
 public:
  Results(std::string type, std::string text, std::vector<std::string> tags = {}) : tags_(std::move(tags)) {
    item_.type = std::move(type);
    item_.text = std::move(text);
  }
  plugin::Item GetItem() const override {
    ++wholes;
    return item_;
  }
  plugin::Item GetItemPrefix(size_t max_text_bytes) const override {
    plugin::Item it = item_;
    it.text = std::string(plugin::TextPrefix(it.text, max_text_bytes));
    return it;
  }
  bool HasHistoryTag(const std::string& tag) const override {
    return std::find(tags_.begin(), tags_.end(), tag) != tags_.end();
  }
  // Image and files items have no parts here; a provider that passed this error on would make
  // Enrich fail instead of ending "skipped".
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const plugin::Context&, int64_t) override {
    return Fail(Error::New("no parts"));
  }
  std::vector<plugin::ActionPart> Parts() const override { return {}; }
  Status SetResult(const plugin::EnrichmentResult& r) override {
    results.push_back(r);
    return Ok();
  }
  std::string Trigger() const override { return "on_commit"; }
  std::vector<plugin::EnrichmentResult> results;
  // Mutable because GetItem is const; prefix requests are not counted, so 0 means the enricher
  // made do with the start of the text.
  mutable int wholes = 0;

 private:
  plugin::Item item_;
  std::vector<std::string> tags_;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; the empty result
// keeps the caller from indexing an empty vector.
plugin::EnrichmentResult One(Enricher& e, std::string type, std::string text) {
  Results r(std::move(type), std::move(text));
  EXPECT_TRUE(e.Enrich(runtime::Context::Background(), r));
  EXPECT_EQ(r.results.size(), 1u);
  return r.results.empty() ? plugin::EnrichmentResult{} : r.results[0];
}

TEST(Enricher, OneAnnotationPerRecognisedText) {
  auto e = Enricher::New({});
  ASSERT_TRUE(e);
  struct Case {
    std::string type, text, status, annotation, payload;
  };
  // Payloads are compared as text, so key order counts too. The image row carries a colour-like
  // text to show that the item type decides before the text does.
  const Case cases[] = {
      {"text", "123456", "ok", "otp_preview.v1", R"({"start":0,"end":6})"},
      {"text", "rgb(255, 0, 0)", "ok", "color_preview.v1", "[255,0,0]"},
      {"text", R"({"a":"<&>","b":[1]})", "ok", "json_preview.v1", R"({"kind":"object","count":2})"},
      {"text", "just some prose", "skipped", "", ""},
      {"image", "#fff", "skipped", "", ""},
      {"files", "", "skipped", "", ""},
  };
  for (const auto& c : cases) {
    auto r = One(**e, c.type, c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_TRUE(r.search_docs.empty());
    EXPECT_TRUE(r.add_tags.empty());
    if (c.annotation.empty()) {
      EXPECT_TRUE(r.annotations.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(r.annotations.size(), 1u) << c.text;
    EXPECT_EQ(r.annotations[0].type, c.annotation);
    EXPECT_EQ(r.annotations[0].payload_json, c.payload);
    EXPECT_TRUE(r.annotations[0].assets.empty());
  }
  // A switch turns its provider off.
  Settings off;
  // The same text gave an "otp_preview.v1" annotation in the table above, so "skipped" can only
  // come from the switch.
  off.otp_preview = false;
  auto quiet = Enricher::New(off);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(One(**quiet, "text", "123456").status, "skipped");
}

TEST(Enricher, PayloadsEscapeMarkup) {
  EXPECT_EQ(PreviewAnnotation("x.v1", nlohmann::ordered_json("<a&b>")).annotation.payload_json,
            R"("\u003ca\u0026b\u003e")");
  // Bytes that are not UTF-8 (a Latin-1 cell) become U+FFFD instead of throwing.
  EXPECT_EQ(PreviewAnnotation("x.v1", nlohmann::ordered_json("caf\xe9")).annotation.payload_json,
            "\"caf\xef\xbf\xbd\"");
}

// Given only the start of a long text, the text previews decide as they
// do on the whole one (a JSON text is previewed up to its size bound, not
// past it, whatever character the cut meets); the whole text is taken only
// for the link preview, which trims white space before its own bound.
TEST(Enricher, ALongTextIsReadWholeOnlyForTheLinkPreview) {
  // Builds a JSON object of exactly `size` bytes with `tail` right before the closing quote and
  // brace. For 32768 and a 4-byte tail the text is filled to 32762, then 4 and 2 bytes follow. The
  // size must be at least the tail plus 8, or the resize would cut into the opening.
  auto json = [](size_t size, std::string_view tail) {
    std::string t = "{\"a\":\"";
    t.resize(size - tail.size() - 2, 'x');
    return t + std::string(tail) + "\"}";
  };
  const std::string emoji = "\xf0\x9f\x98\x80";
  struct Case {
    std::string text;
    std::string status;
  };
  // The enricher asks for 32772 bytes. In the row of bound + 8 the emoji takes bytes 32770 to
  // 32773, so that limit falls inside it; dropping the split character leaves 32770 bytes, still
  // over 32768, and the text is refused. The rows of bound + 2 and + 4 fit the request in full and
  // are refused by length alone.
  const Case cases[] = {
      {json(kLongestProviderText, ""), "ok"},
      {json(kLongestProviderText, emoji), "ok"},
      {json(kLongestProviderText + 1, ""), "skipped"},
      {json(kLongestProviderText + 2, emoji), "skipped"},
      {json(kLongestProviderText + 4, emoji), "skipped"},
      {json(kLongestProviderText + 8, emoji), "skipped"},
      {json(1 << 20, ""), "skipped"},
  };
  // Declared before the enricher because the resolver holds a reference to it.
  std::vector<std::string> asked;
  EnricherOptions o;
  o.resolver = [&](const std::string& host) -> Result<std::vector<std::string>> {
    asked.push_back(host);
    return Fail(Error::New("no network here"));
  };
  auto e = Enricher::New({}, o);
  ASSERT_TRUE(e);
  for (const auto& c : cases) {
    // Without tags the link preview does not run, so even the 1 MiB text must never be asked for
    // whole.
    Results ec("text", c.text);
    ASSERT_TRUE((*e)->Enrich(runtime::Context::Background(), ec)) << c.text.size();
    ASSERT_EQ(ec.results.size(), 1u);
    EXPECT_EQ(ec.results[0].status, c.status) << c.text.size();
    EXPECT_EQ(ec.wholes, 0) << c.text.size();
  }
  // A link padded with white space past the bound: read whole for the
  // link preview alone, and only when the item carries the link tag.
  const std::string padded = std::string(kLongestProviderText, ' ') + "https://example.org/page" + std::string(8, '\n');
  // The text is 32768 spaces, a 24-byte address and 8 line breaks, 32800 bytes in all. Its first
  // 32772 bytes end after "http", so the link preview could not find the address in the cut text.
  Results untagged("text", padded);
  ASSERT_TRUE((*e)->Enrich(runtime::Context::Background(), untagged));
  EXPECT_EQ(untagged.wholes, 0);
  EXPECT_TRUE(asked.empty());
  Results tagged("text", padded, {"builtin:link"});
  // The failed lookup is the only outcome any provider has, so Enrich returns it as its own error.
  EXPECT_FALSE((*e)->Enrich(runtime::Context::Background(), tagged));
  EXPECT_EQ(tagged.wholes, 1);
  EXPECT_EQ(asked, std::vector<std::string>{"example.org"});
}

TEST(Enricher, DeclarationSettingsAndInit) {
  Settings bad;
  // One past the upper limit of 15.
  bad.request_timeout_sec = 16;
  auto b = Enricher::New(bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "request_timeout_sec must be between 2 and 15");
  auto e = Enricher::New({});
  ASSERT_TRUE(e);
  plugin::Spec s = (*e)->GetSpec();
  EXPECT_EQ(s.id, "builtin.preview");
  EXPECT_EQ(s.version, "1.5.0");
  EXPECT_EQ(s.capabilities, std::vector<std::string>{"enricher"});
  ASSERT_TRUE(s.enricher);
  // Compares order as well as content: eight types for nine providers.
  EXPECT_EQ(s.enricher->annotations,
            (std::vector<std::string>{"link_preview.v1", "otp_preview.v1", "color_preview.v1", "json_preview.v1",
                                      "qr_preview.v1", "video_preview.v1", "archive_preview.v1", "table_preview.v1"}));
  EXPECT_EQ(s.enricher->accepts, (std::vector<std::string>{"text", "image", "files"}));
  EXPECT_EQ(s.enricher->triggers, (std::vector<std::string>{"on_commit", "on_demand", "manual"}));
  EXPECT_EQ(s.enricher->timeout_ms, 15000);
  EXPECT_TRUE(plugin::ValidateSpec(s));
  // Init takes a host but does not use it, so an empty one will do.
  struct NoHost final : plugin::Host {
    void Notify(const plugin::Context&, const std::string&) override {}
  } host;
  EXPECT_TRUE((*e)->Init(runtime::Context::Background(), host, {}));
  EXPECT_EQ((*e)->Init(runtime::Context::Background(), host, plugin::Config{{"a", 1}}).error().Text(),
            "builtin.preview takes no raw config map");
}

}  // namespace
}  // namespace kivo::builtinpreview
