/*
 * Trims the configured address, parses it and lets the scheme decide; an accepted URL is returned
 * as written, not normalised.
 */
#include "internal/ntlnet/derp_map_url.h"

#include <strings.h>

#include "internal/textutil/utf8.h"
#include "internal/urlparse/urlparse.h"

namespace kivo::ntlnet {

Result<std::string> ValidateDERPMapURL(std::string_view url) {
  url = textutil::TrimSpace(url);
  if (url.empty()) return std::string();
  auto u = urlparse::Parse(url);
  if (!u || u->Hostname().empty()) return Fail(Error::New("invalid derp_map_url"));
  if (u->scheme == "https") return std::string(url);
  if (u->scheme == "http") {
    const std::string host = u->Hostname();
    // Names are not resolved: 10.0.0.1.example.com is no IP literal and is refused, even though it
    // starts like one.
    if (strcasecmp(host.c_str(), "localhost") == 0 || urlparse::IsLoopbackOrPrivateIP(host)) {
      return std::string(url);
    }
    return Fail(Error::New("derp_map_url http:// URL must target a loopback or private IP"));
  }
  return Fail(Error::New("derp_map_url must use https:// or private http://"));
}

}  // namespace kivo::ntlnet
