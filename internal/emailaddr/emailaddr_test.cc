/*
 * Checks First on a table of short texts and on a run of a million characters.
 */
#include "internal/emailaddr/emailaddr.h"

#include <gtest/gtest.h>

namespace kivo::emailaddr {
namespace {

TEST(First, Cases) {
  // One character over the limit of 64, so the scan has to pass this candidate and find the next
  // one.
  std::string l65(65, 'a');
  struct Case {
    std::string text;
    bool complete;
    std::string want;
  } cases[] = {
      {"write to bob@example.com.", true, "bob@example.com"},
      {"mailto:alice.b+x@mail.example.org now", true, "alice.b+x@mail.example.org"},
      {"a@b.com@c.com", true, ""},
      {l65 + "@example.com then ok@example.com", true, "ok@example.com"},
      {"x@example.c y@example.com", true, "y@example.com"},
      {"x@-bad.com y@good.io", true, "y@good.io"},
      {"a..b@example.com c@d.ee", true, "c@d.ee"},
      {"mail bob@example.com", false, ""},
      {"mail bob@example.com and more", false, "bob@example.com"},
      {"mail bob@example.com", true, "bob@example.com"},
      {"no address here @ all", true, ""},
      {"@user@example.com", true, ""},
      {".bob@example.com", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(First(c.text, c.complete), c.want) << c.text;
}

TEST(First, LongRunsStayLinear) {
  // 1,048,576 local characters without an "@": a scan restarted at each position would take
  // quadratic time here. No time is measured; a slow scan shows as a test that hangs.
  std::string text(1 << 20, 'a');
  EXPECT_EQ(First(text, true), "");
  text += "@example.com";
  EXPECT_EQ(First(text, true), "");  // local part too long
}

}  // namespace
}  // namespace kivo::emailaddr
