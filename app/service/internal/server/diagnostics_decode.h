// Strict decoders of the diagnostics routes' bodies and query.
//
// Each accepts only the keys its record lists, each once and of its JSON
// type, and nothing after the object. The error texts name the fault for
// the service's own log; the routes answer every one of them alike (400
// "invalid_argument"), so they never reach a client.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/service/internal/server/diagnostics_port.h"
#include "internal/base/error.h"

namespace kivo::server {

// The raw values of a log-level change: exactly `target`, `level` and
// `duration_seconds`.
struct DiagnosticFieldValues {
  nlohmann::json target, level, duration_seconds;
};
Result<DiagnosticFieldValues> DiagnosticFields(std::string_view body);

// "local" or "remote" from a query holding exactly one key, `target`, once.
Result<std::string> ParseDiagnosticTarget(std::string_view raw_query);

Result<ResourceSample> DecodeResourceSample(std::string_view body);
Result<QuickPanelSample> DecodeQuickPanelSample(std::string_view body);
Result<ExceptionReport> DecodeExceptionReport(std::string_view body);

}  // namespace kivo::server
