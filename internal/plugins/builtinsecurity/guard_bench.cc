// The guard on the path of every copy: Process with default settings on a
// text with no secret, 1 KB and 64 KiB, beside the floor of one pass over
// the same bytes (a search for a literal that is not there).
//
//   guard_bench [reps]
//
// The text is prose with the characters that wake the cheap pre-checks
// (capitals, underscores, colons, equals signs, "://", "@", "eyJ"), so
// every expression behind them runs. Prints one JSON object per line:
// "name", "items", "median_ms", "p99_ms".
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/gcc_warnings.h"
#include "internal/benchstat/stats.h"
#include "internal/plugins/builtinsecurity/guard.h"

namespace {

using namespace kivo;

class Clip final : public plugin::ProcessContext {
 public:
  explicit Clip(const std::string& text) { item_.text = text; }
  Status AddTag(const std::string&) override { return Ok(); }
  std::string Event() const override { return "clipboard.captured"; }
  plugin::Item GetItem() const override { return item_; }
  plugin::Policy GetPolicy() const override { return {}; }
  Status RemoveTag(const std::string&) override { return Ok(); }
  Status SetExpire(std::chrono::milliseconds) override { return Ok(); }
  Status SetPersist(bool) override { std::abort(); }  // the text holds no secret
  Status SetSync(bool) override { std::abort(); }

 private:
  plugin::Item item_;
};

std::string Prose(size_t n) {
  static const char* kLines[] = {
      "Alice sent the quarterly report to the team at 10:30 = on time.\n",
      "See https://example.org/docs/get_started for the setup; ask bob@example.org.\n",
      "The config_value key is read from settings.toml: retries = 3, backoff = 2s.\n",
      "Notes: eyJ is how a JSON object starts in base64, and AKIA is an AWS prefix.\n",
      "Meeting moved to Thursday; bring the slides (version_2) and the budget.\n",
  };
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += kLines[i % 5];
  s.resize(n);
  return s;
}

size_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto guard = builtinsecurity::Guard::New({});
  if (!guard) return 1;
  for (size_t size : {size_t{1000}, size_t{65536}}) {
    const std::string text = Prose(size);
    // GCC 12 takes the inlined copy of a literal + std::string for an overlapping one.
    KIVO_GCC_IGNORE("-Wrestrict")
    const std::string suffix = "_" + std::to_string(size);
    KIVO_GCC_RESTORE
    benchstat::PrintLatency("floor_one_pass" + suffix, 1, benchstat::Measure(reps, [&] {
      sink += text.find("\x01\x02\x03") == std::string::npos;
    }));
    benchstat::PrintLatency("guard_process_no_secret" + suffix, 1, benchstat::Measure(reps, [&] {
      Clip c(text);
      if (!(*guard)->Process(runtime::Context::Background(), c)) std::abort();
    }));
  }
  return sink == 0 ? 1 : 0;
}
