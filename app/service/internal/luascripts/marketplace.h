// The plug-in marketplace: the catalogue of installable plug-ins the
// desktop program shows. FetchMarketplaceWithMirror reads it from a
// registry file (through the plug-in mirror first when there is one),
// validates it strictly, keeps the last good copy in
// "marketplace-cache.json" beside the Lua plug-in directory, and falls back
// to that cache and finally to the built-in catalogue. It never fails: the
// result says where it came from ("remote", "cache", "bundled") and carries
// a notice when the online catalogue could not be reached.
//
// Registry addresses must be https; plain http only to a loopback host
// (tests and local mirrors). A single invalid entry makes the whole
// registry file invalid; an icon that does not decode is dropped silently.
//
// Thread-safety: functions only. Two fetches at once may both write the
// cache; the write replaces the file whole and the last writer wins.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/localapi/records_plugins.h"
#include "internal/runtime/context.h"

namespace kivo::luascripts {

inline constexpr size_t kRegistryLimit = 524288;
inline constexpr size_t kMarketplaceCacheLimit = 528384;
inline constexpr size_t kMarketplaceEntries = 256;
inline constexpr size_t kIconBase64Limit = 87384;
inline constexpr auto kMarketplaceFresh = std::chrono::minutes(15);
inline constexpr auto kMarketplaceRequestLimit = std::chrono::seconds(8);
inline constexpr char kMarketplaceCacheName[] = "marketplace-cache.json";
// The makers' published registry address. This build knows of none it can
// vouch for (an address on an account nobody here controls would let its
// owner choose what the catalogue offers), so it is empty: the registry comes
// from KIVO_PLUGIN_REGISTRY_URL or the mirror, else the built-in catalogue
// answers with its notice.
inline constexpr char kBuiltinRegistryURL[] = "";

inline constexpr char kCachedMarketplaceNotice[] = "未能连接在线插件市场，当前展示上次缓存目录。";
inline constexpr char kBundledMarketplaceNotice[] = "未能连接在线插件市场，当前展示内置官方推荐目录。";

// Never fails; `mirror_setting` is the configuration's plugins.mirror_url.
api::PluginMarketplace FetchMarketplaceWithMirror(const runtime::Context& ctx, const std::string& lua_dir,
                                                  bool refresh, const std::string& mirror_setting);

// A fresh copy of the built-in catalogue.
api::PluginMarketplace BundledMarketplace();

struct RegistryURLs {
  std::vector<std::string> urls;
  bool off = false;  // the marketplace is switched off
};
// KIVO_PLUGIN_REGISTRY_URL (when set, also empty) decides alone; else the
// mirror's "registry.json" then the built-in address, when there is one.
RegistryURLs MarketplaceRegistryURLs(std::string_view mirror_setting);

// "marketplace-cache.json" in the Lua directory's parent; empty without one.
std::string MarketplaceCachePath(const std::string& lua_dir);

Result<api::PluginMarketplace> FetchRemoteMarketplace(const runtime::Context& ctx, const std::string& url);
Result<api::PluginMarketplace> ParseMarketplaceJSON(std::string_view bytes);
Status ValidateMarketplace(const api::PluginMarketplace& m);
bool ValidMarketplaceText(const api::MarketplaceText& t, const api::MarketplaceEntry& e);
// Surrounding white space removed, min..max bytes, no control character
// but the line feed.
bool ValidText(std::string_view text, size_t min, size_t max);

struct MarketplaceCache {
  runtime::TimePoint fetched_at{};
  api::PluginMarketplace catalog;
};
Result<MarketplaceCache> ReadMarketplaceCache(const std::string& path);
Status WriteMarketplaceCache(const std::string& path, const MarketplaceCache& record);

// The catalogue with its JSON keys (PNG icons as standard base64), as the
// registry, the cache and the local API use them.
nlohmann::json MarketplaceJson(const api::PluginMarketplace& m);

// An RFC 3339 time as runtime::ParseRfc3339TimePoint reads it, less the
// leap second; the cache writes observability::FormatLogTime.
Result<runtime::TimePoint> ParseRFC3339(std::string_view text);

}  // namespace kivo::luascripts
