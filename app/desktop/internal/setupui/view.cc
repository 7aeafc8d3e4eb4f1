#include "app/desktop/internal/setupui/view.h"

#include <algorithm>

#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/revorir/toast.h"

namespace kivo::setupui {
namespace {

// The toasts of the setup window stay this long unless they say otherwise.
constexpr revorir::Millis kToastDuration{4000};

ui::Color ToneColor(const desktopkit::Kit& kit, Tone tone) {
  switch (tone) {
    case Tone::Success: return kit.toneColor(desktopkit::ToneSuccess);
    case Tone::Danger: return kit.dangerText();
    case Tone::Warning: return ui::Color::Rgba(0xB4, 0x6A, 0x00);
    case Tone::Accent: return ui::Color::Rgba(0x2F, 0x6B, 0xFF);
    case Tone::Neutral: break;
  }
  return kit.toneColor(desktopkit::ToneSecondary);
}

void brandLogo(const SetupFrame& f) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_items = ui::Align::Center;
  row.gap = 10;
  f.ui.Key("setup-brand");
  f.ui.Open(ui::Kind::Box, row);
  ui::Style mark;
  mark.width = mark.height = 28;
  mark.radius = ui::Corners::All(8);
  mark.gradient = ui::Gradient{135, ui::Color::Rgba(0x2F, 0x6B, 0xFF), ui::Color::Rgba(0x7A, 0x4D, 0xFF)};
  f.ui.Key("setup-mark");
  f.ui.Open(ui::Kind::Box, mark);
  f.ui.Current().role = "presentation";
  f.ui.Close();
  f.ui.Key("setup-brand-name");
  f.kit.Text(f.ui, "Kivo", {.Role = desktopkit::TextTitle, .Strong = true});  // a product name: never translated
  f.ui.Close();
}

void stageBody(const SetupFrame& f, const Actions& a, Fields& fields) {
  const std::string& st = f.m.Stage;
  if (st == "accessibility") return accessibilityStage(f, a);
  migrationStage(f, a, fields);
}

void stagePage(const SetupFrame& f, const Actions& a, Fields& fields);

}  // namespace

std::string SetupFrame::tr(std::string_view text) const { return i18n::TranslateText(m.Language, text); }

void statusPill(const SetupFrame& f, std::string_view key, std::string text, Tone tone) {
  ui::Color c = ToneColor(f.kit, tone);
  ui::Style pill;
  pill.padding = ui::Edges::XY(10, 3);
  pill.radius = ui::Corners::All(999);
  pill.background = ui::Color::Rgba(c.r, c.g, c.b, 0x22);
  pill.align_self = ui::Align::Start;
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, pill);
  f.kit.Text(f.ui, std::move(text), {.Role = desktopkit::TextSmall, .Strong = true});
  f.ui.Current().text_style.color = c;
  f.ui.Close();
}

void setupNoteCard(const SetupFrame& f, std::string_view key, std::string text, Tone tone) {
  ui::Color c = ToneColor(f.kit, tone);
  ui::Style card;
  card.padding = ui::Edges::XY(14, 10);
  card.radius = ui::Corners::All(10);
  card.background = tone == Tone::Neutral ? f.kit.SubtleCardSurface() : ui::Color::Rgba(c.r, c.g, c.b, 0x18);
  f.ui.Key(std::string(key));
  f.ui.Open(ui::Kind::Box, card);
  f.kit.Text(f.ui, std::move(text), {.Tone = tone == Tone::Danger ? desktopkit::ToneError : desktopkit::ToneSecondary});
  f.ui.Close();
}

void actionButton(const SetupFrame& f, std::string_view key, std::string text, bool primary, bool disabled,
                  const std::function<void()>& action) {
  f.ui.Key(std::string(key));
  auto b = desktopkit::Button(f.kit, f.ui, text,
                              {.Variant = primary ? desktopkit::ButtonPrimary : desktopkit::ButtonSecondary,
                               .Disabled = disabled});
  if (b.activated && !disabled && action) action();
}

