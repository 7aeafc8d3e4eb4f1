/*
 * Decodes diagnostics input: JSON bodies into field values, samples and reports, and one URL query
 * into a target. The body decoders start with Object, which reduces parser errors to a few fixed
 * texts, then walk the members once and stop at the first refusal. Required members are checked
 * after the walk, when every name has been seen. What null means differs by decoder: it is kept as
 * a value, counted as present, skipped or refused. No state is kept between calls.
 */
#include "app/service/internal/server/diagnostics_decode.h"

#include <array>
#include <cmath>
#include <set>

#include "app/service/internal/server/http.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::server {
namespace {

using nlohmann::json;

// DiagnosticFields compares one of these texts, so rewording "invalid or duplicate field" in
// Object changes its answer too.
std::unexpected<Error> Bad(const char* text) { return Fail(Error::New(text)); }

// One JSON value that must be an object. ParseStrict already refuses a
// repeated key and anything after the value.
Result<json> Object(std::string_view body) {
  auto j = jsonutil::ParseStrict(body);
  if (!j) {
    // Parser errors are told apart by words in their text, so this depends on the parser's
    // wording. Any error with neither word ends as "object required".
    if (j.error().Text().find("trailing") != std::string::npos) return Bad("trailing input");
    if (j.error().Text().find("duplicate") != std::string::npos) {
      return Bad("invalid or duplicate field");
    }
    return Bad("object required");
  }
  if (!j->is_object()) return Bad("object required");
  return j;
}

// The parser stores 5 as unsigned, but a json value built from a signed 5 is accepted too. -1 is
// refused, and so is 5.0, which is a floating-point value.
bool IsUnsigned(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

bool SetString(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
// Goes through a local string so that a wrong type leaves `out` unset rather than holding an empty
// string.
bool SetString(const json& v, std::optional<std::string>& out) {
  std::string s;
  if (!SetString(v, s)) return false;
  out = std::move(s);
  return true;
}
// Integers count as numbers here: 5 is stored as 5.0.
bool SetNumber(const json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
bool SetUnsigned(const json& v, std::optional<uint64_t>& out) {
  if (!IsUnsigned(v)) return false;
  out = v.get<uint64_t>();
  return true;
}
bool SetBool(const json& v, std::optional<bool>& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Members that DecodeQuickPanelSample keeps as name and text pairs. The array size must match the
// list: a spare slot would be an empty name, and an empty key would then be accepted.
constexpr std::array<std::string_view, 14> kQuickPanelStrings = {
    "trigger", "warmth", "action", "milestone", "stage", "kind", "result", "code", "reason",
    "outcome", "mode", "content_kind", "placement_mode", "placement_fallback"};

// The roles an exception report may name; DecodeResourceSample does not consult this list.
constexpr std::array<std::string_view, 9> kProcessRoles = {
    "cli", "gui", "tray", "kivod", "mobile", "update", "mobile_js", "quick_panel", "ios_metrickit"};

// RFC 3339: "YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)".
bool IsRfc3339(std::string_view s) {
  // Checks the length before reading, so it may be called with a position near or past the end.
  auto digits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  };
  // The shortest valid form, "2024-01-02T03:04:05Z", has 20 characters, so the fixed positions up
  // to 18 can be read once the size has passed.
  if (s.size() < 20 || !digits(0, 4) || s[4] != '-' || !digits(5, 2) || s[7] != '-' ||
      !digits(8, 2) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2) || s[13] != ':' ||
      !digits(14, 2) || s[16] != ':' || !digits(17, 2)) {
    return false;
  }
  auto num = [&](size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  // Each field is checked on its own; second 60 is let through because RFC 3339 allows leap
  // seconds.
  if (num(5) < 1 || num(5) > 12 || num(8) < 1 || num(8) > 31 || num(11) > 23 || num(14) > 59 ||
      num(17) > 60) {
    return false;
  }
  // Index 19 is the first character after the seconds: a fraction, "Z" or an offset.
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A dot must be followed by at least one digit, so "05.Z" is refused.
    if (i == start) return false;
  }
  if (i == s.size() - 1 && (s[i] == 'Z' || s[i] == 'z')) return true;
  // An offset is exactly six characters and must end the text. For "2024-01-02T03:04:05+05:30", i
  // is 19 and 19 + 6 is the size, 25. The length test comes first and guards the reads after it.
  return i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(i + 1, 2) && s[i + 3] == ':' &&
         digits(i + 4, 2) && num(i + 1) <= 23 && num(i + 4) <= 59;
}

Result<ExceptionFrame> DecodeFrame(const json& f) {
  if (!f.is_object()) return Bad("invalid frame");
  ExceptionFrame out;
  for (auto it = f.begin(); it != f.end(); ++it) {
    const auto& k = it.key();
    const json& v = it.value();
    bool ok = true;
    // A null member is passed over before its name is looked at, leaving the field at its default.
    if (v.is_null()) continue;
    if (k == "function") ok = SetString(v, out.function);
    else if (k == "filename") ok = SetString(v, out.filename);
    else if (k == "module") ok = SetString(v, out.module);
    else if (k == "platform") ok = SetString(v, out.platform);
    else if (k == "lang") ok = SetString(v, out.lang);
    else if (k == "lineno" || k == "colno") {
      ok = v.is_number_integer();
      if (ok) (k == "lineno" ? out.lineno : out.colno) = v.get<int64_t>();
    } else if (k == "in_app") {
      ok = v.is_boolean();
      if (ok) out.in_app = v.get<bool>();
    } else {
      return Bad("unknown field");
    }
    if (!ok) return Bad("invalid field type");
  }
  return out;
}

}  // namespace

// Hands the three members on as undecoded JSON, so their types and ranges are left for the caller
// to check.
Result<DiagnosticFieldValues> DiagnosticFields(std::string_view body) {
  auto j = Object(body);
  if (!j) {
    if (j.error().Text() == "invalid or duplicate field") return Bad("invalid field");
    return Fail(j.error());
  }
  DiagnosticFieldValues out;
  int seen = 0;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (it.key() == "target") out.target = it.value();
    else if (it.key() == "level") out.level = it.value();
    else if (it.key() == "duration_seconds") out.duration_seconds = it.value();
    else return Bad("invalid field");
    ++seen;
  }
  // Keys cannot repeat and unknown ones have already returned, so a count of three means that each
  // member is there. A null counts as there.
  if (seen != 3) return Bad("missing field");
  return out;
}

Result<std::string> ParseDiagnosticTarget(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pairs are skipped, so "&target=local&" gives "local".
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return Bad("invalid target");
    size_t eq = pair.find('=');
    // Without "=", the whole pair is the key and the value is empty, which the final check
    // refuses.
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) return Bad("invalid target");
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  // Exactly one pair is allowed: even "target=local&target=local" is refused.
  if (pairs.size() != 1 || pairs[0].first != "target" ||
      (pairs[0].second != "local" && pairs[0].second != "remote")) {
    return Bad("invalid target");
  }
  return pairs[0].second;
}

