/*
 * Builds the window's tag list and turns the manager's clicks into state changes or configuration
 * saves. The list is projected from the built-in table, the settings in the mirrored configuration
 * and the service's tag names. A colour or pin change travels the other way: a full copy of the
 * configuration is edited and handed to saveConfig, and a follow-up then updates the tag in the
 * list. The menu, section and summary functions read that same list, taking use counts from the
 * mirror's cache.
 */
#include "app/desktop/internal/desktopui/history/tag_manager.h"

#include <algorithm>
#include <utility>

#include "app/desktop/internal/i18n/i18n.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::desktopui {

namespace {

// `name` is the source text that historyTagLabel translates on display, and `pinned` is the
// sidebar state used when no pin is stored.
struct builtinTag {
  std::string_view id, name, color;
  bool pinned;
};
// The model keeps this order. The ids are also hashed into the setting keys, so renaming one would
// detach the colour and pin a user has stored for it.
constexpr builtinTag kBuiltinTags[] = {
    {"builtin:text", "文本", "blue", true},          {"builtin:image", "图片", "green", true},
    {"builtin:files", "文件", "orange", true},       {"builtin:folder", "文件夹", "gray", false},
    {"builtin:code", "代码", "purple", false},       {"builtin:link", "链接", "blue", false},
    {"builtin:email", "邮箱地址", "gray", false},    {"builtin:json", "JSON", "gray", false},
    {"builtin:table_text", "表格文本", "gray", false}, {"builtin:ipv6", "IPv6 地址", "gray", false},
    {"builtin:date", "日期", "gray", false},         {"builtin:color", "颜色", "gray", false},
    {"builtin:version", "版本号", "gray", false},    {"builtin:uuid", "UUID", "gray", false},
    {"builtin:ipv4", "IPv4 地址", "gray", false},    {"builtin:path", "文件路径", "gray", false},
};

// `name` is the value saved and compared with a tag's colour; `label` is only shown, after
// translation.
struct menuColor {
  std::string_view name, label;
};
constexpr menuColor kMenuColors[] = {
    {"orange", "橙色"}, {"blue", "蓝色"}, {"green", "绿色"}, {"purple", "紫色"}, {"gray", "灰色"}};

// The result points into live->configState, so it must not be kept once that value can be
// replaced. Null covers a missing mirror as well as a level that is absent or not an object.
const api::Json* desktopSection(const liveState* live) {
  if (!live || !live->configState.is_object()) return nullptr;
  auto cfg = live->configState.find("config");
  if (cfg == live->configState.end() || !cfg->is_object()) return nullptr;
  auto d = cfg->find("desktop");
  return d != cfg->end() && d->is_object() ? &*d : nullptr;
}

const api::Json* desktopMap(const liveState* live, const char* name) {
  const api::Json* d = desktopSection(live);
  if (!d) return nullptr;
  auto m = d->find(name);
  return m != d->end() && m->is_object() ? &*m : nullptr;
}

// A value that is absent, not a string or empty counts as not set, so the caller's default colour
// stays.
std::optional<std::string> storedColor(const api::Json* colors, const std::string& key) {
  if (!colors) return std::nullopt;
  auto it = colors->find(key);
  if (it == colors->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Keeps a stored false apart from no setting. That is how a user's unpinning of "builtin:text"
// overrides its default of true.
std::optional<bool> storedPin(const api::Json* pins, const std::string& key) {
  if (!pins) return std::nullopt;
  auto it = pins->find(key);
  if (it == pins->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Folds ASCII letters only. The bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The pointer goes into `tags` and is valid only until that vector is rebuilt or resized.
historyTag* findTag(std::vector<historyTag>& tags, const std::string& id) {
  for (auto& t : tags) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Saves the configuration with desktop.<map>[key] = value; `apply` runs
// once the service has stored and applied it.
void saveDesktopMapEntry(const historyView& v, const char* map, const std::string& key, api::Json value,
                         std::function<void()> apply) {
  // The mirror is dereferenced unchecked, so callers must have ruled out a null v.live.
  const liveState& s = *v.live;
  // Starts from the whole mirrored configuration, so the other settings are carried along in the
  // save.
  api::Json next = s.configState.is_object() ? s.configState.value("config", api::Json::object()) : api::Json::object();
  if (!next.is_object()) next = api::Json::object();
  // Indexing a missing key inserts null, so this one test handles both an absent section and one
  // of the wrong type. The map below gets the same treatment.
  if (!next["desktop"].is_object()) next["desktop"] = api::Json::object();
  if (!next["desktop"][map].is_object()) next["desktop"][map] = api::Json::object();
  next["desktop"][map][key] = std::move(value);
  v.window.saveConfig(std::move(next), std::move(apply));
}

}  // namespace

std::string historyTagLabel(const historyTag& t, std::string_view language) {
  // Tested by id before anything else, so the favourite gets this label whatever its other fields
  // hold.
  if (t.id == "favorite") return "已收藏";
  if (t.builtin) return i18n::TranslateText(language, t.name);
  return t.name.empty() ? t.id : t.name;
}

std::string historyTagLabel(const std::vector<historyTag>& tags, std::string_view id, std::string_view language) {
  if (id == "favorite") return "已收藏";
  for (const auto& t : tags) {
    if (t.id == id) return historyTagLabel(t, language);
  }
  return std::string(id);
}

std::vector<historyTag> builtinTags() {
  std::vector<historyTag> out;
  out.reserve(std::size(kBuiltinTags));
  for (const auto& b : kBuiltinTags) {
    historyTag t;
    t.id = std::string(b.id);
    t.name = std::string(b.name);
    t.color = std::string(b.color);
    t.builtin = true;
    t.sidebar = b.pinned;
    out.push_back(std::move(t));
  }
  return out;
}

std::string tagColorKey(std::string_view id) { return cryptoutil::Sha256Hex(id); }

void projectTags(const historyView& v, const std::vector<std::string>& names) {
  v.tags = projectedTags(v.live, names);
}

// Stored settings override the defaults tag by tag. A custom tag without any starts gray and
// pinned, whereas a built-in one takes both from the table.
std::vector<historyTag> projectedTags(const liveState* live, const std::vector<std::string>& names) {
  const api::Json* colors = desktopMap(live, "tag_colors");
  const api::Json* pins = desktopMap(live, "tag_sidebar");
  std::vector<historyTag> tags = builtinTags();
  for (auto& t : tags) {
    const std::string key = tagColorKey(t.id);
    if (auto c = storedColor(colors, key)) t.color = *c;
    if (auto p = storedPin(pins, key)) t.sidebar = *p;
  }
  for (const auto& name : names) {
    // The favourite is an item's mark, never a tag of the model.
    if (name == "favorite") continue;
    // Compares with the built-in tags and the names added so far, so {"a", "builtin:text", "a"}
    // adds just one tag.
    if (std::ranges::any_of(tags, [&](const historyTag& t) { return t.id == name; })) continue;
    historyTag t;
    t.id = name;
    t.name = name;
    const std::string key = tagColorKey(name);
    t.color = storedColor(colors, key).value_or("gray");
    t.sidebar = storedPin(pins, key).value_or(true);
    tags.push_back(std::move(t));
  }
  return tags;
}

// The query is the cache key, so its shape has to match the one the counts are stored under.
std::optional<uint64_t> tagCount(const historyView& v, const std::string& id) {
  if (!v.live) return std::nullopt;
  HistorySearchQuery q;
  q.tags = {id};
  q.tag_match = "all";
  return v.live->catalogue.countFor(q);
}

void setTagColor(const historyView& v, const std::string& id, const std::string& color) {
  if (!v.live || v.live->busy || !findTag(v.tags, id)) return;
  const std::string key = tagColorKey(id);
  // The follow-up outlives the record: it holds the window's tag model
  // and mirror, not the record.
  saveDesktopMapEntry(v, "tag_colors", key, color, [tags = &v.tags, live = v.live, id, key] {
    // The tag is looked up again by id because the list may have been rebuilt while the save ran.
    // The colour is read from the mirrored configuration, not from the request, so the model shows
    // what was actually stored.
    historyTag* t = findTag(*tags, id);
    if (auto c = storedColor(desktopMap(live, "tag_colors"), key); t && c) t->color = *c;
  });
}

void setTagSidebar(const historyView& v, const std::string& id, bool pinned) {
  if (!v.live) return;
  // Captures the id, not a pointer to the tag, since the list can be rebuilt before the save
  // finishes; a tag gone by then is skipped.
  saveDesktopMapEntry(v, "tag_sidebar", tagColorKey(id), pinned, [tags = &v.tags, id, pinned] {
    if (historyTag* t = findTag(*tags, id)) t->sidebar = pinned;
  });
}

std::vector<tagMenuEntry> tagMenu(const historyView& v, const std::vector<std::string>& ids) {
  std::vector<tagMenuEntry> out;
  if (ids.size() != 1) return out;
  const historyTag* tag = nullptr;
  for (const auto& t : v.tags) {
    if (t.id == ids[0]) tag = &t;
  }
  if (!tag) return out;
  out.push_back({.id = "show", .label = v.tr("显示条目"), .icon = "search"});
  out.push_back({.id = "colors", .separator = true});
  const bool busy = v.live && v.live->showBusy();
  for (const auto& c : kMenuColors) {
    // tagAction takes this id apart again, so the "color:" prefix must stay the same in both
    // places.
    out.push_back({.id = "color:" + std::string(c.name),
                   .label = v.tr(c.label),
                   .swatch = std::string(c.name),
                   .checked = tag->color == c.name,
                   .disabled = busy});
  }
  return out;
}

void tagAction(const historyView& v, const std::string& action, const std::vector<std::string>& ids) {
  if (ids.size() != 1) return;
  if (action == "show") {
    // Sets the tag filter, switches to the "all" view and closes the manager sheet. These writes
    // reach the window's state although the view is passed as const.
    v.tag = ids[0];
    v.nav = "all";
    v.tagsOpen = false;
  } else if (action.starts_with("color:")) {
    // Six is the length of "color:", so "color:blue" passes on "blue".
    setTagColor(v, ids[0], action.substr(6));
  }
}

tagSections tagManagerSections(const historyView& v) {
  tagSections out;
  std::string filter = v.tagManager.filter;
  const auto first = filter.find_first_not_of(" \t\r\n");
  // Trims both ends: in "  Do " the first kept character is at 2 and the last at 3, giving "Do". A
  // filter of blanks alone becomes empty and hides nothing.
  filter = first == std::string::npos ? "" : filter.substr(first, filter.find_last_not_of(" \t\r\n") - first + 1);
  filter = lower(filter);
  for (const auto& t : v.tags) {
    // Matches the label as shown in the current language, so a built-in tag is found by its
    // translated name, not by its id.
    if (!filter.empty() && lower(v.tagLabel(t)).find(filter) == std::string::npos) continue;
    (t.builtin ? out.builtin : out.custom).push_back(t);
  }
  const std::string& sort = v.tagManager.sort;
  if (sort == "newest") {
    // Relies on the custom tags still being in the service's order, which the loop above
    // preserves.
    std::ranges::reverse(out.custom);
    return out;
  }
  // Each tag's keys once, not once a comparison: a manager may hold
  // thousands of tags.
  struct sortKey {
    int64_t count;  // -1: unknown, sorts as the smallest
    std::string name;
    size_t at;
  };
  std::vector<sortKey> keys;
  keys.reserve(out.custom.size());
  const bool byUse = sort == "mostUsed";
  for (size_t i = 0; i < out.custom.size(); ++i) {
    const historyTag& t = out.custom[i];
    const std::optional<uint64_t> n = byUse ? tagCount(v, t.id) : std::nullopt;
    keys.push_back({n ? static_cast<int64_t>(*n) : -1, lower(t.name), i});
  }
  // By use, counts of 0, unknown and 9 sort as 9, 0, unknown, with equal counts ordered by name.
  // For the other sorts the name alone decides, and tags whose lower-cased names are equal keep
  // their model order.
  std::ranges::stable_sort(keys, [byUse](const sortKey& a, const sortKey& b) {
    if (byUse && a.count != b.count) return a.count > b.count;
    return a.name < b.name;
  });
  std::vector<historyTag> sorted;
  sorted.reserve(keys.size());
  // Each `at` occurs once, so no tag is moved from twice.
  for (const sortKey& k : keys) sorted.push_back(std::move(out.custom[k.at]));
  out.custom = std::move(sorted);
  return out;
}

std::string tagManagerSummary(const historyView& v) {
  size_t pinned = 0, unused = 0;
  for (const auto& t : v.tags) {
    pinned += t.sidebar ? 1 : 0;
    // An unknown count is an empty optional, which does not equal 0, so such a tag is not reported
    // as unused.
    if (!t.builtin && tagCount(v, t.id) == std::optional<uint64_t>(0)) ++unused;
  }
  std::string text = v.tr("%d 个标签 · %d 个在侧边栏 · %d 个未使用");
  // Each pass replaces the first "%d" left, so a translation must keep the order total, pinned,
  // unused. A text with fewer placeholders drops the remaining numbers.
  for (size_t n : {v.tags.size(), pinned, unused}) {
    if (size_t at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(n));
  }
  return text;
}

void tagRowClicked(const historyView& v, const std::string& id, bool ctrl) {
  tagManagerState& m = v.tagManager;
  m.colorPop.clear();
  if (!ctrl) {
    m.selected = {id};
    return;
  }
  // Added ids go to the end, so the selection keeps click order: a click on a, then Ctrl-clicks on
  // b and a, leave just b.
  if (auto it = std::ranges::find(m.selected, id); it != m.selected.end()) {
    m.selected.erase(it);
  } else {
    m.selected.push_back(id);
  }
}

}  // namespace kivo::desktopui
