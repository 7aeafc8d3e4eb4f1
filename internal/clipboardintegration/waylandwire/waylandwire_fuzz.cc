// Compositor bytes are outside input: the framing must split any stream
// into messages that lie inside it, and the argument decoders must stay
// inside each message's arguments.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/clipboardintegration/waylandwire/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::waylandwire;
  std::span<const uint8_t> buf(data, size);
  for (;;) {
    Message m;
    size_t n = 0;
    if (SplitMessage(buf, m, n) != Split::kMessage) break;
    if (n < kHeaderSize || n > buf.size() || m.args.size() != n - kHeaderSize) std::abort();
    if (auto g = DecodeGlobalEvent(m.args)) {
      if (g->interface.size() + 12 > m.args.size()) std::abort();
    }
    size_t at = 0;
    while (at < m.args.size()) {
      const size_t before = at;
      if (DecodeString(m.args, at)) {
        if (at <= before || at > m.args.size()) std::abort();
      } else if (!DecodeUint(m.args, at)) {
        break;
      }
    }
    buf = buf.subspan(n);
  }
  return 0;
}
