#include "internal/urlparse/http_url.h"

#include <gtest/gtest.h>

namespace kivo::urlparse {
namespace {

TEST(HttpUrlTest, RelayOrigins) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://relay.example", "https://relay.example"},
      {"HTTPS://Relay.Example:443/", "https://relay.example"},
      {"http://relay.example:80", "http://relay.example"},
      {"http://relay.example:8080", "http://relay.example:8080"},
      {"https://[::1]:9000", "https://[::1]:9000"},
      // The port text is kept as written; only the exact default is dropped.
      {"https://relay.example:0443", "https://relay.example:0443"},
      {"http://relay.example:443", "http://relay.example:443"},
      {"https://relay.example:", "https://relay.example"},
      // Blanks around the text go; a path stays without its trailing "/".
      {" \t HTTPS://Relay.Example:443/ \u3000", "https://relay.example"},
      {"http://[::1]:8080/base//", "http://[::1]:8080/base"},
      {"https://relay.example/v1", "https://relay.example/v1"},
      {"https://relay.example/a%2Fb;x=1/", "https://relay.example/a%2Fb;x=1"},
      {"https://relay.example/caf\u00e9", "https://relay.example/caf%C3%A9"},
      {"https://relay.example/caf%C3%A9", "https://relay.example/caf%C3%A9"},
      {"https://relay.example/a%zz", nullptr},
      {"https://relay.example/a%4", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"https://relay.example?x=1", nullptr},
      {"https://relay.example#f", nullptr},
      {"https://user:pw@relay.example", nullptr},
      {"https://", nullptr},
      {"https://[zz]", nullptr},
      {"wss://relay.example", nullptr},
      {"relay.example", nullptr},
  };
  for (const Case& c : cases) {
    auto got = NormalizeRelayOrigin(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.in << " -> " << got.value_or("");
      EXPECT_EQ(got.error().Text(), "relaycrypto: invalid relay origin");
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
      // Peers compare origins byte for byte: the normal form is a fixed point.
      EXPECT_EQ(NormalizeRelayOrigin(*got).value_or(""), *got);
    }
  }
}

}  // namespace
}  // namespace kivo::urlparse
