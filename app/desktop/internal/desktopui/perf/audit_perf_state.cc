/*
 * Decodes the service's JSON performance replies and runs the loading behind the page. A load
 * passes from loadAuditPerf to a job on the feed, which makes two requests in turn, decodes both
 * and hands one perfLoad back to applyLoad, where the state is written. Window and filter changes
 * go through the query key, so a changed query counts as due even when the data on show is fresh.
 * The sequence number ties a result to the request that started it, and the loading mark keeps a
 * second load from starting meanwhile.
 */
#include "app/desktop/internal/desktopui/perf/audit_perf_state.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"
#include "app/desktop/internal/desktopui/perf/perf_view.h"
#include "internal/localapi/errors.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// ---- decoding ----

// Reads the fields of one object; the first wrong type is kept as the
// error, naming the field by its path.
class Fields {
 public:
  // Only a reference to `j` is kept, so the JSON value must outlive this reader. A value that is
  // not an object fails at once under its own path.
  Fields(const Json& j, std::string path) : j_(j), path_(std::move(path)) {
    if (!j_.is_object()) fail("");
  }
  const std::optional<Error>& error() const { return error_; }
  void text(const char* key, std::string& out) {
    if (auto* v = find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key);
    }
  }
  void flag(const char* key, bool& out) {
    if (auto* v = find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key);
    }
  }
  void number(const char* key, double& out) {
    if (auto* v = find(key)) {
      if (v->is_number()) out = v->get<double>();
      else fail(key);
    }
  }
  void integer(const char* key, int64_t& out) {
    if (auto* v = find(key)) {
      // A float such as 3.0 is refused here, while `number` above accepts integers and floats
      // alike.
      if (v->is_number_integer()) out = v->get<int64_t>();
      else fail(key);
    }
  }
  void bytes(const char* key, uint64_t& out) {
    if (auto* v = find(key)) {
      // The JSON library stores integers as signed or unsigned, so both kinds are accepted. A
      // negative one is refused, because converting it to uint64_t would wrap to a huge byte
      // count.
      if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) out = v->get<uint64_t>();
      else fail(key);
    }
  }
  // Reads an array element by element and stops at the first bad one. `each` fills a fresh T and
  // returns false on failure; it also receives the element's path, so nested readers can name
  // fields precisely, as in "summary.processes[2].id". Elements read before a failure stay in
  // `out`, so callers check error() before using the result.
  template <class T, class Each>
  void list(const char* key, std::vector<T>& out, Each each) {
    auto* v = find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(key);
    out.reserve(v->size());
    for (size_t i = 0; i < v->size() && !error_; ++i) {
      T x{};
      if (!each((*v)[i], x, fmt::format("{}.{}[{}]", path_, key, i))) {
        // An object reader has already passed its more precise error through `take`. Plain value
        // readers only return false, so the element's index is recorded here for them.
        if (!error_) fail(fmt::format("{}[{}]", key, i));
        return;
      }
      out.push_back(std::move(x));
    }
  }
  void take(const std::optional<Error>& inner) {
    if (inner && !error_) error_ = inner;
  }

 private:
  const Json* find(const char* key) {
    // After the first error each further lookup finds nothing, so the remaining reads do nothing
    // and the first error survives. A null field counts as missing and leaves the output at its
    // default.
    if (error_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(std::string_view key) {
    if (error_) return;
    std::string where = key.empty() ? path_ : path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    // An empty path and key mean the whole reply had the wrong shape, so the message says "reply"
    // instead of naming a field.
    error_ = Error::Coded("invalid_response", "performance record: unexpected " + (where.empty() ? "reply" : where));
  }
  const Json& j_;
  std::string path_;
  std::optional<Error> error_;
};

// The unused path parameter gives this and the next three readers the signature that Fields::list
// calls.
bool readDouble(const Json& j, double& out, const std::string&) {
  if (!j.is_number()) return false;
  out = j.get<double>();
  return true;
}
bool readBytes(const Json& j, uint64_t& out, const std::string&) {
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0)) {
    out = j.get<uint64_t>();
    return true;
  }
  return false;
}
bool readTime(const Json& j, int64_t& out, const std::string&) {
  if (!j.is_number_integer()) return false;
  out = j.get<int64_t>();
  return true;
}
bool readFlag(const Json& j, bool& out, const std::string&) {
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}