Result<ResourceSample> DecodeResourceSample(std::string_view body) {
  auto j = Object(body);
  if (!j) return Fail(j.error());
  ResourceSample s;
  std::set<std::string, std::less<>> present;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    // Recorded before the null test, so a required member sent as null counts as present and its
    // field keeps its default.
    present.insert(k);
    bool ok = true;
    bool null = v.is_null();
    if (k == "process_role") ok = null || SetString(v, s.process_role);
    else if (k == "app_state") ok = null || SetString(v, s.app_state);
    else if (k == "power_source") ok = null || SetString(v, s.power_source);
    else if (k == "window_seconds") ok = null || SetNumber(v, s.window_seconds);
    else if (k == "cpu_seconds") ok = null || SetNumber(v, s.cpu_seconds);
    else if (k == "cpu_probe_status") ok = null || SetString(v, s.cpu_probe_status);
    else if (k == "sleep_jumped") ok = null || SetBool(v, s.sleep_jumped);
    else if (k == "memory_footprint_bytes") ok = null || SetUnsigned(v, s.memory_footprint_bytes);
    else if (k == "memory_probe_status") ok = null || SetString(v, s.memory_probe_status);
    else if (k == kManagedHeapKey) ok = null || SetUnsigned(v, s.managed_heap_bytes);
    else if (k == "wakeups") ok = null || SetUnsigned(v, s.wakeups);
    else if (k == "wakeups_probe_status") ok = null || SetString(v, s.wakeups_probe_status);
    else if (k == "context_switches") ok = null || SetUnsigned(v, s.context_switches);
    else if (k == "context_switches_probe_status") {
      ok = null || SetString(v, s.context_switches_probe_status);
    } else {
      return Bad("unknown field");
    }
    if (!ok) return Bad("invalid field type");
  }
  for (const char* k : {"process_role", "app_state", "window_seconds", "cpu_seconds"}) {
    if (!present.contains(k)) return Bad("missing required field");
  }
  return s;
}

