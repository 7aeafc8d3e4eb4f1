// The GUI session's hooks that the settings reach through the mirror: the
// restart of the desktop program and the stop of the service followed by a
// quit (liveState::restartApp, stopServiceAndQuit), with the texts their
// failures show. The requests are viewState::requestRestart and
// requestStopServiceAndQuit.
//
// A hook reports from any thread. A report that comes while the hook is
// still being called (the session refusing at once) is applied on the UI
// thread as soon as the hook returns; a later one goes through the
// mirror's result queue, waiting for room unless the window has closed,
// and wakes the window. A report after the window closed is dropped.
//
// Thread-safety: the requests run on the UI thread only.
#pragma once

#include <string_view>

namespace kivo::desktopui {

inline constexpr std::string_view kRestartFailed = "无法重启应用。请手动退出并重新启动桌面端。";
inline constexpr std::string_view kRestartErrorToast = "restart-error";
inline constexpr std::string_view kStopServiceFailed = "无法停止后台服务，请重试或运行 kivo daemon stop。";

}  // namespace kivo::desktopui
