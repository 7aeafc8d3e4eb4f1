// The closed word lists that every telemetry record is checked against:
// signals, drop reasons and export failure codes (which index the
// controller's counters), reason codes, pipeline stages with their results,
// backends, content kinds and the patterns of versions, exception types and
// fingerprints. Keeping every exported value inside these lists is what
// keeps clipboard content out of logs, metrics, traces and analytics.
//
// Thread-safety: constant tables and pure functions.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace kivo::observability {

enum class SignalId : size_t { kLocalLogs = 0, kRemoteLogs = 1, kMetrics = 2, kAnalytics = 3, kTraces = 4 };
inline constexpr size_t kSignalCount = 5;
inline constexpr std::array<std::string_view, kSignalCount> kSignalNames = {"local_logs", "remote_logs", "metrics",
                                                                            "analytics", "traces"};

enum class DropReason : size_t { kQueueFull = 0, kOversize = 1, kInvalidRecord = 2, kSinkFailed = 3, kDisabledDiscard = 4 };
inline constexpr size_t kDropReasonCount = 5;
inline constexpr std::array<std::string_view, kDropReasonCount> kDropReasonNames = {
    "queue_full", "oversize", "invalid_record", "sink_failed", "disabled_discard"};

// In this order: the place of a code indexes the per-code failure counters.
inline constexpr std::array<std::string_view, 7> kFailureCodes = {"dns",          "tls",         "timeout",
                                                                  "rate_limited", "unauthorized", "unavailable",
                                                                  "internal"};
// The place of `code` in kFailureCodes; kFailureCodes.size() when absent.
size_t FailureCodeIndex(std::string_view code);

inline constexpr std::string_view SignalName(SignalId s) { return kSignalNames[static_cast<size_t>(s)]; }
inline constexpr std::string_view DropReasonName(DropReason r) { return kDropReasonNames[static_cast<size_t>(r)]; }

// Whether `s` is exactly one of `words`: the form every closed list of
// this package is checked in.
inline bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// One of the 26 reason codes, exactly (case-sensitive, whole word).
bool ValidCode(std::string_view code);
// Whether `result` is allowed for pipeline `stage`; an unknown stage allows
// nothing.
bool StageAllows(std::string_view stage, std::string_view result);
bool ValidStage(std::string_view stage);
bool ValidBackend(std::string_view backend);
bool ValidContentKind(std::string_view kind);

// Whole-text matches of ^[A-Za-z0-9._+-]{1,64}$, ^[A-Za-z0-9._:-]{1,64}$
// and ^[A-Za-z0-9._:/-]{1,128}$.
bool ValidVersion(std::string_view v);
bool ValidExceptionType(std::string_view t);
bool ValidFingerprint(std::string_view f);

}  // namespace kivo::observability
