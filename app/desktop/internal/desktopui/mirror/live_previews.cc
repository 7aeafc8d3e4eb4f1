/*
 * Turns the annotations a service holds for a history item into typed preview fields on an
 * `entry`, and compares those fields between entries. `refreshPreviews` clears the old previews,
 * asks `canLoadPreviews` whether a request is worthwhile, fetches the annotations, and passes them
 * to `loadLinkPreview` for tagged links and then to `applyAnnotations`. JSON payloads go through
 * `reader`, which refuses a record as a whole when one of its fields has the wrong type. Codes,
 * colors and JSON summaries are accepted only when they agree with what is found in the entry's
 * own text. The revision and retry time on the entry record whether a load was settled or has to
 * be asked again.
 */
#include "app/desktop/internal/desktopui/mirror/live_previews.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/mirror/live_image_requests.h"
#include "internal/imagepreview/imagepreview.h"
#include "internal/imagepreview/stream_raster.h"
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
  // `obj` must be an object, since `it.key()` throws for other non-empty values. nlohmann's
  // default object is sorted by key, so the first match follows byte order and not the order in
  // the payload: with both "Width" and "width" present, "Width" is taken.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (textutil::EqualFoldAscii(it.key(), name)) return &*it;
  }
  return nullptr;
}

// A list, each item read into a fresh record by `one`; a null item stays an
// empty record. False for a value that is not a list, or an item `one`
// refuses. The one loop of every list in the payloads: archive entries,
// table rows and their cells, lists of names.
template <class T, class ReadOne>
bool listOf(const json& v, std::vector<T>& out, ReadOne one) {
  // On false, `out` keeps the items read before the failure, so a caller has to drop the whole
  // record.
  if (!v.is_array()) return false;
  for (const json& item : v) {
    T rec{};
    if (!item.is_null() && !one(item, rec)) return false;
    out.push_back(std::move(rec));
  }
  return true;
}

// Reads the fields of one record. `ok` only ever goes from true to false, so callers read all
// fields in a row and check it once at the end. An absent or null key leaves the field at its
// default. The JSON value is held by reference and must outlive the reader.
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
    // A number written with a fraction is refused even when it is whole: 3 passes, 3.0 fails the
    // record.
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
  // Keeps three states apart: an absent or null key leaves `out` unset, which differs from an
  // explicit false.
  void optBoolean(std::string_view name, std::optional<bool>& out) {
    const json* v = member(obj, name);
    if (!v || v->is_null()) return;
    if (!v->is_boolean()) {
      ok = false;
      return;
    }
    out = v->get<bool>();
  }
  // The member `name` as a list (listOf).
  template <class T, class ReadOne>
  void list(std::string_view name, std::vector<T>& out, ReadOne one) {
    const json* v = member(obj, name);
    if (!v || v->is_null()) return;
    // Once `ok` is false the list is not read at all.
    ok = ok && listOf(*v, out, one);
  }
  // Static and shaped as an item reader, so `listOf` can take it directly both for name lists and
  // for the cells of a table row.
  static bool text(const json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  }
  void strs(std::string_view name, std::vector<std::string>& out) { list(name, out, text); }
};

