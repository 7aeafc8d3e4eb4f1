/*
 * Runs one item past a list of preview providers and folds what they return into a single result.
 * Enricher::New resolves the switches and builds the list; Enrich walks it, lending each provider
 * the context's parts through PartsOf and either the start of the text or the whole of it. The
 * three text providers here share a pattern: another item type or an unrecognised text gives an
 * empty optional, not an error, and a hit goes through PreviewAnnotation. Enrich keeps its working
 * state in locals and only reads what New filled in.
 */
#include "internal/plugins/builtinpreview/enricher.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/jsonutil/html_safe.h"
#include "internal/plugins/builtinpreview/archive_preview.h"
#include "internal/plugins/builtinpreview/link_preview.h"
#include "internal/plugins/builtinpreview/qr_preview.h"
#include "internal/plugins/builtinpreview/spreadsheet_preview.h"
#include "internal/plugins/builtinpreview/table_preview.h"
#include "internal/plugins/builtinpreview/text_previews.h"
#include "internal/plugins/builtinpreview/video_preview.h"
#include "plugin/item_prefix.h"

namespace kivo::builtinpreview {
namespace {

using Output = Result<std::optional<ProviderOutput>>;

// Publishes where the code lies, not its digits: offsets into the item's text with the end
// exclusive, so "123456" gives {"start":0,"end":6}.
class VerificationCodeProvider final : public Provider {
 public:
  std::string_view AnnotationType() const override { return "otp_preview.v1"; }
  bool Enabled(const Resolved& s) const override { return s.otp; }
  Output Enrich(const plugin::Context&, plugin::ActionSource*, const plugin::Item& item,
                const Resolved&) const override {
    VerificationCodeRange r;
    if (item.type != "text" || !FindVerificationCode(item.text, r)) return std::optional<ProviderOutput>();
    nlohmann::ordered_json v;
    v["start"] = r.start;
    v["end"] = r.end;
    return std::optional<ProviderOutput>(PreviewAnnotation(AnnotationType(), v));
  }
};

// The payload is a bare array in the order the parser filled it: "rgb(255, 0, 0)" gives [255,0,0].
class ColorProvider final : public Provider {
 public:
  std::string_view AnnotationType() const override { return "color_preview.v1"; }
  bool Enabled(const Resolved& s) const override { return s.color; }
  Output Enrich(const plugin::Context&, plugin::ActionSource*, const plugin::Item& item,
                const Resolved&) const override {
    RGBColor c;
    if (item.type != "text" || !ParseColor(item.text, c)) return std::optional<ProviderOutput>();
    return std::optional<ProviderOutput>(PreviewAnnotation(AnnotationType(), nlohmann::ordered_json::array({c[0], c[1], c[2]})));
  }
};

// Summarises only the outermost value: {"a":"<&>","b":[1]} gives kind "object" and count 2, the
// nested array adding nothing.
class JSONProvider final : public Provider {
 public:
  std::string_view AnnotationType() const override { return "json_preview.v1"; }
  bool Enabled(const Resolved& s) const override { return s.json; }
  Output Enrich(const plugin::Context&, plugin::ActionSource*, const plugin::Item& item,
                const Resolved&) const override {
    JSONSummary j;
    if (item.type != "text" || !ReadJSONPreview(item.text, j)) return std::optional<ProviderOutput>();
    nlohmann::ordered_json v;
    v["kind"] = j.kind;
    v["count"] = j.count;
    return std::optional<ProviderOutput>(PreviewAnnotation(AnnotationType(), v));
  }
};

// The enrichment context's parts as the providers read them.
class PartsOf final : public plugin::ActionSource {
 public:
  // Keeps a reference, so the context must outlive this adapter; Enrich makes one on its stack for
  // each call.
  explicit PartsOf(plugin::EnrichContext& ec) : ec_(ec) {}
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const plugin::Context& ctx, int64_t index) override {
    return ec_.OpenPart(ctx, index);
  }
  std::vector<plugin::ActionPart> Parts() const override { return ec_.Parts(); }

