// Product analytics, the parts that decide what may leave the machine:
// the anonymous identity file, the allow-list every usage event is checked
// against, the properties an event carries, and the outbound filter that
// rebuilds every event of an upload from allow-listed keys before it is
// sent (exception events by their own filter).
//
// The identity is "analytics-id" in the profile directory (0600): 32
// lower-case hex digits of 16 random bytes, no line end. Destroying it
// overwrites it with "disabled" and removes it, so a switch-on later starts
// a new identity.
//
// Thread-safety: pure functions and file operations confined to one
// directory.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include <nlohmann/json_fwd.hpp>

#include "internal/observability/transport.h"
#include "internal/runtime/clock.h"

namespace kivo::observability {

inline constexpr size_t kAnalyticsBatch = 64;
inline constexpr size_t kMaxAnalyticsBody = 524288;
inline constexpr size_t kMaxUsageEvent = 2048;

// Reads the identity of `dir`, creating it when missing (a "disabled" file
// counts as missing). Errors: "invalid identity file" (not a regular file,
// a link, or replaced while read), "invalid identity", and file errors.
Result<std::string> AnalyticsIdentity(const std::string& dir);
// Overwrites the identity with "disabled" and removes it; a missing file
// is success, a link is removed.
Status ClearAnalyticsIdentity(const std::string& dir);
// Switching analytics off: the identity, the daily markers and every crash
// file but this process's own crash text go. Fails when the identity or
// the markers could not be destroyed.
Status ClearAnalyticsData(const std::string& dir);

// --- daily activity markers ---
// One marker per once-a-day event, in the profile directory (0600):
// {"identity":"<32 hex>","day":"YYYY-MM-DD"} and a line feed. A marker of
// another identity marks nothing.
inline constexpr std::string_view kRemoteDayMarker = "analytics-remote-day";
inline constexpr std::string_view kActiveDayMarker = "analytics-active-day";

// The UTC calendar day of `t`, "YYYY-MM-DD".
std::string DayOf(runtime::TimePoint t);
// Whether `day` is a real date written exactly in that form.
bool ValidDay(std::string_view day);
// The day `identity` last marked in marker `name`; empty when none (or of
// another identity). Removes a leftover temporary file first. An
// unreadable, foreign-typed or invalid marker is an error: that slot sends
// nothing.
Result<std::string> LoadDailyMarker(const std::string& dir, std::string_view name, std::string_view identity);
// Writes marker `name` through its temporary file, flushed before the
// rename.
Status WriteDailyMarker(const std::string& dir, std::string_view name, std::string_view identity,
                        std::string_view day);
// Removes both markers and their temporary files; a missing directory or
// file is fine.
Status ClearDailyMarkers(const std::string& dir);

struct UsageEvent {
  std::string name, product, result, code, content_kind, action_category, source_kind;
};

// Whether `e` passes the allow-list; a failure without a valid code gets
// "internal".
bool CheckUsageEvent(UsageEvent& e);
// "cli", "desktop" or "mobile"; anything else "cli".
std::string NormalizeProduct(std::string_view product);
// The properties of a checked usage event, in their order.
nlohmann::ordered_json UsageProperties(const UsageEvent& e, std::string_view default_product,
                                       std::string_view version);

// The upload `req` as it may leave: only a batch of at most 64 events to
// `host` (scheme and authority of the endpoint) at "/batch/" without a
// query, each usage event rebuilt with its allow-listed properties (at
// most 2048 bytes), each exception event by FilterExceptionEvent. Errors
// fail the whole batch: "invalid analytics destination", "invalid
// analytics batch", "oversize analytics event", and the exception filter's.
Result<HttpRequest> FilterAnalyticsUpload(const HttpRequest& req, std::string_view host, std::string_view identity);
// One "$exception" event rebuilt from its known keys with cleaned values.
Result<nlohmann::ordered_json> FilterExceptionEvent(const nlohmann::json& raw, std::string_view identity);

}  // namespace kivo::observability
