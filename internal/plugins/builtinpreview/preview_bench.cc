// The enricher's local providers without network: Enrich on a files item
// holding a 1 MiB CSV (only its 64 KiB head is read), beside the floor of
// reading the same head through the same part reader.
//
//   preview_bench [reps]
//
// Prints one JSON object per line: "name", "items", "median_ms", "p99_ms".
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/benchstat/stats.h"
#include "internal/plugins/builtinpreview/enricher.h"

namespace {

using namespace kivo;

class Bytes final : public plugin::PartReader {
 public:
  explicit Bytes(const std::string& b) : b_(b) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (at_ >= b_.size()) return Fail(plugin::kEndOfPart);
    size_t n = std::min(p.size(), b_.size() - at_);
    std::copy_n(b_.data() + at_, n, p.data());
    at_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  const std::string& b_;
  size_t at_ = 0;
};

class Item final : public plugin::EnrichContext {
 public:
  explicit Item(const std::string& csv) : csv_(csv) { item_.type = "files"; }
  plugin::Item GetItem() const override { return item_; }
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const plugin::Context&, int64_t) override {
    return std::unique_ptr<plugin::PartReader>(new Bytes(csv_));
  }
  std::vector<plugin::ActionPart> Parts() const override {
    return {{"text/csv", true, "big.csv", static_cast<int64_t>(csv_.size())}};
  }
  Status SetResult(const plugin::EnrichmentResult& r) override {
    if (r.status != "ok") std::abort();
    return Ok();
  }
  std::string Trigger() const override { return "on_commit"; }

 private:
  const std::string& csv_;
  plugin::Item item_;
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 500;
  std::string csv = "id,name,email,city,amount\n";
  for (int i = 0; csv.size() < (1 << 20); ++i)
    csv += std::to_string(i) + ",\"Name " + std::to_string(i) + "\",user" + std::to_string(i) +
           "@example.org,Lisbon," + std::to_string(i * 7 % 1000) + ".50\n";
  csv.resize(1 << 20);
  auto e = builtinpreview::Enricher::New({});
  if (!e) return 1;
  size_t sink = 0;
  benchstat::PrintLatency("floor_read_head_64k", 1, benchstat::Measure(reps, [&] {
    Bytes b(csv);
    std::vector<uint8_t> buf(65537);
    sink += *b.Read(std::span<uint8_t>(buf));
  }));
  benchstat::PrintLatency("enrich_csv_1mib", 1, benchstat::Measure(reps, [&] {
    Item it(csv);
    if (!(*e)->Enrich(runtime::Context::Background(), it)) std::abort();
  }));
  return sink == 0 ? 1 : 0;
}
