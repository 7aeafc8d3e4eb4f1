// translate_bench: `tr` of a window's view state, called for nearly every
// text of every frame, timed per call and with its allocations counted
// (every operator new of the process is counted), one JSON object a line:
//
//   tr_configured_<lang>  the language set in the loaded configuration
//   tr_view_language      the view state's own language, before loading
//   tr_preferred          no language set: the system's preferred ones
//
// Goal: no allocation and at most 100 ns a call with the language set. The
// floor is hashing the text and the language once (what two lookups cost
// at least).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/translate.h"
#include "internal/benchstat/stats.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Out of line: inlined, GCC sees malloc() behind operator new and free()
// behind operator delete and takes the pair for a mismatch
// (-Wmismatched-new-delete).
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kivo;
using namespace kivo::desktopui;

// Texts as the screens pass them, short and long, one the catalogue lacks.
constexpr const char* kTexts[] = {"工作区", "搜索", "界面语言", "立即生效，并保存到本机。", "开机时启动",
                                  "已选择 %d 项", "同步剪贴板", "不在目录里的一段文字"};

struct PerCall {
  double ns = 0;
  double allocations = 0;
};

PerCall TimePerCall(int n, const std::function<size_t(int)>& fn) {
  volatile size_t sink = 0;
  for (int i = 0; i < 1000; ++i) sink = sink + fn(i);
  long a0 = g_allocations.load();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) sink = sink + fn(i);
  auto t1 = std::chrono::steady_clock::now();
  long a1 = g_allocations.load();
  return {std::chrono::duration<double, std::nano>(t1 - t0).count() / n, static_cast<double>(a1 - a0) / n};
}

void Print(const std::string& name, int n, const PerCall& c) {
  benchstat::PrintValue(name + "_ns_per_call", n, "ns", c.ns, 1);
  benchstat::PrintValue(name + "_allocations_per_call", n, "allocations", c.allocations, 3);
}

}  // namespace

int main() {
  constexpr int n = 2'000'000;
  for (const char* language : {"en", "de", "zh-CN"}) {
    liveState live;
    live.history.loaded = true;
    live.config.Config.Desktop.Language = language;
    viewState v;
    v.live = &live;
    v.preferredLanguages = {"ja-JP"};
    Print(std::string("tr_configured_") + language, n, TimePerCall(n, [&](int i) { return v.tr(kTexts[i & 7]).size(); }));
  }
  {
    viewState v;
    v.language = "ru";
    Print("tr_view_language", n, TimePerCall(n, [&](int i) { return v.tr(kTexts[i & 7]).size(); }));
  }
  {
    liveState live;
    live.history.loaded = true;
    viewState v;
    v.live = &live;
    v.preferredLanguages = {"fr-FR", "de-AT"};
    Print("tr_preferred", n, TimePerCall(n, [&](int i) { return v.tr(kTexts[i & 7]).size(); }));
  }
  PerCall floor = TimePerCall(n, [](int i) {
    return std::hash<std::string_view>{}(kTexts[i & 7]) ^ std::hash<std::string_view>{}("en");
  });
  benchstat::PrintValue("floor.text_and_language_hash_ns_per_call", n, "ns", floor.ns, 1);
  return 0;
}
