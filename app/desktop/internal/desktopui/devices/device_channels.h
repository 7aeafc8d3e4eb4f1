// The devices views of channels rather than devices: an external channel
// (hero, rename, error banner, its sync and auto-apply switches, removal
// through the frame's confirmation) and the overview of the sync channels
// (one card each, in one column below 580 px and two from there; the local
// device detail embeds a shorter form). Everything is drawn from the
// window's lists each frame; changes go through updateLiveChannel.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <string>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct devicesView;

// Draws nothing for an id the channel list does not hold.
void externalChannelDetail(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                           const std::string& channelID);
void syncChannelOverview(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                         bool embedded, float width);
void syncChannelCard(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, bool embedded,
                     const syncChannel& c);
// "文本 · 图片 · 文件" of what the channel carries (translated), "无" for none.
std::string syncChannelTypes(const devicesView& v, const syncChannel& c);

}  // namespace kivo::desktopui
