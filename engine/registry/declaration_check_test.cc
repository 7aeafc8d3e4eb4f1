// The declaration checks: one table of cases per check, each naming the
// rule it pins down and the exact refusal (or none).
#include "engine/registry/declaration_check.h"

#include <gtest/gtest.h>

#include "engine/registry/test_fakes.h"

namespace kivo::engine::registry {
namespace {

using testing::Fake;
using testing::FakeActor;
using testing::FakeObserver;
using testing::FakeProcessor;
using testing::SpecOf;

// Returns the refusal text, or an empty string when the spec is accepted. The facts are taken by
// value so that the object can be filled in here without touching the caller's copy.
std::string Check(const plugin::Spec& spec, plugin::Plugin& obj, InstanceFacts facts = {}) {
  facts.object = &obj;
  auto s = ValidateSpec(spec, facts);
  return s ? "" : s.error().Text();
}

// Spells out the complete error text, so the tests pin the error code and the quoted plug-in id
// along with the reason.
std::string Want(std::string_view id, std::string_view reason) {
  return "invalid_argument: plugin \"" + std::string(id) + "\": " + std::string(reason);
}

// An action that passes each rule as it stands, so a case that changes one thing about it is
// refused for that change. Effect, icon and timeout keep their defaults.
plugin::ActionSpec Action(std::string id = "go") {
  plugin::ActionSpec a;
  a.id = std::move(id);
  a.title = "Go";
  a.accepts = {"text"};
  a.placements = {"quick_panel"};
  // Needed for the baseline to pass, since an action judged as a commit must have at least one
  // post action.
  a.post_actions = {"copy"};
  return a;
}

TEST(SpecCheck, IdsAndReservedNames) {
  // The third id is 2 + 127 = 129 bytes, one over the limit. builtin.security appears twice so
  // that the builtin flag is the only difference between refused and accepted.
  struct Case {
    std::string id;
    bool builtin;
    std::string want;  // reason, empty: accepted
  } cases[] = {
      {"Acme.tool", false, "invalid ID"},
      {"acmetool", false, "invalid ID"},
      {"a." + std::string(127, 'b'), false, "invalid ID"},
      {"a.b", false, ""},
      {"builtin.security", false, "builtin.security is reserved"},
      {"builtin.nettrell", false, "builtin.nettrell is reserved"},
      {"builtin.preview", false, "builtin.preview is reserved"},
      {"builtin.security", true, ""},
      {"builtin.classify", false, ""},
      {"builtin.export", false, ""},
  };
  for (const auto& c : cases) {
    Fake f(SpecOf(c.id));
    InstanceFacts facts;
    // Lifts the reservation for the reserved ids; the form rules apply either way.
    facts.builtin = c.builtin;
    EXPECT_EQ(Check(f.GetSpec(), f, facts), c.want.empty() ? "" : Want(c.id, c.want)) << c.id;
  }
  // 128 bytes in all is still accepted.
  std::string id128 = "a." + std::string(126, 'b');
  Fake f(SpecOf(id128));
  EXPECT_EQ(Check(f.GetSpec(), f), "");
}

TEST(SpecCheck, DeclarationRulesInOrder) {
  // Each edit is applied to a spec without capabilities, checked against an object that offers
  // none. The "unknown stage" case breaks two rules, a bad name and no processor, and so pins
  // which one is reported.
  struct Case {
    const char* name;
    std::function<void(plugin::Spec&)> edit;
    std::string want;
  } cases[] = {
      {"api version", [](auto& s) { s.api_version = 2; }, "unsupported API version"},
      {"empty version", [](auto& s) { s.version = ""; }, "invalid version"},
      {"long version", [](auto& s) { s.version = std::string(65, '1'); }, "invalid version"},
      {"upper-case digest", [](auto& s) { s.settings_sha256 = std::string(64, 'A'); }, "invalid settings schema digest"},
      {"short digest", [](auto& s) { s.settings_sha256 = std::string(62, 'a'); }, "invalid settings schema digest"},
      {"good digest", [](auto& s) { s.settings_sha256 = std::string(64, 'a'); }, ""},
      {"unknown capability", [](auto& s) { s.capabilities = {"teleport"}; }, "unsupported capability"},
      {"repeated capability", [](auto& s) { s.capabilities = {"processor", "processor"}; }, "a capability is listed twice"},
      {"processor not offered", [](auto& s) { s.capabilities = {"processor"}; },
       "capability processor does not match the implementation"},
      {"stage without processor", [](auto& s) { s.processor_stage = "guard"; },
       "only processors declare a processor stage"},
      {"unknown stage", [](auto& s) { s.processor_stage = "Guard"; }, "unknown processor stage"},
      {"channels without sync", [](auto& s) { s.external_channels = true; }, "only sync backends declare channels"},
      {"transport without sync", [](auto& s) { s.transport_kind = "object_store"; },
       "only sync backends declare a transport kind"},
      {"enricher block without capability", [](auto& s) { s.enricher = plugin::EnricherSpec{}; },
       "enricher spec must be declared exactly when the plugin has the enricher capability"},
      {"actions without capability", [](auto& s) { s.actions = {Action()}; },
       "actions must be declared exactly when the plugin has the action capability"},
  };
  for (const auto& c : cases) {
    // A new spec for each case, so one edit cannot leak into the next.
    plugin::Spec s = SpecOf("acme.tool");
    c.edit(s);
    Fake f(s);
    EXPECT_EQ(Check(s, f), c.want.empty() ? "" : Want("acme.tool", c.want)) << c.name;
  }
  // The object is asked what it offers, whatever it declares.
  FakeObserver obs(SpecOf("acme.obs"), nullptr);
  // The object implements the observer interface while its spec declares nothing: the opposite
  // direction to the "processor not offered" case above.
  EXPECT_EQ(Check(SpecOf("acme.obs"), obs), Want("acme.obs", "capability observer does not match the implementation"));
  // Declares the capability its object offers, with a known stage, so the whole check passes.
  // Validation only casts the object and never asks it to process anything.
  FakeProcessor proc(SpecOf("acme.p", {"processor"}, "guard"), nullptr);
  EXPECT_EQ(Check(proc.GetSpec(), proc), "");
  // Image file projection belongs to external channel backends only.
  Fake plain(SpecOf("acme.tool"));
  InstanceFacts facts;
  // The spec is otherwise acceptable, so this flag alone causes the refusal: the instance is not
  // external, and the spec has neither channels nor the sync capability.
  facts.image_files_as_images = true;
  EXPECT_EQ(Check(plain.GetSpec(), plain, facts),
            Want("acme.tool", "image file projection requires an external Go sync backend"));
}

TEST(SpecCheck, Events) {
  // Leaves the processor stage out, which is allowed, so the outcomes below depend on the events
  // alone.
  FakeProcessor proc(SpecOf("acme.p", {"processor"}), nullptr);
  // clipboard.pasted is a known observer event, so it gets past the unknown event rule. Alone it
  // leaves the processor without an event of its own; next to clipboard.captured that need is met,
  // and the mismatch is reported instead.
  struct Case {
    std::vector<std::string> events;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"clipboard.captured"}, ""},
      {{"clipboard.nope"}, "unknown event"},
      {{"clipboard.captured", "clipboard.captured"}, "an event is listed twice"},
      // Rule 27 comes before rule 28.
      {{"clipboard.pasted"}, "no subscribed event for one of its capabilities"},
      {{"clipboard.captured", "clipboard.pasted"}, "an event does not match its capabilities"},
  };
  for (const auto& c : cases) {
    InstanceFacts facts;
    facts.events = c.events;
    EXPECT_EQ(Check(proc.GetSpec(), proc, facts), c.want.empty() ? "" : Want("acme.p", c.want))
        << ::testing::PrintToString(c.events);
  }
}

