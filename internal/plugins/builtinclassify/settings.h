// The classifier's user settings and their check: the user's rules, the
// default tags switched off and the optional tags switched on. The
// configuration checks them with CheckSettings, which runs the classifier's
// own constructor, before the service builds a classifier from them.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kivo::builtinclassify {

inline constexpr size_t kMaxRules = 16;
inline constexpr size_t kMaxPatternBytes = 1024;
inline constexpr size_t kMaxTagBytes = 64;

// One user rule: a regular expression searched in the clip's text and the
// tag added when it matches.
struct Rule {
  std::string pattern;  // "pattern"
  std::string tag;      // "tag"
  bool operator==(const Rule&) const = default;
};

// Tags of the default rules that can be switched off (the five full-text
// rules and the e-mail rule, on by default).
const std::vector<std::string>& DefaultTags();
// Tags of the optional rules, off by default.
const std::vector<std::string>& OptionalTags();

// The checks the classifier's constructor makes, stopping at the first
// failure; positions and rule numbers count from 1.
Status CheckSettings(const std::vector<Rule>& rules, const std::vector<std::string>& disabled_default_tags,
                     const std::vector<std::string>& enabled_optional_tags);

}  // namespace kivo::builtinclassify
