// The smart preview enricher's page, drawn by the built-in plug-in detail
// below its header and facts: eleven switches, one per kind of preview,
// and the domains link previews never fetch (committed on Enter).
//
// Every committed change goes into the enricher's instance record of the
// frame's configuration copy and is saved at once through the mirror,
// checked first with the enricher's own validation. The domain draft lives
// in pluginsView::pluginSettings.preview and follows the configuration's
// revision, except while it holds text the user typed and has not
// committed: another control's save does not throw that away.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/localconfig/config.h"

namespace kivo::desktopui {

struct pluginsView;

inline constexpr std::string_view kPreviewPluginID = "builtin.preview";

struct previewSettingsState {
  std::string revision;  // the configuration revision the draft came from
  std::string excludedDraft, excludedError;
  // The text the draft was last filled with: a draft that differs holds
  // the user's uncommitted typing.
  std::string excludedLoaded;
  bool loaded = false;
};

// The draft when the configuration moved to `rev` with `domains` stored.
void previewFollowRevision(previewSettingsState& st, const std::string& rev, const std::vector<std::string>& domains);

// The entries of the excluded-domains text: split at ASCII and full-width
// commas, trimmed, empty parts dropped; case and duplicates kept.
std::vector<std::string> parseExcludedDomainsDraft(std::string_view text);

// `copy` is the frame's configuration copy owning its instance map, `inst`
// the enricher's instance record from it (empty when there is none).
void smartPreviewSettings(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, localconfig::Config copy,
                          localconfig::Instance inst);

}  // namespace kivo::desktopui
