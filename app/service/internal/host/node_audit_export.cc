// The audit trail's export as JSON lines or CSV: page by page from the
// store, each page encoded in memory, checked against the 64 MiB limit and
// the 30 s deadline, then handed to the sink in one write; a clear during
// the export ends it as a conflict, so it never mixes generations.
//
// A trail larger than the limit is exported in parts: a part ends after
// its last page that fits, with a token naming the trail's generation, the
// export's start and the position after that page; the next part starts
// there, so the parts joined are the export one unlimited pass would write.
#include "app/service/internal/host/node.h"

#include <optional>

#include "internal/audit/recorder.h"
#include "internal/audit/segmented_store.h"
#include "internal/jsonutil/html_safe.h"

namespace kivo::host {
namespace {

constexpr int64_t kExportLimit = int64_t{64} << 20;
constexpr auto kExportTime = std::chrono::seconds(30);

// Compact JSON as the service writes it, with "<", ">", "&" and the line
// and paragraph separators escaped (they occur only inside strings),
// appended to out; the same bytes as jsonutil::HtmlSafe of the dump.
void AppendSafeDump(std::string& out, const nlohmann::ordered_json& j, std::string& scratch) {
  scratch = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const char* p = scratch.data();
  const char* const end = p + scratch.size();
  const char* run = p;
  for (; p < end; ++p) {
    const char c = *p;
    const char* esc = nullptr;
    size_t skip = 1;
    if (c == '<') {
      esc = "\\u003c";
    } else if (c == '>') {
      esc = "\\u003e";
    } else if (c == '&') {
      esc = "\\u0026";
    } else if (c == '\xE2' && end - p > 2 && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
      esc = p[2] == '\xA8' ? "\\u2028" : "\\u2029";
      skip = 3;
    }
    if (esc == nullptr) continue;
    out.append(run, p);
    out.append(esc, 6);
    p += skip - 1;
    run = p + 1;
  }
  out.append(run, end);
}

void CsvField(std::string& out, const std::string& v) {
  const bool quote = v.find_first_of(",\"\r\n") != std::string::npos ||
                     (!v.empty() && std::isspace(static_cast<unsigned char>(v[0]))) || v == "\\.";
  if (!quote) {
    out += v;
    return;
  }
  out += '"';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void CsvRow(std::string& out, std::initializer_list<std::string> fields) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ',';
    first = false;
    CsvField(out, f);
  }
  out += '\n';
}

void EncodeBatch(std::string& out, const std::string& format, const std::vector<audit::TraceDetail>& batch,
                 bool first) {
  out.clear();
  const bool csv = format != "jsonl";
  if (csv && first) CsvRow(out, {"trace_id", "kind", "origin", "created_ms", "updated_ms", "impact", "detail_json"});
  std::string scratch;
  std::string json;
  for (const auto& d : batch) {
    if (!csv) {
      AppendSafeDump(out, AuditDetailJson(d), scratch);
      out += '\n';
      continue;
    }
    json.clear();
    AppendSafeDump(json, AuditDetailJson(d), scratch);
    CsvRow(out, {d.Trace.TraceID, d.Trace.Kind, d.Trace.Origin, std::to_string(d.Trace.CreatedMs),
                 std::to_string(d.Trace.UpdatedMs), d.Trace.Impact, json});
  }
}

// The token of where a cut export goes on: "<generation>.<start ms>.<cursor>",
// the cursor the store's "<created ms>:<trace id>".
struct resumePoint {
  int64_t generation = 0, before_ms = 0;
  std::string cursor;
};

std::string ResumeToken(int64_t generation, int64_t before_ms, const std::string& cursor) {
  return std::to_string(generation) + "." + std::to_string(before_ms) + "." + cursor;
}

bool PositiveInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return v > 0;
}

