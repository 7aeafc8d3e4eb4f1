/*
 * Turns one frame's input events into strokes and runs the window commands they complete.
 * runKeyboardCommands builds the command list anew in any frame that carries a stroke, from the
 * catalogue, the loaded overrides and the page now showing, so a changed setting needs no
 * registration step. The pending first stroke in k.sequence is the one thing kept between calls.
 * frameStroke serves both the early test for any stroke and the matching loop, and
 * loadedShortcutHint reads the same overrides, so hints follow the bindings.
 */
#include "app/desktop/internal/desktopui/settings/keyboard_commands.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

// Shift is left out of the mask: a stroke with Shift alone still types a character, so in a text
// field it counts as plain.
constexpr uint32_t kCommandMods = desktopkeys::kStrokeCtrl | desktopkeys::kStrokeAlt | desktopkeys::kStrokeSuper;

}  // namespace

std::optional<shortcutStroke> frameStroke(const ui::InputEvent& e) {
  if (e.type == ui::InputEvent::Type::Key) {
    uint32_t key = desktopkeys::shortcutEventKey(e.key);
    if (key == 0) return std::nullopt;
    return shortcutStroke{e.mods, key};
  }
  // size() counts bytes, so a committed character of several UTF-8 bytes, or a longer text, gives
  // no stroke.
  if (e.type != ui::InputEvent::Type::Text || e.text.size() != 1) return std::nullopt;
  const char ch = e.text[0];
  if (ch == ' ') return shortcutStroke{0, desktopkeys::shortcutKeyCode("space")};
  // A committed "T" becomes Shift plus the key of "t", the same stroke a binding written with
  // shift and t has.
  if (ch >= 'A' && ch <= 'Z') {
    return shortcutStroke{desktopkeys::kStrokeShift,
                          desktopkeys::shortcutEventKey(std::string(1, static_cast<char>(ch - 'A' + 'a')))};
  }
  uint32_t key = desktopkeys::shortcutEventKey(e.text);
  if (key == 0) return std::nullopt;
  return shortcutStroke{0, key};
}

desktopkeys::Overrides loadedShortcutOverrides(const api::Json* configState) {
  desktopkeys::Overrides out;
  if (configState == nullptr || !configState->is_object()) return out;
  auto cfg = configState->find("config");
  if (cfg == configState->end() || !cfg->is_object()) return out;
  auto desktop = cfg->find("desktop");
  if (desktop == cfg->end() || !desktop->is_object()) return out;
  auto table = desktop->find("shortcuts");
  if (table == desktop->end() || !table->is_object()) return out;
  for (auto it = table->begin(); it != table->end(); ++it) {
    // The entry is made before the type check, so a value that is not an array leaves an empty
    // list, which unbinds the action just as [] does.
    std::vector<std::string>& list = out[it.key()];
    if (!it->is_array()) continue;
    for (const auto& b : *it) {
      if (b.is_string()) list.push_back(b.get<std::string>());
    }
  }
  return out;
}

void runKeyboardCommands(const keyboardCommandsView& k, ui::Ui& ui) {
  // A frame without a keystroke runs no command: its commands are not made
  // (the catalogue's walk, a handler per action and the chords parsed again
  // were a share of every wheel step's time and allocations).
  const auto& input = ui.FrameInput();
  if (std::none_of(input.begin(), input.end(), [](const ui::InputEvent& e) { return frameStroke(e).has_value(); })) {
    return;
  }
  const desktopkeys::Overrides overrides = loadedShortcutOverrides(k.configState);
  const bool history = k.history;
  std::map<std::string, std::function<void()>, std::less<>> handlers;
  for (const auto& a : desktopkeys::Catalogue()) {
    if (!isOneOf(a.id, kWindowActions) && !(history && isOneOf(a.id, kHistoryActions))) continue;
    // The handler holds k by reference, so it must not outlive this call; the id is captured by
    // value.
    handlers.emplace(a.id, [&k, id = a.id] { k.run(id); });
  }
  std::vector<shortcutCommand> commands = desktopkeys::shortcutCommands(overrides, handlers);
  if (history) {
    // These chords come after the catalogue's and do not look at the overrides. The empty second
    // stroke makes them one-stroke bindings.
    auto fixed = [&](std::string_view chord, std::function<void()> run) {
      commands.push_back({desktopkeys::parseStroke(chord), {}, std::move(run)});
    };
    fixed("ctrl+p", [&k] { k.run("history:pin"); });
    fixed("c", [&k] { k.run("history:copy-hover"); });
    fixed("d", [&k] { k.run("history:delete-hover"); });
    fixed("space", [&k] { k.run("history:quicklook"); });
    fixed("ctrl+alt+i", [&k] { k.run("history:inspector"); });
  }
  // The frame's registrations: each distinct stroke once.
  std::vector<shortcutStroke> strokes;
  strokes.reserve(commands.size() * 2);
  for (const auto& c : commands) {
    for (const shortcutStroke& s : {c.first, c.second}) {
      // Key 0 marks the missing second stroke of a one-stroke binding, so it is not registered.
      if (s.key != 0 && std::find(strokes.begin(), strokes.end(), s) == strokes.end()) strokes.push_back(s);
    }
  }
  if (strokes.empty()) return;
  desktopkeys::shortcutSequence& sequence = k.sequence;
  // A command may change the page or open a modal; the strokes after it
  // in the same frame belong to what the next frame binds.
  for (const ui::InputEvent& e : ui.FrameInput()) {
    std::optional<shortcutStroke> s = frameStroke(e);
    // A stroke that no command uses is dropped before it reaches the sequence, so Alt+Q between
    // Ctrl+J and Ctrl+S does not break that pair.
    if (!s || std::find(strokes.begin(), strokes.end(), *s) == strokes.end()) continue;
    if (e.repeat) continue;
    // Without this, typing "d" in a focused field on the history page would run
    // history:delete-hover. Ctrl+F has a bit of the mask set and goes on to its command.
    if ((s->mods & kCommandMods) == 0 && ui.FocusOnTextInput()) {
      sequence = {};
      continue;
    }
    // moved is asked after take reports true; without a moved hook the loop goes on through the
    // frame's other strokes.
    if (sequence.take(s->mods, s->key, commands, k.clock) && k.moved && k.moved()) break;
  }
}

std::string loadedShortcutHint(const api::Json* configState, const std::string& action) {
  return desktopkeys::shortcutHint(loadedShortcutOverrides(configState), action);
}

}  // namespace kivo::desktopui
