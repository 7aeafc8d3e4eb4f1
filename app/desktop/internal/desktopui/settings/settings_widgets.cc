#include "app/desktop/internal/desktopui/settings/settings_widgets.h"

#include <array>
#include <string>

#include "app/desktop/internal/desktopkit/settings.h"

namespace kivo::desktopui {
namespace {

struct toneColors {
  std::string_view background, label, dot;
};

toneColors colorsOf(int tone) {
  static constexpr std::array<toneColors, 5> kTones{{
      {"background-tertiary-default", "text-secondary", "text-tertiary"},
      {"status-lime-background", "status-lime-text", "notification-success-foreground"},
      {"status-blue-background", "status-blue-text", "accent-500"},
      {"status-yellow-background", "status-yellow-text", "status-yellow-text"},
      {"background-tertiary-error", "text-error-primary", "text-error-primary"},
  }};
  return tone >= 0 && tone < static_cast<int>(kTones.size()) ? kTones[static_cast<size_t>(tone)] : kTones[0];
}

void text(ui::Ui& ui, std::string_view key, std::string_view s, float size, int weight, ui::Color color,
          const ui::Style& box = {}) {
  ui::TextStyle ts;
  ts.size = size;
  ts.weight = weight;
  ts.color = color;
  ui.Key(std::string(key));
  ui.Text(std::string(s), ts, box);
}

}  // namespace

ui::Interaction settingsPill(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view label, int tone, bool dot,
                             bool mono) {
  toneColors c = colorsOf(tone);
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.height = 21;
  row.padding = ui::Edges::XY(8, 0);
  row.radius = ui::Corners::All(11);
  row.align_items = ui::Align::Center;
  row.gap = 5;
  row.background = kit.Color(c.background);
  row.shrink = 0;  // a pill never narrows below its label
  ui::Interaction pill = ui.Open(ui::Kind::Box, row);
  if (dot) {
    ui::Style d;
    d.width = d.height = 6;
    d.radius = ui::Corners::All(3);
    d.background = kit.Color(c.dot);
    d.shrink = 0;
    ui.Key("dot");
    ui.Open(ui::Kind::Box, d);
    ui.Current().role = "presentation";
    ui.Close();
  }
  ui::TextStyle ts;
  ts.size = 11;
  ts.weight = 600;
  ts.color = kit.Color(c.label);
  ts.single_line = true;
  if (mono) ts.family = "monospace";
  ui.Key("text");
  ui.Text(std::string(label), ts);
  ui.Close();
  return pill;
}

ui::Interaction settingsNoteRow(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view note) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.padding = ui::Edges::XY(16, 9);
  row.gap = 8;
  row.align_items = ui::Align::Center;
  row.background = kit.SubtleCardSurface();
  row.min_width = 0;
  ui::Interaction out = ui.Open(ui::Kind::Box, row);
  ui.Key("icon");
  kit.Icon(ui, "info", 14, kit.Color("text-secondary"));
  ui.Current().style.shrink = 0;
  ui::Style grow;
  grow.grow = 1;
  grow.min_width = 0;
  text(ui, "text", note, 12, 400, kit.Color("text-secondary"), grow);
  ui.Close();
  return out;
}

ui::Interaction subtleInfoCard(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view title, std::string_view body) {
  ui::Style card;
  card.axis = ui::Axis::Row;
  card.padding = ui::Edges::XY(14, 10);
  card.radius = ui::Corners::All(12);
  card.gap = 10;
  card.align_items = ui::Align::Start;
  card.background = kit.SubtleCardSurface();
  card.border_width = 1;
  card.border_color = kit.Color("separator-border");
  card.min_width = 0;
  ui::Interaction out = ui.Open(ui::Kind::Box, card);
  ui.Key("icon");
  kit.Icon(ui, "info", 15, kit.Color("text-secondary"));
  ui.Current().style.shrink = 0;
  ui.Current().style.margin.top = 2;  // level with the title's first line
  ui::Style col;
  col.grow = 1;
  col.min_width = 0;
  col.gap = 2;
  ui.Key("body");
  ui.Open(ui::Kind::Box, col);
  if (!title.empty()) {
    ui.Key("title");
    kit.Text(ui, std::string(title), {.Role = desktopkit::TextSmall, .Tone = desktopkit::TonePrimary, .Strong = true});
  }
  if (!body.empty()) {
    ui.Key("text");
    kit.Text(ui, std::string(body), {.Role = desktopkit::TextCaption, .Tone = desktopkit::ToneSecondary});
  }
  ui.Close();
  ui.Close();
  return out;
}

ui::Style settingsWrapRow(float gap) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.wrap = true;
  row.gap = gap;
  row.align_items = ui::Align::Center;
  row.min_width = 0;
  return row;
}

ui::Style settingsBarStyle(ui::Color background) {
  ui::Style bar;
  bar.axis = ui::Axis::Row;
  bar.wrap = true;
  bar.padding = ui::Edges::XY(16, 10);
  bar.gap = 12;
  bar.line_gap = 8;
  bar.align_items = ui::Align::Center;
  bar.justify = ui::Align::SpaceBetween;
  bar.background = background;
  bar.min_width = 0;
  return bar;
}

ui::Interaction settingsFooterBar(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view message, bool warning,
                                  const std::function<void()>& actions) {
  ui::Interaction out = ui.Open(ui::Kind::Box, settingsBarStyle(kit.SubtleCardSurface()));
  if (!message.empty()) {
    ui::Style msg;
    msg.basis = 180;
    msg.grow = 1;
    msg.min_width = 0;
    text(ui, "msg", message, 12, 400, kit.Color(warning ? "status-yellow-text" : "text-secondary"), msg);
  }
  if (actions) {
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.wrap = true;
    row.gap = 8;
    row.align_items = ui::Align::Center;
    row.justify = ui::Align::End;
    row.shrink = 0;
    ui.Key("actions");
    ui.Open(ui::Kind::Box, row);
    actions();
    ui.Close();
  }
  ui.Close();
  return out;
}

ui::Interaction settingsCheckCircle(ui::Ui& ui, const desktopkit::Kit& kit, bool selected,
                                    const settingsCheckLook& look) {
  ui::Style circle;
  circle.width = circle.height = look.edge;
  circle.radius = ui::Corners::All(look.edge / 2);
  circle.align_items = ui::Align::Center;
  circle.justify = ui::Align::Center;
  circle.shrink = 0;
  if (selected) {
    circle.background = kit.Color("accent-500");
  } else {
    circle.border_width = 1.5f;
    circle.border_color = kit.Color(look.ring);
  }
  ui::Interaction out = ui.Open(ui::Kind::Box, circle);
  if (selected) {
    ui::TextStyle ts;
    ts.size = look.mark;
    ts.weight = 700;
    ts.color = kit.Color("text-white");
    if (!look.markKey.empty()) ui.Key(std::string(look.markKey));
    ui.Text("✓", ts);
  }
  ui.Close();
  return out;
}

void settingsButtonRow(ui::Ui& ui, const desktopkit::Kit& kit, const settingsButtonRowProps& p,
                       const std::function<void()>& clicked) {
  ui.Key(std::string(p.rowKey));
  desktopkit::SettingsRow(kit, ui, p.label, p.description, p.dimmed, nullptr, [&] {
    desktopkit::ButtonProps button = p.button;
    button.Size = desktopkit::SizeSmall;
    ui.Key(std::string(p.buttonKey));
    if (desktopkit::Button(kit, ui, p.buttonText, button).clicked) clicked();
  });
}

}  // namespace kivo::desktopui
