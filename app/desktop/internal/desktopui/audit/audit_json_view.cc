/*
 * Turns a trace into indented JSON text and works out which part of a long text has to be built
 * for display. auditStructuredJSON assembles the document from small helpers for the trace, its
 * steps and its attempts. auditJSONBlocksOf cuts such a text into blocks of lines, and
 * auditVisibleBlocks takes the heights of those blocks and picks the ones that meet the view. The
 * JSON type keeps insertion order, so the order of the assignments is the order on screen. No
 * function here keeps state between calls.
 */
#include "app/desktop/internal/desktopui/audit/audit_json_view.h"

#include <algorithm>
#include <utility>

#include "app/desktop/internal/desktopui/audit/audit_view.h"
#include "internal/jsonutil/html_safe.h"

namespace kivo::desktopui {

// --- the JSON view's blocks ---

auditJSONBlocks auditJSONBlocksOf(std::string text, size_t blockLines) {
  auditJSONBlocks out;
  // With 0 lines per block the inner loop would never advance, and the outer one would never end.
  blockLines = std::max<size_t>(1, blockLines);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    int lines = 0;
    while (end < text.size() && static_cast<size_t>(lines) < blockLines) {
      const size_t nl = text.find('\n', end);
      ++lines;
      // A last line without a line break still counts as a line. A text that ends in a break stops
      // at its size instead, so no extra empty line is counted after it.
      if (nl == std::string::npos) {
        end = text.size();
        break;
      }
      end = nl + 1;
    }
    // The block's last newline separates it from the next one: a text
    // element would show it as an empty line of its own.
    size_t stop = end;
    // Only one break is removed, so empty lines inside the text survive: "a\n\nb" with one line
    // per block gives "a", "" and "b", each counted as one line.
    if (stop > start && text[stop - 1] == '\n') --stop;
    out.blocks.push_back(text.substr(start, stop - start));
    out.lines.push_back(lines);
    start = end;
  }
  // The blocks are copies made by substr, so the text can be moved once the loop no longer reads
  // it.
  out.text = std::move(text);
  return out;
}

auditBlockRange auditVisibleBlocks(const std::vector<float>& heights, float top, float viewTop, float viewBottom) {
  auditBlockRange r;
  const size_t n = heights.size();
  float y = top;
  size_t i = 0;
  // Both edges are inclusive. With five blocks of 100, a top of -300 and a view from 0 to 100,
  // blocks 0 and 1 end above the view and are skipped. Block 2 ends exactly at 0 and stays, and
  // block 4, starting at 100, is still taken, giving the range 2 to 5.
  for (; i < n && y + heights[i] < viewTop; ++i) y += heights[i];
  r.first = i;
  for (; i < n && y <= viewBottom; ++i) y += heights[i];
  r.last = i;
  // A view wholly above or below the text still builds the block nearest
  // to it, so the panel always has something measured.
  if (n > 0 && r.first == r.last) {
    // When every block was skipped, last already equals n, so first steps back by one. Otherwise
    // the text starts below the view and the first block is taken. The check on n keeps n - 1 from
    // wrapping for an empty list.
    if (r.first == n) {
      r.first = n - 1;
    } else {
      r.last = r.first + 1;
    }
  }
  // The left-out heights are returned so that a caller can fill the gaps with them: before, the
  // built blocks and after add up to the full height of the text.
  for (size_t k = 0; k < r.first; ++k) r.before += heights[k];
  for (size_t k = r.last; k < n; ++k) r.after += heights[k];
  return r;
}

// --- the JSON view ---

