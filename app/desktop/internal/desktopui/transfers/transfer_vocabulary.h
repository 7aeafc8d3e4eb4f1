// What the transfer centre's cards, its retry and the history detail's
// delivery section say about the targets of a send: a target's name, icon
// and retry device, how a failed target reads, the text of an error code,
// the one-line summary of a delivery. Pure functions of the frame's
// language and the directory of targets they are handed; nothing here
// changes anything.
//
// Thread-safety: the window's UI thread, like the records they read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/desktopui/mirror/live_operations.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "internal/localapi/records_devices.h"

namespace kivo::desktopui {

struct frameContext;

// What a target is looked up in: the devices and channels of the last
// snapshot and the mirror's peers (none without a mirror). The record
// borrows all three for one call.
struct transferDirectory {
  const std::vector<device>& devices;
  const std::vector<externalChannel>& channels;
  const std::map<std::string, api::PeerStatus>* peers = nullptr;
};

// A target as the views show it.
struct deliveryTargetMetaInfo {
  std::string label;
  std::string icon;  // "link" for channels; "desktop", "tablet", "phone" or "devices"
  bool external = false;  // a group, a repository or an external channel
  // The device a retry of the target is sent to; empty when none can be
  // (channels, the own device).
  std::string retryTarget;
};
deliveryTargetMetaInfo deliveryTargetMeta(const transferDirectory& d, const api::OperationTarget& t);

struct failedTargetView {
  desktopkit::StatusTone tone = desktopkit::StatusNeutral;
  std::string status, reason;  // translated; the reason may be empty
};
// How a failed target reads: an offline device or a paused sync is a
// neutral "not sent", an unconfirmed local write and other failures are
// errors with their reason.
failedTargetView failedTargetPresentation(const frameContext& v, const transferDirectory& d, bool external,
                                          const api::OperationTarget& t);

// The translated text of an error code (`message` tells one "unsupported"
// case apart); an unknown code shows as it is, no code gives "".
std::string targetErrorText(const frameContext& v, const std::optional<std::string>& code,
                            std::string_view message = {});
// The same of an operation's or a target's error record.
std::string operationErrorText(const frameContext& v, const std::optional<api::OperationError>& error);

// "已送达 %d/%d 台设备" for devices, the word "已发送" and the counts for
// deliveries that include a channel.
std::string deliverySummary(const frameContext& v, int64_t reached, int64_t total, bool external);

// A format's "%d" and "%s" filled in order with `args`, "%%" becoming "%".
std::string fillFormat(std::string_view format, std::initializer_list<std::string_view> args);
// A byte count: "%d B" below 1 KiB, else "%.1f KB", "MB", "GB" or "TB".
std::string transferBytesText(int64_t n);
// A share in percent as "%d%%", rounded half away from zero.
std::string percentText(double percent);

}  // namespace kivo::desktopui
