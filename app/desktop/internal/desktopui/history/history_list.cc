/*
 * Turns the mirror's entries into the items of a grouped list or grid, draws them, and then
 * carries out what the user did in that frame. Entries in view are made into items through
 * callbacks, with later kinds of preview overriding the title, excerpt or label set by earlier
 * steps. Excerpts and row heights are kept in the Ui's state across frames under the entry's id,
 * and are made again when the entry changes. The date texts have to be current before the day
 * groups are cut from them, and the selection, activation and menu results are read after the list
 * has been drawn. Copying works through the selection, so the selected entry is set before the
 * copy call.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/desktop/internal/desktopkit/grid_grouped.h"
#include "app/desktop/internal/desktopkit/list_grouped.h"
#include "app/desktop/internal/desktopui/display_helpers.h"
#include "app/desktop/internal/desktopui/history/history.h"
#include "app/desktop/internal/desktopui/history/history_actions.h"
#include "app/desktop/internal/desktopui/history/history_card_parts.h"
#include "app/desktop/internal/desktopui/history/history_previews.h"
#include "app/desktop/internal/desktopui/history/history_view.h"
#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/image.h"
#include "app/desktop/internal/desktopui/mirror/live_details.h"
#include "app/desktop/internal/desktopui/mirror/live_images.h"
#include "app/desktop/internal/desktopui/mirror/live_previews.h"
#include "app/desktop/internal/ui/bitmap.h"
#include "internal/plugins/builtinpreview/archive_preview.h"
#include "internal/plugins/builtinpreview/table_preview.h"
#include "internal/plugins/builtinpreview/video_preview.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

using desktopkit::ContentKind;
constexpr std::string_view kSep = " · ";
// Indexed by the numeric value of ContentKind, so the order here has to follow that enum.
constexpr std::string_view kKindLabels[] = {"文本", "代码", "图片", "文件", "文件夹"};

std::string_view trim(std::string_view s) { return textutil::TrimSpace(s); }

// At most `n` bytes of `s`, cut back to the start of a code point.
std::string_view boundedPrefix(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // While the byte at `end` continues a code point, the cut would fall inside it. For "字字" and n =
  // 4, byte 4 is such a byte and so `end` goes back to 3, which keeps the first character whole.
  // The early return above keeps `s[end]` in range.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The full text when there is one, else the preview. The view points into the entry.
std::string_view bodyOf(const entry& e) { return e.text.empty() ? std::string_view(e.preview) : e.text; }

// Calls `line` with each line of `s` (split at line feeds), trimmed.
template <class F>
void eachTrimmedLine(std::string_view s, F&& line) {
  size_t at = 0;
  // With `<=` the part after the last line feed is passed on as well: "a\n" gives "a" and an empty
  // line, and an empty text gives one empty line. The callers that want no empty lines skip them.
  while (at <= s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) nl = s.size();
    line(trim(s.substr(at, nl - at)));
    at = nl + 1;
  }
}

// Every run of white space as one space.
std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A pending space: it is written just before the next visible character, and not at the very
  // start, so neither end gets one. " a \t\n b " becomes "a b".
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    // An excerpt is mostly ASCII: its bytes need no decoding.
    if (const char c = s[i]; static_cast<unsigned char>(c) < 0x80) {
      if (textutil::IsAsciiWhiteSpace(c)) {
        space = true;
      } else {
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = textutil::DecodeCodePoint(s, i, cp);
    // A place that does not decode is taken as a single byte, tested by its value and otherwise
    // copied unchanged, so the loop always moves on.
    if (n == 0) {
      n = 1;
      cp = static_cast<unsigned char>(s[i]);
    }
    if (textutil::IsWhiteSpace(cp)) {
      space = true;
    } else {
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The byte offset of each code point boundary of `s`, up to `chars`.
std::vector<size_t> charOffsets(std::string_view s, size_t chars) {
  std::vector<size_t> at;
  // Bounded by the text's length too, since `chars` comes from stored ranges and may be far larger
  // than the text.
  at.reserve(std::min(chars, s.size()) + 1);
  size_t i = 0;
  // Gives at most `chars` + 1 offsets, the last one being an end. "a字b" with 2 gives 0, 1, 4; with
  // 9 it gives 0, 1, 4, 5, so the size less one tells how many characters were really found.
  while (at.size() <= chars && i <= s.size()) {
    at.push_back(i);
    if (i == s.size()) break;
    char32_t cp = 0;
    size_t n = textutil::DecodeCodePoint(s, i, cp);
    i += n == 0 ? 1 : n;
  }
  return at;
}

// The release hook of a history picture, drawn over it: it holds the
// picture weakly, so a row kept by the toolkit never keeps pixels alive.
std::function<void(ui::Painter&, const ui::Rect&)> releaseHook(ui::Ui& ui,
                                                               const std::shared_ptr<historyImage>& picture) {
  // An empty function, and so no hook, when there is no picture or its pixels have already been
  // let go.
  if (!picture || picture->released) return {};
  std::weak_ptr<historyImage> weak = picture;
  // A plain pointer: the hook must not run after this Ui is gone. The time is that of the frame in
  // which the hook was made.
  ui::Ui* owner = &ui;
  const double now = ui.time_ms();
  return [weak, now, owner](ui::Painter& p, const ui::Rect&) {
    if (auto h = weak.lock()) {
      h->afterAcceleratedPaint({ui::KeepsGpuCopy(p), now, [owner](double ms) { owner->RequestFrameAfter(ms); }});
    }
  };
}

// The thumbnail an entry shows: the picture's bitmap, else its image.
struct thumbnail {
  std::shared_ptr<ui::Bitmap> source;
  bool fromPicture = false;
  bool loading = false;
};

thumbnail thumbnailOf(const historyView& v, const entry& e) {
  thumbnail t;
  // Images have a thumbnail, and of the file entries those that are expected to be pictures; the
  // others return neither a source nor a loading mark.
  if (e.kind != "image" && !(e.kind == "files" && expectImagePreview(v.live, e))) return t;
  if (e.picture && e.picture->bitmap) {
    t.source = e.picture->bitmap;
    // Tells the caller that the pixels belong to `e.picture`, whose release hook then has to be
    // drawn with them.
    t.fromPicture = true;
  } else {
    t.source = e.image;
  }
  // An image without pixels counts as loading. A file entry does so until the details hold content
  // for its id; once they do, the missing thumbnail is final and no loading sign is shown.
  if (!t.source) t.loading = e.kind == "image" || !(v.live && v.live->details.content.contains(e.id));
  return t;
}

// Null without a source backend, without the callback, or when the callback has no bitmap.
// buildListItem also orders its meta line by this result.
desktopkit::CardImage pluginIcon(const historyView& v, const entry& e) {
  if (e.sourceBackendID.empty() || !v.state.syncPluginImage) return nullptr;
  auto bmp = v.state.syncPluginImage(e.sourceBackendID);
  return bmp ? bmp->surface() : nullptr;
}

desktopkit::CardImage surfaceOf(const std::shared_ptr<ui::Bitmap>& b) { return b ? b->surface() : nullptr; }

ui::Color opaque(const builtinpreview::RGBColor& c) { return ui::Color::Rgba(c[0], c[1], c[2], 255); }

// The copy action of a row or card: select exactly that item, then copy it
// through the service.
std::function<void()> copyAction(const historyView& v, const std::string& id) {
  // The closure refers to the selection and the list state themselves but copies the function and
  // the id, so it stays valid when the entry goes away, though not when those two do. Both are set
  // before the copy because `copy` takes no id.
  return [&selected = v.selected, &list = v.list, copy = v.window.copySelected, id] {
    selected = id;
    list.Select({id});
    if (copy) copy();
  };
}

// Favorites and deletion go through callbacks of the workspace state; where one is not set, the
// request is dropped.
void toggleFavoritesOf(const historyWorkspaceState& state, const std::vector<std::string>& ids) {
  if (state.toggleFavorites) state.toggleFavorites(ids);
}

void requestDeleteOf(const historyView& v, const std::vector<std::string>& ids) {
  if (v.state.requestDelete) v.state.requestDelete(ids);
}

// The excerpts made in earlier frames, by id, each with what it was made
// from: a body's excerpt is made once per content, not once per frame.
struct excerptCache {
  // The values an excerpt was made from. The sizes stand beside the revision so that a text or
  // preview that arrives under an unchanged revision still renews the excerpt.
  struct slot {
    uint64_t revision = 0;
    size_t textSize = 0, previewSize = 0;
    std::string title, excerpt;
  };
  std::unordered_map<std::string, slot> byID;

  // The reference points into the map and is good until that slot is made again or dropped by
  // prune, so callers copy the text. The title takes part in the comparison because listRowExcerpt
  // leaves the title out of the excerpt.
  const std::string& get(std::string_view title, const entry& e) {
    slot& s = byID[e.id];
    if (s.revision != e.revision || s.textSize != e.text.size() || s.previewSize != e.preview.size() ||
        s.title != title || (s.title.empty() && s.excerpt.empty() && !bodyOf(e).empty())) {
      s.revision = e.revision;
      s.textSize = e.text.size();
      s.previewSize = e.preview.size();
      s.title.assign(title);
      s.excerpt = listRowExcerpt(title, e);
    }
    return s.excerpt;
  }
  // Drops the slots of ids that left the window once the map has grown
  // well past it.
  void prune(const std::vector<entry>& rows) {
    // With 300 rows nothing is dropped until the map holds more than 664 slots, so small changes
    // of the window do not cost a sweep.
    if (byID.size() <= 2 * rows.size() + 64) return;
    // Views of the rows' own ids, which is fine as the set does not outlive this call.
    std::unordered_set<std::string_view> keep;
    for (const auto& e : rows) keep.insert(e.id);
    std::erase_if(byID, [&](const auto& kv) { return !keep.contains(kv.first); });
  }
};

// The estimated height of each entry's row, made from its item the first
// time the entry (at its revision) is a row, so a long list knows every
// row's height without making every row's item each frame.
class historyRowHeights {
 public:
  // Calls `make` when the id is new or its revision has changed, and otherwise returns the kept
  // height. Since `make` may build a whole item, this is what keeps rows out of view cheap.
  float get(const entry& e, const std::function<float()>& make) {
    auto it = byID_.find(e.id);
    if (it != byID_.end() && it->second.first == e.revision) return it->second.second;
    const float h = make();
    byID_.insert_or_assign(e.id, std::pair{e.revision, h});
    return h;
  }
  // Forgets the entries that left, once they outnumber the rows.
  void prune(const std::vector<entry>& rows) {
    if (byID_.size() <= 2 * rows.size() + 256) return;
    // Copies over the heights of the present rows and drops the rest by replacing the map.
    std::unordered_map<std::string, std::pair<uint64_t, float>> kept;
    for (const entry& e : rows) {
      if (auto it = byID_.find(e.id); it != byID_.end()) kept.insert(*it);
    }
    byID_ = std::move(kept);
  }

 private:
  // By entry id: the revision the height was made at, and the height.
  std::unordered_map<std::string, std::pair<uint64_t, float>> byID_;
};

std::string kindLabel(const historyView& v, ContentKind k) {
  // A kind outside the table is brought to its nearest end instead of reading past it.
  return v.tr(kKindLabels[std::clamp(static_cast<int>(k), 0, 4)]);
}

// Starts from the entry's own title and excerpt and lets the recognised contents replace them in
// turn, so with several present the later one wins. `cache` may be null; the excerpt is then made
// directly.
desktopkit::ItemListItem buildListItem(const historyView& v, const entry& e, excerptCache* cache) {
  desktopkit::ItemListItem it;
  it.ID = e.id;
  std::string title = entryTitle(v, e);
  std::string excerpt = cache ? cache->get(title, e) : listRowExcerpt(title, e);
  if (historyContentKind(e.kind) == desktopkit::KindFolder) {
    // Applied after the cache, which holds the excerpt before translation, so the words follow the
    // language that `v.tr` uses now.
    excerpt = folderTextShown(excerpt, [&v](std::string_view t) { return v.tr(t); });
  }
  if (e.linkPreview) {
    const linkPreviewInfo& l = *e.linkPreview;
    if (!l.title.empty()) title = l.title;
    // A link is described by its page's description, else by its own text unless that would repeat
    // the title. If neither applies, the excerpt made above stays.
    if (!l.description.empty()) {
      excerpt = l.description;
    } else if (std::string_view t = trim(boundedPrefix(e.text, kExcerptPrefix)); !t.empty() && t != title) {
      excerpt = collapseSpace(t);
    }
  }
  if (!e.verificationCode.empty()) {
    title = e.verificationCode;
    // Made without the cache: a slot remembers one title, and asking with the code as a second
    // title would renew it twice in every frame.
    excerpt = listRowExcerpt(title, e);
  }
  if (e.colorPreview) {
    title = builtinpreview::Hex(*e.colorPreview);
    excerpt.clear();
  }
  if (e.jsonPreview) {
    title = jsonPreviewTitle(v.context(), e.jsonPreview->kind, e.jsonPreview->count);
    // The title says what there is to say for a colour, JSON or a QR code, so no excerpt is shown
    // beside it.
    excerpt.clear();
  }
  if (!e.qrPreview.empty()) {
    title = qrPreviewTitle(v.context(), e.qrPreview);
    excerpt.clear();
  }
  // These three replace the excerpt and leave the title, which still names the file.
  if (e.videoPreview) excerpt = videoPreviewExcerpt(v.context(), *e.videoPreview);
  if (e.archivePreview) excerpt = archivePreviewExcerpt(v.context(), *e.archivePreview);
  if (e.tablePreview) excerpt = tablePreviewExcerpt(v.context(), *e.tablePreview);

  const std::string source = v.historySourceName(e);
  desktopkit::CardImage plugin = pluginIcon(v, e);
  std::string meta;
  // With an app name, the source stands first when its own icon is shown and second when not. The
  // size is added just when there is no app name, so the line stays at two parts before any
  // prefix.
  if (!e.sourceAppName.empty()) {
    meta = plugin ? source + std::string(kSep) + e.sourceAppName : e.sourceAppName + std::string(kSep) + source;
  } else if (std::string size = historySizeText(v.live, e); !size.empty()) {
    meta = source + std::string(kSep) + size;
  } else {
    meta = source;
  }
  auto prefix = [&](bool on, std::string_view word) {
    // Puts the word in front of what is there, so if two of them apply the later one stands first.
    if (on) meta = v.tr(word) + std::string(kSep) + meta;
  };
  prefix(!e.verificationCode.empty(), "验证码");
  prefix(e.colorPreview.has_value(), "颜色");
  prefix(e.videoPreview != nullptr, "视频");
  prefix(e.archivePreview != nullptr, "压缩包");
  prefix(e.tablePreview != nullptr, "表格");

  const std::string_view time = historyTimeText(e.date);
  const ContentKind kind = historyContentKind(e.kind);
  it.Title = std::move(title);
  it.Subtitle = source + std::string(kSep) + std::string(time);
  // Codes and colour values are shown in fixed-width type.
  it.Monospace = !e.verificationCode.empty() || e.colorPreview.has_value();
  it.Highlight = historyHighlightTerms(v.query, e);
  it.Excerpt = std::move(excerpt);
  it.ExcerptKind = kind;
  it.Kind = kind;
  it.Time = std::string(time);
  it.Meta = std::move(meta);
  it.SourceIcon = std::move(plugin);
  it.SourceAppName = e.sourceAppName;
  it.SourceAppIcon = surfaceOf(e.sourceAppIcon);
  // A video wins over a link, and a link over the plain kind.
  it.KindLabel = e.videoPreview ? v.tr("视频") : e.linkPreview ? v.tr("链接") : kindLabel(v, kind);
  if (e.videoPreview) it.VideoBadge = e.videoPreview->container;
  if (e.colorPreview) it.ColorSwatch = opaque(*e.colorPreview);
  it.Pinned = e.pinned;
  it.Tags = historyTagChips(v, e);
  thumbnail th = thumbnailOf(v, e);
  it.Image = surfaceOf(th.source);
  it.ImageLoading = th.loading;
  it.OnCopy = copyAction(v, e.id);
  it.CopyLabel = v.tr("复制");
  return it;
}

// A local day as yyyymmdd.
int64_t localDay(int64_t ms) {
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions below; the fifth day of
  // the third month ends in 0305. The local zone is used, so the value changes at local midnight.
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

// The wall clock, since it is compared with the creation times of entries; the Ui's frame time is
// used just for the picture hooks.
int64_t wallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Three names stand for a folder, and a kind that is not listed here is treated as text.
desktopkit::ContentKind historyContentKind(std::string_view kind) {
  if (kind == "image") return desktopkit::KindImage;
  if (kind == "files") return desktopkit::KindFile;
  if (kind == "directory" || kind == "directory_reference" || kind == "folder") return desktopkit::KindFolder;
  if (kind == "code") return desktopkit::KindCode;
  return desktopkit::KindText;
}

// Makes one group for each run of neighbouring rows with the same first word of the date: "今天
// 10:02", "今天 09:30", "昨天 18:00" give groups of 2 and 1. Rows therefore have to come in order of
// day, or a day would appear twice under the same id. The counts add up to the number of rows.
std::vector<desktopkit::ListGroup> historyDayGroups(const historyView& v, const std::vector<entry>& rows) {
  std::vector<desktopkit::ListGroup> groups;
  for (const entry& e : rows) {
    std::string_view d = trim(e.date);
    // Without a space `find` gives npos, and the whole date becomes the key.
    std::string_view key = d.substr(0, std::min(d.find(' '), d.size()));
    if (groups.empty() || groups.back().ID != key) {
      desktopkit::ListGroup g;
      g.ID = std::string(key);
      groups.push_back(std::move(g));
    }
    ++groups.back().Count;
  }
  const std::string& items = v.tr("%d 项");
  for (auto& g : groups) {
    g.Trailing = items;
    // The number replaces the first "%d" of the translated pattern; a translation without one is
    // shown as it is.
    if (size_t at = g.Trailing.find("%d"); at != std::string::npos) g.Trailing.replace(at, 2, std::to_string(g.Count));
    g.Title = v.tr(g.ID);
  }
  return groups;
}

// "今天 10:02" becomes "10:02", since the group's heading already names the day; other dates come
// back whole. The view points into the argument.
std::string_view historyTimeText(std::string_view date) {
  constexpr size_t kPrefix = 7;  // "今天 " or "昨天 ": six bytes and a space
  if (date.size() >= kPrefix && date.starts_with("今天 ")) return date.substr(kPrefix);
  if (date.size() >= kPrefix && date.starts_with("昨天 ")) return date.substr(kPrefix);
  return date;
}

// What a row shows under its title, shaped by kind so that it does not repeat the title; an empty
// result means there is nothing to add. Images have none.
std::string listRowExcerpt(std::string_view title, const entry& e) {
  const ContentKind kind = historyContentKind(e.kind);
  if (kind == desktopkit::KindImage) return {};
  // Only the first bytes of a body can show on a one-line excerpt: a long
  // text costs no more than a short one.
  const std::string_view body = boundedPrefix(bodyOf(e), kExcerptPrefix);
  const std::string_view t = trim(title);
  if (kind == desktopkit::KindCode) {
    // Code lines are joined by a space without their indentation, and the result is dropped when
    // it is the title itself.
    std::string out;
    eachTrimmedLine(body, [&](std::string_view line) {
      if (line.empty()) return;
      if (!out.empty()) out += ' ';
      out.append(line);
    });
    return out == t ? std::string() : out;
  }
  if (kind == desktopkit::KindFile || kind == desktopkit::KindFolder) {
    std::string out;
    eachTrimmedLine(body, [&](std::string_view line) {
      // For files and folders each line is an item, and the one already used as the title is left
      // out: with the title "/a", the lines "/a", "/b" and "/c" give "/b, /c".
      if (line.empty() || line == t) return;
      if (!out.empty()) out += ", ";
      out.append(line);
    });
    return out;
  }
  std::string_view b = trim(body);
  if (b.empty() || b == t) return {};
  // A title that is the beginning of the text is cut from it: "Hello" with the body "Hello\nworld
  // again" leaves "world again".
  if (!t.empty() && b.starts_with(t)) {
    b = trim(b.substr(t.size()));
    if (b.empty()) return {};
  }
  return collapseSpace(b);
}

// Collects the words to mark, from the entry's highlight ranges if those give any, else from the
// typed query. Terms differing just in case count as one, in the spelling seen first, and the
// number stops at kMaxHighlightTerms.
std::vector<std::string> historyHighlightTerms(std::string_view query, const entry& e) {
  std::vector<std::string> out;
  // The lowered terms taken, beside `out`: a card or row asks this for
  // every entry in view, and its few terms are found faster in a row than
  // in a hash set that allocates its buckets and a node for each.
  std::vector<std::string> seen;
  auto take = [&](std::string_view term) {
    if (term.empty() || out.size() >= kMaxHighlightTerms) return;
    std::string lowered = textutil::ToLower(term);
    if (std::find(seen.begin(), seen.end(), lowered) != seen.end()) return;
    seen.push_back(std::move(lowered));
    out.emplace_back(term);
  };
  if (!e.highlights.empty()) {
    // The ranges are read as code points of the preview, or of the title when the preview is
    // empty.
    const std::string_view subject = e.preview.empty() ? std::string_view(e.title) : e.preview;
    int64_t maxEnd = 0;
    for (const auto& [s, end] : e.highlights) maxEnd = std::max(maxEnd, end);
    // Decodes no further than the furthest end asked for. A negative end counts as 0, since the
    // value becomes an unsigned size.
    const std::vector<size_t> at = charOffsets(subject, static_cast<size_t>(std::max<int64_t>(maxEnd, 0)));
    const int64_t chars = static_cast<int64_t>(at.size()) - 1;
    for (const auto& [s0, e0] : e.highlights) {
      if (out.size() >= kMaxHighlightTerms) break;
      // Cuts a range to the characters that exist, and a range left empty is passed over. In "a字b"
      // the range from 1 to 2 maps through the offsets 0, 1, 4 to bytes 1 to 4, which is "字".
      const int64_t s = std::max<int64_t>(s0, 0), end = std::min(e0, chars);
      if (s >= end) continue;
      take(trim(subject.substr(at[static_cast<size_t>(s)], at[static_cast<size_t>(end)] - at[static_cast<size_t>(s)])));
    }
  }
  // The query is a fallback, so ranges that gave at least one term are never mixed with typed
  // words.
  if (!out.empty() || trim(query).empty()) return out;
  std::string_view q = query;
  size_t i = 0;
  while (i < q.size() && out.size() < kMaxHighlightTerms) {
    while (i < q.size() && (q[i] == ' ' || q[i] == '\t' || q[i] == '\n' || q[i] == '\r')) ++i;
    size_t j = i;
    while (j < q.size() && !(q[j] == ' ' || q[j] == '\t' || q[j] == '\n' || q[j] == '\r')) ++j;
    std::string_view w = q.substr(i, j - i);
    i = j;
    // Words with these leading signs or with a colon are not marked. `"Report" #work type:pdf`
    // leaves the single term Report, its quotes removed below.
    if (w.empty() || w[0] == '#' || w[0] == '@' || w[0] == '/' || w.find(':') != std::string_view::npos) continue;
    while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
    take(trim(w));
  }
  return out;
}

// Takes the best number at hand: the catalogue's count for an unfiltered query, else the entries
// held. With a cursor more entries remain to be read, so 200 held show as "200+". Before the
// history is loaded the label is empty, not "0".
std::string historyCountLabel(const historyView& v) {
  const size_t held = v.entries.size();
  if (!v.live) return {};
  HistorySearchQuery all;
  all.tag_match = "all";
  if (auto n = v.live->catalogue.countFor(all)) return std::to_string(*n);
  if (!v.live->history.cursor.empty()) return fmt::format("{}+", held);
  if (!v.live->history.loaded) return {};
  return std::to_string(held);
}

std::string historySizeText(const liveState* live, const entry& e) {
  if (!live) return {};
  auto it = live->history.items.find(e.id);
  // An unknown entry and a total of zero both give an empty text, which callers take as "show no
  // size".
  if (it == live->history.items.end() || it->second.total_bytes <= 0) return {};
  return humanBytes(it->second.total_bytes);
}

std::vector<desktopkit::GridTag> historyTagChips(const historyView& v, const entry& e) {
  std::vector<desktopkit::GridTag> out;
  for (const std::string& id : e.tags) {
    std::optional<historyTagLook> look = v.state.tagLook ? v.state.tagLook(id) : std::nullopt;
    // Built-in tags get no chip. A tag whose look is not known still gets one, in gray.
    if (look && look->builtin) continue;
    out.push_back({v.tagLabel(id), look ? look->color : "gray"});
  }
  return out;
}

desktopkit::ItemListItem historyListItem(const historyView& v, const entry& e) { return buildListItem(v, e, nullptr); }

// The card counterpart of buildListItem: common fields first, then the recognised contents, each
// overriding title, text or label where it has something better. Its text keeps its line breaks,
// as a card has several lines to fill.
desktopkit::GridItem historyGridItem(const historyView& v, const entry& e) {
  desktopkit::GridItem g;
  const std::string source = v.historySourceName(e);
  const ContentKind kind = historyContentKind(e.kind);
  g.ID = e.id;
  g.Title = entryTitle(v, e);
  g.Subtitle = source + std::string(kSep) + displayDate(v, e.date);
  g.Kind = kind;
  g.KindLabel = kindLabel(v, kind);
  // A card shows a few lines: the same bounded prefix as the excerpts.
  g.Text = std::string(boundedPrefix(bodyOf(e), kExcerptPrefix));
  g.Time = std::string(historyTimeText(e.date));
  g.Meta = source;
  if (kind != desktopkit::KindImage) {
    if (std::string size = historySizeText(v.live, e); !size.empty()) g.Meta += std::string(kSep) + size;
  }
  g.SourceIcon = pluginIcon(v, e);
  g.SourceAppName = e.sourceAppName;
  g.SourceAppIcon = surfaceOf(e.sourceAppIcon);
  g.Pinned = e.pinned;
  g.Tags = historyTagChips(v, e);
  g.Highlight = historyHighlightTerms(v.query, e);
  g.CopyLabel = v.tr("复制");
  g.PinLabel = v.tr("切换收藏");
  g.OnCopy = copyAction(v, e.id);
  {
    std::string id = e.id;
    // Holds a reference to the workspace state and a copy of the id, so the action may outlive the
    // entry but not the state.
    g.OnPin = [&state = v.state, id] { toggleFavoritesOf(state, {id}); };
  }
  thumbnail th = thumbnailOf(v, e);
  if (th.source) {
    desktopkit::CardImage img = th.source->surface();
    // The surface is held firmly for drawing, the picture behind it weakly for its release hook.
    // Pixels that come from `e.image` have no such hook, and the null pointer here makes
    // releaseHook return an empty one.
    std::weak_ptr<historyImage> picture = th.fromPicture ? e.picture : nullptr;
    g.Media = [img, picture](ui::Ui& ui, const ui::Rect&) {
      ui::Style fill;
      fill.grow = 1;
      fill.absolute = true;
      fill.left = fill.top = fill.right = fill.bottom = 0;
      ui.Key("media");
      ui.Open(ui::Kind::Box, fill);
      // The element is adjusted between Open and Close, while it is still the current one.
      ui::Element& el = ui.Current();
      el.role = "presentation";
      el.draw = [img](ui::Painter& p, const ui::Rect& r) { drawCover(p, r, img); };
      el.paint_key = reinterpret_cast<uintptr_t>(img.get());
      el.draw_over = releaseHook(ui, picture.lock());
      ui.Close();
    };
  } else {
    g.ImageLoading = th.loading;
  }
  if (e.linkPreview) {
    const linkPreviewInfo& l = *e.linkPreview;
    g.KindLabel = v.tr("链接");
    g.LinkSite = l.siteName;
    g.LinkTitle = l.title;
    g.LinkDescription = l.description;
    g.LinkFavicon = surfaceOf(l.favicon);
    if (l.thumbnail && l.thumbnail->bitmap) {
      std::shared_ptr<historyImage> thumb = l.thumbnail;
      g.LinkImage = thumb->bitmap->surface();
      if (!thumb->released) {
        std::weak_ptr<historyImage> weak = thumb;
        // This hook is made without a Ui at hand, so it passes 0 and no callback where releaseHook
        // passes the frame's time and a way to ask for another frame.
        g.LinkImageDrawOver = [weak](ui::Painter& p, const ui::Rect&) {
          if (auto h = weak.lock()) h->afterAcceleratedPaint({ui::KeepsGpuCopy(p), 0, nullptr});
        };
      }
    }
  }
  if (!e.verificationCode.empty()) {
    g.KindLabel = v.tr("验证码");
    g.VerificationCode = e.verificationCode;
  }
  if (e.colorPreview) {
    g.ColorSwatch = opaque(*e.colorPreview);
    // The value serves as title and text alike, replacing whatever notation the entry itself used.
    g.Title = g.Text = builtinpreview::Hex(*e.colorPreview);
    g.KindLabel = v.tr("颜色");
  }
  if (e.jsonPreview) {
    g.Title = jsonPreviewTitle(v.context(), e.jsonPreview->kind, e.jsonPreview->count);
    g.Text.clear();
    g.KindLabel = "JSON";
  }
  if (!e.qrPreview.empty()) {
    g.Title = qrPreviewTitle(v.context(), e.qrPreview);
    // The QR title also goes in front of the meta line, and the card keeps its kind label and
    // text.
    g.Meta = g.Title + std::string(kSep) + g.Meta;
  }
  if (e.videoPreview) {
    const builtinpreview::VideoPreview& p = *e.videoPreview;
    g.KindLabel = v.tr("视频");
    auto vp = std::make_shared<desktopkit::GridVideoPreview>();
    vp->Container = p.container;
    vp->Duration = p.FormatDuration();
    vp->Resolution = p.ResolutionTier();
    vp->RatioLabel = p.AspectLabel();
    vp->SpecLine = videoPreviewSpecLine(v.context(), p);
    // Needs both sides to be known: a width of 0 would otherwise be smaller than any height and
    // make the video look upright.
    vp->Portrait = p.width >= 1 && p.height >= 1 && p.width < p.height;
    // Muted when the file is known to have no sound track; if that is not known, the label is left
    // out.
    vp->Muted = p.has_audio.has_value() && !*p.has_audio;
    vp->MutedLabel = v.tr("无音轨");
    g.VideoPreview = std::move(vp);
  }
  return g;
}

namespace {

// The identity of the list's rows and groups: it changes when a row comes,
// goes, moves or changes (its revision), or a group does.
uint64_t historyRowsRevision(const std::vector<entry>& rows, const std::vector<desktopkit::ListGroup>& groups) {
  uint64_t h = 1469598103934665603ull;
  // Xor and then multiply, so the order counts as well as the values: two rows that change places
  // give another result.
  auto mix = [&h](uint64_t x) { h = (h ^ x) * 1099511628211ull; };
  mix(rows.size());
  for (const entry& e : rows) {
    mix(std::hash<std::string_view>{}(e.id));
    mix(e.revision);
  }
  for (const desktopkit::ListGroup& g : groups) {
    // The shown title and not the group's id, so a change of language alters the revision too.
    mix(std::hash<std::string_view>{}(g.Title));
    mix(static_cast<uint64_t>(g.Count));
  }
  return h | 1;  // never 0, which says "unknown"
}

}  // namespace

void regroupHistoryDates(std::vector<entry>& rows, int64_t nowMs) {
  for (entry& e : rows) {
    // Entries without a creation time keep the date text they came with.
    if (e.createdAtMs != 0) e.date = formatDateAt(e.createdAtMs, nowMs);
  }
}

// Draws the history as list or grid for one frame and then handles that frame's input. The
// callbacks handed to the kit refer to `rows`, `v` and locals of this function, so they hold for
// the duration of this call alone.
void historyList(ui::Ui& ui, const desktopkit::Kit& kit, const historyView& v, const std::vector<entry>& rows) {
  // The date texts were made on the day their entries were read: at the
  // day change they are made again, or yesterday's clips would stay under
  // "今天" until the next reload.
  const int64_t nowMs = wallNowMs();
  if (const int64_t day = localDay(nowMs); day != v.state.datesDay) {
    // 0 means no day has been noted yet: the first frame just records today, as the texts are
    // still fresh. This step comes before the groups are made, since they are cut from these
    // texts.
    if (v.state.datesDay != 0) {
      regroupHistoryDates(v.entries, nowMs);
      if (v.live && v.live->history.retained)
        v.live->history.retained->date = formatDateAt(v.live->history.retained->createdAtMs, nowMs);
    }
    v.state.datesDay = day;
  }
  const bool grid = v.layout == "grid";
  std::vector<desktopkit::ListGroup> groups = historyDayGroups(v, rows);
  ui::Style box;
  box.grow = 1;
  // Lets the box become smaller than its content, so a long history stays within the pane.
  box.min_height = 0;
  box.align_items = ui::Align::Stretch;
  ui.Key(grid ? "grid" : "list");
  ui.Open(ui::Kind::Box, box);
  // Kept by the Ui under its key, so the excerpts survive from frame to frame.
  auto& cache = ui.State<excerptCache>("history-excerpts");
  if (grid) {
    desktopkit::GroupedGridProps p;
    p.Label = v.tr("历史网格");
    p.Groups = std::move(groups);
    // As the list: only the cards of the rows in view are made.
    auto& built = ui.State<std::unordered_map<size_t, desktopkit::GridItem>>("history-grid-items");
    // Emptied each frame because the key is a row's index, which may stand for another entry by
    // now. Within the frame a card asked for twice is made once.
    built.clear();
    p.ItemCount = rows.size();
    // The ids are returned by reference, straight from the rows.
    p.ItemID = [&rows](size_t i) -> const std::string& { return rows[i].id; };
    p.ItemAt = [&](size_t i) -> const desktopkit::GridItem& {
      auto [it, fresh] = built.try_emplace(i);
      if (fresh) it->second = historyGridItem(v, rows[i]);
      return it->second;
    };
    p.Size = static_cast<float>(v.gridSize);
    p.Menu = [&v](const std::vector<std::string>& ids) { return historyItemMenu(v, ids); };
    desktopkit::GroupedGrid(kit, ui, v.list, p);
  } else {
    // A window deep in a long history holds thousands of entries: only the
    // rows that meet the viewport are made into items, each frame, and the
    // others are known by their id and the height their item had.
    desktopkit::GroupedListProps p;
    p.Label = v.tr("历史条目");
    // Has to be taken before the groups are moved into `p` on the next statement, or it would be
    // made from an empty list.
    p.Revision = historyRowsRevision(rows, groups);
    p.Groups = std::move(groups);
    auto& built = ui.State<std::unordered_map<size_t, desktopkit::ItemListItem>>("history-list-items");
    built.clear();
    auto& heights = ui.State<historyRowHeights>("history-row-heights");
    // Comes before the list asks for heights, so entries that left do not pile up.
    heights.prune(rows);
    p.ItemCount = rows.size();
    p.ItemID = [&rows](size_t i) -> const std::string& { return rows[i].id; };
    p.ItemAt = [&](size_t i) -> const desktopkit::ItemListItem& {
      // The estimate below and the drawing both ask here, so a row is made once per frame however
      // often it is needed. An unordered_map keeps references to its elements valid when it grows,
      // which lets earlier results stay in use while later rows are added.
      auto [it, fresh] = built.try_emplace(i);
      if (fresh) it->second = buildListItem(v, rows[i], &cache);
      return it->second;
    };
    p.ItemEstimate = [&](size_t i) {
      // Builds the item just when no height is kept for the entry at its revision, so the first
      // frame of a long list costs more than the ones after it.
      return heights.get(rows[i], [&] { return desktopkit::l1ListRowEstimate(p.ItemAt(i)); });
    };
    p.Menu = [&v](const std::vector<std::string>& ids) { return historyItemMenu(v, ids); };
    desktopkit::GroupedList(kit, ui, v.list, p);
  }
  // Runs for the grid too, so excerpts from an earlier list layout do not stay behind as the
  // entries change.
  cache.prune(rows);
  ui.Close();

  desktopkit::ListState& st = v.list;
  liveState* s = v.live;
  // Uses the range that the list has just set while drawing.
  if (s) v.window.followListRange(rows, st.first, st.last);
  // Selecting an entry also shows its details and clears the notice that belonged to the previous
  // one.
  auto open = [&](const std::string& id) {
    v.selected = id;
    v.notice.clear();
    v.detailOpen = true;
    v.inspector = true;
  };
  // With several entries selected the first one is shown. In the grid a click on the card that is
  // already the sole selection changes nothing, so the branch below opens it again.
  if (st.changed) {
    if (auto sel = st.Selection(); !sel.empty()) open(sel.front());
  } else if (grid && st.clickedB && st.Selection().size() == 1) {
    open(st.clicked);
  }
  if (st.activatedB) {
    // Set before copySelected, which takes no id.
    v.selected = st.activated;
    if (s) v.window.copySelected();
    v.detailOpen = true;
    v.inspector = true;
  }
  if (st.menuB && !st.menuIDs.empty()) {
    // A copy, so the ids stay the same while the actions below run. The first one becomes the
    // selected entry, which "copy" relies on.
    const std::vector<std::string> ids = st.menuIDs;
    v.selected = ids.front();
    const std::string& pick = st.menuPick;
    if (pick == "copy") {
      if (s) v.window.copySelected();
    } else if (pick == "pin") {
      toggleFavoritesOf(v.state, ids);
    } else if (pick.starts_with("send:")) {
      // The menu puts its argument after the colon: 5 and 7 are the lengths of "send:" and
      // "action:", so "send:x" passes on "x".
      sendTo(v, pick.substr(5));
    } else if (pick.starts_with("action:")) {
      // An action works on a single entry, so with several chosen it is not run.
      if (ids.size() == 1 && s) v.window.runAction(ids.front(), pick.substr(7));
    } else if (pick == "delete") {
      requestDeleteOf(v, ids);
    }
  }
  // Comes after the handling above, so a selection made in this frame is already in place.
  if (s) v.window.loadDetailAgain();
  // Asks for the deletion through the state's callback, just as the menu does; the rows are not
  // touched here.
  if (st.deletedB && !st.deleted.empty()) requestDeleteOf(v, st.deleted);
}

}  // namespace kivo::desktopui
