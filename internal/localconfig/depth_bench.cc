// The cost of a deeply nested plug-in config table: what each
// GET /v1/config paid to encode it through toml++'s JSON printer (whose
// indentation grows with the square of the depth), what the direct encoder
// pays, and what the reader pays to refuse a table past its bound. Each case
// runs in a child process so that its peak memory is its own. Prints one
// JSON object per line: median time of the runs, the child's peak RSS, the
// size of the JSON (for "read": 1 when the text was taken, 0 when refused),
// and the floor (a child encoding the default configuration).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "internal/localconfig/encode.h"
#include "internal/localconfig/toml_read.h"

namespace {

std::string Doc(int levels) {
  std::string text = "[plugins.instances.\"acme.store\".config";
  for (int i = 0; i < levels; ++i) text += ".t";
  return text + "]\nleaf = 1\n";
}

// The plug-in's config table, read by toml++ alone (the reader would refuse
// the deeper ones; this is the table the earlier reader kept).
toml::table ConfigTable(int levels) {
  toml::parse_result r = toml::parse(Doc(levels));
  if (!r) std::abort();
  toml::table all = std::move(r).table();
  return *all["plugins"]["instances"]["acme.store"]["config"].as_table();
}

// The earlier encoder: toml++'s JSON printer, parsed back.
nlohmann::json PrinterToJson(const toml::table& t) {
  std::ostringstream os;
  os << toml::json_formatter(t);
  return nlohmann::json::parse(os.str(), nullptr, false);
}

struct Figure {
  double median_ms = 0;
  long peak_rss_kb = 0;
  size_t out_bytes = 0;
};

// Runs `f` `runs` times in a child; the child writes its median time and
// output size to a pipe, its peak RSS comes from wait4.
Figure InChild(int runs, const std::function<size_t()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::vector<double> ms;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
      auto start = std::chrono::steady_clock::now();
      bytes = f();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    double out[2] = {ms[ms.size() / 2], static_cast<double>(bytes)};
    (void)!::write(fds[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  double got[2] = {0, 0};
  (void)!::read(fds[0], got, sizeof got);
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  return {got[0], ru.ru_maxrss, static_cast<size_t>(got[1])};
}

void Report(const char* name, int levels, const Figure& f, const Figure& floor) {
  std::printf("%s\n", fmt::format(R"({{"bench":"{}","levels":{},"median_ms":{:.3f},"peak_rss_kb":{},)"
                                  R"("out_bytes":{},"floor_median_ms":{:.3f},"floor_peak_rss_kb":{}}})",
                                  name, levels, f.median_ms, f.peak_rss_kb, f.out_bytes, floor.median_ms,
                                  floor.peak_rss_kb)
                          .c_str());
}

}  // namespace

int main() {
  using namespace kivo::localconfig;
  const Figure floor = InChild(9, [] { return ToJson(Default()).dump().size(); });
  for (int levels : {kMaxTomlDepth - 4, 2000, 8000}) {
    const toml::table t = ConfigTable(levels);
    Report("printer_encode", levels, InChild(levels > 2000 ? 3 : 9, [&] { return PrinterToJson(t).dump().size(); }),
           floor);
    Report("direct_encode", levels, InChild(9, [&] { return TableToJson(t).dump().size(); }), floor);
    const std::string doc = Doc(levels);
    Report("read", levels, InChild(9, [&] { return ReadToml(doc) ? size_t{1} : size_t{0}; }), floor);
  }
  return 0;
}
