// The main window at its first size (1100 x 720), every workspace page in
// every language: no text is cut short with an ellipsis, and the plug-in
// pages' fact strip is as tall as its facts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/internal/desktopui/audit/audit.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

struct FirstSizeWindow {
  explicit FirstSizeWindow(std::string_view language) {
    m.win.Settle();
    registerWorkspaces(m.view().hooks);
    m.view().language = std::string(language);
  }
  // Draws until the frame has measured what it lays out (the toolbar's fit
  // and the lists' rows take a frame or two).
  void Settle() {
    for (int i = 0; i < 6; ++i) {
      win.Frame([&](ui::Ui& ui) {
        pollMirror(m.live(), m.view());
        view(ui, m.view());
      });
    }
  }
  std::vector<std::string> CutTexts() {
    std::vector<std::string> out;
    for (const ui::Element& e : win.ui().elements()) {
      if (e.text_block && e.text_block->ellipsized()) out.push_back(e.key + ": " + e.text);
    }
    return out;
  }
  testing::MutationWindow m;
  ui::HeadlessWindow win{m.win.clock, 1100, 720};
};

// Three local copies in the audit list: their titles and subtitles are the
// rows' longest lines.
void listAuditTraces(viewState& v) {
  AuditListResult r;
  const int64_t now = runtime::SystemClock().NowMs();
  for (const char* id : {"a", "b", "c"}) {
    AuditTraceSummary t;
    t.trace_id = std::string("trace-") + id;
    t.kind = "copy";
    t.origin = "local_system";
    t.content_type = "text";
    t.size_bytes = 1234567;
    t.created_ms = now;
    r.traces.push_back(t);
  }
  applyAuditList(auditViewOf(v), {0, auditQueryKey(auditViewOf(v)), false}, r);
}

struct Page {
  std::string page, sub;
};
const Page kPages[] = {
    {"history", ""},
    {"devices", ""},
    {"audit", ""},
    {"plugins", ""},
    {"plugins", "builtin.nettrell"},
    {"plugins", "builtin.security"},
    {"plugins", "builtin.preview"},
    {"plugins", "builtin.classify"},
    {"plugins", "builtin.export"},
    {"plugins", "order"},
    {"plugins", "advanced"},
    {"settings", "general"},
    {"settings", "appearance"},
    {"settings", "shortcuts"},
    {"settings", "quickPanel"},
    {"settings", "notifications"},
    {"settings", "cloud"},
    {"settings", "sync"},
    {"settings", "external-api"},
    {"settings", "storage"},
    {"settings", "diagnostics"},
    {"settings", "about"},
};

void open(viewState& v, const Page& p) {
  v.page = p.page;
  if (p.page == "settings") v.settings = p.sub;
  if (p.page == "plugins" && !p.sub.empty()) {
    if (p.sub == "order" || p.sub == "advanced") {
      v.pluginSettings.view = p.sub;
    } else {
      v.pluginSettings.id = p.sub;
    }
  }
  if (p.page == "audit") listAuditTraces(v);
}

TEST(DefaultWindowTexts, NoTextOfAnyPageIsCutShortInAnyLanguage) {
  for (const i18n::Language& lang : i18n::SupportedLanguages()) {
    for (const Page& p : kPages) {
      const std::string name = std::string(lang.code) + " " + p.page + (p.sub.empty() ? "" : " " + p.sub);
      FirstSizeWindow w(lang.code);
      open(w.m.view(), p);
      w.Settle();
      EXPECT_EQ(w.CutTexts(), std::vector<std::string>{}) << name;
    }
  }
}

// The strip's cells share its width and it is as tall as its tallest cell
// (a cell measured at no width once made it a tall empty box); its
// dividers run through its whole height at the cells' edges.
TEST(DefaultWindowTexts, APluginPagesFactStripIsAsTallAsItsFacts) {
  FirstSizeWindow w("en");
  open(w.m.view(), {"plugins", "builtin.security"});
  w.Settle();
  ui::Ui& ui = w.win.ui();
  const ui::Element* strip = ui.Find("plugin-facts");
  ASSERT_NE(strip, nullptr);
  const auto& all = ui.elements();
  auto child = [&](const ui::Element& parent, std::string_view key) -> const ui::Element* {
    for (int c : parent.children) {
      if (all[static_cast<size_t>(c)].key == key) return &all[static_cast<size_t>(c)];
    }
    return nullptr;
  };
  float tallest = 0;
  std::vector<const ui::Element*> cells;
  for (int i = 0; i < 3; ++i) {
    const ui::Element* cell = child(*strip, "cell-" + std::to_string(i));
    ASSERT_NE(cell, nullptr) << i;
    cells.push_back(cell);
    const ui::Element* value = child(*cell, "v");
    ASSERT_NE(value, nullptr) << i;
    tallest = std::max(tallest, value->rect.y + value->rect.h + 11 - strip->rect.y);
  }
  EXPECT_NEAR(cells[1]->rect.w, cells[0]->rect.w, 1);
  EXPECT_NEAR(cells[2]->rect.w, cells[0]->rect.w, 1);
  EXPECT_LE(strip->rect.h, tallest + 2) << "the strip stands taller than its facts";
  for (int i = 1; i < 3; ++i) {
    const ui::Element* div = child(*strip, "div-" + std::to_string(i));
    ASSERT_NE(div, nullptr) << i;
    EXPECT_NEAR(div->rect.x, cells[static_cast<size_t>(i)]->rect.x, 1) << i;
    EXPECT_NEAR(div->rect.h, strip->rect.h - 2, 1) << i;  // inside its 1 px border
  }
}

}  // namespace
}  // namespace kivo::desktopui