std::optional<Error> readSeries(const Json& j, AuditPluginPerfSeries& s, const std::string& path) {
  Fields f(j, path);
  f.text("id", s.id);
  f.text("name", s.name);
  f.text("runtime", s.runtime);
  f.integer("pid", s.pid);
  f.flag("running", s.running);
  f.number("current_cpu_percent", s.current_cpu_percent);
  f.number("avg_cpu_percent", s.avg_cpu_percent);
  f.number("peak_cpu_percent", s.peak_cpu_percent);
  f.number("cpu_share_percent", s.cpu_share_percent);
  f.flag("memory_supported", s.memory_supported);
  f.bytes("current_memory_bytes", s.current_memory_bytes);
  f.bytes("avg_memory_bytes", s.avg_memory_bytes);
  f.bytes("peak_memory_bytes", s.peak_memory_bytes);
  f.list("cpu_series", s.cpu_series, readDouble);
  f.list("memory_series", s.memory_series, readBytes);
  return f.error();
}

std::optional<Error> readProcess(const Json& j, AuditBackgroundPerfProcess& p, const std::string& path) {
  Fields f(j, path);
  f.text("id", p.id);
  f.text("name", p.name);
  f.text("runtime", p.runtime);
  f.integer("sample_count", p.sample_count);
  f.integer("activations", p.activations);
  f.number("avg_cpu_percent", p.avg_cpu_percent);
  f.number("peak_cpu_percent", p.peak_cpu_percent);
  f.flag("memory_supported", p.memory_supported);
  f.bytes("avg_memory_bytes", p.avg_memory_bytes);
  f.bytes("peak_memory_bytes", p.peak_memory_bytes);
  return f.error();
}

std::optional<Error> readWindow(const Json& j, AuditBackgroundPerfWindow& w, const std::string& path) {
  Fields f(j, path);
  f.text("status", w.status);
  f.integer("started_at_ms", w.started_at_ms);
  f.integer("ended_at_ms", w.ended_at_ms);
  f.integer("duration_ms", w.duration_ms);
  f.integer("sample_count", w.sample_count);
  f.number("total_avg_cpu_percent", w.total_avg_cpu_percent);
  f.number("total_peak_cpu_percent", w.total_peak_cpu_percent);
  f.bytes("total_avg_memory_bytes", w.total_avg_memory_bytes);
  f.bytes("total_peak_memory_bytes", w.total_peak_memory_bytes);
  f.flag("memory_supported", w.memory_supported);
  // Shared by both process lists. It copies the nested error into `f` before returning false, so
  // `list` keeps the exact field and not just the index.
  auto process = [&f](const Json& e, AuditBackgroundPerfProcess& p, const std::string& at) {
    auto err = readProcess(e, p, at);
    f.take(err);
    return !err;
  };
  f.list("processes", w.processes, process);
  f.list("on_demand", w.on_demand, process);
  return f.error();
}

// ---- the page ----

constexpr std::string_view kWindows[] = {"15m", "1h", "24h", "7d", "30d", "90d", "custom"};
constexpr std::string_view kRuntimes[] = {"all", "core", "proc", "lua", "builtin"};

runtime::Duration windowLength(std::string_view w) {
  if (w == "15m") return 15min;
  if (w == "24h") return 24h;
  if (w == "7d") return 7 * 24h;
  if (w == "30d") return 30 * 24h;
  if (w == "90d") return 90 * 24h;
  // Covers "1h" and whatever is not listed above. A custom range takes its bounds from the state
  // and does not come here.
  return 1h;
}

