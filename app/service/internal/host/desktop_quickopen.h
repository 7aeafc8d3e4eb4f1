// The host's quick-open actions: which of them a new history item is
// offered in the Action Cue, and what a triggered one yields.
//
// Only content that came from another device is offered anything. A
// triggered action never opens anything here: it answers a host-open
// effect (a URI to open, a file to open, a path to show in its folder)
// that the desktop program checks again with the same rules
// (internal/quickopen) and then carries out.
//
// Thread-safety: pure functions; ExecuteHostQuickOpen calls the sources
// it is given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/localapi/records_desktop.h"
#include "internal/localapi/records_history.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/context.h"

namespace kivo::host {

inline constexpr std::string_view kHostOpenPrefix = "host.open/";
// Texts are searched in their first 64 KiB only.
inline constexpr size_t kQuickOpenScan = 65536;

// One action offered for a cue slot.
struct CueCandidate {
  api::CueActionItem item;
  int64_t priority = 0;
  bool plugin = false;
};

std::vector<CueCandidate> MatchHostQuickOpen(std::string_view origin_kind, std::string_view item_type,
                                             const std::vector<std::string>& tags, const localconfig::Config& c);
bool IsHostQuickOpenEnabled(std::string_view key, const localconfig::Config& c);

enum class LinkKind { kWeb, kApp };
// The first link of that kind in the text's first 64 KiB that is accepted
// once its trailing punctuation is trimmed.
std::optional<std::string> ExtractFirstURI(std::string_view text, LinkKind kind);
// The first address whose "mailto:" link is accepted.
std::optional<std::string> ExtractFirstEmail(std::string_view text);
std::string TrimTrailingURLPunctuation(std::string_view link);

// What a triggered action reads of the history item.
struct QuickOpenSources {
  // The item's local source path (a received file or tree).
  std::function<Result<std::string>(const runtime::Context&, const std::string& history_id)> source_path;
  // The item's text (at most 65537 bytes); refusals as the host makes them.
  std::function<Result<std::string>(const runtime::Context&, const std::string& history_id)> text;
};

// The effect of action `key` on the item; local API refusals.
Result<api::HostOpenEffect> ExecuteHostQuickOpen(const runtime::Context& ctx, const std::string& history_id,
                                                 const std::string& key, const localconfig::Config& c,
                                                 const QuickOpenSources& src);

}  // namespace kivo::host
