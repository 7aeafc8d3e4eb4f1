// The window's tag model and the tag manager sheet.
//
// historyView::tags holds the sixteen built-in type tags first, in a fixed
// order, then the custom tags of the service's tag list, in its order. A
// tag's colour and sidebar pin are user settings of the configuration's
// desktop section, `tag_colors` and `tag_sidebar`, keyed by tagColorKey:
// the SHA-256 of the tag id as 64 lower-case hex digits, so no tag name is
// ever written into config.toml. The favourite tag is not in the model.
//
// A tag's count comes from the mirror's count cache; when the cache has no
// count for it the count is unknown, never the number of loaded entries
// carrying it (the loaded page is only a window of a large history): the
// manager then shows no count and does not call the tag unused.
//
// Thread-safety: the window's UI thread; the saves run as the mirror's
// one mutation and their follow-ups on the UI thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/history/history_view.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopui {

// The name the tag `t` shows under in `language`: "已收藏" for the
// favourites (its caller's text to translate), a built-in tag's name
// translated, a custom tag's name or else its id.
std::string historyTagLabel(const historyTag& t, std::string_view language);
// The same for the tag `id` among `tags`; an id not among them shows as
// itself.
std::string historyTagLabel(const std::vector<historyTag>& tags, std::string_view id, std::string_view language);
// The built-in table, as a new list.
std::vector<historyTag> builtinTags();
// 64 lower-case hex digits of the SHA-256 of the id's bytes.
std::string tagColorKey(std::string_view id);
// Rebuilds historyView::tags from the built-in table, the stored settings
// and the service's `names` (repeats and built-in ids added once).
void projectTags(const historyView& v, const std::vector<std::string>& names);
// The same model as a new list, with the settings `live` mirrors (none:
// the built-in colours and pins).
std::vector<historyTag> projectedTags(const liveState* live, const std::vector<std::string>& names);
// The mirror's count of items carrying `id`; nothing when not known.
std::optional<uint64_t> tagCount(const historyView& v, const std::string& id);
// Stores a tag's colour (nothing for an unknown tag or while a mutation
// runs); the model follows once the service applied the save.
void setTagColor(const historyView& v, const std::string& id, const std::string& color);
// Stores a tag's pin; the model follows once the service applied it.
void setTagSidebar(const historyView& v, const std::string& id, bool pinned);

// One entry of a manager row's context menu.
struct tagMenuEntry {
  std::string id, label, icon, swatch;
  bool separator = false, checked = false, disabled = false;
};
// The row menu for exactly one known tag; otherwise empty.
std::vector<tagMenuEntry> tagMenu(const historyView& v, const std::vector<std::string>& ids);
// "show" filters the history by the tag; "color:<name>" recolours it.
void tagAction(const historyView& v, const std::string& action, const std::vector<std::string>& ids);

// The manager's visible rows after the filter, custom ones sorted.
struct tagSections {
  std::vector<historyTag> custom, builtin;
};
tagSections tagManagerSections(const historyView& v);
// The footer: "%d 个标签 · %d 个在侧边栏 · %d 个未使用" (translated), the
// unused ones being custom tags whose count is known to be 0.
std::string tagManagerSummary(const historyView& v);
// A click on a row: alone, or with Ctrl toggling its membership.
void tagRowClicked(const historyView& v, const std::string& id, bool ctrl);

// The manager sheet ("管理标签") while tagsOpen, one of the root view's
// overlays: the filter and sort controls, the custom and built-in
// sections with a row per tag (colour dot, label, badge, count, sidebar
// pin) and the summary in its footer (tag_sheet.cc).
void tagSheet(const historyView& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors);

}  // namespace kivo::desktopui
