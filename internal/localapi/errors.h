// Errors of the local API client.
//
// A refused call is an Error whose Text() is exactly the refusal's message;
// the reason code and HTTP status ride in its cause chain, so callers read
// them with ReasonOf and AsRefusal and still test fixed errors with Is().
// The fixed errors are kinds, compared by identity:
//   err.Is(kServiceNotRunning), err.Is(kServiceShuttingDown), ...
//
// Thread-safety: pure functions over immutable values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::api {

inline constexpr ErrorKind kServiceNotRunning{"the kivo service is not running"};
inline constexpr ErrorKind kServiceShuttingDown{"the kivo service is shutting down"};
inline constexpr ErrorKind kServiceReplaced{"the kivo service was replaced"};

// What a refusal carries besides its text.
struct Refusal {
  std::string message;
  std::string reason;
  int64_t status = 0;  // 0 where the route does not record it
};

// The error value of a refused call: Text() == message.
Error MakeRefusal(std::string message, std::string reason, int64_t status);
// The refusal found in the error's chain, if any.
std::optional<Refusal> AsRefusal(const Error& e);

// The reason code an error carries: a refusal's reason, else the code of an
// engine error in the chain, else "".
std::string ReasonOf(const Error& e);
std::string ReasonOf(const Status& s);

// The body of every refusal the service sends: {"error", "reason"}.
struct ErrorBody {
  std::string error;
  std::string reason;
};
// Decodes leniently: fields read before a failure stand, failures ignored.
ErrorBody ParseErrorBody(std::string_view text);

// An engine error record {code, message, retryable, retry_after_ms} as an
// Error (Text() "code: message").
Error EngineError(std::string code, std::string message, bool retryable = false,
                  int64_t retry_after_ms = 0);

}  // namespace kivo::api
