/*
 * Fills a history entry's preview fields from the annotations the service holds for its item.
 * refreshPreviews empties the fields, lets canLoadPreviews decide whether a request can pay off,
 * then reads the annotations in one blocking call and routes each by its type string to the one
 * field it may fill. Object payloads are searched through member, mostly by way of reader, which
 * gathers type errors in a flag that the parsers test before they return a value. samePreviews
 * compares the outcome of two such fills by content.
 */
#include "app/desktop/internal/desktopui/live_previews.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/plugins/builtinpreview/qr_preview.h"
#include "internal/plugins/builtinpreview/text_previews.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {

using json = nlohmann::json;
namespace bp = builtinpreview;

namespace {

// --- lenient payload reading: keys in any letter case, the first match
// wins, unknown keys ignored; a key of the wrong type fails the whole
// payload, null counts as absent ---

const json* member(const json& obj, std::string_view name) {
  // obj must be an object, because key() throws on an array's iterator; callers test that first.
  // nlohmann::json keeps object keys sorted by byte, so if both "width" and "Width" are present,
  // the capitalised one is met first and wins, whatever their order in the text. The returned
  // pointer points into obj and lives no longer than it.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (textutil::EqualFoldAscii(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Reads typed fields out of one object, held by reference, so the JSON must outlive the reader. An
// absent or null key leaves the target at its default; a wrong type only clears ok and reading
// goes on, so the caller must test ok before using the result.
struct reader {
  const json& obj;
  bool ok = true;
  void str(std::string_view name, std::string& out) {
    const json* v = member(obj, name);
    if (!v || v->is_null()) return;
    if (!v->is_string()) {
      ok = false;
      return;
    }
    out = v->get<std::string>();
  }
  void i64(std::string_view name, int64_t& out) {
    const json* v = member(obj, name);
    if (!v || v->is_null()) return;
    // Tests how the number is stored, not its value: 3 passes, while 3.0 is held as a float and
    // fails the payload.
    if (!v->is_number_integer()) {
      ok = false;
      return;
    }
    out = v->get<int64_t>();
  }
  void boolean(std::string_view name, bool& out) {
    const json* v = member(obj, name);
    if (!v || v->is_null()) return;
    if (!v->is_boolean()) {
      ok = false;
      return;
    }
    out = v->get<bool>();
  }
  void optBoolean(std::string_view name, std::optional<bool>& out) {
    const json* v = member(obj, name);
    if (!v || v->is_null()) return;
    if (!v->is_boolean()) {
      ok = false;
      return;
    }
    out = v->get<bool>();
  }
  // Static so that table rows, which have no key of their own, can use it too. On failure out
  // keeps the strings read so far, so callers drop the whole result. A null element fails here,
  // unlike a null list or a null row.
  static bool strings(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    for (const auto& s : v) {
      if (!s.is_string()) return false;
      out.push_back(s.get<std::string>());
    }
    return true;
  }
  void strs(std::string_view name, std::vector<std::string>& out) {
    const json* v = member(obj, name);
    if (!v || v->is_null()) return;
    ok = ok && strings(*v, out);
  }
};

// The payload as one JSON value: an object, or null (a record left empty);
// none for anything else or bytes that are not JSON.
std::optional<json> payloadObject(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  // The false turns exceptions off: malformed bytes give a discarded value, tested on the next
  // line, instead of a throw.
  json j = json::parse(payload, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  if (j.is_null()) j = json::object();
  return j;
}

bool blank(std::string_view s) { return textutil::TrimSpace(s).empty(); }

std::optional<bp::VideoPreview> parseVideo(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  bp::VideoPreview v;
  reader r{payload};
  r.str("filename", v.filename);
  r.str("container", v.container);
  r.i64("duration_ms", v.duration_ms);
  r.i64("width", v.width);
  r.i64("height", v.height);
  r.i64("fps", v.fps);
  r.str("video_codec", v.video_codec);
  r.str("audio_codec", v.audio_codec);
  r.optBoolean("has_audio", v.has_audio);
  r.i64("bitrate_bps", v.bitrate_bps);
  r.i64("file_count", v.file_count);
  r.i64("video_count", v.video_count);
  if (!r.ok || !v.Valid()) return std::nullopt;
  return v;
}

bool hasTag(const api::HistoryItem& item, std::string_view tag) {
  return std::find(item.tags.begin(), item.tags.end(), tag) != item.tags.end();
}

// The pair is a start and an end offset; an end of 0 counts as no candidate even when the optional
// is set.
bool hasCandidate(const entry& e) { return e.verificationCandidate && e.verificationCandidate->second != 0; }

}  // namespace

std::optional<bp::ArchivePreview> ParseArchivePreview(std::string_view payload) {
  auto j = payloadObject(payload);
  if (!j) return std::nullopt;
  bp::ArchivePreview a;
  reader r{*j};
  r.str("filename", a.filename);
  r.str("format", a.format);
  r.i64("total_files", a.total_files);
  r.i64("total_dirs", a.total_dirs);
  r.i64("compressed_bytes", a.compressed_bytes);
  r.i64("uncompressed_bytes", a.uncompressed_bytes);
  if (const json* list = member(*j, "entries"); list && !list->is_null()) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& ej : *list) {
      // A null entry keeps its place as a default ArchiveEntry, whereas any other non-object
      // refuses the whole archive.
      if (ej.is_null()) {
        a.entries.emplace_back();
        continue;
      }
      if (!ej.is_object()) return std::nullopt;
      bp::ArchiveEntry e;
      reader er{ej};
      er.str("name", e.name);
      er.boolean("is_dir", e.is_dir);
      er.i64("size", e.size);
      er.i64("child_count", e.child_count);
      // Each entry has its own reader, so its errors must be tested here; r.ok covers the
      // top-level fields alone.
      if (!er.ok) return std::nullopt;
      a.entries.push_back(std::move(e));
    }
  }
  r.boolean("truncated", a.truncated);
  r.i64("file_count", a.file_count);
  r.i64("archive_count", a.archive_count);
  if (!r.ok || blank(a.format)) return std::nullopt;
  return a;
}

