/*
 * Exercises the shortcut library from text to matched command: normalising, resolving "mod",
 * overlap and override checks, key codes and strokes, display text, command lists, two-stroke
 * sequences and edit validation. Most tests are tables or direct calls on pure functions, so they
 * share nothing. The command and sequence tests go through a small helper that builds a command
 * list with counting handlers; strokes are then run or fed in by hand, and the counts show which
 * action fired. Timing comes from a fake clock, so the one-second limit is tested without waiting.
 */
#include "internal/desktopkeys/desktopkeys.h"

#include <gtest/gtest.h>

#include "internal/runtime/clock.h"

namespace kivo::desktopkeys {
namespace {

TEST(Normalize, FormsAndErrors) {
  // An expected value that starts with "!" is an error text; the mark is stripped before the
  // comparison. Some rows pin the order of work: "ctrl + v" splits at white space into three
  // pieces and fails on the chord count, and "foo+f13" reports the key although the modifier is
  // unknown too, so the key is checked first.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Ctrl+Shift+V", "ctrl+shift+v"}, {"shift+ctrl+v", "ctrl+shift+v"},
      {"CmdOrCtrl+K", "mod+k"},         {"Option+X", "alt+x"},
      {"Win+V", "super+v"},             {"ctrl+-", "ctrl+minus"},
      {"ctrl+k  ctrl+c", "ctrl+k ctrl+c"}, {"mod+shift+=", "shift+mod+equal"},
      {"", "!shortcut requires one or two key combinations"},
      {"a b c", "!shortcut requires one or two key combinations"},
      {"ctrl + v", "!shortcut requires one or two key combinations"},
      {"ctrl+control+x", "!repeated shortcut modifier \"ctrl\""},
      {"hyper+x", "!unsupported shortcut modifier \"hyper\""},
      {"ctrl+f13", "!unsupported shortcut key \"f13\""},
      {"ctrl+", "!unsupported shortcut key \"\""},
      {"foo+f13", "!unsupported shortcut key \"f13\""},
  };
  for (const auto& c : cases) {
    auto r = Normalize(c.in);
    if (c.out[0] == '!') {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.out.substr(1));
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.out);
    }
  }
}

// Resolving "mod" can make a chord name the same modifier twice: "ctrl+mod+k" turns into
// "ctrl+ctrl+k", which does not normalise, so the result is empty. In a two-chord shortcut both
// chords are resolved.
TEST(Physical, ResolvesMod) {
  EXPECT_EQ(Physical("mod+k"), "ctrl+k");
  EXPECT_EQ(Physical("ctrl+mod+k"), "");
  EXPECT_EQ(Physical("mod+k mod+c"), "ctrl+k ctrl+c");
}

// Only keys whose accelerator spelling differs are rewritten ("equal" to "=", "arrowup" to "up");
// "escape" stays, and so does "mod", which is not resolved here.
TEST(Accelerator, Spelling) {
  EXPECT_EQ(Accelerator("mod+shift+equal"), "mod+shift+=");
  EXPECT_EQ(Accelerator("shift+arrowup"), "shift+up");
  EXPECT_EQ(Accelerator("escape"), "escape");
  EXPECT_EQ(Accelerator("ctrl+backslash"), "ctrl+\\");
}

TEST(Overlap, ScopeRules) {
  EXPECT_TRUE(Overlap("global", "ctrl+alt+c", "stack", "ctrl+alt+c"));
  // The same chord may serve a panel action and a window action, so equal text alone is no clash;
  // the scopes must meet as well.
  EXPECT_FALSE(Overlap("panel", "ctrl+f", "window", "ctrl+f"));
  // A single chord clashes with a two-chord shortcut that starts with it, since one press would
  // have to mean both.
  EXPECT_TRUE(Overlap("window", "ctrl+k", "history", "ctrl+k ctrl+c"));
  // The prefix must end at a chord boundary: "ctrl+k" begins the text "ctrl+kk" but is a different
  // chord.
  EXPECT_FALSE(Overlap("window", "ctrl+k", "history", "ctrl+kk"));
  EXPECT_TRUE(Overlap("panel", "ctrl+f", "panel", "ctrl+f"));
}

