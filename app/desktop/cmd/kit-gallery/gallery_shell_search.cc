// The shell's toolbar search: the token search field driven the way the
// history screen drives it. The caller's part is all here: the query, the
// suggestions made from it, and the keys that commit a suggestion.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "app/desktop/cmd/kit-gallery/gallery_shell.h"
#include "app/desktop/internal/desktopkit/token_search.h"
#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::kitgallery {
namespace {

// Tag names are the user's data: shown as they are, never translated.
const char* const kTags[] = {"旅行", "发票", "代码片段", "会议纪要", "工作日志", "Travel", "Receipts", "Snippets"};

// Folds byte by byte. The unsigned char cast matters because UTF-8 bytes can be negative as plain
// char, which tolower does not accept.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An empty query gives no rows. A tag already held as a chip is skipped by exact value, so the
// chip "工作" does not hide "工作日志". For the text "re" the only row is "Receipts".
std::vector<desktopkit::SearchSuggestion> SuggestionsFor(const ShellSearchState& q, const std::string& group) {
  std::vector<desktopkit::SearchSuggestion> out;
  if (q.text.empty()) return out;
  std::string needle = Lower(q.text);
  for (const char* tag : kTags) {
    bool taken = std::any_of(q.tokens.begin(), q.tokens.end(), [&](const auto& t) { return t.Value == tag; });
    if (taken || Lower(tag).find(needle) == std::string::npos) continue;
    desktopkit::SearchSuggestion s;
    s.ID = std::string("tag:") + tag;
    s.Label = tag;
    s.Kind = 1;
    // Only the first row carries the group heading.
    if (out.empty()) s.Group = group;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

void ShellSearchField(ui::Ui& ui, const desktopkit::Kit& kit, ShellState& s) {
  auto tr = [&](const char* text) { return std::string(i18n::Translate(s.language, text)); };
  ShellSearchState& q = s.search;
  std::string remove = tr("移除条件");
  // The flag stays set after a clear, so the starting chips do not come back on the next frame.
  if (!q.started) {
    q.started = true;
    q.tokens = {{"tag:工作", tr("标签"), "工作", 1, remove},
                {"device:pixel", tr("设备"), "Pixel 8", 2, remove},
                {"time:week", tr("时间"), tr("本周"), 3, remove}};
  }
  std::vector<desktopkit::SearchSuggestion> rows = SuggestionsFor(q, tr("标签"));
  // Turns row i into a chip and ends the query. The label becomes the chip's value, which is what
  // SuggestionsFor compares to leave that tag out from then on.
  auto commit = [&](int i) {
    if (i < 0 || i >= static_cast<int>(rows.size())) return;
    q.tokens.push_back({rows[static_cast<size_t>(i)].ID, tr("标签"), rows[static_cast<size_t>(i)].Label, 1, remove});
    q.text.clear();
    q.highlighted = -1;
    q.open = false;
    ui.RequestRedraw();
  };
  desktopkit::TokenSearchFieldProps p;
  p.Toolbar = p.Unified = true;
  p.Label = tr("搜索");
  p.Placeholder = tr("搜索剪贴板历史");
  p.ShortcutHint = "Ctrl+F";
  p.Value = &q.text;
  p.Tokens = q.tokens;
  p.Suggestions = rows;
  p.Open = &q.open;
  p.Highlighted = &q.highlighted;
  p.ClearLabel = tr("清除搜索");
  p.SuggestionsFooter = tr("↑↓ 选择，回车添加");
  p.OnKey = [&](const desktopkit::SearchFieldKey& k) {
    int n = static_cast<int>(rows.size());
    // Only unmodified keys and Shift alone are handled here.
    if (k.Mods != 0 && k.Mods != desktopkit::SearchModShift) return false;
    if (k.Key == "ArrowDown" && n > 0) {
      // Wraps at the end, and -1 (no highlight) moves to row 0. With three rows, 2 goes back to 0.
      q.highlighted = (q.highlighted + 1) % n;
      q.open = true;
      return true;
    }
    if (k.Key == "ArrowUp" && n > 0) {
      q.highlighted = q.highlighted <= 0 ? n - 1 : q.highlighted - 1;
      return true;
    }
    // The highlight outlives the frame while the rows are rebuilt on each one, so it is checked
    // against the current count.
    if ((k.Key == "Enter" || k.Key == "Tab") && q.open && q.highlighted >= 0 && q.highlighted < n) {
      commit(q.highlighted);
      return true;
    }
    // Takes off the last chip.
    if (k.Key == "Backspace" && k.Text.empty() && !q.tokens.empty()) {
      q.tokens.pop_back();
      return true;
    }
    return false;
  };
  ui.Key("shell-search");
  desktopkit::TokenSearchFieldResult r = desktopkit::TokenSearchField(kit, ui, p);
  if (r.Changed) {
    // The suggestions follow the text: the first one highlighted.
    q.open = !q.text.empty();
    // Computed again because rows was built from the text before this edit. Only emptiness counts,
    // so the group is left blank.
    q.highlighted = SuggestionsFor(q, "").empty() ? -1 : 0;
    ui.RequestRedraw();
  }
  if (r.Picked >= 0) commit(r.Picked);
  if (!r.RemovedID.empty()) {
    std::erase_if(q.tokens, [&](const auto& t) { return t.ID == r.RemovedID; });
    ui.RequestRedraw();
  }
  // Handled last, so a clear also drops a chip committed earlier in the same call.
  if (r.Cleared) {
    q.text.clear();
    q.tokens.clear();
    q.open = false;
    q.highlighted = -1;
    ui.RequestRedraw();
  }
}

}  // namespace kivo::kitgallery
