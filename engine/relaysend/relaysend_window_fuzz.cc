// Chunk acknowledgements come from the peer's session: whatever indexes,
// statuses, bitmaps and byte counts it sends, the chunk window must keep
// its books straight - at most two chunks out, the unconfirmed count in
// step with what the peer holds, confirmed bytes within the payload, and
// only the two receipt statuses it knows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/relaysend/chunk_window.h"

using namespace kivo;
using namespace kivo::engine::relaysend;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "relaysend_window_fuzz: %s\n", what);
  std::abort();
}

constexpr int64_t kChunk = 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t total = 1 + data[0] % 20;
  const auto sealed = [total](int64_t i) { return (i == total - 1 ? kChunk / 2 : kChunk) + kSealTagBytes; };
  int64_t plaintext = 0;
  for (int64_t i = 0; i < total; ++i) plaintext += sealed(i) - kSealTagBytes;
  const bool first = data[1] & 1;
  runtime::TimePoint now{std::chrono::seconds(1000)};
  ChunkWindow w("tr", total, relaycrypto::NewBitmap(total), sealed, first, now, {});
  P2PAttempt attempt;
  bool completed = false;
  size_t at = 2;
  const auto take = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const uint8_t op = take();
    if (op % 3 == 0) {
      if (auto i = w.NextToIssue(op & 8)) w.Issued(*i);
    } else if (op % 3 == 1) {
      static const char* const kStatuses[] = {"completed", "discarded", "duplicate", "recorded",
                                              "progress",  "rejected",  "other"};
      plugin::RelayChunkAck ack;
      ack.transfer_id = (op & 4) ? "other" : "tr";
      ack.index = static_cast<int8_t>(take());
      ack.status = kStatuses[take() % 7];
      const size_t len = take() % 8;
      for (size_t k = 0; k < len; ++k) ack.have_bitmap.push_back(static_cast<char>(take()));
      if (take() & 1) {
        // A well-formed bitmap of what the peer may hold.
        auto b = relaycrypto::NewBitmap(total);
        for (int64_t i = 0; i < total; ++i) {
          if (take() & 1) relaycrypto::SetBit(b, i);
        }
        ack.have_bitmap = relaycrypto::EncodeBitmap(b);
      }
      ack.bytes_received = static_cast<int16_t>(take() << 8 | take());
      const std::string r = w.ApplyAck(ack, now, attempt);
      if (!r.empty() && r != "discarded" && r != "failed") Die("an unknown receipt status");
      if (ack.status == "completed" && w.remaining() == 0) completed = true;
    } else {
      now += std::chrono::milliseconds(take() * 50);
      (void)w.Deadline(now, op & 8, static_cast<CopyState>(take() % 4), attempt);
    }
    if (w.in_flight().size() > kWindowMaxInFlight) Die("more than two chunks out");
    const int64_t unconfirmed = total - relaycrypto::CountBits(w.have(), total);
    if (!completed && w.remaining() != unconfirmed) Die("the unconfirmed count drifted");
    if (w.remaining() < 0 || w.remaining() > total) Die("remaining out of range");
    if (attempt.verified_bytes < 0 || attempt.verified_bytes > plaintext) Die("confirmed more than the payload");
    for (const auto& [i, bytes] : w.in_flight()) {
      if (relaycrypto::HasBit(w.have(), i)) Die("a confirmed chunk still out");
      if (bytes < 0 || bytes >= sealed(i)) Die("reported bytes out of range");
    }
  }
  return 0;
}
