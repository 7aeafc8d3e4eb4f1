// A relay transfer's stream as the receiving side reads it: control frames,
// each "relay_chunk_data" record followed by its bytes. A chunk is read
// only for a record within the chunk bounds, and then holds exactly the
// size the record announced; a record outside them is refused before any
// of its bytes are read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/wire/conn.h"
#include "internal/wire/records.h"

using namespace kivo::wire;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "relay_chunk_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryReader r(std::span<const uint8_t>(data, size));
  CountingWriter w;
  Conn c(r, w);
  std::string raw;
  for (int i = 0; i < 64; ++i) {
    auto t = c.ReadRaw(raw);
    if (!t) {
      if (t.error().Is(kEOF) || t.error().Is(kUnexpectedEOF) || raw.empty()) break;
      continue;
    }
    if (*t != kTypeRelayChunkData) {
      (void)RelayChunkAck::Parse(raw);
      continue;
    }
    auto rec = RelayChunkData::Parse(raw);
    if (!rec) continue;
    const size_t before = r.Remaining() + c.reader().Buffered();
    auto chunk = c.ReadRelayChunk(*rec);
    if (!rec->Valid()) {
      if (chunk || !chunk.error().Is(kInvalidRelayChunk)) Die("a chunk outside the bounds was read");
      if (r.Remaining() + c.reader().Buffered() != before) Die("a refused chunk consumed bytes");
      continue;
    }
    if (!chunk) break;  // the stream ended inside the chunk
    if (static_cast<int64_t>(chunk->size()) != rec->size) Die("a chunk of another size than announced");
  }
  return 0;
}
