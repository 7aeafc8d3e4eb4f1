/*
 * Turns start-up phases and their errors into JSON lines built from fixed word lists. Beginning a
 * phase records a started line and hands back a function that later classifies the final error and
 * records the elapsed time. Starts, ends, statuses and waits all pass through Record, which checks
 * the words before anything reaches the segment output. The role is checked once, on opening. An
 * end function needs a live log, which the free Phase ensures by holding it.
 */
#include "internal/observability/startup_log.h"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "internal/fsutil/atomic_file.h"
#include "internal/runtime/context.h"

namespace kivo::observability {
namespace {

constexpr std::string_view kRoles[] = {"gui", "tray", "kivod", "quick_panel"};

constexpr std::string_view kPhases[] = {
    "daemon_config",     "host_open",          "host_plugins_discover", "store_open",
    "history_open",      "identity_open",      "plugins_load",          "cache_open",
    "startup_cleanup",   "engine_start",       "socket_listen",         "http_ready",
    "tray_role_start",   "start_runtime_request", "runtime_start",      "native_ready",
    "runtime_transition", "clipboard_enable",  "transition_lock",       "profile_admission",
    "existing_service",  "cli_login_check",    "service_retirement",    "service_spawn",
    "service_ready",     "tray_request",       "gui_prepare",           "gui_profile",
    "panel_open",        "panel_request",      "win_v_received",        "win_v_register",
    "win_v_dispatched",  "win_v_refresh_retry", "win_v_refresh_startup"};

// Every non-empty code ClassifyStartup returns must be listed here: Record drops the whole line
// over an unlisted code, so a failed phase would show only its started line.
constexpr std::string_view kCodes[] = {"timeout",         "retiring",          "cancelled",
                                       "not_found",       "no_service",        "standalone",
                                       "unavailable",     "unknown_mode",      "cli_temporary",
                                       "desktop_owned",   "process_exited",    "directory_in_use",
                                       "profile_mismatch", "identity_mismatch", "permission_denied",
                                       "plugin_unavailable", "plugin_platform_mismatch"};

template <size_t N>
bool OneOf(const std::string_view (&set)[N], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// The level of an accepted result, or nothing for any other.
std::optional<std::string_view> LevelOf(std::string_view result) {
  // A cancelled phase counts as INFO, not WARN. A word in neither list gives nullopt, which makes
  // Record drop the line.
  if (result == "started" || result == "succeeded" || result == "cancelled" || result == "reused") return "INFO";
  if (result == "failed" || result == "waiting" || result == "rejected" || result == "retrying") return "WARN";
  return std::nullopt;
}

// Walks from the error down through its causes, so a code still matches after outer layers have
// wrapped it.
bool HasCode(const Error& e, std::string_view code) {
  for (const Error* x = &e; x != nullptr; x = x->Cause())
    if (x->code() == code) return true;
  return false;
}

}  // namespace

// The first match wins, so order decides when a chain carries several causes: plugin_unavailable
// with a timeout beneath it gives plugin_unavailable.
StartupOutcome ClassifyStartup(const std::optional<Error>& err) {
  if (!err) return {"succeeded", ""};
  const Error& e = *err;
  for (std::string_view c : {"plugin_unavailable", "plugin_platform_mismatch"})
    if (HasCode(e, c)) return {"failed", std::string(c)};
  if (e.Is(runtime::kDeadlineExceeded) || HasCode(e, "timeout")) return {"failed", "timeout"};
  // Both spellings are accepted and come out as one.
  if (e.Is(runtime::kCanceled) || HasCode(e, "canceled") || HasCode(e, "cancelled")) return {"cancelled", "cancelled"};
  const int err_no = fsutil::ErrnoOf(e);
  if (err_no == EACCES || err_no == EPERM || HasCode(e, "permission_denied")) return {"failed", "permission_denied"};
  if (err_no == ENOENT) return {"failed", "not_found"};
  // Renamed because in_use is not in kCodes.
  if (HasCode(e, "in_use")) return {"failed", "directory_in_use"};
  if (HasCode(e, "identity_mismatch")) return {"failed", "identity_mismatch"};
  return {"failed", "unavailable"};
}

std::shared_ptr<StartupLog> StartupLog::Open(const std::string& profile_dir, std::string_view role,
                                             runtime::Clock& clock) {
  if (!OneOf(kRoles, role)) return nullptr;
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<StartupLog>(new StartupLog(profile_dir, role, clock));
}

void StartupLog::Record(std::string_view phase, std::string_view result, std::string_view code,
                        runtime::Duration d) {
  auto level = LevelOf(result);
  if (!OneOf(kPhases, phase) || !level || (!code.empty() && !OneOf(kCodes, code))) return;
  // Keeps keys in insertion order, so the assignments below fix the layout of the line.
  nlohmann::ordered_json j;
  j["time"] = FormatLogTime(clock_.Now());
  j["level"] = *level;
  j["msg"] = "desktop.startup";
  j["role"] = role_;
  j["phase"] = phase;
  j["result"] = result;
  if (!code.empty()) j["code"] = code;
  // The cast truncates: 1500.9 ms is written as 1500.
  j["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  (void)out_.Append(j.dump());
}

PhaseEnd StartupLog::Phase(std::string_view phase) {
  Record(phase, "started", "", runtime::Duration(0));
  const auto began = clock_.Now();
  // Copied because the end function may outlive the text behind the view.
  std::string name(phase);
  // The end function keeps the log alive only as long as the caller keeps
  // it; a line recorded after Close is dropped.
  return [this, name, began](const std::optional<Error>& err) {
    StartupOutcome o = ClassifyStartup(err);
    Record(name, o.result, o.code, clock_.Now() - began);
  };
}

void StartupLog::Status(std::string_view phase, std::string_view result, std::string_view code) {
  Record(phase, result, code, runtime::Duration(0));
}

void StartupLog::Waiting(std::string_view phase, runtime::Duration waited) { Record(phase, "waiting", "", waited); }

PhaseEnd Phase(const std::shared_ptr<StartupLog>& log, std::string_view phase) {
  if (!log) return [](const std::optional<Error>&) {};
  PhaseEnd end = log->Phase(phase);
  // Holding log keeps the object behind the inner function's raw this pointer alive until the last
  // copy of this function is gone.
  return [log, end](const std::optional<Error>& err) { end(err); };
}

}  // namespace kivo::observability
