#include "app/desktop/internal/desktopui/translate.h"

#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::desktopui {

std::string viewState::currentLanguage() const {
  const std::string& configured = live && live->loaded ? live->config.Config.Desktop.Language : language;
  return i18n::ResolveLanguage(configured, preferredLanguages);
}

std::string viewState::tr(std::string_view text) const {
  return std::string(i18n::Translate(currentLanguage(), text));
}

std::string quickPanelState::tr(std::string_view text) const {
  // Without the panel's view state there is no language to read: the
  // source text, as for a text the catalogue lacks.
  if (!live || !live->d) return std::string(text);
  return live->d->tr(text);
}

}  // namespace kivo::desktopui
