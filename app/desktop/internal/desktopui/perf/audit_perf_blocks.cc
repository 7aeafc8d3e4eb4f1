// The performance page's pills and segmented items.
#include <string>

#include "app/desktop/internal/desktopui/perf/audit_perf_page.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_parts.h"
#include "app/desktop/internal/desktopui/perf/perf_view.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopui {

namespace {

ui::Style capsule(float padX, float padY) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.align_items = ui::Align::Center;
  s.padding = ui::Edges::XY(padX, padY);
  s.radius = ui::Corners::All(999);
  s.shrink = 0;
  return s;
}

}  // namespace

void renderPerfRuntimePill(const frameContext& v, ui::Ui& ui, const desktopkit::Kit& kit, std::string_view runtime,
                           const auditPalette& p) {
  std::string label = "内置", family;
  if (runtime == "lua") label = "Lua 沙盒", family = "purple";
  if (runtime == "core") label = "核心进程", family = "cyan";
  if (runtime == "proc") label = "独立进程", family = "blue";
  ui::Style s = capsule(7, 2);
  s.background = family.empty() ? p.insetBg : kit.Color("status-" + family + "-background");
  const ui::Color fg = kit.Color(family.empty() ? "text-secondary" : "status-" + family + "-text");
  ui.Open(ui::Kind::Box, s);
  ui.Key("label");
  ui.Text(v.tr(label), perfText(fg, 10.5f, 600));
  ui.Close();
}

void renderPerfStatusPill(ui::Ui& ui, const desktopkit::Kit& kit, const std::string& label, std::string_view status,
                          const auditPalette& p) {
  std::string family;
  ui::Color dot = kit.Color("text-tertiary");
  if (status == "ok" || status == "completed") family = "lime", dot = kPerfGreen;
  if (status == "warn" || status == "interrupted") family = "orange", dot = kPerfAmber;
  if (status == "active") family = "blue", dot = kPerfBlue;
  ui::Style s = capsule(8, 2);
  s.gap = 5;
  if (family.empty()) {
    s.background = p.insetBg;
    s.border_width = 1;
    s.border_color = p.sep;
  } else {
    s.background = kit.Color("status-" + family + "-background");
  }
  const ui::Color fg = kit.Color(family.empty() ? "text-secondary" : "status-" + family + "-text");
  ui.Open(ui::Kind::Box, s);
  ui::Style d;
  d.width = 6, d.height = 6;
  d.radius = ui::Corners::All(999);
  d.background = dot;
  d.shrink = 0;
  ui.Key("dot");
  ui.Open(ui::Kind::Box, d);
  ui.Close();
  ui.Key("label");
  ui.Text(label, perfText(fg, 10.5f, 600));
  ui.Close();
}

bool renderPerfSegButton(ui::Ui& ui, const desktopkit::Kit& kit, const std::string& label, bool active,
                         const auditPalette& p) {
  ui::Style s = capsule(10, 5);
  s.radius = ui::Corners::All(7);
  s.border_width = 1;
  s.background = active ? kit.Color("accent-500") : p.insetBg;
  s.border_color = active ? kit.Color("accent-500") : p.sep;
  ui::ButtonState b = ui::ButtonBase(ui, s, "button", false);
  ui.Current().label = label;
  ui.Current().selected = active;
  ui::Color fg = active ? ui::Color::Rgba(0xFF, 0xFF, 0xFF) : kit.Color("text-secondary");
  if (!active && b.hovered) {
    ui.Current().style.border_color = kit.Color("border-button-hover");
    fg = kit.Color("text-primary");
  }
  ui.Key("label");
  ui.Text(label, perfText(fg, 11.5f, 600));
  ui.Close();
  return b.activated;
}

void renderPerfCountPill(ui::Ui& ui, const desktopkit::Kit& kit, int64_t count, const auditPalette& p) {
  ui::Style s = capsule(6, 1);
  s.background = p.insetBg;
  s.border_width = 1;
  s.border_color = p.sep;
  ui.Open(ui::Kind::Box, s);
  ui.Key("n");
  ui.Text(std::to_string(count), perfText(kit.Color("text-secondary"), 10.5f, 600, true));
  ui.Close();
}

void openPerfTitleRow(ui::Ui& ui, const desktopkit::Kit& kit, const auditPalette& p, std::string_view key,
                      const std::string& title, float size, int64_t count) {
  ui::Style head = perfRow(8);
  head.wrap = true;
  ui.Key(std::string(key));
  ui.Open(ui::Kind::Box, head);
  ui::Style left = perfRow(6);
  left.grow = 1;
  ui.Key("left");
  ui.Open(ui::Kind::Box, left);
  ui.Key("title");
  ui.Text(title, perfText(kit.Color("text-primary"), size, 650));
  ui.Key("count");
  renderPerfCountPill(ui, kit, count, p);
  ui.Close();
}

}  // namespace kivo::desktopui
