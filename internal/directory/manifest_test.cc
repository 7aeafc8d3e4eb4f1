/*
 * Checks the manifest rules on small trees built in code and on edited JSON. Dir, File and Tree
 * assemble a manifest, and Err turns the outcome of Validate into text, with an empty string for
 * an accepted tree. The Decode test starts from the output of Encode and changes one spot at a
 * time, so each refusal can be traced to that edit.
 */
#include "internal/directory/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kivo::directory {
namespace {

// Validation looks at the form of a digest only, so any 64 lower-case hex digits will do and no
// file content is needed.
const std::string kHash(64, 'a');

// The braces fill Entry by position, so reordering its fields would change the meaning of these
// helpers.
Entry Dir(std::string path, int64_t root = 0) { return Entry{root, std::move(path), true, 0, 0, ""}; }
Entry File(std::string path, int64_t file, int64_t size, int64_t root = 0) {
  return Entry{root, std::move(path), false, file, size, kHash};
}

// A directory root "r" holding `entries` below its own entry.
Manifest Tree(std::vector<Entry> below) {
  Manifest m;
  m.Roots = {Root{"r", true}};
  // The root's own entry goes first, because whatever lies below is refused without a parent
  // already listed.
  m.Entries = {Dir("")};
  for (auto& e : below) m.Entries.push_back(std::move(e));
  return m;
}

std::string Err(const Manifest& m, const std::vector<int64_t>& sizes) {
  auto r = m.Validate(sizes);
  return r ? "" : r.error().Text();
}

// Many names sit next to a limit: "COM0" is reserved and "COM10" is not, C2 9F is a control
// character and C2 A0 is not. "..." falls to the trailing dot rule, while ".profile" has an empty
// part before its dot and passes.
TEST(ValidName, Rules) {
  for (std::string bad : std::vector<std::string>{
           "", ".", "..", "...", "a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "trail.",
           "trail ", "CON", "con", "aux.tar.gz", "lpt1", "Com0.txt", "NUL.x", std::string(256, 'a'),
           "\x01x", "x\x7f", "\xc2\x85x", "\xc2\x9f", "\xff", std::string(86, '\0')}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
  std::string multibyte;
  // The limit counts bytes, not characters: 85 characters of three bytes make 255, and one more
  // letter is too much.
  for (int i = 0; i < 85; ++i) multibyte += "語";  // 255 bytes
  for (std::string good : std::vector<std::string>{"a", "COM10", "CONSOLE", ".profile", "é.txt", "\xc2\xa0x",
                                                   std::string(255, 'a'), multibyte}) {
    EXPECT_TRUE(ValidName(good)) << good;
  }
  EXPECT_FALSE(ValidName(multibyte + "a"));
}

TEST(Key, FoldsCaseAndNormalisation) {
  // Needs both steps: folding turns "ß" into "ss", and normalisation joins "a" with the combining
  // mark into the single letter "ä".
  EXPECT_EQ(Key("Straße/Ä"), Key("STRASSE/a\u0308"));
  EXPECT_EQ(Key("\u00e9"), Key("e\u0301"));
  EXPECT_NE(Key("a/b"), Key("a-b"));
}

// The refusals share one message, so a row proves its rule only if it breaks nothing else. Keep
// that in mind when adding one.
TEST(Validate, TreeRules) {
  struct Case {
    const char* name;
    Manifest m;
    std::vector<int64_t> sizes;
    bool ok;
  };
  // Gives a path of n components: many(3) is "d/d/d".
  auto many = [](int n) {
    std::string p = "d";
    for (int i = 1; i < n; ++i) p += "/d";
    return p;
  };
  // Lists each level after its parent. At 65 levels the longest path has only 129 bytes, so the
  // component count is the one limit it breaks.
  auto chain = [&](int n) {
    std::vector<Entry> e;
    for (int i = 1; i <= n; ++i) e.push_back(Dir(many(i)));
    return Tree(e);
  };
  Manifest single;
  single.Roots = {Root{"f.txt", false}};
  // A selected single file is a root whose own entry, with the empty path, is the file.
  single.Entries = {File("", 0, 3)};
  Manifest two_roots;
  two_roots.Roots = {Root{"a", true}, Root{"b", true}};
  // "x" and "X" would be twins in one root but do not clash across two.
  two_roots.Entries = {Dir("", 0), Dir("", 1), Dir("x", 0), Dir("X", 1)};
  Manifest missing_root = two_roots;
  // Leaves the second root without an entry of its own, which the check after the entry loop must
  // notice.
  missing_root.Entries = {Dir("", 0)};
  Manifest mismatch = single;
  mismatch.Roots[0].Directory = true;
  Manifest bad_root_name = single;
  bad_root_name.Roots[0].Name = "a:b";
  std::vector<Entry> long_dirs;
  {
    std::string p;
    // 17 components of 240 bytes and 16 slashes: 4096 bytes.
    for (int i = 0; i < 17; ++i) {
      p += (i ? "/" : "") + std::string(240, 'a');
      // Each prefix is listed as a directory, so the longest path has all its parents; 17
      // components stay well below 64.
      long_dirs.push_back(Dir(p));
    }
  }
  ASSERT_EQ(long_dirs.back().Path.size(), 4096u);
  auto too_long = long_dirs;
  // Only the last entry grows. Its final component has 241 bytes, still a valid length, and its
  // parent is unchanged, so the path limit alone is broken.
  too_long.back().Path += "a";
  const std::vector<Case> cases = {
      {"single file", single, {3}, true},
      {"single file, wrong size", single, {4}, false},
      {"unused declared size", single, {3, 1}, false},
      {"two roots, same name in each", two_roots, {}, true},
      {"root without its entry", missing_root, {}, false},
      {"root kind differs from its entry", mismatch, {3}, false},
      {"bad root name", bad_root_name, {3}, false},
      {"case twins in one directory", Tree({File("a.txt", 0, 1), File("A.TXT", 1, 1)}), {1, 1}, false},
      {"composed and decomposed", Tree({Dir("\u00e9"), Dir("e\u0301")}), {}, false},
      {"twins in different directories", Tree({Dir("d"), Dir("e"), Dir("d/a"), Dir("e/A")}), {}, true},
      {"child before parent", Tree({Dir("d/f"), Dir("d")}), {}, false},
      {"child below a file", Tree({File("d", 0, 1), Dir("d/f")}), {1}, false},
      {"directory with file index", Tree({Entry{0, "d", true, 7, 0, ""}}), {}, true},
      {"directory with size", Tree({Entry{0, "d", true, 0, 1, ""}}), {}, false},
      {"directory with digest", Tree({Entry{0, "d", true, 0, 0, kHash}}), {}, false},
      {"upper-case digest", Tree({Entry{0, "f", false, 0, 1, std::string(64, 'A')}}), {1}, false},
      {"short digest", Tree({Entry{0, "f", false, 0, 1, std::string(62, 'a')}}), {1}, false},
      {"file index used twice", Tree({File("a", 0, 1), File("b", 0, 1)}), {1}, false},
      {"file index out of range", Tree({File("a", 1, 1)}), {1}, false},
      {"negative size", Tree({File("a", 0, -1)}), {-1}, false},
      {"entry of another root", Tree({Entry{1, "d", true, 0, 0, ""}}), {}, false},
      {"empty component", Tree({Dir("d"), Dir("d//e")}), {}, false},
      {"dot component", Tree({Dir("d"), Dir("d/./e")}), {}, false},
      {"leading slash", Tree({Dir("/d")}), {}, false},
      {"64 components", chain(64), {}, true},
      {"65 components", chain(65), {}, false},
      {"path of 4096 bytes", Tree(long_dirs), {}, true},
      {"path of 4097 bytes", Tree(too_long), {}, false},
      {"2049 declared sizes", single, std::vector<int64_t>(2049, 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Err(c.m, c.sizes), c.ok ? "" : "invalid directory structure") << c.name;
  }
  // With no roots and no entries, even an empty list of sizes does not make a manifest valid.
  Manifest empty;
  EXPECT_EQ(Err(empty, {}), "invalid directory structure");
  Manifest too_many_roots;
  // Each root gets its entry, so the number of roots is the only thing wrong; removing one pair
  // brings it to the accepted 128.
  for (int i = 0; i < 129; ++i) {
    too_many_roots.Roots.push_back(Root{fmt::format("r{}", i), true});
    too_many_roots.Entries.push_back(Dir("", i));
  }
  EXPECT_EQ(Err(too_many_roots, {}), "invalid directory structure");
  too_many_roots.Roots.pop_back();
  too_many_roots.Entries.pop_back();
  EXPECT_EQ(Err(too_many_roots, {}), "");
}

TEST(Decode, BytesAndJson) {
  Manifest m = Tree({Dir("d"), File("d/f.txt", 0, 5)});
  const std::string json = Encode(m);
  // Pins the key order and the compact form, which comparing decoded manifests would not notice.
  EXPECT_TRUE(json.starts_with(R"({"roots":[{"name":"r","directory":true}],"entries":[{"root":0,"path":"",)"))
      << json;
  auto back = Decode(json, {5});
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(Decode(json + "\n  \n", {5}));

  auto err = [](std::string_view bytes, std::vector<int64_t> sizes = {5}) {
    auto r = Decode(bytes, sizes);
    return r ? std::string() : r.error().Text();
  };
  EXPECT_EQ(err(""), "invalid manifest size");
  // A byte that is not UTF-8 is refused before any JSON is parsed, under the same message as a
  // wrong size.
  EXPECT_EQ(err(json + "\xff"), "invalid manifest size");
  EXPECT_EQ(err(json + "{}"), "invalid manifest suffix");
  EXPECT_EQ(err(json + " x"), "invalid manifest suffix");
  EXPECT_EQ(err("{\"roots\":"), "invalid manifest");
  EXPECT_EQ(err("[]"), "invalid manifest");
  std::string extra = json;
  // Position 1 is just behind the opening brace, so the unknown key lands in the outermost object.
  extra.insert(1, R"("mode":1,)");
  EXPECT_EQ(err(extra), "invalid manifest");
  std::string entry_extra = json;
  // The eight characters replaced are "root":0 with its quotes, and find picks the first entry.
  entry_extra.replace(entry_extra.find(R"("root":0)"), 8, R"("root":0,"mode":1)");
  EXPECT_EQ(err(entry_extra), "invalid manifest");
  std::string fractional = json;
  fractional.replace(fractional.find(R"("root":0)"), 8, R"("root":1.5)");
  EXPECT_EQ(err(fractional), "invalid manifest");
  std::string huge = json;
  // This is the largest unsigned 64-bit value. It must be refused as out of range and not wrap to
  // a negative index.
  huge.replace(huge.find(R"("root":0)"), 8, R"("root":18446744073709551615)");
  EXPECT_EQ(err(huge), "invalid manifest");

  // The size bound is exact: padding with spaces reaches it.
  std::string at_limit = json + std::string(kMaxManifestBytes - json.size(), ' ');
  EXPECT_EQ(err(at_limit), "");
  // One space more is refused for its size, although white space after the value is otherwise
  // allowed.
  EXPECT_EQ(err(at_limit + " "), "invalid manifest size");
  // Structure errors come through unchanged.
  EXPECT_EQ(err(json, {6}), "invalid directory structure");
}

}  // namespace
}  // namespace kivo::directory
