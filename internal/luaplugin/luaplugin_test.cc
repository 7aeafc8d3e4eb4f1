// The Lua adapter: loading and the declaration checks, the callbacks and
// their failures, the budgets, reload all or nothing, and the tables and
// functions that capability calls hand to scripts.
#include "internal/luaplugin/luaplugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/luavm/budget.h"
#include "internal/luavm/sandbox_testutil_test.h"

namespace kivo::luaplugin {
namespace {

using luavm::testing::StandingLimits;
using runtime::Context;

// ---- fixtures -----------------------------------------------------------------------

class RecordingHost final : public plugin::Host {
 public:
  // Messages in order of arrival. Several tests clear it between phases, so that an expectation
  // lists only what the last step said.
  std::vector<std::string> got;
  // Runs inside the script's notify call, so in the middle of a callback. The tests use it to end
  // a context at an exact point of a script, which no timing from outside could do.
  std::function<void()> on_notify;
  void Notify(const Context&, const std::string& message) override {
    // Recorded before the hook runs, because a hook may look at the newest message to decide
    // whether this is its moment; the reload tests read got.back() for that.
    got.push_back(message);
    if (on_notify) on_notify();
  }
};

// A processing context that logs every change; it refuses what the
// engine's refuses of expiry, and everything once told to.
class FakeProcess final : public plugin::ProcessContext {
 public:
  // Accepted changes only, each as its kind and value, such as "add:a" or "persist:true". A
  // refused change leaves no entry, so an empty log proves that nothing got through.
  std::vector<std::string> calls;
  plugin::Item item;
  plugin::Policy policy;
  std::string event = "clipboard.captured";
  bool refuse_all = false;

  Status AddTag(const std::string& t) override { return Log("add:" + t); }
  std::string Event() const override { return event; }
  plugin::Item GetItem() const override { return item; }
  plugin::Policy GetPolicy() const override { return policy; }
  Status RemoveTag(const std::string& t) override { return Log("remove:" + t); }
  Status SetExpire(std::chrono::milliseconds d) override {
    // Gives the tests a refusal that comes from the host and not from the argument checks: a
    // script's set_expire(0) passes a well-formed number and fails only here.
    if (d.count() <= 0) return Fail(Error::New("expiry must be positive whole milliseconds"));
    return Log("expire:" + std::to_string(d.count()));
  }
  Status SetPersist(bool v) override { return Log(std::string("persist:") + (v ? "true" : "false")); }
  Status SetSync(bool v) override { return Log(std::string("sync:") + (v ? "true" : "false")); }

 private:
  Status Log(std::string s) {
    if (refuse_all) return Fail(Error::New("refused"));
    calls.push_back(std::move(s));
    return Ok();
  }
};

// An action context with the engine's result rules: one result per run, the
// one that matches the effect.
class FakeAction final : public plugin::ActionContext {
 public:
  // An empty effect counts as "commit_text" in Result, so a test that sets none expects text.
  std::string effect, action = "upper";
  plugin::Item item;
  std::vector<std::string> results;
  std::string Action() const override { return action; }
  Status ExportFile(const plugin::ExportFileSpec&) override { return Fail(Error::New("not offered")); }
  plugin::Item GetItem() const override { return item; }
  Status OpenURL(const std::string& url) override { return Result("open_url", "url:" + url); }
  Status SetNotice(const std::string& text) override { return Result("notice", "notice:" + text); }
  Status SetText(const std::string& text) override { return Result("commit_text", "text:" + text); }
  plugin::ActionSource* Source() override { return nullptr; }

