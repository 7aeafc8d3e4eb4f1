// The error kinds that decide kivo's exit code, and the small helpers that
// build messages around a cause while keeping the cause reachable.
//
//   UsageError      wrong invocation                          exit 2
//   SilentExit(c)   outcome already printed; print nothing    exit c
//   IncompleteError committed locally, delivery incomplete    exit 4
//   AcquireError    the service could not be found or started exit 1
//
// Each marked error is "text -> marker -> cause": its Text() is the message
// the user reads, the marker is found with Is(), and the cause (for an
// acquire failure) stays in the chain for ReasonOf and kind tests.
//
// Thread-safety: pure functions over immutable values.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace kivo::cli {

inline constexpr ErrorKind kUsageMarker{"usage error"};
inline constexpr ErrorKind kIncompleteMarker{"incomplete"};
inline constexpr ErrorKind kAcquireMarker{"acquire"};

// The profile is not initialised (exit 6).
inline constexpr ErrorKind kNotInitialized{
    "profile is not initialized yet; run `kivo init` to get started (or `kivo migrate` to import Kivo v1 history)"};
// Nothing when the profile of `dir` is initialised; the state reader's error;
// else kNotInitialized.
Status RequireInitialized(const std::string& dir);

Error UsageError(std::string message);
bool IsUsage(const Error& e);

// Exit codes 1 to 6.
Error SilentExit(int code);
std::optional<int> SilentExitCode(const Error& e);

Error IncompleteError(std::string message);
bool IsIncomplete(const Error& e);

Error AcquireError(const Error& cause);
// The acquire error in e's chain (the error that carries the message), or
// nullptr.
const Error* FindAcquire(const Error& e);

// An error whose text is `text` (already holding the cause's text where the
// message shows it) and whose cause is `cause`.
Error Wrapf(std::string text, const Error& cause);

// True when the failure is the peer closing the connection: end of file,
// unexpected end of file, connection reset or broken pipe. Services that
// shut down drop connections this way.
bool ClosedByPeer(const Error& e);

}  // namespace kivo::cli
