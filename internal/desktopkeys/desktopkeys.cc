/*
 * Turns shortcut text into one canonical spelling, finds clashes between actions, and matches key
 * presses to commands. Binding text goes through Normalize first; Physical then resolves "mod" to
 * "ctrl", and clashes are judged on that form. Validate stops at the first fault, while Problems
 * gathers them so that ValidateEdit can refuse just those an edit adds. For dispatch,
 * shortcutCommands compiles bindings into strokes, and shortcutSequence::take compares them with a
 * press, keeping the first half of a two-chord shortcut between calls. An override replaces an
 * action's defaults as a whole, so an empty list unbinds it.
 */
#include "internal/desktopkeys/desktopkeys.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "internal/textutil/quote.h"

namespace kivo::desktopkeys {
namespace {

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Unlike Fields, keeps empty pieces: "ctrl++" gives "ctrl", "" and "". The result holds at least
// one piece, so callers may use back(). NormalizeChord turns down an empty key, which is why the
// plus character cannot be bound.
std::vector<std::string_view> SplitPlus(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('+', start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kPunct{{
    {"-", "minus"}, {"=", "equal"}, {",", "comma"}, {".", "period"}, {"/", "slash"},
    {";", "semicolon"}, {"'", "quote"}, {"[", "bracketleft"}, {"]", "bracketright"},
    {"\\", "backslash"}, {"`", "backquote"},
}};

// Must list the same names as KeyTable: a name found only here would normalize, yet get key code 0
// and not match a press.
const std::set<std::string, std::less<>>& NamedKeys() {
  static const auto* keys = new std::set<std::string, std::less<>>{
      "enter", "escape", "backspace", "tab", "space", "delete", "insert", "home", "end",
      "pageup", "pagedown", "arrowleft", "arrowright", "arrowup", "arrowdown", "minus",
      "equal", "comma", "period", "slash", "semicolon", "quote", "bracketleft",
      "bracketright", "backslash", "backquote", "f1", "f2", "f3", "f4", "f5", "f6", "f7",
      "f8", "f9", "f10", "f11", "f12"};
  return *keys;
}

constexpr std::array<std::string_view, 5> kModOrder{"ctrl", "alt", "shift", "super", "mod"};

std::optional<std::string_view> CanonicalModifier(std::string_view m) {
  if (m == "ctrl" || m == "control") return "ctrl";
  if (m == "alt" || m == "option") return "alt";
  if (m == "shift") return "shift";
  if (m == "super" || m == "meta" || m == "cmd" || m == "command" || m == "win") return "super";
  if (m == "mod" || m == "cmdorctrl" || m == "commandorcontrol") return "mod";
  return std::nullopt;
}

// Expects lower-case text, so "A" fails as a key. Example: "shift+control+=" takes "=" as the key
// and names it "equal", maps "control" to "ctrl", and is written back as "ctrl+shift+equal".
Result<std::string> NormalizeChord(std::string_view chord) {
  auto pieces = SplitPlus(chord);
  std::string key(pieces.back());
  for (const auto& [ch, name] : kPunct) {
    if (key == ch) key = std::string(name);
  }
  bool single = key.size() == 1 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9'));
  if (!single && !NamedKeys().count(key)) {
    return Fail(Error::New("unsupported shortcut key " + textutil::Quote(key)));
  }
  std::array<bool, 5> seen{};
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto canon = CanonicalModifier(pieces[i]);
    if (!canon) return Fail(Error::New("unsupported shortcut modifier " + textutil::Quote(pieces[i])));
    for (size_t k = 0; k < kModOrder.size(); ++k) {
      if (kModOrder[k] != *canon) continue;
      // Tested after aliases are resolved, so "cmd+super+a" counts as a repeat. "mod" and "ctrl"
      // still differ here; that pair collides in Physical.
      if (seen[k]) return Fail(Error::New("repeated shortcut modifier " + textutil::Quote(*canon)));
      seen[k] = true;
    }
  }
  std::string out;
  for (size_t k = 0; k < kModOrder.size(); ++k) {
    if (seen[k]) out.append(kModOrder[k]).push_back('+');
  }
  return out + key;
}

std::string JoinSpace(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(' ');
    out += v[i];
  }
  return out;
}

}  // namespace

// Built once and not freed, so pointers and views into it stay valid while the process runs. Order
// matters: a clash is reported on the later action and names the earlier one, and commands are
// matched in this order.
const std::vector<Action>& Catalogue() {
  static const auto* cat = new std::vector<Action>{
      {"global.toggleQuickPanel", "global", "打开快捷面板", {}},
      {"global.showMainWindow", "global", "打开主窗口", {}},
      {"global.showFavoritePanel", "global", "打开快捷面板并筛选已收藏", {}},
      {"global.toggleFloatingStack", "global", "悬浮收集 / 顺序粘贴", {"ctrl+alt+c"}},
      {"nav.settings", "window", "切换设置页", {"mod+comma"}},
      {"global.zoomIn", "window", "放大主界面", {"mod+equal", "mod+shift+equal"}},
      {"global.zoomOut", "window", "缩小主界面", {"mod+minus"}},
      {"nav.toggleSidebar", "history", "切换侧栏", {"ctrl+b"}},
      {"nav.allHistory", "window", "打开全部历史", {"mod+1"}},
      {"nav.devices", "window", "管理设备…", {"mod+2"}},
      {"nav.plugins", "window", "插件", {"mod+3"}},
      {"nav.audit", "window", "审计日志", {"mod+4"}},
      {"nav.favorites", "window", "打开已收藏", {"mod+shift+f"}},
      {"clipboard.favorite", "history", "切换收藏", {"f"}},
      {"clipboard.search", "history", "聚焦历史搜索框", {"mod+f"}},
      {"clipboard.toggleLayout", "history", "切换列表和网格", {"mod+shift+g"}},
      {"clipboard.editTags", "history", "编辑标签", {"t"}},
      {"clipboard.actions", "history", "动作", {"mod+k"}},
      {"clipboard.send", "history", "发送到设备", {"mod+shift+d"}},
      {"quickPanel.favorite", "panel", "切换收藏", {"mod+shift+f"}},
      {"quickPanel.favoritesFilter", "panel", "切换仅看已收藏", {"mod+f"}},
      {"quickPanel.actions", "panel", "打开动作菜单", {"mod+k"}},
      {"quickPanel.clear", "panel", "清空搜索和筛选", {"mod+backspace"}},
      {"stack.prev", "stack", "上一张", {"shift+arrowleft", "shift+arrowup"}},
      {"stack.next", "stack", "下一张", {"shift+arrowright", "shift+arrowdown"}},
      {"stack.paste", "stack", "粘贴当前项", {"ctrl+alt+shift+v"}},
      {"stack.exit", "stack", "退出悬浮", {"escape"}},
      {"quickPanel.windowIncrease", "panel", "放大快捷面板窗口", {"ctrl+equal"}},
      {"quickPanel.windowDecrease", "panel", "缩小快捷面板窗口", {"ctrl+minus"}},
      {"quickPanel.textIncrease", "panel", "放大快捷面板文字", {"ctrl+shift+equal"}},
      {"quickPanel.textDecrease", "panel", "缩小快捷面板文字", {"ctrl+shift+minus"}},
  };
  return *cat;
}

Result<std::string> Normalize(std::string_view shortcut) {
  std::string lower = Lower(shortcut);
  auto chords = Fields(lower);
  if (chords.empty() || chords.size() > 2) {
    return Fail(Error::New("shortcut requires one or two key combinations"));
  }
  std::vector<std::string> out;
  for (auto c : chords) {
    auto n = NormalizeChord(c);
    if (!n) return Fail(n.error());
    out.push_back(std::move(*n));
  }
  return JoinSpace(out);
}

// Rewrites "mod" as "ctrl" and normalizes again, because the modifier order changes: "shift+mod+f"
// becomes "shift+ctrl+f" and then "ctrl+shift+f". A chord that fails leaves an empty string in its
// place: "mod+ctrl+a" turns into "ctrl+ctrl+a", a repeat, and yields "". Callers must look for
// that, also as a stray space beside the other chord.
std::string Physical(std::string_view shortcut) {
  std::vector<std::string> out;
  for (auto chord : Fields(shortcut)) {
    auto pieces = SplitPlus(chord);
    std::string c;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i) c.push_back('+');
      c += (i + 1 < pieces.size() && pieces[i] == "mod") ? std::string("ctrl") : std::string(pieces[i]);
    }
    auto n = Normalize(c);
    out.push_back(n ? *n : std::string());
  }
  return JoinSpace(out);
}

