/*
 * Checks which arguments print a version and in which form, using a made-up Release, and then that
 * the build's own stamped values are present.
 */
#include "internal/releaseinfo/releaseinfo.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kivo::releaseinfo {
namespace {

// Surplus or unknown arguments after the version word do not count as a refusal: {"version",
// "--yaml"} still prints the plain line.
TEST(Print, ArgumentsChooseTheForm) {
  Release r{"2.4.0", "57", std::string(40, 'a')};
  struct Case {
    std::vector<std::string> args;
    bool printed;
    std::string out;
  } cases[] = {
      {{}, false, ""},
      {{"status"}, false, ""},
      {{"--version"}, true, "kivo 2.4.0 (57)\n"},
      {{"version", "--json"}, true,
       R"({"build_number":"57","product":"cli","program":"kivo","source_sha":")" + std::string(40, 'a') +
           R"(","version":"2.4.0"})" + "\n"},
      {{"--version", "--json", "x"}, true, "kivo 2.4.0 (57)\n"},
      {{"version", "--yaml"}, true, "kivo 2.4.0 (57)\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(Print(out, "kivo", "cli", c.args, r), c.printed);
    EXPECT_EQ(out.str(), c.out);
  }
}

TEST(Current, StampedValues) {
  // This literal follows the product version and has to change with it.
  EXPECT_EQ(Current().version, "2.4.0");
  EXPECT_EQ(Current().source_sha.size(), 40u);
  EXPECT_FALSE(Current().build_number.empty());
}

}  // namespace
}  // namespace kivo::releaseinfo
