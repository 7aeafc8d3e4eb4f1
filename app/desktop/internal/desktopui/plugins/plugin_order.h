// The execution order page: the pipeline's fixed stages, and the order of
// the enabled plug-ins inside the guard, annotate and enricher stages, kept
// in the one configuration list `plugins.order`. Sync backends are listed,
// sorted by id, and never ordered.
//
// The list has no per-stage structure: each stage reads its own members out
// of it, members without a stored position first; a move rewrites the
// stage's members, in their new order, at the end of the list, keeping
// every other entry (other stages, disabled or removed plug-ins) in front.
//
// Thread-safety: the pure functions any thread; the drawing the window's
// UI thread.
#pragma once

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/localconfig/config.h"

namespace kivo::desktopui {

struct pluginsView;

struct pluginStages {
  std::vector<std::string> guard, annotate, enricher, sync;
};
// The enabled plug-ins of each stage, in effective order (sync by id).
pluginStages collectPluginStages(const pluginsView& v, const localconfig::Config& cfg);
// Stage members without a stored position, then the stored ones in stored
// order, each once.
std::vector<std::string> stageEffectiveOrder(const std::vector<std::string>& order,
                                             const std::vector<std::string>& stage);
// The order after moving row `index` of the stage's effective list by
// `step` (-1 up, +1 down); unchanged when either end falls outside.
std::vector<std::string> reorderPluginStage(const std::vector<std::string>& order,
                                            const std::vector<std::string>& effective, int index, int step);
// A built-in's name, an installed plug-in's, a catalogue entry's, else the id.
std::string pluginOrderDisplayName(const pluginsView& v, const std::string& id);

void pluginsOrderView(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const localconfig::Config& cfg);

}  // namespace kivo::desktopui
