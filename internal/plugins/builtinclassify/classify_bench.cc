// The classifier on the path of every copy: Process on a 1 KB text with
// default settings and with every optional tag on, beside the floor of one
// pass over the same bytes (a search for a literal that is not there).
//
//   classify_bench [reps]
//
// Prints one JSON object per line: "name", "items", "median_ms", "p99_ms".
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/benchstat/stats.h"
#include "internal/plugins/builtinclassify/classifier.h"

namespace {

using namespace kivo;

class Clip final : public plugin::ProcessContext {
 public:
  explicit Clip(const std::string& text) {
    item_.type = "text";
    item_.text = text;
  }
  Status AddTag(const std::string&) override { return Ok(); }
  std::string Event() const override { return "clipboard.captured"; }
  plugin::Item GetItem() const override { return item_; }
  plugin::Policy GetPolicy() const override { return {}; }
  Status RemoveTag(const std::string&) override { return Ok(); }
  Status SetExpire(std::chrono::milliseconds) override { return Ok(); }
  Status SetPersist(bool) override { return Ok(); }
  Status SetSync(bool) override { return Ok(); }

 private:
  plugin::Item item_;
};

size_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5000;
  std::string text;
  while (text.size() < 1000)
    text += "Alice, see https://example.org/docs and write to ann@example.org; path /usr/share/doc, v1.2.3.\n";
  text.resize(1000);
  auto plain = builtinclassify::Classifier::New({}, {}, {});
  auto all = builtinclassify::Classifier::New({{"(?i)ticket-[0-9]+", "ticket"}}, {},
                                              {"builtin:json", "builtin:table_text", "builtin:ipv6", "builtin:date"});
  if (!plain || !all) return 1;
  benchstat::PrintLatency("floor_one_pass_1000", 1,
                          benchstat::Measure(reps, [&] { sink += text.find("\x01\x02\x03") == std::string::npos; }));
  benchstat::PrintLatency("classify_default_1000", 1, benchstat::Measure(reps, [&] {
    Clip c(text);
    if (!(*plain)->Process(runtime::Context::Background(), c)) std::abort();
  }));
  benchstat::PrintLatency("classify_all_optional_and_a_rule_1000", 1, benchstat::Measure(reps, [&] {
    Clip c(text);
    if (!(*all)->Process(runtime::Context::Background(), c)) std::abort();
  }));
  return sink == 0 ? 1 : 0;
}
