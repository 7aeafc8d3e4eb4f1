// DecodeRecord on arbitrary bytes: it never crashes, refuses with exactly
// "invalid plugin installation lock", and what it accepts is a valid record
// set that encodes and decodes back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/service/internal/luascripts/record.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "install_record_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::luascripts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = DecodeRecord(text);
  if (!r) {
    if (r.error().Text() != "invalid plugin installation lock") Die("unexpected refusal");
    return 0;
  }
  if (!ValidInstallation(*r)) Die("accepted an invalid record");
  auto back = DecodeRecord(EncodeRecord(*r));
  if (!back) Die("encoded record does not decode");
  if (*back != *r) Die("record changed through encoding");
  return 0;
}