TEST(Validate, DefaultsOverridesAndConflicts) {
  // Adding or removing a catalogue action changes this number.
  EXPECT_EQ(Catalogue().size(), 31u);
  EXPECT_TRUE(Validate({}, ""));
  // The floating stack's default uses the same keys, so the Quick Panel text alone, without an
  // override, causes the clash.
  auto st = Validate({}, "ctrl+alt+c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "shortcut \"ctrl+alt+c\" conflicts with global.toggleQuickPanel");

  // The nine bindings are identical, yet the error is about their number, so the count is checked
  // before duplicates could be reported.
  std::vector<std::string> nine(9, "ctrl+1");
  EXPECT_EQ(Validate({{"nav.audit", nine}}, "").error().Text(),
            "unsupported shortcut action or too many bindings for \"nav.audit\"");
  // An unknown id is refused even when its list is empty and there is no binding to check.
  EXPECT_EQ(Validate({{"nope", {}}}, "").error().Text(),
            "unsupported shortcut action or too many bindings for \"nope\"");
  // Each modifier is valid on its own; the chord fails because "mod" resolves to the "ctrl"
  // already in it.
  EXPECT_EQ(Validate({{"nav.audit", {"ctrl+mod+x"}}}, "").error().Text(),
            "repeated platform modifier for nav.audit");
  auto bad = Validate({{"nav.audit", {"hyper+x"}}}, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "nav.audit: unsupported shortcut modifier \"hyper\"");
  // The action id is put in front of the normaliser's message, and the original error stays
  // reachable as the cause.
  EXPECT_NE(bad.error().Cause(), nullptr);

  // Removing the floating stack's default frees its keys for the panel.
  EXPECT_TRUE(Validate({{"global.toggleFloatingStack", {}}}, "ctrl+alt+c"));
}

TEST(ShortcutKeys, TableReadsBothWays) {
  EXPECT_EQ(shortcutKeyCode("enter"), 1u);
  EXPECT_EQ(shortcutKeyName(shortcutKeyCode("f12")), "f12");
  EXPECT_EQ(shortcutKeyCode("f12"), 38u);
  EXPECT_EQ(shortcutKeyCode("a"), 39u);
  // The named keys end at 38, the letters take 39 to 64 and the digits 65 to 74, so "9", the last
  // of the ten, is 74.
  EXPECT_EQ(shortcutKeyCode("9"), 38u + 26 + 10);
  EXPECT_EQ(shortcutKeyCode("hyper"), 0u);
  EXPECT_EQ(shortcutKeyName(0), "");
  EXPECT_EQ(shortcutKeyName(1000), "");
  // The element layer's names of key events.
  EXPECT_EQ(shortcutEventKey("ArrowUp"), shortcutKeyCode("arrowup"));
  EXPECT_EQ(shortcutEventKey("Space"), shortcutKeyCode("space"));
  EXPECT_EQ(shortcutEventKey(","), shortcutKeyCode("comma"));
  EXPECT_EQ(shortcutEventKey("K"), shortcutKeyCode("k"));
  EXPECT_EQ(shortcutEventKey("F5"), shortcutKeyCode("f5"));
  // A modifier pressed alone has no key name and gives 0, so it cannot be recorded or matched as a
  // stroke.
  EXPECT_EQ(shortcutEventKey("Shift_L"), 0u);
}

