/*
 * Checks which tags the classifier gives a clip, in which order, and how the CSV reader splits
 * records. Most tests get a classifier from Must or CheckedNew and hand it with a text to
 * Classify, which runs Process against an in-memory context and returns the tags recorded there.
 * Tag lists are compared whole, so a missing, extra or reordered tag fails the case. Two table
 * tests look at large rule sets: one starts each case from a fresh set, the other carries one set
 * through its steps, whose order therefore matters.
 */
#include "internal/plugins/builtinclassify/classifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/plugins/builtinclassify/csv.h"
#include "plugin/item_prefix.h"

namespace kivo::builtinclassify {
namespace {

// A context that gives its item's text cut as well as whole, counting the
// whole items given.
class Tags final : public plugin::ProcessContext, public plugin::ItemPrefixSource {
 public:
  Tags(std::string type, std::string text) {
    item_.type = std::move(type);
    item_.text = std::move(text);
  }
  // The limit is tested before the tag is stored, so a refused tag never shows up in the recorded
  // list.
  Status AddTag(const std::string& tag) override {
    if (tags.size() >= limit) return Fail(Error::New("too many tags"));
    tags.push_back(tag);
    return Ok();
  }
  std::string Event() const override { return "clipboard.captured"; }
  // Counts the call, so that Classify can tell whether Process asked for the uncut text.
  plugin::Item GetItem() const override {
    ++wholes;
    return item_;
  }
  // Cuts the text of a copy; the stored item stays whole, and the call is not counted as a whole
  // read.
  plugin::Item GetItemPrefix(size_t max_text_bytes) const override {
    plugin::Item it = item_;
    it.text = std::string(plugin::TextPrefix(it.text, max_text_bytes));
    return it;
  }
  plugin::Policy GetPolicy() const override { return {}; }
  Status RemoveTag(const std::string&) override { return Ok(); }
  Status SetExpire(std::chrono::milliseconds) override { return Ok(); }
  Status SetPersist(bool) override { return Ok(); }
  Status SetSync(bool) override { return Ok(); }
  std::vector<std::string> tags;
  // More than any case here adds, so only the test that lowers it meets the refusal.
  size_t limit = 32;
  mutable int wholes = 0;

