// The trace list row drawn headless: its parts by key, their colours in
// the element tree and, where a colour is the point, in the painted picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/audit/audit_row.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using desktopkit::testutil::Harness;

AuditTraceSummary CopyTrace(std::string id) {
  AuditTraceSummary t;
  t.trace_id = std::move(id);
  t.kind = "copy";
  t.origin = "local_system";
  t.content_type = "text";
  t.size_bytes = 3;
  t.impact = "synced";
  t.created_ms = 1'700'000'000'000;
  t.stages = {"ok", "dedup", "in_flight", "blocked", "failed", "skipped"};
  return t;
}

// Draws the rows in a 360 px column, as the list does.
struct Rows {
  explicit Rows(bool dark = false) : h(dark, 480, 400) {}
  void Frame(viewState& v, const std::vector<AuditTraceSummary>& rows, const std::string& selected) {
    for (int i = 0; i < 2; ++i) {  // the second frame paints the measured layout
      h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
        const auditPalette p = newAuditPalette(kit);
        ui::Style col;
        col.width = 360;
        ui.Key("list");
        ui.Open(ui::Kind::Box, col);
        for (const auto& t : rows) renderAuditTraceRow(auditViewOf(v), kit, ui, p, t, t.trace_id == selected);
        ui.Close();
      });
    }
  }
  std::vector<ui::Color> Segments(const std::string& row) {
    std::vector<ui::Color> out;
    for (int i = 0;; ++i) {
      const ui::Element* micro = h.Child(h.Get("row-" + row), "micro");
      if (!micro) break;
      const ui::Element* seg = h.Child(*micro, "seg-" + std::to_string(i));
      if (!seg) break;
      out.push_back(seg->style.background);
    }
    return out;
  }
  ui::Color Probe(const ui::Rect& r) { return h.win().Pixel(r.x + r.w / 2, r.y + r.h / 2); }
  Harness h;
};

TEST(AuditTraceRow, PartsColoursAndTheSelectionBar) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    viewState v;
    Rows r(dark);
    const desktopkit::Kit& kit = r.h.kit();
    const auditPalette p = newAuditPalette(kit);
    AuditTraceSummary a = CopyTrace("a");
    AuditTraceSummary b = CopyTrace("b");
    b.stages = {};  // every state empty
    b.impact = "failed";
    r.Frame(v, {a, b}, "a");

    // The six segments in the state colours, in stage order; an empty
    // state in the skip colour.
    const std::vector<ui::Color> want = {
        auditToneColors(kit, 1).dot, auditToneColors(kit, 1).dot, auditToneColors(kit, 2).dot,
        auditToneColors(kit, 3).dot, auditToneColors(kit, 4).dot, p.skipDot};
    EXPECT_EQ(r.Segments("a"), want);
    EXPECT_EQ(r.Segments("b"), std::vector<ui::Color>(6, p.skipDot));
    const ui::Rect seg = r.h.At({"row-a", "micro", "seg-4"}).rect;
    EXPECT_FLOAT_EQ(seg.w, 12);
    EXPECT_FLOAT_EQ(seg.h, 3.5f);
    // Painted: the error segment shows the error dot colour.
    EXPECT_EQ(r.Probe(seg), auditToneColors(kit, 4).dot);

    // Only the selected row has the bar, 3 px wide over its full height.
    const ui::Rect row = r.h.Get("row-a").rect;
    const ui::Rect bar = r.h.At({"row-a", "sel-bar"}).rect;
    EXPECT_FLOAT_EQ(bar.x, row.x);
    EXPECT_FLOAT_EQ(bar.y, row.y);
    EXPECT_FLOAT_EQ(bar.w, 3);
    EXPECT_FLOAT_EQ(bar.h, row.h);
    EXPECT_EQ(r.h.win().Pixel(row.x + 1.5f, row.y + row.h / 2), p.accentBar);
    EXPECT_EQ(r.h.Child(r.h.Get("row-b"), "sel-bar"), nullptr);
    EXPECT_EQ(r.h.Get("row-a").style.background, p.rowSelected);

    // The tile: the family's fill; a failed trace is a rose warning tile.
    EXPECT_EQ(r.h.At({"row-a", "tile"}).style.background, kit.Color("status-blue-background"));
    EXPECT_EQ(r.h.At({"row-b", "tile"}).style.background, kit.Color("status-rose-background"));
    EXPECT_EQ(r.h.At({"row-b", "tile"}).rect.w, 28);

    // The impact badge: label and tone colours, the dot painted.
    EXPECT_EQ(r.h.At({"row-a", "impact", "label"}).text, "已同步");
    EXPECT_EQ(r.h.At({"row-a", "impact"}).style.background, auditToneColors(kit, 1).bg);
    EXPECT_EQ(r.h.At({"row-b", "impact", "label"}).text, "失败");
    EXPECT_EQ(r.h.At({"row-b", "impact", "label"}).text_style.color, auditToneColors(kit, 4).text);
    EXPECT_EQ(r.Probe(r.h.At({"row-b", "impact", "dot"}).rect), auditToneColors(kit, 4).dot);
    // The badge sits at the right end of the foot line.
    const ui::Rect foot = r.h.At({"row-a", "foot"}).rect;
    const ui::Rect badge = r.h.At({"row-a", "impact"}).rect;
    EXPECT_FLOAT_EQ(badge.x + badge.w, foot.x + foot.w);
  }
}

