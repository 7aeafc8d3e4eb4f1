/*
 * Matches stored text against known Chinese phrases and swaps only those phrases for their
 * translation, copying the numbers, names and clock times around them as written. No state is kept
 * here: the language comes from the viewState or frameContext passed in, or from the tr callback.
 * Source naming is layered. historyOriginLabel knows the two built-in origins, and
 * historySourceName and filterLabel call it with an empty fallback, so an empty answer tells them
 * to look further or use the label they were given.
 */
#include "app/desktop/internal/desktopui/i18n.h"

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/desktopui/mirror/live_details.h"
#include "app/desktop/internal/desktopui/roomkit/frame_context.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

// `text` with its first "%s" replaced by `arg` (a translation may move it).
std::string fillS(std::string_view format, std::string_view arg) {
  std::string out(format);
  // Only the first placeholder is filled. A format without one comes back as it is, and the
  // argument is then dropped.
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

}  // namespace

std::string favoriteLabel(const viewState& v) { return "★ " + v.tr("已收藏"); }

std::string favoriteLabel(const frameContext& f) { return "★ " + f.tr("已收藏"); }

std::string historyOriginLabel(const frameContext& f, std::string_view source, std::string_view fallback) {
  if (source == "local") return f.tr("本机");
  if (source == "migration") return f.tr("从旧版导入");
  // The fallback is returned untranslated, so a caller that wants it in the UI language must
  // translate it first.
  return std::string(fallback);
}

std::string historySourceName(const frameContext& f, const liveState* live, const std::vector<device>& devices,
                              std::string_view source) {
  // The order of the lookups decides which name wins: built-in origin, catalogue label, external
  // source, device name. The removed-device text is reached only when none of them matches.
  if (std::string origin = historyOriginLabel(f, source, ""); !origin.empty()) return origin;
  if (live) {
    if (auto it = live->catalogue.candidates().find("source"); it != live->catalogue.candidates().end()) {
      for (const auto& c : it->second) {
        if (c.value == source) return c.label;
      }
    }
  }
  if (source == "external") return f.tr("外部来源");
  for (const auto& d : devices) {
    if (d.id == source) return d.name;
  }
  return f.tr("已移除设备");
}

std::string displayDate(const viewState& v, std::string_view date) {
  for (std::string_view word : {std::string_view("今天"), std::string_view("昨天")}) {
    // Only the day word is replaced, and the rest keeps its leading space: "今天 09:30" becomes the
    // translated word followed by " 09:30".
    if (date.starts_with(word)) return v.tr(word) + std::string(date.substr(word.size()));
  }
  return std::string(date);
}

std::string displayDate(const frameContext& v, std::string_view date) {
  for (std::string_view word : {std::string_view("今天"), std::string_view("昨天")}) {
    if (date.starts_with(word)) return v.tr(word) + std::string(date.substr(word.size()));
  }
  return std::string(date);
}

std::string displayRelativeTime(const viewState& v, std::string_view text) {
  std::string_view t = textutil::TrimSpace(text);
  if (t.empty()) return {};
  if (t == "刚刚") return v.tr("刚刚");
  for (std::string_view word : {std::string_view("今天"), std::string_view("昨天")}) {
    // The size test comes first so that reading the byte after the word stays in range. A bare
    // "今天", or one not followed by a space, is not treated as a day with a time.
    if (t.size() > word.size() && t.starts_with(word) && t[word.size()] == ' ') {
      return v.tr(word) + " " + std::string(t.substr(word.size() + 1));
    }
  }
  struct suffix {
    std::string_view ending, format;
  };
  // Each ending starts with the space that follows the number, so cutting it off leaves the number
  // alone: "5 分钟前" yields "5", which then goes into the translation of "%s 分钟前".
  static constexpr suffix kSuffixes[] = {
      {" 分钟前", "%s 分钟前"},
      {" 小时前", "%s 小时前"},
      {" 天前", "%s 天前"},
  };
  for (const suffix& s : kSuffixes) {
    if (t.size() >= s.ending.size() && t.ends_with(s.ending)) {
      return fillS(v.tr(s.format), t.substr(0, t.size() - s.ending.size()));
    }
  }
  return std::string(t);
}

std::string entryTitle(const viewState& v, const entry& e) { return e.generatedTitle ? v.tr(e.title) : e.title; }

std::string entryTitle(const frameContext& v, const entry& e) { return e.generatedTitle ? v.tr(e.title) : e.title; }

std::string folderTextShown(std::string_view text, const std::function<std::string(std::string_view)>& tr) {
  for (std::string_view note : {kSnapshotNote, kReferenceNote}) {
    if (!text.ends_with(note)) continue;
    const size_t at = text.size() - note.size();
    // The note stands on a line of its own, or (in a list row's one-line
    // excerpt) after the names' ", ".
    const std::string_view before = text.substr(0, at);
    // A name that merely ends in the same words is left alone: the note counts only when it is the
    // whole text or follows one of the two separators.
    if (!before.empty() && !before.ends_with('\n') && !before.ends_with(", ")) continue;
    return std::string(text.substr(0, at)) + tr(note);
  }
  return std::string(text);
}

std::string filterLabel(const viewState& v, std::string_view dimension, std::string_view value,
                        std::string_view label) {
  return filterLabel(v.context(), v.tags, dimension, value, label);
}

std::string filterLabel(const frameContext& f, const std::vector<historyTag>& tags, std::string_view dimension,
                        std::string_view value, std::string_view label) {
  if (dimension == "favorite") return favoriteLabel(f);
  if (dimension == "tag") {
    // The value "favorite" under the tag dimension is the favourite mark, so it gets the star
    // label and is never looked up among the tags.
    return value == "favorite" ? favoriteLabel(f)
                               : fmt::format("#{}", historyTagLabel(tags, std::string(value), f.language));
  }
  if (dimension == "source") {
    std::string origin = historyOriginLabel(f, value, "");
    // The "@" is added only to a built-in origin. For other sources the candidate's label is used
    // exactly as passed.
    return origin.empty() ? std::string(label) : "@" + origin;
  }
  if (dimension == "type") return "/" + f.tr(value);
  if (dimension == "time") return f.tr(value);
  if (dimension == "extension") {
    // One leading dot is dropped before one is added, so "png" and ".png" both show as ".png".
    if (value.starts_with('.')) value.remove_prefix(1);
    return fmt::format(".{}", value);
  }
  return std::string(label);
}

}  // namespace kivo::desktopui
