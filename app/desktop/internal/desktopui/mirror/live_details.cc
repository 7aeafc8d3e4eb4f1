/*
 * Turns a history item into the entry the mirror shows and holds the sizing rules the detail pass
 * reads by. loadSearchEntry first fills the entry from the item alone through projectHistory, then
 * hands it to one reader by kind, which fetches parts through the client and adds text, picture,
 * folder rows and title. Readers report failure inside the entry, in contentError or a list flag,
 * so the caller gets an entry back either way. An edge of 0 means the selection at full size, any
 * other edge a reduced copy. Single-picture reads share one process-wide gate, taken before the
 * reader runs and released after it.
 */
#include "app/desktop/internal/desktopui/mirror/live_details.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_set>

#include "app/desktop/internal/desktopui/mirror/live_image_requests.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "internal/encoding/encoding.h"
#include "internal/jsonutil/jsonutil.h"
#include "internal/plugins/builtinpreview/text_previews.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {

// --- the list form ---

namespace {

std::tm localTime(int64_t ms) {
  // Rounds down for times before 1970 as well: -1 ms gives (-1 - 999) / 1000 = -1, the second it
  // lies in, where plain division would give 0.
  std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Local midnight of the day `days` after the day of `ms`.
int64_t localMidnightMs(int64_t ms, int days) {
  std::tm tm = localTime(ms);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // The day may leave the month's range, as day 0 does for the day before the 1st; mktime brings
  // it back to a real date.
  tm.tm_mday += days;
  // Lets mktime work out daylight saving for the target day. The flag copied from `ms` may belong
  // to the other side of a clock change and would move midnight by an hour.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

}  // namespace

// Returns null for anything but a small PNG. Length and signature are checked before the decoder
// sees the bytes, the pixel size only once the picture is decoded.
std::shared_ptr<ui::Bitmap> sourceAppIconOf(std::string_view png) {
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (png.empty() || png.size() > kSourceIconBytes || !png.starts_with(kSignature)) return nullptr;
  const runtime::Context ctx = runtime::Context::Background();
  imagepreview::Stream in(ctx, png, static_cast<int64_t>(png.size()));
  auto r = readPreviewImage(ctx, in, 0, static_cast<int64_t>(png.size()), "image/png");
  if (!r.picture || r.picture->width < 1 || r.picture->height < 1 || r.picture->width > kSourceIconEdge ||
      r.picture->height > kSourceIconEdge) {
    return nullptr;
  }
  return r.picture->bitmap;
}

// Days are told apart by local midnights, not by 24-hour spans: 23:59 seen at 00:01 is already
// yesterday. Only the start of today is tested, so a time slightly ahead of nowMs still takes the
// today form.
std::string formatDateAt(int64_t ms, int64_t nowMs) {
  const std::tm tm = localTime(ms);
  const int64_t today = localMidnightMs(nowMs, 0), yesterday = localMidnightMs(nowMs, -1);
  if (ms >= today) return fmt::format("{} {:02}:{:02}", kToday, tm.tm_hour, tm.tm_min);
  if (ms < yesterday) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min);
  }
  return fmt::format("{} {:02}:{:02}", kYesterday, tm.tm_hour, tm.tm_min);
}

