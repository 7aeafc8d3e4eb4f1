// The sync policy of a sync-backend plug-in instance: which content types
// it may carry (text, images, files) and, except for the built-in backend,
// the largest file an automatic send may carry, entered in MiB. Every
// change is saved at once with the working configuration.
//
// The threshold field is the one draft: it is filled from the stored value
// whenever the configuration revision changes or another plug-in's page
// draws it, so Enter never saves one plug-in's figure into another.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/localconfig/config.h"

namespace kivo::desktopui {

struct pluginsView;

inline constexpr int64_t kMiB = 1048576;
inline constexpr int64_t kMaxThresholdMiB = 4096;

// A byte count in MiB as the field shows it: the shortest plain decimal.
std::string thresholdText(int64_t bytes);
// The bytes of an entered whole number of MiB (spaces around allowed,
// 0 to 4096); none for anything else.
std::optional<int64_t> parseThreshold(std::string_view text);

void syncPluginPolicy(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const std::string& id,
                      const localconfig::Config& cfg);

}  // namespace kivo::desktopui
