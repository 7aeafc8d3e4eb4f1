// The plug-in workspace's pages: the dispatcher that picks the page from
// the page state each frame, the page of a built-in plug-in, the page of an
// installed external plug-in, the advanced page (failure policy, mirror,
// manual install) and the dialogs every page draws last: the manual
// install and the uninstall and rollback confirmations.
//
// Immediate mode: nothing is kept between frames but the page state
// (pluginsView::pluginSettings); edits are saved at once through the
// window's mirror, which shows the saved document on the next frame and
// puts the old one back when the service refuses it.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/localapi/client.h"
#include "internal/localconfig/config.h"

namespace kivo::desktopui {

struct pluginsView;
struct builtinPluginSettings;

// The makers' mirror of the plug-in downloads, compared exactly.
inline constexpr std::string_view kOfficialPluginMirror = "https://plugins-mirror.kivo.app";
// Manual installs take public repositories on GitHub only.
inline constexpr std::string_view kManualInstallPrefix = "https://github.com/";

// Once per frame while the workspace shows, before anything is drawn:
// settles the page (an id that names nothing goes back to the
// marketplace), the catalogue load, the install toasts and a failed
// switch's state.
void pluginPagesFrame(const pluginsView& v);

// The page the state selects, then the dialogs.
void builtinPluginsContent(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit);
void builtinPluginPage(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, std::string_view id,
                       const localconfig::Config& cfg);
void externalPluginDetail(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const api::PluginInfo& p,
                          const localconfig::Config& cfg);
void pluginsAdvancedView(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const localconfig::Config& cfg);

// The one-line capability text of an installed plug-in ("—" for none).
std::string externalPluginCapsLabel(const pluginsView& v, const api::PluginInfo& p);
// The mirror mode the advanced page shows: "direct", "official" or "custom".
std::string pluginMirrorMode(const pluginsView& v, std::string_view mirrorURL);
// Applies a mirror mode picked on the advanced page (saving for "direct"
// and "official"; "custom" waits for an address).
void applyPluginMirrorMode(const pluginsView& v, std::string_view mode, localconfig::Config cfg);
// Saves the custom mirror draft when it is an HTTPS address, else sets
// the error under the field.
void savePluginMirrorDraft(const pluginsView& v, localconfig::Config cfg);

void pluginManualInstallDialog(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit);
void pluginConfirmDialogs(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit);
// Whether one of those dialogs is open (the window's Escape waits for it).
bool pluginDialogsOpen(const builtinPluginSettings& page);
// An installed plug-in's sidebar icon name: the first of its own and its
// catalogue entry's icons it may use, else its category's.
std::string pluginPresentationIconName(const pluginsView& v, const api::PluginInfo& p);

}  // namespace kivo::desktopui
