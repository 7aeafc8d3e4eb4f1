// The history workspace's last step of translation: dates, relative times,
// generated titles and condition labels are made in fixed Chinese forms
// (live_details.cc, search_model.cc) and turned into the UI language only
// where they are drawn. historyOriginLabel and searchCandidateLabel, of
// the same family, are viewState's (search_model.h).
//
// Nothing here fails: a text without a translation shows in its source
// form, an unknown form comes back unchanged.
//
// Thread-safety: the window's UI thread (the view's language).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/history/history_state.h"
#include "app/desktop/internal/desktopui/mirror/live.h"

namespace kivo::desktopui {

struct frameContext;
struct viewState;

// The interface language of rooms that show `live` (none: no mirror yet):
// the configured one once the mirror's first history window and the
// configuration read with it are in, else `preset`, resolved against the
// system's `preferred` languages.
std::string mirrorLanguage(const liveState* live, const std::string& preset, const std::vector<std::string>& preferred);

// "★ " and the translated "已收藏": the favourite wherever a condition
// stands for it.
std::string favoriteLabel(const viewState& v);
std::string favoriteLabel(const frameContext& f);

// The translated "本机" and "从旧版导入" for "local" and "migration", else
// `fallback`.
std::string historyOriginLabel(const frameContext& f, std::string_view source, std::string_view fallback);
// The display name of a history source: its origin label, the label of
// the catalogue `live` read (none: no catalogue), "外部来源" for
// "external", the name of one of `devices`, else "已移除设备" (translated).
std::string historySourceName(const frameContext& f, const liveState* live, const std::vector<device>& devices,
                              std::string_view source);

// An entry date ("今天 hh:mm", "昨天 hh:mm", "yyyy-mm-dd hh:mm") with its
// day word translated; any other text unchanged.
std::string displayDate(const viewState& v, std::string_view date);
std::string displayDate(const frameContext& v, std::string_view date);

// "刚刚", "N 分钟前", "N 小时前", "N 天前", "今天 t", "昨天 t" in the UI
// language; the number is carried over as written, never parsed. Trimmed;
// any other text comes back trimmed and unchanged.
std::string displayRelativeTime(const viewState& v, std::string_view text);

// The entry's title, translated only when the mirror generated it, so a
// title taken from the content is never looked up.
std::string entryTitle(const viewState& v, const entry& e);
std::string entryTitle(const frameContext& v, const entry& e);

// A folder entry's text (or its list row's one-line excerpt) as shown: the
// names as they are, and the note the detail read puts after them (a text
// of the catalogue, not the folder's own words) in the language of `tr`.
// Any other text comes back unchanged.
std::string folderTextShown(std::string_view text, const std::function<std::string(std::string_view)>& tr);

// The chip label of a Quick Panel condition (dimension, value and the
// candidate's label): "★ 已收藏", "#tag", "@source", "/type", a time, or
// ".ext"; any other dimension shows its label.
std::string filterLabel(const viewState& v, std::string_view dimension, std::string_view value,
                        std::string_view label);
// The same with the tags named from `tags`.
std::string filterLabel(const frameContext& f, const std::vector<historyTag>& tags, std::string_view dimension,
                        std::string_view value, std::string_view label);

}  // namespace kivo::desktopui
