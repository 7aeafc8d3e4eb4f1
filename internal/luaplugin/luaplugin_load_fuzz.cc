// Fuzzes the adapter with the script as input: the declaration checks and
// the action entries of whatever table it returns, then one call of every
// callback with the tables they receive, a reload and the close.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/luaplugin/luaplugin.h"

namespace {

using kivo::Error;
using kivo::Fail;
using kivo::Ok;
using kivo::Status;
using kivo::runtime::Context;
namespace plugin = kivo::plugin;

// Throws every notification away, so a script may call notify as often as its budget lets it
// without the target keeping any text.
class Host final : public plugin::Host {
 public:
  void Notify(const Context&, const std::string&) override {}
};

// Accepts every change once, then refuses, as the engine's contexts do once
// a change failed.
class FuzzProcess final : public plugin::ProcessContext {
 public:
  // Shared by the five changing functions through Take, and by both Process calls of the target:
  // eight changes succeed in total, the ninth takes the count to -1 and is refused, like each one
  // after it. One input can so reach accepted and refused calls.
  int left = 8;
  Status AddTag(const std::string&) override { return Take(); }
  std::string Event() const override { return "clipboard.captured"; }
  plugin::Item GetItem() const override {
    plugin::Item it;
    it.id = "i1";
    it.type = "text";
    it.text = "fuzz text";
    it.formats = {"text/plain"};
    it.files = {{"a.txt", 3}};
    return it;
  }
  plugin::Policy GetPolicy() const override { return {true, true, {"t"}, std::chrono::milliseconds(5)}; }
  Status RemoveTag(const std::string&) override { return Take(); }
  Status SetExpire(std::chrono::milliseconds) override { return Take(); }
  Status SetPersist(bool) override { return Take(); }
  Status SetSync(bool) override { return Take(); }

 private:
  Status Take() {
    if (--left < 0) return Fail(Error::New("refused"));
    return Ok();
  }
};

// Accepts one result over its whole life and never an export. Its item is empty, where the
// processing context above has a filled one.
class FuzzAction final : public plugin::ActionContext {
 public:
  bool done = false;
  std::string Action() const override { return "a"; }
  Status ExportFile(const plugin::ExportFileSpec&) override { return Fail(Error::New("refused")); }
  plugin::Item GetItem() const override { return {}; }
  Status OpenURL(const std::string&) override { return Once(); }
  Status SetNotice(const std::string&) override { return Once(); }
  Status SetText(const std::string&) override { return Once(); }
  plugin::ActionSource* Source() override { return nullptr; }

 private:
  Status Once() {
    if (done) return Fail(Error::New("refused"));
    done = true;
    return Ok();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::luaplugin;
  // Built from pointer and length, so that zero bytes inside the input reach the loader instead of
  // cutting the script short.
  std::string src(reinterpret_cast<const char*>(data), size);
  kivo::luavm::Limits lim;
  // Each callback gets a fresh budget, so one input can spend several of them; low limits keep a
  // looping script short.
  lim.steps = 20000;
  lim.native = 20000;
  lim.bytes = 1 << 16;
  lim.alloc = 1 << 18;
  lim.timeout = std::chrono::milliseconds(500);
  // Declares all three capabilities, so an object that New returns has all three interfaces and
  // the casts below never yield null.
  Spec spec{"fuzz.lua", "1", 1, {"processor", "action", "observer"}, "", src};
  auto p = New(spec, lim);
  if (!p) return 0;
  auto ctx = Context::Background();
  Host host;
  (void)(*p)->Init(ctx, host, {{"k", "v"}, {"l", {1, 2}}});
  (void)(*p)->Start(ctx);
  FuzzProcess pc;
  (void)dynamic_cast<plugin::Processor*>(p->get())->Process(ctx, pc);
  FuzzAction ac;
  (void)dynamic_cast<plugin::Actor*>(p->get())->Run(ctx, ac);
  (void)dynamic_cast<plugin::Observer*>(p->get())->OnEvent(ctx, {"item.deleted", "i1", 1});
  (void)(*p)->Reload(ctx, "", {{"k", 1}}, [] { return Ok(); });
  (void)dynamic_cast<plugin::Processor*>(p->get())->Process(ctx, pc);
  (void)(*p)->Close(ctx);
  // Failed callbacks are an expected outcome and their statuses are dropped; zero tells libFuzzer
  // that the input was handled.
  return 0;
}
