#include "internal/plugins/builtinsecurity/settings.h"

#include <functional>

#include <gtest/gtest.h>

namespace kivo::builtinsecurity {
namespace {

TEST(Validate, Table) {
  struct Case {
    std::function<void(Settings&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {[](Settings&) {}, ""},
      {[](Settings& s) { s.mode = "expire"; s.expire_seconds = 10; s.tag = "secret"; }, ""},
      {[](Settings& s) { s.mode = "drop"; }, "mode must be block, block_sync or expire"},
      {[](Settings& s) { s.mode = "Block"; }, "mode must be block, block_sync or expire"},
      {[](Settings& s) { s.expire_seconds = -1; }, "expire_seconds must be between 10 and 86400"},
      {[](Settings& s) { s.tag = std::string(64, 't'); }, ""},
      {[](Settings& s) { s.tag = std::string(65, 't'); }, "invalid sensitive tag"},
      {[](Settings& s) { s.tag = "a\tb"; }, "invalid sensitive tag"},
      {[](Settings& s) { s.tag = "x "; }, "invalid sensitive tag"},
      {[](Settings& s) { s.custom_patterns = {"(?P<n>x)\\pL"}; }, ""},
      {[](Settings& s) { s.expire_seconds = 9; }, "expire_seconds must be between 10 and 86400"},
      {[](Settings& s) { s.expire_seconds = 86401; }, "expire_seconds must be between 10 and 86400"},
      {[](Settings& s) { s.tag = " x"; }, "invalid sensitive tag"},
      {[](Settings& s) { s.tag = "a\x01"; }, "invalid sensitive tag"},
      {[](Settings& s) { s.max_scan_bytes = 1023; }, "max_scan_bytes must be between 1024 and 1048576"},
      {[](Settings& s) { s.max_scan_bytes = 1048577; }, "max_scan_bytes must be between 1024 and 1048576"},
      {[](Settings& s) { s.blocked_apps = {"  "}; }, "builtin.security: invalid option"},
      {[](Settings& s) { s.allowed_apps.assign(65, "app"); }, "builtin.security: invalid option"},
      {[](Settings& s) { s.custom_patterns = {"(bad"}; }, "builtin.security: invalid option"},
      {[](Settings& s) { s.custom_keywords = {std::string(129, 'k')}; }, "builtin.security: invalid option"},
      {[](Settings& s) { s.custom_patterns = {"sk-[a-z]+"}; s.custom_keywords = {" Secret "}; }, ""},
  };
  for (const auto& c : cases) {
    Settings s;
    c.edit(s);
    auto st = s.Validate();
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
  }
}

TEST(Normalized, FillsDefaults) {
  Settings s;
  s.blocked_apps = {" Foo ", "   "};
  Settings n = s.Normalized();
  EXPECT_EQ(n.mode, "block");
  EXPECT_EQ(n.expire_seconds, 300);
  EXPECT_EQ(n.tag, "sensitive");
  EXPECT_EQ(n.max_scan_bytes, 65536);
  EXPECT_EQ(n.notify, std::optional<bool>(true));
  EXPECT_EQ(n.blocked_apps, std::vector<std::string>{"Foo"});
  EXPECT_EQ(n.Normalized(), n);
}

}  // namespace
}  // namespace kivo::builtinsecurity
