// A clipboard owner's window sets any _NET_WM_ICON it likes. The walk and
// the PNG shrink must not crash or read past the property, and whatever
// icon comes out must be one every reader accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/clipboardintegration/nativeboard/x11_icon.h"
#include "sourceapp/application.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The property as the server hands it over: whole 32-bit items.
  std::vector<uint32_t> items(size / 4);
  if (!items.empty()) std::memcpy(items.data(), data, items.size() * 4);
  for (const auto& icon : {kivo::nativeboard::IconFromNetWMIcon(items),
                           kivo::nativeboard::SmallPNG(std::span<const uint8_t>(data, size))}) {
    if (icon && (icon->empty() || !kivo::sourceapp::ValidIcon(*icon))) std::abort();
  }
  return 0;
}
