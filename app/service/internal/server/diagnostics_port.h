// DiagnosticsPort: what the diagnostics routes and the fault reports need
// of the service's telemetry controller, and the records clients send it.
//
// The controller keeps the log levels (with their expiring overrides) and
// turns resource samples, Quick Panel samples and exception reports into
// metrics, local log lines and analytics records. The routes decode and
// check a request's shape (diagnostics_decode.h); the controller checks
// the values and refuses with a bare text: "unavailable" once it is closed
// (answered 503), anything else counts as the client's fault (400).
//
// RecoverAndReport hands a fault that escaped a request handler to the
// controller, which builds its report (the fault's text and the stack of
// the thread that caught it) the same way for every program.
//
// Thread-safety: implementations are called from many request threads.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace kivo::server {

// A sample of a desktop process's resource use. Optional members are unset
// when the client left them out or sent null.
struct ResourceSample {
  std::string process_role, app_state;
  std::optional<std::string> power_source;
  double window_seconds = 0, cpu_seconds = 0;
  std::optional<std::string> cpu_probe_status;
  std::optional<bool> sleep_jumped;
  std::optional<uint64_t> memory_footprint_bytes;
  std::optional<std::string> memory_probe_status;
  std::optional<uint64_t> managed_heap_bytes;
  std::optional<uint64_t> wakeups;
  std::optional<std::string> wakeups_probe_status;
  std::optional<uint64_t> context_switches;
  std::optional<std::string> context_switches_probe_status;
};

// The key under which a resource sample carries its managed-heap size.
inline constexpr const char* kManagedHeapKey = "managed_heap_bytes";

// One Quick Panel event: `event` and the string members it sent, the two
// flags and the duration as present or absent.
struct QuickPanelSample {
  std::string event;
  // Every other string member that was sent, by key.
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<bool> used_search, used_filter;
  std::optional<double> duration_seconds;
};

struct ExceptionFrame {
  std::string function, filename;
  int64_t lineno = 0, colno = 0;
  std::string module;
  bool in_app = false;
  std::string platform, lang;
};

struct ExceptionReport {
  std::string product, process_role, type, value, code;
  bool handled = false;
  std::string fingerprint;
  std::vector<ExceptionFrame> frames;
  std::string timestamp;  // RFC 3339, empty when not given
};

class DiagnosticsPort {
 public:
  virtual ~DiagnosticsPort() = default;
  // LogLevelState and TelemetryState in their JSON form, members in the
  // records' order.
  virtual Result<nlohmann::ordered_json> Levels() = 0;
  virtual Result<nlohmann::ordered_json> Telemetry() = 0;
  // Sets (or with `clear`, removes) the override of `target`; answers the
  // LogLevelState after the change.
  virtual Result<nlohmann::ordered_json> SetLevel(const std::string& target, const std::string& level,
                                          int64_t duration_seconds, bool clear) = 0;
  virtual kivo::Status RecordDesktopResourceSample(const ResourceSample& s) = 0;
  virtual kivo::Status RecordDesktopQuickPanelSample(const QuickPanelSample& s) = 0;
  virtual kivo::Status RecordException(const ExceptionReport& r) = 0;
  // Reports `fault` (never null here) as a caught fault of `product` and
  // `role`; never fails and never throws.
  virtual void RecoverAndReport(const std::string& product, const std::string& role,
                                const std::exception_ptr& fault) = 0;
};

// Reports a fault that escaped a handler through `controller` (without a
// controller or a fault, nothing is reported).
void RecoverAndReport(DiagnosticsPort* controller, const std::string& product,
                      const std::string& role, std::exception_ptr fault);

}  // namespace kivo::server