TEST(SpecCheck, Actions) {
  // The timeout cases sit on both sides of each limit tested: -1 and 300001 fail while 300000
  // passes. "export three" is both too long and repetitive, and expects the length reason because
  // the count is tested first.
  struct Case {
    const char* name;
    std::function<void(plugin::ActionSpec&)> edit;
    std::string want;
  } cases[] = {
      {"ok", [](auto&) {}, ""},
      {"bad id", [](auto& a) { a.id = "Go"; }, "invalid or repeated action ID"},
      {"empty title", [](auto& a) { a.title = ""; }, "invalid action title"},
      {"control in title", [](auto& a) { a.title = "a\x7f"; }, "invalid action title"},
      {"icon", [](auto& a) { a.icon = "rocket"; }, "invalid action icon"},
      {"effect", [](auto& a) { a.effect = "explode"; }, "invalid action effect"},
      {"timeout -1", [](auto& a) { a.timeout_ms = -1; }, "action timeout is outside 0..300000ms"},
      {"timeout 300001", [](auto& a) { a.timeout_ms = 300001; }, "action timeout is outside 0..300000ms"},
      {"timeout 300000", [](auto& a) { a.timeout_ms = 300000; }, ""},
      {"no accepts", [](auto& a) { a.accepts = {}; }, "invalid action input types"},
      {"repeated accepts", [](auto& a) { a.accepts = {"text", "text"}; }, "invalid or repeated action input type"},
      {"no placements", [](auto& a) { a.placements = {}; }, "invalid action placements"},
      {"bad placement", [](auto& a) { a.placements = {"dock"}; }, "invalid action placement"},
      {"repeated placement", [](auto& a) { a.placements = {"quick_panel", "quick_panel"}; }, "repeated action placement"},
      {"cue placement alone", [](auto& a) { a.placements = {"cue"}; }, "cue placement requires a cue block"},
      {"cue block alone", [](auto& a) { a.cue = plugin::ActionCueSpec{{"explicit"}, 0, std::nullopt}; },
       "cue block requires cue placement"},
      {"commit without post actions", [](auto& a) { a.post_actions = {}; }, "invalid action post actions"},
      {"commit bad post action", [](auto& a) { a.post_actions = {"paste"}; }, "invalid action post action"},
      {"commit none combined", [](auto& a) { a.post_actions = {"copy", "none"}; },
       "post action none cannot be combined with other post actions"},
      {"open_url without post actions", [](auto& a) { a.effect = "open_url", a.post_actions = {}; }, ""},
      {"export none+notify",
       [](auto& a) { a.effect = "export_file", a.post_actions = {"none", "notify"}; },
       "post action none cannot be combined with other post actions"},
      {"export three", [](auto& a) { a.effect = "export_file", a.post_actions = {"notify", "none", "notify"}; },
       "invalid action post actions for export_file"},
      {"open_url copy", [](auto& a) { a.effect = "open_url", a.post_actions = {"copy"}; },
       "open_url action only supports none or notify post actions"},
      {"notify notify", [](auto& a) { a.effect = "notify", a.post_actions = {"notify"}; },
       "notify action only supports none post action"},
  };
  for (const auto& c : cases) {
    // The action capability is declared and FakeActor implements it, so the capability rules pass
    // and a refusal can only come from the edited action.
    plugin::Spec s = SpecOf("acme.act", {"action"});
    s.actions = {Action()};
    // The edit works on the copy inside the spec, after the baseline action has been put there.
    c.edit(s.actions[0]);
    FakeActor f(s);
    EXPECT_EQ(Check(s, f), c.want.empty() ? "" : Want("acme.act", c.want)) << c.name;
  }
  // Both actions are valid by themselves, so only the id set that ValidateActionSpecs carries from
  // one to the next can reveal the repeat.
  plugin::Spec twice = SpecOf("acme.act", {"action"});
  twice.actions = {Action("go"), Action("go")};
  FakeActor f(twice);
  EXPECT_EQ(Check(twice, f), Want("acme.act", "invalid or repeated action ID"));
}