// Takes one chord with its key spelled by name, so the last plus is the separator: "ctrl+comma"
// gives "ctrl+," and "shift+arrowleft" gives "shift+left".
std::string Accelerator(std::string_view chord) {
  size_t plus = chord.rfind('+');
  std::string_view prefix = plus == std::string_view::npos ? std::string_view() : chord.substr(0, plus + 1);
  std::string key(plus == std::string_view::npos ? chord : chord.substr(plus + 1));
  for (const auto& [ch, name] : kPunct) {
    if (key == name) key = std::string(ch);
  }
  if (key.size() > 4 && key.rfind("arrow", 0) == 0) key = key.substr(5);
  return std::string(prefix) + key;
}

// Both shortcuts must be in physical form, or "mod+f" and "ctrl+f" would look different. Between a
// global action and one of another scope, a single shared chord is a clash, even as the second
// chord. Otherwise "panel" and "stack" clash only within themselves, while "window" and "history"
// share one space: "ctrl+f" may serve both panel and history, but not both window and history.
bool Overlap(std::string_view scope_a, std::string_view a, std::string_view scope_b,
             std::string_view b) {
  if (scope_a != scope_b && (scope_a == "global" || scope_b == "global")) {
    for (auto x : Fields(a)) {
      for (auto y : Fields(b)) {
        if (x == y) return true;
      }
    }
    return false;
  }
  if ((scope_a == "panel") != (scope_b == "panel")) return false;
  if ((scope_a == "stack") != (scope_b == "stack")) return false;
  if (a == b) return true;
  // A single chord also blocks a longer shortcut that begins with it, since one press cannot both
  // run a command and wait for a second stroke. The space test keeps "ctrl+f" from matching
  // "ctrl+f1".
  auto prefix = [](std::string_view x, std::string_view y) {
    return y.size() > x.size() && y.substr(0, x.size()) == x && y[x.size()] == ' ';
  };
  return prefix(a, b) || prefix(b, a);
}

