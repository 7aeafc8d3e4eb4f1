/*
 * Computes what the tag editor offers for an entry and carries out the choice. tagSuggestions
 * turns the typed query and the known tags into rows, at most one of them marked Create; pickTag
 * takes such a row and saves the entry's tags. A tag that already exists is saved directly, while
 * a new one first has its colour written to the configuration, and the entry's tags follow in a
 * job queued from that save's callback. Both functions work on the shared viewState, whose live
 * part may be absent.
 */
#include "app/desktop/internal/desktopui/tag_editor.h"

#include <algorithm>

#include "app/desktop/internal/desktopui/favorite.h"
#include "app/desktop/internal/desktopui/live_mutations.h"
#include "app/desktop/internal/desktopui/tag_manager.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {

namespace {

// Folds ASCII letters only; other bytes, including those of UTF-8 characters, pass unchanged, so
// matching stays case-sensitive outside ASCII.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a three-byte Chinese
  // character counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string filled(std::string text, std::string_view with) {
  // Replaces only the first placeholder and does no printf formatting, so percent signs in the
  // typed text stay literal.
  if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, with);
  return text;
}

// An unknown count becomes -1, which sorts such a tag below one whose count is known to be 0.
int64_t countOrZero(const viewState& v, const std::string& id) {
  auto n = tagCount(v, id);
  return n ? static_cast<int64_t>(*n) : -1;
}

}  // namespace

std::string nextTagEditorColor(const std::string& color, bool back) {
  constexpr int n = static_cast<int>(std::size(kTagEditorColors));
  int at = -1;
  for (int i = 0; i < n; ++i) {
    if (color == kTagEditorColors[i]) at = i;
  }
  // Not in the cycle: it stands at index -1, before the first, so the next
  // is the first and the one before it the fourth.
  if (at < 0) return back ? kTagEditorColors[n - 2] : kTagEditorColors[0];
  // Going back adds n - 1 rather than subtracting 1, which keeps the operand of % non-negative:
  // from index 0 it gives n - 1, the last colour.
  return kTagEditorColors[(at + (back ? n - 1 : 1)) % n];
}

std::vector<desktopkit::SearchSuggestion> tagSuggestions(const viewState& v, const entry& e) {
  const std::string query = trimmed(v.tagEditor.query);
  const std::string q = lower(query);
  bool exact = false;
  for (const auto& t : v.tags) {
    // Looks at all tags, built-in ones and those the entry already has included, so no create row
    // is offered for a name that exists but is left out of the list below.
    if (t.id == query || (!q.empty() && lower(v.tagLabel(t.id)) == q)) exact = true;
  }
  std::vector<const historyTag*> candidates, matches;
  for (const auto& t : v.tags) {
    if (t.builtin || std::ranges::find(e.tags, t.id) != e.tags.end()) continue;
    candidates.push_back(&t);
    if (!q.empty() && lower(t.name).find(q) != std::string::npos) matches.push_back(&t);
  }
  const bool matched = !matches.empty();
  std::vector<const historyTag*> list = matched ? matches : candidates;
  // A query that matches nothing falls back to all candidates but shows just three of them;
  // matches, or an empty query, show up to six.
  const size_t limit = matched || q.empty() ? 6 : 3;
  std::ranges::stable_sort(list, [&](const historyTag* a, const historyTag* b) {
    if (matched) {
      // Names that begin with the query outrank those that merely contain it, whatever their
      // counts: for "wo", "work" with 2 entries precedes "homework" with 9. Remaining ties keep
      // the order of v.tags.
      const bool pa = lower(a->name).starts_with(q), pb = lower(b->name).starts_with(q);
      if (pa != pb) return pa;
    }
    return countOrZero(v, a->id) > countOrZero(v, b->id);
  });

  std::vector<desktopkit::SearchSuggestion> out;
  if (!query.empty() && query != kFavoriteTag && !exact && !query.starts_with("builtin:") &&
      codePoints(query) <= 64) {
    desktopkit::SearchSuggestion c;
    c.ID = query;
    c.Label = filled(v.tr("新建 #%s"), query);
    c.Create = true;
    out.push_back(std::move(c));
  }
  for (size_t i = 0; i < list.size() && i < limit; ++i) {
    const historyTag& t = *list[i];
    desktopkit::SearchSuggestion s;
    s.ID = t.id;
    s.Label = "#" + v.tagLabel(t.id);
    s.Swatch = t.color;
    if (auto n = tagCount(v, t.id)) {
      s.Detail = v.tr("%d 项");
      if (size_t at = s.Detail.find("%d"); at != std::string::npos) s.Detail.replace(at, 2, std::to_string(*n));
    }
    out.push_back(std::move(s));
  }
  return out;
}

void pickTag(viewState& v, const entry& e, const std::string& color, const desktopkit::SearchSuggestion& s) {
  liveState* live = v.live;
  if (!live || e.id != v.selected || s.ID == kFavoriteTag || live->busy) return;
  // A tag the entry already carries is not added twice; the editor stays open in that case.
  if (std::ranges::find(e.tags, s.ID) != e.tags.end()) return;
  std::vector<std::string> tags = e.tags;
  tags.push_back(s.ID);
  if (!s.Create) {
    setEntryTags(*live, v, e.id, std::move(tags));
    v.tagEditor.open = false;
    return;
  }
  if (!live->items.contains(e.id)) return;
  // Edits a copy of the configuration. Each level that is missing or not an object is replaced by
  // an empty one before it is indexed, and the other settings are kept.
  api::Json next =
      live->configState.is_object() ? live->configState.value("config", api::Json::object()) : api::Json::object();
  if (!next.is_object()) next = api::Json::object();
  if (!next["desktop"].is_object()) next["desktop"] = api::Json::object();
  if (!next["desktop"]["tag_colors"].is_object()) next["desktop"]["tag_colors"] = api::Json::object();
  next["desktop"]["tag_colors"][tagColorKey(s.ID)] = color;
  // The callbacks run later, when the entry behind `e` may be gone, so they carry copies of the id
  // and the tags.
  const std::string id = e.id;
  saveLiveConfigTOMLThen(
      *live, v, false,
      [&v, id, tags = std::move(tags)] {
        // This runs while the save still counts as the window's mutation;
        // a job queued behind it on the one worker hands the item's save
        // back once that mutation has reported.
        if (!v.live) return;
        v.live->enqueueWithin(
            [id, tags](const runtime::Context&) -> Continuation {
              return [id, tags](viewState& view) {
                if (view.live) setEntryTags(*view.live, view, id, tags);
              };
            },
            kMutationTimeout);
      },
      std::move(next));
  v.tagEditor.open = false;
}

}  // namespace kivo::desktopui
