// Workbooks come from any file a user copies: the sheet, shared-string,
// workbook and relationship readers must take any XML (document types
// included, which they refuse) and any ZIP, and keep their row, cell and
// sheet bounds. The input is read both as a whole ZIP and as the XML of
// every workbook entry at once.
#include <cstdint>
#include <cstdlib>

#include "internal/plugins/builtinpreview/builtinpreview_testutil_test.h"
#include "internal/plugins/builtinpreview/spreadsheet_preview.h"

using namespace kivo::builtinpreview;

namespace {

void Check(const TablePreview& t) {
  if (t.sheets.size() > 12 || t.headers.size() > 8 || t.rows.size() > 5) std::abort();
  for (const auto& r : t.rows)
    if (r.size() > 8) std::abort();
  (void)t.ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto z = ZipDirectory::FromBytes(std::span<const uint8_t>(data, size))) {
    TablePreview t;
    if (InspectXLSX(*z, t)) Check(t);
  }
  const std::string xml(reinterpret_cast<const char*>(data), size);
  const std::string zip = Zip({{"xl/workbook.xml", 0, 0100644, xml},
                               {"xl/_rels/workbook.xml.rels", 0, 0100644, xml},
                               {"xl/sharedStrings.xml", 0, 0100644, xml},
                               {"xl/worksheets/sheet1.xml", 0, 0100644, xml}});
  auto z = ZipDirectory::FromBytes(std::span(reinterpret_cast<const uint8_t*>(zip.data()), zip.size()));
  if (!z) std::abort();
  TablePreview t;
  if (InspectXLSX(*z, t)) Check(t);
  return 0;
}
