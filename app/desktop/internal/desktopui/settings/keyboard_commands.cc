#include "app/desktop/internal/desktopui/settings/keyboard_commands.h"

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "app/desktop/internal/desktopui/activity_rail.h"
#include "app/desktop/internal/desktopui/history/favorite.h"
#include "app/desktop/internal/desktopui/history/history_workspace.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using desktopkeys::shortcutCommand;
using desktopkeys::shortcutStroke;

// Bound on every page.
constexpr std::array<std::string_view, 8> kWindowActions{"nav.settings", "global.zoomIn", "global.zoomOut",
                                                         "nav.allHistory", "nav.devices", "nav.plugins",
                                                         "nav.audit", "nav.favorites"};
// Bound only while the history page shows.
constexpr std::array<std::string_view, 7> kHistoryActions{"nav.toggleSidebar", "clipboard.favorite",
                                                          "clipboard.search", "clipboard.toggleLayout",
                                                          "clipboard.editTags", "clipboard.actions",
                                                          "clipboard.send"};

bool isOneOf(std::string_view id, const auto& list) { return std::find(list.begin(), list.end(), id) != list.end(); }

// The grid keeps its hover in the same list record as the list.
const std::string& hoveredID(const viewState& v) { return v.list.hoverID; }

void goToHistory(viewState& v, std::string_view nav) {
  switchWorkspace(v, "history");
  v.page = "history";
  v.nav = std::string(nav);
  v.tag.clear();
  v.source.clear();
  v.search.favorite = false;
  if (v.compact) v.sidebarHidden = true;
}

void toggleSettings(viewState& v) {
  std::string& back = v.settingsPages.shortcutReturnPage;
  if (v.page == "settings") {
    v.page = back.empty() ? "history" : back;
  } else {
    back = v.page;
    v.page = "settings";
  }
}

constexpr uint32_t kCommandMods = desktopkeys::kStrokeCtrl | desktopkeys::kStrokeAlt | desktopkeys::kStrokeSuper;

}  // namespace

std::optional<shortcutStroke> frameStroke(const ui::InputEvent& e) {
  if (e.type == ui::InputEvent::Type::Key) {
    uint32_t key = desktopkeys::shortcutEventKey(e.key);
    if (key == 0) return std::nullopt;
    return shortcutStroke{e.mods, key};
  }
  if (e.type != ui::InputEvent::Type::Text || e.text.size() != 1) return std::nullopt;
  const char ch = e.text[0];
  if (ch == ' ') return shortcutStroke{0, desktopkeys::shortcutKeyCode("space")};
  if (ch >= 'A' && ch <= 'Z') {
    return shortcutStroke{desktopkeys::kStrokeShift,
                          desktopkeys::shortcutEventKey(std::string(1, static_cast<char>(ch - 'A' + 'a')))};
  }
  uint32_t key = desktopkeys::shortcutEventKey(e.text);
  if (key == 0) return std::nullopt;
  return shortcutStroke{0, key};
}

desktopkeys::Overrides loadedShortcutOverrides(const liveState* s) {
  desktopkeys::Overrides out;
  if (s == nullptr || !s->configState.is_object()) return out;
  auto cfg = s->configState.find("config");
  if (cfg == s->configState.end() || !cfg->is_object()) return out;
  auto desktop = cfg->find("desktop");
  if (desktop == cfg->end() || !desktop->is_object()) return out;
  auto table = desktop->find("shortcuts");
  if (table == desktop->end() || !table->is_object()) return out;
  for (auto it = table->begin(); it != table->end(); ++it) {
    std::vector<std::string>& list = out[it.key()];
    if (!it->is_array()) continue;
    for (const auto& b : *it) {
      if (b.is_string()) list.push_back(b.get<std::string>());
    }
  }
  return out;
}