std::optional<bp::TablePreview> ParseTablePreview(std::string_view payload) {
  auto j = payloadObject(payload);
  if (!j) return std::nullopt;
  bp::TablePreview t;
  reader r{*j};
  r.str("filename", t.filename);
  r.str("format", t.format);
  r.str("delimiter", t.delimiter);
  r.strs("sheets", t.sheets);
  r.str("active_sheet", t.active_sheet);
  r.strs("headers", t.headers);
  if (const json* rows = member(*j, "rows"); rows && !rows->is_null()) {
    if (!rows->is_array()) return std::nullopt;
    for (const auto& row : *rows) {
      std::vector<std::string> cells;
      // A null row becomes an empty row, so later rows keep their index; a null cell inside a row
      // fails the table.
      if (!row.is_null() && !reader::strings(row, cells)) return std::nullopt;
      t.rows.push_back(std::move(cells));
    }
  }
  r.i64("total_rows", t.total_rows);
  r.boolean("estimated_rows", t.estimated_rows);
  r.i64("total_cols", t.total_cols);
  r.boolean("truncated", t.truncated);
  r.i64("file_count", t.file_count);
  if (!r.ok || blank(t.format)) return std::nullopt;
  return t;
}

// Cheap tests on data already at hand, made before any request. A link tag or a code candidate is
// enough by itself, so the size and rich text limits further down do not apply to those items.
bool canLoadPreviews(const entry& e, const api::HistoryItem& item) {
  if (item.kind == "text" && hasTag(item, "builtin:link")) return true;
  if (hasCandidate(e)) return true;
  if (item.kind == "files") return true;
  if (item.kind == "image") return item.total_bytes <= kPreviewImageBytes && e.picture != nullptr;
  if (item.kind == "text" && e.rich.empty() && e.text.size() <= kPreviewTextBytes) {
    std::string_view t = textutil::TrimSpace(e.text);
    if (t.empty()) return false;
    // Only the first characters are looked at; the real parsing waits for an annotation. "
    // RGB(1,2,3)" is trimmed and passes by its first four letters in any case, while "red" yields
    // false and no request is made.
    if (t[0] == '#' || t[0] == '[' || t[0] == '{') return true;
    return t.size() >= 4 && textutil::EqualFoldAscii(t.substr(0, 4), "rgb(");
  }
  return false;
}

