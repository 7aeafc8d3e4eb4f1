// The records of one role IPC exchange: the identity record of a role
// process, the client's request and the owner's response, each one compact
// JSON object followed by a line feed. Unknown keys are ignored; each side
// reads at most kMaxMessageBytes.
//
// Thread-safety: pure functions.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace kivo::desktopprocess {

inline constexpr size_t kMaxMessageBytes = 1 << 20;
inline constexpr size_t kMaxPayloadBytes = 512 << 10;

using Role = std::string;

// The identity record of a role process.
struct Info {
  Role role;
  pid_t pid = 0;
  std::string started_at;  // RFC 3339 in UTC, up to nine fractional digits
  std::string profile;     // canonical profile path
  std::string binary_path;
  std::string binary_sha256;
  bool operator==(const Info&) const = default;
};

nlohmann::ordered_json InfoToJson(const Info& info);
Result<Info> InfoFromJson(const nlohmann::json& v);

struct Request {
  Info identity;
  std::string command;
  nlohmann::json payload;  // null when the caller gave none
};

struct Response {
  Info identity;
  // Kept in the order the owner wrote its keys.
  std::optional<nlohmann::ordered_json> result;  // absent when empty
  std::string error;
  std::string error_code;  // "unavailable" or empty
};

// One line each, with its line feed.
std::string EncodeRequest(const Request& r);
std::string EncodeResponse(const Response& r);
// `line` is one message without its line feed.
Result<Request> DecodeRequest(std::string_view line);
Result<Response> DecodeResponse(std::string_view line);

// Compact, keys in their order, invalid UTF-8 written as U+FFFD.
std::string DumpOrdered(const nlohmann::ordered_json& j);

// Role, profile, binary path and hash equal (pid and start time aside).
bool SameIdentity(const Info& a, const Info& b);

}  // namespace kivo::desktopprocess