std::string_view StageTitle(std::string_view stage) {
  if (stage == "welcome") return "欢迎使用 Kivo";
  if (stage == "accessibility") return "辅助功能权限";
  if (stage == "confirm") return "确认 v1 数据目录";
  if (stage == "invalid") return "目录不可用";
  if (stage == "credentials") return "正在解锁旧数据…";
  if (stage == "password") return "输入 v1 口令";
  if (stage == "conflict") return "资料目录正在使用";
  if (stage == "verify") return "正在校验…";
  if (stage == "stopping") return "正在停止…";
  if (stage == "complete") return "导入完成";
  if (stage == "partial") return "部分导入完成";
  if (stage == "cancelled") return "导入已停止";
  if (stage == "failed") return "导入失败";
  return "正在导入…";  // "import" and any phase a later import reports
}

double ProgressFraction(const v1migration::Progress& p) {
  if (p.total <= 0) return 0;
  return std::clamp(static_cast<double>(p.processed) / static_cast<double>(p.total), 0.0, 1.0);
}

void Render(ui::Ui& ui, const Model& m, const Actions& a, Fields& fields) {
  const desktopkit::Kit kit{m.Dark, m.Colors};
  SetupFrame f{ui, kit, m};
  ui.Key("setup-root");
  kit.ScaledUiRoot(
      ui,
      [&] {
        // An index, not a reference: the tree grows (and moves) while the
        // page is built.
        const int root = ui.CurrentIndex();
        const bool own_caption = static_cast<bool>(m.WindowControls) || static_cast<bool>(m.LeadingWindowControls);
        if (own_caption) {
          ui::Style strip;
          strip.axis = ui::Axis::Row;
          strip.height = kCaptionInset;
          strip.align_items = ui::Align::Center;
          ui.Key("setup-caption");
          ui.Open(ui::Kind::Box, strip);
          if (m.LeadingWindowControls) m.LeadingWindowControls(ui);
          ui.Spacer();
          if (m.WindowControls) m.WindowControls(ui);
          ui.Close();
        }
        if (m.Stage == "welcome") {
          welcomeStage(f, a, own_caption ? kCaptionInset : 0);
        } else {
          stagePage(f, a, fields);
        }
        if (m.Toasts != nullptr) {
          revorir::ToasterOptions o;
          o.Position = "top-center";
          o.Duration = kToastDuration;
          o.Label = f.tr("通知");
          o.CloseLabel = f.tr("关闭提示");
          revorir::Toaster(kit.rv(), ui, m.Toasts, o);
        }
        if (m.DecorateRoot) m.DecorateRoot(ui, ui.ElementAt(root));
      },
      1);
}

namespace {

// Every stage but the welcome: a centred card with the product mark, the
// stage's title and its body.
void stagePage(const SetupFrame& f, const Actions& a, Fields& fields) {
  ui::Ui& ui = f.ui;
  const desktopkit::Kit& kit = f.kit;
  const Model& m = f.m;
  ui::Style page;
  page.grow = 1;
  page.align_items = ui::Align::Center;
  page.justify = ui::Align::Center;
  page.padding = ui::Edges::All(f.compact() ? 16 : 32);
  ui.Key("setup-page");
  ui.Open(ui::Kind::Box, page);
  ui::Style card;
  card.width = f.compact() ? ui::kAuto : 560;
  card.max_width = 560;
  card.gap = 16;
  card.padding = ui::Edges::All(f.compact() ? 20 : 32);
  card.radius = ui::Corners::All(16);
  card.background = kit.CardSurface();
  card.align_self = f.compact() ? ui::Align::Stretch : ui::Align::Center;
  ui.Key("setup-card");
  ui.Open(ui::Kind::Box, card);
  brandLogo(f);
  ui::Style stage;
  stage.gap = 12;
  ui.Key("setup-stage");
  ui.Open(ui::Kind::Box, stage);
  ui.Current().label = m.Stage;
  ui.Key("setup-title");
  kit.Text(ui, f.tr(StageTitle(m.Stage)), {.Role = desktopkit::TextHeadline});
  stageBody(f, a, fields);
  ui.Close();
  ui.Close();
  ui.Close();
}

}  // namespace

}  // namespace kivo::setupui
