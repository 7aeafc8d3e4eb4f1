// The least Lua adapter: declared capabilities only, changes applied in
// order, reloads that either swap everything or nothing.
#include "internal/luaplugin/luaplugin.h"

#include <gtest/gtest.h>

namespace kivo::luaplugin {
namespace {

using runtime::Context;

class Recorder final : public plugin::ProcessContext {
 public:
  std::vector<std::string> calls;
  std::string text = "hello";
  Status AddTag(const std::string& t) override { return Log("add:" + t); }
  std::string Event() const override { return "clipboard.captured"; }
  plugin::Item GetItem() const override {
    plugin::Item it;
    it.id = "i1";
    it.type = "text";
    it.text = text;
    return it;
  }
  plugin::Policy GetPolicy() const override { return {}; }
  Status RemoveTag(const std::string& t) override { return Log("remove:" + t); }
  Status SetExpire(std::chrono::milliseconds d) override { return Log("expire:" + std::to_string(d.count())); }
  Status SetPersist(bool v) override { return Log(std::string("persist:") + (v ? "1" : "0")); }
  Status SetSync(bool v) override { return Log(std::string("sync:") + (v ? "1" : "0")); }

 private:
  Status Log(std::string s) {
    calls.push_back(std::move(s));
    return Ok();
  }
};

Declaration Decl(std::vector<std::string> caps) { return Declaration{"acme.lua", "1.0", 1, std::move(caps), ""}; }

TEST(LuaPlugin, OffersExactlyWhatItDeclares) {
  auto p = New(Decl({"processor"}), "function process(e, item) end");
  ASSERT_TRUE(p);
  EXPECT_NE(dynamic_cast<plugin::Processor*>(p->get()), nullptr);
  EXPECT_EQ(dynamic_cast<plugin::Observer*>(p->get()), nullptr);
  EXPECT_FALSE(New(Decl({"processor"}), "x = 1"));  // no process function
  EXPECT_TRUE(New(Decl({"action"}), "").error().Is(ErrCallbackFailed));
  EXPECT_TRUE(New(Decl({}), "while true do end").error().Is(ErrResourceExhausted));
}

TEST(LuaPlugin, ProcessAppliesChangesInOrder) {
  auto p = New(Decl({"processor"}), R"(
    function process(event, item)
      return {add_tags = {event, item.text:upper()}, remove_tags = {"old"}, persist = false, sync = true,
              expire_ms = 1500}
    end)");
  ASSERT_TRUE(p);
  class NullHost : public plugin::Host {
   public:
    void Notify(const Context&, const std::string&) override {}
  } host;
  ASSERT_TRUE((*p)->Init(Context::Background(), host, {}));
  Recorder rec;
  ASSERT_TRUE(dynamic_cast<plugin::Processor*>(p->get())->Process(Context::Background(), rec));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"add:clipboard.captured", "add:HELLO", "remove:old", "persist:0",
                                                 "sync:1", "expire:1500"}));
}

TEST(LuaPlugin, FailedReloadKeepsTheRunningState) {
  auto p = New(Decl({"processor"}), "function process() return {add_tags = {'v1'}} end");
  ASSERT_TRUE(p);
  LuaPlugin& lp = **p;
  class NullHost : public plugin::Host {
   public:
    void Notify(const Context&, const std::string&) override {}
  } host;
  ASSERT_TRUE(lp.Init(Context::Background(), host, {{"k", 1}}));
  EXPECT_FALSE(lp.Reload(Context::Background(), "function (", {}, nullptr));
  auto s = lp.Reload(Context::Background(), "function process() return {add_tags = {'v2'}} end", {{"k", 2}},
                     [] { return Status(Fail(Error::New("no"))); });
  EXPECT_FALSE(s);
  EXPECT_EQ(lp.ConfigForTest(), (plugin::Config{{"k", 1}}));
  Recorder rec;
  ASSERT_TRUE(lp.CallProcess(Context::Background(), rec));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"add:v1"}));

  ASSERT_TRUE(lp.Reload(Context::Background(), "function process() return {add_tags = {'v2'}} end", {{"k", 2}},
                        [] { return Ok(); }));
  EXPECT_EQ(lp.ConfigForTest(), (plugin::Config{{"k", 2}}));
  rec.calls.clear();
  ASSERT_TRUE(lp.CallProcess(Context::Background(), rec));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"add:v2"}));
}

TEST(LuaPlugin, AFailedCallDoesNotBreakTheNextOne) {
  // A failed call breaks the sandbox; the next call starts from a fresh
  // state of the same source.
  auto p = New(Decl({"processor"}), "function process(e, item) if item.text == 'bad' then error('boom') end end");
  ASSERT_TRUE(p);
  Recorder rec;
  auto* proc = dynamic_cast<plugin::Processor*>(p->get());
  rec.text = "bad";
  EXPECT_FALSE(proc->Process(Context::Background(), rec));
  rec.text = "good";
  EXPECT_TRUE(proc->Process(Context::Background(), rec));
}

}  // namespace
}  // namespace kivo::luaplugin
