// The settings section of an external plug-in's page: the form drawn from
// the plug-in's schema (one control per property, nested objects in cards
// of their own, each field keyed by its JSON Pointer), its status line and
// its Reload and Save buttons, or the retry row while no settings have
// loaded. Every edit writes into the form's value map at once.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/plugins/plugin_form.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/localapi/client.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::desktopui {

struct pluginsView;

bool pluginFormDirty(const pluginSettingsForm& form);
// What a number field's steppers would write (none: that step is off): the
// text must be a valid value for the field and the step stay within its
// bounds (±(2^53 − 1) when it has none).
struct numberSteps {
  std::optional<std::string> down, up;
};
numberSteps stepsFor(const pluginsView& v, const settings::Schema& node, std::string_view text);
// Draws the fields of the form's top level; true when every field is valid.
bool pluginFormTopLevel(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, pluginSettingsForm& form);
// The first "<base>.<n>" (n from 2 to 99) no installed plug-in has as its
// id; "<base>.extra" when all are taken.
std::string nextSuggestedInstanceID(std::string_view base, const std::vector<api::PluginInfo>& installed);
// The section that adds a further instance of the plug-in's implementation.
void createPluginInstance(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::PluginInfo& p);
void externalPluginSettings(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, bool taskRuns,
                            const api::PluginInfo& p);

}  // namespace kivo::desktopui