 private:
  plugin::EnrichContext& ec_;
};

// Every annotation type of the full provider list, in provider order with
// repeats removed; the declaration lists them whichever providers run.
constexpr std::string_view kAnnotationTypes[] = {"link_preview.v1",  "otp_preview.v1",     "color_preview.v1",
                                                 "json_preview.v1",  "qr_preview.v1",      "video_preview.v1",
                                                 "archive_preview.v1", "table_preview.v1"};

}  // namespace

ProviderOutput PreviewAnnotation(std::string_view type, const nlohmann::ordered_json& value) {
  ProviderOutput out;
  out.annotation.type = std::string(type);
  // Providers copy names and cells from outside files, which need not be
  // UTF-8 (a Latin-1 CSV); a strict dump would throw on them.
  out.annotation.payload_json =
      jsonutil::HtmlSafe(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return out;
}

// Settings are validated before anything is copied, and a switch left unset counts as on.
Result<std::shared_ptr<Enricher>> Enricher::New(const Settings& settings, EnricherOptions o) {
  if (auto s = settings.Validate(); !s) return Fail(s.error());
  // The constructor is private, which std::make_shared could not call.
  std::shared_ptr<Enricher> e(new Enricher);
  e->flagged_tag_ = o.flagged_tag;
  e->settings_.link = settings.link_preview.value_or(true);
  e->settings_.fetch_favicon = settings.fetch_favicon.value_or(true);
  e->settings_.fetch_thumbnail = settings.fetch_thumbnail.value_or(true);
  // 0 means not set and becomes 8 seconds.
  e->settings_.request_timeout_sec = settings.request_timeout_sec == 0 ? 8 : settings.request_timeout_sec;
  e->settings_.excluded_domains = settings.Normalized().excluded_domains.value_or(std::vector<std::string>{});
  e->settings_.otp = settings.otp_preview.value_or(true);
  e->settings_.color = settings.color_preview.value_or(true);
  e->settings_.json = settings.json_preview.value_or(true);
  e->settings_.qr = settings.qr_preview.value_or(true);
  e->settings_.video = settings.video_preview.value_or(true);
  e->settings_.archive = settings.archive_preview.value_or(true);
  e->settings_.csv = settings.csv_preview.value_or(true);
  e->settings_.spreadsheet = settings.spreadsheet_preview.value_or(true);
  // The order matters: on a repeated annotation type the earlier provider wins, and documents and
  // tags are gathered in this order. Keep kAnnotationTypes in step when adding a provider.
  e->providers_.push_back(NewLinkPreviewProvider({o.allow_loopback, std::move(o.resolver)}));
  e->providers_.push_back(std::make_unique<VerificationCodeProvider>());
  e->providers_.push_back(std::make_unique<ColorProvider>());
  e->providers_.push_back(std::make_unique<JSONProvider>());
  e->providers_.push_back(NewQRPreviewProvider());
  e->providers_.push_back(NewVideoPreviewProvider());
  e->providers_.push_back(NewArchivePreviewProvider());
  e->providers_.push_back(NewCsvPreviewProvider());
  e->providers_.push_back(NewSpreadsheetPreviewProvider());
  return e;
}

plugin::Spec Enricher::GetSpec() const {
  plugin::Spec s;
  s.id = std::string(kPluginID);
  s.version = std::string(kVersion);
  s.api_version = 1;
  s.capabilities = {"enricher"};
  plugin::EnricherSpec en;
  en.accepts = {"text", "image", "files"};
  en.triggers = {"on_commit", "on_demand", "manual"};
  for (auto t : kAnnotationTypes) en.annotations.emplace_back(t);
  // As long as the largest request_timeout_sec that validation accepts, 15 seconds.
  en.timeout_ms = 15000;
  s.enricher = en;
  return s;
}

// Settings come in through New, so only a null or empty config passes here; {"a":1} is refused.
Status Enricher::Init(const plugin::Context&, plugin::Host&, const plugin::Config& config) {
  if (!config.is_null() && !config.empty()) return Fail(Error::New("builtin.preview takes no raw config map"));
  return Ok();
}

int64_t Enricher::ContentLimit(const std::string& item_type) const {
  return item_type == "image" ? kImageContentLimit : 0;
}

Status Enricher::Start(const plugin::Context&) { return Ok(); }
Status Enricher::Close(const plugin::Context&) { return Ok(); }

// A provider's error does not stop the ones after it and is returned only when none produced; in
// that case SetResult is not called. Otherwise it is called exactly once.
Status Enricher::Enrich(const plugin::Context& ctx, plugin::EnrichContext& ec) {
  // A text is taken cut just past the longest any text provider reads (a
  // character is at most 4 bytes, so the cut text is longer than that
  // bound exactly when the whole one is), and whole only for a provider
  // that reads longer texts: a text of tens of MiB is then not loaded and
  // copied for previews that refuse it by its size.
  const auto* prefix = dynamic_cast<const plugin::ItemPrefixSource*>(&ec);
  // The bound is 32768, so 32772 bytes are asked for. Backing off up to 3 bytes to keep a
  // character whole still leaves 32769, over the bound; without the 4 extra bytes a long text
  // could pass for one that fits.
  const plugin::Item first = prefix ? prefix->GetItemPrefix(kLongestProviderText + 4) : ec.GetItem();
  // Says that the text is over the bound, not that bytes are missing: one of 32770 bytes arrives
  // complete and still sets it. Without a prefix source the first item is already whole.
  const bool cut = prefix != nullptr && first.text.size() > kLongestProviderText;
  std::optional<plugin::Item> whole;
  PartsOf source(ec);
  // Null when the context cannot report tags; both checks in the loop then refuse.
  const auto* tags = dynamic_cast<const plugin::HistoryTagSource*>(&ec);
  plugin::EnrichmentResult result;
  bool produced = false;
  std::optional<Error> last_err;
  for (const auto& p : providers_) {
    if (!p->Enabled(settings_)) continue;
    // A provider that needs history tags runs only when the context can
    // tell that the item carries every one of them.
    const auto required = p->RequiredTags();
    // The test for an empty list comes first so that providers without required tags still run
    // when the context reports none.
    if (!required.empty() && (tags == nullptr || !std::all_of(required.begin(), required.end(), [&](const auto& t) {
                                return tags->HasHistoryTag(t);
                              })))
      continue;
    // A context that cannot tell whether the clip is flagged counts as flagged here. This stays
    // ahead of the next step so that no whole text is loaded for a provider that will not run.
    if (p->ReachesNetwork() && (tags == nullptr || tags->HasHistoryTag(flagged_tag_))) continue;
    // Loaded at most once per call, by the first provider that gets this far and reads long texts,
    // then shared with later ones.
    if (cut && p->ReadsLongTexts() && !whole) whole = ec.GetItem();
    const plugin::Item& item = cut && p->ReadsLongTexts() ? *whole : first;
    auto out = p->Enrich(ctx, &source, item, settings_);
    if (!out) {
      last_err = out.error();
      continue;
    }
    if (!*out) continue;
    ProviderOutput& o = **out;
    for (auto& d : o.search_docs) result.search_docs.push_back(std::move(d));
    // Tags are merged without repeats, while search documents are all kept.
    for (auto& t : o.add_tags)
      if (std::find(result.add_tags.begin(), result.add_tags.end(), t) == result.add_tags.end())
        result.add_tags.push_back(std::move(t));
    // A provider may leave the type empty and give only documents or tags. One whose annotation
    // loses to an earlier one of the same type still adds those and still counts as having
    // produced.
    if (!o.annotation.type.empty() &&
        std::none_of(result.annotations.begin(), result.annotations.end(),
                     [&](const auto& a) { return a.type == o.annotation.type; }))
      result.annotations.push_back(std::move(o.annotation));
    produced = true;
  }
  if (produced) {
    result.status = "ok";
    return ec.SetResult(result);
  }
  if (last_err) return Fail(*last_err);
  plugin::EnrichmentResult skipped;
  skipped.status = "skipped";
  return ec.SetResult(skipped);
}

}  // namespace kivo::builtinpreview
