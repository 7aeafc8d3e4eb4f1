/*
 * Turns an update stage into a message and a row of buttons and draws both with the kit's
 * controls. View packs the model source, the scheme and the action callback into one closure. Each
 * call of it runs Render, which asks presentation for the texts and buttons of the current stage.
 * Nothing is remembered here between frames, so a reported action changes the picture only once
 * the model source returns something different.
 */
#include "app/desktop/internal/desktopui/updatewindow/updatewindow.h"

#include <fmt/core.h>
#include <fmt/format.h>

#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::updatewindow {
namespace {

constexpr std::string_view kTitle = "软件更新";

// An empty string has no other character to find either, so it counts as blank too.
bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// The stage 3 pattern with the version in place of its one "%s"; a
// translation that lost its placeholder still names the version.
std::string WithVersion(const std::string& pattern, const std::string& version) {
  // For "新版本 %s 可用" and "2.4.1" the two characters of the placeholder are cut out, giving "新版本
  // 2.4.1 可用". A second placeholder would stay as it is.
  size_t at = pattern.find("%s");
  if (at == std::string::npos) return pattern + " " + version;
  return pattern.substr(0, at) + version + pattern.substr(at + 2);
}

}  // namespace

std::string Title(std::string_view language) { return std::string(i18n::Translate(language, kTitle)); }

std::pair<std::string, std::vector<button>> presentation(Stage stage, const std::string& version,
                                                         const std::string&, bool,
                                                         const std::function<std::string(std::string_view)>& tr) {
  using desktopkit::ButtonPrimary;
  using desktopkit::ButtonQuiet;
  using desktopkit::ButtonSecondary;
  // Button labels stay source texts here and are translated when Render draws them, while the
  // message is translated at once through `tr`.
  const button close{"close", "关闭", ButtonSecondary};
  const button later{"later", "稍后", ButtonSecondary};
  switch (stage) {
    case 0: return {tr("正在检查更新…"), {close}};
    case 1: return {tr("当前已是最新版本。"), {close}};
    case 2: return {tr("无法完成更新。请重试。"), {close, {"retry", "重试", ButtonPrimary}}};
    case 3:
      return {WithVersion(tr("新版本 %s 可用"), version),
              {{"skip", "跳过此版本", ButtonQuiet}, later, {"download", "下载更新", ButtonPrimary}}};
    case 4: return {tr("正在下载更新…"), {}};
    case 5: return {tr("正在安装…"), {}};
    case 6: return {tr("更新已下载。要立即重启并安装吗？"), {later, {"restart", "立即重启", ButtonPrimary}}};
    case 7: return {tr("此安装无法使用应用内更新。"), {close}};
    default: return {"", {}};
  }
}

void Render(ui::Ui& ui, const desktopkit::Kit& kit, const Model& m, std::string_view language,
            const std::function<void(const Action&)>& on_action) {
  auto tr = [language](std::string_view s) { return std::string(i18n::Translate(language, s)); };
  // Notes and the download setting have no influence on this result; presentation leaves both
  // parameters unnamed, and they are drawn further down.
  auto [message, buttons] = presentation(m.Stage, m.Version, m.Notes, m.AutomaticDownloads, tr);
  kit.Apply(ui);
  // Escape answers as the stage's way out; nothing else is built then.
  if (m.Stage != 5 && ui.Shortcut("Escape")) {
    // Stage 4 has no buttons, yet Escape still reports "close" there. During stage 5 the key is
    // not even asked for.
    on_action((m.Stage == 3 || m.Stage == 6) ? "later" : "close");
    return;
  }
  ui::Style col;
  col.width = ui.width();
  col.height = ui.height();
  col.padding = ui::Edges::All(24);
  col.gap = 16;
  col.background = kit.Color("background-primary-default");
  ui.Open(ui::Kind::Box, col);
  ui.Key("message");
  kit.rv().Text(ui, message, "title-2-medium");
  if (m.Stage == 0 || m.Stage == 4 || m.Stage == 5) {
    ui.Key("progress");
    desktopkit::ProgressBar(kit, ui, message, nullptr);
  }
  // Notes of whitespace alone take the other branch, so no empty area with a heading appears.
  if (m.Stage == 3 && !Blank(m.Notes)) {
    ui.Key("notes-label");
    kit.rv().Text(ui, tr("版本说明"), "body-medium");
    ui::Style area;
    area.grow = 1;
    area.min_height = 0;
    area.padding = ui::Edges::All(12);
    area.radius = ui::Corners::All(8);
    area.background = kit.Color("background-secondary-default");
    ui.Key("notes");
    // Scroll leaves its element open for the text; the Close below ends it.
    desktopkit::Scroll(kit, ui, area);
    ui.Key("notes-text");
    kit.rv().Text(ui, m.Notes, "body-regular");
    ui.Close();
  } else {
    ui.Spacer();
  }
  if (m.Stage == 3) {
    // Bound to a copy: the box reports the change and the controller
    // decides what it shows next frame.
    bool shown = m.AutomaticDownloads;
    ui.Key("automatic-downloads");
    if (desktopkit::Checkbox(kit, ui, &shown, tr("后台下载更新"), false, false).changed) {
      on_action("automatic-downloads");
    }
  }
  if (!buttons.empty()) {
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.gap = 8;
    row.align_items = ui::Align::Center;
    ui.Key("actions");
    ui.Open(ui::Kind::Box, row);
    ui.Spacer();
    for (const button& b : buttons) {
      ui.Key(b.action);
      desktopkit::ButtonProps p;
      p.Variant = b.variant;
      // `buttons` is a local copy, so the callback may change the controller's model without
      // disturbing this loop.
      if (desktopkit::Button(kit, ui, tr(b.label), p).activated) on_action(b.action);
    }
    ui.Close();
  }
  ui.Close();
}

std::function<void(ui::Ui&)> View(std::function<Model()> model, std::string language,
                                  std::function<void(const Action&)> on_action, std::function<bool()> dark) {
  return [model = std::move(model), language = std::move(language), on_action = std::move(on_action),
          dark = std::move(dark)](ui::Ui& ui) {
    // The model comes by value and lives until Render returns, so a frame works on one state even
    // if an action changes the source meanwhile. Without a `dark` function the scheme counts as
    // not dark.
    Render(ui, desktopkit::For(dark && dark()), model(), language, on_action);
  };
}

}  // namespace kivo::updatewindow
