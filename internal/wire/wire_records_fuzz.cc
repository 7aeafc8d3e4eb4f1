// The control records of a peer session, each parsed from the same JSON
// text: whatever a record's parser accepts writes out to a text that
// parses to a record writing out the same text again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/wire/records.h"

using namespace kivo::wire;

namespace {

template <class R>
void RoundTrip(std::string_view text, const char* name) {
  auto rec = R::Parse(text);
  if (!rec) return;
  auto dumped = jsonfields::Dump(rec->ToJson());
  if (!dumped) return;  // a value JSON cannot carry (invalid UTF-8 in a string)
  auto again = R::Parse(*dumped);
  if (!again) {
    std::fprintf(stderr, "wire_records_fuzz: %s refuses its own text %s\n", name, dumped->c_str());
    std::abort();
  }
  auto dumped_again = jsonfields::Dump(again->ToJson());
  if (!dumped_again || *dumped_again != *dumped) {
    std::fprintf(stderr, "wire_records_fuzz: %s does not read back the same\n", name);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<Verdict>(text, "verdict");
  RoundTrip<Ping>(text, "ping");
  RoundTrip<Pong>(text, "pong");
  RoundTrip<DeviceInfo>(text, "device_info");
  RoundTrip<Hello>(text, "hello");
  RoundTrip<Proof>(text, "proof");
  RoundTrip<ClipAck>(text, "clip_ack");
  RoundTrip<RelayChunkData>(text, "relay_chunk_data");
  RoundTrip<RelayChunkAck>(text, "relay_chunk_ack");
  RoundTrip<RelayHandoffOffer>(text, "relay_handoff_offer");
  RoundTrip<RelayHandoffAck>(text, "relay_handoff_ack");
  RoundTrip<RelayProfile>(text, "relay_profile");
  return 0;
}
