// A delimited file's head comes from any file a user copies: the lenient
// reader and the preview built from it must take any bytes, keep at most
// eight cells per row and five rows, and write a payload that is JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/plugins/builtinpreview/table_preview.h"

using namespace kivo::builtinpreview;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view format : {"CSV", "TSV"}) {
    TablePreview t;
    if (!InspectCSV(in, size > 0 && data[0] == 'x', format, static_cast<int64_t>(size) * 3, t)) continue;
    if (t.headers.size() > 8 || t.rows.size() > 5) std::abort();
    for (const auto& r : t.rows)
      if (r.size() > 8) std::abort();
    (void)t.ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return 0;
}
