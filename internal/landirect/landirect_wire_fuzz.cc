// Feeds arbitrary bytes to the decoders of what a LAN direct peer sends: a
// manifest page (whose entries then go through the index, as the pull
// client does), a batch request body (as the payload server reads it) and a
// batch record head. Whatever decodes must encode and decode to the same
// value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/landirect/payload_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::landirect;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto page = DecodeManifestPage(text)) {
    ManifestIndex index;
    for (const auto& e : page->entries) (void)index.Add(e);
    auto again = DecodeManifestPage(EncodeManifestPage(page->entries, page->next_cursor));
    if (!again || again->entries != page->entries || again->next_cursor != page->next_cursor) std::abort();
  }
  if (auto ids = DecodeBatchRequest(text)) {
    if (ids->empty() || ids->size() > kBatchMaxFiles) std::abort();
    auto again = DecodeBatchRequest(EncodeBatchRequest(*ids));
    if (!again || *again != *ids) std::abort();
  }
  if (size >= kBatchHeadLen) {
    auto h = DecodeBatchHead(std::span<const uint8_t, kBatchHeadLen>(data, kBatchHeadLen));
    auto b = EncodeBatchHead(h);
    if (!std::equal(b.begin(), b.end(), data)) std::abort();
  }
  return 0;
}