// Checks the form of the overrides first, then gathers the effective shortcuts of the whole
// catalogue and compares them. The quick_panel setting counts only when its action has no
// override.
Status Validate(const std::map<std::string, std::vector<std::string>>& overrides,
                std::string_view quick_panel) {
  std::map<std::string_view, const Action*> by_id;
  for (const auto& a : Catalogue()) by_id[a.id] = &a;
  for (const auto& [id, list] : overrides) {
    if (!by_id.count(id) || list.size() > 8) {
      return Fail(Error::New("unsupported shortcut action or too many bindings for " + textutil::Quote(id)));
    }
    for (const auto& s : list) {
      auto n = Normalize(s);
      if (!n) return Fail(Error::New(id + ": " + n.error().Text()).WithCause(n.error()));
    }
  }
  struct Binding {
    std::string scope, key, id;
  };
  std::vector<Binding> bindings;
  for (const auto& a : Catalogue()) {
    std::vector<std::string> shortcuts = a.defaults;
    if (auto it = overrides.find(a.id); it != overrides.end()) {
      shortcuts = it->second;
    } else if (a.id == "global.toggleQuickPanel" && !quick_panel.empty()) {
      shortcuts = {std::string(quick_panel)};
    }
    for (const auto& s : shortcuts) {
      auto n = Normalize(s);
      std::string phys = n ? Physical(*n) : std::string();
      // A chord that Physical could not resolve shows up as an empty string, or as a space at one
      // end when the other chord is good.
      if (phys.empty() || phys.find("  ") != std::string::npos || phys.front() == ' ' ||
          phys.back() == ' ') {
        return Fail(Error::New("repeated platform modifier for " + a.id));
      }
      for (const auto& b : bindings) {
        if (b.id != a.id && Overlap(a.scope, phys, b.scope, b.key)) {
          return Fail(Error::New("shortcut " + textutil::Quote(s) + " conflicts with " + b.id));
        }
      }
      bindings.push_back({a.scope, phys, a.id});
    }
  }
  return {};
}


