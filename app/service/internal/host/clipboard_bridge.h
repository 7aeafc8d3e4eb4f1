// ClipboardBridge: how the node reads and writes the system clipboard.
//
// Every read or write goes through the desktop bridge, which hands
// commands ("read", "copy", "apply", "restore") to the service's own
// clipboard adapter session. Quick-open actions ("host.open/...") are the
// node's own (desktop_quickopen.h) and never reach the bridge. Its least
// form answers
// "unavailable" "the desktop clipboard bridge is not installed" to every
// call, never a made-up success.
//
// Thread-safety: implementations may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/clip/snapshot.h"
#include "internal/localapi/records_history.h"
#include "internal/runtime/context.h"

namespace kivo::host {

class ClipboardBridge {
 public:
  virtual ~ClipboardBridge() = default;
  // True once a real clipboard answers (the least bridge never does).
  virtual bool Attached() const { return false; }
  virtual Result<clip::Snapshot> Read(const runtime::Context& ctx) = 0;
  // Puts the snapshot on the clipboard (a "copy").
  virtual Status Send(const runtime::Context& ctx, const clip::Snapshot& s) = 0;
  // Puts a stored history item on the clipboard (an "apply").
  virtual Status UseHistory(const runtime::Context& ctx, const std::string& history_id) = 0;
  // Puts a stored history item back on the clipboard as the user's restore
  // under `request_id` (a repeat answers the first result), synced again as
  // the engine decides; the engine's RestoreSyncResult as its JSON record.
  // A bridge without restores answers "unavailable".
  virtual Result<nlohmann::json> RestoreHistory(const runtime::Context& ctx, const std::string& history_id,
                                                const std::string& request_id);
  // No longer called: the node answers "host.open/..." actions itself.
  // Kept so that bridges written against it still build.
  virtual Result<nlohmann::json> QuickOpen(const runtime::Context& ctx, const std::string& history_id,
                                           const std::string& key, const api::ActionInput& in) = 0;
};

std::shared_ptr<ClipboardBridge> NewLeastClipboardBridge();

// The one-line summary of a snapshot that the clipboard view shows: "file
// NAME", "N files", "image (N bytes)", "text \"...\"" (40 characters at most,
// then "…"), else the first part's format, or "empty".
std::string ClipboardSummary(const clip::Snapshot& s);

// Whether the host may write the clipboard for the user: success for the
// apply ability "available"; otherwise "desktop adapter request failed"
// with code "unsupported", "permission_denied" (for "permission_required")
// or "unavailable".
Status CheckApplyAbility(std::string_view apply);

}  // namespace kivo::host
