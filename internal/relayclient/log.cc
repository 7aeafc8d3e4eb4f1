#include "internal/relayclient/log.h"

#include <chrono>

#include "internal/runtime/context.h"

namespace kivo::relayclient {

namespace {

// The relay codes a step record may carry (what the log filter accepts for
// the event); any other code would be dropped from the line.
bool LoggableCode(std::string_view message, std::string_view code) {
  static constexpr std::string_view kBoth[] = {
      "dns",           "tls",           "timeout",          "conflict",          "cancelled",
      "not_found",     "unavailable",   "limit_exceeded",   "address_blocked",   "invalid_argument",
      "invalid_response", "auth_unavailable", "redirect_blocked", "permission_denied", "resource_exhausted",
      "invalid_storage_url"};
  static constexpr std::string_view kReceiveOnly[] = {"eof", "policy", "stream_read"};
  for (std::string_view c : kBoth) {
    if (c == code) return true;
  }
  if (message != kLogReceive) return false;
  for (std::string_view c : kReceiveOnly) {
    if (c == code) return true;
  }
  return false;
}

// The relay code of a failure that is not the relay's: a deadline is a
// timeout; otherwise the error keeps its own code (a refused argument, a
// full disk, a withdrawn permission) when a step record can carry it, and
// is "unavailable" only when it has none.
std::string OtherCode(std::string_view message, const base::Error& e) {
  if (e.Is(runtime::kDeadlineExceeded)) return "timeout";
  const base::Error* coded = e.FindCoded();
  if (coded != nullptr && LoggableCode(message, coded->code())) return coded->code();
  return "";
}

}  // namespace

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
      if (err->is_relay()) {
        code = !err->diagnostic().empty() ? err->diagnostic() : err->code();
      } else {
        code = OtherCode(message, *err->other());
        // A cancellation the caller coded as its own is still one.
        if (code == "cancelled") res = "cancelled";
      }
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
