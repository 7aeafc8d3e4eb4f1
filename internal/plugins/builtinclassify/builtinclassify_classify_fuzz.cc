// The classifier reads the text of every clip: its shape expressions,
// link expressions, JSON check, CSV reader, IPv6 and date parsers must
// take any bytes without crashing, and a table is only ever a text the
// reader reads to its end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/plugins/builtinclassify/classifier.h"
#include "internal/plugins/builtinclassify/csv.h"

using namespace kivo;
using namespace kivo::builtinclassify;

namespace {

class Tags final : public plugin::ProcessContext {
 public:
  explicit Tags(std::string text) {
    item_.type = "text";
    item_.text = std::move(text);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<Classifier> c = [] {
    auto k = Classifier::New({{"(?i)ticket-[0-9]+", "ticket"}}, {},
                             {"builtin:json", "builtin:table_text", "builtin:ipv6", "builtin:date"});
    if (!k) std::abort();
    return *k;
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  Tags t(text);
  if (!c->Process(runtime::Context::Background(), t)) std::abort();
  CsvReader r(text, ',');
  std::vector<std::string> f;
  size_t n = 0;
  while (r.Next(f) == CsvReader::Status::kRecord)
    if (++n > size + 1) std::abort();  // every record consumes input
  return 0;
}
