#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nettrell/wg_device.h"

namespace kivo::nettrell::wg {
namespace {

TEST(ParseEndpoint, ReadsNumericHostsAndDecimalPortsInRange) {
  struct Case {
    std::string text;
    const char* addr;  // as inet_ntop prints it; nullptr: refused
    uint16_t port;
  };
  const Case cases[] = {
      {"192.0.2.1:41641", "::ffff:192.0.2.1", 41641},
      {"[2001:db8::1]:51820", "2001:db8::1", 51820},
      {"127.0.0.1:0", "::ffff:127.0.0.1", 0},
      {"127.0.0.1:65535", "::ffff:127.0.0.1", 65535},
      {"127.0.0.1:00080", "::ffff:127.0.0.1", 80},
      // The resolver's own reading would wrap or skip these to port 80.
      {"127.0.0.1:65616", nullptr, 0},
      {"127.0.0.1:+80", nullptr, 0},
      {"127.0.0.1: 80", nullptr, 0},
      {"127.0.0.1:-65456", nullptr, 0},
      {"127.0.0.1:999999", nullptr, 0},
      // A host read only up to a NUL byte.
      {std::string("127.0.0.1\0.example", 18) + ":80", nullptr, 0},
      {"localhost:80", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {":80", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = ParseEndpoint(c.text);
    if (c.addr == nullptr) {
      EXPECT_FALSE(ep.has_value());
      continue;
    }
    ASSERT_TRUE(ep.has_value()) << ep.error().Text();
    char host[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, &ep->sin6_addr, host, sizeof host), nullptr);
    EXPECT_STREQ(host, c.addr);
    EXPECT_EQ(ntohs(ep->sin6_port), c.port);
  }
}

}  // namespace
}  // namespace kivo::nettrell::wg