 private:
  plugin::Item item_;
};

using TagList = std::vector<std::string>;

// The cast removes only the const that the parameter adds: the tests pass objects held by
// shared_ptr<Classifier>, which are not const themselves, so calling the non-const Process on them
// is well defined.
TagList Classify(const Classifier& c, std::string text, std::string type = "text") {
  Tags t(std::move(type), std::move(text));
  auto s = const_cast<Classifier&>(c).Process(runtime::Context::Background(), t);
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  // Only the scanned start of a text is asked for, never the whole.
  EXPECT_EQ(t.wholes, 0);
  return t.tags;
}

// Gives nullptr after recording a failure when the settings are refused. Callers dereference the
// result at once, so pass only settings that are expected to be accepted.
std::shared_ptr<Classifier> Must(std::vector<Rule> rules = {}, std::vector<std::string> disabled = {},
                                 std::vector<std::string> enabled = {}) {
  auto c = Classifier::New(rules, disabled, enabled);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? *c : nullptr;
}

TEST(Classify, KindsAndDefaultShapes) {
  auto c = Must();
  EXPECT_EQ(Classify(*c, "", "image"), TagList{"builtin:image"});
  EXPECT_EQ(Classify(*c, "", "files"), TagList{"builtin:files"});
  EXPECT_EQ(Classify(*c, "", "directory"), TagList{"builtin:folder"});
  EXPECT_EQ(Classify(*c, "", "directory_reference"), TagList{"builtin:folder"});
  // As type "text" this would be a colour; the empty list shows that "mixed" gets neither a kind
  // tag nor a shape tag.
  EXPECT_EQ(Classify(*c, "#FF8800", "mixed"), TagList{});
  struct Case {
    std::string text;
    TagList tags;  // after "builtin:text"
  };
  const Case cases[] = {
      {"#FF8800", {"builtin:color"}},
      {"  #ff880080\n", {"builtin:color"}},
      {"#fff", {}},
      {"v1.2.3", {"builtin:version"}},
      {"v1.2.3-rc.1", {"builtin:version"}},
      {"1.2.3", {}},
      {"v01.2.3", {}},
      {"123E4567-e89b-12d3-a456-426614174000", {"builtin:uuid"}},
      {"192.168.1.1", {"builtin:ipv4"}},
      {"256.1.1.1", {}},
      {"01.2.3.4", {}},
      {"~/projects/kivo/README.md", {"builtin:path"}},
      {"\"C:\\Program Files\\Kivo\\kivo.exe\"", {"builtin:path"}},
      {"\\\\server\\share\\folder", {"builtin:path"}},
      {"/tmp/a\nb", {}},
      {"/", {"builtin:path"}},
      {"see https://example.org/a?b=1 now", {"builtin:link"}},
      {"HTTP://EXAMPLE.ORG", {"builtin:link"}},
      {"open obsidian://open?vault=x", {"builtin:app_link"}},
      {"myobsidian://x", {}},
      {"write to ann@example.org today", {"builtin:email"}},
      {"{\"ok\":true}", {}},
  };
  for (const auto& k : cases) {
    TagList want{"builtin:text"};
    want.insert(want.end(), k.tags.begin(), k.tags.end());
    EXPECT_EQ(Classify(*c, k.text), want) << k.text;
  }
}

TEST(Classify, OptionalTagsWhenChosen) {
  auto c = Must({}, {"builtin:email"}, {"builtin:json", "builtin:table_text", "builtin:ipv6", "builtin:date"});
  struct Case {
    std::string text;
    TagList tags;
  };
  // JSON counts only as an object or array, so a lone string gets no tag. A table needs at least
  // two records of equal width: "A,B" has one record, and "A,B\n1,2,3" has widths 2 and 3. A comma
  // within quotes does not split, so "\"a,b\",c" has two fields. 2028 is divisible by 4 and has a
  // 29 February, 2027 has not. The byte order mark is a separate literal because the hex escape
  // would otherwise take in the "A" after it.
  const Case cases[] = {
      {" {\"ok\":true} ", {"builtin:json"}},
      {"[1,2", {}},
      {"\"str\"", {}},
      {"A,B\n1,2", {"builtin:table_text"}},
      {"\xEF\xBB\xBF" "A\tB\n1\t2\n", {"builtin:table_text"}},
      {"A,B", {}},
      {"A,B\n1,2,3", {}},
      {"\"a,b\",c\n\"x\"\"y\",z\n", {"builtin:table_text"}},
      {"a\"b,c\nd,e", {}},
      {"2001:db8::1", {"builtin:ipv6"}},
      {"::ffff:192.0.2.1", {"builtin:ipv6"}},
      {"fe80::1%eth0", {}},
      {"2028-02-29", {"builtin:date"}},
      {"2027-02-29", {}},
      {"2027-13-01", {}},
      {"write to ann@example.org", {}},  // the e-mail rule is off
  };
  for (const auto& k : cases) {
    TagList want{"builtin:text"};
    want.insert(want.end(), k.tags.begin(), k.tags.end());
    EXPECT_EQ(Classify(*c, k.text), want) << k.text;
  }
}

TEST(Classify, LongTextsGetOnlyScanTags) {
  auto c = Must({{"FINDME", "mine"}}, {}, {"builtin:json"});
  // 65,537 bytes: no default or whole-text tag, but links, e-mail and user
  // rules from the first 65,536 bytes.
  std::string text = "#FF8800 https://example.org ann@example.org FINDME ";
  text.resize(65537, ' ');
  EXPECT_EQ(Classify(*c, text), (TagList{"builtin:text", "builtin:link", "builtin:email", "mine"}));
  // An address cut at the boundary is not counted.
  std::string cut = std::string(65536 - 12, ' ') + "bob@exam" + "ple.org";
  // The spaces fill 65,524 bytes, so the scan ends after the 12 bytes "bob@example." and "org"
  // lies beyond it.
  EXPECT_EQ(Classify(*c, cut), TagList{"builtin:text"});
  // A user rule beyond the first 65,536 bytes is not seen.
  std::string late(65536, ' ');
  // Starts at offset 65,536, the first byte that is not scanned.
  late += "FINDME";
  EXPECT_EQ(Classify(*c, late), TagList{"builtin:text"});
  // A text whose first 65,536 bytes would be whole JSON is still longer
  // (here by one character) and gets no whole-text tag.
  std::string wide = "[" + std::string(65534, ' ') + "]\xf0\x9f\x98\x80";
  EXPECT_EQ(Classify(*c, wide), TagList{"builtin:text"});
  // At exactly 65,536 bytes the text is whole.
  std::string json = "[" + std::string(65534, ' ') + "]";
  EXPECT_EQ(Classify(*c, json), (TagList{"builtin:text", "builtin:json"}));
}

TEST(Classify, UserRulesDisabledDefaultsAndErrors) {
  auto c = Must({{"(?i)ticket-[0-9]+", "Ticket "}, {"ticket", "word"}}, {"builtin:color"});
  EXPECT_EQ(Classify(*c, "#FF8800"), TagList{"builtin:text"});
  // Only the first pattern ignores case, so "ticket" does not match here. The trailing space of
  // the tag "Ticket " is kept as given.
  EXPECT_EQ(Classify(*c, "TICKET-42 "), (TagList{"builtin:text", "Ticket "}));
  EXPECT_EQ(Classify(*c, "a ticket-42"), (TagList{"builtin:text", "Ticket ", "word"}));

  // The first refused tag ends the call with its error.
  Tags t("text", "#FF8800");
  // "builtin:text" takes the only place, so the colour tag is the one refused.
  t.limit = 1;
  auto st = Must()->Process(runtime::Context::Background(), t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "too many tags");
  // An ended context ends it before the shape rules.
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  Tags late("text", "#FF8800");
  auto st2 = Must()->Process(ctx, late);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Is(runtime::kCanceled));
  // The kind tag is present although the context had ended before the call, so it is added ahead
  // of the check.
  EXPECT_EQ(late.tags, TagList{"builtin:text"});
}

// The classifier of `rules` when `error` is empty, else nullptr once its
// refusal is checked to be `error`.
std::shared_ptr<Classifier> CheckedNew(const std::vector<Rule>& rules, const std::string& error) {
  auto c = Classifier::New(rules, {}, {});
  if (!error.empty()) {
    // ASSERT_FALSE cannot be used in a function that returns a value, so the result is tested
    // again before its error is read.
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().Text(), error);
    }
    return nullptr;
  }
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? *c : nullptr;
}