TEST(AuditTraceRow, SystemTracesShowOneSegment) {
  struct Case {
    const char* impact;
    int tone;
  };
  for (const Case& c : {Case{"failed", 4}, Case{"blocked", 3}, Case{"partial", 1}, Case{"system", 1}}) {
    SCOPED_TRACE(c.impact);
    viewState v;
    Rows r;
    AuditTraceSummary t = CopyTrace("s");
    t.kind = "system";
    t.entry_type = "trust.paired";
    t.impact = c.impact;
    r.Frame(v, {t}, "");
    EXPECT_EQ(r.Segments("s"), std::vector<ui::Color>{auditToneColors(r.h.kit(), c.tone).dot});
  }
}

TEST(AuditTraceRow, TimesSubtitleAndALongTitle) {
  viewState v;
  Rows r;
  AuditTraceSummary updated = CopyTrace("u");
  updated.created_ms = 0;
  updated.updated_ms = 1'700'000'000'000;
  AuditTraceSummary none = CopyTrace("n");
  none.created_ms = 0;
  none.updated_ms = 0;
  none.source_app_name = std::string(400, 'x');  // a long title or subtitle must not widen the row
  none.content_type = "files";
  r.Frame(v, {updated, none}, "");

  EXPECT_EQ(r.h.At({"row-u", "time"}).text, formatAuditShortTime(updated.updated_ms));
  EXPECT_FALSE(r.h.At({"row-u", "time"}).text.empty());
  EXPECT_EQ(r.h.At({"row-u", "time"}).text_style.features, "tnum");
  EXPECT_EQ(r.h.At({"row-n", "time"}).text, "");

  for (const char* id : {"u", "n"}) {
    SCOPED_TRACE(id);
    const ui::Rect row = r.h.Get(std::string("row-") + id).rect;
    EXPECT_FLOAT_EQ(row.w, 360);
    const ui::Element& title = r.h.At({std::string("row-") + id, "title"});
    EXPECT_TRUE(title.text_style.single_line);
    EXPECT_LE(title.rect.x + title.rect.w, row.x + row.w - 14);
    const ui::Rect time = r.h.At({std::string("row-") + id, "time"}).rect;
    EXPECT_LE(time.x + time.w, row.x + row.w - 14 + 0.01f);
    // Without a subtitle the foot line follows the top line.
    const ui::Element* sub = r.h.Child(r.h.Get(std::string("row-") + id), "sub");
    const ui::Rect top = r.h.At({std::string("row-") + id, "top"}).rect;
    const ui::Rect foot = r.h.At({std::string("row-") + id, "foot"}).rect;
    if (!sub) {
      EXPECT_FLOAT_EQ(foot.y, top.y + top.h + 4 + 2);
    }
  }
}

