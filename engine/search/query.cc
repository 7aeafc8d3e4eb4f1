// Query normalisation and query keys.
#include "engine/search/query.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/store/fold.h"
#include "internal/textutil/utf8.h"

namespace kivo::engine::search {

namespace {

Error bad() { return NewErr(kInvalidArgument, "invalid history search query"); }

void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

constexpr std::string_view kTypes[] = {"text", "richtext", "image", "files", "directory", "directory_reference"};
constexpr std::string_view kSourceKinds[] = {"local", "device", "external", "migration"};

bool oneOf(std::string_view v, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

std::string FoldText(std::string_view s) { return store::FoldText(s); }

Result<HistorySearchQuery> NormalizeSearch(const HistorySearchQuery& q) {
  if (q.TextTerms.size() > kMaxTerms || q.Types.size() > kMaxListValues || q.Tags.size() > kMaxListValues ||
      q.Sources.size() > kMaxListValues || q.Extensions.size() > kMaxListValues) {
    return Fail(bad());
  }
  HistorySearchQuery n;
  size_t total = 0;
  for (const auto& t : q.TextTerms) {
    if (t.size() > kMaxTermBytes || hasNul(t) || !textutil::ValidUtf8(t)) return Fail(bad());
    total += t.size();
    if (!t.empty()) n.TextTerms.push_back(FoldText(t));
  }
  if (total > kMaxTermsBytes) return Fail(bad());
  sortUnique(n.TextTerms);

  n.Types = q.Types;
  sortUnique(n.Types);
  for (const auto& t : n.Types) {
    if (!oneOf(t, kTypes)) return Fail(bad());
  }

  // Tags as history items keep them: 1..64 code points, compared byte for
  // byte, never folded.
  for (const auto& t : q.Tags) {
    if (t.empty() || !textutil::ValidUtf8(t) || textutil::CountCodePoints(t) > 64) return Fail(bad());
  }
  n.Tags = q.Tags;
  sortUnique(n.Tags);
  n.TagMatch = q.TagMatch.empty() ? "all" : q.TagMatch;
  if (n.TagMatch != "all" && n.TagMatch != "any") return Fail(bad());
  if (n.Tags.empty()) n.TagMatch = "all";

  for (const auto& e : q.Extensions) {
    std::string_view v = e;
    if (!v.empty() && v.front() == '.') v.remove_prefix(1);
    if (!textutil::ValidUtf8(v)) return Fail(bad());
    std::string folded = FoldText(v);
    if (folded.empty() || folded.size() > 64 || hasNul(folded) || folded.find_first_of("/\\") != std::string::npos) {
      return Fail(bad());
    }
    n.Extensions.push_back(std::move(folded));
  }
  sortUnique(n.Extensions);

  for (const auto& s : q.Sources) {
    if (!oneOf(s.Kind, kSourceKinds)) return Fail(bad());
    if (s.Kind == "device") {
      if (s.DeviceID.empty() || s.DeviceID.size() > 256 || !textutil::ValidUtf8(s.DeviceID) || hasNul(s.DeviceID)) {
        return Fail(bad());
      }
    } else if (!s.DeviceID.empty()) {
      return Fail(bad());
    }
    n.Sources.push_back(s);
  }
  std::sort(n.Sources.begin(), n.Sources.end(), [](const HistorySearchSource& a, const HistorySearchSource& b) {
    return std::tie(a.Kind, a.DeviceID) < std::tie(b.Kind, b.DeviceID);
  });
  n.Sources.erase(std::unique(n.Sources.begin(), n.Sources.end()), n.Sources.end());

  if (q.CreatedFromMs < 0 || q.CreatedBeforeMs < 0) return Fail(bad());
  if (q.CreatedFromMs > 0 && q.CreatedBeforeMs > 0 && q.CreatedFromMs >= q.CreatedBeforeMs) return Fail(bad());
  n.CreatedFromMs = q.CreatedFromMs;
  n.CreatedBeforeMs = q.CreatedBeforeMs;
  return n;
}

std::string QueryKey(const HistorySearchQuery& normal) {
  return "search:" + cryptoutil::Sha256Hex(QueryToJson(normal).dump());
}

std::string CatalogueKey(std::string_view field, std::string_view folded_prefix) {
  nlohmann::json a = nlohmann::json::array({std::string(field), std::string(folded_prefix)});
  return "catalogue:" + cryptoutil::Sha256Hex(a.dump());
}

store::SearchFilter ToStoreFilter(const HistorySearchQuery& normal) {
  store::SearchFilter f;
  f.Terms = normal.TextTerms;
  f.Types = normal.Types;
  f.Tags = normal.Tags;
  f.TagAny = normal.TagMatch == "any";
  for (const auto& s : normal.Sources) f.Sources.push_back(store::SearchSource{s.Kind, s.DeviceID});
  f.Extensions = normal.Extensions;
  f.FromMs = normal.CreatedFromMs;
  f.BeforeMs = normal.CreatedBeforeMs;
  return f;
}

}  // namespace kivo::engine::search
