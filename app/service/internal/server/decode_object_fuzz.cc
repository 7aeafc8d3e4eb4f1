// The local API's one decoder of small request bodies on arbitrary text:
// what it accepts is one JSON object that a plain parser reads alike, it
// refuses members outside the known ones, and the object's own text reads
// back to the same object.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/service/internal/server/body.h"

using namespace kivo::server;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "decode_object_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto j = DecodeObject(body);
  if (!j) return 0;
  if (!j->is_object()) Die("a value that is no object");
  auto plain = nlohmann::json::parse(body, nullptr, false);
  if (plain.is_discarded() || plain != *j) Die("a plain parser reads the body differently");
  auto again = DecodeObject(j->dump());
  if (!again || *again != *j) Die("the object's own text reads back differently");
  auto known = DecodeObject(body, {"id", "name"});
  bool only_known = true;
  for (auto it = j->begin(); it != j->end(); ++it) only_known = only_known && (it.key() == "id" || it.key() == "name");
  if (known.has_value() != only_known) Die("the known members were judged wrongly");
  return 0;
}