namespace {

// The named keys in their fixed order, then the letters and digits; a
// key's code is its position plus one.
const std::vector<std::string>& KeyTable() {
  // Codes by position: enter is 1, backquote 26, f1 to f12 are 27 to 38, a to z are 39 to 64, and
  // 0 to 9 are 65 to 74. Inserting a name shifts the codes after it.
  static const auto* table = [] {
    auto* t = new std::vector<std::string>{
        "enter", "escape", "backspace", "tab", "space", "delete", "insert", "home", "end",
        "pageup", "pagedown", "arrowleft", "arrowright", "arrowup", "arrowdown", "minus",
        "equal", "comma", "period", "slash", "semicolon", "quote", "bracketleft",
        "bracketright", "backslash", "backquote"};
    for (int i = 1; i <= 12; ++i) t->emplace_back("f").append(std::to_string(i));
    for (char c = 'a'; c <= 'z'; ++c) t->push_back(std::string(1, c));
    for (char c = '0'; c <= '9'; ++c) t->push_back(std::string(1, c));
    return t;
  }();
  return *table;
}

// shortcutCommands passes normalized rather than physical text, so "mod" still arrives here. An
// unknown name adds no bit.
uint32_t ModifierBit(std::string_view name) {
  if (name == "ctrl" || name == "mod") return kStrokeCtrl;  // "mod" is Ctrl on Linux
  if (name == "alt") return kStrokeAlt;
  if (name == "shift") return kStrokeShift;
  if (name == "super") return kStrokeSuper;
  return 0;
}

// The chord for display: "ctrl+shift+f" -> "Ctrl+Shift+F", "shift+arrowleft"
// -> "Shift+left", "ctrl+comma" -> "Ctrl+,"; named keys stay lower case.
std::string DisplayChord(std::string_view chord) {
  std::string out = Accelerator(chord);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLabels{{
      {"ctrl+", "Ctrl+"}, {"alt+", "Alt+"}, {"shift+", "Shift+"}, {"super+", "Super+"}}};
  for (const auto& [from, to] : kLabels) {
    for (size_t p = out.find(from); p != std::string::npos; p = out.find(from, p + to.size())) {
      out.replace(p, from.size(), to);
    }
  }
  if (!out.empty()) {
    char& last = out.back();
    // A letter is raised only when it is the whole key: the f of "ctrl+f", but not the t of
    // "shift+left".
    bool alone = out.size() == 1 || out[out.size() - 2] == '+';
    if (alone && last >= 'a' && last <= 'z') last = static_cast<char>(last - 'a' + 'A');
  }
  return out;
}

}  // namespace

uint32_t shortcutKeyCode(std::string_view name) {
  const auto& table = KeyTable();
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] == name) return static_cast<uint32_t>(i + 1);
  }
  return 0;
}

// Accepts a key's name or its punctuation character, in either case: "ArrowLeft" gives 12, and ","
// becomes "comma" and gives 18.
uint32_t shortcutEventKey(std::string_view event_key) {
  std::string name = Lower(event_key);
  for (const auto& [ch, named] : kPunct) {
    if (name == ch) name = std::string(named);
  }
  return shortcutKeyCode(name);
}

std::string_view shortcutKeyName(uint32_t code) {
  const auto& table = KeyTable();
  if (code == 0 || code > table.size()) return {};
  return table[code - 1];
}