// Added to the start of a minute to reach its last millisecond: an end typed as 12:30 covers up to
// 12:30:59.999.
constexpr int64_t kMinuteEndMs = 59'999;
constexpr int kBackgroundLimit = 100;
constexpr auto kFresh = 5s;
// Longer than kRequestLimit, which bounds both of the job's requests together, so the requests
// time out before the job's own limit.
constexpr auto kJobLimit = 15s;
constexpr auto kRequestLimit = 10s;

// The job's findings, carried to the UI thread.
struct perfLoad {
  uint64_t seq = 0;
  std::optional<Error> error;
  AuditPluginPerfResult data;
  AuditBackgroundPerfResult background;
};

// An active session's key holds its moving end: a selected one follows
// the session with the same start while that is still active.
void followActiveSelection(auditPerfState& s) {
  const std::string& sel = s.backgroundSelection;
  if (sel.empty() || sel == "summary" || !sel.ends_with(":active")) return;
  for (const auto& w : s.background.sessions)
    if (perfBackgroundSelectionKey(w) == sel) return;
  // The start time is the part of the key that stays put. With "1000:5000:active" selected and a
  // reload bringing "1000:8000:active", the start "1000" matches and the selection moves to the
  // new key. If no active session has that start, the old key stays and the page falls back to the
  // summary.
  const std::string start = sel.substr(0, sel.find(':'));
  for (const auto& w : s.background.sessions) {
    if (w.status == "active" && std::to_string(w.started_at_ms) == start) {
      s.backgroundSelection = perfBackgroundSelectionKey(w);
      return;
    }
  }
}

// Takes the findings' data (each load's continuation runs once).
void applyLoad(auditPerfState& s, runtime::TimePoint now, perfLoad& r) {
  if (s.requestSeq != r.seq) return;  // a later load owns the page
  s.loading = false;
  s.loadingSince = {};
  // A failure leaves lastLoadedAt and the data untouched and only pushes the retry time back.
  if (r.error) {
    s.failed = true;  // what was on show stays
    s.retry.Failed(now);
    return;
  }
  s.failed = false;
  s.retry.Succeeded({});
  s.loaded = true;
  s.lastLoadedAt = now;
  setAuditPerfData(s, std::move(r.data));
  s.background = std::move(r.background);
  s.backgroundLoaded = true;
  // Must come after the new background is in place, since it searches the new sessions.
  followActiveSelection(s);
}

}  // namespace

Result<AuditPluginPerfResult> decodeAuditPluginPerf(const nlohmann::json& j) {
  AuditPluginPerfResult r;
  Fields f(j, "");
  f.integer("sample_interval_ms", r.sample_interval_ms);
  f.integer("chart_resolution_ms", r.chart_resolution_ms);
  f.list("timestamps_ms", r.timestamps_ms, readTime);
  f.list("chart_gaps", r.chart_gaps, readFlag);
  f.list("memory_chart_gaps", r.memory_chart_gaps, readFlag);
  f.number("total_cpu_percent", r.total_cpu_percent);
  f.number("peak_cpu_percent", r.peak_cpu_percent);
  f.bytes("total_memory_bytes", r.total_memory_bytes);
  f.bytes("peak_memory_bytes", r.peak_memory_bytes);
  f.list("total_cpu_series", r.total_cpu_series, readDouble);
  f.list("total_memory_series", r.total_memory_series, readBytes);
  f.list("plugins", r.plugins, [&f](const Json& e, AuditPluginPerfSeries& s, const std::string& at) {
    auto err = readSeries(e, s, at);
    f.take(err);
    return !err;
  });
  if (f.error()) return Fail(*f.error());
  // Any other type is ignored here and not reported as an error, unlike the typed fields above.
  if (j.contains("availability") && j["availability"].is_object()) r.availability = j["availability"];
  return r;
}

