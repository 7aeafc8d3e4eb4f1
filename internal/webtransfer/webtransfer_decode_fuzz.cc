// Outside bytes the transfer protocol reads: a stream of frames (as a
// receiver reads them), control payloads, offers, tickets and links.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/webtransfer/ticket.h"
#include <nlohmann/json.hpp>

#include "internal/webtransfer/webtransfer.h"

namespace {

// A stream that reads from the fuzzer's bytes and swallows writes.
class BytesStream final : public kivo::webtransfer::Stream {
 public:
  explicit BytesStream(std::string_view b) : b_(b) {}
  kivo::Result<size_t> Read(std::span<uint8_t> buf, std::optional<kivo::runtime::TimePoint>) override {
    const size_t n = std::min(buf.size(), b_.size());
    std::copy_n(b_.data(), n, buf.data());
    b_.remove_prefix(n);
    return n;
  }
  kivo::Status Write(std::span<const uint8_t>) override { return kivo::Ok(); }
  bool CloseWrite() override { return true; }
  void Close() override {}

 private:
  std::string_view b_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::webtransfer;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    BytesStream s(in);
    for (int i = 0; i < 64; ++i) {
      auto f = ReadFrame(s, std::nullopt);
      if (!f) break;
      (void)DecodeControl(f->payload);
      if (auto o = DecodeOffer(f->payload)) (void)ValidOffer(*o);
    }
  }
  {
    // The whole receiving end against a sender that says whatever the input says.
    BytesStream s(in);
    (void)Pull(kivo::runtime::Context::Background(), s, "AAAAAAAAAAAAAAAAAAAAAA",
               [](const std::string&, const std::vector<Meta>&, int64_t total) {
                 return total > (1 << 20) ? kivo::Status(kivo::Fail(kivo::Error::New("no"))) : kivo::Status(kivo::Ok());
               });
  }
  (void)ParseTicket(in);
  (void)ParseLink(in);
  (void)SourceProblem(in);
  return 0;
}
