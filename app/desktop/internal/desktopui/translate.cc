/*
 * Resolves the interface language of a window, translates text into it, and draws the settings row
 * that changes it. Lookups all go through mirrorLanguage, which chooses between the live
 * configuration and a preset. A new choice in the row travels the other way: into a copy of the
 * configuration, then into the service's JSON record, then out through the save.
 */
#include "app/desktop/internal/desktopui/translate.h"

#include "app/desktop/internal/desktopui/i18n.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"
#include "app/desktop/internal/i18n/i18n.h"
#include "app/desktop/revorir/select.h"

namespace kivo::desktopui {

std::string mirrorLanguage(const liveState* live, const std::string& preset, const std::vector<std::string>& preferred) {
  // The live setting counts only once history has loaded and no configuration is pending; until
  // then, or with a null `live`, the preset decides.
  const std::string& configured =
      live && live->history.loaded && !live->history.configPending ? live->config.Config.Desktop.Language : preset;
  return i18n::ResolveLanguage(configured, preferred);
}

std::string viewState::currentLanguage() const { return mirrorLanguage(live, language, preferredLanguages); }

const std::string& viewState::tr(std::string_view text) const {
  return i18n::TranslateText(currentLanguage(), text);
}

void viewState::saveLiveConfigTOMLThen(bool clearRelayAccessKey, std::function<void()> followUp,
                                       desktopui::Config cfg) {
  if (!live) return;
  // The settings this record knows, written into the whole record the
  // service sent, so that every other key stays as it is.
  api::Json next = live->configState.is_object() ? live->configState.value("config", api::Json::object())
                                                 : api::Json::object();
  // The default above covers only a missing "config" key; one that holds null or an array comes
  // back as it is and is replaced here, before it is indexed by name.
  if (!next.is_object()) next = api::Json::object();
  if (!next["desktop"].is_object()) next["desktop"] = api::Json::object();
  // Only the language is taken from `cfg`; a change to any other field of it is not sent.
  next["desktop"]["language"] = cfg.Desktop.Language;
  desktopui::saveLiveConfigTOMLThen(*live, mutationWindowOf(*this), configViewOf(*this), clearRelayAccessKey,
                                    std::move(followUp), std::move(next));
}

void viewState::languageRow(ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  revorir::Kit kit{dark, colors};
  std::string chosen = currentLanguage();
  ui.Key("language-choice");
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.align_items = ui::Align::Center;
  row.gap = 16;
  row.padding = ui::Edges::XY(16, 12);
  ui.Open(ui::Kind::Box, row);
  ui::Style text;
  text.grow = 1;
  text.gap = 2;
  text.align_items = ui::Align::Stretch;
  ui.Key("text");
  ui.Open(ui::Kind::Box, text);
  ui.Key("title");
  kit.Text(ui, tr("界面语言"), "body-medium");
  ui.Key("description");
  kit.Text(ui, tr("立即生效，并保存到本机。"), "body-2-regular");
  ui.Current().text_style.color = kit.Color("text-secondary");
  ui.Close();
  revorir::SelectOptions so;
  so.Value = &chosen;
  so.Label = tr("界面语言");
  so.HideLabel = true;
  for (const i18n::Language& l : i18n::SupportedLanguages()) so.Items.push_back({std::string(l.code), std::string(l.name)});
  so.Disabled = live && live->showBusy();
  // Select edits `chosen` through the pointer in `so.Value`, so the old value is kept to tell a
  // new choice from an ordinary frame.
  std::string before = chosen;
  ui::Style box;
  box.width = 200;
  ui.Key("control");
  ui.Open(ui::Kind::Box, box);
  revorir::Select(kit, ui, so);
  ui.Close();
  ui.Close();
  // Without this comparison every frame would start a save. With no live state the choice is
  // dropped, and the next frame resolves the language afresh.
  if (chosen != before && live) {
    desktopui::Config cfg = live->config.Config;
    cfg.Desktop.Language = chosen;
    saveLiveConfigTOMLThen(false, nullptr, std::move(cfg));
    ui.RequestRedraw();
  }
}

}  // namespace kivo::desktopui
