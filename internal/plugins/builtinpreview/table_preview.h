// The delimited-text table preview ("table_preview.v1" from CSV and TSV
// files): the format, the delimiter, a header row and up to five data rows
// of up to eight cells from the file's first 64 KiB, the row total
// (extrapolated from the head when the file is longer), the widest row
// and a truncation mark, and one "table_meta" search document.
//
// Thread-safety: pure functions; the provider holds no state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/plugins/builtinpreview/enricher.h"

namespace kivo::builtinpreview {

struct TablePreview {
  std::string filename, format, delimiter;
  std::vector<std::string> sheets;
  std::string active_sheet;
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  int64_t total_rows = 0;
  bool estimated_rows = false;
  int64_t total_cols = 0;
  bool truncated = false;
  int64_t file_count = 0;

  nlohmann::ordered_json ToJson() const;
  std::string SearchTerms() const;
};

// "CSV", "TSV" or "" for a part (the name decides before the MIME type).
std::string CsvFormatForPart(const plugin::ActionPart& part);
// Inspects the head of a delimited file of declared size `size`; false
// when it is not a previewable table (empty, not text, no header).
bool InspectCSV(std::string_view head, bool cut, std::string_view format, int64_t size, TablePreview& out);
// A cell, header or sheet name: trimmed, and cut to 64 characters then "…".
std::string ShortenCell(std::string_view s);

std::unique_ptr<Provider> NewCsvPreviewProvider();

}  // namespace kivo::builtinpreview
