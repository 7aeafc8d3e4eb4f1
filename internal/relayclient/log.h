// The relay's structured step records ("sync.relay_send",
// "sync.relay_receive"): a step name, a result, a relay code, an HTTP
// status and durations in whole microseconds, at warning level for failed
// steps and debug otherwise. Values that could carry content never appear.
//
// Thread-safety: a Logger is called from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/relayclient/error.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::relayclient {

enum class LogLevel { kDebug, kWarn };

struct LogAttr {
  std::string key;
  std::string value;
  bool operator==(const LogAttr&) const = default;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool DebugEnabled() const = 0;
  virtual void Log(LogLevel level, std::string_view message, std::span<const LogAttr> attrs) = 0;
};

inline constexpr std::string_view kLogSend = "sync.relay_send";
inline constexpr std::string_view kLogReceive = "sync.relay_receive";

// One record: `err` decides result and relay code ("cancelled" for a
// cancelled context); a non-empty `result` replaces the result.
void LogRelayStep(const runtime::Context& ctx, Logger* logger, std::string_view message, std::string_view step,
                  std::string_view result, const Error* err, std::vector<LogAttr> attrs);
inline void LogSendStep(const runtime::Context& ctx, Logger* logger, std::string_view step, std::string_view result,
                        const Error* err, std::vector<LogAttr> attrs = {}) {
  LogRelayStep(ctx, logger, kLogSend, step, result, err, std::move(attrs));
}
inline void LogReceiveStep(const runtime::Context& ctx, Logger* logger, std::string_view step,
                           std::string_view result, const Error* err, std::vector<LogAttr> attrs = {}) {
  LogRelayStep(ctx, logger, kLogReceive, step, result, err, std::move(attrs));
}

// A duration in whole microseconds (truncated) as decimal text.
LogAttr DurationAttr(std::string key, runtime::Duration d);

}  // namespace kivo::relayclient