TEST(SpecCheck, CueBlocks) {
  using M = plugin::ActionCueMatch;
  // Cases about priority and origins accept images because a text-only cue without a match block
  // would break the predicate rule, and "priority 1000" could not pass. The 513-byte regex is a
  // valid pattern, so its length is the sole reason to refuse it.
  struct Case {
    const char* name;
    std::vector<std::string> accepts;
    plugin::ActionCueSpec cue;
    std::string want;
  } cases[] = {
      {"priority 1000", {"image"}, {{"explicit"}, 1000, std::nullopt}, ""},
      {"priority 1001", {"image"}, {{"explicit"}, 1001, std::nullopt}, "action cue priority must be within -1000..1000"},
      {"no origins", {"image"}, {{}, 0, std::nullopt}, "action cue origins must be non-empty"},
      {"bad origin", {"image"}, {{"mars"}, 0, std::nullopt}, "invalid action cue origin"},
      {"repeated origin", {"image"}, {{"explicit", "explicit"}, 0, std::nullopt}, "repeated action cue origin"},
      {"bad regex", {"text"}, {{"explicit"}, 0, M{{}, "(", 0, 0, {}}}, "invalid action cue regex"},
      {"long regex", {"text"}, {{"explicit"}, 0, M{{}, std::string(513, 'a'), 0, 0, {}}},
       "action cue regex exceeds limit or is not valid UTF-8"},
      {"good regex", {"text"}, {{"explicit"}, 0, M{{}, "https?://\\S+", 0, 0, {}}}, ""},
      {"bounds", {"text"}, {{"explicit"}, 0, M{{}, "", 10, 5, {}}}, "invalid action cue byte bounds"},
      {"negative bound", {"text"}, {{"explicit"}, 0, M{{}, "", -1, 0, {}}}, "invalid action cue byte bounds"},
      {"mime repeated by case", {"image"}, {{"explicit"}, 0, M{{}, "", 0, 0, {"image/PNG", " image/png "}}},
       "invalid or repeated action cue mime pattern"},
      {"text-only with mime only", {"text"}, {{"explicit"}, 0, M{{}, "", 0, 0, {"text/plain"}}},
       "text-only cue action must declare at least one match predicate (required_tags, regex, min_bytes, or "
       "max_bytes)"},
      {"text and image with mime only", {"text", "image"}, {{"explicit"}, 0, M{{}, "", 0, 0, {"text/plain"}}}, ""},
      {"repeated tag", {"text"}, {{"explicit"}, 0, M{{"a", "a"}, "", 0, 0, {}}},
       "invalid or repeated action cue required tag"},
  };
  for (const auto& c : cases) {
    // Called directly, so no plug-in object, cue placement or action around the block is needed.
    auto s = ValidateActionCueSpec("acme.act", c.accepts, c.cue);
    // An empty want stands for acceptance and is compared with an empty result, so an unexpected
    // refusal shows its text on failure.
    EXPECT_EQ(s ? "" : s.error().Text(), c.want.empty() ? "" : Want("acme.act", c.want)) << c.name;
  }
}