std::string formatDate(int64_t ms) {
  return formatDateAt(
      ms, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
}

entry projectHistory(const api::HistoryItem& item) {
  entry e;
  e.id = item.id;
  e.kind = item.kind;
  e.revision = item.revision;
  // A kind not listed gets the text title, in line with loadSearchEntry, which sends such kinds to
  // readText.
  e.title = std::string(item.kind == "files"                 ? kTitleFiles
                        : item.kind == "image"               ? kTitleImages
                        : item.kind == "directory"           ? kTitleSnapshot
                        : item.kind == "directory_reference" ? kTitleReference
                                                             : kTitleText);
  e.createdAtMs = item.created_at_ms;
  e.date = formatDate(item.created_at_ms);
  e.syncState = item.sync_state;
  e.syncTargets = item.sync_targets;
  e.syncBackends = item.backends;
  if (item.origin == "external") {
    e.source = "external";
    e.sourceBackendID = item.plugin_id;
  } else if (item.origin == "migration") {
    e.source = "migration";
  } else {
    e.source = item.device_id.empty() ? "local" : item.device_id;
  }
  // The favorite tag becomes the pinned flag and is left out of the tags, so it isn't shown twice.
  for (const auto& t : item.tags) {
    if (t == "favorite") {
      e.pinned = true;
    } else {
      e.tags.push_back(t);
    }
  }
  if (item.source_application && item.source_application->is_object()) {
    const auto& app = *item.source_application;
    // A missing field or one that isn't a string reads as empty, so odd metadata costs that field
    // and not the whole entry.
    auto str = [&](const char* k) {
      auto it = app.find(k);
      return it != app.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    e.sourceAppID = str("identifier");
    e.sourceAppName = std::string(textutil::TrimSpace(str("name")));
    if (e.sourceAppName.empty()) e.sourceAppName = e.sourceAppID;
    if (const std::string icon = str("icon_png"); !icon.empty()) {
      // Checked on its encoded length first, so an oversized icon is never
      // decoded at all.
      if (icon.size() <= (kSourceIconBytes + 2) / 3 * 4) {
        // The bound above is the padded Base64 length of the byte limit: 100 bytes would allow
        // (100 + 2) / 3 * 4 = 136 characters. Those can still decode to 102 bytes, so
        // sourceAppIconOf checks the real size again.
        if (auto bytes = encoding::Base64StdDecode(icon)) {
          e.sourceAppIcon = sourceAppIconOf(
              std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        }
      }
    }
  }
  return e;
}

// --- policy ---

std::vector<std::string> detailWindowOf(const std::vector<entry>& rows, int first, int last) {
  // The order matters: rows in view, then the neighbours above, then those below. With two
  // neighbours, rows 10 to 12 give 10, 11, 12, 8, 9, 13, 14. The pass starts reads in this order,
  // and nearWindow::buildFromRun compares against exactly this layout.
  std::vector<std::string> out;
  const int n = static_cast<int>(rows.size());
  // A range that starts outside the rows gives an empty window; one that only ends past them is
  // clamped below.
  if (first < 0 || last < first || first >= n) return out;
  last = std::min(last, n - 1);
  for (int i = first; i <= last; ++i) out.push_back(rows[i].id);
  for (int i = std::max(0, first - kDetailNeighbours); i < first; ++i) out.push_back(rows[i].id);
  for (int i = last + 1; i <= std::min(last + kDetailNeighbours, n - 1); ++i) out.push_back(rows[i].id);
  return out;
}

int detailBudgetEdge(size_t windowIDs) {
  // One more than the window, because the selection may lie outside it and holds a picture too.
  const int64_t images = std::max<int64_t>(static_cast<int64_t>(windowIDs) + 1, 1);
  // Halves the edge until all the pictures fit the budget. Ten pictures at edge 512 count as 10 *
  // (512 * 512 * 12 + 1024) = 31,467,520; at 256 they count as 7,874,560. Halving ends at
  // kDetailMinEdge even when the sum is still over the budget. The product is 64-bit because a
  // large edge squared overflows int.
  int edge = kDetailMaxEdge;
  while (edge > kDetailMinEdge && (int64_t{edge} * edge * 12 + 1024) * images > kDetailImageBudget) edge /= 2;
  return edge;
}

// Edge 0 matches only edge 0. Otherwise a picture made for a smaller edge is good enough, but a
// larger one is not: 256 satisfies a wish for 512, while 512 fails a wish for 256. A growing
// window thus sheds big pictures, and a shrinking one doesn't read everything again.
bool pictureSatisfies(int pictureEdge, int wanted) {
  if (pictureEdge == 0 || wanted == 0) return pictureEdge == 0 && wanted == 0;
  return wanted >= pictureEdge;
}

// --- texts ---

std::string cutTitle(std::string_view text) {
  size_t i = 0, n = 0;
  while (i < text.size() && n < kTitleCodePoints) {
    char32_t cp;
    size_t len = textutil::DecodeCodePoint(text, i, cp);
    // A byte that doesn't decode counts as one character, so the loop moves on even in broken
    // text.
    i += len == 0 ? 1 : len;
    ++n;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "…";
}

void setContentTitle(entry& e, std::string_view text) {
  e.title = cutTitle(text);
  e.generatedTitle = false;
}

// Finds a cut at or before `limit` that doesn't split a character. For the bytes 61 E2 82 AC and
// limit 3, it steps back over AC and 82 to E2 and returns 1, keeping only the first letter.
size_t textCutAt(std::string_view text, size_t limit) {
  if (limit >= text.size()) return text.size();
  size_t at = limit;
  // Back over at most three continuation bytes to the start of their character.
  for (int i = 0; i < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++i) --at;
  return at;
}

std::string validText(std::string_view bytes) {
  if (textutil::ValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t len = textutil::DecodeCodePoint(bytes, i, cp);
    // Each byte that can't be decoded becomes one replacement character and the scan resumes at
    // the next byte, so the valid text around it survives.
    if (len == 0) {
      textutil::AppendCodePoint(out, textutil::kReplacementChar);
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && textutil::EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// A single forward scan, not a parser: tags are dropped, block tags become line breaks, and only
// the references in kRefs are replaced. "<p>A &amp; B</p><p>C" gives "A & B", a line break and
// "C". Replaced text isn't scanned again, so "&amp;lt;" ends as "&lt;".
std::string htmlPlainText(std::string_view html) {
  static constexpr std::string_view kBlocks[] = {"br",  "p",  "/p", "div", "/div", "li",  "/li", "tr",
                                                 "/tr", "h1", "h2", "h3",  "/h1",  "/h2", "/h3", "hr"};
  static constexpr std::pair<std::string_view, std::string_view> kRefs[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}};
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    // Bytes can be scanned one by one, as '<' and '&' never occur inside a longer UTF-8 character.
    char c = html[i];
    if (c == '<') {
      size_t end = html.find('>', i);
      // A tag that never closes ends the text. This also covers HTML that readText cut in the
      // middle of a tag.
      if (end == std::string_view::npos) break;
      std::string_view tag = html.substr(i + 1, end - i - 1);
      // Script and style bodies are not text.
      for (std::string_view skip : {"script", "style"}) {
        if (startsWithFold(tag, skip)) {
          size_t close = html.find(std::string("</") + std::string(skip), end);
          end = close == std::string_view::npos ? html.size() - 1 : html.find('>', close);
          if (end == std::string_view::npos) end = html.size() - 1;
        }
      }
      for (std::string_view b : kBlocks) {
        // The character after the name must end it, so "p" matches "p class=x" but not "pre".
        if (startsWithFold(tag, b) &&
            (tag.size() == b.size() || tag[b.size()] == ' ' || tag[b.size()] == '/' || tag[b.size()] == '>')) {
          // Adds a break only after text that doesn't already end in one, so "</p><p>" gives one
          // break and a leading tag none.
          if (!out.empty() && out.back() != '\n') out += '\n';
          break;
        }
      }
      i = end + 1;
      continue;
    }
    if (c == '&') {
      bool done = false;
      for (const auto& [ref, repl] : kRefs) {
        if (html.substr(i, ref.size()) == ref) {
          out += repl;
          i += ref.size();
          done = true;
          break;
        }
      }
      // An unknown reference or a lone '&' falls through and is copied as written.
      if (done) continue;
    }
    out += c;
    ++i;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return validText(out);
}


// --- one entry's content ---

namespace {


// The media type without parameters, lower-cased.
std::string mediaType(std::string_view mime) {
  // Without a ';' find returns npos and the whole string is taken. "Text/HTML; charset=utf-8" ends
  // up as "text/html".
  std::string_view t = textutil::TrimSpace(mime.substr(0, mime.find(';')));
  std::string out(t);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string joined(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

// Shared by manifests and live listings so both count alike; a directory's own size is not added
// to the bytes.
void countRow(folderInfo& f, bool dir, int64_t size) {
  if (dir) {
    ++f.dirs;
  } else {
    ++f.files;
    f.bytes += size;
  }
}

// A directory manifest: its roots' names and its entries, counted and the
// first rows listed. False when the document is not one.
bool readManifest(std::string_view bytes, std::vector<std::string>& names, folderInfo& f) {
  auto doc = jsonutil::ParseStrict(bytes, {.max_bytes = static_cast<size_t>(kManifestLimit)});
  if (!doc || !doc->is_object()) return false;
  auto roots = doc->find("roots");
  auto entries = doc->find("entries");
  // Roots are required, while entries may be missing but must be an array when present.
  if (roots == doc->end() || !roots->is_array() || (entries != doc->end() && !entries->is_array())) return false;
  std::vector<std::string> rootNames;
  for (const auto& r : *roots) {
    if (!r.is_object() || !r.contains("name") || !r["name"].is_string()) return false;
    rootNames.push_back(r["name"].get<std::string>());
  }
  // Works on a copy, and names are collected apart, so a document rejected halfway leaves the
  // caller's values untouched. The copy starts from `f` because readFolder passes the same folder
  // for each manifest part and the totals add up.
  folderInfo counted = f;
  if (entries != doc->end()) {
    for (const auto& e : *entries) {
      if (!e.is_object()) return false;
      auto path = e.find("path");
      if (path == e.end() || !path->is_string()) return false;
      const std::string p = path->get<std::string>();
      if (p.empty()) continue;
      auto dirIt = e.find("directory");
      auto sizeIt = e.find("size");
      const bool dir = dirIt != e.end() && dirIt->is_boolean() && dirIt->get<bool>();
      const int64_t size = sizeIt != e.end() && sizeIt->is_number_integer() ? sizeIt->get<int64_t>() : 0;
      countRow(counted, dir, size);
      // Counting goes on after the row limit, so the totals cover the entries that are not listed.
      if (counted.rows.size() < kManifestRows) {
        size_t slash = p.rfind('/');
        // Depth is the number of slashes: "a/b/c.txt" is listed as "c.txt" at depth 2.
        int depth = static_cast<int>(std::count(p.begin(), p.end(), '/'));
        counted.rows.push_back({depth, slash == std::string::npos ? p : p.substr(slash + 1), dir, size});
      } else {
        counted.truncated = true;
      }
    }
  }
  for (auto& n : rootNames) names.push_back(std::move(n));
  f = std::move(counted);
  return true;
}

// A snapshot takes names and rows from its manifest parts. A reference takes names from its file
// parts and rows from a listing asked of the service. A part that fails sets contentError and the
// loop goes on, so the remaining parts still show.
void readFolder(const runtime::Context& ctx, api::Client& client, const api::HistoryItem& item, entry& e) {
  const bool reference = item.kind == "directory_reference";
  folderInfo folder;
  folder.reference = reference;
  std::vector<std::string> names;
  for (size_t i = 0; i < item.parts.size(); ++i) {
    const auto& part = item.parts[i];
    if (reference ? part.kind != "file" : mediaType(part.mime) != kDirectoryManifestMIME) continue;
    auto cs = client.HistoryContent(ctx, item.id, static_cast<int>(i));
    if (!cs) {
      e.contentError = std::string(kDirectoryUnavailable);
      continue;
    }
    openPart open{std::move(*cs)};
    if (reference) {
      names.push_back(open.cs.name);
      continue;
    }
    // Asks for one byte over the limit, which tells a manifest of exactly the limit from a longer
    // one that would otherwise look complete.
    auto bytes = readAtMost(ctx, *open.cs.body, kManifestLimit + 1);
    if (!bytes || static_cast<int64_t>(bytes->size()) > kManifestLimit || !readManifest(*bytes, names, folder)) {
      e.contentError = std::string(kDirectoryUnavailable);
    }
  }
  folder.names = names;
  if (reference) {
    auto listing = client.HistoryFolder(ctx, item.id);
    if (!listing) {
      // Kept apart from contentError: the names are already known and still shown when only the
      // listing fails.
      folder.listError = true;
    } else {
      for (const auto& le : listing->entries) {
        countRow(folder, le.directory, le.size);
        // The listing's entries are shown flat, hence depth 0.
        folder.rows.push_back({0, le.name, le.directory, le.size});
      }
      folder.truncated = listing->truncated;
    }
  }
  if (!names.empty()) setContentTitle(e, joined(names, ", "));
  e.text = joined(names, "\n") + "\n" + std::string(reference ? kReferenceNote : kSnapshotNote);
  e.folder = std::move(folder);
}

void readFiles(const runtime::Context& ctx, api::Client& client, int edge, const api::HistoryItem& item,
               size_t fileCount, entry& e) {
  std::vector<std::string> names;
  for (size_t i = 0; i < item.parts.size(); ++i) {
    const auto& part = item.parts[i];
    if (part.kind != "file") continue;
    auto cs = client.HistoryContent(ctx, item.id, static_cast<int>(i));
    if (!cs) {
      e.contentError = std::string(kFileUnavailable);
      continue;
    }
    openPart open{std::move(*cs)};
    names.push_back(open.cs.name);
    // loadSearchEntry takes the image gate for a files item only when it has one file. Keep the
    // two conditions in step, or pictures would be decoded here without holding the gate.
    if (fileCount == 1 && part.size <= kFilePictureLimit) {
      responseSource src(*open.cs.body);
      // The picture of a file is a bonus: its errors are not shown.
      auto r = readHistoryImagePreview(ctx, imageContent{open.cs.mime, open.cs.name, open.cs.size, &src}, edge, true);
      if (r.picture) {
        // Must come before the move on the next line, which empties r.picture.
        e.image = r.picture->bitmap;
        e.picture = std::move(r.picture);
      }
    }
  }
  e.text = joined(names, "\n");
  // The title is the first name that could be read; the text lists them all.
  if (!names.empty()) setContentTitle(e, names.front());
}

void readImage(const runtime::Context& ctx, api::Client& client, int edge, const api::HistoryItem& item, entry& e) {
  const int index = imagePreviewPart(item.parts);
  if (index < 0) {
    e.contentError = std::string(kNoContentPreview);
    return;
  }
  {
    // The inner scope ends the use of this part's response before refreshPreviews is given the
    // client.
    auto cs = client.HistoryContent(ctx, item.id, index);
    if (!cs) {
      e.contentError = std::string(kContentGone);
      return;
    }
    openPart open{std::move(*cs)};
    responseSource src(*open.cs.body);
    const auto& part = item.parts[static_cast<size_t>(index)];
    auto r = readHistoryImagePreview(ctx, imageContent{part.mime, open.cs.name, open.cs.size, &src}, edge, false);
    e.contentError = std::move(r.contentError);
    e.previewError = std::move(r.previewError);
    if (r.picture) e.image = r.picture->bitmap;
    e.picture = std::move(r.picture);
  }
  // Runs even when the picture failed to decode, but not after the early returns above.
  refreshPreviews(ctx, client, edge, item, e);
}

// Takes the first plain text part and falls back on HTML only for items of kind text. Other kinds
// that end up here without plain text report that there is no preview.
void readText(const runtime::Context& ctx, api::Client& client, int edge, const api::HistoryItem& item, entry& e) {
  int index = -1;
  bool html = false;
  for (size_t i = 0; i < item.parts.size() && index < 0; ++i) {
    if (mediaType(item.parts[i].mime) == "text/plain") index = static_cast<int>(i);
  }
  if (index < 0 && item.kind == "text") {
    for (size_t i = 0; i < item.parts.size() && index < 0; ++i) {
      if (mediaType(item.parts[i].mime) == "text/html") index = static_cast<int>(i), html = true;
    }
  }
  if (index < 0) {
    e.contentError = std::string(kNoContentPreview);
    return;
  }
  Result<std::string> bytes;
  {
    auto cs = client.HistoryContent(ctx, item.id, index);
    if (!cs) {
      e.contentError = std::string(kContentGone);
      return;
    }
    openPart open{std::move(*cs)};
    // Only the selection is read whole; a row beside it keeps the start,
    // enough for its first screens until it is selected.
    const int64_t limit = edge == 0 ? kSelectedTextLimit : kTextContentLimit;
    // The extra byte shows that more text follows, without reading the rest.
    bytes = readAtMost(ctx, *open.cs.body, limit + 1);
    if (bytes && static_cast<int64_t>(bytes->size()) > limit) {
      // A selection over its limit shows an error and no text. A row beside it is cut instead and
      // marked textCut, which makes the detail pass read it again in full once it is selected.
      if (edge == 0) {
        e.contentError = std::string(kContentTooLarge);
        return;
      }
      // Cut on a character boundary before validText runs, so a split character doesn't leave
      // replacement characters at the end.
      bytes->resize(textCutAt(*bytes, static_cast<size_t>(kTextContentLimit)));
      e.textCut = true;
    }
  }
  if (!bytes) {
    e.contentError = std::string(kContentReadFailed);
    return;
  }
  if (html) {
    e.rich = validText(*bytes);
    e.text = htmlPlainText(e.rich);
  } else {
    e.text = validText(*bytes);
    builtinpreview::VerificationCodeRange code;
    if (item.kind == "text" && builtinpreview::FindVerificationCode(e.text, code)) {
      // The offsets point into e.text as it stands after validText; changing the text later would
      // leave them pointing at the wrong characters.
      e.verificationCandidate = std::pair{code.start, code.end};
    }
  }
  refreshPreviews(ctx, client, edge, item, e);
  setContentTitle(e, textutil::TrimSpace(e.text));
}

}  // namespace

entry loadSearchEntry(const runtime::Context& ctx, api::Client& client, int edge, const api::HistoryItem& item,
                      std::atomic<bool>* decoding) {
  entry e = projectHistory(item);
  size_t fileCount = 0;
  if (item.kind == "files") {
    // Only parts of kind "file" count, the same test readFiles uses to pick its parts.
    fileCount = static_cast<size_t>(std::count_if(item.parts.begin(), item.parts.end(),
                                                  [](const api::HistoryPart& p) { return p.kind == "file"; }));
  }
  // One picture decode at a time in the process, the selection's first.
  const bool picture = item.kind == "image" || (item.kind == "files" && fileCount == 1);
  bool slot = false;
  if (picture) {
    // Waits for the gate, telling it whether this is the selection. A cancelled context can end
    // the wait without a slot.
    slot = imageRequests().acquire(ctx, edge == 0).has_value();
    if (!slot || ctx.Done()) {
      // The context may be done although the slot was granted; it has to go back before returning,
      // or later pictures would wait for it.
      if (slot) imageRequests().release();
      e.contentError = std::string(kContentReadFailed);
      return e;
    }
    // Set only once the gate is held. The detail pass cancels reads for rows out of view while
    // this is still false and leaves them alone afterwards.
    if (decoding != nullptr) decoding->store(true);
  }
  if (item.kind == "directory" || item.kind == "directory_reference") {
    readFolder(ctx, client, item, e);
  } else if (item.kind == "files") {
    readFiles(ctx, client, edge, item, fileCount, e);
  } else if (item.kind == "image") {
    readImage(ctx, client, edge, item, e);
  } else {
    readText(ctx, client, edge, item, e);
  }
  // The readers come back here on their own failures too, so this one release covers them. A new
  // return between the acquire and this line would have to release the slot itself.
  if (slot) imageRequests().release();
  return e;
}

}  // namespace kivo::desktopui