// A full set of long rules, with refusals in several places: the answer is
// the one checking rule after rule gives (the first refused rule named,
// tags in the rules' order).
TEST(Classify, ALongRuleSetAnswersAsCheckedInOrder) {
  auto longRules = [] {
    std::vector<Rule> rules;
    for (int i = 1; i <= 16; ++i) {
      // Each repeated unit has 20 bytes and may match nothing. For rule 7 the 4 bytes "^r7-" grow
      // by 50 units to 1,004, and the "$" makes 1,005, within the limit of 1,024. The number and
      // the anchors let a text match one rule at most.
      std::string pattern = fmt::format("^r{}-", i);
      while (pattern.size() < 1000) pattern += "(?:ab|cd)?[0-9]{0,3}";
      rules.push_back({pattern + "$", fmt::format("tag-{}", i)});
    }
    return rules;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<Rule>&)> change;
    std::string error;  // empty: accepted
  };
  // Indexes count from 0 and messages from 1, so r[11] is reported as rule 12. The mixed cases put
  // different kinds of refusal at positions 5 and 12 in both orders: the lower position must win,
  // whichever check finds it.
  const Case cases[] = {
      {"all valid", [](std::vector<Rule>&) {}, ""},
      {"an invalid pattern late", [](std::vector<Rule>& r) { r[11].pattern = "^(unclosed"; },
       "classification rule 12: invalid regular expression"},
      {"a refused size before an invalid pattern",
       [](std::vector<Rule>& r) {
         r[11].pattern = "^(unclosed";
         // One byte over the limit.
         r[4].pattern = std::string(1025, 'a');
       },
       "classification rule 5: pattern must contain 1 to 1024 bytes"},
      {"an invalid pattern before a refused tag",
       [](std::vector<Rule>& r) {
         r[4].pattern = "^(unclosed";
         r[11].tag = " ";
       },
       "classification rule 5: invalid regular expression"},
      {"a refused tag last", [](std::vector<Rule>& r) { r[15].tag = ""; },
       "classification rule 16: tag must contain 1 to 64 UTF-8 bytes"},
      {"invalid patterns everywhere",
       [](std::vector<Rule>& r) {
         for (size_t i = 2; i < r.size(); ++i) r[i].pattern = "[";
       },
       "classification rule 3: invalid regular expression"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Built anew for each case, since the change alters it in place.
    std::vector<Rule> rules = longRules();
    tc.change(rules);
    auto c = CheckedNew(rules, tc.error);
    if (!c) continue;
    // One unit takes "ab12" and the next "cd". "r16-" matches with every unit empty, while the "x"
    // in "r7-ab12x" fits no unit and stops the match before the end.
    EXPECT_EQ(Classify(*c, "r7-ab12cd"), (TagList{"builtin:text", "tag-7"}));
    EXPECT_EQ(Classify(*c, "r16-"), (TagList{"builtin:text", "tag-16"}));
    EXPECT_EQ(Classify(*c, "r7-ab12x"), TagList{"builtin:text"});
  }
}