void runKeyboardAction(viewState& v, std::string_view id) {
  if (id == "nav.audit" || id == "nav.devices" || id == "nav.plugins") {
    switchWorkspace(v, id.substr(4));
  } else if (id == "nav.settings") {
    toggleSettings(v);
  } else if (id == "global.zoomIn") {
    v.zoomStep = std::min(v.zoomStep + 1, 5);
  } else if (id == "global.zoomOut") {
    v.zoomStep = std::max(v.zoomStep - 1, -3);
  } else if (id == "nav.allHistory") {
    goToHistory(v, "all");
  } else if (id == "nav.favorites") {
    goToHistory(v, "pinned");
  } else if (id == "nav.toggleSidebar") {
    v.sidebarHidden = !v.sidebarHidden;
  } else if (id == "clipboard.search") {
    v.narrowSearchOpen = true;
    v.search.restore = true;
    v.search.hadActivity = false;
    v.filterOpen = false;
  } else if (id == "clipboard.toggleLayout") {
    v.layout = v.layout == "grid" ? "list" : "grid";
    v.detailOpen = false;
    v.inspector = false;
  } else if (id == "clipboard.favorite") {
    if (selectedHistoryEntry(v) != nullptr) toggleFavorites(v, {v.selected});
  } else if (id == "clipboard.editTags") {
    if (selectedHistoryEntry(v) == nullptr || (v.live != nullptr && v.live->busy)) return;
    v.tagEditor.open = true;
    v.tagEditor.owner = v.selected;
    v.tagEditor.query.clear();
    v.tagEditor.highlight = 0;
    v.tagEditor.color = "orange";
  } else if (id == "clipboard.send") {
    if (selectedHistoryEntry(v) != nullptr) v.dockPickerOpen = !v.dockPickerOpen;
  } else if (id == "history:pin") {
    togglePin(v);
  } else if (id == "history:copy-hover") {
    const std::string hovered = hoveredID(v);
    if (hovered.empty()) return;
    v.selectEntry(hovered);
    if (v.live != nullptr) useEntry(*v.live, v);
  } else if (id == "history:delete-hover") {
    const std::string hovered = hoveredID(v);
    if (!hovered.empty()) requestDelete(v, {hovered});
  } else if (id == "history:quicklook") {
    const entry* e = selectedHistoryEntry(v);
    if (e != nullptr && (e->kind == "image" || e->image != nullptr)) v.quickLook = true;
  } else if (id == "history:inspector") {
    if (v.layout == "grid" && selectedHistoryEntry(v) != nullptr) v.inspector = !v.inspector;
  }
  // "clipboard.actions": the main window keeps no actions menu it could open.
}

void bindKeyboardCommands(viewState& v, ui::Ui& ui) {
  // A frame without a keystroke runs no command: its commands are not made
  // (the catalogue's walk, a handler per action and the chords parsed again
  // were a share of every wheel step's time and allocations).
  const auto& input = ui.FrameInput();
  if (std::none_of(input.begin(), input.end(), [](const ui::InputEvent& e) { return frameStroke(e).has_value(); })) {
    return;
  }
  const desktopkeys::Overrides overrides = loadedShortcutOverrides(v.live);
  const bool history = v.page == "history";
  std::map<std::string, std::function<void()>, std::less<>> handlers;
  for (const auto& a : desktopkeys::Catalogue()) {
    if (!isOneOf(a.id, kWindowActions) && !(history && isOneOf(a.id, kHistoryActions))) continue;
    handlers.emplace(a.id, [&v, id = a.id] { runKeyboardAction(v, id); });
  }
  std::vector<shortcutCommand> commands = desktopkeys::shortcutCommands(overrides, handlers);
  if (history) {
    auto fixed = [&](std::string_view chord, std::function<void()> run) {
      commands.push_back({desktopkeys::parseStroke(chord), {}, std::move(run)});
    };
    fixed("ctrl+p", [&v] { togglePin(v); });
    fixed("c", [&v] { runKeyboardAction(v, "history:copy-hover"); });
    fixed("d", [&v] { runKeyboardAction(v, "history:delete-hover"); });
    fixed("space", [&v] { runKeyboardAction(v, "history:quicklook"); });
    fixed("ctrl+alt+i", [&v] { runKeyboardAction(v, "history:inspector"); });
  }
  // The frame's registrations: each distinct stroke once.
  std::vector<shortcutStroke> strokes;
  strokes.reserve(commands.size() * 2);
  for (const auto& c : commands) {
    for (const shortcutStroke& s : {c.first, c.second}) {
      if (s.key != 0 && std::find(strokes.begin(), strokes.end(), s) == strokes.end()) strokes.push_back(s);
    }
  }
  if (strokes.empty()) return;
  const runtime::Clock& clock = v.live != nullptr && v.live->core ? v.live->core->clock : runtime::SystemClock();
  desktopkeys::shortcutSequence& sequence = v.settingsPages.keyboardSequence;
  // A command may change the page or open a modal; the strokes after it
  // in the same frame belong to what the next frame binds.
  const std::string page = v.page;
  for (const ui::InputEvent& e : ui.FrameInput()) {
    std::optional<shortcutStroke> s = frameStroke(e);
    if (!s || std::find(strokes.begin(), strokes.end(), *s) == strokes.end()) continue;
    if (e.repeat) continue;
    if ((s->mods & kCommandMods) == 0 && ui.FocusOnTextInput()) {
      sequence = {};
      continue;
    }
    if (sequence.take(s->mods, s->key, commands, clock) && (v.page != page || modalOpen(v))) break;
  }
}

std::string windowShortcutHint(const viewState& v, const std::string& action) {
  return desktopkeys::shortcutHint(loadedShortcutOverrides(v.live), action);
}

}  // namespace kivo::desktopui
