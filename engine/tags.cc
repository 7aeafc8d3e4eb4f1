/*
 * Checks a tag list against its limits, then sorts a copy and drops repeats, leaving the caller's
 * list untouched.
 */
#include "engine/tags.h"

#include <algorithm>

#include "internal/textutil/utf8.h"

namespace kivo::engine {

Result<std::vector<std::string>> NormalizeTags(const std::vector<std::string>& tags) {
  if (tags.size() > kMaxTagsGiven) return Fail(NewErr(kInvalidArgument, "too many tags"));
  for (const std::string& t : tags) {
    if (t.empty() || !textutil::ValidUtf8(t) || textutil::CountCodePoints(t) > kMaxTagCodePoints) {
      return Fail(NewErr(kInvalidArgument, "a tag must be 1..64 Unicode characters"));
    }
  }
  std::vector<std::string> out = tags;
  std::sort(out.begin(), out.end());
  // std::unique removes only neighbouring repeats, so the sort must come first: b, a, b becomes a,
  // b.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kMaxTagsDistinct) return Fail(NewErr(kInvalidArgument, "at most 1000 tags"));
  return out;
}

}  // namespace kivo::engine