// The patterns of the last set checked are not compiled again: checks that
// reuse them in other places, under other tags, beside patterns of the same
// length or in place of invalid ones must answer as a first check would.
TEST(Classify, ChecksAfterOneAnotherAnswerAsFirstChecks) {
  auto pattern = [](int i) {
    // The two-digit number gives all these patterns the same length, which the step that swaps one
    // for another of equal length relies on.
    std::string p = fmt::format("^r{:02}-", i);
    while (p.size() < 900) p += "(?:ab|cd)?[0-9]{0,3}";
    return p + "$";
  };
  std::vector<Rule> first;
  for (int i = 1; i <= 16; ++i) first.push_back({pattern(i), fmt::format("tag-{}", i)});
  struct Step {
    const char* name;
    std::function<void(std::vector<Rule>&)> change;
    std::string error;                             // empty: accepted
    std::vector<std::pair<std::string, TagList>> texts;  // then each text's tags
  };
  // Each step edits the set the previous one left. After the reversal pattern i stands at position
  // 17 - i, so r07 answers as new-10 and r16 as new-1. The second invalid pattern goes to position
  // 13 while the one at position 6 is still there, so rule 6 is named again.
  const Step steps[] = {
      {"the first set", [](std::vector<Rule>&) {}, "", {{"r07-ab12cd", {"builtin:text", "tag-7"}}}},
      {"the same patterns reversed under new tags",
       [](std::vector<Rule>& r) {
         std::reverse(r.begin(), r.end());
         for (size_t i = 0; i < r.size(); ++i) r[i].tag = fmt::format("new-{}", i + 1);
       },
       "",
       {{"r07-ab12cd", {"builtin:text", "new-10"}}, {"r16-", {"builtin:text", "new-1"}}}},
      {"one pattern of the same length in place of another",
       [&](std::vector<Rule>& r) { r[0].pattern = pattern(99); },
       "",
       {{"r99-cd", {"builtin:text", "new-1"}}, {"r16-", {"builtin:text"}}}},
      {"an invalid pattern where a valid one was", [](std::vector<Rule>& r) { r[5].pattern = "^(unclosed"; },
       "classification rule 6: invalid regular expression", {}},
      {"the invalid pattern again, later", [](std::vector<Rule>& r) { r[12].pattern = "^(unclosed"; },
       "classification rule 6: invalid regular expression", {}},
      {"the same pattern twice",
       [&](std::vector<Rule>& r) {
         // Pattern 3 is already at position 14 since the reversal, so with these two copies three
         // rules match "r03-", and each adds its own tag.
         r[5].pattern = pattern(3);
         r[12].pattern = pattern(3);
       },
       "",
       {{"r03-", {"builtin:text", "new-6", "new-13", "new-14"}}}},
  };
  // Declared outside the loop so that changes build up, also after a refused step.
  std::vector<Rule> rules = first;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    st.change(rules);
    auto c = CheckedNew(rules, st.error);
    if (!c) continue;
    for (const auto& [text, tags] : st.texts) EXPECT_EQ(Classify(*c, text), tags) << text;
  }
}

TEST(Classify, SpecAndInit) {
  auto c = Must();
  plugin::Spec s = c->GetSpec();
  EXPECT_EQ(s.id, "builtin.classify");
  EXPECT_EQ(s.version, "1.0.0");
  EXPECT_EQ(s.api_version, 1);
  EXPECT_EQ(s.Stage(), "annotate");
  EXPECT_EQ(s.capabilities, TagList{"processor"});
  struct NoHost final : plugin::Host {
    void Notify(const plugin::Context&, const std::string&) override {}
  } host;
  EXPECT_TRUE(c->Init(runtime::Context::Background(), host, plugin::Config::object()));
  // A single key is enough for the settings to be refused, while the empty object above is
  // accepted.
  auto st = c->Init(runtime::Context::Background(), host, plugin::Config{{"x", 1}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "builtin.classify takes no settings");
}

TEST(Csv, RecordsQuotesAndErrors) {
  struct Case {
    std::string text;
    char delim;
    std::vector<std::vector<std::string>> records;
    bool error;
  };
  // Blank lines give no record, and a line break within quotes is read as "\n" even when written
  // "\r\n". A delimiter at the end leaves an empty last field. In the last entry the first record
  // is still delivered before the second, one field instead of two, ends the reading with an
  // error.
  const Case cases[] = {
      {"a,b\r\n\r\n1,\"x\r\ny\"\n", ',', {{"a", "b"}, {"1", "x\ny"}}, false},
      {"a,", ',', {{"a", ""}}, false},
      {"\"unterminated", ',', {}, true},
      {"\"a\"x,b", ',', {}, true},
      {"a\tb\n1\t2", '\t', {{"a", "b"}, {"1", "2"}}, false},
      {"a,b\n1", ',', {{"a", "b"}}, true},
  };
  for (const auto& c : cases) {
    CsvReader r(c.text, c.delim);
    std::vector<std::vector<std::string>> got;
    std::vector<std::string> f;
    CsvReader::Status s;
    while ((s = r.Next(f)) == CsvReader::Status::kRecord) got.push_back(f);
    EXPECT_EQ(got, c.records) << c.text;
    EXPECT_EQ(s == CsvReader::Status::kError, c.error) << c.text;
  }
}

}  // namespace
}  // namespace kivo::builtinclassify
