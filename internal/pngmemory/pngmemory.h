// A PNG held in memory, checked before libpng reads it.
//
// libpng reads a text or metadata chunk into one buffer of its declared
// length before it reads the chunk's bytes: a hundred-byte file declaring
// an 800 MB text chunk makes it allocate (and touch) 800 MB, and then fail
// for want of data. Bytes in memory cannot hold a chunk longer than what
// is left of them, so such a file is refused here, before libpng sees it;
// what libpng then allocates for any chunk is bounded by the input size.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kivo::pngmemory {

// False when a chunk before IEND declares more bytes (data and CRC) than
// follow its header, or a length above PNG's 2^31 - 1. Everything else,
// foreign bytes and a file cut at a chunk boundary among them, is left to
// libpng to judge.
bool ChunksFit(std::span<const uint8_t> bytes);
inline bool ChunksFit(std::string_view bytes) {
  return ChunksFit(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kivo::pngmemory
