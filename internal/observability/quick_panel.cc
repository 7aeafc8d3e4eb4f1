/*
 * Checks quick panel samples against fixed word lists and per-event rules, then turns them into
 * log line fields and metric points. Validation has to come first: it fills an empty failure cause
 * with "none", bounds the duration that is later cast to an integer, and makes sure the session
 * flags are present before they are dereferenced. The event name selects both the rule a sample
 * must meet and the instrument it reaches, so a new event needs a branch in the validator and in
 * the recorder. Because attribute words come from closed lists, the number of metric series stays
 * bounded.
 */
#include "internal/observability/quick_panel.h"

#include <cmath>
#include <initializer_list>
#include <string_view>

namespace kivo::observability {
namespace {

using Kind = Instrument::Kind;
using Words = std::initializer_list<std::string_view>;

bool In(std::string_view v, Words allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// Takes the named arrays below, which do not convert to an initializer_list.
template <size_t N>
bool In(std::string_view v, const std::string_view (&allowed)[N]) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// Empty means "not set" and passes here; whether an event needs the field is decided in
// ValidateQuickPanelSample.
bool EmptyOr(std::string_view v, Words allowed) { return v.empty() || In(v, allowed); }

// Kept apart from the action stages: the vocabulary check accepts a word from either list, but
// each event that needs a stage accepts just one of them.
constexpr std::string_view kOpenStages[] = {"placement",     "focus_wait",    "first_frame",    "history_load",
                                            "main_dispatch", "window_create", "process_launch", "target_capture"};
constexpr std::string_view kActionStages[] = {"apply", "total", "prepare", "focus_return"};
// Leaves out "dispatched", which the vocabulary allows for result but which only the action events
// may carry.
constexpr std::string_view kEnded[] = {"succeeded", "failed", "cancelled"};

// Tests every word field whatever the event is, because QuickPanelLineFields writes any field that
// is set, even one the event does not use. The event name itself is not tested here.
bool Vocabulary(const QuickPanelSample& s) {
  bool stage = s.stage.empty() || In(s.stage, kOpenStages) || In(s.stage, kActionStages);
  return stage && EmptyOr(s.trigger, {"cli", "hotkey", "keep_open", "tray_menu", "double_tap", "main_window"}) &&
         EmptyOr(s.warmth, {"cold", "warm", "already_visible"}) && EmptyOr(s.action, {"open", "toggle", "favorites"}) &&
         EmptyOr(s.milestone, {"first_frame", "input_ready", "history_ready"}) &&
         EmptyOr(s.kind, {"copy", "paste", "plain_paste", "plugin_action", "paste_keep_open"}) &&
         EmptyOr(s.result, {"succeeded", "failed", "cancelled", "dispatched"}) &&
         EmptyOr(s.code, {"none", "timeout", "internal", "ipc_failed", "launch_failed", "window_failed",
                          "history_failed", "admission_rejected", "service_unavailable"}) &&
         EmptyOr(s.reason, {"none", "busy", "focus", "input", "plain", "target", "timeout", "internal", "clipboard",
                            "protected", "permission", "unsupported"}) &&
         EmptyOr(s.outcome, {"copied", "pasted", "failed", "superseded", "plugin_action", "dismissed_blur",
                             "dismissed_escape", "dismissed_toggle"}) &&
         EmptyOr(s.mode, {"local_filter", "remote_query"}) &&
         EmptyOr(s.content_kind, {"text", "files", "image", "mixed", "unknown"}) &&
         EmptyOr(s.placement_mode, {"caret", "center", "cursor"}) &&
         EmptyOr(s.placement_fallback, {"none", "caret_to_cursor", "caret_to_control", "cursor_to_center"});
}

// Whole milliseconds, half away from zero (std::round), for a duration the
// checks have kept below 2^63 ms.
int64_t WholeMilliseconds(double seconds) { return static_cast<int64_t>(std::round(seconds * 1000)); }

bool DurationFits(double seconds) {
  // NaN and the infinities must go first: casting them to an integer would be undefined.
  if (!std::isfinite(seconds) || seconds < 0) return false;
  // Rounds just as WholeMilliseconds does, so what passes can be cast. The bound is 2^63 itself
  // because a double cannot hold 2^63 - 1; a product that overflows to infinity fails the
  // comparison too.
  return std::round(seconds * 1000) < 9223372036854775808.0;  // 2^63
}

// "succeeded" goes with copies and plug-in actions, "dispatched" with the
// pastes; a failure or a cancellation with any kind.
bool ResultFitsKind(const QuickPanelSample& s) {
  if (s.result == "failed" || s.result == "cancelled") return true;
  if (s.result == "succeeded") return s.kind == "copy" || s.kind == "plugin_action";
  if (s.result == "dispatched") return In(s.kind, {"paste", "plain_paste", "paste_keep_open"});
  // An empty result ends here, which makes the result mandatory for both action events.
  return false;
}

// A failure names its cause; anything else names none ("none" when empty).
bool FailureField(const std::string& result, std::string& field) {
  if (result == "failed") return !field.empty() && field != "none";
  // Writes into the sample, so the log line and the metric attribute both say "none". A
  // "cancelled" with an empty cause becomes "none" and passes; a "succeeded" with "timeout" is
  // refused.
  if (field.empty()) field = "none";
  return field == "none";
}

// Bucket bounds in seconds, from 5 ms to 10 s: 16 bounds make 17 buckets, the last for anything
// longer.
const std::vector<double> kLatency = {0.005, 0.01, 0.02, 0.035, 0.05, 0.075, 0.1, 0.15,
                                      0.2,   0.3,  0.5,  0.75,  1,    2,     5,   10};
const std::vector<double> kSession = {0.25, 0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300};

}  // namespace

// Changes the sample only when it accepts it: FailureField is the last test in its chains and
// fills the field only on the way to true.
bool ValidateQuickPanelSample(QuickPanelSample& s) {
  if (!Vocabulary(s)) return false;
  // Applies to events that need no duration as well, since any duration present is converted for
  // the log line.
  if (s.duration_seconds && !DurationFits(*s.duration_seconds)) return false;
  const bool has_duration = s.duration_seconds.has_value();
  const std::string& e = s.event;
  if (e == "open_attempt") {
    return !s.trigger.empty() && !s.warmth.empty() && !s.action.empty() && In(s.result, kEnded) &&
           FailureField(s.result, s.code);
  }
  if (e == "open_duration") return !s.milestone.empty() && !s.trigger.empty() && !s.warmth.empty() && has_duration;
  if (e == "open_stage") return In(s.stage, kOpenStages) && !s.warmth.empty() && has_duration;
  // Needs no duration, as the event is only counted.
  if (e == "open_slow") return In(s.stage, kOpenStages) && !s.warmth.empty();
  if (e == "action_result") return !s.kind.empty() && ResultFitsKind(s) && FailureField(s.result, s.reason);
  if (e == "action_duration") {
    return !s.kind.empty() && In(s.stage, kActionStages) && ResultFitsKind(s) && has_duration;
  }
  if (e == "search") return !s.mode.empty() && In(s.result, kEnded) && has_duration;
  if (e == "preview") return !s.content_kind.empty() && In(s.result, kEnded) && has_duration;
  // Tests that the flags are present, not that they are true: a flag holding false passes.
  if (e == "session") return !s.outcome.empty() && s.used_search && s.used_filter && has_duration;
  // An unknown or empty event is refused.
  return false;
}

std::map<std::string, LineValue> QuickPanelLineFields(const QuickPanelSample& s) {
  std::map<std::string, LineValue> f = {{"event", s.event}};
  const std::pair<const char*, const std::string*> strings[] = {
      {"trigger", &s.trigger}, {"warmth", &s.warmth},   {"action", &s.action},
      {"milestone", &s.milestone}, {"stage", &s.stage}, {"kind", &s.kind},
      {"result", &s.result},   {"code", &s.code},       {"reason", &s.reason},
      {"outcome", &s.outcome}, {"mode", &s.mode},       {"content_kind", &s.content_kind},
      {"placement_mode", &s.placement_mode}, {"placement_fallback", &s.placement_fallback},
  };
  for (const auto& [key, value] : strings) {
    if (!value->empty()) f.emplace(key, *value);
  }
  // A flag that is present but false is still written; only an absent one is left out.
  if (s.used_search) f.emplace("used_search", *s.used_search);
  if (s.used_filter) f.emplace("used_filter", *s.used_filter);
  // The line carries rounded milliseconds while the histograms get the seconds unrounded: 0.0625 s
  // is 62.5 ms, written as 63.
  if (s.duration_seconds) f.emplace("duration_ms", WholeMilliseconds(*s.duration_seconds));
  return f;
}

// Counters pass no bounds; histograms use seconds, the unit of duration_seconds, so Record needs
// no conversion.
QuickPanelInstruments::QuickPanelInstruments(const AddInstrument& add)
    : open_attempts_(add("kivo.quick_panel.open.attempts", "{attempt}", Kind::kIntCounter, {})),
      open_duration_(add("kivo.quick_panel.open.duration", "s", Kind::kHistogram, kLatency)),
      open_stage_duration_(add("kivo.quick_panel.open.stage.duration", "s", Kind::kHistogram, kLatency)),
      open_slow_(add("kivo.quick_panel.open.slow", "{attempt}", Kind::kIntCounter, {})),
      action_results_(add("kivo.quick_panel.action.results", "{action}", Kind::kIntCounter, {})),
      action_duration_(add("kivo.quick_panel.action.duration", "s", Kind::kHistogram, kLatency)),
      sessions_(add("kivo.quick_panel.sessions", "{session}", Kind::kIntCounter, {})),
      session_duration_(add("kivo.quick_panel.session.duration", "s", Kind::kHistogram, kSession)),
      search_duration_(add("kivo.quick_panel.search.duration", "s", Kind::kHistogram, kLatency)),
      preview_duration_(add("kivo.quick_panel.preview.duration", "s", Kind::kHistogram, kLatency)) {}

// Expects a sample that ValidateQuickPanelSample accepted; an event matching no branch records
// nothing.
void QuickPanelInstruments::Record(const QuickPanelSample& s) {
  const std::string& e = s.event;
  // The 0 never reaches a histogram for a validated sample, because the events that record d
  // require a duration.
  const double d = s.duration_seconds.value_or(0);
  if (e == "open_attempt") {
    open_attempts_->Add({{"trigger", s.trigger}, {"warmth", s.warmth}, {"action", s.action}, {"result", s.result},
                         {"code", s.code}},
                        int64_t{1});
  } else if (e == "open_duration") {
    open_duration_->Record({{"milestone", s.milestone}, {"trigger", s.trigger}, {"warmth", s.warmth}}, d);
  } else if (e == "open_stage") {
    open_stage_duration_->Record({{"stage", s.stage}, {"warmth", s.warmth}}, d);
  } else if (e == "open_slow") {
    open_slow_->Add({{"stage", s.stage}, {"warmth", s.warmth}}, int64_t{1});
  } else if (e == "action_result") {
    action_results_->Add({{"kind", s.kind}, {"result", s.result}, {"reason", s.reason}}, int64_t{1});
  } else if (e == "action_duration") {
    action_duration_->Record({{"kind", s.kind}, {"stage", s.stage}, {"result", s.result}}, d);
  } else if (e == "search") {
    search_duration_->Record({{"mode", s.mode}, {"result", s.result}}, d);
  } else if (e == "preview") {
    preview_duration_->Record({{"content_kind", s.content_kind}, {"result", s.result}}, d);
  } else if (e == "session") {
    // The flags are boolean attributes, not the words "true" and "false".
    sessions_->Add({{"outcome", s.outcome}, {"used_search", *s.used_search}, {"used_filter", *s.used_filter}},
                   int64_t{1});
    // Leaves the flags out to keep the histogram small: eight outcomes make at most 8 series here,
    // against 8 x 2 x 2 = 32 for the counter.
    session_duration_->Record({{"outcome", s.outcome}}, d);
  }
}

}  // namespace kivo::observability
