/*
 * Checks the plug-in contract from the outside: the validators for what an action hands back, the
 * rules for a declaration, and the discovery helpers that look at a plug-in object together with
 * its Spec. The validator tests feed literal values on both sides of a limit. The declaration test
 * starts from one valid Spec and breaks it in one respect per case, so a failure points at one
 * rule. The discovery test reuses a single Spec and changes it step by step, so the order of its
 * statements matters.
 */
#include <gtest/gtest.h>

#include "plugin/plugin.h"

namespace kivo::plugin {
namespace {

TEST(Validators, OpenURL) {
  for (auto ok : {"https://example.com/a?b#c", "HTTPS://Example.com", "http://user@host:8080/x", "http://[::1]/",
                  "mailto:someone@example.com", "mailto:a@b?subject=x"})
    EXPECT_TRUE(ValidatePluginOpenURL(ok)) << ok;
  // The last entries probe separate checks: U+00A0 and U+3000 are multi-byte white space, "%zz" is
  // a broken escape, and the tab is a control character inside a mailto address.
  for (auto bad : {"", "https://", "https:///path", "ftp://example.com", "javascript:alert(1)", "file:///etc/passwd",
                   "mailto:@example.com", "mailto:someone@", "mailto:someone", "https://exa mple.com",
                   "https://example.com/\xC2\xA0", "https://example.com/\xE3\x80\x80", "https://ex%zzample.com",
                   "mailto:a\tb@c"})
    EXPECT_FALSE(ValidatePluginOpenURL(bad)) << bad;
  // The prefix is 12 bytes, so the whole URL has 8204 and passes the limit of 8192.
  EXPECT_FALSE(ValidatePluginOpenURL("https://a.b/" + std::string(8192, 'x')));
  EXPECT_TRUE(ValidatePluginOpenURL("gopher://x").error().Is(kInvalidArgument));
}

TEST(Validators, NoticeAndExport) {
  // 256 bytes is the longest notice accepted; the next line goes one over.
  EXPECT_TRUE(ValidateActionNotice(std::string(256, 'n')));
  EXPECT_FALSE(ValidateActionNotice(std::string(257, 'n')));
  EXPECT_FALSE(ValidateActionNotice("   "));
  EXPECT_FALSE(ValidateActionNotice("two\nlines"));
  // The bytes C2 87 are valid UTF-8 for U+0087, so only the control character check can refuse
  // them.
  EXPECT_FALSE(ValidateActionNotice("bell\xC2\x87"));
  auto st = ValidateActionNotice("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid_argument: plugin: invalid argument");

  struct Case {
    ExportFileSpec spec;
    bool ok;
  };
  // Names are limited to 255 bytes, and both kinds of slash are refused on every platform.
  std::vector<Case> cases = {
      {{0, std::string(255, 'f'), "text/plain"}, true},
      {{0, std::string(256, 'f'), "text/plain"}, false},
      {{0, "..", "text/plain"}, false},
      {{0, "a/b", "text/plain"}, false},
      {{0, "a\\b", "text/plain"}, false},
      {{0, "report.txt", "  text/plain; charset=utf-8 "}, true},
      {{0, "report.txt", "text/plain; charset=\"utf-8\""}, true},
      {{0, "report.txt", "textplain"}, false},
      {{0, "report.txt", ""}, false},
      {{-1, "report.txt", "text/plain"}, false},
      {{0, "tab\there", "text/plain"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<bool>(ValidateExportFileSpec(c.spec)), c.ok) << c.spec.suggested_name << " " << c.spec.mime;
}

// Must stay valid as a whole, since each bad case relies on its own edit being the only violation.
Spec GoodSpec() {
  Spec s;
  s.id = "com.example.tools";
  s.version = "1.0";
  s.api_version = 1;
  s.capabilities = {"action", "enricher"};
  ActionSpec a;
  a.id = "to-upper";
  a.title = "To upper case";
  a.accepts = {"text"};
  a.placements = {"history.item_menu", "cue"};
  a.post_actions = {"copy", "notify"};
  // Needs the "cue" placement above; one without the other is refused.
  a.cue = ActionCueSpec{{"explicit"}, 10, std::nullopt};
  s.actions = {a};
  s.enricher = EnricherSpec{{"text"}, {}, {"on_commit"}, {"link_preview.v1"}, 0};
  return s;
}

TEST(SpecRules, ValueSetsAndLimits) {
  EXPECT_TRUE(ValidateSpec(GoodSpec()));
  struct Case {
    std::string name;
    std::function<void(Spec&)> edit;
  };
  std::vector<Case> bad = {
      {"api", [](Spec& s) { s.api_version = 2; }},
      {"capability twice", [](Spec& s) { s.capabilities.push_back("action"); }},
      {"actions without capability", [](Spec& s) { s.capabilities = {"enricher"}; }},
      {"stage", [](Spec& s) { s.processor_stage = "late"; }},
      {"revocation without channels", [](Spec& s) { s.remote_revocation = true; }},
      {"title control", [](Spec& s) { s.actions[0].title = "a\x7f"; }},
      {"cue without placement", [](Spec& s) { s.actions[0].placements = {"quick_panel"}; }},
      {"none combined", [](Spec& s) { s.actions[0].post_actions = {"none", "copy"}; }},
      {"notify effect posts", [](Spec& s) {
         // Post actions are judged by the effect: "notify" is allowed after "commit_text" but not
         // after the "notify" effect.
         s.actions[0].effect = "notify";
         s.actions[0].post_actions = {"notify"};
       }},
      {"timeout", [](Spec& s) { s.actions[0].timeout_ms = 300001; }},
      {"priority", [](Spec& s) { s.actions[0].cue->priority = 1001; }},
      {"annotation type", [](Spec& s) { s.enricher->annotations = {"preview"}; }},
      {"enricher timeout", [](Spec& s) { s.enricher->timeout_ms = 120001; }},
  };
  for (auto& c : bad) {
    // A fresh copy per case keeps edits from adding up.
    Spec s = GoodSpec();
    c.edit(s);
    auto st = ValidateSpec(s);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().code(), "invalid_argument") << c.name;
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(st.error().message().rfind("plugin \"com.example.tools\": ", 0), 0u) << c.name;
  }
  // The declaration survives the trip to the wire and back.
  EXPECT_TRUE(rpc::Equal(Spec::FromWire(GoodSpec().ToWire()).ToWire(), GoodSpec().ToWire()));
}

// Inherits Plugin virtually so that a class reaching it by several virtual paths holds one Plugin.
class Base : public virtual Plugin {
 public:
  Status Close(const Context&) override { return Ok(); }
  Status Init(const Context&, Host&, const Config&) override { return Ok(); }
  Spec GetSpec() const override { return {}; }
  Status Start(const Context&) override { return Ok(); }
};
class PeerPlugin : public Base, public PeerBackend {
 public:
  Status ApplyState(const Context&, const rpc::SyncState&) override { return Ok(); }
  Status Bind(const Context&, const rpc::Bind&) override { return Ok(); }
};

TEST(Discovery, PeerTransportAndRevocation) {
  PeerPlugin peer;
  Base plain;
  Spec s;
  s.transport_kind = "peer_sessions";
  EXPECT_TRUE(IsPeerTransport(peer, s));
  EXPECT_FALSE(IsPeerTransport(plain, s));
  // External channels rule out a peer transport even when the class and the transport kind fit.
  s.external_channels = true;
  EXPECT_FALSE(IsPeerTransport(peer, s));
  s.external_channels = false;
  s.transport_kind = "object_store";
  EXPECT_FALSE(IsPeerTransport(peer, s));
  // Base has no LeaveChannel, so declaring revocation must be reported.
  s.remote_revocation = true;
  EXPECT_EQ(CheckRemoteRevocation(plain, s).error().message(), "remote revocation needs LeaveChannel");
}

}  // namespace
}  // namespace kivo::plugin
