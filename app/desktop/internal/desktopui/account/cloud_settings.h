// The settings page "cloud": the cloud account (signed in, needing a new
// sign-in, or signed out) followed from the profile's session file, and the
// account operations: the browser sign-in, the relay device credential that
// turns the official relay on, and the sign-out.
//
// The follower examines "cloud-session.json" at most every 400 ms per
// window and re-reads it only when its modification time, size or inode
// changed, so any program of the profile (the service's token refresh, the
// command line's sign-in) shows within 400 ms of a frame. Operations run as
// owned tasks of the window's mirror (sign-in 300 s, provisioning 30 s,
// sign-out 15 s), at most one at a time, and hand one continuation back;
// each carries its operation number, and a continuation of an operation
// that was cancelled and overtaken by a newer one changes nothing.
//
// The session's tokens never leave the state record: nothing here logs or
// draws them.
//
// Thread-safety: the window's UI thread; the tasks touch only copies.
#pragma once

#include <string>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/account/account_view.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/cloudauth/session.h"
#include "internal/localconfig/config.h"

namespace kivo::desktopui {


inline constexpr std::string_view kCloudSignInFailed = "登录失败：%v";
inline constexpr std::string_view kCloudProvisionFailed = "配置中转失败：%v";
inline constexpr std::string_view kCloudLogoutUnconfirmed =
    "已在本机退出登录，但未能通知云服务，旧的登录凭据可能仍然有效。";

// The directory of the loaded configuration file; empty without a path.
std::string cloudProfileDir(const accountView& v);
// The session follower: looks at the session file when the profile
// folder's watch saw it change, else at most every 400 ms.
void ensureCloudSessionLoaded(const accountView& v);
// Whether the loaded folder is watched, so no timer needs to look at the
// file.
bool cloudSessionWatched(const cloudAccountState& c);
// The operations (no-ops when their guard fails: busy, or not signed in
// for provisioning and sign-out).
void startCloudLogin(const accountView& v, bool autoProvision, const localconfig::Config& cfg);
void provisionCloudRelay(const accountView& v, const localconfig::Config& cfg);
void startCloudLogout(const accountView& v, const localconfig::Config& cfg);
// Cancels the running operation; the page is idle at once.
void cancelCloudOperation(const accountView& v);
// Turns the official relay on in the loaded configuration and saves it
// (the credential itself stays in the session file, where the service
// reads it).
void applyCloudRelayCredential(const accountView& v, const cloudauth::DeviceCredential& credential);

// The page and its account group.
void cloudSettingsContent(const accountPage& f);
void cloudAccountGroup(const accountPage& f);

}  // namespace kivo::desktopui