// Needs a normalized chord, as names are compared exactly. "shift+mod+f" gives key 44 with the
// Ctrl and Shift bits.
shortcutStroke parseStroke(std::string_view chord) {
  if (chord.empty()) return {};
  auto parts = SplitPlus(chord);
  shortcutStroke s;
  s.key = shortcutKeyCode(parts.back());
  for (size_t i = 0; i + 1 < parts.size(); ++i) s.mods |= ModifierBit(parts[i]);
  return s;
}

std::string recordStroke(uint32_t mods, uint32_t key) {
  std::string_view name = shortcutKeyName(key);
  if (name.empty()) return {};
  std::string out;
  if (mods & kStrokeCtrl) out += "ctrl+";
  if (mods & kStrokeAlt) out += "alt+";
  if (mods & kStrokeShift) out += "shift+";
  if (mods & kStrokeSuper) out += "super+";
  return out.append(name);
}

// Returns true if the press was used, including one that merely starts a two-chord shortcut. A
// press that does not complete the pending pair is not lost: it is tried again as a first stroke.
// In both scans the first match in commands wins.
bool shortcutSequence::take(uint32_t mods, uint32_t key, const std::vector<shortcutCommand>& commands,
                            const runtime::Clock& clock) {
  runtime::TimePoint now = clock.Now();
  // Copied out before the object is reset. Because of the reset, a pending stroke lasts for one
  // further press, whatever that is, and a handler that calls take again finds no old state.
  shortcutStroke pending = first;
  bool armed = pending.key != 0 && now < until;
  *this = {};
  shortcutStroke stroke{mods, key};
  if (armed) {
    for (const auto& c : commands) {
      if (c.second.key != 0 && c.first == pending && c.second == stroke) {
        if (c.run) c.run();
        return true;
      }
    }
  }
  for (const auto& c : commands) {
    // Without the zero test, a press of an unknown key could match a command whose first stroke is
    // empty.
    if (c.first.key == 0 || !(c.first == stroke)) continue;
    if (c.second.key != 0) {
      first = stroke;
      until = now + kSecondStrokeWindow;
    } else if (c.run) {
      c.run();
    }
    return true;
  }
  return false;
}

// A null result means an unknown id, an empty list an unbound action. The pointer may lead into
// overrides, so it must not outlive that map or the entry in it.
const std::vector<std::string>* effectiveBindings(const Overrides& overrides, std::string_view id) {
  for (const auto& a : Catalogue()) {
    if (a.id != id) continue;
    if (auto it = overrides.find(a.id); it != overrides.end()) return &it->second;
    return &a.defaults;
  }
  return nullptr;
}