TEST(ShortcutKeys, ParseAndRecordStrokes) {
  EXPECT_EQ(parseStroke(""), shortcutStroke{});
  EXPECT_EQ(parseStroke("ctrl+shift+k"), (shortcutStroke{kStrokeCtrl | kStrokeShift, shortcutKeyCode("k")}));
  // mod is Ctrl, and naming both gives the same bit.
  EXPECT_EQ(parseStroke("ctrl+mod+x"), (shortcutStroke{kStrokeCtrl, shortcutKeyCode("x")}));
  // Parsing is lenient where normalising is not: the unknown modifier is dropped and a bare "x"
  // remains. Text that may be malformed has to be normalised first.
  EXPECT_EQ(parseStroke("hyper+x"), (shortcutStroke{0, shortcutKeyCode("x")}));
  EXPECT_EQ(parseStroke("ctrl+f13").key, 0u);

  // The order comes from the recorder, not from how the bits are combined, so the text is already
  // in normal form.
  EXPECT_EQ(recordStroke(kStrokeShift | kStrokeCtrl, shortcutKeyCode("k")), "ctrl+shift+k");
  EXPECT_EQ(recordStroke(kStrokeSuper | kStrokeAlt, shortcutKeyCode("tab")), "alt+super+tab");
  EXPECT_EQ(recordStroke(0, shortcutKeyCode("escape")), "escape");
  EXPECT_EQ(recordStroke(kStrokeCtrl, 0), "");
  // What is recorded parses back to the stroke pressed.
  EXPECT_EQ(parseStroke(recordStroke(kStrokeCtrl | kStrokeAlt, shortcutKeyCode("comma"))),
            (shortcutStroke{kStrokeCtrl | kStrokeAlt, shortcutKeyCode("comma")}));
}

