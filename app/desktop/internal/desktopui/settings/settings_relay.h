// The relay group, last on the sync page: the relay switch, its address
// (blank: the official service; else a normalised http(s) origin), the
// largest payload it carries, the cloud account the official service
// needs, and the access key of a self-hosted relay.
//
// The access key is write-only: the service's state carries only whether
// one is stored, the draft is emptied on every entry to and exit from edit
// mode, and a submitted key is saved at once (never through the page's
// copy). An http:// address of a host other than this machine would carry
// the key in clear, so the key row warns about it.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <string>

#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_view.h"

namespace kivo::desktopui {

struct cloudAccountState;  // account/account_state.h

// Draws the group on the page's copy.
void relaySettingsGroup(settingsFrame& f);
// Checks the key draft and, when valid, saves `copy` with it at once.
void submitRelayAccessKey(settingsView& s, localconfig::Config copy);
// The relay address as stored: "" for blank text, else the normalised
// origin; none when the text is not a usable http(s) origin.
std::optional<std::string> relayAddressOf(std::string_view draft);
// The monthly quota rows: the official relay while signed in.
bool relayQuotaShown(const cloudAccountState& account, const localconfig::Config& cfg);
void relayQuotaRows(settingsFrame& f);
// True for an http:// origin whose host is not this machine.
bool relaySendsKeyInClear(std::string_view origin);

}  // namespace kivo::desktopui
