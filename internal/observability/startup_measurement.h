// One start-up attempt of a program as its start-up journal keeps it and
// the metrics export records it: the product, version, kind of launch,
// whether the service was started or reused, the phase it is (or ended)
// in, its result and code, its whole duration and the phases it left.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::observability {

struct StartupStage {
  std::string phase;        // "phase"
  int64_t duration_ms = 0;  // "duration_ms"
  bool operator==(const StartupStage&) const = default;
};

struct StartupMeasurement {
  std::string product;      // "product": "desktop" or "mobile"
  std::string version;      // "version"
  std::string kind = "normal";       // "kind"
  std::string service = "unknown";   // "service"
  std::string phase;                 // "phase"
  std::string result = "running";    // "result"
  std::string code;                  // "code", left out when empty
  int64_t duration_ms = 0;           // "duration_ms"
  std::vector<StartupStage> stages;  // "stages", left out when empty
  bool operator==(const StartupMeasurement&) const = default;
};

}  // namespace kivo::observability
