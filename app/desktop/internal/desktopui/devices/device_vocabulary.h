// The words the devices workspace and its neighbours use for channels,
// paths and devices: a device reads the same status in the sidebar, the
// detail header and the status line. Pure functions of their input and
// the window's language (the type lock also reads the mirror's
// configuration).
//
// Thread-safety: the window's UI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"

namespace kivo::desktopui {

struct frameContext;

inline constexpr std::string_view kBuiltinChannelID = "builtin.nettrell";

// "Nettrell 同步" (translated) for the built-in channel, any other id as it is.
std::string channelDisplayName(const frameContext& v, const std::string& channelID);
std::string channelStateLabel(const frameContext& v, const std::string& state);
// The display name, with the implementation in parentheses when it differs.
std::string channelSelectLabel(const frameContext& v, const syncChannel& c);
std::string bindingErrorLabel(const frameContext& v, const std::string& code);
// "直连", "节点中继", "中继"; "" for any other path.
std::string bindingPathLabel(const frameContext& v, const std::string& path);

struct deviceStatus {
  std::string text;
  desktopkit::StatusTone tone = desktopkit::StatusNeutral;
  bool online = false;
};
// Over the device's authorized paths: paused, offline, reconnecting, or
// online (with how many paths are up, or the path's kind).
deviceStatus deviceAggregateStatus(const frameContext& v, const device& d);

std::string bindingDirectionShortLabel(const frameContext& v, const std::string& direction);
std::string bindingPolicySummary(const frameContext& v, const deviceBinding& b);

// The display names of a request's paths joined by "、".
std::string pendingPathNames(const frameContext& v, const pendingDevice& p);
// The path label and latency of a connected, enabled path, then "检测于
// %s" with the check time. `relativeTime` words a relative-time text of
// the mirror in the current language (the history workspace's
// displayRelativeTime); unset, the text is shown as the mirror holds it.
std::string connectionSummaryText(const frameContext& v, const deviceBinding& b,
                                  const std::function<std::string(const std::string&)>& relativeTime = {});

std::string deviceCategoryLabel(const frameContext& v, const std::string& kind);
std::string deviceOSLabel(const frameContext& v, const std::string& os);

}  // namespace kivo::desktopui
