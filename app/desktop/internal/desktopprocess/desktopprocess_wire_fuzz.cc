// The role IPC's decoders take what another process wrote on a role socket:
// any bytes must decode or fail cleanly, and whatever decodes must survive
// an encode and a second decode unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/desktop/internal/desktopprocess/wire.h"

using namespace kivo::desktopprocess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto req = DecodeRequest(in)) {
    std::string line = EncodeRequest(*req);
    auto again = DecodeRequest(std::string_view(line).substr(0, line.size() - 1));
    if (!again || again->identity != req->identity || again->command != req->command ||
        again->payload != req->payload) {
      std::abort();
    }
  }
  if (auto resp = DecodeResponse(in)) {
    std::string line = EncodeResponse(*resp);
    auto again = DecodeResponse(std::string_view(line).substr(0, line.size() - 1));
    if (!again || again->identity != resp->identity || again->result != resp->result ||
        again->error != resp->error || again->error_code != resp->error_code) {
      std::abort();
    }
  }
  return 0;
}
