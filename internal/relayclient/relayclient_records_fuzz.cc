// Every answer body of the relay API and every event-stream message comes
// from the network. The input is tried as each record the client decodes.
// A decoded record must encode back to JSON that decodes to the same
// values, and an event may only keep a download grant that is usable or an
// inline chunk whose length the envelope announced.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/relayclient/events.h"
#include <nlohmann/json.hpp>

#include "internal/relayclient/records.h"

using namespace kivo;
using namespace kivo::relayclient;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "relayclient_records_fuzz: %s\n", what);
  std::abort();
}

const Client& TheClient() {
  static std::shared_ptr<Client> c = *Client::New({.base_url = "https://relay.example"});
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto r = records::ParseCreateTransferResponse(text)) {
    auto again = records::ParseCreateTransferResponse(records::ToJson(*r).dump());
    if (!again || again->transfer_id != r->transfer_id || again->upload_urls.size() != r->upload_urls.size())
      Die("create response round trip");
  }
  if (auto g = records::ParseChunkUploadGrant(text)) {
    auto again = records::ParseChunkUploadGrant(records::ToJson(*g).dump());
    if (!again || again->url != g->url || again->headers != g->headers) Die("grant round trip");
  }
  if (auto d = records::ParsePresignedDownload(text)) {
    auto again = records::ParsePresignedDownload(records::ToJson(*d).dump());
    if (!again || again->url != d->url || again->size != d->size) Die("download grant round trip");
  }
  if (auto l = records::ParseTransferList(text)) {
    for (const auto& s : *l) {
      if (!records::ParseTransferList("{\"transfers\":[" + records::ToJson(s).dump() + "]}")) Die("list round trip");
    }
  }
  if (auto e = DecodeSSEMessage(TheClient(), text)) {
    if (e->download_grant && !TheClient().UsableDownloadGrant(&*e->download_grant)) Die("unusable grant kept");
    if (!e->inline_chunk.empty() &&
        (!e->envelope || static_cast<int64_t>(e->inline_chunk.size()) != e->envelope->total_ciphertext_bytes))
      Die("inline chunk of the wrong length kept");
  }
  return 0;
}