 private:
  // Refuses when the effect calls for another kind of result or when one is already held, and then
  // leaves the held one as it is. With effect "open_url" a text is refused at once; with an empty
  // effect the text "a" is kept and a following "b" is refused.
  Status Result(std::string_view want, std::string got) {
    if ((effect.empty() ? "commit_text" : effect) != want || !results.empty()) return Fail(Error::New("refused"));
    results.push_back(std::move(got));
    return Ok();
  }
};

// A plug-in table of the declaration Decl() makes, with extra fields.
std::string Table(std::string_view caps, std::string_view fields) {
  return "return {id = 'acme.lua', version = '1.0', api_version = 1, capabilities = " + std::string(caps) + ",\n" +
         std::string(fields) + "\n}";
}
// For plug-ins that declare "processor" alone, the most frequent case in these tests.
std::string Processor(std::string_view fields) { return Table("{'processor'}", fields); }

// The id, version and API version must stay equal to those that Table writes, or the scripts built
// with it fail their declaration check. The stage stays empty, which counts as "annotate".
Spec Decl(std::vector<std::string> caps, std::string source) {
  return Spec{"acme.lua", "1.0", 1, std::move(caps), "", std::move(source)};
}

// A script helper that prints any value with its keys sorted.
constexpr std::string_view kDump = R"(
local function dump(v)
  if type(v) ~= 'table' then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local out = {}
  for _, k in ipairs(keys) do out[#out + 1] = tostring(k) .. '=' .. dump(v[k]) end
  return '{' .. table.concat(out, ',') .. '}'
end
)";

// The scripts' budgets count their work on a clock that stands still unless
// a test gives other limits: the real clock's 200 ms would let a loaded
// machine fail a call that is correct.
std::shared_ptr<LuaPlugin> MustNew(const Spec& s, const luavm::Limits& limits = StandingLimits()) {
  // A failed load is recorded with its error text but does not end the test, since the helper has
  // to return a value; the caller then holds a null pointer.
  auto p = New(s, limits);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : nullptr;
}

// Goes through the interface, as the engine does. An object without it yields a plain error
// instead of a null dereference, so a missing mix-in shows up as an ordinary test failure.
Status Process(LuaPlugin& p, plugin::ProcessContext& pc, const Context& ctx = Context::Background()) {
  auto* proc = dynamic_cast<plugin::Processor*>(&p);
  if (proc == nullptr) return Fail(Error::New("not a processor"));
  return proc->Process(ctx, pc);
}

// ---- loading ------------------------------------------------------------------------

TEST(LuaLoad, TheScriptMustReturnATableThatMatchesItsDeclaration) {
  // These details are the adapter's own words after the kind's text. Where the script itself
  // raises, only "lua plugin: callback failed" is expected, because the script's words could hold
  // clipboard content.
  const std::string kReturn = "lua plugin: callback failed: script must return the plugin table";
  const std::string kMismatch = "lua plugin: callback failed: plugin table does not match its declaration";
  struct Case {
    std::string name;
    Spec spec;
    std::string want;  // empty: loads
    // Null stands for an error that belongs to none of the adapter's kinds; the loop then checks
    // only the text and that it is not ErrCallbackFailed.
    const ErrorKind* kind = &ErrCallbackFailed;
  };
  // Declared as processor, then observer. The script that uses it lists the two the other way
  // round with the number 42 between them and must still match.
  Spec both = Decl({"processor", "observer"}, "");
  auto with = [](Spec s, std::string source) {
    s.source = std::move(source);
    return s;
  };
  // Sets the declared stage on its own, so that it can differ from what the script says. A
  // declared empty stage counts as "annotate", which is why a script that says "guard" does not
  // match it.
  auto staged = [](std::string stage, std::string source) {
    Spec s = Decl({"processor"}, std::move(source));
    s.processor_stage = std::move(stage);
    return s;
  };
  // Some values are converted before they are compared: an api_version of 1.9 is cut to 1 and
  // matches, while the text '1' reads as 0 and does not. A repeated capability is not folded into
  // one, so {'processor', 'processor'} differs from a single declared "processor". The 200 open
  // parentheses and the comment of 307,200 bytes exceed the loader's bounds before any code runs,
  // yet count as exhaustion like the endless loop.
  const std::vector<Case> cases = {
      {"returns nothing", Decl({"processor"}, ""), kReturn},
      {"returns nil", Decl({"processor"}, "return nil"), kReturn},
      {"returns a string", Decl({"processor"}, "return 'plugin'"), kReturn},
      {"matching", Decl({"processor"}, Processor("")), ""},
      {"other id", Decl({"processor"}, "return {id = 'acme.other', version = '1.0', api_version = 1, "
                                       "capabilities = {'processor'}}"),
       kMismatch},
      {"numeric id", Decl({"processor"}, "return {id = 5, version = '1.0', api_version = 1, "
                                         "capabilities = {'processor'}}"),
       kMismatch},
      {"other version", Decl({"processor"}, "return {id = 'acme.lua', version = '1.1', api_version = 1, "
                                            "capabilities = {'processor'}}"),
       kMismatch},
      {"api version truncated", Decl({"processor"}, "return {id = 'acme.lua', version = '1.0', api_version = 1.9, "
                                                    "capabilities = {'processor'}}"),
       ""},
      {"api version as text counts 0", Decl({"processor"}, "return {id = 'acme.lua', version = '1.0', "
                                                           "api_version = '1', capabilities = {'processor'}}"),
       kMismatch},
      {"capabilities skip non-strings, any order", with(both, Table("{'observer', 42, 'processor'}", "")), ""},
      {"duplicate capability", Decl({"processor"}, Table("{'processor', 'processor'}", "")), kMismatch},
      {"missing capabilities", Decl({"processor"}, Table("nil", "")), kMismatch},
      {"missing stage is annotate", staged("annotate", Processor("")), ""},
      {"stage guard against empty", staged("", Processor("processor_stage = 'guard'")), kMismatch},
      {"stage guard", staged("guard", Processor("processor_stage = 'guard'")), ""},
      {"syntax error", Decl({"processor"}, "return {"), "lua plugin: callback failed"},
      {"main chunk raises", Decl({"processor"}, "error('boom: secret clipboard text')"),
       "lua plugin: callback failed"},
      {"main chunk loops", Decl({"processor"}, "while true do end"), "lua plugin: resource exhausted",
       &ErrResourceExhausted},
      {"nesting too deep", Decl({"processor"}, "return " + std::string(200, '(') + "1" + std::string(200, ')')),
       "lua plugin: resource exhausted", &ErrResourceExhausted},
      {"source too large", Decl({"processor"}, "return {} --" + std::string(300 << 10, 'x')),
       "lua plugin: resource exhausted", &ErrResourceExhausted},
      {"no capability of the three", Decl({"enricher"}, Table("{'enricher'}", "")),
       "lua plugin: needs processor, action or observer", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = New(c.spec, StandingLimits());
    // An empty wanted text means that the script loads; nothing more is checked of the object
    // here.
    if (c.want.empty()) {
      EXPECT_TRUE(p) << p.error().Text();
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), c.want);
    if (c.kind != nullptr) {
      EXPECT_TRUE(p.error().Is(*c.kind));
    }
    // The kinds must stay apart: a caller that tests for ErrCallbackFailed must not also catch an
    // exhausted budget or a declaration without a usable capability.
    if (c.kind != &ErrCallbackFailed) {
      EXPECT_FALSE(p.error().Is(ErrCallbackFailed));
    }
  }
}

// The engine finds capabilities by casting to the contract's interfaces, so an interface too many
// would get the plug-in calls it never declared, and one too few would hide it. The cases cover
// each combination of the three, with a word that has no interface added to the last.
TEST(LuaLoad, TheObjectOffersExactlyTheDeclaredCapabilities) {
  struct Case {
    std::vector<std::string> caps;
    bool proc, act, obs;
  };
  const std::vector<Case> cases = {
      {{"processor", "action", "observer"}, true, true, true},
      {{"processor", "action"}, true, true, false},
      {{"processor", "observer"}, true, false, true},
      {{"processor"}, true, false, false},
      {{"action", "observer"}, false, true, true},
      {{"action"}, false, true, false},
      {{"observer", "enricher"}, false, false, true},
  };
  for (const auto& c : cases) {
    // Builds a Lua list such as {'processor','action',}; Lua accepts the trailing comma, so no
    // special case is needed for the last item.
    std::string caps = "{";
    for (const auto& s : c.caps) caps += "'" + s + "',";
    caps += "}";
    Spec spec = Decl(c.caps, Table(caps, ""));
    // Set outright so that the expectation on GetSpec below does not rest on how an empty stage is
    // reported. The scripts name no stage, which matches "annotate".
    spec.processor_stage = "annotate";
    // Both ways of making an object must give the same interfaces and the same declaration,
    // although the second never runs the script and so can take them only from the spec.
    for (const auto& p : {MustNew(spec), NewUnloaded(spec, StandingLimits())}) {
      ASSERT_NE(p, nullptr);
      SCOPED_TRACE(caps);
      EXPECT_EQ(dynamic_cast<plugin::Processor*>(p.get()) != nullptr, c.proc);
      EXPECT_EQ(dynamic_cast<plugin::Actor*>(p.get()) != nullptr, c.act);
      EXPECT_EQ(dynamic_cast<plugin::Observer*>(p.get()) != nullptr, c.obs);
      // "enricher" may be declared and is kept in the list of capabilities, but it never adds an
      // interface to a Lua plug-in.
      EXPECT_EQ(dynamic_cast<plugin::Enricher*>(p.get()), nullptr);
      plugin::Spec s = p->GetSpec();
      EXPECT_EQ(s.id, "acme.lua");
      EXPECT_EQ(s.version, "1.0");
      EXPECT_EQ(s.api_version, 1);
      EXPECT_EQ(s.capabilities, c.caps);  // declared order, other words kept
      EXPECT_EQ(s.processor_stage, "annotate");
      EXPECT_TRUE(s.settings_sha256.empty() && s.transport_kind.empty() && !s.enricher && !s.external_channels);
    }
  }
}

// One action entry, read as the declaration of an action plug-in.
Result<std::vector<plugin::ActionSpec>> ActionsOf(std::string_view actions) {
  // The entries are read from the script while New checks its table, so a faulty entry comes back
  // as New's error and a good one shows up in the object's GetSpec.
  auto p = New(Decl({"action"}, Table("{'action'}", "actions = " + std::string(actions))), StandingLimits());
  if (!p) return Fail(p.error());
  return (*p)->GetSpec().actions;
}

// Two kinds of leniency meet here: some fields refuse a wrong type with their own message, while
// others quietly read as empty. The first table holds the refusals, the script after it the values
// that are let through.
TEST(LuaLoad, ActionEntriesAreCheckedFieldByField) {
  // The second string is what follows "lua plugin: callback failed: " in the error. A priority
  // must be a number with an exact 64-bit integer value: 1.5 has a fraction, infinity and 0/0 have
  // no integer, 2^63 is one more than the largest int64_t, and '1' is text, which is not converted
  // here.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"{'x'}", "bad action entry"},
      {"{{accepts = {'text'}}, 5}", "bad action entry"},
      {"{{icon = 5, accepts = {'text'}}}", "bad action icon"},
      {"{{effect = true, accepts = {'text'}}}", "bad action effect"},
      {"{{placements = {'menu', 1}, accepts = {'text'}}}", "bad action placement"},
      {"{{post_actions = {{}}, accepts = {'text'}}}", "bad action post_action"},
      {"{{cue = 'x', accepts = {'text'}}}", "bad action cue"},
      {"{{cue = {origins = 'local'}, accepts = {'text'}}}", "bad action cue origins"},
      {"{{cue = {origins = {'local', 2}}, accepts = {'text'}}}", "bad action cue origin"},
      {"{{cue = {priority = 1.5}, accepts = {'text'}}}", "bad action cue priority"},
      {"{{cue = {priority = math.huge}, accepts = {'text'}}}", "bad action cue priority"},
      {"{{cue = {priority = 0/0}, accepts = {'text'}}}", "bad action cue priority"},
      {"{{cue = {priority = 2^63}, accepts = {'text'}}}", "bad action cue priority"},
      {"{{cue = {priority = '1'}, accepts = {'text'}}}", "bad action cue priority"},
      {"{{cue = {match = 1}, accepts = {'text'}}}", "bad action cue match"},
      {"{{cue = {match = {required_tags = 'a'}}}, accepts = {'text'}}", "bad action cue required_tags"},
      {"{{cue = {match = {required_tags = {1}}}, accepts = {'text'}}}", "bad action cue required_tag"},
      {"{{cue = {match = {regex = 1}}}, accepts = {'text'}}", "bad action cue regex"},
      {"{{cue = {match = {min_bytes = 0.5}}}, accepts = {'text'}}", "bad action cue min_bytes"},
      {"{{cue = {match = {max_bytes = -math.huge}}}, accepts = {'text'}}", "bad action cue max_bytes"},
      {"{{cue = {match = {mime = 'text/plain'}}}, accepts = {'text'}}", "bad action cue mime"},
      {"{{cue = {match = {mime = {'text/plain', false}}}}, accepts = {'text'}}", "bad action cue mime item"},
      {"{{accepts = {'text', 'image'}}}", "Lua Actions accept text only"},
      {"{{accepts = 'text'}}", "Lua Actions accept text only"},
      {"{{}}", "Lua Actions accept text only"},
      // The first fault in field order wins.
      {"{{icon = 1, effect = 2}}", "bad action icon"},
  };
  // The whole text is compared, not just its kind, because the detail is what tells a script's
  // writer which field to look at.
  for (const auto& [actions, why] : bad) {
    SCOPED_TRACE(actions);
    auto a = ActionsOf(actions);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Text(), "lua plugin: callback failed: " + why);
    EXPECT_TRUE(a.error().Is(ErrCallbackFailed));
  }
  // Tables in fields read as a plug-in table: a regex of a bad action
  // entry is not compiled, an invalid pattern still loads.
  auto good = ActionsOf(R"({
    {id = 'upper', title = 'Upper', icon = 'format', effect = 'commit_text', accepts = {'text', 5},
     placements = {'menu', 'palette'}, post_actions = {'paste'},
     cue = {origins = {'local_system'}, priority = -3, match = {required_tags = {'code'}, regex = '(',
            min_bytes = 1, max_bytes = 4096, mime = {'text/plain'}}}, timeout_ms = 99},
    {id = 7, title = {}, accepts = {'text'}, placements = 'menu', cue = {}},
  })");
  ASSERT_TRUE(good) << good.error().Text();
  ASSERT_EQ(good->size(), 2u);
  const plugin::ActionSpec& a = (*good)[0];
  EXPECT_EQ(a.id, "upper");
  EXPECT_EQ(a.title, "Upper");
  EXPECT_EQ(a.icon, "format");
  EXPECT_EQ(a.effect, "commit_text");
  // The list was {'text', 5}: an item that is not a string is skipped here, while 'image' would
  // have been refused.
  EXPECT_EQ(a.accepts, std::vector<std::string>{"text"});
  EXPECT_EQ(a.placements, (std::vector<std::string>{"menu", "palette"}));
  EXPECT_EQ(a.post_actions, std::vector<std::string>{"paste"});
  EXPECT_EQ(a.timeout_ms, 0) << "a script never sets its time-out";
  // Stops the test before the lines below dereference an absent cue or match.
  ASSERT_TRUE(a.cue && a.cue->match);
  EXPECT_EQ(a.cue->origins, std::vector<std::string>{"local_system"});
  EXPECT_EQ(a.cue->priority, -3);
  EXPECT_EQ(a.cue->match->required_tags, std::vector<std::string>{"code"});
  EXPECT_EQ(a.cue->match->regex, "(");
  EXPECT_EQ(a.cue->match->min_bytes, 1);
  EXPECT_EQ(a.cue->match->max_bytes, 4096);
  EXPECT_EQ(a.cue->match->mime, std::vector<std::string>{"text/plain"});
  const plugin::ActionSpec& b = (*good)[1];
  // The second entry gives a number as its id, a table as its title and a string as its
  // placements. None of these is a fault: the two texts read as empty and the placements as an
  // empty list. Only a wrong item inside a real placements table is refused.
  EXPECT_EQ(b.id, "");
  EXPECT_EQ(b.title, "");
  EXPECT_TRUE(b.placements.empty());
  // An empty cue table still counts as a cue, with no origins and priority 0, but without a match
  // since none was given. Absent and empty must stay distinct.
  ASSERT_TRUE(b.cue);
  EXPECT_TRUE(b.cue->origins.empty());
  EXPECT_EQ(b.cue->priority, 0);
  EXPECT_FALSE(b.cue->match);

  // A plug-in may declare "action" and offer no entries; a missing list is an empty one and not an
  // error.
  auto none = ActionsOf("nil");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Without "action" declared a table's actions are not even read.
  auto p = New(Decl({"processor"}, Processor("actions = {'not an entry'}")), StandingLimits());
  // The same entry, 'not an entry', would be refused as a bad action entry if the capability were
  // declared.
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->GetSpec().actions.empty());
}