void refreshPreviews(const runtime::Context& ctx, api::Client* client, int /*edge*/, const api::HistoryItem& item,
                     entry& e) {
  // Recorded before the early returns, so an entry left without previews still carries the
  // revision it was refreshed for.
  e.previewRevision = item.revision;
  e.linkPreview.reset();
  e.verificationCode.clear();
  e.colorPreview.reset();
  e.jsonPreview.reset();
  e.qrPreview.clear();
  e.videoPreview.reset();
  e.archivePreview.reset();
  e.tablePreview.reset();
  if (client == nullptr || !canLoadPreviews(e, item)) return;
  auto annotations = client->HistoryAnnotations(ctx, item.id);
  if (!annotations) return;
  // The link card (its annotation "link_preview.v1") is made by the link
  // previews, which are not built yet: linkPreview stays none.
  const bool richText = !e.rich.empty();
  // Each branch skips a field that is already filled, so the first annotation accepted for a type
  // wins; a refused one leaves the field empty and a later one may still fill it.
  for (const json& a : *annotations) {
    if (!a.is_object()) continue;
    if (auto assets = a.find("assets"); assets != a.end() && assets->is_array() && !assets->empty()) continue;
    auto typeIt = a.find("type");
    if (typeIt == a.end() || !typeIt->is_string()) continue;
    const std::string& type = typeIt->get_ref<const std::string&>();
    // A missing payload turns into null, which every branch below refuses.
    const json payload = a.value("payload", json());
    if (type == "qr_preview.v1") {
      if (item.kind != "image" || !e.qrPreview.empty() || !payload.is_string()) continue;
      const std::string& text = payload.get_ref<const std::string&>();
      if (bp::ValidQRText(text)) e.qrPreview = text;
    } else if (type == "otp_preview.v1") {
      if (!hasCandidate(e) || !e.verificationCode.empty() || !payload.is_object()) continue;
      const json* start = member(payload, "start");
      const json* end = member(payload, "end");
      // nlohmann's parser stores non-negative integers as unsigned, so a negative offset stops
      // here before it could wrap in the uint64_t comparison.
      if (!start || !end || !start->is_number_unsigned() || !end->is_number_unsigned()) continue;
      const auto [cs, ce] = *e.verificationCandidate;
      // Besides matching the candidate, this keeps substr in range, as it throws when the start
      // lies past the end. With candidate 10 to 16 in a 20-byte text, the code is the 6 bytes from
      // offset 10.
      if (start->get<uint64_t>() != cs || end->get<uint64_t>() != ce || ce > e.text.size() || cs > ce) continue;
      e.verificationCode = e.text.substr(cs, ce - cs);
    } else if (type == "json_preview.v1") {
      if (item.kind != "text" || richText || e.jsonPreview || !payload.is_object()) continue;
      bp::JSONSummary computed;
      if (!bp::ReadJSONPreview(e.text, computed)) continue;
      const json* kind = member(payload, "kind");
      const json* count = member(payload, "count");
      if (!kind || !count || !kind->is_string() || !count->is_number_integer()) continue;
      if (kind->get<std::string>() != computed.kind || count->get<int64_t>() != computed.count) continue;
      e.jsonPreview = computed;
    } else if (type == "color_preview.v1") {
      if (item.kind != "text" || richText || e.colorPreview || !payload.is_array() || payload.size() != 3) continue;
      bp::RGBColor parsed;
      if (!bp::ParseColor(e.text, parsed)) continue;
      bool same = true;
      for (size_t i = 0; i < 3; ++i) {
        // The type test must come before get, which throws on a string and would cut 255.5 down to
        // a matching 255.
        same = same && payload[i].is_number_integer() && payload[i].get<int64_t>() == parsed[i];
      }
      if (same) e.colorPreview = parsed;
    } else if (type == "video_preview.v1") {
      if (item.kind != "files" || e.videoPreview) continue;
      if (auto v = parseVideo(payload)) e.videoPreview = std::make_shared<const bp::VideoPreview>(std::move(*v));
    } else if (type == "archive_preview.v1") {
      if (item.kind != "files" || e.archivePreview || payload.is_null()) continue;
      // The parser takes text, so the payload is written out and parsed again; a payload that is a
      // string or an array is refused there.
      if (auto p = ParseArchivePreview(payload.dump())) {
        e.archivePreview = std::make_shared<const bp::ArchivePreview>(std::move(*p));
      }
    } else if (type == "table_preview.v1") {
      if (item.kind != "files" || e.tablePreview || payload.is_null()) continue;
      if (auto p = ParseTablePreview(payload.dump())) {
        e.tablePreview = std::make_shared<const bp::TablePreview>(std::move(*p));
      }
    }
  }
}

// Every refresh allocates new shared objects, so videos, archives and tables are compared by
// value; comparing pointers would report a change each time. previewRevision is left out of the
// comparison.
bool samePreviews(const entry& a, const entry& b) {
  auto same = [](const auto& x, const auto& y) { return (!x && !y) || (x && y && *x == *y); };
  auto sameTable = [](const std::shared_ptr<const bp::TablePreview>& x, const std::shared_ptr<const bp::TablePreview>& y) {
    if (!x || !y) return !x && !y;
    return x->ToJson() == y->ToJson();
  };
  auto sameSummary = [](const std::optional<bp::JSONSummary>& x, const std::optional<bp::JSONSummary>& y) {
    if (!x || !y) return !x && !y;
    return x->kind == y->kind && x->count == y->count;
  };
  return a.linkPreview == b.linkPreview && a.verificationCode == b.verificationCode &&
         a.colorPreview == b.colorPreview && sameSummary(a.jsonPreview, b.jsonPreview) && a.qrPreview == b.qrPreview &&
         same(a.videoPreview, b.videoPreview) && same(a.archivePreview, b.archivePreview) &&
         sameTable(a.tablePreview, b.tablePreview);
}

}  // namespace kivo::desktopui
