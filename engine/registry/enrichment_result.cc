/*
 * Checks an enricher's result against fixed rules and limits and reports the first breach,
 * changing nothing. ValidateEnrichmentResult goes through status, search docs, tags and
 * annotations in that order. For a link_preview.v1 annotation it hands the payload and the sizes
 * of that annotation's assets to ValidateLinkPreviewV1, which checks its text with ValidPlainText.
 * Malformed content gives kInvalidArgument and most exceeded sizes or counts give kLimitExceeded,
 * though overlong tags and preview fields count as invalid.
 */
#include "engine/registry/enrichment_result.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/jsonutil/first_value.h"
#include "internal/textutil/utf8.h"
#include "internal/urlparse/urlparse.h"
#include "plugin/rpc/records.h"

namespace kivo::engine::registry {
namespace {

// The totals bind before the counts do: four docs of 65536 bytes reach 262144 exactly and pass,
// and one more byte in a fifth fails.
constexpr size_t kMaxDocs = 16, kMaxDocBytes = 65536, kMaxDocsTotal = 262144;
constexpr size_t kMaxTags = 32, kMaxAnnotations = 8, kMaxPayload = 262144, kMaxAssets = 8;
constexpr int64_t kMaxAssetBytes = 262144, kMaxAssetsTotal = 524288, kMaxFavicon = 65536;

Error Invalid(std::string m) { return NewErr(kInvalidArgument, std::move(m)); }
Error Limit(std::string m) { return NewErr(kLimitExceeded, std::move(m)); }

bool ValidAssetKey(std::string_view k) {
  // Keys are 1 to 32 ASCII characters starting with a lowercase letter: "img_1" passes, "1img" and
  // "Img" do not.
  if (k.empty() || k.size() > 32 || !(k[0] >= 'a' && k[0] <= 'z')) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

bool ValidPlainText(std::string_view text, size_t max_chars) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = textutil::DecodeCodePoint(text, i, cp);
    if (n == 0) return false;
    // The limit counts code points, not bytes, so a two-byte letter counts once.
    if (++count > max_chars) return false;
    // Tab and newline are the only control characters let through; carriage return, DEL and the
    // range up to 0x9F are refused. Empty text is valid.
    if ((cp <= 0x1F && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += n;
  }
  return true;
}

Status ValidateLinkPreviewV1(std::string_view payload, const std::map<std::string, int64_t>& asset_sizes) {
  auto first = jsonutil::ParseFirstValue(payload);
  if (!first) return Fail(Invalid("invalid link_preview.v1 payload"));
  const nlohmann::json& j = first->value;
  if (!j.is_object()) return Fail(Invalid("invalid link_preview.v1 payload"));
  static const std::set<std::string> keys = {"canonical_url", "site_name",     "title",
                                             "description",   "favicon_asset", "image_asset"};
  std::map<std::string, std::string> f;
  for (auto& [k, v] : j.items()) {
    // One unknown key or non-string value, null included, refuses the whole payload.
    if (!keys.contains(k) || !v.is_string()) return Fail(Invalid("invalid link_preview.v1 payload"));
    f[k] = v.get<std::string>();
  }
  if (std::string_view rest = payload.substr(first->consumed); !textutil::TrimSpace(rest).empty()) {
    // A second value after the object is trailing; bytes that do not read
    // as JSON at all leave the payload invalid.
    return Fail(Invalid(jsonutil::ParseFirstValue(rest) ? "trailing link_preview.v1 payload"
                                                        : "invalid link_preview.v1 payload"));
  }
  // Indexing adds an empty string for a missing key, so absent and empty fields are treated alike.
  // The reference survives the later lookups because std::map does not move its elements.
  const std::string& url = f["canonical_url"];
  if (!url.empty()) {
    // The first test limits bytes. ValidPlainText then cannot reach its own count and serves to
    // refuse bad UTF-8 and control characters.
    if (url.size() > 2048 || !ValidPlainText(url, 2048)) return Fail(Invalid("invalid link preview canonical_url"));
    auto u = urlparse::Parse(url);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty())
      return Fail(Invalid("invalid link preview canonical_url scheme"));
  }
  if (!ValidPlainText(f["site_name"], 128) || !ValidPlainText(f["title"], 256) ||
      !ValidPlainText(f["description"], 512))
    return Fail(Invalid("invalid link preview text field"));
  // A title or description of spaces alone does not count, and a site name cannot stand in for
  // them.
  if (textutil::TrimSpace(f["title"]).empty() && textutil::TrimSpace(f["description"]).empty())
    return Fail(Invalid("link_preview.v1 requires title or description"));
  if (const auto& fav = f["favicon_asset"]; !fav.empty()) {
    // The name must be the key of an asset in the same annotation. An asset of 100000 bytes passes
    // the general asset limit but is too large as a favicon.
    auto it = asset_sizes.find(fav);
    if (it == asset_sizes.end()) return Fail(Invalid("missing favicon asset"));
    if (it->second > kMaxFavicon) return Fail(Limit("favicon asset exceeds limit"));
  }
  if (const auto& img = f["image_asset"]; !img.empty() && !asset_sizes.contains(img))
    return Fail(Invalid("missing image asset"));
  return Ok();
}

Status ValidateEnrichmentResult(const std::vector<std::string>& declared, const plugin::EnrichmentResult& r) {
  if (r.status == "skipped") {
    // Annotation assets need no test of their own, since they exist only inside annotations.
    if (!r.search_docs.empty() || !r.add_tags.empty() || !r.annotations.empty())
      return Fail(Invalid("skipped enrichment must carry no output"));
    return Ok();
  }
  if (r.status != "ok") return Fail(Invalid("invalid enrichment status"));
  if (r.search_docs.size() > kMaxDocs) return Fail(Limit("too many enrichment search docs"));
  size_t total = 0;
  for (const auto& d : r.search_docs) {
    if (!rpc::ValidEnrichDocKind(d.kind) || d.text.empty() || !textutil::ValidUtf8(d.text))
      return Fail(Invalid("invalid enrichment search doc"));
    if (d.text.size() > kMaxDocBytes) return Fail(Limit("enrichment search doc too large"));
    total += d.text.size();
    if (total > kMaxDocsTotal) return Fail(Limit("enrichment search docs total too large"));
  }
  if (r.add_tags.size() > kMaxTags) return Fail(Limit("too many enrichment tags"));
  // A repeated tag is an error, not merged. The insert comes last in the condition, so only tags
  // that passed the other tests enter the set.
  std::set<std::string> tags;
  for (const auto& t : r.add_tags) {
    if (t.empty() || t.size() > 64 || !textutil::ValidUtf8(t) || !tags.insert(t).second)
      return Fail(Invalid("invalid enrichment tag"));
  }
  if (r.annotations.size() > kMaxAnnotations) return Fail(Limit("too many enrichment annotations"));
  std::set<std::string> types;
  // Declared outside the loop, so the asset total covers all annotations together: two assets of
  // 262144 bytes use it up, wherever they sit.
  int64_t asset_total = 0;
  for (const auto& a : r.annotations) {
    // Each type may appear once and must be in declared; with an empty declared list, any
    // annotation fails.
    if (!rpc::ValidAnnotationType(a.type) || !types.insert(a.type).second ||
        std::find(declared.begin(), declared.end(), a.type) == declared.end())
      return Fail(Invalid("undeclared or duplicate annotation type"));
    // accept reads the whole string, so text trailing the JSON value is refused here, before the
    // link preview check could see it.
    if (a.payload_json.empty() || a.payload_json.size() > kMaxPayload ||
        !nlohmann::json::accept(a.payload_json))
      return Fail(Invalid("invalid annotation payload"));
    if (a.assets.size() > kMaxAssets) return Fail(Limit("too many annotation assets"));
    // Built afresh for each annotation, so two annotations may use the same asset key, and a
    // preview cannot name another annotation's asset.
    std::map<std::string, int64_t> sizes;
    for (const auto& as : a.assets) {
      if (!ValidAssetKey(as.key) || (as.mime != "image/png" && as.mime != "image/jpeg" && as.mime != "image/webp"))
        return Fail(Invalid("invalid annotation asset descriptor"));
      if (sizes.contains(as.key)) return Fail(Invalid("duplicate annotation asset key"));
      auto n = static_cast<int64_t>(as.data.size());
      // An empty asset is reported as a limit error too, not as invalid.
      if (n == 0 || n > kMaxAssetBytes) return Fail(Limit("annotation asset size out of bounds"));
      asset_total += n;
      if (asset_total > kMaxAssetsTotal) return Fail(Limit("aggregate annotation assets too large"));
      sizes[as.key] = n;
    }
    // Payloads of other types get no check beyond size and JSON syntax.
    if (a.type == "link_preview.v1") {
      if (auto s = ValidateLinkPreviewV1(a.payload_json, sizes); !s) return s;
    }
  }
  return Ok();
}

}  // namespace kivo::engine::registry
