// The GNOME file-list text comes from whichever program owns the
// clipboard: any bytes must parse, every URI is one non-empty line, and a
// list written back parses to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/desktop/internal/board/board.h"

using namespace kivo::desktop::board;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto uris = ParseGnomeFiles(in);
  for (const auto& u : uris) {
    if (u.empty() || u.find('\n') != std::string::npos) std::abort();
  }
  std::vector<std::string> clean;
  for (const auto& u : uris) {
    if (u.back() != '\r' && u != "copy" && u != "cut") clean.push_back(u);
  }
  if (ParseGnomeFiles(FormatGnomeFiles(clean)) != clean) std::abort();
  return 0;
}