TEST(SpecCheck, Enricher) {
  // Returns a new, minimal spec on each call, with one input type and one trigger, since both
  // lists must be non-empty. Tags and annotations stay empty, which is allowed.
  auto base = [] {
    plugin::EnricherSpec e;
    e.accepts = {"text"};
    e.triggers = {"on_commit"};
    return e;
  };
  // "directory" is a valid action input but not an enricher one, so the case would catch the two
  // tables being mixed up. The annotation pair shows that a bare name is refused while the form
  // with a version suffix passes.
  struct Case {
    const char* name;
    std::function<void(plugin::EnricherSpec&)> edit;
    std::string want;
  } cases[] = {
      {"ok", [](auto&) {}, ""},
      {"timeout", [](auto& e) { e.timeout_ms = 120001; }, "enricher timeout is outside 0..120000ms"},
      {"no accepts", [](auto& e) { e.accepts = {}; }, "invalid enricher accepts"},
      {"directory", [](auto& e) { e.accepts = {"directory"}; }, "invalid or repeated enricher input type"},
      {"no triggers", [](auto& e) { e.triggers = {}; }, "invalid enricher triggers"},
      {"bad trigger", [](auto& e) { e.triggers = {"hourly"}; }, "invalid or repeated enricher trigger"},
      {"annotation form", [](auto& e) { e.annotations = {"preview"}; }, "invalid or repeated enricher annotation type"},
      {"annotation ok", [](auto& e) { e.annotations = {"link_preview.v1"}; }, ""},
  };
  for (const auto& c : cases) {
    auto e = base();
    // Changes only this round's copy, so the cases can be reordered or extended freely.
    c.edit(e);
    auto s = ValidateEnricherSpec("acme.en", e);
    EXPECT_EQ(s ? "" : s.error().Text(), c.want.empty() ? "" : Want("acme.en", c.want)) << c.name;
  }
}

}  // namespace
}  // namespace kivo::engine::registry
