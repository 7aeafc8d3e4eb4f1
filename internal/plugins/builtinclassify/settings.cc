/*
 * Holds the tag names a user may switch and checks settings by building a throwaway classifier
 * from them, so the check and the classifier's construction apply the same rules.
 */
#include "internal/plugins/builtinclassify/settings.h"

#include "internal/plugins/builtinclassify/classifier.h"

namespace kivo::builtinclassify {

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
  // The built classifier is dropped on return; only its error, if there is one, is passed on.
  auto c = Classifier::New(rules, disabled_default_tags, enabled_optional_tags);
  if (!c) return Fail(c.error());
  return Ok();
}

}  // namespace kivo::builtinclassify