// The payload as one JSON value: an object, or null (a record left empty);
// none for anything else or bytes that are not JSON.
std::optional<json> payloadObject(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  // The last argument turns exceptions off: malformed input yields a discarded value, which the
  // next line tests.
  json j = json::parse(payload, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  // `member` iterates keys, so null becomes an empty object here. The record then keeps its
  // defaults, and its blank `format` makes the archive and table parsers refuse it.
  if (j.is_null()) j = json::object();
  return j;
}

bool blank(std::string_view s) { return textutil::TrimSpace(s).empty(); }

// Takes JSON that is already parsed, so it checks for an object itself; a null payload gives no
// preview. Correct field types are not enough, the filled record must also pass `Valid()`.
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

// A candidate is a pair of start and end; an end of 0 counts as no candidate.
bool hasCandidate(const entry& e) { return e.verificationCandidate && e.verificationCandidate->second != 0; }

// The favicon's bytes as a bitmap of a small declared size, else as an SVG
// picture of positive size (drawn as vectors at the size it is shown).
void decodeFavicon(const runtime::Context& ctx, std::string_view bytes, std::string_view mime, linkPreviewInfo& card) {
  imagepreview::MemorySource head(bytes);
  auto config = mime == "image/webp" ? imagepreview::StillWebpConfig(head) : imagepreview::DecodeConfig(head);
  // Once a raster header is recognized the function ends in this branch, so a picture that is too
  // large or fails to decode is not tried as SVG.
  if (config) {
    // A raster picture: its declared size decides before any pixel.
    if (config->width < 1 || config->height < 1 || kFaviconPixels / config->height < config->width) return;
    imagepreview::Stream in(ctx, bytes, static_cast<int64_t>(bytes.size()));
    auto r = readPreviewImage(ctx, in, kFaviconEdge, static_cast<int64_t>(bytes.size()), mime);
    if (r.picture && r.picture->bitmap) card.favicon = r.picture->bitmap;
    return;
  }
  // Parsed from memory without a base address: librsvg then loads no
  // external reference (no file, no network), only data: URLs.
  auto svg = ui::Icon::Parse(bytes);
  if (svg && svg->width() > 0 && svg->height() > 0) card.faviconSVG = std::move(svg);
}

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
  // One entry with a wrongly typed field fails the whole archive, not just that entry.
  r.list("entries", a.entries, [](const json& ej, bp::ArchiveEntry& e) {
    if (!ej.is_object()) return false;
    reader er{ej};
    er.str("name", e.name);
    er.boolean("is_dir", e.is_dir);
    er.i64("size", e.size);
    er.i64("child_count", e.child_count);
    return er.ok;
  });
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
  // Nulls are tolerated at both levels: [["a", null], null] gives a row with the cells "a" and "",
  // then a row without cells.
  r.list("rows", t.rows,
         [](const json& row, std::vector<std::string>& cells) { return listOf(row, cells, reader::text); });
  r.i64("total_rows", t.total_rows);
  r.boolean("estimated_rows", t.estimated_rows);
  r.i64("total_cols", t.total_cols);
  r.boolean("truncated", t.truncated);
  r.i64("file_count", t.file_count);
  // `format` is the one required field; the others may be missing.
  if (!r.ok || blank(t.format)) return std::nullopt;
  return t;
}

namespace {

// The card's favicon and thumbnail, from the assets of its annotation.
void readCardPictures(const runtime::Context& ctx, api::Client& client, std::string_view id, int edge,
                      const std::string& faviconKey, const std::string& imageKey, linkPreviewInfo& card) {
  constexpr std::string_view kType = "link_preview.v1";
  // The favicon is optional: if fetching, reading or decoding it fails, the thumbnail is still
  // tried.
  if (!faviconKey.empty()) {
    if (auto cs = client.HistoryAnnotationAsset(ctx, id, card.pluginID, kType, faviconKey)) {
      // Copied before `*cs` is moved into `open`, because it is needed after that scope has ended.
      const std::string mime = cs->mime;
      Result<std::string> bytes;
      {
        openPart open{std::move(*cs)};
        // Asking for one byte over the limit tells a body that just fits from one that is too
        // long: the longer one arrives with `kFaviconBytes + 1` bytes and is dropped below.
        bytes = readAtMost(ctx, *open.cs.body, kFaviconBytes + 1);
      }
      if (bytes && !bytes->empty() && static_cast<int64_t>(bytes->size()) <= kFaviconBytes) {
        decodeFavicon(ctx, *bytes, mime, card);
      }
    }
  }
  if (imageKey.empty()) return;
  auto cs = client.HistoryAnnotationAsset(ctx, id, card.pluginID, kType, imageKey);
  if (!cs) return;
  openPart open{std::move(*cs)};
  // One picture decode at a time in the process, the selection's first.
  if (!imageRequests().acquire(ctx, edge == 0)) return;
  responseSource src(*open.cs.body);
  auto r = readPreviewImage(ctx, src, edge, 0, open.cs.mime);
  imageRequests().release();
  if (r.picture && r.picture->bitmap) card.thumbnail = std::move(r.picture);
}

}  // namespace

std::shared_ptr<const linkPreviewInfo> loadLinkPreview(const runtime::Context& ctx, api::Client& client,
                                                       std::string_view id, int edge,
                                                       const std::vector<json>& annotations) {
  // The first usable annotation wins. One with a wrongly typed field or with neither title nor
  // description is passed over, so a later one can still supply the card.
  for (const json& a : annotations) {
    if (!a.is_object()) continue;
    auto type = a.find("type");
    if (type == a.end() || !type->is_string() || type->get_ref<const std::string&>() != "link_preview.v1") continue;
    auto payload = a.find("payload");
    if (payload == a.end() || !(payload->is_object() || payload->is_null())) continue;
    auto card = std::make_shared<linkPreviewInfo>();
    std::string faviconKey, imageKey;
    if (payload->is_object()) {
      reader r{*payload};
      r.str("canonical_url", card->canonical);
      r.str("site_name", card->siteName);
      r.str("title", card->title);
      r.str("description", card->description);
      r.str("favicon_asset", faviconKey);
      r.str("image_asset", imageKey);
      if (!r.ok) continue;
    }
    // A card with only a site name or pictures is not shown. A null payload also ends here, since
    // both texts stay empty.
    if (blank(card->title) && blank(card->description)) continue;
    // Must be set before `readCardPictures`, which uses the plugin id to request the assets.
    if (auto p = a.find("plugin_id"); p != a.end() && p->is_string()) card->pluginID = p->get<std::string>();
    if (auto at = a.find("updated_at_ms"); at != a.end() && at->is_number_integer()) {
      card->updatedAtMs = at->get<int64_t>();
    }
    readCardPictures(ctx, client, id, edge, faviconKey, imageKey, *card);
    return card;
  }
  return nullptr;
}

