// The processor pipeline's own cost per clip (1 KiB of text):
//   pipeline_noop3     three in-process (built-in) processors that do nothing
//   pipeline_noop3_own_threads  the same, each called on its own thread
//   pipeline_lua_1k    one Lua processor that rewrites the text
// beside their floors: the item description alone (no processor) and the
// same rewrite run by Debian's lua5.1 in a loop (per call). Prints one JSON
// object per line: name, runs, median_us, p90_us, floor_us, ratio_to_floor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/registry/registry.h"
#include "engine/registry/test_fakes.h"

using namespace kivo;
using namespace kivo::engine;
using namespace kivo::engine::registry;
using runtime::Context;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Stats {
  double median, p90;
};

Stats Measure(int runs, const std::function<void()>& fn) {
  std::vector<double> us;
  for (int i = 0; i < 200; ++i) fn();
  for (int i = 0; i < runs; ++i) {
    auto t0 = SteadyClock::now();
    fn();
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10]};
}

void Report(const char* name, int runs, Stats s, double floor = 0) {
  std::printf("{\"name\":\"%s\",\"runs\":%d,\"median_us\":%.2f,\"p90_us\":%.2f", name, runs, s.median, s.p90);
  if (floor > 0) std::printf(",\"floor_us\":%.2f,\"ratio_to_floor\":%.2f", floor, s.median / floor);
  std::printf("}\n");
  std::fflush(stdout);
}

class Content final : public ContentObject {
 public:
  explicit Content(std::string text) {
    ContentPart p;
    p.id = "p1";
    p.kind = "representation";
    p.mime = "text/plain";
    p.size = static_cast<int64_t>(text.size());
    p.data = std::make_shared<const std::string>(text.begin(), text.end());
    parts_.push_back(std::move(p));
  }
  const std::optional<sourceapp::Application>& SourceApplication() const override { return app_; }
  const std::vector<ContentPart>& Parts() const override { return parts_; }
  void Unref() override {}

 private:
  std::optional<sourceapp::Application> app_;
  std::vector<ContentPart> parts_;
};

constexpr const char* kRewrite = R"(
return {id = "bench.lua", version = "1", api_version = 1, capabilities = {"processor"},
  process = function(ctx)
    local s = string.gsub(string.lower(ctx.item.text), "%s+", " ")
    ctx:add_tag("len" .. #s)
  end})";

// The same rewrite in Debian's interpreter, per call, from a loop of n calls
// on one context table (the adapter builds a fresh one for every call).
double LuaFloorUs(const std::string& text, int n) {
  std::string script = "local plugin = (function()\n" + std::string(kRewrite) + "\nend)()\nlocal text = [==[" + text +
                       "]==]\nlocal ctx = {item = {text = text}, add_tag = function(self, t) end}\n"
                       "local t0 = os.clock()\nfor i = 1, " +
                       std::to_string(n) + " do plugin.process(ctx) end\nprint((os.clock() - t0) * 1e6 / " +
                       std::to_string(n) + ")\n";
  std::string path = "/tmp/kivo_pipeline_bench.lua";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  } else {
    return 0;
  }
  FILE* p = popen(("lua5.1 " + path + " 2>/dev/null").c_str(), "r");
  if (!p) return 0;
  double us = 0;
  if (std::fscanf(p, "%lf", &us) != 1) us = 0;
  pclose(p);
  std::remove(path.c_str());
  return us;
}

}  // namespace

int main() {
  const int runs = 20000;
  // 1 KiB of prose: words, capitals and runs of white space to fold.
  std::string text;
  const char* words[] = {"The", "quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog;", "Kivo", "keeps"};
  for (int i = 0; text.size() < 1024; ++i) text += std::string(words[i % 11]) + (i % 7 == 0 ? "  \n " : " ");
  text.resize(1024);
  Content content(text);
  auto ctx = Context::Background();
  PipelineOrigin origin{"local_system", "", ""};

  Registry none(Deps{});
  Stats floor = Measure(runs, [&] { (void)none.ProcessContent(ctx, "clipboard.captured", &content, origin); });
  Report("pipeline_describe_only", runs, floor);

  // In-process native plug-ins are the service's built-ins, called in
  // place; the same three marked as not built in run on their own threads.
  for (bool builtin : {true, false}) {
    Registry three(Deps{});
    std::vector<PluginInstance> list;
    for (const char* id : {"bench.a", "bench.b", "bench.c"}) {
      auto inst = testing::InstanceOf(
          std::make_shared<testing::FakeProcessor>(testing::SpecOf(id, {"processor"}), nullptr));
      inst.builtin = builtin;
      list.push_back(inst);
    }
    if (!three.Load(ctx, list)) return 1;
    Stats noop = Measure(runs, [&] { (void)three.ProcessContent(ctx, "clipboard.captured", &content, origin); });
    Report(builtin ? "pipeline_noop3" : "pipeline_noop3_own_threads", runs, noop, floor.median);
  }

  Registry lua(Deps{});
  LuaPluginSpec spec;
  spec.id = "bench.lua";
  spec.version = "1";
  spec.api_version = "1";
  spec.capabilities = {"processor"};
  spec.source = kRewrite;
  auto inst = lua.FromLua({spec});
  if (!inst || !lua.Load(ctx, *inst)) return 1;
  auto check = lua.ProcessContent(ctx, "clipboard.captured", &content, origin);
  if (!check || check->policy.tags.size() != 1 || !check->policy.tags[0].starts_with("len")) {
    std::fprintf(stderr, "lua processor did not run\n");
    return 1;
  }
  Stats l = Measure(runs, [&] { (void)lua.ProcessContent(ctx, "clipboard.captured", &content, origin); });
  Report("pipeline_lua_1k", runs, l, LuaFloorUs(text, 20000));
  return 0;
}
