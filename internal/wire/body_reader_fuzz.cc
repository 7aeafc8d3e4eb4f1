// Receives arbitrary bytes as a clip body. The first bytes describe a small
// header (part count, kinds, sizes, framed or plain); the rest is the peer's
// stream. Whatever happens, nothing may be staged outside the staging
// directory and a failed receive must leave nothing behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/wire/conn.h"
#include "internal/wire/framed_reader.h"

using namespace kivo::wire;
namespace fs = std::filesystem;

namespace {

const std::string& Staging() {
  // Never destroyed, so the exit handler that removes it can still read it.
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/kivo-body-fuzz-XXXXXX";
    auto* d = new std::string(mkdtemp(tmpl));
    std::atexit([] { fs::remove_all(Staging()); });
    return d;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool framed = data[0] & 1;
  const size_t parts = (data[0] >> 1) % 5;
  size_t off = 1;
  Clip h;
  h.framed = framed;
  static const char* kNames[] = {"text/plain", "../../escape", "a\\b\\..\\c", "/", "image/tiff", "image/jpeg"};
  for (size_t i = 0; i < parts && off + 3 <= size; ++i, off += 3) {
    PartMeta p;
    uint8_t k = data[off];
    p.kind = (k % 3 == 0) ? "fmt" : (k % 3 == 1) ? "file" : "image";
    p.name = kNames[(k >> 2) % 6];
    p.size = (data[off + 1] << 8) | data[off + 2];
    if (p.kind == "image" && (k & 0x80)) {
      p.name = "image/tiff";
      p.zstd_bytes = p.size / 2 + 1;
    }
    h.parts.push_back(p);
  }
  MemoryReader r(std::span<const uint8_t>(data + off, size - off));

  // The framed reader on its own, with small odd reads.
  if (framed) {
    MemoryReader r2(std::span<const uint8_t>(data + off, size - off));
    FramedClipReader f(r2, h.parts.size());
    uint8_t buf[7];
    for (size_t i = 0; i < h.parts.size(); ++i) {
      auto part = f.NextPart();
      if (!part) break;
      for (int n = 0; n < 100000; ++n) {
        auto got = (*part)->Read(buf);
        if (!got) break;
      }
      if (f.PartOpen()) break;
    }
    (void)f.DiscardRemaining();
  }

  CountingWriter w;
  Conn c(r, w);
  auto got = c.ReceiveClip(h, Staging());
  if (got) {
    for (const auto& file : got->snapshot.files) {
      if (!file.path.starts_with(got->dir + "/")) __builtin_trap();
    }
    if (!got->dir.empty()) fs::remove_all(got->dir);
  }
  // Nothing may remain: a failure cleans up, a success was removed above.
  if (!fs::is_empty(Staging())) __builtin_trap();
  return 0;
}
