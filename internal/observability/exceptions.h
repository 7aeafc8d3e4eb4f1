// Exception reports: one failure of a process described without user
// content — a type from a restricted alphabet, a message reduced to a fixed
// vocabulary, up to 32 stack frames with cleaned file names — with the
// cleaners every path runs, the grouping fingerprint and the per-fingerprint
// and hourly limiter.
//
// The program's own code is marked by kModulePath ("kivo"): a file name
// holding "kivo/" is cut to begin there, and a frame whose file begins
// with "kivo/" or whose function begins with "kivo/" or "kivo::" (the C++
// spelling of the same thing) is in-app. Frames the program captures or
// parses carry kOwnLanguage ("cpp") as platform and language.
//
// Thread-safety: pure functions; ExceptionLimiter is safe from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include <nlohmann/json_fwd.hpp>

#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"

namespace kivo::observability {

inline constexpr std::string_view kModulePath = "kivo";
inline constexpr std::string_view kOwnLanguage = "cpp";
inline constexpr size_t kMaxFrames = 32;
inline constexpr size_t kMaxReportBytes = 16384;

struct ExceptionFrame {
  std::string function;  // "function"
  std::string filename;  // "filename"
  int64_t lineno = 0;    // "lineno"
  int64_t colno = 0;     // "colno"
  std::string module;    // "module"
  bool in_app = false;   // "in_app"
  std::string platform;  // "platform"
  std::string lang;      // "lang"
  bool operator==(const ExceptionFrame&) const = default;
};

struct ExceptionReport {
  std::string product;       // "product"
  std::string process_role;  // "process_role"
  std::string type;          // "type"
  std::string value;         // "value"
  std::string code;          // "code"
  bool handled = false;      // "handled"
  std::string fingerprint;   // "fingerprint"
  std::vector<ExceptionFrame> frames;  // "frames", outermost first
  std::optional<runtime::TimePoint> timestamp;  // "timestamp"; none: the zero time
};

nlohmann::ordered_json ToJson(const ExceptionReport& r);
// Fails on a body that is not a report object.
Result<ExceptionReport> ExceptionReportFromJson(std::string_view body);

// One of the nine process roles.
bool KnownProcessRole(std::string_view role);

std::string SanitizeExceptionType(std::string_view type);
std::string SanitizeExceptionValue(std::string_view value);
std::string SanitizeExceptionFilename(std::string_view name);
std::string SanitizeExceptionFunction(std::string_view name);
std::vector<ExceptionFrame> NormalizeExceptionFrames(std::vector<ExceptionFrame> frames);
ExceptionReport SanitizeExceptionReport(ExceptionReport r);

// The calling thread's stack, outermost first, at most 32 frames, skipping
// the capture itself and `skip` further callers. Functions come from the
// dynamic symbol table (demangled; "<unknown>" where there is none) and
// the file is the object the code lies in: this build has no line table
// reader.
std::vector<ExceptionFrame> CaptureManagedStack(int skip);
// The report of a caught fault: type "runtime.Panic", handled, the
// message of `caught` (an exception's what(), a thrown text itself, else
// the thrown type's name; empty without a value) cleaned into the
// message vocabulary, and the stack from the caller of the builder on.
ExceptionReport BuildPanicReport(std::string_view product, std::string_view role, const std::exception_ptr& caught,
                                 int skip = 0);

// The report's own fingerprint, else 24 hex digits of SHA-256 over product,
// role, type, value and its key frame (the innermost in-app frame, else the
// innermost one).
std::string ComputeExceptionFingerprint(const ExceptionReport& r);

// At most `hourly_cap` reports in any rolling hour, and one report per
// fingerprint per `cooldown`; remembers at most 256 fingerprints. A
// refused report is not remembered.
class ExceptionLimiter {
 public:
  explicit ExceptionLimiter(runtime::Duration cooldown = std::chrono::seconds(600), int hourly_cap = 20);
  bool Allow(const std::string& fingerprint, runtime::TimePoint now) EXCLUDES(mu_);

 private:
  const runtime::Duration cooldown_;
  const size_t cap_;
  base::Mutex mu_;
  std::vector<runtime::TimePoint> recent_ GUARDED_BY(mu_);
  std::map<std::string, runtime::TimePoint> last_ GUARDED_BY(mu_);
};

}  // namespace kivo::observability
