#include "internal/relayclient/log.h"

#include <chrono>

#include "internal/runtime/context.h"

namespace kivo::relayclient {

void LogRelayStep(const runtime::Context&, Logger* logger, std::string_view message, std::string_view step,
                  std::string_view result, const Error* err, std::vector<LogAttr> attrs) {
  if (logger == nullptr) return;
  std::string res = "succeeded", code;
  if (err != nullptr) {
    if (!err->is_relay() && err->other()->Is(runtime::kCanceled)) {
      res = "cancelled";
      code = "cancelled";
    } else {
      res = "failed";
      if (err->is_relay()) code = !err->diagnostic().empty() ? err->diagnostic() : err->code();
      if (code.empty()) code = "unavailable";
    }
  }
  if (!result.empty()) res = result;
  attrs.push_back({"relay_step", std::string(step)});
  attrs.push_back({"result", res});
  if (err != nullptr) attrs.push_back({"relay_code", code});
  if (err != nullptr && err->is_relay() && err->status() >= 100 && err->status() <= 599)
    attrs.push_back({"http_status", std::to_string(err->status())});
  if (err != nullptr && err->is_relay() && !err->blocked_ip().empty())
    attrs.push_back({"blocked_ip", err->blocked_ip()});
  logger->Log(res == "failed" ? LogLevel::kWarn : LogLevel::kDebug, message, attrs);
}

LogAttr DurationAttr(std::string key, runtime::Duration d) {
  return {std::move(key), std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count())};
}

}  // namespace kivo::relayclient