// Pictures are compared by presence, not by content, and a bitmap and an SVG favicon count as the
// same. Swapped picture bytes are noticed only through another field, such as `updatedAtMs`.
bool sameLinkPreview(const linkPreviewInfo& a, const linkPreviewInfo& b) {
  const bool aFavicon = a.favicon || a.faviconSVG, bFavicon = b.favicon || b.faviconSVG;
  return a.siteName == b.siteName && a.title == b.title && a.description == b.description &&
         a.canonical == b.canonical && a.pluginID == b.pluginID && a.updatedAtMs == b.updatedAtMs &&
         aFavicon == bFavicon && (a.thumbnail != nullptr) == (b.thumbnail != nullptr);
}

// Decides from local data alone whether to ask the service, so plain text costs no request.
bool canLoadPreviews(const entry& e, const api::HistoryItem& item) {
  if (item.kind == "text" && hasTag(item, "builtin:link")) return true;
  if (hasCandidate(e)) return true;
  if (item.kind == "files") return true;
  if (item.kind == "image") return item.total_bytes <= kPreviewImageBytes && e.picture != nullptr;
  // Only the first characters after trimming are looked at: "  {" and "RGB(1,2,3)" qualify,
  // "hello" does not. This is a cheap filter; the real parsing happens in `applyAnnotations`.
  if (item.kind == "text" && e.rich.empty() && e.text.size() <= kPreviewTextBytes) {
    std::string_view t = textutil::TrimSpace(e.text);
    if (t.empty()) return false;
    if (t[0] == '#' || t[0] == '[' || t[0] == '{') return true;
    return t.size() >= 4 && textutil::EqualFoldAscii(t.substr(0, 4), "rgb(");
  }
  return false;
}

void refreshPreviews(const runtime::Context& ctx, api::Client* client, int edge, const api::HistoryItem& item,
                     entry& e) {
  // Clearing comes first for two reasons: no preview of an earlier revision survives a failed
  // load, and `applyAnnotations` fills only fields that are still empty.
  e.linkPreview.reset();
  e.verificationCode.clear();
  e.colorPreview.reset();
  e.jsonPreview.reset();
  e.qrPreview.clear();
  e.videoPreview.reset();
  e.archivePreview.reset();
  e.tablePreview.reset();
  if (client == nullptr || !canLoadPreviews(e, item)) {
    e.previewRevision = item.revision;  // nothing to load for this revision
    return;
  }
  auto annotations = client->HistoryAnnotations(ctx, item.id);
  if (!annotations) {
    // Not loaded: the revision stays unmarked so the read is asked again,
    // but not before kPreviewRetry, so a service that keeps failing is not
    // asked every frame.
    e.previewRetryAt = ctx.clock().Now() + kPreviewRetry;
    return;
  }
  // Marked before the link card is loaded, so a card whose pictures fail stays without them and
  // does not trigger another load for this revision.
  e.previewRevision = item.revision;
  e.previewRetryAt = {};
  if (item.kind == "text" && hasTag(item, "builtin:link")) {
    e.linkPreview = loadLinkPreview(ctx, *client, item.id, edge, *annotations);
  }
  applyAnnotations(item, *annotations, e);
}

