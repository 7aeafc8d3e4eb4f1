/*
 * Checks the rules that Validate applies to the RPC records, the wire round trip of some of them
 * and the method catalogue. The table tests build a valid record afresh for each case, apply one
 * edit and compare what Rule makes of the status with the expected text. Where a record is reused
 * instead, each step has to undo the previous fault before it adds the next.
 */
#include "plugin/rpc/records.h"

#include <gtest/gtest.h>

#include "plugin/rpc/methods.h"

namespace kivo::rpc {
namespace {

// Reduces a status to one short string, so that both kinds of error fit the same table: a protocol
// error gives the text after its prefix, such as "bad event", any other error its RPC code, such
// as "limit_exceeded".
std::string Rule(const Status& st) {
  if (st) return "ok";
  // The prefix is cut off by length, not searched for, so this literal must follow any change in
  // the wording of protocol errors.
  if (IsProtocol(st.error())) return st.error().Text().substr(std::string("rpc: protocol error: ").size());
  return CodeOf(st.error());
}

// The text stream carries the purpose "process_text", so tests of Enrich must switch it before the
// item passes.
Item GoodItem() {
  Item i;
  i.id = "it-1";
  i.type = "text";
  i.text = StreamDesc{U64{1}, U64{5}, "process_text"};
  i.origin.kind = "local_system";
  return i;
}

TEST(Records, ItemAndProcessRules) {
  struct Case {
    std::string name;
    std::function<void(Process&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"good", [](Process&) {}, "ok"},
      {"null text", [](Process& p) { p.item.text.reset(); }, "ok"},
      {"event", [](Process& p) { p.event = "clipboard.other"; }, "bad event"},
      {"empty id", [](Process& p) { p.item.id = ""; }, "bad item id"},
      {"long id", [](Process& p) { p.item.id = std::string(129, 'a'); }, "bad item id"},
      {"type", [](Process& p) { p.item.type = "video"; }, "bad item type"},
      {"origin", [](Process& p) { p.item.origin.kind = "moon"; }, "bad origin"},
      {"stream 0", [](Process& p) { p.item.text->stream_id = U64{0}; }, "bad stream description"},
      {"purpose", [](Process& p) { p.item.text->purpose = "enrich_text"; }, "bad stream description"},
      {"formats", [](Process& p) { p.item.formats.assign(4097, "f"); }, "too many entries"},
      {"tags", [](Process& p) { p.policy.tags.assign(33, "t"); }, "too many tags"},
      {"bad tag", [](Process& p) { p.policy.tags = {std::string(65, 't')}; }, "bad tag"},
      {"bad app", [](Process& p) { p.item.source_application = sourceapp::Application{}; }, "invalid_argument"},
  };
  for (auto& c : cases) {
    Process p;
    p.event = "clipboard.captured";
    p.item = GoodItem();
    c.edit(p);
    EXPECT_EQ(Rule(p.Validate()), c.want) << c.name;
  }
  // Round trip through the wire keeps the record.
  Process p{"clipboard.received", U64{7}, GoodItem(), Policy{true, false, U64{0}, {"a"}}};
  Process back;
  ASSERT_TRUE(Decode(Encode(p), back));
  EXPECT_EQ(Encode(back), Encode(p));
  // A member that Encode left out would be missing from both texts above and go unnoticed, so one
  // nested value is read directly.
  EXPECT_EQ(back.item.text->stream_id.v, 1u);
}

TEST(Records, PatchRules) {
  Patch p;
  EXPECT_EQ(Rule(p.Validate()), "ok");
  // The expiry is tried at both ends: 0 is refused, the maximum is accepted and one more is
  // refused.
  p.expire_after_ms = U64{0};
  EXPECT_EQ(Rule(p.Validate()), "invalid_argument");
  p.expire_after_ms = U64{kMaxPatchExpireMs};
  EXPECT_EQ(Rule(p.Validate()), "ok");
  p.expire_after_ms = U64{kMaxPatchExpireMs + 1};
  EXPECT_EQ(Rule(p.Validate()), "invalid_argument");
  // An expiry still out of range would give the same code as the repeated tag, so it is cleared
  // first.
  p.expire_after_ms.reset();
  p.tags = std::vector<std::string>{"a", "a"};
  EXPECT_EQ(Rule(p.Validate()), "invalid_argument");
  // Absent members mean "no change" and stay absent through the wire.
  Patch q;
  ASSERT_TRUE(Decode(R"({"generation":"3","sync":false})", q));
  EXPECT_FALSE(q.persist.has_value());
  ASSERT_TRUE(q.sync.has_value());
  EXPECT_FALSE(*q.sync);
  // An explicit false must be written out, since dropping it would turn it into "no change".
  EXPECT_EQ(Encode(q), R"({"generation":"3","sync":false})");
}

TEST(Records, ActionRunEventAndEnrichRules) {
  ActionRun r{"copy-md", U64{1}, GoodItem(), {}};
  EXPECT_EQ(Rule(r.Validate()), "ok");
  r.action_id = "Copy";
  EXPECT_EQ(Rule(r.Validate()), "bad action id");
  r.action_id = std::string(65, 'a');
  EXPECT_EQ(Rule(r.Validate()), "bad action id");
  // Restores an acceptable id, so that the failures below come from the parts.
  r.action_id = "a";
  r.parts = {ActionPart{std::string(257, 'm'), false, "", U64{1}}};
  EXPECT_EQ(Rule(r.Validate()), "bad action part");
  // 2^63 is the first size that no longer fits a signed 64-bit integer.
  r.parts = {ActionPart{"text/plain", false, "", U64{uint64_t{1} << 63}}};
  EXPECT_EQ(Rule(r.Validate()), "bad action part");
  r.parts.assign(4097, ActionPart{"text/plain", false, "", U64{1}});
  EXPECT_EQ(Rule(r.Validate()), "too many action parts");

  EXPECT_EQ(Rule(Event{"clipboard.updated", "x", U64{1}}.Validate()), "ok");
  EXPECT_EQ(Rule(Event{"", "x", U64{1}}.Validate()), "bad event");
  EXPECT_EQ(Rule(Event{"k", std::string(129, 'x'), U64{1}}.Validate()), "bad event");

  Enrich e{"on_commit", U64{1}, GoodItem(), {}};
  e.item.text->purpose = "enrich_text";
  EXPECT_EQ(Rule(e.Validate()), "ok");
  e.trigger = "always";
  EXPECT_EQ(Rule(e.Validate()), "bad enrich trigger");
  // With a good trigger the wrong purpose is the only fault left.
  e.trigger = "manual";
  e.item.text->purpose = "process_text";
  EXPECT_EQ(Rule(e.Validate()), "bad stream description");
}

TEST(Records, EnrichResultRules) {
  // The stream id defaults to 2; cases with several assets pass 4 and 6 to keep their streams
  // distinct.
  auto asset = [](std::string key, uint64_t size, uint64_t id = 2) {
    return EnrichAssetDesc{key, "image/png", StreamDesc{U64{id}, U64{size}, "enrich_asset"}};
  };
  struct Case {
    std::string name;
    std::function<void(EnrichResult&)> edit;
    std::string want;
  };
  // Some cases also fix the order of the checks. The 17 documents have the refused kind "base" and
  // the 33 tags are all equal, yet both expect "limit_exceeded", so counts are checked before
  // contents. Five documents of 60000 bytes break a limit on their sum, 300000.
  std::vector<Case> cases = {
      {"ok empty", [](EnrichResult&) {}, "ok"},
      {"skipped", [](EnrichResult& r) { r.status = "skipped"; }, "ok"},
      {"skipped with tag", [](EnrichResult& r) {
         r.status = "skipped";
         r.add_tags = {"t"};
       }, "invalid_argument"},
      {"other status", [](EnrichResult& r) { r.status = "done"; }, "invalid_argument"},
      {"17 docs", [](EnrichResult& r) { r.search_docs.assign(17, EnrichSearchDoc{"base", ""}); }, "limit_exceeded"},
      {"base kind", [](EnrichResult& r) { r.search_docs = {{"base", "x"}}; }, "invalid_argument"},
      {"doc too long", [](EnrichResult& r) { r.search_docs = {{"ocr", std::string(65537, 'x')}}; }, "limit_exceeded"},
      {"docs total", [](EnrichResult& r) { r.search_docs.assign(5, EnrichSearchDoc{"ocr", std::string(60000, 'x')}); },
       "limit_exceeded"},
      {"repeated tag", [](EnrichResult& r) { r.add_tags = {"a", "a"}; }, "invalid_argument"},
      {"33 tags", [](EnrichResult& r) { r.add_tags.assign(33, "a"); }, "limit_exceeded"},
      {"bad type", [](EnrichResult& r) { r.annotations = {{"link", "{}", {}}}; }, "invalid_argument"},
      {"repeated type", [](EnrichResult& r) { r.annotations = {{"a.v1", "{}", {}}, {"a.v1", "{}", {}}}; },
       "invalid_argument"},
      {"no payload", [](EnrichResult& r) { r.annotations = {{"a.v1", "", {}}}; }, "invalid_argument"},
      {"two full assets", [&](EnrichResult& r) {
         r.annotations = {{"a.v1", "{}", {asset("x", 262144), asset("y", 262144, 4)}}};
       }, "ok"},
      {"third asset", [&](EnrichResult& r) {
         // The third asset has one byte and sits in another annotation, so the limit it breaks
         // runs over the whole result and not over one annotation.
         r.annotations = {{"a.v1", "{}", {asset("x", 262144), asset("y", 262144, 4)}},
                          {"b.v1", "{}", {asset("z", 1, 6)}}};
       }, "limit_exceeded"},
      {"asset mime", [&](EnrichResult& r) {
         auto a = asset("x", 1);
         a.mime = "image/gif";
         r.annotations = {{"a.v1", "{}", {a}}};
       }, "invalid_argument"},
      {"asset key repeat", [&](EnrichResult& r) { r.annotations = {{"a.v1", "{}", {asset("x", 1), asset("x", 1, 4)}}}; },
       "invalid_argument"},
      {"asset size 0", [&](EnrichResult& r) { r.annotations = {{"a.v1", "{}", {asset("x", 0)}}}; }, "limit_exceeded"},
  };
  for (auto& c : cases) {
    EnrichResult r;
    r.status = "ok";
    c.edit(r);
    EXPECT_EQ(Rule(r.Validate()), c.want) << c.name;
  }
  EXPECT_FALSE(ValidEnrichDocKind("base"));
  EXPECT_TRUE(ValidEnrichDocKind("ocr_text"));
}

TEST(Methods, Catalogue) {
  // Adding or removing a method means updating these counts.
  EXPECT_EQ(HostMethods().size(), 15u);
  EXPECT_EQ(PluginMethods().size(), 22u);
  ASSERT_NE(FindPluginMethod("host.notify"), nullptr);
  EXPECT_EQ(FindPluginMethod("host.notify")->nesting, Nesting::kAnyHost);
  // A host-to-plug-in name sent the other way is not routed.
  EXPECT_EQ(FindPluginMethod("plugin.process"), nullptr);
  EXPECT_EQ(FindHostMethod("plugin.process")->result, "Patch");
}

}  // namespace
}  // namespace kivo::rpc
