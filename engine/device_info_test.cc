/*
 * Checks the device name rule on both sides of the 64-byte limit, with white space at the ends,
 * control characters and malformed UTF-8.
 */
#include "engine/device_info.h"

#include <gtest/gtest.h>

namespace kivo::engine {
namespace {

TEST(DeviceName, TheNameRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The explicit lengths in the last rows matter: without the 5, the string would end at its NUL
  // and become the valid name "nul".
  const std::vector<Case> cases = {
      {"", true},
      {"Office laptop", true},
      {std::string(64, 'a'), true},
      {"Büro – Rechner ✓", true},
      {std::string(65, 'a'), false},
      {" leading", false},
      {"trailing\u00a0", false},        // no-break space at the end
      {"\u3000ideographic", false},
      {"tab\tinside", false},
      {"line\nfeed", false},
      {"nel\u0085inside", false},
      {"del\x7f", false},
      {std::string("bad\xff", 4), false},
      {std::string("nul\0x", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDeviceName(c.name), c.valid) << c.name;
  // 64 bytes of three-byte characters fit only 21 of them.
  std::string wide;
  // 22 characters of three bytes make 66 bytes.
  for (int i = 0; i < 22; ++i) wide += "\u2713";
  EXPECT_FALSE(ValidDeviceName(wide));
}

}  // namespace
}  // namespace kivo::engine
