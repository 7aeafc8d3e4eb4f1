/*
 * Feeds a table of addresses through the check and compares one string per row, either the
 * accepted URL or the error text behind a "!". The rows cover trimming, letter case, the edges of
 * the private ranges and addresses that do not parse.
 */
#include "internal/ntlnet/derp_map_url.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kivo::ntlnet {
namespace {

TEST(ValidateDERPMapURL, Table) {
  struct Case {
    std::string in, want;  // want: the returned URL, or "!" + the error
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" https://derp.example.com/map.json ", "https://derp.example.com/map.json"},
      {"http://LOCALHOST:8080/map", "http://LOCALHOST:8080/map"},
      {"http://192.168.1.5/map", "http://192.168.1.5/map"},
      {"http://[::1]:9/map", "http://[::1]:9/map"},
      {"HTTP://10.1.2.3/map", "HTTP://10.1.2.3/map"},
      {"http://172.16.0.1/map", "http://172.16.0.1/map"},
      {"http://172.31.255.254:8443/map", "http://172.31.255.254:8443/map"},
      {"http://127.9.9.9/map", "http://127.9.9.9/map"},
      {"http://[fd12:3456::1]/map", "http://[fd12:3456::1]/map"},
      {"http://[fc00::1]/map", "http://[fc00::1]/map"},
      {"http://172.32.0.1/map", "!derp_map_url http:// URL must target a loopback or private IP"},
      {"http://192.169.0.1/map", "!derp_map_url http:// URL must target a loopback or private IP"},
      {"http://169.254.1.1/map", "!derp_map_url http:// URL must target a loopback or private IP"},
      {"http://[fe80::1]/map", "!derp_map_url http:// URL must target a loopback or private IP"},
      {"http://10.0.0.1.example.com/map", "!derp_map_url http:// URL must target a loopback or private IP"},
      {"http://derp.example.com/map", "!derp_map_url http:// URL must target a loopback or private IP"},
      {"http://8.8.8.8/map", "!derp_map_url http:// URL must target a loopback or private IP"},
      {"ftp://derp.example.com/map", "!derp_map_url must use https:// or private http://"},
      {"derp.example.com/map", "!invalid derp_map_url"},
      {"https://", "!invalid derp_map_url"},
      {"https://h:port/", "!invalid derp_map_url"},
  };
  for (const auto& c : cases) {
    auto r = ValidateDERPMapURL(c.in);
    // The "!" keeps the two outcomes apart, so an error text cannot match a row that expects a
    // URL.
    EXPECT_EQ(r ? *r : fmt::format("!{}", r.error().Text()), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kivo::ntlnet