Result<AuditBackgroundPerfResult> decodeAuditBackgroundPerf(const nlohmann::json& j) {
  AuditBackgroundPerfResult r;
  Fields f(j, "");
  if (!f.error() && j.contains("summary") && !j["summary"].is_null()) {
    AuditBackgroundPerfWindow w;
    // The summary is stored even if reading it failed; the check below then discards the whole
    // result.
    f.take(readWindow(j["summary"], w, "summary"));
    r.summary = std::move(w);
  }
  f.list("sessions", r.sessions, [&f](const Json& e, AuditBackgroundPerfWindow& w, const std::string& at) {
    auto err = readWindow(e, w, at);
    f.take(err);
    return !err;
  });
  if (f.error()) return Fail(*f.error());
  return r;
}

std::string auditPerfWindow(auditPerfState& s) {
  for (std::string_view w : kWindows)
    if (s.window == w) return s.window;
  // A new state has an empty window, so it becomes "1h" here on first use.
  s.window = "1h";
  return s.window;
}

std::string auditPerfRuntime(auditPerfState& s) {
  for (std::string_view r : kRuntimes)
    if (s.runtimeFilter == r) return s.runtimeFilter;
  s.runtimeFilter = "all";
  return s.runtimeFilter;
}

std::string auditPerfQueryKey(auditPerfState& s) {
  const std::string w = auditPerfWindow(s), r = auditPerfRuntime(s);
  // The bounds are part of the key, so applying a different custom range counts as a new query
  // even within the freshness time.
  if (w == "custom") return fmt::format("custom|{}|{}|{}", r, s.sinceMs, s.untilMs);
  return w + "|" + r;
}

bool auditPerfShowBusy(const auditPerfState& s, runtime::TimePoint now) {
  return s.loading && busyDelay{s.loadingSince}.shown(now);
}

