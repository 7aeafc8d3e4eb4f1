// Feeds arbitrary bytes to a connection as the peer's stream: every frame is
// read and handed to the record parser its type names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/wire/clip_header.h"
#include "internal/wire/conn.h"
#include "internal/wire/control_records.h"
#include "internal/wire/records.h"

using namespace kivo::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryReader r(std::span<const uint8_t>(data, size));
  CountingWriter w;
  Conn c(r, w);
  std::string raw;
  for (int i = 0; i < 64; ++i) {
    auto t = c.ReadRaw(raw);
    if (!t) {
      // A refused frame whose bytes all arrived still hands them back.
      if (raw.size() > kMaxControlFrame) __builtin_trap();
      if (t.error().Is(kEOF) || t.error().Is(kUnexpectedEOF) || raw.empty()) break;
      continue;
    }
    if (raw.size() > kMaxControlFrame) __builtin_trap();
    const std::string& type = *t;
    if (type == "clip") {
      if (auto h = ParseClip(raw); h && h->Validate()) (void)c.Discard(*h);
    } else if (type == "hello") {
      (void)Hello::Parse(raw);
    } else if (type == "proof") {
      (void)Proof::Parse(raw);
    } else if (type == "relay_hedge") {
      if (auto h = HedgeControl::Parse(raw)) (void)h->Valid();
    } else if (type.starts_with("lan_")) {
      if (auto l = LANControl::Parse(raw)) (void)l->Valid();
    } else if (type == "relay_chunk_data") {
      if (auto d = RelayChunkData::Parse(raw); d && d->Valid()) (void)DiscardN(c.reader(), d->size);
    } else if (type == "relay_handoff_offer") {
      (void)RelayHandoffOffer::Parse(raw);
    } else if (type == "relay_profile") {
      (void)RelayProfile::Parse(raw);
    } else {
      (void)RelayChunkAck::Parse(raw);
      (void)RelayHandoffAck::Parse(raw);
      (void)ClipAck::Parse(raw);
    }
  }
  return 0;
}
