// The sensitive-content guard's page, drawn by the built-in plug-in detail
// below its header and facts: the failure policy, the interception mode
// with its expiry and tag, the six detectors and the scan limit, and the
// four lists (blocked and allowed applications, custom patterns and
// keywords) edited as drafts and saved together.
//
// Every committed change goes into the guard's instance record of the
// frame's configuration copy and is saved at once through the mirror; what
// is saved is first checked with the guard's own validation, so the page
// never sends what the service would refuse. The drafts live in
// pluginsView::pluginSettings.security and follow the configuration's
// revision; list edits that are pending survive a reload caused by another
// control's save (they are only given up by "重置").
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"
#include "internal/localconfig/config.h"
#include "internal/plugins/builtinsecurity/settings.h"

namespace kivo::desktopui {

struct pluginsView;

inline constexpr std::string_view kSecurityPluginID = "builtin.security";

struct securitySettingsState {
  std::string revision;  // the configuration revision the drafts came from
  std::string expireDraft, expireError;
  std::string tagDraft, tagError;
  std::string scanDraft, scanError;
  std::vector<std::string> blockedApps, allowedApps, customPatterns, customKeywords;
  bool rulesDirty = false;
  std::string rulesError;  // a catalogue key, as the error fields above
  bool loaded = false;     // the drafts were filled once

  // Reloads every draft from `s`, clearing the errors and the pending flag.
  void syncFrom(const std::string& rev, const builtinsecurity::Settings& s);
};

// The drafts when the configuration moved to `rev`: everything reloads,
// except list edits still pending, which stay with their flag.
void securityFollowRevision(securitySettingsState& st, const std::string& rev, const builtinsecurity::Settings& s);

// What a committed expiry or scan-limit text holds: a decimal integer
// (surrounding white space allowed) within [lo, hi]; none otherwise.
std::optional<int64_t> securityIntegerDraft(std::string_view text, int64_t lo, int64_t hi);

// The settings a list save would send: the four drafts trimmed, blank
// entries dropped, order and duplicates kept.
builtinsecurity::Settings securityRulesFromDrafts(const securitySettingsState& st, builtinsecurity::Settings s);

// `copy` is the frame's configuration copy owning its instance map, `inst`
// the guard's instance record from it (empty when there is none).
void securityGuardSettings(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, localconfig::Config copy,
                           localconfig::Instance inst);

// The round badge beside a rule's title whose tooltip lists examples of
// what the rule matches; nothing for no examples. `label` is a source text.
void securityRuleExampleHint(const pluginsView& v, ui::Ui& ui, const desktopkit::Kit& kit, std::string_view label,
                             const std::vector<std::string>& examples);

}  // namespace kivo::desktopui