std::optional<int64_t> parsePerfLocalMinute(std::string_view text) {
  const std::string_view t = textutil::TrimSpace(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  // Four-digit year, two-digit month and day, a one- or two-digit hour,
  // a two-digit minute; nothing else.
  auto digits = [&](size_t& at, size_t lo, size_t hi, int& out) {
    // Takes up to `hi` digits and succeeds with at least `lo`. For the hour in "9:05" it reads one
    // digit, stops at the colon and accepts.
    size_t n = 0;
    out = 0;
    while (at < t.size() && n < hi && t[at] >= '0' && t[at] <= '9') out = out * 10 + (t[at++] - '0'), ++n;
    return n >= lo;
  };
  auto sep = [&](size_t& at, char c) { return at < t.size() && t[at++] == c; };
  size_t at = 0;
  // The last test refuses trailing text, so "2024-05-01 10:30:15" fails although its beginning is
  // valid.
  if (!digits(at, 4, 4, y) || !sep(at, '-') || !digits(at, 2, 2, mo) || !sep(at, '-') || !digits(at, 2, 2, d) ||
      !sep(at, ' ') || !digits(at, 1, 2, h) || !sep(at, ':') || !digits(at, 2, 2, mi) || at != t.size())
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // mktime would turn 30 February into a day in March, so impossible dates are refused first.
  // February 2024 allows 29 days, February 2100 only 28.
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // Minus one lets mktime work out whether summer time applies at that local time.
  tm.tm_isdst = -1;
  time_t secs = mktime(&tm);
  if (secs == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(secs) * 1000;
}

std::string formatPerfLocalMinute(int64_t unix_ms) {
  // Whole-second division and the missing seconds field drop everything below the minute, so a
  // range end at 12:30:59.999 reads "12:30".
  time_t t = static_cast<time_t>(unix_ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

void selectAuditPerfWindow(perfView& v, std::string value) {
  auditPerfState& s = v.perf;
  s.window = std::move(value);
  // Zero means no custom range has been set yet; a range applied earlier is kept. At 12:34:56 the
  // defaults are 11:34 to 12:34, with untilMs at 12:34:59.999.
  if (s.window == "custom" && s.sinceMs == 0) {
    const int64_t now = runtime::ToUnixMs(v.now());
    const int64_t minute = now - now % 60'000;
    const int64_t start = minute - 3'600'000;
    s.customFrom = formatPerfLocalMinute(start);
    s.customUntil = formatPerfLocalMinute(minute);
    s.sinceMs = start;
    s.untilMs = minute + kMinuteEndMs;
  }
  s.backgroundSelection.clear();
  // If a load is already running this starts nothing. The next unforced load then sees a key other
  // than lastQueryKey and proceeds.
  refreshAuditPerf(v);
}

void applyAuditPerfCustomRange(perfView& v) {
  auditPerfState& s = v.perf;
  auto from = parsePerfLocalMinute(s.customFrom), until = parsePerfLocalMinute(s.customUntil);
  // Equal ends are valid and cover that one minute. On an error the applied bounds and the data on
  // show stay as they were.
  if (!from || !until || *from > *until) {
    s.rangeError = true;
    return;
  }
  s.rangeError = false;
  s.sinceMs = *from;
  s.untilMs = *until + kMinuteEndMs;
  s.backgroundSelection.clear();
  refreshAuditPerf(v);
}

void refreshAuditPerf(perfView& v) {
  // Force skips the freshness and retry checks, but not the check for a load in flight.
  loadAuditPerf(v, true);
}

void loadAuditPerf(perfView& v, bool force) {
  auditPerfState& s = v.perf;
  if (!v.feed || s.loading) return;
  // Building the key also repairs the window and filter in the state, which the lines below read
  // directly.
  const std::string key = auditPerfQueryKey(s);
  const runtime::TimePoint now = v.now();
  if (!force && s.loaded && key == s.lastQueryKey && now - s.lastLoadedAt < kFresh) return;
  // After a failure only the user's refresh or a new query asks at once.
  if (!force && s.failed && key == s.lastQueryKey && now < s.retry.At()) return;
  const bool custom = s.window == "custom";
  // A named window is sent by name with zero bounds, a custom one as an empty name with explicit
  // bounds.
  const std::string window = custom ? "" : s.window, filter = s.runtimeFilter;
  const int64_t since = custom ? s.sinceMs : 0, until = custom ? s.untilMs : 0;
  // The background request takes only bounds, so a named window is turned into them: "24h" runs
  // from 86,400,000 ms before now until now.
  const int64_t bgUntil = custom ? s.untilMs : runtime::ToUnixMs(now);
  const int64_t bgSince =
      custom ? s.sinceMs : bgUntil - std::chrono::duration_cast<std::chrono::milliseconds>(windowLength(s.window)).count();
  const uint64_t seq = ++s.requestSeq;
  s.loading = true;
  s.loadingSince = now;
  s.lastQueryKey = key;
  v.feed.scheduleWake();
  api::Client* client = v.feed.client;
  // Everything is captured by value, because the job must not read the page's state while the UI
  // thread may change it.
  roomJob<auditPerfState> job = [client, frame = v.frame, seq, window, filter, since, until, bgSince,
                                 bgUntil](const runtime::Context& ctx) {
    auto out = std::make_shared<perfLoad>();
    out->seq = seq;
    // One deadline covers both requests, so a slow first one leaves less time for the second.
    auto [rctx, cancel] = runtime::Context::WithTimeout(ctx, kRequestLimit);
    auto plugins = client->GetAuditPluginPerf(rctx, window, filter, since, until);
    if (!plugins) {
      out->error = plugins.error();
    } else if (auto d = decodeAuditPluginPerf(*plugins); !d) {
      out->error = d.error();
    } else {
      out->data = std::move(*d);
      // Asked for only after the first reply decoded. An error in either part is set on the shared
      // result, and applyLoad then replaces neither.
      auto bg = client->GetAuditBackgroundPerf(rctx, bgSince, bgUntil, kBackgroundLimit);
      if (!bg && api::ReasonOf(bg.error()) == "unavailable") {
        // A service that keeps no performance history has no background
        // figures; the live ones still show.
      } else if (!bg) {
        out->error = bg.error();
      } else {
        // The reply is put back into the JSON shape the decoder reads, and an absent summary stays
        // absent.
        Json j = {{"sessions", bg->sessions}};
        if (bg->summary) j["summary"] = *bg->summary;
        if (auto b = decodeAuditBackgroundPerf(j); !b) out->error = b.error();
        else out->background = std::move(*b);
      }
    }
    cancel();
    // The moment it lands, on the window's clock, decides the freshness.
    return roomContinuation<auditPerfState>([out, frame](auditPerfState& s) { applyLoad(s, frame.now(), *out); });
  };
  // When the job is not queued, the loading mark is cleared here; left set, it would make the
  // check at the top turn away later loads.
  if (!v.feed.enqueueWithin(std::move(job), kJobLimit) && s.requestSeq == seq) {
    s.loading = false;
    s.loadingSince = {};
  }
}

std::optional<double> auditPerfNextFrameMs(const auditPerfState& s, runtime::TimePoint now) {
  if (s.loading) return std::nullopt;
  runtime::TimePoint at{};
  // A pending retry comes before the freshness time, so a page with old data still waits out the
  // delay after a failure.
  if (s.failed && s.retry.At() != runtime::TimePoint{}) {
    at = s.retry.At();
  } else if (s.loaded) {
    at = s.lastLoadedAt + kFresh;
  } else {
    return std::nullopt;
  }
  // Data loaded 3.2 s ago gives 1800 ms; a time already past gives 0, not a negative delay.
  return std::max(0.0, std::chrono::duration<double, std::milli>(at - now).count());
}

void setAuditPerfData(auditPerfState& s, AuditPluginPerfResult data) {
  // Numbered across the process: the series the trend row derives are
  // kept with the window's elements, not with this state, so two states
  // must never give one number to different results.
  static std::atomic<uint64_t> revisions{0};
  s.data = std::move(data);
  // The first number handed out is 1, so a revision of 0 means no result was ever set.
  s.dataRevision = ++revisions;
}

void resetAuditPerfData(auditPerfState& s) {
  s.loaded = false;
  s.backgroundLoaded = false;
  // Emptying goes through the setter too, so figures derived from the old samples are not reused
  // for the empty result.
  setAuditPerfData(s, {});
  s.background = {};
  s.backgroundSelection.clear();
}

std::string perfBackgroundSelectionKey(const AuditBackgroundPerfWindow& w) {
  // The end time and status are part of the key, so an active session's key changes as it grows or
  // finishes.
  return fmt::format("{}:{}:{}", w.started_at_ms, w.ended_at_ms, w.status);
}

const AuditBackgroundPerfWindow* selectedAuditBackgroundWindow(const auditPerfState& s) {
  const auto& bg = s.background;
  if (!s.backgroundSelection.empty() && s.backgroundSelection != "summary")
    for (const auto& w : bg.sessions)
      if (perfBackgroundSelectionKey(w) == s.backgroundSelection) return &w;
  // Also reached when the selected key matches no session. The pointer refers into the state, so
  // it must not be kept past the next load or reset; it is null without a summary.
  return bg.summary ? &*bg.summary : nullptr;
}

std::pair<std::string, std::string> backgroundStatusDisplay(const frameContext& v, std::string_view status) {
  if (status == "summary") return {v.tr("所选时间段汇总"), "summary"};
  if (status == "interrupted") return {v.tr("采集中断"), "interrupted"};
  if (status == "active") return {v.tr("正在采集"), "active"};
  // Any status not named above, an empty one included, is shown as a completed session.
  return {v.tr("最近完整时段"), "completed"};
}

std::string backgroundStatusLabel(const frameContext& v, std::string_view status) {
  return backgroundStatusDisplay(v, status).first;
}

}  // namespace kivo::desktopui
