// The history search model: the search field's word grammar, its per-window
// state (historySearchState) and the typed conditions it keeps in the view
// state.
//
// The field mixes free text with conditions. A word beginning with a field
// prefix ("/" type, "#" tag, "@" source, "on:" time, "ext:" extension,
// any case) opens suggestions for that field; a suggestion picked, or a
// field word that names a candidate exactly and is followed by a space,
// becomes a condition chip and leaves the text. Every other word is text.
//
// Grammar of the words (searchWords): white space (Unicode's White_Space)
// separates words outside quotes; a backslash that is not the text's last
// character takes the next character with it, also inside quotes; '"' and
// '\'' open a quote that only the same character closes, and an unclosed
// quote runs to the end. Nothing typed is ever rejected: what does not
// decode stays as the literal text.
//
// Where the conditions live: type, tag, source and time in the window's
// `kind`, `tag`, `source` and `timeRange` (empty and "all" mean none; tags
// are joined with U+001F); the extension and the favourite in
// historySearchState. The model reads and sets them through the history
// workspace's record of the window (historyView), which also carries the
// mirror's catalogue and counts and the tag model the candidates come
// from. The model never searches: the live mirror derives the query from
// the window every frame.
//
// Offsets (word ranges, selections) count code points; a byte of an
// ill-formed UTF-8 sequence counts as one.
//
// Thread-safety: the window's UI thread (plain values and pure functions
// but for the methods that take the workspace's record).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/search_field.h"
#include "app/desktop/internal/desktopkit/suggestions.h"
#include "internal/runtime/clock.h"

namespace kivo::api {
struct HistorySearchQuery;
}  // namespace kivo::api

namespace kivo::desktopui {

struct historyView;
using HistorySearchQuery = api::HistorySearchQuery;

inline constexpr char kSearchUnitSeparator = '\x1f';

// The prefixed fields in the order their prefixes are tried and clearing
// walks them.
inline constexpr std::array<std::string_view, 5> searchPrefixFields = {"type", "tag", "source", "time", "extension"};
inline constexpr std::pair<std::string_view, std::string_view> searchFieldPrefixes[] = {
    {"type", "/"}, {"tag", "#"}, {"source", "@"}, {"time", "on:"}, {"extension", "ext:"}};
inline constexpr std::pair<std::string_view, std::string_view> searchFieldLabels[] = {
    {"type", "类型"}, {"tag", "标签"},         {"source", "设备"},
    {"time", "时间"}, {"extension", "扩展名"}, {"favorite", "收藏"}};
inline constexpr std::pair<std::string_view, desktopkit::SearchTokenKind> searchFieldKinds[] = {
    {"type", 4}, {"tag", 1}, {"source", 2}, {"time", 3}, {"extension", 5}, {"favorite", 5}};

// The five types (value, Chinese label) and the nine time ranges (key,
// label), in catalogue order.
inline constexpr std::pair<std::string_view, std::string_view> searchTypeChoices[] = {
    {"text", "文本"}, {"richtext", "富文本"}, {"image", "图片"}, {"file", "文件"}, {"folder", "文件夹"}};
inline constexpr std::pair<std::string_view, std::string_view> searchTimeRanges[] = {
    {"today", "今天"},        {"yesterday", "昨天"},      {"day_before_yesterday", "前天"},
    {"last_7d", "最近 7 天"}, {"last_30d", "最近 30 天"}, {"this_week", "本周"},
    {"last_week", "上周"},    {"this_month", "本月"},     {"last_month", "上月"}};

// The field's label ("" for an unknown field) and token kind (0).
std::string_view searchFieldLabel(std::string_view field);
desktopkit::SearchTokenKind searchTokenKind(std::string_view field);

// One word of a search text.
struct searchWord {
  int start = 0, end = 0;  // code points; end exclusive
  std::string dimension;   // the field whose prefix begins the word, or ""
  std::string partial;     // the literal value after the prefix; "" without a field
  std::string raw;         // as typed, prefix and quotes included
  bool committed = false;  // white space follows it
  bool operator==(const searchWord&) const = default;
};

// The words of `text` in order. A word beginning with '"', '\'' or a
// backslash has no field; a type word whose value holds a slash or a
// backslash loses its field (a path is text).
std::vector<searchWord> searchWords(std::string_view text);

// The literal text of a word or value: a double-quoted string literal
// decoded (escapes \a \b \f \n \r \t \v \\ \" \ooo \xHH \uHHHH
// \UHHHHHHHH); else a word of two bytes or more between apostrophes
// without them; then backslash escapes removed (a backslash at the very
// end is kept). A double-quoted word that does not decode, or whose
// decoding is not well-formed UTF-8, keeps its quotes.
std::string literalSearchWord(std::string_view word);

// One suggestion candidate.
struct searchCandidate {
  std::string dimension;  // its field
  std::string value;      // the condition value that choosing it sets
  std::string label;      // the catalogue's label
  desktopkit::SearchTokenKind kind = 0;
  bool operator==(const searchCandidate&) const = default;
};

struct rankedCandidate {
  searchCandidate c;
  int rank = 0;  // lower is better
};

// The search field's state; one per window (historyView::search).
struct historySearchState {
  std::string buffer;      // the field's text, edited in place by the input
  std::string last;        // the text as the model last left it
  std::string extension;   // without the dot; empty: none
  int start = 0, end = 0;  // the input's selection, in code points
  int highlight = -1;      // the highlighted suggestion; -1: none
  bool favorite = false;
  bool open = false;         // the suggestion list is open
  bool initialized = false;  // buffer has been loaded from the view's query
  bool restore = false;      // next frame: put start..end back into the input and focus it
  bool wasFocused = false;
  bool hadActivity = false;
  bool returnFocus = false;
  bool focusHistory = false;
  std::vector<searchCandidate> options;  // suggestions for the active word, best first
  // What `options` were ranked from: the active word's field and value and
  // a digest of the catalogue, the tag model and the language. One
  // keystroke refreshes several times (the key, the caret's move, the
  // edit, the frames after it); only a change of these ranks again.
  struct rankedFrom {
    std::string dimension, partial;
    uint64_t catalogue = 0;
    bool operator==(const rankedFrom&) const = default;
  };
  std::optional<rankedFrom> ranked;
  uint64_t rankings = 0;  // how many times refresh ranked the candidates

