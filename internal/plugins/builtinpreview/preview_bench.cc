// The enricher's local providers without network: Enrich on a files item
// holding a 1 MiB CSV (only its 64 KiB head is read) and on one holding a
// 4 MiB MP4 (only its 512 KiB head is read), each beside the floor of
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

// Serves a string held elsewhere as a part, so the string must outlive the reader. A read copies
// as much as fits, and the end of the part is reported only by the next call, once at_ has reached
// the size.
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

// Offers one in-memory string as the single file part of a files item. csv_ is a reference and
// also carries the MP4 in the video run, so the bytes must outlive the item.
class Item final : public plugin::EnrichContext {
 public:
  Item(const std::string& bytes, std::string name, std::string mime)
      : csv_(bytes), name_(std::move(name)), mime_(std::move(mime)) {
    item_.type = "files";
  }
  plugin::Item GetItem() const override { return item_; }
  Result<std::unique_ptr<plugin::PartReader>> OpenPart(const plugin::Context&, int64_t) override {
    // A new reader for each call starts at offset 0, so every pass reads the same head again.
    return std::unique_ptr<plugin::PartReader>(new Bytes(csv_));
  }
  std::vector<plugin::ActionPart> Parts() const override {
    return {{mime_, true, name_, static_cast<int64_t>(csv_.size())}};
  }
  Status SetResult(const plugin::EnrichmentResult& r) override {
    // A pass that ends in any other status would time the wrong work, so the run stops instead of
    // printing its numbers.
    if (r.status != "ok") std::abort();
    return Ok();
  }
  std::string Trigger() const override { return "on_commit"; }

 private:
  const std::string& csv_;
  std::string name_, mime_;
  plugin::Item item_;
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 500;
  std::string csv = "id,name,email,city,amount\n";
  // Row 150 ends in 50.50, as 150 * 7 % 1000 is 50. The loop overshoots the size, and the resize
  // after it cuts the last row short to land on exactly 1 MiB.
  for (int i = 0; csv.size() < (1 << 20); ++i)
    csv += std::to_string(i) + ",\"Name " + std::to_string(i) + "\",user" + std::to_string(i) +
           "@example.org,Lisbon," + std::to_string(i * 7 % 1000) + ".50\n";
  csv.resize(1 << 20);
  auto e = builtinpreview::Enricher::New({});
  if (!e) return 1;
  size_t sink = 0;
  benchstat::PrintLatency("floor_read_head_64k", 1, benchstat::Measure(reps, [&] {
    Bytes b(csv);
    // One Read fills the whole buffer, 64 KiB and one byte, because the CSV is longer than that.
    std::vector<uint8_t> buf(65537);
    sink += *b.Read(std::span<uint8_t>(buf));
  }));
  benchstat::PrintLatency("enrich_csv_1mib", 1, benchstat::Measure(reps, [&] {
    Item it(csv, "big.csv", "text/csv");
    if (!(*e)->Enrich(runtime::Context::Background(), it)) std::abort();
  }));
  // A movie box up front with one video track, then 4 MiB of media data.
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)}; };
  // The size field counts its own 8 header bytes: the 8-byte ftyp body gives a box of 16.
  auto box = [&](const std::string& type, const std::string& body) { return be32(uint32_t(body.size() + 8)) + type + body; };
  const std::string z(40, '\0');
  // The times agree: 600 samples of 1001 ticks make the 600600 of mdhd, which at 30000 ticks a
  // second is 20.02 s. Width and height are 16.16 fixed point, hence the shifts by 16.
  const std::string trak = box(
      "trak", box("tkhd", z + be32(0x10000) + std::string(12, '\0') + be32(0x10000) + std::string(16, '\0') +
                              be32(1920 << 16) + be32(1080 << 16)) +
                  box("mdia", box("mdhd", std::string(12, '\0') + be32(30000) + be32(600600) + be32(0)) +
                                  box("hdlr", std::string(8, '\0') + "vide" + std::string(12, '\0')) +
                                  box("minf", box("stbl", box("stsd", be32(0) + be32(1) + be32(16) + "avc1") +
                                                              box("stts", be32(0) + be32(1) + be32(600) + be32(1001))))));
  std::string mp4 = box("ftyp", "isom" + be32(0)) +
                    box("moov", box("mvhd", std::string(12, '\0') + be32(1000) + be32(20000) + be32(0)) + trak);
  // The filler leaves room for what is already written and for the 8 bytes of its own header, so
  // the file is exactly 4 MiB.
  mp4 += box("mdat", std::string((4 << 20) - mp4.size() - 8, 'm'));
  benchstat::PrintLatency("floor_read_head_512k", 1, benchstat::Measure(reps, [&] {
    Bytes b(mp4);
    std::vector<uint8_t> buf(512 << 10);
    for (size_t got = 0; got < buf.size();) got += *b.Read(std::span<uint8_t>(buf.data() + got, buf.size() - got));
    sink += buf[100];
  }));
  benchstat::PrintLatency("enrich_video_head_512k", 1, benchstat::Measure(reps, [&] {
    Item it(mp4, "clip.mp4", "video/mp4");
    if (!(*e)->Enrich(runtime::Context::Background(), it)) std::abort();
  }));
  // Using sink in the exit status keeps the floor reads from being optimized away.
  return sink == 0 ? 1 : 0;
}