Result<QuickPanelSample> DecodeQuickPanelSample(std::string_view body) {
  auto j = Object(body);
  if (!j) return Fail(j.error());
  QuickPanelSample s;
  bool has_event = false;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    // Unlike in the other decoders, null is refused here, even for an optional member.
    if (v.is_null()) return Bad("null field");
    bool ok = true;
    if (k == "event") {
      ok = SetString(v, s.event);
      has_event = true;
    } else if (std::find(kQuickPanelStrings.begin(), kQuickPanelStrings.end(), k) !=
               kQuickPanelStrings.end()) {
      ok = v.is_string();
      // A json object iterates in key order, so `fields` is sorted by name, whatever the order in
      // the body.
      if (ok) s.fields.emplace_back(k, v.get<std::string>());
    } else if (k == "used_search") {
      ok = SetBool(v, s.used_search);
    } else if (k == "used_filter") {
      ok = SetBool(v, s.used_filter);
    } else if (k == "duration_seconds") {
      ok = v.is_number();
      if (ok) s.duration_seconds = v.get<double>();
    } else {
      return Bad("unknown field");
    }
    if (!ok) return Bad("invalid field type");
  }
  // Tests presence, not content: an empty event string passes.
  if (!has_event) return Bad("missing event");
  return s;
}

Result<ExceptionReport> DecodeExceptionReport(std::string_view body) {
  auto j = Object(body);
  if (!j) return Fail(j.error());
  ExceptionReport r;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    bool ok = true;
    if (v.is_null()) continue;
    if (k == "product") ok = SetString(v, r.product);
    else if (k == "process_role") ok = SetString(v, r.process_role);
    else if (k == "type") ok = SetString(v, r.type);
    else if (k == "value") ok = SetString(v, r.value);
    else if (k == "code") ok = SetString(v, r.code);
    else if (k == "fingerprint") ok = SetString(v, r.fingerprint);
    else if (k == "handled") {
      ok = v.is_boolean();
      if (ok) r.handled = v.get<bool>();
    } else if (k == "timestamp") {
      ok = v.is_string() && IsRfc3339(v.get_ref<const std::string&>());
      if (ok) r.timestamp = v.get<std::string>();
    } else if (k == "frames") {
      ok = v.is_array();
      // `ok` in the condition keeps the loop from running on a value that is not an array.
      for (size_t i = 0; ok && i < v.size(); ++i) {
        auto f = DecodeFrame(v[i]);
        // A bad frame refuses the whole report, with the frame's own error text.
        if (!f) return Fail(f.error());
        r.frames.push_back(std::move(*f));
      }
    } else {
      return Bad("unknown field");
    }
    if (!ok) return Bad("invalid field type");
  }
  // One test covers a type that is absent, null or an empty string, since all three leave the
  // field empty.
  if (r.type.empty()) return Bad("missing type");
  // The role is optional, so it is checked against the list only when it is not empty.
  if (!r.process_role.empty() &&
      std::find(kProcessRoles.begin(), kProcessRoles.end(), r.process_role) == kProcessRoles.end()) {
    return Bad("invalid process_role");
  }
  return r;
}

}  // namespace kivo::server
