#include "internal/ntlnet/derp_map_url.h"

#include <strings.h>

#include "internal/urlparse/urlparse.h"

namespace kivo::ntlnet {

Result<std::string> ValidateDERPMapURL(std::string_view url) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!url.empty() && is_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_space(url.back())) url.remove_suffix(1);
  if (url.empty()) return std::string();
  auto u = urlparse::Parse(url);
  if (!u || u->Hostname().empty()) return Fail(Error::New("invalid derp_map_url"));
  if (u->scheme == "https") return std::string(url);
  if (u->scheme == "http") {
    const std::string host = u->Hostname();
    if (strcasecmp(host.c_str(), "localhost") == 0 || urlparse::IsLoopbackOrPrivateIP(host)) {
      return std::string(url);
    }
    return Fail(Error::New("derp_map_url http:// URL must target a loopback or private IP"));
  }
  return Fail(Error::New("derp_map_url must use https:// or private http://"));
}

}  // namespace kivo::ntlnet
