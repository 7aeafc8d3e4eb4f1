#include "app/desktop/internal/desktopui/quick_mirror_window.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

// The panel's typed query becomes the window's search field with the caret
// at its end, counted in code points as the field counts it: the word the
// mirror's catalogue reads for is the one under that caret.
TEST(QuickMirrorWindow, TheTypedQueryIsTheWindowsSearchFieldWithTheCaretAtItsEnd) {
  struct Case {
    std::string text;
    int caret;
    std::string activeField, activeValue;  // "" and "": no field word under the caret
  } cases[] = {
      {"", 0, "", ""},
      {"clip 5", 6, "", ""},
      {"report #wo", 10, "tag", "wo"},
      {"报告 #工作", 6, "tag", "工作"},
      {"😀 @pho", 6, "source", "pho"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    viewState v;
    std::unique_ptr<quickMirror> m = quickMirrorOf(v);
    m->setSearchText(c.text);
    EXPECT_EQ(v.search.buffer, c.text);
    EXPECT_EQ(v.search.start, c.caret);
    EXPECT_EQ(v.search.end, c.caret);
    std::optional<searchWord> active = v.search.active();
    EXPECT_EQ(active ? active->dimension : std::string(), c.activeField);
    EXPECT_EQ(active ? active->partial : std::string(), c.activeValue);
  }
}

// The panel's search replaces the window's own conditions: what the
// window searches (and the history loader compares a shown window with)
// is the panel's, whatever the window's filters say.
TEST(QuickMirrorWindow, ThePanelsSearchIsWhatTheWindowSearches) {
  viewState v;
  v.kind = "图片";
  v.query = "window words";
  std::unique_ptr<quickMirror> m = quickMirrorOf(v);
  HistorySearchQuery q;
  q.text_terms = {"panel"};
  q.tags = {"favorite"};
  q.tag_match = "all";
  m->setSearch(q);
  const runtime::TimePoint now{};
  EXPECT_EQ(m->search(now), q);
  EXPECT_EQ(historySearchQuery(v, now), q);
  EXPECT_TRUE(historyRowsOf(v).overridden);
  EXPECT_EQ(quickMirrorWindow(*m), &v);
}

}  // namespace
}  // namespace kivo::desktopui
