/*
 * Splits an address text into host and port, then turns the port text into a number, trying
 * decimal before the service database.
 */
#include "nettrell/hostport.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <charconv>

#include <fmt/format.h>

namespace kivo::nettrell {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view a) {
  // The last colon separates the port, so "[fd00::2]:80" gives "fd00::2" and "80", while a bare
  // "::1" leaves the host ":" and is refused below.
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::New(fmt::format("address {}: missing port in address", a)));
  std::string host(a.substr(0, colon)), port(a.substr(colon + 1));
  if (!host.empty() && host.front() == '[') {
    // Also catches a lone "[", for which size() - 2 would wrap.
    if (host.back() != ']') return Fail(Error::New(fmt::format("address {}: missing ']' in address", a)));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail(Error::New(fmt::format("address {}: too many colons in address", a)));
  }
  return std::pair{host, port};
}

Result<uint16_t> ParsePort(const std::string& port, const char* proto) {
  if (port.empty()) return uint16_t{0};
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // Only a fully consumed number counts; "80x", or digits too many for an unsigned, go on to the
  // service lookup.
  if (ec == std::errc() && p == port.data() + port.size()) {
    if (v > 65535) return Fail(Error::New(fmt::format("address {}: invalid port", port)));
    return static_cast<uint16_t>(v);
  }
  servent se{}, *res = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), proto, &se, buf, sizeof buf, &res) == 0 && res != nullptr)
    return ntohs(static_cast<uint16_t>(res->s_port));
  return Fail(Error::New(fmt::format("lookup {}/{}: unknown port", proto, port)));
}

}  // namespace kivo::nettrell