  // The first field word whose range holds the selection (a caret just
  // after its last character is inside it).
  std::optional<searchWord> active() const;
  // Puts `text` in the place of `word`; the caret goes after it.
  void replace(std::string_view text, const searchWord& word);
  void refresh(const historyView& v);
  void apply(const historyView& v, int index);
  // After a user edit: commits the field words the caret has left behind
  // a space that name a candidate exactly, then reopens or closes the list.
  void change(const historyView& v, int start, int end);
  void clear(const historyView& v);
  void removeBadge(const historyView& v, std::string_view field);
  std::vector<desktopkit::SearchFieldToken> tokens(const historyView& v) const;
  // Whether the key was handled (the input must not apply it).
  bool key(const historyView& v, const desktopkit::SearchFieldKey& ev);
};

// What a window's search is built from, apart from the rest of its view
// state (so a probe of one more condition copies only these).
struct searchConditions {
  std::string query;  // the search text
  std::string kind, source, tag, timeRange;
  std::string nav;  // the sidebar's navigation value
  std::string extension;
  bool favorite = false;
};

// One for each active condition of `c`, each tag counted; the favourite
// inside the favourites view is none.
int activeFilterCount(const searchConditions& c);
// The search of the conditions `c`; time ranges from `now` in local time.
HistorySearchQuery historySearchQuery(const searchConditions& c, runtime::TimePoint now);
// setSearchCondition's rules on the conditions alone.
void applySearchCondition(searchConditions& c, std::string_view field, std::string_view value);

// What the search field draws of the model each frame.
//
// One suggestion row per option, in order: the first row of each run of
// one field carries the field's label; a known count (the mirror's count
// of the option's probe query, at `now`) is shown as "%d 项" and mutes the
// row when zero; an option that already is a condition is selected.
std::vector<desktopkit::SearchSuggestion> searchSuggestionRows(const historyView& v, runtime::TimePoint now);
// The probe queries of the options, for the field's count batch.
std::vector<HistorySearchQuery> searchSuggestionQueries(const historyView& v, runtime::TimePoint now);
// The line under the field while a field word is active; empty otherwise.
std::string searchFeedbackLine(const historyView& v);
// The collapsed search button's tooltip: "搜索历史 · <text> · 筛选条件 (n)",
// empty without text and conditions.
std::string collapsedSearchTooltip(const historyView& v);

// What the search field may suggest, in order: the five types, the
// favourite, the catalogue's tags, sources and extensions, the known tags
// the catalogue did not list, the nine time ranges; each as views, valid
// during the call, without copies.
struct searchCandidateView {
  std::string_view dimension, value, label;
  desktopkit::SearchTokenKind kind = 0;
};
void visitSearchValues(const historyView& v, const std::function<void(const searchCandidateView&)>& visit);
// The label a suggestion shows.
std::string searchCandidateLabel(const historyView& v, const searchCandidate& c);
// The candidates of `field` (the tag field also offers the favourite)
// matching `typed`, best first, equal ranks in catalogue order.
std::vector<rankedCandidate> searchCandidates(const historyView& v, std::string_view field, std::string_view typed);
// The search the window would have with setSearchCondition(field, value)
// applied (the same toggling as picking it): what a suggestion's or a
// filter chip's count is asked for; the override when one is set. Copies
// only the search conditions, not the window, and its key equals the one
// the window would then have.
HistorySearchQuery searchProbeQuery(const historyView& v, std::string_view field, std::string_view value,
                                    runtime::TimePoint now);

// The tag ids of a stored tag condition (none for "" and "all").
std::vector<std::string> splitSearchTags(std::string_view tag);
std::string joinSearchTags(const std::vector<std::string>& ids);

}  // namespace kivo::desktopui
