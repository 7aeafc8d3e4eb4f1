// Action Cue matching over registered actions.
#include "engine/registry/cue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/registry/registry.h"
#include "engine/registry/test_fakes.h"

namespace kivo::engine::registry {
namespace {

// Builds an action as the matcher would find it after registration, with no registry involved. The
// defaults make it accept text and images at priority 0, with no match block, so a test names just
// the property it is about.
PipelineAction CueAct(std::string plugin, std::string id, std::vector<std::string> origins, int64_t priority = 0,
                      std::optional<plugin::ActionCueMatch> match = std::nullopt, int order = 0,
                      std::vector<std::string> accepts = {"text", "image"}) {
  PipelineAction a;
  a.plugin = std::make_shared<ActionPlugin>(ActionPlugin{std::move(plugin), std::make_shared<Gate>()});
  a.plugin_order = order;
  a.id = std::move(id);
  a.title = "T";
  a.accepts = std::move(accepts);
  // The plugin argument was moved from above, so the id has to be read back from the ActionPlugin.
  a.original_images = a.plugin->id == "builtin.export";
  a.cue = plugin::ActionCueSpec{std::move(origins), priority, match};
  // The pattern is compiled here because no registration step runs in these tests. Without a
  // pattern cue_regex stays null.
  if (match && !match->regex.empty()) a.cue_regex = std::make_shared<const RE2>(match->regex);
  return a;
}

// Keeps the result order, so comparing keys checks the ranking as well as which actions matched.
std::vector<std::string> Keys(const std::vector<CueAction>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.push_back(c.key);
  return out;
}

CueMatchInput Text(std::string text, std::string origin = "local_system") {
  CueMatchInput in;
  in.origin_kind = std::move(origin);
  in.item_type = "text";
  // The size must be taken before the next line moves the text away.
  in.size_bytes = static_cast<int64_t>(text.size());
  in.text = std::move(text);
  in.formats = {"text/plain"};
  return in;
}

// A bound of 0 means no limit on that side: Bytes(10, 0) asks for at least 10 bytes, Bytes(0, 10)
// for at most 10.
plugin::ActionCueMatch Bytes(int64_t min, int64_t max) { return plugin::ActionCueMatch{{}, "", min, max, {}}; }

TEST(Cue, FiltersInOrder) {
  PipelineAction no_cue = CueAct("acme.a", "none", {"local_system"});
  no_cue.cue.reset();
  std::vector<PipelineAction> acts = {
      no_cue,
      CueAct("acme.a", "remote", {"remote_device"}),
      CueAct("acme.a", "imageonly", {"local_system"}, 0, std::nullopt, 0, {"image"}),
      CueAct("acme.a", "min10", {"local_system"}, 0, Bytes(10, 0)),
      CueAct("acme.a", "max10", {"local_system"}, 0, Bytes(0, 10)),
  };
  // At 9 bytes min10 drops out. The first three actions fail for every text here: one has no cue,
  // one wants another origin, one takes images only.
  EXPECT_EQ(Keys(MatchCueActions(acts, Text("123456789"))), (std::vector<std::string>{"acme.a/max10"}));
  // Both bounds are inclusive, so 10 bytes satisfy each. Priority and plug-in order tie, which
  // leaves the id to put max10 before min10 despite the registration order.
  EXPECT_EQ(Keys(MatchCueActions(acts, Text("1234567890"))), (std::vector<std::string>{"acme.a/max10", "acme.a/min10"}));
  EXPECT_EQ(Keys(MatchCueActions(acts, Text("12345678901"))), (std::vector<std::string>{"acme.a/min10"}));
}

TEST(Cue, MimePatterns) {
  // Formats are compared trimmed and in lower case. A pattern ending in a slash matches by prefix,
  // any other must match the whole type, and a blank one matches nothing.
  EXPECT_TRUE(MatchesCueMIME({" IMAGE/PNG "}, {"image/"}));
  EXPECT_FALSE(MatchesCueMIME({"image/pngx"}, {"image/png"}));
  EXPECT_FALSE(MatchesCueMIME({"image/png"}, {"  "}));
  auto jpeg = plugin::ActionCueMatch{{}, "", 0, 0, {"image/jpeg"}};
  std::vector<PipelineAction> acts = {CueAct("acme.view", "v", {"local_system"}, 0, jpeg),
                                      CueAct("builtin.export", "save", {"local_system"}, 0, jpeg)};
  CueMatchInput in;
  in.origin_kind = "local_system";
  in.item_type = "image";
  in.formats = {"image/jpeg"};
  // Both actions declare the same pattern; what lets one through is original_images, which CueAct
  // sets for builtin.export alone.
  EXPECT_EQ(Keys(MatchCueActions(acts, in)), (std::vector<std::string>{"builtin.export/save"}));
}

TEST(Cue, RegexWindow) {
  auto tail = plugin::ActionCueMatch{{}, "TAIL", 0, 0, {}};
  std::vector<PipelineAction> acts = {CueAct("acme.a", "tail", {"local_system"}, 0, tail)};
  EXPECT_TRUE(MatchCueActions(acts, Text("")).empty());
  std::string big(100000, 'x');
  big += "TAIL";
  EXPECT_TRUE(MatchCueActions(acts, Text(big)).empty());
  // 65,532 filler bytes plus the 4 of TAIL fill the window exactly, so one byte more would lose
  // the match.
  std::string near(65532, 'x');
  near += "TAIL";  // ends exactly at 65,536 bytes
  EXPECT_EQ(MatchCueActions(acts, Text(near)).size(), 1u);
  // A two-byte character straddling the cut is left out whole.
  std::string chars;
  for (int i = 0; i < 40000; ++i) chars += "\xc3\xa9";
  // Characters now start at odd offsets, and one covers bytes 65,535 and 65,536. The window must
  // end before it, at 1 + 2 * 32,767 = 65,535 bytes; a leftover half would break the anchored
  // pattern below.
  chars = "x" + chars;  // shifts the boundary into a character
  std::vector<PipelineAction> whole = {
      CueAct("acme.a", "whole", {"local_system"}, 0, plugin::ActionCueMatch{{}, "^x(?:\\x{e9})+$", 0, 0, {}})};
  EXPECT_EQ(MatchCueActions(whole, Text(chars)).size(), 1u);
}

TEST(Cue, Ranking) {
  std::vector<PipelineAction> acts = {
      CueAct("acme.late", "b", {"local_system"}, 5, std::nullopt, 1),
      CueAct("acme.late", "a", {"local_system"}, 5, std::nullopt, 1),
      CueAct("acme.early", "z", {"local_system"}, 5, std::nullopt, 0),
      CueAct("acme.top", "x", {"local_system"}, 10, std::nullopt, 2),
  };
  // Higher priority wins first, then lower plugin_order, then the id: x leads with 10 although its
  // plug-in comes last, and a precedes b although it was registered later.
  auto got = MatchCueActions(acts, Text("hi"));
  EXPECT_EQ(Keys(got), (std::vector<std::string>{"acme.top/x", "acme.early/z", "acme.late/a", "acme.late/b"}));
  EXPECT_EQ(got[0].priority, 10);
  // Comparing the dumped string also pins the member order. The empty string and the zero priority
  // leave no member behind.
  EXPECT_EQ(CueActionToJson(CueAction{"a/b", "a", "T", "", 0}).dump(), R"({"key":"a/b","plugin_id":"a","title":"T"})");
}

TEST(Cue, PublishSkipsActionsAndDisabledCues) {
  std::vector<CueMatch> got;
  bool enabled = true;
  Deps d;
  d.on_cue_match = [&](const CueMatch& m) { got.push_back(m); };
  // Captured by reference, so flipping the flag later affects the registry that already exists.
  d.cue_enabled = [&] { return enabled; };
  Registry reg(d);
  ProcessedContent pc;
  pc.item.origin.kind = "local_system";
  pc.item.type = "text";
  pc.item.text = "hello";
  pc.policy.tags = {"t"};
  reg.PublishCue("h1", pc);
  ASSERT_EQ(got.size(), 1u);  // published even when nothing matched
  EXPECT_EQ(got[0].history_id, "h1");
  EXPECT_EQ(got[0].tags, (std::vector<std::string>{"t"}));
  EXPECT_TRUE(got[0].actions.empty());
  pc.item.origin.kind = "action";
  reg.PublishCue("h2", pc);
  // Restores an origin that published before, so that the disabled flag alone can hold back h3.
  pc.item.origin.kind = "local_system";
  enabled = false;
  reg.PublishCue("h3", pc);
  EXPECT_EQ(got.size(), 1u);
}

}  // namespace
}  // namespace kivo::engine::registry
