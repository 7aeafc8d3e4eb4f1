/*
 * Runs CheckSettings over a table of good and bad settings and compares the exact error text, so a
 * changed wording, position or rule number shows up here.
 */
#include "internal/plugins/builtinclassify/settings.h"

#include <gtest/gtest.h>

namespace kivo::builtinclassify {
namespace {

TEST(CheckSettings, Table) {
  struct Case {
    std::vector<Rule> rules;
    std::vector<std::string> disabled, enabled;
    // Empty means the settings must be accepted, since a success is compared as an empty string.
    std::string want;
  };
  // One rule more than kMaxRules (16) allows.
  std::vector<Rule> seventeen(17, Rule{"a", "t"});
  // Lengths are tested one past the limit, with a 65-byte tag and a 1025-byte pattern; a tag of
  // two spaces counts as empty.
  const Case cases[] = {
      {{{"\\bKIV-[0-9]+\\b", "Issue"}}, {"builtin:email", "builtin:uuid"}, {"builtin:json"}, ""},
      {seventeen, {}, {}, "at most 16 classification rules are allowed"},
      {{}, {"builtin:json"}, {}, "unknown default classification tag at position 1"},
      {{}, {"builtin:email", "builtin:email"}, {}, "duplicate default classification tag at position 2"},
      {{}, {}, {"builtin:email"}, "unknown optional classification tag at position 1"},
      {{}, {}, {"builtin:date", "builtin:date"}, "duplicate optional classification tag at position 2"},
      {{{"a", "ok"}, {"a", "  "}}, {}, {}, "classification rule 2: tag must contain 1 to 64 UTF-8 bytes"},
      {{{"a", std::string(65, 't')}}, {}, {}, "classification rule 1: tag must contain 1 to 64 UTF-8 bytes"},
      {{{"", "t"}}, {}, {}, "classification rule 1: pattern must contain 1 to 1024 bytes"},
      {{{std::string(1025, 'a'), "t"}}, {}, {}, "classification rule 1: pattern must contain 1 to 1024 bytes"},
      {{{"(unclosed", "t"}}, {}, {}, "classification rule 1: invalid regular expression"},
  };
  for (const auto& c : cases) {
    auto st = CheckSettings(c.rules, c.disabled, c.enabled);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace kivo::builtinclassify
