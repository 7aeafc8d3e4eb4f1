// The GUI session's hooks that the settings reach through the mirror: the
// restart of the desktop program and the stop of the service followed by a
// quit (liveState::restartApp, stopServiceAndQuit), the requests that call
// them, and the texts their failures show.
//
// A hook reports from any thread. A report that comes while the hook is
// still being called (the session refusing at once) is applied on the UI
// thread as soon as the hook returns; a later one goes through the
// mirror's result queue, waiting for room unless the window has closed,
// and wakes the window. A report after the window closed is dropped.
//
// Thread-safety: the requests run on the UI thread only.
#pragma once

#include <functional>
#include <string_view>

#include "app/desktop/internal/desktopui/roomkit/frame_context.h"

namespace kivo::desktopui {

struct liveState;

inline constexpr std::string_view kRestartFailed = "无法重启应用。请手动退出并重新启动桌面端。";
inline constexpr std::string_view kRestartErrorToast = "restart-error";
inline constexpr std::string_view kStopServiceFailed = "无法停止后台服务，请重试或运行 kivo daemon stop。";

// The settings' restart and stop-and-quit requests: nothing without the
// session's hook or while one is under way; otherwise the guard is set and
// the hook called, and its report clears the guard on the UI thread and
// shows a failure (the message line, and a toast in the window's toasts).
// `frame` gives the window's context when a report is shown: at once for a
// report during the call, later for one that comes after.
void requestRestart(liveState& live, const std::function<frameContext()>& frame, bool full);
void requestStopServiceAndQuit(liveState& live, const std::function<frameContext()>& frame);

}  // namespace kivo::desktopui
