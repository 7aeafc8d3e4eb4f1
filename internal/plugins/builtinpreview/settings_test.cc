/*
 * Pins the limits and messages of Validate and the cleaned form that Normalized returns.
 */
#include "internal/plugins/builtinpreview/settings.h"

#include <gtest/gtest.h>

namespace kivo::builtinpreview {
namespace {

TEST(Validate, Table) {
  struct Case {
    int64_t timeout;
    std::optional<std::vector<std::string>> domains;
    std::string want;
  };
  // The time-outs sit on both sides of each bound: 2 and 15 pass, 1 and 16 fail, and 0 passes
  // because it stands for the default. The domain lengths do the same with 253 and 254 bytes.
  const Case cases[] = {
      {0, std::nullopt, ""},
      {2, std::vector<std::string>{std::string(253, 'a')}, ""},
      {15, std::vector<std::string>{"example.com"}, ""},
      {1, std::nullopt, "request_timeout_sec must be between 2 and 15"},
      {16, std::nullopt, "request_timeout_sec must be between 2 and 15"},
      {-1, std::nullopt, "request_timeout_sec must be between 2 and 15"},
      {0, std::vector<std::string>(65, "a.com"), "at most 64 excluded domains are allowed"},
      {0, std::vector<std::string>{"   "}, "invalid excluded domain entry"},
      {0, std::vector<std::string>{"a b.com"}, "invalid excluded domain entry"},
      {0, std::vector<std::string>{std::string(254, 'a')}, "invalid excluded domain entry"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.request_timeout_sec = c.timeout;
    s.excluded_domains = c.domains;
    auto st = s.Validate();
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
  }
}

TEST(Normalized, CleansAndFillsDefaults) {
  Settings s;
  s.excluded_domains = std::vector<std::string>{"Example.COM.", "example.com", "  b.org  "};
  Settings n = s.Normalized();
  EXPECT_EQ(n.link_preview, std::optional<bool>(true));
  EXPECT_EQ(n.spreadsheet_preview, std::optional<bool>(true));
  EXPECT_EQ(n.request_timeout_sec, 8);
  EXPECT_EQ(n.excluded_domains, (std::vector<std::string>{"b.org", "example.com"}));
  // Normalising twice must change nothing, or comparing normalised settings could report a
  // difference where there is none.
  EXPECT_EQ(n.Normalized(), n);
  EXPECT_EQ(Settings{}.Normalized().excluded_domains, std::nullopt);
}

}  // namespace
}  // namespace kivo::builtinpreview