// Actions without a handler and bindings that fail to normalize are skipped, so one bad entry
// leaves the action's others working.
std::vector<shortcutCommand> shortcutCommands(const Overrides& overrides,
                                              const std::map<std::string, std::function<void()>, std::less<>>& handlers) {
  std::vector<shortcutCommand> out;
  out.reserve(Catalogue().size() + 6);
  for (const auto& a : Catalogue()) {
    auto handler = handlers.find(a.id);
    if (handler == handlers.end()) continue;
    const std::vector<std::string>* bindings = &a.defaults;
    if (auto it = overrides.find(a.id); it != overrides.end()) bindings = &it->second;
    for (const auto& b : *bindings) {
      auto canonical = Normalize(b);
      if (!canonical) continue;
      std::string_view text = *canonical;
      // Without a space, npos makes substr take the whole text, and c.second keeps its zero key,
      // which take reads as a one-chord command.
      size_t space = text.find(' ');
      shortcutCommand c;
      c.first = parseStroke(text.substr(0, space));
      if (space != std::string_view::npos) c.second = parseStroke(text.substr(space + 1));
      c.run = handler->second;
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::string formatShortcutBindings(const std::vector<std::string>& bindings) {
  std::string out;
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (i) out += " / ";
    auto canonical = Normalize(bindings[i]);
    if (!canonical) {
      out += bindings[i];
      continue;
    }
    std::string physical = Physical(*canonical);
    auto chords = Fields(physical);
    for (size_t k = 0; k < chords.size(); ++k) {
      if (k) out.push_back(' ');
      out += DisplayChord(chords[k]);
    }
  }
  return out;
}

std::string shortcutHint(const Overrides& overrides, std::string_view id) {
  const auto* bindings = effectiveBindings(overrides, id);
  return bindings ? formatShortcutBindings(*bindings) : std::string();
}

// An index outside the list, such as -1, appends. Duplicates are judged by physical form and the
// earlier entry stays: adding "mod+b" to a list holding "ctrl+b" changes nothing. Replacing an
// entry with a copy of an earlier one therefore shortens the list.
std::vector<std::string> mergeShortcutBinding(const std::vector<std::string>& list, int index, std::string text) {
  std::vector<std::string> merged = list;
  if (index >= 0 && static_cast<size_t>(index) < merged.size()) {
    merged[static_cast<size_t>(index)] = std::move(text);
  } else {
    merged.push_back(std::move(text));
  }
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (auto& b : merged) {
    auto canonical = Normalize(b);
    std::string key = canonical ? Physical(*canonical) : b;
    if (seen.insert(key).second) out.push_back(std::move(b));
  }
  return out;
}

// Applies the rules of Validate but carries on after a fault. The fields tell the kinds apart: an
// empty binding means an unknown id or more than 8 entries, a binding without other means unusable
// text, and both filled mean a clash.
std::vector<ShortcutProblem> Problems(const Overrides& overrides, std::string_view quick_panel) {
  std::vector<ShortcutProblem> out;
  std::set<std::string_view> known;
  for (const auto& a : Catalogue()) known.insert(a.id);
  for (const auto& [id, list] : overrides) {
    if (!known.count(id) || list.size() > 8) out.push_back({id, "", ""});
  }
  struct Binding {
    std::string_view scope, id;
    std::string key;
  };
  std::vector<Binding> bindings;
  for (const auto& a : Catalogue()) {
    std::vector<std::string> shortcuts = a.defaults;
    if (auto it = overrides.find(a.id); it != overrides.end()) {
      shortcuts = it->second;
    } else if (a.id == "global.toggleQuickPanel" && !quick_panel.empty()) {
      shortcuts = {std::string(quick_panel)};
    }
    for (const auto& s : shortcuts) {
      auto n = Normalize(s);
      std::string phys = n ? Physical(*n) : std::string();
      // A chord naming mod and ctrl together resolves to an empty chord.
      if (phys.empty() || phys.find("  ") != std::string::npos || phys.front() == ' ' || phys.back() == ' ') {
        out.push_back({a.id, s, ""});
        continue;
      }
      for (const auto& b : bindings) {
        // Holds the physical text, so ValidateEdit does not take respelling "mod+f" as "ctrl+f"
        // for a new problem.
        if (b.id != a.id && Overlap(a.scope, phys, b.scope, b.key)) out.push_back({a.id, phys, std::string(b.id)});
      }
      bindings.push_back({a.scope, a.id, phys});
    }
  }
  return out;
}

// Faults already present in before do not block the edit, so a user with an old clash can still
// change other shortcuts. The first new fault is the one reported.
Status ValidateEdit(const Overrides& before, const Overrides& after, std::string_view quick_panel) {
  auto old_problems = Problems(before, quick_panel);
  for (const auto& p : Problems(after, quick_panel)) {
    if (std::find(old_problems.begin(), old_problems.end(), p) != old_problems.end()) continue;
    std::string what = p.other.empty() ? (p.binding.empty() ? "unsupported shortcut action or too many bindings"
                                                            : "unsupported shortcut " + textutil::Quote(p.binding))
                                       : "shortcut " + textutil::Quote(p.binding) + " conflicts with " + p.other;
    return Fail(Error::New(what + " for " + p.id));
  }
  return {};
}

}  // namespace kivo::desktopkeys
