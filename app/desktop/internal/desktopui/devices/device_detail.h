// The detail views of the devices workspace that show one device: a
// paired device (its hero, rename box, inline approval of new paths, sync
// path cards with their switches, menus and policy panels, fingerprint),
// this device (hero, rename of the self-reported name, device ID, the
// embedded channel overview), and the inline rename box both share with
// the external channel detail. Nothing is cached between frames; every
// change is a device action (live_devices.h), the configuration save or a
// confirmation the frame's dialog carries out.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct devicesView;

// The rename box over devicesView::devicesUI.renameValue: Save (or Enter)
// closes it and hands `commit` the trimmed text; Cancel (or Escape) only
// closes it. Unless `allowEmpty`, a blank name cannot be saved.
void inlineRenameBox(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                     std::string_view label, std::string_view placeholder, bool allowEmpty, std::string_view hint,
                     const std::function<void(const std::string&)>& commit);

void trustedDeviceDetail(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                         const device& d);
void localDeviceDetail(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                       const device& d, float width);

// The policy editor of one sync path: presets, the per-type direction
// matrix (or the reason a type is locked), what flows each way, and the
// channel's file limit. Each click saves the whole policy.
void bindingPolicyPanel(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                        const syncChannel* channel, bool busy, const deviceBinding& b);

// `mib` as C's "%g" would print it, but with the shortest digits that
// read back exactly (1.5, 100, 1e+06, 9.5367431640625e-07).
std::string shortestG(double value);

// The path removal's description with the device and channel names in
// the order the current language's text puts its placeholders.
std::string pathRemovalText(const devicesView& v, const std::string& deviceName, const std::string& channelName);

}  // namespace kivo::desktopui
