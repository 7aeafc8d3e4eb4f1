/*
 * Builds small PNG byte strings by hand, some with a declared length that differs from their data,
 * and checks what ChunksFit says of each.
 */
#include "internal/pngmemory/pngmemory.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::pngmemory {
namespace {

// The declared length is written most significant byte first, so 13 becomes 0, 0, 0, 13. The CRC
// is four filler bytes, as ChunksFit counts a CRC but never verifies it. Declaring 4 for the data
// abc asks for 8 bytes where 7 follow the header.
std::string Chunk(const std::string& type, const std::string& data, uint32_t declared) {
  std::string c;
  for (int shift = 24; shift >= 0; shift -= 8) c.push_back(static_cast<char>(declared >> shift));
  return c + type + data + "CRC!";
}
std::string Chunk(const std::string& type, const std::string& data) {
  return Chunk(type, data, static_cast<uint32_t>(data.size()));
}

TEST(PngMemory, AChunkDeclaringMoreThanIsLeftIsRefused) {
  // The first escape ends before P, which is not a hexadecimal digit.
  const std::string sig = "\x89PNG\r\n\x1a\n";
  const std::string ihdr = Chunk("IHDR", std::string(13, '\1'));
  const std::string idat = Chunk("IDAT", "pixels");
  const std::string iend = Chunk("IEND", "");
  struct Case {
    const char* name;
    std::string bytes;
    bool fits;
  };
  const Case cases[] = {
      {"a whole file", sig + ihdr + idat + iend, true},
      {"bytes after IEND are not chunks", sig + ihdr + iend + "\xff\xff\xff\xff junk", true},
      {"cut at a chunk boundary", sig + ihdr, true},
      {"cut inside a chunk header", sig + ihdr + "\0\0", true},
      {"not a PNG", "GIF89a and so on", true},
      {"a text chunk declaring 800 MB", sig + ihdr + Chunk("tEXt", "Comment\0x", 800u << 20) + iend, false},
      {"a chunk one byte longer than its data and CRC", sig + ihdr + Chunk("zTXt", "abc", 4), false},
      {"a length above 2^31 - 1", sig + ihdr + Chunk("tEXt", "", 0x80000000U), false},
      {"the header itself too long", sig + Chunk("IHDR", std::string(13, '\1'), 14), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ChunksFit(std::string_view(c.bytes)), c.fits) << c.name;
}

}  // namespace
}  // namespace kivo::pngmemory
