// The logging and telemetry settings of config.toml, their defaults and
// their check. The telemetry controller itself lives beside this file once
// it is built; the configuration reads and checks these records.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kivo::observability {

// The collector base URL fixed at build time; empty: this build has no
// built-in collector, so the default endpoint is empty too.
inline constexpr std::string_view kBuiltinAnalyticsBaseURL = "";

struct Logging {
  std::string level;  // "level": debug, info, warn or error
  bool operator==(const Logging&) const = default;
};

struct Signal {
  bool enabled = false;  // "enabled"
  bool operator==(const Signal&) const = default;
};

struct LogsSignal {
  bool enabled = false;  // "enabled"
  std::string level;     // "level"
  bool operator==(const LogsSignal&) const = default;
};

struct Telemetry {
  bool enabled = false;   // "enabled"
  std::string endpoint;   // "endpoint"
  LogsSignal logs;        // "logs"
  Signal metrics;         // "metrics"
  Signal analytics;       // "analytics"
  Signal traces;          // "traces"
  bool operator==(const Telemetry&) const = default;
};

struct Config {
  Logging logging;
  Telemetry telemetry;
  bool operator==(const Config&) const = default;
};

// Logging "info"; telemetry on with every signal on, remote logs at "warn",
// the endpoint the built-in base URL without trailing "/" plus "/i" (empty
// when the build fixes none).
Config Default();

// The levels first, then the endpoint; see the messages in config.cc.
Status Validate(const Config& c);

}  // namespace kivo::observability
