// Archives come from any file a user copies: the ZIP directory walk and the
// tar header reader (plain, behind gzip and behind zstd) must take any
// bytes, stay within their bounds and write a payload that is JSON.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/plugins/builtinpreview/archive_preview.h"
#include "internal/plugins/builtinpreview/builtinpreview_testutil_test.h"

using namespace kivo;
using namespace kivo::builtinpreview;

namespace {

void Check(const ArchivePreview& a) {
  if (a.entries.size() > 30 || a.total_files < 0 || a.total_dirs < 0 || a.uncompressed_bytes < 0) std::abort();
  for (const auto& e : a.entries)
    if (e.size < 0 || e.child_count < 0) std::abort();
  (void)a.ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ArchivePreview zip;
  if (InspectZipTopLevel(std::span<const uint8_t>(data, size), zip)) Check(zip);
  for (std::string_view format : {"TAR", "TAR.GZ", "TAR.ZST"}) {
    Bytes r(std::string(reinterpret_cast<const char*>(data), size), 7919);
    ArchivePreview tar;
    if (InspectTarTopLevel(r, format, static_cast<int64_t>(size), tar)) Check(tar);
  }
  return 0;
}
