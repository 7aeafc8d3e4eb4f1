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

// std::unique drops only neighbouring repeats, so the sort has to come first. It also makes the
// order in which a caller listed its values irrelevant to the query key.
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
  // The limits count the raw lists, before empty terms and repeats are dropped: 17 copies of "a"
  // are refused although they would fold to a single term.
  if (q.text_terms.size() > kMaxTerms || q.types.size() > kMaxListValues || q.tags.size() > kMaxListValues ||
      q.sources.size() > kMaxListValues || q.extensions.size() > kMaxListValues) {
    return Fail(bad());
  }
  HistorySearchQuery n;
  size_t total = 0;
  for (const auto& t : q.text_terms) {
    // Validity is tested before folding because FoldText requires valid UTF-8.
    if (t.size() > kMaxTermBytes || hasNul(t) || !textutil::ValidUtf8(t)) return Fail(bad());
    // Raw bytes are summed, repeats included: 4096 + 4096 gives 8192 and passes, one more byte
    // fails.
    total += t.size();
    if (!t.empty()) n.text_terms.push_back(FoldText(t));
  }
  if (total > kMaxTermsBytes) return Fail(bad());
  // Sorting must follow folding, since "Foo" and "foo" are equal only once both are folded.
  sortUnique(n.text_terms);

  n.types = q.types;
  sortUnique(n.types);
  for (const auto& t : n.types) {
    if (!oneOf(t, kTypes)) return Fail(bad());
  }

  // Tags as history items keep them: 1..64 code points, compared byte for
  // byte, never folded.
  for (const auto& t : q.tags) {
    if (t.empty() || !textutil::ValidUtf8(t) || textutil::CountCodePoints(t) > 64) return Fail(bad());
  }
  n.tags = q.tags;
  sortUnique(n.tags);
  n.tag_match = q.tag_match.empty() ? "all" : q.tag_match;
  if (n.tag_match != "all" && n.tag_match != "any") return Fail(bad());
  // Without tags the mode has no effect, so it is reset to keep "any" and "all" from giving two
  // keys to one search. This comes after the check above, so an unknown mode is refused even when
  // there are no tags.
  if (n.tags.empty()) n.tag_match = "all";

  for (const auto& e : q.extensions) {
    std::string_view v = e;
    // Only one leading dot goes: ".PNG" ends up as "png", "..gz" as ".gz", and a lone "." as the
    // empty string, which is refused below.
    if (!v.empty() && v.front() == '.') v.remove_prefix(1);
    if (!textutil::ValidUtf8(v)) return Fail(bad());
    std::string folded = FoldText(v);
    // The limit of 64 is in bytes of the folded form, unlike the tag limit, which counts code
    // points.
    if (folded.empty() || folded.size() > 64 || hasNul(folded) || folded.find_first_of("/\\") != std::string::npos) {
      return Fail(bad());
    }
    n.extensions.push_back(std::move(folded));
  }
  sortUnique(n.extensions);

  for (const auto& s : q.sources) {
    if (!oneOf(s.kind, kSourceKinds)) return Fail(bad());
    if (s.kind == "device") {
      if (s.device_id.empty() || s.device_id.size() > 256 || !textutil::ValidUtf8(s.device_id) || hasNul(s.device_id)) {
        return Fail(bad());
      }
    } else if (!s.device_id.empty()) {
      // An id on any kind but "device" is refused rather than ignored, so "local" has a single
      // spelling and cannot yield two keys.
      return Fail(bad());
    }
    n.sources.push_back(s);
  }
  std::sort(n.sources.begin(), n.sources.end(), [](const HistorySearchSource& a, const HistorySearchSource& b) {
    return std::tie(a.kind, a.device_id) < std::tie(b.kind, b.device_id);
  });
  n.sources.erase(std::unique(n.sources.begin(), n.sources.end()), n.sources.end());

  if (q.created_from_ms < 0 || q.created_before_ms < 0) return Fail(bad());
  // A zero bound is open and takes no part in the comparison: from 5 with before 0 passes, 5 with
  // 5 is refused, 5 with 6 passes.
  if (q.created_from_ms > 0 && q.created_before_ms > 0 && q.created_from_ms >= q.created_before_ms) return Fail(bad());
  n.created_from_ms = q.created_from_ms;
  n.created_before_ms = q.created_before_ms;
  return n;
}

std::string QueryKey(const HistorySearchQuery& normal) {
  // The argument must come from NormalizeSearch; hashing a raw query would give "Foo" and "foo"
  // different keys.
  return "search:" + cryptoutil::Sha256Hex(api::SearchQueryToJson(normal).dump());
}

std::string CatalogueKey(std::string_view field, std::string_view folded_prefix) {
  // The array keeps the border between the two strings: ("ab", "c") and ("a", "bc") would be the
  // same text if simply joined. dump() throws on invalid UTF-8, so both arguments must be valid.
  nlohmann::json a = nlohmann::json::array({std::string(field), std::string(folded_prefix)});
  return "catalogue:" + cryptoutil::Sha256Hex(a.dump());
}

store::SearchFilter ToStoreFilter(const HistorySearchQuery& normal) {
  store::SearchFilter f;
  f.Terms = normal.text_terms;
  f.Types = normal.types;
  f.Tags = normal.tags;
  f.TagAny = normal.tag_match == "any";
  for (const auto& s : normal.sources) f.Sources.push_back(store::SearchSource{s.kind, s.device_id});
  f.Extensions = normal.extensions;
  f.FromMs = normal.created_from_ms;
  f.BeforeMs = normal.created_before_ms;
  return f;
}

}  // namespace kivo::engine::search