// Fills each preview from the first annotation of its type that passes the checks; refused ones
// are skipped and later ones may still fill the field. Nothing is cleared here, the caller does
// that beforehand.
void applyAnnotations(const api::HistoryItem& item, const std::vector<json>& annotations, entry& e) {
  const bool richText = !e.rich.empty();
  for (const json& a : annotations) {
    if (!a.is_object()) continue;
    if (auto assets = a.find("assets"); assets != a.end() && assets->is_array() && !assets->empty()) continue;
    auto typeIt = a.find("type");
    if (typeIt == a.end() || !typeIt->is_string()) continue;
    const std::string& type = typeIt->get_ref<const std::string&>();
    // A missing payload becomes null, which each branch below refuses.
    const json payload = a.value("payload", json());
    if (type == "qr_preview.v1") {
      if (item.kind != "image" || !e.qrPreview.empty() || !payload.is_string()) continue;
      const std::string& text = payload.get_ref<const std::string&>();
      if (bp::ValidQRText(text)) e.qrPreview = text;
    } else if (type == "otp_preview.v1") {
      if (!hasCandidate(e) || !e.verificationCode.empty() || !payload.is_object()) continue;
      const json* start = member(payload, "start");
      const json* end = member(payload, "end");
      // Negative or fractional offsets are refused here, before they are read as unsigned.
      if (!start || !end || !start->is_number_unsigned() || !end->is_number_unsigned()) continue;
      const auto [cs, ce] = *e.verificationCandidate;
      // The annotation only confirms the range found locally, it cannot choose another. For the
      // text "code 1234" with candidate 5 to 9, only start 5 and end 9 are accepted, giving
      // "1234". The bounds checks keep `substr` within the text.
      if (start->get<uint64_t>() != cs || end->get<uint64_t>() != ce || ce > e.text.size() || cs > ce) continue;
      e.verificationCode = e.text.substr(cs, ce - cs);
    } else if (type == "json_preview.v1") {
      if (item.kind != "text" || richText || e.jsonPreview || !payload.is_object()) continue;
      bp::JSONSummary computed;
      // The summary is computed again from the entry's text; the payload must match its kind and
      // count, and the computed one is stored.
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
        // For a text that parses to 255, 0, 16 the payload [255, 0, 16] is accepted, while [255,
        // 0, 17] and [255, 0, 16.0] are not. The type test precedes `get`, which would throw on a
        // string.
        same = same && payload[i].is_number_integer() && payload[i].get<int64_t>() == parsed[i];
      }
      if (same) e.colorPreview = parsed;
    } else if (type == "video_preview.v1") {
      if (item.kind != "files" || e.videoPreview) continue;
      if (auto v = parseVideo(payload)) e.videoPreview = std::make_shared<const bp::VideoPreview>(std::move(*v));
    } else if (type == "archive_preview.v1") {
      if (item.kind != "files" || e.archivePreview || payload.is_null()) continue;
      // Written back to text because the parser takes text, so the same reading rules apply to
      // both uses. A payload that is a JSON string stays a quoted string and is refused.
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

// Compares what the previews hold, not which objects hold them, so a reload with equal results
// counts as unchanged. `previewRevision` and `previewRetryAt` are left out.
bool samePreviews(const entry& a, const entry& b) {
  auto same = [](const auto& x, const auto& y) { return (!x && !y) || (x && y && *x == *y); };
  auto sameTable = [](const std::shared_ptr<const bp::TablePreview>& x, const std::shared_ptr<const bp::TablePreview>& y) {
    if (!x || !y) return !x && !y;
    // Tables are compared through their serialized form, so the cost grows with the table.
    return x->ToJson() == y->ToJson();
  };
  auto sameSummary = [](const std::optional<bp::JSONSummary>& x, const std::optional<bp::JSONSummary>& y) {
    if (!x || !y) return !x && !y;
    return x->kind == y->kind && x->count == y->count;
  };
  auto sameLink = [](const std::shared_ptr<const linkPreviewInfo>& x, const std::shared_ptr<const linkPreviewInfo>& y) {
    if (!x || !y) return !x && !y;
    return x == y || sameLinkPreview(*x, *y);
  };
  return sameLink(a.linkPreview, b.linkPreview) && a.verificationCode == b.verificationCode &&
         a.colorPreview == b.colorPreview && sameSummary(a.jsonPreview, b.jsonPreview) && a.qrPreview == b.qrPreview &&
         same(a.videoPreview, b.videoPreview) && same(a.archivePreview, b.archivePreview) &&
         sameTable(a.tablePreview, b.tablePreview);
}

previewPalette detailPreviewPalette(const desktopkit::Kit& kit, bool drawer, bool interactive) {
  previewPalette p;
  p.cardBg = drawer ? kit.DrawerInnerSurface() : kit.SubtleCardSurface();
  // Sections and insets share one background, taken from a different surface than the card's in
  // both the drawer and the workspace case.
  p.sectionBg = p.insetBg = drawer ? kit.CardSurface() : kit.workspaceCanvas();
  p.border = kit.Color("separator-border");
  p.interactive = interactive;
  return p;
}

}  // namespace kivo::desktopui