TEST(AuditTraceRow, HoverAndClick) {
  viewState v;
  Rows r;
  const auditPalette p = newAuditPalette(r.h.kit());
  r.Frame(v, {CopyTrace("a"), CopyTrace("b")}, "a");
  EXPECT_NE(r.h.Get("row-b").style.background, p.rowHoverBg);
  // Hovered, an unselected row takes the hover fill; the selected one keeps
  // its own.
  for (const char* id : {"a", "b"}) {
    const ui::Rect row = r.h.Get(std::string("row-") + id).rect;
    r.h.win().Move(row.x + 100, row.y + 10);
    r.Frame(v, {CopyTrace("a"), CopyTrace("b")}, "a");
  }
  EXPECT_EQ(r.h.Get("row-b").style.background, p.rowHoverBg);
  EXPECT_EQ(r.h.Get("row-a").style.background, p.rowSelected);
  {
    const ui::Rect row = r.h.Get("row-a").rect;
    r.h.win().Move(row.x + 100, row.y + 10);
    r.Frame(v, {CopyTrace("a"), CopyTrace("b")}, "a");
    EXPECT_EQ(r.h.Get("row-a").style.background, p.rowSelected);
    EXPECT_NE(r.h.Get("row-b").style.background, p.rowHoverBg);
  }

  v.auditTrail.returnTraceID = "other";
  const ui::Rect row = r.h.Get("row-b").rect;
  r.h.win().Click(row.x + 100, row.y + 10);
  r.Frame(v, {CopyTrace("a"), CopyTrace("b")}, "a");
  EXPECT_EQ(v.auditTrail.selectedID, "b");
  EXPECT_TRUE(v.auditTrail.detailOpen);
  EXPECT_TRUE(v.auditTrail.returnTraceID.empty());
}

TEST(AuditStatusPills, ToneColoursAndTheNeutralChip) {
  Harness h;
  const auditPalette p = newAuditPalette(h.kit());
  for (int i = 0; i < 2; ++i) {
    h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
      for (int tone : {0, 1, 2, 3, 4, 9}) {
        ui.Key("pill-" + std::to_string(tone));
        renderAuditStatusPill(kit, ui, "x", tone);
      }
      ui.Key("chip");
      renderAuditNeutralChip(kit, ui, p, "#12");
    });
  }
  for (int tone : {0, 1, 2, 3, 4, 9}) {
    SCOPED_TRACE(tone);
    const auditToneSet c = auditToneColors(h.kit(), tone);
    const std::string key = "pill-" + std::to_string(tone);
    EXPECT_EQ(h.Get(key).style.background, c.bg);
    EXPECT_EQ(h.At({key, "dot"}).style.background, c.dot);
    EXPECT_EQ(h.At({key, "label"}).text_style.color, c.text);
    EXPECT_EQ(h.At({key, "label"}).text_style.weight, 600);
  }
  // An unknown tone is neutral.
  EXPECT_EQ(h.Get("pill-9").style.background, h.Get("pill-0").style.background);
  const ui::Element& chip = h.Get("chip");
  EXPECT_EQ(chip.style.background, p.insetBg);
  EXPECT_EQ(chip.style.border_color, p.sep);
  EXPECT_FLOAT_EQ(chip.style.border_width, 1);
  EXPECT_EQ(h.At({"chip", "text"}).text, "#12");
  EXPECT_EQ(h.At({"chip", "text"}).text_style.features, "tnum");
}

}  // namespace
}  // namespace kivo::desktopui
