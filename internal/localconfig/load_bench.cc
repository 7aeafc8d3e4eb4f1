// Load and validate config.toml: the default template, and a file with
// 4,096 tag colour overrides (the largest map the checks allow). Prints one
// JSON object per line with the mean time per read.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "internal/localconfig/parse.h"
#include "internal/localconfig/template.h"

namespace {

template <class F>
double MeanMicros(int iterations, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f();
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count() / iterations;
}

void Report(const char* name, size_t bytes, double micros, double budget_micros) {
  std::printf("%s\n", fmt::format(R"({{"bench":"{}","bytes":{},"mean_us":{:.1f},"budget_us":{:.0f},"within_budget":{}}})",
                                  name, bytes, micros, budget_micros, micros <= budget_micros ? "true" : "false")
                          .c_str());
}

}  // namespace

int main() {
  using kivo::localconfig::ParseWithMeta;
  const std::string def(kivo::localconfig::TemplateText());
  std::string colours = "[desktop.tag_colors]\n";
  for (int i = 0; i < 4096; ++i) {
    colours += fmt::format("\"{:064x}\" = \"{}\"\n", i * 2654435761u, i % 2 ? "#a1b2c3" : "green");
  }
  bool ok = true;
  for (const std::string* doc : {&def, static_cast<const std::string*>(&colours)}) ok = ok && ParseWithMeta(*doc).has_value();
  if (!ok) {
    std::fprintf(stderr, "bench documents do not parse\n");
    return 1;
  }
  Report("load_default_config", def.size(), MeanMicros(2000, [&] { (void)ParseWithMeta(def); }), 1000);
  Report("load_4096_tag_colors", colours.size(), MeanMicros(50, [&] { (void)ParseWithMeta(colours); }), 10000);
  // The floor: toml++'s parse alone, without decoding or checks.
  Report("toml_parse_only_default", def.size(), MeanMicros(2000, [&] { (void)toml::parse(def); }), 1000);
  Report("toml_parse_only_4096_tag_colors", colours.size(), MeanMicros(50, [&] { (void)toml::parse(colours); }), 10000);
  return 0;
}
