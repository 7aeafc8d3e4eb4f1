/*
 * Checks the splitter on one URL that has nearly every part, then on texts that lack some or must
 * be refused, and the address checks on lists of hosts just inside and just outside each range.
 */
#include "internal/urlparse/urlparse.h"

#include <gtest/gtest.h>

namespace kivo::urlparse {
namespace {

TEST(Parse, Parts) {
  auto u = Parse("HTTPS://user:pw@[::1]:8443/a/b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_userinfo);
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");

  auto bare = Parse("https://h/?");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->has_query);
  EXPECT_TRUE(bare->query.empty());

  // Without "//" the rest is opaque and the host stays empty, which is what callers refuse it by.
  auto opaque = Parse("https:example.com");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->host.empty());
  EXPECT_EQ(opaque->opaque, "example.com");

  // Refused in turn for a non-digit in the port, an unclosed bracket, a control character and an
  // empty scheme.
  EXPECT_FALSE(Parse("https://h:8x/"));
  EXPECT_FALSE(Parse("https://[::1/"));
  EXPECT_FALSE(Parse("https://h/\n"));
  EXPECT_FALSE(Parse("://h"));
  auto rel = Parse("example.com/x");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(rel->host.empty());
}

TEST(IP, LoopbackOrPrivate) {
  for (const char* yes : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.1", "192.168.1.1", "::1",
                          "fd00::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackOrPrivateIP(yes)) << yes;
  }
  for (const char* no : {"8.8.8.8", "172.32.0.1", "2001:db8::1", "localhost", "fe80::1"}) {
    EXPECT_FALSE(IsLoopbackOrPrivateIP(no)) << no;
  }
}

TEST(IP, LoopbackHost) {
  for (const char* yes : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1", "[::1]",
                          "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  }
  // The whole host must match, so a name that merely begins with "localhost" or a loopback address
  // is refused, as are private and unspecified addresses.
  for (const char* no : {"", "relay.example", "localhost.relay.example", "127.0.0.1.nip.io", "10.0.0.1",
                         "192.168.1.1", "0.0.0.0", "::", "fe80::1", "::ffff:8.8.8.8", "128.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
  }
}

}  // namespace
}  // namespace kivo::urlparse