// ---- callbacks ----------------------------------------------------------------------

TEST(LuaCallbacks, InitStartCloseAndTheHostTable) {
  // The script keeps the host table in the global H, which the later callbacks use. Unlike the
  // context table of a call, the host table goes on working after init has returned.
  auto p = MustNew(Decl({"processor"}, Processor(R"(
    init = function(host, config) H = host; host:notify('init ' .. config.greeting) end,
    start = function() H:notify('start') end,
    close = function() H:notify('close') end,
    process = function(ctx) H:notify(string.rep('x', 512)); H:notify(string.rep('y', 513)); H:notify(42) end,
  )")));
  RecordingHost host;
  ASSERT_TRUE(p->Init(Context::Background(), host, {{"greeting", "hi"}}));
  ASSERT_TRUE(p->Start(Context::Background()));
  FakeProcess pc;
  ASSERT_TRUE(Process(*p, pc));
  // Closed twice on purpose: the second Close must succeed without running the script again, so
  // "close" may appear only once in the messages below.
  ASSERT_TRUE(p->Close(Context::Background()));
  ASSERT_TRUE(p->Close(Context::Background()));
  // 512 bytes pass, 513 are dropped without an error, a number is text.
  EXPECT_EQ(host.got, (std::vector<std::string>{"init hi", "start", std::string(512, 'x'), "42", "close"}));
  // A closed plug-in answers like a dead one, with ErrUnavailable.
  EXPECT_TRUE(Process(*p, pc).error().Is(ErrUnavailable));
  EXPECT_TRUE(p->Start(Context::Background()).error().Is(ErrUnavailable));
}

TEST(LuaCallbacks, MissingCallbacksAreNoOpsAndCloseNeedsAStart) {
  // All three capabilities are declared but no callback is defined, so each call must find nothing
  // to run and report success.
  auto quiet = MustNew(Decl({"processor", "action", "observer"}, Table("{'processor', 'action', 'observer'}", "")));
  RecordingHost host;
  FakeProcess pc;
  FakeAction ac;
  EXPECT_TRUE(quiet->Init(Context::Background(), host, {}));
  EXPECT_TRUE(quiet->Start(Context::Background()));
  EXPECT_TRUE(Process(*quiet, pc));
  EXPECT_TRUE(dynamic_cast<plugin::Actor*>(quiet.get())->Run(Context::Background(), ac));
  EXPECT_TRUE(dynamic_cast<plugin::Observer*>(quiet.get())->OnEvent(Context::Background(), {"item.deleted", "i", 1}));
  EXPECT_TRUE(quiet->Close(Context::Background()));

  // The close callback would leave a message if it ran. This plug-in gets its init but no start,
  // so Close has to skip the callback and still succeed.
  auto never = MustNew(Decl({"processor"}, Processor(R"(
    init = function(host) H = host end, close = function() H:notify('close') end)")));
  ASSERT_TRUE(never->Init(Context::Background(), host, {}));
  ASSERT_TRUE(never->Close(Context::Background()));
  EXPECT_TRUE(host.got.empty()) << "close runs only after a start";
}

// Builds one script per callback in which that callback raises and the others report their name,
// then makes the calls in the engine's order. The calls before the faulty one must succeed, and
// those after it must be refused without any message from the script.
TEST(LuaCallbacks, AFailingCallbackKillsThePluginUntilReloaded) {
  // The order matters twice: it is the order in which the calls are made, and entry i names the
  // call at index i of the list below. "init" has to stay first, because its faulty form replaces
  // the field text built so far instead of adding to it.
  const std::vector<std::string> callbacks = {"init", "start", "process", "run_action", "on_event", "close"};
  for (const auto& failing : callbacks) {
    SCOPED_TRACE(failing);
    std::string fields = "init = function(h) H = h end,\n";
    for (const auto& cb : callbacks) {
      // The raised text must never show up in a result; the comparison of the whole error text
      // below proves that.
      std::string body = cb == failing ? "error('boom with clipboard text')" : "H:notify('" + cb + "')";
      if (cb != "init") fields += cb + " = function() " + body + " end,\n";
      else if (cb == failing) fields = "init = function(h) H = h; " + body + " end,\n";
    }
    Spec spec = Decl({"processor", "action", "observer"}, Table("{'processor', 'action', 'observer'}", fields));
    auto p = MustNew(spec);
    RecordingHost host;
    FakeProcess pc;
    FakeAction ac;
    auto* act = dynamic_cast<plugin::Actor*>(p.get());
    auto* obs = dynamic_cast<plugin::Observer*>(p.get());
    auto ctx = Context::Background();
    std::vector<std::function<Status()>> calls = {
        [&] { return p->Init(ctx, host, {}); }, [&] { return p->Start(ctx); }, [&] { return Process(*p, pc); },
        [&] { return act->Run(ctx, ac); }, [&] { return obs->OnEvent(ctx, {"item.deleted", "i1", 5}); },
        [&] { return p->Close(ctx); }};
    for (size_t i = 0; i < calls.size(); ++i) {
      Status s = calls[i]();
      // A failing close is the exception: Close reports success whatever the script does, so that
      // round falls through to the success check at the end of the loop.
      if (callbacks[i] == failing && failing != "close") {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Text(), "lua plugin: callback failed") << "the script's text is not passed on";
        // Every later call refuses without running script code.
        size_t before = host.got.size();
        EXPECT_EQ(Process(*p, pc).error().Text(), "lua plugin: unavailable until reloaded");
        EXPECT_TRUE(act->Run(ctx, ac).error().Is(ErrUnavailable));
        EXPECT_TRUE(obs->OnEvent(ctx, {}).error().Is(ErrUnavailable));
        EXPECT_TRUE(p->Start(ctx).error().Is(ErrUnavailable));
        EXPECT_EQ(host.got.size(), before);
        EXPECT_TRUE(p->Close(ctx)) << "Close always succeeds";
        EXPECT_EQ(host.got.size(), before) << "a dead plug-in's close is not called";
        // The remaining calls would meet a dead and closed plug-in; the checks above have covered
        // that already.
        break;
      }
      EXPECT_TRUE(s) << callbacks[i] << ": " << s.error().Text();
    }
  }
}

TEST(LuaCallbacks, TheConfigurationBecomesAPlainTable) {
  std::string script = std::string(kDump) + Processor("init = function(h, c) h:notify(dump(c)) end");
  // Wraps a text in the given number of objects: nest(2) is {n={n=leaf}}. The leaf of nest(16) is
  // therefore at depth 16, the deepest that is accepted, and that of nest(17) is one too deep.
  auto nest = [](int levels) {
    plugin::Config v = "leaf";
    for (int i = 0; i < levels; ++i) v = plugin::Config{{"n", v}};
    return v;
  };
  struct Case {
    std::string name;
    plugin::Config config;
    std::string want;  // empty: refused as an invalid configuration
  };
  // Null values vanish: the member z is left out, and in the list the items after the null move
  // up, so 1, null, "x", {k=2} gets the keys 1 to 3 without a gap. The unsigned
  // 18446744073709551615 becomes the nearest floating-point number, 2^64. Binary values have no
  // counterpart and make the whole configuration invalid.
  const std::vector<Case> cases = {
      {"absent", plugin::Config(), "{}"},
      {"scalars", {{"b", true}, {"i", -3}, {"u", 18446744073709551615u}, {"f", 1.5}, {"s", ""}, {"z", nullptr}},
       "{b=true,f=1.5,i=-3,s=,u=1.8446744073709552e+19}"},
      {"list with a hole", {{"l", {1, nullptr, "x", {{"k", 2}}}}}, "{l={1=1,2=x,3={k=2}}}"},
      {"value at depth 16", nest(16), ""},
      {"value at depth 17", nest(17), ""},
      {"binary value", {{"b", plugin::Config::binary({1, 2})}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MustNew(Decl({"processor"}, script));
    RecordingHost host;
    Status s = p->Init(Context::Background(), host, c.config);
    // Told apart by name, since its wanted text is empty like that of the refused cases although
    // it must load. The dump is short enough for notify: 16 levels of 4 characters and the leaf
    // make 68 bytes, well under the 512 allowed.
    if (c.name == "value at depth 16") {
      ASSERT_TRUE(s) << s.error().Text();
      ASSERT_EQ(host.got.size(), 1u);
      EXPECT_TRUE(host.got[0].find("n=leaf") != std::string::npos);
      continue;
    }
    if (c.want.empty()) {
      ASSERT_FALSE(s);
      // The conversion comes before the script's init, so a refusal here is the caller's fault and
      // not the script's. That is why no message arrives and why the plug-in stays usable
      // afterwards.
      EXPECT_TRUE(s.error().Is(plugin::kInvalidConfig)) << s.error().Text();
      EXPECT_TRUE(host.got.empty()) << "the script is not called";
      EXPECT_TRUE(p->Start(Context::Background())) << "a refused configuration does not kill the plug-in";
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(host.got, std::vector<std::string>{c.want});
  }
}

// ---- budgets ------------------------------------------------------------------------

// A clock that moves one millisecond every time it is read.
class TickingClock final : public runtime::Clock {
 public:
  // Time depends only on how often the clock is polled, so a time-out is reached after a fixed
  // number of polls on any machine. The counter is mutable because Now is const, and atomic so
  // that reads from several threads stay defined.
  runtime::TimePoint Now() const override { return runtime::TimePoint(std::chrono::milliseconds(++ticks_)); }
  std::shared_ptr<runtime::Timer> AfterFunc(runtime::Duration, std::function<void()>) override { return nullptr; }

 private:
  mutable std::atomic<int64_t> ticks_{0};
};

TEST(LuaBudgets, AnExhaustedBudgetFailsTheCallAndKillsThePlugin) {
  TickingClock ticking;
  // The other limits are checked on a clock that stands still, so that a
  // slow machine cannot reach the time-out first.
  runtime::FakeClock frozen;
  // Leaves the other limits at zero, which New replaces with their defaults; only the clock
  // differs.
  luavm::Limits still;
  still.clock = &frozen;
  struct Case {
    std::string name, process;
    luavm::Limits limits;
    const ErrorKind* cause;
  };
  luavm::Limits timed;
  // With 2^40 instructions allowed, the ticking clock reaches the time-out long before this budget
  // is spent, so the case really tests the time and not the count.
  timed.steps = int64_t{1} << 40;
  timed.clock = &ticking;
  luavm::Limits small_alloc = still;
  // One mebibyte, so that the loop which keeps adding small tables hits the allocation limit early
  // instead of filling real memory first.
  small_alloc.alloc = 1 << 20;
  const std::vector<Case> cases = {
      {"instructions", "while true do end", still, &luavm::ErrInstructionBudget},
      // The instruction budget would take far longer than the time-out on
      // a clock that moves with every poll.
      {"time", "while true do end", timed, &luavm::ErrDeadline},
      {"memory", "local t = {} for i = 1, 1e8 do t[i] = {i, i, i, i} end", small_alloc, &luavm::ErrAllocBudget},
      {"bytes", "for i = 1, 100 do local s = string.rep('x', 1e6) end", still, &luavm::ErrScanBudget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MustNew(Decl({"processor"}, Processor("process = function(ctx) " + c.process + " end,\n"
                                                   "on_event = function() end")),
                     c.limits);
    FakeProcess pc;
    Status s = Process(*p, pc);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "lua plugin: resource exhausted");
    EXPECT_TRUE(s.error().Is(ErrResourceExhausted));
    if (c.cause != nullptr) {
      // The sandbox's own error stays in the chain behind ErrResourceExhausted, so a caller can
      // learn which budget ran out although the text names none.
      EXPECT_TRUE(s.error().Is(*c.cause));
    }
    EXPECT_TRUE(Process(*p, pc).error().Is(ErrUnavailable));
    // The next budget is fresh: after a reload the same work starts over.
    ASSERT_TRUE(p->Reload(Context::Background(), "", {}, nullptr));
    // The fresh script runs into its limit again. ErrUnavailable here would mean that the reload
    // had not revived the plug-in.
    EXPECT_TRUE(Process(*p, pc).error().Is(ErrResourceExhausted));
  }
}

TEST(LuaBudgets, EachCallHasItsOwnBudget) {
  // A call that uses most of the default million instructions, twice: a
  // budget shared across calls would run out in the second.
  runtime::FakeClock frozen;  // only the instruction budget counts here
  luavm::Limits still;
  still.clock = &frozen;
  // Four calls of 300,000 rounds make 1,200,000 rounds. Even at a single instruction per round
  // that is more than one default budget of a million, so all four can succeed only if each call
  // starts with a new one.
  auto p = MustNew(Decl({"processor"}, Processor("process = function(ctx) for i = 1, 300000 do end end")), still);
  FakeProcess pc;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Process(*p, pc)) << i;
}

TEST(LuaBudgets, ACallWhoseContextEndsWhileItRunsIsStopped) {
  auto p = MustNew(Decl({"processor"}, Processor(R"(
    init = function(h) H = h end,
    process = function(ctx) H:notify('looping') while true do end end)")));
  // Init gets the background context and only the processing call gets this one, so its end can
  // stop nothing but the loop.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  RecordingHost host;
  host.on_notify = cancel;  // the context ends while the script runs
  ASSERT_TRUE(p->Init(Context::Background(), host, {}));
  FakeProcess pc;
  Status s = Process(*p, pc, ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrResourceExhausted));
  // The error matches two kinds: the adapter's, which says the call was stopped, and the
  // context's, which says why. The next call uses a live context and is still refused, because an
  // ended context kills the plug-in like any other failure.
  EXPECT_TRUE(s.error().Is(runtime::kCanceled));
  EXPECT_TRUE(Process(*p, pc).error().Is(ErrUnavailable));
  cancel();
}

// ---- reload -------------------------------------------------------------------------

// A started plug-in whose scripts report their life through the host and
// tag each processed item with their version.
struct Reloadable {
  // Declared before the plug-in, so it is destroyed after it: the host passed to Init has to
  // outlive the object's last call.
  RecordingHost host;
  std::shared_ptr<LuaPlugin> p;

  // The extra fields come last in the table, so a callback or action list given there replaces the
  // default of the same name; the tests rely on this to break a single part. The version appears
  // in each message and tag, which shows which of two scripts is speaking during a swap.
  static std::string Source(std::string version, std::string extra = "") {
    return std::string(kDump) + Table("{'processor', 'action'}", R"(
      actions = {{id = 'a', title = 'A', accepts = {'text'}}},
      init = function(h, c) H = h; h:notify(')" + version + R"( init ' .. dump(c)) end,
      start = function() H:notify(')" + version + R"( start') end,
      close = function() H:notify(')" + version + R"( close') end,
      process = function(ctx) ctx:add_tag(')" + version + R"(') end,
      )" + extra);
  }
  explicit Reloadable(bool start = true) {
    p = MustNew(Decl({"processor", "action"}, Source("v1")));
    EXPECT_TRUE(p->Init(Context::Background(), host, {{"k", 1}}));
    if (start) {
      EXPECT_TRUE(p->Start(Context::Background()));
    }
    // Drops the messages of the first init and start, so tests see only what a reload or a close
    // causes.
    host.got.clear();
  }
  // Returns the changes of one processing call, or the error text as the only item, so one
  // comparison covers both outcomes. The call is a real one: it advances a script's counters, and
  // a fault in it kills the plug-in.
  std::vector<std::string> Tags() {
    FakeProcess pc;
    Status s = Process(*p, pc);
    if (!s) return {s.error().Text()};
    return pc.calls;
  }
};

// Each case stops the reload at a later step, from parsing the new script up to the commit.
// Afterwards the old script must still process, with its source, its configuration and its started
// state unchanged.
TEST(LuaReload, AnyFailureKeepsTheRunningScript) {
  auto ctx = Context::Background();
  // Only one case uses this context. Once ended it stays ended, so a second case could not share
  // it.
  auto [ending, cancel] = Context::WithCancel(ctx);
  Error commit_err = Error::New("settings not saved");
  struct Case {
    std::string name, source;
    const runtime::Context* ctx;
    bool with_commit;
    std::string want;
    std::vector<std::string> host;  // what the new script said before it was dropped
    std::string cancel_on = {};     // the message at which the context ends
  };
  const std::string v2 = Reloadable::Source("v2");
  // The messages tell how far each reload got. A new script that is alive when the reload is given
  // up is closed again ("v2 close"), but one that died in its own init or start is not. The new
  // init sees k=1 unless a commit step is given, and k=2 with one.
  const std::vector<Case> cases = {
      {"syntax error", "return {", &ctx, false, "lua plugin: callback failed", {}},
      {"main chunk loops", "while true do end", &ctx, false, "lua plugin: resource exhausted", {}},
      {"other declaration", Processor(""), &ctx, false,
       "lua plugin: callback failed: plugin table does not match its declaration", {}},
      {"changed action title", Reloadable::Source("v2", "actions = {{id = 'a', title = 'B', accepts = {'text'}}},"),
       &ctx, false, "lua plugin: callback failed: actions cannot change on reload", {}},
      {"new init fails", Reloadable::Source("v2", "init = function() error('x') end,"), &ctx, false,
       "lua plugin: callback failed", {}},
      {"new start fails", Reloadable::Source("v2", "start = function() H:notify('v2 start'); error('x') end,"),
       &ctx, false, "lua plugin: callback failed", {"v2 init {k=1}", "v2 start"}},
      {"context ends during the reload", v2, &ending, false, "context canceled",
       {"v2 init {k=1}", "v2 start", "v2 close"}, "v2 start"},
      {"commit fails", v2, &ctx, true, "settings not saved", {"v2 init {k=2}", "v2 start", "v2 close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reloadable r;
    // Ends the context in the middle of the new script's start. In the other cases cancel_on is
    // empty and equals none of the messages, so the hook does nothing.
    r.host.on_notify = [&] {
      if (r.host.got.back() == c.cancel_on) cancel();
    };
    std::function<Status()> commit;
    if (c.with_commit) commit = [&]() -> Status { return Fail(commit_err); };
    // The configuration k=2 is passed in every case, but it counts only together with a commit
    // step; "v2 init {k=1}" in the cases without one shows that it was ignored.
    Status s = r.p->Reload(*c.ctx, c.source, {{"k", 2}}, commit);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
    if (c.with_commit) {
      EXPECT_TRUE(s.error().SameAs(commit_err)) << "the commit step's error comes back unchanged";
    }
    EXPECT_EQ(r.host.got, c.host) << "the old script is never closed";
    // Runs the old script for real, which proves that its interpreter is alive and not merely that
    // its flags look right.
    EXPECT_EQ(r.Tags(), std::vector<std::string>{"add:v1"});
    EXPECT_EQ(r.p->Source(), Reloadable::Source("v1"));
    // Still started with the old configuration: a reload of the same source
    // runs its start and shows the configuration it keeps.
    r.host.got.clear();
    // Passes k=3 without a commit step, so the init shows the stored configuration. It must be
    // k=1; the k=2 of the failed reload must not have stuck. The "v1 start" shows that the plug-in
    // still counts as started.
    ASSERT_TRUE(r.p->Reload(ctx, "", {{"k", 3}}, nullptr));
    EXPECT_EQ(r.host.got, (std::vector<std::string>{"v1 init {k=1}", "v1 start", "v1 close"}));
  }
}

TEST(LuaReload, ASuccessfulReloadSwapsScriptAndConfiguration) {
  auto ctx = Context::Background();
  Reloadable r;
  // Without a commit step a given configuration is ignored.
  ASSERT_TRUE(r.p->Reload(ctx, Reloadable::Source("v2"), {{"k", 9}}, nullptr));
  // The order is the point: the old script is closed only after the new one has been initialised
  // and started, so at no step of a reload is there no script to fall back on.
  EXPECT_EQ(r.host.got, (std::vector<std::string>{"v2 init {k=1}", "v2 start", "v1 close"}));
  EXPECT_EQ(r.Tags(), std::vector<std::string>{"add:v2"});
  EXPECT_EQ(r.p->Source(), Reloadable::Source("v2"));

  // Empty source: the current script again, here with a new configuration.
  r.host.got.clear();
  bool committed = false;
  // With a commit step the given configuration is used for the init and kept afterwards, unlike
  // the k=9 above.
  ASSERT_TRUE(r.p->Reload(ctx, "", {{"k", 2}}, [&]() -> Status {
    committed = true;
    return Ok();
  }));
  EXPECT_TRUE(committed);
  // Both scripts are v2 here: the first two messages come from the new one, the last from the one
  // it replaces.
  EXPECT_EQ(r.host.got, (std::vector<std::string>{"v2 init {k=2}", "v2 start", "v2 close"}));
  // State lives per script: a reload starts the new one in a fresh state.
  r.host.got.clear();
  // Counts its calls in the global N and tags with the count. The results 1 and then 2 show that a
  // global lasts from call to call within one script.
  ASSERT_TRUE(r.p->Reload(ctx, Reloadable::Source("v3", "process = function(c) N = (N or 0) + 1; c:add_tag(N) end,"),
                          {}, nullptr));
  EXPECT_EQ(r.Tags(), std::vector<std::string>{"add:1"});
  EXPECT_EQ(r.Tags(), std::vector<std::string>{"add:2"});
}

// A reload that fails anywhere leaves the running script's globals as they
// were, even when the new script wrote a global of the same name first.
TEST(LuaReload, AFailedReloadKeepsTheOldScriptsGlobals) {
  auto ctx = Context::Background();
  const std::string counting = "process = function(c) N = (N or 0) + 1; c:add_tag(N) end,";
  Reloadable r;
  // The running script has to hold state that would be lost or overwritten if something went
  // wrong, so it counts; the call after this one leaves N at 1.
  ASSERT_TRUE(r.p->Reload(ctx, Reloadable::Source("v1", counting), {}, nullptr));
  EXPECT_EQ(r.Tags(), std::vector<std::string>{"add:1"});
  // Each script sets N to 100 at a different point before it fails. If old and new shared one
  // interpreter, the next tag would be 101.
  const std::vector<std::pair<std::string, std::string>> failing = {
      {"main chunk", "N = 100\nerror('x')"},
      {"init", Reloadable::Source("v2", "init = function() N = 100; error('x') end," + counting)},
      {"start", Reloadable::Source("v2", "start = function() N = 100; error('x') end," + counting)},
      {"declaration", "N = 100\n" + Processor("")},
  };
  // One item has been counted already. Each round adds exactly one, so the tags run 2, 3, 4, 5
  // across the four failed reloads.
  int64_t want = 1;
  for (const auto& [where, source] : failing) {
    SCOPED_TRACE(where);
    EXPECT_FALSE(r.p->Reload(ctx, source, {}, nullptr));
    EXPECT_EQ(r.Tags(), std::vector<std::string>{"add:" + std::to_string(++want)});
  }
}

TEST(LuaReload, ReloadIsTheWayOutOfDeadAndClosed) {
  auto ctx = Context::Background();
  {
    Reloadable r;  // started, then dead
    ASSERT_TRUE(r.p->Reload(ctx, Reloadable::Source("v2", "process = function() error('x') end,"), {}, nullptr));
    // The first call meets the fault itself; the second finds the plug-in dead and does not run
    // the script, hence the different text.
    EXPECT_EQ(r.Tags(), std::vector<std::string>{"lua plugin: callback failed"});
    EXPECT_EQ(r.Tags(), std::vector<std::string>{"lua plugin: unavailable until reloaded"});
    r.host.got.clear();
    ASSERT_TRUE(r.p->Reload(ctx, Reloadable::Source("v3"), {}, nullptr));
    // Still counted as started, so the new script starts; the dead one is
    // not closed.
    EXPECT_EQ(r.host.got, (std::vector<std::string>{"v3 init {k=1}", "v3 start"}));
    EXPECT_EQ(r.Tags(), std::vector<std::string>{"add:v3"});
  }
  {
    Reloadable r;
    // A close ends the started state, whereas dying does not. The reload below therefore runs init
    // but no start, with the host and configuration k=1 that the plug-in still holds from its
    // first Init.
    ASSERT_TRUE(r.p->Close(ctx));
    r.host.got.clear();
    ASSERT_TRUE(r.p->Reload(ctx, "", {}, nullptr));
    EXPECT_EQ(r.host.got, std::vector<std::string>{"v1 init {k=1}"}) << "loaded afresh, not started";
    EXPECT_EQ(r.Tags(), std::vector<std::string>{"add:v1"});
  }
  {
    // An instance that was never loaded loads at its first reload.
    Spec spec = Decl({"processor"}, Processor("process = function(c) c:add_tag('late') end"));
    auto p = NewUnloaded(spec, StandingLimits());
    RecordingHost host;
    FakeProcess pc;
    // Even Init is refused while no script is loaded; it does not load one on its own.
    EXPECT_TRUE(p->Init(ctx, host, {}).error().Is(ErrUnavailable));
    EXPECT_TRUE(Process(*p, pc).error().Is(ErrUnavailable));
    // The empty source means the declaration's own, which has been kept unread until now.
    ASSERT_TRUE(p->Reload(ctx, "", {}, nullptr));
    ASSERT_TRUE(Process(*p, pc));
    EXPECT_EQ(pc.calls, std::vector<std::string>{"add:late"});
  }
}

// ---- capability calls ---------------------------------------------------------------

TEST(LuaCapabilities, ProcessingContextFunctions) {
  struct Case {
    std::string name, body;
    std::vector<std::string> calls;
    std::string want;  // the call's error text; empty: success
  };
  const std::string kFailed = "lua plugin: callback failed";
  // Numbers are accepted where text is wanted, and text that holds a number where an expiry is
  // wanted; an expiry is cut to whole milliseconds, so 2.9 becomes 2. Flags are strict: neither
  // 'yes' nor 1 passes for true. 1e300 and 0/0 fit no millisecond count and never reach the host.
  // In ctx.add_tag('x') the text is argument 1, so argument 2, where the tag is expected, is
  // missing.
  const std::vector<Case> cases = {
      {"tags", "ctx:add_tag('a'); ctx:remove_tag('b')", {"add:a", "remove:b"}, ""},
      {"a number as a tag", "ctx:add_tag(7); ctx:remove_tag(1.5)", {"add:7", "remove:1.5"}, ""},
      {"a table as a tag", "ctx:add_tag({})", {}, kFailed},
      {"missing tag", "ctx:add_tag()", {}, kFailed},
      {"flags", "ctx:set_persist(true); ctx:set_sync(false)", {"persist:true", "sync:false"}, ""},
      {"a string as a flag", "ctx:set_persist('yes')", {}, kFailed},
      {"a number as a flag", "ctx:set_sync(1)", {}, kFailed},
      {"expiry", "ctx:set_expire(1500); ctx:set_expire(2.9)", {"expire:1500", "expire:2"}, ""},
      {"zero expiry refused", "ctx:set_expire(0)", {}, kFailed},
      {"expiry as text", "ctx:set_expire('10')", {"expire:10"}, ""},
      {"expiry not a number", "ctx:set_expire({})", {}, kFailed},
      {"expiry past the host's range", "ctx:set_expire(1e300)", {}, kFailed},
      {"expiry of nan", "ctx:set_expire(0/0)", {}, kFailed},
      {"a caught refusal", R"(
          local ok, err = pcall(ctx.set_expire, ctx, 0)
          ctx:add_tag(tostring(ok) .. ' ' .. err))",
       {"add:false =acme.lua:4: context call failed"}, ""},
      {"a caught argument error", R"(
          local ok, err = pcall(ctx.set_persist, ctx, 'x')
          ctx:add_tag(tostring(ok)))",
       {"add:false"}, ""},
      {"called as a plain function", "ctx.add_tag('x')", {}, kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MustNew(Decl({"processor"}, Processor("process = function(ctx)\n" + c.body + "\nend")));
    FakeProcess pc;
    Status s = Process(*p, pc);
    EXPECT_EQ(pc.calls, c.calls);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.want);
      // An error that the script does not catch kills the plug-in, even if it came from a refused
      // context call. The cases with pcall show the other side: a caught refusal leaves the call
      // successful.
      EXPECT_TRUE(Process(*p, pc).error().Is(ErrUnavailable));
    }
  }
}

TEST(LuaCapabilities, TheTablesShowTheItemPolicyAndEvent) {
  // Each callback prints its table through notify. After printing, process writes to its item and
  // policy, which must not reach the host's objects.
  std::string script = std::string(kDump) + Table("{'processor', 'action', 'observer'}", R"(
    actions = {{id = 'upper', accepts = {'text'}}},
    init = function(h) H = h end,
    process = function(ctx)
      H:notify(ctx.event); H:notify(dump(ctx.item)); H:notify(dump(ctx.policy))
      ctx.item.text = 'changed'; ctx.policy.persist = true
    end,
    run_action = function(ctx) H:notify(ctx.action .. ' ' .. dump(ctx.item)) end,
    on_event = function(ev) H:notify(dump(ev)) end,
  )");
  auto p = MustNew(Decl({"processor", "action", "observer"}, script));
  RecordingHost host;
  ASSERT_TRUE(p->Init(Context::Background(), host, {}));
  FakeProcess pc;
  pc.event = "clipboard.received";
  pc.item.id = "i1";
  pc.item.type = "file";
  pc.item.text = "";
  pc.item.files = {{"a.txt", 3}, {"b.png", 4096}};
  pc.item.origin = {"remote_device", "dev-1", ""};
  // Set although the expected dump has no field for it: the item table leaves the source
  // application out.
  pc.item.source_application = sourceapp::Application{};
  pc.policy.persist = false;
  pc.policy.sync = true;
  pc.policy.tags = {"code", "work"};
  pc.policy.expire_after = std::chrono::milliseconds(1500);
  ASSERT_TRUE(Process(*p, pc));
  EXPECT_TRUE(pc.calls.empty()) << "writing to the tables changes nothing on the host's side";
  FakeAction ac;
  ac.item.id = "i2";
  ac.item.type = "text";
  ac.item.text = "hello";
  ac.item.formats = {"text/plain", "text/html"};
  ASSERT_TRUE(dynamic_cast<plugin::Actor*>(p.get())->Run(Context::Background(), ac));
  ASSERT_TRUE(dynamic_cast<plugin::Observer*>(p.get())->OnEvent(Context::Background(), {"item.pinned", "i3", 1700000000123}));
  // The dump sorts keys, so the texts are stable. Empty values are present and not missing:
  // formats is an empty list and text an empty string. The expiry appears as a plain number of
  // milliseconds, and the event's time keeps all its 13 digits.
  const std::vector<std::string> want = {
      "clipboard.received",
      "{files={1={name=a.txt,size=3},2={name=b.png,size=4096}},formats={},id=i1,"
      "origin={device_id=dev-1,kind=remote_device,plugin_id=},text=,type=file}",
      "{expire_ms=1500,persist=false,sync=true,tags={1=code,2=work}}",
      "upper {files={},formats={1=text/plain,2=text/html},id=i2,origin={device_id=,kind=,plugin_id=},text=hello,"
      "type=text}",
      "{at_ms=1700000000123,item_id=i3,kind=item.pinned}",
  };
  EXPECT_EQ(host.got, want);
}

TEST(LuaCapabilities, AKeptContextTableFailsAfterItsCall) {
  // KEPT holds the table of the first processing call only, since "KEPT or ctx" keeps the earlier
  // value. The observer callback then uses it when that call is long over.
  auto p = MustNew(Decl({"processor", "observer"}, Table("{'processor', 'observer'}", R"(
    init = function(h) H = h end,
    process = function(ctx) KEPT = KEPT or ctx end,
    on_event = function() local ok, err = pcall(KEPT.add_tag, KEPT, 'late'); H:notify(err) end,
  )")));
  RecordingHost host;
  ASSERT_TRUE(p->Init(Context::Background(), host, {}));
  {
    // The scope destroys the context before the kept table is used. Its functions must notice that
    // their call has ended before they touch the host's object, or they would reach into a
    // destroyed one.
    FakeProcess pc;  // gone once the call has returned
    ASSERT_TRUE(Process(*p, pc));
  }
  // A second call with a living context: the kept table must not be redirected to it either, which
  // the empty log below checks.
  FakeProcess second;
  ASSERT_TRUE(Process(*p, second));
  ASSERT_TRUE(dynamic_cast<plugin::Observer*>(p.get())->OnEvent(Context::Background(), {"item.deleted", "i", 1}));
  EXPECT_TRUE(second.calls.empty());
  ASSERT_EQ(host.got.size(), 1u);
  EXPECT_EQ(host.got[0], "=acme.lua:5: context call failed");
}

TEST(LuaCapabilities, ActionResults) {
  struct Case {
    std::string name, effect, body;
    std::vector<std::string> results, notified;
    bool ok;
  };
  // A refusal for a second result fails the run unless the script catches it, but the first result
  // stays with the host either way. Notify drops 513 bytes without an error and takes 512, while a
  // nil argument raises. The last case makes sure that scripts are not offered an export function
  // at all.
  const std::vector<Case> cases = {
      {"text", "", "ctx:set_text(ctx.item.text:upper())", {"text:HELLO"}, {}, true},
      {"text of a number", "commit_text", "ctx:set_text(12)", {"text:12"}, {}, true},
      {"url", "open_url", "ctx:open_url('https://example.org/' .. ctx.action)", {"url:https://example.org/upper"}, {},
       true},
      {"notice", "notice", "ctx:set_notice('done')", {"notice:done"}, {}, true},
      {"text for an open_url action", "open_url", "ctx:set_text('x')", {}, {}, false},
      {"a second result", "", "ctx:set_text('a'); ctx:set_text('b')", {"text:a"}, {}, false},
      {"a caught second result", "",
       "ctx:set_text('a'); local ok, err = pcall(ctx.set_text, ctx, 'b'); ctx:notify(err)", {"text:a"},
       {"=acme.lua:4: context call failed"}, true},
      {"notify bounds", "", "ctx:notify(string.rep('n', 512)); ctx:notify(string.rep('m', 513))", {},
       {std::string(512, 'n')}, true},
      {"notify needs text", "", "ctx:notify(nil)", {}, {}, false},
      {"no export", "", "assert(ctx.export_file == nil)", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MustNew(Decl({"action"}, Table("{'action'}", "actions = {{id = 'upper', accepts = {'text'}, effect = '" +
                                                              c.effect + "'}},\nrun_action = function(ctx)\n" +
                                                              c.body + "\nend")));
    RecordingHost host;
    ASSERT_TRUE(p->Init(Context::Background(), host, {}));
    FakeAction ac;
    // The effect has to be set here as well as in the script: this fake applies the result rules,
    // and it does not read the plug-in's declaration.
    ac.effect = c.effect;
    ac.item.text = "hello";
    Status s = dynamic_cast<plugin::Actor*>(p.get())->Run(Context::Background(), ac);
    // Compared for failing runs too, because a run that fails late has already handed over its
    // first result.
    EXPECT_EQ(ac.results, c.results);
    EXPECT_EQ(host.got, c.notified);
    if (c.ok) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "lua plugin: callback failed");
    }
  }
}

TEST(LuaCapabilities, CallsOfOnePluginNeverOverlap) {
  // BUSY is a global of the one interpreter that both callbacks share. A call that started inside
  // another would find it set and raise; the empty loops keep it set long enough for that to be
  // likely. One such fault kills the plug-in, so the calls after it fail as well and the count
  // below cannot miss it.
  auto p = MustNew(Decl({"processor", "observer"}, Table("{'processor', 'observer'}", R"(
    process = function(ctx)
      assert(not BUSY); BUSY = true
      for i = 1, 2000 do end
      N = (N or 0) + 1; BUSY = false
    end,
    on_event = function() assert(not BUSY); BUSY = true; for i = 1, 2000 do end; BUSY = false end,
    close = function() end,
  )")));
  // Atomic because four threads add to it. They only count, and the check is made once, after all
  // of them have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      FakeProcess pc;
      for (int i = 0; i < 50; ++i) {
        // Threads 0 and 2 process while 1 and 3 send events, 200 calls in all, so the two
        // capabilities compete with each other and with themselves.
        Status s = t % 2 == 0 ? Process(*p, pc)
                              : dynamic_cast<plugin::Observer*>(p.get())->OnEvent(Context::Background(), {});
        if (!s) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kivo::luaplugin
