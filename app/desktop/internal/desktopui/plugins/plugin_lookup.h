// What every screen that shows a plug-in asks: its installed record and
// catalogue entry, its picture, its name and summary in the interface
// language, its state, and whether the catalogue offers an update. The
// lookups read the installed plug-ins, sync backends and marketplace the
// window's live mirror holds, and never call the service.
//
// Pictures are decoded once per distinct byte string into the window's
// cache (`pluginsView::pluginImages`), failures included; the cache is
// emptied whole when it would pass 256 entries.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/desktop/internal/ui/bitmap.h"
#include "internal/localapi/client.h"

namespace kivo::desktopui {

struct pluginsView;

inline constexpr size_t kPluginImageCacheSize = 256;
// The icon names a plug-in may declare that are drawn from the kit's own set.
bool pluginNamedIcon(std::string_view name);

// A PNG within the service's own limits (64 KiB, 256 px a side); null when
// the bytes are empty or do not decode.
std::shared_ptr<ui::Bitmap> decodePluginImage(const pluginsView& v, const std::string& bytes);

// The entry with its texts in the current language (base language first,
// the full tag's texts over them field by field).
api::MarketplaceEntry localizedMarketplaceEntry(const pluginsView& v, const api::MarketplaceEntry& e);

std::string pluginImplementationID(const api::PluginInfo& p);
// The first installed plug-in with this id, byte for byte; null for none.
const api::PluginInfo* installedExternalPlugin(const pluginsView& v, std::string_view id);
// The catalogue entry of the plug-in's implementation, translated.
std::pair<api::MarketplaceEntry, bool> installedPluginCatalog(const pluginsView& v, const api::PluginInfo& p);
// The plug-in's own picture, else none when it declares a named icon, else
// its catalogue entry's (`entry`, or looked up when its id is empty).
std::shared_ptr<ui::Bitmap> installedPluginImage(const pluginsView& v, const api::PluginInfo& p,
                                                 const api::MarketplaceEntry& entry);
std::shared_ptr<ui::Bitmap> marketplacePluginImage(const pluginsView& v, const api::MarketplaceEntry& e);

struct syncInstancePlugin {
  api::PluginInfo plugin;
  api::MarketplaceEntry entry;
  bool installed = false;
};
syncInstancePlugin pluginForSyncInstance(const pluginsView& v, std::string_view id);
std::shared_ptr<ui::Bitmap> syncPluginImage(const pluginsView& v, std::string_view id);
// Empty when the plug-in is neither installed nor listed.
std::string syncPluginName(const pluginsView& v, std::string_view id);

// The display name (never empty: the id at worst) and summary.
std::pair<std::string, std::string> pluginDisplay(const pluginsView& v, const api::PluginInfo& p);
// The last path element of a repository link as typed ("owner/repo.git/"
// gives "repo").
std::string manualInstallDisplayName(std::string_view link);
// The catalogue's version differs from the installed one's (versions are
// never ordered) and the plug-in was not installed from a local folder.
bool marketplaceUpdateAvailable(const pluginsView& v, const api::MarketplaceEntry& e, const api::PluginInfo& installed);
// The translated label and its tone (0 neutral, 1 success, 3 warning, 4 error).
std::pair<std::string, int> externalPluginStatus(const pluginsView& v, const api::PluginInfo& p);

}  // namespace kivo::desktopui