namespace {

using OJ = nlohmann::ordered_json;

// Optional fields go through these two helpers and vanish when empty or zero. Fields assigned
// directly appear in any case, so a size of 0 is shown while an item count of 0 is not.
void putStr(OJ& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}
void putNum(OJ& j, const char* k, int64_t v) {
  if (v != 0) j[k] = v;
}

OJ summaryJSON(const AuditTraceSummary& t) {
  OJ j = OJ::object();
  j["trace_id"] = t.trace_id;
  j["kind"] = t.kind;
  j["origin"] = t.origin;
  putStr(j, "entry_type", t.entry_type);
  putStr(j, "history_id", t.history_id);
  putStr(j, "parent_trace_id", t.parent_trace_id);
  putStr(j, "source_app_id", t.source_app_id);
  putStr(j, "source_app_name", t.source_app_name);
  putStr(j, "source_app_platform", t.source_app_platform);
  putStr(j, "os_marker", t.os_marker);
  putStr(j, "content_type", t.content_type);
  j["size_bytes"] = t.size_bytes;
  putNum(j, "item_count", t.item_count);
  j["impact"] = t.impact;
  putStr(j, "primary_reason", t.primary_reason);
  if (t.incomplete) j["incomplete"] = true;
  putStr(j, "incomplete_reason", t.incomplete_reason);
  j["created_ms"] = t.created_ms;
  j["updated_ms"] = t.updated_ms;
  OJ st = OJ::object();
  // The states are assigned directly, so a stage that was not entered still appears, with an empty
  // string.
  for (auto stage : kAuditStages) st[std::string(stage)] = t.stages.of(stage);
  j["stages"] = std::move(st);
  if (!t.target_ids.empty()) j["target_ids"] = t.target_ids;
  putNum(j, "attempt_count", t.attempt_count);
  putNum(j, "step_count", t.step_count);
  return j;
}

// The step metadata the service may record, in its order; anything else
// in an answer is left out of the view.
constexpr std::string_view kMetaKeys[] = {"processor_stage",
                                          "persist",
                                          "sync",
                                          "expire_seconds",
                                          "on_error_policy",
                                          "deduplicated",
                                          "target_id",
                                          "target_kind",
                                          "backend_id",
                                          "binding_id",
                                          "route",
                                          "transport_path",
                                          "route_outcome",
                                          "receipt_stage",
                                          "disposition",
                                          "trigger",
                                          "replayed",
                                          "action_key",
                                          "external_effect",
                                          "child_trace_id",
                                          "parent_trace_id",
                                          "os_marker",
                                          "source_app_id",
                                          "content_type",
                                          "size_bytes",
                                          "item_count",
                                          "target_count",
                                          "confirmed_count",
                                          "relay_stored_count",
                                          "failed_count",
                                          "removed_count"};
constexpr std::string_view kPathKeys[] = {"chunks", "bytes", "duration_ms", "transport_path"};

// Null, arrays and objects are refused, so a listed key with a nested value is dropped instead of
// bringing unlisted content into the view.
bool scalar(const nlohmann::json& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

OJ pathJSON(const nlohmann::json& p) {
  OJ j = OJ::object();
  for (auto k : kPathKeys) {
    auto it = p.find(k);
    if (it != p.end() && scalar(*it)) j[std::string(k)] = *it;
  }
  return j;
}

OJ metaJSON(const nlohmann::json& m) {
  OJ j = OJ::object();
  for (auto k : kMetaKeys) {
    auto it = m.find(k);
    if (it != m.end() && scalar(*it)) j[std::string(k)] = *it;
  }
  // The one nested record that is let through, and it is filtered key by key as well: two strings,
  // and one object per path reduced to kPathKeys.
  if (auto rt = m.find("receive_transfer"); rt != m.end() && rt->is_object()) {
    OJ r = OJ::object();
    for (const char* k : {"route", "delivery_mode"}) {
      if (auto it = rt->find(k); it != rt->end() && it->is_string()) r[k] = *it;
    }
    for (const char* k : {"p2p", "relay"}) {
      if (auto it = rt->find(k); it != rt->end() && it->is_object()) r[k] = pathJSON(*it);
    }
    // Stored even if none of its keys passed the filter, so an empty record shows as {} and stays
    // distinct from a missing one.
    j["receive_transfer"] = std::move(r);
  }
  return j;
}

OJ stepJSON(const AuditStep& s) {
  OJ st = OJ::object();
  st["seq"] = s.seq;
  st["stage"] = s.stage;
  st["type"] = s.type;
  st["status"] = s.status;
  st["at_ms"] = s.at_ms;
  st["duration_ms"] = s.duration_ms;
  putStr(st, "actor_id", s.actor_id);
  putStr(st, "attempt_id", s.attempt_id);
  putStr(st, "operation_id", s.operation_id);
  putStr(st, "reason_code", s.reason_code);
  // A step without metadata holds JSON null and gets no meta key. The same happens below when
  // filtering leaves nothing.
  if (s.meta.is_object()) {
    OJ meta = metaJSON(s.meta);
    if (!meta.empty()) st["meta"] = std::move(meta);
  }
  return st;
}

OJ targetJSON(const AuditTarget& t) {
  OJ tj = OJ::object();
  tj["target_id"] = t.target_id;
  tj["target_kind"] = t.target_kind;
  tj["backend_id"] = t.backend_id;
  tj["status"] = t.status;
  putStr(tj, "receipt_stage", t.receipt_stage);
  putStr(tj, "p2p_outcome", t.p2p_outcome);
  putStr(tj, "relay_outcome", t.relay_outcome);
  putStr(tj, "reason_code", t.reason_code);
  tj["updated_ms"] = t.updated_ms;
  return tj;
}

OJ attemptJSON(const AuditAttempt& a) {
  OJ aj = OJ::object();
  aj["attempt_id"] = a.attempt_id;
  putStr(aj, "operation_id", a.operation_id);
  aj["trigger"] = a.trigger;
  aj["disposition"] = a.disposition;
  putStr(aj, "reason_code", a.reason_code);
  aj["started_ms"] = a.started_ms;
  // An attempt that has not finished has the time 0 here, and the key is left out rather than
  // shown as a date in 1970.
  putNum(aj, "finished_ms", a.finished_ms);
  if (a.in_flight) aj["in_flight"] = true;
  if (!a.targets.empty()) {
    OJ targets = OJ::array();
    for (const auto& t : a.targets) targets.push_back(targetJSON(t));
    aj["targets"] = std::move(targets);
  }
  return aj;
}

}  // namespace

std::string auditStructuredJSON(const AuditTraceDetail& d) {
  OJ j = OJ::object();
  j["parent_trace_available"] = d.parent_trace_available;
  j["trace"] = summaryJSON(d.trace);
  OJ steps = OJ::array();
  for (const auto& s : d.steps) steps.push_back(stepJSON(s));
  // The steps are written even as an empty array, whereas attempts and child traces appear only
  // when there are some.
  j["steps"] = std::move(steps);
  if (!d.attempts.empty()) {
    OJ attempts = OJ::array();
    for (const auto& a : d.attempts) attempts.push_back(attemptJSON(a));
    j["attempts"] = std::move(attempts);
  }
  if (!d.child_trace_ids.empty()) j["child_trace_ids"] = d.child_trace_ids;
  // Text that is not UTF-8 cannot be shown as JSON: the replacement keeps
  // the view readable rather than failing the whole panel.
  return jsonutil::HtmlSafe(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace kivo::desktopui
