// The workbook table preview ("table_preview.v1" from .xlsx files): the
// sheet names, and the header and first five rows of the first sheet, read
// from the ZIP container as XML token streams with bounded reads (256 KiB
// of the workbook and its relationships, 2 MiB of the sheet and of the
// shared strings, only the strings the kept rows need). The XML readers
// refuse any document type declaration, so no entity is ever expanded and
// nothing outside the workbook is ever loaded.
//
// Thread-safety: pure functions; the provider holds no state.
#pragma once

#include <memory>

#include "internal/plugins/builtinpreview/table_preview.h"
#include "internal/plugins/builtinpreview/zip_directory.h"

namespace kivo::builtinpreview {

bool IsXLSXPart(const plugin::ActionPart& part);
// The preview of a workbook; false when it has neither sheet names nor a
// sheet.
bool InspectXLSX(const ZipDirectory& zip, TablePreview& out);
// "A1" gives 0, "AA10" 26; -1 without a leading letter.
int64_t ParseXLSXColIndex(std::string_view ref);

std::unique_ptr<Provider> NewSpreadsheetPreviewProvider();

}  // namespace kivo::builtinpreview
