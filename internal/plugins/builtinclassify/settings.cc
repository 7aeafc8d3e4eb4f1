#include "internal/plugins/builtinclassify/settings.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "internal/textutil/utf8.h"

namespace kivo::builtinclassify {
namespace {

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

using textutil::TrimSpace;

bool Compiles(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError pe;
  std::unique_ptr<icu::RegexPattern> p(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, pe, status));
  return U_SUCCESS(status) && p != nullptr;
}

}  // namespace

const std::vector<std::string>& DefaultTags() {
  static const std::vector<std::string> kTags = {"builtin:color", "builtin:version", "builtin:uuid",
                                                 "builtin:ipv4", "builtin:path", "builtin:email"};
  return kTags;
}

const std::vector<std::string>& OptionalTags() {
  static const std::vector<std::string> kTags = {"builtin:json", "builtin:table_text", "builtin:ipv6",
                                                 "builtin:date"};
  return kTags;
}

Status CheckSettings(const std::vector<Rule>& rules, const std::vector<std::string>& disabled_default_tags,
                     const std::vector<std::string>& enabled_optional_tags) {
  if (rules.size() > kMaxRules) {
    return Fail(Error::New(fmt::format("at most {} classification rules are allowed", kMaxRules)));
  }
  for (size_t i = 0; i < disabled_default_tags.size(); ++i) {
    const auto& t = disabled_default_tags[i];
    if (!Contains(DefaultTags(), t)) {
      return Fail(Error::New(fmt::format("unknown default classification tag at position {}", i + 1)));
    }
    if (std::find(disabled_default_tags.begin(), disabled_default_tags.begin() + i, t) !=
        disabled_default_tags.begin() + i) {
      return Fail(Error::New(fmt::format("duplicate default classification tag at position {}", i + 1)));
    }
  }
  for (size_t i = 0; i < enabled_optional_tags.size(); ++i) {
    const auto& t = enabled_optional_tags[i];
    if (!Contains(OptionalTags(), t)) {
      return Fail(Error::New(fmt::format("unknown optional classification tag at position {}", i + 1)));
    }
    if (std::find(enabled_optional_tags.begin(), enabled_optional_tags.begin() + i, t) !=
        enabled_optional_tags.begin() + i) {
      return Fail(Error::New(fmt::format("duplicate optional classification tag at position {}", i + 1)));
    }
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (TrimSpace(r.tag).empty() || r.tag.size() > kMaxTagBytes || !textutil::ValidUtf8(r.tag)) {
      return Fail(Error::New(fmt::format("classification rule {}: tag must contain 1 to 64 UTF-8 bytes", i + 1)));
    }
    if (r.pattern.empty() || r.pattern.size() > kMaxPatternBytes) {
      return Fail(Error::New(
          fmt::format("classification rule {}: pattern must contain 1 to {} bytes", i + 1, kMaxPatternBytes)));
    }
    if (!textutil::ValidUtf8(r.pattern) || !Compiles(r.pattern)) {
      return Fail(Error::New(fmt::format("classification rule {}: invalid regular expression", i + 1)));
    }
  }
  return Ok();
}

}  // namespace kivo::builtinclassify
