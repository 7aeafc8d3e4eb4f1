// Peer endpoints ("host:port", "[v6]:port") come from peer records and
// pairing tickets. An endpoint is read only from a numeric host and a
// decimal port of at most 65535 with nothing else in the text, and what is
// read writes out to a text that reads back to the same address.
#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "nettrell/wg_device.h"

using kivo::nettrell::wg::ParseEndpoint;

namespace {

[[noreturn]] void Die(const char* what, std::string_view text) {
  std::fprintf(stderr, "endpoint_fuzz: %s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ep = ParseEndpoint(text);
  if (!ep) return 0;
  if (ep->sin6_family != AF_INET6) Die("not an IPv6 socket address", text);
  if (text.find('\0') != std::string_view::npos) Die("an endpoint with a NUL byte was read", text);
  const std::string_view port = text.substr(text.rfind(':') + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) > 65535) {
    Die("a port that is not a decimal number of at most 65535 was read", text);
  }
  if (ntohs(ep->sin6_port) != std::stoul(std::string(port))) Die("the port read differs", text);
  char host[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &ep->sin6_addr, host, sizeof host) == nullptr) Die("an address that does not print", text);
  std::string again = "[" + std::string(host) + "]:" + std::to_string(ntohs(ep->sin6_port));
  auto back = ParseEndpoint(again);
  if (!back || std::memcmp(&back->sin6_addr, &ep->sin6_addr, sizeof ep->sin6_addr) != 0 ||
      back->sin6_port != ep->sin6_port) {
    Die("the written endpoint reads back differently", again);
  }
  return 0;
}
