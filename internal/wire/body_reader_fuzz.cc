// Receives arbitrary bytes as a clip body. The first bytes describe a small
// header (part count, kinds, sizes, framed or plain); the rest is the peer's
// stream, taken as it is or, with bit 0x40 of the first byte, shaped into a
// body that matches the header: the rest is shared out among the parts
// (each part's size caps its share, the last takes what is left), packed
// images are packed, and a framed body is cut into chunks of 1 to 97 bytes. Raw bytes seldom meet the announced sizes; shaped
// ones reach the part readers' ends, the staging of files and images and
// the checks after a complete body. Whatever happens, nothing may be staged
// outside the staging directory and a failed receive must leave nothing
// behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <zstd.h>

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

void PutWord(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Rewrites the parts' sizes to share out `in` and writes the body that
// header announces into `out`.
void Shape(Clip& h, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  size_t pos = 0;
  for (size_t i = 0; i < h.parts.size(); ++i) {
    PartMeta& p = h.parts[i];
    const size_t left = in.size() - pos;
    const size_t n = i + 1 == h.parts.size() ? left : std::min<size_t>(static_cast<size_t>(p.size), left);
    auto bytes = in.subspan(pos, n);
    pos += n;
    std::vector<uint8_t> wire(bytes.begin(), bytes.end());
    p.size = static_cast<int64_t>(n);
    if (p.zstd_bytes > 0) {
      std::vector<uint8_t> packed(ZSTD_compressBound(n));
      size_t z = ZSTD_compress(packed.data(), packed.size(), bytes.data(), n, 1);
      if (ZSTD_isError(z)) __builtin_trap();
      packed.resize(z);
      wire = std::move(packed);
      p.zstd_bytes = static_cast<int64_t>(wire.size());
    }
    if (!h.framed) {
      out.insert(out.end(), wire.begin(), wire.end());
      continue;
    }
    const size_t chunk = 1 + (static_cast<size_t>(p.size) * 7 + i) % 97;
    for (size_t at = 0; at < wire.size(); at += chunk) {
      const size_t k = std::min(chunk, wire.size() - at);
      PutWord(out, static_cast<uint32_t>(k));
      out.insert(out.end(), wire.begin() + static_cast<std::ptrdiff_t>(at),
                 wire.begin() + static_cast<std::ptrdiff_t>(at + k));
    }
    PutWord(out, 0);
  }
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
  std::span<const uint8_t> body(data + off, size - off);
  std::vector<uint8_t> shaped;
  if (data[0] & 0x40) {
    Shape(h, body, shaped);
    body = shaped;
  }
  MemoryReader r(body);

  // The framed reader on its own, with small odd reads.
  if (framed) {
    MemoryReader r2(body);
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
