// The login record and the autostart entry are files the user (or the
// session's settings) may have edited: any bytes must decode or fail
// cleanly, and what the program writes must read back as written.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/desktop/internal/lifecycle/login.h"

using namespace kivo::lifecycle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto requested = DecodeLoginRecord(in)) {
    auto again = DecodeLoginRecord(EncodeLoginRecord(*requested));
    if (!again || *again != *requested) std::abort();
  }
  (void)XdgAutostart::EntryInForce(in);
  std::string exec(in);
  if (exec.find_first_of("\r\n") == std::string::npos && !XdgAutostart::EntryInForce(XdgAutostart::EntryText(exec))) {
    std::abort();
  }
  return 0;
}
