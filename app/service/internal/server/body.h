// Request bodies of the local API.
//
// ReadCapped reads a body of at most `cap` bytes; a longer one is refused
// with 413, reason "limit_exceeded", and a message naming the cap (and the
// connection is closed after the answer, since the rest of the body was
// never read). DecodeObject parses exactly one JSON value, which must be an
// object; with `known` given, a member outside it is refused.
//
// Thread-safety: pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/service/internal/server/http.h"

namespace kivo::server {

Result<std::string> ReadCapped(const Request& req, ResponseWriter& w, size_t cap);
Result<nlohmann::json> DecodeObject(std::string_view body,
                                    std::initializer_list<std::string_view> known = {});

inline constexpr size_t kSmallBody = 4096;
inline constexpr size_t kPairingBody = 65536;
inline constexpr size_t kConfigBody = 1 << 20;
inline constexpr size_t kClipboardBody = 64 << 20;

}  // namespace kivo::server
