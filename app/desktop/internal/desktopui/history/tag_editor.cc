/*
 * Draws the tag row of a history entry's detail and runs the small editor that adds a tag to it.
 * detailTags builds the row each frame, and while the editor is open passes typed text, keys and
 * picks to tagSuggestions, tagEditorKey and pickTag. They share v.tagEditor, which holds the
 * query, highlight, create colour and owning entry, and the suggestion list is rebuilt from it
 * instead of being stored. Picking an existing tag or removing one goes through setEntryTags; a
 * new tag also saves its colour to the configuration, as one mutation. Changes start only while
 * live exists and is not busy.
 */
#include "app/desktop/internal/desktopui/history/tag_editor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "app/desktop/internal/desktopkit/combo_field.h"
#include "app/desktop/internal/desktopkit/controls.h"
#include "app/desktop/internal/desktopkit/tags.h"
#include "app/desktop/internal/desktopui/history/favorite.h"
#include "app/desktop/internal/desktopui/history/history_card_parts.h"
#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/localconfig/plugin_edit.h"

namespace kivo::desktopui {

namespace {

// Folds ASCII letters only. Bytes of multi-byte UTF-8 characters pass unchanged, so "Work项目"
// becomes "work项目".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Text made up only of these four white-space characters gives an empty string, which callers
// treat as no query.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "项目" is six bytes and counts
// as 2.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// An unknown count gives -1, not 0, so in the descending sort such a tag comes after one counted
// as 0.
int64_t countOrZero(const historyView& v, const std::string& id) {
  auto n = tagCount(v, id);
  return n ? static_cast<int64_t>(*n) : -1;
}

}  // namespace

std::string nextTagEditorColor(const std::string& color, bool back) {
  constexpr int n = static_cast<int>(std::size(kTagEditorColors));
  int at = -1;
  for (int i = 0; i < n; ++i) {
    if (color == kTagEditorColors[i]) at = i;
  }
  // Not in the cycle: it stands at index -1, before the first, so the next
  // is the first and the one before it the fourth.
  if (at < 0) return back ? kTagEditorColors[n - 2] : kTagEditorColors[0];
  // Going back adds n - 1 instead of subtracting 1, which keeps the left side of % from being
  // negative: with five colours, back from index 0 is (0 + 4) % 5 = 4, the last.
  return kTagEditorColors[(at + (back ? n - 1 : 1)) % n];
}

// Lists the rows for the current query: a create row first if the text may become a new tag, then
// existing tags. The order matters to callers, as highlight and Picked are indexes into this list.
std::vector<desktopkit::SearchSuggestion> tagSuggestions(const historyView& v, const entry& e) {
  const std::string query = trimmed(v.tagEditor.query);
  const std::string q = lower(query);
  // An exact hit rules out the create row. It is looked for among all tags, including the built-in
  // ones and those already on the entry, which the candidates below leave out.
  bool exact = false;
  for (const auto& t : v.tags) {
    if (t.id == query || (!q.empty() && lower(v.tagLabel(t)) == q)) exact = true;
  }
  std::vector<const historyTag*> candidates, matches;
  for (const auto& t : v.tags) {
    if (t.builtin || std::ranges::find(e.tags, t.id) != e.tags.end()) continue;
    candidates.push_back(&t);
    if (!q.empty() && lower(t.name).find(q) != std::string::npos) matches.push_back(&t);
  }
  const bool matched = !matches.empty();
  std::vector<const historyTag*> list = matched ? matches : candidates;
  // If no name contains the typed text, the list falls back to the candidates but shows three, not
  // six: beside the create row for "zzz" stand the three tags with the highest counts.
  const size_t limit = matched || q.empty() ? 6 : 3;
  // Names that start with the query come before those that hold it further in, then higher counts
  // come first. The sort is stable, so ties keep the order of v.tags.
  std::ranges::stable_sort(list, [&](const historyTag* a, const historyTag* b) {
    if (matched) {
      const bool pa = lower(a->name).starts_with(q), pb = lower(b->name).starts_with(q);
      if (pa != pb) return pa;
    }
    return countOrZero(v, a->id) > countOrZero(v, b->id);
  });

  std::vector<desktopkit::SearchSuggestion> out;
  if (!query.empty() && query != kFavoriteTag && !exact && !query.starts_with("builtin:") &&
      codePoints(query) <= 64) {
    desktopkit::SearchSuggestion c;
    c.ID = query;
    c.Label = fillS(v.tr("新建 #%s"), query);
    c.Create = true;
    out.push_back(std::move(c));
  }
  for (size_t i = 0; i < list.size() && i < limit; ++i) {
    const historyTag& t = *list[i];
    desktopkit::SearchSuggestion s;
    s.ID = t.id;
    s.Label = fmt::format("#{}", v.tagLabel(t));
    s.Swatch = t.color;
    if (auto n = tagCount(v, t.id)) {
      s.Detail = v.tr("%d 项");
      if (size_t at = s.Detail.find("%d"); at != std::string::npos) s.Detail.replace(at, 2, std::to_string(*n));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Adds the picked tag to the selected entry. It does nothing when the entry is no longer the
// selected one, already has the tag, or another change is running. An existing tag needs only
// setEntryTags; a created one goes on to save its colour as well.
void pickTag(const historyView& v, const entry& e, const std::string& color, const desktopkit::SearchSuggestion& s) {
  liveState* live = v.live;
  if (!live || e.id != v.selected || s.ID == kFavoriteTag || live->busy) return;
  if (std::ranges::find(e.tags, s.ID) != e.tags.end()) return;
  std::vector<std::string> tags = e.tags;
  tags.push_back(s.ID);
  if (!s.Create) {
    v.window.setEntryTags(e.id, std::move(tags));
    v.tagEditor.open = false;
    return;
  }
  auto item = live->history.items.find(e.id);
  if (item == live->history.items.end()) return;
  const api::Json previous =
      live->configState.is_object() ? live->configState.value("config", api::Json::object()) : api::Json::object();
  // A changed copy, as editedConfigText needs both the state before and after. A desktop or
  // tag_colors value that is not an object is replaced by an empty one before the colour is set.
  api::Json next = previous.is_object() ? previous : api::Json::object();
  if (!next["desktop"].is_object()) next["desktop"] = api::Json::object();
  if (!next["desktop"]["tag_colors"].is_object()) next["desktop"]["tag_colors"] = api::Json::object();
  next["desktop"]["tag_colors"][tagColorKey(s.ID)] = color;
  const std::string expected = configRevision(live->configState);
  const std::string path = live->configState.is_object() ? live->configState.value("path", std::string()) : "";
  api::HistoryUpdate u;
  u.revision = item->second.revision;
  // Revision and favourite state both come from the same stored item, not from the entry being
  // drawn.
  u.tags = withFavoriteTag(tags, std::ranges::find(item->second.tags, kFavoriteTag) != item->second.tags.end());
  api::Client* client = live->core ? live->core->client : nullptr;
  const std::function<void(const runtime::Context&, api::Json)> configSaved = v.window.configSaved;
  const std::string id = e.id;
  // The colour and the item's tags are one change: the configuration is
  // edited in place (as every settings save is) and saved at the revision
  // the window saw, then the item is updated, all under one busy state
  // and one outcome.
  liveOperation op = [client, configSaved, path, expected, previous, next, id, u](const runtime::Context& ctx) -> Status {
    if (!client) return Fail(Error::Of(api::kServiceNotRunning));
    if (path.empty()) return Fail(Error::New("the service did not say where its configuration file is"));
    std::string fileText;
    if (auto r = localconfig::ReadConfigText(path)) {
      fileText = std::move(*r);
    } else if (fsutil::ErrnoOf(r.error()) != ENOENT) {
      return Fail(r.error());
    }
    // The file must still hash to the revision taken at the pick. A missing file counts as empty
    // text and goes through this comparison too.
    if (cryptoutil::Sha256Hex(fileText) != expected) {
      return Fail(api::MakeRefusal("configuration changed; read it again", "conflict", 0));
    }
    auto text = editedConfigText(fileText, previous, next, false);
    if (!text) return Fail(text.error());
    auto saved = client->SaveConfig(ctx, expected, *text);
    if (!saved) {
      // A 409 without a reason is given the reason "conflict", the same as the hash check above;
      // one with its own reason passes unchanged.
      if (auto r = api::AsRefusal(saved.error()); r && r->status == 409 && r->reason.empty()) {
        return Fail(api::MakeRefusal(r->message, "conflict", 0));
      }
      return Fail(saved.error());
    }
    // Called before apply_error is looked at: the configuration is saved by then, even if applying
    // it failed and the operation ends below without touching the item.
    if (configSaved) configSaved(ctx, *saved);
    if (saved->is_object() && !saved->value("apply_error", std::string()).empty()) {
      return Fail(api::MakeRefusal("saved but not applied", "config_apply_failed", 0));
    }
    auto r = client->UpdateHistory(ctx, id, u);
    if (!r) return Fail(r.error());
    return Ok();
  };
  v.window.mutate(std::move(op), "标签已保存", kMutationTimeout, nullptr);
  v.tagEditor.open = false;
}

// Returns true when the key is used up. Enter is used up even if there is nothing to pick, while
// Tab is taken only on the create row, where it cycles the colour (Shift goes back).
bool tagEditorKey(const historyView& v, const entry& e, const std::string& key, bool shift) {
  tagEditorState& ed = v.tagEditor;
  const std::vector<desktopkit::SearchSuggestion> sugg = tagSuggestions(v, e);
  const int n = static_cast<int>(sugg.size());
  const bool valid = ed.highlight >= 0 && ed.highlight < n;
  if (key == "Enter") {
    if (valid && v.live && !v.live->busy) pickTag(v, e, ed.color, sugg[static_cast<size_t>(ed.highlight)]);
    return true;
  }
  if (key == "Escape") {
    ed.open = false;
    return true;
  }
  if (key == "Tab") {
    if (!valid || !sugg[static_cast<size_t>(ed.highlight)].Create) return false;
    ed.color = nextTagEditorColor(ed.color, shift);
    return true;
  }
  if ((key == "ArrowUp" || key == "ArrowDown") && n > 0) {
    const int step = key == "ArrowDown" ? 1 : n - 1;
    // With four rows, ArrowUp from 0 gives (0 + 3) % 4 = 3. No highlight (-1) counts as row 0, so
    // ArrowDown then lands on 1.
    ed.highlight = ((ed.highlight < 0 ? 0 : ed.highlight) + step) % n;
    return true;
  }
  return false;
}

void detailTags(const historyView& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors, const entry& e) {
  tagEditorState& ed = v.tagEditor;
  // An editor opened for another entry is reset, so its query and colour never carry over to this
  // one.
  if (ed.open && ed.owner != e.id) ed = {};
  const desktopkit::Kit kit{dark, colors};
  const bool busyShown = v.live && v.live->showBusy();
  ui::Style row = rowStyle(6);
  row.wrap = true;
  ui.Key("detail-tags");
  ui.Open(ui::Kind::Box, row);
  std::string removed;
  for (const auto& id : e.tags) {
    const historyTag* t = nullptr;
    for (const auto& x : v.tags) {
      if (x.id == id) t = &x;
    }
    desktopkit::TagOptions o;
    o.Color = t ? t->color : "gray";
    const std::string label = v.tagLabel(id);
    // Built-in tags and ids not found in v.tags get no remove label.
    if (t && !t->builtin) o.RemoveLabel = fillS(v.tr("移除 #%s"), label);
    ui.Key("tag:" + id);
    if (desktopkit::Tag(kit, ui, "#" + label, o).RemoveClicked) removed = id;
  }
  if (!ed.open) {
    ui.Key("add");
    const ui::ButtonState add = desktopkit::Button(
        kit, ui, v.tr("添加标签"),
        {.Variant = desktopkit::ButtonQuiet, .Size = desktopkit::SizeSmall, .Icon = "add", .Disabled = busyShown});
    if ((add.clicked || add.activated) && v.live && !v.live->busy) {
      const bool loaded = std::ranges::any_of(v.entries, [&](const entry& x) { return x.id == v.selected; }) ||
                          (v.live->history.retained && v.live->history.retained->id == v.selected);
      if (loaded && !v.selected.empty()) ed = {.open = true, .owner = v.selected, .highlight = 0, .color = "orange"};
    }
  } else {
    const std::vector<desktopkit::SearchSuggestion> sugg = tagSuggestions(v, e);
    // The list can shrink between frames: highlight 5 with three rows becomes 2, and an empty list
    // gives -1.
    ed.highlight = sugg.empty() ? -1 : std::clamp(ed.highlight, 0, static_cast<int>(sugg.size()) - 1);
    desktopkit::ComboFieldCreateColor create;
    create.Label = v.tr("颜色");
    for (const char* c : kTagEditorColors) create.Colors.emplace_back(c);
    create.Value = &ed.color;
    desktopkit::ComboFieldProps p;
    p.Label = v.tr("标签名");
    p.Prefix = "#";
    p.Value = &ed.query;
    p.Suggestions = sugg;
    p.Highlighted = &ed.highlight;
    // Holds v and e by reference, so it must not be kept beyond this call.
    p.OnKey = [&v, &e](const desktopkit::SearchFieldKey& k) {
      return tagEditorKey(v, e, k.Key, (k.Mods & desktopkit::SearchModShift) != 0);
    };
    p.CreateColor = &create;
    p.MaxLength = 64;
    p.Footer = v.tr("↑↓ 选择 · ↩ 添加 · ⇥ 颜色 · esc 关闭");
    p.AutoFocus = true;
    ui.Key("editor");
    const desktopkit::ComboFieldResult r = desktopkit::ComboField(kit, ui, p);
    if (r.Changed) ed.highlight = 0;
    // Tested before the blur, so a frame reporting both still picks the tag. Picked is an index
    // into the sugg given to the field.
    if (r.Picked >= 0 && r.Picked < static_cast<int>(sugg.size()) && v.live && !v.live->busy) {
      pickTag(v, e, ed.color, sugg[static_cast<size_t>(r.Picked)]);
    } else if (r.Blurred) {
      ed.open = false;
    }
  }
  ui.Close();
  // The removal waits until the loop over e.tags and the row are finished, as it changes the tags
  // being drawn.
  if (!removed.empty() && v.live && !v.live->busy) {
    std::vector<std::string> tags;
    for (const auto& id : e.tags) {
      if (id != removed) tags.push_back(id);
    }
    v.window.setEntryTags(e.id, std::move(tags));
  }
}

}  // namespace kivo::desktopui