TEST(ShortcutDisplay, FormatsBindings) {
  // Modifiers and single letters are capitalised, while named keys keep their lower-case
  // accelerator spelling, hence "Shift+left" and "Super+f4". The "hyper+x" row has no normal form
  // and is shown as typed.
  struct Case {
    std::vector<std::string> in;
    std::string out;
  } cases[] = {
      {{"mod+comma"}, "Ctrl+,"},
      {{"mod+shift+f"}, "Ctrl+Shift+F"},
      {{"mod+equal", "mod+shift+equal"}, "Ctrl+= / Ctrl+Shift+="},
      {{"shift+arrowleft"}, "Shift+left"},
      {{"mod+backspace"}, "Ctrl+backspace"},
      {{"escape"}, "escape"},
      {{"t"}, "T"},
      {{"ctrl+k ctrl+s"}, "Ctrl+K Ctrl+S"},
      {{"Ctrl+Alt+V"}, "Ctrl+Alt+V"},
      {{"super+f4"}, "Super+f4"},
      {{"hyper+x"}, "hyper+x"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatShortcutBindings(c.in), c.out) << c.out;

  EXPECT_EQ(shortcutHint({}, "nav.settings"), "Ctrl+,");
  EXPECT_EQ(shortcutHint({}, "no.such.action"), "");
  // An override with an empty list hides the default instead of falling back to it.
  EXPECT_EQ(shortcutHint({{"nav.settings", {}}}, "nav.settings"), "");
  EXPECT_EQ(shortcutHint({{"nav.settings", {"ctrl+k ctrl+s", "f"}}}, "nav.settings"), "Ctrl+K Ctrl+S / F");
  // The Quick Panel text does not stand in for its action here.
  EXPECT_EQ(shortcutHint({}, "global.toggleQuickPanel"), "");
}

// A command list over a handful of actions that counts what ran.
struct Commands {
  // Counts start at zero on first access, so a test may read the entry of an action that has not
  // run.
  std::map<std::string, int> ran;
  std::vector<shortcutCommand> list;
  Commands(const Commands&) = delete;  // the handlers hold `this`
  explicit Commands(const Overrides& overrides) {
    std::map<std::string, std::function<void()>, std::less<>> handlers;
    // This order has no effect on the list built below, which follows the catalogue:
    // clipboard.favorite comes before clipboard.search there, though it is named after it here.
    for (const char* id : {"nav.settings", "clipboard.search", "clipboard.favorite", "nav.audit", "clipboard.actions"}) {
      // The captured id points to a string literal, so it stays valid after the loop ends.
      handlers[id] = [this, id] { ++ran[id]; };
    }
    list = shortcutCommands(overrides, handlers);
  }
};

// An unknown name gives 0, the same as "no key", so a misspelt name in a test would look like an
// empty stroke.
uint32_t K(std::string_view name) { return shortcutKeyCode(name); }

TEST(ShortcutCommands, BuildsFromOverridesAndDefaults) {
  Commands c(Overrides{{"nav.audit", {}}, {"clipboard.favorite", {"hyper+x", "c", "ctrl+k ctrl+s"}}});
  // Catalogue order; nav.audit unbound; the binding without a normal form skipped.
  ASSERT_EQ(c.list.size(), 5u);
  // The five entries are one for nav.settings, two for clipboard.favorite, then one each for
  // clipboard.search and clipboard.actions.
  EXPECT_EQ(c.list[0].first, (shortcutStroke{kStrokeCtrl, K("comma")}));
  EXPECT_EQ(c.list[1].first, (shortcutStroke{0, K("c")}));
  EXPECT_EQ(c.list[2].first, (shortcutStroke{kStrokeCtrl, K("k")}));
  EXPECT_EQ(c.list[2].second, (shortcutStroke{kStrokeCtrl, K("s")}));
  EXPECT_EQ(c.list[3].first, (shortcutStroke{kStrokeCtrl, K("f")}));
  EXPECT_EQ(c.list[4].first, (shortcutStroke{kStrokeCtrl, K("k")}));
  EXPECT_EQ(c.list[4].second.key, 0u);
  c.list[1].run();
  EXPECT_EQ(c.ran["clipboard.favorite"], 1);
}

TEST(ShortcutSequence, MatchesOneAndTwoStrokes) {
  runtime::FakeClock clock;
  Commands c(Overrides{{"nav.audit", {"ctrl+k ctrl+s"}}});
  // One sequence is used through the whole test, so each step starts from the pending state the
  // step before left behind.
  shortcutSequence seq;

  // Exact modifier sets: Ctrl+Shift+F is not Ctrl+F.
  EXPECT_FALSE(seq.take(kStrokeCtrl | kStrokeShift, K("f"), c.list, clock));
  EXPECT_TRUE(seq.take(kStrokeCtrl, K("f"), c.list, clock));
  EXPECT_EQ(c.ran["clipboard.search"], 1);

  // Ctrl+K starts the sequence (the earlier two-stroke command wins over
  // clipboard.actions' one-stroke Ctrl+K); Ctrl+S within 1 s completes it.
  EXPECT_TRUE(seq.take(kStrokeCtrl, K("k"), c.list, clock));
  EXPECT_EQ(c.ran["nav.audit"], 0);
  EXPECT_EQ(c.ran["clipboard.actions"], 0);
  EXPECT_NE(seq.first.key, 0u);
  // The window is one second and the limit itself is excluded: 999 ms is still in time, while the
  // full second used further down is too late.
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(seq.take(kStrokeCtrl, K("s"), c.list, clock));
  EXPECT_EQ(c.ran["nav.audit"], 1);
  // Completing a sequence clears it; otherwise a second Ctrl+S would run the command again.
  EXPECT_EQ(seq.first, shortcutStroke{});

  // After a full second the second stroke is a fresh first stroke, which no
  // command starts.
  EXPECT_TRUE(seq.take(kStrokeCtrl, K("k"), c.list, clock));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(seq.take(kStrokeCtrl, K("s"), c.list, clock));
  EXPECT_EQ(c.ran["nav.audit"], 1);

  // A stroke that does not complete the pending one ends it and acts alone.
  EXPECT_TRUE(seq.take(kStrokeCtrl, K("k"), c.list, clock));
  EXPECT_TRUE(seq.take(kStrokeCtrl, K("comma"), c.list, clock));
  EXPECT_EQ(c.ran["nav.settings"], 1);
  // Ctrl+comma has already ended the pending Ctrl+K, so this Ctrl+S has nothing to complete, and
  // the nav.audit count stays at 1.
  EXPECT_FALSE(seq.take(kStrokeCtrl, K("s"), c.list, clock));
  EXPECT_EQ(c.ran["nav.audit"], 1);
}

TEST(MergeShortcutBinding, ReplacesAppendsAndDropsDuplicates) {
  using L = std::vector<std::string>;
  // An index outside the list, whether -1 or past the end as with 5 below, means append.
  EXPECT_EQ(mergeShortcutBinding({}, -1, "ctrl+x"), (L{"ctrl+x"}));
  EXPECT_EQ(mergeShortcutBinding({"mod+a", "mod+b"}, 1, "ctrl+c"), (L{"mod+a", "ctrl+c"}));
  EXPECT_EQ(mergeShortcutBinding({"mod+a"}, 5, "ctrl+c"), (L{"mod+a", "ctrl+c"}));
  // The same physical binding is kept once, in its first text.
  EXPECT_EQ(mergeShortcutBinding({"mod+a", "mod+b"}, -1, "ctrl+a"), (L{"mod+a", "mod+b"}));
  // Replacing entry 0 gives "ctrl+b", "mod+b"; both are physically ctrl+b, so the later one is
  // dropped and one entry remains.
  EXPECT_EQ(mergeShortcutBinding({"mod+a", "mod+b"}, 0, "ctrl+b"), (L{"ctrl+b"}));
  // Entries without a normal form compare by their text.
  EXPECT_EQ(mergeShortcutBinding({"hyper+x", "hyper+x"}, -1, "ctrl+x"), (L{"hyper+x", "ctrl+x"}));
}

TEST(ValidateEdit, RefusesOnlyNewProblems) {
  // The before table decides what is tolerated: a clash present in both tables passes, while one
  // found only in the after table is refused. In the nav.devices row, "ctrl+comma" is new and
  // meets the default of nav.settings, so the edit fails although the older nav.audit clash is
  // accepted.
  struct Case {
    const char* name;
    Overrides before, after;
    std::string quick;
    bool ok;
  } cases[] = {
      {"ctrl+f for favourite clashes with the search", {}, {{"clipboard.favorite", {"ctrl+f"}}}, "", false},
      {"ctrl+k for a window action clashes with history's actions", {}, {{"nav.audit", {"ctrl+k"}}}, "", false},
      {"ctrl+k for a stack action is free", {}, {{"stack.exit", {"ctrl+k"}}}, "", true},
      {"a global chord used in any scope", {}, {{"global.showMainWindow", {"shift+arrowleft"}}}, "", false},
      {"two strokes starting with another's chord", {}, {{"nav.audit", {"ctrl+b ctrl+x"}}}, "", false},
      {"mod and ctrl in one chord", {}, {{"nav.audit", {"mod+ctrl+x"}}}, "", false},
      {"the quick panel text stands in for its action", {}, {{"stack.exit", {"ctrl+alt+v"}}}, "Ctrl+Alt+V", false},
      {"unless its action has an entry",
       {}, {{"global.toggleQuickPanel", {}}, {"stack.exit", {"ctrl+alt+v"}}}, "Ctrl+Alt+V", true},
      {"an old unknown entry does not block another edit",
       {{"old.action", {"ctrl+q"}}}, {{"old.action", {"ctrl+q"}}, {"nav.audit", {"ctrl+9"}}}, "", true},
      {"an old clash does not block another edit",
       {{"nav.audit", {"ctrl+f"}}}, {{"nav.audit", {"ctrl+f"}}, {"nav.devices", {"ctrl+8"}}}, "", true},
      {"but a new clash beside it is refused",
       {{"nav.audit", {"ctrl+f"}}}, {{"nav.audit", {"ctrl+f"}}, {"nav.devices", {"ctrl+comma"}}}, "", false},
      {"removing everything is always fine", {{"nav.audit", {"ctrl+f"}}}, {}, "ctrl+alt+c", true},
  };
  for (const auto& c : cases) {
    auto st = ValidateEdit(c.before, c.after, c.quick);
    EXPECT_EQ(bool(st), c.ok) << c.name << (st ? "" : ": " + st.error().Text());
  }
  // An old problem is listed on its row.
  auto problems = Problems({{"nav.audit", {"ctrl+f"}}}, "");
  ASSERT_FALSE(problems.empty());
  // The problem is listed under clipboard.search, whose binding the user did not touch, with the
  // overridden nav.audit as the other side.
  EXPECT_EQ(problems[0], (ShortcutProblem{"clipboard.search", "ctrl+f", "nav.audit"}));
}

}  // namespace
}  // namespace kivo::desktopkeys