// A token the service did not write is refused rather than read as "from
// the top", which would export the first traces twice.
std::optional<resumePoint> ParseResume(std::string_view token) {
  resumePoint r;
  const size_t a = token.find('.');
  if (a == std::string_view::npos || !PositiveInt(token.substr(0, a), r.generation)) return std::nullopt;
  const size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || !PositiveInt(token.substr(a + 1, b - a - 1), r.before_ms)) return std::nullopt;
  std::string_view cursor = token.substr(b + 1);
  const size_t c = cursor.find(':');
  int64_t created = 0;
  if (c == std::string_view::npos || c + 1 >= cursor.size() || !PositiveInt(cursor.substr(0, c), created)) {
    return std::nullopt;
  }
  r.cursor = std::string(cursor);
  return r;
}

}  // namespace

kivo::Status Node::ExportAudit(const runtime::Context& ctx, const std::string& format, const audit::ListQuery& q,
                               const std::function<kivo::Status(std::string_view)>& sink,
                               AuditExportPart* part) {
  if (format != "jsonl" && format != "csv") {
    return Fail(engine::NewErr(engine::kInvalidArgument, "audit export format must be jsonl or csv"));
  }
  if (!sink || q.SinceMs < 0 || q.UntilMs < 0 || (q.UntilMs != 0 && q.UntilMs < q.SinceMs)) {
    return Fail(engine::NewErr(engine::kInvalidArgument, "invalid audit export options"));
  }
  audit::Recorder* rec = nullptr;
  {
    // The export runs outside the engine's call hold; the trail's own
    // locking and the generation check keep it consistent.
    auto hold = e_->historyGate(ctx, false, false);
    if (!hold) return Fail(hold.error());
    if (e_->audit().present()) rec = &e_->audit();
  }
  if (rec == nullptr) return Fail(engine::NewErr(engine::kUnavailable, "audit collection is unavailable"));
  auto [ectx, cancel] = runtime::Context::WithTimeout(ctx, kExportTime, &clock_);
  struct Cancel {
    runtime::CancelFunc& f;
    ~Cancel() { f(); }
  } release{cancel};
  const int64_t generation = rec->Generation();
  audit::ListQuery sq = q;
  sq.Cursor.clear();
  sq.Limit = 0;
  sq.ExportBeforeMs = clock_.NowMs();
  bool first = true;
  if (part != nullptr) {
    part->next.clear();
    if (!part->from.empty()) {
      auto at = ParseResume(part->from);
      if (!at) return Fail(engine::NewErr(engine::kInvalidArgument, "invalid audit export continuation"));
      if (at->generation != generation) {
        return Fail(engine::NewErr(engine::kConflict, "audit log was cleared during export"));
      }
      sq.ExportBeforeMs = at->before_ms;
      sq.Cursor = std::move(at->cursor);
      first = false;
    }
  }
  const int64_t limit = opts_.audit_export_limit > 0 ? opts_.audit_export_limit : kExportLimit;
  int64_t written = 0;
  std::string buf;  // one page's bytes, its capacity kept from page to page
  for (;;) {
    auto page = rec->ExportBatch(ectx, generation, sq);
    if (!page) return Fail(engine::AuditManagementError(page.error()));
    EncodeBatch(buf, format, page->first, first);
    if (written + static_cast<int64_t>(buf.size()) > limit) {
      // A part that has written something ends here; one page alone over
      // the limit can never be exported.
      if (part == nullptr || written == 0) {
        return Fail(engine::NewErr(engine::kLimitExceeded, "audit export exceeds the size limit"));
      }
      if (rec->Generation() != generation) {
        return Fail(engine::NewErr(engine::kConflict, "audit log was cleared during export"));
      }
      part->next = ResumeToken(generation, sq.ExportBeforeMs, sq.Cursor);
      return Ok();
    }
    if (auto err = ectx.Err()) return Fail(engine::CtxErr(*err));
    if (rec->Generation() != generation) {
      return Fail(engine::NewErr(engine::kConflict, "audit log was cleared during export"));
    }
    if (!buf.empty()) {
      if (auto st = sink(buf); !st) return Fail(engine::AuditManagementError(st.error()));
    }
    if (page->second.empty()) {
      if (rec->Generation() != generation) {
        return Fail(engine::NewErr(engine::kConflict, "audit log was cleared during export"));
      }
      return Ok();
    }
    written += static_cast<int64_t>(buf.size());
    sq.Cursor = page->second;
    first = false;
  }
}

}  // namespace kivo::host
