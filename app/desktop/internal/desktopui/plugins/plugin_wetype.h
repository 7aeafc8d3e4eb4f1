// WeType (the WeChat input method) as a sync backend: an installed plug-in
// of implementation "kivo.wxime" with external channels joins the user's
// clipboard to WeType's shared space once paired with a six-digit code.
// Its page shows the pairing group and the connection options (resume an
// earlier pairing, add another instance).
//
// One pairing request runs at a time (95 s, on the window's worker). Its
// reply always ends the pairing's busy state, also when the user has left
// the page meanwhile, so a later visit never finds the form stuck.
//
// Thread-safety: the window's UI thread; the request runs on the worker.
#pragma once

#include <string>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/localapi/client.h"

namespace kivo::desktopui {

struct pluginsView;
struct externalChannel;

inline constexpr std::string_view kWeTypePairToast = "wetype-pair";

bool isWeType(const api::PluginInfo& p);
// The first channel the plug-in instance serves; null for none.
const externalChannel* channelForPlugin(const pluginsView& v, std::string_view id);
// The failure text (a catalogue key) of a pairing error.
std::string weTypePairMessage(const Error& e);

void pairWeType(const pluginsView& v, const std::string& id, bool resume);
void weTypePairingContent(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, const std::string& statusLabel,
                          bool ready, const api::PluginInfo& p);
void weTypeConnectionOptions(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, bool ready,
                             const api::PluginInfo& p);

}  // namespace kivo::desktopui
