// The plug-in marketplace as the workspace draws it: the search field and
// category chips, the list of cards with the update banner, and the
// inspector of the selected entry beside the list (or alone in a narrow
// window), whose buttons install, update, cancel, enable, disable, open
// the plug-in's page and ask to uninstall.
//
// Immediate mode: each frame filters the live catalogue again and draws
// from the page state (pluginsView::pluginSettings); the work goes to the
// tasks and switches of plugin_marketplace.h and plugin_settings.h.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/config.h"

namespace kivo::desktopui {

struct pluginsView;

// Below this logical width the inspector replaces the list.
inline constexpr float kMarketplaceNarrowWidth = 760;

// The categories in chip order: key and label (a catalogue key).
struct marketplaceCategory {
  std::string_view key, label;
};
std::span<const marketplaceCategory> marketplaceCategories();

// The catalogue's entries shown for `category` and `query` (trimmed and
// lower-cased here), localized, in catalogue order. The query matches the
// name, summary, description and author, raw and localized, and the id.
std::vector<api::MarketplaceEntry> filterMarketplace(const pluginsView& v, std::string_view category,
                                                     std::string_view query);
// The status tag of a card: its text (a catalogue key; empty: no tag),
// colour and key.
struct marketplaceCardStatus {
  std::string text, color, key;
};
marketplaceCardStatus marketplaceCardTag(const pluginsView& v, const api::MarketplaceEntry& e);

// Starts one update per installed catalogue entry whose update rule holds.
void updateAllMarketplacePlugins(const pluginsView& v);

void pluginsMarketplaceWorkspace(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit);
void marketplaceDetailInspector(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit,
                                const api::MarketplaceEntry& entry, const localconfig::Config& cfg);

}  // namespace kivo::desktopui
