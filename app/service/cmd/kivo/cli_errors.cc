/*
 * Builds errors as cause chains in which a constant marker records the kind of failure, and finds
 * those markers again later. The builders put the user's text outermost and the marker directly
 * beneath it, so more text can be wrapped around an error without hiding its kind. The lookups
 * search that same chain, so they depend on where the builders place the marker.
 */
#include "app/service/cmd/kivo/cli_errors.h"

#include <array>
#include <string_view>

#include "internal/climigration/state.h"

namespace kivo::cli {
namespace {

constexpr std::array<ErrorKind, 7> kSilent{{{"silent exit 0"}, {"silent exit 1"}, {"silent exit 2"},
                                           {"silent exit 3"}, {"silent exit 4"}, {"silent exit 5"},
                                           {"silent exit 6"}}};

Error Marked(std::string text, const ErrorKind& marker, std::optional<Error> cause) {
  Error m = Error::Of(marker);
  if (cause) m = m.WithCause(*cause);
  return Error::New(std::move(text)).WithCause(m);
}

}  // namespace

Status RequireInitialized(const std::string& dir) {
  auto p = climigration::Profile(dir);
  if (p.error) return Fail(*p.error);
  if (p.state.Ready()) return Ok();
  return Fail(kNotInitialized);
}

Error UsageError(std::string message) { return Marked(std::move(message), kUsageMarker, {}); }
bool IsUsage(const Error& e) { return e.Is(kUsageMarker); }

Error SilentExit(int code) {
  // A code of 0, 7 or below zero becomes 1, which keeps the index inside kSilent and off entry 0,
  // which SilentExitCode does not look for.
  if (code < 1 || code > 6) code = 1;
  return Marked("", kSilent[static_cast<size_t>(code)], {});
}

std::optional<int> SilentExitCode(const Error& e) {
  for (size_t c = 1; c < kSilent.size(); ++c) {
    if (e.Is(kSilent[c])) return static_cast<int>(c);
  }
  return std::nullopt;
}

Error IncompleteError(std::string message) {
  return Marked(std::move(message), kIncompleteMarker, {});
}
bool IsIncomplete(const Error& e) { return e.Is(kIncompleteMarker); }

Error AcquireError(const Error& cause) { return Marked(cause.Text(), kAcquireMarker, cause); }

const Error* FindAcquire(const Error& e) {
  // Stops at the error just above the marker: for Wrapf("x", AcquireError(c)) that is the second
  // link, which carries c's text, not "x".
  for (const Error* p = &e; p != nullptr; p = p->Cause()) {
    const Error* next = p->Cause();
    if (next != nullptr && next->kind() == &kAcquireMarker) return p;
  }
  return nullptr;
}

Error Wrapf(std::string text, const Error& cause) {
  return Error::New(std::move(text)).WithCause(cause);
}

bool ClosedByPeer(const Error& e) {
  static constexpr std::array<std::string_view, 6> kSigns{
      "End of file", "unexpected EOF", "Connection reset by peer", "Broken pipe",
      "the service closed the connection before replying", "EOF"};
  for (const Error* p = &e; p != nullptr; p = p->Cause()) {
    const std::string& m = p->message();
    for (std::string_view s : kSigns) {
      // A bare "EOF" must be the whole message: "EOF while parsing" does not count, while "read:
      // Broken pipe" does.
      if (s == "EOF" ? m == "EOF" : m.find(s) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace kivo::cli
