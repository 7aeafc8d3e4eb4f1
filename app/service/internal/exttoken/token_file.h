// The external API's token file, `external-api.token` in the profile
// directory: one bearer token of 52 characters ("kivo_ext_" and 43
// characters of unpadded URL-safe base64 of 32 random bytes) and a line
// feed, in a regular file of mode exactly 0600.
//
// Read refuses anything else (another mode, a link, a special file, a file
// swapped between the status query and the open, a token of any other
// form) with kTokenUnavailable; a missing file is kTokenMissing. Update
// creates the token when missing, or replaces it when rotating, under the
// advisory lock `.external-api-token.lock`, so the service and the command
// line never create two tokens between them. The file is replaced through
// a private temporary file and a rename; a failed write leaves the old file.
// CreateStaging makes the API's upload staging directory empty and 0700.
//
// Thread-safety: free functions; writers exclude each other through the
// lock file (also across processes). Readers take no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::exttoken {

inline constexpr std::string_view kFileName = "external-api.token";
inline constexpr std::string_view kLockName = ".external-api-token.lock";
inline constexpr std::string_view kPrefix = "kivo_ext_";
inline constexpr size_t kTokenSize = 52;

inline constexpr ErrorKind kTokenUnavailable{"external API token file is unavailable or invalid"};
inline constexpr ErrorKind kTokenMissing{"external API token file does not exist", "not_found"};

// The token (without its line feed).
Result<std::string> Read(const std::string& dir);
// Read with `between` run after the status query and before the open: a
// test's way into the window in which a swapped file would slip through.
Result<std::string> ReadWith(const std::string& dir, const std::function<void()>& between);
// The token in force after the call.
Result<std::string> Update(const std::string& dir, bool rotate);
Status CreateStaging(const std::string& path);
// True when `token` has the token's exact form.
bool ValidToken(std::string_view token);

}  // namespace kivo::exttoken
