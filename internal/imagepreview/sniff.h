// Content sniffing of untrusted bytes: the WHATWG MIME Sniffing Standard's
// rules for identifying an unknown MIME type (with scriptable types
// sniffed), over the first 512 bytes. It answers the MIME type essence
// ("image/png", "text/html", "text/plain", ...), never parameters, and
// "application/octet-stream" when nothing matched and the bytes hold
// binary data.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace kivo::imagepreview {

inline constexpr size_t kSniffLen = 512;

std::string SniffContentType(std::string_view data);

}  // namespace kivo::imagepreview
